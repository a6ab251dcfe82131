/*
 * Turns a phone number and a UTF-8 text into hex SMS-SUBMIT strings, one per message part. The
 * number is reduced to its digits and written as a nibble-swapped address; the text is decoded to
 * code points and re-encoded as big-endian UTF-16, then cut into chunks when it exceeds one
 * message. Input that cannot be encoded ends in a PduError, while a failing random source raises
 * std::system_error. No mutable state is shared between calls.
 */
#include "sms_app/pdu.hpp"

#include <sys/random.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace sms_app {

namespace {

constexpr const char* kBadPhone = "номер должен содержать от 5 до 15 цифр";
constexpr const char* kEmptyText = "текст сообщения пуст";
constexpr const char* kTooManyParts = "сообщение слишком длинное: больше 255 частей";
constexpr const char* kBadCharacter = "сообщение содержит неподдерживаемый символ";

// Counted in octets of UTF-16, so a single message holds 70 units, and a part with a header holds
// 67.
constexpr std::size_t kSinglePartOctets = 140;
constexpr int kChunkOctets = 134;  // 140 less the six-octet concatenation header
constexpr std::size_t kMaxParts = 255;

// Decodes well-formed UTF-8 (no overlongs, surrogates or values past
// U+10FFFF); returns false on the first ill-formed sequence.
bool decode_utf8(std::string_view s, std::vector<UChar32>& out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int64_t length = static_cast<int64_t>(s.size());
    int64_t i = 0;
    out.clear();
    // Every code point takes at least one byte, so the byte count is an upper bound.
    out.reserve(s.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
        out.push_back(c);
    }
    return true;
}

// The macro does not check its argument, so `c` must be a valid code point, as decode_utf8
// delivers.
void append_utf8(std::string& out, UChar32 c) {
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// White space as the program trims it everywhere: Unicode White_Space plus
// the separators U+001C to U+001F.
bool is_space(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_decimal_digit(UChar32 c) { return u_charType(c) == U_DECIMAL_DIGIT_NUMBER; }

// The UTF-16 big-endian octets of one code point.
void append_utf16be(std::string& out, UChar32 c) {
    auto unit = [&out](uint16_t u) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    };
    // Code points above U+FFFF become a surrogate pair: U+1F600 gives D8 3D DE 00.
    if (c <= 0xFFFF) {
        unit(static_cast<uint16_t>(c));
    } else {
        unit(U16_LEAD(c));
        unit(U16_TRAIL(c));
    }
}

// Must agree with append_utf16be, because _split_utf16 uses it to predict whether the next
// character fits.
std::size_t utf16_octets(UChar32 c) { return c <= 0xFFFF ? 2 : 4; }

const char kHex[] = "0123456789ABCDEF";

void append_hex_octet(std::string& out, unsigned value) {
    out.push_back(kHex[(value >> 4) & 0xF]);
    out.push_back(kHex[value & 0xF]);
}

std::string hex(std::string_view octets) {
    std::string out;
    out.reserve(octets.size() * 2);
    for (char ch : octets) append_hex_octet(out, static_cast<unsigned char>(ch));
    return out;
}

// One uniformly drawn octet from the kernel's CSPRNG; safe on any thread.
unsigned random_octet() {
    unsigned char b = 0;
    for (;;) {
        ssize_t n = getrandom(&b, 1, 0);
        if (n == 1) return b;
        // A signal may interrupt the call before an octet arrives; that is retried, any other
        // failure throws.
        if (n < 0 && errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
    }
}

}  // namespace

// Trims the ends, then keeps decimal digits of any script and drops everything else, so "+7 (916)
// 123-45-67" becomes "+79161234567". The digits stay in their own script here.
std::string normalize_phone(const std::string& value) {
    std::vector<UChar32> cps;
    if (!decode_utf8(value, cps)) throw PduError(kBadPhone);

    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && is_space(cps[begin])) ++begin;
    while (end > begin && is_space(cps[end - 1])) --end;

    // A plus counts only as the first character after trimming; later ones are dropped with the
    // punctuation.
    const bool plus = begin < end && cps[begin] == U'+';
    std::string digits;
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (!is_decimal_digit(cps[i])) continue;
        append_utf8(digits, cps[i]);
        ++count;
    }
    // Counts code points, not bytes, since digits outside ASCII take several bytes each.
    if (count < 5 || count > 15) throw PduError(kBadPhone);
    return plus ? "+" + digits : digits;
}

// Swaps bytes pairwise, so the input must be ASCII. An odd count is filled with F first: "12345"
// becomes "12345F", then "2143F5".
std::string _swap_nibbles(const std::string& digits) {
    std::string padded = digits;
    if (padded.size() % 2 != 0) padded.push_back('F');
    for (std::size_t i = 0; i + 1 < padded.size(); i += 2) std::swap(padded[i], padded[i + 1]);
    return padded;
}

