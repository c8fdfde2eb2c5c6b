// The package_mdata record, the maker's-package filter and the format record.
#include "inst_string_list.h"
#include "instcomm_arch.h"
#include "instcomm_rpm_mdata.h"
#include "rpm_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(RpmMdata, MakerPackageFilter)
{
    // Writable arrays, because the filter takes char pointers and not const ones.
    char libc[] = "libc.so.6", own[] = "yosszorv-base >= 1.0", model[] = "quilvane-zibra-mgmt";
    char *names[] = {libc, own, nullptr, model};
    uint32_t kept = 99;
    char **list = nullptr;
    // Of four entries, libc.so.6 and the null one are dropped; the other two move up to positions
    // 0 and 1 in their old order.
    ASSERT_EQ(get_manual_input_pkgs(4, names, &kept, &list), 0u);
    ASSERT_EQ(kept, 2u);
    EXPECT_STREQ(list[0], own);
    EXPECT_STREQ(list[1], model);
    EXPECT_EQ(list[2], nullptr);
    // Released with the input count of 4, not with the 2 kept: the array is as long as the input,
    // and its unused tail is null.
    inst_free_string_list(4, &list);

    char *none[] = {libc};
    ASSERT_EQ(get_manual_input_pkgs(1, none, &kept, &list), 0u);
    EXPECT_EQ(kept, 0u);
    // When nothing passes the filter there is still an array to free, whereas an input count of 0
    // gives a null list.
    EXPECT_NE(list, nullptr);
    inst_free_string_list(1, &list);
    EXPECT_EQ(get_manual_input_pkgs(0, names, &kept, &list), 0u);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(get_manual_input_pkgs(1, names, nullptr, &list), 0x40101278ca100803u);
}

TEST(RpmMdata, FormatRecordCopies)
{
    rpmtest::ScopedFormat keep(false);
    inst_pkg_fmt_info_t in{};
    // Fifteen characters, sixteen bytes with the terminator, which have to come through the copy
    // uncut.
    std::strcpy(in.pkg_fmt_ver, "ABCDEFGHIJKLMNO");
    in.is_new_pkg_fmt = 1;
    // Set before the format record is copied. in has zeros for both options, so 7 and 9 below
    // prove that the copy leaves them alone.
    instcomm_rpm_set_async_options(7, 9);
    instcomm_rpm_set_pkg_fmt_info(&in);
    EXPECT_STREQ(g_inst_pkg_fmt_info.pkg_fmt_ver, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(g_inst_pkg_fmt_info.is_new_pkg_fmt, 1u);
    EXPECT_EQ(g_inst_pkg_fmt_info.async_opt1, 7u);
    EXPECT_EQ(g_inst_pkg_fmt_info.async_opt2, 9u);
    // A null argument changes nothing, as reading the record back shows.
    instcomm_rpm_set_pkg_fmt_info(nullptr);
    inst_pkg_fmt_info_t out{};
    instcomm_rpm_get_pkg_fmt_info(&out);
    EXPECT_STREQ(out.pkg_fmt_ver, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(out.is_new_pkg_fmt, 1u);
}

TEST(RpmMdata, AllocationAndRelease)
{
    // The caller supplies the zeroed record; the allocation then fills in its text buffers.
    auto *m = static_cast<package_mdata_t *>(calloc(1, sizeof(package_mdata_t)));
    ASSERT_EQ(instcomm_alloc_pkg_mdata_all(&m), 0u);
    ASSERT_NE(m, nullptr);
    // Whole buffers of the record's capacities, zero-filled.
    EXPECT_EQ(m->name[PKG_MDATA_NAME_LEN - 1], '\0');
    // Reading the last byte makes the sanitized build notice a buffer that is too short.
    EXPECT_EQ(m->description[PKG_MDATA_DESCRIPTION_LEN - 1], '\0');
    EXPECT_EQ(m->vendor[PKG_MDATA_VENDOR_LEN - 1], '\0');
    EXPECT_EQ(m->prerequisites_all.count, 0u);
    // The cleanup walks provides_count entries, so the count has to match the array. Entry 0 has
    // only null texts, which it must accept.
    m->provides = static_cast<provides_info_t *>(calloc(2, sizeof(provides_info_t)));
    m->provides_count = 2;
    m->provides[1].name = strdup("cap");
    instcomm_rpm_cleanup_package_mdata(&m);
    EXPECT_EQ(m, nullptr);
    // Releasing again is harmless because the first call set the pointer to null; a null address
    // is accepted too.
    instcomm_rpm_cleanup_package_mdata(&m);
    instcomm_rpm_cleanup_package_mdata(nullptr);
    package_mdata_t *none = nullptr;
    // The group allocation fills an existing record and does not create one, so a null record is
    // an error.
    EXPECT_EQ(instcomm_alloc_pkg_group_mdata(&none), 0x40101278ca100803u);
}

TEST(RpmMdata, LibraryStartUp)
{
    swdtest::TempRoot root;
    instcomm_rpm_lib_init(nullptr, nullptr);
    ASSERT_NE(rpm_op_counter_hdl, nullptr);
    // The trailing blanks belong to the name and take part in the comparison.
    EXPECT_EQ(std::string(ship_item_name(rpm_op_counter_hdl, 0)), "INSTALL COUNTER            ");
    EXPECT_STREQ(rpm_card_type_str[1], "drp");
    EXPECT_STREQ(rpm_card_type_str[4], "sp");
}

// A dump line longer than the debug buffer is cut, but keeps its line end:
// the next line starts a line of its own.
TEST(RpmMdata, LongDumpLineKeepsItsLineEnd)
{
    swdtest::TempRoot root;
    // Created empty and before the dump, so its presence is all that can matter.
    root.write("/tmp/debug_rpm_install", "");
    auto *m = static_cast<package_mdata_t *>(calloc(1, sizeof(package_mdata_t)));
    ASSERT_EQ(instcomm_alloc_pkg_mdata_all(&m), 0u);
    // The last byte is left at zero to end the text.
    std::memset(m->description, 'd', PKG_MDATA_DESCRIPTION_LEN - 1);
    testing::internal::CaptureStderr();
    print_package_mdata(m);
    const std::string out = testing::internal::GetCapturedStderr();
    instcomm_rpm_cleanup_package_mdata(&m);
    // The buffer loses 1 byte to the terminator and 13 to "description=" (12) and the line end
    // (1); the rest is filled with 'd'. The "RPM DEBUG: " prefix does not count against it.
    const std::string cut = "RPM DEBUG: description=" + std::string(RPM_DEBUG_INFO_LEN - 1 - 13, 'd') + "\n";
    const size_t at = out.find("RPM DEBUG: description=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at, cut.size()), cut);
    const std::string next = "RPM DEBUG: prerequisites_all.count=0\n";
    // The next line must begin directly after the cut one, with nothing of the dropped text in
    // between.
    EXPECT_EQ(out.substr(at + cut.size(), next.size()), next);
}
