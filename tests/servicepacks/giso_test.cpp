// Golden ISOs: detection, the four content layouts, and the RPMs of a domain
// into the package cache.
#include "input_fixture.h"
#include "instcomm_giso.h"
#include "rcode.h"
#include "rpm_fixture.h"
#include "sp_test_util.h"

#include <climits>
#include <filesystem>
#include <string>
#include <unistd.h>

using sptest::List;
using sptest::Strings;

namespace
{

constexpr uint64_t RC_MISSING = 0x40101278ca100815ULL;

class GisoTest : public swdtest::RootedTest
{
  protected:
    void SetUp() override { swdtest::provision_node(root); }

    // Writes a gzip'ed cpio archive of the files (relative path -> content),
    // with the members in the order given.
    void initrd(const std::string &out, const std::vector<std::pair<std::string, std::string>> &files)
    {
        const std::string src = root.path("/initrd-src");
        std::filesystem::remove_all(src);
        swdfixture::write_tree(src, files);
        std::string names;
        for (const auto &f : files)
            names += f.first + "\n";
        swdtest::write_file(root.path("/initrd-list"), names);
        std::filesystem::create_directories(std::filesystem::path(out).parent_path());
        ASSERT_EQ(swdfixture::run_argv({"bash", "-c",
                                        "cd '" + src + "' && cpio -o -H newc --quiet < '" + root.path("/initrd-list") +
                                            "' | gzip > '" + out + "'"}),
                  0);
    }

    // A golden ISO of the layout whose boot image holds the files.
    std::string giso(const std::string &name, const std::string &layout,
                     const std::vector<std::pair<std::string, std::string>> &boot,
                     const std::vector<std::pair<std::string, std::string>> &tree = {})
    {
        const std::string src = root.path("/gisosrc/" + name);
        swdfixture::write_tree(src, tree);
        swdfixture::write_tree(src, {{"giso_info.txt", "Layout: " + layout + "\n"}});
        if (!boot.empty())
            initrd(src + "/boot/initrd.img", boot);
        return swdfixture::build_iso(src, root.path("/cache/" + name));
    }

    struct Result {
        uint64_t rc = 0;
        uint32_t flag = 7;
        char *content = nullptr;
        char *extract = nullptr;
    };

    Result detect(const std::string &iso)
    {
        Result r;
        sptest::in_dir(root.dir(),
                       [&] { r.rc = instcomm_is_golden_iso(iso.c_str(), &r.content, &r.flag, &r.extract); });
        return r;
    }

    // Releases what a detection handed out, as the daemon does.
    void release(Result &r)
    {
        if (r.content != nullptr && r.content != r.extract) {
            swdfixture::run_argv({"umount", r.content});
            std::filesystem::remove_all(r.content);
            free(r.content);
        }
        if (r.extract != nullptr) {
            std::filesystem::remove_all(r.extract);
            free(r.extract);
        }
        r.content = r.extract = nullptr;
    }

    swdtest::ScopedEnv home{"HOME", root.dir()};
    sptest::ToolPath path;
    const std::string rpm = "zorv_rpms/a-1.0-r1.x86_64.rpm";
};

} // namespace

TEST_F(GisoTest, LayoutThreeAndTheZorvRpms)
{
    std::string iso = giso("g3.iso", "3", {{rpm, "a rpm\n"}, {"sp_info.txt", "Zorvcount: 0\n"}, {"other/x", "x"}});
    Result r = detect(iso);
    ASSERT_EQ(r.rc, 0u);
    EXPECT_EQ(r.flag, 1u);
    ASSERT_NE(r.content, nullptr);
    EXPECT_EQ(std::string(r.content), root.path("/install/tmp/initrd_iso_content_dir/"));
    EXPECT_EQ(r.content, r.extract);
    EXPECT_TRUE(std::filesystem::exists(std::string(r.content) + "sp_info.txt"));
    EXPECT_FALSE(std::filesystem::exists(std::string(r.content) + "other"));
    EXPECT_TRUE(std::filesystem::exists(root.path(INSTCOMM_GISO_INFO_COPY)));

    const std::string target = root.path("/install/instmgr_cache");
    std::filesystem::create_directories(target);
    struct Case {
        uint32_t vm_type;
        Strings archs;
        Strings want;
    } cases[] = {
        {3, {"x86_64"}, {"a-1.0-r1.x86_64"}},
        // An architecture without RPMs does not stop the later ones.
        {3, {"arm", "x86_64"}, {"a-1.0-r1.x86_64"}},
        {1, {"x86_64"}, {}},
        {3, {}, {}},
    };
    for (const auto &c : cases) {
        List archs(c.archs), out;
        ASSERT_EQ(instcomm_process_giso_rpms(r.content, 0, c.vm_type, target.c_str(), &out.items, &out.count,
                                             archs.items, archs.count),
                  0u);
        EXPECT_EQ(out.strings(), c.want);
    }
    EXPECT_EQ(swdtest::read_file(target + "/a-1.0-r1.x86_64"), "a rpm\n");
    List none;
    EXPECT_EQ(instcomm_process_giso_rpms(r.content, 0, 9, target.c_str(), &none.items, &none.count, nullptr, 0),
              RC_INSTLIB_FAILED);
    release(r);
}

