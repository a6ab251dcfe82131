/*
 * Checks the HiLink modem driver, its XML helpers and the modem discovery by what can be seen from
 * outside: the requests that reach a loopback modem, the texts of thrown errors and the session
 * held afterwards. Most driver tests share one fixture, whose transport runs through a recorder
 * and whose clock is virtual, so a minute of polling costs no real time. A test scripts the
 * replies, calls the driver, then reads the captured requests; clearing them in between sets the
 * point from which counts start. The scan tests put an in-memory network reading and probe in
 * place of real ones.
 */
#include "sms_app/hilink.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "sms_app/pdu.hpp"
#include "tests/fakes/fake_hilink.hpp"
#include "tests/fakes/modem_mailbox.hpp"
#include "tests/fakes/raw_http.hpp"
#include "tests/fakes/test_waits.hpp"
#include "tests/fakes/zone_guard.hpp"

namespace sms_app {
namespace {

using ::testing::ElementsAre;
using sms_app::testing::closed_loopback_port;
using sms_app::testing::FakeHiLink;
using sms_app::testing::HiLinkReply;
using sms_app::testing::RawAction;
using sms_app::testing::RawHttpServer;

// Counting requests to this path tells how many times the driver opened a session. The fake modem
// is scripted by method and path, so a session opening and the exchange it serves can be given
// separate replies.
constexpr const char* SESSION = "/api/webserver/SesTokInfo";
constexpr const char* STATUS = "/api/monitoring/status";

// Virtual monotonic time: sleeping advances it at once.
struct FakeClock {
    // Guards the two fields below while the driver reads the time or sleeps. Tests read the fields
    // without it, which holds because the driver call has already returned on the same thread.
    std::mutex mutex;
    // Starts at the zero point of the steady clock. The value itself means nothing; tests compare
    // differences, such as the 60 seconds a full status poll takes.
    std::chrono::steady_clock::time_point now{} ;
    // The lengths asked for, in seconds and in call order, so a test can check both how often and
    // how long the driver waited.
    std::vector<double> sleeps;

    // Gives the driver its two time functions: the first reads the time, the second sleeps. Both
    // hold a pointer to this object, so it must outlive the modem that uses them. A sleep of 0.5
    // returns at once and moves the time on by 500 ms.
    HiLinkClock clock() {
        return HiLinkClock{[this] {
                               std::lock_guard guard(mutex);
                               return now;
                           },
                           [this](std::chrono::duration<double> d) {
                               std::lock_guard guard(mutex);
                               sleeps.push_back(d.count());
                               // The cast is needed because a duration in floating-point seconds
                               // does not convert by itself to the whole ticks of the steady
                               // clock.
                               now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
                           }};
    }
};

using sms_test::AMPLE_WAIT;
using sms_test::STALL_WAIT;

// Records what the driver asks of the transport and passes it on to the
// real one; `real_timeout` (set by `wait`) sets the actual wait without
// touching what the driver asked for.
struct Recorder {
    std::mutex mutex;
    std::vector<http::Request> sent;
    // While this is empty, the request goes out with the driver's own time-out.
    std::optional<double> real_timeout;

    // The returned function holds a pointer to this object, so the recorder must outlive the
    // modem. The lock covers the bookkeeping alone and is released before the real exchange;
    // otherwise a stalled request would block the other threads' requests and the reading of the
    // record.
    HiLinkTransport transport() {
        return [this](const http::Request& request) {
            http::Request copy = request;
            {
                std::lock_guard guard(mutex);
                // Stores the request as the driver made it, not the changed copy. After wait(), a
                // request asked for with 8 seconds is still recorded as 8 although the real wait
                // is different, so the time-out checks stay exact.
                sent.push_back(request);
                if (real_timeout) copy.timeout = *real_timeout;
            }
            return http::perform(copy);
        };
    }
    void wait(double seconds) {
        std::lock_guard guard(mutex);
        real_timeout = seconds;
    }
    // Returns the time-outs in the order in which the requests reached the transport, session
    // openings included: a first exchange on a new modem gives 5 and then 8.
    std::vector<double> timeouts() {
        std::lock_guard guard(mutex);
        std::vector<double> result;
        for (const auto& request : sent) result.push_back(request.timeout);
        return result;
    }
};

// Turns an expected failure into a text that can be compared in one line. A call that does not
// throw gives the marker below, which no expected text equals and which the send-status test uses
// as its sign of success. An exception of a type not derived from ModemError passes through and
// fails the test.
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ModemError& error) {
        return error.what();
    }
    return "<no ModemError>";
}

// The driver is built from functions that point into the recorder and the clock, so the order of
// the members matters: they are constructed in the order declared and destroyed in reverse. Moving
// the modem above the other three would let it be built from, and outlive, objects that do not
// exist.
class HiLink : public ::testing::Test {
protected:
    // Setting the web root is not connecting: connected() stays false and no request is sent.
    // Tests can therefore call _request() directly and watch the first session being opened.
    HiLink() : modem(HiLinkServices{recorder.transport(), clock.clock()}) { modem.set_base_url(fake.base_url()); }

    // Connects against a working fake modem and forgets the requests.
    void connect_working() {
        // The replies must be in place before connect(), which itself asks for a session, the
        // status, the PIN status and the device information.
        fake.script_working_modem();
        modem.connect(fake.base_url(), 115200);
        fake.clear_requests();
        // Both records are emptied but the session stays open, so the next exchange goes out
        // without a session request before it. That is why a send after this shows just two
        // time-outs, 15 for the message and 5 for one status poll.
        std::lock_guard guard(recorder.mutex);
        recorder.sent.clear();
    }

    FakeHiLink fake;
    Recorder recorder;
    FakeClock clock;
    // Kept last so that it is destroyed first, while the recorder and the clock it calls still
    // exist.
    HuaweiHiLinkModem modem;
};

// ------------------------------------------------------------ XML helpers

TEST(HiLinkXml, ChildTextTakesTheTextBeforeAnyNestedElement) {
    // Each child shows one rule: A occurs twice, B is empty, C starts with an element, D has text
    // on both sides of one, E mixes CDATA with text, F holds white space alone and G is split by a
    // comment.
    const XmlReply reply = _parse_xml(
        "<response><A> a </A><B></B><C><x>1</x>tail</C><D>lead<x/>tail</D>"
        "<E><![CDATA[ <raw> ]]>more</E><F>\n\t </F><A>second</A><G>x<!--c-->y</G></response>");
    const auto root = reply.root();
    EXPECT_EQ(_child_text(root, "A"), "a");
    // The default stands in for an absent element, not for an empty one: B exists, so its empty
    // text is returned, while "missing" further down gives "dflt".
    EXPECT_EQ(_child_text(root, "B", "dflt"), "");
    EXPECT_EQ(_child_text(root, "C", "dflt"), "");
    EXPECT_EQ(_child_text(root, "D"), "lead");
    // Trimming comes after the pieces are joined. " <raw> " and "more" make " <raw> more"; the
    // outer space goes and the inner one stays.
    EXPECT_EQ(_child_text(root, "E"), "<raw> more");
    EXPECT_EQ(_child_text(root, "F", "dflt"), "");
    // A comment does not end the text as a nested element does, so x and y are joined.
    EXPECT_EQ(_child_text(root, "G"), "xy");
    EXPECT_EQ(_child_text(root, "missing"), "");
    EXPECT_EQ(_child_text(root, "missing", "dflt"), "dflt");
    EXPECT_EQ(_child_text(root, "x", "dflt"), "dflt");  // grandchildren do not count
}

TEST(HiLinkXml, ParseRefusesWhatIsNotOneDocument) {
    // The body that starts with a zero byte is built with its length, 5, because a plain literal
    // would end at that byte and only repeat the empty-string case.
    for (const std::string& bad : std::vector<std::string>{"", "   ", "not xml", "<x", "<response>", "<a/><b/>", "<a></b>",
                                  "junk<response/>", "<response/>junk", "<response/><![CDATA[x]]>",
                                  std::string("\0<a/>", 5), "<a b=1/>"}) {
        EXPECT_EQ(message_of([&] { _parse_xml(bad); }), "модем вернул некорректный ответ") << bad;
    }
    // A declaration, comments and line breaks around the root are allowed, in contrast to the text
    // and CDATA around it refused above.
    EXPECT_EQ(_parse_xml("<?xml version=\"1.0\"?>\n<!-- c -->\n<response>OK</response>\n\n").name(), "response");
    // The three bytes in front are the UTF-8 byte order mark, which must be skipped and not taken
    // for text before the root.
    EXPECT_EQ(_parse_xml("\xef\xbb\xbf<error/>").name(), "error");
    // The declaration's encoding is honoured.
    const XmlReply latin = _parse_xml("<?xml version='1.0' encoding='ISO-8859-1'?><r><T>\xe9</T></r>");
    EXPECT_EQ(_child_text(latin.root(), "T"), "\xc3\xa9");
}

// Each body is judged as a conforming XML parser judges it; a document type
// declaration is refused, so no entity it declares is ever expanded.
TEST(HiLinkXml, ParseAcceptsOnlyWellFormedDocuments) {
    // Each body is paired with whether it is accepted. A control character is refused whether it
    // comes raw, inside CDATA, as a character reference or from a decoded code page. The bodies
    // with a given length contain zero bytes: UTF-16 with a byte order mark takes 2 + 4 × 2 = 10
    // bytes for "<r/>", and UTF-32 without one takes 4 × 4 = 16.
    const std::vector<std::pair<std::string, bool>> bodies = {
        {"<r>a&nbsp;b</r>", false},  // an undefined entity
        {"<r>a & b</r>", false},
        {"<r>a &amp b</r>", false},
        {"<r>\x01</r>", false},
        {"<r>a\x1f</r>", false},
        {"<r><![CDATA[\x01]]></r>", false},
        {"<r>&#1;</r>", false},
        {"<r>&#0;</r>", false},
        {"<r>&#xD800;</r>", false},
        {"<r>&#x110000;</r>", false},
        {"<r>\xef\xbf\xbe</r>", false},  // U+FFFE is no XML character
        {"<r a=\"1\" a=\"2\"/>", false},
        {"<r a=\"<\"/>", false},
        {"<r>]]></r>", false},
        {"<!DOCTYPE r><r/>", false},
        {"<!DOCTYPE r [<!ENTITY e 'boom'>]><r><T>&e;</T></r>", false},
        {"<?xml version='1.0' encoding='windows-1251'?><r>\xcf\x01</r>", false},
        {std::string("\xff\xfe<\0r\0>\0\x01\0<\0/\0r\0>\0", 18), false},
        {"<r>&amp;&lt;&gt;&quot;&apos;&#x41;&#1055;</r>", true},
        {"<r a=\"&lt;&#9;\" b='\"'>\t\r\n</r>", true},
        {"<r><![CDATA[<&>]]></r>", true},
        {"<?xml version=\"1.0\"?><!-- c --><?pi x?><r/>", true},
        {"<r>\xef\xbf\xbd \xf0\x9f\x98\x80</r>", true},
        {"<?xml version='1.0' encoding='windows-1251'?><r>\xcf</r>", true},
        {std::string("\xff\xfe<\0r\0/\0>\0", 10), true},
        {std::string("\0\0\0<\0\0\0r\0\0\0/\0\0\0>", 16), true},
    };
    for (const auto& [body, accepted] : bodies) {
        SCOPED_TRACE(body);
        if (accepted) {
            EXPECT_EQ(_parse_xml(body).name(), "r");
        } else {
            EXPECT_EQ(message_of([&] { _parse_xml(body); }), "модем вернул некорректный ответ");
        }
    }
}

// The declaration names the encoding; bytes that are not text of that
// encoding make the reply unreadable rather than reach the journal.
TEST(HiLinkXml, ParseTakesTheDeclaredEncoding) {
    // The word "При" is CF F0 E8 in windows-1251 and F0 D2 C9 in koi8-r, so reading both correctly
    // shows that the declaration chooses the decoding. The name's letter case and the spaces
    // around the equals sign do not matter. The UTF-16 body declares nothing; its byte order mark
    // decides, and the bytes 1F 04 give U+041F, "П".
    const std::vector<std::pair<std::string, std::string>> decoded = {
        {"<?xml version='1.0' encoding='windows-1251'?><r><T>\xcf\xf0\xe8</T></r>", "При"},
        {"<?xml version=\"1.0\" encoding = \"WINDOWS-1251\" ?>\n<r><T>\xcf\xf0\xe8</T></r>", "При"},
        {"<?xml version='1.0' encoding='koi8-r'?><r><T>\xf0\xd2\xc9</T></r>", "При"},
        {"<?xml version='1.0' encoding='UTF-8'?><r><T>При</T></r>", "При"},
        {"<?xml version='1.0' encoding='us-ascii'?><r><T>ok</T></r>", "ok"},
        {"\xef\xbb\xbf<?xml version='1.0' encoding='utf-8'?><r><T>\xf0\x9f\x98\x80</T></r>", "\xf0\x9f\x98\x80"},
        {std::string("\xff\xfe<\0r\0>\0<\0T\0>\0\x1f\x04<\0/\0T\0>\0<\0/\0r\0>\0", 32), "П"},
    };
    for (const auto& [payload, text] : decoded) {
        EXPECT_EQ(_child_text(_parse_xml(payload).root(), "T"), text) << payload;
    }
    // Without a declaration the bytes are read as UTF-8, so the windows-1251 text that passes
    // above is refused here. The others are an overlong form (C0 AF), an encoded surrogate (ED A0
    // 80), a sequence cut short (E2 82), an unknown encoding name, and declarations that the bytes
    // contradict.
    for (const std::string bad : {"<r><T>\xcf\xf0\xe8</T></r>", "<?xml version='1.0' encoding='UTF-8'?><r>\xff</r>",
                                  "<r>\xc0\xaf</r>", "<r>\xed\xa0\x80</r>", "<r>\xe2\x82</r>",
                                  "<?xml version='1.0' encoding='bogus'?><r/>",
                                  "<?xml version='1.0' encoding='UTF-16'?><r/>",
                                  "<?xml version='1.0' encoding='us-ascii'?><r>\xc3\xa9</r>"}) {
        EXPECT_EQ(message_of([&] { _parse_xml(bad); }), "модем вернул некорректный ответ") << bad;
    }
}

