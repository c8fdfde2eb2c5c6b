// Scripted answers of the package check's library calls (linked with
// -Wl,--wrap): a call whose answer is not scripted reaches the real one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace prepwrap
{
// What the file-type query answers for a cache file name.
struct Kind {
    uint32_t type = 8;
    uint32_t second = 0;
    std::string package_type = "SMU";
    std::string os = "ZORV";
    std::vector<std::string> rpms;
    std::string name = "pkg", version = "1.0.0", release = "r1";
};
struct Compat {
    uint32_t ok = 1;
    const char *text = nullptr;
    uint64_t rc = 0;
};
struct Script {
    std::map<std::string, Kind> kinds;      // by file name; others reach the library
    std::map<std::string, uint32_t> iso_vm; // instcomm_get_iso_vm_type by file name
    std::map<std::string, uint32_t> reload; // instcomm_check_reload_type by file name
    std::vector<uint32_t> masks;            // instmgr_calculate_restart_type, one per call in order
    std::optional<uint64_t> check_rc;       // instmgr_compat_check's result
    std::optional<Compat> compat;           // instcomm_pkg_compat_check_iso's verdict
    uint64_t giso_rc = 0;                   // instmgr_process_giso (never the real one)
    uint64_t sp_rc = 0;                     // instmgr_process_sp (never the real one)
    std::vector<std::string> giso_calls, sp_calls;
    // What reached the calls.
    std::vector<std::vector<std::string>> mask_calls;
    std::vector<std::vector<std::string>> check_calls;
    std::vector<uint32_t> compat_counts;
};
extern Script script;
void reset();
} // namespace prepwrap
