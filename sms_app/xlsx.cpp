#include "sms_app/xlsx.hpp"
#include "sms_app/civil_date.hpp"
#include "sms_app/error_text.hpp"
#include "sms_app/files.hpp"
#include "sms_app/text_encoding.hpp"
#include "sms_app/utf8.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <deque>
#include <type_traits>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <pugixml.hpp>

namespace sms_app {

namespace {

// Parts that are read whole into a document tree are small by nature.
constexpr std::uint64_t SMALL_PART_LIMIT = 16ull << 20;
// Longest single tag or run of text the scanner holds at once.
constexpr std::size_t TOKEN_LIMIT = 32u << 20;
constexpr std::size_t CHUNK = 256u << 10;

[[noreturn]] void damaged() { throw XlsxError(XLSX_DAMAGED); }
[[noreturn]] void too_long() { throw XlsxError(XLSX_TOO_LONG); }

std::string size_text(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " МиБ";
    return std::to_string(bytes) + " байт";
}

[[noreturn]] void oversized(const std::string& part, std::uint64_t limit) {
    throw XlsxError("файл Excel слишком велик: часть " + part + " больше " + size_text(limit) +
                    " после распаковки");
}

// ---- the package --------------------------------------------------------------

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Free bytes in front of each block a source hands over whole, where the
// scanner puts the bytes it still holds, so that the block's own bytes are
// scanned where they were unpacked instead of being copied.
constexpr std::size_t BLOCK_HEADROOM = 64u << 10;

// Bytes of a part handed over whole: `size` of them from data + BLOCK_HEADROOM.
struct SourceBlock {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

// Where the scanner takes its bytes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes; 0 at the end of the part.
    virtual std::size_t read(char* dst, std::size_t size) = 0;
    // The next bytes as a block (size 0 at the end of the part); false when
    // this source has none to hand over, and read() is to be used.
    virtual bool take_block(SourceBlock&) { return false; }
};

// One part of the package opened for reading, counting the bytes it unpacks.
class PartStream : public ByteSource {
public:
    PartStream(zip_t* zip, zip_uint64_t index, std::string name, std::uint64_t limit)
        : name_(std::move(name)), limit_(limit) {
        file_.reset(zip_fopen_index(zip, index, 0));
        if (!file_) damaged();
    }

    std::size_t read(char* dst, std::size_t size) override {
        const zip_int64_t got = zip_fread(file_.get(), dst, size);
        if (got < 0) damaged();
        total_ += static_cast<std::uint64_t>(got);
        if (total_ > limit_) oversized(name_, limit_);
        return static_cast<std::size_t>(got);
    }

private:
    std::unique_ptr<zip_file_t, ZipFileCloser> file_;
    std::string name_;
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
};

struct PartRef {
    zip_uint64_t index = 0;
    std::string name;
};

// Several parts read one after the other, each ending with a read of 0. They
// are unpacked by a helper thread a few chunks ahead of the reader, so that
// inflating overlaps with scanning; only that thread touches the archive
// until it has been joined, which the destructor does. When no thread can be
// started the parts are read on the caller's thread.
class PartSequence : public ByteSource {
public:
    PartSequence(zip_t* zip, std::vector<PartRef> parts, std::uint64_t limit)
        : zip_(zip), parts_(std::move(parts)), limit_(limit) {
        try {
            helper_ = std::thread([this] { unpack(); });
        } catch (const std::system_error&) {
            // read directly instead
        }
    }

    ~PartSequence() override {
        if (!helper_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        space_.notify_all();
        helper_.join();
    }

    PartSequence(const PartSequence&) = delete;
    PartSequence& operator=(const PartSequence&) = delete;

    std::size_t read(char* dst, std::size_t size) override {
        if (!helper_.joinable()) return read_directly(dst, size);
        if (taken_ == chunk_.size) {
            chunk_ = take_chunk();
            taken_ = 0;
            if (chunk_.error) std::rethrow_exception(chunk_.error);
            if (chunk_.size == 0) return 0;  // the end of a part
        }
        const std::size_t n = std::min(size, chunk_.size - taken_);
        std::memcpy(dst, chunk_.data.get() + BLOCK_HEADROOM + taken_, n);
        taken_ += n;
        return n;
    }

    bool take_block(SourceBlock& block) override {
        if (!helper_.joinable() || taken_ != chunk_.size) return false;
        Chunk chunk = take_chunk();
        if (chunk.error) std::rethrow_exception(chunk.error);
        block.data = std::move(chunk.data);
        block.size = chunk.size;
        return true;
    }

private:
    // Bytes of a part; an empty chunk ends the part, one with an error ends all.
    struct Chunk {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::exception_ptr error;
    };
    static constexpr std::size_t QUEUED = 4;
    static constexpr std::size_t CHUNK_BYTES = 256u << 10;

    std::size_t read_directly(char* dst, std::size_t size) {
        if (next_ >= parts_.size() && !direct_) return 0;
        if (!direct_) {
            direct_.emplace(zip_, parts_[next_].index, parts_[next_].name, limit_);
            ++next_;
        }
        const std::size_t got = direct_->read(dst, size);
        if (got == 0) direct_.reset();
        return got;
    }

    void unpack() {
        try {
            for (const auto& part : parts_) {
                PartStream in(zip_, part.index, part.name, limit_);
                while (true) {
                    Chunk chunk;
                    chunk.data.reset(new char[BLOCK_HEADROOM + CHUNK_BYTES]);
                    chunk.size = in.read(chunk.data.get() + BLOCK_HEADROOM, CHUNK_BYTES);
                    const bool end = chunk.size == 0;
                    if (!put_chunk(std::move(chunk))) return;
                    if (end) break;
                }
            }
        } catch (...) {
            Chunk failed;
            failed.error = std::current_exception();
            put_chunk(std::move(failed));
        }
    }

    // False when the reader has gone away.
    bool put_chunk(Chunk chunk) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return stop_ || queue_.size() < QUEUED; });
        if (stop_) return false;
        queue_.push_back(std::move(chunk));
        ready_.notify_one();
        return true;
    }

    Chunk take_chunk() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        Chunk chunk = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        return chunk;
    }

    zip_t* zip_;
    std::vector<PartRef> parts_;
    std::uint64_t limit_;
    // read on the caller's thread
    std::size_t next_ = 0;
    std::optional<PartStream> direct_;
    // read through the helper
    Chunk chunk_;
    std::size_t taken_ = 0;
    std::mutex mutex_;
    std::condition_variable space_;
    std::condition_variable ready_;
    std::deque<Chunk> queue_;
    bool stop_ = false;
    std::thread helper_;  // last: started once everything it uses exists
};

// ---- the encoding a part declares ------------------------------------------------

// How the text of a part is to be read, as its first bytes say.
struct PartEncoding {
    enum class Verdict { need_more, utf8, convert };
    Verdict verdict = Verdict::need_more;
    std::string name;                 // the encoding to convert from
    std::size_t declaration_end = 0;  // bytes up to the end of the declaration
};

// The most bytes in front of the end of an XML declaration (a byte-order
// mark and spaces included); a declaration is a few dozen.
constexpr std::size_t DECLARATION_LIMIT = 1024;

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (ascii_letter(x) ? x | 0x20 : x) == (ascii_letter(y) ? y | 0x20 : y);
           });
}

