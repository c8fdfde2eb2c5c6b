// Provisions a node root: directories, helper scripts, the system database's
// marker, the card instances, the rpm database and the image's packages.
#include "swd/provision.hpp"

#include "regtree.h"
#include "swd/clock.hpp"
#include "swd/files.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

namespace fs = std::filesystem;

namespace swd
{

namespace
{

const char *const k_node_scripts[] = {"swtasks.sh", "swtasks.py", "swlist.py", "swhook.py",
                                      "swmeta.sh",  "swfetch.sh", "swscrub.py"};
const char *const k_admin_scripts[] = {"swtasks.sh", "swtasks.py", "swlist.py", "swhook.py", "capsguide.py"};
// Programs of "/pkg/bin" that the daemon starts, linked from the build's
// program folder when they are built.
const char *const k_node_programs[] = {"adminquery", "adminexec"};
// Tools of "/pkg/sbin", kept beside the scripts' folder ("../sbin").
const char *const k_node_tools[] = {"fscopytool"};

std::string failed(const std::string &what, const std::error_code &ec)
{
    return what + ": " + ec.message();
}

// An empty string means success, here and in the other helpers that return text. A folder that
// exists already is no error, so provisioning can be repeated.
std::string make_dir(const std::string &dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec ? failed("cannot make " + dir, ec) : "";
}

std::string install_scripts(const std::string &from, const std::string &to, std::span<const char *const> names)
{
    if (auto err = make_dir(to); !err.empty())
        return err;
    for (const char *name : names) {
        std::error_code ec;
        // Overwriting lets a repeated run refresh scripts that are already in place.
        fs::copy_file(from + "/" + name, to + "/" + name, fs::copy_options::overwrite_existing, ec);
        // Skipped after a failed copy, since this call would overwrite the copy's error in ec.
        if (!ec)
            fs::permissions(to + "/" + name, fs::perms(0755), ec);
        if (ec)
            return failed("cannot install " + to + "/" + name, ec);
    }
    return "";
}

// Runs the real rpm on the root's database with `args` after the root
// options, by argument vector; its output is dropped.
std::string run_rpm(const std::string &root, const std::vector<std::string> &args)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Must follow the line above: standard error is made a duplicate of standard output, which by
    // then is /dev/null.
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::string root_arg = root.empty() ? "/" : root;
    std::vector<const char *> argv = {"rpm", "--root", root_arg.c_str(), "--dbpath", "/var/lib/rpm"};
    // The array borrows the text of root_arg and args, which must stay unchanged until the spawn.
    // No shell is involved, so spaces and quotes in a package path need no escaping.
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int err = posix_spawn(&pid, "/usr/bin/rpm", &fa, nullptr, const_cast<char **>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (err != 0)
        return std::string("cannot run /usr/bin/rpm: ") + std::strerror(err);
    int status = 0;
    // A signal may interrupt the wait; it is then repeated so that the child is still collected.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return std::string("cannot wait for rpm: ") + std::strerror(errno);
    // status is the raw wait status, so an rpm that exits with 1 is reported as 256. args must not
    // be empty, because its first entry names the action.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "rpm " + args.front() + " in " + root_arg + " failed (status " + std::to_string(status) + ")";
    return "";
}

} // namespace

int restrict_rpm_database(const std::string &root)
{
    const std::string db = root + "/var/lib/rpm";
    struct stat st {
    };
    // lstat does not follow a link, so a symbolic link in place of the folder ends in ENOTDIR and
    // its target is not changed. A root without a database counts as success.
    if (lstat(db.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // The folder first: from then on no other user opens what is inside.
    if (chmod(db.c_str(), 0700) != 0)
        return errno;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(db, ec)) {
        struct stat f {
        };
        // Passes over entries that are gone by now, those already closed to group and others, and
        // symbolic links, because chmod would act on the link's target.
        if (lstat(e.path().c_str(), &f) != 0 || S_ISLNK(f.st_mode) || (f.st_mode & 077) == 0)
            continue;
        // Keeps the owner's and the special bits and clears the rest: 0644 becomes 0600.
        if (chmod(e.path().c_str(), f.st_mode & 07700) != 0)
            return errno;
    }
    return ec ? ec.value() : 0;
}

int record_node_boot(const std::string &root)
{
    timespec now{};
    // EIO stands in when errno is 0, so a failed clock reading is not returned as success.
    if (!wall_now(now))
        return errno != 0 ? errno : EIO;
    const std::string path = root + k_node_boot_file;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    if (ec)
        return ec.value();
    return atomic_write_file(path, std::to_string(now.tv_sec) + "\n");
}

int install_regtree_marker(const std::string &root)
{
    std::string marker = root + REGTREE_LIBRARY_MARKER;
    std::error_code ec;
    fs::create_directories(fs::path(marker).parent_path(), ec);
    if (ec)
        return ec.value();
    // Asks the dynamic linker which loaded object contains this very function; the marker becomes
    // a link to that object's file.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&install_regtree_marker), &info) || info.dli_fname == nullptr)
        return ENOENT;
    // symlink refuses an existing name, so an old marker goes first. A missing one is normal,
    // hence the unchecked result.
    unlink(marker.c_str());
    return symlink(info.dli_fname, marker.c_str()) == 0 ? 0 : errno;
}

// Stops at the first failure and returns its text, leaving the finished steps in place; an empty
// string means the whole root is ready.
std::string provision_node_root(const std::string &root, const RouterConf &conf, const std::string &node_name,
                                const NodeRootOptions &options)
{
    std::vector<RouterConf::Node> nodes = conf.nodes_or_default();
    auto self = conf.self_index(node_name);
    if (!self)
        return "no node " + node_name + " in the router";
    // The index from self_index is applied to the list from nodes_or_default, so both must keep
    // the same order.
    const RouterConf::Node &node = nodes[*self];

    for (const char *dir : {"/tmp", "/install/tmp", "/var/log/install"})
        if (auto err = make_dir(root + dir); !err.empty())
            return err;
    // Set explicitly because the umask limits the mode of a new folder. The leading 1 is the
    // sticky bit, which keeps users from removing each other's files.
    if (chmod((root + "/tmp").c_str(), 01777) != 0)
        return "cannot open up " + root + "/tmp: " + std::strerror(errno);

    std::string scripts = options.scripts_dir.empty() ? SWD_PLATFORM_SCRIPTS_DIR : options.scripts_dir;
    if (auto err = install_scripts(scripts, root + "/pkg/bin", k_node_scripts); !err.empty())
        return err;
    for (const char *name : k_node_programs) {
        std::string from = std::string(SWD_PROGRAM_DIR) + "/" + name, to = root + "/pkg/bin/" + name;
        // A program that is absent or not executable is skipped without an error.
        if (::access(from.c_str(), X_OK) != 0)
            continue;
        unlink(to.c_str());
        if (symlink(from.c_str(), to.c_str()) != 0)
            return "cannot link " + to + ": " + std::strerror(errno);
    }
    // For scripts in /a/scripts this looks in /a/sbin. A trailing slash would change that, as the
    // parent of /a/scripts/ is /a/scripts. Without such a folder no tools are installed.
    if (std::string tools = fs::path(scripts).parent_path().string() + "/sbin"; fs::is_directory(tools))
        if (auto err = install_scripts(tools, root + "/pkg/sbin", k_node_tools); !err.empty())
            return err;
    if (options.admin_plane)
        if (auto err = install_scripts(scripts, root + "/opt/ostrela/tolvaran/bin", k_admin_scripts); !err.empty())
            return err;

    if (int err = install_regtree_marker(root); err != 0)
        return "cannot link " + root + REGTREE_LIBRARY_MARKER + ": " + std::strerror(err);

    std::string instances = root + "/root/card_instances.txt";
    if (!node.instances.empty()) {
        if (auto err = make_dir(root + "/root"); !err.empty())
            return err;
        std::ofstream out(instances, std::ios::trunc);
        out << "instances " << node.instances << "\n";
        // Flushing here brings a write error to light while it can still be returned; a file that
        // could not be opened fails this test too.
        if (!out.flush())
            return "cannot write " + instances;
    } else {
        // Removes a file left by an earlier run, when the node still had instances.
        unlink(instances.c_str());
    }

    if (options.rpm_database)
        if (auto err = run_rpm(root, {"--initdb"}); !err.empty())
            return err;
    if (!options.packages.empty()) {
        // The packages the node's image brings: their files and their records
        // in the root's database, without running their scripts.
        std::vector<std::string> install = {"-i", "--nodeps", "--noscripts", "--replacepkgs", "--"};
        install.insert(install.end(), options.packages.begin(), options.packages.end());
        if (auto err = run_rpm(root, install); !err.empty())
            return err;
    }
    // Comes after both rpm runs, so that the files they create in the database folder are
    // restricted as well.
    if (int err = restrict_rpm_database(root); err != 0)
        return "cannot restrict " + root + "/var/lib/rpm: " + std::strerror(err);
    return "";
}

} // namespace swd
