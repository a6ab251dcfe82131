// What the window does with each worker event beyond its flags, and how a
// failing handler is contained.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/incoming.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::CountingModem;
using sms_test::FakeModem;
using sms_test::WindowTest;

namespace {

// Tests put worker events on the queue of a window with fake modems and dialogs, then let the
// window's drain handle them and read back its widgets, lists and counts. Some call drain() for
// one direct pass, which suits checks that need no waiting; others pump the window until its own
// timer has drained the queue. Journal rows, the current batch and the flags are set before the
// event is put, so what changes afterwards is the handler's work.
class DrainTest : public WindowTest {
protected:
    // Registers the modem in both places the window looks, the live map and the list of specs,
    // under the same "serial:" key; the two must agree. The returned pointer lets a test read the
    // query count.
    std::shared_ptr<CountingModem> add_modem(const std::string& target, const std::string& label) {
        auto modem = std::make_shared<CountingModem>(target);
        app->modems["serial:" + target] = modem;
        app->modem_specs.emplace_back("serial:" + target, SmsApplication::ModemSpec{label, "serial", target});
        return modem;
    }
    // One pass of the drain, as its timer runs it.
    void drain() { app->_drain_events(); }
    // Reads a row as the table shows it, in the order phone, name, status, confirmation. The item
    // id is the recipient's index written as text, so a row that was deleted or numbered otherwise
    // is not found by its old place.
    std::vector<std::string> row(std::size_t index) {
        return tk().call_list({app->recipient_tree, "item", std::to_string(index), "-values"});
    }
};

// Runs three endings through the timer's drain. The first line depends on the cancelled flag, the
// reply line on require_confirmation, and an export error takes the place of the report path,
// while a clean-up error is added after it.
TEST_F(DrainTest, FinishedRestoresTheSetupButtonRestartsThePollAndSummarises) {
    auto modem = add_modem("/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт");
    const std::string report = "/tmp/Рассылка_x.csv";
    // Starts with the full stop because each case puts its own opening words in front.
    const std::string head = ".\nОтправлено: 3\nОшибок: 1";
    struct Case {
        event::Finished finished;
        std::string summary;
    } cases[] = {
        {{.sent = 3, .failed = 1, .cancelled = false, .export_path = report, .require_confirmation = true},
         "Рассылка завершена" + head + "\nОжидается ответное SMS от получателей.\nЖурнал: " + report},
        {{.sent = 3, .failed = 1, .cancelled = true, .export_path = report, .export_error = "нет доступа"},
         "Рассылка остановлена" + head + "\nПодтверждение не требуется.\nНе удалось экспортировать журнал: нет доступа"},
        // A clean-up that could not be scheduled does not hide a written report.
        {{.sent = 3, .failed = 1, .export_path = report, .cleanup_error = "база занята"},
         "Рассылка завершена" + head + "\nПодтверждение не требуется.\nЖурнал: " + report +
             "\nНе удалось запланировать очистку отправленных SMS: база занята"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        dialogs->calls.clear();
        // Zeroed for each case, so that the poll awaited at the end is one this event started and
        // not one left over from the case before.
        modem->queries = 0;
        app->sending = true;
        // Together with the sending flag this puts the window in the state of a running mailing;
        // otherwise the "normal" checked below would hold without the event doing anything.
        app->_set_state(app->modem_setup_button, "disabled");
        app->events->put(c.finished);
        ASSERT_TRUE(pump_until([&] { return !dialogs->calls.empty(); }));
        EXPECT_FALSE(app->sending);
        // One event gives one box: the export or clean-up error is a line of the summary, not a
        // second message.
        ASSERT_EQ(dialogs->calls.size(), 1u);
        EXPECT_EQ(dialogs->calls[0].kind, "info");
        EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
        EXPECT_EQ(dialogs->calls[0].text, c.summary);
        EXPECT_EQ(cget(app->modem_setup_button, "-state"), "normal");
        // The status poll held back during the mailing starts at once.
        EXPECT_TRUE(pump_until([&] { return modem->queries >= 1 && !app->modem_status_poll_running; }));
    }
}

// With record_error set the box is a warning with its own title and first line, whatever the
// cancelled flag says. The numbers come in the order of the event, at most ten of them, then a
// count of the rest.
TEST_F(DrainTest, AMailingTheProgramCutShortEndsInAWarningThatNamesWhoWasNotReachedAndWhoIsNotRecorded) {
    const std::string report = "/tmp/Рассылка_x.csv";
    std::vector<std::string> twelve;
    // Gives +79000000010 to +79000000021: two digits throughout, so each number has the same
    // length.
    for (int i = 10; i < 22; ++i) twelve.push_back("+790000000" + std::to_string(i));
    const std::string first_ten =
        "+79000000010, +79000000011, +79000000012, +79000000013, +79000000014, +79000000015, "
        "+79000000016, +79000000017, +79000000018, +79000000019";
    // Eleven is the smallest list that needs a remainder. Ten gets its first number once more just
    // below, which makes eleven entries but ten different numbers: repeats must be dropped before
    // the limit is applied, or the text would end with one more.
    std::vector<std::string> ten(twelve.begin(), twelve.begin() + 10), eleven(twelve.begin(), twelve.begin() + 11);
    // Two modems may both take the same number before the stop: named once.
    ten.push_back(ten.front());
    // Left out of the last two cases, which have no unrecorded sends: a failed send without a row
    // adds no numbers to the text.
    const std::string numbers = "\nМодем принял, но журнал не записал SMS на номера: ";
    struct Case {
        const char* what;
        event::Finished finished;
        std::string summary;
    } cases[] = {
        {"more than ten numbers",
         {.sent = 19, .failed = 1, .export_path = report, .require_confirmation = true, .record_error = "диск полон",
          .unrecorded_sent = twelve, .not_tried = 40},
         "Рассылка прервана.\nНе удалось записать в журнал: диск полон\nОтправлено: 19\nОшибок: 1"
         "\nОчередь не дошла до получателей: 40" +
             numbers + first_ten + " и ещё 2\nОжидается ответное SMS от получателей.\nЖурнал: " + report},
        {"eleven numbers",
         {.sent = 11, .export_path = report, .record_error = "диск полон", .unrecorded_sent = eleven},
         "Рассылка прервана.\nНе удалось записать в журнал: диск полон\nОтправлено: 11\nОшибок: 0"
         "\nОчередь не дошла до получателей: 0" +
             numbers + first_ten + " и ещё 1\nПодтверждение не требуется.\nЖурнал: " + report},
        {"ten numbers, one of them twice",
         {.sent = 11, .export_path = report, .record_error = "диск полон", .unrecorded_sent = ten, .not_tried = 1},
         "Рассылка прервана.\nНе удалось записать в журнал: диск полон\nОтправлено: 11\nОшибок: 0"
         "\nОчередь не дошла до получателей: 1" +
             numbers + first_ten + "\nПодтверждение не требуется.\nЖурнал: " + report},
        {"only a failed send unrecorded, the report and the clean-up failing too",
         {.sent = 2, .failed = 1, .export_path = report, .export_error = "нет доступа", .record_error = "диск полон",
          .cleanup_error = "база занята", .unrecorded_failed = 1, .not_tried = 5},
         "Рассылка прервана.\nНе удалось записать в журнал: диск полон\nОтправлено: 2\nОшибок: 1"
         "\nОчередь не дошла до получателей: 5\nПодтверждение не требуется."
         "\nНе удалось экспортировать журнал: нет доступа"
         "\nНе удалось запланировать очистку отправленных SMS: база занята"},
        // Nothing went unrecorded, and the stop flag it set is no operator's stop.
        {"a modem thread that could not start",
         {.cancelled = true, .export_path = report, .record_error = "не удалось запустить поток модема: нет памяти",
          .not_tried = 4},
         "Рассылка прервана.\nПричина: не удалось запустить поток модема: нет памяти\nОтправлено: 0\nОшибок: 0"
         "\nОчередь не дошла до получателей: 4\nПодтверждение не требуется.\nЖурнал: " + report},
    };
    // The cases share one window, so the recorded boxes are cleared and the flag is set again each
    // time; the check for a single box would otherwise count earlier ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs->calls.clear();
        app->sending = true;
        app->events->put(c.finished);
        ASSERT_TRUE(pump_until([&] { return !dialogs->calls.empty(); }));
        EXPECT_FALSE(app->sending);
        ASSERT_EQ(dialogs->calls.size(), 1u);
        EXPECT_EQ(dialogs->calls[0].kind, "warning");
        EXPECT_EQ(dialogs->calls[0].title, std::string(APP_NAME) + " — рассылка прервана");
        EXPECT_EQ(dialogs->calls[0].text, c.summary);
    }
}

// The journal holds two sent rows and one reply, and the event brings two sends and one failure
// without rows. The totals must be the sum: 2 + 2 sent, 0 + 1 failed.
TEST_F(DrainTest, SendsTheJournalCouldNotRecordCountInTheStatisticsAndTheReplyCard) {
    app->journal->create_batch("b1", "2026-01-01T10:00:00+03:00", "", true);
    app->journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "/dev/a", 1, "", true);
    app->journal->add("b1", "+79001234568", "Привет", STATUS_SENT, "/dev/a", 1, "", true);
    // The reply is stored before the event, since the answered count comes from the journal.
    // Asserted because a reply matched to no row would make the counts below fail for another
    // reason.
    ASSERT_TRUE(app->journal->process_incoming("/dev/a", "1", "+79001234567", "Да",
                                               local_iso_text(std::chrono::system_clock::now())));
    app->current_batch_id = "b1";
    app->sending = true;
    // Two more sends without a row, one of them to a number the journal
    // already awaits in another form, and one failed send without a row.
    app->events->put(event::Finished{.sent = 4,
                                     .failed = 1,
                                     .require_confirmation = true,
                                     .record_error = "диск полон",
                                     .unrecorded_sent = {"89001234568", "+79001234569"},
                                     .unrecorded_failed = 1});
    drain();
    // Shared by both checks, so that the figures after the later reply are held to the same values
    // as those right after the mailing.
    const auto expect_counted = [&] {
        EXPECT_EQ(var(app->stats_sent_var), "Отправлено: 4");
        EXPECT_EQ(var(app->stats_replied_var), "Ответили: 1");
        EXPECT_EQ(var(app->stats_failed_var), "Ошибок: 1");
        // Awaited, never counted as answered: 1 of 3, not 1 of 2.
        EXPECT_EQ(app->reply_progress_state.expected(), 3);
        // The awaited numbers are compared by the phone they mean, not by their text: 89001234568
        // is the +79001234568 already in the journal, so only +79001234569 is new and 2 + 1 gives
        // 3. One answer of three shows as 33%.
        EXPECT_EQ(app->reply_progress_state.replied(), 1);
        EXPECT_EQ(var(app->reply_count_var), "Ответили: 1 из 3 · 33%");
    };
    expect_counted();
    // A later reply reads the journal again: still counted.
    app->events->put(event::ReplyReceived{.batch_id = "b1", .phone = "+79001234567", .text = "Да"});
    // This phone had already answered, so the event must not raise the count to 2: answers are
    // counted from the journal, not by adding up events.
    drain();
    expect_counted();
    // Another mailing's view is the journal's alone.
    app->journal->create_batch("b2", "2026-01-01T11:00:00+03:00", "", true);
    // The same phone that answered b1, but this row was added after that reply came in, so it
    // starts unanswered.
    app->journal->add("b2", "+79001234567", "Привет", STATUS_SENT, "/dev/a", 1, "", true);
    app->current_batch_id = "b2";
    // Reads the counts for the new current batch. The extra sends and the failure belong to b1;
    // carried over, they would show here as 3 sent and 1 failed.
    app->_refresh_stats();
    EXPECT_EQ(var(app->stats_sent_var), "Отправлено: 1");
    EXPECT_EQ(var(app->stats_failed_var), "Ошибок: 0");
    EXPECT_EQ(var(app->reply_count_var), "Ответили: 0 из 1 · 0%");
}

