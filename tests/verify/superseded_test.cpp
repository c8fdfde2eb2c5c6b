// Superseded SMUs: SMUs of one defect id in several versions, the supersede
// rule on list files, its application to a set of SMUs, the forgiving
// `rpm -V` check, and the supersede information of profiles through the
// install scripts on packages installed with their obsoletes.
#include "compat_test_util.h"
#include "inst_safety.h"
#include "inst_string_list.h"
#include "instcomm_superseded.h"
#include "swp_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

using compattest::contains;
using compattest::str;
using namespace swptest;

namespace
{

// Flattens the linked records into a map, so a comparison ignores the order of the records but
// keeps the order of the values under a key. A record without values leaves no entry. The strings
// are copied, so the records can be freed afterwards.
std::map<std::string, std::vector<std::string>> mapping(inst_one_to_n_mapping_td_t *m, uint32_t n)
{
    std::map<std::string, std::vector<std::string>> out;
    for (uint32_t i = 0; i < n; ++i)
        for (auto *node = m[i].head; node != nullptr; node = node->next)
            out[m[i].key].push_back(node->value);
    return out;
}

class SupersedeTest : public compattest::CompatTest
{
  protected:
    // The file name is the SMU name that the compare functions are given, and the content is one
    // entry per line.
    void list_file(const std::string &smu, const std::string &lines) const
    {
        root.write(std::string(INSTCOMM_SUP_LIST_DIR) + "/" + smu, lines);
    }
    // Returns bare file names in no particular order, which is enough to look for leftovers by a
    // part of their name.
    std::vector<std::string> scratch_files() const
    {
        std::vector<std::string> out;
        std::string dir = swd::scratch_dir();
        for (const auto &e : std::filesystem::directory_iterator(dir))
            out.push_back(e.path().filename());
        return out;
    }
};

// An SMU record of the rule with room for every name.
struct Smu {
    // The record's sup_list points into room of the same object, and the tests put the address of
    // rec into their arrays. The object therefore has to stay in place and must not be copied: a
    // copy would still point at the first object's room, and both destructors would free the same
    // strings.
    inst_sup_smu rec{};
    char *room[8] = {};
    // The name is borrowed and has to outlive the record. The const_cast merely satisfies the
    // field's type.
    Smu(const char *name, uint64_t stamp, uint32_t kind = 1)
    {
        rec.name = const_cast<char *>(name);
        rec.stamp = stamp;
        rec.kind = kind;
        rec.sup_list = room;
    }
    // Names stored in the list are heap strings that belong to this object. Slots that were not
    // filled are still null, and free ignores those.
    ~Smu()
    {
        for (char *s : room)
            free(s);
    }
    // Copies the first sup_count names, so the result is empty when nothing was superseded.
    std::vector<std::string> sups() const
    {
        return std::vector<std::string>(rec.sup_list, rec.sup_list + rec.sup_count);
    }
};

} // namespace

