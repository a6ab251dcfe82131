/*
 * Checks the recipient import at several depths: the text form of single cells, the cleaning of
 * rows into recipients and errors, the decoding of CSV bytes, and whole files on disk. The file
 * tests write their input into the fixture's temporary directory, pass the path to the import and
 * compare recipients and errors as ordered lists. Error texts grow in layers, since the cleaner
 * names the row and load_recipient_files puts the file name in front, so the expected strings
 * depend on the level called. Three helper classes alter state beyond the test body while they
 * live: the address space limit, a global hook before a file is opened, and leases held by a child
 * process. Each has to be constructed before the import it affects and stay in scope until that
 * import returns.
 */
#include "sms_app/files.hpp"
#include "sms_app/importers.hpp"
#include "sms_app/incoming.hpp"
#include "sms_app/pdu.hpp"

#include "tests/fakes/temp_dir.hpp"
#include "tests/fakes/xlsx_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <ostream>
#include <string>
#include <vector>

namespace sms_app {

// GoogleTest finds this by argument-dependent lookup on Recipient, so it has to stand in sms_app
// itself; inside the unnamed namespace below it would not be found. A failed comparison then
// prints the four fields in place of raw bytes.
void PrintTo(const Recipient& r, std::ostream* os) {
    *os << "Recipient(" << r.phone << ", " << r.name << ", " << r.status << ", " << r.confirmation << ")";
}

namespace {

using namespace xlsx_fixture;
using sms_test::TempDir;
using Row = std::vector<CellValue>;
using Errors = std::vector<std::string>;
using Recipients = std::vector<Recipient>;

// Only the core of the message: tests put "Строка N: " in front, and also the file name where they
// go through load_recipient_files. Texts are compared in full, so a change of wording in the
// importer has to be repeated here.
const std::string BAD = "номер должен содержать от 5 до 15 цифр";
const std::string NOT_TEXT = "не удалось определить кодировку CSV: сохраните файл как CSV в кодировке UTF-8";

// Makes the text alternative of a cell out of a literal, so that tables can mix text with
// integers, doubles, booleans and dates. The text ends at the first NUL, as with any C string.
CellValue s(const char* text) { return std::string(text); }

// The phone is expected back exactly as passed, "+" included, so the constructor does no
// normalising. The sizes of the two heading sets are pinned: a new synonym for a column heading
// fails this test until the count is raised with it.
TEST(Recipient, DefaultsAndOrder) {
    const Recipient r("+79001234567");
    EXPECT_EQ(r.phone, "+79001234567");
    EXPECT_EQ(r.name, "");
    EXPECT_EQ(r.status, "Ожидает");
    EXPECT_EQ(r.confirmation, "\u2014");
    const Recipient full("79001234567", "Иван", "Отправлено", "Подтвердил");
    EXPECT_EQ(full.name, "Иван");
    EXPECT_EQ(full.status, "Отправлено");
    EXPECT_EQ(full.confirmation, "Подтвердил");
    EXPECT_TRUE(PHONE_NAMES.count("мобильный") && NAME_NAMES.count("имя получателя"));
    EXPECT_EQ(PHONE_NAMES.size(), 7u);
    EXPECT_EQ(NAME_NAMES.size(), 6u);
}

// Values that count as nothing (no value, false, either zero, the empty string) become empty text,
// whereas blanks inside a string are kept. Doubles take the shortest digits that give the same
// value back, keep ".0" when whole, and turn to an exponent from 1e16 upwards and below 0.0001. A
// DateTime whose last member is true prints its time alone: the date 1900-01-01 in that case is
// dropped.
TEST(CellText, GivesTheImportsTextForms) {
    const std::vector<std::pair<CellValue, std::string>> cases = {
        {CellValue{}, ""},
        {false, ""},
        {true, "True"},
        {std::int64_t{0}, ""},
        {0.0, ""},
        {-0.0, ""},
        {s(""), ""},
        {s(" x "), " x "},
        {std::int64_t{-5}, "-5"},
        {std::int64_t{79001234567}, "79001234567"},
        {5.0, "5.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {79001234567.0, "79001234567.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e+16"},
        {1.5e17, "1.5e+17"},
        {1e100, "1e+100"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
        {DateTime{2024, 5, 17, 14, 3, 21, 0, false}, "2024-05-17 14:03:21"},
        {DateTime{2024, 5, 17, 14, 3, 21, 500000, false}, "2024-05-17 14:03:21.500000"},
        {DateTime{1900, 1, 1, 18, 0, 0, 0, true}, "18:00:00"},
    };
    // The expected text doubles as the failure label, so the cases that expect an empty string
    // carry no label of their own.
    for (const auto& [value, text] : cases) EXPECT_EQ(_cell_text(value), text) << text;
}

// One table row for _clean_rows. The first entry of rows is row 1 of the messages, heading
// included, and the errors carry no file name because the cleaner is given only rows.
struct CleanCase {
    const char* name;
    std::vector<Row> rows;
    Recipients recipients;
    Errors errors;
};

// The first row is a heading only if a cell, once trimmed and with case ignored, equals a known
// name; "телефон:" with its colon does not, so that row is read as data and reported. Without a
// phone heading the numbers come from the first column, and without a name heading the names stay
// empty.
TEST(CleanRows, RecognisesHeadersAndReadsNumbers) {
    // Row numbers count the heading. In the case with one bad number the cell "79001234567, 12" is
    // in row 4: its first piece is recorded, its second has two digits, below the minimum of five,
    // and becomes "Строка 4, номер 2". In the workbook case 79001234568.0 gives a phone without
    // ".0", while the name 5.0 stays "5.0"; true and 1.5 are refused as phones, but zero and false
    // count as blank and pass silently.
    const std::vector<CleanCase> cases = {
        {"no rows", {}, {}, {"Файл пуст"}},
        {"header only", {{s("Телефон"), s("Имя")}}, {}, {}},
        {"name and phone header in any case and with spaces",
         {{s(" Имя "), s(" ТЕЛЕФОН\u00a0")}, {s(" Иван "), s("8 (900) 123-45-67")}, {s("Пётр"), s("x")}},
         {Recipient("89001234567", "Иван")},
         {"Строка 3: " + BAD}},
        {"header followed by a colon is data",
         {{s("телефон:"), s("ФИО")}, {s("79001234567"), s("Иван")}},
         {Recipient("79001234567")},
         {"Строка 1: " + BAD}},
        {"a recognised name beside it still makes a header",
         {{s("телефон:"), s("имя")}, {s("79001234567"), s("Иван")}},
         {Recipient("79001234567", "Иван")},
         {}},
        {"another word for the name only is data",
         {{s("фио")}, {s("79001234567")}},
         {Recipient("79001234567")},
         {"Строка 1: " + BAD}},
        {"no header: first column, no names",
         {{s("+79001234567"), s("Иван")}, {s("79001234568"), s("Пётр")}},
         {Recipient("+79001234567"), Recipient("79001234568")},
         {}},
        {"phone header only: no names",
         {{s("x"), s("Mobile")}, {s("Иван"), s("79001234567")}},
         {Recipient("79001234567")},
         {}},
        {"name header only: numbers from the first column",
         {{s("код"), s("Получатель")}, {s("79001234567"), s("Иван")}},
         {Recipient("79001234567", "Иван")},
         {}},
        {"leftmost matching headers win",
         {{s("tel"), s("name"), s("phone"), s("имя")}, {s("79001234567"), s("A"), s("79001234568"), s("B")}},
         {Recipient("79001234567", "A")},
         {}},
        {"several numbers in a cell, one bad",
         {{s("phone")}, {s("79001234561")}, {s("79001234562")}, {s("79001234567, 12")}},
         {Recipient("79001234561"), Recipient("79001234562"), Recipient("79001234567")},
         {"Строка 4, номер 2: " + BAD}},
        {"commas and spaces only, blank and short rows pass silently",
         {{s("имя"), s("x"), s("phone")}, {s("A"), s("x"), s(" , ,, ")}, {s("B")}, {}, {s("C"), s("x"), CellValue{}},
          {s("D"), s("x"), std::int64_t{0}}, {s("E"), s("x"), false}, {s("F"), s("x"), 0.0}},
         {},
         {}},
        {"the same number twice with 7 and 8 gives two records",
         {{s("79001234567,89001234567")}},
         {Recipient("79001234567"), Recipient("89001234567")},
         {}},
        {"semicolons do not separate numbers",
         {{s("79001234567;79001234568")}},
         {},
         {"Строка 1: " + BAD}},
        {"numbers of a workbook",
         {{s("Телефон"), s("Имя")},
          {std::int64_t{79001234567}, 5.0},
          {79001234568.0, std::int64_t{7}},
          {7.9001234569e10, true},
          {true, s("x")},
          {1.5, s("y")}},
         {Recipient("79001234567", "5.0"), Recipient("79001234568", "7"), Recipient("79001234569", "True")},
         {"Строка 5: " + BAD, "Строка 6: " + BAD}},
        {"Unicode white space is trimmed, other characters are kept",
         {{s("\u2003phone\u3000"), s("name")}, {s("79001234567"), s("\u3000Иван\u2003")},
          {s("79001234568"), s("\u200bПётр")}},
         {Recipient("79001234567", "Иван"), Recipient("79001234568", "\u200bПётр")},
         {}},
        {"rows of different lengths",
         {{s("phone"), s("name")}, {s("79001234567")}, {s("79001234568"), s("Б"), s("extra")}},
         {Recipient("79001234567"), Recipient("79001234568", "Б")},
         {}},
    };
    // Recipients and errors are both checked for every case, so a row that is silently dropped and
    // one that is wrongly reported both show up.
    for (const auto& c : cases) {
        const auto [recipients, errors] = _clean_rows(c.rows);
        EXPECT_EQ(recipients, c.recipients) << c.name;
        EXPECT_EQ(errors, c.errors) << c.name;
    }
}

std::string to_cp1251(const std::string& utf8) { return to_encoding("CP1251", utf8); }

// GoogleTest builds a new fixture for each test, so files of one test are not seen by another.
// Within a test a name may be used again, as n.xlsx and long.xlsx are, and the later write is
// expected to replace the earlier content.
class ImportFiles : public ::testing::Test {
protected:
    // Returns the full path, which the tests need twice: to pass to the import and to build the
    // messages that quote it.
    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        const auto path = dir_ / name;
        write_file(path, bytes);
        return path;
    }
    // Takes the whole route for a single file. Its errors therefore start with the file name, and
    // repeated numbers are already folded into one recipient, unlike the result of _clean_rows.
    RecipientImport load(const std::string& name, const std::string& bytes) {
        return load_recipient_files(std::vector<std::filesystem::path>{file(name, bytes)});
    }
    std::filesystem::path workbook(const std::string& name, const BookLayout& layout) {
        const auto path = dir_ / name;
        write_workbook(path, layout);
        return path;
    }
    TempDir dir_;
};

// Covers decoding, delimiter detection and row numbering together, as each case runs through the
// complete import. Phones come out normalised: "+7 900 123-45-68" is expected as "+79001234568".
TEST_F(ImportFiles, ReadsCsvInEitherEncodingAndAnyDelimiter) {
    struct Case {
        const char* name;
        std::string bytes;
        Recipients recipients;
        Errors errors;
    };
    // Numbering follows CSV records, blank ones included: after the heading, an empty line and one
    // good row, "12;Б" is row 4. A quoted line break stays inside its record and vanishes from the
    // name, giving "ИванПетров". A file of zero bytes is reported as empty, whereas one made of
    // blank lines gives neither recipients nor errors. A second byte-order mark remains part of
    // the first cell, so "phone" is no longer recognised and row 1 is reported as a bad number.
    const std::vector<Case> cases = {
        {"UTF-8 with byte-order mark, semicolons",
         "\xEF\xBB\xBFТелефон;Имя\r\n79001234567;Иван\r\n79001234568;Пётр\r\n",
         {Recipient("79001234567", "Иван"), Recipient("79001234568", "Пётр")},
         {}},
        {"Windows-1251 header recognised", to_cp1251("Имя;Телефон\nИван;79001234567\nЁжик;79001234568\n"),
         {Recipient("79001234567", "Иван"), Recipient("79001234568", "Ёжик")},
         {}},
        {"tabs", "phone\tname\n79001234567\tIvan\n79001234568\tPetr\n",
         {Recipient("79001234567", "Ivan"), Recipient("79001234568", "Petr")},
         {}},
        {"commas with a quoted name", "name,phone\n\"Иванов, Иван\",79001234567\nПётр,79001234568\n",
         {Recipient("79001234567", "Иванов, Иван"), Recipient("79001234568", "Пётр")},
         {}},
        {"no delimiter: one value per line, no header", "79001234567\n+7 900 123-45-68\nabc\n",
         {Recipient("79001234567"), Recipient("+79001234568")},
         {"f.csv: Строка 3: " + BAD}},
        {"a quoted name over a line break", "phone,name\n79001234567,\"Иван\nПетров\"\n79001234568,Б\n",
         {Recipient("79001234567", "ИванПетров"), Recipient("79001234568", "Б")},
         {}},
        {"an empty line counts as a row", "phone;name\n\n79001234567;А\n12;Б\n",
         {Recipient("79001234567", "А")},
         {"f.csv: Строка 4: " + BAD}},
        {"CR line ends", "phone,name\r79001234567,А\r12,Б\r",
         {Recipient("79001234567", "А")},
         {"f.csv: Строка 3: " + BAD}},
        {"empty file", "", {}, {"f.csv: Файл пуст"}},
        {"only empty lines", "\n\n\r\n", {}, {}},
        {"neither UTF-8 nor Windows-1251", "phone\n7900\x98\xff\n", {}, {"f.csv: " + NOT_TEXT}},
        {"UTF-8 byte-order mark before a name heading",
         "\xEF\xBB\xBFИмя;Телефон\nИван;79001234567\nПётр;79001234568\n",
         {Recipient("79001234567", "Иван"), Recipient("79001234568", "Пётр")},
         {}},
        {"a byte-order mark only counts once", "\xEF\xBB\xBF\xEF\xBB\xBFphone\n79001234567\n",
         {Recipient("79001234567")}, {"f.csv: Строка 1: " + BAD}},
    };
    for (const auto& c : cases) {
        const auto [recipients, errors] = load("f.csv", c.bytes);
        EXPECT_EQ(recipients, c.recipients) << c.name;
        EXPECT_EQ(errors, c.errors) << c.name;
    }
}

// Bytes from a fixed seed, `keep` deciding which may stand in them.
std::string random_bytes(std::size_t size, unsigned seed, bool (*keep)(unsigned char)) {
    // The standard fixes the output of mt19937 for a given seed, so the same bytes are tested on
    // every machine and a failure can be repeated.
    std::mt19937 random(seed);
    std::string bytes;
    // Rejected bytes are drawn again, so the result has exactly the wanted size. The filter has to
    // accept at least one byte value, or the loop would not end.
    while (bytes.size() < size) {
        const auto b = static_cast<unsigned char>(random() & 0xFF);
        if (keep(b)) bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

// Nothing may be imported from such files, not even rows that look right, and the one error is the
// same for every kind of content.
TEST_F(ImportFiles, RefusesFilesThatAreNoText) {
    // Each of these read as Windows-1251 would give "numbers" that get SMS.
    const std::string list = "Телефон;Имя\r\n+79161234501;Иван\r\n89161234502;Пётр\r\n";
    // Source of the renamed workbook case: a complete XLSX archive with a plausible phone number
    // in it, stored under a .csv name.
    BookLayout layout;
    layout.sheets = {{"S", "<row r=\"1\"><c r=\"A1\"><v>79161234501</v></c></row>"}};
    // Random bytes, each lot with another kind of byte that no text holds:
    // 0x98 (undefined in Windows-1251) without NUL or control codes; NUL
    // without 0x98; control codes without NUL or 0x98.
    const std::string with_98 = random_bytes(4096, 1, [](unsigned char b) { return b >= 0x20; });
    const std::string with_nul =
        random_bytes(4096, 2, [](unsigned char b) { return b == 0 || (b >= 0x20 && b != 0x98); });
    const std::string with_controls = random_bytes(4096, 3, [](unsigned char b) { return b != 0 && b != 0x98; });
    // These check the premise of the samples. If a changed seed or filter left out the byte a lot
    // is named after, the case would pass or fail for another reason than the one it states.
    ASSERT_NE(with_98.find('\x98'), std::string::npos);
    ASSERT_NE(with_nul.find('\0'), std::string::npos);
    // The UTF-32 marks contain NULs, so they are built with an explicit length of 4; from a bare
    // literal the little-endian one would shrink to FF FE, the UTF-16 mark. In the cases where
    // only the mark tells, "€" is AC 20 and "‰" is 30 20 in little-endian order, all of them bytes
    // that Windows-1251 text may hold.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"UTF-16 LE with its mark", "\xFF\xFE" + to_encoding("UTF-16LE", list)},
        {"UTF-16 LE without a mark", to_encoding("UTF-16LE", list)},
        {"UTF-16 BE with its mark", "\xFE\xFF" + to_encoding("UTF-16BE", list)},
        {"UTF-16 BE without a mark", to_encoding("UTF-16BE", list)},
        {"UTF-32 LE with its mark", std::string("\xFF\xFE\0\0", 4) + to_encoding("UTF-32LE", list)},
        {"UTF-32 BE with its mark", std::string("\0\0\xFE\xFF", 4) + to_encoding("UTF-32BE", list)},
        // characters whose two bytes are neither NUL nor control codes: only the mark tells
        {"UTF-16 LE mark before text without NUL", "\xFF\xFE" + to_encoding("UTF-16LE", "€‰€")},
        {"UTF-16 BE mark before text without NUL", "\xFE\xFF" + to_encoding("UTF-16BE", "€‰€")},
        {"a workbook renamed", zip_bytes(workbook_parts(layout))},
        {"random bytes with 0x98", with_98},
        {"random bytes with NUL, without 0x98", with_nul},
        {"random bytes with control codes, without NUL and 0x98", with_controls},
        {"one NUL in a UTF-8 list", "79161234501\n" + std::string(1, '\0') + "89161234502\n"},
    };
    // The cases take turns under the same name, list.csv, so the extension always selects the CSV
    // reader and only the bytes decide the outcome.
    for (const auto& c : cases) {
        const auto [recipients, errors] = load("list.csv", c.bytes);
        EXPECT_TRUE(recipients.empty()) << c.name;
        EXPECT_EQ(errors, Errors{"list.csv: " + NOT_TEXT}) << c.name;
    }
    // The same list as text still imports, in either encoding.
    const Recipients expected{Recipient("+79161234501", "Иван"), Recipient("89161234502", "Пётр")};
    EXPECT_EQ(load("list.csv", list).recipients, expected);
    EXPECT_EQ(load("list.csv", to_cp1251(list)).recipients, expected);
}

TEST(DecodeCsv, RefusesControlCodesOnlyWhereNoTextHoldsThem) {
    // In Windows-1251 this is CF B8 F2 F0. F2 opens a longer sequence in UTF-8 and F0 cannot
    // continue it, so the bytes are not valid UTF-8 and the stricter rules for Windows-1251 apply.
    // With a plain ASCII name the control codes would be accepted as UTF-8 and the loops below
    // would test something else.
    const std::string name = to_cp1251("Пётр");
    // TAB, the line breaks the reader knows and the old end-of-file mark are text.
    for (const char c : std::string("\t\n\v\f\r\x1a\x1c\x1d\x1e")) {
        // The code must come through the decoder unchanged between the two names. The cast prints
        // its number on failure, not the control character itself.
        EXPECT_EQ(_decode_csv_bytes(name + c + name), "Пётр" + std::string(1, c) + "Пётр") << int(c);
    }
    // Starts at 1 because NUL is refused in either encoding and has its own check at the end of
    // the test.
    for (int c = 1; c < 0x20; ++c) {
        // The list repeats the accepted codes of the loop above; both have to change together, or
        // a code would be expected to pass in one loop and to throw in the other.
        if (std::string("\t\n\v\f\r\x1a\x1c\x1d\x1e").find(static_cast<char>(c)) != std::string::npos) continue;
        try {
            _decode_csv_bytes(name + static_cast<char>(c) + name);
            ADD_FAILURE() << c;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), NOT_TEXT) << c;
        }
    }
    // Valid UTF-8 is text whatever codes it holds; only NUL is never text.
    EXPECT_EQ(_decode_csv_bytes("Пётр\x01\x1b"), "Пётр\x01\x1b");
    // "Пётр" takes 8 bytes in UTF-8, so the length of 9 brings in the NUL. Without an explicit
    // length the string would end before it and the call would have nothing to refuse.
    EXPECT_THROW(_decode_csv_bytes(std::string("Пётр\0", 9)), std::runtime_error);
}

// Delimiter detection has to tolerate rows whose field count differs from the rest. Most rows have
// three fields; a short one has two and a long one four.
TEST_F(ImportFiles, FindsTheDelimiterPastAFewOddLines) {
    // Odd rows near the top of 25: read by commas, every name would be lost
    // and the amounts would join the phones.
    const struct {
        const char* name;
        std::vector<int> short_rows;  // data rows (from 1) without the amount
        std::vector<int> long_rows;   // data rows with a note after it
    } cases[] = {
        {"one short row", {2}, {}},
        {"a short row and a long one", {1}, {3}},
    };
    for (const auto& c : cases) {
        // "Сумма" is not a known heading, so the amounts must leave no trace in the recipients.
        // The phone is in the second column, so rows read with the wrong delimiter cannot give the
        // expected result.
        std::string text = "Имя;Телефон;Сумма\n";
        Recipients expected;
        // For {2} the second data row becomes "Клиент 2;79161234502", without ";1500". With {1}
        // and {3} the first row is short and the third ends in ";1500;звонить после 18". The
        // expected list is the same for both cases: all 24 phones with their names.
        for (int i = 1; i <= 24; ++i) {
            const std::string phone = std::to_string(79161234500LL + i);
            const std::string name = "Клиент " + std::to_string(i);
            const auto in = [&](const std::vector<int>& rows) {
                return std::find(rows.begin(), rows.end(), i) != rows.end();
            };
            text += name + ";" + phone + (in(c.short_rows) ? "" : ";1500") +
                    (in(c.long_rows) ? ";звонить после 18" : "") + "\n";
            expected.emplace_back(phone, name);
        }
        const auto [recipients, errors] = load("list.csv", text);
        EXPECT_EQ(recipients, expected) << c.name;
        EXPECT_TRUE(errors.empty()) << c.name;
    }
}

// The delimiter is settled on the sample and then used for the entire file, even where later lines
// would suggest another.
TEST_F(ImportFiles, DetectsTheDialectOnlyFromTheBeginning) {
    // Past the first 4096 characters semicolons would win; the sample says commas.
    std::string text = "phone,name\n";
    while (text.size() < 5000) text += "79001234567,A\n";
    // The heading has 11 characters and each row 14, so the loop stops at 5009 and this line
    // begins well past the sample. Read by commas, its first cell is "79001234568;Имя", which
    // still yields the eleven digits, and the name is "Б". The 357 equal rows before it fold into
    // one recipient.
    text += "79001234568;Имя,Б\n";
    const auto [recipients, errors] = load("big.csv", text);
    EXPECT_EQ(recipients, (Recipients{Recipient("79001234567", "A"), Recipient("79001234568", "Б")}));
    EXPECT_TRUE(errors.empty());
}

// The rules are those of std::filesystem: "..csv" has the extension .csv, while ".csv" is a bare
// file name without an extension and "dot." has only ".". Letter case of the extension is ignored.
TEST_F(ImportFiles, ChoosesTheReaderByExtension) {
    const std::string csv = "79001234567\n";
    EXPECT_EQ(load("UPPER.CSV", csv).recipients, Recipients{Recipient("79001234567")});
    EXPECT_EQ(load("..csv", csv).recipients, Recipients{Recipient("79001234567")});
    for (const char* name : {".csv", "list.txt", "old.xls", "noext", "dot."}) {
        const auto [recipients, errors] = load(name, csv);
        EXPECT_TRUE(recipients.empty()) << name;
        EXPECT_EQ(errors, Errors{std::string(name) + ": поддерживаются файлы CSV, XLSX и XLSM"}) << name;
    }
    // load_recipients throws for a file it cannot take, whereas load_recipient_files turns the
    // failure into an error line. That difference lets one bad file leave the others unaffected.
    EXPECT_THROW(load_recipients(dir_ / "x.doc"), std::runtime_error);
    const auto missing = load_recipient_files(std::vector<std::string>{(dir_ / "missing.csv").string()});
    EXPECT_EQ(missing.errors, Errors{"missing.csv: файл не найден"});
    // The name ends in .csv, so the extension is accepted and the refusal comes from the kind of
    // thing found there. The message gives the full path after the file name.
    std::filesystem::create_directory(dir_ / "folder.csv");
    EXPECT_EQ(load_recipient_files(std::vector<std::filesystem::path>{dir_ / "folder.csv"}).errors,
              Errors{"folder.csv: это не обычный файл: на месте файла находится папка: " +
                     (dir_ / "folder.csv").string()});
}

// Holds the process to `extra` bytes of address space beyond what it has
// mapped, while it lives: a reader that read a device without end fails here
// instead of taking the machine's memory.
class AddressSpaceCap {
public:
    // Lowers only the soft limit. The hard limit is left as it was, which is what allows the
    // destructor to raise the soft one again without privileges.
    explicit AddressSpaceCap(rlim_t extra) {
        ::getrlimit(RLIMIT_AS, &old_);
        std::ifstream status("/proc/self/status");
        rlim_t mapped = 0;
        // The line reads like "VmSize:   12345 kB". substr(7) skips the label, stoull passes over
        // the blanks and stops before the unit, and the factor 1024 turns kB into bytes.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmSize:")) mapped = std::stoull(line.substr(7)) * 1024;
        rlimit cap = old_;
        // The soft limit may not exceed the hard one. An unlimited hard limit is the largest
        // rlim_t value, so the minimum is then the computed size.
        cap.rlim_cur = std::min(old_.rlim_max, mapped + extra);
        // If the size could not be read, the limit is left untouched, since a cap of only the
        // extra bytes would lie below what is already mapped. The failure is non-fatal because the
        // ASSERT macros return from the function and cannot be used in a constructor.
        if (mapped == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ADD_FAILURE() << "no address space cap";
    }
    ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &old_); }

private:
    rlimit old_{};
};

// Leaves a socket file behind: closing the descriptor does not remove the name from the directory.
// The function returns void because the ASSERT macros need that.
void make_socket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that the terminating NUL that strcpy writes also fits in sun_path. A very
    // long temporary directory fails here with a clear message.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST_F(ImportFiles, ReadsOnlyRegularFilesAndRefusesTheRestAtOnce) {
    // Anything else at the name is refused before it is opened: a FIFO with no
    // writer would block the import for good (ctest's time-out ends it) and a
    // device would be read without end (the address space cap ends it).
    const auto rows = file("rows.csv", "phone\n79001234567\n");
    // Target for the case of a link that leads to a FIFO; the direct FIFO cases make their own in
    // their folders.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    enum class Kind { fifo, socket, link };
    struct Case {
        const char* name;
        Kind kind;
        // Left empty for the other kinds. The final case links to an ordinary CSV file and must be
        // read, which shows that the kind is judged by what the link leads to and not by the link
        // itself.
        std::filesystem::path target;  // of a link
    };
    const std::vector<Case> cases = {
        {"list.csv", Kind::fifo, {}},
        {"list.csv", Kind::link, "/dev/zero"},
        {"list.csv", Kind::link, "/dev/null"},
        {"list.csv", Kind::link, dir_ / "fifo"},
        {"list.csv", Kind::socket, {}},
        {"list.xlsx", Kind::fifo, {}},
        {"list.xlsx", Kind::link, "/dev/zero"},
        {"list.csv", Kind::link, rows},
    };
    // 256 << 20 is 256 MiB on top of what is already mapped. The cap covers all the cases and is
    // lifted when the test leaves its scope.
    const AddressSpaceCap cap(256 << 20);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A folder for each case lets the names repeat, so the expected error can start with plain
        // "list.csv" while the path still tells the cases apart.
        const auto folder = dir_ / std::to_string(i);
        std::filesystem::create_directory(folder);
        const auto path = folder / c.name;
        if (c.kind == Kind::fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (c.kind == Kind::socket) make_socket(path);
        if (c.kind == Kind::link) std::filesystem::create_symlink(c.target, path);
        SCOPED_TRACE(path.string() + " -> " + c.target.string());
        const auto [recipients, errors] = load_recipient_files(std::vector<std::filesystem::path>{path});
        // Picks out the one case that should import. In the others the message quotes the path
        // that was asked for, not the target of the link.
        if (c.target == rows) {
            EXPECT_EQ(recipients, Recipients{Recipient("79001234567")});
            EXPECT_EQ(errors, Errors{});
        } else {
            EXPECT_EQ(recipients, Recipients{});
            EXPECT_EQ(errors, Errors{std::string(c.name) + ": это не обычный файл: " + path.string()});
        }
    }
}

