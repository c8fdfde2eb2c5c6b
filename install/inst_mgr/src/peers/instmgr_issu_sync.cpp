// The ISSU sync file: one wirec_issu_sync_data record that the old primary
// writes before the switch-over and the new instance reads back into gl and
// the operation record.
#include "peers/instmgr_issu.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_op_kinds.h"
#include "inst_string_list.h"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
// Shared by the writer and the reader, so both instances resolve the same location under the root.
std::string sync_path()
{
    return swd::root_path(INSTMGR_ISSU_SYNC_FILE);
}

// The record of the table of the sync file, pointing into the operation
// record (nothing is copied).
wirec_issu_sync_data record_of(const instmgr_fsm_operation &op)
{
    const instmgr_fsm_issu_op &issu = op.fsm_issu_op;
    // Zeroed first, so a field that is skipped below stays null or 0 and its presence bit stays
    // clear.
    wirec_issu_sync_data d{};
    d.op_id = gl.operation_id;
    WIREC_SET(&d, 1);
    // Fields 2 and 3 are optional: without a base image or a package list the bit isn't set, and
    // restore then leaves the reader's own values as they are.
    if (issu.issu_base_iso != nullptr) {
        d.base_iso = issu.issu_base_iso;
        WIREC_SET(&d, 2);
    }
    if (issu.issu_rpms != nullptr) {
        d.rpms = issu.issu_rpms;
        d.rpm_count = issu.issu_rpm_cnt;
        WIREC_SET(&d, 3);
    }
    // Each option is reduced to 0 or 1. An issu_deact of 4 goes out as 1, which matters because
    // restore tests is_deact for being exactly 1.
    d.ha_disabled = issu.ha_disabled != 0;
    d.state_preserve = issu.state_preserve != 0;
    d.timer_off = issu.timer_off != 0;
    d.abort_disabled = issu.abort_disabled != 0;
    d.step_by_step = issu.step_by_step != 0;
    d.is_deact = issu.issu_deact != 0;
    d.auto_abort_cleanup = issu.auto_abort_cleanup != 0;
    d.issu_type = issu.issu_type;
    // The numbers 4 to 11 cover the eight values assigned just above, which are sent even when
    // they are 0. A new field needs its own number and a change to this range.
    for (uint32_t k = 4; k <= 11; ++k)
        WIREC_SET(&d, k);
    return d;
}

// Leaves a null list with a count of 0, so make_groups can attach a new one and a repeated call
// has no stale pointer to free.
void free_groups(instmgr_fsm_swc_input &swc)
{
    instmgr_free_pkg_groups(&swc.swc_pkg_list, static_cast<int32_t>(swc.swc_pkg_list_cnt));
    swc.swc_pkg_list = nullptr;
    swc.swc_pkg_list_cnt = 0;
}

// One sub-operation per package, named by the package and holding it alone.
bool make_groups(instmgr_fsm_swc_input &swc, char **pkgs, uint32_t count)
{
    // A count of 0 still allocates one element, because calloc may return null for a size of 0 and
    // that would look like a lack of memory. The list count stays 0 in that case.
    auto *groups = static_cast<instmgr_pkg_group *>(std::calloc(count ? count : 1, sizeof(instmgr_pkg_group)));
    if (groups == nullptr)
        return false;
    // Attached before it is filled, so the operation record owns the list even if a later
    // allocation fails.
    swc.swc_pkg_list = groups;
    for (uint32_t i = 0; i < count; ++i) {
        instmgr_pkg_group &g = groups[i];
        g.pkg_type = 0;
        g.pkg_name = ::strdup(pkgs[i]);
        g.rpm_names = static_cast<char **>(std::calloc(1, sizeof(char *)));
        if (g.rpm_names != nullptr)
            g.rpm_names[0] = ::strdup(pkgs[i]);
        // Counts the group before its strings are checked, so that a half-built one is still
        // covered by the list when it is freed. If the third of five fails, the count is 3 and the
        // last two, still zeroed, are left out.
        swc.swc_pkg_list_cnt = i + 1;
        if (g.pkg_name == nullptr || g.rpm_names == nullptr || g.rpm_names[0] == nullptr)
            return false;
        // Set only once the single name exists, so rpm_cnt never promises an entry that is null.
        g.rpm_cnt = 1;
    }
    return true;
}

