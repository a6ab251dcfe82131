/*
 * Checks how encode_submit_pdus turns a phone number and a UTF-8 text into hex SMS-SUBMIT PDUs,
 * and how the helpers beneath it behave at their limits. Whole PDUs are pinned first; later tests
 * slice single fields out of `pdu` at kUdlOffset, which fits an address as long as kPhone's. Up to
 * 70 UTF-16 units go into one part, and a longer text is cut into chunks of at most 67 units, each
 * behind a six-octet concatenation header. Bad input ends in a PduError whose message is compared
 * word for word.
 */
#include "sms_app/pdu.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace sms_app {
namespace {

// These must equal PduError::what() exactly, since the tests compare whole strings.
constexpr const char* kBadPhone = "номер должен содержать от 5 до 15 цифр";
constexpr const char* kEmptyText = "текст сообщения пуст";
constexpr const char* kTooManyParts = "сообщение слишком длинное: больше 255 частей";
constexpr const char* kBadCharacter = "сообщение содержит неподдерживаемый символ";

constexpr const char* kPhone = "+70001234567";
// "00" SMSC, first octet, "00" MR, "0B91" + address, "0008": the user-data
// length starts at this offset of `pdu` for kPhone.
constexpr std::size_t kUdlOffset = 26;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16

// The length field is two hex digits and counts octets, concatenation header included: "8C" gives
// 140.
int udl(const PduPart& p) { return std::stoi(p.pdu.substr(kUdlOffset, 2), nullptr, 16); }
std::string first_octet(const PduPart& p) { return p.pdu.substr(2, 2); }

// The message text of one part, as hex, with the concatenation header removed.
std::string payload_hex(const PduPart& p) {
    // Skips the two length digits. The header is 050003, reference, total and number: six octets,
    // so 12 hex digits to drop when the message was split.
    std::string ud = p.pdu.substr(kUdlOffset + 2);
    return p.total > 1 ? ud.substr(12) : ud;
}

// Another exception type is not caught here and fails the calling test. The closing string equals
// none of the expected messages, so a call that throws nothing fails the comparison too.
template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const PduError& e) {
        return e.what();
    }
    return "(no PduError)";
}

TEST(Pdu, ErrorIsAnInvalidArgument) {
    // Checked at compile time: a different base class stops the build.
    static_assert(std::is_base_of_v<std::invalid_argument, PduError>);
}

TEST(Pdu, WorkedExampleSinglePartInternational) {
    auto parts = encode_submit_pdus(kPhone, "Да");
    ASSERT_EQ(parts.size(), 1u);
    // The PDU has 18 octets but tpdu_length is 17, because the leading SMSC octet is not counted.
    // The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(parts[0], (PduPart{"0001000B910700214365F700080404140430", 17, 1, 1}));
}

TEST(Pdu, WorkedExampleSinglePartNational) {
    auto parts = encode_submit_pdus("12345", "Hi");
    ASSERT_EQ(parts.size(), 1u);
    // Without a plus the type of address is 81 instead of 91, and the odd fifth digit is padded
    // with F.
    EXPECT_EQ(parts[0], (PduPart{"00010005812143F500080400480069", 14, 1, 1}));
}

TEST(Pdu, WorkedExampleTwoParts) {
    auto parts = encode_submit_pdus(kPhone, std::string(71, 'x'), 298);
    ASSERT_EQ(parts.size(), 2u);
    // 71 units are cut into 67 + 4. The first user-data length is 6 + 67 * 2 = 140 (8C), the
    // second 6 + 4 * 2 = 14 (0E); the 13 octets before the user data bring the totals to 153 and
    // 27. Reference 298 is sent as its low byte, 2A.
    EXPECT_EQ(parts[0], (PduPart{"0041000B910700214365F700088C0500032A0201" + repeat("0078", 67),
                                 153, 1, 2}));
    EXPECT_EQ(parts[1], (PduPart{"0041000B910700214365F700080E0500032A0202" + repeat("0078", 4),
                                 27, 2, 2}));
}

TEST(Pdu, WorkedExampleSurrogatePairAtBoundary) {
    auto parts = encode_submit_pdus(kPhone, std::string(66, 'x') + kGrin + "yyy", 7);
    ASSERT_EQ(parts.size(), 2u);
    // Units 67 and 68 are the two halves of the emoji and must stay together. The first part
    // therefore stops at 66 units, 6 + 132 = 138 octets (8A), and the pair opens the second part.
    EXPECT_EQ(parts[0], (PduPart{"0041000B910700214365F700088A050003070201" + repeat("0078", 66),
                                 151, 1, 2}));
    EXPECT_EQ(parts[1],
              (PduPart{"0041000B910700214365F7000810050003070202D83DDE00" + repeat("0079", 3), 29,
                       2, 2}));
}

