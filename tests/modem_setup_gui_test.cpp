// The network setup dialog: its pure parts (geometry, the scan's verdict,
// the table rows), the window under a virtual display with every network
// seam faked, and the main window's hand-over to and from it.
#include <gtest/gtest.h>

#include <fstream>

#include "sms_app/gui.hpp"
#include "sms_app/hilink.hpp"
#include "sms_app/hilink_setup.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/modem_setup_gui.hpp"
#include "tests/fakes/fake_hilink.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_app::testing::FakeHiLink;
using sms_app::testing::HiLinkReply;

namespace {

// modem_adapter appends the adapter index, so each fixture modem has its own identity. The history
// tests rebuild the same text, as in DEVICE + "3".
const std::string DEVICE = "USB\\VID_12D1&PID_14DB\\1-1";

// ---- texts the operator reads ----

const std::string SCAN_NOTE = "Проверяем USB-адаптеры и доступность модемов. Настройки пока не меняются…";
// The verdict texts are compared whole, so a change of wording in the dialog has to be made here
// as well.
const std::string CASE1 =
    "Huawei USB-модемы не найдены в системе. Подключите модем, дождитесь его обнаружения и нажмите «Проверить "
    "снова».";
std::string case2(int n) {
    return "Все " + std::to_string(n) +
           " модема доступны по разным адресам. Перенастройка не требуется. Закройте мастер и подключите каждый "
           "модем на вкладке «Рассылка».";
}
// `n` counts the modem adapters and `m` the web roots that answered, which is why two modems
// behind one address read as 2 and 1.
std::string case3(int n, int m) {
    return "В системе USB-модемов: " + std::to_string(n) + ", доступных адресов: " + std::to_string(m) +
           ". Возможен конфликт одинаковых адресов или проблема DHCP.\n\nОставьте подключённым только один Huawei, "
           "остальные временно извлеките из USB. Подождите около 20 секунд и нажмите «Проверить снова». После его "
           "настройки подключите остальные модемы и повторите проверку. Интернет и VPN программа не отключает.";
}
// Shown for a single modem unless exactly one address answers: no answer and two answers lead to
// the same text.
const std::string CASE4 =
    "В системе один Huawei, но он пока недоступен. Переподключите его, подождите около 20 секунд и нажмите "
    "«Проверить снова». Если адрес не появляется, проверьте драйвер или обратитесь за помощью. Настройки не "
    "изменены.";
const std::string CASE5 =
    "Этот модем уже доступен по ранее выбранному адресу. Подключите остальные Huawei и нажмите «Проверить снова», "
    "чтобы проверить совместную работу.";
// The values are joined in by concatenation, so an adapter name appears here exactly as given,
// whatever characters it holds.
std::string case6(const std::string& name, const std::string& current, const std::string& new_ip) {
    return "Доступен один Huawei: " + name + ". Чтобы подготовить его к работе с другими модемами, можно изменить "
           "адрес " + current + " на " + new_ip +
           ".\n\nНовый адрес выбран автоматически; прежние настройки будут сохранены. Нажмите «Настроить этот "
           "модем». Связь временно прервётся; это нормально. Если нужен только один модем, менять адрес не "
           "обязательно.";
}
std::string case7(const std::string& error) {
    return "Автоматическая настройка недоступна: " + error +
           "\n\nНастройки не изменены. Возможно, прошивка требует входа в панель модема или не поддерживает "
           "настройку DHCP. Мастер не подбирает пароли и не перепрошивает модем.";
}
// Serves twice: as the error thrown by a stubbed planner, and as the text expected from the real
// one for a netmask other than 255.255.255.0.
const std::string UNSUPPORTED_DHCP =
    "Эта конфигурация DHCP не поддерживается мастером (нужны включённый DHCP и маска 255.255.255.0). Настройки не "
    "изменены.";
const std::string AVAILABLE = "Доступен";
// Shown for modems that have a gateway in common, whether or not that address answers.
const std::string SHARED = "Общий адрес — устройства не различимы";
const std::string CHECK_DHCP = "Проверьте DHCP / подключение";

// ---- fixtures of the computer's network ----

// `prefix` "192.168.8" gives the gateway 192.168.8.1 and the address .100/24.
NetworkAdapter modem_adapter(int index, const std::string& name, std::vector<std::string> gateways,
                             std::string status = "Up") {
    std::vector<std::string> addresses;
    for (const auto& g : gateways) addresses.push_back(g.substr(0, g.rfind('.')) + ".100/24");
    return {index, name, DEVICE + std::to_string(index), std::move(status), addresses, std::move(gateways)};
}

// The empty device id is what keeps this adapter from being counted as a modem.
NetworkAdapter plain_adapter(int index, const std::string& name, std::string address) {
    return {index, name, "", "Up", {std::move(address)}, {}};
}

// Copies a snapshot adapter into the type that the network reader returns, so both kinds of
// fixture come from the same builders.
AdapterEntry entry(const NetworkAdapter& a) {
    return {a.index, a.name, a.device_id, a.status, a.addresses, a.gateways};
}

// The routes stay empty; these fixtures describe adapters only.
NetworkReading reading(const std::vector<NetworkAdapter>& adapters) {
    NetworkReading r;
    for (const auto& a : adapters) r.adapters.push_back(entry(a));
    return r;
}

// The modem's answer to a settings read: router at .1, leases from .100 to .200. Passing another
// netmask gives a configuration that the planner refuses.
std::string dhcp_xml(const std::string& prefix, const std::string& netmask = "255.255.255.0") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><DhcpIPAddress>" + prefix +
           ".1</DhcpIPAddress><DhcpLanNetmask>" + netmask +
           "</DhcpLanNetmask><DhcpStatus>1</DhcpStatus><DhcpStartIPAddress>" + prefix +
           ".100</DhcpStartIPAddress><DhcpEndIPAddress>" + prefix +
           ".200</DhcpEndIPAddress><DhcpLeaseTime>86400</DhcpLeaseTime><DnsStatus>1</DnsStatus><PrimaryDns>" +
           prefix + ".1</PrimaryDns><SecondaryDns>" + prefix + ".1</SecondaryDns></response>";
}

// ---- pure parts ----

TEST(SetupDialogGeometry, FollowsTheScreen) {
    // The numbers fit a wanted size of 800x560, limited to the screen less 60 in width and 90 in
    // height, then centred. For 1366x768 that gives (1366-800)/2 = 283 and (768-560)/2 = 104; for
    // 640x480 it gives 580x390 at 30 and 45.
    const struct {
        int sw, sh;
        DialogGeometry want;
        const char* text;
    } cases[] = {
        {1920, 1080, {800, 560, 560, 260}, "800x560+560+260"},
        {1366, 768, {800, 560, 283, 104}, "800x560+283+104"},
        {1024, 600, {800, 510, 112, 45}, "800x510+112+45"},
        {640, 480, {580, 390, 30, 45}, "580x390+30+45"},
    };
    for (const auto& c : cases) {
        const auto g = setup_dialog_geometry(c.sw, c.sh);
        EXPECT_EQ(g, c.want) << c.sw << "x" << c.sh;
        EXPECT_EQ(g.text(), c.text);
    }
    // The wrap length is the width less 48, but at least 400: 800 gives 752, 448 gives exactly
    // 400, and 420 would give 372 and is raised.
    EXPECT_EQ(setup_note_wrap_length(800), 752);
    EXPECT_EQ(setup_note_wrap_length(448), 400);
    EXPECT_EQ(setup_note_wrap_length(420), 400);
}

