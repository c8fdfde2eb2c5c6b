/* Shell-command runners and thread creation.
 *
 * | runner              | runs with                        | gives back                       | limit |
 * | wsystem             | /bin/bash -c, own process group  | 0, raw wait status or -1         | none  |
 * | wsystem_secret      | shell (below), own process group | raw wait status or -1            | none  |
 * | wsystem_popen       | the system shell, output pipe    | wait status; output to a file    | none  |
 * | inst_runcmd_buffer  | the system shell                 | 64-bit result, whole output      | none  |
 * | inst_runcmd         | printf format, system shell      | 64-bit result, output appended   | none  |
 * | inst_runcmd_outbuff | printf format, shell (below),    | 64-bit result, stdout appended,  | 360 s |
 * |                     | stdout and stderr on pipes       | stderr logged                    |       |
 *
 * "shell (below)": /bin/sh -c, or /bin/bash -c for a command that uses what
 * only bash knows (source, [[ ]], brace expansions and ${...}, &>, here
 * strings, process substitution, pipefail, bash variables, echo with
 * backslashes); the child is started with posix_spawn.
 *
 * 64-bit results are 0 or 0x40101278ca100801. An output that does not fit the
 * caller's buffer is a failure and leaves the buffer "": no caller acts on
 * a part of an output. A caller whose command may validly answer at any
 * length takes the whole output: inst_runcmd_buffer, or inst_runcmd_output
 * (the main runner's contract, below). Outside text in a command goes
 * through inst_shell_quote (inst_safety.h).
 *
 * Secrets: a command that needs one (the password of a remote source) runs
 * through wsystem_secret, which hands the secret over on an inherited
 * descriptor and logs nothing of the command or of what it prints; the secret
 * never stands on a command line. Commands that name the download script
 * ("swfetch.sh") are never logged by any runner either. */
#ifndef SWD_SWCOMMON_INST_RUNCMD_H
#define SWD_SWCOMMON_INST_RUNCMD_H

#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Starts a detached thread with SIGRTMIN+6 and SIGRTMIN+10 blocked (they stay
 * blocked in the calling thread too). 0 or an errno value. */
int inst_pthread_create(void *(*start)(void *), void *arg);

int wsystem(const char *cmd);
void instcomm_parent_signal_handler(int sig, siginfo_t *info, void *uctx);
void instcomm_child_signal_handler(int sig, siginfo_t *info, void *uctx);

int wsystem_popen(const char *cmd, const char *out_file);
/* Replaces the file's content with the text; 0 or -1. */
int write_file(const char *text, const char *path);

/* Runs a command that needs a secret. The secret (at most 4096 bytes) is
 * written to a pipe whose read end the command has as descriptor 3, named by
 * the environment variable SWD_SECRET_FD; the command reads it to the end of
 * file. Standard output and standard error are read and dropped: neither they
 * nor the command reach a log. Returns the wait status of an exited command,
 * -1 when it could not run or was killed by a signal. */
int wsystem_secret(const char *cmd, const char *secret);

uint64_t inst_runcmd_buffer(const char *cmd, char **out);
uint64_t inst_runcmd(char *out, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* The next inst_runcmd_outbuff logs neither its command nor its output. */
void inst_runcmd_nologs(void);
uint64_t inst_runcmd_outbuff(char *out, uint32_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* inst_runcmd_outbuff on a ready command (of any length), with its whole
 * standard output (without the final line end) in a new heap text that the
 * caller frees; *out is "" for a command that prints nothing and NULL only
 * when nothing could be allocated. */
uint64_t inst_runcmd_output(const char *cmd, char **out);

/* Runs the command with its standard error kept for the log when it fails. */
uint64_t wsystem_debug(const char *cmd, const char *out_file);

/* Argument of wsystem_wrap. The creator zeroes the record, sets cmd and
 * debug, keeps it for the thread's life and frees it after joining. The
 * other fields belong to the library. */
typedef struct wsystem_wrap_arg {
    char *cmd;
    uint32_t debug;   /* non-zero: run through wsystem_debug, else wsystem_popen */
    uint32_t aborted; /* set by wsystem_wrap_abort */
    int32_t cmd_pgid; /* process group of the command running now, 0 when none */
} wsystem_wrap_arg_t;

/* Thread body: runs the record's command (once more after a failure when the
 * rpm database checks as usable) and ends with its 64-bit result as the
 * thread's value. */
void *wsystem_wrap(void *arg);

/* Ends a wsystem_wrap thread early, for a creator whose deadline has passed:
 * kills the command's whole process group and cuts short the thread's waits,
 * so that the thread ends by itself and can be joined. The thread is never
 * cancelled. Safe to call at any time while the record lives. */
void wsystem_wrap_abort(wsystem_wrap_arg_t *arg);

#pragma GCC visibility pop
#ifdef __cplusplus
}

#include <cstdlib>
#include <string>

/* A whole-output runner's heap text taken into a string. */
inline uint64_t inst_runcmd_into(uint64_t (*runner)(const char *, char **), const std::string &cmd, std::string &out)
{
    char *text = nullptr;
    uint64_t rc = runner(cmd.c_str(), &text);
    out.assign(text != nullptr ? text : "");
    std::free(text);
    return rc;
}

/* inst_runcmd_buffer and inst_runcmd_output into a string. */
inline uint64_t inst_runcmd_buffer(const std::string &cmd, std::string &out)
{
    return inst_runcmd_into(inst_runcmd_buffer, cmd, out);
}
inline uint64_t inst_runcmd_output(const std::string &cmd, std::string &out)
{
    return inst_runcmd_into(inst_runcmd_output, cmd, out);
}
#endif
#endif
