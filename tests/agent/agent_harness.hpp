// A node agent on a temporary root with an in-memory node: requests are
// encoded as the daemon would send them and the replies it sends are decoded
// back. A crash of the agent is an exception that ends the handling, leaving
// only what it saved, as a killed process would.
#pragma once

#include "agent.hpp"
#include "swd_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace agenttest
{

// Thrown by the crash hook that boot() installs. It unwinds through the agent's handle() and
// through ask(), so the caller gets no reply list; replies sent before the crash are still in
// `sent`.
struct Crashed {
};

// The node's software in memory: a load path, the installed RPMs and a pid
// per running process.
struct FakeNode : swagent::NodeOps {
    // The load path and the installed set agree at the start, so rpmdb_diff() finds nothing until
    // a test or a request changes one of them.
    std::string ldpath = "img-1.0-r1:fibd-1.0-r1";
    std::set<std::string> installed = {"img-1.0-r1", "fibd-1.0-r1"};
    std::map<std::string, int> pids = {{"fibd", 100}};
    std::set<std::string> prepared; // names in the prepare store
    int restarts = 0;
    int view_updates = 0;
    uint64_t free_kb = 1000000;
    uint64_t self_test_rc = 0;
    bool anomaly = false;
    uint32_t mask = 0x1e;

    std::string active_ldpath() override { return ldpath; }
    // Works out the new load path from the current one: each named package replaces the element
    // with the same base name, or just removes it when the change deactivates. With fibd-1.1-r1
    // prepared, activating it on img-1.0-r1:fibd-1.0-r1 gives img-1.0-r1:fibd-1.1-r1. The load
    // path itself stays as it is until write_ldpath().
    Plan plan(const swagent::ChangeRecord &c, const std::string &current, const swagent::AgentState &) override
    {
        Plan p;
        std::vector<std::string> el = swagent::split_ldpath(current);
        for (const std::string &n : c.names) {
            if (c.activate && prepared.count(n) == 0) {
                p.rc = swagent::kRcNotPrepared;
                p.text = "E:Package " + n + " was not prepared on this node;R:Run install prepare again;";
                return p;
            }
            // The base name ends at the first dash, so package names used with this node must have
            // no dash of their own: fibd-aux-1.0-r1 would count as fibd and push it off the path.
            std::string base = n.substr(0, n.find('-'));
            std::erase_if(el, [&](const std::string &e) { return e.substr(0, e.find('-')) == base; });
            if (c.activate) {
                el.push_back(n);
                // Planning already installs the package here. Only names that were not installed
                // before are listed in the plan, so a package that was there earlier is not
                // reported as brought in by this change.
                if (installed.insert(n).second)
                    p.installed.push_back(n);
            }
            p.impacted.push_back({base, 2});
        }
        for (const std::string &e : el)
            p.new_ldpath += (p.new_ldpath.empty() ? "" : ":") + e;
        return p;
    }
    uint64_t write_ldpath(const std::string &l) override
    {
        ldpath = l;
        return 0;
    }
    uint64_t update_view(const std::string &, const std::string &) override
    {
        ++view_updates;
        return 0;
    }
    uint64_t restart_procs(const std::vector<swagent::ImpactedProc> &procs) override
    {
        ++restarts;
        // A restart shows as a changed pid: fibd goes from 100 to 101. A process not yet in the
        // map starts from 0 and gets pid 1.
        for (const auto &p : procs)
            pids[p.name] += 1;
        return 0;
    }
    uint64_t erase(const std::vector<std::string> &rpms) override
    {
        for (const std::string &r : rpms)
            installed.erase(r);
        return 0;
    }
    // Each entry of `keep` is a whole load path, not a package. A package survives when at least
    // one of the paths names it; with an empty list everything is erased.
    uint64_t erase_unused(const std::vector<std::string> &keep) override
    {
        std::set<std::string> k;
        for (const std::string &l : keep)
            for (const std::string &e : swagent::split_ldpath(l))
                k.insert(e);
        std::erase_if(installed, [&](const std::string &r) { return k.count(r) == 0; });
        return 0;
    }
    std::optional<uint64_t> free_install_kb() override { return free_kb; }
    uint64_t check_scratch_space(std::string *) override { return 0; }
    uint64_t restart_mask(const std::vector<std::string> &, uint32_t *m, std::string *) override
    {
        *m = mask;
        return 0;
    }
    // The result code and the anomaly flag are set apart from each other, so a test can combine
    // them freely. Both output pointers may be null.
    uint64_t self_test(const std::string &, const std::string &, std::string *report, bool *anom) override
    {
        if (report)
            *report = "SOFTWARE PROFILE VERIFICATION START\n";
        if (anom)
            *anom = anomaly;
        return self_test_rc;
    }
    void clean_prepare_store() override { prepared.clear(); }
    std::vector<std::string> dropped;
    std::optional<std::string> keep_prepared(const std::string &name, std::string *) override
    {
        std::string element = name;
        // The order matters, since each suffix is tried once at the end of the name:
        // fibd-1.1-r1.x86_64.rpm loses .rpm first and then .x86_64, leaving fibd-1.1-r1, the form
        // in which plan() looks it up.
        for (std::string_view suffix : {".rpm", ".x86_64"})
            if (element.ends_with(suffix))
                element.resize(element.size() - suffix.size());
        prepared.insert(element);
        return "md5-of-" + name;
    }
    void drop_cached(const std::string &name) override { dropped.push_back(name); }
    void mdata_cleanup() override {}
    // What the node's boots were given as the SDR's software; a boot lays it.
    std::vector<swagent::SdrSoftware> booted;
    // The load path is replaced by the SDR's packages in the order given, while the installed set
    // only grows: packages from before the boot stay and appear as `beyond` in rpmdb_diff() unless
    // they are on one of the paths passed to it.
    uint64_t boot_software(const swagent::SdrSoftware &sdr, std::string *) override
    {
        booted.push_back(sdr);
        ldpath.clear();
        for (const std::string &r : sdr.rpms)
            ldpath += (ldpath.empty() ? "" : ":") + r;
        installed.insert(sdr.rpms.begin(), sdr.rpms.end());
        return 0;
    }
    // Compares the installed set with two load paths: `lacks` holds what the first path names but
    // is not installed, `beyond` what is installed but on neither path. A package missing from the
    // second path alone is not reported.
    DbDiff rpmdb_diff(const std::string &l, const std::string &keep) override
    {
        DbDiff d;
        std::vector<std::string> el = swagent::split_ldpath(l), also = swagent::split_ldpath(keep);
        for (const std::string &e : el)
            if (installed.count(e) == 0)
                d.lacks.push_back(e);
        for (const std::string &r : installed)
            if (std::find(el.begin(), el.end(), r) == el.end() && std::find(also.begin(), also.end(), r) == also.end())
                d.beyond.push_back(r);
        return d;
    }
    // The files each laying of the database was given.
    std::vector<std::map<std::string, std::string>> laid_files;
    uint64_t lay_rpmdb(const std::string &l, const std::string &keep, const std::map<std::string, std::string> &files,
                       std::string *) override
    {
        laid_files.push_back(files);
        // Using the same comparison means that a second rpmdb_diff() with the same paths finds
        // nothing: what was lacking is installed, and what was on neither path is gone.
        DbDiff d = rpmdb_diff(l, keep);
        installed.insert(d.lacks.begin(), d.lacks.end());
        for (const std::string &r : d.beyond)
            installed.erase(r);
        return 0;
    }
    // Files found wrong per package, and the packages each laying again
    // of files was given (which repairs them unless `relay_repairs` is
    // cleared: an install that succeeds and lays other files).
    std::map<std::string, std::vector<std::string>> wrong;
    std::vector<std::vector<std::string>> relaid;
    bool relay_repairs = true;
    std::map<std::string, std::vector<std::string>> wrong_files(const std::string &) override { return wrong; }
    uint64_t relay_packages(const std::vector<std::string> &pkgs, const std::map<std::string, std::string> &,
                            std::string *) override
    {
        relaid.push_back(pkgs);
        for (const std::string &p : pkgs)
            if (relay_repairs)
                wrong.erase(p);
        return 0;
    }
    std::vector<std::string> wanted; // programs the process lists ask for
    std::vector<std::pair<std::string, int>> proc_pids() override { return {pids.begin(), pids.end()}; }
    std::vector<std::string> wanted_procs() override { return wanted; }
};

// A request as the daemon fills it.
struct Req {
    // The id is always sent. Any other field left unset, or an empty name list, stays absent from
    // the message, which differs from sending it as 0 or false.
    uint32_t id = 0;
    std::optional<uint32_t> op;
    std::vector<std::string> names;
    std::optional<swagent::Profile> profile;
    std::optional<uint32_t> seq, ctx, txid, restart_type;
    std::optional<bool> activate, profiles_equal, new_request;
    std::optional<std::string> disk;
    std::optional<bool> sw_changed;
    std::optional<uint64_t> end_time;

    // Fills the message with pointers into this request and into local variables, so nothing it
    // points to may go away before the second encode call.
    std::string encode() const
    {
        wirec_instmsg_mgr_msg m;
        std::memset(&m, 0, sizeof m);
        m.msg_id = id;
        WIREC_SET(&m, 1);
        if (op) {
            m.op_id = *op;
            WIREC_SET(&m, 2);
        }
        // Declared outside the block below because the message keeps a pointer to this array until
        // it is encoded.
        std::vector<char *> n;
        for (const std::string &s : names)
            n.push_back(const_cast<char *>(s.c_str()));
        if (!n.empty()) {
            m.pkg_names = n.data();
            m.pkg_count = static_cast<uint32_t>(n.size());
            WIREC_SET(&m, 3);
        }
        // The two values travel together, so setting one sends both: with only activate=false set,
        // the restart type goes out as 1, and with only a restart type set, activate goes out as
        // true.
        if (activate || restart_type) {
            m.swc_begin.activate = activate.value_or(true);
            m.swc_begin.restart_type = restart_type.value_or(1);
            WIREC_SET(&m.swc_begin, 1);
            WIREC_SET(&m.swc_begin, 2);
            WIREC_SET(&m, 4);
        }
        auto num = [&m](std::optional<uint32_t> v, uint32_t &dst, int f) {
            if (v) {
                dst = *v;
                WIREC_SET(&m, f);
            }
        };
        num(ctx, m.sh_ctx_index, 7);
        num(txid, m.sh_txid, 8);
        num(seq, m.seq_index, 9);
        std::string prof;
        if (profile) {
            // The profile is turned into bytes and decoded into the message's own structure, which
            // allocates memory; this is the one part of the message that has to be freed.
            prof = swagent::encode_profile(*profile);
            EXPECT_EQ(wirec_inst_sw_profile_sdr_ext_decode_ext(&m.sw_profile, prof.data(), prof.size(),
                                                               wirec_plain_alloc, nullptr, 0),
                      0);
            WIREC_SET(&m, 10);
        }
        if (new_request) {
            m.new_request = *new_request;
            WIREC_SET(&m, 11);
        }
        if (profiles_equal) {
            m.profiles_equal = *profiles_equal;
            WIREC_SET(&m, 13);
        }
        if (disk) {
            m.disk_space_data = const_cast<char *>(disk->c_str());
            WIREC_SET(&m, 16);
        }
        if (sw_changed) {
            m.sw_changed = *sw_changed;
            WIREC_SET(&m, 18);
        }
        if (end_time) {
            m.end_time = *end_time;
            WIREC_SET(&m, 20);
        }
        // The first call has no buffer and only returns the size; the second writes into a string
        // of exactly that size.
        uint64_t size = wirec_instmsg_mgr_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr, 0);
        std::string out(size, '\0');
        wirec_instmsg_mgr_msg_encode_ext(&m, out.data(), size, nullptr, nullptr, 0);
        // Only the decoded profile is freed. The other pointers in the message refer to strings
        // and arrays owned elsewhere, so freeing the whole message would release memory it does
        // not own.
        if (profile)
            wirec_inst_sw_profile_sdr_ext_free_ext(&m.sw_profile, wirec_plain_free, nullptr, 0);
        return out;
    }
};

