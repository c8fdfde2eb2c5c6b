// The other outside records: the framework's header and an endpoint, the
// directory-synchronisation records and the software profile of an SDR.
#include "codec_test_util.hpp"
#include "wirec_capi.h"
#include "wirec_inst_admin.h"
#include "wirec_inst_sync.h"

using namespace codectest;

// Records are filled by hand, encoded, decoded into an owned record and then compared field by
// field, by exact bytes or by encoding again. The presence bits matter as much as the values:
// field k has bit k - 1, and the tests check which bits come back as well as what the fields hold.
// The codec lines name the types that are encoded or decoded on their own here; types met only
// inside another record, such as wirec_inst_sync_fl, need none.
CODECTEST_CODEC(wirec_capi_header)
CODECTEST_CODEC(wirec_msgchan_endpoint)
CODECTEST_CODEC(wirec_inst_sync_mfl)
CODECTEST_CODEC(wirec_inst_sync_file)
CODECTEST_CODEC(wirec_inst_sw_profile_sdr_ext)
CODECTEST_CODEC(wirec_sp_detail)

TEST(OutsideRecords, CapiHeaderAndEndpoint)
{
    // An answer with a negative status: the 32-bit pattern, not sign-extended.
    wirec_capi_header answer{};
    answer.function = 2;
    answer.request_id = 17;
    answer.status = -7;
    answer.final = 1;
    answer.sequence = 300;
    for (int k : {1, 2, 3, 4, 10})
        WIREC_SET(&answer, k);
    // A key byte is the field number times 8 plus the wire type, so 50 is field 10 as a varint.
    // Its value 300 is 2 * 128 + 44, giving ac 02. The status -7 is 0xfffffff9, five bytes;
    // sign-extended to 64 bits it would take ten.
    EXPECT_EQ(encode_hex(answer), "08 02 10 11 18 f9 ff ff ff 0f 20 01 50 ac 02");
    owned<wirec_capi_header> back;
    ASSERT_EQ(back.decode(encode(answer)), 0);
    EXPECT_EQ(back->status, -7);
    EXPECT_EQ(back->final, 1);
    EXPECT_FALSE(WIREC_HAS(&back.rec, 5));

    // The handshake: fields 1, 5, 6, 7, 8, 9 and 10.
    wirec_capi_header init{};
    init.function = 0x8000;
    init.service = s("instmgr");
    init.address = 0x7f010101;
    init.pid = 4242;
    init.version = s("0.0.1");
    init.argv0 = s("swctl");
    init.sequence = 1;
    for (int k : {1, 5, 6, 7, 8, 9, 10})
        WIREC_SET(&init, k);
    owned<wirec_capi_header> ib;
    ASSERT_EQ(ib.decode(encode(init)), 0);
    EXPECT_EQ(ib->function, 0x8000u);
    EXPECT_STREQ(ib->service, "instmgr");
    EXPECT_STREQ(ib->version, "0.0.1");
    EXPECT_STREQ(ib->argv0, "swctl");
    EXPECT_EQ(ib->pid, 4242u);
    // Also covers the address and the sequence, which are not compared one by one above.
    EXPECT_EQ(encode(ib.rec), encode(init));

    wirec_msgchan_endpoint ep{};
    ep.ipv4 = 0x7f000001;
    ep.port = 5011;
    ep.present[0] = 0x3;
    owned<wirec_msgchan_endpoint> eb;
    ASSERT_EQ(eb.decode(encode(ep)), 0);
    EXPECT_EQ(eb->ipv4, 0x7f000001u);
    EXPECT_EQ(eb->port, 5011u);
}

