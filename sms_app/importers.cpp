#include "sms_app/importers.hpp"

#include "sms_app/csv.hpp"
#include "sms_app/error_text.hpp"
#include "sms_app/files.hpp"
#include "sms_app/incoming.hpp"
#include "sms_app/pdu.hpp"
#include "sms_app/text_encoding.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace sms_app {

Recipient::Recipient(std::string phone_, std::string name_, std::string status_, std::string confirmation_)
    : phone(std::move(phone_)), name(std::move(name_)), status(std::move(status_)),
      confirmation(std::move(confirmation_)) {}

namespace {

constexpr const char* EMPTY_FILE = "Файл пуст";
constexpr const char* UNSUPPORTED = "поддерживаются файлы CSV, XLSX и XLSM";
constexpr const char* MISSING_FILE = "файл не найден";
// A file that is no text in either encoding; the hint says what the operator can do.
constexpr const char* UNKNOWN_ENCODING =
    "не удалось определить кодировку CSV: сохраните файл как CSV в кодировке UTF-8";
constexpr std::size_t SNIFF_CHARACTERS = 4096;
// The most records room is made for ahead, from what a file says of its size.
constexpr std::size_t MAX_RESERVED_ROWS = std::size_t{1} << 17;

// ---- text helpers ---------------------------------------------------------------

// Reads the code point at `i` of UTF-8 text; -1 for a byte that starts none.
std::int32_t decode_at(std::string_view s, std::size_t i, std::size_t& width) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    width = 1;
    if (b0 < 0x80) return b0;
    int extra = 0;
    std::int32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) extra = 1, cp = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF) extra = 2, cp = b0 & 0x0F;
    else if (b0 >= 0xF0 && b0 <= 0xF4) extra = 3, cp = b0 & 0x07;
    else return -1;
    if (i + static_cast<std::size_t>(extra) >= s.size()) return -1;
    for (int k = 1; k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    // overlong forms, surrogates and code points beyond U+10FFFF are no UTF-8
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    width = static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool valid_utf8(std::string_view s) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // plain ASCII goes eight bytes at a time
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, b + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        while (i < n && b[i] < 0x80) ++i;
        if (i == n) break;
        // two-byte sequences (Cyrillic) directly, the rest through the decoder
        if (b[i] >= 0xC2 && b[i] <= 0xDF && i + 1 < n && (b[i + 1] & 0xC0) == 0x80) {
            i += 2;
            continue;
        }
        std::size_t width = 0;
        if (decode_at(s, i, width) < 0) return false;
        i += width;
    }
    return true;
}

