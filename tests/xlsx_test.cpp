/*
 * Checks the XLSX reader from outside: tests describe a workbook in a BookLayout, have the fixture
 * turn it into XML parts and a ZIP archive in memory, and compare the rows or the error text the
 * reader gives. Where the layout can't express a case, a test edits the list of parts between
 * workbook_parts and zip_bytes. Good input is compared as whole XlsxRow values; bad input goes
 * through error_of, which turns an XlsxError into a string. The PrintTo overloads make failed
 * comparisons readable.
 */
#include "sms_app/xlsx.hpp"

#include "tests/fakes/temp_dir.hpp"
#include "tests/fakes/xlsx_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace sms_app {
namespace {

using namespace xlsx_fixture;
using sms_test::TempDir;

}  // namespace

// GoogleTest finds PrintTo by the namespace of the argument's type, so both overloads stand in
// sms_app itself and not in the unnamed namespace around the tests.
void PrintTo(const CellValue& v, std::ostream* os) {
    // The generic lambda is compiled once for each alternative of the variant. The tests must be
    // `if constexpr`, because an alternative such as std::monostate has no stream output and the
    // last branch would not compile for it.
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // The type is shown along with the value where two kinds would print alike: a text
            // gets quotes and a floating-point number the suffix "(double)". A cell that gave 5.0
            // where the integer 5 was expected thus shows the difference.
            if constexpr (std::is_same_v<T, std::monostate>) *os << "(absent)";
            else if constexpr (std::is_same_v<T, std::string>) *os << '"' << x << '"';
            else if constexpr (std::is_same_v<T, bool>) *os << (x ? "true" : "false");
            else if constexpr (std::is_same_v<T, DateTime>)
                *os << x.year << '-' << x.month << '-' << x.day << ' ' << x.hour << ':' << x.minute << ':' << x.second
                    << (x.time_only ? " (time)" : "");
            else if constexpr (std::is_same_v<T, double>) *os << x << " (double)";
            else *os << x;
        },
        v);
}

// Prints the row number and each cell's zero-based column in brackets, so "[1]" stands for column
// B.
void PrintTo(const XlsxRow& r, std::ostream* os) {
    *os << "row " << r.number << ":";
    for (const auto& c : r.cells) {
        *os << " [" << c.column << "] ";
        // Resolves to the overload above, which must therefore be declared first.
        PrintTo(c.value, os);
    }
}

namespace {

// Takes a layout through the whole path: parts, archive, workbook, rows of the active sheet. Both
// opening and reading may throw, and the exception passes through to the caller. The limit is in
// bytes and bounds what is unpacked, not the size of the archive.
std::vector<XlsxRow> rows_of(const BookLayout& layout, std::uint64_t limit = XLSX_PART_LIMIT) {
    return XlsxWorkbook::from_bytes(zip_bytes(workbook_parts(layout)), limit).read_active_rows();
}

// Lets the expectations write a row as a number and a braced list of cells. Row numbers count from
// 1 as in the sheet, columns from 0.
XlsxRow row(std::uint32_t number, std::vector<XlsxCell> cells) { return {number, std::move(cells)}; }

// Gives the message of an XlsxError as a value that EXPECT_EQ can compare. Other exceptions are
// not caught, so they fail the test instead of passing for a refusal.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const XlsxError& e) {
        return e.what();
    }
    // Tests compare with this exact text when reading must succeed, so a change here has to be
    // made in their tables too.
    return "(no error)";
}

TEST(XlsxReader, ReadsEveryKindOfCellValue) {
    BookLayout layout;
    // The last string holds escapes of the form _xHHHH_: _x005F_ is an underscore and _x0041_ is
    // "A", so "a_x005F_b_x0041_" must come out as "a_bA" in cell F3.
    layout.shared_strings = {"Телефон", "Имя", "Иван & Пётр", "a_x005F_b_x0041_"};
    layout.sheets = {{"Лист1",
                    "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
                    // whole number, floating-point, boolean, inline string with runs and a phonetic run
                    "<row r=\"2\"><c r=\"A2\"><v>79001234567</v></c><c r=\"B2\"><v>7.9001234567E10</v></c>"
                    "<c r=\"C2\" t=\"b\"><v>1</v></c><c r=\"D2\" t=\"b\"><v>0</v></c>"
                    "<c r=\"E2\" t=\"inlineStr\"><is><r><t>Ан</t></r><r><rPr/><t xml:space=\"preserve\">на </t></r>"
                    "<rPh><t>phonetic</t></rPh></is></c></row>"
                    // formulas: cached number, cached text, no cached value; an error value
                    "<row r=\"3\"><c r=\"A3\"><f>A2+1</f><v>79001234568</v></c>"
                    "<c r=\"B3\" t=\"str\"><f>B1&amp;\"!\"</f><v>Имя!</v></c><c r=\"C3\"><f>1/0</f></c>"
                    "<c r=\"D3\" t=\"e\"><v>#DIV/0!</v></c><c r=\"E3\" t=\"s\"><v>2</v></c>"
                    "<c r=\"F3\" t=\"s\"><v>3</v></c></row>"
                    // a gap row, an empty styled cell, cells without references, a huge whole number
                    "<row r=\"5\"><c r=\"A5\" s=\"0\"/><c><v>-5</v></c><c><v>123456789012345678901234</v></c></row>"
                    "<row r=\"6\"><c r=\"C6\"><v>0.1</v></c><c r=\"A6\"><v><![CDATA[42]]></v></c></row>"}};
    const auto rows = rows_of(layout);
    // Row 2 has the same number twice: plain digits give an integer, the exponent form a double.
    // C3 is missing, since a formula without a cached value gives no cell. Row 4 is not made up.
    // In row 5 the empty A5 is dropped but still counts as a column, so the two cells without
    // references land in columns 1 and 2; the 24-digit number does not fit 64 bits and is kept as
    // text. Row 6 is written C before A and comes back in column order.
    const std::vector<XlsxRow> expected = {
        row(1, {{0, std::string("Телефон")}, {1, std::string("Имя")}}),
        row(2, {{0, std::int64_t{79001234567}},
                {1, 79001234567.0},
                {2, true},
                {3, false},
                {4, std::string("Анна ")}}),
        row(3, {{0, std::int64_t{79001234568}},
                {1, std::string("Имя!")},
                {3, std::string("#DIV/0!")},
                {4, std::string("Иван & Пётр")},
                {5, std::string("a_bA")}}),
        row(5, {{1, std::int64_t{-5}}, {2, std::string("123456789012345678901234")}}),
        row(6, {{0, std::int64_t{42}}, {2, 0.1}}),
    };
    EXPECT_EQ(rows, expected);
}

