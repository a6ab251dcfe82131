#include "sms_app/csv.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

namespace sms_app {

CsvReader::CsvReader(CsvDialect dialect) : dialect_(dialect) {
    for (const char c : {dialect.delimiter, '\n', '\r'}) ends_run_[static_cast<unsigned char>(c)] = true;
}

namespace {
[[noreturn]] void too_long() {
    throw CsvError("значение CSV длиннее " + std::to_string(CSV_FIELD_LIMIT) + " байт");
}
}  // namespace

void CsvReader::add_char(char c) {
    if (text_.size() - field_start_ >= CSV_FIELD_LIMIT) too_long();
    text_.push_back(c);
}

void CsvReader::add_run(std::string_view run) {
    if (text_.size() - field_start_ + run.size() > CSV_FIELD_LIMIT) too_long();
    text_.append(run);
}

void CsvReader::save_field() {
    ends_.push_back(text_.size());
    field_start_ = text_.size();
}

void CsvReader::complete_record() {
    values_.clear();
    std::size_t begin = 0;
    for (const std::size_t end : ends_) {
        values_.emplace_back(text_.data() + begin, end - begin);
        begin = end;
    }
}

bool CsvReader::take(std::string_view line) {
    if (state_ == State::start_record) {
        // the previous record has been handed out; its bytes are no longer in use
        text_.clear();
        ends_.clear();
        field_start_ = 0;
    }
    const bool quoting = dialect_.quotechar.has_value();
    const char quote = dialect_.quotechar.value_or('\0');
    const char delim = dialect_.delimiter;
    // The end of the line is handled as one more step after the last character.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const bool eol = i == line.size();
        const char c = eol ? '\0' : line[i];
        const bool crnl = !eol && (c == '\n' || c == '\r');
        switch (state_) {
        case State::start_record:
            if (eol) break;  // empty line: a record without values
            if (crnl) {
                state_ = State::eat_crnl;
                break;
            }
            state_ = State::start_field;
            [[fallthrough]];
        case State::start_field:
            if (eol || crnl) {
                save_field();
                state_ = eol ? State::start_record : State::eat_crnl;
            } else if (quoting && c == quote) {
                state_ = State::in_quoted;
            } else if (c == ' ' && dialect_.skipinitialspace) {
                // spaces before a value are dropped
            } else if (c == delim) {
                save_field();
            } else {
                add_char(c);
                state_ = State::in_field;
            }
            break;
        case State::in_field:
            if (eol || crnl) {
                save_field();
                state_ = eol ? State::start_record : State::eat_crnl;
            } else if (c == delim) {
                save_field();
                state_ = State::start_field;
            } else {
                // the run of plain characters up to the next delimiter or break at once
                std::size_t end = i + 1;
                while (end < line.size() && !ends_run_[static_cast<unsigned char>(line[end])]) ++end;
                add_run(line.substr(i, end - i));
                i = end - 1;
            }
            break;
        case State::in_quoted:
            if (eol) {
                // the value goes on in the next line; the break is dropped
            } else if (quoting && c == quote) {
                state_ = dialect_.doublequote ? State::quote_in_quoted : State::in_field;
            } else {
                std::size_t end = quoting ? line.find(quote, i + 1) : std::string_view::npos;
                if (end == std::string_view::npos) end = line.size();
                add_run(line.substr(i, end - i));
                i = end - 1;
            }
            break;
        case State::quote_in_quoted:
            if (!eol && quoting && c == quote) {
                add_char(c);
                state_ = State::in_quoted;
            } else if (!eol && c == delim) {
                save_field();
                state_ = State::start_field;
            } else if (eol || crnl) {
                save_field();
                state_ = eol ? State::start_record : State::eat_crnl;
            } else {
                // text after a closing quote is kept as part of the value
                add_char(c);
                state_ = State::in_field;
            }
            break;
        case State::eat_crnl:
            if (eol) {
                state_ = State::start_record;
            } else if (!crnl) {
                throw CsvError("перевод строки внутри значения CSV без кавычек");
            }
            break;
        }
    }
    if (state_ != State::start_record) return false;
    complete_record();
    return true;
}

bool CsvReader::take_end() {
    // Only an unterminated quoted value can be open once a line has ended.
    if (state_ != State::in_quoted) {
        state_ = State::start_record;
        return false;
    }
    save_field();
    state_ = State::start_record;
    complete_record();
    return true;
}

std::optional<CsvRecord> CsvReader::feed(std::string_view line) {
    if (!take(line)) return std::nullopt;
    return CsvRecord(values_.begin(), values_.end());
}

std::optional<CsvRecord> CsvReader::finish() {
    if (!take_end()) return std::nullopt;
    return CsvRecord(values_.begin(), values_.end());
}