struct SplitCase {
    const char* name;
    std::string text;
    std::vector<int> udls;  // user-data length of every part
};

TEST(Pdu, PartBoundaries) {
    const std::string zhe = "ж";  // U+0436, one UTF-16 unit
    // 68 + 2 units still fill a single part with 140 octets; 65 + 2 units fill a chunk of 67,
    // which is 140 again with the header. A space or a NUL counts as text: one unit, 2 octets.
    const std::vector<SplitCase> cases = {
        {"70 BMP code points fill one part", repeat(zhe, 70), {140}},
        {"71 BMP code points make 67 + 4", repeat(zhe, 71), {140, 14}},
        {"68 BMP and one astral make 140 octets", repeat(zhe, 68) + kGrin, {140}},
        {"astral pair closes the first chunk early", repeat("x", 66) + kGrin + "yyy", {138, 16}},
        {"astral pair ends a full chunk exactly", repeat("x", 65) + kGrin + "yyyy", {140, 14}},
        {"one space is sent", " ", {2}},
        {"NUL is a character", std::string(1, '\0'), {2}},
        {"255 parts", repeat(zhe, 67 * 255), std::vector<int>(255, 140)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = encode_submit_pdus(kPhone, c.text, 1);
        // Has to stop the test on a wrong count, because the loop below indexes c.udls by part.
        ASSERT_EQ(parts.size(), c.udls.size());
        // Bit 0x40 of the first octet announces a user-data header, which only split messages
        // carry.
        const std::string fo = parts.size() > 1 ? "41" : "01";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(first_octet(parts[i]), fo);
            EXPECT_EQ(udl(parts[i]), c.udls[i]);
            EXPECT_EQ(parts[i].number, static_cast<int>(i) + 1);
            EXPECT_EQ(parts[i].total, static_cast<int>(parts.size()));
        }
    }
}

TEST(Pdu, HeaderOfLastOfMaximumParts) {
    auto parts = encode_submit_pdus(kPhone, std::string(67 * 255, 'x'), 0x5A);
    ASSERT_EQ(parts.size(), 255u);
    // Fourteen digits cover the length and the whole header: 8C, 050003, reference 5A, then total
    // and number, both 255. Each of these has one octet, so 255 is the largest count the header
    // can express.
    EXPECT_EQ(parts.back().pdu.substr(kUdlOffset, 14), "8C0500035AFFFF");
}

