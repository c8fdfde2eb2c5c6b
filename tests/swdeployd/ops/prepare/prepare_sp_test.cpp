// The service pack and the golden ISO of a prepare, on a provisioned node
// root with real package files (built once for the suite) and images made
// with xorriso.
#include "core/instmgr_gl.h"
#include "daemon_fixture.hpp"
#include "generic/instmgr_sp_lists.h"
#include "input_fixture.h"
#include "inst_string_list.h"
#include "install_test_util.h"
#include "instmgr_fsm_gen.h"
#include "ops/prepare/instmgr_prepare.h"
#include "plane/instmgr_replies.h"
#include "prep_test_util.hpp"
#include "rpm_db.h"
#include "rpm_fixture.h"
#include "yoss.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
using preptest::Strings;

constexpr const char *k_zorv_path = "/install_repo/gl/zorv/";
constexpr const char *k_tolv_path = "/install_repo/gl/tolvaran/";
// The name without ".rpm", as the groups and the cache hold it; inside an ISO and in a service
// pack's text the ending is added.
constexpr const char *k_smu = "quilvane-a-1.1.1-r1.x86_64";

// The package files of the suite: an SMU and its base package.
struct Packages {
    // dir is the temporary directory; smu and base are the paths of the two built packages in it.
    std::string dir, smu, base;
    Packages()
    {
        std::string t = (fs::temp_directory_path() / "swdprep.XXXXXX").string();
        // mkdtemp replaces the X's in place, which is why it gets the string's own buffer.
        if (mkdtemp(t.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir = t;
        // While the packages are built, HOME points into the temporary directory, so tools that
        // keep files under HOME leave the user's own directory alone.
        swdtest::ScopedEnv home("HOME", dir);
        // Both packages share the name quilvane-a; the version and PACKAGETYPE make 1.1.1 the SMU
        // and 1.0.0 its base. The file inside carries the version in its name, so the two packages
        // do not claim the same path.
        auto recipe = [](const std::string &version, const std::string &type) {
            swdfixture::RpmRecipe r;
            r.name = "quilvane-a";
            r.version = version;
            r.group = "YOSS-ZORV";
            r.prefixes = {"/opt/a"};
            r.files = {{"/opt/a/rp/a-" + version + ".txt", version + "\n"}};
            r.tags = {{"VMTYPE", "zorv"}, {"PACKAGETYPE", type}, {"PACKAGEPRESENCE", "mandatory"}};
            return r;
        };
        smu = swdfixture::build_rpm(recipe("1.1.1", "SMU"), dir);
        base = swdfixture::build_rpm(recipe("1.0.0", "PACKAGE"), dir);
    }
    ~Packages() { fs::remove_all(dir); }
};

class PrepSpTest : public swdtest::DaemonFixture
{
  protected:
    // The clock runs at its own pace: the commands run here keep their time
    // limits.
    PrepSpTest() : DaemonFixture(swdtest::door_all & ~swdtest::door_push) {}
    // The packages are shared by the tests of a suite, so a test works on copies and leaves these
    // files as they were built.
    static void SetUpTestSuite() { pkgs_ = new Packages; }
    static void TearDownTestSuite()
    {
        delete pkgs_;
        pkgs_ = nullptr;
    }
    void SetUp() override
    {
        DaemonFixture::SetUp();
        // The node root comes first, as the cache and the instdb directory are created inside it.
        // The operation is started once they exist.
        swdtest::provision_node(root);
        fs::create_directories(cache);
        fs::create_directories(root.path("/var/log/install/instdb"));
        // The new package format is the default here. Tests of the old format clear the flag, and
        // the service pack is then refused.
        gl.pkg_fmt_info.is_new_pkg_fmt = 1;
        op = start_op(300);
    }

    // Gives the prepare its names and its groups (path, names).
    void prepare(const Strings &names, const preptest::Groups &groups)
    {
        preptest::set_prepare(op->fsm_prep_op, names, groups);
    }
    Strings group(uint32_t g) const { return preptest::group_names(op->fsm_prep_op, g); }
    // Reads exactly sp_name_cnt entries; with a count of zero the result is empty.
    Strings sp_names() const
    {
        return Strings(op->fsm_input.sp_names, op->fsm_input.sp_names + op->fsm_input.sp_name_cnt);
    }
    // Mount points and mount directories left under the node's "/install".
    std::string leftovers() const
    {
        // Mounts and directories are looked at separately, because an image can be unmounted and
        // still leave its "iso." directory behind. An empty string means that neither is left;
        // otherwise the text shows in the failed comparison what remained.
        std::string out;
        std::ifstream mounts("/proc/mounts");
        for (std::string line; std::getline(mounts, line);)
            if (line.find(root.path("/install")) != std::string::npos)
                out += line + "\n";
        for (const auto &e : fs::directory_iterator(root.path("/install")))
            if (e.path().filename().string().rfind("iso.", 0) == 0)
                out += e.path().string() + "\n";
        return out;
    }

    static Packages *pkgs_;
    swdtest::ScopedFormat fmt{true};
    // This member and cache use root, which belongs to the base class and is therefore already
    // constructed.
    swdtest::ScopedEnv home{"HOME", root.dir()};
    swdtest::ToolPath path;
    // Ends in a slash, so the tests append file names directly.
    std::string cache = root.path("/install/instmgr_cache/");
    instmgr_fsm_operation *op = nullptr;
};

Packages *PrepSpTest::pkgs_ = nullptr;

// Shows how the skip works on the prepare's groups: the SMU goes from the groups with the Zorv
// path, wherever they stand, and the call still succeeds.
TEST_F(PrepSpTest, ServicePackSmusWithoutTheirBaseLeaveTheZorvGroups)
{
    fs::copy_file(pkgs_->smu, cache + k_smu);
    swdtest::write_file(cache + "quilvane-sp1-7.1",
                        std::string("Zorvcount: 1\nPackagepath: zorv_rpms/") + k_smu + ".rpm\n");
    // Only the SMU itself is installed: its base is nowhere.
    swdtest::install_rpms({pkgs_->smu});
    // Two Zorv groups lie around a Tolvaran one, and the SMU is in all three. It has to leave the
    // first and the third, while "other" and the middle group stay as they are.
    prepare({"quilvane-a-1.1.1"}, {{k_zorv_path, {k_smu, "other"}}, {k_tolv_path, {k_smu}}, {k_zorv_path, {k_smu}}});
    ASSERT_EQ(instmgr_process_sp("quilvane-sp1-7.1", INSTMGR_SP_CACHE), 0u);
    EXPECT_EQ(group(0), Strings{"other"});
    EXPECT_EQ(group(1), Strings{k_smu});
    EXPECT_EQ(group(2), Strings{});
    EXPECT_TRUE(swdtest::contains(
        op_text(), std::string("Following smu(s) from SP will be skipped as its base package is not active\n    1. ") +
                       k_smu + "\n"))
        << op_text();
}

// Two things can tell where the base was looked for: the SMU stays in its group if the mini ISO
// was read, and the call fails if the golden one was.
TEST_F(PrepSpTest, ServicePackLooksIntoTheMiniIsoBeforeTheGoldenOne)
{
    fs::copy_file(pkgs_->smu, cache + k_smu);
    swdtest::write_file(cache + "quilvane-sp1-7.1",
                        std::string("Zorvcount: 1\nPackagepath: zorv_rpms/") + k_smu + ".rpm\n");
    // The mini ISO carries the SMU's base; the golden ISO named after it does
    // not exist, so handing it to the check would fail the call.
    const std::string src = root.path("/isosrc");
    fs::create_directories(src + "/zorv_rpms");
    // The file name in the image follows the package's own name, version and release, with 1.0.0
    // as the base that the SMU 1.1.1 needs.
    fs::copy_file(pkgs_->base, src + "/zorv_rpms/quilvane-a-1.0.0-r1.x86_64.rpm");
    swdfixture::write_tree(src, {{"iso_info.txt", "x\n"}});
    swdfixture::build_iso(src, cache + "quilvane-mini-x-7.1.iso");
    prepare({"quilvane-mini-x-7.1.iso", "quilvane-golden-x-7.1.iso"}, {{k_zorv_path, {k_smu}}});
    ASSERT_EQ(instmgr_process_sp("quilvane-sp1-7.1", INSTMGR_SP_CACHE), 0u);
    EXPECT_EQ(group(0), Strings{k_smu});
    // The golden ISO is noticed and logged although the check then uses the mini ISO.
    EXPECT_TRUE(logged("INFO: Golden ISO in input quilvane-golden-x-7.1.iso\n"));
    EXPECT_FALSE(swdtest::contains(op_text(), "will be skipped"));
}

// Three refusals with three different codes: a file that does not exist, a null name and the old
// package format.
TEST_F(PrepSpTest, ServicePackRefusals)
{
    prepare({}, {});
    EXPECT_EQ(instmgr_process_sp("missing-sp", INSTMGR_SP_CACHE), 0x1010133fca100e25ULL);
    // The double slash is expected: cache ends in one and the message adds another.
    EXPECT_TRUE(logged("ERROR: SP file " + cache + "/missing-sp doesn't exist\n")) << log();
    EXPECT_EQ(instmgr_process_sp(nullptr, INSTMGR_SP_CACHE), 0x4010133fca100e2bULL);
    // The same absent file now yields the platform's refusal, so the format is checked before the
    // file is looked for.
    gl.pkg_fmt_info.is_new_pkg_fmt = 0;
    EXPECT_EQ(instmgr_process_sp("missing-sp", INSTMGR_SP_CACHE), 0x40101278ca100801ULL);
    EXPECT_TRUE(swdtest::contains(op_text(), "ERROR: SP is not supported for this platform\n"));
}

// The operator is told, by the operation's verb, that the service pack's
// SMUs are taken one by one, and which they are; a commit or an extract is
// told nothing. A directory whose path is longer than 255 characters is read
// whole.
TEST_F(PrepSpTest, ServicePackContentIsShownByTheOperationsVerb)
{
    // Two components of 120 characters keep within the usual limit of 255 for one name, yet
    // together with their slash and "/quilvane-sp1-7.1" they come to 241 + 17 = 258 characters,
    // even before the cache path is added.
    const std::string long_dir = cache + std::string(120, 'd') + "/" + std::string(120, 'e');
    for (const std::string &dir : {cache, long_dir}) {
        fs::create_directories(dir);
        swdtest::write_file(dir + "/quilvane-sp1-7.1",
                            std::string("Zorvcount: 1\nPackagepath: zorv_rpms/") + k_smu + ".rpm\n");
    }
    ASSERT_GT(long_dir.size() + std::strlen("/quilvane-sp1-7.1"), 255u);
    // Action is the operation's number and verb the word expected for it: 3 gives "activated". The
    // row with the long directory must show the same text as the short one, which it can do if the
    // pack's file was found and read there.
    struct Case {
        uint32_t action;
        const char *verb; // nullptr: nothing shown
        std::string dir;
    } cases[] = {
        {1, "added", cache},       {2, "prepared", cache},     {3, "activated", cache}, {5, "removed", cache},
        {7, "deactivated", cache}, {3, "activated", long_dir}, {4, nullptr, cache},     {10, nullptr, cache},
    };
    char *names[] = {const_cast<char *>("quilvane-sp1-7.1")};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.action) + " " + c.dir);
        swdtest::clear_sent();
        display_sp_message(names, 1, c.dir.c_str(), c.action);
        if (c.verb == nullptr) {
            EXPECT_EQ(op_text(), "");
            // The silent actions still leave a trace in the log, with the action's number at its
            // end.
            EXPECT_TRUE(logged("SPINFO: No explicit message needed for SP " + std::to_string(c.action) + "\n"));
            continue;
        }
        EXPECT_EQ(op_text(), std::string("Content of the SP will be ") + c.verb +
                                 " individually.\nSP quilvane-sp1-7.1 contains the following SMU(s):\n    1. " + k_smu +
                                 "\n");
    }
}

