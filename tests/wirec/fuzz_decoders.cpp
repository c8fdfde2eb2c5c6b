// libFuzzer target over every decoder of the system and of the outside
// records: the first byte of an input picks the decoder, the rest is the
// data. A record that decodes is duplicated and
// re-encoded, and must re-encode to the same bytes and decode again; every
// record, decoded or not, is then released. Allocation failures are injected
// on a byte of the input so the partial-record paths are exercised too.
#include "opmsg_wire.h"
#include "swctl_wire.h"
#include "wirec_capi.h"
#include "wirec_inst_admin.h"
#include "wirec_inst_sync.h"
#include "wirec_pkgdist.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Each row of the entries table reduces one record type to a size and four calls on untyped
// pointers, so that check can drive them all through the same steps. LLVMFuzzerTestOneInput picks
// a row and hands check the remaining bytes. There the input is decoded with a working allocator,
// then with none, then, if it has any bytes, with one that fails at a chosen request. A broken
// rule ends in std::abort, which libFuzzer reports as a crash. Since record frees only its own
// block, what a decode or duplicate allocated must go through the row's release first.
struct entry {
    const char *name;
    size_t size;
    int32_t (*decode)(void *, const uint8_t *, size_t, wirec_alloc_fn, void *);
    uint64_t (*encode)(const void *, void *, uint64_t);
    int32_t (*duplicate)(void *, const void *, wirec_alloc_fn, void *);
    void (*release)(void *);
};

// Type-erased calls into the four codec functions of T.
template <class T, int32_t (*D)(T *, const void *, uint64_t, wirec_alloc_fn, void *, uint32_t)>
int32_t decode_as(void *m, const uint8_t *d, size_t n, wirec_alloc_fn a, void *u)
{
    return D(static_cast<T *>(m), d, n, a, u, 0);
}

template <class T, uint64_t (*E)(const T *, void *, uint64_t, wirec_span *, uint32_t *, uint32_t)>
uint64_t encode_as(const void *m, void *b, uint64_t n)
{
    return E(static_cast<const T *>(m), b, n, nullptr, nullptr, 0);
}

template <class T, int32_t (*C)(T *, const T *, wirec_alloc_fn, void *)>
int32_t duplicate_as(void *d, const void *s, wirec_alloc_fn a, void *u)
{
    return C(static_cast<T *>(d), static_cast<const T *>(s), a, u);
}

template <class T, void (*F)(T *, wirec_free_fn, void *, uint32_t)> void release_as(void *m)
{
    // Releasing is tied to wirec_plain_free whichever allocator filled the record, so
    // failing_alloc has to hand out memory that this function accepts.
    F(static_cast<T *>(m), wirec_plain_free, nullptr, 0);
}