TEST_F(GisoTest, OrdinaryIsoAndFailedDetections)
{
    // Not a golden ISO: neither isoinfo nor the layout query runs.
    const std::string src = root.path("/plainsrc");
    swdfixture::write_tree(src, {{"iso_info.txt", "Name: quilvane-mini-x Version: 7.1 Type: 1\n"}});
    Result plain = detect(swdfixture::build_iso(src, root.path("/cache/plain.iso")));
    EXPECT_EQ(plain.rc, 0u);
    EXPECT_EQ(plain.flag, 0u);
    EXPECT_EQ(plain.content, nullptr);
    EXPECT_FALSE(sptest::contains(sptest::read_log(root), "isoinfo -R -i"));

    // An unknown layout: the flag is set, nothing is handed out.
    Result five = detect(giso("g5.iso", "5", {{rpm, "x"}}));
    EXPECT_EQ(five.rc, RC_MISSING);
    EXPECT_EQ(five.flag, 1u);
    EXPECT_EQ(five.content, nullptr);

    // A boot image with a member outside its root is not unpacked.
    Result evil = detect(giso("evil.iso", "3", {{"zorv_rpms/keep", "x"}, {"zorv_rpms/../../escaped.txt", "x"}}));
    EXPECT_EQ(evil.rc, RC_INSTLIB_FAILED);
    EXPECT_EQ(evil.content, nullptr);
    EXPECT_EQ(evil.extract, nullptr);
    EXPECT_FALSE(std::filesystem::exists(root.path("/install/escaped.txt")));
    EXPECT_FALSE(std::filesystem::exists(root.path("/install/tmp/initrd_iso_content_dir")));

    // Failed steps decide nothing, least of all from the information file
    // of an earlier image (a detection of layout 3 leaves one).
    Result good = detect(giso("g3ok.iso", "3", {{rpm, "x"}}));
    ASSERT_EQ(good.rc, 0u);
    release(good);
    ASSERT_TRUE(std::filesystem::exists(root.path(INSTCOMM_GISO_INFO_COPY)));
    // The golden check cannot read the image.
    swdtest::write_file(root.path("/cache/junk.iso"), "not an image\n");
    Result junk = detect(root.path("/cache/junk.iso"));
    EXPECT_NE(junk.rc, 0u);
    EXPECT_EQ(junk.flag, 0u);
    EXPECT_EQ(junk.content, nullptr);
    {
        // isoinfo cannot copy the information file out.
        swdtest::write_script(root.path("/noinfo/isoinfo"),
                              "case \" $* \" in *\" -x \"*) exit 1 ;; esac\nexec /usr/bin/isoinfo \"$@\"\n");
        swdtest::ToolPath noinfo({root.path("/noinfo")});
        Result uncopied = detect(giso("g3b.iso", "3", {{rpm, "x"}}));
        EXPECT_NE(uncopied.rc, 0u);
        EXPECT_EQ(uncopied.flag, 0u);
        EXPECT_EQ(uncopied.content, nullptr);
        EXPECT_FALSE(std::filesystem::exists(root.path("/install/tmp/initrd_iso_content_dir")));
    }

    // The test marker: a good detection is undone.
    swdtest::write_file(root.path("/tmp/inst_check_giso_test"), "");
    Result marked = detect(giso("g3m.iso", "3", {{rpm, "x"}}));
    EXPECT_EQ(marked.rc, RC_MISSING);
    EXPECT_EQ(marked.content, nullptr);
    EXPECT_FALSE(std::filesystem::exists(root.path("/install/tmp/initrd_iso_content_dir")));
}

