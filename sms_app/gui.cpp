// The window shell: start-up, folders, style table, frame, tab bar, footer,
// tooltip and the close sequence.
#include "sms_app/gui.hpp"
#include "sms_app/incoming.hpp"

#include <fontconfig/fontconfig.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include "sms_app/identity.hpp"
#include "sms_app/modem_setup_gui.hpp"

namespace sms_app {

namespace fs = std::filesystem;
using tk::list;

// ---- folders ----

fs::path _data_dir() {
    // An empty or relative XDG_DATA_HOME counts as unset, so the folder never depends on the
    // directory the program was started from. With XDG_DATA_HOME=/srv/d the result is
    // /srv/d/rovan-sms; with it unset and HOME=/home/u it is /home/u/.local/share/rovan-sms.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        std::string home;
        // An empty HOME is treated like a missing one, and the password database is asked instead.
        if (const char* h = std::getenv("HOME"); h && *h) {
            home = h;
        } else {
            struct passwd pw {};
            struct passwd* found = nullptr;
            std::vector<char> buffer(16384);
            // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are
            // tested. pw_dir points into `buffer`, so it is copied into `home` before the buffer
            // goes out of scope.
            if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
                found->pw_dir && *found->pw_dir)
                home = found->pw_dir;
        }
        // During start-up this is caught in _construct_after_toolkit while storage_dir is still
        // empty, so the error box names the data folder as undefined.
        if (home.empty()) throw std::runtime_error("не удалось определить домашнюю папку пользователя");
        base = fs::path(home) / ".local" / "share";
    }
    return base / "rovan-sms";
}

// /proc/self/exe leads to the real binary, so files beside it are found when the program is
// started through a link or from another directory. canonical throws filesystem_error on failure;
// _set_icon catches that as std::system_error.
fs::path _application_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

fs::path _resource_path(const std::string& name) { return _application_dir() / name; }

// Meaningful only once _construct_after_toolkit has set storage_dir; before that the result would
// be the relative path "Log".
fs::path SmsApplication::_report_dir() const { return storage_dir / "Log"; }

// Must run before the interpreter is created, because Tcl and Tk look up their script libraries
// while they initialise. An existing value of either variable is overwritten, but only when the
// matching folder lies beside the binary; otherwise the environment stays as it was.
void set_toolkit_library_paths() {
    std::error_code ec;
    const fs::path dir = fs::canonical("/proc/self/exe", ec).parent_path();
    // On failure canonical returns an empty path, and dir / "tcl" would then be looked up in the
    // current directory, so nothing is set.
    if (ec) return;
    if (fs::is_directory(dir / "tcl", ec)) ::setenv("TCL_LIBRARY", (dir / "tcl").c_str(), 1);
    if (fs::is_directory(dir / "tk", ec)) ::setenv("TK_LIBRARY", (dir / "tk").c_str(), 1);
}

namespace {

// Beside the journal; held by the running copy.
constexpr const char* INSTANCE_LOCK_FILE = "smsdesk.lock";

// Missing parents with default permissions, the folder itself 0700; an
// existing folder is accepted as it is.
void make_data_folder(const fs::path& dir) {
    // A bare relative name has no parent path, and create_directories is skipped for it.
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
    // The mode is given to mkdir itself, so the folder is never open to other users, not even
    // between creation and a later chmod. The umask can only take bits away from 0700.
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    // Saved at once, since the is_directory call below may change errno.
    const int error = errno;
    // is_directory follows links, so a link to a folder is accepted as well.
    if (error == EEXIST && fs::is_directory(dir)) return;
    // When something other than a folder has the name, ENOTDIR replaces EEXIST: the user is told
    // what is wrong with the path, not merely that it exists.
    throw fs::filesystem_error("не удалось создать папку данных", dir,
                               std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
}

}  // namespace

// The window asks for "Segoe UI" and "Segoe UI Semibold", and its pixel
// geometry (column widths, wrap lengths, the 1060 x 720 start size) is drawn
// for those faces at 96 dpi. Where they are missing, PT Sans stands in: it
// has Cyrillic and widths close to Segoe's, where the default sans face is
// far wider and cuts the column headings. The semibold request comes out
// bold (PT Sans has no semibold). Both are sized at 96 dpi, as Segoe is on a
// desktop at 100 %, so text keeps the proportions of that geometry whatever
// resolution the X server reports (Xvfb says 100 dpi, many laptops more).
void prefer_font_substitutes() {
    // The substitute is appended, not prepended, so an installed Segoe face still wins. The strong
    // binding ranks PT Sans as if the program had asked for it, ahead of the weakly bound default
    // families. The semibold name is a family of its own to fontconfig, so it needs a second rule.
    static const char* const rules =
        "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig>"
        "<match target=\"pattern\"><test name=\"family\"><string>Segoe UI</string></test>"
        "<edit name=\"family\" mode=\"append\" binding=\"strong\"><string>PT Sans</string></edit>"
        "<edit name=\"dpi\" mode=\"assign\"><double>96</double></edit></match>"
        "<match target=\"pattern\"><test name=\"family\"><string>Segoe UI Semibold</string></test>"
        "<edit name=\"family\" mode=\"append\" binding=\"strong\"><string>PT Sans</string></edit>"
        "<edit name=\"weight\" mode=\"assign\"><const>bold</const></edit>"
        "<edit name=\"dpi\" mode=\"assign\"><double>96</double></edit></match>"
        "</fontconfig>";
    static std::once_flag once;
    // The rules go into the configuration shared by the whole process, so a second window must not
    // add them again. FcFalse keeps a parsing failure silent; the program then runs with whatever
    // faces fontconfig picks.
    std::call_once(once, [] {
        if (FcConfig* config = FcConfigGetCurrent())
            FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rules), FcFalse);
    });
}

