// The reply poll: when it may start, and the clean-up of sent messages once
// a mailing's reply window is over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sms_app/gui.hpp"
#include "sms_app/hilink.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/incoming.hpp"
#include "sms_app/sqlite.hpp"
#include "tests/fakes/fake_hilink.hpp"
#include "tests/fakes/modem_mailbox.hpp"
#include "tests/fakes/zone_guard.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::FakeModem;
using sms_test::WindowTest;

namespace {

// A connected modem that records the clean-ups and inbox reads asked of it.
class CleanupModem : public FakeModem {
public:
    explicit CleanupModem(std::string name) : FakeModem(std::move(name)) { connect("", 0); }
    struct Cleanup {
        std::vector<SentMessage> messages;
        std::string sent_after, sent_before;
        bool operator==(const Cleanup&) const = default;
        friend void PrintTo(const Cleanup& c, std::ostream* os) {
            *os << "{" << c.messages.size() << " messages, " << c.sent_after << " .. " << c.sent_before << "}";
        }
    };
    int cleanup_sent_sms(const std::vector<SentMessage>& messages, const std::string& sent_after,
                         const std::string& sent_before) override {
        std::lock_guard lock(mutex);
        cleanups.push_back({messages, sent_after, sent_before});
        return static_cast<int>(messages.size());
    }
    std::vector<IncomingSms> fetch_incoming_sms(int limit) override {
        ++fetches;
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return FakeModem::fetch_incoming_sms(limit);
    }
    std::vector<Cleanup> cleanups_seen() {
        std::lock_guard lock(mutex);
        return cleanups;
    }
    std::atomic<int> fetches{0};
    // While set, an inbox read waits: a poll worker stays inside it.
    std::atomic<bool> hold{false};

private:
    std::mutex mutex;
    std::vector<Cleanup> cleanups;
};

using std::chrono::minutes;
const auto T0 = std::chrono::system_clock::from_time_t(1740826800);  // 2025-03-01 11:00:00 UTC

// Sets the time of the journal rows of `batch_id` to `phone`.
void set_row_time(const fs::path& journal, const std::string& batch_id, const std::string& phone,
                  const std::string& created_at) {
    sqlite::Database db(journal, std::chrono::seconds(1));
    sqlite::Statement(db, "UPDATE sms_log SET created_at = ? WHERE batch_id = ? AND phone = ?")
        .bind_all(created_at, batch_id, phone)
        .run();
    db.commit();
}

TEST(ReplyPollCleanUp, ADueJobDeletesThatModemsSentMessagesOfTheBatchOnce) {
    sms_test::TempDir dir;
    auto journal = std::make_shared<Journal>(dir / "journal.db");
    const std::string web = "HiLink 192.168.8.1", serial = "/dev/ttyUSB0";
    const std::string started = local_iso_text(T0), finished = local_iso_text(T0 + minutes(10));
    journal->create_batch("b1", started, "");
    journal->add("b1", "+79000000001", "Привет, Анна", STATUS_SENT, web, 1, "", true, "Анна");
    journal->add("b1", "+79000000002", "Привет, Борис", STATUS_FAILED, web, 0, "нет сети", true, "Борис");
    journal->add("b1", "+79000000003", "Привет, Вера", STATUS_SENT, web, 1, "", true, "Вера");
    journal->add("b1", "+79000000004", "Привет, Глеб", STATUS_SENT, serial, 1, "", true, "Глеб");
    journal->schedule_cleanup("b1", finished, local_iso_text(T0 + minutes(25)));
    // The rows' times within the mailing; the clock went back two minutes
    // after the last, so it lies after the finish.
    const std::string last_row = local_iso_text(T0 + minutes(12));
    set_row_time(dir / "journal.db", "b1", "+79000000001", local_iso_text(T0 + minutes(1)));
    set_row_time(dir / "journal.db", "b1", "+79000000002", local_iso_text(T0 + minutes(2)));
    set_row_time(dir / "journal.db", "b1", "+79000000003", last_row);
    set_row_time(dir / "journal.db", "b1", "+79000000004", local_iso_text(T0 + minutes(13)));
    // A later mailing over the same modem, not yet due.
    journal->create_batch("b2", local_iso_text(T0 + minutes(30)), "");
    journal->add("b2", "+79000000005", "Привет, Дина", STATUS_SENT, web, 1, "", true, "Дина");
    journal->schedule_cleanup("b2", local_iso_text(T0 + minutes(40)), local_iso_text(T0 + minutes(55)));

    auto modem = std::make_shared<CleanupModem>(web);
    // From the earliest to the latest of the start, the finish and this
    // modem's sent rows.
    const CleanupModem::Cleanup b1_on_web{
        {{"+79000000001", "Привет, Анна"}, {"+79000000003", "Привет, Вера"}}, started, last_row};
    struct Case {
        std::chrono::seconds after_start;
        std::size_t cleanups;  // seen so far
    } cases[] = {
        {minutes(25) - std::chrono::seconds(1), 0},  // not yet due
        {minutes(25), 1},                            // due: run once
        {minutes(35), 1},                            // done: not run again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_start.count());
        auto queue = std::make_shared<EventQueue>();
        SmsApplication::_reply_poll_worker(queue, journal, [&] { return T0 + c.after_start; }, {modem});
        const auto seen = modem->cleanups_seen();
        ASSERT_EQ(seen.size(), c.cleanups);
        if (!seen.empty()) {
            EXPECT_EQ(seen[0], b1_on_web);
        }
        // The poll ran to its end without a failure.
        const auto last = queue->try_get();
        ASSERT_TRUE(last);
        EXPECT_TRUE(std::holds_alternative<event::ReplyPollDone>(*last));
        EXPECT_FALSE(queue->try_get());
    }
    // The web modem's job is done; the serial modem's job of the same batch
    // and the later batch are still open.
    const auto later = local_iso_text(T0 + minutes(60));
    const auto web_open = journal->due_cleanups(later, web);
    ASSERT_EQ(web_open.size(), 1u);
    EXPECT_EQ(web_open[0].batch_id(), "b2");
    const auto serial_open = journal->due_cleanups(later, serial);
    ASSERT_EQ(serial_open.size(), 1u);
    EXPECT_EQ(serial_open[0].batch_id(), "b1");
}

// A web-API modem's sent box after a mailing during which the clock
// stepped: the poll deletes every copy of the mailing, and no copy of
// another one.
TEST(ReplyPollCleanUp, ACopyOfEveryMessageIsDeletedWhenTheClockSteppedDuringTheMailing) {
    sms_test::ZoneGuard zone("MSK-3");
    sms_app::testing::FakeHiLink fake;
    fake.script_working_modem();
    auto modem = std::make_shared<HuaweiHiLinkModem>();
    modem->connect(fake.base_url(), 0);
    const std::string name = modem->port();

    struct Copy {
        const char* index;
        const char* phone;
        const char* text;
        const char* date;  // the modem's, local time
    };
    struct Sent {
        const char* phone;
        const char* text;
        const char* created_at;  // its journal row
    };
    // Copies of other mailings: same text to another number, another text to
    // the same number, and the same message long before.
    const std::vector<Copy> others = {
        {"90", "+79000000009", "Текст 1", "2024-05-01 10:59:07"},
        {"91", "+79000000001", "Другой текст", "2024-05-01 10:59:07"},
        {"92", "+79000000002", "Текст 2", "2024-05-01 08:00:00"},
    };
    struct Case {
        const char* what;
        const char* started_at;
        const char* finished_at;
        std::vector<Sent> rows;
        std::vector<Copy> copies;
    } cases[] = {
        // The second message's copy is dated before the step, its row after:
        // the copy is newer than the last row written before the step.
        {"set back an hour while a message is in flight",
         "2024-05-01T10:59:06+03:00",
         "2024-05-01T09:59:14+03:00",
         {{"+79000000001", "Текст 1", "2024-05-01T10:59:08+03:00"},
          {"+79000000002", "Текст 2", "2024-05-01T09:59:11+03:00"},
          {"+79000000003", "Текст 3", "2024-05-01T09:59:13+03:00"}},
         {{"1", "+79000000001", "Текст 1", "2024-05-01 10:59:07"},
          {"2", "+79000000002", "Текст 2", "2024-05-01 10:59:10"},
          {"3", "+79000000003", "Текст 3", "2024-05-01 09:59:12"}}},
        // Set back between two sends: the first copy after the step is older
        // than every row after it.
        {"set back an hour between two sends",
         "2024-05-01T10:59:06+03:00",
         "2024-05-01T09:59:15+03:00",
         {{"+79000000001", "Текст 1", "2024-05-01T10:59:08+03:00"},
          {"+79000000002", "Текст 2", "2024-05-01T09:59:12+03:00"},
          {"+79000000003", "Текст 3", "2024-05-01T09:59:14+03:00"}},
         {{"1", "+79000000001", "Текст 1", "2024-05-01 10:59:07"},
          {"2", "+79000000002", "Текст 2", "2024-05-01 09:59:09"},
          {"3", "+79000000003", "Текст 3", "2024-05-01 09:59:13"}}},
        // Set back just before the first send, which took 80 s (the modem
        // confirmed it at the end of the confirmation wait): its copy is
        // 80 s older than the earliest time the mailing wrote.
        {"set back an hour just before a send that took 80 s",
         "2024-05-01T10:59:06+03:00",
         "2024-05-01T10:00:34+03:00",
         {{"+79000000001", "Текст 1", "2024-05-01T10:00:27+03:00"},
          {"+79000000002", "Текст 2", "2024-05-01T10:00:30+03:00"},
          {"+79000000003", "Текст 3", "2024-05-01T10:00:33+03:00"}},
         {{"1", "+79000000001", "Текст 1", "2024-05-01 09:59:07"},
          {"2", "+79000000002", "Текст 2", "2024-05-01 10:00:28"},
          {"3", "+79000000003", "Текст 3", "2024-05-01 10:00:31"}}},
        // Set forward two minutes and back: a row and its copy far beyond
        // the start and the finish.
        {"set forward two minutes and back",
         "2024-05-01T10:00:00+03:00",
         "2024-05-01T10:00:09+03:00",
         {{"+79000000001", "Текст 1", "2024-05-01T10:00:02+03:00"},
          {"+79000000002", "Текст 2", "2024-05-01T10:02:05+03:00"},
          {"+79000000003", "Текст 3", "2024-05-01T10:00:08+03:00"}},
         {{"1", "+79000000001", "Текст 1", "2024-05-01 10:00:01"},
          {"2", "+79000000002", "Текст 2", "2024-05-01 10:02:04"},
          {"3", "+79000000003", "Текст 3", "2024-05-01 10:00:07"}}},
    };
    const auto poll_at = std::chrono::system_clock::from_time_t(1714548600);  // 2024-05-01T10:30:00+03:00
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sms_test::TempDir dir;
        auto journal = std::make_shared<Journal>(dir / "journal.db");
        journal->create_batch("b", c.started_at, "");
        for (const auto& row : c.rows) {
            journal->add("b", row.phone, row.text, STATUS_SENT, name, 1);
            set_row_time(dir / "journal.db", "b", row.phone, row.created_at);
        }
        journal->schedule_cleanup("b", c.finished_at, local_iso_text(poll_at));

        // The sent box lists the other mailings' copies first, so that one
        // taken by mistake uses up a pair.
        std::string box = "<response><Messages>";
        for (const auto* list : {&others, &c.copies})
            for (const auto& m : *list)
                box += std::string("<Message><Index>") + m.index + "</Index><Phone>" + m.phone + "</Phone><Content>" +
                       m.text + "</Content><Date>" + m.date + "</Date></Message>";
        box += "</Messages></response>";
        fake.set_handler([box](const sms_app::testing::HiLinkRequest& request)
                             -> std::optional<sms_app::testing::HiLinkReply> {
            if (request.path != "/api/sms/sms-list") return std::nullopt;
            if (request.body.find("<BoxType>2</BoxType>") == std::string::npos)
                return sms_app::testing::HiLinkReply::xml("<response><Messages></Messages></response>");
            return sms_app::testing::HiLinkReply::xml(box);
        });
        fake.reply("POST", "/api/sms/delete-sms", sms_app::testing::HiLinkReply::ok());
        fake.clear_requests();

        auto queue = std::make_shared<EventQueue>();
        SmsApplication::_reply_poll_worker(queue, journal, [&] { return poll_at; }, {modem});
        const auto last = queue->try_get();
        ASSERT_TRUE(last);
        EXPECT_TRUE(std::holds_alternative<event::ReplyPollDone>(*last)) << "the poll failed";
        const auto deletes = fake.requests("/api/sms/delete-sms");
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0].body, "<request><Index>1</Index><Index>2</Index><Index>3</Index></request>");
        EXPECT_TRUE(journal->due_cleanups(local_iso_text(poll_at), name).empty());
    }
}

