#include "campaign_driver.hpp"

#include "campaign_model.hpp"
#include "e2e_router.hpp"
#include "rpm_fixture.h"
#include "swd/clock.hpp"
#include "swd/format.hpp"
#include "swd/provision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace campaign
{
namespace
{

using e2e::Router;

constexpr uint64_t kMs = 1'000'000ull;
// The router's processes run on a clock this many times faster than the
// campaign's, which waits in real time.
constexpr uint32_t kClockScale = 5;
// An operation's client may wait out reloads of every node.
constexpr uint64_t kClientNs = 420 * e2e::kSec;

// The campaign's packages, version 1.0 each, with the restart type each asks
// for.
struct Pkg {
    std::string name, restart;
};
const std::vector<Pkg> kPkgs = {{"quilvane-cmpa", "dependent"},
                                {"quilvane-cmpb", "dependent"},
                                {"quilvane-cmpc", "dependent"},
                                {"quilvane-cmpr", "reboot"}};

std::string nvr(const Pkg &p)
{
    return p.name + "-1.0-r701";
}

bool reboots(const std::string &p)
{
    return p.rfind("quilvane-cmpr-", 0) == 0;
}

enum class Op {
    add,
    prepare,
    activate,
    activate_pkg,
    deactivate,
    commit,
    remove,
    clean,
    verify,
    extract,
    remove_inactive
};
enum class Dis {
    none,
    kill9,
    failover,
    failover2,
    card_down,
    node_reload,
    system_reload,
    abort,
    agent_restart,
    node_away,
    freeze,
    agent_crash,
    plane_drop,
    plane_late,
    rp_return_loss,
    damaged_file,
    freeze_kill,
    reload_lost
};

// The system reload, alone or after the plane lost the operation's next
// request: both end the operation as a reload of the whole system may.
bool reloads_system(Dis d)
{
    return d == Dis::system_reload || d == Dis::reload_lost;
}

// Seeds from this one on draw from the wider catalogue of moments and
// disturbances (the lines around an operation's end and its requests to the
// plane, the plane's answer held, the primary's agent killed); the
// seeds below it replay as they were found.
constexpr uint64_t kWideSeeds = 300;

// A log line of the primary's daemon that follows a request to the plane,
// and the request whose answer a step may hold back so that a disturbance
// lands while the plane is at work on it.
struct PlaneMoment {
    const char *line;
    const char *kind;
    bool unlock; // the lock's release: only the request that clears it
};
const PlaneMoment kPlaneMoments[] = {
    {"Sent request to unlock tolvaran state machine", "sdr_check_n_set_op", true},
    {"Sent sdr_install_remove request", "sdr_install_remove", false},
    {"Sent commit request to tolv_instmgr", "sdr_install_commit", false},
    // The prepare wrote its checkpoint; the lock's release follows.
    {"Chkpt: pushing files prepare_chkpt", "sdr_check_n_set_op", true},
    // An add without optimisation: the plane deposited its package, and the
    // add waits for the distribution before it records the package as added.
    {"INFO: Sent add distribute request", "sdr_install_add_distribute", false},
};
// The operation's end is in its log, the client released, the log on its
// way to the other route processor.
constexpr const char *kEndLine = "Ending operation";
// The route processor an agent disturbance takes, unless the standby.
constexpr const char *kPrimaryRp = "the primary RP";
constexpr const char *kStandbyRp = "the standby RP";
// A freeze's targets besides a node's agent.
constexpr const char *kPrimaryDaemon = "the primary's daemon";
constexpr const char *kPlane = "the plane";
// The moment before the command: the disturbance comes first, the command a
// random time after it began.
constexpr const char *kBefore = "<before the command>";
// The files of a route processor's install database the damaged-file
// disturbance empties or cuts (an add's id file: one of those there).
constexpr const char *kInstdb = "/var/log/install/instdb/";
const char *const kDamageable[] = {"operation_id.txt", "operation_checkpoint", "prepare_chkpt", "add_ids/add_id."};

const char *dis_name(Dis d)
{
    switch (d) {
    case Dis::none:
        return "none";
    case Dis::kill9:
        return "kill -9 of the primary's daemon";
    case Dis::failover:
        return "failover";
    case Dis::failover2:
        return "failover, the old primary's return, failover";
    case Dis::card_down:
        return "line card down and up";
    case Dis::node_reload:
        return "node reload";
    case Dis::system_reload:
        return "system reload --committed";
    case Dis::abort:
        return "install abort";
    case Dis::agent_restart:
        return "kill -9 of the agent";
    case Dis::node_away:
        return "node away";
    case Dis::freeze:
        return "freeze";
    case Dis::agent_crash:
        return "agent crash at its next message";
    case Dis::plane_drop:
        return "the plane's next request dropped";
    case Dis::plane_late:
        return "the plane's next request answered late";
    case Dis::rp_return_loss:
        return "failover, the old primary's return, the other's loss";
    case Dis::damaged_file:
        return "the standby's install database damaged, then a failover";
    case Dis::freeze_kill:
        return "freeze of the primary's daemon, then its kill -9";
    case Dis::reload_lost:
        return "the plane's next request lost, then system reload --committed";
    }
    return "?";
}

// The knob's name of a disturbance (SWDEPLOY_CAMPAIGN_FORCE).
const char *dis_key(Dis d)
{
    static const char *const keys[] = {"none",         "kill9",         "failover",   "failover2",     "card_down",
                                       "node_reload",  "system_reload", "abort",      "agent_restart", "node_away",
                                       "freeze",       "agent_crash",   "plane_drop", "plane_late",    "rp_return_loss",
                                       "damaged_file", "freeze_kill",   "reload_lost"};
    return keys[static_cast<int>(d)];
}

const char *op_key(Op o)
{
    static const char *const keys[] = {"add",    "prepare", "activate", "activate_pkg", "deactivate",     "commit",
                                       "remove", "clean",   "verify",   "extract",      "remove_inactive"};
    return keys[static_cast<int>(o)];
}

struct Step {
    Op op = Op::commit;
    Set pkgs;
    std::string words;
    Dis dis = Dis::none;
    std::string trigger; // the log line the disturbance follows ("" at once)
    uint64_t delay_ms = 0;
    std::string node;                  // the node a card or node disturbance takes
    const PlaneMoment *hold = nullptr; // the plane request whose answer is held
    uint64_t hold_ms = 0;
    bool lost = false; // the request held is lost instead (the plane never carries it out)
    // How long the disturbance lasts (a card's time down, the pause before
    // a second failover, a node's time away, a freeze), and how long the
    // second route processor is away after the first's return, drawn with
    // the step's other numbers.
    uint64_t gap_ms = 0, gap2_ms = 0;
    // The damaged file (one of kDamageable), whether cut to half (else
    // emptied), and the number that picks an add's id file among those there.
    std::string file;
    bool cut = false;
    uint64_t file_pick = 0;
    // The agent crash waits for the nodes' reload the operation's end sends
    // (the agent dies as it takes it in) instead of its next message.
    bool crash_at_reload = false;
    Set restarted; // the nodes the disturbance took down, reloaded, failed over from or whose agent it killed
    // What of the disturbance the router refused (a failover to a standby
    // still catching up): "" when it took all of it.
    std::string refused;
    // Whether the disturbance came while the operation's client still ran;
    // a refused disturbance did not.
    bool hit = false;
    // The request the plane dropped before the step's system reload.
    std::string lost_request;

    std::string describe() const
    {
        std::string s = "\"" + words + "\"";
        if (hold != nullptr && lost)
            s += swd::format(", the plane's request %s lost", hold->kind);
        else if (hold != nullptr)
            s += swd::format(", the plane's answer to %s%s held %llu ms", hold->kind, hold->unlock ? " (unlock)" : "",
                             static_cast<unsigned long long>(hold_ms));
        if (dis != Dis::none) {
            s += swd::format(", %s%s%s", dis_name(dis), node.empty() ? "" : " of ", node.c_str());
            if (!file.empty())
                s += swd::format(" (%s %s)", cut ? "cut" : "emptied", file.c_str());
            if (crash_at_reload)
                s += " (at the nodes' reload)";
            if (gap_ms != 0)
                s += swd::format(" for %llu ms", static_cast<unsigned long long>(gap_ms));
            if (gap2_ms != 0)
                s += swd::format(" and %llu ms", static_cast<unsigned long long>(gap2_ms));
            s += swd::format(" %llu ms after \"%s\"", static_cast<unsigned long long>(delay_ms), trigger.c_str());
            if (!lost_request.empty())
                s += " (the plane lost " + lost_request + ")";
        }
        return s;
    }
};

// An undisturbed step.
Step plain(Op op, const Set &pkgs, const std::string &words)
{
    Step s;
    s.op = op;
    s.pkgs = pkgs;
    s.words = words;
    return s;
}

std::string joined(const Set &s)
{
    std::string out;
    for (const std::string &e : s)
        out += (out.empty() ? "" : " ") + e;
    return out;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The end lines of an operation after which every node reloads.
bool announces_reboot(const std::string &text)
{
    return has(text, "will be rebooted to complete") || has(text, "will be reloaded to complete");
}

// Whether a line of the operation's log names `node` with a fault ("<node>
// went down during activate", "Node <node> encountered error(s)", a node
// that came back during the operation on other software than the SDR's:
// "Master & Local SWP mismatch found ... on <node>", ...).
bool names_node_fault(const std::string &log, const std::string &node)
{
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);)
        if (has(l, node) &&
            (has(l, "went down") || has(l, "error") || has(l, "fail") || has(l, "Timeout") || has(l, "SWP mismatch")))
            return true;
    return false;
}

// Each node's last boot, by the node's boot-time file: the launcher writes
// it anew (another inode, another modification time) at every boot of the
// node, and not when the node's agent alone starts again.
using Boots = std::map<std::string, std::string>;

// What an operation that finished leaves: `restarted`, the nodes a
// disturbance restarted while a prepare ran.
void finished_op(const Step &s, Model &m, const Set &restarted)
{
    switch (s.op) {
    case Op::add:
        m.added(*s.pkgs.begin());
        break;
    case Op::prepare:
        m.prepared_now(s.pkgs, restarted);
        break;
    case Op::activate:
    case Op::activate_pkg:
        m.activated(s.pkgs);
        break;
    case Op::deactivate:
        m.deactivated(s.pkgs);
        break;
    case Op::commit:
        m.committed_now();
        break;
    case Op::remove:
        m.removed(*s.pkgs.begin());
        break;
    case Op::clean:
        m.cleaned();
        break;
    case Op::verify:
        break;
    case Op::extract:
        m.added(*s.pkgs.begin());
        break;
    case Op::remove_inactive:
        for (const std::string &p : s.pkgs)
            m.removed(p);
        break;
    }
}

// The tar an extract of `p` takes from the plane's repository.
std::string tar_of(const std::string &p)
{
    return "cmpx-" + p + ".tar";
}

// The line that runs `steps` steps of `seed` again, as the long form.
std::string replay_line(uint64_t seed, int steps)
{
    std::string env = swd::format("SWDEPLOY_CAMPAIGN_SEEDS=%llu SWDEPLOY_CAMPAIGN_STEPS=%d",
                                  static_cast<unsigned long long>(seed), steps);
    if (const char *f = std::getenv("SWDEPLOY_CAMPAIGN_FORCE"); f != nullptr && *f != '\0')
        env += swd::format(" SWDEPLOY_CAMPAIGN_FORCE='%s'", f);
    return "run=$(mktemp -d /tmp/camp-replay.XXXX) && " + env +
           " tools/in-test-run $run build/bin/campaign_e2e_test --gtest_filter=CampaignE2E.LongForm";
}

class Driver
{
  public:
    Driver(Router &r, uint64_t seed, int steps)
        : r_(r), seed_(seed), steps_(steps), wide_(seed >= kWideSeeds), seeds_(seed)
    {
    }

    // Reads SWDEPLOY_CAMPAIGN_FORCE, "[<operation>/]<disturbance>[:<line>][+<ms>]"
    // (the names of op_key and dis_key; a line "#N" is the operation log's
    // N-th); "" or what is wrong with it.
    std::string read_force();
    // Puts the tar an extract of `p` takes in the plane's repository unless
    // it is there; "" or what went wrong.
    std::string tar_in_repo(const std::string &p);

    void setup();
    // One step; false once a check failed.
    bool step(int k);
    // A prepare, an activation and a commit, undisturbed, must succeed.
    bool probe();

  private:
    uint64_t pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    template <class T> T one_of(const std::vector<T> &v) { return v[pick(v.size())]; }
    std::string one_of_set(const Set &s)
    {
        auto it = s.begin();
        std::advance(it, static_cast<long>(pick(s.size())));
        return *it;
    }

    Step next_step();
    void choose_disturbance(Step &s);
    // Whether the operation still ran when the disturbance came (false when
    // the router refused the disturbance: s.refused tells why); `client`
    // null: the disturbance comes before the command.
    bool disturb(Step &s, std::future<e2e::Output> *client);
    // Asks for a failover; false (noted in s.refused) when the router
    // refused it.
    bool failover(Step &s, const char *which);
    // Fails over from the primary `p` and brings `p` up again: the new
    // primary, "" when none took over, nullopt when the router refused.
    std::optional<std::string> failover_and_return(Step &s, const std::string &p, const char *which);
    // Runs the step's operation (disturbed or not) and checks its ends; false
    // once a check failed.
    bool run_op(Step &s, bool must_finish);
    bool clean();
    std::string settle();
    std::string check_router();
    std::string recover(const Step &s, const std::string &log);

    bool fail(const std::string &what);
    Boots boots() const;
    // Waits until each node booted since `before`, unless a disturbance took
    // it down (the old primary of a failover: settle() brings it up); "" or
    // what did not boot within the wait.
    std::string rebooted(const std::vector<std::string> &nodes, const Boots &before);
    // The size of the launcher's control file, where it records each boot
    // of a node ("boot <node>").
    size_t control_size() const;
    // Whether each node the step's disturbance neither took down, reloaded,
    // failed over from nor touched the agent of booted exactly once since
    // the control file had `from` bytes; "" or the nodes that did not.
    std::string booted_once(const Step &s, size_t from) const;
    // Whether the log tells an activation aborted only on nodes that lack
    // the prepared packages because a disturbance restarted them while the
    // prepare ran.
    bool unprepared_nodes_abort(const std::string &log) const;
    // Whether the step's operation took the plane's lock only after the
    // step's system reload was asked, from daemons started after it.
    bool started_after_reload() const;
    int64_t journal_last() const;
    void note_daemons(const std::optional<simrouter::RouterStatus> &st);
    std::string primary() const;
    void call(const std::string &line);
    std::string restart_option(const Set &pkgs);
    Set plane_profile(const char *which) const;
    Set plane_repo() const;
    Set sdr_set(const std::string &node) const;
    Set node_active(const std::string &node) const;
    Set node_rpms(const std::string &node) const;

    Router &r_;
    uint64_t seed_;
    int steps_;
    bool wide_;
    // One number of `seeds_` a step seeds the step's own stream `rng_`: a step
    // draws all its numbers from it before its disturbance runs, and the
    // steps after it draw the same numbers whatever the router did.
    std::mt19937_64 seeds_, rng_;
    // The forced moment (SWDEPLOY_CAMPAIGN_FORCE): every step of its
    // operation (any step when it names none) gets its disturbance, after its
    // line and delay when it names them; other steps go undisturbed.
    bool force_ = false;
    Dis force_dis_ = Dis::none;
    std::optional<Op> force_op_;
    std::optional<std::string> force_trigger_;
    std::optional<uint64_t> force_delay_;
    std::optional<std::string> force_node_;
    Model m_;
    int k_ = 0;
    Step cur_;
    std::string trail_;
    // What the step's disturbance did not bring about (a reload that did
    // not come).
    std::string dis_fault_;
    // The plane's journal as the step began and as its system reload was
    // asked (0: none was), and the pids of the daemons that ran then.
    int64_t journal0_ = 0, reload_journal_ = 0, reload_journal_end_ = 0;
    std::set<int64_t> daemons_before_reload_;
    // Each node's boot by the step's system reload.
    Boots reloaded_boots_;
    // The node whose agent the step set to crash at its next message and
    // that agent's pid then; whether the step set a fault of the plane.
    std::string crash_node_;
    int crash_agent_pid_ = 0;
    bool plane_fault_ = false;
};

std::string Driver::primary() const
{
    std::optional<simrouter::RouterStatus> st = r_.sim().status();
    return st ? st->primary : "";
}

void Driver::call(const std::string &line)
{
    std::string err;
    std::optional<std::string> a = r_.sim().call(line, &err);
    if (!a)
        std::fprintf(stderr, "campaign: simctl %s: %s\n", line.c_str(), err.c_str());
}

Set Driver::plane_profile(const char *which) const
{
    Set out;
    std::optional<simcommon::Json> dump = r_.plane({{"cmd", "dump"}});
    if (!dump || !(*dump)["ok"].as_bool())
        return {"?"};
    for (const simcommon::Json &e : (*dump)["state"]["sdrs"]["default-sdr"][which]["packages"].as_array())
        for (const simcommon::Json &n : e["rpms"].as_array())
            out.insert(n.as_string());
    return out;
}

Set Driver::plane_repo() const
{
    Set out;
    std::optional<simcommon::Json> dump = r_.plane({{"cmd", "dump"}});
    if (!dump || !(*dump)["ok"].as_bool())
        return {"?"};
    for (const simcommon::Json &e : (*dump)["state"]["repository"]["zorv"].as_array())
        for (const Pkg &p : kPkgs)
            if (e["name"].as_string().rfind(nvr(p), 0) == 0)
                out.insert(nvr(p));
    return out;
}

Set Driver::sdr_set(const std::string &node) const
{
    std::optional<simcommon::Json> a = r_.plane({{"cmd", "sdr-software"}, {"node", node}});
    if (!a || !(*a)["ok"].as_bool())
        return {"?"};
    Set out;
    for (const std::string &e : simcommon::strings_of((*a)["rpms"]))
        out.insert(e);
    return out;
}

Set Driver::node_active(const std::string &node) const
{
    const std::string answer = r_.sim().agent(node, "status").value_or("");
    const size_t at = answer.rfind("active ", 0) == 0 ? 0 : answer.find("\nactive ");
    if (at == std::string::npos)
        return {"?"};
    const size_t from = at == 0 ? 7 : at + 8;
    std::istringstream in(answer.substr(from, answer.find('\n', from) - from));
    Set out;
    for (std::string e; std::getline(in, e, ':');)
        if (!e.empty())
            out.insert(e);
    return out;
}

Set Driver::node_rpms(const std::string &node) const
{
    std::string out;
    swdfixture::run_argv({"/usr/bin/rpm", "--root", r_.root(node), "--dbpath", "/var/lib/rpm", "-qa", "--qf",
                          "%{NAME}-%{VERSION}-%{RELEASE}\\n"},
                         &out);
    Set s;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            s.insert(l);
    return s;
}

bool Driver::fail(const std::string &what)
{
    ADD_FAILURE() << "campaign seed " << seed_ << ", step " << k_ << " of " << steps_ << ": " << cur_.describe()
                  << ":\n"
                  << what << "\nsteps so far:\n"
                  << trail_ << "replay: " << replay_line(seed_, std::min(k_, steps_));
    return false;
}

Boots Driver::boots() const
{
    Boots out;
    for (const std::string &n : e2e::kNodes) {
        struct stat st {
        };
        if (::stat((r_.root(n) + swd::k_node_boot_file).c_str(), &st) == 0)
            out[n] = swd::format("%llu %lld.%09ld", static_cast<unsigned long long>(st.st_ino),
                                 static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    }
    return out;
}

std::string Driver::rebooted(const std::vector<std::string> &nodes, const Boots &before)
{
    Set left;
    e2e::eventually(
        [&] {
            left.clear();
            const std::optional<simrouter::RouterStatus> st = r_.sim().status();
            const Boots now = boots();
            for (const std::string &n : nodes) {
                const bool down = st && std::any_of(st->nodes.begin(), st->nodes.end(), [&](const auto &row) {
                                      return row.name == n && row.state == "down";
                                  });
                auto was = before.find(n), is = now.find(n);
                if (!down && (is == now.end() || (was != before.end() && was->second == is->second)))
                    left.insert(n);
            }
            return left.empty();
        },
        2 * e2e::kWaitNs);
    return left.empty() ? "" : "{" + joined(left) + "} did not boot within the wait";
}

size_t Driver::control_size() const
{
    return swdtest::read_file(r_.sim().launch().control_file()).size();
}

std::string Driver::booted_once(const Step &s, size_t from) const
{
    const std::string text = swdtest::read_file(r_.sim().launch().control_file());
    std::map<std::string, int> count;
    std::istringstream in(text.substr(std::min(from, text.size())));
    for (std::string l; std::getline(in, l);)
        if (l.rfind("boot ", 0) == 0)
            ++count[l.substr(5)];
    std::string out;
    for (const std::string &n : e2e::kNodes)
        if (!s.restarted.count(n) && count[n] != 1)
            out += swd::format("%s%s booted %d times", out.empty() ? "" : ", ", n.c_str(), count[n]);
    return out;
}

int64_t Driver::journal_last() const
{
    const std::optional<simcommon::Json> j = r_.plane({{"cmd", "journal"}, {"since", int64_t(1) << 62}});
    return j ? (*j)["last"].as_int(0) : 0;
}

void Driver::note_daemons(const std::optional<simrouter::RouterStatus> &st)
{
    for (const std::string &rp : {e2e::kRp0, e2e::kRp1})
        if (const simrouter::ProcRow *d = st ? st->proc("daemon", rp) : nullptr; d != nullptr && d->pid > 0)
            daemons_before_reload_.insert(d->pid);
}

bool Driver::started_after_reload() const
{
    if (reload_journal_ == 0)
        return false;
    const std::optional<simcommon::Json> j = r_.plane({{"cmd", "journal"}, {"since", journal0_}});
    if (!j || !(*j)["ok"].as_bool())
        return false;
    int locks = 0;
    for (const simcommon::Json &e : (*j)["entries"].as_array()) {
        if (e["name"].as_string() != "sdr_check_n_set_op" || e["fields"]["set"].as_int(0) == 0)
            continue;
        if (e["seq"].as_int(0) <= reload_journal_ || daemons_before_reload_.count(e["peer_pid"].as_int(0)))
            return false;
        ++locks;
    }
    return locks > 0;
}

bool Driver::unprepared_nodes_abort(const std::string &log) const
{
    if (!has(log, "was not prepared on this node") || !has(log, "Run install prepare again"))
        return false;
    static const std::regex named("Node (\\S+) encountered error\\(s\\)");
    int count = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), named); it != std::sregex_iterator(); ++it, ++count)
        if (!m_.restarted_in_prepare.count((*it)[1].str()))
            return false;
    return count > 0;
}

