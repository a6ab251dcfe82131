/*
 * Drives a GSM modem over a serial port with AT commands, and lists the ports where one may be
 * found. A command clears old input, writes its line, and read_reply collects bytes until
 * ReplyWatch sees the end of the reply; the text is then turned into states, percentages or
 * messages by parsers that need no modem. `_lock` keeps one exchange at a time on the line, while
 * `fields_` guards the port pointer and names for short moments, so disconnect can cut off a
 * running exchange. connect must succeed before commands are sent.
 */
#include "sms_app/modem.hpp"
#include "sms_app/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>
#include <tuple>

#include "sms_app/csv.hpp"
#include "sms_app/pdu.hpp"
#include "sms_app/serial_port.hpp"

namespace sms_app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto INIT_PAUSE = std::chrono::milliseconds(200);
// Keeps the reading loop from spinning when reads return nothing; it also limits how late the
// arrival of new bytes is noticed.
constexpr auto EMPTY_READ_PAUSE = std::chrono::milliseconds(30);
// A reply this long is no AT reply any more; it would only eat memory.
constexpr std::size_t MAX_REPLY_BYTES = 4 * 1024 * 1024;

const char* const NOT_CONNECTED = "модем не подключён";
const char* const NO_ANSWER = "модем не ответил вовремя";

// Fixed to these six characters, unlike std::isspace, which depends on the locale and is undefined
// for negative char values.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// White space as the modem's text can hold it: ASCII, the separators
// 0x1C-0x1F, and the Latin-1 NEL and no-break space in their UTF-8 form.
std::size_t space_at_start(std::string_view s) {
    // Returns how many bytes the white space takes, 0 when there is none, so a caller can remove
    // exactly one character. NEL and the no-break space take two bytes, C2 85 and C2 A0.
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (is_ascii_space(s[0]) || (c >= 0x1C && c <= 0x1F)) return 1;
    if (c == 0xC2 && s.size() >= 2 && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
    return 0;
}

std::size_t space_at_end(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s.back());
    if (is_ascii_space(s.back()) || (c >= 0x1C && c <= 0x1F)) return 1;
    // 0x85 and 0xA0 also end other characters: "à" is C3 A0. Looking at the byte before them keeps
    // such letters whole.
    if (s.size() >= 2 && s[s.size() - 2] == '\xC2' && (c == 0x85 || c == 0xA0)) return 2;
    return 0;
}

// Removes one character per step until neither end is white space. The result points into the
// caller's text and must not outlive it.
std::string_view trim_view(std::string_view s) {
    while (std::size_t n = space_at_start(s)) s.remove_prefix(n);
    while (std::size_t n = space_at_end(s)) s.remove_suffix(n);
    return s;
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

// Changes ASCII letters alone and leaves the bytes of multi-byte characters as they are, so the
// length and all offsets stay the same.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Every byte becomes the character of the same code (ISO 8859-1), in UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char ch : bytes) {
        unsigned char b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            // Splits the byte's eight bits over two: 0xE9 becomes C3 A9. No input byte can fail,
            // so whatever arrives on the line gives valid UTF-8 for messages.
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// Lines split at CR, LF and CR LF.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`. There is at least one line, even for empty input, and a closing
    // line end leaves an empty last line: "OK\r\n" gives "OK" and "".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            // Steps over the LF of a CR LF pair, which would otherwise count as a second, empty
            // line.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::optional<std::string_view> first_line_with(std::string_view reply, std::string_view marker) {
    for (std::string_view line : split_lines(reply))
        if (contains(line, marker)) return line;
    return std::nullopt;
}

// Gives an empty view when there is no colon, so the callers' field parsing sees an empty field.
std::string_view after_first_colon(std::string_view line) {
    std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
}