TEST(HiLinkXml, WriterUsesTheModemsForms) {
    // An element is a name, a text and a list of children. An element with neither text nor
    // children is written with a space before the slash, and quotes in text stay as they are; the
    // exact request bodies expected in the later tests depend on both forms.
    XmlElement request{"request", "", {}};
    request.children.push_back({"Sca", "", {}});
    request.children.push_back({"Content", "a<b&c>d \"q\" 'p'", {}});
    request.children.push_back({"Phones", "", {{"Phone", "+7000", {}}}});
    EXPECT_EQ(_xml_text(request),
              "<request><Sca /><Content>a&lt;b&amp;c&gt;d \"q\" 'p'</Content><Phones><Phone>+7000</Phone>"
              "</Phones></request>");
    EXPECT_EQ(_xml_text({"request", "", {}}), "<request />");
    // Text is escaped but a name cannot be, so a name that would break the markup is refused with
    // an exception. "a b" would turn into an element with an attribute, and "1a" starts with a
    // character no XML name may start with.
    for (const std::string bad : {"", "a b", "a>b", "1a", "a/", "<a", "a\nb"}) {
        EXPECT_THROW(_xml_text({bad, "", {}}), std::invalid_argument) << bad;
    }
}

TEST(HiLinkXml, ErrorTableHoldsExactlySixCodes) {
    // The size is checked along with two entries, so adding a code to the table means changing
    // this test as well.
    EXPECT_EQ(ERRORS.size(), 6u);
    EXPECT_EQ(ERRORS.at("113018"), "модем занят");
    EXPECT_EQ(ERRORS.at("125002"), "истекла сессия модема");
    // The order is part of the check: candidate lists start with these two web roots, ahead of the
    // gateways found on the computer.
    EXPECT_THAT(HILINK_CANDIDATES, ElementsAre("http://192.168.8.1", "http://192.168.1.1"));
}

// Only the transport failure may say "ошибка связи": the network setup tells
// a dropped connection from a refusal by these words.
TEST(HiLinkXml, OnlyTheTransportFailureSaysConnectionError) {
    // Reads a driver source file as text and counts the phrase in it, wherever it stands, comments
    // included. The check for an empty text matters because a file that could not be opened would
    // count 0 and let the check for http.cpp pass.
    const auto count_in = [](const std::string& file) {
        std::ifstream in(std::string(SMS_SOURCE_DIR) + "/sms_app/" + file);
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        EXPECT_FALSE(s.empty()) << file;
        int n = 0;
        for (std::size_t at = s.find("ошибка связи"); at != std::string::npos; at = s.find("ошибка связи", at + 1)) ++n;
        return n;
    };
    // One occurrence means that one place in the driver words this failure. A second one elsewhere
    // could make a refusal by the modem look like a dropped connection to the code that tells them
    // apart by these words.
    EXPECT_EQ(count_in("hilink.cpp"), 1);
    EXPECT_EQ(count_in("http.cpp"), 0);
    for (const auto& [code, text] : ERRORS) EXPECT_EQ(text.find("ошибка связи"), std::string::npos);
}

// ------------------------------------------------------------ session and exchange

TEST_F(HiLink, FirstExchangeOpensTheSessionThenSendsCookieAndToken) {
    fake.reply("GET", STATUS, HiLinkReply::xml("<response><SimStatus>1</SimStatus></response>"));
    const XmlReply reply = modem._request(STATUS);
    EXPECT_EQ(reply.name(), "response");
    EXPECT_EQ(_child_text(reply.root(), "SimStatus"), "1");

    // A single call made two requests. The session request carries neither cookie nor token, since
    // there are none yet; the exchange after it carries both.
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, SESSION);
    EXPECT_THAT(requests[0].header_names(), ::testing::UnorderedElementsAre("Accept", "X-Requested-With"));
    EXPECT_EQ(requests[0].header("Accept"), "application/xml");
    EXPECT_EQ(requests[0].header("X-Requested-With"), "XMLHttpRequest");

    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, STATUS);
    EXPECT_EQ(requests[1].body, "");
    EXPECT_THAT(requests[1].header_names(),
                ::testing::UnorderedElementsAre("Accept", "Cookie", "__RequestVerificationToken", "X-Requested-With"));
    EXPECT_EQ(requests[1].header("Cookie"), "SessionID=s1");
    EXPECT_EQ(requests[1].header("__RequestVerificationToken"), "tok1");
    // The session request asks for 5 seconds and the exchange for 8, the time-out used when the
    // caller names none.
    EXPECT_THAT(recorder.timeouts(), ElementsAre(5, 8));
    // The state is the pair of cookie and token. The fake numbers its sessions, so s1 and tok1
    // stand for the first opening and s2 and tok2 for the second; later tests tell a renewed
    // session by that number.
    EXPECT_EQ(modem._session_state(), std::make_pair(std::string("SessionID=s1"), std::string("tok1")));
}

TEST(HiLinkRaw, HeadersGoOutInTheirOrderAndPostCarriesTheContentType) {
    // This server keeps the request as raw text, so the order of the headers and the exact bytes
    // of the body can be checked.
    RawHttpServer server;
    server.push(RawAction::http(200, "<response><SesInfo>S</SesInfo><TokInfo>T</TokInfo></response>"));
    server.push(RawAction::http(200, "<response>OK</response>"));
    HuaweiHiLinkModem modem;
    modem.set_base_url("http://127.0.0.1:" + std::to_string(server.port()));
    modem._request("/api/sms/delete-sms", std::string("<request><Index>1</Index></request>"), 10);

    // Request 0 is the session opening, so the POST is number 1. Using at() makes a missing
    // request throw instead of reading past the end.
    const auto raw = server.requests().at(1);
    EXPECT_TRUE(raw.starts_with("POST /api/sms/delete-sms HTTP/1.1\r\n")) << raw;
    std::vector<std::string> names;
    std::istringstream lines(raw.substr(0, raw.find("\r\n\r\n")));
    std::string line;
    // Drops the request line, which has no header name. The lines that follow may still end in a
    // carriage return, but each name is cut at the colon, so it does no harm.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find(':'));
        if (name != "Host" && name != "Content-Length") names.push_back(name);
    }
    EXPECT_THAT(names, ElementsAre("Accept", "Cookie", "__RequestVerificationToken", "X-Requested-With", "Content-Type"));
    EXPECT_NE(raw.find("Content-Type: application/xml; charset=UTF-8\r\n"), std::string::npos);
    // The SesInfo value is sent as the whole cookie, with nothing put before it; a "SessionID="
    // seen in other tests comes from the modem's reply.
    EXPECT_NE(raw.find("Cookie: S\r\n"), std::string::npos);
    EXPECT_TRUE(raw.ends_with("\r\n\r\n<request><Index>1</Index></request>"));
}

TEST_F(HiLink, TokenRenewalFromTheReplyHeader) {
    // The new token is the part of the reply header before the first "#": "a#b#c" gives "a" and
    // "#x" gives an empty token. The header name is matched whatever its letter case, as the third
    // reply shows.
    fake.script("GET", STATUS,
                {HiLinkReply::ok().with_header("__RequestVerificationToken", "a#b#c"),
                 HiLinkReply::ok(),
                 HiLinkReply::ok().with_header("__requestverificationtoken", "rot2"),
                 HiLinkReply::error("113018").with_header("__RequestVerificationToken", "after-error"),
                 HiLinkReply::xml("garbage").with_header("__RequestVerificationToken", "after-garbage"),
                 HiLinkReply::ok().with_header("__RequestVerificationToken", "#x"),
                 HiLinkReply::ok()});
    modem._request(STATUS);  // opens s1/tok1, renews to "a"
    modem._request(STATUS);  // sends "a", no header: stays
    modem._request(STATUS);  // sends "a", renews to "rot2"
    // The token is taken from the reply before its body is judged. If an error reply or an
    // unreadable body kept the old token, the next request would carry one the modem has already
    // replaced.
    EXPECT_THROW(modem._request(STATUS), ModemError);  // sends "rot2", error reply still renews
    EXPECT_THROW(modem._request(STATUS), ModemError);  // sends "after-error", bad body still renews
    modem._request(STATUS);  // sends "after-garbage", "#x" empties the token
    EXPECT_EQ(modem._session_state().second, "");
    modem._request(STATUS);  // opens a new session first

    std::vector<std::string> tokens;
    for (const auto& request : fake.requests(STATUS)) tokens.push_back(*request.header("__RequestVerificationToken"));
    // The list is shifted by one against the replies: each request carries the token left by the
    // reply before it. The last one is "tok2" because an empty token counts as no session and a
    // new one is opened first.
    EXPECT_THAT(tokens, ElementsAre("tok1", "a", "a", "rot2", "after-error", "after-garbage", "tok2"));
    EXPECT_EQ(fake.count(SESSION), 2u);
}

TEST_F(HiLink, ExpiredTokenRenewsTheSessionOnceAndRepeatsTheRequest) {
    // The first reply reports an expired token. The driver opens a new session and repeats the
    // same request, so the caller gets the second reply and never sees the error.
    fake.script("GET", STATUS, {HiLinkReply::error("125001"), HiLinkReply::xml("<response><V>2</V></response>")});
    const XmlReply reply = modem._request(STATUS);
    EXPECT_EQ(_child_text(reply.root(), "V"), "2");
    EXPECT_EQ(modem._session_state(), std::make_pair(std::string("SessionID=s2"), std::string("tok2")));
    std::vector<std::string> paths;
    for (const auto& request : fake.requests()) paths.push_back(request.path);
    EXPECT_THAT(paths, ElementsAre(SESSION, STATUS, SESSION, STATUS));
    // Entry 1 is the repeated request. It must carry the new cookie, since repeating it with the
    // old one would meet the same refusal.
    EXPECT_EQ(fake.requests(STATUS)[1].header("Cookie"), "SessionID=s2");
}

TEST_F(HiLink, ExpiredSessionTwiceFailsAfterOneRenewal) {
    // This reply answers each status request, so the repeat fails as well and the error reaches
    // the caller. Without the limit of one renewal, a modem like this would keep the driver in an
    // endless loop.
    fake.reply("GET", STATUS, HiLinkReply::error("125002"));
    EXPECT_EQ(message_of([&] { modem._request(STATUS); }), "HiLink: истекла сессия модема (код 125002)");
    EXPECT_EQ(fake.requests().size(), 4u);  // no session before: an open before each attempt

    fake.reply("GET", "/ok", HiLinkReply::ok());
    modem._request("/ok");  // a session now exists
    // With a session already open the same failure takes three requests in place of four: the
    // status request, one session opening and the repeat.
    fake.clear_requests();
    EXPECT_EQ(message_of([&] { modem._request(STATUS); }), "HiLink: истекла сессия модема (код 125002)");
    std::vector<std::string> paths;
    for (const auto& request : fake.requests()) paths.push_back(request.path);
    EXPECT_THAT(paths, ElementsAre(STATUS, SESSION, STATUS));
}

// A connection that drops after the modem took a POST leaves us with a token
// the modem has used up; it then answers 125003 until a new session is opened.
TEST_F(HiLink, WrongTokenAfterADroppedSendOpensANewSessionOnce) {
    connect_working();
    // The first send is taken by the modem but its reply is cut off; the second meets the used-up
    // token; the third is the driver's own repeat on the new session.
    fake.script("POST", "/api/sms/send-sms",
                {HiLinkReply::with_mode(HiLinkReply::Mode::close_mid_reply), HiLinkReply::error("125003"),
                 HiLinkReply::ok()});
    EXPECT_THAT(message_of([&] { modem.send_sms("+70001234567", "hi", {}); }),
                ::testing::StartsWith("ошибка связи с HiLink: "));
    EXPECT_EQ(modem.send_sms("+70001234567", "hi", {}), 1);
    const auto sends = fake.requests("/api/sms/send-sms");
    // Three requests come from two calls. The dropped send is not repeated by the driver, because
    // the modem may already have sent the message and a repeat could deliver it twice. A refusal
    // with 125003 means nothing was done, so that one is repeated.
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[1].header("Cookie"), "SessionID=s1");
    EXPECT_EQ(sends[2].header("Cookie"), "SessionID=s2");
    EXPECT_EQ(sends[2].header("__RequestVerificationToken"), "tok2");
    // The first 60 bytes cover the index and the phone number and end inside the closing Phone
    // tag, so neither the text nor the date takes part in the comparison.
    EXPECT_EQ(sends[2].body.substr(0, 60), sends[1].body.substr(0, 60));  // the same request again
    // This count includes the session opened by connect_working(), which clearing the requests
    // does not reset: one from there and one renewal.
    EXPECT_EQ(fake.sessions_opened(), 2);
    EXPECT_EQ(fake.count("/api/sms/send-status"), 1u);

    // Never more than once.
    fake.reply("GET", STATUS, HiLinkReply::error("125003"));
    fake.clear_requests();
    // 125003 has no text of its own in the table, so the general wording is used once the repeat
    // has failed too.
    EXPECT_EQ(message_of([&] { modem._request(STATUS); }), "HiLink: ошибка (код 125003)");
    std::vector<std::string> paths;
    for (const auto& request : fake.requests()) paths.push_back(request.path);
    EXPECT_THAT(paths, ElementsAre(STATUS, SESSION, STATUS));
}

TEST_F(HiLink, ErrorRepliesAndTheirTexts) {
    // The code is trimmed before it is looked up, so line breaks around 100003 make no difference.
    // A code outside the table is still shown by its number, and a reply without a code is
    // reported as unknown.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<error><code>100002</code></error>", "HiLink: неверный запрос к модему (код 100002)"},
        {"<error><code>100003</code></error>",
         "HiLink: недостаточно прав; возможно, требуется вход в панели модема (код 100003)"},
        {"<error><code>\n 100003 \t</code></error>",
         "HiLink: недостаточно прав; возможно, требуется вход в панели модема (код 100003)"},
        {"<error><code>100004</code></error>", "HiLink: модем не поддерживает эту операцию (код 100004)"},
        {"<error><code>113018</code><message/></error>", "HiLink: модем занят (код 113018)"},
        {"<error><code>9</code></error>", "HiLink: ошибка (код 9)"},
        {"<error><message>x</message></error>", "HiLink: ошибка (код неизвестен)"},
        {"<error/>", "HiLink: ошибка (код неизвестен)"},
    };
    for (const auto& [body, text] : cases) {
        fake.reply("GET", STATUS, HiLinkReply::xml(body));
        EXPECT_EQ(message_of([&] { modem._request(STATUS); }), text) << body;
    }
    // An error reply leaves the session in use.
    EXPECT_EQ(fake.count(SESSION), 1u);
}

