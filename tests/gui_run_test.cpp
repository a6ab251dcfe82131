// The mailing run and the polls over the connected modems.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/incoming.hpp"
#include "sms_app/sqlite.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::FakeModem;
using sms_test::WindowTest;

namespace {

// A connected modem that records what it was asked to do; sends to the
// phones in `fail` fail with the driver's message.
class RecordingModem : public FakeModem {
public:
    // Starts connected, so a test that wants a disconnected modem has to call disconnect()
    // afterwards, as add_modem does.
    explicit RecordingModem(std::string name) : FakeModem(std::move(name)) { connect("", 0); }
    int send_sms(const std::string& phone, const std::string& text, const Progress& p) override {
        // The hook runs before the lock is taken, so a hook that waits for another modem does not
        // block sends() meanwhile.
        if (before_send) before_send();
        {
            std::lock_guard lock(mutex);
            // Recorded before the failure check, so sends() counts attempts, refused ones
            // included, and not just successes.
            sent.emplace_back(phone, text);
        }
        if (fail.count(phone)) throw ModemError("модем не ответил");
        return FakeModem::send_sms(phone, text, p);
    }
    std::vector<IncomingSms> fetch_incoming_sms(int limit) override {
        ++fetches;
        return FakeModem::fetch_incoming_sms(limit);
    }
    // Returns a copy made under the lock, so the caller can go through it while a modem thread is
    // still adding to the list.
    std::vector<std::pair<std::string, std::string>> sends() {
        std::lock_guard lock(mutex);
        return sent;
    }

    std::atomic<int> fetches{0};
    // Read by send_sms without the mutex, as is before_send, so both must be set before the
    // mailing starts.
    std::set<std::string> fail;
    std::function<void()> before_send;

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> sent;
};

class RunTest : public WindowTest {
protected:
    // Puts the modem straight into the window's two tables under the same "serial:" key, without a
    // Connected event. M lets a test supply a modem with its own behaviour; the returned pointer
    // is shared with the window, so the test can inspect it after the mailing.
    template <class M = RecordingModem>
    std::shared_ptr<M> add_modem(const std::string& target, bool connected = true) {
        auto modem = std::make_shared<M>(target);
        if (!connected) modem->disconnect();
        const std::string key = "serial:" + target;
        app->modems[key] = modem;
        app->modem_specs.emplace_back(key, SmsApplication::ModemSpec{target, "serial", target});
        return modem;
    }
    // Appends one digit to the phone prefix, so a count up to 10 gives numbers of equal length:
    // index 2 becomes +79000000002 with the name Имя2.
    void add_recipients(int count) {
        for (int i = 0; i < count; ++i)
            app->recipients.emplace_back("+7900000000" + std::to_string(i), "Имя" + std::to_string(i));
        app->_render_recipients();
    }
    // Starts a mailing, answers yes and waits for its end.
    void run_mailing(const std::string& mode, const std::string& text = "Привет") {
        app->_set_var(app->send_mode_var, mode);
        tk().eval({app->message_text, "delete", "1.0", "end"});
        tk().eval({app->message_text, "insert", "1.0", text});
        // The answer has to be in place before _start_sending, which asks its question during the
        // call.
        dialogs->yes_no = {true};
        app->_start_sending();
        // The wait pumps the window, because `sending` is cleared by events handled there. A
        // failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(pump_until([&] { return !app->sending; }));
    }
    // Gives "modem phone" lines for one batch. They are sorted because the modems send in
    // parallel, so the order of the journal rows can differ from run to run.
    std::vector<std::string> modem_column(const std::string& batch) {
        std::vector<std::string> out;
        for (const auto& row : app->journal->batch(batch)) out.push_back(row.modem() + " " + row.phone());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// ---- the modems in connection order, connected ones only ----

TEST(InsertionOrderedMap, KeepsFirstInsertionOrder) {
    // The keys are deliberately not in alphabetical order, so a map that sorted them would fail
    // the comparison below.
    InsertionOrderedMap<std::string, int> map{{"z", 1}, {"a", 2}};
    map["m"] = 3;
    map["z"] = 4;  // keeps its place
    std::vector<std::pair<std::string, int>> seen(map.begin(), map.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"z", 4}, {"a", 2}, {"m", 3}}));
    EXPECT_EQ(map.erase("a"), 1u);
    // Erasing a key that is already gone is allowed and reports 0 removed entries.
    EXPECT_EQ(map.erase("a"), 0u);
    EXPECT_EQ(map.count("a"), 0u);
    EXPECT_EQ(map.find("m")->second, 3);
    // An erased key has lost its old place: the order is now z, m, a, although "a" once stood
    // second.
    map["a"] = 5;  // back at the end
    EXPECT_EQ(std::prev(map.end())->first, "a");
    EXPECT_EQ(map.size(), 3u);
}

