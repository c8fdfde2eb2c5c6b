// The system database across processes: a data manager in its own process
// (regtree_test_dm) and readers in this one, or in a child of another user.
#include "operschema_records.h"
#include "regtree.h"
#include "swd_test_support.h"
#include "tstamp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Starts the data manager for `root` and waits for its "ready" line.
class DataManager
{
  public:
    explicit DataManager(const char *root)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string prog = std::string(SWD_BUILD_DIR) + "/bin/regtree_test_dm";
            execl(prog.c_str(), prog.c_str(), root, static_cast<char *>(nullptr));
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

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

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
TEST(RegtreeAccess, ActionRootsOnlyForRootOrTheInstallGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read as another user";
    swdtest::TempRoot root;
    chmod(root.dir().c_str(), 0755);
    ASSERT_EQ(regtree_install_library_marker(), 0u);
    DataManager oper("/oper/test/gl/");
    DataManager action("/action/test/gl/");
    ASSERT_TRUE(oper.ready());
    ASSERT_TRUE(action.ready());
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        regtree_conn_t *c = nullptr;
        void *buf = nullptr;
        uint32_t len = 0;
        if (_regtree_bind(&c, "/oper/test/gl/", REGTREE_BIND_READER) != 0 ||
            regtree_item_get(c, "whoami", REGTREE_KIND_TEXT, &buf, &len, 0) != 0 ||
            std::string(static_cast<char *>(buf)).rfind("65534 65534 ", 0) != 0)
            _exit(11);
        _regtree_unbind(c);
        if (_regtree_bind(&c, "/action/test/gl/", REGTREE_BIND_READER) != 0 ||
            regtree_item_get(c, "whoami", REGTREE_KIND_TEXT, &buf, &len, 0) != REGTREE_FAILURE)
            _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
