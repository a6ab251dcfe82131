/*
 * Runs real shell commands through run_process and checks what comes back: captured output, exit
 * status or signal, or a ProcessError whose kind tells a failed start from a time-out or too much
 * output. Small wrappers start the scripts and reduce a failure to its kind. The time-out tests
 * also look in /proc, so that no child or helper is left running. The tests depend on Linux and
 * its usual command-line tools.
 */
#include "sms_app/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fakes/temp_dir.hpp"

namespace sms_app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using sms_test::TempDir;

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when no live process has this pid any more (gone, or a zombie that
// is no longer ours to reap).
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself contain spaces or brackets, so the search runs from the
    // end. The state letter is two characters on: in "12 (sh) Z" the bracket is at 6 and Z at 8.
    // An empty read counts as still alive.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls for about two seconds (200 * 10 ms), since a killed process may take a moment to
// disappear.
bool wait_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

ProcessResult sh(const std::string& script, const ProcessOptions& options = {}) {
    return run_process({"/bin/sh", "-c", script}, options);
}

ProcessError::Kind failure_kind(const std::vector<std::string>& argv, const ProcessOptions& options) {
    try {
        run_process(argv, options);
    } catch (const ProcessError& e) {
        return e.kind();
    }
    // Marks the test as failed; the value returned next only satisfies the signature.
    ADD_FAILURE() << "no ProcessError";
    return ProcessError::Kind::io;
}

TEST(ProcessTest, CapturesBothStreamsAndExitStatus) {
    auto r = sh("printf 'out text'; printf 'err text' >&2; exit 3");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.out, "out text");
    EXPECT_EQ(r.err, "err text");

    auto ok = sh("echo fine");
    EXPECT_TRUE(ok.success());
    EXPECT_EQ(ok.out, "fine\n");
}

TEST(ProcessTest, ArgumentsReachTheChildVerbatimWithoutAShell) {
    // "sh" becomes $0 and the other five become "$@". printf repeats its format for each, so the
    // empty argument shows up as "||".
    auto r = run_process({"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$(touch /x)", "*", "", "; exit 7"});
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "a b|$(touch /x)|*||; exit 7|");
}

TEST(ProcessTest, StandardInputIsTheNullDevice) {
    // cat sees end of file at once; with an open input it would wait and "end" would not be
    // printed.
    auto r = sh("cat; echo end");
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "end\n");
}

TEST(ProcessTest, ChildGetsOnlyTheThreeStandardDescriptors) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // $$ is the shell's own pid, so this lists the descriptors it was given. The one opened above
    // would survive exec unless the runner closes it.
    auto r = sh("ls /proc/$$/fd");
    ::close(leaked);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(ProcessTest, SignalDispositionsAndMaskAreReset) {
    // An ignored signal stays ignored across exec. Unless the runner restores the default, the
    // shell outlives its own SIGTERM and prints "survived".
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);
    auto r = sh("kill -TERM $$; echo survived");
    ::sigaction(SIGTERM, &old, nullptr);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.term_signal, SIGTERM);
    EXPECT_EQ(r.out, "");
}

TEST(ProcessTest, StartFailuresCarryTheErrorNumber) {
    TempDir dir;
    fs::path plain = dir.path() / "not-executable";
    // The temporary stream closes at the end of the statement, so the file is complete and no
    // longer open for writing when it is run.
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);

    struct Case {
        std::string path;
        int code;
    } cases[] = {{(dir.path() / "missing").string(), ENOENT}, {plain.string(), EACCES},
                 {dir.path().string(), EACCES}, {"", ENOENT}};
    for (const auto& c : cases) {
        try {
            run_process({c.path});
            ADD_FAILURE() << c.path << " started";
        } catch (const ProcessError& e) {
            EXPECT_EQ(e.kind(), ProcessError::Kind::start) << c.path;
            EXPECT_EQ(e.code(), c.code) << c.path;
        }
    }
}

TEST(ProcessTest, HangingChildIsKilledAndReapedAtTheTimeOut) {
    TempDir dir;
    fs::path pids = dir.path() / "pids";
    // The limit is far below the helper's 30 seconds, so a runner that merely waited would miss
    // the 5 s bound below.
    ProcessOptions options;
    options.timeout = 300ms;
    // The shell starts a helper that keeps the pipes open, then waits for it.
    std::string script = "sleep 30 & echo $$ $! > '" + pids.string() + "'; wait";

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_kind({"/bin/sh", "-c", script}, options), ProcessError::Kind::timeout);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 5s);
    EXPECT_GE(took, 300ms);

    std::istringstream in(read_text(pids));
    // Zero stays in place if the script never wrote its pids, and the assertions then stop the
    // test before waitpid or /proc is used with them.
    pid_t child = 0, helper = 0;
    in >> child >> helper;
    ASSERT_GT(child, 0);
    ASSERT_GT(helper, 0);
    // The child was reaped by the runner: it is no longer ours to wait for.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(process_gone(child));
    // The helper is not our child, so waitpid cannot tell its fate; its entry in /proc is polled
    // instead.
    EXPECT_TRUE(wait_gone(helper));
}

TEST(ProcessTest, TimeOutHoldsWhenTheChildClosesItsPipesOrDribbles) {
    ProcessOptions options;
    options.timeout = 300ms;
    // End of file on both pipes must not be taken for the end of the process.
    EXPECT_EQ(failure_kind({"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 30"}, options),
              ProcessError::Kind::timeout);
    // Output arrives every 50 ms, so the limit has to cover the whole run and not the pause
    // between reads.
    EXPECT_EQ(failure_kind({"/bin/sh", "-c", "while :; do printf x; sleep 0.05; done"}, options),
              ProcessError::Kind::timeout);
    // The child ends but a helper it left keeps standard output open.
    EXPECT_EQ(failure_kind({"/bin/sh", "-c", "sleep 30 & exit 0"}, options), ProcessError::Kind::timeout);
}

TEST(ProcessTest, ChildEndingWithClosedPipesIsNotATimeOut) {
    ProcessOptions options;
    options.timeout = 5s;
    // The pipes close about 0.2 s before the exit, and the status must still be collected.
    auto r = run_process({"/bin/sh", "-c", "exec >&- 2>&-; sleep 0.2; exit 4"}, options);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 4);
}

TEST(ProcessTest, OutputPastTheCapKillsTheChild) {
    ProcessOptions options;
    // yes never stops by itself, so only the cap of 1 MiB can end it before the time-out.
    options.max_stdout = 1 << 20;
    options.timeout = 20s;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_kind({"/usr/bin/yes", "flood"}, options), ProcessError::Kind::output_limit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(ProcessTest, OutputUpToTheCapIsKeptWhole) {
    ProcessOptions options;
    options.max_stdout = 1000000;
    // Exactly as many bytes as the cap allows: reaching the limit is not an error, passing it is.
    auto r = sh("head -c 1000000 /dev/zero | tr '\\000' a", options);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, std::string(1000000, 'a'));
}

TEST(ProcessTest, ChattyStandardErrorIsDrainedAndCapped) {
    ProcessOptions options;
    options.max_stderr = 1000;
    // Far more than a pipe holds, so without draining head would block and "done" would never
    // appear. Unlike standard output, the excess is dropped and the child runs on.
    auto r = sh("head -c 3000000 /dev/zero >&2; echo done", options);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.err.size(), 1000u);
}

}  // namespace
}  // namespace sms_app
