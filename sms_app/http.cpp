/*
 * Carries out one blocking HTTP exchange through libcurl and reports it as a Response or an
 * exception. `perform` checks the request, sets up the easy handle and a Transfer, and passes the
 * handle to `run_transfer`, which drives it until it ends. Meanwhile the header, body and progress
 * callbacks write into that Transfer: reply data, the time of the last activity, and a flag for
 * their reason to stop. `perform` reads those flags before libcurl's own code, which says only
 * that a callback aborted. The callbacks run on the caller's thread, so Transfer needs no lock.
 */
#include "sms_app/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

namespace sms_app::http {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// On failure curl_slist_append returns null and leaves the old list intact, so `list` gives up
// ownership only after the check. For a non-empty list the returned head is the old one: reset
// without release would free the list just extended.
void append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list.release();
    list.reset(grown);
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Compared unsigned, so bytes from 0x80 up, as in UTF-8 text, pass even where char is
        // signed. CR and LF are caught here; in a header value they would start a new header line.
        return u < 0x20 || u == 0x7F;
    });
}

// Visible ASCII minus the separators HTTP bars from header names; a colon, for one, would end the
// name early.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads as many characters from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// The result is a view into the caller's buffer. It also drops the line end libcurl leaves on a
// header: " a b\r\n" gives "a b".
std::string_view trim_blanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string seconds_text(double seconds) {
    char buffer[32];
    // %g drops trailing zeros: 8.0 reads "8", 2.5 reads "2.5".
    std::snprintf(buffer, sizeof buffer, "%g", seconds);
    return buffer;
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
    // Borrowed; valid because `perform` blocks until the transfer is over.
    const Request* request = nullptr;
    Response response;
    // Runs on across interim replies; a new status line does not reset it.
    std::size_t header_bytes = 0;
    bool body_too_long = false;
    bool headers_too_long = false;
    bool idle_timed_out = false;
    bool head_complete = false;
    Clock::duration idle_limit{};
    Clock::time_point last_activity{};
    // Byte counts at the previous progress call; a difference in either direction counts as
    // activity.
    curl_off_t seen_down = 0;
    curl_off_t seen_up = 0;
    bool seen_connect = false;
    CURL* handle = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // Tested before appending, so the stored body never exceeds the limit. With max_body 10 and 8
    // bytes held, a chunk of 2 is taken and one of 3 aborts.
    if (transfer->response.body.size() + length > transfer->request->max_body) {
        transfer->body_too_long = true;
        return 0;  // makes libcurl abort the transfer
    }
    transfer->response.body.append(data, length);
    transfer->last_activity = Clock::now();
    return length;
}

// libcurl hands over one whole header line per call, the status line and the closing blank line
// included. Returning anything but `length` aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->header_bytes += length;
    if (transfer->header_bytes > MAX_HEADER_BYTES) {
        transfer->headers_too_long = true;
        return 0;
    }
    transfer->last_activity = Clock::now();
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new reply begins (an interim 1xx reply may come first): only the
        // final reply's headers count.
        transfer->response.header.reset();
        transfer->head_complete = false;
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        transfer->head_complete = true;
        return length;
    }
    const std::string& wanted = transfer->request->reply_header;
    if (wanted.empty()) return length;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    if (iequals(trim_blanks(line.substr(0, colon)), wanted)) {
        transfer->response.header = std::string(trim_blanks(line.substr(colon + 1)));
    }
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    if (!transfer->seen_connect) {
        curl_off_t connect_time = 0;
        // The connect time stays 0 until the connection is made, so the idle clock cannot run out
        // before then.
        if (curl_easy_getinfo(transfer->handle, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK &&
            connect_time > 0) {
            // The wait for reply data starts once the connection stands; the
            // connection attempt has its own limit.
            transfer->seen_connect = true;
            transfer->last_activity = now;
        }
    }
    if (down != transfer->seen_down || up != transfer->seen_up) {
        transfer->seen_down = down;
        transfer->seen_up = up;
        transfer->last_activity = now;
    }
    // With a limit of 8 s and the last activity at 3 s, the first call after 11 s ends the
    // transfer; a non-zero return tells libcurl to abort.
    if (transfer->seen_connect && now - transfer->last_activity > transfer->idle_limit) {
        transfer->idle_timed_out = true;
        return 1;
    }
    return 0;
}

void check(CURLcode code) {
    // Kept apart from TransportError so that lack of memory is not reported as a network failure.
    if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (code != CURLE_OK) {
        throw TransportError(std::string("libcurl: ") + curl_easy_strerror(code));
    }
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects: 1L rather than 1, a cast to curl_off_t for the _LARGE options. Taking `value` by copy
// turns arrays and functions into pointers.
template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    check(curl_easy_setopt(handle, option, value));
}

// Runs the transfer, waking at least every 20 ms so that the progress
// callback can end a transfer that went idle for its time-out on time (in
// curl_easy_perform it runs only about once a second while idle).
CURLcode run_transfer(CURL* handle) {
    Multi multi(curl_multi_init());
    if (!multi) throw TransportError("libcurl не создал соединение");
    if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
        throw TransportError("libcurl не создал соединение");
    }
    // Declared after `multi`, hence destroyed before it: the easy handle is detached on every way
    // out, exceptions included, before the multi handle is cleaned up.
    struct Detach {
        CURLM* multi;
        CURL* handle;
        ~Detach() { curl_multi_remove_handle(multi, handle); }
    } detach{multi.get(), handle};
    int running = 1;
    for (;;) {
        // Does not wait. A failed transfer also brings `running` to 0 with CURLM_OK; its own
        // result comes from the message queue below.
        CURLMcode code = curl_multi_perform(multi.get(), &running);
        if (code == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
        if (code != CURLM_OK) throw TransportError(std::string("libcurl: ") + curl_multi_strerror(code));
        if (running == 0) break;
        code = curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
        if (code != CURLM_OK) throw TransportError(std::string("libcurl: ") + curl_multi_strerror(code));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        // The result is copied out before Detach runs, since removing the handle invalidates the
        // message.
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) return message->data.result;
    }
    throw TransportError("libcurl: передача не завершилась");
}

}  // namespace