// Field 2: the record's base image and the software change's.
uint64_t restore_base_iso(instmgr_fsm_operation &op, const char *iso)
{
    // The old strings go first, as the record owns both. The ISSU part and the software change
    // each get their own copy, because each pointer is freed separately.
    std::free(op.fsm_issu_op.issu_base_iso);
    std::free(op.fsm_swc_input.swc_base_iso);
    op.fsm_issu_op.issu_base_iso = ::strdup(iso);
    op.fsm_swc_input.swc_base_iso = ::strdup(iso);
    if (op.fsm_issu_op.issu_base_iso == nullptr || op.fsm_swc_input.swc_base_iso == nullptr) {
        INSTMGR_LOG("Failed to allocate memory in function %s:%d\n", "instmgr_issu_sync_read", __LINE__);
        return INSTMGR_RC_NOMEM;
    }
    return 0;
}

// Field 3: the ISSU package list, the software change's copy of it and its
// sub-operations.
uint64_t restore_pkgs(instmgr_fsm_operation &op, char **rpms, uint32_t count)
{
    instmgr_fsm_issu_op &issu = op.fsm_issu_op;
    instmgr_fsm_swc_input &swc = op.fsm_swc_input;
    // The lists are freed with their old counts, which is why the counts are zeroed only
    // afterwards. From there on a failure leaves counts that don't exceed what was copied.
    inst_free_string_list(issu.issu_rpm_cnt, &issu.issu_rpms);
    inst_free_string_list(swc.swc_pkg_cnt, &swc.swc_pkgs);
    free_groups(swc);
    issu.issu_rpm_cnt = 0;
    swc.swc_pkg_cnt = 0;
    if (uint64_t rc = inst_dup_string_list(count, rpms, &issu.issu_rpms); rc != 0) {
        INSTMGR_LOG("Error in %s(), failed to allocate string\n", "instmgr_issu_sync_read");
        return rc;
    }
    // Raised only after the copy succeeded; the count of the software change's list below follows
    // the same rule.
    issu.issu_rpm_cnt = count;
    if (uint64_t rc = inst_dup_string_list(count, rpms, &swc.swc_pkgs); rc != 0) {
        INSTMGR_LOG("Error in %s(), failed to allocate SWC string\n", "instmgr_issu_sync_read");
        return rc;
    }
    swc.swc_pkg_cnt = count;
    if (!make_groups(swc, rpms, count)) {
        INSTMGR_LOG("Error in %s(), failed to allocate SWC string\n", "instmgr_issu_sync_read");
        return INSTMGR_RC_NOMEM;
    }
    return 0;
}

