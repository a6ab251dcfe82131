/*
 * Drives a serial device through a non-blocking descriptor, with an eventfd beside it that lets
 * close() on one thread end a wait on another. Reading and writing try the system call first and
 * go to wait_for only when the port has nothing to give or take, so time limits and hang-ups are
 * mostly handled there. close() just sets a flag and signals the eventfd. Both descriptors stay
 * open until the destructor, so a call still running never touches a reused descriptor number; the
 * destructor itself must therefore run after such calls have returned.
 */
#include "sms_app/serial_port.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>

namespace sms_app {

namespace {

std::string error_text(int error_number) {
    return std::system_category().message(error_number);
}

// Termios takes its own B constants rather than plain numbers, so each rate needs a case: 115200
// gives B115200, while 14400 has none and throws EINVAL.
speed_t speed_constant(int baudrate) {
    switch (baudrate) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
        default:
            throw SerialError(EINVAL, "неподдерживаемая скорость порта: " + std::to_string(baudrate));
    }
}

// Owns a descriptor until it is handed over.
struct FdGuard {
    // Negative means nothing is owned, which covers both a failed open and a released descriptor.
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int result = fd;
        fd = -1;
        return result;
    }
};

// Gives a poll time-out from 0 to 60000: 0.2 ms left becomes 1, a passed deadline 0, and 90 s is
// cut to 60000. A caller must check the clock again after a time-out, since the cut can end the
// wait early.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Round up, so a wait never ends just before its deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

// The description is also kept apart because what() of std::system_error adds the system's text
// for the code to it.
SerialError::SerialError(int error_number, const std::string& description)
    : std::system_error(std::error_code(error_number, std::system_category()), description),
      description_(description) {}

SerialPort::SerialPort(const std::string& device, int baudrate) : device_(device) {
    // Looked up before the open, so an unsupported rate fails without touching the device.
    speed_t speed = speed_constant(baudrate);

    // The guards matter because a constructor that throws never runs ~SerialPort. O_NOCTTY keeps
    // the device from becoming the controlling terminal, and O_NONBLOCK keeps the open from
    // waiting for a carrier.
    FdGuard port{::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
    if (port.fd < 0) {
        // Copied at once, as building the message may change errno.
        int e = errno;
        throw SerialError(e, error_text(e));
    }
    termios tio{};
    if (::tcgetattr(port.fd, &tio) != 0) {
        int e = errno;
        throw SerialError(e, error_text(e));
    }
    ::cfmakeraw(&tio);
    // CSIZE is a mask of several bits, so it is cleared before CS8 is set. The result is 8 data
    // bits, no parity, one stop bit and no hardware flow control.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // With software flow control off, the XON and XOFF bytes pass as ordinary data.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    // With O_NONBLOCK this makes an empty read EAGAIN, so a read of 0 bytes
    // can only mean the device has gone (a hang-up); time-outs come from poll.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(port.fd, TCSANOW, &tio) != 0) {
        int e = errno;
        throw SerialError(e, error_text(e));
    }
    // Pseudo-terminals and some USB adapters have no modem-control lines.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(port.fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
        int e = errno;
        throw SerialError(e, error_text(e));
    }
    // Drops input that arrived before the settings took effect.
    if (::tcflush(port.fd, TCIFLUSH) != 0) {
        int e = errno;
        throw SerialError(e, error_text(e));
    }
    FdGuard wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (wake.fd < 0) {
        int e = errno;
        throw SerialError(e, error_text(e));
    }
    // Ownership moves only after the last step that can fail.
    fd_ = port.release();
    wake_fd_ = wake.release();
}

SerialPort::~SerialPort() {
    // Output still queued for a stalled device would make close() wait for
    // the driver's closing delay (often 30 s); nobody will read it any more.
    ::tcflush(fd_, TCOFLUSH);
    ::close(fd_);
    ::close(wake_fd_);
}

// Only the first call signals. The flag is set before the write, so a woken waiter finds it; the
// eventfd is never read, so it stays readable and wakes every later poll too.
void SerialPort::close() noexcept {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    std::uint64_t one = 1;
    // Cannot fail in a way that matters: a full counter is still readable.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void SerialPort::check_open() const {
    if (closed_.load(std::memory_order_acquire)) throw SerialError(EBADF, "порт " + device_ + " закрыт");
}

