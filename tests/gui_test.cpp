/*
 * Runs the real Tk window and its start-up in the test process, with fakes standing in for modems,
 * device listing, message boxes and the browser. The window cases change the application's public
 * fields or invoke its widgets, then compare what Tk, the journal, the disk and the recorded boxes
 * report. Slow work comes back as events on the application's queue, so a case triggers an action
 * first and then pumps the event loop until a condition holds. The start-up cases build their own
 * application instead, because the folder or the fake world has to be prepared before the
 * constructor runs.
 */
#include "sms_app/gui.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "sms_app/identity.hpp"
#include "sms_app/modem_setup_gui.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::FakeModem;
using sms_test::WindowTest;

namespace {

// ---- pure helpers ----

TEST(CenterGeometry, FitsAndCentres) {
    // The wanted size fits, so it is kept and only centred: (1920 - 1060) / 2 = 430 and (1080 -
    // 720) / 2 = 180.
    EXPECT_EQ(center_geometry(1920, 1080, 1060, 720), "1060x720+430+180");
    // The height is limited to the screen less 100 pixels, 768 - 100 = 668, which leaves (768 -
    // 668) / 2 = 50 above. The width still fits and is centred at 153.
    EXPECT_EQ(center_geometry(1366, 768, 1060, 720), "1060x668+153+50");
    // Here the width is limited as well, to the screen less 80 pixels: 1024 - 80 = 944, centred at
    // 40.
    EXPECT_EQ(center_geometry(1024, 768, 1060, 720), "944x668+40+50");
    // The limits would give 720x500, below the window's minimum of 880x620, so the minimum wins.
    // Centring would then put x at -40 and y at -10; both become 0, which keeps the title and the
    // left edge reachable.
    EXPECT_EQ(center_geometry(800, 600, 1060, 720), "880x620+0+0");
}

TEST(TooltipPosition, StaysInsideTheScreen) {
    // Both axes hit the far edge, where 8 pixels stay free: 1920 - 300 - 8 = 1612 and 1080 - 60 -
    // 8 = 1012. Unlimited, the hint would start at 1914, 1078.
    EXPECT_EQ(tooltip_position(1900, 1060, 1920, 1080, 300, 60), std::make_pair(1612, 1012));
    // Shows the plain offset from the pointer: 14 to the right and 18 down.
    EXPECT_EQ(tooltip_position(0, 0, 1920, 1080, 300, 60), std::make_pair(14, 18));
    // The hint is wider than the screen, so the right-hand limit is 1920 - 1950 - 8 = -38. The
    // left margin of 8 is applied last and wins, so the start of the text stays visible.
    EXPECT_EQ(tooltip_position(500, 500, 1920, 1080, 1950, 60).first, 8);
    EXPECT_EQ(tooltip_position(100, 200, 1920, 1080, 300, 60), std::make_pair(114, 218));
}

// Keeps the values of the named environment variables and puts them back when the scope ends, also
// when an ASSERT leaves the test early. The environment belongs to the whole process, so without
// this a changed HOME would reach the cases that run later.
class EnvGuard {
public:
    explicit EnvGuard(std::vector<std::string> names) : _names(std::move(names)) {
        for (const auto& n : _names) {
            const char* v = std::getenv(n.c_str());
            // An unset variable is kept as nullopt and an empty one as an empty string. The two
            // must be told apart, or restoring would turn an unset variable into a set one.
            _saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~EnvGuard() {
        for (std::size_t i = 0; i < _names.size(); ++i) {
            // The 1 makes setenv overwrite the value the test left behind.
            if (_saved[i]) ::setenv(_names[i].c_str(), _saved[i]->c_str(), 1);
            else ::unsetenv(_names[i].c_str());
        }
    }

private:
    std::vector<std::string> _names;
    // Runs parallel to _names: entry i holds the value of name i.
    std::vector<std::optional<std::string>> _saved;
};

TEST(DataDir, FollowsXdgDataHomeOnlyWhenAbsolute) {
    // Must come before the first setenv, since it records the values as they are at this point.
    EnvGuard guard({"XDG_DATA_HOME", "HOME"});
    ::setenv("HOME", "/home/op", 1);
    struct Case {
        const char* xdg;  // nullptr: unset
        // Only an absolute path is taken. The relative, empty and unset cases all end in the
        // default folder below HOME.
        const char* expected;
    } cases[] = {{"/data/x", "/data/x/rovan-sms"},
                 {"relative/x", "/home/op/.local/share/rovan-sms"},
                 {"", "/home/op/.local/share/rovan-sms"},
                 {nullptr, "/home/op/.local/share/rovan-sms"}};
    for (const auto& c : cases) {
        if (c.xdg) ::setenv("XDG_DATA_HOME", c.xdg, 1);
        else ::unsetenv("XDG_DATA_HOME");
        // The message needs the fallback text because xdg may be a null pointer, which must not be
        // streamed as a string.
        EXPECT_EQ(_data_dir(), fs::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
    }
    // Without HOME the user database gives the home folder.
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // The start of this path depends on the account that runs the tests, so only the last folder
    // and its parent are compared.
    const fs::path dir = _data_dir();
    EXPECT_EQ(dir.filename(), "rovan-sms");
    EXPECT_EQ(dir.parent_path().filename(), "share");
}

TEST(ResourcePath, NamesTheRealExecutableFolder) {
    // Reading the link under /proc gives the folder of the running binary itself, so the result
    // does not depend on the working directory or on how the program was called.
    EXPECT_EQ(_resource_path("app_icon.png"), fs::canonical("/proc/self/exe").parent_path() / "app_icon.png");
    EXPECT_TRUE(_application_dir().is_absolute());
}

TEST(Identity, TitleAndVersionLabel) {
    EXPECT_EQ(window_title(), "Зельвар - СМС Оповещение (Marvent) \u2014 ver. " SMS_PROJECT_VERSION);
    EXPECT_EQ(version_label(), "ver. " SMS_PROJECT_VERSION);
}

// ---- construction ----

TEST_F(WindowTest, ConstructionShowsTheWindowOnAFreshFolder) {
    // Tk works out sizes when it is idle, so the geometry has to settle before it is read below.
    settle_geometry();
    EXPECT_EQ(tk().call({"wm", "title", "."}), window_title());
    EXPECT_EQ(tk().call({"wm", "minsize", "."}), "880 620");
    EXPECT_EQ(tk().call({".", "cget", "-background"}), "#F4F6F8");
    EXPECT_EQ(tk().call({"wm", "protocol", ".", "WM_DELETE_WINDOW"}), "::sms_on_close");
    EXPECT_EQ(tk().call({"wm", "state", "."}), "normal");
    const int sw = static_cast<int>(tk().call_int({"winfo", "screenwidth", "."}));
    const int sh = static_cast<int>(tk().call_int({"winfo", "screenheight", "."}));
    // The content may ask for more than 1060x720, depending on the fonts of the machine, so the
    // expected size is the larger of the two, worked out from the live window.
    const int want_w = std::max(1060, static_cast<int>(tk().call_int({"winfo", "reqwidth", "."})));
    const int want_h = std::max(720, static_cast<int>(tk().call_int({"winfo", "reqheight", "."})));
    EXPECT_EQ(tk().call({"wm", "geometry", "."}), center_geometry(sw, sh, want_w, want_h));

    const fs::path data = dir.path() / "data";
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. A folder the program creates
    // itself is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(data / "journal.db"));
    EXPECT_EQ(app->storage_dir, data);
    EXPECT_EQ(app->_report_dir(), data / "Log");
    // Naming the report folder does not create it; a start that saves no report leaves none
    // behind.
    EXPECT_FALSE(fs::exists(data / "Log"));
    EXPECT_EQ(app->current_batch_id, "");
    EXPECT_EQ(var(app->stats_sent_var), "Отправлено: 0");
    EXPECT_EQ(var(app->stats_replied_var), "Ответили: 0");
    EXPECT_EQ(var(app->stats_failed_var), "Ошибок: 0");
    // The start lists the devices exactly once.
    EXPECT_EQ(world.listings, 1);
    // No icon beside the test program: the default icon, no message.
    EXPECT_TRUE(dialogs->calls.empty());
}

TEST_F(WindowTest, TimersRunAfterConstruction) {
    // An event put on the queue is handled by the drain within its period.
    app->modem_status_poll_running = true;
    // The case does not call _drain_events itself, so the flag can drop only if the timer set up
    // by the constructor takes the event off the queue.
    app->events->put(event::ModemStatusDone{});
    EXPECT_TRUE(pump_until([&] { return !app->modem_status_poll_running; }));
    app->reply_poll_running = true;
    app->events->put(event::ReplyPollDone{});
    EXPECT_TRUE(pump_until([&] { return !app->reply_poll_running; }));
}

TEST(WindowConstruction, ListsDevicesAfterTheStoresExistWhileHidden) {
    sms_test::TempDir dir;
    sms_test::FakeWorld world;
    bool journal_existed = false;
    // Looks at the disk at the very moment of the listing, which is the only way to prove the
    // order: after the constructor both steps are done. The hook has to be set before the
    // application is built.
    world.on_listing = [&] { journal_existed = fs::exists(dir.path() / "d" / "journal.db"); };
    SmsApplication app(dir.path() / "d", world.services());
    EXPECT_TRUE(journal_existed);
    EXPECT_EQ(world.listings, 1);
}

TEST(WindowConstruction, AnExistingFolderKeepsItsPermissions) {
    sms_test::TempDir dir;
    // The mode is set in a separate step because the one given at creation is reduced by the
    // process's umask, which would make the expected 0755 depend on the machine.
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0755);
    sms_test::FakeWorld world;
    { SmsApplication app(data, world.services()); }
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // Counterpart of the 0700 check on a fresh folder: the program narrows only what it creates
    // and leaves the mode chosen for an existing folder alone.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(WindowConstruction, MissingParentsAreCreated) {
    sms_test::TempDir dir;
    sms_test::FakeWorld world;
    SmsApplication app(dir.path() / "a" / "b" / "data", world.services());
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "data"));
}

// ---- style table ----

TEST_F(WindowTest, StyleTable) {
    struct Row {
        const char* style;
        const char* option;
        const char* value;
    } rows[] = {{"TFrame", "-background", "#F4F6F8"},
                {"Card.TFrame", "-background", "#FFFFFF"},
                {"TLabel", "-foreground", "#17202A"},
                {"TLabel", "-font", "{Segoe UI} 10"},
                {"Card.TLabel", "-background", "#FFFFFF"},
                {"Title.TLabel", "-font", "{Segoe UI Semibold} 20"},
                {"Sub.TLabel", "-foreground", "#627D98"},
                {"Link.TLabel", "-font", "{Segoe UI} 9 underline"},
                {"Accent.TButton", "-background", "#1769E0"},
                {"Accent.TButton", "-foreground", "white"},
                {"Accent.TButton", "-padding", "16 8"},
                {"TButton", "-font", "{Segoe UI} 9"},
                {"Treeview", "-rowheight", "28"},
                {"Treeview", "-fieldbackground", "white"},
                {"Treeview.Heading", "-font", "{Segoe UI Semibold} 9"},
                {"Stat.TLabel", "-foreground", "#1769E0"},
                {"Reply.Horizontal.TProgressbar", "-background", "#16794A"},
                {"Reply.Horizontal.TProgressbar", "-troughcolor", "#E5EDF4"},
                {"Tabless.TNotebook", "-borderwidth", "0"},
                {"Tabless.TNotebook", "-tabmargins", "0 0 0 0"}};
    // The lookups below depend on the active theme, and clam lets these colours take effect on
    // buttons and headings.
    EXPECT_EQ(tk().call({"ttk::style", "theme", "use"}), "clam");
    for (const auto& r : rows)
        EXPECT_EQ(tk().call({"ttk::style", "lookup", r.style, r.option}), r.value) << r.style << " " << r.option;
    // The map gives the raw state list, while the lookup after it shows that Tk resolves the
    // disabled state to the same colour.
    EXPECT_EQ(tk().call({"ttk::style", "map", "Accent.TButton", "-background"}), "active #1259C3 disabled #A8B9CC");
    EXPECT_EQ(tk().call({"ttk::style", "lookup", "Accent.TButton", "-background", "disabled"}), "#A8B9CC");
    // rfind with position 0 can match only at the start, so this is a "starts with" test. A tab
    // laid out from the null element draws nothing.
    EXPECT_EQ(tk().call({"ttk::style", "layout", "Tabless.TNotebook.Tab"}).rfind("null", 0), 0u);
    // The buttons on the white cards stay white, also under the pointer.
    for (const char* style : {"Card.TRadiobutton", "Card.TCheckbutton"})
        for (const char* state : {"", "active", "disabled"})
            EXPECT_EQ(tk().call({"ttk::style", "lookup", style, "-background", state}), "#FFFFFF") << style << state;
    // No tab row: the first page starts at the notebook's top edge.
    settle_geometry();
    // With a visible tab row the page would start well below the top; up to 2 pixels are left for
    // a border.
    EXPECT_LE(tk().call_int({"winfo", "y", app->notebook + ".mailing"}), 2);
}

// ---- frame ----

TEST_F(WindowTest, FrameFooterAndTabs) {
    EXPECT_EQ(cget(app->footer_label, "-text"), "Разработано Quillon");
    EXPECT_EQ(cget(app->footer_label, "-style"), "Link.TLabel");
    EXPECT_EQ(cget(".shell.footer.version", "-text"), "ver. " SMS_PROJECT_VERSION);
    // Stops the test here on a wrong count, since the loop and the colour checks index three
    // buttons.
    ASSERT_EQ(app->_tab_buttons.size(), 3u);
    EXPECT_EQ(tk().call_list({app->notebook, "tabs"}).size(), 3u);
    const char* titles[] = {"Рассылка", "Журнал", "Модемы"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cget(app->_tab_buttons[i], "-text"), titles[i]);
        // The buttons sit side by side at a fixed 100 pixels each, so the third one starts at x =
        // 200. The whole placement is compared, so a relative width or another anchor would show
        // up too.
        EXPECT_EQ(tk().call({"place", "info", app->_tab_buttons[i]}),
                  "-in .shell.tabs -x " + std::to_string(i * 100) + " -relx 0 -y 0 -rely 0 -width 100 -relwidth {} -height 32 -relheight {} -anchor nw -bordermode inside");
    }
    // Reads the four colours from the widget on each call, so it gives the state after the latest
    // tab change. The active pair matters as well: a selected tab must not change its look under
    // the pointer.
    auto colours = [&](int i) {
        return std::vector<std::string>{cget(app->_tab_buttons[i], "-bg"), cget(app->_tab_buttons[i], "-fg"),
                                        cget(app->_tab_buttons[i], "-activebackground"),
                                        cget(app->_tab_buttons[i], "-activeforeground")};
    };
    const std::vector<std::string> selected{"#1769E0", "#FFFFFF", "#1769E0", "#FFFFFF"};
    const std::vector<std::string> other{"#DFE7EF", "#486581", "#C9D8E8", "#102A43"};
    EXPECT_EQ(tk().call_int({app->notebook, "index", "current"}), 0);
    EXPECT_EQ(colours(0), selected);
    EXPECT_EQ(colours(1), other);
    // The second round presses the tab that is already selected. The notebook may send no change
    // event then, and the colours must hold all the same.
    for (int round = 0; round < 2; ++round) {
        tk().eval({app->_tab_buttons[1], "invoke"});
        tk().eval({"update"});  // the notebook's queued <<NotebookTabChanged>>
        EXPECT_EQ(tk().call_int({app->notebook, "index", "current"}), 1);
        EXPECT_EQ(colours(1), selected);
        EXPECT_EQ(colours(0), other);
        EXPECT_EQ(colours(2), other);
    }
    tk().eval({app->_tab_buttons[2], "invoke"});
    EXPECT_EQ(tk().call({app->notebook, "select"}), app->notebook + ".modems");
}

