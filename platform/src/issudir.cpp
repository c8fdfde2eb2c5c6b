// ISSU director stand-in (issudir.h).
#include "issudir.h"

#include "rcode.h"
#include "sim_peer.h"
#include "swd/format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace
{
// Turns text lines that name this node into the callbacks and read results of a director client.
// Lines followed through a handle's link drive its connect, disconnect, error, command and
// operation callbacks, while the edm reads keep no state and scan the lines afresh on each call.
// Command requests and their answers are paired purely by order of arrival through two queues in
// the handle, so either side may come first. A command request is accepted only on a connected
// handle, which takes issudir_connect first.
struct Answer {
    uint32_t status = 0;
    std::string text;
    bool has_text = false;
};
// What the completion callback must hand back for a request. A "cmd" line carries just a status
// and text, so the command number and the caller's context have to be kept here.
struct Pending {
    uint32_t cmd = 0;
    uint64_t context = 0;
};
} // namespace

struct issudir_handle {
    explicit issudir_handle(reactor_t *loop) : link(loop) {}
    swd::sim::PeerLink link;
    issudir_connect_cb_t on_connect = nullptr;
    issudir_disconnect_cb_t on_disconnect = nullptr;
    issudir_error_cb_t on_error = nullptr;
    issudir_cmd_done_cb_t on_cmd_done = nullptr;
    issudir_op_done_cb_t on_op_done = nullptr;
    // Set by the deferred half of issudir_connect and not cleared afterwards, so an "up" line
    // reconnects the handle after a "down" line without a second issudir_connect.
    bool connect_asked = false;
    bool connected = false;
    // At most one of the two queues holds entries: a request is stored here only when ahead is
    // empty, and an answer goes to ahead only when waiting is empty.
    std::deque<Pending> waiting; // requests without an answer yet
    std::deque<Answer> ahead;    // answers that came before their request
};

namespace
{
constexpr uint64_t bad_arg = RC_PLATFORM_NULL_ARG;

void answer(issudir_handle *h, const Pending &p, const Answer &a)
{
    // The reply borrows the text of the answer, so the pointer is good only until the callback
    // returns; a callback that needs it longer must copy it. Without text, both the flag and the
    // pointer are zero.
    issudir_cmd_done_t reply{a.has_text ? ISSUDIR_CMD_DONE_TEXT : 0u, p.cmd, a.status,
                             a.has_text ? const_cast<char *>(a.text.c_str()) : nullptr};
    if (h->on_cmd_done)
        h->on_cmd_done(h, &reply, 0, 0, p.context);
}

void connect_now(issudir_handle *h)
{
    // Set before the callback runs, so that the callback can already send install requests, which
    // are refused with ENOTCONN while this is false.
    h->connected = true;
    if (h->on_connect)
        h->on_connect(h, 0);
}

void on_line(issudir_handle *h, const swd::sim::Line &l, const std::string &me)
{
    // Lines of other nodes are dropped here. Further down, an unknown word or one that lacks its
    // number changes nothing.
    if (l.verb != "issudir" || l.node != me || l.args.empty())
        return;
    const std::string &what = l.args[0];
    // Base 0 takes decimal, 0x and octal forms, so "0x10" is 16. A word that is no number counts
    // as 0 here, whereas number() below refuses it.
    uint32_t value = l.args.size() > 1 ? static_cast<uint32_t>(std::strtoul(l.args[1].c_str(), nullptr, 0)) : 0;
    if (what == "cmd" && l.args.size() > 1) {
        // "cmd 5 all good" becomes status 5 with the text "all good"; plain "cmd 5" leaves
        // has_text false, so the reply carries no text at all.
        Answer a{value, "", l.args.size() > 2};
        for (size_t i = 2; i < l.args.size(); ++i)
            a.text += (i > 2 ? " " : "") + l.args[i];
        // With no request to match, the answer is kept for the next install request, whose
        // deferred step takes it from the front.
        if (h->waiting.empty()) {
            h->ahead.push_back(std::move(a));
            return;
        }
        Pending p = h->waiting.front();
        h->waiting.pop_front();
        answer(h, p, a);
    } else if (what == "opdone" && l.args.size() > 1) {
        issudir_op_done_t n{value};
        if (h->on_op_done)
            h->on_op_done(h, &n);
    } else if (what == "error" && l.args.size() > 1) {
        if (h->on_error)
            h->on_error(h, value);
    } else if (what == "down" && h->connected) {
        // The queues are left alone on a disconnect, so a request that is still waiting can be
        // answered by a later "cmd" line.
        h->connected = false;
        if (h->on_disconnect)
            h->on_disconnect(h, 0);
    } else if (what == "up" && h->connect_asked && !h->connected) {
        // Reached only when a connect was asked for and none is in effect, so repeated "up" lines
        // report a single connection.
        connect_now(h);
    }
}

// Whether the latest "issudir <node> down|up" line says down.
bool director_down(const std::string &me)
{
    auto lines = swd::sim::lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->verb == "issudir" && it->node == me && !it->args.empty() &&
            (it->args[0] == "down" || it->args[0] == "up"))
            return it->args[0] == "down";
    // With neither an "up" nor a "down" line the director counts as up, so issudir_connect
    // succeeds without any preparation.
    return false;
}
} // namespace

