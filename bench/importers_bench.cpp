// Import of a 100,000-row two-column recipient list, as a workbook and as CSV,
// measured as the whole load_recipient_files call, next to the floor of each:
// for the workbook, unpacking its sheet and shared strings with libzip into a
// buffer and nothing more; for CSV, reading the file and finding every line
// end. After the runs each import is printed as a ratio to its floor, and the
// most heap that one import held at once.
#include "sms_app/importers.hpp"

#include "tests/fakes/temp_dir.hpp"
#include "tests/fakes/xlsx_writer.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

// ---- heap accounting ------------------------------------------------------------
// Every operator new of the program is counted while `tracking` is on, so one
// import's peak can be read off; the import allocates on its helper threads
// too, hence the atomics. C allocations (libzip, zlib) are not seen; they are
// a few buffers of fixed size.
namespace {
std::atomic<bool> tracking{false};
std::atomic<std::ptrdiff_t> heap_now{0};
std::atomic<std::ptrdiff_t> heap_peak{0};

void* counted_alloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    if (tracking) {
        const auto now = heap_now += static_cast<std::ptrdiff_t>(malloc_usable_size(p));
        auto peak = heap_peak.load();
        while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}

void counted_free(void* p) {
    if (!p) return;
    if (tracking) heap_now -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace sms_app;
using namespace sms_app::xlsx_fixture;
using sms_test::TempDir;

constexpr int ROWS = 100000;

std::string phone(int i) { return std::to_string(79000000000LL + i); }
std::string name(int i) { return "Получатель " + std::to_string(i); }

struct Files {
    TempDir dir;
    std::filesystem::path xlsx = dir / "list.xlsx";
    std::filesystem::path csv = dir / "list.csv";

    Files() {
        BookLayout layout;
        layout.shared_strings = {"Телефон", "Имя"};
        std::string data = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>";
        std::string text = "\xEF\xBB\xBFТелефон;Имя\r\n";
        for (int i = 0; i < ROWS; ++i) {
            const std::string r = std::to_string(i + 2);
            layout.shared_strings.push_back(name(i));
            data += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + phone(i) + "</v></c><c r=\"B" + r +
                    "\" t=\"s\"><v>" + std::to_string(i + 2) + "</v></c></row>";
            text += phone(i) + ";" + name(i) + "\r\n";
        }
        // spreadsheet programs record the sheet's area, as here
        layout.sheets = {{"Лист1", data, "A1:B" + std::to_string(ROWS + 1)}};
        write_workbook(xlsx, layout);
        write_file(csv, text);
    }
};

Files& files() {
    static Files f;
    return f;
}

void check(benchmark::State& state, const RecipientImport& result) {
    if (result.recipients.size() != ROWS || !result.errors.empty()) state.SkipWithError("wrong import result");
}

// One more import outside the timed loop, with the heap counted.
void report_peak_heap(benchmark::State& state, const std::vector<std::filesystem::path>& paths) {
    heap_now = 0;
    heap_peak = 0;
    tracking = true;
    {
        auto result = load_recipient_files(paths);
        benchmark::DoNotOptimize(result);
    }
    tracking = false;
    state.counters["peak_heap_MiB"] = static_cast<double>(heap_peak) / (1 << 20);
}

void BM_ImportXlsx100k(benchmark::State& state) {
    const std::vector<std::filesystem::path> paths{files().xlsx};
    for (auto _ : state) {
        auto result = load_recipient_files(paths);
        check(state, result);
        benchmark::DoNotOptimize(result);
    }
    report_peak_heap(state, paths);
}
BENCHMARK(BM_ImportXlsx100k)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The workbook's floor: its sheet and shared strings unpacked into a buffer.
void BM_FloorXlsxInflate100k(benchmark::State& state) {
    const std::string path = files().xlsx.string();
    std::size_t bytes = 0;
    for (auto _ : state) {
        int error = 0;
        zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &error);
        if (!zip) {
            state.SkipWithError("zip_open");
            return;
        }
        bytes = 0;
        for (const char* part : {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}) {
            zip_stat_t st;
            zip_file_t* f = zip_fopen(zip, part, 0);
            if (!f || zip_stat(zip, part, 0, &st) != 0) {
                state.SkipWithError("zip_fopen");
                break;
            }
            std::string buffer(st.size, '\0');
            if (zip_fread(f, buffer.data(), buffer.size()) != static_cast<zip_int64_t>(buffer.size()))
                state.SkipWithError("zip_fread");
            zip_fclose(f);
            bytes += buffer.size();
            benchmark::DoNotOptimize(buffer.data());
        }
        zip_discard(zip);
    }
    state.counters["unpacked_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_FloorXlsxInflate100k)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

void BM_ImportCsv100k(benchmark::State& state) {
    const std::vector<std::filesystem::path> paths{files().csv};
    for (auto _ : state) {
        auto result = load_recipient_files(paths);
        check(state, result);
        benchmark::DoNotOptimize(result);
    }
    report_peak_heap(state, paths);
}
BENCHMARK(BM_ImportCsv100k)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The CSV floor: the file read into memory and every line end found.
void BM_FloorCsvLines100k(benchmark::State& state) {
    const std::string path = files().csv.string();
    std::size_t lines = 0;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            state.SkipWithError("open");
            return;
        }
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t have = 0;
        while (have < data.size()) {
            const ssize_t got = ::read(fd, data.data() + have, data.size() - have);
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        ::close(fd);
        lines = 0;
        const char* p = data.data();
        const char* end = p + have;
        while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            ++lines;
            p = static_cast<const char*>(nl) + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    if (lines != ROWS + 1) state.SkipWithError("wrong line count");
}
BENCHMARK(BM_FloorCsvLines100k)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// ---- ratios -----------------------------------------------------------------------

// Keeps the wall time per iteration of every run (each repetition) by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || failed(run) || run.iterations == 0) continue;
            const std::string name = run.run_name.function_name;
            times_[name].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Google Benchmark 1.8 replaced the flag error_occurred with skipped
    // (an error or a skip): Debian 12 has 1.7, Debian 13 1.9.
    static bool failed(const auto& run) {
        if constexpr (requires { run.skipped; }) return static_cast<bool>(run.skipped);
        else return run.error_occurred;
    }

    void print_ratio(const char* import, const char* floor) {
        const auto a = times_.find(import);
        const auto b = times_.find(floor);
        if (a == times_.end() || b == times_.end()) return;
        std::printf("%-18s %7.2f ms  floor %7.2f ms  ratio %5.2f (medians; minimums %.2f / %.2f ms, %.2f)\n",
                    import, median(a->second) * 1e3, median(b->second) * 1e3, median(a->second) / median(b->second),
                    min(a->second) * 1e3, min(b->second) * 1e3, min(a->second) / min(b->second));
    }

private:
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    static double min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.print_ratio("BM_ImportXlsx100k", "BM_FloorXlsxInflate100k");
    reporter.print_ratio("BM_ImportCsv100k", "BM_FloorCsvLines100k");
    benchmark::Shutdown();
    return 0;
}
