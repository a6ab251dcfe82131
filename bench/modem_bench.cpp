// AT exchanges and two-part sends against a fake modem that answers at once:
// the driver's own cost per exchange (goal: well under 1 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "sms_app/modem.hpp"
#include "tests/fakes/fake_at_modem.hpp"

namespace {

using sms_app::GsmModem;
using sms_app::testing::FakeAtModem;

void per_exchange(benchmark::State& state, double exchanges_per_iteration) {
    state.counters["per_exchange"] = benchmark::Counter(
        exchanges_per_iteration * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Command(benchmark::State& state) {
    FakeAtModem fake;
    GsmModem modem;
    modem.connect(fake.device());
    for (auto _ : state) benchmark::DoNotOptimize(modem.command("AT+CSQ"));
    per_exchange(state, 1);
}
BENCHMARK(BM_Command)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TwoPartSend(benchmark::State& state) {
    FakeAtModem fake;
    GsmModem modem;
    modem.connect(fake.device());
    const std::string text(100, 'x');  // two parts: AT+CMGS and PDU for each
    for (auto _ : state) benchmark::DoNotOptimize(modem.send_sms("+70001234567", text));
    per_exchange(state, 4);
}
BENCHMARK(BM_TwoPartSend)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
