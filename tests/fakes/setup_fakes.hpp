// Stand-ins for the outside world of the network setup: web roots kept
// symbolic ("http://192.168.9.1") and served by loopback fake modems, a
// network reading scripted per call, and a monotonic clock that jumps when
// slept. Nothing here ever dials an address other than 127.0.0.1.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sms_app/hilink_setup.hpp"
#include "tests/fakes/fake_hilink.hpp"

namespace sms_app::testing {

// Symbolic web roots mapped to fake modems on 127.0.0.1.
class SymbolicModems {
public:
    // A new fake modem answering for `url`; it serves a session from the start.
    FakeHiLink& add(const std::string& url);
    FakeHiLink& at(const std::string& url);

    // Probes of `url` answer from its `call`-th probe on (1 = at once, 0 =
    // never). Probes of an unmapped url never answer and send nothing.
    void answer_from(const std::string& url, int call);

    // Drivers for symbolic web roots: a mapped one talks to its fake; any
    // other gets a loopback port nobody listens on (connection refused).
    SetupModemFactory factory();
    // The real probe against the mapped fake; gives back the symbolic url.
    HiLinkProber prober();

    // Every url probed, in order, with its time-out.
    std::vector<std::pair<std::string, double>> probes() const;
    int probe_count(const std::string& url) const;

private:
    mutable std::mutex _mutex;
    std::map<std::string, std::unique_ptr<FakeHiLink>> _modems;
    std::map<std::string, int> _answer_from;
    std::vector<std::pair<std::string, double>> _probes;
};

// The network reading scripted per call: call k (from 1) gets the k-th
// reading, the last one repeating.
class ScriptedNetwork {
public:
    explicit ScriptedNetwork(std::vector<NetworkReading> readings = {});
    void script(std::vector<NetworkReading> readings);
    NetworkReader reader();
    int calls() const;

private:
    mutable std::mutex _mutex;
    std::vector<NetworkReading> _readings;
    int _calls = 0;
};

// Monotonic time that moves only when slept.
class FakeClock {
public:
    HiLinkClock clock();
    std::chrono::duration<double> elapsed() const;
    int sleeps() const;

private:
    mutable std::mutex _mutex;
    std::chrono::duration<double> _elapsed{0};
    int _sleeps = 0;
};

// A reading entry: one adapter.
AdapterEntry adapter_entry(int index, std::string name, std::string device_id, std::string status,
                           std::vector<std::string> addresses, std::vector<std::string> gateways);

// The DHCP settings reply of a modem at 192.168.`n`.1 with the usual values,
// and the same settings as a map.
std::string dhcp_reply(int n, const std::string& lease_time = "86400");
LanSettings dhcp_settings(int n, const std::string& lease_time = "86400");

}  // namespace sms_app::testing
