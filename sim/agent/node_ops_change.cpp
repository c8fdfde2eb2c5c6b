#include "node_ops.hpp"

#include "activeview.h"
#include "inst_safety.h"
#include "instcomm_disk.h"
#include "instcomm_file.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_verify.h"
#include "node_rpmdb.hpp"
#include "noderoot.h"
#include "sim_base.hpp"
#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace swagent
{

std::vector<std::string> split_ldpath(const std::string &ldpath)
{
    char **list = nullptr;
    int32_t count = 0;
    std::vector<std::string> out;
    if (instcomm_ldpath_get_packages_from_ldpath_str(ldpath.c_str(), &list, &count, nullptr) != 0)
        return out;
    for (int32_t i = 0; i < count; ++i) {
        out.emplace_back(list[i]);
        free(list[i]);
    }
    free(list);
    return out;
}

namespace
{

namespace fs = std::filesystem;

const char *kPrepared = "/install/swagent/prepared";
const char *kCache = "/install/swagent/cache";
const char *kRepo = "/install/swagent/repo";

std::string take(char *s)
{
    std::string out = s ? s : "";
    std::free(s);
    return out;
}

} // namespace

// The file-table pair of two load paths and the changed files between them.
struct Diff {
    file_table *old_table = nullptr;
    file_table *new_table = nullptr;
    file_diff *list = nullptr;
    uint32_t count = 0;
    ~Diff()
    {
        instcomm_ldpath_free_file_diff_list(&list, count);
        instcomm_file_table_delete(&old_table);
        instcomm_file_table_delete(&new_table);
    }
};

// A diff kept from the begin of a change for its view switch: valid for the
// same two load paths while the package database is as it was when the
// tables were read.
struct KeptDiff {
    std::string from, to, stamp;
    Diff diff;
};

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

void empty_dir(const char *abs)
{
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(swd::root_path(abs), ec))
        fs::remove_all(e.path(), ec);
}

// The names of `names` that no package in the node's database matches (a
// name is NAME-VERSION-RELEASE.ARCH, NAME-VERSION-RELEASE or, in the old
// package format, NAME-VERSION), from one query of them all. rpm leaves out
// of an install, without an error, a package that another package of the
// same call obsoletes.
std::vector<std::string> not_installed(const std::vector<std::string> &names)
{
    if (names.empty())
        return {};
    // Its status counts the names not installed.
    std::string out =
        rpm_query_names("%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH} %{NAME}-%{VERSION}-%{RELEASE} %{NAME}-%{VERSION}\n",
                        names)
            .out;
    // A package found gives its three forms; rpm's own lines ("package ...
    // is not installed") have other counts of words.
    std::set<std::string> have;
    for (const std::string &line : simcommon::split_lines(out)) {
        std::vector<std::string> forms;
        for (size_t at = 0; at < line.size();) {
            size_t sp = line.find(' ', at);
            forms.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
            at = sp == std::string::npos ? line.size() : sp + 1;
        }
        if (forms.size() == 3)
            have.insert(forms.begin(), forms.end());
    }
    std::vector<std::string> missing;
    for (const std::string &n : names)
        if (have.count(n) == 0)
            missing.push_back(n);
    return missing;
}

// `names` without those in `drop`.
std::vector<std::string> without(std::vector<std::string> names, const std::vector<std::string> &drop)
{
    std::erase_if(names,
                  [&drop](const std::string &n) { return std::find(drop.begin(), drop.end(), n) != drop.end(); });
    return names;
}

// NAME-VERSION-RELEASE.ARCH of the packages in the files, from one query of
// them all: rpm prints one line for each package on standard output, its
// errors (a file that is no package) on standard error, which is dropped.
std::vector<std::string> packages_in(const std::vector<std::string> &files)
{
    if (files.empty())
        return {};
    // A file that is no package fails the install.
    std::string out = rpm_query_files("%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}\n", files).out;
    std::vector<std::string> names;
    for (const std::string &line : simcommon::split_lines(out))
        if (!line.empty())
            names.push_back(line);
    return names;
}