std::string Driver::read_force()
{
    const char *f = std::getenv("SWDEPLOY_CAMPAIGN_FORCE");
    if (f == nullptr || *f == '\0')
        return "";
    std::string v = f;
    force_ = true;
    if (const size_t plus = v.rfind('+'); plus != std::string::npos && plus + 1 < v.size() &&
                                          v.find_first_not_of("0123456789", plus + 1) == std::string::npos) {
        force_delay_ = std::stoull(v.substr(plus + 1));
        v.resize(plus);
    }
    if (const size_t colon = v.find(':'); colon != std::string::npos) {
        force_trigger_ = v.substr(colon + 1);
        if (*force_trigger_ == "before")
            force_trigger_ = kBefore;
        v.resize(colon);
    }
    if (const size_t at = v.find('@'); at != std::string::npos) {
        const std::string n = v.substr(at + 1);
        static const std::map<std::string, std::string> nodes = {
            {"primary", kPrimaryRp},
            {"standby", kStandbyRp},
            {"lc0", e2e::kLc0},
            {"lc1", e2e::kLc1},
            {"daemon", kPrimaryDaemon},
            {"plane", kPlane},
            {"agent-primary", std::string("the agent of ") + kPrimaryRp},
            {"agent-standby", std::string("the agent of ") + kStandbyRp},
            {"agent-lc0", "the agent of " + e2e::kLc0},
            {"agent-lc1", "the agent of " + e2e::kLc1}};
        if (!nodes.count(n))
            return "SWDEPLOY_CAMPAIGN_FORCE names no node " + n;
        force_node_ = nodes.at(n);
        v.resize(at);
    }
    if (const size_t slash = v.find('/'); slash != std::string::npos) {
        const std::string op = v.substr(0, slash);
        for (int o = 0; o <= static_cast<int>(Op::remove_inactive); ++o)
            if (op == op_key(static_cast<Op>(o)))
                force_op_ = static_cast<Op>(o);
        if (!force_op_)
            return "SWDEPLOY_CAMPAIGN_FORCE names no operation " + op;
        v = v.substr(slash + 1);
    }
    for (int d = 0; d <= static_cast<int>(Dis::reload_lost); ++d)
        if (v == dis_key(static_cast<Dis>(d))) {
            force_dis_ = static_cast<Dis>(d);
            return "";
        }
    return "SWDEPLOY_CAMPAIGN_FORCE names no disturbance " + v;
}

