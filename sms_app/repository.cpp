#include "sms_app/repository.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "sms_app/civil_date.hpp"
#include "sms_app/incoming.hpp"
#include "sms_app/sqlite.hpp"

namespace sms_app {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::Statement;

LogEntry::LogEntry(std::string created_at, std::string phone, std::string name, std::string message,
                   std::string status, std::string modem, std::int64_t parts, std::string error,
                   std::string confirmation, std::string reply_text, std::string reply_at)
    : _created_at(std::move(created_at)), _phone(std::move(phone)), _name(std::move(name)),
      _message(std::move(message)), _status(std::move(status)), _modem(std::move(modem)),
      _parts(parts), _error(std::move(error)), _confirmation(std::move(confirmation)),
      _reply_text(std::move(reply_text)), _reply_at(std::move(reply_at)) {}

BatchCleanup::BatchCleanup(std::string batch_id, std::string started_at, std::string finished_at,
                           std::string modem, std::vector<Message> messages, std::string earliest,
                           std::string latest)
    : _batch_id(std::move(batch_id)), _started_at(std::move(started_at)),
      _finished_at(std::move(finished_at)), _modem(std::move(modem)),
      _messages(std::move(messages)), _earliest(std::move(earliest)), _latest(std::move(latest)) {}

BatchCleanup::BatchCleanup(std::string batch_id, std::string started_at, std::string finished_at,
                           std::string modem, std::vector<Message> messages)
    : BatchCleanup(std::move(batch_id), started_at, finished_at, std::move(modem), std::move(messages),
                   started_at, finished_at) {}

// ---------------------------------------------------------------------------
// Time texts

namespace {

struct IsoTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int micros = 0;
    bool has_offset = false;
    int offset_seconds = 0;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Reads `width` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, int width, int& out) {
    if (pos + static_cast<std::size_t>(width) > s.size()) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
        const char c = s[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += static_cast<std::size_t>(width);
    out = v;
    return true;
}

// ISO 8601 extended form: YYYY-MM-DD, optionally a separator and HH:MM[:SS[.fraction]],
// then optionally Z or an offset (+HH:MM, +HHMM, +HH).
std::optional<IsoTime> parse_iso(std::string_view s) {
    IsoTime t;
    std::size_t pos = 0;
    if (!digits(s, pos, 4, t.year) || pos >= s.size() || s[pos++] != '-' ||
        !digits(s, pos, 2, t.month) || pos >= s.size() || s[pos++] != '-' ||
        !digits(s, pos, 2, t.day))
        return std::nullopt;
    if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > days_in_month(t.year, t.month))
        return std::nullopt;
    if (pos == s.size()) return t;
    const char sep = s[pos++];
    if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
    if (!digits(s, pos, 2, t.hour) || pos >= s.size() || s[pos++] != ':' ||
        !digits(s, pos, 2, t.minute))
        return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!digits(s, pos, 2, t.second)) return std::nullopt;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
            ++pos;
            const std::size_t start = pos;
            int scale = 100000;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                t.micros += (s[pos] - '0') * scale;
                scale /= 10;
                ++pos;
            }
            if (pos == start) return std::nullopt;
        }
    }
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
    if (pos == s.size()) return t;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
        t.has_offset = true;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos++] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(s, pos, 2, oh)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!digits(s, pos, 2, om)) return std::nullopt;
        } else if (pos < s.size()) {
            if (!digits(s, pos, 2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        t.has_offset = true;
        t.offset_seconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    return t;
}

bool year_in_range(std::time_t t) {
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return false;
    const long year = static_cast<long>(tm.tm_year) + 1900;
    return year >= 1 && year <= 9999;
}

// The moment a time text denotes, in microseconds since the epoch. A text
// without offset is local time of this computer.
std::optional<std::int64_t> instant(const IsoTime& t) {
    std::int64_t seconds = 0;
    const std::int64_t wall = days_from_civil(t.year, static_cast<unsigned>(t.month),
                                              static_cast<unsigned>(t.day)) * 86400 +
                              t.hour * 3600 + t.minute * 60 + t.second;
    if (t.has_offset) {
        seconds = wall - t.offset_seconds;
        // The same moment must still be a representable date in UTC.
        const std::int64_t utc_days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
        if (utc_days < days_from_civil(1, 1, 1) || utc_days > days_from_civil(9999, 12, 31))
            return std::nullopt;
    } else {
        std::tm tm{};
        tm.tm_year = t.year - 1900;
        tm.tm_mon = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
        tm.tm_isdst = -1;
        errno = 0;
        const std::time_t local = mktime(&tm);
        if (local == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
        seconds = local;
    }
    if (!year_in_range(static_cast<std::time_t>(seconds))) return std::nullopt;
    return seconds * 1000000 + t.micros;
}

std::optional<std::int64_t> instant_of(std::string_view text) {
    const auto t = parse_iso(text);
    if (!t) return std::nullopt;
    return instant(*t);
}

std::chrono::system_clock::time_point time_point_of(std::int64_t micros) {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(microseconds(micros)));
}

// The UTC offset the computer's clock has at `when`, in seconds east.
long local_offset(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

std::int64_t now_micros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void append_2d(std::string& out, int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

void append_report_datetime(std::string& out, std::string_view value) {
    if (value.empty()) return;
    if (const auto t = parse_iso(value)) {
        append_2d(out, t->day);
        out += '.';
        append_2d(out, t->month);
        out += '.';
        append_2d(out, t->year / 100);
        append_2d(out, t->year % 100);
        out += ' ';
        append_2d(out, t->hour);
        out += ':';
        append_2d(out, t->minute);
        out += ':';
        append_2d(out, t->second);
        return;
    }
    const auto t_pos = value.find('T');
    if (t_pos == std::string_view::npos) {
        out += value;
    } else {
        out += value.substr(0, t_pos);
        out += ' ';
        out += value.substr(t_pos + 1);
    }
}

void append_reply_elapsed(std::string& out, std::string_view sent_at, std::string_view reply_at) {
    if (sent_at.empty() || reply_at.empty()) return;
    const auto sent = instant_of(sent_at);
    const auto reply = instant_of(reply_at);
    if (!sent || !reply || *reply < *sent) return;
    const std::int64_t s = (*reply - *sent) / 1000000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60), static_cast<long long>(s % 60));
    out += buf;
}

}  // namespace

std::string report_datetime(const std::string& value) {
    std::string out;
    append_report_datetime(out, value);
    return out;
}

std::string reply_elapsed(const std::string& sent_at, const std::string& reply_at) {
    std::string out;
    append_reply_elapsed(out, sent_at, reply_at);
    return out;
}

// ---------------------------------------------------------------------------
// CSV reports

namespace {

// The eleven sms_log columns of a LogEntry, in field order.
constexpr const char* ENTRY_COLUMNS =
    "created_at, phone, name, message, status, modem, parts, error, confirmation, reply_text, "
    "reply_at";

// A row to write, by reference to its texts.
struct RowView {
    std::string_view created_at, phone, name, message, status, modem;
    std::int64_t parts;
    std::string_view error, confirmation, reply_text, reply_at;
};

RowView view_of(const LogEntry& e) {
    return {e.created_at(), e.phone(),        e.name(),       e.message(),
            e.status(),     e.modem(),        e.parts(),      e.error(),
            e.confirmation(), e.reply_text(), e.reply_at()};
}

// The current row of a statement that selects ENTRY_COLUMNS.
RowView view_of(const Statement& st) {
    return {st.text_view(0), st.text_view(1), st.text_view(2), st.text_view(3),
            st.text_view(4), st.text_view(5), st.integer(6),   st.text_view(7),
            st.text_view(8), st.text_view(9), st.text_view(10)};
}

LogEntry entry_of(const Statement& st) {
    return LogEntry(st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5),
                    st.integer(6), st.text(7), st.text(8), st.text(9), st.text(10));
}

void append_field(std::string& out, std::string_view text) {
    if (text.find_first_of(";\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Reply texts come from any SMS sender: a leading formula character is
// defused so that a spreadsheet shows the text instead of running it.
void append_reply_text(std::string& out, std::string_view text) {
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                          text[0] == '\t' || text[0] == '\r')) {
        std::string guarded;
        guarded.reserve(text.size() + 1);
        guarded += '\'';
        guarded += text;
        append_field(out, guarded);
    } else {
        append_field(out, text);
    }
}

std::string& scratch() {
    thread_local std::string s;
    s.clear();
    return s;
}

void append_record(std::string& out, const RowView& r) {
    std::string& cell = scratch();
    append_report_datetime(cell, r.created_at);
    append_field(out, cell);
    out += ';';
    append_field(out, r.name);
    out += ';';
    append_field(out, r.phone);
    out += ';';
    append_field(out, r.message);
    out += ';';
    append_field(out, r.status);
    out += ';';
    append_field(out, r.confirmation);
    out += ';';
    append_reply_text(out, r.reply_text);
    out += ';';
    cell.clear();
    append_report_datetime(cell, r.reply_at);
    append_field(out, cell);
    out += ';';
    cell.clear();
    append_reply_elapsed(cell, r.created_at, r.reply_at);
    append_field(out, cell);
    out += ';';
    append_field(out, r.modem);
    out += ';';
    out += std::to_string(r.parts);
    out += ';';
    append_field(out, r.error);
    out += "\r\n";
}

constexpr std::string_view REPORT_HEAD =
    "\xEF\xBB\xBF"
    "Дата;Имя;Телефон;Сообщение;Статус отправки;Подтверждение;Текст ответа;Дата ответа;"
    "Время до ответа (чч:мм:сс);Модем;Частей;Ошибка\r\n";

[[noreturn]] void throw_fs(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

std::string random_hex(std::size_t bytes) {
    std::array<unsigned char, 16> buf{};
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        out += hex[buf[i] >> 4];
        out += hex[buf[i] & 15];
    }
    return out;
}

// Whether `path` still names the file open on `fd`.
bool names_file(const fs::path& path, int fd) {
    struct stat by_name {};
    struct stat by_fd {};
    return ::lstat(path.c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
           by_name.st_ino == by_fd.st_ino;
}

void lock_file(int fd, const fs::path& target) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) throw_fs("cannot create report file", target, errno);
    }
}

