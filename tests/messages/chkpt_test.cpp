// The operation checkpoint, the abort record inside it and the ISSU sync
// record: worked encodings, a full checkpoint through its file, duplicate
// and free with failing allocations, and the ISSU size boundary.
#include "codec_test_util.hpp"
#include "noderoot.h"
#include "opmsg_wire.h"
#include "swd_test_support.h"

#include <cstdio>

using namespace codectest;

// Takes checkpoint records through encode, decode and duplicate, and compares the results with
// literal bytes or with the record that went in. full_chkpt holds both a filled record and the
// arrays that record points into, so it has to stay alive while its c is in use. Decoded or
// duplicated records live in owned objects. expect_same compares two records field by field; for a
// decoded one, expect_same_after_decode first adds the part bits that decoding turns on. The
// failure tests run the same filled record again and again, moving the failing allocation one step
// further each time. The ISSU record is tested separately, at two sizes one byte apart.
CODECTEST_CODEC(wirec_instmgr_chkpt)
CODECTEST_CODEC(wirec_instmgr_fsm_input_chkpt)
CODECTEST_CODEC(wirec_issu_sync_data)
CODECTEST_CODEC(wirec_inst_pkg_list_td)

namespace
{

// Field k has bit (k - 1) % 8 of byte (k - 1) / 8: field 1 is 0x01 in byte 0, field 9 is 0x01 in
// byte 1 and field 16 is 0x80 in byte 1. Bits are added and never cleared, so calls on one record
// add up. There is no range check: k starts at 1 and the array must have a byte for it.
void set_bits(uint8_t *present, std::initializer_list<int> fields)
{
    for (int k : fields)
        present[(k - 1) / 8] |= static_cast<uint8_t>(1u << ((k - 1) % 8));
}

// Storage of a checkpoint whose every part is filled.
struct full_chkpt {
    // These arrays are members and not constructor locals because c keeps plain pointers into
    // them. A copy of the struct would still point into the original's arrays, so build it in
    // place. None of the lists come from an allocator, so c must not be given to a codec's free
    // function.
    uint32_t actions[2] = {2, 3};
    char *pkgs[3] = {s("ncs-mpls-1.0.0"), s("ncs-mgbl-1.0.0"), s("ncs-k9sec-1.0.0")};
    uint32_t repos[3] = {3, 3, 2};
    uint32_t add_ids[2] = {4, 5};
    char *sps[1] = {s("ncs-sp2-r1")};
    uint32_t nodeids[2] = {0x100, 0x810};
    wirec_inst_node_loc locs[2]{};
    char *rpms[2] = {s("ncs-mpls-1.0.0-r1.x86_64.rpm"), s("ncs-mgbl-1.0.0-r1.x86_64.rpm")};
    uint32_t vmtypes[2] = {3, 4};
    char *rpms_a[2] = {s("a-1.rpm"), s("a-2.rpm")};
    wirec_inst_pkg_list_td pkg_list[2]{};
    char *sorted[2] = {s("ncs-mgbl-1.0.0"), s("ncs-mpls-1.0.0")};
    char *deact[1] = {s("ncs-old-1.0.0")};
    char *extract[1] = {s("ncs-x-1.0.0")};
    char *add_names[2] = {s("ncs-mpls-1.0.0"), s("tolv-1.0.0")};
    uint32_t add_repos[2] = {3, 2};
    char *ext_names[1] = {s("ncs-x-1.0.0")};
    uint32_t ext_repos[1] = {3};
    char *issu_rpms[1] = {s("ncs-iso-2.0.0.rpm")};
    // The braces zero the record, so anything the constructor leaves alone, such as is_reload, is
    // 0 or null and compares equal to the same field in a cleared and decoded record.
    wirec_instmgr_chkpt c{};

