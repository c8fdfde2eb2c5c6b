// wsystem_debug (standard error kept for the log of a failure) and
// wsystem_wrap, the body of the worker threads in which rpm commands run.
#include "icu_internal.h"
#include "icu_proc.h"
#include "inst_runcmd.h"
#include "inst_runcmd_spawn.h"
#include "inst_safety.h"
#include "instcomm_rpmdb.h"
#include "noderoot.h"
#include "swd/cptr.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

constexpr uint64_t SEC_NS = 1000000000ULL;
// Standard error kept for the log of a failed command.
constexpr size_t KEEP_ERR = 1 << 20;

// Logs the standard error of a failed command line by line, as the lines
// were written (each with its line end).
void print_err_text(const std::string &text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        ICU_LOG("%s\n", text.substr(pos, end - pos).c_str());
        pos = end;
    }
}

void print_err_file(const char *path)
{
    swd::FilePtr f(fopen(path, "re"));
    if (!f) {
        ICU_ERR("%s: Failed to open %s\n", "print_err_file", path);
        return;
    }
    char line[1024];
    while (fgets(line, sizeof line, f.get()) != nullptr)
        ICU_LOG("%s\n", line);
}

uint64_t run_wrapped(const wsystem_wrap_arg_t *a)
{
    if (a->debug)
        return wsystem_debug(a->cmd, nullptr);
    return static_cast<uint64_t>(static_cast<int64_t>(wsystem_popen(a->cmd, nullptr)));
}

} // namespace

extern "C" uint64_t wsystem_debug(const char *cmd, const char *out_file)
{
    if (cmd == nullptr)
        return RC_INSTLIB_FAILED;
    const bool secret = inst_cmd_carries_secret(cmd) != 0;
    if (out_file == nullptr) {
        // The runner reads standard error on its pipe: it is kept there and
        // logged only when the command fails.
        std::string err;
        uint64_t rc = icu::runcmd_outbuff(cmd, nullptr, 0, KEEP_ERR, &err);
        if (rc != 0 && !secret) {
            ICU_ERR("%s: Printing error log\n", "wsystem_debug");
            print_err_text(err);
        }
        return rc;
    }
    // wsystem_popen reads only standard output: standard error goes to a new
    // file of the root-only scratch directory (one per call).
    swd::ScratchFile err_file("std_err.log");
    if (!err_file.ok()) {
        ICU_ERR("ERROR: %s: no scratch file for standard error\n", "wsystem_debug");
        return RC_INSTLIB_FAILED;
    }
    std::string ext = std::string(cmd) + " 2>" + swd::shell_quote(err_file.path());
    uint64_t rc = static_cast<uint64_t>(static_cast<int64_t>(wsystem_popen(ext.c_str(), out_file)));
    if (rc != 0 && !secret) {
        ICU_ERR("%s: Printing error log\n", "wsystem_debug");
        print_err_file(err_file.path().c_str());
    }
    return rc;
}

extern "C" void *wsystem_wrap(void *arg)
{
    auto *a = static_cast<wsystem_wrap_arg_t *>(arg);
    if (a == nullptr || a->cmd == nullptr)
        return reinterpret_cast<void *>(static_cast<uintptr_t>(RC_INSTLIB_FAILED));
    icu::set_wrap(a);
    uint64_t rc = 0;
    if (inst_marker_exists("/tmp/inst_ut_fail_command")) {
        ICU_LOG("stalling rpm command for 300s\n");
        unlink(swd::root_path("/tmp/inst_ut_fail_command").c_str());
        icu::wrap_sleep(300 * SEC_NS);
        icu::set_wrap(nullptr);
        return nullptr;
    }
    rc = run_wrapped(a);
    if (rc != 0 && !icu::wrap_aborted()) {
        ICU_ERR("RPM command failed to execute. Retrying\n");
        uint32_t in_use = 0;
        uint64_t sane = instcomm_check_rpmdb_sanity(&in_use);
        if (sane == 0) {
            uint64_t again = run_wrapped(a);
            if (again == 0)
                ICU_LOG("RPM executed successfully on retry\n");
            else
                ICU_ERR("RPM command failed to execute. Retrying\n");
            rc = again;
        } else if (in_use) {
            ICU_ERR("RPMDB in use. Delay and retry\n");
            icu::wrap_sleep(SEC_NS);
        }
    }
    icu::set_wrap(nullptr);
    return reinterpret_cast<void *>(static_cast<uintptr_t>(rc));
}
