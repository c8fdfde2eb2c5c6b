// pkgdist.h before instmgr_log.h (which then leaves its records alone).
#include "pkgdist.h"

#include "daemon_fixture.hpp"

#include "app/instmgr_register.h"
#include "core/instmgr_log.h"
#include "generic/instmgr_fsm_track.h"
#include "swd/format.hpp"
#include "tstamp.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>

namespace swdtest
{
// The one record the port functions below append to, and the source of the codes they return. A
// code a test sets here holds until clear_sent.
Sent sent;

namespace
{
constexpr uint32_t k_card_class_list = 4;

// The message is decoded at once, so the record does not depend on the sender's buffer. The
// callback is only stored with its context; nothing here calls it.
uint64_t agent_send(const void *buf, uint64_t size, uint32_t, uint32_t card_class, const uint32_t *dests,
                    uint32_t dest_cnt, reactor_t *, pkgdist_ctrl_mc_status_cb_t cb, void *ctx)
{
    Multicast m{};
    wirec_instmsg_mgr_msg_decode_ext(&m.msg, buf, size, wirec_plain_alloc, nullptr, 0);
    m.card_class = card_class;
    // As the distribution sends it: only a message of the list class goes
    // to its destinations alone; any other goes to every agent of its class.
    if (card_class == k_card_class_list && dests != nullptr)
        m.dests.assign(dests, dests + dest_cnt);
    m.cb = cb;
    m.ctx = ctx;
    // The stored element now holds what the decoder allocated; clear_sent frees it.
    sent.multicasts.push_back(m);
    return sent.mc_rc;
}

// The live nodes are gl's inventory.
uint64_t agent_nodes(uint32_t, uint32_t **ips)
{
    *ips = static_cast<uint32_t *>(calloc(gl.node_inv_cnt + 1, sizeof(uint32_t)));
    // The array has one slot more than there are nodes, left zero: two nodes give three slots, and
    // an empty inventory still gives one.
    for (uint32_t i = 0; i < gl.node_inv_cnt; ++i)
        (*ips)[i] = gl.node_inv_ip[i];
    return gl.node_inv_cnt;
}

// Node ids are their internal addresses; id 0 has no name.
uint64_t node_name(uint32_t nodeid, char *buf, size_t len)
{
    if (nodeid == 0)
        return 0x4010133fca100e27ULL;
    // Only the low byte goes into the name, so ids 0x105 and 0x205 both become "0/5/CPU0". Tests
    // that tell nodes apart by name need different low bytes.
    std::snprintf(buf, len, "0/%u/CPU0", nodeid & 0xff);
    return 0;
}

// Records the request even when enqueue_rc makes the call fail. The callback is kept but not run,
// and the event and context are dropped.
int32_t plane_queue(instcm_evt *, instcm_cxt *, instcm_cb_t cb, uint32_t timeout_s)
{
    sent.queued.push_back({cb, timeout_s});
    return sent.enqueue_rc;
}

uint64_t rp_push(char **names, uint32_t n, uint32_t type, uint32_t prio, uint32_t xact, instcomm_rp_sync_push_cb_t cb,
                 void *)
{
    // Of the callback only its presence is kept. The names are copied one by one below.
    Push p{{}, type, prio, xact, cb != nullptr};
    for (uint32_t i = 0; i < n; ++i)
        p.names.emplace_back(names[i]);
    sent.pushes.push_back(p);
    return sent.push_rc;
}

uint64_t op_log_push(instcomm_rp_sync_push_cb_t, void *)
{
    // The push goes into the same list as the log lines under level 'P', so its place among them
    // can be checked.
    sent.op_lines.push_back({'P', 0, "<pushed>"});
    return 0;
}

void timer_start(int32_t seconds)
{
    sent.timers.push_back(seconds);
}

void timer_stop()
{
    // A stop is recorded as -1 among the start times: a start of 30 followed by a stop leaves 30,
    // -1.
    sent.timers.push_back(-1);
}

// The guard as the daemon has it: one event per state visit.
int32_t post(const char *, int, instmgr_fsm_poster_t, uint32_t event)
{
    // With an operation present, posting 5 and then 7 returns 0 and 1 and records only 5, until
    // event_sent is cleared. Without an operation every event is recorded.
    if (gl.fctx != nullptr) {
        if (gl.fctx->event_sent != 0)
            return 1;
        gl.fctx->event_sent = 1;
    }
    sent.posted.push_back(event);
    return 0;
}

void log(char level, uint32_t console, const char *text)
{
    sent.op_lines.push_back({level, console, text});
}

// Unlike a real exit this returns, so the code after the caller's exit call goes on running.
void exit_kept(int status)
{
    sent.exits.push_back(status);
}

// Overrides only the ports whose bits are set and leaves the rest as they are, so the defaults
// must be installed before this runs.
void take(uint32_t doors)
{
    instmgr_ports_t &p = instmgr_ports;
    if (doors & door_agents) {
        p.agent_send = agent_send;
        p.agent_nodes = agent_nodes;
        p.node_name = node_name;
    }
    if (doors & door_plane)
        p.plane_queue = plane_queue;
    if (doors & door_push) {
        p.rp_push = rp_push;
        p.op_log_push = op_log_push;
    }
    if (doors & door_timer) {
        p.timer_start = timer_start;
        p.timer_stop = timer_stop;
    }
    if (doors & door_post)
        p.post = post;
    if (doors & door_log)
        p.log = log;
    if (doors & door_exit)
        p.exit = exit_kept;
}
} // namespace

void clear_sent()
{
    // The messages must be freed before the assignment below drops the last pointers to them.
    for (auto &m : sent.multicasts)
        wirec_instmsg_mgr_msg_free_ext(&m.msg, wirec_plain_free, nullptr, 0);
    sent = Sent{};
}

void DaemonFixture::reset_gl()
{
    // The template is initialised once per process by register_library, so it has to survive the
    // wiping of gl, as do the three online events.
    instcm_tmpl t = gl.fsm_op_tmpl;
    instcm_evt tolv = gl.tolv_instmgr_online, invmgr = gl.invmgr_online, issudir = gl.issudir_online;
    wirec_instmgr_abort_free_ext(&gl.abort_rec, wirec_plain_free, nullptr, 0);
    // The texts the daemon keeps on the heap for the request view, as an
    // operation's end frees them.
    std::free(gl.disk_precheck_text);
    for (char *t : gl.req_status_text)
        std::free(t);
    std::free(gl.cur_subop_text);
    // Plain assignment loses every pointer still in gl, hence the frees above.
    gl = instmgr_gl_t{};
    gl.fsm_op_tmpl = t;
    gl.tolv_instmgr_online = tolv;
    gl.invmgr_online = invmgr;
    gl.issudir_online = issudir;
}

void DaemonFixture::register_library()
{
    // A static initialiser runs once per process and keeps its result, so a failed registration
    // fails the assertion in every later test too.
    static bool once = [] {
        instcm_init(0);
        return instcm_tmpl_init(&gl.fsm_op_tmpl, 1, "instmgr_fsm_operation", sizeof(instmgr_fsm_operation), 1) == 0;
    }();
    ASSERT_TRUE(once);
}

void DaemonFixture::SetUp()
{
    register_library();
    reset_state();
    clear_sent();
    instmgr_ports_set_defaults();
    instmgr_register_all();
    take(doors_);
    root.write("/var/log/install/instdb/.keep", "");
    // With the push taken the clock runs fast: the checkpoint writer's pause
    // after a push, which lets the push get under way, is then short.
    tstamp_reset();
    if (doors_ & door_push)
        tstamp_set_scale(1000);
}

void DaemonFixture::TearDown()
{
    // Puts back the rows as they were before the first replacement.
    for (const instmgr_op_kind &row : replaced_)
        instmgr_op_kind_register(&row);
    replaced_.clear();
    if (gl.fctx != nullptr)
        instmgr_fsm_free_op_ctx();
    // Both arrays are freed here, so a test must allocate them with malloc or calloc, or leave
    // them null.
    free(gl.node_inv_ip);
    free(gl.node_inv_id);
    clear_sent();
    reset_state();
    instmgr_ports_set_defaults();
    tstamp_reset();
}

instmgr_op_entry_t DaemonFixture::replace_op_entry(uint32_t action, instmgr_op_entry_t entry)
{
    const instmgr_op_kind *row = instmgr_op_kind_of(action);
    if (row == nullptr)
        return nullptr;
    auto saved = std::find_if(replaced_.begin(), replaced_.end(),
                              [action](const instmgr_op_kind &r) { return r.action == action; });
    // Only the first replacement saves the row. If entry A is replaced by B and then by C, both
    // calls return A, and TearDown restores A.
    if (saved == replaced_.end())
        saved = replaced_.insert(replaced_.end(), *row);
    instmgr_op_kind copy = *row;
    copy.entry = entry;
    instmgr_op_kind_register(&copy);
    return saved->entry;
}

std::string DaemonFixture::log() const
{
    std::string all;
    std::string dir = root.path("/var/log/install");
    if (DIR *d = opendir(dir.c_str())) {
        // Files come in directory order, which is unspecified, so only the order of lines within
        // one file can be relied on.
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The size test keeps the subtraction from wrapping on short names such as "." and
            // "..".
            if (n.size() > 4 && n.substr(n.size() - 4) == ".log")
                all += read_file(dir + "/" + n);
        }
        closedir(d);
    }
    return all;
}