TEST(Pdu, Failures) {
    // Rows with two faults fix the order of the checks: number before text. 255 parts hold 67 *
    // 255 = 17085 units, so 17084 letters and a pair are one unit too many. Splitting a literal,
    // as in "\x80" "1234567", ends the hex escape, which would otherwise swallow the digits.
    struct Case {
        const char* name;
        std::string phone;
        std::string text;
        const char* message;
    } cases[] = {
        {"4 digits", "1234", "x", kBadPhone},
        {"16 digits", "1234567890123456", "x", kBadPhone},
        {"lone plus", "+", "x", kBadPhone},
        {"bad number wins over empty text", "12", "", kBadPhone},
        {"bad number wins over bad text", "12", "\xFF", kBadPhone},
        {"empty text", kPhone, "", kEmptyText},
        {"256 parts", kPhone, std::string(67 * 255 + 1, 'x'), kTooManyParts},
        {"far too long", kPhone, std::string(1 << 20, 'x'), kTooManyParts},
        {"255 parts and a pair", kPhone, std::string(67 * 255 - 1, 'x') + kGrin, kTooManyParts},
        {"number in broken UTF-8", "+7000\xC0\x80" "1234567", "x", kBadPhone},
        {"stray continuation byte", kPhone, "a\x80z", kBadCharacter},
        {"truncated sequence", kPhone, "a\xD0", kBadCharacter},
        {"overlong NUL", kPhone, "\xC0\x80", kBadCharacter},
        {"encoded surrogate half", kPhone, "\xED\xA0\xBD\xED\xB8\x80", kBadCharacter},
        {"beyond U+10FFFF", kPhone, "\xF4\x90\x80\x80", kBadCharacter},
        {"invalid byte in a long text", kPhone, std::string(200, 'x') + "\xFE", kBadCharacter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The outcome must be the same with a given reference and with a random one.
        EXPECT_EQ(error_of([&] { encode_submit_pdus(c.phone, c.text, 3); }), c.message);
        EXPECT_EQ(error_of([&] { encode_submit_pdus(c.phone, c.text); }), c.message);
    }
}

TEST(Pdu, DestinationAddress) {
    // Only a leading plus selects type 91. In "(+7) 000 123 45 67" a bracket comes first, so the
    // plus is dropped and the type is 81.
    struct Case {
        std::string phone;
        std::string field;  // length, type of address, semi-octets
    } cases[] = {
        {"12345", "05812143F5"},
        {"+12345", "05912143F5"},
        {"123456", "0681214365"},
        {"+123456789012345", "0F9121436587092143F5"},
        {"8 (000) 123-45-67", "0B810800214365F7"},
        {"(+7) 000 123 45 67", "0B810700214365F7"},
        // Arabic-Indic digits go into the address by value.
        {"+\u0667\u0660\u0660\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667",
         "0B910700214365F7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone);
        auto parts = encode_submit_pdus(c.phone, "Hi");
        ASSERT_EQ(parts.size(), 1u);
        const std::string& pdu = parts[0].pdu;
        ASSERT_GT(pdu.size(), 6 + c.field.size());
        // The six digits skipped are the SMSC, first octet and message reference. The address
        // length counts digits, not octets: 12345 gives 05 although it fills three octets.
        EXPECT_EQ(pdu.substr(6, c.field.size()), c.field);
        EXPECT_EQ(pdu.substr(6 + c.field.size()), "0008040048" "0069");
    }
}

TEST(Pdu, GivenReferenceTakesLowEightBits) {
    // 298 is 256 + 42, hence 2A; -1 has all its low bits set, hence FF.
    const std::pair<int, std::string> cases[] = {
        {298, "2A"}, {-1, "FF"}, {0, "00"}, {255, "FF"}, {256, "00"}, {-256, "00"}};
    for (const auto& [reference, hex] : cases) {
        SCOPED_TRACE(reference);
        // 150 units make three parts (67 + 67 + 16). The offset passes the length (2 digits) and
        // 050003 (6 digits) to reach the reference.
        for (const auto& p : encode_submit_pdus(kPhone, std::string(150, 'x'), reference))
            EXPECT_EQ(p.pdu.substr(kUdlOffset + 2 + 6, 2), hex);
    }
}

TEST(Pdu, SinglePartIgnoresReference) {
    // A single part has no concatenation header to carry a reference, so the random one of the
    // second call cannot make the results differ.
    EXPECT_EQ(encode_submit_pdus(kPhone, "Да", 99), encode_submit_pdus(kPhone, "Да"));
}

TEST(Pdu, RandomReferenceSharedWithinCallAndVaries) {
    std::set<std::string> seen;
    for (int call = 0; call < 64; ++call) {
        auto parts = encode_submit_pdus(kPhone, std::string(150, 'x'));
        ASSERT_EQ(parts.size(), 3u);
        const std::string ref = parts[0].pdu.substr(kUdlOffset + 2 + 6, 2);
        for (const auto& p : parts) EXPECT_EQ(p.pdu.substr(kUdlOffset + 2 + 6, 2), ref);
        seen.insert(ref);
    }
    // 64 equal draws out of 256 values would be a broken source.
    EXPECT_GT(seen.size(), 1u);
}

TEST(Pdu, PartsAreWellFormedAndRejoinToTheText) {
    const std::string zhe = "ж";
    // The emoji texts push pairs against the chunk limit: 22 repeats of emoji and x fill 66 units,
    // so the next pair would straddle unit 67 and has to move to the next part.
    const std::vector<std::string> texts = {
        "a",
        repeat("Привет, мир! ", 40),
        repeat(kGrin + "x", 90),
        repeat("x" + kGrin, 200),
        repeat("\u0301e", 100),
        repeat(zhe, 1000),
    };
    const std::regex upper_hex("^[0-9A-F]+$");
    for (const auto& text : texts) {
        auto parts = encode_submit_pdus(kPhone, text, 17);
        std::string joined;
        for (const auto& p : parts) {
            EXPECT_TRUE(std::regex_match(p.pdu, upper_hex));
            // Two digits per octet, plus two for the SMSC octet that tpdu_length leaves out.
            EXPECT_EQ(p.pdu.size(), 2u * static_cast<std::size_t>(p.tpdu_length) + 2u);
            EXPECT_LE(udl(p), 140);
            EXPECT_EQ(static_cast<std::size_t>(udl(p)) * 2, p.pdu.size() - kUdlOffset - 2);
            joined += payload_hex(p);
        }
        std::string whole;
        // With a limit this large the text stays in one chunk, which gives the uncut UTF-16 bytes
        // to compare with.
        for (const auto& chunk : _split_utf16(text, 1 << 30))
            for (unsigned char ch : chunk) {
                // ch is unsigned because a signed 0xD8 would shift to a negative index.
                static const char* digits = "0123456789ABCDEF";
                whole += digits[ch >> 4];
                whole += digits[ch & 0xF];
            }
        EXPECT_EQ(joined, whole);
    }
}

TEST(Pdu, NormalizePhone) {
    // White space is trimmed first; a plus survives only if it then comes first, and everything
    // else but digits is dropped. That is why the zero width space, which is not trimmed, costs
    // its number the plus.
    const std::pair<std::string, std::string> ok[] = {
        {"  +7 (000) 123-45-67  ", "+70001234567"},
        {"8-000-123-45-67", "80001234567"},
        {"(+7) 000 123 45 67", "70001234567"},
        {"++70001234567", "+70001234567"},
        {"7000+1234567", "70001234567"},
        {"12345", "12345"},
        {"+123456789012345", "+123456789012345"},
        {"\t12.34.5\n", "12345"},
        {"\u00A0+70001234567\u2003", "+70001234567"},  // Unicode white space is trimmed
        {"\x1C+12345\x1F", "+12345"},
        {"\u200B+12345", "12345"},  // zero width space is no white space
        {"tel: 12345 ext", "12345"},
        {"12345\u00B2", "12345"},  // a superscript is no decimal digit
        // Decimal digits of any script count and are kept.
        {"+\u0667\u0660\u0660\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667",
         "+\u0667\u0660\u0660\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667"},
        {"\uFF11\uFF12\uFF13 45", "\uFF11\uFF12\uFF1345"},
    };
    for (const auto& [input, expected] : ok) {
        SCOPED_TRACE(input);
        EXPECT_EQ(normalize_phone(input), expected);
    }
    // "+ 1234" has only four digits. "\xFF" "12345" has five and is refused for its broken UTF-8.
    const std::string bad[] = {"12-34", "+", "", "   ", "1234567890123456", "+ 1234",
                               "abcdefg", "\xFF" "12345", "1234\xE2\x82"};
    for (const auto& input : bad) {
        SCOPED_TRACE(input);
        EXPECT_EQ(error_of([&] { normalize_phone(input); }), kBadPhone);
    }
}

TEST(Pdu, SwapNibbles) {
    // Digits swap in pairs, and an odd last digit gets an F in front: 12345 becomes 21 43 F5.
    const std::pair<std::string, std::string> cases[] = {
        {"70001234567", "0700214365F7"}, {"12345", "2143F5"}, {"123456", "214365"},
        {"1", "F1"}, {"", ""}};
    for (const auto& [digits, expected] : cases) EXPECT_EQ(_swap_nibbles(digits), expected);
}

TEST(Pdu, SplitUtf16) {
    using V = std::vector<std::string>;
    // Built from character lists, because a string made from a literal would end at the first NUL.
    const std::string a{'\0', 'a'}, b{'\0', 'b'}, grin{'\xD8', '\x3D', '\xDE', '\x00'};
    EXPECT_EQ(_split_utf16("ab" + kGrin, 4), (V{a + b, grin}));
    // The limit is in bytes. After "a" (2) the pair (4) no longer fits into 4, so it starts a
    // chunk, fills it, and leaves "b" for a third.
    EXPECT_EQ(_split_utf16("a" + kGrin + "b", 4), (V{a, grin, b}));
    EXPECT_EQ(_split_utf16("ab" + kGrin, 8), (V{a + b + grin}));
    // Empty text gives no chunks rather than one empty chunk.
    EXPECT_EQ(_split_utf16("", 134), V{});
    EXPECT_EQ(error_of([] { _split_utf16("x", 1); }), kBadCharacter);
    // A limit that can never hold the next character is an error: 3 bytes take x, but a pair needs
    // 4.
    EXPECT_EQ(error_of([] { _split_utf16("x" + kGrin, 3); }), kBadCharacter);
    EXPECT_EQ(error_of([] { _split_utf16("x", 0); }), kBadCharacter);
    EXPECT_EQ(error_of([] { _split_utf16("x\xC3", 134); }), kBadCharacter);
}

}  // namespace
}  // namespace sms_app
