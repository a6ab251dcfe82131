// The real program, started as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/repository.hpp"
#include "sms_app/tk.hpp"
#include "tests/gui_support.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A program the test starts, in a process group of its own: whatever wrapper
// runs it (unshare, an sh that does not exec it), the whole group ends with
// the test on every path, a failed assertion or an exception too, and holds
// no pipe of the test runner open. The leader is only observed (WNOWAIT)
// until then, which keeps its pid, and so the group id, from being reused.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env) {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v) vars[k] = *v;
            else vars.erase(k);
        }
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& s : argv) args.push_back(s.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawnp(&_pid, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) _pid = -1;
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { end(); }
    bool started() const { return _pid > 0; }
    // Ends the child at once, as a power cut or the OOM killer would.
    void kill() { end(); }
    bool running() {
        poll();
        return !_status;
    }
    // Sends `signal` to the child's group while the child has not ended.
    void signal(int signal) {
        if (running()) ::kill(-_pid, signal);
    }
    // Exit status, or -1 when it did not end in time (or died of a signal).
    int wait(std::chrono::milliseconds timeout = sms_test::WAIT_LIMIT) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return _status.value_or(-1);
    }

private:
    void poll() {
        if (_pid <= 0 || _status) return;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == _pid)
            _status = info.si_code == CLD_EXITED ? info.si_status : -1;
    }
    // Kills what is left of the group (the program under its wrapper too),
    // then reaps the leader.
    void end() {
        if (_pid <= 0 || _reaped) return;
        ::kill(-_pid, SIGKILL);
        int status = 0;
        pid_t rc;
        while ((rc = waitpid(_pid, &status, 0)) < 0 && errno == EINTR) {
        }
        _reaped = true;
        if (!_status) _status = rc == _pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t _pid = -1;
    std::optional<int> _status;  // exit status, -1 for a signal
    bool _reaped = false;
};

bool folder_is_empty(const fs::path& dir) { return fs::is_empty(dir); }

// A process as /proc shows it: its state letter and its start time (clock
// ticks after boot), which tells it from a later process given the same pid.
struct ProcessSeen {
    char state = '?';
    unsigned long long start = 0;
};
std::optional<ProcessSeen> see_process(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat(std::istreambuf_iterator<char>(in), {});
    // The name in parentheses may hold blanks and parentheses itself.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    ProcessSeen seen;
    fields >> seen.state;
    std::string skipped;
    for (int field = 4; field < 22; ++field) fields >> skipped;
    fields >> seen.start;
    if (!fields) return std::nullopt;
    return seen;
}

// Ended: no such process any more, or a zombie (init here may be slow to
// reap an orphan, or never do), or the pid now another process's.
bool ended(pid_t pid, const ProcessSeen& alive) {
    const auto now = see_process(pid);
    return !now || now->state == 'Z' || now->state == 'X' || now->start != alive.start;
}

// A program's own child ends with it, however the test ends it: left to
// init, it would outlive the test (a wrapper such as unshare or sh keeps the
// program itself out of reach of a signal to the leader alone).
TEST(Program, EndingAChildEndsWhatItStartedToo) {
    sms_test::TempDir dir;
    const fs::path pids = dir / "pids";
    for (const bool by_kill : {false, true}) {
        SCOPED_TRACE(by_kill ? "kill()" : "the destructor");
        fs::remove(pids);
        std::optional<Child> child;
        // The file appears whole, by a rename, once both pids are in it.
        child.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                               "sleep 1000 & echo $$ $! > \"$1.new\" && mv \"$1.new\" \"$1\"; wait",
                                               "sh", pids.string()},
                      std::map<std::string, std::optional<std::string>>{});
        ASSERT_TRUE(child->started());
        const auto end = std::chrono::steady_clock::now() + sms_test::WAIT_LIMIT;
        while (!fs::exists(pids) && child->running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid_t leader = 0, grandchild = 0;
        std::ifstream(pids) >> leader >> grandchild;
        ASSERT_GT(grandchild, 0) << "no pids from the program; running: " << child->running();
        const auto leader_seen = see_process(leader), grandchild_seen = see_process(grandchild);
        ASSERT_TRUE(leader_seen && grandchild_seen);
        ASSERT_FALSE(ended(grandchild, *grandchild_seen));

        if (by_kill) child->kill();
        else child.reset();
        const auto gone = std::chrono::steady_clock::now() + sms_test::WAIT_LIMIT;
        while (!ended(grandchild, *grandchild_seen) && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(ended(leader, *leader_seen));
        EXPECT_TRUE(ended(grandchild, *grandchild_seen)) << "the program's child outlived it";
        // Not left behind when the test fails.
        if (!ended(grandchild, *grandchild_seen)) ::kill(grandchild, SIGKILL);
    }
}

