/*
 * Drives a HiLink modem over HTTP with XML bodies: it opens a session, sends, lists and deletes
 * SMS, reads status and LAN settings, and finds modems on the local network. Requests run one at a
 * time under _lock; each sends the stored session and token, keeps the token the reply renews, and
 * has its reply checked before any value is read. The shared fields have a second lock, _fields,
 * held just to copy or store them, not during network traffic. Status, listing and sending need a
 * successful connect first. Discovery uses no modem object: it probes likely addresses from
 * several threads.
 */
#include "sms_app/hilink.hpp"

#include <expat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iterator>
#include <new>
#include <thread>
#include <tuple>

#include "sms_app/pdu.hpp"
#include "sms_app/text_encoding.hpp"

namespace sms_app {

// These roots are put ahead of the gateways found on the machine, and they are probed even when
// the network cannot be read. Their order is also their order in the scan result.
const std::vector<std::string> HILINK_CANDIDATES = {"http://192.168.8.1", "http://192.168.1.1"};

// Keyed by the exact text of the reply's code element. A code that is not listed still reaches the
// user as a number after a general word, so a missing entry hides nothing. 125003 is not listed:
// if it survives the retry in _request_locked, it is shown that way.
const std::map<std::string, std::string> ERRORS = {
    {"100002", "неверный запрос к модему"},
    {"100003", "недостаточно прав; возможно, требуется вход в панели модема"},
    {"100004", "модем не поддерживает эту операцию"},
    {"113018", "модем занят"},
    {"125001", "истёк защитный токен модема"},
    {"125002", "истекла сессия модема"},
};

namespace {

constexpr const char* BAD_REPLY = "модем вернул некорректный ответ";
constexpr const char* NOT_CONNECTED = "модем не подключён";
constexpr const char* NO_SESSION = "HiLink не выдал сессию и защитный токен";
constexpr const char* TOKEN_HEADER = "__RequestVerificationToken";
// Shared by _open_session and _probe_hilink, so discovery accepts a root on the strength of the
// same reply that connect will need.
constexpr const char* SESSION_PATH = "/api/webserver/SesTokInfo";

// The timeouts are in seconds and each covers one HTTP request, not a whole operation: a call that
// has to open a session first can take the sum of several.
constexpr double SESSION_TIMEOUT = 5;
constexpr double SEND_TIMEOUT = 15;
constexpr double SEND_STATUS_TIMEOUT = 5;
constexpr double LIST_TIMEOUT = 10;
constexpr double DELETE_TIMEOUT = 10;
constexpr double LAN_WRITE_TIMEOUT = 12;
// These two, SEND_TIMEOUT and SEND_STATUS_TIMEOUT make up LONGEST_SEND, which in turn sets how far
// outside its bounds cleanup_sent_sms still accepts a copy. Raising any of them widens that window
// too.
constexpr std::chrono::seconds SEND_CONFIRM_WAIT{60};
constexpr std::chrono::duration<double> SEND_POLL_INTERVAL{0.5};
// A page shorter than the size asked for is taken as the end of the box. If the modem capped pages
// below this value, listings would stop after the first page.
constexpr int PAGE_SIZE_MAX = 50;
// Copies a clean-up reads at most from a sent box whose listing never shows
// that it has passed below the mailing: a modem that does not list newest
// first, as asked, would otherwise be read for ever.
constexpr int SENT_BOX_READ_MAX = 5000;
// Indexes put into one delete request. 120 indexes go out as requests of 50, 50 and 20.
constexpr std::size_t DELETE_RUN = 50;
constexpr std::size_t PROBE_THREADS_MAX = 8;

// White space as the modems' texts are trimmed: Unicode White_Space and the
// ASCII information separators.
bool is_space(UChar32 c) { return c >= 0 && (u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F)); }

// Steps through code points rather than bytes, so a multi-byte blank such as U+00A0 is removed
// whole. `begin` and `end` are byte offsets: `begin` is fixed at the first character that is not a
// blank, and `end` moves past each further one, so blanks inside the text stay. U8_NEXT gives a
// negative value for a malformed sequence, which is_space does not count as a blank, so such bytes
// are kept. Text of blanks alone leaves `begin` at -1 and gives an empty string.
std::string trim(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    int32_t begin = -1, end = 0, i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (is_space(c)) continue;
        if (begin < 0) begin = start;
        end = i;
    }
    if (begin < 0) return {};
    return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

// Looks at single bytes, which is enough for UTF-8: the bytes of a multi-byte character are all
// 0x80 or above and so pass. Tab, line feed and carriage return count as control characters here.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Element names can come from LanSettings, that is from data, so they are checked before being
// written as markup. A digit, "-" or "." may follow but not begin a name, and bytes from 0x80 up
// are accepted without looking at which character they form.
bool is_xml_name(std::string_view name) {
    if (name.empty()) return false;
    const auto start_char = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
    };
    if (!start_char(static_cast<unsigned char>(name.front()))) return false;
    return std::all_of(name.begin(), name.end(), [&](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return start_char(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// Quotes are left as they are because the result is only ever placed between tags; write_element
// writes no attributes, where quotes would matter.
void escape_into(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
}

// Writes an element depth first: its own text, then its children, so mixed content with text after
// a child cannot be expressed. An element with neither becomes a self-closing tag: leaf("Sca", "")
// gives "<Sca />". A bad name throws std::invalid_argument, possibly after outer tags are already
// in `out`; _xml_text builds into a local string, so that partial text is dropped.
void write_element(std::string& out, const XmlElement& element) {
    if (!is_xml_name(element.name)) throw std::invalid_argument("invalid XML element name");
    if (element.text.empty() && element.children.empty()) {
        out += '<';
        out += element.name;
        out += " />";
        return;
    }
    out += '<';
    out += element.name;
    out += '>';
    escape_into(out, element.text);
    for (const auto& child : element.children) write_element(out, child);
    out += "</";
    out += element.name;
    out += '>';
}

XmlElement leaf(std::string name, std::string text) { return XmlElement{std::move(name), std::move(text), {}}; }

std::string local_now_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

// A decimal integer with an optional sign, as the modem writes its signal
// levels; written back without "+" and leading zeros.
struct Integer {
    // `value` serves the percentage and `text` the display. The digits are kept as text so that a
    // number too long for exact storage in a double is still shown as the modem wrote it.
    double value = 0;
    std::string text;
};

// Accepts nothing but one optional sign and ASCII digits; a blank, a decimal point or empty text
// gives nullopt. "+007" becomes text "7" and value 7, and "-0" becomes "0".
std::optional<Integer> read_integer(const std::string& text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    Integer result;
    result.text = (negative && s != "0" ? "-" : "") + std::string(s);
    result.value = std::strtod(result.text.c_str(), nullptr);
    // A string of several hundred digits overflows strtod to infinity, which would spoil the
    // percentage, so it counts as unreadable.
    if (!std::isfinite(result.value)) return std::nullopt;
    return result;
}

// Zero is handled first so that -0.0 does not depend on formatting. Below 9e18 the value fits a
// long long; beyond that the cast would be undefined, so snprintf prints it. 512 bytes hold the
// longest finite double, 309 digits and a sign.
std::string integer_text(double value) {
    if (value == 0) return "0";
    if (std::fabs(value) < 9e18) return std::to_string(static_cast<long long>(value));
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
}

// ISO 8601 date and time ("YYYY-MM-DD", then "T" or a blank and
// "HH[:MM[:SS[.ffffff]]]", then "Z" or "+HH:MM"); a value without offset is
// local time. Gives microseconds since the epoch and the offset, if any.
struct IsoMoment {
    int64_t micros = 0;
    std::optional<int> offset_seconds;
};

// Reads from left to right with the shared cursor `pos`, which digits and literal move only when
// they match. Parts may be left off from the right, but whatever is there must be consumed to the
// last character. "2024-05-01T12:30:00+03:00" gives an offset of 10800 seconds and the moment
// 09:30:00 UTC.
std::optional<IsoMoment> read_iso(std::string_view s) {
    std::size_t pos = 0;
    const auto digits = [&](int count) -> std::optional<int> {
        if (pos + static_cast<std::size_t>(count) > s.size()) return std::nullopt;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = s[pos + static_cast<std::size_t>(i)];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos += static_cast<std::size_t>(count);
        return value;
    };
    const auto literal = [&](char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    const auto year = digits(4);
    if (!year || !literal('-')) return std::nullopt;
    const auto month = digits(2);
    if (!month || !literal('-')) return std::nullopt;
    const auto day = digits(2);
    if (!day) return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    int64_t micros = 0;
    std::optional<int> offset_seconds;
    if (pos < s.size()) {
        if (!literal('T') && !literal(' ')) return std::nullopt;
        const auto h = digits(2);
        if (!h) return std::nullopt;
        hour = *h;
        if (literal(':')) {
            const auto m = digits(2);
            if (!m) return std::nullopt;
            minute = *m;
            if (literal(':')) {
                const auto sec = digits(2);
                if (!sec) return std::nullopt;
                second = *sec;
                if (literal('.') || literal(',')) {
                    int count = 0;
                    int64_t scale = 100000;
                    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                        // ".5" adds 5 * 100000 = 500000 microseconds. Digits after the sixth are
                        // read, so that an offset can still follow, but they are cut off rather
                        // than rounded.
                        if (count < 6) micros += (s[pos] - '0') * scale;
                        scale /= 10;
                        ++count;
                        ++pos;
                    }
                    if (count == 0) return std::nullopt;
                }
            }
        }
        if (pos < s.size()) {
            if (literal('Z')) {
                offset_seconds = 0;
            } else if (s[pos] == '+' || s[pos] == '-') {
                const int sign = s[pos] == '-' ? -1 : 1;
                ++pos;
                const auto oh = digits(2);
                if (!oh) return std::nullopt;
                // The result is ignored on purpose of syntax: the colon is optional, so "+03:00"
                // and "+0300" read alike.
                literal(':');
                const auto om = digits(2);
                if (!om || *oh > 23 || *om > 59) return std::nullopt;
                // East of UTC is positive, so "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
                offset_seconds = sign * (*oh * 3600 + *om * 60);
            } else {
                return std::nullopt;
            }
        }
        if (pos != s.size()) return std::nullopt;
    }
    static const int days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // The month test has to come before the day test, since the month is the index into days_in. A
    // leap second, written as 60, is refused.
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 ||
        *day > days_in[*month - 1] + (*month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    int64_t epoch = 0;
    if (offset_seconds) {
        // Days from the civil date (proleptic Gregorian).
        const int y = *year - (*month <= 2 ? 1 : 0);
        // The year is counted from March, so the leap day falls at its end, and eras are 400 years
        // of 146097 days. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080,
        // and 4 * 146097 + 135080 - 719468 = 0, the epoch itself.
        const int era = (y >= 0 ? y : y - 399) / 400;
        const int yoe = y - era * 400;
        const int mp = (*month + 9) % 12;
        const int doy = (153 * mp + 2) / 5 + *day - 1;
        const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        const int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
        // The written clock time is ahead of UTC by the offset when east, so the offset is
        // subtracted to reach UTC.
        epoch = days * 86400 + hour * 3600 + minute * 60 + second - *offset_seconds;
    } else {
        std::tm local{};
        local.tm_year = *year - 1900;
        local.tm_mon = *month - 1;
        local.tm_mday = *day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        // Minus one leaves it to mktime to find out whether daylight saving time applies on that
        // date in the process's time zone.
        local.tm_isdst = -1;
        epoch = static_cast<int64_t>(std::mktime(&local));
    }
    return IsoMoment{epoch * 1000000 + micros, offset_seconds};
}

std::optional<int64_t> parse_iso(std::string_view s) {
    const auto moment = read_iso(s);
    if (!moment) return std::nullopt;
    return moment->micros;
}

// Turns an unreadable bound into std::invalid_argument, not ModemError. cleanup_sent_sms calls it
// before its first request, so a malformed bound stops the clean-up with nothing read or deleted.
IsoMoment read_bound(const std::string& value) {
    const auto parsed = read_iso(value);
    if (!parsed) throw std::invalid_argument("Invalid isoformat string: '" + value + "'");
    return *parsed;
}

// Follows a sent box listed newest first, page after page, and tells when
// the listing has passed below `floor` (microseconds since the epoch), the
// earliest moment a mailing's copies can carry: the oldest readable date of
// a page lies before it in every offset the copies may have been dated in,
// so every later page is older still. A date that cannot be read says
// nothing. A listing with a date newer than one above it is not in the
// order asked for, and never passes below.
class SentBoxDescent {
public:
    // Offsets are microseconds east of UTC, and there must be at least one: with an empty list the
    // test in passed_below would hold for whatever date it was given. cleanup_sent_sms meets this,
    // since its first bound always adds one.
    SentBoxDescent(int64_t floor, std::vector<int64_t> offsets) : _floor(floor), _offsets(std::move(offsets)) {}

    // `clock_times`: the next page's dates in listing order, each the
    // modem's clock time read as UTC.
    bool passed_below(const std::vector<std::optional<int64_t>>& clock_times) {
        // After the loop this is the last readable date of the page, which is the oldest only
        // while the listing runs newest first. It stays empty for a page without readable dates,
        // and then the answer is false.
        std::optional<int64_t> oldest;
        for (const auto& clock_time : clock_times) {
            if (!clock_time) continue;
            // _previous is kept from call to call, so the order is also checked across the border
            // between two pages. Once broken, the flag stays false for the rest of the listing.
            // Equal dates do not break it.
            if (_previous && *clock_time > *_previous) _newest_first = false;
            _previous = oldest = clock_time;
        }
        // With a floor of 1000 and offsets 0 and 100, an oldest date of 1050 is not below, because
        // 1050 - 0 is not under 1000, although 950 is. A date of 990 is below, with 990 and 890.
        return _newest_first && oldest && std::all_of(_offsets.begin(), _offsets.end(), [&](int64_t offset) {
                   return *oldest - offset < _floor;
               });
    }

private:
    int64_t _floor;
    std::vector<int64_t> _offsets;
    std::optional<int64_t> _previous;
    bool _newest_first = true;
};

// A modem's date as its clock time read as UTC, if it can be read.
std::optional<int64_t> clock_time_of(const std::string& date) {
    const auto stamp = stamp_at_offset(date, 0);
    return stamp ? parse_iso(*stamp) : std::nullopt;
}

std::string description(const std::exception& error) { return error.what(); }

// U8_NEXT yields a negative value for an ill-formed sequence. Its index is 32-bit, so a longer
// text is examined only in part, and the last comparison refuses it rather than accept bytes that
// were not checked.
bool valid_utf8(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t length = static_cast<int32_t>(std::min<std::size_t>(s.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return static_cast<std::size_t>(length) == s.size();
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The encoding named by an XML declaration at the very start of an 8-bit
// document, lower-cased; empty when there is none.
std::string declared_encoding(std::string_view s) {
    // A blank must follow "<?xml", so that another instruction whose name merely begins the same
    // way is not taken for the declaration. The size test comes before s[5] is read.
    if (!s.starts_with("<?xml") || s.size() < 6 || std::string_view(" \t\r\n").find(s[5]) == std::string_view::npos) {
        return {};
    }
    const std::string_view declaration = s.substr(0, s.find("?>"));
    std::size_t at = declaration.find("encoding");
    if (at == std::string_view::npos) return {};
    at += 8;
    const auto skip_blanks = [&] {
        while (at < declaration.size() && std::string_view(" \t\r\n").find(declaration[at]) != std::string_view::npos) ++at;
    };
    skip_blanks();
    if (at >= declaration.size() || declaration[at] != '=') return {};
    ++at;
    skip_blanks();
    if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
    const char quote = declaration[at++];
    const std::size_t end = declaration.find(quote, at);
    if (end == std::string_view::npos) return {};
    return lower_ascii(declaration.substr(at, end - at));
}

// A UTF-16 or UTF-32 document, by its byte-order mark or its first "<": the
// name of its encoding, or nullptr for an 8-bit document.
const char* wide_encoding(std::string_view s) {
    const auto starts = [&](std::string_view prefix) { return s.starts_with(prefix); };
    using namespace std::string_view_literals;
    // The four-byte patterns go first because the UTF-16LE ones are their beginnings: FF FE 00 00
    // also starts with FF FE, and "<" with three zero bytes also starts with "<" and one. The sv
    // suffix keeps the zero bytes, at which an ordinary string literal would be cut short.
    if (starts("\xFF\xFE\0\0"sv) || starts("<\0\0\0"sv)) return "UTF-32LE";
    if (starts("\0\0\xFE\xFF"sv) || starts("\0\0\0<"sv)) return "UTF-32BE";
    if (starts("\xFE\xFF"sv) || starts("\0<"sv)) return "UTF-16BE";
    if (starts("\xFF\xFE"sv) || starts("<\0"sv)) return "UTF-16LE";
    return nullptr;
}

// Whether UTF-8 `text` is one well-formed XML document, as a conforming
// parser judges it. A document type declaration is refused outright, so no
// entity it could declare is ever expanded.
bool well_formed(std::string_view text) {
    struct Parser {
        XML_Parser parser = XML_ParserCreate("UTF-8");  // overrides any declared encoding
        ~Parser() {
            if (parser) XML_ParserFree(parser);
        }
    } p;
    if (!p.parser) throw std::bad_alloc();
    // Makes expat hand the parser itself to handlers as their first argument. The lambda captures
    // nothing, so this is how it gets hold of the parser to stop it.
    XML_UseParserAsHandlerArg(p.parser);
    XML_SetStartDoctypeDeclHandler(p.parser, [](void* parser, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        // XML_FALSE stops the parser for good instead of suspending it, so XML_Parse returns an
        // error and the document counts as not well-formed.
        XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
    });
    // XML_Parse takes an int length, so the text is fed in pieces of 1 MiB. The loop runs at least
    // once: empty text still gets a final call, which fails for want of a root element. For 2.5
    // MiB there are three calls, and only the third is marked last.
    constexpr std::size_t CHUNK = 1 << 20;
    do {
        const std::size_t n = std::min(CHUNK, text.size());
        const bool last = n == text.size();
        if (XML_Parse(p.parser, text.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            return false;
        }
        text.remove_prefix(n);
    } while (!text.empty());
    return true;
}

// Single-byte encodings a declaration may name besides UTF-8 and Latin-1.
bool single_byte_encoding(const std::string& name) {
    // Compared as written, so the caller must pass the name in lower case, as declared_encoding
    // returns it.
    static const char* const names[] = {
        "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255",
        "windows-1256", "windows-1257", "windows-1258", "cp1250",       "cp1251",       "cp1252",
        "cp1253",       "cp1254",       "cp1255",       "cp1256",       "cp1257",       "cp1258",
        "koi8-r",       "koi8-u",       "cp866",        "ibm866",       "iso-8859-2",   "iso-8859-3",
        "iso-8859-4",   "iso-8859-5",   "iso-8859-6",   "iso-8859-7",   "iso-8859-8",   "iso-8859-9",
        "iso-8859-10",  "iso-8859-13",  "iso-8859-14",  "iso-8859-15",  "iso-8859-16"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}


}  // namespace

// ---------------------------------------------------------------- XML

XmlReply _parse_xml(std::string_view payload) {
    // Shared ownership, because a pugi::xml_node is just a handle into its document. The XmlReply
    // returned carries the document along with the root, which keeps that root usable.
    auto document = std::make_shared<pugi::xml_document>();
    // Every document is first made UTF-8 text: pugixml takes any 8-bit
    // document for UTF-8 unless it declares Latin-1 and does not check UTF-8,
    // and the conforming checker below knows few encodings. The declaration
    // is read here, and bytes that are not of the declared encoding make the
    // document unreadable.
    std::optional<std::string> converted;
    if (const char* wide = wide_encoding(payload)) {
        std::string_view body = payload;
        using namespace std::string_view_literals;
        // Only a byte-order mark is removed; a document recognised by its first "<" has none. The
        // four-byte marks are tested first, since taking two bytes off a UTF-32LE mark would leave
        // two zero bytes in front of the text.
        if (body.starts_with("\xFF\xFE\0\0"sv) || body.starts_with("\0\0\xFE\xFF"sv)) {
            body.remove_prefix(4);
        } else if (body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE")) {
            body.remove_prefix(2);
        }
        if (!(converted = to_utf8(wide, body))) throw ModemError(BAD_REPLY);
        // From here `payload` is a view into `converted`, which must therefore stay alive and
        // unchanged until load_buffer has copied the text.
        payload = *converted;
    } else {
        const bool bom = payload.starts_with("\xEF\xBB\xBF");
        // A UTF-8 byte-order mark settles the encoding, so whatever the declaration names is then
        // not consulted.
        const std::string declared = bom ? std::string() : declared_encoding(payload);
        if (declared.empty() || declared == "utf-8" || declared == "utf8") {
            if (!valid_utf8(payload)) throw ModemError(BAD_REPLY);
        } else if (declared == "iso-8859-1" || declared == "latin1" || declared == "latin-1" ||
                   declared == "iso8859-1" || declared == "l1") {
            if (!(converted = to_utf8("ISO-8859-1", payload))) throw ModemError(BAD_REPLY);
            payload = *converted;
        } else if (declared == "us-ascii" || declared == "ascii") {
            if (!std::all_of(payload.begin(), payload.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
                throw ModemError(BAD_REPLY);
            }
        } else if (single_byte_encoding(declared) && (converted = to_utf8(declared, payload))) {
            // Reached only when the conversion worked. If the name is listed but to_utf8 fails,
            // control falls to the next branch and the reply is refused.
            payload = *converted;
        } else {
            throw ModemError(BAD_REPLY);  // an encoding this reader does not know
        }
    }
    // pugixml lets through what a conforming parser refuses (undefined
    // entities, a bare "&", control characters, duplicate attributes, ...).
    if (!well_formed(payload)) throw ModemError(BAD_REPLY);
    // The text is UTF-8 by now, but its declaration may still name the old encoding. Stating the
    // encoding keeps pugixml from following a Latin-1 declaration and converting the text a second
    // time.
    const pugi::xml_encoding encoding = pugi::encoding_utf8;
    // Fragment mode keeps text outside the root element, so that the check
    // below can refuse it; pugixml never expands entities or loads a DTD.
    const pugi::xml_parse_result result = document->load_buffer(
        payload.data(), payload.size(), pugi::parse_default | pugi::parse_fragment, encoding);
    if (!result) throw ModemError(BAD_REPLY);
    pugi::xml_node root;
    int elements = 0;
    for (const pugi::xml_node node : document->children()) {
        switch (node.type()) {
            case pugi::node_element:
                ++elements;
                root = node;
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (!trim(node.value()).empty()) throw ModemError(BAD_REPLY);
                break;
            default:
                break;
        }
    }
    // Fragment mode by itself would accept none or several top-level elements.
    if (elements != 1) throw ModemError(BAD_REPLY);
    return XmlReply(std::move(document), root);
}

// Takes text and CDATA up to the first child element and joins them; comments in between are
// skipped, and text after a child is not included. "<a> x <b/>y</a>" gives "x".
std::string _element_text(pugi::xml_node element) {
    std::string text;
    for (const pugi::xml_node node : element.children()) {
        if (node.type() == pugi::node_element) break;
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
    }
    return trim(text);
}

// The first child of that name decides, even if it is empty: the default stands in for a missing
// element, not for an empty one. Callers that treat both alike leave the default empty or test the
// result.
std::string _child_text(pugi::xml_node root, std::string_view name, std::string_view default_value) {
    for (const pugi::xml_node child : root.children()) {
        if (child.type() == pugi::node_element && name == child.name()) return _element_text(child);
    }
    return std::string(default_value);
}

std::string _xml_text(const XmlElement& element) {
    std::string out;
    write_element(out, element);
    return out;
}

// ---------------------------------------------------------------- LanSettings

LanSettings::LanSettings(std::initializer_list<Entry> entries) {
    // Goes through set, so a repeated name keeps its first place and takes its last value.
    for (const auto& [name, value] : entries) set(name, value);
}

// nullptr means the name is absent, which differs from a name with an empty value. The pointer
// leads to the stored value, not to a copy.
const std::string* LanSettings::find(std::string_view name) const {
    const auto it = _positions.find(std::string(name));
    return it == _positions.end() ? nullptr : &_entries[it->second].second;
}

void LanSettings::set(std::string name, std::string value) { (*this)[name] = std::move(value); }

// _entries holds the settings in the order they were added, and _positions maps each name to its
// index there. A new name gets the current size as its index, which is where the append then puts
// it. Like a map's operator, this adds an empty value for an unknown name, so use find to look
// without changing anything.
std::string& LanSettings::operator[](const std::string& name) {
    const auto [it, added] = _positions.try_emplace(name, _entries.size());
    if (added) {
        try {
            _entries.emplace_back(name, std::string());
        } catch (...) {
            // If the append fails, the index entry has to go as well; otherwise it would point
            // past the end of _entries.
            _positions.erase(it);
            throw;
        }
    }
    return _entries[it->second].second;
}

// ---------------------------------------------------------------- helpers

HiLinkClock HiLinkClock::system() {
    // The steady clock does not follow changes of the system time, so setting the clock neither
    // shortens nor stretches the wait for a send confirmation.
    return HiLinkClock{[] { return std::chrono::steady_clock::now(); },
                       [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); }};
}

// Gives the text of the obstacle, or nullopt if the SIM can be used. The PIN state decides when
// there is one: 257 and 258 pass, and an unlisted value such as "262" is reported with its number.
// Only an empty state lets sim_status count, and then just "255" and "0" mean a missing card.
std::optional<std::string> _sim_problem(const std::string& sim_status, const std::string& sim_state) {
    static const std::map<std::string, std::string> problems = {
        {"255", "SIM-карта не обнаружена"},
        {"256", "не удалось прочитать SIM-карту"},
        {"259", "SIM-карта ещё проверяется модемом"},
        {"260", "SIM-карта требует PIN-код"},
        {"261", "SIM-карта заблокирована и требует PUK-код"},
    };
    if (const auto it = problems.find(sim_state); it != problems.end()) return it->second;
    if (!sim_state.empty() && sim_state != "257" && sim_state != "258") {
        return "SIM-карта не готова (состояние " + sim_state + ")";
    }
    if (sim_state.empty() && (sim_status == "255" || sim_status == "0")) return "SIM-карта не обнаружена";
    return std::nullopt;
}

// Characters above U+FFFF take a surrogate pair in UTF-16 and count as two: one letter and one
// emoji make 3. A malformed byte sequence gives a negative code point and counts as one.
int _utf16_units(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    int units = 0;
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        units += c > 0xFFFF ? 2 : 1;
    }
    return units;
}

// Up to 70 units fit one part; a longer text is split into parts of 67, rounded up: 71 gives (71 +
// 66) / 67 = 2, 134 gives 2 and 135 gives 3. The alphabet is not considered, so 160 plain Latin
// letters count as 3, and empty text counts as 1.
int _estimated_parts(std::string_view text) {
    const int units = _utf16_units(text);
    if (units <= 70) return 1;
    return (units + 66) / 67;
}

// ---------------------------------------------------------------- the modem

HuaweiHiLinkModem::HuaweiHiLinkModem() : HuaweiHiLinkModem(HiLinkServices{}) {}

// Each service left empty is filled in separately, so a caller can replace one of them and keep
// the real ones for the rest. After this, the other methods call them without testing.
HuaweiHiLinkModem::HuaweiHiLinkModem(HiLinkServices services) : _services(std::move(services)) {
    if (!_services.transport) _services.transport = http::perform;
    const HiLinkClock system = HiLinkClock::system();
    if (!_services.clock.now) _services.clock.now = system.now;
    if (!_services.clock.sleep) _services.clock.sleep = system.sleep;
}

std::string HuaweiHiLinkModem::base_url() const {
    std::lock_guard guard(_fields);
    return _base_url;
}

void HuaweiHiLinkModem::set_base_url(std::string base_url) {
    std::lock_guard guard(_fields);
    _base_url = std::move(base_url);
}

std::string HuaweiHiLinkModem::port() const {
    std::lock_guard guard(_fields);
    return _port;
}

std::string HuaweiHiLinkModem::identity() const {
    std::lock_guard guard(_fields);
    return _identity;
}

bool HuaweiHiLinkModem::connected() const { return _connected.load(); }

// Copies both under one lock, so that a caller gets a pair that was stored together at that
// moment, not half of it from before a change.
std::pair<std::string, std::string> HuaweiHiLinkModem::_session_state() const {
    std::lock_guard guard(_fields);
    return {_session, _token};
}

http::Response HuaweiHiLinkModem::_transport_perform(const http::Request& request) {
    try {
        return _services.transport(request);
    } catch (const std::invalid_argument& error) {
        // An unusable web root (no http:// scheme, stray characters) is a
        // connection that cannot be made.
        throw http::TransportError(error.what());
    }
}

// Asks for a new session and token and stores them. It does not take _lock: _request_locked calls
// it with that lock already held, and connect calls it directly. Every failure comes out as
// ModemError, with a transport error nested inside.
void HuaweiHiLinkModem::_open_session() {
    http::Request request;
    request.url = base_url() + SESSION_PATH;
    request.headers = {{"Accept", "application/xml"}, {"X-Requested-With", "XMLHttpRequest"}};
    request.timeout = SESSION_TIMEOUT;
    http::Response response;
    try {
        response = _transport_perform(request);
    } catch (const http::TransportError& error) {
        std::throw_with_nested(ModemError("HiLink не отвечает: " + description(error)));
    }
    const XmlReply reply = _parse_xml(response.body);
    if (reply.name() != "response") throw ModemError("не удалось открыть сессию HiLink");
    std::string session = _child_text(reply.root(), "SesInfo");
    std::string token = _child_text(reply.root(), "TokInfo");
    // Both go into request headers: a value with a line break or another
    // control character counts as not given.
    if (has_control(session)) session.clear();
    if (has_control(token)) token.clear();
    {
        // The pair is stored before it is judged. An incomplete one replaces the old values, so
        // the next request finds an empty half and opens a session again instead of using stale
        // values.
        std::lock_guard guard(_fields);
        _session = session;
        _token = token;
    }
    if (session.empty() || token.empty()) throw ModemError(NO_SESSION);
}

// Holds _lock across the whole exchange, including a new session and the second attempt. The modem
// renews the token as it answers, so two requests running at once could both send a token that
// only one of them can use.
XmlReply HuaweiHiLinkModem::_request(const std::string& path, const std::optional<std::string>& data,
                                     double timeout) {
    std::lock_guard guard(_lock);
    return _request_locked(path, data, timeout);
}

// Expects the caller to hold _lock. It makes at most two attempts: each opens a session if none is
// stored, sends the request, stores a renewed token and parses the reply. An error reply about the
// session or token on the first attempt clears both and goes round again; other error replies
// throw. A transport failure is not retried, because the modem may already have carried the
// request out.
XmlReply HuaweiHiLinkModem::_request_locked(const std::string& path, const std::optional<std::string>& data,
                                            double timeout) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto [session, token] = _session_state();
        if (session.empty() || token.empty()) {
            _open_session();
            std::tie(session, token) = _session_state();
        }
        http::Request request;
        request.url = base_url() + path;
        request.headers = {
            {"Accept", "application/xml"},
            {"Cookie", session},
            {TOKEN_HEADER, token},
            {"X-Requested-With", "XMLHttpRequest"},
        };
        if (data) request.headers.emplace_back("Content-Type", "application/xml; charset=UTF-8");
        request.body = data;
        request.timeout = timeout;
        // Names the one reply header that the transport returns in response.header.
        request.reply_header = TOKEN_HEADER;

        http::Response response;
        try {
            response = _transport_perform(request);
        } catch (const http::TransportError& error) {
            std::throw_with_nested(ModemError("ошибка связи с HiLink: " + description(error)));
        }
        if (response.header && !response.header->empty()) {
            const std::string& value = *response.header;
            // Only the part before the first "#" is kept: "abc#def" stores "abc", and a value
            // without "#" is kept whole. If nothing stands before it, the token becomes empty and
            // the next request opens a new session.
            std::string renewed = value.substr(0, value.find('#'));
            std::lock_guard guard(_fields);
            if (has_control(renewed)) {
                // Never sent back: the next exchange opens a new session. The
                // modem has done what was asked all the same, so its reply
                // below still tells how the request went.
                _session.clear();
                _token.clear();
            } else {
                _token = std::move(renewed);
            }
        }

        // Parsed only after the token has been stored, so that an unreadable reply does not lose
        // the renewed token along with it.
        XmlReply reply = _parse_xml(response.body);
        if (reply.name() != "error") return reply;

        const std::string code = _child_text(reply.root(), "code");
        // 125003 (wrong token) comes after a connection dropped once the modem
        // had taken a request and used up the token we still hold: a new
        // session mends it, as it does for an expired token or session.
        if ((code == "125001" || code == "125002" || code == "125003") && attempt == 0) {
            std::lock_guard guard(_fields);
            // Emptying the pair is what makes the second attempt call _open_session. If the same
            // code comes back then, it is thrown as an error below.
            _session.clear();
            _token.clear();
            continue;
        }
        // Code 113018 yields its text followed by "(код 113018)". An unlisted code gets the
        // general word, and a reply without a code says that it is unknown.
        const auto known = ERRORS.find(code);
        throw ModemError("HiLink: " + (known != ERRORS.end() ? known->second : std::string("ошибка")) +
                         " (код " + (code.empty() ? std::string("неизвестен") : code) + ")");
    }
    // Attempt 1 either returns or throws.
    throw ModemError(BAD_REPLY);
}

// Opens a session, checks the SIM and reads the device name, in that order. It begins with
// disconnect, and _connected is set only at the end, so a throw on the way leaves the object not
// connected. The second argument is ignored. The address is stored without trailing slashes
// because every request path begins with one.
std::string HuaweiHiLinkModem::connect(const std::string& base_url, int) {
    disconnect();
    std::string url = base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    std::string address = url;
    if (address.starts_with("http://")) address.erase(0, 7);
    if (address.starts_with("https://")) address.erase(0, 8);
    {
        std::lock_guard guard(_fields);
        _base_url = url;
        _port = "HiLink " + address;
    }
    _open_session();
    const XmlReply status = _request("/api/monitoring/status");
    const std::string sim_status = _child_text(status.root(), "SimStatus");
    std::string sim_state;
    try {
        // Not being able to read the PIN state is tolerated: the empty text makes _sim_problem
        // fall back on SimStatus. The temporary reply lives to the end of the statement, and
        // _child_text returns a copy, so no node outlives its document.
        sim_state = _child_text(_request("/api/pin/status").root(), "SimState");
    } catch (const ModemError&) {
        sim_state.clear();
    }
    if (const auto problem = _sim_problem(sim_status, sim_state)) throw ModemError(*problem);

    std::string identity = "Huawei HiLink";
    try {
        const XmlReply information = _request("/api/device/information");
        // The first field with text wins. If both are empty or the request fails, the general name
        // stays and connect still succeeds, since the name is only for display.
        for (const char* field : {"DeviceName", "ProductFamily"}) {
            const std::string text = _child_text(information.root(), field);
            if (!text.empty()) {
                identity = text;
                break;
            }
        }
    } catch (const ModemError&) {
        identity = "Huawei HiLink";
    }
    {
        std::lock_guard guard(_fields);
        _identity = identity;
    }
    _connected = true;
    return identity + " \u00b7 " + address;
}

// Sends nothing to the modem; it only forgets the session. The address, port and identity stay
// readable afterwards. _lock is not taken, so the call does not wait for an exchange in progress.
void HuaweiHiLinkModem::disconnect() {
    _connected = false;
    std::lock_guard guard(_fields);
    _session.clear();
    _token.clear();
}

// SignalIcon 3 with maxsignal 5 gives "60% (3/5)". A missing element takes its default, 0 or 5,
// while one with unreadable text leads to the plain SignalStrength or, if that is empty, to
// "неизвестен".
std::string HuaweiHiLinkModem::_signal_text(pugi::xml_node status) {
    const auto current = read_integer(_child_text(status, "SignalIcon", "0"));
    auto maximum = read_integer(_child_text(status, "maxsignal", "5"));
    if (!current || !maximum) {
        const std::string strength = _child_text(status, "SignalStrength");
        return strength.empty() ? "неизвестен" : strength;
    }
    // A maximum of zero would divide by zero, so the usual five steps are assumed, and the
    // displayed fraction shows them too.
    if (maximum->value == 0) maximum = Integer{5, "5"};
    // In the default rounding mode nearbyint takes a half to the even number: 1 of 8 is 12.5 and
    // shows as 12%.
    const double percent = std::nearbyint(current->value / maximum->value * 100.0);
    return integer_text(percent) + "% (" + current->text + "/" + maximum->text + ")";
}

std::string HuaweiHiLinkModem::signal_quality() {
    if (!connected()) throw ModemError(NOT_CONNECTED);
    return _signal_text(_request("/api/monitoring/status").root());
}

// Makes two requests, one after the other, so the SIM text and the network text may come from
// slightly different moments. A failed PIN request is not an error here: an unknown state falls
// back on SimStatus, where 1 and 3 count as ready. The network type is looked at only when
// ServiceStatus is "2", and an unlisted type is left out of the text.
ModemStatus HuaweiHiLinkModem::status_info() {
    if (!connected()) throw ModemError(NOT_CONNECTED);
    const XmlReply status = _request("/api/monitoring/status");
    std::string sim_state;
    try {
        sim_state = _child_text(_request("/api/pin/status").root(), "SimState");
    } catch (const ModemError&) {
        sim_state.clear();
    }
    static const std::map<std::string, std::string> sim_texts = {
        {"255", "Не обнаружена"}, {"256", "Ошибка чтения"}, {"257", "Готова"},        {"258", "PIN отключён"},
        {"259", "Проверяется"},   {"260", "Требуется PIN"}, {"261", "Требуется PUK"},
    };
    std::string sim;
    if (const auto it = sim_texts.find(sim_state); it != sim_texts.end()) {
        sim = it->second;
    } else {
        const std::string sim_status = _child_text(status.root(), "SimStatus");
        sim = sim_status == "1" || sim_status == "3" ? "Готова" : "Неизвестно";
    }
    static const std::map<std::string, std::string> networks = {
        {"1", "GSM"},   {"2", "GPRS"},  {"3", "EDGE"},  {"4", "WCDMA"}, {"5", "HSDPA"},
        {"6", "HSUPA"}, {"7", "HSPA"},  {"9", "HSPA+"}, {"19", "LTE"},  {"101", "LTE"},
    };
    std::string network = "Нет сети";
    if (_child_text(status.root(), "ServiceStatus") == "2") {
        network = "Сеть доступна";
        const auto it = networks.find(_child_text(status.root(), "CurrentNetworkType"));
        if (it != networks.end()) network += " \u00b7 " + it->second;
    }
    return ModemStatus{identity(), sim, network, _signal_text(status.root())};
}

// Hands the message to the modem and then polls until it reports the outcome, so the call can
// block for up to about LONGEST_SEND, or longer if sessions have to be reopened. It returns the
// estimated number of parts, not a figure from the modem.
int HuaweiHiLinkModem::send_sms(const std::string& phone, const std::string& text, const Progress& progress) {
    if (!connected()) throw ModemError(NOT_CONNECTED);
    const std::string number = normalize_phone(phone);
    if (text.empty()) throw ModemError("текст сообщения пуст");

    XmlElement request{"request", "", {}};
    request.children.push_back(leaf("Index", "-1"));
    request.children.push_back(XmlElement{"Phones", "", {leaf("Phone", number)}});
    request.children.push_back(leaf("Sca", ""));
    request.children.push_back(leaf("Content", text));
    // The length is in UTF-16 units, not bytes or characters, so it has to be computed from the
    // same `text` that goes into Content.
    request.children.push_back(leaf("Length", std::to_string(_utf16_units(text))));
    request.children.push_back(leaf("Reserved", "0"));
    request.children.push_back(leaf("Date", local_now_text()));

    const XmlReply reply = _request("/api/sms/send-sms", _xml_text(request), SEND_TIMEOUT);
    if (reply.name() != "response") throw ModemError("HiLink не принял сообщение");

    // The modem has accepted the message at this point. An exception from here on, a timeout
    // included, therefore does not prove that the SMS was not sent, and sending again could
    // deliver it twice.
    const auto deadline = _services.clock.now() + SEND_CONFIRM_WAIT;
    while (_services.clock.now() < deadline) {
        _services.clock.sleep(SEND_POLL_INTERVAL);
        const XmlReply status = _request("/api/sms/send-status", std::nullopt, SEND_STATUS_TIMEOUT);
        // A number in Phone means that the modem is still working on it. Only once that is empty
        // does FailPhone tell failure from success.
        if (!_child_text(status.root(), "Phone").empty()) continue;
        if (!_child_text(status.root(), "FailPhone").empty()) {
            throw ModemError("HiLink сообщил об ошибке отправки SMS");
        }
        const int parts = _estimated_parts(text);
        // Called once, after success, with both figures equal; no intermediate steps are reported.
        if (progress) progress(parts, parts);
        return parts;
    }
    throw ModemError("не получено подтверждение отправки от HiLink");
}

std::vector<IncomingSms> HuaweiHiLinkModem::fetch_incoming_sms(int limit) { return _fetch_sms_box("1", limit); }

std::vector<IncomingSms> HuaweiHiLinkModem::_fetch_sms_box(const std::string& box_type, int limit) {
    std::vector<IncomingSms> records;
    for (auto& listed : _list_sms_box(box_type, limit)) {
        // The id joins the index and the date, so a storage slot that is used again later yields a
        // different id. delete_sms cuts it at the first ":" to get the index back.
        records.push_back(IncomingSms{listed.index + ":" + listed.date, std::move(listed.phone),
                                      std::move(listed.text), local_iso_datetime(listed.date)});
    }
    return records;
}

// Asks for one page and returns its usable messages, along with `listed`, the number of entries
// the modem sent.
HuaweiHiLinkModem::SmsPage HuaweiHiLinkModem::_read_sms_page(const std::string& box_type, int page,
                                                              int page_size) {
    XmlElement request{"request", "", {}};
    request.children.push_back(leaf("PageIndex", std::to_string(page)));
    request.children.push_back(leaf("ReadCount", std::to_string(page_size)));
    request.children.push_back(leaf("BoxType", box_type));
    request.children.push_back(leaf("SortType", "0"));
    request.children.push_back(leaf("Ascending", "0"));
    request.children.push_back(leaf("UnreadPreferred", "0"));
    const XmlReply reply = _request("/api/sms/sms-list", _xml_text(request), LIST_TIMEOUT);

    SmsPage result;
    for (const pugi::xml_node messages : reply.root().children("Messages")) {
        for (const pugi::xml_node message : messages.children("Message")) {
            // Counted before the filter, because callers compare it with the page size to find the
            // end of the box. Counting only usable messages would make a full page with one bad
            // entry look like the last.
            ++result.listed;
            std::string index = _child_text(message, "Index");
            std::string phone = _child_text(message, "Phone");
            if (index.empty() || phone.empty()) continue;
            result.messages.push_back(ListedSms{std::move(index), std::move(phone), _child_text(message, "Content"),
                                                _child_text(message, "Date")});
        }
    }
    return result;
}

std::vector<HuaweiHiLinkModem::ListedSms> HuaweiHiLinkModem::_list_sms_box(const std::string& box_type, int limit) {
    if (!connected()) throw ModemError(NOT_CONNECTED);
    // The page size stays the same for every page, since the page number counts in pages of that
    // size. A limit of 120 gives three pages of 50, with the surplus of the third dropped below; a
    // limit of 7 gives one page of 7.
    const int page_size = std::clamp(limit, 1, PAGE_SIZE_MAX);
    // The remainder is tested instead of adding page_size - 1 first, which could overflow for a
    // limit near the largest int. A limit of zero or less means no request and an empty result.
    const int pages = limit <= 0 ? 0 : limit / page_size + (limit % page_size != 0 ? 1 : 0);
    std::vector<ListedSms> records;
    for (int page = 1; page <= pages; ++page) {
        SmsPage read = _read_sms_page(box_type, page, page_size);
        for (auto& message : read.messages) {
            if (records.size() >= static_cast<std::size_t>(limit)) break;
            records.push_back(std::move(message));
        }
        if (read.listed < page_size) break;
    }
    return records;
}

// Takes ids of the form "index:date" as well as bare indexes. Empty and repeated indexes are
// dropped, so "5:a", "5:b" and "" make one deletion. The result is the number of distinct indexes
// sent, and an empty list sends nothing. If a later request throws, the messages of the earlier
// ones are already gone.
int HuaweiHiLinkModem::delete_sms(const std::vector<std::string>& message_ids) {
    std::vector<std::string> indexes;
    for (const auto& id : message_ids) {
        std::string index = trim(std::string_view(id).substr(0, id.find(':')));
        if (index.empty() || std::find(indexes.begin(), indexes.end(), index) != indexes.end()) continue;
        indexes.push_back(std::move(index));
    }
    if (indexes.empty()) return 0;
    for (std::size_t start = 0; start < indexes.size(); start += DELETE_RUN) {
        XmlElement request{"request", "", {}};
        const std::size_t stop = std::min(indexes.size(), start + DELETE_RUN);
        for (std::size_t i = start; i < stop; ++i) request.children.push_back(leaf("Index", indexes[i]));
        const XmlReply reply = _request("/api/sms/delete-sms", _xml_text(request), DELETE_TIMEOUT);
        if (reply.name() != "response") throw ModemError("HiLink не подтвердил удаление SMS");
    }
    return static_cast<int>(indexes.size());
}

// 15 + 60 + 0.5 + 5 = 80.5 seconds, rounded up to 81. The last two terms are there because a poll
// may begin just before the deadline and still run its full course.
const std::chrono::seconds HuaweiHiLinkModem::LONGEST_SEND =
    std::chrono::ceil<std::chrono::seconds>(std::chrono::duration<double>(SEND_TIMEOUT) + SEND_CONFIRM_WAIT +
                                            SEND_POLL_INTERVAL + std::chrono::duration<double>(SEND_STATUS_TIMEOUT));

// Deletes from the sent box the copies that belong to one mailing, and no more of each than were
// sent. It reads the box page by page, keeps entries whose number and text match and whose date
// fits the bounds, ranks them by how well they fit, and passes the best to delete_sms, whose count
// it returns.
int HuaweiHiLinkModem::cleanup_sent_sms(const std::vector<SentMessage>& messages, const std::string& sent_after,
                                        const std::string& sent_before) {
    std::map<std::pair<std::string, std::string>, int> wanted;
    // Counts how often each text went to each number: two equal messages allow two copies to be
    // deleted. Both sides of the later comparison go through phone_key, so numbers are compared in
    // the same form.
    for (const auto& [phone, text] : messages) ++wanted[{phone_key(phone), text}];
    const IsoMoment first = read_bound(sent_after), last = read_bound(sent_before);
    // The offsets the copies were dated in, in microseconds east of UTC: the
    // bounds' own; a bound without one is local time, and so are the copies.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::vector<int64_t> offsets;
    for (const IsoMoment* bound : {&first, &last}) {
        // A bound with "+03:00" gives 10800 * 1000000 microseconds. Bounds written on either side
        // of a daylight saving change give two offsets, and each copy is then tried with both;
        // equal offsets are kept once.
        const int64_t offset = int64_t{bound->offset_seconds.value_or(static_cast<int>(local.tm_gmtoff))} * 1000000;
        if (std::find(offsets.begin(), offsets.end(), offset) == offsets.end()) offsets.push_back(offset);
    }
    // A clock set back or forward during the mailing can leave the copy of
    // the message in flight just outside its rows' times.
    const int64_t widening = std::chrono::microseconds(LONGEST_SEND).count();
    // How far a moment lies outside the two bounds (0 between them).
    const auto outside = [&](int64_t at) { return std::max({first.micros - at, at - last.micros, int64_t{0}}); };

    // Newer mailings may lie above the copies: the sent box is read down to
    // the earliest moment they can carry, each page once, or to its end.
    // The dates alone never end it before the scan limit: a modem that
    // lists by storage index puts copies sent after the mailing on top,
    // and a clock set back dates them before it.
    const int scan_limit = static_cast<int>(std::clamp<std::size_t>(2 * messages.size(), 200, 1000));
    if (!connected()) throw ModemError(NOT_CONNECTED);
    std::vector<ListedSms> listed;
    // The modem's clock time of each listed copy, read once: the descent and
    // the choice below both use it.
    std::vector<std::optional<int64_t>> clock_times;
    SentBoxDescent descent(first.micros - widening, offsets);
    // `read` counts every entry the modem listed, unusable ones included, so the cap is reached
    // after 100 full pages whatever they hold.
    for (int page = 1, read = 0; read < SENT_BOX_READ_MAX; ++page) {
        SmsPage next = _read_sms_page("2", page, PAGE_SIZE_MAX);
        read += next.listed;
        std::vector<std::optional<int64_t>> page_times;
        for (const auto& message : next.messages) page_times.push_back(clock_time_of(message.date));
        // `listed` and `clock_times` must grow together: the same index refers to the same message
        // in both, and the matching below depends on it.
        std::move(next.messages.begin(), next.messages.end(), std::back_inserter(listed));
        clock_times.insert(clock_times.end(), page_times.begin(), page_times.end());
        // Every page goes through the descent, which follows the order.
        const bool below = descent.passed_below(page_times);
        // A short page is the end of the box. Otherwise both conditions are needed: the dates have
        // passed below the mailing, and enough entries were read. 10 messages set the limit to
        // 200, which is four full pages; 300 set it to 600; 500 or more set it to 1000.
        if (next.listed < PAGE_SIZE_MAX || (below && read >= scan_limit)) break;
    }

    struct Candidate {
        std::size_t position;  // in the modem's listing
        int64_t distance;      // outside the bounds
        int64_t sent_at;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!wanted.count({phone_key(listed[i].phone), listed[i].text})) continue;
        // The modem's clock time as if it were UTC; each offset makes it a moment.
        const auto& clock_time = clock_times[i];
        // A copy whose date cannot be read is left alone, since nothing ties it to this mailing.
        if (!clock_time) continue;
        std::optional<Candidate> best;
        for (const int64_t offset : offsets) {
            // A clock time of 12:00 at an offset of three hours is the moment 09:00 UTC, which can
            // be compared with the bounds.
            const int64_t at = *clock_time - offset;
            const int64_t distance = outside(at);
            // The offset that brings the copy closest to the bounds is kept; on a tie the first
            // one stays. A copy further out than `widening` under every offset belongs to another
            // mailing and is passed over.
            if (distance <= widening && (!best || distance < best->distance)) best = Candidate{i, distance, at};
        }
        if (best) candidates.push_back(*best);
    }
    // Copies within the bounds have distance 0 and come first, older before newer, followed by
    // those outside, nearest first. When there are more matches than messages sent, the ones left
    // undeleted are thus the least likely to be this mailing's. Equal ones keep the listing order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.distance, a.sent_at) < std::tie(b.distance, b.sent_at);
    });
    std::vector<std::size_t> taken;
    for (const auto& candidate : candidates) {
        // The key is already in the map, because only entries found in `wanted` became candidates.
        // With one message sent and two copies at distances 0 and 30 seconds, the first uses up
        // the count and the second stays in the box.
        int& left = wanted[{phone_key(listed[candidate.position].phone), listed[candidate.position].text}];
        if (left <= 0) continue;
        --left;
        taken.push_back(candidate.position);
    }
    // Deleted in the order the modem lists them.
    std::sort(taken.begin(), taken.end());
    std::vector<std::string> ids;
    for (const std::size_t position : taken) ids.push_back(listed[position].index);
    // With no match the list is empty, and delete_sms returns 0 without a request.
    return delete_sms(ids);
}

// Keeps the modem's own names and order, so the result can be changed in places and handed back
// whole to set_lan_settings. Neither method tests connected(): _request opens a session when none
// is stored, so a usable base URL is enough.
LanSettings HuaweiHiLinkModem::lan_settings() {
    const XmlReply reply = _request("/api/dhcp/settings");
    if (reply.name() != "response") {
        throw ModemError("прошивка не позволяет прочитать настройки локальной сети");
    }
    LanSettings settings;
    for (const pugi::xml_node child : reply.root().children()) {
        if (child.type() == pugi::node_element) settings.set(child.name(), _element_text(child));
    }
    return settings;
}

// Sends every entry it is given, in order, and adds none. A name that is not valid in XML throws
// std::invalid_argument before anything is sent. Success takes more than a reply that is not an
// error: its root must hold the text "OK".
void HuaweiHiLinkModem::set_lan_settings(const LanSettings& settings) {
    XmlElement request{"request", "", {}};
    for (const auto& [name, value] : settings) request.children.push_back(leaf(name, value));
    const std::string body = "<?xml version='1.0' encoding='utf-8'?>\n" + _xml_text(request);
    const XmlReply reply = _request("/api/dhcp/settings", body, LAN_WRITE_TIMEOUT);
    if (reply.name() != "response" || _element_text(reply.root()) != "OK") {
        throw ModemError("модем не подтвердил изменение настроек локальной сети");
    }
}

// ---------------------------------------------------------------- discovery

std::optional<std::array<int, 4>> _parse_ipv4(std::string_view text) {
    // Strict dotted decimal: four parts of one to three digits, each at most 255, and nothing
    // before or after. A leading zero, as in "01", is refused because some readers take it for
    // octal.
    std::array<int, 4> octets{};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        int value = 0;
        // Stops after three digits, so `value` stays below 1000. A fourth digit is then found
        // where a dot or the end of the text is expected, and the address is refused.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
        }
        const std::size_t length = pos - start;
        if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return std::nullopt;
        octets[static_cast<std::size_t>(i)] = value;
    }
    if (pos != text.size()) return std::nullopt;
    return octets;
}

// The octets must lie in 0 to 255, as _parse_ipv4 returns them; larger values would run into each
// other when packed into one 32-bit number. The table also covers reserved and documentation
// ranges, so a true result is wider than the usual home network ranges.
bool _is_private_ipv4(const std::array<int, 4>& o) {
    const uint32_t address = (static_cast<uint32_t>(o[0]) << 24) | (static_cast<uint32_t>(o[1]) << 16) |
                             (static_cast<uint32_t>(o[2]) << 8) | static_cast<uint32_t>(o[3]);
    const auto in = [address](uint32_t network, int prefix) {
        // A prefix of 12 gives the mask 0xFFF00000, so the range that starts at 172.16 takes in
        // second octets 16 to 31. Prefix 0 is separate because shifting a 32-bit value by 32 is
        // undefined.
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        return (address & mask) == network;
    };
    const auto ip = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; };
    const bool listed = in(ip(0, 0, 0, 0), 8) || in(ip(10, 0, 0, 0), 8) || in(ip(127, 0, 0, 0), 8) ||
                        in(ip(169, 254, 0, 0), 16) || in(ip(172, 16, 0, 0), 12) || in(ip(192, 0, 0, 0), 24) ||
                        in(ip(192, 0, 0, 170), 31) || in(ip(192, 0, 2, 0), 24) || in(ip(192, 168, 0, 0), 16) ||
                        in(ip(198, 18, 0, 0), 15) || in(ip(198, 51, 100, 0), 24) || in(ip(203, 0, 113, 0), 24) ||
                        in(ip(240, 0, 0, 0), 4) || in(ip(255, 255, 255, 255), 32);
    return listed && address != ip(192, 0, 0, 9) && address != ip(192, 0, 0, 10);
}