// ---- geometry ----

std::string center_geometry(int screen_width, int screen_height, int width, int height) {
    // The window shrinks to leave 80 pixels of width and 100 of height free, but not below 880 x
    // 620, the minimum size set on the root window. For 1060 x 720 on a 1366 x 768 screen the
    // width stays 1060, the height becomes 668, and the result is "1060x668+153+50".
    width = std::min(width, std::max(880, screen_width - 80));
    height = std::min(height, std::max(620, screen_height - 100));
    // On a screen smaller than the window the centred offset would be negative. Zero keeps the top
    // left corner visible and lets the right and bottom edges run over.
    const int x = std::max(0, (screen_width - width) / 2);
    const int y = std::max(0, (screen_height - height) / 2);
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
}

std::pair<int, int> tooltip_position(int pointer_x, int pointer_y, int screen_width,
                                     int screen_height, int hint_width, int hint_height) {
    // The offset puts the hint below and to the right of the pointer; the two min calls then pull
    // it back inside the screen with an 8 pixel margin. With the pointer at 1900,500 on a 1920 x
    // 1080 screen, a 200 x 60 hint moves from 1914,518 to 1712,518.
    int x = pointer_x + 14;
    int y = pointer_y + 18;
    x = std::min(x, screen_width - hint_width - 8);
    y = std::min(y, screen_height - hint_height - 8);
    // The lower bound is applied last, so a hint too large for the screen is cut on the right or
    // at the bottom, and its text still begins in view.
    return {std::max(8, x), std::max(8, y)};
}

// ---- tooltip ----

namespace {
// Numbers are not reused, so each tooltip registers Tcl commands of its own and does not replace
// those of another.
int next_tooltip = 0;
}

ToolTip::ToolTip(tk::Interp& tk, std::string widget_, std::string text_, int delay)
    : widget(std::move(widget_)), text(std::move(text_)), delay_ms(delay), _tk(tk),
      _command("::sms_tooltip_" + std::to_string(next_tooltip++)) {
    // Both commands capture `this`, so the object must stay at its address until the destructor
    // has deleted them, and the interpreter must outlive it.
    _tk.command(_command + "_enter", [this] { _schedule(); });
    _tk.command(_command + "_leave", [this] { _hide(); });
    // The leading "+" adds the script to the widget's existing binding for the event instead of
    // replacing it.
    _tk.eval({"bind", widget, "<Enter>", "+" + _command + "_enter"});
    _tk.eval({"bind", widget, "<Leave>", "+" + _command + "_leave"});
    // A press hides a visible hint and also cancels a pending one; the hint comes back only after
    // the pointer enters the widget again.
    _tk.eval({"bind", widget, "<ButtonPress>", "+" + _command + "_leave"});
}

// The pending timer captures `this`, so it is cancelled first. Errors from deleting the commands
// are swallowed, because a destructor must not throw.
ToolTip::~ToolTip() {
    _cancel_scheduled();
    try {
        _tk.delete_command(_command + "_enter");
        _tk.delete_command(_command + "_leave");
    } catch (...) {
    }
}

// Cancelling first keeps at most one timer per tooltip, even if <Enter> arrives twice without a
// <Leave>.
void ToolTip::_schedule() {
    _cancel_scheduled();
    _after_id = _tk.after(delay_ms, [this] { _show(); });
}

void ToolTip::_cancel_scheduled() {
    if (_after_id) {
        _tk.cancel(*_after_id);
        _after_id.reset();
    }
}