TEST(Program, AnyArgumentExitsWithOneAndTouchesNothing) {
    sms_test::TempDir xdg;
    Child child({SMSDESK_BINARY, ""}, {{"XDG_DATA_HOME", xdg.path().string()}});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(folder_is_empty(xdg.path()));
}

TEST(Program, WithoutADisplayExitsWithOne) {
    sms_test::TempDir xdg;
    Child child({SMSDESK_BINARY}, {{"XDG_DATA_HOME", xdg.path().string()}, {"DISPLAY", std::nullopt}});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 1);
}

// The display's register of Tk application names (the root window's
// InterpRegistry property: entries "<hex window id> <name>\0", where the
// window is the communication window of the application's process, whose
// TK_APPLICATION property lists its names), read as it stands. Tk's own
// listing, "winfo interps", deletes every entry whose window's list lacks
// the name, and Tk enters a new name in the register a moment before it
// writes the window's new list: a listing at that moment wipes out a live
// application (in a process whose earlier Tk interpreters have ended, as
// the test of failed starts makes one for each case, that list is empty
// then). Read without that check, the register loses nothing.
class NameRegister {
public:
    struct Entry {
        Window window = 0;
        std::string name;
        bool operator==(const Entry&) const = default;
    };

    NameRegister() : _display(XOpenDisplay(nullptr)) {
        if (!_display) throw std::runtime_error("cannot open the display");
        _property = XInternAtom(_display, "InterpRegistry", False);
    }
    ~NameRegister() { XCloseDisplay(_display); }
    NameRegister(const NameRegister&) = delete;
    NameRegister& operator=(const NameRegister&) = delete;

    Display* display() const { return _display; }

    std::vector<Entry> entries() { return _read(); }