// The journal would give 1 sent, 1 answered and 0 failed, while the event says 2 sent and 1
// failed. The figures differ on purpose, so the labels tell which source was used.
TEST_F(DrainTest, ProgressShowsTheRunningCountsWithNoReplies) {
    // The journal already holds a reply to this mailing; the running counts
    // still show none.
    app->journal->create_batch("b1", "2026-01-01T10:00:00+03:00", "");
    app->journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "/dev/a", 1);
    ASSERT_TRUE(app->journal->process_incoming("/dev/a", "1", "+79001234567", "Да",
                                               local_iso_text(std::chrono::system_clock::now())));
    app->current_batch_id = "b1";
    tk().eval({app->progress, "configure", "-maximum", 7});
    // Done is the sum of both outcomes, 2 sent and 1 failed, out of 7.
    app->events->put(event::Progress{.done = 3, .total = 7, .sent = 2, .failed = 1});
    drain();
    EXPECT_EQ(tk().call({app->progress, "cget", "-value"}), "3");
    EXPECT_EQ(var(app->stats_sent_var), "Отправлено: 2");
    EXPECT_EQ(var(app->stats_replied_var), "Ответили: 0");
    EXPECT_EQ(var(app->stats_failed_var), "Ошибок: 1");
    EXPECT_EQ(var(app->progress_text), "Обработано 3 из 7 · отправлено 2 · ошибок 1");
}