// Feeds the verdict function directly, with the history and the planner as counting stubs, so the
// test sees both which note is chosen and how much work was done for it.
TEST(SetupScanOutcome, TheSevenCases) {
    const SetupPlan plan{modem_adapter(3, "wwan0", {"192.168.8.1"}), "http://192.168.8.1", "192.168.9.1",
                         LanSettings{{"DhcpIPAddress", "192.168.8.1"}, {"DhcpLanNetmask", "255.255.255.0"}}};
    const auto snapshot = [](std::vector<NetworkAdapter> adapters) { return NetworkSnapshot{std::move(adapters), {}}; };
    const auto lan = plain_adapter(1, "eth0", "10.0.0.5/24");
    const std::vector<PastChange> moved_here = {{"192.168.8.1", DEVICE + "3"}};
    // One record has the right address and another device, the other the right device and no
    // address. Both must match within one record, so neither proves an earlier move.
    const std::vector<PastChange> other_device = {{"192.168.8.1", DEVICE + "7"}, {std::nullopt, DEVICE + "3"}};
    // `reads` and `plans` are the expected numbers of calls. The history is read only for one
    // modem with one answer, and planning follows only if no earlier change matches, so the other
    // cases cost neither.
    const struct {
        const char* what;
        NetworkSnapshot snapshot;
        std::vector<std::string> urls;
        std::vector<PastChange> changes;
        bool plan_fails;
        std::string note;
        bool planned;
        int reads, plans;
    } cases[] = {
        {"no modem, whatever answers", snapshot({lan}), {"http://192.168.8.1"}, {}, false, CASE1, false, 0, 0},
        {"two modems on their own addresses",
         snapshot({modem_adapter(3, "wwan0", {"192.168.8.1"}), lan, modem_adapter(4, "wwan1", {"192.168.3.1"})}),
         {"http://192.168.8.1", "http://192.168.3.1"}, {}, false, case2(2), false, 0, 0},
        {"two modems on one address",
         snapshot({modem_adapter(3, "wwan0", {"192.168.8.1"}), modem_adapter(4, "wwan1", {"192.168.8.1"})}),
         {"http://192.168.8.1"}, {}, false, case3(2, 1), false, 0, 0},
        {"two modems, one with two gateways",
         snapshot({modem_adapter(3, "wwan0", {"192.168.8.1", "192.168.7.1"}), modem_adapter(4, "wwan1", {"192.168.3.1"})}),
         {"http://192.168.8.1", "http://192.168.3.1"}, {}, false, case3(2, 2), false, 0, 0},
        {"two modems, two distinct gateways, but one modem has both",
         snapshot({modem_adapter(3, "wwan0", {"192.168.8.1", "192.168.3.1"}), modem_adapter(4, "wwan1", {"192.168.3.1"})}),
         {"http://192.168.8.1", "http://192.168.3.1"}, {}, false, case3(2, 2), false, 0, 0},
        {"two modems, one down",
         snapshot({modem_adapter(3, "wwan0", {"192.168.8.1"}), modem_adapter(4, "wwan1", {"192.168.3.1"}, "Down")}),
         {"http://192.168.8.1", "http://192.168.3.1"}, {}, false, case3(2, 2), false, 0, 0},
        {"one modem, no answer", snapshot({modem_adapter(3, "wwan0", {"192.168.8.1"})}), {}, {}, false, CASE4, false,
         0, 0},
        {"one modem, two answers", snapshot({modem_adapter(3, "wwan0", {"192.168.8.1"})}),
         {"http://192.168.8.1", "http://192.168.1.1"}, {}, false, CASE4, false, 0, 0},
        {"one modem already moved here", snapshot({modem_adapter(3, "wwan0", {"192.168.8.1"})}),
         {"http://192.168.8.1"}, moved_here, false, CASE5, false, 1, 0},
        {"the address recorded for another device", snapshot({modem_adapter(3, "wwan0", {"192.168.8.1"})}),
         {"http://192.168.8.1"}, other_device, false, case6("wwan0", "192.168.8.1", "192.168.9.1"), true, 1, 1},
        {"planning fails", snapshot({modem_adapter(3, "wwan0", {"192.168.8.1"})}), {"http://192.168.8.1"}, {}, true,
         case7(UNSUPPORTED_DHCP), false, 1, 1},
    };
    for (const auto& c : cases) {
        int reads = 0, plans = 0;
        const auto outcome = choose_scan_outcome(
            c.snapshot, c.urls,
            [&] {
                ++reads;
                return c.changes;
            },
            [&]() -> SetupPlan {
                ++plans;
                // A SetupError from the planner must become the case 7 note and not leave
                // choose_scan_outcome.
                if (c.plan_fails) throw SetupError(UNSUPPORTED_DHCP);
                return plan;
            });
        EXPECT_EQ(outcome.note, c.note) << c.what;
        EXPECT_EQ(outcome.plan.has_value(), c.planned) << c.what;
        if (c.planned) {
            EXPECT_EQ(*outcome.plan, plan);
        }
        // Checked for each case, because a needless planner call would talk to a modem in the real
        // program.
        EXPECT_EQ(reads, c.reads) << c.what;
        EXPECT_EQ(plans, c.plans) << c.what;
    }
    // A history that cannot be read is no verdict: its error goes on.
    EXPECT_THROW(choose_scan_outcome(NetworkSnapshot{{modem_adapter(3, "wwan0", {"192.168.8.1"})}, {}},
                                     {"http://192.168.8.1"},
                                     []() -> std::vector<PastChange> { throw SetupError("битая история"); },
                                     [&] { return plan; }),
                 SetupError);
}

TEST(SetupScanOutcome, NamesInTheNoteStayAsTheyAre) {
    // A name holding a placeholder is not filled a second time.
    SetupPlan plan{modem_adapter(3, "{new_ip} [exec x]", {"192.168.8.1"}), "http://192.168.8.1", "192.168.9.1",
                   LanSettings{{"DhcpIPAddress", "192.168.8.1"}}};
    const auto outcome = choose_scan_outcome(NetworkSnapshot{{plan.adapter}, {}}, {"http://192.168.8.1"},
                                             [] { return std::vector<PastChange>{}; }, [&] { return plan; });
    // Filling the placeholders one after another over the whole text would replace the {new_ip}
    // inside the name. The brackets would be run as a command if the text were ever evaluated as
    // Tcl.
    EXPECT_EQ(outcome.note, case6("{new_ip} [exec x]", "192.168.8.1", "192.168.9.1"));
}

TEST(SetupScanOutcome, PastChangesIgnoreRecordsWithoutTexts) {
    const auto history = nlohmann::ordered_json::parse(R"({"reserved": [], "changes": [
        {"new_ip": "192.168.9.1", "device_id": "A"}, {"new_ip": "192.168.9.1"}, {"device_id": 5, "new_ip": "x"}]})");
    const auto changes = past_changes(history);
    // Incomplete records are kept with an empty field instead of being dropped, so the count stays
    // 3.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].new_ip, "192.168.9.1");
    EXPECT_EQ(changes[0].device_id, "A");
    EXPECT_EQ(changes[1].device_id, std::nullopt);
    // A device id that is a number is treated like a missing one and raises no error.
    EXPECT_EQ(changes[2].device_id, std::nullopt);
}