// White space as Unicode defines it (the White_Space property): the no-break
// spaces included.
bool is_space(std::int32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool ascii_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

std::string_view trim_view(std::string_view s) {
    // Most values start and end with a plain character: nothing to decode.
    if (s.empty()) return s;
    const auto first = static_cast<unsigned char>(s.front());
    const auto last = static_cast<unsigned char>(s.back());
    if (first < 0x80 && !ascii_space(first) && last < 0x80 && !ascii_space(last)) return s;
    std::size_t begin = 0;
    while (begin < s.size()) {
        // White space beyond ASCII begins with C2, E1, E2 or E3 (U+0085, U+00A0, U+1680, U+20xx, U+3000).
        const auto lead = static_cast<unsigned char>(s[begin]);
        if (lead >= 0x80 && lead != 0xC2 && (lead < 0xE1 || lead > 0xE3)) break;
        std::size_t width = 0;
        const std::int32_t cp = decode_at(s, begin, width);
        if (cp < 0 || !is_space(cp)) break;
        begin += width;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t width = 0;
        const std::int32_t cp = decode_at(s, start, width);
        if (cp < 0 || start + width != end || !is_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// The shortest decimal text that reads back as the same double, written as
// fixed digits with ".0" for whole values, or with an exponent when very large
// or small (1e+16, 1.5e-05).
std::string float_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string sign;
    if (sci.front() == '-') sign = "-", sci.remove_prefix(1);
    const std::size_t e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + tail;
    }
    const int point = exponent + 1;  // digits before the decimal point
    const auto n = static_cast<int>(digits.size());
    if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (point >= n) return sign + digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
}

std::string two(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

std::string datetime_text(const DateTime& d) {
    std::string time = two(d.hour) + ":" + two(d.minute) + ":" + two(d.second);
    if (d.microsecond != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%06d", d.microsecond);
        time += buf;
    }
    if (d.time_only) return time;
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.year, d.month, d.day);
    return std::string(date) + " " + time;
}

bool is_blank(const CellValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return true;
    if (const auto* b = std::get_if<bool>(&v)) return !*b;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i == 0;
    if (const auto* d = std::get_if<double>(&v)) return *d == 0.0;
    if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
    return false;
}

// The phone cell's text: a floating-point value without a fraction reads as
// the equal whole number, so 79001234567.0 gives its eleven digits.
std::string phone_cell_text(const CellValue& v) {
    if (const auto* d = std::get_if<double>(&v); d && std::isfinite(*d) && std::trunc(*d) == *d && *d != 0.0) {
        if (std::fabs(*d) < 9.0e18) return std::to_string(static_cast<std::int64_t>(*d));
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.0f", *d);  // exact for whole doubles
        return buf;
    }
    return _cell_text(v);
}

// ---- cleaning rows --------------------------------------------------------------

struct Columns {
    std::size_t phone = 0;
    std::optional<std::size_t> name;
    bool has_header = false;
};

// `header` holds (position, text form) of the first row's cells.
Columns find_columns(const std::vector<std::pair<std::size_t, std::string>>& header) {
    Columns columns;
    std::optional<std::size_t> phone;
    for (const auto& [position, text] : header) {
        const std::string key = lower(trim_view(text));
        if (!phone && PHONE_NAMES.count(key)) phone = position;
        if (!columns.name && NAME_NAMES.count(key)) columns.name = position;
    }
    columns.phone = phone.value_or(0);
    columns.has_header = phone.has_value() || columns.name.has_value();
    return columns;
}

bool ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number written as plain digits, with or without a leading "+", is
// already in the form that normalize_phone gives; anything else goes through it.
std::string normalized_phone(std::string_view piece) {
    const std::string_view digits = piece.substr(!piece.empty() && piece.front() == '+' ? 1 : 0);
    if (digits.size() >= 5 && digits.size() <= 15 && ascii_digits(digits)) return std::string(piece);
    return normalize_phone(std::string(piece));
}

// Where the record of each phone key is kept while files are merged. Keys of
// plain digits (nearly all; never more than 15 of them) are packed into one
// number and found in an open-addressing table; any other key goes to a map.
class KeyIndex {
public:
    // The place recorded for the key of `phone`; when the key is new, `place`
    // is recorded for it and `added` is true.
    std::size_t find_or_add(const std::string& phone, std::size_t place, bool& added) {
        const std::string_view digits = std::string_view(phone).substr(!phone.empty() && phone.front() == '+' ? 1 : 0);
        if (digits.empty() || digits.size() > 15 || !ascii_digits(digits)) {
            const auto [it, is_new] = others_.try_emplace(phone_key(phone), place);
            added = is_new;
            return it->second;
        }
        // the key of an eleven-digit number that begins with 8 begins with 7
        std::uint64_t number = 0;
        for (std::size_t i = 0; i < digits.size(); ++i) {
            const char c = i == 0 && digits.size() == 11 && digits[0] == '8' ? '7' : digits[i];
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
        }
        const std::uint64_t packed = number * 16 + digits.size();  // the length tells leading zeros apart
        if ((keys_.size() + 1) * 2 > slots_.size()) grow();
        std::size_t i = slot_of(packed);
        while (slots_[i] != 0) {
            const std::size_t k = slots_[i] - 1;
            if (keys_[k] == packed) {
                added = false;
                return places_[k];
            }
            i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = static_cast<std::uint32_t>(keys_.size() + 1);
        keys_.push_back(packed);
        places_.push_back(place);
        added = true;
        return place;
    }

    // Room for `keys` keys in all without growing on the way.
    void reserve(std::size_t keys) {
        std::size_t size = std::max<std::size_t>(slots_.size(), 1024);
        while (keys * 2 > size) size *= 2;
        if (size > slots_.size()) rehash(size);
        keys_.reserve(keys);
        places_.reserve(keys);
    }

private:
    std::size_t slot_of(std::uint64_t packed) const {
        return static_cast<std::size_t>((packed * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void grow() { rehash(slots_.empty() ? 1024 : slots_.size() * 2); }

    void rehash(std::size_t size) {
        slots_.assign(size, 0);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        for (std::size_t k = 0; k < keys_.size(); ++k) {
            std::size_t i = slot_of(keys_[k]);
            while (slots_[i] != 0) i = (i + 1) & (size - 1);
            slots_[i] = static_cast<std::uint32_t>(k + 1);
        }
    }

    // The table holds 1 + the number of a key in `keys_` (0: free); small
    // slots keep it in the caches.
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> keys_;    // packed keys in the order they came
    std::vector<std::size_t> places_;    // the place recorded for each
    unsigned shift_ = 64;
    std::unordered_map<std::string, std::size_t> others_;
};

// One data row: `phone_text` is the phone cell's text form, `name_text` the
// name cell's (empty when the row has none).
void clean_row(std::size_t row_number, std::string_view phone_text, std::string_view name_text,
               RecipientImport& out) {
    const std::string_view phone = trim_view(phone_text);
    if (phone.empty()) return;
    const std::string_view name = trim_view(name_text);

    if (phone.find(',') == std::string_view::npos) {
        // the usual cell: one number
        try {
            out.recipients.emplace_back(normalized_phone(phone), std::string(name));
        } catch (const PduError& e) {
            out.errors.push_back("Строка " + std::to_string(row_number) + ": " + e.what());
        }
        return;
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= phone.size()) {
        std::size_t comma = phone.find(',', start);
        if (comma == std::string_view::npos) comma = phone.size();
        const std::string_view piece = trim_view(phone.substr(start, comma - start));
        if (!piece.empty()) pieces.push_back(piece);
        start = comma + 1;
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        try {
            out.recipients.emplace_back(normalized_phone(pieces[i]), std::string(name));
        } catch (const PduError& e) {
            std::string text = "Строка " + std::to_string(row_number);
            if (pieces.size() > 1) text += ", номер " + std::to_string(i + 1);
            text += ": ";
            text += e.what();
            out.errors.push_back(std::move(text));
        }
    }
}

// The text form of a sheet cell: a view of its own text, or of `scratch`
// holding the text of any other kind of value.
std::string_view view_text(const CellView& value, std::string& scratch) {
    if (const auto* text = std::get_if<std::string_view>(&value)) return *text;
    if (const auto* whole = std::get_if<std::int64_t>(&value)) {
        // the usual number cell, written without a detour through CellValue
        if (*whole == 0) return {};
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, *whole).ptr;
        scratch.assign(digits, static_cast<std::size_t>(end - digits));
        return scratch;
    }
    scratch = _cell_text(to_cell_value(value));
    return scratch;
}

std::string_view phone_view_text(const CellView& value, std::string& scratch) {
    if (std::holds_alternative<double>(value)) {
        scratch = phone_cell_text(std::get<double>(value));
        return scratch;
    }
    return view_text(value, scratch);
}

CellView to_cell_view(const CellValue& value) {
    return std::visit(
        [](const auto& v) -> CellView {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return std::string_view(v);
            else return v;
        },
        value);
}

// The columns read, judged by the first row that a sheet holds: only the
// sheet's first row can be its header.
Columns sheet_columns(std::uint32_t number, const std::vector<XlsxCellView>& cells) {
    std::vector<std::pair<std::size_t, std::string>> header;
    std::string scratch;
    if (number == 1) {
        for (const auto& cell : cells) header.emplace_back(cell.column, std::string(view_text(cell.value, scratch)));
    }
    return find_columns(header);
}

// Sheet rows taken one at a time, as the workbook reader gives them. Read
// straight from the sheet they may come out of order, or one twice; `in_order`
// tells whether they did not, and only then is the result the sheet's.
class SheetRowCleaner {
public:
    void add(std::uint32_t number, const std::vector<XlsxCellView>& cells) {
        if (seen_ && number <= last_number_) in_order_ = false;
        last_number_ = number;
        if (!seen_) {
            seen_ = true;
            columns_ = sheet_columns(number, cells);
        }
        if (columns_.has_header && number == 1) return;
        const CellView* phone = find(cells, columns_.phone);
        if (!phone) return;
        const CellView* name = columns_.name ? find(cells, *columns_.name) : nullptr;
        const std::string_view phone_text = phone_view_text(*phone, phone_scratch_);
        clean_row(number, phone_text, name ? view_text(*name, scratch_) : std::string_view(), out_);
    }

    bool in_order() const { return in_order_; }
    void reserve(std::size_t rows) { out_.recipients.reserve(rows); }

    RecipientImport finish() {
        if (!seen_) out_.errors.emplace_back(EMPTY_FILE);
        return std::move(out_);
    }

private:
    static const CellView* find(const std::vector<XlsxCellView>& cells, std::size_t column) {
        const auto it = std::lower_bound(cells.begin(), cells.end(), column,
                                         [](const XlsxCellView& c, std::size_t col) { return c.column < col; });
        return it != cells.end() && it->column == column ? &it->value : nullptr;
    }

    bool seen_ = false;
    bool in_order_ = true;  // each row's number above the one before
    std::uint32_t last_number_ = 0;
    Columns columns_;
    std::string scratch_;
    std::string phone_scratch_;
    RecipientImport out_;
};


// Cleans a sheet's rows on a thread of its own while the reader goes on
// scanning the next ones. Each row is copied, with only the cells that the
// cleaning reads (all of them for the first row, which may be the header),
// and rows are handed over in batches, a few at most waiting. The thread is
// joined before finish() returns, or by the destructor when the reading
// failed. Where no thread can be started, rows are cleaned as they come.
class SheetCleaningStage {
public:
    SheetCleaningStage() {
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // clean on the caller's thread instead
        }
    }

    ~SheetCleaningStage() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    SheetCleaningStage(const SheetCleaningStage&) = delete;
    SheetCleaningStage& operator=(const SheetCleaningStage&) = delete;

    void reserve(std::size_t rows) {
        if (!worker_.joinable()) cleaner_.reserve(rows);
        else filling_.reserve = rows;  // heard before the first row
    }

    void add(std::uint32_t number, const std::vector<XlsxCellView>& cells) {
        if (!worker_.joinable()) {
            cleaner_.add(number, cells);
            return;
        }
        if (!seen_) {
            seen_ = true;
            columns_ = sheet_columns(number, cells);
            copy_row(number, cells, true);
        } else {
            copy_row(number, cells, false);
        }
        if (filling_.numbers.size() == BATCH_ROWS) hand_over();
    }

    // The records and error texts, and whether the rows came in sheet order.
    RecipientImport finish(bool& in_order) {
        if (worker_.joinable()) {
            hand_over();
            {
                std::lock_guard lock(mutex_);
                ended_ = true;
            }
            changed_.notify_all();
            worker_.join();
            if (failure_) std::rethrow_exception(failure_);
        }
        in_order = cleaner_.in_order();
        return cleaner_.finish();
    }

private:
    static constexpr std::size_t BATCH_ROWS = 1024;
    static constexpr std::size_t WAITING = 2;

    // A cell whose text is kept in its batch's `text`, from `text_at`.
    struct CopiedCell {
        std::uint32_t column = 0;
        CellView value;
        std::size_t text_at = 0;
        std::size_t text_size = 0;
        bool text = false;
    };
    struct Batch {
        std::size_t reserve = 0;
        std::vector<std::uint32_t> numbers;
        std::vector<std::size_t> ends;  // where each row's cells end in `cells`
        std::vector<CopiedCell> cells;
        std::string text;
    };

    void copy_row(std::uint32_t number, const std::vector<XlsxCellView>& cells, bool every_cell) {
        for (const auto& cell : cells) {
            if (!every_cell && cell.column != columns_.phone && cell.column != columns_.name) continue;
            CopiedCell& copy = filling_.cells.emplace_back();
            copy.column = cell.column;
            if (const auto* text = std::get_if<std::string_view>(&cell.value)) {
                copy.text = true;
                copy.text_at = filling_.text.size();
                copy.text_size = text->size();
                filling_.text.append(*text);
            } else {
                copy.value = cell.value;
            }
        }
        filling_.numbers.push_back(number);
        filling_.ends.push_back(filling_.cells.size());
    }

    void hand_over() {
        if (filling_.numbers.empty() && filling_.reserve == 0) return;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return queue_.size() < WAITING || failure_; });
            if (!failure_) queue_.push_back(std::move(filling_));
            // a batch that has been cleaned is filled again, its room kept
            filling_ = Batch();
            if (!spare_.empty()) {
                filling_ = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        changed_.notify_all();
    }

    void work() {
        try {
            std::vector<XlsxCellView> cells;
            while (true) {
                Batch batch;
                {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock, [&] { return stop_ || ended_ || !queue_.empty(); });
                    if (stop_ || queue_.empty()) return;
                    batch = std::move(queue_.front());
                    queue_.pop_front();
                }
                changed_.notify_all();
                if (batch.reserve != 0) cleaner_.reserve(batch.reserve);
                std::size_t begin = 0;
                for (std::size_t r = 0; r < batch.numbers.size(); ++r) {
                    cells.clear();
                    for (std::size_t i = begin; i < batch.ends[r]; ++i) {
                        const CopiedCell& c = batch.cells[i];
                        if (c.text) cells.push_back({c.column, std::string_view(batch.text).substr(c.text_at, c.text_size)});
                        else cells.push_back({c.column, c.value});
                    }
                    begin = batch.ends[r];
                    cleaner_.add(batch.numbers[r], cells);
                }
                batch.reserve = 0;
                batch.numbers.clear();
                batch.ends.clear();
                batch.cells.clear();
                batch.text.clear();
                std::lock_guard lock(mutex_);
                spare_.push_back(std::move(batch));
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
            queue_.clear();
        }
        changed_.notify_all();
    }

    // read and written on the caller's thread
    bool seen_ = false;
    Columns columns_;
    Batch filling_;
    // handed between the threads under the mutex
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queue_;
    std::vector<Batch> spare_;  // cleaned, to be filled again
    bool ended_ = false;
    bool stop_ = false;
    std::exception_ptr failure_;
    // the worker's own until it is joined
    SheetRowCleaner cleaner_;
    std::thread worker_;  // last: started once everything it uses exists
};
}  // namespace

RecipientImport _clean_sheet_rows(const std::vector<XlsxRow>& rows) {
    SheetRowCleaner cleaner;
    cleaner.reserve(rows.size());
    std::vector<XlsxCellView> cells;
    for (const auto& row : rows) {
        cells.clear();
        for (const auto& cell : row.cells) cells.push_back({cell.column, to_cell_view(cell.value)});
        cleaner.add(row.number, cells);
    }
    return cleaner.finish();
}

namespace {

// Text rows as the CSV reader gives them, taken one at a time.
class TextRowCleaner {
public:
    explicit TextRowCleaner(std::size_t expected_rows) { out_.recipients.reserve(expected_rows); }

    void add(const std::vector<std::string_view>& row) {
        ++row_number_;
        if (row_number_ == 1) {
            std::vector<std::pair<std::size_t, std::string>> header;
            for (std::size_t i = 0; i < row.size(); ++i) header.emplace_back(i, row[i]);
            columns_ = find_columns(header);
            if (columns_.has_header) return;
        }
        if (columns_.phone >= row.size()) return;
        const std::string_view name =
            columns_.name && *columns_.name < row.size() ? row[*columns_.name] : std::string_view();
        clean_row(row_number_, row[columns_.phone], name, out_);
    }

    RecipientImport finish() {
        if (row_number_ == 0) out_.errors.emplace_back(EMPTY_FILE);
        return std::move(out_);
    }

private:
    std::size_t row_number_ = 0;
    Columns columns_;
    RecipientImport out_;
};

// ---- files ---------------------------------------------------------------------

// The first characters of the text as the sniffer sees them, CR LF and CR
// read as LF.
std::string sniff_sample(std::string_view text) {
    std::string sample;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < SNIFF_CHARACTERS; ++chars) {
        const char c = text[i];
        if (c == '\r') {
            sample += '\n';
            i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        std::size_t width = 1;
        if (static_cast<unsigned char>(c) >= 0x80) decode_at(text, i, width);
        sample.append(text.substr(i, width));
        i += width;
    }
    return sample;
}

// How many records a text of `size` bytes will roughly give, judged by the
// lines of its sample, to reserve room for them at once. Held to a bound, so
// that a big file of lines without numbers cannot take much for nothing;
// a longer list grows from there.
std::size_t expected_rows(std::size_t size, std::string_view sample) {
    const auto lines = static_cast<std::size_t>(std::count(sample.begin(), sample.end(), '\n'));
    if (lines == 0 || sample.empty()) return 0;
    return std::min({size / sample.size() * lines + lines, size / 16, MAX_RESERVED_ROWS});
}

std::string extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string ext = name.substr(dot);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

}  // namespace

std::string _cell_text(const CellValue& value) {
    if (is_blank(value)) return {};
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) return float_text(*d);
    if (std::holds_alternative<bool>(value)) return "True";
    return datetime_text(std::get<DateTime>(value));
}

namespace {

// Marks that begin text in UTF-32 and UTF-16; the UTF-32 little-endian mark
// starts with the UTF-16 one, so it is looked for first.
bool utf16_or_32_mark(std::string_view bytes) {
    using std::string_view;
    for (const string_view mark : {string_view("\xFF\xFE\x00\x00", 4), string_view("\x00\x00\xFE\xFF", 4),
                                   string_view("\xFF\xFE"), string_view("\xFE\xFF")}) {
        if (bytes.starts_with(mark)) return true;
    }
    return false;
}

// Control bytes that no program writes into a Windows-1251 text: C0 codes
// other than TAB, the line breaks the reader knows (LF, VT, FF, CR, 1C..1E)
// and the old end-of-file mark 1A. Bytes of a binary file that passed the
// other checks hold them nearly everywhere.
bool binary_control(unsigned char b) {
    return b < 0x20 && b != '\t' && b != '\n' && b != 0x0B && b != 0x0C && b != '\r' && b != 0x1A &&
           (b < 0x1C || b > 0x1E);
}

}  // namespace

std::string _decode_csv_bytes(std::string bytes) {
    // Text saved as UTF-16 or UTF-32, or a binary file, would pass the
    // Windows-1251 reading as nonsense that looks like numbers.
    if (utf16_or_32_mark(bytes) || bytes.find('\0') != std::string::npos)
        throw std::runtime_error(UNKNOWN_ENCODING);
    if (valid_utf8(bytes)) {
        if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
        return bytes;
    }
    const auto control = [](char c) { return binary_control(static_cast<unsigned char>(c)); };
    if (std::any_of(bytes.begin(), bytes.end(), control)) throw std::runtime_error(UNKNOWN_ENCODING);
    if (auto text = to_utf8("CP1251", bytes)) return std::move(*text);
    throw std::runtime_error(UNKNOWN_ENCODING);
}

RecipientImport _load_csv_bytes(std::string bytes) {
    const std::string text = _decode_csv_bytes(std::move(bytes));
    const std::string sample = sniff_sample(text);
    const CsvDialect dialect = sniff_csv_dialect(sample, ",;\t").value_or(CsvDialect{});
    CsvReader reader(dialect);
    TextRowCleaner cleaner(expected_rows(text.size(), sample));
    std::size_t pos = 0;
    std::string_view line;
    while (next_csv_line(text, pos, line)) {
        if (reader.take(line)) cleaner.add(reader.values());
    }
    if (reader.take_end()) cleaner.add(reader.values());
    return cleaner.finish();
}

RecipientImport _clean_rows(const std::vector<std::vector<CellValue>>& rows) {
    RecipientImport out;
    if (rows.empty()) {
        out.errors.emplace_back(EMPTY_FILE);
        return out;
    }
    std::vector<std::pair<std::size_t, std::string>> header;
    for (std::size_t i = 0; i < rows.front().size(); ++i) header.emplace_back(i, _cell_text(rows.front()[i]));
    const Columns columns = find_columns(header);
    out.recipients.reserve(rows.size());
    for (std::size_t r = columns.has_header ? 1 : 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        if (columns.phone >= row.size()) continue;
        const std::string name =
            columns.name && *columns.name < row.size() ? _cell_text(row[*columns.name]) : std::string();
        clean_row(r + 1, phone_cell_text(row[columns.phone]), name, out);
    }
    return out;
}

RecipientImport _load_workbook(XlsxWorkbook& book) {
    // Rows are cleaned as they are read; a sheet that stores its rows out
    // of order (or one twice) is read again whole and put in order first.
    SheetCleaningStage cleaner;
    book.visit_active_rows(
        [&](std::uint32_t number, const std::vector<XlsxCellView>& cells) { cleaner.add(number, cells); },
        // the area the sheet records gives room for its records at once,
        // held to the same bound as a CSV file's guess
        [&](std::uint32_t rows) { cleaner.reserve(std::min<std::size_t>(rows, MAX_RESERVED_ROWS)); });
    bool in_order = true;
    RecipientImport cleaned = cleaner.finish(in_order);
    if (in_order) return cleaned;
    return _clean_sheet_rows(book.read_active_rows());
}

RecipientImport load_recipients(const std::filesystem::path& path) {
    const std::string ext = extension_of(path);
    if (ext == ".xlsx" || ext == ".xlsm") {
        XlsxWorkbook book = XlsxWorkbook::open(path);
        return _load_workbook(book);
    }
    if (ext == ".csv") {
        std::optional<std::string> bytes = read_whole_file(path);
        if (!bytes) throw std::runtime_error(MISSING_FILE);
        return _load_csv_bytes(std::move(*bytes));
    }
    throw std::runtime_error(UNSUPPORTED);
}

RecipientImport load_recipient_files(const std::vector<std::filesystem::path>& paths) {
    RecipientImport merged;
    auto& kept = merged.recipients;
    KeyIndex by_key;  // phone key -> place in `kept`
    for (const auto& path : paths) {
        const std::string file = path.filename().string();
        RecipientImport one;
        try {
            one = load_recipients(path);
        } catch (...) {
            merged.errors.push_back(file + ": " + error_text(std::current_exception()));
            continue;
        }
        for (auto& error : one.errors) merged.errors.push_back(file + ": " + error);

        // The file's records go behind the kept ones and are folded in place:
        // a new key keeps its record, a known one may only lend its name.
        const std::size_t first = kept.size();
        if (first == 0) {
            kept = std::move(one.recipients);
        } else {
            kept.insert(kept.end(), std::make_move_iterator(one.recipients.begin()),
                        std::make_move_iterator(one.recipients.end()));
        }
        by_key.reserve(kept.size());
        std::size_t end = first;
        for (std::size_t i = first; i < kept.size(); ++i) {
            Recipient& recipient = kept[i];
            bool added = false;
            const std::size_t place = by_key.find_or_add(recipient.phone, end, added);
            if (added) {
                if (i != end) kept[end] = Recipient(std::move(recipient.phone), std::move(recipient.name));
                ++end;
            } else if (Recipient& known = kept[place]; known.name.empty() && !recipient.name.empty()) {
                known.name = std::move(recipient.name);
            }
        }
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(end), kept.end());
    }
    return merged;
}

RecipientImport load_recipient_files(const std::vector<std::string>& paths) {
    return load_recipient_files(std::vector<std::filesystem::path>(paths.begin(), paths.end()));
}

}  // namespace sms_app