// Empty text is no number here; all_of alone would accept it.
bool all_ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex pairs (ASCII white space allowed between pairs) as UTF-16BE; nullopt
// on anything else.
std::optional<std::string> decode_utf16be_hex(std::string_view hex) {
    std::vector<unsigned char> bytes;
    bytes.reserve(hex.size() / 2);
    std::size_t i = 0;
    while (i < hex.size()) {
        if (is_ascii_space(hex[i])) {
            ++i;
            continue;
        }
        // A single digit left at the end has no partner, so the text is no list of hex pairs.
        if (i + 1 >= hex.size()) return std::nullopt;
        int hi = hex_value(hex[i]);
        int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
        i += 2;
    }
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t k = 0; k < bytes.size(); k += 2) {
        char32_t unit = static_cast<char32_t>(bytes[k] << 8 | bytes[k + 1]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate needs the two bytes of a low one after it; text cut in the middle
            // of a pair is refused whole.
            if (k + 3 >= bytes.size()) return std::nullopt;
            char32_t low = static_cast<char32_t>(bytes[k + 2] << 8 | bytes[k + 3]);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Joins ten bits from each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // U+1F600. The extra step of `k` below skips the low half just used.
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            k += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            // A low surrogate is valid only as the second half of a pair, and there it was
            // consumed above.
            return std::nullopt;
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

// Collects bytes until ReplyWatch reports a complete reply or the time is up. The steady clock
// keeps the deadline independent of changes to the system time. A timeout of zero or less skips
// the loop and ends in the no-answer error.
std::string read_reply(SerialPort& serial, double timeout, bool prompt) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout > 0 ? timeout : 0));
    std::string buffer;
    ReplyWatch watch(prompt);
    while (Clock::now() < deadline) {
        std::size_t waiting = serial.in_waiting();
        // Takes everything that has arrived, and asks for one byte when nothing has, leaving any
        // waiting to the port's own read.
        std::string chunk = serial.read(std::max<std::size_t>(waiting, 1));
        if (chunk.empty()) {
            std::this_thread::sleep_for(EMPTY_READ_PAUSE);
            continue;
        }
        // Tested before the chunk is added, so the buffer itself stays within the limit.
        if (buffer.size() + chunk.size() > MAX_REPLY_BYTES)
            throw ModemError("ответ модема слишком длинный");
        buffer += chunk;
        // The watch must see each chunk once, straight after it is appended, because it keeps
        // offsets into this buffer. Bytes beyond the returned length are not part of the reply.
        if (auto length = watch.complete(buffer, chunk.size()))
            return latin1_to_utf8(std::string_view(buffer).substr(0, *length));
    }
    // What did arrive goes into the error text, which shows whether the modem was silent or
    // answered in an unexpected form.
    std::string partial = trim(latin1_to_utf8(buffer));
    if (partial.empty()) throw ModemError(NO_ANSWER);
    throw ModemError(std::string(NO_ANSWER) + ": " + partial);
}

bool is_ascii_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One command and its reply. The caller must hold `_lock`, since two exchanges at once would read
// each other's answers.
std::string exchange(SerialPort& serial, const std::string& cmd, double timeout) {
    // Left-over bytes, such as a late reply to a command that timed out, would otherwise be taken
    // for the answer to this one.
    serial.reset_input_buffer();
    // Checked before anything is written, so a refused command does not reach the modem, not even
    // in part.
    if (!is_ascii_text(cmd))
        throw std::invalid_argument("команда модему содержит символы вне ASCII: " + cmd);
    serial.write(cmd + "\r");
    serial.drain();
    std::string reply = read_reply(serial, timeout, false);
    // Covers "ERROR" as well as "+CME ERROR: ..." and "+CMS ERROR: ...". A reply with no such word
    // is returned whole, including its closing OK.
    if (contains(ascii_upper(reply), "ERROR")) throw ModemError("команда " + cmd + ": " + trim(reply));
    return reply;
}

}  // namespace

// ---------------------------------------------------------------- GsmModem

GsmModem::GsmModem() = default;

GsmModem::~GsmModem() {
    if (_serial) _serial->close();
}

// Hands out a shared copy, so an exchange can go on using the object after disconnect has cleared
// the member. `fields_` is held just for the copy.
std::shared_ptr<SerialPort> GsmModem::current() const {
    std::lock_guard guard(fields_);
    return _serial;
}

std::string GsmModem::port() const {
    std::lock_guard guard(fields_);
    return port_;
}

std::string GsmModem::identity() const {
    std::lock_guard guard(fields_);
    return identity_;
}

bool GsmModem::connected() const {
    auto serial = current();
    return serial && serial->is_open();
}