TEST_F(WindowTest, FooterLinkFallsBackToAnInfoBox) {
    const std::string expected = std::string("Откройте сайт в браузере: ") + DEVELOPER_URL;
    // The keys run the same command as the click (key events need the
    // focus, which a window-manager-less display does not give).
    for (const char* sequence : {"<Return>", "<space>", "<Button-1>"})
        EXPECT_EQ(tk().call({"bind", app->footer_label, sequence}), "::sms_open_developer_site") << sequence;
    EXPECT_EQ(cget(app->footer_label, "-takefocus"), "1");
    // The fake browser refuses by default, so this click takes the failure path and leads to the
    // box.
    tk().eval({"event", "generate", app->footer_label, "<Button-1>"});
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].kind, "info");
    EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
    EXPECT_EQ(dialogs->calls[0].text, expected);
    // The address was handed to the opener first; the box is a fallback and does not replace the
    // attempt.
    EXPECT_EQ(world.opened_urls.size(), 1u);
    EXPECT_EQ(world.opened_urls[0], DEVELOPER_URL);
    // A browser that accepts the address: no box.
    dialogs->calls.clear();
    world.browser_works = true;
    app->_open_developer_site();
    EXPECT_TRUE(dialogs->calls.empty());
    // An opener that throws counts as a failure.
    app->services.open_url = [](const std::string&) -> bool { throw std::runtime_error("x"); };
    // The exception must not escape the handler. It ends in the same box as a plain refusal.
    app->_open_developer_site();
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].text, expected);
}

