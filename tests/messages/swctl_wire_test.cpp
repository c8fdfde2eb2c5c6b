// The command client's messages: worked payloads, the argv run rule and the
// wiping of a password when its record is released.
#include "codec_test_util.hpp"
#include "swctl_wire.h"

using namespace codectest;

// Compares command client messages with fixed hex, then covers two special rules of their decode
// and release code. Most calls go through `codec`, which the macro lines must specialise first,
// and most decoded records sit in `owned`, released at scope end. The password test calls the
// record's functions directly instead, so that it can pass its own free function and look at the
// block before it is freed.
CODECTEST_CODEC(wirec_instcmd_install_operation_start)
CODECTEST_CODEC(wirec_instcmd_release)
CODECTEST_CODEC(wirec_instcmd_console_message)
CODECTEST_CODEC(wirec_instcmd_query_yesno_resp)
CODECTEST_CODEC(wirec_instcmd_query_choice_resp)
CODECTEST_CODEC(wirec_instmgr_print_status_info_req)
CODECTEST_CODEC(wirec_instcmd_get_password_resp)

TEST(SwctlWire, WorkedPayloads)
{
    wirec_instcmd_release rel{};
    rel.respawn = 1;
    WIREC_SET(&rel, 1);
    EXPECT_EQ(encode_hex(rel), "08 01");
    owned<wirec_instcmd_release> rel2;
    ASSERT_EQ(rel2.decode_hex("08 01"), 0);
    EXPECT_EQ(encode_hex(rel2.rec), "08 01");

    wirec_instcmd_console_message msg{};
    msg.text = s("ok\n");
    WIREC_SET(&msg, 1);
    // The first 0a is the tag of field 1, while the last one is the newline inside the three-byte
    // text.
    EXPECT_EQ(encode_hex(msg), "0a 03 6f 6b 0a");
    owned<wirec_instcmd_console_message> m2;
    ASSERT_EQ(m2.decode_hex("0a 03 6f 6b 0a"), 0);
    EXPECT_STREQ(m2->text, "ok\n");

    wirec_instmgr_print_status_info_req info{};
    info.op_id = 5;
    info.cat = 1;
    info.info = s("x");
    info.present[0] = 0x7;
    EXPECT_EQ(encode_hex(info), "08 05 10 01 1a 01 78");
    owned<wirec_instmgr_print_status_info_req> i2;
    ASSERT_EQ(i2.decode_hex("08 05 10 01 1a 01 78"), 0);
    EXPECT_EQ(i2->op_id, 5u);
    EXPECT_EQ(i2->cat, 1u);
    EXPECT_STREQ(i2->info, "x");

    // A background instance: user name, node id, then 20 01 and no argv.
    wirec_instcmd_install_operation_start bg{};
    bg.user_name = s("root");
    // 0x100 is 256, whose low seven bits are zero, so the varint is 80 followed by 256 >> 7 = 2.
    bg.node_id = 0x100;
    bg.respawned = 1;
    bg.present[0] = 0x1 | 0x2 | 0x8;
    EXPECT_EQ(encode_hex(bg), "0a 04 72 6f 6f 74 10 80 02 20 01");
    owned<wirec_instcmd_install_operation_start> bg2;
    ASSERT_EQ(bg2.decode(encode(bg)), 0);
    EXPECT_EQ(bg2->respawned, 1);
    EXPECT_EQ(bg2->argv, nullptr);
    EXPECT_EQ(encode(bg2.rec), encode(bg));
    EXPECT_EQ(bg2->token, nullptr);

    // A release to the background carries its token; the copy it starts
    // shows it in its respawned start.
    rel.token = s("ab");
    WIREC_SET(&rel, 2);
    EXPECT_EQ(encode_hex(rel), "08 01 12 02 61 62");
    owned<wirec_instcmd_release> rel3;
    ASSERT_EQ(rel3.decode_hex("08 01 12 02 61 62"), 0);
    EXPECT_STREQ(rel3->token, "ab");
    bg.token = s("t1");
    WIREC_SET(&bg, 5);
    EXPECT_EQ(encode_hex(bg), "0a 04 72 6f 6f 74 10 80 02 20 01 2a 02 74 31");
    owned<wirec_instcmd_install_operation_start> bg3;
    ASSERT_EQ(bg3.decode(encode(bg)), 0);
    EXPECT_STREQ(bg3->token, "t1");

    // Messages without strings or lists decode and copy without an allocator.
    wirec_instcmd_query_choice_resp choice{}, copy{};
    // The vector from `from_hex` is a temporary that lives until the call has returned. That is
    // long enough, because this record keeps only a number and no pointer into the input.
    ASSERT_EQ(wirec_instcmd_query_choice_resp_decode_ext(&choice, from_hex("08 02").data(), 2, nullptr, nullptr, 0), 0);
    ASSERT_EQ(wirec_instcmd_query_choice_resp_duplicate(&copy, &choice, nullptr, nullptr), 0);
    EXPECT_EQ(copy.choice, 2u);
    EXPECT_TRUE(WIREC_HAS(&copy, 1));

    owned<wirec_instcmd_release> r2;
    ASSERT_EQ(r2.decode_hex("08 02"), 0);
    EXPECT_EQ(r2->respawn, 1) << "varint 2 decodes as 1";
    owned<wirec_instcmd_query_yesno_resp> y;
    ASSERT_EQ(y.decode_hex("08 00"), 0);
    EXPECT_FALSE(WIREC_HAS(&y.rec, 2));
    EXPECT_EQ(y->reason_text, nullptr);
}

