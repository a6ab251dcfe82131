// The window over the real drivers: a GsmModem on the pty AT modem and a
// HuaweiHiLinkModem on the loopback web-API modem, both connected through the
// window's own connect path, a list imported, a mailing in each send mode, a
// reply on each modem, the clean-up after the reply window and the archive
// at the close. The window only ever sees the modem's symbolic address; the
// test's modem factory maps it to the fake on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "sms_app/gui.hpp"
#include "sms_app/hilink.hpp"
#include "sms_app/http.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/incoming.hpp"
#include "sms_app/modem.hpp"
#include "tests/fakes/fake_at_modem.hpp"
#include "tests/fakes/fake_hilink.hpp"
#include "tests/fakes/modem_mailbox.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using namespace std::chrono_literals;
namespace fakes = sms_app::testing;

namespace {

const std::string WEB_ROOT = "http://192.168.8.1";
const std::string WEB_LABEL = "Huawei HiLink (USB) — 192.168.8.1";
const std::string WEB_NAME = "HiLink 192.168.8.1";

// Wall-clock time with an offset the test moves forward; read by the window
// thread and the workers alike.
class FakeClock {
public:
    std::chrono::system_clock::time_point now() const {
        return std::chrono::system_clock::now() + std::chrono::seconds(_offset.load());
    }
    void advance(std::chrono::seconds by) { _offset += by.count(); }

private:
    std::atomic<long long> _offset{0};
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        web.script_working_modem();
        Services s;
        s.available_ports = [this] { return std::vector<PortInfo>{{at.device(), at.device() + " — AT-модем"}}; };
        s.scan_hilink = [] { return HiLinkScan{.urls = {WEB_ROOT}, .conflicts = {}}; };
        s.make_modem = [this](const std::string& kind) -> std::shared_ptr<Modem> {
            if (kind == "serial") return std::make_shared<GsmModem>();
            HiLinkServices services;
            services.transport = [this](const http::Request& request) {
                // Only the symbolic root is ever dialled, and only on loopback.
                if (!request.url.starts_with(WEB_ROOT + "/")) {
                    ++foreign_requests;
                    throw http::TransportError("адрес вне теста: " + request.url);
                }
                http::Request local = request;
                local.url = web.base_url() + request.url.substr(WEB_ROOT.size());
                return http::perform(local);
            };
            // The driver's half-second pause between send-status polls, cut short.
            services.clock.now = [] { return std::chrono::steady_clock::now(); };
            services.clock.sleep = [](std::chrono::duration<double>) { std::this_thread::sleep_for(5ms); };
            return std::make_shared<HuaweiHiLinkModem>(services);
        };
        s.make_setup_modem = [](const std::string&) -> std::shared_ptr<HuaweiHiLinkModem> { return nullptr; };
        s.dialogs = dialogs;
        s.open_url = [](const std::string&) { return false; };
        s.now = [this] { return clock.now(); };
        app = std::make_unique<SmsApplication>(dir.path() / "data", s);
    }

