// The operation log views on the daemon's own path table, served on the
// system database and read as swctl reads them: the texts of old and
// missing logs, the level filters, the range of ids, the list of ids, and
// "show install log" itself.
#include "views_support.hpp"

#include "regtree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Writes install logs and the last operation id as files under the test root, then checks what the
// daemon's views make of them. Each test writes its files first, since the answers depend on them.
// The records are then read directly through the inherited reader or as printed text through
// swctl, and compared with exact strings. The fixture supplies the file writers and a reader that
// flattens a log record to a string.
class LogViews : public viewstest::ServedViews
{
  protected:
    void last_id(uint32_t id) { root.write("/var/log/install/instdb/operation_id.txt", std::to_string(id) + "\n"); }
    void op_log(uint32_t id, const std::string &text)
    {
        root.write("/var/log/install/instdb/log/install_operation_" + std::to_string(id) + ".log", text);
    }
    // Gives a marker text when the read fails, so a failure cannot pass for an empty log.
    std::string log_text(const std::string &path)
    {
        install_log rec{};
        if (!read(path, rec, install_log_parcel))
            return "<no answer>";
        // The text is copied before the record's indirections are freed, because rec.Log points
        // into them.
        std::string text = rec.Log != nullptr ? rec.Log : "";
        parcel_free_indirections(&rec, &install_log_parcel);
        return text;
    }
};

// swctl's "show install log" words; what it printed and its status.
std::pair<int, std::string> show_log(std::vector<std::string> words)
{
    // The command words go in front, so {"245", "detail"} runs as show install log 245 detail.
    words.insert(words.begin(), {"show", "install", "log"});
    return viewstest::swctl(std::move(words));
}

// The leading I, D or C is a level mark that the views strip. "Debug line" also starts with D but
// must stay whole and pass the brief filter, which drops the marked D and C lines.
const std::string k_log = "IInstall operation 245 started by root:\n"
                          "DDetail line\n"
                          "Debug line without a level\n"
                          "CConsole line\n"
                          "line without a level\n";

TEST_F(LogViews, TextsFiltersAndRange)
{
    // With 250 as the last id, the last 200 operations are 51 to 250. Id 10 falls outside and gets
    // the retention text; id 60 falls inside but has no file, so it gets the not-found text.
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
    // The range spans 100 ids ending at the last one: 250 - 99 = 151.
    EXPECT_EQ(range.From, 151);
    EXPECT_EQ(range.To, 250);
    parcel_free_indirections(&range, &instmgr_show_valid_logid_td_parcel);

    auto [status, out] = show_log({"245", "detail"});
    EXPECT_EQ(status, 0);
    // swctl prints the view's text followed by one more newline.
    EXPECT_EQ(out, log_text("log/245/detail/x") + "\n");
}

TEST_F(LogViews, ListOfIdsAndEveryLog)
{
    // Before any operation.
    auto [status, out] = show_log({"0"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "No install operation performed\n");

    // This must follow the check above, which needs an instance with no last id written.
    last_id(3);
    for (uint32_t id = 1; id <= 3; ++id)
        op_log(id, "IInstall operation " + std::to_string(id) + " finished successfully\n");
    int32_t count = -1;
    regtree_datalist_t *list = nullptr;
    ASSERT_EQ(regtree_list(reader, "log/0", &count, &list), 0u);
    // The count is one more than the three names the walk below yields.
    EXPECT_EQ(count, 4);
    std::vector<std::string> names;
    ASSERT_EQ(regtree_datalist_start(list), 0u);
    for (;;) {
        const char *name = nullptr;
        uint32_t kind = 0, len = 0;
        const void *buf = nullptr;
        ASSERT_EQ(regtree_datalist_next(list, &name, &kind, &buf, &len, 0), 0u);
        // The end of the list is a successful call that leaves the name null, so the status
        // assertion holds on the last pass too.
        if (name == nullptr)
            break;
        names.push_back(name);
    }
    regtree_datalist_free(list);
    EXPECT_EQ(names, (std::vector<std::string>{"0x1", "0x2", "0x3"}));

    // Every log, oldest first; "reverse", with or without a level word
    // before or after it, newest first.
    const std::string oldest_first = "Install operation 1 finished successfully\n\nInstall operation 2 finished "
                                     "successfully\n\nInstall operation 3 finished successfully\n\n";
    const std::string newest_first = "Install operation 3 finished successfully\n\nInstall operation 2 finished "
                                     "successfully\n\nInstall operation 1 finished successfully\n\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"0"}, oldest_first},
        {{"0", "detail"}, oldest_first},
        {{"0", "reverse"}, newest_first},
        {{"0", "detail", "reverse"}, newest_first},
        {{"0", "reverse", "detail"}, newest_first},
    };
    for (const auto &[words, text] : cases) {
        SCOPED_TRACE(words.back());
        std::tie(status, out) = show_log(words);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, text);
    }
}

} // namespace
