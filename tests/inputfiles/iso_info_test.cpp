// ISO and network-boot information files, the version file of an initrd,
// ISO names files and the VM type of an OS-type text.
#include "inputfiles_test_util.h"
#include "instcomm_rpm_iso_info.h"

#include <gtest/gtest.h>

#include <filesystem>

using inputtest::contains;
using inputtest::str;

namespace
{

// These tests write small information files below the node root, hand them to the library's
// parsers, and compare the returned record, status code, error text and log. The fixture keeps one
// record and one error string for the whole test. read() releases both before it parses the next
// text, so pointers taken from an earlier record must not be used after another read(). The later
// tests call the initrd, ISO names and VM type functions directly and manage their own results.
class IsoInfoTest : public inputtest::InputTest
{
  protected:
    // The record and error of the last read are released here, so a test that leaves early through
    // a failed ASSERT frees them too.
    ~IsoInfoTest() override
    {
        free_iso_info(&info);
        free(err);
    }
    uint64_t read(const std::string &text, bool nbi = false)
    {
        root.write("/f/info.txt", text);
        free_iso_info(&info);
        // The pointer is cleared as well as freed because the network-boot parser below takes no
        // error argument. Without the reset, err would dangle after such a read and be freed a
        // second time by the next read or the destructor.
        free(err);
        err = nullptr;
        return nbi ? instcomm_get_nbi_info_from_mdata_file(path.c_str(), &info)
                   : instcomm_get_iso_info_from_mdata_file(path.c_str(), &info, &err);
    }
    // Copies the names out so that a whole list can be compared at once. A null record gives an
    // empty list, and a record without packages never has its null array touched because the count
    // bounds the loop.
    std::vector<std::string> packages() const
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; info != nullptr && i < info->package_count; ++i)
            out.emplace_back(info->packages[i]);
        return out;
    }
    // The initialiser can use root because it belongs to a base class, which is constructed before
    // this member.
    std::string path = root.path("/f/info.txt");
    iso_info_t *info = nullptr;
    char *err = nullptr;
};

} // namespace

TEST_F(IsoInfoTest, InformationFiles)
{
    // The checksum line between two packages does not end the list, but the unknown "Other:" line
    // does. So a-1 and b-1 are kept and c-1, which comes after it, is not.
    ASSERT_EQ(read("PKG_FORMAT_VER: 2.0\nName: quilvane-mini-x Version: 6.1.2 Type: 1\nPackage: a-1\n"
                   "Initrd md5sum: 0123\nPackage: b-1\nOther: x\nPackage: c-1\n"),
              0u)
        << str(err);
    EXPECT_EQ(str(info->pkg_fmt_ver), "2.0");
    EXPECT_EQ(str(info->name), "quilvane-mini-x");
    EXPECT_EQ(str(info->version), "6.1.2");
    EXPECT_EQ(info->type, 1u);
    EXPECT_EQ(packages(), (std::vector<std::string>{"a-1", "b-1"}));
    EXPECT_EQ(info->giso_label, nullptr);
    EXPECT_TRUE(contains(log(), "Initrd md5sum is present\n"));

    // A record with only the identity line is complete: the format version and the package array
    // are null rather than empty, so callers must check before they use them.
    ASSERT_EQ(read("Name: host Version: 6.1.2 Type: 6\n"), 0u);
    EXPECT_EQ(info->pkg_fmt_ver, nullptr);
    EXPECT_EQ(info->package_count, 0u);
    EXPECT_EQ(info->packages, nullptr);
    EXPECT_TRUE(contains(log(), "Initrd md5sum not present. Might be a downgrade\n"));

    // A network-boot file: the type is not kept and an "Initrd" line ends
    // the packages.
    ASSERT_EQ(read("Name: nbi Version: 1.0 Type: 9\nPackage: a-1\nInitrd x\nPackage: b-1\n", true), 0u);
    // The text says "Type: 9", which the ISO parser's range would refuse. The network-boot parser
    // accepts the file and leaves the type at 0.
    EXPECT_EQ(info->type, 0u);
    EXPECT_EQ(packages(), (std::vector<std::string>{"a-1"}));
}

