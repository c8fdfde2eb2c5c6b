// The system database across processes: a data manager in its own process
// (regtree_test_dm) and readers in this one, or in a child of another user.
#include "operschema_records.h"
#include "regtree.h"
#include "rundir.h"
#include "swd/clock.hpp"
#include "swd_test_support.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint64_t ns_per_ms = 1000000, ns_per_s = 1000 * ns_per_ms;

// Starts the data manager for `root` and waits for its "ready" line; its
// clock runs `clock_scale` times faster, and `max_fds` limits its descriptors.
class DataManager
{
  public:
    explicit DataManager(const char *root, unsigned clock_scale = 1, rlim_t max_fds = 0)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        std::string scale = std::to_string(clock_scale), ubsan;
        if (max_fds != 0) {
            // The sanitizer checks a dynamic type by probing memory through a
            // pipe, which a process out of descriptors cannot make: a data
            // manager given few descriptors does without that check.
            std::string supp = std::string(getenv("SWDEPLOY_ROOT")) + "/ubsan.supp";
            swdtest::write_file(supp, "vptr_check:*\n");
            const char *old = getenv("UBSAN_OPTIONS");
            ubsan = std::string(old && *old ? old + std::string(":") : "") + "suppressions=" + supp;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            rlimit lim{max_fds, max_fds};
            if (max_fds != 0 && (setrlimit(RLIMIT_NOFILE, &lim) != 0 || setenv("UBSAN_OPTIONS", ubsan.c_str(), 1) != 0))
                _exit(126);
            std::string prog = std::string(SWD_BUILD_DIR) + "/bin/regtree_test_dm";
            execl(prog.c_str(), prog.c_str(), root, scale.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~DataManager()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0)
            close(fd_);
    }
    // True once the data manager printed "ready" (within 20 s).
    bool ready()
    {
        std::string got;
        while (got.find("ready\n") == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0)
                return false;
            char buf[64];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Connections that send nothing, made straight to the socket of the one data
// manager of the test's run directory.
class SilentReaders
{
  public:
    SilentReaders()
    {
        char dir[4096];
        DIR *d = rundir_path(dir, sizeof dir, "regtree") ? opendir(dir) : nullptr;
        while (dirent *e = d ? readdir(d) : nullptr)
            if (std::string name = e->d_name; name.size() > 5 && name.ends_with(".sock"))
                path_ = std::string(dir) + "/" + name;
        if (d)
            closedir(d);
    }
    ~SilentReaders()
    {
        for (int fd : fds)
            close(fd);
    }
    // Opens `n` more; false when a connection fails.
    bool open_more(int n)
    {
        for (int i = 0; i < n; ++i) {
            int fd = swdtest::connect_unix(path_);
            if (fd < 0)
                return false;
            fds.push_back(fd);
        }
        return true;
    }
    // Whether the data manager closed connection `i`.
    bool closed_by_peer(size_t i) const
    {
        pollfd p{fds.at(i), POLLIN, 0};
        char c;
        return poll(&p, 1, 0) == 1 && recv(fds[i], &c, 1, MSG_DONTWAIT) == 0;
    }

    std::vector<int> fds;

  private:
    std::string path_;
};

// Descriptors open in process `pid`.
size_t open_fds(pid_t pid)
{
    size_t n = 0;
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        n += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return n;
}

// Processor time used by process `pid` so far, in ms.
uint64_t cpu_ms(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13, then user and system time in clock ticks.
    for (int i = 3; i <= 13; ++i)
        rest >> field;
    rest >> utime >> stime;
    return (utime + stime) * 1000 / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
}

class RegtreeServer : public swdtest::RootedTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(marker);
        ASSERT_TRUE(dm.ready());
        ASSERT_EQ(_regtree_bind(&conn, "/oper/test/gl/", REGTREE_BIND_READER), 0u);
    }
    void TearDown() override
    {
        _regtree_unbind(conn);
        tstamp_reset();
    }