TEST_F(RunTest, ConnectedModemsStayInConnectionOrderAndTheSplitFollowsIt) {
    // "z" connects before "a", so a window that ordered its modems by key would hand recipient 0
    // to the wrong one.
    auto z = std::make_shared<RecordingModem>("/dev/z"), a = std::make_shared<RecordingModem>("/dev/a");
    // Unlike add_modem, this goes through the event queue, so it is the window's own handling of
    // Connected that fills app->modems.
    for (const auto& [modem, target] : {std::pair{z, "/dev/z"}, std::pair{a, "/dev/a"}})
        app->events->put(event::Connected{.key = std::string("serial:") + target,
                                          .label = target,
                                          .kind = "serial",
                                          .target = target,
                                          .modem = modem,
                                          .identity = "Fake"});
    // The events are handled only while the window is pumped, so the map is read after both have
    // arrived.
    ASSERT_TRUE(pump_until([&] { return app->modems.size() == 2; }));
    std::vector<std::string> keys;
    for (const auto& [key, modem] : app->modems) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"serial:/dev/z", "serial:/dev/a"}));
    add_recipients(3);
    run_mailing("distributed");
    // Recipients 0 and 2 to the first connected modem, 1 to the second.
    EXPECT_EQ(modem_column(app->current_batch_id),
              (std::vector<std::string>{"/dev/a +79000000001", "/dev/z +79000000000", "/dev/z +79000000002"}));
}

TEST_F(RunTest, AModemThatReportsNotConnectedTakesNoPartInAMailing) {
    auto on = add_modem("/dev/on");
    auto off = add_modem("/dev/off", false);
    add_recipients(2);
    run_mailing("all_modems");
    ASSERT_FALSE(dialogs->calls.empty());
    // rfind with position 0 matches only at the start of the text, so this is a prefix check. The
    // count is 1 although two modems are listed.
    EXPECT_EQ(dialogs->calls[0].text.rfind("Каждый получатель получит SMS с каждого из 1 модемов.", 0), 0u)
        << dialogs->calls[0].text;
    // Two recipients times one connected modem gives two sends, and the progress bar's maximum
    // below is the same 2.
    EXPECT_EQ(on->sends().size(), 2u);
    EXPECT_TRUE(off->sends().empty());
    EXPECT_EQ(tk().call({app->progress, "cget", "-maximum"}), "2");
}

TEST_F(RunTest, StatusPollQueriesOnlyConnectedModems) {
    add_modem("/dev/off", false);
    app->_start_modem_status_poll();
    // With no connected modem the running flag must stay down. No worker would be there to clear
    // it again.
    EXPECT_FALSE(app->modem_status_poll_running);
    add_modem("/dev/on");
    app->_start_modem_status_poll();
    EXPECT_TRUE(app->modem_status_poll_running);
    ASSERT_TRUE(pump_until([&] { return !app->modem_status_poll_running; }));
    EXPECT_EQ(app->modem_status_cache.count("serial:/dev/on"), 1u);
    // A modem that was not queried gets no cache entry at all, rather than an entry saying it is
    // off.
    EXPECT_EQ(app->modem_status_cache.count("serial:/dev/off"), 0u);
}

// Connected when the tick looks, gone when the worker comes to it.
class VanishingModem : public RecordingModem {
public:
    using RecordingModem::RecordingModem;
    // The first call answers true and each later one false, whoever makes it. The test therefore
    // relies on the tick being the first to ask; an earlier call would use up the single true. The
    // counter is mutable because the override is const, and atomic because the worker thread reads
    // it too.
    bool connected() const override { return reads++ == 0; }
    mutable std::atomic<int> reads{0};
};

TEST_F(RunTest, ReplyPollStartsOnlyWithAConnectedModemAndSkipsOneThatWentAway) {
    auto off = add_modem("/dev/off", false);
    // Only the disconnected modem is there at this point, so the tick must not start a worker.
    app->_reply_poll_tick();
    EXPECT_FALSE(app->reply_poll_running);
    auto gone = add_modem<VanishingModem>("/dev/gone");
    app->_reply_poll_tick();
    // The tick used up the one true answer, so the worker it started now finds the modem
    // disconnected.
    EXPECT_TRUE(app->reply_poll_running);
    ASSERT_TRUE(pump_until([&] { return !app->reply_poll_running; }));
    // Zero fetches shows that the worker asks connected() again before it reads messages, instead
    // of relying on what the tick saw.
    EXPECT_EQ(gone->fetches, 0);
    EXPECT_EQ(off->fetches, 0);
    EXPECT_EQ(app->modem_status_cache.count("serial:/dev/gone"), 0u);
}

// ---- the send thread on its own ----

using Texts = std::pair<std::string, std::string>;

// The (status, confirmation) pairs given to one recipient, in order.
std::vector<Texts> texts_for(const std::vector<WindowEvent>& events, long long index) {
    std::vector<Texts> out;
    for (const auto& e : events)
        if (const auto* r = std::get_if<event::RecipientStatus>(&e); r && r->index == static_cast<std::size_t>(index))
            out.emplace_back(r->status, r->confirmation);
    return out;
}

