// The window's responsiveness while the network setup dialog scans and
// applies: the longest single event-loop pass (a drain of the main window or
// of the dialog, a redraw, a timer) while a worker runs. The network, the
// probe and the modems are fakes on loopback; waits are scaled down. Needs a
// display:
//   xvfb-run -a -s "-screen 0 1366x768x24" build/bench/gui_setup_bench
#include <benchmark/benchmark.h>

#include <algorithm>

#include "sms_app/gui.hpp"
#include "sms_app/modem_setup_gui.hpp"
#include "tests/fakes/fake_hilink.hpp"
#include "tests/gui_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string dhcp(const std::string& prefix) {
    return "<response><DhcpIPAddress>" + prefix + ".1</DhcpIPAddress><DhcpLanNetmask>255.255.255.0</DhcpLanNetmask>"
           "<DhcpStatus>1</DhcpStatus><DhcpStartIPAddress>" + prefix + ".100</DhcpStartIPAddress><DhcpEndIPAddress>" +
           prefix + ".200</DhcpEndIPAddress><DhcpLeaseTime>86400</DhcpLeaseTime></response>";
}

// Runs the loop until `done`, and returns the longest single pass in ms.
double longest_pass(sms_app::tk::Interp& tk, const std::function<bool()>& done, int& passes) {
    double longest = 0;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < end) {
        const auto start = Clock::now();
        const bool handled = tk.do_one_event(false);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (handled) {
            ++passes;
            longest = std::max(longest, ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return longest;
}

void BM_SetupDialogScanAndApply(benchmark::State& state) {
    sms_test::TempDir dir;
    sms_app::testing::FakeHiLink modem, moved;
    modem.script("GET", "/api/dhcp/settings", {sms_app::testing::HiLinkReply::xml(dhcp("192.168.8"))});
    modem.script("POST", "/api/dhcp/settings", {sms_app::testing::HiLinkReply::ok()});
    // The modem never shows its new settings: the apply waits out its whole
    // (scaled) deadline, attempt after attempt.
    moved.script("GET", "/api/dhcp/settings", {sms_app::testing::HiLinkReply::xml(dhcp("192.168.8"))});
    sms_test::FakeWorld world;
    sms_app::AdapterEntry usb{3, "wwan0", "USB\\VID_12D1&PID_14DB\\1-1", "Up", {"192.168.8.100/24"}, {"192.168.8.1"}};
    world.network.adapters = {{1, "lo", "", "Up", {"127.0.0.1/8"}, {}}, usb};
    world.answering = {"http://192.168.8.1", "http://192.168.9.1"};
    world.loopback_roots = {{"http://192.168.8.1", modem.base_url()}, {"http://192.168.9.1", moved.base_url()}};
    auto services = world.services();
    // The reading of the network and the probe take real time, as `ip` and a
    // modem's time-out do; the apply's pauses run a hundred times faster.
    const auto read = services.read_network;
    services.read_network = [read] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return read();
    };
    const auto probe = services.probe_hilink;
    services.probe_hilink = [probe](const std::string& url, double timeout) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return probe(url, timeout);
    };
    const auto sleep = services.sleep;
    services.sleep = [sleep](std::chrono::duration<double> d) {
        std::this_thread::sleep_for(d / 100);
        sleep(d);
    };
    sms_app::SmsApplication app(dir.path() / "data", services);
    world.dialogs->yes_no = std::deque<bool>(1000, true);
    double scan_longest = 0, apply_longest = 0;
    int scan_passes = 0, apply_passes = 0;
    for (auto _ : state) {
        app._open_modem_setup();
        auto dialog = app.modem_setup_dialog;
        if (!dialog) {
            state.SkipWithError("the dialog did not open");
            return;
        }
        scan_longest = std::max(scan_longest, longest_pass(*app.tk, [&] { return !dialog->busy; }, scan_passes));
        if (!dialog->plan) {
            state.SkipWithError("the scan offered no plan");
            return;
        }
        dialog->_apply();
        apply_longest = std::max(apply_longest, longest_pass(*app.tk, [&] { return !dialog->busy; }, apply_passes));
        dialog->_close();
        dialog.reset();
        app.tk->eval({"update"});
    }
    state.counters["scan_longest_pass_ms"] = scan_longest;
    state.counters["apply_longest_pass_ms"] = apply_longest;
    state.counters["scan_passes"] = scan_passes;
    state.counters["apply_passes"] = apply_passes;
}
BENCHMARK(BM_SetupDialogScanAndApply)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
