/*
 * Replaces the modems, network readings and time that the network setup works with by scripted
 * ones. SymbolicModems maps symbolic urls to loopback fakes, and its factory and prober translate
 * a url to the fake's real address at each call. ScriptedNetwork and FakeClock likewise hand out
 * callables that work on the state of the object they came from. These callables capture `this`,
 * so the object must outlive them, and a mutex in each class guards the state they share with the
 * test.
 */
#include "tests/fakes/setup_fakes.hpp"

#include <algorithm>
#include <stdexcept>

#include "tests/fakes/test_waits.hpp"

namespace sms_app::testing {

// Adding a url a second time destroys its earlier fake, so references obtained for that one must
// no longer be used.
FakeHiLink& SymbolicModems::add(const std::string& url) {
    std::lock_guard guard(_mutex);
    auto& slot = _modems[url];
    slot = std::make_unique<FakeHiLink>();
    return *slot;
}

FakeHiLink& SymbolicModems::at(const std::string& url) {
    std::lock_guard guard(_mutex);
    const auto it = _modems.find(url);
    if (it == _modems.end()) throw std::out_of_range("no fake modem for " + url);
    return *it->second;
}

// Kept apart from the modem map, so it may be called before add() and survives a replaced fake.
void SymbolicModems::answer_from(const std::string& url, int call) {
    std::lock_guard guard(_mutex);
    _answer_from[url] = call;
}

SetupModemFactory SymbolicModems::factory() {
    return [this](const std::string& url) {
        std::string root = "http://127.0.0.1:1";  // refused on loopback
        {
            std::lock_guard guard(_mutex);
            const auto it = _modems.find(url);
            // Looked up when the driver is made: a modem added later does not change drivers that
            // already exist.
            if (it != _modems.end()) root = it->second->base_url();
        }
        auto modem = std::make_shared<HuaweiHiLinkModem>();
        modem->set_base_url(root);
        return modem;
    };
}

HiLinkProber SymbolicModems::prober() {
    return [this](const std::string& url, double timeout) -> std::optional<std::string> {
        std::string root;
        {
            std::lock_guard guard(_mutex);
            // Recorded before the lookup, so probes of unmapped urls are counted as well.
            _probes.emplace_back(url, timeout);
            const auto it = _modems.find(url);
            if (it == _modems.end()) return std::nullopt;
            int count = 0;
            // The count includes the present probe, which was just recorded. After
            // answer_from(url, 3) the first two probes see 1 < 3 and 2 < 3 and get nothing; the
            // third goes through.
            for (const auto& probe : _probes) count += probe.first == url ? 1 : 0;
            const auto from = _answer_from.find(url);
            const int first = from == _answer_from.end() ? 1 : from->second;
            if (first == 0 || count < first) return std::nullopt;
            // The address is copied out so that the real probe, which may wait long, runs without
            // the lock.
            root = it->second->base_url();
        }
        // The planner's time-out is recorded above; the real wait is ample:
        // no mapped fake stalls, and a slow machine must not make an
        // answering one look silent.
        if (!_probe_hilink(root, std::max(timeout, sms_test::AMPLE_WAIT))) return std::nullopt;
        return url;
    };
}

std::vector<std::pair<std::string, double>> SymbolicModems::probes() const {
    std::lock_guard guard(_mutex);
    return _probes;
}

int SymbolicModems::probe_count(const std::string& url) const {
    int count = 0;
    // probes() locks the mutex and returns a copy; taking the lock here as well would deadlock.
    for (const auto& probe : probes()) count += probe.first == url ? 1 : 0;
    return count;
}

ScriptedNetwork::ScriptedNetwork(std::vector<NetworkReading> readings) : _readings(std::move(readings)) {}

void ScriptedNetwork::script(std::vector<NetworkReading> readings) {
    std::lock_guard guard(_mutex);
    _readings = std::move(readings);
    // Starting the count again makes the next call get the first of the new readings.
    _calls = 0;
}

NetworkReader ScriptedNetwork::reader() {
    return [this] {
        std::lock_guard guard(_mutex);
        ++_calls;
        // An empty script stands for a failed network check. The call has already been counted by
        // then.
        if (_readings.empty()) throw LinuxNetworkError(NETWORK_CHECK_FAILED_MESSAGE);
        // Capping the call number at the list size repeats the last reading: with two readings,
        // call 1 gives index 0 and call 5 gives min(5, 2) - 1 = 1.
        return _readings[std::min<std::size_t>(static_cast<std::size_t>(_calls), _readings.size()) - 1];
    };
}

int ScriptedNetwork::calls() const {
    std::lock_guard guard(_mutex);
    return _calls;
}

HiLinkClock FakeClock::clock() {
    // A fixed starting point, the same for every clock made here, so runs do not depend on the
    // machine's uptime.
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    return HiLinkClock{[this, start] {
                           std::lock_guard guard(_mutex);
                           // `_elapsed` counts in fractional seconds, and steady_clock's whole
                           // ticks need the explicit cast.
                           return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(_elapsed);
                       },
                       [this](std::chrono::duration<double> d) {
                           std::lock_guard guard(_mutex);
                           // Sleeping just adds to the elapsed time and returns at once, so a wait
                           // of minutes costs the test nothing. Copies of the clock share this
                           // time.
                           _elapsed += d;
                           ++_sleeps;
                       }};
}

std::chrono::duration<double> FakeClock::elapsed() const {
    std::lock_guard guard(_mutex);
    return _elapsed;
}

int FakeClock::sleeps() const {
    std::lock_guard guard(_mutex);
    return _sleeps;
}

AdapterEntry adapter_entry(int index, std::string name, std::string device_id, std::string status,
                           std::vector<std::string> addresses, std::vector<std::string> gateways) {
    return AdapterEntry{index, std::move(name), std::move(device_id), std::move(status), std::move(addresses),
                        std::move(gateways)};
}

std::string dhcp_reply(int n, const std::string& lease_time) {
    const std::string p = "192.168." + std::to_string(n) + ".";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>\n<DhcpIPAddress>" + p +
           "1</DhcpIPAddress>\n<DhcpLanNetmask>255.255.255.0</DhcpLanNetmask>\n<DhcpStatus>1</DhcpStatus>\n"
           "<DhcpStartIPAddress>" + p + "100</DhcpStartIPAddress>\n<DhcpEndIPAddress>" + p +
           "200</DhcpEndIPAddress>\n<DhcpLeaseTime>" + lease_time + "</DhcpLeaseTime>\n<DnsStatus>1</DnsStatus>\n"
           "<PrimaryDns>" + p + "1</PrimaryDns>\n<SecondaryDns>" + p + "1</SecondaryDns>\n</response>\n";
}

// The keys are the element names of dhcp_reply(), so a parsed reply can be compared with this map.
LanSettings dhcp_settings(int n, const std::string& lease_time) {
    const std::string p = "192.168." + std::to_string(n) + ".";
    return LanSettings{{"DhcpIPAddress", p + "1"},          {"DhcpLanNetmask", "255.255.255.0"},
                       {"DhcpStatus", "1"},                 {"DhcpStartIPAddress", p + "100"},
                       {"DhcpEndIPAddress", p + "200"},     {"DhcpLeaseTime", lease_time},
                       {"DnsStatus", "1"},                  {"PrimaryDns", p + "1"},
                       {"SecondaryDns", p + "1"}};
}

}  // namespace sms_app::testing
