// The program's own cost of a mailing and of a reply poll, with modems that
// answer at once, so everything measured is the window's, the workers' and
// the journal's work. Needs a display:
//   xvfb-run -a -s "-screen 0 1366x768x24" build/bench/gui_mailing_bench
//
// BM_Mailing10kOver8Modems: 10,000 recipients over 8 modems connected through
// the window's connect path, started from the window and run by the real
// send worker, journal and drain. Reports wall and CPU time per message, the
// longest single step of the window's event loop while the mailing ran (a
// drain pass, the final one with the journal view, statistics and summary,
// or a timer tick such as the status poll's table rebuild, which reads the
// journal while the modem threads write it), the number of steps over 50 ms,
// the longest step after the mailing until the status query that its end
// started has been shown (status_pass_ms: the pass that handles the query's
// events), and the peak memory.
//
// BM_ReplyPoll200Of10k: one reply poll, started by the window's tick, whose
// modem holds 200 replies to a 10,000-message mailing: the matching, the
// report rewrite, the deletion, and the window's handling of the 200 events.
// Reports the longest single step of the window's event loop, the poll
// thread's time from the tick to the deletion (poll_thread_ms) and how it
// splits: the journal matching of the 200 messages (match_ms), the report
// rewrite (report_ms), marking the messages reported and deleting them
// (mark_delete_ms), and how much of each stage the poll thread spent in
// fsync and fdatasync (match_sync_ms, report_sync_ms, mark_delete_sync_ms;
// syncs: the number of calls, the journal's commits and the report's own),
// and the poll thread's processor time from the fetch to the deletion
// (poll_cpu_ms): the rest of its time it waits.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>

#include "sms_app/gui.hpp"
#include "sms_app/incoming.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where the reply poll thread's time goes, taken without touching the
// program: its worker runs its stages in a fixed order, so the calls that
// begin each mark the boundaries. The modem's fetch begins the matching, the
// report's flock (the only flock of the run; the journal locks with fcntl)
// begins the rewrite, the first sync after the report's rename (the folder's)
// ends it, and the modem's delete ends the marking. The file calls are
// defined here, in front of the C library's, which they then call; they
// record only while a poll is measured and only off the window thread.
namespace poll_probe {

struct Marks {
    Clock::time_point fetched, locked, renamed, synced_after_rename;
    double match_sync_ms = 0, report_sync_ms = 0, mark_delete_sync_ms = 0;
    int syncs = 0;
    double cpu_at_fetch_ms = 0, cpu_at_delete_ms = 0;
};

// Processor time of the calling thread.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::atomic<bool> active{false};
std::thread::id window_thread;
std::mutex mutex;
Marks marks;

bool recording() { return active.load() && std::this_thread::get_id() != window_thread; }

void start() {
    {
        std::lock_guard lock(mutex);
        marks = {};
    }
    window_thread = std::this_thread::get_id();
    active = true;
}

Marks stop() {
    active = false;
    std::lock_guard lock(mutex);
    return marks;
}

template <class Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int timed_sync(int (*sync)(int), int fd) {
    if (!recording()) return sync(fd);
    const auto t0 = Clock::now();
    const int result = sync(fd);
    const auto t1 = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    std::lock_guard lock(mutex);
    ++marks.syncs;
    if (marks.locked == Clock::time_point{}) {
        marks.match_sync_ms += ms;
    } else if (marks.synced_after_rename == Clock::time_point{}) {
        marks.report_sync_ms += ms;
        if (marks.renamed != Clock::time_point{}) marks.synced_after_rename = t1;
    } else {
        marks.mark_delete_sync_ms += ms;
    }
    return result;
}

}  // namespace poll_probe

extern "C" int fsync(int fd) {
    static const auto sync = poll_probe::real<int (*)(int)>("fsync");
    return poll_probe::timed_sync(sync, fd);
}

extern "C" int fdatasync(int fd) {
    static const auto sync = poll_probe::real<int (*)(int)>("fdatasync");
    return poll_probe::timed_sync(sync, fd);
}

extern "C" int flock(int fd, int operation) noexcept {
    static const auto lock = poll_probe::real<int (*)(int, int)>("flock");
    if (poll_probe::recording()) {
        std::lock_guard guard(poll_probe::mutex);
        if (poll_probe::marks.locked == Clock::time_point{}) poll_probe::marks.locked = Clock::now();
    }
    return lock(fd, operation);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static const auto move = poll_probe::real<int (*)(const char*, const char*)>("rename");
    const int result = move(from, to);
    if (poll_probe::recording()) {
        std::lock_guard guard(poll_probe::mutex);
        if (poll_probe::marks.renamed == Clock::time_point{}) poll_probe::marks.renamed = Clock::now();
    }
    return result;
}

