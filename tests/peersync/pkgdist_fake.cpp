/*
 * Stands in for package distribution inside the test process: the extern "C" entry points check
 * and record each pull or send, and no network is involved. An accepted pull stays held until the
 * test calls finish_pulls, which copies the files from the lead directory to the node directory
 * and posts the callbacks. Sends complete by themselves through a posted callback unless
 * hold_sends is on, in which case finish_sends releases them. Everything shares one state behind
 * one mutex, and callbacks run from the caller's loop, never under that mutex, so they may call
 * back in here.
 */
#include "pkgdist_fake.hpp"

#include "swd/loop.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace pkgdist_fake
{
namespace
{

struct Held {
    Pull pull;
    reactor_t *loop;
    pkgdist_data_file_cb_t cb;
    void *ctx;
};

struct HeldSend {
    reactor_t *loop;
    pkgdist_data_status_cb_t cb;
    void *ctx;
    uint32_t type, xact;
};

// mu guards every field; the accessors hand out copies, so a test can inspect them while the loop
// keeps adding entries.
struct State {
    std::mutex mu;
    std::map<uint32_t, std::pair<std::string, std::string>> dirs;
    std::vector<Pull> pulls;
    std::vector<Held> held;
    std::set<std::string> in_transit;
    std::vector<Send> sends;
    uint64_t refuse = 0;
    uint32_t refuse_after = 0; // calls that still start before the refusal
    uint32_t send_xact = 0;
    bool hold_sends = false;
    std::vector<HeldSend> held_sends;
};

State &st()
{
    static State s;
    return s;
}

// The caller holds mu. With refuse_after at 2, two calls pass and the third gets the code, which
// is then cleared so the fourth passes. Pulls and sends draw on the same countdown, but calls with
// bad arguments return before reaching it.
uint64_t take_refusal()
{
    if (st().refuse_after > 0) {
        --st().refuse_after;
        return 0;
    }
    uint64_t rc = st().refuse;
    st().refuse = 0;
    return rc;
}

uint64_t record_send(bool del, char **names, uint32_t count, uint32_t loc, uint32_t type, uint32_t prio, uint32_t xact,
                     uint32_t card_class, reactor_t *loop, pkgdist_data_status_cb_t cb, void *ctx)
{
    std::lock_guard g(st().mu);
    if (names == nullptr || count == 0 || loc < 1 || loc > 6 || xact == 0 || (cb != nullptr && loop == nullptr))
        return PKGDIST_RC_BAD_ARG;
    if (uint64_t rc = take_refusal())
        return rc;
    // Names are copied, so the caller's array need not outlive the call. Refused calls have
    // already returned and leave no record.
    Send s{del, {}, loc, type, prio, xact, card_class};
    for (uint32_t i = 0; i < count; i++)
        s.names.emplace_back(names[i]);
    st().sends.push_back(s);
    // A send without a callback has nothing to release, so it is recorded but never counted as
    // held.
    if (cb != nullptr && st().hold_sends)
        st().held_sends.push_back(HeldSend{loop, cb, ctx, type, xact});
    else if (cb != nullptr)
        swd::post(loop, [cb, type, xact, ctx] {
            // The node entry lives on the lambda's stack, so the callback may use the pointer only
            // until it returns.
            pkgdist_node_status node{0, 0x7f000102};
            cb(0, type, xact, ctx, &node, 1);
        });
    return 0;
}

} // namespace

// Held callbacks are dropped without being called. send_xact is left alone, so transaction ids
// keep rising from one test to the next.
void reset()
{
    std::lock_guard g(st().mu);
    st().dirs.clear();
    st().pulls.clear();
    st().held.clear();
    st().in_transit.clear();
    st().sends.clear();
    st().refuse = 0;
    st().refuse_after = 0;
    st().hold_sends = false;
    st().held_sends.clear();
}

void hold_sends(bool hold)
{
    std::lock_guard g(st().mu);
    st().hold_sends = hold;
}

// Returns how many callbacks were posted, which may not have run yet. With nodes at 0 the callback
// gets a null list and a count of 0.
size_t finish_sends(uint64_t status, uint32_t nodes)
{
    std::vector<HeldSend> done;
    {
        std::lock_guard g(st().mu);
        done.swap(st().held_sends);
    }
    for (const HeldSend &h : done)
        swd::post(h.loop, [h, status, nodes] {
            pkgdist_node_status node{status, 0x7f000102};
            h.cb(status, h.type, h.xact, h.ctx, nodes != 0 ? &node : nullptr, nodes != 0 ? 1 : 0);
        });
    return done.size();
}

size_t held_count()
{
    std::lock_guard g(st().mu);
    return st().held_sends.size();
}

void set_dirs(uint32_t loc, const std::string &lead_dir, const std::string &node_dir)
{
    std::lock_guard g(st().mu);
    st().dirs[loc] = {lead_dir, node_dir};
}

void refuse_next(uint64_t rc, uint32_t after)
{
    std::lock_guard g(st().mu);
    st().refuse = rc;
    st().refuse_after = after;
}

std::vector<Pull> pulls()
{
    std::lock_guard g(st().mu);
    return st().pulls;
}

std::vector<Send> sends()
{
    std::lock_guard g(st().mu);
    return st().sends;
}

size_t finish_pulls(uint64_t status)
{
    std::vector<Held> done;
    {
        std::lock_guard g(st().mu);
        done.swap(st().held);
        for (const Held &h : done) {
            // Clearing the mark before the callback is posted lets that callback pull the same
            // file again.
            st().in_transit.erase(std::to_string(h.pull.loc) + "/" + h.pull.name);
            if (status != 0)
                continue;
            const auto &[lead, node] = st().dirs[h.pull.loc];
            fs::path to = fs::path(node) / h.pull.name;
            fs::create_directories(to.parent_path());
            // The copy is finished before any callback is posted, so a callback reporting success
            // finds the file in place.
            fs::copy_file(fs::path(lead) / h.pull.name, to, fs::copy_options::overwrite_existing);
        }
    }
    for (const Held &h : done) {
        if (h.loop == nullptr || h.cb == nullptr)
            continue;
        swd::post(h.loop,
                  [h, status] { h.cb(status, h.pull.name.c_str(), h.pull.file_type, h.pull.loc, h.pull.xact, h.ctx); });
    }
    return done.size();
}

} // namespace pkgdist_fake

