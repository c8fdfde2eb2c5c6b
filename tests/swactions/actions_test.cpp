// The action library against a data manager of "/action/swdeployd/gl/" run
// on a thread of the test: the path each command reads, the answer it
// returns, its failures, and the registration of the record schemas it
// carries.
#include "event_manager.h"
#include "instmgr_actions.h"
#include "operschema_records.h"
#include "parcel.h"
#include "regtree.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <unistd.h>

// Stands in front of the record encoding's registration so that a test can
// make the registration of one descriptor fail.
namespace
{
std::atomic<int> g_fail_at{-1};
std::atomic<int> g_registered{0};
std::atomic<int> g_aborts{0};
} // namespace

extern "C" uint32_t parcel_register(const parcel_descriptor *d)
{
    using Fn = uint32_t (*)(const parcel_descriptor *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "parcel_register"));
    if (g_registered++ == g_fail_at)
        return PARCEL_RC_CONFLICT;
    return real(d);
}

extern "C" uint32_t parcel_register_abort(void)
{
    using Fn = uint32_t (*)();
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "parcel_register_abort"));
    ++g_aborts;
    return real();
}

namespace
{

// Answers every path: OperationID "42" below "add/source/with-id", else
// empty; Log is the path read. Paths naming "missing" are not there.
uint32_t answer(regtree_edm_req_t *, void *, const char *path, regtree_value_t *value, uint32_t *, void **)
{
    std::string p = path;
    if (p.find("missing") != std::string::npos)
        return REGTREE_NO_DATA;
    instmgr_operation_id rec{};
    std::string id = p.rfind("add/source/with-id", 0) == 0 ? "42" : "";
    rec.OperationID = id.data();
    rec.Log = p.data();
    void *buf = nullptr;
    uint32_t len = 0;
    if (parcel_encode(&buf, &len, &rec, &instmgr_operation_id_parcel) != 0)
        return REGTREE_FAILURE;
    *value = regtree_value_t{REGTREE_KIND_PARCEL, len, buf};
    return 0;
}

class Actions : public swdtest::RootedTest
{
  protected:
    void SetUp() override { ASSERT_EQ(dm.start(INSTMGR_ACTION_ROOT, answer), ""); }
    void TearDown() override { dm.stop(); }

    // Runs the command; its result and the text it returned.
    std::pair<uint32_t, std::string> cmd(uint32_t n, const char *text)
    {
        char *out = nullptr;
        uint32_t rc = install_action_cmd(n, &out, text);
        std::string s = out ? out : "<unset>";
        free(out);
        return {rc, s};
    }

    swdtest::DataManagerThread dm;
};

// The path each kind of row reads; an answer without an operation id returns
// its log, which here is the path itself.
TEST_F(Actions, CommandsReadTheirActionPaths)
{
    struct Case {
        uint32_t cmd;
        const char *text;
        std::string path;
    } cases[] = {
        {42, "any text at all", "deactivatepackages/superseded"},
        {42, nullptr, "deactivatepackages/superseded"},
        {2, "x", "prepareclean/clean"},
        {26, "x", "activatepackage/activate"},
        {35, "x", "commitpackage/commitsdr"},
        {36, "x", "verify/packages"},
        {46, "x", "removepackages/inactiveall"},
        {1, "a.rpm,b.rpm", "prepare/packages/a.rpm,b.rpm"},
        {10, "p", "activate/warm-replace/force/packages/p"},
        {41, "3", "deactivate/reload/ids/3"},
        {57, "pkg", "extract/packages/pkg"},
        {56, "/x", "update-replace-commit-force/source//x"},
    };
    for (const auto &c : cases) {
        auto [rc, out] = cmd(c.cmd, c.text);
        EXPECT_EQ(rc, 0u) << c.cmd;
        EXPECT_EQ(out, c.path) << c.cmd;
    }
    EXPECT_EQ(cmd(0, "with-id/repo"), std::make_pair(0u, std::string("42")));
}

TEST_F(Actions, FailuresLeaveAnEmptyTextAndCommandsAbove57None)
{
    char sentinel[] = "untouched";
    char *out = sentinel;
    EXPECT_EQ(install_action_cmd(58, &out, "x"), 1u);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(cmd(43, "missing"), std::make_pair(REGTREE_NO_DATA, std::string()));
}

// Without the system database's library nothing is bound: the read runs
// with an empty binding and fails.
TEST_F(Actions, WithoutTheDatabaseLibraryTheReadHasNoBinding)
{
    ASSERT_EQ(unlink(root.path(REGTREE_LIBRARY_MARKER).c_str()), 0);
    auto [rc, out] = cmd(43, "a");
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(out, "");
}

TEST_F(Actions, LongTextIsCutAtThePathBuffer)
{
    std::string text(5000, 'p');
    auto [rc, out] = cmd(38, text.c_str());
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(out, ("deactivate/packages/" + text).substr(0, 4095));
    auto [rc2, out2] = cmd(27, nullptr);
    EXPECT_EQ(rc2, 0u);
    EXPECT_EQ(out2, "activatepackage/warm");
}

TEST(ActionsLibrary, EntryPointIsExportedForDlopen)
{
    void *lib = dlopen("libswactions.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    EXPECT_NE(dlsym(lib, "install_action_cmd"), nullptr);
    EXPECT_NE(dlsym(lib, "parcel_register_all_instmgr_edm_oper_parcels"), nullptr);
    EXPECT_NE(dlsym(lib, "instmgr_operation_id_parcel"), nullptr);
    dlclose(lib);
}

// Registration through the library: a failure on the fifth descriptor
// abandons the batch and is returned.
TEST(ActionsLibrary, RegistrationFailingOnTheFifthAbandonsTheBatch)
{
    g_registered = 0;
    g_fail_at = 4;
    g_aborts = 0;
    EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), PARCEL_RC_CONFLICT);
    EXPECT_EQ(g_registered.load(), 5);
    EXPECT_EQ(g_aborts.load(), 1);
    g_fail_at = -1;
    EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0u);
}

} // namespace
