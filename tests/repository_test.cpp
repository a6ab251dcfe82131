/*
 * Drives a Journal over a real SQLite file in a fresh temporary folder and checks results through
 * separate raw connections, so what is asserted is what reached the disk. The cases follow a
 * mailing's life: schema creation and upgrade, locking and rollback, logged rows and counts, reply
 * matching, clean-up jobs, recovery after an interrupted run, and CSV reports with the final
 * archive. JournalTest holds the folder and the SQL helpers; ReplyMatching and Archive build on
 * it. Table tests call TearDown and SetUp per case, so a case starts with an empty folder. Times
 * are passed as ISO text with an offset, and tests whose result depends on the local zone pin it
 * with a ZoneGuard.
 */
#include "sms_app/repository.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "sms_app/incoming.hpp"
#include "sms_app/sqlite.hpp"
#include "tests/fakes/temp_dir.hpp"
#include "tests/fakes/zone_guard.hpp"

namespace sms_app {

// Readable failures of the interrupted-mailing tests.
void PrintTo(const InterruptedBatch& b, std::ostream* os) {
    *os << "{" << b.batch_id << ", " << b.started_at << ", " << b.finished_at << ", " << b.cleanup_at << ", sent "
        << b.sent << ", failed " << b.failed << ", " << b.report_path << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// Held as std::string so that they fit into Rows literals and compare by content with query
// results and with C strings.
const std::string SENT = STATUS_SENT;
const std::string FAILED = STATUS_FAILED;
const std::string AWAITED = CONFIRMATION_AWAITED;
const std::string NOT_REQUIRED = CONFIRMATION_NOT_REQUIRED;
const std::string RECEIVED = CONFIRMATION_RECEIVED;

// The three bytes of the UTF-8 byte order mark. They count in HEAD.size(), which one archive test
// uses to skip to the first data row.
const std::string BOM = "\xEF\xBB\xBF";
// The twelve column titles, ended by CR LF as the data rows are. A report without rows is equal to
// this text byte for byte.
const std::string HEAD = BOM +
                         "Дата;Имя;Телефон;Сообщение;Статус отправки;Подтверждение;Текст ответа;"
                         "Дата ответа;Время до ответа (чч:мм:сс);Модем;Частей;Ошибка\r\n";

// Reads in binary so that CR LF, the byte order mark and database pages arrive unchanged. A file
// that cannot be opened gives an empty string and no error, so a missing report shows up as a
// failed comparison.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content of the file. It does not create the parent folder, and the bytes are
// flushed when the stream is destroyed at the end, so a read right after the call sees them.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

using sms_test::ZoneGuard;

// Base of the database tests. A test makes its own Journal on db_path, prepares states that the
// Journal's methods would not produce with exec and insert_row, and reads results back with query,
// one and columns.
class JournalTest : public ::testing::Test {
protected:
    // A fresh folder each time: table tests tear down and set up again per case.
    void SetUp() override {
        // Calling emplace on a filled optional destroys the old TempDir before the new one is
        // made, so SetUp can also be run twice in a row.
        temp.emplace();
        dir = temp->path();
        // The folder "data" is deliberately not made here, because the Journal has to create it. A
        // test that writes the file with raw SQL before the first Journal must call
        // create_directories itself.
        db_path = dir / "data" / "journal.db";
    }
    void TearDown() override { temp.reset(); }

    // Raw SQL beside the journal, as another program would run it.
    void exec(const std::string& sql) {
        // The connection lives for this one call. Nothing stays open between helpers, so they hold
        // no lock while the Journal under test works.
        sqlite::Database db(db_path, 1s);
        db.exec(sql);
    }

    // Returns each value as text, so an integer 1 is compared as "1" and SQL NULL as "NULL".
    // Without ORDER BY the row order is up to SQLite, which is why queries that can give several
    // rows mostly name one.
    Rows query(const std::string& sql) {
        sqlite::Database db(db_path, 1s);
        sqlite::Statement st(db, sql);
        Rows rows;
        while (st.step()) {
            std::vector<std::string> row;
            // is_null is asked first so that a NULL can be told from an empty text: the schema
            // uses '' for "not set", and the two must not look alike in a failure.
            for (int i = 0; i < st.column_count(); ++i)
                row.push_back(st.is_null(i) ? "NULL" : st.text(i));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::string one(const std::string& sql) {
        const Rows rows = query(sql);
        return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
    }

    std::vector<std::string> columns(const std::string& table) {
        std::vector<std::string> names;
        for (const auto& row : query("PRAGMA table_info(" + table + ")")) names.push_back(row[1]);
        return names;
    }

    // An sms_log row with chosen values; returns its id.
    std::int64_t insert_row(const std::string& batch_id, const std::string& created_at,
                            const std::string& phone, const std::string& modem,
                            const std::string& status = STATUS_SENT,
                            const std::string& confirmation = CONFIRMATION_AWAITED,
                            const std::string& message = "Текст", const std::string& name = "",
                            std::int64_t parts = 1, const std::string& error = "",
                            const std::string& reply_text = "", const std::string& reply_at = "") {
        // Writes the row past Journal::add, which takes the time from the clock and derives the
        // confirmation. Here a test may choose any time, even an unreadable one, and combinations
        // such as a failed row with a reply.
        sqlite::Database db(db_path, 1s);
        sqlite::Statement(db,
                          "INSERT INTO sms_log (batch_id, created_at, phone, message, status, modem, "
                          "parts, error, confirmation, reply_text, reply_at, name) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind_all(batch_id, created_at, phone, message, status, modem, parts, error,
                      confirmation, reply_text, reply_at, name)
            .run();
        // SQLite keeps the last row id per connection, so it has to be asked from the same db that
        // ran the insert, before that connection goes away.
        const std::int64_t id = sqlite3_last_insert_rowid(db.handle());
        db.commit();
        return id;
    }

    // Clean-ups that no rewrite of the open ones may touch, on `day` in the
    // UTC offset `offset`: mailing "done", cleaned up, and "unread", whose
    // finish and clean-up times cannot be read.
    void add_cleanups_left_alone(Journal& j, const std::string& day, const std::string& offset) {
        // Joins the parts of an ISO time: day "2024-05-17", clock "11:00:00" and offset "+05:00"
        // give "2024-05-17T11:00:00+05:00".
        const auto at = [&](const char* clock) { return day + "T" + clock + offset; };
        // The order of calls matters: schedule_cleanup makes jobs for modems that already have a
        // sent row, so the row must exist before it, and mark_cleanup_done needs the jobs to be
        // there.
        j.create_batch("done", at("11:00:00"), "");
        insert_row("done", at("11:00:01"), "+79000000003", "A");
        j.schedule_cleanup("done", at("11:05:00"), at("11:20:00"));
        j.mark_cleanup_done("done");
        j.create_batch("unread", at("12:00:00"), "");
        insert_row("unread", at("12:00:01"), "+79000000004", "A");
        j.schedule_cleanup("unread", "завтра", "завтра");
    }

    // Optional so that the folder can be given up and replaced in the middle of a test, once per
    // table case.
    std::optional<sms_test::TempDir> temp;
    fs::path dir;
    fs::path db_path;
};


// ---------------------------------------------------------------------------
// Database file and upgrade

const char* OLDEST_SCHEMA =
    "CREATE TABLE sms_log (id INTEGER PRIMARY KEY AUTOINCREMENT, batch_id TEXT NOT NULL, "
    "created_at TEXT NOT NULL, phone TEXT NOT NULL, message TEXT NOT NULL, status TEXT NOT NULL, "
    "modem TEXT NOT NULL, parts INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE batches (batch_id TEXT PRIMARY KEY, started_at TEXT NOT NULL, "
    "report_path TEXT NOT NULL);"
    "CREATE TABLE incoming_sms (modem TEXT NOT NULL, message_id TEXT NOT NULL, "
    "received_at TEXT NOT NULL, phone TEXT NOT NULL, text TEXT NOT NULL, "
    "PRIMARY KEY (modem, message_id));"
    "INSERT INTO sms_log (batch_id, created_at, phone, message, status, modem, parts, error) VALUES "
    "('b1', '2024-05-01T10:00:00+03:00', '79001112233', 'm1', 'Отправлено', '/dev/ttyUSB0', 1, ''),"
    "('b1', '2024-05-01T10:00:01+03:00', '79001112234', 'm2', 'Ошибка', '/dev/ttyUSB0', 0, 'нет');"
    "INSERT INTO batches VALUES ('b1', '2024-05-01T09:59:00+03:00', '/r/b1.csv');"
    "INSERT INTO incoming_sms VALUES ('/dev/ttyUSB0', '1', '2024-05-01T10:01:00+03:00', '7900', 'да');";

// The same order holds for a new and for an upgraded file: the four columns the oldest schema
// lacks stand last, in the order in which the upgrade appends them.
const std::vector<std::string> SMS_LOG_COLUMNS = {
    "id",     "batch_id", "created_at", "phone",        "message",    "status",   "modem",
    "parts",  "error",    "confirmation", "reply_text", "reply_at", "name"};
// Column order of a newly created file. Tests that compare SELECT * FROM batches with literal rows
// rely on finished_at standing before cleanup_at here.
const std::vector<std::string> BATCHES_COLUMNS = {"batch_id",    "started_at", "report_path",
                                                  "require_confirmation", "finished_at",
                                                  "cleanup_at",  "cleanup_done"};
// ALTER TABLE appends at the end, so an upgraded file has cleanup_at before finished_at, unlike a
// new one. Code that reads this table has to name its columns and not count positions.
const std::vector<std::string> UPGRADED_BATCHES_COLUMNS = {
    "batch_id", "started_at", "report_path", "require_confirmation", "cleanup_at", "finished_at",
    "cleanup_done"};
// Order in a new file. The upgraded table holds the same nine columns, with the four flags in
// another order.
const std::vector<std::string> INCOMING_COLUMNS = {"modem", "message_id", "received_at",
                                                   "phone", "text",       "matched",
                                                   "batch_id", "report_done", "delete_done"};
// One row is one job: a mailing and a modem, with the time the job falls due and whether it is
// done.
const std::vector<std::string> CLEANUP_COLUMNS = {"batch_id", "modem", "cleanup_at", "done"};

// The constructor alone has to make the folder, the file, the tables and the indexes; no other
// Journal method that writes is called before the checks.
TEST_F(JournalTest, NewFileHasTheFourTablesAndTheTwoCountIndexes) {
    Journal j(db_path);  // the folder "data" does not exist yet
    EXPECT_EQ(j.path(), db_path);
    EXPECT_TRUE(fs::exists(db_path));
    EXPECT_EQ(columns("sms_log"), SMS_LOG_COLUMNS);
    EXPECT_EQ(columns("batches"), BATCHES_COLUMNS);
    EXPECT_EQ(columns("incoming_sms"), INCOMING_COLUMNS);
    EXPECT_EQ(columns("batch_cleanup"), CLEANUP_COLUMNS);
    // SQLite itself adds sqlite_sequence as soon as a table uses AUTOINCREMENT, so it belongs in
    // the expected list although the schema does not create it.
    EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (Rows{{"batch_cleanup"}, {"batches"}, {"incoming_sms"}, {"sms_log"}, {"sqlite_sequence"}}));
    // The indexes SQLite makes on its own for the text primary keys are named
    // sqlite_autoindex_..., and the filter drops them. What remains are the two made for counting.
    EXPECT_EQ(query("SELECT type, name FROM sqlite_master WHERE type IN ('index', 'view', 'trigger') "
                    "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY name"),
              (Rows{{"index", "sms_log_by_batch"}, {"index", "sms_log_by_modem"}}));
    // AUTOINCREMENT keeps SQLite from handing out an id again after the table has been emptied.
    // Archive file names are built from row ids, so without it a later archive could take the name
    // of an earlier one.
    EXPECT_NE(one("SELECT sql FROM sqlite_master WHERE name = 'sms_log'").find("AUTOINCREMENT"),
              std::string::npos);
    // Write-ahead mode is stored in the database file, so this fresh connection reports what the
    // constructor set.
    EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
    // The log and its index go with the last connection: the folder holds
    // the one file.
    std::vector<std::string> files;
    // The Journal j is still alive here. An open connection that had used the file would keep the
    // -wal and -shm files in place, so this also shows that a Journal holds no connection between
    // calls.
    for (const auto& entry : fs::directory_iterator(db_path.parent_path()))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"journal.db"});
}

// The modems table counts every device on each rebuild, also while a
// mailing writes: the counts must come from an index alone, not from a scan
// of the whole journal.
TEST_F(JournalTest, TheCountsReadOnlyTheirIndex) {
    // SQLite creates a missing file but not a missing folder, so the folder must exist before the
    // raw SQL runs.
    fs::create_directories(db_path.parent_path());
    exec(OLDEST_SCHEMA);  // an old file gets the indexes as well
    Journal j(db_path);
    // The last column of each EXPLAIN QUERY PLAN row is the readable description. Joining these
    // lines shows any additional step, such as a scan of the table, in the comparison.
    const auto plan = [&](const std::string& sql) {
        std::string text;
        for (const auto& row : query("EXPLAIN QUERY PLAN " + sql)) text += row.back() + "\n";
        return text;
    };
    // The letters in the query are placeholders, since the plan depends on its shape. COVERING
    // means that both modem and status are read from the index and the table rows are not visited;
    // a status column missing from the index would lose that word.
    EXPECT_EQ(plan("SELECT SUM(CASE WHEN status = 'a' THEN 1 ELSE 0 END), "
                   "SUM(CASE WHEN status = 'b' THEN 1 ELSE 0 END) FROM sms_log WHERE modem = 'M'"),
              "SEARCH sms_log USING COVERING INDEX sms_log_by_modem (modem=?)\n");
    // This count also reads the confirmation, so the index by batch has to hold batch_id, status
    // and confirmation to stay covering.
    EXPECT_EQ(plan("SELECT COUNT(*), SUM(CASE WHEN status = 'a' THEN 1 ELSE 0 END), "
                   "SUM(CASE WHEN confirmation = 'c' THEN 1 ELSE 0 END), "
                   "SUM(CASE WHEN status = 'b' THEN 1 ELSE 0 END) FROM sms_log WHERE batch_id = 'b'"),
              "SEARCH sms_log USING COVERING INDEX sms_log_by_batch (batch_id=?)\n");

    // What the counts give is unchanged by the indexes.
    insert_row("b", "t", "1", "M");
    insert_row("b", "t", "2", "M", FAILED, NOT_REQUIRED);
    insert_row("b", "t", "3", "N", SENT, RECEIVED);
    insert_row("c", "t", "4", "M");
    // Modem M has sent rows 1 and 4 and the failed row 2, hence sent 2, failed 1.
    EXPECT_EQ(j.modem_stats("M"), ModemStats(2, 1));
    EXPECT_EQ(j.modem_stats("N"), ModemStats(1, 0));
    // The order is total, sent, replied, failed: mailing "b" has three rows, of which 1 and 3 were
    // sent, 3 has a reply and 2 failed.
    EXPECT_EQ(j.batch_stats("b"), BatchStats(3, 2, 1, 1));
    EXPECT_EQ(j.batch_stats("c"), BatchStats(1, 1, 0, 0));
}

// Starts from the oldest layout with one sent and one failed row. Constructing the Journal is the
// whole upgrade, so everything below is checked without another call to it.
TEST_F(JournalTest, UpgradeAddsEveryMissingColumnAndFixesConfirmations) {
    fs::create_directories(db_path.parent_path());
    exec(OLDEST_SCHEMA);
    Journal j(db_path);
    EXPECT_EQ(columns("sms_log"), SMS_LOG_COLUMNS);
    EXPECT_EQ(columns("batches"), UPGRADED_BATCHES_COLUMNS);
    // The flags are appended in the upgrade's order, not the table's.
    EXPECT_EQ(columns("incoming_sms"),
              (std::vector<std::string>{"modem", "message_id", "received_at", "phone", "text",
                                        "matched", "delete_done", "batch_id", "report_done"}));
    EXPECT_EQ(columns("batch_cleanup"), CLEANUP_COLUMNS);
    // Every old row first got "Нет ответа"; the failed one is then fixed.
    EXPECT_EQ(query("SELECT status, confirmation, reply_text, reply_at, name FROM sms_log ORDER BY id"),
              (Rows{{SENT, AWAITED, "", "", ""}, {FAILED, NOT_REQUIRED, "", "", ""}}));
    // The defaults given to an old mailing: a reply was required, no finish and no clean-up time
    // are known, and the clean-up is not done.
    EXPECT_EQ(query("SELECT require_confirmation, finished_at, cleanup_at, cleanup_done FROM batches"),
              (Rows{{"1", "", "", "0"}}));
    // An SMS stored before the flags existed counts as unmatched, so it is neither reported nor
    // queued for deletion.
    EXPECT_EQ(query("SELECT matched, delete_done, batch_id, report_done FROM incoming_sms"),
              (Rows{{"0", "0", "", "0"}}));
    // The old mailing has a sent row but an empty clean-up time, and the back-fill makes no job
    // without a time.
    EXPECT_EQ(one("SELECT COUNT(*) FROM batch_cleanup"), "0");
}

// A file from between the two layouts: sms_log lacks just the name, and batches lacks the finish
// time and the done flag. Values already in the other columns must survive.
TEST_F(JournalTest, UpgradeAddsOnlyTheColumnsThatAreMissing) {
    fs::create_directories(db_path.parent_path());
    exec("CREATE TABLE sms_log (id INTEGER PRIMARY KEY AUTOINCREMENT, batch_id TEXT NOT NULL, "
         "created_at TEXT NOT NULL, phone TEXT NOT NULL, message TEXT NOT NULL, status TEXT NOT NULL, "
         "modem TEXT NOT NULL, parts INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '', "
         "confirmation TEXT NOT NULL DEFAULT 'Нет ответа', reply_text TEXT NOT NULL DEFAULT '', "
         "reply_at TEXT NOT NULL DEFAULT '');"
         "INSERT INTO sms_log (batch_id, created_at, phone, message, status, modem, confirmation, "
         "reply_text) VALUES ('b', 't', 'p', 'm', 'Отправлено', 'M', 'Подтвердил', 'да'),"
         "('b', 't', 'p', 'm', 'Ошибка', 'M', 'Не требуется', '');"
         "CREATE TABLE batches (batch_id TEXT PRIMARY KEY, started_at TEXT NOT NULL, "
         "report_path TEXT NOT NULL, require_confirmation INTEGER NOT NULL DEFAULT 1, "
         "cleanup_at TEXT NOT NULL DEFAULT '');"
         "INSERT INTO batches VALUES ('b', 's', 'r', 0, '');");
    Journal j(db_path);
    EXPECT_EQ(columns("sms_log"), SMS_LOG_COLUMNS);
    // If the upgrade added the confirmation anew or rewrote it, the first row would lose its
    // recorded reply. It rewrites neither this one nor the failed row, which already has the right
    // value.
    EXPECT_EQ(query("SELECT confirmation, reply_text, name FROM sms_log ORDER BY id"),
              (Rows{{RECEIVED, "да", ""}, {NOT_REQUIRED, "", ""}}));
    EXPECT_EQ(columns("batches"),
              (std::vector<std::string>{"batch_id", "started_at", "report_path",
                                        "require_confirmation", "cleanup_at", "finished_at",
                                        "cleanup_done"}));
    // The stored 0 differs from the column's default of 1, so it shows that an existing flag is
    // kept.
    EXPECT_EQ(query("SELECT require_confirmation, cleanup_done FROM batches"), (Rows{{"0", "0"}}));
}

// Raw inserts build mailings without jobs, a state schedule_cleanup would not leave behind. The
// second construction must then make one job per modem that sent, for mailings with a clean-up
// time.
TEST_F(JournalTest, UpgradeBackFillsCleanupJobs) {
    { Journal j(db_path); }
    insert_row("b1", "t", "1", "A");                    // no clean-up time: no job
    insert_row("b2", "t", "1", "A");
    insert_row("b2", "t", "2", "B");
    insert_row("b2", "t", "3", "B");
    insert_row("b2", "t", "4", "C", FAILED, NOT_REQUIRED);  // only failed: no job
    insert_row("b3", "t", "1", "A");
    insert_row("b3", "t", "2", "B");
    // Three kinds of mailing: b1 has no time, b2 is already cleaned up, and b3 is open with a job
    // for modem A but none for B.
    exec("INSERT INTO batches (batch_id, started_at, report_path, cleanup_at, cleanup_done) VALUES "
         "('b1', 's1', '', '', 0), ('b2', 's2', '', 'c2', 1), ('b3', 's3', '', 'c3', 0);"
         "INSERT INTO batch_cleanup VALUES ('b3', 'A', 'old', 1);");
    Journal again(db_path);
    // A made job copies the mailing's time and done flag: both b2 jobs get c2 and 1, and b3/B gets
    // c3 and 0. Had b2's jobs been made open, SMS cleaned up long ago would be worked through
    // again.
    EXPECT_EQ(query("SELECT batch_id, modem, cleanup_at, done FROM batch_cleanup "
                    "ORDER BY batch_id, modem"),
              (Rows{{"b2", "A", "c2", "1"},
                    {"b2", "B", "c2", "1"},
                    {"b3", "A", "old", "1"},  // an existing job keeps its values
                    {"b3", "B", "c3", "0"}}));
}

// A start on a file that is already up to date must not write. The extra clean-up time gives the
// first construction a job to back-fill, so the second one meets a file on which that step has
// already run.
TEST_F(JournalTest, SecondConstructionChangesNothing) {
    fs::create_directories(db_path.parent_path());
    exec(OLDEST_SCHEMA);
    exec("ALTER TABLE batches ADD COLUMN cleanup_at TEXT NOT NULL DEFAULT '';"
         "UPDATE batches SET cleanup_at = 'c';");
    { Journal j(db_path); }
    ASSERT_EQ(one("SELECT COUNT(*) FROM batch_cleanup"), "1");
    // The bytes are read after the last connection has closed, when SQLite has moved its log into
    // the main file, so the comparison covers everything stored.
    const std::string before = read_file(db_path);
    // SQLite raises schema_version with each change of the schema, so an equal number means that
    // no table or index was altered or made again.
    const auto changes_before = one("PRAGMA schema_version");
    { Journal j(db_path); }
    EXPECT_EQ(one("PRAGMA schema_version"), changes_before);
    // A plain boolean check, so that a failure does not print two whole database files.
    EXPECT_TRUE(read_file(db_path) == before);
}

// A file that is not a database has to be refused without being replaced, and without helper files
// being left beside it.
TEST_F(JournalTest, GarbageFileFailsAndStaysAsItWas) {
    fs::create_directories(db_path.parent_path());
    std::string garbage;
    // Two hundred lines make the file longer than SQLite's header, so it is refused for its
    // content and not taken for an empty file that may be set up.
    for (int i = 0; i < 200; ++i) garbage += "not a database at all, line " + std::to_string(i) + "\n";
    write_file(db_path, garbage);
    try {
        Journal j(db_path);
        FAIL() << "constructed on a garbage file";
    } catch (const sqlite::Error& e) {
        // The code and the text are SQLite's own; the Journal passes them on without wrapping
        // them.
        EXPECT_EQ(e.code(), SQLITE_NOTADB);
        EXPECT_STREQ(e.what(), "file is not a database");
    }
    EXPECT_TRUE(read_file(db_path) == garbage);
    EXPECT_EQ(fs::directory_iterator(db_path.parent_path()) == fs::directory_iterator(), false);
    // Exactly one entry: no log, shared-memory file or rollback journal may remain next to the
    // refused file.
    EXPECT_EQ(std::distance(fs::directory_iterator(db_path.parent_path()), fs::directory_iterator()), 1);
}

// Another program (a database viewer, a backup tool) that opens the journal
// while a start is waiting for it: the failed start must leave that
// program's log alone, or the rows it commits afterwards are lost.
TEST_F(JournalTest, AFailedStartLeavesTheLogOfAnotherProgramAlone) {
    { Journal j(db_path); }
    // SQLite derives both names from the database path: -wal is the write-ahead log, -shm the
    // index of that log shared between processes.
    const fs::path wal = db_path.string() + "-wal", shm = db_path.string() + "-shm";
    ASSERT_FALSE(fs::exists(wal));

    // Two one-way channels. The child reports on to_parent with 'l' when it holds its lock and 'b'
    // when its transaction has begun; the parent answers on to_child when the child may commit.
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    // It has to be a real second process: record locks belong to a process, so a lock taken by
    // this one would not hold back its own Journal.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other program: no test framework here, only an exit status.
        const auto step = [&](bool ok, int status) {
            // Each step ends the child with its own status from 10 to 18, which the parent sees in
            // WEXITSTATUS. _exit skips exit handlers and static destructors, which belong to the
            // parent's test run.
            if (!ok) ::_exit(status);
        };
        char go = 0;
        const int fd = ::open(db_path.c_str(), O_RDWR);
        step(fd >= 0, 10);
        // SQLite's pending byte, held for a while, keeps the start's first
        // read waiting until this program has its write transaction.
        struct flock pending {};
        pending.l_type = F_WRLCK;
        pending.l_whence = SEEK_SET;
        // The start of the lock-byte region in SQLite's file format. One byte is enough, because a
        // connection must pass it to get its shared lock.
        pending.l_start = 0x40000000;
        pending.l_len = 1;
        // F_SETLK does not wait, so a lock held elsewhere ends the child at once with status 11.
        step(::fcntl(fd, F_SETLK, &pending) == 0, 11);
        // Sent while the byte is locked, so the parent constructs its Journal during the hold and
        // not before it.
        step(::write(to_parent[1], "l", 1) == 1, 12);
        ::usleep(300 * 1000);
        sqlite3* db = nullptr;
        step(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, 13);
        sqlite3_busy_timeout(db, 60000);
        // Nothing here frees the pending byte by hand. Record locks belong to the process, so
        // SQLite's shared locking inside this child takes and drops the same byte, and the
        // parent's start can then go on, into a write transaction that is already there or about
        // to begin.
        step(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, 14);
        step(::write(to_parent[1], "b", 1) == 1, 15);
        // The transaction stays open until the parent has seen its own start fail and sends a
        // byte.
        step(::read(to_child[0], &go, 1) == 1, 16);
        step(sqlite3_exec(db,
                          "INSERT INTO sms_log (batch_id, created_at, phone, message, status, modem) "
                          "VALUES ('other', 't', '79001112233', 'm', 'Отправлено', 'A'); COMMIT",
                          nullptr, nullptr, nullptr) == SQLITE_OK,
             17);
        step(sqlite3_close(db) == SQLITE_OK, 18);
        ::_exit(0);
    }
    // An ASSERT that fails leaves the test function at once. The destructor then kills and
    // collects the child, which would otherwise wait on its pipe with the database locked.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            // The test sets pid to 0 once the child has been collected. kill with 0 would signal
            // the whole process group, and the old number may by then belong to another process.
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{child};
    char got = 0;
    // Blocks until the child holds its lock. Without this wait the Journal could start first and
    // succeed.
    ASSERT_EQ(::read(to_parent[0], &got, 1), 1);
    ASSERT_EQ(got, 'l');

