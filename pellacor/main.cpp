#include <cstdio>

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "pellacor: not functional yet\n");
    return 1;
}
