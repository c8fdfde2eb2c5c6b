// The plane's request road: header check, journal, faults, replay of a
// request sent again, the kind's behaviour, the reply; the state file.
#include "sim_plane.hpp"

#include "sim_files.hpp"
#include "sim_kind_table.hpp"
#include "sim_rpm.hpp"
#include "swd/cptr.hpp"
#include "swd/files.hpp"
#include "swd/format.hpp"
#include "swd/secret.hpp"
#include "tstamp.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvsim
{

namespace
{

// Past this many entries journal_add() drops the oldest one. Sequence numbers keep rising, so a
// dropped entry's number is not used again.
constexpr size_t k_journal_max = 10000;
// Nanoseconds in a millisecond. It divides the clock stamp down for the journal and multiplies a
// delay up for the timer.
constexpr uint64_t k_ms = 1000000ull;
// Replies kept for requests sent again after a reconnection. The daemon
// resends only the requests of the operations still under way, so the store
// keeps the latest operations' replies and drops whole older operations
// first (operation ids grow).
constexpr size_t k_replay_max = 256;
// Threads of the file-work pool.
constexpr unsigned k_pool_size = 3;
// The plane's state and logs: its own user's alone.
constexpr mode_t k_private_dir = 0700, k_private_file = 0600;

// The hash ends up in replay keys that are saved with the state. With other constants a request
// sent again would no longer match a key stored by an earlier run, and its behaviour would run
// twice.
uint64_t fnv1a(std::string_view s)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Names the fault commands use for reply members.
std::string member_alias(const std::string &n)
{
    if (n == "mode")
        return "prepare_mode";
    if (n == "warn1")
        return "warning1";
    if (n == "warn2")
        return "warning2";
    if (n == "disk_text")
        return "disk_space";
    if (n == "committed_profile")
        return "committed";
    // Any other name passes through unchanged, so a fault command can also use the record's own
    // member names.
    return n;
}

} // namespace

Plane::Plane(SimConfig conf, reactor_t *loop) : conf_(std::move(conf)), loop_(loop), pool_(loop, k_pool_size)
{
    // Read from conf_, since the conf parameter has already been moved from here.
    state_path_ = conf_.root + "/var/lib/tolv_instmgr/state.json";
}

// Waiters still pending are dropped without an answer, then the listener goes.
Plane::~Plane()
{
    waiters_.clear();
    unbind();
}

// Returns an empty string on success, else the text of the first error. The order matters:
// directories before the state file, timers and state before bind(), because a request can use
// both as soon as the listener is up.
std::string Plane::start()
{
    for (const char *d : {"/install_repo/gl/host", "/install_repo/gl/tolvaran", "/install_repo/gl/zorv",
                          "/var/lib/tolv_instmgr", "/var/log/install/instdb/log"})
        if (int err = make_dirs(conf_.root + d); err != 0)
            return swd::format("cannot make %s%s: %s", conf_.root.c_str(), d, strerror(err));
    // The state and the operations' logs hold what operators typed: for the
    // plane's own user alone, also where an earlier run left them open.
    for (const char *d : {"/var/lib/tolv_instmgr", "/var/log/install/instdb/log"})
        if (chmod((conf_.root + d).c_str(), k_private_dir) != 0)
            return swd::format("cannot close %s%s: %s", conf_.root.c_str(), d, strerror(errno));
    // A missing file is no error: on a first run load_state() creates it through save_state(),
    // which passes the same private mode.
    if (chmod(state_path_.c_str(), k_private_file) != 0 && errno != ENOENT)
        return swd::format("cannot close %s: %s", state_path_.c_str(), strerror(errno));
    if (int err = timers_.attach(loop_); err != 0)
        return "cannot attach a timer tree";
    load_state();
    // Counted before the listener and the control socket open, so it covers just the reloads that
    // the loaded state already held.
    reloads_before_start_ = static_cast<int64_t>(st_.reloads.as_array().size());
    if (std::string err = bind(); !err.empty())
        return err;
    // The control socket opens last, so a command arriving there finds the state loaded and the
    // listener bound.
    if (int err = control_.open(loop_, conf_.control_path(),
                                [this](const Json &cmd, auto answer) { control(cmd, std::move(answer)); });
        err != 0)
        return swd::format("cannot listen at %s: %s", conf_.control_path().c_str(), strerror(err));
    return "";
}

std::string Plane::bind()
{
    int err = tolv_instmgr_server_create(&server_, loop_, &conf_.endpoint, this);
    if (err != 0)
        return swd::format("cannot bind %s:%u: %s", ipv4_text(conf_.endpoint.ipv4).c_str(), conf_.endpoint.port,
                           strerror(err));
    tolv_instmgr_server_set_handler(server_, 0, &Plane::on_request);
    // A new generation for each successful bind. send_after() compares it, so a reply timed under
    // the old listener cannot reach a connection of the new one that has the same number.
    ++server_gen_;
    return "";
}

void Plane::unbind()
{
    tolv_instmgr_server_destroy(server_);
    // A null server also tells send_after() to drop whatever comes due while no listener is up.
    server_ = nullptr;
    // The new listener numbers its connections from 1 again: none of these
    // name a connection any more.
    latest_conn_ = 0;
    latest_op_ = {};
}

// A file that is missing or does not parse leads to the same result: a fresh seeded state, written
// at once over whatever was there. A file that parses is taken as it is, with no seeding on top.
void Plane::load_state()
{
    std::ifstream in(state_path_);
    if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        if (auto j = Json::parse(ss.str())) {
            st_ = State::from_json(*j);
            return;
        }
    }
    st_ = State{};
    seed_profiles();
    save_state();
}

