// What the computer's IPv4 network looks like: adapters with their addresses,
// link state, default gateways and USB identity, and the routes of all tables.
// Read afresh on every call from the `ip` tool (JSON output) and from sysfs;
// nothing is changed and nothing is cached.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sms_app {

// The only error of the network reading. Its message is one of the four
// sentences below and is shown to the operator as it is; a lower-level
// failure behind it is nested (std::throw_with_nested) and never shown.
class LinuxNetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* IP_TOOL_MISSING_MESSAGE =
    "Не найдена утилита ip. Установите пакет iproute2/iproute средствами вашей ОС.";
inline constexpr const char* IP_TOOL_FAILED_MESSAGE =
    "Не удалось прочитать сетевые интерфейсы Linux. Настройки не изменены.";
inline constexpr const char* NETWORK_CHECK_FAILED_MESSAGE =
    "Не удалось проверить сеть Linux. Настройки не изменены.";
inline constexpr const char* BAD_NETWORK_ADDRESSES_MESSAGE =
    "Linux вернул некорректные сетевые адреса. Настройки не изменены.";

// One link of the address query.
struct AdapterEntry {
    int index = 0;                       // kernel interface index
    std::string name;                    // interface name
    std::string device_id;               // usb_identity(name); empty when none
    std::string status;                  // "Up" or "Down"
    std::vector<std::string> addresses;  // "a.b.c.d/len", in the tool's order
    std::vector<std::string> gateways;   // default-route gateways via this link, sorted, once each

    bool operator==(const AdapterEntry&) const = default;
};

// The result of read_network.
struct NetworkReading {
    std::vector<AdapterEntry> adapters;  // in the tool's order, none filtered out
    std::vector<std::string> routes;     // unicast/local/broadcast destinations "a.b.c.d/len", sorted, once each

    bool operator==(const NetworkReading&) const = default;
};

inline constexpr const char* DEFAULT_SYSFS_NET = "/sys/class/net";
inline constexpr std::chrono::milliseconds IP_TOOL_TIMEOUT{8000};

// Where and how the tool is run. The defaults are the real system; tests
// give their own search path, fallbacks and a short time-out.
struct IpToolOptions {
    // Text of PATH to search; nullopt reads the environment at each call.
    std::optional<std::string> search_path;
    // Tried in order when the search path has no `ip`.
    std::vector<std::string> fallbacks{"/usr/sbin/ip", "/sbin/ip"};
    std::chrono::milliseconds timeout = IP_TOOL_TIMEOUT;
    // Directory of the network interfaces in sysfs.
    std::string sysfs_root = DEFAULT_SYSFS_NET;
};

// Reads adapters and routes. Throws LinuxNetworkError.
NetworkReading read_network();
NetworkReading read_network(const IpToolOptions& options);

// "USB\VID_xxxx&PID_yyyy\<sysfs directory of the USB device>" for a USB
// network adapter, otherwise the empty text. Never throws for missing or
// unreadable files.
std::string usb_identity(const std::string& interface,
                         const std::string& sysfs_root = DEFAULT_SYSFS_NET);

// --- The steps of read_network, declared for tests and fuzzing.

// Path of the `ip` tool, or nullopt. Only absolute entries of the search
// path are used; the fallbacks count when they are regular files.
std::optional<std::string> locate_ip_tool(const IpToolOptions& options);

// Runs `<tool> -j -4 <arguments...>` and returns the array's elements.
std::vector<nlohmann::json> _ip_json(const std::vector<std::string>& arguments,
                                    const IpToolOptions& options = {});

// Checks one query's output: strict UTF-8, one JSON document, an array of
// objects. Throws LinuxNetworkError (NETWORK_CHECK_FAILED_MESSAGE).
std::vector<nlohmann::json> parse_ip_json(std::string_view output);

using IdentityLookup = std::function<std::string(const std::string& interface)>;

// Builds the reading from the two queries' elements. Pure apart from the
// identity lookup. Throws LinuxNetworkError (BAD_NETWORK_ADDRESSES_MESSAGE).
NetworkReading build_reading(const std::vector<nlohmann::json>& links,
                             const std::vector<nlohmann::json>& routes,
                             const IdentityLookup& identity);

// parse_ip_json of both texts, then build_reading.
NetworkReading parse_network(std::string_view address_output, std::string_view route_output,
                             const IdentityLookup& identity);

}  // namespace sms_app