// Clears the way for a new temporary of `target`. The one there belongs to
// another write of the same report, which holds its lock until it has renamed
// or removed it, or was left by a crash, whose lock went with the process:
// the first is waited for, the second removed.
void remove_stale_temporary(const fs::path& temp, const fs::path& target) {
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return;
        if (errno == ELOOP && ::unlink(temp.c_str()) == 0) return;  // a symbolic link in its place
        throw_fs("cannot create report file", target, errno);
    }
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw_fs("cannot create report file", target, EEXIST);
    lock_file(fd, target);
    if (names_file(temp, fd)) ::unlink(temp.c_str());
}

}  // namespace

fs::path report_temp_path(const fs::path& target) {
    // FNV-1a of the target's name: fixed per target, and short, since the
    // target's name may already be near the length limit of a file name.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : target.filename().string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, ".report-%016llx.tmp", static_cast<unsigned long long>(hash));
    return target.parent_path() / name;
}

namespace {

// A report being written: a temporary sibling of the target that takes the
// target's place only once it is complete and on disk, so a failure never
// leaves a truncated report behind. Dropped unfinished, it removes itself.
// Each target has one temporary name, held locked while it is written, so a
// temporary left by a crash goes with the next write of the same report.
class ReportFile {
public:
    explicit ReportFile(fs::path target) : _target(std::move(target)), _temp(report_temp_path(_target)) {
        // A constructor that throws gets no destructor run, so whatever can
        // throw comes before the temporary file is created.
        _buffer.reserve(BUFFER_SIZE + 4096);
        _buffer += REPORT_HEAD;
        const fs::path parent = _target.parent_path();
        if (!parent.empty()) fs::create_directories(parent);
        // Keep the mode of a report that is being replaced.
        mode_t mode = 0666;
        struct stat st {};
        const bool replacing = ::stat(_target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        for (int attempt = 0; _fd < 0; ++attempt) {
            if (attempt > 64) throw_fs("cannot create report file", _target, EEXIST);
            const int fd = ::open(_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd < 0) {
                if (errno != EEXIST) throw_fs("cannot create report file", _target, errno);
                remove_stale_temporary(_temp, _target);
                continue;
            }
            try {
                lock_file(fd, _target);
            } catch (...) {
                ::unlink(_temp.c_str());
                ::close(fd);
                throw;
            }
            // Another write may have taken it for stale before it was locked.
            if (names_file(_temp, fd))
                _fd = fd;
            else
                ::close(fd);
        }
        if (replacing) ::fchmod(_fd, st.st_mode & 07777);
    }

    ~ReportFile() {
        if (_fd < 0) return;
        // Removed while still locked, so no other write takes it meanwhile.
        if (!_committed) ::unlink(_temp.c_str());
        ::close(_fd);
    }

    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    void write(const RowView& row) {
        append_record(_buffer, row);
        if (_buffer.size() >= BUFFER_SIZE) flush();
    }

    // Puts the finished report in place of the target.
    void commit() {
        flush();
        if (::fsync(_fd) != 0) throw_fs("cannot write report file", _target, errno);
        // Renamed while still locked: a write waiting for this temporary then
        // finds it gone rather than the finished report under its name.
        if (::rename(_temp.c_str(), _target.c_str()) != 0)
            throw_fs("cannot replace report file", _target, errno);
        _committed = true;
        const int fd = _fd;
        _fd = -1;
        if (::close(fd) != 0) throw_fs("cannot write report file", _target, errno);
        // Make the rename itself durable; a failure here loses nothing.
        const fs::path parent = _target.parent_path();
        const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }

private:
    static constexpr std::size_t BUFFER_SIZE = 1 << 20;

    void flush() {
        std::size_t done = 0;
        while (done < _buffer.size()) {
            const ssize_t n = ::write(_fd, _buffer.data() + done, _buffer.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_fs("cannot write report file", _target, errno);
            }
            done += static_cast<std::size_t>(n);
        }
        _buffer.clear();
    }

    fs::path _target;
    fs::path _temp;
    int _fd = -1;
    bool _committed = false;
    std::string _buffer;
};

}  // namespace

void Journal::_write_csv(const fs::path& path, const std::vector<LogEntry>& rows) {
    ReportFile file(path);
    for (const auto& row : rows) file.write(view_of(row));
    file.commit();
}

// ---------------------------------------------------------------------------
// The journal

Journal::Journal(fs::path path) : Journal(std::move(path), BUSY_TIMEOUT) {}

Journal::Journal(fs::path path, std::chrono::milliseconds busy_timeout) : Journal(std::move(path), busy_timeout, {}) {}

Journal::Journal(fs::path path, std::chrono::milliseconds busy_timeout,
                 const std::function<void()>& before_tidy_up_lock)
    : _path(std::move(path)), _busy_timeout(busy_timeout) {
    const fs::path parent = _path.parent_path();
    if (!parent.empty()) fs::create_directories(parent);

    // A first open that fails (a full disk, say) can leave an empty journal
    // and empty log and index files beside it; those it made go again, so a
    // start that cannot go on leaves the folder as it was.
    const auto exists = [](const fs::path& p) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(p, ec));
    };
    const fs::path wal = _path.string() + "-wal", shm = _path.string() + "-shm";
    const bool had_journal = exists(_path), had_wal = exists(wal), had_shm = exists(shm);

    try {
        _open_and_upgrade();
    } catch (...) {
        _remove_unused_side_files(had_journal, had_wal, had_shm, before_tidy_up_lock);
        throw;
    }
}

