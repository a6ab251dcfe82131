// A small RAII wrapper over the SQLite 3 C API: one owner per connection and
// per prepared statement, SQLite's own error text in every exception.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace sms_app::sqlite {

// An error reported by SQLite; what() is sqlite3_errmsg (or errstr) as is.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message, std::filesystem::path path = {}, int system_errno = 0)
        : std::runtime_error(message), _code(code), _path(std::move(path)), _system_errno(system_errno) {}
    // The primary result code (SQLITE_BUSY, SQLITE_NOTADB, ...).
    int code() const { return _code; }
    // The database file of the connection; empty when not known.
    const std::filesystem::path& path() const { return _path; }
    // The operating system's error behind an I/O failure (ENOSPC, ...); 0
    // when there was none.
    int system_errno() const { return _system_errno; }

private:
    int _code;
    std::filesystem::path _path;
    int _system_errno;
};

class Database;

// One prepared statement; parameters are positional, counted from 1.
class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind_null(int index);

    // Binds every argument in order, from parameter 1.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Runs one step: true when a row is ready, false when the statement is
    // done. A statement that changes rows first opens a transaction when the
    // connection has none (see Database).
    bool step();
    // Runs the statement to its end, ignoring any rows.
    void run();
    // Makes the statement ready to run again; bindings stay unless cleared.
    void reset();
    void clear_bindings();

    // Columns of the current row.
    int column_count() const;
    bool is_null(int column) const;
    std::string text(int column) const;
    std::string_view text_view(int column) const;  // valid until the next step
    std::int64_t integer(int column) const;

private:
    Database& _db;
    sqlite3_stmt* _stmt = nullptr;
    bool _changes_rows = false;
};

// One open connection. The transaction rule is the classic implicit one:
// INSERT, UPDATE, DELETE and REPLACE open a deferred transaction when none is
// open; other statements (CREATE, ALTER, PRAGMA, SELECT) run as they are.
// The owner commits or rolls back; the destructor closes the connection and
// so drops whatever transaction is still open.
class Database {
public:
    Database(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs SQL text that takes no parameters (one or more statements).
    void exec(std::string_view sql);

    bool in_transaction() const;
    void begin();  // deferred
    void commit();
    // Rolls back the open transaction, if any; never throws.
    void rollback() noexcept;

    // Makes `fn` callable from SQL on this connection as name(a, b), giving
    // 1 or 0; a NULL argument gives 0.
    using TextPredicate = bool (*)(std::string_view a, std::string_view b);
    void define_predicate(const char* name, TextPredicate fn);

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    sqlite3* handle() const { return _db; }

    // Throws Error for a result code other than OK, ROW and DONE.
    void check(int rc) const;

private:
    sqlite3* _db = nullptr;
    std::filesystem::path _path;
};

// Proof that no connection uses the database at `path`: exclusive locks on
// SQLite's own lock bytes of the file and of its log index, held while the
// object lives. They are locks of open file descriptions, so they conflict
// with every connection's locks, this process's own included. But closing
// them, like closing any descriptor of the file, drops this process's own
// connections' locks on it: take it only where this process has none open.
class ExclusiveUse {
public:
    // None when some connection is in a transaction on the file or has its
    // log open, or the file cannot be opened.
    static std::unique_ptr<ExclusiveUse> take(const std::filesystem::path& path);
    ~ExclusiveUse();
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

private:
    ExclusiveUse() = default;
    int _database = -1;
    int _index = -1;
};

}  // namespace sms_app::sqlite