// Builds the first-run state from the configuration. Active and committed start as equal copies
// everywhere, so nothing looks uncommitted at the start.
void Plane::seed_profiles()
{
    Profile sdr;
    sdr.lv_name = conf_.base.lv_name;
    sdr.image = conf_.base.image;
    sdr.image_rpms = conf_.base.image_rpms;
    sdr.image_md5 = conf_.base.md5;
    sdr.version = conf_.base.version;
    for (const auto &p : conf_.base.packages)
        sdr.pkgs.push_back({p, {p}, 0, 0});
    for (const auto &s : conf_.sdrs) {
        SdrState x;
        x.name = s.name;
        x.id = s.id;
        // Each SDR gets its own copy of the base profile, so a later change to one leaves the
        // others alone.
        x.active = x.committed = sdr;
        st_.sdrs[s.name] = x;
    }
    Profile plane;
    plane.lv_name = "tolvaran_lv0";
    plane.image = conf_.boot_image;
    plane.version = conf_.version;
    st_.plane_active = st_.plane_committed = plane;
    Profile host;
    host.lv_name = "host_lv0";
    host.image = "host-image-" + conf_.version;
    host.version = conf_.version;
    st_.host_active = st_.host_committed = host;
    // The bare subscript is there for its side effect: it creates an empty repository entry for
    // each plane number, both ends of the range included.
    for (uint32_t p = k_plane_host; p <= k_plane_zorv; ++p)
        st_.repo[p];
}

// A failed write is reported on stderr and the plane goes on with the state in memory. The whole
// state is written each time, so the next successful save also covers what a failed one missed.
void Plane::save_state()
{
    if (int err = swd::atomic_write_file(state_path_, st_.to_json().dump() + "\n", k_private_file); err != 0)
        fprintf(stderr, "tolv_instmgr_sim: cannot write %s: %s\n", state_path_.c_str(), strerror(err));
}

void Plane::on_request(tolv_instmgr_server_t *, const tolv_instmgr_request_info_t *info, const void *req, void *user)
{
    // The user pointer is the Plane that bind() gave when it created the server.
    auto *p = static_cast<Plane *>(user);
    // A request also waits when the plane is free but others are still queued; otherwise it would
    // overtake requests that came before it.
    if (p->blocked() || !p->queued_.empty()) {
        p->hold(*info, req);
        return;
    }
    p->handle(*info, req);
}

// Keeps a request past the listener's callback. The record and the claimed_by text are copied
// because both are borrowed pointers, and handle() later runs on the copies as if the request had
// just come.
void Plane::hold(const tolv_instmgr_request_info_t &info, const void *req)
{
    struct Held {
        tolv_instmgr_request_info_t info;
        std::string claimed_by;
        std::unique_ptr<OwnedRecord> rec;
    };
    auto h = std::make_shared<Held>();
    h->info = info;
    h->claimed_by = info.claimed_by ? info.claimed_by : "";
    h->rec = std::make_unique<OwnedRecord>(*record_desc(info.kind, 0), req);
    Queued q;
    // Marks the entry as one that drain() must leave in place while the plane is paused.
    q.request = true;
    q.run = [this, h] {
        // The pointer is aimed at the held text just before use. An empty text becomes null again,
        // which handle() journals as an empty string either way.
        h->info.claimed_by = h->claimed_by.empty() ? nullptr : h->claimed_by.c_str();
        handle(h->info, h->rec->get());
    };
    queued_.push_back(std::move(q));
}