void Journal::_remove_unused_side_files(bool had_journal, bool had_wal, bool had_shm,
                                        const std::function<void()>& before_lock) const {
    const auto empty_regular_file = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(fs::symlink_status(p, ec)) && fs::file_size(p, ec) == 0 && !ec;
    };
    const fs::path wal = _path.string() + "-wal", shm = _path.string() + "-shm";
    const bool new_log = !had_wal && empty_regular_file(wal);
    const bool new_journal = !had_journal && empty_regular_file(_path);
    if (!new_log && !new_journal) return;
    // Another program (a viewer, a backup) may have opened the journal
    // meanwhile: its log stays empty until it commits, and removing the log
    // would lose that commit. The files go only while no connection is
    // proved to use them.
    if (before_lock) before_lock();
    const auto exclusive = sqlite::ExclusiveUse::take(_path);
    if (!exclusive) return;
    // Until the locks were had, another program may have come, committed and
    // gone again without a checkpoint (killed, or with checkpoints off): what
    // it wrote is in these files now, so they are looked at again.
    std::error_code ec;
    if (new_log && empty_regular_file(wal)) {
        fs::remove(wal, ec);
        if (!had_shm) fs::remove(shm, ec);
    }
    // A connection that is idle holds no lock to prove it is there; an empty
    // journal goes only where this open made it.
    if (new_journal && empty_regular_file(_path) && !fs::exists(fs::symlink_status(wal, ec)))
        fs::remove(_path, ec);
}