void ToolTip::_show() {
    // The timer has just fired, so its id is dropped; _cancel_scheduled must not cancel an id that
    // is no longer pending.
    _after_id.reset();
    // The widget may have been destroyed during the delay, and a hint already on screen must not
    // be created a second time under the same path.
    if (_window || !_tk.call_bool({"winfo", "exists", widget})) return;
    const std::string window = widget + ".sms_tip";
    _tk.eval({"toplevel", window});
    // The window manager neither decorates nor places such a window, so the position computed
    // below is the one used.
    _tk.eval({"wm", "overrideredirect", window, 1});
    _tk.eval({"wm", "attributes", window, "-topmost", 1});
    const std::string container = window + ".container";
    // The one pixel of padding around the white label lets the blue background show through as a
    // border.
    _tk.eval({"frame", container, "-background", "#1769E0", "-padx", 1, "-pady", 1});
    _tk.eval({"pack", container});
    _tk.eval({"label", container + ".label", "-text", text, "-justify", "left", "-wraplength", 360,
              "-background", "#FFFFFF", "-foreground", "#17202A", "-font", list({"Segoe UI", 9}), "-padx", 10, "-pady", 8});
    _tk.eval({"pack", container + ".label"});
    // The requested size of the new window is known only after Tk has done its pending layout.
    // Only idle work runs here, so no <Leave> can arrive halfway through the build.
    _tk.eval({"update", "idletasks"});
    const auto pointer = _tk.call_list({"winfo", "pointerxy", widget});
    // An answer of any other length counts as the pointer at 0,0, which puts the hint at 14,18.
    const int px = pointer.size() == 2 ? std::stoi(pointer[0]) : 0;
    const int py = pointer.size() == 2 ? std::stoi(pointer[1]) : 0;
    const auto [x, y] = tooltip_position(
        px, py, static_cast<int>(_tk.call_int({"winfo", "screenwidth", widget})),
        static_cast<int>(_tk.call_int({"winfo", "screenheight", widget})),
        static_cast<int>(_tk.call_int({"winfo", "reqwidth", window})),
        static_cast<int>(_tk.call_int({"winfo", "reqheight", window})));
    _tk.eval({"wm", "geometry", window, "+" + std::to_string(x) + "+" + std::to_string(y)});
    _window = window;
}

void ToolTip::_hide() {
    _cancel_scheduled();
    if (_window) {
        // The member is cleared before any Tcl call, so the tooltip counts as hidden even if
        // destroying fails. The existence test is needed because the hint is a child of the widget
        // and Tk destroys it along with the widget.
        const std::string window = *_window;
        _window.reset();
        if (_tk.call_bool({"winfo", "exists", window})) _tk.eval({"destroy", window});
    }
}

// ---- the window: construction ----

SmsApplication::SmsApplication(std::optional<fs::path> dir) : services(Services::real()) {
    _construct(std::move(dir));
}

SmsApplication::SmsApplication(std::optional<fs::path> dir, Services s) : services(std::move(s)) {
    _construct(std::move(dir));
}

// Tooltip destructors still call the interpreter, so they are run here explicitly, as is the
// dialog's, while `tk` is alive; the order in which the members are declared then does not matter.
SmsApplication::~SmsApplication() {
    send_mode_tooltips.clear();
    modem_setup_dialog.reset();
}

void SmsApplication::_construct(std::optional<fs::path> dir) {
    // 1. The toolkit; this object stands for its root window ".".
    prefer_font_substitutes();
    // The font rules are loaded before this point so that they are in force when Tk first looks up
    // a face.
    tk = std::make_unique<tk::Interp>();
    // Dialogs supplied by the caller take precedence over the Tk ones. The member is set before
    // the try block because _fail_start shows its message through it.
    dialogs = services.dialogs ? services.dialogs : std::shared_ptr<Dialogs>(make_tk_dialogs(*tk));
    // From here on the display is open: a failure is shown, not only reported.
    try {
        _construct_after_toolkit(std::move(dir));
    } catch (const StartError&) {
        // A StartError has already been through its message box, so it passes on unchanged and the
        // user does not see a second one.
        throw;
    } catch (...) {
        _fail_start("Не удалось запустить программу.");
    }
}