TEST_F(HiLink, ErrorCodesOfTheTableThroughTheFake) {
    for (const auto& [code, text] : ERRORS) {
        // For 125002 the driver renews the session and tries again before it gives up, yet the
        // final text has the same form as for the other codes.
        fake.reply("GET", STATUS, HiLinkReply::error(code));
        EXPECT_EQ(message_of([&] { modem._request(STATUS); }), "HiLink: " + text + " (код " + code + ")");
    }
}

TEST_F(HiLink, ReplyOfAnotherRootIsReturnedUnchanged) {
    // The exchange itself judges only an "error" root. Whether another root is acceptable is left
    // to the caller: sending, deleting and the LAN settings each refuse a root they do not expect.
    fake.reply("GET", STATUS, HiLinkReply::xml("<weird><x>1</x></weird>"));
    const XmlReply reply = modem._request(STATUS);
    EXPECT_EQ(reply.name(), "weird");
    EXPECT_EQ(_child_text(reply.root(), "x"), "1");
}

TEST_F(HiLink, UnreadableBodies) {
    // The last two bodies start with a complete document, and what follows it still makes the
    // whole reply unreadable.
    for (const std::string body : {"", "<response>", "not xml", "<a/><b/>", "<response/>trailing"}) {
        fake.reply("GET", STATUS, HiLinkReply::xml(body));
        EXPECT_EQ(message_of([&] { modem._request(STATUS); }), "модем вернул некорректный ответ") << body;
    }
}

TEST_F(HiLink, TransportFailuresOfAnExchangeKeepTheSession) {
    fake.reply("GET", "/ok", HiLinkReply::ok());
    modem._request("/ok");
    // Kept for comparison after each failure below. The record of requests is then emptied so that
    // the session opening's 5 seconds do not mix with the 8 checked at the end.
    const auto session = modem._session_state();
    recorder.sent.clear();

    // The driver still asks for its own time-outs; only the real wait is set.
    // A stalled exchange may end by the stall limit or by the total cap: the
    // driver reports both alike.
    const std::vector<std::tuple<HiLinkReply, std::string, double>> cases = {
        {HiLinkReply::http_status(500), "ошибка связи с HiLink: HTTP 500", AMPLE_WAIT},
        {HiLinkReply::http_status(404), "ошибка связи с HiLink: HTTP 404", AMPLE_WAIT},
        {HiLinkReply::with_mode(HiLinkReply::Mode::close_mid_reply, std::string(400, 'x')), "ошибка связи с HiLink: ",
         AMPLE_WAIT},
        {HiLinkReply::with_mode(HiLinkReply::Mode::silent), "ошибка связи с HiLink: ", STALL_WAIT},
        {HiLinkReply::with_mode(HiLinkReply::Mode::drip), "ошибка связи с HiLink: ", STALL_WAIT},
        {HiLinkReply::xml("<response>" + std::string(5 * 1024 * 1024, 'x') + "</response>"),
         "ошибка связи с HiLink: ответ модема длиннее ", AMPLE_WAIT},
    };
    for (const auto& [reply, text, wait] : cases) {
        fake.reply("GET", STATUS, reply);
        recorder.wait(wait);
        try {
            modem._request(STATUS, std::nullopt, 8);
            // Without this line a call that wrongly succeeded would skip the catch block and the
            // case would pass unnoticed.
            ADD_FAILURE() << "no error for " << text;
        } catch (const ModemError& error) {
            EXPECT_THAT(error.what(), ::testing::StartsWith(text));
            // The transport's own error is attached as the cause.
            EXPECT_THROW(std::rethrow_if_nested(error), http::TransportError);
        }
        // A broken connection says nothing about the session, so it is neither dropped nor
        // renewed, and the count after the loop stays at one opening.
        EXPECT_EQ(modem._session_state(), session);
    }
    for (const double timeout : recorder.timeouts()) EXPECT_EQ(timeout, 8);
    EXPECT_EQ(fake.count(SESSION), 1u);

    // No modem at the address any more.
    modem.set_base_url("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
    EXPECT_THAT(message_of([&] { modem._request(STATUS); }), ::testing::StartsWith("ошибка связи с HiLink: "));
    // Up to here the old session is still held, so the exchange itself fails and is reported as a
    // connection error. Once disconnect() has cleared the session, the opening fails first, and
    // that has different words.
    modem.disconnect();
    EXPECT_THAT(message_of([&] { modem._request(STATUS); }), ::testing::StartsWith("HiLink не отвечает: "));
}

TEST_F(HiLink, SessionOpenFailures) {
    // An error code gets no renewal here, because the request that failed is the opening itself:
    // 125002 is reported as a session that could not be opened. A blank SesInfo counts as missing,
    // just like an absent TokInfo.
    const std::vector<std::tuple<HiLinkReply, std::string, double>> cases = {
        {HiLinkReply::http_status(503), "HiLink не отвечает: HTTP 503", AMPLE_WAIT},
        {HiLinkReply::with_mode(HiLinkReply::Mode::silent), "HiLink не отвечает: ", STALL_WAIT},
        {HiLinkReply::xml(""), "модем вернул некорректный ответ", AMPLE_WAIT},
        {HiLinkReply::xml("<response><SesInfo>x</SesInfo>"), "модем вернул некорректный ответ", AMPLE_WAIT},
        {HiLinkReply::error("125002"), "не удалось открыть сессию HiLink", AMPLE_WAIT},
        {HiLinkReply::xml("<other><SesInfo>a</SesInfo><TokInfo>b</TokInfo></other>"), "не удалось открыть сессию HiLink",
         AMPLE_WAIT},
        {HiLinkReply::xml("<response><SesInfo>a</SesInfo></response>"), "HiLink не выдал сессию и защитный токен",
         AMPLE_WAIT},
        {HiLinkReply::xml("<response><SesInfo> </SesInfo><TokInfo>b</TokInfo></response>"),
         "HiLink не выдал сессию и защитный токен", AMPLE_WAIT},
    };
    for (const auto& [reply, text, wait] : cases) {
        fake.reply("GET", SESSION, reply);
        recorder.wait(wait);
        EXPECT_THAT(message_of([&] { modem._request(STATUS); }), ::testing::StartsWith(text)) << text;
        // The exchange must not go out without both values; the status path sees no request in any
        // of these cases.
        EXPECT_EQ(fake.count(STATUS), 0u);
    }
    for (const double timeout : recorder.timeouts()) EXPECT_EQ(timeout, 5);
    // What was read is kept; the next exchange opens a session again.
    EXPECT_EQ(modem._session_state(), std::make_pair(std::string(""), std::string("b")));
    // Both values are trimmed, so the line breaks and spaces that firmware puts around them do not
    // reach the headers: " S " is sent as "S".
    fake.reply("GET", SESSION, HiLinkReply::xml("<response><SesInfo> S </SesInfo><TokInfo>\nT\n</TokInfo></response>"));
    fake.reply("GET", STATUS, HiLinkReply::ok());
    modem._request(STATUS);
    EXPECT_EQ(fake.requests(STATUS).at(0).header("Cookie"), "S");
}

TEST_F(HiLink, SessionValuesWithControlCharactersAreRefused) {
    // These values are copied into request headers, where a line break would start a header of the
    // modem's choosing. The three bodies bring in a raw line break, one written as a character
    // reference, which becomes a real one after parsing, and a tab, which is refused too.
    for (const std::string body :
         {"<response><SesInfo>a\r\nX-Injected: 1</SesInfo><TokInfo>t</TokInfo></response>",
          "<response><SesInfo>a</SesInfo><TokInfo>t&#10;X-Injected: 1</TokInfo></response>",
          "<response><SesInfo>a\tb</SesInfo><TokInfo>t</TokInfo></response>"}) {
        fake.reply("GET", SESSION, HiLinkReply::xml(body));
        EXPECT_EQ(message_of([&] { modem._request(STATUS); }), "HiLink не выдал сессию и защитный токен") << body;
    }
    EXPECT_EQ(fake.count(STATUS), 0u);

    // A renewed token with a control character is not sent back either: the
    // session is dropped, but the reply itself stands.
    fake.reply("GET", SESSION, HiLinkReply::xml("<response><SesInfo>S</SesInfo><TokInfo>T</TokInfo></response>"));
    // A reply that succeeds and a reply that fails each bring an unusable token, and the third
    // request must work again. In both cases the session is emptied, so a new one is opened before
    // the next request.
    fake.script("GET", STATUS,
                {HiLinkReply::xml("<response><V>1</V></response>").with_header("__RequestVerificationToken", "bad\x01token"),
                 HiLinkReply::error("113018").with_header("__RequestVerificationToken", "bad\x7ftoken"), HiLinkReply::ok()});
    // The caller still gets the answer. The bad token concerns the next request, not the one the
    // modem has just carried out.
    EXPECT_EQ(_child_text(modem._request(STATUS).root(), "V"), "1");
    EXPECT_EQ(modem._session_state(), std::make_pair(std::string(""), std::string("")));
    EXPECT_EQ(message_of([&] { modem._request(STATUS); }), "HiLink: модем занят (код 113018)");
    EXPECT_EQ(modem._session_state(), std::make_pair(std::string(""), std::string("")));
    modem._request(STATUS);
    EXPECT_EQ(fake.requests(STATUS).back().header("__RequestVerificationToken"), "T");
    EXPECT_EQ(fake.count(SESSION), 6u);  // three refused above, then one before each request
    for (const auto& request : fake.requests()) EXPECT_FALSE(request.header("X-Injected"));
}

// The modem did what was asked; a token it handed back that cannot be used
// must not turn that into a failure.
TEST_F(HiLink, UnusableRenewedTokenLeavesTheResultStanding) {
    connect_working();
    fake.reply("POST", "/api/sms/send-sms", HiLinkReply::ok().with_header("__RequestVerificationToken", "t\x01x"));
    EXPECT_EQ(modem.send_sms("+70001234567", "hi", {}), 1);
    // The status poll went out on a new session, without the refused token.
    const auto polls = fake.requests("/api/sms/send-status");
    ASSERT_EQ(polls.size(), 1u);
    // The connection was made on s1, so s2 shows that the session was dropped after the send and
    // opened again for the poll.
    EXPECT_EQ(polls[0].header("Cookie"), "SessionID=s2");
    EXPECT_EQ(polls[0].header("__RequestVerificationToken"), "tok2");

    fake.reply("POST", "/api/dhcp/settings", HiLinkReply::ok().with_header("__RequestVerificationToken", "\x01"));
    modem.set_lan_settings({{"DhcpStatus", "1"}});
    // The settings write is confirmed, and the unusable token shows only in the emptied session. A
    // failure here would have told the caller that a change already made did not happen.
    EXPECT_EQ(modem._session_state(), std::make_pair(std::string(""), std::string("")));
    for (const auto& request : fake.requests()) EXPECT_FALSE(request.header("X-Injected"));
}

TEST_F(HiLink, UnusableWebRootIsAConnectionFailure) {
    // No session is held, so the opening is the first to meet the unusable address, and its
    // wording is the one expected. The transport's refusal of an address thus reaches the caller
    // as a ModemError like a modem that does not answer.
    modem.set_base_url("");
    EXPECT_THAT(message_of([&] { modem._request(STATUS); }), ::testing::StartsWith("HiLink не отвечает: "));
    modem.set_base_url("ftp://127.0.0.1");
    EXPECT_THAT(message_of([&] { modem._request(STATUS); }), ::testing::StartsWith("HiLink не отвечает: "));
}

TEST_F(HiLink, ExchangesFromSeveralThreadsWhileDisconnecting) {
    connect_working();
    // Four threads make 15 rounds of calls each while this thread disconnects and connects ten
    // times over the same driver object. The test looks for races and crashes; which of the calls
    // succeed is left open.
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                try {
                    modem.signal_quality();
                    (void)modem.port();
                    (void)modem.identity();
                } catch (const ModemError&) {
                    // "модем не подключён" while the other thread reconnects
                }
            }
            // Reached only when a worker has finished all its rounds. An exception other than
            // ModemError would leave the thread function and end the whole test program.
            ++done;
        });
    }
    for (int i = 0; i < 10; ++i) {
        modem.disconnect();
        modem.connect(fake.base_url());
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(done, 4);
    // Holds because the loop above ends with a connect and the workers never disconnect; a failed
    // query of theirs must not have changed the state either.
    EXPECT_TRUE(modem.connected());
}

// ------------------------------------------------------------ connect, status, signal

TEST_F(HiLink, ConnectStripsTheSlashesAndNamesThePort) {
    fake.script_working_modem();
    // A modem built without services and never connected shows the starting values: the general
    // name, an empty port and no connection.
    HuaweiHiLinkModem fresh;
    EXPECT_EQ(fresh.identity(), "Huawei HiLink");
    EXPECT_EQ(fresh.port(), "");
    EXPECT_FALSE(fresh.connected());
    // Both trailing slashes are removed, since API paths start with one of their own. The returned
    // text joins the model name and the address, while port() puts "HiLink" before the address.
    EXPECT_EQ(fresh.connect(fake.base_url() + "//", 115200), "E3372 \u00b7 " + fake.address());
    EXPECT_EQ(fresh.base_url(), fake.base_url());
    EXPECT_EQ(fresh.port(), "HiLink " + fake.address());
    EXPECT_EQ(fresh.identity(), "E3372");
    EXPECT_TRUE(fresh.connected());
    std::vector<std::string> paths;
    for (const auto& request : fake.requests()) paths.push_back(request.path);
    // The order has a purpose: the status and the PIN status decide whether the SIM card can be
    // used, and the device name is asked for last, when the connection is already accepted.
    EXPECT_THAT(paths, ElementsAre(SESSION, STATUS, "/api/pin/status", "/api/device/information"));
}

TEST_F(HiLink, ConnectIdentityFallbacks) {
    fake.script_working_modem();
    // The device information only supplies a name, so its failure does not fail the connection. An
    // empty DeviceName is passed over for ProductFamily, and the general name is the last resort.
    fake.reply("GET", "/api/device/information", HiLinkReply::http_status(500));
    EXPECT_EQ(modem.connect(fake.base_url()), "Huawei HiLink \u00b7 " + fake.address());
    fake.reply("GET", "/api/device/information",
               HiLinkReply::xml("<response><DeviceName></DeviceName><ProductFamily>LTE</ProductFamily></response>"));
    EXPECT_EQ(modem.connect(fake.base_url()), "LTE \u00b7 " + fake.address());
    fake.reply("GET", "/api/device/information", HiLinkReply::error("100002"));
    // The name is worked out afresh on each connection. "LTE" from the connection before does not
    // survive a failed request for it.
    EXPECT_EQ(modem.connect(fake.base_url()), "Huawei HiLink \u00b7 " + fake.address());
    EXPECT_EQ(modem.identity(), "Huawei HiLink");
}

