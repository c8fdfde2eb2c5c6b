/* Preloaded by tools/coverage into every test process. Each process writes
 * its gcov counts into a tree of its own under $SWD_COVERAGE_DIR (named by
 * its pid), so that processes never merge into the same files: one killed
 * while writing spoils only its own counts. And _exit and _Exit write the
 * counts (all the process's instrumented objects) before the process ends, as
 * a normal exit does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern void __gcov_dump(void);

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
