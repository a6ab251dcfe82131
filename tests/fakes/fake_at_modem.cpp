/*
 * Plays the modem's end of a pseudo-terminal from one background thread. The thread polls the
 * master side, cuts the incoming bytes into entries at CR or 0x1A, records each entry, builds a
 * reply for it and writes the reply back piece by piece. Tests change the script and read the
 * record from their own thread, so that state is kept under mutex_, while the master descriptor
 * has its own lock, master_mutex_. An eventfd wakes the polls when the fake stops or hangs up, and
 * changed_ wakes the timed waits.
 */
#include "tests/fakes/fake_at_modem.hpp"

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace sms_app::testing {

FakeReply FakeReply::ok(const std::string& body) {
    if (body.empty()) return now("\r\nOK\r\n");
    return now("\r\n" + body + "\r\n\r\nOK\r\n");
}

FakeAtModem::FakeAtModem() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
    device_ = name;
    // Raw mode is set before the driver can open the line. Otherwise the terminal would turn CR
    // into LF on input and echo replies back to the master, where run() would take them for
    // commands.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Nothing reads this counter, so a single write leaves it readable for good and later polls
    // see it at once.
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because run() uses the descriptors set up above.
    thread_ = std::thread([this] { run(); });
}

FakeAtModem::~FakeAtModem() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so that a waiter between testing its condition and going to sleep
        // cannot miss the notification below.
        stopping_ = true;
    }
    changed_.notify_all();
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    // The thread may be using the descriptors until it is joined, so they are closed only
    // afterwards.
    thread_.join();
    close_master();
    ::close(slave_);
    ::close(stop_fd_);
}

void FakeAtModem::set_echo(bool on) {
    std::lock_guard lock(mutex_);
    echo_ = on;
}

void FakeAtModem::set_unsolicited(bool on) {
    std::lock_guard lock(mutex_);
    unsolicited_ = on;
}

// run() looks at the flag once per turn of its loop. A poll already under way when reading is
// switched off can therefore still take one more batch of bytes.
void FakeAtModem::set_reading(bool on) {
    {
        std::lock_guard lock(mutex_);
        reading_ = on;
    }
    changed_.notify_all();
}

// A second call for the same command replaces the first reply. The key has no CR because
// reply_for() strips the terminator before the lookup.
void FakeAtModem::on(const std::string& command, FakeReply reply) {
    std::lock_guard lock(mutex_);
    table_[command] = std::move(reply);
}

void FakeAtModem::on_pdu(FakeReply reply) {
    std::lock_guard lock(mutex_);
    pdu_reply_ = std::move(reply);
}

void FakeAtModem::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Runs on the caller's thread. The master lock is held for one write call at a time, so these
// bytes may land between two pieces of a scripted reply.
void FakeAtModem::push(const std::string& bytes) { write_all(bytes); }

// Final for this object: the master is not reopened and the event stays set, so run() ends. Called
// by the test, or by answer() on the modem's own thread.
void FakeAtModem::hang_up() {
    close_master();
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

void FakeAtModem::close_master() {
    std::lock_guard lock(master_mutex_);
    if (master_ >= 0) ::close(master_);
    // The -1 makes a second call harmless, which the destructor needs after a hang_up(). It also
    // tells run() and write_all() that the line is gone.
    master_ = -1;
}

std::vector<std::string> FakeAtModem::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Entries ended by 0x1A are left out, and a bare CR shows up as an empty string.
std::vector<std::string> FakeAtModem::commands() const {
    std::vector<std::string> result;
    for (const std::string& entry : received())
        if (!entry.empty() && entry.back() == '\r') result.push_back(entry.substr(0, entry.size() - 1));
    return result;
}

void FakeAtModem::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

// Counts the entries held since the last clear_received(). Returns true at once if there are
// enough already, false when the time runs out first.
bool FakeAtModem::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool FakeAtModem::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    // True when the full delay has passed, false when the fake is stopping. Notifications for
    // other changes do not cut the delay short, since the condition is tested again.
    return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

bool FakeAtModem::write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        int fd;
        {
            std::lock_guard lock(master_mutex_);
            // Read afresh on each turn, since hang_up() may close the master while this loop waits
            // without the lock.
            fd = master_;
            if (fd < 0) return false;
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                // The descriptor does not block, so a write may take only part: of 100 bytes it
                // may accept 60, and the next turn offers the other 40.
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        }
        // The driver is not reading: wait for room, or for the end of the test.
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        ::poll(fds, 2, 50);
        if (fds[1].revents & POLLIN) return false;
    }
    return true;
}

