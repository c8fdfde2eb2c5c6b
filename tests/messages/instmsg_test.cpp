// Install messages between the daemon and the node agents: the worked
// encodings, the outside records they hold inline, and their round trips.
#include "codec_test_util.hpp"
#include "opmsg_wire.h"

using namespace codectest;

// Pins the wire bytes of the manager and agent install messages and checks that decoding gives the
// fields back. Records are filled by hand, encoded, and either compared whole with hex text or
// sampled at chosen bytes. The filled records borrow literals and local arrays, so they stay plain
// structs, while most decoded ones sit in `owned`, which releases them. The macro lines must come
// before `codec` is used with these types, since the template has no general definition.
CODECTEST_CODEC(wirec_instmsg_mgr_msg)
CODECTEST_CODEC(wirec_instmsg_agt_msg)

namespace
{

// Encodes, checks the bytes, decodes and checks that the decoded record
// encodes to the same bytes.
template <class T> void golden(const T &rec, const std::string &hex, const char *what)
{
    // Both directions are tied to the same text: a decoder that dropped a field would lose its
    // bytes in the second encode. The ASSERT returns from this helper only, so the caller goes on
    // to its next case.
    EXPECT_EQ(encode_hex(rec), hex) << what;
    owned<T> back;
    ASSERT_EQ(back.decode_hex(hex), 0) << what;
    EXPECT_EQ(encode_hex(back.rec), hex) << what;
}

} // namespace

TEST(InstMsg, ManagerWorkedEncodings)
{
    wirec_instmsg_mgr_msg cleanup{};
    cleanup.msg_id = INSTMSG_MSG_RPM_MDATA_CLEANUP;
    WIREC_SET(&cleanup, 1);
    golden(cleanup, "08 1c", "RPM_MDATA_CLEANUP");

    // A tag is the field number times 8 plus the wire type, 0 for varints and 2 for
    // length-prefixed data: field 7 gives 56, hex 38, and field 8 gives 64, hex 40.
    wirec_instmsg_mgr_msg show{};
    show.msg_id = INSTMSG_SH_ACTIVE;
    show.sh_ctx_index = 3;
    show.sh_txid = 42;
    WIREC_SET(&show, 1);
    WIREC_SET(&show, 7);
    WIREC_SET(&show, 8);
    golden(show, "08 08 38 03 40 2a", "show request");

    char *pkgs[] = {s("pkg-a")};
    wirec_instmsg_mgr_msg begin{};
    begin.msg_id = INSTMSG_MSG_SWC_BEGIN;
    begin.op_id = 7;
    begin.pkg_names = pkgs;
    begin.pkg_count = 1;
    begin.swc_begin.activate = 1;
    begin.swc_begin.restart_type = 1;
    begin.swc_begin.force = 0;
    // Bits 0x7 mark fields 1 to 3 of the nested record, so `force` is written as 18 00 even though
    // it is zero. The nested bytes 08 01 10 01 18 00 give the length 6 after tag 22.
    begin.swc_begin.present[0] = 0x7;
    begin.seq_index = 0;
    for (int k : {1, 2, 3, 4, 9})
        WIREC_SET(&begin, k);
    const std::string begin_hex = "08 03 10 07 1a 05 70 6b 67 2d 61 22 06 08 01 10 01 18 00 48 00";
    EXPECT_EQ(encode(begin).size(), 21u);
    golden(begin, begin_hex, "SWC_BEGIN");

    wirec_instmsg_mgr_msg status{};
    status.msg_id = INSTMSG_MSG_SYSTEM_STATUS;
    status.new_request = 0;
    status.profiles_equal = 1;
    for (int k : {1, 11, 13})
        WIREC_SET(&status, k);
    golden(status, "08 0a 58 00 68 01", "SYSTEM_STATUS with an empty profile");

    wirec_instmsg_mgr_msg two_byte{};
    // 200 exceeds the 127 that one varint byte can hold: the low seven bits go out first as c8,
    // then 01. Tags grow the same way from field 16 on, where 16 * 8 + 2 = 130 becomes 82 01.
    two_byte.msg_id = 200;
    two_byte.disk_space_data = s("d");
    two_byte.action = 3;
    for (int k : {1, 16, 17})
        WIREC_SET(&two_byte, k);
    golden(two_byte, "08 c8 01 82 01 01 64 88 01 03", "two-byte tags and ids");
}

