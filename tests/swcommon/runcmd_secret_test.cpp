// The runner of commands that carry a secret: the secret travels on an
// inherited descriptor, and neither it nor anything the command prints
// reaches the log or any process's arguments.
#include "inst_runcmd.h"
#include "install_test_util.h"
#include "rcode.h"
#include "swcommon_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

using swctest::contains;

namespace
{

class RunSecretTest : public swdtest::RootedTest
{
  protected:
    std::string log() const { return swctest::read_log(root); }
};

// The pids whose command line holds the text.
std::vector<std::string> argv_holders(const std::string &text)
{
    std::vector<std::string> found;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        if (contains(ss.str(), text))
            found.push_back(e->d_name);
    }
    closedir(d);
    return found;
}

// A command that stops at a rendezvous: it writes to the fifo "ready" and
// waits for a line on the fifo "go", so that the test looks at the running
// processes while it is held.
struct Rendezvous {
    explicit Rendezvous(const swdtest::TempRoot &root) : ready(root.path("/ready")), go(root.path("/go"))
    {
        EXPECT_EQ(mkfifo(ready.c_str(), 0600), 0);
        EXPECT_EQ(mkfifo(go.c_str(), 0600), 0);
    }
    std::string shell() const { return "echo >'" + ready + "'; read -r _ <'" + go + "'"; }
    // Waits until the command is at the rendezvous.
    void reached() const
    {
        int fd = open(ready.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char c;
        EXPECT_EQ(read(fd, &c, 1), 1);
        close(fd);
    }
    void release() const
    {
        int fd = open(go.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, "\n", 1), 1);
        close(fd);
    }
    std::string ready, go;
};

} // namespace

TEST_F(RunSecretTest, SecretReachesTheCommandOnlyOnItsDescriptor)
{
    Rendezvous meet(root);
    std::string got = root.path("/got");
    // The command reads the secret, prints it on both streams and waits.
    std::string cmd = "IFS= read -r -d '' pw <&$SWD_SECRET_FD; printf '%s' \"$pw\" >'" + got +
                      "'; echo \"out:$pw\"; echo \"err:$pw\" >&2; " + meet.shell() + "; exit 4";
    auto run = std::async(std::launch::async, [&] { return wsystem_secret(cmd.c_str(), "hunter2"); });
    meet.reached();
    EXPECT_EQ(argv_holders("hunter2"), std::vector<std::string>{});
    meet.release();
    EXPECT_EQ(run.get(), 4 << 8);
    EXPECT_EQ(root.read("/got"), "hunter2");
    std::string text = log();
    EXPECT_FALSE(contains(text, "hunter2")) << text;
    EXPECT_FALSE(contains(text, "SWD_SECRET_FD")) << text;

    // The descriptor holds the secret and nothing else; an empty secret is
    // an empty descriptor. A secret that would not fit one write is refused.
    EXPECT_EQ(wsystem_secret("test \"$(cat <&$SWD_SECRET_FD)\" = 'a b'\"'\"'c'", "a b'c"), 0);
    EXPECT_EQ(wsystem_secret("test -z \"$(cat <&$SWD_SECRET_FD)\"", ""), 0);
    EXPECT_EQ(wsystem_secret("true", std::string(4097, 'x').c_str()), -1);
    EXPECT_EQ(wsystem_secret("kill -9 $$", "x"), -1);
    EXPECT_EQ(wsystem_secret(nullptr, "x"), -1);
    EXPECT_EQ(wsystem_secret("true", nullptr), -1);
}

TEST_F(RunSecretTest, DownloadScriptKeepsThePasswordOffCommandLinesAndLogs)
{
    Rendezvous meet(root);
    swdtest::make_dirs(root.path("/fakebin"));
    swdtest::make_dirs(root.path("/tmp"));
    swdtest::make_dirs(root.path("/install/tmp_staging"));
    // A curl that shows what it was given: its arguments to a file, its
    // configuration (with the password) on its standard error; then it
    // writes the output file named there.
    swdtest::write_script(root.path("/fakebin/curl"),
                          "printf '%s\\n' \"$@\" >'" + root.path("/curl_args") +
                              "'\nconf=$(cat)\nprintf '%s\\n' \"$conf\" >&2\nprintf '%s\\n' \"$conf\" >'" +
                              root.path("/curl_conf") + "'\n" + meet.shell() +
                              "\nout=$(printf '%s\\n' \"$conf\" | sed -n 's/^output = \"\\(.*\\)\"$/\\1/p')\n"
                              "echo data >\"$out\"\n");
    swdtest::ToolPath path({root.path("/fakebin")});
    std::string script = std::string(SWD_SOURCE_DIR) + "/platform/scripts/pkg/bin/swfetch.sh";
    std::string cmd = "'" + script + "' 'anna' 'XXXXXX' 'srv1' '/images/pkg.rpm' '" +
                      root.path("/install/tmp_staging/") + "' 'sftp' 'Zorv'";
    const char *pw = "pa\"ss\\wd";
    auto run = std::async(std::launch::async, [&] { return wsystem_secret(cmd.c_str(), pw); });
    meet.reached();
    EXPECT_EQ(argv_holders("ss\\wd"), std::vector<std::string>{});
    meet.release();
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(root.read("/install/tmp_staging/pkg.rpm"), "data\n");
    EXPECT_EQ(root.read("/curl_conf"), "user = \"anna:pa\\\"ss\\\\wd\"\nurl = \"sftp://srv1/images/pkg.rpm\"\n"
                                       "output = \"" +
                                           root.path("/install/tmp_staging/") + "/pkg.rpm\"\n");
    EXPECT_FALSE(contains(root.read("/curl_args"), "ss\\wd"));
    // The log holds nothing of it; the script's report holds curl's standard
    // error with the password masked.
    EXPECT_FALSE(contains(log(), "ss\\wd"));
    std::string report = root.read("/tmp/sftp_copy_output.txt");
    EXPECT_FALSE(contains(report, "ss\\wd")) << report;
    EXPECT_TRUE(contains(report, "user = \"anna:XXXXXX\"\n")) << report;
    EXPECT_TRUE(contains(report, "Downloaded sftp://srv1/images/pkg.rpm")) << report;
}
