// The main runner (standard output and standard error on two pipes, read
// together, one 360-second budget for the whole command) and the runner of
// commands that carry a secret.
#include "icu_internal.h"
#include "inst_runcmd.h"
#include "inst_runcmd_spawn.h"
#include "inst_safety.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/wait.h>

namespace
{

constexpr size_t CMD_BUF = 10240;

std::atomic<bool> g_quiet{false};

// The length of the output as callers get it: without the final line end of
// the whole output.
size_t output_length(const icu::PipedResult &r)
{
    size_t len = r.out_total;
    if (len > 0 && (r.out_last == '\n' || r.out_last == '\r'))
        --len;
    return len;
}

// The output into the caller's buffer (which kept as many bytes as it
// holds). False when it does not fit: the caller then gets "" and never a
// part of the output.
bool deliver(const icu::PipedResult &r, char *out, uint32_t size)
{
    if (out == nullptr || size == 0)
        return true;
    out[0] = '\0';
    const size_t len = output_length(r);
    if (len > static_cast<size_t>(size) - 1) {
        ICU_ERR("Cmd output of %zu bytes does not fit the %u-byte buffer\n", len, size);
        return false;
    }
    std::memcpy(out, r.out.data(), len);
    out[len] = '\0';
    return true;
}

// The 64-bit result of a run, with its exit status logged.
uint64_t run_result(const icu::PipedResult &r)
{
    if (!r.started || r.status < 0)
        return RC_INSTLIB_FAILED;
    uint64_t rc = r.read_error ? RC_INSTLIB_FAILED : 0;
    if (WIFEXITED(r.status)) {
        ICU_LOG("Cmd exited. Waitpid status = 0x%04X, Exit status = %d\n", r.status, WEXITSTATUS(r.status));
        if (WEXITSTATUS(r.status) != 0)
            rc = RC_INSTLIB_FAILED;
    } else {
        ICU_ERR("Cmd killed by signal. Waitpid status = 0x%04X\n", WTERMSIG(r.status));
        rc = RC_INSTLIB_FAILED;
    }
    if (r.timed_out) {
        ICU_ERR("INFO: select timed-out. Returning error\n");
        rc = RC_INSTLIB_FAILED;
    }
    return rc;
}

} // namespace

extern "C" void inst_runcmd_nologs(void)
{
    g_quiet.store(true);
}

namespace
{

// The main runner on a ready command, keeping keep_out bytes of its standard
// output (and keep_err of its standard error in *err instead of the log).
uint64_t run_main(const char *cmd, size_t keep_out, size_t keep_err, std::string *err, icu::PipedResult &r)
{
    // A quiet run logs neither the command nor its output; a command that
    // carries a secret logs nothing it prints either.
    const bool quiet = g_quiet.exchange(false);
    const bool secret = inst_cmd_carries_secret(cmd) != 0;
    if (!quiet && !secret)
        ICU_LOG("\nRun cmd >> %s\n", cmd);
    icu::PipedRun run;
    run.cmd = cmd;
    run.keep_out = keep_out;
    run.log_out = !quiet && !secret;
    run.log_err = !secret;
    run.keep_err = secret ? 0 : keep_err;
    r = icu::run_piped(run);
    if (err != nullptr)
        *err = std::move(r.err);
    return run_result(r);
}

} // namespace

uint64_t icu::runcmd_outbuff(const char *cmd, char *out, uint32_t size, size_t keep_err, std::string *err)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    icu::PipedResult r;
    uint64_t rc = run_main(cmd, out != nullptr && size > 0 ? static_cast<size_t>(size) : 0, keep_err, err, r);
    if (!deliver(r, out, size))
        rc = RC_INSTLIB_FAILED;
    return rc;
}

uint64_t icu::runcmd_output(const char *cmd, std::string &out)
{
    icu::PipedResult r;
    uint64_t rc = run_main(cmd, SIZE_MAX, 0, nullptr, r);
    r.out.resize(output_length(r));
    out = std::move(r.out);
    return rc;
}

extern "C" uint64_t inst_runcmd_outbuff(char *out, uint32_t size, const char *fmt, ...)
{
    if (fmt == nullptr) {
        ICU_ERR("%s: NULL command.\n", "inst_runcmd_outbuff");
        return RC_INSTLIB_FAILED;
    }
    char cmd[CMD_BUF];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    if (len < 0 || static_cast<size_t>(len) >= CMD_BUF) {
        ICU_ERR("Command buffer creation failed: %d\n", len);
        return RC_INSTLIB_FAILED;
    }
    return icu::runcmd_outbuff(cmd, out, size, 0, nullptr);
}

extern "C" uint64_t inst_runcmd_output(const char *cmd, char **out)
{
    if (out != nullptr)
        *out = nullptr;
    if (cmd == nullptr || out == nullptr) {
        ICU_ERR("%s: NULL command.\n", "inst_runcmd_output");
        return RC_INSTLIB_FAILED;
    }
    std::string text;
    uint64_t rc = icu::runcmd_output(cmd, text);
    *out = strdup(text.c_str());
    if (*out == nullptr) {
        ICU_ERR("ERROR: Unable to allocate memory %d(%s)\n", errno, strerror(errno));
        return RC_INSTLIB_FAILED;
    }
    return rc;
}

extern "C" int wsystem_secret(const char *cmd, const char *secret)
{
    if (cmd == nullptr || secret == nullptr) {
        ICU_ERR("%s : Command argument is NULL\n", "wsystem_secret");
        return -1;
    }
    icu::PipedRun run;
    run.cmd = cmd;
    run.log_out = false;
    run.log_err = false;
    run.time_limit = false;
    run.with_secret = true;
    run.secret = secret;
    icu::PipedResult r = icu::run_piped(run);
    if (!r.started || r.status < 0)
        return -1;
    if (WIFEXITED(r.status))
        return r.status;
    ICU_ERR("Cmd killed by signal. Waitpid status = 0x%04X\n", WIFSIGNALED(r.status) ? WTERMSIG(r.status) : r.status);
    return -1;
}