// The golden check answers 12345 for an ordinary ISO and anything else for a
// golden one; an answer of any length is read whole and decides.
TEST_F(GisoTest, GoldenCheckAnswerOfAnyLength)
{
    const std::string script = root.path("/pkg/bin/swtasks.py"), real = root.path("/pkg/bin/swtasks-real.py");
    std::filesystem::rename(script, real);
    swdtest::write_script(script, "[ \"$1\" = check_iso_isgiso ] && exec cat '" + root.path("/answer") + "'\nexec '" +
                                      real + "' \"$@\"\n");
    const std::string iso = giso("g3long.iso", "3", {{rpm, "x"}});
    struct Case {
        std::string answer;
        uint32_t flag;
    } cases[] = {
        {"1\n", 1},
        {"1 golden image: " + std::string(100, 'g') + "\n", 1},
        {"12345 ordinary image: " + std::string(100, 'o') + "\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 20));
        swdtest::write_file(root.path("/answer"), c.answer);
        Result r = detect(iso);
        EXPECT_EQ(r.rc, 0u);
        EXPECT_EQ(r.flag, c.flag);
        EXPECT_EQ(r.content != nullptr, c.flag == 1);
        release(r);
    }
}

TEST_F(GisoTest, BootImageLinksNeverLeadOutside)
{
    // Boot images made by a shell snippet in an empty directory beside the
    // extraction directory; the directory "victim" there stands for any place
    // outside it.
    struct Case {
        const char *name;
        const char *make;     // run in the source directory, prints the member list
        const char *patterns; // of the extraction
        bool unpacked;
        std::vector<std::string> present; // below the extraction directory
    } cases[] = {
        {"a link member, then a member through it",
         "ln -s ../victim giso_x; mkdir ../victim; echo x > giso_x/evil; "
         "printf 'giso_x\\ngiso_x/evil\\n'",
         "giso_*",
         false,
         {}},
        {"a link member among the selected",
         "echo x > giso_a; ln -s /etc/passwd giso_p; printf 'giso_a\\ngiso_p\\n'",
         "giso_*",
         false,
         {}},
        {"a link member that is not selected",
         "ln -s /usr/lib lib; mkdir -p d; echo x > d/giso_a; "
         "printf 'lib\\nd\\nd/giso_a\\n'",
         "*/giso_*",
         true,
         {"d/giso_a"}},
    };
    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    for (const auto &c : cases) {
        const std::string work = root.path("/bootcase"), src = work + "/out/src", mnt = work + "/mnt";
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(src);
        std::filesystem::create_directories(mnt + "/boot");
        ASSERT_EQ(swdfixture::run_argv({"bash", "-c",
                                        "cd '" + src + "' && { " + c.make + "; } | cpio -o -H newc --quiet | gzip > '" +
                                            mnt + "/boot/initrd.img' && rm -rf ../victim && mkdir ../victim"}),
                  0)
            << c.name;
        std::string mount_dir = mnt;
        char *out = nullptr;
        const std::string target = work + "/out/extract/";
        const uint64_t rc = instmgr_mount_extract_giso(nullptr, c.patterns, mount_dir.data(), &out, target.c_str());
        free(out);
        EXPECT_EQ(rc, c.unpacked ? 0u : RC_INSTLIB_FAILED) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(work + "/out/victim")) << c.name;
        for (const auto &p : c.present)
            EXPECT_TRUE(std::filesystem::is_regular_file(target + p)) << c.name << ": " << p;
        if (!c.unpacked) {
            EXPECT_TRUE(std::filesystem::is_empty(target)) << c.name;
        }
    }
    // The working directory of the process stays where it was.
    char after[PATH_MAX];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
}

TEST_F(GisoTest, LayoutsWithMounts)
{
    // Layout 4: the content lies in the image's own file system.
    Result four = detect(giso("g4.iso", "4", {}, {{rpm, "four\n"}}));
    ASSERT_EQ(four.rc, 0u);
    ASSERT_NE(four.content, nullptr);
    EXPECT_EQ(four.extract, nullptr);
    EXPECT_EQ(swdtest::read_file(std::string(four.content) + "/" + rpm), "four\n");
    release(four);

    // Layout 2: the file system of the inner image in the boot image.
    const std::string inner_src = root.path("/innersrc");
    swdfixture::write_tree(inner_src, {{rpm, "two\n"}});
    initrd(inner_src + "/boot/initrd.img", {{rpm, "one\n"}});
    const std::string inner = swdfixture::build_iso(inner_src, root.path("/inner/system_image.iso"));
    std::string inner_bytes = swdtest::read_file(inner);
    Result two = detect(giso("g2.iso", "2", {{"iso/system_image.iso", inner_bytes}}));
    ASSERT_EQ(two.rc, 0u);
    ASSERT_NE(two.content, nullptr);
    EXPECT_NE(two.content, two.extract);
    EXPECT_EQ(swdtest::read_file(std::string(two.content) + "/" + rpm), "two\n");
    release(two);

    // Layout 1: the boot image of the inner image.
    Result one = detect(giso("g1.iso", "1", {{"iso/system_image.iso", inner_bytes}}));
    ASSERT_EQ(one.rc, 0u);
    ASSERT_NE(one.content, nullptr);
    EXPECT_EQ(std::string(one.content), root.path("/install/tmp/initrd_iso_content_dir2/"));
    EXPECT_EQ(swdtest::read_file(std::string(one.content) + rpm), "one\n");
    EXPECT_FALSE(std::filesystem::exists(root.path("/install/tmp/initrd_iso_content_dir")));
    release(one);
}
