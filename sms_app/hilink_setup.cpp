/*
 * Moves a Huawei USB modem to a free 192.168.N.0/24 network and confirms that it arrived there. A
 * snapshot of the computer's adapters and routes feeds modem_urls, which finds modems that answer;
 * prepare_plan turns one of those URLs into a SetupPlan without writing anything, and apply_plan
 * repeats the checks, saves a backup, writes the settings and polls for the new address. What
 * outlives a call is the history file, whose reserved addresses count as occupied when a network
 * is chosen. The wrappers near the top send outside access through SetupServices, with the real
 * implementation behind each empty member. Expected failures surface as SetupError carrying
 * operator text, with the technical cause nested inside.
 */
#include "sms_app/hilink_setup.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <set>
#include <system_error>
#include <utility>

#include "sms_app/files.hpp"
#include "sms_app/incoming.hpp"

namespace sms_app {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// ---- operator texts ----

constexpr const char* NO_FREE_SUBNET =
    "Свободная подсеть не найдена. Настройки не изменены; потребуется помощь администратора сети.";
constexpr const char* NOT_ONE_MODEM =
    "Оставьте подключённым только один Huawei USB-модем и нажмите «Проверить снова». Остальные подключите "
    "после настройки.";
constexpr const char* UNUSUAL_ADAPTER_NAME =
    "Необычное имя USB-адаптера не позволяет безопасно обновить DHCP. Настройки не изменены.";
constexpr const char* NO_ADDRESS_YET =
    "Модем ещё не получил адрес. Переподключите его, подождите около 20 секунд и повторите проверку.";
constexpr const char* MODEM_NETWORK_OVERLAPS =
    "Адрес модема пересекается с другой сетью компьютера. Автоматическая настройка небезопасна; обратитесь к "
    "администратору сети.";
constexpr const char* UNSUPPORTED_DHCP =
    "Эта конфигурация DHCP не поддерживается мастером (нужны включённый DHCP и маска 255.255.255.0). "
    "Настройки не изменены.";
constexpr const char* MODEM_ADDRESS_CHANGED =
    "Адрес модема изменился. Повторите проверку; настройки не изменены.";
constexpr const char* SAVE_FAILED =
    "Не удалось сохранить резервную копию настроек. Проверьте доступ к папке данных программы.";
constexpr const char* OTHER_MODEM =
    "Подключён другой модем или изменился USB-порт. Повторите проверку; настройки не изменены.";
constexpr const char* SUBNET_TAKEN = "Выбранная подсеть уже занята. Повторите проверку; настройки не изменены.";
constexpr const char* SETTINGS_CHANGED =
    "Настройки модема изменились. Повторите проверку; настройки не изменены.";
// This text and the next are progress reports of apply_plan; the constants above end up as
// SetupError messages.
constexpr const char* BACKUP_SAVED = "Сохранена резервная копия. Изменение адреса модема…";
constexpr const char* WAITING = "Ожидание перезапуска и нового адреса. Не отключайте модем…";

std::string read_failed(const fs::path& path) {
    return "Не удалось прочитать сохранённые настройки: " + path.string() + ". Нельзя безопасно выбрать новый адрес.";
}

// A host that would poison the history: every later read refuses the file.
std::string not_an_address(const std::string& host) {
    return "Некорректный адрес модема: «" + host + "». Настройки не изменены.";
}

// Throws `SetupError(text)` with an inner error carrying `reason`, which is
// kept for diagnosis and never shown.
[[noreturn]] void fail_because(const char* text, const std::string& reason) {
    try {
        // std::throw_with_nested stores the exception being handled at that moment, so the reason
        // has to be thrown and caught first. Built outside a handler, the SetupError would carry
        // no cause.
        throw std::runtime_error(reason);
    } catch (...) {
        std::throw_with_nested(SetupError(text));
    }
}

// Text without the scheme comes back unchanged, so bare hosts are accepted too; backup relies on
// that when it passes plain addresses to reservable_host.
std::string without_http(const std::string& url) {
    constexpr std::string_view scheme = "http://";
    return url.starts_with(scheme) ? url.substr(scheme.size()) : url;
}

// Expects 0..32. Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in
// C++. Prefix 24 shifts by 8 and gives 0xFFFFFF00.
std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix); }

