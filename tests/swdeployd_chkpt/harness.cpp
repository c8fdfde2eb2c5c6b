// pkgdist.h before instmgr_log.h (which then leaves its records alone).
#include "pkgdist.h"

#include "harness.hpp"

#include "instcomm_sync.h"
#include "instmgr_fsm_track.h"
#include "instmgr_log.h"
#include "platform.h"
#include "swd/format.hpp"
#include "tstamp.h"

#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <sstream>

namespace chkpttest
{
// The wrappers below append to this one object and the fixture empties it around each test, so a
// pointer into one of its lists dies with the next append or clear_record().
Record rec;
}
using chkpttest::rec;

extern "C" {
// The GNU linker's --wrap option sends calls of a function to its __wrap_ name, so the signature
// has to follow the real function and the name must stay unmangled.
uint64_t __wrap_instcomm_rp_sync_push_files(char **names, uint32_t n, uint32_t type, uint32_t prio, uint32_t xact,
                                            instcomm_rp_sync_push_cb_t cb, void *)
{
    // The callback is not called here; only its presence is noted. The names are copied into
    // strings, so the record does not depend on the caller's array.
    chkpttest::Push p{{}, type, prio, xact, cb != nullptr};
    for (uint32_t i = 0; i < n; ++i)
        p.names.emplace_back(names[i]);
    rec.pushes.push_back(p);
    return rec.push_rc;
}

uint64_t __wrap_instcomm_pkgdist_ctrl_send_mc_msg(const void *buf, uint64_t size, uint32_t, uint32_t card_class,
                                                  const uint32_t *dests, uint32_t dest_cnt, reactor_t *,
                                                  pkgdist_ctrl_mc_status_cb_t, void *)
{
    chkpttest::Multicast m{};
    // Decoding allocates with wirec_plain_alloc, and push_back then copies the struct with its
    // pointers. The recorded copy is the one that gets released, in clear_record() with the
    // matching free, so m must not be freed here.
    wirec_instmsg_mgr_msg_decode_ext(&m.msg, buf, size, wirec_plain_alloc, nullptr, 0);
    m.card_class = card_class;
    m.dests.assign(dests, dests + dest_cnt);
    rec.multicasts.push_back(m);
    return rec.mc_rc;
}

int32_t __wrap_instcm_evt_enqueue2(instcm_evt *, instcm_cxt *, instcm_cb_t cb, uint32_t timeout_s)
{
    rec.queued.push_back({cb, timeout_s});
    return rec.enqueue_rc;
}

// The guard as the daemon has it: one event per state visit.
int32_t __wrap_instmgr_fsm_post_guarded(const char *, int, instmgr_fsm_poster_t, uint32_t event)
{
    if (gl.fctx != nullptr) {
        // With an operation context, the first event sets event_sent and is recorded; a second one
        // returns 1 and leaves no trace in rec.posted. Without a context there is no flag to test,
        // and events are recorded unguarded.
        if (gl.fctx->event_sent != 0)
            return 1;
        gl.fctx->event_sent = 1;
    }
    rec.posted.push_back(event);
    return 0;
}

void __wrap_instmgr_fsm_start_timer(int32_t seconds)
{
    rec.timers.push_back(seconds);
}

void __wrap_instmgr_fsm_stop_timer(void)
{
    // Stops share the list with starts, so their order can be checked: start 30, stop, start 5
    // reads 30, -1, 5.
    rec.timers.push_back(-1);
}

void __wrap_instmgr_log_internal(char level, uint32_t console, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The text has to be formatted before va_end, as the arguments are gone once the call returns.
    rec.op_lines.push_back({level, console, swd::vformat(fmt, ap)});
    va_end(ap);
}

uint64_t __wrap_instmgr_push_op_log_to_rps(instcomm_rp_sync_push_cb_t, void *)
{
    // The marker goes into the same list as the log lines, which shows what had been written
    // before the push.
    rec.op_lines.push_back({'P', 0, "<pushed>"});
    return 0;
}

// The live nodes of the tests: gl's inventory.
uint64_t __wrap_instcomm_pkgdist_node_class_count(uint32_t, uint32_t **ips)
{
    *ips = static_cast<uint32_t *>(calloc(gl.node_inv_cnt + 1, sizeof(uint32_t)));
    // The array has one element more than the inventory, so it is a real allocation even for zero
    // nodes. The harness keeps no pointer to it.
    for (uint32_t i = 0; i < gl.node_inv_cnt; ++i)
        (*ips)[i] = gl.node_inv_ip[i];
    return gl.node_inv_cnt;
}

// Node ids of the tests are their internal addresses; id 0 has no name.
uint64_t __wrap_nodeid_to_str_external(uint32_t nodeid, char *buf, size_t len)
{
    if (nodeid == 0)
        return 0x4010133fca100e27ULL;
    // Only the low byte is used: an id ending in 0x02 becomes "0/2/CPU0", so ids of one test
    // should differ in that byte.
    std::snprintf(buf, len, "0/%u/CPU0", nodeid & 0xff);
    return 0;
}
}

