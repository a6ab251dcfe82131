// The modem's replies to AT+CPIN?, AT+CREG?, AT+CSQ and ATI.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sms_app/modem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view reply(reinterpret_cast<const char*>(data), size);
    sms_app::sim_state_text(reply);
    sms_app::registration_text(reply);
    sms_app::identity_from_ati(reply, "/dev/ttyUSB0");
    try {
        std::string signal = sms_app::signal_text(reply);
        if (signal != "неизвестен") {
            // "0%" to "100%" and nothing else.
            if (signal.size() < 2 || signal.size() > 4 || signal.back() != '%') std::abort();
            int percent = std::stoi(signal);
            if (percent < 0 || percent > 100) std::abort();
        }
    } catch (const std::invalid_argument&) {
        // A strength that is not a number.
    }
    return 0;
}
