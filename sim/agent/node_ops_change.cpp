// The steps of a software change on the node: its plan (the install of the
// prepared packages, the new load path, the impacted processes), the view
// switch from the file tables kept at its begin, the restart of processes.
#include "node_ops.hpp"

#include "activeview.h"
#include "node_ops_parts.hpp"
#include "node_rpmdb.hpp"
#include "noderoot.h"
#include "swd/cptr.hpp"
#include "swd/format.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace swagent
{

namespace fs = std::filesystem;

using parts::kPrepared;
using parts::kRepo;
using parts::not_installed;
using parts::packages_in;
using parts::rpm_message;
using parts::take;
using parts::without;

namespace
{

// The file tables are read in process (the listing of one rpm query per
// package, without the processes).
uint64_t diff_of(const std::string &from, const std::string &to, int32_t card_type, Diff &d)
{
    char *err = nullptr;
    uint64_t rc = load_file_table(from, card_type, &d.old_table);
    if (rc == 0)
        rc = load_file_table(to, card_type, &d.new_table);
    if (rc == 0)
        rc =
            instcomm_ldpath_get_files_diff(d.old_table, d.new_table, d.new_table, d.old_table, &d.list, &d.count, &err);
    std::free(err);
    return rc;
}

// Names of the programs that the process lists of a file table ask for.
std::set<std::string> programs_of(const file_table *t)
{
    std::set<std::string> out;
    const std::string dir = std::string(kProcsDir) + "/";
    for (uint32_t i = 0; t != nullptr && i < t->file_num; ++i) {
        const inst_file *f = t->files[i];
        if (f == nullptr || f->view_path == nullptr || f->real_path == nullptr ||
            std::strncmp(f->view_path, dir.c_str(), dir.size()) != 0)
            continue;
        std::string real = f->real_path;
        if (real.rfind("/opt/ostrela/", 0) != 0 || real.find("/../") != std::string::npos)
            continue;
        swd::UniqueFd fd(::open(swd::root_path(real).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::string text;
        char buf[4096];
        ssize_t n;
        while (fd && text.size() < 65536 && (n = ::read(fd.get(), buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        for (const Program &p : parse_procs_list(text))
            out.insert(p.name);
    }
    return out;
}

// A prepared file for a name: the name itself, the name with ".rpm", or a
// file whose name starts with the name and a dot (NAME-VERSION-RELEASE.ARCH).
std::optional<std::string> resolve(const std::string &name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;
    std::string dir = swd::root_path(kPrepared);
    for (const std::string &cand : {name, name + ".rpm"}) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(dir + "/" + cand, ec)))
            return dir + "/" + cand;
    }
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::string f = e.path().filename();
        if (f.rfind(name + ".", 0) == 0 && e.is_regular_file())
            return e.path().string();
    }
    return std::nullopt;
}

// The packages of `batch` (NAME-VERSION-RELEASE.ARCH) installed and named,
// in either form of an element, by the load path or the pending boot set.
std::vector<std::string> held_before(const std::vector<std::string> &batch, const std::string &current,
                                     const std::string &boot)
{
    std::set<std::string> held;
    for (const std::string &l : {current, boot})
        for (const std::string &e : split_ldpath(l))
            held.insert(e);
    std::vector<std::string> out;
    for (const std::string &b : without(batch, not_installed(batch))) {
        const std::string nvr = b.substr(0, b.rfind('.'));
        const size_t dash = nvr.rfind('-');
        if (held.count(nvr) != 0 || (dash != std::string::npos && held.count(nvr.substr(0, dash)) != 0))
            out.push_back(b);
    }
    return out;
}

// The operator text of packages an install left out.
std::string not_installed_text(const std::vector<std::string> &missing)
{
    std::string text;
    for (const std::string &m : missing)
        text += "E:Package " + m + " was not installed;";
    return text;
}

} // namespace

NodeOps::Plan RootNodeOps::plan(const ChangeRecord &c, const std::string &current, const AgentState &state)
{
    kept_.reset();
    Plan p;
    char *new_ldpath = nullptr, *err = nullptr;
    if (c.activate) {
        std::vector<std::string> files;
        for (const std::string &n : c.names) {
            std::optional<std::string> f = resolve(n);
            if (!f) {
                p.rc = kRcNotPrepared;
                p.text =
                    swd::format("E:Package %s was not prepared on this node;R:Run install prepare again;", n.c_str());
                return p;
            }
            const std::string name = fs::path(*f).filename().string();
            std::string repo = swd::root_path(kRepo) + "/" + name;
            // Copied under a hidden name, then renamed: a node that ends
            // mid-copy leaves no part of a package under the package's name,
            // which its next boot would take for the whole package.
            std::string part = swd::root_path(kRepo) + "/." + name + ".part";
            std::error_code ec, gone;
            fs::create_directories(swd::root_path(kRepo), ec);
            fs::copy_file(*f, part, fs::copy_options::overwrite_existing, ec);
            if (!ec)
                fs::rename(part, repo, ec);
            if (ec)
                fs::remove(part, gone);
            files.push_back(ec ? *f : repo);
        }
        if (!files.empty()) {
            // A package the node held before the change (active, or in a
            // boot set still pending), given again, is reinstalled but is not
            // this install's: the others count as installed, to be erased
            // again when the change fails or is rolled back. The set is
            // judged from the load paths, not the database: an agent ended
            // after its `rpm -i` leaves this change's packages in the
            // database for the next agent, which begins the change again.
            std::vector<std::string> batch = packages_in(files);
            std::vector<std::string> adds = without(batch, held_before(batch, current, state.boot));
            std::vector<std::string> argv = {"rpm",          "-i",          "--nodeps", "--replacepkgs",
                                             "--oldpackage", "--noscripts", "--"};
            argv.insert(argv.end(), files.begin(), files.end());
            std::string out;
            if (run_program(argv, &out) != 0) {
                p.installed = without(adds, not_installed(adds));
                p.rc = kRcFailed;
                p.text = "E:" + rpm_message(out) + ";";
                return p;
            }
            // Only what the database holds counts as installed; a package
            // left out fails the install.
            std::vector<std::string> missing = not_installed(batch);
            p.installed = without(adds, missing);
            if (!missing.empty()) {
                p.rc = kRcFailed;
                p.text = not_installed_text(missing);
                return p;
            }
        }
        // Build times of the last SDR profile keep the newest SMU first.
        swprofile_pkg_info **bt = nullptr;
        uint32_t bt_count = 0;
        wirec_inst_sw_profile_sdr_ext sdr;
        std::memset(&sdr, 0, sizeof sdr);
        bool have_sdr = !state.sdr_profile.empty() && wirec_inst_sw_profile_sdr_ext_decode_ext(
                                                          &sdr, state.sdr_profile.data(), state.sdr_profile.size(),
                                                          wirec_plain_alloc, nullptr, 0) == 0;
        if (have_sdr) {
            char *e2 = nullptr;
            instcomm_ldpath_get_pkgs_info_from_swprofile(&sdr, &bt, &bt_count, &e2);
            std::free(e2);
        }
        wirec_inst_sw_profile_sdr_ext_free_ext(&sdr, wirec_plain_free, nullptr, 0);
        std::vector<char *> fv;
        for (const std::string &f : files)
            fv.push_back(const_cast<char *>(f.c_str()));
        char *added = nullptr, *replaced = nullptr;
        p.rc = instcomm_ldpath_acti_create_ldpath(fv.data(), static_cast<uint32_t>(fv.size()), nullptr, current.c_str(),
                                                  &new_ldpath, &added, &replaced, nullptr, bt, bt_count, &err);
        std::free(added);
        std::free(replaced);
        for (uint32_t i = 0; i < bt_count; ++i)
            std::free(bt[i]);
        std::free(bt);
    } else {
        std::vector<std::string> names;
        std::vector<std::string> active = split_ldpath(current);
        for (std::string n : c.names) {
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".rpm") == 0)
                n.resize(n.size() - 4);
            for (const std::string &a : active)
                if (n == a || n.rfind(a + ".", 0) == 0)
                    names.push_back(a);
        }
        std::vector<char *> nv;
        for (const std::string &n : names)
            nv.push_back(const_cast<char *>(n.c_str()));
        char *removed = nullptr;
        p.rc = nv.empty() ? 0
                          : instcomm_ldpath_deacti_create_ldpath(nv.data(), static_cast<uint32_t>(nv.size()), nullptr,
                                                                 current.c_str(), &new_ldpath, &removed, nullptr, &err);
        std::free(removed);
        if (nv.empty())
            new_ldpath = swd::dup_text(current);
    }
    p.new_ldpath = take(new_ldpath);
    p.text = take(err);
    if (p.rc != 0)
        return p;
    auto kept = std::make_unique<KeptDiff>();
    kept->stamp = rpmdb_stamp();
    Diff &d = kept->diff;
    if (diff_of(current, p.new_ldpath, card_type_, d) == 0) {
        impacted_proc *procs = nullptr;
        uint32_t n = 0;
        char *e3 = nullptr;
        if (instcomm_ldpath_get_impacted_procs2(d.list, d.count, 3, &procs, &n, &e3) == 0)
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t code = procs[i].impact_tag;
                if (code == 2 && procs[i].lib_count > 0)
                    code = 6;
                p.impacted.push_back({procs[i].name ? procs[i].name : "", code});
            }
        std::free(e3);
        instcomm_ldpath_free_impacted_proc_list(&procs, n);
        // Programs a process list newly asks for are started (added); those
        // no list asks for any more are stopped (removed).
        std::set<std::string> before = programs_of(d.old_table), after = programs_of(d.new_table);
        auto listed = [&p](const std::string &name) {
            return std::any_of(p.impacted.begin(), p.impacted.end(),
                               [&name](const ImpactedProc &i) { return i.name == name; });
        };
        for (const std::string &name : after)
            if (before.count(name) == 0 && !listed(name))
                p.impacted.push_back({name, 3});
        for (const std::string &name : before)
            if (after.count(name) == 0 && !listed(name))
                p.impacted.push_back({name, 4});
        for (uint32_t i = 0; i < d.count; ++i) {
            const char *v = d.list[i].view_path ? d.list[i].view_path : "";
            if (d.list[i].diff_tag == 1)
                continue;
            p.restart_manager = p.restart_manager || std::strcmp(v, "/pkg/bin/swdeployd") == 0;
            p.restart_agent = p.restart_agent || std::strcmp(v, "/pkg/bin/swagentd") == 0;
        }
        // The view switch of this change needs the same tables: kept.
        kept->from = current;
        kept->to = p.new_ldpath;
        kept_ = std::move(kept);
    }
    return p;
}

uint64_t RootNodeOps::update_view(const std::string &from, const std::string &to)
{
    std::unique_ptr<KeptDiff> kept = std::move(kept_);
    if (!kept || kept->from != from || kept->to != to || kept->stamp != rpmdb_stamp()) {
        kept = std::make_unique<KeptDiff>();
        if (uint64_t rc = diff_of(from, to, card_type_, kept->diff); rc != 0)
            return rc;
    }
    char *err = nullptr;
    uint64_t rc = instcomm_ldpath_update_changed_symlinks(kept->diff.list, kept->diff.count, &err);
    std::free(err);
    return rc;
}

uint64_t RootNodeOps::restart_procs(const std::vector<ImpactedProc> &procs)
{
    // Modified or impacted programs are stopped and started from the new
    // view; added ones start and removed ones stop as the view's process
    // lists now say.
    std::vector<std::string> names;
    for (const ImpactedProc &p : procs)
        if (p.code == 2 || p.code == 5 || p.code == 6)
            names.push_back(p.name);
    return procs_.restart(names) == 0 ? 0 : kRcFailed;
}

} // namespace swagent
