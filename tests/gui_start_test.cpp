// Starting a mailing: what refuses it, before and after the operator's yes,
// the start time it records and the controls it locks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "tests/fakes/zone_guard.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::FakeModem;
using sms_test::WindowTest;

namespace {

// A connected modem that counts its sends.
class SendingModem : public FakeModem {
public:
    // FakeModem starts out disconnected, so the constructor connects at once; the base connect
    // ignores both arguments.
    explicit SendingModem(std::string name) : FakeModem(std::move(name)) { connect("", 0); }
    int send_sms(const std::string& phone, const std::string& text, const Progress& p) override {
        ++sends;
        return FakeModem::send_sms(phone, text, p);
    }
    // Atomic because the sends run on the thread given to start_thread while the test reads the
    // count from its own.
    std::atomic<int> sends{0};
};

struct BatchRow {
    std::string batch_id, started_at, report_path;
};

// Reads the journal over a connection of its own, so it sees only what has been committed. A file
// that can't be opened or a statement that can't be prepared gives an empty list, the same as a
// journal without batches.
std::vector<BatchRow> batch_rows(const fs::path& db) {
    std::vector<BatchRow> out;
    sqlite3* raw = nullptr;
    if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) return out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT batch_id, started_at, report_path FROM batches ORDER BY started_at", -1, &st,
                       nullptr);
    // A failed prepare leaves st null, which skips the loop; finalizing a null statement does
    // nothing.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        // SQLite's text pointer is valid only until the next step or finalize, hence the copy into
        // a string.
        auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
        out.push_back({text(0), text(1), text(2)});
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return out;
}

// A window with two connected modems, three recipients and a message text, so that a start meets
// no obstacle except the one a test puts in its way.
class StartTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        world.ports = {{"/dev/a", "/dev/a — порт"}, {"/dev/b", "/dev/b — порт"}};
        // The window was built by the base SetUp, before these ports were set, so the list has to
        // be read again.
        app->_refresh_ports();
        for (const char* target : {"/dev/a", "/dev/b"}) {
            auto modem = std::make_shared<SendingModem>(target);
            // The same "serial:" key, such as serial:/dev/a, links the modem object to its entry
            // in modem_specs.
            app->modems[std::string("serial:") + target] = modem;
            app->modem_specs.emplace_back(std::string("serial:") + target,
                                          SmsApplication::ModemSpec{std::string(target) + " — порт", "serial", target});
            modems.push_back(modem);
        }
        // Gives +79000000000 to +79000000002. The tests' totals rest on this count: 3 messages
        // when each recipient is served once, 6 when both modems send to everyone.
        for (int i = 0; i < 3; ++i) app->recipients.emplace_back("+7900000000" + std::to_string(i), "");
        app->_render_recipients();
        tk().eval({app->message_text, "insert", "1.0", "Привет"});
    }
    // The send thread is taken but never run: the window stays in its
    // sending state for as long as the test looks at it.
    void hold_the_send_thread() {
        app->services.start_thread = [this](std::function<void()> body) {
            held.push_back(std::move(body));
            // The caller still gets a real, joinable thread, but one with an empty body.
            return std::thread([] {});
        };
    }
    // Send threads (and the setup dialog's workers) are counted as they
    // start, and run as usual.
    void count_started_threads() {
        app->services.start_thread = [this](std::function<void()> body) {
            // Counted in the caller before the thread exists, so the number is right as soon as
            // _start_sending returns.
            ++started;
            return std::thread(std::move(body));
        };
    }
    int sends() const {
        int n = 0;
        for (const auto& m : modems) n += m->sends;
        return n;
    }
    std::vector<BatchRow> batches() { return batch_rows(app->journal->path()); }

    std::vector<std::shared_ptr<SendingModem>> modems;
    std::vector<std::function<void()>> held;
    int started = 0;
};

TEST_F(StartTest, RefusedSilentlyWhileTheDialogIsOpenClosingOrSending) {
    struct Case {
        const char* what;
        std::function<void(bool)> set;
    } cases[] = {
        {"setup dialog open",
         [&](bool on) { on ? sms_test::open_setup_dialog(*app) : void(sms_test::close_setup_dialog(*app)); }},
        {"closing", [&](bool on) { app->closing = on; }},
        {"sending", [&](bool on) { app->sending = on; }},
    };
    count_started_threads();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set(true);
        // FakeDialogs answers no when its script is empty; the scripted yes makes sure that a
        // question wrongly asked would lead to a start and not pass unnoticed.
        dialogs->yes_no = {true};
        // Taken after the state is switched on, because opening the setup dialog may start workers
        // through the same counter.
        const int before = started;
        app->_start_sending();
        EXPECT_EQ(started, before) << "a send thread was started";
        EXPECT_TRUE(dialogs->calls.empty());
        EXPECT_TRUE(batches().empty());
        EXPECT_EQ(cget(app->cancel_button, "-state"), "disabled");
        c.set(false);
        dialogs->calls.clear();
    }
    EXPECT_EQ(sends(), 0);
}

