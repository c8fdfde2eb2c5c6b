// The action library's entry point and handlers: build the action path of a
// command, read it from the system database and return the operation id (or
// the log) of the answer.
#include "instmgr_actions.h"

#include "actions_table.hpp"
#include "instcomm_log.h"
#include "operschema_records.h"
#include "parcel.h"
#include "rcode.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

using swd::actions::Command;
using swd::actions::Handler;

// The log texts of one handler.
struct Texts {
    // Goes into the "Entered in" line, and into a failure line whose format starts with "ERROR!
    // %s".
    const char *name;
    // True makes run() log the caller's text before it looks at the command row, with "(null)" in
    // place of a null text.
    bool logs_pkg_list;
    // nullptr leaves the path out of the log, as install_add does; otherwise it is a format with
    // one "%s" for the finished path.
    const char *path_line;
    const char *read_failure;   // "%s" (when present before the verb) is the handler's name
    const char *decode_failure; //
    const char *answer_line;
    // Counts the terminating null, so 256 allows a path of at most 255 characters.
    size_t path_room;
};

// The opening "ERROR! %s" of these two formats is what log_failure compares against to decide
// which arguments to pass. A format that takes the handler's name must keep those nine characters
// at its start.
constexpr const char *k_read_fail = "ERROR! %s regtree_item_get failed, rc=%ld(%s)\n";
constexpr const char *k_decode_fail = "ERROR! %s parcel_decode failed, rc=%ld(%s)\n";

// The enum value is the row index, so the rows must stay in the order of Handler: Handler::commit
// is 4 and picks the fifth row, "install_commit". A new enumerator needs its row at the same
// position.
const Texts &texts(Handler h)
{
    static const Texts t[] = {
        {"install_add", false, nullptr, k_read_fail, k_decode_fail, "api_output:%s\n", 4096},
        {"install_prepare", true, "Final Path is:%s\n", k_read_fail, k_decode_fail, "api_output: %s\n", 4096},
        {"install_activate", true, "Final Path is:%s\n", k_read_fail, k_decode_fail, "api_output: %s\n", 4096},
        {"install_activate_prepared_pkg", true, "Final path is %s\n", "Error regtree_item_get failed, rc=%ld(%s)\n",
         "Error parcel_decode failed, rc=%ld(%s)\n", "api_ouput: %s\n", 256},
        {"install_commit", false, "Final path is %s\n", "ERROR! regtree_item_get failed, rc=%ld(%s)\n",
         "Error parcel_decode failed, rc=%ld(%s)\n", "api_ouput: %s\n", 256},
        {"install_verify", false, "Final path is %s\n", "ERROR! regtree_item_get failed, rc=%ld(%s)\n",
         "Error parcel_decode failed, rc=%ld(%s)\n", "api_ouput: %s\n", 4096},
        {"install_deactivate", true, "Final Path is:%s\n", k_read_fail, k_decode_fail, "api_output: %s\n", 4096},
        {"install_remove", true, "Final Path is:%s\n", k_read_fail, k_decode_fail, "api_output: %s\n", 4096},
        {"install_update", true, "Final path is: %s\n", k_read_fail, k_decode_fail, "api_output:%s\n", 4096},
        {"install_extract", true, "Final Path is:%s\n", k_read_fail, k_decode_fail, "api_output: %s\n", 4096},
    };
    return t[static_cast<int>(h)];
}

constexpr const char *k_no_memory =
    "ERROR! Operation failed during memory allocation.Please try any of the following methods.\n1. Restart or kill "
    "the netconf process \n2. Restart the node";

// A new empty text for the caller.
char *empty_out()
{
    // The zeroed block already reads as an empty C string. It comes from the malloc family, as the
    // strdup results in run() do, so the caller can free either kind the same way.
    return static_cast<char *>(calloc(1, 128));
}

// Logs one of the failure lines, which name the handler only where their
// format has a "%s" before the verb.
void log_failure(const char *fmt, const char *handler, uint32_t rc)
{
    // "ERROR! regtree_item_get..." differs from the nine compared characters at the eighth, 'r'
    // against '%', and therefore gets just the code and its text. The casts to long match the
    // "%ld" of the formats.
    const char *text = rcode_strerror(rc);
    if (strncmp(fmt, "ERROR! %s", 9) == 0)
        instcomm_log(fmt, handler, static_cast<long>(rc), text);
    else
        instcomm_log(fmt, static_cast<long>(rc), text);
}

