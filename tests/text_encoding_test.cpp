/*
 * Checks conversion to UTF-8, both of whole texts and piece by piece. A whole text is converted
 * completely or refused; the piecewise converter reports how many bytes it used, and the caller
 * passes the rest again.
 */
#include "sms_app/text_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sms_app {
namespace {

TEST(TextEncoding, WholeTextIsConvertedOrRefused) {
    const struct {
        const char* encoding;
        std::string bytes;
        std::optional<std::string> expected;
    } cases[] = {
        {"CP1251", "\xCF\xF0\xE8\xE2\xE5\xF2 \xB8", "Привет ё"},
        {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        {"CP1251", "", ""},
        {"CP1251", "a\x98" "b", std::nullopt},             // no character of Windows-1251
        {"UTF-16LE", std::string("\x3F\x04\x40", 3), std::nullopt},  // the last character cut short
        {"x-unknown", "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        EXPECT_EQ(to_utf8(c.encoding, c.bytes), c.expected);
    }
}

TEST(TextEncoding, ACharacterSplitBetweenPiecesIsJoined) {
    Utf8Converter converter("UTF-16LE");
    std::string out;
    // "пр": the second character's bytes come in two pieces.
    EXPECT_EQ(converter.convert(std::string("\x3F\x04\x40", 3), out), 2u);
    EXPECT_EQ(out, "п");
    // In UTF-16LE "р" is 40 04. The first call used 2 of its 3 bytes, so the leftover 40 is sent
    // again here, now with its second half.
    EXPECT_EQ(converter.convert(std::string("\x40\x04", 2), out), 2u);
    EXPECT_TRUE(converter.finish(out));
    EXPECT_EQ(out, "пр");
    EXPECT_THROW(Utf8Converter("x-unknown"), UnknownEncoding);
    std::string none;
    // Bytes that are no character give nullopt, unlike a cut-off character, which is merely left
    // unused.
    EXPECT_EQ(Utf8Converter("CP1251").convert("\x98", none), std::nullopt);
}

}  // namespace
}  // namespace sms_app
