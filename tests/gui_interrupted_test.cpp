// A mailing that a power cut or a kill left without an end: the next start
// closes it, says so once on the status line, and its reply window, report
// and clean-up go on as after any other mailing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>

#include "sms_app/gui.hpp"
#include "tests/fakes/zone_guard.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::FakeModem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A connected modem that records the clean-ups asked of it.
class CleanupModem : public FakeModem {
public:
    explicit CleanupModem(std::string name) : FakeModem(std::move(name)) { connect("", 0); }
    int cleanup_sent_sms(const std::vector<SentMessage>& messages, const std::string& sent_after,
                         const std::string& sent_before) override {
        std::lock_guard lock(mutex);
        cleanups.push_back({messages, sent_after, sent_before});
        return static_cast<int>(messages.size());
    }
    struct Cleanup {
        std::vector<SentMessage> messages;
        std::string sent_after, sent_before;
        bool operator==(const Cleanup&) const = default;
        friend void PrintTo(const Cleanup& c, std::ostream* os) {
            *os << "{" << c.messages.size() << " messages, " << c.sent_after << " .. " << c.sent_before << "}";
        }
    };
    std::vector<Cleanup> cleanups_seen() {
        std::lock_guard lock(mutex);
        return cleanups;
    }

private:
    std::mutex mutex;
    std::vector<Cleanup> cleanups;
};

const std::string STARTED = "2025-03-01T14:05:09+03:00";
const std::string LAST_ROW = "2025-03-01T14:05:20+03:00";
const auto STARTED_AT = std::chrono::system_clock::from_time_t(1740827109);  // STARTED
const std::string INTERRUPTED =
    "Рассылка от 01.03.2025 14:05:09 была прервана: отправлено 2, ошибок 1";

// A journal left by a mailing that was cut after three of its messages.
class InterruptedStart : public ::testing::Test {
protected:
    void SetUp() override {
        Journal journal(data / "journal.db");
        journal.create_batch(batch_id, STARTED, report, true);
        sms_test::exec_sql(data / "journal.db",
                           "INSERT INTO sms_log (batch_id, created_at, phone, message, status, modem, parts, error, "
                           "confirmation) VALUES "
                           "('cut', '2025-03-01T14:05:10+03:00', '+79000000001', 'm1', 'Отправлено', 'A', 1, '', "
                           "'Нет ответа'),"
                           "('cut', '2025-03-01T14:05:15+03:00', '+79000000002', 'm2', 'Ошибка', 'A', 0, 'нет сети', "
                           "'Не требуется'),"
                           "('cut', '2025-03-01T14:05:20+03:00', '+79000000003', 'm3', 'Отправлено', 'A', 1, '', "
                           "'Нет ответа')");
    }

    // The window, with the clock at `now`.
    void open(std::chrono::system_clock::time_point now) {
        app.reset();
        clock = now;
        sms_app::Services services = world.services();
        services.now = [this] { return clock; };
        app = std::make_unique<SmsApplication>(data, services);
    }
    std::string var(const std::string& name) { return app->tk->get_var(name); }

    sms_test::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path report = data / "Log" / "Рассылка_2025-03-01_14-05-09_cut.csv";
    const std::string batch_id = "cut";
    sms_test::FakeWorld world;
    std::chrono::system_clock::time_point clock;
    std::unique_ptr<SmsApplication> app;
};

