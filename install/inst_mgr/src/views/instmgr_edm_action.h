/* The SDR action server's shared machinery: keys and items, the answer
 * record, the start sequence of an operation and the wait for its id. The
 * workers (instmgr_edm_action_server.cpp: add, extract, remove, prepare,
 * verify, commit; instmgr_edm_action_swchange.cpp: activate, deactivate, the
 * ISSU v2 paths, update) turn an action path's keys into the argument vector
 * of the command line and call one entry point with it.
 *
 * Everything here runs on the SDR action data-manager thread, one request at
 * a time; the machine's fields it reads (op_in_progress, operation_id) are
 * read with atomic loads, con_output is taken with one atomic exchange. */
#ifndef SWD_INSTMGR_EDM_ACTION_H
#define SWD_INSTMGR_EDM_ACTION_H

#include "swctl_wire.h"
#include "views/instmgr_edm.h"

#include <stdint.h>

/* Control-flag words of the per-path entries: compared for equality only. */
#define INSTCMD_CTRL_NONE 0x0u
#define INSTCMD_CTRL_RELOAD 0x10000000u
#define INSTCMD_CTRL_PROC_RESTART 0x20000000u
#define INSTCMD_CTRL_ISSU 0x40000000u
#define INSTCMD_CTRL_ISSU_LOAD 0x8000000u
#define INSTCMD_CTRL_KEYWORD 0x4000000u
#define INSTCMD_CTRL_PREPARE_FORCE 0x2000000u
#define INSTCMD_CTRL_FORCE 0x1d000000u
#define INSTCMD_CTRL_RELOAD_FORCE 0x36000000u
#define INSTCMD_CTRL_REPLACE 0x10100000u
#define INSTCMD_CTRL_REPLACE_FORCE 0x10110000u
#define INSTCMD_CTRL_REPLACE_COMMIT 0x10111000u
#define INSTCMD_CTRL_REPLACE_COMMIT_FORCE 0x10111100u
#define INSTCMD_CTRL_WARM 0x1b000000u
#define INSTCMD_CTRL_WARM_FORCE 0x11000000u
#define INSTCMD_CTRL_WARM_REPLACE 0x11010000u
#define INSTCMD_CTRL_WARM_REPLACE_FORCE 0x11001000u

/* Names one ISSU v2 list holds after the split. */
#define INSTMGR_EDM_ACTION_MAX_TOKENS 30u
/* The token parser's result when the keys hold more names than `capacity`. */
#define INSTMGR_EDM_ACTION_TOO_MANY 0x40818a01u

#ifdef __cplusplus
extern "C" {
#endif

/* Splits the keys [first, end) at every '#' into out[*count...]: a token
 * "________" stands for an empty key and is dropped, every other token (an
 * empty one too) is one new text (free()). At most `capacity` texts are
 * written: 0, the first decode failure, or INSTMGR_EDM_ACTION_TOO_MANY when
 * more tokens follow (the texts written so far stay the caller's). */
uint32_t instmgr_edm_action_parse_tgen_items(char **out, uint32_t capacity, uint32_t *count, uint32_t first,
                                             uint32_t end, const regtree_edm_keys_t *keys);

/* The warm marker: "/pkg/bin/adminquery 'touch /tmp/warm_activate.txt'",
 * run and waited for; 0 when the command exited with status 0. */
int instmgr_edm_action_warm_marker(void);

/* The workers that take a control-flag word (the per-path entries call them). */
uint64_t instmgr_edm_action_install_prepare_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                           uint32_t flag);
uint64_t instmgr_edm_action_install_prepare_id_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                              uint32_t flag);
uint64_t instmgr_edm_action_install_deactivate_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                              uint32_t flag);
uint64_t instmgr_edm_action_install_deactivate_id_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                                 uint32_t flag);
uint64_t instmgr_edm_action_install_activate_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                            uint32_t flag);
uint64_t instmgr_edm_action_install_activate_id_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                               uint32_t flag);
/* `activate` 1 for the activate paths, 0 for the deactivate paths. */
uint64_t instmgr_edm_action_install_exec_v2(regtree_edm_req_t *req, const regtree_edm_keys_t *keys, uint32_t flag,
                                            uint32_t activate);
uint64_t instmgr_edm_action_install_update_operation_exec(regtree_edm_req_t *req, const regtree_edm_keys_t *keys,
                                                          uint32_t flag);

/* A per-path entry: its worker called with its control-flag word. */
#define INSTMGR_ACTION_ENTRY(entry, worker, flag)                                                                      \
    uint64_t entry(regtree_edm_req_t *req, const regtree_edm_keys_t *keys)                                             \
    {                                                                                                                  \
        return worker(req, keys, flag);                                                                                \
    }