// Copies the decoded record into gl and the operation record. It takes copies of the strings,
// because the caller frees the decoded record right afterwards. A failure returns early and leaves
// the fields already set in place, so the caller has to discard the operation.
uint64_t restore(instmgr_fsm_operation &op, const wirec_issu_sync_data &d)
{
    gl.operation_id = d.op_id;
    // Both the presence bit and the pointer are checked, since strdup in restore_base_iso must not
    // be given null.
    if (WIREC_HAS(&d, 2) && d.base_iso != nullptr)
        if (uint64_t rc = restore_base_iso(op, d.base_iso); rc != 0)
            return rc;
    if (WIREC_HAS(&d, 3))
        if (uint64_t rc = restore_pkgs(op, d.rpms, d.rpm_count); rc != 0)
            return rc;
    instmgr_fsm_issu_op &issu = op.fsm_issu_op;
    // These are taken without looking at their presence bits, as record_of sets the bits for all
    // of them.
    issu.ha_disabled = d.ha_disabled;
    issu.state_preserve = d.state_preserve;
    issu.timer_off = d.timer_off;
    issu.abort_disabled = d.abort_disabled;
    issu.step_by_step = d.step_by_step;
    issu.issu_deact = d.is_deact;
    issu.auto_abort_cleanup = d.auto_abort_cleanup;
    issu.issu_type = d.issu_type;
    // The action isn't stored in the file but derived from is_deact: 1 selects the action for
    // removing software, any other value the one for adding it.
    op.fsm_op.current_action =
        instmgr_op_kind_action_of_change(d.is_deact == 1 ? INSTMGR_SW_CHANGE_REMOVES : INSTMGR_SW_CHANGE_ADDS);
    INSTMGR_LOG("%s: FSM_OP.current_action set to de/activate %d type\n", "instmgr_issu_sync_read",
                op.fsm_op.current_action);
    return 0;
}
} // namespace

