// Recipient lists from CSV, xlsx and xlsm files, and the recipient record.
#pragma once

#include "sms_app/xlsx.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace sms_app {

inline constexpr const char* RECIPIENT_WAITING = "Ожидает";
inline constexpr const char* RECIPIENT_NO_REPLY_YET = "\u2014";  // em dash

// One recipient of the mailing list; the mailing rewrites status and confirmation.
struct Recipient {
    std::string phone;  // as normalize_phone returns it
    std::string name;
    std::string status = RECIPIENT_WAITING;
    std::string confirmation = RECIPIENT_NO_REPLY_YET;

    Recipient(std::string phone, std::string name = "", std::string status = RECIPIENT_WAITING,
                       std::string confirmation = RECIPIENT_NO_REPLY_YET);

    bool operator==(const Recipient&) const = default;
};

// What an import gives: the records and the error texts, both in input order.
struct RecipientImport {
    std::vector<Recipient> recipients;
    std::vector<std::string> errors;
};

// Header cells, trimmed and lower-cased, that name the phone and the name column.
inline const std::set<std::string> PHONE_NAMES = {"phone", "tel", "telephone", "mobile",
                                                  "телефон", "номер", "мобильный"};
inline const std::set<std::string> NAME_NAMES = {"name", "recipient", "recipient name",
                                                 "имя", "получатель", "имя получателя"};

// Reads every file, merging the recipients by phone key; a file that cannot be
// read becomes one error text (its name, then error_text's Russian cause) and
// the others are still read. Only regular files are read: a FIFO, a device or
// a socket is refused before it is opened.
RecipientImport load_recipient_files(const std::vector<std::filesystem::path>& paths);
RecipientImport load_recipient_files(const std::vector<std::string>& paths);

// One file, chosen by its extension (.csv, .xlsx, .xlsm). Throws
// std::runtime_error for an unsupported extension, a missing file or a CSV
// file in neither encoding; errors of the file system and of the readers pass
// through.
RecipientImport load_recipients(const std::filesystem::path& path);

// Rows of cells to records and per-row error texts, with header recognition.
RecipientImport _clean_rows(const std::vector<std::vector<CellValue>>& rows);

// The text form of a cell value as the import reads it.
std::string _cell_text(const CellValue& value);

// The import of a CSV file's bytes, and of the rows of a sheet (rows without
// cells left out).
RecipientImport _load_csv_bytes(std::string bytes);
RecipientImport _clean_sheet_rows(const std::vector<XlsxRow>& rows);

// The import of an opened workbook's active sheet: the same as
// _clean_sheet_rows(book.read_active_rows()), without collecting the rows.
RecipientImport _load_workbook(XlsxWorkbook& book);

// The text of a CSV file: UTF-8 (a leading byte-order mark dropped), else
// Windows-1251; throws std::runtime_error when it is neither, or when the
// bytes are no text at all (a NUL byte, a UTF-16 or UTF-32 byte-order mark,
// control codes that only a binary file holds).
std::string _decode_csv_bytes(std::string bytes);

}  // namespace sms_app