namespace {

template <typename Lines>
std::vector<CsvRecord> read_all(const Lines& lines, const CsvDialect& dialect) {
    std::vector<CsvRecord> records;
    records.reserve(lines.size());
    CsvReader reader(dialect);
    for (const auto& line : lines) {
        if (auto record = reader.feed(line)) records.push_back(std::move(*record));
    }
    if (auto record = reader.finish()) records.push_back(std::move(*record));
    return records;
}

}  // namespace

std::vector<CsvRecord> read_csv_records(const std::vector<std::string_view>& lines,
                                        const CsvDialect& dialect) {
    return read_all(lines, dialect);
}

std::vector<CsvRecord> read_csv_records(const std::vector<std::string>& lines,
                                        const CsvDialect& dialect) {
    return read_all(lines, dialect);
}

CsvRecord read_csv_record(std::string_view line, const CsvDialect& dialect) {
    CsvReader reader(dialect);
    if (auto record = reader.feed(line)) return std::move(*record);
    if (auto record = reader.finish()) return std::move(*record);
    return {};
}

namespace {

// The bytes that can begin a line break: LF, VT, FF, CR, U+001C..U+001E, and
// the lead bytes of U+0085 (C2) and of U+2028/U+2029 (E2).
constexpr std::array<bool, 256> BREAK_LEAD = [] {
    std::array<bool, 256> lead{};
    for (const unsigned char b : {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) lead[b] = true;
    return lead;
}();

}  // namespace

bool next_csv_line(std::string_view text, std::size_t& pos, std::string_view& line) {
    const std::size_t n = text.size();
    if (pos >= n) return false;
    const std::size_t start = pos;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = start; i < n; ++i) {
        const unsigned char b = bytes[i];
        if (!BREAK_LEAD[b]) continue;
        std::size_t width = 0;  // length of the break at i, 0 when none
        if (b == '\n' || b == 0x0B || b == 0x0C || b == 0x1C || b == 0x1D || b == 0x1E) {
            width = 1;
        } else if (b == '\r') {
            width = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
        } else if (b == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            width = 2;
        } else if (b == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            width = 3;
        }
        if (width == 0) continue;
        line = text.substr(start, i - start);
        pos = i + width;
        return true;
    }
    line = text.substr(start);
    pos = n;
    return true;
}

std::vector<std::string_view> split_csv_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    std::string_view line;
    while (next_csv_line(text, pos, line)) lines.push_back(line);
    return lines;
}