namespace {

constexpr int RECIPIENTS = 10000;

// A modem that answers every exchange at once.
class InstantModem : public sms_app::Modem {
public:
    explicit InstantModem(std::string name) : _name(std::move(name)) {}
    std::string port() const override { return _name; }
    std::string identity() const override { return "Мгновенный модем"; }
    bool connected() const override { return _connected; }
    std::string connect(const std::string&, int) override {
        _connected = true;
        return identity();
    }
    void disconnect() override { _connected = false; }
    sms_app::ModemStatus status_info() override { return {identity(), "Готова", "Сеть доступна", "100%"}; }
    std::string signal_quality() override { return "100%"; }
    int send_sms(const std::string&, const std::string&, const Progress&) override { return 1; }
    std::vector<sms_app::IncomingSms> fetch_incoming_sms(int limit) override {
        std::lock_guard lock(_mutex);
        std::vector<sms_app::IncomingSms> out = inbox;
        if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
        if (poll_probe::recording()) {
            std::lock_guard guard(poll_probe::mutex);
            poll_probe::marks.fetched = Clock::now();
            poll_probe::marks.cpu_at_fetch_ms = poll_probe::thread_cpu_ms();
        }
        return out;
    }
    int delete_sms(const std::vector<std::string>& ids) override {
        std::lock_guard lock(_mutex);
        std::erase_if(inbox, [&](const sms_app::IncomingSms& sms) {
            return std::find(ids.begin(), ids.end(), sms.message_id) != ids.end();
        });
        deleted_at = Clock::now();
        if (poll_probe::recording()) {
            std::lock_guard guard(poll_probe::mutex);
            poll_probe::marks.cpu_at_delete_ms = poll_probe::thread_cpu_ms();
        }
        return static_cast<int>(ids.size());
    }
    int cleanup_sent_sms(const std::vector<SentMessage>&, const std::string&, const std::string&) override {
        return 0;
    }

    void deliver(std::vector<sms_app::IncomingSms> messages) {
        std::lock_guard lock(_mutex);
        inbox = std::move(messages);
    }
    Clock::time_point last_deletion() {
        std::lock_guard lock(_mutex);
        return deleted_at;
    }

private:
    std::string _name;
    std::atomic<bool> _connected{false};
    std::mutex _mutex;
    std::vector<sms_app::IncomingSms> inbox;
    Clock::time_point deleted_at;
};

std::string phone_of(int i) { return "+7901" + std::to_string(1000000 + i); }

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A window with `modems` instant modems listed as serial ports, all
// connected through the connect button's handler, and the recipients
// imported from a file.
struct Bench {
    explicit Bench(int modems) {
        for (int i = 0; i < modems; ++i) {
            const std::string device = "/dev/ttyBENCH" + std::to_string(i);
            world.ports.push_back({device, device + " — Последовательный порт"});
        }
        sms_app::Services services = world.services();
        services.make_modem = [this](const std::string&) {
            std::lock_guard lock(made_mutex);
            made.push_back(std::make_shared<InstantModem>("/dev/ttyBENCH" + std::to_string(made.size())));
            return made.back();
        };
        app = std::make_unique<sms_app::SmsApplication>(dir.path() / "data", services);
        for (const auto& port : world.ports) {
            app->tk->set_var(app->port_var, port.label);
            app->_toggle_connection();
            sms_test::pump_until(*app->tk, [&] { return app->connecting_modems.empty(); });
        }
        if (app->modems.size() != static_cast<std::size_t>(modems)) std::abort();

        const fs::path list = dir.path() / "recipients.csv";
        {
            std::ofstream out(list);
            out << "phone;name\n";
            for (int i = 0; i < RECIPIENTS; ++i) out << phone_of(i) << ";Получатель " << i << "\n";
        }
        world.dialogs->files = {{list.string()}};
        app->_import_file();
        if (app->recipients.size() != static_cast<std::size_t>(RECIPIENTS)) std::abort();
        app->tk->eval({app->message_text, "insert", "1.0",
                       "Здравствуйте, {имя}! Напоминаем о собрании в четверг. Ответьте ДА, если придёте."});
    }