TEST_F(HiLink, ConnectThroughHttpsNamesThePortWithoutTheScheme) {
    // The fake is expected not to answer over https, so the connection fails at its first request.
    // The web root and the port name checked below must therefore have been set before it, and
    // they stay after the failure.
    const std::string url = "https://" + fake.address();
    EXPECT_THAT(message_of([&] { modem.connect(url + "/"); }), ::testing::StartsWith("HiLink не отвечает: "));
    EXPECT_EQ(modem.base_url(), url);
    EXPECT_EQ(modem.port(), "HiLink " + fake.address());
    EXPECT_FALSE(modem.connected());
    EXPECT_EQ(modem.identity(), "Huawei HiLink");
}

struct SimCase {
    const char* sim_status;
    const char* sim_state;  // nullptr: the PIN status request fails
    const char* problem;    // nullptr: connects
};

// Each case runs as a test of its own with a new fake and a new modem, so no session or identity
// carries over from one SIM state to the next.
class HiLinkSim : public HiLink, public ::testing::WithParamInterface<SimCase> {};

TEST_P(HiLinkSim, ConnectChecksTheSimCard) {
    const SimCase& c = GetParam();
    fake.script_working_modem();
    fake.reply("GET", STATUS, HiLinkReply::xml(std::string("<response><SimStatus>") + c.sim_status + "</SimStatus></response>"));
    if (c.sim_state) {
        fake.reply("GET", "/api/pin/status", HiLinkReply::xml(std::string("<response><SimState>") + c.sim_state + "</SimState></response>"));
    } else {
        fake.reply("GET", "/api/pin/status", HiLinkReply::error("100002"));
    }
    if (c.problem) {
        EXPECT_EQ(message_of([&] { modem.connect(fake.base_url()); }), c.problem);
        EXPECT_FALSE(modem.connected());
        EXPECT_EQ(modem.identity(), "Huawei HiLink");
        // A SIM problem ends the connection before the name is asked for, which is why the
        // identity is still the general one.
        EXPECT_EQ(fake.count("/api/device/information"), 0u);
    } else {
        modem.connect(fake.base_url());
        EXPECT_TRUE(modem.connected());
    }
    // The same table checks the decision on its own, apart from the requests. An empty state
    // stands for a PIN status request that failed, so the decision has to treat "failed" and
    // "empty" alike.
    EXPECT_EQ(_sim_problem(c.sim_status, c.sim_state ? c.sim_state : ""),
              c.problem ? std::optional<std::string>(c.problem) : std::nullopt);
}

// A state that is known decides alone: SimStatus 255 with state 257 still connects. Without a
// state, SimStatus decides: 255 and 0 mean that there is no card, while 1 and an empty value let
// the connection go on. A state outside the known ones, such as 262, is refused and named by its
// number.
INSTANTIATE_TEST_SUITE_P(
    States, HiLinkSim,
    ::testing::Values(SimCase{"1", "255", "SIM-карта не обнаружена"},
                      SimCase{"1", "256", "не удалось прочитать SIM-карту"},
                      SimCase{"1", "257", nullptr}, SimCase{"1", "258", nullptr},
                      SimCase{"1", "259", "SIM-карта ещё проверяется модемом"},
                      SimCase{"1", "260", "SIM-карта требует PIN-код"},
                      SimCase{"1", "261", "SIM-карта заблокирована и требует PUK-код"},
                      SimCase{"1", "262", "SIM-карта не готова (состояние 262)"},
                      SimCase{"255", "257", nullptr},
                      SimCase{"255", nullptr, "SIM-карта не обнаружена"},
                      SimCase{"0", nullptr, "SIM-карта не обнаружена"},
                      SimCase{"1", nullptr, nullptr}, SimCase{"", nullptr, nullptr},
                      SimCase{"255", "", "SIM-карта не обнаружена"}),
    [](const auto& info) {
        // Builds names such as "status_255_state_empty". Test names must be unique and made of
        // letters, digits and underscores, so an empty string and a null state, which look alike
        // in the result, get different words.
        const SimCase& c = info.param;
        return std::string("status_") + (*c.sim_status ? c.sim_status : "none") + "_state_" +
               (c.sim_state ? (*c.sim_state ? c.sim_state : "empty") : "failed");
    });

TEST_F(HiLink, ConnectFailsWhenTheStatusRequestFails) {
    fake.script_working_modem();
    // A failed status request is fatal, unlike a failed PIN status or device information request:
    // the modem's error is passed on and the object stays unconnected.
    fake.reply("GET", STATUS, HiLinkReply::error("113018"));
    EXPECT_EQ(message_of([&] { modem.connect(fake.base_url()); }), "HiLink: модем занят (код 113018)");
    EXPECT_FALSE(modem.connected());
}

// A missing argument leaves the element out, while an empty one writes it empty. The signal test
// needs the difference: a missing icon counts as 0, but an empty one cannot be read as a number.
std::string status_xml(std::optional<std::string> icon, std::optional<std::string> max,
                       std::optional<std::string> strength) {
    std::string xml = "<response><SimStatus>1</SimStatus><ServiceStatus>2</ServiceStatus>";
    if (icon) xml += "<SignalIcon>" + *icon + "</SignalIcon>";
    if (max) xml += "<maxsignal>" + *max + "</maxsignal>";
    if (strength) xml += "<SignalStrength>" + *strength + "</SignalStrength>";
    return xml + "</response>";
}

TEST_F(HiLink, SignalText) {
    connect_working();
    using O = std::optional<std::string>;
    // The columns are the icon, the maximum, the strength and the expected text. Halves are
    // rounded to the even number: 1/8 is 12.5 and gives 12, 3/8 is 37.5 and gives 38, 5/8 is 62.5
    // and gives 62. A maximum of 0 or none counts as 5, and values out of range are not cut, so
    // 7/5 is 140%. When either number cannot be read as a whole number, the strength text is
    // shown, or "неизвестен" if it is missing or empty.
    const std::vector<std::tuple<O, O, O, std::string>> cases = {
        {"4", "5", O{}, "80% (4/5)"},
        {"1", "8", O{}, "12% (1/8)"},
        {"3", "8", O{}, "38% (3/8)"},
        {"5", "8", O{}, "62% (5/8)"},
        {"4", "0", O{}, "80% (4/5)"},
        {O{}, O{}, O{}, "0% (0/5)"},
        {"7", "5", O{}, "140% (7/5)"},
        {"+04", "005", O{}, "80% (4/5)"},
        {"-1", "5", O{}, "-20% (-1/5)"},
        {"-0", "5", O{}, "0% (0/5)"},
        {"", "5", "-71", "-71"},
        {"", "5", O{}, "неизвестен"},
        {"", "5", "", "неизвестен"},
        {"4", "x", "-71dBm", "-71dBm"},
        {"4.5", "5", O{}, "неизвестен"},
    };
    for (const auto& [icon, max, strength, expected] : cases) {
        fake.reply("GET", STATUS, HiLinkReply::xml(status_xml(icon, max, strength)));
        EXPECT_EQ(modem.signal_quality(), expected) << status_xml(icon, max, strength);
    }
}

TEST_F(HiLink, StatusInfoTexts) {
    connect_working();
    // The first two fields are pieces of the status and PIN replies; an empty pin makes that
    // request fail with HTTP 500. The last two are the expected texts.
    struct Case {
        std::string status, pin, sim, network;
    };
    // The SIM text follows the PIN state where it is known; an empty state, an unknown one such as
    // 999 or a failed request falls back to SimStatus. The network counts as available with
    // ServiceStatus 2 only: type 19 with status 1 still gives "Нет сети". A type without a name,
    // such as 8, leaves the second half out.
    const std::vector<Case> cases = {
        {"<SimStatus>1</SimStatus><ServiceStatus>2</ServiceStatus><CurrentNetworkType>19</CurrentNetworkType>",
         "<SimState>257</SimState>", "Готова", "Сеть доступна \u00b7 LTE"},
        {"<ServiceStatus>2</ServiceStatus><CurrentNetworkType>8</CurrentNetworkType>", "<SimState>260</SimState>",
         "Требуется PIN", "Сеть доступна"},
        {"<ServiceStatus>2</ServiceStatus><CurrentNetworkType>101</CurrentNetworkType>", "<SimState>258</SimState>",
         "PIN отключён", "Сеть доступна \u00b7 LTE"},
        {"<SimStatus>3</SimStatus><ServiceStatus>1</ServiceStatus><CurrentNetworkType>19</CurrentNetworkType>",
         "<SimState></SimState>", "Готова", "Нет сети"},
        {"<SimStatus>2</SimStatus>", "<SimState></SimState>", "Неизвестно", "Нет сети"},
        {"<SimStatus>1</SimStatus><ServiceStatus>2</ServiceStatus><CurrentNetworkType>9</CurrentNetworkType>", "",
         "Готова", "Сеть доступна \u00b7 HSPA+"},
        {"<SimStatus>1</SimStatus>", "<SimState>999</SimState>", "Готова", "Нет сети"},
        {"", "<SimState>255</SimState>", "Не обнаружена", "Нет сети"},
    };
    for (const auto& c : cases) {
        fake.reply("GET", STATUS, HiLinkReply::xml("<response>" + c.status + "<SignalIcon>2</SignalIcon></response>"));
        fake.reply("GET", "/api/pin/status",
                   c.pin.empty() ? HiLinkReply::http_status(500) : HiLinkReply::xml("<response>" + c.pin + "</response>"));
        // The replies hold an icon of 2 and no maximum, so the signal is 2 of 5, or 40%. The model
        // name comes from the connection and is not asked for again.
        EXPECT_EQ(modem.status_info(), (ModemStatus{"E3372", c.sim, c.network, "40% (2/5)"})) << c.status << c.pin;
    }
}

TEST_F(HiLink, QueriesNeedAConnectionAndSendNothingWithout) {
    // The connection is checked before the arguments: an invalid number, an empty text and a limit
    // of 0 give the same error, and nothing is sent.
    EXPECT_EQ(message_of([&] { modem.status_info(); }), "модем не подключён");
    EXPECT_EQ(message_of([&] { modem.signal_quality(); }), "модем не подключён");
    EXPECT_EQ(message_of([&] { modem.send_sms("not a number", "", {}); }), "модем не подключён");
    EXPECT_EQ(message_of([&] { modem.fetch_incoming_sms(); }), "модем не подключён");
    EXPECT_EQ(message_of([&] { modem.fetch_incoming_sms(0); }), "модем не подключён");
    EXPECT_EQ(message_of([&] { modem.cleanup_sent_sms({}, "2024-01-01T00:00:00+00:00", "2024-01-02T00:00:00+00:00"); }),
              "модем не подключён");
    // Deleting does not ask for a connection. Neither identifier has an index before its colon, so
    // nothing is left to delete and no request goes out; with a usable index it would open a
    // session by itself.
    EXPECT_EQ(modem.delete_sms({"", ":x"}), 0);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HiLink, DisconnectOnlyClearsTheSession) {
    // Disconnecting an object that was never connected does nothing harmful and leaves the general
    // name.
    modem.disconnect();
    EXPECT_EQ(modem.identity(), "Huawei HiLink");
    connect_working();
    modem.disconnect();
    EXPECT_FALSE(modem.connected());
    EXPECT_EQ(modem._session_state(), std::make_pair(std::string(), std::string()));
    // The name, the port and the web root outlive the connection, so a caller can still show or
    // reuse them. Closing is purely local: the modem gets no request for it.
    EXPECT_EQ(modem.identity(), "E3372");
    EXPECT_EQ(modem.port(), "HiLink " + fake.address());
    EXPECT_EQ(modem.base_url(), fake.base_url());
    EXPECT_TRUE(fake.requests().empty());
}

// ------------------------------------------------------------ sending

TEST(HiLinkParts, EstimatedParts) {
    // A message of up to 70 units goes out whole; a longer one is cut into parts of 67 units, the
    // rest of each part going to the joining header. So 134 = 2 × 67 gives 2 parts, 135 needs a
    // third, 201 = 3 × 67 fits in it, and 202 starts a fourth.
    for (const auto& [units, parts] : std::vector<std::pair<int, int>>{
             {1, 1}, {70, 1}, {71, 2}, {134, 2}, {135, 3}, {201, 3}, {202, 4}}) {
        EXPECT_EQ(_estimated_parts(std::string(static_cast<std::size_t>(units), 'a')), parts) << units;
    }
    std::string cyrillic;
    for (int i = 0; i < 70; ++i) cyrillic += "ж";
    // The letter takes two bytes in UTF-8, so counting bytes would give 140 and three parts in
    // place of one.
    EXPECT_EQ(_utf16_units(cyrillic), 70);
    EXPECT_EQ(_estimated_parts(cyrillic), 1);
    // A character beyond U+FFFF takes two UTF-16 units, so one emoji raises 70 to 72 and the
    // message to two parts.
    EXPECT_EQ(_utf16_units(cyrillic + "\U0001F600"), 72);
    EXPECT_EQ(_estimated_parts(cyrillic + "\U0001F600"), 2);
    // Bytes that are no valid UTF-8 still get a count, one unit for each, instead of an error.
    EXPECT_EQ(_utf16_units("\xff\xfe"), 2);
}

TEST_F(HiLink, SendBodyIsExactAndEscaped) {
    connect_working();
    std::vector<std::pair<int, int>> progress;
    // Counts 19 UTF-16 units: 17 for everything up to the last space and 2 for the emoji. The
    // Length field gives this count of the text before escaping, not the length of the escaped
    // form.
    const std::string text = "Привет <b> & \"x\" \U0001F600";
    EXPECT_EQ(modem.send_sms("+7 (000) 123-45-67", text, [&](int a, int b) { progress.emplace_back(a, b); }), 1);
    EXPECT_THAT(progress, ElementsAre(std::make_pair(1, 1)));

    const auto sends = fake.requests("/api/sms/send-sms");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].method, "POST");
    EXPECT_EQ(sends[0].header("Content-Type"), "application/xml; charset=UTF-8");
    // A pattern is used because the date is the time of sending and differs in each run. The phone
    // number goes out without the spaces, brackets and dashes it was typed with.
    const std::regex body(
        "<request><Index>-1</Index><Phones><Phone>\\+70001234567</Phone></Phones><Sca /><Content>Привет &lt;b&gt; "
        "&amp; \"x\" \U0001F600</Content><Length>19</Length><Reserved>0</Reserved>"
        "<Date>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</Date></request>");
    EXPECT_TRUE(std::regex_match(sends[0].body, body)) << sends[0].body;
    EXPECT_THAT(recorder.timeouts(), ElementsAre(15, 5));
    // The driver waits half a second before the first poll too, so even a message confirmed at
    // once costs one sleep.
    EXPECT_THAT(clock.sleeps, ElementsAre(0.5));
}

