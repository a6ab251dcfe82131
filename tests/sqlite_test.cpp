/*
 * Exercises the SQLite wrapper on real database files in a temporary folder. Most tests open a
 * connection, run statements through it and read the result back, checking when a transaction
 * opens and ends, that bound values come back byte for byte, and that failures arrive as
 * exceptions carrying a code, a message, a system error and a path. The locking tests need a
 * second user of the same file: one uses a second connection, the other a forked child process
 * that reports over a pipe when its SQL has run and keeps its locks until the parent closes
 * another pipe.
 */
#include "sms_app/sqlite.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/fakes/temp_dir.hpp"

namespace sms_app::sqlite {
namespace {

namespace fs = std::filesystem;

// Members are initialised in the order declared, so the folder exists before the paths built from
// it. The database file itself appears only when a test creates it.
class SqliteTest : public ::testing::Test {
protected:
    sms_test::TempDir temp;
    fs::path dir = temp.path();
    fs::path file = dir / "t.db";
};

TEST_F(SqliteTest, OnlyRowChangesOpenATransaction) {
    Database db(file, std::chrono::milliseconds(100));
    Statement(db, "CREATE TABLE t (a TEXT, b INTEGER)").run();
    EXPECT_FALSE(db.in_transaction());
    Statement(db, "PRAGMA table_info(t)").run();
    Statement(db, "SELECT * FROM t").run();
    EXPECT_FALSE(db.in_transaction());

    // Lower case, leading blanks, a leading comment and the REPLACE verb all have to be recognised
    // as row changes. Each round commits, so the next one starts with no transaction open.
    for (const char* sql : {"INSERT INTO t VALUES ('x', 1)", "  update t SET b = 2",
                            "-- comment\nDELETE FROM t", "REPLACE INTO t VALUES ('y', 3)"}) {
        SCOPED_TRACE(sql);
        Statement(db, sql).run();
        EXPECT_TRUE(db.in_transaction());
        db.commit();
        EXPECT_FALSE(db.in_transaction());
    }
}

TEST_F(SqliteTest, RollbackUndoesTheOpenTransaction) {
    Database db(file, std::chrono::milliseconds(100));
    db.exec("CREATE TABLE t (a TEXT)");
    Statement(db, "INSERT INTO t VALUES (?)").bind(1, "kept").run();
    db.commit();
    Statement(db, "INSERT INTO t VALUES (?)").bind(1, "dropped").run();
    db.rollback();
    db.rollback();  // nothing open: no error
    // group_concat joins the rows with commas: had the second insert survived, the text would be
    // "kept,dropped".
    Statement st(db, "SELECT group_concat(a) FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "kept");
}

TEST_F(SqliteTest, BindsAndReadsValuesAsTheyAre) {
    Database db(file, std::chrono::milliseconds(100));
    db.exec("CREATE TABLE t (a TEXT, b INTEGER, c TEXT)");
    // The explicit length of 22 bytes keeps what follows the NUL; built from the literal alone the
    // string would end after "a". The quote and the DROP would break the SQL if the value were
    // pasted into it instead of bound.
    const std::string with_nul("a\0b'; DROP TABLE t; --", 22);
    Statement(db, "INSERT INTO t VALUES (?, ?, ?)")
        .bind(1, with_nul)
        .bind(2, std::int64_t{-9007199254740993})
        .bind_null(3)
        .run();
    Statement st(db, "SELECT a, b, c FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), with_nul);
    // This is -(2^53 + 1), which a double cannot hold: a value that passed through one would come
    // back as -9007199254740992.
    EXPECT_EQ(st.integer(1), -9007199254740993);
    EXPECT_TRUE(st.is_null(2));
    // NULL reads as empty text, so only is_null tells it from a stored empty string.
    EXPECT_EQ(st.text(2), "");
    EXPECT_FALSE(st.step());

    // A statement runs again after a reset with new bindings.
    Statement count(db, "SELECT COUNT(*) FROM t WHERE b = ?");
    count.bind(1, 5);
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.integer(0), 0);
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    count.reset();
    count.bind(1, std::int64_t{-9007199254740993});
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.integer(0), 1);
}

TEST_F(SqliteTest, ErrorsCarrySqlitesOwnMessage) {
    Database db(file, std::chrono::milliseconds(100));
    try {
        // Constructing the statement is enough to fail, since SQLite looks up the table when it
        // prepares the SQL; run is not needed.
        Statement(db, "SELECT * FROM missing");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), SQLITE_ERROR);
        EXPECT_STREQ(e.what(), "no such table: missing");
    }
    db.exec("CREATE TABLE t (a TEXT NOT NULL)");
    try {
        Statement(db, "INSERT INTO t VALUES (NULL)").run();
        FAIL();
    } catch (const Error& e) {
        // The code is the primary one, not SQLite's extended code for a NOT NULL violation.
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
        EXPECT_STREQ(e.what(), "NOT NULL constraint failed: t.a");
    }
    EXPECT_THROW(db.exec("NOT SQL"), Error);
}