// Checks that there is exactly one Finished event and that it is the last one. The result refers
// into `events`, so the caller must keep that vector in a variable and not pass a temporary.
const event::Finished& finished_of(const std::vector<WindowEvent>& events) {
    // Returned when the check fails, so the caller's later comparisons have a valid object to read
    // and the test can go on reporting.
    static const event::Finished none{};
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const auto& e) { return std::holds_alternative<event::Finished>(e); }),
              1);
    // The test for an empty vector comes first because back() on an empty vector is undefined.
    if (events.empty() || !std::holds_alternative<event::Finished>(events.back())) {
        ADD_FAILURE() << "the last event is not `finished`";
        return none;
    }
    return std::get<event::Finished>(events.back());
}

const auto MAILING_END = std::chrono::system_clock::from_time_t(1740827109);  // 2025-03-01 11:05:09 UTC

class SendWorkerTest : public ::testing::Test {
protected:
    SendWorkerTest() {
        // These tests call the worker directly and skip the window's start code, so the batch its
        // rows belong to is created here.
        journal->create_batch("b1", "2025-03-01T14:05:09+03:00", report);
        for (int i = 0; i < 4; ++i)
            window.recipients.emplace_back("+7900000000" + std::to_string(i), "Имя" + std::to_string(i));
    }
    std::vector<WindowEvent> run(const std::vector<std::shared_ptr<Modem>>& modems, const std::string& mode,
                                 bool require = true) {
        // The worker runs on the test's own thread and joins in its results before returning, so
        // draining the queue afterwards yields the whole mailing. The drain also leaves the queue
        // empty for the next run, which after_first_result depends on.
        SmsApplication::_send_worker(window, "b1", "Привет, {имя}", report, require, modems, mode);
        std::vector<WindowEvent> out;
        while (auto e = window.events->try_get()) out.push_back(*e);
        return out;
    }
    // Holds `modem`'s sends until the other modem's result has been put.
    void after_first_result(RecordingModem& modem) {
        // Works by waiting for the queue to become non-empty, so it must be empty when the run
        // starts. The wait has a limit: if the other modem never reports, the test fails on its
        // texts instead of hanging. The queue pointer is captured by value, which keeps the queue
        // alive for the hook.
        modem.before_send = [queue = window.events] {
            const auto end = std::chrono::steady_clock::now() + sms_test::WAIT_LIMIT;
            while (queue->empty() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }

    // Declared first because the report and journal paths are built from it. Members are destroyed
    // in reverse order, so the journal is released before the temporary folder.
    sms_test::TempDir dir;
    fs::path report = dir.path() / "Log" / "report.csv";
    std::shared_ptr<Journal> journal = std::make_shared<Journal>(dir.path() / "journal.db");
    // The clock always returns MAILING_END, which lets a test work out the exact moment a clean-up
    // falls due.
    MailingWindow window{journal, std::make_shared<EventQueue>(), std::make_shared<std::atomic<bool>>(false),
                         {}, [] { return MAILING_END; }, {}};
};

TEST_F(SendWorkerTest, RecipientTextsSumUpTheAttempts) {
    // Expected texts after modem A's result and after both. For {false, true, true}, A's failure
    // gives "1/2" with a dash, since nothing was sent but an attempt is left; B's success then
    // gives "Отправлено 1/2" and a reply is awaited. Only when both fail does the text become
    // "Ошибка 0/2".
    struct Case {
        bool first_ok, second_ok, require;
        Texts after_first, after_both;
    };
    const std::string dash = "\u2014";
    const Case cases[] = {
        {true, true, true, {"Обработано 1/2", "Нет ответа"}, {"Отправлено 2/2", "Нет ответа"}},
        {true, true, false, {"Обработано 1/2", dash}, {"Отправлено 2/2", "Не требуется"}},
        {true, false, true, {"Обработано 1/2", "Нет ответа"}, {"Отправлено 1/2", "Нет ответа"}},
        {false, true, true, {"Обработано 1/2", dash}, {"Отправлено 1/2", "Нет ответа"}},
        {true, false, false, {"Обработано 1/2", dash}, {"Отправлено 1/2", "Не требуется"}},
        {false, false, true, {"Обработано 1/2", dash}, {"Ошибка 0/2", "Не требуется"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first_ok) + std::to_string(c.second_ok) + std::to_string(c.require));
        // Keeps only the first recipient, so each case has exactly two attempts. From the second
        // case on there is nothing left to erase.
        window.recipients.erase(window.recipients.begin() + 1, window.recipients.end());
        auto first = std::make_shared<RecordingModem>("A"), second = std::make_shared<RecordingModem>("B");
        if (!c.first_ok) first->fail.insert(window.recipients[0].phone);
        if (!c.second_ok) second->fail.insert(window.recipients[0].phone);
        // Without this the two threads could finish in either order, and the text after the first
        // result would not be predictable.
        after_first_result(*second);
        const auto events = run({first, second}, "all_modems", c.require);
        EXPECT_EQ(texts_for(events, 0), (std::vector<Texts>{c.after_first, c.after_both}));
        const auto& done = finished_of(events);
        // The bools add up as integers: {true, false} expects 1 sent here and 2 - 1 - 0 = 1 failed
        // below.
        EXPECT_EQ(done.sent, c.first_ok + c.second_ok);
        EXPECT_EQ(done.failed, 2 - c.first_ok - c.second_ok);
    }
}

TEST_F(SendWorkerTest, OneAttemptPerRecipientGivesThePlainTexts) {
    auto modem = std::make_shared<RecordingModem>("A");
    modem->fail.insert(window.recipients[1].phone);
    auto events = run({modem}, "distributed");
    EXPECT_EQ(texts_for(events, 0), (std::vector<Texts>{{"Отправлено", "Нет ответа"}}));
    EXPECT_EQ(texts_for(events, 1), (std::vector<Texts>{{"Ошибка", "Не требуется"}}));
    // One modem in "all_modems" mode still means one attempt per recipient, so the text has no
    // "1/1" part. Only the confirmation differs, because none is required this time.
    events = run({modem}, "all_modems", false);
    EXPECT_EQ(texts_for(events, 0), (std::vector<Texts>{{"Отправлено", "Не требуется"}}));
    // The driver's message is in the journal row.
    const auto rows = journal->batch("b1");
    // Four recipients in each of the two runs, both written to batch b1. With a single modem the
    // rows follow the recipients, so rows[1] is the failed send of the first run.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[1].error(), "модем не ответил");
    EXPECT_EQ(rows[1].parts(), 0);
}

TEST_F(SendWorkerTest, AFailedReportEndsTheMailingNormallyAndTheCleanUpIsScheduled) {
    fs::create_directories(dir.path() / "Log");
    // An ordinary file where the path needs a folder makes the report impossible to create
    // whatever rights the test runs with. Write-protecting a folder would not stop root.
    std::ofstream(dir.path() / "Log" / "blocked") << "a file, not a folder";
    report = dir.path() / "Log" / "blocked" / "report.csv";
    auto a = std::make_shared<RecordingModem>("A"), b = std::make_shared<RecordingModem>("B");
    // The split gives A recipients 0 and 2 and B recipients 1 and 3. With all of B's sends
    // failing, the result is 2 sent and 2 failed.
    for (const auto& r : window.recipients) b->fail.insert(r.phone);
    const auto events = run({a, b}, "distributed");
    const auto& done = finished_of(events);
    EXPECT_EQ(done.sent, 2);
    EXPECT_EQ(done.failed, 2);
    EXPECT_FALSE(done.cancelled) << "a failed report is not a stop";
    EXPECT_EQ(done.export_path, report.string());
    EXPECT_FALSE(done.export_error.empty());
    // The shared stop flag must stay down as well, since a raised one means that the operator
    // asked for the stop.
    EXPECT_FALSE(window.cancel_event->load());
    // Due 15 minutes after the end, only for the modem that sent something.
    EXPECT_TRUE(journal->due_cleanups(local_iso_text(MAILING_END + std::chrono::minutes(14))).empty());
    // One minute earlier nothing was due, so the two checks together fix the delay at 15 minutes.
    // A's two sends share one clean-up, and B, which sent nothing, has none.
    const auto due = journal->due_cleanups(local_iso_text(MAILING_END + std::chrono::minutes(15)));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].modem(), "A");
}