TEST_F(SupersedeTest, SmusGivenInMoreThanOneVersion)
{
    const char *active_ids[] = {"DFXab00001", "DFXcd00002"}, *active_vers[] = {"6.1.1", "6.1.0"};
    // DFXab00001 comes three times, with 6.1.2, 6.1.3 and 6.1.2 again, and yields one record with
    // two versions because the repeated one is dropped. DFXef00003 comes once and yields none. On
    // the active side DFXab00001 is reported with its 6.1.1, while DFXcd00002, absent from the
    // input, is left out.
    const char *input_ids[] = {"DFXab00001", "DFXef00003", "DFXab00001", "DFXab00001"};
    const char *input_vers[] = {"6.1.2", "6.1.2", "6.1.3", "6.1.2"};
    inst_one_to_n_mapping_td_t *act = nullptr, *in = nullptr;
    // Starting at 9 makes a counter that the call failed to write stand out; the second call has
    // to bring both down to 0.
    uint32_t na = 9, ni = 9;
    ASSERT_EQ(instcomm_check_for_multiple_version_smu(const_cast<char **>(active_ids), 2,
                                                      const_cast<char **>(active_vers), const_cast<char **>(input_ids),
                                                      4, const_cast<char **>(input_vers), &act, &na, &in, &ni),
              0u);
    EXPECT_EQ(mapping(in, ni), (std::map<std::string, std::vector<std::string>>{{"DFXab00001", {"6.1.2", "6.1.3"}}}));
    EXPECT_EQ(mapping(act, na), (std::map<std::string, std::vector<std::string>>{{"DFXab00001", {"6.1.1"}}}));
    inst_free_one_to_n_mapping_td_list(na, &act);
    inst_free_one_to_n_mapping_td_list(ni, &in);

    // Distinct input ids: no input records; no input at all: untouched.
    const char *distinct[] = {"DFXab00001", "DFXcd00002"};
    ASSERT_EQ(instcomm_check_for_multiple_version_smu(nullptr, 0, nullptr, const_cast<char **>(distinct), 2,
                                                      const_cast<char **>(input_vers), &act, &na, &in, &ni),
              0u);
    EXPECT_EQ(ni, 0u);
    EXPECT_EQ(na, 0u);
    // An unrelated address serves as a mark that must come back unchanged. It must not be followed
    // or freed.
    act = in = reinterpret_cast<inst_one_to_n_mapping_td_t *>(&na);
    ASSERT_EQ(instcomm_check_for_multiple_version_smu(nullptr, 0, nullptr, nullptr, 0, nullptr, &act, &na, &in, &ni),
              0u);
    EXPECT_EQ(act, reinterpret_cast<inst_one_to_n_mapping_td_t *>(&na));
    EXPECT_TRUE(contains(log(), "input SMU cnt is 0\n"));
    // A null active list is accepted with a count of 0, as above, but refused with a count of 1.
    EXPECT_EQ(instcomm_check_for_multiple_version_smu(nullptr, 1, nullptr, nullptr, 0, nullptr, &act, &na, &in, &ni),
              0x40101278ca100803u);
}

TEST_F(SupersedeTest, TheRuleOnListFiles)
{
    list_file("a", "x\ny\nz\n");
    list_file("b", "x\ny\n");
    list_file("b2", "x\ny\n");
    list_file("c", "w\nx\n");
    // The result is 1 when the first list contains all of the second, -1 when it is the other way
    // round and 0 when neither holds. Equal lists give 1 in both orders, so the first argument
    // wins a tie. Lists b and c share x, but y and w are each on one side only, hence 0. A missing
    // file or a null name also gives 0.
    EXPECT_EQ(instcomm_cmp_sup_files("a", "b"), 1);
    EXPECT_EQ(instcomm_cmp_sup_files("b", "a"), -1);
    EXPECT_EQ(instcomm_cmp_sup_files("b", "b2"), 1);
    EXPECT_EQ(instcomm_cmp_sup_files("b2", "b"), 1);
    EXPECT_EQ(instcomm_cmp_sup_files("b", "c"), 0);
    EXPECT_EQ(instcomm_cmp_sup_files("a", "missing"), 0);
    EXPECT_EQ(instcomm_cmp_sup_files(nullptr, "a"), 0);
    EXPECT_TRUE(contains(log(), "ERROR! couldn't stat input file '" + root.path("/install/tmp/missing")));
    // Comparing a with b leaves "z\n", two bytes, on one side and nothing on the other, which are
    // the 2 and 0 of this message.
    EXPECT_TRUE(contains(log(), "File lengths f1=2 and f2=0\n"));
    // The intermediate files of the comparison must be gone, both from the scratch directory and
    // from /tmp under the node root.
    for (const auto &f : scratch_files())
        EXPECT_FALSE(contains(f, "sup_unique_to_pkg")) << f;
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/sup_unique_to_pkg_1")));
}

