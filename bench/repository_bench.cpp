// Journal speed on large journals: writing rows, matching replies, the
// shutdown archive and the full export.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sms_app/repository.hpp"
#include "sms_app/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using sms_app::Journal;

// Times four journal operations, each in its own temporary directory that is removed at the end.
// BM_Add writes its rows through the journal itself; the others let fill insert them by plain SQL
// over a second connection. The Journal must be constructed before fill runs, because fill inserts
// into tables it does not create. Filling stays outside the timed loop, or is done with the timer
// paused.
const char* MESSAGE =
    "Здравствуйте, Иван Петрович! Напоминаем о собрании жильцов в четверг в 19:00. "
    "Ответьте ДА, если придёте.";

fs::path make_dir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and then holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "journal_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

// `rows` sent rows awaiting a reply, over `batches` mailings one after the
// other and `modems` modems, phones 79000000001 on.
void fill(const fs::path& db_path, std::int64_t rows, std::int64_t batches, std::int64_t modems) {
    sms_app::sqlite::Database db(db_path, std::chrono::seconds(10));
    // The recursive query numbers the rows from 0, and integer division spreads them evenly over
    // the batches: with 200,000 rows and 100 batches, row 1999 is in batch0000 and row 2000 in
    // batch0001. The times wrap after a day, so row 86400 carries the same stamp as row 0.
    sms_app::sqlite::Statement(
        db,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
        "INSERT INTO sms_log (batch_id, created_at, phone, message, status, modem, parts, error, "
        "confirmation, name) "
        "SELECT printf('batch%04d', i * ?2 / ?1), "
        "printf('2024-05-01T%02d:%02d:%02d+03:00', i / 3600 % 24, i / 60 % 60, i % 60), "
        "printf('7%010d', 9000000001 + i), ?3, 'Отправлено', printf('/dev/ttyUSB%d', i % ?4), 2, '', "
        "'Нет ответа', 'Иван Петров' FROM n")
        .bind_all(rows, batches, MESSAGE, modems)
        .run();
    sms_app::sqlite::Statement(
        db,
        "INSERT INTO batches (batch_id, started_at, report_path) "
        "SELECT DISTINCT batch_id, '2024-05-01T00:00:00+03:00', '' FROM sms_log")
        .run();
    db.commit();
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB. It is the highest value since the process began and does not
    // fall when memory is released.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Add(benchmark::State& state) {
    const fs::path dir = make_dir();
    Journal journal(dir / "journal.db");
    std::int64_t i = 0;
    for (auto _ : state) {
        journal.add("batch", "7900" + std::to_string(1000000 + i++), MESSAGE, sms_app::STATUS_SENT,
                    "/dev/ttyUSB0", 2, "", true, "Иван Петров");
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_Add)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// Replies against 200,000 awaiting rows on one modem, in 100 mailings.
// Argument 0: a reply from a number that got no message (every row is
// looked at); 1: a reply to a message 100,000 rows back; 2: a reply to a
// message of the latest mailing.
void BM_ProcessIncoming(benchmark::State& state) {
    const bool known = state.range(0) != 0;
    // A mailing here has 2000 rows, so going back 1000 starts in the middle of the latest one.
    const std::int64_t back = state.range(0) == 1 ? 100000 : 1000;
    const fs::path dir = make_dir();
    Journal journal(dir / "journal.db");
    fill(journal.path(), 200000, 100, 1);
    std::int64_t i = 0;
    for (auto _ : state) {
        // The number is that of row 200000 - back - i with 8 in place of the leading 7: for back
        // 1000 the first reply comes from 89000199001, which is row 199000. Stepping back one row
        // each time gives every reply a row that has not been answered yet.
        const std::string phone = known ? "8" + std::to_string(9000000001 + 200000 - back - i) : "79990000000";
        const auto match = journal.process_incoming("/dev/ttyUSB0", std::to_string(i), phone, "ДА",
                                                    "2024-05-02T10:00:00+03:00");
        if (known != match.has_value()) state.SkipWithError("unexpected match result");
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(dir);
}
BENCHMARK(BM_ProcessIncoming)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SaveReportsAndClear(benchmark::State& state) {
    const fs::path dir = make_dir();
    Journal journal(dir / "journal.db");
    for (auto _ : state) {
        // The journal is refilled for each pass, and the old Log directory is removed so that the
        // file count below covers the last pass alone.
        state.PauseTiming();
        fs::remove_all(dir / "Log");
        fill(journal.path(), 200000, 100, 4);
        state.ResumeTiming();
        journal.save_reports_and_clear(dir / "Log");
    }
    state.counters["files"] = static_cast<double>(
        std::distance(fs::directory_iterator(dir / "Log"), fs::directory_iterator()));
    fs::remove_all(dir);
}
BENCHMARK(BM_SaveReportsAndClear)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ExportCsv(benchmark::State& state) {
    const fs::path dir = make_dir();
    Journal journal(dir / "journal.db");
    fill(journal.path(), 1000000, 100, 4);
    // Filling has already raised the peak, so only the rise from this reading to the later one can
    // be put down to the export.
    const double before = peak_rss_mb();
    for (auto _ : state) journal.export_csv(dir / "export.csv");
    state.counters["peak_rss_MB_before"] = before;
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["file_MB"] = static_cast<double>(fs::file_size(dir / "export.csv")) / 1048576.0;
    fs::remove_all(dir);
}
BENCHMARK(BM_ExportCsv)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
