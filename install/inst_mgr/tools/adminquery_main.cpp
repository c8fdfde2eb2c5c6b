// adminquery: command-line program; its behaviour arrives with its component.
#include <cstdio>

int main(int argc, char **argv)
{
    (void)argv;
    std::fprintf(stderr, "usage: adminquery ...\n");
    return argc > 1 ? 1 : 0;
}
