// The plane's own install operations (kinds 29-35), which the management
// agent starts through the daemon: add, remove, prepare, activate,
// deactivate, extract and commit of the plane's (and the host's) packages.
// Each is refused while an SDR holds the lock or the plane runs another
// operation; otherwise it gets the next operation id of the plane, applies
// its effect to the plane's repository and profiles, is answered with the id
// at once, keeps the plane busy for its kind's configured duration and leaves
// its log.
#include "sim_files.hpp"
#include "sim_kinds.hpp"
#include "sim_rpm.hpp"
#include "swd/secret.hpp"

#include <algorithm>
#include <memory>
#include <unistd.h>

namespace tolvsim
{

using namespace kinds;

namespace
{

// The planes whose packages the plane's own operations handle.
constexpr uint32_t k_own_planes[] = {k_plane_tolv, k_plane_host};

// What one of the plane's operations did: its log lines, and whether a part
// of it failed.
struct Run {
    std::vector<std::string> lines;
    bool failed = false;
    void fail(std::string line)
    {
        lines.push_back(std::move(line));
        failed = true;
    }
};

// One file a plane add copies into the repository, found and copied on the
// pool.
struct AddCopy {
    std::string pkg;                 // the name the request gives
    std::optional<std::string> path; // the source, resolved inside the plane's root
    std::optional<RpmInfo> info;
    uint32_t plane = 0;
    RepoEntry entry;
    int err = 0; // of the copy
};

} // namespace

struct ActionKinds : KindsBase {
    // The repository entry of a plane or host package that a request names
    // (its repository name, with or without ".rpm" or architecture, or
    // name-version-release); tars only when `any_kind`.
    const RepoEntry *own_entry(const std::string &n, uint32_t *plane, bool any_kind = false)
    {
        std::string want = strip_rpm(n);
        for (uint32_t pl : k_own_planes)
            for (const auto &e : st().repo[pl])
                if ((any_kind || e.kind == "rpm") &&
                    (e.name == want || e.rpm_name == want || strip_arch(e.name) == strip_arch(want))) {
                    *plane = pl;
                    return &e;
                }
        return nullptr;
    }

    Profile &active(uint32_t plane) { return plane == k_plane_host ? st().host_active : st().plane_active; }
    Profile &committed(uint32_t plane) { return plane == k_plane_host ? st().host_committed : st().plane_committed; }

    // Whether the request may start an operation; when not, the reply is
    // made: the running operation's id for the same request sent again on
    // a new connection (a resend after a reconnection changes nothing
    // twice), else a refusal (also for the same request on the same
    // connection: that is a second operation asked for).
    template <class R> bool admit(R &r)
    {
        c.run_on = true; // answered at once, also when refused
        if (busy() && c.conn != st().action_conn && !st().action_key.empty() && st().action_key == p.replay_key(c)) {
            ok_err(r);
            r.op_id = int32_t(st().action_op);
            WIREC_SET(&r, 3);
            return false;
        }
        if (busy() || st().lock.held) {
            refuse(c, r, 1, request_text());
            return false;
        }
        return true;
    }

    // The operation's log and reply: it holds the plane for the kind's
    // duration and is answered with its id.
    template <class R> void started(R &r, uint32_t id, const std::string &what, const Run &run)
    {
        std::string text =
            swd::format("Install operation %u started by the administration plane: %s\n", id, what.c_str());
        for (const auto &l : run.lines)
            text += "    " + l + "\n";
        text += run.failed ? swd::format("Install operation %u failed\n", id)
                           : swd::format("Install operation %u finished successfully\n", id);
        st().op_logs[id] = text;
        st().admin_busy_until = tstamp_get_stamp_fast() + duration_ms() * 1000000ull;
        st().action_key = p.replay_key(c);
        st().action_op = id;
        st().action_conn = c.conn;
        c.changed = true;
        ok_err(r);
        r.op_id = int32_t(id);
        WIREC_SET(&r, 3);
    }

    // The packages an id or name request selects: by names, or those the
    // plane's adds with these ids put in the repository (their tars only
    // when `tars`).
    std::vector<std::string> selected(char **names, uint32_t names_cnt, const uint32_t *ids, uint32_t ids_cnt,
                                      uint32_t kind, Run &run, bool tars = false)
    {
        if (kind == 1)
            return list(names, names_cnt);
        std::vector<std::string> out;
        for (uint32_t i = 0; ids && i < ids_cnt; ++i) {
            auto it = st().action_pkgs.find(ids[i]);
            if (it == st().action_pkgs.end()) {
                run.fail(swd::format("Error: install operation %u added no package", ids[i]));
                continue;
            }
            for (const auto &n : it->second) {
                uint32_t plane = 0;
                const RepoEntry *e = own_entry(n, &plane, true);
                if (tars || (e != nullptr && e->kind == "rpm"))
                    out.push_back(n);
            }
        }
        return out;
    }