void SmsApplication::_construct_after_toolkit(std::optional<fs::path> dir) {
    // Done first, so that even an error box from the earliest later step has the right language
    // and font.
    _configure_toolkit_dialogs();
    // 2-6.
    tk->eval({"wm", "withdraw", "."});
    tk->eval({"wm", "title", ".", window_title()});
    tk->eval({"wm", "minsize", ".", 880, 620});
    tk->eval({".", "configure", "-background", "#F4F6F8"});
    // Replaces Tk's default of destroying the window at once, so that the reports can be saved
    // first.
    tk->eval({"wm", "protocol", ".", "WM_DELETE_WINDOW", _cmd("on_close", [this] { _on_close(); })});
    // 7.
    _set_icon();
    // 8-9.
    try {
        // Assigned before the folder is created, so that a failure message can name the path.
        storage_dir = dir ? *dir : _data_dir();
        make_data_folder(storage_dir);
        // The lock is taken before the journal is opened, and the member holds it while this
        // object lives. A null result means another holder; any other failure throws and ends in
        // the handler below.
        _instance_lock = try_lock_file(storage_dir / INSTANCE_LOCK_FILE);
    } catch (...) {
        _fail_start("Не удалось подготовить папку данных программы.");
    }
    if (!_instance_lock) {
        // The other copy archives and empties this journal when it closes,
        // and polls the same modems: a second one would lose its rows.
        try {
            // A message that cannot be shown must not hide the real outcome, so its failure is
            // dropped and the StartError below is thrown regardless.
            _show(MessageKind::warning, already_running_text(storage_dir));
        } catch (...) {
        }
        throw StartError("программа уже запущена с папкой данных " + storage_dir.string());
    }
    // 10-11.
    try {
        journal = std::make_shared<Journal>(storage_dir / "journal.db");
    } catch (...) {
        _fail_start("Не удалось открыть журнал программы.");
    }
    try {
        templates = std::make_unique<TemplateStore>(storage_dir / "templates.json");
    } catch (...) {
        _fail_start("Не удалось открыть файл шаблонов.");
    }
    // 12.
    recipients.clear();
    port_map.clear();
    modems.clear();
    modem_specs.clear();
    connecting_modems.clear();
    events = std::make_shared<EventQueue>();
    cancel_event = std::make_shared<std::atomic<bool>>(false);
    sending = close_after_sending = closing = false;
    reply_poll_running = modem_status_poll_running = false;
    modem_status_cache.clear();
    // 13-15.
    current_batch_id = journal->latest_batch_id();
    reply_progress_state = ReplyProgress(0, 0, false, "");
    hilink_conflicts.clear();
    modem_setup_dialog.reset();
    // 16-20.
    _configure_style();
    // The widgets must exist before the refresh calls below fill them. Interrupted mailings are
    // dealt with ahead of the log and the statistics, so the first display already includes
    // whatever that step changed.
    _build_ui();
    _close_interrupted_mailings();
    _refresh_ports();
    _refresh_log();
    _refresh_stats();
    // 21-24.
    tk->eval({"update", "idletasks"});
    // The requested size is correct only after the idle update above. Contents asking for 1100 x
    // 700 give a window of 1100 x 720, which _center_window may still reduce to fit the screen.
    const int width = std::max(1060, static_cast<int>(tk->call_int({"winfo", "reqwidth", "."})));
    const int height = std::max(720, static_cast<int>(tk->call_int({"winfo", "reqheight", "."})));
    _center_window(width, height);
    // The window has been withdrawn since the start of this method and appears only now, complete
    // and in place; a failed start never shows it.
    tk->eval({"wm", "deiconify", "."});
    // 25.
    _every(100, 100, &SmsApplication::_drain_events);
    _every(5000, 10000, &SmsApplication::_reply_poll_tick);
    _every(1000, 10000, &SmsApplication::_modem_status_tick);
    _every(1000, 1000, &SmsApplication::_reply_indicator_tick);
}

std::string start_failure_text(const std::string& step, const std::string& cause, const fs::path& data_dir) {
    return step + "\n\nПричина: " + cause + "\n\nПапка данных: " +
           (data_dir.empty() ? std::string("не определена") : data_dir.string());
}

std::string already_running_text(const fs::path& data_dir) {
    return "Программа уже запущена. Перейдите в её окно: две копии не могут работать с одним журналом.\n\n"
           "Папка данных: " + data_dir.string();
}

// Call it only from a catch handler: it reads the current exception, and rethrowing a null one is
// undefined. The cause goes out in two forms, a multi-line text for the message box and a one-line
// report inside the StartError.
void SmsApplication::_fail_start(const std::string& step) {
    const std::exception_ptr error = std::current_exception();
    std::string report = step;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        report += " " + error_report(e);
    } catch (...) {
        report += " неизвестная ошибка";
    }
    if (!storage_dir.empty()) report += "; папка данных: " + storage_dir.string();
    try {
        _show(MessageKind::error, start_failure_text(step, error_text(error), storage_dir));
    } catch (...) {
        // The report on standard error still tells.
    }
    throw StartError(report);
}

void SmsApplication::_every(int first_ms, int period_ms, void (SmsApplication::*target)()) {
    // Built from one-shot timers, so runs of one target never overlap. With a period of 10000 and
    // a target that takes 3 seconds, runs start about 13 seconds apart.
    tk->after(first_ms, [this, period_ms, target] {
        // Once the window is gone, the chain ends here without arming another timer.
        if (_destroyed || !tk->main_window_exists()) return;
        // The next run is armed once this one has ended, whatever it threw:
        // a modal box opened by the target holds the next run back instead
        // of nesting it inside the box's event loop.
        struct Rearm {
            SmsApplication* app;
            int period;
            void (SmsApplication::*target)();
            ~Rearm() {
                try {
                    // The target may have closed the window, so the test is repeated. Exceptions
                    // stop here because this destructor may run while another one is being
                    // propagated, and a second would end the process.
                    if (!app->_destroyed && app->tk->main_window_exists()) app->_every(period, period, target);
                } catch (...) {
                }
            }
        } rearm{this, period_ms, target};
        (this->*target)();
    });
}