// Times of the mailings below, in seconds after MAILING_T0, written in the
// zone in force: as the journal writes them, and as the modem dates its
// copies (clock time, no offset).
const auto MAILING_T0 = std::chrono::system_clock::from_time_t(1714546800);  // 2024-05-01T10:00:00+03:00
std::string journal_time(int seconds) { return local_iso_text(MAILING_T0 + std::chrono::seconds(seconds)); }
std::string modem_date(int seconds) {
    std::string text = journal_time(seconds).substr(0, 19);
    text[10] = ' ';
    return text;
}

// A mailing over one modem, its rows one a phone.
struct SentMailing {
    const char* batch_id;
    int started, finished;
    std::vector<std::pair<const char*, int>> rows;  // phone, time of its journal row
};

void write_mailing(Journal& journal, const fs::path& path, const SentMailing& m, const std::string& modem,
                   const std::string& text, const std::string& cleanup_at) {
    journal.create_batch(m.batch_id, journal_time(m.started), "");
    for (const auto& [phone, at] : m.rows) {
        journal.add(m.batch_id, phone, text, STATUS_SENT, modem, 1);
        set_row_time(path, m.batch_id, phone, journal_time(at));
    }
    journal.schedule_cleanup(m.batch_id, journal_time(m.finished), cleanup_at);
}