// The port can still be closed right after this check; the exchange then fails on the port itself.
std::shared_ptr<SerialPort> GsmModem::_require_connection() const {
    auto serial = current();
    if (!serial || !serial->is_open()) throw ModemError(NOT_CONNECTED);
    return serial;
}

std::string GsmModem::connect(const std::string& port, int baudrate) {
    disconnect();
    std::shared_ptr<SerialPort> serial;
    try {
        serial = std::make_shared<SerialPort>(port, baudrate);
    } catch (const SerialError& e) {
        // The operator sees the explained message, while the SerialError stays attached as the
        // nested cause.
        std::throw_with_nested(ModemError(open_error_message(port, e.error_number(), e.description())));
    }
    {
        std::lock_guard guard(fields_);
        // Stored before the first command, because command() takes the port from this member.
        _serial = serial;
        port_ = port;
    }
    try {
        std::this_thread::sleep_for(INIT_PAUSE);
        serial->reset_input_buffer();
        // The order matters: "AT" shows that something answers, ATE0 stops the echo so that
        // replies hold no copy of the command, CMEE=2 asks for errors in words, and CMGF=0 sets
        // the PDU mode that send_sms relies on.
        command("AT", 3);
        command("ATE0", 3);
        command("AT+CMEE=2", 3);
        command("AT+CMGF=0", 3);
        std::string name = identity_from_ati(command("ATI", 4), port);
        // Taken after the last command has returned, because command() locks `fields_` itself. The
        // guard is gone again before the handler below runs disconnect.
        std::lock_guard guard(fields_);
        identity_ = name;
        return name;
    } catch (...) {
        // A modem that fails during set-up leaves no half-ready connection: the port is closed and
        // the first error goes on to the caller.
        disconnect();
        throw;
    }
}

// Does not take `_lock`, so it need not wait for a running exchange, which may last as long as its
// time-out. The pointer is moved out under `fields_` and closed outside it. A second call finds
// nothing to close.
void GsmModem::disconnect() {
    std::shared_ptr<SerialPort> taken;
    {
        std::lock_guard guard(fields_);
        taken = std::move(_serial);
        _serial.reset();
        port_.clear();
    }
    // An exchange still holding the port fails at its next step; the
    // descriptor goes when the last holder lets go.
    if (taken) taken->close();
}

std::string GsmModem::_read_until(double timeout, bool prompt) {
    auto serial = _require_connection();
    return read_reply(*serial, timeout, prompt);
}

// Runs under `_lock`, which must allow a second lock by the same thread:
// _fetch_incoming_sms_locked calls this with the lock already held. Throws when there is no open
// port, on an error reply and on a time-out.
std::string GsmModem::command(const std::string& cmd, double timeout) {
    std::lock_guard guard(_lock);
    auto serial = _require_connection();
    return exchange(*serial, cmd, timeout);
}

// ------------------------------------------------------------------ sending

int GsmModem::send_sms(const std::string& phone, const std::string& text, const Progress& progress) {
    // Encoding first, so a bad number or text never waits for the modem.
    std::vector<PduPart> parts = encode_submit_pdus(phone, text);
    // Held over all parts, so no other command can come between a part's prompt and its data, or
    // between the parts of one text. A failure in a later part does not undo the parts already
    // sent.
    std::lock_guard guard(_lock);
    auto serial = _require_connection();
    for (const PduPart& part : parts) {
        serial->reset_input_buffer();
        // Announces the length that the encoder supplies as tpdu_length, not the number of
        // characters written below.
        serial->write("AT+CMGS=" + std::to_string(part.tpdu_length) + "\r");
        serial->drain();
        // Waits for the '>' that invites the data. A refusal holds no '>', so it ends in the
        // time-out error, which quotes what the modem said.
        read_reply(*serial, 8, true);
        // Ctrl-Z (0x1A) ends the data and starts the sending. The reply comes after the network
        // has answered, hence the longer wait of 60 seconds.
        serial->write(part.pdu + "\x1A");
        serial->drain();
        std::string reply = read_reply(*serial, 60, false);
        std::string upper = ascii_upper(reply);
        if (!contains(upper, "OK") || contains(upper, "ERROR"))
            throw ModemError("ошибка отправки: " + trim(reply));
        // Runs with `_lock` still held, so a slow callback delays the next part and other threads'
        // commands.
        if (progress) progress(part.number, part.total);
    }
    return static_cast<int>(parts.size());
}

