// A raw TCP server on 127.0.0.1 (ephemeral port) for HTTP client tests that
// need the exact request bytes or a reply that an HTTP library would not
// send: one connection at a time, each answered by the next scripted action.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sms_app::testing {

struct RawAction {
    enum class Kind {
        send,        // write `bytes`, then close
        silent,      // read the request, never answer (until the server stops)
        drip,        // write the first `head` bytes, then one byte per `interval`
        close_now,   // close without answering
    };
    Kind kind = Kind::send;
    std::string bytes;
    std::chrono::milliseconds interval{100};
    std::size_t head = 0;

    static RawAction reply(std::string bytes) { return {Kind::send, std::move(bytes), {}, 0}; }
    // A complete HTTP/1.1 reply with Content-Length.
    static RawAction http(int status, const std::string& body, const std::string& extra_headers = "");
    static RawAction silent() { return {Kind::silent, {}, {}, 0}; }
    static RawAction drip(std::string bytes, std::chrono::milliseconds interval, std::size_t head = 0) {
        return {Kind::drip, std::move(bytes), interval, head};
    }
    static RawAction close_now() { return {Kind::close_now, {}, {}, 0}; }
};

class RawHttpServer {
public:
    RawHttpServer();
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return _port; }
    std::string url(const std::string& path = "/") const;

    // Actions for the coming connections, in order; once they are used up,
    // connections get an empty 200 reply.
    void push(RawAction action);
    // Raw request texts (head and body) received so far.
    std::vector<std::string> requests() const;

private:
    void _serve();
    void _handle(int client, const RawAction& action);

    int _listener = -1;
    int _port = 0;
    std::thread _thread;
    std::atomic<bool> _stopping{false};
    mutable std::mutex _mutex;
    std::condition_variable _stop_cv;
    std::deque<RawAction> _actions;
    std::vector<std::string> _requests;
};

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
int closed_loopback_port();

}  // namespace sms_app::testing
