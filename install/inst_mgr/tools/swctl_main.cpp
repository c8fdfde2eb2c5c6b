// swctl: the operator's install command. It sends the whole command line to
// swdeployd in one operation start and then serves the daemon until it is
// released: console texts are printed as they arrive, yes/no questions and
// password prompts are asked on the terminal and answered back
// (swctl_ask.cpp).
#include "inst_safety.h"
#include "instcomm_log.h"
#include "instmgr_capi.h"
#include "noderoot.h"
#include "platform.h"
#include "rcode.h"
#include "reactor.h"
#include "ringlog.h"
#include "swctl_show.h"
#include "swctl_state.h"
#include "swd/secret.hpp"
#include "treetimer.h"
#include "ttyctl.h"
#include "zorv_os.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

swctl_gl gl;

const struct timespec instcmd_instmgr_connect_timer_ts = {60, 0};
// How long a client whose command the daemon took waits for a daemon to come
// back after the connection went (a restart, a failover).
const struct timespec instcmd_instmgr_reconnect_timer_ts = {600, 0};
const struct timespec instcmd_timer_ts = {86400, 0};

// Passwords leave the process list before anything else of swctl runs.
SWD_HIDE_ARGV_PASSWORDS;

namespace
{

constexpr uint64_t RC_REACTOR = 0x4010133fca100f12ULL;
constexpr uint64_t RC_BAD_ARGC = 0x4010133fca100e22ULL;
constexpr uint64_t RC_NOMEM = 0x4010133fca100e24ULL;
// The command refused by the daemon (not authorised, too long, no operation
// to reconnect to, a system reload in progress).
constexpr uint64_t RC_REFUSED = 0x4010133fca100e27ULL;
// The operation this client followed ended aborted.
constexpr uint64_t RC_ABORTED = 0x4010133fca100e28ULL;
// The command never reached the daemon: the connection failed, or none came
// within the limit.
constexpr uint64_t RC_UNREACHED = 0x4010133fca100e29ULL;
// The command reached the daemon, and the connection went and no daemon came
// back within the limit before the operation told its end: it may go on.
constexpr uint64_t RC_LOST = 0x4010133fca100e2aULL;
// Set when the command never reached the daemon: the run exits non-zero, as
// nothing was done.
bool unreached = false;
// Set when the daemon that had the command stayed away: the run exits
// non-zero, and the operation may go on without this client.
bool lost = false;
// Hands the release's token to the copy started in the background: the
// environment is readable by this user and root only, the argument vector by
// everyone.
constexpr const char *TOKEN_ENV = "SWCTL_REATTACH_TOKEN";
constexpr uint64_t RC_SYSCALL = 0x4000133fca100000ULL;
constexpr uint32_t LEAF_OP_LIMIT = 1;
constexpr uint32_t LEAF_CONNECT = 2;

constexpr uint64_t RC_RINGLOG_OPEN = 0x4010133fca100f11ULL;
constexpr uint64_t RC_RINGLOG_CONFIG = 0x4010133fca100f13ULL;
constexpr const char *TRACE_FORMAT = "5357435c544c4d41494e000000000001";

uint64_t syscall_rc(int err)
{
    return RC_SYSCALL | (static_cast<uint64_t>(err) & 0x7ff);
}

// Whether the command is an add from a network source, whose source word may
// carry a password: then none of its words is logged.
bool networked_add(int argc, char **argv)
{
    if (argc <= 4 || std::strncmp(argv[2], "add", 3) != 0)
        return false;
    for (const char *p : {"sftp://", "ftp://", "http://", "https://", "scp://"})
        if (std::strncmp(argv[4], p, std::strlen(p)) == 0)
            return true;
    return false;
}

// A password handed on the descriptor named by $SWD_SECRET_FD goes into the
// add's source word ("sftp://u@h/d" becomes "sftp://u:<password>@h/d"),
// which reaches the daemon in the operation start only. False, with the
// reason printed, when it cannot be read or the command has no such word.
bool take_handed_password(std::vector<std::string> &words)
{
    std::string err;
    std::optional<std::string> secret = swd::take_handed_secret(err);
    if (!secret)
        return true;
    std::optional<std::string> with;
    if (err.empty() && words.size() > 4 && words[2].compare(0, 3, "add") == 0)
        with = swd::source_with_password(words[4], *secret);
    explicit_bzero(secret->data(), secret->size());
    if (!err.empty()) {
        std::fprintf(stderr, "ERROR: No password taken: %s\n", err.c_str());
        return false;
    }
    if (!with) {
        std::fprintf(stderr, "ERROR: A password was handed over, but no add source names a user without one\n");
        return false;
    }
    explicit_bzero(words[4].data(), words[4].size());
    words[4] = std::move(*with);
    return true;
}

const char *instcmd_get_user_name()
{
    struct passwd *pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : nullptr;
}

void leave_loop()
{
    reactor_exit_from_block(gl.loop);
}

// Set once the operation followed told its end (its success or its abort).
bool ended = false;
// The operation's number, from the first console line that names one ("Install
// operation <n> started by ..."); 0 until then.
unsigned long op_id = 0;

// The daemon that had the command is gone for good: the operation it started
// may go on (or resume on the route processor that takes over) without this
// client. A run whose end was told is not lost: it ends as the end said.
void tell_lost()
{
    if (ended) {
        swlog("Connection lost after the operation's end\n");
        return;
    }
    lost = true;
    const std::string log = op_id != 0 ? "show install log " + std::to_string(op_id) : "show install log 0 reverse";
    swlog("Connection to swdeployd lost after the start\n");
    std::fprintf(stderr, "ERROR: Lost the connection to swdeployd: the operation may go on: see %s\n", log.c_str());
}

void instcmd_timer_cb(treetimer_tree_t *tree, void *)
{
    for (treetimer_leaf_t *leaf; (leaf = treetimer_tree_first_expired(tree)) != nullptr;) {
        treetimer_leaf_stop(leaf);
        uint32_t type = treetimer_leaf_get_type(leaf);
        if (type == LEAF_OP_LIMIT) {
            swlog("Child instcmd timer expired...\n");
            leave_loop();
        } else if (type == LEAF_CONNECT) {
            swlog("Could not connect to swdeployd\n");
            if (gl.start_sent != 0 || gl.respawned != 0)
                tell_lost();
            else {
                std::fprintf(stderr, "ERROR: Could not connect to swdeployd\n");
                unreached = true;
            }
            leave_loop();
        } else {
            swlog("ERROR: invalid timer type: %d\n", static_cast<int>(type));
        }
    }
}

// Set when the daemon refused the command itself with one of its texts
// that no operation's own report stands for: the run then exits non-zero.
bool refused = false;
// Set when the operation followed ended aborted: the run exits non-zero.
bool aborted = false;
// Set when the daemon refused a word of the command ("ERROR: Invalid
// argument <n>: <word>"): the run exits as for words swctl refuses itself.
bool bad_word = false;
// Set when the daemon showed a text of its own before any operation of
// this command started ("Invalid add operation id: 7", another operation
// in progress): released without a start, the command was turned down.
bool spoke_before_start = false;
// Set for an install command that starts an operation of its own (not an
// abort, not a respawned copy, not a show).
bool starts_operation = false;

void instcmd_instmgr_connect_cb(instmgr_handle_t *h, int32_t status, uint64_t)
{
    if (gl.connect_leaf != nullptr)
        treetimer_leaf_stop(gl.connect_leaf);
    swlog("instmgr connection timer stopped\n");
    if (status != 0 && (gl.start_sent != 0 || gl.respawned != 0)) {
        // The daemon that had the command went: the library tries again
        // until the one that comes back (or takes over) answers.
        swlog("%s: instmgr not there yet, status=%d\n", __func__, status);
        if (gl.connect_leaf != nullptr)
            treetimer_leaf_start(gl.connect_leaf, &instcmd_instmgr_reconnect_timer_ts);
        return;
    }
    if (status != 0) {
        swlog("ERROR! %s failed to connect to instmgr, status=%d\n", __func__, status);
        std::printf("Failed to connect to instmgr\n");
        std::fflush(stdout);
        unreached = true;
        leave_loop();
        return;
    }
    swlog("Connected to instmgr\n");
    uint32_t node_id = 0;
    uint64_t rc = platform_get_my_nodeid(&node_id);
    if (rc != 0) {
        swlog("ERROR! %s platform_get_my_nodeid failed:%ld\n", __func__, static_cast<long>(rc));
        return;
    }
    wirec_instcmd_install_operation_start rec{};
    rec.user_name = gl.user_name;
    rec.node_id = node_id;
    WIREC_SET(&rec, 1);
    WIREC_SET(&rec, 2);
    if (gl.respawned != 0 || gl.start_sent != 0) {
        // Already started (or attached by a respawn): the daemon attaches
        // this connection to the running operation instead of a new one.
        rec.respawned = 1;
        WIREC_SET(&rec, 4);
        if (!gl.token.empty()) {
            rec.token = gl.token.data();
            WIREC_SET(&rec, 5);
        }
    } else {
        rec.argc = gl.argc;
        rec.argv = gl.argv;
        WIREC_SET(&rec, 3);
    }
    int sent = instmgr_install_operation_start(h, &rec);
    if (sent == INSTMGR_ERR_TOO_LONG) {
        // The daemon would drop the connection on it, not answer it.
        swlog("ERROR! %s command too long for instmgr\n", __func__);
        std::printf("ERROR! The command is too long\n");
        std::fflush(stdout);
        refused = true;
        leave_loop();
        return;
    }
    if (sent != 0) {
        swlog("ERROR! %s failed to send command to instmgr:%ull\n", __func__, static_cast<unsigned>(sent));
        return;
    }
    gl.start_sent = 1;
    swlog("Sent install_operation_start to instmgr\n");
}

void instcmd_instmgr_disconnect_cb(instmgr_handle_t *, int32_t, uint64_t)
{
    swlog("Received instmgr disconnect cb\n");
    // The connection is tried again; the daemon that comes back is given a
    // bounded time.
    if (gl.connect_leaf != nullptr)
        treetimer_leaf_start(gl.connect_leaf, &instcmd_instmgr_reconnect_timer_ts);
}

void instcmd_instmgr_error_cb(instmgr_handle_t *, int32_t error)
{
    swlog("Received instmgr error capi cb, error=%d\n", error);
}

bool is_refusal(const char *text)
{
    for (const char *r : {"not authorised\n", "no install operation in progress\n", "ERROR! The command is too long\n",
                          "a system reload is in progress\n"})
        if (std::strcmp(text, r) == 0)
            return true;
    return false;
}

// "Install operation <n><end>" in a line of the text (after the line's
// time stamp).
bool tells(const char *text, const char *end)
{
    static const char head[] = "Install operation ";
    for (const char *p = text; (p = std::strstr(p, head)) != nullptr;) {
        p += sizeof head - 1;
        const char *digits = p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (p > digits && std::strncmp(p, end, std::strlen(end)) == 0)
            return true;
    }
    return false;
}

bool tells_abort(const char *text)
{
    return tells(text, " aborted");
}

// The number n of the first "Install operation <n> " in the text, or 0.
unsigned long named_operation(const char *text)
{
    static const char head[] = "Install operation ";
    for (const char *p = text; (p = std::strstr(p, head)) != nullptr;) {
        p += sizeof head - 1;
        char *end = nullptr;
        unsigned long n = std::strtoul(p, &end, 10);
        if (end != p && *p >= '0' && *p <= '9' && *end == ' ')
            return n;
    }
    return 0;
}

// Set once the operation followed told its start ("Install operation <n>
// started by ...").
bool started = false;

// A text that tells the command could not start: an error of the daemon shown
// before any operation started (a lock or an id it could not take, a file it
// could not read). The operation it would have been reports nothing, so the
// run exits non-zero on it.
bool tells_not_started(const char *text)
{
    return !started && !ended &&
           (std::strncmp(text, "ERROR! ", 7) == 0 ||
            std::strcmp(text, "Install manager hit an error while processing this command.\n") == 0);
}

void instcmd_instmgr_console_message(instmgr_handle_t *, const wirec_instcmd_console_message *rec)
{
    if (rec == nullptr || rec->text == nullptr) {
        swlog("WARNING! %s no message in the message\n", __func__);
        return;
    }
    // A client that comes back to a daemon which no longer holds the
    // operation it followed (one restarted after the end's last line
    // reached this client) is told there is none: the operation ended as it
    // was told, the command was not refused.
    const bool gone = ended && std::strcmp(rec->text, "no install operation in progress\n") == 0;
    refused = refused || (is_refusal(rec->text) && !gone) || tells_not_started(rec->text);
    // An ISSU operation in progress takes its next command as its own
    // continuation: that continuation is the command's start.
    started = started || tells(rec->text, " started by") ||
              (std::strstr(rec->text, "Install ISSU operation ") != nullptr &&
               std::strstr(rec->text, " continuing") != nullptr);
    bad_word = bad_word || std::strncmp(rec->text, "ERROR: Invalid argument ", 24) == 0;
    aborted = aborted || tells_abort(rec->text);
    ended = ended || aborted || tells(rec->text, " finished successfully");
    if (op_id == 0)
        op_id = named_operation(rec->text);
    spoke_before_start = spoke_before_start || (!started && !ended && !gone && op_id == 0 && gl.respawned == 0);
    std::printf("%s", rec->text);
    std::fflush(stdout);
}

void instcmd_instmgr_query_choice_req(instmgr_handle_t *, const wirec_instcmd_query_choice_req *, uint32_t)
{
    swlog("Entered %s\n", __func__);
}

void instcmd_instmgr_release(instmgr_handle_t *, const wirec_instcmd_release *rec)
{
    swlog("Received release notification\n");
    if (rec != nullptr && rec->respawn != 0 && gl.respawned == 0) {
        swlog("In respawning block\n");
        if (gl.handle != nullptr) {
            instmgr_handle_destroy(gl.handle);
            gl.handle = nullptr;
        }
        const char *prog = "swctl";
        char *const child_argv[] = {const_cast<char *>("swctl"), const_cast<char *>("respawn"), nullptr};
        std::vector<std::string> env_text;
        for (char **e = environ; e != nullptr && *e != nullptr; ++e)
            if (std::strncmp(*e, TOKEN_ENV, std::strlen(TOKEN_ENV)) != 0 || (*e)[std::strlen(TOKEN_ENV)] != '=')
                env_text.emplace_back(*e);
        if ((rec->present[0] & 0x2) != 0 && rec->token != nullptr)
            env_text.push_back(std::string(TOKEN_ENV) + "=" + rec->token);
        std::vector<char *> child_env;
        for (std::string &e : env_text)
            child_env.push_back(e.data());
        child_env.push_back(nullptr);
        pid_t pid = 0;
        int rc = zorv_posix_spawnp(&pid, prog, nullptr, nullptr, child_argv, child_env.data());
        if (rc != 0)
            swlog("ERROR: Failed to spawn child %s for instcmd: %s\n", prog, std::strerror(rc));
    }
    leave_loop();
}

uint64_t instcmd_start_action_cmd(uint32_t argc, char **argv)
{
    uint64_t rc = 0;
    treetimer_node_t *root = nullptr;
    if (argc > 0 && std::strcmp(argv[0], "respawn") == 0)
        swlog("Restarting instcmd...\n");
    else
        swlog("Start install action command\n");
    gl.loop = reactor_create("invmgr", 0);
    if (gl.loop == nullptr) {
        swlog("ERROR! %s Unable to instantiate server reactor:%ld\n", __func__, 0L);
        rc = RC_REACTOR;
        goto out;
    }
    swlog("reactor created, %p\n", static_cast<void *>(gl.loop));
    {
        uint64_t t = ringlog_enable_configuration(gl.trace, gl.loop);
        if (t != 0) {
            std::fprintf(stderr, "Failed to enable ringlog config on swctl/main:0x%lx\n",
                         static_cast<unsigned long>(t));
            rc = RC_RINGLOG_CONFIG;
            goto out;
        }
    }
    gl.tree = treetimer_tree_new(0, 0);
    if (gl.tree == nullptr) {
        int e = errno;
        swlog("ERROR: failed to create new treetimer_tree: %d(%s)\n", e, std::strerror(e));
        rc = syscall_rc(e);
        goto out;
    }
    {
        int a = reactor_attach_tree_timer(gl.loop, gl.tree, instcmd_timer_cb, nullptr, 0, 0, nullptr);
        if (a != 0) {
            swlog("ERROR: failed to attach timer to reactor\n");
            rc = static_cast<uint64_t>(static_cast<int64_t>(a));
            goto out;
        }
    }
    {
        int c = instmgr_handle_create(&gl.handle, gl.loop, 0);
        if (c != 0) {
            swlog("ERROR! %s failed to create instmgr handle: rc=0x%lx\n", __func__,
                  static_cast<unsigned long>(static_cast<int64_t>(c)));
            rc = static_cast<uint64_t>(static_cast<int64_t>(c));
            gl.handle = nullptr;
            goto out;
        }
    }
    instmgr_set_connect_callback(gl.handle, instcmd_instmgr_connect_cb);
    instmgr_set_disconnect_callback(gl.handle, instcmd_instmgr_disconnect_cb);
    instmgr_set_error_callback(gl.handle, instcmd_instmgr_error_cb);
    instmgr_set_instcmd_query_yesno_req_callback(gl.handle, instcmd_instmgr_query_yesno_req);
    instmgr_set_instcmd_query_choice_req_callback(gl.handle, instcmd_instmgr_query_choice_req);
    instmgr_set_instcmd_console_message_callback(gl.handle, instcmd_instmgr_console_message);
    instmgr_set_instcmd_release_callback(gl.handle, instcmd_instmgr_release);
    instmgr_set_get_password_req_callback(gl.handle, instcmd_instmgr_get_password_req);
    // A test hook: honoured only as root's own regular file, which no other
    // user of the node can plant in its shared tmp.
    if (inst_marker_exists("/tmp/instcmd_instmgr_connect_ut")) {
        swlog("UT: Failing instmgr connection by skipping\n");
        std::fprintf(stderr, "UT: Failing instmgr connection by skipping\n");
        unlink(swd::root_path("/tmp/instcmd_instmgr_connect_ut").c_str());
    } else {
        int c = instmgr_connect(gl.handle, 0);
        if (c != 0) {
            int e = errno;
            swlog("ERROR! failed to initiate connection with instmgr: rc=0x%lx\n",
                  static_cast<unsigned long>(static_cast<int64_t>(c)));
            std::fprintf(stderr, "ERROR: Could not connect to swdeployd: %s\n", std::strerror(e));
            // A respawned copy follows an operation its first copy started.
            if (gl.respawned != 0)
                tell_lost();
            else
                unreached = true;
            goto out;
        }
    }
    root = treetimer_tree_get_root(gl.tree);
    if (root == nullptr) {
        int e = errno;
        swlog("ERROR: Unable to get timer tree root: %d(%s)\n", e, std::strerror(e));
        rc = syscall_rc(e);
        goto out;
    }
    gl.connect_leaf = treetimer_leaf_new(gl.tree, root, LEAF_CONNECT, nullptr);
    if (gl.connect_leaf == nullptr) {
        int e = errno;
        swlog("ERROR: unable to create new timer leaf for connection to instmgr: %d(%s)\n", e, std::strerror(e));
        rc = syscall_rc(e);
        goto out;
    }
    treetimer_leaf_start(gl.connect_leaf, &instcmd_instmgr_connect_timer_ts);
    swlog("Timer for connecting to instmgr started\n");
    if (gl.respawned != 0) {
        gl.op_leaf = treetimer_leaf_new(gl.tree, root, LEAF_OP_LIMIT, nullptr);
        if (gl.op_leaf == nullptr) {
            int e = errno;
            swlog("ERROR: unable to create new timer leaf: %d(%s)\n", e, std::strerror(e));
            rc = syscall_rc(e);
            goto out;
        }
        treetimer_leaf_start(gl.op_leaf, &instcmd_timer_ts);
        swlog("Timer started (24Hrs)\n");
    }
    reactor_block(gl.loop);
out:
    swlog("End of install action command\n");
    return rc;
}

// Suspended by a synchronous install command for the length of the run.
bool tty_suspended = false;

uint64_t cleanup(uint64_t rc)
{
    swlog("Process exits, cleaning up\n");
    if (tty_suspended) {
        if (ttyctl_timeout_resume() == 0)
            swlog("Exec timeout resumed\n");
        else
            swlog("WARNING!! Not able to resume exec timeout\n");
        rc = 0;
    }
    if (gl.op_leaf != nullptr) {
        treetimer_leaf_free(gl.op_leaf);
        gl.op_leaf = nullptr;
        swlog("Leaf timer removed\n");
    }
    if (gl.connect_leaf != nullptr) {
        treetimer_leaf_free(gl.connect_leaf);
        gl.connect_leaf = nullptr;
        swlog("Instmgr connect leaf timer removed\n");
    }
    if (gl.tree != nullptr) {
        treetimer_tree_free(gl.tree);
        gl.tree = nullptr;
        swlog("Timer tree freed\n");
    }
    if (gl.handle != nullptr) {
        instmgr_handle_destroy(gl.handle);
        gl.handle = nullptr;
    }
    for (uint32_t i = 0; i < gl.argc; ++i)
        free(gl.argv[i]);
    free(gl.argv);
    gl.argv = nullptr;
    gl.argc = 0;
    if (gl.trace != nullptr) {
        ringlog_close(gl.trace);
        gl.trace = nullptr;
    }
    return rc;
}

uint64_t run(int argc, char **argv)
{
    if (swd::argv_held_password())
        std::fputs(swd::argv_password_warning, stderr);
    // The words as given: argv itself shows every password masked since
    // before the program's first constructor.
    char *const *given = swd::given_argv();
    std::vector<std::string> words(given != nullptr ? given : argv, (given != nullptr ? given : argv) + argc);
    if (!take_handed_password(words))
        return RC_BAD_ARGC;
    std::signal(SIGINT, SIG_IGN);
    uint64_t rc = 0;
    ringlog_set_process_name("swctl");
    if (ringlog_open("main", 32768, 126, "swctl_ringlog_dir", TRACE_FORMAT, nullptr, &gl.trace) != 0) {
        std::fprintf(stderr, "swctl: Unable to open main ringlog\n");
        gl.trace = nullptr;
        rc = RC_RINGLOG_OPEN;
    } else {
        swlog("==== swctl started, pid=%d ====\n", static_cast<int>(getpid()));
    }
    const char *user = instcmd_get_user_name();
    if (user == nullptr) {
        std::snprintf(gl.user_name, sizeof gl.user_name, "%s", "unknown");
        swlog("Username not found\n");
    } else {
        std::snprintf(gl.user_name, sizeof gl.user_name, "%s", user);
    }
    if (!networked_add(argc, argv))
        for (int i = 0; i < argc; ++i)
            if (i != 4)
                swlog("argv[%d]=%s\n", i, argv[i]);
    if (rc != 0)
        return rc;
    if (argc <= 2 && !(argc == 2 && std::strcmp(argv[1], "respawn") == 0)) {
        std::fprintf(stderr, "ERROR: Invalid number of argument: argc=%d\n", argc);
        return RC_BAD_ARGC;
    }
    gl.argv = static_cast<char **>(calloc(static_cast<size_t>(argc), sizeof(char *)));
    if (gl.argv == nullptr) {
        swlog("Failed to allocate memory in function %s:%d\n", "main", __LINE__);
        return RC_NOMEM;
    }
    for (int i = 1; i < argc; ++i) {
        gl.argv[i - 1] = strdup(words[i].c_str());
        explicit_bzero(words[i].data(), words[i].size());
        if (gl.argv[i - 1] == nullptr) {
            swlog("Failed to allocate memory in function %s:%d\n", "main", __LINE__);
            return RC_NOMEM;
        }
        gl.argc = static_cast<uint32_t>(i);
    }
    const char *first = gl.argv[0];
    if (std::strcmp(first, "install") == 0 && std::strcmp(gl.argv[gl.argc - 1], "synchronous") == 0) {
        if (ttyctl_timeout_suspend() == 0) {
            swlog("Exec timeout suspended\n");
            tty_suspended = true;
        } else {
            swlog("WARNING!! Not able to suspend exec timeout\n");
        }
    }
    if (std::strcmp(first, "install") == 0) {
        starts_operation = gl.argc >= 2 && std::strcmp(gl.argv[1], "abort") != 0;
        return instcmd_start_action_cmd(gl.argc, gl.argv);
    }
    if (std::strcmp(first, "respawn") == 0) {
        gl.respawned = 1;
        if (const char *t = std::getenv(TOKEN_ENV)) {
            gl.token = t;
            unsetenv(TOKEN_ENV);
        }
        return instcmd_start_action_cmd(gl.argc, gl.argv);
    }
    if (std::strcmp(first, "show") != 0) {
        std::fprintf(stderr, "ERROR: Invalid argument %d: %s\n", 0, first);
        return RC_BAD_ARGC;
    }
    // An unknown show command is refused like an unknown command.
    if (std::strcmp(gl.argv[1], "install") != 0) {
        std::fprintf(stderr, "ERROR: Invalid argument %d: %s\n", 1, gl.argv[1]);
        return RC_BAD_ARGC;
    }
    // "show install" alone names no view.
    if (gl.argc < 3) {
        std::fprintf(stderr, "ERROR: Invalid number of argument: argc=%d\n", argc);
        return RC_BAD_ARGC;
    }
    const char *view = gl.argv[2];
    if (std::strcmp(view, "repository") == 0 || std::strcmp(view, "inactive") == 0)
        return instcmd_start_action_cmd(gl.argc, gl.argv);
    rc = instcmd_show(gl.argc, gl.argv);
    if (rc == SWCTL_SHOW_UNKNOWN) {
        std::fprintf(stderr, "ERROR: Invalid argument %d: %s\n", 2, view);
        return RC_BAD_ARGC;
    }
    // The status is the code's lowest byte: a failing code whose lowest
    // byte is 0 (the system database's codes) must not end as a success.
    if (rc != 0 && (rc & 0xff) == 0)
        rc |= 1;
    return rc;
}

// An install command that starts an operation (every one but the abort)
// which the daemon let go with a text of its own and no start: it was
// turned down, and nothing was started.
bool turned_down()
{
    return starts_operation && spoke_before_start && !started && !ended && op_id == 0 && !lost && !unreached;
}

} // namespace

int main(int argc, char **argv)
{
    uint64_t rc = cleanup(run(argc, argv));
    if (refused)
        rc = RC_REFUSED;
    else if (bad_word && rc == 0)
        rc = RC_BAD_ARGC;
    else if (turned_down() && rc == 0)
        rc = RC_REFUSED;
    else if (aborted && rc == 0)
        rc = RC_ABORTED;
    else if (lost && rc == 0)
        rc = RC_LOST;
    else if (unreached && rc == 0)
        rc = RC_UNREACHED;
    return static_cast<int>(static_cast<uint32_t>(rc));
}