inline swagent::BaseImage base_image()
{
    swagent::BaseImage b;
    b.image = "quilvane-mini-x";
    b.version = "7.1.1";
    b.md5 = "0123456789abcdef";
    b.lv_name = "lv0";
    // The same package stands first on FakeNode's load path and in its installed set; keep them in
    // step.
    b.image_rpms = {"img-1.0-r1"};
    return b;
}

class AgentTest : public swdtest::RootedTest
{
  protected:
    FakeNode node;
    std::vector<std::string> sent;
    std::vector<std::string> logs;
    int restart_me = 0;
    std::vector<std::string> reloads;
    // The platform's answer when a boot asks for the SDR's software (unset:
    // the start is the agent's alone, not its node's boot).
    std::function<std::optional<swagent::SdrSoftware>(std::string *)> sdr_software;
    // The next start is the node's boot even without the SDR's software.
    bool node_boot = false;
    // Declared last so that it is destroyed first: the hooks capture this fixture and write to the
    // members above.
    std::unique_ptr<swagent::Agent> agent;

    void SetUp() override { boot(); }

    // Starts (again) an agent process on the same root and node.
    void boot()
    {
        // The node and the files below the root carry over from the previous agent, but its memory
        // does not. `sent`, `logs`, `reloads` and the restart counter are not reset here, so they
        // run on across boots.
        swagent::AgentHooks h;
        h.log = [this](const std::string &t) { logs.push_back(t); };
        h.send = [this](const std::string &b, uint32_t) { sent.push_back(b); };
        h.crash = [] { throw Crashed{}; };
        h.restart_me = [this] { ++restart_me; };
        h.reload = [this](const std::string &how) { reloads.push_back(how); };
        // A fixed value keeps runs repeatable.
        h.draw_pct = [] { return 0u; };
        // This and node_boot are read at the moment of booting, so a test must set them before it
        // calls boot(); changing them later has no effect on the running agent.
        h.sdr_software = sdr_software;
        h.node_boot = node_boot;
        swagent::NodeIdentity id{0x00000201, 0x7f090202, "LC", "0/0/VM1", false};
        // The new agent is constructed before the assignment destroys the old one, so both exist
        // for a moment.
        agent = std::make_unique<swagent::Agent>(id, base_image(), node, h);
        // A failed assertion returns from boot() only; a test that calls it directly carries on
        // unless it checks for the failure.
        ASSERT_EQ(agent->start(), 0);
    }

    // Sends the request and returns the replies it caused, decoded.
    std::vector<swagent::Reply> ask(const Req &r)
    {
        // Drops what was sent earlier, such as messages from start(), so that only this request's
        // replies are returned.
        sent.clear();
        std::string b = r.encode();
        agent->handle(b.data(), b.size());
        std::vector<swagent::Reply> out;
        for (const std::string &s : sent) {
            std::optional<swagent::Reply> d = swagent::decode_reply(s);
            // An undecodable reply fails the test and is left out, so the returned list can be
            // shorter than `sent`.
            EXPECT_TRUE(d.has_value());
            if (d)
                out.push_back(std::move(*d));
        }
        return out;
    }

    // For requests that must cause exactly one reply. Any other number fails the test without
    // ending it: with none the caller gets an empty Reply, with several the first.
    swagent::Reply ask_one(const Req &r)
    {
        std::vector<swagent::Reply> v = ask(r);
        EXPECT_EQ(v.size(), 1u) << "request " << r.id;
        return v.empty() ? swagent::Reply{} : v.front();
    }

    // Searches all lines since the test began, including those of agents before the last boot().
    bool logged(const std::string &needle) const
    {
        for (const std::string &l : logs)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

} // namespace agenttest
