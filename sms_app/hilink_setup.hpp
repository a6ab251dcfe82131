// Planner of the network modem setup: gives each USB web-API modem its own
// 192.168.N.0/24 network, one modem at a time. It takes a picture of the
// computer's IPv4 network, recognises the modem adapters, chooses a free
// network, checks that the modem is alone and isolated, builds the new DHCP
// settings, keeps the history file (reserved addresses and a backup of every
// change) and finally applies a plan and waits until the modem answers at its
// new address. The computer's own settings are only read, never changed, and
// nothing is rolled back. No Tk here: the setup dialog runs all of this on its
// worker threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sms_app/hilink.hpp"
#include "sms_app/linux_support.hpp"

namespace sms_app {

// The one error of the setup; its message is the final sentence for the
// operator. A lower-level failure behind it is nested (std::throw_with_nested)
// and never shown.
class SetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- records ----

// One IPv4 adapter of the computer as the network reading reports it.
struct NetworkAdapter {
    int index = 0;                       // the system's interface index
    std::string name;                    // interface name
    std::string device_id;               // "USB\VID_xxxx&PID_yyyy\<path>", or empty
    std::string status;                  // "Up" or "Down"
    std::vector<std::string> addresses;  // "a.b.c.d/len", in the reading's order
    std::vector<std::string> gateways;   // default-route gateways, ascending as text

    // A Huawei USB modem: the upper-cased device id begins "USB\VID_12D1&".
    bool huawei() const;

    bool operator==(const NetworkAdapter&) const = default;
};

// The computer's IPv4 network at one moment; never cached or updated.
struct NetworkSnapshot {
    std::vector<NetworkAdapter> adapters;  // all of them, in the reading's order
    std::vector<std::string> routes;       // "a.b.c.d/len", ascending as text, once each

    // The adapters that are Huawei modems, in snapshot order (a new list on
    // every call).
    std::vector<NetworkAdapter> modems() const;

    bool operator==(const NetworkSnapshot&) const = default;
};

// The planned change of one modem.
struct SetupPlan {
    NetworkAdapter adapter;  // the modem adapter as it was when planned
    std::string old_url;     // "http://" + the modem's present address
    std::string new_ip;      // "192.168.N.1"
    LanSettings settings;    // the modem's DHCP settings as read when planned

    // Settings are compared as maps: the same names with the same values, in
    // any order.
    bool operator==(const SetupPlan& other) const;
};

// The same names with the same values, in any order.
bool same_settings(const LanSettings& a, const LanSettings& b);

// ---- seams ----

// A modem driver on `base_url` that has not been connected; it opens its
// session by itself on its first request.
using SetupModemFactory = std::function<std::shared_ptr<HuaweiHiLinkModem>(const std::string& base_url)>;
// Called while waiting for the modem at its new address.
using AdapterRenewal = std::function<void(const NetworkAdapter& adapter)>;
// Receives the progress texts of apply_plan, on the calling thread.
using SetupProgress = std::function<void(const std::string& text)>;

// What the planner reaches the outside world through. An empty member means
// the real thing: read_network, _probe_hilink, a fresh HuaweiHiLinkModem with
// its base_url set, the steady clock with std::this_thread::sleep_for, and
// renew_adapter.
struct SetupServices {
    NetworkReader read_network;
    HiLinkProber probe;
    SetupModemFactory make_modem;
    HiLinkClock clock;
    AdapterRenewal renew;
};

// ---- fixed numbers ----

inline constexpr double MODEM_PROBE_TIMEOUT = 2.0;   // seconds, modem_urls
inline constexpr double VERIFY_PROBE_TIMEOUT = 1.0;  // seconds, each wait attempt (probe, or its stand-in pause)
inline constexpr std::chrono::seconds CONFIRM_DEADLINE{75};
inline constexpr std::chrono::seconds ATTEMPT_PAUSE{2};
inline constexpr std::array<int, 3> RENEW_ATTEMPTS{2, 6, 12};
// Routes with a longer prefix than this count as occupied networks.
inline constexpr int ROUTE_PREFIX_LIMIT = 16;
// The settings compared after the change, in this order.
inline constexpr std::array<const char*, 5> VERIFIED_KEYS{
    "DhcpIPAddress", "DhcpLanNetmask", "DhcpStatus", "DhcpStartIPAddress", "DhcpEndIPAddress"};

inline constexpr const char* HISTORY_FILE_NAME = "hilink_setup.json";

// ---- snapshot and modem recognition ----

// A fresh reading of the computer's network. A LinuxNetworkError becomes a
// SetupError with the same message (the reader's error nested as its cause);
// any other failure passes through unchanged.
NetworkSnapshot network_snapshot(const SetupServices& services = {});
// The snapshot of one reading, values taken as they are.
NetworkSnapshot _snapshot_from(const NetworkReading& reading);

// Web roots ("http://a.b.c.d") of the snapshot's modems that answer the probe
// now (2 s each, one after another): factory roots first, then the other
// modem gateways in snapshot order. Only modem gateways are probed, each once.
std::vector<std::string> modem_urls(const NetworkSnapshot& snapshot, const SetupServices& services = {});

// ---- IPv4 networks ----

// An address block: the address with its host bits cleared and the prefix.
struct Ipv4Network {
    std::uint32_t address = 0;
    int prefix = 0;