// The index in the event is both the place in the list and the id of the table row, so each of the
// two is checked separately, as is a neighbour that must keep its defaults.
TEST_F(DrainTest, RecipientStatusChangesTheRecordAndItsRowOnly) {
    for (const char* phone : {"+79000000000", "+79000000001"}) app->recipients.emplace_back(phone, "Имя");
    app->_render_recipients();
    app->events->put(event::RecipientStatus{.index = 1, .status = "Обработано 1/2", .confirmation = "Нет ответа"});
    drain();
    EXPECT_EQ(app->recipients[1].status, "Обработано 1/2");
    EXPECT_EQ(app->recipients[1].confirmation, "Нет ответа");
    EXPECT_EQ(row(1), (std::vector<std::string>{"+79000000001", "Имя", "Обработано 1/2", "Нет ответа"}));
    EXPECT_EQ(row(0), (std::vector<std::string>{"+79000000000", "Имя", RECIPIENT_WAITING, RECIPIENT_NO_REPLY_YET}));
    // Past the end of the list: nothing at all.
    app->events->put(event::RecipientStatus{.index = 2, .status = STATUS_SENT, .confirmation = "Нет ответа"});
    // A row the table no longer shows: the record alone.
    tk().eval({app->recipient_tree, "delete", "0"});
    // The first row was deleted from the table while its record stayed in the list, so the handler
    // has to check that the row exists before writing to it.
    app->events->put(event::RecipientStatus{.index = 0, .status = STATUS_SENT, .confirmation = "Нет ответа"});
    drain();
    // Index 2 is one past the last of two recipients; the list must not grow to fit it.
    EXPECT_EQ(app->recipients.size(), 2u);
    EXPECT_EQ(app->recipients[0].status, STATUS_SENT);
    // The late status did not bring the deleted row back.
    EXPECT_EQ(tk().call_list({app->recipient_tree, "children", ""}), std::vector<std::string>{"1"});
}