// Builds a handle on the given loop and starts following lines for it. *out is written only on
// success, and the caller ends the handle with issudir_handle_destroy.
extern "C" uint64_t issudir_handle_create(issudir_handle_t *out, reactor_t *loop, uint32_t)
{
    if (!out || !loop)
        return bad_arg;
    // A nonzero result for this function's name is returned unchanged, before anything is
    // allocated or followed.
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    auto *h = new issudir_handle(loop);
    // The node name is read once and copied into the follower, so later lines are compared with
    // the name held at creation.
    std::string me = swd::sim::own_node();
    h->link.follow([h, me](const swd::sim::Line &l) { on_line(h, l, me); });
    *out = h;
    return 0;
}

extern "C" void issudir_handle_destroy(issudir_handle_t h)
{
    delete h;
}

// Generates one setter for each callback. A null handle is ignored, and a null cb switches the
// callback off because the places that call it test the pointer first.
#define ISSUDIR_SETTER(name, type, member)                                                                             \
    extern "C" void issudir_set_##name##_callback(issudir_handle_t h, type cb)                                         \
    {                                                                                                                  \
        if (h)                                                                                                         \
            h->member = cb;                                                                                            \
    }
ISSUDIR_SETTER(connect, issudir_connect_cb_t, on_connect)
ISSUDIR_SETTER(disconnect, issudir_disconnect_cb_t, on_disconnect)
ISSUDIR_SETTER(error, issudir_error_cb_t, on_error)
ISSUDIR_SETTER(cmd_done, issudir_cmd_done_cb_t, on_cmd_done)
ISSUDIR_SETTER(operation_done, issudir_op_done_cb_t, on_op_done)
#undef ISSUDIR_SETTER

extern "C" uint64_t issudir_connect(issudir_handle_t h, uint32_t)
{
    if (!h)
        return bad_arg;
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    // The return value says only that the request was taken; the connection itself is reported
    // through the connect callback.
    h->link.later([h] {
        // Recorded even when the director is down, so that the next "up" line completes the
        // connection.
        h->connect_asked = true;
        if (!h->connected && !director_down(swd::sim::own_node()))
            connect_now(h);
    });
    return 0;
}

