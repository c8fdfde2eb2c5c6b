// liboperschema as a binary: what it exports, its set objects and, through
// its fetch functions, every description table.
#include "fetch_tables.h"
#include "operschema_records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <map>
#include <set>
#include <string>

// Stands between the fetch functions and the record encoding to see the
// tables they pass; answers through the real routine.
namespace
{
// Holds the table of the latest fetch call. Null means that no call came through since table_of
// cleared it, so g_rows counts only while this is set.
const parcel_field_desc *g_table = nullptr;
uint32_t g_rows = 0;
} // namespace

// Defined in the test program under the name the library calls, so the dynamic linker binds the
// library's calls here first. The arguments are noted and passed on unchanged, so lookups still
// give their real answers.
extern "C" const char *parcel_fetch_string(const char *name, const parcel_field_desc *table, uint32_t rows)
{
    using fn_t = const char *(*)(const char *, const parcel_field_desc *, uint32_t);
    // RTLD_NEXT searches the objects loaded after this one. A plain call by name would come back
    // to this function and recurse without end. The static keeps the search to the first call.
    static auto real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "parcel_fetch_string"));
    g_table = table;
    g_rows = rows;
    return real(name, table, rows);
}

namespace
{

using fetch_fn = const char *(*)(const char *);

// Each test opens the library anew and closes it afterwards, so pointers obtained through dl must
// not be kept beyond the test.
class OperSchemaLib : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // RTLD_NOW binds every function at load time, so an unresolved one fails here with
        // dlerror's text and not in the middle of a test.
        dl = dlopen(SWD_BUILD_DIR "/lib/liboperschema.so", RTLD_NOW);
        ASSERT_NE(dl, nullptr) << dlerror();
    }
    void TearDown() override { dlclose(dl); }

    // The table that a fetch function hands to the record encoding.
    std::vector<parcel_field_desc> table_of(const char *function)
    {
        auto fn = reinterpret_cast<fetch_fn>(dlsym(dl, function));
        if (fn == nullptr)
            return {};
        // Cleared first so that a fetch function which never reaches parcel_fetch_string gives an
        // empty result, not the table of the call before.
        g_table = nullptr;
        fn("");
        if (g_table == nullptr)
            return {};
        // Copied because the next fetch call overwrites both globals.
        return std::vector<parcel_field_desc>(g_table, g_table + g_rows);
    }
    // T is the type of the exported variable itself, since dlsym gives its address: a const char *
    // variable comes back as a pointer to that pointer and needs one more dereference. Nothing
    // checks T against the library, and an unknown name gives null.
    template <typename T> const T *object(const std::string &name)
    {
        return static_cast<const T *>(dlsym(dl, name.c_str()));
    }

    void *dl = nullptr;
};

std::string lib_path()
{
    return std::string(SWD_BUILD_DIR) + "/lib/liboperschema.so";
}

TEST(ParcelHash, KnownKeys)
{
    // The keys fit a hash that starts at 0 and takes h * 33 + c for each character. "Log" is 76,
    // then 76 * 33 + 111 = 2619, then 2619 * 33 + 103 = 86530.
    EXPECT_EQ(parcel_name_hash("Log"), 86530u);
    EXPECT_EQ(parcel_name_hash("7"), 55u);
    // 49 * 33 + 51 = 1668, from the character codes of 1 and 3. Sub-type numbers are hashed as
    // text, not used as keys directly.
    EXPECT_EQ(parcel_name_hash("13"), 1668u);
    EXPECT_EQ(parcel_name_hash(""), 0u);
}