namespace {

// A quoted value next to a delimiter, in the four places where one can stand;
// the first kind that occurs in the sample decides. Returns the delimiter (or
// '\0' when the quoted values tell none) and whether the delimiters found that
// way are all followed by a space.
struct QuoteGuess {
    char delimiter = '\0';
    bool skipinitialspace = false;
};

QuoteGuess guess_from_quotes(std::string_view s, std::string_view delimiters) {
    const std::size_t n = s.size();
    auto is_delim = [&](std::size_t i) { return i < n && delimiters.find(s[i]) != std::string_view::npos; };
    auto line_start = [&](std::size_t i) { return i == 0 || s[i - 1] == '\n'; };
    auto line_end = [&](std::size_t i) { return i == n || s[i] == '\n'; };
    // For each position, the first quote at or after it that the predicate
    // accepts for the character right after it (npos when none): one backward
    // pass, so the search stays linear in the sample.
    auto closes = [&](auto&& after_ok) {
        std::vector<std::size_t> next(n + 1, std::string_view::npos);
        for (std::size_t k = n; k-- > 0;) {
            next[k] = (s[k] == '"' && after_ok(k + 1)) ? k : next[k + 1];
        }
        return next;
    };
    std::vector<std::vector<std::size_t>> close_same(delimiters.size());
    for (std::size_t d = 0; d < delimiters.size(); ++d) {
        const char c = delimiters[d];
        close_same[d] = closes([&](std::size_t a) { return a < n && s[a] == c; });
    }
    const auto close_any = closes(is_delim);
    const auto close_eol = closes(line_end);

    for (int kind = 0; kind < 4; ++kind) {
        std::map<char, int> delims;
        int spaces = 0;
        bool matched = false;
        std::size_t pos = 0;
        while (pos < n) {
            std::size_t end = std::string_view::npos;
            char delim = '\0';
            bool space = false;
            if (kind == 0 || kind == 2) {
                // delimiter, optional space, "...", then the same delimiter (0) or the line end (2)
                if (is_delim(pos)) {
                    delim = s[pos];
                    std::size_t q = pos + 1;
                    if (q < n && s[q] == ' ') {
                        space = true;
                        ++q;
                    }
                    if (q < n && s[q] == '"') {
                        const auto& next = kind == 0 ? close_same[delimiters.find(delim)] : close_eol;
                        const std::size_t k = next[q + 1];
                        if (k != std::string_view::npos) end = kind == 0 ? k + 2 : k + 1;
                    }
                }
            } else {
                // "..." at a line start, then a delimiter and optional space (1) or the line end (3)
                std::size_t q = std::string_view::npos;
                if (s[pos] == '"' && line_start(pos)) q = pos;
                else if (s[pos] == '\n' && pos + 1 < n && s[pos + 1] == '"') q = pos + 1;
                if (q != std::string_view::npos) {
                    const std::size_t k = (kind == 1 ? close_any : close_eol)[q + 1];
                    if (k != std::string_view::npos) {
                        end = k + 1;
                        if (kind == 1) {
                            delim = s[k + 1];
                            end = k + 2;
                            if (end < n && s[end] == ' ') {
                                space = true;
                                ++end;
                            }
                        }
                    }
                }
            }
            if (end == std::string_view::npos) {
                ++pos;
                continue;
            }
            matched = true;
            if (delim != '\0') {
                ++delims[delim];
                if (space) ++spaces;
            }
            pos = end;
        }
        if (!matched) continue;
        QuoteGuess guess;
        int best = 0;
        for (const auto& [d, count] : delims) {
            if (count > best) {
                best = count;
                guess.delimiter = d;
            }
        }
        if (guess.delimiter != '\0') guess.skipinitialspace = best == spaces;
        return guess;
    }
    return {};
}

// The delimiter that occurs the same number of times on (nearly) every line,
// looked at in chunks of ten lines.
QuoteGuess guess_from_frequencies(std::string_view sample, std::string_view delimiters) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= sample.size()) {
        std::size_t end = sample.find('\n', start);
        if (end == std::string_view::npos) end = sample.size();
        if (end > start) lines.push_back(sample.substr(start, end - start));
        start = end + 1;
    }
    if (lines.empty()) return {};

    const std::size_t chunk = std::min<std::size_t>(10, lines.size());
    // For each candidate, how many lines hold it how many times, in the order first seen.
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> tables(delimiters.size());
    std::vector<char> chosen;
    std::size_t iteration = 0;
    for (std::size_t begin = 0; begin < lines.size(); begin += chunk) {
        ++iteration;
        const std::size_t end = std::min(lines.size(), begin + chunk);
        for (std::size_t d = 0; d < delimiters.size(); ++d) {
            for (std::size_t l = begin; l < end; ++l) {
                const auto freq = static_cast<std::size_t>(std::count(lines[l].begin(), lines[l].end(), delimiters[d]));
                auto& table = tables[d];
                auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == freq; });
                if (it == table.end()) table.emplace_back(freq, 1);
                else ++it->second;
            }
        }
        if (chosen.empty()) {
            const double total = static_cast<double>(std::min(chunk * iteration, lines.size()));
            // (frequency, lines that have it) per candidate. The other lines
            // are not held against it as well: a tenth of odd lines (a short
            // row, a note) must not cost the delimiter, wherever they stand.
            std::vector<std::pair<std::size_t, double>> modes(delimiters.size(), {0, 0.0});
            for (std::size_t d = 0; d < delimiters.size(); ++d) {
                const auto& table = tables[d];
                auto best = table.begin();
                for (auto it = table.begin(); it != table.end(); ++it) {
                    if (it->second > best->second) best = it;
                }
                modes[d] = {best->first, static_cast<double>(best->second)};
            }
            for (int step = 100; step >= 90 && chosen.empty(); --step) {
                const double consistency = step / 100.0;
                for (std::size_t d = 0; d < delimiters.size(); ++d) {
                    if (modes[d].first > 0 && modes[d].second > 0 &&
                        modes[d].second / total >= consistency - 1e-9) {
                        chosen.push_back(delimiters[d]);
                    }
                }
            }
        }
        if (chosen.size() == 1) break;
    }
    if (chosen.empty()) return {};
    char delim = chosen.front();
    if (chosen.size() > 1) {
        for (char preferred : {',', '\t', ';', ' ', ':'}) {
            if (std::find(chosen.begin(), chosen.end(), preferred) != chosen.end()) {
                delim = preferred;
                break;
            }
        }
    }
    // Spaces after the delimiter belong to the form when every delimiter of
    // the sample has one: judged by the first line alone, an odd first line
    // without any delimiter would say so.
    std::size_t total = 0;
    std::size_t spaced = 0;
    for (const std::string_view line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != delim) continue;
            // the sample may be cut right after a delimiter: that one tells nothing
            if (line.data() + i + 1 == sample.data() + sample.size()) continue;
            ++total;
            if (i + 1 < line.size() && line[i + 1] == ' ') ++spaced;
        }
    }
    return {delim, total > 0 && total == spaced};
}

}  // namespace

std::optional<CsvDialect> sniff_csv_dialect(std::string_view sample, std::string_view delimiters) {
    QuoteGuess guess = guess_from_quotes(sample, delimiters);
    if (guess.delimiter == '\0') guess = guess_from_frequencies(sample, delimiters);
    if (guess.delimiter == '\0') return std::nullopt;
    CsvDialect dialect;
    dialect.delimiter = guess.delimiter;
    dialect.skipinitialspace = guess.skipinitialspace;
    return dialect;
}

}  // namespace sms_app