extern "C" uint64_t issudir_install_issu_cmd_req(issudir_handle_t h, const issudir_install_issu_cmd_req_t *req,
                                                 uint64_t context)
{
    if (!h || !req)
        return bad_arg;
    // Tested at the time of the call only: a "down" line that arrives before the deferred step
    // does not withdraw the request.
    if (!h->connected)
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOTCONN);
    if (uint64_t rc = swd::sim::take_failure(__func__))
        return rc;
    // What the director was asked, for the simulation to see: one line
    // "issudir <node> received <field>=<value>..." (lists joined by ',',
    // "-" for none).
    auto list = [](char **items, uint32_t count) {
        // A null array or a zero count gives "-". A null item counts as an empty string, so {"a",
        // null, "b"} gives "a,,b".
        std::string out;
        for (uint32_t i = 0; items != nullptr && i < count; ++i)
            out += (i ? "," : "") + std::string(items[i] ? items[i] : "");
        return out.empty() ? std::string("-") : out;
    };
    // Written before the request is queued. An answer handled before the deferred step below has
    // run lands in ahead and is still matched.
    swd::sim::append(swd::format("issudir %s received present=0x%x op=%u cmd=%u iso=%s rpms=%s v2_pkgs=%s "
                                 "ha_disabled=%d state_preserve=%d timer_off=%d abort_disabled=%d option_17=%d "
                                 "issu_load=%d issu_type=%u",
                                 swd::sim::own_node().c_str(), req->present, req->issu_op_id, req->issu_cmd,
                                 req->issu_iso != nullptr && *req->issu_iso ? req->issu_iso : "-",
                                 list(req->issu_rpms, req->issu_rpms_cnt).c_str(),
                                 list(req->issu_v2_pkgs, req->issu_v2_pkgs_cnt).c_str(), req->ha_disabled,
                                 req->state_preserve, req->timer_off, req->abort_disabled, req->option_17,
                                 req->issu_load, req->issu_type));
    // Just the command number and the context are kept, so nothing of *req is used once this call
    // has returned.
    Pending p{req->issu_cmd, context};
    h->link.later([h, p] {
        if (h->ahead.empty()) {
            h->waiting.push_back(p);
            return;
        }
        Answer a = std::move(h->ahead.front());
        h->ahead.pop_front();
        answer(h, p, a);
    });
    return 0;
}

// The director's data manager: every read answers from the latest lines.
namespace
{
// The latest "issudir <me> <what> ..." line, or none.
const swd::sim::Line *latest(const std::vector<swd::sim::Line> &lines, const std::string &me, const char *what)
{
    // The result points into the caller's vector, so callers hold the lines in a local variable
    // for as long as they use it.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->verb == "issudir" && it->node == me && !it->args.empty() && it->args[0] == what)
            return &*it;
    return nullptr;
}

// Reads a whole word as an unsigned 32-bit number. "0x1f" gives 31, while "", "12a" and
// "4294967296" are refused and leave out untouched.
bool number(const std::string &s, uint32_t &out)
{
    // strtoull accepts a sign and negates in unsigned arithmetic, so signed words are refused
    // before it sees them.
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xffffffffULL)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// The checks every read makes first: 0, or why the read fails.
uint64_t edm_read(const char *function, const std::string &me)
{
    // The caller passes its own __func__, so the failure is looked up under the name of the read
    // and not under this helper's.
    if (uint64_t rc = swd::sim::take_failure(function))
        return rc;
    if (director_down(me))
        return RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOTCONN);
    return 0;
}

constexpr uint64_t no_item = RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOENT);
constexpr uint64_t bad_line = RC_MAKE_ERRNO(RC_FAC_PLATFORM, EINVAL);
} // namespace

// Without a "stage" line the read succeeds with an all-zero stage. *stage is written only on
// success.
extern "C" uint64_t issudir_edm_stage_get(const char *item, issudir_edm_stage_t *stage)
{
    if (!item || !stage)
        return bad_arg;
    std::string me = swd::sim::own_node();
    if (uint64_t rc = edm_read(__func__, me))
        return rc;
    if (std::string(item) != "stage")
        return no_item;
    issudir_edm_stage_t s{};
    auto lines = swd::sim::lines();
    if (const swd::sim::Line *l = latest(lines, me, "stage")) {
        // Seven arguments are the word "stage" and its six numbers.
        if (l->args.size() != 7)
            return bad_line;
        uint32_t v[6];
        for (size_t i = 0; i < 6; ++i)
            if (!number(l->args[i + 1], v[i]))
                return bad_line;
        // number() refuses a minus sign, so a negative field has to be written as its unsigned
        // form: 0xffffffff arrives as -1.
        s = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
             static_cast<int32_t>(v[3]), static_cast<int32_t>(v[4]), static_cast<int32_t>(v[5])};
    }
    *stage = s;
    return 0;
}

