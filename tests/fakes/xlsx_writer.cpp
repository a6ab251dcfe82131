/*
 * Builds small Excel workbooks from a layout, so tests can read files with exactly the XML they
 * need. workbook_parts() turns the layout into named XML parts, and write_zip() packs such parts
 * into an archive; write_workbook() joins the two steps. A test can change the list of parts in
 * between, for example by putting in one made with declared_part(), to get an unusual book.
 * zip_bytes() goes through a temporary file to give the archive as a string. Failures to convert,
 * pack or write are thrown as runtime_error.
 */
#include "tests/fakes/xlsx_writer.hpp"

#include <iconv.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/fakes/temp_dir.hpp"

namespace sms_app::xlsx_fixture {

// Working byte by byte is right for UTF-8, since the bytes of a multi-byte character never equal
// these ASCII signs. The apostrophe stays as it is, which is enough for text and for the
// double-quoted attributes written here.
std::string xml_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string to_encoding(const char* code, const std::string& utf8) {
    const iconv_t cd = iconv_open(code, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("no conversion to ") + code);
    // Four bytes for each input byte, plus 16 for extras such as a byte order mark. "AB" gets 24
    // bytes; as UTF-16LE it fills 4, leaving `out_left` at 20, so the final resize keeps 24 - 20 =
    // 4.
    std::string out(utf8.size() * 4 + 16, '\0');
    // iconv() takes a non-const pointer but does not write to the input text.
    char* in = const_cast<char*>(utf8.data());
    std::size_t in_left = utf8.size();
    char* dst = out.data();
    std::size_t out_left = out.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    // Closed before the result is tested, so the throw below does not leak the descriptor.
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error(std::string("not all text has a form in ") + code);
    out.resize(out.size() - out_left);
    return out;
}

// `declared` is just the name written into the XML, while `code` decides the real bytes, so the
// two can be made to disagree. `lead` goes in front unconverted, which suits a byte order mark.
std::string declared_part(const std::string& xml, const std::string& declared, const char* code,
                          const std::string& lead) {
    std::string body = xml;
    // An existing declaration is dropped first, because XML allows one at most and it must come at
    // the very start.
    if (body.starts_with("<?xml")) body.erase(0, body.find("?>") + 2);
    return lead + to_encoding(code, "<?xml version=\"1.0\" encoding=\"" + declared + "\" standalone=\"yes\"?>" + body);
}

ZipEntries workbook_parts(const BookLayout& layout) {
    const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string pkg_rel_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
    ZipEntries parts;

    std::string types = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    types += std::string("<Override PartName=\"/xl/workbook.xml\" ContentType=\"") +
             (layout.macro_enabled ? "application/vnd.ms-excel.sheet.macroEnabled.main+xml"
                                 : "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml") +
             "\"/>";
    // The part names count from 1 and must match those given to the sheets in the loop further
    // down.
    for (std::size_t i = 0; i < layout.sheets.size(); ++i) {
        types += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i + 1) +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    }
    types += "</Types>";
    parts.emplace_back("[Content_Types].xml", types);

    parts.emplace_back("_rels/.rels",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships xmlns=\"" +
                           pkg_rel_ns + "\"><Relationship Id=\"rId1\" Type=\"" + rel_ns +
                           "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");