    // The two seconds outlast the child's hold of about 300 ms, so the start gets past its first
    // read. It then meets the write transaction, which cannot end before the parent sends its
    // byte, and fails.
    EXPECT_THROW(Journal(db_path, 2s), sqlite::Error);
    // The second letter proves that the transaction had begun, so the failure came from it and not
    // from the pending byte alone.
    ASSERT_EQ(::read(to_parent[0], &got, 1), 1);
    ASSERT_EQ(got, 'b');
    // If the failed start removed either file, the child would go on writing into a log without a
    // name, and its commit would vanish with it.
    EXPECT_TRUE(fs::exists(wal));
    EXPECT_TRUE(fs::exists(shm));
    {
        // A reader stays open while the other program commits and closes,
        // so its close is not the last one, which would save the row anyway.
        sqlite::Database reader(db_path, 60s);
        sqlite::Statement count(reader, "SELECT COUNT(*) FROM sms_log");
        // The first step opens the reader's snapshot, which predates the commit: it counts 0 rows,
        // and the connection remains open until the end of the block.
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.integer(0), 0);
        // Lets the child insert its row, commit and close while the reader is open.
        ASSERT_EQ(::write(to_child[1], "c", 1), 1);
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Disarms the Reaper, since waitpid has already collected the child.
        reaper.pid = 0;
        ASSERT_TRUE(WIFEXITED(status));
        // A status from 10 to 18 names the step of the child that failed.
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
    // A new connection after both others have gone: the row has to be found on disk.
    EXPECT_EQ(one("SELECT COUNT(*) FROM sms_log WHERE batch_id = 'other'"), "1");
}

