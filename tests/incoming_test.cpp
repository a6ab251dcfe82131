/*
 * Checks how phone numbers are reduced to comparison keys, how modem timestamps become local ISO
 * strings, and how IncomingSms values compare. The key tests use a fixed table, then a sweep over
 * Unicode that holds phone_key to normalize_phone. The timestamp tests share a fixture that
 * changes the process-wide TZ variable, so each one sets its zone before calling
 * local_iso_datetime and the old zone returns in teardown. Input that can't be read as a stamp is
 * expected to yield the current time, which is tested against clock readings taken around the
 * call.
 */
#include "sms_app/incoming.hpp"

#include "sms_app/pdu.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

namespace sms_app {
namespace {

TEST(PhoneKey, Table) {
    // Only an 11-digit number starting with 8 has that digit turned into 7, so "80001234567" and
    // "+7 (000) 123-45-67" share one key. The literal with broken bytes is split after \xFF
    // because a hex escape takes in every hex digit that follows, and would swallow the "34".
    const std::pair<std::string, std::string> cases[] = {
        {"+7 (000) 123-45-67", "70001234567"},
        {"8 (000) 123-45-67", "70001234567"},
        {"70001234567", "70001234567"},
        {"80001234567", "70001234567"},
        {"8000123456", "8000123456"},      // 10 digits keep their 8
        {"880001234567", "880001234567"},  // 12 digits keep their 8
        {"+1 555 0100", "15550100"},
        {"", ""},
        {"+", ""},
        {"no digits at all", ""},
        {"12\xFF" "34\xC0\x80", "1234"},  // broken bytes are no digits
        {"12345\u00B2", "12345"},         // a superscript is no decimal digit
        // Decimal digits of any script count and are kept.
        {"\u0668\u0660\u0660\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667",
         "\u0668\u0660\u0660\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667"},
        {"\uFF11\uFF12-\uFF13", "\uFF11\uFF12\uFF13"},
    };
    for (const auto& [phone, key] : cases) {
        SCOPED_TRACE(phone);
        EXPECT_EQ(phone_key(phone), key);
    }
}

// Numbers are compared only through phone_key, so it must count as a digit
// exactly what normalize_phone counts, and keep it the same way.
TEST(PhoneKey, SameDigitsAsNormalizePhone) {
    // Encodes one code point as UTF-8, with the lead byte marking the length and each later byte
    // carrying six bits. U+0668 takes the two-byte branch: 0xC0 | 0x19 gives D9, then 0x80 | 0x28
    // gives A8.
    auto utf8 = [](char32_t c) {
        std::string out;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        return out;
    };
    int digits = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates have no valid UTF-8 encoding.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // At most seven digits result, so the rule for 11-digit numbers starting with 8 can't
        // interfere.
        const std::string number = "12345" + utf8(c) + "6";
        const std::string normalized = normalize_phone(number);
        // "123456" alone is 6 bytes, so a longer result means the inserted character was kept.
        if (normalized.size() > 6) ++digits;
        // ASSERT stops at the first mismatch instead of reporting up to a million of them.
        ASSERT_EQ(phone_key(number), normalized) << "U+" << std::hex << static_cast<unsigned>(c);
    }
    // Guards against both functions agreeing merely because they drop everything but ASCII digits.
    EXPECT_GT(digits, 10);  // 0-9 and the digits of other scripts
}

// Runs a test under a fixed zone given as a POSIX TZ string (no zone
// database needed) and puts the old one back afterwards.
class LocalIsoDatetime : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied at once, since a later setenv may invalidate the pointer getenv returned.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        use_zone("XYZ-3");  // three hours ahead of UTC
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        // localtime_r isn't required to reread TZ, so the change must be applied explicitly.
        tzset();
    }
    static std::string now_text(std::time_t t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        return buf;
    }
    // The result must be the current time, in the local form.
    static void expect_now(const std::string& value) {
        SCOPED_TRACE("value: " + value);
        // The call falls between two clock readings, so the test still passes if a second ticks
        // over meanwhile.
        const std::time_t before = std::time(nullptr);
        const std::string result = local_iso_datetime(value);
        const std::time_t after = std::time(nullptr);
        ASSERT_TRUE(std::regex_match(
            result, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
            << result;
        // Drops the six-character offset. The remaining fields are fixed-width and run from year
        // to second, so comparing the strings compares the times.
        const std::string wall = result.substr(0, 19);
        EXPECT_LE(now_text(before), wall);
        EXPECT_GE(now_text(after), wall);
    }

private:
    // Empty when TZ was unset, which teardown must tell apart from a TZ set to an empty string.
    std::optional<std::string> saved_;
};

TEST_F(LocalIsoDatetime, ReadsBothPatterns) {
    // Two-digit years split between 68 and 69: 68 becomes 2068, 69 becomes 1969. Surrounding
    // whitespace, Unicode spaces included, is skipped, and so is anything after the seconds.
    const std::pair<std::string, std::string> cases[] = {
        {"2024-05-17 14:03:21", "2024-05-17T14:03:21+03:00"},
        {"24/05/17,14:03:21+12", "2024-05-17T14:03:21+03:00"},  // modem zone ignored
        {"24/05/17,14:03:21", "2024-05-17T14:03:21+03:00"},
        {"2024-05-17 14:03:21.500", "2024-05-17T14:03:21+03:00"},
        {"99/12/31,23:59:59", "1999-12-31T23:59:59+03:00"},
        {"68/01/01,00:00:00", "2068-01-01T00:00:00+03:00"},
        {"69/01/01,00:00:00", "1969-01-01T00:00:00+03:00"},
        {"00/02/29,12:00:00", "2000-02-29T12:00:00+03:00"},
        {"2024-02-29 23:59:59", "2024-02-29T23:59:59+03:00"},
        {"0001-01-01 00:00:00", "0001-01-01T00:00:00+03:00"},
        {"   2024-05-17 14:03:21  ", "2024-05-17T14:03:21+03:00"},
        {"\t\n24/05/17,14:03:21+12\r\n", "2024-05-17T14:03:21+03:00"},
        {"\u00A02024-05-17 14:03:21\u2003", "2024-05-17T14:03:21+03:00"},
        {"\x1C" "24/05/17,14:03:21\x1F", "2024-05-17T14:03:21+03:00"},
        {"2024-05-17 14:03:21 and more", "2024-05-17T14:03:21+03:00"},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(local_iso_datetime(value), expected);
    }
}

TEST_F(LocalIsoDatetime, UnreadableGivesNow) {
    // The right shape isn't enough: the date must exist and the time must lie within 00:00:00 to
    // 23:59:59, so even a leap second is refused.
    const std::string cases[] = {
        "",
        "   ",
        "24/02/30,10:00:00",    // 30 February
        "23/02/29,10:00:00",    // not a leap year
        "1900-02-29 10:00:00",  // not a leap year either
        "0000-01-01 00:00:00",
        "2024-13-01 00:00:00",
        "2024-00-10 00:00:00",
        "2024-04-31 00:00:00",
        "2024-05-17 24:00:00",
        "2024-05-17 23:60:00",
        "2024-05-17 23:59:60",
        "2024-05-17T14:03:21",  // not the modem's form
        "2024-05-17 14:03",
        "2024-5-17 14:03:21",   // one-digit fields are not read
        "24/5/17,14:03:21",
        "24-05-17,14:03:21",
        "+2024-05-17 14:03:21",
        "2024-05-17 1४:03:21",  // only ASCII digits in a stamp
        "\xFF\xFE",
        "garbage",
    };
    for (const auto& value : cases) expect_now(value);
}

TEST_F(LocalIsoDatetime, OffsetForm) {
    use_zone("UTC0");
    EXPECT_EQ(local_iso_datetime("2024-05-17 14:03:21"), "2024-05-17T14:03:21+00:00");
    // POSIX TZ offsets count westward, so the sign flips: +3:30 here means -03:30 in ISO form.
    use_zone("XYZ+3:30");
    EXPECT_EQ(local_iso_datetime("2024-05-17 14:03:21"), "2024-05-17T14:03:21-03:30");
    use_zone("XYZ-5:45");
    EXPECT_EQ(local_iso_datetime("24/05/17,14:03:21"), "2024-05-17T14:03:21+05:45");
    expect_now("");
}

TEST_F(LocalIsoDatetime, OffsetIsTheCurrentOneNotTheStampsOne) {
    // Daylight time runs from the second Sunday of March to the first Sunday of November. The
    // January and July stamps therefore have different offsets of their own, yet both must carry
    // today's.
    use_zone("EST5EDT,M3.2.0,M11.1.0");
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const std::string current = tm.tm_isdst > 0 ? "-04:00" : "-05:00";
    EXPECT_EQ(local_iso_datetime("2024-01-15 12:00:00"), "2024-01-15T12:00:00" + current);
    EXPECT_EQ(local_iso_datetime("2024-07-15 12:00:00"), "2024-07-15T12:00:00" + current);
}

TEST(IncomingSms, EqualWhenAllFieldsAreEqual) {
    IncomingSms a{"3:24/05/17,14:03:21+12", "+70001234567", "Да", "2024-05-17T14:03:21+03:00"};
    IncomingSms b = a;
    EXPECT_EQ(a, b);
    b.text = "Нет";
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace sms_app