TEST(RealBrowserOpener, ReportsFailureWithoutABrowser) {
    // xdg-open is not installed on the test machines.
    if (std::system("command -v xdg-open >/dev/null 2>&1") == 0) GTEST_SKIP();
    EXPECT_FALSE(open_url_in_browser("https://example.invalid/"));
}

// ---- tooltip ----

TEST_F(WindowTest, TooltipShowsAfterTheDelayAndHides) {
    ASSERT_EQ(app->send_mode_tooltips.size(), 2u);
    ToolTip& tip = *app->send_mode_tooltips[1];
    EXPECT_EQ(tip.widget, app->send_mode_buttons[1]);
    EXPECT_EQ(tip.delay_ms, 400);
    EXPECT_NE(tip.text.find("Каждый подключённый модем"), std::string::npos);

    // Enter and leave quickly: nothing shown, nothing pending.
    tk().eval({"event", "generate", tip.widget, "<Enter>"});
    ASSERT_TRUE(tip._after_id.has_value());
    // Kept by value because leaving the widget resets _after_id, and the timer behind it still has
    // to be checked afterwards. Clearing the field without cancelling the timer would let the hint
    // appear later with the pointer gone.
    const auto scheduled = *tip._after_id;
    tk().eval({"event", "generate", tip.widget, "<Leave>"});
    EXPECT_FALSE(tip._after_id.has_value());
    EXPECT_FALSE(tk().pending(scheduled));
    EXPECT_FALSE(tip._window.has_value());

    // Enter and stay: shown once, beside the pointer, inside the screen.
    tk().eval({"event", "generate", tip.widget, "<Enter>"});
    ASSERT_TRUE(pump_until([&] { return tip._window.has_value(); }));
    const std::string window = *tip._window;
    EXPECT_EQ(tk().call({"wm", "overrideredirect", window}), "1");
    // "-topmost" needs a window manager to be reported back; Xvfb has none.
    EXPECT_EQ(cget(window + ".container.label", "-wraplength"), "360");
    EXPECT_EQ(cget(window + ".container.label", "-text"), tip.text);
    // The requested size of the new window is known only after the idle tasks have run, and the
    // expected position depends on it.
    tk().eval({"update", "idletasks"});
    const auto pointer = tk().call_list({"winfo", "pointerxy", "."});
    // Uses the same function that has its own case above, so this checks what the tooltip feeds
    // into it: the live pointer, screen and hint sizes.
    const auto expected = tooltip_position(
        std::stoi(pointer[0]), std::stoi(pointer[1]), static_cast<int>(tk().call_int({"winfo", "screenwidth", "."})),
        static_cast<int>(tk().call_int({"winfo", "screenheight", "."})),
        static_cast<int>(tk().call_int({"winfo", "reqwidth", window})),
        static_cast<int>(tk().call_int({"winfo", "reqheight", window})));
    // Tk reports the geometry as WxH+X+Y. Only the +X+Y part is searched for, because the size is
    // not the subject here.
    const std::string geometry = tk().call({"wm", "geometry", window});
    EXPECT_NE(geometry.find("+" + std::to_string(expected.first) + "+" + std::to_string(expected.second)),
              std::string::npos)
        << geometry;

    // A second Enter never makes a second hint, also once its delay is over.
    tk().eval({"event", "generate", tip.widget, "<Enter>"});
    // The tooltip may ignore the second Enter or schedule another timer. If it scheduled one, the
    // test waits until it has fired, since a second window could appear only then.
    if (tip._after_id) {
        const auto again = *tip._after_id;
        ASSERT_TRUE(pump_until([&] { return !tk().pending(again); }));
    }
    EXPECT_EQ(tip._window, window);
    // The hint is a child window of its widget, so a duplicate would show as a second child even
    // if _window still named the first.
    EXPECT_EQ(tk().call_list({"winfo", "children", tip.widget}).size(), 1u);

    // A click hides it.
    tk().eval({"event", "generate", tip.widget, "<ButtonPress>", "-button", 1});
    EXPECT_FALSE(tip._window.has_value());
    EXPECT_FALSE(tk().call_bool({"winfo", "exists", window}));
}