    full_chkpt()
    {
        c.operation_id = 300;
        c.resume_state = 4;
        c.resume_count = 1;
        // This gives the presence bytes 0x07 and 0x58. Bits 4 to 11 belong to the eight parts and
        // stay clear on purpose: a part with content is written without them.
        set_bits(c.present, {1, 2, 3, 12, 13, 15});
        c.pkg_fmt_ver = s("2.0");
        c.has_fsm_lock = 1;
        c.sync_op = 0;

        auto &in = c.fsm_input;
        // A plain pointer carries no length, so pointer and count must be changed together for
        // each list in this record.
        in.action = actions;
        in.action_cnt = 2;
        in.pkgs = pkgs;
        in.pkgs_cnt = 3;
        in.pkg_repos = repos;
        in.pkg_repos_cnt = 3;
        in.add_ids = add_ids;
        in.add_ids_cnt = 2;
        in.sp_names = sps;
        in.sp_names_cnt = 1;
        // One bit stands for a whole list whatever its length: five lists, five bits.
        set_bits(in.present, {1, 2, 3, 4, 5});

        auto &op = c.fsm_op;
        op.action_index = 1;
        op.system_op = 0;
        op.system_reload = 1;
        op.user_abort = 1;
        op.current_action = 3;
        op.crvm_smu_op = 1;
        // Ten bits for ten fields, although flags such as sdr_reboot keep the value 0. A present
        // zero is encoded, so it differs from an absent field.
        set_bits(op.present, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

        auto &prep = c.fsm_prep_op;
        // The elements become rack 0, slot 0, instance 1 and rack 0, slot 1, instance 2. As they
        // differ, a codec that swapped or repeated elements would fail the comparison.
        for (int i = 0; i < 2; ++i) {
            locs[i].rack = 0;
            locs[i].slot = static_cast<uint32_t>(i);
            locs[i].instance = static_cast<uint32_t>(i + 1);
            set_bits(locs[i].present, {1, 2, 3});
        }
        prep.nodeid_list = nodeids;
        prep.nodeid_list_cnt = 2;
        prep.node_locs = locs;
        prep.node_locs_cnt = 2;
        prep.prepare_only = 0;
        prep.base_iso = s("ncs-mini-x-2.0.0.iso");
        prep.rpms = rpms;
        prep.rpms_cnt = 2;
        prep.vmtypes = vmtypes;
        prep.vmtypes_cnt = 2;
        prep.restart_type = 3;
        set_bits(prep.present, {1, 2, 3, 4, 5, 6, 7});

        auto &swc = c.fsm_swc_input;
        pkg_list[0].pkg_name = s("a-1.0.0");
        pkg_list[0].rpm_names = rpms_a;
        pkg_list[0].rpm_names_cnt = 2;
        pkg_list[0].pkg_type = 6;
        // Bit 2 is set while reserved_2 stays 0, so a zero is written for it. Bit 4 is left out,
        // so nothing is written for field 4.
        set_bits(pkg_list[0].present, {1, 2, 3, 5});
        pkg_list[1].pkg_name = s("b-1.0.0");
        pkg_list[1].pkg_type = 1;
        set_bits(pkg_list[1].present, {1, 2, 3, 5}); // no RPMs: field 3 writes nothing
        swc.swc_restart_type = 1;
        swc.swc_base_iso = s("NONE");
        swc.swc_pkgs = pkgs;
        // The array is shared with fsm_input.pkgs, which counts 3 entries; this list takes just
        // the first two. Two parts of c thus point to the same storage.
        swc.swc_pkgs_cnt = 2;
        swc.is_seq_op = 1;
        swc.cur_pkg_index = 1;
        swc.sorted_pkgs = sorted;
        swc.sorted_pkgs_cnt = 2;
        swc.swc_pkg_list = pkg_list;
        swc.swc_pkg_list_cnt = 2;
        set_bits(swc.present, {1, 2, 3, 4, 5, 6, 7});

        c.fsm_deact_input.deact_pkgs = deact;
        c.fsm_deact_input.deact_pkgs_cnt = 1;
        set_bits(c.fsm_deact_input.present, {1});
        c.fsm_extract_input.extract_input_pkgs = extract;
        c.fsm_extract_input.extract_input_pkgs_cnt = 1;
        set_bits(c.fsm_extract_input.present, {1});

        auto &ab = c.abort_rec;
        ab.reason = 1;
        ab.op_id = 300;
        ab.action = 1;
        ab.pid = 4242;
        ab.nodeid = 0x100;
        ab.func = 5;
        ab.issu_op = 0;
        // Bits 7 and 9 stand for add_info and extract_info. They are left out here for the same
        // reason as the part bits at the top level.
        set_bits(ab.present, {1, 2, 3, 4, 5, 6, 8});
        ab.add_info.pkg_names = add_names;
        ab.add_info.pkg_names_cnt = 2;
        ab.add_info.repo_types = add_repos;
        ab.add_info.repo_types_cnt = 2;
        set_bits(ab.add_info.present, {1, 2});
        ab.extract_info.pkg_names = ext_names;
        ab.extract_info.pkg_names_cnt = 1;
        ab.extract_info.repo_types = ext_repos;
        ab.extract_info.repo_types_cnt = 1;
        set_bits(ab.extract_info.present, {1, 2});

        auto &is = c.fsm_issu_op;
        is.issu_cmd = 3;
        is.issu_base_iso = s("ncs-mini-x-2.0.0.iso");
        is.issu_rpms = issu_rpms;
        is.issu_rpms_cnt = 1;
        is.ha_disabled = 1;
        is.timer_off = 1;
        is.swp_req_type = 4;
        is.swp_vm_type = 4;
        is.issu_last_cmd = 3;
        is.auto_abort_cleanup = 1;
        is.issu_type = 0;
        // Sixteen fields make both presence bytes 0xff. Those not assigned above, such as
        // state_preserve and issu_done, are therefore encoded as zeros.
        set_bits(is.present, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    }
};

// The counts are asserted first so that the loop can't index past the shorter list. A failed
// ASSERT leaves this helper but not the calling test. Two null elements count as equal, a null and
// a text do not.
void expect_strings(char *const *a, uint32_t na, char *const *b, uint32_t nb, const char *what)
{
    ASSERT_EQ(na, nb) << what;
    for (uint32_t i = 0; i < na; ++i)
        EXPECT_STREQ(a[i], b[i]) << what << "[" << i << "]";
}

// Works like expect_strings, for numbers. With both counts 0 neither pointer is read, so null
// lists are fine.
void expect_u32s(const uint32_t *a, uint32_t na, const uint32_t *b, uint32_t nb, const char *what)
{
    ASSERT_EQ(na, nb) << what;
    for (uint32_t i = 0; i < na; ++i)
        EXPECT_EQ(a[i], b[i]) << what << "[" << i << "]";
}

// If either side is null the pointers themselves are compared, so this passes only when both are
// null. A null text and an empty text are thus different, which matters because decoding keeps
// them apart.
void expect_text(const char *a, const char *b, const char *what)
{
    if (a == nullptr || b == nullptr)
        EXPECT_EQ(a, b) << what;
    else
        EXPECT_STREQ(a, b) << what;
}

// These macros expect the two records to be named a and b where they are used. The field path is
// also turned into text, so a failure message names the field.
#define SAME(field) EXPECT_EQ(a.field, b.field) << #field
// The argument is a prefix that ends in a dot: SAME_BITS(fsm_op.) compares a.fsm_op.present with
// b.fsm_op.present, and an empty argument compares the top-level bytes. Whole bytes are compared,
// so bits of undefined fields count too.
#define SAME_BITS(rec) EXPECT_EQ(0, std::memcmp(a.rec present, b.rec present, sizeof a.rec present)) << #rec "present"
#define SAME_TEXT(field) expect_text(a.field, b.field, #field)
#define SAME_STRINGS(l, n) expect_strings(a.l, a.n, b.l, b.n, #l)
#define SAME_U32S(l, n) expect_u32s(a.l, a.n, b.l, b.n, #l)

// Every field of the checkpoint, its parts and their presence bits.
void expect_same(const wirec_instmgr_chkpt &a, const wirec_instmgr_chkpt &b)
{
    SAME(operation_id);
    SAME(resume_state);
    SAME(resume_count);
    SAME_TEXT(pkg_fmt_ver);
    SAME(has_fsm_lock);
    SAME(is_reload);
    SAME(sync_op);
    SAME_BITS();

    SAME_U32S(fsm_input.action, fsm_input.action_cnt);
    SAME_STRINGS(fsm_input.pkgs, fsm_input.pkgs_cnt);
    SAME_U32S(fsm_input.pkg_repos, fsm_input.pkg_repos_cnt);
    SAME_U32S(fsm_input.add_ids, fsm_input.add_ids_cnt);
    SAME_STRINGS(fsm_input.sp_names, fsm_input.sp_names_cnt);
    SAME_BITS(fsm_input.);

    SAME(fsm_op.action_index);
    SAME(fsm_op.system_op);
    SAME(fsm_op.system_reload);
    SAME(fsm_op.sdr_reboot);
    SAME(fsm_op.sdr_reload);
    SAME(fsm_op.instmgr_proc_restart);
    SAME(fsm_op.user_abort);
    SAME(fsm_op.reboot_reload_confirmed);
    SAME(fsm_op.current_action);
    SAME(fsm_op.crvm_smu_op);
    SAME_BITS(fsm_op.);

    SAME_U32S(fsm_prep_op.nodeid_list, fsm_prep_op.nodeid_list_cnt);
    // b is indexed by a's count, so the counts must agree before the loop. If they don't, the
    // assertion leaves expect_same and the later parts go unchecked.
    ASSERT_EQ(a.fsm_prep_op.node_locs_cnt, b.fsm_prep_op.node_locs_cnt);
    for (uint32_t i = 0; i < a.fsm_prep_op.node_locs_cnt; ++i) {
        SAME(fsm_prep_op.node_locs[i].rack);
        SAME(fsm_prep_op.node_locs[i].slot);
        SAME(fsm_prep_op.node_locs[i].instance);
        SAME_BITS(fsm_prep_op.node_locs[i].);
    }
    SAME(fsm_prep_op.prepare_only);
    SAME_TEXT(fsm_prep_op.base_iso);
    SAME_STRINGS(fsm_prep_op.rpms, fsm_prep_op.rpms_cnt);
    SAME_U32S(fsm_prep_op.vmtypes, fsm_prep_op.vmtypes_cnt);
    SAME(fsm_prep_op.restart_type);
    // The filled checkpoint never sets the reserved fields, so these lines check that decode and
    // duplicate leave them zero or null.
    SAME(fsm_prep_op.reserved_8);
    SAME_TEXT(fsm_prep_op.reserved_9);
    SAME(fsm_prep_op.reserved_10);
    SAME_BITS(fsm_prep_op.);

    SAME(fsm_swc_input.swc_restart_type);
    SAME_TEXT(fsm_swc_input.swc_base_iso);
    SAME_STRINGS(fsm_swc_input.swc_pkgs, fsm_swc_input.swc_pkgs_cnt);
    SAME(fsm_swc_input.is_seq_op);
    SAME(fsm_swc_input.cur_pkg_index);
    SAME_STRINGS(fsm_swc_input.sorted_pkgs, fsm_swc_input.sorted_pkgs_cnt);
    // The presence bytes of the elements are not compared. The second element has bit 3 set with
    // no RPM names, which encodes to nothing, so its decoded copy has that bit clear and would
    // differ.
    ASSERT_EQ(a.fsm_swc_input.swc_pkg_list_cnt, b.fsm_swc_input.swc_pkg_list_cnt);
    for (uint32_t i = 0; i < a.fsm_swc_input.swc_pkg_list_cnt; ++i) {
        SAME_TEXT(fsm_swc_input.swc_pkg_list[i].pkg_name);
        SAME(fsm_swc_input.swc_pkg_list[i].reserved_2);
        SAME(fsm_swc_input.swc_pkg_list[i].reserved_4);
        SAME(fsm_swc_input.swc_pkg_list[i].pkg_type);
        SAME_STRINGS(fsm_swc_input.swc_pkg_list[i].rpm_names, fsm_swc_input.swc_pkg_list[i].rpm_names_cnt);
    }
    SAME_BITS(fsm_swc_input.);

    SAME_STRINGS(fsm_deact_input.deact_pkgs, fsm_deact_input.deact_pkgs_cnt);
    SAME_BITS(fsm_deact_input.);
    SAME_STRINGS(fsm_extract_input.extract_input_pkgs, fsm_extract_input.extract_input_pkgs_cnt);
    SAME_BITS(fsm_extract_input.);

    SAME(abort_rec.reason);
    SAME(abort_rec.op_id);
    SAME(abort_rec.action);
    SAME(abort_rec.pid);
    SAME(abort_rec.nodeid);
    SAME(abort_rec.func);
    SAME(abort_rec.issu_op);
    SAME_BITS(abort_rec.);
    SAME_STRINGS(abort_rec.add_info.pkg_names, abort_rec.add_info.pkg_names_cnt);
    SAME_U32S(abort_rec.add_info.repo_types, abort_rec.add_info.repo_types_cnt);
    SAME_BITS(abort_rec.add_info.);
    SAME_STRINGS(abort_rec.extract_info.pkg_names, abort_rec.extract_info.pkg_names_cnt);
    SAME_U32S(abort_rec.extract_info.repo_types, abort_rec.extract_info.repo_types_cnt);
    SAME_BITS(abort_rec.extract_info.);

    SAME(fsm_issu_op.issu_cmd);
    SAME_TEXT(fsm_issu_op.issu_base_iso);
    SAME_STRINGS(fsm_issu_op.issu_rpms, fsm_issu_op.issu_rpms_cnt);
    SAME(fsm_issu_op.ha_disabled);
    SAME(fsm_issu_op.state_preserve);
    SAME(fsm_issu_op.timer_off);
    SAME(fsm_issu_op.abort_disabled);
    SAME(fsm_issu_op.swp_req_type);
    SAME(fsm_issu_op.step_by_step);
    SAME(fsm_issu_op.swp_vm_type);
    SAME(fsm_issu_op.issu_swp_update_done);
    SAME(fsm_issu_op.issu_swp_update_sent);
    SAME(fsm_issu_op.issu_done);
    SAME(fsm_issu_op.issu_last_cmd);
    SAME(fsm_issu_op.auto_abort_cleanup);
    SAME(fsm_issu_op.issu_type);
    SAME_BITS(fsm_issu_op.);
}

// The daemon sets the bits of the parts' fields, never those of the parts
// themselves; a decoded checkpoint has them set for every part written.
void expect_same_after_decode(const wirec_instmgr_chkpt &written, const wirec_instmgr_chkpt &read)
{
    // The copy is shallow: w shares every pointer with written. That is enough, as only presence
    // bytes inside w change and w is never released.
    wirec_instmgr_chkpt w = written;
    set_bits(w.present, {4, 5, 6, 7, 8, 9, 10, 11});
    set_bits(w.abort_rec.present, {7, 9});
    expect_same(w, read);
}

} // namespace

TEST(Chkpt, WorkedEncodings)
{
    wirec_instmgr_chkpt c{};
    c.operation_id = 300;
    c.resume_state = 4;
    c.resume_count = 1;
    set_bits(c.present, {1, 2, 3});
    // A tag is the field number times 8 plus the wire type, so 08 is field 1 as a varint. 300 is
    // split into groups of seven bits, low group first: 0x2c with the continuation bit gives ac,
    // then 2 gives 02. Fields 2 and 3 follow as 10 04 and 18 01.
    EXPECT_EQ(encode_hex(c), "08 ac 02 10 04 18 01");
    owned<wirec_instmgr_chkpt> c2;
    ASSERT_EQ(c2.decode_hex("08 ac 02 10 04 18 01"), 0);
    EXPECT_EQ(c2->operation_id, 300u);
    EXPECT_EQ(c2->resume_state, 4u);
    EXPECT_EQ(c2->resume_count, 1u);
    EXPECT_EQ(encode_hex(c2.rec), "08 ac 02 10 04 18 01");

    // The parts' lists: n elements of one field, then n of its companion.
    full_chkpt f;
    // Nine bytes in hex with spaces take 9 * 3 - 1 = 26 characters. They are the actions 2 and 3,
    // then the tag 12, the length 0e for the 14 characters of the first package name, and its
    // first letters "ncs".
    EXPECT_EQ(encode_hex(f.c.fsm_input).substr(0, 26), "08 02 08 03 12 0e 6e 63 73");
    wirec_instmgr_fsm_input_chkpt in{};
    char *two[] = {s("a"), s("b")};
    uint32_t repos[] = {2, 3};
    in.pkgs = two;
    in.pkgs_cnt = 2;
    in.pkg_repos = repos;
    in.pkg_repos_cnt = 2;
    set_bits(in.present, {2, 3});
    // Both names come before the first repo, so a name and its repo are matched by position in
    // their lists and not by standing next to each other in the data.
    EXPECT_EQ(encode_hex(in), "12 01 61 12 01 62 18 02 18 03");

    // An element of pkg_list writes field 2 (0) and never field 4.
    wirec_inst_pkg_list_td el{};
    el.pkg_name = s("p");
    el.pkg_type = 6;
    set_bits(el.present, {1, 2, 3, 5});
    // Bit 3 is set but there are no RPM names, so the bytes go straight from field 2 (10 00) to
    // field 5 (28 06).
    EXPECT_EQ(encode_hex(el), "0a 01 70 10 00 28 06");
}

TEST(Chkpt, RoundTripThroughTheFile)
{
    swdtest::TempRoot root;
    full_chkpt f;
    std::vector<uint8_t> buf(WIREC_INSTMGR_CHKPT_MAX_SIZE, 0);
    // The result is the length the record needs, even if the buffer is shorter. Checking n against
    // the maximum is therefore what shows that buf holds the whole record.
    uint64_t n = wirec_instmgr_chkpt_encode_ext(&f.c, buf.data(), buf.size(), nullptr, nullptr, 0);
    ASSERT_GT(n, 0u);
    ASSERT_LE(n, WIREC_INSTMGR_CHKPT_MAX_SIZE);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + static_cast<long>(n)), encode(f.c));

