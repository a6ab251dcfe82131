// The window's timers keep their pace when the wall clock is set back or
// forward while they run; the reply countdown reads the wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sms_app/gui.hpp"
#include "sms_app/incoming.hpp"
#include "sms_app/repository.hpp"
#include "tests/gui_support.hpp"

using namespace sms_app;
using namespace std::chrono_literals;

namespace {

const auto T0 = std::chrono::system_clock::from_time_t(1740826800);  // 2025-03-01 11:00:00 UTC

// A connected modem that counts its inbox reads; a read waits while `hold`
// is set, so that a poll cannot end before the test has seen it start.
class InboxModem : public sms_test::FakeModem {
public:
    InboxModem() : FakeModem("fake") { connect("", 0); }
    std::vector<IncomingSms> fetch_incoming_sms(int limit) override {
        ++fetches;
        while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return FakeModem::fetch_incoming_sms(limit);
    }
    std::atomic<int> fetches{0};
    std::atomic<bool> hold{true};
};

// The clock is in place before the window arms its timers, and the window
// reads the wall clock from the same one.
class WindowClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        Services services = world.services();
        services.now = [this] { return clock.wall(); };
        app = std::make_unique<SmsApplication>(dir.path() / "data", std::move(services));
    }
    void TearDown() override { app.reset(); }

    sms_test::TempDir dir;
    sms_test::FakeWorld world;
    sms_test::SteppingClock clock{T0};
    tk::ScopedTimeSource source{clock.source()};
    std::unique_ptr<SmsApplication> app;
};

TEST_F(WindowClockTest, DrainReplyPollAndCountdownKeepTheirPaceWhenTheWallClockIsSet) {
    auto& tk = *app->tk;
    auto modem = std::make_shared<InboxModem>();
    struct Release {
        InboxModem& modem;
        ~Release() { modem.hold = false; }  // a poll left waiting, if the test stops early
    } release{*modem};
    app->modems["serial:/dev/fake"] = modem;
    app->modem_status_poll_running = true;  // no status poll adds events of its own
    // A reply window of 15 minutes from T0 on the wall clock.
    app->current_batch_id = "b1";
    app->reply_progress_state = ReplyProgress(3, 1, true, local_iso_text(T0 + 15min));

    constexpr int STEPS = 300;  // of 100 ms: half a minute of the window's time
    std::vector<int> undrained, countdown_ticks, poll_starts;
    std::vector<std::string> countdown;
    for (int step = 1; step <= STEPS; ++step) {
        if (step == 101) clock.set_wall(-1h);
        if (step == 201) clock.set_wall(24h);
        app->events->put(event::Progress{.done = step, .total = STEPS});
        tk.set_var(app->reply_timer_var, "");
        const bool polling = app->reply_poll_running;

        clock.advance(100ms);
        sms_test::run_pending(tk);

        if (tk.call_int({app->progress, "cget", "-value"}) != step) undrained.push_back(step);
        const std::string line = tk.get_var(app->reply_timer_var);
        if (!line.empty()) {
            countdown_ticks.push_back(step);
            if (step % 100 == 50) countdown.push_back(line);
        }
        if (!polling && app->reply_poll_running) {
            poll_starts.push_back(step);
            // Its last event is waiting before the next step's drain.
            modem->hold = false;
            ASSERT_TRUE(sms_test::pump_until(tk, [&] { return !app->events->empty(); }));
            modem->hold = true;
        }
    }
    EXPECT_EQ(undrained, std::vector<int>{});
    std::vector<int> every_second;
    for (int step = 10; step <= STEPS; step += 10) every_second.push_back(step);
    EXPECT_EQ(countdown_ticks, every_second);
    EXPECT_EQ(poll_starts, (std::vector<int>{50, 150, 250}));
    EXPECT_EQ(modem->fetches.load(), 3);
    // At 5 s, 15 s and 25 s of the window's time; the wall clock read 5 s
    // after T0, then an hour before T0 + 15 s, then a day after T0 + 25 s.
    EXPECT_EQ(countdown, (std::vector<std::string>{"Первые 15 минут · осталось 14:55",
                                                   "Первые 15 минут · осталось 15:00",
                                                   "00:00 · 15 минут прошли; поздние ответы учитываются"}));
}

}  // namespace
