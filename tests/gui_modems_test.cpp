// Connecting and disconnecting, the modems table and what holds the status
// poll back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::CountingModem;
using sms_test::FakeModem;
using sms_test::WindowTest;

namespace {

// The tests expect this dash in table cells that have no value to show.
const std::string DASH = "\u2014";

// A connected modem whose status query waits while `hold` is set: a poll
// worker started by mistake stays inside it, still holding the window's
// event queue when the test looks.
class HeldModem : public CountingModem {
public:
    using CountingModem::CountingModem;
    // The wait runs on whichever thread asks for the status, so a held query blocks that thread
    // and not the test. The base class is reached only after `hold` is cleared.
    ModemStatus status_info() override {
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return CountingModem::status_info();
    }
    // Atomic because the test thread changes it while a poll worker may be reading it. It starts
    // out false, so the modem answers at once until a test holds it.
    std::atomic<bool> hold{false};
};

// The tests bring the application into a state by writing its maps, flags and queue directly. They
// then call one window method and read back both the maps and the Tk widgets.
class ModemsTest : public WindowTest {
protected:
    // Makes a device connected without the connect button or its worker. No widget is updated
    // here, so a test has to refresh the ports, the table or the connection controls before it
    // reads them. The returned pointer is the object the application holds, which lets a test set
    // its switches and read its counters afterwards. Each key should be added once: a repeat would
    // replace the entry in `modems` but append a second one to `modem_specs`.
    template <class M = CountingModem>
    std::shared_ptr<M> add_modem(const std::string& kind, const std::string& target, const std::string& label) {
        auto modem = std::make_shared<M>(target);
        const std::string key = SmsApplication::_modem_key(kind, target);
        app->modems[key] = modem;
        // The specs keep the order of insertion, and some tests rely on that order.
        app->modem_specs.emplace_back(key, SmsApplication::ModemSpec{label, kind, target});
        return modem;
    }
    // Counts the modems the connect button asks for.
    void count_made_modems() {
        // The replacement factory captures the fixture, so it may only be called while the fixture
        // is alive.
        app->services.make_modem = [this](const std::string&) {
            ++made;
            return std::make_shared<FakeModem>();
        };
    }