    static std::string joined(const std::vector<std::string> &v)
    {
        std::string s;
        for (const auto &x : v)
            s += " " + x;
        return s;
    }

    static std::string ids_text(const uint32_t *ids, uint32_t n)
    {
        std::string s;
        for (uint32_t i = 0; ids && i < n; ++i)
            s += swd::format(" %u", ids[i]);
        return s;
    }

    // The command an id or name request stands for, for its log.
    template <class Q> static std::string what_of(const char *verb, const Q &q)
    {
        return q.kind == 2 ? swd::format("install %s id", verb) + ids_text(q.ids, q.ids_cnt)
                           : swd::format("install %s", verb) + joined(list(q.names, q.names_cnt));
    }

    void add()
    {
        auto &q = c.rq<wirec_tolv_sdr_inst_add_action_for_tolv_req>();
        auto &r = c.rp<wirec_tolv_sdr_inst_add_action_for_tolv_reply>();
        if (!admit(r))
            return;
        std::vector<std::string> pkgs = list(q.pkgs, q.pkgs_cnt);
        std::string path = q.path ? q.path : "";
        // The operation's log is kept in the plane's state: a source's
        // password is masked there.
        std::string what = "install add " + swd::mask_source(path) + joined(pkgs);
        if (q.source_type != 0) {
            // Only the plane's own disk is within reach of the simulation.
            uint32_t id = ++st().op_counter;
            Run run;
            run.fail(swd::format("Error: the %s source is not reachable from the simulated administration plane",
                                 q.source_type == 1 ? "tftp" : "scp"));
            return started(r, id, what, run);
        }
        // The source directory is a path on the plane's disk; files are
        // confined to its root (links resolved, regular files only).
        std::string root = p.conf_.root, dir = root + "/" + path;
        bool path_ok = !path.empty() && path[0] == '/';
        auto copies = std::make_shared<std::vector<AddCopy>>(pkgs.size());
        for (size_t i = 0; i < pkgs.size(); ++i) {
            (*copies)[i].pkg = pkgs[i];
            if (!path_ok || !one_component(pkgs[i]))
                continue;
            c.jobs.push_back([copies, i, root, dir] {
                AddCopy &x = (*copies)[i];
                x.path = resolve_inside(root, dir, x.pkg);
                if (!x.path)
                    x.path = resolve_inside(root, dir, x.pkg + ".rpm");
                if (!x.path)
                    return;
                // A package goes to its VM type's repository, a tar of
                // packages to the plane's (its extract unpacks it there).
                x.info = read_rpm(*x.path);
                bool tar = !x.info && tar_members(*x.path, nullptr);
                x.plane = x.info ? plane_of_vmtype(x.info->vmtype) : tar ? uint32_t(k_plane_tolv) : 0u;
                if (x.plane == 0)
                    return;
                std::string name = strip_rpm(x.path->substr(x.path->rfind('/') + 1));
                std::string to = root + repo_path(x.plane);
                x.err = copy_file(*x.path, false, to, name);
                if (x.err == 0)
                    x.entry = entry_of_file(to + name, name, 0);
                if (tar)
                    x.entry.kind = "tar";
            });
        }
        c.then = [copies, what](Plane &p, Call &c) { ActionKinds{{p, c}}.added(*copies, what); };
    }

    void added(std::vector<AddCopy> &copies, const std::string &what)
    {
        auto &r = c.rp<wirec_tolv_sdr_inst_add_action_for_tolv_reply>();
        uint32_t id = ++st().op_counter;
        Run run;
        std::vector<std::string> names;
        for (auto &x : copies) {
            if (!x.path)
                run.fail(swd::format("Error: package %s not found", x.pkg.c_str()));
            else if (x.plane == 0)
                run.fail(swd::format("Error: %s is not a valid package", x.pkg.c_str()));
            else if (x.err != 0)
                run.fail(swd::format("Error: cannot copy %s: %s", x.pkg.c_str(), strerror(x.err)));
            else {
                x.entry.added_by = id;
                st().remove_entry(x.plane, x.entry.name);
                st().repo[x.plane].push_back(x.entry);
                names.push_back(x.entry.name);
                run.lines.push_back(
                    swd::format("Added %s to the %s repository", x.entry.name.c_str(), plane_dir(x.plane)));
            }
        }
        if (!names.empty())
            st().action_pkgs[id] = names;
        started(r, id, what, run);
    }

