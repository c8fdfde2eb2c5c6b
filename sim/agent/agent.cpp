#include "agent.hpp"

#include "instcomm_verify.h"
#include "noderoot.h"
#include "sim_base.hpp"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace swagent
{

namespace
{

constexpr size_t kMaxReportBytes = 64 * 1024;

// Set while show() runs on its thread: a fault whose count changes there is
// saved later by the thread that owns the rest of the state.
thread_local bool *t_show_dirty = nullptr;

struct ShowScope {
    explicit ShowScope(bool *dirty) { t_show_dirty = dirty; }
    ~ShowScope() { t_show_dirty = nullptr; }
};

// The load-path elements a profile describes: its image's and its entries'
// RPMs.
std::set<std::string> elements_of(const Profile &p)
{
    std::set<std::string> out;
    for (const std::string &r : p.image_rpms)
        out.insert(simcommon::rpm_element(r));
    for (const ProfilePkg &e : p.packages)
        for (const std::string &r : e.rpms)
            out.insert(simcommon::rpm_element(r));
    return out;
}

// "total_kb=<n>" of the administration plane's disk text; nullopt when the
// text does not carry it.
std::optional<uint64_t> required_kb(const std::string &text)
{
    size_t pos = text.find("total_kb=");
    if (pos == std::string::npos)
        return std::nullopt;
    const char *start = text.c_str() + pos + 9;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(start, &end, 10);
    if (end == start || errno != 0)
        return std::nullopt;
    return v;
}

} // namespace

Agent::Agent(NodeIdentity id, BaseImage base, NodeOps &ops, AgentHooks hooks)
    : id_(std::move(id)), base_(std::move(base)), ops_(ops), hooks_(std::move(hooks))
{
}

void Agent::log(const std::string &text) const
{
    if (hooks_.log)
        hooks_.log(text);
}

void Agent::save()
{
    int err = 0;
    {
        std::lock_guard lk(faults_mu_);
        err = save_state(state_);
    }
    if (err != 0)
        log(swd::format("cannot save the agent state: %s", std::strerror(err)));
}

int Agent::start()
{
    std::string why;
    std::optional<AgentState> loaded = load_state(&why);
    if (!loaded) {
        log("cannot load the agent state: " + why);
        return EINVAL;
    }
    state_ = std::move(*loaded);
    read_fault_file();
    if (state_.restart_requested_op != 0) {
        log(swd::format("agent restarted as operation %u asked", state_.restart_requested_op));
        state_.restart_requested_op = 0;
    }
    // A boot starts every process afresh: what an earlier run of the node
    // left running ends first.
    if (!state_.reload_kind.empty())
        ops_.stop_procs();
    // A switch cut short by a crash resumes at its first step not done; its
    // reply is then answered from the cache. Processes the switch already
    // restarted run on and are not restarted again.
    for (ChangeRecord &c : state_.changes)
        if (c.phase == Phase::gone &&
            (c.steps_done & (step_ldpath | step_view | step_restart)) != (step_ldpath | step_view | step_restart))
            switch_change(c);
    // A node reloaded into its own committed set keeps it: the one reload
    // that takes the node's own set rather than the SDR's.
    const bool own_committed = state_.reload_kind == "committed";
    // A boot (not a start of the agent alone) ends every change still under
    // way before it lays a set: one not switched is rolled back, one
    // switched is finished.
    const bool boots = !state_.reload_kind.empty() || static_cast<bool>(hooks_.sdr_software);
    if (boots)
        settle_orphans(0);
    boot_sets(boots);
    std::map<std::string, std::string> files;
    if (!own_committed)
        boot_sdr_software(&files);
    if (boots) {
        boot_rpmdb(files);
        boot_files(files);
    }
    save();
    ops_.start_procs();
    return 0;
}

// Rules written to /var/lib/swagent/faults before the start are added once;
// the file is removed after reading. Only a regular file is read.
void Agent::read_fault_file()
{
    std::string path = swd::root_path("/var/lib/swagent/faults");
    swd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return;
    ::unlink(path.c_str());
    if (!S_ISREG(st.st_mode)) {
        log("fault file is not a regular file, ignored");
        return;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    for (const std::string &line : simcommon::split_lines(text)) {
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        std::string why;
        if (add_fault(line, &why) != 0)
            log("fault file: " + why);
    }
}

// The node's boot: the first one lays the load path of what the image
// installed; after a reload the boot set (or, asked so, the committed set)
// becomes the running set. Any boot of the node (a system reload, a node
// that comes up) boots its pending boot set and so ends it.
void Agent::boot_sets(bool boots)
{
    std::string current = ops_.active_ldpath();
    if (current.empty()) {
        current = ops_.first_ldpath();
        if (!current.empty()) {
            log("first boot, load path " + current);
            if (state_.committed.empty())
                state_.committed = current; // what the node first runs is committed
        }
    }
    if (state_.reload_kind.empty() && !(boots && !state_.boot.empty()))
        return;
    std::string target = state_.reload_kind == "committed" ? state_.committed : state_.boot;
    if (target.empty())
        target = current;
    if (state_.reload_kind.empty())
        log("node booted, booting its boot set " + target);
    else
        log(swd::format("node reloaded (%s), booting %s", state_.reload_kind.c_str(), target.c_str()));
    if (target != current)
        if (uint64_t rc = ops_.apply_set(target, current); rc != 0)
            log(swd::format("cannot boot the set %s: 0x%lx", target.c_str(), (unsigned long)rc));
    state_.boot.clear();
    state_.reload_kind.clear();
    state_.reload_op = 0;
}

// A node that boots runs the SDR's active software, as a card gets it from
// the platform whatever it ran before (it may have been down while the SDR's
// software changed): once the changes under way have ended, the node's set
// becomes the SDR's. Without the SDR's software the node boots its own set.
void Agent::boot_sdr_software(std::map<std::string, std::string> *files)
{
    if (!hooks_.sdr_software)
        return;
    std::string why;
    std::optional<SdrSoftware> sdr = hooks_.sdr_software(&why);
    if (!sdr) {
        log("the SDR's software is not known (" + why + "): the node boots its own set");
        return;
    }
    *files = sdr->files;
    const std::string current = ops_.active_ldpath();
    std::vector<std::string> have = split_ldpath(current);
    if (std::set<std::string>(have.begin(), have.end()) == std::set<std::string>(sdr->rpms.begin(), sdr->rpms.end()))
        return;
    std::string want;
    for (const std::string &r : sdr->rpms)
        want += (want.empty() ? "" : " ") + r;
    log("booting the SDR's software (" + want + ") in place of " + current);
    if (uint64_t rc = ops_.boot_software(*sdr, &why); rc != 0)
        log(swd::format("cannot boot the SDR's software (0x%lx, %s): the node keeps %s", (unsigned long)rc, why.c_str(),
                        current.c_str()));
}

// The node's package database holds what the booted set names, whatever a
// change cut short by the node's end (an rpm run that went on after its
// agent, an erase that failed) left in it.
void Agent::boot_rpmdb(const std::map<std::string, std::string> &files)
{
    const std::string set = ops_.active_ldpath();
    NodeOps::DbDiff diff = ops_.rpmdb_diff(set, state_.boot);
    if (diff.empty())
        return;
    auto words = [](const std::vector<std::string> &v) { return v.empty() ? "none" : simcommon::join_words(v); };
    log("the rpm database is laid to the booted set: installing " + words(diff.lacks) + ", erasing " +
        words(diff.beyond));
    std::string why;
    if (uint64_t rc = ops_.lay_rpmdb(set, state_.boot, files, &why); rc != 0)
        log(swd::format("cannot lay the rpm database to the booted set (0x%lx, %s)", (unsigned long)rc, why.c_str()));
}

// The files of the booted set are those its packages hold: one gone or
// changed since (a file deleted in the node's root) is laid again from the
// package, so that a reload of the node repairs it.
void Agent::boot_files(const std::map<std::string, std::string> &files)
{
    std::map<std::string, std::vector<std::string>> wrong = ops_.wrong_files(ops_.active_ldpath());
    if (wrong.empty())
        return;
    std::vector<std::string> pkgs;
    for (const auto &[pkg, lines] : wrong) {
        pkgs.push_back(pkg);
        log("files of " + pkg + " not as laid: " + simcommon::join_words(lines, "; "));
    }
    std::string why;
    if (uint64_t rc = ops_.relay_packages(pkgs, files, &why); rc != 0)
        log(swd::format("cannot lay the files of %s again (0x%lx, %s)", simcommon::join_words(pkgs).c_str(),
                        (unsigned long)rc, why.c_str()));
    else
        log("the files of " + simcommon::join_words(pkgs) + " are laid again");
}

uint32_t Agent::boot_delay_secs()
{
    std::vector<FaultRule> fired;
    bool changed = false;
    {
        std::lock_guard lk(faults_mu_);
        fired = fire_faults(state_.faults, "slow-boot", 0, 0, 0, &changed);
    }
    if (changed)
        save();
    return fired.empty() ? 0 : static_cast<uint32_t>(fired.front().number("secs", 0));
}

void Agent::request_reload(const std::string &kind)
{
    state_.reload_kind = kind;
    state_.reload_op = 0;
    save();
    if (hooks_.reload)
        hooks_.reload(kind);
}

Reply Agent::base_reply(uint32_t msg_id, uint32_t op_id) const
{
    Reply r;
    r.node_id = id_.node_id;
    r.msg_id = msg_id;
    r.op_id = op_id;
    r.result = 0;
    return r;
}

bool Agent::fire(const char *kind, const Request &req, std::vector<FaultRule> *out)
{
    bool changed = false;
    std::vector<FaultRule> fired;
    {
        std::lock_guard lk(faults_mu_);
        fired = fire_faults(state_.faults, kind, req.id(), req.op(), req.seq(), &changed);
    }
    if (changed && t_show_dirty != nullptr)
        *t_show_dirty = true;
    else if (changed)
        save(); // before the fault acts: a fault that kills the agent fires once
    bool any = !fired.empty();
    if (any)
        log(swd::format("fault %s fires on message %u of op %u", kind, req.id(), req.op()));
    if (out)
        *out = std::move(fired);
    return any;
}

void Agent::send_bytes(const std::string &bytes, uint32_t msg_id)
{
    if (hooks_.send)
        hooks_.send(bytes, msg_id);
}

uint32_t Agent::reply_seq(const Request &req) const
{
    if (req.id() != INSTMSG_MSG_SWC_END)
        return req.seq();
    // Each sub-operation of a sequential change ends with its own SWC_END,
    // which carries no index: keyed by the operation alone, the second one
    // would be answered from the first one's cache and its change never
    // finished.
    uint32_t last = 0;
    for (const ChangeRecord &c : state_.changes)
        if (c.op_id == req.op())
            last = std::max(last, c.seq);
    return last;
}

void Agent::deliver(const Request &req, Reply reply, bool cache)
{
    std::vector<FaultRule> f;
    uint32_t msg_id = reply.msg_id.value_or(0);
    if (fire("wrong-op", req))
        reply.op_id = req.op() + 1;
    if (fire("wrong-msg", req))
        reply.msg_id = msg_id + 1;
    if (fire("omit", req, &f))
        for (const FaultRule &r : f)
            omit_field(reply, static_cast<uint32_t>(r.number("field", 0)));
    if (fire("lists-mismatch", req) && reply.swc_go)
        reply.swc_go->proc_names.push_back("extra-process");
    std::string bytes = fire("garbage", req) ? std::string("\x0f\xff\xff", 3) : encode_reply(reply);
    if (cache) {
        state_.cache_reply(req.op(), msg_id, reply_seq(req), bytes);
        save();
    }
    if (fire("drop-out", req, &f) && hooks_.draw_pct && hooks_.draw_pct() < f.front().number("pct", 100))
        return;
    send_bytes(bytes, msg_id);
    if (fire("dup", req))
        send_bytes(bytes, msg_id);
}

void Agent::reply_status(uint32_t msg_id, const std::string &bytes, uint64_t status)
{
    auto same = [&bytes](const CachedReply &r) { return r.bytes == bytes; };
    std::erase_if(unsent_, same);
    if (status != 0)
        for (const CachedReply &r : state_.replies)
            if (same(r)) {
                unsent_.push_back({r.op_id, r.msg_id, r.seq, {}});
                break;
            }
    if (msg_id == INSTMSG_MSG_SWC_END && restart_after_end_ && status == 0) {
        restart_after_end_ = false;
        log(swd::format("agent restart for op %u", state_.restart_requested_op));
        if (hooks_.restart_me)
            hooks_.restart_me();
    }
}

void Agent::lead_changed(uint32_t lead_ip, uint32_t pid, bool failover)
{
    log(swd::format("lead %u.%u.%u.%u pid %u adopted%s", lead_ip >> 24, (lead_ip >> 16) & 0xff, (lead_ip >> 8) & 0xff,
                    lead_ip & 0xff, pid, failover ? " (failover)" : ""));
    send_status_request();
    std::vector<CachedReply> again = std::move(unsent_);
    unsent_.clear();
    for (const CachedReply &u : again)
        if (const CachedReply *r = state_.find_reply(u.op_id, u.msg_id, u.seq)) {
            log(swd::format("reply %u of op %u sent again to the new lead", r->msg_id, r->op_id));
            send_bytes(r->bytes, r->msg_id);
        }
}

void Agent::send_status_request()
{
    Reply r;
    r.node_id = id_.node_id;
    r.msg_id = INSTMSG_MSG_GET_SYSTEM_STATUS;
    send_bytes(encode_reply(r), INSTMSG_MSG_GET_SYSTEM_STATUS);
}

int Agent::add_fault(const std::string &text, std::string *error)
{
    std::optional<FaultRule> rule = parse_fault(text, error);
    if (!rule)
        return EINVAL;
    {
        std::lock_guard lk(faults_mu_);
        state_.faults.push_back(std::move(*rule));
    }
    save();
    return 0;
}

void Agent::clear_faults()
{
    {
        std::lock_guard lk(faults_mu_);
        state_.faults.clear();
    }
    save();
}

std::vector<std::string> Agent::list_faults() const
{
    std::lock_guard lk(faults_mu_);
    std::vector<std::string> out;
    for (const FaultRule &r : state_.faults)
        out.push_back(print_fault(r));
    return out;
}

// ---- profiles and shows -------------------------------------------------

Profile Agent::profile_of(const std::string &ldpath)
{
    std::vector<std::string> elements = split_ldpath(ldpath);
    Profile p;
    p.lv_name = base_.lv_name;
    p.image_name = base_.image;
    p.image_md5 = base_.md5;
    p.image_rpms = base_.image_rpms;
    p.version = base_.version;
    p.service_packs = state_.service_packs;
    // The master's entries when it describes exactly this set: they keep the
    // master's entry names and build times. The image stays the node's own,
    // so that a master of another image is still told apart.
    if (!state_.sdr_profile.empty()) {
        if (std::optional<Profile> master = decode_profile(state_.sdr_profile)) {
            if (std::set<std::string>(elements.begin(), elements.end()) == elements_of(*master)) {
                p.packages = std::move(master->packages);
                return p;
            }
        }
    }
    std::set<std::string> image(base_.image_rpms.begin(), base_.image_rpms.end());
    for (const std::string &e : elements)
        if (image.count(e) == 0)
            p.packages.push_back({e, {e}, 0, 0, false, {}});
    return p;
}

Profile Agent::active_profile()
{
    return profile_of(ops_.active_ldpath());
}

Profile Agent::committed_profile()
{
    return profile_of(state_.committed);
}

Snapshot Agent::snapshot()
{
    return {active_profile(), committed_profile()};
}

namespace
{
bool asks_committed(uint32_t id)
{
    return id == INSTMSG_SH_COMMITTED || id == INSTMSG_YANG_SH_COMMITTED || id == INSTMSG_YANG_SH_ALL_COMMITTED;
}
} // namespace

bool Agent::show(const void *data, size_t size, const Snapshot &snap)
{
    bool dirty = false;
    ShowScope scope(&dirty);
    Request req;
    if (req.decode(data, size) != 0 || !req.has(1) || msg_rule(req.id()).kind != MsgKind::show) {
        log("show request that does not decode as one, dropped");
        return false;
    }
    std::vector<FaultRule> f;
    if (fire("drop-in", req, &f) && hooks_.draw_pct && hooks_.draw_pct() < f.front().number("pct", 100))
        return dirty;
    if (fire("silent", req))
        return dirty;
    Outcome out = show_reply(req, asks_committed(req.id()) ? snap.committed : snap.active);
    if (fire("refuse", req, &f)) {
        out.reply.result = f.front().number("code", kRcFailed);
        if (const std::string *t = f.front().param("text"))
            out.reply.error_text = *t;
    }
    deliver(req, std::move(out.reply), false);
    return dirty;
}

Agent::Outcome Agent::do_show(const Request &req)
{
    return show_reply(req, asks_committed(req.id()) ? committed_profile() : active_profile());
}

Agent::Outcome Agent::show_reply(const Request &req, Profile p)
{
    Outcome out;
    out.reply = base_reply(req.id() + 1, req.op());
    if (fire("hostile-names", req))
        for (ProfilePkg &k : p.packages)
            k.name += "'; $(touch hostile)";
    out.reply.profile = std::move(p);
    out.reply.node_type = id_.card_type;
    out.reply.sh_ctx_index = req.has(7) ? req.msg().sh_ctx_index : 0;
    out.reply.sh_txid = req.has(8) ? req.msg().sh_txid : 0;
    return out;
}

// ---- prepare store ------------------------------------------------------

Agent::Outcome Agent::do_clean_cache(const Request &req, bool abort)
{
    ops_.clean_prepare_store();
    state_.prepared.clear();
    // The files that follow belong to this prepare; those of an aborted one
    // that still arrive are deleted (file_received).
    state_.prepared_op = req.op();
    if (abort && std::find(state_.aborted_prepares.begin(), state_.aborted_prepares.end(), req.op()) ==
                     state_.aborted_prepares.end())
        state_.aborted_prepares.push_back(req.op());
    save();
    return {base_reply(req.id(), req.op()), true};
}

void Agent::file_received(const std::string &name)
{
    uint32_t op = state_.prepared_op;
    if (op != 0 && std::find(state_.aborted_prepares.begin(), state_.aborted_prepares.end(), op) !=
                       state_.aborted_prepares.end()) {
        log(swd::format("file %s of the aborted prepare of op %u deleted", name.c_str(), op));
        ops_.drop_cached(name);
        return;
    }
    std::string why;
    std::optional<std::string> md5 = ops_.keep_prepared(name, &why);
    if (!md5) {
        log(swd::format("file %s not kept in the prepare store: %s", name.c_str(), why.c_str()));
        return;
    }
    auto same = [&](const PreparedFile &f) { return f.name == name; };
    state_.prepared.erase(std::remove_if(state_.prepared.begin(), state_.prepared.end(), same), state_.prepared.end());
    state_.prepared.push_back({name, *md5});
    save();
    log(swd::format("file %s prepared (op %u, md5 %s)", name.c_str(), op, md5->c_str()));
}

Agent::Outcome Agent::do_partition_info(const Request &req)
{
    Outcome out{base_reply(req.id(), req.op()), true};
    if (req.id() == wirec_INSTMSG_MSG_PREP_ISSU_BEGIN)
        return out;
    // The boot set becomes the prepared set; the running view stays.
    ChangeRecord c;
    c.op_id = req.op();
    c.activate = true;
    for (const PreparedFile &f : state_.prepared)
        c.names.push_back(f.name);
    std::string text;
    if (uint64_t rc = begin_change(c, &text); rc != 0) {
        out.reply.result = rc;
        out.reply.error_text = text;
        return out;
    }
    state_.boot = c.new_ldpath;
    save();
    return out;
}

// ---- checks -------------------------------------------------------------

Agent::Outcome Agent::do_deact_prechk(const Request &req)
{
    Outcome out{base_reply(req.id(), req.op()), true};
    uint32_t mask = 0;
    std::string text;
    uint64_t rc = ops_.restart_mask(req.pkg_names(), &mask, &text);
    std::vector<FaultRule> f;
    if (fire("mask", req, &f))
        mask = static_cast<uint32_t>(f.front().number("value", mask));
    if (rc != 0) {
        out.reply.result = rc;
        out.reply.error_text = text;
    }
    out.reply.restart_mask = mask;
    return out;
}

Agent::Outcome Agent::do_disk(const Request &req)
{
    Outcome out{base_reply(req.id(), req.op()), true};
    std::string text;
    if (uint64_t rc = ops_.check_scratch_space(&text); rc != 0) {
        out.reply.result = rc;
        out.reply.error_text = text;
        return out;
    }
    std::vector<FaultRule> f;
    std::optional<uint64_t> free_kb =
        fire("disk", req, &f) ? std::optional<uint64_t>(f.front().number("free_kb", 0)) : ops_.free_install_kb();
    const char *data = req.has(16) && req.msg().disk_space_data ? req.msg().disk_space_data : "";
    uint64_t need = required_kb(data).value_or(0);
    uint64_t have = free_kb.value_or(0);
    if (free_kb && have < need) {
        out.reply.result = kRcDiskShort;
        out.reply.error_text = swd::format("Not enough disk space on %s: %lu KB free on /install, %lu KB required",
                                           id_.admin_node_name.empty() ? "node" : id_.admin_node_name.c_str(),
                                           (unsigned long)have, (unsigned long)need);
    } else {
        out.reply.error_text = swd::format("Free %lu KB, required %lu KB", (unsigned long)have, (unsigned long)need);
    }
    return out;
}

std::string Agent::master_profile(const Request &req)
{
    // The profile a check is asked against is the SDR's latest: the local
    // profile takes its entries from it once it describes the active set.
    if (std::string master = req.profile_bytes(); !master.empty() && master != state_.sdr_profile) {
        state_.sdr_profile = master;
        save();
    }
    return state_.sdr_profile;
}

Agent::Outcome Agent::do_self_test(const Request &req)
{
    Outcome out{base_reply(INSTMSG_MSG_SELF_TEST_DONE, req.op()), true};
    out.reply.admin_node_name = id_.admin_node_name;
    std::string master = master_profile(req);
    std::vector<FaultRule> f;
    if (fire("selftest", req, &f)) {
        out.reply.result = f.front().number("code", kRcFailed);
        return out;
    }
    uint64_t rc = ops_.self_test(master, encode_profile(active_profile()), nullptr, nullptr);
    if (rc != 0) {
        log(swd::format("self test failed: 0x%llx", static_cast<unsigned long long>(rc)));
        out.reply.error_text = self_test_cause(rc, master);
    }
    if (rc == 0 && req.has(18) && req.msg().sw_changed) {
        // Every program of the node that the change restarted or started
        // runs now (a program no process list asks for is not watched), and
        // one it restarted runs as a new process.
        std::vector<std::string> wanted = ops_.wanted_procs();
        std::map<std::string, std::set<int>> running;
        for (const auto &[name, pid] : ops_.proc_pids())
            running[name].insert(pid);
        for (const ChangeRecord &c : state_.changes) {
            if (c.op_id != req.op() || c.restart_type != 1)
                continue;
            for (const ImpactedProc &p : c.impacted) {
                bool restarts = p.code == 2 || p.code == 5 || p.code == 6;
                bool started = restarts || p.code == 3;
                bool watched = std::find(wanted.begin(), wanted.end(), p.name) != wanted.end();
                auto runs = running.find(p.name);
                bool old = restarts && runs != running.end() && switched_op_ == c.op_id &&
                           std::any_of(runs->second.begin(), runs->second.end(),
                                       [this](int pid) { return pids_before_switch_.count(pid) != 0; });
                if (started && ((watched && runs == running.end()) || old)) {
                    rc = kRcProcNotRestarted;
                    out.reply.error_text =
                        swd::format("E:Process %s did not restart;R:Reload the node;", p.name.c_str());
                    break;
                }
            }
            if (rc != 0)
                break;
        }
    }
    out.reply.result = rc;
    return out;
}

// Why the self test failed, for the operator's console (the daemon adds
// the node's name): where the node's software differs from the SDR's, what
// it lacks and what it runs beyond it, and that a reload of the node boots
// the SDR's software; else the self test's code.
std::string Agent::self_test_cause(uint64_t rc, const std::string &master)
{
    std::string failed = swd::format("Self test failed (0x%llx)", static_cast<unsigned long long>(rc));
    if (rc == INSTCOMM_RC_RPMDB_MISMATCH) {
        NodeOps::DbDiff diff = ops_.rpmdb_diff(ops_.active_ldpath(), state_.boot);
        if (diff.empty())
            return failed;
        failed += ", rpm database out of line with the active software (a reload of the node lays it again):";
        if (!diff.lacks.empty())
            failed += " " + simcommon::join_words(diff.lacks, ", ") + " not installed";
        if (!diff.beyond.empty())
            failed +=
                (diff.lacks.empty() ? " " : "; ") + simcommon::join_words(diff.beyond, ", ") + " installed beyond it";
        return failed;
    }
    if (rc == INSTCOMM_RC_RPM_MISSING_FILE) {
        std::map<std::string, std::vector<std::string>> wrong = ops_.wrong_files(ops_.active_ldpath());
        if (wrong.empty())
            return failed;
        failed += ", files of the active software not as their packages laid them (a reload of the node lays them "
                  "again):";
        const char *sep = " ";
        for (const auto &[pkg, lines] : wrong) {
            failed += sep + simcommon::join_words(lines, ", ") + " of " + pkg;
            sep = "; ";
        }
        return failed;
    }
    std::optional<Profile> sdr = decode_profile(master);
    if (!sdr || (rc != INSTCOMM_RC_SWP_PKG_MISMATCH && rc != INSTCOMM_RC_SWP_IMAGE_MISMATCH))
        return failed;
    if (rc == INSTCOMM_RC_SWP_IMAGE_MISMATCH)
        return "Master & Local SWP Image mismatch found (a reload of the node boots the SDR's software): the node "
               "runs " +
               base_.image + ", the SDR " + sdr->image_name;
    std::vector<std::string> el = split_ldpath(ops_.active_ldpath());
    std::set<std::string> have(el.begin(), el.end()), want = elements_of(*sdr);
    std::string lacks, beyond;
    for (const std::string &e : want)
        if (have.count(e) == 0)
            lacks += (lacks.empty() ? "" : ", ") + e;
    for (const std::string &e : have)
        if (want.count(e) == 0)
            beyond += (beyond.empty() ? "" : ", ") + e;
    std::string text = "Master & Local SWP mismatch found (a reload of the node boots the SDR's software):";
    if (!lacks.empty())
        text += " " + lacks + " not active";
    if (!beyond.empty())
        text += (lacks.empty() ? " " : "; ") + beyond + " active beyond the SDR's software";
    return text;
}

Agent::Outcome Agent::do_verify(const Request &req)
{
    Outcome out{base_reply(INSTMSG_MSG_VERIFY_AGT_DONE, req.op()), true};
    state_.verify_op = req.op();
    verify_here_ = true;
    save();
    std::string report;
    bool anomaly = false;
    std::string master = master_profile(req);
    uint64_t rc = ops_.self_test(master, encode_profile(active_profile()), &report, &anomaly);
    std::vector<FaultRule> f;
    if (fire("verify", req, &f)) {
        if (f.front().has("anomaly"))
            anomaly = true;
        else
            rc = f.front().number("code", kRcFailed);
    }
    if (anomaly)
        rc = kRcAnomaly;
    if (report.size() > kMaxReportBytes)
        report.resize(kMaxReportBytes);
    out.reply.result = rc;
    out.reply.error_text = report;
    return out; // the verify counts as running until its answer leaves
}

void Agent::do_verify_abort(const Request &req)
{
    if (state_.verify_op != req.op() || state_.verify_op == 0)
        return;
    if (verify_here_)
        return; // its result is dropped when the work ends
    // The verify was started by an earlier instance of this agent.
    Reply r = base_reply(INSTMSG_MSG_VERIFY_AGT_DONE, req.op());
    r.result = kRcRestartedInVerify;
    r.error_text = "E:Node restarted during verification;";
    state_.verify_op = 0;
    save();
    send_bytes(encode_reply(r), INSTMSG_MSG_VERIFY_AGT_DONE);
}

Agent::Outcome Agent::do_knock_sp(const Request &req)
{
    Outcome out{base_reply(req.id(), req.op()), true};
    bool activate = !req.has(4) || req.msg().swc_begin.activate != 0;
    const wirec_serv_packs &sps = req.msg().serv_packs;
    for (uint32_t i = 0; req.has(19) && i < sps.sp_cnt; ++i) {
        const wirec_sp_detail &d = sps.sp_details[i];
        std::string name = d.sp_name ? d.sp_name : "";
        std::erase_if(state_.service_packs, [&name](const ServicePack &sp) { return sp.name == name; });
        if (activate) {
            ServicePack sp{name, {}};
            for (uint32_t k = 0; k < d.rpm_cnt; ++k)
                sp.rpms.emplace_back(d.rpm_names[k] ? d.rpm_names[k] : "");
            state_.service_packs.push_back(std::move(sp));
        }
    }
    save();
    return out;
}

void Agent::do_system_status(const Request &req)
{
    state_.sdr_profile = req.profile_bytes();
    state_.profiles_equal = req.has(13) && req.msg().profiles_equal != 0;
    // The daemon is idle: what a change left pending is settled now.
    settle_orphans(0);
    std::erase_if(state_.changes,
                  [](const ChangeRecord &c) { return c.phase == Phase::ended || c.phase == Phase::rolled_back; });
    std::string active = ops_.active_ldpath();
    std::optional<Profile> sdr = decode_profile(state_.sdr_profile);
    bool same = false;
    if (sdr) {
        std::vector<std::string> el = split_ldpath(active);
        same = std::set<std::string>(el.begin(), el.end()) == elements_of(*sdr);
    }
    if (sdr && !same)
        log("node out of sync with SDR software profile");
    if (state_.profiles_equal && same && state_.committed != active) {
        log("committed set is now the active set: " + active);
        state_.committed = active;
    }
    if (state_.profiles_equal && same)
        ops_.drop_repo({active, state_.committed, state_.boot});
    save();
}

std::string Agent::status_text()
{
    std::string out;
    out += "active " + ops_.active_ldpath() + "\n";
    out += "committed " + state_.committed + "\n";
    out += "boot " + state_.boot + "\n";
    // The prepare the files of the prepare store belong to, shown only
    // while they stand: an aborted prepare prepared nothing, though its late
    // files are still recognised by it, and a clean of the store (a prepare
    // clean's too) leaves none.
    const bool aborted = std::find(state_.aborted_prepares.begin(), state_.aborted_prepares.end(),
                                   state_.prepared_op) != state_.aborted_prepares.end();
    out += swd::format("prepared_op %u\n", aborted || state_.prepared.empty() ? 0u : state_.prepared_op);
    for (const ChangeRecord &c : state_.changes)
        out += swd::format("change op=%u seq=%u phase=%u\n", c.op_id, c.seq, static_cast<uint32_t>(c.phase));
    for (const std::string &f : list_faults())
        out += "fault " + f + "\n";
    for (const auto &[name, pid] : ops_.proc_pids())
        out += swd::format("proc %s %d\n", name.c_str(), pid);
    return out;
}

} // namespace swagent