TEST_F(StartTest, WhatBeganDuringTheQuestionWins) {
    struct Case {
        const char* what;
        std::function<void()> during_question;
        std::function<void()> afterwards;
    } cases[] = {
        {"setup dialog opened", [&] { sms_test::open_setup_dialog(*app); }, [&] { sms_test::close_setup_dialog(*app); }},
        {"close begun", [&] { app->closing = true; }, [&] { app->closing = false; }},
    };
    // Serves as a marker: a start that went ahead would reset the list and lose this status.
    app->recipients[0].status = STATUS_SENT;  // from the previous mailing
    count_started_threads();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs->calls.clear();
        dialogs->yes_no = {true};
        int answered = -1;  // threads started up to the answer
        // on_call runs inside ask_yes_no, after the question is recorded and before the answer is
        // returned, so the state changes while _start_sending is waiting.
        dialogs->on_call = [&] {
            c.during_question();
            // Read after the change, so that workers of a dialog just opened are not taken for a
            // send thread.
            answered = started;
        };
        app->_start_sending();
        // The callback refers to locals of this loop pass and must not outlive it.
        dialogs->on_call = nullptr;
        EXPECT_EQ(started, answered) << "a send thread was started";
        EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"yesno"});
        EXPECT_FALSE(app->sending);
        EXPECT_TRUE(batches().empty());
        EXPECT_EQ(app->recipients[0].status, STATUS_SENT) << "the list was not reset";
        EXPECT_EQ(cget(app->connect_button, "-state"), "normal");
        c.afterwards();
    }
    EXPECT_EQ(sends(), 0);
}

TEST_F(StartTest, ASecondStartDuringTheQuestionDoesNotSendEverythingTwice) {
    bool nested = false;
    // The inner start takes the first yes and begins the mailing; the outer one then gets the
    // second yes and must drop out.
    dialogs->yes_no = {true, true};
    dialogs->on_call = [&] {
        // The callback also runs for the inner question, and without this check it would start
        // again until the script ran out.
        if (nested) return;
        nested = true;
        app->_start_sending();  // the operator pressed Start again meanwhile
    };
    app->_start_sending();
    dialogs->on_call = nullptr;
    ASSERT_TRUE(pump_until([&] { return !app->sending && dialogs->calls.size() == 3; }));
    EXPECT_EQ(dialogs->kinds(), (std::vector<std::string>{"yesno", "yesno", "info"}));
    EXPECT_EQ(batches().size(), 1u);
    // Three recipients once each; a second mailing would make it 6.
    EXPECT_EQ(sends(), 3);
}

TEST_F(StartTest, TheStartTimeIsOneReadingTakenAfterTheYes) {
    // In POSIX zone strings the sign is reversed: -3 means three hours ahead of UTC.
    sms_test::ZoneGuard zone("MSK-3");  // Moscow time, +03:00
    hold_the_send_thread();
    const auto asked = std::chrono::system_clock::from_time_t(1740826800);      // 14:00:00 +03:00
    const auto confirmed = std::chrono::system_clock::from_time_t(1740827109);  // 14:05:09 +03:00
    std::mutex m;
    auto clock = asked;
    app->services.now = [&] {
        std::lock_guard lock(m);
        const auto now = clock;
        // The clock stands still until the yes. After it a second reading would give 14:05:10, so
        // a row and a report name taken from separate readings would differ.
        if (clock != asked) clock += std::chrono::seconds(1);  // every later reading moves on
        return now;
    };
    dialogs->yes_no = {true};
    dialogs->on_call = [&] {
        std::lock_guard lock(m);
        clock = confirmed;
    };
    app->_start_sending();
    dialogs->on_call = nullptr;
    ASSERT_TRUE(app->sending);
    const auto rows = batches();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].batch_id, app->current_batch_id);
    EXPECT_EQ(rows[0].started_at, "2025-03-01T14:05:09+03:00");
    EXPECT_EQ(rows[0].report_path,
              (app->_report_dir() / ("Рассылка_2025-03-01_14-05-09_" + app->current_batch_id.substr(0, 6) + ".csv"))
                  .string());
    ASSERT_EQ(held.size(), 1u);
}

TEST_F(StartTest, TheStartLocksWhatMustNotChangeAndTheEndUnlocksIt) {
    hold_the_send_thread();
    app->cancel_event->store(true);  // left set by the previous mailing's stop
    // Each of the 3 recipients goes through both modems, which gives the progress bar its maximum
    // of 6.
    app->_set_var(app->send_mode_var, "all_modems");
    dialogs->yes_no = {true};
    app->_start_sending();
    ASSERT_TRUE(app->sending);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_FALSE(app->cancel_event->load());
    // The expected -state of a widget during and after the mailing. The cancel button runs
    // opposite to the rest, and the combo boxes return to readonly, not normal.
    struct Control {
        std::string widget;
        const char *locked, *idle;
    };
    const std::vector<Control> controls = {
        {app->modem_setup_button, "disabled", "normal"}, {app->send_button, "disabled", "normal"},
        {app->cancel_button, "normal", "disabled"},      {app->connect_button, "disabled", "normal"},
        {app->refresh_ports_button, "disabled", "normal"}, {app->port_combo, "disabled", "readonly"},
        {app->baud_combo, "disabled", "readonly"},       {app->confirmation_check, "disabled", "normal"},
        {app->send_mode_buttons.at(0), "disabled", "normal"}, {app->send_mode_buttons.at(1), "disabled", "normal"},
    };
    for (const auto& c : controls) EXPECT_EQ(cget(c.widget, "-state"), c.locked) << c.widget;
    EXPECT_EQ(tk().call({app->progress, "cget", "-maximum"}), "6");
    EXPECT_EQ(tk().call({app->progress, "cget", "-value"}), "0");
    // Whatever is selected, a redraw keeps the connect button locked.
    app->_update_connection_ui();
    EXPECT_EQ(cget(app->connect_button, "-state"), "disabled");
    EXPECT_EQ(cget(app->connect_button, "-text"), "Подключить");

    // The held thread never reports its end, so the test posts the closing event itself and lets
    // the event loop handle it.
    app->events->put(event::Finished{.sent = 6, .failed = 0, .export_path = "/tmp/r.csv"});
    ASSERT_TRUE(pump_until([&] { return !app->sending; }));
    for (const auto& c : controls) EXPECT_EQ(cget(c.widget, "-state"), c.idle) << c.widget;
}

}  // namespace