// Network texts reach the planner from the validated reading and history; one
// that does not parse is refused rather than silently left out of the checks.
Ipv4Network network_or_fail(const std::string& text) {
    const auto network = _parse_network(text);
    if (!network) fail_because(BAD_NETWORK_ADDRESSES_MESSAGE, "bad network text: " + text);
    return *network;
}

std::uint32_t address_or_fail(const std::string& text) {
    const auto address = _parse_address(text);
    if (!address) fail_because(BAD_NETWORK_ADDRESSES_MESSAGE, "bad address text: " + text);
    return *address;
}

bool overlaps_any(const Ipv4Network& candidate, const std::vector<Ipv4Network>& occupied) {
    return std::any_of(occupied.begin(), occupied.end(),
                       [&](const Ipv4Network& network) { return _overlap(candidate, network); });
}

// Splits the number back into the four octets that _is_private_ipv4 takes, highest first.
bool is_private(std::uint32_t address) {
    return _is_private_ipv4({static_cast<int>(address >> 24), static_cast<int>((address >> 16) & 0xFF),
                             static_cast<int>((address >> 8) & 0xFF), static_cast<int>(address & 0xFF)});
}

// ---- the real defaults behind empty seams ----

NetworkReading read(const SetupServices& services) {
    return services.read_network ? services.read_network() : read_network();
}

// Every std::exception of the probe counts as silence, so one failing URL neither stops the scan
// in modem_urls nor ends the wait in apply_plan.
bool answers(const SetupServices& services, const std::string& url, double timeout) {
    try {
        return (services.probe ? services.probe(url, timeout) : _probe_hilink(url, timeout)).has_value();
    } catch (const std::exception&) {
        return false;  // a probe reports no modem rather than failing
    }
}

std::shared_ptr<HuaweiHiLinkModem> make_modem(const SetupServices& services, const std::string& url) {
    if (services.make_modem) {
        auto modem = services.make_modem(url);
        // A null modem is a mistake in the supplied factory, not something the operator can act
        // on, hence a logic_error. The handlers in apply_plan catch ModemError and SetupError, so
        // it passes through them instead of being retried.
        if (!modem) throw std::logic_error("the modem factory gave no modem for " + url);
        return modem;
    }
    auto modem = std::make_shared<HuaweiHiLinkModem>();
    modem->set_base_url(url);
    return modem;
}

// The wait in apply_plan ends only when this time reaches the deadline. A replaced clock therefore
// has to advance, for instance by moving forward in its own sleep.
std::chrono::steady_clock::time_point now(const SetupServices& services) {
    return services.clock.now ? services.clock.now() : std::chrono::steady_clock::now();
}

void sleep(const SetupServices& services, std::chrono::duration<double> duration) {
    if (services.clock.sleep) {
        services.clock.sleep(duration);
    } else {
        HiLinkClock::system().sleep(duration);
    }
}

void renew(const SetupServices& services, const NetworkAdapter& adapter) {
    if (services.renew) {
        services.renew(adapter);
    } else {
        renew_adapter(adapter);
    }
}

// ---- history file helpers ----

ordered_json fresh_history() {
    // ordered_json keeps insertion order, so a new file lists the reserved addresses before the
    // changes.
    ordered_json data = ordered_json::object();
    data["reserved"] = ordered_json::array();
    data["changes"] = ordered_json::array();
    return data;
}

std::vector<std::string> reserved_texts(const ordered_json& data) {
    std::vector<std::string> texts;
    // Expects data that has passed SetupHistory::read, which has already checked that the array
    // exists and holds only address strings; otherwise at() or get() throws a JSON error.
    for (const auto& element : data.at("reserved")) texts.push_back(element.get<std::string>());
    return texts;
}

