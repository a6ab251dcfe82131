// CSV records: a reader over lines of text with a given dialect, a dialect
// sniffer, and the Unicode line splitting that the reader expects.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sms_app {

// Text that the reader cannot take (a line break inside an unquoted value
// handed in as part of one line, a value beyond the field limit).
class CsvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How the values of a record are written. The default is the common
// spreadsheet form: comma, double quote, doubled quotes, spaces kept.
struct CsvDialect {
    char delimiter = ',';
    std::optional<char> quotechar = '"';  // absent: quotes are plain characters
    bool doublequote = true;               // "" inside a quoted value is one quote
    bool skipinitialspace = false;         // drop spaces right after a delimiter

    bool operator==(const CsvDialect&) const = default;
};

using CsvRecord = std::vector<std::string>;

// The longest value the reader accepts, in bytes.
inline constexpr std::size_t CSV_FIELD_LIMIT = 131072;

// Reads records from lines handed in one at a time, without their line
// breaks. A quoted value that goes on past the end of a line continues on the
// next one, the break itself dropped. An empty line is a record without values.
class CsvReader {
public:
    explicit CsvReader(CsvDialect dialect = {});

    // Takes one line; true when it completes a record. The record's values
    // are then `values()`, valid until the next call.
    bool take(std::string_view line);
    // End of input: true when a record was still open (an unterminated
    // quoted value); it is then `values()` as it stands.
    bool take_end();
    const std::vector<std::string_view>& values() const { return values_; }

    // The same as copies.
    std::optional<CsvRecord> feed(std::string_view line);
    std::optional<CsvRecord> finish();

private:
    enum class State { start_record, start_field, in_field, in_quoted, quote_in_quoted, eat_crnl };
    void save_field();
    void add_char(char c);
    void add_run(std::string_view run);
    void complete_record();

    CsvDialect dialect_;
    std::array<bool, 256> ends_run_{};  // the bytes that end a run of plain characters
    State state_ = State::start_record;
    // The values of the record being read, one after another, and where each ends.
    std::string text_;
    std::vector<std::size_t> ends_;
    std::size_t field_start_ = 0;
    std::vector<std::string_view> values_;
};

// Every record of `lines` (lines without their breaks).
std::vector<CsvRecord> read_csv_records(const std::vector<std::string_view>& lines,
                                        const CsvDialect& dialect = {});
std::vector<CsvRecord> read_csv_records(const std::vector<std::string>& lines,
                                        const CsvDialect& dialect = {});

// The record that one line of text holds (an empty line gives no values).
// Throws CsvError when the text cannot be read as a record.
CsvRecord read_csv_record(std::string_view line, const CsvDialect& dialect = {});

// Guesses the dialect of a text sample, the delimiter being one of the
// characters of `delimiters`. Absent when no delimiter can be told.
std::optional<CsvDialect> sniff_csv_dialect(std::string_view sample,
                                            std::string_view delimiters = ",;\t");

// Cuts UTF-8 text into lines at LF, CR LF, CR, VT, FF, U+001C..U+001E, U+0085,
// U+2028 and U+2029, dropping the breaks; a final break makes no extra line.
std::vector<std::string_view> split_csv_lines(std::string_view text);
// The same one line at a time: the line that starts at `pos`, with `pos`
// moved past its break; false when no line is left.
bool next_csv_line(std::string_view text, std::size_t& pos, std::string_view& line);

}  // namespace sms_app