    bool operator==(const Ipv4Network&) const = default;
};

// A strict dotted quad (no leading zeros, nothing around it) as a number.
std::optional<std::uint32_t> _parse_address(std::string_view text);
// The network of "a.b.c.d/len" (len 0..32, decimal without leading zeros).
std::optional<Ipv4Network> _parse_network(std::string_view text);
// The block of `prefix` bits that holds `address`.
Ipv4Network _network_of(std::uint32_t address, int prefix);
// True when the blocks share at least one address (one holds the other).
bool _overlap(const Ipv4Network& a, const Ipv4Network& b);
std::string _address_text(std::uint32_t address);

// What a modem's new /24 must not touch: every address of every adapter with
// its own prefix, every route longer than /16, the /24 of every reserved
// address. Throws SetupError for a text that is no address or network.
std::vector<Ipv4Network> _occupied_networks(const NetworkSnapshot& snapshot,
                                            const std::vector<std::string>& reserved);

// ---- free subnet choice and isolation checks (pure) ----

// "192.168.N.1" of the first N in 9..254, 2..8 whose /24 overlaps nothing
// occupied. Throws SetupError when none is free.
std::string free_modem_ip(const NetworkSnapshot& snapshot, const std::vector<std::string>& reserved = {});

// The one modem adapter of the snapshot after the four checks (one modem, a
// plain adapter name, up with `url`'s host as gateway, no other adapter in
// the modem's /24). Throws SetupError at the first check that fails.
NetworkAdapter isolated_modem(const NetworkSnapshot& snapshot, const std::string& url);

// ---- DHCP payload and plan ----

// `DhcpLeaseTime` as whole seconds 1..2147483647 (decimal, a sign allowed).
std::optional<std::int64_t> _parse_lease_time(std::string_view text);

// The settings to write for `new_ip`: the same names in the same order, with
// the modem address, the pool and the DNS entries that pointed at the modem
// moved to the new /24. Throws SetupError when the present configuration is
// not one the planner handles.
LanSettings lan_payload(const LanSettings& settings, const std::string& new_ip);

class SetupHistory;

// The plan for the one modem at `url` (a web root found by the scan). Reads
// the modem's settings and the history; writes nothing. Throws SetupError, or
// the driver's ModemError unchanged.
SetupPlan prepare_plan(const NetworkSnapshot& snapshot, const std::string& url, const SetupHistory& history,
                       const SetupServices& services = {});

// ---- history file ----

// Owner of hilink_setup.json: `reserved` (addresses whose /24 is never chosen,
// sorted by text, no duplicates) and `changes` (one backup record per applied
// plan, oldest first); other members are kept as read. Nothing is held in
// memory but the path; every call reads the file afresh and every change
// replaces it whole (temporary sibling, fsync, rename, fsync of the folder).
class SetupHistory {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // Touches no file. `now` stamps the change records (empty: the system clock).
    explicit SetupHistory(std::filesystem::path path, WallClock now = {});

    const std::filesystem::path& path() const { return _path; }

    // The file's object, or {"reserved": [], "changes": []} when there is no
    // file. Throws SetupError (the path named) for a file that cannot be used.
    nlohmann::ordered_json read() const;

    // Reserves the hosts of `urls` ("http://a.b.c.d"); writes only when the
    // stored list changes. Throws SetupError, also for a host that is not a
    // strict IPv4 address (nothing is written then).
    void remember(const std::vector<std::string>& urls) const;

    // Reserves the plan's old and new address and appends its change record;
    // always writes. Throws SetupError.
    void backup(const SetupPlan& plan) const;

    // Writes `data` as the whole file. Throws SetupError.
    void _save(const nlohmann::ordered_json& data) const;
    // The history path with its extension replaced by ".tmp".
    std::filesystem::path _temporary_path() const;

private:
    std::filesystem::path _path;
    WallClock _now;
};

// The file's text of `data`: indent 2, non-ASCII as itself, no final newline.
std::string _history_text(const nlohmann::ordered_json& data);

// ---- apply and verify ----

// Carries out `plan`: repeats every check on fresh data, saves the backup,
// writes the new settings and waits up to 75 s (monotonic) for the modem at
// its new address with the new settings. The new address is contacted only
// while a fresh snapshot shows the planned modem adapter, alone, up and with
// that address as its gateway; an attempt without it waits out the probe's
// time-out instead. Returns "http://" + new_ip. Throws SetupError, or the
// ModemError of the settings read before the backup.
std::string apply_plan(const SetupPlan& plan, const SetupHistory& history, const SetupProgress& progress,
                       const SetupServices& services = {});

// Renewal hook of the wait; on Linux it has nothing to do.
void renew_adapter(const NetworkAdapter& adapter);

}  // namespace sms_app