// Follows a service pack's detail from the reply's form into an inst_sp_list, first with a count
// of zero and then with one entry.
TEST_F(PrepSpTest, ServicePackDetailBecomesAListOfItsOwn)
{
    char *rpms[] = {const_cast<char *>("r1"), const_cast<char *>("r2")};
    wirec_sp_detail d{};
    d.sp_name = const_cast<char *>("SP1");
    d.rpm_names = rpms;
    d.rpm_cnt = 2;
    // Bits 1 and 2 mark the name and the RPM list as present, the same pair that ProfileReply sets
    // for its details.
    WIREC_SET(&d, 1);
    WIREC_SET(&d, 2);
    // A recognisable pointer value: with a count of zero the conversion must leave the output
    // untouched, and a write would change it.
    inst_sp_list *out = reinterpret_cast<inst_sp_list *>(0x1);
    instmgr_convert_sp_det_to_serv_pack(&out, &d, 0);
    EXPECT_EQ(out, reinterpret_cast<inst_sp_list *>(0x1));
    // The second call starts from null, so a non-null result has to be a list made by the
    // conversion.
    out = nullptr;
    instmgr_convert_sp_det_to_serv_pack(&out, &d, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->sp_cnt, 1u);
    EXPECT_EQ(out->present & INST_SP_LIST_DETAILS_PRESENT, INST_SP_LIST_DETAILS_PRESENT);
    ASSERT_EQ(out->sp_details[0].rpm_cnt, 2u);
    // The texts have to be copies. d points at string literals, and free_service_pack() below
    // releases what the new list holds.
    EXPECT_NE(out->sp_details[0].sp_name, d.sp_name);
    EXPECT_STREQ(out->sp_details[0].sp_name, "SP1");
    EXPECT_STREQ(out->sp_details[0].rpm_names[1], "r2");
    free_service_pack(out);
}

