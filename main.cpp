// smsdesk: the program entry. It takes no arguments.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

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
    } catch (const sms_app::StartError& e) {
        std::fprintf(stderr, "smsdesk: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "smsdesk: не удалось запустить программу: %s\n", sms_app::error_report(e).c_str());
        return 1;
    } catch (...) {
        std::fputs("smsdesk: не удалось запустить программу\n", stderr);
        return 1;
    }
    // A detached signal check may still be inside a modem driver: leave
    // without running static destructors under it.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(0);
}
