// The journal: one SQLite file with every mailing, sent message, received
// reply and pending modem clean-up, plus the CSV reports made from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sms_app {

namespace sqlite {
class Database;
}

// Status and confirmation texts stored in the journal.
inline constexpr const char* STATUS_SENT = "Отправлено";
inline constexpr const char* STATUS_FAILED = "Ошибка";
inline constexpr const char* CONFIRMATION_AWAITED = "Нет ответа";
inline constexpr const char* CONFIRMATION_NOT_REQUIRED = "Не требуется";
inline constexpr const char* CONFIRMATION_RECEIVED = "Подтвердил";

// One sms_log row as the journal view shows it and the reports write it.
class LogEntry {
public:
    LogEntry(std::string created_at, std::string phone, std::string name, std::string message,
             std::string status, std::string modem, std::int64_t parts, std::string error,
             std::string confirmation, std::string reply_text, std::string reply_at);

    const std::string& created_at() const { return _created_at; }
    const std::string& phone() const { return _phone; }
    const std::string& name() const { return _name; }
    const std::string& message() const { return _message; }
    const std::string& status() const { return _status; }
    const std::string& modem() const { return _modem; }
    std::int64_t parts() const { return _parts; }
    const std::string& error() const { return _error; }
    const std::string& confirmation() const { return _confirmation; }
    const std::string& reply_text() const { return _reply_text; }
    const std::string& reply_at() const { return _reply_at; }

    bool operator==(const LogEntry&) const = default;

private:
    std::string _created_at;
    std::string _phone;
    std::string _name;
    std::string _message;
    std::string _status;
    std::string _modem;
    std::int64_t _parts;
    std::string _error;
    std::string _confirmation;
    std::string _reply_text;
    std::string _reply_at;
};

// A due clean-up job: the messages one modem sent for one mailing, and the
// span of time to look for them in. The span runs from the earliest to the
// latest of the mailing's start, its finish and the times of that modem's
// sent rows, as moments: a clock set back or forward during the mailing
// leaves the start after the finish, or rows outside the two. `earliest`
// and `latest` are those times as the journal stores them; when none of
// them can be read, the start and the finish.
class BatchCleanup {
public:
    using Message = std::pair<std::string, std::string>;  // (phone, message text)

    BatchCleanup(std::string batch_id, std::string started_at, std::string finished_at,
                 std::string modem, std::vector<Message> messages, std::string earliest,
                 std::string latest);
    // A job whose span is the mailing's start to its finish.
    BatchCleanup(std::string batch_id, std::string started_at, std::string finished_at,
                 std::string modem, std::vector<Message> messages);

    const std::string& batch_id() const { return _batch_id; }
    const std::string& started_at() const { return _started_at; }
    const std::string& finished_at() const { return _finished_at; }
    const std::string& modem() const { return _modem; }
    const std::vector<Message>& messages() const { return _messages; }
    const std::string& earliest() const { return _earliest; }
    const std::string& latest() const { return _latest; }

    bool operator==(const BatchCleanup&) const = default;

private:
    std::string _batch_id;
    std::string _started_at;
    std::string _finished_at;
    std::string _modem;
    std::vector<Message> _messages;
    std::string _earliest;
    std::string _latest;
};

// Row counts of one mailing.
class BatchStats {
public:
    BatchStats(std::int64_t total, std::int64_t sent, std::int64_t replied, std::int64_t failed)
        : _total(total), _sent(sent), _replied(replied), _failed(failed) {}

    std::int64_t total() const { return _total; }
    std::int64_t sent() const { return _sent; }
    std::int64_t replied() const { return _replied; }
    std::int64_t failed() const { return _failed; }

    bool operator==(const BatchStats&) const = default;

private:
    std::int64_t _total;
    std::int64_t _sent;
    std::int64_t _replied;
    std::int64_t _failed;
};

// Sent and failed rows of one modem over the whole journal.
class ModemStats {
public:
    ModemStats(std::int64_t sent, std::int64_t failed) : _sent(sent), _failed(failed) {}