    // Changes the register as Tk does, inside a server grab so that no other
    // application's change in between is lost: for tests that stage what
    // another client may do to it.
    void add(Entry entry) {
        _change([&](std::vector<Entry>& all) { all.push_back(std::move(entry)); });
    }
    void remove(const Entry& entry) {
        _change([&](std::vector<Entry>& all) { std::erase(all, entry); });
    }

private:
    std::vector<Entry> _read() {
        Atom type = 0;
        int format = 0;
        unsigned long length = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Entry> out;
        if (XGetWindowProperty(_display, RootWindow(_display, 0), _property, 0, 100000, False, XA_STRING, &type,
                               &format, &length, &after, &data) == Success &&
            type == XA_STRING && format == 8 && data) {
            const std::string all(reinterpret_cast<const char*>(data), length);
            for (std::size_t at = 0; at < all.size();) {
                auto end = all.find('\0', at);
                if (end == std::string::npos) end = all.size();
                const std::string entry = all.substr(at, end - at);
                at = end + 1;
                const auto space = entry.find(' ');
                if (space == std::string::npos) continue;
                try {
                    out.push_back({std::stoul(entry.substr(0, space), nullptr, 16), entry.substr(space + 1)});
                } catch (const std::logic_error&) {
                    // Not an entry Tk wrote.
                }
            }
        }
        if (data) XFree(data);
        return out;
    }
    void _change(const std::function<void(std::vector<Entry>&)>& edit) {
        XGrabServer(_display);
        auto all = _read();
        edit(all);
        std::string bytes;
        for (const auto& e : all) {
            char id[32];
            std::snprintf(id, sizeof id, "%lx ", static_cast<unsigned long>(e.window));
            bytes += id + e.name + '\0';
        }
        const Window root = RootWindow(_display, 0);
        if (bytes.empty()) XDeleteProperty(_display, root, _property);
        else
            XChangeProperty(_display, root, _property, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        XUngrabServer(_display);
        XSync(_display, False);
    }

    Display* _display;
    Atom _property = 0;
};

// This test's own Tk application: its window out of sight, and a name no
// other test process on the display takes, so that the answers of the
// programs it asks come to it and to no one else. Its entry in the register
// is known by the window Tk entered with the name, so that the same name
// entered by another application is not taken for it.
class TestApplication {
public:
    TestApplication() {
        static int interps = 0;
        tk.eval({"wm", "withdraw", "."});
        _name = "sms_test_" + std::to_string(::getpid()) + "_" + std::to_string(++interps);
        const auto end = std::chrono::steady_clock::now() + sms_test::WAIT_LIMIT;
        while (!_window && std::chrono::steady_clock::now() < end) {
            _name = tk.call({"tk", "appname", _name});
            for (const auto& e : names.entries())
                if (e.name == _name) _window = e.window;
        }
        if (!_window) throw std::runtime_error("the test's name did not stay in the register");
    }

    const std::string& name() const { return _name; }
    Window window() const { return _window; }
    bool registered() {
        const auto all = names.entries();
        return std::find(all.begin(), all.end(), NameRegister::Entry{_window, _name}) != all.end();
    }
    // Enters the name again when the register lost it (or gave it to another
    // application: then Tk takes it back). Our window still carries the name,
    // so the entry cannot be taken for a dead one.
    void keep_registered() {
        if (!registered()) _name = tk.call({"tk", "appname", _name});
    }

    sms_app::tk::Interp tk;
    NameRegister names;

private:
    std::string _name;
    Window _window = 0;
};

// What a copy of the program on the display says of itself.
struct Answer {
    std::string data_home;      // its XDG_DATA_HOME
    bool window_shown = false;  // "." is viewable
    bool start_box = false;     // a message box waits for its OK
};

// Run in each copy asked (through apply, with this test's application, the
// search and the copy's own name as arguments): the answer goes back as the
// question came, without waiting.
constexpr const char* ASK_LAMBDA = R"tcl({me search app} {
    if {[catch {list $::env(XDG_DATA_HOME) [winfo viewable .] [winfo exists .__tk__messagebox.ok]} facts]} {
        set facts {}
    }
    send -async $me [list sms_test_answer $search $app $facts]
})tcl";