// The host of a web root ("http://" removed once), refused unless it is a
// strict dotted quad.
std::string reservable_host(const std::string& url) {
    std::string host = without_http(url);
    if (!_parse_address(host)) throw SetupError(not_an_address(host));
    return host;
}

}  // namespace

// ---- records ----

bool NetworkAdapter::huawei() const {
    // The closing ampersand is part of the match, so a longer vendor field such as VID_12D10 does
    // not qualify. Only ASCII letters are folded, which keeps the comparison independent of the
    // locale.
    constexpr std::string_view vendor = "USB\\VID_12D1&";
    if (device_id.size() < vendor.size()) return false;
    for (std::size_t i = 0; i < vendor.size(); ++i) {
        const char c = device_id[i];
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper != vendor[i]) return false;
    }
    return true;
}

std::vector<NetworkAdapter> NetworkSnapshot::modems() const {
    std::vector<NetworkAdapter> found;
    for (const auto& adapter : adapters) {
        if (adapter.huawei()) found.push_back(adapter);
    }
    return found;
}

// Equal sizes plus a lookup in one direction are enough as long as a name occurs once in each set:
// no name can then be left over in `b`.
bool same_settings(const LanSettings& a, const LanSettings& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a) {
        const std::string* other = b.find(name);
        if (!other || *other != value) return false;
    }
    return true;
}

bool SetupPlan::operator==(const SetupPlan& other) const {
    return adapter == other.adapter && old_url == other.old_url && new_ip == other.new_ip &&
           same_settings(settings, other.settings);
}

// ---- snapshot and modem recognition ----

NetworkSnapshot _snapshot_from(const NetworkReading& reading) {
    NetworkSnapshot snapshot;
    snapshot.adapters.reserve(reading.adapters.size());
    for (const auto& entry : reading.adapters) {
        // The initialiser is positional and must follow the member order of NetworkAdapter. Name,
        // device id and status are all strings there, so swapping two of them would still compile.
        snapshot.adapters.push_back(
            NetworkAdapter{entry.index, entry.name, entry.device_id, entry.status, entry.addresses, entry.gateways});
    }
    snapshot.routes = reading.routes;
    return snapshot;
}

NetworkSnapshot network_snapshot(const SetupServices& services) {
    NetworkReading reading;
    try {
        reading = read(services);
    } catch (const LinuxNetworkError& error) {
        // The wait loop of apply_plan catches SetupError, so this translation is what makes a
        // failed reading cost one attempt there instead of ending the whole wait.
        std::throw_with_nested(SetupError(error.what()));
    }
    return _snapshot_from(reading);
}

std::vector<std::string> modem_urls(const NetworkSnapshot& snapshot, const SetupServices& services) {
    std::vector<std::string> gateways;
    for (const auto& modem : snapshot.modems()) {
        // Gateways of all modem adapters are pooled, including those of adapters that are not up.
        // The list is both the input for the candidates and the filter applied to them below.
        gateways.insert(gateways.end(), modem.gateways.begin(), modem.gateways.end());
    }
    std::vector<std::string> found;
    for (const auto& url : _candidate_urls(gateways).first) {
        // Only a modem's own gateway is probed: a factory address may be an
        // office router.
        if (std::find(gateways.begin(), gateways.end(), without_http(url)) == gateways.end()) continue;
        if (answers(services, url, MODEM_PROBE_TIMEOUT)) found.push_back(url);
    }
    return found;
}

// ---- IPv4 networks ----

std::optional<std::uint32_t> _parse_address(std::string_view text) {
    const auto octets = _parse_ipv4(text);
    if (!octets) return std::nullopt;
    std::uint32_t value = 0;
    for (const int octet : *octets) value = (value << 8) | static_cast<std::uint32_t>(octet);
    return value;
}

