// Window figures: start-up with a large journal, import and rendering of a
// large recipient list, idle load and peak memory. Needs a display:
//   xvfb-run -a -s "-screen 0 1366x768x24" build/bench/startup_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <fstream>

#include "sms_app/gui.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;

namespace {

// A journal of `rows` sent messages in one batch, written in one transaction.
void fill_journal(const fs::path& data, int rows) {
    fs::create_directories(data);
    { sms_app::Journal journal(data / "journal.db"); }
    // The short-lived Journal above has been closed by now and has left the tables that this plain
    // connection inserts into.
    sqlite3* db = nullptr;
    sqlite3_open((data / "journal.db").c_str(), &db);
    // Without one enclosing transaction SQLite would commit every insert separately, and preparing
    // 100,000 rows would take far longer.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "INSERT INTO batches (batch_id, started_at, report_path) VALUES "
                 "('b1', '2026-01-01T10:00:00+03:00', '')",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO sms_log (batch_id, created_at, phone, message, status, modem, parts, name) "
                       "VALUES ('b1', '2026-01-01T10:00:00+03:00', ?, 'Здравствуйте, это проверка', "
                       "'Отправлено', '/dev/ttyUSB0', 1, 'Имя Фамилия')",
                       -1, &stmt, nullptr);
    for (int i = 0; i < rows; ++i) {
        const std::string phone = "+7900" + std::to_string(1000000 + i);
        // SQLITE_TRANSIENT makes SQLite take its own copy, since phone is destroyed at the end of
        // each pass.
        sqlite3_bind_text(stmt, 1, phone.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        // A stepped statement must be reset before it can take the next phone.
        sqlite3_reset(stmt);
    }
    // The statement is finalized before the close, because sqlite3_close refuses a connection that
    // still has open statements.
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The header and rows use a semicolon as delimiter, and the phones are distinct, from +79011000000
// on. The stream is closed as the function returns, so the whole file is on hand for the import.
fs::path write_recipients(const fs::path& dir, int rows) {
    const fs::path file = dir / "recipients.csv";
    std::ofstream out(file);
    out << "phone;name\n";
    for (int i = 0; i < rows; ++i) out << "+7901" << (1000000 + i) << ";Получатель " << i << "\n";
    return file;
}

void BM_StartupWithLargeJournal(benchmark::State& state) {
    sms_test::TempDir dir;
    fill_journal(dir.path() / "data", 100000);
    for (auto _ : state) {
        // The world is declared before the application that uses its services, so it is destroyed
        // after it.
        sms_test::FakeWorld world;
        sms_app::SmsApplication app(dir.path() / "data", world.services());
        // Start-up counts as finished only when Tk reports the main window as viewable, not when
        // the constructor returns.
        sms_test::pump_until(*app.tk, [&] { return app.tk->call_bool({"winfo", "viewable", "."}); });
        state.PauseTiming();
        app.tk->eval({"destroy", "."});
        // Timing resumes before the scope ends, so the destructors of app and world are part of
        // the figure.
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartupWithLargeJournal)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ImportAndRender100k(benchmark::State& state) {
    sms_test::TempDir dir;
    const fs::path file = write_recipients(dir.path(), 100000);
    sms_test::FakeWorld world;
    sms_app::SmsApplication app(dir.path() / "data", world.services());
    for (auto _ : state) {
        // The fake dialog is given its answer again before every import, so each pass picks the
        // same file.
        world.dialogs->files = {{file.string()}};
        app._import_file();
        // Tk puts off redrawing until it is idle; running the idle tasks here brings the rendering
        // into the measured time.
        app.tk->eval({"update", "idletasks"});
    }
    // The list is expected to hold 100,000 rows even after three passes, so an import that
    // appended would fail here too.
    if (app.recipients.size() != 100000) state.SkipWithError("import lost rows");
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // The peak belongs to the whole process, so benchmarks run earlier in it count as well.
    state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ImportAndRender100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Idle10s(benchmark::State& state) {
    sms_test::TempDir dir;
    sms_test::FakeWorld world;
    sms_app::SmsApplication app(dir.path() / "data", world.services());
    for (auto _ : state) {
        struct rusage before {}, after {};
        getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::seconds(10);
        // The real loop: block until the next event or timer.
        while (std::chrono::steady_clock::now() < end) app.tk->do_one_event(true);
        getrusage(RUSAGE_SELF, &after);
        // User and system time are added up, with microseconds turned into seconds.
        const auto cpu = [](const rusage& u) {
            return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
        };
        // The last blocking call may return after the ten seconds are up, so the real elapsed time
        // is the divisor: 0.05 s of processor time over 10 s gives 0.5 percent.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["cpu_percent"] = 100.0 * (cpu(after) - cpu(before)) / wall;
    }
}
BENCHMARK(BM_Idle10s)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
