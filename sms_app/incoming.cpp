/*
 * Turns phone numbers into keys made of their digits, and time stamps into ISO 8601 text with a
 * numeric UTC offset. A textual stamp is trimmed, matched against two fixed layouts, checked as a
 * calendar date and then formatted; its clock reading is kept as written and the given offset is
 * attached. A time point is broken down into local or offset wall time and goes through the same
 * formatter. The functions share no state of their own, but the local variants depend on the
 * process time zone.
 */
#include "sms_app/incoming.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace sms_app {

namespace {

// White space as the program trims it everywhere: Unicode White_Space plus
// the separators U+001C to U+001F.
bool is_space(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Drops white space from both ends; an ill-formed byte counts as content.
std::string_view trim(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int64_t length = static_cast<int64_t>(s.size());
    int64_t begin = -1, end = 0, i = 0;
    while (i < length) {
        const int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT has already moved i past the character and sets c negative for ill-formed bytes,
        // so those fall through and count as content.
        if (c >= 0 && is_space(c)) continue;
        if (begin < 0) begin = start;
        // Moves on after each content character, so inner white space is kept and only the
        // trailing run is cut.
        end = i;
    }
    if (begin < 0) return {};
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

struct Stamp {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// The month range must be tested before days_in_month, which indexes its table with month - 1.
// Negative times are not tested because the fields come from bare digits or a broken-down clock
// time.
bool valid(const Stamp& t) {
    return t.year >= 1 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= days_in_month(t.year, t.month) && t.hour <= 23 && t.minute <= 59 &&
           t.second <= 59;
}

// Matches `value` against a layout in which 'd' stands for one ASCII digit and
// every other character for itself; the digits are handed out in order.
bool match(std::string_view value, std::string_view layout, int* fields, const int* widths,
           int count) {
    if (value.size() != layout.size()) return false;
    for (std::size_t i = 0; i < layout.size(); ++i) {
        if (layout[i] == 'd') {
            if (value[i] < '0' || value[i] > '9') return false;
        } else if (value[i] != layout[i]) {
            return false;
        }
    }
    // The whole layout has matched by now, so this pass converts without checks. The widths must
    // add up to the number of 'd' characters, or the scan would run past the layout.
    std::size_t pos = 0;
    for (int f = 0; f < count; ++f) {
        while (layout[pos] != 'd') ++pos;
        int v = 0;
        for (int k = 0; k < widths[f]; ++k) v = v * 10 + (value[pos++] - '0');
        fields[f] = v;
    }
    return true;
}

// Text after the 19th character is ignored, so fractions of a second do not prevent a match. A
// false result may leave t filled with an invalid date.
bool parse_web(std::string_view value, Stamp& t) {
    static const int widths[] = {4, 2, 2, 2, 2, 2};
    int f[6];
    if (!match(value.substr(0, 19), "dddd-dd-dd dd:dd:dd", f, widths, 6)) return false;
    t = {f[0], f[1], f[2], f[3], f[4], f[5]};
    return valid(t);
}

bool parse_at(std::string_view value, Stamp& t) {
    static const int widths[] = {2, 2, 2, 2, 2, 2};
    int f[6];
    if (!match(value.substr(0, 17), "dd/dd/dd,dd:dd:dd", f, widths, 6)) return false;
    // Two-digit years pivot at 68: 68 becomes 2068 and 69 becomes 1969.
    t = {f[0] <= 68 ? 2000 + f[0] : 1900 + f[0], f[1], f[2], f[3], f[4], f[5]};
    return valid(t);
}

std::string format(const Stamp& t, long offset_seconds) {
    const char sign = offset_seconds < 0 ? '-' : '+';
    // The sign is printed separately, so hours and minutes are taken from the magnitude: -12600
    // gives 12600 / 3600 = 3 and 1800 / 60 = 30, hence -03:30.
    const long off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, sign, off / 3600, off % 3600 / 60);
    return buf;
}

}  // namespace

// Keeps decimal digits of any script in their original bytes and skips everything else, so text
// without digits gives an empty key.
std::string phone_key(const std::string& phone) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(phone.data());
    const int64_t length = static_cast<int64_t>(phone.size());
    std::string digits;
    std::size_t count = 0;
    int64_t i = 0;
    while (i < length) {
        const int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) continue;
        digits.append(phone, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        ++count;
    }
    // Count holds characters, not bytes. With eleven digits, "8 (900) 000-00-00" and "+7 900
    // 000-00-00" both give 79000000000.
    if (count == 11 && digits[0] == '8') digits[0] = '7';
    return digits;
}

std::string local_iso_datetime(const std::string& value) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    // An unrecognised or impossible stamp falls back to the current time, taken from the same
    // clock reading as the offset.
    if (auto stamp = stamp_at_offset(value, local.tm_gmtoff)) return *stamp;
    return local_iso_text(std::chrono::system_clock::from_time_t(now));
}

std::optional<std::string> stamp_at_offset(const std::string& value, long offset_seconds) {
    const std::string_view trimmed = trim(value);
    Stamp t;
    if (parse_web(trimmed, t) || parse_at(trimmed, t)) return format(t, offset_seconds);
    return std::nullopt;
}

std::string local_iso_text(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    const Stamp stamp{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour,        local.tm_min,     local.tm_sec};
    return format(stamp, local.tm_gmtoff);
}

std::string iso_text_at_offset(std::chrono::system_clock::time_point when, long offset_seconds) {
    // Shifting the instant first lets gmtime_r yield wall time at the offset without the process
    // time zone: epoch 0 with 10800 gives 1970-01-01T03:00:00+03:00.
    const std::time_t t = std::chrono::system_clock::to_time_t(when) + offset_seconds;
    std::tm wall{};
    gmtime_r(&t, &wall);
    const Stamp stamp{wall.tm_year + 1900, wall.tm_mon + 1, wall.tm_mday,
                      wall.tm_hour,        wall.tm_min,     wall.tm_sec};
    return format(stamp, offset_seconds);
}

}  // namespace sms_app