TEST_F(SupersedeTest, NewSmuAgainstTheSet)
{
    list_file("quilvane-smu-old", "f1\n");
    list_file("quilvane-smu-new", "f1\nf2\n");
    list_file("quilvane-smu-later", "f1\nf2\nf3\n");
    list_file("quilvane-smu-kind6", "f1\n");
    // The filter matches as a part of the name: it covers all SMUs here except other-smu-old in
    // the last block.
    char *filter[] = {const_cast<char *>("quilvane-smu")};
    {
        Smu old("quilvane-smu-old", 1), mine("quilvane-smu-new", 5), k6("quilvane-smu-kind6", 1, 6);
        // The kind 6 record has the same list as the old one, f1, so its absence from the
        // superseded names is due to its kind and not to its files. Its flag is set beforehand to
        // show that the call leaves it alone.
        k6.rec.is_sup = 1;
        old.rec.is_sup = 1;
        inst_sup_smu *set[] = {&old.rec, &k6.rec, &mine.rec};
        uint32_t superseded = 9;
        ASSERT_EQ(instcomm_check_new_supersedes_active(set, 3, "quilvane-smu-new", 5, 1, filter, &superseded), 0u);
        EXPECT_EQ(superseded, 0u);
        // The new list f1, f2 contains the old one, f1, and the new stamp 5 is above 1, so the old
        // name goes into the new SMU's list.
        EXPECT_EQ(mine.sups(), std::vector<std::string>{"quilvane-smu-old"});
        EXPECT_EQ(old.rec.is_sup, 1u);
        EXPECT_EQ(k6.rec.is_sup, 1u) << "kind 6 is neither cleared nor compared";
        EXPECT_TRUE(contains(log(), "pks quilvane-smu-new fully supersedes quilvane-smu-old\n"));
    }
    {
        // A newer SMU that covers the new one: the new one is superseded, even
        // though the walk reaches the new SMU after that verdict.
        Smu later("quilvane-smu-later", 9), mine("quilvane-smu-new", 5);
        inst_sup_smu *set[] = {&later.rec, &mine.rec};
        // Starts at 0 because the expected answer is 1; the blocks that expect 0 start at 9.
        // Either way an output that was not written is noticed.
        uint32_t superseded = 0;
        ASSERT_EQ(instcomm_check_new_supersedes_active(set, 2, "quilvane-smu-new", 5, 1, filter, &superseded), 0u);
        EXPECT_EQ(superseded, 1u);
        // The later list f1, f2, f3 contains f1, f2, so the new SMU's name is entered in the
        // record of the later one.
        EXPECT_EQ(later.sups(), std::vector<std::string>{"quilvane-smu-new"});
        EXPECT_EQ(mine.rec.is_sup, 1u);
        EXPECT_TRUE(contains(log(), "pks quilvane-smu-later FULLY supersedes quilvane-smu-new\n"));
    }
    {
        // Outside the filter: nothing compared. Not in the array: bad index.
        Smu old("other-smu-old", 1), mine("quilvane-smu-new", 5);
        inst_sup_smu *set[] = {&old.rec, &mine.rec};
        uint32_t superseded = 9;
        ASSERT_EQ(instcomm_check_new_supersedes_active(set, 2, "quilvane-smu-new", 5, 1, filter, &superseded), 0u);
        EXPECT_TRUE(mine.sups().empty());
        superseded = 9;
        // A name that is not in the array still returns 0 and sets the output to 0. The log line
        // is what tells this case from an SMU that is simply not superseded.
        ASSERT_EQ(instcomm_check_new_supersedes_active(set, 2, "absent", 5, 1, filter, &superseded), 0u);
        EXPECT_EQ(superseded, 0u);
        EXPECT_TRUE(contains(log(), "ERROR: bad array index\n"));
    }
    // The null entry in the middle must be skipped without ending the search: "123xyz" matches the
    // third entry. With a count of 0 no entry is looked at, so even an exact "abc" gives 0.
    const char *names[] = {"abc", nullptr, "xyz"};
    EXPECT_EQ(instcomm_get_sup_check_needed("123xyz", const_cast<char **>(names), 3), 1);
    EXPECT_EQ(instcomm_get_sup_check_needed("123", const_cast<char **>(names), 3), 0);
    EXPECT_EQ(instcomm_get_sup_check_needed("abc", const_cast<char **>(names), 0), 0);
}