    std::int64_t sent() const { return _sent; }
    std::int64_t failed() const { return _failed; }

    bool operator==(const ModemStats&) const = default;

private:
    std::int64_t _sent;
    std::int64_t _failed;
};

// The reply wait of one mailing: distinct recipients awaited and replied,
// whether replies were asked for, and the end of the wait.
class ReplyProgress {
public:
    ReplyProgress(std::int64_t expected, std::int64_t replied, bool required, std::string deadline)
        : _expected(expected), _replied(replied), _required(required),
          _deadline(std::move(deadline)) {}

    std::int64_t expected() const { return _expected; }
    std::int64_t replied() const { return _replied; }
    bool required() const { return _required; }
    const std::string& deadline() const { return _deadline; }

    bool operator==(const ReplyProgress&) const = default;

private:
    std::int64_t _expected;
    std::int64_t _replied;
    bool _required;
    std::string _deadline;
};

// A mailing whose end the journal never saw (the program was killed or the
// power went during its run), as closed at the next start.
struct InterruptedBatch {
    std::string batch_id;
    std::string started_at;
    std::string finished_at;  // the latest time of its rows; its start when it has none
    std::string cleanup_at;   // the end of its reply window
    std::int64_t sent = 0;
    std::int64_t failed = 0;
    std::filesystem::path report_path;  // empty: it has no report of its own

    bool operator==(const InterruptedBatch&) const = default;
};

// The journal. It keeps only its file path: every operation opens its own
// connection (10 s busy wait), runs as one transaction and closes it again,
// so one object serves every thread without a lock of its own. Errors of
// SQLite and of the file system reach the caller unchanged.
class Journal {
public:
    using ReplyMatch = std::pair<std::string, std::string>;  // (batch id, report path)

    static constexpr std::chrono::milliseconds BUSY_TIMEOUT{10000};

    // Creates the folder and the file where missing and brings the tables up
    // to date. It is this process's first connection to the file: a failed
    // open tidies up with locks whose release would drop those of another
    // connection of this process to the same file.
    explicit Journal(std::filesystem::path path);
    // Same, with another busy wait (tests of lock handling).
    Journal(std::filesystem::path path, std::chrono::milliseconds busy_timeout);
    // Same, and `before_tidy_up_lock` runs when a failed open is about to
    // take the locks under which it removes its empty side files (tests of
    // what other programs do in that moment).
    Journal(std::filesystem::path path, std::chrono::milliseconds busy_timeout,
            const std::function<void()>& before_tidy_up_lock);

    const std::filesystem::path& path() const { return _path; }

    // 32 lower-case hex digits of a random version 4 UUID.
    static std::string new_batch_id();

    void create_batch(const std::string& batch_id, const std::string& started_at,
                      const std::filesystem::path& report_path, bool require_confirmation = true,
                      const std::string& cleanup_at = "") const;
    void schedule_cleanup(const std::string& batch_id, const std::string& finished_at,
                          const std::string& cleanup_at) const;
    // Moves every clean-up not yet done by `step`, for a wall clock that was
    // set by that much while the program ran: each open mailing's own time
    // (the end of its reply window) and each of its modems' open jobs, so
    // that they still stand for the same real moment. Written in today's
    // offset (the one the reply poll's "now" carries), whatever offset the
    // old text had; a time that cannot be read is left as it is. One
    // transaction for all of them.
    void shift_open_cleanups(std::chrono::seconds step) const;