    // The list of pkgs (tag 12) comes whole before its companion (tag 18).
    const bytes in = encode(f.c.fsm_input);
    std::vector<uint8_t> tags;
    for (size_t i = 0; i < in.size();) {
        tags.push_back(in[i]);
        // A varint entry is stepped over as tag plus one byte, a text as tag, length byte and
        // contents: 12 0e moves on by 16. This works because the field numbers here are below 16
        // and the values and lengths below 128, so each takes one byte.
        i += (in[i] & 7) == 0 ? 2 : 2 + in[i + 1];
    }
    EXPECT_EQ(to_hex(tags), "08 08 12 12 12 18 18 18 20 20 2a");

    swdtest::make_dirs(root.path("/var/log/install/instdb"));
    const std::string tmp = swd::root_path("/var/log/install/instdb/operation_checkpoint.tmp");
    const std::string final_path = swd::root_path("/var/log/install/instdb/operation_checkpoint");
    FILE *out = std::fopen(tmp.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(buf.data(), 1, n, out), n);
    // Buffered data may reach the file only at fclose, so a write error can first show here.
    // Renaming comes after it so that the final name never stands for a half-written file.
    ASSERT_EQ(std::fclose(out), 0);
    ASSERT_EQ(std::rename(tmp.c_str(), final_path.c_str()), 0);

