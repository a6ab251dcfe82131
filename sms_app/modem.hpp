// The modem interface shared by both modem kinds, its records and error, and
// the AT-command driver for serial modems.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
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

}  // namespace sms_app