// Registers `fn` as a global Tcl command and returns its name for use in a -command option or a
// binding. Registering the same name again replaces the earlier handler, so callers that create
// several widgets put an index into the name.
std::string SmsApplication::_cmd(const std::string& name, std::function<void()> fn) {
    const std::string full = "::sms_" + name;
    tk->command(full, std::move(fn));
    return full;
}

void SmsApplication::_show(MessageKind kind, const std::string& text, const std::string& parent) {
    dialogs->message(kind, APP_NAME, text, parent);
}

bool SmsApplication::_ask(const std::string& text, const std::string& parent) {
    return dialogs->ask_yes_no(APP_NAME, text, parent);
}

void SmsApplication::_set_state(const std::string& widget, const std::string& state) {
    tk->eval({widget, "configure", "-state", state});
}

std::string SmsApplication::_var(const std::string& name) { return tk->get_var(name); }

void SmsApplication::_set_var(const std::string& name, const std::string& value) {
    tk->set_var(name, value);
}

std::string SmsApplication::_build_scrolled_table(const std::string& frame,
                                                 const std::vector<TableColumn>& columns) {
    // Creates the frame at the given path, packs it into its parent and returns the path of the
    // table inside it, which callers need to fill it.
    auto& t = *tk;
    t.eval({"ttk::frame", frame});
    t.eval({"pack", frame, "-fill", "both", "-expand", 1});
    const std::string tree = frame + ".tree";
    std::vector<std::string> ids;
    for (const auto& c : columns) ids.push_back(c.id);
    // Showing only the headings hides the tree column that a treeview otherwise puts in front of
    // the named ones.
    t.eval({"ttk::treeview", tree, "-columns", tk::list_of(ids), "-show", "headings"});
    for (const auto& c : columns) {
        t.eval({tree, "heading", c.id, "-text", c.heading});
        t.eval({tree, "column", c.id, "-width", c.width, "-anchor", "w"});
    }
    // Tk appends the scroll arguments to this command prefix, so it has to be one well-formed
    // list. Table and scrollbars are linked both ways: the bars move the view, and the table
    // reports its visible range back through the commands set below.
    t.eval({"ttk::scrollbar", frame + ".x", "-orient", "horizontal", "-command", list({tree, "xview"})});
    t.eval({"ttk::scrollbar", frame + ".y", "-orient", "vertical", "-command", list({tree, "yview"})});
    t.eval({tree, "configure", "-xscrollcommand", list({frame + ".x", "set"}), "-yscrollcommand",
            list({frame + ".y", "set"})});
    t.eval({"grid", tree, "-row", 0, "-column", 0, "-sticky", "nsew"});
    t.eval({"grid", frame + ".y", "-row", 0, "-column", 1, "-sticky", "ns"});
    t.eval({"grid", frame + ".x", "-row", 1, "-column", 0, "-sticky", "ew"});
    // Only the table's cell has weight, so it takes all the extra space while the scrollbars keep
    // their thickness.
    t.eval({"grid", "columnconfigure", frame, 0, "-weight", 1});
    t.eval({"grid", "rowconfigure", frame, 0, "-weight", 1});
    return tree;
}

void SmsApplication::_disconnect_quietly(const std::string& key, const std::shared_ptr<Modem>& modem) {
    try {
        // A null entry is skipped. Any failure is reported under the modem's key and goes no
        // further, which lets the shutdown loop continue with the next modem.
        if (modem) modem->disconnect();
    } catch (const std::exception& e) {
        tk->report_error(key + ": " + error_report(e));
    } catch (...) {
        tk->report_error(key + ": неизвестная ошибка");
    }
}

std::string SmsApplication::_now_text() const {
    // The clock can be supplied through the services; when none is set, the system clock is used.
    return local_iso_text(services.now ? services.now() : std::chrono::system_clock::now());
}

// ---- style table ----

