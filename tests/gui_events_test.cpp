// The event drain, the timers, the modems tab hand-over and the close paths
// of the main window.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <new>

#include "sms_app/gui.hpp"
#include "sms_app/hilink.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/modem_setup_gui.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::FakeModem;
using sms_test::exec_sql;
using sms_test::WindowTest;

namespace {

// Holds a worker inside a modem call until the test lets it go.
struct Gate {
    // Guards open. The entered counter is atomic instead, because the tests read it from the
    // window thread while a worker may be raising it.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};

    void pass() {
        // Counted before the wait, so a test that sees entered == 1 knows the worker has arrived
        // at the gate and, as long as nobody calls release(), cannot have left it.
        ++entered;
        std::unique_lock lock(m);
        // The predicate covers both spurious wake-ups and a release that came before the wait.
        // open is never set back to false, so after one release later callers go straight through.
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        {
            // The flag has to change under the mutex. Otherwise a worker that has just found open
            // false, but is not yet asleep, could miss the notification and stay blocked.
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

// A fake modem whose status query, send, or both stop at the gate before the inherited behaviour
// runs. With a flag off, that call behaves like the plain fake. The tests use it to freeze a
// worker at a known point and act on the window meanwhile.
class GatedModem : public FakeModem {
public:
    explicit GatedModem(std::string name, bool gate_status, bool gate_send)
        : FakeModem(std::move(name)), gate_status_(gate_status), gate_send_(gate_send) {
        // Connected from the start, since the tests put this modem straight into the window's map
        // and do not go through the connect path.
        connect("", 0);
    }
    ModemStatus status_info() override {
        if (gate_status_) gate->pass();
        return FakeModem::status_info();
    }
    int send_sms(const std::string& phone, const std::string& text, const Progress& p) override {
        // Counted ahead of the gate, so a message still held there is already included. The close
        // test relies on this: its expected total of 1 is the message in progress when the close
        // was asked for.
        ++sends;
        if (gate_send_) gate->pass();
        return FakeModem::send_sms(phone, text, p);
    }
    // Shared ownership lets ReleaseAtEnd keep the gate alive on its own, whatever happens to the
    // modem.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::atomic<int> sends{0};

private:
    bool gate_status_, gate_send_;
};

// Lets a gate go at the end of a test, also when an assertion failed.
struct ReleaseAtEnd {
    std::shared_ptr<Gate> gate;
    // A failed ASSERT returns from the test body, and this destructor still runs then, before the
    // fixture is torn down. Without it a worker could stay blocked in pass() for good. A second
    // release after an explicit one changes nothing, as open is simply set to true again.
    ~ReleaseAtEnd() { gate->release(); }
};

// Built by hand and already connected, for tests that need a working modem in the window but not
// the connect procedure.
std::shared_ptr<FakeModem> connected_fake(const std::string& name) {
    auto modem = std::make_shared<FakeModem>(name);
    modem->connect("", 0);
    return modem;
}

class EventsTest : public WindowTest {
protected:
    // Makes a modem look connected to the window without the connect worker. Both containers have
    // to be filled: modems holds the driver, modem_specs holds the label, kind and target under
    // the same key, in the order of adding.
    void add_modem(const std::string& key, const std::string& label, std::shared_ptr<Modem> modem) {
        app->modems[key] = std::move(modem);
        const auto colon = key.find(':');
        app->modem_specs.emplace_back(key, SmsApplication::ModemSpec{label, key.substr(0, colon), key.substr(colon + 1)});
    }
    // One pass of the drain, as its timer runs it.
    void drain() { app->_drain_events(); }
};

// ---- the drain ----

TEST_F(EventsTest, ABoxOpenedByAHandlerHoldsTheNextPassBack) {
    // Records what was true while the box was still open. Looking after the box has closed would
    // prove nothing, since the event is due to be handled by then.
    bool handled_inside_box = false;
    int boxes = 0;
    dialogs->on_call = [&] {
        // The scenario belongs to the first box. A further box is still counted, which the final
        // check of boxes == 1 would show, but does not start the scenario again.
        if (++boxes > 1) return;
        // The operator reads the box for a while; an event comes meanwhile.
        // Every timer due within two drain periods runs inside the box.
        app->modem_status_poll_running = true;
        // No poll is really running. The flag was raised by hand so that the handler of this
        // event, which lowers it, leaves a visible trace of when the event was handled.
        app->events->put(event::ModemStatusDone{});
        EXPECT_TRUE(sms_test::run_timers_due_within(tk(), std::chrono::milliseconds(200)));
        handled_inside_box = !app->modem_status_poll_running;
    };
    app->connecting_modems.insert("serial:/dev/x");
    app->events->put(event::ConnectError{.key = "serial:/dev/x", .label = "Порт X", .error = "занят"});
    // Both conditions are needed: the box must have been shown, and the event held back during it
    // must be handled once it is closed, not lost.
    ASSERT_TRUE(pump_until([&] { return boxes == 1 && !app->modem_status_poll_running; }));
    EXPECT_FALSE(handled_inside_box);
    EXPECT_EQ(boxes, 1);
    // The drain goes on afterwards.
    app->reply_poll_running = true;
    app->events->put(event::ReplyPollDone{});
    EXPECT_TRUE(pump_until([&] { return !app->reply_poll_running; }));
}

TEST_F(EventsTest, ConnectedDropsTheStaleStatusAndStartsAPoll) {
    const std::string key = "serial:/dev/ttyFAKE0";
    // A leftover from an earlier connection under the same key. The handler of Connected has to
    // drop it, or the old error would stay on show for a modem that has just connected.
    app->modem_status_cache[key] = {std::nullopt, "старая ошибка", "01:02:03"};
    app->connecting_modems.insert(key);
    app->events->put(event::Connected{.key = key,
                                      .label = "/dev/ttyFAKE0 — порт",
                                      .kind = "serial",
                                      .target = "/dev/ttyFAKE0",
                                      .modem = connected_fake("/dev/ttyFAKE0"),
                                      .identity = "Fake modem"});
    ASSERT_TRUE(pump_until([&] { return app->connecting_modems.empty(); }));
    // Right after the handling (long before the first status tick): the stale
    // entry is gone and the new modem is being queried, or already answered.
    const auto it = app->modem_status_cache.find(key);
    // The poll runs on a worker, so two outcomes are right at this point: no entry yet with the
    // poll still running, or an entry already filled by the new answer. fresh stands for the
    // second and excludes an entry that still carries an error.
    const bool fresh = it != app->modem_status_cache.end() && it->second.status && it->second.error.empty();
    EXPECT_TRUE(it == app->modem_status_cache.end() || fresh);
    EXPECT_TRUE(app->modem_status_poll_running || fresh);
    ASSERT_TRUE(pump_until([&] { return !app->modem_status_poll_running; }));
    EXPECT_TRUE(app->modem_status_cache[key].status.has_value());
    EXPECT_EQ(var(app->connection_status).find("старая ошибка"), std::string::npos);
}

TEST_F(EventsTest, ConnectErrorIsShownAlsoWhileClosing) {
    // Only the flag is set and no shutdown is begun, so the window stays up and the drain keeps
    // running to deliver the event.
    app->closing = true;
    app->connecting_modems.insert("serial:/dev/x");
    app->events->put(event::ConnectError{.key = "serial:/dev/x", .label = "Порт X", .error = "занят"});
    ASSERT_TRUE(pump_until([&] { return !dialogs->calls.empty(); }));
    EXPECT_EQ(dialogs->calls[0].kind, "error");
    EXPECT_EQ(dialogs->calls[0].text, "Не удалось подключить Порт X:\nзанят");
    // The error goes to two places: the box for the operator and the status cache under the
    // modem's key.
    EXPECT_EQ(app->modem_status_cache["serial:/dev/x"].error, "занят");
    EXPECT_TRUE(app->connecting_modems.empty());
}

TEST_F(EventsTest, SignalTakesTheLabelAtHandlingTime) {
    const std::string key = "serial:/dev/ttyFAKE0";
    add_modem(key, "/dev/ttyFAKE0 — порт", connected_fake("/dev/ttyFAKE0"));
    app->events->put(event::Signal{.key = key, .signal = "80%"});
    drain();
    const std::string status = var(app->connection_status);
    // Compares just the tail of the line, because the text in front of it is not the subject here.
    // Both lengths are in bytes, so the Cyrillic letters, two bytes each in UTF-8, cut at the
    // right place.
    EXPECT_EQ(status.substr(status.size() - std::string(" · /dev/ttyFAKE0 — порт: сигнал 80%").size()),
              " · /dev/ttyFAKE0 — порт: сигнал 80%")
        << status;
    // Disconnected meanwhile.
    app->modems.erase(key);
    // The modem is removed from both containers before the next event is handled. The event
    // carries a key and no label, so the handler has nothing to look up any more and falls back to
    // the general wording.
    app->modem_specs.clear();
    app->events->put(event::Signal{.key = key, .signal = "55%"});
    drain();
    EXPECT_EQ(var(app->connection_status), "Модемы не подключены · Выбранный модем: сигнал 55%");
    app->events->put(event::SignalError{.key = key, .error = "нет ответа"});
    drain();
    EXPECT_EQ(var(app->connection_status), "Модемы не подключены · ошибка проверки: нет ответа");
}

TEST_F(EventsTest, TheSignalCheckReportsThroughTheEvent) {
    world.ports = {{"/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт"}};
    // The test does not set port_var itself. The check below works on the selected device, so it
    // depends on this refresh leaving the one listed port selected.
    app->_refresh_ports();
    add_modem("serial:/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт", connected_fake("/dev/ttyFAKE0"));
    app->_check_signal();
    EXPECT_EQ(var(app->connection_status), "Проверка сигнала…");
    // The waiting text was set at once by the call, while the result arrives later as an event
    // from the worker. Any change of the text therefore marks the end of the check, be it a result
    // or an error, and the next line tells which.
    ASSERT_TRUE(pump_until([&] { return var(app->connection_status) != "Проверка сигнала…"; }));
    EXPECT_EQ(var(app->connection_status), "Подключено модемов: 1 · /dev/ttyFAKE0 — порт · /dev/ttyFAKE0 — порт: сигнал 80%");
    EXPECT_EQ(cget(app->test_button, "-state"), "normal");
}

TEST_F(EventsTest, TheSignalCheckWithoutAConnectedSelectionOnlyWarns) {
    // One device connected, the others listed but not (or not yet) connected.
    struct SignalCountingModem : FakeModem {
        using FakeModem::FakeModem;
        // Runs on the check's worker thread while the test looks on from the window thread, hence
        // the atomic counter. The count is raised before the inherited answer is given.
        std::string signal_quality() override {
            ++checks;
            return FakeModem::signal_quality();
        }
        std::atomic<int> checks{0};
    };
    world.ports = {{"/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт"},
                   {"/dev/ttyFAKE1", "/dev/ttyFAKE1 — порт"},
                   {"/dev/ttyFAKE2", "/dev/ttyFAKE2 — порт"}};
    app->_refresh_ports();
    auto connected = std::make_shared<SignalCountingModem>("/dev/ttyFAKE0");
    connected->connect("", 0);
    add_modem("serial:/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт", connected);
    app->connecting_modems.insert("serial:/dev/ttyFAKE2");
    std::atomic<int> made{0};
    // Replaces the modem factory with one that counts its calls. The count has to stay at zero, as
    // checking the signal must not connect a device on the side.
    app->services.make_modem = [&made](const std::string&) {
        ++made;
        return std::make_shared<FakeModem>();
    };
    // Four ways of having no connected selection: a listed device that is not connected, one whose
    // connection is still under way, an empty selection, and a label that is not in the list.
    for (const char* selection : {"/dev/ttyFAKE1 — порт", "/dev/ttyFAKE2 — порт", "", "/dev/ttyGONE — порт"}) {
        SCOPED_TRACE(selection);
        dialogs->calls.clear();
        app->_set_var(app->port_var, selection);
        // Brings the status line and the button in step with the new selection before they are
        // noted down. Otherwise a change caused by the selection could be taken for an effect of
        // the check.
        app->_update_connection_ui();
        const std::string status_before = var(app->connection_status);
        const std::string button_before = cget(app->test_button, "-state");
        app->_check_signal();
        ASSERT_EQ(dialogs->calls.size(), 1u);
        EXPECT_EQ(dialogs->calls[0].kind, "warning");
        EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
        EXPECT_EQ(dialogs->calls[0].text, "Сначала подключите выбранный модем.");
        EXPECT_EQ(var(app->connection_status), status_before);
        EXPECT_EQ(cget(app->test_button, "-state"), button_before);
    }
    EXPECT_EQ(made, 0);
    EXPECT_EQ(app->modems.size(), 1u);
    EXPECT_EQ(app->connecting_modems, std::set<std::string>{"serial:/dev/ttyFAKE2"});
    // The connected selection is checked, and only it: one question in all.
    app->_set_var(app->port_var, "/dev/ttyFAKE0 — порт");
    app->_check_signal();
    ASSERT_TRUE(pump_until([&] { return var(app->connection_status) != "Проверка сигнала…"; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(var(app->connection_status),
              "Подключено модемов: 1 · /dev/ttyFAKE0 — порт · /dev/ttyFAKE0 — порт: сигнал 80%");
    EXPECT_EQ(connected->checks, 1);
    // This one call is the warning from the last pass of the loop, since every pass empties the
    // record first. The successful check added no box.
    EXPECT_EQ(dialogs->calls.size(), 1u);
}

TEST_F(EventsTest, AReplyPollErrorHasNoEffect) {
    app->reply_poll_running = true;
    app->events->put(event::ReplyPollError{.port = "/dev/ttyFAKE0", .error = "модем не подключён"});
    // Put after the error, so once its effect is seen the error has been handled as well, and the
    // two checks below do not run too early.
    app->events->put(event::ReplyPollDone{});
    ASSERT_TRUE(pump_until([&] { return !app->reply_poll_running; }));
    EXPECT_TRUE(app->modem_status_cache.empty());
    EXPECT_TRUE(dialogs->calls.empty());
}

TEST_F(EventsTest, AReplyToAnOlderMailingStillUpdatesTheStatusLine) {
    app->journal->create_batch("old", "2026-01-01T10:00:00+03:00", "");
    app->journal->create_batch("new", "2026-01-02T10:00:00+03:00", "");
    // Makes "new" the mailing on show. The recipient list belongs to it, so a reply to "old" may
    // change the status line but not the recipient's mark, although the phone number is the same.
    app->current_batch_id = "new";
    app->recipients.emplace_back("+79001234567", "Иван");
    app->_render_recipients();
    app->events->put(event::ReplyReceived{.batch_id = "old",
                                          .phone = "+79001234567",
                                          .text = "Да",
                                          .received_at = "2026-01-01T10:05:00+03:00",
                                          .export_error = ""});
    drain();
    EXPECT_EQ(var(app->progress_text), "Получено подтверждение от +79001234567");
    EXPECT_EQ(app->recipients[0].confirmation, RECIPIENT_NO_REPLY_YET);
    app->events->put(event::ReplyReceived{.batch_id = "old",
                                          .phone = "+79001234567",
                                          .text = "Да",
                                          .received_at = "2026-01-01T10:05:00+03:00",
                                          .export_error = "диск полон"});
    drain();
    EXPECT_EQ(var(app->progress_text), "Ответ получен, но отчёт не обновлён: диск полон");
    // The current mailing: the first recipient with that number is confirmed.
    app->events->put(event::ReplyReceived{.batch_id = "new",
                                          .phone = "89001234567",
                                          .text = "Да",
                                          .received_at = "2026-01-02T10:05:00+03:00",
                                          .export_error = ""});
    drain();
    // The list holds +79001234567 and the event names 89001234567. The two spellings count as the
    // same phone, so the recipient is confirmed, while the status line below shows the number as
    // the event spelled it.
    EXPECT_EQ(app->recipients[0].confirmation, CONFIRMATION_RECEIVED);
    EXPECT_EQ(var(app->progress_text), "Получено подтверждение от 89001234567");
}

TEST_F(EventsTest, AJournalFailureInTheEndOfAMailingKeepsTheSummaryAndTheClose) {
    // The journal's file turns into a folder: every journal read fails.
    const fs::path db = app->storage_dir / "journal.db";
    // The file is replaced by a directory of the same name because SQLite cannot open a directory
    // as a database.
    fs::remove(db);
    fs::create_directory(db);
    app->sending = true;
    app->events->put(event::Finished{.sent = 2, .failed = 0, .cancelled = false, .export_path = "/tmp/r.csv"});
    ASSERT_TRUE(pump_until([&] { return !dialogs->calls.empty(); }));
    // The counts in the summary come from the event itself, so the box can be shown although the
    // journal cannot be read. sending must be lowered too, or the window would go on believing
    // that a mailing is running.
    EXPECT_EQ(dialogs->calls[0].kind, "info");
    EXPECT_EQ(dialogs->calls[0].text.rfind("Рассылка завершена.\nОтправлено: 2", 0), 0u) << dialogs->calls[0].text;
    EXPECT_FALSE(app->sending);
    // Stopped for a close: the shutdown still begins (and here fails on the
    // same journal, calling the close off with its box).
    dialogs->calls.clear();
    app->sending = true;
    // With this flag the end of the mailing leads on to the shutdown. The flag is normally set
    // when the operator agrees to close during a mailing.
    app->close_after_sending = true;
    app->events->put(event::Finished{.sent = 0, .failed = 0, .cancelled = true, .export_path = "/tmp/r.csv"});
    ASSERT_TRUE(pump_until([&] { return !dialogs->calls.empty(); }));
    // The first box is already the shutdown's error: a mailing stopped for a close shows no
    // summary of its own before it.
    EXPECT_EQ(dialogs->calls[0].kind, "error");
    EXPECT_EQ(dialogs->calls[0].text.rfind("Не удалось сохранить отчёты и очистить журнал:\n", 0), 0u);
    EXPECT_EQ(var(app->progress_text), "Закрытие отменено: журнал сохранён в программе.");
    fs::remove(db);
}

// ---- reply card ----

TEST(ReplyCountdownText, Table) {
    // A fixed instant makes the table independent of the real clock. Each row moves it by its
    // shift, so the same deadline can be looked at from just before and just after.
    const auto now = std::chrono::system_clock::from_time_t(1767261600);  // 2026-01-01T10:00:00Z
    using std::chrono::milliseconds;
    struct Case {
        std::string deadline;
        milliseconds shift;  // added to now
        const char* expected;
    } cases[] = {
        {"", milliseconds(0), "Таймер начнётся после окончания отправки"},
        {"2026-01-01T10:00:00+00:00", milliseconds(-200), "Первые 15 минут · осталось 00:01"},
        {"2026-01-01T10:15:00+00:00", milliseconds(800), "Первые 15 минут · осталось 15:00"},
        {"2026-01-01T10:00:00+00:00", milliseconds(0), "00:00 · 15 минут прошли; поздние ответы учитываются"},
        {"2026-01-01T09:00:00+00:00", milliseconds(0), "00:00 · 15 минут прошли; поздние ответы учитываются"},
        // The clock went back: never more than the window.
        {"2026-01-01T15:00:00+03:00", milliseconds(0), "Первые 15 минут · осталось 15:00"},
        {"2026-01-01T10:15:00+00:00", milliseconds(-1000), "Первые 15 минут · осталось 15:00"},
        {"2028-01-01T10:15:00+00:00", milliseconds(0), "Первые 15 минут · осталось 15:00"},
        {"завтра", milliseconds(0), "Время окончания ожидания неизвестно"},
    };
    // The remaining time is rounded up to whole seconds and capped at 15 minutes. A deadline 0.2 s
    // ahead shows 00:01, and 899.2 s left shows 15:00. With 901 s left the cap gives 15:00 again.
    // 15:00+03:00 is 12:00 UTC, two hours ahead of the fixed instant, and is capped as well, which
    // also proves that the offset is read. A deadline that is no date gets its own text instead of
    // an exception.
    for (const auto& c : cases)
        EXPECT_EQ(reply_countdown_text(c.deadline, now + c.shift), c.expected) << c.deadline;
    // Without an instant: the current time.
    EXPECT_EQ(reply_countdown_text("2000-01-01T00:00:00+00:00"), "00:00 · 15 минут прошли; поздние ответы учитываются");
}

TEST_F(EventsTest, TheReplyCardTakesTheFirstRowThatHolds) {
    // Kept as a named string because the table stores bare pointers into it through c_str(). It
    // has to live as long as the rows do.
    const std::string sending_line = "Идёт отправка · таймер начнётся после её окончания";
    struct Case {
        const char* what;
        const char* batch;
        bool required, sending;
        long long expected, replied;
        const char *heading, *line, *maximum;
    } cases[] = {
        {"no batch", "", true, true, 5, 2, "Ответы получателей", "Здесь появятся подтверждения после рассылки", "5"},
        {"waiting off, still sending", "b1", false, true, 5, 2, "Ожидание ответов выключено",
         "Подтверждение для этой рассылки не требуется", "5"},
        {"waiting off, over", "b1", false, false, 0, 0, "Ожидание ответов выключено",
         "Подтверждение для этой рассылки не требуется", "1"},
        {"sending, nothing sent yet", "b1", true, true, 0, 0, "Ответы получателей", sending_line.c_str(), "1"},
        {"sending, replies already in", "b1", true, true, 5, 2, "Ответы получателей", sending_line.c_str(), "5"},
        {"over, nothing sent", "b1", true, false, 0, 0, "Ответили: 0 из 0",
         "Нет успешно отправленных SMS для подтверждения", "1"},
        {"over, awaited", "b1", true, false, 5, 2, "Ответили: 2 из 5 · 40%", "Таймер начнётся после окончания отправки",
         "5"},
        {"over, one awaited", "b1", true, false, 1, 0, "Ответили: 0 из 1 · 0%",
         "Таймер начнётся после окончания отправки", "1"},
    };
    // Several rows fit more than one case on purpose, to fix the order of the tests. Without a
    // batch the card shows its idle text even with sending set, and a mailing that awaits no
    // replies says so even while it is being sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app->current_batch_id = c.batch;
        app->sending = c.sending;
        app->reply_progress_state = ReplyProgress(c.expected, c.replied, c.required, "");
        app->_render_reply_progress();
        EXPECT_EQ(var(app->reply_count_var), c.heading);
        EXPECT_EQ(var(app->reply_timer_var), c.line);
        // The bar's maximum is never below 1: with nothing expected it is 1 and not 0, so the bar
        // keeps a valid range.
        EXPECT_EQ(cget(app->reply_progress_bar, "-maximum"), c.maximum);
        EXPECT_EQ(cget(app->reply_progress_bar, "-value"), std::to_string(c.replied));
    }
    app->sending = false;
}

TEST_F(EventsTest, ReplyPercentageRoundsHalfToEven) {
    app->current_batch_id = "b1";
    struct Case {
        long long replied, expected;
        const char* heading;
    } cases[] = {{1, 8, "Ответили: 1 из 8 · 12%"},   {3, 8, "Ответили: 3 из 8 · 38%"},
                 {5, 8, "Ответили: 5 из 8 · 62%"},   {1, 3, "Ответили: 1 из 3 · 33%"},
                 {23, 40, "Ответили: 23 из 40 · 57%"}, {2, 3, "Ответили: 2 из 3 · 67%"},
                 {4, 4, "Ответили: 4 из 4 · 100%"}};
    // Exact halves go to the even neighbour: 12.5 becomes 12, 37.5 becomes 38 and 62.5 becomes 62.
    // 23 of 40 is the odd one out: 57.5 would give 58, but 57 is expected. The nearest double to
    // 0.575 lies slightly below it, and multiplied by 100 it stays just under 57.5. A change to
    // integer arithmetic would alter this row.
    for (const auto& c : cases) {
        app->reply_progress_state = ReplyProgress(c.expected, c.replied, true, "");
        app->_render_reply_progress();
        EXPECT_EQ(var(app->reply_count_var), c.heading);
        EXPECT_EQ(var(app->reply_timer_var), "Таймер начнётся после окончания отправки");
    }
}

TEST_F(EventsTest, RefreshReplyProgressReadsTheJournal) {
    app->journal->create_batch("b1", "2026-01-01T10:00:00+03:00", "", true);
    // One message sent and marked as awaiting a reply, which is what makes the expected count 1
    // and the heading "0 из 1". The card is filled from these rows and not from the window's
    // recipient list, which is empty here.
    app->journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "m1", 1, "", true);
    app->current_batch_id = "b1";
    app->_refresh_reply_progress();
    EXPECT_EQ(app->reply_progress_state.expected(), 1);
    EXPECT_EQ(var(app->reply_count_var), "Ответили: 0 из 1 · 0%");
}

// ---- close ----

class ShellTest : public EventsTest {
protected:
    // Asks Tcl whether the main window is gone. The application object outlives its window, so its
    // journal and flags can still be examined after a close.
    bool closed() { return !app->tk->main_window_exists(); }
};

TEST_F(ShellTest, ASetupDialogOpenedDuringTheCloseQuestionStopsTheClose) {
    // Makes the close ask its question. Without a running mailing there would be no box, and the
    // hook below would have no moment to act in.
    app->sending = true;
    dialogs->yes_no = {true};
    dialogs->on_call = [&] {
        // While the question is open the mailing ends and the operator
        // opens the setup dialog.
        app->sending = false;
        // Set directly, as opening it through the window would be a second scenario. The callback
        // is needed so that closing the dialog reports back to the window.
        app->modem_setup_dialog = std::make_shared<ModemSetupDialog>(
            *app, app->storage_dir / "hilink_setup.json", [this] { app->_modem_setup_closed(); });
    };
    app->_on_close();
    // Removed so that a later box cannot reopen the dialog. It captures the test's state and
    // belongs to the first close only.
    dialogs->on_call = nullptr;
    // The operator answered yes, yet nothing may start: the window has to look at its state again
    // after the question, because handlers can run while a box is open.
    EXPECT_FALSE(app->closing);
    EXPECT_FALSE(app->close_after_sending);
    // No shutdown was begun: what is pending changes nothing.
    tk().eval({"update"});
    EXPECT_FALSE(closed());
    // With the dialog gone the obstacle is removed, and the same close request now goes through
    // without a question, as no mailing is running.
    close_setup_dialog();
    app->_on_close();
    EXPECT_TRUE(pump_until([&] { return closed(); }));
}

TEST_F(ShellTest, ClosingWhileAStatusPollRunsWaitsForIt) {
    auto modem = std::make_shared<GatedModem>("/dev/ttyFAKE0", true, false);
    // Declared after the modem and before the poll starts, so the worker is let go on each way out
    // of the test from here on.
    ReleaseAtEnd release{modem->gate};
    add_modem("serial:/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт", modem);
    app->_start_modem_status_poll();
    ASSERT_TRUE(app->modem_status_poll_running);
    // Wait until the worker is really inside the query. Closing earlier would leave it to chance
    // whether the shutdown meets a running query.
    ASSERT_TRUE(pump_until([&] { return modem->gate->entered == 1; }));
    app->_on_close();
    // The shutdown's step, as its timer runs it, while the query runs.
    app->_finish_shutdown();
    EXPECT_FALSE(closed());
    EXPECT_EQ(modem->disconnects, 0);  // not under the running query
    EXPECT_EQ(var(app->progress_text), "Сохранение отчётов и очистка журнала перед закрытием…");
    modem->gate->release();
    ASSERT_TRUE(pump_until([&] { return closed(); }));
    // Exactly one disconnect, and it came after the query had ended: the count was still 0 while
    // the gate was shut.
    EXPECT_EQ(modem->disconnects, 1);
    EXPECT_EQ(modem->gate->entered, 1);  // no second poll was started
}

TEST_F(ShellTest, ClosingDuringARealMailingStopsItArchivesAndCloses) {
    auto modem = std::make_shared<GatedModem>("/dev/ttyFAKE0", false, true);
    ReleaseAtEnd release{modem->gate};
    add_modem("serial:/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт", modem);
    // Three recipients, so that two are still outstanding when the first message is held. With one
    // alone, stopping the mailing could not be told from finishing it.
    for (int i = 0; i < 3; ++i) app->recipients.emplace_back("+7900123456" + std::to_string(i), "");
    app->_render_recipients();
    tk().eval({app->message_text, "insert", "1.0", "Привет"});
    // The first yes starts the mailing, the second agrees to close while it runs. The list of box
    // kinds at the end confirms that these two questions were the only boxes.
    dialogs->yes_no = {true, true};
    app->_start_sending();
    ASSERT_TRUE(app->sending);
    ASSERT_TRUE(pump_until([&] { return modem->gate->entered == 1; }));
    app->_on_close();
    EXPECT_TRUE(app->close_after_sending);
    EXPECT_EQ(cget(app->cancel_button, "-state"), "disabled");
    // The close waits for the mailing's end: a drain pass meanwhile closes nothing.
    EXPECT_FALSE(app->closing);
    app->_drain_events();
    EXPECT_FALSE(closed());
    modem->gate->release();
    ASSERT_TRUE(pump_until([&] { return closed(); }));
    // The message in progress was finished, no further one was sent.
    EXPECT_EQ(modem->sends, 1);
    EXPECT_EQ(modem->disconnects, 1);
    EXPECT_EQ(dialogs->kinds(), (std::vector<std::string>{"yesno", "yesno"}));
    // The journal is emptied by the close and its content moves to the report counted below. One
    // mailing makes one CSV file.
    EXPECT_TRUE(app->journal->recent().empty());
    int reports = 0;
    for (const auto& e : fs::directory_iterator(app->_report_dir())) reports += e.path().extension() == ".csv";
    EXPECT_EQ(reports, 1);
}

TEST(WindowConstruction, ListsDevicesWhileTheWindowIsStillHidden) {
    sms_test::TempDir dir;
    const fs::path data = dir.path() / "d";
    fs::create_directory(data);
    {
        // Filled in a scope of its own, so this journal object is gone before the window opens the
        // same file.
        Journal journal(data / "journal.db");
        journal.create_batch("b1", "2026-01-01T10:00:00+03:00", "");
        journal.add("b1", "+79001234567", "Привет", STATUS_SENT, "m1", 1);
    }
    sms_test::FakeWorld world;
    // The window is looked at from inside its own constructor.
    alignas(SmsApplication) unsigned char storage[sizeof(SmsApplication)];
    // The pointer is needed while the constructor is still running, and make_unique would hand it
    // out only afterwards. So the object is built in aligned raw storage whose address is known
    // beforehand. Through this pointer the hook may touch only members that are already
    // constructed when the devices are listed.
    auto* app = reinterpret_cast<SmsApplication*>(storage);
    std::string state;
    // Starts at a value that cannot pass for the expected 0, so a hook that was never called would
    // be noticed.
    std::size_t tab_buttons = 0, log_rows = 99;
    world.on_listing = [&] {
        state = app->tk->call({"wm", "state", "."});
        tab_buttons = app->_tab_buttons.size();
        log_rows = app->tk->call_list({app->log_tree, "children", ""}).size();
        // An event put now waits for the first pass of the drain.
        app->modem_status_poll_running = true;
        app->events->put(event::ModemStatusDone{});
    };
    new (storage) SmsApplication(data, world.services());
    // Placement new has no matching delete, so the destructor must be called by hand. Doing it
    // from a local object covers failed assertions too, and as the last one declared it runs
    // before the fake world and the folder disappear.
    struct Destroy {
        SmsApplication* app;
        ~Destroy() { app->~SmsApplication(); }
    } destroy{app};
    EXPECT_EQ(state, "withdrawn");
    EXPECT_EQ(tab_buttons, 3u);
    // Still empty during the listing although the journal holds one message; the count of 1 below
    // shows that the table is filled after it.
    EXPECT_EQ(log_rows, 0u);
    // The event was put during construction and is still waiting when the constructor returns, so
    // no drain pass ran in between and no handler met a half-built window.
    EXPECT_TRUE(app->modem_status_poll_running);
    EXPECT_FALSE(app->events->empty());
    // Afterwards: shown, the journal table filled, the drain running.
    EXPECT_EQ(app->tk->call({"wm", "state", "."}), "normal");
    EXPECT_EQ(app->tk->call_list({app->log_tree, "children", ""}).size(), 1u);
    EXPECT_TRUE(sms_test::pump_until(*app->tk, [&] { return !app->modem_status_poll_running; }));
}

// ---- a Tcl-looking file name in a real message box ----

// Tk's own message boxes; the rest of the scripted dialogs.
class RealBoxes : public sms_test::FakeDialogs {
public:
    explicit RealBoxes(tk::Interp& tk) : real(make_tk_dialogs(tk)) {}
    void message(MessageKind kind, const std::string& title, const std::string& text,
                 const std::string& parent) override {
        // Recorded before the real box opens, because that call does not return until the box is
        // closed.
        calls.push_back({"box", title, text, parent});
        real->message(kind, title, text, parent);
    }
    std::unique_ptr<Dialogs> real;
};

TEST_F(EventsTest, AnImportErrorNamingATclCommandIsShownAsText) {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    // Restores the working directory on every way out of the test, before the fixture goes and its
    // temporary folder with it.
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{cwd};
    const fs::path file = dir.path() / "[exec touch pwned].csv";
    // Opening the stream is enough to create the file with no content.
    std::ofstream(file).flush();  // empty: an import error naming the file
    auto boxes = std::make_shared<RealBoxes>(tk());
    boxes->files = {{file.string()}};
    app->dialogs = boxes;
    std::string shown;
    const std::string box = ".__tk__messagebox";
    // The import blocks inside the real message box, so nothing after the call could close it.
    // This helper waits for the OK button to exist, takes the text on show and presses the button.
    // It must be set up before the import starts.
    sms_test::WhenReady close_box(
        tk(), [&] { return tk().call_bool({"winfo", "exists", box + ".ok"}); },
        [&] {
            shown = tk().call({box + ".msg", "cget", "-text"});
            tk().eval({box + ".ok", "invoke"});
        });
    app->_import_file();
    // Two calls: the choice of the file, then the error box. That is why the text on show is
    // compared with the second one.
    ASSERT_EQ(boxes->calls.size(), 2u);
    EXPECT_NE(shown.find("[exec touch pwned].csv: "), std::string::npos) << shown;
    EXPECT_EQ(shown, boxes->calls[1].text);
    // Run as a Tcl command, the bracketed part of the name would create this file in the working
    // directory. The test moved that to its own folder, and the old directory is checked as well
    // in case something changed back.
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
    EXPECT_FALSE(fs::exists(cwd / "pwned"));
}

// ---- the setup dialog hand-over ----

// A web-API modem that counts how often it is let go.
class CountingWebModem : public HuaweiHiLinkModem {
public:
    void disconnect() override {
        ++disconnects;
        HuaweiHiLinkModem::disconnect();
    }
    std::atomic<int> disconnects{0};
};

class SetupTest : public EventsTest {
protected:
    std::shared_ptr<CountingWebModem> web_modem() { return std::make_shared<CountingWebModem>(); }
    static constexpr const char* busy =
        "Дождитесь окончания рассылки, подключения или текущей проверки модемов и повторите попытку.";
};

TEST_F(SetupTest, RefusedWhileTheWindowIsBusy) {
    // Four separate reasons to refuse. Each setter raises one of them and lowers it again, so no
    // pass is helped by a condition left over from the one before.
    const std::function<void(bool)> setters[] = {
        [&](bool v) { app->sending = v; },
        [&](bool v) { v ? void(app->connecting_modems.insert("serial:/dev/x")) : app->connecting_modems.clear(); },
        [&](bool v) { app->reply_poll_running = v; },
        [&](bool v) { app->modem_status_poll_running = v; },
    };
    for (const auto& set : setters) {
        dialogs->calls.clear();
        set(true);
        app->_open_modem_setup();
        set(false);
        ASSERT_EQ(dialogs->calls.size(), 1u);
        EXPECT_EQ(dialogs->calls[0].kind, "info");
        EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
        EXPECT_EQ(dialogs->calls[0].text, busy);
        EXPECT_EQ(app->modem_setup_dialog, nullptr);
    }
    // Closing: nothing at all.
    dialogs->calls.clear();
    // Unlike the busy states, a close under way is met with silence: a box now would only get in
    // its way.
    app->closing = true;
    app->_open_modem_setup();
    EXPECT_TRUE(dialogs->calls.empty());
    EXPECT_EQ(app->modem_setup_dialog, nullptr);
    app->closing = false;
}

TEST_F(SetupTest, AnOpenDialogIsRaisedNotMadeAgain) {
    app->_open_modem_setup();
    ASSERT_NE(app->modem_setup_dialog, nullptr);
    // Keeping a reference of its own rules out that a new dialog reuses the old one's address, so
    // the comparison below really means the same object.
    const auto first = app->modem_setup_dialog;
    tk().eval({"lower", first->window()});
    app->_open_modem_setup();
    EXPECT_EQ(app->modem_setup_dialog, first);
    EXPECT_TRUE(dialogs->calls.empty());
    EXPECT_EQ(cget(app->send_button, "-state"), "disabled");
    close_setup_dialog();
    EXPECT_EQ(cget(app->send_button, "-state"), "normal");
}

TEST_F(SetupTest, OnlySerialModemsAskNothingAndStayConnected) {
    auto serial = connected_fake("/dev/ttyFAKE0");
    add_modem("serial:/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт", serial);
    app->_open_modem_setup();
    // No question, because there is no web modem to release. A serial modem can remain connected
    // during the setup.
    EXPECT_TRUE(dialogs->calls.empty());
    ASSERT_NE(app->modem_setup_dialog, nullptr);
    EXPECT_EQ(app->modems.size(), 1u);
    EXPECT_EQ(serial->disconnects, 0);
    EXPECT_EQ(var(app->connection_status), "Подключено модемов: 1 · /dev/ttyFAKE0 — порт");
    close_setup_dialog();
}

TEST_F(SetupTest, WebModemsAreReleasedAfterAYes) {
    world.hilink_urls = {"http://192.168.8.1", "http://192.168.3.1"};
    world.ports = {{"/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт"}};
    app->_refresh_ports();
    auto a = web_modem(), b = web_modem();
    auto serial = connected_fake("/dev/ttyFAKE0");
    add_modem("hilink:http://192.168.8.1", "Huawei HiLink (USB) — 192.168.8.1", a);
    // Placed between the two web modems, so that removing its neighbours has to leave an entry in
    // the middle of the list untouched.
    add_modem("serial:/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт", serial);
    add_modem("hilink:http://192.168.3.1", "Huawei HiLink (USB) — 192.168.3.1", b);
    for (const auto& [key, spec] : app->modem_specs) app->modem_status_cache[key] = {std::nullopt, "", "10:00:00"};
    const std::string question =
        "На время настройки подключённые HiLink-модемы будут отключены от программы, а проверка ответов "
        "приостановлена. После настройки подключите их заново.\n\nОткрыть мастер?";

    // First the refusal: answering no must leave the modems, their cached status and their
    // connections as they were, which also gives the second attempt the full starting state.
    dialogs->yes_no = {false};
    app->_open_modem_setup();
    ASSERT_EQ(dialogs->kinds(), std::vector<std::string>{"yesno"});
    EXPECT_EQ(dialogs->calls[0].text, question);
    EXPECT_EQ(app->modem_setup_dialog, nullptr);
    EXPECT_EQ(app->modems.size(), 3u);
    EXPECT_EQ(app->modem_status_cache.size(), 3u);
    EXPECT_EQ(a->disconnects + b->disconnects, 0);

    dialogs->yes_no = {true};
    app->_open_modem_setup();
    ASSERT_NE(app->modem_setup_dialog, nullptr);
    // Each one is let go, not only forgotten by the window.
    EXPECT_EQ(a->disconnects, 1);
    EXPECT_EQ(b->disconnects, 1);
    EXPECT_EQ(app->modems.size(), 1u);
    EXPECT_EQ(app->modems.count("serial:/dev/ttyFAKE0"), 1u);
    ASSERT_EQ(app->modem_specs.size(), 1u);
    EXPECT_EQ(app->modem_specs[0].first, "serial:/dev/ttyFAKE0");
    EXPECT_EQ(app->modem_status_cache.size(), 1u);
    EXPECT_EQ(serial->disconnects, 0);
    // The dialog still learns both addresses, although the modems behind them have just been
    // dropped. They are handed over in the order of the device list.
    EXPECT_EQ(app->modem_setup_dialog->known_urls(),
              (std::vector<std::string>{"http://192.168.8.1", "http://192.168.3.1"}));
    EXPECT_EQ(app->modem_setup_dialog->history_path(), app->storage_dir / "hilink_setup.json");
    EXPECT_EQ(cget(app->send_button, "-state"), "disabled");
    const std::string status = var(app->connection_status);
    EXPECT_EQ(status, "Подключено модемов: 1 · /dev/ttyFAKE0 — порт");
    // The labels stay listed until the dialog closes and the list is rebuilt.
    EXPECT_EQ(app->port_map.size(), 3u);
    close_setup_dialog();
}

TEST_F(SetupTest, ABusyWindowAfterTheQuestionOpensNothing) {
    auto web = web_modem();
    add_modem("hilink:http://192.168.8.1", "Huawei HiLink (USB) — 192.168.8.1", web);
    dialogs->yes_no = {true};
    dialogs->on_call = [&] {
        // The call is already recorded when the hook runs, so a size of 1 means the question
        // itself. The window thus becomes busy after the first check has passed and before the
        // answer is acted on.
        if (dialogs->calls.size() == 1) app->modem_status_poll_running = true;
    };
    app->_open_modem_setup();
    EXPECT_EQ(dialogs->kinds(), (std::vector<std::string>{"yesno", "info"}));
    EXPECT_EQ(app->modem_setup_dialog, nullptr);
    EXPECT_EQ(app->modems.size(), 1u);
    // The modem is released only after the second look at the busy states. Despite the yes it is
    // still connected, so the operator loses nothing by the refusal.
    EXPECT_EQ(web->disconnects, 0);
}

TEST_F(SetupTest, TheRefreshButtonListsAndPolls) {
    const std::string button = app->notebook + ".modems.actions.refresh";
    EXPECT_EQ(cget(button, "-command"), "::sms_manual_refresh_modems");
    add_modem("serial:/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт", connected_fake("/dev/ttyFAKE0"));
    // Taken as a baseline, because the window has already listed the devices while it was being
    // built.
    const int before = world.listings;
    tk().eval({button, "invoke"});
    EXPECT_EQ(world.listings, before + 1);
    EXPECT_TRUE(app->modem_status_poll_running);
    EXPECT_TRUE(pump_until([&] { return !app->modem_status_poll_running; }));
}

// ---- the workers ----

// A modem with received messages that records what the poll asks of it.
class InboxModem : public FakeModem {
public:
    // The fetch and delete calls are answered from plain members. These are not guarded, so a test
    // must read them when no poll is running.
    explicit InboxModem(std::string name, bool fail_fetch = false) : FakeModem(std::move(name)), fail_fetch_(fail_fetch) {
        connect("", 0);
    }
    std::vector<IncomingSms> fetch_incoming_sms(int limit) override {
        // Noted before the possible failure, so an attempt that throws is counted too.
        fetch_limits.push_back(limit);
        if (fail_fetch_) throw 42;  // not even a std::exception
        return inbox;
    }
    int delete_sms(const std::vector<std::string>& ids) override {
        deleted.insert(deleted.end(), ids.begin(), ids.end());
        // Reports every message as deleted but leaves inbox alone, so the next fetch returns the
        // same messages again. Repeated polls in the tests depend on that.
        return static_cast<int>(ids.size());
    }
    std::vector<IncomingSms> inbox;
    std::vector<int> fetch_limits;
    std::vector<std::string> deleted;

private:
    bool fail_fetch_;
};

// Empties the queue without waiting. This is enough here because the tests call the workers
// directly on their own thread, so all events are in place when the worker returns.
std::vector<WindowEvent> take_all(EventQueue& queue) {
    std::vector<WindowEvent> out;
    while (auto e = queue.try_get()) out.push_back(std::move(*e));
    return out;
}

TEST(ReplyPollWorker, ExportsOnlyWithAReportAndGoesOnAfterAFailingModem) {
    sms_test::TempDir dir;
    auto journal = std::make_shared<Journal>(dir / "journal.db");
    const fs::path report = dir / "Log" / "report.csv";
    journal->create_batch("plain", "2026-01-01T10:00:00+03:00", "", true);
    journal->add("plain", "+79001234567", "Привет", STATUS_SENT, "/dev/B", 1, "", true);
    journal->create_batch("with_report", "2026-01-01T10:00:00+03:00", report, true);
    journal->add("with_report", "+79007654321", "Привет", STATUS_SENT, "/dev/C", 1, "", true);
    // A minute ahead, so the replies are dated after the messages that were added to the journal a
    // moment ago.
    const std::string later = local_iso_text(std::chrono::system_clock::now() + std::chrono::minutes(1));

    // Placed first in the list, so that the replies from the modems after it prove that its
    // exception did not end the run.
    auto failing = std::make_shared<InboxModem>("/dev/A", true);
    auto plain = std::make_shared<InboxModem>("/dev/B");
    plain->inbox = {{"1:x", "+79001234567", "Да", later}};
    auto away = std::make_shared<InboxModem>("/dev/D");
    // The constructor has connected it, so it has to be disconnected again to play the absent
    // modem.
    away->disconnect();
    auto reported = std::make_shared<InboxModem>("/dev/C");
    reported->inbox = {{"7:y", "89007654321", "Ок", later}};

    int clock_calls = 0;
    auto queue = std::make_shared<EventQueue>();
    // Called as a plain function, with no thread and no window: the worker gets all it needs as
    // arguments and answers through the queue alone.
    SmsApplication::_reply_poll_worker(
        queue, journal,
        [&] {
            ++clock_calls;
            return std::chrono::system_clock::now();
        },
        {failing, plain, away, reported});
    const auto events = take_all(*queue);
    // One error, two replies and the closing event. The order follows the list of modems, with
    // nothing for the disconnected one.
    ASSERT_EQ(events.size(), 4u);
    const auto& failed = std::get<event::ReplyPollError>(events[0]);
    EXPECT_EQ(failed.port, "/dev/A");
    EXPECT_EQ(failed.error, "неизвестная ошибка");
    // No report: nothing exported, the message marked and deleted at once.
    const auto& plain_reply = std::get<event::ReplyReceived>(events[1]);
    EXPECT_EQ(plain_reply.batch_id, "plain");
    EXPECT_EQ(plain_reply.phone, "+79001234567");
    EXPECT_EQ(plain_reply.text, "Да");
    EXPECT_EQ(plain_reply.received_at, later);
    EXPECT_EQ(plain_reply.export_error, "");
    EXPECT_EQ(plain->deleted, std::vector<std::string>{"1:x"});
    // The disconnected modem is skipped without an event.
    EXPECT_TRUE(away->fetch_limits.empty());
    // With a report: rewritten, then marked and deleted.
    const auto& report_reply = std::get<event::ReplyReceived>(events[2]);
    EXPECT_EQ(report_reply.batch_id, "with_report");
    EXPECT_EQ(report_reply.export_error, "");
    EXPECT_TRUE(fs::exists(report));
    EXPECT_EQ(reported->deleted, std::vector<std::string>{"7:y"});
    EXPECT_EQ(reported->fetch_limits, std::vector<int>{200});
    EXPECT_TRUE(std::holds_alternative<event::ReplyPollDone>(events[3]));
    // One time stamp for the whole run.
    EXPECT_EQ(clock_calls, 1);
}

TEST(ReplyPollWorker, AFailedExportKeepsTheMessageForTheNextPoll) {
    sms_test::TempDir dir;
    auto journal = std::make_shared<Journal>(dir / "journal.db");
    const fs::path blocked = dir / "blocked";
    // An ordinary file stands where the report's folder would have to be, so the export cannot
    // create its path and fails for as long as the file is there.
    std::ofstream(blocked) << "a file, not a folder";
    journal->create_batch("b1", "2026-01-01T10:00:00+03:00", blocked / "report.csv", true);
    journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "/dev/B", 1, "", true);
    auto modem = std::make_shared<InboxModem>("/dev/B");
    modem->inbox = {{"1:x", "+79001234567", "Да",
                     local_iso_text(std::chrono::system_clock::now() + std::chrono::minutes(1))}};
    // Twice, because the first failure must not use the reply up: the second poll has to match the
    // same message and report it again.
    for (int poll = 0; poll < 2; ++poll) {
        auto queue = std::make_shared<EventQueue>();
        SmsApplication::_reply_poll_worker(queue, journal, nullptr, {modem});
        const auto events = take_all(*queue);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_NE(std::get<event::ReplyReceived>(events[0]).export_error, "");
        // Deletion comes after a successful export. Until then the modem keeps the message, so the
        // reply can be fetched again.
        EXPECT_TRUE(modem->deleted.empty());
    }
    fs::remove(blocked);
    auto queue = std::make_shared<EventQueue>();
    // With the obstacle removed, the third poll writes the report, and only now is the message
    // deleted from the modem.
    SmsApplication::_reply_poll_worker(queue, journal, nullptr, {modem});
    const auto events = take_all(*queue);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<event::ReplyReceived>(events[0]).export_error, "");
    EXPECT_EQ(modem->deleted, std::vector<std::string>{"1:x"});
}

TEST(ReplyPollWorker, AFailedMarkEndsTheTurnBeforeTheReplyEvent) {
    sms_test::TempDir dir;
    auto journal = std::make_shared<Journal>(dir / "journal.db");
    journal->create_batch("b1", "2026-01-01T10:00:00+03:00", "", true);
    journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "/dev/B", 1, "", true);
    // A second awaited message on the same modem, to show that a failed mark ends the whole turn
    // and not just the handling of one reply.
    journal->add("b1", "+79001112233", "Привет", STATUS_SENT, "/dev/B", 1, "", true);
    const std::string later = local_iso_text(std::chrono::system_clock::now() + std::chrono::minutes(1));
    auto modem = std::make_shared<InboxModem>("/dev/B");
    modem->inbox = {{"1:x", "+79001234567", "Да", later}, {"2:x", "+79001112233", "Да", later}};
    // The trigger rejects updates of one column, so storing and matching the reply still work and
    // just the mark fails. SQLite passes the text given to RAISE on as the error message, which is
    // how it reaches the event checked below.
    exec_sql(dir / "journal.db",
             "CREATE TRIGGER refuse_mark BEFORE UPDATE OF report_done ON incoming_sms "
             "BEGIN SELECT RAISE(ABORT, 'запись отклонена'); END;");
    auto queue = std::make_shared<EventQueue>();
    SmsApplication::_reply_poll_worker(queue, journal, nullptr, {modem});
    auto events = take_all(*queue);
    // One error for two messages, and no reply event: the turn stopped at the first mark that
    // failed. The closing event still comes, without which reply_poll_running would stay set in a
    // real window.
    ASSERT_EQ(events.size(), 2u);
    const auto& failed = std::get<event::ReplyPollError>(events[0]);
    EXPECT_EQ(failed.port, "/dev/B");
    EXPECT_NE(failed.error.find("запись отклонена"), std::string::npos) << failed.error;
    EXPECT_TRUE(std::holds_alternative<event::ReplyPollDone>(events[1]));
    EXPECT_TRUE(modem->deleted.empty());
    // The next poll gets both matches back and reports them.
    exec_sql(dir / "journal.db", "DROP TRIGGER refuse_mark;");
    queue = std::make_shared<EventQueue>();
    SmsApplication::_reply_poll_worker(queue, journal, nullptr, {modem});
    events = take_all(*queue);
    // Both replies are reported now, so neither the one whose mark failed nor the one not reached
    // was taken as done.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<event::ReplyReceived>(events[0]));
    EXPECT_TRUE(std::holds_alternative<event::ReplyReceived>(events[1]));
    EXPECT_EQ(modem->deleted, (std::vector<std::string>{"1:x", "2:x"}));
}

class ThrowingStatusModem : public FakeModem {
public:
    using FakeModem::FakeModem;
    // Throws an int, which a handler for std::exception would not catch. The worker has to turn it
    // into an error event all the same, or the modems after it would not be asked.
    ModemStatus status_info() override { throw 7; }
};

TEST(ModemStatusWorker, EveryModemInOrderThenDone) {
    auto queue = std::make_shared<EventQueue>();
    SmsApplication::_modem_status_worker(
        queue, {{"serial:/dev/A", connected_fake("/dev/A")}, {"serial:/dev/B", std::make_shared<ThrowingStatusModem>("/dev/B")},
                {"serial:/dev/C", std::make_shared<FakeModem>("/dev/C")}});
    const auto events = take_all(*queue);
    // Three modems and the closing event: the failure in the middle takes the place of that
    // modem's status and does not shift or end the rest.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<event::ModemStatus>(events[0]).key, "serial:/dev/A");
    EXPECT_EQ(std::get<event::ModemStatusError>(events[1]).key, "serial:/dev/B");
    EXPECT_EQ(std::get<event::ModemStatusError>(events[1]).error, "неизвестная ошибка");
    EXPECT_EQ(std::get<event::ModemStatus>(events[2]).key, "serial:/dev/C");  // the fake answers also unconnected
    EXPECT_TRUE(std::holds_alternative<event::ModemStatusDone>(events[3]));
}

TEST_F(EventsTest, TheReplyTickPollsOnlyWhenAllowed) {
    auto modem = std::make_shared<InboxModem>("/dev/B");
    // Added to the map alone. The poll works from the drivers, so no label or kind is needed here.
    app->modems["serial:/dev/B"] = modem;
    app->sending = true;
    app->_reply_poll_tick();
    EXPECT_FALSE(app->reply_poll_running);
    app->sending = false;
    app->_reply_poll_tick();
    EXPECT_TRUE(app->reply_poll_running);
    ASSERT_TRUE(pump_until([&] { return !app->reply_poll_running; }));
    // A single fetch after two ticks: the one during the mailing did not reach the modem at all.
    EXPECT_EQ(modem->fetch_limits, std::vector<int>{200});
}

}  // namespace