// A golden ISO whose content lies in its own file system.
class GisoTest : public PrepSpTest
{
  protected:
    // Builds the image in the cache under the given name and returns what build_iso() gives back.
    // An empty sp_info leaves out sp_info.txt; good = false damages the Zorv package.
    std::string giso(const std::string &name, const std::string &sp_info, bool good = true)
    {
        // The source tree lies outside /install, so it shows up neither in the cache nor in
        // leftovers().
        const std::string src = root.path("/gisosrc/" + name);
        swdfixture::write_tree(
            src,
            {{"giso_info.txt", "Layout: 4\n"}, {"router.cfg", "hostname r1\n"}, {"autorun", "#!/bin/sh\necho hi\n"}});
        if (!sp_info.empty())
            swdfixture::write_tree(src, {{"sp_info.txt", sp_info}});
        for (const char *d : {"zorv_rpms", "tolvaran_rpms", "host_rpms"})
            fs::create_directories(src + "/" + d);
        fs::copy_file(pkgs_->smu, src + "/zorv_rpms/" + k_smu + ".rpm");
        // The Admin and Host files are the base package under other names. Their groups are
        // expected to show quilvane-t and quilvane-h, so the listed names come from the file names
        // and not from the package header, which says quilvane-a.
        fs::copy_file(pkgs_->base, src + "/tolvaran_rpms/quilvane-t-1.0.0-r1.x86_64.rpm");
        fs::copy_file(pkgs_->base, src + "/host_rpms/quilvane-h-1.0.0-r1.x86_64.rpm");
        if (!good) {
            // Bytes of the payload changed: the package fails its check.
            std::fstream f(src + "/zorv_rpms/" + k_smu + ".rpm", std::ios::in | std::ios::out | std::ios::binary);
            // Overwrites four bytes starting 20 before the end. The length stays the same and the
            // package still looks whole until its content is verified. The change is made to the
            // copy in src, not to the suite's package.
            f.seekp(-20, std::ios::end);
            f.write("XYZW", 4);
        }
        return swdfixture::build_iso(src, cache + name);
    }
};