void SmsApplication::_configure_style() {
    // Each word is passed as a separate Tcl object, so values with spaces, such as font names,
    // need no quoting.
    auto style = [this](std::initializer_list<tk::Arg> words) {
        std::vector<tk::Obj> objs{tk::Obj::text("ttk::style")};
        for (const auto& w : words) objs.push_back(w.obj);
        tk->eval(objs);
    };
    const auto font = [](const char* family, int size) { return list({family, size}); };
    // Must come first: style settings belong to the theme current at that moment, and a later
    // switch would leave them behind.
    style({"theme", "use", "clam"});
    // Controls the table gives no font (comboboxes and their lists, entries,
    // radio and check buttons, menus, Tk's own dialogs) take Tk's named
    // fonts: the body face and size, regular, as the desktop the window was
    // drawn for shows them, not the toolkit's larger default face with its
    // bold headings.
    for (const char* name : {"TkDefaultFont", "TkTextFont", "TkMenuFont", "TkHeadingFont", "TkCaptionFont",
                             "TkSmallCaptionFont", "TkIconFont", "TkTooltipFont"})
        tk->eval({"font", "configure", name, "-family", "Segoe UI", "-size", 10, "-weight", "normal"});
    style({"configure", "TFrame", "-background", "#F4F6F8"});
    style({"configure", "Card.TFrame", "-background", "#FFFFFF"});
    style({"configure", "TLabel", "-background", "#F4F6F8", "-foreground", "#17202A", "-font",
           font("Segoe UI", 10)});
    style({"configure", "Card.TLabel", "-background", "#FFFFFF", "-foreground", "#17202A", "-font",
           font("Segoe UI", 10)});
    style({"configure", "Title.TLabel", "-background", "#F4F6F8", "-foreground", "#102A43", "-font",
           font("Segoe UI Semibold", 20)});
    style({"configure", "Sub.TLabel", "-background", "#F4F6F8", "-foreground", "#627D98", "-font",
           font("Segoe UI", 9)});
    style({"configure", "Link.TLabel", "-background", "#F4F6F8", "-foreground", "#1769E0", "-font",
           list({"Segoe UI", 9, "underline"})});
    style({"configure", "Accent.TButton", "-font", font("Segoe UI Semibold", 10), "-padding",
           list({16, 8}), "-foreground", "white", "-background", "#1769E0"});
    // Listed as state and value in pairs; Tk tries them in order and the first match wins.
    style({"map", "Accent.TButton", "-background",
           list({"active", "#1259C3", "disabled", "#A8B9CC"})});
    style({"configure", "TButton", "-font", font("Segoe UI", 9), "-padding", list({10, 6})});
    // The row height is a fixed pixel count and does not follow the font, so a larger font here
    // needs a larger value as well.
    style({"configure", "Treeview", "-font", font("Segoe UI", 9), "-rowheight", 28,
           "-fieldbackground", "white", "-background", "white"});
    style({"configure", "Treeview.Heading", "-font", font("Segoe UI Semibold", 9), "-padding", 6});
    style({"configure", "Stat.TLabel", "-background", "#FFFFFF", "-foreground", "#1769E0", "-font",
           font("Segoe UI Semibold", 9)});
    style({"configure", "Reply.Horizontal.TProgressbar", "-background", "#16794A", "-troughcolor",
           "#E5EDF4"});
    // Together with the empty tab layout below, this hides the notebook's own tab strip; the
    // buttons made in _build_ui take its place.
    style({"configure", "Tabless.TNotebook", "-background", "#F4F6F8", "-borderwidth", 0,
           "-tabmargins", list({0, 0, 0, 0})});
    // An unknown element name is the empty layout ("{}" is refused).
    style({"layout", "Tabless.TNotebook.Tab", "null"});
    // The send-mode and reply-wait buttons sit on the white message card:
    // without these they would show the theme's grey around them (and a
    // lighter grey under the pointer).
    for (const char* name : {"Card.TRadiobutton", "Card.TCheckbutton"}) {
        style({"configure", name, "-background", "#FFFFFF"});
        style({"map", name, "-background", list({"disabled", "#FFFFFF", "active", "#FFFFFF"})});
    }
}

// Tk's own dialogs (message boxes, file choosers) take their texts from the
// toolkit's message catalogue, which follows the desktop's locale; every
// other text of the window is Russian, so they are too. Their message is
// set in the window's body font instead of the large bold caption font.
void SmsApplication::_configure_toolkit_dialogs() {
    try {
        tk->eval({"::msgcat::mclocale", "ru"});
    } catch (const tk::TclError&) {
        // A toolkit without its catalogue keeps its English texts.
    }
    // Tk reads the option database when it creates a widget, so this has to be set before the
    // first dialog opens.
    tk->eval({"option", "add", "*Dialog.msg.font", list({"Segoe UI", 10}), "userDefault"});
}

// ---- icon, centring ----

void SmsApplication::_set_icon() {
    // The icon is optional. A missing or unreadable picture raises TclError, and a failed lookup
    // of the program folder raises a system_error; in either case start-up goes on without it.
    try {
        const fs::path path = _resource_path("app_icon.png");
        const std::string image = tk->call({"image", "create", "photo", "sms_app_icon", "-file", path.string()});
        _app_icon = image;
        // With -default the icon also applies to top-level windows created later.
        tk->eval({"wm", "iconphoto", ".", "-default", image});
    } catch (const tk::TclError&) {
    } catch (const std::system_error&) {
    }
}

