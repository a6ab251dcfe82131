// A small bridge to an embedded Tcl/Tk interpreter.
//
// Every call is an argument vector of Tcl objects: data never becomes part of
// a script, so a name such as "[exec rm x]" stays a name. Text crosses the
// boundary as real UTF-8 on the C++ side and as Tcl's internal form (NUL as
// C0 80, characters beyond U+FFFF as surrogate pairs) on the Tcl side. Only
// the thread that created the interpreter may use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct Tcl_Obj;
struct Tcl_Interp;

namespace sms_app::tk {

// A failed Tcl call; the message is Tcl's result text.
class TclError : public std::runtime_error {
public:
    explicit TclError(const std::string& message, std::string error_info = {})
        : std::runtime_error(message), _error_info(std::move(error_info)) {}
    const std::string& error_info() const { return _error_info; }

private:
    std::string _error_info;
};

// Real UTF-8 to Tcl's internal form; invalid bytes become U+FFFD.
std::string to_tcl(std::string_view utf8);
// Tcl's internal form back to real UTF-8.
std::string from_tcl(std::string_view internal);
// Unicode code points of a UTF-8 text (an invalid byte counts as one).
std::size_t code_points(std::string_view utf8);

// Owning reference to a Tcl object.
class Obj {
public:
    Obj() = default;
    explicit Obj(Tcl_Obj* obj);  // takes a new reference
    Obj(const Obj& other);
    Obj(Obj&& other) noexcept;
    Obj& operator=(Obj other) noexcept;
    ~Obj();

    static Obj text(std::string_view utf8);
    static Obj integer(long long value);
    static Obj real(double value);
    static Obj list(const std::vector<Obj>& items);

    Tcl_Obj* get() const { return _obj; }
    explicit operator bool() const { return _obj != nullptr; }
    // The object's text as real UTF-8 (empty for a null object).
    std::string str() const;

private:
    Tcl_Obj* _obj = nullptr;
};

// One argument of a call; converts from the usual C++ values.
class Arg {
public:
    Arg(const char* text) : obj(Obj::text(text)) {}
    Arg(const std::string& text) : obj(Obj::text(text)) {}
    Arg(std::string_view text) : obj(Obj::text(text)) {}
    Arg(int value) : obj(Obj::integer(value)) {}
    Arg(long value) : obj(Obj::integer(value)) {}
    Arg(long long value) : obj(Obj::integer(value)) {}
    Arg(unsigned value) : obj(Obj::integer(value)) {}
    Arg(unsigned long value) : obj(Obj::integer(static_cast<long long>(value))) {}
    Arg(double value) : obj(Obj::real(value)) {}
    Arg(Obj value) : obj(std::move(value)) {}

    Obj obj;
};

// A Tcl list built from values (fonts, paddings, -values, file types).
Obj list(std::initializer_list<Arg> items);
Obj list_of(const std::vector<std::string>& items);

// ---- the event loop's clock ----

// Where the event loop takes its time from. Tcl times its `after` handlers
// and answers `clock` by a clock that reads `wall` once, when the source is
// put in place, and from then on moves by `monotonic` only: a wall clock set
// back (a time sync correcting a clock kept in local time, a dead clock
// battery) holds no timer back, and one set forward fires none early. What
// the program records takes the wall clock from elsewhere.
struct TimeSource {
    std::function<std::chrono::system_clock::time_point()> wall;
    std::function<std::chrono::steady_clock::time_point()> monotonic;

    // The system's real-time and monotonic clocks: the one the first
    // interpreter puts in place when no other is.
    static TimeSource system();
};

// Puts `source` in place for every interpreter of the process while it
// lives, and the one it replaced back when it goes (that one's time goes on
// as if it had never been replaced). Put it in place before timers are
// armed: a timer keeps the time it was armed for.
class ScopedTimeSource {
public:
    explicit ScopedTimeSource(TimeSource source);
    ~ScopedTimeSource();
    ScopedTimeSource(const ScopedTimeSource&) = delete;
    ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;

private:
    std::shared_ptr<const void> _replaced;
};

class Interp;

// Arguments a registered command receives, the command name first.
using Args = std::vector<Obj>;
using Command = std::function<Obj(const Args&)>;

// The interpreter with Tk loaded and the main window "." created.
class Interp {
public:
    using TimerId = std::uint64_t;

    // Creates the interpreter, loads Tcl's and Tk's scripts and selects the
    // ttk theme "clam". Throws TclError when Tk cannot start (no display).
    Interp();
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    // Runs one command given as words; throws TclError on failure.
    Obj eval(const std::vector<Obj>& words);
    Obj eval(std::initializer_list<Arg> words);
    // The same, returning the result as text, integer, boolean or list.
    std::string call(std::initializer_list<Arg> words);
    long long call_int(std::initializer_list<Arg> words);
    bool call_bool(std::initializer_list<Arg> words);
    std::vector<std::string> call_list(std::initializer_list<Arg> words);

    // Elements of a list object.
    std::vector<Obj> elements(const Obj& list);
    std::vector<std::string> strings(const Obj& list);
    long long to_int(const Obj& value);
    bool to_bool(const Obj& value);

    // Registers a C++ command. Any exception it throws becomes a Tcl error
    // with the exception's text; nothing unwinds through Tcl.
    void command(const std::string& name, Command fn);
    // Convenience for commands that take no arguments and return nothing.
    void command(const std::string& name, std::function<void()> fn);
    void delete_command(const std::string& name);

    // Calls `fn` once after `ms` milliseconds from the event loop. An
    // exception from `fn` is written to stderr.
    TimerId after(int ms, std::function<void()> fn);
    void cancel(TimerId id);
    bool pending(TimerId id) const;

    // Global Tcl variables.
    void set_var(const std::string& name, std::string_view value);
    void set_var(const std::string& name, const Obj& value);
    std::string get_var(const std::string& name);
    bool get_bool_var(const std::string& name);

    // Runs the event loop until the main window is destroyed.
    void main_loop();
    // Handles one event; returns false when none was waiting (without wait).
    bool do_one_event(bool wait = false);
    // True while "." exists.
    bool main_window_exists() const;

    Tcl_Interp* raw() const { return _interp; }
    // Periods of the loop's monotonic tick (see the constructor) handled so
    // far: tests watch the tick by it.
    std::uint64_t ticks() const { return _ticks; }
    bool on_owner_thread() const { return std::this_thread::get_id() == _owner; }

    // Where errors of callbacks are reported; stderr by default (tests
    // capture it).
    std::function<void(const std::string&)> report_error;

private:
    struct CommandSlot;
    struct TimerSlot;
    friend struct TimerSlot;
    static int _trampoline(void* data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
    static void _command_deleted(void* data);
    static void _timer_fired(void* data);
    static void _waker_fired(void* data, int mask);
    void _check_thread() const;
    [[noreturn]] void _throw_error();

    Tcl_Interp* _interp = nullptr;
    // A monotonic tick that ends every wait of the event loop in time; see
    // the constructor.
    int _waker = -1;
    std::uint64_t _ticks = 0;
    std::thread::id _owner;
    std::map<TimerId, std::unique_ptr<TimerSlot>> _timers;
    TimerId _next_timer = 1;
};

}  // namespace sms_app::tk
