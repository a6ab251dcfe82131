// smsdesk: the program entry. It takes no arguments.
#include <cstdio>
#include <exception>

#include "sms_app/gui.hpp"

int main(int argc, char** argv) {
    (void)argv;
    if (argc > 1) {
        std::fputs("smsdesk: программа не принимает аргументов командной строки\n", stderr);
        return 1;
    }
    try {
        sms_app::set_toolkit_library_paths();
        sms_app::run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "smsdesk: не удалось запустить программу: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fputs("smsdesk: не удалось запустить программу\n", stderr);
        return 1;
    }
    return 0;
}
