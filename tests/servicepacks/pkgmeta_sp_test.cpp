// Service-pack services of the package metadata library: SMUs of a service
// pack without their base package, the memory-boot service-pack list, the
// service packs of a package and the service-pack RPM rules.
#include "input_fixture.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_rpm_ksmu.h"
#include "instcomm_rpm_sp.h"
#include "rcode.h"
#include "sp_packages.h"
#include "sp_test_util.h"

#include <algorithm>
#include <filesystem>
#include <string>

using sptest::List;
using sptest::PackageFiles;
using sptest::pkg_recipe;
using sptest::Strings;

namespace
{

// The recipe is taken by value, so the caller's one is unchanged. It is used to give the second
// quilvane-b 2.0.0 the release r2, which keeps the two packages distinct in one cache directory.
swdfixture::RpmRecipe with_release(swdfixture::RpmRecipe s, const std::string &release)
{
    s.release = release;
    return s;
}

class PkgmetaSpTest : public swdtest::RootedTest
{
  protected:
    static void SetUpTestSuite()
    {
        // The packages are built once for the whole suite. Tests work on copies made in SetUp, so
        // they must not change or delete these shared files.
        files_ = new PackageFiles({
            {"smu_a", pkg_recipe("quilvane-a", "1.1.1", "rp", "/opt/a", "zorv", "mandatory", "SMU")},
            {"smu_b", pkg_recipe("quilvane-b", "2.1.1", "rp", "/opt/b", "zorv", "mandatory", "SMU")},
            {"b_upper", pkg_recipe("quilvane-b", "2.0.0", "rp", "/opt/b", "zorv", "OPTIONAL")},
            {"b_lower", with_release(pkg_recipe("quilvane-b", "2.0.0", "rp", "/opt/b", "zorv", "optional"), "r2")},
        });
    }
    static void TearDownTestSuite()
    {
        delete files_;
        files_ = nullptr;
    }
    void SetUp() override
    {
        swdtest::provision_node(root);
        // copy_file fails if the target exists or its directory does not, so the four packages
        // need different file names, and the cache directory must have been made before SetUp
        // runs.
        for (const char *key : {"smu_a", "smu_b", "b_upper", "b_lower"})
            std::filesystem::copy_file((*files_)[key], cache + "/" + name(key));
    }
    void TearDown() override { instcomm_rpm_cleanup_rpm_mdata_list(); }

    static std::string name(const char *key) { return std::filesystem::path((*files_)[key]).filename(); }

    // The SMUs of the service pack whose base is missing, and the result.
    uint64_t incompat(const Strings &installed_names, const Strings &versions, const Strings &op, const char *iso,
                      Strings &listed)
    {
        // The entries borrow the characters of the two string lists, which therefore have to
        // outlive the call. versions needs one item for each installed name, as the two are paired
        // by index.
        std::vector<installed_rpm_t> installed(installed_names.size());
        for (size_t i = 0; i < installed.size(); ++i) {
            installed[i].name = const_cast<char *>(installed_names[i].c_str());
            installed[i].version = const_cast<char *>(versions[i].c_str());
        }
        // The third SMU is named but never copied into the cache, which is the case of an RPM that
        // has not been downloaded.
        List sp({name("smu_a"), name("smu_b"), "quilvane-c-1.0.1-r1.x86_64.rpm"}), ops(op), out;
        // The names are read in the cache directory; the working directory
        // (every thread's) stays where it is.
        const auto cwd = std::filesystem::current_path();
        // The names carry no directory, so the cache path is passed along with them. `iso` is null
        // when no image takes part.
        uint64_t rc = instcomm_find_incompat_zorv_sp_rpms(sp.items, sp.count, &out.items, &out.count, installed.data(),
                                                          static_cast<uint32_t>(installed.size()), ops.items, ops.count,
                                                          cache.c_str(), iso);
        EXPECT_EQ(std::filesystem::current_path(), cwd);
        listed = out.strings();
        return rc;
    }

    static PackageFiles *files_;
    sptest::ScopedFormat fmt{true};
    swdtest::ScopedEnv home{"HOME", root.dir()};
    sptest::ToolPath path;
    std::string cache = root.path("/install/instmgr_cache");
    // The comma expression makes the directory while the fixture is constructed; the value 0 is of
    // no use. It must stay below `cache`, because members are initialised in the order of
    // declaration.
    int made_ = (swdtest::make_dirs(cache), 0);
};

PackageFiles *PkgmetaSpTest::files_ = nullptr;

} // namespace