TEST(XlsxReader, ReadsTheActiveSheetOnly) {
    BookLayout layout;
    layout.sheets = {{"Первый", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"},
                   {"Второй", "<row r=\"2\"><c r=\"B2\" t=\"inlineStr\"><is><t>второй</t></is></c></row>"},
                   {"Третий", ""}};
    // The index counts from 0, so 1 picks the second sheet. The three sheets hold different
    // things, and reading the wrong one would show in the rows.
    layout.active = 1;
    layout.macro_enabled = true;
    auto book = XlsxWorkbook::from_bytes(zip_bytes(workbook_parts(layout)));
    // The names of all sheets are listed in workbook order, though only the active one is read.
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"Первый", "Второй", "Третий"}));
    EXPECT_EQ(book.active_sheet(), "Второй");
    EXPECT_EQ(book.read_active_rows(), (std::vector<XlsxRow>{row(2, {{1, std::string("второй")}})}));

    layout.active = 2;  // a sheet without rows
    EXPECT_TRUE(rows_of(layout).empty());
    // One past the last of the three sheets, whose indexes are 0 to 2. This gets its own message
    // and not the one for a damaged file.
    layout.active = 3;
    EXPECT_EQ(error_of([&] { rows_of(layout); }), "в книге Excel нет активного листа");
}

TEST(XlsxReader, PutsRowsAndCellsInOrder) {
    BookLayout layout;
    // Row 3 comes before row 2 and is then given again. The two copies are merged: A3 is added,
    // and B3 takes the later value 4 in place of 1.
    layout.sheets = {{"S",
                    "<row r=\"3\"><c r=\"B3\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row>"
                    "<row r=\"3\"><c r=\"A3\"><v>3</v></c><c r=\"B3\"><v>4</v></c></row>"}};
    EXPECT_EQ(rows_of(layout), (std::vector<XlsxRow>{row(2, {{0, std::int64_t{2}}}),
                                                   row(3, {{0, std::int64_t{3}}, {1, std::int64_t{4}}})}));
    // Elements of the same names outside the sheet data are no cells.
    ZipEntries parts = workbook_parts(layout);
    for (auto& [n, c] : parts) {
        if (n == "xl/worksheets/sheet1.xml") {
            // Replacing zero characters inserts the text before the closing tag, after the sheet
            // data. If the extra row were counted, the size below would be 3 and not 2.
            c.replace(c.find("</worksheet>"), 0,
                      "<extLst><ext><row r=\"9\"><c r=\"A9\"><v>9</v></c></row></ext></extLst>");
        }
    }
    EXPECT_EQ(XlsxWorkbook::from_bytes(zip_bytes(parts)).read_active_rows().size(), 2u);
}

TEST(XlsxReader, MergesManyCopiesOfARowInOnePass) {
    // Fifty thousand copies of one row: merged into one row at once (merging
    // them one by one took minutes), the last value of a cell winning.
    std::string data;
    for (int i = 1; i <= 50000; ++i) {
        // Odd numbers go to column B and even ones to A, so the last value written to A is 50000
        // and to B 49999. Row 3 stands in front of all the copies, so the merged row also has to
        // move ahead of it.
        data += "<row r=\"2\"><c r=\"" + std::string(i % 2 ? "B" : "A") + "2\"><v>" + std::to_string(i) + "</v></c></row>";
    }
    BookLayout layout;
    layout.sheets = {{"S", "<row r=\"3\"><c r=\"A3\"><v>3</v></c></row>" + data}};
    EXPECT_EQ(rows_of(layout), (std::vector<XlsxRow>{row(2, {{0, std::int64_t{50000}}, {1, std::int64_t{49999}}}),
                                                   row(3, {{0, std::int64_t{3}}})}));
}

TEST(XlsxReader, FollowsTheRelationshipsAndAnyPrefix) {
    // Another folder for the workbook, absolute targets and a prefixed namespace.
    const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    // Nothing sits at its usual path, so the parts can only be found through the relationships.
    // "/book/main.xml" counts from the root of the archive, while "../data/./s.xml" counts from
    // the folder of the workbook, book/, and resolves to data/s.xml. The sheet's r:id "a" must
    // match the Id in the relationships of the workbook. The sheet uses the prefix x, the shared
    // strings the default namespace, and both must be understood.
    const ZipEntries parts = {
        {"_rels/.rels", "<Relationships><Relationship Id=\"r1\" Type=\"" + rel +
                            "/officeDocument\" Target=\"/book/main.xml\"/></Relationships>"},
        {"book/main.xml", "<x:workbook xmlns:x=\"" + ns + "\" xmlns:r=\"" + rel +
                              "\"><x:sheets><x:sheet name=\"S\" sheetId=\"1\" r:id=\"a\"/></x:sheets></x:workbook>"},
        {"book/_rels/main.xml.rels",
         "<Relationships><Relationship Id=\"a\" Type=\"" + rel + "/worksheet\" Target=\"../data/./s.xml\"/>"
         "<Relationship Id=\"b\" Type=\"" + rel + "/sharedStrings\" Target=\"/book/strings.xml\"/></Relationships>"},
        {"data/s.xml", "<x:worksheet xmlns:x=\"" + ns + "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"s\">"
                       "<x:v>0</x:v></x:c></x:row></x:sheetData></x:worksheet>"},
        {"book/strings.xml", "<sst xmlns=\"" + ns + "\"><si><t>ok</t></si></sst>"},
    };
    EXPECT_EQ(XlsxWorkbook::from_bytes(zip_bytes(parts)).read_active_rows(),
              (std::vector<XlsxRow>{row(1, {{0, std::string("ok")}})}));
}

// Every element name of a part given a prefix: the reader then cannot take
// any row or shared string in its plain form and reads them event by event.
std::string prefixed(std::string xml) {
    // Copies the text and puts "x:" after each "<" or "</", so "</row>" becomes "</x:row>".
    // Attributes and text stay as they are.
    std::string out;
    for (std::size_t i = 0; i < xml.size(); ++i) {
        out += xml[i];
        // The length test keeps the look at the next character inside the string when "<" is its
        // last one.
        if (xml[i] != '<' || i + 1 >= xml.size()) continue;
        if (xml[i + 1] == '/') {
            out += '/';
            // The slash has been copied here already; without this step the loop would write it
            // twice.
            ++i;
        } else if (xml[i + 1] == '?' || xml[i + 1] == '!') {
            // Declarations, comments and CDATA sections have no element name, and a prefix inside
            // them would break the XML.
            continue;
        }
        out += "x:";
    }
    return out;
}