TEST_F(SendWorkerTest, AFailedJournalWriteStopsEveryModemAndItsAttemptIsStillCounted) {
    // The trigger is stored in the database file, so it also applies to the journal's own
    // connection. It refuses just the row of recipient 1, which is B's first job.
    sqlite::Database(dir.path() / "journal.db", sms_test::WAIT_LIMIT)
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON sms_log WHEN NEW.phone = '+79000000001' "
              "BEGIN SELECT RAISE(ABORT, 'запись запрещена'); END");
    struct Case {
        bool send_fails;
        Texts texts;
        std::vector<std::string> unrecorded_sent;
        long long unrecorded_failed;
    } cases[] = {
        {false, {STATUS_SENT, CONFIRMATION_AWAITED}, {"+79000000001"}, 0},
        {true, {STATUS_FAILED, CONFIRMATION_NOT_REQUIRED}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.send_fails);
        // Rows left from the previous case would spoil the row count below. The trigger is not
        // touched and stays in force.
        sqlite::Database(dir.path() / "journal.db", sms_test::WAIT_LIMIT).exec("DELETE FROM sms_log");
        auto a = std::make_shared<RecordingModem>("A"), b = std::make_shared<RecordingModem>("B");
        if (c.send_fails) b->fail.insert("+79000000001");
        // B sends once A is inside its first send, and A's send waits for
        // B's result, which comes after the failed write: A must then stop
        // before its second job.
        std::atomic<bool> a_sending{false};
        // Polls up to a time limit, so a broken order of events shows up as a failed check and not
        // as a test that never ends.
        const auto wait_for = [](const std::function<bool()>& done) {
            const auto end = std::chrono::steady_clock::now() + sms_test::WAIT_LIMIT;
            while (!done() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        a->before_send = [&, queue = window.events] {
            // Set before the wait: B waits for this flag and A waits for B's result, so the other
            // order would hold both until the time limit.
            a_sending = true;
            wait_for([&] { return !queue->empty(); });
        };
        b->before_send = [&] { wait_for([&] { return a_sending.load(); }); };
        const auto events = run({a, b}, "distributed");
        // A's first send was already under way and is completed. Its second job, recipient 2, must
        // not begin once B's write has failed.
        EXPECT_EQ(a->sends().size(), 1u);
        EXPECT_EQ(b->sends().size(), 1u);
        // B's attempt has no row, but the window still learns of it.
        EXPECT_EQ(texts_for(events, 1), std::vector<Texts>{c.texts});
        EXPECT_TRUE(texts_for(events, 2).empty());
        EXPECT_TRUE(texts_for(events, 3).empty());
        // The one row is A's send to recipient 0, because B's row was refused.
        EXPECT_EQ(journal->batch("b1").size(), 1u);
        const auto& done = finished_of(events);
        // The attempt without a row is counted too: 2 sent and 0 failed when B's send works, 1 and
        // 1 when it fails.
        EXPECT_EQ(done.sent, 2 - c.send_fails);
        EXPECT_EQ(done.failed, c.send_fails);
        EXPECT_EQ(done.unrecorded_sent, c.unrecorded_sent);
        EXPECT_EQ(done.unrecorded_failed, c.unrecorded_failed);
        // Four recipients less the two attempts. Recipients 2 and 3 also got no status event, so
        // they keep their old texts.
        EXPECT_EQ(done.not_tried, 2);
        EXPECT_FALSE(done.cancelled) << "the operator did not stop it";
        EXPECT_FALSE(window.cancel_event->load());
        EXPECT_NE(done.record_error.find("запись запрещена"), std::string::npos) << done.record_error;
    }
}

TEST_F(SendWorkerTest, AModemThreadThatCannotStartStopsTheMailingAndTheReportIsStillWritten) {
    int starts = 0;
    window.start_thread = [&](std::function<void()> body) {
        // The first modem thread starts and the second throws what std::thread itself throws when
        // the system has no thread to give.
        if (++starts == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    auto a = std::make_shared<RecordingModem>("A"), b = std::make_shared<RecordingModem>("B");
    const auto events = run({a, b}, "distributed");
    EXPECT_TRUE(a->sends().empty()) << "no modem starts before all threads exist";
    EXPECT_TRUE(b->sends().empty());
    // Finished is the only event: no recipient was tried, so there is neither a status nor a
    // progress event.
    ASSERT_EQ(events.size(), 1u);
    const auto& done = finished_of(events);
    // A thread that cannot start counts as a cancelled mailing, unlike a failed journal write,
    // which leaves this false.
    EXPECT_TRUE(done.cancelled);
    EXPECT_TRUE(done.export_error.empty());
    EXPECT_NE(done.record_error.find("не удалось запустить поток модема"), std::string::npos) << done.record_error;
    EXPECT_TRUE(fs::exists(report));
}

TEST_F(SendWorkerTest, EachRecipientsLastTextIsItsFinalOne) {
    // Both modems reach every recipient at about the same moment; the text
    // posted last must be the one that counts both attempts, and progress
    // comes in counting order. An overtaking post is rare, so this is a
    // guard over many recipients rather than a forced interleaving.
    window.recipients.clear();
    // Adding i to 1000000 keeps seven digits, so all hundred numbers have the same length.
    for (int i = 0; i < 100; ++i) window.recipients.emplace_back("+7901" + std::to_string(1000000 + i), "");
    auto a = std::make_shared<RecordingModem>("A"), b = std::make_shared<RecordingModem>("B");
    // A reader that keeps the queue busy, as the window's drain does.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) (void)window.events->empty();
    });
    const auto events = run({a, b}, "all_modems", false);
    stop = true;
    // Joined before the checks below: an ASSERT returns from the function, and destroying a thread
    // that is still joinable ends the whole program.
    reader.join();
    long long last_completed = 0;
    for (const auto& e : events)
        if (const auto* p = std::get_if<event::Progress>(&e)) {
            // Each progress event must count exactly one more than the one before it, so a pair
            // posted as 5 then 4 fails here.
            EXPECT_EQ(p->done, last_completed + 1);
            last_completed = p->done;
        }
    for (long long i = 0; i < 100; ++i) {
        const auto texts = texts_for(events, i);
        // An ASSERT, because back() on the next line needs at least one entry.
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts.back(), (Texts{"Отправлено 2/2", "Не требуется"})) << i;
    }
}

