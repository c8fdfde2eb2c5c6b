// Start-up of the library (trace buffer, statistics) and the debugging aids
// that go with the install log.
#include "icu_internal.h"
#include "icu_proc.h"
#include "inst_runcmd.h"
#include "inst_safety.h"
#include "noderoot.h"
#include "swd/operand.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// Null until instcomm_util_init has opened the trace buffer.
ringlog_handle_t cu_ringlog_hdl = nullptr;
// Both statistics handles are filled by instcomm_util_init; a failed registration there leaves the
// library running without a registered set.
ship_handle_t icu_rpm_op_counter_hdl = nullptr;
ship_handle_t icu_rpm_op_time_hdl = nullptr;
uint16_t g_inst_common_instagt_su_mode = 0;

namespace
{

// Format identifier of the library's trace points for the trace decoder.
constexpr const char *ICU_TRACE_FORMAT_ID = "5b1c0e2a9d8f4c7e8a6b3d2f1e0c9a87";
// These two codes appear in the log lines of the start-up only; the caller sees the plain value 1
// in both cases.
constexpr uint64_t RC_RINGLOG_OPEN = 0x40101278ca100811ULL;
constexpr uint64_t RC_RINGLOG_CONF = 0x40101278ca100812ULL;

// The names in both tables are padded to 28 characters. Each table has two entries, matching the
// count of 2 given at registration, so a new name needs that count raised too.
const char *const COUNTER_NAMES[] = {"SELF TEST QUERY COUNTER     ", "QUERY FILES IN RPM COUNTER  "};
const char *const HISTOGRAM_NAMES[] = {"SELF TEST QUERY TIME        ", "QUERY FILES IN RPM TIME     "};

} // namespace

// The trace buffer comes first because the later steps depend on it: its handle is what the
// configuration call works on. A null loop is allowed and skips that configuration.
extern "C" uint64_t instcomm_util_init(ringlog_handle_t parent, struct reactor *loop)
{
    uint64_t rc = ringlog_open("instcomm_util", 40000, 888, "libswcommon_ringlog_dir", ICU_TRACE_FORMAT_ID, parent,
                               &cu_ringlog_hdl);
    if (rc != 0) {
        fputs("Failed to open ringlog for instcomm_util lib\n", stderr);
        ICU_ERR("%s: Failed while initialization rc:%ld\n", "instcomm_util_init", static_cast<long>(RC_RINGLOG_OPEN));
        return 1;
    }
    ICU_LOG("ringlog init done for instcomm_util\n");
    if (loop != nullptr) {
        rc = ringlog_enable_configuration(cu_ringlog_hdl, loop);
        if (rc != 0) {
            ICU_ERR("Error ringlog_enable_configuration rc=%d in instcomm_util\n", static_cast<int>(rc));
            ICU_ERR("%s: Failed while initialization rc:%ld\n", "instcomm_util_init",
                    static_cast<long>(RC_RINGLOG_CONF));
            return 1;
        }
    }
    // The root-only scratch directory exists from the start.
    swd::scratch_dir();

    // A failure to register the counters is logged and start-up goes on, whereas a failure of the
    // histograms below becomes the function's result.
    if (ship_register("INSTCOMM_UTIL", program_invocation_short_name, SHIP_KIND_COUNTER, 2, COUNTER_NAMES, 2,
                      &icu_rpm_op_counter_hdl) != 0)
        ICU_ERR("%s: Failed to register SHIP Counter for RPM \n", "instcomm_util_init");
    rc = ship_register("INSTCOMM_UTIL", program_invocation_short_name, SHIP_KIND_HISTOGRAM, 2, HISTOGRAM_NAMES, 2,
                       &icu_rpm_op_time_hdl);
    if (rc != 0) {
        ICU_ERR("%s: Failed to register SHIP Histogram for RPM \n", "instcomm_util_init");
        return rc;
    }
    return 0;
}