// Packs whole code points greedily into chunks of at most `limit` octets, never parting a
// surrogate pair. With 132 octets collected and a limit of 134, a four-octet character starts the
// next chunk. Empty text gives no chunks.
std::vector<std::string> _split_utf16(const std::string& text, int limit) {
    std::vector<UChar32> cps;
    if (!decode_utf8(text, cps)) throw PduError(kBadCharacter);

    std::vector<std::string> chunks;
    std::string current;
    for (UChar32 c : cps) {
        const std::size_t size = utf16_octets(c);
        if (!current.empty() && static_cast<long long>(current.size() + size) > limit) {
            chunks.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is emptied before reuse.
            current.clear();
        }
        // Reached with a pending chunk already flushed, so this catches a character that would not
        // fit even alone.
        if (static_cast<long long>(size) > limit) throw PduError(kBadCharacter);
        append_utf16be(current, c);
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

std::vector<PduPart> encode_submit_pdus(const std::string& phone, const std::string& text,
                                        std::optional<int> reference) {
    const std::string normalized = normalize_phone(phone);
    if (text.empty()) throw PduError(kEmptyText);

    // The semi-octet address holds only 0-9, so digits of other scripts are
    // written by their value.
    std::vector<UChar32> number;
    // The result needs no check, as normalize_phone builds its output from decoded code points.
    decode_utf8(normalized, number);
    const bool international = !number.empty() && number.front() == U'+';
    std::string digits;
    for (UChar32 c : number) {
        if (c == U'+') continue;
        digits.push_back(static_cast<char>('0' + u_charDigitValue(c)));
    }
    std::string address;
    // The length counts digits without the F filler. For "+79161234567" the address is 0B, 91,
    // 9761214365F7.
    append_hex_octet(address, static_cast<unsigned>(digits.size()));
    address += international ? "91" : "81";
    address += _swap_nibbles(digits);

    std::vector<UChar32> cps;
    if (!decode_utf8(text, cps)) throw PduError(kBadCharacter);
    std::string encoded;
    encoded.reserve(cps.size() * 2);
    for (UChar32 c : cps) append_utf16be(encoded, c);

    const bool multipart = encoded.size() > kSinglePartOctets;
    std::vector<std::string> payloads;
    if (!multipart) {
        payloads.push_back(std::move(encoded));
    } else {
        // No chunk exceeds 134 octets, so a longer text cannot fit; this
        // spares splitting a huge text just to count its parts.
        if (encoded.size() > kMaxParts * kChunkOctets) throw PduError(kTooManyParts);
        payloads = _split_utf16(text, kChunkOctets);
    }
    // Still needed after the estimate above: a text of surrogate pairs fills only 132 octets per
    // chunk, so it can pass that test and yet need more than 255 parts.
    if (payloads.size() > kMaxParts) throw PduError(kTooManyParts);

    // Chosen once, before the loop, because the receiver joins parts by a common reference. Only
    // the low eight bits of a given value are kept, so 256 becomes 0.
    const unsigned ref = !multipart ? 0u
                         : reference ? static_cast<unsigned>(*reference & 0xFF)
                                     : random_octet();
    const int total = static_cast<int>(payloads.size());

    std::vector<PduPart> parts;
    parts.reserve(payloads.size());
    for (int n = 1; n <= total; ++n) {
        const std::string& payload = payloads[static_cast<std::size_t>(n - 1)];
        std::string user_data;
        if (multipart) {
            // The first octet counts the five that follow it, and the 3 counts the last three:
            // reference, total and part number.
            append_hex_octet(user_data, 5);
            append_hex_octet(user_data, 0);
            append_hex_octet(user_data, 3);
            append_hex_octet(user_data, ref);
            append_hex_octet(user_data, static_cast<unsigned>(total));
            append_hex_octet(user_data, static_cast<unsigned>(n));
        }
        user_data += hex(payload);

        // 41 is 01 plus the bit announcing a header in the user data; without it the header would
        // be shown as text.
        std::string tpdu = multipart ? "41" : "01";
        tpdu += "00";
        tpdu += address;
        // Protocol identifier 00, then data coding 08 for UCS-2.
        tpdu += "0008";
        // Two hex digits make one octet. A full part gives 6 + 134 = 140, which fits the single
        // length octet.
        append_hex_octet(tpdu, static_cast<unsigned>(user_data.size() / 2));
        tpdu += user_data;

        PduPart part;
        // Taken before the leading "00" is added, since the length excludes that service centre
        // field.
        part.tpdu_length = static_cast<int>(tpdu.size() / 2);
        part.pdu = "00" + tpdu;
        part.number = n;
        part.total = total;
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace sms_app