// Runs queued work in order of arrival. The conditions are tested again on each turn because an
// entry may itself start file work, which sets working_ and stops the loop. A request at the front
// of a paused plane also holds back what stands behind it.
void Plane::drain()
{
    while (!queued_.empty() && !working_ && !(paused_ && queued_.front().request)) {
        // Taken off the queue before it runs, so the queue then holds just the work still waiting.
        Queued q = std::move(queued_.front());
        queued_.pop_front();
        q.run();
    }
}

// Runs file jobs in the pool with one batch at a time: working_ keeps drain() from starting queued
// work until the batch and its continuation are done.
void Plane::run_serial(std::vector<FilePool::Job> jobs, std::function<void()> then, std::function<void()> cancel)
{
    working_ = true;
    cancel_work_ = std::move(cancel);
    pool_.run(std::move(jobs), [this, then = std::move(then)] {
        // Cleared before then(), so the continuation may start another batch. In that case
        // working_ is true again when drain() is called, and the queue stays put until the second
        // batch ends.
        working_ = false;
        cancel_work_ = nullptr;
        then();
        drain();
    });
}

// Finds the SDR and the node that the header names and keeps them in the call. On false the error
// reply, if the kind has one, is already filled in and the caller has only to finish the call.
bool Plane::check_header(Call &c)
{
    if (kind_row(c.kind).headerless)
        return true;
    // The header is read through the first field of the descriptor, so a kind not marked
    // headerless must have its header there.
    const auto &hdr = *static_cast<const wirec_tolv_sdr_hdr *>(
        static_cast<const void *>(static_cast<const uint8_t *>(c.req) + c.req_desc->fields[0].offset));
    // adminexec names only itself (pid and name): no SDR to check.
    if (c.kind == TOLV_KIND_sdr_execute_cmd && !WIREC_HAS(&hdr, 5))
        return true;
    // A name that is absent or null is looked up as an empty string.
    std::string name = WIREC_HAS(&hdr, 5) && hdr.sdr_name ? hdr.sdr_name : "";
    c.sdr = conf_.sdr(name);
    const swd::RouterConf::Node *rp = conf_.rp_at(hdr.rack, hdr.slot, hdr.instance);
    if (c.sdr != nullptr && rp != nullptr) {
        c.rp_root = conf_.node_root(rp->name);
        return true;
    }
    // Reached when either lookup fails, so a valid SDR name with an unknown rack, slot or instance
    // is refused too. The pointer is cleared so that the call does not keep half a match.
    c.sdr = nullptr;
    if (c.reply != nullptr) {
        // Replies differ in the member that carries the error: where err_no cannot be set, result
        // is tried.
        if (!set_member(*c.rep_desc, c.reply, "err_no", Json(1), c.arena))
            set_member(*c.rep_desc, c.reply, "result", Json(1), c.arena);
        set_member(*c.rep_desc, c.reply, "errmsg", Json(swd::format("Unknown SDR %s", name.c_str())), c.arena);
    }
    return false;
}

// The first fitting fault in list order wins. Kind 0 fits every kind, and a match that is no
// object, or an empty one, sets no condition on the fields. The pointer leads into faults_, so it
// is good only until that entry is removed.
Fault *Plane::match_fault(const Call &c)
{
    for (auto &f : faults_) {
        if (f.kind != 0 && f.kind != c.kind)
            continue;
        // A drop is passed over for kinds marked unbounded; the search goes on, and a later fault
        // may still apply.
        if (f.action == "drop" && kind_row(c.kind).unbounded)
            continue;
        if (f.match.is_object()) {
            Json fields = record_json(*c.req_desc, c.req);
            bool all = true;
            for (const auto &[k, v] : f.match.as_object())
                all = all && fields[k] == v;
            if (!all)
                continue;
        }
        return &f;
    }
    return nullptr;
}

// The operation id inside a replay key "<sdr>:<kind>:<op id>:<hash>".
static int64_t replay_op(const std::string &key)
{
    // For "sdr:7:42:0f" the colons are found at 3 and 5, and the number read from position 6 stops
    // at the next colon, giving 42. A key with fewer than two colons counts as operation 0.
    size_t a = key.find(':'), b = a == std::string::npos ? a : key.find(':', a + 1);
    return b == std::string::npos ? 0 : strtoll(key.c_str() + b + 1, nullptr, 10);
}

