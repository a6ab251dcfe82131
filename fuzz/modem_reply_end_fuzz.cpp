// When the reply to an AT command is complete: the chunk-by-chunk watch must
// agree with a judgement of the whole buffer at every chunk's end, and the
// unsolicited-line form must not depend on white space around the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sms_app/modem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole-buffer judgement at each chunk end is quadratic; short inputs
    // find the same faults.
    if (size < 1 || size > 4096) return 0;
    const bool prompt = data[0] & 1;
    const std::size_t step = 1 + (data[0] >> 1);
    const std::string_view buffer(reinterpret_cast<const char*>(data) + 1, size - 1);

    sms_app::ReplyWatch watch(prompt);
    for (std::size_t end = 0; end < buffer.size();) {
        const std::size_t added = std::min(step, buffer.size() - end);
        end += added;
        const std::optional<std::size_t> length = watch.complete(buffer.substr(0, end), added);
        if (length != sms_app::final_reply_length(buffer.substr(0, end), prompt)) std::abort();
        if (length) {
            if (*length == 0 || *length > end) std::abort();
            break;
        }
    }

    std::size_t start = 0;
    for (std::size_t i = 0; i <= buffer.size(); ++i) {
        if (i < buffer.size() && buffer[i] != '\n') continue;
        const std::string line(buffer.substr(start, i - start));
        if (sms_app::is_unsolicited_line(line) != sms_app::is_unsolicited_line(" \t" + line + "\r")) std::abort();
        start = i + 1;
    }
    return 0;
}