    std::string workbook = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook xmlns=\"" +
                           main_ns + "\" xmlns:r=\"" + rel_ns + "\">";
    if (layout.date1904) workbook += "<workbookPr date1904=\"1\"/>";
    // `active` counts from 0, so 1 opens the book on its second sheet.
    workbook += "<bookViews><workbookView activeTab=\"" + std::to_string(layout.active) + "\"/></bookViews><sheets>";
    std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships xmlns=\"" +
                       pkg_rel_ns + "\">";
    for (std::size_t i = 0; i < layout.sheets.size(); ++i) {
        // This number ties a sheet's pieces together: the second sheet has sheetId 2 and r:id
        // rId2, and the relationship rId2 leads to worksheets/sheet2.xml, which is relative to
        // xl/.
        const std::string n = std::to_string(i + 1);
        // The name is escaped, but `sheet_data` and `dimension` below go in as raw XML, so the
        // layout has to supply them ready-made.
        workbook += "<sheet name=\"" + xml_escape(layout.sheets[i].name) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n +
                    "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel_ns + "/worksheet\" Target=\"worksheets/sheet" + n +
                ".xml\"/>";
        const std::string& area = layout.sheets[i].dimension;
        // Without an area the whole element is left out, giving a sheet that does not state its
        // size.
        const std::string dimension = area.empty() ? "" : "<dimension ref=\"" + area + "\"/>";
        parts.emplace_back("xl/worksheets/sheet" + n + ".xml",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" +
                               main_ns + "\" xmlns:r=\"" + rel_ns + "\">" + dimension + "<sheetData>" + layout.sheets[i].sheet_data +
                               "</sheetData></worksheet>");
    }
    workbook += "</sheets></workbook>";
    if (!layout.shared_strings.empty()) {
        // The ids rIdS and rIdT end in a letter and so cannot clash with the numbered ids of the
        // sheets.
        rels += "<Relationship Id=\"rIdS\" Type=\"" + rel_ns + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
        std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\"" + main_ns +
                          "\" count=\"" + std::to_string(layout.shared_strings.size()) + "\" uniqueCount=\"" +
                          std::to_string(layout.shared_strings.size()) + "\">";
        // Cells refer to these strings by position from 0, so the order of the layout is kept and
        // repeated strings are not merged. xml:space keeps blanks at either end of a text.
        for (const auto& s : layout.shared_strings) sst += "<si><t xml:space=\"preserve\">" + xml_escape(s) + "</t></si>";
        sst += "</sst>";
        parts.emplace_back("xl/sharedStrings.xml", sst);
    }
    if (!layout.styles.empty()) {
        rels += "<Relationship Id=\"rIdT\" Type=\"" + rel_ns + "/styles\" Target=\"styles.xml\"/>";
        parts.emplace_back("xl/styles.xml", layout.styles);
    }
    rels += "</Relationships>";
    // These two come last because the blocks above still add to `rels`; a part added to the book
    // later needs its relationship before the closing tag.
    parts.emplace_back("xl/workbook.xml", workbook);
    parts.emplace_back("xl/_rels/workbook.xml.rels", rels);
    return parts;
}

// An existing file at `path` is replaced. When a name occurs twice in `entries`, the later content
// wins through ZIP_FL_OVERWRITE.
void write_zip(const std::filesystem::path& path, const ZipEntries& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("zip_open failed");
    // Iterating by reference matters: a copy of the entry would be gone before zip_close() reads
    // its content.
    for (const auto& [name, content] : entries) {
        // libzip copies nothing: the buffers live until zip_close below.
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        if (!source || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            // The archive takes over the source only when adding succeeds; after a failure it must
            // be freed here. A null source is accepted too.
            zip_source_free(source);
            zip_discard(zip);
            throw std::runtime_error("zip_file_add failed");
        }
    }
    if (zip_close(zip) != 0) {
        // A failed zip_close() leaves the archive open, so it still has to be discarded to release
        // it.
        zip_discard(zip);
        throw std::runtime_error("zip_close failed");
    }
}

std::string zip_bytes(const ZipEntries& entries) {
    sms_test::TempDir dir;
    write_zip(dir / "book.zip", entries);
    // The bytes are read into the result before `dir` is destroyed and takes the file with it.
    return read_file(dir / "book.zip");
}

void write_workbook(const std::filesystem::path& path, const BookLayout& layout) {
    write_zip(path, workbook_parts(layout));
}

// A file that cannot be opened gives an empty string and no exception, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // This also catches a failed open, since writing to such a stream leaves it in the failed
    // state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace sms_app::xlsx_fixture