void Journal::_open_and_upgrade() const {
    _connect([](Database& db) {
        const auto columns = [&db](const char* table) {
            // The table name is one of four constants, never data.
            Statement st(db, std::string("PRAGMA table_info(") + table + ")");
            std::set<std::string> names;
            while (st.step()) names.insert(st.text(1));
            return names;
        };
        const auto add_missing = [&db](const std::set<std::string>& have,
                                       std::initializer_list<std::pair<const char*, const char*>> adds) {
            for (const auto& [column, sql] : adds)
                if (have.count(column) == 0) Statement(db, sql).run();
        };

        // Readers never wait for a writer in write-ahead-log mode: the
        // window's counts keep their pace while the modem threads write.
        // The mode stays with the file; where it cannot be had (a file
        // system without shared memory) the journal keeps its rollback
        // journal and works the same, only with readers waiting.
        db.exec("PRAGMA journal_mode = WAL");

        // Until the fix-up below, every statement takes effect as it runs.
        Statement(db,
                  "CREATE TABLE IF NOT EXISTS sms_log ("
                  "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                  "batch_id TEXT NOT NULL, "
                  "created_at TEXT NOT NULL, "
                  "phone TEXT NOT NULL, "
                  "message TEXT NOT NULL, "
                  "status TEXT NOT NULL, "
                  "modem TEXT NOT NULL, "
                  "parts INTEGER NOT NULL DEFAULT 0, "
                  "error TEXT NOT NULL DEFAULT '')")
            .run();
        add_missing(columns("sms_log"),
                    {{"confirmation",
                      "ALTER TABLE sms_log ADD COLUMN confirmation TEXT NOT NULL DEFAULT 'Нет ответа'"},
                     {"reply_text", "ALTER TABLE sms_log ADD COLUMN reply_text TEXT NOT NULL DEFAULT ''"},
                     {"reply_at", "ALTER TABLE sms_log ADD COLUMN reply_at TEXT NOT NULL DEFAULT ''"},
                     {"name", "ALTER TABLE sms_log ADD COLUMN name TEXT NOT NULL DEFAULT ''"}});

        // The fix-up opens the one transaction that holds the rest.
        Statement(db,
                  "UPDATE sms_log SET confirmation = 'Не требуется' "
                  "WHERE status != 'Отправлено' AND confirmation = 'Нет ответа'")
            .run();

        Statement(db,
                  "CREATE TABLE IF NOT EXISTS batches ("
                  "batch_id TEXT PRIMARY KEY, "
                  "started_at TEXT NOT NULL, "
                  "report_path TEXT NOT NULL, "
                  "require_confirmation INTEGER NOT NULL DEFAULT 1, "
                  "finished_at TEXT NOT NULL DEFAULT '', "
                  "cleanup_at TEXT NOT NULL DEFAULT '', "
                  "cleanup_done INTEGER NOT NULL DEFAULT 0)")
            .run();
        add_missing(
            columns("batches"),
            {{"require_confirmation",
              "ALTER TABLE batches ADD COLUMN require_confirmation INTEGER NOT NULL DEFAULT 1"},
             {"cleanup_at", "ALTER TABLE batches ADD COLUMN cleanup_at TEXT NOT NULL DEFAULT ''"},
             {"finished_at", "ALTER TABLE batches ADD COLUMN finished_at TEXT NOT NULL DEFAULT ''"},
             {"cleanup_done", "ALTER TABLE batches ADD COLUMN cleanup_done INTEGER NOT NULL DEFAULT 0"}});

        Statement(db,
                  "CREATE TABLE IF NOT EXISTS incoming_sms ("
                  "modem TEXT NOT NULL, "
                  "message_id TEXT NOT NULL, "
                  "received_at TEXT NOT NULL, "
                  "phone TEXT NOT NULL, "
                  "text TEXT NOT NULL, "
                  "matched INTEGER NOT NULL DEFAULT 0, "
                  "batch_id TEXT NOT NULL DEFAULT '', "
                  "report_done INTEGER NOT NULL DEFAULT 0, "
                  "delete_done INTEGER NOT NULL DEFAULT 0, "
                  "PRIMARY KEY (modem, message_id))")
            .run();
        add_missing(
            columns("incoming_sms"),
            {{"matched", "ALTER TABLE incoming_sms ADD COLUMN matched INTEGER NOT NULL DEFAULT 0"},
             {"delete_done", "ALTER TABLE incoming_sms ADD COLUMN delete_done INTEGER NOT NULL DEFAULT 0"},
             {"batch_id", "ALTER TABLE incoming_sms ADD COLUMN batch_id TEXT NOT NULL DEFAULT ''"},
             {"report_done", "ALTER TABLE incoming_sms ADD COLUMN report_done INTEGER NOT NULL DEFAULT 0"}});

        Statement(db,
                  "CREATE TABLE IF NOT EXISTS batch_cleanup ("
                  "batch_id TEXT NOT NULL, "
                  "modem TEXT NOT NULL, "
                  "cleanup_at TEXT NOT NULL, "
                  "done INTEGER NOT NULL DEFAULT 0, "
                  "PRIMARY KEY (batch_id, modem))")
            .run();

        // The per-modem and per-batch counts read these alone instead of
        // the whole table: the modems table counts every device on every
        // rebuild, also while a mailing writes.
        Statement(db, "CREATE INDEX IF NOT EXISTS sms_log_by_modem ON sms_log (modem, status)").run();
        Statement(db,
                  "CREATE INDEX IF NOT EXISTS sms_log_by_batch ON sms_log (batch_id, status, confirmation)")
            .run();

        Statement(db,
                  "INSERT OR IGNORE INTO batch_cleanup (batch_id, modem, cleanup_at, done)\n"
                  "SELECT batches.batch_id, sms_log.modem, batches.cleanup_at,\n"
                  "batches.cleanup_done\n"
                  "FROM batches JOIN sms_log USING (batch_id)\n"
                  "WHERE batches.cleanup_at != '' AND sms_log.status = 'Отправлено'\n"
                  "GROUP BY batches.batch_id, sms_log.modem")
            .run();
    });
}