TEST(SetupTableRows, StateOfEachModem) {
    const NetworkSnapshot snapshot{{
                                       modem_adapter(3, "wwan0", {}),
                                       plain_adapter(1, "eth0", "10.0.0.5/24"),
                                       modem_adapter(4, "wwan1", {"192.168.8.1"}),
                                       modem_adapter(5, "wwan2", {"192.168.8.1"}),
                                       modem_adapter(6, "wwan3", {"192.168.3.1", "192.168.4.1"}),
                                       modem_adapter(7, "wwan4", {"192.168.5.1"}),
                                   },
                                   {}};
    const auto rows = scan_table_rows(snapshot, {"http://192.168.8.1", "http://192.168.4.1"});
    const std::vector<SetupTableRow> want = {
        {"wwan0", "Адрес не получен", CHECK_DHCP},
        {"wwan1", "192.168.8.1", SHARED},
        {"wwan2", "192.168.8.1", SHARED},
        {"wwan3", "192.168.3.1, 192.168.4.1", AVAILABLE},
        {"wwan4", "192.168.5.1", CHECK_DHCP},
    };
    EXPECT_EQ(rows, want);
}

// ---- the scan worker on its own ----

// The dialog's setup seams over a fake world: a fixture network, a probe that
// answers from a list, modems on loopback fakes.
SetupServices worker_services(sms_test::FakeWorld& world) {
    // Takes over just the three network seams, which is all the worker needs; no window is
    // involved in these tests.
    const Services s = world.services();
    SetupServices services;
    services.read_network = s.read_network;
    services.probe = s.probe_hilink;
    services.make_modem = s.make_setup_modem;
    return services;
}

TEST(SetupScanWorker, AFailedPlanIsAVerdictAHistoryThatCannotBeUsedEndsTheScan) {
    sms_test::TempDir dir;
    const fs::path path = dir / "hilink_setup.json";
    sms_test::FakeWorld world;
    // One modem that answers the probe, but whose settings cannot be read:
    // the usual case of a modem that is not reachable after all.
    world.network = reading({modem_adapter(3, "wwan0", {"192.168.8.1"})});
    world.answering = {"http://192.168.8.1"};
    std::string unreachable;
    try {
        // The error text is taken from a real failing call, so the expected note does not depend
        // on the wording of the modem's connection errors. No loopback root is set for this
        // address, so the read fails.
        world.setup_modem("http://192.168.8.1")->lan_settings();
    } catch (const ModemError& e) {
        unreachable = e.what();
    }
    // Guards the step above: had the call succeeded, the expected text would be empty and the
    // first case would prove nothing.
    ASSERT_FALSE(unreachable.empty());
    const std::string unreadable =
        "Не удалось прочитать сохранённые настройки: " + path.string() + ". Нельзя безопасно выбрать новый адрес.";
    const std::string unsaved =
        "Не удалось сохранить резервную копию настроек. Проверьте доступ к папке данных программы.";
    // The cases differ in how the history is spoiled: valid JSON of the wrong shape, a folder in
    // the file's place, and a folder with contents at the temporary path, which blocks the write
    // that precedes replacing the file. Only the first case leaves the history usable and so
    // reaches a verdict.
    const struct {
        const char* what;
        std::function<void()> arrange;
        bool verdict;  // a scan event, or else an error event
        std::string text;
    } cases[] = {
        {"settings unreadable", [] {}, true, case7(unreachable)},
        {"damaged history", [&] { std::ofstream(path) << "[]"; }, false, unreadable},
        {"history is a folder", [&] { fs::create_directory(path); }, false, unreadable},
        {"history cannot be saved",
         [&] { fs::create_directories(SetupHistory(path)._temporary_path() / "inner"); }, false, unsaved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without a history and without a leftover temporary path. remove_all is
        // needed as both may be folders by then.
        fs::remove_all(path);
        fs::remove_all(SetupHistory(path)._temporary_path());
        c.arrange();
        auto events = std::make_shared<SetupEventQueue>();
        // The worker body is called on the test's own thread, so its events are in the queue when
        // it returns and no waiting is needed.
        ModemSetupDialog::_scan_worker(events, SetupHistory(path), {}, worker_services(world));
        const auto put = events->try_get();
        ASSERT_TRUE(put);
        EXPECT_TRUE(events->empty());  // one final event, nothing after an error
        if (c.verdict) {
            const auto* scan = std::get_if<SetupScanEvent>(&*put);
            ASSERT_NE(scan, nullptr);
            EXPECT_EQ(scan->note, c.text);
            EXPECT_FALSE(scan->plan);
            // The answering address is delivered even though planning failed, as the table needs
            // it to show the modem's state.
            EXPECT_EQ(scan->urls, std::vector<std::string>{"http://192.168.8.1"});
        } else {
            const auto* error = std::get_if<SetupErrorEvent>(&*put);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->text, c.text);
        }
    }
}

TEST(SetupScanWorker, ReservesTheWindowsKnownWebRootsWithTheFoundOnes) {
    sms_test::TempDir dir;
    const fs::path path = dir / "hilink_setup.json";
    sms_test::FakeWorld world;
    world.network = reading({modem_adapter(3, "wwan0", {"192.168.8.1"}), modem_adapter(4, "wwan1", {"192.168.3.1"})});
    world.answering = {"http://192.168.8.1", "http://192.168.3.1"};
    auto events = std::make_shared<SetupEventQueue>();
    // 192.168.5.1: a modem the window had connected, now unplugged.
    ModemSetupDialog::_scan_worker(events, SetupHistory(path), {"http://192.168.5.1", "http://192.168.8.1"},
                                   worker_services(world));
    // The holds_alternative test belongs in the same ASSERT: std::get below would throw if the
    // scan had ended in an error event.
    const auto put = events->try_get();
    ASSERT_TRUE(put && std::holds_alternative<SetupScanEvent>(*put));
    EXPECT_EQ(std::get<SetupScanEvent>(*put).note, case2(2));
    EXPECT_TRUE(events->empty());
    EXPECT_EQ(SetupHistory(path).read()["reserved"],
              nlohmann::ordered_json::parse(R"(["192.168.3.1", "192.168.5.1", "192.168.8.1"])"));
}

// ---- the dialog on the window ----

// Holds worker bodies instead of starting them, so a test sees the busy
// state and lets the worker run when it wants.
struct HeldWorkers {
    std::vector<std::function<void()>> bodies;
    std::function<std::thread(std::function<void()>)> starter() {
        // The starter captures `this`, so the HeldWorkers object must outlive the use of the
        // services it was given to.
        return [this](std::function<void()> body) {
            bodies.push_back(std::move(body));
            // The caller receives a real thread that ends at once, so it can join or detach it as
            // usual while the held body has not yet run.
            return std::thread([] {});
        };
    }
    void run_all() {
        // The list is emptied before the bodies run, because a body could lead to another start,
        // and a push during the loop would invalidate its iterators.
        auto taken = std::move(bodies);
        bodies.clear();
        for (auto& b : taken) b();
    }
};

