// Text in another character encoding to UTF-8, through the C library's
// iconv: CSV files in Windows-1251, modem replies in a declared character
// set, workbook parts that declare their encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sms_app {

// The system has no converter from the encoding; what() is its name.
class UnknownEncoding : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One conversion from `encoding` to UTF-8, fed piece by piece.
class Utf8Converter {
public:
    // Throws UnknownEncoding, or std::bad_alloc.
    explicit Utf8Converter(const std::string& encoding);
    ~Utf8Converter();
    Utf8Converter(const Utf8Converter&) = delete;
    Utf8Converter& operator=(const Utf8Converter&) = delete;

    // Appends the UTF-8 text of `in` to `out`; the bytes it took, those of a
    // character cut short at the end being left for the next piece. None at
    // a byte that is no character of the encoding.
    std::optional<std::size_t> convert(std::string_view in, std::string& out);
    // Ends the text (a stateful encoding returns to its initial state);
    // false when it cannot.
    bool finish(std::string& out);

private:
    void* _cd;  // iconv_t
};

// The whole `text` in UTF-8; none when the encoding is unknown or the text is
// not in it (a byte that is no character, a character cut short at the end).
std::optional<std::string> to_utf8(const std::string& encoding, std::string_view text);

}  // namespace sms_app