// ---- close sequence ----

class CloseTest : public WindowTest {
protected:
    bool closed() { return !app->tk->main_window_exists(); }
    bool wait_closed() { return pump_until([&] { return closed(); }); }
};

TEST_F(CloseTest, EmptyJournalClosesAtOnce) {
    // Returns with the closing flag set and the buttons disabled, before the window is gone. That
    // is why the state of the widgets can still be read below.
    app->_on_close();
    EXPECT_TRUE(app->closing);
    EXPECT_TRUE(app->cancel_event->load());
    EXPECT_EQ(var(app->progress_text), "Сохранение отчётов и очистка журнала перед закрытием…");
    for (const auto& w : {app->send_button, app->connect_button, app->modem_setup_button})
        EXPECT_EQ(cget(w, "-state"), "disabled");
    // A second request while waiting does nothing.
    app->_on_close();
    EXPECT_TRUE(dialogs->calls.empty());
    EXPECT_TRUE(wait_closed());
    // With nothing in the journal there is nothing to archive, so not even the folder is made.
    EXPECT_FALSE(fs::exists(app->_report_dir()));
}

TEST_F(CloseTest, TheWindowManagerRequestGoesToTheCloseSequence) {
    tk().eval({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
    // Runs the Tcl command that the window manager would call, without needing a window manager on
    // the test display.
    tk().eval({"::sms_on_close"});
    EXPECT_TRUE(app->closing);
    EXPECT_TRUE(wait_closed());
}

TEST_F(CloseTest, ArchivesTheJournalAndDisconnectsEveryModem) {
    // The empty last argument gives the batch no report path of its own, so its CSV has to land in
    // the default report folder.
    app->journal->create_batch("b1", "2026-01-01T10:00:00+03:00", "");
    app->journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "m1", 1);
    auto a = std::make_shared<FakeModem>("m1"), b = std::make_shared<FakeModem>("m2");
    b->fail_disconnect = true;  // must not keep the other connected
    auto c = std::make_shared<FakeModem>("m3");
    // The failing modem sits between two working ones in key order, so the third is reached only
    // if the loop carries on after the error.
    app->modems = {{"serial:/dev/a", a}, {"serial:/dev/b", b}, {"serial:/dev/c", c}};
    app->_on_close();
    ASSERT_TRUE(wait_closed());
    EXPECT_EQ(a->disconnects, 1);
    EXPECT_EQ(b->disconnects, 1);
    EXPECT_EQ(c->disconnects, 1);
    // The shutdown disconnects the modems but leaves the table as it was.
    EXPECT_EQ(app->modems.size(), 3u);
    EXPECT_TRUE(app->journal->recent().empty());
    int files = 0;
    for (const auto& e : fs::directory_iterator(app->_report_dir())) {
        ++files;
        EXPECT_EQ(e.path().extension(), ".csv");
    }
    // One batch gives one file.
    EXPECT_EQ(files, 1);
}

TEST_F(CloseTest, RefusedWhileTheSetupDialogIsOpen) {
    // Put in place directly, without going through the setup button. The callback is what clears
    // modem_setup_dialog once the dialog closes.
    app->modem_setup_dialog = std::make_shared<ModemSetupDialog>(*app, app->storage_dir / "hilink_setup.json",
                                                                 [this] { app->_modem_setup_closed(); });
    app->_on_close();
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].kind, "info");
    EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
    EXPECT_EQ(dialogs->calls[0].text, "Сначала завершите настройку и закройте мастер.");
    // The box belongs to the dialog and not to the main window, so it appears over the window the
    // user has to finish.
    EXPECT_EQ(dialogs->calls[0].parent, app->modem_setup_dialog->window());
    EXPECT_FALSE(app->closing);
    close_setup_dialog();
    // The refusal depends on this pointer; once it is null, the same request goes through.
    EXPECT_EQ(app->modem_setup_dialog, nullptr);
    app->_on_close();
    EXPECT_TRUE(wait_closed());
}