// Runs the dialog in a Tk window with faked network, probe, modems and message boxes. Workers put
// events into the dialog's queue, and a Tk timer drains it, so results appear only while the test
// pumps the event loop. Helpers read the widgets back through Tk rather than from the dialog's own
// data.
class DialogTest : public sms_test::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // Errors that escape a Tk callback are collected here, so a test can count them.
        tk().report_error = [this](const std::string& text) { reported.push_back(text); };
    }

    std::shared_ptr<ModemSetupDialog> open_dialog() {
        // Goes through the main window, as a press of its button does. The result is null if the
        // window could not create the dialog.
        app->_open_modem_setup();
        return app->modem_setup_dialog;
    }
    // Opens the dialog and waits for the end of its first scan.
    std::shared_ptr<ModemSetupDialog> open_idle() {
        auto d = open_dialog();
        // ASSERT cannot be used in a function that returns a value, so failures are recorded here
        // and callers check the pointer themselves.
        EXPECT_NE(d, nullptr);
        if (d) {
            EXPECT_TRUE(pump_until([&] { return !d->busy; }));
        }
        return d;
    }
    void rescan(const std::shared_ptr<ModemSetupDialog>& d) {
        d->_scan();
        // `busy` is cleared by the pump once it handles the scan's final event, so on return the
        // widgets already show the result.
        ASSERT_TRUE(pump_until([&] { return !d->busy; }));
    }
    // One pass of the dialog's pump, run now in place of its pending timer.
    void drain_once(const std::shared_ptr<ModemSetupDialog>& d) {
        // Without the cancel, the pending timer and the one armed by this pass would both go on,
        // and two pumps would run side by side.
        if (d->_drain_after) tk().cancel(*d->_drain_after);
        d->_drain();
    }
    std::vector<std::vector<std::string>> rows(const std::shared_ptr<ModemSetupDialog>& d) {
        std::vector<std::vector<std::string>> out;
        // The empty id names the invisible root of a ttk tree, whose children are the rows in
        // display order.
        for (const auto& id : tk().call_list({d->table, "children", ""}))
            out.push_back(tk().call_list({d->table, "item", id, "-values"}));
        return out;
    }
    std::string state(const std::string& widget) { return cget(widget, "-state"); }
    // (check, apply, close) button states.
    std::vector<std::string> buttons(const std::shared_ptr<ModemSetupDialog>& d) {
        return {state(d->check_button), state(d->apply_button), state(d->close_button)};
    }
    void one_modem_at(const std::string& prefix, const std::string& name = "wwan0") {
        // Index 3 matters: it yields the device id DEVICE + "3", which the history record in the
        // scan test relies on.
        world.network = reading({plain_adapter(1, "lo", "127.0.0.1/8"), modem_adapter(3, name, {prefix + ".1"})});
        world.answering = {"http://" + prefix + ".1"};
        // Sends requests for the pretended address to the fake HTTP server, which listens on
        // loopback.
        world.loopback_roots["http://" + prefix + ".1"] = modem.base_url();
    }
    fs::path history_file() { return app->storage_dir / "hilink_setup.json"; }

    FakeHiLink modem;
    std::vector<std::string> reported;
    const std::vector<std::string> idle_without_plan{"normal", "disabled", "normal"};
    const std::vector<std::string> idle_with_plan{"normal", "normal", "normal"};
    const std::vector<std::string> all_disabled{"disabled", "disabled", "disabled"};
};

TEST_F(DialogTest, WindowLayout) {
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    // Sizes and positions are final only once Tk has processed its layout, so this comes before
    // the geometry checks.
    settle_geometry();
    const std::string w = d->window();
    EXPECT_EQ(tk().call({"wm", "title", w}), "Настройка нескольких Huawei");
    EXPECT_EQ(tk().call({"wm", "transient", w}), ".");
    EXPECT_EQ(tk().call_list({"wm", "minsize", w}), (std::vector<std::string>{"650", "460"}));
    const std::string outer = w + ".outer";
    // `pack slaves` lists the children in packing order, which is their order from top to bottom,
    // so this checks the arrangement and not just that the widgets exist.
    EXPECT_EQ(tk().call_list({"pack", "slaves", outer}),
              (std::vector<std::string>{outer + ".title", outer + ".steps", outer + ".buttons", d->progress,
                                        d->note_label, d->table}));
    EXPECT_EQ(cget(outer + ".title", "-text"), "Настроим модемы для совместной работы");
    EXPECT_EQ(cget(outer + ".steps", "-text"), "1. Проверка → 2. Подтверждение → 3. Проверка нового адреса");
    EXPECT_EQ(cget(outer + ".steps", "-style"), "Sub.TLabel");
    EXPECT_EQ(tk().call_list({"pack", "slaves", outer + ".buttons"}),
              (std::vector<std::string>{d->check_button, d->apply_button, d->close_button}));
    EXPECT_EQ(cget(d->check_button, "-text"), "Проверить снова");
    EXPECT_EQ(cget(d->apply_button, "-text"), "Настроить этот модем");
    EXPECT_EQ(cget(d->apply_button, "-style"), "Accent.TButton");
    EXPECT_EQ(cget(d->close_button, "-text"), "Закрыть");
    EXPECT_EQ(cget(d->progress, "-mode"), "indeterminate");
    EXPECT_EQ(cget(d->note_label, "-textvariable"), d->note);
    EXPECT_EQ(cget(d->note_label, "-justify"), "left");
    EXPECT_EQ(tk().call_list({d->table, "cget", "-columns"}), (std::vector<std::string>{"adapter", "ip", "state"}));
    EXPECT_EQ(cget(d->table, "-show"), "headings");
    EXPECT_EQ(cget(d->table, "-height"), "5");
    // (The widths asked, 150, 150 and 340, are stretched to the table's.)
    const std::vector<std::pair<std::string, std::string>> columns = {
        {"adapter", "USB-адаптер"}, {"ip", "Адрес модема"}, {"state", "Результат проверки"}};
    for (const auto& [id, heading] : columns) {
        EXPECT_EQ(tk().call({d->table, "heading", id, "-text"}), heading);
        EXPECT_EQ(tk().call({d->table, "column", id, "-minwidth"}), "100");
    }
    // Xvfb has no window manager: the asked geometry is the one shown.
    EXPECT_EQ(tk().call({"wm", "geometry", w}), "800x560+283+104");
    // The grab is taken once the window is shown.
    EXPECT_TRUE(pump_until([&] { return tk().call({"grab", "current"}) == w; }));
    close_setup_dialog();
}

TEST_F(DialogTest, BusyWhileTheFirstScanRunsAndClosedOnlyWhenIdle) {
    HeldWorkers held;
    // Must be set before the dialog is built, because its constructor starts the first scan.
    app->services.start_thread = held.starter();
    int closes = 0;
    // Built directly rather than through the main window, so the test owns the close callback and
    // can count its calls.
    auto d = std::make_shared<ModemSetupDialog>(*app, history_file(), [&] { ++closes; });
    app->modem_setup_dialog = d;  // as the window holds it
    EXPECT_TRUE(d->busy);
    EXPECT_EQ(buttons(d), all_disabled);
    EXPECT_EQ(var(d->note), SCAN_NOTE);
    // The worker has been asked for but has not run, so all checks up to run_all see the dialog in
    // the middle of a scan.
    ASSERT_EQ(held.bodies.size(), 1u);
    // The bar moves while busy.
    const std::string before = cget(d->progress, "-value");
    EXPECT_TRUE(pump_until([&] { return cget(d->progress, "-value") != before; }));

    // The window manager's close: a box, nothing else; the scan goes on.
    const std::string close_command = tk().call({"wm", "protocol", d->window(), "WM_DELETE_WINDOW"});
    // The protocol query returned the Tcl command bound to the close button, and running it has
    // the same effect as a click there.
    tk().eval({close_command});
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].kind, "info");
    EXPECT_EQ(dialogs->calls[0].title, "Настройка модема");
    EXPECT_EQ(dialogs->calls[0].text, "Дождитесь окончания текущей проверки или настройки.");
    EXPECT_EQ(dialogs->calls[0].parent, d->window());
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(tk().call_bool({"winfo", "exists", d->window()}));

    // A second scan is not started meanwhile.
    d->_scan();
    EXPECT_EQ(held.bodies.size(), 1u);

    // The bodies run here to their end, but they only queue events; the dialog stays busy until
    // the pump has read them.
    held.run_all();
    ASSERT_TRUE(pump_until([&] { return !d->busy; }));
    EXPECT_EQ(buttons(d), idle_without_plan);
    EXPECT_EQ(var(d->note), CASE1);
    ASSERT_TRUE(d->_drain_after);
    // The timer id is copied before the close, so that its state can still be asked for
    // afterwards.
    const auto pump = *d->_drain_after;
    tk().eval({close_command});
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(tk().call_bool({"winfo", "exists", d->window()}));
    // A timer that outlived the window would run the pump against destroyed widgets.
    EXPECT_FALSE(tk().pending(pump));
    EXPECT_EQ(tk().call({"grab", "current"}), "");
    // A second close and a late pump must both do nothing: no second callback, no further box, no
    // Tk error.
    d->_close();
    d->_drain();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(dialogs->calls.size(), 1u);
    app->modem_setup_dialog.reset();
}