std::optional<Ipv4Network> _parse_network(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto address = _parse_address(text.substr(0, slash));
    const std::string_view length = text.substr(slash + 1);
    // At most two characters are accepted, so the sum below cannot overflow. "0" is valid while
    // "08" is refused; "99" gets through here and fails the upper limit after the loop.
    if (!address || length.empty() || length.size() > 2 || (length.size() == 2 && length[0] == '0')) {
        return std::nullopt;
    }
    int prefix = 0;
    for (const char c : length) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + (c - '0');
    }
    if (prefix > 32) return std::nullopt;
    return _network_of(*address, prefix);
}

Ipv4Network _network_of(std::uint32_t address, int prefix) { return {address & mask_of(prefix), prefix}; }

bool _overlap(const Ipv4Network& a, const Ipv4Network& b) {
    const std::uint32_t mask = mask_of(std::min(a.prefix, b.prefix));
    return (a.address & mask) == (b.address & mask);
}

std::string _address_text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::vector<Ipv4Network> _occupied_networks(const NetworkSnapshot& snapshot, const std::vector<std::string>& reserved) {
    std::vector<Ipv4Network> occupied;
    for (const auto& adapter : snapshot.adapters) {
        for (const auto& address : adapter.addresses) occupied.push_back(network_or_fail(address));
    }
    for (const auto& route : snapshot.routes) {
        const Ipv4Network network = network_or_fail(route);
        if (network.prefix > ROUTE_PREFIX_LIMIT) occupied.push_back(network);
    }
    for (const auto& address : reserved) occupied.push_back(_network_of(address_or_fail(address), 24));
    return occupied;
}

// ---- free subnet choice and isolation checks ----

std::string free_modem_ip(const NetworkSnapshot& snapshot, const std::vector<std::string>& reserved) {
    const std::vector<Ipv4Network> occupied = _occupied_networks(snapshot, reserved);
    std::vector<int> order;
    // The order of the list is the order of preference. N = 0, 1 and 255 are never offered.
    for (int n = 9; n <= 254; ++n) order.push_back(n);
    for (int n = 2; n <= 8; ++n) order.push_back(n);
    for (const int n : order) {
        const Ipv4Network candidate{(192u << 24) | (168u << 16) | (static_cast<std::uint32_t>(n) << 8), 24};
        if (!overlaps_any(candidate, occupied)) return "192.168." + std::to_string(n) + ".1";
    }
    throw SetupError(NO_FREE_SUBNET);
}

// prepare_plan and apply_plan both pass through here, so a plan is made and carried out under the
// same conditions. The modem count comes first because the later checks look at that single
// adapter.
NetworkAdapter isolated_modem(const NetworkSnapshot& snapshot, const std::string& url) {
    const std::vector<NetworkAdapter> modems = snapshot.modems();
    if (modems.size() != 1) throw SetupError(NOT_ONE_MODEM);
    const NetworkAdapter& modem = modems.front();
    // An empty name, the wildcards * and ?, and line breaks are refused before anything else about
    // the adapter is examined.
    if (modem.name.empty() || modem.name.find_first_of("*?\r\n") != std::string::npos) {
        throw SetupError(UNUSUAL_ADAPTER_NAME);
    }
    const std::string host = without_http(url);
    // The gateway is compared as text, so the URL must spell the address exactly as the reading
    // does and may contain no port or path.
    if (modem.status != "Up" || std::find(modem.gateways.begin(), modem.gateways.end(), host) == modem.gateways.end()) {
        throw SetupError(NO_ADDRESS_YET);
    }
    // The modem's network is taken as a /24 whatever prefix its adapter reports, matching the only
    // netmask lan_payload accepts.
    const Ipv4Network modem_network = _network_of(address_or_fail(host), 24);
    for (const auto& adapter : snapshot.adapters) {
        // The modem's own adapter normally has an address inside this /24 and would fail the test
        // below, so it is skipped by interface index.
        if (adapter.index == modem.index) continue;
        for (const auto& address : adapter.addresses) {
            if (_overlap(network_or_fail(address), modem_network)) throw SetupError(MODEM_NETWORK_OVERLAPS);
        }
    }
    return modem;
}