    // Gets an instmgr_operation_id record and checks it reads {"12", "x"}.
    void expect_operation_id(const char *path)
    {
        void *buf = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(regtree_item_get(conn, path, REGTREE_KIND_PARCEL, &buf, &len, 0), 0u) << path;
        instmgr_operation_id rec;
        ASSERT_EQ(parcel_decode(buf, len, &rec, &instmgr_operation_id_parcel), 0u);
        EXPECT_STREQ(rec.OperationID, "12");
        EXPECT_STREQ(rec.Log, "x");
        parcel_free_indirections(&rec, &instmgr_operation_id_parcel);
        free(buf);
    }

    bool marker = regtree_install_library_marker() == 0; // before the data manager starts
    DataManager dm{"/oper/test/gl/"};
    regtree_conn_t *conn = nullptr;
};

TEST_F(RegtreeServer, AnswersAtOnceAndAfterASuspension)
{
    expect_operation_id("now/1");
    expect_operation_id("later/0x2");
}

TEST_F(RegtreeServer, UnknownPathsHaveNoData)
{
    void *buf = nullptr;
    uint32_t len = 0;
    for (const char *path : {"nothing", "now", "now/x", "now/1/2", "names", ""})
        EXPECT_EQ(regtree_item_get(conn, path, REGTREE_KIND_PARCEL, &buf, &len, 0), REGTREE_NO_DATA) << path;
}

// With time running a thousand times faster, the reader's limit of a minute
// is 60 ms: a request never answered fails in time, while one whose data
// manager extended its limit still gets the answer 200 ms later.
TEST_F(RegtreeServer, TimeLimitFailsTheReaderUnlessExtended)
{
    tstamp_set_scale(1000);
    void *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(regtree_item_get(conn, "never/1", REGTREE_KIND_PARCEL, &buf, &len, 0), REGTREE_FAILURE);
    expect_operation_id("slow/1");
}

TEST_F(RegtreeServer, DataListOfAThousandItemsArrivesComplete)
{
    int32_t count = -1;
    regtree_datalist_t *list = nullptr;
    ASSERT_EQ(regtree_datalist(conn, "items/7", "", &count, &list, 0), 0u);
    EXPECT_EQ(count, 7);
    ASSERT_EQ(regtree_datalist_start(list), 0u);
    int n = 0;
    for (;;) {
        const char *name = nullptr;
        uint32_t kind = 0, blen = 0;
        const void *b = nullptr;
        ASSERT_EQ(regtree_datalist_next(list, &name, &kind, &b, &blen, 0), 0u);
        if (name == nullptr)
            break;
        EXPECT_STREQ(name, "log");
        EXPECT_EQ(kind, REGTREE_KIND_PARCEL);
        install_log rec;
        ASSERT_EQ(parcel_decode(b, blen, &rec, &install_log_parcel), 0u);
        EXPECT_EQ(std::string(rec.Log), "item " + std::to_string(n));
        parcel_free_indirections(&rec, &install_log_parcel);
        ++n;
    }
    EXPECT_EQ(n, 1000);
    regtree_datalist_free(list);
}

TEST_F(RegtreeServer, NameListsAndTexts)
{
    int32_t count = -1;
    regtree_datalist_t *list = nullptr;
    ASSERT_EQ(regtree_list(conn, "names", &count, &list), 0u);
    EXPECT_EQ(count, 3);
    std::string names;
    const char *name = nullptr;
    while (regtree_datalist_next(list, &name, nullptr, nullptr, nullptr, 0) == 0 && name)
        names += name;
    EXPECT_EQ(names, "abc");
    regtree_datalist_free(list);

    void *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(regtree_item_get(conn, "text", REGTREE_KIND_TEXT, &buf, &len, 0), 0u);
    EXPECT_EQ(len, 6u);
    EXPECT_STREQ(static_cast<char *>(buf), "hello");
    free(buf);
    // Asked as a record, a text answer is refused.
    EXPECT_EQ(regtree_item_get(conn, "text", REGTREE_KIND_PARCEL, &buf, &len, 0), REGTREE_FAILURE);
}

TEST_F(RegtreeServer, RequestsCarryTheReadersIdentity)
{
    void *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(regtree_item_get(conn, "whoami", REGTREE_KIND_TEXT, &buf, &len, 0), 0u);
    EXPECT_EQ(std::string(static_cast<char *>(buf)),
              std::to_string(getuid()) + " " + std::to_string(getgid()) + " " + std::to_string(getpid()));
    free(buf);
}