TEST_F(DialogTest, TheNoteWrapsToTheDialogsOwnWidth) {
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    settle_geometry();
    // Tk delivers a child's events to bindings on its toplevel too. The made-up widths 900 and 300
    // belong to children and must be ignored, else the wrap length would become 852 or 400.
    tk().eval({"event", "generate", d->table, "<Configure>", "-width", 900});
    tk().eval({"event", "generate", d->close_button, "<Configure>", "-width", 300});
    EXPECT_EQ(cget(d->note_label, "-wraplength"), "752");  // the real 800 px of the dialog
    tk().eval({"event", "generate", d->window(), "<Configure>", "-width", 420});
    EXPECT_EQ(cget(d->note_label, "-wraplength"), "400");
    // 1000 less 48 gives 952, so the note grows with the window beyond its first width.
    tk().eval({"event", "generate", d->window(), "<Configure>", "-width", 1000});
    EXPECT_EQ(cget(d->note_label, "-wraplength"), "952");
    close_setup_dialog();
}

TEST_F(DialogTest, TheGrabWaitsForAWindowThatIsNotYetShown) {
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    // From a grab taken (no retry of its own pending), released.
    ASSERT_TRUE(pump_until([&] { return tk().call({"grab", "current"}) == d->window(); }));
    // With the grab released and no retry waiting, a grab seen later can only come from the call
    // made below.
    tk().eval({"grab", "release", d->window()});
    // Tk refuses the grab while the window is not viewable (a window manager
    // that has not mapped it yet, a mouse button held down).
    tk().eval({"set", "::sms_test_grab_refusals", 0});
    // The real command is kept under another name, and a procedure that counts and then fails
    // takes its place, so each attempt of the dialog is refused and recorded.
    tk().eval({"rename", "grab", "::sms_test_real_grab"});
    tk().eval({"proc", "grab", "args", "incr ::sms_test_grab_refusals; error {grab failed: window not viewable}"});
    d->_take_grab();
    // Refused, and refused again when it was tried once more.
    ASSERT_TRUE(pump_until([&] { return tk().call_int({"set", "::sms_test_grab_refusals"}) >= 2; }));
    tk().eval({"rename", "grab", ""});
    tk().eval({"rename", "::sms_test_real_grab", "grab"});
    EXPECT_EQ(tk().call({"grab", "current"}), "");
    // The test makes no further call itself: the dialog's own repeated attempt has to succeed once
    // the command works again.
    EXPECT_TRUE(pump_until([&] { return tk().call({"grab", "current"}) == d->window(); }));
    close_setup_dialog();
}

// Every scan case through the real worker, with the network, the probe and
// the modem faked.
TEST_F(DialogTest, ScanCasesInTheTableAndTheNote) {
    // 1: a computer without a modem adapter.
    world.network = reading({plain_adapter(1, "lo", "127.0.0.1/8"), plain_adapter(2, "eth0", "10.0.0.5/24")});
    // An address that would answer is offered on purpose, so that the empty list of probes below
    // means something.
    world.answering = {"http://192.168.8.1"};
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(var(d->note), CASE1);
    EXPECT_TRUE(rows(d).empty());
    EXPECT_EQ(buttons(d), idle_without_plan);
    // Without a modem adapter the probe is not asked at all, so a foreign host at a typical modem
    // address is not contacted.
    EXPECT_TRUE(world.probed.empty());

    // 2: two modems on their own addresses.
    world.network = reading({modem_adapter(3, "wwan0", {"192.168.8.1"}), modem_adapter(4, "wwan1", {"192.168.3.1"})});
    world.answering = {"http://192.168.8.1", "http://192.168.3.1"};
    rescan(d);
    EXPECT_EQ(var(d->note), case2(2));
    EXPECT_EQ(rows(d), (std::vector<std::vector<std::string>>{{"wwan0", "192.168.8.1", AVAILABLE},
                                                               {"wwan1", "192.168.3.1", AVAILABLE}}));
    EXPECT_EQ(buttons(d), idle_without_plan);

    // 3: two modems that share one address.
    world.network = reading({modem_adapter(3, "wwan0", {"192.168.8.1"}), modem_adapter(4, "wwan1", {"192.168.8.1"})});
    rescan(d);
    EXPECT_EQ(var(d->note), case3(2, 1));
    EXPECT_EQ(rows(d), (std::vector<std::vector<std::string>>{{"wwan0", "192.168.8.1", SHARED},
                                                               {"wwan1", "192.168.8.1", SHARED}}));

    // 4: one modem that does not answer.
    world.network = reading({modem_adapter(3, "wwan0", {"192.168.8.1"})});
    world.answering.clear();
    rescan(d);
    EXPECT_EQ(var(d->note), CASE4);
    EXPECT_EQ(rows(d), (std::vector<std::vector<std::string>>{{"wwan0", "192.168.8.1", CHECK_DHCP}}));

    // 6: one modem that answers and can be planned.
    modem.script("GET", "/api/dhcp/settings", {HiLinkReply::xml(dhcp_xml("192.168.8"))});
    // Cyrillic letters and quotation marks in the name have to survive the way through Tk into
    // both the note and the table.
    one_modem_at("192.168.8", "Модем «Ж»");
    rescan(d);
    EXPECT_EQ(var(d->note), case6("Модем «Ж»", "192.168.8.1", "192.168.9.1"));
    EXPECT_EQ(rows(d), (std::vector<std::vector<std::string>>{{"Модем «Ж»", "192.168.8.1", AVAILABLE}}));
    ASSERT_TRUE(d->plan);
    EXPECT_EQ(d->plan->new_ip, "192.168.9.1");
    EXPECT_EQ(buttons(d), idle_with_plan);

    // 7: a configuration the planner does not handle.
    modem.script("GET", "/api/dhcp/settings", {HiLinkReply::xml(dhcp_xml("192.168.8", "255.255.0.0"))});
    rescan(d);
    EXPECT_EQ(var(d->note), case7(UNSUPPORTED_DHCP));
    // The plan of the previous scan has to go too, or the apply button would offer settings that
    // the latest reading does not support.
    EXPECT_FALSE(d->plan);
    EXPECT_EQ(buttons(d), idle_without_plan);

    // Every scan reserved the addresses it found.
    const auto reserved = SetupHistory(history_file()).read()["reserved"];
    EXPECT_EQ(reserved, nlohmann::ordered_json::parse(R"(["192.168.3.1", "192.168.8.1"])"));

    // 5: the modem already sits where an earlier change put it.
    auto history = SetupHistory(history_file()).read();
    // The record is added to the history that the scans wrote, so the reserved list is kept.
    // Address and device id both match the present modem, which the case requires.
    history["changes"].push_back({{"time", "2026-01-01T10:00:00+03:00"},
                                  {"adapter", "wwan0"},
                                  {"device_id", DEVICE + "3"},
                                  {"old_settings", {{"DhcpIPAddress", "192.168.8.1"}}},
                                  {"new_ip", "192.168.8.1"}});
    SetupHistory(history_file())._save(history);
    rescan(d);
    // The modem still reports the netmask that gave case 7 above, so this result shows that the
    // history is consulted before any planning.
    EXPECT_EQ(var(d->note), CASE5);
    EXPECT_FALSE(d->plan);
    EXPECT_EQ(rows(d), (std::vector<std::vector<std::string>>{{"Модем «Ж»", "192.168.8.1", AVAILABLE}}));
    close_setup_dialog();
}