// ---- DHCP payload and plan ----

std::optional<std::int64_t> _parse_lease_time(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The digits are checked here because std::from_chars accepts a minus sign itself: without
    // this test "+-5" would lose its plus and still be read as a number.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Leading zeros are allowed; a value too long for 64 bits is out of range anyway.
    while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number beyond 64 bits makes from_chars report an error and is refused here.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (negative) value = -value;
    // The sign is accepted as syntax only: "+3600" gives 3600, while "-5" and "-0" parse and then
    // fall below 1.
    if (value < 1 || value > 2147483647) return std::nullopt;
    return value;
}

// Checks the target, the present configuration and the pool before copying anything, so a caller
// gets either a complete payload or a SetupError. prepare_plan uses it as a test and apply_plan
// for the settings it writes.
LanSettings lan_payload(const LanSettings& settings, const std::string& new_ip) {
    const auto value_of = [&](const char* name) -> std::string {
        const std::string* value = settings.find(name);
        if (!value) fail_because(UNSUPPORTED_DHCP, std::string("missing ") + name);
        return *value;
    };
    const auto address_of = [](const std::string& text) {
        const auto address = _parse_address(text);
        if (!address) fail_because(UNSUPPORTED_DHCP, "not an address: " + text);
        return *address;
    };
    const std::string old_text = value_of("DhcpIPAddress");
    const std::uint32_t old = address_of(old_text);
    const std::uint32_t target = address_of(new_ip);
    // The target must be 192.168.N.1: the upper 16 bits equal 0xC0A8 and the last octet is 1. This
    // holds for a plan built by hand as well as for the result of free_modem_ip.
    if (!is_private(target) || (target >> 16) != ((192u << 8) | 168u) || (target & 0xFF) != 1) {
        fail_because(UNSUPPORTED_DHCP, "invalid target");
    }
    if (value_of("DhcpLanNetmask") != "255.255.255.0" || value_of("DhcpStatus") != "1") {
        fail_because(UNSUPPORTED_DHCP, "unsupported LAN");
    }
    // Moving to the address the modem already has is refused.
    if (!is_private(old) || old == target) fail_because(UNSUPPORTED_DHCP, "invalid source");
    const Ipv4Network subnet = _network_of(old, 24);
    const std::uint32_t start = address_of(value_of("DhcpStartIPAddress"));
    const std::uint32_t end = address_of(value_of("DhcpEndIPAddress"));
    // Treating each pool end as a /32 turns the overlap test into a membership test: both must lie
    // in the modem's present /24. The lease time is only validated; its original text goes into
    // the payload.
    if (!_overlap(_network_of(start, 32), subnet) || !_overlap(_network_of(end, 32), subnet) ||
        !_parse_lease_time(value_of("DhcpLeaseTime"))) {
        fail_because(UNSUPPORTED_DHCP, "invalid DHCP");
    }

    // Starting from a full copy carries over settings this code does not know.
    LanSettings result = settings;
    const std::string target_text = _address_text(target);
    const std::string prefix = target_text.substr(0, target_text.rfind('.'));
    result.set("DhcpIPAddress", target_text);
    result.set("DhcpStartIPAddress", prefix + ".100");
    result.set("DhcpEndIPAddress", prefix + ".200");
    const std::string old_canonical = _address_text(old);
    for (const char* dns : {"PrimaryDns", "SecondaryDns"}) {
        const std::string* value = result.find(dns);
        if (value && *value == old_canonical) result.set(dns, target_text);
    }
    return result;
}