std::vector<std::string> DaemonFixture::log_lines() const
{
    // Each entry begins with "YYYY-MM-DD HH:MM:SS.uuuuuu ".
    constexpr size_t k_stamp = 27;
    // The stamp is 10 + 1 + 15 + 1 = 27 characters. The cut goes by length alone; a shorter line
    // is kept whole.
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
        out.push_back(line.size() >= k_stamp ? line.substr(k_stamp) : line);
    return out;
}

// Texts are joined without separators, and a push contributes "<pushed>".
std::string DaemonFixture::op_text() const
{
    std::string all;
    for (const OpLine &l : sent.op_lines)
        all += l.text;
    return all;
}

std::vector<std::string> DaemonFixture::op_texts()
{
    std::vector<std::string> out;
    for (const OpLine &l : sent.op_lines)
        out.push_back(l.text);
    return out;
}

// Matches a whole entry exactly, at any level, so a trailing newline counts.
bool DaemonFixture::op_logged(const std::string &text)
{
    return std::any_of(sent.op_lines.begin(), sent.op_lines.end(), [&](const OpLine &l) { return l.text == text; });
}

instmgr_fsm_operation *DaemonFixture::start_op(uint32_t op_id)
{
    if (gl.fctx != nullptr)
        instmgr_fsm_free_op_ctx();
    gl.op_in_progress = 0;
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The id is set
    // after the init, so the caller's value is the one that stands.
    EXPECT_EQ(instmgr_fsm_op_init(), 0u);
    gl.operation_id = op_id;
    return gl.fctx;
}

