// The rpm front: first on PATH for the simulated nodes and the tests.
//
// - Applies the node root: unless the caller gave --root or --dbpath, the
//   command works on the database of $SWDEPLOY_ROOT (<root>/var/lib/rpm).
// - Answers queries (-q, -qa, -qp, -q -g) whose --qf/--queryformat names the
//   system's own tags (SUPPCARDS, VMTYPE, ...) itself, through librpm.
// - Refuses a query format with an unknown tag with a non-zero exit (the real
//   rpm prints an error there and still exits 0).
// - Refuses the options that make rpm evaluate macros or read other
//   configuration (--eval, --define, ...): the system never passes them, so
//   one that arrives is a name that reached the command line without "--"
//   before it, and rpm would run its %(...) in any mode.
// - Refuses a package file (-p) whose name holds '%': rpm expands macros in
//   those operands, even after "--".
// - Waits, for a bounded time, while another user's process holds the
//   transaction lock of the database an install or erase writes (rpm itself
//   gives up at once), then hands the lock to the rpm it runs; after the
//   bound it fails with a line naming the lock and its holder.
// - Keeps Debian's rpm from opening an install or erase with its advice
//   against rpm, so that rpm's own error is the first line of its output.
// - Hands every other command to the real rpm unchanged.
#include "rpm_front_query.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{

const char *const real_rpm = "/usr/bin/rpm";
const char *const node_dbpath = "/var/lib/rpm";

// How long an install or erase waits for another user's hold of the
// database's transaction lock, in seconds of the node's clock (scaled by
// $SWDEPLOY_CLOCK_SCALE, as the node's processes are).
constexpr unsigned kForeignLockWaitSecs = 30;

struct Command {
    std::vector<std::string> args; // as given, without argv[0]
    std::optional<std::string> root, dbpath, queryformat;
    bool query = false, all = false, files = false, group = false;
    bool transaction = false; // install, upgrade, freshen or erase
    std::string unsupported;  // first option the front cannot answer itself
    std::string refused;      // first option that evaluates macros
    std::vector<std::string> operands;
};

bool starts_with(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// The node root: $SWDEPLOY_ROOT without trailing slashes, "/" by default
// (the rule of the platform's noderoot_get, read here directly so that the
// tool stands alone).
std::string node_root()
{
    const char *env = std::getenv("SWDEPLOY_ROOT");
    std::string root = env ? env : "";
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root.empty() || root == "/" ? "/" : root;
}

// Reads the value of "--opt value" or "--opt=value"; false when a is not opt.
bool option_value(const std::vector<std::string> &args, size_t &i, const char *opt, std::optional<std::string> &out,
                  bool append = false)
{
    const std::string &a = args[i];
    std::string value;
    if (a == opt) {
        if (i + 1 >= args.size())
            return false;
        value = args[++i];
    } else if (starts_with(a, opt) && a.size() > std::strlen(opt) && a[std::strlen(opt)] == '=') {
        value = a.substr(std::strlen(opt) + 1);
    } else {
        return false;
    }
    // rpm joins repeated query formats.
    out = append && out ? *out + value : value;
    return true;
}

// "--eval", "--eval=..." and the like, and short clusters holding E or D.
bool evaluating_option(const std::string &a)
{
    static const char *const long_opts[] = {"--eval",   "--define", "--undefine", "--macros",
                                            "--rcfile", "--load",   "--pipe"};
    if (starts_with(a, "--")) {
        std::string name = a.substr(0, a.find('='));
        return std::any_of(std::begin(long_opts), std::end(long_opts), [&](const char *o) { return name == o; });
    }
    return a.size() > 1 && a[0] == '-' && a.find_first_of("ED", 1) != std::string::npos;
}

Command parse(int argc, char **argv)
{
    Command c;
    c.args.assign(argv + 1, argv + argc);
    const auto &args = c.args;
    bool operands_only = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (operands_only) {
            c.operands.push_back(a);
        } else if (a == "--") {
            operands_only = true;
        } else if (evaluating_option(a)) {
            if (c.refused.empty())
                c.refused = a;
        } else if (option_value(args, i, "--root", c.root) || option_value(args, i, "-r", c.root) ||
                   option_value(args, i, "--dbpath", c.dbpath) || option_value(args, i, "--qf", c.queryformat, true) ||
                   option_value(args, i, "--queryformat", c.queryformat, true)) {
        } else if (a == "--query") {
            c.query = true;
        } else if (a == "--all") {
            c.all = true;
        } else if (a == "--package") {
            c.files = true;
        } else if (a == "--group") {
            c.group = true;
        } else if (a == "--install" || a == "--upgrade" || a == "--freshen" || a == "--erase" || a == "--reinstall") {
            c.transaction = true;
        } else if (a == "--nosignature" || a == "--nodigest" || a == "--quiet" || a == "--verbose") {
        } else if (starts_with(a, "--")) {
            if (c.unsupported.empty())
                c.unsupported = a;
        } else if (a.size() > 1 && a[0] == '-') {
            for (char f : a.substr(1)) {
                if (f == 'q')
                    c.query = true;
                else if (f == 'a')
                    c.all = true;
                else if (f == 'p')
                    c.files = true;
                else if (f == 'g')
                    c.group = true;
                else if (f == 'i' || f == 'U' || f == 'F' || f == 'e')
                    c.transaction = true; // -qi is a query's, the flag is dropped below
                else if (f != 'v' && c.unsupported.empty())
                    c.unsupported = a;
            }
        } else {
            c.operands.push_back(a);
        }
    }
    c.transaction = c.transaction && !c.query;
    return c;
}

