// The `ip -j` output of the address and route queries, split at the first
// NUL byte (without one, the same text stands for both).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sms_app/linux_support.hpp"

namespace {

// "a.b.c.d" without leading zeros, optionally "/len" with len 0..32.
bool canonical(const std::string& text, bool with_prefix) {
    auto slash = text.find('/');
    // A slash must be present exactly when a prefix is asked for.
    if (with_prefix != (slash != std::string::npos)) return false;
    std::string_view address(text.data(), with_prefix ? slash : text.size());
    int octets = 0;
    std::size_t i = 0;
    // The bound includes the end of the text, so that a trailing dot yields one more, empty octet
    // and is refused, as in "1.2.3.".
    while (i <= address.size()) {
        std::size_t end = address.find('.', i);
        if (end == std::string_view::npos) end = address.size();
        std::string_view octet = address.substr(i, end - i);
        // With at most three characters here and only digits past the next check, stoi can neither
        // throw nor overflow.
        if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return false;
        if (!std::all_of(octet.begin(), octet.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        if (std::stoi(std::string(octet)) > 255) return false;
        ++octets;
        i = end + 1;
    }
    if (octets != 4) return false;
    if (!with_prefix) return true;
    std::string prefix = text.substr(slash + 1);
    // The checks run in this order so that stoi sees one or two digits only. "0" passes and "08"
    // does not; a second slash fails the digit check.
    return !prefix.empty() && prefix.size() <= 2 && (prefix.size() == 1 || prefix[0] != '0') &&
           std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoi(prefix) <= 32;
}

bool sorted_once(const std::vector<std::string>& texts) {
    return std::adjacent_find(texts.begin(), texts.end(), std::greater_equal<>()) == texts.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto nul = input.find('\0');
    // Without a NUL, nul is npos and this substr takes the whole input; the route then has to be
    // chosen separately, since nul + 1 would wrap to 0.
    std::string_view address = input.substr(0, nul);
    std::string_view route = nul == std::string_view::npos ? input : input.substr(nul + 1);
    try {
        // Every named adapter gets the same fixed device text, so a result depends on the input
        // bytes and not on the machine's devices.
        sms_app::NetworkReading reading = sms_app::parse_network(address, route, [](const std::string& name) {
            return name.empty() ? std::string() : "USB\\VID_12D1&PID_1F01\\/sys/devices/x";
        });
        for (const auto& adapter : reading.adapters) {
            if (adapter.status != "Up" && adapter.status != "Down") std::abort();
            for (const auto& a : adapter.addresses)
                if (!canonical(a, true)) std::abort();
            for (const auto& g : adapter.gateways)
                if (!canonical(g, false)) std::abort();
            if (!sorted_once(adapter.gateways)) std::abort();
        }
        for (const auto& r : reading.routes)
            if (!canonical(r, true)) std::abort();
        if (!sorted_once(reading.routes)) std::abort();
    } catch (const sms_app::LinuxNetworkError& e) {
        // An unreadable input may end in one of these two messages; the texts are compared, not
        // the pointers. Any other message aborts.
        if (std::strcmp(e.what(), sms_app::NETWORK_CHECK_FAILED_MESSAGE) != 0 &&
            std::strcmp(e.what(), sms_app::BAD_NETWORK_ADDRESSES_MESSAGE) != 0)
            std::abort();
    }
    return 0;
}