// The number stands in the list twice, at 1 and, written with spaces and dashes, at 3. The reply
// comes in a third form and must match the first of them by the number itself.
TEST_F(DrainTest, AReplyConfirmsOnlyTheFirstRecipientWithThatNumberAndRefreshesTheStatistics) {
    app->journal->create_batch("b1", "2026-01-01T10:00:00+03:00", "");
    app->journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "/dev/a", 1);
    ASSERT_TRUE(app->journal->process_incoming("/dev/a", "1", "89001234567", "Да",
                                               local_iso_text(std::chrono::system_clock::now())));
    app->current_batch_id = "b1";
    for (const char* phone : {"+79005550000", "+79001234567", "+79009990000", "8 900 123-45-67"})
        app->recipients.emplace_back(phone, "");
    app->_render_recipients();
    // Clears the labels, so that the 1 sent and 1 answered below can only come from the handler
    // reading the journal again.
    app->_set_stats(0, 0, 0);
    app->events->put(event::ReplyReceived{.batch_id = "b1",
                                          .phone = "89001234567",
                                          .text = "Да",
                                          .received_at = "2026-01-01T10:05:00+03:00"});
    drain();
    std::vector<std::string> confirmations;
    for (const auto& r : app->recipients) confirmations.push_back(r.confirmation);
    const std::string none = RECIPIENT_NO_REPLY_YET;
    EXPECT_EQ(confirmations, (std::vector<std::string>{none, CONFIRMATION_RECEIVED, none, none}));
    EXPECT_EQ(row(1)[3], CONFIRMATION_RECEIVED);
    EXPECT_EQ(row(3)[3], none);
    EXPECT_EQ(var(app->stats_sent_var), "Отправлено: 1");
    EXPECT_EQ(var(app->stats_replied_var), "Ответили: 1");
    EXPECT_EQ(tk().call_list({app->log_tree, "children", ""}).size(), 1u);
    // The line shows the number as the event wrote it, not as the list does.
    EXPECT_EQ(var(app->progress_text), "Получено подтверждение от 89001234567");
}

