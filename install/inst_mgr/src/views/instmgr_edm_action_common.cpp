// What the SDR action workers share: keys and items, the token parser of the
// ISSU v2 paths, the answer record, the start sequence with its gates and the
// wait for the new operation's id, the ISSU pass-through and the warm marker.
#include "views/instmgr_edm_action.h"

#include "core/instmgr_daemon.h"
#include "core/instmgr_fsm_op.h"
#include "core/instmgr_gl.h"
#include "core/instmgr_hooks.h"
#include "core/instmgr_op_kinds.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "noderoot.h"
#include "rcode.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "swd/quote.hpp"
#include "tstamp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>

// Turns the keys of an SDR action request into an argument vector, runs the matching operation and
// builds the answer from the machine's shared state. A worker gets its texts from items() or the
// token parser, looks up its entry point with entry_of() and hands both to start(), whose Answer
// goes back through reply(). New operations are recognised by gl.operation_id rising above the id
// read before the entry point was called. Error text comes from con_output, which can be taken
// once. While an ISSU runs, issu_pass_through() hands the command to a hook instead of starting an
// operation.
extern char **environ;

namespace
{

constexpr const char *k_in_progress =
    "ERROR! Could not start this install operation. Install operation %d is still in progress\n";
constexpr const char *k_read_failure_marker = "/tmp/inst_ut_read_op_id_failure";
constexpr uint64_t k_fake_read_error = 0xca100e27ULL;
constexpr uint64_t k_second_ns = 1000000000ULL;
constexpr const char *k_adminquery = "/pkg/bin/adminquery";

// Acquire order keeps later reads from moving ahead of this one; wait_for_id() relies on it when
// it reads op_in_progress first and operation_id second.
uint32_t load(const uint32_t &v)
{
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

// One decoded key: its text and length, released with the object.
struct Decoded {
    char *text = nullptr;
    uint32_t length = 0;
    uint32_t rc = 0;
    explicit Decoded(const char *encoded) { rc = regtree_string_decode(encoded, &text, &length); }
    ~Decoded() { std::free(text); }
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
};

void log_decode_failure(uint32_t rc)
{
    INSTMGR_LOG("regtree_string_decode failed, rc(%d): %s", static_cast<int>(rc), rcode_strerror(rc));
}

// Stands in for a missing entry point, so that start() can call its entry without a null test and
// reports the refusal as an ordinary failed start.
uint64_t not_registered(wirec_instcmd_install_operation_start *, char *, uint32_t)
{
    return INSTMGR_RC_FAILED;
}

} // namespace

// Writing begins at out[0], and *count is set on each return path, so the caller knows how many
// texts to free after a failure too. Keys share one running count: with capacity 30, two keys of
// 20 names each stop at the eleventh name of the second.
extern "C" uint32_t instmgr_edm_action_parse_tgen_items(char **out, uint32_t capacity, uint32_t *count, uint32_t first,
                                                        uint32_t end, const regtree_edm_keys_t *keys)
{
    uint32_t n = 0;
    for (uint32_t i = first; i < end && i < REGTREE_EDM_MAX_KEYS; ++i) {
        if (!swd::edm_action::key_present(keys, i))
            continue;
        Decoded d(static_cast<const char *>(keys->key[i]));
        if (d.rc != 0) {
            log_decode_failure(d.rc);
            *count = n;
            return d.rc;
        }
        // An empty key adds nothing, whereas an empty token inside a key does: "a##b" gives "a",
        // "" and "b".
        if (d.length == 0 || d.text == nullptr)
            continue;
        INSTMGR_LOG("%s Decoded String=%s\n", __func__, d.text);
        INSTMGR_LOG("%s Decoded String length =%d\n", __func__, static_cast<int>(d.length));
        std::string_view rest(d.text, std::strlen(d.text));
        for (;;) {
            size_t cut = rest.find('#');
            std::string_view token = rest.substr(0, cut);
            // The placeholder is dropped before the capacity test, so it never uses up a place:
            // "a#________#b" gives two texts, "a" and "b".
            if (token != "________") {
                // The caller's array holds `capacity` names: more is a refusal,
                // never a write past its end.
                if (n >= capacity) {
                    *count = n;
                    return INSTMGR_EDM_ACTION_TOO_MANY;
                }
                out[n++] = strndup(token.data(), token.size());
            }
            // substr() with npos has already taken the rest as the last token. Leaving here also
            // keeps cut + 1 from wrapping to 0, which would repeat that token forever.
            if (cut == std::string_view::npos)
                break;
            rest.remove_prefix(cut + 1);
        }
    }
    *count = n;
    return 0;
}

extern "C" int instmgr_edm_action_warm_marker(void)
{
    // A fixed command: nothing of the request reaches the shell.
    std::string cmd = swd::shell_quote(swd::root_path(k_adminquery)) + " 'touch /tmp/warm_activate.txt'";
    return wsystem(cmd.c_str()) == 0 ? 0 : -1;
}

namespace swd::edm_action
{

// The record borrows the strings of `a`, so `a` must live until the encoder returns. A member
// holding an empty text still gives a non-null pointer and so differs from one left out.
uint64_t reply(regtree_edm_req_t *req, const Answer &a, const char *fail_line)
{
    instmgr_operation_id rec{};
    rec.OperationID = a.op_id ? const_cast<char *>(a.op_id->c_str()) : nullptr;
    rec.Log = a.log ? const_cast<char *>(a.log->c_str()) : nullptr;
    return instmgr_edm_set_parcel(req, &rec, &instmgr_operation_id_parcel, fail_line);
}

EntryPoint entry_of(const char *word)
{
    const instmgr_op_kind *kind = instmgr_op_kind_of_word(word);
    return kind != nullptr && kind->entry != nullptr ? kind->entry : not_registered;
}

bool key_present(const regtree_edm_keys_t *keys, uint32_t i)
{
    // The order of the tests matters: the null and range checks come before the shift and the
    // array access, which are valid only for a slot in range.
    return keys != nullptr && i < keys->count && i < REGTREE_EDM_MAX_KEYS && (keys->absent & (1u << i)) == 0 &&
           keys->key[i] != nullptr;
}

// *failed is only ever set, never cleared: the caller sets it to false first and can then check it
// once after decoding several keys. A key that decodes to no text gives an empty string, not
// nullopt.
std::optional<std::string> decoded_key(const regtree_edm_keys_t *keys, uint32_t i, bool *failed)
{
    if (!key_present(keys, i))
        return std::nullopt;
    Decoded d(static_cast<const char *>(keys->key[i]));
    if (d.rc != 0) {
        log_decode_failure(d.rc);
        *failed = true;
        return std::nullopt;
    }
    return d.text != nullptr ? std::string(d.text) : std::string();
}

uint32_t key_count(const regtree_edm_keys_t *keys)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < REGTREE_EDM_MAX_KEYS; ++i)
        n += key_present(keys, i) ? 1 : 0;
    return n;
}

