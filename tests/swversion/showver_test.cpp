// The show-version helper against the package text stored under
// "/oper/show_version/", as the daemon publishes it.
#include "instmgr_showver.h"
#include "operschema_records.h"
#include "regtree.h"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

class ShowVersion : public swdtest::RootedTest
{
};

TEST_F(ShowVersion, ReadsThePublishedPackageText)
{
    // Binding returns REGTREE_LIB_ABSENT until the marker is installed, so this must come before
    // the first bind.
    ASSERT_EQ(regtree_install_library_marker(), 0u);
    regtree_conn_t *conn = nullptr;
    ASSERT_EQ(instmgr_get_sh_ver_regtreeconn(&conn), 0u);
    char *out = nullptr;
    EXPECT_EQ(instmgr_get_sh_ver_active_inventory(conn, &out), REGTREE_NO_DATA) << "nothing published yet";
    EXPECT_EQ(out, nullptr);

    // sizeof text counts the terminating NUL: two lines of 12 characters and the NUL make 25
    // stored bytes, so the text read back is a complete C string.
    const char text[] = "pkg-a-1.0.0\npkg-b-2.1.0\n";
    ASSERT_EQ(regtree_item_set(conn, "package", REGTREE_KIND_TEXT, text, sizeof text, 1), 0u);
    ASSERT_EQ(instmgr_get_sh_ver_active_inventory(conn, &out), 0u);
    EXPECT_STREQ(out, text);
    // The text belongs to the caller, who releases it with free.
    free(out);

    // A null connection or a null result pointer counts as success and changes nothing; out would
    // no longer point at keep if the first call had cleared it.
    char keep[] = "kept";
    out = keep;
    EXPECT_EQ(instmgr_get_sh_ver_active_inventory(nullptr, &out), 0u);
    EXPECT_EQ(instmgr_get_sh_ver_active_inventory(conn, nullptr), 0u);
    EXPECT_EQ(out, keep);
    _regtree_unbind(conn);
}

TEST_F(ShowVersion, WithoutTheDatabaseLibraryNothingIsBound)
{
    regtree_conn_t *conn = nullptr;
    EXPECT_EQ(instmgr_get_sh_ver_regtreeconn(&conn), REGTREE_LIB_ABSENT);
    EXPECT_EQ(conn, nullptr);
    // Checked again on the next call until it is seen.
    ASSERT_EQ(regtree_install_library_marker(), 0u);
    EXPECT_EQ(instmgr_get_sh_ver_regtreeconn(&conn), 0u);
    _regtree_unbind(conn);
}

TEST_F(ShowVersion, CarriesTheRecordRegistration)
{
    EXPECT_EQ(parcel_register_all_instmgr_edm_oper_parcels(), 0u);
    EXPECT_EQ(parcel_is_registered("show_version_info", 0, 6), 1);
}

} // namespace