TEST_F(InterruptedStart, IsClosedAtTheNextStartAndSaidOnce) {
    // Five minutes after the last row: ten minutes of the reply window left.
    open(STARTED_AT + std::chrono::seconds(11) + std::chrono::minutes(5));
    EXPECT_EQ(var(app->progress_text), INTERRUPTED);
    EXPECT_EQ(app->current_batch_id, batch_id);
    EXPECT_EQ(var(app->reply_count_var), "Ответили: 0 из 2 · 0%");
    EXPECT_EQ(var(app->reply_timer_var), "Первые 15 минут · осталось 10:00");
    EXPECT_TRUE(world.dialogs->calls.empty());
    // The report holds every row the journal has of the mailing.
    ASSERT_TRUE(fs::exists(report));
    const fs::path again = dir.path() / "again.csv";
    app->journal->export_batch_csv(batch_id, again);
    EXPECT_EQ(read_file(report), read_file(again));
    EXPECT_NE(read_file(report).find("+79000000003"), std::string::npos);

    // The next start finds the mailing closed: nothing is said, the window goes on.
    open(STARTED_AT + std::chrono::seconds(11) + std::chrono::minutes(10));
    EXPECT_EQ(var(app->progress_text), "Готово к работе");
    EXPECT_EQ(var(app->reply_timer_var), "Первые 15 минут · осталось 05:00");
}

TEST_F(InterruptedStart, ItsSentMessagesAreCleanedOffTheModemOnceTheWindowIsOver) {
    // The power came back long after the reply window.
    open(STARTED_AT + std::chrono::hours(2));
    EXPECT_EQ(var(app->reply_timer_var), "00:00 · 15 минут прошли; поздние ответы учитываются");
    auto modem = std::make_shared<CleanupModem>("A");
    app->modems["serial:A"] = modem;
    app->_reply_poll_tick();
    ASSERT_TRUE(sms_test::pump_until(*app->tk, [&] { return !app->reply_poll_running; }));
    EXPECT_EQ(modem->cleanups_seen(),
              (std::vector<CleanupModem::Cleanup>{
                  {{{"+79000000001", "m1"}, {"+79000000003", "m3"}}, STARTED, LAST_ROW}}));
}

