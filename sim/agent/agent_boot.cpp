// The node's boot in the agent: the saved state loaded, a switch cut short
// resumed, the changes under way ended, then the boot set (or the committed
// set), the SDR's software, its rpm database and its files laid, and a
// switched change the boot undid noted; a reload still pending at a start of
// the agent alone asked again; the node reload asked from outside; the
// slow-boot fault.
#include "agent.hpp"

#include "noderoot.h"
#include "sim_base.hpp"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace swagent
{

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
    // Only a start marked as the node's boot boots (the SDR's software is
    // asked only then). A start of the agent alone is no boot, even with a
    // reload its earlier run asked for still pending (killed in the reload's
    // grace time): that reload is asked again below, and the node boots
    // once it comes.
    const bool boots = hooks_.node_boot || static_cast<bool>(hooks_.sdr_software);
    // A boot after a reload starts every process afresh: what an earlier
    // run of the node left running ends first.
    if (boots && !state_.reload_kind.empty())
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
    const bool own_committed = boots && state_.reload_kind == "committed";
    // The changes of the last operation the node had ended before it went
    // down: the set they came from and the one they made (a sequence ends
    // each sub-operation in turn).
    EndedChange ended;
    uint32_t ended_op = 0;
    for (const ChangeRecord &c : state_.changes)
        if (c.phase == Phase::ended)
            ended_op = c.op_id;
    for (const ChangeRecord &c : state_.changes)
        if (c.phase == Phase::ended && c.op_id == ended_op) {
            if (ended.from.empty())
                ended.from = c.prev_ldpath;
            ended.to = c.new_ldpath;
        }
    // A boot (not a start of the agent alone) ends every change still under
    // way before it lays a set: one not switched is rolled back, one
    // switched is finished. The switched ones are noted, whatever their
    // restart type: one whose set the node does not run once booted was
    // undone by the boot (a change that waits for the system's reboot too:
    // the node booted alone, before the SDR's software became the change's
    // set, boots the SDR's software of that moment, not its boot set).
    std::vector<std::pair<uint32_t, std::string>> switched;
    if (boots) {
        for (const ChangeRecord &c : state_.changes)
            if (c.phase == Phase::gone)
                switched.emplace_back(c.op_id, c.new_ldpath);
        settle_orphans(0);
        // A self test answered before the boot says nothing of the software
        // the node boots: the node checks itself anew.
        state_.drop_replies(INSTMSG_MSG_SELF_TEST_DONE);
    }
    boot_sets(boots);
    std::map<std::string, std::string> files;
    if (!own_committed)
        boot_sdr_software(&files, ended);
    if (boots) {
        boot_rpmdb(files);
        boot_files(files);
        note_undone(switched);
    }
    save();
    ops_.start_procs();
    if (!boots && !state_.reload_kind.empty()) {
        log("the node reload (" + state_.reload_kind + ") asked before this start of the agent is asked again");
        if (hooks_.reload)
            hooks_.reload(state_.reload_kind);
    }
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
    if (!boots || (state_.reload_kind.empty() && state_.boot.empty()))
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
    if (state_.reload_kind == "install" && state_.reload_op != 0)
        state_.reload_done_op = state_.reload_op;
    state_.boot.clear();
    state_.reload_kind.clear();
    state_.reload_op = 0;
}

// A node that boots runs the SDR's active software, as a card gets it from
// the platform whatever it ran before (it may have been down while the SDR's
// software changed): once the changes under way have ended, the node's set
// becomes the SDR's, unless the node, booting alone, runs the set of a change
// it had ended. Without the SDR's software the node boots its own set.
void Agent::boot_sdr_software(std::map<std::string, std::string> *files, const EndedChange &ended)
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
    // A node that boots alone after it ended a change of the operation under
    // way keeps that change's set while the SDR's software is still the set
    // the change came from: the operation is past the change's end, and the
    // SDR's profile takes that set when the change has ended on every node.
    // In a system reload every node boots the SDR's software, and so does a
    // node whose SDR's software has moved on since (other operations ran
    // while it was down).
    auto set_of = [](const std::string &ldpath) {
        std::vector<std::string> v = split_ldpath(ldpath);
        return std::set<std::string>(v.begin(), v.end());
    };
    const std::set<std::string> sdr_set(sdr->rpms.begin(), sdr->rpms.end());
    if (sdr->alone && !ended.to.empty() && set_of(current) == set_of(ended.to) && sdr_set == set_of(ended.from)) {
        log("keeping the set of the change it had ended, which the SDR's software becomes: " + current);
        return;
    }
    std::string want;
    for (const std::string &r : sdr->rpms)
        want += (want.empty() ? "" : " ") + r;
    log("booting the SDR's software (" + want + ") in place of " + current);
    if (uint64_t rc = ops_.boot_software(*sdr, &why); rc != 0)
        log(swd::format("cannot boot the SDR's software (0x%lx, %s): the node keeps %s", (unsigned long)rc, why.c_str(),
                        current.c_str()));
}

// A node that booted between the switch of a change and its end runs the
// software it booted (the SDR's of that moment), not the change's: the rest
// of that operation's change is refused, so that the lead counts the node
// among those to reload instead of taking it for changed. The answers to the
// change's messages cached before the boot go with it.
void Agent::note_undone(const std::vector<std::pair<uint32_t, std::string>> &switched)
{
    auto set_of = [](const std::string &ldpath) {
        std::vector<std::string> v = split_ldpath(ldpath);
        return std::set<std::string>(v.begin(), v.end());
    };
    const std::set<std::string> running = set_of(ops_.active_ldpath());
    for (const auto &[op, ldpath] : switched) {
        if (set_of(ldpath) == running)
            continue;
        state_.undone_op = op;
        std::erase_if(state_.replies, [op](const CachedReply &r) {
            return r.op_id == op && (r.msg_id == INSTMSG_MSG_SWC_BEGIN || r.msg_id == INSTMSG_MSG_SWC_GO ||
                                     r.msg_id == INSTMSG_MSG_SWC_END);
        });
        log(swd::format("the boot undid the switched change of op %u: the rest of its change is refused", op));
    }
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
// package, so that a reload of the node repairs it. They are said laid
// again only when they check afterwards.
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
    if (uint64_t rc = ops_.relay_packages(pkgs, files, &why); rc != 0) {
        log(swd::format("cannot lay the files of %s again (0x%lx, %s)", simcommon::join_words(pkgs).c_str(),
                        (unsigned long)rc, why.c_str()));
        return;
    }
    std::map<std::string, std::vector<std::string>> still = ops_.wrong_files(ops_.active_ldpath());
    std::vector<std::string> left;
    for (const std::string &p : pkgs)
        if (auto w = still.find(p); w != still.end())
            left.push_back(p + " (" + simcommon::join_words(w->second, "; ") + ")");
    if (left.empty())
        log("the files of " + simcommon::join_words(pkgs) + " are laid again");
    else
        log("the files of " + simcommon::join_words(left, ", ") + " are still not as laid after laying them again");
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

} // namespace swagent