// Returns the rows of the newest "inventory" line in a malloc array that passes to the caller. No
// rows means a null array, count 0 and success; on failure neither output is touched.
extern "C" uint64_t issudir_edm_inv_get(const char *item, issudir_edm_inv_row_t **rows, uint32_t *count)
{
    if (!item || !rows || !count)
        return bad_arg;
    std::string me = swd::sim::own_node();
    if (uint64_t rc = edm_read(__func__, me))
        return rc;
    std::string name(item);
    uint32_t key = 0;
    // The prefix is ten characters long, so "inventory/3" leaves "3", which must itself be a valid
    // number.
    if (name.rfind("inventory/", 0) != 0 || !number(name.substr(10), key))
        return no_item;
    std::vector<issudir_edm_inv_row_t> got;
    auto lines = swd::sim::lines();
    if (const swd::sim::Line *l = latest(lines, me, "inventory")) {
        for (size_t i = 1; i < l->args.size(); ++i) {
            // <node id>:<type>:<ISSU role>:<state>:<role>
            uint32_t w[5];
            size_t at = 0;
            const std::string &word = l->args[i];
            for (size_t k = 0; k < 5; ++k) {
                // The first four fields end at a colon and the fifth runs to the end of the word.
                // "1:2:3:4:5" fits; with a sixth field the last piece would be "5:6", which
                // number() refuses.
                size_t colon = k < 4 ? word.find(':', at) : word.size();
                if (colon == std::string::npos || !number(word.substr(at, colon - at), w[k]))
                    return bad_line;
                at = colon + 1;
            }
            got.push_back({w[0], {0, 0, 0}, w[1], w[2], w[3], w[4]});
        }
    }
    issudir_edm_inv_row_t *out = nullptr;
    if (!got.empty()) {
        // Allocated only after the whole line has parsed, so the early returns for a bad line have
        // nothing to free.
        out = static_cast<issudir_edm_inv_row_t *>(std::malloc(got.size() * sizeof *out));
        if (!out)
            return RC_MAKE_ERRNO(RC_FAC_PLATFORM, ENOMEM);
        std::copy(got.begin(), got.end(), out);
    }
    *rows = out;
    *count = static_cast<uint32_t>(got.size());
    return 0;
}

extern "C" uint64_t issudir_edm_oper_info_get(const char *item, uint32_t op_id, uint32_t, uint32_t, char *text,
                                              uint32_t size)
{
    if (!item || !text || size == 0)
        return bad_arg;
    std::string me = swd::sim::own_node();
    if (uint64_t rc = edm_read(__func__, me))
        return rc;
    if (std::string(item) != "director/operInfo")
        return no_item;
    // This text stays unless the newest "operinfo" line is for op_id. An older line for the same
    // operation is not searched for.
    std::string info = ISSUDIR_NO_OPERATION_TEXT;
    auto lines = swd::sim::lines();
    const swd::sim::Line *l = latest(lines, me, "operinfo");
    uint32_t id = 0;
    if (l && l->args.size() > 2 && number(l->args[1], id) && id == op_id) {
        info.clear();
        for (size_t i = 2; i < l->args.size(); ++i)
            info += (i > 2 ? " " : "") + l->args[i];
        // Turns the two characters backslash and n into a real newline. Each replacement removes
        // one backslash, so the loop ends.
        for (size_t at; (at = info.find("\\n")) != std::string::npos;)
            info.replace(at, 2, "\n");
    }
    // Longer text is cut without an error: size 4 and "abcdef" give "abc" and the terminator. Size
    // 0 was refused above, so size - 1 cannot wrap.
    size_t n = std::min<size_t>(info.size(), size - 1);
    std::memcpy(text, info.data(), n);
    text[n] = '\0';
    return 0;
}
