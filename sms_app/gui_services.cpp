// The window's real services: Tk's dialogs, the browser opener, device
// listing and modem drivers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "sms_app/gui.hpp"
#include "sms_app/hilink.hpp"
#include "sms_app/modem.hpp"

// Implements the GUI's outside services: modal Tk dialogs driven through one shared interpreter, a
// launcher that hands a URL to xdg-open, and a table of callables for ports, modems, network state
// and clocks. Dialog calls block until the user answers and then return plain C++ values.
// Services::real fills the table with captureless lambdas and open_url_in_browser, so its
// callables hold no reference to local state.
extern char** environ;

namespace sms_app {

namespace {

// Builds the nested list Tk expects for -filetypes: one {label patterns} pair per type. A label
// Text with patterns *.txt and *.csv becomes {Text {*.txt *.csv}}, so the patterns stay together
// as one element.
tk::Obj file_types(const std::vector<FileType>& types) {
    std::vector<tk::Obj> items;
    for (const auto& t : types) items.push_back(tk::list({t.label, tk::list_of(t.patterns)}));
    return tk::Obj::list(items);
}

class TkDialogs : public Dialogs {
public:
    explicit TkDialogs(tk::Interp& tk) : _tk(tk) {}

    void message(MessageKind kind, const std::string& title, const std::string& text,
                 const std::string& parent) override {
        // Any kind other than info or warning falls through to the error icon.
        const char* icon = kind == MessageKind::info ? "info" : kind == MessageKind::warning ? "warning" : "error";
        _tk.eval({"tk_messageBox", "-icon", icon, "-type", "ok", "-title", title, "-message", text, "-parent",
                  parent});
    }

    bool ask_yes_no(const std::string& title, const std::string& text, const std::string& parent) override {
        return _tk.call({"tk_messageBox", "-icon", "question", "-type", "yesno", "-title", title, "-message", text,
                         "-parent", parent}) == "yes";
    }

    std::vector<std::string> open_files(const std::string& title, const std::vector<FileType>& types,
                                        const std::string& parent) override {
        // With -multiple 1 Tk returns a Tcl list of paths, which has to be split as a list because
        // a path may contain spaces. Cancelling makes Tk return an empty string.
        return _tk.strings(_tk.eval({"tk_getOpenFile", "-multiple", 1, "-parent", parent, "-title", title,
                                     "-filetypes", file_types(types)}));
    }

    std::string save_file(const std::string& title, const std::vector<FileType>& types,
                          const std::string& default_extension, const std::string& parent) override {
        // Tk returns an empty string when the user cancels, so callers must check for one before
        // writing.
        return _tk.call({"tk_getSaveFile", "-parent", parent, "-title", title, "-defaultextension",
                         default_extension, "-filetypes", file_types(types)});
    }

