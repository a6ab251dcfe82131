// Reader of the cell values of an xlsx/xlsm workbook's active sheet, over
// libzip (the package) and pugixml (the small parts); the sheet and the shared
// strings are read by a streaming scanner of our own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sms_app {

// A damaged, truncated, oversized or unreadable workbook, or one in an
// encoding that cannot be read; the message is shown to the operator after
// the file name.
class XlsxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A date and/or time of day as a cell shows it.
struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    bool time_only = false;  // a time of day without a date

    bool operator==(const DateTime&) const = default;
};

// One cell value: absent, text, whole number, floating-point number, boolean,
// date/time.
using CellValue = std::variant<std::monostate, std::string, std::int64_t, double, bool, DateTime>;

struct XlsxCell {
    std::uint32_t column = 0;  // from 0
    CellValue value;

    bool operator==(const XlsxCell&) const = default;
};

// A row of the sheet that holds cells: those with a value, in column order.
struct XlsxRow {
    std::uint32_t number = 0;  // from 1, as in the sheet
    std::vector<XlsxCell> cells;

    bool operator==(const XlsxRow&) const = default;
};

// A cell's value as the streaming reader hands it out: the same kinds as
// CellValue, text as a view that is valid while the row is being visited.
using CellView = std::variant<std::monostate, std::string_view, std::int64_t, double, bool, DateTime>;

struct XlsxCellView {
    std::uint32_t column = 0;  // from 0
    CellView value;
};

// Takes each row as it is read: its number (from 1) and its cells with a
// value, in column order.
using XlsxRowVisitor = std::function<void(std::uint32_t number, const std::vector<XlsxCellView>& cells)>;

// Told how many rows a sheet says it holds, before its first row is visited.
using XlsxExtentVisitor = std::function<void(std::uint32_t rows)>;

CellValue to_cell_value(const CellView& view);

// The most bytes any part of the package may unpack to; sizes recorded in
// the archive are never trusted, bytes are counted as they are read.
inline constexpr std::uint64_t XLSX_PART_LIMIT = 200ull << 20;

inline constexpr std::uint32_t XLSX_MAX_ROWS = 1048576;
inline constexpr std::uint32_t XLSX_MAX_COLUMNS = 16384;

// Error texts.
inline constexpr const char* XLSX_DAMAGED = "файл Excel повреждён или не является книгой XLSX";
// A sheet with a row beyond XLSX_MAX_ROWS (the digit groups kept together by no-break spaces).
inline constexpr const char* XLSX_TOO_LONG = "лист Excel слишком длинный: в нём больше 1\u00a0048\u00a0576 строк";
// A part declared in an encoding the system cannot convert from; the name it declares follows.
inline constexpr const char* XLSX_UNKNOWN_ENCODING = "файл Excel записан в неизвестной кодировке: ";

// The encoding a part is converted from, as the XML declaration at the start
// of `part` (all its bytes) names it; none when the part is read as it is, in
// UTF-8: it has no declaration, names no encoding, or names UTF-8 in any
// letter case. Throws XlsxError (XLSX_DAMAGED) where the reader refuses the
// part for its declaration or for being in UTF-16 or UTF-32.
std::optional<std::string> xlsx_declared_encoding(std::string_view part);

// A workbook opened read-only. Formula cells give the results that the
// spreadsheet program stored with them. Each part is read in the encoding its
// XML declaration names (UTF-8 when it names none); UTF-16 is not read. The
// declaration ends within the part's first KiB, anything in front of it
// counted: a part whose first KiB ends in white space or inside a
// declaration is refused as damaged.
class XlsxWorkbook {
public:
    static XlsxWorkbook open(const std::filesystem::path& path, std::uint64_t part_limit = XLSX_PART_LIMIT);
    // The same over the bytes of a file held in memory.
    static XlsxWorkbook from_bytes(std::string bytes, std::uint64_t part_limit = XLSX_PART_LIMIT);

    XlsxWorkbook(XlsxWorkbook&&) noexcept;
    XlsxWorkbook& operator=(XlsxWorkbook&&) noexcept;
    ~XlsxWorkbook();

    // Names of the worksheets in workbook order, and the active one.
    const std::vector<std::string>& sheet_names() const;
    const std::string& active_sheet() const;

    // Every row of the active sheet that holds a cell, in row order; rows
    // without cells are left out, so a row's `number` is its place. Cells
    // without a value (empty, or a formula without a stored result) are absent.
    std::vector<XlsxRow> read_active_rows();

    // The rows of the active sheet one at a time, in the order the sheet
    // stores them, without collecting them. Each row that holds a cell is
    // visited once per time it is written (a sheet written by hand may hold a
    // row twice, or rows out of order; read_active_rows puts those together).
    // A row's cells are in column order, a column written twice keeping its
    // last value; cells without a value are left out. The sheet is unpacked
    // by a helper thread a little ahead of the scanning (joined before this
    // returns); `visit` runs on the caller's thread.
    // `extent`, when given, hears the last row of the area the sheet records
    // for itself (its <dimension>), held to what the part's size could hold:
    // a hint to make room by, never a limit, and not heard when absent.
    void visit_active_rows(const XlsxRowVisitor& visit, const XlsxExtentVisitor& extent = {});

    struct Impl;

private:
    explicit XlsxWorkbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sms_app