// rpm's message in its output: the first "error:" line (the host's rpm may
// print a notice of its own before it), else the first line.
std::string rpm_message(const std::string &out)
{
    std::vector<std::string> lines = simcommon::split_lines(out);
    for (const std::string &l : lines)
        if (l.rfind("error: ", 0) == 0)
            return l;
    return lines.empty() ? std::string() : lines.front();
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

int run_program(const std::vector<std::string> &argv, std::string *out, bool with_errors)
{
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    swd::UniqueFd rd(pipefd[0]), wr(pipefd[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
    if (with_errors)
        posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    wr.reset();
    if (err != 0)
        return -1;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(rd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && out)
            out->append(buf, static_cast<size_t>(n));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t restart_mask_of(const std::string &type, const std::string &method)
{
    uint32_t issu = method == "issu" ? 0x20u : 0u;
    if (type == "dependent" || type == "proc")
        return 0x02u | 0x04u | 0x08u | 0x10u | issu;
    if (type == "reboot")
        return 0x04u | 0x08u | 0x10u | issu;
    if (type == "manual-reload")
        return 0x04u;
    return 0;
}

std::string RootNodeOps::active_ldpath()
{
    char *s = nullptr;
    char *err = nullptr;
    instcomm_ldpath_get_local_ldpath_str(&s, nullptr, 3, &err);
    std::free(err);
    return take(s);
}

RootNodeOps::RootNodeOps(int32_t card_type, NodeProcs::LogFn log) : card_type_(card_type), procs_(std::move(log)) {}

RootNodeOps::~RootNodeOps() = default;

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
                p.rc = 0x40101278ca100815ULL;
                p.text =
                    swd::format("E:Package %s was not prepared on this node;R:Run install prepare again;", n.c_str());
                return p;
            }
            std::string repo = swd::root_path(kRepo) + "/" + fs::path(*f).filename().string();
            std::error_code ec;
            fs::create_directories(swd::root_path(kRepo), ec);
            fs::copy_file(*f, repo, fs::copy_options::overwrite_existing, ec);
            files.push_back(ec ? *f : repo);
        }
        if (!files.empty()) {
            // A package the database already holds (one active before, given
            // again) is reinstalled but is not this install's: only the
            // packages it adds count as installed, to be erased again when
            // the change fails or is rolled back.
            std::vector<std::string> batch = packages_in(files);
            std::vector<std::string> adds = not_installed(batch);
            std::vector<std::string> argv = {"rpm",          "-i",          "--nodeps", "--replacepkgs",
                                             "--oldpackage", "--noscripts", "--"};
            argv.insert(argv.end(), files.begin(), files.end());
            std::string out;
            if (run_program(argv, &out) != 0) {
                p.installed = without(adds, not_installed(adds));
                p.rc = 0x40101278ca100801ULL;
                p.text = "E:" + rpm_message(out) + ";";
                return p;
            }
            // Only what the database holds counts as installed; a package
            // left out fails the install.
            std::vector<std::string> missing = not_installed(batch);
            p.installed = without(adds, missing);
            if (!missing.empty()) {
                p.rc = 0x40101278ca100801ULL;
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

uint64_t RootNodeOps::write_ldpath(const std::string &ldpath)
{
    char *err = nullptr;
    uint64_t rc = instcomm_ldpath_write_local_ldpath(ldpath.c_str(), nullptr, 3, &err);
    std::free(err);
    return rc;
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
    return procs_.restart(names) == 0 ? 0 : 0x40101278ca100801ULL;
}

void RootNodeOps::start_procs()
{
    procs_.resume();
    procs_.sync();
}

void RootNodeOps::stop_procs()
{
    procs_.stop_all();
}

void RootNodeOps::respawn_procs()
{
    procs_.sync();
}

void RootNodeOps::watch_procs(std::function<void(int pid, int pidfd)> fn)
{
    if (!fn) {
        procs_.on_started({});
        return;
    }
    procs_.on_started([fn = std::move(fn)](const std::string &, pid_t pid, int pidfd) { fn(pid, pidfd); });
}

std::vector<std::string> RootNodeOps::wanted_procs()
{
    std::vector<std::string> out;
    for (const Program &p : procs_.wanted())
        out.push_back(p.name);
    return out;
}

std::vector<std::pair<std::string, int>> RootNodeOps::proc_pids()
{
    std::vector<std::pair<std::string, int>> out;
    for (const auto &[name, pid] : procs_.pids())
        out.emplace_back(name, static_cast<int>(pid));
    return out;
}

uint64_t RootNodeOps::erase(const std::vector<std::string> &rpms)
{
    kept_.reset();
    if (rpms.empty())
        return 0;
    std::vector<std::string> argv = {"rpm", "-e", "--nodeps", "--noscripts", "--"};
    argv.insert(argv.end(), rpms.begin(), rpms.end());
    std::string out;
    return run_program(argv, &out) == 0 ? 0 : 0x40101278ca100801ULL;
}

uint64_t RootNodeOps::erase_unused(const std::vector<std::string> &keep_ldpaths)
{
    std::set<std::string> keep;
    for (const std::string &l : keep_ldpaths)
        for (const std::string &e : split_ldpath(l))
            keep.insert(e);
    std::string out;
    // Elements are NAME-VERSION-RELEASE in the new package format and
    // NAME-VERSION in the old one: a package stays when either form is kept.
    RpmAnswer all = rpm_query_all("%{NAME}-%{VERSION}-%{RELEASE} %{NAME}-%{VERSION} %{VMTYPE}\n");
    if (all.status != 0)
        return 0x40101278ca100801ULL;
    out = std::move(all.out);
    std::vector<std::string> gone;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        size_t sp1 = line.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || line.substr(sp2 + 1) != "zorv")
            continue; // only the node's own packages
        std::string nvr = line.substr(0, sp1);
        std::string nv = line.substr(sp1 + 1, sp2 - sp1 - 1);
        if (keep.count(nvr) == 0 && keep.count(nv) == 0)
            gone.push_back(nvr);
    }
    return erase(gone);
}

std::optional<uint64_t> RootNodeOps::free_install_kb()
{
    uint32_t kb = 0;
    if (instcomm_get_avail_disk_space_in_kb("/install", &kb) != 0)
        return std::nullopt;
    return kb;
}

uint64_t RootNodeOps::check_scratch_space(std::string *text)
{
    for (const char *dir : {"/var/log", "/tmp"}) {
        char msg[512] = "";
        if (uint64_t rc = instcomm_check_and_report_disk_space_err(dir, msg, sizeof msg); rc != 0) {
            *text = msg;
            return rc;
        }
    }
    return 0;
}

uint64_t RootNodeOps::restart_mask(const std::vector<std::string> &names, uint32_t *mask, std::string *text)
{
    std::set<std::string> active;
    for (const std::string &e : split_ldpath(active_ldpath()))
        active.insert(e);
    uint32_t m = 0x3e;
    std::vector<std::string> removing;
    for (const std::string &n : names) {
        if (active.count(n) == 0)
            continue; // not on this node: no constraint
        char *type = nullptr, *method = nullptr;
        get_rpm_field(n.c_str(), "restarttype", 1, &type, nullptr);
        get_rpm_field(n.c_str(), "installmethod", 1, &method, nullptr);
        m &= restart_mask_of(take(type), take(method));
        removing.push_back(n);
    }
    *mask = m;
    if (removing.empty())
        return 0;
    std::vector<std::string> argv = {"rpm", "-e", "--test", "--"};
    argv.insert(argv.end(), removing.begin(), removing.end());
    std::string out;
    if (run_program(argv, &out) != 0) {
        *text = "E:" + rpm_message(out) + ";";
        return 0x40101278ca100801ULL;
    }
    return 0;
}

uint64_t RootNodeOps::self_test(const std::string &master, const std::string &local, std::string *report, bool *anomaly)
{
    wirec_inst_sw_profile_sdr_ext m, l;
    std::memset(&m, 0, sizeof m);
    std::memset(&l, 0, sizeof l);
    bool have_master = !master.empty() && wirec_inst_sw_profile_sdr_ext_decode_ext(&m, master.data(), master.size(),
                                                                                   wirec_plain_alloc, nullptr, 0) == 0;
    wirec_inst_sw_profile_sdr_ext_decode_ext(&l, local.data(), local.size(), wirec_plain_alloc, nullptr, 0);
    inst_verify_info_t info;
    std::memset(&info, 0, sizeof info);
    char path[4096] = "";
    swd::FilePtr file;
    if (report) {
        int fd = inst_scratch_mkstemp("swagent_verify", path, sizeof path);
        if (fd >= 0)
            file.reset(::fdopen(fd, "w+"));
        info.report = file.get();
        info.report_on = file ? 1 : 0;
        info.vm_type = 3;
    }
    uint64_t rc =
        instcomm_do_self_test(have_master ? &m : nullptr, &l, nullptr, report && file ? &info : nullptr, 0, 0);
    if (anomaly)
        *anomaly = instcomm_is_anomoly_found() != 0;
    if (report && file) {
        std::fflush(file.get());
        std::rewind(file.get());
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0)
            report->append(buf, n);
        ::unlink(path);
    }
    wirec_inst_sw_profile_sdr_ext_free_ext(&m, wirec_plain_free, nullptr, 0);
    wirec_inst_sw_profile_sdr_ext_free_ext(&l, wirec_plain_free, nullptr, 0);
    return rc;
}

void RootNodeOps::clean_prepare_store()
{
    empty_dir(kCache);
    empty_dir(kPrepared);
}

namespace
{
// A name the receiver placed in the cache: relative, no "." or ".." step.
bool plain_relative(const std::string &name)
{
    if (name.empty() || name.front() == '/')
        return false;
    for (const auto &part : fs::path(name))
        if (part == "." || part == "..")
            return false;
    return true;
}
} // namespace

std::optional<std::string> RootNodeOps::keep_prepared(const std::string &name, std::string *why)
{
    if (!plain_relative(name) || name.find('/') != std::string::npos) {
        *why = "not a plain file name";
        return std::nullopt;
    }
    std::string from = swd::root_path(kCache) + "/" + name;
    std::string dir = swd::root_path(kPrepared);
    std::string to = dir + "/" + name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_regular_file(fs::symlink_status(from, ec))) {
        *why = "not a regular file in the cache";
        return std::nullopt;
    }
    // A hard link: the cache may be emptied while the prepare still counts.
    fs::remove(to, ec);
    if (::link(from.c_str(), to.c_str()) != 0) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    char md5[64] = "";
    if (calculate_md5sum(md5, sizeof md5, to.c_str()) != 0) {
        *why = "no MD5";
        return std::nullopt;
    }
    return std::string(md5);
}

