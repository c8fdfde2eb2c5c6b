#include "base_packages.hpp"

#include "sim_base.hpp"
#include "swd/format.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fs = std::filesystem;

namespace simrouter
{

namespace
{

constexpr const char *kArch = "x86_64";

bool word_ok(const std::string &w, bool dashes)
{
    if (w.empty() || w.size() > 100)
        return false;
    for (char c : w)
        if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("._+~", c) && !(dashes && c == '-'))
            return false;
    return w[0] != '.' && w[0] != '-';
}

// Runs a program by argument vector, its output into the supervisor's
// standard error; its exit status, or -1 with errno when it cannot run.
int run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) {
        errno = err;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The node program an optional package ships: its name less the platform's
// prefix ("quilvane-fibd" runs "fibd").
std::string program_of(const std::string &platform, const std::string &name)
{
    std::string prefix = platform + "-";
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size())
                                                                                      : name;
}

// Builds the fixture package of `nvr` into a directory of its own under
// `dir`, then renames it into `dir`: a router building the same package at
// the same time replaces it whole, never a half-written file. An image
// package holds one text file; an optional one a node program (a copy of
// `simproc`) and the process list that makes the node's agent run it.
std::string build_package(const std::string &dir, const PackageTools &tools, const std::string &platform,
                          const Nvr &nvr, const simcommon::BaseImage &base, bool image, const std::string &file)
{
    std::string text = nvr.name + "-" + nvr.version + "-" + nvr.release;
    std::string work = dir + "/.build.XXXXXX";
    if (::mkdtemp(work.data()) == nullptr)
        return swd::format("%s: %s", dir.c_str(), std::strerror(errno));
    // The package's files lie where the node's view looks for them: in the
    // new packaging format under a folder per card type ("all" for every
    // card), in the old one directly under the package's folder.
    std::string top = base.new_format() ? "/opt/ostrela/ZORV/packages/" + text + "/all"
                                        : "/opt/ostrela/ZORV/packages/" + nvr.name + "-" + nvr.version;
    std::vector<std::string> args = {
        tools.rpmfixture, "build",
        "--out",          work,
        "--name",         nvr.name,
        "--version",      nvr.version,
        "--release",      nvr.release,
        "--arch",         kArch,
        "--group",        base.format,
        "--summary",      text,
        "--tag",          "VMTYPE=zorv",
        "--tag",          "PACKAGETYPE=PKG",
        "--tag",          std::string("PACKAGEPRESENCE=") + (image ? "MANDATORY" : "OPTIONAL")};
    if (image) {
        args.insert(args.end(), {"--file", top + "/bin/" + nvr.name + "=" + text});
    } else {
        std::string prog = program_of(platform, nvr.name);
        args.insert(args.end(), {"--exec", top + "/bin/" + prog + "=" + tools.simproc, "--file",
                                 top + "/etc/sim/procs.d/" + prog + "=/pkg/bin/" + prog + "\n"});
    }
    int rc = run(args);
    std::string err;
    std::error_code ec;
    if (rc != 0)
        err = rc < 0 ? swd::format("cannot run %s: %s", tools.rpmfixture.c_str(), std::strerror(errno))
                     : swd::format("%s could not build %s (status %d)", tools.rpmfixture.c_str(), text.c_str(), rc);
    else
        fs::rename(work + "/" + file, dir + "/" + file, ec);
    if (err.empty() && ec)
        err = swd::format("%s: %s", file.c_str(), ec.message().c_str());
    fs::remove_all(work, ec);
    return err;
}

} // namespace

bool parse_nvr(const std::string &text, Nvr *out)
{
    size_t r = text.rfind('-');
    if (r == std::string::npos || r == 0)
        return false;
    size_t v = text.rfind('-', r - 1);
    if (v == std::string::npos)
        return false;
    Nvr n{text.substr(0, v), text.substr(v + 1, r - v - 1), text.substr(r + 1)};
    if (!word_ok(n.name, true) || !word_ok(n.version, false) || !word_ok(n.release, false))
        return false;
    *out = std::move(n);
    return true;
}

std::string base_package_files(const Launch &launch, const PackageTools &tools, std::vector<std::string> *files)
{
    simcommon::BaseImage base = simcommon::read_base_image(launch.conf.simulation_keys);
    if (launch.rpm_dir.empty() || (base.image_rpms.empty() && base.packages.empty()))
        return "";
    std::string dir = launch.rpm_dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return dir + ": " + ec.message();
    for (const auto *list : {&base.image_rpms, &base.packages}) {
        for (const std::string &text : *list) {
            Nvr nvr;
            if (!parse_nvr(text, &nvr))
                return swd::format("base package \"%s\" is not NAME-VERSION-RELEASE", text.c_str());
            std::string file = text + "." + kArch + ".rpm";
            if (!fs::exists(dir + "/" + file))
                if (std::string err =
                        build_package(dir, tools, launch.conf.platform, nvr, base, list == &base.image_rpms, file);
                    !err.empty())
                    return err;
            files->push_back(dir + "/" + file);
        }
    }
    return "";
}

std::string keep_base_packages(const std::string &root, const std::vector<std::string> &files)
{
    if (files.empty())
        return "";
    const std::string dir = root + simcommon::kNodeRepoDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return dir + ": " + ec.message();
    for (const std::string &f : files)
        if (!fs::copy_file(f, dir + "/" + fs::path(f).filename().string(), fs::copy_options::overwrite_existing, ec))
            return f + ": " + ec.message();
    return "";
}

} // namespace simrouter
