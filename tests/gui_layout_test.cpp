// The window as the common screens show it: every control of the mailing tab
// whole, the message field usable, the connection line readable, column
// headings that fit, Tk's own dialogs in Russian.
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "sms_app/identity.hpp"
#include "tests/gui_support.hpp"

namespace {

using namespace sms_app;
using sms_test::WindowTest;

// A widget's place in root window coordinates, so that rectangles of widgets with different
// parents can be compared directly.
struct Rect {
    long long x, y, width, height;
    // Shared edges count as inside: a child at x 10 with width 20 fits a parent at x 0 with width
    // 30, since 10 + 20 <= 30.
    bool contains(const Rect& r) const {
        return r.x >= x && r.y >= y && r.x + r.width <= x + width && r.y + r.height <= y + height;
    }
};

// Prints in Tk's own geometry form, width x height + x + y, for the failure messages.
std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

class LayoutTest : public WindowTest {
protected:
    Rect rect(const std::string& w) {
        return {tk().call_int({"winfo", "rootx", w}), tk().call_int({"winfo", "rooty", w}),
                tk().call_int({"winfo", "width", w}), tk().call_int({"winfo", "height", w})};
    }
    // The window as the constructor sizes it on a screen of this size: what
    // the full layout asks for, fitted to the screen.
    void show_on_screen(int screen_width, int screen_height) {
        // The wanted size is measured once per test, on a window large enough for the full layout.
        // Later calls must not measure again: by then the window may be in its compact layout,
        // which could ask for a different size.
        if (wanted_width == 0) {
            tk().eval({"wm", "geometry", ".", "1800x1200+0+0"});
            settle_geometry();
            EXPECT_FALSE(app->_compact_layout);
            // The floors apply when the widgets ask for less: a requested width of 1000 still
            // gives 1060, one of 1100 stays 1100.
            wanted_width = std::max<long long>(1060, tk().call_int({"winfo", "reqwidth", "."}));
            wanted_height = std::max<long long>(720, tk().call_int({"winfo", "reqheight", "."}));
        }
        // The real display keeps its size. Only the geometry is computed as if the screen had the
        // given one, so a single display serves for all the sizes.
        tk().eval({"wm", "geometry", ".",
                   center_geometry(screen_width, screen_height, static_cast<int>(wanted_width),
                                   static_cast<int>(wanted_height))});
        settle_geometry();
    }
    // Every control and text of the mailing tab is shown whole: at its full
    // requested size and inside both its parent and the page.
    void expect_every_control_whole(const std::string& where) {
        // Walks the widget tree with a stack of paths, starting from the page itself. Frames are
        // not checked, but they are passed through to reach the controls inside them.
        const std::string page = app->notebook + ".mailing";
        const Rect page_rect = rect(page);
        std::vector<std::string> pending{page};
        int checked = 0;
        while (!pending.empty()) {
            // A copy, since pop_back destroys the element on the stack.
            const std::string w = pending.back();
            pending.pop_back();
            // The children go on the stack before the class test below, otherwise the "continue"
            // for a frame would drop everything inside it.
            for (const auto& child : tk().call_list({"winfo", "children", w})) pending.push_back(child);
            const std::string klass = tk().call({"winfo", "class", w});
            if (klass != "TButton" && klass != "TLabel" && klass != "TCombobox" && klass != "TRadiobutton" &&
                klass != "TCheckbutton" && klass != "TProgressbar")
                continue;
            // Empty "grid info" means that the grid does not manage the label at present. When the
            // warning is shown, the label is checked like the others.
            if (w == app->network_warning_label && tk().call({"grid", "info", w}).empty())
                continue;  // hidden unless addresses clash
            ++checked;
            // A failed ASSERT leaves this helper only; the calling test goes on with its next
            // statement.
            ASSERT_TRUE(tk().call_bool({"winfo", "viewable", w})) << where << ": " << w;
            const Rect r = rect(w);
            // Tk may give a widget less room than it requests and then clips its content, so the
            // actual size is compared with the requested one.
            EXPECT_GE(r.height, tk().call_int({"winfo", "reqheight", w})) << where << ": " << w;
            EXPECT_GE(r.width, tk().call_int({"winfo", "reqwidth", w})) << where << ": " << w;
            const Rect parent = rect(tk().call({"winfo", "parent", w}));
            // Both checks are needed: a control can lie inside a frame that itself runs over the
            // edge of the page.
            EXPECT_TRUE(parent.contains(r)) << where << ": " << w << " " << r << " in " << parent;
            EXPECT_TRUE(page_rect.contains(r)) << where << ": " << w << " " << r << " in page " << page_rect;
        }
        // Guards against an empty pass: if the walk met no known classes, none of the checks above
        // would have run.
        EXPECT_GT(checked, 30) << where;
    }
    // Whole text lines that fit in the message field. The frame is what one side takes, so it is
    // subtracted twice, and the division drops a partly visible line: height 100, frame 10 and
    // line height 18 give (100 - 20) / 18 = 4.
    long long message_lines() {
        const std::string text = app->message_text;
        const long long line = tk().call_int({"font", "metrics", tk().eval({text, "cget", "-font"}), "-linespace"});
        const long long frame = tk().call_int({text, "cget", "-pady"}) + tk().call_int({text, "cget", "-borderwidth"}) +
                                tk().call_int({text, "cget", "-highlightthickness"});
        return (tk().call_int({"winfo", "height", text}) - 2 * frame) / line;
    }
    // Brings the connection line to its long form: two modems connected one after the other, then
    // a signal check. The faked devices must be in place before the ports are refreshed, because
    // the labels chosen below come from that listing.
    void connect_two_modems() {
        // With the address warning shown as well.
        world.conflicts = {"192.168.8.1"};
        world.hilink_urls = {"http://192.168.8.1"};
        world.ports = {{"/dev/ttyUSB0", "/dev/ttyUSB0 — HUAWEI Mobile Connect - 3G Modem"}};
        app->_refresh_ports();
        for (const char* label : {"Huawei HiLink (USB) — 192.168.8.1", "/dev/ttyUSB0 — HUAWEI Mobile Connect - 3G Modem"}) {
            tk().set_var(app->port_var, label);
            // Setting the variable raises no <<ComboboxSelected>> event, so the selection handler
            // is called by hand.
            app->_port_selection_changed();
            // The connection is completed while events are pumped. Waiting for the list to grow by
            // one keeps the second connection from starting before the first has ended.
            const std::size_t before = app->modems.size();
            tk().eval({app->connect_button, "invoke"});
            ASSERT_TRUE(pump_until([&] { return app->modems.size() == before + 1; })) << label;
        }
        // The signal check adds its result to the line.
        tk().eval({app->test_button, "invoke"});
        // Only part of the line is awaited here; its beginning, with the number of modems, is
        // checked once the signal result has arrived.
        ASSERT_TRUE(pump_until([&] { return var(app->connection_status).find("сигнал 80%") != std::string::npos; }));
        ASSERT_EQ(var(app->connection_status).rfind("Подключено модемов: 2 · ", 0), 0u);
        settle_geometry();
    }

