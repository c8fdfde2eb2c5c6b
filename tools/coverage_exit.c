/* Preloaded by tools/coverage into every test process. Each process writes
 * its gcov counts into a tree of its own under $SWD_COVERAGE_DIR (named by
 * its pid), so that processes never merge into the same files: one killed
 * while writing spoils only its own counts. And _exit and _Exit write the
 * counts (all the process's instrumented objects) before the process ends, as
 * a normal exit does. So does SIGTERM in a process that leaves it at its
 * default action (the install manager daemon, which the router's supervisor
 * ends with SIGTERM): the counts are written, then the signal ends the process
 * as it would have.
 *
 * Writing the counts takes locks (gcov's own, stdio's, malloc's), so it never
 * runs in a signal handler: the handler only wakes a thread of this library,
 * which writes the counts while the interrupted thread goes on (and lets go
 * of what it held), then ends the process by the signal. Only one writer runs
 * at a time: an _exit during the thread's write waits for it, and a SIGTERM
 * during an _exit's write is left to that exit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

extern void __gcov_dump(void);

/* 0: no write yet; 1: a write is running; 2: written. */
static atomic_int dump_state;
/* The pipe the handler wakes the writer thread through, and the process the
 * thread runs in (a forked child has no such thread). */
static int wake[2] = {-1, -1};
static atomic_int writer_pid;

/* Writes the counts unless another writer did or does: true when this call
 * claimed the write. */
static int dump_once(void)
{
    int idle = 0;
    if (!atomic_compare_exchange_strong(&dump_state, &idle, 1))
        return 0;
    __gcov_dump();
    atomic_store(&dump_state, 2);
    return 1;
}

/* Ends the process by SIGTERM at its default action, from this thread. */
static void end_by_sigterm(void)
{
    struct sigaction dfl;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    dfl.sa_flags = 0;
    sigaction(SIGTERM, &dfl, NULL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &term, NULL);
    raise(SIGTERM);
    _exit(128 + SIGTERM); /* not reached */
}

static void *writer(void *arg)
{
    (void)arg;
    char byte;
    ssize_t n;
    while ((n = read(wake[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    /* Only the handler's byte ends the process. An end of file or an error
     * means the program closed or replaced the descriptor (a shell's
     * redirection onto it): this thread ends alone, and a SIGTERM then takes
     * its default action. */
    if (n != 1) {
        atomic_store(&writer_pid, 0);
        return NULL;
    }
    /* An _exit that writes at the same time ends the process itself. */
    if (dump_once())
        end_by_sigterm();
    return NULL;
}

/* Async-signal-safe: wakes the writer thread. In a forked child without it,
 * the signal takes its default action (the counts of that child are lost, as
 * with SIGKILL). */
static void on_sigterm(int sig)
{
    int saved = errno;
    char byte = 1;
    if (atomic_load(&writer_pid) != getpid() || write(wake[1], &byte, 1) != 1) {
        signal(sig, SIG_DFL);
        raise(sig);
    }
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
    if (pipe2(wake, O_CLOEXEC) != 0)
        return;
    /* Out of the way of the descriptors programs name themselves (a shell's
     * "3</dev/null"), which would otherwise replace the pipe's ends. */
    for (int i = 0; i < 2; i++) {
        int high = fcntl(wake[i], F_DUPFD_CLOEXEC, 700);
        if (high >= 0) {
            close(wake[i]);
            wake[i] = high;
        }
    }
    /* The thread takes no signal: they go to the program's own threads. */
    sigset_t all, prev;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &prev);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    /* Set before the thread runs, which may clear it at once. */
    atomic_store(&writer_pid, getpid());
    int made = pthread_create(&t, &attr, writer, NULL) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &prev, NULL);
    if (!made) {
        atomic_store(&writer_pid, 0);
        close(wake[0]);
        close(wake[1]);
        return;
    }
    struct sigaction sa;
    sa.sa_handler = on_sigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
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
    /* A SIGTERM now is left to this exit. */
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, NULL);
    if (!dump_once()) {
        /* The writer thread writes: the process ends when it is done. */
        struct timespec tick = {0, 10 * 1000 * 1000};
        while (atomic_load(&dump_state) != 2)
            nanosleep(&tick, NULL);
    }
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