// Throws something that is no std::exception where the journal name is read.
class StrangeModem : public RecordingModem {
public:
    using RecordingModem::RecordingModem;
    // Thrown as an int, so a handler for std::exception alone would let it through, and an
    // exception that leaves a thread function ends the program.
    std::string port() const override { throw 7; }
};

TEST_F(SendWorkerTest, NothingEscapesAModemThread) {
    auto strange = std::make_shared<StrangeModem>("S");
    const auto events = run({strange}, "distributed");
    const auto& done = finished_of(events);
    EXPECT_EQ(done.record_error, "неизвестная ошибка");
    // The name is read for the journal after the send, so the SMS has gone out although no row
    // exists for it.
    EXPECT_EQ(strange->sends().size(), 1u);
    EXPECT_TRUE(journal->batch("b1").empty());
}

// ---- starting a mailing from the window ----

TEST_F(RunTest, TheQuestionNamesModeRecipientsAndAttemptsAndNoChangesNothing) {
    for (const char* t : {"/dev/a", "/dev/b", "/dev/c"}) add_modem(t);
    add_recipients(10);
    // A status left from an earlier mailing, there to show that answering no does not reset the
    // table.
    app->recipients[0].status = STATUS_SENT;
    tk().eval({app->message_text, "insert", "1.0", "Привет"});
    for (const auto& [mode, text] : {std::pair{"all_modems", "Каждый получатель получит SMS с каждого из 3 модемов.\n"
                                                             "Получателей: 10. Всего отправок: 30.\nНачать рассылку?"},
                                     std::pair{"distributed", "Список будет распределён между 3 модемами.\n"
                                                              "Получателей: 10. Всего отправок: 10.\nНачать рассылку?"}}) {
        app->_set_var(app->send_mode_var, mode);
        // Cleared on each pass so that calls[0] is the question of the current mode.
        dialogs->calls.clear();
        dialogs->yes_no = {false};
        app->_start_sending();
        ASSERT_EQ(dialogs->calls.size(), 1u);
        EXPECT_EQ(dialogs->calls[0].kind, "yesno");
        EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
        EXPECT_EQ(dialogs->calls[0].text, text);
    }
    // After two refusals nothing may have changed: no batch id, no journal entry and the old
    // status still in place.
    EXPECT_FALSE(app->sending);
    EXPECT_EQ(app->current_batch_id, "");
    EXPECT_EQ(app->recipients[0].status, STATUS_SENT);
    EXPECT_TRUE(app->journal->recent().empty());
    run_mailing("all_modems");
    // The bar counts attempts and not recipients: 10 recipients on 3 modems give 30, as the
    // question said.
    EXPECT_EQ(tk().call({app->progress, "cget", "-maximum"}), "30");
    EXPECT_EQ(app->journal->batch(app->current_batch_id).size(), 30u);
}

