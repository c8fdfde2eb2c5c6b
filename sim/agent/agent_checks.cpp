// The agent's checks: the deactivation's restart types, the disk space,
// the self test after an operation (with what made it fail, for the
// operator's console) and the verify with its report.
#include "agent.hpp"

#include "instcomm_verify.h"
#include "sim_base.hpp"
#include "swd/format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

namespace swagent
{

namespace
{

constexpr size_t kMaxReportBytes = 64 * 1024;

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

} // namespace swagent