TEST_F(InterruptedStart, AFailureToCloseItDoesNotStopTheStart) {
    struct Case {
        const char* what;
        std::function<void()> make_it_fail;
        std::string status_begins;
        const char* timer;
    } cases[] = {
        {"the report folder cannot be made",
         [&] {
             fs::remove_all(data / "Log");
             std::ofstream(data / "Log") << "x";
         },
         INTERRUPTED + ". Не удалось экспортировать журнал: ", "Первые 15 минут · осталось 10:00"},
        {"the journal refuses the end",
         [&] {
             sms_test::exec_sql(data / "journal.db",
                                "CREATE TRIGGER refuse BEFORE UPDATE ON batches BEGIN SELECT RAISE(ABORT, 'refused'); END");
         },
         "Не удалось запланировать очистку отправленных SMS прерванной рассылки: ",
         "Таймер начнётся после окончания отправки"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.reset();
        sms_test::exec_sql(data / "journal.db", "DROP TRIGGER IF EXISTS refuse");
        sms_test::exec_sql(data / "journal.db", "UPDATE batches SET finished_at = '', cleanup_at = ''");
        fs::remove_all(data / "Log");
        c.make_it_fail();
        open(STARTED_AT + std::chrono::seconds(11) + std::chrono::minutes(5));
        EXPECT_EQ(app->tk->call({"wm", "state", "."}), "normal");
        const std::string status = var(app->progress_text);
        EXPECT_EQ(status.substr(0, c.status_begins.size()), c.status_begins) << status;
        EXPECT_GT(status.size(), c.status_begins.size()) << "the cause is missing";
        EXPECT_EQ(var(app->reply_timer_var), c.timer);
        EXPECT_TRUE(world.dialogs->calls.empty());
    }
}

// The clock went back (a dead clock battery, a synchronisation) and the
// rows lie ahead of it: the window and its clean-up are never further off
// than the window is long.
TEST_F(InterruptedStart, AClockGoneBackNeverStretchesTheReplyWindow) {
    using std::chrono::hours;
    using std::chrono::minutes;
    for (const auto back : {hours(10), hours(2 * 365 * 24)}) {
        SCOPED_TRACE(back.count());
        app.reset();
        sms_test::exec_sql(data / "journal.db", "UPDATE batches SET finished_at = '', cleanup_at = '', cleanup_done = 0");
        open(STARTED_AT - back);
        EXPECT_EQ(var(app->reply_timer_var), "Первые 15 минут · осталось 15:00");
        auto modem = std::make_shared<CleanupModem>("A");
        app->modems["serial:A"] = modem;
        clock += minutes(14);
        app->_reply_indicator_tick();
        EXPECT_EQ(var(app->reply_timer_var), "Первые 15 минут · осталось 01:00");
        app->_reply_poll_tick();
        ASSERT_TRUE(sms_test::pump_until(*app->tk, [&] { return !app->reply_poll_running; }));
        EXPECT_TRUE(modem->cleanups_seen().empty());
        // The window is over a quarter of an hour after the start; the
        // clean-up covers the mailing's own rows.
        clock += minutes(1);
        app->_reply_poll_tick();
        ASSERT_TRUE(sms_test::pump_until(*app->tk, [&] { return !app->reply_poll_running; }));
        EXPECT_EQ(modem->cleanups_seen(),
                  (std::vector<CleanupModem::Cleanup>{
                      {{{"+79000000001", "m1"}, {"+79000000003", "m3"}}, STARTED, LAST_ROW}}));
    }

    // Set back an hour while the window runs: the countdown stays within it.
    app.reset();
    sms_test::exec_sql(data / "journal.db", "UPDATE batches SET finished_at = '', cleanup_at = '', cleanup_done = 0");
    open(STARTED_AT + std::chrono::seconds(11) + minutes(5));
    EXPECT_EQ(var(app->reply_timer_var), "Первые 15 минут · осталось 10:00");
    clock -= hours(1);
    app->_reply_indicator_tick();
    EXPECT_EQ(var(app->reply_timer_var), "Первые 15 минут · осталось 15:00");
}

// A mailing that ended normally before a power cut, and a clock that went
// back meanwhile: the start puts its clean-up one window ahead, and the card
// counts down from there instead of standing still.
TEST_F(InterruptedStart, AFinishedMailingAheadOfTheClockIsDueOneWindowFromTheStart) {
    sms_test::ZoneGuard zone("MSK-3");  // Moscow time, +03:00
    using std::chrono::hours;
    using std::chrono::minutes;
    sms_test::exec_sql(data / "journal.db",
                       "INSERT INTO sms_log (batch_id, created_at, phone, message, status, modem, parts, error, "
                       "confirmation) VALUES ('cut', '2025-03-01T14:05:20+03:00', '+79000000004', 'm4', "
                       "'Отправлено', 'B', 1, '', 'Нет ответа')");
    struct Case {
        const char* what;
        hours back;
        std::string second_before, due;
    } cases[] = {
        {"a day", hours(24), "2025-02-28T14:20:08+03:00", "2025-02-28T14:20:09+03:00"},
        {"two years", hours(2 * 365 * 24), "2023-03-02T14:20:08+03:00", "2023-03-02T14:20:09+03:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.reset();
        Journal(data / "journal.db").schedule_cleanup(batch_id, LAST_ROW, "2025-03-01T14:20:20+03:00");
        open(STARTED_AT - c.back);
        EXPECT_EQ(var(app->progress_text), "Готово к работе");
        EXPECT_EQ(app->journal->reply_progress(batch_id).deadline(), c.due);
        EXPECT_TRUE(app->journal->due_cleanups(c.second_before).empty());
        std::vector<std::string> due;
        for (const auto& job : app->journal->due_cleanups(c.due)) due.push_back(job.modem());
        std::sort(due.begin(), due.end());
        EXPECT_EQ(due, (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(var(app->reply_timer_var), "Первые 15 минут · осталось 15:00");
        clock += minutes(14);
        app->_reply_indicator_tick();
        EXPECT_EQ(var(app->reply_timer_var), "Первые 15 минут · осталось 01:00");
        clock += minutes(1);
        app->_reply_indicator_tick();
        EXPECT_EQ(var(app->reply_timer_var), "00:00 · 15 минут прошли; поздние ответы учитываются");
    }
}

}  // namespace
