/*
 * Starts a child with posix_spawn, then runs one poll loop that drains its two output pipes and
 * watches for its exit until a fixed deadline. Output passes from each pipe through one stack
 * buffer into the ProcessResult string that its Capture points at. UniqueFd, SpawnSetup and Child
 * release descriptors, spawn objects and the process when their scope ends, also when fail()
 * throws. Two orders matter: the parent drops its write ends before it reads, and the child's
 * group is killed before the child is reaped.
 */
#include "sms_app/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace sms_app {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of one descriptor; a negative value means empty. Moving leaves -1 in the source, so a
// descriptor is closed once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes the held descriptor before taking the new one, so `fd` must not be the number already
    // held.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// `code` is an error number, whether from errno or returned by a posix_spawn function; 0 means
// there is none and leaves `what` without a suffix.
[[noreturn]] void fail(ProcessError::Kind kind, int code, const std::string& what) {
    throw ProcessError(kind, code, what + (code ? std::string(": ") + std::strerror(code) : std::string()));
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec from the moment of creation: a program started by another thread cannot
    // inherit a write end and hold off end-of-file here.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(ProcessError::Kind::start, errno, "pipe2");
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owner of posix_spawn's attribute and file-action objects.
class SpawnSetup {
public:
    SpawnSetup() {
        if (int rc = posix_spawnattr_init(&attr_)) fail(ProcessError::Kind::start, rc, "posix_spawnattr_init");
        if (int rc = posix_spawn_file_actions_init(&actions_)) {
            // The destructor does not run when the constructor throws, so the attribute object is
            // released by hand.
            posix_spawnattr_destroy(&attr_);
            fail(ProcessError::Kind::start, rc, "posix_spawn_file_actions_init");
        }
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

// The started child. Until it is reaped, the destructor kills its process
// group and reaps it, so no exit path leaves a process or a zombie behind.
// The child is only observed (WNOWAIT) until then, which keeps its pid, and
// so the group id, from being reused while we may still signal the group.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {
        // On failure pidfd_ stays empty, and run_process checks for the child's end at short
        // intervals instead.
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) pidfd_.reset(static_cast<int>(fd));
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            kill_group();
            reap();
        }
    }

    int pidfd() const noexcept { return pidfd_.get(); }
    bool ended() const noexcept { return ended_; }

    // Notes, without reaping, whether the child has ended.
    bool check_ended() {
        if (ended_) return true;
        // Zeroed because waitid with WNOHANG also returns 0 when nothing has ended; si_pid then
        // differs from pid_.
        siginfo_t info{};
        int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        // ECHILD means there is no such child left to wait for. It counts as ended so that the
        // loop can finish; reap() then returns -1.
        if ((rc == 0 && info.si_pid == pid_) || (rc < 0 && errno == ECHILD)) ended_ = true;
        return ended_;
    }

    // Kills whatever is left of the child's group (helpers it started too).
    void kill_group() noexcept {
        // A negative pid addresses the group, whose id equals the child's pid because of the
        // setpgroup call in run_process.
        if (!reaped_) ::kill(-pid_, SIGKILL);
    }

    // The wait status, or -1 when someone else reaped the child already.
    int reap() noexcept {
        int status = 0;
        pid_t rc;
        while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        // Set even when waitpid failed, so the destructor neither signals nor waits again.
        reaped_ = true;
        pidfd_.reset();
        return rc == pid_ ? status : -1;
    }

private:
    pid_t pid_;
    UniqueFd pidfd_;
    bool ended_ = false;
    bool reaped_ = false;
};

