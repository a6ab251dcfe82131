// A fake HiLink web-API modem on 127.0.0.1 (ephemeral port), scripted per
// test, that records every request it gets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace sms_app::testing {

struct HiLinkRequest {
    std::string method;
    std::string path;
    std::string body;
    // As the server parsed them (sorted by name; Host and the like included).
    std::vector<std::pair<std::string, std::string>> headers;

    // Value of a header, the name compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    // Header names other than Host, Content-Length and the server's own.
    std::vector<std::string> header_names() const;
};

struct HiLinkReply {
    enum class Mode {
        normal,          // status, headers and body
        silent,          // accepts the request and never answers
        close_mid_reply, // announces the body's length, sends half, closes
        drip,            // announces a body and sends one byte every 100 ms
    };

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    Mode mode = Mode::normal;

    static HiLinkReply xml(std::string body);
    static HiLinkReply ok();                          // <response>OK</response>
    static HiLinkReply error(const std::string& code); // an error reply with that code
    static HiLinkReply http_status(int status);
    static HiLinkReply with_mode(Mode mode, std::string body = "<response>OK</response>");
    HiLinkReply&& with_header(std::string name, std::string value) &&;
};

class FakeHiLink {
public:
    FakeHiLink();
    ~FakeHiLink();
    FakeHiLink(const FakeHiLink&) = delete;
    FakeHiLink& operator=(const FakeHiLink&) = delete;

    int port() const { return _port; }
    std::string base_url() const;  // "http://127.0.0.1:PORT"
    std::string address() const;   // "127.0.0.1:PORT"

    // Replies to METHOD PATH, one per request in order; the last repeats.
    // Unscripted paths answer 404. GET /api/webserver/SesTokInfo is scripted
    // from the start: the n-th session open gets SesInfo "SessionID=sn" and
    // TokInfo "tokn".
    void script(const std::string& method, const std::string& path, std::vector<HiLinkReply> replies);
    void reply(const std::string& method, const std::string& path, HiLinkReply reply);

    // Typical replies of a working modem with a ready SIM card.
    void script_working_modem();

    // Runs on the server's thread for every request as it arrives, before
    // its reply is chosen (e.g. to look at files at that moment).
    void on_request(std::function<void(const HiLinkRequest&)> hook);
    // Asked first for every request (on the server's thread); nullopt lets
    // the scripts answer.
    using Handler = std::function<std::optional<HiLinkReply>(const HiLinkRequest& request)>;
    void set_handler(Handler handler);

    std::vector<HiLinkRequest> requests() const;
    std::vector<HiLinkRequest> requests(const std::string& path) const;
    std::size_t count(const std::string& path) const;
    void clear_requests();

    // Session pairs handed out so far.
    int sessions_opened() const;

private:
    HiLinkReply _next_reply(const HiLinkRequest& request);

    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;

    mutable std::mutex _mutex;
    std::condition_variable _stopping_cv;
    bool _stopping = false;
    std::vector<HiLinkRequest> _requests;
    std::map<std::pair<std::string, std::string>, std::vector<HiLinkReply>> _scripts;
    std::map<std::pair<std::string, std::string>, std::size_t> _served;
    int _sessions = 0;
    bool _session_scripted = false;
    std::function<void(const HiLinkRequest&)> _hook;
    Handler _handler;
};

}  // namespace sms_app::testing