// The first Tk application named smsdesk… on the display (other tests may
// run the program meanwhile) whose answer `wanted` accepts, asked while
// `child` runs; empty when none did in time. Every copy is asked with `send
// -async` and answers the same way while this side serves its events: one
// that does not answer (stopped, hung) holds nothing up, where a plain send
// to it would wait for ever. A copy is asked again once it has answered, or
// after a second without an answer, as its name may have passed to a newer
// copy, or its answer found this side's name gone from the register; that
// name is entered again whenever it is missing. `before_asking`, when given,
// sees the copies listed in each round before they are asked.
std::string find_app(TestApplication& own, Child& child, const std::function<bool(const Answer&)>& wanted,
                     const std::function<void(const std::vector<std::string>&)>& before_asking = nullptr) {
    using clock = std::chrono::steady_clock;
    sms_app::tk::Interp& tk = own.tk;
    static long long searches = 0;
    const long long search = ++searches;  // late answers to an earlier search are not this one's
    auto answers = std::make_shared<std::map<std::string, Answer>>();
    tk.command("sms_test_answer", [&tk, answers, search](const sms_app::tk::Args& args) {
        if (args.size() != 4 || tk.to_int(args[1]) != search) return sms_app::tk::Obj();
        const auto facts = tk.strings(args[3]);
        Answer& answer = (*answers)[args[2].str()];
        if (facts.size() == 3) answer = {facts[0], facts[1] == "1", facts[2] == "1"};
        return sms_app::tk::Obj();
    });
    std::map<std::string, clock::time_point> asked;
    const auto end = clock::now() + sms_test::WAIT_LIMIT;
    while (child.running() && clock::now() < end) {
        own.keep_registered();
        std::vector<std::string> copies;
        for (const auto& entry : own.names.entries())
            if (entry.name.rfind("smsdesk", 0) == 0) copies.push_back(entry.name);
        if (before_asking) before_asking(copies);
        for (const auto& name : copies) {
            const auto it = asked.find(name);
            if (it != asked.end() && clock::now() - it->second < std::chrono::seconds(1)) continue;
            try {
                tk.eval({"send", "-async", name,
                         sms_app::tk::list({"apply", ASK_LAMBDA, own.name(), search, name})});
                asked[name] = clock::now();
            } catch (const sms_app::tk::TclError&) {
                // Gone since the listing.
            }
        }
        // Answers for a moment, or until the one wanted comes.
        std::string found;
        sms_test::pump_until(
            tk,
            [&] {
                for (const auto& [name, answer] : *answers)
                    if (wanted(answer)) found = name;
                return !found.empty();
            },
            std::chrono::milliseconds(50));
        if (!found.empty()) return found;
        for (const auto& entry : *answers) asked.erase(entry.first);
        answers->clear();
    }
    return {};
}

// The name under which the program started with data folder `xdg` is
// registered, once its window is shown.
std::string find_program(TestApplication& own, Child& child, const fs::path& xdg) {
    return find_app(own, child, [&](const Answer& a) { return a.data_home == xdg.string() && a.window_shown; });
}

// Network namespaces can be made here (as root, or through a user namespace).
bool namespaces_available() {
    return std::system("unshare --net true >/dev/null 2>&1") == 0 ||
           std::system("unshare --map-root-user --net true >/dev/null 2>&1") == 0;
}

// The real program on its own data folder, offline: in a fresh network
// namespace its device search at start-up can reach nothing but loopback.
Child start_offline(const fs::path& xdg) {
    std::vector<std::string> argv{"unshare"};
    if (::geteuid() != 0) argv.push_back("--map-root-user");
    for (const char* a : {"--net", "--", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$@\"", "offline",
                          SMSDESK_BINARY})
        argv.push_back(a);
    return Child(argv, {{"XDG_DATA_HOME", xdg.string()}});
}