    void remove()
    {
        auto &q = c.rq<wirec_tolv_sdr_inst_remove_action_for_tolv_req>();
        auto &r = c.rp<wirec_tolv_sdr_inst_remove_action_for_tolv_reply>();
        if (!admit(r))
            return;
        uint32_t id = ++st().op_counter;
        Run run;
        for (const auto &n : selected(q.names, q.names_cnt, q.ids, q.ids_cnt, q.kind, run, true)) {
            uint32_t plane = 0;
            const RepoEntry *e = own_entry(n, &plane, true);
            if (e == nullptr) {
                run.fail(swd::format("Error: package %s is not in the repository", n.c_str()));
            } else if (in_profile(active(plane), e->name) || in_profile(committed(plane), e->name)) {
                run.lines.push_back(swd::format("Skipped %s: it is active or committed", e->name.c_str()));
            } else {
                std::string name = e->name;
                unlink((p.conf_.root + repo_path(plane) + e->file).c_str());
                st().remove_entry(plane, name);
                run.lines.push_back("Removed " + name);
            }
        }
        std::string what = what_of("remove", q);
        started(r, id, what, run);
    }

    void prepare()
    {
        auto &q = c.rq<wirec_tolv_sdr_inst_prepare_action_for_tolv_req>();
        auto &r = c.rp<wirec_tolv_sdr_inst_prepare_action_for_tolv_reply>();
        if (!admit(r))
            return;
        uint32_t id = ++st().op_counter;
        Run run;
        if (q.kind == 0) {
            if (st().plane_prepared.empty())
                run.fail("Error: no prepared packages to clean");
            else
                run.lines.push_back("Cleaned the prepared packages of operation " +
                                    std::to_string(st().plane_prepared_op));
            st().plane_prepared.clear();
            st().plane_prepared_op = 0;
            return started(r, id, "install prepare clean", run);
        }
        std::vector<std::string> ready;
        for (const auto &n : selected(q.names, q.names_cnt, q.ids, q.ids_cnt, q.kind, run)) {
            uint32_t plane = 0;
            const RepoEntry *e = own_entry(n, &plane);
            if (e == nullptr)
                run.fail(swd::format("Error: package %s is not in the repository", n.c_str()));
            else if (in_profile(active(plane), e->name))
                run.fail(swd::format("Error: package %s is already active", e->name.c_str()));
            else
                ready.push_back(e->name);
        }
        if (!run.failed) {
            st().plane_prepared = ready;
            st().plane_prepared_op = id;
            run.lines.push_back("Prepared" + joined(ready));
        }
        std::string what = what_of("prepare", q);
        started(r, id, what, run);
    }

    // Makes `names` active in their plane's profile.
    void activate_names(const std::vector<std::string> &names, Run &run)
    {
        for (const auto &n : names) {
            uint32_t plane = 0;
            const RepoEntry *e = own_entry(n, &plane);
            if (e == nullptr) {
                run.fail(swd::format("Error: package %s is not in the repository", n.c_str()));
                continue;
            }
            Profile &a = active(plane);
            ProfilePkg pkg{e->name, {e->rpm_name}, e->build_time, 0};
            std::erase_if(a.pkgs, [&](const ProfilePkg &x) { return x.name == e->name; });
            a.pkgs.push_back(std::move(pkg));
            run.lines.push_back("Activated " + e->name);
        }
    }

    void activate()
    {
        auto &q = c.rq<wirec_tolv_sdr_inst_activate_action_for_tolv_req>();
        auto &r = c.rp<wirec_tolv_sdr_inst_activate_action_for_tolv_reply>();
        if (!admit(r))
            return;
        uint32_t id = ++st().op_counter;
        Run run;
        std::string what;
        if (q.kind == 3 || q.kind == 4) {
            // The prepared packages, on every node or on the nodes named,
            // which must be nodes of the plane.
            std::vector<std::string> nodes = list(q.nodes, q.nodes_cnt);
            for (const auto &n : nodes)
                if (std::none_of(p.conf_.nodes.begin(), p.conf_.nodes.end(),
                                 [&](const auto &x) { return x.name == n; }))
                    run.fail(swd::format("Error: %s is not a node of the administration plane", n.c_str()));
            if (st().plane_prepared.empty())
                run.fail("Error: no prepared packages to activate");
            if (!run.failed) {
                activate_names(st().plane_prepared, run);
                st().plane_prepared.clear();
                st().plane_prepared_op = 0;
            }
            what = q.kind == 4 ? "install activate" + joined(nodes) : "install activate";
        } else {
            activate_names(selected(q.names, q.names_cnt, q.ids, q.ids_cnt, q.kind, run), run);
            what = what_of("activate", q);
        }
        started(r, id, what, run);
    }

