#include "sms_app/hilink_setup.hpp"

namespace sms_app {

bool NetworkAdapter::huawei() const { return false; }
std::vector<NetworkAdapter> NetworkSnapshot::modems() const { return {}; }
bool SetupPlan::operator==(const SetupPlan& other) const {
    return adapter == other.adapter && old_url == other.old_url && new_ip == other.new_ip &&
           same_settings(settings, other.settings);
}
bool same_settings(const LanSettings& a, const LanSettings& b) { return a == b; }

NetworkSnapshot network_snapshot(const SetupServices&) { return {}; }
NetworkSnapshot _snapshot_from(const NetworkReading&) { return {}; }
std::vector<std::string> modem_urls(const NetworkSnapshot&, const SetupServices&) { return {}; }
std::optional<std::uint32_t> _parse_address(std::string_view) { return std::nullopt; }
std::optional<Ipv4Network> _parse_network(std::string_view) { return std::nullopt; }
Ipv4Network _network_of(std::uint32_t, int) { return {}; }
bool _overlap(const Ipv4Network&, const Ipv4Network&) { return false; }
std::string _address_text(std::uint32_t) { return {}; }
std::vector<Ipv4Network> _occupied_networks(const NetworkSnapshot&, const std::vector<std::string>&) { return {}; }
std::string free_modem_ip(const NetworkSnapshot&, const std::vector<std::string>&) { return {}; }
NetworkAdapter isolated_modem(const NetworkSnapshot&, const std::string&) { return {}; }
std::optional<std::int64_t> _parse_lease_time(std::string_view) { return std::nullopt; }
LanSettings lan_payload(const LanSettings& settings, const std::string&) { return settings; }
SetupPlan prepare_plan(const NetworkSnapshot&, const std::string&, const SetupHistory&, const SetupServices&) {
    return {};
}
SetupHistory::SetupHistory(std::filesystem::path path, WallClock now) : _path(std::move(path)), _now(std::move(now)) {}
nlohmann::ordered_json SetupHistory::read() const { return {}; }
void SetupHistory::remember(const std::vector<std::string>&) const {}
void SetupHistory::backup(const SetupPlan&) const {}
void SetupHistory::_save(const nlohmann::ordered_json&) const {}
std::filesystem::path SetupHistory::_temporary_path() const { return {}; }
std::string _history_text(const nlohmann::ordered_json&) { return {}; }
std::string apply_plan(const SetupPlan&, const SetupHistory&, const SetupProgress&, const SetupServices&) {
    return {};
}
void renew_adapter(const NetworkAdapter&) {}

}  // namespace sms_app
