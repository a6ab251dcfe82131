// Import of a 100,000-row two-column recipient list, as a workbook and as CSV,
// measured as the whole load_recipient_files call.
#include "sms_app/importers.hpp"

#include "tests/fakes/temp_dir.hpp"
#include "tests/fakes/xlsx_writer.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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
        layout.sheets = {{"Лист1", data}};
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

void BM_ImportXlsx100k(benchmark::State& state) {
    const std::vector<std::filesystem::path> paths{files().xlsx};
    for (auto _ : state) {
        auto result = load_recipient_files(paths);
        check(state, result);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ImportXlsx100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ImportCsv100k(benchmark::State& state) {
    const std::vector<std::filesystem::path> paths{files().csv};
    for (auto _ : state) {
        auto result = load_recipient_files(paths);
        check(state, result);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ImportCsv100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