extern "C" uint64_t instmgr_issu_sync_write(void)
{
    if (gl.fctx == nullptr) {
        INSTMGR_LOG("Error: gl.fctx is NULL in %s\n", "instmgr_issu_sync_write");
        return 0;
    }
    // The record borrows the operation's strings and lists, so it is used only within this call
    // and must not be freed like a decoded one.
    wirec_issu_sync_data d = record_of(*gl.fctx);
    std::vector<uint8_t> buf(WIREC_ISSU_SYNC_DATA_MAX_SIZE, 0);
    uint64_t n = wirec_issu_sync_data_encode_ext(&d, buf.data(), buf.size(), nullptr, nullptr, 0);
    INSTMGR_LOG("ISSU sync hint_size(%ld), encode_size(%ld)\n", static_cast<long>(buf.size()), static_cast<long>(n));
    // A result above the buffer size is the space the record would have needed. It is refused
    // here, before the file is touched, so an earlier sync file stays as it was.
    if (n > buf.size()) {
        INSTMGR_LOG("Error: %s hint size %ld too small, %ld needed\n", "instmgr_issu_sync_write",
                    static_cast<long>(buf.size()), static_cast<long>(n));
        return INSTMGR_RC_FAILED;
    }
    // A state file: a torn sync file would make the new instance abort the
    // ISSU, so it is replaced whole.
    std::string path = sync_path();
    INSTMGR_LOG("Open file for data sync from V1 to V2\n");
    // atomic_write_file reports through this how far it got, which only serves to tell a failed
    // creation from a later failure in the log. Both return the errno-based code.
    swd::WriteStage stage = swd::WriteStage::create;
    int e =
        swd::atomic_write_file(path, {reinterpret_cast<const char *>(buf.data()), n}, INSTMGR_INSTDB_FILE_MODE, &stage);
    if (e != 0 && stage == swd::WriteStage::create) {
        INSTMGR_LOG("ERROR! %s failed to create %s file %d:[%s]\n", "instmgr_issu_sync_write", INSTMGR_ISSU_SYNC_FILE,
                    e, std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    if (e != 0) {
        INSTMGR_LOG("ERROR! %s failed to write chkpt data, rc=%d\n", "instmgr_issu_sync_write", e);
        return INSTMGR_RC_ERRNO(e);
    }
    INSTMGR_LOG("ISSU sync: wrote %ld bytes to %s\n", static_cast<long>(n), INSTMGR_ISSU_SYNC_FILE);
    return 0;
}

// Reads the whole file, decodes it and hands the result to restore. A null gl.fctx returns 0 with
// nothing read, so a caller that relies on the data must create the record first, as take_over
// does.
extern "C" uint64_t instmgr_issu_sync_read(void)
{
    if (gl.fctx == nullptr) {
        INSTMGR_LOG("Error: gl.fctx is NULL in %s\n", "instmgr_issu_sync_read");
        return 0;
    }
    std::string path = sync_path();
    struct stat st = {};
    if (::stat(path.c_str(), &st) != 0) {
        // errno is saved at once, because the logging that follows may change it.
        int e = errno;
        INSTMGR_LOG("Error: %s could not stat issu sync file, rc=%d (%s)\n", "instmgr_issu_sync_read", e,
                    std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    auto size = static_cast<size_t>(st.st_size);
    INSTMGR_LOG("ISSU sync: file size is %ld\n", static_cast<long>(size));
    // One byte more than the file holds, to let the read below run into the end of the file.
    std::vector<uint8_t> buf(size + 1);
    swd::FilePtr f(std::fopen(path.c_str(), "rbe"));
    if (!f) {
        int e = errno;
        INSTMGR_LOG("Error: %s could not open issu sync file, rc=%d (%s)\n", "instmgr_issu_sync_read", e,
                    std::strerror(e));
        return INSTMGR_RC_ERRNO(e);
    }
    // Asks for one byte too many on purpose. For a file of 100 bytes it requests 101 and must get
    // exactly 100: fewer means a short read, and 101 means the file grew after the stat.
    size_t got = std::fread(buf.data(), 1, size + 1, f.get());
    if (got != size) {
        INSTMGR_LOG("Error: %s issu sync file read error: read %ld instead of %ld bytes\n", "instmgr_issu_sync_read",
                    static_cast<long>(got), static_cast<long>(size));
        return INSTMGR_RC_FAILED;
    }
    // A read that stops short because of an error rather than the end of the file doesn't set this
    // mark, so a right byte count alone isn't enough.
    if (!std::feof(f.get())) {
        INSTMGR_LOG("Error: %s issu sync file end-of-file not reached\n", "instmgr_issu_sync_read");
        return INSTMGR_RC_FAILED;
    }
    wirec_issu_sync_data d{};
    int32_t rc = wirec_issu_sync_data_decode_ext(&d, buf.data(), size, wirec_plain_alloc, nullptr, 0);
    if (rc != 0) {
        // A decode that fails midway may already have allocated some fields, so the record is
        // freed here too, with the counterpart of the allocator it was given.
        wirec_issu_sync_data_free_ext(&d, wirec_plain_free, nullptr, 0);
        INSTMGR_LOG("Error: %s failed to decode issu sync data, rc=%ld\n", "instmgr_issu_sync_read",
                    static_cast<long>(rc));
        return INSTMGR_RC_FAILED;
    }
    uint64_t result = restore(*gl.fctx, d);
    // Freed whether or not restore succeeded; the operation record holds its own copies by now.
    wirec_issu_sync_data_free_ext(&d, wirec_plain_free, nullptr, 0);
    return result;
}

extern "C" void instmgr_issu_dump_options(void)
{
    if (gl.fctx == nullptr)
        return;
    // The strings are borrowed for the log only. A missing base image is printed as an empty
    // string, because passing null to %s is undefined.
    const instmgr_fsm_issu_op &o = gl.fctx->fsm_issu_op;
    INSTMGR_LOG("base iso:           %s\n", o.issu_base_iso != nullptr ? o.issu_base_iso : "");
    INSTMGR_LOG("ha-disabled:        %d\n", o.ha_disabled);
    INSTMGR_LOG("state_preserve:     %d\n", o.state_preserve);
    INSTMGR_LOG("auto-abort-cleanup: %d\n", o.auto_abort_cleanup);
    INSTMGR_LOG("timer-off:          %d\n", o.timer_off);
    INSTMGR_LOG("abort-disabled:     %d\n", o.abort_disabled);
    INSTMGR_LOG("step-by-step:       %d\n", o.step_by_step);
    INSTMGR_LOG("is_deact            %d\n", o.issu_deact);
}