TEST_F(OperSchemaLib, ExportsExactlyTheSixtyTwoFetchFunctions)
{
    FILE *p = popen(("nm -D --defined-only " + lib_path()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> functions;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char addr[64], kind[8], name[400];
        // Kind T marks a global function, so exported data such as parcel_filename is passed over.
        // The widths leave one byte in each array for the terminator.
        if (sscanf(line, "%63s %7s %399s", addr, kind, name) == 3 && std::string(kind) == "T")
            functions.insert(name);
    }
    // A failing nm shows up here and is not mistaken for a library with few exports.
    ASSERT_EQ(pclose(p), 0);
    // gcov's runtime, linked into a library built for coverage, exports it.
    functions.erase("mangle_path");
    std::set<std::string> expected;
    for (const auto &t : type_fetch_tables())
        expected.insert(t.function);
    for (const auto &t : subtype_fetch_tables())
        expected.insert(t.first);
    // The two counts add up to the 62 functions. The set comparison after them catches a missing
    // name as well as an extra one.
    EXPECT_EQ(type_fetch_tables().size(), 47u);
    EXPECT_EQ(subtype_fetch_tables().size(), 15u);
    EXPECT_EQ(functions, expected);
}

TEST_F(OperSchemaLib, SetObjects)
{
    auto *set = object<const char *>("parcel_filename");
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(*set, "instmgr_edm_oper");
    auto *count = object<uint32_t>("parcel_instmgr_edm_oper_parcel_count");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(*count, 23u);
    auto *names = object<const char *>("parcel_instmgr_edm_oper_parcels");
    ASSERT_NE(names, nullptr);
    const auto &order = registration_order();
    ASSERT_EQ(order.size(), 23u);
    for (uint32_t i = 0; i < 23; ++i) {
        // The order is compared too, position by position; order[i] is a std::string, so this
        // compares texts and not addresses.
        EXPECT_EQ(names[i], order[i]);
        auto *maj = object<uint32_t>("parcel_major_version_" + order[i]);
        auto *min = object<uint32_t>("parcel_minor_version_" + order[i]);
        ASSERT_TRUE(maj && min) << order[i];
        EXPECT_EQ(*maj, 0u);
        EXPECT_EQ(*min, 6u);
    }
}

TEST_F(OperSchemaLib, EveryTableHasItsRowsSortedBySignedKey)
{
    for (const auto &t : type_fetch_tables()) {
        SCOPED_TRACE(t.function);
        auto rows = table_of(t.function);
        // The count is checked apart from the names, because a set would hide a row that appears
        // twice.
        ASSERT_EQ(rows.size(), t.rows.size());
        std::set<std::string> got, want(t.rows.begin(), t.rows.end());
        for (size_t i = 0; i < rows.size(); ++i) {
            got.insert(rows[i].name);
            EXPECT_EQ(rows[i].key, parcel_name_hash(rows[i].name));
            if (i > 0) {
                // Keys are compared as signed numbers, so one with its top bit set comes first:
                // 0x80000000 counts as -2147483648 and precedes 1. The strict comparison also
                // rules out two rows with equal keys.
                EXPECT_LT(static_cast<int32_t>(rows[i - 1].key), static_cast<int32_t>(rows[i].key));
            }
        }
        EXPECT_EQ(got, want);
    }
    for (const auto &[fn, subs] : subtype_fetch_tables()) {
        SCOPED_TRACE(fn);
        // A missing function gives no rows, which then fails against the expected map.
        auto rows = table_of(fn);
        std::map<std::string, std::string> got, want(subs.begin(), subs.end());
        for (size_t i = 0; i < rows.size(); ++i) {
            got[rows[i].name] = rows[i].description;
            if (i > 0) {
                EXPECT_LT(static_cast<int32_t>(rows[i - 1].key), static_cast<int32_t>(rows[i].key));
            }
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(OperSchemaLib, ShowVersionTableRunsFromHardwareInfoToLocation)
{
    auto rows = table_of("parcel_fetch_show_version_info_0_6");
    std::vector<std::string> names;
    for (const auto &r : rows)
        names.push_back(r.name);
    // A vector, not a set, so the sequence itself is tested. It follows the hashed keys, not the
    // alphabet.
    EXPECT_EQ(names, (std::vector<std::string>{"HardwareInfo", "Package", "ImgInfo", "CopyrightInfo", "Label",
                                               "SystemUptime", "show_version_info", "Location"}));
}

// Texts that are easy to get wrong, looked up through the fetch functions.
TEST_F(OperSchemaLib, DescriptionTexts)
{
    // Names such as Log and Packages recur with a different text for each record, so a lookup in
    // the wrong table would show. For the enumeration, the %ids% row leads from 0 to InProgress,
    // and the row of that name holds the display text.
    struct Case {
        const char *function, *name, *text;
    } cases[] = {
        {"parcel_fetch_instmgr_show_valid_logid_td_0_6", "instmgr_show_valid_logid_td", "show valid lod ids"},
        {"parcel_fetch_instmgr_show_inst_sup_td_0_6", "instmgr_show_inst_sup_td", " show install superseded info"},
        {"parcel_fetch_inst_req_state_type_0_6", "%ids%", "0:InProgress;1:Success;2:Failure;"},
        {"parcel_fetch_inst_req_state_type_0_6", "InProgress", "In progress"},
        {"parcel_fetch_install_log_0_6", "Log", "operation-log"},
        {"parcel_fetch_instmgr_operation_id_0_6", "Log", "Logs"},
        {"parcel_fetch_package_list_0_6", "Packages", "Details of package"},
        {"parcel_fetch_instmgr_show_inst_inactive_0_6", "Packages", "inactive packages"},
        {"parcel_fetch_instmgr_repo_pkgs_0_6", "Packages", "Package in repository"},
        {"parcel_fetch_instmgr_show_inst_superseded_row_0_6", "Packages", "Superseded packages"},
        {"parcel_fetch_instmgr_yang_show_install_prepare_0_6", "Packages", "prepared packages"},
        {"parcel_fetch_show_version_info_0_6", "Location", "Path where all ostrela packages are installed"},
        {"parcel_fetch_show_version_info_subtypes_0_6", "4", "install_parcel_optional_string"},
        {"parcel_fetch_instmgr_show_install_prepare_subtypes_0_6", "50", "inst_string_ptr"},
        {"parcel_fetch_instmgr_tolv_show_inst_log_td_0_6", "instmgr_tolv_show_inst_log_td",
         "Tolvaran show install log for detail and last n operation logs"},
    };
    for (const auto &c : cases) {
        auto fn = reinterpret_cast<fetch_fn>(dlsym(dl, c.function));
        ASSERT_NE(fn, nullptr) << c.function;
        const char *got = fn(c.name);
        ASSERT_NE(got, nullptr) << c.function << " " << c.name;
        EXPECT_STREQ(got, c.text) << c.function;
    }
    // Members without a description have no row.
    auto req = reinterpret_cast<fetch_fn>(dlsym(dl, "parcel_fetch_instmgr_show_inst_request_td_0_6"));
    EXPECT_EQ(req("State"), nullptr);
    // Here the whole function must be absent, whereas for State above the function exists and only
    // the row is missing.
    EXPECT_EQ(dlsym(dl, "parcel_fetch_install_log_subtypes_0_6"), nullptr);
    EXPECT_EQ(dlsym(dl, "parcel_fetch_instmgr_tolv_show_inst_act_row_0_6"), nullptr);
}

} // namespace