TEST_F(HiLink, SendChecksComeInOrder) {
    connect_working();
    // The number is checked before the text: with both wrong, the caller hears of the number. Both
    // checks come before the first request.
    EXPECT_THROW(modem.send_sms("12", "", {}), PduError);
    EXPECT_EQ(message_of([&] { modem.send_sms("+70001234567", "", {}); }), "текст сообщения пуст");
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(modem.send_sms("+70001234567", "   ", {}), 1);  // white space alone is sent
}

TEST_F(HiLink, SendReplyMustBeAResponse) {
    connect_working();
    // For sending, the root alone decides; "Queued" is as good as "OK". The result is the
    // estimated number of parts, 2 for 71 units, since the modem does not tell it.
    fake.reply("POST", "/api/sms/send-sms", HiLinkReply::xml("<response>Queued</response>"));
    EXPECT_EQ(modem.send_sms("+70001234567", std::string(71, 'a'), {}), 2);

    fake.reply("POST", "/api/sms/send-sms", HiLinkReply::xml("<other/>"));
    EXPECT_EQ(message_of([&] { modem.send_sms("+70001234567", "x", {}); }), "HiLink не принял сообщение");
    fake.reply("POST", "/api/sms/send-sms", HiLinkReply::error("113018"));
    fake.clear_requests();
    EXPECT_EQ(message_of([&] { modem.send_sms("+70001234567", "x", {}); }), "HiLink: модем занят (код 113018)");
    // After a refusal there is nothing to wait for, so the status is not polled.
    EXPECT_EQ(fake.count("/api/sms/send-status"), 0u);
}

// The first argument is the number still being sent to and the second the number that failed. Both
// empty means that the message is out; a first number that is not empty means that the driver has
// to ask again.
HiLinkReply send_status(const std::string& phone, const std::string& fail) {
    return HiLinkReply::xml("<response><Phone>" + phone + "</Phone><SucPhone></SucPhone><FailPhone>" + fail +
                          "</FailPhone></response>");
}

TEST_F(HiLink, SendStatusPoll) {
    connect_working();
    struct Case {
        std::vector<HiLinkReply> polls;
        std::size_t requests;
        std::string error;  // empty: sent
    };
    // The last scripted reply goes on being given, so a single entry can serve 120 polls. With
    // both numbers filled in the driver keeps waiting: a failure counts only once no number is
    // pending. A connection error during the wait ends it at once, so the third reply of the last
    // case is never asked for.
    const std::vector<Case> cases = {
        {{send_status("", "")}, 1, ""},
        {{HiLinkReply::xml("<anything/>")}, 1, ""},
        {{send_status("+7000", ""), send_status("", "")}, 2, ""},
        {{send_status("", "+7000")}, 1, "HiLink сообщил об ошибке отправки SMS"},
        {{send_status("+7000", ""), send_status("+7000", ""), send_status("", "+7000")}, 3,
         "HiLink сообщил об ошибке отправки SMS"},
        {{send_status("+7000", "+7000")}, 120, "не получено подтверждение отправки от HiLink"},
        {{send_status("+7000", ""), HiLinkReply::http_status(500), send_status("", "")}, 2,
         "ошибка связи с HiLink: HTTP 500"},
    };
    for (const auto& c : cases) {
        fake.script("GET", "/api/sms/send-status", c.polls);
        fake.clear_requests();
        clock.sleeps.clear();
        int calls = 0;
        const auto start = clock.now;
        const std::string result = message_of([&] { modem.send_sms("+70001234567", "hi", [&](int, int) { ++calls; }); });
        EXPECT_EQ(fake.count("/api/sms/send-status"), c.requests) << c.error;
        // One sleep goes with each poll. At half a second each, 120 polls make the 60 seconds
        // checked below, after which the driver gives up.
        EXPECT_EQ(clock.sleeps.size(), c.requests);
        EXPECT_EQ(result, c.error.empty() ? "<no ModemError>" : c.error);
        // Progress is reported once, after the confirmation, and not at all when the send fails.
        EXPECT_EQ(calls, c.error.empty() ? 1 : 0);
        if (c.requests == 120) {
            EXPECT_EQ(clock.now - start, std::chrono::seconds(60));
        }
    }
}

// ------------------------------------------------------------ message boxes

std::string message_xml(const std::string& index, const std::string& phone, const std::string& date,
                        const std::string& content) {
    // The values are put in without escaping, so a caller must pass text that is already valid
    // XML, such as "&amp;" for an ampersand.
    return "<Message><Smstat>0</Smstat><Index>" + index + "</Index><Phone>" + phone + "</Phone><Content>" + content +
           "</Content><Date>" + date + "</Date><Sca></Sca><SaveType>4</SaveType><Priority>0</Priority>"
           "<SmsType>1</SmsType></Message>";
}

// Count is the number of messages on this page, not in the whole box.
HiLinkReply page(const std::vector<std::string>& messages) {
    std::string xml = "<response><Count>" + std::to_string(messages.size()) + "</Count><Messages>";
    for (const auto& m : messages) xml += m;
    return HiLinkReply::xml(xml + "</Messages></response>");
}

// The default size is the 50 messages the driver asks for per page, so the driver takes such a
// page as full and asks for the next. The first `skipped` messages get no index, which makes the
// driver leave them out. Message i goes to "+7000" followed by i: with first_index 1, "+70003" has
// index 4.
HiLinkReply full_page(int first_index, int size = 50, int skipped = 0) {
    std::vector<std::string> messages;
    for (int i = 0; i < size; ++i) {
        const std::string index = i < skipped ? "" : std::to_string(first_index + i);
        messages.push_back(message_xml(index, "+7000" + std::to_string(i), "2024-05-17 14:03:21", "t"));
    }
    return page(messages);
}

TEST_F(HiLink, InboxPaging) {
    connect_working();
    // The list of read counts says both what each request must ask for and, by its length, how
    // many requests there may be.
    struct Case {
        int limit;
        std::vector<HiLinkReply> pages;
        std::vector<std::string> read_counts;
        std::size_t records;
    };
    // Reading ends at a page that is not full or when the limit is reached. With limit 200, pages
    // of 50 and 10 give 60 records, and four full pages give 200 with no fifth request. Limit 120
    // still asks for 50 three times and cuts the last page. INT_MAX checks that working with the
    // largest limit does not overflow.
    const std::vector<Case> cases = {
        {200, {full_page(1), full_page(51, 10)}, {"50", "50"}, 60},
        {200, {full_page(1), full_page(51), full_page(101), full_page(151)}, {"50", "50", "50", "50"}, 200},
        {120, {full_page(1)}, {"50", "50", "50"}, 120},
        {30, {full_page(1, 30)}, {"30"}, 30},
        {30, {full_page(1, 50)}, {"30"}, 30},  // a modem that sends more is cut to the limit
        {0, {full_page(1)}, {}, 0},
        {-5, {full_page(1)}, {}, 0},
        {INT_MAX, {full_page(1, 3)}, {"50"}, 3},
        {200, {full_page(1, 50, 5), page({})}, {"50", "50"}, 45},  // skipped ones still count for the page
        {200, {HiLinkReply::xml("<response><Messages/></response>")}, {"50"}, 0},
        {200, {HiLinkReply::xml("<response/>")}, {"50"}, 0},
    };
    for (const auto& c : cases) {
        fake.script("POST", "/api/sms/sms-list", c.pages);
        fake.clear_requests();
        const auto records = modem.fetch_incoming_sms(c.limit);
        EXPECT_EQ(records.size(), c.records) << c.limit;
        const auto requests = fake.requests("/api/sms/sms-list");
        ASSERT_EQ(requests.size(), c.read_counts.size()) << c.limit;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].body, "<request><PageIndex>" + std::to_string(i + 1) + "</PageIndex><ReadCount>" +
                                            c.read_counts[i] + "</ReadCount><BoxType>1</BoxType><SortType>0</SortType>"
                                            "<Ascending>0</Ascending><UnreadPreferred>0</UnreadPreferred></request>");
        }
    }
    for (const double timeout : recorder.timeouts()) EXPECT_EQ(timeout, 10);
}

TEST_F(HiLink, InboxRecords) {
    connect_working();
    // The identifier is the trimmed index, a colon and the date as the modem wrote it, so a
    // missing date gives "9:". The message without a phone is dropped, while one without date or
    // text is kept. The text is trimmed and its entities are decoded.
    fake.reply("POST", "/api/sms/sms-list",
               page({message_xml(" 7 ", "+7 000 1", "2024-05-17 14:03:21", "  Да, приду &amp; всё  "),
                     message_xml("8", "", "2024-05-17 14:03:22", "no phone"),
                     message_xml("9", "900", "", "no date"),
                     "<Message><Index>10</Index><Phone>55</Phone></Message>"}));
    const auto records = modem.fetch_incoming_sms();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (IncomingSms{"7:2024-05-17 14:03:21", "+7 000 1", "Да, приду & всё",
                                       local_iso_datetime("2024-05-17 14:03:21")}));
    EXPECT_EQ(records[1].message_id, "9:");
    // With no date from the modem the driver puts in a time of its own, so only its form can be
    // checked; the last record is compared with its own time for the same reason.
    EXPECT_TRUE(std::regex_match(records[1].received_at,
                                 std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d")));
    EXPECT_EQ(records[2], (IncomingSms{"10:", "55", "", records[2].received_at}));
}

TEST_F(HiLink, InboxFailureLosesEveryPage) {
    connect_working();
    // The first page was read well, yet the call throws instead of returning half of the inbox,
    // which a caller could take for the whole.
    fake.script("POST", "/api/sms/sms-list", {full_page(1), HiLinkReply::error("100003")});
    EXPECT_EQ(message_of([&] { modem.fetch_incoming_sms(); }),
              "HiLink: недостаточно прав; возможно, требуется вход в панели модема (код 100003)");
}

TEST_F(HiLink, DeleteInRunsOfFifty) {
    fake.reply("POST", "/api/sms/delete-sms", HiLinkReply::ok());
    // The index is what stands before the first colon, trimmed. "5:other" repeats 5 and is
    // dropped, the empty text and ":x" have no index, and 5, 7, 9 and 10 remain. The result counts
    // these indexes, not the identifiers passed in.
    EXPECT_EQ(modem.delete_sms({"5:2024", "5:other", "7:", "", ":x", " 9 :y", "10"}), 4);
    auto deletes = fake.requests("/api/sms/delete-sms");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].body, "<request><Index>5</Index><Index>7</Index><Index>9</Index><Index>10</Index></request>");

    fake.clear_requests();
    std::vector<std::string> ids;
    for (int i = 0; i < 120; ++i) ids.push_back(std::to_string(i) + ":d");
    // 120 indexes go out as 50, 50 and 20, in the order given, so the third request starts with
    // index 100.
    EXPECT_EQ(modem.delete_sms(ids), 120);
    deletes = fake.requests("/api/sms/delete-sms");
    ASSERT_EQ(deletes.size(), 3u);
    const auto count = [](const std::string& body) {
        int n = 0;
        for (std::size_t at = body.find("<Index>"); at != std::string::npos; at = body.find("<Index>", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(deletes[0].body), 50);
    EXPECT_EQ(count(deletes[1].body), 50);
    EXPECT_EQ(count(deletes[2].body), 20);
    EXPECT_TRUE(deletes[2].body.starts_with("<request><Index>100</Index>"));
    // The 5 belongs to the session opening and the 10 to the deletions. The test never connects,
    // so the driver opened its session with the first deletion.
    EXPECT_THAT(recorder.timeouts(), ::testing::Each(::testing::AnyOf(5, 10)));
}

TEST_F(HiLink, DeleteFailures) {
    std::vector<std::string> ids;
    for (int i = 0; i < 120; ++i) ids.push_back(std::to_string(i));
    fake.script("POST", "/api/sms/delete-sms", {HiLinkReply::ok(), HiLinkReply::xml("<error/>")});
    // The second of three runs fails: the third is not sent and the error goes to the caller,
    // although the first 50 messages are already gone. The caller learns no count.
    EXPECT_EQ(message_of([&] { modem.delete_sms(ids); }), "HiLink: ошибка (код неизвестен)");
    EXPECT_EQ(fake.count("/api/sms/delete-sms"), 2u);
    // A readable reply with another root than "response" does not count as a confirmation.
    fake.reply("POST", "/api/sms/delete-sms", HiLinkReply::xml("<done/>"));
    EXPECT_EQ(message_of([&] { modem.delete_sms({"1"}); }), "HiLink не подтвердил удаление SMS");
}

// The local time `wall` ("YYYY-MM-DD HH:MM:SS") moved by `by`, as a journal time text.
std::string local_moved(const char* wall, std::chrono::seconds by) {
    // Parsed as local clock time. EXPECT is used below because ASSERT would return from the
    // function without a value, which does not compile in one that returns a string.
    std::tm tm{};
    EXPECT_EQ(std::sscanf(wall, "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                          &tm.tm_min, &tm.tm_sec),
              6);
    // The C time structure counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // A negative value lets mktime find out whether summer time applies on that date; 0 would read
    // a summer date an hour off in a zone that has it.
    tm.tm_isdst = -1;
    return local_iso_text(std::chrono::system_clock::from_time_t(std::mktime(&tm)) + by);
}

// The window reaches the longest send beyond each bound: 14:00:00 and
// 15:00:00 here are its ends, both taken.
TEST_F(HiLink, CleanupDeletesOnePerPairWithinTheWindow) {
    connect_working();
    const auto longest = HuaweiHiLinkModem::LONGEST_SEND;
    fake.reply("POST", "/api/sms/sms-list",
               page({message_xml("1", "+70001234567", "2024-05-17 13:59:59", "Текст"),  // a second too early
                     message_xml("2", "+70001234567", "2024-05-17 14:00:00", "Текст"),  // at the lower bound
                     message_xml("3", "80001234567", "2024-05-17 14:30:00", "Текст"),   // same key as +7
                     message_xml("5", "+70009999999", "2024-05-17 15:00:00", "Другой"), // at the upper bound
                     message_xml("6", "+70009999999", "2024-05-17 15:00:01", "Другой"),
                     message_xml("7", "+70005555555", "2024-05-17 14:10:00", "Чужой")}));
    fake.reply("POST", "/api/sms/delete-sms", HiLinkReply::ok());
    // The numbers are compared after being brought to one form, so "8 (000) 123-45-67", "+7 000
    // 123 45 67" and "80001234567" are the same person. The texts are compared exactly: " Чужой "
    // with its spaces does not match copy 7, which therefore stays.
    const std::vector<Modem::SentMessage> sent = {
        {"8 (000) 123-45-67", "Текст"}, {"+7 000 123 45 67", "Текст"}, {"+70009999999", "Другой"},
        {"+70005555555", " Чужой "}};
    // The bounds are moved inwards by the longest send, and the driver widens them by the same
    // amount, so the window runs from 14:00:00 to 15:00:00. Copies 2 and 3 serve the two equal
    // messages and copy 5 the third; copies 1 and 6 miss the window by a second.
    EXPECT_EQ(modem.cleanup_sent_sms(sent, local_moved("2024-05-17 14:00:00", longest),
                                     local_moved("2024-05-17 15:00:00", -longest)),
              3);
    const auto deletes = fake.requests("/api/sms/delete-sms");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].body, "<request><Index>2</Index><Index>3</Index><Index>5</Index></request>");
    const auto list = fake.requests("/api/sms/sms-list");
    ASSERT_EQ(list.size(), 1u);
    // Box 2 is the sent box; the inbox test asks for box 1.
    EXPECT_NE(list[0].body.find("<BoxType>2</BoxType>"), std::string::npos);
}