#ifdef __cplusplus
}

#include <optional>
#include <string>
#include <vector>

namespace swd::edm_action
{

// The {OperationID, Log} answer; a member left empty is encoded as absent.
struct Answer {
    std::optional<std::string> op_id;
    std::optional<std::string> log;
};

// Encodes the answer into the request (kind 7): 0, or the encoder's code
// after logging "parcel_encode failed\n".
uint64_t reply(regtree_edm_req_t *req, const Answer &a, const char *fail_line = "parcel_encode failed\n");
// A worker's end: its answer encoded so.
inline uint64_t done(regtree_edm_req_t *req, const Answer &a)
{
    return reply(req, a);
}

// Key slot i was given.
bool key_present(const regtree_edm_keys_t *keys, uint32_t i);
// The decoded text of string key i; nullopt for an absent key, and for a
// key that does not decode (logged, *failed set).
std::optional<std::string> decoded_key(const regtree_edm_keys_t *keys, uint32_t i, bool *failed);
// Number of keys given (slots present).
uint32_t key_count(const regtree_edm_keys_t *keys);
// String key 0 is given and reads `word`.
bool first_key_is(const regtree_edm_keys_t *keys, const char *word);

// The workers' answer to a key that does not decode.
constexpr const char *k_decode_failed = "ERROR! regtree_string_decode failed";

// Adds `more` at the end of `args`.
void append(std::vector<std::string> &args, const std::vector<std::string> &more);

// Texts of a worker's item decoding.
struct ItemTexts {
    const char *no_key;   // the record holds no key
    const char *too_few;  // fewer items than the minimum
    const char *decode;   // a key does not decode
    uint32_t minimum = 1; // items needed
    uint32_t exactly = 0; // when non-zero: this many items and no other count
    const char *not_exactly = nullptr;
};

// Decodes the string keys [0, 32) into items (texts of length above 0, in key
// order). Fills `a` and returns nullopt on a refusal.
std::optional<std::vector<std::string>> items(const char *worker, const regtree_edm_keys_t *keys, const ItemTexts &t,
                                              Answer &a);

using EntryPoint = uint64_t (*)(wirec_instcmd_install_operation_start *, char *, uint32_t);

// The entry point of the operation whose command word is `word`, as its row
// registered at start-up holds it; one that refuses for an operation without
// it.
EntryPoint entry_of(const char *word);

// How a worker starts its operation.
struct Start {
    const char *worker;
    EntryPoint entry;
    const char *failed_line;  // "ERROR: %s failed to start install ... FSM:%d\n"
    const char *failure_text; // with the entry point's result text for "%s"
    int32_t reload_sdr = 0;   // the operation answers its questions yes without a client
    bool install_add = false;
    bool log_con_output = false;       // the activate worker's "con_output: %s\n" line
    const char *in_progress = nullptr; // the worker's own in-progress text, else the shared one
};

// The start record of an argument vector, with the reader's user; owns its
// texts.
struct StartRecord {
    explicit StartRecord(const regtree_edm_req_t *req, const std::vector<std::string> &args);
    ~StartRecord();
    StartRecord(const StartRecord &) = delete;
    StartRecord &operator=(const StartRecord &) = delete;
    wirec_instcmd_install_operation_start rec{};
    std::vector<std::string> words;
    std::vector<char *> argv;
    char *user = nullptr;
};

// The in-progress refusal with the running operation's id, or nullopt when
// no operation runs.
std::optional<std::string> in_progress_text(const char *fmt = nullptr);

// The start sequence: gate, record, time limit, last id, entry point, wait
// for the new id. Returns the answer.
Answer start(regtree_edm_req_t *req, const std::vector<std::string> &args, const Start &s);

// Reads the last operation id (the test marker makes it fail): 0 or the code.
uint64_t last_operation_id(const char *worker, uint32_t *id);

// Takes con_output (one atomic exchange): the text, or nullopt.
std::optional<std::string> take_con_output();

// The running ISSU takes the command: the answer of the pass-through.
Answer issu_pass_through(regtree_edm_req_t *req, const std::vector<std::string> &args, const char *worker,
                         const char *refusal_fmt);

// Starts the program (an absolute path under the node root) with these
// words in a session of its own, its standard streams on /dev/null, without
// a shell and without waiting for it (a thread of its own reaps it): 0, or
// -1 when it could not be started.
int run_detached(const char *program, const std::vector<std::string> &words);

// The operation's time limit of the request is raised to this many seconds;
// the wait for the new id ends with it.
constexpr uint32_t k_start_limit_s = 3600;

} // namespace swd::edm_action
#endif
#endif
