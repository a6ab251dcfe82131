// A serial line over termios: raw 8N1, no flow control, read and write
// time-outs. Safe to close from another thread while an exchange uses it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace sms_app {

// A failure of the serial line: the system's error number (0 when there is
// none) and a description. what() is the description alone, so it can be
// shown to the operator as it is.
class SerialError : public std::system_error {
public:
    SerialError(int error_number, const std::string& description);

    int error_number() const noexcept { return code().value(); }
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

class SerialPort {
public:
    static constexpr std::chrono::milliseconds READ_TIMEOUT{200};
    static constexpr std::chrono::seconds WRITE_TIMEOUT{5};

    // Opens and configures `device`; throws SerialError.
    SerialPort(const std::string& device, int baudrate);
    ~SerialPort();

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& device() const noexcept { return device_; }
    bool is_open() const noexcept { return !closed_.load(std::memory_order_acquire); }

    // Bytes waiting in the input queue.
    std::size_t in_waiting();
    // Up to `size` bytes; returns when they have all arrived or READ_TIMEOUT
    // has passed, with whatever arrived (possibly nothing).
    std::string read(std::size_t size);
    // Hands over every byte within WRITE_TIMEOUT or throws.
    void write(std::string_view data);
    // Waits until the written bytes have been transmitted.
    void drain();
    void reset_input_buffer();

    // Marks the port closed and wakes a thread waiting in read or write; every
    // later operation fails with EBADF. The descriptor itself is released by
    // the destructor, once nobody holds the port any more, so its number can
    // never be reused under an exchange that is still running.
    void close() noexcept;

private:
    void check_open() const;
    // Waits for `events` on the line until `deadline`; false on time-out.
    bool wait_for(short events, std::chrono::steady_clock::time_point deadline);

    std::string device_;
    int fd_ = -1;
    int wake_fd_ = -1;  // eventfd signalled by close()
    std::atomic<bool> closed_{false};
};

}  // namespace sms_app