TEST_F(SqliteTest, PredicatesAreCallableFromSql) {
    Database db(file, std::chrono::milliseconds(100));
    db.define_predicate("same_length", [](std::string_view a, std::string_view b) {
        if (a == "boom") throw std::runtime_error("взрыв");
        return a.size() == b.size();
    });
    // 'ab' and 'cd' are both 2 bytes long, which gives 1; 'a' and 'cd' are 1 and 2, which gives 0.
    Statement st(db, "SELECT same_length('ab', 'cd'), same_length('a', 'cd'), same_length(NULL, 'x')");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.integer(0), 1);
    EXPECT_EQ(st.integer(1), 0);
    EXPECT_EQ(st.integer(2), 0);
    try {
        // The predicate's exception has to cross SQLite's C code as an SQL error and come out as
        // an Error with the same text.
        Statement(db, "SELECT same_length('boom', 'x')").run();
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "взрыв");
    }
}

TEST_F(SqliteTest, BusyWaitEndsWithTheLockError) {
    Database holder(file, std::chrono::milliseconds(100));
    // The script leaves its transaction open, and the holder lives to the end of the test, so the
    // lock is never freed while the other connection waits.
    holder.exec("CREATE TABLE t (a TEXT); BEGIN EXCLUSIVE");
    Database other(file, std::chrono::milliseconds(50));
    try {
        Statement(other, "SELECT * FROM t").run();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), SQLITE_BUSY);
        EXPECT_STREQ(e.what(), "database is locked");
    }
}

// The operator's text of a failure names the database and the system's
// cause: every error keeps both, whichever call failed.
TEST_F(SqliteTest, ARealFailureNamesTheFileAndKeepsTheSystemsError) {
    {
        // The table is made and the connection closed first, so the cases below fail on the
        // journal folder and not on a missing table.
        Database db(file, std::chrono::milliseconds(100));
        db.exec("CREATE TABLE t (a TEXT)");
    }
    // A folder where the rollback journal goes: SQLite cannot read it to
    // tell whether it holds changes to roll back, so nothing can run.
    fs::create_directory(dir / "t.db-journal");
    // Each case opens its own connection inside the function, so an error is caught whether it
    // comes from opening or from running.
    struct Case {
        const char* what;
        std::function<void()> fail;
        int code, system_errno;
        fs::path path;
    } cases[] = {
        {"a statement",
         [&] {
             Database db(file, std::chrono::milliseconds(100));
             Statement(db, "INSERT INTO t VALUES ('x')").run();
         },
         SQLITE_IOERR, EISDIR, file},
        {"a script",
         [&] {
             Database db(file, std::chrono::milliseconds(100));
             db.exec("INSERT INTO t VALUES ('x')");
         },
         SQLITE_IOERR, EISDIR, file},
        {"the open", [&] { Database(dir / "missing" / "t.db", std::chrono::milliseconds(100)); }, SQLITE_CANTOPEN,
         ENOENT, dir / "missing" / "t.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.fail();
            // Unlike FAIL, this does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            EXPECT_EQ(e.system_errno(), c.system_errno);
            EXPECT_EQ(e.path(), c.path);
        }
    }
}

TEST_F(SqliteTest, OpeningAFolderFails) {
    // The parent folders do not exist, so there is nowhere to create the file.
    EXPECT_THROW(Database(dir / "no" / "such" / "x.db", std::chrono::milliseconds(10)), Error);
}