TEST_F(CloseTest, DuringAMailingNoKeepsItRunning) {
    // The flag alone makes the window believe a mailing is running. No worker exists, so nothing
    // will end it unless the case does.
    app->sending = true;
    dialogs->yes_no = {false};
    app->_on_close();
    ASSERT_EQ(dialogs->kinds(), std::vector<std::string>{"yesno"});
    EXPECT_EQ(dialogs->calls[0].text,
              "Рассылка ещё выполняется. Остановить её, сохранить CSV-отчёты, очистить журнал программы и закрыть?");
    EXPECT_FALSE(app->close_after_sending);
    EXPECT_FALSE(app->closing);
    // After a "no" the mailing has to go on untouched, so the shared stop signal must not have
    // been raised.
    EXPECT_FALSE(app->cancel_event->load());
}

TEST_F(CloseTest, DuringAMailingYesStopsItAndClosesAfterItsEnd) {
    app->sending = true;
    // No real mailing enabled this button, so it is switched on by hand; otherwise the later check
    // for "disabled" would pass without the code doing anything.
    tk().eval({app->cancel_button, "configure", "-state", "normal"});
    dialogs->yes_no = {true};
    app->_on_close();
    EXPECT_TRUE(app->close_after_sending);
    // The close is only noted in close_after_sending. The shutdown itself waits for the mailing's
    // last event, since results may still arrive until then.
    EXPECT_FALSE(app->closing);
    EXPECT_TRUE(app->cancel_event->load());
    EXPECT_EQ(cget(app->cancel_button, "-state"), "disabled");
    EXPECT_EQ(var(app->progress_text), "Остановка после текущих сообщений…");
    // A further request asks again and changes nothing.
    dialogs->yes_no = {true};
    app->_on_close();
    EXPECT_FALSE(app->closing);
    // No shutdown was begun: a drain pass meanwhile closes nothing.
    app->_drain_events();
    EXPECT_FALSE(closed());
    // Stands for the workers' final message. With close_after_sending set, handling it leads on to
    // the shutdown.
    app->events->put(event::Finished{.sent = 0, .failed = 0, .cancelled = true, .require_confirmation = true});
    ASSERT_TRUE(wait_closed());
    // Only the two questions: no summary box.
    EXPECT_EQ(dialogs->kinds(), (std::vector<std::string>{"yesno", "yesno"}));
}

TEST_F(CloseTest, AMailingThatEndsDuringTheQuestionStillCloses) {
    app->sending = true;
    dialogs->yes_no = {true};
    // Ends the mailing while the question is still open, as an event handled during the box could.
    // No Finished event follows this time, so _on_close has to look at the flag again after the
    // answer; otherwise the window would stay open for good.
    dialogs->on_call = [&] { app->sending = false; };
    app->_on_close();
    EXPECT_TRUE(app->closing);
    EXPECT_TRUE(wait_closed());
}

TEST_F(CloseTest, WaitsForARunningPoll) {
    app->reply_poll_running = true;
    // Two kinds of work are pending at once, a reply poll and a connection attempt, and the window
    // may close only when both have reported back.
    app->connecting_modems.insert("serial:/dev/x");
    app->_on_close();
    // The shutdown's step, as its timer runs it, while the poll runs.
    app->_finish_shutdown();
    EXPECT_FALSE(closed());
    EXPECT_EQ(var(app->progress_text), "Сохранение отчётов и очистка журнала перед закрытием…");
    app->events->put(event::ReplyPollDone{});
    // A failed attempt ends the wait just as a successful one would: what counts is that the key
    // leaves connecting_modems.
    app->events->put(event::ConnectError{.key = "serial:/dev/x", .label = "x", .error = "нет"});
    EXPECT_TRUE(wait_closed());
}

TEST_F(CloseTest, AFailedArchiveCallsTheCloseOffAndASecondCloseSucceeds) {
    const fs::path blocked = dir.path() / "blocked";
    std::ofstream(blocked) << "a file, not a folder";
    // The report's parent folder is an ordinary file, so it can be neither created nor written to.
    // This makes the archive fail even for root, where removed permissions would not.
    app->journal->create_batch("b1", "2026-01-01T10:00:00+03:00", blocked / "report.csv");
    app->journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "m1", 1);
    app->_on_close();
    ASSERT_TRUE(pump_until([&] { return !dialogs->calls.empty(); }));
    EXPECT_FALSE(closed());
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].kind, "error");
    EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
    const std::string& text = dialogs->calls[0].text;
    // Only the fixed start and end are compared. The text between them carries the cause, whose
    // wording may depend on the system.
    EXPECT_EQ(text.rfind("Не удалось сохранить отчёты и очистить журнал:\n", 0), 0u) << text;
    const std::string tail =
        "\n\nПрограмма не закрыта, журнал не удалён. Проверьте доступ к CSV-файлам и повторите закрытие.";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(var(app->progress_text), "Закрытие отменено: журнал сохранён в программе.");
    EXPECT_FALSE(app->closing);
    EXPECT_EQ(cget(app->send_button, "-state"), "normal");
    EXPECT_EQ(cget(app->modem_setup_button, "-state"), "normal");
    // The journal is cleared only after its report is saved, so a failed save must leave the row
    // in place.
    EXPECT_EQ(app->journal->recent().size(), 1u);
    // Remove the cause and close again.
    fs::remove(blocked);
    // The same path is now a folder, so the second attempt can write the batch's report exactly
    // where the first one failed.
    fs::create_directory(blocked);
    app->_on_close();
    ASSERT_TRUE(wait_closed());
    EXPECT_TRUE(fs::exists(blocked / "report.csv"));
    EXPECT_TRUE(app->journal->recent().empty());
}

}  // namespace