double seconds_now()
{
    struct timespec ts {
    };
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The real seconds of `secs` of the node's clock.
double real_seconds(unsigned secs)
{
    const char *text = std::getenv("SWDEPLOY_CLOCK_SCALE");
    unsigned long scale = text != nullptr ? std::strtoul(text, nullptr, 10) : 1;
    return scale > 1 && scale <= 1000000 ? static_cast<double>(secs) / static_cast<double>(scale) : secs;
}

// The user of process `pid`; nullopt when it cannot be read (gone, or in
// another process namespace).
std::optional<uid_t> user_of(pid_t pid)
{
    struct stat st {
    };
    if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0)
        return std::nullopt;
    return st.st_uid;
}

// Takes the transaction lock of the database at `lock` for this process,
// which the rpm it becomes takes again as its own (a lock of the process,
// kept across exec on a descriptor left open). While a process of this user
// holds it, rpm is left to say so as it does; while another user's process
// holds it, the wait lasts at most kForeignLockWaitSecs. "" or the error
// line.
std::string hold_transaction_lock(const std::string &lock)
{
    int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW);
    if (fd < 0)
        return ""; // no database yet, or rpm says why it cannot open it
    const double deadline = seconds_now() + real_seconds(kForeignLockWaitSecs);
    for (;;) {
        struct flock want {
        };
        want.l_type = F_WRLCK;
        want.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &want) == 0)
            return "";
        if (errno != EAGAIN && errno != EACCES) {
            ::close(fd);
            return "";
        }
        struct flock held = want;
        if (::fcntl(fd, F_GETLK, &held) != 0) {
            ::close(fd);
            return "";
        }
        if (held.l_type == F_UNLCK)
            continue; // let go meanwhile
        std::optional<uid_t> user = user_of(held.l_pid);
        if (user && *user == ::geteuid()) {
            ::close(fd);
            return "";
        }
        if (seconds_now() >= deadline) {
            ::close(fd);
            std::string who = "process " + std::to_string(held.l_pid) +
                              (user ? " of user " + std::to_string(*user) : std::string(" of another user"));
            return "error: can't create transaction lock on " + lock + ": held by " + who + " for " +
                   std::to_string(kForeignLockWaitSecs) + " s\n";
        }
        ::usleep(50 * 1000);
    }
}

