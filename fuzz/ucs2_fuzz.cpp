// Hexadecimal UCS2 fields of the modem's listing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sms_app/modem.hpp"

namespace {

// Runs the UCS2 field decoder on arbitrary bytes and aborts unless the result is a piece of the
// input or passes valid_utf8. That check takes the sequence length from the lead byte and then
// wants continuation bytes; it judges structure, not which character is encoded.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // For example, 0xD0 shifted right by 5 is 6, so two bytes are expected; a lone
        // continuation byte gives 0 and fails.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    // An empty result passes the check below, because find locates empty text at position 0.
    std::string text = sms_app::GsmModem::_decode_ucs2(value);
    // Either the field unchanged (trimmed, quotes stripped) or well-formed text.
    if (value.find(text) == std::string_view::npos && !valid_utf8(text)) std::abort();
    return 0;
}