std::string Driver::tar_in_repo(const std::string &p)
{
    const std::optional<simcommon::Json> dump = r_.plane({{"cmd", "dump"}});
    if (!dump || !(*dump)["ok"].as_bool())
        return "the plane does not answer its dump";
    for (const simcommon::Json &e : (*dump)["state"]["repository"]["zorv"].as_array())
        if (e["name"].as_string() == tar_of(p))
            return "";
    // A remove of the inactive packages takes the tar too.
    return r_.seed_package(r_.run_dir() + "/" + tar_of(p)) == tar_of(p) ? "" : "the tar of " + p + " was not seeded";
}

void Driver::setup()
{
    const std::string bad = read_force();
    ASSERT_EQ(bad, "");
    // Every package on both route processors' disks, where an add on either
    // primary takes it from.
    for (const Pkg &p : kPkgs) {
        const std::string rpm = e2e::node_package(p.name, "1.0", p.restart);
        ASSERT_FALSE(rpm.empty());
        // The tar an extract takes it from, made beside the router's roots.
        const std::string tar = r_.run_dir() + "/" + tar_of(nvr(p));
        const std::filesystem::path from(rpm);
        ASSERT_EQ(swdfixture::run_argv(
                      {"/usr/bin/tar", "-C", from.parent_path().string(), "-cf", tar, from.filename().string()}),
                  0);
        for (const std::string &rp : {e2e::kRp0, e2e::kRp1}) {
            const std::string dir = r_.root(rp) + "/misc/disk1";
            std::filesystem::create_directories(dir);
            std::filesystem::copy_file(rpm, dir + "/" + std::filesystem::path(rpm).filename().string(),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
    m_.active = plane_profile("active");
    m_.committed = plane_profile("committed");
}

std::string Driver::restart_option(const Set &pkgs)
{
    // The packages' own type mostly; a process restart (not for a package
    // that asks for a reboot) or a reload now and then.
    const bool reboot = std::any_of(pkgs.begin(), pkgs.end(), reboots);
    switch (pick(6)) {
    case 0:
        return "0x10000000";
    case 1:
    case 2:
        return reboot ? "0" : "0x20000000";
    default:
        return "0";
    }
}

Step Driver::next_step()
{
    Step s;
    Set absent, inactive, ours_active, removable;
    for (const Pkg &p : kPkgs) {
        const std::string n = nvr(p);
        if (!m_.repo.count(n))
            absent.insert(n);
        else if (!m_.active.count(n)) {
            inactive.insert(n);
            if (!m_.committed.count(n))
                removable.insert(n);
        } else {
            ours_active.insert(n);
        }
    }
    std::vector<Op> can;
    if (m_.prepared_unknown) {
        can = {Op::clean};
    } else if (!m_.prepared.empty()) {
        can = {Op::activate, Op::activate, Op::activate, Op::clean};
    } else {
        if (!absent.empty())
            can.insert(can.end(), {Op::add, Op::add});
        if (wide_ && !absent.empty())
            can.push_back(Op::extract);
        if (wide_)
            can.push_back(Op::verify);
        if (wide_ && !removable.empty())
            can.push_back(Op::remove_inactive);
        if (!inactive.empty())
            can.insert(can.end(), {Op::prepare, Op::prepare, Op::activate_pkg});
        if (!ours_active.empty())
            can.insert(can.end(), {Op::deactivate, Op::deactivate});
        if (m_.active != m_.committed)
            can.insert(can.end(), {Op::commit, Op::commit});
        if (!removable.empty())
            can.push_back(Op::remove);
    }
    s.op = one_of(can);
    // The forced moment's operation, where the model allows it.
    if (force_ && force_op_ && std::find(can.begin(), can.end(), *force_op_) != can.end())
        s.op = *force_op_;
    switch (s.op) {
    case Op::add: {
        const std::string p = one_of_set(absent);
        s.pkgs = {p};
        s.words = "install add source /misc/disk1 " + p + ".x86_64.rpm";
        break;
    }
    case Op::prepare: {
        s.pkgs = {one_of_set(inactive)};
        if (pick(3) == 0)
            s.pkgs.insert(one_of_set(inactive));
        s.words = "install prepare pkg 0 " + joined(s.pkgs);
        break;
    }
    case Op::activate:
        s.pkgs = m_.prepared;
        s.words = "install activate noprompt";
        break;
    case Op::activate_pkg:
        s.pkgs = {one_of_set(inactive)};
        s.words = "install activate pkg " + restart_option(s.pkgs) + " " + joined(s.pkgs) + " noprompt";
        break;
    case Op::deactivate:
        s.pkgs = {one_of_set(ours_active)};
        s.words = "install deactivate pkg " + restart_option(s.pkgs) + " " + joined(s.pkgs) + " noprompt";
        break;
    case Op::commit:
        s.words = "install commit";
        break;
    case Op::remove: {
        const std::string p = one_of_set(removable);
        s.pkgs = {p};
        s.words = "install remove pkg " + p + ".x86_64";
        break;
    }
    case Op::clean:
        s.words = "install prepare clean";
        break;
    case Op::verify:
        s.words = "install verify packages";
        break;
    case Op::extract: {
        const std::string p = one_of_set(absent);
        s.pkgs = {p};
        s.words = "install extract pkg " + tar_of(p);
        break;
    }
    case Op::remove_inactive:
        s.pkgs = removable;
        s.words = "install remove inactive";
        break;
    }
    return s;
}

void Driver::choose_disturbance(Step &s)
{
    if (pick(2) == 0 && !force_)
        return;
    std::vector<Dis> kinds = {Dis::kill9,       Dis::failover,      Dis::failover2, Dis::card_down,
                              Dis::node_reload, Dis::system_reload, Dis::abort};
    if (wide_)
        kinds.insert(kinds.end(), {Dis::agent_restart, Dis::node_away, Dis::freeze, Dis::freeze, Dis::agent_crash,
                                   Dis::plane_drop, Dis::plane_late, Dis::rp_return_loss, Dis::damaged_file});
    s.dis = one_of(kinds);
    if (force_)
        s.dis = !force_op_ || s.op == *force_op_ ? force_dis_ : Dis::none;
    std::vector<std::string> triggers = {"", "FSM: entering state START", "Operation checkpointed"};
    if (s.op == Op::activate || s.op == Op::activate_pkg)
        triggers.insert(triggers.end(), 2, "Activating Zorv packages");
    if (s.op == Op::deactivate)
        triggers.insert(triggers.end(), 2, "De-activating Zorv packages");
    if (wide_) {
        // Every operation ends by releasing the plane's lock; a remove, a
        // commit and a prepare have a request of their own near the end.
        triggers.insert(triggers.end(), {kPlaneMoments[0].line, kEndLine});
        if (s.op == Op::remove)
            triggers.insert(triggers.end(), 2, kPlaneMoments[1].line);
        if (s.op == Op::commit)
            triggers.insert(triggers.end(), 2, kPlaneMoments[2].line);
        if (s.op == Op::prepare || s.op == Op::activate_pkg)
            triggers.insert(triggers.end(), 2, kPlaneMoments[3].line);
        if (s.op == Op::add)
            triggers.insert(triggers.end(), 2, kPlaneMoments[4].line);
        // Any line of the operation's log, the self test and the end
        // included, and the moment before the command.
        triggers.insert(triggers.end(), 4, "#");
        triggers.push_back(kBefore);
    }
    s.trigger = one_of(triggers);
    // About as many lines as the operation's log has when undisturbed.
    static const uint64_t kLogLines[] = {12, 16, 40, 40, 35, 6, 8, 6, 16, 12, 8};
    const uint64_t line = 1 + pick(kLogLines[static_cast<int>(s.op)]);
    if (s.trigger == "#")
        s.trigger = "#" + std::to_string(line);
    if (force_ && force_trigger_)
        s.trigger = *force_trigger_;
    // The add's distribution is a request of its own only on the road
    // without optimisation (the optimised one deposits and distributes in
    // one step of the daemon's).
    if (s.op == Op::add && s.trigger == kPlaneMoments[4].line)
        s.words += " nooptim";
    s.delay_ms = pick(1500);
    // A random time within the operation's road, seconds after the line.
    if (const uint64_t later = pick(8000); wide_ && pick(4) == 0)
        s.delay_ms = later;
    if (s.dis == Dis::failover2)
        s.gap_ms = pick(3000);
    if (s.dis == Dis::card_down)
        s.gap_ms = 1000 + pick(7000);
    const uint64_t away = 60000 + pick(30000), frozen = 5000 + pick(35000), late = 5000 + pick(35000),
                   back = pick(3000), lost = 1000 + pick(7000), file = pick(4), pick_n = pick(1000);
    const bool cut = pick(2) == 0;
    const std::string node = one_of(std::vector<std::string>{e2e::kLc0, e2e::kLc1, kStandbyRp, kPrimaryRp});
    const std::string frozen_one = one_of(std::vector<std::string>{kPrimaryDaemon, kPlane, "agent", "agent"});
    const std::string agent = one_of(std::vector<std::string>{kPrimaryRp, "the standby RP, then a failover"});
    if (s.dis == Dis::card_down)
        s.node = one_of(std::vector<std::string>{e2e::kLc0, e2e::kLc1});
    if (s.dis == Dis::node_reload)
        s.node = one_of(std::vector<std::string>{e2e::kLc0, e2e::kLc1, kStandbyRp});
    if (s.dis == Dis::agent_restart)
        s.node = agent;
    if (s.dis == Dis::node_away)
        s.node = node, s.gap_ms = away;
    if (s.dis == Dis::freeze)
        s.node = frozen_one == "agent" ? "the agent of " + node : frozen_one, s.gap_ms = frozen;
    if (s.dis == Dis::agent_crash)
        s.node = node;
    if (s.dis == Dis::plane_late)
        s.gap_ms = late;
    if (s.dis == Dis::rp_return_loss)
        s.gap_ms = back, s.gap2_ms = lost;
    if (s.dis == Dis::damaged_file)
        s.file = kDamageable[file], s.cut = cut, s.file_pick = pick_n;
    if (wide_ && s.trigger == kEndLine) {
        // The window between the release and the log's push is short.
        s.delay_ms = pick(300);
    }
    const uint64_t hold_ms = 2000 + pick(6000), within = pick(hold_ms);
    const bool lose = pick(4) == 0;
    // A forced moment at a request to the plane always holds its answer.
    for (const PlaneMoment &m : kPlaneMoments)
        if (wide_ && s.trigger == m.line && (pick(3) != 0 || force_) && s.dis != Dis::none) {
            // The plane answers within milliseconds: held back, the answer
            // leaves a window of seconds for the disturbance.
            s.hold = &m;
            s.hold_ms = hold_ms;
            // A request other than the lock's release may be lost: the
            // disturbance then meets an operation whose request the plane
            // never carried out. Forced with the plane's drop, it always is.
            s.lost = (lose || (force_ && s.dis == Dis::plane_drop)) && !m.unlock;
            s.delay_ms = within;
        }
    // A hung daemon is now and then ended by its watchdog rather than let go:
    // a client that came meanwhile waits on a connection that never answers
    // and then goes.
    if (s.dis == Dis::freeze && s.node == kPrimaryDaemon && pick(3) == 0)
        s.dis = Dis::freeze_kill;
    if (s.dis == Dis::freeze_kill)
        s.node.clear(), s.gap_ms = frozen;
    // A system reload now and then comes once the plane lost the next
    // request it got: the reload then meets a request sent and never carried
    // out (a commit's, a remove's, a lock's, ...). Drawn last, so that the
    // step's other numbers stay what they were.
    if (const bool lost_first = pick(3) == 0; wide_ && !force_ && s.dis == Dis::system_reload && lost_first)
        s.dis = Dis::reload_lost;
    // An activation's or a deactivation's agent crash waits, now and then,
    // for the nodes' reload its end may send.
    const bool changes = s.op == Op::activate || s.op == Op::activate_pkg || s.op == Op::deactivate;
    if (s.dis == Dis::agent_crash && changes && pick(2) == 0)
        s.crash_at_reload = true;
    if (force_ && force_delay_)
        s.delay_ms = *force_delay_;
    if (force_ && force_node_ && s.dis != Dis::none)
        s.node = *force_node_;
}

bool Driver::failover(Step &s, const char *which)
{
    std::string err;
    const std::optional<std::string> a = r_.sim().call("failover", &err);
    if (a && a->rfind("ok", 0) == 0)
        return true;
    std::string why = a.value_or(err);
    while (!why.empty() && why.back() == '\n')
        why.pop_back();
    s.refused += swd::format("%s%s refused: %s", s.refused.empty() ? "" : "; ", which, why.c_str());
    return false;
}

std::optional<std::string> Driver::failover_and_return(Step &s, const std::string &p, const char *which)
{
    if (!failover(s, which))
        return std::nullopt;
    s.restarted = {p};
    std::string now;
    e2e::eventually([&] { return !(now = primary()).empty() && now != p; });
    if (now.empty() || now == p)
        return std::string();
    call("node " + p + " up");
    r_.sim().wait(p, "up", e2e::kWaitNs);
    return now;
}

bool Driver::disturb(Step &s, std::future<e2e::Output> *client)
{
    const std::string p = primary();
    const std::string other = p == e2e::kRp0 ? e2e::kRp1 : e2e::kRp0;
    const size_t mark = r_.log_mark(p);
    const int id0 = r_.last_op_id(p);
    auto ready = [&] {
        return client != nullptr && client->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (s.trigger.rfind('#', 0) == 0) {
        // The operation log's N-th line.
        const size_t lines = std::stoull(s.trigger.substr(1));
        e2e::eventually([&] {
            if (ready())
                return true;
            const int id = r_.last_op_id(p);
            if (id <= id0)
                return false;
            const std::string log = r_.op_log(id, p);
            return static_cast<size_t>(std::count(log.begin(), log.end(), '\n')) >= lines;
        });
    } else if (!s.trigger.empty() && s.trigger != kBefore) {
        e2e::eventually([&] {
            if (ready())
                return true;
            const std::string log = r_.daemon_log(p);
            if (has(log.substr(std::min(mark, log.size())), s.trigger))
                return true;
            const int id = r_.last_op_id(p);
            return id > id0 && has(r_.op_log(id, p), s.trigger);
        });
    }
    if (s.trigger != kBefore)
        swd::clock_sleep(s.delay_ms * kMs);
    bool hit = !ready();
    // A node named by its role.
    auto resolve = [&](const std::string &n) { return n == kPrimaryRp ? p : n == kStandbyRp ? other : n; };
    std::optional<simrouter::RouterStatus> st = r_.sim().status();
    if (!st)
        return hit;
    switch (s.dis) {
    case Dis::none:
        break;
    case Dis::kill9: {
        const uint32_t starts = st->proc("daemon", p)->starts;
        call("daemon " + p + " kill -9");
        r_.sim().wait(p, "daemon-starts>=" + std::to_string(starts + 1), e2e::kWaitNs);
        break;
    }
    case Dis::failover:
        if (!failover(s, "the failover"))
            return false;
        s.restarted = {p};
        break;
    case Dis::failover2: {
        // The old primary returns; once it has caught up with the new
        // primary (a failover to it is refused before), the second failover.
        const std::optional<std::string> back = failover_and_return(s, p, "the first failover");
        if (!back)
            return false;
        const std::string &now = *back;
        if (now.empty())
            break;
        r_.sim().wait(p, "lead", e2e::kWaitNs);
        r_.sim().wait(p, "synced", e2e::kWaitNs);
        swd::clock_sleep(s.gap_ms * kMs);
        if (failover(s, "the second failover"))
            s.restarted.insert(now);
        break;
    }
    case Dis::card_down:
        call("node " + s.node + " down");
        s.restarted = {s.node};
        swd::clock_sleep(s.gap_ms * kMs);
        call("node " + s.node + " up");
        break;
    case Dis::node_reload: {
        s.node = resolve(s.node);
        const Boots b = boots();
        std::string err;
        const std::optional<std::string> a = r_.sim().call("node " + s.node + " reload", &err);
        if (!a || a->rfind("ok", 0) != 0) {
            s.refused = "the node reload refused: " + a.value_or(err);
            return false;
        }
        s.restarted = {s.node};
        if (std::string w = rebooted({s.node}, b); !w.empty())
            dis_fault_ = "the node reload: " + w;
        break;
    }
    case Dis::reload_lost: {
        // The plane drops the next request it gets; once it dropped one (or
        // the operation ended first) the whole system reloads.
        const int64_t since = journal_last();
        const std::optional<simcommon::Json> a =
            r_.plane({{"cmd", "fault"}, {"kind", "*"}, {"action", "drop"}, {"count", 1}});
        if (!a || !(*a)["ok"].as_bool()) {
            s.refused = "the plane's fault refused: " + (a ? a->dump() : std::string("no answer"));
            return false;
        }
        plane_fault_ = true;
        auto dropped = [&] {
            const std::optional<simcommon::Json> j = r_.plane({{"cmd", "journal"}, {"since", since}});
            if (j && (*j)["ok"].as_bool())
                for (const simcommon::Json &e : (*j)["entries"].as_array())
                    if (e["fault"].as_string() == "drop")
                        return e["name"].as_string();
            return std::string();
        };
        e2e::eventually([&] { return ready() || !(s.lost_request = dropped()).empty(); });
        if (s.lost_request.empty()) {
            // None came: the daemons the reload starts must not lose one.
            r_.plane({{"cmd", "clear"}});
            s.lost_request = dropped();
        }
        hit = !ready();
        st = r_.sim().status();
    }
        [[fallthrough]];
    case Dis::system_reload: {
        const Boots b = boots();
        note_daemons(st);
        reload_journal_ = journal_last();
        const std::string err = r_.sim().reload_committed();
        reload_journal_end_ = journal_last();
        s.restarted = Set(e2e::kNodes.begin(), e2e::kNodes.end());
        if (!err.empty()) {
            s.refused = "the system reload refused: " + err;
            reload_journal_ = 0;
            s.restarted.clear();
            return false;
        }
        if (std::string w = rebooted(e2e::kNodes, b); !w.empty())
            dis_fault_ = "the system reload: " + w;
        else
            reloaded_boots_ = boots();
        break;
    }
    case Dis::abort:
        e2e::simctl_swctl(r_, "install abort");
        break;
    case Dis::agent_restart: {
        const std::string n = s.node == kPrimaryRp ? p : p == e2e::kRp0 ? e2e::kRp1 : e2e::kRp0;
        const simrouter::ProcRow *agent = st->proc("agent", n);
        if (agent == nullptr)
            break;
        // Supervision starts a crashed agent again.
        call("agent " + n + " kill -9");
        s.restarted = {n};
        r_.sim().wait(n, "agent-pid!=" + std::to_string(agent->pid), e2e::kWaitNs);
        if (n == p)
            break;
        // At once: a standby whose agent came back may hold a stale install
        // database, and the failover to it is refused until it caught up.
        if (!failover(s, "the failover at once")) {
            r_.sim().wait(n, "synced", e2e::kWaitNs);
            if (!failover(s, "the failover once the standby caught up"))
                break;
        }
        s.restarted.insert(p);
        break;
    }
    case Dis::node_away: {
        // The primary goes by a failover; any other node simply goes down.
        const std::string n = resolve(s.node);
        if (n == p && !failover(s, "the failover"))
            return false;
        if (n != p)
            call("node " + n + " down");
        s.restarted = {n};
        swd::clock_sleep(s.gap_ms * kMs);
        call("node " + n + " up");
        break;
    }
    case Dis::freeze: {
        const std::string agent_of = "the agent of ";
        const simrouter::ProcRow *proc = s.node == kPlane ? st->proc("admin", "-")
                                         : s.node == kPrimaryDaemon
                                             ? st->proc("daemon", p)
                                             : st->proc("agent", resolve(s.node.substr(agent_of.size())));
        if (proc == nullptr || proc->pid <= 0) {
            s.refused = "nothing to freeze: " + s.node + " does not run";
            return false;
        }
        const pid_t pid = proc->pid;
        // A node whose agent was silent that long may be counted lost, and
        // its reload asked, as for a node that went down.
        if (proc->kind == "agent")
            s.restarted = {proc->node};
        ::kill(pid, SIGSTOP);
        swd::clock_sleep(s.gap_ms * kMs);
        ::kill(pid, SIGCONT);
        break;
    }
    case Dis::freeze_kill: {
        const simrouter::ProcRow *d = st->proc("daemon", p);
        if (d == nullptr || d->pid <= 0) {
            s.refused = "nothing to freeze: the primary's daemon does not run";
            return false;
        }
        const uint32_t starts = d->starts;
        ::kill(d->pid, SIGSTOP);
        swd::clock_sleep(s.gap_ms * kMs);
        call("daemon " + p + " kill -9");
        r_.sim().wait(p, "daemon-starts>=" + std::to_string(starts + 1), e2e::kWaitNs);
        break;
    }
    case Dis::agent_crash: {
        const std::string n = resolve(s.node);
        crash_node_ = n;
        if (const simrouter::ProcRow *a = st->proc("agent", n))
            crash_agent_pid_ = a->pid;
        // Message 1: the nodes' reload.
        if (std::string err = r_.fault(n, s.crash_at_reload ? "crash msg=1 count=1" : "crash count=1"); !err.empty()) {
            s.refused = "the crash fault refused: " + err;
            crash_node_.clear();
            return false;
        }
        break;
    }
    case Dis::plane_drop:
    case Dis::plane_late: {
        simcommon::Json::Object fault{{"cmd", "fault"}, {"kind", "*"}, {"count", 1}};
        if (s.dis == Dis::plane_drop)
            fault.emplace("action", "drop");
        else
            fault.emplace("action", "delay"), fault.emplace("delay_ms", int64_t(s.gap_ms));
        const std::optional<simcommon::Json> a = r_.plane(fault);
        if (!a || !(*a)["ok"].as_bool()) {
            s.refused = "the plane's fault refused: " + (a ? a->dump() : std::string("no answer"));
            return false;
        }
        plane_fault_ = true;
        break;
    }
    case Dis::rp_return_loss: {
        // The old primary returns; a random time after it is up (caught up
        // or not), the new primary is lost and the old one takes over.
        const std::optional<std::string> back = failover_and_return(s, p, "the failover");
        if (!back)
            return false;
        const std::string &now = *back;
        if (now.empty())
            break;
        swd::clock_sleep(s.gap_ms * kMs);
        call("node " + now + " down");
        s.restarted.insert(now);
        if (!failover(s, "the failover back to the returned RP")) {
            call("node " + now + " up");
            break;
        }
        swd::clock_sleep(s.gap2_ms * kMs);
        call("node " + now + " up");
        break;
    }
    case Dis::damaged_file: {
        // One file of the standby's install database emptied or cut, just
        // before the failover to it.
        const std::string dir = r_.root(other) + kInstdb;
        std::string path = dir + s.file;
        if (s.file.back() == '.') {
            std::vector<std::string> ids;
            std::error_code ec;
            for (const auto &e : std::filesystem::directory_iterator(dir + "add_ids", ec))
                if (e.path().filename().string().rfind("add_id.", 0) == 0)
                    ids.push_back(e.path().string());
            std::sort(ids.begin(), ids.end());
            path = ids.empty() ? "" : ids[s.file_pick % ids.size()];
        }
        std::error_code ec;
        if (path.empty() || !std::filesystem::exists(path, ec)) {
            s.refused = "no " + s.file + " on " + other + " to damage";
        } else {
            const uintmax_t size = std::filesystem::file_size(path, ec);
            std::filesystem::resize_file(path, s.cut ? size / 2 : 0, ec);
            s.file = path.substr(r_.root(other).size());
        }
        if (!failover(s, "the failover"))
            return false;
        s.restarted = {p};
        break;
    }
    }
    return hit;
}

// Brings every node up (a node a disturbance left down boots), waits until
// each runs and its agent has adopted a lead, and the primary's daemon holds
// no operation; "" or what did not come.
std::string Driver::settle()
{
    std::optional<simrouter::RouterStatus> st = r_.sim().status();
    if (!st)
        return "no status of the router";
    for (const simrouter::NodeRow &n : st->nodes)
        if (n.state == "down")
            call("node " + n.name + " up");
    for (const char *cond : {"up", "lead"})
        if (std::string w = r_.sim().wait("all", cond, 2 * e2e::kWaitNs); !w.empty())
            return std::string("not every node is ") + cond + ": " + w;
    e2e::Output o;
    if (!e2e::eventually(
            [&] {
                o = e2e::simctl_swctl(r_, "show install request");
                return o.status == 0 && has(o.out, "No install operation in progress");
            },
            3 * e2e::kWaitNs))
        return "the primary's daemon does not get idle: " + o.out;
    return "";
}

// Follows the console's advice after an operation that left the router out
// of line; "" or what was wrong with the advice. The whole system's reload
// is advised only past the point of no return, which no disturbance but the
// step's own system reload may bring an operation to: a daemon killed or
// failed over resumes its operation, and a node lost is named for its own
// reload.
std::string Driver::recover(const Step &s, const std::string &log)
{
    if (has(log, "Please reload the system")) {
        if (!(reloads_system(s.dis) && s.hit))
            return "the operation ended past the point of no return after " +
                   std::string(s.hit ? dis_name(s.dis) : "no disturbance");
        std::fprintf(stderr, "campaign: the system reload the console asks for\n");
        const Boots b = boots();
        const std::string err = r_.sim().reload_committed();
        if (!err.empty())
            return "the system reload: " + err;
        if (std::string w = rebooted(e2e::kNodes, b); !w.empty())
            return "the system reload: " + w;
        m_.system_reloaded();
        return settle();
    }
    if (has(log, "should be reloaded to recover")) {
        // Each node out of line must be named in a line of the operation's
        // own that tells its fault.
        const Boots b = boots();
        std::vector<std::string> named;
        for (const std::string &n : e2e::kNodes) {
            if (node_active(n) == sdr_set(n))
                continue;
            if (!names_node_fault(log, n))
                return n + " runs other software than the SDR's, and the operation's end does not name it";
            std::fprintf(stderr, "campaign: reload of %s, as the console asks\n", n.c_str());
            call("node " + n + " reload");
            named.push_back(n);
        }
        if (std::string w = rebooted(named, b); !w.empty())
            return "the reload of the nodes named: " + w;
        return settle();
    }
    return "";
}

std::string Driver::check_router()
{
    std::string out;
    std::optional<simcommon::Json> dump;
    if (!e2e::eventually(
            [&] {
                dump = r_.plane({{"cmd", "dump"}});
                return dump && !(*dump)["state"]["lock"]["held"].as_bool();
            },
            30 * e2e::kSec))
        out += "the plane's lock is held after the operation ended: " + (dump ? (*dump)["state"]["lock"].dump() : "") +
               "\n";
    if (Set a = plane_profile("active"); a != m_.active)
        out += "the SDR's active software is {" + joined(a) + "}, the model's {" + joined(m_.active) + "}\n";
    if (Set c = plane_profile("committed"); c != m_.committed)
        out += "the SDR's committed software is {" + joined(c) + "}, the model's {" + joined(m_.committed) + "}\n";
    if (Set repo = plane_repo(); repo != m_.repo)
        out += "the repository holds {" + joined(repo) + "}, the model {" + joined(m_.repo) + "}\n";
    if (!m_.prepared_unknown) {
        const e2e::Output shown = e2e::simctl_swctl(r_, "show install prepare");
        Set ready;
        for (const Pkg &p : kPkgs)
            if (has(shown.out, nvr(p)))
                ready.insert(nvr(p));
        if (ready != m_.prepared || (m_.prepared.empty() && !has(shown.out, "No prepare operation in effect")))
            out += "show install prepare tells {" + joined(ready) + "} ready, the model {" + joined(m_.prepared) +
                   "}:\n" + shown.out + "\n";
    }
    for (const std::string &n : e2e::kNodes) {
        const Set act = node_active(n), sdr = sdr_set(n);
        if (act != sdr)
            out += n + " runs {" + joined(act) + "}, the SDR's software is {" + joined(sdr) + "}\n";
        if (Set db = node_rpms(n); db != act)
            out += n + "'s rpm database holds {" + joined(db) + "}, its active set is {" + joined(act) + "}\n";
    }
    return out;
}

bool Driver::run_op(Step &s, bool must_finish)
{
    const std::optional<simrouter::RouterStatus> before = r_.sim().status();
    const std::string p = before ? before->primary : "";
    const int id0 = r_.last_op_id(p);
    const Boots boots0 = boots();
    const size_t control0 = control_size();
    dis_fault_.clear();
    daemons_before_reload_.clear();
    note_daemons(before);
    reloaded_boots_.clear();
    journal0_ = journal_last();
    reload_journal_ = reload_journal_end_ = 0;
    if (s.hold != nullptr) {
        // Held for hold_ms of the campaign's time, within which the
        // disturbance comes (the plane counts on the router's clock).
        simcommon::Json::Object fault{{"cmd", "fault"},
                                      {"kind", s.hold->kind},
                                      {"action", s.lost ? "drop" : "delay"},
                                      {"delay_ms", int64_t(s.hold_ms * kClockScale)}};
        if (s.hold->unlock)
            fault.emplace("match", simcommon::Json::Object{{"set", 0}});
        r_.plane(fault);
    }
    crash_node_.clear();
    plane_fault_ = false;
    auto start_client = [&] {
        return std::async(std::launch::async,
                          [this, words = s.words] { return e2e::simctl_swctl(r_, words + " synchronous"); });
    };
    if (s.op == Op::extract)
        if (std::string w = tar_in_repo(*s.pkgs.begin()); !w.empty())
            return fail(w);
    std::future<e2e::Output> client;
    if (s.dis != Dis::none && s.trigger == kBefore) {
        // The disturbance first; the command a random time after it began.
        std::future<bool> dis = std::async(std::launch::async, [&] { return disturb(s, nullptr); });
        swd::clock_sleep(s.delay_ms * kMs);
        client = start_client();
        s.hit = dis.get();
    } else {
        client = start_client();
        if (s.dis != Dis::none)
            s.hit = disturb(s, &client);
    }
    const bool hit = s.hit;
    if (!s.refused.empty())
        trail_ += "     refused: " + s.refused + "\n";
    if (s.dis == Dis::reload_lost && s.refused.empty())
        trail_ +=
            "     the plane lost " + (s.lost_request.empty() ? "no request" : s.lost_request) + " before the reload\n";
    if (client.wait_for(std::chrono::nanoseconds(kClientNs)) != std::future_status::ready)
        return fail("the operation's client got no end");
    const e2e::Output o = client.get();
    // A held answer the operation never asked for would meet the next one;
    // so would a fault of the plane or an agent that did not fire.
    if (s.hold != nullptr || plane_fault_)
        r_.plane({{"cmd", "clear"}});
    auto crash_done = [&] {
        if (crash_node_.empty())
            return;
        r_.clear_faults(crash_node_);
        const std::optional<simrouter::RouterStatus> st = r_.sim().status();
        const simrouter::ProcRow *a = st ? st->proc("agent", crash_node_) : nullptr;
        if (a != nullptr && a->pid == crash_agent_pid_)
            trail_ += "     the agent of " + crash_node_ + " got no message to crash at\n";
        else
            s.restarted.insert(crash_node_);
    };
    // A crash at the nodes' reload stays set until the reload has come: the
    // end may send it after the client was told.
    if (!s.crash_at_reload)
        crash_done();
    const std::string told = "client (exit " + std::to_string(o.status) + "):\n" + o.out;
    if (!dis_fault_.empty())
        return fail(dis_fault_ + "\n" + told);
    // An operation that reboots or reloads the system ends before the nodes
    // go: they have once each booted (again, after the step's system reload
    // when the operation ran after it).
    const Boots &boots_before_op = started_after_reload() && !reloaded_boots_.empty() ? reloaded_boots_ : boots0;
    if (announces_reboot(o.out))
        if (std::string w = rebooted(e2e::kNodes, boots_before_op); !w.empty())
            return fail("the reboot the operation announced did not come: " + w + "\n" + told);
    if (std::string w = settle(); !w.empty())
        return fail(w + "\n" + told);
    if (s.crash_at_reload)
        crash_done();

    const std::string now = primary();
    std::smatch m;
    int id = 0;
    if (std::regex_search(o.out, m, std::regex("Install operation ([0-9]+) started")))
        id = std::stoi(m[1].str());
    else if (r_.last_op_id(now) > id0)
        id = r_.last_op_id(now);
    const std::string n = std::to_string(id), log = id > 0 ? r_.op_log(id, now) : "";
    const bool finished = has(log, "Install operation " + n + " finished successfully\n");
    // "... aborted" or "... aborted due to node reload/failover".
    const bool aborted = has(log, "Install operation " + n + " aborted");
    const bool client_finished = has(o.out, "Install operation " + n + " finished successfully");
    const std::string seen = told + "\nlog of operation " + n + " on " + now + ":\n" + log;
    const std::string end = swd::format("op %d %s, client exit %d%s", id,
                                        finished  ? "finished"
                                        : aborted ? "aborted"
                                                  : "without end",
                                        o.status, announces_reboot(o.out) ? ", the nodes' reboot announced" : "");
    trail_ += "     end: " + end + "\n";
    std::fprintf(stderr, "campaign seed %llu step %d: %s: %s\n", static_cast<unsigned long long>(seed_), k_,
                 s.describe().c_str(), end.c_str());

    // The client's end: exit 0 only where the operation finished, 40 where
    // it was told the abort, and the end the log holds. A failover before
    // the daemon numbered the operation leaves the client nothing to follow
    // on the new primary (exit 39, "no install operation in progress"), and
    // a command given while no daemon answers (a system reload under way, a
    // frozen daemon killed before it answered the connection) never reaches
    // one (exit 41): nothing started, which the checks of the router below
    // hold it to. Exit 0 always names an operation that finished.
    const bool never_started =
        id == 0 && hit && ((o.status == 39 && has(o.out, "no install operation in progress")) || o.status == 41);
    // A client whose daemon went after the start and no daemon came back
    // within its limit says so and exits 42: it was told no end, and the
    // operation's log decides.
    const bool client_lost_daemon =
        id > 0 && hit && o.status == 42 && has(o.out, "Lost the connection to swdeployd: the operation may go on");
    auto client_fault = [&]() -> std::string {
        if (never_started)
            return "";
        if (client_lost_daemon)
            return !finished && !aborted && !(reloads_system(s.dis) && hit)
                       ? "the primary's log of the operation has no end"
                       : "";
        if (id == 0)
            return o.status == 0 ? "the client exited 0, yet no operation started" : "no operation started";
        if (o.status == 0 && !client_finished)
            return "the client exited 0 without the operation's success";
        if (client_finished && (o.status != 0 || !finished))
            return "the client was told the success, yet exit " + std::to_string(o.status) +
                   (finished ? "" : " and the log has no success");
        if (!client_finished && o.status != 40)
            return "the client got no end: neither success nor exit 40";
        if (!client_finished && finished)
            return "the client was told the abort, yet the operation finished";
        if (!finished && !aborted && !(reloads_system(s.dis) && hit))
            return "the primary's log of the operation has no end";
        // The notice of the nodes' reboot or reload comes with the end,
        // however the client was told it.
        if (announces_reboot(log) != announces_reboot(o.out))
            return announces_reboot(log) ? "the client was not told the reboot its operation's end announced"
                                         : "the client was told a reboot its operation's log does not announce";
        return "";
    };
    if (std::string w = client_fault(); !w.empty())
        return fail(w + "\n" + seen);
    // A client cut off before the end lines was not told the reboot that
    // its operation's log announces: it comes all the same.
    if (!announces_reboot(o.out) && announces_reboot(log)) {
        if (std::string w = rebooted(e2e::kNodes, boots_before_op); !w.empty())
            return fail("the reboot the operation's log announced did not come: " + w + "\n" + seen);
        if (std::string w = settle(); !w.empty())
            return fail(w + "\n" + seen);
    }
    // A prepare that a disturbance met finishes without the nodes the
    // disturbance restarted; the activation of it then aborts on them, names
    // them and changes nothing.
    const bool unprepared = s.op == Op::activate && aborted && unprepared_nodes_abort(log);
    if (!finished && !unprepared && (must_finish || !hit))
        return fail(std::string(hit ? "" : "the operation had ended before the disturbance: ") +
                    "an undisturbed operation did not finish\n" + seen);
    // The restart type: a finished activation or deactivation reloads every
    // node when the option word asks for a reload or a package asks for a
    // reboot, and restarts processes only otherwise; no other operation
    // reloads a node.
    if (finished) {
        const bool changes = s.op == Op::activate || s.op == Op::activate_pkg || s.op == Op::deactivate;
        const bool reloads =
            changes && (has(s.words, " 0x10000000 ") || std::any_of(s.pkgs.begin(), s.pkgs.end(), reboots));
        if (reloads != announces_reboot(log))
            return fail(std::string(reloads ? "the operation's end announces no reload of the nodes, yet its "
                                              "restart type asks for one"
                                            : "the operation's end announces a reload of the nodes its restart "
                                              "type does not ask for") +
                        "\n" + seen);
        if (!reloads) {
            // A node the disturbance restarted boots, whether or not the
            // operation still ran.
            const Boots after = boots();
            for (const std::string &node : e2e::kNodes)
                if (boots0.count(node) && after.count(node) && boots0.at(node) != after.at(node) &&
                    !s.restarted.count(node))
                    return fail(node + " booted during an operation that restarts no node\n" + seen);
        }
    }

    const Model model_before = m_;
    if (finished) {
        finished_op(s, m_, hit ? s.restarted : Set{});
    } else if (unprepared) {
        // Such an abort takes the prepare away (the router shows none in
        // effect): the next prepare starts afresh.
        const e2e::Output shown = e2e::simctl_swctl(r_, "show install prepare");
        if (!has(shown.out, "No prepare operation in effect"))
            return fail("the activation aborted on nodes not prepared, yet a prepare is in effect:\n" + shown.out +
                        "\n" + seen);
        m_.cleaned();
    } else if (s.op == Op::activate || s.op == Op::activate_pkg || s.op == Op::clean) {
        // Whether the prepare still stands after an aborted activation or
        // clean is not the campaign's to guess: it cleans before going on.
        m_.prepared_unknown = true;
    }
    if (reloads_system(s.dis) && s.refused.empty()) {
        m_.system_reloaded();
        if (finished && started_after_reload()) {
            // The command reached only a daemon of after the reload: the
            // operation ran on the software the reload left.
            m_ = model_before;
            m_.system_reloaded();
            finished_op(s, m_, {});
        }
        // Otherwise the operation's end decides: a commit told its success
        // committed the software active when it began, before the reload
        // took the nodes back to the committed software; told its abort, it
        // committed nothing.
    }
    // A remove or a commit whose checkpoint the route processor that took
    // over found damaged ends aborted with nothing to ask the plane again,
    // while the plane may have carried out the request it had before the
    // failover: what the plane holds is the router's word.
    if (aborted && s.dis == Dis::damaged_file && s.refused.empty() && has(s.file, "operation_checkpoint")) {
        if (s.op == Op::remove)
            m_.repo = plane_repo();
        else if (s.op == Op::commit)
            m_.committed = plane_profile("committed");
    }
    // A prepare checkpoint damaged on the route processor that took over
    // tells no prepare the router can show (the show fails on it); the prepare
    // clean removes what it prepared. Whether one stands is not the
    // campaign's to guess: it cleans before going on.
    if (s.dis == Dis::damaged_file && s.refused.empty() && has(s.file, "prepare_chkpt") && !m_.prepared.empty())
        m_.prepared_unknown = true;
    // The reload the end announced boots each node once: a node it did not
    // boot was never reached by it, one it booted twice was sent it again
    // after it had taken it. A node the disturbance took down, reloaded,
    // failed over from or whose agent it restarted may boot for that too
    // (the reload's own boot of such a node is checked above).
    if (announces_reboot(log))
        if (std::string w = booted_once(s, control0); !w.empty())
            return fail("the reload the operation's end announced: " + w + "\n" + seen);
    if (std::string w = recover(s, log + o.out); !w.empty())
        return fail(w + "\n" + seen);
    if (std::string w = check_router(); !w.empty())
        return fail(w + seen);
    // The other route processor's copy of the log, once it holds an end,
    // holds the one the primary tells: an RP that becomes primary later must
    // not tell another.
    if (finished || aborted) {
        const std::string other = now == e2e::kRp0 ? e2e::kRp1 : e2e::kRp0, copy = r_.op_log(id, other);
        const bool copy_finished = has(copy, "Install operation " + n + " finished successfully\n");
        const bool copy_aborted = has(copy, "Install operation " + n + " aborted");
        if ((copy_finished || copy_aborted) && (copy_finished != finished || copy_aborted != aborted))
            return fail("the log of operation " + n + " on " + other + " tells another end:\n" + copy + "\n" + seen);
    }
    return true;
}

bool Driver::step(int k)
{
    k_ = k;
    rng_.seed(seeds_());
    cur_ = next_step();
    if (cur_.op != Op::clean)
        choose_disturbance(cur_);
    trail_ += swd::format("  %d: %s\n", k, cur_.describe().c_str());
    return cur_.op == Op::clean ? clean() : run_op(cur_, false);
}

bool Driver::clean()
{
    // A clean when nothing is prepared ends without an operation ("No prepare
    // operation in effect"): either end leaves nothing prepared.
    e2e::Output o = e2e::simctl_swctl(r_, cur_.words + " synchronous");
    if (std::string w = settle(); !w.empty())
        return fail(w);
    if (!has(o.out, "finished successfully") && !has(o.out, "No prepare operation in effect") &&
        !has(o.out, "No pending install prepare operation found"))
        return fail("the prepare clean failed (exit " + std::to_string(o.status) + "):\n" + o.out);
    m_.cleaned();
    trail_ += swd::format("     end: client exit %d\n", o.status);
    std::fprintf(stderr, "campaign seed %llu step %d: %s: client exit %d\n", static_cast<unsigned long long>(seed_), k_,
                 cur_.describe().c_str(), o.status);
    if (std::string w = check_router(); !w.empty())
        return fail(w);
    return true;
}

bool Driver::probe()
{
    k_ = steps_ + 1;
    trail_ += "  probe: prepare, activate, commit\n";
    if (m_.prepared_unknown || !m_.prepared.empty()) {
        cur_ = plain(Op::clean, {}, "install prepare clean");
        if (!clean())
            return false;
    }
    Set inactive;
    for (const Pkg &p : kPkgs)
        if (!m_.active.count(nvr(p)))
            inactive.insert(nvr(p));
    if (inactive.empty()) {
        const std::string p = *m_.active.lower_bound("quilvane-cmp");
        cur_ = plain(Op::deactivate, {p}, "install deactivate pkg 0 " + p + " noprompt");
        if (!run_op(cur_, true))
            return false;
        inactive.insert(p);
    }
    const std::string p = *inactive.begin();
    if (!m_.repo.count(p)) {
        cur_ = plain(Op::add, {p}, "install add source /misc/disk1 " + p + ".x86_64.rpm");
        if (!run_op(cur_, true))
            return false;
    }
    for (const Step &s :
         {plain(Op::prepare, {p}, "install prepare pkg 0 " + p), plain(Op::activate, {p}, "install activate noprompt"),
          plain(Op::commit, {}, "install commit")}) {
        cur_ = s;
        if (!run_op(cur_, true))
            return false;
    }
    return true;
}

} // namespace

void run(uint64_t seed, int steps, uint32_t router)
{
    Router r(router, kClockScale, e2e::with_fibd);
    ASSERT_NO_FATAL_FAILURE(r.up());
    swdtest::write_file(r.root(e2e::kRp0) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");
    swdtest::write_file(r.root(e2e::kRp1) + "/etc/build-info.txt", "ZORV version = 7.0.1\n");
    Driver d(r, seed, steps);
    ASSERT_NO_FATAL_FAILURE(d.setup());
    for (int k = 1; k <= steps; ++k)
        if (!d.step(k))
            return;
    d.probe();
}

} // namespace campaign
