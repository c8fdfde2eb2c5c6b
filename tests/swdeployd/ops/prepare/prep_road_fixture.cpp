/*
 * Stands in for what the prepare code calls outside itself, so that tests can assert on the calls
 * without real package distribution, plane or command client. Each __wrap_ function takes the
 * place of the function of that name through the linker's wrap option. Most copy their arguments
 * into the global rec, and the file and plane calls answer with a result code that a test can set
 * there beforehand. SetUp empties rec, so any code has to be scripted after it, and start_prepare
 * puts an operation at the state the tests start from.
 */
#include "prep_road_fixture.hpp"

#include "core/instmgr_fsm_op.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace preptest
{
// Shared by the C functions below, which have no pointer to the running test.
Recorded rec;

namespace
{
// Copies the strings, so a recorded call stays readable after the caller frees its array. A null
// list gives an empty vector even when n is not 0, and a null entry becomes "<null>" instead of an
// undefined string construction.
std::vector<std::string> copy_names(char **names, uint32_t n)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; names != nullptr && i < n; ++i)
        out.emplace_back(names[i] != nullptr ? names[i] : "<null>");
    return out;
}

FileCall file_call(char **names, uint32_t count, uint32_t loc, uint32_t type, uint32_t prio, uint32_t card_class,
                   uint32_t *dest, uint32_t dest_count, pkgdist_data_status_cb_t cb)
{
    // The initialisers follow the field order of FileCall. The empty braces hold the place of
    // dests, which stays empty when dest is null, whatever dest_count says.
    FileCall c{copy_names(names, count), loc, type, prio, card_class, {}, cb};
    if (dest != nullptr)
        c.dests.assign(dest, dest + dest_count);
    return c;
}
} // namespace

void PrepRoadTest::SetUp()
{
    DaemonFixture::SetUp();
    // Also puts the scripted result codes back to 0, so a failure set by one test does not reach
    // the next.
    rec = Recorded{};
    gl.tolv_instmgr_connected = 1;
    gl.sync_op = 1;
}

void PrepRoadTest::TearDown()
{
    // Taken by reference so that the null lands in gl itself. gl outlives the test, and a stale
    // pointer would be freed again by the next TearDown.
    for (char *&t : gl.req_status_text) {
        std::free(t);
        t = nullptr;
    }
    // Freeing null does nothing, so tests that never called set_inventory pass through here as
    // well.
    std::free(gl.node_inv_id);
    std::free(gl.node_inv_ip);
    gl.node_inv_id = gl.node_inv_ip = nullptr;
    gl.node_inv_cnt = 0;
    DaemonFixture::TearDown();
}

instmgr_fsm_operation *PrepRoadTest::start_prepare(uint32_t next)
{
    instmgr_fsm_operation *op = start_op(300);
    op->fsm_input.action[0] = INSTMGR_ACT_PREPARE;
    op->fsm_input.action[1] = next;
    // start_prepare(3) gives the list {prepare, 3} with count 2. The default 0 is still written to
    // the second slot, but the count of 1 leaves it out.
    op->fsm_input.action_cnt = next != 0 ? 2 : 1;
    op->fsm_op.current_action = INSTMGR_ACT_PREPARE;
    gl.fsm_state = PRE_OP_CHECK_AGENTS_STATUS; // where the choice is made
    return op;
}

void PrepRoadTest::set_inventory(const std::vector<uint32_t> &ips)
{
    // The extra element keeps the allocation size above zero for an empty inventory. TearDown
    // frees both arrays, so call this once per test.
    gl.node_inv_id = static_cast<uint32_t *>(std::calloc(ips.size() + 1, sizeof(uint32_t)));
    gl.node_inv_ip = static_cast<uint32_t *>(std::calloc(ips.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < ips.size(); ++i) {
        gl.node_inv_ip[i] = ips[i];
        // Id and address are equal on purpose, to agree with the address lookup below, which
        // returns the address as the id.
        gl.node_inv_id[i] = ips[i];
    }
    gl.node_inv_cnt = static_cast<uint32_t>(ips.size());
}

// Looks through the whole list of posted events, so it tells neither how often nor in which order
// an event came.
bool PrepRoadTest::posted(uint32_t event)
{
    const auto &p = swdtest::sent.posted;
    return std::find(p.begin(), p.end(), event) != p.end();
}
} // namespace preptest

using preptest::rec;