TEST_F(SupersedeTest, ChangedFilesOfSeveralOwnersAreForgiven)
{
    // Two packages that own one shared file, and one file each.
    swdfixture::RpmRecipe sa, sb;
    sa.name = "quilvane-a";
    // The shared file has the same content in both packages, which lets rpm install them together
    // without a conflict.
    sa.files = {{"/opt/shared/common.txt", "same\n"}, {"/opt/a/own.txt", "a\n"}};
    sb.name = "quilvane-b";
    sb.files = {{"/opt/shared/common.txt", "same\n"}};
    install({swdfixture::build_rpm(sa, root.path("/pkgs")), swdfixture::build_rpm(sb, root.path("/pkgs"))});
    root.write("/opt/shared/common.txt", "changed\n");
    std::string out;
    // The exit status is not checked, because rpm -V reports differences with a non-zero status.
    // The assertion that follows makes sure the changed file is really in the output; without it,
    // the pass expected next would prove nothing.
    swdfixture::run_argv({compattest::platform_bin() + "/rpm", "-V", "quilvane-a"}, &out);
    ASSERT_TRUE(contains(out, "/opt/shared/common.txt")) << out;
    root.write("/verify.out", out);
    EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, root.path("/verify.out").c_str()), 0u) << log();

    // This file belongs to quilvane-a alone. The output now lists a forgiven file and one that is
    // not, and the second is enough to fail the check. An output file that does not exist counts
    // as nothing to report.
    root.write("/opt/a/own.txt", "changed too\n");
    swdfixture::run_argv({compattest::platform_bin() + "/rpm", "-V", "quilvane-a"}, &out);
    root.write("/verify.out", out);
    EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, root.path("/verify.out").c_str()), 0x40101278ca10082bu);
    EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, root.path("/none").c_str()), 0u);
}

TEST_F(SupersedeTest, ObsoletesOfAnRpm)
{
    std::string r =
        rpm({.name = "quilvane-fix", .obsoletes = {"quilvane-fix-6.1.2.DFXab00001 = 1.0", "quilvane-old = 2.0"}});
    char **list = nullptr;
    uint32_t n = 9;
    // With the flags 1 and 0 just the obsoleted name that carries a defect id comes back, without
    // its " = 1.0". The flags 0 and 1 below return both entries. The caller frees the list after
    // each call.
    ASSERT_EQ(instcomm_get_superseded_relations(&list, &n, r.c_str(), 1, 0), 0u) << log();
    EXPECT_EQ(std::vector<std::string>(list, list + n), std::vector<std::string>{"quilvane-fix-6.1.2.DFXab00001"});
    inst_free_string_list(n, &list);
    ASSERT_EQ(instcomm_get_superseded_relations(&list, &n, r.c_str(), 0, 1), 0u);
    EXPECT_EQ(n, 2u);
    inst_free_string_list(n, &list);
    // A null path is refused, and the count is set to 0 so that no stale value remains.
    EXPECT_EQ(instcomm_get_superseded_relations(&list, &n, nullptr, 0, 0), 0x40101278ca100801u);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/obsoletes_smus_data_in_bundle")));
}