// Another program that comes, commits and goes again without a checkpoint
// (killed, or with checkpoints off) just before a failed start takes its
// locks: the files it wrote in are no longer empty and stay, with its row.
TEST_F(JournalTest, AFailedStartKeepsWhatAnotherProgramCommittedBeforeItsLock) {
    // Two scenes share this test: in the first the failed start met an existing database and
    // opened its log, in the second it created the database file itself.
    const fs::path wal = db_path.string() + "-wal", shm = db_path.string() + "-shm";
    // Commits one row and closes, leaving its log unchecked-in.
    const auto commit_and_leave = [&](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        int off = 0;
        // With the checkpoint on close turned off, SQLite leaves the committed row in the -wal
        // file and keeps that file, as a killed program would. The last argument receives the
        // resulting setting.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &off);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
    };

    {
        SCOPED_TRACE("the log the failed start opened");
        { Journal j(db_path); }
        // The log must be gone before the scene starts, so that the one seen later was opened by
        // the failing start.
        ASSERT_FALSE(fs::exists(wal));
        // The back-fill fails where a view stands in for the clean-up table.
        exec("DROP TABLE batch_cleanup; CREATE VIEW batch_cleanup AS SELECT '' AS batch_id, '' AS modem, "
             "'' AS cleanup_at, 0 AS done");
        // A reader of the old kind (its shared lock alone) keeps the start's
        // close from taking the empty log with it.
        const int reader = ::open(db_path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        struct flock shared {};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        // SQLite's range of shared-lock bytes, two past the pending byte and 510 long. A read lock
        // on it looks to other connections like a reader of the database.
        shared.l_start = 0x40000002;
        shared.l_len = 510;
        // An open-file-description lock belongs to the descriptor and not to the process, so it
        // also conflicts with the locks SQLite takes in this same process. An ordinary record lock
        // would not be noticed there.
        ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &shared), 0);
        bool paused = false;
        // The third argument is a callback that the constructor runs on its failing path. It
        // serves as the moment at which the other program comes in, and 0 ms lets the start fail
        // without waiting.
        EXPECT_THROW(Journal(db_path, 0ms,
                             [&] {
                                 paused = true;
                                 EXPECT_TRUE(fs::exists(wal));
                                 // At this point the log exists but is empty, the state in which a
                                 // failed start might take it for its own leftover.
                                 EXPECT_EQ(fs::file_size(wal), 0u);
                                 ::close(reader);
                                 // The reader's descriptor has just been closed, which drops its
                                 // lock, and the other program now commits one row into the same
                                 // log.
                                 commit_and_leave(
                                     "INSERT INTO sms_log (batch_id, created_at, phone, message, status, modem) "
                                     "VALUES ('other', 't', '79001112233', 'm', 'Отправлено', 'A')");
                                 // The log now holds a commit. The start must look at its size
                                 // again under its locks, since what it saw before the callback no
                                 // longer holds.
                                 EXPECT_GT(fs::file_size(wal), 0u);
                             }),
                     sqlite::Error);
        // Without this check the test could pass although the callback, and with it the whole
        // scene, had not run.
        EXPECT_TRUE(paused);
        EXPECT_TRUE(fs::exists(wal));
        EXPECT_TRUE(fs::exists(shm));
        // The row was left in the log, so it is found only if both the database and its log
        // survived the failed start.
        EXPECT_EQ(one("SELECT COUNT(*) FROM sms_log WHERE batch_id = 'other'"), "1");
    }

    // Gives the second scene an empty folder. The paths are the same members, assigned anew, so
    // they have to be read again after this.
    TearDown();
    SetUp();
    {
        SCOPED_TRACE("the journal the failed start made");
        // SQLite's name for the rollback journal that it opens before its first change to a new
        // database.
        const fs::path rollback_journal = db_path.string() + "-journal";
        // A folder under that name cannot be opened as a file, so the first write fails while the
        // still empty database file already exists. The call creates the parent folder "data" as
        // well.
        fs::create_directories(rollback_journal);  // the new file's first write fails
        bool paused = false;
        EXPECT_THROW(Journal(db_path, 0ms,
                             [&] {
                                 paused = true;
                                 // Zero bytes: the failed start has made the file and written
                                 // nothing, so by itself it could be removed again.
                                 EXPECT_EQ(fs::file_size(db_path), 0u);
                                 // The obstacle has to go first, since the other program needs the
                                 // same journal name for its own write.
                                 fs::remove(rollback_journal);
                                 commit_and_leave("CREATE TABLE kept (a TEXT); INSERT INTO kept VALUES ('row')");
                             }),
                     sqlite::Error);
        EXPECT_TRUE(paused);
        // The file is no longer empty when the start cleans up, so it must stay although this
        // start created it.
        EXPECT_EQ(one("SELECT COUNT(*) FROM kept"), "1");
    }
}

// Shows where the upgrade's transaction begins: the columns of sms_log are added before it, while
// the confirmations, the other tables and the back-fill stand or fall together.
TEST_F(JournalTest, FailureInsideTheUpgradeKeepsTheEarlyStepsAndUndoesTheRest) {
    fs::create_directories(db_path.parent_path());
    exec(OLDEST_SCHEMA);
    // A view where the clean-up table belongs: creating the table is skipped
    // and the back-fill, the last step, fails.
    exec("CREATE VIEW batch_cleanup AS SELECT 'x' AS batch_id, 'm' AS modem, '' AS cleanup_at, "
         "0 AS done");
    EXPECT_THROW(Journal j(db_path), sqlite::Error);
    // The columns of sms_log were added before the transaction began ...
    EXPECT_EQ(columns("sms_log"), SMS_LOG_COLUMNS);
    // ... the fix-up and everything after it are undone.
    EXPECT_EQ(query("SELECT confirmation FROM sms_log ORDER BY id"), (Rows{{AWAITED}, {AWAITED}}));
    // SQLite can roll back ALTER TABLE, so the columns added inside the failed transaction are
    // gone again and the three old ones remain.
    EXPECT_EQ(columns("batches"), (std::vector<std::string>{"batch_id", "started_at", "report_path"}));
    // Back to the five columns of the oldest schema.
    EXPECT_EQ(columns("incoming_sms").size(), 5u);

    // The next construction completes the upgrade.
    exec("DROP VIEW batch_cleanup");
    // The upgrade goes by the columns it finds, so it can continue from the half-upgraded state:
    // sms_log is already complete and the rest is still to do.
    Journal j(db_path);
    // The failed row still gets its confirmation set on this later run, although its column was
    // added by the earlier one.
    EXPECT_EQ(query("SELECT confirmation FROM sms_log ORDER BY id"), (Rows{{AWAITED}, {NOT_REQUIRED}}));
    EXPECT_EQ(columns("batches"), UPGRADED_BATCHES_COLUMNS);
    EXPECT_EQ(columns("batch_cleanup"), CLEANUP_COLUMNS);
}

// The folder cannot be made where a file stands. The error is the filesystem library's, raised
// before SQLite is involved, so a caller has to expect both kinds.
TEST_F(JournalTest, AFileInPlaceOfTheFolderFails) {
    write_file(dir / "data", "x");
    EXPECT_THROW(Journal j(db_path), fs::filesystem_error);
}

// ---------------------------------------------------------------------------
// Connections and transactions

// The operation fails with SQLite's own busy error, unchanged.
void expect_locked(const std::function<void()>& op) {
    // Passes when the operation throws sqlite::Error with SQLITE_BUSY and the plain message. Any
    // other exception type leaves the helper and fails the test by itself.
    try {
        op();
        // Records a failure without throwing, so the catch below does not take it for the awaited
        // error.
        ADD_FAILURE() << "no error";
    } catch (const sqlite::Error& e) {
        EXPECT_EQ(e.code(), SQLITE_BUSY);
        EXPECT_STREQ(e.what(), "database is locked");
    }
}

// One connection holds the write lock while each kind of Journal call is tried: writers and a new
// start must fail, readers must work, and afterwards nothing may have been left behind.
TEST_F(JournalTest, LockedDatabaseGivesSqlitesErrorAndChangesNothing) {
    // A short busy time, since each refused call waits for it in full.
    Journal j(db_path, 100ms);
    insert_row("b", "2024-05-01T10:00:00+03:00", "79001112233", "A");
    sqlite::Database holder(db_path, 1s);
    // In write-ahead mode EXCLUSIVE keeps out other writers but not readers, which is why the
    // statistics below still work.
    holder.exec("BEGIN EXCLUSIVE");
    holder.exec("INSERT INTO sms_log (batch_id, created_at, phone, message, status, modem) "
                "VALUES ('b', 't', '79002223344', 'm', 'Отправлено', 'A')");

    expect_locked([&] { j.add("b", "79001112233", "m", SENT, "A"); });
    expect_locked([&] { j.process_incoming("A", "1", "79001112233", "да", "2024-05-01T11:00:00+03:00"); });
    expect_locked([&] { Journal other(db_path, 100ms); });
    // A reader does not wait for the writer, and sees only what is committed.
    EXPECT_EQ(j.batch_stats("b"), BatchStats(1, 1, 0, 0));
    EXPECT_EQ(j.modem_stats("A"), ModemStats(1, 0));
    // These need no database at all.
    EXPECT_EQ(j.batch_stats(""), BatchStats(0, 0, 0, 0));
    // An empty list returns before a connection is needed. Were a write transaction opened for it,
    // the held lock would make it fail.
    EXPECT_NO_THROW(j.mark_messages_deleted("A", {}));
    // Drops the holder's uncommitted row as well, so the counts below see what the Journal's own
    // calls left.
    holder.rollback();

    // The one row is the one from insert_row; neither the refused add nor the holder's insert
    // remains.
    EXPECT_EQ(one("SELECT COUNT(*) FROM sms_log"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM incoming_sms"), "0");
    // The reply was not lost: handed in again, it is new and matches.
    EXPECT_TRUE(j.process_incoming("A", "1", "79001112233", "да", "2024-05-01T11:00:00+03:00"));
}

TEST_F(JournalTest, AWriterWaitsForTheLockWithinTheBusyTime) {
    Journal j(db_path);
    sqlite::Database holder(db_path, 1s);
    // IMMEDIATE takes the write lock at once, before any change, so the Journal meets it from the
    // start.
    holder.exec("BEGIN IMMEDIATE");
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        // Set before the rollback on purpose. The add can finish only after the rollback, so
        // finding the flag still false would mean that it wrote without waiting.
        released = true;
        holder.rollback();
    });
    // Runs in this thread while the other one sleeps; the Journal's default busy time must be
    // longer than the 300 ms.
    j.add("b", "79001112233", "m", SENT, "A");
    EXPECT_TRUE(released);
    releaser.join();
    EXPECT_EQ(one("SELECT COUNT(*) FROM sms_log"), "1");
}

// Triggers make the second half of an operation fail after its first half has changed something.
// The checks then look for that first half.
TEST_F(JournalTest, AnOperationThatFailsAfterItsFirstChangeLeavesNoTrace) {
    Journal j(db_path);
    insert_row("b", "2024-05-01T10:00:00+03:00", "1", "A");
    j.create_batch("b", "s", "r.csv");
    // Gives the mailing the values f1 and c1 and one job, the state that must be found again after
    // the failure.
    j.schedule_cleanup("b", "f1", "c1");
    // RAISE(ABORT) undoes just the statement that fired the trigger. Earlier statements of the
    // operation stay in force unless the Journal rolls back its whole transaction.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON batch_cleanup BEGIN SELECT RAISE(ABORT, 'отказ'); END");
    try {
        j.schedule_cleanup("b", "f2", "c2");
        FAIL();
    } catch (const sqlite::Error& e) {
        EXPECT_STREQ(e.what(), "отказ");
    }
    // Had the transaction been committed in part, the mailing would show f2 and c2 here while its
    // job still had the old time.
    EXPECT_EQ(query("SELECT finished_at, cleanup_at FROM batches"), (Rows{{"f1", "c1"}}));
    // The old job is back too, although rescheduling replaces the jobs of a mailing.
    EXPECT_EQ(query("SELECT modem, cleanup_at FROM batch_cleanup"), (Rows{{"A", "c1"}}));

    // The same for reply matching: the stored SMS goes with the failed match.
    exec("CREATE TRIGGER refuse_match BEFORE UPDATE ON sms_log BEGIN SELECT RAISE(ABORT, 'нет'); END");
    EXPECT_THROW(j.process_incoming("A", "7", "1", "да", "2030-01-01T00:00:00+00:00"), sqlite::Error);
    // If the SMS stayed stored, the next delivery would count as already seen and its reply would
    // be lost for good. The last call of this test shows that it is still new.
    EXPECT_EQ(one("SELECT COUNT(*) FROM incoming_sms"), "0");
    exec("DROP TRIGGER refuse_match");
    EXPECT_TRUE(j.process_incoming("A", "7", "1", "да", "2030-01-01T00:00:00+00:00"));
}

