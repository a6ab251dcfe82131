#include "sms_app/tk.hpp"

#include <gtest/gtest.h>

#include <tcl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/gui_support.hpp"

using sms_app::tk::Interp;
using sms_app::tk::Obj;
using sms_app::tk::ScopedTimeSource;
using sms_app::tk::TclError;
using sms_app::tk::TimeSource;
using sms_app::tk::from_tcl;
using sms_app::tk::to_tcl;

namespace {

const std::string EMOJI = "\xF0\x9F\x98\x80";        // U+1F600
const std::string EMOJI_TCL = "\xED\xA0\xBD\xED\xB8\x80";  // its surrogate pair

TEST(TkText, ConversionTable) {
    struct Case {
        std::string utf8;
        std::string internal;
    };
    const Case cases[] = {
        {"", ""},
        {"plain [exec x] {$y}", "plain [exec x] {$y}"},
        {"Привет", "Привет"},
        {std::string("a\0b", 3), "a\xC0\x80" "b"},
        {"x" + EMOJI + "y", "x" + EMOJI_TCL + "y"},
        {"\xE2\x80\x94", "\xE2\x80\x94"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_tcl(c.utf8), c.internal);
        EXPECT_EQ(from_tcl(c.internal), c.utf8);
    }
    // Invalid input never reaches Tcl as such.
    EXPECT_EQ(to_tcl("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(to_tcl("\xED\xA0\xBD"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // A lone surrogate from Tcl becomes U+FFFD; 4-byte forms pass through.
    EXPECT_EQ(from_tcl("\xED\xA0\xBD!"), "\xEF\xBF\xBD!");
    EXPECT_EQ(from_tcl(EMOJI), EMOJI);
}

TEST(TkText, CodePoints) {
    EXPECT_EQ(sms_app::tk::code_points(""), 0u);
    EXPECT_EQ(sms_app::tk::code_points("abc"), 3u);
    EXPECT_EQ(sms_app::tk::code_points("Привет"), 6u);
    EXPECT_EQ(sms_app::tk::code_points(EMOJI + EMOJI), 2u);
    EXPECT_EQ(sms_app::tk::code_points("\xFF\xFE"), 2u);
}

class TkTest : public ::testing::Test {
protected:
    Interp tk;
};

// A session with no locale (the C locale) still finds files in folders
// named in Cyrillic, as the program's icon in "~/Мои проекты/smsdesk/build".
// Each test runs in a process of its own, so the locale set here is the one
// Tcl starts with.
TEST(TkFiles, NamesInCyrillicOpenInTheCLocale) {
    // Given back at the end, for the programs later tests of this process start.
    const char* before = std::getenv("LC_ALL");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("LC_ALL", "C", 1);
    struct Restore {
        const std::optional<std::string>& saved;
        ~Restore() { saved ? ::setenv("LC_ALL", saved->c_str(), 1) : ::unsetenv("LC_ALL"); }
    } restore{saved};
    Interp tk;
    sms_test::TempDir dir;
    const auto folder = dir / "Мои проекты";
    std::filesystem::create_directory(folder);
    const auto icon = folder / "значок.png";
    std::filesystem::copy_file(std::filesystem::path(SMS_SOURCE_DIR) / "resources" / "app_icon.png", icon);
    EXPECT_EQ(tk.call({"file", "exists", icon.string()}), "1");
    EXPECT_NO_THROW(tk.call({"image", "create", "photo", "-file", icon.string()}));
    EXPECT_EQ(tk.call({"glob", "-directory", folder.string(), "-tails", "*.png"}), "значок.png");
}

TEST_F(TkTest, DataStaysDataAcrossCalls) {
    sms_test::TempDir dir;
    const std::string marker = (dir / "ran").string();
    const std::string nasty[] = {"[exec touch " + marker + "]", "{", "}", "$x", "\\", "\"", ";",
                                 "a b", "", "\xD0\x98\xD0\xBC\xD1\x8F " + EMOJI};
    tk.eval({"ttk::label", ".l"});
    tk.eval({"ttk::treeview", ".t", "-columns", sms_app::tk::list({"a", "b"})});
    int row = 0;
    for (const auto& text : nasty) {
        tk.eval({".l", "configure", "-text", text});
        EXPECT_EQ(tk.call({".l", "cget", "-text"}), text);
        tk.set_var("sms_value", text);
        EXPECT_EQ(tk.get_var("sms_value"), text);
        const std::string id = std::to_string(row++);
        tk.eval({".t", "insert", "", "end", "-id", id, "-values", sms_app::tk::list({text, "z"})});
        const auto values = tk.strings(tk.eval({".t", "item", id, "-values"}));
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values[0], text);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(TkTest, TextWidgetKeepsNulAndCharactersBeyondBmp) {
    tk.eval({"text", ".m"});
    const std::string text = std::string("a\0b", 3) + EMOJI + "\n\xD0\xAF";
    tk.eval({".m", "insert", "1.0", text});
    EXPECT_EQ(tk.call({".m", "get", "1.0", "end-1c"}), text);
}

TEST_F(TkTest, ListsAndResults) {
    auto font = sms_app::tk::list({"Segoe UI Semibold", 10});
    EXPECT_EQ(font.str(), "{Segoe UI Semibold} 10");
    EXPECT_EQ(tk.call_int({"expr", "6 * 7"}), 42);
    EXPECT_TRUE(tk.call_bool({"string", "equal", "a", "a"}));
    const auto items = tk.call_list({"list", "a b", "{", "c"});
    EXPECT_EQ(items, (std::vector<std::string>{"a b", "{", "c"}));
    EXPECT_THROW(tk.eval({"no_such_command"}), TclError);
    try {
        tk.eval({"error", "Сбой"});
        FAIL();
    } catch (const TclError& e) {
        EXPECT_STREQ(e.what(), "Сбой");
    }
}

TEST_F(TkTest, CommandsTurnExceptionsIntoTclErrors) {
    std::vector<std::string> seen;
    tk.command("::t_echo", [&](const sms_app::tk::Args& args) {
        for (std::size_t i = 1; i < args.size(); ++i) seen.push_back(args[i].str());
        return Obj::text("ok " + EMOJI);
    });
    tk.command("::t_throw", [](const sms_app::tk::Args&) -> Obj { throw std::runtime_error("плохо"); });
    tk.command("::t_throw_int", [](const sms_app::tk::Args&) -> Obj { throw 5; });
    EXPECT_EQ(tk.call({"::t_echo", "[x]", std::string("n\0ul", 4)}), "ok " + EMOJI);
    EXPECT_EQ(seen, (std::vector<std::string>{"[x]", std::string("n\0ul", 4)}));
    try {
        tk.eval({"::t_throw"});
        FAIL();
    } catch (const TclError& e) {
        EXPECT_STREQ(e.what(), "плохо");
    }
    EXPECT_THROW(tk.eval({"::t_throw_int"}), TclError);
    // A Tcl script that catches it sees an ordinary error.
    EXPECT_EQ(tk.call({"catch", "::t_throw"}), "1");
}

TEST_F(TkTest, ErrorsOfWidgetCommandsGoToTheReport) {
    std::vector<std::string> reports;
    tk.report_error = [&](const std::string& text) { reports.push_back(text); };
    int calls = 0;
    tk.command("::t_fail", [&](const sms_app::tk::Args&) -> Obj {
        ++calls;
        throw std::runtime_error("из кнопки");
    });
    tk.eval({"ttk::button", ".b", "-command", "::t_fail"});
    tk.eval({"after", "0", sms_app::tk::list({".b", "invoke"})});
    ASSERT_TRUE(sms_test::pump_until(tk, [&] { return !reports.empty(); }));
    EXPECT_EQ(calls, 1);
    EXPECT_NE(reports[0].find("из кнопки"), std::string::npos);
    // No error dialog was opened.
    EXPECT_EQ(tk.call({"winfo", "children", "."}), ".b");
}

TEST_F(TkTest, TimersFireCancelAndSurviveErrors) {
    std::vector<std::string> reports;
    tk.report_error = [&](const std::string& text) { reports.push_back(text); };
    int fired = 0;
    auto a = tk.after(10, [&] { ++fired; });
    auto b = tk.after(10, [&] { fired += 100; });
    EXPECT_TRUE(tk.pending(a));
    tk.cancel(b);
    EXPECT_FALSE(tk.pending(b));
    tk.after(5, [] { throw std::runtime_error("таймер"); });
    int after_error = 0;
    tk.after(30, [&] { ++after_error; });
    ASSERT_TRUE(sms_test::pump_until(tk, [&] { return after_error == 1; }));
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(tk.pending(a));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "таймер");
    // A handler that re-arms itself keeps going.
    int ticks = 0;
    std::function<void()> tick = [&] {
        ++ticks;
        tk.after(1, tick);
        if (ticks % 2) throw std::runtime_error("tick");
    };
    tk.after(1, tick);
    EXPECT_TRUE(sms_test::pump_until(tk, [&] { return ticks >= 5; }));
}

TEST_F(TkTest, VariablesAndBooleans) {
    tk.set_var("sms_flag", "1");
    EXPECT_TRUE(tk.get_bool_var("sms_flag"));
    tk.eval({"ttk::checkbutton", ".c", "-variable", "sms_flag"});
    tk.eval({".c", "invoke"});
    EXPECT_FALSE(tk.get_bool_var("sms_flag"));
    EXPECT_THROW(tk.get_var("sms_missing"), TclError);
}

TEST_F(TkTest, OnlyTheOwnerThreadMayCall) {
    std::atomic<bool> refused{false};
    std::thread other([&] {
        try {
            tk.get_var("x");  // refused before Tcl is touched
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    other.join();
    EXPECT_TRUE(refused);
}

TEST_F(TkTest, ThemeIsClamAndMainLoopEndsWithTheWindow) {
    EXPECT_EQ(tk.call({"ttk::style", "theme", "use"}), "clam");
    tk.after(20, [&] { tk.eval({"destroy", "."}); });
    tk.main_loop();
    EXPECT_FALSE(tk.main_window_exists());
}

// ---- the event loop's clock ----

using namespace std::chrono_literals;
using std::chrono::system_clock;

const auto T0 = system_clock::from_time_t(1740826800);  // 2025-03-01 11:00:00 UTC

long long clock_ms(Interp& tk) { return tk.call_int({"clock", "milliseconds"}); }
long long ms_of(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The clock is in place before the interpreter arms anything.
class TkClockTest : public ::testing::Test {
protected:
    sms_test::SteppingClock clock{T0};
    ScopedTimeSource source{clock.source()};
    Interp tk;
};

TEST_F(TkClockTest, TimersAndClockGoByTheMonotonicClockWhateverTheWallClockDoes) {
    EXPECT_EQ(clock_ms(tk), ms_of(T0));
    struct Case {
        const char* what;
        system_clock::duration wall_step;
    };
    const Case cases[] = {{"set back an hour", -1h}, {"set forward a day", 24h}};
    long long elapsed_ms = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool fired = false;
        tk.after(1000, [&] { fired = true; });
        clock.advance(400ms);
        clock.set_wall(c.wall_step);
        clock.advance(599ms);
        sms_test::run_pending(tk);
        EXPECT_FALSE(fired) << "fired early";
        clock.advance(1ms);
        sms_test::run_pending(tk);
        EXPECT_TRUE(fired) << "held back";
        elapsed_ms += 1000;
        EXPECT_EQ(clock_ms(tk), ms_of(T0) + elapsed_ms);
    }
}

TEST(TkClock, ASourceGoesBackToTheOneItReplacedWhenItEnds) {
    Interp tk;
    const auto near_real = [&tk] {
        const long long diff = clock_ms(tk) - ms_of(system_clock::now());
        return diff > -600000 && diff < 600000;
    };
    EXPECT_TRUE(near_real());
    {
        sms_test::SteppingClock outer_clock{T0};
        ScopedTimeSource outer{outer_clock.source()};
        {
            sms_test::SteppingClock inner_clock{T0 + 24h};
            ScopedTimeSource inner{inner_clock.source()};
            EXPECT_EQ(clock_ms(tk), ms_of(T0 + 24h));
        }
        outer_clock.advance(5s);
        EXPECT_EQ(clock_ms(tk), ms_of(T0 + 5s));
    }
    EXPECT_TRUE(near_real());
    bool fired = false;
    tk.after(1, [&] { fired = true; });
    EXPECT_TRUE(sms_test::pump_until(tk, [&] { return fired; }));
}

// Wakes the window thread's event loop with an event if it is still waiting
// at the limit, so that a wait gone wrong fails the test instead of holding
// it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit = sms_test::WAIT_LIMIT)
        : _limit(limit), _loop(Tcl_GetCurrentThread()), _thread([this] { _watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(_mutex);
            _over = true;
        }
        _cv.notify_all();
        _thread.join();
    }
    bool barked() const { return _barked; }

private:
    void _watch() {
        std::unique_lock lock(_mutex);
        if (_cv.wait_for(lock, _limit, [this] { return _over; })) return;
        _barked = true;
        auto* event = static_cast<Tcl_Event*>(static_cast<void*>(Tcl_Alloc(sizeof(Tcl_Event))));
        event->proc = [](Tcl_Event*, int) { return 1; };
        event->nextPtr = nullptr;
        Tcl_ThreadQueueEvent(_loop, event, TCL_QUEUE_TAIL);
        Tcl_ThreadAlert(_loop);
    }

    std::atomic<bool> _barked{false};
    std::chrono::milliseconds _limit;
    Tcl_ThreadId _loop;
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _over = false;
    std::thread _thread;
};

// Counts the rounds of the event loop (one wait each).
class LoopRounds {
public:
    LoopRounds() { Tcl_CreateEventSource(&_setup, nullptr, this); }
    ~LoopRounds() { Tcl_DeleteEventSource(&_setup, nullptr, this); }
    int count = 0;

private:
    static void _setup(void* self, int) { ++static_cast<LoopRounds*>(self)->count; }
};

TEST(TkClock, TheLoopWaitsForItsTimersWhenItsClockIsAheadOfTheRealOneOrBehind) {
    // The loop's clock and the system's real-time clock part when the wall
    // clock is set: by a day either way here.
    for (const auto lead : {24h, -24h}) {
        SCOPED_TRACE(lead == 24h ? "ahead" : "behind");
        ScopedTimeSource source{TimeSource{[lead] { return system_clock::now() + lead; },
                                           [] { return std::chrono::steady_clock::now(); }}};
        Interp tk;
        sms_test::run_pending(tk);
        tk.eval({"update"});
        bool fired = false;
        tk.after(200, [&] { fired = true; });
        LoopRounds rounds;
        int most_rounds = 0;  // of one call; other programs on the display may send events, each its own call
        {
            Watchdog watchdog;
            while (!fired && !watchdog.barked()) {
                const int before = rounds.count;
                tk.do_one_event(true);
                most_rounds = std::max(most_rounds, rounds.count - before);
            }
        }
        EXPECT_TRUE(fired) << "the wait outlasted its timer";
        // A wait that ends at once each time spins through thousands.
        EXPECT_LT(most_rounds, 50) << "the loop spun instead of waiting";
    }
}

TEST(TkClock, AWaitUnderWayWhenTheWallClockIsSetBackEndsInTime) {
    Interp tk;
    sms_test::run_pending(tk);
    tk.eval({"update"});
    // The notifier waits for a deadline on the system's real-time clock;
    // setting that clock back a day moves the deadline of the wait under way
    // a day away, as this wait has it.
    const Tcl_Time day{86400, 0};
    // A round lasts until a tick has been handled, and every round after the
    // first begins just after one was: a tick that stops after its first
    // period, or one that comes seldom, leaves a round waiting its day.
    // Events from the display may end a wait as well; only a tick ends a
    // round. The limit of a round is fifty periods of 100 ms: a machine
    // twenty times slower under load still handles a tick well within it,
    // and a tick that came only every ten seconds would take twice as long.
    constexpr auto ROUND_LIMIT = 5s;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto ticks_before = tk.ticks();
        Watchdog watchdog(ROUND_LIMIT);
        while (tk.ticks() == ticks_before && !watchdog.barked()) {
            Tcl_WaitForEvent(&day);
            sms_test::run_pending(tk);
        }
        ASSERT_GT(tk.ticks(), ticks_before) << "no tick ended the wait within the limit";
    }
}

TEST(TkClock, ASleepSleepsItsTimeWhenTheLoopsClockIsBehindTheRealOne) {
    ScopedTimeSource source{TimeSource{[] { return system_clock::now() - 24h; },
                                       [] { return std::chrono::steady_clock::now(); }}};
    Interp tk;  // the clock is Tcl's from here on
    auto slept = std::make_shared<std::promise<void>>();
    auto done = slept->get_future();
    // A sleep that went wrong would not end: it is left behind on its thread.
    std::thread([slept] {
        Tcl_Sleep(50);
        slept->set_value();
    }).detach();
    EXPECT_EQ(done.wait_for(sms_test::WAIT_LIMIT), std::future_status::ready);
}

}  // namespace