// The outside records of fields 6, 10 and 19 are written when they have
// content even with their bits clear, and left out when empty.
TEST(InstMsg, ManagerOutsideRecords)
{
    wirec_inst_sync_file files[1]{};
    files[0].file = s("operation_id.txt");
    files[0].path = s("");
    files[0].time = 1700000000;
    files[0].size = 3;
    files[0].md5sum = s("0123456789abcdef0123456789abcdef");
    // Bit n-1 stands for field n, so the missing 0x10 leaves field 5 absent, which is checked
    // after the decode. The path is empty but must come back as "" and not as null.
    files[0].present[0] = 0x1 | 0x2 | 0x4 | 0x8 | 0x20 | 0x40;
    wirec_inst_sync_fl repos[1]{};
    repos[0].version = 4;
    repos[0].loctype = 2;
    repos[0].files = files;
    repos[0].file_cnt = 1;
    repos[0].present[0] = 0x7;

    wirec_instmsg_mgr_msg mfl{};
    mfl.msg_id = INSTMSG_MSG_MFL;
    mfl.op_id = 57;
    mfl.lead_ip = 0x7f010101;
    mfl.mfl.msg = repos;
    mfl.mfl.msg_cnt = 1;
    WIREC_SET(&mfl.mfl, 1);
    for (int k : {1, 2, 3, 5})
        WIREC_SET(&mfl, k); // field 3 present with an empty list writes nothing
    bytes b = encode(mfl);
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(to_hex(bytes(b.begin(), b.begin() + 4)), "08 07 10 39");
    // 5 * 8 = 40, hex 28; an entry for field 3 would have put its tag 1a here.
    EXPECT_EQ(b[4], 0x28) << "lead_ip follows: no field 3 on the wire";
    EXPECT_NE(std::find(b.begin(), b.end(), 0x32), b.end());

    owned<wirec_instmsg_mgr_msg> back;
    ASSERT_EQ(back.decode(b), 0);
    EXPECT_FALSE(WIREC_HAS(&back.rec, 3));
    EXPECT_TRUE(WIREC_HAS(&back.rec, 6));
    // The counts are ASSERTs because later lines index the lists; a wrong count has to stop the
    // test before it reads past the end.
    ASSERT_EQ(back->mfl.msg_cnt, 1u);
    ASSERT_EQ(back->mfl.msg[0].file_cnt, 1u);
    EXPECT_STREQ(back->mfl.msg[0].files[0].file, "operation_id.txt");
    EXPECT_STREQ(back->mfl.msg[0].files[0].path, "");
    EXPECT_EQ(back->mfl.msg[0].files[0].time, 1700000000u);
    EXPECT_FALSE(WIREC_HAS(&back->mfl.msg[0].files[0], 5));
    EXPECT_STREQ(back->mfl.msg[0].files[0].md5sum, "0123456789abcdef0123456789abcdef");

    // Service packs (field 19) and the software profile (field 10).
    char *rpms[] = {s("ncs-sp1-x.rpm")};
    wirec_sp_detail sp{};
    sp.sp_name = s("ncs-sp1-r1");
    sp.rpm_names = rpms;
    sp.rpm_cnt = 1;
    sp.present[0] = 0x3;
    wirec_instmsg_mgr_msg knock{};
    knock.msg_id = INSTMSG_MSG_KNOCK_OR_ADD_SP;
    // Bit 19 of the message stays clear, so the content of `serv_packs` alone has to bring the
    // field out. Its tag, 19 * 8 + 2 = 154, takes two bytes, 9a 01.
    WIREC_SET(&knock, 1);
    knock.serv_packs.sp_details = &sp;
    knock.serv_packs.sp_cnt = 1;
    WIREC_SET(&knock.serv_packs, 1);
    bytes kb = encode(knock);
    EXPECT_EQ(kb[2], 0x9a);
    EXPECT_EQ(kb[3], 0x01);
    owned<wirec_instmsg_mgr_msg> kback;
    ASSERT_EQ(kback.decode(kb), 0);
    ASSERT_EQ(kback->serv_packs.sp_cnt, 1u);
    EXPECT_STREQ(kback->serv_packs.sp_details[0].rpm_names[0], "ncs-sp1-x.rpm");

    wirec_instmsg_mgr_msg verify{};
    verify.msg_id = INSTMSG_MSG_VERIFY_START;
    WIREC_SET(&verify, 1);
    EXPECT_EQ(encode_hex(verify), "08 0e") << "an empty profile with its bit clear is left out";
    WIREC_SET(&verify, 10);
    EXPECT_EQ(encode_hex(verify), "08 0e 52 00");
    // With the bit clear again, one inner field is enough to get the record written: 52, length 3,
    // then 12 01 63 for the checksum "c".
    WIREC_CLEAR(&verify, 10);
    verify.sw_profile.checksum = s("c");
    WIREC_SET(&verify.sw_profile, 2);
    EXPECT_EQ(encode_hex(verify), "08 0e 52 03 12 01 63");
}

