/*
 * Runs Tcl/Tk behind C++ types: Obj holds a counted reference to a Tcl value, and Interp evaluates
 * commands, exposes C++ functions to scripts and runs timers on the event loop. Text crosses the
 * border through to_tcl and from_tcl, because Tcl's internal form differs from standard UTF-8.
 * Calls into the interpreter belong to the thread that created it, and C++ exceptions are stopped
 * before they reach Tcl's C code. The event loop also gets its own clock, shared by the whole
 * process behind a mutex, which follows a monotonic source so that changes of the system time do
 * not disturb timers.
 */
#include "sms_app/tk.hpp"
#include "sms_app/utf8.hpp"

#include <tcl.h>
#include <tk.h>

#include <langinfo.h>
#include <locale.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace sms_app::tk {

namespace {

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0
// when the bytes there are not well-formed. Surrogates are accepted when
// `allow_surrogates` (Tcl's internal form encodes them as 3-byte sequences).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp, bool allow_surrogates) {
    // The ranges of the first byte already exclude 0xC0 and 0xC1, which could only start overlong
    // forms. The checks on cp below reject the rest: E0 80 80 would give 0, less than 0x800, and
    // so returns 0 for the length.
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t left = s.size() - i;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && cont(s[i + 1])) {
        cp = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && cont(s[i + 1]) && cont(s[i + 2])) {
        cp = ((b0 & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(s[i + 2]) & 0x3F);
        if (cp < 0x800) return 0;
        if (cp >= 0xD800 && cp <= 0xDFFF && !allow_surrogates) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4 && cont(s[i + 1]) && cont(s[i + 2]) &&
        cont(s[i + 3])) {
        cp = ((b0 & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
             ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) |
             (static_cast<unsigned char>(s[i + 3]) & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

// A NUL byte does not count as plain, because Tcl's internal form writes it as two bytes and it
// has to take the converting path.
bool plain_ascii(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0 || b >= 0x80) return false;
    }
    return true;
}

// Whether the locale the environment names (LC_ALL, LC_CTYPE, LANG) has
// only ASCII: the C or POSIX locale, as in a session that sets none, or one
// that names a locale the system lacks.
bool ascii_locale() {
    // An empty name makes newlocale read the environment without changing the locale of the
    // process. ANSI_X3.4-1968 is what the C library calls ASCII.
    locale_t named = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (!named) return true;
    const char* codeset = nl_langinfo_l(CODESET, named);
    const bool ascii = !codeset || std::string_view(codeset) == "ANSI_X3.4-1968";
    freelocale(named);
    return ascii;
}

std::string self_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// ---- the event loop's clock ----

// A source and the moment it was put in place.
struct AnchoredSource {
    TimeSource source;
    std::chrono::system_clock::time_point wall_at_start;
    std::chrono::steady_clock::time_point monotonic_at_start;

    explicit AnchoredSource(TimeSource s)
        : source(std::move(s)), wall_at_start(source.wall()), monotonic_at_start(source.monotonic()) {}

    // The wall clock is read only at the start; from then on only the monotonic clock moves the
    // result. Anchored at wall 1000.5 s and monotonic 20 s, it gives 1003.5 s when the monotonic
    // clock reads 23 s.
    std::chrono::microseconds now() const {
        const auto moved = source.monotonic() - monotonic_at_start;
        return std::chrono::floor<std::chrono::microseconds>(wall_at_start.time_since_epoch()) +
               std::chrono::floor<std::chrono::microseconds>(moved);
    }
};

std::mutex source_mutex;
std::shared_ptr<const AnchoredSource> current_source;  // guarded by source_mutex

// Returns a counted copy, so the source can be called without holding the mutex and stays alive
// even if another one replaces it meanwhile.
std::shared_ptr<const AnchoredSource> loop_source() {
    std::lock_guard lock(source_mutex);
    return current_source;
}

void put_time(Tcl_Time* time, std::chrono::microseconds us) {
    // Rounding down keeps usec between 0 and 999999 for negative times too: -1 us becomes -1 s and
    // 999999 us.
    const auto sec = std::chrono::floor<std::chrono::seconds>(us);
    time->sec = static_cast<long>(sec.count());
    time->usec = static_cast<long>((us - sec).count());
}

std::chrono::microseconds loop_now() {
    const auto source = loop_source();
    if (source) return source->now();
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
}

void loop_get_time(Tcl_Time* time, ClientData) { put_time(time, loop_now()); }

// Set from just before the notifier's wait until just after it (both ends
// are this thread's event source), so that the scaling below touches that
// wait only.
thread_local bool in_notifier_wait = false;

// Tcl scales a relative wait by this before it waits. The notifier's wait
// (Tcl_WaitForEvent) turns it into a deadline by adding Tcl_GetTime, our
// clock, and waits for that deadline on the system's real-time clock
// (pthread_cond_timedwait): the wait is shifted by the real-time clock's lead
// over ours, so that the deadline falls where the wait ends. Every other
// wait (Tcl_Sleep) is relative and stays as it is.
void loop_scale_time(Tcl_Time* time, ClientData) {
    if (!in_notifier_wait) return;
    // Cleared at the first use, so a second scaling before the next wait begins changes nothing.
    in_notifier_wait = false;
    using std::chrono::microseconds;
    const auto real = std::chrono::floor<microseconds>(std::chrono::system_clock::now().time_since_epoch());
    // If real time leads our clock by 5 s, a wait of 2 s becomes 7 s. Tcl adds that to our clock,
    // which gives a deadline 2 s ahead in real time.
    auto wait = microseconds(static_cast<long long>(time->sec) * 1000000 + time->usec) + (real - loop_now());
    // A zero wait would be taken for a poll.
    if (wait == microseconds(0)) wait = microseconds(1);
    put_time(time, wait);
}

// Tcl calls an event source's setup function before it waits and its check function afterwards;
// the two only mark that span.
void notifier_wait_begins(ClientData, int) { in_notifier_wait = true; }
void notifier_wait_ended(ClientData, int) { in_notifier_wait = false; }

// Tcl's clock hooks are set once; the source behind them may change.
void install_time_procs() {
    static std::once_flag installed;
    std::call_once(installed, [] { Tcl_SetTimeProc(&loop_get_time, &loop_scale_time, nullptr); });
}

void use_system_time_unless_set() {
    install_time_procs();
    std::lock_guard lock(source_mutex);
    // An existing source is kept. Replacing it would anchor the clock anew and could make the
    // loop's time jump under timers already armed.
    if (!current_source) current_source = std::make_shared<const AnchoredSource>(TimeSource::system());
}

}  // namespace

TimeSource TimeSource::system() {
    return {[] { return std::chrono::system_clock::now(); }, [] { return std::chrono::steady_clock::now(); }};
}

ScopedTimeSource::ScopedTimeSource(TimeSource source) {
    // Makes sure there is a source to put back later. The new one is anchored before the lock is
    // taken, so the caller's clock functions do not run under the mutex.
    use_system_time_unless_set();
    auto anchored = std::make_shared<const AnchoredSource>(std::move(source));
    std::lock_guard lock(source_mutex);
    _replaced = current_source;
    current_source = std::move(anchored);
}

ScopedTimeSource::~ScopedTimeSource() {
    std::lock_guard lock(source_mutex);
    // Puts back the very object that was replaced, with its old anchor, so that clock goes on as
    // if it had never been away. Nested scopes have to end in reverse order, as each restores what
    // it found.
    current_source = std::static_pointer_cast<const AnchoredSource>(_replaced);
}

std::string to_tcl(std::string_view utf8) {
    if (plain_ascii(utf8)) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size() + 8);
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const std::size_t n = decode(utf8, i, cp, false);
        // Each byte that starts no well-formed sequence becomes one U+FFFD, and moving on by a
        // single byte lets decoding resume at the next good character.
        if (n == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        if (cp == 0) {
            out += "\xC0\x80";
        } else if (cp >= 0x10000) {
            // Characters above U+FFFF are stored as a surrogate pair, each half encoded by itself.
            // U+1F600 leaves v = 0xF600, which gives 0xD83D and 0xDE00.
            const char32_t v = cp - 0x10000;
            append_utf8(out, 0xD800 + (v >> 10));
            append_utf8(out, 0xDC00 + (v & 0x3FF));
        } else {
            out.append(utf8.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::string from_tcl(std::string_view s) {
    if (plain_ascii(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        // C0 80 is Tcl's form of NUL. It is handled before decode, which would refuse it as
        // overlong.
        if (b0 == 0xC0 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
            out += '\0';
            i += 2;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = decode(s, i, cp, true);
        if (n == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        // A high surrogate joins only with a low one right behind it: 0xD83D and 0xDE00 give
        // 0x10000 + 0xF400 + 0x200 = U+1F600. Otherwise it alone is replaced and the sequence
        // after it is decoded in its own right.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t lo = 0;
            const std::size_t m = i + n < s.size() ? decode(s, i + n, lo, true) : 0;
            if (m == 3 && lo >= 0xDC00 && lo <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                i += n + m;
                continue;
            }
            out += REPLACEMENT;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out += REPLACEMENT;
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

// Counts an ill-formed byte as one character, in step with to_tcl, which writes one U+FFFD for it.
std::size_t code_points(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = 0;
        const std::size_t n = decode(utf8, i, cp, false);
        i += n == 0 ? 1 : n;
        ++count;
    }
    return count;
}

// ---- Obj ----

Obj::Obj(Tcl_Obj* obj) : _obj(obj) {
    // A new Tcl value starts with a count of 0, so this makes the wrapper its first owner. For a
    // value that Tcl already holds it adds one more share.
    if (_obj) Tcl_IncrRefCount(_obj);
}
Obj::Obj(const Obj& other) : _obj(other._obj) {
    if (_obj) Tcl_IncrRefCount(_obj);
}
Obj::Obj(Obj&& other) noexcept : _obj(other._obj) { other._obj = nullptr; }
// Taking the argument by value serves copy and move alike, self-assignment included; the old
// reference is released when `other` goes out of scope.
Obj& Obj::operator=(Obj other) noexcept {
    std::swap(_obj, other._obj);
    return *this;
}
Obj::~Obj() {
    if (_obj) Tcl_DecrRefCount(_obj);
}

Obj Obj::text(std::string_view utf8) {
    const std::string internal = to_tcl(utf8);
    return Obj(Tcl_NewStringObj(internal.data(), static_cast<int>(internal.size())));
}
Obj Obj::integer(long long value) { return Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value))); }
Obj Obj::real(double value) { return Obj(Tcl_NewDoubleObj(value)); }
Obj Obj::list(const std::vector<Obj>& items) {
    std::vector<Tcl_Obj*> raw;
    raw.reserve(items.size());
    // An empty Obj becomes an empty string value. The new list takes its own reference to each
    // element, so these fresh values are freed along with it.
    for (const auto& item : items) raw.push_back(item.get() ? item.get() : Tcl_NewObj());
    return Obj(Tcl_NewListObj(static_cast<int>(raw.size()), raw.data()));
}

std::string Obj::str() const {
    if (!_obj) return {};
    int length = 0;
    const char* bytes = Tcl_GetStringFromObj(_obj, &length);
    return from_tcl(std::string_view(bytes, static_cast<std::size_t>(length)));
}

Obj list(std::initializer_list<Arg> items) {
    std::vector<Obj> objs;
    objs.reserve(items.size());
    for (const auto& item : items) objs.push_back(item.obj);
    return Obj::list(objs);
}

Obj list_of(const std::vector<std::string>& items) {
    std::vector<Obj> objs;
    objs.reserve(items.size());
    for (const auto& item : items) objs.push_back(Obj::text(item));
    return Obj::list(objs);
}

// ---- Interp ----

struct Interp::CommandSlot {
    Interp* owner;
    Command fn;
};

// Owned by _timers, while Tcl holds a raw pointer to it. The Tcl handler must therefore have fired
// or been deleted before the slot is freed.
struct Interp::TimerSlot {
    Interp* owner;
    TimerId id;
    Tcl_TimerToken token = nullptr;
    std::function<void()> fn;
};

Interp::Interp() : _owner(std::this_thread::get_id()) {
    report_error = [](const std::string& text) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    };
    // The clock hooks are in place before Tcl is initialized and the interpreter created, so its
    // timers are measured by the loop's clock from the start.
    use_system_time_unless_set();
    static std::once_flag found;
    std::call_once(found, [] {
        const std::string exe = self_executable();
        Tcl_FindExecutable(exe.empty() ? nullptr : exe.c_str());
        // In such a locale Tcl would take file names for ISO 8859-1, and a
        // folder named in Cyrillic (the icon beside the program, a list the
        // operator picks) would not be found: names on this system are UTF-8.
        if (ascii_locale()) Tcl_SetSystemEncoding(nullptr, "utf-8");
    });
    _interp = Tcl_CreateInterp();
    // Tk names the application (and its window class) after argv0.
    const std::string exe = self_executable();
    const std::string name = exe.empty() ? std::string("smsdesk") : std::filesystem::path(exe).filename().string();
    // Has to be set before Tk_Init, which reads it.
    Tcl_SetVar2Ex(_interp, "argv0", nullptr, Tcl_NewStringObj(name.c_str(), -1), TCL_GLOBAL_ONLY);
    if (Tcl_Init(_interp) != TCL_OK || Tk_Init(_interp) != TCL_OK) {
        // The message lives in the interpreter and is copied out before the interpreter is
        // deleted. The destructor does not run after this throw, so the cleanup happens here.
        const std::string message = from_tcl(Tcl_GetStringResult(_interp));
        Tcl_DeleteInterp(_interp);
        _interp = nullptr;
        throw TclError(message.empty() ? "Tk cannot start" : message);
    }
    // Errors of bindings and -command scripts go to stderr, never to Tk's
    // error dialog.
    command("::sms_bgerror", [this](const Args& args) {
        // Tcl calls the handler with the message and a dictionary of return options, after the
        // command's own name in args[0]. The stack trace under -errorinfo replaces the bare
        // message when it is there.
        std::string text = args.size() > 1 ? args[1].str() : std::string("error");
        if (args.size() > 2) {
            Tcl_Obj* info = nullptr;
            Obj key = Obj::text("-errorinfo");
            if (Tcl_DictObjGet(nullptr, args[2].get(), key.get(), &info) == TCL_OK && info)
                text = Obj(info).str();
        }
        if (report_error) report_error(text);
        return Obj();
    });
    // The empty path names this interpreter itself.
    eval({"interp", "bgerror", "", "::sms_bgerror"});
    Tcl_CreateEventSource(&notifier_wait_begins, &notifier_wait_ended, this);
    // The notifier waits for a deadline on the system's real-time clock: a
    // wait under way when that clock is set back would last until it has
    // caught up, and no timer would fire meanwhile. This tick ends every
    // wait within 100 ms whatever that clock does; the loop's own clock
    // then decides what is due.
    _waker = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (_waker >= 0) {
        // Both the period and the first expiry are 100 ms; a zero first expiry would leave the
        // timer disarmed. If the timer cannot be set up, the loop runs on without the tick.
        const itimerspec period{{0, 100'000'000}, {0, 100'000'000}};
        if (timerfd_settime(_waker, 0, &period, nullptr) == 0) {
            Tcl_CreateFileHandler(_waker, TCL_READABLE, &Interp::_waker_fired, this);
        } else {
            close(_waker);
            _waker = -1;
        }
    }
    eval({"ttk::style", "theme", "use", "clam"});
}

Interp::~Interp() {
    // The arguments have to match those given at creation, since Tcl finds the source by all
    // three. The file handler below likewise goes before its descriptor is closed, and timer
    // handlers before their slots are freed.
    if (_interp) Tcl_DeleteEventSource(&notifier_wait_begins, &notifier_wait_ended, this);
    if (_waker >= 0) {
        Tcl_DeleteFileHandler(_waker);
        close(_waker);
    }
    for (auto& [id, slot] : _timers) Tcl_DeleteTimerHandler(slot->token);
    _timers.clear();
    if (_interp) {
        if (main_window_exists()) {
            // Destroying the main window first lets its bindings run while the interpreter and the
            // C++ commands still exist. The call bypasses eval, which throws on failure, something
            // a destructor must not do; an error here is ignored.
            Tcl_Obj* words[] = {Tcl_NewStringObj("destroy", -1), Tcl_NewStringObj(".", -1)};
            for (auto* w : words) Tcl_IncrRefCount(w);
            Tcl_EvalObjv(_interp, 2, words, TCL_EVAL_GLOBAL);
            for (auto* w : words) Tcl_DecrRefCount(w);
        }
        Tcl_DeleteInterp(_interp);
        // Timers armed while the windows were destroyed.
        for (auto& [id, slot] : _timers) Tcl_DeleteTimerHandler(slot->token);
        _timers.clear();
    }
}

void Interp::_check_thread() const {
    if (!on_owner_thread()) throw std::logic_error("Tcl used from a thread that does not own it");
}

void Interp::_throw_error() {
    // The result is copied before errorInfo is read, so that it still describes the failed call.
    const std::string message = from_tcl(Tcl_GetStringResult(_interp));
    std::string info;
    if (Tcl_Obj* i = Tcl_GetVar2Ex(_interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY)) info = Obj(i).str();
    throw TclError(message, info);
}

Obj Interp::eval(const std::vector<Obj>& words) {
    _check_thread();
    std::vector<Tcl_Obj*> raw;
    raw.reserve(words.size());
    for (const auto& w : words) raw.push_back(w.get() ? w.get() : Tcl_NewObj());
    // Keep the words alive for the call even if they were temporaries.
    for (auto* w : raw) Tcl_IncrRefCount(w);
    // The words are passed as they are and not parsed again, so text with spaces, brackets or
    // dollar signs stays one argument and needs no quoting.
    const int rc = Tcl_EvalObjv(_interp, static_cast<int>(raw.size()), raw.data(), TCL_EVAL_GLOBAL);
    for (auto* w : raw) Tcl_DecrRefCount(w);
    if (rc != TCL_OK) _throw_error();
    // The returned Obj holds its own reference, so the value survives when the next command
    // replaces the interpreter's result.
    return Obj(Tcl_GetObjResult(_interp));
}

Obj Interp::eval(std::initializer_list<Arg> words) {
    std::vector<Obj> objs;
    objs.reserve(words.size());
    for (const auto& w : words) objs.push_back(w.obj);
    return eval(objs);
}

std::string Interp::call(std::initializer_list<Arg> words) { return eval(words).str(); }
long long Interp::call_int(std::initializer_list<Arg> words) { return to_int(eval(words)); }
bool Interp::call_bool(std::initializer_list<Arg> words) { return to_bool(eval(words)); }
std::vector<std::string> Interp::call_list(std::initializer_list<Arg> words) {
    return strings(eval(words));
}

std::vector<Obj> Interp::elements(const Obj& list) {
    _check_thread();
    int count = 0;
    Tcl_Obj** items = nullptr;
    // The array belongs to the list value, so each element gets its own reference and can outlive
    // the list.
    if (Tcl_ListObjGetElements(_interp, list.get(), &count, &items) != TCL_OK) _throw_error();
    std::vector<Obj> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.emplace_back(items[i]);
    return out;
}

std::vector<std::string> Interp::strings(const Obj& list) {
    std::vector<std::string> out;
    for (const auto& item : elements(list)) out.push_back(item.str());
    return out;
}

long long Interp::to_int(const Obj& value) {
    _check_thread();
    Tcl_WideInt v = 0;
    if (Tcl_GetWideIntFromObj(_interp, value.get(), &v) != TCL_OK) _throw_error();
    return static_cast<long long>(v);
}

bool Interp::to_bool(const Obj& value) {
    _check_thread();
    int v = 0;
    // Accepts the words Tcl takes as booleans, such as yes, off or true, besides numbers.
    if (Tcl_GetBooleanFromObj(_interp, value.get(), &v) != TCL_OK) _throw_error();
    return v != 0;
}

int Interp::_trampoline(void* data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    // Bridges a Tcl command call to its C++ function. args[0] is the command's name, so the real
    // arguments start at 1. An exception becomes an ordinary Tcl error that a script can catch.
    auto* slot = static_cast<CommandSlot*>(data);
    std::string error;
    try {
        Args args;
        args.reserve(static_cast<std::size_t>(objc));
        for (int i = 0; i < objc; ++i) args.emplace_back(objv[i]);
        Obj result = slot->fn(args);
        if (result) Tcl_SetObjResult(interp, result.get());
        else Tcl_ResetResult(interp);
        return TCL_OK;
    } catch (const TclError& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown C++ exception";
    }
    // Converting the message allocates and may throw in turn; the fallback is a static string that
    // needs no memory.
    try {
        const std::string internal = to_tcl(error);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(internal.data(), static_cast<int>(internal.size())));
    } catch (...) {
        Tcl_SetResult(interp, const_cast<char*>("error"), TCL_STATIC);
    }
    return TCL_ERROR;
}

void Interp::_command_deleted(void* data) { delete static_cast<CommandSlot*>(data); }

void Interp::command(const std::string& name, Command fn) {
    _check_thread();
    auto* slot = new CommandSlot{this, std::move(fn)};
    // Registering a name again replaces the old command, and Tcl then frees the old slot through
    // the delete callback.
    Tcl_CreateObjCommand(_interp, name.c_str(), &Interp::_trampoline, slot, &Interp::_command_deleted);
}

void Interp::command(const std::string& name, std::function<void()> fn) {
    command(name, Command([fn = std::move(fn)](const Args&) {
                fn();
                return Obj();
            }));
}

void Interp::delete_command(const std::string& name) {
    _check_thread();
    Tcl_DeleteCommand(_interp, name.c_str());
}

void Interp::_waker_fired(void* data, int) {
    auto* self = static_cast<Interp*>(data);
    std::uint64_t expirations = 0;
    // Each read returns the expiries since the last one, so a loop held up for 350 ms may read 3.
    // Reading until the non-blocking descriptor has nothing left stops it from staying readable
    // and waking the loop again at once.
    while (read(self->_waker, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations))
        self->_ticks += expirations;
}

void Interp::_timer_fired(void* data) {
    auto* slot = static_cast<TimerSlot*>(data);
    Interp* owner = slot->owner;
    // The function is moved out and the slot erased before the call. The callback may thus arm new
    // timers or cancel its own id without harm, and pending is already false for that id while it
    // runs.
    std::function<void()> fn = std::move(slot->fn);
    owner->_timers.erase(slot->id);  // frees the slot
    try {
        fn();
    } catch (const std::exception& e) {
        if (owner->report_error) owner->report_error(e.what());
    } catch (...) {
        if (owner->report_error) owner->report_error("unknown C++ exception in a timer");
    }
}

Interp::TimerId Interp::after(int ms, std::function<void()> fn) {
    _check_thread();
    const TimerId id = _next_timer++;
    auto slot = std::make_unique<TimerSlot>();
    slot->owner = this;
    slot->id = id;
    slot->fn = std::move(fn);
    // Tcl keeps the slot's address, which stays the same when the owning pointer moves into the
    // map. The handler can fire only from the event loop, so not before the slot is stored.
    slot->token = Tcl_CreateTimerHandler(ms < 0 ? 0 : ms, &Interp::_timer_fired, slot.get());
    _timers.emplace(id, std::move(slot));
    return id;
}

void Interp::cancel(TimerId id) {
    _check_thread();
    auto it = _timers.find(id);
    // An id that has already fired or been cancelled is ignored; ids come from a counter, so an
    // old one does not hit a newer timer.
    if (it == _timers.end()) return;
    Tcl_DeleteTimerHandler(it->second->token);
    _timers.erase(it);
}

bool Interp::pending(TimerId id) const { return _timers.count(id) != 0; }

void Interp::set_var(const std::string& name, std::string_view value) { set_var(name, Obj::text(value)); }

void Interp::set_var(const std::string& name, const Obj& value) {
    _check_thread();
    // TCL_LEAVE_ERR_MSG puts the reason into the interpreter's result, where _throw_error looks
    // for it. The write can fail when a trace on the variable refuses it, for example.
    if (!Tcl_SetVar2Ex(_interp, name.c_str(), nullptr, value.get() ? value.get() : Tcl_NewObj(),
                       TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        _throw_error();
}

std::string Interp::get_var(const std::string& name) {
    _check_thread();
    Tcl_Obj* v = Tcl_GetVar2Ex(_interp, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    // A variable that does not exist is an error here, not an empty string.
    if (!v) _throw_error();
    return Obj(v).str();
}

bool Interp::get_bool_var(const std::string& name) {
    _check_thread();
    Tcl_Obj* v = Tcl_GetVar2Ex(_interp, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (!v) _throw_error();
    return to_bool(Obj(v));
}

void Interp::main_loop() {
    _check_thread();
    // Returns once no main window is left.
    Tk_MainLoop();
}

bool Interp::do_one_event(bool wait) {
    _check_thread();
    // Without `wait` it only polls; false then means that no event was ready.
    return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : (TCL_ALL_EVENTS | TCL_DONT_WAIT)) != 0;
}

// Tk's count is not limited to this interpreter, so a main window of another one counts as well.
bool Interp::main_window_exists() const { return _interp && Tk_GetNumMainWindows() > 0; }

}  // namespace sms_app::tk