void RootNodeOps::drop_cached(const std::string &name)
{
    if (!plain_relative(name))
        return;
    std::error_code ec;
    fs::remove(swd::root_path(kCache) + "/" + name, ec);
}

void RootNodeOps::mdata_cleanup()
{
    instcomm_rpm_cleanup_rpm_mdata_list();
}

bool repo_file_of(const std::string &file, const std::string &element)
{
    return !element.empty() && file.size() > element.size() && file.compare(0, element.size(), element) == 0 &&
           (file[element.size()] == '.' || file[element.size()] == '-');
}

namespace
{

// NAME-VERSION-RELEASE and NAME-VERSION of every installed package.
std::set<std::string> installed_elements()
{
    std::set<std::string> out;
    RpmAnswer all = rpm_query_all("%{NAME}-%{VERSION}-%{RELEASE} %{NAME}-%{VERSION}\n");
    if (all.status != 0)
        return out;
    const std::string &text = all.out;
    for (const std::string &line : simcommon::split_lines(text)) {
        size_t sp = line.find(' ');
        out.insert(line.substr(0, sp));
        if (sp != std::string::npos)
            out.insert(line.substr(sp + 1));
    }
    return out;
}

// Removes every link of the view below `dir`: those into the package tree.
// The helper scripts there are regular files and other links (the system
// database's library marker) are the node's own; both stay.
void remove_view_links(const std::string &dir)
{
    std::error_code ec;
    std::vector<fs::path> links;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_symlink(ec) && fs::read_symlink(it->path(), ec).string().rfind("/opt/ostrela/", 0) == 0)
            links.push_back(it->path());
    for (const fs::path &l : links)
        fs::remove(l, ec);
}

} // namespace

