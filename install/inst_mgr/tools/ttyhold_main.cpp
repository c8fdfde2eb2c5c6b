// ttyhold: suspends (word 1) or resumes (word 2) the inactivity time-out of
// the user's terminal. The word is read with base detection (decimal, "0x"
// hexadecimal, leading-zero octal). Prints nothing: the status is the timer
// call's result (its lowest byte), 1 for a missing or unrecognised word.
#include "ttyctl.h"

#include <cstdint>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    switch (static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0))) {
    case 1:
        return ttyctl_timeout_suspend() & 0xff;
    case 2:
        return ttyctl_timeout_resume() & 0xff;
    default:
        return 1;
    }
}
