// Start-up of the rpm parts of libpkgmeta (trace buffer, statistics, card-type
// texts) and access to the packaging-format record.
#include "instcomm_rpm_internal.h"

#include "instcomm_arch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Sets up the trace ringlog, two statistics groups and the card-type texts, and gives access to
// the shared packaging-format record. instcomm_rpm_lib_init runs the set-up steps in that order,
// and a failing step does not stop the later ones. The handles and texts are kept in globals. The
// format functions work on g_inst_pkg_fmt_info, either copying from it or handing out its address.
ship_handle_t rpm_op_counter_hdl = nullptr;
ship_handle_t rpm_op_time_hdl = nullptr;
char *rpm_card_type_str[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
// Each thread has its own buffer, so concurrent operations do not overwrite one another's text.
__thread char rpm_debug_info_g[RPM_DEBUG_INFO_LEN];

namespace
{

constexpr const char *RPM_TRACE_FORMAT_ID = "6cb67ccad2578f9876c8f41d8202ce74";

// Item names of the statistics groups, padded with blanks to a fixed width.
const char *const ITEM_NAMES[] = {"INSTALL",    "ERASE",     "QUERY",         "VERIFY",   "INIT DB",
                                  "REBUILD DB", "VERIFY DB", "QUERY PKG CNT", "QUERY ALL"};
constexpr uint32_t ITEM_COUNT = sizeof(ITEM_NAMES) / sizeof(ITEM_NAMES[0]);

// "INSTALL COUNTER" has 15 characters and gets 12 blanks to reach width 27. The pointer is taken
// after the resize, which may move the string's storage. On failure the handle is reset to null.
uint64_t register_group(uint32_t kind, const char *suffix, size_t width, ship_handle_t *out)
{
    std::string names[ITEM_COUNT];
    const char *ptrs[ITEM_COUNT];
    for (uint32_t i = 0; i < ITEM_COUNT; ++i) {
        names[i] = std::string(ITEM_NAMES[i]) + " " + suffix;
        names[i].resize(width, ' ');
        ptrs[i] = names[i].c_str();
    }
    uint64_t rc = ship_register("RPM_LIB", program_invocation_short_name, kind, 2, ptrs, ITEM_COUNT, out);
    if (rc != 0)
        *out = nullptr;
    return rc;
}

const char *const CARD_TYPES[] = {"rp", "drp", "lc", "sc", "sp"};

} // namespace

// Failure to open is reported on stderr because there is no ringlog to write to. Without a loop,
// configuration is skipped and the call still succeeds.
extern "C" uint64_t instcomm_rpm_ringlog_init(ringlog_handle_t trace_ctx, struct reactor *loop)
{
    if (ringlog_open("instcomm_rpm", 32768, 685, "libpkgmeta_ringlog_dir", RPM_TRACE_FORMAT_ID, trace_ctx,
                     &instcomm_rpm_ringlog_hdl_g) != 0) {
        std::fputs("RPM library ringlog initialization: unable to open ringlog!\n", stderr);
        return irpm::RC_RINGLOG;
    }
    IRPM_LOG("RPM library ringlog initialization succeeded!\n");
    if (loop == nullptr)
        return 0;
    uint64_t rc = ringlog_enable_configuration(instcomm_rpm_ringlog_hdl_g, loop);
    if (rc != 0)
        std::fprintf(stderr, "Error ringlog_enable_configuration rc=%ld on rpm\n", static_cast<long>(rc));
    return rc;
}

extern "C" uint64_t instcomm_rpm_lib_init(ringlog_handle_t trace_ctx, struct reactor *loop)
{
    instcomm_rpm_ringlog_init(trace_ctx, loop);
    register_group(1, "COUNTER", 27, &rpm_op_counter_hdl);
    // The result of this registration alone becomes the return value.
    uint64_t rc = register_group(31, "TIME", 23, &rpm_op_time_hdl);
    for (size_t i = 0; i < 5; ++i) {
        // Filling only empty slots keeps a repeated call from leaking the earlier copies.
        if (rpm_card_type_str[i] == nullptr)
            rpm_card_type_str[i] = strdup(CARD_TYPES[i]);
    }
    return rc;
}

extern "C" void instcomm_rpm_set_pkg_fmt_info(const inst_pkg_fmt_info_t *info)
{
    instcomm_pkg_fmt_store(info, UINT32_MAX);
}

extern "C" void instcomm_rpm_get_pkg_fmt_info(inst_pkg_fmt_info_t *info)
{
    // The global record may be passed in by a caller holding the pointer from
    // instcomm_rpm_set_async_options. Copying it onto itself would give snprintf overlapping
    // buffers, which is undefined.
    if (info == nullptr || info == &g_inst_pkg_fmt_info)
        return;
    info->is_new_pkg_fmt = g_inst_pkg_fmt_info.is_new_pkg_fmt;
    // Copies at most 15 characters and always terminates them; the async options are not copied.
    std::snprintf(info->pkg_fmt_ver, sizeof info->pkg_fmt_ver, "%.15s", g_inst_pkg_fmt_info.pkg_fmt_ver);
}

// Returns the shared record itself, not a copy, so the caller must not free it and sees later
// changes.
extern "C" inst_pkg_fmt_info_t *instcomm_rpm_set_async_options(uint32_t option1, uint32_t option2)
{
    g_inst_pkg_fmt_info.async_opt1 = option1;
    g_inst_pkg_fmt_info.async_opt2 = option2;
    return &g_inst_pkg_fmt_info;
}