uint64_t RootNodeOps::apply_set(const std::string &target, const std::string &)
{
    kept_.reset();
    // Packages of the set that the database lacks come from the repository.
    std::set<std::string> have = installed_elements();
    std::vector<std::string> files, wanted;
    std::error_code ec;
    for (const std::string &e : split_ldpath(target)) {
        if (have.count(e) != 0)
            continue;
        for (const auto &f : fs::directory_iterator(swd::root_path(kRepo), ec))
            if (repo_file_of(f.path().filename().string(), e)) {
                files.push_back(f.path().string());
                wanted.push_back(e);
                break;
            }
    }
    if (!files.empty()) {
        std::vector<std::string> argv = {"rpm", "-i", "--nodeps", "--replacepkgs", "--oldpackage", "--noscripts", "--"};
        argv.insert(argv.end(), files.begin(), files.end());
        std::string out;
        if (run_program(argv, &out) != 0)
            return 0x40101278ca100801ULL;
        // A package left out fails the boot of the set as rpm's error
        // would: what this call installed leaves the database again.
        if (std::vector<std::string> missing = not_installed(wanted); !missing.empty()) {
            erase(without(wanted, missing));
            return 0x40101278ca100801ULL;
        }
    }
    if (uint64_t rc = write_ldpath(target); rc != 0)
        return rc;
    remove_view_links(swd::root_path("/pkg"));
    char *err = nullptr;
    uint64_t rc = instcomm_ldpath_update_symlinks_from_ldpath_str(target.c_str(), nullptr, 3, card_type_, &err);
    std::free(err);
    if (rc != 0)
        return rc;
    return erase_unused({target});
}

