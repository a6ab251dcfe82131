// The received-message listing a modem sends back to AT+CMGL in text mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sms_app/modem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view reply(reinterpret_cast<const char*>(data), size);
    for (const sms_app::IncomingSms& sms : sms_app::parse_sms_listing(reply)) {
        // Every record carries its storage index and the stamp after one colon.
        if (sms.message_id.find(':') == std::string_view::npos) std::abort();
        if (sms.received_at.size() != 25) std::abort();
    }
    return 0;
}
