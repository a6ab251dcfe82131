// A scripted AT-command modem on a pseudo-terminal. The driver under test
// opens device(); a thread on the master side records every command (cut at
// CR, and at Ctrl-Z for PDU text) and plays the reply scripted for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sms_app::testing {

struct FakeReply {
    struct Chunk {
        std::chrono::milliseconds delay{0};
        std::string bytes;
    };
    std::vector<Chunk> chunks;  // none: the modem stays silent
    bool hang_up = false;       // the device goes away after the chunks

    static FakeReply now(std::string bytes) { return FakeReply{}.then(std::move(bytes)); }
    static FakeReply late(std::chrono::milliseconds delay, std::string bytes) {
        return FakeReply{}.then(delay, std::move(bytes));
    }
    static FakeReply silent() { return FakeReply{}; }
    // "\r\n<body>\r\n\r\nOK\r\n", or "\r\nOK\r\n" without a body.
    static FakeReply ok(const std::string& body = "");
    static FakeReply error(const std::string& line = "ERROR") { return now("\r\n" + line + "\r\n"); }

    FakeReply& then(std::string bytes) { return then(std::chrono::milliseconds(0), std::move(bytes)); }
    FakeReply& then(std::chrono::milliseconds delay, std::string bytes) {
        chunks.push_back(Chunk{delay, std::move(bytes)});
        return *this;
    }
    FakeReply& then_hang_up() {
        hang_up = true;
        return *this;
    }
};

class FakeAtModem {
public:
    // Given the received entry with its terminator (CR or 0x1A); nullopt lets
    // the table and then the defaults answer.
    using Handler = std::function<std::optional<FakeReply>(const std::string& entry)>;

    FakeAtModem();
    ~FakeAtModem();
    FakeAtModem(const FakeAtModem&) = delete;
    FakeAtModem& operator=(const FakeAtModem&) = delete;

    // Path of the pseudo-terminal the driver opens.
    const std::string& device() const { return device_; }

    // Echo every command back before its reply, as a modem does after ATE1.
    void set_echo(bool on);
    // Talk as field modems do: an unsolicited result code (^RSSI:17, RING,
    // +CMTI: ...) before every reply, between and after the messages of a
    // listing, and after a final OK in the same write.
    void set_unsolicited(bool on);
    // The reply to a command (its text without CR), every time it comes.
    void on(const std::string& command, FakeReply reply);
    // The reply to any PDU text (ended by 0x1A).
    void on_pdu(FakeReply reply);
    void set_handler(Handler handler);

    // A modem that stops taking bytes: the driver's writes back up.
    void set_reading(bool on);
    // Writes bytes to the driver now (an unsolicited result code).
    void push(const std::string& bytes);
    // The device goes away now.
    void hang_up();

    // Everything received so far, cut into entries, terminators kept.
    std::vector<std::string> received() const;
    // Only the entries ended by CR, without the CR.
    std::vector<std::string> commands() const;
    void clear_received();
    // Waits until at least `count` entries have arrived.
    bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void run();
    void answer(const std::string& entry);
    FakeReply reply_for(const std::string& entry);
    FakeReply with_unsolicited(const std::string& entry, FakeReply reply);
    // False when the fake is stopping or the line is gone.
    bool write_all(const std::string& bytes);
    bool pause(std::chrono::milliseconds delay);
    void close_master();

    std::string device_;
    int master_ = -1;
    int slave_ = -1;
    int stop_fd_ = -1;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool echo_ = false;
    bool reading_ = true;
    bool unsolicited_ = false;
    std::size_t next_unsolicited_ = 0;
    std::map<std::string, FakeReply> table_;
    std::optional<FakeReply> pdu_reply_;
    Handler handler_;
    std::vector<std::string> received_;

    std::mutex master_mutex_;  // guards master_ against hang_up from the test thread
    std::thread thread_;
};

}  // namespace sms_app::testing