SetupPlan prepare_plan(const NetworkSnapshot& snapshot, const std::string& url, const SetupHistory& history,
                       const SetupServices& services) {
    // Isolation is checked before a driver is created, so no settings are requested from a host
    // that is not the single modem's gateway.
    NetworkAdapter adapter = isolated_modem(snapshot, url);
    const auto modem = make_modem(services, url);
    LanSettings settings = modem->lan_settings();
    const std::string* address = settings.find("DhcpIPAddress");
    // The address the device reports must be the one used to reach it; otherwise the plan would
    // record a wrong old address.
    if (!address || *address != without_http(url)) throw SetupError(MODEM_ADDRESS_CHANGED);
    const std::vector<std::string> reserved = reserved_texts(history.read());
    // The payload built from this address on the next line is thrown away. That call is made for
    // its checks, so an unsupported configuration is refused while planning; apply_plan builds the
    // payload again.
    std::string new_ip = free_modem_ip(snapshot, reserved);
    (void)lan_payload(settings, new_ip);
    return SetupPlan{std::move(adapter), url, std::move(new_ip), std::move(settings)};
}

// ---- history file ----

SetupHistory::SetupHistory(fs::path path, WallClock now) : _path(std::move(path)), _now(std::move(now)) {}

// replace_extension changes the path in place, so it works on a copy and leaves _path alone. The
// result stays in the same folder as the history file.
fs::path SetupHistory::_temporary_path() const { return fs::path(_path).replace_extension(".tmp"); }

ordered_json SetupHistory::read() const {
    try {
        const std::optional<std::string> text = read_whole_file(_path);
        // Only an absent file counts as empty history. A damaged one is an error, because starting
        // afresh would forget the reserved addresses and the next save would overwrite the earlier
        // backups.
        if (!text) return fresh_history();
        // The file is written without a byte-order mark; one in front means
        // another program wrote it.
        if (text->starts_with("\xEF\xBB\xBF")) throw std::runtime_error("byte-order mark");
        // The parser refuses bytes that are not UTF-8.
        ordered_json data = ordered_json::parse(*text);
        // The order matters: contains() guards each operator[], which on this non-const object
        // would otherwise insert a null member. The entries of `changes` are not examined, only
        // that it is an array.
        if (!data.is_object() || !data.contains("reserved") || !data["reserved"].is_array() ||
            !data.contains("changes") || !data["changes"].is_array()) {
            throw std::runtime_error("invalid history");
        }
        for (const auto& element : data["reserved"]) {
            if (!element.is_string() || !_parse_address(element.get_ref<const std::string&>())) {
                throw std::runtime_error("invalid reserved address");
            }
        }
        return data;
    } catch (const std::exception&) {
        std::throw_with_nested(SetupError(read_failed(_path)));
    }
}

std::string _history_text(const ordered_json& data) {
    // The strict handler throws on text that is not valid UTF-8 rather than writing altered
    // characters that the backup would then hold.
    return data.dump(2, ' ', /*ensure_ascii=*/false, ordered_json::error_handler_t::strict);
}

void SetupHistory::_save(const ordered_json& data) const {
    try {
        // The text is produced before the disk is touched, so data that cannot be serialised
        // leaves the existing file as it was.
        const std::string text = _history_text(data);
        // A bare file name has no parent path, and create_directories would fail on an empty one.
        if (_path.has_parent_path()) fs::create_directories(_path.parent_path());
        replace_file(_path, _temporary_path(), text);
    } catch (const std::exception&) {
        std::throw_with_nested(SetupError(SAVE_FAILED));
    }
}

void SetupHistory::remember(const std::vector<std::string>& urls) const {
    ordered_json data = read();
    const std::vector<std::string> stored = reserved_texts(data);
    std::set<std::string> values(stored.begin(), stored.end());
    for (const auto& url : urls) values.insert(reservable_host(url));
    const std::vector<std::string> sorted(values.begin(), values.end());
    // The comparison is with the list exactly as stored, so one that is unsorted or has duplicates
    // is rewritten even when no new address was added.
    if (sorted == stored) return;
    data["reserved"] = sorted;
    _save(data);
}