    tk::Interp& tk() { return *app->tk; }
    std::string var(const std::string& name) { return app->tk->get_var(name); }
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = sms_test::WAIT_LIMIT) {
        return sms_test::pump_until(*app->tk, done, timeout);
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& c : dialogs->calls)
            if (c.kind == "error" || c.kind == "warning") out.push_back(c.text);
        return out;
    }

    void connect(const std::string& label, const std::string& key) {
        tk().set_var(app->port_var, label);
        tk().eval({app->connect_button, "invoke"});
        ASSERT_TRUE(pump_until([&] { return app->modems.count(key) && app->connecting_modems.empty(); }))
            << ::testing::PrintToString(errors());
    }

    // Starts a mailing from the window's controls, answers the question and
    // waits for its end; returns the summary box's text.
    std::string run_mailing(const std::string& mode, const std::string& text) {
        app->_set_var(app->send_mode_var, mode);
        tk().eval({app->message_text, "delete", "1.0", "end"});
        tk().eval({app->message_text, "insert", "1.0", text});
        dialogs->yes_no = {true};
        const std::size_t before = dialogs->calls.size();
        tk().eval({app->send_button, "invoke"});
        EXPECT_TRUE(app->sending);
        EXPECT_TRUE(pump_until([&] { return !app->sending; }));
        EXPECT_EQ(dialogs->calls.size(), before + 2);  // the question and the summary
        return dialogs->calls.empty() ? "" : dialogs->calls.back().text;
    }

    // One reply poll started by its timer's tick, waited for to its end.
    void poll_replies() {
        ASSERT_TRUE(pump_until([&] { return !app->reply_poll_running; }));
        app->_reply_poll_tick();
        ASSERT_TRUE(app->reply_poll_running);
        ASSERT_TRUE(pump_until([&] { return !app->reply_poll_running; }));
    }

    // Rows of a batch keyed by "modem phone".
    std::map<std::string, LogEntry> rows_of(const std::string& batch) {
        std::map<std::string, LogEntry> out;
        for (const auto& row : app->journal->batch(batch)) out.emplace(row.modem() + " " + row.phone(), row);
        return out;
    }

    std::string report_of(const std::string& summary) {
        const std::string marker = "\nЖурнал: ";
        const auto at = summary.find(marker);
        if (at == std::string::npos) return "";
        const std::string rest = summary.substr(at + marker.size());
        return rest.substr(0, rest.find('\n'));
    }

    // What the journal writes as the batch's report right now.
    std::string expected_report(const std::string& batch) {
        const fs::path p = dir.path() / ("expected_" + batch + ".csv");
        app->journal->export_batch_csv(batch, p);
        return read_file(p);
    }

    sms_test::TempDir dir;
    fakes::FakeAtModem at;
    fakes::AtInbox at_inbox{at};
    fakes::FakeHiLink web;
    fakes::HiLinkMailbox mailbox{web};
    FakeClock clock;
    std::atomic<int> foreign_requests{0};
    std::shared_ptr<sms_test::FakeDialogs> dialogs = std::make_shared<sms_test::FakeDialogs>();
    std::unique_ptr<SmsApplication> app;
};