TEST_F(RegtreeServer, SecondDataManagerForALiveRootIsRefused)
{
    regtree_conn_t *second = nullptr;
    EXPECT_EQ(_regtree_bind(&second, "/oper/test/gl", REGTREE_BIND_EDM), REGTREE_BUSY);
}

// Readers of another user: the oper root serves them (and names them to the
// data manager); the action root refuses them.
// Every reader gets the operational roots; the action roots only root and
// the users that the user database puts in the install group. A process that
// runs with the group without its user being given it is an outsider, as for
// the command clients, and its refusal is logged.
TEST(RegtreeAccess, ActionRootsOnlyForRootOrTheInstallGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read as another user";
    swdtest::TempRoot root;
    chmod(root.dir().c_str(), 0755);
    ASSERT_EQ(regtree_install_library_marker(), 0u);
    root.write("/var/log/.keep", "");
    const struct {
        const char *what;
        uid_t uid;
        gid_t gid;         // the reader's only group
        const char *group; // the install group
        bool served;
    } cases[] = {
        {"an outsider", 65534, 65534, "swd-no-such-group", false},
        {"a user whose primary group it is", 65534, 65534, "nogroup", true},
        {"a process running with the group only", 1, 65534, "nogroup", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The data managers are processes of their own: started with the
        // install group named.
        swdtest::ScopedEnv group("SWDEPLOY_INSTALL_GROUP", k.group);
        DataManager oper("/oper/test/gl/");
        DataManager action("/action/test/gl/");
        ASSERT_TRUE(oper.ready());
        ASSERT_TRUE(action.ready());
        swdtest::open_run_dir(root.path("/run"));
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(k.gid) != 0 || setuid(k.uid) != 0)
                _exit(10);
            regtree_conn_t *c = nullptr;
            void *buf = nullptr;
            uint32_t len = 0;
            const std::string who = std::to_string(k.uid) + " " + std::to_string(k.gid) + " ";
            if (_regtree_bind(&c, "/oper/test/gl/", REGTREE_BIND_READER) != 0 ||
                regtree_item_get(c, "whoami", REGTREE_KIND_TEXT, &buf, &len, 0) != 0 ||
                std::string(static_cast<char *>(buf)).rfind(who, 0) != 0)
                _exit(11);
            _regtree_unbind(c);
            if (_regtree_bind(&c, "/action/test/gl/", REGTREE_BIND_READER) != 0 ||
                (regtree_item_get(c, "whoami", REGTREE_KIND_TEXT, &buf, &len, 0) == 0) != k.served)
                _exit(12);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string line = "read of /action/test/gl/whoami refused to uid " + std::to_string(k.uid);
        EXPECT_EQ(swdtest::read_file(root.path("/var/log/messages")).find(line) != std::string::npos, !k.served);
        std::filesystem::remove(root.path("/var/log/messages"));
    }
}

// Readers that connect and send nothing each hold a descriptor of the data
// manager. With its descriptors used up by 1,100 of them, the data manager
// neither spins on the connections it cannot accept nor stops answering: it
// rests from accepting and closes readers silent past the request limit.
TEST(RegtreeLimits, SilentReadersNeitherStallNorSpinTheDataManager)
{
    swdtest::TempRoot root;
    ASSERT_EQ(regtree_install_library_marker(), 0u);
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit raised = own;
    raised.rlim_cur = std::min<rlim_t>(own.rlim_max, 4096);
    ASSERT_GE(raised.rlim_cur, 1300u) << "the test holds 1,100 connections";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    {
        // The data manager's request limit passes in half the time.
        DataManager dm("/oper/test/gl/", 2, 1024);
        ASSERT_TRUE(dm.ready());
        SilentReaders silent;
        ASSERT_TRUE(silent.open_more(1100));
        uint64_t guard = tstamp_get_stamp_fast() + 20 * ns_per_s;
        while (open_fds(dm.pid()) < 1024 && tstamp_get_stamp_fast() < guard)
            swd::clock_sleep(ns_per_ms);
        ASSERT_EQ(open_fds(dm.pid()), 1024u) << "the data manager ran out of descriptors";

        // A new reader waits behind the silent ones; its own limit of 60 s
        // passes in 15 s.
        tstamp_set_scale(4);
        uint64_t cpu0 = cpu_ms(dm.pid()), t0 = tstamp_get_stamp_fast();
        regtree_conn_t *conn = nullptr;
        ASSERT_EQ(_regtree_bind(&conn, "/oper/test/gl/", REGTREE_BIND_READER), 0u);
        void *buf = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(regtree_item_get(conn, "text", REGTREE_KIND_TEXT, &buf, &len, 0), 0u);
        free(buf);
        _regtree_unbind(conn);
        uint64_t busy = cpu_ms(dm.pid()) - cpu0, waited = (tstamp_get_stamp_fast() - t0) / 4 / ns_per_ms;
        tstamp_reset();
        EXPECT_LT(busy * 4, waited) << "busy " << busy << " ms of " << waited << " ms";
        EXPECT_TRUE(silent.closed_by_peer(0));
    }
    setrlimit(RLIMIT_NOFILE, &own);
}