// Touches the control files named ringlog.ctrl below dir through a shell pipeline. A directory
// that stat cannot reach is logged and answered with a code of its own before a command is built.
extern "C" uint64_t instcomm_dump_ringlogs(const char *dir)
{
    if (dir == nullptr) {
        ICU_LOG_NULL_ARG();
        return RC_INSTLIB_NULL_ARG;
    }
    struct stat st;
    if (stat(dir, &st) != 0) {
        ICU_LOG("No dumping of %s ringlog (directory not found)\n", dir);
        return icu::RC_MISSING;
    }
    char cmd[4096];
    int n = snprintf(cmd, sizeof cmd, "find %s -name ringlog.ctrl | xargs touch",
                     swd::shell_quote(swd::path_operand(dir)).c_str());
    // snprintf returns the length it needed, so a result of 4096 or more means that the command
    // was cut. It is not run then, since a shortened command could name another path or lose its
    // closing quote.
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd) {
        ICU_ERR("No dumping of %s ringlog (directory name too long)\n", dir);
        return RC_INSTLIB_FAILED;
    }
    int status = icu::run_shell(cmd);
    if (status != 0)
        ICU_ERR("unable to grab install ringlog ctrl files rc=%ld\n", static_cast<long>(status));
    // The status is widened with its sign: -1 becomes 0xffffffffffffffff and stays nonzero, while
    // an exit status of 1 stays 1.
    return static_cast<uint64_t>(static_cast<int64_t>(status));
}

extern "C" void instcomm_dump_file_to_trace(const char *title, const char *path)
{
    FILE *f = path != nullptr ? fopen(path, "re") : nullptr;
    if (f == nullptr) {
        ICU_ERR("Error opening %s for including in ringlog (%s)\n", path != nullptr ? path : "(null)", strerror(errno));
        return;
    }
    ICU_LOG("%s:\n", title != nullptr ? title : "");
    char line[512];
    // A line longer than 511 characters arrives in several pieces, each logged as an entry of its
    // own with the indent repeated.
    while (fgets(line, sizeof line, f) != nullptr)
        ICU_LOG("  %s", line);
    fclose(f);
}

// The cleaning is done by the shell function clear_install_logs, which the text from
// swtasks_sh_source makes available in the same command. The directory is quoted so that blanks or
// shell characters in it stay part of one argument.
extern "C" uint64_t instcomm_clear_install_logs(const char *dir)
{
    if (dir == nullptr) {
        ICU_ERR("ERROR: NULL pointer passed\n");
        return 1;
    }
    uint64_t rc = inst_runcmd_outbuff(nullptr, 0, "%s clear_install_logs %s ", swd::swtasks_sh_source().c_str(),
                                      swd::shell_quote(dir).c_str());
    if (rc != 0)
        ICU_ERR("WARNING: clear_install_logs run is not clean \n");
    else
        ICU_LOG("clear install logs done successfuly\n");
    return rc;
}

// Behaves like strdup for the caller, who owns the copy, and accepts null. The log entry is a side
// effect: if the log cannot be opened, the copy is returned all the same.
extern "C" char *instcomm_track_STRDUP(const char *func, int line, const char *text)
{
    if (text == nullptr)
        return nullptr;
    char *copy = strdup(text);
    if (FILE *f = fopen(swd::root_path("/var/log/inst_strdup_log").c_str(), "ae")) {
        fprintf(f, "[STRDUP] %lx %s %d, %s\n", reinterpret_cast<unsigned long>(copy), func != nullptr ? func : "", line,
                copy != nullptr ? copy : "");
        fclose(f);
    }
    return copy;
}

// Joins the lines into one heap text that the caller frees. The result is 0 on each path, also
// when memory runs out, so the caller should preset *out to null and test that instead.
extern "C" uint64_t instcomm_get_build_info(const instcomm_build_info_t *info, char **out)
{
    if (info == nullptr || out == nullptr)
        return 0;
    // Starts at 1 for the terminator and adds one byte per line for its newline. The lines "ab"
    // and null need 1 + 3 + 1 = 5 bytes: "ab", two newlines and the terminator. The copy loop must
    // treat null the same way, as an empty line, or it would not fit this size.
    size_t size = 1;
    for (uint32_t i = 0; i < info->count; ++i)
        size += (info->lines[i] != nullptr ? std::strlen(info->lines[i]) : 0) + 1;
    char *text = static_cast<char *>(malloc(size));
    if (text == nullptr)
        return 0;
    size_t pos = 0;
    for (uint32_t i = 0; i < info->count; ++i) {
        const char *l = info->lines[i] != nullptr ? info->lines[i] : "";
        size_t len = std::strlen(l);
        std::memcpy(text + pos, l, len);
        pos += len;
        text[pos++] = '\n';
    }
    text[pos] = '\0';
    *out = text;
    return 0;
}