// One output stream being read. An empty `fd` means end-of-file was reached; `text` is borrowed
// and must outlive the Capture.
struct Capture {
    UniqueFd fd;
    std::string* text;
    std::size_t cap;
    bool overflow = false;
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty() || argv.front().empty()) fail(ProcessError::Kind::start, ENOENT, "empty command");
    // Taken before the pipes and the spawn, so start-up counts towards the limit, and interrupted
    // polls do not extend it.
    const auto deadline = Clock::now() + options.timeout;

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Pipe out = make_pipe();
    Pipe err = make_pipe();

    SpawnSetup setup;
    auto check = [](int rc, const char* what) {
        if (rc != 0) fail(ProcessError::Kind::start, rc, what);
    };
    // The child performs these actions in the order added. The dup2 copies lose close-on-exec and
    // so survive the exec; closefrom must come last, as it closes the pipe descriptors being
    // copied.
    check(posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          "posix_spawn_file_actions_addopen");
    check(posix_spawn_file_actions_adddup2(setup.actions(), out.write_end.get(), STDOUT_FILENO),
          "posix_spawn_file_actions_adddup2");
    check(posix_spawn_file_actions_adddup2(setup.actions(), err.write_end.get(), STDERR_FILENO),
          "posix_spawn_file_actions_adddup2");
    // Descriptors another thread opened without close-on-exec stay with us.
    check(posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1),
          "posix_spawn_file_actions_addclosefrom_np");

    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    // Blocked and ignored signals are inherited across exec, so both are reset whatever the
    // calling thread has set.
    check(posix_spawnattr_setsigmask(setup.attr(), &no_signals), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setsigdefault(setup.attr(), &all_signals), "posix_spawnattr_setsigdefault");
    check(posix_spawnattr_setpgroup(setup.attr(), 0), "posix_spawnattr_setpgroup");
    // Without these flags the attribute values set above are ignored.
    check(posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                     POSIX_SPAWN_SETPGROUP),
          "posix_spawnattr_setflags");

    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ))
        fail(ProcessError::Kind::start, rc, "cannot start " + argv.front());
    Child child(pid);
    // While the parent held a write end, the pipes would never report end-of-file and the loop
    // would run into the deadline.
    out.write_end.reset();
    err.write_end.reset();

    ProcessResult result;
    Capture captures[2] = {{std::move(out.read_end), &result.out, options.max_stdout},
                           {std::move(err.read_end), &result.err, options.max_stderr}};
    char buffer[65536];

    // Read until both pipes are closed and the child has ended.
    for (;;) {
        // Both conditions are needed: a child can close its outputs and run on, and a helper can
        // hold a pipe open after the child has ended.
        const bool pipes_open = captures[0].fd || captures[1].fd;
        if (!pipes_open && child.check_ended()) break;

        auto now = Clock::now();
        if (now >= deadline) {
            child.kill_group();
            child.reap();
            fail(ProcessError::Kind::timeout, 0, "time-out running " + argv.front());
        }
        // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();

        pollfd fds[3];
        nfds_t n = 0;
        // Maps a poll entry to its index in captures, or -1 for the pidfd. With standard output
        // closed, slot[0] is 1.
        int slot[3];
        for (int i = 0; i < 2; ++i) {
            if (captures[i].fd) {
                fds[n] = {captures[i].fd.get(), POLLIN, 0};
                slot[n++] = i;
            }
        }
        // The cap keeps the value within int; with 90000 ms left, poll waits at most 60000 and the
        // next pass takes the rest.
        int wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
        // The pidfd of an ended child stays readable, so polling it further would make the loop
        // spin while a helper holds a pipe open.
        if (!child.ended()) {
            if (child.pidfd() >= 0) {
                fds[n] = {child.pidfd(), POLLIN, 0};
                slot[n++] = -1;
            } else {
                // Without a pidfd, look at the child now and then.
                wait_ms = std::min(wait_ms, 10);
            }
        }

        int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail(ProcessError::Kind::io, errno, "poll");
        }
        for (nfds_t k = 0; k < n; ++k) {
            // A hang-up counts too: the read below then returns what is left, or 0 at the end.
            if (fds[k].revents == 0) continue;
            if (slot[k] < 0) {
                child.check_ended();
                continue;
            }
            Capture& c = captures[slot[k]];
            ssize_t got = ::read(c.fd.get(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                fail(ProcessError::Kind::io, errno, "read");
            }
            if (got == 0) {
                c.fd.reset();
                continue;
            }
            // With a cap of 10, 8 bytes stored and 5 read, 2 are kept and overflow is set. Filling
            // the cap exactly is not an overflow.
            std::size_t room = c.cap - std::min(c.cap, c.text->size());
            std::size_t take = std::min(room, static_cast<std::size_t>(got));
            c.text->append(buffer, take);
            if (take < static_cast<std::size_t>(got)) c.overflow = true;
        }
        // Only standard output ends the run. Standard error is still drained past its cap, so the
        // child does not block on a full pipe.
        if (captures[0].overflow) {
            child.kill_group();
            child.reap();
            fail(ProcessError::Kind::output_limit, 0, "output too large from " + argv.front());
        }
        if (child.pidfd() < 0) child.check_ended();
    }

    // Helpers the child may have left running in its group go with it.
    child.kill_group();
    int status = child.reap();
    if (status == -1) fail(ProcessError::Kind::io, ECHILD, "exit status of " + argv.front() + " lost");
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.term_signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace sms_app