// A request longer than the data manager takes closes the connection, and
// the refusal is logged.
TEST(RegtreeLimits, OversizeRequestIsRefusedWithALogLine)
{
    swdtest::TempRoot root;
    ASSERT_EQ(regtree_install_library_marker(), 0u);
    root.write("/var/log/.keep", "");
    DataManager dm("/oper/test/gl/");
    ASSERT_TRUE(dm.ready());
    SilentReaders reader;
    ASSERT_TRUE(reader.open_more(1));
    const char header[4] = {'\x7f', '\x7f', '\x7f', '\x7f'}; // a length over the bound, either byte order
    ASSERT_EQ(send(reader.fds[0], header, sizeof header, MSG_NOSIGNAL), 4);
    pollfd p{reader.fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    EXPECT_TRUE(reader.closed_by_peer(0));
    EXPECT_NE(swdtest::read_file(root.path("/var/log/messages"))
                  .find("regtree: request of more than 65536 bytes refused, connection closed"),
              std::string::npos);
}

// Another user than root and the data manager's own holds at most 64
// connections: the data manager closes the rest at once, and readers of
// other users are served meanwhile.
TEST(RegtreeLimits, ConnectionsOfOneUserAreCapped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    swdtest::TempRoot root;
    chmod(root.dir().c_str(), 0755);
    ASSERT_EQ(regtree_install_library_marker(), 0u);
    DataManager dm("/oper/test/gl/");
    ASSERT_TRUE(dm.ready());
    swdtest::open_run_dir(root.path("/run"));
    int ask[2], go[2];
    ASSERT_EQ(pipe(ask), 0);
    ASSERT_EQ(pipe(go), 0);
    auto whoami = [] {
        regtree_conn_t *c = nullptr;
        void *buf = nullptr;
        uint32_t len = 0;
        if (_regtree_bind(&c, "/oper/test/gl/", REGTREE_BIND_READER) != 0)
            return REGTREE_FAILURE;
        uint32_t rc = regtree_item_get(c, "whoami", REGTREE_KIND_TEXT, &buf, &len, 0);
        free(buf);
        _regtree_unbind(c);
        return rc;
    };
    pid_t pid = fork();
    if (pid == 0) {
        close(ask[0]);
        close(go[1]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        SilentReaders silent;
        if (!silent.open_more(100))
            _exit(11);
        if (whoami() != REGTREE_FAILURE)
            _exit(12); // over the cap
        char c = 'x';
        if (write(ask[1], &c, 1) != 1 || read(go[0], &c, 1) != 0)
            _exit(13);
        for (int fd : silent.fds)
            close(fd);
        silent.fds.clear();
        // Served again once the data manager has seen them close.
        uint64_t guard = tstamp_get_stamp_fast() + 10 * ns_per_s;
        while (whoami() != 0)
            if (tstamp_get_stamp_fast() > guard)
                _exit(14);
        _exit(0);
    }
    close(ask[1]);
    close(go[0]);
    char c = 0;
    if (read(ask[0], &c, 1) == 1) {
        EXPECT_EQ(whoami(), 0u) << "root is served while the other user is at the cap";
    }
    close(ask[0]);
    close(go[1]); // the child goes on
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