TEST_F(DialogTest, AScanThatFailsKeepsTheRowsAndOffersNothing) {
    modem.script("GET", "/api/dhcp/settings", {HiLinkReply::xml(dhcp_xml("192.168.8"))});
    one_modem_at("192.168.8");
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->plan);
    const auto shown = rows(d);

    world.network_error = IP_TOOL_MISSING_MESSAGE;
    rescan(d);
    EXPECT_EQ(var(d->note), IP_TOOL_MISSING_MESSAGE);
    // The table keeps the last good scan while the plan is dropped, so the operator still sees the
    // adapters but cannot apply anything based on them.
    EXPECT_EQ(rows(d), shown);
    EXPECT_FALSE(d->plan);
    EXPECT_EQ(buttons(d), idle_without_plan);

    // A damaged history file: its own message, and no verdict.
    world.network_error.reset();
    { std::ofstream(history_file()) << "[]"; }
    std::string damaged;
    try {
        // The expected message comes from the same reader that the worker uses. `[]` is valid
        // JSON, so it is the missing object that is refused.
        SetupHistory(history_file()).read();
    } catch (const SetupError& e) {
        damaged = e.what();
    }
    ASSERT_FALSE(damaged.empty());
    rescan(d);
    EXPECT_EQ(var(d->note), damaged);
    EXPECT_FALSE(d->plan);
    close_setup_dialog();
}

TEST_F(DialogTest, ApplyAskedNoKeepsThePlan) {
    modem.script("GET", "/api/dhcp/settings", {HiLinkReply::xml(dhcp_xml("192.168.8"))});
    one_modem_at("192.168.8");
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->plan);
    // Copied, because the check after the refused question compares the plan with what it was
    // before.
    const SetupPlan offered = *d->plan;
    // Queues the answer for the next yes/no box; false stands for the operator's No.
    dialogs->yes_no = {false};
    d->_apply();
    ASSERT_EQ(dialogs->kinds(), std::vector<std::string>{"yesno"});
    EXPECT_EQ(dialogs->calls[0].title, "Изменить адрес модема?");
    EXPECT_EQ(dialogs->calls[0].parent, d->window());
    EXPECT_EQ(dialogs->calls[0].text,
              "Модем: wwan0\nСейчас: 192.168.8.1\nНовый адрес: 192.168.9.1\n\nИзменится локальная сеть самого "
              "модема. СМС и настройки SIM не затрагиваются. Остальные Huawei должны оставаться отключёнными до "
              "окончания проверки.\n\nНастройку лучше выполнять до первой рассылки: после смены адреса ответы к "
              "старым рассылкам этого модема не будут автоматически сопоставляться (журнал привязан к прежнему "
              "адресу).\n\nПродолжить?");
    ASSERT_TRUE(d->plan);
    EXPECT_EQ(*d->plan, offered);
    EXPECT_FALSE(d->busy);
    EXPECT_EQ(buttons(d), idle_with_plan);
    EXPECT_EQ(modem.requests("/api/dhcp/settings").size(), 1u);  // only the scan's read
    close_setup_dialog();
}

TEST_F(DialogTest, ADialogClosedDuringTheApplyQuestionStartsNothing) {
    modem.script("GET", "/api/dhcp/settings", {HiLinkReply::xml(dhcp_xml("192.168.8"))});
    one_modem_at("192.168.8");
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    dialogs->yes_no = {true};
    // The test's own shared pointer keeps the object alive while _apply is still running on it,
    // although the main window lets go of it during the close.
    dialogs->on_call = [&] { d->_close(); };  // the window manager's close while the question is open
    d->_apply();
    // The handler refers to a local variable of this test, so it is removed before that variable
    // goes away.
    dialogs->on_call = nullptr;
    EXPECT_TRUE(d->closed());
    EXPECT_FALSE(d->busy);
    EXPECT_EQ(app->modem_setup_dialog, nullptr);
    // The single request is the first scan's read. An apply would have read the settings again, so
    // none was started.
    EXPECT_EQ(modem.requests("/api/dhcp/settings").size(), 1u);
}

// The whole apply with the fakes: the modem takes the settings, drops off and
// answers at its new address, which a second fake serves.
TEST_F(DialogTest, ApplyShowsItsProgressAndTheNewAddress) {
    FakeHiLink moved;
    modem.script("GET", "/api/dhcp/settings", {HiLinkReply::xml(dhcp_xml("192.168.8"))});
    // The modem accepts the write. Without a scripted answer the apply could not get past this
    // step.
    modem.script("POST", "/api/dhcp/settings", {HiLinkReply::ok()});
    moved.script("GET", "/api/dhcp/settings", {HiLinkReply::xml(dhcp_xml("192.168.9"))});
    one_modem_at("192.168.8");
    world.answering.insert("http://192.168.9.1");
    world.loopback_roots["http://192.168.9.1"] = moved.base_url();
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->plan);
    // Once written, the computer sees the modem behind its new gateway.
    {
        std::lock_guard lock(world.mutex);
        // Set under the lock because workers read the fake world from their own threads.
        world.network_after = reading({plain_adapter(1, "lo", "127.0.0.1/8"), modem_adapter(3, "wwan0", {"192.168.9.1"})});
        world.switch_network = [this] {
            // The network changes as soon as the modem has received the write and not by time, so
            // the test does not depend on how fast the worker runs.
            for (const auto& r : modem.requests("/api/dhcp/settings"))
                if (r.method == "POST") return true;
            return false;
        };
    }
    std::vector<std::string> notes;
    tk().eval({"trace", "add", "variable", d->note, "write", "::sms_test_note_written"});
    // The trace calls this on each write to the note's variable. Pumping until idle and then
    // reading the note would miss the steps in between.
    tk().command("::sms_test_note_written", [&] { notes.push_back(var(d->note)); });
    dialogs->yes_no = {true};
    d->_apply();
    EXPECT_TRUE(d->busy);
    // The plan is given up as soon as the apply starts, so the same one cannot be applied twice.
    EXPECT_FALSE(d->plan);
    EXPECT_EQ(buttons(d), all_disabled);
    d->_apply();  // a second press while it runs does nothing
    EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"yesno"});
    ASSERT_TRUE(pump_until([&] { return !d->busy; }));
    // The traced command writes to the local list `notes`, so tracing ends before later writes to
    // the note could add to it.
    tk().eval({"trace", "remove", "variable", d->note, "write", "::sms_test_note_written"});
    const std::vector<std::string> want_notes = {
        "Повторная проверка устройства и свободного адреса…",
        "Сохранена резервная копия. Изменение адреса модема…",
        "Ожидание перезапуска и нового адреса. Не отключайте модем…",
        "Модем настроен, новый адрес проверен: 192.168.9.1.\n\nТеперь подключите остальные Huawei, подождите около 20 "
        "секунд и нажмите «Проверить снова». Если останется конфликт между другими модемами, настройте их по одному. "
        "После закрытия мастера подключите модемы в программе заново.",
    };
    EXPECT_EQ(notes, want_notes);
    // Success replaces the scanned rows with one that names the new address; the old address is no
    // longer valid.
    EXPECT_EQ(rows(d), (std::vector<std::vector<std::string>>{{"Настроенный Huawei", "192.168.9.1", "Новый адрес проверен"}}));
    EXPECT_FALSE(d->plan);
    EXPECT_EQ(buttons(d), idle_without_plan);
    close_setup_dialog();
}