void global_init() {
    static std::once_flag once;
    // If the initialisation throws, the flag stays unset and the next call tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError("libcurl не удалось инициализировать");
        }
    });
}

Response perform(const Request& request) {
    if (!request.url.starts_with("http://") && !request.url.starts_with("https://")) {
        throw std::invalid_argument("only http and https addresses are supported");
    }
    if (has_control(request.url)) throw std::invalid_argument("control character in URL");
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
            throw std::invalid_argument("invalid header name");
        }
        if (has_control(value)) throw std::invalid_argument("control character in header value");
    }
    // Written as a negation so that NaN, for which each comparison is false, is refused too.
    if (!(request.timeout > 0) || !std::isfinite(request.timeout)) {
        throw std::invalid_argument("time-out must be a positive number of seconds");
    }
    const double total = request.total_timeout.value_or(2 * request.timeout);
    if (!(total > 0) || !std::isfinite(total)) {
        throw std::invalid_argument("total time-out must be a positive number of seconds");
    }
    global_init();

    Easy easy(curl_easy_init());
    if (!easy) throw TransportError("libcurl не создал соединение");
    CURL* handle = easy.get();

    Transfer transfer;
    transfer.request = &request;
    transfer.handle = handle;
    const auto idle = std::chrono::duration<double>(request.timeout);
    transfer.idle_limit = std::chrono::duration_cast<Clock::duration>(idle);
    transfer.last_activity = Clock::now();
    // At least 1, because libcurl takes 0 as its default connect limit, not as no wait: 0.0002 s
    // rounds to 0 and becomes 1 ms, 8 s gives 8000.
    const long timeout_ms = std::max(1L, std::lround(request.timeout * 1000.0));

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way to send a header with an empty value.
        append(headers, value.empty() ? name + ";" : name + ": " + value);
    }
    // Without this libcurl announces larger POST bodies with "Expect:
    // 100-continue" and stalls waiting for an interim reply.
    if (request.body) append(headers, "Expect:");
    // An explicit Accept is the caller's; otherwise send none rather than */*.
    const bool has_accept = std::any_of(request.headers.begin(), request.headers.end(),
                                        [](const auto& h) { return iequals(h.first, "Accept"); });
    // A name with a colon and nothing after it makes libcurl leave out the header it would add
    // itself.
    if (!has_accept) append(headers, "Accept:");

    char error_text[CURL_ERROR_SIZE] = {};
    set(handle, CURLOPT_ERRORBUFFER, error_text);
    set(handle, CURLOPT_URL, request.url.c_str());
    set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    set(handle, CURLOPT_NOSIGNAL, 1L);
    // No proxy from the environment may carry modem traffic elsewhere.
    set(handle, CURLOPT_PROXY, "");
    set(handle, CURLOPT_NOPROXY, "*");
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // A reused connection that died makes libcurl resend the request, and a
    // resent send is a second SMS: every request gets its own connection.
    set(handle, CURLOPT_FRESH_CONNECT, 1L);
    set(handle, CURLOPT_FORBID_REUSE, 1L);
    set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    set(handle, CURLOPT_TIMEOUT_MS, std::max(1L, std::lround(total * 1000.0)));
    set(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    set(handle, CURLOPT_HTTPHEADER, headers.get());
    set(handle, CURLOPT_WRITEFUNCTION, on_body);
    set(handle, CURLOPT_WRITEDATA, &transfer);
    set(handle, CURLOPT_HEADERFUNCTION, on_header);
    set(handle, CURLOPT_HEADERDATA, &transfer);
    set(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(handle, CURLOPT_XFERINFODATA, &transfer);
    set(handle, CURLOPT_NOPROGRESS, 0L);
    // libcurl does not copy POSTFIELDS, so the body must stay unchanged until the transfer ends.
    // The explicit size lets it hold zero bytes.
    if (request.body) {
        set(handle, CURLOPT_POST, 1L);
        set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        set(handle, CURLOPT_POSTFIELDS, request.body->data());
    } else {
        set(handle, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = run_transfer(handle);
    if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    // CURLE_FILESIZE_EXCEEDED covers a reply whose announced length is already over the limit; the
    // flag covers one that outgrows it while arriving.
    if (transfer.body_too_long || code == CURLE_FILESIZE_EXCEEDED) {
        throw TransportError("ответ модема длиннее " + std::to_string(request.max_body) + " байт");
    }
    if (transfer.headers_too_long) {
        throw TransportError("заголовки ответа модема длиннее " + std::to_string(MAX_HEADER_BYTES) +
                             " байт");
    }
    if (transfer.idle_timed_out) {
        throw TransportError("нет данных от модема дольше " + seconds_text(request.timeout) + " с");
    }
    if (code != CURLE_OK) {
        // The buffer started empty, so a first character shows that libcurl wrote a detailed
        // message; otherwise its general text serves.
        std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        throw TransportError(description);
    }
    if (!transfer.head_complete) throw TransportError("ответ модема оборван");
    long status = 0;
    check(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status));
    transfer.response.status = status;
    // Redirects are not followed, so a 302 is returned to the caller as a Response, while a 404
    // throws.
    if (status >= 400) throw TransportError("HTTP " + std::to_string(status));
    // A member is not moved implicitly on return; without std::move the body would be copied.
    return std::move(transfer.response);
}

}  // namespace sms_app::http
