// The daemon's HTTPS download against real TLS servers on loopback
// (openssl s_server), with the HTTP client service's faults from the
// simulation control file.
#include "harness.hpp"
#include "ops/add/instmgr_https.h"
#include "platform.h"
#include "thrmark.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
using chkpttest::DaemonLib;

// One TLS server serving a directory: "-WWW" sends the files it is asked for
// behind "HTTP/1.0 200 ok"; "-HTTP" sends files that hold a whole response.
class SslServer
{
  public:
    void start(const std::string &dir, const char *mode, const std::string &cert, const std::string &key)
    {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(p[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            execlp("openssl", "openssl", "s_server", mode, "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
                   key.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[1]);
        out_ = p[0];
        // Its first line names the port it took: "ACCEPT 127.0.0.1:<port>".
        std::string seen;
        char c;
        while (seen.find("ACCEPT 127.0.0.1:") == std::string::npos || seen.back() != '\n') {
            ASSERT_EQ(read(out_, &c, 1), 1) << "s_server ended: " << seen;
            seen += c;
        }
        port_ = std::stoi(seen.substr(seen.find("127.0.0.1:") + 10));
    }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            close(out_);
        }
        pid_ = -1;
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

std::string g_dir;
SslServer g_www, g_http;
std::string g_payload;

class HttpsDownload : public DaemonLib
{
  protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/swd-https-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_dir = tmpl;
        // The server's certificate, and another one that did not sign it.
        for (const char *name : {"server", "other"}) {
            std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                              "subjectAltName=IP:127.0.0.1 -keyout " +
                              g_dir + "/" + name + ".key -out " + g_dir + "/" + name + ".pem 2>/dev/null";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
        }
        for (int i = 0; i < 70000; ++i)
            g_payload += static_cast<char>((i * 7919) % 251);
        swdtest::make_dirs(g_dir + "/www");
        swdtest::write_file(g_dir + "/www/x.bin", g_payload);
        swdtest::make_dirs(g_dir + "/http");
        swdtest::write_file(g_dir + "/http/x", "HTTP/1.0 404 Not Found\r\nContent-type: text/plain\r\n\r\nnone\r\n");
        g_www.start(g_dir + "/www", "-WWW", g_dir + "/server.pem", g_dir + "/server.key");
        g_http.start(g_dir + "/http", "-HTTP", g_dir + "/server.pem", g_dir + "/server.key");
    }
    static void TearDownTestSuite()
    {
        g_www.stop();
        g_http.stop();
        std::system(("rm -rf " + g_dir).c_str());
    }

    void SetUp() override
    {
        DaemonLib::SetUp();
        root.write("/sim.ctl", "");
        control_.emplace("SWDEPLOY_SIM_CONTROL", root.path("/sim.ctl"));
        ca_.emplace("SWDEPLOY_HTTPC_CAFILE", g_dir + "/server.pem");
        root.write("/install/tmp_staging/.keep", "");
    }
    void TearDown() override
    {
        ca_.reset();
        control_.reset();
        DaemonLib::TearDown();
    }

    // The platform names its node with the real nodeid_to_str_external, which
    // the daemon fixture replaces for the daemon's own calls.
    void fail(const std::string &function, const std::string &code)
    {
        uint32_t me = 0;
        char name[64] = "";
        ASSERT_EQ(platform_get_my_nodeid(&me), 0u);
        ASSERT_EQ(nodeid_to_str_external(me, name, sizeof name), 0u);
        swdtest::append_file(root.path("/sim.ctl"), "fail " + std::string(name) + " " + function + " " + code + "\n");
    }
    std::string dest() const { return root.path("/install/tmp_staging/x.bin"); }
    static std::string url(int port, const std::string &path)
    {
        return "https://u:s3cr3t@127.0.0.1:" + std::to_string(port) + path;
    }
    static thrmark_counts_t counts()
    {
        thrmark_counts_t c{};
        thrmark_get_counts(&c);
        return c;
    }
    static uint64_t waits() { return counts().wait_blocks; }
    static uint64_t mutex_blocks() { return counts().mutex_blocks; }

    std::optional<swdtest::ScopedEnv> control_, ca_;
};

// Results of the server's answers and of the service's faults. The password
// of the URL appears in no log line, whatever the outcome.
TEST_F(HttpsDownload, StatusTextsAndFile)
{
    struct Case {
        const char *name;
        SslServer *server;
        const char *path;
        std::string ca;
        std::vector<std::pair<std::string, std::string>> faults;
        uint32_t status;
        std::string op_text;
        std::vector<std::string> log_has;
        bool file;  // the payload reached the destination
        bool waits; // false: the download thread did not wait for a response
    };
    const std::string ssl = "Failed to download packages due to SSL\n"
                            "communication errors, please check security\n"
                            "certificates and configurations on the system\n";
    const Case cases[] = {
        {"ok", &g_www, "/x.bin", "", {}, 200, "", {"returing http code 200\n"}, true, true},
        {"missing",
         &g_http,
         "/x",
         "",
         {},
         404,
         "Package https://u:******@127.0.0.1:" + std::to_string(g_http.port()) + "/x is not found\n",
         {"Reply msg:< Server answered with an error status >\n", "returing http code 404\n"},
         false,
         true},
        {"untrusted certificate",
         &g_www,
         "/x.bin",
         g_dir + "/other.pem",
         {},
         403,
         ssl,
         {"Reply msg:< Error during SSL communication >\n", "returing http code 403\n"},
         false,
         true},
        {"registration refused",
         &g_www,
         "/x.bin",
         "",
         {{"httpc_session_register", "0x40101108ca100816"}},
         1001,
         "",
         {"[https]: Failed to register with http_client\n",
          "Reply msg:< Failed to register with http_client process >\n",
          "[https]: Failed to unregister session with http_client sid: 0\n"},
         false,
         false},
        {"send refused",
         &g_www,
         "/x.bin",
         "",
         {{"httpc_send_request", "0x40101108ca100816"}},
         1001,
         "",
         {"[https]: Failed to https get send message to http_client\n",
          "Reply msg:< Failed to send message to http_client process >\n"},
         false,
         false},
        {"response before the wait", &g_www, "/x.bin", "", {{"httpc_response", "2"}}, 200, "", {}, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        chkpttest::clear_record();
        swdtest::write_file(dest(), "old");
        std::optional<swdtest::ScopedEnv> ca;
        if (!c.ca.empty())
            ca.emplace("SWDEPLOY_HTTPC_CAFILE", c.ca);
        for (const auto &[fn, code] : c.faults)
            fail(fn, code);
        std::string before = log();
        uint64_t waits_before = waits();

        EXPECT_EQ(instmgr_https_download(url(c.server->port(), c.path).c_str(), dest().c_str()), c.status);

        std::string logged = log().substr(before.size());
        EXPECT_EQ(op_text(), c.op_text);
        for (const std::string &l : c.log_has)
            EXPECT_NE(logged.find(l), std::string::npos) << l << " in\n" << logged;
        EXPECT_EQ(logged.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(swdtest::read_file(dest()), c.file ? g_payload : "old");
        if (!c.waits) {
            EXPECT_EQ(waits(), waits_before);
        }
        EXPECT_EQ(swd::httpc_open_sessions(), 0u) << "the session is unregistered in every case";
    }
}

TEST_F(HttpsDownload, CredentialsOfTheUrl)
{
    struct Case {
        const char *url;
        const char *user, *password; // nullptr: neither given
    };
    const Case cases[] = {
        {"https://anna:pw@host/p.rpm", "anna", "pw"},
        {"https://host/p.rpm", nullptr, nullptr},
        {"@", nullptr, nullptr},
        {"https://anna@host/p.rpm", "anna", ""},
        // The user part ends at the last '@': the whole password, whatever
        // it holds.
        {"https://anna:p:w;v@x/y@host/p.rpm", "anna", "p:w;v@x/y"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        std::string copy = c.url;
        char *user = nullptr, *password = nullptr;
        instmgr_https_parse_url_credentials(copy.data(), &user, &password);
        if (!c.user) {
            EXPECT_EQ(user, nullptr);
            EXPECT_EQ(password, nullptr);
            continue;
        }
        ASSERT_NE(user, nullptr);
        EXPECT_STREQ(user, c.user);
        EXPECT_STREQ(password, c.password);
        free(user);
        free(password);
    }
    httpc_app_params_t p;
    httpc_init_app_params(&p);
    instmgr_https_set_app_params(&p, "anna", "");
    EXPECT_EQ(std::string(p.app_name, sizeof p.app_name), "instmgr_https_instal");
    EXPECT_EQ(p.app_mode, 1u);
    EXPECT_EQ(p.present, HTTPC_APP_NAME | HTTPC_APP_MODE | HTTPC_APP_USER);
    EXPECT_STREQ(p.user_id, "anna");
}

// No response ever: the wait ends at its bound on the tstamp clock with
// 1001. A second download started meanwhile waits for the first to end
// instead of taking over its shared state, and then succeeds.
TEST_F(HttpsDownload, UnansweredRequestEndsAtTheBoundOneDownloadAtATime)
{
    tstamp_set_manual(1000000000ULL);
    fail("httpc_response", "1");
    uint64_t waits_before = waits();
    auto first = std::async(std::launch::async, [&] {
        return instmgr_https_download(url(g_www.port(), "/x.bin").c_str(), (dest() + ".1").c_str());
    });
    // The first download waits for its response before the second starts.
    while (waits() == waits_before)
        ASSERT_EQ(first.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout);
    uint64_t blocks_before = mutex_blocks();
    auto second = std::async(std::launch::async, [&] {
        return instmgr_https_download(url(g_www.port(), "/x.bin").c_str(), dest().c_str());
    });
    // It blocks on the one-download lock until the first has ended.
    while (mutex_blocks() == blocks_before)
        ASSERT_EQ(second.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout);
    tstamp_advance_ns(uint64_t{INSTMGR_HTTPS_RESPONSE_LIMIT_S} * 1000000000ULL);
    EXPECT_EQ(first.get(), 1001u);
    EXPECT_EQ(second.get(), 200u);
    EXPECT_EQ(swdtest::read_file(dest()), g_payload);
    EXPECT_TRUE(logged("[https]: No response from http_client within 3600 seconds\n"));
    EXPECT_TRUE(logged("Reply msg:< No response from http_client process >\n"));
}
} // namespace