void SetupHistory::backup(const SetupPlan& plan) const {
    ordered_json data = read();
    const std::string* old_address = plan.settings.find("DhcpIPAddress");
    // A plan without a modem address yields an empty host, which reservable_host refuses before
    // anything is written.
    const std::string old_host = reservable_host(old_address ? *old_address : std::string());
    const std::string new_host = reservable_host(plan.new_ip);
    const std::vector<std::string> stored = reserved_texts(data);
    std::set<std::string> values(stored.begin(), stored.end());
    // Reserving both addresses keeps their /24 networks away from later modems, even while this
    // one is unplugged and absent from the snapshot.
    values.insert(new_host);
    values.insert(old_host);
    data["reserved"] = std::vector<std::string>(values.begin(), values.end());

    ordered_json old_settings = ordered_json::object();
    // All settings are recorded, not just those about to change. apply_plan never rolls back, so
    // this record is what a manual restore has to work from.
    for (const auto& [name, value] : plan.settings) old_settings[name] = value;
    ordered_json record = ordered_json::object();
    record["time"] = local_iso_text(_now ? _now() : std::chrono::system_clock::now());
    record["adapter"] = plan.adapter.name;
    record["device_id"] = plan.adapter.device_id;
    record["old_settings"] = std::move(old_settings);
    record["new_ip"] = plan.new_ip;
    data["changes"].push_back(std::move(record));
    _save(data);
}

// ---- apply and verify ----

namespace {

// The computer shows the moved modem: exactly one modem adapter, the planned
// one, up and with the new address among its gateways.
bool modem_moved(const NetworkSnapshot& current, const std::string& device_id, const std::string& new_ip) {
    const std::vector<NetworkAdapter> modems = current.modems();
    if (modems.size() != 1) return false;
    const NetworkAdapter& modem = modems.front();
    return modem.device_id == device_id && modem.status == "Up" &&
           std::find(modem.gateways.begin(), modem.gateways.end(), new_ip) != modem.gateways.end();
}

// Every verified setting as written (a setting missing on both sides counts
// as equal).
bool has_verified_values(const LanSettings& settings, const LanSettings& payload) {
    return std::all_of(VERIFIED_KEYS.begin(), VERIFIED_KEYS.end(), [&](const char* key) {
        const std::string* got = settings.find(key);
        const std::string* want = payload.find(key);
        // If either side is missing, the pointers themselves are compared. They are equal only
        // when both are null, so a setting present on one side alone counts as a mismatch.
        return got && want ? *got == *want : got == want;
    });
}

}  // namespace

void renew_adapter(const NetworkAdapter&) {
    // The system's DHCP client renews the lease by itself once the modem
    // restarts its LAN; there is nothing to ask it for here.
}