// ------------------------------------------------------- status and signal

std::string GsmModem::signal_quality() { return signal_text(command("AT+CSQ", 4)); }

ModemStatus GsmModem::status_info() {
    // An early test, so that an unconnected modem is reported before any query. Each query below
    // locks for itself, so other commands may run in between.
    if (!connected()) throw ModemError(NOT_CONNECTED);
    std::string sim = sim_state_text(command("AT+CPIN?", 4));
    std::string network = registration_text(command("AT+CREG?", 4));
    std::string name = identity();
    std::string signal = signal_quality();
    return ModemStatus{name, sim, network, signal};
}

// --------------------------------------------------------- received SMS

std::vector<IncomingSms> GsmModem::fetch_incoming_sms(int limit) {
    std::lock_guard guard(_lock);
    return _fetch_incoming_sms_locked(limit);
}

// The caller must hold `_lock` from the first mode change to the last. Listing needs text mode and
// the UCS2 character set, and a send slipping in between would meet the wrong mode.
std::vector<IncomingSms> GsmModem::_fetch_incoming_sms_locked(int limit) {
    std::string listing;
    std::exception_ptr failure;
    try {
        command("AT+CMGF=1", 5);
        command("AT+CSCS=\"UCS2\"", 5);
        listing = command("AT+CMGL=4", 20);
    } catch (...) {
        // Kept instead of thrown at once, because the modem must first be switched back to PDU
        // mode.
        failure = std::current_exception();
    }
    // Back to PDU mode in every case; only a failure of the line itself
    // (not a refusal by the modem) may replace the earlier error.
    try {
        command("AT+CMGF=0", 5);
    } catch (const ModemError&) {
    }
    if (failure) std::rethrow_exception(failure);
    std::vector<IncomingSms> messages = parse_sms_listing(listing);
    // The limit applies after the listing is read, and keeps the first messages in the modem's
    // order. Zero or less gives an empty result, though the exchange with the modem has taken
    // place.
    if (limit <= 0) return {};
    if (messages.size() > static_cast<std::size_t>(limit)) messages.resize(static_cast<std::size_t>(limit));
    return messages;
}

std::string GsmModem::_decode_ucs2(std::string_view value) {
    std::string_view s = trim_view(value);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    // UCS2 takes four hex digits for each unit. Other lengths, and text that is not valid UTF-16
    // hex, come back undecoded but without the outer quotes: "041F0440" gives "Пр", while "+7900"
    // stays as it is.
    if (s.empty() || s.size() % 4 != 0) return std::string(s);
    if (auto decoded = decode_utf16be_hex(s)) return *decoded;
    return std::string(s);
}

// Takes the ids that parse_sms_listing builds, "index:stamp", and uses the part before the first
// colon: "3:24/01/02,10:11:12" deletes index 3. An id with no colon is used whole. The result
// counts the deletions the modem accepted; an error reply throws and leaves the earlier ones done.
int GsmModem::delete_sms(const std::vector<std::string>& message_ids) {
    int count = 0;
    for (const std::string& id : message_ids) {
        std::string_view index = id;
        index = trim_view(index.substr(0, index.find(':')));
        // Only ASCII digits: anything else must never reach the command line.
        if (!all_ascii_digits(index)) continue;
        command("AT+CMGD=" + std::string(index), 8);
        ++count;
    }
    return count;
}

int GsmModem::cleanup_sent_sms(const std::vector<SentMessage>&, const std::string&, const std::string&) {
    return 0;
}

// ---------------------------------------------------------- reply parsers