// Puts something else at `path` between the look at it and its open, once;
// the program's own files are left alone.
class SwapBeforeOpen {
public:
    // Installs a process-wide hook that the reader calls with the path just before opening it. The
    // lambda keeps a pointer to this object, which is why copying is deleted and why the
    // destructor must clear the hook.
    SwapBeforeOpen(std::filesystem::path path, std::function<void(const std::filesystem::path&)> swap) {
        before_regular_file_open = [this, path = std::move(path), swap = std::move(swap)](
                                       const std::filesystem::path& opened) {
            // Other paths pass through untouched, and so does a second opening of the same path.
            // The comparison is exact, so the import has to be given the path in the same
            // spelling.
            if (opened != path || swapped) return;
            // The name has to be free first: mkfifo and create_symlink both fail on an existing
            // entry.
            std::filesystem::remove(opened);
            swap(opened);
            swapped = true;
        };
    }
    // Clears the hook and does not put an earlier one back, so only one of these objects may live
    // at a time. The loop that uses it builds a new one in each round, after the previous has
    // gone.
    ~SwapBeforeOpen() { before_regular_file_open = nullptr; }
    SwapBeforeOpen(const SwapBeforeOpen&) = delete;
    SwapBeforeOpen& operator=(const SwapBeforeOpen&) = delete;