void Plane::replay_store(const std::string &key, std::string reply_hex)
{
    st_.replay[key] = std::move(reply_hex);
    // The operation just answered is spared as a whole, even if its id is lower than the others.
    int64_t keep = replay_op(key);
    while (st_.replay.size() > k_replay_max) {
        // The oldest operation other than the one just answered.
        int64_t oldest = INT64_MAX;
        for (const auto &[k, v] : st_.replay)
            if (int64_t op = replay_op(k); op != keep && op < oldest)
                oldest = op;
        if (oldest == INT64_MAX) {
            // One operation alone over the bound: its other replies go.
            for (auto it = st_.replay.begin(); it != st_.replay.end() && st_.replay.size() > k_replay_max;)
                it = it->first == key ? std::next(it) : st_.replay.erase(it);
            break;
        }
        // Drops every reply of that operation together. With 257 replies stored, three of them
        // from the oldest operation 40, 254 remain and the loop ends.
        std::erase_if(st_.replay, [oldest](const auto &kv) { return replay_op(kv.first) == oldest; });
    }
}

std::string Plane::replay_key(const Call &c) const
{
    // The request's own fields without the header, whose pid changes when
    // the daemon restarts and whose slot when the other RP takes over. A
    // nested record with content is written whatever its presence bit says:
    // the header is emptied, not only marked absent.
    std::vector<std::max_align_t> copy(c.req_desc->size / sizeof(std::max_align_t) + 1);
    // The buffer is made of max_align_t units so that the record in it is properly aligned; the
    // extra unit covers the remainder lost in the division. The copy is shallow: its pointers
    // still lead into the request, so it must not outlive this call.
    memcpy(copy.data(), c.req, c.req_desc->size);
    if (!kind_row(c.kind).headerless) {
        auto *bytes = static_cast<uint8_t *>(static_cast<void *>(copy.data()));
        const wirec::field_desc &hdr = c.req_desc->fields[0];
        memset(bytes + hdr.offset, 0, hdr.sub->size);
        // Bit 0 of the first presence byte belongs to field 0, the header.
        bytes[c.req_desc->presence_offset] &= uint8_t(~1u);
    }
    std::string bytes = encode_record(*c.req_desc, copy.data());
    Json fields = record_json(*c.req_desc, c.req);
    // replay_op() reads the operation id back from this layout, so the order of the parts must
    // stay the same in both.
    return swd::format("%s:%u:%lld:%016llx", c.sdr ? c.sdr->name.c_str() : "", c.kind,
                       static_cast<long long>(fields["op_id"].as_int()), static_cast<unsigned long long>(fnv1a(bytes)));
}

// A request that an operation of its SDR sends raises the highest id the
// plane has had from that SDR (what a request's fault dropped never came).
// The log view names the operation it shows, not one that runs.
void Plane::note_op_id(Call &c, const Json &fields)
{
    // The add's validation carries its id in the field it kept for it.
    const char *member = c.kind == TOLV_KIND_sdr_install_add_validate ? "reserved" : "op_id";
    if (c.sdr == nullptr || c.kind == TOLV_KIND_sdr_inst_show_log_for_tolv || !fields.has(member))
        return;
    const int64_t id = fields[member].as_int();
    SdrState &sdr = st_.sdrs[c.sdr->name];
    // The id only moves up. With 41 on record, 42 is taken, while 40 from a late request changes
    // nothing. Zero, negative ids and those above INT32_MAX are ignored.
    if (id > int64_t(sdr.last_op_id) && id <= INT32_MAX) {
        sdr.last_op_id = uint32_t(id);
        c.changed = true;
    }
}