bool is_unsolicited_line(std::string_view line) {
    while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
    // Tells lines the modem sends on its own from reply text, by form alone. ReplyWatch uses it to
    // decide whether an OK was final, and the parsers use it to skip such lines.
    if (line.empty()) return false;
    auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto is_name_char = [&](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; };
    if (line.front() == '^') {
        // Vendor codes: "^RSSI:17", "^MODE:5,4", "^SYSSTART".
        std::size_t colon = line.find(':');
        // For "^RSSI:17" the colon is at 5, so four characters give "RSSI". Without a colon the
        // rest of the line must be a name, which keeps ordinary text after '^' from matching.
        std::string_view name = line.substr(1, colon == std::string_view::npos ? colon : colon - 1);
        return !name.empty() && is_letter(name.front()) && std::all_of(name.begin(), name.end(), is_name_char);
    }
    if (line.front() == '+') {
        // The indications of 3GPP TS 27.007 and 27.005 that a modem sends on
        // its own (the same names also answer their query commands).
        static const char* const standard[] = {"CMTI", "CMT",  "CBMI",  "CBM",  "CDSI", "CDS",  "CREG",
                                               "CGREG", "CEREG", "C5GREG", "CRING", "CLIP", "CCWA", "CUSD",
                                               "CIEV", "CSSI", "CSSU", "CGEV",  "CTZV", "CTZE"};
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        // The whole name is compared, not its beginning, so "+CMTI:" matches while "+CMGL:" does
        // not.
        std::string name = ascii_upper(line.substr(1, colon - 1));
        return std::any_of(std::begin(standard), std::end(standard), [&](const char* code) { return name == code; });
    }
    std::string word = ascii_upper(line);
    return word == "RING" || word == "NO CARRIER";
}

ReplyWatch::ReplyWatch(bool prompt) : prompt_(prompt) {}

// `buffer` is the whole reply so far and `added` counts the new bytes at its end, at most the
// buffer's size. Lines are scanned once, with the open line's start, the last visible byte and a
// candidate end kept between calls, so a long reply is not read again for every chunk.
std::optional<std::size_t> ReplyWatch::complete(std::string_view buffer, std::size_t added) {
    std::size_t begin = buffer.size() - added;
    if (prompt_) {
        // For a prompt nothing but '>' counts, and the search needs only the new bytes because the
        // mark is a single one.
        if (buffer.find('>', begin) != std::string_view::npos) return buffer.size();
        return std::nullopt;
    }
    // "ERROR" may straddle the previous chunk.
    std::size_t from = begin >= 4 ? begin - 4 : 0;
    // "ERROR" has five letters, so four earlier bytes are enough to join one that arrived in two
    // chunks.
    if (contains(ascii_upper(buffer.substr(from)), "ERROR")) return buffer.size();

    for (std::size_t i = begin; i < buffer.size(); ++i) {
        char c = buffer[i];
        if (!is_ascii_space(c)) {
            last_ = i;
            have_last_ = true;
        }
        // In CR LF the CR ends the line and the LF ends an empty one. The empty line is harmless,
        // because `cut_` is dropped only for lines with text.
        if (c != '\r' && c != '\n') continue;
        std::string_view line = buffer.substr(line_start_, i - line_start_);
        std::string_view trimmed = line;
        while (!trimmed.empty() && is_ascii_space(trimmed.front())) trimmed.remove_prefix(1);
        while (!trimmed.empty() && is_ascii_space(trimmed.back())) trimmed.remove_suffix(1);
        // Remembers an OK line as the possible end. In "+CSQ: 17,99\r\nOK\r\n^RSSI:17\r\n" the
        // candidate is set after the OK's CR, and the ^RSSI line leaves it in place.
        if (trimmed.size() == 2 && ascii_upper(trimmed) == "OK")
            cut_ = i + 1;
        else if (cut_ && !trimmed.empty() && !is_unsolicited_line(trimmed))
            cut_.reset();  // text after it: that OK was no final result
        line_start_ = i + 1;
    }
    // The whole reply, with white space removed from both ends, ends with OK.
    if (have_last_ && last_ >= 1) {
        char o = buffer[last_ - 1];
        char k = buffer[last_];
        if ((o == 'O' || o == 'o') && (k == 'K' || k == 'k')) return buffer.size();
    }
    if (!cut_) return std::nullopt;
    // A final OK followed only by unsolicited lines (the last one possibly
    // still arriving): the reply ends with that OK's line.
    std::string_view head = buffer.substr(line_start_, 64);  // a line's form shows at its start
    // An open line that is empty so far counts as blank. One that does not yet look unsolicited
    // may turn out to be reply text, so more bytes are awaited; "+CRE" waits until its name and
    // colon are complete.
    bool blank = std::all_of(head.begin(), head.end(), is_ascii_space);
    if (!blank && !is_unsolicited_line(head)) return std::nullopt;
    std::size_t end = *cut_;
    // `cut_` lies just behind the CR; the LF of the same line end is included if it has arrived.
    if (buffer[end - 1] == '\r' && end < buffer.size() && buffer[end] == '\n') ++end;
    return end;
}

