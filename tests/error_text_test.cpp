/*
 * Checks the Russian text shown for a failure, whether it comes from SQLite, the file system,
 * another system call or the program itself. An expected text is built from up to three parts: the
 * program's own words for the step, the cause found from the error code, and the path. The first
 * tests make exceptions by hand to cover the codes one by one, and the last provokes real failures
 * on disk. The expected wording is written out here, so a changed message has to be changed in
 * these tests too.
 */
#include "sms_app/error_text.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sms_app/serial_port.hpp"
#include "sms_app/sqlite.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace sms_app {
namespace {

namespace fs = std::filesystem;

// These are causes only, without a path; the tests append ": " and the path where the exception
// carries one. Several codes may share a cause, as SQLITE_BUSY, SQLITE_LOCKED and a file system
// EWOULDBLOCK share BUSY.
constexpr const char* NO_SPACE = "на диске нет свободного места";
constexpr const char* IO = "ошибка чтения или записи на диске";
constexpr const char* BUSY = "файл занят другой программой";
constexpr const char* DAMAGED = "файл повреждён или не является журналом программы";
constexpr const char* NO_ACCESS = "нет доступа или разрешено только чтение";
constexpr const char* MISSING = "файл или папка не найдены";

TEST(ErrorText, EachSqliteCodeAndErrnoGivesItsCauseWithThePath) {
    struct Row {
        // A SQLite result code in the first table, an errno value in the second. The two
        // numberings overlap, so the same number means different things in each.
        int code;
        const char* expected;
    };
    const fs::path journal = "/data/journal.db";
    // The last row stands for codes without a wording of their own: SQLITE_CONSTRAINT is 19, and
    // the text falls back to a general one with that number.
    for (const Row& row : std::initializer_list<Row>{{SQLITE_FULL, NO_SPACE},
                                                     {SQLITE_IOERR, IO},
                                                     {SQLITE_BUSY, BUSY},
                                                     {SQLITE_LOCKED, BUSY},
                                                     {SQLITE_CORRUPT, DAMAGED},
                                                     {SQLITE_NOTADB, DAMAGED},
                                                     {SQLITE_CANTOPEN, NO_ACCESS},
                                                     {SQLITE_READONLY, NO_ACCESS},
                                                     {SQLITE_PERM, NO_ACCESS},
                                                     {SQLITE_CONSTRAINT, "ошибка базы данных (код 19)"}}) {
        // Rows can share an expected text, so the code is added to the failure output to tell them
        // apart.
        SCOPED_TRACE(row.code);
        const sqlite::Error error(row.code, sqlite3_errstr(row.code), journal);
        EXPECT_EQ(error_text(error), std::string(row.expected) + ": /data/journal.db");
        // The message "x" must not show up in the result, just as SQLite's English text does not
        // above. With no path given, the text ends at the cause.
        EXPECT_EQ(error_text(sqlite::Error(row.code, "x")), row.expected);  // no path known
    }
    // EXDEV plays the part of the unlisted code here: it falls back to the file system wording
    // with its number, 18.
    for (const Row& row : std::initializer_list<Row>{{ENOSPC, NO_SPACE},
                                                     {EIO, IO},
                                                     {EWOULDBLOCK, BUSY},
                                                     {EACCES, NO_ACCESS},
                                                     {EPERM, NO_ACCESS},
                                                     {EROFS, NO_ACCESS},
                                                     {ENOENT, MISSING},
                                                     {ENOTDIR, "на месте папки находится файл"},
                                                     {ELOOP, "ссылка на месте файла или петля из ссылок"},
                                                     {ENAMETOOLONG, "слишком длинное имя файла или пути"},
                                                     {EMFILE, "открыто слишком много файлов"},
                                                     {ENFILE, "открыто слишком много файлов"},
                                                     {ENXIO, "устройство не найдено или не подключено"},
                                                     {EXDEV, "ошибка файловой системы (код 18)"}}) {
        SCOPED_TRACE(row.code);
        const std::error_code code(row.code, std::generic_category());
        // The English step given to the exception is expected to vanish, leaving the cause and the
        // path.
        EXPECT_EQ(error_text(fs::filesystem_error("cannot create report file", "/r/a.csv", code)),
                  std::string(row.expected) + ": /r/a.csv");
        // EWOULDBLOCK and EAGAIN are the same number on Linux, so the cause has to be chosen by
        // the kind of exception as well. A plain system_error with it has a different text,
        // checked after the loop.
        if (row.code != EWOULDBLOCK) {
            EXPECT_EQ(error_text(std::system_error(row.code, std::system_category(), "getrandom")), row.expected);
        }
    }
    // Outside the file system EAGAIN is a shortage, not a lock.
    EXPECT_EQ(error_text(std::system_error(EAGAIN, std::generic_category(), "thread")), "системе не хватает ресурсов");
    // Where the system told SQLite more than "I/O error", that is the cause.
    EXPECT_EQ(error_text(sqlite::Error(SQLITE_IOERR, "disk I/O error", journal, ENOSPC)), std::string(NO_SPACE) + ": /data/journal.db");
    // SQLITE_CANTOPEN alone reads as NO_ACCESS in the table above; the ENOENT passed as the last
    // argument overrides that with MISSING.
    EXPECT_EQ(error_text(sqlite::Error(SQLITE_CANTOPEN, "unable to open", journal, ENOENT)), std::string(MISSING) + ": /data/journal.db");
    EXPECT_EQ(error_text(sqlite::Error(SQLITE_IOERR, "disk I/O error", journal, EIO)), std::string(IO) + ": /data/journal.db");
    // A refusal the program words itself (a trigger's RAISE) stays as it is.
    EXPECT_EQ(error_text(sqlite::Error(SQLITE_CONSTRAINT, "запись запрещена", journal)),
              "запись запрещена: /data/journal.db");
}

// A message in Russian is kept and put before the cause, while an English one is replaced by the
// cause. SerialError shows the exception to this: it carries EIO, yet its own message comes out
// unchanged, with no disk error text added.
TEST(ErrorText, KeepsTheProgramsOwnWordsAndDropsTheLibrarysEnglish) {
    const std::error_code code(EROFS, std::generic_category());
    EXPECT_EQ(error_text(fs::filesystem_error("не удалось создать папку данных", "/d", code)),
              std::string("не удалось создать папку данных: ") + NO_ACCESS + ": /d");
    // A filesystem_error with two paths, as from a rename, shows both, joined by an arrow from
    // source to target.
    EXPECT_EQ(error_text(fs::filesystem_error("cannot rename", "/d/a.tmp", "/d/a", code)),
              std::string(NO_ACCESS) + ": /d/a.tmp → /d/a");
    // A refusal with no error number behind it is said by its step alone.
    EXPECT_EQ(error_text(fs::filesystem_error("это не обычный файл", "/d/list.csv", std::error_code())),
              "это не обычный файл: /d/list.csv");
    // A kind derived from system_error speaks for itself.
    EXPECT_EQ(error_text(SerialError(EIO, "ошибка порта /dev/ttyUSB0: обрыв")), "ошибка порта /dev/ttyUSB0: обрыв");
    EXPECT_EQ(error_text(std::runtime_error("модем не ответил")), "модем не ответил");
    // An empty message would leave the operator with nothing to read, so a general text takes its
    // place.
    EXPECT_EQ(error_text(std::runtime_error("")), "неизвестная ошибка");
    // The thrown value is an int, not a std::exception, so there is no message to ask for. The
    // exception_ptr form must still return a text.
    EXPECT_EQ(error_text(std::make_exception_ptr(42)), "неизвестная ошибка");
    EXPECT_EQ(error_text(std::bad_alloc()), "недостаточно памяти");
    // Standard error keeps the original beside the translation.
    EXPECT_EQ(error_report(sqlite::Error(SQLITE_FULL, "database or disk is full", "/j.db")),
              std::string(NO_SPACE) + ": /j.db (database or disk is full)");
}

// Real failures of SQLite and of the file system, not made-up codes.
TEST(ErrorText, RealFailuresComeOutInRussian) {
    sms_test::TempDir temp;
    { std::ofstream(temp / "journal.db") << "this is no database, only text long enough to be read as a header"; }
    // SQLite may put off reading a file until a statement needs it, so opening alone might not
    // fail. The query forces the header to be read, and the try covers both steps.
    try {
        sqlite::Database db(temp / "journal.db", std::chrono::milliseconds(0));
        db.exec("SELECT * FROM sqlite_master");
        // FAIL returns from the test and by default does not throw, so the handler below sees just
        // the exception under test. Without this line an unexpected success would pass unnoticed.
        FAIL() << "a text file opened as a database";
    } catch (const std::exception& e) {
        EXPECT_EQ(error_text(e), std::string(DAMAGED) + ": " + (temp / "journal.db").string());
    }
    try {
        // Relies on journal.db still being the plain text file written above: a folder cannot be
        // made beneath a file, which gives the ENOTDIR wording.
        fs::create_directories(temp / "journal.db" / "Log");
        FAIL() << "a folder made under a file";
    } catch (const std::exception& e) {
        const std::string text = error_text(e);
        // rfind with position 0 can match only at the start, so this is a prefix test. The path
        // after the prefix is left unchecked.
        EXPECT_EQ(text.rfind("на месте папки находится файл: ", 0), 0u) << text;
    }
}

}  // namespace
}  // namespace sms_app