TEST_F(RunTest, TheReportIsNamedByTheStartTimeAndSixCharactersOfTheBatch) {
    const auto start = std::chrono::system_clock::from_time_t(1740827109);
    // Replaced before the mailing starts, because the report name is built from the time of the
    // start.
    app->services.now = [start] { return start; };
    add_modem("/dev/a");
    add_recipients(1);
    run_mailing("distributed");
    char stamp[40];
    const std::time_t t = std::chrono::system_clock::to_time_t(start);
    std::tm tm{};
    // The expected name uses the local time zone of the machine, so the test gives the same
    // verdict in any zone.
    localtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    const std::string expected = std::string("Рассылка_") + stamp + "_" + app->current_batch_id.substr(0, 6) + ".csv";
    EXPECT_TRUE(fs::exists(app->_report_dir() / expected)) << expected;
    EXPECT_NE(dialogs->calls.back().text.find("\nЖурнал: " + (app->_report_dir() / expected).string()),
              std::string::npos)
        << dialogs->calls.back().text;
}

TEST_F(RunTest, WhatTheQuestionShowedIsWhatRunsAndTheCheckBoxIsReadAfterIt) {
    auto a = add_modem("/dev/a");
    add_recipients(2);
    std::shared_ptr<RecordingModem> late;
    bool asked = false;
    dialogs->on_call = [&] {
        // The hook is also called for the summary box at the end. Without the flag it would add
        // another modem then.
        if (asked) return;
        asked = true;
        // Connected while the question was open: not part of this mailing.
        late = add_modem("/dev/late");
        // Changed while the question is still open, so the mailing sees it only if the box is read
        // after the answer.
        app->_set_var(app->confirmation_var, "0");
    };
    run_mailing("all_modems");
    ASSERT_TRUE(late);
    // Two recipients on the one modem the question counted. Had the late modem been included, the
    // bar's maximum would be 4.
    EXPECT_EQ(a->sends().size(), 2u);
    EXPECT_TRUE(late->sends().empty());
    EXPECT_EQ(tk().call({app->progress, "cget", "-maximum"}), "2");
    for (const auto& row : app->journal->batch(app->current_batch_id))
        EXPECT_EQ(row.confirmation(), CONFIRMATION_NOT_REQUIRED);
    EXPECT_EQ(app->recipients[0].confirmation, CONFIRMATION_NOT_REQUIRED);
    EXPECT_NE(dialogs->calls.back().text.find("\nПодтверждение не требуется."), std::string::npos);
}