TEST(OutsideRecords, MasterFileList)
{
    wirec_inst_sync_file files[2]{};
    files[0].file = s("a.log");
    files[0].path = s("log");
    files[0].time = 1;
    files[0].size = 2;
    // A zero whose bit is set is still sent: it is the 30 00 at the end of the expected bytes
    // below.
    files[0].diff = 0;
    files[0].md5sum = s("d41d8cd98f00b204e9800998ecf8427e");
    // Bit 0x10 is left out, so field 5 is never sent.
    files[0].present[0] = 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x40;
    // Copies the pointers, not the strings, so both entries share one path.
    files[1] = files[0];
    files[1].file = s("link");
    files[1].md5sum = nullptr;
    // The bit for md5sum is dropped together with its pointer.
    files[1].present[0] = 0x1 | 0x2 | 0x4 | 0x8 | 0x20;
    EXPECT_EQ(encode_hex(files[1]), "0a 04 6c 69 6e 6b 12 03 6c 6f 67 18 01 20 02 30 00");

    wirec_inst_sync_fl repos[2]{};
    repos[0].version = 3, repos[0].loctype = 2, repos[0].files = files, repos[0].file_cnt = 2;
    repos[0].present[0] = 0x7;
    repos[1].version = 1, repos[1].loctype = 5;
    repos[1].present[0] = 0x7; // a repository without files
    wirec_inst_sync_mfl mfl{};
    mfl.msg = repos;
    mfl.msg_cnt = 2;
    WIREC_SET(&mfl, 1);
    owned<wirec_inst_sync_mfl> back;
    ASSERT_EQ(back.decode(encode(mfl)), 0);
    // The counts are asserted, not just expected, because the lines below index into these arrays.
    ASSERT_EQ(back->msg_cnt, 2u);
    ASSERT_EQ(back->msg[0].file_cnt, 2u);
    EXPECT_STREQ(back->msg[0].files[1].file, "link");
    EXPECT_EQ(back->msg[0].files[1].md5sum, nullptr);
    EXPECT_FALSE(WIREC_HAS(&back->msg[0].files[1], 7));
    EXPECT_EQ(back->msg[1].loctype, 5u);
    EXPECT_EQ(back->msg[1].file_cnt, 0u);
    // The bit was set before encoding, but a list without elements leaves nothing to decode, so it
    // comes back as absent.
    EXPECT_FALSE(WIREC_HAS(&back->msg[1], 3));

    owned<wirec_inst_sync_file> copy;
    ASSERT_EQ(wirec_inst_sync_file_duplicate(&copy.rec, &back->msg[0].files[0], wirec_plain_alloc, nullptr), 0);
    EXPECT_STREQ(copy->md5sum, "d41d8cd98f00b204e9800998ecf8427e");
    // Equal text at another address: the duplicate has its own string and does not lean on the
    // record it came from.
    EXPECT_NE(copy->md5sum, back->msg[0].files[0].md5sum);
}

