/*
 * Wraps the SQLite 3 C API so that failing result codes become exceptions and connections,
 * statements and lock descriptors are released by destructors. A Statement borrows its Database,
 * so the Database has to live longer; before a row-changing step it makes the Database open a
 * transaction, and ending that transaction is left to the caller through commit or rollback.
 * Result codes of bindings and steps go to Database::check, which reads the connection's latest
 * error and therefore has to come before another call on that connection. ExclusiveUse stands
 * apart: it opens no connection and only takes file locks.
 */
#include "sms_app/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <optional>

namespace sms_app::sqlite {

namespace {

// True when the statement's first keyword is one that changes rows.
bool starts_with_row_change(std::string_view sql) {
    // White space, opening parentheses and both comment forms are skipped, so "-- note\n insert
    // into t" still gives INSERT. An unclosed comment runs to the end of the text, which leaves
    // the word empty and the answer false.
    std::size_t i = 0;
    while (i < sql.size()) {
        const unsigned char c = static_cast<unsigned char>(sql[i]);
        if (std::isspace(c) || c == '(') {
            ++i;
        } else if (sql.compare(i, 2, "--") == 0) {
            const auto end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (sql.compare(i, 2, "/*") == 0) {
            const auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
        ++i;
    }
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

}  // namespace

Statement::Statement(Database& db, std::string_view sql) : _db(db) {
    // SQLite takes the length as an int, so longer text is refused before the cast below could
    // change it.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw Error(SQLITE_TOOBIG, "string or blob too big");
    const int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &_stmt,
                                      nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(_stmt);
        _stmt = nullptr;
        db.check(rc);
    }
    _changes_rows = starts_with_row_change(sql);
}

Statement::~Statement() { sqlite3_finalize(_stmt); }

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text need not
    // live until step.
    _db.check(sqlite3_bind_text64(_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    _db.check(sqlite3_bind_int64(_stmt, index, value));
    return *this;
}

Statement& Statement::bind_null(int index) {
    _db.check(sqlite3_bind_null(_stmt, index));
    return *this;
}

bool Statement::step() {
    // Only the first step that finds no transaction opens one. Without it SQLite would commit each
    // statement by itself, and a later rollback could not undo it.
    if (_changes_rows && !_db.in_transaction()) _db.begin();
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // sqlite3_step already holds the detailed message for this statement.
    _db.check(rc);
    return false;
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() { sqlite3_reset(_stmt); }

void Statement::clear_bindings() { sqlite3_clear_bindings(_stmt); }

// sqlite3_data_count gives 0 while no row is ready, for example after step returned false.
int Statement::column_count() const { return sqlite3_data_count(_stmt); }

bool Statement::is_null(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }

std::string_view Statement::text_view(int column) const {
    // The text call comes before the byte count: it may convert the value to UTF-8, and the count
    // then belongs to the converted text. A NULL column gives an empty view, so is_null is needed
    // to tell it from an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
    if (p == nullptr) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column))};
}

std::string Statement::text(int column) const { return std::string(text_view(column)); }

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(_stmt, column); }

Database::Database(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) : _path(path) {
    const int rc = sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                   nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // Both details are read before the close; the handle is null only when SQLite could not
        // allocate it.
        const std::string message = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
        const int system_errno = _db ? sqlite3_system_errno(_db) : 0;
        sqlite3_close_v2(_db);
        _db = nullptr;
        throw Error(rc & 0xff, message, _path, system_errno);
    }
    sqlite3_extended_result_codes(_db, 0);
    const auto ms = busy_timeout.count();
    sqlite3_busy_timeout(_db, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

Database::~Database() { sqlite3_close_v2(_db); }

void Database::check(int rc) const {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    // The low byte of a result code is its primary code: SQLITE_BUSY_RECOVERY, 261, gives 5, which
    // is SQLITE_BUSY.
    throw Error(rc & 0xff, sqlite3_errmsg(_db), _path, sqlite3_system_errno(_db));
}

void Database::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(_db, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string what = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw Error(rc & 0xff, what, _path, sqlite3_system_errno(_db));
    }
}

// Asked of SQLite rather than kept in a flag, because SQLite may roll a transaction back by itself
// after errors such as a full disk. Autocommit is off exactly while a transaction is open.
bool Database::in_transaction() const { return sqlite3_get_autocommit(_db) == 0; }

void Database::begin() { exec("BEGIN"); }

void Database::commit() {
    if (in_transaction()) exec("COMMIT");
}

void Database::rollback() noexcept {
    // Calls SQLite directly and drops the result, since exec would throw out of a noexcept
    // function.
    if (in_transaction()) sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Database::define_predicate(const char* name, TextPredicate fn) {
    // User data is a void*, which need not be able to hold a function pointer, so the pointer is
    // boxed on the heap. SQLite owns the box and frees it through the last callback.
    auto* boxed = new TextPredicate(fn);
    const int rc = sqlite3_create_function_v2(
        _db, name, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, boxed,
        [](sqlite3_context* ctx, int, sqlite3_value** argv) {
            const auto text = [](sqlite3_value* v) -> std::optional<std::string_view> {
                if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
                const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
                if (p == nullptr) return std::nullopt;
                return std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
            };
            const auto a = text(argv[0]);
            const auto b = text(argv[1]);
            if (!a || !b) {
                sqlite3_result_int(ctx, 0);
                return;
            }
            // The predicate is called from SQLite's C code, which no exception may cross; a throw
            // becomes an error of the running SQL statement.
            try {
                const auto fn = *static_cast<TextPredicate*>(sqlite3_user_data(ctx));
                sqlite3_result_int(ctx, fn(*a, *b) ? 1 : 0);
            } catch (const std::exception& e) {
                sqlite3_result_error(ctx, e.what(), -1);
            } catch (...) {
                sqlite3_result_error(ctx, "unknown error", -1);
            }
        },
        nullptr, nullptr, [](void* p) { delete static_cast<TextPredicate*>(p); });
    // On failure SQLite has already called the destructor.
    check(rc);
}

std::int64_t Database::changes() const { return sqlite3_changes64(_db); }

namespace {

// SQLite's lock bytes (its unix file system layer): in the database file
// the pending, reserved and shared bytes; in the log index the log's locks,
// up to the byte that every connection with the log open holds shared.
constexpr off_t DATABASE_LOCKS_START = 0x40000000, DATABASE_LOCKS_LENGTH = 512;
constexpr off_t INDEX_LOCKS_START = 120, INDEX_LOCKS_LENGTH = 9;

// Tries the lock without waiting and reports a conflict as false. An open file description lock
// needs l_pid to be 0, which the empty initializer provides.
bool lock_exclusively(int fd, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

std::unique_ptr<ExclusiveUse> ExclusiveUse::take(const std::filesystem::path& path) {
    // A write lock needs a descriptor open for writing, hence O_RDWR. A symbolic link as the last
    // path component makes the open fail, and a FIFO does not block it.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    std::unique_ptr<ExclusiveUse> use(new ExclusiveUse);
    use->_database = ::open(path.c_str(), flags);
    // Each early return destroys `use`, which closes what was opened and so drops the locks
    // already taken.
    if (use->_database < 0 || !lock_exclusively(use->_database, DATABASE_LOCKS_START, DATABASE_LOCKS_LENGTH))
        return nullptr;
    const std::string index = path.string() + "-shm";
    use->_index = ::open(index.c_str(), flags);
    // With no log index file there is no log to lock, so the database lock alone is enough.
    // Another open error leaves the question undecided and counts as in use.
    if (use->_index < 0) return errno == ENOENT ? std::move(use) : nullptr;
    if (!lock_exclusively(use->_index, INDEX_LOCKS_START, INDEX_LOCKS_LENGTH)) return nullptr;
    return use;
}

ExclusiveUse::~ExclusiveUse() {
    if (_index >= 0) ::close(_index);
    if (_database >= 0) ::close(_database);
}

}  // namespace sms_app::sqlite