namespace
{

// Largest package file a booting node takes from the administration plane.
constexpr size_t kMaxPackageBytes = 256u << 20;

// The node repository's file of `element`: one there already, else a copy
// of `source` (a regular file of root's or this user's, not a link, whose
// name fits the element and whose package is the element). "" with *why
// when there is none.
std::string repo_package(const std::string &element, const std::string *source, std::string *why)
{
    std::error_code ec;
    const std::string dir = swd::root_path(kRepo);
    for (const auto &f : fs::directory_iterator(dir, ec))
        if (repo_file_of(f.path().filename().string(), element))
            return f.path().string();
    if (source == nullptr) {
        *why = "no package file of " + element;
        return "";
    }
    const std::string name = fs::path(*source).filename().string();
    std::string bytes;
    if (!repo_file_of(name, element)) {
        *why = *source + " is not a file of " + element;
        return "";
    }
    if (int err = swd::read_state_file(*source, kMaxPackageBytes, &bytes); err != 0) {
        *why = *source + ": " + std::strerror(err);
        return "";
    }
    fs::create_directories(dir, ec);
    const std::string path = dir + "/" + name;
    if (int err = swd::atomic_write_file(path, bytes); err != 0) {
        *why = path + ": " + std::strerror(err);
        return "";
    }
    std::vector<std::string> pkgs = packages_in({path});
    if (pkgs.size() != 1 || simcommon::rpm_element(pkgs.front()) != element) {
        fs::remove(path, ec);
        *why = *source + " does not hold the package " + element;
        return "";
    }
    return path;
}

// `from` less the names in `drop`, in the order of `from`.
std::vector<std::string> set_minus(const std::vector<std::string> &from, const std::vector<std::string> &drop)
{
    std::vector<std::string> out;
    for (const std::string &e : from)
        if (std::find(drop.begin(), drop.end(), e) == drop.end())
            out.push_back(e);
    return out;
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (std::string &s : v)
        out.push_back(s.data());
    return out;
}

} // namespace

uint64_t RootNodeOps::boot_software(const SdrSoftware &sdr, std::string *why)
{
    const std::string current = active_ldpath();
    std::vector<std::string> have = split_ldpath(current);
    std::vector<std::string> drop = set_minus(have, sdr.rpms), add = set_minus(sdr.rpms, have);
    std::vector<std::string> files;
    for (const std::string &e : add) {
        auto src = sdr.files.find(e);
        std::string f = repo_package(e, src == sdr.files.end() ? nullptr : &src->second, why);
        if (f.empty())
            return kRcFailed;
        files.push_back(f);
    }
    // The load path less what the SDR's set lacks, then with its packages
    // that the load path lacks activated (each in its precedence place).
    std::string target = current;
    char *err = nullptr;
    if (!drop.empty()) {
        char *next = nullptr, *removed = nullptr;
        std::vector<char *> names = c_strings(drop);
        uint64_t rc = instcomm_ldpath_deacti_create_ldpath(names.data(), static_cast<uint32_t>(names.size()), nullptr,
                                                           target.c_str(), &next, &removed, nullptr, &err);
        std::free(removed);
        *why = take(err);
        if (rc != 0)
            return rc;
        target = take(next);
    }
    if (!files.empty()) {
        char *next = nullptr, *added = nullptr, *replaced = nullptr;
        std::vector<char *> names = c_strings(files);
        uint64_t rc =
            instcomm_ldpath_acti_create_ldpath(names.data(), static_cast<uint32_t>(names.size()), nullptr,
                                               target.c_str(), &next, &added, &replaced, nullptr, nullptr, 0, &err);
        std::free(added);
        std::free(replaced);
        *why = take(err);
        if (rc != 0)
            return rc;
        target = take(next);
    }
    if (uint64_t rc = apply_set(target, current); rc != 0) {
        *why = "cannot lay the load path " + target;
        return rc;
    }
    return 0;
}

std::string RootNodeOps::first_ldpath()
{
    char *err = nullptr;
    uint64_t rc = instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, true, card_type_, &err);
    std::free(err);
    return rc == 0 ? active_ldpath() : std::string();
}

void RootNodeOps::drop_repo(const std::vector<std::string> &keep_ldpaths)
{
    std::vector<std::string> keep;
    for (const std::string &l : keep_ldpaths)
        for (const std::string &e : split_ldpath(l))
            keep.push_back(e);
    std::error_code ec;
    std::vector<fs::path> gone;
    for (const auto &f : fs::directory_iterator(swd::root_path(kRepo), ec)) {
        std::string name = f.path().filename().string();
        if (std::none_of(keep.begin(), keep.end(), [&name](const std::string &e) { return repo_file_of(name, e); }))
            gone.push_back(f.path());
    }
    for (const fs::path &p : gone)
        fs::remove(p, ec);
}

} // namespace swagent