TEST_F(EndToEndTest, MailingsRepliesCleanUpAndArchiveOverTheRealDrivers) {
    const std::string serial_key = "serial:" + at.device(), web_key = "hilink:" + WEB_ROOT;

    // Both devices are listed; connect them in this order through the button.
    ASSERT_EQ(tk().call_list({app->port_combo, "cget", "-values"}),
              (std::vector<std::string>{WEB_LABEL, at.device() + " — AT-модем"}));
    connect(at.device() + " — AT-модем", serial_key);
    connect(WEB_LABEL, web_key);
    ASSERT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
    const auto serial = app->modems.find(serial_key)->second, hilink = app->modems.find(web_key)->second;
    EXPECT_EQ(serial->port(), at.device());
    EXPECT_EQ(hilink->port(), WEB_NAME);
    EXPECT_EQ(var(app->connection_status).find("Подключено модемов: 2"), 0u) << var(app->connection_status);

    // Import a small list.
    const fs::path list = dir.path() / "list.csv";
    std::ofstream(list) << "Телефон;Имя\n+79001110001;Анна\n+79001110002;Борис\n+79001110003;Вера\n"
                           "+79001110004;Глеб\n";
    dialogs->files = {{list.string()}};
    app->_import_file();
    ASSERT_EQ(app->recipients.size(), 4u);
    const std::vector<std::string> phones = {"+79001110001", "+79001110002", "+79001110003", "+79001110004"};
    const std::vector<std::string> names = {"Анна", "Борис", "Вера", "Глеб"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(app->recipients[i].phone, phones[i]);

    // ---- mailing 1: the list dealt out over the two modems ----
    const std::string summary1 = run_mailing("distributed", "Здравствуйте, {имя}! Приходите завтра.");
    const std::string batch1 = app->current_batch_id;
    EXPECT_EQ(summary1.find("Рассылка завершена.\nОтправлено: 4\nОшибок: 0\nОжидается ответное SMS от получателей."
                            "\nЖурнал: "),
              0u)
        << summary1;
    auto rows = rows_of(batch1);
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string modem = i % 2 == 0 ? at.device() : WEB_NAME;
        ASSERT_TRUE(rows.count(modem + " " + phones[i])) << phones[i];
        const LogEntry& row = rows.at(modem + " " + phones[i]);
        EXPECT_EQ(row.message(), "Здравствуйте, " + names[i] + "! Приходите завтра.");
        EXPECT_EQ(row.status(), STATUS_SENT);
        EXPECT_EQ(row.confirmation(), CONFIRMATION_AWAITED);
        EXPECT_EQ(row.parts(), 1);
        EXPECT_EQ(row.name(), names[i]);
    }
    // The modems really got them: two PDUs on the line, two in the sent box.
    int pdus = 0;
    for (const auto& entry : at.received()) pdus += !entry.empty() && entry.back() == '\x1A';
    EXPECT_EQ(pdus, 2);
    ASSERT_EQ(mailbox.sent().size(), 2u);
    EXPECT_EQ(mailbox.sent()[0].phone, phones[1]);
    EXPECT_EQ(mailbox.sent()[1].text, "Здравствуйте, Глеб! Приходите завтра.");
    // Progress, statistics and the report.
    EXPECT_EQ(tk().call({app->progress, "cget", "-maximum"}), "4");
    EXPECT_EQ(var(app->progress_text), "Обработано 4 из 4 · отправлено 4 · ошибок 0");
    EXPECT_EQ(var(app->stats_sent_var), "Отправлено: 4");
    EXPECT_EQ(var(app->stats_replied_var), "Ответили: 0");
    EXPECT_EQ(var(app->stats_failed_var), "Ошибок: 0");
    const fs::path report1 = report_of(summary1);
    EXPECT_EQ(report1.parent_path(), app->_report_dir());
    EXPECT_EQ(read_file(report1), expected_report(batch1));
    EXPECT_EQ(tk().call_list({app->recipient_tree, "item", "3", "-values"}),
              (std::vector<std::string>{phones[3], names[3], "Отправлено", "Нет ответа"}));

    // ---- mailing 2: every modem to every recipient ----
    const std::string summary2 = run_mailing("all_modems", "Напоминание для {имя}: ответьте на это SMS.");
    const std::string batch2 = app->current_batch_id;
    ASSERT_NE(batch2, batch1);
    EXPECT_EQ(summary2.find("Рассылка завершена.\nОтправлено: 8\nОшибок: 0\n"), 0u) << summary2;
    rows = rows_of(batch2);
    ASSERT_EQ(rows.size(), 8u);
    for (const auto& modem : {at.device(), WEB_NAME})
        for (const auto& phone : phones) EXPECT_TRUE(rows.count(modem + " " + phone)) << modem << " " << phone;
    EXPECT_EQ(mailbox.sent().size(), 6u);
    EXPECT_EQ(tk().call({app->progress, "cget", "-maximum"}), "8");
    EXPECT_EQ(var(app->progress_text), "Обработано 8 из 8 · отправлено 8 · ошибок 0");
    EXPECT_EQ(var(app->stats_sent_var), "Отправлено: 8");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(tk().call_list({app->recipient_tree, "item", std::to_string(i), "-values"})[2], "Отправлено 2/2");
    const fs::path report2 = report_of(summary2);
    EXPECT_EQ(read_file(report2), expected_report(batch2));
    EXPECT_EQ(var(app->reply_count_var), "Ответили: 0 из 4 · 0%");
    EXPECT_EQ(var(app->reply_timer_var).rfind("Первые 15 минут · осталось 1", 0), 0u) << var(app->reply_timer_var);

    // ---- a reply on each modem ----
    // The serial reply spells the number the domestic way: same phone key.
    const int at_index = at_inbox.deliver("89001110001", "Да, приду", fakes::at_stamp(60));
    const int web_index = mailbox.deliver(phones[1], "Согласен", fakes::web_stamp(60));
    poll_replies();
    rows = rows_of(batch2);
    EXPECT_EQ(rows.at(at.device() + " " + phones[0]).confirmation(), CONFIRMATION_RECEIVED);
    EXPECT_EQ(rows.at(at.device() + " " + phones[0]).reply_text(), "Да, приду");
    EXPECT_EQ(rows.at(WEB_NAME + " " + phones[1]).confirmation(), CONFIRMATION_RECEIVED);
    EXPECT_EQ(rows.at(WEB_NAME + " " + phones[1]).reply_text(), "Согласен");
    // Each reply matched only the row of the modem it came to, in the newest mailing.
    EXPECT_EQ(rows.at(WEB_NAME + " " + phones[0]).confirmation(), CONFIRMATION_AWAITED);
    EXPECT_EQ(rows.at(at.device() + " " + phones[1]).confirmation(), CONFIRMATION_AWAITED);
    for (const auto& [key, row] : rows_of(batch1)) EXPECT_EQ(row.confirmation(), CONFIRMATION_AWAITED) << key;
    EXPECT_EQ(tk().call_list({app->recipient_tree, "item", "0", "-values"})[3], "Подтвердил");
    EXPECT_EQ(tk().call_list({app->recipient_tree, "item", "1", "-values"})[3], "Подтвердил");
    EXPECT_EQ(tk().call_list({app->recipient_tree, "item", "2", "-values"})[3], "Нет ответа");
    EXPECT_EQ(var(app->stats_replied_var), "Ответили: 2");
    EXPECT_EQ(var(app->reply_count_var), "Ответили: 2 из 4 · 50%");
    EXPECT_EQ(var(app->progress_text).rfind("Получено подтверждение от ", 0), 0u) << var(app->progress_text);
    // The report was rewritten with both replies.
    const std::string rewritten = read_file(report2);
    EXPECT_EQ(rewritten, expected_report(batch2));
    EXPECT_NE(rewritten.find("Да, приду"), std::string::npos);
    EXPECT_NE(rewritten.find("Согласен"), std::string::npos);
    // Both replies were deleted on their modems.
    EXPECT_EQ(at_inbox.deleted(), std::vector<int>{at_index});
    EXPECT_TRUE(at_inbox.messages().empty());
    EXPECT_EQ(mailbox.deleted(), std::vector<int>{web_index});
    EXPECT_TRUE(mailbox.inbox().empty());
    // Inside the reply window nothing of the sent box is touched.
    EXPECT_EQ(mailbox.sent().size(), 6u);

    // ---- past the reply window: the clean-up of both mailings on both modems ----
    clock.advance(16min);
    poll_replies();
    EXPECT_TRUE(mailbox.sent().empty());
    EXPECT_EQ(mailbox.deleted().size(), 7u);
    EXPECT_TRUE(app->journal->due_cleanups(local_iso_text(clock.now() + 24h)).empty());
    // The serial modem keeps no sent messages: its jobs end without a command.
    EXPECT_EQ(at_inbox.deleted(), std::vector<int>{at_index});
    app->_reply_indicator_tick();
    EXPECT_EQ(var(app->reply_timer_var), "00:00 · 15 минут прошли; поздние ответы учитываются");

    // The modems tab counts every attempt of both mailings per modem.
    bool serial_row_seen = false;
    for (const auto& item : tk().call_list({app->modem_tree, "children", ""})) {
        const auto values = tk().call_list({app->modem_tree, "item", item, "-values"});
        if (values.size() > 9 && values[2] == at.device()) {
            serial_row_seen = true;
            EXPECT_EQ(values[8], "6");
            EXPECT_EQ(values[9], "0");
        }
    }
    EXPECT_TRUE(serial_row_seen);

    // ---- close: every mailing archived to its report, the journal emptied ----
    const std::string final1 = expected_report(batch1), final2 = expected_report(batch2);
    app->_on_close();
    ASSERT_TRUE(pump_until([&] { return !tk().main_window_exists(); }));
    EXPECT_TRUE(app->journal->recent().empty());
    EXPECT_TRUE(app->journal->latest_batch_id().empty());
    EXPECT_EQ(read_file(report1), final1);
    EXPECT_EQ(read_file(report2), final2);
    std::size_t reports = 0;
    for (const auto& e : fs::directory_iterator(app->_report_dir())) reports += e.path().extension() == ".csv";
    EXPECT_EQ(reports, 2u);
    EXPECT_FALSE(serial->connected());
    EXPECT_FALSE(hilink->connected());

    EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
    EXPECT_EQ(foreign_requests, 0);
}

}  // namespace