TEST_F(JournalTest, ACommitThatFailsUndoesTheWholeOperation) {
    Journal j(db_path, 100ms);
    const std::string t = "2024-05-01T10:00:00+03:00";
    // The mailing has a report path, so the failing archive below writes b.csv before it reaches
    // its commit.
    j.create_batch("b", t, (dir / "b.csv").string());
    insert_row("b", t, "79001112233", "A");
    // A commit fails where a reader can hold it back: in the rollback-journal
    // mode (the file switched back after the journal was made) a reader in
    // the middle of its rows keeps its shared lock, and a writer makes its
    // changes but cannot commit them.
    exec("PRAGMA journal_mode = DELETE");
    sqlite::Database reader(db_path, 1s);
    // A plain BEGIN takes no lock yet; the first step of the SELECT takes the shared one.
    reader.exec("BEGIN");
    sqlite::Statement reading(reader, "SELECT id FROM sms_log");
    // One row has been read and the statement is not finished, so the connection stays a reader
    // until reset and rollback.
    ASSERT_TRUE(reading.step());

    // Each of the three operations makes its changes first and finds out at the commit that the
    // reader is in the way. They must report the busy error and roll back.
    expect_locked([&] { j.add("b", "79002223344", "m", SENT, "A"); });
    expect_locked([&] { j.process_incoming("A", "1", "79001112233", "да", "2024-05-01T11:00:00+03:00"); });
    expect_locked([&] { j.save_reports_and_clear(dir / "Log"); });
    // The statement is ended first and then the transaction, after which the shared lock is gone.
    reading.reset();
    reader.rollback();

    EXPECT_EQ(query("SELECT phone, confirmation FROM sms_log"), (Rows{{"79001112233", AWAITED}}));
    EXPECT_EQ(one("SELECT COUNT(*) FROM incoming_sms"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM batches"), "1");
    EXPECT_TRUE(fs::exists(dir / "b.csv"));  // a report written before the failure stays
    // A rollback journal left here would mean a transaction that was neither committed nor undone.
    EXPECT_FALSE(fs::exists(dir / "data" / "journal.db-journal"));

    // Nothing is left half done: the same calls go through now.
    EXPECT_TRUE(j.process_incoming("A", "1", "79001112233", "да", "2024-05-01T11:00:00+03:00"));
    j.save_reports_and_clear(dir / "Log");
    EXPECT_EQ(one("SELECT COUNT(*) FROM sms_log"), "0");
}

// ---------------------------------------------------------------------------
// Rows and statistics

TEST_F(JournalTest, AddChoosesTheConfirmation) {
    struct Case {
        std::string status;
        bool require;
        std::string confirmation;
    };
    const Case cases[] = {
        {SENT, true, AWAITED},
        {SENT, false, NOT_REQUIRED},
        {FAILED, true, NOT_REQUIRED},
        {FAILED, false, NOT_REQUIRED},
        {"отправлено", true, NOT_REQUIRED},  // letter case matters
    };
    Journal j(db_path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + (c.require ? " require" : " no-require"));
        j.add("b", "79001112233", "m", c.status, "A", 1, "", c.require, "Иван");
        // The highest id is the row just added, so earlier cases in the same journal do not
        // disturb the check.
        EXPECT_EQ(one("SELECT confirmation FROM sms_log ORDER BY id DESC LIMIT 1"), c.confirmation);
    }
}

// Pins the defaults of add: no parts, no error, no name and a reply required. Spaces, quotes and a
// semicolon pass through untouched, as trimming and quoting are not its task.
TEST_F(JournalTest, AddWithDefaultsStoresTheRowAsGiven) {
    Journal j(db_path);
    j.add("b", " +7 900 ", "Привет; \"мир\"", SENT, "HiLink 192.168.8.1");
    const auto rows = j.recent();
    ASSERT_EQ(rows.size(), 1u);
    const LogEntry& e = rows[0];
    // The time comes from the clock, so its form is checked first and its value is then reused in
    // the expected record.
    EXPECT_TRUE(std::regex_match(e.created_at(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << e.created_at();
    EXPECT_EQ(e, LogEntry(e.created_at(), " +7 900 ", "", "Привет; \"мир\"", SENT,
                          "HiLink 192.168.8.1", 0, "", AWAITED, "", ""));
    EXPECT_EQ(j.recent()[0], e);  // the same row twice gives equal records
}

TEST_F(JournalTest, AddTakesTheTimeWithTheLocalOffset) {
    // In a POSIX zone name the sign counts westwards, so XYZ-3 is three hours east of UTC.
    ZoneGuard zone("XYZ-3");
    Journal j(db_path);
    j.add("b", "1", "m", SENT, "A");
    // The date has 10 characters, the T one and the time 8; from position 19 on stands the offset.
    EXPECT_EQ(j.recent()[0].created_at().substr(19), "+03:00");
}

TEST_F(JournalTest, StatisticsCountRows) {
    Journal j(db_path);
    j.add("b", "1", "m", SENT, "COM1");
    j.add("b", "2", "m", SENT, "COM1");
    insert_row("b", "t", "3", "COM2", SENT, RECEIVED);
    j.add("b", "4", "m", FAILED, "COM1", 0, "нет сети");
    j.add("b", "5", "m", FAILED, "COM2", 0, "нет сети");
    j.add("other", "6", "m", SENT, "COM1");
    insert_row("other", "t", "7", "COM1", FAILED, RECEIVED);  // replied counts whatever the status

    // Mailing "b" has five rows: 1, 2 and 3 were sent, 3 has a reply, and 4 and 5 failed, which
    // gives 5, 3, 1, 2.
    EXPECT_EQ(j.batch_stats("b"), BatchStats(5, 3, 1, 2));
    EXPECT_EQ(j.batch_stats("other"), BatchStats(2, 1, 1, 1));
    EXPECT_EQ(j.batch_stats("none"), BatchStats(0, 0, 0, 0));
    EXPECT_EQ(j.batch_stats(""), BatchStats(0, 0, 0, 0));
    // Counts across mailings: phones 1, 2 and 6 were sent through COM1, and 4 and 7 failed there.
    EXPECT_EQ(j.modem_stats("COM1"), ModemStats(3, 2));
    EXPECT_EQ(j.modem_stats("COM2"), ModemStats(1, 1));
    // Modem names are compared exactly. Neither another letter case nor a trailing space finds the
    // rows of COM1.
    EXPECT_EQ(j.modem_stats("com1"), ModemStats(0, 0));
    EXPECT_EQ(j.modem_stats("COM1 "), ModemStats(0, 0));
}

// ---------------------------------------------------------------------------
// Batches and listings

TEST_F(JournalTest, NewBatchIdIsAVersion4Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = Journal::new_batch_id();
        ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
        // In the 32 hex digits without hyphens, position 12 is the version, and position 16
        // carries the variant bits 10xx, which can be 8, 9, a or b.
        EXPECT_EQ(id[12], '4');
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    // A set drops repeats, so 200 entries mean that all the ids differ.
    EXPECT_EQ(seen.size(), 200u);
}

// Creating a mailing with an id already in use starts its row afresh: the finish time becomes
// empty and the done flag 0, whatever was scheduled before. The jobs live in their own table and
// are not touched.
TEST_F(JournalTest, CreateBatchReplacesTheRow) {
    Journal j(db_path);
    j.create_batch("b", "2024-05-01T10:00:00+03:00", fs::path("/r") / "отчёт.csv");
    insert_row("b", "t", "1", "A");
    j.schedule_cleanup("b", "f", "c");
    j.mark_cleanup_done("b");
    j.create_batch("b", "2024-05-02T10:00:00+03:00", "/r/2.csv", false, "c2");
    // SELECT * follows the column order of a new file: id, start, report path, require flag,
    // finish, clean-up time, done flag.
    EXPECT_EQ(query("SELECT * FROM batches"),
              (Rows{{"b", "2024-05-02T10:00:00+03:00", "/r/2.csv", "0", "", "c2", "0"}}));
    EXPECT_EQ(query("SELECT modem, done FROM batch_cleanup"), (Rows{{"A", "1"}}));  // jobs untouched
    j.create_batch("c", "s", fs::path("/r") / "отчёт.csv");
    EXPECT_EQ(query("SELECT report_path, require_confirmation FROM batches WHERE batch_id = 'c'"),
              (Rows{{"/r/отчёт.csv", "1"}}));
}

// Follows one mailing through two schedulings. The jobs of the first are replaced by those of the
// second, computed from the rows that exist at that moment.
TEST_F(JournalTest, ScheduleCleanupMakesOneOpenJobPerModemThatSent) {
    Journal j(db_path);
    j.create_batch("b", "s", "r");
    insert_row("b", "t", "1", "A");
    insert_row("b", "t", "2", "A");
    insert_row("b", "t", "3", "B", FAILED, NOT_REQUIRED);
    insert_row("x", "t", "4", "C");
    j.schedule_cleanup("b", "f1", "c1");
    // Modem A sent twice and still gets one job; B has just a failed row, and C belongs to another
    // mailing.
    EXPECT_EQ(query("SELECT * FROM batch_cleanup"), (Rows{{"b", "A", "c1", "0"}}));
    EXPECT_EQ(query("SELECT finished_at, cleanup_at, cleanup_done FROM batches"), (Rows{{"f1", "c1", "0"}}));

    j.mark_cleanup_done("b");
    insert_row("b", "t", "5", "B");
    // B has a sent row by now, so it gets a job, and A's finished one is open again with the new
    // time. The mailing's done flag goes back to 0 to agree with them.
    j.schedule_cleanup("b", "f2", "c2");
    EXPECT_EQ(query("SELECT * FROM batch_cleanup ORDER BY modem"),
              (Rows{{"b", "A", "c2", "0"}, {"b", "B", "c2", "0"}}));
    EXPECT_EQ(query("SELECT finished_at, cleanup_at, cleanup_done FROM batches"), (Rows{{"f2", "c2", "0"}}));

    // All failed: the times are set, no job is made.
    j.create_batch("failed", "s", "r");
    insert_row("failed", "t", "1", "A", FAILED, NOT_REQUIRED);
    j.schedule_cleanup("failed", "f", "c");
    EXPECT_EQ(one("SELECT COUNT(*) FROM batch_cleanup WHERE batch_id = 'failed'"), "0");
    EXPECT_EQ(one("SELECT cleanup_at FROM batches WHERE batch_id = 'failed'"), "c");

    // Without a batch row the jobs are still replaced.
    j.schedule_cleanup("x", "f", "c");
    EXPECT_EQ(query("SELECT modem FROM batch_cleanup WHERE batch_id = 'x'"), (Rows{{"C"}}));
}

// "Latest" means the order of writing and not the start time, so a clock set back does not bring
// an earlier mailing to the front.
TEST_F(JournalTest, LatestBatchIdIsTheOneWrittenLast) {
    Journal j(db_path);
    EXPECT_EQ(j.latest_batch_id(), "");
    // The clock was set back an hour between the two mailings.
    j.create_batch("a", "2024-05-01T10:59:06+03:00", "r");
    j.create_batch("b", "2024-05-01T10:01:00+03:00", "r");
    EXPECT_EQ(j.latest_batch_id(), "b");
    // Written again, it is the latest once more.
    j.create_batch("a", "2024-05-01T09:00:00+03:00", "r");
    EXPECT_EQ(j.latest_batch_id(), "a");
}

// Both listings go by the order of insertion and ignore created_at, which here runs third, first,
// second of May.
TEST_F(JournalTest, RecentAndBatchListRowsInTheOrderOfWriting) {
    Journal j(db_path);
    insert_row("a", "2024-05-03T00:00:00+03:00", "1", "A");
    insert_row("b", "2024-05-01T00:00:00+03:00", "2", "A");
    insert_row("a", "2024-05-02T00:00:00+03:00", "3", "A");
    // The phones serve as row labels, so that expected orders can be written as short lists.
    const auto phones = [](const std::vector<LogEntry>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.phone());
        return out;
    };
    // recent lists the newest row first, while batch below lists a mailing's rows oldest first.
    EXPECT_EQ(phones(j.recent()), (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_EQ(phones(j.recent(2)), (std::vector<std::string>{"3", "2"}));
    EXPECT_TRUE(j.recent(0).empty());
    EXPECT_EQ(phones(j.batch("a")), (std::vector<std::string>{"1", "3"}));
    EXPECT_TRUE(j.batch("none").empty());
}

// ---------------------------------------------------------------------------
// Time formats

TEST(JournalTimes, ReportDatetime) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"2024-05-01T14:03:21+03:00", "01.05.2024 14:03:21"},
        {"2024-05-01T14:03:21-05:00", "01.05.2024 14:03:21"},
        {"2024-05-01T14:03:21Z", "01.05.2024 14:03:21"},
        {"2024-05-01T14:03:21.999+03:00", "01.05.2024 14:03:21"},
        {"2024-05-01 14:03:21", "01.05.2024 14:03:21"},
        {"2024-05-01", "01.05.2024 00:00:00"},
        {"0999-12-31T23:59:59+00:00", "31.12.0999 23:59:59"},
        {"abcTdefT", "abc defT"},
        {"2024-02-30T10:00:00+03:00", "2024-02-30 10:00:00+03:00"},
        {"2024-05-01T25:00:00", "2024-05-01 25:00:00"},
        {"2024-05-01T14:03:21+03:00 ", "2024-05-01 14:03:21+03:00 "},
        {"вчера", "вчера"},
    };
    // The same table runs under two local zones, because the result must not depend on where the
    // program runs.
    for (const char* tz : {"UTC0", "XYZ+5"}) {
        ZoneGuard zone(tz);
        for (const auto& [value, shown] : cases) EXPECT_EQ(report_datetime(value), shown) << value;
    }
}

// The difference is taken between moments and cut to whole seconds: 12:00:00+03:00 and
// 10:00:30+01:00 are 09:00:00 and 09:00:30 UTC, giving 00:00:30. Hours are not folded into days,
// so four days, 4 h, 5 min and 6 s give 100:05:06. A reply earlier than the message gives an empty
// text, even when it is earlier by a fraction of a second.
TEST(JournalTimes, ReplyElapsed) {
    struct Case {
        std::string sent, reply, elapsed;
    };
    const Case cases[] = {
        {"", "2024-05-01T10:00:00+03:00", ""},
        {"2024-05-01T10:00:00+03:00", "", ""},
        {"2024-05-01T10:00:00+03:00", "2024-05-01T10:00:00+03:00", "00:00:00"},
        {"2024-05-01T10:00:00+03:00", "2024-05-02T12:03:04+03:00", "26:03:04"},
        {"2024-05-01T12:00:00+03:00", "2024-05-01T10:00:30+01:00", "00:00:30"},
        {"2024-05-01T12:00:00+03:00", "2024-05-01T12:00:59.9+03:00", "00:00:59"},
        {"2024-05-01T00:00:00Z", "2024-05-05T04:05:06Z", "100:05:06"},
        {"2024-05-01T12:00:00+03:00", "2024-05-01T11:59:59+03:00", ""},
        {"2024-05-01T12:00:00.5+03:00", "2024-05-01T12:00:00.2+03:00", ""},
        {"вчера", "2024-05-01T12:00:00+03:00", ""},
        {"2024-05-01T12:00:00+03:00", "2024-13-01T12:00:00+03:00", ""},
        {"0001-01-01T00:00:00+01:00", "0001-01-02T00:00:00+00:00", ""},  // before year 1 in UTC
        // Without an offset a text is local time (here UTC+3).
        {"2024-05-01T12:00:00", "2024-05-01T09:00:30+00:00", "00:00:30"},
        {"2024-05-01", "2024-05-01T00:01:00", "00:01:00"},
    };
    // Fixes local time for the cases without an offset: 12:00:00 local is then 09:00:00 UTC, 30
    // seconds before the reply.
    ZoneGuard zone("XYZ-3");
    for (const auto& c : cases)
        EXPECT_EQ(reply_elapsed(c.sent, c.reply), c.elapsed) << c.sent << " / " << c.reply;
}

// ---------------------------------------------------------------------------
// Reply matching

class ReplyMatching : public JournalTest {
protected:
    // Builds eight rows that differ in one matching condition or another: modem, phone form, age,
    // readable time, status and confirmation. The table below refers to them by their place in
    // ids, counted from 1.
    void SetUp() override {
        JournalTest::SetUp();
        // Replaces the journal of the previous case. db_path was assigned by the base SetUp just
        // before, so the order of these two lines matters.
        journal.emplace(db_path);
        // Only b1 gets a row with a report path. A match in b2 therefore shows what comes back
        // when the mailing itself is unknown: its id with an empty path.
        journal->create_batch("b1", "2024-05-01T09:00:00+03:00", "/reports/b1.csv");
        // b2 has no batch row.
        ids = {
            insert_row("b1", "2024-05-01T10:00:00+03:00", "89001112233", "A"),
            insert_row("b2", "2024-05-01T12:00:00+03:00", "+79001112233", "A"),
            insert_row("b2", "2024-05-01T10:00:00+03:00", "89005550000", "B"),
            insert_row("b2", "вчера", "89005550000", "A"),
            insert_row("b1", "2024-05-01T09:00:00+03:00", "89005550000", "A"),
            insert_row("b2", "2024-05-01T09:00:00+03:00", "89007770000", "A", FAILED, NOT_REQUIRED),
            insert_row("b2", "2024-05-01T09:00:00+03:00", "89008880000", "A", SENT, NOT_REQUIRED),
            insert_row("b1", "2024-05-01T09:00:00+03:00", "89009990000", "A", SENT, RECEIVED),
        };
    }

    // Optional, so that SetUp can run again for each table case and open the new database.
    std::optional<Journal> journal;
    // Row ids in the order of insertion, used to name the row that a case is expected to change.
    std::vector<std::int64_t> ids;
};

// A reply confirms the newest awaiting row of the same modem and phone that was sent no later than
// the reply arrived. For example, 08:59:59+00:00 is 11:59:59+03:00, one second before row 2 was
// sent at 12:00, so the reply goes to row 1 of 10:00.
TEST_F(ReplyMatching, Table) {
    struct Case {
        const char* what;
        std::string modem, phone, received_at;
        int row;  // 1-based index into ids; 0: no match
    };
    const Case cases[] = {
        {"newest awaiting first, +7 and separators", "A", "+7 (900) 111-22-33", "2024-05-01T13:00:00+03:00", 2},
        {"8 prefix matches a +7 row", "A", "89001112233", "2024-05-01T12:30:00+03:00", 2},
        {"reply older than the newest message", "A", "89001112233", "2024-05-01T11:00:00+03:00", 1},
        {"equal time qualifies", "A", "79001112233", "2024-05-01T12:00:00+03:00", 2},
        {"same instant, other offset", "A", "79001112233", "2024-05-01T09:00:00+00:00", 2},
        {"one second before, other offset", "A", "79001112233", "2024-05-01T08:59:59+00:00", 1},
        {"before every message", "A", "79001112233", "2024-05-01T09:59:59+03:00", 0},
        {"unreadable sent time is passed over", "A", "89005550000", "2024-05-02T00:00:00+03:00", 5},
        {"other modem's message", "B", "89005550000", "2024-05-02T00:00:00+03:00", 3},
        {"no message on this modem", "B", "89001112233", "2024-05-02T00:00:00+03:00", 0},
        {"unknown modem", "C", "89001112233", "2024-05-02T00:00:00+03:00", 0},
        {"sender name", "A", "MTS", "2024-05-02T00:00:00+03:00", 0},
        {"failed message", "A", "89007770000", "2024-05-02T00:00:00+03:00", 0},
        {"no reply awaited", "A", "89008880000", "2024-05-02T00:00:00+03:00", 0},
        {"already confirmed", "A", "89009990000", "2024-05-02T00:00:00+03:00", 0},
        {"unreadable reply time counts as now", "A", "89001112233", "пришло вчера", 2},
        {"ten digits are another key", "A", "9001112233", "2024-05-02T00:00:00+03:00", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case needs unanswered rows, and a match uses one up, so the whole database is
        // rebuilt.
        TearDown();
        SetUp();
        // The whole table is taken before the call and one row of the copy is edited afterwards. A
        // reply that also changed some other row would then show up.
        const auto before = query("SELECT id, confirmation, reply_text, reply_at FROM sms_log ORDER BY id");
        const auto result = journal->process_incoming(c.modem, "17", c.phone, "Да, приду", c.received_at);
        auto expected = before;
        if (c.row == 0) {
            EXPECT_FALSE(result);
            // An SMS without a match is stored too, with an empty mailing id, so that it is
            // recognised when the modem hands it over again.
            EXPECT_EQ(query("SELECT matched, batch_id FROM incoming_sms"), (Rows{{"0", ""}}));
        } else {
            // Rows 1 and 5 belong to b1, the other rows a case can hit to b2.
            const std::string batch = c.row == 1 || c.row == 5 ? "b1" : "b2";
            const std::string report = batch == "b1" ? "/reports/b1.csv" : "";
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, Journal::ReplyMatch(batch, report));
            // The reply time is stored as it was received, even when it could not be read and the
            // current time was used for matching.
            expected[static_cast<std::size_t>(c.row - 1)] = {std::to_string(ids[static_cast<std::size_t>(c.row - 1)]),
                                                             RECEIVED, "Да, приду", c.received_at};
            EXPECT_EQ(query("SELECT matched, batch_id FROM incoming_sms"), (Rows{{"1", batch}}));
        }
        EXPECT_EQ(query("SELECT id, confirmation, reply_text, reply_at FROM sms_log ORDER BY id"), expected);
        // The sender is stored in the form it arrived in; the normalised key serves the comparison
        // alone.
        EXPECT_EQ(query("SELECT modem, message_id, received_at, phone, text FROM incoming_sms"),
                  (Rows{{c.modem, "17", c.received_at, c.phone, "Да, приду"}}));
    }
}

// A confirmed row is no longer a candidate, so a second reply from the same phone falls through to
// the next older awaiting row, if there is one.
TEST_F(ReplyMatching, SecondReplyConfirmsTheOlderMessage) {
    const auto first = journal->process_incoming("A", "1", "79005550000", "да", "2024-05-03T00:00:00+03:00");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, "b1");
    // Row 4 (unreadable time) is never taken; row 5 was the only candidate.
    EXPECT_FALSE(journal->process_incoming("A", "2", "79005550000", "да", "2024-05-03T00:00:01+03:00"));

    const auto a = journal->process_incoming("A", "3", "79001112233", "да", "2024-05-03T00:00:00+03:00");
    const auto b = journal->process_incoming("A", "4", "79001112233", "да", "2024-05-03T00:00:00+03:00");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->first, "b2");  // the newer row first
    EXPECT_EQ(b->first, "b1");
}

