/*
 * Accepts exactly one command-line argument, reporting the outcome as exit status.
 */
#include <cstdio>
int main(int argc, char **) {
    // argc normally counts the program name too.
    if (argc != 2) {
        std::fputs("No configuration file specified\n", stderr);
        return 2;
    }
    return 0;
}