// The first source with an answer wins: the handler, then the PDU reply or the command table, then
// the defaults below. The entry must not be empty; answer() passes it with its terminator.
FakeReply FakeAtModem::reply_for(const std::string& entry) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs with mutex_ free; a handler may then call on() or received()
        // without a deadlock.
        handler = handler_;
    }
    if (handler)
        if (auto reply = handler(entry)) return *reply;
    std::string text = entry.substr(0, entry.size() - 1);
    bool pdu = entry.back() == '\x1A';
    {
        std::lock_guard lock(mutex_);
        if (pdu && pdu_reply_) return *pdu_reply_;
        if (!pdu) {
            auto it = table_.find(text);
            if (it != table_.end()) return it->second;
        }
    }
    if (pdu) return FakeReply::ok("+CMGS: 1");
    // Only the prompt, with no OK: the exchange goes on with the PDU text, which arrives as a
    // separate entry ended by 0x1A.
    if (text.starts_with("AT+CMGS=")) return FakeReply::now("\r\n> ");
    if (text == "ATI") return FakeReply::ok("FakeCom\r\nFM-100\r\nRevision: 1.0");
    if (text == "AT+CSQ") return FakeReply::ok("+CSQ: 15,99");
    if (text == "AT+CPIN?") return FakeReply::ok("+CPIN: READY");
    if (text == "AT+CREG?") return FakeReply::ok("+CREG: 0,1");
    if (text.empty()) return FakeReply::silent();
    return FakeReply::ok();
}

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text. Both replacements used below contain the text
    // they replace, so starting again at the same place would never end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

FakeReply FakeAtModem::with_unsolicited(const std::string& entry, FakeReply reply) {
    static const char* const before[] = {"^RSSI:17", "^SRVST:2", "^MODE:5,4", "+CMTI: \"SM\",3", "RING",
                                         "^BOOT:20919263,0,0,0,75"};
    std::string first;
    {
        std::lock_guard lock(mutex_);
        // A silent reply stays silent and does not use up a code from the list.
        if (!unsolicited_ || reply.chunks.empty()) return reply;
        first = before[next_unsolicited_++ % std::size(before)];
    }
    // Joined to the first chunk, so the code shares that chunk's delay and write.
    reply.chunks.front().bytes = "\r\n" + first + "\r\n" + reply.chunks.front().bytes;
    for (FakeReply::Chunk& chunk : reply.chunks) {
        if (entry.starts_with("AT+CMGL")) {
            replace_all(chunk.bytes, "\r\n+CMGL:", "\r\n^SRVST:2\r\n+CMGL:");
            // This matches an empty listing too: with RING put in front, "\r\nOK\r\n" has become
            // "\r\nRING\r\n\r\nOK\r\n", which holds the pattern. Patterns are looked for within
            // one chunk, not across two.
            replace_all(chunk.bytes, "\r\n\r\nOK\r\n", "\r\n+CMTI: \"SM\",3\r\n\r\nOK\r\n");
        }
        if (chunk.bytes.ends_with("OK\r\n")) chunk.bytes += "\r\n^RSSI:17\r\n\r\n+CREG: 1\r\n";
    }
    return reply;
}

void FakeAtModem::answer(const std::string& entry) {
    bool echo;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is built, so wait_received() can return while a delayed reply
        // is still to come.
        received_.push_back(entry);
        echo = echo_;
    }
    changed_.notify_all();
    FakeReply reply = with_unsolicited(entry, reply_for(entry));
    if (echo && !write_all(entry)) return;
    for (const FakeReply::Chunk& chunk : reply.chunks) {
        if (chunk.delay.count() > 0 && !pause(chunk.delay)) return;
        if (!write_all(chunk.bytes)) return;
    }
    if (reply.hang_up) hang_up();
}

void FakeAtModem::run() {
    std::string pending;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return reading_ || stopping_; }))
                continue;
            if (stopping_) return;
        }
        int fd;
        {
            std::lock_guard lock(master_mutex_);
            fd = master_;
        }
        if (fd < 0) return;
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        int n = ::poll(fds, 2, 50);  // wakes now and then to see set_reading
        if (n == 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;
        char buffer[4096];
        ssize_t got;
        {
            // The lock was free during the poll, so the master is checked again before the read.
            std::lock_guard lock(master_mutex_);
            if (master_ < 0) return;
            got = ::read(master_, buffer, sizeof buffer);
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            // Nobody holds the slave side just now (EIO): wait a little.
            pause(std::chrono::milliseconds(5));
            continue;
        }
        for (ssize_t i = 0; i < got; ++i) {
            // Unfinished text stays in pending between reads: "AT+C" and then "SQ\r" make one
            // entry, while "AT\rATI\r" in one read makes two, answered in order. An LF after a CR
            // would begin the next entry.
            pending.push_back(buffer[i]);
            if (buffer[i] == '\r' || buffer[i] == '\x1A') {
                std::string entry;
                entry.swap(pending);
                answer(entry);
            }
        }
    }
}

}  // namespace sms_app::testing
