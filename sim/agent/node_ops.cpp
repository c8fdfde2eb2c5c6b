// The node operations' ground: the node's load path, the rpm runner and the
// package questions every family asks, the erase of packages, and the
// node's processes. The steps of a software change are in
// node_ops_change.cpp, the checks and queries in node_ops_checks.cpp, the
// prepare store, the repository and the boot of a set in node_ops_repo.cpp.
#include "node_ops.hpp"

#include "activeview.h"
#include "node_ops_parts.hpp"
#include "node_rpmdb.hpp"
#include "sim_base.hpp"
#include "swd/cptr.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// run_program hands this to the programs it spawns, so they see the agent's environment, including
// the variables main sets from its options.
extern char **environ;

namespace swagent
{

using parts::take;

// Copies the library's list into strings, then frees each element and the array itself. A string
// the library rejects gives an empty vector, just like a path without packages.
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

namespace parts
{

// Returns the names that rpm doesn't report, in the order given. A name may have any of the three
// forms: for an installed foo-1.0-1.x86_64, foo-1.0-1 and foo-1.0 also count as present, but a
// bare foo doesn't.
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
        // Splits the line at single spaces. "package foo-1.0 is not installed" gives five words
        // and is ignored below, while a found package gives exactly three.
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

// Works on its own copy of names and keeps the order of what remains; entries of drop that don't
// occur in names have no effect.
std::vector<std::string> without(std::vector<std::string> names, const std::vector<std::string> &drop)
{
    std::erase_if(names,
                  [&drop](const std::string &n) { return std::find(drop.begin(), drop.end(), n) != drop.end(); });
    return names;
}

// Only the output counts here, not the query's status, so files that rpm can't read as packages
// are simply absent from the result.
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

// Picks one line to report: the first that starts with "error: ", else the first line of all.
// Output of "warning: a" followed by "error: b" gives "error: b"; empty output gives an empty
// string.
std::string rpm_message(const std::string &out)
{
    std::vector<std::string> lines = simcommon::split_lines(out);
    for (const std::string &l : lines)
        if (l.rfind("error: ", 0) == 0)
            return l;
    return lines.empty() ? std::string() : lines.front();
}

} // namespace parts

// Runs argv[0], looked up in PATH, and waits for it. The result is its exit status, or -1 if it
// couldn't be started or was ended by a signal. Output is appended to out, which isn't cleared
// first, and argv must not be empty.
int run_program(const std::vector<std::string> &argv, std::string *out, bool with_errors)
{
    int pipefd[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copies that dup2 makes
    // for its descriptors 1 and 2.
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
    // The pointers refer to the strings in argv, and the list must end with a null pointer, as
    // exec requires.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to be closed before reading; while it is open, the loop below
    // would never see end of file.
    wr.reset();
    if (err != 0)
        return -1;
    char buf[4096];
    ssize_t n;
    // Reads to the end even when out is null, and before waitpid: a child that fills the pipe
    // would block, and waiting for it first would then hang both sides.
    while ((n = ::read(rd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0 && out)
            out->append(buf, static_cast<size_t>(n));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The library's status and its error text are both dropped; the text is still freed here because
// the call hands it over.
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

uint64_t RootNodeOps::write_ldpath(const std::string &ldpath)
{
    char *err = nullptr;
    uint64_t rc = instcomm_ldpath_write_local_ldpath(ldpath.c_str(), nullptr, 3, &err);
    std::free(err);
    return rc;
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
    // An empty function is passed on as an empty one. Wrapped in the lambda below it would look
    // like a real callback and throw std::bad_function_call at the next start of a process.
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

// Removes the packages in one rpm run, without dependency checks or scriptlets. The "--" stops rpm
// from reading a name as an option. A failure to start rpm (-1) and a non-zero exit both become
// kRcFailed.
uint64_t RootNodeOps::erase(const std::vector<std::string> &rpms)
{
    // Reset before anything else, so it happens for an empty list and for a failed erase as well.
    kept_.reset();
    if (rpms.empty())
        return 0;
    std::vector<std::string> argv = {"rpm", "-e", "--nodeps", "--noscripts", "--"};
    argv.insert(argv.end(), rpms.begin(), rpms.end());
    std::string out;
    return run_program(argv, &out) == 0 ? 0 : kRcFailed;
}

namespace parts
{

// Gives nullopt when the query fails, which keeps that case apart from a node with no packages of
// its own; erase_unused relies on the difference.
std::optional<std::vector<OwnPackage>> own_packages()
{
    RpmAnswer all = rpm_query_all("%{NAME}-%{VERSION}-%{RELEASE} %{NAME}-%{VERSION} %{VMTYPE}\n");
    if (all.status != 0)
        return std::nullopt;
    std::vector<OwnPackage> out;
    for (const std::string &line : simcommon::split_lines(all.out)) {
        size_t sp1 = line.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || line.substr(sp2 + 1) != "zorv")
            continue; // only the node's own packages
        // For "foo-1.0-1 foo-1.0 zorv" the spaces are at 9 and 17, giving the nvr "foo-1.0-1" and,
        // from position 10 with length 7, the nv "foo-1.0".
        out.push_back({line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1)});
    }
    return out;
}

// With foo-1.0 in keep, foo-1.0-1 and foo-1.0-2 both stay, since the short form doesn't tell
// releases apart. What is to go is named with its release, so the erase hits exactly that package.
std::vector<std::string> beyond(const std::vector<OwnPackage> &own, const std::set<std::string> &keep)
{
    // Elements are NAME-VERSION-RELEASE in the new package format and
    // NAME-VERSION in the old one: a package stays when either form is kept.
    std::vector<std::string> out;
    for (const OwnPackage &p : own)
        if (keep.count(p.nvr) == 0 && keep.count(p.nv) == 0)
            out.push_back(p.nvr);
    return out;
}

} // namespace parts

// A package stays if at least one of the given paths names it; the node's other own packages are
// erased in a single run. When the package query fails, nothing is erased.
uint64_t RootNodeOps::erase_unused(const std::vector<std::string> &keep_ldpaths)
{
    std::set<std::string> keep;
    for (const std::string &l : keep_ldpaths)
        for (const std::string &e : split_ldpath(l))
            keep.insert(e);
    std::optional<std::vector<parts::OwnPackage>> own = parts::own_packages();
    if (!own)
        return kRcFailed;
    return erase(parts::beyond(*own, keep));
}

} // namespace swagent