// Judges a complete text in one step by treating the whole buffer as newly added.
std::optional<std::size_t> final_reply_length(std::string_view buffer, bool prompt) {
    ReplyWatch watch(prompt);
    return watch.complete(buffer, buffer.size());
}


// Joins the first two lines that carry information as "first / second", passing over blank lines,
// OK and unsolicited lines. A reply with none of them falls back to the port name, so the result
// is empty only if that is.
std::string identity_from_ati(std::string_view reply, const std::string& port) {
    std::vector<std::string> lines;
    for (std::string_view line : split_lines(reply)) {
        std::string_view t = trim_view(line);
        if (t.empty() || t == "OK" || is_unsolicited_line(t)) continue;
        lines.emplace_back(t);
        if (lines.size() == 2) break;
    }
    if (lines.empty()) return port;
    if (lines.size() == 1) return lines[0];
    return lines[0] + " / " + lines[1];
}

std::string sim_state_text(std::string_view reply) {
    std::string upper = ascii_upper(reply);
    if (contains(upper, "READY")) return "Готова";
    if (contains(upper, "SIM PIN")) return "Требуется PIN";
    if (contains(upper, "SIM PUK")) return "Требуется PUK";
    return "Неизвестно";
}

std::string registration_text(std::string_view reply) {
    std::string code;
    if (auto line = first_line_with(reply, "+CREG:")) {
        std::string_view fields = after_first_colon(*line);
        // The state is the last field: "+CREG: 0,1" answers the query and gives "1", while the
        // unsolicited "+CREG: 5" has no comma and is used whole.
        std::size_t comma = fields.rfind(',');
        code = trim(comma == std::string_view::npos ? fields : fields.substr(comma + 1));
    }
    static const std::map<std::string, std::string> texts = {
        {"0", "Не зарегистрирован"},    {"1", "Домашняя сеть"},        {"2", "Поиск сети"},
        {"3", "Регистрация отклонена"}, {"4", "Состояние неизвестно"}, {"5", "Роуминг"},
    };
    auto it = texts.find(code);
    return it == texts.end() ? "Неизвестно" : it->second;
}

// Scales the first field from 0..31 to per cent: "+CSQ: 17,99" gives 17 / 31 * 100 = 54.8, shown
// as "55%". A missing line and the value 99, which stands for an unknown level, give "неизвестен".
// A field that is no number throws std::invalid_argument, not ModemError.
std::string signal_text(std::string_view reply) {
    auto line = first_line_with(reply, "+CSQ:");
    if (!line) return "неизвестен";
    std::string_view field = after_first_colon(*line);
    field = trim_view(field.substr(0, field.find(',')));
    if (field == "99") return "неизвестен";
    std::string_view digits = field;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (!all_ascii_digits(digits))
        throw std::invalid_argument("модем сообщил нечисловой уровень сигнала: \"" + std::string(field) + "\"");
    // Anything beyond 31 ends at 100 %, so long numbers need no exact value.
    std::size_t significant = digits.find_first_not_of('0');
    double rssi = 0;
    if (significant != std::string_view::npos) {
        std::string_view value = digits.substr(significant);
        // More than six significant digits are far above 31 in any case; the fixed 1e6 avoids a
        // range error from stod and ends at 100 % after the clamp.
        rssi = value.size() > 6 ? 1e6 : std::stod(std::string(value));
    }
    if (negative) rssi = -rssi;
    long percent = std::lround(rssi / 31.0 * 100.0);
    percent = std::clamp(percent, 0L, 100L);
    return std::to_string(percent) + "%";
}

std::optional<std::vector<std::string>> parse_csv_record(std::string_view text) {
    try {
        return read_csv_record(text);
    } catch (const CsvError&) {
        return std::nullopt;
    }
}