    // Atomic because the factory may run on a connection's worker while the test thread reads the
    // count.
    std::atomic<int> made{0};
};

// ---- device key and journal name ----

TEST(ModemNames, KeyAndJournalName) {
    // Each row gives the same kind and target to both functions. The key keeps the target
    // unchanged, scheme included, so http and https addresses of one host are different devices.
    struct Case {
        const char *kind, *target, *key, *log_name;
    } cases[] = {
        {"serial", "/dev/ttyUSB2", "serial:/dev/ttyUSB2", "/dev/ttyUSB2"},
        {"hilink", "http://192.168.8.1", "hilink:http://192.168.8.1", "HiLink 192.168.8.1"},
        {"hilink", "https://10.0.0.1", "hilink:https://10.0.0.1", "HiLink 10.0.0.1"},
        // One "http://", then one "https://", each once and in that order.
        {"hilink", "http://https://10.0.0.2", "hilink:http://https://10.0.0.2", "HiLink 10.0.0.2"},
        {"hilink", "https://http://10.0.0.3", "hilink:https://http://10.0.0.3", "HiLink http://10.0.0.3"},
        {"hilink", "http://http://10.0.0.4", "hilink:http://http://10.0.0.4", "HiLink http://10.0.0.4"},
        // Only a network modem's name loses its scheme.
        {"serial", "http://10.0.0.5", "serial:http://10.0.0.5", "http://10.0.0.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SmsApplication::_modem_key(c.kind, c.target), c.key);
        EXPECT_EQ(SmsApplication::_modem_log_name(c.kind, c.target), c.log_name) << c.kind << " " << c.target;
    }
}

// ---- re-listing the devices ----

TEST_F(ModemsTest, AListedDeviceKeepsItsTargetBesideARememberedLabel) {
    world.hilink_urls = {"http://192.168.8.1"};
    world.ports = {{"/dev/ttyUSB0", "/dev/ttyUSB0 — порт"}};
    // Connected under a label that the listing now gives another device, and
    // one that the listing no longer finds.
    add_modem("hilink", "https://192.168.8.1", "Huawei HiLink (USB) — 192.168.8.1");
    // This port is missing from `world.ports`, so its entry can only come from the connected
    // device.
    add_modem("serial", "/dev/ttyUSB7", "/dev/ttyUSB7 — порт");
    app->_refresh_ports();
    using Target = SmsApplication::PortTarget;
    // The comparison includes the order: network modems, then serial ports, then connected devices
    // that the listing missed. The https device shares its label with the listed http one, so it
    // gets no entry of its own and does not replace the listed target.
    EXPECT_EQ(app->port_map, (std::vector<std::pair<std::string, Target>>{
                                 {"Huawei HiLink (USB) — 192.168.8.1", {"hilink", "http://192.168.8.1"}},
                                 {"/dev/ttyUSB0 — порт", {"serial", "/dev/ttyUSB0"}},
                                 {"/dev/ttyUSB7 — порт", {"serial", "/dev/ttyUSB7"}},
                             }));
    // The drop-down has to offer the same labels in the same order as `port_map`, because a
    // selection is looked up by its label.
    EXPECT_EQ(tk().call_list({app->port_combo, "cget", "-values"}),
              (std::vector<std::string>{"Huawei HiLink (USB) — 192.168.8.1", "/dev/ttyUSB0 — порт",
                                        "/dev/ttyUSB7 — порт"}));
    // The label selects the listed device, which is not connected.
    app->_set_var(app->port_var, "Huawei HiLink (USB) — 192.168.8.1");
    EXPECT_EQ(app->_selected_modem().first, "hilink:http://192.168.8.1");
    EXPECT_EQ(app->_selected_modem().second, nullptr);
}

TEST_F(ModemsTest, ReListingKeepsASelectionThatIsStillListed) {
    world.ports = {{"/dev/ttyUSB0", "/dev/ttyUSB0 — порт"},
                   {"/dev/ttyUSB1", "/dev/ttyUSB1 — порт"},
                   {"/dev/ttyUSB2", "/dev/ttyUSB2 — порт"}};
    app->_refresh_ports();
    // The first refresh selects the first port. The test then moves to the last one, so that
    // keeping the selection can be told apart from falling back to the first entry.
    ASSERT_EQ(var(app->port_var), "/dev/ttyUSB0 — порт");
    app->_set_var(app->port_var, "/dev/ttyUSB2 — порт");
    app->_refresh_ports();
    EXPECT_EQ(var(app->port_var), "/dev/ttyUSB2 — порт");
    // Also a connected device that the listing no longer finds.
    add_modem("serial", "/dev/ttyUSB2", "/dev/ttyUSB2 — порт");
    // Removes /dev/ttyUSB2, the selected port, from the listing. Its label now stays only because
    // the device is connected.
    world.ports.pop_back();
    app->_refresh_ports();
    EXPECT_EQ(var(app->port_var), "/dev/ttyUSB2 — порт");
    // Nothing but the refresh ran since the device was added, so re-listing also brings the
    // button's text up to date.
    EXPECT_EQ(cget(app->connect_button, "-text"), "Отключить");
    // Gone from the list: the first device is selected.
    app->modems.clear();
    // The specs are emptied along with the modems, so that no trace of the connected device is
    // left to put its label back in the list.
    app->modem_specs.clear();
    app->_refresh_ports();
    EXPECT_EQ(var(app->port_var), "/dev/ttyUSB0 — порт");
    EXPECT_EQ(cget(app->connect_button, "-text"), "Подключить");
}

// ---- the connect button ----

TEST_F(ModemsTest, TheConnectButtonRefusesWhileBusyAndNeverConnectsADeviceTwice) {
    world.ports = {{"/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт"}};
    app->_refresh_ports();
    count_made_modems();
    const std::string key = "serial:/dev/ttyFAKE0";
    struct Case {
        const char* what;
        // Switches the state on or off, so that each case can be undone before the next one
        // begins.
        std::function<void(bool)> set;
    } cases[] = {
        {"closing", [&](bool on) { app->closing = on; }},
        {"sending", [&](bool on) { app->sending = on; }},
        {"already connecting", [&](bool on) { on ? void(app->connecting_modems.insert(key)) : app->connecting_modems.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app->modem_status_cache[key] = {std::nullopt, "старая ошибка", "10:00:00"};
        c.set(true);
        // Taken after the state is set, because the "already connecting" case puts the key into
        // this set itself. Comparing with an empty set would fail there.
        const std::set<std::string> connecting_before = app->connecting_modems;
        const std::string status_before = var(app->connection_status);
        app->_toggle_connection();
        // A connection's worker starts only after its key is entered and the
        // old status dropped: both unchanged, nothing was started.
        EXPECT_EQ(made, 0);
        EXPECT_EQ(app->connecting_modems, connecting_before);
        EXPECT_TRUE(app->modems.empty());
        EXPECT_EQ(app->modem_status_cache.count(key), 1u) << "nothing was started";
        EXPECT_EQ(var(app->connection_status), status_before);
        // A press during one of these states is ignored silently, without the warning that a
        // missing selection gives.
        EXPECT_TRUE(dialogs->calls.empty());
        c.set(false);
    }
    // Free to go: one connection, the old status gone at once.
    app->_toggle_connection();
    // These checks come before any events are pumped, so they show what the button press does by
    // itself, ahead of the worker's result.
    EXPECT_EQ(app->connecting_modems.count(key), 1u);
    EXPECT_EQ(app->modem_status_cache.count(key), 0u);
    EXPECT_EQ(var(app->connection_status), "Модемы не подключены · подключается: /dev/ttyFAKE0 — порт");
    app->_toggle_connection();  // pressed again while it connects
    ASSERT_TRUE(pump_until([&] { return app->modems.count(key) == 1; }));
    // Read only after the modem has arrived in `modems`, by which time the factory has run. A
    // count of 1 shows that the second press did not ask for another modem.
    EXPECT_EQ(made, 1);
}

TEST_F(ModemsTest, WithoutAListedSelectionTheButtonOnlyWarns) {
    world.ports = {{"/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт"}};
    app->_refresh_ports();
    count_made_modems();
    // Covers both ways to have no usable device: nothing selected, and a label that the list does
    // not contain.
    for (const char* selection : {"", "/dev/ttyGONE — порт"}) {
        SCOPED_TRACE(selection);
        // Cleared for each selection, so that exactly one dialog is expected every time.
        dialogs->calls.clear();
        app->_set_var(app->port_var, selection);
        app->_toggle_connection();
        ASSERT_EQ(dialogs->calls.size(), 1u);
        EXPECT_EQ(dialogs->calls[0].kind, "warning");
        EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
        EXPECT_EQ(dialogs->calls[0].text, "Выберите модем или COM-порт.");
        EXPECT_TRUE(app->connecting_modems.empty());
    }
    EXPECT_EQ(made, 0);
}

TEST_F(ModemsTest, DisconnectDropsTheDeviceEverywhereAndAFailureLeavesItConnected) {
    world.ports = {{"/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт"}, {"/dev/ttyFAKE1", "/dev/ttyFAKE1 — порт"}};
    app->_refresh_ports();
    // Added first, so the device to be disconnected is second in `modem_specs`. Removing the front
    // entry instead of the matching one would be noticed.
    auto stays = add_modem("serial", "/dev/ttyFAKE1", "/dev/ttyFAKE1 — порт");
    auto modem = add_modem("serial", "/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт");
    for (const char* key : {"serial:/dev/ttyFAKE0", "serial:/dev/ttyFAKE1"})
        app->modem_status_cache[key] = {ModemStatus{"M", "S", "N", "1%"}, "", "10:00:00"};
    app->_set_var(app->port_var, "/dev/ttyFAKE0 — порт");
    // Neither adding the modems nor setting the variable is relied on to update the button, so its
    // text is brought up to date before the check.
    app->_update_connection_ui();
    ASSERT_EQ(cget(app->connect_button, "-text"), "Отключить");

    // The driver refuses to let go: shown, and nothing changes.
    modem->fail_disconnect = true;
    const std::string status_before = var(app->connection_status);
    app->_toggle_connection();
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].kind, "error");
    EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
    // The text after the line break is the failure's own message, passed on to the user.
    EXPECT_EQ(dialogs->calls[0].text, "Не удалось отключить /dev/ttyFAKE0 — порт:\ndisconnect failed");
    EXPECT_EQ(app->modems.size(), 2u);
    EXPECT_EQ(app->modem_specs.size(), 2u);
    EXPECT_EQ(app->modem_status_cache.size(), 2u);
    EXPECT_EQ(var(app->connection_status), status_before);

    modem->fail_disconnect = false;
    app->_toggle_connection();
    // The counter includes the refused attempt as well as the successful one.
    EXPECT_EQ(modem->disconnects, 2);
    EXPECT_EQ(app->modems.count("serial:/dev/ttyFAKE0"), 0u);
    ASSERT_EQ(app->modem_specs.size(), 1u);
    EXPECT_EQ(app->modem_specs[0].first, "serial:/dev/ttyFAKE1");
    EXPECT_EQ(app->modem_status_cache.count("serial:/dev/ttyFAKE0"), 0u);
    EXPECT_EQ(app->modem_status_cache.count("serial:/dev/ttyFAKE1"), 1u);
    EXPECT_EQ(var(app->connection_status), "Подключено модемов: 1 · /dev/ttyFAKE1 — порт");
    EXPECT_EQ(cget(app->connect_button, "-text"), "Подключить");
    // The port is still listed and selected, but it is no longer connected. The button therefore
    // offers to connect again and the test button is switched off.
    EXPECT_EQ(cget(app->test_button, "-state"), "disabled");
    EXPECT_EQ(stays->disconnects, 0);
    // Still only the dialog from the failure: a successful disconnect shows none.
    EXPECT_EQ(dialogs->calls.size(), 1u);
}

// ---- the modems table ----

TEST_F(ModemsTest, TheTableShowsEveryDeviceByItsState) {
    world.hilink_urls = {"http://192.168.8.1"};
    for (int i = 2; i <= 7; ++i) {
        const std::string device = "/dev/ttyUSB" + std::to_string(i);
        world.ports.push_back({device, device + " — Последовательный порт"});
    }
    const auto& j = *app->journal;
    j.create_batch("b1", "2026-01-01T10:00:00+03:00", "");
    for (const auto& [modem, status] : {std::pair{"HiLink 192.168.8.1", STATUS_SENT}, std::pair{"HiLink 192.168.8.1", STATUS_SENT},
                                        std::pair{"HiLink 192.168.8.1", STATUS_FAILED}, std::pair{"/dev/ttyUSB2", STATUS_SENT},
                                        std::pair{"HiLink 192.168.3.1", STATUS_FAILED}, std::pair{"HiLink 192.168.3.1", STATUS_FAILED},
                                        std::pair{"http://192.168.8.1", STATUS_SENT}})
        j.add("b1", "+79001234567", "Привет", status, modem, 1);
    // The ports are listed before any modem is added, so the network modem added at the end is not
    // in this listing and must reach the table as a connected device.
    app->_refresh_ports();
    const ModemStatus status{"E3372", "Готова", "МТС", "74%"};
    auto label = [](int i) { return "/dev/ttyUSB" + std::to_string(i) + " — Последовательный порт"; };
    add_modem("serial", "/dev/ttyUSB2", label(2));  // just connected
    add_modem("serial", "/dev/ttyUSB3", label(3));
    app->modem_status_cache["serial:/dev/ttyUSB3"] = {status, "", "14:05:09"};
    add_modem("serial", "/dev/ttyUSB4", label(4));
    // A failed check has no status and a non-empty error text; a successful one has a status and
    // an empty text.
    app->modem_status_cache["serial:/dev/ttyUSB4"] = {std::nullopt, "модем не подключён", "14:05:10"};
    app->connecting_modems.insert("serial:/dev/ttyUSB5");
    app->modem_status_cache["serial:/dev/ttyUSB5"] = {std::nullopt, "старая ошибка", "14:05:11"};
    app->modem_status_cache["serial:/dev/ttyUSB6"] = {std::nullopt, "порт занят", "14:05:12"};  // failed to connect
    app->modem_status_cache["serial:/dev/ttyUSB7"] = {status, "", "14:05:13"};  // answered, then disconnected
    // Connected, no longer found by the listing.
    add_modem("hilink", "http://192.168.3.1", "Huawei HiLink (USB) — 192.168.3.1");
    app->_refresh_modem_table();

    // The cells follow the order of the table's columns, ending with the sent count, the failed
    // count and the time of the last check.
    struct Row {
        std::string key;
        std::vector<std::string> cells;
        std::string tag;
    };
    const std::string D = DASH;
    // The state depends on more than the cached result. A running connection outranks an old
    // error, as for ttyUSB5, though the error text stays visible. An error marks a device whether
    // it is connected (ttyUSB4) or not (ttyUSB6). A good status does not make a device connected:
    // ttyUSB7 shows its last values but counts as disconnected. A connected device without a
    // result is shown as being checked.
    const std::vector<Row> expected = {
        {"hilink:http://192.168.8.1",
         {"Huawei HiLink (USB)", "HiLink", "192.168.8.1", "Не подключён", D, D, D, D, "2", "1", D}, "disconnected"},
        {"serial:/dev/ttyUSB2",
         {"/dev/ttyUSB2", "COM", "/dev/ttyUSB2", "Подключён", "Проверяется…", D, D, D, "1", "0", D}, "connected"},
        {"serial:/dev/ttyUSB3",
         {"/dev/ttyUSB3", "COM", "/dev/ttyUSB3", "Подключён", "E3372", "Готова", "МТС", "74%", "0", "0", "14:05:09"},
         "connected"},
        {"serial:/dev/ttyUSB4",
         {"/dev/ttyUSB4", "COM", "/dev/ttyUSB4", "Ошибка", "Fake modem", D, "модем не подключён", D, "0", "0",
          "14:05:10"},
         "error"},
        {"serial:/dev/ttyUSB5",
         {"/dev/ttyUSB5", "COM", "/dev/ttyUSB5", "Подключается", D, D, "старая ошибка", D, "0", "0", "14:05:11"},
         "connecting"},
        {"serial:/dev/ttyUSB6",
         {"/dev/ttyUSB6", "COM", "/dev/ttyUSB6", "Ошибка", D, D, "порт занят", D, "0", "0", "14:05:12"}, "error"},
        {"serial:/dev/ttyUSB7",
         {"/dev/ttyUSB7", "COM", "/dev/ttyUSB7", "Не подключён", "E3372", "Готова", "МТС", "74%", "0", "0",
          "14:05:13"},
         "disconnected"},
        {"hilink:http://192.168.3.1",
         {"Huawei HiLink (USB)", "HiLink", "192.168.3.1", "Подключён", "Проверяется…", D, D, D, "0", "2", D},
         "connected"},
    };
    std::vector<std::string> keys;
    for (const auto& r : expected) keys.push_back(r.key);
    // Row identifiers are the device keys, and their order is checked too. A mismatch ends the
    // test here, since the queries below need every row to exist.
    ASSERT_EQ(tk().call_list({app->modem_tree, "children", ""}), keys);
    for (const auto& r : expected) {
        EXPECT_EQ(tk().call_list({app->modem_tree, "item", r.key, "-values"}), r.cells) << r.key;
        EXPECT_EQ(tk().call_list({app->modem_tree, "item", r.key, "-tags"}), std::vector<std::string>{r.tag}) << r.key;
    }
    // Eight is the listed network modem, six serial ports and the unlisted connected modem. Four
    // are connected: ttyUSB2, ttyUSB3, ttyUSB4 and 192.168.3.1. The one in error still counts as
    // connected.
    EXPECT_EQ(var(app->modem_summary_var),
              "Обнаружено: 8 · подключено: 4 · статистика отправок — до очистки журнала");
}

TEST_F(ModemsTest, AnEmptyTableStillCounts) {
    app->_refresh_ports();
    EXPECT_TRUE(tk().call_list({app->modem_tree, "children", ""}).empty());
    EXPECT_EQ(var(app->modem_summary_var),
              "Обнаружено: 0 · подключено: 0 · статистика отправок — до очистки журнала");
}

TEST_F(ModemsTest, APollsResultsRebuildTheTableOncePerPass) {
    add_modem("serial", "/dev/ttyA", "/dev/ttyA — порт");
    add_modem("serial", "/dev/ttyB", "/dev/ttyB — порт");
    app->journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "/dev/ttyA", 1);
    // Every rebuild writes the summary line once.
    tk().eval({"set", "::rebuilds", 0});
    // Tcl adds the variable's name, index and operation to a trace command; `args` takes them in.
    tk().eval({"proc", "count_rebuild", "args", "incr ::rebuilds"});
    tk().eval({"trace", "add", "variable", app->modem_summary_var, "write", "count_rebuild"});
    const ModemStatus status{"E3372", "Готова", "МТС", "74%"};
    // Set by hand because no worker runs here: the events queued below play the part of a poll,
    // and its closing event has to clear the flag.
    app->modem_status_poll_running = true;
    app->events->put(event::ModemStatus{.key = "serial:/dev/ttyA", .status = status});
    app->events->put(event::ModemStatusError{.key = "serial:/dev/ttyB", .error = "нет ответа"});
    app->events->put(event::ModemStatusDone{});
    // Another kind of event sees the table up to date; then a late result.
    app->events->put(event::SignalError{.key = "serial:/dev/ttyA", .error = "x"});
    app->events->put(event::ModemStatus{.key = "serial:/dev/ttyB", .status = status});
    app->_drain_events();  // one pass

    // The three poll events share one rebuild, made before the signal error is handled. The late
    // result needs a second one at the end of the pass. A rebuild for each result would give a
    // higher count.
    EXPECT_EQ(tk().call({"set", "::rebuilds"}), "2");
    EXPECT_FALSE(app->modem_status_poll_running);
    // The check time is set while the events are drained, so the expected value is read back from
    // the cache.
    EXPECT_EQ(tk().call_list({app->modem_tree, "item", "serial:/dev/ttyA", "-values"}),
              (std::vector<std::string>{"/dev/ttyA", "COM", "/dev/ttyA", "Подключён", "E3372", "Готова", "МТС", "74%",
                                        "1", "0", app->modem_status_cache["serial:/dev/ttyA"].checked_at}));
    // This cell shows the error text while a check has failed. Finding the operator here means the
    // late status replaced "нет ответа".
    EXPECT_EQ(tk().call_list({app->modem_tree, "item", "serial:/dev/ttyB", "-values"})[6], "МТС");
}

// ---- what holds the status poll back ----

TEST_F(ModemsTest, TheStatusPollWaitsForAQuietWindow) {
    auto modem = add_modem<HeldModem>("serial", "/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт");
    for (const auto& c : sms_test::states_that_hold_a_poll_back(*app, *modem, app->modem_status_poll_running)) {
        SCOPED_TRACE(c.what);
        c.set(true);
        // Read after the state is set, so that a state which turns this flag on is compared with
        // its own value.
        const bool running_before = app->modem_status_poll_running;
        // The queue is shared, so a worker with its own reference raises this count. It has to be
        // read before the attempt to start a poll.
        const long queue_holders = app->events.use_count();
        // A marker that any rebuild overwrites, which shows that the table was refreshed even
        // though no poll began.
        app->_set_var(app->modem_summary_var, "stale");
        // Must be set before the attempt and cleared only after the count is read. Otherwise a
        // worker could finish and release the queue before the test looks.
        modem->hold = true;
        app->_start_modem_status_poll();
        // A poll's worker holds the window's queue from its start on.
        EXPECT_EQ(app->events.use_count(), queue_holders) << "a poll worker was started";
        modem->hold = false;
        EXPECT_EQ(modem->queries, 0);
        EXPECT_EQ(app->modem_status_poll_running, running_before);
        EXPECT_NE(var(app->modem_summary_var), "stale") << "the table is rebuilt instead";
        c.set(false);
        // The dialog's close lists and polls again by itself.
        if (app->modem_status_poll_running) {
            // Lets that poll finish before the next state is tried; otherwise its worker and its
            // queries would be counted against the next case.
            ASSERT_TRUE(pump_until([&] { return !app->modem_status_poll_running; }));
            modem->queries = 0;
        }
    }
    // With every state undone the same call does start a poll, so the refusals above came from the
    // states and not from the setup.
    app->_start_modem_status_poll();
    EXPECT_TRUE(app->modem_status_poll_running);
    // The modem is no longer held, so the worker can finish; pumping then handles its closing
    // event, which clears the flag.
    ASSERT_TRUE(pump_until([&] { return !app->modem_status_poll_running; }));
    EXPECT_GE(modem->queries, 1);
}

}  // namespace
