/* Preloaded into the test programs started by the impacted-process tests:
 * once the program is loaded it tells the test so by writing one byte to the
 * descriptor named by SWD_READY_FD. */
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void tell_ready(void)
{
    const char *fd = getenv("SWD_READY_FD");
    if (fd != NULL) {
        ssize_t n = write(atoi(fd), "r", 1);
        (void)n;
    }
}