TEST(InstMsg, AgentWorkedEncodings)
{
    wirec_instmsg_agt_msg progress{};
    progress.node_id = 0x1234;
    progress.msg_id = INSTMSG_AGENT_PROGRESS;
    progress.percent = 50;
    progress.progress_state = 2;
    for (int k : {1, 2, 14, 16})
        WIREC_SET(&progress, k);
    golden(progress, "08 b4 24 10 16 70 32 80 01 02", "AGENT_PROGRESS");

    wirec_instmsg_agt_msg prechk{};
    prechk.node_id = 1;
    prechk.msg_id = INSTMSG_MSG_DEACT_PRECHK;
    prechk.op_id = 7;
    prechk.deact_prechk.restart_mask = 0x2a;
    WIREC_SET(&prechk.deact_prechk, 1);
    // Bit 7 is not set here, yet the expected bytes carry 3a 02 08 2a: the agent message also
    // writes a nested record because it has content.
    for (int k : {1, 2, 3})
        WIREC_SET(&prechk, k);
    golden(prechk, "08 01 10 05 18 07 3a 02 08 2a", "DEACT_PRECHK answer");
    owned<wirec_instmsg_agt_msg> back;
    ASSERT_EQ(back.decode_hex("08 01 10 05 18 07 3a 02 08 2a"), 0);
    EXPECT_EQ(back->deact_prechk.restart_mask, 0x2au);
    EXPECT_FALSE(WIREC_HAS(&back.rec, 4)) << "no result field: success";
}

TEST(InstMsg, AgentSwcGoRoundTrip)
{
    char *procs[] = {s("bgp"), s("ospf")};
    uint32_t codes[] = {2, 7};
    wirec_instmsg_agt_msg go{};
    go.node_id = 0x1000;
    go.msg_id = INSTMSG_MSG_SWC_GO;
    go.op_id = 9;
    go.result = 0x40101278ca100801ull;
    go.error_text = s("E:failed;");
    go.swc_go.restart_manager = 1;
    go.swc_go.proc_names = procs;
    go.swc_go.proc_count = 2;
    go.swc_go.impact_codes = codes;
    go.swc_go.impact_count = 2;
    go.swc_go.present[0] = 0x1 | 0x4 | 0x8;
    go.admin_node_name = s("0/RP0");
    go.current_action = s("None");
    for (int k : {1, 2, 3, 4, 5, 15, 17})
        WIREC_SET(&go, k);
    bytes b = encode(go);
    owned<wirec_instmsg_agt_msg> back;
    ASSERT_EQ(back.decode(b), 0);
    EXPECT_EQ(back->result, 0x40101278ca100801ull);
    EXPECT_STREQ(back->error_text, "E:failed;");
    ASSERT_EQ(back->swc_go.proc_count, 2u);
    EXPECT_STREQ(back->swc_go.proc_names[1], "ospf");
    ASSERT_EQ(back->swc_go.impact_count, 2u);
    EXPECT_EQ(back->swc_go.impact_codes[1], 7u);
    EXPECT_EQ(back->swc_go.restart_manager, 1);
    EXPECT_FALSE(WIREC_HAS(&back->swc_go, 2));
    EXPECT_STREQ(back->current_action, "None");
    // Field 17 is written last: two tag bytes, one length byte and the four letters of "None" make
    // 7, so its tag starts 7 bytes from the end.
    EXPECT_EQ(b[b.size() - 7], 0x8a) << "field 17 has a two-byte tag";

    owned<wirec_instmsg_agt_msg> dup;
    // Both records release their memory at scope end, so the copy must hold blocks of its own;
    // shared ones would be freed twice.
    ASSERT_EQ(wirec_instmsg_agt_msg_duplicate(&dup.rec, &back.rec, wirec_plain_alloc, nullptr), 0);
    EXPECT_EQ(encode(dup.rec), b);
}
