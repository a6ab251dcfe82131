// Helpers shared by the window tests: event-loop pumping, temporary folders
// and captured error reports.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sms_app/tk.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace sms_test {

// The limit of every wait in the window tests. It holds on a machine twenty
// times slower than the one they are written on: a safety net, never the
// path a passing test takes.
inline constexpr std::chrono::milliseconds WAIT_LIMIT{60000};

// Handles events until `done` holds or `timeout` passes; returns `done()`.
inline bool pump_until(sms_app::tk::Interp& tk, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = WAIT_LIMIT) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        if (!tk.main_window_exists()) return done();
        if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Lets the geometry settle before a layout is measured: runs `update
// idletasks` and `update` (which waits for the X server's answers) until no
// widget's requested size, actual size, place or mapping changes any more.
// False when it still moved at the limit.
inline bool settle_geometry(sms_app::tk::Interp& tk, std::chrono::milliseconds timeout = WAIT_LIMIT) {
    const auto measure = [&tk] {
        std::vector<long long> out;
        std::vector<std::string> pending{"."};
        while (!pending.empty()) {
            const std::string w = pending.back();
            pending.pop_back();
            for (const auto& child : tk.call_list({"winfo", "children", w})) pending.push_back(child);
            for (const char* what : {"reqwidth", "reqheight", "width", "height", "x", "y", "ismapped"})
                out.push_back(tk.call_int({"winfo", what, w}));
        }
        return out;
    };
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<long long> before;
    while (tk.main_window_exists()) {
        tk.eval({"update", "idletasks"});
        tk.eval({"update"});
        auto now = measure();
        if (now == before) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        before = std::move(now);
    }
    return false;
}

// Handles events until a marker timer armed now for `span` has fired. Tcl
// runs timers in the order they fall due, so every timer of the code due
// within `span` (also one armed before this call) has run by then, however
// slow the machine: for checks that such a timer changed nothing.
inline bool run_timers_due_within(sms_app::tk::Interp& tk, std::chrono::milliseconds span) {
    auto fired = std::make_shared<bool>(false);
    tk.after(static_cast<int>(span.count()), [fired] { *fired = true; });
    return pump_until(tk, [fired] { return *fired; });
}

// A wall clock and a monotonic clock that move only when the test moves
// them: both together, as time passes, or the wall clock alone, as when it
// is set.
class SteppingClock {
public:
    explicit SteppingClock(std::chrono::system_clock::time_point wall) : _wall(wall) {}
    void advance(std::chrono::milliseconds span) {
        std::lock_guard lock(_mutex);
        _wall += span;
        _monotonic += span;
    }
    void set_wall(std::chrono::system_clock::duration by) {
        std::lock_guard lock(_mutex);
        _wall += by;
    }
    std::chrono::system_clock::time_point wall() {
        std::lock_guard lock(_mutex);
        return _wall;
    }
    std::chrono::steady_clock::time_point monotonic() {
        std::lock_guard lock(_mutex);
        return _monotonic;
    }
    sms_app::tk::TimeSource source() {
        return {[this] { return wall(); }, [this] { return monotonic(); }};
    }

private:
    std::mutex _mutex;
    std::chrono::system_clock::time_point _wall;
    std::chrono::steady_clock::time_point _monotonic{std::chrono::hours(1000)};
};

// Handles the events waiting and every timer due, and does not wait.
inline void run_pending(sms_app::tk::Interp& tk) {
    while (tk.do_one_event(false)) {
    }
}

// Runs `action` from the event loop once `ready` holds (looked at every few
// milliseconds), to drive a modal dialog from inside its own wait. Gives up
// at the limit; the look-out is cancelled when this object goes.
class WhenReady {
public:
    WhenReady(sms_app::tk::Interp& tk, std::function<bool()> ready, std::function<void()> action,
              std::chrono::milliseconds timeout = WAIT_LIMIT)
        : _tk(tk), _ready(std::move(ready)), _action(std::move(action)),
          _end(std::chrono::steady_clock::now() + timeout) {
        _arm();
    }
    ~WhenReady() {
        if (_timer) _tk.cancel(*_timer);
    }
    WhenReady(const WhenReady&) = delete;
    WhenReady& operator=(const WhenReady&) = delete;
    bool done() const { return _done; }

private:
    void _arm() { _timer = _tk.after(5, [this] { _look(); }); }
    void _look() {
        _timer.reset();
        if (_ready()) {
            _done = true;
            _action();
        } else if (std::chrono::steady_clock::now() < _end) {
            _arm();
        }
    }

    sms_app::tk::Interp& _tk;
    std::function<bool()> _ready;
    std::function<void()> _action;
    std::chrono::steady_clock::time_point _end;
    std::optional<sms_app::tk::Interp::TimerId> _timer;
    bool _done = false;
};

}  // namespace sms_test

// ---- window test doubles ----

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "sms_app/gui.hpp"
#include "sms_app/hilink.hpp"
#include "sms_app/linux_support.hpp"
#include "sms_app/modem.hpp"
#include "sms_app/modem_setup_gui.hpp"

