#include "sms_app/tk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/gui_support.hpp"

using sms_app::tk::Interp;
using sms_app::tk::Obj;
using sms_app::tk::TclError;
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

}  // namespace
