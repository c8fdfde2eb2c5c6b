// The operation log views on the daemon's own path table, served on the
// system database and read as swctl reads them: the texts of old and
// missing logs, the level filters, the range of ids, the list of ids, and
// "show install log" itself.
#include "views_support.hpp"

#include "regtree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

constexpr const char *k_root = "/oper/swdeployd/gl/";

class LogViews : public viewstest::ViewsTest
{
  protected:
    void SetUp() override
    {
        ViewsTest::SetUp();
        ASSERT_EQ(dm.start(k_root, instmgr_edm_get_shim, instmgr_edm_list_shim, instmgr_edm_datalist_shim), "");
        ASSERT_EQ(_regtree_bind(&reader, k_root, REGTREE_BIND_READER), 0u);
    }
    void TearDown() override
    {
        _regtree_unbind(reader);
        dm.stop();
        ViewsTest::TearDown();
    }
    void last_id(uint32_t id) { root.write("/var/log/install/instdb/operation_id.txt", std::to_string(id) + "\n"); }
    void op_log(uint32_t id, const std::string &text)
    {
        root.write("/var/log/install/instdb/log/install_operation_" + std::to_string(id) + ".log", text);
    }
    template <typename Rec> bool read(const std::string &path, Rec &rec, const parcel_descriptor &desc)
    {
        void *buf = nullptr;
        uint32_t len = 0;
        uint32_t rc = regtree_item_get(reader, path.c_str(), REGTREE_KIND_PARCEL, &buf, &len, 0);
        bool ok = rc == 0 && parcel_decode(buf, len, &rec, &desc) == 0;
        std::free(buf);
        return ok;
    }
    std::string log_text(const std::string &path)
    {
        install_log rec{};
        if (!read(path, rec, install_log_parcel))
            return "<no answer>";
        std::string text = rec.Log != nullptr ? rec.Log : "";
        parcel_free_indirections(&rec, &install_log_parcel);
        return text;
    }
    swdtest::DataManagerThread dm;
    regtree_conn_t *reader = nullptr;
};

// swctl's "show install log" words; what it printed and its status.
std::pair<int, std::string> show_log(std::vector<std::string> words)
{
    words.insert(words.begin(), {std::string(SWD_BUILD_DIR) + "/bin/swctl", "show", "install", "log"});
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int st = 0;
    if (rc != 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
        return {-1, text};
    return {WEXITSTATUS(st), text};
}

const std::string k_log = "IInstall operation 245 started by root:\n"
                          "DDetail line\n"
                          "Debug line without a level\n"
                          "CConsole line\n"
                          "line without a level\n";

TEST_F(LogViews, TextsFiltersAndRange)
{
    last_id(250);
    op_log(245, k_log);
    struct Case {
        const char *path, *text;
    } cases[] = {
        {"log/10/x/y",
         "Install stores logs for last 200 operations\nHence logs for operation id 10 cannot be retrieved\n"},
        {"log/60/brief/x", "Install log not found for operation id 60\n"},
        {"log/245/detail/x", "Install operation 245 started by root:\nDetail line\nDebug line without a level\n"
                             "Console line\nline without a level\n"},
        {"log/245/brief/x",
         "Install operation 245 started by root:\nDebug line without a level\nline without a level\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(log_text(c.path), c.text);
    }
    instmgr_show_valid_logid_td range{};
    ASSERT_TRUE(read("valid_logid/0", range, instmgr_show_valid_logid_td_parcel));
    EXPECT_EQ(range.From, 151);
    EXPECT_EQ(range.To, 250);
    parcel_free_indirections(&range, &instmgr_show_valid_logid_td_parcel);

    auto [status, out] = show_log({"245", "detail"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, log_text("log/245/detail/x") + "\n");
}

TEST_F(LogViews, ListOfIdsAndEveryLog)
{
    // Before any operation.
    auto [status, out] = show_log({"0"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "No install operation performed\n");

    last_id(3);
    for (uint32_t id = 1; id <= 3; ++id)
        op_log(id, "IInstall operation " + std::to_string(id) + " finished successfully\n");
    int32_t count = -1;
    regtree_datalist_t *list = nullptr;
    ASSERT_EQ(regtree_list(reader, "log/0", &count, &list), 0u);
    EXPECT_EQ(count, 4);
    std::vector<std::string> names;
    ASSERT_EQ(regtree_datalist_start(list), 0u);
    for (;;) {
        const char *name = nullptr;
        uint32_t kind = 0, len = 0;
        const void *buf = nullptr;
        ASSERT_EQ(regtree_datalist_next(list, &name, &kind, &buf, &len, 0), 0u);
        if (name == nullptr)
            break;
        names.push_back(name);
    }
    regtree_datalist_free(list);
    EXPECT_EQ(names, (std::vector<std::string>{"0x1", "0x2", "0x3"}));

    std::tie(status, out) = show_log({"0"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "Install operation 1 finished successfully\n\nInstall operation 2 finished successfully\n\n"
                   "Install operation 3 finished successfully\n\n");
}

} // namespace
