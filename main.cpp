// smsdesk: the program entry. It takes no arguments.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argv;
    if (argc > 1) {
        std::fputs("smsdesk: программа не принимает аргументов командной строки\n", stderr);
        return 1;
    }
    return 0;
}