    // Tells the test that the hook ran. Without that check a refusal for some other reason would
    // look like a pass.
    bool swapped = false;
};

TEST_F(ImportFiles, RefusesWhatIsPutAtTheNameBetweenTheLookAndTheOpen) {
    // A regular file when looked at, something else when opened: read, a
    // link to a device would fill the memory (the address space cap ends
    // it) and a FIFO without a writer would read as an empty list.
    const struct {
        const char* name;
        bool fifo;  // else a link to /dev/zero
    } cases[] = {{"list.csv", false}, {"list.csv", true}, {"list.xlsx", false}, {"list.xlsx", true}};
    BookLayout layout;
    layout.sheets = {{"S", "<row r=\"1\"><c r=\"A1\"><v>79001234567</v></c></row>"}};
    const AddressSpaceCap cap(256 << 20);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto folder = dir_ / std::to_string(i);
        std::filesystem::create_directory(folder);
        const auto path = folder / c.name;
        // The file is valid before the swap, so an import that kept to its first look would go on
        // to open the replacement.
        if (std::string(c.name).ends_with(".csv")) write_file(path, "phone\n79001234567\n");
        else write_workbook(path, layout);
        SCOPED_TRACE(path.string() + (c.fifo ? " -> FIFO" : " -> /dev/zero"));
        // Declared inside the loop body, so the hook is gone before the next round writes and
        // checks its own file.
        SwapBeforeOpen swap(path, [&](const std::filesystem::path& p) {
            if (c.fifo) ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
            else std::filesystem::create_symlink("/dev/zero", p);
        });
        const auto [recipients, errors] = load_recipient_files(std::vector<std::filesystem::path>{path});
        EXPECT_TRUE(swap.swapped);
        EXPECT_EQ(recipients, Recipients{});
        EXPECT_EQ(errors, Errors{std::string(c.name) + ": это не обычный файл: " + path.string()});
    }
}

