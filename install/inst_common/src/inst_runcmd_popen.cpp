// The runners that read a command's output through the system shell:
// wsystem_popen, inst_runcmd_buffer and inst_runcmd.
#include "icu_internal.h"
#include "icu_proc.h"
#include "inst_runcmd.h"
#include "inst_runcmd_spawn.h"
#include "inst_safety.h"
#include "swd/files.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Reads until end of file (a read error also ends the reading).
template <typename Fn> void read_all(int fd, size_t block, Fn &&on_block)
{
    std::string buf(block, '\0');
    for (;;) {
        ssize_t n = read(fd, buf.data(), block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        if (!on_block(buf.data(), static_cast<size_t>(n)))
            return;
    }
}

int write_file_impl(const char *text, const char *path, bool log_text)
{
    if (text == nullptr || path == nullptr)
        return -1;
    // A file is replaced whole (temporary file, flush, rename), so a failure
    // leaves the old content; what is not a plain file (a device, a pipe, a
    // link) is written in place. Either way a failed write, flush or close
    // fails the call.
    struct stat st;
    bool ok = false;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        if (FILE *f = fopen(path, "we")) {
            ok = fputs(text, f) >= 0 && fflush(f) == 0;
            ok = fclose(f) == 0 && ok;
        }
    } else {
        ok = swd::atomic_write_file(path, text, 0644) == 0;
    }
    if (!ok) {
        ICU_ERR("%s: Writing to file failed\n", "write_file");
        return -1;
    }
    if (log_text)
        ICU_LOG("%s: Command %s written to %s\n", "write_file", text, path);
    return 0;
}

} // namespace

extern "C" int write_file(const char *text, const char *path)
{
    return write_file_impl(text, path, true);
}

extern "C" int wsystem_popen(const char *cmd, const char *out_file)
{
    if (cmd == nullptr)
        return -1;
    fflush(nullptr);
    icu::ShellReader reader;
    if (!reader.start(cmd))
        return -1;
    std::string output;
    read_all(reader.fd(), 4096, [&](const char *d, size_t n) {
        output.append(d, n);
        return true;
    });
    int status = reader.finish();
    const bool secret = inst_cmd_carries_secret(cmd);
    if (!secret) {
        ICU_LOG("%s: Command = %s. Return = %d\n", "wsystem_popen", cmd, status);
        ICU_LOG("%s: Output = %s\n", "wsystem_popen", output.c_str());
    }
    if (out_file != nullptr) {
        int w = write_file_impl(output.c_str(), out_file, !secret);
        if (w != 0 && status == 0)
            return w;
    }
    return status;
}

extern "C" uint64_t inst_runcmd_buffer(const char *cmd, char **out)
{
    if (cmd == nullptr || out == nullptr)
        return RC_INSTLIB_FAILED;
    if (!inst_cmd_carries_secret(cmd))
        ICU_LOG("INFO: Run cmd -> %s\n", cmd);
    icu::ShellReader reader;
    if (!reader.start(cmd))
        return RC_INSTLIB_FAILED;
    bool alloc_failed = false;
    size_t total = 0;
    read_all(reader.fd(), 4096, [&](const char *d, size_t n) {
        char *grown = static_cast<char *>(realloc(*out, total + n + 1));
        if (grown == nullptr) {
            ICU_ERR("ERROR: Unable to allocate memory %d(%s)\n", errno, strerror(errno));
            alloc_failed = true;
            return false;
        }
        std::memcpy(grown + total, d, n);
        total += n;
        grown[total] = '\0';
        *out = grown;
        return true;
    });
    int status = reader.finish();
    if (status < 0) {
        ICU_ERR("ERROR: failed pclose due to %s\n", strerror(errno));
        ICU_ERR("Cmd exited with 0x%lx\n", ~0UL);
        return RC_INSTLIB_FAILED;
    }
    unsigned long value;
    if (WIFEXITED(status)) {
        ICU_LOG("Command exited with status %d\n", WEXITSTATUS(status));
        value = static_cast<unsigned long>(WEXITSTATUS(status));
    } else {
        if (WIFSIGNALED(status))
            ICU_LOG("Command terminated due to signal %d\n", WTERMSIG(status));
        value = static_cast<unsigned long>(status);
    }
    ICU_LOG("Cmd exited with 0x%lx\n", value);
    return value == 0 && !alloc_failed ? 0 : RC_INSTLIB_FAILED;
}

uint64_t icu::runcmd_popen(const char *cmd, std::string &out)
{
    out.clear();
    const bool secret = inst_cmd_carries_secret(cmd);
    if (!secret)
        ICU_LOG("Run cmd -> %s\n", cmd);
    errno = 0;
    icu::ShellReader reader;
    if (!reader.start(cmd))
        return RC_INSTLIB_FAILED;
    // Each block is taken as a string (up to a NUL byte in it).
    read_all(reader.fd(), 4095, [&](const char *d, size_t n) {
        out.append(d, strnlen(d, n));
        return true;
    });
    int status = reader.finish();
    ICU_LOG("Cmd exited with 0x%02x\n", status);
    if (!secret)
        ICU_LOG("Output = %s\n", out.c_str());
    return status == 0 ? 0 : RC_INSTLIB_FAILED;
}

extern "C" uint64_t inst_runcmd(char *out, uint32_t size, const char *fmt, ...)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    if (fmt == nullptr)
        return RC_INSTLIB_FAILED;
    char cmd[4096];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    if (len < 0 || static_cast<size_t>(len) >= sizeof cmd) {
        ICU_ERR("Command buffer limit exceeded.\n");
        return RC_INSTLIB_FAILED;
    }
    std::string text;
    uint64_t rc = icu::runcmd_popen(cmd, text);
    if (out == nullptr || size == 0)
        return rc;
    // An output that does not fit is a failure, and the caller gets "" rather
    // than a part of it.
    if (text.size() >= size) {
        ICU_ERR("Cmd output does not fit the %u-byte buffer\n", size);
        return RC_INSTLIB_FAILED;
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return rc;
}