TEST(XlsxReader, ReadsPlainRowsAsTheEventsDo) {
    // Long enough to run over many unpacked chunks, so that rows and strings
    // are also cut at the edge of the buffered bytes.
    BookLayout layout;
    // These four strings take the indexes 0 to 3, and the loop appends its own after them, so
    // "Получатель i" has the index i + 3. The four odd ones need an escape, an entity or outer
    // spaces handled.
    layout.shared_strings = {"Телефон", "a_x000D_b", "x&y", "  space  "};
    layout.styles = "<styleSheet><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
    std::string data;
    // The divisors are different primes, so the special cells appear alone and in many
    // combinations. Row 455 = 5 * 7 * 13, for example, has an inline string, a formula and a date
    // together.
    for (int i = 1; i <= 30000; ++i) {
        const std::string r = std::to_string(i);
        layout.shared_strings.push_back("Получатель " + r);
        // This local hides the helper row() inside the loop only; the expectations after the loop
        // call the helper again.
        std::string row = i % 17 == 0 ? "<row>" : "<row r=\"" + r + "\" spans=\"1:6\">";  // no r: counted on
        row += "<c r=\"A" + r + "\"><v>" + std::to_string(79000000000LL + i) + "</v></c>";
        // Every fifth row names one of the first four strings: row 5 gives 5 % 4 = 1, the text
        // with the escaped carriage return, row 10 gives 2 and row 455 gives 3.
        row += "<c r=\"B" + r + "\" t=\"s\"><v>" + std::to_string(i % 5 == 0 ? i % 4 : i + 3) + "</v></c>";
        if (i % 7 == 0) row += "<c r=\"C" + r + "\" t=\"inlineStr\"><is><t>in&amp;line</t></is></c>";
        if (i % 5 == 0) row += "<c r=\"D" + r + "\"><f>A1+1</f><v>5.5</v></c>";
        // In rows divisible by both 5 and 11 column D is written twice, so the two readings must
        // also agree on which cell wins.
        if (i % 11 == 0) row += "<c r=\"D" + r + "\" t=\"str\"><f t=\"shared\" si=\"0\"/><v>a&amp;b</v></c>";
        if (i % 13 == 0) row += "\n  <c r=\"E" + r + "\" s=\"1\"><v>45429</v></c>\n";
        // An empty styled cell is not kept, but the next cell without a reference is counted from
        // it.
        if (i % 3 == 0) row += "<c r=\"F" + r + "\" s=\"1\"/>";
        if (i % 19 == 0) row += "<c t=\"b\"><v>1</v></c>";  // no r: the next column
        if (i % 29 == 0) row += "<c r=\"H" + r + "\" r=\"J1\" t=\"n\" t=\"s\"><v>0</v></c>";  // the first of each counts
        row += "</row>";
        // A second, empty element with the same row number. It must neither add a row nor drop the
        // cells already read, or the count of 30000 below would fail.
        if (i % 23 == 0) row += "<row r=\"" + std::to_string(i) + "\"/>";
        data += row;
    }
    layout.sheets = {{"S", data}};
    const ZipEntries plain = workbook_parts(layout);
    ZipEntries written_out = plain;
    // Only the parts holding rows and strings are rewritten, so the two archives differ in nothing
    // but the form of the element names there.
    for (auto& [name, content] : written_out) {
        if (name == "xl/worksheets/sheet1.xml" || name == "xl/sharedStrings.xml") content = prefixed(content);
    }
    const auto rows = XlsxWorkbook::from_bytes(zip_bytes(plain)).read_active_rows();
    // Agreement alone would also hold if both readings were wrong in the same way, so the checks
    // below compare chosen rows with values written out by hand.
    EXPECT_EQ(rows, XlsxWorkbook::from_bytes(zip_bytes(written_out)).read_active_rows());
    ASSERT_EQ(rows.size(), 30000u);
    EXPECT_EQ(rows[0], row(1, {{0, std::int64_t{79000000001}}, {1, std::string("Получатель 1")}}));
    // Row 17 is the first one written without a number; it gets 17 by counting on from row 16.
    EXPECT_EQ(rows[16].number, 17u);
    EXPECT_EQ(rows[454], row(455, {{0, std::int64_t{79000000455}},
                                   {1, std::string("  space  ")},
                                   {2, std::string("in&line")},
                                   {3, 5.5},
                                   {4, DateTime{2024, 5, 17, 0, 0, 0, 0, false}}}));
    EXPECT_EQ(rows[10].cells.back(), (XlsxCell{3, std::string("a&b")}));
    // Row 5 has no column C, so its third kept cell is the formula in D with the cached value 5.5.
    EXPECT_EQ(rows[4].cells[2].value, CellValue(5.5));
    // Index 284 is row 285 = 3 * 5 * 19. Its empty F cell is dropped, yet the boolean without a
    // reference still lands in the next column, G, which is 6.
    EXPECT_EQ(rows[5 * 3 * 19 - 1].cells.back(), (XlsxCell{6, true}));
    EXPECT_EQ(rows[9].cells[1].value, CellValue(std::string("x&y")));
    // Row 29 repeats attributes. With the first of each the cell is H with the number 0; with the
    // second it would be J with shared string 0.
    EXPECT_EQ(rows[28].cells.back(), (XlsxCell{7, std::int64_t{0}}));
    EXPECT_EQ(rows[4].cells[1].value, CellValue(std::string("a\rb")));
}