TEST_F(IsoInfoTest, UnreadableIdentityAndTypes)
{
    // The retval in the log tells how far the identity line was read: 2 when Name and Version were
    // found but Type was not, and -1 when no identity line was there. Types 0 and 7 lie just
    // outside what is accepted, as the test above reads types 1 and 6.
    const struct {
        const char *text;
        const char *err_text;
        const char *log_text;
    } cases[] = {
        {"Name: x Version: 1.0\n", "Failed to read Name/Version/Type field(s) from ", "(retval=2)\n"},
        {"PKG_FORMAT_VER: 2.0\n", "Failed to read Name/Version/Type field(s) from ", "(retval=-1)\n"},
        {"Name: x Version: 1.0 Type: 0\n", "Invalid ISO type field in ", "invalid iso type: 0)"},
        {"Name: x Version: 1.0 Type: 7\n", "Invalid ISO type field in ", "invalid iso type: 7)"},
    };
    for (const auto &c : cases) {
        // Each failure must leave no half-filled record. read() has already dropped the previous
        // one, so info has to be null afterwards.
        EXPECT_EQ(read(c.text), 0x40101278ca100801u) << c.text;
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(str(err), std::string("E:") + c.err_text + path + ";") << c.text;
        EXPECT_TRUE(contains(log(), c.log_text)) << c.text;
    }
    // The error pointer may be null. A file that does not exist shares its status with an
    // unreadable one, while a null path has a status of its own.
    EXPECT_EQ(instcomm_get_iso_info_from_mdata_file(root.path("/f/none").c_str(), &info, nullptr), 0x40101278ca100801u);
    EXPECT_EQ(instcomm_get_iso_info_from_mdata_file(nullptr, &info, nullptr), 0x40101278ca100803u);

    // Words of any length are read whole into the record, without overflow
    // and never cut.
    std::string long_name(5000, 'n');
    ASSERT_EQ(read("Name: " + long_name + " Version: 1 Type: 1\n"), 0u);
    EXPECT_EQ(std::string(info->name), long_name);
    ASSERT_EQ(read("Name: a Version: 1 Type: 1\nPackage: " + long_name + "\n"), 0u);
    ASSERT_EQ(info->package_count, 1u);
    EXPECT_EQ(std::string(info->packages[0]), long_name);

    // More than 512 packages are all kept.
    std::string many = "Name: a Version: 1 Type: 1\n";
    for (int i = 0; i < 700; ++i)
        many += "Package: p" + std::to_string(i) + "\n";
    ASSERT_EQ(read(many), 0u);
    EXPECT_EQ(info->package_count, 700u);
}

TEST_F(IsoInfoTest, TestMarkerFailsOneRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "marker files count only when owned by root";
    // The marker works once: the first read fails and removes it, so the same text then parses
    // normally in the second read.
    root.write("/tmp/err_msg_UT_stub_parse_isoinfo", "");
    EXPECT_EQ(read("Name: a Version: 1 Type: 1\n"), 0x40101278ca100801u);
    EXPECT_FALSE(std::filesystem::exists(root.path("/tmp/err_msg_UT_stub_parse_isoinfo")));
    EXPECT_EQ(read("Name: a Version: 1 Type: 1\n"), 0u);
}

