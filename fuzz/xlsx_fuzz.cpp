// The workbook reader over arbitrary bytes, and the import of the rows it
// gives. An input whose first byte is '<' is taken as the XML of a sheet and
// packed (stored, not deflated) into a fixed workbook, so that the sheet
// scanner is reached directly; the same sheet with every element name given a
// prefix, which the scanner can only read event by event, must then give the
// same rows as the plain form, which it may read whole.
#include "sms_app/importers.hpp"
#include "sms_app/xlsx.hpp"

#include <zip.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string stored_zip(const Entries& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* zip = source ? zip_open_from_source(source, ZIP_TRUNCATE, &error) : nullptr;
    zip_error_fini(&error);
    if (!zip) __builtin_trap();
    zip_source_keep(source);
    for (const auto& [name, content] : entries) {
        zip_source_t* part = zip_source_buffer(zip, content.data(), content.size(), 0);
        const zip_int64_t index = zip_file_add(zip, name.c_str(), part, ZIP_FL_OVERWRITE);
        if (index < 0) __builtin_trap();
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(zip) != 0) __builtin_trap();
    std::string bytes;
    zip_stat_t st;
    if (zip_source_stat(source, &st) == 0 && zip_source_open(source) == 0) {
        bytes.resize(st.size);
        if (zip_source_read(source, bytes.data(), st.size) != static_cast<zip_int64_t>(st.size)) __builtin_trap();
        zip_source_close(source);
    }
    zip_source_free(source);
    return bytes;
}

std::string workbook_with_sheet(const std::string& sheet) {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    return stored_zip({
        {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships><Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
         "<Relationship Id=\"rId2\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>"
         "<Relationship Id=\"rId3\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/></Relationships>"},
        {"xl/sharedStrings.xml", "<sst><si><t>phone</t></si><si><t>a&amp;b</t></si><si><t>x_x0041_</t></si></sst>"},
        {"xl/styles.xml", "<styleSheet><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>"},
        {"xl/worksheets/sheet1.xml", sheet},
    });
}

// The sheet with "x:" before every element name that has no prefix yet.
std::string prefixed(const std::string& xml) {
    std::string out;
    for (std::size_t i = 0; i < xml.size(); ++i) {
        out += xml[i];
        if (xml[i] != '<') continue;
        std::size_t name = i + 1;
        if (name < xml.size() && xml[name] == '/') out += xml[++i], ++name;
        std::size_t end = name;
        bool colon = false;
        while (end < xml.size() && xml[end] != ' ' && xml[end] != '>' && xml[end] != '/' && xml[end] != '<' &&
               xml[end] != '\t' && xml[end] != '\n' && xml[end] != '\r') {
            colon |= xml[end] == ':';
            ++end;
        }
        if (end > name && !colon && xml[name] != '!' && xml[name] != '?') out += "x:";
    }
    return out;
}

// Whether every '<' begins a plain tag: an optional '/', a name of name
// characters, then a space, '/' or '>'; no comments, CDATA or instructions.
// Only then does the prefix leave the meaning of the sheet as it was.
bool simple_markup(const std::string& xml) {
    for (std::size_t i = 0; i < xml.size(); ++i) {
        if (xml[i] != '<') continue;
        std::size_t j = i + 1;
        if (j < xml.size() && xml[j] == '/') ++j;
        const std::size_t name = j;
        while (j < xml.size() && (std::isalnum(static_cast<unsigned char>(xml[j])) || xml[j] == '_' || xml[j] == '-' ||
                                  xml[j] == '.' || xml[j] == ':'))
            ++j;
        if (j == name || j == xml.size()) return false;
        const char next = xml[j];
        if (next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '/' && next != '>') return false;
    }
    return true;
}

std::optional<std::vector<sms_app::XlsxRow>> rows_of(const std::string& package) {
    try {
        // A small cap keeps a compressed bomb inside the fuzzer's memory limit.
        auto book = sms_app::XlsxWorkbook::from_bytes(package, 4u << 20);
        (void)book.active_sheet();
        auto rows = book.read_active_rows();
        const sms_app::RecipientImport cleaned = sms_app::_clean_sheet_rows(rows);
        // Rows visited one at a time are the collected rows whenever they
        // come in order, each once; the recorded area is heard at most once,
        // before any row.
        std::vector<sms_app::XlsxRow> visited;
        bool in_order = true;
        int extents = 0;
        book.visit_active_rows(
            [&](std::uint32_t number, const std::vector<sms_app::XlsxCellView>& cells) {
                if (!visited.empty() && number <= visited.back().number) in_order = false;
                sms_app::XlsxRow row{number, {}};
                for (const auto& cell : cells) row.cells.push_back({cell.column, sms_app::to_cell_value(cell.value)});
                visited.push_back(std::move(row));
            },
            [&](std::uint32_t) {
                if (!visited.empty() || ++extents > 1) __builtin_trap();
            });
        if (in_order && visited != rows) __builtin_trap();
        // The import, cleaning while it reads, gives what the collected rows give.
        const sms_app::RecipientImport imported = sms_app::_load_workbook(book);
        if (imported.recipients != cleaned.recipients || imported.errors != cleaned.errors) __builtin_trap();
        return rows;
    } catch (const sms_app::XlsxError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (size == 0 || data[0] != '<') {
        (void)rows_of(bytes);
        return 0;
    }
    const auto plain = rows_of(workbook_with_sheet(bytes));
    if (!simple_markup(bytes)) return 0;
    const auto written_out = rows_of(workbook_with_sheet(prefixed(bytes)));
    if (plain && written_out && *plain != *written_out) __builtin_trap();
    return 0;
}