// Takes one request through the header check, faults, stored replies and the behaviour, in that
// order. A request stopped at an early stage leaves no mark at the later ones: a refused header
// uses up no fault, and a replayed request does not run its behaviour again.
void Plane::handle(const tolv_instmgr_request_info_t &info, const void *req)
{
    // On the heap because file work may outlast this function; the call then moves to the pending
    // record below.
    auto cp = std::make_unique<Call>();
    Call &c = *cp;
    c.conn = info.conn;
    c.kind = info.kind;
    c.request_id = info.request_id;
    c.peer_pid = info.peer_pid;
    c.claimed_pid = info.claimed_pid;
    c.req = req;
    c.req_desc = record_desc(info.kind, 0);
    // Null for kinds that have no answer. The reply stays null too, and the code that fills or
    // sends it tests for that.
    c.rep_desc = tolv_instmgr_kind_answered(info.kind) ? record_desc(info.kind, 1) : nullptr;
    if (c.rep_desc != nullptr)
        c.reply = c.arena.raw(c.rep_desc->size);
    latest_conn_ = info.conn;

    Json entry;
    entry["t_ms"] = int64_t(tstamp_get_stamp_fast() / k_ms);
    entry["conn"] = info.conn;
    entry["peer_pid"] = info.peer_pid;
    entry["claimed_pid"] = int64_t(info.claimed_pid);
    entry["claimed_by"] = info.claimed_by ? info.claimed_by : "";
    entry["kind"] = info.kind;
    entry["name"] = tolv_instmgr_kind_name(info.kind);
    entry["request_id"] = info.request_id;
    // Kept unmasked here, because the steps below read the operation id from it; journal_add()
    // masks its own copy.
    entry["fields"] = record_json(*c.req_desc, req);

    if (!check_header(c)) {
        entry["refused"] = "header";
        finish(c, entry, 0);
        return;
    }
    uint64_t delay = 0;
    if (auto it = conf_.duration_ms.find(tolv_instmgr_kind_name(c.kind)); it != conf_.duration_ms.end())
        delay = it->second;

    Fault *f = match_fault(c);
    Fault applied;
    if (f != nullptr) {
        // Copied before the entry may be removed. From the removal on, f is only compared with
        // null and not followed.
        applied = *f;
        entry["fault"] = applied.action;
        // A count of 1 is the last use and removes the fault, a higher one goes down by one, and 0
        // leaves the fault in force for good.
        if (f->count == 1)
            faults_.remove_if([f](const Fault &x) { return &x == f; });
        else if (f->count > 1)
            --f->count;
        const std::string &a = applied.action;
        if (a == "drop") {
            journal_add(entry);
            return;
        }
        if (a == "disconnect") {
            journal_add(entry);
            tolv_instmgr_server_close(server_, c.conn);
            return;
        }
        if (a == "transport_error") {
            journal_add(entry);
            // The code goes out negative whichever sign the command gave: 5 and -5 both become -5,
            // which is also the default.
            int32_t code = int32_t(applied.args["code"].as_int(5));
            send_after(delay, c.conn, frame(c.kind, c.request_id, code > 0 ? -code : code, ""));
            return;
        }
        // The behaviour is skipped, so the state stays as it was. A kind without a reply is not
        // caught here and goes on as usual.
        if (a == "errno" && c.reply != nullptr) {
            Json n = applied.args["errno"].is_null() ? Json(1) : applied.args["errno"];
            if (!set_member(*c.rep_desc, c.reply, "err_no", n, c.arena))
                set_member(*c.rep_desc, c.reply, "result", n, c.arena);
            if (applied.args.has("errmsg"))
                set_member(*c.rep_desc, c.reply, "errmsg", applied.args["errmsg"], c.arena);
            finish(c, entry, delay);
            return;
        }
        // Replaces the kind's configured duration and does not add to it: with 500 configured and
        // 2000 in the fault, the reply waits 2000 ms.
        if (a == "delay")
            delay = applied.delay_ms;
    }

    note_op_id(c, entry["fields"]);
    // Stays empty for kinds that are not replayed, and complete() takes that as the sign to store
    // nothing.
    std::string key;
    if (kind_row(c.kind).replayed) {
        key = replay_key(c);
        if (auto it = st_.replay.find(key); it != st_.replay.end()) {
            entry["replayed"] = true;
            journal_add(entry);
            // The stored reply is framed with the new request id, since the daemon waits for that
            // one and not for the id of its first attempt.
            send_after(delay, c.conn, frame(c.kind, c.request_id, 0, from_hex(it->second)));
            return;
        }
    }

    // Sent at once, before the behaviour and without the delay. A request answered from the store
    // has already returned and is not announced again.
    if (kind_row(c.kind).step != nullptr)
        announce_step(c, entry["fields"]);
    behave(c);
    // Cancels the delay, whether it came from the configuration or from a delay fault.
    if (c.run_on)
        delay = 0;
    // No file work: the rest of the behaviour and the reply follow within this call, while the
    // caller's request is still valid.
    if (c.jobs.empty()) {
        if (c.then)
            c.then(*this, c);
        return complete(c, entry, delay, f != nullptr ? &applied : nullptr, key);
    }

    // File work first: the request is kept for the rest of the behaviour.
    struct Pending {
        std::unique_ptr<OwnedRecord> rec;
        std::unique_ptr<Call> call;
        Json entry;
        std::optional<Fault> fault;
        std::string key;
        uint64_t delay;
    };
    auto pend = std::make_shared<Pending>();
    pend->rec = std::make_unique<OwnedRecord>(*c.req_desc, req);
    // Only ownership moves; the Call stays at its address, so the reply in its arena stays valid.
    pend->call = std::move(cp);
    // The caller's request may be gone when the jobs end, so the call is aimed at the owned copy.
    pend->call->req = pend->rec->get();
    pend->entry = std::move(entry);
    if (f != nullptr)
        pend->fault = applied;
    pend->key = key;
    pend->delay = delay;
    std::vector<FilePool::Job> jobs = std::move(pend->call->jobs);
    run_serial(
        std::move(jobs),
        [this, pend] {
            Call &pc = *pend->call;
            if (pc.then)
                pc.then(*this, pc);
            complete(pc, pend->entry, pend->delay, pend->fault ? &*pend->fault : nullptr, pend->key);
        },
        nullptr);
}