instmgr_fsm_operation *DaemonFixture::start_op_with_nodes(const std::vector<uint32_t> &ips, uint32_t msg_id)
{
    instmgr_fsm_operation *op = start_op();
    set_nodes(op, ips);
    EXPECT_EQ(instmgr_fsm_track_tbl_start(msg_id, 0, nullptr), 0u);
    return op;
}

void DaemonFixture::set_nodes(instmgr_fsm_operation *op, const std::vector<uint32_t> &ips)
{
    // The previous table pointer is overwritten without being freed, so the operation should have
    // none yet.
    op->node_tbl = static_cast<instmgr_fsm_node_rec *>(calloc(ips.size(), sizeof(instmgr_fsm_node_rec)));
    op->node_cnt = static_cast<uint32_t>(ips.size());
    for (size_t i = 0; i < ips.size(); ++i) {
        op->node_tbl[i].nodeid = ips[i];
        op->node_tbl[i].progress_status = INSTMGR_PROGRESS_IDLE;
        std::strcpy(op->node_tbl[i].action_text, "None");
    }
}

// C linkage makes this the daemon's own function although it is declared inside a namespace.
extern "C" void instmgr_fsm_enter_state(void *uctx, uint32_t transition, uint32_t state);

void enter_state(uint32_t state, void (*entry)(void *))
{
    instmgr_fsm_enter_state(nullptr, 0, state);
    entry(nullptr);
}

char **heap_strings(const std::vector<std::string> &v)
{
    // The extra slot ends the list with a null pointer: two strings give three slots. The array
    // and each string are separate heap blocks.
    auto **out = static_cast<char **>(std::calloc(v.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = strdup(v[i].c_str());
    return out;
}

std::vector<std::string> strings(char **v, uint32_t n)
{
    std::vector<std::string> out;
    // A null array gives an empty result whatever n says. A null element becomes "", so later
    // elements keep their index.
    for (uint32_t i = 0; v != nullptr && i < n; ++i)
        out.emplace_back(v[i] != nullptr ? v[i] : "");
    return out;
}

wirec_instmsg_agt_msg answer(uint32_t msg_id, uint32_t op_id, uint64_t result, const char *text)
{
    wirec_instmsg_agt_msg m{};
    m.msg_id = msg_id;
    m.op_id = op_id;
    m.result = result;
    // The text is borrowed, not copied: it must outlive the message and must not be freed through
    // it.
    m.error_text = const_cast<char *>(text);
    // Fields 1 to 4 are marked present even when their value is zero; field 5 is marked only when
    // there is a text.
    for (uint32_t k = 1; k <= 4; ++k)
        WIREC_SET(&m, k);
    if (text != nullptr)
        WIREC_SET(&m, 5);
    return m;
}
} // namespace swdtest