// One window goes through all the steps in order, each building on the list the one before left.
// Confirmations stay with their records, so the expected indices add up until a step replaces or
// clears the list.
TEST_F(DrainTest, AReplyFindsItsRecipientInTheListAsItIsNow) {
    // Each change comes after a reply, so a key index kept from before the
    // change would be found stale; each reply writes the number in another
    // form than the list does.
    app->current_batch_id = "b1";
    // Goes through the real import: the fake file dialog answers with the path just written.
    const auto import = [&](const std::string& name, const std::string& csv) {
        const fs::path path = dir.path() / name;
        // The stream is a temporary, closed at the end of this statement, so the whole file is on
        // disk before the import opens it.
        std::ofstream(path, std::ios::binary) << csv;
        dialogs->files = {{path.string()}};
        app->_import_file();
    };
    // Fills in the real dialog by its widget paths and presses its button, so the number takes the
    // same way into the list as one the operator types.
    const auto add = [&](const std::string& phone) {
        app->_add_number_dialog();
        tk().eval({".add_recipient.body.phone", "insert", 0, phone});
        tk().eval({".add_recipient.body.add", "invoke"});
    };
    // The rows are ids in the table as it stands at that moment, so they shift after each removal.
    const auto remove = [&](const std::vector<std::string>& rows) {
        tk().eval({app->recipient_tree, "selection", "set", tk::list_of(rows)});
        app->_remove_selected();
    };
    struct Step {
        const char* change;
        std::function<void()> make;
        std::string reply;
        std::vector<std::size_t> confirmed;  // in list order, records and rows alike
    } steps[] = {
        {"import", [&] { import("a.csv", "phone;name\n+79010000001;\n+79010000002;\n+79010000003;\n"); },
         "8 901 000-00-02", {1}},
        {"another import replaces the list",
         [&] { import("b.csv", "phone;name\n+79030000000;\n+79030000001;\n+79010000002;\n"); },
         "+79010000002", {2}},
        {"numbers added", [&] {
             // Land at 3 and 4, behind the three imported records. The reply is to the first of
             // them, which adds 3 to the 2 confirmed before; the second stays open for the next
             // step.
             add("8 (901) 555-44-33");
             add("+79016667788");
         }, "+7 901 555 44 33", {2, 3}},
        {"rows before them removed", [&] { remove({"0", "1"}); }, "89016667788", {0, 1, 2}},
        // Of two recipients with the number only the first is confirmed:
        // here the second, once the first has gone.
        {"the number again, the first one removed", [&] {
             // The new copy goes to 3, then the confirmed one at 2 is removed and the copy moves
             // down to 2. It is unconfirmed until the reply, so the unchanged {0, 1, 2} still
             // proves a fresh match.
             add("+79016667788");
             remove({"2"});
         }, "+79016667788",
         {0, 1, 2}},
        {"cleared",
         [&] {
             // The answer for the question asked before clearing. The reply that follows then has
             // no recipient left to confirm.
             dialogs->yes_no = {true};
             app->_clear_recipients();
         },
         "+79010000002", {}},
        {"the same number added twice",
         [&] {
             add("+79010000001");
             add("+79010000001");
         },
         "79010000001", {0}},
        {"a record rewritten",
         [&] {
             // Writes the record straight through the list, without import or dialog, so the list
             // itself has to notice the change. Rendering brings only the table up to date.
             app->recipients[1] = Recipient("+79020000000");
             app->_render_recipients();
         },
         "89020000000", {0, 1}},
        {"a new list put in place",
         [&] {
             // Assigns a whole list of the same length as the old one; a check by size alone would
             // miss it. The number confirmed earlier at 0 now stands at 1.
             app->recipients = {Recipient("+79020000001"), Recipient("+79010000001")};
             app->_render_recipients();
         },
         "89010000001", {1}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        app->events->put(event::ReplyReceived{.batch_id = "b1", .phone = step.reply, .text = "Да"});
        app->_drain_events();
        // Read-only, so that the look leaves the index as the reply found it.
        const RecipientList& list = app->recipients;
        // Collected apart, so that a confirmation written to the record but not to its row, or to
        // the wrong row, shows up.
        std::vector<std::size_t> records, rows;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].confirmation == CONFIRMATION_RECEIVED) records.push_back(i);
            // at() throws when the table has no such row, where plain indexing would read past the
            // end of an empty list.
            if (row(i).at(3) == CONFIRMATION_RECEIVED) rows.push_back(i);
        }
        EXPECT_EQ(records, step.confirmed);
        EXPECT_EQ(rows, step.confirmed);
        // Holds for the cleared list too: a reply is announced even when no recipient matches it.
        EXPECT_EQ(var(app->progress_text), "Получено подтверждение от " + step.reply);
    }
}