// A mailing sent again at once has copies of the same messages just beyond
// each bound: the copies between the bounds go first, oldest first, then
// the others nearest the bounds. Each message takes one copy.
TEST_F(HiLink, CleanupTakesTheCopiesOfItsOwnSpanFirst) {
    connect_working();
    // Newest first, as the modem lists them.
    fake.reply("POST", "/api/sms/sms-list",
               page({message_xml("1", "+70001234567", "2024-05-17 15:01:00", "Текст"),  // after the end
                     message_xml("2", "+70001234567", "2024-05-17 14:50:00", "Текст"),  // pairs used up
                     message_xml("3", "+70001234567", "2024-05-17 14:10:00", "Текст"),
                     message_xml("4", "+70001234567", "2024-05-17 14:05:00", "Текст"),
                     message_xml("5", "+70009999999", "2024-05-17 15:01:10", "Другой"),  // 70 s after
                     message_xml("6", "+70009999999", "2024-05-17 15:00:20", "Другой"),  // 20 s after
                     message_xml("7", "+70009999999", "2024-05-17 13:59:30", "Другой")}));  // 30 s before
    fake.reply("POST", "/api/sms/delete-sms", HiLinkReply::ok());
    // The first message was sent twice and has three copies within the span: 14:05 and 14:10 are
    // the oldest, so 14:50 stays. The second message has none within it, and of the copies 70 s
    // after, 20 s after and 30 s before, the nearest is taken, number 6.
    const std::vector<Modem::SentMessage> sent = {
        {"+70001234567", "Текст"}, {"+70001234567", "Текст"}, {"+70009999999", "Другой"}};
    EXPECT_EQ(modem.cleanup_sent_sms(sent, local_iso_datetime("2024-05-17 14:00:00"),
                                     local_iso_datetime("2024-05-17 15:00:00")),
              3);
    const auto deletes = fake.requests("/api/sms/delete-sms");
    ASSERT_EQ(deletes.size(), 1u);
    // The request names the indexes in the order of the listing, not in the order of choice, which
    // took copy 4 before copy 3.
    EXPECT_EQ(deletes[0].body, "<request><Index>3</Index><Index>4</Index><Index>6</Index></request>");
}

// The modem dates its copies in clock time without an offset. They are read
// in the offsets of the mailing's own times, not in today's: here the
// computer is in +03:00 now, and the mailing was sent in +05:00 (and, in
// the second case, ended in +04:00).
TEST_F(HiLink, CleanupReadsTheModemsDatesInTheOffsetsOfTheMailing) {
    // The sign is turned round in this form of zone name: "MSK-3" is three hours ahead of UTC.
    sms_test::ZoneGuard zone("MSK-3");
    connect_working();
    // In the second case the span runs from 12:47:00 to 12:49:00 UTC. Copy 1, read in +05:00, is
    // 12:47:30 and copy 3, read in +04:00, is 12:48:30, so both fall within it. Copy 2 at 15:48:00
    // gives 10:48 or 11:48 and fits in neither offset.
    struct Case {
        const char* what;
        const char* sent_after;
        const char* sent_before;
        std::vector<std::string> copies;
        const char* deleted;
    } cases[] = {
        {"sent in +05:00", "2024-05-17T17:47:00+05:00", "2024-05-17T17:48:00+05:00",
         {message_xml("1", "+70001234567", "2024-05-17 17:47:03", "Текст"),
          // The same moment read in +03:00: an older copy of the same message.
          message_xml("2", "+70001234567", "2024-05-17 15:47:03", "Текст"),
          message_xml("3", "+70002222222", "2024-05-17 15:47:30", "Второй"),
          message_xml("4", "+70002222222", "2024-05-17 17:47:30", "Второй")},
         "<request><Index>1</Index><Index>4</Index></request>"},
        {"the offset changed during the mailing", "2024-05-17T17:47:00+05:00", "2024-05-17T16:49:00+04:00",
         {message_xml("1", "+70001234567", "2024-05-17 17:47:30", "Текст"),   // in +05:00
          message_xml("2", "+70002222222", "2024-05-17 15:48:00", "Второй"),  // in neither
          message_xml("3", "+70002222222", "2024-05-17 16:48:30", "Второй")},  // in +04:00
         "<request><Index>1</Index><Index>3</Index></request>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.clear_requests();
        fake.reply("POST", "/api/sms/sms-list", page(c.copies));
        fake.reply("POST", "/api/sms/delete-sms", HiLinkReply::ok());
        EXPECT_EQ(modem.cleanup_sent_sms({{"+70001234567", "Текст"}, {"+70002222222", "Второй"}}, c.sent_after,
                                         c.sent_before),
                  2);
        const auto deletes = fake.requests("/api/sms/delete-sms");
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0].body, c.deleted);
    }
}

// A listing that never passes below the mailing, here the same full page of
// newer copies for ever, is read to 5,000 copies (100 pages), whatever the
// mailing's size.
TEST_F(HiLink, CleanupScanLimit) {
    connect_working();
    // The copies are dated 2024 and the mailing 2000, so each page lies above the mailing and the
    // reading is never told to stop by a date.
    fake.reply("POST", "/api/sms/sms-list", full_page(1));
    fake.reply("POST", "/api/sms/delete-sms", HiLinkReply::ok());
    // An empty mailing still reads the box but can match nothing, so no deletion is sent. The
    // second bound shows that "Z" is accepted as an offset.
    EXPECT_EQ(modem.cleanup_sent_sms({}, "2000-01-01T00:00:00+00:00", "2000-01-02T00:00:00Z"), 0);
    EXPECT_EQ(fake.count("/api/sms/sms-list"), 100u);
    EXPECT_EQ(fake.count("/api/sms/delete-sms"), 0u);
    // The sent box is paged like the inbox, pages of 50 from page 1.
    const auto pages = fake.requests("/api/sms/sms-list");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].body, "<request><PageIndex>" + std::to_string(i + 1) +
                                     "</PageIndex><ReadCount>50</ReadCount><BoxType>2</BoxType><SortType>0</SortType>"
                                     "<Ascending>0</Ascending><UnreadPreferred>0</UnreadPreferred></request>");
    }

    fake.clear_requests();
    std::vector<Modem::SentMessage> many(600, {"+70001234567", "x"});
    modem.cleanup_sent_sms(many, "2000-01-01T00:00:00+00:00", "2000-01-02T00:00:00+00:00");
    EXPECT_EQ(fake.count("/api/sms/sms-list"), 100u);

    // A listing below the mailing from its first page on is still read to
    // the scan limit: twice the messages, at least 200 and at most 1,000
    // copies, in whole pages.
    const std::pair<std::size_t, std::size_t> limits[] = {{0, 4},   {3, 4},    {100, 4},  {101, 5},
                                                          {500, 20}, {501, 20}, {5000, 20}};
    // Twice the messages, raised to 200 or cut to 1,000, in pages of 50: 3 messages give 200
    // copies and 4 pages, 101 give 202 and a fifth page, 500 give 1,000 and 20 pages, and 5,000
    // give no more than that.
    for (const auto& [messages, pages] : limits) {
        SCOPED_TRACE(messages);
        fake.clear_requests();
        // The mailing is dated 2025, after the copies of 2024, so the first page already lies
        // below its start and the scan limit alone decides how far the reading goes.
        modem.cleanup_sent_sms(std::vector<Modem::SentMessage>(messages, {"+70001234567", "x"}),
                               "2025-01-01T00:00:00+00:00", "2025-01-02T00:00:00+00:00");
        EXPECT_EQ(fake.count("/api/sms/sms-list"), pages);
    }
}

TEST_F(HiLink, CleanupTakesMessagesFromEverySentBoxPage) {
    connect_working();
    // The first page is full, so a second one is read; that holds one message and ends the box.
    // One copy to delete lies on each: "+70003" is index 4 of the first page and 77 is on the
    // second.
    fake.script("POST", "/api/sms/sms-list",
                {full_page(1), page({message_xml("77", "+79990001122", "2024-05-17 14:03:21", "t")})});
    fake.reply("POST", "/api/sms/delete-sms", HiLinkReply::ok());
    EXPECT_EQ(modem.cleanup_sent_sms({{"+70003", "t"}, {"+79990001122", "t"}}, local_iso_datetime("2024-05-17 14:00:00"),
                                     local_iso_datetime("2024-05-17 15:00:00")),
              2);
    EXPECT_EQ(fake.count("/api/sms/sms-list"), 2u);
    const auto deletes = fake.requests("/api/sms/delete-sms");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].body, "<request><Index>4</Index><Index>77</Index></request>");
}

// Clock time `seconds` after 2024-05-17 14:00:00, as the modem dates its
// copies, and the same clock time as a journal time in `offset`.
std::string clock_at(int seconds) {
    // Counting from a fixed moment keeps the text independent of the computer's zone. Negative
    // values step back: -3600 gives 13:00:00.
    const std::time_t t = 1715954400 + seconds;  // 2024-05-17 14:00:00, read as UTC
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The text takes 19 characters and its terminating zero, so 24 bytes are enough.
    char text[24];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}
std::string journal_at(int seconds, const char* offset = "+03:00") {
    // The offset is attached to the clock time and not used to convert it. The same seconds with
    // "+03:00" and "+02:00" are thus two moments an hour apart.
    std::string text = clock_at(seconds);
    text[10] = 'T';
    return text + offset;
}