void SmsApplication::_center_window(int width, int height) {
    const int sw = static_cast<int>(tk->call_int({"winfo", "screenwidth", "."}));
    const int sh = static_cast<int>(tk->call_int({"winfo", "screenheight", "."}));
    tk->eval({"wm", "geometry", ".", center_geometry(sw, sh, width, height)});
}

// ---- frame ----

void SmsApplication::_build_ui() {
    const std::string shell = ".shell";
    tk->eval({"ttk::frame", shell, "-padding", list({24, 18})});
    tk->eval({"pack", shell, "-fill", "both", "-expand", 1});

    const std::string footer = shell + ".footer";
    tk->eval({"ttk::frame", footer, "-height", 32});
    // Packed before the tab bar and the notebook although it sits at the bottom: the packer hands
    // out space in packing order, so in a small window the notebook shrinks and the footer stays
    // visible.
    tk->eval({"pack", footer, "-side", "bottom", "-fill", "x", "-pady", list({7, 0})});
    // Without this the footer would shrink to the height of its labels and ignore the 32 pixels.
    tk->eval({"pack", "propagate", footer, 0});

    tk->eval({"ttk::label", footer + ".version", "-text", version_label(), "-style", "Sub.TLabel"});
    tk->eval({"pack", footer + ".version", "-side", "left", "-pady", list({5, 0})});
    footer_label = footer + ".link";
    // Labels do not normally take keyboard focus; -takefocus lets Tab reach this one, so that the
    // Return and space bindings work.
    tk->eval({"ttk::label", footer_label, "-text", "Разработано Quillon", "-style", "Link.TLabel",
              "-cursor", "hand2", "-takefocus", 1});
    tk->eval({"pack", footer_label, "-side", "right", "-anchor", "e", "-pady", list({5, 0})});
    const std::string open_site = _cmd("open_developer_site", [this] { _open_developer_site(); });
    for (const char* sequence : {"<Button-1>", "<Return>", "<space>"})
        tk->eval({"bind", footer_label, sequence, open_site});

    const std::string tab_bar = shell + ".tabs";
    tk->eval({"frame", tab_bar, "-bg", "#F4F6F8", "-height", 32});
    tk->eval({"pack", tab_bar, "-fill", "x"});
    tk->eval({"pack", "propagate", tab_bar, 0});

    // The position in this list is the tab number throughout: it names the button command, places
    // the button and selects the page, so `titles` and `pages` must keep the same order.
    const char* titles[] = {"Рассылка", "Журнал", "Модемы"};
    _tab_buttons.clear();
    for (int i = 0; i < 3; ++i) {
        const std::string button = tab_bar + ".b" + std::to_string(i);
        const std::string command = _cmd("select_tab_" + std::to_string(i), [this, i] { _select_tab(i); });
        tk->eval({"button", button, "-text", titles[i], "-font", list({"Segoe UI Semibold", 10}),
                  "-relief", "flat", "-borderwidth", 1, "-highlightthickness", 0, "-cursor", "hand2",
                  "-command", command});
        // Placed at fixed offsets 0, 100 and 200, so a longer title is cut rather than moving its
        // neighbours.
        tk->eval({"place", button, "-x", i * 100, "-y", 0, "-width", 100, "-height", 32});
        _tab_buttons.push_back(button);
    }

    notebook = shell + ".nb";
    tk->eval({"ttk::notebook", notebook, "-style", "Tabless.TNotebook"});
    tk->eval({"pack", notebook, "-fill", "both", "-expand", 1});
    const std::string pages[] = {notebook + ".mailing", notebook + ".log", notebook + ".modems"};
    for (int i = 0; i < 3; ++i) {
        tk->eval({"ttk::frame", pages[i], "-padding", list({0, 12, 0, 0})});
        tk->eval({notebook, "add", pages[i], "-text", titles[i]});
    }
    // Covers page changes that do not come from the buttons, such as the notebook's own keyboard
    // traversal.
    tk->eval({"bind", notebook, "<<NotebookTabChanged>>",
              _cmd("update_tab_buttons", [this] { _update_tab_buttons(); })});

    _build_mailing_tab(pages[0]);
    _build_log_tab(pages[1]);
    _build_modems_tab(pages[2]);
    _update_tab_buttons();
}

void SmsApplication::_select_tab(int index) {
    tk->eval({notebook, "select", index});
    _update_tab_buttons();
}