// True means the caller should retry its system call, false that the deadline has passed. A closed
// port, a lost device or a poll error throws.
bool SerialPort::wait_for(short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        check_open();
        pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
        int n = ::poll(fds, 2, remaining_ms(deadline));
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            throw SerialError(e, "ошибка ожидания порта " + device_ + ": " + error_text(e));
        }
        // Comes before the result is examined, so a wake-up by close() is reported as a closed
        // port and not taken for readiness.
        check_open();
        if (n == 0) {
            // A zero result may come from the 60 s cap, so the clock decides.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            throw SerialError(EIO, "устройство " + device_ + " отключено");
        return true;
    }
}

// Counts the bytes already received but not yet read, without waiting.
std::size_t SerialPort::in_waiting() {
    check_open();
    int count = 0;
    if (::ioctl(fd_, FIONREAD, &count) != 0) {
        int e = errno;
        throw SerialError(e, "ошибка порта " + device_ + ": " + error_text(e));
    }
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

// Returns at most `size` bytes, and fewer, even none, when the time runs out: asked for 10 with 4
// received, it returns those 4 at the deadline. One deadline covers the whole call but is
// consulted only when the input queue is empty.
std::string SerialPort::read(std::size_t size) {
    std::string result;
    auto deadline = std::chrono::steady_clock::now() + READ_TIMEOUT;
    while (result.size() < size) {
        // Steady input may never lead to wait_for, so closing has to be noticed here as well.
        check_open();
        char buffer[4096];
        std::size_t want = size - result.size();
        if (want > sizeof buffer) want = sizeof buffer;
        ssize_t n = ::read(fd_, buffer, want);
        if (n > 0) {
            result.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) throw SerialError(EIO, "устройство " + device_ + " отключено");
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (!wait_for(POLLIN, deadline)) break;
            continue;
        }
        int e = errno;
        if (e == EIO) throw SerialError(e, "устройство " + device_ + " отключено");
        throw SerialError(e, "ошибка чтения из порта " + device_ + ": " + error_text(e));
    }
    return result;
}

// Returns once the driver has accepted all the bytes, which may still be queued; drain() waits for
// them to leave. After a time-out, part of the data may already have been sent.
void SerialPort::write(std::string_view data) {
    auto deadline = std::chrono::steady_clock::now() + WRITE_TIMEOUT;
    while (!data.empty()) {
        check_open();
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n > 0) {
            // The driver may take only part, so the rest is offered again in the next round.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN) {
            if (!wait_for(POLLOUT, deadline))
                throw SerialError(ETIMEDOUT, "запись в порт " + device_ + " не завершилась вовремя");
            continue;
        }
        int e = errno;
        if (e == EIO) throw SerialError(e, "устройство " + device_ + " отключено");
        throw SerialError(e, "ошибка записи в порт " + device_ + ": " + error_text(e));
    }
}

void SerialPort::drain() {
    // tcdrain alone has no time limit and is not woken by close(): a stalled
    // USB modem would hold the exchange (and the modem's lock) for ever. So
    // wait for the output queue to empty, bounded by the write time-out, and
    // only then let tcdrain finish the last character.
    const auto deadline = std::chrono::steady_clock::now() + WRITE_TIMEOUT;
    for (;;) {
        check_open();
        int queued = 0;
        // A driver that cannot report its queue is no error here; the loop ends and tcdrain does
        // the waiting.
        if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
        if (std::chrono::steady_clock::now() >= deadline)
            throw SerialError(ETIMEDOUT, "запись в порт " + device_ + " не завершилась вовремя");
        // Serves as a 2 ms pause between queue checks that close() can cut short; check_open in
        // the next round then throws.
        pollfd wake{wake_fd_, POLLIN, 0};
        if (::poll(&wake, 1, 2) < 0 && errno != EINTR) {
            int e = errno;
            throw SerialError(e, "ошибка ожидания порта " + device_ + ": " + error_text(e));
        }
    }
    check_open();
    while (::tcdrain(fd_) != 0) {
        if (errno == EINTR) {
            check_open();
            continue;
        }
        int e = errno;
        if (e == EIO) throw SerialError(e, "устройство " + device_ + " отключено");
        throw SerialError(e, "ошибка порта " + device_ + ": " + error_text(e));
    }
}

// Discards received bytes not yet read and leaves queued output alone; bytes arriving afterwards
// are still delivered.
void SerialPort::reset_input_buffer() {
    check_open();
    if (::tcflush(fd_, TCIFLUSH) != 0) {
        int e = errno;
        if (e == EIO) throw SerialError(e, "устройство " + device_ + " отключено");
        throw SerialError(e, "ошибка порта " + device_ + ": " + error_text(e));
    }
}

}  // namespace sms_app
