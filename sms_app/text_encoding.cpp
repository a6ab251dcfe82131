/*
 * Converts text to UTF-8 through one iconv descriptor held for the life of a Utf8Converter. Pieces
 * go through convert in order, with the bytes it did not take put in front of the next piece, and
 * finish ends the text; to_utf8 does all this for a text held whole.
 */
#include "sms_app/text_encoding.hpp"

#include <iconv.h>

#include <cerrno>
#include <new>

namespace sms_app {

namespace {

iconv_t handle(void* cd) { return static_cast<iconv_t>(cd); }

}  // namespace

Utf8Converter::Utf8Converter(const std::string& encoding) : _cd(iconv_open("UTF-8", encoding.c_str())) {
    // iconv_open reports failure as -1, not null. Throwing here skips the destructor, so
    // iconv_close never gets that value.
    if (handle(_cd) != reinterpret_cast<iconv_t>(-1)) return;
    if (errno == ENOMEM) throw std::bad_alloc();
    throw UnknownEncoding(encoding);
}

Utf8Converter::~Utf8Converter() { iconv_close(handle(_cd)); }

std::optional<std::size_t> Utf8Converter::convert(std::string_view in, std::string& out) {
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size();
    while (left > 0) {
        // Four UTF-8 bytes at most for a character of one input byte or more.
        const std::size_t old = out.size();
        // Ten bytes left get 56 bytes of room; the unused part is cut off after the call. E2BIG
        // repeats the loop with fresh room, while EINVAL, a character cut short, ends it.
        out.resize(old + left * 4 + 16);
        char* dst = out.data() + old;
        std::size_t room = out.size() - old;
        const std::size_t done = iconv(handle(_cd), &src, &left, &dst, &room);
        const int error = errno;
        out.resize(out.size() - room);
        if (done != static_cast<std::size_t>(-1) || error == EINVAL) break;
        if (error != E2BIG) return std::nullopt;
    }
    return in.size() - left;
}

bool Utf8Converter::finish(std::string& out) {
    char buffer[64];
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    if (iconv(handle(_cd), nullptr, nullptr, &dst, &room) == static_cast<std::size_t>(-1)) return false;
    out.append(buffer, sizeof buffer - room);
    return true;
}

std::optional<std::string> to_utf8(const std::string& encoding, std::string_view text) {
    std::optional<Utf8Converter> converter;
    try {
        converter.emplace(encoding);
    } catch (const UnknownEncoding&) {
        return std::nullopt;
    }
    std::string out;
    const auto taken = converter->convert(text, out);
    if (!taken || *taken != text.size() || !converter->finish(out)) return std::nullopt;
    return out;
}

}  // namespace sms_app
