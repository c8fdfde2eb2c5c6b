// The management agent's actions of the SDR: every path of the action table
// dispatched through the generated table becomes the command line's argument
// vector; the start sequence with its gates, the wait for the new id and the
// answer; the ISSU v2 forms; the update's install command; the reload flag
// that belongs to the action's operation.
//
// The entry points, the ISSU pass-through and the time-limit raise are
// wrapped: a wrapper records what it got and either answers as the test
// says or, for the starts that must run the daemon's own entry, calls it.
#include "daemon_fixture.hpp"
#include "instmgr_edm.h"
#include "instmgr_edm_action.h"
#include "instmgr_entry.h"
#include "instmgr_instcmd.h"
#include "instmgr_log.h"
#include "platform.h"

#include "parcel.h"
#include "regtree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

struct Call {
    std::string entry;
    std::vector<std::string> argv;
    std::string user;
};
std::vector<Call> calls;
std::vector<uint32_t> limits;
bool real_entries = false; // the daemon's own entry points run
uint64_t fake_rc = 0;      // what a faked entry point answers
int32_t pass_rc = 1;       // what the ISSU pass-through answers

uint64_t record(const char *entry, wirec_instcmd_install_operation_start *req,
                uint64_t (*real)(wirec_instcmd_install_operation_start *, char *, uint32_t), char *err, uint32_t len)
{
    Call c{entry, {}, req->user_name != nullptr ? req->user_name : ""};
    for (uint32_t i = 0; i < req->argc; ++i)
        c.argv.emplace_back(req->argv[i]);
    calls.push_back(c);
    if (real_entries)
        return real(req, err, len);
    // A started operation that got its id at once.
    if (fake_rc == 0)
        __atomic_add_fetch(&gl.operation_id, 1u, __ATOMIC_ACQ_REL);
    return fake_rc;
}

} // namespace

