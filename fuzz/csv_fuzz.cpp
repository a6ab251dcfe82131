// The CSV import end to end (decoding, dialect detection, records, rows), and
// the record reader with a dialect taken from the first byte.
#include "sms_app/csv.hpp"
#include "sms_app/importers.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto result = sms_app::_load_csv_bytes(bytes);
        for (const auto& r : result.recipients) {
            if (r.phone.empty()) __builtin_trap();
        }
    } catch (const std::runtime_error&) {
        // undecodable text or a value beyond the reader's limit
    }

    if (size == 0) return 0;
    sms_app::CsvDialect dialect;
    const std::uint8_t flags = data[0];
    dialect.delimiter = ",;\t|"[flags & 3];
    if (flags & 4) dialect.quotechar.reset();
    dialect.doublequote = (flags & 8) == 0;
    dialect.skipinitialspace = (flags & 16) != 0;
    const std::string text = bytes.substr(1);
    try {
        (void)sms_app::read_csv_records(sms_app::split_csv_lines(text), dialect);
        (void)sms_app::read_csv_record(text, dialect);
    } catch (const sms_app::CsvError&) {
    }
    (void)sms_app::sniff_csv_dialect(text);
    return 0;
}