std::string apply_plan(const SetupPlan& plan, const SetupHistory& history, const SetupProgress& progress,
                       const SetupServices& services) {
    const auto report = [&](const char* text) {
        if (progress) progress(text);
    };

    // Phase 1: every check again on fresh data; nothing is written yet.
    const NetworkSnapshot snapshot = network_snapshot(services);
    const NetworkAdapter adapter = isolated_modem(snapshot, plan.old_url);
    // Both values must match: the index ties the plan to the same interface, the device id to the
    // same device on it.
    if (adapter.index != plan.adapter.index || adapter.device_id != plan.adapter.device_id) {
        throw SetupError(OTHER_MODEM);
    }
    const auto new_address = _parse_address(plan.new_ip);
    if (!new_address) fail_because(UNSUPPORTED_DHCP, "invalid target");
    const Ipv4Network proposed = _network_of(*new_address, 24);
    // Another adapter or route may have taken the network since planning. The backup below also
    // reserves the new address, so applying the same plan a second time is refused here.
    if (overlaps_any(proposed, _occupied_networks(snapshot, reserved_texts(history.read())))) {
        throw SetupError(SUBNET_TAKEN);
    }
    const auto modem = make_modem(services, plan.old_url);
    // Any difference from the planned settings stops the change, because the payload and the
    // backup are both built from the plan and would otherwise overwrite or miss newer values.
    if (!same_settings(modem->lan_settings(), plan.settings)) throw SetupError(SETTINGS_CHANGED);
    // Built before the backup, so a plan that cannot be applied leaves no record in the history.
    const LanSettings payload = lan_payload(plan.settings, plan.new_ip);

    // Phase 2: the backup is on disk before the modem is touched.
    history.backup(plan);
    report(BACKUP_SAVED);
    try {
        // The handler below tells a dropped connection from a refusal by a phrase in the error
        // message, so it depends on the driver's wording for transport failures.
        modem->set_lan_settings(payload);
    } catch (const ModemError& error) {
        // The modem drops its connection when it takes the new address, so a
        // transport failure of this request means the settings went through.
        if (std::string_view(error.what()).find("ошибка связи") == std::string_view::npos) {
            // A refusal ends the run before the wait. The backup record and the reserved new
            // address stay in the history.
            std::throw_with_nested(SetupError(std::string("Прошивка отказала в настройке: ") + error.what() +
                                              ". Возможно, требуется вход в панели модема или настройка DHCP не "
                                              "поддерживается."));
        }
    }
    report(WAITING);

    // Phase 3: wait for the modem at its new address; nothing is rolled back.
    // Every attempt looks at the computer's network first and asks for the
    // new address only once the modem's own adapter is up behind it. Until
    // then the computer has no route to the new /24, and a request would
    // follow the default route to whatever host answers there (an office
    // router, a VPN peer), not to the modem.
    const auto deadline = now(services) + CONFIRM_DEADLINE;
    const std::string new_url = "http://" + plan.new_ip;
    int attempts = 0;
    while (now(services) < deadline) {
        sleep(services, ATTEMPT_PAUSE);
        ++attempts;
        // If no attempt so far has seen the modem, attempts 2, 6 and 12 reach this point roughly
        // 5, 17 and 35 seconds into the wait.
        if (std::find(RENEW_ATTEMPTS.begin(), RENEW_ATTEMPTS.end(), attempts) != RENEW_ATTEMPTS.end()) {
            renew(services, adapter);
        }
        bool moved = false;
        try {
            // The network is read anew for every attempt, since the snapshot from the first phase
            // still shows the old address.
            moved = modem_moved(network_snapshot(services), adapter.device_id, plan.new_ip);
        } catch (const SetupError&) {
            // The network could not be read this time: the attempt is lost.
        }
        if (!moved) {
            // The time the probe would have taken, so the attempts keep their pace.
            sleep(services, std::chrono::duration<double>(VERIFY_PROBE_TIMEOUT));
            continue;
        }
        if (!answers(services, new_url, VERIFY_PROBE_TIMEOUT)) continue;
        try {
            // A new driver is needed because the one used for writing still points at the old
            // address.
            const auto check = make_modem(services, new_url);
            // An answer at the new address is not enough: the settings read back must match the
            // payload. A mismatch is retried until the deadline, like silence.
            if (has_verified_values(check->lan_settings(), payload)) return new_url;
        } catch (const ModemError&) {
            // Not up yet at the new address: the next attempt tries again.
        }
    }
    // lan_payload has already refused a plan without this setting, so the fallback to an empty
    // text in the message only guards the pointer.
    const std::string* old_address = plan.settings.find("DhcpIPAddress");
    throw SetupError("Не удалось подтвердить новый адрес " + plan.new_ip +
                     ". Модем мог сохранить изменения. Переподключите его, подождите 20 секунд и нажмите «Проверить "
                     "снова». Прежний адрес: " +
                     (old_address ? *old_address : std::string()) + ". Резервная копия: " + history.path().string() +
                     ". Автоматический откат не выполнен, чтобы не перенастроить другое устройство.");
}

}  // namespace sms_app