TEST_F(PkgmetaSpTest, SmusWithoutTheirBasePackage)
{
    // `installed` and `versions` belong together by position, `op` names the other packages of the
    // operation, and `want` lists the SMUs left without a base.
    struct Case {
        const char *what;
        Strings installed, versions, op;
        Strings want;
    } cases[] = {
        {"a's base installed, b's base optional only in capitals",
         {"quilvane-a"},
         {"1.0.0"},
         {name("b_upper")},
         {name("smu_b")}},
        {"b's base an optional package of the operation", {"quilvane-a"}, {"1.0.0"}, {name("b_lower")}, {}},
        {"an installed version ending in .1 is no base", {"quilvane-a"}, {"1.0.1"}, {}, {name("smu_a"), name("smu_b")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Strings listed;
        // The base of smu_a 1.1.1 is the installed quilvane-a 1.0.0; with 1.0.1 installed it has
        // none. For smu_b the two optional packages differ in the spelling of the category: only
        // lower-case "optional" counts, so b_upper leaves it listed and b_lower does not.
        EXPECT_EQ(incompat(c.installed, c.versions, c.op, nullptr, listed), 0u);
        EXPECT_EQ(listed, c.want);
    }
    // The RPM that is not in the cache is never judged.
    EXPECT_TRUE(sptest::contains(sptest::read_log(root), "SPINFO: quilvane-c-1.0.1-r1.x86_64.rpm is not downloaded"));

    // A count of 0 leaves the outputs alone.
    char **out = reinterpret_cast<char **>(0x1);
    uint32_t n = 77;
    // The input pointers are all null here, so the call has to return on the count before it reads
    // any of them.
    EXPECT_EQ(instcomm_find_incompat_zorv_sp_rpms(nullptr, 0, &out, &n, nullptr, 0, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(n, 77u);
}

TEST_F(PkgmetaSpTest, SmuBaseFromAnIsoImage)
{
    // The image carries b's base among 30 other RPMs (a list of about 1,600
    // bytes); the whole list reaches the script as one word.
    const std::string src = root.path("/isosrc");
    // The RPMs in the image are one-byte files, so the base can only be recognised by its file
    // name.
    swdfixture::write_tree(src, {{"zorv_rpms/quilvane-b-2.0.0-r1.x86_64.rpm", "x"}, {"iso_info.txt", "x\n"}});
    for (int i = 0; i < 30; ++i)
        swdfixture::write_tree(
            src, {{"zorv_rpms/quilvane-optional-feature-" + std::to_string(i) + "-7.1.0.1-r71.x86_64.rpm", "x"}});
    swdfixture::build_iso(src, cache + "/quilvane-golden-7.1.iso");
    Strings listed;
    // Nothing is installed and the operation is empty, so the image is the only source of a base.
    // It has quilvane-b 2.0.0 for smu_b but nothing for smu_a, which is the one listed.
    EXPECT_EQ(incompat({}, {}, {}, "quilvane-golden-7.1.iso", listed), 0u);
    EXPECT_EQ(listed, (Strings{name("smu_a")}));
    EXPECT_TRUE(sptest::contains(sptest::read_log(root), "SPINFO: Compatibility satisfied for " + name("smu_b") +
                                                             " in quilvane-b-2.0.0-r1.x86_64.rpm in "));

    // An image that cannot be listed fails the call; nothing is handed out.
    List sp({name("smu_a")}), ops(Strings{});
    char **out = nullptr;
    uint32_t n = 0;
    // An unreadable image must not pass for one without a base: that would return 0 and list
    // smu_a.
    EXPECT_NE(instcomm_find_incompat_zorv_sp_rpms(sp.items, sp.count, &out, &n, nullptr, 0, ops.items, 0, cache.c_str(),
                                                  "missing.iso"),
              0u);
    EXPECT_EQ(out, nullptr);
}

TEST_F(PkgmetaSpTest, ServicePacksOfAPackageAndTheMemoryBootList)
{
    swdtest::write_file(root.path("/quilvane-sp1-7.1"),
                        "Zorvcount: 2\nPackagepath: zorv_rpms/quilvane-ab-1.0-r1.x86_64.rpm\n"
                        "Packagepath: zorv_rpms/quilvane-q-1.0-r1.x86_64.rpm\n");
    swdtest::write_file(root.path("/quilvane-sp2-7.1"),
                        "Hostcount: 1\nPackagepath: host_rpms/h-1.0-r1.host.x86_64.rpm\n");
    // A service pack without packages still counts among the three in the list, but none of the
    // lookups below may return it.
    swdtest::write_file(root.path("/quilvane-sp3-7.1"), "Zorvcount: 0\n");
    swdtest::ScopedRouter conf(root, sptest::router({"x86_64"}, {"x86_64"}));
    int info = 1;
    inst_sp_list *list = nullptr;
    ASSERT_EQ(instcomm_memboot_get_sp_list_from_sp_info(&info, &list), 0u);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->sp_cnt, 3u);
    EXPECT_TRUE(sptest::contains(sptest::read_log(root), "SP list is filled successfully\n"));

    // The text may match any part of an RPM name: "x86_64" is found in the middle of names from
    // both packs. A null package selects each pack that has packages, and no match is an empty
    // result, not an error.
    struct Case {
        const char *pkg;
        Strings want;
    } cases[] = {{"a", {"quilvane-sp1-7.1"}},
                 {"h-1.0", {"quilvane-sp2-7.1"}},
                 {"x86_64", {"quilvane-sp1-7.1", "quilvane-sp2-7.1"}},
                 {nullptr, {"quilvane-sp1-7.1", "quilvane-sp2-7.1"}},
                 {"nothing", {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pkg != nullptr ? c.pkg : "(null)");
        List names;
        wirec_sp_detail *details = nullptr;
        ASSERT_EQ(instcomm_get_sp_names_from_rpm(list, c.pkg, &names.items, &names.count, &details), 0u);
        Strings got = names.strings();
        // The packs come in no order the test can rely on, so a sorted copy is compared.
        // names.items keeps its own order, which the loop below needs to pair it with details.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want);
        for (uint32_t i = 0; i < names.count; ++i) {
            EXPECT_STREQ(details[i].sp_name, names.items[i]);
            // This releases what a detail holds, not the detail itself: the entries lie in one
            // array, freed once after the loop.
            wirec_sp_detail_free_ext(&details[i], wirec_plain_free, nullptr, 0);
        }
        free(details);
    }

    // The pack is looked up by name because its position in the list is not fixed. sp1 points into
    // the list, so the list has to stay alive until the last use of sp1.
    const wirec_sp_detail *sp1 = nullptr;
    for (uint32_t i = 0; i < list->sp_cnt; ++i) {
        if (std::string(list->sp_details[i].sp_name) == "quilvane-sp1-7.1")
            sp1 = &list->sp_details[i];
    }
    ASSERT_NE(sp1, nullptr);
    uint32_t is_sp = 7;
    EXPECT_EQ(instcomm_is_sp_rpm(sp1, "quilvane-q", &is_sp), 0u);
    EXPECT_EQ(is_sp, 1u);
    EXPECT_EQ(instcomm_is_sp_rpm(sp1, "quilvane-z", &is_sp), 0u);
    EXPECT_EQ(is_sp, 0u);
    EXPECT_EQ(instcomm_is_sp_rpm(nullptr, "x", &is_sp), RC_INSTLIB_NULL_ARG);

    // SMUs whose base is missing may not be installed; thirdparty ones may.
    List no_base({"quilvane-ab-1.0-r1.DFXab12345.x86_64"});
    struct Rule {
        const char *rpm;
        uint32_t want;
    } rules[] = {{"quilvane-ab-1.0-r1.DFXab12345", 0}, {"quilvane-q-1.0-r1", 1}, {"ab-1.0-r1", 1}};
    // The first RPM is refused although no_base has it with the architecture appended and the rule
    // without. "ab-1.0-r1" is allowed even though these characters occur inside the refused name,
    // so a partial match is not enough.
    for (const auto &r : rules) {
        uint32_t valid = 9;
        EXPECT_EQ(instcomm_is_sp_rpm_valid_to_be_installed(sp1, r.rpm, no_base.items, no_base.count, &valid), 0u);
        EXPECT_EQ(valid, r.want) << r.rpm;
    }
    free_service_pack(list);
}