TEST_F(RunTest, StartResetsTheStatisticsAndReadsTheReplyCardForTheNewBatch) {
    add_modem("/dev/a");
    add_recipients(1);
    // Left-over numbers that differ from those of a fresh start, so the checks below cannot pass
    // unless they were really reset.
    app->_set_stats(7, 7, 7);
    app->reply_progress_state = ReplyProgress(5, 3, false, "x");
    tk().eval({app->message_text, "insert", "1.0", "Привет"});
    dialogs->yes_no = {true};
    app->_start_sending();
    // Checked before the window is pumped, so the texts below come from the start itself and not
    // from the first results.
    ASSERT_TRUE(app->sending);
    EXPECT_EQ(var(app->stats_sent_var), "Отправлено: 0");
    EXPECT_EQ(var(app->stats_replied_var), "Ответили: 0");
    EXPECT_EQ(var(app->stats_failed_var), "Ошибок: 0");
    EXPECT_EQ(app->reply_progress_state.expected(), 0);
    EXPECT_TRUE(app->reply_progress_state.required());
    EXPECT_EQ(var(app->reply_timer_var), "Идёт отправка · таймер начнётся после её окончания");
    // Lets the mailing end before the fixture is taken down, so no send is still running by then.
    ASSERT_TRUE(pump_until([&] { return !app->sending; }));
}

TEST_F(RunTest, TheMessageLosesUnicodeWhiteSpaceAtBothEnds) {
    auto a = add_modem("/dev/a");
    add_recipients(1);
    // No-break space, ideographic space, line feed and em space. Trimming only ASCII white space
    // would leave some of them and take the message as not empty.
    tk().eval({app->message_text, "insert", "1.0", "\u00A0\u3000\n\u2003"});
    app->_start_sending();
    // A single box means that the start stopped at the error and never went on to the question.
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].text, "Укажите текст сообщения.");
    run_mailing("distributed", "\u2003Привет\u00A0\n");
    ASSERT_EQ(a->sends().size(), 1u);
    EXPECT_EQ(a->sends()[0].second, "Привет");
}

TEST_F(RunTest, AFailedSendShowsErrorAndNoConfirmationInTheTable) {
    auto a = add_modem("/dev/a");
    add_recipients(2);
    a->fail.insert(app->recipients[1].phone);
    run_mailing("distributed");
    // Rows are addressed by recipient index. Value 2 of a row is its status and value 3 its
    // confirmation.
    EXPECT_EQ(tk().call_list({app->recipient_tree, "item", "0", "-values"})[2], STATUS_SENT);
    const auto failed = tk().call_list({app->recipient_tree, "item", "1", "-values"});
    EXPECT_EQ(failed[2], STATUS_FAILED);
    EXPECT_EQ(failed[3], CONFIRMATION_NOT_REQUIRED);
    EXPECT_EQ(app->recipients[1].confirmation, CONFIRMATION_NOT_REQUIRED);
}

TEST_F(RunTest, AMailingTheJournalStoppedSaysSoAndCountsTheSendItCouldNotRecord) {
    auto a = add_modem("/dev/a");
    add_recipients(6);
    // The journal takes two rows, then fails as a full disk would.
    sms_test::exec_sql(app->journal->path(), "CREATE TRIGGER full BEFORE INSERT ON sms_log "
                                   "WHEN (SELECT COUNT(*) FROM sms_log) >= 2 "
                                   "BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
    run_mailing("distributed");
    // The trigger counts the rows present before each insert: it sees 0 and 1 and lets them in,
    // then 2 and refuses. So three SMS go out, two are recorded, and the modem stops before the
    // fourth.
    EXPECT_EQ(a->sends().size(), 3u);
    ASSERT_EQ(app->journal->batch(app->current_batch_id).size(), 2u);

    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(app->_report_dir())) reports.push_back(entry.path());
    // The report is written even though the mailing broke off, and its path closes the text of the
    // box.
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_FALSE(dialogs->calls.empty());
    const auto& box = dialogs->calls.back();
    EXPECT_EQ(box.kind, "warning");
    EXPECT_EQ(box.title, std::string(APP_NAME) + " — рассылка прервана");
    // The refusal, then the journal it concerns.
    EXPECT_EQ(box.text, "Рассылка прервана.\nНе удалось записать в журнал: диск полон: " +
                            (dir.path() / "data" / "journal.db").string() +
                            "\nОтправлено: 3\nОшибок: 0\nОчередь не дошла до получателей: 3"
                            "\nМодем принял, но журнал не записал SMS на номера: +79000000002"
                            "\nОжидается ответное SMS от получателей.\nЖурнал: " +
                            reports[0].string());

    // The table, the progress line, the statistics and the card say the same.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto row = tk().call_list({app->recipient_tree, "item", std::to_string(i), "-values"});
        // Recipient 2 is shown as sent although the journal has no row for it. Recipients 3 to 5
        // were never reached and keep their waiting texts.
        EXPECT_EQ(row[2], i < 3 ? STATUS_SENT : RECIPIENT_WAITING);
        EXPECT_EQ(row[3], i < 3 ? CONFIRMATION_AWAITED : RECIPIENT_NO_REPLY_YET);
    }
    EXPECT_EQ(var(app->progress_text), "Обработано 3 из 6 · отправлено 3 · ошибок 0");
    EXPECT_EQ(var(app->stats_sent_var), "Отправлено: 3");
    EXPECT_EQ(var(app->stats_failed_var), "Ошибок: 0");
    EXPECT_EQ(var(app->reply_count_var), "Ответили: 0 из 3 · 0%");
}

