#include "sms_app/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <optional>
#include <string>

#include "tests/fakes/fake_hilink.hpp"
#include "tests/fakes/raw_http.hpp"
#include "tests/fakes/test_waits.hpp"

namespace sms_app::http {
namespace {

using sms_app::testing::FakeHiLink;
using sms_app::testing::HiLinkReply;
using sms_app::testing::RawAction;
using sms_app::testing::RawHttpServer;

using sms_test::AMPLE_WAIT;
using sms_test::STALL_WAIT;

Request get(const std::string& url, double timeout = AMPLE_WAIT) {
    Request request;
    request.url = url;
    request.timeout = timeout;
    return request;
}

// Header lines of a raw request, without the request line.
std::vector<std::string> header_lines(const std::string& raw) {
    std::vector<std::string> lines;
    const std::size_t head_end = raw.find("\r\n\r\n");
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < head_end) {
        const std::size_t end = raw.find("\r\n", pos);
        lines.push_back(raw.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

TEST(Http, GetSendsTheHeadersInTheirOrderAndNothingElse) {
    RawHttpServer server;
    server.push(RawAction::http(200, "<response/>", "X-Other: 1\r\n__requestverificationtoken:  abc#d \r\n"));
    Request request = get(server.url("/api/x"));
    request.headers = {{"Accept", "application/xml"}, {"Cookie", "SessionID=1"}, {"B-Second", "2"},
                       {"A-Third", "3"}};
    request.reply_header = "__RequestVerificationToken";
    const Response response = perform(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "<response/>");
    EXPECT_EQ(response.header, "abc#d");
    const auto raw = server.requests().at(0);
    EXPECT_TRUE(raw.starts_with("GET /api/x HTTP/1.1\r\n")) << raw;
    const auto lines = header_lines(raw);
    ASSERT_EQ(lines.size(), 5u) << raw;
    EXPECT_TRUE(lines[0].starts_with("Host: 127.0.0.1:"));
    EXPECT_EQ(lines[1], "Accept: application/xml");
    EXPECT_EQ(lines[2], "Cookie: SessionID=1");
    EXPECT_EQ(lines[3], "B-Second: 2");
    EXPECT_EQ(lines[4], "A-Third: 3");
}

TEST(Http, PostSendsTheBodyByteForByteWithoutExpect) {
    RawHttpServer server;
    server.push(RawAction::http(200, "ok"));
    // Large enough that libcurl would otherwise announce "Expect: 100-continue".
    std::string body = "<request>";
    body += std::string(3000, 'x');
    body += std::string("\0\xff\r\n", 4);
    body += "</request>";
    Request request = get(server.url("/api/post"));
    request.headers = {{"Content-Type", "application/xml; charset=UTF-8"}};
    request.body = body;
    EXPECT_EQ(perform(request).body, "ok");

    const auto raw = server.requests().at(0);
    EXPECT_TRUE(raw.starts_with("POST /api/post HTTP/1.1\r\n"));
    const std::size_t head_end = raw.find("\r\n\r\n");
    EXPECT_EQ(raw.substr(head_end + 4), body);
    const std::string head = raw.substr(0, head_end);
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size())), std::string::npos);
}

TEST(Http, NoProxyFromTheEnvironmentIsUsed) {
    RawHttpServer server;
    server.push(RawAction::http(200, "direct"));
    const std::string trap = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
    const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    std::vector<std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        setenv(name, trap.c_str(), 1);
    }
    std::string body;
    try {
        body = perform(get(server.url())).body;
    } catch (const TransportError& error) {
        body = error.what();
    }
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (saved[i]) setenv(names[i], saved[i]->c_str(), 1); else unsetenv(names[i]);
    }
    EXPECT_EQ(body, "direct");
}

TEST(Http, EveryRequestUsesItsOwnConnection) {
    FakeHiLink fake;  // keeps connections alive, so a reuse would show
    fake.reply("GET", "/a", HiLinkReply::ok());
    for (int i = 0; i < 3; ++i) perform(get(fake.base_url() + "/a"));
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::set<std::string> ports;
    for (const auto& request : requests) ports.insert(request.header("REMOTE_PORT").value_or(""));
    EXPECT_EQ(ports.size(), 3u);
}

TEST(Http, ReplyHeaderOfTheFinalReplyOnlyTheLastOccurrence) {
    RawHttpServer server;
    server.push(RawAction::reply(
        "HTTP/1.1 100 Continue\r\nToken: early\r\n\r\n"
        "HTTP/1.1 200 OK\r\nToken: one\r\nTOKEN: two\r\nContent-Length: 2\r\n\r\nok"));
    server.push(RawAction::http(200, "ok"));
    Request request = get(server.url());
    request.reply_header = "token";
    EXPECT_EQ(perform(request).header, "two");
    EXPECT_EQ(perform(request).header, std::nullopt);
}

struct FailureCase {
    const char* name;
    RawAction action;
    double timeout;
    std::size_t max_body;
    // What the message must contain (an extended regular expression); empty
    // where libcurl's own wording is all there is to see.
    const char* text = "";
};

// A stalled reply is given up on by the stall limit, or, when the client's
// thread was kept from running past that limit, by libcurl's own limits
// (connection, total cap): a time-out either way.
constexpr const char* TIMED_OUT = "^нет данных от модема дольше 0.3 с$|timed out after";

class HttpFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(HttpFailure, EndsInTransportErrorWithinTheTimeOut) {
    RawHttpServer server;
    server.push(GetParam().action);
    Request request = get(server.url(), GetParam().timeout);
    request.max_body = GetParam().max_body;
    try {
        perform(request);
        ADD_FAILURE() << "no error";
    } catch (const TransportError& error) {
        EXPECT_STRNE(error.what(), "");
        EXPECT_THAT(error.what(), ::testing::ContainsRegex(GetParam().text));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HttpFailure,
    ::testing::Values(
        FailureCase{"status500", RawAction::http(500, "<response>OK</response>"), AMPLE_WAIT, DEFAULT_MAX_BODY,
                    "^HTTP 500$"},
        FailureCase{"status404", RawAction::http(404, ""), AMPLE_WAIT, DEFAULT_MAX_BODY, "^HTTP 404$"},
        FailureCase{"silent", RawAction::silent(), STALL_WAIT, DEFAULT_MAX_BODY, TIMED_OUT},
        FailureCase{"closedAtOnce", RawAction::close_now(), AMPLE_WAIT, DEFAULT_MAX_BODY},
        FailureCase{"closedMidBody",
                    RawAction::reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<response>"), AMPLE_WAIT,
                    DEFAULT_MAX_BODY},
        FailureCase{"closedMidHead", RawAction::reply("HTTP/1.1 200 OK\r\nContent-Le"), AMPLE_WAIT, DEFAULT_MAX_BODY},
        FailureCase{"notHttp", RawAction::reply("<response>OK</response>\r\n\r\n"), AMPLE_WAIT, DEFAULT_MAX_BODY},
        FailureCase{"badStatusLine", RawAction::reply("HTTP/1.1 abc\r\n\r\n"), AMPLE_WAIT, DEFAULT_MAX_BODY},
        // A byte every 20 ms never leaves the line idle; the total cap ends
        // it. The stall limit is a hundred times the pace, so that no pause
        // of a slow machine passes for a stall.
        FailureCase{"drip",
                    RawAction::drip("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'),
                                    std::chrono::milliseconds(20), 43),
                    2, DEFAULT_MAX_BODY, "Operation timed out"},
        // The head alone takes longer than the total cap to arrive.
        FailureCase{"dripHead", RawAction::drip("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                                std::chrono::milliseconds(20)),
                    STALL_WAIT, DEFAULT_MAX_BODY, TIMED_OUT},
        FailureCase{"bodyTooLong", RawAction::http(200, std::string(5000, 'x')), AMPLE_WAIT, 1000,
                    "^ответ модема длиннее 1000 байт$"},
        FailureCase{"bodyTooLongChunked",
                    RawAction::reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                                     std::string(2000, 'x') + "\r\n0\r\n\r\n"),
                    AMPLE_WAIT, 1000, "^ответ модема длиннее 1000 байт$"},
        FailureCase{"headersTooLong",
                    RawAction::reply("HTTP/1.1 200 OK\r\n" +
                                     [] {
                                         std::string lines;
                                         for (int i = 0; i < 2000; ++i) lines += "X-Filler: " + std::string(40, 'y') + "\r\n";
                                         return lines;
                                     }() + "Content-Length: 0\r\n\r\n"),
                    AMPLE_WAIT, DEFAULT_MAX_BODY, "^заголовки ответа модема длиннее 65536 байт$"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply that stops after its head ends at the stall limit, told by its own
// message: the total cap is a minute off, so no slow machine reaches it first.
// The limit (which bounds the connection too) is 2 s, not the shortest
// stall wait, so that a busy machine's slow connect is never taken for it.
TEST(Http, AReplySilentAfterItsHeadEndsAtTheStallLimit) {
    RawHttpServer server;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    // The body's first byte would come in an hour; the server's end stops it.
    server.push(RawAction::drip(head + "x", std::chrono::hours(1), head.size()));
    Request request = get(server.url(), 2);
    request.total_timeout = AMPLE_WAIT;
    try {
        perform(request);
        ADD_FAILURE() << "no error";
    } catch (const TransportError& error) {
        EXPECT_STREQ(error.what(), "нет данных от модема дольше 2 с");
    }
}

TEST(Http, RefusedConnectionIsATransportError) {
    const auto url = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/";
    try {
        perform(get(url));
        FAIL() << "no error";
    } catch (const TransportError& error) {
        EXPECT_NE(std::string(error.what()).find("127.0.0.1"), std::string::npos) << error.what();
    }
}

TEST(Http, RefusesUnsafeRequestsBeforeSendingAnything) {
    RawHttpServer server;
    Request bad_value = get(server.url());
    bad_value.headers = {{"Cookie", "a\r\nX-Injected: 1"}};
    EXPECT_THROW(perform(bad_value), std::invalid_argument);
    Request bad_name = get(server.url());
    bad_name.headers = {{"Bad Name", "1"}};
    EXPECT_THROW(perform(bad_name), std::invalid_argument);
    EXPECT_THROW(perform(get("file:///etc/passwd")), std::invalid_argument);
    EXPECT_THROW(perform(get("/api/x")), std::invalid_argument);
    EXPECT_THROW(perform(get(server.url(), 0)), std::invalid_argument);
    Request no_total = get(server.url());
    no_total.total_timeout = 0;
    EXPECT_THROW(perform(no_total), std::invalid_argument);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace sms_app::http