// Common body of the exported handlers. The caller must have checked that out is not null, because
// each return path stores through it. conn may be null: it is handed on to the read as it is.
uint32_t run(Handler h, regtree_conn_t *conn, char **out, const char *text, uint32_t cmd)
{
    const Texts &t = texts(h);
    const Command *c = swd::actions::command(cmd);
    instcomm_log("Entered in %s api\n", t.name);
    if (t.logs_pkg_list)
        instcomm_log("pkg_list: %s\n", text ? text : "(null)");
    // install_action_cmd takes h from the row itself and so passes this test. It matters for a
    // direct call such as install_commit with the number of an install_remove row, which would
    // otherwise read the other operation's path.
    if (c == nullptr || c->handler != h) {
        // A command of another handler: nothing of this one to read.
        *out = empty_out();
        return 1;
    }
    std::string path;
    try {
        path.reserve(t.path_room);
    } catch (...) {
        *out = strdup(k_no_memory);
        return 0;
    }
    // Passed as an argument to "%s", so a percent sign in a table text is printed as it stands.
    if (c->case_line)
        instcomm_log("%s", c->case_line);
    // A fixed suffix wins over the caller's text, and a null text counts as empty, which leaves
    // the prefix alone as the path.
    path = c->prefix;
    path += c->suffix ? c->suffix : (text ? text : "");
    // With path_room 256, a path of 300 characters is shortened to its first 255, and that
    // shortened path is the one logged and read.
    if (path.size() > t.path_room - 1)
        path.resize(t.path_room - 1); // cut at the buffer's size
    if (t.path_line)
        instcomm_log(t.path_line, path.c_str());
    void *data = nullptr;
    uint32_t len = 0;
    // This read is what makes the daemon start the operation, so repeating it is not a harmless
    // retry.
    uint32_t rc = regtree_item_get(conn, path.c_str(), REGTREE_KIND_PARCEL, &data, &len, 0);
    if (rc != 0) {
        log_failure(t.read_failure, t.name, rc);
        // data starts as nullptr, so this also holds when the failed read stored nothing.
        free(data);
        *out = empty_out();
        return rc;
    }
    // Zeroed so that a text the decoder does not set stays null, which the choice of the answer
    // below tests for.
    instmgr_operation_id rec{};
    rc = parcel_decode(data, len, &rec, &instmgr_operation_id_parcel);
    // Freed before rc is tested, so success and failure share one release. The texts of rec are
    // used after this point and must not point into data.
    free(data);
    if (rc != 0) {
        log_failure(t.decode_failure, t.name, rc);
        *out = empty_out();
        return rc;
    }
    // An empty OperationID counts as missing: OperationID "" with Log "disk full" answers "disk
    // full". With neither present the answer is an empty text, still with return 0.
    const char *answer = rec.OperationID && *rec.OperationID ? rec.OperationID : (rec.Log ? rec.Log : "");
    *out = strdup(answer);
    instcomm_log(t.answer_line, answer);
    // answer may point into rec, so the copy and the log line have to come before this release.
    parcel_free_indirections(&rec, &instmgr_operation_id_parcel);
    return 0;
}

// Whether the system database's client library is installed; a positive
// answer is kept for the life of the process.
bool regtree_installed()
{
    // Stores just the positive answer: while the library is absent each call asks again, so one
    // installed later is noticed. Threads that race here at worst repeat the check and store the
    // same value.
    static std::atomic<bool> seen{false};
    if (!seen.load() && regtree_library_present())
        seen = true;
    return seen.load();
}

} // namespace

// Takes no command number because it serves row 0 alone. A null out is refused before run() logs
// or reads.
extern "C" uint32_t install_add(regtree_conn_t *conn, char **out, const char *text)
{
    return out ? run(Handler::add, conn, out, text, 0) : REGTREE_INVALID_ARG;
}

// Bound to row 57, which equals INSTMGR_ACTION_CMD_MAX; if the table's rows move, this number has
// to move with them, or run() finds a row of another handler.
extern "C" uint32_t install_extract(regtree_conn_t *conn, char **out, const char *text)
{
    return out ? run(Handler::extract, conn, out, text, 57) : REGTREE_INVALID_ARG;
}

// Defines an exported function that takes the command number from its caller and leaves it to
// run() to check that the row belongs to the given handler.
#define ACTION_HANDLER(fn, handler)                                                                                    \
    extern "C" uint32_t fn(regtree_conn_t *conn, char **out, const char *text, uint32_t cmd)                           \
    {                                                                                                                  \
        return out ? run(handler, conn, out, text, cmd) : REGTREE_INVALID_ARG;                                         \
    }
ACTION_HANDLER(install_prepare, Handler::prepare)
ACTION_HANDLER(install_activate, Handler::activate)
ACTION_HANDLER(install_activate_prepared_pkg, Handler::activate_prepared)
ACTION_HANDLER(install_commit, Handler::commit)
ACTION_HANDLER(install_verify, Handler::verify)
ACTION_HANDLER(install_deactivate, Handler::deactivate)
ACTION_HANDLER(install_remove, Handler::remove)
ACTION_HANDLER(install_update, Handler::update)

extern "C" uint32_t install_action_cmd(uint32_t cmd, char **out, const char *text)
{
    const Command *c = swd::actions::command(cmd);
    // A null out gives 1 here, whereas the handlers called directly give REGTREE_INVALID_ARG for
    // it.
    if (c == nullptr || out == nullptr)
        return 1;
    // Kept in a local so that the bind and the unbind below follow the same decision, even if the
    // library appears in between.
    const bool installed = regtree_installed();
    regtree_conn_t *conn = nullptr;
    if (installed) {
        // A failed bind does not end the command: conn is reset to null, run() still goes ahead,
        // and its result is what the caller gets. An absent library is the one bind error left out
        // of the log.
        uint32_t rc = _regtree_bind(&conn, INSTMGR_ACTION_ROOT, REGTREE_BIND_READER);
        if (rc == 0)
            instcomm_log("REGTREE BIND SUCCESS\n");
        else if (rc != REGTREE_LIB_ABSENT)
            instcomm_log("%s: regtree bind, %s\n", "install_action_cmd", rcode_strerror(rc));
        if (rc != 0)
            conn = nullptr;
    }
    // Commands with a fixed path receive no text.
    uint32_t rc = run(c->handler, conn, out, c->suffix ? nullptr : text, cmd);
    // Reached after a failed bind too, then with the null conn set above rather than whatever the
    // bind left there.
    if (installed)
        _regtree_unbind(conn);
    return rc;
}