    // Builds a small modal window by hand and waits for it to close. OK returns the entry's text,
    // even if empty, while Cancel, Escape or closing the window returns nullopt.
    std::optional<std::string> ask_string(const std::string& title, const std::string& prompt,
                                          const std::string& parent) override {
        const std::string d = ".sms_input";
        std::optional<std::string> result;
        _tk.command("::sms_input_ok", [&] {
            // The text must be read before the destroy, which removes the entry along with its
            // toplevel.
            result = _tk.call({d + ".body.entry", "get"});
            _tk.eval({"destroy", d});
        });
        _tk.command("::sms_input_cancel", [&] { _tk.eval({"destroy", d}); });
        // The two commands capture locals by reference, so they must not outlive this call. The
        // destructor also removes them when an eval below throws, and it swallows errors because
        // throwing during unwinding would terminate the program.
        struct Cleanup {
            tk::Interp& tk;
            ~Cleanup() {
                try {
                    tk.delete_command("::sms_input_ok");
                    tk.delete_command("::sms_input_cancel");
                } catch (...) {
                }
            }
        } cleanup{_tk};
        _tk.eval({"toplevel", d});
        _tk.eval({"wm", "title", d, title});
        _tk.eval({"wm", "resizable", d, 0, 0});
        _tk.eval({"wm", "transient", d, parent});
        // Routes the window manager's close button through the same command as Cancel.
        _tk.eval({"wm", "protocol", d, "WM_DELETE_WINDOW", "::sms_input_cancel"});
        const std::string body = d + ".body";
        _tk.eval({"ttk::frame", body, "-padding", 16});
        _tk.eval({"pack", body, "-fill", "both", "-expand", 1});
        _tk.eval({"ttk::label", body + ".prompt", "-text", prompt});
        _tk.eval({"grid", body + ".prompt", "-row", 0, "-column", 0, "-columnspan", 2, "-sticky", "w"});
        _tk.eval({"ttk::entry", body + ".entry", "-width", 40});
        _tk.eval({"grid", body + ".entry", "-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady",
                  tk::list({6, 12})});
        _tk.eval({"ttk::button", body + ".ok", "-text", "OK", "-style", "Accent.TButton", "-command",
                  "::sms_input_ok"});
        _tk.eval({"grid", body + ".ok", "-row", 2, "-column", 0, "-sticky", "w"});
        _tk.eval({"ttk::button", body + ".cancel", "-text", "Отмена", "-command", "::sms_input_cancel"});
        _tk.eval({"grid", body + ".cancel", "-row", 2, "-column", 1, "-sticky", "e"});
        _tk.eval({"bind", body + ".entry", "<Return>", "::sms_input_ok"});
        _tk.eval({"bind", d, "<Escape>", "::sms_input_cancel"});
        _tk.eval({"focus", body + ".entry"});
        // Directs the application's input to this dialog until it is destroyed.
        _tk.eval({"grab", "set", d});
        // Runs the event loop until the toplevel is gone, which lets the button commands fire
        // while this function is still on the stack.
        _tk.eval({"tkwait", "window", d});
        return result;
    }

private:
    // Held by reference, so the interpreter must outlive this object.
    tk::Interp& _tk;
};

}  // namespace

std::unique_ptr<Dialogs> make_tk_dialogs(tk::Interp& tk) { return std::make_unique<TkDialogs>(tk); }

// Returns true only if xdg-open exits normally with status 0 within the polling limit. The call
// blocks its thread meanwhile.
bool open_url_in_browser(const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Points the child's stdin, stdout and stderr at /dev/null, so it neither reads the
    // application's input nor prints to its terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    // argv needs writable char pointers, hence the copies. The URL travels as one argument with no
    // shell involved, so characters such as & and ? need no quoting.
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number directly; on failure there is no child to wait for.
    if (rc != 0) return false;
    // xdg-open returns once the browser has taken the address.
    for (int waited = 0; waited < 10000; waited += 20) {
        int status = 0;
        // WNOHANG gives 0 while the child is still running, so the loop sleeps and retries: 10000
        // / 20 = 500 polls, about ten seconds.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // Reaps the killed child so that it does not remain a zombie.
    waitpid(pid, nullptr, 0);
    return false;
}

Services Services::real() {
    Services s;
    s.available_ports = [] { return sms_app::available_ports(); };
    s.scan_hilink = [] { return sms_app::scan_hilink(); };
    s.make_modem = [](const std::string& kind) -> std::shared_ptr<Modem> {
        if (kind == "hilink") return std::make_shared<HuaweiHiLinkModem>();
        // Every kind other than "hilink" gets the GSM driver, including unknown or empty strings.
        return std::make_shared<GsmModem>();
    };
    s.make_setup_modem = [](const std::string& base_url) {
        auto modem = std::make_shared<HuaweiHiLinkModem>();
        // The address is set before the modem is handed out, so the caller receives it already
        // pointed at base_url.
        modem->set_base_url(base_url);
        return modem;
    };
    s.read_network = [] { return sms_app::read_network(); };
    s.probe_hilink = [](const std::string& base_url, double timeout) { return _probe_hilink(base_url, timeout); };
    s.monotonic_now = [] { return std::chrono::steady_clock::now(); };
    s.sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
    s.open_url = open_url_in_browser;
    s.now = [] { return std::chrono::system_clock::now(); };
    // CLOCK_BOOTTIME keeps counting while the machine is suspended, unlike CLOCK_MONOTONIC.
    // Seconds and nanoseconds are added as durations: 12 s and 500000000 ns give 12.5 s.
    s.since_boot = [] {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    return s;
}

}  // namespace sms_app