TEST(Program, ShowsItsWindowAndArchivesTheJournalOnClose) {
    const char* display_name = std::getenv("DISPLAY");
    if (!display_name) GTEST_SKIP() << "no display";
    if (!namespaces_available()) GTEST_SKIP() << "network namespaces are not available";

    sms_test::TempDir xdg;
    const fs::path data = xdg.path() / "rovan-sms";
    fs::create_directories(data);
    {
        sms_app::Journal journal(data / "journal.db");
        journal.create_batch("b1", "2026-01-01T10:00:00+03:00", "");
        journal.add("b1", "+79001234567", "Привет", sms_app::STATUS_SENT, "/dev/ttyUSB0", 1);
    }
    Child child = start_offline(xdg.path());
    ASSERT_TRUE(child.started());

    // The program's own top-level window (the window manager's frame of
    // "."), not that of another program a test runs beside this one.
    TestApplication own;
    sms_app::tk::Interp& tk = own.tk;
    const std::string app = find_program(own, child, xdg.path());
    ASSERT_FALSE(app.empty()) << "the window did not appear; program running: " << child.running()
                              << ", exit status " << child.wait(std::chrono::milliseconds(0));
    const Window window = std::stoul(tk.call({"send", app, "wm", "frame", "."}), nullptr, 0);
    Display* display = XOpenDisplay(display_name);
    ASSERT_NE(display, nullptr);

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);

    EXPECT_EQ(child.wait(), 0);
    // Nothing of the journal's write-ahead log is left beside it.
    EXPECT_FALSE(fs::exists(data / "journal.db-wal"));
    EXPECT_FALSE(fs::exists(data / "journal.db-shm"));
    EXPECT_TRUE(sms_app::Journal(data / "journal.db").recent().empty());
    int archives = 0;
    for (const auto& entry : fs::directory_iterator(data / "Log")) {
        ++archives;
        EXPECT_EQ(entry.path().extension(), ".csv");
    }
    EXPECT_EQ(archives, 1);
}