// An encoding name as XML writes it: a letter, then letters, digits, '.',
// '_' and '-'. Nothing else reaches the converter, whose own suffixes
// ("//IGNORE") would let it drop bytes silently.
bool encoding_name(std::string_view name) {
    if (name.empty() || !ascii_letter(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

// Reads the XML declaration at the start of a part: `head` holds its first
// bytes, the whole part when `whole`. UTF-8 when there is none, when it names
// no encoding, or names UTF-8 in any letter case; else the encoding it names.
// Parts in UTF-16 or UTF-32 are refused as damaged, as is a declaration that
// cannot be read, or one that may still be coming where the limit ends.
PartEncoding part_encoding(std::string_view head, bool whole) {
    using Verdict = PartEncoding::Verdict;
    // More bytes follow the limit: what it cut off cannot be looked at.
    const bool cut = head.size() > DECLARATION_LIMIT;
    const bool complete = whole || cut;
    head = head.substr(0, DECLARATION_LIMIT);
    // UTF-16 and UTF-32 put a byte-order mark or NUL bytes among the first
    // four bytes; they are not read.
    if (head.size() < 4 && !complete) return {};
    const std::string_view first = head.substr(0, 4);
    if (first.starts_with("\xFF\xFE") || first.starts_with("\xFE\xFF") || first.find('\0') != first.npos) damaged();
    const bool mark = head.starts_with("\xEF\xBB\xBF");
    std::size_t at = mark ? 3 : 0;
    // Spaces in front of the declaration break the rule that it comes
    // first; they are let pass, so that its encoding is not missed.
    while (at < head.size() && xml_space(head[at])) ++at;
    const std::string_view rest = head.substr(at);
    if (rest.size() < 6 && !complete) return {};
    // Spaces up to the limit, or the start of a declaration there: taken for
    // UTF-8, a part in another encoding would lose its text.
    if (rest.size() < 6 && cut && std::string_view("<?xml").starts_with(rest)) damaged();
    if (rest.size() < 6 || !rest.starts_with("<?xml") || !xml_space(rest[5])) return {Verdict::utf8, {}, 0};
    const std::size_t close = rest.find("?>");
    if (close == rest.npos) {
        if (!complete) return {};
        damaged();
    }
    // Its pseudo-attributes: version, encoding, standalone.
    const std::string_view body = rest.substr(5, close - 5);
    std::optional<std::string_view> encoding;
    for (std::size_t i = 0;;) {
        const std::size_t spaces = i;
        while (i < body.size() && xml_space(body[i])) ++i;
        if (i == body.size()) break;
        if (i == spaces) damaged();
        const std::size_t name_start = i;
        while (i < body.size() && ascii_letter(body[i])) ++i;
        const std::string_view name = body.substr(name_start, i - name_start);
        while (i < body.size() && xml_space(body[i])) ++i;
        if (name.empty() || i == body.size() || body[i] != '=') damaged();
        ++i;
        while (i < body.size() && xml_space(body[i])) ++i;
        if (i == body.size() || (body[i] != '"' && body[i] != '\'')) damaged();
        const std::size_t value_end = body.find(body[i], i + 1);
        if (value_end == body.npos) damaged();
        const std::string_view value = body.substr(i + 1, value_end - i - 1);
        i = value_end + 1;
        if (name != "encoding") continue;
        if (encoding || !encoding_name(value)) damaged();
        encoding = value;
    }
    if (!encoding || equals_ignoring_case(*encoding, "UTF-8")) return {Verdict::utf8, {}, 0};
    // A UTF-8 mark in front is converted with the declaration, and reads
    // the same only where the encoding is another name of UTF-8.
    return {Verdict::convert, std::string(*encoding), at + close + 2};
}

// A conversion from a declared encoding to UTF-8 that refuses bytes the
// encoding does not have.
class ToUtf8 {
public:
    explicit ToUtf8(const std::string& encoding) : converter_(open(encoding)) {}

    // Appends the text of `in` to `out`; how many bytes it took: the bytes
    // of a character cut at the end are left for the next call.
    std::size_t convert(std::string_view in, std::string& out) {
        const auto taken = converter_.convert(in, out);
        if (!taken) damaged();  // a byte that is no character of the encoding
        return *taken;
    }

    // The declaration, which must read the same converted: an encoding in
    // which these bytes are no ASCII text (UTF-16, EBCDIC) is not the one
    // the part is written in.
    void declaration(std::string_view raw, std::string& out) {
        const std::size_t start = out.size();
        if (convert(raw, out) != raw.size() || std::string_view(out).substr(start) != raw) damaged();
    }

    // The end of the text, with nothing cut short before it.
    void finish(std::size_t left_over, std::string& out) {
        if (left_over != 0 || !converter_.finish(out)) damaged();
    }

private:
    static Utf8Converter open(const std::string& encoding) {
        try {
            return Utf8Converter(encoding);
        } catch (const UnknownEncoding&) {
            throw XlsxError(XLSX_UNKNOWN_ENCODING + encoding);
        }
    }

    Utf8Converter converter_;
};

// The text of a part read whole, in UTF-8; a UTF-8 part is handed back as it is.
std::string utf8_text(std::string bytes) {
    const PartEncoding encoding = part_encoding(bytes, true);
    if (encoding.verdict != PartEncoding::Verdict::convert) return bytes;
    ToUtf8 converter(encoding.name);
    const std::string_view all(bytes);
    std::string text;
    converter.declaration(all.substr(0, encoding.declaration_end), text);
    const std::string_view rest = all.substr(encoding.declaration_end);
    converter.finish(rest.size() - converter.convert(rest, text), text);
    return text;
}

// Parts, each up to a read of 0, handed on in UTF-8 whatever encoding each
// declares. A UTF-8 part passes through as its source gives it, whole blocks
// included; a part in another encoding is converted as it is read.
class Utf8Source : public ByteSource {
public:
    explicit Utf8Source(ByteSource& raw) : raw_(raw) {}

    std::size_t read(char* dst, std::size_t size) override {
        if (size == 0) return 0;
        if (!started_) begin_part();
        const std::size_t got = converter_ ? read_converted(dst, size) : read_plain(dst, size);
        if (got == 0) end_part();
        return got;
    }

    bool take_block(SourceBlock& block) override {
        if (!started_) begin_part();
        if (converter_ || held_ < head_.size()) return false;
        if (first_block_.data) {
            block = std::move(first_block_);
            first_block_ = {};
            return true;
        }
        if (raw_ended_) {
            block = {};
            end_part();
            return true;
        }
        if (!raw_.take_block(block)) return false;
        if (block.size == 0) end_part();
        return true;
    }

private:
    static constexpr std::size_t HEAD_READ = 4096;

    std::string_view first_block() const {
        return {first_block_.data.get() + BLOCK_HEADROOM, first_block_.size};
    }

    // The bytes of the first block taken over into head_.
    void hold_first_block() {
        if (!first_block_.data) return;
        head_.insert(0, first_block());
        first_block_ = {};
    }

    // Reads the start of a part until its encoding is known.
    void begin_part() {
        started_ = true;
        while (true) {
            if (SourceBlock block; raw_.take_block(block)) {
                if (block.size == 0) {
                    raw_ended_ = true;
                } else if (head_.empty() && !first_block_.data) {
                    first_block_ = std::move(block);  // usually the whole answer, and passed on as it is
                } else {
                    hold_first_block();
                    head_.append(block.data.get() + BLOCK_HEADROOM, block.size);
                }
            } else {
                hold_first_block();
                const std::size_t old = head_.size();
                head_.resize(old + HEAD_READ);
                const std::size_t got = raw_.read(head_.data() + old, HEAD_READ);
                head_.resize(old + got);
                if (got == 0) raw_ended_ = true;
            }
            const std::string_view seen = first_block_.data ? first_block() : std::string_view(head_);
            const PartEncoding encoding = part_encoding(seen, raw_ended_);
            if (encoding.verdict == PartEncoding::Verdict::need_more) continue;
            if (encoding.verdict == PartEncoding::Verdict::convert) {
                converter_.emplace(encoding.name);
                converter_->declaration(seen.substr(0, encoding.declaration_end), out_);
                in_.assign(seen.substr(encoding.declaration_end));
                first_block_ = {};
                head_.clear();
            }
            return;
        }
    }

    void end_part() {
        started_ = false;
        raw_ended_ = false;
        first_block_ = {};
        head_.clear();
        held_ = 0;
        converter_.reset();
        in_.clear();
        out_.clear();
        handed_ = 0;
    }

    std::size_t read_plain(char* dst, std::size_t size) {
        hold_first_block();
        if (held_ < head_.size()) {
            const std::size_t n = std::min(size, head_.size() - held_);
            std::memcpy(dst, head_.data() + held_, n);
            held_ += n;
            return n;
        }
        return raw_ended_ ? 0 : raw_.read(dst, size);
    }

    std::size_t read_converted(char* dst, std::size_t size) {
        while (handed_ == out_.size()) {
            if (raw_ended_ && in_.empty()) return 0;
            out_.clear();
            handed_ = 0;
            if (!raw_ended_) {
                const std::size_t old = in_.size();
                in_.resize(old + CHUNK);
                const std::size_t got = raw_.read(in_.data() + old, CHUNK);
                in_.resize(old + got);
                if (got == 0) raw_ended_ = true;
            }
            in_.erase(0, converter_->convert(in_, out_));
            if (raw_ended_) {
                converter_->finish(in_.size(), out_);
                in_.clear();
            }
        }
        const std::size_t n = std::min(size, out_.size() - handed_);
        std::memcpy(dst, out_.data() + handed_, n);
        handed_ += n;
        return n;
    }

    ByteSource& raw_;
    bool started_ = false;
    bool raw_ended_ = false;  // the read of 0 that ends the part has been seen
    // UTF-8: the bytes read while the encoding was looked for
    SourceBlock first_block_;
    std::string head_;
    std::size_t held_ = 0;  // of head_, handed on
    // another encoding
    std::optional<ToUtf8> converter_;
    std::string in_;   // bytes not yet converted
    std::string out_;  // converted, from handed_ on not yet handed on
    std::size_t handed_ = 0;
};

// ---- a streaming scanner for the big parts -------------------------------------

// The characters that matter inside a start tag: quotes, its end, and a '<'.
constexpr std::array<bool, 256> TAG_SPECIAL = [] {
    std::array<bool, 256> special{};
    for (const unsigned char c : {'"', '\'', '>', '<'}) special[c] = true;
    return special;
}();

// Classes of bytes where the plain forms stop scanning, one bit each, so
// that each byte of a run costs one look-up.
enum : std::uint8_t {
    STOPS_TEXT = 1,        // '<'
    STOPS_PLAIN_TEXT = 2,  // '<' and '&'
    STOPS_NAME = 4,        // '=', '>', '/', '<' and the spaces
    STOPS_DOUBLE = 8,      // '"' and '<'
    STOPS_SINGLE = 16,     // '\'' and '<'
    IS_SPACE = 32,
};
constexpr std::array<std::uint8_t, 256> PLAIN_STOPS = [] {
    std::array<std::uint8_t, 256> stops{};
    stops['<'] = STOPS_TEXT | STOPS_PLAIN_TEXT | STOPS_NAME | STOPS_DOUBLE | STOPS_SINGLE;
    stops['&'] = STOPS_PLAIN_TEXT;
    stops['='] = stops['>'] = stops['/'] = STOPS_NAME;
    stops['"'] = STOPS_DOUBLE;
    stops['\''] = STOPS_SINGLE;
    for (const unsigned char c : {' ', '\t', '\n', '\r'}) stops[c] = STOPS_NAME | IS_SPACE;
    return stops;
}();

// The first byte from `p` on (before `e`) in one of the classes of `stops`.
inline const char* scan_until(const char* p, const char* e, std::uint8_t stops) {
    while (p < e && (PLAIN_STOPS[static_cast<unsigned char>(*p)] & stops) == 0) ++p;
    return p;
}

// The scanner's bytes: `size_` of them from data_ + start_, in storage that
// is either its own or a block taken over from the source. Grown without
// being cleared first: every byte is written by the source before it is read.
class ScanBuffer {
public:
    const char* data() const { return data_.get() + start_; }
    std::size_t size() const { return size_; }
    char operator[](std::size_t i) const { return data()[i]; }
    operator std::string_view() const { return {data(), size_}; }

    void erase_front(std::size_t n) {
        start_ += n;
        size_ -= n;
    }

    // Up to `n` more bytes from `source` behind the others (a whole block,
    // when the source hands them over so); how many came.
    std::size_t append(ByteSource& source, std::size_t n) {
        if (SourceBlock block; source.take_block(block)) {
            // The end of the part brings no bytes, and maybe no storage either.
            if (block.size == 0) return 0;
            if (size_ > BLOCK_HEADROOM) {
                // a long token: gathered in our own storage
                std::memcpy(room_for(block.size), block.data.get() + BLOCK_HEADROOM, block.size);
            } else {
                // the bytes still held go in front of the block's, which stay where they are
                const std::size_t start = BLOCK_HEADROOM - size_;
                if (size_ > 0) std::memcpy(block.data.get() + start, data(), size_);
                data_ = std::move(block.data);
                start_ = start;
                capacity_ = BLOCK_HEADROOM + block.size;
            }
            size_ += block.size;
            return block.size;
        }
        const std::size_t got = source.read(room_for(n), n);
        size_ += got;
        return got;
    }

private:
    // Where `n` more bytes go behind the others, moving or growing the storage.
    char* room_for(std::size_t n) {
        if (start_ + size_ + n > capacity_) {
            if (size_ + n <= capacity_) {
                if (size_ > 0) std::memmove(data_.get(), data(), size_);
            } else {
                const std::size_t capacity = std::max(capacity_ * 2, size_ + n);
                std::unique_ptr<char[]> bigger(new char[capacity]);
                if (size_ > 0) std::memcpy(bigger.get(), data(), size_);
                data_ = std::move(bigger);
                capacity_ = capacity;
            }
            start_ = 0;
        }
        return data_.get() + start_ + size_;
    }

    std::unique_ptr<char[]> data_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class XmlScanner {
public:
    enum class Event { start, end, text, eof };

    explicit XmlScanner(ByteSource& source) : source_(source) {}

    Event next() {
        // Comments and processing instructions are skipped in a loop, so a
        // long run of them cannot exhaust the stack.
        for (;;) {
            if (const auto event = step()) return *event;
        }
    }

    // One token; none for a comment or processing instruction.
    std::optional<Event> step() {
        if (pending_end_) {
            pending_end_ = false;
            return Event::end;
        }
        if (!ensure(1)) {
            if (depth_ != 0 || !seen_element_) damaged();  // cut short
            return Event::eof;
        }
        if (buf_[pos_] != '<') {
            // Text up to the next tag; a long run is handed out in pieces.
            std::size_t end = npos;
            while (true) {
                const std::size_t at = next_tag(pos_);
                if (at != npos) {
                    end = at - pos_;
                    break;
                }
                if (avail() >= CHUNK) {
                    end = safe_cut();
                    break;
                }
                if (!fill()) {
                    end = avail();
                    break;
                }
            }
            set_text(pos_, end, false);
            pos_ += end;
            return Event::text;
        }
        if (!ensure(2)) damaged();
        const char second = buf_[pos_ + 1];
        if (second == '?') {
            skip_to("?>", 2);
            return std::nullopt;
        }
        if (second == '!') {
            ensure(9);
            const std::string_view head(buf_.data() + pos_, std::min<std::size_t>(avail(), 9));
            if (head.substr(0, 4) == "<!--") {
                skip_to("-->", 4);
                return std::nullopt;
            }
            if (head == "<![CDATA[") {
                const std::size_t end = find("]]>", 9);
                if (end == npos) damaged();
                set_text(pos_ + 9, end - 9, true);
                pos_ += end + 3;
                return Event::text;
            }
            damaged();  // a document type declaration has no place in a workbook
        }
        if (second == '/') {
            const std::size_t end = find_char('>', 2);
            if (end == npos) damaged();
            name_ = local(trim(std::string_view(buf_.data() + pos_ + 2, end - 2)));
            pos_ += end + 1;
            if (depth_ == 0) damaged();
            --depth_;
            return Event::end;
        }
        const std::size_t end = tag_end();
        parse_start_tag(std::string_view(buf_.data() + pos_ + 1, end - 1));
        pos_ += end + 1;
        seen_element_ = true;
        if (self_closing_) pending_end_ = true;
        else ++depth_;
        return Event::start;
    }

    std::string_view name() const { return name_; }

    // Raw value of the attribute with this local name.
    std::optional<std::string_view> attr(std::string_view local_name) const {
        for (const auto& [name, value] : attrs_) {
            if (name == local_name) return value;
        }
        return std::nullopt;
    }

    // Decoded text of the current text event, appended to `out`.
    void append_text(std::string& out) const {
        if (cdata_) out.append(text_);
        else decode(text_, out);
    }

    static void decode(std::string_view raw, std::string& out) {
        std::size_t i = 0;
        while (i < raw.size()) {
            const std::size_t amp = raw.find('&', i);
            if (amp == npos) {
                out.append(raw.substr(i));
                return;
            }
            out.append(raw.substr(i, amp - i));
            const std::size_t semi = raw.find(';', amp);
            if (semi == npos || semi - amp > 12) {
                out.push_back('&');
                i = amp + 1;
                continue;
            }
            const std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
            if (ent == "lt") out.push_back('<');
            else if (ent == "gt") out.push_back('>');
            else if (ent == "amp") out.push_back('&');
            else if (ent == "quot") out.push_back('"');
            else if (ent == "apos") out.push_back('\'');
            else if (ent.size() > 1 && ent[0] == '#') {
                std::uint32_t cp = 0;
                const bool hex = ent[1] == 'x' || ent[1] == 'X';
                const std::string_view digits = ent.substr(hex ? 2 : 1);
                const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
                if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size() ||
                    cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                    out.append(raw.substr(amp, semi - amp + 1));
                } else {
                    append_utf8(out, cp);
                }
            } else {
                out.append(raw.substr(amp, semi - amp + 1));  // unknown entities stay as written
            }
            i = semi + 1;
        }
    }


    // ---- plain forms, read without events ----
    // Spreadsheet programs write rows and shared strings in a few plain forms.
    // These read such an element whole from the buffered bytes; for anything
    // else (prefixes, comments, references, other children, an element that
    // runs past the buffer) they return false having consumed nothing, and the
    // element is read through events, which give the same result.

    struct PlainCell {
        std::optional<std::string_view> r, s, t;  // raw attribute values
        bool has_value = false;                   // a <v> was there
        std::string_view value;                   // its text, free of references
    };
    struct PlainRow {
        std::optional<std::string_view> r;
        std::vector<PlainCell> cells;
    };

    // <row ...> of <c ...> cells holding at most a <v> and an <f>, then </row>.
    bool plain_row(PlainRow& row) {
        if (!plain_start()) return false;
        const char* p = buf_.data() + pos_;
        const char* const e = buf_.data() + buf_.size();
        p = skip_text(p, e);
        if (!opens(p, e, "row")) return false;
        row.r.reset();
        row.cells.clear();
        bool closed = false;
        // an attribute written twice counts with its first value, as attr() gives it
        p = plain_attributes(p + 4, e, closed, [&](std::string_view name, std::string_view value) {
            if (name == "r" && !row.r) row.r = value;
        });
        if (!p || closed) return false;  // a row without cells is left to the events
        while (true) {
            p = skip_text(p, e);
            if (at(p, e, "</row>")) break;
            if (!opens(p, e, "c")) return false;
            PlainCell& cell = row.cells.emplace_back();
            p = plain_attributes(p + 2, e, closed, [&](std::string_view name, std::string_view value) {
                if (name == "r" && !cell.r) cell.r = value;
                else if (name == "s" && !cell.s) cell.s = value;
                else if (name == "t" && !cell.t) cell.t = value;
            });
            if (!p) return false;
            while (!closed) {
                p = skip_text(p, e);
                if (at(p, e, "</c>")) {
                    p += 4;
                    break;
                }
                if (at(p, e, "<v>") && !cell.has_value) {
                    const char* text = p + 3;
                    p = skip_plain_text(text, e);
                    if (!at(p, e, "</v>")) return false;
                    cell.has_value = true;
                    cell.value = std::string_view(text, static_cast<std::size_t>(p - text));
                    p += 4;
                } else if (opens(p, e, "f")) {
                    bool formula_closed = false;
                    p = plain_attributes(p + 2, e, formula_closed, [](std::string_view, std::string_view) {});
                    if (!p) return false;
                    if (!formula_closed) {
                        p = skip_text(p, e);  // the formula itself is not read
                        if (!at(p, e, "</f>")) return false;
                        p += 4;
                    }
                } else {
                    return false;
                }
            }
        }
        pos_ = static_cast<std::size_t>(p + 6 - buf_.data());
        return true;
    }

    // <si><t ...>text</t></si>, the text free of references.
    bool plain_shared_string(std::string_view& text) {
        if (!plain_start()) return false;
        const char* p = buf_.data() + pos_;
        const char* const e = buf_.data() + buf_.size();
        p = skip_text(p, e);
        if (!at(p, e, "<si>") || !opens(p + 4, e, "t")) return false;
        bool closed = false;
        p = plain_attributes(p + 6, e, closed, [](std::string_view, std::string_view) {});
        if (!p || closed) return false;
        const char* start = p;
        p = skip_plain_text(p, e);
        if (!at(p, e, "</t></si>")) return false;
        text = std::string_view(start, static_cast<std::size_t>(p - start));
        pos_ = static_cast<std::size_t>(p + 9 - buf_.data());
        return true;
    }

private:
    static constexpr std::size_t npos = std::string::npos;
    // A plain element is looked for only when this much is buffered (or the part has ended).
    static constexpr std::size_t PLAIN_LOOKAHEAD = 16u << 10;

    bool plain_start() {
        if (pending_end_) return false;
        if (avail() < PLAIN_LOOKAHEAD && !eof_) fill();
        return avail() > 0;
    }

    static const char* skip_text(const char* p, const char* e) { return scan_until(p, e, STOPS_TEXT); }

    // Text up to the next '<', stopping early at a reference ('&'), which
    // the caller then does not take as plain.
    static const char* skip_plain_text(const char* p, const char* e) { return scan_until(p, e, STOPS_PLAIN_TEXT); }

    static bool at(const char* p, const char* e, std::string_view s) {
        return static_cast<std::size_t>(e - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
    }

    // "<name" followed by a space, '>' or '/'.
    static bool opens(const char* p, const char* e, std::string_view name) {
        if (static_cast<std::size_t>(e - p) < name.size() + 2 || p[0] != '<') return false;
        if (std::memcmp(p + 1, name.data(), name.size()) != 0) return false;
        const char next = p[name.size() + 1];
        return space(next) || next == '>' || next == '/';
    }

    // The attributes of a start tag up to its '>', each handed to `take` by
    // local name; `closed` tells a self-closing tag. Null where the tag is not
    // plain or not wholly buffered.
    template <typename Take>
    static const char* plain_attributes(const char* p, const char* e, bool& closed, Take&& take) {
        while (true) {
            while (p < e && (PLAIN_STOPS[static_cast<unsigned char>(*p)] & IS_SPACE) != 0) ++p;
            if (p == e) return nullptr;
            if (*p == '>') {
                closed = false;
                return p + 1;
            }
            if (*p == '/') {
                if (p + 1 == e || p[1] != '>') return nullptr;
                closed = true;
                return p + 2;
            }
            const char* name = p;
            p = scan_until(p, e, STOPS_NAME);
            if (p == e || *p != '=' || p == name) return nullptr;
            const char quote = p + 1 < e ? p[1] : '\0';
            if (quote != '"' && quote != '\'') return nullptr;
            const char* value = p + 2;
            const char* value_end = scan_until(value, e, quote == '"' ? STOPS_DOUBLE : STOPS_SINGLE);
            if (value_end == e || *value_end != quote) return nullptr;
            take(local(std::string_view(name, static_cast<std::size_t>(p - name))),
                 std::string_view(value, static_cast<std::size_t>(value_end - value)));
            p = value_end + 1;
        }
    }

    std::size_t avail() const { return buf_.size() - pos_; }

    bool fill() {
        if (eof_) return false;
        if (avail() > TOKEN_LIMIT) damaged();
        // Drop what has been handed out; views into it are no longer in use.
        buf_.erase_front(pos_);
        pos_ = 0;
        const std::size_t got = buf_.append(source_, CHUNK);
        if (got == 0) eof_ = true;
        return got != 0;
    }

    bool ensure(std::size_t n) {
        while (avail() < n) {
            if (!fill()) return false;
        }
        return true;
    }

    // Offset from pos_ of `needle` at or after `from`; npos at the end of input.
    std::size_t find(std::string_view needle, std::size_t from) {
        std::size_t scan = from;
        while (true) {
            const std::size_t at = std::string_view(buf_).find(needle, pos_ + scan);
            if (at != npos) return at - pos_;
            const std::size_t have = avail();
            scan = have >= needle.size() ? std::max(from, have - needle.size() + 1) : from;
            if (!fill()) return npos;
        }
    }

    // Place in the buffer of the next '<' at or after `from`; npos when the
    // buffer holds none. Texts in a sheet are short: a plain loop first.
    std::size_t next_tag(std::size_t from) const {
        const std::size_t near = std::min(buf_.size(), from + 64);
        for (std::size_t i = from; i < near; ++i) {
            if (buf_[i] == '<') return i;
        }
        return std::string_view(buf_).find('<', near);
    }

    // The same for one character, near at hand (the end of a closing tag).
    std::size_t find_char(char c, std::size_t from) {
        std::size_t rel = from;
        while (true) {
            const char* b = buf_.data() + pos_;
            for (const std::size_t n = avail(); rel < n; ++rel) {
                if (b[rel] == c) return rel;
            }
            if (!fill()) return npos;
        }
    }

    // Skips past `needle` without holding what lies before it.
    void skip_to(std::string_view needle, std::size_t from) {
        std::size_t scan = from;
        while (true) {
            const std::size_t at = std::string_view(buf_).find(needle, pos_ + scan);
            if (at != npos) {
                pos_ = at + needle.size();
                return;
            }
            const std::size_t keep = needle.size() - 1;
            if (avail() > keep + scan) {
                pos_ = buf_.size() - keep;
                scan = 0;
            }
            if (!fill()) damaged();
        }
    }

    // Where a long text run may be cut: not inside a character reference.
    std::size_t safe_cut() const {
        const std::string_view rest(buf_.data() + pos_, avail());
        const std::size_t amp = rest.rfind('&');
        if (amp != npos && amp > 0 && rest.size() - amp <= 12 && rest.find(';', amp) == npos) return amp;
        return rest.size();
    }

    // Offset of the '>' that closes the start tag at pos_, quotes respected.
    std::size_t tag_end() {
        std::size_t rel = 1;
        char quote = 0;
        while (true) {
            const char* b = buf_.data() + pos_;
            const std::size_t n = avail();
            for (; rel < n; ++rel) {
                const char c = b[rel];
                if (!TAG_SPECIAL[static_cast<unsigned char>(c)]) continue;  // names, values, spaces
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    return rel;
                } else if (c == '<') {
                    damaged();
                }
            }
            if (!fill()) damaged();
        }
    }

    static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    static std::string_view trim(std::string_view s) {
        while (!s.empty() && space(s.front())) s.remove_prefix(1);
        while (!s.empty() && space(s.back())) s.remove_suffix(1);
        return s;
    }

    static std::string_view local(std::string_view qname) {
        const std::size_t colon = qname.find(':');
        return colon == npos ? qname : qname.substr(colon + 1);
    }

    void set_text(std::size_t start, std::size_t length, bool cdata) {
        if (length > TOKEN_LIMIT) damaged();
        text_ = std::string_view(buf_.data() + start, length);
        cdata_ = cdata;
    }

    void parse_start_tag(std::string_view tag) {
        attrs_.clear();
        self_closing_ = !tag.empty() && tag.back() == '/';
        if (self_closing_) tag.remove_suffix(1);
        std::size_t i = 0;
        while (i < tag.size() && !space(tag[i])) ++i;
        if (i == 0) damaged();
        name_ = local(tag.substr(0, i));
        while (true) {
            while (i < tag.size() && space(tag[i])) ++i;
            if (i == tag.size()) return;
            const std::size_t name_start = i;
            while (i < tag.size() && tag[i] != '=' && !space(tag[i])) ++i;
            const std::string_view attr_name = tag.substr(name_start, i - name_start);
            while (i < tag.size() && space(tag[i])) ++i;
            if (i == tag.size() || tag[i] != '=' || attr_name.empty()) damaged();
            ++i;
            while (i < tag.size() && space(tag[i])) ++i;
            if (i == tag.size() || (tag[i] != '"' && tag[i] != '\'')) damaged();
            const char quote = tag[i++];
            const std::size_t close = tag.find(quote, i);
            if (close == npos) damaged();
            attrs_.emplace_back(local(attr_name), tag.substr(i, close - i));
            i = close + 1;
        }
    }

    ByteSource& source_;
    ScanBuffer buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool pending_end_ = false;
    bool self_closing_ = false;
    bool seen_element_ = false;
    bool cdata_ = false;
    std::size_t depth_ = 0;
    std::string_view name_;
    std::string_view text_;
    std::vector<std::pair<std::string_view, std::string_view>> attrs_;
};

// "_xHHHH_" stands for the character U+HHHH in spreadsheet text ("_x005F_" for "_").
std::string unescape_xstring(std::string s) {
    if (s.find("_x") == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    for (std::size_t i = 0; i < s.size();) {
        if (i + 7 <= s.size() && s[i] == '_' && s[i + 1] == 'x' && hex(s[i + 2]) && hex(s[i + 3]) &&
            hex(s[i + 4]) && hex(s[i + 5]) && s[i + 6] == '_') {
            std::uint32_t cp = 0;
            std::from_chars(s.data() + i + 2, s.data() + i + 6, cp, 16);
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
            append_utf8(out, cp);
            i += 7;
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// Collects the text of an <si> or <is> element (its <t>, and the <t> of its
// runs, leaving out phonetic runs) up to the element's end.
std::string read_rich_text(XmlScanner& x) {
    std::string text;
    int depth = 1;
    int in_t = 0;
    int in_phonetic = 0;
    while (depth > 0) {
        switch (x.next()) {
        case XmlScanner::Event::start:
            ++depth;
            if (x.name() == "rPh") ++in_phonetic;
            else if (x.name() == "t" && in_phonetic == 0) ++in_t;
            break;
        case XmlScanner::Event::end:
            --depth;
            if (x.name() == "rPh" && in_phonetic > 0) --in_phonetic;
            else if (x.name() == "t" && in_t > 0) --in_t;
            break;
        case XmlScanner::Event::text:
            if (in_t > 0) x.append_text(text);
            break;
        case XmlScanner::Event::eof:
            damaged();
        }
    }
    return unescape_xstring(std::move(text));
}

// ---- numbers and dates ---------------------------------------------------------

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::optional<double> parse_double(std::string_view s) {
    s = trim_ascii(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double value = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || res.ptr != s.data() + s.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond the range of double: infinity, or zero for a tiny value.
        const std::size_t e = s.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        const bool negative = s.front() == '-';
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (res.ec != std::errc()) return std::nullopt;
    return value;
}

// A stored number: whole when written without a point or exponent, else
// floating-point; whole numbers beyond 64 bits keep their digits as text.
std::optional<CellValue> parse_number(std::string_view raw) {
    const std::string_view s = trim_ascii(raw);
    if (s.find_first_of(".eE") != std::string_view::npos) {
        if (auto d = parse_double(s)) return CellValue(*d);
        return std::nullopt;
    }
    std::string_view digits = s;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    const auto res = std::from_chars(s.data() + (s.front() == '+' ? 1 : 0), s.data() + s.size(), value);
    if (res.ec == std::errc() && res.ptr == s.data() + s.size()) return CellValue(value);
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    return CellValue((negative ? "-" : "") + std::string(digits.substr(first)));
}

// A whole number written as at most 18 plain digits, the common case; absent
// for anything else (signs, spaces, points), which parse_number reads.
std::optional<std::int64_t> plain_whole_number(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// What the t attribute of a cell says its value is.
enum class CellKind { number, shared, inline_text, formula_text, boolean, date };

CellKind cell_kind(std::string_view type) {
    if (type == "s") return CellKind::shared;
    if (type == "inlineStr") return CellKind::inline_text;
    if (type == "str" || type == "e") return CellKind::formula_text;
    if (type == "b") return CellKind::boolean;
    if (type == "d") return CellKind::date;
    return CellKind::number;  // "n", and anything unknown is read as a number
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// A serial date of the workbook as a date/time; absent outside years 1..9999.
std::optional<DateTime> from_serial(double value, bool date1904) {
    if (!std::isfinite(value) || value < -700000 || value > 3000000) return std::nullopt;
    double day = std::floor(value);
    const double fraction = value - day;
    auto ms = static_cast<std::int64_t>(std::llround(fraction * 86400.0 * 1000.0));
    DateTime dt;
    if (value >= 0 && value < 1 && ms < 86400000) {
        dt.time_only = true;
    } else if (!date1904 && value > 0 && value < 60) {
        day += 1;  // the spreadsheet counts a 29 February 1900 that never was
    }
    std::int64_t days = static_cast<std::int64_t>(day) + ms / 86400000;
    ms %= 86400000;
    days += date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
    civil_from_days(days, dt.year, dt.month, dt.day);
    if (dt.year < 1 || dt.year > 9999) return std::nullopt;
    if (dt.time_only) dt.year = 1900, dt.month = 1, dt.day = 1;
    dt.hour = static_cast<int>(ms / 3600000);
    dt.minute = static_cast<int>(ms / 60000 % 60);
    dt.second = static_cast<int>(ms / 1000 % 60);
    dt.microsecond = static_cast<int>(ms % 1000) * 1000;
    return dt;
}

// An ISO 8601 date, date and time, or time of day as a "d" cell stores it.
std::optional<DateTime> parse_iso(std::string_view s) {
    s = trim_ascii(s);
    DateTime dt;
    auto num = [&](std::size_t pos, std::size_t len, int& out) {
        if (pos + len > s.size()) return false;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
        }
        std::from_chars(s.data() + pos, s.data() + pos + len, out);
        return true;
    };
    std::size_t t = 0;
    if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
        if (!num(0, 4, dt.year) || !num(5, 2, dt.month) || !num(8, 2, dt.day)) return std::nullopt;
        if (s.size() == 10) return dt;
        if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
        t = 11;
    } else {
        dt.time_only = true;
    }
    if (!num(t, 2, dt.hour) || t + 2 >= s.size() || s[t + 2] != ':' || !num(t + 3, 2, dt.minute))
        return std::nullopt;
    std::size_t p = t + 5;
    if (p < s.size() && s[p] == ':') {
        if (!num(p + 1, 2, dt.second)) return std::nullopt;
        p += 3;
        if (p < s.size() && s[p] == '.') {
            std::size_t q = p + 1;
            int digits = 0;
            int micro = 0;
            while (q < s.size() && s[q] >= '0' && s[q] <= '9') {
                if (digits < 6) micro = micro * 10 + (s[q] - '0'), ++digits;
                ++q;
            }
            while (digits++ < 6) micro *= 10;
            dt.microsecond = micro;
            p = q;
        }
    }
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31 || dt.hour > 23 || dt.minute > 59 ||
        dt.second > 59)
        return std::nullopt;
    return dt;  // a zone suffix is left aside: the cell shows its own clock time
}

// Whether a number format shows a date or time: a d, m, y, h or s outside
// quoted text, brackets and escapes, in its first section.
bool is_date_format(std::string_view code) {
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == ';') return false;
        if (c == '"') {
            const std::size_t close = code.find('"', i + 1);
            if (close == std::string_view::npos) return false;
            i = close;
        } else if (c == '[') {
            const std::size_t close = code.find(']', i + 1);
            if (close == std::string_view::npos) return false;
            i = close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;
        } else if (std::strchr("dmyhsDMYHS", c) != nullptr && c != '\0') {
            return true;
        }
    }
    return false;
}

bool builtin_date_format(std::uint32_t id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

std::optional<std::uint32_t> parse_index(std::string_view s) {
    if (!s.empty() && s.size() <= 9) {
        // the usual form: nothing but a few digits
        std::uint32_t v = 0;
        bool plain = true;
        for (const char c : s) {
            if (c < '0' || c > '9') {
                plain = false;
                break;
            }
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (plain) return v;
    }
    s = trim_ascii(s);
    std::uint32_t v = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// "BC12" -> column 54 (from 0) and row 12; the row may be missing.
bool parse_ref(std::string_view ref, std::uint32_t& column, std::uint32_t& row) {
    ref = trim_ascii(ref);
    std::size_t i = 0;
    std::uint64_t col = 0;
    while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
        col = col * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
        if (col > XLSX_MAX_COLUMNS) return false;
        ++i;
    }
    if (i == 0) return false;
    column = static_cast<std::uint32_t>(col - 1);
    row = 0;
    if (i == ref.size()) return true;
    const auto r = parse_index(ref.substr(i));
    if (!r || *r == 0 || *r > XLSX_MAX_ROWS) return false;
    row = *r;
    return true;
}

// The last row of a cell area as a sheet records it ("A1:B100"); absent when
// the text is no such area. It is only taken as a hint, so nothing is refused.
std::optional<std::uint32_t> recorded_rows(std::string_view ref) {
    const std::size_t colon = ref.find(':');
    std::uint32_t column = 0;
    std::uint32_t row = 0;
    if (!parse_ref(colon == std::string_view::npos ? ref : ref.substr(colon + 1), column, row) || row == 0)
        return std::nullopt;
    return row;
}

// ---- package paths ------------------------------------------------------------

std::string directory_of(const std::string& part) {
    const std::size_t slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A relationship target resolved against the folder of its source part.
std::string resolve(const std::string& base_dir, std::string_view target) {
    const std::size_t hash = target.find('#');
    if (hash != std::string_view::npos) target = target.substr(0, hash);
    std::string joined = !target.empty() && target.front() == '/' ? std::string(target.substr(1))
                                                                  : base_dir + std::string(target);
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= joined.size()) {
        std::size_t end = joined.find('/', start);
        if (end == std::string::npos) end = joined.size();
        const std::string seg = joined.substr(start, end - start);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& seg : segments) {
        if (!out.empty()) out += '/';
        out += seg;
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Child elements and attributes by local name, whatever prefix the writer used.
std::string_view local_name(const char* name) {
    std::string_view s(name);
    const std::size_t colon = s.find(':');
    return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node node, std::string_view name) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
    }
    return {};
}

pugi::xml_attribute attribute(pugi::xml_node node, std::string_view name) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        if (local_name(a.name()) == name) return a;
    }
    return {};
}

// The shared strings in one buffer, so that a table of millions of tiny
// strings does not cost a string object each.
class SharedStrings {
public:
    void add(std::string_view s) {
        text_ += s;
        ends_.push_back(text_.size());
    }
    std::size_t size() const { return ends_.size(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }

private:
    std::string text_;
    std::vector<std::size_t> ends_;
};

struct Relationship {
    std::string target;  // resolved part name
    std::string type;
};

}  // namespace

// ---- the workbook ---------------------------------------------------------------

struct XlsxWorkbook::Impl {
    std::string bytes;  // the file, when opened from memory
    std::unique_ptr<zip_t, ZipCloser> zip;
    std::uint64_t part_limit = XLSX_PART_LIMIT;
    std::vector<std::string> sheet_names;
    std::vector<std::string> sheet_parts;  // empty for a sheet that is no worksheet
    std::size_t active = 0;
    std::string shared_strings_part;
    std::string styles_part;
    bool date1904 = false;

    std::optional<zip_uint64_t> locate(const std::string& name) const {
        const zip_int64_t index = zip_name_locate(zip.get(), name.c_str(), ZIP_FL_NOCASE);
        if (index < 0) return std::nullopt;
        return static_cast<zip_uint64_t>(index);
    }

    PartStream stream(const std::string& name, std::uint64_t limit) const {
        const auto index = locate(name);
        if (!index) damaged();
        return PartStream(zip.get(), *index, name, limit);
    }

    // A small part read whole into a document tree; absent when the package lacks it.
    std::optional<pugi::xml_document> document(const std::string& name) const {
        if (!locate(name)) return std::nullopt;
        PartStream in = stream(name, std::min(part_limit, SMALL_PART_LIMIT));
        std::string data;
        char buf[CHUNK / 4];
        while (const std::size_t got = in.read(buf, sizeof buf)) data.append(buf, got);
        data = utf8_text(std::move(data));
        pugi::xml_document doc;
        if (!doc.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_utf8)) damaged();
        return doc;
    }

    std::unordered_map<std::string, Relationship> relationships(const std::string& part) const {
        std::unordered_map<std::string, Relationship> rels;
        const std::string dir = directory_of(part);
        const std::string name = dir + "_rels/" + part.substr(dir.size()) + ".rels";
        auto doc = document(name);
        if (!doc) return rels;
        for (pugi::xml_node r = child(*doc, "Relationships").first_child(); r; r = r.next_sibling()) {
            if (local_name(r.name()) != "Relationship") continue;
            if (std::string_view(attribute(r, "TargetMode").value()) == "External") continue;
            rels[attribute(r, "Id").value()] = {resolve(dir, attribute(r, "Target").value()),
                                                attribute(r, "Type").value()};
        }
        return rels;
    }

    void load_structure() {
        std::string workbook_part = "xl/workbook.xml";
        for (const auto& [id, rel] : relationships("")) {
            if (ends_with(rel.type, "/officeDocument")) workbook_part = rel.target;
        }
        auto doc = document(workbook_part);
        if (!doc) damaged();
        const pugi::xml_node workbook = child(*doc, "workbook");
        if (!workbook) damaged();
        const std::string_view d1904 = attribute(child(workbook, "workbookPr"), "date1904").value();
        date1904 = d1904 == "1" || d1904 == "true";
        const auto rels = relationships(workbook_part);
        for (const auto& [id, rel] : rels) {
            if (ends_with(rel.type, "/sharedStrings")) shared_strings_part = rel.target;
            else if (ends_with(rel.type, "/styles")) styles_part = rel.target;
        }
        for (pugi::xml_node s = child(workbook, "sheets").first_child(); s; s = s.next_sibling()) {
            if (local_name(s.name()) != "sheet") continue;
            sheet_names.emplace_back(attribute(s, "name").value());
            const auto rel = rels.find(attribute(s, "id").value());
            const bool worksheet = rel != rels.end() && ends_with(rel->second.type, "/worksheet");
            sheet_parts.push_back(worksheet ? rel->second.target : std::string());
        }
        if (sheet_names.empty()) damaged();
        const pugi::xml_node view = child(child(workbook, "bookViews"), "workbookView");
        active = attribute(view, "activeTab").as_uint(0);
        if (active >= sheet_names.size()) throw XlsxError("в книге Excel нет активного листа");
    }

    static SharedStrings shared_strings(ByteSource& in) {
        SharedStrings strings;
        XmlScanner x(in);
        bool in_table = false;  // plain strings are looked for once <sst> has begun
        std::string_view plain;
        while (true) {
            if (in_table && x.plain_shared_string(plain)) {
                if (plain.find("_x") == std::string_view::npos) strings.add(plain);
                else strings.add(unescape_xstring(std::string(plain)));
                continue;
            }
            const auto ev = x.next();
            if (ev == XmlScanner::Event::eof) break;
            if (ev != XmlScanner::Event::start) continue;
            if (x.name() == "si") strings.add(read_rich_text(x));
            else in_table = true;
        }
        return strings;
    }

    // For each cell format (xf) index, whether its number format shows a date.
    std::vector<bool> date_styles() const {
        std::vector<bool> dates;
        if (styles_part.empty() || !locate(styles_part)) return dates;
        PartStream in = stream(styles_part, part_limit);
        Utf8Source text(in);
        XmlScanner x(text);
        std::unordered_map<std::uint32_t, bool> custom;
        std::vector<std::uint32_t> formats;
        int in_cell_xfs = 0;
        int in_num_fmts = 0;  // formats of differential styles are left aside
        for (auto ev = x.next(); ev != XmlScanner::Event::eof; ev = x.next()) {
            if (ev == XmlScanner::Event::start) {
                if (x.name() == "numFmts") {
                    ++in_num_fmts;
                } else if (x.name() == "numFmt" && in_num_fmts > 0) {
                    const auto id = parse_index(x.attr("numFmtId").value_or(""));
                    std::string code;
                    XmlScanner::decode(x.attr("formatCode").value_or(""), code);
                    if (id) custom[*id] = is_date_format(code);
                } else if (x.name() == "cellXfs") {
                    ++in_cell_xfs;
                } else if (x.name() == "xf" && in_cell_xfs > 0) {
                    formats.push_back(parse_index(x.attr("numFmtId").value_or("0")).value_or(0));
                }
            } else if (ev == XmlScanner::Event::end && x.name() == "cellXfs" && in_cell_xfs > 0) {
                --in_cell_xfs;
            } else if (ev == XmlScanner::Event::end && x.name() == "numFmts" && in_num_fmts > 0) {
                --in_num_fmts;
            }
        }
        dates.reserve(formats.size());
        for (const std::uint32_t id : formats) {
            const auto it = custom.find(id);
            dates.push_back(it != custom.end() ? it->second : builtin_date_format(id));
        }
        return dates;
    }

    void visit_rows(std::size_t sheet, const XlsxRowVisitor& visit, const XlsxExtentVisitor& extent = {}) const {
        const std::string& part = sheet_parts[sheet];
        if (part.empty()) throw XlsxError("активный лист книги Excel не является таблицей");
        const std::vector<bool> dates = date_styles();
        // The shared strings, then the sheet, unpacked ahead of the scanning.
        std::vector<PartRef> parts;
        const auto strings_index = shared_strings_part.empty() ? std::nullopt : locate(shared_strings_part);
        if (strings_index) parts.push_back({*strings_index, shared_strings_part});
        const auto sheet_index = locate(part);
        if (!sheet_index) damaged();
        parts.push_back({*sheet_index, part});
        // The size the archive records for the sheet bounds the rows it could
        // hold: a row with a value takes more than 20 bytes.
        zip_uint64_t sheet_size = 0;
        if (zip_stat_t st; zip_stat_index(zip.get(), *sheet_index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
            sheet_size = st.size;
        PartSequence raw(zip.get(), std::move(parts), part_limit);
        Utf8Source in(raw);
        const SharedStrings strings = strings_index ? shared_strings(in) : SharedStrings();
        // Cells may name one long shared string many times: the text taken
        // into the rows is held to the part limit as well.
        std::uint64_t text_bytes = 0;
        XmlScanner x(in);

        std::uint32_t row_number = 0;
        std::vector<XlsxCellView> cells;
        std::deque<std::string> owned;  // texts of the row that are not shared strings
        int in_sheet_data = 0;  // rows count only inside <sheetData>
        bool in_row = false;
        std::uint32_t row_counter = 0;
        std::uint32_t col_counter = 0;
        // the cell being read
        bool in_cell = false;
        std::uint32_t column = 0;
        CellKind kind = CellKind::number;
        std::optional<std::uint32_t> style;
        std::string value_text;
        bool has_value = false;
        int in_v = 0;
        std::optional<std::string> inline_text;

        // Cells without a value are not kept (a sheet of empty styled cells
        // would otherwise take ten times its size in memory); a row of such
        // cells is kept, without them.
        bool row_has_cell = false;
        bool extent_open = static_cast<bool>(extent);  // until told, or the rows have begun
        auto start_row = [&](std::optional<std::string_view> r) {
            extent_open = false;
            if (r) {
                const auto number = parse_index(*r);
                if (!number) {
                    // digits beyond what 32 bits hold are a row number too
                    const std::string_view digits = trim_ascii(*r);
                    if (!digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; }))
                        too_long();
                    damaged();
                }
                if (*number == 0) damaged();
                row_counter = *number;
            } else {
                ++row_counter;
            }
            // a sheet longer than a spreadsheet holds is sound XML: say what is wrong with it
            if (row_counter > XLSX_MAX_ROWS) too_long();
            row_number = row_counter;
            col_counter = 0;
        };
        auto finish_row = [&] {
            if (row_has_cell) {
                const auto by_column = [](const XlsxCellView& a, const XlsxCellView& b) { return a.column < b.column; };
                if (!std::is_sorted(cells.begin(), cells.end(), by_column))
                    std::stable_sort(cells.begin(), cells.end(), by_column);
                // a cell written twice keeps its last value
                const auto same_column = [](const XlsxCellView& a, const XlsxCellView& b) { return a.column == b.column; };
                if (std::adjacent_find(cells.begin(), cells.end(), same_column) != cells.end()) {
                    std::vector<XlsxCellView> unique;
                    for (std::size_t i = 0; i < cells.size(); ++i) {
                        if (i + 1 < cells.size() && cells[i + 1].column == cells[i].column) continue;
                        unique.push_back(cells[i]);
                    }
                    cells = std::move(unique);
                }
                visit(row_number, cells);
            }
            cells.clear();
            owned.clear();
            row_has_cell = false;
        };
        auto start_cell = [&](std::optional<std::string_view> r, std::optional<std::string_view> t,
                              std::optional<std::string_view> s) {
            row_has_cell = true;
            if (r) {
                std::uint32_t ref_row = 0;
                if (!parse_ref(*r, column, ref_row)) damaged();
            } else {
                column = col_counter;
                if (column >= XLSX_MAX_COLUMNS) damaged();
            }
            col_counter = column + 1;
            kind = cell_kind(t.value_or("n"));
            style = s ? parse_index(*s) : std::nullopt;
        };
        auto keep = [&](std::string text) -> std::string_view { return owned.emplace_back(std::move(text)); };
        // `text` is the cell's <v> text when `stored` says it has one.
        auto finish_cell = [&](bool stored, std::string_view text) {
            CellView value;
            if (kind == CellKind::inline_text) {
                if (inline_text) value = keep(std::move(*inline_text));
            } else if (stored) {
                if (kind == CellKind::shared) {
                    const auto index = parse_index(text);
                    if (!index || *index >= strings.size()) damaged();
                    value = strings[*index];
                } else if (kind == CellKind::formula_text) {
                    value = keep(unescape_xstring(std::string(text)));
                } else if (kind == CellKind::boolean) {
                    const std::string_view v = trim_ascii(text);
                    if (v == "1" || v == "true") value = true;
                    else if (v == "0" || v == "false") value = false;
                    else damaged();
                } else if (kind == CellKind::date) {
                    if (auto dt = parse_iso(text)) value = *dt;
                    else value = keep(std::string(text));
                } else if (const auto whole = plain_whole_number(text)) {
                    value = *whole;  // the usual number: a few digits
                    if (style && *style < dates.size() && dates[*style]) {
                        if (auto dt = from_serial(static_cast<double>(*whole), date1904)) value = *dt;
                    }
                } else if (!trim_ascii(text).empty()) {
                    auto number = parse_number(text);
                    if (!number) damaged();
                    if (auto* digits = std::get_if<std::string>(&*number)) value = keep(std::move(*digits));
                    else if (const auto* whole = std::get_if<std::int64_t>(&*number)) value = *whole;
                    else value = std::get<double>(*number);
                    if (style && *style < dates.size() && dates[*style]) {
                        const double serial = std::holds_alternative<double>(value)
                                                  ? std::get<double>(value)
                                                  : std::holds_alternative<std::int64_t>(value)
                                                        ? static_cast<double>(std::get<std::int64_t>(value))
                                                        : NAN;
                        if (auto dt = from_serial(serial, date1904)) value = *dt;
                    }
                }
            }
            if (std::holds_alternative<std::monostate>(value)) return;
            if (const auto* string = std::get_if<std::string_view>(&value)) {
                text_bytes += string->size();
                if (text_bytes > part_limit)
                    throw XlsxError("файл Excel слишком велик: текст ячеек листа больше " + size_text(part_limit));
            }
            cells.push_back({column, value});
        };

        XmlScanner::PlainRow plain;
        while (true) {
            // Rows in their plain form are read whole, the rest event by event.
            if (in_sheet_data > 0 && !in_row && x.plain_row(plain)) {
                start_row(plain.r);
                inline_text.reset();
                for (const auto& cell : plain.cells) {
                    start_cell(cell.r, cell.t, cell.s);
                    finish_cell(cell.has_value, cell.value);
                }
                finish_row();
                continue;
            }
            const auto ev = x.next();
            if (ev == XmlScanner::Event::eof) break;
            if (ev == XmlScanner::Event::start) {
                const std::string_view name = x.name();
                if (in_cell) {
                    if (name == "v") {
                        ++in_v;
                        has_value = true;
                    } else if (name == "is") {
                        inline_text = read_rich_text(x);
                    }
                } else if (name == "sheetData") {
                    ++in_sheet_data;
                } else if (name == "dimension" && extent_open) {
                    extent_open = false;
                    if (const auto rows = recorded_rows(x.attr("ref").value_or("")))
                        extent(static_cast<std::uint32_t>(std::min<zip_uint64_t>(*rows, sheet_size / 20)));
                } else if (name == "row" && in_sheet_data > 0) {
                    if (in_row) finish_row();
                    in_row = true;
                    start_row(x.attr("r"));
                } else if (name == "c" && in_row) {
                    in_cell = true;
                    start_cell(x.attr("r"), x.attr("t"), x.attr("s"));
                    value_text.clear();
                    has_value = false;
                    inline_text.reset();
                }
            } else if (ev == XmlScanner::Event::end) {
                const std::string_view name = x.name();
                if (in_cell && name == "v" && in_v > 0) {
                    --in_v;
                } else if (in_cell && name == "c") {
                    in_cell = false;
                    finish_cell(has_value, value_text);
                } else if (in_row && !in_cell && name == "row") {
                    in_row = false;
                    finish_row();
                } else if (!in_cell && name == "sheetData" && in_sheet_data > 0) {
                    --in_sheet_data;
                }
            } else if (ev == XmlScanner::Event::text && in_v > 0) {
                x.append_text(value_text);
            }
        }
        if (in_row) finish_row();
    }

    std::vector<XlsxRow> read_rows(std::size_t sheet) const {
        std::vector<XlsxRow> rows;
        visit_rows(sheet, [&](std::uint32_t number, const std::vector<XlsxCellView>& cells) {
            XlsxRow row{number, {}};
            row.cells.reserve(cells.size());
            for (const auto& cell : cells) row.cells.push_back({cell.column, to_cell_value(cell.value)});
            rows.push_back(std::move(row));
        });

        // Rows written out of order are put in order; a row written twice is one row.
        if (!std::is_sorted(rows.begin(), rows.end(),
                            [](const XlsxRow& a, const XlsxRow& b) { return a.number < b.number; })) {
            std::stable_sort(rows.begin(), rows.end(),
                             [](const XlsxRow& a, const XlsxRow& b) { return a.number < b.number; });
        }
        // The cells of all the copies of a row are sorted once, not once per
        // copy, so that many copies cannot take quadratic time.
        std::vector<XlsxRow> merged;
        merged.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size();) {
            std::size_t j = i + 1;
            while (j < rows.size() && rows[j].number == rows[i].number) ++j;
            XlsxRow r = std::move(rows[i]);
            if (j - i > 1) {
                for (std::size_t k = i + 1; k < j; ++k) {
                    r.cells.insert(r.cells.end(), std::make_move_iterator(rows[k].cells.begin()),
                                   std::make_move_iterator(rows[k].cells.end()));
                }
                std::stable_sort(r.cells.begin(), r.cells.end(),
                                 [](const XlsxCell& a, const XlsxCell& b) { return a.column < b.column; });
            }
            merged.push_back(std::move(r));
            i = j;
        }
        // A cell written twice keeps its last value.
        for (auto& r : merged) {
            auto& cells = r.cells;
            const auto same_column = [](const XlsxCell& a, const XlsxCell& b) { return a.column == b.column; };
            if (std::adjacent_find(cells.begin(), cells.end(), same_column) == cells.end()) continue;
            std::vector<XlsxCell> unique;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i + 1 < cells.size() && cells[i + 1].column == cells[i].column) continue;
                unique.push_back(std::move(cells[i]));
            }
            cells = std::move(unique);
        }
        return merged;
    }
};

XlsxWorkbook::XlsxWorkbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook::~XlsxWorkbook() = default;

XlsxWorkbook XlsxWorkbook::open(const std::filesystem::path& path, std::uint64_t part_limit) {
    auto impl = std::make_unique<Impl>();
    impl->part_limit = part_limit;
    // Opened by the program's own rule, not by libzip's name-based one: what
    // is opened is what was checked, a regular file, so a FIFO or device put
    // at the name cannot block the import.
    std::unique_ptr<UniqueFd> file;
    try {
        file = open_regular_file(path);
    } catch (const std::filesystem::filesystem_error& e) {
        throw XlsxError(error_text(e));
    }
    if (!file) throw XlsxError("файл не найден");
    int error = 0;
    impl->zip.reset(zip_fdopen(file->get(), 0, &error));
    if (!impl->zip) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        const int sys = zip_error_code_system(&ze);
        zip_error_fini(&ze);
        if (error == ZIP_ER_OPEN || error == ZIP_ER_READ) {
            throw XlsxError(error_text(std::filesystem::filesystem_error(
                "не удалось прочитать файл", path, std::error_code(sys, std::system_category()))));
        }
        damaged();
    }
    file->release();  // libzip's now: it closes it with the archive
    impl->load_structure();
    return XlsxWorkbook(std::move(impl));
}