// Modem and message id together identify an SMS. The first delivery decides its match; later ones
// repeat that answer until the report is marked written, so a crash between the match and the
// report loses nothing.
TEST_F(ReplyMatching, AMessageAlreadyStoredIsNeverMatchedAgain) {
    // Matched: the match comes back until the report is marked written.
    const auto m = journal->process_incoming("A", "1", "79001112233", "да", "2024-05-03T00:00:00+03:00");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, Journal::ReplyMatch("b2", ""));
    // The repeated call carries another text and a later time, yet the answer is the stored one.
    // The stored text is checked further down and is still the first.
    EXPECT_EQ(journal->process_incoming("A", "1", "79001112233", "иное", "2024-05-04T00:00:00+03:00"), m);
    // One confirmation comes from the fixture's last row, the other from this reply, so the repeat
    // has not used up the older row.
    EXPECT_EQ(one("SELECT COUNT(*) FROM sms_log WHERE confirmation = 'Подтвердил'"), "2");
    journal->mark_message_reported("A", "1");
    EXPECT_FALSE(journal->process_incoming("A", "1", "79001112233", "да", "2024-05-03T00:00:00+03:00"));

    // Unmatched: stays unmatched, even once a message it could confirm exists.
    EXPECT_FALSE(journal->process_incoming("A", "2", "79990000000", "да", "2024-05-03T00:00:00+03:00"));
    // An awaiting row that would fit the unmatched SMS, added after that SMS was stored.
    insert_row("b1", "2024-05-01T00:00:00+03:00", "79990000000", "A");
    EXPECT_FALSE(journal->process_incoming("A", "2", "79990000000", "да", "2024-05-03T00:00:00+03:00"));
    EXPECT_EQ(one("SELECT COUNT(*) FROM sms_log WHERE confirmation = 'Подтвердил'"), "2");
    EXPECT_EQ(query("SELECT text, matched FROM incoming_sms WHERE message_id = '1'"), (Rows{{"да", "1"}}));

    // The same id on another modem is another message.
    EXPECT_TRUE(journal->process_incoming("B", "1", "79005550000", "да", "2024-05-03T00:00:00+03:00"));
}

// Both sides are reduced to the same kind of key: separators and a prefix like "tel:" fall away, a
// leading 8 of an eleven-digit number counts as 7, and other decimal digits count as their values.
TEST_F(JournalTest, StoredPhonesAreComparedByTheirKeyWhateverTheirForm) {
    Journal j(db_path);
    const std::string arabic = "\u0667\u0669\u0660\u0660\u0661";  // ٧٩٠٠١
    // Eleven digits once the signs are removed, so the reply from 89001234567 finds this row.
    insert_row("b", "2024-05-01T10:00:00+03:00", "+7 (900) 123-45-67", "A");
    insert_row("b", "2024-05-01T10:00:00+03:00", "tel:" + arabic, "A");
    insert_row("b", "2024-05-01T10:00:00+03:00", "7900123456", "A");  // ten digits
    const std::string at = "2024-05-01T11:00:00+03:00";
    EXPECT_TRUE(j.process_incoming("A", "1", "89001234567", "да", at));
    EXPECT_TRUE(j.process_incoming("A", "2", arabic, "да", at));
    EXPECT_FALSE(j.process_incoming("A", "3", "79001234567", "да", at));  // the 11-digit row is taken
    EXPECT_FALSE(j.process_incoming("A", "4", "790012345", "да", at));
    // The ten-digit row is still waiting: it is not a shortened form of the eleven-digit number,
    // and the nine digits of the last reply do not match it either.
    EXPECT_EQ(query("SELECT confirmation FROM sms_log ORDER BY id"),
              (Rows{{RECEIVED}, {RECEIVED}, {AWAITED}}));
}

// Progress counts phones and not rows, since one recipient may be written to through several
// modems. The fields are recipients, those who replied, whether the mailing requires a reply, and
// the deadline.
TEST_F(JournalTest, ReplyProgressCountsDistinctRecipients) {
    Journal j(db_path);
    EXPECT_EQ(j.reply_progress("none"), ReplyProgress(0, 0, false, ""));
    EXPECT_EQ(j.reply_progress(""), ReplyProgress(0, 0, false, ""));

    j.create_batch("b", "s", "r");
    EXPECT_EQ(j.reply_progress("b"), ReplyProgress(0, 0, true, ""));
    // One recipient through three modems, replied on one of them.
    insert_row("b", "t", "89001112233", "A");
    insert_row("b", "t", "+79001112233", "B", SENT, RECEIVED);
    insert_row("b", "t", "79001112233", "C");
    insert_row("b", "t", "79002223344", "A");
    insert_row("b", "t", "79003334455", "A", FAILED, NOT_REQUIRED);
    insert_row("b", "t", "79004445566", "A", SENT, NOT_REQUIRED);
    j.schedule_cleanup("b", "2024-05-01T10:00:00+03:00", "2024-05-01T10:15:00+03:00");
    // The three forms of 79001112233 are one recipient, and the one reply covers it; 79002223344
    // is the second and still waits. The failed row and the one without a required reply are left
    // out, which gives 2 and 1.
    EXPECT_EQ(j.reply_progress("b"), ReplyProgress(2, 1, true, "2024-05-01T10:15:00+03:00"));

    j.create_batch("quiet", "s", "r", false);
    j.add("quiet", "79001112233", "m", SENT, "A", 1, "", false);
    EXPECT_EQ(j.reply_progress("quiet"), ReplyProgress(0, 0, false, ""));
}

// ---------------------------------------------------------------------------
// Reply bookkeeping, clean-up jobs

