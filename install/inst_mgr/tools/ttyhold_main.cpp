// ttyhold: suspends (word 1) or resumes (word 2) the inactivity time-out of
// the user's terminal. The word is read with base detection (decimal, "0x"
// hexadecimal, leading-zero octal) and must be that number wholly: no sign,
// blank, trailing character or value that only wraps to 1 or 2. Prints
// nothing: the status is the timer call's result (its lowest byte), 1 for a
// missing or unrecognised word.
#include "ttyctl.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace
{
// The word's number, or 0 when the word is not wholly one.
unsigned long word_number(const char *word)
{
    if (!std::isdigit(static_cast<unsigned char>(word[0])))
        return 0;
    char *end = nullptr;
    errno = 0;
    unsigned long n = std::strtoul(word, &end, 0);
    return errno == 0 && *end == '\0' ? n : 0;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    switch (word_number(argv[1])) {
    case 1:
        return ttyctl_timeout_suspend() & 0xff;
    case 2:
        return ttyctl_timeout_resume() & 0xff;
    default:
        return 1;
    }
}
