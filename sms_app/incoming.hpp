// What both modem kinds share about received messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace sms_app {

// One received SMS, as a driver hands it over.
struct IncomingSms {
    std::string message_id;   // storage index, ":" and the modem's own time stamp
    std::string phone;        // as the modem reported it
    std::string text;
    std::string received_at;  // local_iso_datetime of the modem's stamp

    bool operator==(const IncomingSms&) const = default;
};

// Digits only; an 11-digit key starting with 8 starts with 7 instead.
std::string phone_key(const std::string& phone);

// A modem time stamp as local ISO 8601 time with the current UTC offset;
// the current time when the stamp cannot be read.
std::string local_iso_datetime(const std::string& value);
// A modem time stamp, which carries no offset, read as clock time
// `offset_seconds` east of UTC; none when the stamp cannot be read.
std::optional<std::string> stamp_at_offset(const std::string& value, long offset_seconds);

// `when` as local ISO 8601 time to the second with its UTC offset: the form
// of every time stamp the program stores.
std::string local_iso_text(std::chrono::system_clock::time_point when);
// The same form with the clock time `offset_seconds` east of UTC.
std::string iso_text_at_offset(std::chrono::system_clock::time_point when, long offset_seconds);

}  // namespace sms_app