using namespace pkgdist_fake;

extern "C" uint64_t instcomm_pkgdist_get_file(const char *path, uint32_t file_type, uint32_t loc, uint32_t prio,
                                              uint32_t xact_id, reactor_t *loop, pkgdist_data_file_cb_t cb, void *ctx)
{
    std::lock_guard g(st().mu);
    if (path == nullptr || file_type < 1 || file_type > 10 || loc < 1 || loc > 6 || prio < 1 || prio > 4 ||
        xact_id == 0)
        return PKGDIST_RC_BAD_ARG;
    if (uint64_t rc = take_refusal())
        return rc;
    // The key joins location and path, such as "2/a/one.txt", so the same name in another location
    // is a separate transfer. Marking comes after the refusal check, so a refused pull can be
    // retried at once.
    if (!st().in_transit.insert(std::to_string(loc) + "/" + path).second)
        return PKGDIST_RC_IN_TRANSIT;
    Pull p{path, file_type, loc, prio, xact_id};
    st().pulls.push_back(p);
    st().held.push_back(Held{p, loop, cb, ctx});
    return 0;
}

extern "C" uint64_t instcomm_pkgdist_data_send_file(char **names, uint32_t count, uint32_t loc, uint32_t file_type,
                                                    uint32_t prio, uint32_t xact_id, uint32_t card_class, uint32_t *,
                                                    uint32_t, reactor_t *loop, pkgdist_data_status_cb_t cb, void *ctx)
{
    return record_send(false, names, count, loc, file_type, prio, xact_id, card_class, loop, cb, ctx);
}

extern "C" uint64_t instcomm_pkgdist_data_send_file_delete(char **names, uint32_t count, uint32_t loc, uint32_t xact_id,
                                                           uint32_t card_class, uint32_t *, uint32_t, reactor_t *loop,
                                                           pkgdist_data_status_cb_t cb, void *ctx)
{
    // Deletes carry no type or priority of their own, so they are recorded with type 1 and
    // priority 4.
    return record_send(true, names, count, loc, 1, 4, xact_id, card_class, loop, cb, ctx);
}

extern "C" uint32_t instcomm_pkgdist_get_send_xact_id(void)
{
    std::lock_guard g(st().mu);
    // Zero is skipped when the counter wraps, since sends and pulls reject it as a transaction id:
    // 4294967295 is followed by 1.
    if (++st().send_xact == 0)
        st().send_xact = 1;
    return st().send_xact;
}