// A second process that holds a write lease on each of `paths`, as a file
// server does for its clients, until it is let go. Opening a leased file
// waits until the holder gives the lease up, or for the kernel's lease-break
// time (45 s).
class LeaseHolder {
public:
    // The child takes the leases and reports through one pipe, then waits on the other until the
    // destructor closes it. The constructor returns only after the report has come or failed to
    // come, so the leases are in place when the test goes on.
    explicit LeaseHolder(const std::vector<std::filesystem::path>& paths) {
        // The strings are made before the fork so that the child has no memory to allocate.
        std::vector<std::string> names;
        for (const auto& p : paths) names.push_back(p.string());
        int ready[2];
        int release[2];
        // An early return leaves error_ at -1 and pid_ at -1, so the test stops at its assertion
        // and the destructor has no child to wait for.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe after a fork. The lease break's signal
            // is ignored: the lease is held on.
            ::close(ready[0]);
            ::close(release[1]);
            ::signal(SIGIO, SIG_IGN);
            // Keeps the first refusal only; the loop still goes on to the other names.
            int error = 0;
            for (const auto& name : names) {
                // The descriptor is deliberately kept open, because a lease ends when its open
                // file is closed. It goes away with the child process.
                const int fd = ::open(name.c_str(), O_RDONLY);
                if ((fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) && error == 0) error = errno;
            }
            (void)!::write(ready[1], &error, sizeof error);
            // Nobody writes to this pipe. The read returns with end of file once the parent's
            // write end is closed, which also happens if the parent dies, so the child is not left
            // behind. For that the child has to close its own copy of the write end beforehand.
            char byte;
            (void)!::read(release[0], &byte, 1);  // returns when the test ends
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // From here on the destructor owns the write end, on the path of a failed fork as well.
        release_ = release[1];
        if (pid_ < 0) {
            ::close(ready[0]);
            return;
        }
        // Waits up to 60 seconds. The parent has closed its write end, so a child that dies early
        // produces end of file: the read then returns 0 instead of the size of an int, and error_
        // becomes -1.
        pollfd answer{ready[0], POLLIN, 0};
        if (::poll(&answer, 1, 60000) != 1 || ::read(ready[0], &error_, sizeof error_) != sizeof error_) error_ = -1;
        ::close(ready[0]);
    }
    // The order matters: the child leaves its read only after the pipe is closed, so waiting first
    // would block for good. Collecting the child also means the leases are gone when the
    // destructor returns.
    ~LeaseHolder() {
        if (release_ >= 0) ::close(release_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    // 0 once every lease is held; else the errno of the first refusal, or
    // -1 when the holder did not answer.
    int error() const { return error_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int error_ = -1;
};

TEST_F(ImportFiles, RefusesAFileAnotherProgramHoldsAtOnce) {
    // Waiting for the holder of a lease would hold the window for up to
    // 45 s; the file is refused as busy at once instead.
    BookLayout layout;
    layout.sheets = {{"S", "<row r=\"1\"><c r=\"A1\"><v>79001234567</v></c></row>"}};
    const auto list = file("list.csv", "phone\n79001234567\n");
    const auto book = workbook("book.xlsx", layout);
    // Made after both files are written and kept in scope over the import. Writing to them later
    // would itself have to wait for the lease.
    const LeaseHolder holder({list, book});
    ASSERT_EQ(holder.error(), 0) << std::strerror(holder.error());
    const auto [recipients, errors] = load_recipient_files(std::vector<std::filesystem::path>{list, book});
    EXPECT_EQ(recipients, Recipients{});
    EXPECT_EQ(errors, (Errors{"list.csv: файл занят другой программой: " + list.string(),
                              "book.xlsx: файл занят другой программой: " + book.string()}));
}

// The first record of a phone key fixes the place and the spelling of the phone; later ones only
// fill in a missing name. 89001234567 has no name in a.csv and gets "Иван" from b.csv, so "Другой"
// in c.csv comes too late. "Первый" is already set and stays. The unsupported file in the middle
// adds an error and does not disturb the merge.
TEST_F(ImportFiles, MergesFilesByPhoneKey) {
    const auto a = file("a.csv", "phone,name\n89001234567,\n79001234568,Первый\n");
    const auto b = file("b.csv", "phone;name\n+79001234567;Иван\n79001234569;\n");
    const auto c = file("c.csv", "phone,name\n79001234567,Другой\n89001234568,Второй\n");
    const auto bad = file("bad.txt", "x");
    const auto [recipients, errors] = load_recipient_files(std::vector<std::filesystem::path>{a, bad, b, c});
    EXPECT_EQ(recipients, (Recipients{Recipient("89001234567", "Иван"), Recipient("79001234568", "Первый"),
                                      Recipient("79001234569")}));
    EXPECT_EQ(errors, Errors{"bad.txt: поддерживаются файлы CSV, XLSX и XLSM"});
    // Two records of one cell, 7 and 8, fold into the first.
    EXPECT_EQ(load("d.csv", "\"79001234567, 89001234567\"\n").recipients, Recipients{Recipient("79001234567")});
}

TEST_F(ImportFiles, FoldsManyNumbersByTheirPhoneKeys) {
    // Enough numbers to grow the table of keys several times, written in
    // every form whose key is the same or almost the same: 8 or 7 in front of
    // eleven digits, a "+", leading zeros, digits of another script.
    std::vector<std::string> numbers;
    for (int i = 0; i < 6000; ++i) {
        // Gives nine digits from 100000000 to 100003000, repeating every 3001 steps. As 3001
        // leaves 1 when divided by 6, the repeat takes the next form in the switch: i = 0 gives
        // "89100000000" without a name and i = 3001 gives "+79100000000" named "n3001". They share
        // a key, so the first phone is kept and receives that name.
        const std::string tail = std::to_string(100000000 + i * 7 % 3001);
        switch (i % 6) {
        case 0: numbers.push_back("89" + tail); break;
        case 1: numbers.push_back("+79" + tail); break;
        case 2: numbers.push_back("0" + tail.substr(3)); break;
        case 3: numbers.push_back(tail.substr(3)); break;
        case 4: numbers.push_back("+" + tail.substr(2)); break;
        default: numbers.push_back("\u0667\u0669" + tail.substr(4)); break;  // Arabic-Indic 7 and 9 in front
        }
    }
    std::string first = "phone,name\n";
    std::string second = "phone,name\n";
    // The first 4000 numbers go into a.csv and the rest into b.csv, so repeats have to be folded
    // within a file and across the two. Every fourth one has no name, which exercises the filling
    // in of names.
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        (i < 4000 ? first : second) += numbers[i] + "," + (i % 4 == 0 ? "" : "n" + std::to_string(i)) + "\n";
    }
    // The same merge, spelled out with phone_key and an ordered map.
    Recipients expected;
    // Maps a key to the index of its recipient. try_emplace leaves an existing entry alone, so the
    // first occurrence keeps its place, and a later name is used only where none is set. The
    // reference uses phone_key itself: the test checks the merging, not the rule for keys.
    std::map<std::string, std::size_t> places;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::string phone = normalize_phone(numbers[i]);
        const std::string name = i % 4 == 0 ? "" : "n" + std::to_string(i);
        const auto [it, added] = places.try_emplace(phone_key(phone), expected.size());
        if (added) expected.emplace_back(phone, name);
        else if (expected[it->second].name.empty()) expected[it->second].name = name;
    }
    const auto [recipients, errors] =
        load_recipient_files(std::vector<std::filesystem::path>{file("a.csv", first), file("b.csv", second)});
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(recipients, expected);
    // Makes sure the input really holds thousands of different keys; with few of them the growth
    // of the table would go untested.
    EXPECT_GT(expected.size(), 3000u);
}

TEST_F(ImportFiles, ReadsWorkbooks) {
    BookLayout layout;
    layout.shared_strings = {"Телефон", "Имя", "Иван"};
    layout.sheets = {
        {"Пустой", "<row r=\"1\"><c r=\"A1\"><v>79000000000</v></c></row>"},
        {"Список",
         "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"B1\" t=\"s\"><v>0</v></c></row>"
         "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>2</v></c><c r=\"B2\"><v>79001234567</v></c></row>"
         "<row r=\"3\"><c r=\"A3\"><v>5</v></c><c r=\"B3\"><v>7.9001234568E10</v></c></row>"
         "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t>Пётр</t></is></c>"
         "<c r=\"B4\"><f>B3+1</f><v>79001234569</v></c></row>"
         "<row r=\"6\"><c r=\"A6\" t=\"b\"><v>1</v></c><c r=\"B6\" t=\"b\"><v>1</v></c></row>"
         "<row r=\"7\"><c r=\"B7\"><v>0</v></c></row>"}};
    // The index counts from 0, so this is "Список". The number in the first sheet, 79000000000,
    // must not appear in the result.
    layout.active = 1;
    for (const char* name : {"book.xlsx", "book.XLSM"}) {
        layout.macro_enabled = std::string(name).ends_with("XLSM");
        // Row 1 puts the name before the phone through the shared strings. Row 3 gives the integer
        // name "5" and a phone written with an exponent, and row 4 uses the stored result of its
        // formula. Row 5 is not in the sheet, yet the bad boolean phone is still reported as row
        // 6. The phone 0 in row 7 counts as blank and raises no error.
        const auto [recipients, errors] = load_recipient_files(std::vector<std::filesystem::path>{workbook(name, layout)});
        EXPECT_EQ(recipients, (Recipients{Recipient("79001234567", "Иван"), Recipient("79001234568", "5"),
                                          Recipient("79001234569", "Пётр")}))
            << name;
        EXPECT_EQ(errors, Errors{std::string(name) + ": Строка 6: " + BAD}) << name;
    }
    // A float name keeps its ".0"; no header reads the first column.
    BookLayout plain;
    plain.sheets = {{"S", "<row r=\"2\"><c r=\"A2\"><v>79001234567</v></c><c r=\"B2\"><v>5.0</v></c></row>"}};
    EXPECT_EQ(load_recipient_files(std::vector<std::filesystem::path>{workbook("p.xlsx", plain)}).recipients,
              Recipients{Recipient("79001234567")});
    plain.sheets[0].sheet_data =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>name</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>79001234567</v></c><c r=\"B2\"><v>5.0</v></c></row>";
    // With only a name heading, in column A, the phones are also taken from the first column, so
    // the same cell serves as phone and as name.
    EXPECT_EQ(load_recipient_files(std::vector<std::filesystem::path>{workbook("n.xlsx", plain)}).recipients,
              Recipients{Recipient("79001234567", "79001234567")});
    plain.sheets[0].sheet_data =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>phone</t></is></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>name</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\"><v>79001234567</v></c><c r=\"B2\"><v>5.0</v></c></row>";
    EXPECT_EQ(load_recipient_files(std::vector<std::filesystem::path>{workbook("n.xlsx", plain)}).recipients,
              Recipients{Recipient("79001234567", "5.0")});
    plain.sheets[0].sheet_data = "";
    EXPECT_EQ(load_recipient_files(std::vector<std::filesystem::path>{workbook("e.xlsx", plain)}).errors,
              Errors{"e.xlsx: Файл пуст"});
    // Rows stored out of order, and a row stored twice, are read in sheet order.
    plain.sheets[0].sheet_data =
        "<row r=\"3\"><c r=\"B3\"><v>12</v></c></row>"
        "<row r=\"2\"><c r=\"B2\"><v>79001234567</v></c></row>"
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>name</t></is></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>phone</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Иван</t></is></c></row>";
    // The two pieces of row 2 are joined into one: B2 brings the phone and A2 the name. The
    // heading is found although it is stored third, and the 12 stored first is reported as row 3.
    const auto shuffled = load_recipient_files(std::vector<std::filesystem::path>{workbook("o.xlsx", plain)});
    EXPECT_EQ(shuffled.recipients, Recipients{Recipient("79001234567", "Иван")});
    EXPECT_EQ(shuffled.errors, Errors{"o.xlsx: Строка 3: " + BAD});
}

TEST_F(ImportFiles, ReadsWorkbookPartsInTheEncodingTheyDeclare) {
    // The header and the names, in shared strings and inline strings, of a
    // sheet and a shared-strings part written in the encoding they declare.
    // Read as UTF-8 they were no text: with the name column first every row
    // was taken for a bad number, with the phone column first every name was lost.
    const auto book = [&](bool phone_first, const std::vector<std::string>& declared_parts,
                          const std::string& declared, const char* code, const std::string& lead) {
        const std::string p = phone_first ? "A" : "B";
        const std::string n = phone_first ? "B" : "A";
        // The phone and name arguments begin inside the opening tag, so they can carry a type
        // attribute: "><v>79001234567</v>" yields a plain number cell, while " t=\"s\"><v>0</v>"
        // refers to shared string 0. Cells are put out in column order whichever column holds the
        // phone.
        const auto cells = [&](const std::string& row, const std::string& phone, const std::string& name) {
            const std::string a = "<c r=\"" + p + row + "\"" + phone + "</c>";
            const std::string b = "<c r=\"" + n + row + "\"" + name + "</c>";
            return "<row r=\"" + row + "\">" + (phone_first ? a + b : b + a) + "</row>";
        };
        BookLayout layout;
        layout.shared_strings = {"Телефон", "Имя", "Иван Ёлкин"};
        layout.sheets = {{"Лист1", cells("1", " t=\"s\"><v>0</v>", " t=\"s\"><v>1</v>") +
                                       cells("2", "><v>79001234567</v>", " t=\"s\"><v>2</v>") +
                                       cells("3", "><v>79001234568</v>", " t=\"inlineStr\"><is><t>Пётр Щукин</t></is>")}};
        ZipEntries parts = workbook_parts(layout);
        for (auto& [name, content] : parts) {
            if (std::find(declared_parts.begin(), declared_parts.end(), name) != declared_parts.end())
                content = declared_part(content, declared, code, lead);
        }
        return file("book.xlsx", zip_bytes(parts));
    };
    const std::vector<std::string> sheet_and_strings = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"};
    const Recipients both = {Recipient("79001234567", "Иван Ёлкин"), Recipient("79001234568", "Пётр Щукин")};
    const struct {
        const char* name;
        bool phone_first;
        std::vector<std::string> parts;
        // What the part claims, as opposed to code, which names the encoding its bytes are really
        // written in. The two differ for x-unknown, where no converter would exist for the claimed
        // name.
        std::string declared;
        const char* code;
        Recipients recipients;
        Errors errors;
        // XML allows a declaration only at the very start of a document, so with 1024 blanks
        // before it the workbook is expected to be refused as damaged and not read in a guessed
        // encoding.
        std::string lead = {};  // in front of the declaration
    } cases[] = {
        {"Windows-1251, the name column first", false, sheet_and_strings, "windows-1251", "CP1251", both, {}},
        {"KOI8-R, the phone column first", true, sheet_and_strings, "KOI8-R", "KOI8-R", both, {}},
        {"utf-8 in small letters", true, sheet_and_strings, "utf-8", "UTF-8", both, {}},
        {"a sheet in an encoding no converter knows", false, sheet_and_strings, "x-unknown", "UTF-8", {},
         {"book.xlsx: файл Excel записан в неизвестной кодировке: x-unknown"}},
        {"a workbook part in such an encoding", true, {"xl/workbook.xml"}, "x-unknown", "UTF-8", {},
         {"book.xlsx: файл Excel записан в неизвестной кодировке: x-unknown"}},
        // Taken for UTF-8, the names were lost, or every row a bad number.
        {"Windows-1251 after a KiB of white space", false, sheet_and_strings, "windows-1251", "CP1251", {},
         {"book.xlsx: файл Excel повреждён или не является книгой XLSX"}, std::string(1024, ' ')},
    };
    for (const auto& c : cases) {
        const auto [recipients, errors] = load_recipient_files(
            std::vector<std::filesystem::path>{book(c.phone_first, c.parts, c.declared, c.code, c.lead)});
        EXPECT_EQ(recipients, c.recipients) << c.name;
        EXPECT_EQ(errors, c.errors) << c.name;
    }
}

TEST_F(ImportFiles, ReadsLongSheetsAsTheRowsSay) {
    // Rows are cleaned in batches of several thousand away from the reading:
    // a long sheet must give what its rows give when cleaned one by one, also
    // where it stores a row out of order or turns out damaged far down.
    BookLayout layout;
    layout.shared_strings = {"Телефон", "Имя", "x"};
    // Builds a sheet with a note in A, the name in B and the phone in D; column C is absent, so
    // cells must be placed by their references. The tail is appended after the last row and lets a
    // test add a row that is out of order or broken.
    auto sheet = [&](int rows, const std::string& tail) {
        std::string data = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Заметка</t></is></c>"
                           "<c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"D1\" t=\"s\"><v>0</v></c></row>";
        for (int i = 2; i <= rows; ++i) {
            const std::string r = std::to_string(i);
            // Multiples of 97 get a phone that is too short, other multiples of 89 get two numbers
            // in one cell, and the rest count up from 79000000000, repeating after 7000 rows. Row
            // 2 therefore gives 79000000002.
            const std::string phone = i % 97 == 0 ? "12" : i % 89 == 0 ? "7900123" + r + ", 8900" + r
                                                                        : std::to_string(79000000000LL + i % 7000);
            data += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>2</v></c>";
            if (i % 5 != 0) data += "<c r=\"B" + r + "\" t=\"inlineStr\"><is><t> Имя " + r + " </t></is></c>";
            // A cell with two numbers can only be text. Otherwise every third row stores its phone
            // as a number, so both kinds of cell are spread over the whole sheet.
            const bool text = i % 3 != 0 || phone.find(',') != std::string::npos;
            if (i % 11 != 0) data += "<c r=\"D" + r + "\"" + (text ? " t=\"str\"" : "") + "><v>" + phone + "</v></c>";
            data += "</row>";
        }
        return data + tail;
    };
    // The reference result: all rows are read into memory and cleaned in one call, with no batches
    // involved.
    const auto expected_of = [&](const BookLayout& book) {
        const auto rows = XlsxWorkbook::from_bytes(zip_bytes(workbook_parts(book))).read_active_rows();
        return _clean_sheet_rows(rows);
    };
    layout.sheets = {{"S", sheet(20000, "")}};
    const RecipientImport all = expected_of(layout);
    // Numbers repeat after 7000 rows, so more than 15000 records also show that no folding by
    // phone happens at this level. Of the 206 multiples of 97, 18 are multiples of 11 too and have
    // no phone cell, which leaves 188 errors.
    ASSERT_GT(all.recipients.size(), 15000u);
    ASSERT_GT(all.errors.size(), 150u);
    EXPECT_EQ(all.recipients[0], Recipient("79000000002", "Имя 2"));
    const auto got = load_recipients(workbook("long.xlsx", layout));
    EXPECT_EQ(got.recipients, all.recipients);
    EXPECT_EQ(got.errors, all.errors);

    // a row far down stored again: read in sheet order
    layout.sheets = {{"S", sheet(20000, "<row r=\"7\"><c r=\"B7\" t=\"s\"><v>2</v></c></row>")}};
    // Row 7 comes again after row 20000, with B7 pointing to shared string 2, "x". It belongs to
    // the first batch, so rows cleaned before the end of the sheet was seen cannot simply be kept.
    // The inequality below proves that the extra row really changes the outcome.
    const RecipientImport reordered = expected_of(layout);
    EXPECT_EQ(load_recipients(workbook("long.xlsx", layout)).recipients, reordered.recipients);
    EXPECT_NE(reordered.recipients, all.recipients);

    // damaged far down: one error, and none of its records
    layout.sheets = {{"S", sheet(20000, "<row r=\"20001\"><c r=\"A20001\" t=\"s\"><v>99</v></c></row>")}};
    const auto csv = file("after.csv", "79001234567\n");
    // Shared string 99 does not exist, as the table has three entries, but this shows only in row
    // 20001. The thousands of good rows before it must not leak into the result, and the CSV file
    // after it must still be read.
    const auto [recipients, errors] =
        load_recipient_files(std::vector<std::filesystem::path>{workbook("long.xlsx", layout), csv});
    EXPECT_EQ(recipients, Recipients{Recipient("79001234567")});
    EXPECT_EQ(errors, Errors{"long.xlsx: " + std::string(XLSX_DAMAGED)});
}

TEST_F(ImportFiles, BadFilesNeverStopTheOthers) {
    BookLayout layout;
    layout.sheets = {{"S", "<row r=\"1\"><c r=\"A1\"><v>79001234567</v></c></row>"}};
    const std::string good = zip_bytes(workbook_parts(layout));
    const auto broken = file("broken.xlsx", "PK\x03\x04 not really a zip");
    // A ZIP archive keeps its directory at the end, so half of the file has lost it.
    const auto truncated = file("cut.xlsm", good.substr(0, good.size() / 2));
    const auto text = file("text.xlsx", "phone\n79001234567\n");
    const auto ok = file("ok.xlsx", good);
    const auto csv = file("ok.csv", "79001234568\n");
    // 1048577 is one more than the rows an XLSX sheet can have. The valid row 1 of the same sheet
    // is dropped with it: 79001234569 is not among the expected recipients.
    layout.sheets = {{"S", "<row r=\"1\"><c r=\"A1\"><v>79001234569</v></c></row>"
                           "<row r=\"1048577\"><c r=\"A1048577\"><v>79001234570</v></c></row>"}};
    const auto long_sheet = workbook("long.xlsx", layout);
    // The good files come last, behind five that fail in different ways. Errors are expected in
    // the order of the files given.
    const auto [recipients, errors] = load_recipient_files(
        std::vector<std::filesystem::path>{broken, truncated, dir_ / "gone.xlsx", text, long_sheet, ok, csv});
    EXPECT_EQ(recipients, (Recipients{Recipient("79001234567"), Recipient("79001234568")}));
    EXPECT_EQ(errors, (Errors{"broken.xlsx: " + std::string(XLSX_DAMAGED), "cut.xlsm: " + std::string(XLSX_DAMAGED),
                              "gone.xlsx: файл не найден", "text.xlsx: " + std::string(XLSX_DAMAGED),
                              "long.xlsx: " + std::string(XLSX_TOO_LONG)}));
}

}  // namespace
}  // namespace sms_app
