/* Preloaded by tools/coverage into every test process: _exit and _Exit
 * write the gcov counts of the process (all its instrumented objects) before
 * the process ends, as a normal exit does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

extern void __gcov_dump(void);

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