XlsxWorkbook XlsxWorkbook::from_bytes(std::string bytes, std::uint64_t part_limit) {
    auto impl = std::make_unique<Impl>();
    impl->part_limit = part_limit;
    impl->bytes = std::move(bytes);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
    if (!source) {
        zip_error_fini(&error);
        damaged();
    }
    impl->zip.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!impl->zip) {
        zip_source_free(source);
        damaged();
    }
    impl->load_structure();
    return XlsxWorkbook(std::move(impl));
}

const std::vector<std::string>& XlsxWorkbook::sheet_names() const { return impl_->sheet_names; }
const std::string& XlsxWorkbook::active_sheet() const { return impl_->sheet_names[impl_->active]; }
std::vector<XlsxRow> XlsxWorkbook::read_active_rows() { return impl_->read_rows(impl_->active); }
void XlsxWorkbook::visit_active_rows(const XlsxRowVisitor& visit, const XlsxExtentVisitor& extent) {
    impl_->visit_rows(impl_->active, visit, extent);
}

CellValue to_cell_value(const CellView& view) {
    return std::visit(
        [](const auto& v) -> CellValue {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) return std::string(v);
            else return v;
        },
        view);
}

std::optional<std::string> xlsx_declared_encoding(std::string_view part) {
    PartEncoding encoding = part_encoding(part, true);
    if (encoding.verdict == PartEncoding::Verdict::convert) return std::move(encoding.name);
    return std::nullopt;
}

}  // namespace sms_app