// Runs one reply poll over `modem` at `now`; it must end without a failure.
void poll_once(const std::shared_ptr<Journal>& journal, std::chrono::system_clock::time_point now,
               const std::shared_ptr<Modem>& modem) {
    auto queue = std::make_shared<EventQueue>();
    SmsApplication::_reply_poll_worker(queue, journal, [&] { return now; }, {modem});
    const auto last = queue->try_get();
    ASSERT_TRUE(last);
    EXPECT_TRUE(std::holds_alternative<event::ReplyPollDone>(*last)) << "the poll failed";
}

std::vector<int> indexes(const std::vector<sms_app::testing::StoredSms>& box) {
    std::vector<int> out;
    for (const auto& sms : box) out.push_back(sms.index);
    std::sort(out.begin(), out.end());
    return out;
}

// The same reminder sent twice to the same numbers, the second time 20 s
// after the first ended (a mailing stopped and started again): each
// clean-up deletes its own copies, whichever runs first, and a copy of
// another message dated within both mailings' reach stays.
TEST(ReplyPollCleanUp, AMailingSentAgainAtOnceLeavesNoCopyOfEitherOnTheModem) {
    sms_test::ZoneGuard zone("MSK-3");
    const char* text = "Напоминание о записи";
    // A message every 40 s; each copy is dated a second before its row.
    const SentMailing first{"first", 0, 86, {{"+79000000001", 5}, {"+79000000002", 45}, {"+79000000003", 85}}};
    const SentMailing again{"again", 106, 192, {{"+79000000001", 111}, {"+79000000002", 151}, {"+79000000003", 191}}};
    struct Case {
        const char* what;
        int first_due, again_due;
    } cases[] = {
        {"the first one's clean-up first", 86 + 900, 192 + 900},
        {"the second one's clean-up first", 192 + 901, 192 + 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sms_app::testing::FakeHiLink fake;
        fake.script_working_modem();
        sms_app::testing::HiLinkMailbox mailbox(fake);
        auto modem = std::make_shared<HuaweiHiLinkModem>();
        modem->connect(fake.base_url(), 0);
        std::vector<int> copies;
        for (const auto& [phone, at] : first.rows) copies.push_back(mailbox.store_sent(phone, text, modem_date(at - 1)));
        const int other = mailbox.store_sent("+79000000001", "Другой текст", modem_date(96));
        for (const auto& [phone, at] : again.rows) copies.push_back(mailbox.store_sent(phone, text, modem_date(at - 1)));

        sms_test::TempDir dir;
        auto journal = std::make_shared<Journal>(dir / "journal.db");
        write_mailing(*journal, dir / "journal.db", first, modem->port(), text, journal_time(c.first_due));
        write_mailing(*journal, dir / "journal.db", again, modem->port(), text, journal_time(c.again_due));

        const auto both_due = MAILING_T0 + std::chrono::seconds(std::max(c.first_due, c.again_due));
        poll_once(journal, both_due, modem);
        EXPECT_EQ(indexes(mailbox.sent()), std::vector<int>{other});
        EXPECT_EQ(mailbox.deleted().size(), copies.size());
        EXPECT_TRUE(journal->due_cleanups(local_iso_text(both_due), modem->port()).empty());
    }
}

// An office tries its mailing on 3 numbers of its own, then sends the whole
// list of 250 with the same text 3 s later. The test's copies lie below the
// list's in the sent box, under more of them than a mailing of 3 would once
// have read. Its clean-up deletes exactly its own copies, whether it runs
// alone or before the list's after a restart, when both are due at once.
TEST(ReplyPollCleanUp, ATrialMailingFindsItsCopiesBelowTheWholeListSentAfterIt) {
    sms_test::ZoneGuard zone("MSK-3");
    const char* text = "Приглашение на приём";
    const SentMailing trial{"trial", 0, 4, {{"+79000000001", 1}, {"+79000000002", 2}, {"+79000000003", 3}}};
    std::vector<std::string> numbers;
    for (int i = 0; i < 250; ++i) numbers.push_back("+7901" + std::to_string(1000000 + i));
    SentMailing list{"list", 7, 7 + 251, {}};
    for (int i = 0; i < 250; ++i) list.rows.push_back({numbers[static_cast<std::size_t>(i)].c_str(), 8 + i});
    struct Case {
        const char* what;
        int poll_at;
        bool list_deleted;
    } cases[] = {
        {"the trial's clean-up alone", trial.finished + 900, false},
        {"both due, the trial's first", list.finished + 900, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sms_app::testing::FakeHiLink fake;
        fake.script_working_modem();
        sms_app::testing::HiLinkMailbox mailbox(fake);
        auto modem = std::make_shared<HuaweiHiLinkModem>();
        modem->connect(fake.base_url(), 0);
        // A copy of each row, dated `before` seconds before it.
        const auto store = [&](const SentMailing& m, int before, std::vector<int>& into) {
            for (const auto& [phone, at] : m.rows) {
                into.push_back(mailbox.store_sent(phone, text, modem_date(at - before)));
            }
        };
        std::vector<int> older, trial_copies, list_copies;
        // Last week's trial of the same text to the same numbers stays.
        store(trial, 7 * 86400, older);
        store(trial, 1, trial_copies);
        store(list, 1, list_copies);

        sms_test::TempDir dir;
        auto journal = std::make_shared<Journal>(dir / "journal.db");
        write_mailing(*journal, dir / "journal.db", trial, modem->port(), text, journal_time(trial.finished + 900));
        write_mailing(*journal, dir / "journal.db", list, modem->port(), text, journal_time(list.finished + 900));

        poll_once(journal, MAILING_T0 + std::chrono::seconds(c.poll_at), modem);
        std::vector<int> left = older;
        if (!c.list_deleted) left.insert(left.end(), list_copies.begin(), list_copies.end());
        EXPECT_EQ(indexes(mailbox.sent()), left);
        EXPECT_EQ(mailbox.deleted().size(), trial_copies.size() + (c.list_deleted ? list_copies.size() : 0));
        EXPECT_TRUE(journal->due_cleanups(journal_time(c.poll_at), modem->port()).empty());
    }
}

// Sent with the computer in +05:00, cleaned up after a start in +03:00: the
// modem's dates, which carry no offset, are read as the mailing made them.
TEST(ReplyPollCleanUp, AMailingSentInAnotherOffsetDeletesItsCopiesAfterARestart) {
    sms_app::testing::FakeHiLink fake;
    fake.script_working_modem();
    sms_app::testing::HiLinkMailbox mailbox(fake);
    auto modem = std::make_shared<HuaweiHiLinkModem>();
    modem->connect(fake.base_url(), 0);
    const char* text = "Напоминание о записи";
    const SentMailing east{"east", 0, 16, {{"+79000000001", 5}, {"+79000000002", 10}, {"+79000000003", 15}}};
    sms_test::TempDir dir;
    std::vector<int> copies, older;
    {
        sms_test::ZoneGuard zone("YEKT-5");
        // The same messages two hours before: in +03:00 their dates read as
        // the moments of this mailing.
        for (const auto& [phone, at] : east.rows) older.push_back(mailbox.store_sent(phone, text, modem_date(at - 1 - 7200)));
        for (const auto& [phone, at] : east.rows) copies.push_back(mailbox.store_sent(phone, text, modem_date(at - 1)));
        Journal journal(dir / "journal.db");
        write_mailing(journal, dir / "journal.db", east, modem->port(), text, journal_time(16 + 900));
    }
    sms_test::ZoneGuard zone("MSK-3");
    auto journal = std::make_shared<Journal>(dir / "journal.db");
    journal->close_interrupted_batches(std::chrono::minutes(15), MAILING_T0 + std::chrono::seconds(300));
    poll_once(journal, MAILING_T0 + std::chrono::seconds(16 + 900), modem);
    auto deleted = mailbox.deleted();
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, copies);
    EXPECT_EQ(indexes(mailbox.sent()), older);
    EXPECT_TRUE(journal->due_cleanups(journal_time(16 + 900), modem->port()).empty());
}

class ReplyTickTest : public WindowTest {
protected:
    std::shared_ptr<CleanupModem> add_modem(const std::string& target) {
        auto modem = std::make_shared<CleanupModem>(target);
        app->modems["serial:" + target] = modem;
        app->modem_specs.emplace_back("serial:" + target, SmsApplication::ModemSpec{target, "serial", target});
        return modem;
    }
};

TEST_F(ReplyTickTest, TheReplyPollWaitsForAQuietWindow) {
    auto modem = add_modem("/dev/ttyFAKE0");
    for (const auto& c : sms_test::states_that_hold_a_poll_back(*app, *modem, app->reply_poll_running)) {
        SCOPED_TRACE(c.what);
        c.set(true);
        const bool running_before = app->reply_poll_running;
        const long queue_holders = app->events.use_count();
        modem->hold = true;
        app->_reply_poll_tick();
        // A poll's worker holds the window's queue from its start on, and
        // this one would still be inside the held inbox read.
        EXPECT_EQ(app->events.use_count(), queue_holders) << "a poll worker was started";
        modem->hold = false;
        EXPECT_EQ(modem->fetches, 0);
        EXPECT_EQ(app->reply_poll_running, running_before);
        c.set(false);
    }
    app->_reply_poll_tick();
    EXPECT_TRUE(app->reply_poll_running);
    ASSERT_TRUE(pump_until([&] { return !app->reply_poll_running; }));
    EXPECT_EQ(modem->fetches, 1);
}

}  // namespace