namespace sms_test {

// Records every box and answers questions from a script.
class FakeDialogs : public sms_app::Dialogs {
public:
    struct Call {
        std::string kind;  // info, warning, error, yesno, open, save, input
        std::string title;
        std::string text;
        std::string parent;
    };

    void message(sms_app::MessageKind kind, const std::string& title, const std::string& text,
                 const std::string& parent) override {
        static const char* names[] = {"info", "warning", "error"};
        calls.push_back({names[static_cast<int>(kind)], title, text, parent});
        if (on_call) on_call();
    }
    bool ask_yes_no(const std::string& title, const std::string& text, const std::string& parent) override {
        calls.push_back({"yesno", title, text, parent});
        if (on_call) on_call();
        if (yes_no.empty()) return false;
        const bool answer = yes_no.front();
        yes_no.pop_front();
        return answer;
    }
    std::vector<std::string> open_files(const std::string& title, const std::vector<sms_app::FileType>& types,
                                        const std::string& parent) override {
        calls.push_back({"open", title, "", parent});
        last_types = types;
        if (files.empty()) return {};
        auto answer = files.front();
        files.pop_front();
        return answer;
    }
    std::string save_file(const std::string& title, const std::vector<sms_app::FileType>&, const std::string&,
                          const std::string& parent) override {
        calls.push_back({"save", title, "", parent});
        return save_path;
    }
    std::optional<std::string> ask_string(const std::string& title, const std::string& prompt,
                                          const std::string& parent) override {
        calls.push_back({"input", title, prompt, parent});
        if (inputs.empty()) return std::nullopt;
        auto answer = inputs.front();
        inputs.pop_front();
        return answer;
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.kind);
        return out;
    }

    std::vector<Call> calls;
    std::deque<bool> yes_no;
    std::deque<std::vector<std::string>> files;
    std::deque<std::optional<std::string>> inputs;
    std::vector<sms_app::FileType> last_types;
    std::string save_path;
    std::function<void()> on_call;
};

// A modem object that answers at once.
class FakeModem : public sms_app::Modem {
public:
    explicit FakeModem(std::string name = "fake") : name_(std::move(name)) {}
    std::string port() const override { return name_; }
    std::string identity() const override { return "Fake modem"; }
    bool connected() const override { return connected_; }
    std::string connect(const std::string&, int) override {
        connected_ = true;
        return "Fake modem";
    }
    void disconnect() override {
        ++disconnects;
        connected_ = false;
        if (fail_disconnect) throw std::runtime_error("disconnect failed");
    }
    sms_app::ModemStatus status_info() override { return {"Fake modem", "Готова", "Сеть", "80%"}; }
    std::string signal_quality() override { return "80%"; }
    int send_sms(const std::string&, const std::string&, const Progress&) override { return 1; }
    std::vector<sms_app::IncomingSms> fetch_incoming_sms(int) override { return {}; }
    int delete_sms(const std::vector<std::string>&) override { return 0; }
    int cleanup_sent_sms(const std::vector<SentMessage>&, const std::string&, const std::string&) override {
        return 0;
    }

    std::atomic<int> disconnects{0};
    bool fail_disconnect = false;

private:
    std::string name_;
    std::atomic<bool> connected_{false};
};

// A connected modem that counts its status queries.
class CountingModem : public FakeModem {
public:
    explicit CountingModem(std::string name) : FakeModem(std::move(name)) { connect("", 0); }
    sms_app::ModemStatus status_info() override {
        ++queries;
        return FakeModem::status_info();
    }
    std::atomic<int> queries{0};
};

// Services with no real device, browser or dialog.
struct FakeWorld {
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::vector<sms_app::PortInfo> ports;
    std::vector<std::string> hilink_urls;
    std::vector<std::string> conflicts;
    std::vector<std::string> opened_urls;
    bool browser_works = false;
    int listings = 0;
    std::function<void()> on_listing;