    void deactivate()
    {
        auto &q = c.rq<wirec_tolv_sdr_inst_deactivate_action_for_tolv_req>();
        auto &r = c.rp<wirec_tolv_sdr_inst_deactivate_action_for_tolv_reply>();
        if (!admit(r))
            return;
        uint32_t id = ++st().op_counter;
        Run run;
        for (const auto &n : selected(q.names, q.names_cnt, q.ids, q.ids_cnt, q.kind, run)) {
            bool done = false;
            for (uint32_t plane : k_own_planes) {
                Profile &a = active(plane);
                size_t before = a.pkgs.size();
                std::erase_if(a.pkgs, [&](const ProfilePkg &x) {
                    return x.name == n || strip_arch(x.name) == strip_arch(strip_rpm(n));
                });
                done = done || a.pkgs.size() != before;
            }
            if (done)
                run.lines.push_back("Deactivated " + n);
            else
                run.fail(swd::format("Error: package %s is not active", n.c_str()));
        }
        std::string what = what_of("deactivate", q);
        started(r, id, what, run);
    }

    // Extracts tars of the plane's repository into it, on the pool.
    void extract()
    {
        auto &q = c.rq<wirec_tolv_sdr_inst_extract_action_for_tolv_req>();
        auto &r = c.rp<wirec_tolv_sdr_inst_extract_action_for_tolv_reply>();
        if (!admit(r))
            return;
        std::vector<std::string> names = list(q.names, q.names_cnt);
        std::string dir = p.conf_.root + repo_path(k_plane_tolv);
        struct Out {
            bool known = false;
            std::optional<std::vector<std::string>> members;
            std::vector<RepoEntry> entries;
        };
        auto out = std::make_shared<std::vector<Out>>(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            const RepoEntry *e = one_component(names[i]) ? st().find_entry(k_plane_tolv, names[i]) : nullptr;
            if (e == nullptr)
                continue;
            (*out)[i].known = true;
            c.jobs.push_back([out, i, dir, path = dir + e->file] {
                Out &x = (*out)[i];
                x.members = tar_members(path, &dir);
                for (const auto &m : x.members.value_or(std::vector<std::string>{}))
                    x.entries.push_back(entry_of_file(dir + m, m, 0));
            });
        }
        c.then = [out, names](Plane &p, Call &c) {
            ActionKinds a{{p, c}};
            auto &r = c.rp<wirec_tolv_sdr_inst_extract_action_for_tolv_reply>();
            uint32_t id = ++a.st().op_counter;
            Run run;
            std::vector<std::string> added;
            for (size_t i = 0; i < names.size(); ++i) {
                Out &x = (*out)[i];
                if (!x.known)
                    run.fail(swd::format("Error: package %s is not in the repository", names[i].c_str()));
                else if (!x.members)
                    run.fail(swd::format("Error: %s is not a tar file of packages", names[i].c_str()));
                for (auto &e : x.entries) {
                    e.added_by = id;
                    a.st().remove_entry(k_plane_tolv, e.name);
                    a.st().repo[k_plane_tolv].push_back(e);
                    added.push_back(e.name);
                    run.lines.push_back("Extracted " + e.name);
                }
            }
            if (!added.empty())
                a.st().action_pkgs[id] = added;
            a.started(r, id, "install extract" + joined(names), run);
        };
    }

    void commit()
    {
        auto &r = c.rp<wirec_tolv_sdr_inst_install_commit_for_tolv_reply>();
        if (!admit(r))
            return;
        uint32_t id = ++st().op_counter;
        st().plane_committed = st().plane_active;
        st().host_committed = st().host_active;
        Run run;
        run.lines.push_back("Committed the active software of the administration plane");
        started(r, id, "install commit", run);
    }
};

void kind_add_action(Plane &p, Call &c)
{
    ActionKinds{{p, c}}.add();
}

void kind_remove_action(Plane &p, Call &c)
{
    ActionKinds{{p, c}}.remove();
}

void kind_prepare_action(Plane &p, Call &c)
{
    ActionKinds{{p, c}}.prepare();
}

void kind_activate_action(Plane &p, Call &c)
{
    ActionKinds{{p, c}}.activate();
}

void kind_deactivate_action(Plane &p, Call &c)
{
    ActionKinds{{p, c}}.deactivate();
}

void kind_extract_action(Plane &p, Call &c)
{
    ActionKinds{{p, c}}.extract();
}

void kind_commit_action(Plane &p, Call &c)
{
    ActionKinds{{p, c}}.commit();
}

} // namespace tolvsim