extern "C" {
uint64_t __wrap_instcomm_pkgdist_data_send_file(char **names, uint32_t count, uint32_t loc, uint32_t type,
                                                uint32_t prio, uint32_t, uint32_t card_class, uint32_t *dest,
                                                uint32_t dest_count, struct reactor *, pkgdist_data_status_cb_t cb,
                                                void *)
{
    // The callback is only stored. A test that wants the transfer to finish or fail has to call it
    // from the record. The call is recorded even when send_rc makes it fail.
    rec.sends.push_back(preptest::file_call(names, count, loc, type, prio, card_class, dest, dest_count, cb));
    return rec.send_rc;
}

uint64_t __wrap_instcomm_pkgdist_data_send_file_delete(char **names, uint32_t count, uint32_t loc, uint32_t,
                                                       uint32_t card_class, uint32_t *dest, uint32_t dest_count,
                                                       struct reactor *, pkgdist_data_status_cb_t cb, void *)
{
    // A delete has no file type or priority, so both are recorded as 0.
    rec.deletes.push_back(preptest::file_call(names, count, loc, 0, 0, card_class, dest, dest_count, cb));
    return rec.delete_rc;
}

uint64_t __wrap_tolv_instmgr_sdr_install_prepare_clean(tolv_instmgr_handle_t *,
                                                       const wirec_tolv_sdr_install_prepare_clean_req *r, void *ctx)
{
    preptest::PlaneCall c;
    c.kind = "prepare_clean";
    c.op_id = r->op_id;
    c.prepared_op_id = r->prepared_op_id;
    // -1 marks a field the request did not carry, which keeps it apart from one sent as 0. The
    // other plane recorders do the same.
    c.system_op = WIREC_HAS(r, 5) ? r->system_op : -1;
    c.context = ctx;
    rec.plane.push_back(c);
    return rec.plane_rc;
}

uint64_t __wrap_tolv_instmgr_sdr_install_prepare_lv(tolv_instmgr_handle_t *,
                                                    const wirec_tolv_sdr_install_prepare_lv_req *r, void *ctx)
{
    preptest::PlaneCall c;
    c.kind = "prepare_lv";
    c.op_id = r->op_id;
    for (uint32_t i = 0; i < r->nodes_cnt; ++i)
        c.node_slots.push_back(r->nodes[i].slot);
    c.system_op = WIREC_HAS(r, 4) ? r->system_op : -1;
    c.prepare_only = WIREC_HAS(r, 5) ? r->prepare_only : -1;
    // Both the presence mark and the pointer are checked, because a std::string cannot be built
    // from null. An absent name and an empty one therefore look alike in the record.
    c.base_image = WIREC_HAS(r, 6) && r->base_image != nullptr ? r->base_image : "";
    for (uint32_t i = 0; i < r->pkgs_cnt; ++i) {
        // Names and VM types grow together, so the same index in both describes one package.
        c.names.emplace_back(r->pkgs[i].rpm_name);
        c.vm_types.push_back(r->pkgs[i].vm_type);
    }
    c.host_iso_smu = WIREC_HAS(r, 8) && r->host_iso_smu != nullptr ? r->host_iso_smu : "";
    c.force = WIREC_HAS(r, 9) ? r->force : -1;
    c.is_replace = WIREC_HAS(r, 10) ? r->is_replace : -1;
    if (WIREC_HAS(r, 11))
        c.sp_names = preptest::copy_names(r->sp_names, r->sp_names_cnt);
    c.context = ctx;
    rec.plane.push_back(c);
    return rec.plane_rc;
}

uint64_t __wrap_tolv_instmgr_sdr_inst_crvm_smu_prepare(tolv_instmgr_handle_t *,
                                                       const wirec_tolv_sdr_inst_crvm_smu_prepare_req *r, void *ctx)
{
    preptest::PlaneCall c;
    c.kind = "crvm_prepare";
    c.op_id = r->op_id;
    c.mode = WIREC_HAS(r, 3) ? static_cast<int>(r->mode) : -1;
    c.names = preptest::copy_names(r->pkg_names, r->pkg_names_cnt);
    c.host_flag = WIREC_HAS(r, 5) ? static_cast<int>(r->host_iso_smu) : -1;
    c.tolv_cnt = WIREC_HAS(r, 6) ? static_cast<int>(r->tolv_pkg_count) : -1;
    c.restart_type = WIREC_HAS(r, 7) ? static_cast<int>(r->restart_type) : -1;
    if (WIREC_HAS(r, 8))
        c.sp_names = preptest::copy_names(r->sp_names, r->sp_names_cnt);
    c.context = ctx;
    rec.plane.push_back(c);
    return rec.plane_rc;
}

uint64_t __wrap_tolv_instmgr_sdr_check_sdr_admin_comp(tolv_instmgr_handle_t *,
                                                      const wirec_tolv_sdr_check_sdr_admin_comp_req *r, void *ctx)
{
    preptest::PlaneCall c;
    c.kind = "admin_comp";
    c.names = preptest::copy_names(r->image_names, r->image_names_cnt);
    c.context = ctx;
    rec.plane.push_back(c);
    return rec.plane_rc;
}

void __wrap_instmgr_fsm_query_yesno(const char *question, uint32_t default_yes, instmgr_query_yesno_cb_t cb)
{
    // No answer is given here. The operation goes on only when the test calls the stored callback.
    rec.questions.push_back({question, default_yes, cb});
}

void __wrap_instmgr_send_progress_update_to_edm(uint32_t, uint32_t pct, const char *text)
{
    rec.progress.emplace_back(pct, text != nullptr ? text : "");
}

void __wrap_instmgr_fm_fault(uint32_t, uint32_t declare)
{
    rec.faults.push_back(declare);
}

void __wrap_instmgr_log_append_internal(uint32_t, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The text is formatted during the call, since the arguments are gone afterwards. Anything
    // beyond 1023 characters is cut.
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    rec.appended += buf;
}

// Node ids are the internal addresses (the daemon fixture names them).
uint64_t __wrap_nodeid_from_InternalEtherIPAddr(uint32_t ip, uint32_t *id)
{
    *id = ip;
    return 0;
}

uint64_t __wrap_instmgr_fsm_chkpt_write(void)
{
    // Only counts the request; no checkpoint reaches the disk.
    ++rec.chkpt_writes;
    return 0;
}
}