TEST(OutsideRecords, SoftwareProfile)
{
    char *iso_rpms[] = {s("ncs-os-1.0.0.x86_64.rpm")};
    char *pkg_rpms[] = {s("ncs-mpls-1.0.0.x86_64.rpm"), s("ncs-mpls-te-1.0.0.x86_64.rpm")};
    char *sup[] = {s("ncs-1.0.0.CSCaa11111")};
    char *sp_rpms[] = {s("ncs-sp1-a.rpm")};
    char *sp_names[] = {s("ncs-sp1-r1")};
    wirec_sp_detail sp{};
    sp.sp_name = s("ncs-sp1-r1"), sp.rpm_names = sp_rpms, sp.rpm_cnt = 1;
    sp.present[0] = 0x3;

    wirec_inst_sw_profile_pkg pkg{};
    pkg.name = s("ncs-mpls-1.0.0");
    pkg.rpms = pkg_rpms, pkg.rpm_cnt = 2;
    pkg.build_time = -1; // a signed value survives the round trip
    pkg.pkg_class = 5, pkg.superseded = 1;
    pkg.sup_pkgs = sup, pkg.sup_cnt = 1;
    // 0x7b: all of the first seven fields but field 3, whose absence is checked after decoding.
    pkg.present[0] = 0x7f & ~0x4;

    // The second value is the slot, so the second node has slot 3; zeros are flagged as present
    // too.
    wirec_inst_node_loc nodes[2] = {{0, 0, 1, {0x7}}, {0, 3, 0, {0x7}}};
    wirec_inst_sw_profile_loc loc{};
    loc.nodes = nodes, loc.node_cnt = 2;
    // Differs from the 1.0.0 of the SDR's own profile, so mixing up the two nested profiles would
    // show.
    loc.swp.version = s("1.0.1");
    WIREC_SET(&loc.swp, 4);
    loc.present[0] = 0x3;

    wirec_inst_sw_profile_sdr_ext p{};
    auto &swp = p.sdr.swp;
    swp.lv_name = s("lv0");
    swp.image.name = s("ncs-mini-x-1.0.0");
    swp.image.rpms = iso_rpms, swp.image.rpm_cnt = 1;
    swp.image.md5 = s("00ff");
    swp.image.present[0] = 0x1 | 0x2 | 0x4;
    swp.packages = &pkg, swp.pkg_cnt = 1;
    swp.version = s("1.0.0");
    swp.sp_details = &sp, swp.sp_detail_cnt = 1;
    swp.sp_names = sp_names, swp.sp_cnt = 1;
    swp.present[0] = 0x3f & ~0x2; // image written from its content
    p.sdr.vm_type = 3;
    p.sdr.sdr_key = s("default-sdr");
    p.sdr.locations = &loc, p.sdr.loc_cnt = 1;
    p.sdr.present[0] = 0x1 | 0x2 | 0x8;
    p.checksum = s("abc");
    p.length = 1234;
    // Fields 2 and 3 only. The bit of field 1, the sdr part, stays clear on purpose, and the
    // decoded record must have it set.
    p.present[0] = 0x2 | 0x4;

    const bytes once = encode(p);
    owned<wirec_inst_sw_profile_sdr_ext> back;
    ASSERT_EQ(back.decode(once), 0);
    EXPECT_TRUE(WIREC_HAS(&back.rec, 1)) << "the inner part was written from its content";
    EXPECT_EQ(back->length, 1234);
    const auto &bs = back->sdr.swp;
    EXPECT_STREQ(bs.image.name, "ncs-mini-x-1.0.0");
    EXPECT_STREQ(bs.image.md5, "00ff");
    ASSERT_EQ(bs.pkg_cnt, 1u);
    EXPECT_EQ(bs.packages[0].build_time, -1);
    EXPECT_EQ(bs.packages[0].rpm_cnt, 2u);
    EXPECT_STREQ(bs.packages[0].sup_pkgs[0], "ncs-1.0.0.CSCaa11111");
    EXPECT_FALSE(WIREC_HAS(&bs.packages[0], 3));
    ASSERT_EQ(bs.sp_detail_cnt, 1u);
    EXPECT_STREQ(bs.sp_details[0].rpm_names[0], "ncs-sp1-a.rpm");
    ASSERT_EQ(back->sdr.loc_cnt, 1u);
    ASSERT_EQ(back->sdr.locations[0].node_cnt, 2u);
    EXPECT_EQ(back->sdr.locations[0].nodes[1].slot, 3u);
    EXPECT_STREQ(back->sdr.locations[0].swp.version, "1.0.1");

    owned<wirec_inst_sw_profile_sdr_ext> copy;
    ASSERT_EQ(wirec_inst_sw_profile_sdr_ext_duplicate(&copy.rec, &back.rec, wirec_plain_alloc, nullptr), 0);
    // Equal bytes after a decode and a duplicate also cover the members that are not checked
    // singly, such as the checksum and the key.
    EXPECT_EQ(encode(copy.rec), once);

    // The same record that travelled nested in the profile must also decode on its own.
    owned<wirec_sp_detail> spb;
    ASSERT_EQ(spb.decode(encode(sp)), 0);
    EXPECT_STREQ(spb->sp_name, "ncs-sp1-r1");
}