#define WRAP_ENTRY(name)                                                                                               \
    extern "C" uint64_t __real_instmgr_op_##name(wirec_instcmd_install_operation_start *, char *, uint32_t);           \
    extern "C" uint64_t __wrap_instmgr_op_##name(wirec_instcmd_install_operation_start *req, char *err, uint32_t len)  \
    {                                                                                                                  \
        return record(#name, req, __real_instmgr_op_##name, err, len);                                                 \
    }
WRAP_ENTRY(add)
WRAP_ENTRY(extract)
WRAP_ENTRY(remove)
WRAP_ENTRY(prepare)
WRAP_ENTRY(activate)
WRAP_ENTRY(deactivate)
WRAP_ENTRY(verify)
WRAP_ENTRY(commit)
#undef WRAP_ENTRY

extern "C" int32_t __wrap_instmgr_issu_cmd_pass_through(wirec_instcmd_install_operation_start *req, uint32_t)
{
    Call c{"issu_pass_through", {}, req->user_name != nullptr ? req->user_name : ""};
    for (uint32_t i = 0; i < req->argc; ++i)
        c.argv.emplace_back(req->argv[i]);
    calls.push_back(c);
    return pass_rc;
}

extern "C" uint32_t __wrap_regtree_restart_timeout_edm(regtree_edm_req_t *, uint32_t seconds)
{
    limits.push_back(seconds);
    return 0;
}

extern "C" const regtree_tgen_table_t instmgr_edm_action_tgen_data;

namespace
{

// The handler entry a path reaches: the table's nodes with a recorder in
// every entry.
uint32_t g_reached = UINT32_MAX;
template <uint32_t I> uint64_t reach(regtree_edm_req_t *, const regtree_edm_keys_t *)
{
    g_reached = I;
    return 0;
}
template <uint32_t... I> std::vector<regtree_tgen_handler_t> recorders(std::integer_sequence<uint32_t, I...>)
{
    std::vector<regtree_tgen_handler_t> out(sizeof...(I));
    ((out[I].get = reach<I>), ...);
    return out;
}
uint32_t handler_of(const std::string &p)
{
    static std::vector<regtree_tgen_handler_t> handlers = recorders(std::make_integer_sequence<uint32_t, 128>());
    EXPECT_LE(instmgr_edm_action_tgen_data.handler_count, handlers.size());
    regtree_tgen_table_t copy = instmgr_edm_action_tgen_data;
    copy.handlers = handlers.data();
    regtree_edm_req_t req{};
    g_reached = UINT32_MAX;
    backend_edm_get(&copy, &req, p.c_str(), &req.value, nullptr, nullptr);
    return g_reached;
}

std::string joined(const std::vector<std::string> &w)
{
    std::string out;
    for (size_t i = 0; i < w.size(); ++i)
        out += (i ? "|" : "") + w[i];
    return out;
}

// The answer a request got.
struct Reply {
    uint64_t rc = 0;
    std::optional<std::string> op_id, log;
};

class ActionsTest : public swdtest::DaemonFixture
{
  protected:
    void SetUp() override
    {
        DaemonFixture::SetUp();
        router_.emplace(root, swd::RouterConf{});
        platform_reload();
        calls.clear();
        limits.clear();
        real_entries = false;
        fake_rc = 0;
        pass_rc = 1;
        gl.sdr_name = const_cast<char *>("default-sdr");
        std::free(con_output);
        con_output = nullptr;
        xml_reload_sdr = 0;
        set_last_id(7);
    }
    void TearDown() override
    {
        std::free(con_output);
        con_output = nullptr;
        gl.sdr_name = nullptr;
        xml_reload_sdr = 0;
        DaemonFixture::TearDown();
        router_.reset();
        platform_reload();
    }
    void set_last_id(uint32_t id)
    {
        root.write(INSTMGR_OP_ID_FILE, std::to_string(id));
        gl.operation_id = id;
    }
    // A path whose elements after `fixed` are keys (string-encoded here).
    static std::string path(const std::string &fixed, const std::vector<std::string> &keys)
    {
        std::string p = fixed;
        for (const std::string &k : keys) {
            char *enc = nullptr;
            uint32_t len = 0;
            EXPECT_EQ(regtree_string_encode(k.c_str(), &enc, &len), 0u);
            p += "/" + std::string(enc);
            std::free(enc);
        }
        return p;
    }
    // Reads the path as the reader `uid` on the action data manager's table.
    static Reply read(const std::string &p, uint32_t uid = 0)
    {
        regtree_edm_req_t req{};
        req.op = REGTREE_EDM_OP_GET;
        req.path = p.c_str();
        req.peer_uid = uid;
        Reply r;
        r.rc = backend_edm_get(&instmgr_edm_action_tgen_data, &req, p.c_str(), &req.value, nullptr, nullptr);
        if (req.value.buffer != nullptr) {
            instmgr_operation_id rec{};
            EXPECT_EQ(parcel_decode(req.value.buffer, req.value.length, &rec, &instmgr_operation_id_parcel), 0u);
            if (rec.OperationID != nullptr)
                r.op_id = rec.OperationID;
            if (rec.Log != nullptr)
                r.log = rec.Log;
            parcel_free_indirections(&rec, &instmgr_operation_id_parcel);
            std::free(req.value.buffer);
        }
        return r;
    }
    // The install command stand-in: writes its words, one a line, to a
    // FIFO that the test reads.
    void install_stub()
    {
        fifo_ = root.path("/tmp/install.fifo");
        root.write("/tmp/.keep", "");
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        root.write("/pkg/bin/install", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + fifo_ + "'\n");
        ASSERT_EQ(::chmod(root.path("/pkg/bin/install").c_str(), 0755), 0);
    }
    // The words the install stand-in was started with (waits for it).
    std::vector<std::string> spawned_words()
    {
        std::vector<std::string> out;
        int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        std::string text;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0)
                break;
            char buf[512];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 && !text.empty())
                break;
        }
        ::close(fd);
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }

    std::optional<swdtest::ScopedRouter> router_;
    std::string fifo_;
};

// ---- argument vectors: every path of the action table ----

