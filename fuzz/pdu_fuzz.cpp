// Any phone and text bytes either encode into well-formed parts or end in a
// PduError; the byte 0x00 separates the phone from the text.
#include "sms_app/incoming.hpp"
#include "sms_app/pdu.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\0');
    const std::string phone = input.substr(0, cut);
    const std::string text = cut == std::string::npos ? "" : input.substr(cut + 1);

    (void)sms_app::phone_key(phone);
    try {
        const auto parts = sms_app::encode_submit_pdus(phone, text, 1);
        if (parts.empty()) std::abort();
        for (const auto& p : parts) {
            if (p.pdu.size() != 2 * static_cast<std::size_t>(p.tpdu_length) + 2) std::abort();
            if (p.total != static_cast<int>(parts.size())) std::abort();
            for (char c : p.pdu)
                if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) std::abort();
        }
    } catch (const sms_app::PduError&) {
    }
    return 0;
}