namespace chkpttest
{
void clear_record()
{
    // The messages are plain structs whose decoded parts no destructor releases, so they are freed
    // before the assignment drops them. The assignment also sets the return codes back to 0.
    for (auto &m : rec.multicasts)
        wirec_instmsg_mgr_msg_free_ext(&m.msg, wirec_plain_free, nullptr, 0);
    rec = Record{};
}

void DaemonLib::SetUp()
{
    // Runs once per process. The result is kept, so if the template cannot be set up, later tests
    // stop at the assertion too.
    static bool once = [] {
        instcm_init(0);
        return instcm_tmpl_init(&gl.fsm_op_tmpl, 1, "instmgr_fsm_operation", sizeof(instmgr_fsm_operation), 1) == 0;
    }();
    ASSERT_TRUE(once);
    // The template is set up only once but lives in gl, so it is carried over the wipe; without
    // this the second test would start with an empty one.
    instcm_tmpl t = gl.fsm_op_tmpl;
    gl = instmgr_gl_t{};
    gl.fsm_op_tmpl = t;
    clear_record();
    root.write("/var/log/install/instdb/.keep", "");
    tstamp_reset();
    tstamp_set_scale(1000);
}

void DaemonLib::TearDown()
{
    // This comes before gl is wiped, which would lose the pointer. The inventory arrays go to
    // free(), so tests must allocate them with malloc or calloc.
    if (gl.fctx != nullptr)
        instmgr_fsm_free_op_ctx();
    free(gl.node_inv_ip);
    free(gl.node_inv_id);
    clear_record();
    instcm_tmpl t = gl.fsm_op_tmpl;
    gl = instmgr_gl_t{};
    gl.fsm_op_tmpl = t;
    tstamp_reset();
}

std::string DaemonLib::log() const
{
    std::string all;
    std::string dir = root.path("/var/log/install");
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The name must be longer than the ending, so a file called just ".log" is left out.
            // readdir promises no order, so text from several logs may be joined in any sequence.
            if (n.size() > 4 && n.substr(n.size() - 4) == ".log")
                all += swdtest::read_file(dir + "/" + n);
        }
        closedir(d);
    }
    return all;
}

std::vector<std::string> DaemonLib::log_lines() const
{
    // Each entry begins with "YYYY-MM-DD HH:MM:SS.uuuuuu ".
    constexpr size_t k_stamp = 27;
    std::vector<std::string> out;
    std::istringstream in(log());
    // The stamp is cut by length, not parsed: 10 + 1 + 15 + 1 = 27 characters. A shorter line is
    // kept whole, and one of exactly 27 becomes empty.
    for (std::string line; std::getline(in, line);)
        out.push_back(line.size() >= k_stamp ? line.substr(k_stamp) : line);
    return out;
}

instmgr_fsm_operation *DaemonLib::start_op(uint32_t op_id)
{
    if (gl.fctx != nullptr)
        instmgr_fsm_free_op_ctx();
    gl.op_in_progress = 0;
    EXPECT_EQ(instmgr_fsm_op_init(), 0u);
    // Set after the init so that the id chosen by the test is the one that stays.
    gl.operation_id = op_id;
    return gl.fctx;
}

instmgr_fsm_operation *DaemonLib::start_op_with_nodes(const std::vector<uint32_t> &ips, uint32_t msg_id)
{
    instmgr_fsm_operation *op = start_op();
    // The table now belongs to the operation. It is filled before tracking starts below, so
    // tracking begins with the nodes already in place.
    op->node_tbl = static_cast<instmgr_fsm_node_rec *>(calloc(ips.size(), sizeof(instmgr_fsm_node_rec)));
    op->node_cnt = static_cast<uint32_t>(ips.size());
    for (size_t i = 0; i < ips.size(); ++i) {
        op->node_tbl[i].nodeid = ips[i];
        op->node_tbl[i].progress_status = INSTMGR_PROGRESS_IDLE;
        std::strcpy(op->node_tbl[i].action_text, "None");
    }
    EXPECT_EQ(instmgr_fsm_track_tbl_start(msg_id, 0, nullptr), 0u);
    return op;
}

std::string DaemonLib::op_text() const
{
    std::string all;
    // Lines are joined without a separator, so a search can match across two of them, and a push
    // shows up as its marker text.
    for (const OpLine &l : rec.op_lines)
        all += l.text;
    return all;
}

// An event that the guard turned away was not recorded, so this is false for it even though the
// daemon tried to post it.
bool DaemonLib::posted(uint32_t ev) const
{
    for (uint32_t e : rec.posted)
        if (e == ev)
            return true;
    return false;
}

wirec_instmsg_agt_msg answer(uint32_t msg_id, uint32_t op_id, uint64_t result, const char *text)
{
    // The message borrows the text, so the text must outlive it and the message must not be
    // released with a freeing call. Fields 1 to 4 are marked present even when zero, so a result
    // of 0 counts as given; field 5 is marked only with a text.
    wirec_instmsg_agt_msg m{};
    m.msg_id = msg_id;
    m.op_id = op_id;
    m.result = result;
    m.error_text = const_cast<char *>(text);
    for (uint32_t k = 1; k <= 4; ++k)
        WIREC_SET(&m, k);
    if (text != nullptr)
        WIREC_SET(&m, 5);
    return m;
}
} // namespace chkpttest
