// SMS-SUBMIT PDU encoding (UCS2, concatenated parts) and the phone normaliser.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sms_app {

// Invalid phone number or message text; the message is shown to the operator.
class PduError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// One SMS of an encoded message.
struct PduPart {
    std::string pdu;      // upper-case hex, beginning with the SMSC octet "00"
    int tpdu_length = 0;  // octets after the SMSC octet: the AT+CMGS argument
    int number = 0;       // from 1
    int total = 0;        // 1 to 255

    bool operator==(const PduPart&) const = default;
};

// Optional leading "+" and 5 to 15 digits; throws PduError otherwise.
std::string normalize_phone(const std::string& value);

// Encodes `text` for `phone`; without `reference` a random one is drawn for
// multipart messages.
std::vector<PduPart> encode_submit_pdus(const std::string& phone, const std::string& text,
                                        std::optional<int> reference = std::nullopt);

// Internal steps, exposed for tests.
std::string _swap_nibbles(const std::string& digits);
std::vector<std::string> _split_utf16(const std::string& text, int limit);

}  // namespace sms_app
