// The plane's control commands (see Plane::control): dumps, the journal and
// waits on it, seeding the repository, faults, pause and restart.
#include "sim_plane.hpp"

#include "sim_files.hpp"
#include "sim_kind_table.hpp"
#include "sim_kinds.hpp"
#include "sim_rpm.hpp"
#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "tstamp.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvsim
{

namespace
{

constexpr uint64_t k_ms = 1000000ull;

} // namespace

void Plane::control(const Json &cmd, std::function<void(Json)> answer)
{
    std::string name = cmd["cmd"].as_string();
    if (name == "dump")
        return answer(cmd_dump());
    if (name == "journal")
        return answer(cmd_journal(cmd));
    if (name == "wait-request")
        return cmd_wait(cmd, std::move(answer));
    if (name == "seed")
        return answer(cmd_seed(cmd));
    if (name == "seed-sp")
        return answer(cmd_seed_sp(cmd));
    if (name == "fault")
        return answer(cmd_fault(cmd));
    if (name == "clear") {
        faults_.clear();
        return answer(simcommon::control_ok());
    }
    if (name == "deposit-staged") {
        // Only the staging directory of a route processor of the named SDR.
        std::string sdr = cmd["sdr"].as_string(), dir = cmd["dir"].as_string();
        const SdrConf *s = conf_.sdr(sdr);
        if (s == nullptr)
            return answer(simcommon::control_error(swd::format("Unknown SDR %s", sdr.c_str())));
        std::string staging = sdr_staging_dir(*s, dir);
        if (staging.empty())
            return answer(simcommon::control_error(dir + " is not a staging directory of " + sdr));
        // In turn with the requests: after those that arrived before.
        Queued q;
        q.run = [this, staging, answer] {
            DepositWork w = deposit(staging, 0);
            if (!w.error.empty())
                return answer(simcommon::control_error(w.error));
            run_serial(
                std::move(w.jobs),
                [this, apply = std::move(w.apply), answer] {
                    std::string err = apply();
                    save_state();
                    answer(err.empty() ? simcommon::control_ok() : simcommon::control_error(err));
                },
                [answer] { answer(simcommon::control_error("restarted")); });
        };
        q.cancel = [answer] { answer(simcommon::control_error("restarted")); };
        queued_.push_back(std::move(q));
        return drain();
    }
    if (name == "restart")
        return cmd_restart(cmd, std::move(answer));
    if (name == "pause") {
        paused_ = true;
        return answer(simcommon::control_ok());
    }
    if (name == "resume") {
        paused_ = false;
        drain();
        return answer(simcommon::control_ok());
    }
    if (name == "admin-op") {
        st_.admin_busy_until = tstamp_get_stamp_fast() + uint64_t(cmd["seconds"].as_int()) * 1000 * k_ms;
        return answer(simcommon::control_ok());
    }
    if (name == "uncommitted-su") {
        st_.uncommitted_su = cmd["on"].as_bool() || cmd["value"].as_string() == "on";
        save_state();
        return answer(simcommon::control_ok());
    }
    if (name == "send")
        return answer(cmd_send(cmd));
    if (name == "sdr-software")
        return answer(cmd_sdr_software(cmd));
    if (name == "system-reload")
        return answer(cmd_system_reload(cmd));
    if (name == "reloads") {
        Json a = simcommon::control_ok();
        a["reloads"] = st_.reloads;
        a["before_start"] = reloads_before_start_;
        return answer(a);
    }
    answer(simcommon::control_error("unknown command " + name));
}

Json Plane::cmd_send(const Json &cmd)
{
    // The request whose context the message carries: a number on the latest
    // connection, "latest-op" (the latest long request), or none.
    uint32_t conn = latest_conn_, request_id = 0;
    const Json &req = cmd["request"];
    if (req.is_string() && req.as_string() == "latest-op") {
        if (latest_op_.conn == 0)
            return simcommon::control_error("no long request yet");
        conn = latest_op_.conn;
        request_id = latest_op_.request_id;
    } else if (!req.is_null()) {
        request_id = uint32_t(req.as_int());
    }
    if (conn == 0)
        return simcommon::control_error("no connection yet");
    Json fields;
    uint32_t function;
    if (cmd.has("progress")) {
        function = TOLV_INSTMGR_FUNC_PROGRESS;
        fields["text"] = cmd["progress"];
    } else if (cmd.has("syslog")) {
        function = TOLV_INSTMGR_FUNC_SYSLOG;
        fields["level"] = cmd["level"].is_null() ? Json(6) : cmd["level"];
        fields["text"] = cmd["syslog"];
    } else if (cmd.has("update")) {
        function = TOLV_INSTMGR_FUNC_UPDATE;
        fields["text"] = cmd["update"];
        fields["extension"] = cmd["extension"].is_null() ? Json(0) : cmd["extension"];
        // The error flag always goes with a location.
        fields["is_err_msg_update"] = cmd["error"].as_bool() ? 1 : 0;
        fields["location"] = cmd["location"].is_null() ? Json("") : cmd["location"];
    } else {
        return simcommon::control_error("send needs progress, syslog or update");
    }
    std::string err = send_unasked(conn, function, request_id, fields);
    if (!err.empty())
        return simcommon::control_error(err);
    Json a = simcommon::control_ok();
    a["request_id"] = request_id;
    return a;
}

std::string Plane::sdr_staging_dir(const SdrConf &sdr, const std::string &dir) const
{
    swd::c_ptr<char> given(realpath(dir.c_str(), nullptr));
    if (!given)
        return "";
    for (const auto &rp : sdr.rps) {
        std::string staging = conf_.node_root(rp) + "/install/tmp_staging";
        swd::c_ptr<char> real(realpath(staging.c_str(), nullptr));
        if (real && strcmp(real.get(), given.get()) == 0)
            return staging + "/";
    }
    return "";
}

// The software a node of the router boots: the active profile of its SDR
// (the one whose route processors include it, else the router's first), as
// RPM names, with the repository file of each RPM the repository holds.
Json Plane::cmd_sdr_software(const Json &cmd) const
{
    const std::string node = cmd["node"].as_string();
    const SdrConf *sdr = conf_.sdrs.empty() ? nullptr : &conf_.sdrs.front();
    for (const SdrConf &s : conf_.sdrs)
        if (std::find(s.rps.begin(), s.rps.end(), node) != s.rps.end())
            sdr = &s;
    auto it = sdr != nullptr ? st_.sdrs.find(sdr->name) : st_.sdrs.end();
    if (it == st_.sdrs.end())
        return simcommon::control_error("no SDR for node " + node);
    const Profile &active = it->second.active;
    std::vector<std::string> rpms = active.image_rpms;
    for (const ProfilePkg &p : active.pkgs)
        rpms.insert(rpms.end(), p.rpms.begin(), p.rpms.end());
    Json names(Json::Array{}), files(Json::Object{});
    const auto repo = st_.repo.find(k_plane_zorv);
    for (const std::string &r : rpms) {
        const std::string element = simcommon::rpm_element(r);
        names.push(element);
        for (size_t i = 0; repo != st_.repo.end() && i < repo->second.size(); ++i) {
            const RepoEntry &e = repo->second[i];
            if (e.kind == "rpm" && (e.rpm_name == element || simcommon::rpm_element(e.name) == element)) {
                files[element] = conf_.root + kinds::repo_path(k_plane_zorv) + e.file;
                break;
            }
        }
    }
    Json a = simcommon::control_ok();
    a["sdr"] = it->first;
    a["rpms"] = std::move(names);
    a["files"] = std::move(files);
    return a;
}

// A whole-system reload to the committed software: every active profile
// (each SDR's, the plane's and the host's) becomes its committed one, an
// uncommitted system upgrade is given up, and the reload is recorded with the
// committed image for the launcher, which reloads every node. The nodes then
// boot the SDR's active software, now the committed one.
// The plane reboots with the router: its connections and the work under way
// end. An add it had not seen ended (validated, its files perhaps deposited,
// its clean not come) stays as it was, its deposited files in the
// repository: whether it ended is the daemon's word, which the daemon that
// starts afresh gives. It closes the add as finished when the add had
// recorded its add id, and as aborted otherwise, with the add's abort clean
// that takes out what the add deposited.
Json Plane::cmd_system_reload(const Json &cmd)
{
    if (!cmd["committed"].as_bool())
        return simcommon::control_error("a system reload here boots the committed software: \"committed\":true");
    unbind();
    end_work();
    for (auto &[name, sdr] : st_.sdrs)
        sdr.active = sdr.committed;
    st_.plane_active = st_.plane_committed;
    st_.host_active = st_.host_committed;
    st_.uncommitted_su = false;
    Json rec;
    rec["sdr"] = "";
    rec["op_id"] = 0;
    rec["crvm_smu"] = 0;
    rec["committed"] = true;
    rec["t_s"] = int64_t(tstamp_get_stamp_fast() / 1000000000ull);
    if (!conf_.sdrs.empty())
        rec["boot"] = boot_record(st_.sdrs[conf_.sdrs.front().name].committed);
    st_.reloads.push(std::move(rec));
    save_state();
    if (std::string err = bind(); !err.empty())
        return simcommon::control_error(err);
    return simcommon::control_ok();
}

Json Plane::cmd_dump() const
{
    Json a = simcommon::control_ok();
    a["state"] = st_.to_json();
    a["busy"] = st_.admin_busy_until > tstamp_get_stamp_fast();
    a["paused"] = paused_;
    a["connections"] = server_ ? tolv_instmgr_server_conn_count(server_) : 0u;
    return a;
}

Json Plane::cmd_journal(const Json &cmd) const
{
    Json a = simcommon::control_ok();
    Json list(Json::Array{});
    int64_t kind = cmd["kind"].as_int(0), since = cmd["since"].as_int(0);
    for (const Json &e : journal_)
        if (e["seq"].as_int() > since && (kind == 0 || e["kind"].as_int() == kind))
            list.push(e);
    a["entries"] = std::move(list);
    a["last"] = journal_seq_;
    return a;
}

void Plane::cmd_wait(const Json &cmd, std::function<void(Json)> answer)
{
    Waiter w;
    w.kind = uint32_t(cmd["kind"].as_int(0));
    w.since = uint64_t(cmd["since"].as_int(0));
    w.answer = std::move(answer);
    auto it = waiters_.insert(waiters_.end(), std::move(w));
    it->timer = std::make_unique<swd::TimerLeaf>(timers_, [this, it] {
        auto answer = std::move(it->answer);
        // Not inside the leaf's own call: release the waiter later.
        swd::post(loop_, [this, it] { waiters_.erase(it); });
        if (answer)
            answer(simcommon::control_error("timeout"));
    });
    it->timer->start(uint64_t(cmd["timeout_ms"].as_int(5000)) * k_ms);
    wake_waiters();
}

std::string Plane::seed_package(const std::string &path, std::string *name_out, uint32_t *plane_out)
{
    auto info = read_rpm(path);
    std::string file = path.substr(path.rfind('/') + 1);
    std::string name =
        file.size() > 4 && file.compare(file.size() - 4, 4, ".rpm") == 0 ? file.substr(0, file.size() - 4) : file;
    uint32_t plane = info ? plane_of_vmtype(info->vmtype) : k_plane_zorv;
    if (plane == 0 || !one_component(name))
        return "cannot seed " + path;
    RepoEntry e;
    e.name = e.file = name;
    e.kind = info ? "rpm" : "iso";
    if (info) {
        e.rpm_name = info->nvr();
        e.base = info->name;
        e.version = info->version + "-" + info->release;
        e.build_time = info->build_time;
    }
    std::string dir = conf_.root + "/install_repo/gl/" + plane_dir(plane);
    if (int err = copy_file(path, true, dir, name, &e.md5, &e.size); err != 0)
        return swd::format("cannot copy %s: %s", path.c_str(), strerror(err));
    st_.remove_entry(plane, name);
    st_.repo[plane].push_back(e);
    *name_out = name;
    *plane_out = plane;
    return "";
}

Json Plane::cmd_seed(const Json &cmd)
{
    // A package file placed in the repository as an add would deposit it,
    // and optionally made active (and committed) in an SDR's profile.
    std::string path = cmd["path"].as_string(), name;
    uint32_t plane = 0;
    if (std::string err = seed_package(path, &name, &plane); !err.empty())
        return simcommon::control_error(err);
    if (cmd["active"].as_bool() && plane == k_plane_zorv) {
        const RepoEntry *e = st_.find_entry(plane, name);
        for (auto &[n, s] : st_.sdrs) {
            ProfilePkg p{name, {e->rpm_name}, e->build_time, 0};
            s.active.pkgs.push_back(p);
            s.committed.pkgs.push_back(p);
        }
    }
    save_state();
    Json a = simcommon::control_ok();
    a["name"] = name;
    a["plane"] = plane;
    return a;
}

Json Plane::cmd_seed_sp(const Json &cmd)
{
    // A service pack of the catalogue: its RPMs placed in their repositories
    // and its information file, in the format the node side reads, in the
    // Zorv repository under the SP's name.
    std::string sp = cmd["name"].as_string();
    if (!one_component(sp) || !is_sp_name(sp))
        return simcommon::control_error("not a service-pack name: " + sp);
    SpEntry entry;
    for (const auto &path : strings_of(cmd["rpms"])) {
        std::string name;
        uint32_t plane = 0;
        if (std::string err = seed_package(path, &name, &plane); !err.empty())
            return simcommon::control_error(err);
        entry.rpms[plane].push_back(name);
    }
    static const char *const dirs[] = {"", "host_rpms", "tolvaran_rpms", "zorv_rpms"};
    std::string text = "Name: " + sp + "\n";
    text += swd::format("Hostcount: %zu\nSysadmincount: %zu\nZorvcount: %zu\n", entry.rpms[k_plane_host].size(),
                        entry.rpms[k_plane_tolv].size(), entry.rpms[k_plane_zorv].size());
    for (uint32_t plane = k_plane_host; plane <= k_plane_zorv; ++plane)
        for (const auto &n : entry.rpms[plane])
            text += swd::format("Packagepath: %s/%s.rpm\n", dirs[plane], n.c_str());
    std::string info = conf_.root + "/install_repo/gl/zorv/" + sp;
    if (int err = swd::atomic_write_file(info, text); err != 0)
        return simcommon::control_error(swd::format("cannot write %s: %s", info.c_str(), strerror(err)));
    RepoEntry e;
    e.name = e.file = sp;
    e.kind = "sp";
    e.size = text.size();
    e.md5 = md5_text(text);
    st_.remove_entry(k_plane_zorv, sp);
    st_.repo[k_plane_zorv].push_back(e);
    st_.sps[sp] = std::move(entry);
    save_state();
    Json a = simcommon::control_ok();
    a["name"] = sp;
    return a;
}

Json Plane::cmd_fault(const Json &cmd)
{
    Fault f;
    Json k = cmd["kind"];
    if (k.is_string()) {
        for (uint32_t i = 1; i <= TOLV_INSTMGR_KIND_COUNT; ++i)
            if (k.as_string() == tolv_instmgr_kind_name(i))
                f.kind = i;
        if (f.kind == 0 && k.as_string() != "*")
            f.kind = uint32_t(k.as_int(0));
    } else {
        f.kind = uint32_t(k.as_int(0));
    }
    f.action = cmd["action"].as_string();
    static const char *actions[] = {"drop", "delay", "transport_error", "errno",
                                    "set",  "omit",  "malformed",       "disconnect"};
    bool known = false;
    for (const char *a : actions)
        known = known || f.action == a;
    if (!known)
        return simcommon::control_error("unknown fault action " + f.action);
    if (f.action == "drop" && kind_row(f.kind).unbounded)
        return simcommon::control_error(swd::format(
            "%s is awaited without a time limit: delay it instead of dropping it", tolv_instmgr_kind_name(f.kind)));
    f.count = cmd["count"].as_int(1);
    f.match = cmd["match"];
    f.delay_ms = uint64_t(cmd["delay_ms"].as_int(0));
    f.args = cmd;
    faults_.push_back(std::move(f));
    return simcommon::control_ok();
}

// Work under way and what waits end: the connections are gone.
void Plane::end_work()
{
    pool_.stop_all();
    working_ = false;
    if (auto cancel = std::move(cancel_work_))
        cancel();
    cancel_work_ = nullptr;
    for (auto &q : std::exchange(queued_, {}))
        if (q.cancel)
            q.cancel();
    paused_ = false;
}

void Plane::cmd_restart(const Json &cmd, std::function<void(Json)> answer)
{
    unbind();
    end_work();
    load_state();
    uint64_t down = uint64_t(cmd["down_ms"].as_int(0));
    auto relisten = [this, answer] {
        std::string err = bind();
        answer(err.empty() ? simcommon::control_ok() : simcommon::control_error(err));
    };
    if (down == 0)
        return relisten();
    auto it = pending_timers_.emplace(pending_timers_.end());
    *it = swd::TimerLeaf(timers_, [this, it, relisten] {
        relisten();
        swd::post(loop_, [this, it] { pending_timers_.erase(it); });
    });
    it->start(down * k_ms);
}

} // namespace tolvsim