TEST_F(DialogTest, TheDrainShowsEveryOutcome) {
    // The held worker does not run in this test, so the events put in by hand are the only ones
    // the dialog sees.
    HeldWorkers held;
    app->services.start_thread = held.starter();
    auto d = open_dialog();
    ASSERT_NE(d, nullptr);
    const NetworkSnapshot snapshot{{modem_adapter(3, "wwan0", {"192.168.8.1"})}, {}};
    SetupPlan plan{snapshot.adapters[0], "http://192.168.8.1", "192.168.9.1", LanSettings{{"DhcpIPAddress", "192.168.8.1"}}};
    // The dialog is busy from the first scan it started when it opened, so this event ends that
    // state as a real scan would.
    d->events->put(SetupScanEvent{snapshot, {"http://192.168.8.1"}, plan, "вердикт"});
    ASSERT_TRUE(pump_until([&] { return !d->busy; }));
    EXPECT_EQ(var(d->note), "вердикт");
    EXPECT_EQ(buttons(d), idle_with_plan);
    EXPECT_EQ(rows(d), (std::vector<std::vector<std::string>>{{"wwan0", "192.168.8.1", AVAILABLE}}));

    // An apply's error: the rows stay, the plan is gone.
    d->busy = true;
    d->events->put(SetupProgressEvent{"шаг"});
    // A progress event changes the note and nothing else: the dialog stays busy until a final
    // event arrives.
    drain_once(d);
    EXPECT_EQ(var(d->note), "шаг");
    EXPECT_TRUE(d->busy);
    d->events->put(SetupErrorEvent{"Не удалось подтвердить новый адрес"});
    ASSERT_TRUE(pump_until([&] { return !d->busy; }));
    EXPECT_EQ(var(d->note), "Не удалось подтвердить новый адрес");
    EXPECT_FALSE(d->plan);
    EXPECT_EQ(buttons(d), idle_without_plan);
    EXPECT_EQ(rows(d), (std::vector<std::vector<std::string>>{{"wwan0", "192.168.8.1", AVAILABLE}}));

    // Success.
    d->busy = true;
    // The event carries a full web root, whereas the row shows the bare address, so the scheme is
    // removed on display.
    d->events->put(SetupSuccessEvent{"http://192.168.9.1"});
    ASSERT_TRUE(pump_until([&] { return !d->busy; }));
    EXPECT_EQ(rows(d), (std::vector<std::vector<std::string>>{{"Настроенный Huawei", "192.168.9.1", "Новый адрес проверен"}}));
    EXPECT_EQ(buttons(d), idle_without_plan);

    // The queue empty: every pass arms the next.
    const auto first = d->_drain_after;
    ASSERT_TRUE(first);
    // Waits until that timer has fired; only then can its successor be compared with it.
    EXPECT_TRUE(pump_until([&] { return !tk().pending(*first); }));
    EXPECT_TRUE(d->_drain_after);
    // A different id proves that the pass armed a new timer. If an empty queue stopped the pump,
    // later events would stay unread.
    EXPECT_NE(d->_drain_after, first);
    close_setup_dialog();
}

TEST_F(DialogTest, AHandlerThatFailsNeverLeavesTheDialogBusy) {
    HeldWorkers held;
    app->services.start_thread = held.starter();
    auto d = open_dialog();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->busy);
    // The table is gone, so showing the scan fails half-way.
    tk().eval({"destroy", d->table});
    // Both events are queued before the pump runs, so one pass meets the failing event first and a
    // harmless one behind it.
    d->events->put(SetupScanEvent{NetworkSnapshot{{modem_adapter(3, "wwan0", {"192.168.8.1"})}, {}}, {}, std::nullopt, "x"});
    d->events->put(SetupProgressEvent{"после сбоя"});
    // Were the busy state cleared only after a successful display, the dialog could no longer be
    // closed, since closing is refused while busy.
    ASSERT_TRUE(pump_until([&] { return !d->busy; }));
    EXPECT_EQ(buttons(d), idle_without_plan);
    EXPECT_EQ(reported.size(), 1u);
    // The pass went on to the next event and the pump runs on.
    EXPECT_EQ(var(d->note), "после сбоя");
    ASSERT_TRUE(d->_drain_after);
    EXPECT_TRUE(tk().pending(*d->_drain_after));
    // The window gives up its pointer first; the local one keeps the dialog alive for the direct
    // close that follows.
    app->modem_setup_dialog.reset();
    d->_close();
    EXPECT_TRUE(d->closed());
}