TEST_F(RunTest, AStoppedMailingAndAPlainEndKeepTheirSummaries) {
    auto a = add_modem("/dev/a");
    add_recipients(3);
    // The plain end comes first and the stop second, both in one window, so the second pass also
    // shows that a new mailing starts after a finished one.
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop);
        dialogs->calls.clear();
        // The operator's stop, seen between jobs, during the first send.
        a->before_send = [&, stop] {
            // Raised inside the first send, which still completes. The flag is looked at before
            // the next job, so the stopped mailing ends with 1 sent out of 3.
            if (stop) app->cancel_event->store(true);
        };
        run_mailing("distributed");
        std::vector<fs::path> reports;
        // On the second pass the folder already holds the first report, so files are picked by the
        // first six characters of the current batch id.
        for (const auto& entry : fs::directory_iterator(app->_report_dir()))
            if (entry.path().string().find(app->current_batch_id.substr(0, 6)) != std::string::npos)
                reports.push_back(entry.path());
        ASSERT_EQ(reports.size(), 1u);
        const std::string sent = stop ? "1" : "3";
        ASSERT_FALSE(dialogs->calls.empty());
        const auto& box = dialogs->calls.back();
        EXPECT_EQ(box.kind, "info");
        EXPECT_EQ(box.title, APP_NAME);
        EXPECT_EQ(box.text, std::string(stop ? "Рассылка остановлена" : "Рассылка завершена") + ".\nОтправлено: " +
                                sent + "\nОшибок: 0\nОжидается ответное SMS от получателей.\nЖурнал: " +
                                reports[0].string());
        EXPECT_EQ(var(app->progress_text), "Обработано " + sent + " из 3 · отправлено " + sent + " · ошибок 0");
        EXPECT_EQ(var(app->stats_sent_var), "Отправлено: " + sent);
    }
}

class StartFailureTest : public RunTest {
protected:
    void SetUp() override {
        RunTest::SetUp();
        // Counts the threads started for a mailing while still starting them. It is set after the
        // base SetUp because it needs the window to exist.
        app->services.start_thread = [this](std::function<void()> body) {
            ++send_threads;
            return std::thread(std::move(body));
        };
    }
    int send_threads = 0;
    void expect_unlocked_with_error(const std::string& cause) {
        EXPECT_FALSE(app->sending);
        // The first box is the question, answered yes, and the second is the error.
        ASSERT_EQ(dialogs->calls.size(), 2u);
        EXPECT_EQ(dialogs->calls[1].kind, "error");
        EXPECT_EQ(dialogs->calls[1].title, APP_NAME);
        EXPECT_EQ(dialogs->calls[1].text.rfind("Не удалось начать рассылку:\n", 0), 0u) << dialogs->calls[1].text;
        EXPECT_NE(dialogs->calls[1].text.find(cause), std::string::npos) << dialogs->calls[1].text;
        // Each control that a mailing locks must be usable again, or the operator could not try
        // once more. The cancel button goes the other way, and the two lists return to "readonly",
        // their normal state.
        for (const auto& w : {app->send_button, app->modem_setup_button, app->refresh_ports_button,
                              app->confirmation_check, app->send_mode_buttons[0], app->send_mode_buttons[1]})
            EXPECT_EQ(cget(w, "-state"), "normal") << w;
        EXPECT_EQ(cget(app->cancel_button, "-state"), "disabled");
        EXPECT_EQ(cget(app->port_combo, "-state"), "readonly");
        EXPECT_EQ(cget(app->baud_combo, "-state"), "readonly");
        // No summary follows: no send thread was started, and a drain pass
        // finds nothing to show.
        EXPECT_EQ(send_threads, 0);
        // A Finished event left in the queue would open a summary box here and raise the number of
        // boxes above 2.
        app->_drain_events();
        EXPECT_EQ(dialogs->calls.size(), 2u);
    }
};

TEST_F(StartFailureTest, ABatchThatCannotBeRecorded) {
    auto a = add_modem("/dev/a");
    add_recipients(1);
    // Refuses the batch row itself, so the start fails before there is anything a send could be
    // recorded under.
    sqlite::Database(app->journal->path(), sms_test::WAIT_LIMIT)
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON batches BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
    tk().eval({app->message_text, "insert", "1.0", "Привет"});
    dialogs->yes_no = {true};
    app->_start_sending();
    expect_unlocked_with_error("диск полон");
    EXPECT_TRUE(a->sends().empty());
    // The id of the refused batch must not stay in the window, where it would point to a batch the
    // journal does not have.
    EXPECT_EQ(app->current_batch_id, "");
}

TEST_F(StartFailureTest, ASendThreadThatCannotStart) {
    auto a = add_modem("/dev/a");
    add_recipients(1);
    // Takes the place of the fixture's counting starter and fails as std::thread does when no
    // thread can be created.
    app->services.start_thread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    tk().eval({app->message_text, "insert", "1.0", "Привет"});
    dialogs->yes_no = {true};
    app->_start_sending();
    // The cause is given in Russian like the rest of the window, not in the wording of the system
    // error.
    expect_unlocked_with_error("системе не хватает ресурсов");
    EXPECT_TRUE(a->sends().empty());
}

}  // namespace