// Applies the faults that alter a finished reply, stores the reply for replay, then finishes. The
// behaviour has already run, so these faults change what the daemon is told and not what the plane
// did.
void Plane::complete(Call &c, Json &entry, uint64_t delay, const Fault *f, const std::string &key)
{
    if (f != nullptr && c.reply != nullptr) {
        const Fault &applied = *f;
        const std::string &a = applied.action;
        if (a == "set") {
            for (const auto &[k, v] : applied.args["set"].as_object())
                set_member(*c.rep_desc, c.reply, member_alias(k), v, c.arena);
        } else if (a == "omit") {
            // Image goes by boot_image in an omit command, a name that member_alias() does not
            // know.
            for (const auto &k : strings_of(applied.args["omit"])) {
                if (k == "boot_image")
                    omit_member(*c.rep_desc, c.reply, "image");
                else
                    omit_member(*c.rep_desc, c.reply, member_alias(k));
            }
        } else if (a == "malformed") {
            // A kind with its own way to spoil a reply changes the call and then takes the normal
            // road, with storing and journal.
            if (auto own = kind_row(c.kind).malformed) {
                own(c);
            } else {
                // The state change is kept although the reply is unreadable. The reply is not
                // stored for replay, so the same request sent again runs the behaviour anew.
                if (c.changed)
                    save_state();
                entry["reply"] = "malformed";
                journal_add(entry);
                // A length-delimited field longer than the payload.
                send_after(delay, c.conn,
                           frame(c.kind, c.request_id, 0,
                                 std::string("\x12\x05"
                                             "ab",
                                             4)));
                return;
            }
        }
    }
    // Stored after the faults were applied, so a request sent again gets the same altered reply as
    // the first time.
    if (!key.empty() && c.answer && c.reply != nullptr) {
        replay_store(key, to_hex(encode_record(*c.rep_desc, c.reply)));
        c.changed = true;
    }
    finish(c, entry, delay);
}

// Saves first, then journals, then sends. Whoever sees the reply or the journal entry can
// therefore count on the save having been tried.
void Plane::finish(Call &c, Json &entry, uint64_t delay_ms)
{
    if (c.changed)
        save_state();
    // Request id 0 is not answered; such a call ends with its journal entry.
    if (!c.answer || c.reply == nullptr || c.request_id == 0) {
        journal_add(entry);
        return;
    }
    entry["reply"] = record_json(*c.rep_desc, c.reply);
    journal_add(entry);
    send_after(delay_ms, c.conn, frame(c.kind, c.request_id, 0, encode_record(*c.rep_desc, c.reply)));
}