// The sent box is read newest first, a page at a time, until the listing has
// passed below the mailing's start less the longest send, but never less
// than the scan limit (200 copies for this mailing), or until the box ends:
// the mailing's copies are found however many newer ones lie above them,
// and a deep box of older ones is not read through. The mailing sent
// "Текст" to three numbers from 14:00:00 to 14:00:10 (+03:00).
TEST_F(HiLink, CleanupReadsTheSentBoxDownToTheMailingsStart) {
    connect_working();
    const std::vector<std::string> ours = {"+70000000001", "+70000000002", "+70000000003"};
    const std::vector<std::string> others = {"+71000000001", "+71000000002", "+71000000003", "+71000000004"};
    // The same messages again, to the same numbers and others: a later
    // mailing, beyond this one's reach.
    const std::vector<std::string> everyone = {"+70000000001", "+71000000001", "+70000000002", "+70000000003"};
    // `own` marks a copy the cleanup has to delete; the other copies must still be there
    // afterwards, even those with the same text to the same number.
    struct Copy {
        std::string phone, date;
        bool own;
    };
    // `count` copies oldest first, `per_second` a second from `from`, to
    // `phones` in turn.
    const auto run = [](int count, int from, int per_second, const std::vector<std::string>& phones,
                        std::optional<std::string> date = std::nullopt) {
        // The division of whole numbers puts `per_second` copies into each second: 1,200 copies at
        // 10 a second cover two minutes. A given date replaces the computed ones, which is how
        // copies with unreadable dates are made. A run of 100 older copies goes from 219 to 120
        // seconds before the start.
        std::vector<Copy> copies;
        for (int i = 0; i < count; ++i) {
            copies.push_back({phones[static_cast<std::size_t>(i) % phones.size()],
                              date ? *date : clock_at(from + i / per_second), false});
        }
        return copies;
    };
    // Older ones end two minutes before the start, beyond the longest send.
    const auto older = [&](int count) { return run(count, -120 - count + 1, 1, ours); };
    // A later mailing's 150 copies, from `from` on: above them, the page
    // that decides where the reading ends lies past the 200 read in any case.
    const auto later = [&](int from = 100) { return run(150, from, 10, others); };
    const std::vector<Copy> own = {{ours[0], clock_at(1), true}, {ours[1], clock_at(2), true},
                                   {ours[2], clock_at(3), true}};
    // Joins the runs in the order given. They are written oldest first because the mailbox numbers
    // the copies as they are stored; it lists them the other way round unless told otherwise.
    const auto box = [](std::initializer_list<std::vector<Copy>> runs) {
        std::vector<Copy> all;
        for (const auto& r : runs) all.insert(all.end(), r.begin(), r.end());
        return all;
    };
    // The expected number of pages follows from the box. Below 1,200 newer copies, 24 full pages
    // go by and the mailing is on page 25, whose older copies end the reading. In the case with
    // unreadable dates, 150 later and 120 undated copies fill five pages and part of the sixth,
    // where the mailing and then older copies follow.
    struct Case {
        const char* what;
        std::vector<Copy> box;  // oldest first, as the copies were made
        std::size_t pages;
        bool oldest_first = false;
        std::string sent_before = journal_at(10);
        std::string sent_after = journal_at(0);
    } cases[] = {
        // The first page already lies below the start; the scan limit
        // reads on to 200 copies, 4 pages.
        {"a small mailing at the top of a deep box", box({older(1500), own}), 4},
        {"below 1,200 newer copies", box({older(100), own, run(1200, 100, 10, everyone)}), 25},
        // The fourth page ends half a minute before the start; the copy on
        // the next one is older still, but within the longest send.
        {"one copy dated before the start",
         box({older(100), {{ours[0], clock_at(-60), true}}, run(48, -30, 10, others),
              {{ours[1], clock_at(2), true}, {ours[2], clock_at(3), true}}, later()}),
         5},
        // Unreadable dates say nothing of where the listing is.
        {"below copies whose dates cannot be read",
         box({older(60), own, run(60, 0, 1, others, ""), run(60, 0, 1, others, "17.05.2024 14:00"), later()}), 6},
        // Ended in +02:00, ten seconds after the start: the copies, and the
        // others' above them, are dated in that clock time, an hour behind
        // the start's, and fall within the mailing only when read in +02:00.
        {"dated in the end's offset",
         box({run(100, -3600 - 200, 1, ours),
              {{ours[0], clock_at(-3600 + 1), true}, {ours[1], clock_at(-3600 + 2), true},
               {ours[2], clock_at(-3600 + 3), true}},
              run(50, -3600 + 20, 10, others), later(-3600 + 100)}),
         5, false, journal_at(-3600 + 10, "+02:00")},
        // Started in +02:00, ended in +03:00 ten seconds later: the first
        // copy, on the fifth page, is dated in the start's clock time, an
        // hour behind the others'; the fourth page, read in +03:00 alone,
        // would lie below the start.
        {"the offset rose during the mailing",
         box({older(100), {{ours[0], clock_at(1), true}}, run(49, 2, 10, others),
              {{ours[1], clock_at(3600 + 7), true}, {ours[2], clock_at(3600 + 8), true}}, later(3600 + 100)}),
         5, false, journal_at(3600 + 10), journal_at(0, "+02:00")},
        // The clock set back twice after the mailing, copies sent each
        // time: the dates rise from the first page to the second, so the
        // listing is not newest first, and its dates never end the reading,
        // past the scan limit neither.
        {"a listing whose dates rise within the scan limit",
         box({older(100), own, run(200, -585, 1, others), run(50, -1185, 1, others)}), 8},
        // A copy without a phone is not listed, but its page still counts
        // as full: the mailing lies on the next one, and the box of 153
        // ends on the fourth, within the scan limit.
        {"a full page with a copy that has no phone",
         box({older(100), own, run(49, 100, 1, others), {{"", clock_at(200), false}}}), 4},
        // No sign of where the mailing lies: read to the bound of 5,000
        // copies, 100 pages, and no further.
        {"a modem that lists oldest first", box({older(2000), own, run(3200, 100, 10, others)}), 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a mailbox of its own, which answers the listing and deleting requests
        // through the shared fake, so no copies are left over from the case before.
        sms_app::testing::HiLinkMailbox mailbox(fake);
        if (c.oldest_first) mailbox.list_oldest_first();
        std::vector<int> own_indexes, kept;
        for (const auto& copy : c.box) {
            // The indexes are given out as the copies are stored, so both lists are in rising
            // order and can be compared with the mailbox as it is afterwards.
            const int index = mailbox.store_sent(copy.phone, "Текст", copy.date);
            (copy.own ? own_indexes : kept).push_back(index);
        }
        fake.clear_requests();
        EXPECT_EQ(modem.cleanup_sent_sms({{ours[0], "Текст"}, {ours[1], "Текст"}, {ours[2], "Текст"}},
                                         c.sent_after, c.sent_before),
                  3);
        // The order of the deletions is not the point here, so they are sorted first. Comparing
        // what is left as well catches a copy that was deleted beyond the expected ones.
        std::vector<int> deleted = mailbox.deleted(), left;
        std::sort(deleted.begin(), deleted.end());
        EXPECT_EQ(deleted, own_indexes);
        for (const auto& sms : mailbox.sent()) left.push_back(sms.index);
        EXPECT_EQ(left, kept);
        // Each page once, from the first on.
        const auto pages = fake.requests("/api/sms/sms-list");
        // The number of pages is checked exactly: fewer would mean that the reading may stop
        // before the mailing, more that it goes on after it has passed.
        EXPECT_EQ(pages.size(), c.pages);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            EXPECT_NE(pages[i].body.find("<PageIndex>" + std::to_string(i + 1) + "</PageIndex>"), std::string::npos);
        }
    }
}

// A trial mailing of 3, then the modem's clock set back ten minutes and
// copies sent from the modem's own page: a modem that lists its sent box by
// storage index, newest first, puts these on top, dated before the trial's
// start. Their dates alone would end the reading there; the scan limit of
// 200 copies reaches the trial's copies below them.
TEST_F(HiLink, CleanupFindsTheMailingBelowOlderDatedCopiesSentAfterIt) {
    connect_working();
    const std::vector<std::string> ours = {"+70000000001", "+70000000002", "+70000000003"};
    // Both boxes stay within the 200 copies read in any case: 60 + 3 copies take 2 pages and 160 +
    // 3 take 4, and the mailing is last on the final page each time.
    for (const int later : {60, 160}) {
        SCOPED_TRACE(later);
        sms_app::testing::HiLinkMailbox mailbox(fake);
        std::vector<int> own, kept;
        for (int i = 0; i < 3; ++i) own.push_back(mailbox.store_sent(ours[i], "Текст", clock_at(1 + i)));
        // From 13:50:15 on, a copy a second, some of the same text to the
        // same numbers.
        for (int i = 0; i < later; ++i) {
            // Odd copies repeat the mailing's numbers in turn and even ones go to strangers. The
            // repeated ones match in number and text, so their dates, more than seven minutes
            // before the start, are what keeps them from being deleted.
            const std::string phone =
                i % 2 ? ours[static_cast<std::size_t>(i / 2 % 3)] : "+71000" + std::to_string(100000 + i);
            kept.push_back(mailbox.store_sent(phone, "Текст", clock_at(-585 + i)));
        }
        fake.clear_requests();
        EXPECT_EQ(modem.cleanup_sent_sms({{ours[0], "Текст"}, {ours[1], "Текст"}, {ours[2], "Текст"}}, journal_at(0),
                                         journal_at(10)),
                  3);
        std::vector<int> deleted = mailbox.deleted(), left;
        std::sort(deleted.begin(), deleted.end());
        EXPECT_EQ(deleted, own);
        for (const auto& sms : mailbox.sent()) left.push_back(sms.index);
        EXPECT_EQ(left, kept);
        // Read to the box's end, its last page short.
        EXPECT_EQ(fake.count("/api/sms/sms-list"), static_cast<std::size_t>(later / 50 + 1));
    }
}

TEST_F(HiLink, CleanupRefusesUnreadableBoundsBeforeReading) {
    connect_working();
    // One text is no time at all and the other names 30 February. The error is an
    // std::invalid_argument, not a modem failure, and it comes before the first request even
    // though the list of messages is empty.
    EXPECT_THROW(modem.cleanup_sent_sms({}, "yesterday", "2024-05-17T14:00:00+03:00"), std::invalid_argument);
    EXPECT_THROW(modem.cleanup_sent_sms({}, "2024-05-17T14:00:00+03:00", "2024-02-30T00:00:00"), std::invalid_argument);
    EXPECT_TRUE(fake.requests().empty());
}

// ------------------------------------------------------------ LAN settings

TEST_F(HiLink, LanSettingsReadOnAFreshObject) {
    // DhcpStatus comes twice: the later value wins but the first place is kept, so the list starts
    // with DhcpStatus "0". White space becomes an empty value, and a nested element gives just the
    // text before it.
    fake.reply("GET", "/api/dhcp/settings",
               HiLinkReply::xml("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>\n<DhcpStatus>1</DhcpStatus>\n"
                              "<DhcpIPAddress>192.168.8.1</DhcpIPAddress>\n<DhcpStatus>0</DhcpStatus>\n"
                              "<PrimaryDns>  </PrimaryDns><Nested>lead<Inner>x</Inner>tail</Nested>"
                              "<Empty/></response>"));
    const LanSettings settings = modem.lan_settings();
    const std::vector<LanSettings::Entry> entries(settings.begin(), settings.end());
    EXPECT_THAT(entries, ElementsAre(std::make_pair("DhcpStatus", "0"), std::make_pair("DhcpIPAddress", "192.168.8.1"),
                                     std::make_pair("PrimaryDns", ""), std::make_pair("Nested", "lead"),
                                     std::make_pair("Empty", "")));
    std::vector<std::string> paths;
    for (const auto& request : fake.requests()) paths.push_back(request.path);
    // The settings can be read without connect(): the read opens a session by itself, skips the
    // SIM checks and leaves the object unconnected.
    EXPECT_THAT(paths, ElementsAre(SESSION, "/api/dhcp/settings"));
    EXPECT_THAT(recorder.timeouts(), ElementsAre(5, 8));
    EXPECT_FALSE(modem.connected());

    fake.reply("GET", "/api/dhcp/settings", HiLinkReply::xml("<other><DhcpStatus>1</DhcpStatus></other>"));
    // A reply with another root is taken as firmware that does not offer these settings, while an
    // error reply keeps the modem's own code and text.
    EXPECT_EQ(message_of([&] { modem.lan_settings(); }), "прошивка не позволяет прочитать настройки локальной сети");
    fake.reply("GET", "/api/dhcp/settings", HiLinkReply::error("100003"));
    EXPECT_EQ(message_of([&] { modem.lan_settings(); }),
              "HiLink: недостаточно прав; возможно, требуется вход в панели модема (код 100003)");
}

TEST_F(HiLink, LanSettingsWriteBackInTheModemsOrder) {
    fake.reply("GET", "/api/dhcp/settings",
               HiLinkReply::xml("<response><DhcpIPAddress>192.168.8.1</DhcpIPAddress><DhcpLanNetmask>255.255.255.0"
                              "</DhcpLanNetmask><DhcpStatus>1</DhcpStatus><DhcpStartIPAddress>192.168.8.100"
                              "</DhcpStartIPAddress><DhcpEndIPAddress>192.168.8.200</DhcpEndIPAddress>"
                              "<DhcpLeaseTime>86400</DhcpLeaseTime><DnsStatus>1</DnsStatus><PrimaryDns>192.168.8.1"
                              "</PrimaryDns><SecondaryDns> </SecondaryDns><Note>a&amp;b&lt;c</Note></response>"));
    fake.reply("POST", "/api/dhcp/settings", HiLinkReply::xml("<response>\n OK \n</response>"));
    // Shows the intended use: read the settings, change some in place and write the whole set
    // back. What the program does not know, like Note here, goes back with its place and its
    // value, so no setting is lost.
    LanSettings settings = modem.lan_settings();
    settings["DhcpIPAddress"] = "192.168.9.1";
    settings.set("DhcpStartIPAddress", "192.168.9.100");
    modem.set_lan_settings(settings);
    const auto writes = fake.requests("/api/dhcp/settings");
    // Entry 0 is the read, entry 1 the write; both use the same path and differ in the method.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].method, "POST");
    // Unlike the SMS requests, this body starts with an XML declaration. "a&b<c" was decoded on
    // reading and must be escaped again, and the blank SecondaryDns goes back as an empty element.
    EXPECT_EQ(writes[1].body,
              "<?xml version='1.0' encoding='utf-8'?>\n<request><DhcpIPAddress>192.168.9.1</DhcpIPAddress>"
              "<DhcpLanNetmask>255.255.255.0</DhcpLanNetmask><DhcpStatus>1</DhcpStatus><DhcpStartIPAddress>"
              "192.168.9.100</DhcpStartIPAddress><DhcpEndIPAddress>192.168.8.200</DhcpEndIPAddress><DhcpLeaseTime>"
              "86400</DhcpLeaseTime><DnsStatus>1</DnsStatus><PrimaryDns>192.168.8.1</PrimaryDns><SecondaryDns />"
              "<Note>a&amp;b&lt;c</Note></request>");
    EXPECT_EQ(writes[1].header("Content-Type"), "application/xml; charset=UTF-8");
    // One session serves both calls: 5 for its opening, 8 for the read and 12 for the write.
    EXPECT_THAT(recorder.timeouts(), ElementsAre(5, 8, 12));

    fake.clear_requests();
    modem.set_lan_settings({});
    EXPECT_EQ(fake.requests("/api/dhcp/settings").at(0).body, "<?xml version='1.0' encoding='utf-8'?>\n<request />");
}

TEST_F(HiLink, LanSettingsWriteMustBeConfirmed) {
    // The confirmation is strict: a "response" root whose text before any nested element, once
    // trimmed, is exactly "OK". Lower case does not do, and an OK after a nested element is not
    // seen.
    const std::string refused = "модем не подтвердил изменение настроек локальной сети";
    for (const auto& reply : {HiLinkReply::xml("<response></response>"), HiLinkReply::xml("<response>NO</response>"),
                              HiLinkReply::xml("<response>ok</response>"), HiLinkReply::xml("<result>OK</result>"),
                              HiLinkReply::xml("<response><x/>OK</response>")}) {
        fake.reply("POST", "/api/dhcp/settings", reply);
        EXPECT_EQ(message_of([&] { modem.set_lan_settings({{"DhcpStatus", "1"}}); }), refused) << reply.body;
    }
    fake.reply("POST", "/api/dhcp/settings", HiLinkReply::error("100004"));
    EXPECT_EQ(message_of([&] { modem.set_lan_settings({{"DhcpStatus", "1"}}); }),
              "HiLink: модем не поддерживает эту операцию (код 100004)");
    // A modem that drops the connection while taking the new address.
    fake.reply("POST", "/api/dhcp/settings",
               HiLinkReply::with_mode(HiLinkReply::Mode::close_mid_reply, "<response>OK</response>"));
    // The connection may break because the change took effect, so this is reported with the words
    // of a connection failure and not as a refusal. The caller can then go on to look for the
    // modem at its new address.
    EXPECT_THAT(message_of([&] { modem.set_lan_settings({{"DhcpStatus", "1"}}); }),
                ::testing::StartsWith("ошибка связи с HiLink: "));
}

