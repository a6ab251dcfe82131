// The workbook reader over arbitrary bytes, and the import of the rows it gives.
#include "sms_app/importers.hpp"
#include "sms_app/xlsx.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        // A small cap keeps a compressed bomb inside the fuzzer's memory limit.
        auto book = sms_app::XlsxWorkbook::from_bytes(std::string(reinterpret_cast<const char*>(data), size), 4u << 20);
        (void)book.active_sheet();
        const auto rows = book.read_active_rows();
        (void)sms_app::_clean_sheet_rows(rows);
    } catch (const sms_app::XlsxError&) {
    }
    return 0;
}