// The program offline: the network setup dialog finds no modem adapter and
// says so; closing it gives the window back. The test drives the program
// through Tk's own "send", as another Tk application on the same display.
TEST(Program, TheSetupDialogOfflineFindsNoModemAndGivesTheWindowBack) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (!namespaces_available()) GTEST_SKIP() << "network namespaces are not available";
    sms_test::TempDir xdg;
    Child child = start_offline(xdg.path());
    ASSERT_TRUE(child.started());

    TestApplication own;
    sms_app::tk::Interp& tk = own.tk;
    const std::string app = find_program(own, child, xdg.path());
    ASSERT_FALSE(app.empty()) << "the program did not come up; running: " << child.running();

    tk.eval({"send", app, "::sms_open_modem_setup"});
    ASSERT_TRUE(tk.call_bool({"send", app, "winfo", "exists", ".modem_setup"}));
    // The dialog takes the grab once it is shown.
    const auto grab_end = std::chrono::steady_clock::now() + sms_test::WAIT_LIMIT;
    std::string grab;
    while ((grab = tk.call({"send", app, "grab", "current"})) != ".modem_setup" &&
           std::chrono::steady_clock::now() < grab_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(grab, ".modem_setup");
    const std::string note = tk.call({"send", app, ".modem_setup.outer.note", "cget", "-textvariable"});
    const std::string no_modem =
        "Huawei USB-модемы не найдены в системе. Подключите модем, дождитесь его обнаружения и нажмите «Проверить "
        "снова».";
    std::string shown;
    const auto scanned = std::chrono::steady_clock::now() + sms_test::WAIT_LIMIT;
    while (shown != no_modem && std::chrono::steady_clock::now() < scanned) {
        shown = tk.call({"send", app, "set", note});
        if (shown != no_modem) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(shown, no_modem);
    EXPECT_EQ(tk.call({"send", app, ".modem_setup.outer.buttons.apply", "cget", "-state"}), "disabled");

    const std::string close = tk.call({"send", app, "wm", "protocol", ".modem_setup", "WM_DELETE_WINDOW"});
    tk.eval({"send", app, close});
    EXPECT_FALSE(tk.call_bool({"send", app, "winfo", "exists", ".modem_setup"}));
    EXPECT_EQ(tk.call({"send", app, "grab", "current"}), "");
    EXPECT_EQ(tk.call({"send", app, "wm", "state", "."}), "normal");

    // And the program still closes as usual.
    const std::string quit = tk.call({"send", app, "wm", "protocol", ".", "WM_DELETE_WINDOW"});
    tk.eval({"send", app, quit});
    EXPECT_EQ(child.wait(), 0);
}


// Answers the window manager's close request on behalf of the operator.
void ask_to_close(sms_app::tk::Interp& tk, const std::string& app) {
    const std::string quit = tk.call({"send", app, "wm", "protocol", ".", "WM_DELETE_WINDOW"});
    tk.eval({"send", "-async", app, quit});
    tk.eval({"update"});
}

// A window of this test's own in the register under `name`, standing for
// another application's communication window, which carries the names
// `carried` (a Tcl list).
struct StagedApplication {
    NameRegister& names;
    NameRegister::Entry entry;
    StagedApplication(NameRegister& n, std::string name, const std::string& carried)
        : names(n), entry{XCreateSimpleWindow(n.display(), RootWindow(n.display(), 0), 0, 0, 1, 1, 0, 0, 0),
                          std::move(name)} {
        XChangeProperty(n.display(), entry.window, XInternAtom(n.display(), "TK_APPLICATION", False), XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(carried.data()),
                        static_cast<int>(carried.size()));
        names.add(entry);
    }
    ~StagedApplication() {
        names.remove(entry);
        XDestroyWindow(names.display(), entry.window);
        XSync(names.display(), False);
    }
    StagedApplication(const StagedApplication&) = delete;
    StagedApplication& operator=(const StagedApplication&) = delete;
};

// What another client may do to this test's name in the middle of a search:
// drop it from the register ("winfo interps" does, if it lists while a name
// is being entered), or drop it and give it to an application of its own.
// The program's answer then has no address or goes astray; the search enters
// the name again for this test and still finds the program. Nor does a
// search drop any entry itself, not even one whose window's list lacks the
// name, as a new application's does for a moment.
TEST(Program, ASearchOutlivesLosingItsNameAndDropsNoOtherName) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (!namespaces_available()) GTEST_SKIP() << "network namespaces are not available";
    TestApplication own;
    sms_app::tk::Interp& tk = own.tk;
    NameRegister& names = own.names;
    // A process whose earlier Tk applications have ended enters a new one:
    // its window still carries the old list (here empty) for a moment.
    StagedApplication starting(names, "sms_test_starting_" + std::to_string(::getpid()), "");

    sms_test::TempDir xdg;
    Child child = start_offline(xdg.path());
    const std::string app = find_program(own, child, xdg.path());
    ASSERT_FALSE(app.empty()) << "the program was not found; running: " << child.running();

    std::vector<std::unique_ptr<StagedApplication>> others;
    const struct {
        const char* what;
        std::function<void()> stage;
    } cases[] = {
        {"this test's name dropped", [&] { names.remove({own.window(), own.name()}); }},
        {"this test's name dropped and taken by another application",
         [&] {
             names.remove({own.window(), own.name()});
             others.push_back(std::make_unique<StagedApplication>(names, own.name(), own.name()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(own.registered());
        // A new search asks the program in its first round, just after this.
        int staged = 0;
        const std::string again = find_app(
            own, child, [&](const Answer& a) { return a.data_home == xdg.path().string() && a.window_shown; },
            [&](const std::vector<std::string>& copies) {
                if (staged == 0 && std::find(copies.begin(), copies.end(), app) != copies.end()) {
                    c.stage();
                    ++staged;
                }
            });
        EXPECT_EQ(staged, 1);
        EXPECT_EQ(again, app) << "the program was not found again; running: " << child.running();
        EXPECT_TRUE(own.registered());
    }
    const auto entries = names.entries();
    EXPECT_TRUE(std::find(entries.begin(), entries.end(), starting.entry) != entries.end())
        << "a search dropped an entry whose window's list lacks the name";

    ask_to_close(tk, app);
    EXPECT_EQ(child.wait(), 0);
}

// ---- starts that cannot go on ----

// The message box a program started with data folder `xdg` shows instead of
// its window: its title and text, after which it is answered. Empty when no
// box came up in time.
struct StartBox {
    std::string title;
    std::string text;
};
std::optional<StartBox> answer_start_box(TestApplication& own, Child& child, const fs::path& xdg) {
    sms_app::tk::Interp& tk = own.tk;
    const std::string name =
        find_app(own, child, [&](const Answer& a) { return a.data_home == xdg.string() && a.start_box; });
    if (name.empty()) return std::nullopt;
    StartBox box{tk.call({"send", name, "wm", "title", ".__tk__messagebox"}),
                 tk.call({"send", name, ".__tk__messagebox.msg", "cget", "-text"})};
    // Not waited for: the box's own wait ends inside the command.
    tk.eval({"send", "-async", name, ".__tk__messagebox.ok", "invoke"});
    tk.eval({"update"});  // the request leaves with the next flush
    return box;
}

// The program offline, with `script` run by sh first (its $1 is the data
// folder) in a mount namespace of its own; the program runs as "$@" after it.
Child start_offline_after(const fs::path& xdg, const std::string& script) {
    std::vector<std::string> argv{"unshare"};
    if (::geteuid() != 0) argv.push_back("--map-root-user");
    for (const char* a : {"--net", "--mount", "--", "sh", "-c"}) argv.push_back(a);
    argv.push_back("ip link set lo up 2>/dev/null; D=$1; shift; " + script);
    argv.push_back("offline");
    argv.push_back((xdg / "rovan-sms").string());
    argv.push_back(SMSDESK_BINARY);
    return Child(argv, {{"XDG_DATA_HOME", xdg.string()}});
}

void seed_journal(const fs::path& data) {
    fs::create_directories(data);
    sms_app::Journal journal(data / "journal.db");
    journal.create_batch("b1", "2026-01-01T10:00:00+03:00", "");
    journal.add("b1", "+79001234567", "Привет", sms_app::STATUS_SENT, "/dev/ttyUSB0", 1);
}

TEST(Program, AFailedStartShowsWhyAndLeavesTheDataAsItWas) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (!namespaces_available()) GTEST_SKIP() << "network namespaces are not available";
    // A full disk: the data is copied onto a small file system that is then
    // filled, and copied back out once the program has ended.
    const std::string full_disk =
        "mkdir -p \"$D.seen\" && cp -a \"$D\"/. \"$D.seen\"/ && mount -t tmpfs -o size=512k tmpfs \"$D\" && "
        "cp -a \"$D.seen\"/. \"$D\"/ && rm -rf \"$D.seen\"/* && { cat /dev/zero > \"$D/fill\" 2>/dev/null; true; } && "
        "\"$@\"; status=$?; rm -f \"$D/fill\"; cp -a \"$D\"/. \"$D.seen\"/; exit $status";
    struct Case {
        const char* what;
        std::function<void(const fs::path& data)> prepare;
        std::string script;  // the mounts before the program starts
        const char* cause;
    } cases[] = {
        {"a file where the data folder should be",
         [](const fs::path& data) { std::ofstream(data) << "not a folder"; }, "exec \"$@\"",
         "не удалось создать папку данных: на месте папки находится файл"},
        {"a journal that is not one",
         [](const fs::path& data) {
             fs::create_directories(data);
             std::ofstream(data / "journal.db") << std::string(4096, 'x');
         },
         "exec \"$@\"", "файл повреждён или не является журналом программы"},
        {"a read-only data folder", seed_journal,
         "mount --bind \"$D\" \"$D\" && mount -o remount,bind,ro \"$D\" && exec \"$@\"",
         "нет доступа или разрешено только чтение"},
        {"a full disk", seed_journal, full_disk, "на диске нет свободного места"},
        {"a full disk at the first start", [](const fs::path& data) { fs::create_directories(data); }, full_disk,
         "на диске нет свободного места"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sms_test::TempDir xdg;
        const fs::path data = xdg.path() / "rovan-sms";
        c.prepare(data);
        const auto before = sms_test::folder_contents(xdg.path());
        Child child = start_offline_after(xdg.path(), c.script);
        ASSERT_TRUE(child.started());
        TestApplication own;
        const auto box = answer_start_box(own, child, xdg.path());
        ASSERT_TRUE(box) << "no box; program running: " << child.running();
        EXPECT_EQ(box->title, sms_app::APP_NAME);
        const auto cause_at = box->text.find("\n\nПричина: ");
        EXPECT_NE(cause_at, std::string::npos) << box->text;
        EXPECT_NE(box->text.find(c.cause, cause_at), std::string::npos) << "box: " << box->text;
        EXPECT_NE(box->text.find("\n\nПапка данных: " + data.string()), std::string::npos) << box->text;
        EXPECT_EQ(child.wait(), 1);
        auto after = sms_test::folder_contents(xdg.path());
        if (fs::exists(data.string() + ".seen")) {
            // What the full file system held, in place of the folder.
            std::map<std::string, std::string> seen;
            for (auto& [name, bytes] : after)
                if (name.rfind("rovan-sms.seen/", 0) == 0) seen["rovan-sms/" + name.substr(15)] = bytes;
            seen["rovan-sms"] = "<folder>";
            after = seen;
        }
        after.erase("rovan-sms/smsdesk.lock");  // the one file a start may make
        EXPECT_EQ(after, before);
    }
}

TEST(Program, ASecondCopyIsRefusedAndACopyKilledDoesNotBlockTheNext) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (!namespaces_available()) GTEST_SKIP() << "network namespaces are not available";
    sms_test::TempDir xdg;
    const fs::path data = xdg.path() / "rovan-sms";
    seed_journal(data);
    TestApplication own;
    sms_app::tk::Interp& tk = own.tk;

    Child first = start_offline(xdg.path());
    ASSERT_FALSE(find_program(own, first, xdg.path()).empty()) << "the first copy did not come up";
    const auto before = sms_test::folder_contents(xdg.path());

    Child second = start_offline(xdg.path());
    const auto box = answer_start_box(own, second, xdg.path());
    ASSERT_TRUE(box) << "the second copy showed no box; running: " << second.running();
    EXPECT_EQ(box->title, sms_app::APP_NAME);
    EXPECT_EQ(box->text,
              "Программа уже запущена. Перейдите в её окно: две копии не могут работать с одним журналом.\n\n"
              "Папка данных: " + data.string());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(sms_test::folder_contents(xdg.path()), before);
    EXPECT_TRUE(first.running());

    first.kill();  // no close sequence, no unlock of its own
    Child third = start_offline(xdg.path());
    const std::string app = find_program(own, third, xdg.path());
    ASSERT_FALSE(app.empty()) << "the copy after a killed one did not come up; running: " << third.running();
    ask_to_close(tk, app);
    EXPECT_EQ(third.wait(), 0);
}

// Another copy on the display that does not answer at all (stopped here, as
// a hung one would be) holds up no search for this test's own program.
TEST(Program, ACopyThatDoesNotAnswerHoldsUpNoSearch) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (!namespaces_available()) GTEST_SKIP() << "network namespaces are not available";
    TestApplication own;
    sms_app::tk::Interp& tk = own.tk;
    sms_test::TempDir stopped_xdg;
    Child stopped = start_offline(stopped_xdg.path());
    ASSERT_FALSE(find_program(own, stopped, stopped_xdg.path()).empty()) << "the copy to stop did not come up";
    // Resumed and ended however the test ends.
    struct Stop {
        Child& child;
        explicit Stop(Child& c) : child(c) { child.signal(SIGSTOP); }
        ~Stop() {
            child.signal(SIGCONT);
            child.kill();
        }
    } stop(stopped);

    sms_test::TempDir xdg;
    Child child = start_offline(xdg.path());
    const std::string app = find_program(own, child, xdg.path());
    ASSERT_FALSE(app.empty()) << "the program was not found; running: " << child.running();
    ask_to_close(tk, app);
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