TEST(HiLinkLanSettings, SettingKeepsThePlace) {
    // Building from a list follows the same rule as reading: the second A replaces the value but
    // not the place. A new name, like C below, goes to the end.
    LanSettings settings{{"A", "1"}, {"B", "2"}, {"A", "3"}};
    EXPECT_EQ(settings.size(), 2u);
    EXPECT_EQ(*settings.find("A"), "3");
    settings["C"] = "4";
    settings.set("B", "5");
    const std::vector<LanSettings::Entry> entries(settings.begin(), settings.end());
    EXPECT_THAT(entries, ElementsAre(std::make_pair("A", "3"), std::make_pair("B", "5"), std::make_pair("C", "4")));
    EXPECT_FALSE(settings.contains("D"));
    EXPECT_EQ(settings, (LanSettings{{"A", "3"}, {"B", "5"}, {"C", "4"}}));
    // The order takes part in the comparison, so the same settings in another order are not equal.
    EXPECT_NE(settings, (LanSettings{{"B", "5"}, {"A", "3"}, {"C", "4"}}));
}

// A hostile modem may list a huge number of distinct settings; reading them
// must stay linear (a name lookup per child used to make this quadratic).
TEST(HiLinkLanSettings, VeryManyDistinctSettingsAreReadWhole) {
    // The body holds this many different names and then S5 once more, so the repeated name has to
    // be found among all the others.
    constexpr int count = 100000;
    std::string body = "<response>";
    for (int i = 0; i < count; ++i) body += "<S" + std::to_string(i) + ">" + std::to_string(i % 7) + "</S" + std::to_string(i) + ">";
    body += "<S5>last</S5></response>";
    HiLinkServices services;
    // Answers in memory, without a network: the session path gets a session and any other URL the
    // large body. The body is held by reference, so it must outlive the modem; it is declared
    // first for that.
    services.transport = [&body](const http::Request& request) {
        http::Response response;
        response.status = 200;
        response.body = request.url.ends_with(SESSION) ? "<response><SesInfo>s</SesInfo><TokInfo>t</TokInfo></response>"
                                                       : body;
        return response;
    };
    HuaweiHiLinkModem modem(services);
    modem.set_base_url("http://127.0.0.1:9");  // never dialled: the transport above answers
    const LanSettings settings = modem.lan_settings();
    ASSERT_EQ(settings.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(settings.begin()->first, "S0");
    EXPECT_EQ(std::prev(settings.end())->first, "S" + std::to_string(count - 1));
    EXPECT_EQ(*settings.find("S5"), "last");
    // S5 got its new value at its old place, sixth from the start, and was not added again at the
    // end.
    EXPECT_EQ(std::next(settings.begin(), 5)->first, "S5");
    // 99998 leaves 3 when divided by 7. Near the end of the list, it shows that lookup still finds
    // the right entry there.
    EXPECT_EQ(*settings.find("S99998"), "3");
    EXPECT_FALSE(settings.contains("S100000"));
    LanSettings copy = settings;
    copy["S3"] = "changed";
    EXPECT_NE(copy, settings);
    // S3 held 3 from the start, so this restores the original value, and the two sets are equal
    // again.
    copy["S3"] = "3";
    EXPECT_EQ(copy, settings);
}

// ------------------------------------------------------------ discovery

TEST(HiLinkDiscovery, Ipv4Parsing) {
    EXPECT_EQ(_parse_ipv4("192.168.8.1"), (std::array<int, 4>{192, 168, 8, 1}));
    EXPECT_EQ(_parse_ipv4("0.0.0.0"), (std::array<int, 4>{0, 0, 0, 0}));
    // Numbers with a leading zero are refused because some parsers read them as octal, where 010
    // is 8 and not 10. The last text starts with a full-width digit one, which is no ASCII digit.
    for (const char* bad : {"192.168.08.1", "010.0.0.1", "256.1.1.1", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ",
                            "+1.2.3.4", "1.2.3.4/24", "::1", "abc", "", "1..2.3", "1.2.3.1000", "\xef\xbc\x91.2.3.4"}) {
        EXPECT_FALSE(_parse_ipv4(bad)) << bad;
    }
}

TEST(HiLinkDiscovery, CandidateUrls) {
    {
        // The result is the list of web roots to try and the list of gateways shared by several
        // adapters. Public, link-local, loopback and carrier-shared addresses are left out, as is
        // a text that is no address. A factory address that occurs once as a gateway is neither
        // listed twice nor a conflict.
        const auto [urls, conflicts] = _candidate_urls(
            {"192.168.8.1", "10.0.0.1", "8.8.8.8", "169.254.1.1", "127.0.0.1", "100.64.0.1", "abc"});
        EXPECT_THAT(urls, ElementsAre("http://192.168.8.1", "http://192.168.1.1", "http://10.0.0.1"));
        EXPECT_TRUE(conflicts.empty());
    }
    {
        // A repeated gateway is tried once and noted as a conflict once. Both lists keep the order
        // in which the addresses first came up.
        const auto [urls, conflicts] = _candidate_urls({"192.168.20.1", "192.168.3.1", "192.168.20.1", "192.168.3.1"});
        EXPECT_THAT(urls, ElementsAre("http://192.168.8.1", "http://192.168.1.1", "http://192.168.20.1",
                                      "http://192.168.3.1"));
        EXPECT_THAT(conflicts, ElementsAre("192.168.20.1", "192.168.3.1"));
    }
    {
        const auto [urls, conflicts] =
            _candidate_urls({"172.16.0.1", "172.32.0.1", "192.0.0.9", "192.0.0.10", "192.0.0.8", "192.0.0.171",
                             "198.19.0.1", "240.0.0.1", "255.255.255.255", "0.0.0.0", "0.1.2.3", "203.0.113.5",
                             "fe80::1", "192.168.8.1", "192.168.8.1", "010.0.0.1"});
        EXPECT_THAT(urls, ElementsAre("http://192.168.8.1", "http://192.168.1.1", "http://172.16.0.1",
                                      "http://192.0.0.8", "http://192.0.0.171", "http://198.19.0.1", "http://240.0.0.1",
                                      "http://255.255.255.255", "http://0.1.2.3", "http://203.0.113.5"));
        EXPECT_THAT(conflicts, ElementsAre("192.168.8.1"));
    }
    EXPECT_THAT(_candidate_urls({}).first, ElementsAre("http://192.168.8.1", "http://192.168.1.1"));
}

// A probe that dials nothing: it records the web roots it is asked about and
// answers from a set, after a random short delay.
struct FakeProbe {
    std::set<std::string> answering;
    std::mutex mutex;
    std::vector<std::string> asked;
    std::vector<double> timeouts;
    std::atomic<int> running{0};
    // The highest number of probes seen running at the same time; the tests compare it with the
    // limit on threads.
    std::atomic<int> most{0};
    // The fixed seed repeats the sequence of delays, but which web root gets which delay depends
    // on the order in which the threads arrive.
    std::mt19937 random{42};

    HiLinkProber prober() {
        return [this](const std::string& url, double timeout) -> std::optional<std::string> {
            int delay = 0;
            {
                // The lock also covers the random engine, which must not be used by two threads at
                // once. It is released before the sleep, or the probes would run one after
                // another.
                std::lock_guard guard(mutex);
                asked.push_back(url);
                timeouts.push_back(timeout);
                delay = static_cast<int>(random() % 30);
            }
            const int now = ++running;
            int seen = most.load();
            // Raises the maximum without a lock. When another thread has changed it, the failed
            // exchange loads the new value into `seen`, and the loop ends as soon as that is at
            // least `now`.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + delay));
            --running;
            // Thrown after the count of running probes has been lowered, so a failing probe does
            // not distort the maximum.
            if (url == "http://10.9.9.9") throw std::runtime_error("probe failure");
            return answering.count(url) ? std::optional<std::string>(url) : std::nullopt;
        };
    }
};

// A reading with one adapter per gateway.
NetworkReader gateways_of(const std::vector<std::string>& gateways) {
    NetworkReading reading;
    int index = 1;
    for (const auto& gateway : gateways) {
        reading.adapters.push_back(
            AdapterEntry{index, "usb" + std::to_string(index), "", "Up", {}, {gateway}});
        ++index;
    }
    // Captures the reading by value, because the local variable is gone by the time the scan calls
    // the function.
    return [reading] { return reading; };
}

TEST(HiLinkDiscovery, NoGatewaysProbesTheFactoryRootsOnly) {
    FakeProbe probe;
    const HiLinkScan scan = scan_hilink(0.6, gateways_of({}), probe.prober());
    EXPECT_EQ(scan, (HiLinkScan{{}, {}}));
    // The order is left open, since the probes run on several threads and record themselves as
    // they arrive.
    EXPECT_THAT(probe.asked, ::testing::UnorderedElementsAre("http://192.168.8.1", "http://192.168.1.1"));
    EXPECT_LE(probe.most, 2);
    EXPECT_THAT(probe.timeouts, ::testing::Each(0.6));
}

TEST(HiLinkDiscovery, UnreadableNetworkStillProbesTheFactoryRoots) {
    FakeProbe probe;
    probe.answering = {"http://192.168.1.1"};
    // An exception from the network reading costs only the gateways; it is not passed on, and the
    // factory addresses are still tried.
    const HiLinkScan scan = scan_hilink(
        0.6, []() -> NetworkReading { throw LinuxNetworkError(NETWORK_CHECK_FAILED_MESSAGE); }, probe.prober());
    EXPECT_EQ(scan, (HiLinkScan{{"http://192.168.1.1"}, {}}));
    EXPECT_EQ(probe.asked.size(), 2u);
}

TEST(HiLinkDiscovery, GatewaysOfEveryAdapterInReadingOrder) {
    NetworkReading reading;
    reading.adapters.push_back(AdapterEntry{1, "lo", "", "Up", {"127.0.0.1/8"}, {}});
    reading.adapters.push_back(AdapterEntry{2, "usb0", "USB\\VID_12D1&PID_14DC\\/sys/x", "Up", {}, {"192.168.8.1", "192.168.9.1"}});
    reading.adapters.push_back(AdapterEntry{3, "usb1", "", "Down", {}, {"192.168.8.1"}});
    // The gateways of an adapter that is down count too, and repeats are kept: the step that
    // builds the candidates needs them to see that two adapters share an address.
    EXPECT_THAT(_active_ipv4_gateways([&] { return reading; }),
                ElementsAre("192.168.8.1", "192.168.9.1", "192.168.8.1"));
}

TEST(HiLinkDiscovery, SharedFactoryGatewayIsAConflictWhenItAnswers) {
    FakeProbe probe;
    probe.answering = {"http://192.168.8.1"};
    const HiLinkScan scan =
        scan_hilink(0.6, gateways_of({"192.168.8.1", "192.168.8.1", "192.168.3.1", "192.168.3.1"}), probe.prober());
    EXPECT_EQ(scan, (HiLinkScan{{"http://192.168.8.1"}, {"192.168.8.1"}}));
    EXPECT_EQ(probe.asked.size(), 3u);
}

TEST(HiLinkDiscovery, ManyCandidatesKeepTheirOrderOnEightThreads) {
    FakeProbe probe;
    std::vector<std::string> gateways;
    // Leaves out 8, which is a factory address anyway. The nine gateways, the one whose probe
    // throws and the two factory roots make 12 probes.
    for (int i = 2; i <= 11; ++i) {
        if (i != 8) gateways.push_back("192.168." + std::to_string(i) + ".1");
    }
    gateways.push_back("10.9.9.9");  // a probe that throws counts as silent
    for (const auto& g : gateways) probe.answering.insert("http://" + g);
    probe.answering.insert("http://192.168.8.1");
    probe.answering.erase("http://192.168.5.1");
    // The random engine runs on from round to round, so the probes finish in a different order
    // each time while the result must keep the order of the candidates.
    for (int round = 0; round < 3; ++round) {
        probe.asked.clear();
        probe.most = 0;
        const HiLinkScan scan = scan_hilink(0.6, gateways_of(gateways), probe.prober());
        EXPECT_THAT(scan.urls, ElementsAre("http://192.168.8.1", "http://192.168.2.1", "http://192.168.3.1",
                                           "http://192.168.4.1", "http://192.168.6.1", "http://192.168.7.1",
                                           "http://192.168.9.1", "http://192.168.10.1", "http://192.168.11.1"));
        EXPECT_TRUE(scan.conflicts.empty());
        EXPECT_EQ(probe.asked.size(), 12u);
        EXPECT_LE(probe.most, 8);
        // At least two probes must have overlapped, which shows that the scan does not go through
        // the candidates one by one.
        EXPECT_GE(probe.most, 2);
    }
}

TEST(HiLinkDiscovery, ProbeAgainstTheLoopbackFake) {
    FakeHiLink fake;
    EXPECT_EQ(_probe_hilink(fake.base_url(), AMPLE_WAIT), fake.base_url());
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, SESSION);
    // The probe asks the same path as a session opening but sends a shorter set of headers, and it
    // makes no second request.
    EXPECT_THAT(requests[0].header_names(), ElementsAre("Accept"));
    EXPECT_EQ(requests[0].header("Accept"), "application/xml");

    // Only the silent modem may be given up on by its time-out; every other
    // reply must be refused for what it says, however slowly it comes.
    const std::vector<std::pair<HiLinkReply, double>> refused = {
        {HiLinkReply::error("125002"), AMPLE_WAIT},
        {HiLinkReply::xml("<response><SesInfo>s</SesInfo><TokInfo> </TokInfo></response>"), AMPLE_WAIT},
        {HiLinkReply::xml("<other><SesInfo>s</SesInfo><TokInfo>t</TokInfo></other>"), AMPLE_WAIT},
        {HiLinkReply::xml("not xml"), AMPLE_WAIT},
        {HiLinkReply::xml(""), AMPLE_WAIT},
        {HiLinkReply::http_status(404), AMPLE_WAIT},
        {HiLinkReply::http_status(500), AMPLE_WAIT},
        {HiLinkReply::with_mode(HiLinkReply::Mode::close_mid_reply,
                                "<response><SesInfo>s</SesInfo><TokInfo>t</TokInfo></response>"),
         AMPLE_WAIT},
        {HiLinkReply::with_mode(HiLinkReply::Mode::silent), STALL_WAIT},
    };
    for (const auto& [reply, wait] : refused) {
        fake.reply("GET", SESSION, reply);
        // Whatever goes wrong, the probe gives an empty result and does not throw, so a router or
        // web server at the address is simply passed over.
        EXPECT_EQ(_probe_hilink(fake.base_url(), wait), std::nullopt) << reply.body;
    }
    EXPECT_EQ(_probe_hilink("http://127.0.0.1:" + std::to_string(closed_loopback_port()), AMPLE_WAIT), std::nullopt);
}
}  // namespace
}  // namespace sms_app
