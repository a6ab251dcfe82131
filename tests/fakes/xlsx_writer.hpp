// Writes small xlsx/xlsm packages for tests and benchmarks.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sms_app::xlsx_fixture {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, content

struct SheetLayout {
    std::string name;
    std::string sheet_data;  // the content of <sheetData>
    std::string dimension = {};  // the area the sheet records for itself ("A1:B9"); none when empty
};

struct BookLayout {
    std::vector<SheetLayout> sheets;
    std::size_t active = 0;
    std::vector<std::string> shared_strings;  // no shared strings part when empty
    std::string styles;                        // the whole styles part; none when empty
    bool macro_enabled = false;                // xlsm content type
    bool date1904 = false;
};

// The parts of a workbook: content types, package and workbook relationships,
// workbook, sheets, shared strings and styles.
ZipEntries workbook_parts(const BookLayout& layout);

// Writes the entries as a zip archive (deflated) and returns its bytes.
void write_zip(const std::filesystem::path& path, const ZipEntries& entries);
std::string zip_bytes(const ZipEntries& entries);

// A whole workbook file in one step.
void write_workbook(const std::filesystem::path& path, const BookLayout& layout);

// XML text with &, <, > and quotes escaped.
std::string xml_escape(const std::string& text);

// UTF-8 text in the encoding iconv calls `code`.
std::string to_encoding(const char* code, const std::string& utf8);

// An XML part whose declaration names `declared`, its text written in the
// encoding iconv calls `code`; the part's own declaration is replaced.
// `lead` goes in front of the declaration as it is.
std::string declared_part(const std::string& xml, const std::string& declared, const char* code,
                          const std::string& lead = "");

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace sms_app::xlsx_fixture
