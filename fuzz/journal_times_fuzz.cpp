// The journal's time texts: stored stamps come from modems, so any text must
// give a display text and a delay of the fixed form, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sms_app/repository.hpp"

namespace {

bool is_delay(const std::string& s) {
    // hh:mm:ss with at least two hour digits, or empty.
    if (s.empty()) return true;
    const auto colon = s.find(':');
    if (colon == std::string::npos || colon < 2 || s.size() != colon + 6) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool sep = i == colon || i == colon + 3;
        if (sep ? s[i] != ':' : (s[i] < '0' || s[i] > '9')) return false;
    }
    return s[colon + 1] < '6' && s[colon + 4] < '6';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\n');
    const std::string sent = input.substr(0, cut);
    const std::string reply = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    const std::string shown = sms_app::report_datetime(sent);
    if (sent.empty() != shown.empty()) std::abort();
    if (!is_delay(sms_app::reply_elapsed(sent, reply))) std::abort();
    if (!sent.empty() && sms_app::reply_elapsed(sent, sent) != "" &&
        sms_app::reply_elapsed(sent, sent) != "00:00:00")
        std::abort();
    return 0;
}