void Journal::_connect(const std::function<void(Database&)>& body) const {
    Database db(_path, _busy_timeout);
    try {
        body(db);
    } catch (...) {
        db.rollback();
        throw;
    }
    try {
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

std::string Journal::new_batch_id() {
    // A version 4 UUID: 122 random bits, version nibble 4, variant bits 10.
    std::string hex = random_hex(16);
    static const char digits[] = "0123456789abcdef";
    hex[12] = '4';
    const int variant = (hex[16] >= 'a' ? hex[16] - 'a' + 10 : hex[16] - '0');
    hex[16] = digits[(variant & 0x3) | 0x8];
    return hex;
}

void Journal::create_batch(const std::string& batch_id, const std::string& started_at,
                           const fs::path& report_path, bool require_confirmation,
                           const std::string& cleanup_at) const {
    _connect([&](Database& db) {
        Statement(db,
                  "INSERT OR REPLACE INTO batches (batch_id, started_at, report_path, "
                  "require_confirmation, finished_at, cleanup_at, cleanup_done) "
                  "VALUES (?, ?, ?, ?, '', ?, 0)")
            .bind_all(batch_id, started_at, report_path.string(), require_confirmation ? 1 : 0,
                      cleanup_at)
            .run();
    });
}

namespace {

// The end of a mailing's run on `db`: its finish and clean-up times, and one
// open clean-up job per modem that sent at least one of its messages.
void record_end_of_run(Database& db, const std::string& batch_id, const std::string& finished_at,
                       const std::string& cleanup_at) {
    Statement(db,
              "UPDATE batches SET finished_at = ?, cleanup_at = ?, cleanup_done = 0 "
              "WHERE batch_id = ?")
        .bind_all(finished_at, cleanup_at, batch_id)
        .run();
    Statement(db, "DELETE FROM batch_cleanup WHERE batch_id = ?").bind_all(batch_id).run();
    Statement(db,
              "INSERT INTO batch_cleanup (batch_id, modem, cleanup_at, done) "
              "SELECT ?, modem, ?, 0 FROM sms_log "
              "WHERE batch_id = ? AND status = ? GROUP BY modem")
        .bind_all(batch_id, cleanup_at, batch_id, STATUS_SENT)
        .run();
}

// Gives every open clean-up time (the mailing's own and each of its
// modems' jobs) the text `rewrite` makes of it; where it makes none, the
// time stays as it is.
void rewrite_open_cleanups(Database& db,
                           const std::function<std::optional<std::string>(std::string_view at)>& rewrite) {
    std::vector<std::pair<std::string, std::string>> batches;  // (batch id, new time)
    std::vector<std::array<std::string, 3>> jobs;                // (batch id, modem, new time)
    {
        Statement st(db, "SELECT batch_id, cleanup_at FROM batches WHERE cleanup_done = 0 AND cleanup_at != ''");
        while (st.step())
            if (auto at = rewrite(st.text_view(1))) batches.emplace_back(st.text(0), std::move(*at));
    }
    {
        Statement st(db, "SELECT batch_id, modem, cleanup_at FROM batch_cleanup WHERE done = 0");
        while (st.step())
            if (auto at = rewrite(st.text_view(2))) jobs.push_back({st.text(0), st.text(1), std::move(*at)});
    }
    Statement batch(db, "UPDATE batches SET cleanup_at = ? WHERE batch_id = ?");
    for (const auto& [id, at] : batches) {
        batch.bind_all(at, id).run();
        batch.reset();
    }
    Statement job(db, "UPDATE batch_cleanup SET cleanup_at = ? WHERE batch_id = ? AND modem = ?");
    for (const auto& [id, modem, at] : jobs) {
        job.bind_all(at, id, modem).run();
        job.reset();
    }
}

// Writes every open clean-up time that carries another UTC offset than
// `offset_seconds`, or none, anew as the same moment in that offset. A time
// that cannot be read is left as it is.
void restate_open_cleanups(Database& db, long offset_seconds) {
    rewrite_open_cleanups(db, [&](std::string_view at) -> std::optional<std::string> {
        const auto t = parse_iso(at);
        if (!t || (t->has_offset && t->offset_seconds == offset_seconds)) return std::nullopt;
        const auto moment = instant(*t);
        if (!moment) return std::nullopt;
        return iso_text_at_offset(time_point_of(*moment), offset_seconds);
    });
}

// Brings every open clean-up due after `latest` in to `latest`. A time that
// cannot be read is left as it is.
void pull_in_open_cleanups(Database& db, std::chrono::system_clock::time_point latest) {
    const std::string latest_text = local_iso_text(latest);
    const std::int64_t latest_micros =
        std::chrono::duration_cast<std::chrono::microseconds>(latest.time_since_epoch()).count();
    rewrite_open_cleanups(db, [&](std::string_view at) -> std::optional<std::string> {
        const auto t = instant_of(at);
        if (!t || *t <= latest_micros) return std::nullopt;
        return latest_text;
    });
}

}  // namespace

void Journal::schedule_cleanup(const std::string& batch_id, const std::string& finished_at,
                               const std::string& cleanup_at) const {
    _connect([&](Database& db) { record_end_of_run(db, batch_id, finished_at, cleanup_at); });
}

void Journal::shift_open_cleanups(std::chrono::seconds step) const {
    // Written in today's offset, as the reply poll's "now" is.
    const long offset = local_offset(std::chrono::system_clock::now());
    const auto moved = [step, offset](std::string_view at) -> std::optional<std::string> {
        const auto t = instant_of(at);
        if (!t) return std::nullopt;
        return iso_text_at_offset(time_point_of(*t) + step, offset);
    };
    _connect([&](Database& db) {
        // The write lock from the start: a job the reply poll marks done
        // meanwhile is not given a time read before.
        db.exec("BEGIN IMMEDIATE");
        rewrite_open_cleanups(db, moved);
    });
}

std::vector<InterruptedBatch> Journal::close_interrupted_batches(std::chrono::seconds reply_window,
                                                                 std::chrono::system_clock::time_point now) const {
    std::vector<InterruptedBatch> closed;
    _connect([&](Database& db) {
        // The write lock from the start: nothing changes between the listing
        // and the closing.
        db.exec("BEGIN IMMEDIATE");
        {
            // A clean-up time without a finish time is the end of a run as
            // older versions recorded it, not an interruption.
            Statement st(db,
                         "SELECT batch_id, started_at, report_path FROM batches "
                         "WHERE finished_at = '' AND cleanup_at = '' ORDER BY started_at, rowid");
            while (st.step()) {
                InterruptedBatch b;
                b.batch_id = st.text(0);
                b.started_at = st.text(1);
                b.report_path = st.text(2);
                closed.push_back(std::move(b));
            }
        }
        Statement rows(db, "SELECT created_at, status FROM sms_log WHERE batch_id = ? ORDER BY id");
        for (InterruptedBatch& b : closed) {
            // The latest of the row times: rows of several modems are not
            // always written in the order of their times (one may have
            // waited for the lock), and the end must not lie before any.
            std::optional<std::int64_t> end;
            bool has_rows = false;
            rows.bind(1, b.batch_id);
            while (rows.step()) {
                has_rows = true;
                if (rows.text_view(1) == STATUS_SENT) ++b.sent;
                else if (rows.text_view(1) == STATUS_FAILED) ++b.failed;
                const auto at = instant_of(rows.text_view(0));
                if (at && (!end || *at > *end)) {
                    end = at;
                    b.finished_at = rows.text(0);
                }
            }
            rows.reset();
            if (!has_rows && (end = instant_of(b.started_at))) b.finished_at = b.started_at;
            auto finished = now;
            if (end)
                finished = time_point_of(*end);
            else
                b.finished_at = local_iso_text(now);
            // Rows ahead of the clock (it went back after a power cut, or
            // was set) would put the clean-up hours or years away: it is
            // due one reply window from now at the latest.
            b.cleanup_at = local_iso_text(std::min(finished, now) + reply_window);
            record_end_of_run(db, b.batch_id, b.finished_at, b.cleanup_at);
        }
        // Clean-ups written in another offset (the computer's zone changed
        // since) in today's, where the due check's text comparison holds.
        restate_open_cleanups(db, local_offset(now));
        // A mailing that ended before the clock went back has its clean-up,
        // and the countdown of its window, just as far away.
        pull_in_open_cleanups(db, now + reply_window);
    });
    return closed;
}

void Journal::add(const std::string& batch_id, const std::string& phone, const std::string& message,
                  const std::string& status, const std::string& modem, std::int64_t parts,
                  const std::string& error, bool require_confirmation,
                  const std::string& name) const {
    // Taken before the connection may have to wait for the lock.
    const std::string created_at = local_iso_text(std::chrono::system_clock::now());
    const char* confirmation = status == STATUS_SENT && require_confirmation
                                   ? CONFIRMATION_AWAITED
                                   : CONFIRMATION_NOT_REQUIRED;
    _connect([&](Database& db) {
        Statement(db,
                  "INSERT INTO sms_log (batch_id, created_at, phone, name, message, status, modem, "
                  "parts, error, confirmation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(batch_id, created_at, phone, name, message, status, modem, parts, error,
                      confirmation)
            .run();
    });
}

std::vector<LogEntry> Journal::recent(std::int64_t limit) const {
    std::vector<LogEntry> rows;
    _connect([&](Database& db) {
        Statement st(db, std::string("SELECT ") + ENTRY_COLUMNS +
                             " FROM sms_log ORDER BY id DESC LIMIT ?");
        st.bind(1, limit);
        while (st.step()) rows.push_back(entry_of(st));
    });
    return rows;
}

std::vector<LogEntry> Journal::batch(const std::string& batch_id) const {
    std::vector<LogEntry> rows;
    _connect([&](Database& db) {
        Statement st(db, std::string("SELECT ") + ENTRY_COLUMNS +
                             " FROM sms_log WHERE batch_id = ? ORDER BY id");
        st.bind(1, batch_id);
        while (st.step()) rows.push_back(entry_of(st));
    });
    return rows;
}

void Journal::export_csv(const fs::path& path) const {
    // The rows of recent(1000000), oldest first, streamed from one statement
    // (one consistent read) instead of being held in memory: the bound is the
    // id of the millionth newest row, if there are that many.
    ReportFile file(path);
    _connect([&](Database& db) {
        Statement st(db, std::string("SELECT ") + ENTRY_COLUMNS +
                             " FROM sms_log WHERE id >= COALESCE("
                             "(SELECT id FROM sms_log ORDER BY id DESC LIMIT 1 OFFSET ?), ?) "
                             "ORDER BY id");
        st.bind(1, std::int64_t{1000000 - 1});
        st.bind(2, std::numeric_limits<std::int64_t>::min());
        while (st.step()) file.write(view_of(st));
    });
    file.commit();
}

void Journal::export_batch_csv(const std::string& batch_id, const fs::path& path) const {
    ReportFile file(path);
    _connect([&](Database& db) {
        Statement st(db, std::string("SELECT ") + ENTRY_COLUMNS +
                             " FROM sms_log WHERE batch_id = ? ORDER BY id");
        st.bind(1, batch_id);
        while (st.step()) file.write(view_of(st));
    });
    file.commit();
}

void Journal::save_reports_and_clear(const fs::path& fallback_dir) const {
    _connect([&](Database& db) {
        db.exec("BEGIN IMMEDIATE");

        struct Entry {
            std::string batch_id;
            std::string report_path;
            std::int64_t first_id;
            std::int64_t last_id;
        };
        std::vector<Entry> entries;
        {
            // The batch listing, with each batch's last id as well: a batch's
            // rows lie between its first and last id, so each report reads
            // only that stretch of the table instead of all of it.
            Statement st(db,
                         "SELECT sms_log.batch_id, COALESCE(batches.report_path, ''), MIN(sms_log.id), "
                         "MAX(sms_log.id)\n"
                         "FROM sms_log LEFT JOIN batches USING (batch_id)\n"
                         "GROUP BY sms_log.batch_id ORDER BY MIN(sms_log.id)");
            while (st.step()) entries.push_back({st.text(0), st.text(1), st.integer(2), st.integer(3)});
        }

        Statement rows(db, std::string("SELECT ") + ENTRY_COLUMNS +
                               " FROM sms_log WHERE id BETWEEN ? AND ? AND batch_id = ? ORDER BY id");
        for (const Entry& entry : entries) {
            const fs::path target =
                entry.report_path.empty()
                    ? fallback_dir / ("Архив_" + std::to_string(entry.first_id) + ".csv")
                    : fs::path(entry.report_path);
            ReportFile file(target);
            rows.bind_all(entry.first_id, entry.last_id, entry.batch_id);
            while (rows.step()) file.write(view_of(rows));
            rows.reset();
            file.commit();
        }

        for (const char* sql : {"DELETE FROM batch_cleanup", "DELETE FROM incoming_sms",
                                "DELETE FROM sms_log", "DELETE FROM batches"})
            Statement(db, sql).run();
    });
}

std::string Journal::latest_batch_id() const {
    std::string id;
    _connect([&](Database& db) {
        // create_batch replaces a row with a new one, so the greatest rowid
        // is the batch written last.
        Statement st(db, "SELECT batch_id FROM batches ORDER BY rowid DESC LIMIT 1");
        if (st.step()) id = st.text(0);
    });
    return id;
}

BatchStats Journal::batch_stats(const std::string& batch_id) const {
    if (batch_id.empty()) return BatchStats(0, 0, 0, 0);
    std::int64_t v[4] = {0, 0, 0, 0};
    _connect([&](Database& db) {
        Statement st(db,
                     "SELECT COUNT(*), "
                     "SUM(CASE WHEN status = ? THEN 1 ELSE 0 END), "
                     "SUM(CASE WHEN confirmation = ? THEN 1 ELSE 0 END), "
                     "SUM(CASE WHEN status = ? THEN 1 ELSE 0 END) "
                     "FROM sms_log WHERE batch_id = ?");
        st.bind_all(STATUS_SENT, CONFIRMATION_RECEIVED, STATUS_FAILED, batch_id);
        if (st.step())
            for (int i = 0; i < 4; ++i) v[i] = st.is_null(i) ? 0 : st.integer(i);
    });
    return BatchStats(v[0], v[1], v[2], v[3]);
}

ModemStats Journal::modem_stats(const std::string& modem) const {
    std::int64_t v[2] = {0, 0};
    _connect([&](Database& db) {
        Statement st(db,
                     "SELECT SUM(CASE WHEN status = ? THEN 1 ELSE 0 END), "
                     "SUM(CASE WHEN status = ? THEN 1 ELSE 0 END) "
                     "FROM sms_log WHERE modem = ?");
        st.bind_all(STATUS_SENT, STATUS_FAILED, modem);
        if (st.step())
            for (int i = 0; i < 2; ++i) v[i] = st.is_null(i) ? 0 : st.integer(i);
    });
    return ModemStats(v[0], v[1]);
}

ReplyProgress Journal::reply_progress(const std::string& batch_id) const {
    std::optional<ReplyProgress> result;
    _connect([&](Database& db) {
        Statement head(db, "SELECT require_confirmation, cleanup_at FROM batches WHERE batch_id = ?");
        head.bind(1, batch_id);
        if (!head.step()) return;
        const bool required = head.integer(0) != 0;
        const std::string deadline = head.text(1);

        Statement st(db,
                     "SELECT phone, confirmation FROM sms_log "
                     "WHERE batch_id = ? AND status = ? AND confirmation IN (?, ?)");
        st.bind_all(batch_id, STATUS_SENT, CONFIRMATION_AWAITED, CONFIRMATION_RECEIVED);
        std::unordered_set<std::string> expected, replied;
        while (st.step()) {
            std::string key = phone_key(st.text(0));
            if (st.text_view(1) == CONFIRMATION_RECEIVED) replied.insert(key);
            expected.insert(std::move(key));
        }
        result.emplace(static_cast<std::int64_t>(expected.size()),
                       static_cast<std::int64_t>(replied.size()), required, deadline);
    });
    return result ? *result : ReplyProgress(0, 0, false, "");
}

namespace {

// False only when `phone` cannot have the phone key `key`. For plain ASCII
// text the key is its digits with a leading 8 of eleven read as 7, so every
// digit after the first must line up; anything else is left to phone_key.
bool may_have_key(std::string_view phone, std::string_view key) {
    std::size_t n = 0;
    for (const char c : phone) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return true;
        if (c < '0' || c > '9') continue;
        if (n >= key.size()) return false;
        if (n > 0 && key[n] != c) return false;
        ++n;
    }
    return n == key.size();
}

bool has_phone_key(std::string_view phone, std::string_view key) {
    return may_have_key(phone, key) && phone_key(std::string(phone)) == key;
}

}  // namespace

std::optional<Journal::ReplyMatch> Journal::process_incoming(const std::string& modem,
                                                             const std::string& message_id,
                                                             const std::string& phone,
                                                             const std::string& text,
                                                             const std::string& received_at) const {
    std::optional<ReplyMatch> result;
    _connect([&](Database& db) {
        // The insert comes first so that the transaction holds the write
        // lock from the start and the candidates cannot change under it.
        Statement(db,
                  "INSERT OR IGNORE INTO incoming_sms (modem, message_id, received_at, phone, text) "
                  "VALUES (?, ?, ?, ?, ?)")
            .bind_all(modem, message_id, received_at, phone, text)
            .run();
        if (db.changes() == 0) {
            Statement st(db,
                         "SELECT incoming_sms.batch_id, COALESCE(batches.report_path, '') "
                         "FROM incoming_sms LEFT JOIN batches USING (batch_id) "
                         "WHERE incoming_sms.modem = ? AND incoming_sms.message_id = ? "
                         "AND incoming_sms.matched = 1 AND incoming_sms.report_done = 0");
            st.bind_all(modem, message_id);
            if (st.step()) result.emplace(st.text(0), st.text(1));
            return;
        }

        const std::int64_t reply_time = instant_of(received_at).value_or(now_micros());
        const std::string key = phone_key(phone);
        // A sender without digits (a name) is nobody's reply.
        if (key.empty()) return;

        std::optional<std::int64_t> match_id;
        std::string match_batch;
        {
            // Without an index every awaiting row of the modem is looked at;
            // the phone test runs first, inside SQLite, so that the few rows
            // with the right key are the only ones handed out.
            db.define_predicate("journal_has_phone_key", has_phone_key);
            Statement st(db,
                         "SELECT id, batch_id, created_at FROM sms_log "
                         "WHERE journal_has_phone_key(phone, ?) AND modem = ? AND status = ? "
                         "AND confirmation = ? ORDER BY id DESC");
            st.bind_all(key, modem, STATUS_SENT, CONFIRMATION_AWAITED);
            while (st.step()) {
                const auto sent = instant_of(st.text_view(2));
                if (!sent || reply_time < *sent) continue;
                match_id = st.integer(0);
                match_batch = st.text(1);
                break;
            }
        }
        if (!match_id) return;

        Statement(db, "UPDATE sms_log SET confirmation = ?, reply_text = ?, reply_at = ? WHERE id = ?")
            .bind_all(CONFIRMATION_RECEIVED, text, received_at, *match_id)
            .run();
        Statement(db,
                  "UPDATE incoming_sms SET matched = 1, batch_id = ? WHERE modem = ? AND message_id = ?")
            .bind_all(match_batch, modem, message_id)
            .run();
        Statement st(db, "SELECT report_path FROM batches WHERE batch_id = ?");
        st.bind(1, match_batch);
        result.emplace(match_batch, st.step() ? st.text(0) : std::string());
    });
    return result;
}

void Journal::mark_message_reported(const std::string& modem, const std::string& message_id) const {
    _connect([&](Database& db) {
        Statement(db,
                  "UPDATE incoming_sms SET report_done = 1 "
                  "WHERE modem = ? AND message_id = ? AND matched = 1")
            .bind_all(modem, message_id)
            .run();
    });
}

std::vector<std::string> Journal::pending_message_deletions(const std::string& modem) const {
    std::vector<std::string> ids;
    _connect([&](Database& db) {
        Statement st(db,
                     "SELECT message_id FROM incoming_sms "
                     "WHERE modem = ? AND matched = 1 AND report_done = 1 AND delete_done = 0");
        st.bind(1, modem);
        while (st.step()) ids.push_back(st.text(0));
    });
    return ids;
}

void Journal::mark_messages_deleted(const std::string& modem,
                                    const std::vector<std::string>& message_ids) const {
    if (message_ids.empty()) return;
    _connect([&](Database& db) {
        Statement st(db, "UPDATE incoming_sms SET delete_done = 1 WHERE modem = ? AND message_id = ?");
        for (const auto& id : message_ids) {
            st.bind_all(modem, id);
            st.run();
            st.reset();
        }
    });
}

std::vector<BatchCleanup> Journal::due_cleanups(const std::string& now,
                                                const std::optional<std::string>& modem) const {
    std::vector<BatchCleanup> jobs;
    _connect([&](Database& db) {
        struct Job {
            std::string batch_id, started_at, finished_at, modem;
        };
        std::vector<Job> due;
        {
            Statement st(db, std::string("SELECT batch_cleanup.batch_id, batches.started_at, "
                                         "batches.finished_at, batch_cleanup.modem "
                                         "FROM batch_cleanup JOIN batches USING (batch_id) "
                                         "WHERE batch_cleanup.done = 0 AND batch_cleanup.cleanup_at <= ?") +
                                 (modem ? " AND batch_cleanup.modem = ?" : "") +
                                 " ORDER BY batch_cleanup.cleanup_at");
            st.bind(1, now);
            if (modem) st.bind(2, *modem);
            while (st.step()) due.push_back({st.text(0), st.text(1), st.text(2), st.text(3)});
        }
        if (due.empty()) return;
        Statement st(db,
                     "SELECT phone, message, created_at FROM sms_log "
                     "WHERE batch_id = ? AND modem = ? AND status = ? ORDER BY id");
        for (auto& job : due) {
            // The span of the job's times as moments; unreadable ones count
            // for nothing.
            std::optional<std::int64_t> first, last;
            std::string earliest = job.started_at, latest = job.finished_at;
            const auto take_in = [&](std::string_view text) {
                const auto at = instant_of(text);
                if (!at) return;
                if (!first || *at < *first) {
                    first = at;
                    earliest = text;
                }
                if (!last || *at > *last) {
                    last = at;
                    latest = text;
                }
            };
            take_in(job.started_at);
            take_in(job.finished_at);
            std::vector<BatchCleanup::Message> messages;
            st.bind_all(job.batch_id, job.modem, STATUS_SENT);
            while (st.step()) {
                messages.emplace_back(st.text(0), st.text(1));
                take_in(st.text_view(2));
            }
            st.reset();
            jobs.emplace_back(std::move(job.batch_id), std::move(job.started_at),
                              std::move(job.finished_at), std::move(job.modem), std::move(messages),
                              std::move(earliest), std::move(latest));
        }
    });
    return jobs;
}

void Journal::mark_cleanup_done(const std::string& batch_id,
                                const std::optional<std::string>& modem) const {
    _connect([&](Database& db) {
        if (modem) {
            Statement(db, "UPDATE batch_cleanup SET done = 1 WHERE batch_id = ? AND modem = ?")
                .bind_all(batch_id, *modem)
                .run();
        } else {
            Statement(db, "UPDATE batch_cleanup SET done = 1 WHERE batch_id = ?").bind_all(batch_id).run();
        }
        Statement open(db, "SELECT 1 FROM batch_cleanup WHERE batch_id = ? AND done = 0 LIMIT 1");
        open.bind(1, batch_id);
        if (!open.step())
            Statement(db, "UPDATE batches SET cleanup_done = 1 WHERE batch_id = ?").bind_all(batch_id).run();
    });
}

}  // namespace sms_app
