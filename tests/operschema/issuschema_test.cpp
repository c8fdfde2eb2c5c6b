// The platform's schema set of the ISSU director's records.
#include "issuschema_records.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

// Registration has to succeed before the lookup by name, and the inventory record is then found
// under version 1.0.
TEST(IssuSchema, RegistersAndRoundTripsTheInventory)
{
    ASSERT_EQ(parcel_register_all_issu_install_parcels(), 0u);
    EXPECT_EQ(parcel_is_registered("isd_inv_info_container", 1, 0), 1);

    // The container only points at this array on the stack, so nothing may release c through its
    // descriptor; only the decoded copy owns its rows.
    isd_inv_info rows[2] = {
        {0x1234, card_type_et__LC, issu_node_role_et__Primary, issudir_node_status_et__Ready, node_role_et__Active},
        {7, card_type_et__RP, issu_node_role_et__None, issudir_node_status_et__Done, node_role_et__Standby}};
    // Five members of 4 bytes make 20, which leaves no room for padding.
    static_assert(sizeof(isd_inv_info) == 20, "five 32-bit words");
    isd_inv_info_container c{};
    c.Invinfo.count = 2;
    c.Invinfo.items = rows;
    void *buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(parcel_encode(&buf, &len, &c, &isd_inv_info_container_parcel), 0u);
    isd_inv_info_container out;
    ASSERT_EQ(parcel_decode(buf, len, &out, &isd_inv_info_container_parcel), 0u);
    ASSERT_EQ(out.Invinfo.count, 2u);
    EXPECT_EQ(out.Invinfo.items[0].NodeID, 0x1234);
    EXPECT_EQ(out.Invinfo.items[1].NodeRole, node_role_et__Standby);
    // The decoded rows and the encoded buffer are separate allocations: the descriptor releases
    // the first, free the second.
    parcel_free_indirections(&out, &isd_inv_info_container_parcel);
    free(buf);
}

TEST(IssuSchema, EnumerationTextsForTheIssuViews)
{
    parcel_desc_handle_t h = nullptr;
    // The handle serves every lookup below and is given back after the last one. The library name
    // comes from a descriptor, and the version matches the one passed to parcel_get_enum.
    ASSERT_EQ(parcel_load_descriptions(isd_stage_info_parcel.library, 1, 0, &h), 0u);
    struct Case {
        const char *enumeration;
        int32_t value;
        const char *text;
    } cases[] = {{"isd_state_et_", 3, "Run"},          {"isd_issu_status_et_", 1, "In progress"},
                 {"isd_error_et_", 0, "None"},         {"card_type_et_", 2, "LC"},
                 {"issu_node_role_et_", 1, "Primary"}, {"issudir_node_status_et_", 1, "Not ready"},
                 {"node_role_et_", 2, "Standby"}};
    for (const auto &c : cases) {
        const char *text = nullptr;
        ASSERT_EQ(parcel_get_enum(c.enumeration, 1, 0, c.value, h, &text), 0u) << c.enumeration;
        EXPECT_STREQ(text, c.text);
    }
    parcel_unload_descriptions(h);
}

} // namespace