TEST(XlsxReader, ReadsDatesByTheirNumberFormat) {
    BookLayout layout;
    // A cell's s attribute is an index into cellXfs, not a format number: 1 leads to format 14, 2
    // to 164, 3 to 165 and 4 to 21. The dxfs block gives 165 a second time as "yyyy"; were it to
    // replace the one in numFmts, C1 would turn into a date.
    layout.styles =
        "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
        "<numFmts count=\"2\"><numFmt numFmtId=\"164\" formatCode=\"dd/mm/yyyy\\ hh:mm\"/>"
        "<numFmt numFmtId=\"165\" formatCode=\"&quot;day&quot;\\ 0.00\"/></numFmts>"
        "<dxfs><dxf><numFmt numFmtId=\"165\" formatCode=\"yyyy\"/></dxf></dxfs>"
        "<cellXfs count=\"5\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/>"
        "<xf numFmtId=\"21\"/></cellXfs></styleSheet>";
    // The whole part of a value counts days and the fraction is the time of day, so 45429.5 is
    // noon on the day that 45429 names. F1 carries its date as ISO text instead and needs no
    // style.
    layout.sheets = {{"S",
                    "<row r=\"1\"><c r=\"A1\" s=\"1\"><v>45429</v></c><c r=\"B1\" s=\"2\"><v>45429.5</v></c>"
                    "<c r=\"C1\" s=\"3\"><v>2.5</v></c><c r=\"D1\" s=\"4\"><v>0.75</v></c>"
                    "<c r=\"E1\" s=\"0\"><v>3</v></c><c r=\"F1\" t=\"d\"><v>2024-05-17T14:03:21</v></c>"
                    "<c r=\"G1\" s=\"1\"><v>59</v></c><c r=\"H1\" s=\"1\"><v>61</v></c></row>"}};
    const auto rows = rows_of(layout);
    ASSERT_EQ(rows.size(), 1u);
    const auto& c = rows[0].cells;
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(c[0].value, CellValue(DateTime{2024, 5, 17, 0, 0, 0, 0, false}));
    EXPECT_EQ(c[1].value, CellValue(DateTime{2024, 5, 17, 12, 0, 0, 0, false}));
    EXPECT_EQ(c[2].value, CellValue(2.5));  // a quoted "d" is no date
    // 0.75 of a day is 18:00. With a format that shows only a time, the date is held at 1900-01-01
    // and the last field marks that it means nothing.
    EXPECT_EQ(c[3].value, CellValue(DateTime{1900, 1, 1, 18, 0, 0, 0, true}));
    EXPECT_EQ(c[4].value, CellValue(std::int64_t{3}));
    EXPECT_EQ(c[5].value, CellValue(DateTime{2024, 5, 17, 14, 3, 21, 0, false}));
    // Excel counts a 29 February 1900 that never was, as serial 60. Serials 59 and 61 must
    // therefore come out as neighbouring days, 28 February and 1 March, and later dates depend on
    // the same correction.
    EXPECT_EQ(c[6].value, CellValue(DateTime{1900, 2, 28, 0, 0, 0, 0, false}));
    EXPECT_EQ(c[7].value, CellValue(DateTime{1900, 3, 1, 0, 0, 0, 0, false}));

    // The 1904 date system starts 1462 days later, so the same 45429 moves from 2024-05-17 to
    // 2028-05-18.
    layout.date1904 = true;
    EXPECT_EQ(rows_of(layout)[0].cells[0].value, CellValue(DateTime{2028, 5, 18, 0, 0, 0, 0, false}));
}