// The event carries everything the window keeps: the modem goes into the map under its key, and
// label, kind and target become its spec.
TEST_F(DrainTest, ConnectedTakesTheModemAndNamesItsIdentity) {
    world.ports = {{"/dev/ttyFAKE0", "/dev/ttyFAKE0 — порт"}};
    app->_refresh_ports();
    const std::string key = "serial:/dev/ttyFAKE0";
    app->connecting_modems.insert(key);
    auto modem = std::make_shared<CountingModem>("/dev/ttyFAKE0");
    app->events->put(event::Connected{.key = key,
                                      .label = "/dev/ttyFAKE0 — порт",
                                      .kind = "serial",
                                      .target = "/dev/ttyFAKE0",
                                      .modem = modem,
                                      .identity = "SIM800 (IMEI 1)"});
    ASSERT_TRUE(pump_until([&] { return app->modems.count(key) == 1; }));
    // The very object from the event, not a copy, so the query count read below is that of the
    // modem the window polls.
    EXPECT_EQ(app->modems.find(key)->second, modem);
    ASSERT_EQ(app->modem_specs.size(), 1u);
    EXPECT_EQ(app->modem_specs[0].second, (SmsApplication::ModemSpec{"/dev/ttyFAKE0 — порт", "serial", "/dev/ttyFAKE0"}));
    // The label appears twice: once in the list of connected modems, once in front of the
    // identity.
    EXPECT_EQ(var(app->connection_status),
              "Подключено модемов: 1 · /dev/ttyFAKE0 — порт · /dev/ttyFAKE0 — порт: SIM800 (IMEI 1)");
    EXPECT_EQ(cget(app->connect_button, "-text"), "Отключить");
    EXPECT_EQ(cget(app->test_button, "-state"), "normal");
    // A new modem is asked for its status without waiting for the operator. Waiting for the flag
    // as well lets that poll finish before the test ends.
    EXPECT_TRUE(pump_until([&] { return modem->queries >= 1 && !app->modem_status_poll_running; }));
}