void SmsApplication::_update_tab_buttons() {
    // The selected page is read back from the notebook instead of being kept in a member, so the
    // button colours cannot drift from the page on view. The pages must already have been added.
    const long long current = tk->call_int({notebook, "index", "current"});
    for (std::size_t i = 0; i < _tab_buttons.size(); ++i) {
        const bool selected = static_cast<long long>(i) == current;
        tk->eval({_tab_buttons[i], "configure", "-bg", selected ? "#1769E0" : "#DFE7EF", "-fg",
                  selected ? "#FFFFFF" : "#486581", "-activebackground",
                  selected ? "#1769E0" : "#C9D8E8", "-activeforeground",
                  selected ? "#FFFFFF" : "#102A43"});
    }
}

void SmsApplication::_open_developer_site() {
    bool opened = false;
    try {
        // An unset opener, a false result and an exception all end the same way: the address is
        // shown for the user to open by hand.
        opened = services.open_url && services.open_url(DEVELOPER_URL);
    } catch (...) {
        opened = false;
    }
    if (!opened) _show(MessageKind::info, std::string("Откройте сайт в браузере: ") + DEVELOPER_URL);
}

// ---- close and shutdown ----

void SmsApplication::_on_close() {
    // Once the shutdown has begun, further close requests are ignored, so it is not started twice.
    if (closing) return;
    if (modem_setup_dialog) {
        // The dialog is raised and made the parent of the message, so the user sees which window
        // has to be finished first.
        const std::string dialog = modem_setup_dialog->window();
        tk->eval({"raise", dialog});
        _show(MessageKind::info, "Сначала завершите настройку и закройте мастер.", dialog);
        return;
    }
    if (sending) {
        const bool yes = _ask(
            "Рассылка ещё выполняется. Остановить её, сохранить CSV-отчёты, очистить журнал программы и закрыть?");
        // The question was modal: the setup dialog may have opened meanwhile.
        if (!yes || closing || _destroyed || modem_setup_dialog) return;
        if (!sending) {
            // The mailing ended while the question was open: no further end
            // event will start the shutdown, so start it now.
            _begin_shutdown();
            return;
        }
        // Set before the cancellation is requested, so that the end of the mailing already finds
        // the wish to close, however soon it comes. The shutdown then starts from there, not from
        // here.
        close_after_sending = true;
        _cancel_sending();
        return;
    }
    _begin_shutdown();
}

void SmsApplication::_begin_shutdown() {
    closing = true;
    cancel_event->store(true);
    _set_state(send_button, "disabled");
    _set_state(connect_button, "disabled");
    _set_state(modem_setup_button, "disabled");
    _set_var(progress_text, "Сохранение отчётов и очистка журнала перед закрытием…");
    // The short delay gives Tk time to draw the disabled buttons and the progress text before
    // saving occupies this thread.
    tk->after(150, [this] { _finish_shutdown(); });
}

void SmsApplication::_finish_shutdown() {
    if (_destroyed) return;
    // Waits for background work by arming a new timer instead of looping: the event loop keeps
    // running, and with it _drain_events. The journal is emptied and the modems are disconnected
    // only when none of these jobs is marked as running.
    if (sending || reply_poll_running || modem_status_poll_running || !connecting_modems.empty()) {
        tk->after(200, [this] { _finish_shutdown(); });
        return;
    }
    std::string failure;
    try {
        journal->save_reports_and_clear(_report_dir());
    } catch (const std::exception& e) {
        failure = error_text(e);
        // An empty `failure` means success below, so an exception without text must still get one.
        if (failure.empty()) failure = "неизвестная ошибка";
    } catch (...) {
        failure = "неизвестная ошибка";
    }
    if (!failure.empty()) {
        // Undoes the effects of _begin_shutdown so that the window can be used and closed again.
        // The connect button is not enabled directly; its state is left to _update_connection_ui.
        closing = false;
        close_after_sending = false;
        _set_state(send_button, "normal");
        _set_state(modem_setup_button, "normal");
        _update_connection_ui();
        _set_var(progress_text, "Закрытие отменено: журнал сохранён в программе.");
        _show(MessageKind::error,
              "Не удалось сохранить отчёты и очистить журнал:\n" + failure +
                  "\n\nПрограмма не закрыта, журнал не удалён. Проверьте доступ к CSV-файлам и повторите закрытие.");
        return;
    }
    // The reports are written and the journal is empty: a modem that fails
    // to disconnect must not keep the others connected or the window open.
    for (auto& [key, modem] : modems) _disconnect_quietly(key, modem);
    // Set before the window is destroyed, so that a timer firing during or after the destruction
    // sees it and neither runs its target nor arms itself again.
    _destroyed = true;
    tk->eval({"destroy", "."});
}

// ---- run ----

void run() {
    // The constructor either returns with a finished window or throws, and then the main loop is
    // never entered; a StartError passes on to the caller.
    SmsApplication app;
    app.tk->main_loop();
}

}  // namespace sms_app