TEST(XlsxReader, RefusesBrokenWorkbooks) {
    BookLayout layout;
    layout.shared_strings = {"a"};
    layout.sheets = {{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"}};
    const std::string good = zip_bytes(workbook_parts(layout));
    // Shows first that the untouched workbook reads, so the refusals below come from the change
    // each one makes.
    ASSERT_NO_THROW(XlsxWorkbook::from_bytes(good).read_active_rows());

    // Opens and reads in one go, so a test need not know which of the two steps finds the fault.
    auto refused = [](const std::string& bytes) {
        return error_of([&] { XlsxWorkbook::from_bytes(bytes).read_active_rows(); });
    };
    EXPECT_EQ(refused(""), XLSX_DAMAGED);
    EXPECT_EQ(refused("phone,name\n79001234567,Иван\n"), XLSX_DAMAGED);
    // Cut anywhere, the archive is refused.
    for (std::size_t cut : {good.size() / 4, good.size() / 2, good.size() - 30, good.size() - 1}) {
        EXPECT_EQ(refused(good.substr(0, cut)), XLSX_DAMAGED) << cut;
    }
    // Damaged compressed data inside an intact directory.
    std::string flipped = good;
    const std::size_t sheet_at = flipped.find("xl/worksheets/sheet1.xml") + 40;
    // XOR with a value other than zero changes each byte for certain, whatever it was. The name
    // found is 24 characters long, so the changed bytes start 16 after its end.
    for (std::size_t i = sheet_at; i < sheet_at + 40; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    EXPECT_EQ(refused(flipped), XLSX_DAMAGED);

    // Replaces the content of the named part, or adds the part if the fixture wrote none of that
    // name. The parts are built afresh on each call, so one case does not carry over to the next.
    auto with_part = [&](const std::string& name, const std::string& content) {
        ZipEntries parts = workbook_parts(layout);
        bool replaced = false;
        for (auto& [n, c] : parts) {
            if (n == name) c = content, replaced = true;
        }
        if (!replaced) parts.emplace_back(name, content);
        return zip_bytes(parts);
    };
    auto without_part = [&](const std::string& name) {
        ZipEntries parts = workbook_parts(layout);
        std::erase_if(parts, [&](const auto& p) { return p.first == name; });
        return zip_bytes(parts);
    };
    EXPECT_EQ(refused(without_part("xl/workbook.xml")), XLSX_DAMAGED);
    EXPECT_EQ(refused(without_part("xl/worksheets/sheet1.xml")), XLSX_DAMAGED);
    EXPECT_EQ(refused(with_part("xl/workbook.xml", "<workbook><sheets>")), XLSX_DAMAGED);
    // The bodies that use this head leave the XML around the cell sound, except the first, so the
    // cell itself is what gets refused: index 7 where there is a single shared string, a boolean
    // that is neither 0 nor 1, or column XFE, which is 16385 where the last one, XFD, is 16384.
    const std::string sheet_head = "<worksheet><sheetData><row r=\"1\">";
    // The loop deduces one element type for the braced list, which is why the plain literals in it
    // are wrapped in std::string.
    for (const std::string& body :
         {sheet_head + "<c r=\"A1\" t=\"s\"><v>0</v></c>",                       // cut short
          sheet_head + "<c r=\"A1\" t=\"s\"><v>7</v></c></row></sheetData></worksheet>",  // no such string
          sheet_head + "<c r=\"A1\"><v>12abc</v></c></row></sheetData></worksheet>",      // no number
          sheet_head + "<c r=\"A1\" t=\"b\"><v>2</v></c></row></sheetData></worksheet>",
          sheet_head + "<c r=\"XFE1\"><v>1</v></c></row></sheetData></worksheet>",  // beyond the last column
          std::string("<!DOCTYPE w [<!ENTITY a \"b\">]><worksheet/>"),
          std::string("<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>"),
          std::string("<worksheet <sheetData/></worksheet>"),
          // too short to tell its encoding before it ends
          std::string(""), std::string("<"), std::string("<wo"), std::string("  <w")}) {
        EXPECT_EQ(refused(with_part("xl/worksheets/sheet1.xml", body)), XLSX_DAMAGED) << body;
    }
    // A chart sheet is no table.
    ZipEntries parts = workbook_parts(layout);
    for (auto& [n, c] : parts) {
        if (n == "xl/_rels/workbook.xml.rels") {
            // The slash in front and the quote behind tie the match to the end of the relationship
            // type; the bare word would also match inside a path such as worksheets/sheet1.xml.
            const std::string from = "/worksheet\"";
            c.replace(c.find(from), from.size(), "/chartsheet\"");
        }
    }
    EXPECT_EQ(refused(zip_bytes(parts)), "активный лист книги Excel не является таблицей");
}

TEST(XlsxReader, RefusesSheetsLongerThanASpreadsheetHolds) {
    // A sheet may end on the last row a spreadsheet has; one row further is
    // too long, not damaged, however the row's number is given.
    const std::string last = "<row r=\"1048576\"><c><v>1</v></c></row>";
    // An unnumbered row after 1048576 counts on to 1048577 and is too long in the same way as a
    // numbered one. 4294967296 is 2 to the power of 32: cut to 32 bits it would become 0 and be
    // reported as damaged, like row zero, so the number must be judged before it is narrowed.
    const struct {
        const char* name;
        std::string rows;
        std::string error;
    } cases[] = {
        {"the last row", last, "(no error)"},
        {"a row numbered beyond it", "<row r=\"2\"><c><v>1</v></c></row><row r=\"1048577\"><c><v>1</v></c></row>",
         XLSX_TOO_LONG},
        {"an unnumbered row after the last", last + "<row><c><v>2</v></c></row>", XLSX_TOO_LONG},
        {"a number beyond 32 bits", "<row r=\"4294967296\"><c><v>1</v></c></row>", XLSX_TOO_LONG},
        {"a number that is none", "<row r=\"12a\"><c><v>1</v></c></row>", XLSX_DAMAGED},
        {"row zero", "<row r=\"0\"><c><v>1</v></c></row>", XLSX_DAMAGED},
    };
    for (const auto& c : cases) {
        BookLayout layout;
        layout.sheets = {{"S", c.rows}};
        // Reading into a vector and visiting row by row are separate entry points, and callers of
        // either must get the same message.
        EXPECT_EQ(error_of([&] { rows_of(layout); }), c.error) << c.name;
        // the streaming reading says the same
        EXPECT_EQ(error_of([&] { XlsxWorkbook::from_bytes(zip_bytes(workbook_parts(layout))).visit_active_rows(
                                     [](std::uint32_t, const std::vector<XlsxCellView>&) {}); }),
                  c.error)
            << c.name;
    }
    // Pins the wording itself, with no-break spaces between the groups of digits; the table above
    // compares only with the constant.
    EXPECT_EQ(std::string(XLSX_TOO_LONG), "лист Excel слишком длинный: в нём больше 1\u00a0048\u00a0576 строк");
}

TEST(XlsxReader, RefusesPartsThatUnpackTooLarge) {
    BookLayout layout;
    // 3 MiB of blanks and empty rows compress to almost nothing.
    std::string filler;
    // Each round adds 48 + 6 + 10 = 64 bytes, and 49152 rounds make exactly 3 MiB.
    for (int i = 0; i < 3 * 1024 * 16; ++i) filler += std::string(48, ' ') + "<row/>" + std::string(10, '\n');
    layout.sheets = {{"S", "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>" + filler}};
    const std::string bytes = zip_bytes(workbook_parts(layout));
    // Makes sure the archive is far smaller than the limit used next, so only the unpacked size
    // can be what is refused.
    EXPECT_LT(bytes.size(), 200000u);
    EXPECT_EQ(error_of([&] { XlsxWorkbook::from_bytes(bytes, 1u << 20).read_active_rows(); }),
              "файл Excel слишком велик: часть xl/worksheets/sheet1.xml больше 1 МиБ после распаковки");
    // The same bytes read under a larger limit. The thousands of rows without cells are not kept,
    // so one row remains.
    EXPECT_EQ(XlsxWorkbook::from_bytes(bytes, 8u << 20).read_active_rows().size(), 1u);

    // The default cap, on a part that is read whole, and on the streamed sheet.
    ZipEntries parts = workbook_parts(layout);
    for (auto& [n, c] : parts) {
        // One byte more than 16 MiB of blanks, placed before the root element. The workbook part
        // is read on opening, so from_bytes alone must refuse it, at a cap lower than the one for
        // sheets.
        if (n == "xl/workbook.xml") c.insert(c.find("<workbook") , std::string((16u << 20) + 1, ' '));
    }
    EXPECT_EQ(error_of([&] { XlsxWorkbook::from_bytes(zip_bytes(parts)); }),
              "файл Excel слишком велик: часть xl/workbook.xml больше 16 МиБ после распаковки");
    // The blanks alone fill the limit, and the markup around them takes the part over it. The
    // layout was not touched by the change to the workbook part above, so the sheet is the only
    // part too large.
    layout.sheets[0].sheet_data += std::string(XLSX_PART_LIMIT, ' ');
    EXPECT_EQ(error_of([&] { rows_of(layout); }),
              "файл Excel слишком велик: часть xl/worksheets/sheet1.xml больше 200 МиБ после распаковки");
}

TEST(XlsxReader, SkipsLongRunsOfCommentsAndInstructions) {
    // Hundreds of thousands of comments and processing instructions in a row,
    // in the sheet and in the shared strings, are read without deep calls.
    std::string run;
    // One run holds 300000 items. A reader that called itself for each skipped item would use up
    // its stack here.
    for (int i = 0; i < 150000; ++i) run += "<!----><?a?>";
    BookLayout layout;
    layout.shared_strings = {"x"};
    // The run stands before the first row, inside the row ahead of its first cell, and after the
    // last row, so skipping is tried both outside and inside a row.
    layout.sheets = {{"S", run + "<row r=\"1\">" + run + "<c r=\"A1\" t=\"s\"><v>0</v></c></row>" + run}};
    ZipEntries parts = workbook_parts(layout);
    for (auto& [n, c] : parts) {
        if (n == "xl/sharedStrings.xml") c.insert(c.find("<si>"), run);
    }
    EXPECT_EQ(XlsxWorkbook::from_bytes(zip_bytes(parts)).read_active_rows(),
              (std::vector<XlsxRow>{row(1, {{0, std::string("x")}})}));
}

TEST(XlsxReader, HoldsTheTextTakenFromSharedStringsToTheLimit) {
    // A small file whose cells name one long shared string again and again
    // would otherwise copy it without end.
    BookLayout layout;
    // 300 KiB is well under the 1 MiB limit used below, so the string itself is allowed and only
    // its repeated use can go over.
    layout.shared_strings = {std::string(300u << 10, 'x'), "y"};
    // Builds one row with the given number of cells naming the long string, then one naming "y".
    // The cells have no references and are placed by counting.
    auto sheet = [](int cells) {
        std::string data = "<row r=\"1\">";
        for (int i = 0; i < cells; ++i) data += "<c t=\"s\"><v>0</v></c>";
        return data + "<c t=\"s\"><v>1</v></c></row>";
    };
    // Three copies are 921600 bytes, below the 1048576 allowed; the fourth below makes 1228800.
    // The last cell shows that reading goes on normally after the copies.
    layout.sheets = {{"S", sheet(3)}};
    const auto rows = rows_of(layout, 1u << 20);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].cells.size(), 4u);
    EXPECT_EQ(rows[0].cells[2].value, CellValue(std::string(300u << 10, 'x')));
    EXPECT_EQ(rows[0].cells[3].value, CellValue(std::string("y")));
    layout.sheets = {{"S", sheet(4)}};
    EXPECT_EQ(error_of([&] { rows_of(layout, 1u << 20); }),
              "файл Excel слишком велик: текст ячеек листа больше 1 МиБ");
}

TEST(XlsxReader, KeepsRowsOfEmptyCellsWithoutTheCells) {
    // Empty styled cells hold no value and are not kept; their row still is,
    // so a sheet of such cells is not an empty file.
    BookLayout layout;
    std::string empty_cells;
    for (int i = 0; i < 1000; ++i) empty_cells += "<c s=\"0\"/>";
    // Row 1 has cells, all empty, and is kept as an empty row, while row 2 has no cell elements
    // and is left out. In row 3 the empty A3 and the formula C3 without a cached value are
    // dropped, and B3 keeps its own column.
    layout.sheets = {{"S", "<row r=\"1\">" + empty_cells + "</row><row r=\"2\"/>"
                           "<row r=\"3\"><c r=\"A3\"/><c r=\"B3\"><v>7</v></c><c r=\"C3\"><f>B3</f></c></row>"}};
    EXPECT_EQ(rows_of(layout), (std::vector<XlsxRow>{row(1, {}), row(3, {{1, std::int64_t{7}}})}));
}

TEST(XlsxReader, TellsTheRecordedAreaAsAHintOnly) {
    // The area a sheet records is heard once, before the rows, held to what
    // the part could hold; a wrong or odd one changes nothing that is read.
    std::string data;
    for (int r = 1; r <= 300; ++r) data += "<row r=\"" + std::to_string(r) + "\"><c><v>" + std::to_string(r) + "</v></c></row>";
    // The `heard` list is what the hint callback should receive: nothing for a missing or
    // malformed area, else the last row number of the area. A {0} stands for a number worked out
    // further down, since it depends on the size of the finished part.
    const struct {
        const char* area;
        std::vector<std::uint32_t> heard;
    } cases[] = {
        {"", {}},
        {"A1:B300", {300}},
        {"A1:B3", {3}},                  // smaller than the sheet: all rows are still read
        {"C7", {7}},
        {"A1:XFD1048576", {0}},          // beyond the part's size: its size / 20
        {"A1:", {}},
        {"junk", {}},
        {"A1:B0", {}},
    };
    for (const auto& c : cases) {
        BookLayout layout;
        layout.sheets = {{"S", data, c.area}};
        const ZipEntries parts = workbook_parts(layout);
        auto expected = c.heard;
        for (const auto& [name, content] : parts) {
            // The size is that of the unpacked XML. Dividing it by 20 keeps a small file with a
            // huge recorded area from announcing a million rows.
            if (name == "xl/worksheets/sheet1.xml" && expected == std::vector<std::uint32_t>{0})
                expected = {static_cast<std::uint32_t>(content.size() / 20)};
        }
        auto book = XlsxWorkbook::from_bytes(zip_bytes(parts));
        std::vector<std::uint32_t> heard;
        std::size_t rows = 0;
        book.visit_active_rows(
            [&](std::uint32_t number, const std::vector<XlsxCellView>&) {
                // Counting before the comparison makes the first row 1, so this checks that the
                // rows arrive complete and in order, not just how many there are.
                ++rows;
                EXPECT_EQ(number, rows) << c.area;
            },
            [&](std::uint32_t n) {
                // Still zero rows at this moment means the hint came before the first of them.
                EXPECT_EQ(rows, 0u) << c.area;
                heard.push_back(n);
            });
        EXPECT_EQ(rows, 300u) << c.area;
        EXPECT_EQ(heard, expected) << c.area;
        // Reads the same book a second time: visiting the rows must not use them up.
        EXPECT_EQ(book.read_active_rows().size(), 300u) << c.area;
    }
}

// The text of an XML part after its own declaration.
std::string body_of(const std::string& xml) {
    // Steps over the two characters of "?>" as well. A part without a declaration is returned
    // whole, so a new declaration can be put in front in either case.
    return xml.starts_with("<?xml") ? xml.substr(xml.find("?>") + 2) : xml;
}

std::string declaration(const std::string& encoding) {
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>";
}

TEST(XlsxReader, ReadsEveryPartInTheEncodingItDeclares) {
    // Every part the reader reads declared in one encoding and written in it.
    // The sheet is converted in many pieces; its long second row crosses the
    // edge of the first, which a space more or less in front of it puts
    // inside a letter of two bytes in one of the two GB18030 cases.
    BookLayout layout;
    layout.shared_strings = {"Телефон", "Имя", "Ёлкин"};  // row n names string n
    // The quoted text in the format code is Cyrillic, so the styles part also has letters that
    // depend on its encoding, and the format must still be taken for a date.
    layout.styles = "<styleSheet><numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"dd.mm.yyyy&quot; г.&quot;\"/>"
                    "</numFmts><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/></cellXfs></styleSheet>";
    std::string data = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>";
    std::string long_name;
    // 200000 letters of two bytes each in UTF-8, in one cell, so the text cannot arrive in a
    // single small piece.
    for (int i = 0; i < 100000; ++i) long_name += "Ёж";
    data += "<row r=\"2\"><c r=\"A2\"><v>79000000002</v></c><c r=\"B2\" t=\"inlineStr\"><is><t>" + long_name +
            "</t></is></c></row>";
    for (int i = 3; i <= 6000; ++i) {
        const std::string r = std::to_string(i);
        layout.shared_strings.push_back("Получатель Ёлкин " + r);
        data += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + std::to_string(79000000000LL + i) + "</v></c>"
                "<c r=\"B" + r + "\" t=\"s\"><v>" + r + "</v></c><c r=\"C" + r +
                "\" t=\"inlineStr\"><is><t>Щука &amp; ёж " + r + "</t></is></c>";
        // Every hundredth row uses the date style, which ties the converted styles to the
        // converted sheet. Row 100, at index 99, is the first.
        if (i % 100 == 0) data += "<c r=\"D" + r + "\" s=\"1\"><v>45429</v></c>";
        data += "</row>";
    }
    layout.sheets = {{"Список Ёлок", data}};
    // The reading without any conversion is the measure for all cases below. The three assertions
    // after it make sure this measure is itself right, so two equal failures cannot pass.
    const std::vector<XlsxRow> expected = rows_of(layout);
    ASSERT_EQ(expected.size(), 6000u);
    ASSERT_EQ(expected[99].cells.back().value, CellValue(DateTime{2024, 5, 17, 0, 0, 0, 0, false}));
    ASSERT_EQ(expected[1].cells.back().value, CellValue(long_name));

    const struct {
        const char* declared;
        const char* code;  // as iconv calls it
        const char* space;  // in front of the sheet's root element
    } cases[] = {{"windows-1251", "CP1251", ""}, {"KOI8-R", "KOI8-R", ""}, {"ISO-8859-5", "ISO-8859-5", ""},
                 {"GB18030", "GB18030", ""},     {"GB18030", "GB18030", " "}, {"utf-8", "UTF-8", ""}};
    for (const auto& c : cases) {
        ZipEntries parts = workbook_parts(layout);
        // All the parts are converted together, so sheet names, shared strings, styles and
        // relationships have to be decoded as well as the sheet.
        for (auto& [name, content] : parts) {
            content = declared_part(name == "xl/worksheets/sheet1.xml" ? c.space + body_of(content) : content,
                                    c.declared, c.code);
        }
        // Declared outside the lambda because error_of gives back only a message, and the results
        // are compared after it returns.
        std::vector<std::string> names;
        std::vector<XlsxRow> rows;
        EXPECT_EQ(error_of([&] {
                      auto book = XlsxWorkbook::from_bytes(zip_bytes(parts));
                      names = book.sheet_names();
                      rows = book.read_active_rows();
                  }),
                  "(no error)")
            << c.declared << " '" << c.space << "'";
        EXPECT_EQ(names, std::vector<std::string>{"Список Ёлок"}) << c.declared;
        EXPECT_TRUE(rows == expected) << c.declared << " '" << c.space << "'";  // too long to print
    }
}

TEST(XlsxReader, ReadsUtf8DeclaredInAnyLetterCaseAsItIs) {
    // UTF-8 named in any letter case is read as it is, as when no encoding
    // is named: no converter runs over it. The names hold "ј" (D1 98), and
    // 0x98 is no character of Windows-1251: read as a text of one byte a
    // letter, the part would be refused or its names changed.
    BookLayout layout;
    layout.shared_strings = {"Јован Ђорђевић"};
    layout.sheets = {{"Списак", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c>"
                                "<c r=\"B1\" t=\"inlineStr\"><is><t>Љиљана Јовић</t></is></c></row>"}};
    const std::vector<XlsxRow> expected = {
        row(1, {{0, std::string("Јован Ђорђевић")}, {1, std::string("Љиљана Јовић")}})};
    for (const char* spelling : {"UTF-8", "utf-8", "Utf-8", "uTF-8"}) {
        ZipEntries parts = workbook_parts(layout);
        for (auto& [name, content] : parts) {
            content = declaration(spelling) + body_of(content);
            // No value here means that no conversion is needed, which is the same answer as for a
            // part without a declaration.
            EXPECT_EQ(xlsx_declared_encoding(content), std::nullopt) << spelling << " in " << name;
        }
        auto book = XlsxWorkbook::from_bytes(zip_bytes(parts));
        EXPECT_EQ(book.sheet_names(), std::vector<std::string>{"Списак"}) << spelling;
        EXPECT_EQ(book.read_active_rows(), expected) << spelling;
    }
    // Another encoding is given back under the name written in the declaration.
    EXPECT_EQ(xlsx_declared_encoding(declaration("windows-1251") + "<a/>"), "windows-1251");
    EXPECT_EQ(xlsx_declared_encoding("<a/>"), std::nullopt);
}

TEST(XlsxReader, RefusesPartsNotInTheEncodingTheyDeclare) {
    // A part is read in the encoding it declares, or not at all; no
    // declaration, or one without an encoding, means UTF-8.
    BookLayout layout;
    layout.shared_strings = {"Ёж"};
    // No cell below has a style, yet the styles part must still be readable: the last case of the
    // table gives it an unknown encoding and expects a refusal.
    layout.styles = "<styleSheet><cellXfs count=\"1\"><xf numFmtId=\"0\"/></cellXfs></styleSheet>";
    layout.sheets = {{"Ёлки", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Ёлка</t></is></c>"
                              "<c r=\"B1\" t=\"s\"><v>0</v></c></row>"}};
    const std::string sheet = "xl/worksheets/sheet1.xml";
    // Must equal what error_of returns when nothing is thrown; the loop also uses it to tell which
    // cases have results to compare.
    const std::string read_right = "(no error)";
    // Written out in full and not taken from XLSX_DAMAGED, so a change of the wording shows up in
    // this test.
    const std::string damaged = "файл Excel повреждён или не является книгой XLSX";
    // Spaces in front of a declaration in Windows-1251 that put its end
    // `past` bytes beyond the part's first KiB.
    const auto declaration_past_first_kib = [](int past) {
        // The declaration is 45 characters long, so 979 spaces put its last byte at 1024 and 980
        // push it one byte further.
        return std::string(static_cast<std::size_t>(1024 + past) - declaration("windows-1251").size(), ' ');
    };
    using Bytes = std::function<std::string(const std::string& body)>;
    // The prefix is put in front as raw bytes and is not converted, so a byte order mark stays
    // exactly as given. Capturing by value keeps the strings alive for as long as the table holds
    // the function.
    const auto in = [](const char* code, const std::string& declared, const std::string& prefix = "") -> Bytes {
        return [=](const std::string& body) { return prefix + to_encoding(code, declaration(declared) + body); };
    };
    const auto with_byte = [](Bytes bytes, const std::string& byte) -> Bytes {
        return [=](const std::string& body) {
            std::string b = bytes(body);
            // Inserts just before the last closing tag, inside the root element. It is done after
            // the conversion, since the byte has no letter that could be converted into it.
            return b.insert(b.rfind("</"), byte);
        };
    };
    // Each entry rewrites one part; `bytes` gets that part's body without its declaration and
    // returns what is stored. The rule at the edge is strict: a declaration has to end within the
    // first 1024 bytes. After 1021 spaces only "<?x" is left inside them, which must not be read
    // as a part without a declaration. UTF-16 is refused even where bytes and declaration agree.
    // An unknown encoding has its own message with the name appended, for the workbook and styles
    // as for the sheet.
    const struct {
        const char* name;
        std::string part;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"no declaration", sheet, [](const std::string& body) { return body; }, read_right},
        {"a declaration without encoding", sheet,
         [](const std::string& body) { return "<?xml version=\"1.0\" standalone=\"yes\"?>" + body; }, read_right},
        {"UTF-8 in mixed letters", sheet, in("UTF-8", "Utf-8"), read_right},
        {"a UTF-8 mark before a UTF-8 declaration", sheet, in("UTF-8", "UTF-8", "\xEF\xBB\xBF"), read_right},
        {"Windows-1251", sheet, in("CP1251", "windows-1251"), read_right},
        {"spaces before the declaration", sheet, in("CP1251", "windows-1251", "\r\n "), read_right},
        {"a declaration that ends on the first KiB's last byte", sheet,
         in("CP1251", "windows-1251", declaration_past_first_kib(0)), read_right},
        {"a declaration that ends a byte past the first KiB", sheet,
         in("CP1251", "windows-1251", declaration_past_first_kib(1)), damaged},
        {"white space filling the first KiB before the declaration", sheet,
         in("CP1251", "windows-1251", std::string(1024, '\n')), damaged},
        {"the first KiB ending inside the declaration's opening", sheet,
         in("CP1251", "windows-1251", std::string(1021, ' ')), damaged},
        {"white space filling the workbook's first KiB", "xl/workbook.xml",
         in("CP1251", "windows-1251", std::string(1024, ' ')), damaged},
        {"the workbook's declaration ending a byte past the first KiB", "xl/workbook.xml",
         in("CP1251", "windows-1251", declaration_past_first_kib(1)), damaged},
        {"single quotes and spaces around the sign", sheet,
         [](const std::string& body) {
             return to_encoding("KOI8-R", "<?xml version='1.0' encoding = 'koi8-r' ?>" + body);
         },
         read_right},
        {"the workbook in KOI8-R", "xl/workbook.xml", in("KOI8-R", "KOI8-R"), read_right},
        {"the relationships in Windows-1251", "xl/_rels/workbook.xml.rels", in("CP1251", "windows-1251"), read_right},
        {"the shared strings in KOI8-R", "xl/sharedStrings.xml", in("KOI8-R", "KOI8-R"), read_right},
        {"a byte that Windows-1251 does not have", sheet, with_byte(in("CP1251", "windows-1251"), "\x98"),
         damaged},
        {"such a byte in the workbook", "xl/workbook.xml", with_byte(in("CP1251", "windows-1251"), "\x98"),
         damaged},
        {"a letter cut short at the end", sheet,
         [&](const std::string& body) { return in("GB18030", "GB18030")(body) + "\xA7"; }, damaged},
        {"UTF-16 with its mark", sheet, in("UTF-16LE", "UTF-16", "\xFF\xFE"), damaged},
        {"UTF-16 without a mark", sheet, in("UTF-16BE", "UTF-16"), damaged},
        {"UTF-16 declared over one byte a letter", sheet, in("UTF-8", "UTF-16"), damaged},
        {"UTF-16 after a declaration in one byte a letter", sheet,
         [](const std::string& body) {
             // The declaration is readable byte by byte while the body has two bytes a letter, so
             // the name found cannot be true of the whole part.
             return "<?xml version=\"1.0\" encoding=\"UTF-16LE\" ?>" + to_encoding("UTF-16LE", body);
         },
         damaged},
        {"a UTF-8 mark before another encoding", sheet, in("CP1251", "windows-1251", "\xEF\xBB\xBF"), damaged},
        {"a converter's suffix after the name", sheet, in("CP1251", "windows-1251//IGNORE"), damaged},
        {"the encoding named twice", sheet,
         [](const std::string& body) {
             // The bytes really are KOI8-R, so taking the first name would give the right text;
             // the part is still refused, because the declaration contradicts itself.
             return to_encoding("KOI8-R", "<?xml version=\"1.0\" encoding=\"KOI8-R\" encoding=\"UTF-8\"?>" + body);
         },
         damaged},
        {"a name without quotes", sheet,
         [](const std::string& body) { return to_encoding("KOI8-R", "<?xml version=\"1.0\" encoding=KOI8-R?>" + body); },
         damaged},
        {"a declaration that does not end", sheet,
         [](const std::string& body) { return "<?xml version=\"1.0\" encoding=\"KOI8-R\"" + body; }, damaged},
        {"an encoding no converter knows", sheet, in("UTF-8", "x-unknown"),
         std::string(XLSX_UNKNOWN_ENCODING) + "x-unknown"},
        {"the workbook in an encoding no converter knows", "xl/workbook.xml", in("UTF-8", "x-unknown"),
         std::string(XLSX_UNKNOWN_ENCODING) + "x-unknown"},
        {"the styles in an encoding no converter knows", "xl/styles.xml", in("UTF-8", "x-unknown"),
         std::string(XLSX_UNKNOWN_ENCODING) + "x-unknown"},
    };
    for (const auto& c : cases) {
        ZipEntries parts = workbook_parts(layout);
        for (auto& [name, content] : parts) {
            // The other parts stay as the fixture wrote them, so one workbook may mix encodings
            // and each part is judged by its own declaration.
            if (name == c.part) content = c.bytes(body_of(content));
        }
        std::vector<XlsxRow> rows;
        std::vector<std::string> names;
        EXPECT_EQ(error_of([&] {
                      auto book = XlsxWorkbook::from_bytes(zip_bytes(parts));
                      names = book.sheet_names();
                      rows = book.read_active_rows();
                  }),
                  c.error)
            << c.name;
        // After a refusal the rows were never filled in, and the names may or may not have been,
        // depending on the part that failed.
        if (c.error != read_right) continue;
        EXPECT_EQ(names, std::vector<std::string>{"Ёлки"}) << c.name;
        EXPECT_EQ(rows, (std::vector<XlsxRow>{row(1, {{0, std::string("Ёлка")}, {1, std::string("Ёж")}})})) << c.name;
    }
    EXPECT_EQ(std::string(XLSX_UNKNOWN_ENCODING), "файл Excel записан в неизвестной кодировке: ");
}