// The successful run: package names go to the groups by repository path, the configuration and the
// script go to instdb, and the service pack's text goes to the cache under the pack's name.
TEST_F(GisoTest, GoldenIsoFillsTheGroupsAndTheInstallAreas)
{
    giso("quilvane-golden-7.1.iso", "name: SP1\nZorvcount: 0\n");
    // The Tolvaran group stands third behind an unrelated one, so the groups have to be found by
    // their paths; the unrelated group must stay empty.
    prepare({"quilvane-golden-7.1.iso"}, {{k_zorv_path, {}}, {"/install_repo/gl/other/", {}}, {k_tolv_path, {}}});
    ASSERT_EQ(instmgr_process_giso("quilvane-golden-7.1.iso"), 0u);
    EXPECT_EQ(group(0), Strings{"quilvane-a-1.1.1-r1.x86_64"});
    EXPECT_EQ(group(1), Strings{});
    // Host packages join the Tolvaran group after the Admin ones, although the operator's list
    // below shows the Host packages first.
    EXPECT_EQ(group(2), (Strings{"quilvane-t-1.0.0-r1.x86_64", "quilvane-h-1.0.0-r1.x86_64"}));
    EXPECT_EQ(swdtest::read_file(root.path("/var/log/install/instdb/router.cfg")), "hostname r1\n");
    EXPECT_EQ(swdtest::read_file(root.path("/var/log/install/instdb/autorun")), "#!/bin/sh\necho hi\n");
    // The content of sp_info.txt is kept whole, but under the name given in its "name:" line; no
    // file called sp_info.txt may remain in the cache.
    EXPECT_EQ(swdtest::read_file(cache + "SP1"), "name: SP1\nZorvcount: 0\n");
    EXPECT_FALSE(fs::exists(cache + "sp_info.txt"));
    EXPECT_EQ(sp_names(), Strings{"SP1"});
    const std::string text = op_text();
    for (const char *line :
         {"Following rpms will be part of operation\nHost RPMs\n\t 1:quilvane-h-1.0.0-r1.x86_64\n"
          "Admin RPMs\n\t 1:quilvane-t-1.0.0-r1.x86_64\nZorv RPMs\n\t 1:quilvane-a-1.1.1-r1.x86_64\n",
          "Golden ISO has default configs. it will override current running configs of Zorv\n",
          "Golden ISO contains executable script.\n"})
        EXPECT_TRUE(swdtest::contains(text, line)) << line << "\n---\n" << text;
    EXPECT_EQ(leftovers(), "");

    // A second expansion adds no name twice.
    ASSERT_EQ(instmgr_process_giso("quilvane-golden-7.1.iso"), 0u);
    EXPECT_EQ(group(0), Strings{"quilvane-a-1.1.1-r1.x86_64"});
    EXPECT_EQ(leftovers(), "");
}

// The checks list what the successful run leaves behind, one by one, to show that the packages are
// verified before the first copy is made.
TEST_F(GisoTest, UnsignedGoldenIsoIsRefusedBeforeAnythingIsCopied)
{
    giso("quilvane-golden-7.1.iso", "name: SP1\n", false);
    prepare({"quilvane-golden-7.1.iso"}, {{k_zorv_path, {}}});
    EXPECT_NE(instmgr_process_giso("quilvane-golden-7.1.iso"), 0u);
    EXPECT_FALSE(fs::exists(root.path("/var/log/install/instdb/router.cfg")));
    EXPECT_FALSE(fs::exists(root.path("/var/log/install/instdb/autorun")));
    EXPECT_FALSE(fs::exists(cache + "SP1"));
    EXPECT_FALSE(fs::exists(cache + "sp_info.txt"));
    EXPECT_FALSE(fs::exists(cache + "quilvane-a-1.1.1-r1.x86_64"));
    EXPECT_EQ(group(0), Strings{});
    EXPECT_EQ(sp_names(), Strings{});
    // The failing path has to unmount the image and remove its directory as well.
    EXPECT_EQ(leftovers(), "");
}

// The name becomes a file name in the cache, so a name with a path in it, an empty one, an absent
// one and ".." must add no service pack.
TEST_F(GisoTest, ServicePackNameMustBeOneComponent)
{
    struct Case {
        const char *info;
    } cases[] = {{"name: ../x\n"}, {"name: \n"}, {"Zorvcount: 0\n"}, {"name: ..\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.info);
        // Source tree and image are removed together, because copy_file throws if its target
        // exists and the next image has to carry the new sp_info.txt.
        fs::remove_all(root.path("/gisosrc"));
        fs::remove(cache + "quilvane-golden-7.1.iso");
        giso("quilvane-golden-7.1.iso", c.info);
        prepare({"quilvane-golden-7.1.iso"}, {{k_zorv_path, {}}});
        // A name that cannot be used drops the service pack alone; the golden ISO itself is still
        // processed with success.
        ASSERT_EQ(instmgr_process_giso("quilvane-golden-7.1.iso"), 0u);
        EXPECT_EQ(sp_names(), Strings{});
        // This is where "../x" would lead if it were appended to the cache directory.
        EXPECT_FALSE(fs::exists(root.path("/install/x")));
        // An empty name would point at the cache directory itself, so the test checks that it is
        // still a directory.
        EXPECT_TRUE(fs::is_directory(cache));
        EXPECT_EQ(leftovers(), "");
    }
}

// Four ways out that add no package: the old format, an absent image, a null name and an image
// that is not a golden one.
TEST_F(GisoTest, OldFormatAndPlainImagesTouchNothing)
{
    prepare({}, {{k_zorv_path, {}}});
    gl.pkg_fmt_info.is_new_pkg_fmt = 0;
    // The image does not exist, yet the old format returns 0: the format is checked before the
    // file. With the new format the same name gives the code for an absent file.
    EXPECT_EQ(instmgr_process_giso("quilvane-golden-7.1.iso"), 0u);
    gl.pkg_fmt_info.is_new_pkg_fmt = 1;
    EXPECT_EQ(instmgr_process_giso("quilvane-golden-7.1.iso"), 0x1010133fca100e25ULL);
    EXPECT_EQ(instmgr_process_giso(nullptr), 0x4010133fca100e2bULL);
    const std::string src = root.path("/plainsrc");
    // The plain image also carries a router.cfg, so its absence from instdb shows that the image
    // was passed over and not merely empty.
    swdfixture::write_tree(src, {{"iso_info.txt", "x\n"}, {"router.cfg", "x\n"}});
    swdfixture::build_iso(src, cache + "plain.iso");
    EXPECT_EQ(instmgr_process_giso("plain.iso"), 0u);
    EXPECT_FALSE(fs::exists(root.path("/var/log/install/instdb/router.cfg")));
    EXPECT_EQ(group(0), Strings{});
}
} // namespace

