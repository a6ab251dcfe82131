// A small blocking HTTP client over libcurl for the network modems' web API:
// one request per call on a fresh connection, never through a proxy, with
// explicit time-outs and a bounded reply.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sms_app::http {

// Any failure to get a complete reply with a success status: refused or
// unreachable host, time-out, socket error, a reply that breaks HTTP, an
// over-long reply, or a status of 400 and above. The message describes it.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Largest reply body accepted; the modems' replies are a few kilobytes.
inline constexpr std::size_t DEFAULT_MAX_BODY = 4 * 1024 * 1024;
// Largest total size of the reply's header lines.
inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;

struct Request {
    std::string url;
    // Sent in this order after the lines libcurl writes itself (Host, and
    // Content-Length for a POST).
    std::vector<std::pair<std::string, std::string>> headers;
    // A POST with exactly these bytes when present, else a GET without body.
    std::optional<std::string> body;
    // Seconds. Bounds the connection attempt and every wait for reply data.
    double timeout = 8;
    // Seconds the whole exchange may take; twice `timeout` when not given.
    std::optional<double> total_timeout;
    // Name of one reply header to hand back (compared case-insensitively);
    // empty for none.
    std::string reply_header;
    std::size_t max_body = DEFAULT_MAX_BODY;
};

struct Response {
    long status = 0;
    std::string body;
    // Value of `reply_header` with surrounding blanks removed, when the reply
    // carried it (the last one when it came several times).
    std::optional<std::string> header;
};

// Sends `request` and reads the whole reply. Throws TransportError; throws
// std::invalid_argument for a header that holds a line break or another
// control character, a URL that is not http(s), or a time-out that is not a
// positive number.
Response perform(const Request& request);

// Initialises libcurl once for the process; `perform` calls it too.
void global_init();

}  // namespace sms_app::http
