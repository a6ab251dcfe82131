/*
 * Plays scripted HTTP replies to a client over plain sockets and keeps the text of what the client
 * sent. The constructor binds and listens, then starts one thread that accepts a connection, takes
 * the next queued action and finishes it before accepting another. The mutex guards the queue and
 * the recorded requests, which the test's thread and the server's thread share; the stop flag is
 * atomic because the loops read it without the lock. Destruction sets that flag, wakes a waiting
 * action and joins the thread before the listener is closed.
 */
#include "tests/fakes/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace sms_app::testing {

namespace {

// The caller owns the returned descriptor. The socket is bound but not yet listening, so
// connections are refused until the caller calls listen().
int bind_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("raw server: socket");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname() below reads back which one it was.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("raw server: bind");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a client that
        // has hung up into an error return, where SIGPIPE would end the test process.
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written <= 0) return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace

// Each header in `extra_headers` must end with its own \r\n, because the blank line that closes
// the head follows it directly.
RawAction RawAction::http(int status, const std::string& body, const std::string& extra_headers) {
    return reply("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/xml\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body);
}

RawHttpServer::RawHttpServer() {
    _listener = bind_loopback(_port);
    if (::listen(_listener, 16) != 0) {
        ::close(_listener);
        throw std::runtime_error("raw server: listen");
    }
    _thread = std::thread([this] { _serve(); });
}

RawHttpServer::~RawHttpServer() {
    {
        // Changing the flag under the mutex keeps a waiter from missing the wake-up between
        // testing its predicate and going to sleep.
        std::lock_guard guard(_mutex);
        _stopping = true;
    }
    _stop_cv.notify_all();
    _thread.join();
    ::close(_listener);
}

std::string RawHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
}

void RawHttpServer::push(RawAction action) {
    std::lock_guard guard(_mutex);
    _actions.push_back(std::move(action));
}

std::vector<std::string> RawHttpServer::requests() const {
    std::lock_guard guard(_mutex);
    return _requests;
}

void RawHttpServer::_serve() {
    while (!_stopping) {
        pollfd ready{_listener, POLLIN, 0};
        // The 20 ms limit brings the loop back to the stop flag even when no client connects.
        if (::poll(&ready, 1, 20) <= 0) continue;
        const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        RawAction action = RawAction::http(200, "");
        {
            // The lock ends with this block because _handle() takes the same non-recursive mutex.
            std::lock_guard guard(_mutex);
            if (!_actions.empty()) {
                action = std::move(_actions.front());
                _actions.pop_front();
            }
        }
        _handle(client, action);
        ::close(client);
    }
}

void RawHttpServer::_handle(int client, const RawAction& action) {
    // Read the head, then as much body as Content-Length announces.
    std::string request;
    // npos means the end of the head has not been seen yet.
    std::size_t wanted = std::string::npos;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!_stopping && std::chrono::steady_clock::now() < deadline) {
        if (wanted != std::string::npos && request.size() >= wanted) break;
        pollfd ready{client, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        const std::size_t head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos && wanted == std::string::npos) {
            std::size_t length = 0;
            const std::string head = request.substr(0, head_end);
            for (const char* name : {"Content-Length:", "content-length:"}) {
                const std::size_t at = head.find(name);
                // 15 is the length of "Content-Length:", and strtoul skips the blank after it.
                // With the head ending at 100 and a length of 12, `wanted` becomes 100 + 4 + 12 =
                // 116.
                if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
            }
            wanted = head_end + 4 + length;
        }
    }
    {
        std::lock_guard guard(_mutex);
        // Recorded before the answer goes out, so a client that holds its reply can already find
        // its request in requests(). A request cut short by the deadline or a hang-up is recorded
        // as far as it came.
        _requests.push_back(request);
    }
    switch (action.kind) {
        case RawAction::Kind::send:
            write_all(client, action.bytes.data(), action.bytes.size());
            break;
        case RawAction::Kind::silent: {
            std::unique_lock lock(_mutex);
            _stop_cv.wait_for(lock, std::chrono::seconds(60), [this] { return _stopping.load(); });
            break;
        }
        case RawAction::Kind::drip:
            write_all(client, action.bytes.data(), std::min(action.head, action.bytes.size()));
            // With 10 bytes and a head of 4, four go out at once and six follow, each after one
            // interval. A head beyond the end sends everything at once and skips this loop.
            for (std::size_t i = action.head; i < action.bytes.size(); ++i) {
                const char c = action.bytes[i];
                std::unique_lock lock(_mutex);
                // True means the server is stopping; a plain time-out gives false and lets the
                // next byte go.
                if (_stop_cv.wait_for(lock, action.interval, [this] { return _stopping.load(); })) break;
                lock.unlock();
                write_all(client, &c, 1);
            }
            break;
        case RawAction::Kind::close_now:
            break;
    }
}

int closed_loopback_port() {
    int port = 0;
    const int fd = bind_loopback(port);
    ::close(fd);
    return port;
}

}  // namespace sms_app::testing