    const std::string content = swdtest::read_file(final_path);
    ASSERT_EQ(content.size(), n);
    owned<wirec_instmgr_chkpt> back;
    ASSERT_EQ(back.decode(bytes(content.begin(), content.end())), 0);
    expect_same_after_decode(f.c, back.rec);
    EXPECT_EQ(back->fsm_swc_input.swc_pkg_list[1].rpm_names_cnt, 0u);
    EXPECT_FALSE(WIREC_HAS(&back->fsm_swc_input.swc_pkg_list[1], 3));

    owned<wirec_instmgr_chkpt> copy;
    // The source is the decoded record and not f.c: its part bits are already set, so the copy can
    // be compared with expect_same directly.
    ASSERT_EQ(wirec_instmgr_chkpt_duplicate(&copy.rec, &back.rec, wirec_plain_alloc, nullptr), 0);
    expect_same(back.rec, copy.rec);
    EXPECT_EQ(encode(copy.rec), encode(back.rec));
}

// A failure at any one allocation of duplicate is reported as -4, leaves the
// failed field null (its bit clear, or a null element in a list), completes
// every other field, and the copy is still released cleanly.
TEST(Chkpt, DuplicateWithEachAllocationFailing)
{
    full_chkpt f;
    // The first pass lets every allocation succeed and just counts them; the loop below then fails
    // them one at a time, from index 0 to total - 1.
    failing_alloc probe;
    {
        owned<wirec_instmgr_chkpt> copy;
        ASSERT_EQ(wirec_instmgr_chkpt_duplicate(&copy.rec, &f.c, failing_alloc::alloc, &probe), 0);
    }
    const long total = probe.calls;
    // With a count of zero the loop would pass without testing anything, so a plausible minimum is
    // demanded first.
    ASSERT_GT(total, 30);
    const bytes whole = encode(f.c);
    for (long k = 0; k < total; ++k) {
        failing_alloc fail{k};
        owned<wirec_instmgr_chkpt> copy;
        EXPECT_EQ(wirec_instmgr_chkpt_duplicate(&copy.rec, &f.c, failing_alloc::alloc, &fail), WIREC_ERR_NO_MEMORY)
            << "allocation " << k;
        // pkg_fmt_ver is the last thing to be allocated. A failure at an earlier index must leave
        // it copied, while at total - 1 it is the very text that fails.
        if (k < total - 1) {
            EXPECT_STREQ(copy->pkg_fmt_ver, "2.0") << "duplicate goes on after a failure at " << k;
        }
        // Whatever was lost has to show as missing bytes; an equal length would mean that the
        // failure left no mark on the copy.
        EXPECT_LT(encode(copy.rec).size(), whole.size()) << "allocation " << k;
    }
    owned<wirec_instmgr_chkpt> none;
    // Without an allocator each text and list fails, so pointer and presence bit must both end up
    // cleared while the numbers still arrive.
    EXPECT_EQ(wirec_instmgr_chkpt_duplicate(&none.rec, &f.c, nullptr, nullptr), WIREC_ERR_NO_MEMORY);
    EXPECT_EQ(none->fsm_input.pkgs, nullptr);
    EXPECT_FALSE(WIREC_HAS(&none->fsm_input, 2));
    EXPECT_EQ(none->fsm_op.current_action, 3u) << "scalars are still copied";
}