    sms_app::Services services() {
        sms_app::Services s;
        s.available_ports = [this] {
            ++listings;
            if (on_listing) on_listing();
            return ports;
        };
        s.scan_hilink = [this] { return sms_app::HiLinkScan{.urls = hilink_urls, .conflicts = conflicts}; };
        s.make_modem = [](const std::string&) { return std::make_shared<FakeModem>(); };
        s.dialogs = dialogs;
        s.open_url = [this](const std::string& url) {
            opened_urls.push_back(url);
            return browser_works;
        };
        s.now = [] { return std::chrono::system_clock::now(); };
        // The setup dialog's reach: a fixture network, a probe that answers
        // from a list, modems whose symbolic web roots lead to loopback fakes,
        // and a clock that a sleep only moves on.
        s.read_network = [this] {
            std::lock_guard lock(mutex);
            ++network_reads;
            if (network_error) throw sms_app::LinuxNetworkError(*network_error);
            if (switch_network && switch_network()) return network_after;
            return network;
        };
        s.probe_hilink = [this](const std::string& url, double) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            probed.push_back(url);
            if (answering.count(url)) return url;
            return std::nullopt;
        };
        s.make_setup_modem = [this](const std::string& base_url) { return setup_modem(base_url); };
        s.monotonic_now = [this] {
            std::lock_guard lock(mutex);
            return std::chrono::steady_clock::time_point{} + std::chrono::duration_cast<std::chrono::nanoseconds>(clock);
        };
        s.sleep = [this](std::chrono::duration<double> d) {
            {
                std::lock_guard lock(mutex);
                clock += d;
            }
            std::this_thread::yield();
        };
        return s;
    }

    // A driver on the symbolic `base_url` whose requests go to the loopback
    // root mapped for it; any other address fails as unreachable, so nothing
    // leaves the machine.
    std::shared_ptr<sms_app::HuaweiHiLinkModem> setup_modem(const std::string& base_url) {
        sms_app::HiLinkServices hs;
        hs.transport = [this](const sms_app::http::Request& request) {
            std::string url = request.url;
            {
                std::lock_guard lock(mutex);
                for (const auto& [symbolic, loopback] : loopback_roots) {
                    if (url.rfind(symbolic + "/", 0) == 0) {
                        url = loopback + url.substr(symbolic.size());
                        sms_app::http::Request mapped = request;
                        mapped.url = url;
                        return sms_app::http::perform(mapped);
                    }
                }
            }
            throw sms_app::http::TransportError("no route to host: " + request.url);
        };
        auto modem = std::make_shared<sms_app::HuaweiHiLinkModem>(hs);
        modem->set_base_url(base_url);
        return modem;
    }

    std::mutex mutex;
    sms_app::NetworkReading network;
    std::optional<std::string> network_error;
    // The reading once `switch_network` holds (called under `mutex`).
    std::function<bool()> switch_network;
    sms_app::NetworkReading network_after;
    int network_reads = 0;
    std::set<std::string> answering;
    std::vector<std::string> probed;
    std::map<std::string, std::string> loopback_roots;  // "http://192.168.8.1" -> "http://127.0.0.1:PORT"
    std::chrono::duration<double> clock{1000.0};
};

// Opens the network setup dialog over `app` as the window itself would, for
// tests of what the window refuses while it is open.
inline void open_setup_dialog(sms_app::SmsApplication& app) {
    app.modem_setup_dialog = std::make_shared<sms_app::ModemSetupDialog>(
        app, app.storage_dir / "hilink_setup.json", [&app] { app._modem_setup_closed(); });
}

// Waits until the open setup dialog is idle (its scan has ended: it refuses
// to close before), then closes it; false when it stayed busy.
inline bool close_setup_dialog(sms_app::SmsApplication& app) {
    const auto dialog = app.modem_setup_dialog;
    if (!dialog) return false;
    if (!pump_until(*app.tk, [&] { return !dialog->busy; })) return false;
    dialog->close();
    return dialog->closed();
}

// A state of the window switched on and off by a test.
struct WindowCondition {
    const char* what;
    std::function<void(bool on)> set;
};

// The states in which a periodic poll of `modem` must start nothing; `running`
// is that poll's own flag.
inline std::vector<WindowCondition> states_that_hold_a_poll_back(sms_app::SmsApplication& app, FakeModem& modem,
                                                                 bool& running) {
    return {
        {"no connected modem", [&modem](bool on) { on ? modem.disconnect() : void(modem.connect("", 0)); }},
        {"sending", [&app](bool on) { app.sending = on; }},
        {"closing", [&app](bool on) { app.closing = on; }},
        {"already running", [&running](bool on) { running = on; }},
        {"setup dialog open", [&app](bool on) { on ? open_setup_dialog(app) : void(close_setup_dialog(app)); }},
    };
}

// Runs one statement on the journal file behind the window's back.
inline void exec_sql(const std::filesystem::path& db, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(raw);
}

// A window on a temporary data folder with fake services.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open() {
        app = std::make_unique<sms_app::SmsApplication>(dir.path() / "data", world.services());
        dialogs = world.dialogs.get();
    }
    sms_app::tk::Interp& tk() { return *app->tk; }
    std::string var(const std::string& name) { return app->tk->get_var(name); }
    std::string cget(const std::string& widget, const std::string& option) {
        return app->tk->call({widget, "cget", option});
    }
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = WAIT_LIMIT) {
        return sms_test::pump_until(*app->tk, done, timeout);
    }
    // Lets the geometry settle before a layout is measured.
    void settle_geometry() { ASSERT_TRUE(sms_test::settle_geometry(*app->tk)) << "the layout kept changing"; }
    // Waits until the open setup dialog is idle (its scan has ended), then
    // closes it.
    void close_setup_dialog() { ASSERT_TRUE(sms_test::close_setup_dialog(*app)); }

    TempDir dir;
    FakeWorld world;
    FakeDialogs* dialogs = nullptr;
    std::unique_ptr<sms_app::SmsApplication> app;
};

}  // namespace sms_test
