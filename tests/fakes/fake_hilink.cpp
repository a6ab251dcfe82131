/*
 * Runs a real HTTP server on a local port and answers GET and POST on any path through one shared
 * function. That function copies the request into a record, calls the test's hook, picks a reply
 * and then delivers it whole, late, cut off or byte by byte, as its mode says. A reply comes from
 * the test's handler first, then from the built-in session counter, then from the script for that
 * method and path. Requests are served on the server's threads, so scripts, records and counters
 * are shared under _mutex. _stopping_cv releases the replies that hold a connection open when the
 * fake is destroyed.
 */
#include "tests/fakes/fake_hilink.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <stdexcept>

namespace sms_app::testing {

namespace {

// Answered by a built-in counter until a test scripts this path itself.
constexpr const char* SESSION_PATH = "/api/webserver/SesTokInfo";

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal gets only the start of b and would read past
    // its end. The casts are needed since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The first match wins. A header sent with an empty value gives an empty string, not nullopt.
std::optional<std::string> HiLinkRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> HiLinkRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& [key, value] : headers) {
        // The REMOTE_ and LOCAL_ entries are added by the server library to describe the
        // connection; the client did not send them.
        if (iequals(key, "Host") || iequals(key, "Content-Length") || key.starts_with("REMOTE_") ||
            key.starts_with("LOCAL_")) {
            continue;
        }
        names.push_back(key);
    }
    return names;
}

HiLinkReply HiLinkReply::xml(std::string body) {
    HiLinkReply reply;
    reply.body = std::move(body);
    return reply;
}

HiLinkReply HiLinkReply::ok() { return xml("<response>OK</response>"); }

// The HTTP status stays 200, so the failure can be seen only in the body: error("100005") holds
// <code>100005</code>.
HiLinkReply HiLinkReply::error(const std::string& code) {
    return xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<error>\n<code>" + code + "</code>\n<message></message>\n</error>\n");
}

HiLinkReply HiLinkReply::http_status(int status) {
    HiLinkReply reply;
    reply.status = status;
    // The body reports success whatever the status is, so only the status tells the driver of a
    // failure.
    reply.body = "<response>OK</response>";
    return reply;
}

HiLinkReply HiLinkReply::with_mode(Mode mode, std::string body) {
    HiLinkReply reply;
    reply.mode = mode;
    reply.body = std::move(body);
    return reply;
}

// Works on temporaries, as in HiLinkReply::ok().with_header(name, value). It returns a reference
// to that same temporary, so the result must be stored or passed by value within the same
// expression.
HiLinkReply&& HiLinkReply::with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

FakeHiLink::FakeHiLink() : _server(std::make_unique<httplib::Server>()) {
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        HiLinkRequest record;
        record.method = request.method;
        record.path = request.path;
        record.body = request.body;
        for (const auto& [key, value] : request.headers) record.headers.emplace_back(key, value);
        std::function<void(const HiLinkRequest&)> hook;
        {
            std::lock_guard guard(_mutex);
            _requests.push_back(record);
            // Copied so that the hook runs without the lock and may call requests() or script().
            // The request is already recorded by then, so the hook finds it there.
            hook = _hook;
        }
        if (hook) hook(record);
        const HiLinkReply reply = _next_reply(record);
        response.status = reply.status;
        // Into the map, not through set_header: newer cpp-httplib (0.18 on
        // Debian 13) drops a value with a control character there, and the
        // tests of the driver's refusal need the modem to send one.
        for (const auto& [key, value] : reply.headers) response.headers.emplace(key, value);
        switch (reply.mode) {
            case HiLinkReply::Mode::normal:
                response.set_content(reply.body, "text/xml");
                break;
            case HiLinkReply::Mode::silent: {
                std::unique_lock lock(_mutex);
                // Holds the request for 60 seconds or until the destructor sets _stopping; only
                // then does the handler finish with the body.
                _stopping_cv.wait_for(lock, std::chrono::seconds(60), [this] { return _stopping; });
                response.set_content(reply.body, "text/xml");
                break;
            }
            case HiLinkReply::Mode::close_mid_reply: {
                // The provider runs after this function has returned and reply is gone, so it
                // needs its own copy of the body.
                const std::string body = reply.body;
                response.set_content_provider(body.size(), "text/xml",
                                              [body](size_t offset, size_t, httplib::DataSink& sink) {
                                                  // For the 23 bytes of "<response>OK</response>" the
                                                  // client is promised 23 and gets 11 before the
                                                  // connection closes.
                                                  if (offset == 0) sink.write(body.data(), body.size() / 2);
                                                  return false;  // drops the connection
                                              });
                break;
            }
            case HiLinkReply::Mode::drip: {
                const std::string body = reply.body;
                response.set_content_provider(
                    body.size() * 1000, "text/xml", [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                        std::unique_lock lock(_mutex);
                        if (_stopping_cv.wait_for(lock, std::chrono::milliseconds(100), [this] { return _stopping; })) {
                            return false;
                        }
                        // Released before the write, so that a slow client does not keep other
                        // requests and the test waiting for _mutex.
                        lock.unlock();
                        // The offset wraps round, so the body is repeated: with 23 bytes, offset
                        // 23 sends the first one again.
                        sink.write(&body[offset % body.size()], 1);
                        return true;
                    });
                break;
            }
        }
    };
    _server->Get(".*", handle);
    _server->Post(".*", handle);
    // The port is bound before the thread starts, so _port is known to the test as soon as the
    // constructor returns.
    _port = _server->bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("fake modem: cannot bind 127.0.0.1");
    _thread = std::thread([this] { _server->listen_after_bind(); });
    // A limit that also holds on a heavily loaded machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!_server->is_running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!_server->is_running()) throw std::runtime_error("fake modem: server did not start");
}