// The fake message box throws the first time it is opened, which stands for any failure in the
// middle of a handler. The same is tried with a direct pass and then with the timer, which must go
// on running after the failure.
TEST_F(DrainTest, AHandlerThatThrowsLeavesTheDrainRunningAndTheWindowUsable) {
    std::vector<std::string> reported;
    tk().report_error = [&](const std::string& text) { reported.push_back(text); };
    int boxes = 0;
    dialogs->on_call = [&] {
        if (++boxes == 1) throw std::runtime_error("окно сообщения не открылось");
    };
    app->connecting_modems = {"serial:/dev/x", "serial:/dev/y"};
    // Set so that the second event has something visible to undo; it is queued behind the one that
    // fails.
    app->reply_poll_running = true;
    app->events->put(event::ConnectError{.key = "serial:/dev/x", .label = "X", .error = "занят"});
    app->events->put(event::ReplyPollDone{});
    // One pass: the failure stays inside it and the next event is handled.
    EXPECT_NO_THROW(app->_drain_events());
    EXPECT_FALSE(app->reply_poll_running);
    // The key is gone although the box threw, so it is removed before the box opens; a modem would
    // otherwise stay marked as connecting.
    EXPECT_EQ(app->connecting_modems, std::set<std::string>{"serial:/dev/y"});
    EXPECT_EQ(reported, std::vector<std::string>{"окно сообщения не открылось"});

    // Through the timer: the same failure, and later events still come.
    reported.clear();
    // Makes the next box the first again, so it throws once more, this time in a drain the timer
    // started.
    boxes = 0;
    app->events->put(event::ConnectError{.key = "serial:/dev/y", .label = "Y", .error = "занят"});
    ASSERT_TRUE(pump_until([&] { return app->connecting_modems.empty(); }));
    EXPECT_EQ(reported.size(), 1u);
    app->modem_status_poll_running = true;
    app->events->put(event::ModemStatusDone{});
    EXPECT_TRUE(pump_until([&] { return !app->modem_status_poll_running; }));
    // The window still answers the operator.
    app->events->put(event::ConnectError{.key = "serial:/dev/z", .label = "Z", .error = "нет ответа"});
    // Counts from the reset: the box for Y was the first and threw, this one for Z is the second
    // and opens normally.
    ASSERT_TRUE(pump_until([&] { return boxes == 2; }));
    EXPECT_EQ(dialogs->calls.back().text, "Не удалось подключить Z:\nнет ответа");
    EXPECT_EQ(app->modem_status_cache["serial:/dev/z"].error, "нет ответа");
}

// The send thread's side of the summary line above.
TEST(SendWorkerCleanUp, ACleanUpThatCannotBeScheduledIsNotAReportFailure) {
    sms_test::TempDir dir;
    auto journal = std::make_shared<Journal>(dir / "journal.db");
    // The test does not create the Log folder, so it has to come into being on the way to writing
    // the report.
    const fs::path report = dir / "Log" / "report.csv";
    journal->create_batch("b1", "2025-03-01T14:05:09+03:00", report);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(journal->path().c_str(), &raw), SQLITE_OK);
    // Added over a second connection. A trigger is stored in the database file, so it also acts on
    // the journal's own connection; it blocks inserts into this one table and leaves sends and the
    // export alone.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse BEFORE INSERT ON batch_cleanup "
                           "BEGIN SELECT RAISE(ABORT, 'очистка отклонена'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    MailingWindow window{journal, std::make_shared<EventQueue>(), std::make_shared<std::atomic<bool>>(false),
                         {Recipient("+79000000001", "Анна")}, {}, {}};
    auto modem = std::make_shared<CountingModem>("/dev/a");
    // Called directly instead of on a thread, so its events are all queued by the time it returns
    // and the loop below needs no waiting.
    SmsApplication::_send_worker(window, "b1", "Привет", report, true, {modem}, "distributed");
    std::optional<event::Finished> finished;
    // Empties the queue, passing over other kinds of event. The result is copied out because the
    // event it sits in ends with each turn of the loop.
    while (auto e = window.events->try_get())
        if (const auto* f = std::get_if<event::Finished>(&*e)) finished = *f;
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->sent, 1);
    EXPECT_EQ(finished->export_error, "");
    EXPECT_EQ(finished->export_path, report.string());
    EXPECT_TRUE(fs::exists(report));
    // The text given to RAISE comes back as the database error, so finding it shows that the
    // trigger, and not something else, stopped the scheduling.
    EXPECT_NE(finished->cleanup_error.find("очистка отклонена"), std::string::npos) << finished->cleanup_error;
}

}  // namespace
