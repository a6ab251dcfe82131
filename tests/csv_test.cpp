/*
 * Pins down how CSV text becomes records: cutting text into lines, parsing lines into values, and
 * guessing the delimiter from a sample. The larger tests walk a table and print the case's name on
 * a mismatch, so one broken case does not hide the others. The reader's tables hand over lines
 * that are already cut, which is why a quoted value spanning two of them comes out joined. Each
 * stage is checked by itself: no test passes the splitter's or the sniffer's result on to the
 * reader.
 */
#include "sms_app/csv.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace sms_app {
namespace {

using Records = std::vector<CsvRecord>;

CsvDialect semicolon() {
    CsvDialect d;
    d.delimiter = ';';
    return d;
}

// `lines` has one element per physical line and `expected` one per record, so their lengths may
// differ when a quoted value runs over a line end. An empty `dialect` in the table means the
// defaults.
struct RecordsCase {
    const char* name;
    std::vector<std::string> lines;
    CsvDialect dialect;
    Records expected;
};

TEST(CsvReader, ReadsRecordsFromLines) {
    CsvDialect spaced;
    spaced.skipinitialspace = true;
    CsvDialect no_quotes;
    // With no quote character set, quotes are ordinary text and protect nothing: "a,b" in quotes
    // splits at its comma, and each half keeps its quote.
    no_quotes.quotechar.reset();
    CsvDialect single_quotes;
    // Only doublequote changes; quotechar keeps its default. In the case below the second quote
    // ends the quoted part, and the quote, b and quote after it are taken literally, giving a"b".
    single_quotes.doublequote = false;

    // Emptiness depends on place: an empty line is a record with no values, ",a," has three values
    // of which two are empty, and an empty line inside an open quote adds nothing. The NUL case
    // passes its length of 3, since a std::string made from the bare literal would stop after the
    // a.
    const std::vector<RecordsCase> cases = {
        {"plain", {"a,b,c"}, {}, {{"a", "b", "c"}}},
        {"empty line is a record without values", {"a", "", "b"}, {}, {{"a"}, {}, {"b"}}},
        {"empty values", {",a,", ","}, {}, {{"", "a", ""}, {"", ""}}},
        {"quoted delimiter", {"\"Иванов, Иван\",79001234567"}, {}, {{"Иванов, Иван", "79001234567"}}},
        {"doubled quote", {"\"a \"\"b\"\" c\",d"}, {}, {{"a \"b\" c", "d"}}},
        {"quote inside unquoted value", {"a\"b,c"}, {}, {{"a\"b", "c"}}},
        {"text after closing quote", {"\"ab\"cd,e"}, {}, {{"abcd", "e"}}},
        {"quoted value over two lines joins them without the break",
         {"\"first", "second\",x", "y"}, {}, {{"firstsecond", "x"}, {"y"}}},
        {"quoted empty line inside a value", {"\"a", "", "b\""}, {}, {{"ab"}}},
        {"unterminated quote ends with the input", {"a,\"open", "more"}, {}, {{"a", "openmore"}}},
        {"unterminated empty quote", {"a,\""}, {}, {{"a", ""}}},
        {"spaces kept by default", {"a, b"}, {}, {{"a", " b"}}},
        {"spaces after delimiter dropped", {"a,  b, \"c\""}, spaced, {{"a", "b", "c"}}},
        {"semicolon", {"Имя;Телефон", "a,b;1"}, semicolon(), {{"Имя", "Телефон"}, {"a,b", "1"}}},
        {"no quote character", {"\"a,b\""}, no_quotes, {{"\"a", "b\""}}},
        {"without doubled quotes a quote ends the quoted part", {"\"a\"\"b\""}, single_quotes, {{"a\"b\""}}},
        {"NUL is a plain character", {std::string("a\0b", 3)}, {}, {{std::string("a\0b", 3)}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_csv_records(c.lines, c.dialect), c.expected) << c.name;
    }
}

TEST(CsvReader, ReadsOneHeaderLine) {
    // The header of a modem's message listing: the time stamp holds a comma.
    EXPECT_EQ(read_csv_record("3,\"REC READ\",\"002B0037003000300030\",,\"24/05/17,14:03:21+12\""),
              (CsvRecord{"3", "REC READ", "002B0037003000300030", "", "24/05/17,14:03:21+12"}));
    // The parentheses around the expected record are needed: the preprocessor does not see braces
    // as grouping, so its commas would split the macro's arguments.
    EXPECT_EQ(read_csv_record("5,\"REC UNREAD\",\"+7000\""), (CsvRecord{"5", "REC UNREAD", "+7000"}));
    EXPECT_TRUE(read_csv_record("").empty());
    // The end of the text closes an open quote without an error, and the comma inside it stays
    // part of the value.
    EXPECT_EQ(read_csv_record("\"unterminated,x"), (CsvRecord{"unterminated,x"}));
}

TEST(CsvReader, RefusesWhatItCannotRead) {
    EXPECT_THROW(read_csv_record("a\nb"), CsvError);
    EXPECT_THROW(read_csv_record("a\r\nb"), CsvError);
    // Inside quotes a break is part of the value.
    EXPECT_EQ(read_csv_record("\"a\nb\""), (CsvRecord{"a\nb"}));
    // A value may reach the limit but not pass it.
    EXPECT_EQ(read_csv_record(std::string(CSV_FIELD_LIMIT, 'x')).at(0).size(), CSV_FIELD_LIMIT);
    EXPECT_THROW(read_csv_record(std::string(CSV_FIELD_LIMIT + 1, 'x')), CsvError);
    // An unterminated quote that swallows the rest of a big file hits the limit too.
    std::vector<std::string> lines{"\"open"};
    // 20000 lines of 10 characters plus "open" make one value of 200004 characters, so this check
    // relies on CSV_FIELD_LIMIT being lower than that.
    lines.insert(lines.end(), 20000, std::string(10, 'y'));
    EXPECT_THROW(read_csv_records(lines), CsvError);
}

// The reader carries an open quote from one feed to the next. nullopt from feed means the record
// needs more lines; from finish it means nothing was left pending.
TEST(CsvReader, StreamsRecordsLineByLine) {
    CsvReader reader;
    EXPECT_EQ(reader.feed("a,\"b"), std::nullopt);
    EXPECT_EQ(reader.feed("c\",d"), (CsvRecord{"a", "bc", "d"}));
    // An empty line outside quotes must return a record that holds no values, which is not the
    // same as nullopt.
    EXPECT_EQ(reader.feed(""), CsvRecord{});
    EXPECT_EQ(reader.finish(), std::nullopt);
}

// A break ends a line and does not start another, so "a\n" is one line and "c\n\n" is c and an
// empty line. "\r\n" counts as a single break, while a lone "\r" is a break too.
TEST(CsvLines, SplitsAtEveryLineBoundary) {
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_csv_lines(""), Lines{});
    EXPECT_EQ(split_csv_lines("a"), Lines{"a"});
    EXPECT_EQ(split_csv_lines("a\n"), Lines{"a"});
    EXPECT_EQ(split_csv_lines("a\n\nb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(split_csv_lines("a\r\nb\rc\n\n"), (Lines{"a", "b", "c", ""}));
    // The literals are cut after each \x escape because such an escape takes every hex digit that
    // follows: "\x1c4" would be read as one character code.
    EXPECT_EQ(split_csv_lines("1\v2\f3\x1c" "4\x1d" "5\x1e" "6"), (Lines{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(split_csv_lines("a\u0085b\u2028c\u2029d"), (Lines{"a", "b", "c", "d"}));
    // U+001F and other characters that share lead bytes are no breaks.
    EXPECT_EQ(split_csv_lines("a\x1f" "b\u2027c\u00a0d"), Lines{"a\x1f" "b\u2027c\u00a0d"});
}

// `skipinitialspace` is compared only in cases that expect a delimiter.
struct SniffCase {
    const char* name;
    std::string sample;
    std::optional<char> delimiter;  // absent: nothing detected
    bool skipinitialspace = false;
};

// `count` lines of "a;b;c", those at `odd` (from 0) being "a" alone.
std::string lines_with_odd(int count, std::vector<int> odd) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::find(odd.begin(), odd.end(), i) != odd.end() ? "a\n" : "a;b;c\n";
    }
    return text;
}

std::string repeated(const std::string& line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += line;
    return text;
}

TEST(CsvSniffer, DetectsTheDelimiter) {
    // Odd lines are tolerated up to a tenth: 1 of 10, 2 of 20 and 3 of 30 still give the
    // semicolon, while 2 of 10 give nothing. In the names case each line has one semicolon but the
    // commas run 0, 1, 1, so the comma is too uneven. In the quoted semicolon file both characters
    // occur once per line, so plain counting cannot choose between them.
    const std::vector<SniffCase> cases = {
        {"one odd line in ten, first", lines_with_odd(10, {0}), ';'},
        {"one odd line in ten, last", lines_with_odd(10, {9}), ';'},
        {"a tenth of the lines odd, at the top", lines_with_odd(20, {0, 1}), ';'},
        {"a tenth of the lines odd, in the middle", lines_with_odd(20, {9, 10}), ';'},
        {"a tenth of the lines odd, at the end", lines_with_odd(20, {18, 19}), ';'},
        {"a tenth of the lines odd, spread", lines_with_odd(30, {2, 15, 27}), ';'},
        {"more than a tenth odd", lines_with_odd(10, {3, 4}), std::nullopt},
        {"semicolon", "Телефон;Имя\n79001234567;Иван\n79001234568;Пётр\n", ';'},
        {"tab", "phone\tname\n79001234567\tИван\n79001234568\tПётр\n", '\t'},
        {"comma", "phone,name\n79001234567,Ivan\n79001234568,Petr\n", ','},
        {"quoted values with commas in a semicolon file",
         "\"Иванов, Иван\";79001234567\n\"Петров, Пётр\";79001234568\n", ';'},
        {"quoted value with a comma, comma file", "79001234567,\"Иванов, Иван\"\n79001234568,Пётр\n", ','},
        {"commas inside names do not beat the semicolon",
         "Имя;Телефон\nИванов, Иван;79001234567\nПетров, Пётр;79001234568\n", ';'},
        {"one value per line", "79001234567\n79001234568\n79001234569\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"inconsistent counts", "a,b\nc\nd;e;f,g,h\n", std::nullopt},
        {"spaces after every delimiter", "a, b\nc, d\n", ',', true},
        {"spaces after every delimiter below an odd first line",
         "Список\n" + repeated("a; b; c\n", 10), ';', true},
        {"spaces after every delimiter of a sample cut after one", "a, b\nc, d\ne,", ',', true},
        {"a space after some delimiters only", "a, b\nc,d\n", ',', false},
        {"a colon is no candidate", "a:b\nc:d\n", std::nullopt},
        {"cut-off last line after ten whole ones",
         "a;b\nc;d\ne;f\ng;h\ni;j\nk;l\nm;n\no;p\nq;r\ns;t\nu", ';'},
    };
    for (const auto& c : cases) {
        const auto dialect = sniff_csv_dialect(c.sample);
        if (!c.delimiter) {
            EXPECT_EQ(dialect, std::nullopt) << c.name;
            continue;
        }
        // An empty optional must not be dereferenced below. ADD_FAILURE records the failure
        // without leaving the test, so the remaining cases still run.
        if (!dialect) {
            ADD_FAILURE() << "no dialect: " << c.name;
            continue;
        }
        EXPECT_EQ(dialect->delimiter, *c.delimiter) << c.name;
        EXPECT_EQ(dialect->quotechar, '"') << c.name;
        EXPECT_TRUE(dialect->doublequote) << c.name;
        EXPECT_EQ(dialect->skipinitialspace, c.skipinitialspace) << c.name;
    }
}

// The second argument replaces the default candidates: it lets '|' be found, and it hides a
// semicolon that would otherwise be detected.
TEST(CsvSniffer, KeepsToTheGivenCharacters) {
    EXPECT_EQ(sniff_csv_dialect("a|b\nc|d\n", "|")->delimiter, '|');
    EXPECT_EQ(sniff_csv_dialect("a;b\nc;d\n", ","), std::nullopt);
    // Quote patterns that appear everywhere stay cheap to search.
    std::string hostile;
    // Builds 10000 characters of alternating commas and quotes, so a quoted value could seem to
    // start or end almost anywhere.
    for (int i = 0; i < 5000; ++i) hostile += ",\"";
    EXPECT_NO_THROW(sniff_csv_dialect(hostile));
}

}  // namespace
}  // namespace sms_app
