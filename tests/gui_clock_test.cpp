// The window's timers keep their pace when the wall clock is set back or
// forward while they run; the reply countdown reads the wall clock, and the
// open clean-ups, and with them the countdown, follow a step of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "sms_app/gui.hpp"
#include "sms_app/incoming.hpp"
#include "sms_app/repository.hpp"
#include "tests/fakes/zone_guard.hpp"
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
        services.since_boot = [this] { return clock.monotonic().time_since_epoch(); };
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
    app->journal->create_batch("b1", local_iso_text(T0 - 1min), dir.path() / "b1.csv");
    for (const char* phone : {"+79000000001", "+79000000002", "+79000000003"})
        app->journal->add("b1", phone, "Текст", STATUS_SENT, "A", 1);
    app->journal->schedule_cleanup("b1", local_iso_text(T0), local_iso_text(T0 + 15min));
    app->current_batch_id = "b1";
    app->_refresh_reply_progress();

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
    // The countdown follows both steps and goes on by real seconds.
    EXPECT_EQ(countdown, (std::vector<std::string>{"Первые 15 минут · осталось 14:55",
                                                   "Первые 15 минут · осталось 14:45",
                                                   "Первые 15 минут · осталось 14:35"}));
}

// A mailing that ended at T0 through the modems A and B, its reply window
// running, on a window that reads a clock the test moves.
class ReplyWindowClockTest : public WindowClockTest {
protected:
    void SetUp() override {
        WindowClockTest::SetUp();
        auto& j = *app->journal;
        j.create_batch("b1", local_iso_text(T0 - 2min), dir.path() / "b1.csv");
        j.add("b1", "+79000000001", "Текст", STATUS_SENT, "A", 1);
        j.add("b1", "+79000000002", "Текст", STATUS_SENT, "B", 1);
        j.schedule_cleanup("b1", local_iso_text(T0), local_iso_text(T0 + 15min));
        app->current_batch_id = "b1";
        app->_refresh_stats();
    }
    // Real time passes, one countdown tick a second.
    void pass(std::chrono::seconds span) {
        for (auto s = 0s; s < span; s += 1s) {
            clock.advance(1s);
            sms_test::run_pending(*app->tk);
        }
    }
    std::string countdown() { return app->tk->get_var(app->reply_timer_var); }
    // The jobs due when the wall clock reads `at`.
    std::vector<std::string> due_at(std::chrono::system_clock::time_point at) {
        std::vector<std::string> out;
        for (const auto& job : app->journal->due_cleanups(local_iso_text(at))) out.push_back(job.modem());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string deadline() { return app->journal->reply_progress("b1").deadline(); }

    sms_test::ZoneGuard zone{"MSK-3"};
};

struct StepCase {
    const char* name;
    std::chrono::seconds step;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class WallClockStep : public ReplyWindowClockTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(WallClockStep, TheReplyWindowEndsFifteenRealMinutesAfterTheMailing) {
    const auto step = GetParam().step;
    pass(3s);
    EXPECT_EQ(countdown(), "Первые 15 минут · осталось 14:57");
    clock.set_wall(step);
    pass(7s);
    EXPECT_EQ(countdown(), "Первые 15 минут · осталось 14:50");
    EXPECT_EQ(deadline(), local_iso_text(T0 + 15min + step));
    EXPECT_EQ(app->reply_progress_state.deadline(), deadline());
    EXPECT_EQ(due_at(T0 + step + 15min - 1s), std::vector<std::string>{});
    EXPECT_EQ(due_at(T0 + step + 15min), (std::vector<std::string>{"A", "B"}));
}

INSTANTIATE_TEST_SUITE_P(, WallClockStep,
                         ::testing::Values(StepCase{"BackOneHour", -1h}, StepCase{"ForwardOneHour", 1h}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DriftCase {
    const char* name;
    std::chrono::seconds per_tick;
    int ticks;
    std::chrono::seconds moved;  // what the clean-up moves by
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class WallClockDrift : public ReplyWindowClockTest, public ::testing::WithParamInterface<DriftCase> {};

// The lead of one tick over the last is what counts: a clock slewed by a
// second or two a tick is never a step, however far it gets in the end.
TEST_P(WallClockDrift, OnlyAStepOfMoreThanAFewSecondsMovesTheCleanUps) {
    const auto& c = GetParam();
    pass(1s);
    for (int i = 0; i < c.ticks; ++i) {
        clock.set_wall(c.per_tick);
        pass(1s);
    }
    EXPECT_EQ(deadline(), local_iso_text(T0 + 15min + c.moved));
    EXPECT_EQ(due_at(T0 + 15min + c.moved - 1s), std::vector<std::string>{});
    EXPECT_EQ(due_at(T0 + 15min + c.moved), (std::vector<std::string>{"A", "B"}));
}

INSTANTIATE_TEST_SUITE_P(, WallClockDrift,
                         ::testing::Values(DriftCase{"TwoSecondsAheadEachTick", 2s, 5, 0s},
                                           DriftCase{"TwoSecondsBehindEachTick", -2s, 5, 0s},
                                           DriftCase{"FiveSecondsOnce", 5s, 1, 0s},
                                           DriftCase{"SixSecondsOnceIsAStep", -6s, 1, -6s}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    int failing_ticks;
    bool moved;  // the step is followed once the journal writes again
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WallClockStepNotWritten : public ReplyWindowClockTest, public ::testing::WithParamInterface<FailureCase> {};

// A journal that refuses the move: the error is reported, the card goes on
// ticking, and the move is tried again on the next ticks, a few times.
TEST_P(WallClockStepNotWritten, IsReportedAndTriedAgainAFewTimes) {
    const auto& c = GetParam();
    std::vector<std::string> reported;
    app->tk->report_error = [&](const std::string& text) { reported.push_back(text); };
    const auto db = app->journal->path();
    sms_test::exec_sql(db, "CREATE TRIGGER refuse BEFORE UPDATE ON batch_cleanup "
                           "BEGIN SELECT RAISE(ABORT, 'диск полон'); END");
    pass(1s);
    clock.set_wall(-1h);
    for (int i = 0; i < c.failing_ticks; ++i) {
        app->tk->set_var(app->reply_timer_var, "");
        pass(1s);
        EXPECT_NE(countdown(), "");
    }
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(c.failing_ticks)) << ::testing::PrintToString(reported);
    if (!reported.empty()) {
        EXPECT_NE(reported.back().find("диск полон"), std::string::npos) << reported.back();
    }
    EXPECT_EQ(deadline(), local_iso_text(T0 + 15min));
    sms_test::exec_sql(db, "DROP TRIGGER refuse");
    pass(1s);
    EXPECT_EQ(reported.size(), static_cast<std::size_t>(c.failing_ticks));
    EXPECT_EQ(deadline(), local_iso_text(T0 + 15min - (c.moved ? 1h : 0h)));
}

INSTANTIATE_TEST_SUITE_P(, WallClockStepNotWritten,
                         ::testing::Values(FailureCase{"OnceThenWritten", 1, true},
                                           FailureCase{"UntilGivenUp", WALL_CLOCK_STEP_ATTEMPTS, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