// Another process with a connection to the file as `sql` leaves it; the
// connection stays until the object goes.
class OtherProcess {
public:
    // The locks have to belong to another process, because POSIX file locks do not conflict within
    // one. The child reports on one pipe and waits on the other; the constructor returns once the
    // child has either reported or exited.
    OtherProcess(const fs::path& file, const char* sql) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        _pid = ::fork();
        // The child drops its copy of the release pipe's writing end; while it held one, its own
        // read below would never see the end of the pipe. It leaves through _exit on every path,
        // so no test cleanup, such as removing the temporary folder, runs twice.
        if (_pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(1);
            if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(2);
            char c = 'r';
            // Sent only after the SQL succeeded. If the child exits earlier, the pipe closes empty
            // and the parent reads 0 bytes, which makes ready false.
            if (::write(ready[1], &c, 1) != 1) ::_exit(3);
            const ssize_t released = ::read(release[0], &c, 1);  // until the test lets go
            ::_exit(released < 0 ? 4 : 0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        _release = release[1];
        char c = 0;
        // This blocks until the byte or the end of the pipe arrives. The end can be seen only
        // because the parent has closed its own writing end above.
        _ready = _pid > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    // Closing comes before waiting: the child exits only when its read ends, so the reverse order
    // would hang. Once the wait returns, the child's locks are gone.
    ~OtherProcess() {
        ::close(_release);
        if (_pid > 0) ::waitpid(_pid, nullptr, 0);
    }
    // A copy would close the same descriptor and wait for the same child twice.
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;
    // Its SQL ran; false when it failed (a lock it could not have).
    bool ready() const { return _ready; }

private:
    pid_t _pid = -1;
    int _release = -1;
    bool _ready = false;
};

TEST_F(SqliteTest, ExclusiveUseIsHadOnlyWhileNoOtherConnectionUsesTheFile) {
    // WAL mode is stored in the file, so it outlasts this temporary connection and is what the
    // first cases meet.
    Database(file, std::chrono::milliseconds(100)).exec("PRAGMA journal_mode = WAL; CREATE TABLE t (a TEXT)");
    // A brand-new journal: an empty file, read by a connection all the same.
    const fs::path empty = dir / "empty.db";
    { std::ofstream create(empty); }
    // The order of the cases matters: the third switches the file out of WAL mode, so those that
    // need the log come before it. The empty file has no table t, hence the query on
    // sqlite_master.
    struct Case {
        const fs::path& file;
        const char* sql;
        const char* later_reader;
    } cases[] = {
        {file, "SELECT * FROM t", "SELECT * FROM t"},  // an idle connection with the log open
        {file, "BEGIN IMMEDIATE", "SELECT * FROM t"},
        {file, "PRAGMA journal_mode = DELETE; BEGIN IMMEDIATE", "SELECT * FROM t"},  // a writer without the log
        // Readers without the log hold only the shared lock.
        {file, "PRAGMA journal_mode = DELETE; BEGIN; SELECT * FROM t", "SELECT * FROM t"},
        {empty, "BEGIN; SELECT * FROM sqlite_master", "SELECT * FROM sqlite_master"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string() + ": " + c.sql);
        {
            OtherProcess other(c.file, c.sql);
            ASSERT_TRUE(other.ready());
            EXPECT_EQ(ExclusiveUse::take(c.file), nullptr);
        }
        // The child has exited by now, so the same call must succeed. The result is held to the
        // end of the round, then released for the next case.
        const auto exclusive = ExclusiveUse::take(c.file);
        ASSERT_NE(exclusive, nullptr);
        // While it is held nobody gets in, so nothing can start using what
        // its holder is about to remove.
        EXPECT_FALSE(OtherProcess(c.file, c.later_reader).ready());
    }
    // Neither taking exclusive use nor the readers may write a database header into the empty
    // file.
    EXPECT_EQ(fs::file_size(empty), 0u);
    EXPECT_EQ(ExclusiveUse::take(dir / "none.db"), nullptr);
}

}  // namespace
}  // namespace sms_app::sqlite