namespace {

bool accepted_gateway(const std::array<int, 4>& o) {
    if (!_is_private_ipv4(o)) return false;
    // Loopback, link-local and the unspecified address are no modem's.
    if (o[0] == 127 || (o[0] == 169 && o[1] == 254) || (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0)) {
        return false;
    }
    return true;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> _candidate_urls(
    const std::vector<std::string>& gateways) {
    std::vector<std::string> kept;
    for (const auto& gateway : gateways) {
        const auto octets = _parse_ipv4(gateway);
        if (!octets || !accepted_gateway(*octets)) continue;
        kept.push_back(std::to_string((*octets)[0]) + "." + std::to_string((*octets)[1]) + "." +
                       std::to_string((*octets)[2]) + "." + std::to_string((*octets)[3]));
    }
    std::vector<std::string> conflicts;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Duplicates must still be in `kept` for this count to work, which is why they are removed
        // from the candidates only further down.
        if (std::count(kept.begin(), kept.end(), kept[i]) > 1 &&
            std::find(conflicts.begin(), conflicts.end(), kept[i]) == conflicts.end()) {
            conflicts.push_back(kept[i]);
        }
    }
    std::sort(conflicts.begin(), conflicts.end());
    std::vector<std::string> candidates = HILINK_CANDIDATES;
    for (const auto& address : kept) {
        std::string url = "http://" + address;
        if (std::find(candidates.begin(), candidates.end(), url) == candidates.end()) {
            candidates.push_back(std::move(url));
        }
    }
    return {std::move(candidates), std::move(conflicts)};
}

// Returns the URL it was given if the root answers with both a session and a token, and nullopt
// otherwise. All standard exceptions are taken as "no modem", so one dead address does not end a
// scan. It uses http::perform directly and touches no modem object, so several probes can run at
// once.
std::optional<std::string> _probe_hilink(const std::string& base_url, double timeout) {
    try {
        http::Request request;
        request.url = base_url + SESSION_PATH;
        request.headers = {{"Accept", "application/xml"}};
        request.timeout = timeout;
        const http::Response response = http::perform(request);
        const XmlReply reply = _parse_xml(response.body);
        if (reply.name() == "response" && !_child_text(reply.root(), "SesInfo").empty() &&
            !_child_text(reply.root(), "TokInfo").empty()) {
            return base_url;
        }
    } catch (const std::exception&) {
        // No modem there, or none that answers as one.
    }
    return std::nullopt;
}

// Repeated gateways are passed on as they are, because _candidate_urls finds conflicts by counting
// them. Only LinuxNetworkError is handled here; any other exception reaches the caller.
std::vector<std::string> _active_ipv4_gateways(const NetworkReader& read) {
    std::vector<std::string> gateways;
    try {
        const NetworkReading reading = read();
        for (const auto& adapter : reading.adapters) {
            gateways.insert(gateways.end(), adapter.gateways.begin(), adapter.gateways.end());
        }
    } catch (const LinuxNetworkError&) {
        // The network cannot be read: the factory roots are still probed.
        return {};
    }
    return gateways;
}

std::vector<std::string> _active_ipv4_gateways() {
    return _active_ipv4_gateways([] { return read_network(); });
}

HiLinkScan scan_hilink(double timeout, const NetworkReader& read, const HiLinkProber& probe) {
    auto candidate_list = _candidate_urls(_active_ipv4_gateways(read));
    const std::vector<std::string>& candidates = candidate_list.first;
    const std::vector<std::string>& conflicts = candidate_list.second;
    // One slot per candidate. Each slot is written by the one thread that drew its index and read
    // only after all threads have been joined, so no lock is needed. The slots also keep the
    // result in candidate order, whichever probe ends first.
    std::vector<std::optional<std::string>> results(candidates.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // The atomic increment hands each index out once. With ten candidates and eight threads,
        // the ninth goes to whichever thread finishes first.
        for (std::size_t i = next++; i < candidates.size(); i = next++) {
            try {
                results[i] = probe(candidates[i], timeout);
            } catch (const std::exception&) {
                // An exception that left a thread's function would end the whole program, so a
                // failing probe just leaves its slot empty.
                results[i].reset();
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        const std::size_t size = std::min(PROBE_THREADS_MAX, candidates.size());
        for (std::size_t i = 0; i < size; ++i) {
            try {
                pool.emplace_back(work);
            } catch (const std::system_error&) {
                break;  // go on with the threads that did start
            }
        }
        // If not one thread could be started, the calling thread does all the probing itself.
        if (pool.empty()) work();
    }  // joins every probe
    HiLinkScan scan;
    for (const auto& result : results) {
        if (result) scan.urls.push_back(*result);
    }
    // A shared address is reported only if a modem answered there; other duplicate gateways do not
    // matter to the caller. The comparison relies on _candidate_urls building its URLs in the same
    // form.
    for (const auto& address : conflicts) {
        if (std::find(scan.urls.begin(), scan.urls.end(), "http://" + address) != scan.urls.end()) {
            scan.conflicts.push_back(address);
        }
    }
    return scan;
}

HiLinkScan scan_hilink(double timeout) {
    return scan_hilink(timeout, [] { return read_network(); }, _probe_hilink);
}

// Drops the conflicts, so a caller that has to warn about two modems on one address needs
// scan_hilink instead.
std::vector<std::string> discover_hilink(double timeout) { return scan_hilink(timeout).urls; }

}  // namespace sms_app