TEST_F(JournalTest, ReceivedSmsGoesFromStoredToDeleted) {
    Journal j(db_path);
    insert_row("b", "2024-05-01T10:00:00+03:00", "79001112233", "A");
    insert_row("b", "2024-05-01T10:00:00+03:00", "79002223344", "A");
    insert_row("b", "2024-05-01T10:00:00+03:00", "79001112233", "B");
    const std::string at = "2024-05-01T11:00:00+03:00";

    EXPECT_FALSE(j.process_incoming("A", "x", "79990000000", "спам", at));  // stored
    ASSERT_TRUE(j.process_incoming("A", "1", "79001112233", "да", at));     // matched
    ASSERT_TRUE(j.process_incoming("A", "2", "79002223344", "да", at));
    ASSERT_TRUE(j.process_incoming("B", "1", "79001112233", "да", at));     // same id, other modem
    // Matched but not yet reported, so nothing may be deleted yet.
    EXPECT_TRUE(j.pending_message_deletions("A").empty());

    j.mark_message_reported("A", "x");  // not matched: no effect
    j.mark_message_reported("A", "1");
    j.mark_message_reported("A", "1");
    j.mark_message_reported("A", "2");
    j.mark_message_reported("A", "missing");
    auto pending = j.pending_message_deletions("A");
    // Sorted here because the test makes no demand on the order of the list.
    std::sort(pending.begin(), pending.end());
    EXPECT_EQ(pending, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(j.pending_message_deletions("B").empty());
    EXPECT_TRUE(j.pending_message_deletions("C").empty());

    j.mark_message_reported("B", "1");
    // The ids apply to modem A alone. A repeated id and one that does not exist are accepted
    // without effect, and the SMS with id 1 on modem B stays pending.
    j.mark_messages_deleted("A", {"2", "1", "2", "nothing"});
    EXPECT_TRUE(j.pending_message_deletions("A").empty());
    EXPECT_EQ(j.pending_message_deletions("B"), (std::vector<std::string>{"1"}));
    // Columns: matched, reported, deleted. The unmatched SMS keeps three zeros throughout, so it
    // is not offered for deletion.
    EXPECT_EQ(query("SELECT modem, message_id, matched, report_done, delete_done FROM incoming_sms "
                    "ORDER BY modem, message_id"),
              (Rows{{"A", "1", "1", "1", "1"},
                    {"A", "2", "1", "1", "1"},
                    {"A", "x", "0", "0", "0"},
                    {"B", "1", "1", "1", "0"}}));
}

// A job is due from its exact time on. The test covers the modem filter, the order by time, jobs
// without rows or without a mailing, and how single jobs add up to the mailing's done flag.
TEST_F(JournalTest, DueCleanupsAndMarkingThemDone) {
    Journal j(db_path);
    j.create_batch("b1", "2024-05-01T10:00:00+03:00", "r1");
    j.create_batch("b2", "2024-05-01T09:00:00+03:00", "r2");
    insert_row("b1", "t", "1", "A", SENT, AWAITED, "m1");
    insert_row("b1", "t", "2", "B", SENT, AWAITED, "m2");
    insert_row("b1", "t", "3", "A", SENT, AWAITED, "m3");
    insert_row("b1", "t", "4", "A", FAILED, NOT_REQUIRED, "m4");
    insert_row("b2", "t", "5", "A", SENT, AWAITED, "m5");
    j.schedule_cleanup("b1", "2024-05-01T10:05:00+03:00", "2024-05-01T10:20:00+03:00");
    j.schedule_cleanup("b2", "2024-05-01T09:05:00+03:00", "2024-05-01T09:20:00+03:00");
    // A job of a mailing without batch row, and one without sent rows left.
    exec("INSERT INTO batch_cleanup VALUES ('orphan', 'A', '2000-01-01T00:00:00+03:00', 0);"
         "INSERT INTO batch_cleanup VALUES ('b2', 'C', '2024-05-01T09:30:00+03:00', 0);");

    const auto names = [](const std::vector<BatchCleanup>& jobs) {
        std::vector<std::string> out;
        for (const auto& job : jobs) out.push_back(job.batch_id() + "/" + job.modem());
        return out;
    };
    EXPECT_TRUE(j.due_cleanups("2024-05-01T09:19:59+03:00").empty());
    // Equality counts as due; one second earlier, in the check above, the list is empty.
    EXPECT_EQ(names(j.due_cleanups("2024-05-01T09:20:00+03:00")), (std::vector<std::string>{"b2/A"}));
    auto due = j.due_cleanups("2024-05-01T10:20:00+03:00", std::string("A"));
    ASSERT_EQ(names(due), (std::vector<std::string>{"b2/A", "b1/A"}));
    // The job lists the phone and text of the rows this modem sent: m1 and m3, but neither m2,
    // which went through B, nor m4, which failed.
    EXPECT_EQ(due[1], BatchCleanup("b1", "2024-05-01T10:00:00+03:00", "2024-05-01T10:05:00+03:00", "A",
                                   {{"1", "m1"}, {"3", "m3"}}));
    // An empty modem name is a filter like any other and matches no job here. To get the jobs of
    // all modems the argument has to be left out.
    EXPECT_EQ(names(j.due_cleanups("2024-05-01T10:20:00+03:00", std::string(""))),
              std::vector<std::string>{});
    due = j.due_cleanups("2024-05-01T10:20:00+03:00");
    // A and C of b2 and A and B of b1. The orphan job has the oldest time of all but no mailing
    // row, and it is not listed.
    ASSERT_EQ(due.size(), 4u);
    EXPECT_EQ(names({due[0], due[1]}), (std::vector<std::string>{"b2/A", "b2/C"}));
    // A job whose modem has no sent rows is still returned, with nothing to look for, so that it
    // can be marked done.
    EXPECT_TRUE(due[1].messages().empty());
    // Compared as text: a later offset makes the same moment sort earlier.
    EXPECT_EQ(names(j.due_cleanups("2024-05-01T08:20:00+02:00")), std::vector<std::string>{});

    j.mark_cleanup_done("b1", std::string("A"));
    // Modem B still has an open job, so the mailing as a whole is not finished. Its flag changes
    // with the last job.
    EXPECT_EQ(one("SELECT cleanup_done FROM batches WHERE batch_id = 'b1'"), "0");
    EXPECT_EQ(names(j.due_cleanups("2024-05-01T10:20:00+03:00", std::string("A"))),
              (std::vector<std::string>{"b2/A"}));
    j.mark_cleanup_done("b1", std::string("B"));
    EXPECT_EQ(one("SELECT cleanup_done FROM batches WHERE batch_id = 'b1'"), "1");

    // Without a modem, all the jobs of the mailing are closed at once.
    j.mark_cleanup_done("b2");
    EXPECT_EQ(query("SELECT modem, done FROM batch_cleanup WHERE batch_id = 'b2' ORDER BY modem"),
              (Rows{{"A", "1"}, {"C", "1"}}));
    EXPECT_EQ(one("SELECT cleanup_done FROM batches WHERE batch_id = 'b2'"), "1");
    // The date is far in the future, so any open job with a mailing row would be listed.
    EXPECT_TRUE(j.due_cleanups("2099-01-01T00:00:00+03:00").empty());

    // A mailing without jobs counts as cleaned up.
    j.create_batch("b3", "s", "r");
    j.mark_cleanup_done("b3", std::string("A"));
    EXPECT_EQ(one("SELECT cleanup_done FROM batches WHERE batch_id = 'b3'"), "1");
}

// The clean-up's span: the earliest to the latest of the start, the finish
// and that modem's sent rows, as moments, kept as written.
TEST_F(JournalTest, DueCleanupsSpanTheMailingsTimesAsMoments) {
    // One sent or failed row of a case: the modem, the status and the time it carries.
    struct Row {
        const char* modem;
        const char* status;
        const char* created_at;
    };
    // The input times and the two ends expected for modem A. The expected texts are copied from
    // the input, since the winning time is returned in its own spelling and offset.
    struct Case {
        const char* what;
        const char* started_at;
        const char* finished_at;
        std::vector<Row> rows;
        const char* earliest;
        const char* latest;
    } cases[] = {
        {"no step", "2024-05-01T10:00:00+03:00", "2024-05-01T10:00:09+03:00",
         {{"A", "Отправлено", "2024-05-01T10:00:02+03:00"}, {"A", "Отправлено", "2024-05-01T10:00:08+03:00"}},
         "2024-05-01T10:00:00+03:00", "2024-05-01T10:00:09+03:00"},
        // Set back an hour after the first send: the start lies after the finish.
        {"clock set back", "2024-05-01T10:59:06+03:00", "2024-05-01T09:59:13+03:00",
         {{"A", "Отправлено", "2024-05-01T10:59:08+03:00"}, {"A", "Отправлено", "2024-05-01T09:59:11+03:00"}},
         "2024-05-01T09:59:11+03:00", "2024-05-01T10:59:08+03:00"},
        // Set forward and back again: rows outside the start and the finish.
        {"set forward, then back", "2024-05-01T10:00:00+03:00", "2024-05-01T10:00:09+03:00",
         {{"A", "Отправлено", "2024-05-01T09:58:01+03:00"}, {"A", "Отправлено", "2024-05-01T10:02:05+03:00"}},
         "2024-05-01T09:58:01+03:00", "2024-05-01T10:02:05+03:00"},
        // Another modem's rows, failed rows and unreadable times count for nothing.
        {"rows that do not count", "2024-05-01T10:00:00+03:00", "2024-05-01T10:00:09+03:00",
         {{"A", "Отправлено", "2024-05-01T10:00:04+03:00"}, {"B", "Отправлено", "2024-05-01T09:00:00+03:00"},
          {"B", "Отправлено", "2024-05-01T11:00:00+03:00"}, {"A", "Ошибка", "2024-05-01T08:00:00+03:00"},
          {"A", "Ошибка", "2024-05-01T12:00:00+03:00"}, {"A", "Отправлено", "вчера"}},
         "2024-05-01T10:00:00+03:00", "2024-05-01T10:00:09+03:00"},
        // Compared as moments: 08:59 at +02:00 is 09:59 at +03:00, before 10:00 at +03:00.
        {"a row in another offset", "2024-05-01T10:00:00+03:00", "2024-05-01T10:00:09+03:00",
         {{"A", "Отправлено", "2024-05-01T08:59:00+02:00"}, {"A", "Отправлено", "2024-05-01T07:00:10Z"}},
         "2024-05-01T08:59:00+02:00", "2024-05-01T07:00:10Z"},
        {"an unreadable start", "s", "2024-05-01T10:00:09+03:00",
         {{"A", "Отправлено", "2024-05-01T10:00:04+03:00"}}, "2024-05-01T10:00:04+03:00",
         "2024-05-01T10:00:09+03:00"},
        {"nothing readable", "s", "", {{"A", "Отправлено", "t"}}, "s", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Journal j(db_path);
        j.create_batch("b", c.started_at, "r");
        // The confirmation follows the status as add would set it, so the rows look like those of
        // a real mailing.
        for (const auto& row : c.rows)
            insert_row("b", row.created_at, "+79000000001", row.modem, row.status,
                       row.status == SENT ? AWAITED : NOT_REQUIRED);
        j.schedule_cleanup("b", c.finished_at, "2024-05-01T10:15:00+03:00");
        // A single modem is asked for, because in one case modem B has a job too and its span
        // would differ.
        const auto due = j.due_cleanups("2024-05-01T10:15:00+03:00", std::string("A"));
        ASSERT_EQ(due.size(), 1u);
        // The start and the finish are returned as recorded; the span is kept apart from them and
        // does not correct them.
        EXPECT_EQ(due[0].started_at(), c.started_at);
        EXPECT_EQ(due[0].finished_at(), c.finished_at);
        // With the clock set back, the four times are 10:59:06, 10:59:08, 09:59:11 and 09:59:13,
        // so the span runs from 09:59:11 to 10:59:08. When nothing can be read, the recorded start
        // and finish stand in for the ends, here "s" and an empty text.
        EXPECT_EQ(due[0].earliest(), c.earliest);
        EXPECT_EQ(due[0].latest(), c.latest);
    }
}

TEST_F(JournalTest, UpgradedJobWithoutFinishTimeIsDueWithEmptyFinish) {
    { Journal j(db_path); }
    insert_row("b", "t", "1", "A");
    // A mailing as an upgraded file may hold it: a clean-up time is recorded but no finish. The
    // second Journal back-fills its job.
    exec("INSERT INTO batches (batch_id, started_at, report_path, cleanup_at) VALUES ('b', 's', '', 'c')");
    Journal j(db_path);
    // Times are compared as text, so the job at "c" is due at "d". The missing finish arrives as
    // an empty text and does not hide the job.
    EXPECT_EQ(j.due_cleanups("d"), (std::vector<BatchCleanup>{BatchCleanup("b", "s", "", "A", {{"1", "Текст"}})}));
}

// ---------------------------------------------------------------------------
// Mailings a power cut or a kill left without an end

// 2024-05-01T11:00:00+03:00: the start-up, well after the mailings below.
const auto START_UP = std::chrono::system_clock::from_time_t(1714550400);

TEST_F(JournalTest, AnInterruptedMailingEndsAtItsLastRowAndIsCleanedUpAReplyWindowLater) {
    // The times that the Journal computes are written in the local offset, so the expected +03:00
    // depends on this zone.
    ZoneGuard zone("MSK-3");
    // The end is the latest readable row time, or the start if there are no rows. The clean-up is
    // that end plus 15 minutes, but no later than start-up plus 15 minutes: 10:00:04 gives
    // 10:15:04, while 21:00:00 is capped at 11:15:00. If there are rows but none has a readable
    // time, the start-up itself is the end.
    struct Case {
        const char* what;
        std::vector<std::string> row_times;  // in the order of writing
        const char* finished_at;
        const char* cleanup_at;
    } cases[] = {
        {"rows", {"2024-05-01T10:00:01+03:00", "2024-05-01T10:00:04+03:00"},
         "2024-05-01T10:00:04+03:00", "2024-05-01T10:15:04+03:00"},
        // The last row written had waited for the lock with an earlier reading.
        {"rows of two modems out of order",
         {"2024-05-01T10:00:01+03:00", "2024-05-01T10:00:07+03:00", "2024-05-01T10:00:05+03:00"},
         "2024-05-01T10:00:07+03:00", "2024-05-01T10:15:07+03:00"},
        {"no row", {}, "2024-05-01T10:00:00+03:00", "2024-05-01T10:15:00+03:00"},
        // Compared as moments, kept as written; the clean-up in today's offset.
        {"a row in another offset", {"2024-05-01T10:00:01+03:00", "2024-05-01T09:00:09+02:00"},
         "2024-05-01T09:00:09+02:00", "2024-05-01T10:15:09+03:00"},
        {"no readable time", {"t"}, "2024-05-01T11:00:00+03:00", "2024-05-01T11:15:00+03:00"},
        // The clock went back since: the end stays the last row, the
        // clean-up is one window from the start that closes the mailing.
        {"rows ten hours ahead of the clock", {"2024-05-01T20:59:58+03:00", "2024-05-01T21:00:00+03:00"},
         "2024-05-01T21:00:00+03:00", "2024-05-01T11:15:00+03:00"},
        {"rows two years ahead of the clock", {"2026-05-01T10:00:00+03:00"}, "2026-05-01T10:00:00+03:00",
         "2024-05-01T11:15:00+03:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Journal j(db_path);
        // Created and then not scheduled: a mailing whose finish and clean-up times are both empty
        // is what counts as interrupted.
        j.create_batch("cut", "2024-05-01T10:00:00+03:00", dir / "Log" / "cut.csv");
        for (const auto& t : c.row_times) insert_row("cut", t, "+79000000001", "A");
        // The current time is passed in, which lets the cases place it before or after the rows at
        // will.
        const auto closed = j.close_interrupted_batches(15min, START_UP);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].finished_at, c.finished_at);
        EXPECT_EQ(closed[0].cleanup_at, c.cleanup_at);
        EXPECT_EQ(query("SELECT finished_at, cleanup_at, cleanup_done FROM batches"),
                  (Rows{{c.finished_at, c.cleanup_at, "0"}}));
        // The deadline shown to the user must be the same text as the stored clean-up time.
        EXPECT_EQ(j.reply_progress("cut").deadline(), c.cleanup_at);
    }
}

// One interrupted mailing with sent and failed rows stands among others that must not change. The
// returned records, the new jobs and the untouched rows are all compared.
TEST_F(JournalTest, ClosingInterruptedMailingsCountsTheirRowsAndLeavesFinishedOnesAlone) {
    ZoneGuard zone("MSK-3");
    Journal j(db_path);
    j.create_batch("cut", "2024-05-01T10:00:00+03:00", dir / "Log" / "cut.csv");
    insert_row("cut", "2024-05-01T10:00:01+03:00", "+79000000001", "A", SENT, AWAITED, "m1");
    insert_row("cut", "2024-05-01T10:00:02+03:00", "+79000000002", "B", FAILED, NOT_REQUIRED, "m2");
    insert_row("cut", "2024-05-01T10:00:03+03:00", "+79000000003", "B", SENT, AWAITED, "m3");
    insert_row("cut", "2024-05-01T10:00:04+03:00", "+79000000004", "C", FAILED, NOT_REQUIRED, "m4");
    // An earlier mailing that ended, its clean-up done; one of an older
    // version that recorded only the clean-up time; one without a report
    // path, cut before its first message.
    j.create_batch("ended", "2024-05-01T09:00:00+03:00", "/r/ended.csv");
    insert_row("ended", "2024-05-01T09:00:01+03:00", "+79000000005", "A");
    j.schedule_cleanup("ended", "2024-05-01T09:05:00+03:00", "2024-05-01T09:20:00+03:00");
    j.mark_cleanup_done("ended");
    exec("INSERT INTO batches (batch_id, started_at, report_path, cleanup_at) "
         "VALUES ('older', '2024-05-01T08:00:00+03:00', '', '2024-05-01T08:20:00+03:00')");
    j.create_batch("empty", "2024-05-01T10:30:00+03:00", "");
    // Taken before the call, so that the later comparison covers every column of the mailings that
    // had already ended.
    const Rows untouched = query("SELECT * FROM batches WHERE batch_id IN ('ended', 'older') ORDER BY batch_id");
    const Rows untouched_jobs = query("SELECT * FROM batch_cleanup WHERE batch_id != 'cut'");

    // For "cut" the last row is the failed one at 10:00:04; failed rows count for the end as well
    // as in the totals of 2 sent and 2 failed. "empty" ends at its own start with 0 and 0.
    EXPECT_EQ(j.close_interrupted_batches(15min, START_UP),
              (std::vector<InterruptedBatch>{
                  {"cut", "2024-05-01T10:00:00+03:00", "2024-05-01T10:00:04+03:00", "2024-05-01T10:15:04+03:00",
                   2, 2, dir / "Log" / "cut.csv"},
                  {"empty", "2024-05-01T10:30:00+03:00", "2024-05-01T10:30:00+03:00", "2024-05-01T10:45:00+03:00",
                   0, 0, ""}}));
    // One open job for each modem that sent, due at the end of the reply window.
    EXPECT_EQ(query("SELECT modem, cleanup_at, done FROM batch_cleanup WHERE batch_id = 'cut' ORDER BY modem"),
              (Rows{{"A", "2024-05-01T10:15:04+03:00", "0"}, {"B", "2024-05-01T10:15:04+03:00", "0"}}));
    EXPECT_TRUE(j.due_cleanups("2024-05-01T10:15:03+03:00").empty());
    const auto due = j.due_cleanups("2024-05-01T10:15:04+03:00", std::string("B"));
    // The closed mailing yields an ordinary job: modem B gets its sent message m3 to look for, and
    // not m2, which failed.
    EXPECT_EQ(due, (std::vector<BatchCleanup>{BatchCleanup("cut", "2024-05-01T10:00:00+03:00",
                                                           "2024-05-01T10:00:04+03:00", "B",
                                                           {{"+79000000003", "m3"}})}));
    EXPECT_EQ(query("SELECT * FROM batches WHERE batch_id IN ('ended', 'older') ORDER BY batch_id"), untouched);
    EXPECT_EQ(query("SELECT * FROM batch_cleanup WHERE batch_id != 'cut'"), untouched_jobs);
    // Closed once: the next start finds nothing.
    const Rows after = query("SELECT * FROM batches ORDER BY batch_id");
    // An hour later nothing is reported again, because the first call gave each interrupted
    // mailing its finish time.
    EXPECT_TRUE(j.close_interrupted_batches(15min, START_UP + 1h).empty());
    EXPECT_EQ(query("SELECT * FROM batches ORDER BY batch_id"), after);
}

// Several mailings are closed in one transaction. If one cannot be written, none is, so the next
// start finds all of them again.
TEST_F(JournalTest, ClosingInterruptedMailingsIsAllOrNothing) {
    Journal j(db_path);
    j.create_batch("first", "2024-05-01T09:00:00+03:00", "");
    insert_row("first", "2024-05-01T09:00:01+03:00", "+79000000001", "A");
    j.create_batch("second", "2024-05-01T10:00:00+03:00", "");
    // Refuses the update of the second mailing alone. When the first one is handled before it, its
    // changes and its job have to be undone.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON batches WHEN OLD.batch_id = 'second' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const Rows batches = query("SELECT * FROM batches ORDER BY batch_id");
    EXPECT_THROW(j.close_interrupted_batches(15min, START_UP), sqlite::Error);
    EXPECT_EQ(query("SELECT * FROM batches ORDER BY batch_id"), batches);
    EXPECT_EQ(one("SELECT COUNT(*) FROM batch_cleanup"), "0");
}

// A mailing that ended normally, and then a power cut and a clock gone back:
// its clean-up is never due more than one reply window after the start.
TEST_F(JournalTest, AStartBringsEveryOpenCleanUpWithinOneReplyWindow) {
    ZoneGuard zone("MSK-3");
    // 11:00 plus the 15 minutes of the window: the latest time at which an open clean-up may stand
    // after this start.
    const std::string latest = "2024-05-01T11:15:00+03:00";  // START_UP and the window
    struct Case {
        const char* what;
        const char* finished_at;
        const char* cleanup_at;
    } cases[] = {
        {"one day ahead", "2024-05-02T11:00:00+03:00", "2024-05-02T11:15:00+03:00"},
        {"two years ahead", "2026-05-01T11:00:00+03:00", "2026-05-01T11:15:00+03:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Journal j(db_path);
        j.create_batch("ahead", "2024-05-02T10:59:00+03:00", dir / "Log" / "ahead.csv");
        // Three modems, so that two open jobs can be compared with one already done, which must
        // keep its old time.
        for (const char* modem : {"A", "B", "C"}) insert_row("ahead", c.finished_at, "+79000000001", modem);
        j.schedule_cleanup("ahead", c.finished_at, c.cleanup_at);
        j.mark_cleanup_done("ahead", std::string("C"));
        // Left alone: one whose clean-up is done, one due within the window,
        // one whose time cannot be read.
        j.create_batch("done", "2024-05-02T10:00:00+03:00", "");
        insert_row("done", "2024-05-02T10:00:01+03:00", "+79000000002", "A");
        j.schedule_cleanup("done", "2024-05-02T10:05:00+03:00", "2024-05-02T10:20:00+03:00");
        j.mark_cleanup_done("done");
        j.create_batch("soon", "2024-05-01T10:50:00+03:00", "");
        insert_row("soon", "2024-05-01T10:50:01+03:00", "+79000000003", "A");
        j.schedule_cleanup("soon", "2024-05-01T10:55:00+03:00", "2024-05-01T11:10:00+03:00");
        j.create_batch("unread", "2024-05-01T10:40:00+03:00", "");
        insert_row("unread", "2024-05-01T10:40:01+03:00", "+79000000004", "A");
        j.schedule_cleanup("unread", "завтра", "завтра");
        // Snapshots of the three other mailings and their jobs, compared column by column after
        // the start.
        const Rows others = query("SELECT * FROM batches WHERE batch_id != 'ahead' ORDER BY batch_id");
        const Rows other_jobs = query("SELECT * FROM batch_cleanup WHERE batch_id != 'ahead' ORDER BY batch_id");

        // No mailing was interrupted, so the list is empty, yet the call still moves the clean-ups
        // that lie too far ahead.
        EXPECT_TRUE(j.close_interrupted_batches(15min, START_UP).empty());
        // The clean-up time changes and the finish does not: it records when the mailing ended by
        // the clock of that time.
        EXPECT_EQ(query("SELECT finished_at, cleanup_at, cleanup_done FROM batches WHERE batch_id = 'ahead'"),
                  (Rows{{c.finished_at, latest, "0"}}));
        // A and B move to the new limit. C was done before and keeps the time under which it was
        // done.
        EXPECT_EQ(query("SELECT modem, cleanup_at, done FROM batch_cleanup WHERE batch_id = 'ahead' ORDER BY modem"),
                  (Rows{{"A", latest, "0"}, {"B", latest, "0"}, {"C", c.cleanup_at, "1"}}));
        EXPECT_EQ(j.reply_progress("ahead").deadline(), latest);
        EXPECT_EQ(query("SELECT * FROM batches WHERE batch_id != 'ahead' ORDER BY batch_id"), others);
        EXPECT_EQ(query("SELECT * FROM batch_cleanup WHERE batch_id != 'ahead' ORDER BY batch_id"), other_jobs);
        // Due at the end of the window, not a second before.
        EXPECT_EQ(j.due_cleanups("2024-05-01T11:14:59+03:00", std::string("B")), std::vector<BatchCleanup>{});
        EXPECT_EQ(j.due_cleanups(latest, std::string("B")),
                  (std::vector<BatchCleanup>{BatchCleanup("ahead", "2024-05-02T10:59:00+03:00", c.finished_at, "B",
                                                          {{"+79000000001", "Текст"}})}));
    }
}

// The wall clock was set while the program ran: every clean-up not yet done
// moves with it, by moments, and is written with today's offset.
TEST_F(JournalTest, OpenCleanUpsMoveWithAStepOfTheWallClock) {
    // The moved times are written in the local offset, +03:00 here, also for the mailing that was
    // recorded in +04:00.
    ZoneGuard zone("MSK-3");
    struct Case {
        std::chrono::seconds step;
        const char* moved;  // 14:20:00+03:00 moved by the step
    } cases[] = {
        {-1h, "2025-03-01T13:20:00+03:00"},
        {1h, "2025-03-01T15:20:00+03:00"},
        {-3s, "2025-03-01T14:19:57+03:00"},
    };
    // Both mailings are due at the same moment, 14:20:00+03:00 and 15:20:00+04:00, so one expected
    // text serves for the two of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moved);
        TearDown();
        SetUp();
        Journal j(db_path);
        j.create_batch("open", "2025-03-01T14:00:00+03:00", "");
        for (const char* modem : {"A", "B"}) insert_row("open", "2025-03-01T14:00:01+03:00", "+79000000001", modem);
        j.schedule_cleanup("open", "2025-03-01T14:05:00+03:00", "2025-03-01T14:20:00+03:00");
        // A finished job inside an open mailing: the step must pass over it while it moves the
        // other job of the same mailing.
        j.mark_cleanup_done("open", std::string("B"));
        // The same moment written with another offset.
        j.create_batch("east", "2025-03-01T15:00:00+04:00", "");
        insert_row("east", "2025-03-01T15:00:01+04:00", "+79000000002", "A");
        j.schedule_cleanup("east", "2025-03-01T15:05:00+04:00", "2025-03-01T15:20:00+04:00");
        // Left alone as well: a mailing still running.
        add_cleanups_left_alone(j, "2025-03-01", "+03:00");
        // Has no finish and no clean-up time yet, so there is nothing to move, and the empty text
        // must not be turned into a time.
        j.create_batch("running", "2025-03-01T14:10:00+03:00", "");
        insert_row("running", "2025-03-01T14:10:01+03:00", "+79000000005", "A");
        const Rows others = query("SELECT * FROM batches WHERE batch_id IN ('done', 'unread', 'running') ORDER BY batch_id");
        const Rows other_jobs = query("SELECT * FROM batch_cleanup WHERE batch_id IN ('done', 'unread') ORDER BY batch_id");
        // The log rows keep the times at which they were written; just the future clean-ups follow
        // the clock.
        const Rows log = query("SELECT * FROM sms_log ORDER BY id");

        // A negative step means that the clock was set back. The open clean-ups move by the same
        // amount, which keeps the waiting time that is left.
        j.shift_open_cleanups(c.step);
        // The finish times stay as written, in their old offsets, while both clean-up times become
        // the moved text.
        EXPECT_EQ(query("SELECT batch_id, finished_at, cleanup_at, cleanup_done FROM batches "
                        "WHERE batch_id IN ('open', 'east') ORDER BY batch_id"),
                  (Rows{{"east", "2025-03-01T15:05:00+04:00", c.moved, "0"},
                        {"open", "2025-03-01T14:05:00+03:00", c.moved, "0"}}));
        EXPECT_EQ(query("SELECT batch_id, modem, cleanup_at, done FROM batch_cleanup "
                        "WHERE batch_id IN ('open', 'east') ORDER BY batch_id, modem"),
                  (Rows{{"east", "A", c.moved, "0"},
                        {"open", "A", c.moved, "0"},
                        {"open", "B", "2025-03-01T14:20:00+03:00", "1"}}));
        EXPECT_EQ(query("SELECT * FROM batches WHERE batch_id IN ('done', 'unread', 'running') ORDER BY batch_id"),
                  others);
        EXPECT_EQ(query("SELECT * FROM batch_cleanup WHERE batch_id IN ('done', 'unread') ORDER BY batch_id"),
                  other_jobs);
        EXPECT_EQ(query("SELECT * FROM sms_log ORDER BY id"), log);
    }
}

// The mailing ended in +05:00 with its clean-up ten minutes ahead; the
// program starts again in +03:00. The jobs fall due ten minutes after the
// start, by the text the reply poll compares, not two hours later.
TEST_F(JournalTest, AStartInAnotherOffsetKeepsEveryOpenCleanUpAtItsMoment) {
    // Everything up to the ZoneGuard below stands for the earlier run in +05:00. The times are
    // given as text, so the local zone plays no part yet.
    Journal j(db_path);
    j.create_batch("east", "2024-05-17T12:40:00+05:00", "");
    for (const char* modem : {"A", "B"}) insert_row("east", "2024-05-17T12:43:20+05:00", "+79000000001", modem);
    j.schedule_cleanup("east", "2024-05-17T12:43:24+05:00", "2024-05-17T12:58:24+05:00");
    add_cleanups_left_alone(j, "2024-05-17", "+05:00");
    const Rows others = query("SELECT * FROM batches WHERE batch_id != 'east' ORDER BY batch_id");
    const Rows other_jobs = query("SELECT * FROM batch_cleanup WHERE batch_id != 'east' ORDER BY batch_id");

    ZoneGuard zone("MSK-3");
    const auto start = std::chrono::system_clock::from_time_t(1715932104);  // 2024-05-17T10:48:24+03:00
    // The window would end at 11:03:24+03:00, after the clean-up, so the limit does not apply
    // here. The moment stays and its text changes: 12:58:24+05:00 is 07:58:24 UTC, written as
    // 10:58:24+03:00.
    EXPECT_TRUE(j.close_interrupted_batches(15min, start).empty());
    const std::string due_at = "2024-05-17T10:58:24+03:00";
    EXPECT_EQ(query("SELECT cleanup_at FROM batches WHERE batch_id = 'east'"), (Rows{{due_at}}));
    EXPECT_EQ(query("SELECT modem, cleanup_at, done FROM batch_cleanup WHERE batch_id = 'east' ORDER BY modem"),
              (Rows{{"A", due_at, "0"}, {"B", due_at, "0"}}));
    EXPECT_EQ(j.reply_progress("east").deadline(), due_at);
    EXPECT_EQ(query("SELECT * FROM batches WHERE batch_id != 'east' ORDER BY batch_id"), others);
    EXPECT_EQ(query("SELECT * FROM batch_cleanup WHERE batch_id != 'east' ORDER BY batch_id"), other_jobs);

    // Gives the modems of the due jobs of "east", sorted, so that neither other mailings nor the
    // order of the list affects the comparison.
    const auto east = [](const std::vector<BatchCleanup>& jobs) {
        std::vector<std::string> modems;
        for (const auto& job : jobs)
            if (job.batch_id() == "east") modems.push_back(job.modem());
        std::sort(modems.begin(), modems.end());
        return modems;
    };
    // Times are compared as text, so the stored text and the current time must carry the same
    // offset. One second before the moment nothing is due, and at the moment both jobs are.
    EXPECT_EQ(east(j.due_cleanups(local_iso_text(start + 10min - 1s))), std::vector<std::string>{});
    EXPECT_EQ(east(j.due_cleanups(local_iso_text(start + 10min))), (std::vector<std::string>{"A", "B"}));
}

// ---------------------------------------------------------------------------
// Reports

TEST_F(JournalTest, ReportBytes) {
    Journal j(db_path);
    insert_row("b", "2024-05-01T10:00:00+03:00", "+79001112233", "/dev/ttyUSB0", SENT, RECEIVED,
               "Привет, {имя}", "Иван", 2, "", "Да; приду", "2024-05-01T10:05:30+03:00");
    // A semicolon, a quote, a line feed or a carriage return puts a field in quotes, and quotes
    // inside are doubled. The spaces around the name are kept.
    insert_row("b", "2024-05-01T10:00:01+03:00", "79002223344", "HiLink 192.168.8.1", FAILED,
               NOT_REQUIRED, "скажи \"да\"\nили нет", "  Пётр ", 0, "нет\rсети");
    // The reply is dated an hour before the message, so its date is shown and the elapsed time
    // stays empty. The text begins with "=", gets an apostrophe in front and is then quoted
    // because of the quotes inside it.
    insert_row("b", "2024-05-01T10:00:02+03:00", "79003334455", "A", SENT, RECEIVED, "m", "", 1, "",
               "=HYPERLINK(\"x\")", "2024-05-01T09:00:00+03:00");
    insert_row("b", "вчераTутром", "79004445566", "A", SENT, AWAITED, "m", "", 1, "", "", "");
    // A spreadsheet may take a cell with such a first character for a formula, so the reply text
    // gets an apostrophe. The one with a carriage return needs quotes besides. The phone in the
    // first row keeps its plus without an apostrophe.
    const char* guarded[] = {"+1", "-1", "@a", "\tx", "\rx"};
    for (const char* reply : guarded)
        insert_row("b", "2024-05-01T10:00:00+03:00", "7", "A", SENT, RECEIVED, "m", "", 1, "", reply,
                   "2024-05-01T10:00:00+03:00");

    const fs::path report = dir / "Log" / "sub" / "b.csv";
    // Neither "Log" nor "sub" exists yet; the export makes the missing folders.
    j.export_batch_csv("b", report);
    std::string expected = HEAD +
        "01.05.2024 10:00:00;Иван;+79001112233;Привет, {имя};Отправлено;Подтвердил;\"Да; приду\";"
        "01.05.2024 10:05:30;00:05:30;/dev/ttyUSB0;2;\r\n"
        "01.05.2024 10:00:01;  Пётр ;79002223344;\"скажи \"\"да\"\"\nили нет\";Ошибка;Не требуется;;"
        ";;HiLink 192.168.8.1;0;\"нет\rсети\"\r\n"
        "01.05.2024 10:00:02;;79003334455;m;Отправлено;Подтвердил;\"'=HYPERLINK(\"\"x\"\")\";"
        "01.05.2024 09:00:00;;A;1;\r\n"
        "вчера утром;;79004445566;m;Отправлено;Нет ответа;;;;A;1;\r\n"
        "01.05.2024 10:00:00;;7;m;Отправлено;Подтвердил;'+1;01.05.2024 10:00:00;00:00:00;A;1;\r\n"
        "01.05.2024 10:00:00;;7;m;Отправлено;Подтвердил;'-1;01.05.2024 10:00:00;00:00:00;A;1;\r\n"
        "01.05.2024 10:00:00;;7;m;Отправлено;Подтвердил;'@a;01.05.2024 10:00:00;00:00:00;A;1;\r\n"
        "01.05.2024 10:00:00;;7;m;Отправлено;Подтвердил;'\tx;01.05.2024 10:00:00;00:00:00;A;1;\r\n"
        "01.05.2024 10:00:00;;7;m;Отправлено;Подтвердил;\"'\rx\";01.05.2024 10:00:00;00:00:00;A;1;\r\n";
    EXPECT_EQ(read_file(report), expected);

    // A mailing without rows is not an error. It replaces the longer report, so no old rows may
    // remain after the header.
    j.export_batch_csv("none", report);
    EXPECT_EQ(read_file(report), HEAD);
    // A single file in the folder: no temporary is left by either export.
    EXPECT_EQ(std::distance(fs::directory_iterator(report.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(JournalTest, AReportNameNearTheLengthLimitIsWritten) {
    Journal j(db_path);
    std::string name;
    while (name.size() < 240) name += "Отчёт";
    // Each repeat takes 10 bytes in UTF-8, so 24 of them make 240, and the extension brings 244.
    // Common filesystems allow 255 bytes per name, so a temporary name made by adding a longer
    // suffix to this one would not fit.
    name += ".csv";  // 244 bytes
    j.export_batch_csv("none", dir / name);
    EXPECT_EQ(read_file(dir / name), HEAD);
}

// A crash in the middle of a write leaves the temporary behind; the next
// write of the same report takes it over, so none outlives that.
TEST_F(JournalTest, ATemporaryLeftByACrashGoesWithTheNextWrite) {
    Journal j(db_path);
    insert_row("b", "2024-05-01T10:00:00+03:00", "1", "A");
    const fs::path report = dir / "out" / "b.csv";
    // The name depends on the report path alone. That is what lets a later write find and replace
    // what an earlier process left.
    const fs::path temp = report_temp_path(report);
    EXPECT_EQ(temp.parent_path(), report.parent_path());
    EXPECT_EQ(temp, report_temp_path(report));  // the same every time
    // Another report in the same folder gets another name, so their writes do not meet.
    EXPECT_NE(temp, report_temp_path(dir / "out" / "c.csv"));
    EXPECT_TRUE(temp.filename().string().starts_with(".report-"));
    fs::create_directories(report.parent_path());
    {
        std::ofstream stale(temp, std::ios::binary);
        // Far longer than the real report. If the old temporary were written over without being
        // cut, its tail would show in the result.
        stale << std::string(200000, 'x');  // half a report
    }
    j.export_batch_csv("b", report);
    EXPECT_EQ(read_file(report), HEAD + "01.05.2024 10:00:00;;1;Текст;Отправлено;Нет ответа;;;;A;1;\r\n");
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(std::distance(fs::directory_iterator(report.parent_path()), fs::directory_iterator()), 1);

    // A symbolic link in its place is no obstacle and is not followed.
    const fs::path elsewhere = dir / "elsewhere.txt";
    { std::ofstream(elsewhere) << "keep"; }
    // The link stands under the temporary's name. Opening it for writing would overwrite
    // elsewhere.txt, so it has to be removed first.
    fs::create_symlink(elsewhere, temp);
    j.export_batch_csv("b", report);
    EXPECT_EQ(read_file(elsewhere), "keep");
    // symlink_status looks at the link itself. A plain exists would follow it and report on the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

// Writes of one report from several threads (the mailing and the reply poll
// both rewrite it) share its one temporary name in turn.
TEST_F(JournalTest, WritesOfOneReportTakeTurns) {
    Journal j(db_path);
    // Enough rows for a write to take a while, so that the threads really overlap.
    for (int i = 0; i < 200; ++i) insert_row("b", "2024-05-01T10:00:00+03:00", std::to_string(i), "A");
    const fs::path report = dir / "b.csv";
    j.export_batch_csv("b", report);
    const std::string whole = read_file(report);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread writes and then reads while others are writing. With the journal unchanged,
        // any read must give the complete text, so a half-written or missing file counts as a
        // failure.
        threads.emplace_back([&] {
            for (int k = 0; k < 10; ++k) {
                // An exception that left a thread function would end the whole test program, so it
                // is counted instead.
                try {
                    j.export_batch_csv("b", report);
                    if (read_file(report) != whole) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(read_file(report), whole);
    EXPECT_FALSE(fs::exists(report_temp_path(report)));
}

// The full export goes by the order of writing: the row of 09:00 stays second although its time is
// the earliest.
TEST_F(JournalTest, ExportCsvWritesOldestFirst) {
    Journal j(db_path);
    insert_row("a", "2024-05-01T10:00:00+03:00", "1", "A");
    insert_row("b", "2024-05-01T09:00:00+03:00", "2", "A");
    insert_row("a", "2024-05-01T11:00:00+03:00", "3", "A");
    const fs::path out = dir / "export.csv";
    j.export_csv(out);
    EXPECT_EQ(read_file(out), HEAD +
                                  "01.05.2024 10:00:00;;1;Текст;Отправлено;Нет ответа;;;;A;1;\r\n"
                                  "01.05.2024 09:00:00;;2;Текст;Отправлено;Нет ответа;;;;A;1;\r\n"
                                  "01.05.2024 11:00:00;;3;Текст;Отправлено;Нет ответа;;;;A;1;\r\n");
}

TEST_F(JournalTest, FailedExportLeavesTheOldReportAsItWas) {
    Journal j(db_path, 100ms);
    insert_row("b", "2024-05-01T10:00:00+03:00", "1", "A");
    const fs::path report = dir / "b.csv";
    j.export_batch_csv("b", report);
    const std::string good = read_file(report);
    ::chmod(report.c_str(), 0640);
    // Makes the next successful export differ from the old one, so an unchanged file proves that
    // the failed attempts wrote nothing.
    insert_row("b", "2024-05-01T10:00:01+03:00", "2", "A");

    // The reading fails: the table is not there.
    exec("ALTER TABLE sms_log RENAME TO sms_log_away");
    // The failure comes while the rows are being read. The old report must still be whole, which
    // rules out emptying it before the data is there.
    EXPECT_THROW(j.export_batch_csv("b", report), sqlite::Error);
    EXPECT_THROW(j.export_csv(report), sqlite::Error);
    exec("ALTER TABLE sms_log_away RENAME TO sms_log");
    EXPECT_EQ(read_file(report), good);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // data/, b.csv

    j.export_batch_csv("b", report);  // a rewrite keeps the file's mode
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    // The mask leaves the permission bits. A report that is replaced by a new file has to take
    // over the mode of the old one, or an access setting made by the user would be lost.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(read_file(report), good);
}

// Tests of save_reports_and_clear, which writes the mailings' reports and then empties all four
// tables. The helpers give the expected report text and the state of the tables in one string.
class Archive : public JournalTest {
protected:
    // Expected report for rows made with insert_row's defaults at 10:00:00 on modem A: one line
    // per phone, without name or reply.
    std::string report_of(const std::vector<std::string>& phones) {
        std::string out = HEAD;
        for (const auto& p : phones)
            out += "01.05.2024 10:00:00;;" + p + ";Текст;Отправлено;Нет ответа;;;;A;1;\r\n";
        return out;
    }
    std::string counts() {
        // Rows, mailings, received SMS and clean-up jobs in this order, so "3/3/1/1" has one job
        // and "0/0/0/0" is an emptied journal.
        return one("SELECT (SELECT COUNT(*) FROM sms_log) || '/' || (SELECT COUNT(*) FROM batches) || '/' "
                   "|| (SELECT COUNT(*) FROM incoming_sms) || '/' || (SELECT COUNT(*) FROM batch_cleanup)");
    }
};

TEST_F(Archive, WritesEveryBatchThenEmptiesTheJournal) {
    Journal j(db_path);
    const std::string t = "2024-05-01T10:00:00+03:00";
    const fs::path log = dir / "Log";
    // The second mailing started earlier but wrote its first row later.
    j.create_batch("first", "2024-05-01T10:00:00+03:00", (dir / "gone" / "first.csv").string());
    j.create_batch("second", "2024-05-01T08:00:00+03:00", "");
    j.create_batch("empty", "2024-05-01T11:00:00+03:00", (dir / "empty.csv").string());
    // Sets the id counter so that the next row gets 17. SQLite adds the table's entry with the
    // first insert, so in a new file the UPDATE changes nothing, changes() is 0, and the INSERT
    // makes the entry.
    exec("UPDATE sqlite_sequence SET seq = 16 WHERE name = 'sms_log';"
         "INSERT INTO sqlite_sequence (name, seq) SELECT 'sms_log', 16 WHERE changes() = 0");
    // The four rows get the ids 17 to 20. An archive without a report path is named after the
    // first row of its mailing, so "second" becomes 18 and "norow" becomes 20.
    insert_row("first", t, "1", "A");
    insert_row("second", t, "2", "A");
    insert_row("first", t, "3", "A");
    insert_row("norow", t, "4", "A");
    j.schedule_cleanup("first", t, t);
    // The received time cannot be read and counts as now, later than the rows, so the reply
    // matches phone 1.
    j.process_incoming("A", "1", "1", "да", "x");
    j.mark_message_reported("A", "1");
    // A recorded report may point into a folder that no longer exists; the archive has to make it
    // again.
    fs::remove_all(dir / "gone");
    // The reply poll's report is rewritten with the final rows.
    j.save_reports_and_clear(log);

    EXPECT_EQ(counts(), "0/0/0/0");
    EXPECT_EQ(read_file(log / "Архив_18.csv"), report_of({"2"}));
    EXPECT_EQ(read_file(log / "Архив_20.csv"), report_of({"4"}));
    const std::string first = read_file(dir / "gone" / "first.csv");
    // The row confirmed by the reply has to appear in its final state, not as it was when the
    // mailing ended.
    EXPECT_NE(first.find(";1;Текст;Отправлено;Подтвердил;да;"), std::string::npos) << first;
    EXPECT_NE(first.find(";3;"), std::string::npos);
    // A mailing without rows is removed without a report, even though it has a path.
    EXPECT_FALSE(fs::exists(dir / "empty.csv"));
    EXPECT_EQ(std::distance(fs::directory_iterator(log), fs::directory_iterator()), 2);

    // Ids go on after the emptying, so archive names do not repeat.
    j.add("next", "5", "m", SENT, "A");
    j.save_reports_and_clear(log);
    // Id 21 follows 20 although the table was emptied in between.
    EXPECT_TRUE(fs::exists(log / "Архив_21.csv"));

    // An empty journal writes nothing and still empties everything.
    j.create_batch("lonely", "s", (dir / "lonely.csv").string());
    j.process_incoming("A", "9", "1", "да", "x");
    exec("INSERT INTO batch_cleanup VALUES ('lonely', 'A', 'c', 0)");
    // The journal has no rows left here, but a mailing, an SMS and a job remain. They have to go
    // as well.
    j.save_reports_and_clear(log);
    EXPECT_EQ(counts(), "0/0/0/0");
    EXPECT_FALSE(fs::exists(dir / "lonely.csv"));
}

// The reports are written before the tables are emptied. If one of them fails, the data must still
// be there, and a repeated call has to complete the work.
TEST_F(Archive, AnUnwritableReportKeepsTheWholeJournal) {
    Journal j(db_path);
    const std::string t = "2024-05-01T10:00:00+03:00";
    const fs::path blocker = dir / "blocked";
    write_file(blocker, "a file where a folder should be");
    j.create_batch("b1", t, (dir / "r1.csv").string());
    // The folder of this report is a file, so it can be neither made nor opened. b2 stands between
    // two writable mailings to show what happens before and after the failure.
    j.create_batch("b2", t, (blocker / "r2.csv").string());
    j.create_batch("b3", t, (dir / "r3.csv").string());
    insert_row("b1", t, "1", "A");
    insert_row("b2", t, "2", "A");
    insert_row("b3", t, "3", "A");
    j.schedule_cleanup("b1", t, t);
    j.process_incoming("A", "1", "1", "да", "x");
    // Reports written earlier, as the mailing's end wrote them.
    write_file(dir / "r1.csv", "old report 1");
    write_file(dir / "r3.csv", "old report 3");
    const std::string before = counts();
    ASSERT_EQ(before, "3/3/1/1");

    // The error is the filesystem library's own, not SQLite's. The transaction is given up with
    // it.
    EXPECT_THROW(j.save_reports_and_clear(dir / "Log"), fs::filesystem_error);
    EXPECT_EQ(counts(), before);
    EXPECT_NE(read_file(dir / "r1.csv"), "old report 1");  // written before the failure
    EXPECT_EQ(read_file(dir / "r3.csv"), "old report 3");  // never reached, left whole
    EXPECT_EQ(read_file(blocker), "a file where a folder should be");
    // The four entries are the folder "data", the blocking file and the two reports r1.csv and
    // r3.csv.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);  // no leftovers

    // Once the cause is gone the archive goes through.
    fs::remove(blocker);
    j.save_reports_and_clear(dir / "Log");
    EXPECT_EQ(counts(), "0/0/0/0");
    // The reply is in the report, so the matched row survived the failed attempt and was written
    // by the second one.
    EXPECT_NE(read_file(dir / "r1.csv").find(";1;Текст;Отправлено;Подтвердил;да;"), std::string::npos);
    // The first 21 characters after the header: 10 for the date, a space, 8 for the time, the
    // separator and the empty name with its own.
    EXPECT_EQ(read_file(blocker / "r2.csv").substr(HEAD.size(), 21), "01.05.2024 10:00:00;;");
    EXPECT_NE(read_file(dir / "r3.csv"), "old report 3");
}

TEST_F(Archive, LockedJournalFailsWithSqlitesError) {
    Journal j(db_path, 100ms);
    j.add("b", "1", "m", SENT, "A");
    sqlite::Database holder(db_path, 1s);
    // Takes the write lock without a change, so the archive cannot begin its own transaction.
    holder.exec("BEGIN IMMEDIATE");
    try {
        j.save_reports_and_clear(dir / "Log");
        FAIL();
    } catch (const sqlite::Error& e) {
        EXPECT_STREQ(e.what(), "database is locked");
    }
    holder.rollback();
    // The lock is asked for before any report is written, so a refused archive does not even
    // create the folder.
    EXPECT_FALSE(fs::exists(dir / "Log"));
    EXPECT_EQ(counts(), "1/0/0/0");
}

}  // namespace
}  // namespace sms_app