namespace {

// The real one-line input dialog, driven from a timer while it waits.
TEST_F(WindowTest, RealInputDialogReturnsTheLineOrNothing) {
    // The window cases otherwise use recorded boxes; this one builds the real Tk dialogs on the
    // same interpreter.
    auto real = make_tk_dialogs(tk());
    // Each step runs from inside the dialog's wait, once it is built.
    const auto built = [&] { return tk().call_bool({"winfo", "exists", ".sms_input.body.cancel"}); };
    {
        // ask_string does not return until the dialog ends, so the typing has to be arranged
        // before the call.
        sms_test::WhenReady type(tk(), built, [&] {
            // Brackets and braces have a meaning in Tcl. Getting them back unchanged shows that
            // the text is passed as a value and never run as a script.
            tk().eval({".sms_input.body.entry", "insert", 0, "Имя [x] {y}"});
            tk().eval({".sms_input.body.ok", "invoke"});
        });
        EXPECT_EQ(real->ask_string("Новый шаблон", "Название шаблона:", "."), "Имя [x] {y}");
    }
    EXPECT_FALSE(tk().call_bool({"winfo", "exists", ".sms_input"}));
    {
        sms_test::WhenReady cancel(tk(), built, [&] {
            EXPECT_EQ(tk().call({"wm", "title", ".sms_input"}), "Новый шаблон");
            EXPECT_EQ(tk().call({".sms_input.body.prompt", "cget", "-text"}), "Название шаблона:");
            tk().eval({".sms_input.body.entry", "insert", 0, "x"});
            // A line has already been typed, so the empty result shows that cancelling drops the
            // input and does not return it.
            tk().eval({"::sms_input_cancel"});
        });
        EXPECT_EQ(real->ask_string("Новый шаблон", "Название шаблона:", "."), std::nullopt);
    }
    // Closing it through the window manager is a cancel too.
    sms_test::WhenReady close(tk(), built,
                              [&] { tk().eval({tk().call({"wm", "protocol", ".sms_input", "WM_DELETE_WINDOW"})}); });
    EXPECT_EQ(real->ask_string("Новый шаблон", "Название шаблона:", "."), std::nullopt);
}

}  // namespace