FakeHiLink::~FakeHiLink() {
    {
        std::lock_guard guard(_mutex);
        // Must come before the server is stopped and joined: a silent reply would otherwise hold
        // up the join for as long as its wait lasts.
        _stopping = true;
    }
    _stopping_cv.notify_all();
    _server->stop();
    if (_thread.joinable()) _thread.join();
}

std::string FakeHiLink::base_url() const { return "http://" + address(); }

std::string FakeHiLink::address() const { return "127.0.0.1:" + std::to_string(_port); }

void FakeHiLink::script(const std::string& method, const std::string& path, std::vector<HiLinkReply> replies) {
    std::lock_guard guard(_mutex);
    // Stays set from then on, so the built-in session replies do not come back for this object.
    if (method == "GET" && path == SESSION_PATH) _session_scripted = true;
    _scripts[{method, path}] = std::move(replies);
    // A new script starts at its first reply, even if the old one for this path was partly used.
    _served[{method, path}] = 0;
}

void FakeHiLink::reply(const std::string& method, const std::string& path, HiLinkReply reply) {
    script(method, path, {std::move(reply)});
}

// Each path gets a single repeating reply, and a test can override one of them afterwards with
// reply() or script(). The session path is left alone, so its counter keeps working.
void FakeHiLink::script_working_modem() {
    reply("GET", "/api/monitoring/status",
          HiLinkReply::xml("<response><ConnectionStatus>901</ConnectionStatus><SignalStrength></SignalStrength>"
                         "<SignalIcon>4</SignalIcon><CurrentNetworkType>19</CurrentNetworkType>"
                         "<ServiceStatus>2</ServiceStatus><SimStatus>1</SimStatus><maxsignal>5</maxsignal>"
                         "</response>"));
    reply("GET", "/api/pin/status", HiLinkReply::xml("<response><SimState>257</SimState></response>"));
    reply("GET", "/api/device/information",
          HiLinkReply::xml("<response><DeviceName>E3372</DeviceName><ProductFamily>LTE</ProductFamily></response>"));
    reply("POST", "/api/sms/send-sms", HiLinkReply::ok());
    // A fixed answer: it names the same number whatever was sent before.
    reply("GET", "/api/sms/send-status",
          HiLinkReply::xml("<response><TotalCount>1</TotalCount><CurIndex>0</CurIndex><Phone></Phone>"
                         "<SucPhone>+70001234567</SucPhone><FailPhone></FailPhone></response>"));
}

void FakeHiLink::on_request(std::function<void(const HiLinkRequest&)> hook) {
    std::lock_guard guard(_mutex);
    _hook = std::move(hook);
}

void FakeHiLink::set_handler(Handler handler) {
    std::lock_guard guard(_mutex);
    _handler = std::move(handler);
}

HiLinkReply FakeHiLink::_next_reply(const HiLinkRequest& request) {
    Handler handler;
    {
        std::lock_guard guard(_mutex);
        handler = _handler;
    }
    // Called without the lock. A reply from here uses up no scripted reply and counts no session.
    if (handler)
        if (auto reply = handler(request)) return std::move(*reply);
    const std::string& method = request.method;
    const std::string& path = request.path;
    std::lock_guard guard(_mutex);
    if (method == "GET" && path == SESSION_PATH && !_session_scripted) {
        ++_sessions;
        const std::string n = std::to_string(_sessions);
        return HiLinkReply::xml("<response><SesInfo>SessionID=s" + n + "</SesInfo><TokInfo>tok" + n +
                              "</TokInfo></response>");
    }
    const auto it = _scripts.find({method, path});
    // An empty list of replies is treated like a path without a script.
    if (it == _scripts.end() || it->second.empty()) {
        HiLinkReply missing;
        missing.status = 404;
        missing.body = "not found";
        return missing;
    }
    std::size_t& served = _served[{method, path}];
    // With two replies, the requests get numbers 0, 1, 1, 1 and so on: the index stops at the last
    // one.
    const HiLinkReply reply = it->second[std::min(served, it->second.size() - 1)];
    ++served;
    return reply;
}

std::vector<HiLinkRequest> FakeHiLink::requests() const {
    std::lock_guard guard(_mutex);
    return _requests;
}

// Compares the path alone, so GET and POST requests to it come back together, in order of arrival.
std::vector<HiLinkRequest> FakeHiLink::requests(const std::string& path) const {
    std::vector<HiLinkRequest> matching;
    for (auto& request : requests()) {
        if (request.path == path) matching.push_back(std::move(request));
    }
    return matching;
}

std::size_t FakeHiLink::count(const std::string& path) const { return requests(path).size(); }

// Clears the record only. Scripts go on from where they were and the session count is kept.
void FakeHiLink::clear_requests() {
    std::lock_guard guard(_mutex);
    _requests.clear();
}

// Counts built-in session replies only, not those from a script or a handler.
int FakeHiLink::sessions_opened() const {
    std::lock_guard guard(_mutex);
    return _sessions;
}

}  // namespace sms_app::testing
