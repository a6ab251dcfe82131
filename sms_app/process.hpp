// Runs a child program from an argument vector (no shell) with standard input
// from /dev/null, captures its standard output and error, and kills it when a
// time limit runs out. No child or descriptor outlives the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace sms_app {

class ProcessError : public std::runtime_error {
public:
    enum class Kind {
        start,         // the program could not be started (errno in code())
        io,            // poll/read on the pipes failed (errno in code())
        timeout,       // killed because the time limit ran out
        output_limit,  // killed because standard output grew past its cap
    };

    ProcessError(Kind kind, int code, const std::string& what)
        : std::runtime_error(what), kind_(kind), code_(code) {}

    Kind kind() const noexcept { return kind_; }
    int code() const noexcept { return code_; }

private:
    Kind kind_;
    int code_;
};

struct ProcessOptions {
    std::chrono::milliseconds timeout{8000};
    // Past this much standard output the child is killed (ProcessError).
    std::size_t max_stdout = 4 * 1024 * 1024;
    // Standard error past this much is read and dropped.
    std::size_t max_stderr = 64 * 1024;
};

struct ProcessResult {
    bool exited = false;  // ended by exit(); otherwise by a signal
    int exit_code = 0;    // when exited
    int term_signal = 0;  // when not exited
    std::string out;
    std::string err;

    bool success() const noexcept { return exited && exit_code == 0; }
};

// argv[0] is the program's path; it is not searched on PATH. The child gets
// the program's environment and working directory, its own process group,
// default signal handling and no descriptor other than 0, 1 and 2. Returns
// when the child has ended and both pipes are closed; on time-out or
// oversized output the child's group is killed and the child reaped before
// ProcessError is thrown.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace sms_app