bool first_key_is(const regtree_edm_keys_t *keys, const char *word)
{
    const char *raw = instmgr_edm_string_key(keys, 0);
    return raw != nullptr && std::strcmp(raw, word) == 0;
}

void append(std::vector<std::string> &args, const std::vector<std::string> &more)
{
    // The two must be different vectors, since insert() does not accept iterators into the vector
    // it is growing.
    args.insert(args.end(), more.begin(), more.end());
}

std::optional<std::vector<std::string>> items(const char *worker, const regtree_edm_keys_t *keys, const ItemTexts &t,
                                              Answer &a)
{
    INSTMGR_LOG("Inside function %s\n", worker);
    // Counts keys before decoding, so keys that are present but empty pass here and end in the
    // too_few refusal further down.
    if (key_count(keys) == 0) {
        a.log = t.no_key;
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (uint32_t i = 0; i < REGTREE_EDM_MAX_KEYS; ++i) {
        if (!key_present(keys, i))
            continue;
        Decoded d(static_cast<const char *>(keys->key[i]));
        if (d.rc != 0) {
            log_decode_failure(d.rc);
            a.log = t.decode;
            return std::nullopt;
        }
        if (d.length > 0 && d.text != nullptr)
            out.emplace_back(d.text, std::strlen(d.text));
    }
    // With exactly = 1, no items gives too_few and two items give not_exactly. The minimum is
    // still tested afterwards, so it must not exceed a non-zero `exactly`.
    if (t.exactly != 0 && out.size() != t.exactly) {
        a.log = out.empty() ? t.too_few : t.not_exactly;
        return std::nullopt;
    }
    if (out.size() < t.minimum) {
        a.log = t.too_few;
        return std::nullopt;
    }
    return out;
}

// Works on its own copy of the arguments because argv needs writable texts that live as long as
// the record. The pointers lead into `words`, which must not change afterwards; that is also why
// the type cannot be copied.
StartRecord::StartRecord(const regtree_edm_req_t *req, const std::vector<std::string> &args) : words(args)
{
    // The requester is the reader of the action (its peer credentials), not
    // the daemon's own user; a uid without an entry is "unknown".
    user = instmgr_edm_action_get_user_name(req);
    if (user == nullptr)
        user = strdup("unknown");
    for (std::string &w : words)
        argv.push_back(w.data());
    rec.user_name = user;
    rec.node_id = 0;
    // Taken once argv is complete, since growth could move its storage. The vector has no closing
    // null pointer; argc gives its length.
    rec.argv = argv.data();
    rec.argc = static_cast<uint32_t>(argv.size());
    WIREC_SET(&rec, 1);
    WIREC_SET(&rec, 2);
    WIREC_SET(&rec, 3);
}

StartRecord::~StartRecord()
{
    std::free(user);
}

// A caller's own format needs one %d for the id. A null format selects the shared text.
std::optional<std::string> in_progress_text(const char *fmt)
{
    if (load(gl.op_in_progress) == 0)
        return std::nullopt;
    return swd::format(fmt != nullptr ? fmt : k_in_progress, static_cast<int>(load(gl.operation_id)));
}

std::optional<std::string> take_con_output()
{
    // The exchange makes this call the sole owner of the text, which is why it may free it. A
    // second call finds null until new text is stored.
    char *text = __atomic_exchange_n(&con_output, nullptr, __ATOMIC_ACQ_REL);
    if (text == nullptr)
        return std::nullopt;
    std::string out(text);
    std::free(text);
    return out;
}

uint64_t last_operation_id(const char *worker, uint32_t *id)
{
    uint64_t rc = 0;
    // On the marker's path *id is not written, so a caller may use it only after a result of 0.
    if (inst_marker_exists(k_read_failure_marker) != 0) {
        INSTMGR_LOG("[TEST]Fake operation_id read error\n");
        rc = k_fake_read_error;
    } else {
        rc = instmgr_get_current_operation_id(id);
    }
    if (rc != 0)
        INSTMGR_LOG("ERROR: %s failed to read operation id:%d\n", worker, static_cast<int>(rc & 0xffffffffu));
    return rc;
}

namespace
{

// The console text that a failed start left, as the answer's Log.
bool kept_console_text(Answer &a)
{
    std::optional<std::string> text = take_con_output();
    if (!text)
        return false;
    INSTMGR_LOG("ERROR: %s\n", text->c_str());
    a.log = "ERROR! " + *text;
    return true;
}

// Waits for the operation begun by this start to get its id: looks once a
// second while it runs, up to the request's raised limit.
Answer wait_for_id(uint32_t last, const Start &s)
{
    Answer a;
    // The product is 64-bit because k_second_ns is: 3600 seconds make 3,600,000,000,000 ns, far
    // more than 32 bits hold.
    const uint64_t deadline = tstamp_get_stamp_fast() + k_start_limit_s * k_second_ns;
    bool got = false;
    for (;;) {
        // Read before the id on purpose. In the other order, an operation that got its id and
        // ended between the two reads would look like one that never got an id.
        if (load(gl.op_in_progress) == 0) {
            got = load(gl.operation_id) > last;
            break;
        }
        if (load(gl.operation_id) > last) {
            got = true;
            break;
        }
        if (tstamp_get_stamp_fast() >= deadline) {
            INSTMGR_LOG("ERROR: %s no operation id after %u seconds\n", s.worker, k_start_limit_s);
            a.log = swd::format("ERROR! The install operation was started but got no operation id within %u "
                                "seconds\n",
                                k_start_limit_s);
            return a;
        }
        swd::clock_sleep(k_second_ns);
    }
    if (s.log_con_output) {
        // Only looks at the text without taking it, so kept_console_text() below can still put it
        // in the answer.
        char *text = __atomic_load_n(&con_output, __ATOMIC_ACQUIRE);
        INSTMGR_LOG("con_output: %s\n", text != nullptr ? text : "");
    }
    if (!got) {
        kept_console_text(a);
        return a;
    }
    const int id = static_cast<int>(load(gl.operation_id));
    INSTMGR_LOG("gl.operation_id is %d\n", id);
    a.op_id = std::to_string(id);
    return a;
}

} // namespace

Answer start(regtree_edm_req_t *req, const std::vector<std::string> &args, const Start &s)
{
    Answer a;
    if (std::optional<std::string> busy = in_progress_text(s.in_progress)) {
        a.log = *busy;
        return a;
    }
    StartRecord rec(req, args);
    // A refused extension is only logged, and the start goes on under the limit the request
    // already has.
    if (uint32_t rc = regtree_restart_timeout_edm(req, k_start_limit_s); rc == 0)
        INSTMGR_LOG("%s: Increased RegTree EDM timeout to %d seconds\n", s.worker, static_cast<int>(k_start_limit_s));
    else
        INSTMGR_LOG("%s: Failed to increase RegTree EDM timeout, rc = %d\n", s.worker, static_cast<int>(rc));
    uint32_t last = 0;
    // Must come before the entry point is called: read afterwards, it could already be the new id,
    // and the wait would never see a higher one.
    if (last_operation_id(s.worker, &last) != 0)
        return a;
    if (s.install_add)
        INSTMGR_LOG("From operation_id.txt: operation_id = %d\n", static_cast<int>(last));
    // The flags go to the operation this start begins, never to one that
    // runs already: a refused start leaves them as they are.
    char err[512] = {};
    instmgr_fsm_op_set_start_reload_sdr(s.reload_sdr);
    instmgr_fsm_op_set_start_install_add(s.install_add ? 1 : 0);
    uint64_t rc = s.entry(&rec.rec, err, sizeof err);
    // Cleared whether or not the entry point succeeded, so the next start does not inherit these
    // settings.
    instmgr_fsm_op_set_start_reload_sdr(0);
    instmgr_fsm_op_set_start_install_add(0);
    if (rc != 0) {
        INSTMGR_LOG(s.failed_line, s.worker, 0);
        // Console text from the failed start takes precedence; the result code's text fills the
        // "%s" of failure_text only when there is none.
        if (!kept_console_text(a))
            a.log = swd::format(s.failure_text, kel_rcodes_strerror(rc));
        return a;
    }
    return wait_for_id(last, s);
}

int run_detached(const char *program, const std::vector<std::string> &words)
{
    const std::string path = swd::root_path(program);
    std::vector<std::string> texts{path};
    texts.insert(texts.end(), words.begin(), words.end());
    // Pointers are taken only after `texts` is complete, because growth would move the strings.
    // Unlike the start record's argv, this one must end in a null pointer for posix_spawn.
    std::vector<char *> argv;
    for (std::string &t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    if (posix_spawnattr_init(&attr) != 0)
        return -1;
    if (posix_spawn_file_actions_init(&fa) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno, so rc is what strerror gets.
    if (rc != 0) {
        INSTMGR_LOG("ERROR: failed to start %s: %s\n", path.c_str(), std::strerror(rc));
        return -1;
    }
    // Without waitpid the ended child would stay a zombie. The thread outlives this call, so it
    // captures pid by value; the exit status is dropped, and 0 from this function means started,
    // not succeeded.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

// Skips the in-progress gate and the wait of start(), since the command joins the operation
// already running and the answer carries that one's id.
Answer issu_pass_through(regtree_edm_req_t *req, const std::vector<std::string> &args, const char *worker,
                         const char *refusal_fmt)
{
    Answer a;
    StartRecord rec(req, args);
    const int id = static_cast<int>(load(gl.operation_id));
    // A result of 0 from the hook is the refusal here. Its text fills both members, so the client
    // finds it in OperationID as well as in Log.
    if (instmgr_hooks.issu_cmd_pass_through(&rec.rec, 1) == 0) {
        INSTMGR_LOG("Error: %s ISSU operation %d is in progress. ", worker, id);
        std::string text = swd::format(refusal_fmt, id);
        a.op_id = text;
        a.log = text;
        return a;
    }
    a.op_id = std::to_string(id);
    return a;
}

} // namespace swd::edm_action