TEST_F(SupersedeTest, ProfilesOfInstalledSmus)
{
    // The package that obsoletes and the two it obsoletes are all in the database at once, so the
    // marks below have to come from the obsoletes data and not from a package being absent.
    install({rpm({.name = "quilvane-smu2",
                  .type = "SMU",
                  .obsoletes = {"quilvane-smu1-6.1.2.DFXab00001 = 1.0", "quilvane-smu0 = 1.0"}}),
             rpm({.name = "quilvane-smu1-6.1.2.DFXab00001", .type = "SMU"}), rpm({.name = "quilvane-smu0"}),
             rpm({.name = "quilvane-other"})});
    // A fresh profile for each format keeps the marks of the first pass out of the second. The
    // indexes used below are 0 for smu1, 1 for smu2, 2 for the unrelated package and 3 for smu0.
    auto profile = [] {
        return simple("6.1.2", {},
                      {pkg("quilvane-smu1-6.1.2.DFXab00001", {}), pkg("quilvane-smu2", {}), pkg("quilvane-other", {}),
                       pkg("quilvane-smu0", {})});
    };
    // New format: whole lists through swtasks.py.
    Profile p(profile());
    instcomm_filter_superseded_smus(p.get());
    const wirec_inst_sw_profile_pkg *pk = p.swp().packages;
    EXPECT_EQ(pk[0].superseded, 1u);
    // Field 6 is present along with the superseded mark and stays absent on a package that is not
    // superseded. Field 7 does the same for the list of superseded packages.
    EXPECT_TRUE(WIREC_HAS(&pk[0], 6));
    EXPECT_EQ(pk[1].superseded, 0u);
    EXPECT_FALSE(WIREC_HAS(&pk[1], 6));
    EXPECT_EQ(pk[3].superseded, 1u);
    EXPECT_TRUE(contains(log(), "Marking following packages as superseded:\n"));
    instcomm_verify_superseded_data(p.get());
    EXPECT_EQ(pk[0].sup_cnt, 0u);
    // ASSERT stops the test here if the count is wrong, since the next lines read two entries of
    // the list.
    ASSERT_EQ(pk[1].sup_cnt, 2u);
    EXPECT_TRUE(WIREC_HAS(&pk[1], 7));
    EXPECT_EQ(std::vector<std::string>(pk[1].sup_pkgs, pk[1].sup_pkgs + 2),
              (std::vector<std::string>{"quilvane-smu1-6.1.2.DFXab00001", "quilvane-smu0"}));
    EXPECT_TRUE(contains(log(), "sup_pkg_num: 2\n"));
    EXPECT_EQ(instcomm_is_smu_superseded("quilvane-smu0"), 1);
    EXPECT_EQ(instcomm_is_smu_superseded("quilvane-other"), 0);

    // A single package: its list is cleared and nothing else asked.
    Profile single(simple("6.1.2", {}, {pkg("quilvane-smu2", {})}));
    // The installed smu2 obsoletes two packages, yet alone in a profile it ends with a count of 0.
    instcomm_verify_superseded_data(single.get());
    EXPECT_EQ(single.swp().packages[0].sup_cnt, 0u);

    // Old format: package by package through swtasks.sh.
    compattest::ScopedFormat old(false);
    Profile q(profile());
    instcomm_filter_superseded_smus(q.get());
    const wirec_inst_sw_profile_pkg *qk = q.swp().packages;
    EXPECT_EQ(qk[0].superseded, 1u);
    EXPECT_EQ(qk[1].superseded, 0u);
    EXPECT_EQ(qk[3].superseded, 1u);
    instcomm_verify_superseded_data(q.get());
    // The two formats differ here: smu0 has no defect id and is missing from the list, so the
    // count is 1 instead of 2, although smu0 itself is still marked as superseded above.
    ASSERT_EQ(qk[1].sup_cnt, 1u) << "only SMUs with a defect id are listed";
    EXPECT_STREQ(qk[1].sup_pkgs[0], "quilvane-smu1-6.1.2.DFXab00001");
    EXPECT_EQ(instcomm_is_smu_superseded("quilvane-smu1-6.1.2.DFXab00001"), 1);
    instcomm_need_sup_cache_refresh();
    EXPECT_TRUE(contains(log(), "Deleted sup data cache\n"));
}

// A package name past a hundred characters goes to the scripts whole, so the
// SMU that obsoletes it marks it superseded.
TEST_F(SupersedeTest, LongPackageNamesAreAskedWhole)
{
    // Comes to 136 characters: 9 for the prefix, 110 letters and 17 for the version and defect id.
    // The defect id stands at the very end, so a shortened name would lose it.
    const std::string long_smu = "quilvane-" + std::string(110, 'l') + "-6.1.2.DFXab00001";
    install({rpm({.name = "quilvane-fixall", .type = "SMU", .obsoletes = {long_smu + " = 1.0"}}),
             rpm({.name = long_smu, .type = "SMU"})});
    Profile p(simple("6.1.2", {}, {pkg(long_smu, {}), pkg("quilvane-fixall", {})}));
    instcomm_filter_superseded_smus(p.get());
    const wirec_inst_sw_profile_pkg *pk = p.swp().packages;
    EXPECT_EQ(pk[0].superseded, 1u) << log();
    EXPECT_EQ(pk[1].superseded, 0u);
    instcomm_verify_superseded_data(p.get());
    ASSERT_EQ(pk[1].sup_cnt, 1u) << log();
    // Compares the whole string, so a name cut on its way back from the scripts would fail here
    // even though the count is right.
    EXPECT_EQ(std::string(pk[1].sup_pkgs[0]), long_smu);
}