namespace {

TEST_F(WindowTest, ConnectAndDisconnectThroughTheConnectButton) {
    world.ports = {{"/dev/ttyFAKE0", "/dev/ttyFAKE0 — Последовательный порт"}};
    // Reads the changed list of ports again, since the constructor listed the devices before this
    // port was added.
    app->_refresh_ports();
    EXPECT_EQ(var(app->port_var), "/dev/ttyFAKE0 — Последовательный порт");
    EXPECT_EQ(var(app->connection_status), "Модемы не подключены");
    tk().eval({app->connect_button, "invoke"});
    // The attempt runs in the background: the key stays in connecting_modems until the result is
    // handled, then moves to modems. Keys are the kind and the path joined, here
    // serial:/dev/ttyFAKE0.
    EXPECT_EQ(app->connecting_modems.count("serial:/dev/ttyFAKE0"), 1u);
    EXPECT_EQ(cget(app->connect_button, "-text"), "Подключение…");
    ASSERT_TRUE(pump_until([&] { return app->modems.count("serial:/dev/ttyFAKE0") == 1; }));
    EXPECT_TRUE(app->connecting_modems.empty());
    EXPECT_EQ(cget(app->connect_button, "-text"), "Отключить");
    EXPECT_EQ(cget(app->test_button, "-state"), "normal");
    // Compares only the beginning, as details of the modem may follow the port.
    EXPECT_EQ(var(app->connection_status).rfind("Подключено модемов: 1 · /dev/ttyFAKE0", 0), 0u)
        << var(app->connection_status);
    EXPECT_EQ(tk().call_list({app->modem_tree, "children", ""}), std::vector<std::string>{"serial:/dev/ttyFAKE0"});
    // This extra owner keeps the fake alive once the table drops it, so its disconnect count can
    // still be read below.
    auto modem = std::dynamic_pointer_cast<FakeModem>(app->modems.begin()->second);
    // The same button now disconnects. This happens within the call, so no pumping is needed.
    tk().eval({app->connect_button, "invoke"});
    EXPECT_TRUE(app->modems.empty());
    EXPECT_EQ(modem->disconnects, 1);
    EXPECT_EQ(cget(app->connect_button, "-text"), "Подключить");
}

TEST_F(WindowTest, AMailingRunsOverTheConnectedModems) {
    auto modem = std::make_shared<FakeModem>("/dev/ttyFAKE0");
    // The modem is connected before it goes into the table, because a mailing counts only
    // connected ones.
    modem->connect("/dev/ttyFAKE0", 115200);
    app->modems["serial:/dev/ttyFAKE0"] = modem;
    app->modem_specs.emplace_back("serial:/dev/ttyFAKE0",
                                  SmsApplication::ModemSpec{"/dev/ttyFAKE0 — порт", "serial", "/dev/ttyFAKE0"});
    // The number ends in the current list size, which gives three different phones ending in 0, 1
    // and 2. The names cover an ordinary one, an empty one and one that Tcl would run as a command
    // if it were ever evaluated.
    for (const char* name : {"Иван", "", "[exec x]"}) app->recipients.emplace_back("+7900123456" + std::to_string(app->recipients.size()), name);
    app->_render_recipients();
    // The spaces and the line break around the text are there to be trimmed; the journal rows
    // below have none.
    tk().eval({app->message_text, "insert", "1.0", "  Привет, {имя}!  \n"});
    dialogs->yes_no = {true};
    app->_start_sending();
    ASSERT_EQ(dialogs->kinds(), std::vector<std::string>{"yesno"});
    EXPECT_EQ(dialogs->calls[0].text,
              "Список будет распределён между 1 модемами.\nПолучателей: 3. Всего отправок: 3.\nНачать рассылку?");
    EXPECT_TRUE(app->sending);
    EXPECT_EQ(cget(app->send_button, "-state"), "disabled");
    EXPECT_EQ(cget(app->cancel_button, "-state"), "normal");
    // The sending runs in the background and its results arrive as events, so the end shows only
    // while the loop is pumped.
    ASSERT_TRUE(pump_until([&] { return !app->sending; }));
    EXPECT_EQ(cget(app->send_button, "-state"), "normal");
    EXPECT_EQ(cget(app->port_combo, "-state"), "readonly");
    ASSERT_EQ(dialogs->calls.size(), 2u);
    EXPECT_EQ(dialogs->calls[1].text.rfind("Рассылка завершена.\nОтправлено: 3\nОшибок: 0", 0), 0u)
        << dialogs->calls[1].text;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(app->recipients[i].status, STATUS_SENT);
        EXPECT_EQ(app->recipients[i].confirmation, CONFIRMATION_AWAITED);
        // Rows in the table use the recipient's index as their identifier, so the change of status
        // can be looked up by i.
        const auto values = tk().call_list({app->recipient_tree, "item", std::to_string(i), "-values"});
        EXPECT_EQ(values[2], STATUS_SENT);
    }
    const auto rows = app->journal->batch(app->current_batch_id);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].message(), "Привет, Иван!");
    // An empty name is put in as it is, and the punctuation around the placeholder stays.
    EXPECT_EQ(rows[1].message(), "Привет, !");
    EXPECT_EQ(rows[2].message(), "Привет, [exec x]!");
    EXPECT_EQ(var(app->stats_sent_var), "Отправлено: 3");
    EXPECT_EQ(var(app->progress_text), "Обработано 3 из 3 · отправлено 3 · ошибок 0");
    // The journal view shows the rows as values.
    const auto log_rows = tk().call_list({app->log_tree, "children", ""});
    ASSERT_EQ(log_rows.size(), 3u);
    // The view lists the newest message first, so its top row is the third recipient, while
    // batch() above gave the rows in sending order.
    EXPECT_EQ(tk().call_list({app->log_tree, "item", log_rows[0], "-values"})[1], "[exec x]");
    EXPECT_EQ(fs::exists(app->_report_dir()), true);
}

TEST_F(WindowTest, StartingRefusesWithoutModemRecipientsOrText) {
    // The checks come in a fixed order: modems, recipients, then text. The case satisfies them one
    // at a time, so each call gets exactly one step further.
    app->_start_sending();
    EXPECT_EQ(dialogs->calls.back().text, "Сначала подключите хотя бы один модем.");
    // In the table but not connected: as if there were none.
    auto modem = std::make_shared<FakeModem>();
    app->modems["serial:/dev/x"] = modem;
    app->_start_sending();
    EXPECT_EQ(dialogs->calls.back().text, "Сначала подключите хотя бы один модем.");
    modem->connect("/dev/x", 115200);
    app->_start_sending();
    EXPECT_EQ(dialogs->calls.back().text, "Добавьте хотя бы одного получателя.");
    app->recipients.emplace_back("+79001234567", "");
    // A text made only of spaces and line breaks counts as empty.
    tk().eval({app->message_text, "insert", "1.0", " \n "});
    app->_start_sending();
    EXPECT_EQ(dialogs->calls.back().text, "Укажите текст сообщения.");
    EXPECT_FALSE(app->sending);
}

}  // namespace

// ---- a start that cannot go on ----

namespace start_failures {

// Writes bytes at an offset and leaves the rest of an existing file alone. With at = 100 and 400
// bytes, positions 100 to 499 change and the first 100 stay as they were.
void write_bytes(const fs::path& path, std::string_view bytes, std::streamoff at = 0) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    // Opening for both reading and writing keeps the content but fails when there is no file. The
    // second attempt, for writing only, creates it.
    if (!f) f.open(path, std::ios::binary | std::ios::out);
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Connections a case holds open against the program, closed at the end.
std::vector<sqlite3*>& held_journals() {
    static std::vector<sqlite3*> held;
    return held;
}

}  // namespace start_failures