// Works as a small state machine: a "+CMGL:" line closes the message before it and opens the next,
// and other lines are gathered as its text. The views in `lines` point into `reply`, while the
// header owns copies because the parsed fields are gone after each line.
std::vector<IncomingSms> parse_sms_listing(std::string_view reply) {
    struct Header {
        std::string index;
        std::string address;
        std::string stamp;
    };
    std::vector<IncomingSms> messages;
    std::optional<Header> header;
    std::vector<std::string_view> lines;

    auto close_message = [&] {
        if (!header) return;
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) text.push_back('\n');
            text += GsmModem::_decode_ucs2(lines[i]);
        }
        // The stamp is part of the id because the modem reuses storage indexes; a new message in
        // slot 3 thus gets a different id from the old one.
        messages.push_back(IncomingSms{header->index + ":" + header->stamp,
                                       GsmModem::_decode_ucs2(header->address), std::move(text),
                                       local_iso_datetime(header->stamp)});
    };

    for (std::string_view raw : split_lines(reply)) {
        std::string_view line = trim_view(raw);
        if (line.starts_with("+CMGL:")) {
            close_message();
            lines.clear();
            // Cleared before the record is parsed. If the new header cannot be read, the lines
            // after it are dropped instead of being added to the previous message.
            header.reset();
            auto fields = parse_csv_record(trim_view(after_first_colon(line)));
            if (fields && !fields->empty()) {
                const auto& f = *fields;
                // Fields 0, 2 and 4 are the index, address and time stamp. A short record leaves
                // the later ones empty. The stamp holds a comma inside its quotes, which is why a
                // CSV reader splits the line.
                header = Header{trim(f[0]), f.size() > 2 ? trim(f[2]) : std::string(),
                                f.size() > 4 ? trim(f[4]) : std::string()};
            }
        } else if (header && !line.empty() && line != "OK" && !is_unsolicited_line(line)) {
            // Message text is hexadecimal in UCS2 mode: a line of that form is
            // the modem talking in between, not text.
            lines.push_back(line);
        }
    }
    // No header follows the last message, so it has to be closed here.
    close_message();
    return messages;
}

std::string open_error_message(const std::string& port, int error_number, const std::string& description) {
    std::string lower = ascii_lower(description);
    // Tests the error number and also the text, so a failure that carries just a description is
    // still recognised.
    if (error_number == EACCES || contains(lower, "permission denied"))
        return "Нет доступа к " + port +
               ". Переподключите USB-модем после установки пакета. Если не помогло, администратору нужно "
               "предоставить вашему пользователю доступ к этому порту (правило udev/группа устройства). "
               "Не запускайте всю программу от root.";
    if (error_number == EBUSY || contains(lower, "resource busy"))
        return "Порт " + port +
               " занят другим приложением или службой ModemManager. Закройте другое приложение; при "
               "необходимости обратитесь к администратору для настройки именно этого модема. Программа не "
               "отключает системные службы.";
    return "не удалось открыть " + port + ": " + description;
}

// ------------------------------------------------------------ port listing

namespace {

// An empty file gives an empty string; nullopt means that the file could not be opened or that
// reading broke off.
std::optional<std::string> read_first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    if (in.bad()) return std::nullopt;
    return trim(line);
}