    // Closes every mailing without a recorded end, as the end of its run
    // would have: the end is the latest time of its rows (its start when
    // it has none), and its clean-up is scheduled `reply_window` later, and
    // never later than `reply_window` after `now`. Every other clean-up
    // still open and due later than that (the clock went back since its
    // mailing ended) is brought in to it. One transaction for all of them;
    // closed mailings oldest first. Only for the start-up, when no mailing
    // runs: a running one has no end yet either. A time of an interrupted
    // mailing that cannot be read gives way to `now`; an open clean-up's
    // is left as it is. Ahead of the bringing in, every open clean-up time
    // written in another UTC offset than the one `now` has here (or in
    // none) is written anew as the same moment in that offset: the due
    // check compares times as text, and a start in another offset would
    // otherwise make jobs due hours early or late.
    std::vector<InterruptedBatch> close_interrupted_batches(std::chrono::seconds reply_window,
                                                            std::chrono::system_clock::time_point now) const;

    void add(const std::string& batch_id, const std::string& phone, const std::string& message,
             const std::string& status, const std::string& modem, std::int64_t parts = 0,
             const std::string& error = "", bool require_confirmation = true,
             const std::string& name = "") const;

    // Newest rows first.
    std::vector<LogEntry> recent(std::int64_t limit = 1000) const;
    // Rows of one mailing in the order of writing.
    std::vector<LogEntry> batch(const std::string& batch_id) const;

    // The newest 1,000,000 rows, oldest first.
    void export_csv(const std::filesystem::path& path) const;
    void export_batch_csv(const std::string& batch_id, const std::filesystem::path& path) const;

    // Writes the report of every mailing and empties the journal, all or
    // nothing as far as the journal goes.
    void save_reports_and_clear(const std::filesystem::path& fallback_dir) const;

    // The batch written last (by create_batch), or empty text. Not the
    // greatest start time: a clock set back between two mailings gives the
    // later one the earlier start.
    std::string latest_batch_id() const;

    BatchStats batch_stats(const std::string& batch_id) const;
    ModemStats modem_stats(const std::string& modem) const;
    ReplyProgress reply_progress(const std::string& batch_id) const;

    // Stores a received SMS once and matches it to the newest awaiting
    // message of the same modem and phone key. Returns the batch whose
    // report is to be rewritten, if any.
    std::optional<ReplyMatch> process_incoming(const std::string& modem,
                                               const std::string& message_id,
                                               const std::string& phone, const std::string& text,
                                               const std::string& received_at) const;
    void mark_message_reported(const std::string& modem, const std::string& message_id) const;
    std::vector<std::string> pending_message_deletions(const std::string& modem) const;
    void mark_messages_deleted(const std::string& modem,
                               const std::vector<std::string>& message_ids) const;

    std::vector<BatchCleanup> due_cleanups(const std::string& now,
                                           const std::optional<std::string>& modem = std::nullopt) const;
    void mark_cleanup_done(const std::string& batch_id,
                           const std::optional<std::string>& modem = std::nullopt) const;

private:
    // Makes the tables and brings an older journal up to date.
    void _open_and_upgrade() const;
    // After a failed first open: removes the empty files that open left
    // beside the journal, where no other connection uses them.
    void _remove_unused_side_files(bool had_journal, bool had_wal, bool had_shm,
                                   const std::function<void()>& before_lock) const;
    // Runs `body` on a fresh connection: commits the transaction it opened
    // when `body` returns, rolls it back when `body` throws (the error goes
    // on unchanged), and closes the connection in both cases.
    void _connect(const std::function<void(sqlite::Database&)>& body) const;

    static void _write_csv(const std::filesystem::path& path, const std::vector<LogEntry>& rows);

    std::filesystem::path _path;
    std::chrono::milliseconds _busy_timeout;
};

// The temporary a report is written to before it takes the place of
// `target`: a hidden sibling whose name is fixed per target.
std::filesystem::path report_temp_path(const std::filesystem::path& target);

// "%d.%m.%Y %H:%M:%S" of the clock time written in an ISO 8601 text; empty
// for empty; an unreadable text with its first "T" turned into a blank.
std::string report_datetime(const std::string& value);

// Whole seconds from sending to reply as hh:mm:ss (hours uncapped); empty
// when either text is empty or unreadable, or the reply lies before.
std::string reply_elapsed(const std::string& sent_at, const std::string& reply_at);

}  // namespace sms_app