namespace
{
// One software profile of the plane's reply.
struct Swp {
    // The defaults describe a running system with boot image quilvane-boot-7.1 and version 7.1; a
    // test row names just what differs. A null version leaves that field out of the reply.
    const char *boot = "quilvane-boot-7.1";
    Strings active = {};
    const char *version = "7.1";
    Strings sps = {};
    Strings image_rpms = {};
};

// A software-profile reply holding its texts.
class ProfileReply
{
  public:
    ProfileReply(const Swp &sdr, const Swp &tolv, const std::vector<std::pair<std::string, Strings>> &details,
                 const char *sdr_key = "default-sdr")
    {
        // Presence bits for the two profiles filled below; bit 7 follows when there are
        // service-pack details.
        WIREC_SET(&r_, 3);
        WIREC_SET(&r_, 6);
        fill(r_.active, sdr, sdr_key);
        fill(r_.tolv_profile, tolv, "tolvaran");
        if (!details.empty()) {
            WIREC_SET(&r_, 7);
            for (const auto &[name, rpms] : details) {
                wirec_sp_detail d{};
                d.sp_name = keep(name);
                d.rpm_names = list(rpms);
                d.rpm_cnt = static_cast<uint32_t>(rpms.size());
                WIREC_SET(&d, 1);
                WIREC_SET(&d, 2);
                details_.push_back(d);
            }
            // The address is taken after the last push_back, since a growing vector moves its
            // elements.
            r_.sp_details = details_.data();
            r_.sp_details_cnt = static_cast<uint32_t>(details_.size());
        }
    }
    // The reply points into this object's members, so the object has to outlive the handler's
    // call.
    wirec_tolv_sdr_get_sw_profile_reply *get() { return &r_; }

  private:
    // The strings are allocated one by one, so growing texts_ moves the pointers to them and
    // leaves their characters in place. Short strings held directly in the vector would move and
    // leave dangling pointers in the reply.
    char *keep(const std::string &s) { return texts_.emplace_back(std::make_unique<std::string>(s))->data(); }
    char **list(const Strings &names)
    {
        // Held through a pointer for the same reason, as a later list must not move this array;
        // data() is taken once the array is full.
        auto &v = lists_.emplace_back(std::make_unique<std::vector<char *>>());
        for (const auto &n : names)
            v->push_back(keep(n));
        return v->data();
    }
    void fill(wirec_inst_sw_profile_sdr_ext &ext, const Swp &s, const char *key)
    {
        WIREC_SET(&ext, 1);
        WIREC_SET(&ext.sdr, 1);
        WIREC_SET(&ext.sdr, 2);
        WIREC_SET(&ext.sdr, 3);
        ext.sdr.vm_type = 3;
        // The key is a parameter so that a test can send the profile of another SDR than the one
        // in gl.sdr_name.
        ext.sdr.sdr_key = keep(key);
        wirec_inst_sw_profile &swp = ext.sdr.swp;
        WIREC_SET(&swp, 2);
        WIREC_SET(&swp.image, 1);
        swp.image.name = keep(s.boot);
        if (!s.image_rpms.empty()) {
            WIREC_SET(&swp.image, 2);
            swp.image.rpms = list(s.image_rpms);
            swp.image.rpm_cnt = static_cast<uint32_t>(s.image_rpms.size());
        }
        // Runs once per profile, and each profile gets a package array of its own that stays where
        // it is when the other is added.
        auto &pkgs = pkgs_.emplace_back(std::make_unique<std::vector<wirec_inst_sw_profile_pkg>>());
        for (const auto &a : s.active) {
            wirec_inst_sw_profile_pkg p{};
            p.name = keep(a);
            WIREC_SET(&p, 1);
            pkgs->push_back(p);
        }
        WIREC_SET(&swp, 3);
        swp.packages = pkgs->data();
        swp.pkg_cnt = static_cast<uint32_t>(pkgs->size());
        if (s.version != nullptr) {
            WIREC_SET(&swp, 4);
            swp.version = keep(s.version);
        }
        if (!s.sps.empty()) {
            WIREC_SET(&swp, 6);
            swp.sp_names = list(s.sps);
            swp.sp_cnt = static_cast<uint32_t>(s.sps.size());
        }
    }