std::optional<int> read_hex_id(const std::filesystem::path& file) {
    auto text = read_first_line(file);
    // USB ids are 16 bits; anything longer is no id (and would overflow).
    if (!text || text->empty() || text->size() > 4) return std::nullopt;
    int value = 0;
    for (char c : *text) {
        // Each digit shifts the value by four bits: "12d1" gives 0x12D1, which is 4817. One
        // invalid character makes the whole id absent.
        int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

std::vector<SerialPortRecord> read_tty_listing(const std::filesystem::path& sysfs_root) {
    namespace fs = std::filesystem;
    std::vector<SerialPortRecord> records;
    fs::path class_dir = sysfs_root / "class" / "tty";
    std::error_code ec;
    if (!fs::is_directory(class_dir, ec)) return records;
    // The device paths below are canonical, so the root must be too, or the comparison that stops
    // the upward walk would not match.
    fs::path root = fs::weakly_canonical(sysfs_root, ec);
    for (const fs::directory_entry& entry : fs::directory_iterator(class_dir)) {
        fs::path link = entry.path() / "device";
        // Virtual terminals and pseudo-terminals have no hardware behind them.
        if (!fs::exists(link, ec)) continue;
        fs::path device = fs::canonical(link, ec);
        if (ec) continue;
        std::string name = entry.path().filename().string();
        // Built-in ports without hardware: the platform placeholder of the
        // 8250 driver, or a port whose type is "unknown".
        fs::path subsystem = fs::canonical(device / "subsystem", ec);
        if (!ec && subsystem.filename() == "platform") continue;
        // A missing "type" file gives nullopt, which differs from "0", so such a port stays in the
        // list.
        if (read_first_line(entry.path() / "type") == std::optional<std::string>("0")) continue;

        SerialPortRecord record;
        record.device = "/dev/" + name;
        // Walk up to the USB device; the directory just below it is the
        // interface the port belongs to.
        fs::path interface_dir;
        fs::path usb_dir;
        // Climbs from the device until a directory holds idVendor. `interface_dir` stays one step
        // behind: for .../1-2/1-2:1.0/ttyUSB0 the walk ends at 1-2 and leaves 1-2:1.0 as the
        // interface.
        for (fs::path dir = device; !dir.empty() && dir != dir.root_path() && dir != root;
             dir = dir.parent_path()) {
            if (fs::exists(dir / "idVendor", ec)) {
                usb_dir = dir;
                break;
            }
            interface_dir = dir;
        }
        // A port that is not on USB is still listed, by its device name and without ids or a
        // description.
        if (!usb_dir.empty()) {
            record.vendor_id = read_hex_id(usb_dir / "idVendor");
            record.product_id = read_hex_id(usb_dir / "idProduct");
            record.serial_number = read_first_line(usb_dir / "serial").value_or("");
            std::string product = read_first_line(usb_dir / "product").value_or("");
            std::string interface;
            if (!interface_dir.empty()) interface = read_first_line(interface_dir / "interface").value_or("");
            if (!product.empty() && !interface.empty())
                record.description = product + " - " + interface;
            else
                record.description = product.empty() ? interface : product;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Reduces a modem that shows several ports to one entry and leaves other ports as they are. Ports
// are grouped by product id and serial number, so two sticks of the same model remain separate;
// without a serial number they cannot be told apart and are not grouped.
std::vector<PortInfo> select_ports(std::vector<SerialPortRecord> records) {
    constexpr int HUAWEI_VENDOR = 0x12D1;
    auto by_device = [](const SerialPortRecord& a, const SerialPortRecord& b) { return a.device < b.device; };
    auto score = [](const SerialPortRecord& r) {
        std::string lower = ascii_lower(r.description);
        // The lower score wins: a port described as "pc ui" comes before one with "modem", and
        // both before the rest.
        if (contains(lower, "pc ui")) return 0;
        if (contains(lower, "modem")) return 1;
        return 2;
    };
    // Sorting first settles ties: with equal scores the record met first stays, which is the one
    // with the smaller device name. Names compare as text, so "/dev/ttyUSB10" comes before
    // "/dev/ttyUSB2".
    std::stable_sort(records.begin(), records.end(), by_device);
    std::map<std::pair<int, std::string>, SerialPortRecord> preferred;
    std::vector<SerialPortRecord> ports;
    for (SerialPortRecord& record : records) {
        if (record.vendor_id == HUAWEI_VENDOR && !record.serial_number.empty()) {
            // The key copies the serial number before the record is moved away below.
            std::pair<int, std::string> key{record.product_id.value_or(0), record.serial_number};
            auto it = preferred.find(key);
            if (it == preferred.end())
                preferred.emplace(std::move(key), std::move(record));
            else if (score(record) < score(it->second))
                it->second = std::move(record);
        } else {
            ports.push_back(std::move(record));
        }
    }
    for (auto& [key, record] : preferred) ports.push_back(std::move(record));
    // The chosen ports were appended in the order of their keys, so the list has to be sorted by
    // device name again.
    std::stable_sort(ports.begin(), ports.end(), by_device);
    std::vector<PortInfo> result;
    result.reserve(ports.size());
    for (const SerialPortRecord& r : ports)
        result.push_back(PortInfo{
            r.device, r.device + " — " + (r.description.empty() ? std::string("Последовательный порт") : r.description)});
    return result;
}

std::vector<PortInfo> available_ports(const std::filesystem::path& sysfs_root) {
    return select_ports(read_tty_listing(sysfs_root));
}

}  // namespace sms_app