// Whether the real rpm is Debian's, which knows --force-debian.
bool debian_rpm()
{
    return ::access("/etc/debian_version", F_OK) == 0;
}

int pass_through(const Command &c, const std::string &node_root)
{
    std::vector<std::string> added;
    if (!c.root && !c.dbpath && node_root != "/") {
        added.push_back("--root");
        added.push_back(node_root);
    }
    if (!c.dbpath) {
        added.push_back("--dbpath");
        added.push_back(node_dbpath);
    }
    // Debian's rpm opens every install and erase with two lines advising
    // against it; they would stand first in the output a caller reads for
    // rpm's own error.
    if (c.transaction && debian_rpm())
        added.push_back("--force-debian");
    // The node root goes after the caller's options: rpm hands the options
    // that follow an aliased mode (-K runs rpmkeys) to the program it runs.
    std::vector<std::string> argv{"rpm"};
    auto dashdash = std::find(c.args.begin(), c.args.end(), "--");
    argv.insert(argv.end(), c.args.begin(), dashdash);
    argv.insert(argv.end(), added.begin(), added.end());
    argv.insert(argv.end(), dashdash, c.args.end());
    std::vector<char *> ptrs;
    for (auto &s : argv)
        ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    std::fflush(nullptr);
    execv(real_rpm, ptrs.data());
    std::fprintf(stderr, "rpm: cannot run %s: %s\n", real_rpm, std::strerror(errno));
    return 127;
}

} // namespace

int main(int argc, char **argv)
{
    Command c = parse(argc, argv);
    if (!c.refused.empty()) {
        std::fprintf(stderr, "error: the option %s is not accepted\n", c.refused.c_str());
        return 1;
    }
    if (c.files) {
        for (const auto &op : c.operands) {
            if (op.find('%') != std::string::npos) {
                std::fprintf(stderr, "error: the package file %s holds '%%', which rpm would expand\n", op.c_str());
                return 1;
            }
        }
    }
    const std::string root = node_root();
    if (c.transaction) {
        const std::string db_root = c.root ? *c.root : (c.dbpath ? "/" : root);
        const std::string lock =
            (db_root == "/" ? std::string() : db_root) + c.dbpath.value_or(node_dbpath) + "/.rpm.lock";
        if (std::string err = hold_transaction_lock(lock); !err.empty()) {
            std::fputs(err.c_str(), stderr);
            return 1;
        }
    }
    if (!c.query || !c.queryformat)
        return pass_through(c, root);

    swd::rpmfront::QueryRequest req;
    std::string error;
    if (!swd::rpmfront::parse_query_format(*c.queryformat, req.format, error)) {
        std::fprintf(stderr, "error: incorrect format: %s\n", error.c_str());
        return 1;
    }
    if (!swd::rpmfront::validate_format(req.format, error)) {
        std::fprintf(stderr, "error: incorrect format: %s\n", error.c_str());
        return 1;
    }
    if (!req.format.has_own_tags())
        return pass_through(c, root);

    if (!c.unsupported.empty()) {
        std::fprintf(stderr, "error: %s cannot be combined with a query of the system's own tags\n",
                     c.unsupported.c_str());
        return 1;
    }
    using Kind = swd::rpmfront::QueryRequest::Kind;
    req.kind = c.files ? Kind::Files : c.group ? Kind::Group : c.all ? Kind::All : Kind::Names;
    req.args = c.operands;
    if (req.args.empty() && req.kind != Kind::All) {
        std::fputs("error: no arguments given for query\n", stderr);
        return 1;
    }
    req.root = c.root ? *c.root : (c.dbpath ? "/" : root);
    req.dbpath = c.dbpath ? *c.dbpath : node_dbpath;
    return swd::rpmfront::run_query(req);
}