TEST_F(DialogTest, AWorkerThatCannotStartEndsTheScan) {
    app->services.start_thread = [](std::function<void()>) -> std::thread {
        // This is the error that the std::thread constructor throws when the system cannot create
        // another thread.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto d = open_dialog();
    ASSERT_NE(d, nullptr);
    // No worker will ever queue an event here, so the failed start itself has to end the busy
    // state.
    ASSERT_TRUE(pump_until([&] { return !d->busy; }));
    EXPECT_EQ(buttons(d), idle_without_plan);
    close_setup_dialog();
}

TEST_F(DialogTest, AWindowWithoutNetworkSeamsReachesNothing) {
    // Services made by hand without the setup's seams: no real reading, no
    // probe, no modem.
    app->services.read_network = nullptr;
    // The seams are cleared before the dialog opens, because its first scan already uses them.
    app->services.probe_hilink = nullptr;
    app->services.make_setup_modem = nullptr;
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(var(d->note), "Мастеру не передано чтение сети компьютера.");
    // The message alone would not rule out a call that was made and then ignored, so the fake's
    // counter is checked as well.
    EXPECT_EQ(world.network_reads, 0);
    close_setup_dialog();
}

TEST_F(DialogTest, TheCloseCallbackRunsOnceTheWindowIsGone) {
    std::vector<std::string> seen;  // in each call: does the window exist, who holds the grab
    auto d = std::make_shared<ModemSetupDialog>(*app, history_file(), [&] {
        // Records "1" or "0" for the window's existence, a blank, and then the path of the grab's
        // holder, which is empty when there is none.
        seen.push_back(tk().call({"winfo", "exists", ".modem_setup"}) + " " + tk().call({"grab", "current"}));
    });
    ASSERT_TRUE(pump_until([&] { return !d->busy; }, std::chrono::seconds(60)));
    ASSERT_TRUE(tk().call_bool({"winfo", "exists", ".modem_setup"}));
    d->_close();
    // One entry means one call. The text "0 " means that by then the window was destroyed and the
    // grab released, so the callback may hand control back to the main window.
    EXPECT_EQ(seen, std::vector<std::string>{"0 "});
}

// A real failure of the apply worker: the modem takes the settings, but the
// computer never shows it behind its new gateway.
TEST_F(DialogTest, AnApplyThatCannotConfirmShowsItsErrorAndNeverAsksTheNewAddress) {
    modem.script("GET", "/api/dhcp/settings", {HiLinkReply::xml(dhcp_xml("192.168.8"))});
    modem.script("POST", "/api/dhcp/settings", {HiLinkReply::ok()});
    one_modem_at("192.168.8");
    // Another host would answer there, by the default route.
    world.answering.insert("http://192.168.9.1");
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->plan);
    const auto shown = rows(d);
    dialogs->yes_no = {true};
    d->_apply();
    ASSERT_TRUE(d->busy);
    // The worker waits for the modem to return before it gives up, so this wait has a longer
    // limit.
    ASSERT_TRUE(pump_until([&] { return !d->busy; }, std::chrono::seconds(60)));
    EXPECT_EQ(var(d->note),
              "Не удалось подтвердить новый адрес 192.168.9.1. Модем мог сохранить изменения. Переподключите его, "
              "подождите 20 секунд и нажмите «Проверить снова». Прежний адрес: 192.168.8.1. Резервная копия: " +
                  history_file().string() +
                  ". Автоматический откат не выполнен, чтобы не перенастроить другое устройство.");
    EXPECT_FALSE(d->plan);
    EXPECT_EQ(buttons(d), idle_without_plan);
    // The old address remains in the table, because the change was neither confirmed nor undone.
    EXPECT_EQ(rows(d), shown);
    {
        std::lock_guard lock(world.mutex);
        // As the adapter never got the new gateway, an answer there could come from another
        // device. The worker must therefore not probe the address at all, which also explains why
        // the note announces no rollback.
        EXPECT_EQ(std::count(world.probed.begin(), world.probed.end(), "http://192.168.9.1"), 0);
    }
    close_setup_dialog();
}

// ---- the main window's hand-over ----

TEST_F(DialogTest, ADialogThatCannotBeBuiltLeavesTheWindowUsable) {
    // Something already holds the dialog's window name.
    tk().eval({"toplevel", ".modem_setup"});
    // The modem and its entry in modem_specs are set by hand, as a connected HiLink modem would
    // leave them; both must be gone after the attempt.
    auto web = std::make_shared<HuaweiHiLinkModem>();
    app->modems["hilink:http://192.168.8.1"] = web;
    app->modem_specs.emplace_back("hilink:http://192.168.8.1",
                                  SmsApplication::ModemSpec{"Huawei HiLink (USB) — 192.168.8.1", "hilink", "http://192.168.8.1"});
    // Answers the question asked before the dialog is built. HiLink modems are dropped at that
    // point, which is why the later error box has to mention it.
    dialogs->yes_no = {true};
    app->_open_modem_setup();
    EXPECT_EQ(app->modem_setup_dialog, nullptr);
    ASSERT_EQ(dialogs->kinds(), (std::vector<std::string>{"yesno", "error"}));
    EXPECT_EQ(dialogs->calls[1].title, APP_NAME);
    const std::string& text = dialogs->calls[1].text;
    // rfind with position 0 looks at the start of the text only, so this is a check of the prefix;
    // the error's own words follow and are not fixed here.
    EXPECT_EQ(text.rfind("Не удалось открыть мастер настройки модемов:\n", 0), 0u) << text;
    EXPECT_NE(text.find("HiLink-модемы уже отключены от программы"), std::string::npos) << text;
    EXPECT_TRUE(app->modems.empty());
    EXPECT_TRUE(app->modem_specs.empty());
    // Sending is blocked while the dialog is open, so a failed opening has to enable the button
    // again.
    EXPECT_EQ(cget(app->send_button, "-state"), "normal");
    EXPECT_EQ(tk().call({"grab", "current"}), "");
    EXPECT_EQ(var(app->connection_status), "Модемы не подключены");
    EXPECT_TRUE(tk().call_bool({"winfo", "exists", ".modem_setup"}));  // not the dialog's to destroy
    // The next press opens it once the name is free.
    tk().eval({"destroy", ".modem_setup"});
    dialogs->calls.clear();
    app->_open_modem_setup();
    ASSERT_NE(app->modem_setup_dialog, nullptr);
    // No HiLink modem is connected any more, so this time the window opens the dialog without a
    // question.
    EXPECT_TRUE(dialogs->calls.empty());
    close_setup_dialog();
}

TEST_F(DialogTest, ASecondPressRaisesTheOpenDialog) {
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    tk().eval({"lower", d->window()});
    tk().eval({"update", "idletasks"});
    // Confirms that the dialog really lies below the main window first; otherwise the raise
    // checked later could pass without doing anything.
    ASSERT_TRUE(tk().call_bool({"wm", "stackorder", d->window(), "isbelow", "."}));
    app->_open_modem_setup();
    // The same object proves that the press reused the open dialog and did not build a second one.
    EXPECT_EQ(app->modem_setup_dialog, d);
    tk().eval({"update", "idletasks"});
    EXPECT_TRUE(pump_until([&] { return tk().call_bool({"wm", "stackorder", d->window(), "isabove", "."}); }));
    close_setup_dialog();
}

TEST_F(DialogTest, ClosingHandsTheWindowBack) {
    auto serial = std::make_shared<sms_test::FakeModem>("/dev/ttyFAKE0");
    // The serial modem has to be connected, because the status poll expected after the close
    // depends on a modem that is still connected.
    serial->connect("", 0);
    app->modems["serial:/dev/ttyFAKE0"] = serial;
    app->modem_specs.emplace_back("serial:/dev/ttyFAKE0", SmsApplication::ModemSpec{"/dev/ttyFAKE0 — порт", "serial", "/dev/ttyFAKE0"});
    auto d = open_idle();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(cget(app->send_button, "-state"), "disabled");
    // While open: no mailing, no close, the status poll only redraws.
    app->_start_modem_status_poll();
    // With the dialog open, a requested poll must not start a worker, so it cannot compete with
    // the setup for the modems.
    EXPECT_FALSE(app->modem_status_poll_running);
    // Remembered so that the refresh caused by the close can be told apart from earlier listings.
    const int listings = world.listings;
    const std::string close_command = tk().call({"wm", "protocol", d->window(), "WM_DELETE_WINDOW"});
    tk().eval({close_command});
    EXPECT_EQ(app->modem_setup_dialog, nullptr);
    EXPECT_EQ(cget(app->send_button, "-state"), "normal");
    // Closing lists the modems again exactly once, since their addresses may have changed during
    // the setup.
    EXPECT_EQ(world.listings, listings + 1);
    EXPECT_TRUE(app->modem_status_poll_running);  // the serial modem stayed connected
    // The poll runs on its own worker, so the test waits for it to end before it lets go of the
    // fixtures.
    EXPECT_TRUE(pump_until([&] { return !app->modem_status_poll_running; }));
    // The dialog object goes once its close has returned.
    std::weak_ptr<ModemSetupDialog> gone = d;
    // This gives up the test's own reference. The object may still be held for a moment, as the
    // close runs inside one of its methods, so the loop is pumped until the weak pointer expires;
    // a reference kept by a timer or a command would fail here.
    d.reset();
    EXPECT_TRUE(pump_until([&] { return gone.expired(); }));
}

}  // namespace