    // The longest single step of the event loop, and the number of steps
    // over 50 ms, of one stretch of pumping.
    struct Steps {
        double longest = 0;
        int slow = 0;
        void pump_while(sms_app::SmsApplication& app, const std::function<bool()>& condition) {
            while (condition()) {
                const auto t0 = Clock::now();
                const bool handled = app.tk->do_one_event(false);
                const double step = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                longest = std::max(longest, step);
                if (step > 50) ++slow;
                if (!handled) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    };

    // Starts a mailing from the window and runs the event loop until it has
    // ended (`during`), then until the status query that its end started
    // has answered (`after`: the pass that handles the query's events).
    struct MailingSteps {
        Steps during, after;
    };
    MailingSteps run_mailing() {
        // As an operator would: the status query that the connection or the
        // previous mailing started has answered.
        sms_test::pump_until(*app->tk, [&] { return !app->modem_status_poll_running; });
        world.dialogs->yes_no = {true};
        app->_start_sending();
        if (!app->sending) std::abort();
        MailingSteps steps;
        steps.during.pump_while(*app, [&] { return app->sending; });
        steps.after.pump_while(*app, [&] { return app->modem_status_poll_running || !app->events->empty(); });
        return steps;
    }

    sms_test::TempDir dir;
    sms_test::FakeWorld world;
    std::mutex made_mutex;
    std::vector<std::shared_ptr<InstantModem>> made;
    std::unique_ptr<sms_app::SmsApplication> app;
};

void BM_Mailing10kOver8Modems(benchmark::State& state) {
    Bench bench(8);
    double longest = 0, longest_after = 0, cpu = 0, wall = 0;
    int runs = 0, slow_steps = 0;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        const auto steps = bench.run_mailing();
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
        cpu += cpu_seconds() - cpu0;
        longest = std::max(longest, steps.during.longest);
        longest_after = std::max(longest_after, steps.after.longest);
        slow_steps += steps.during.slow;
        ++runs;
        if (bench.app->journal->batch_stats(bench.app->current_batch_id).sent() != RECIPIENTS)
            state.SkipWithError("the mailing lost messages");
    }
    state.counters["wall_ms_per_msg"] = wall * 1000.0 / (runs * RECIPIENTS);
    state.counters["cpu_ms_per_msg"] = cpu * 1000.0 / (runs * RECIPIENTS);
    state.counters["longest_step_ms"] = longest;
    state.counters["steps_over_50ms"] = static_cast<double>(slow_steps) / runs;
    state.counters["status_pass_ms"] = longest_after;
    state.counters["peak_MB"] = peak_rss_mb();
}
BENCHMARK(BM_Mailing10kOver8Modems)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ReplyPoll200Of10k(benchmark::State& state) {
    Bench bench(1);
    auto& app = *bench.app;
    double worker = 0, total = 0, longest = 0, match = 0, report = 0, mark_delete = 0;
    double match_sync = 0, report_sync = 0, mark_delete_sync = 0, poll_cpu = 0;
    int runs = 0, syncs = 0;
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh mailing of 10,000 messages whose first 200 recipients reply.
        bench.run_mailing();
        std::vector<sms_app::IncomingSms> replies;
        const std::string at = sms_app::local_iso_text(std::chrono::system_clock::now() + std::chrono::minutes(1));
        for (int i = 0; i < 200; ++i)
            replies.push_back({std::to_string(runs * 1000 + i + 1) + ":" + at, phone_of(i * 50), "ДА", at});
        bench.made[0]->deliver(std::move(replies));
        sms_test::pump_until(*app.tk, [&] { return !app.reply_poll_running; });
        state.ResumeTiming();

        poll_probe::start();
        const auto t0 = Clock::now();
        app._reply_poll_tick();
        if (!app.reply_poll_running) std::abort();
        while (app.reply_poll_running || !app.events->empty()) {
            const auto s0 = Clock::now();
            const bool handled = app.tk->do_one_event(false);
            longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
            if (!handled) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        total += ms(t0, Clock::now());
        const auto marks = poll_probe::stop();
        const auto deleted = bench.made[0]->last_deletion();
        if (marks.fetched == Clock::time_point{} || marks.locked < marks.fetched ||
            marks.synced_after_rename < marks.locked || deleted < marks.synced_after_rename)
            state.SkipWithError("the poll's stages were not seen in their order");
        worker += ms(t0, deleted);
        match += ms(marks.fetched, marks.locked);
        report += ms(marks.locked, marks.synced_after_rename);
        mark_delete += ms(marks.synced_after_rename, deleted);
        match_sync += marks.match_sync_ms;
        report_sync += marks.report_sync_ms;
        mark_delete_sync += marks.mark_delete_sync_ms;
        syncs += marks.syncs;
        poll_cpu += marks.cpu_at_delete_ms - marks.cpu_at_fetch_ms;
        ++runs;
        if (app.journal->batch_stats(app.current_batch_id).replied() != 200) state.SkipWithError("replies lost");
    }
    state.counters["longest_step_ms"] = longest;
    state.counters["poll_and_window_ms"] = total / runs;
    state.counters["poll_thread_ms"] = worker / runs;
    state.counters["match_ms"] = match / runs;
    state.counters["report_ms"] = report / runs;
    state.counters["mark_delete_ms"] = mark_delete / runs;
    state.counters["match_sync_ms"] = match_sync / runs;
    state.counters["report_sync_ms"] = report_sync / runs;
    state.counters["mark_delete_sync_ms"] = mark_delete_sync / runs;
    state.counters["syncs"] = static_cast<double>(syncs) / runs;
    state.counters["poll_cpu_ms"] = poll_cpu / runs;
    state.counters["peak_MB"] = peak_rss_mb();
}
BENCHMARK(BM_ReplyPoll200Of10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