void Plane::send_after(uint64_t delay_ms, uint32_t conn, std::string bytes)
{
    // A reply delayed across a restart is dropped: its connection is gone,
    // and the new listener numbers its connections from 1 again.
    auto send = [this, conn, gen = server_gen_, bytes = std::move(bytes)] {
        if (server_ != nullptr && gen == server_gen_)
            tolv_instmgr_server_send_raw(server_, conn, bytes.data(), uint32_t(bytes.size()));
    };
    // Without a delay the bytes go out inside this call, so messages sent one after another keep
    // their order.
    if (delay_ms == 0) {
        send();
        return;
    }
    // The slot is made first so that the timer's closure can hold its own iterator. That iterator
    // must stay valid while other timers come and go, so the container has to keep iterators
    // stable.
    auto it = pending_timers_.emplace(pending_timers_.end());
    *it = swd::TimerLeaf(timers_, [this, it, send] {
        send();
        // Not inside the leaf's own call: release it later.
        swd::post(loop_, [this, it] { pending_timers_.erase(it); });
    });
    // The timer counts in nanoseconds: 250 ms becomes 250000000.
    it->start(delay_ms * k_ms);
}

// Returns an empty string when the message was handed on, else the reason. One member that cannot
// be set stops it before anything is sent.
std::string Plane::send_unasked(uint32_t conn, uint32_t function, uint32_t request_id, const Json &fields)
{
    const wirec::msg_desc *d = record_desc(function, 0);
    if (d == nullptr)
        return "not an unasked message";
    Arena arena;
    void *msg = arena.raw(d->size);
    for (const auto &[k, v] : fields.as_object())
        if (!set_member(*d, msg, k, v, arena))
            return "bad member " + k;
    send_after(0, conn, frame(function, request_id, 0, encode_record(*d, msg)));
    return "";
}

// Sends an update and a progress message under the request's own id. The caller must have checked
// that the kind has a step text, because a string is built from it here.
void Plane::announce_step(const Call &c, const Json &fields)
{
    // Remembers where the latest step came from until the next step or until unbind() clears it.
    latest_op_ = {c.conn, c.request_id};
    std::string step = kind_row(c.kind).step;
    long long op = static_cast<long long>(fields["op_id"].as_int());
    uint32_t ext = 0;
    if (auto it = conf_.extension_s.find(tolv_instmgr_kind_name(c.kind)); it != conf_.extension_s.end())
        ext = it->second;
    Json update;
    update["text"] = swd::format("Sysadmin: %s for operation %lld\n", step.c_str(), op);
    update["extension"] = ext;
    // The error flag always goes with a location.
    update["is_err_msg_update"] = 0;
    update["location"] = "";
    send_unasked(c.conn, TOLV_INSTMGR_FUNC_UPDATE, c.request_id, update);
    Json progress;
    progress["text"] = swd::format("Sysadmin: %s in progress for operation %lld\n", step.c_str(), op);
    send_unasked(c.conn, TOLV_INSTMGR_FUNC_PROGRESS, c.request_id, progress);
}

namespace
{
// A request's fields as the journal keeps them: the password of every source
// text masked.
void mask_sources(Json &j)
{
    // Works in place and goes down through arrays and objects, so a source text is masked however
    // deep it lies. Numbers, flags and nulls stay as they are.
    if (j.is_string())
        j = swd::mask_source(j.as_string());
    else if (j.is_array())
        for (Json &x : j.array())
            mask_sources(x);
    else if (j.is_object())
        for (auto &[k, v] : j.object())
            mask_sources(v);
}
} // namespace

// Takes the entry by value, so masking and numbering leave the caller's entry untouched. Masking
// comes before the entry is stored and before a waiter can be handed it.
void Plane::journal_add(Json entry)
{
    mask_sources(entry["fields"]);
    entry["seq"] = ++journal_seq_;
    journal_.push_back(std::move(entry));
    if (journal_.size() > k_journal_max)
        journal_.pop_front();
    wake_waiters();
}

// Gives each waiter the oldest entry past its mark that fits its kind. With since 7, kind 0 and
// entries 6 to 9 in the journal, it gets entry 8. A waiter without a hit stays for the next entry.
void Plane::wake_waiters()
{
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        const Json *hit = nullptr;
        for (const Json &e : journal_)
            if (uint64_t(e["seq"].as_int()) > it->since && (it->kind == 0 || e["kind"].as_int() == it->kind)) {
                hit = &e;
                break;
            }
        if (hit == nullptr) {
            ++it;
            continue;
        }
        Json a = simcommon::control_ok();
        a["entry"] = *hit;
        // The answer is moved out and the waiter erased before the call, so the answer runs once
        // and the waiter is already off the list by then.
        auto answer = std::move(it->answer);
        it = waiters_.erase(it);
        answer(a);
    }
}

} // namespace tolvsim
