/* Preloaded by tools/coverage into every test process. Each process writes
 * its gcov counts into a tree of its own under $SWD_COVERAGE_DIR (named by
 * its pid), so that processes never merge into the same files: one killed
 * while writing spoils only its own counts. And _exit and _Exit write the
 * counts (all the process's instrumented objects) before the process ends, as
 * a normal exit does. So does SIGTERM in a process that leaves it at its
 * default action (the install manager daemon, which the router's supervisor
 * ends with SIGTERM): the counts are written, then the signal ends the process
 * as it would have. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern void __gcov_dump(void);

/* Runs on the thread the signal came to, mostly the main thread waiting in
 * its loop. Writing the counts is not async-signal-safe: a process that takes
 * the signal inside malloc or stdio may hang here, and then ends by the
 * SIGKILL that follows an unanswered SIGTERM, as it would have without the
 * handler. */
static void dump_then_end(int sig)
{
    int saved = errno;
    __gcov_dump();
    /* SA_RESETHAND put the default action back; the signal is delivered
     * again when the handler returns, or at once. */
    raise(sig);
    errno = saved;
}

/* Only where SIGTERM is at its default action when the program starts: a
 * program that handles SIGTERM itself replaces this handler (or blocks the
 * signal and reads it), and one started with SIGTERM ignored keeps that. */
__attribute__((constructor)) static void dump_on_sigterm(void)
{
    struct sigaction old;
    if (sigaction(SIGTERM, NULL, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
        return;
    struct sigaction sa;
    sa.sa_handler = dump_then_end;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGTERM, &sa, NULL);
}

__attribute__((constructor)) static void own_tree(void)
{
    const char *dir = getenv("SWD_COVERAGE_DIR");
    if (dir == NULL || *dir == '\0')
        return;
    char prefix[4096];
    if (snprintf(prefix, sizeof prefix, "%s/%ld", dir, (long)getpid()) >= (int)sizeof prefix)
        return;
    setenv("GCOV_PREFIX", prefix, 1);
    setenv("GCOV_PREFIX_STRIP", "0", 1);
}

__attribute__((noreturn)) static void end_with(const char *name, int status)
{
    __gcov_dump();
    void (*real)(int) = (void (*)(int))dlsym(RTLD_NEXT, name);
    if (real != NULL)
        real(status);
    abort();
}

void _exit(int status)
{
    end_with("_exit", status);
}

void _Exit(int status)
{
    end_with("_Exit", status);
}