TEST(XlsxReader, OpensFilesFromDisk) {
    TempDir dir;
    BookLayout layout;
    layout.sheets = {{"S", "<row r=\"1\"><c r=\"A1\"><v>5</v></c></row>"}};
    write_workbook(dir / "book.xlsx", layout);
    EXPECT_EQ(XlsxWorkbook::open(dir / "book.xlsx").read_active_rows(),
              (std::vector<XlsxRow>{row(1, {{0, std::int64_t{5}}})}));
    // Opening alone must fail here and in the next two cases; no rows are asked for.
    EXPECT_EQ(error_of([&] { XlsxWorkbook::open(dir / "missing.xlsx"); }), "файл не найден");
    std::filesystem::create_directory(dir / "folder.xlsx");
    // A folder exists but cannot be read as a file. It has its own message, which ends with the
    // full path.
    EXPECT_EQ(error_of([&] { XlsxWorkbook::open(dir / "folder.xlsx"); }),
              "это не обычный файл: на месте файла находится папка: " + (dir / "folder.xlsx").string());
    write_file(dir / "text.xlsx", "not a workbook");
    // A file that can be read but is no archive gets the same message as damaged bytes in memory.
    EXPECT_EQ(error_of([&] { XlsxWorkbook::open(dir / "text.xlsx"); }), XLSX_DAMAGED);
}

}  // namespace
}  // namespace sms_app