TEST_F(ActionsTest, EveryPathBuildsTheCommandLinesWords)
{
    install_stub();
    uint32_t loc = 0;
    ASSERT_EQ(nodeid_from_str_external("0/1/0/0", &loc), 0u);
    const std::string none10 = "________";
    std::vector<std::string> v2_ids(10, none10);
    v2_ids.push_back("5#6");
    std::vector<std::string> v2_keys{"0"};
    v2_keys.insert(v2_keys.end(), v2_ids.begin(), v2_ids.end());

    struct Row {
        std::string path;
        std::string entry; // "spawn": the install command's words
        std::string words;
    } rows[] = {
        {path("add/source", {"/d", "p"}), "add", "install|add|source|/d|p"},
        {path("update/source", {"/d", "p"}), "spawn", "source|/d|p|noprompt|aux"},
        {path("update-force/source", {"/d", "p"}), "spawn", "source|/d|p|force|noprompt|aux"},
        {path("update-replace/source", {"/d", "p"}), "spawn", "source|/d|p|replace|noprompt|aux"},
        {path("update-replace-force/source", {"/d", "p"}), "spawn", "source|/d|p|replace|force|noprompt|aux"},
        {path("update-replace-commit/source", {"/d", "p"}), "spawn", "source|/d|p|replace|commit|noprompt|aux"},
        {path("update-replace-commit-force/source", {"/d", "p"}), "spawn",
         "source|/d|p|replace|commit|force|noprompt|aux"},
        {path("update-warm/source", {"/d", "p"}), "spawn", "source|/d|p|noprompt|aux"},
        {path("update-warm-force/source", {"/d", "p"}), "spawn", "source|/d|p|force|noprompt|aux"},
        {path("update-warm-replace/source", {"/d", "p"}), "spawn", "source|/d|p|replace|noprompt|aux"},
        {path("update-warm-replace-force/source", {"/d", "p"}), "spawn", "source|/d|p|replace|force|noprompt|aux"},
        {"extract/packages/a", "extract", "install|extract|pkg|a"},
        {"remove/packages/a/b", "remove", "install|remove|pkg|a|b"},
        {"remove/ids/2/5", "remove", "install|remove|id|2|5"},
        {"removepackages/inactive", "remove", "install|remove|inactive"},
        {"removepackages/inactiveall", "remove", "install|remove|inactive|all"},
        {"prepare/packages/a", "prepare", "install|prepare|pkg|0x0|a"},
        {"prepare/ids/9", "prepare", "install|prepare|id|0x0|9"},
        {"prepare/issu/packages/a/b", "prepare", "install|prepare|pkg|0x40000000|a|b"},
        {"prepare/issu/ids/9", "prepare", "install|prepare|id|0x40000000|9"},
        {"prepare-force/ids/9", "prepare", "install|prepare|id|0x0|9|force"},
        {"prepare-force/packages/a", "prepare", "install|prepare|pkg|0x0|a|force"},
        {"prepareclean/clean", "prepare", "install|prepare|clean"},
        {"prepareclean/x", "prepare", "install|prepare|pkg|0x0|x"},
        {"activate/packages/a", "activate", "install|activate|pkg|0x0|a"},
        {"activate/packages/issuload/b", "activate", "install|activate|issu|0x48020000"},
        {"activate/ids/3", "activate", "install|activate|id|0x0|3"},
        {"activate/proc-restart/packages/a", "activate", "install|activate|pkg|0x20000000|a"},
        {"activate/proc-restart/ids/3", "activate", "install|activate|id|0x20000000|3"},
        {"activate/warm/packages/a", "activate", "install|activate|pkg|0x0|a"},
        {"activate/warm/ids/3", "activate", "install|activate|id|0x0|3"},
        {"activate/warm-force/packages/a", "activate", "install|activate|pkg|0x0|a|force"},
        {"activate/warm-force/ids/3", "activate", "install|activate|id|0x0|3|force"},
        {"activate/warm-replace/packages/a", "activate", "install|activate|pkg|0x0|a|replace"},
        {"activate/warm-replace/force/packages/a", "activate", "install|activate|pkg|0x0|a|force|replace"},
        {"activate/warm-replace/force/ids/3", "activate", "install|activate|id|0x0|3|force|replace"},
        {"activate/warm-replace/ids/3", "activate", "install|activate|id|0x0|3|replace"},
        {"activate/reload/packages/a", "activate", "install|activate|pkg|0x10000000|a"},
        {"activate/reload/force/packages/a", "activate", "install|activate|pkg|0x10000000|a|force"},
        {"activate/reload/force/ids/3/4", "activate", "install|activate|id|0x10000000|3|4|force"},
        {"activate/reload/ids/3", "activate", "install|activate|id|0x10000000|3"},
        {"activate/replace/ids/3", "activate", "install|activate|id|0x0|3|replace"},
        {"activate/replace/force/ids/3", "activate", "install|activate|id|0x0|3|force|replace"},
        {"activate/replace/force/packages/a/b", "activate", "install|activate|pkg|0x0|a|b|force|replace"},
        {"activate/replace/packages/a", "activate", "install|activate|pkg|0x0|a|replace"},
        {"activate/issu/packages/a", "activate", "install|activate|pkg|0x40020000|a"},
        {"activate/issu/ids/3", "activate", "install|activate|id|0x40020000|3"},
        {"activate/issuv2/1", "activate", "install|activate|issu|0x40020000"},
        {"activate/issuload/packages/a", "activate", "install|activate|pkg|0x48020000|a"},
        {"activate/issuload/ids/3", "activate", "install|activate|id|0x48020000|3"},
        {"activate/issuloadv2/0/a", "activate", "install|activate|pkg|0x48000000|a"},
        {"activate/issurun", "activate", "install|activate|issu|0x44000000"},
        {"activatepackage/reload", "activate", "install|activate||0x10000000"},
        {"activate/x", "activate", "install|activate|pkg|0x0|x"},
        {"activate-force/packages/a", "activate", "install|activate|pkg|0x0|a|force"},
        {"activate-force/ids/3", "activate", "install|activate|id|0x0|3|force"},
        {"activatepackage/activate", "activate", "install|activate"},
        {"activatepackage/warm", "activate", "install|activate"},
        {"activatepackage/activate-reload-force", "activate", "install|activate|0x10000000|force"},
        {"deactivate/packages/a", "deactivate", "install|deactivate|pkg|0x0|a"},
        {"deactivate/reload/packages/a", "deactivate", "install|deactivate|pkg|0x10000000|a"},
        {"deactivate/reload/ids/4", "deactivate", "install|deactivate|id|0x10000000|4"},
        {"deactivate/ids/4", "deactivate", "install|deactivate|id|0x0|4"},
        {"deactivate/issu/packages/a", "deactivate", "install|deactivate|pkg|0x40020000|a"},
        {"deactivate/issu/ids/4", "deactivate", "install|deactivate|id|0x40020000|4"},
        {"deactivate/issuv2/1", "activate", "install|deactivate|issu|0x40020000"},
        {"deactivate/issuload/packages/a", "deactivate", "install|deactivate|pkg|0x48020000|a"},
        {"deactivate/issuload/ids/4", "deactivate", "install|deactivate|id|0x48020000|4"},
        {path("deactivate/issuloadv2", v2_keys), "activate", "install|deactivate|id|0x48000000|5|6"},
        {"deactivate/issucleanup", "deactivate", "install|deactivate|issu|0x42000000"},
        {"deactivate/x", "deactivate", "install|deactivate|pkg|0x0|x"},
        {"deactivatepackages/anything", "deactivate", "install|deactivate|superseded"},
        {"commitpackage/commit", "commit", "install|commit"},
        {"commitpackage/commitsdr", "commit", "install|commit|sdr"},
        {"verify/packages", "verify", "install|verify|packages"},
        {"verify/x", "verify", "install|verify|packages"},
        {path("verifypkgs", {"0/1/0/0"}), "verify", "install|verify|packages|location|" + std::to_string(loc)},
    };
    std::set<uint32_t> reached;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path);
        calls.clear();
        set_last_id(7);
        Reply r = read(row.path);
        EXPECT_EQ(r.rc, 0u);
        EXPECT_EQ(r.log, std::nullopt);
        if (row.entry == "spawn") {
            EXPECT_EQ(joined(spawned_words()), row.words);
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].entry, row.entry);
            EXPECT_EQ(joined(calls[0].argv), row.words);
        }
        EXPECT_EQ(r.op_id, std::optional<std::string>("8"));
        reached.insert(handler_of(row.path));
    }
    // Every handler entry of the table is reached by a row.
    for (uint32_t h = 0; h < instmgr_edm_action_tgen_data.handler_count; ++h)
        EXPECT_TRUE(reached.count(h)) << "no row reaches handler entry " << h;
}

} // namespace
