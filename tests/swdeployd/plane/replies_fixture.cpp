/*
 * Records what reply callbacks ask of the daemon instead of carrying it out, by way of the
 * linker's __real_/__wrap_ naming. Posts pass a guard first: with event_sent already 1 a call
 * returns 1 and leaves posted alone. RepliesTest::SetUp empties the recording variables, but not
 * base_checks, which a test fills before its callback runs.
 */
#include "replies_fixture.hpp"

namespace repliestest
{
std::vector<uint32_t> posted;
std::vector<std::pair<uint32_t, uint32_t>> faults;
std::vector<std::string> zorv_checks;
int disk_prechecks = 0;
std::map<std::string, int> base_checks;
} // namespace repliestest

using namespace repliestest;

extern "C" int32_t __real_instmgr_fsm_post_guarded(const char *, int, instmgr_fsm_poster_t, uint32_t);
extern "C" int32_t __wrap_instmgr_fsm_post_guarded(const char *, int, instmgr_fsm_poster_t, uint32_t event)
{
    // The one-event-per-state guard as the machine's poster keeps it.
    if (gl.fctx != nullptr) {
        if (gl.fctx->event_sent != 0)
            return 1;
        gl.fctx->event_sent = 1;
    }
    posted.push_back(event);
    return 0;
}
extern "C" void __wrap_instmgr_fm_fault(uint32_t nodeid, uint32_t declare)
{
    faults.emplace_back(nodeid, declare);
}
extern "C" uint64_t __wrap_instmgr_install_disk_space_precheck_zorv(const char *text)
{
    zorv_checks.emplace_back(text != nullptr ? text : "<null>");
    return 0;
}
extern "C" uint64_t __wrap_is_base_pkg_for_smu(const char *pkg, const char *, uint32_t *is_base)
{
    auto it = base_checks.find(pkg);
    // A package the test did not list counts as 0, not a base.
    int v = it != base_checks.end() ? it->second : 0;
    *is_base = v == 1 ? 1 : 0;
    return v < 0 ? 1 : 0;
}
extern "C" void __wrap_instmgr_start_disk_space_precheck(void)
{
    ++disk_prechecks;
}