// Each case prepares a data folder that the start cannot use, then checks three things: the
// exception, the one box shown before it, and that the folder's content is the same as before.
TEST(WindowConstruction, AStartThatCannotGoOnShowsWhyAndChangesNothing) {
    using namespace start_failures;
    using sms_test::folder_contents;
    struct Case {
        const char* what;
        // Runs on an existing, empty data folder before the snapshot is taken, so its own files
        // count as the state to preserve.
        std::function<void(const fs::path& data)> prepare;
        const char* step;
        const char* cause;
        const char* file;  // in the data folder: the one the cause names
    } cases[] = {
        {"not a journal",
         [](const fs::path& data) { write_bytes(data / "journal.db", std::string(4096, 'x')); },
         "Не удалось открыть журнал программы.", "файл повреждён или не является журналом программы", "journal.db"},
        {"a damaged journal",
         [](const fs::path& data) {
             { Journal journal(data / "journal.db"); journal.create_batch("b1", "2026-01-01T10:00:00+03:00", ""); }
             // The schema table's page, past the file header.
             write_bytes(data / "journal.db", std::string(400, '\xFF'), 100);
         },
         "Не удалось открыть журнал программы.", "файл повреждён или не является журналом программы", "journal.db"},
        {"a folder where the journal should be",
         [](const fs::path& data) { fs::create_directory(data / "journal.db"); }, "Не удалось открыть журнал программы.",
         "на месте файла находится папка", "journal.db"},
        {"a journal held by another program",
         [](const fs::path& data) {
             { Journal journal(data / "journal.db"); }
             // A second connection in the same process is enough to stand for another program,
             // since SQLite locks connections against each other.
             sqlite3* holder = nullptr;
             ASSERT_EQ(sqlite3_open(data.string().append("/journal.db").c_str(), &holder), SQLITE_OK);
             // Held until the end of the test: the start waits its busy time out first.
             ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr,
                                    nullptr),
                       SQLITE_OK);
             held_journals().push_back(holder);
         },
         "Не удалось открыть журнал программы.", "файл занят другой программой", "journal.db"},
        // Whether a templates file is there at all cannot be told through a
        // loop of links, so there is nothing to keep aside and load instead.
        {"a templates file that is a link to itself",
         [](const fs::path& data) {
             { Journal journal(data / "journal.db"); journal.create_batch("b1", "2026-01-01T10:00:00+03:00", ""); }
             // The link's target is its own name in the same folder, so resolving it never reaches
             // a file.
             fs::create_symlink("templates.json", data / "templates.json");
         },
         "Не удалось открыть файл шаблонов.", "ссылка на месте файла или петля из ссылок", "templates.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sms_test::TempDir dir;
        const fs::path data = dir.path() / "data";
        fs::create_directory(data);
        c.prepare(data);
        // Taken after the preparation and before the start. It covers the whole temporary folder,
        // so files put beside the data folder would be noticed too.
        const auto before = folder_contents(dir.path());
        sms_test::FakeWorld world;
        try {
            SmsApplication app(data, world.services());
            ADD_FAILURE() << "the window started";
            continue;
        } catch (const StartError& e) {
            // The exception has to begin with the same step that the box names.
            EXPECT_EQ(std::string(e.what()).rfind(c.step, 0), 0u) << e.what();
        }
        ASSERT_EQ(world.dialogs->calls.size(), 1u);
        const auto& box = world.dialogs->calls[0];
        EXPECT_EQ(box.kind, "error");
        EXPECT_EQ(box.title, APP_NAME);
        // The box has three parts: the step that failed, the cause with the full path of the file,
        // and the data folder.
        EXPECT_EQ(box.text, std::string(c.step) + "\n\nПричина: " + c.cause + ": " + (data / c.file).string() +
                                "\n\nПапка данных: " + data.string());
        // The start stopped before it reached the devices.
        EXPECT_EQ(world.listings, 0);
        auto after = folder_contents(dir.path());
        after.erase("data/smsdesk.lock");  // the lock is the one file a start may make
        EXPECT_EQ(after, before);
        // Released only now, because the lock has to last through the start and the comparison.
        // Emptying the list keeps the next case from closing the same connections twice.
        for (sqlite3* held : held_journals()) sqlite3_close(held);
        held_journals().clear();
    }
}

TEST(WindowConstruction, AFileWhereTheDataFolderShouldBeIsShownAndStopsStartUp) {
    sms_test::TempDir dir;
    std::ofstream(dir / "data") << "x";
    sms_test::FakeWorld world;
    // The exception comes after the box, so the caller learns of the failure and the user has
    // already seen the reason.
    EXPECT_THROW(SmsApplication(dir.path() / "data", world.services()), StartError);
    ASSERT_EQ(world.dialogs->calls.size(), 1u);
    // The expected text is built with the program's own function, so this pins the step and the
    // cause; the layout is spelled out in the case table above.
    EXPECT_EQ(world.dialogs->calls[0].text,
              start_failure_text("Не удалось подготовить папку данных программы.",
                                 "не удалось создать папку данных: на месте папки находится файл: " +
                                     (dir.path() / "data").string(),
                                 dir.path() / "data"));
    EXPECT_EQ(world.listings, 0);  // nothing after the folder step ran
}

TEST(WindowConstruction, ASecondCopyOnTheSameFolderIsRefusedUntilTheFirstEnds) {
    using namespace start_failures;
    using sms_test::folder_contents;
    sms_test::TempDir dir;
    const fs::path data = dir.path() / "data";
    sms_test::FakeWorld first_world;
    // Held by pointer so that the first copy can be ended in the middle of the test, which is what
    // gives the folder free.
    auto first = std::make_unique<SmsApplication>(data, first_world.services());
    first->journal->create_batch("b1", "2026-01-01T10:00:00+03:00", "");
    first->journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "/dev/ttyUSB0", 1);
    // Taken while the first copy is running, so its lock and journal are part of what the second
    // start must leave alone.
    const auto before = folder_contents(dir.path());

    sms_test::FakeWorld second_world;
    EXPECT_THROW(SmsApplication(data, second_world.services()), StartError);
    ASSERT_EQ(second_world.dialogs->calls.size(), 1u);
    // A running copy is a warning and not an error: nothing is broken, and the text sends the user
    // to the open window.
    EXPECT_EQ(second_world.dialogs->calls[0].kind, "warning");
    EXPECT_EQ(second_world.dialogs->calls[0].title, APP_NAME);
    EXPECT_EQ(second_world.dialogs->calls[0].text,
              "Программа уже запущена. Перейдите в её окно: две копии не могут работать с одним журналом.\n\n"
              "Папка данных: " + data.string());
    EXPECT_EQ(second_world.listings, 0);
    EXPECT_EQ(folder_contents(dir.path()), before);
    // The first copy's journal still works after the refusal.
    EXPECT_EQ(first->journal->recent().size(), 1u);

    // Another folder is another journal: no conflict.
    sms_test::FakeWorld other_world;
    EXPECT_NO_THROW(SmsApplication(dir.path() / "other", other_world.services()));

    // Destroying the first copy releases the folder. The files it leaves there must not block the
    // next start.
    first.reset();
    sms_test::FakeWorld third_world;
    EXPECT_NO_THROW(SmsApplication(data, third_world.services()));
    EXPECT_TRUE(third_world.dialogs->calls.empty());
}