    wirec_tolv_sdr_get_sw_profile_reply r_{};
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<std::vector<char *>>> lists_;
    std::vector<std::unique_ptr<std::vector<wirec_inst_sw_profile_pkg>>> pkgs_;
    std::vector<wirec_sp_detail> details_;
};

class ProfileTest : public PrepSpTest
{
  protected:
    void SetUp() override
    {
        // The base class starts the operation, so this has to come before op is used.
        PrepSpTest::SetUp();
        // Matches the default key of ProfileReply; the handler refuses a profile with another key.
        gl.sdr_name = const_cast<char *>("default-sdr");
        op->fsm_input.action[0] = 2;
        op->fsm_input.action_cnt = 1;
        op->fsm_op.current_action = 2;
    }
    // The prepare's names as they stand after the handler has resolved them.
    Strings prep() const
    {
        return Strings(op->fsm_prep_op.prep_pkgs, op->fsm_prep_op.prep_pkgs + op->fsm_prep_op.prep_pkg_cnt);
    }
};

struct ProfileCase {
    const char *what;
    Strings names;
    // The profiles are compared with the names without regard to the architecture: an active
    // "fibd-1.0.0-r1" matches the requested "fibd-1.0.0-r1.x86_64".
    Swp sdr, tolv;
    uint32_t event;
    // The names expected to remain. In the rows that abort this is the input itself, as a refusal
    // leaves the list alone.
    Strings left;
    Strings texts;
    // Texts that must not appear, such as the skip message in a row where an active package is
    // kept.
    Strings absent = {};
    // 5 is the value in the ISSU rows: active packages stay in the list, the running boot image is
    // accepted and a mini ISO is refused.
    uint32_t restart_type = 0;
    // 1 keeps active packages and lets a mini ISO of the running version through.
    uint32_t replace = 0;
    // False selects the old format, in which two versions of one defect clash:
    // "quilvane-m-6.1.2.DFXab12345-1.0.1" is read as the defect up to "DFXab12345" and the version
    // "1.0.1".
    bool new_fmt = true;
};

// The list is resolved against both profiles; what is left moves on,
// nothing left ends the prepare without impact.
TEST_F(ProfileTest, ResolutionAgainstTheActiveProfiles)
{
    const char *all_active = "Prepare completed as all the packages are already active\n";
    const char *boot_refused = "Command error, the specified package quilvane-boot-7.1 is the current base image and "
                               "cannot be specified in an install operation\n";
    // A mini ISO is judged by its version against the profile's 7.1: "quilvane-mini-x-7.1" is
    // refused, while "quilvane-mini-x-7.2" goes on and is not skipped even when it is listed as
    // active.
    const ProfileCase cases[] = {
        {"all active",
         {"fibd-1.0.0-r1.x86_64"},
         {.active = {"fibd-1.0.0-r1"}},
         {},
         EV_INST_PREP_COMPLETE,
         {},
         {all_active},
         {"Skipped packages"}},
        {"some active, on either plane",
         {"fibd-1.0.0-r1.x86_64", "bgp-2.0.0-r1.x86_64", "adm-1.0.0-r1.x86_64"},
         {.active = {"fibd-1.0.0-r1"}},
         {.active = {"adm-1.0.0-r1"}},
         EV_INST_STATE_SUCCESS,
         {"bgp-2.0.0-r1.x86_64"},
         {"Skipped packages which were already active:\n    fibd-1.0.0-r1.x86_64\n    adm-1.0.0-r1.x86_64\n"},
         {all_active}},
        {"in the SDR image",
         {"img-1.0.0-r1.x86_64", "bgp-2.0.0-r1.x86_64"},
         {.image_rpms = {"img-1.0.0-r1"}},
         {},
         EV_INST_STATE_SUCCESS,
         {"bgp-2.0.0-r1.x86_64"},
         {"    img-1.0.0-r1.x86_64\n"}},
        {"active kept for ISSU",
         {"fibd-1.0.0-r1.x86_64"},
         {.active = {"fibd-1.0.0-r1"}},
         {},
         EV_INST_STATE_SUCCESS,
         {"fibd-1.0.0-r1.x86_64"},
         {},
         {"Skipped"},
         5},
        {"active kept for replace",
         {"fibd-1.0.0-r1.x86_64"},
         {.active = {"fibd-1.0.0-r1"}},
         {},
         EV_INST_STATE_SUCCESS,
         {"fibd-1.0.0-r1.x86_64"},
         {},
         {"Skipped"},
         0,
         1},
        {"running boot image", {"quilvane-boot-7.1"}, {}, {}, EV_INST_ABORT, {"quilvane-boot-7.1"}, {boot_refused}},
        {"administration plane's boot image",
         {"tolv-boot-7.1"},
         {},
         {.boot = "tolv-boot-7.1"},
         EV_INST_ABORT,
         {"tolv-boot-7.1"},
         {"Command error, the specified package tolv-boot-7.1 is the current base image"}},
        {"running boot image for ISSU",
         {"quilvane-boot-7.1"},
         {},
         {},
         EV_INST_STATE_SUCCESS,
         {"quilvane-boot-7.1"},
         {},
         {"Command error"},
         5},
        {"mini ISO of the running version",
         {"quilvane-mini-x-7.1"},
         {},
         {},
         EV_INST_ABORT,
         {"quilvane-mini-x-7.1"},
         {"Running image version is same as which is being activated, this is not supported."}},
        {"mini ISO of the running version with replace",
         {"quilvane-mini-x-7.1"},
         {},
         {},
         EV_INST_STATE_SUCCESS,
         {"quilvane-mini-x-7.1"},
         {},
         {"Running image"},
         0,
         1},
        {"mini ISO of another version",
         {"quilvane-mini-x-7.2"},
         {.active = {"quilvane-mini-x-7.2"}},
         {},
         EV_INST_STATE_SUCCESS,
         {"quilvane-mini-x-7.2"},
         {},
         {"Skipped"}},
        {"mini ISO for ISSU",
         {"quilvane-mini-x-7.2"},
         {},
         {},
         EV_INST_ABORT,
         {"quilvane-mini-x-7.2"},
         {"ISSU operation with mini/full ISO is not supported. For ISSU, use (extracted) Zorv ISO."},
         {},
         5},
        {"one defect in two versions (old format)",
         {"quilvane-m-6.1.2.DFXab12345-1.0.0", "quilvane-m-6.1.2.DFXab12345-1.0.1"},
         {},
         {},
         EV_INST_ABORT,
         {"quilvane-m-6.1.2.DFXab12345-1.0.0", "quilvane-m-6.1.2.DFXab12345-1.0.1"},
         {"for following defect ID(s), multiple versions arefound in input\n",
          "\t\t DFID quilvane-m-6.1.2.DFXab12345 Version(s)[1.0.0,1.0.1]\n",
          " ERROR: multiple SMU  of same defect found\n"},
         {},
         0,
         0,
         false},
        {"defect active in another version (old format)",
         {"quilvane-m-6.1.2.DFXab12345-1.0.1"},
         {.active = {"quilvane-m-6.1.2.DFXab12345-1.0.0"}},
         {},
         EV_INST_ABORT,
         {"quilvane-m-6.1.2.DFXab12345-1.0.1"},
         {"SMU for following defect ID(s) are already active.please deactivate them first\n",
          "\t\t DFID quilvane-m-6.1.2.DFXab12345 Active Version(s)[1.0.0]\n"},
         {},
         0,
         0,
         false},
    };
    for (const ProfileCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one operation, so texts and events of the previous row are cleared; the
        // checks for absent texts depend on it.
        swdtest::clear_sent();
        // Without this reset the operation would still count as having posted its event.
        op->event_sent = 0;
        prepare(c.names, {{k_zorv_path, c.names}});
        op->fsm_prep_op.restart_type = c.restart_type;
        op->is_replace = c.replace;
        gl.pkg_fmt_info.is_new_pkg_fmt = c.new_fmt ? 1 : 0;
        // The format is set in two places, in gl and through this object, and both must agree. The
        // object restores its part at the end of the row.
        swdtest::ScopedFormat format(c.new_fmt);
        ProfileReply reply(c.sdr, c.tolv, {});
        // Flags 1 and error 0 mark a reply that arrived properly; UnusableRepliesAbort varies
        // these two.
        instmgr_fsm_prep_tol_instmgr_get_sw_profile(reply.get(), 1, 0, nullptr);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{c.event});
        EXPECT_EQ(prep(), c.left);
        const std::string text = op_text();
        for (const std::string &t : c.texts)
            EXPECT_TRUE(swdtest::contains(text, t)) << t << "\n---\n" << text;
        for (const std::string &t : c.absent)
            EXPECT_FALSE(swdtest::contains(text, t)) << t << "\n---\n" << text;
        if (c.event == EV_INST_ABORT) {
            EXPECT_STREQ(op->error_text, "ERROR!! failed while analyzing software profiles\n");
        }
    }
    EXPECT_TRUE(swdtest::contains(swdtest::read_file(root.path(YOSS_LOG_FILE)),
                                  "6 Prepare completed as all the packages are already active 4"));
}