TEST_F(IsoInfoTest, VersionFileOfAnInitrd)
{
    // A gzip-compressed cpio archive, as network-boot initrds are.
    swdfixture::write_tree(root.path("/initrd"), {{"etc/nbi_info.txt", "Name: nbi Version: 7.3.1 Type: 0\n"}});
    // The archive is made from inside the tree so that its member is stored as the relative name
    // "etc/nbi_info.txt", the same name the lookup below asks for.
    ASSERT_EQ(system(("cd '" + root.path("/initrd") +
                      "' && echo etc/nbi_info.txt | cpio -o -H newc 2>/dev/null | "
                      "gzip > '" +
                      root.path("/initrd.img") + "'")
                         .c_str()),
              0);
    const std::string img = root.path("/initrd.img");
    const std::string before = std::filesystem::current_path();
    char *version = nullptr;
    ASSERT_EQ(instcomm_get_nbi_initrd_version_info(img.c_str(), "etc/nbi_info.txt", &version), 0u);
    EXPECT_EQ(str(version), "7.3.1");
    free(version);
    // Cleared so that the last check shows the two failing calls left it null, not that it still
    // held the freed string.
    version = nullptr;
    EXPECT_EQ(std::filesystem::current_path().string(), before);
    EXPECT_FALSE(std::filesystem::exists(before + "/etc/nbi_info.txt"));

    EXPECT_NE(instcomm_get_nbi_initrd_version_info(img.c_str(), "etc/none.txt", &version), 0u);
    EXPECT_TRUE(contains(log(), "Failed to retrieve info for file " + img + "\n"));
    // A member name that climbs out with ".." is refused even though etc/nbi_info.txt itself is in
    // the archive.
    EXPECT_NE(instcomm_get_nbi_initrd_version_info(img.c_str(), "../etc/nbi_info.txt", &version), 0u);
    EXPECT_EQ(version, nullptr);
}

TEST_F(IsoInfoTest, IsoNamesFiles)
{
    // This covers the loose parts of the format: the second ADMIN_ISO line wins, the space after
    // the colon may be missing as in SDR_ISO, and a line without a known key is skipped.
    root.write("/f/names.txt", "HOST_ISO: host-6.1.2.iso\nADMIN_ISO: a.iso\nADMIN_ISO: b.iso\nSDR_ISO:sdr.iso\n"
                               "ADMIN_NBI: nbi.bin\nADMIN_NBI_INITRD: initrd.img\njunk\n");
    iso_names_t *names = nullptr;
    ASSERT_EQ(instcomm_get_iso_names_from_mdata_file(root.path("/f/names.txt").c_str(), &names), 0u);
    EXPECT_EQ(str(names->host_iso), "host-6.1.2.iso");
    EXPECT_EQ(str(names->admin_iso), "b.iso");
    EXPECT_EQ(str(names->sdr_iso), "sdr.iso");
    EXPECT_EQ(str(names->admin_nbi), "nbi.bin");
    EXPECT_EQ(str(names->admin_nbi_initrd), "initrd.img");
    free_iso_names(&names);
    EXPECT_EQ(names, nullptr);

    // ADMIN_NBI as the only line is not enough: admin_nbi comes back null although the file names
    // nbi.bin. In the first file, which also had the initrd and ISO lines, it was kept.
    root.write("/f/names.txt", "ADMIN_NBI: nbi.bin\n");
    ASSERT_EQ(instcomm_get_iso_names_from_mdata_file(root.path("/f/names.txt").c_str(), &names), 0u);
    EXPECT_EQ(str(names->host_iso), "");
    EXPECT_EQ(str(names->sdr_iso), "");
    EXPECT_EQ(names->admin_nbi, nullptr);
    EXPECT_EQ(names->admin_nbi_initrd, nullptr);
    free_iso_names(&names);
    EXPECT_EQ(instcomm_get_iso_names_from_mdata_file(root.path("/f/none").c_str(), &names), 0x40101278ca100801u);
}

TEST_F(IsoInfoTest, VmTypesOfOsTypes)
{
    // The function upper-cases the caller's text in place, and "after" holds what must be left in
    // it. This happens for unknown words too: "zel" gives type 0 but still becomes "ZEL".
    const struct {
        const char *os;
        uint32_t vm;
        const char *after;
    } cases[] = {{"zorv", 3, "ZORV"}, {"Tolvaran", 2, "TOLVARAN"}, {"host", 1, "HOST"}, {"zel", 0, "ZEL"}, {"", 0, ""}};
    for (const auto &c : cases) {
        // A fresh writable copy for each case, since writing into the string literals of the table
        // would be undefined behaviour.
        std::string text = c.os;
        EXPECT_EQ(instcomm_get_vm_type_from_os_type(text.data()), c.vm) << c.os;
        EXPECT_EQ(text, c.after);
    }
    EXPECT_EQ(instcomm_get_vm_type_from_os_type(nullptr), 0u);
}