TEST(Chkpt, DecodeWithEachAllocationFailingIsReleasable)
{
    full_chkpt f;
    const bytes whole = encode(f.c);
    // No count is taken beforehand: k grows until a decode gets through without reaching its
    // failing allocation.
    for (long k = 0;; ++k) {
        failing_alloc fail{k};
        owned<wirec_instmgr_chkpt> back;
        int32_t rc =
            wirec_instmgr_chkpt_decode_ext(&back.rec, whole.data(), whole.size(), failing_alloc::alloc, &fail, 0);
        // Calls are numbered from 0, so calls <= k means that call k never took place and the
        // decode must have succeeded. If a decode needs 3 allocations, rounds 0 to 2 fail and
        // round 3 ends the loop.
        if (fail.calls <= k) {
            EXPECT_EQ(rc, 0);
            break;
        }
        EXPECT_EQ(rc, WIREC_ERR_NO_MEMORY) << "allocation " << k;
    }
}

TEST(IssuSync, SizesAndBoundary)
{
    wirec_issu_sync_data d{};
    d.op_id = 12;
    d.ha_disabled = 1;
    d.issu_type = 1;
    set_bits(d.present, {1, 4, 5, 6, 7, 8, 9, 10, 11});
    // Nine fields of two bytes each make 18 bytes, a number used again below. The two ones are
    // fields 4 and 11, for ha_disabled and issu_type; fields 5 to 10 are present zeros.
    EXPECT_EQ(encode_hex(d), "08 0c 20 01 28 00 30 00 38 00 40 00 48 00 50 00 58 01");

    // A base ISO name sized so that the record is exactly 8672 bytes, then 8673.
    for (size_t want : {size_t{8672}, size_t{8673}}) {
        // 18 bytes go to the numeric fields and 3 to the name's tag and two-byte length. For 8672
        // that leaves 8651 characters, and any length from 128 to 16383 takes two bytes.
        std::string iso(want - 18 - 3, 'i');
        // d only borrows this text, which ends with the round. base_iso has to be set anew before
        // d is encoded again, as happens after the loop.
        d.base_iso = iso.data();
        WIREC_SET(&d, 2);
        bytes buf(WIREC_ISSU_SYNC_DATA_MAX_SIZE, 0);
        uint64_t n = wirec_issu_sync_data_encode_ext(&d, buf.data(), buf.size(), nullptr, nullptr, 0);
        EXPECT_EQ(n, want);
        // Encoding gives no error for a record that is too large. It returns the needed length,
        // and comparing that with the maximum is up to the caller.
        if (n <= WIREC_ISSU_SYNC_DATA_MAX_SIZE) {
            owned<wirec_issu_sync_data> back;
            ASSERT_EQ(back.decode(buf), 0);
            EXPECT_EQ(std::string(back->base_iso), iso);
            EXPECT_EQ(back->issu_type, 1u);
        } else {
            EXPECT_GT(n, WIREC_ISSU_SYNC_DATA_MAX_SIZE) << "refused by the writer";
        }
    }

    char *rpms[] = {s("r1.rpm"), s("r2.rpm")};
    d.base_iso = s("x.iso");
    d.rpms = rpms;
    d.rpm_count = 2;
    d.is_deact = 1;
    // The bits set earlier still stand, so is_deact needs none here: it was already present as one
    // of the zeros in fields 5 to 10.
    set_bits(d.present, {2, 3});
    owned<wirec_issu_sync_data> back;
    ASSERT_EQ(back.decode(encode(d)), 0);
    ASSERT_EQ(back->rpm_count, 2u);
    EXPECT_STREQ(back->rpms[1], "r2.rpm");
    EXPECT_EQ(back->is_deact, 1);
}