// Traces the lookup: the last listed service pack is taken, its SMUs are matched against the
// prepared packages, and the matches join both the name list and the Zorv group.
TEST_F(ProfileTest, DependentSmusOfTheLatestServicePackJoinTheZorvGroup)
{
    // Packages of the platform: a third-party one is not looked at.
    swd::RouterConf conf;
    // Names that begin with the platform's name are its own packages; "tp-1.0.0.DFXab12345-r1"
    // does not and is logged as not checked.
    conf.platform = "quilvane";
    swdtest::ScopedRouter router(root, conf);
    // Both packs hold an SMU for fibd, 1.0.1 and 1.0.2, so the result tells which pack was used.
    // The bgp SMU has no prepared package to go with, and neither has the oddly named last entry.
    const std::vector<std::pair<std::string, Strings>> details = {
        {"quilvane-sp1-7.1", {"quilvane-fibd-1.0.1-r1.x86_64"}},
        {"quilvane-sp2-7.1", {"quilvane-fibd-1.0.2-r1.x86_64", "quilvane-bgp-2.0.1-r1.x86_64", "x;rm-1.0.1-r1"}},
    };
    // The Zorv group is not the third one: it is found by its path.
    prepare({"quilvane-fibd-1.0.0-r1.x86_64", "tp-1.0.0.DFXab12345-r1"},
            {{k_tolv_path, {}}, {k_zorv_path, {"quilvane-fibd-1.0.0-r1.x86_64"}}});
    ProfileReply reply({.sps = {"quilvane-sp1-7.1", "quilvane-sp2-7.1"}}, {}, details);
    instmgr_fsm_prep_tol_instmgr_get_sw_profile(reply.get(), 1, 0, nullptr);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_STATE_SUCCESS});
    EXPECT_TRUE(swdtest::contains(op_text(), "Following SMU's will be activated from SP quilvane-sp2-7.1\n"
                                             "1. quilvane-fibd-1.0.2-r1.x86_64\n"))
        << op_text();
    // The added SMU goes to the end and the names given by the operator keep their order. From
    // fibd-1.0.0 alone comes fibd-1.0.2; the third-party name brings nothing in.
    EXPECT_EQ(prep(),
              (Strings{"quilvane-fibd-1.0.0-r1.x86_64", "tp-1.0.0.DFXab12345-r1", "quilvane-fibd-1.0.2-r1.x86_64"}));
    EXPECT_EQ(group(1), (Strings{"quilvane-fibd-1.0.0-r1.x86_64", "quilvane-fibd-1.0.2-r1.x86_64"}));
    EXPECT_EQ(group(0), Strings{});
    ASSERT_NE(op->sp_detail, nullptr);
    // The detail kept with the operation is that of the second pack, the one the SMU came from.
    EXPECT_STREQ(op->sp_detail->sp_details[0].sp_name, "quilvane-sp2-7.1");
    EXPECT_TRUE(logged("INFO: SMU/HOSTOS/TP, not checking dependency\n"));

    // Without a Zorv group the SMUs have nowhere to go: the check fails.
    swdtest::clear_sent();
    op->event_sent = 0;
    prepare({"quilvane-fibd-1.0.0-r1.x86_64"}, {{k_tolv_path, {}}});
    instmgr_fsm_prep_tol_instmgr_get_sw_profile(reply.get(), 1, 0, nullptr);
    EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});

    // A service pack named on the command line: nothing is looked up.
    swdtest::clear_sent();
    op->event_sent = 0;
    prepare({"quilvane-fibd-1.0.0-r1.x86_64"}, {{k_zorv_path, {}}});
    // The list is on the heap, like the one the operation keeps for itself. The reply still offers
    // the 1.0.2 SMU, so the unchanged name list below shows that a named pack turns the lookup
    // off.
    op->fsm_input.sp_names = preptest::c_list({"quilvane-sp2-7.1"});
    op->fsm_input.sp_name_cnt = 1;
    instmgr_fsm_prep_tol_instmgr_get_sw_profile(reply.get(), 1, 0, nullptr);
    EXPECT_EQ(prep(), Strings{"quilvane-fibd-1.0.0-r1.x86_64"});
}

