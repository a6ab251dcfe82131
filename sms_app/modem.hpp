// The modem interface shared by both modem kinds, its records and error, and
// the AT-command driver for serial modems.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sms_app/incoming.hpp"

namespace sms_app {

// The one error of both modem drivers; its message is shown to the operator
// unchanged. Where it replaces a lower-level error, that error is nested.
class ModemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ModemStatus {
    std::string identity;
    std::string sim;
    std::string network;
    std::string signal;

    bool operator==(const ModemStatus&) const = default;
};

// Entry of the serial port list.
struct PortInfo {
    std::string device;
    std::string label;

    bool operator==(const PortInfo&) const = default;
};

// What the window uses of a modem, whatever its kind. Every implementation
// is safe to call from several threads at once.
class Modem {
public:
    using Progress = std::function<void(int part, int total)>;
    using SentMessage = std::pair<std::string, std::string>;  // (phone, text)

    virtual ~Modem() = default;

    // Name under which the journal records the modem.
    virtual std::string port() const = 0;
    virtual std::string identity() const = 0;
    virtual bool connected() const = 0;

    // Returns the text the window shows for the connected modem.
    virtual std::string connect(const std::string& target, int baudrate) = 0;
    virtual void disconnect() = 0;

    virtual ModemStatus status_info() = 0;
    virtual std::string signal_quality() = 0;
    // Returns the number of SMS parts sent.
    virtual int send_sms(const std::string& phone, const std::string& text,
                         const Progress& progress) = 0;
    virtual std::vector<IncomingSms> fetch_incoming_sms(int limit) = 0;
    virtual int delete_sms(const std::vector<std::string>& message_ids) = 0;
    virtual int cleanup_sent_sms(const std::vector<SentMessage>& messages,
                                 const std::string& sent_after,
                                 const std::string& sent_before) = 0;
};

class SerialPort;

// An AT-command modem on a serial port. `connect` and `disconnect` take no
// lock; every exchange holds the modem's re-entrant lock.
class GsmModem : public Modem {
public:
    static constexpr int DEFAULT_BAUDRATE = 115200;
    static constexpr int DEFAULT_FETCH_LIMIT = 50;

    GsmModem();
    ~GsmModem() override;

    std::string port() const override;
    std::string identity() const override;
    bool connected() const override;

    std::string connect(const std::string& port, int baudrate) override;
    std::string connect(const std::string& port) { return connect(port, DEFAULT_BAUDRATE); }
    void disconnect() override;

    // One exchange: the command (ASCII, without line ending) and its raw reply.
    std::string command(const std::string& command, double timeout = 5.0);

    std::string signal_quality() override;
    ModemStatus status_info() override;

    int send_sms(const std::string& phone, const std::string& text,
                 const Progress& progress) override;
    int send_sms(const std::string& phone, const std::string& text) {
        return send_sms(phone, text, Progress{});
    }

    std::vector<IncomingSms> fetch_incoming_sms(int limit) override;
    std::vector<IncomingSms> fetch_incoming_sms() { return fetch_incoming_sms(DEFAULT_FETCH_LIMIT); }
    int delete_sms(const std::vector<std::string>& message_ids) override;
    int cleanup_sent_sms(const std::vector<SentMessage>& messages, const std::string& sent_after,
                         const std::string& sent_before) override;

    // Internal steps, public for tests. `_read_until` must be called with
    // `_lock` held.
    std::shared_ptr<SerialPort> _require_connection() const;
    std::string _read_until(double timeout, bool prompt = false);
    std::vector<IncomingSms> _fetch_incoming_sms_locked(int limit);
    static std::string _decode_ucs2(std::string_view value);

    std::recursive_mutex _lock;

private:
    std::shared_ptr<SerialPort> current() const;

    mutable std::mutex fields_;  // guards the three fields below, never held across I/O
    std::shared_ptr<SerialPort> _serial;
    std::string port_;
    std::string identity_ = "GSM-модем";
};

// Whether `line` (white space at both ends allowed) has the form of an
// unsolicited result code, which a modem may send at any moment: a vendor code
// "^NAME" (with ":" and values or without), one of the standard "+C...:"
// indications (+CMTI, +CREG, ...), or a bare word such as RING.
bool is_unsolicited_line(std::string_view line);

// Tells, chunk by chunk, when the reply to a command is complete, without
// rescanning the whole buffer on every pass (a dripping modem would make that
// quadratic). In prompt mode a ">" ends it; otherwise an "ERROR" anywhere, a
// reply that ends with "OK", or a line that is exactly "OK" followed only by
// unsolicited lines, which are then not part of the reply.
class ReplyWatch {
public:
    explicit ReplyWatch(bool prompt);
    // `buffer` (raw bytes) already holds `added` new bytes at its end. Once
    // the reply is complete: its length, from the start of `buffer`.
    std::optional<std::size_t> complete(std::string_view buffer, std::size_t added);

private:
    bool prompt_;
    bool have_last_ = false;
    std::size_t last_ = 0;        // index of the last byte that is not ASCII white space
    std::size_t line_start_ = 0;  // start of the line not yet ended
    std::optional<std::size_t> cut_;  // just after an "OK" line with only unsolicited lines since
};

// The same judgement of a whole buffer at once.
std::optional<std::size_t> final_reply_length(std::string_view buffer, bool prompt = false);

// Reply parsers: pure functions of the modem's text (UTF-8, as `command`
// returns it).

// The ATI reply's first two informative lines joined by " / ", or `port`.
std::string identity_from_ati(std::string_view reply, const std::string& port);
// "Готова", "Требуется PIN", "Требуется PUK" or "Неизвестно".
std::string sim_state_text(std::string_view reply);
// The registration text of the AT+CREG? reply's last field.
std::string registration_text(std::string_view reply);
// "NN%" or "неизвестен"; std::invalid_argument when the strength is not a number.
std::string signal_text(std::string_view reply);
// Every message of an AT+CMGL listing in text mode with the UCS2 character set.
std::vector<IncomingSms> parse_sms_listing(std::string_view reply);
// One CSV record (",", '"', doubled quotes); nullopt when it cannot be read.
std::optional<std::vector<std::string>> parse_csv_record(std::string_view text);

// The operator's message for a port that could not be opened.
std::string open_error_message(const std::string& port, int error_number,
                               const std::string& description);

// What the system tells about one serial port.
struct SerialPortRecord {
    std::string device;
    std::string description;
    std::optional<int> vendor_id;
    std::optional<int> product_id;
    std::string serial_number;
};

// The serial ports that have hardware behind them, from sysfs under `sysfs_root`.
std::vector<SerialPortRecord> read_tty_listing(const std::filesystem::path& sysfs_root);
// One port per multi-interface modem of vendor 0x12D1, every other port as it is.
std::vector<PortInfo> select_ports(std::vector<SerialPortRecord> records);
std::vector<PortInfo> available_ports(const std::filesystem::path& sysfs_root = "/sys");

}  // namespace sms_app
