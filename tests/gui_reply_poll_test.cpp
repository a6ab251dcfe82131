// The reply poll: when it may start, and the clean-up of sent messages once
// a mailing's reply window is over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/incoming.hpp"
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
    // A later mailing over the same modem, not yet due.
    journal->create_batch("b2", local_iso_text(T0 + minutes(30)), "");
    journal->add("b2", "+79000000005", "Привет, Дина", STATUS_SENT, web, 1, "", true, "Дина");
    journal->schedule_cleanup("b2", local_iso_text(T0 + minutes(40)), local_iso_text(T0 + minutes(55)));

    auto modem = std::make_shared<CleanupModem>(web);
    const CleanupModem::Cleanup b1_on_web{
        {{"+79000000001", "Привет, Анна"}, {"+79000000003", "Привет, Вера"}}, started, finished};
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