// Each row spoils one property of an otherwise usable reply: the error code, the flags, err_no or
// the SDR key. The log line tells which check refused it, as the abort event is the same for the
// four.
TEST_F(ProfileTest, UnusableRepliesAbort)
{
    struct Case {
        const char *what;
        // A usable reply has flags 1 and error 0.
        uint32_t flags, error;
        uint64_t err_no;
        const char *key;
        const char *log_line;
    } cases[] = {
        {"transport error", 1, 5, 0, "default-sdr", "received CAPI error code:5\n"},
        {"flags", 0, 0, 0, "default-sdr", "received unexpected  CAPI flags:0\n"},
        {"plane failure", 1, 0, 3, "default-sdr", "failed to get sdr sw_profile information\n"},
        {"another SDR's profile", 1, 0, 0, "other-sdr", "Error, rxd SW Profile has wrong sdr_key=other-sdr\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        swdtest::clear_sent();
        op->event_sent = 0;
        prepare({"bgp-2.0.0-r1.x86_64"}, {{k_zorv_path, {}}});
        ProfileReply reply({}, {}, {}, c.key);
        // Set in the reply itself, unlike flags and error, which are arguments of the handler.
        reply.get()->err_no = c.err_no;
        instmgr_fsm_prep_tol_instmgr_get_sw_profile(reply.get(), c.flags, c.error, nullptr);
        EXPECT_EQ(swdtest::sent.posted, std::vector<uint32_t>{EV_INST_ABORT});
        EXPECT_TRUE(logged(c.log_line)) << c.log_line;
    }
}
} // namespace

namespace
{
// A repository reply of one Zorv group.
struct ZorvRepo {
    // The entries point into the strings of names, so the caller's list has to live as long as
    // this object.
    explicit ZorvRepo(const Strings &names)
    {
        for (const std::string &n : names) {
            wirec_tolv_pkg_entry e{};
            e.name = const_cast<char *>(n.c_str());
            pkgs.push_back(e);
        }
        repo.path = const_cast<char *>(k_zorv_path);
        // Taken after the loop, when the vector no longer grows. The reply points at members of
        // this object, so it is used in place and not copied.
        repo.pkgs = pkgs.data();
        repo.pkgs_cnt = static_cast<uint32_t>(pkgs.size());
        reply.repos = &repo;
        reply.repos_cnt = 1;
    }
    std::vector<wirec_tolv_pkg_entry> pkgs;
    wirec_tolv_repo_entry repo{};
    wirec_tolv_sdr_get_repo_inv_reply reply{};
};

// Another vendor's SMU needs its base package in the repository (found by
// the package-listing script), unless an ISO is among the names.
TEST_F(PrepSpTest, ThirdPartySmuNeedsItsBaseUnlessAnIsoIsNamed)
{
    // The file is there in all three rows. The first row is refused nevertheless, so the outcome
    // follows from what the reply lists and from the names.
    root.write("/install_repo/gl/zorv/tool-1.0-r1.zorv.x86_64.rpm", "");
    const std::string smu = "tool-1.0-r1.DFXab12345.zorv.x86_64", iso = "quilvane-mini-x-7.1.iso";
    // The base's name is the SMU's without the defect tag and the architecture:
    // "tool-1.0-r1.DFXab12345.zorv.x86_64" gives "tool-1.0-r1.zorv".
    const std::string refused =
        "ERROR: base package tool-1.0-r1.zorv for smu " + smu + " does not exist in repository\n";
    struct Case {
        const char *what;
        // names is what the operator asked for and repo what the repository reports. In the last
        // row the base is in neither, and the ISO among the names is what lets the SMU pass.
        Strings names, repo;
        bool ok;
    } cases[] = {
        {"base missing", {smu}, {smu}, false},
        {"base in the repository", {smu}, {smu, "tool-1.0-r1.zorv.x86_64"}, true},
        {"an ISO named", {smu, iso}, {smu, iso}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        swdtest::clear_sent();
        op->event_sent = 0;
        prepare(c.names, {});
        ZorvRepo repo(c.repo);
        instmgr_fsm_prep_tol_instmgr_get_repo_inv(&repo.reply, 1, 0, nullptr);
        EXPECT_EQ(swdtest::contains(op_text(), refused), !c.ok) << op_text();
        // Success queues the next request and posts no event; a refusal does the reverse. Checking
        // both shows that a refused prepare does not go on.
        EXPECT_EQ(swdtest::sent.queued.size(), c.ok ? 1u : 0u);
        EXPECT_EQ(swdtest::sent.posted, c.ok ? std::vector<uint32_t>{} : std::vector<uint32_t>{EV_INST_ABORT});
    }
}
} // namespace