    // Size the full layout asks for, filled in by the first show_on_screen; a width of zero means
    // not measured yet.
    long long wanted_width = 0, wanted_height = 0;
};

// A screen size and whether the window is expected to choose its compact layout there.
struct Screen {
    int width, height;
    bool compact;
};
const Screen SCREENS[] = {{1920, 1080, false}, {1366, 768, true}, {1280, 720, true}};

// One window goes through all the sizes from large to small, so the switch to the compact layout
// happens on a live window. The return to 1920x1080 at the end shows that the full layout is
// restored after it.
TEST_F(LayoutTest, TheMailingTabFitsTheCommonScreens) {
    for (const Screen& s : SCREENS) {
        const std::string where = std::to_string(s.width) + "x" + std::to_string(s.height);
        show_on_screen(s.width, s.height);
        EXPECT_EQ(app->_compact_layout, s.compact) << where;
        ASSERT_TRUE(tk().call_bool({"winfo", "viewable", app->message_text})) << where;
        EXPECT_GE(message_lines(), 4) << where;
        expect_every_control_whole(where);
    }
    // On the large screen the tab is laid out as it always was.
    show_on_screen(1920, 1080);
    // The space after the path in the search below matters: without it a container whose name
    // merely begins with this path, such as its child ".mode", would match too.
    const std::string mc = app->notebook + ".mailing.content.right.controls";
    const std::string reply = tk().call({"pack", "info", tk().call({"winfo", "parent", app->reply_progress_bar})});
    EXPECT_NE(reply.find("-in " + mc + " "), std::string::npos) << reply;
    EXPECT_NE(reply.find("-pady {12 0}"), std::string::npos) << reply;
    // "pack slaves" lists the children in packing order, so this also fixes which button comes
    // first.
    EXPECT_EQ(tk().call({"pack", "slaves", mc + ".mode"}), app->send_mode_buttons[0] + " " + app->send_mode_buttons[1]);
    EXPECT_EQ(tk().call({"pack", "info", app->message_text}).find("-pady {10 6}") != std::string::npos, true);
    EXPECT_EQ(cget(app->message_text, "-pady"), "8");
    EXPECT_EQ(cget(".shell", "-padding"), "24 18");
}

TEST_F(LayoutTest, TheMessageFieldTakesTypedTextOnASmallScreen) {
    show_on_screen(1280, 720);
    ASSERT_TRUE(tk().call_bool({"winfo", "viewable", app->message_text}));
    // The focus is granted through the window system and may not come at once, so it is requested
    // again on each poll until Tk reports it.
    ASSERT_TRUE(pump_until([&] {
        tk().eval({"focus", "-force", app->message_text});
        return tk().call({"focus"}) == app->message_text;
    }));
    // Both events are needed: the press makes the text widget insert the letter, and the release
    // is what updates the counter checked below.
    for (const char* key : {"d", "a"}) {
        tk().eval({"event", "generate", app->message_text, "<KeyPress>", "-keysym", key});
        tk().eval({"event", "generate", app->message_text, "<KeyRelease>", "-keysym", key});
    }
    EXPECT_EQ(app->_message_as_typed(), "da");
    // Two letters were typed, hence the counter text for 2.
    EXPECT_EQ(var(app->message_counter), message_counter_text(2));
}

TEST_F(LayoutTest, ALongConnectionLineWrapsAndPushesNothingOut) {
    connect_two_modems();
    // A failed ASSERT in connect_two_modems would not stop this test. This one does, and it makes
    // sure that the warning takes up its row while the sizes are measured.
    ASSERT_TRUE(tk().call_bool({"winfo", "ismapped", app->network_warning_label}));
    const std::string label = app->notebook + ".mailing.connection.status";
    const std::string statistics = app->notebook + ".mailing.connection.statistics";
    for (const Screen& s : SCREENS) {
        const std::string where = std::to_string(s.width) + "x" + std::to_string(s.height);
        show_on_screen(s.width, s.height);
        const Rect line = rect(label), stats = rect(statistics);
        // A label that wraps too late asks for more width than it gets, and one that wraps into
        // too little height asks for more height. Either way the requested size exceeds the actual
        // one.
        EXPECT_GE(line.width, tk().call_int({"winfo", "reqwidth", label})) << where;
        EXPECT_GE(line.height, tk().call_int({"winfo", "reqheight", label})) << where;
        // The right edge of the line may touch the left edge of the statistics but not pass it.
        EXPECT_LE(line.x + line.width, stats.x) << where << ": the line runs under the statistics";
        EXPECT_GE(message_lines(), 4) << where;
        expect_every_control_whole(where);
    }
}

// ---- column headings ----

TEST_F(LayoutTest, EveryColumnHeadingFitsItsWidth) {
    // Headings are measured in the font of the heading style, which need not be that of the
    // table's rows.
    const std::string font = tk().call({"ttk::style", "lookup", "Treeview.Heading", "-font"});
    // The heading's padding, then the raised border the theme draws round it
    // (two pixels a side in "clam").
    const auto padding = tk().call_list({"ttk::style", "lookup", "Treeview.Heading", "-padding"});
    ASSERT_FALSE(padding.empty());
    // A Ttk padding of one or two values uses the first for both left and right; with four values
    // the third is the right side. Padding "8 6", for example, gives a frame of 8 + 8 + 4 = 20
    // pixels.
    const long long left = std::stoll(padding[0]);
    const long long right = std::stoll(padding[padding.size() == 4 ? 2 : 0]);
    const long long frame = left + right + 2 * 2;
    int measured = 0;
    for (const std::string& tree : {app->log_tree, app->modem_tree, app->recipient_tree}) {
        for (const auto& column : tk().call_list({tree, "cget", "-columns"})) {
            const std::string heading = tk().call({tree, "heading", column, "-text"});
            const long long width = tk().call_int({tree, "column", column, "-width"});
            const long long text = tk().call_int({"font", "measure", font, heading});
            // The font family goes into the message because the measured width depends on which
            // font the system really supplied.
            EXPECT_LE(text + frame, width) << tree << " \"" << heading << "\" in "
                                           << tk().call({"font", "actual", font, "-family"});
            ++measured;
        }
    }
    // Columns of the journal, modem and recipient tables, in this order. A table whose column list
    // came back empty would otherwise pass unnoticed.
    EXPECT_EQ(measured, 12 + 11 + 4);
}

// ---- one face ----

// Controls that name no font of their own take Tk's named fonts; they show
// the body text's face, size and weight, not the toolkit's default face.
TEST_F(LayoutTest, EveryControlWithoutItsOwnFontShowsTheBodyFace) {
    const std::string body = tk().call({"ttk::style", "lookup", "TLabel", "-font"});
    // "font actual" resolves a named font or a description to what is really used, so two fonts
    // compare equal however they were specified.
    const auto face = [&](const std::string& font) {
        std::vector<std::string> out;
        for (const char* option : {"-family", "-size", "-weight"})
            out.push_back(tk().call({"font", "actual", font, option}));
        return out;
    };
    const std::vector<std::string> expected = face(body);
    // Menus, tooltips and Tk's own dialogs use these beside the window.
    for (const char* name : {"TkDefaultFont", "TkTextFont", "TkMenuFont", "TkHeadingFont", "TkCaptionFont",
                             "TkSmallCaptionFont", "TkIconFont", "TkTooltipFont"})
        EXPECT_EQ(face(name), expected) << name;

    // Every such control of the window, its add-number dialog, its setup
    // dialog and the drop-down lists of its comboboxes.
    app->_add_number_dialog();
    // Both dialogs stay open during the walk, since it finds only widgets that exist at that
    // moment.
    app->_open_modem_setup();
    const auto dialog = app->modem_setup_dialog;
    ASSERT_NE(dialog, nullptr);
    std::vector<std::string> pending{"."};
    std::map<std::string, int> seen;
    while (!pending.empty()) {
        const std::string w = pending.back();
        pending.pop_back();
        const std::string klass = tk().call({"winfo", "class", w});
        // Ttk builds the drop-down list of a combobox on first use, as a child of the combobox.
        // Asking for it here, before the children are listed, brings its Listbox into the walk.
        if (klass == "TCombobox") tk().eval({"ttk::combobox::PopdownWindow", w});
        for (const auto& child : tk().call_list({"winfo", "children", w})) pending.push_back(child);
        static const std::set<std::string> classes{"TCombobox", "TEntry",  "TSpinbox",    "TRadiobutton",
                                                   "TCheckbutton", "Entry", "Spinbox", "Radiobutton",
                                                   "Checkbutton",  "Listbox", "Menubutton", "TMenubutton"};
        if (!classes.count(klass)) continue;
        // The widget's own font, else its style's.
        std::string font;
        // cget throws for an option the widget does not have; the font then stays empty and the
        // style decides, as it does for an empty -font.
        try {
            font = cget(w, "-font");
        } catch (const tk::TclError&) {
            // Themed buttons have no font option of their own.
        }
        if (font.empty()) {
            // A widget without a style of its own uses the one named after its class, so the class
            // name serves for the lookup.
            std::string style = cget(w, "-style");
            font = tk().call({"ttk::style", "lookup", style.empty() ? klass : style, "-font"});
        }
        EXPECT_EQ(face(font), expected) << w << " (" << klass << ") in " << font;
        ++seen[klass];
    }
    // Without this the test would pass even if the walk never met these classes; the lookup
    // creates a zero entry for one not seen.
    for (const char* klass : {"TCombobox", "TEntry", "TRadiobutton", "TCheckbutton", "Listbox"})
        EXPECT_GT(seen[klass], 0) << klass;
    tk().eval({"destroy", ".add_recipient"});
    // The setup dialog may still be at work on what it started when it opened, so closing waits
    // until it is no longer busy.
    ASSERT_TRUE(pump_until([&] { return !dialog->busy; }, std::chrono::seconds(60)));
    dialog->close();
}

// ---- Tk's own dialogs ----

// Under a plain C locale, before the toolkit starts.
class DialogLocaleTest : public LayoutTest {
protected:
    // Tcl's message catalogue takes its language from the environment when it is loaded. The
    // variables therefore have to change before the base SetUp brings up the window.
    void SetUp() override {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
            // The value is copied into a string here, because the pointer from getenv need not
            // survive the unsetenv that follows.
            if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
            ::unsetenv(name);
        }
        if (const char* v = std::getenv("LANG")) saved.emplace_back("LANG", v);
        ::setenv("LANG", "C.UTF-8", 1);
        LayoutTest::SetUp();
    }
    void TearDown() override {
        ::unsetenv("LANG");
        // Only variables that were set before come back; the others stay unset, as they were.
        for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Texts of the buttons and labels of a dialog window.
    std::vector<std::string> texts(const std::string& window) {
        // The same stack walk as for the layout, over one window and its descendants. The order of
        // the texts carries no meaning, so callers only search in them.
        std::vector<std::string> out, pending{window};
        while (!pending.empty()) {
            const std::string w = pending.back();
            pending.pop_back();
            for (const auto& child : tk().call_list({"winfo", "children", w})) pending.push_back(child);
            const std::string klass = tk().call({"winfo", "class", w});
            if (klass == "TButton" || klass == "Button" || klass == "TLabel" || klass == "Label" ||
                klass == "TCheckbutton")
                out.push_back(tk().call({w, "cget", "-text"}));
        }
        return out;
    }
    // Closes a dialog that a failed check left open, so the test never hangs.
    void close_later(const std::string& window) {
        // The timer fires from whatever event loop is running, including the one inside an open
        // dialog. The path is captured by value because the timer outlives this call, and the
        // dialog has normally gone by then, hence the test for existence.
        tk().after(static_cast<int>(sms_test::WAIT_LIMIT.count()), [this, window] {
            if (tk().call_bool({"winfo", "exists", window})) tk().eval({"destroy", window});
        });
    }
    // Compares whole texts, so a longer caption that merely contains the word does not count.
    static bool has(const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    // Names and former values of the variables SetUp changed, for TearDown to put back.
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(DialogLocaleTest, TheQuestionBoxSpeaksRussianInTheBodyFont) {
    // The toolkit's own dialogs, used here in place of the recording ones that the window has.
    auto real = make_tk_dialogs(tk());
    const std::string box = ".__tk__messagebox";
    std::vector<std::string> seen;
    std::string font;
    // From inside the box's own wait, once it is built.
    sms_test::WhenReady answer(
        tk(), [&] { return tk().call_bool({"winfo", "exists", box + ".no"}); },
        [&] {
            // Texts and font are read before "No" is pressed, as that closes the box and destroys
            // its widgets.
            seen = texts(box);
            font = tk().call({box + ".msg", "cget", "-font"});
            tk().eval({box + ".no", "invoke"});
        });
    close_later(box);
    // False is the answer "No" pressed above. It alone proves little about the texts, which is why
    // they were collected while the box was open.
    EXPECT_FALSE(real->ask_yes_no(APP_NAME, "Очистить весь список получателей?", "."));
    EXPECT_TRUE(has(seen, "Да")) << ::testing::PrintToString(seen);
    EXPECT_TRUE(has(seen, "Нет")) << ::testing::PrintToString(seen);
    EXPECT_TRUE(has(seen, "Очистить весь список получателей?")) << ::testing::PrintToString(seen);
    // The box is to use the font of the labels on the window's cards, so the style is asked
    // instead of a fixed description.
    EXPECT_EQ(font, tk().call({"ttk::style", "lookup", "Card.TLabel", "-font"}));
}

TEST_F(DialogLocaleTest, TheOpenDialogSpeaksRussian) {
    auto real = make_tk_dialogs(tk());
    const std::string dialog = ".__tk_filedialog";
    std::vector<std::string> seen;
    const std::string cancel = dialog + ".contents.f2.cancel";
    // The cancel button stands for the whole dialog being ready: its texts are read as soon as the
    // button exists.
    sms_test::WhenReady answer(
        tk(), [&] { return tk().call_bool({"winfo", "exists", cancel}); },
        [&] {
            seen = texts(dialog);
            // Cancel through the dialog's own button.
            tk().eval({cancel, "invoke"});
        });
    close_later(dialog);
    // Cancelling gives an empty list of files, not an error.
    EXPECT_TRUE(real->open_files("Импорт получателей", {{"CSV", {"*.csv"}}}, ".").empty());
    for (const char* text : {"Открыть", "Отмена", "Каталог:", "Имена файлов:", "Тип файлов:"})
        EXPECT_TRUE(has(seen, text)) << text << " in " << ::testing::PrintToString(seen);
}

}  // namespace