TEST(SwctlWire, ArgvIsOneRun)
{
    const char *words[] = {"install", "activate", "pkg-a", "synchronous"};
    wirec_instcmd_install_operation_start start{};
    start.user_name = s("admin");
    start.node_id = 1;
    // The cast only fits the field's type. `start` is a plain struct and not an `owned`, so no
    // release function ever gets these literals.
    start.argv = const_cast<char **>(words);
    start.argc = 4;
    start.present[0] = 0x7;
    owned<wirec_instcmd_install_operation_start> back;
    ASSERT_EQ(back.decode(encode(start)), 0);
    ASSERT_EQ(back->argc, 4u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_STREQ(back->argv[i], words[i]);
    EXPECT_FALSE(WIREC_HAS(&back.rec, 4));

    owned<wirec_instcmd_install_operation_start> split;
    // The input is argv "a", user name "u", argv "b". The second argv entry comes after another
    // field, which breaks the run and fails the decode. What was read before that stays in the
    // record, one word and the user name, and `split` still releases it.
    EXPECT_EQ(split.decode_hex("1a 01 61 0a 01 75 1a 01 62"), WIREC_ERR_MALFORMED);
    EXPECT_STREQ(split->user_name, "u");
    EXPECT_EQ(split->argc, 1u);
}

namespace
{
struct wipe_check {
    std::string seen;
    bool checked = false;
};
void checking_free(void *block, void *user)
{
    auto *w = static_cast<wipe_check *>(user);
    const char *p = static_cast<const char *>(block);
    // The length is given outright because a wiped block is all zeros and would read as an empty C
    // string. Blocks passed here must hold at least 6 bytes, the length of "s3cr3t".
    w->seen.assign(p, 6);
    w->checked = true;
    std::free(block);
}
} // namespace

TEST(SwctlWire, PasswordIsWipedBeforeRelease)
{
    wirec_instcmd_get_password_resp resp{};
    ASSERT_EQ(wirec_instcmd_get_password_resp_decode_ext(&resp, from_hex("0a 06 73 33 63 72 33 74").data(), 8,
                                                         wirec_plain_alloc, nullptr, 0),
              0);
    ASSERT_STREQ(resp.password, "s3cr3t");
    wipe_check w;
    wirec_instcmd_get_password_resp_free_ext(&resp, checking_free, &w, 0);
    // Shows that the free function ran at all; otherwise `seen` would just be its initial empty
    // string.
    ASSERT_TRUE(w.checked);
    EXPECT_EQ(w.seen, std::string(6, '\0'));
    EXPECT_EQ(resp.password, nullptr);
}
