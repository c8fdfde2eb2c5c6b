// The node's checks and queries: the free space of /install and the scratch
// directories, the restart types of packages and the dry run of their erase,
// the self-test of the software against the SDR's profile.
#include "node_ops.hpp"

#include "activeview.h"
#include "inst_safety.h"
#include "instcomm_disk.h"
#include "instcomm_rpm_cache.h"
#include "instcomm_verify.h"
#include "node_ops_parts.hpp"
#include "swd/cptr.hpp"

#include <cstdio>
#include <cstring>
#include <set>
#include <unistd.h>

namespace swagent
{

using parts::rpm_message;
using parts::take;

// The issu bit 0x20 is added only to types that already accept a reload or more: "proc" without
// issu gives 0x1e, "reboot" with issu gives 0x3c, and "manual-reload" stays 0x04 whatever the
// method.
uint32_t restart_mask_of(const std::string &type, const std::string &method)
{
    uint32_t issu = method == "issu" ? 0x20u : 0u;
    if (type == "dependent" || type == "proc")
        return 0x02u | 0x04u | 0x08u | 0x10u | issu;
    if (type == "reboot")
        return 0x04u | 0x08u | 0x10u | issu;
    if (type == "manual-reload")
        return 0x04u;
    return 0;
}

// An empty result means the query failed, which keeps it apart from a full disk that reports 0.
std::optional<uint64_t> RootNodeOps::free_install_kb()
{
    uint32_t kb = 0;
    if (instcomm_get_avail_disk_space_in_kb("/install", &kb) != 0)
        return std::nullopt;
    return kb;
}

uint64_t RootNodeOps::check_scratch_space(std::string *text)
{
    // The first directory that fails ends the check, so the text names that one alone; when both
    // pass, the text is left untouched.
    for (const char *dir : {"/var/log", "/tmp"}) {
        char msg[512] = "";
        if (uint64_t rc = instcomm_check_and_report_disk_space_err(dir, msg, sizeof msg); rc != 0) {
            *text = msg;
            return rc;
        }
    }
    return 0;
}

uint64_t RootNodeOps::restart_mask(const std::vector<std::string> &names, uint32_t *mask, std::string *text)
{
    std::set<std::string> active;
    for (const std::string &e : split_ldpath(active_ldpath()))
        active.insert(e);
    // Starts with every bit restart_mask_of can return, and each active package narrows it: 0x1e
    // and 0x3c leave 0x1c. One package of absent or unknown type brings the mask to 0.
    uint32_t m = 0x3e;
    std::vector<std::string> removing;
    for (const std::string &n : names) {
        if (active.count(n) == 0)
            continue; // not on this node: no constraint
        char *type = nullptr, *method = nullptr;
        get_rpm_field(n.c_str(), "restarttype", 1, &type, nullptr);
        get_rpm_field(n.c_str(), "installmethod", 1, &method, nullptr);
        // take frees both strings and turns a field left null into "", which counts as an unknown
        // type.
        m &= restart_mask_of(take(type), take(method));
        removing.push_back(n);
    }
    *mask = m;
    if (removing.empty())
        return 0;
    // With --test rpm only checks and erases nothing. All packages go in one call, so those that
    // need each other do not block the erase.
    std::vector<std::string> argv = {"rpm", "-e", "--test", "--"};
    argv.insert(argv.end(), removing.begin(), removing.end());
    std::string out;
    if (run_program(argv, &out) != 0) {
        *text = "E:" + rpm_message(out) + ";";
        return kRcFailed;
    }
    return 0;
}

uint64_t RootNodeOps::self_test(const std::string &master, const std::string &local, std::string *report, bool *anomaly)
{
    wirec_inst_sw_profile_sdr_ext m, l;
    // Zeroed because both are freed at the end, even when the master is empty and never decoded.
    std::memset(&m, 0, sizeof m);
    std::memset(&l, 0, sizeof l);
    bool have_master = !master.empty() && wirec_inst_sw_profile_sdr_ext_decode_ext(&m, master.data(), master.size(),
                                                                                   wirec_plain_alloc, nullptr, 0) == 0;
    wirec_inst_sw_profile_sdr_ext_decode_ext(&l, local.data(), local.size(), wirec_plain_alloc, nullptr, 0);
    inst_verify_info_t info;
    std::memset(&info, 0, sizeof info);
    char path[4096] = "";
    swd::FilePtr file;
    // Without a scratch file the test still runs, but the report gets nothing.
    if (report) {
        int fd = inst_scratch_mkstemp("swagent_verify", path, sizeof path);
        if (fd >= 0)
            file.reset(::fdopen(fd, "w+"));
        info.report = file.get();
        info.report_on = file ? 1 : 0;
        info.vm_type = 3;
    }
    // A master that is empty or does not decode is passed as null.
    uint64_t rc =
        instcomm_do_self_test(have_master ? &m : nullptr, &l, nullptr, report && file ? &info : nullptr, 0, 0);
    if (anomaly)
        *anomaly = instcomm_is_anomoly_found() != 0;
    if (report && file) {
        // The test wrote through this same stream, so it is flushed and rewound before its text is
        // appended to the report.
        std::fflush(file.get());
        std::rewind(file.get());
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0)
            report->append(buf, n);
        ::unlink(path);
    }
    wirec_inst_sw_profile_sdr_ext_free_ext(&m, wirec_plain_free, nullptr, 0);
    wirec_inst_sw_profile_sdr_ext_free_ext(&l, wirec_plain_free, nullptr, 0);
    return rc;
}

} // namespace swagent
