// Operation starts on a whole router of real processes (the plane's
// simulator, an agent per node, swdeployd going active), typed through a
// command client: what the entry points refuse, what they hand to the plane
// first, and what an add's source shows and keeps secret.
#include "control.hpp"
#include "e2e_router.hpp"
#include "tolv_instmgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <functional>
#include <sys/stat.h>

namespace
{

using e2e::Client;
using e2e::Router;

// The plane's first request of that kind (journal entry) that `wanted`
// takes, waited for on the simulator's scaled clock.
std::optional<simcommon::Json> plane_request(const Router &r, const char *kind,
                                             const std::function<bool(const simcommon::Json &)> &wanted = {})
{
    uint32_t number = 1;
    for (const char *n;
         number < 1000 && ((n = tolv_instmgr_kind_name(number)) == nullptr || std::strcmp(n, kind) != 0);)
        ++number;
    const std::string &ep = r.sim().launch().conf.admin_endpoint;
    std::string ctl = r.run_dir() + "/tolv_instmgr_sim_" + ep.substr(0, ep.find(':')) + ".ctl";
    for (int64_t since = 0;;) {
        simcommon::Json ask(simcommon::Json::Object{
            {"cmd", "wait-request"}, {"kind", number}, {"since", since}, {"timeout_ms", 1'200'000}});
        std::string err;
        std::optional<simcommon::Json> answer = simcommon::control_call(ctl, ask, &err);
        EXPECT_TRUE(answer.has_value()) << err;
        if (!answer || !(*answer)["ok"].as_bool())
            return std::nullopt;
        if (!wanted || wanted((*answer)["entry"]))
            return (*answer)["entry"];
        since = (*answer)["entry"]["seq"].as_int();
    }
}

// Every regular file under dir whose content holds `text`.
void files_holding(const std::string &dir, const std::string &text, std::vector<std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            files_holding(p, text, out);
        else if (S_ISREG(st.st_mode) && swdtest::read_file(p).find(text) != std::string::npos)
            out.push_back(p);
    }
    closedir(d);
}

TEST(EntryE2E, StartsOnTheDefaultSdr)
{
    Router r(66);
    ASSERT_NO_FATAL_FAILURE(r.up());

    // Refused before anything begins; each time the next command is taken.
    // A client per command, shown the refusal once. A start refused after its record was made is
    // released once, by the refusal: the record's end, which follows on the
    // reactor, finds no client left to release.
    struct Refusal {
        std::string words, shown;
        std::vector<std::string> logged;
        bool made_record;
    } refusals[] = {
        {"install add source /d p*.rpm", "Install add doesn't support wildcard(s).\n", {}, true},
        // The VRF comes off the source before the packages are looked at.
        {"install add source srv;mgmt/dir/f.rpm p*.rpm",
         "Install add doesn't support wildcard(s).\n",
         {"New URL srv/dir/f.rpm"},
         true},
        {"install verify packages location",
         "ERROR: verify, location keyword given but no location specified\n",
         {},
         false},
        // A word out of its place: its place and text, before anything
        // starts.
        {"install prepare clean x",
         "ERROR: Invalid argument 3: x\n",
         {"ERROR! PREPARE CLEAN command syntax error, argc=4"},
         false},
        {"install activate noprmpt", "ERROR: Invalid argument 2: noprmpt\n", {}, true},
    };
    for (const Refusal &f : refusals) {
        SCOPED_TRACE(f.words);
        size_t mark = r.log_mark();
        Client c(r);
        ASSERT_TRUE(c.connected());
        c.start(f.words);
        // Shown once, whether the refusal or the record's pre-start abort
        // shows it.
        std::string text = c.until_release();
        size_t shown = 0;
        for (size_t at = text.find(f.shown); at != std::string::npos; at = text.find(f.shown, at + 1))
            ++shown;
        EXPECT_EQ(shown, 1u) << text;
        std::vector<std::string> seq = f.logged;
        seq.push_back("Released swctl");
        if (f.made_record)
            seq.push_back("Sending msg 28 to all nodes"); // the end of the record
        ASSERT_EQ(r.wait_log(seq, mark), "");
        const std::string log = r.daemon_log();
        size_t releases = 0;
        for (size_t at = log.find("Released swctl", mark); at != std::string::npos;
             at = log.find("Released swctl", at + 1))
            ++releases;
        EXPECT_EQ(releases, 1u);
        EXPECT_EQ(r.daemon_log().find("FSM: entering state", mark), std::string::npos) << "nothing was posted";
    }

    // A pattern is first matched against the plane's inactive packages.
    Client c(r);
    ASSERT_TRUE(c.connected());
    c.start("install prepare pkg 0 a?");
    std::optional<simcommon::Json> asked = plane_request(r, "sdr_get_inactive");
    ASSERT_TRUE(asked.has_value());
    EXPECT_NE(c.until_release().find("No matching packages found, aborting the operation\n"), std::string::npos);

    // An add from a remote source with a password: the banner masks it and
    // no file of the RP's logs holds it.
    size_t mark = r.log_mark();
    c.start("install add source scp://u:secret@h:/d f.rpm");
    ASSERT_EQ(r.wait_log({"Sent request to lock tolvaran state machine", "FSM: entering state DISK_SPACE_PRECHECK",
                          "Operation checkpointed"},
                         mark),
              "");
    std::string banner = e2e::console_text(c.next("console"));
    EXPECT_NE(banner.find("started by operator:\n install add source scp://u:******@h:/d f.rpm"), std::string::npos)
        << banner;
    // It goes on to the download (no security package here: refused there).
    ASSERT_EQ(r.wait_log({"FSM: entering state ADD_DOWNLOAD", "FSM: entering state ABORT"}, mark), "");
    std::vector<std::string> leaks;
    files_holding(r.root(e2e::kRp0) + "/var/log", "secret", leaks);
    EXPECT_TRUE(leaks.empty()) << leaks.front();
}

TEST(EntryE2E, CommitOutsideTheDefaultSdr)
{
    Router r(68, 10, [](swd::RouterConf &conf) {
        conf.router_other.set("sdr_name", "sdr1");
        conf.simulation_keys.set("admin.sdrs", "sdr1:1:0/RP0/VM0+0/RP1/VM0");
    });
    ASSERT_NO_FATAL_FAILURE(r.up());
    Client c(r);
    ASSERT_TRUE(c.connected());

    c.start("install commit");
    EXPECT_NE(c.until_release().find(
                  "System is not in default-sdr mode, please trigger \ninstall commit sdr \nto proceed with commit\n"),
              std::string::npos);

    // The SDR's own commit locks the plane with the commit's action.
    c.start("install commit SDR");
    // (The daemon releases the lock when it goes active: the lock is the
    // first request that sets it.)
    std::optional<simcommon::Json> lock = plane_request(
        r, "sdr_check_n_set_op", [](const simcommon::Json &e) { return e["fields"]["set"].as_int() == 1; });
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ((*lock)["fields"]["action"].as_int(), 4) << lock->dump();
    EXPECT_EQ((*lock)["fields"]["hdr"]["sdr_name"].as_string(), "sdr1") << lock->dump();
    std::string banner = e2e::console_text(c.next("console"));
    EXPECT_NE(banner.find("Install operation 1 started by operator:\n  install commit SDR"), std::string::npos)
        << banner;
}

} // namespace