// clang-format off
#define FUZZ_ENTRY(T)                                                                                                  \
    entry{#T, sizeof(T), decode_as<T, T##_decode_ext>, encode_as<T, T##_encode_ext>, duplicate_as<T, T##_duplicate>,   \
          release_as<T, T##_free_ext>}
// clang-format on

const entry entries[] = {
    FUZZ_ENTRY(wirec_instmsg_mgr_msg),
    FUZZ_ENTRY(wirec_instmsg_mgr_swc_begin),
    FUZZ_ENTRY(wirec_instmsg_mgr_v2_partition_info),
    FUZZ_ENTRY(wirec_instmsg_agt_msg),
    FUZZ_ENTRY(wirec_instmsg_agt_swc_go),
    FUZZ_ENTRY(wirec_instmsg_agt_deact_prechk),
    FUZZ_ENTRY(wirec_instmsg_agt_v2_partition_info),
    FUZZ_ENTRY(wirec_instmgr_abort),
    FUZZ_ENTRY(wirec_instmgr_abort_add),
    FUZZ_ENTRY(wirec_instmgr_abort_extract),
    FUZZ_ENTRY(wirec_instmgr_chkpt),
    FUZZ_ENTRY(wirec_instmgr_fsm_input_chkpt),
    FUZZ_ENTRY(wirec_instmgr_fsm_op_chkpt),
    FUZZ_ENTRY(wirec_instmgr_fsm_prep_op_chkpt),
    FUZZ_ENTRY(wirec_inst_pkg_list_td),
    FUZZ_ENTRY(wirec_instmgr_fsm_swc_input_chkpt),
    FUZZ_ENTRY(wirec_instmgr_fsm_deact_input_chkpt),
    FUZZ_ENTRY(wirec_instmgr_fsm_extract_input_chkpt),
    FUZZ_ENTRY(wirec_instmgr_fsm_issu_op_chkpt),
    FUZZ_ENTRY(wirec_issu_sync_data),
    FUZZ_ENTRY(wirec_install_dx_bool),
    FUZZ_ENTRY(wirec_install_dx_uint32),
    FUZZ_ENTRY(wirec_install_dx_uint64),
    FUZZ_ENTRY(wirec_install_dx_string),
    FUZZ_ENTRY(wirec_install_dx_file),
    FUZZ_ENTRY(wirec_install_dx_file_list),
    FUZZ_ENTRY(wirec_install_dx_proc_dll),
    FUZZ_ENTRY(wirec_install_dx_proc),
    FUZZ_ENTRY(wirec_install_dx_proc_list),
    FUZZ_ENTRY(wirec_instcmd_install_operation_start),
    FUZZ_ENTRY(wirec_instcmd_query_choice_req),
    FUZZ_ENTRY(wirec_instcmd_query_choice_resp),
    FUZZ_ENTRY(wirec_instcmd_query_yesno_req),
    FUZZ_ENTRY(wirec_instcmd_query_yesno_resp),
    FUZZ_ENTRY(wirec_instcmd_get_password_req),
    FUZZ_ENTRY(wirec_instcmd_get_password_resp),
    FUZZ_ENTRY(wirec_instcmd_console_message),
    FUZZ_ENTRY(wirec_instcmd_release),
    FUZZ_ENTRY(wirec_instmgr_print_status_info_req),
    FUZZ_ENTRY(wirec_pkgdist_ctrl_msg_hdr),
    FUZZ_ENTRY(wirec_pkgdist_ctrl_msg),
    FUZZ_ENTRY(wirec_pkgdist_file_send_ctrl),
    FUZZ_ENTRY(wirec_pkgdist_data_msg_hdr),
    FUZZ_ENTRY(wirec_pkgdist_data_send_req),
    FUZZ_ENTRY(wirec_pkgdist_data_send_req_single),
    FUZZ_ENTRY(wirec_pkgdist_data_send_req_done),
    FUZZ_ENTRY(wirec_pkgdist_data_send_file_info),
    FUZZ_ENTRY(wirec_pkgdist_data_send_segment),
    FUZZ_ENTRY(wirec_pkgdist_data_send_miss_done),
    FUZZ_ENTRY(wirec_capi_header),
    FUZZ_ENTRY(wirec_msgchan_endpoint),
    FUZZ_ENTRY(wirec_inst_sync_file),
    FUZZ_ENTRY(wirec_inst_sync_fl),
    FUZZ_ENTRY(wirec_inst_sync_mfl),
    FUZZ_ENTRY(wirec_inst_node_loc),
    FUZZ_ENTRY(wirec_sp_detail),
    FUZZ_ENTRY(wirec_serv_packs),
    FUZZ_ENTRY(wirec_inst_sw_profile_pkg),
    FUZZ_ENTRY(wirec_inst_sw_profile),
    FUZZ_ENTRY(wirec_inst_sw_profile_loc),
    FUZZ_ENTRY(wirec_inst_sw_profile_sdr),
    FUZZ_ENTRY(wirec_inst_sw_profile_sdr_ext),
};

// Fails one request, counted from 0: with fail_at 3 the first three succeed, the fourth gets null
// and later ones succeed again.
struct failing {
    long fail_at;
    long calls = 0;
};

void *failing_alloc(uint64_t size, void *user)
{
    auto *f = static_cast<failing *>(user);
    if (f->calls++ == f->fail_at)
        return nullptr;
    // malloc(0) may return null, which the codec would take for a failure that was not injected.
    return std::malloc(size ? size : 1);
}

// Record storage, aligned for any member and filled with garbage so that
// decode has to clear it.
struct record {
    std::unique_ptr<std::max_align_t[]> mem;
    // The extra unit rounds up: with 32-byte units, 40 bytes need 40 / 32 + 1 = 2 units.
    explicit record(size_t size) : mem(new std::max_align_t[size / sizeof(std::max_align_t) + 1])
    {
        std::memset(mem.get(), 0xa5, size);
    }
    void *get() { return mem.get(); }
};

std::vector<uint8_t> encode(const entry &e, const void *rec)
{
    // The first pass has no buffer and only measures; the second must report exactly that length,
    // also when it is 0.
    std::vector<uint8_t> out(e.encode(rec, nullptr, 0));
    if (e.encode(rec, out.data(), out.size()) != out.size())
        std::abort();
    return out;
}

void check(const entry &e, const uint8_t *data, size_t size)
{
    record rec(e.size);
    int32_t rc = e.decode(rec.get(), data, size, wirec_plain_alloc, nullptr);
    // Zero is success and -1 to -4 are the permitted errors; anything else aborts, so a new error
    // code needs this range widened.
    if (rc < -4 || rc > 0)
        std::abort();

    record copy(e.size);
    // Runs even after a failed decode, because a partial record must also be fit to duplicate; the
    // result is only judged when the decode succeeded.
    int32_t drc = e.duplicate(copy.get(), rec.get(), wirec_plain_alloc, nullptr);
    if (rc == 0) {
        if (drc != 0)
            std::abort();
        std::vector<uint8_t> once = encode(e, rec.get());
        // Both comparisons are with the record's own first encoding, not with the input, which may
        // spell the same record in other bytes.
        if (encode(e, copy.get()) != once) {
            std::fprintf(stderr, "%s: duplicate encodes differently\n", e.name);
            std::abort();
        }
        record again(e.size);
        if (e.decode(again.get(), once.data(), once.size(), wirec_plain_alloc, nullptr) != 0 ||
            encode(e, again.get()) != once) {
            std::fprintf(stderr, "%s: re-encoding does not decode to the same record\n", e.name);
            std::abort();
        }
        e.release(again.get());
    } else {
        encode(e, rec.get()); // a partial record is still safe to walk
    }
    // A pointer shared between the copy and its source would be freed by both of these releases.
    e.release(copy.get());
    e.release(rec.get());
    e.release(rec.get()); // free may run twice

    record none(e.size);
    // The status is ignored: what counts is that the call returns and leaves a record that release
    // accepts.
    e.decode(none.get(), data, size, nullptr, nullptr);
    e.release(none.get());

    if (size > 0) {
        // Either index is valid from one byte on. With 5 bytes, data[2] steers the decode and
        // data[4] the duplicate; a value of 0x13 gives 19 % 16 = 3, the fourth request. If fewer
        // requests are made, nothing fails.
        failing f{data[size / 2] % 16};
        record partial(e.size);
        e.decode(partial.get(), data, size, failing_alloc, &f);
        record pcopy(e.size);
        // A counter of its own, so the duplicate's requests are numbered from 0 again whatever the
        // decode used up.
        failing g{data[size - 1] % 16};
        e.duplicate(pcopy.get(), partial.get(), failing_alloc, &g);
        e.release(pcopy.get());
        e.release(partial.get());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // One byte reaches at most 256 rows. Inserting a row in the middle shifts the decoder that a
    // saved input selects. An input of one byte tests decoding of empty data.
    check(entries[data[0] % (sizeof entries / sizeof entries[0])], data + 1, size - 1);
    return 0;
}
