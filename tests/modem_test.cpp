/*
 * Exercises GsmModem, its reply parsers and the serial port listing through a scripted fake modem
 * and a temporary sysfs tree. The modem tests connect to the fake's device, script its answers
 * with on, on_pdu or set_handler, call one method, then compare the result or error text with what
 * the fake received. Fixtures connect in SetUp and clear the record, so a test sees its own
 * traffic and not the initialisation. Many tests end by checking that the modem's lock is free
 * and, where a port was closed, that its descriptor is gone. Pure parsers are driven by tables of
 * reply and expected value. The port tests build directories and links and read them back through
 * read_tty_listing and available_ports.
 */
#include "sms_app/modem.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "sms_app/pdu.hpp"
#include "sms_app/serial_port.hpp"
#include "tests/fakes/fake_at_modem.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace sms_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testing::FakeAtModem;
using testing::FakeReply;

// The message of the ModemError that `action` raises, or a marker.
template <class F>
std::string modem_error(F&& action) {
    // ModemError is caught ahead of the general std::exception, and any other standard exception
    // gets a marked text. A comparison with an expected message therefore fails visibly when the
    // wrong type is raised, and "<no error>" does the same when nothing is raised.
    try {
        action();
    } catch (const ModemError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<other error: ") + e.what() + ">";
    }
    return "<no error>";
}

// Turns SerialError into true and a normal return into false. An exception of an unrelated type is
// not swallowed: it leaves the helper and fails the test, so a line failure reported under another
// type is noticed.
template <class F>
bool raises_serial_error(F&& action) {
    try {
        action();
    } catch (const SerialError&) {
        return true;
    }
    return false;
}

// Whether another thread could take the modem's lock now.
bool lock_is_free(GsmModem& modem) {
    bool free = false;
    // The attempt runs on a thread of its own because try_lock on a std::mutex the caller already
    // holds is undefined, and on a recursive one it would succeed. Joining before the return makes
    // the plain bool safe to read. The lock is released again at once, so the check leaves no
    // trace.
    std::thread([&] {
        if (modem._lock.try_lock()) {
            free = true;
            modem._lock.unlock();
        }
    }).join();
    return free;
}

// How many of this process's descriptors are open on `path`.
int descriptors_on(const std::string& path) {
    int count = 0;
    // Entries of /proc/self/fd are symbolic links to what each descriptor has open. The iteration
    // opens a descriptor too, but that one points at the directory and does not match. The fake
    // keeps one descriptor on its device, so 2 means the modem has the port open and 1 means it
    // has let go.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error_code overload yields an empty path when a link can't be read, for instance
        // because the descriptor was closed meanwhile, so such an entry is passed over instead of
        // throwing.
        if (fs::read_symlink(entry.path(), ec) == path) ++count;
    }
    return count;
}

// Uses the steady clock, so a change of the system time during a test can't distort the measured
// time-outs.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ------------------------------------------------------------- state

TEST(GsmModem, NewModemIsNotConnectedAndTouchesNoPort) {
    // Without a connection the calls that talk to the modem raise one common ModemError, while the
    // getters return an empty port and a generic identity.
    GsmModem modem;
    EXPECT_FALSE(modem.connected());
    EXPECT_EQ(modem.port(), "");
    EXPECT_EQ(modem.identity(), "GSM-модем");
    EXPECT_EQ(modem_error([&] { modem.command("AT"); }), "модем не подключён");
    EXPECT_EQ(modem_error([&] { modem.status_info(); }), "модем не подключён");
    EXPECT_EQ(modem_error([&] { modem.signal_quality(); }), "модем не подключён");
    EXPECT_EQ(modem_error([&] { modem.fetch_incoming_sms(); }), "модем не подключён");
    EXPECT_EQ(modem_error([&] { modem.delete_sms({"3:x"}); }), "модем не подключён");
    EXPECT_EQ(modem_error([&] { modem.send_sms("+70001234567", "Да"); }), "модем не подключён");
    // The number is judged before the connection.
    EXPECT_THROW(modem.send_sms("12", "Да"), PduError);
    // Cleaning up is the exception among the operations: with no connection it reports 0 removed
    // messages instead of raising.
    EXPECT_EQ(modem.cleanup_sent_sms({{"+70001234567", "x"}}, "a", "b"), 0);
    // Disconnecting must be harmless when nothing is connected, and harmless twice in a row.
    modem.disconnect();
    modem.disconnect();
    EXPECT_EQ(modem.identity(), "GSM-модем");
    EXPECT_TRUE(lock_is_free(modem));
}

// --------------------------------------------------------- connecting

TEST(GsmModem, ConnectInitialisesAndNamesTheModem) {
    FakeAtModem fake;
    GsmModem modem;
    EXPECT_EQ(modem.connect(fake.device()), "FakeCom / FM-100");
    // received() keeps the carriage return that ends a command line. The order matters: echo goes
    // off with ATE0 before ATI is asked, or the echoed command would be taken for the first line
    // of the identity. AT+CMGF=0 selects PDU mode, which send_sms relies on.
    EXPECT_THAT(fake.received(), ElementsAre("AT\r", "ATE0\r", "AT+CMEE=2\r", "AT+CMGF=0\r", "ATI\r"));
    EXPECT_TRUE(modem.connected());
    EXPECT_EQ(modem.port(), fake.device());
    EXPECT_EQ(modem.identity(), "FakeCom / FM-100");

    modem.disconnect();
    EXPECT_FALSE(modem.connected());
    EXPECT_EQ(modem.port(), "");
    EXPECT_EQ(modem.identity(), "FakeCom / FM-100");  // survives disconnect
    EXPECT_EQ(descriptors_on(fake.device()), 1);      // only the fake's own end
}

TEST(GsmModem, ConnectToleratesEchoAndStaleBytes) {
    FakeAtModem fake;
    fake.set_echo(true);
    // Switches the echo off when ATE0 arrives, as a real modem does, so the first commands are
    // echoed and the later ones are not. Returning nullopt leaves the answer itself to the fake's
    // usual script.
    fake.set_handler([&](const std::string& entry) -> std::optional<FakeReply> {
        if (entry == "ATE0\r") fake.set_echo(false);
        return std::nullopt;
    });
    fake.push("\r\n+CMTI: \"SM\",1\r\n");  // left over from before
    GsmModem modem;
    // The expected name proves that neither the echoed commands nor the waiting +CMTI line got
    // into the ATI reply.
    EXPECT_EQ(modem.connect(fake.device(), 9600), "FakeCom / FM-100");
}

TEST(GsmModem, IdentityFromAtiReply) {
    // The identity is the first two usable lines joined by " / ", so "Revision 1" in the first row
    // is left out. One usable line stands alone, and with none the second argument, the port, is
    // returned. In the echo row "ATI" takes the first place and pushes "Model" out. CR, LF and CR
    // LF all end a line.
    const struct {
        const char* reply;
        const char* identity;
    } cases[] = {
        {"\r\nMaker\r\nModel X\r\nRevision 1\r\n\r\nOK\r\n", "Maker / Model X"},
        {"\r\nOK\r\n", "/dev/ttyUSB0"},
        {"", "/dev/ttyUSB0"},
        {"ATI\r\r\nMaker\r\nModel\r\n\r\nOK\r\n", "ATI / Maker"},  // echo still on
        {"  Only one line \n\nOK", "Only one line"},
        {"ok\rMaker\nOK\r\n", "ok / Maker"},  // only "OK" itself is dropped
        {"\xC3\xA9t\xC3\xA9\r\nOK", "\xC3\xA9t\xC3\xA9"},
        {"\r\n^SRVST:2\r\n\r\nMaker\r\n^RSSI:17\r\nModel\r\n\r\nOK\r\n", "Maker / Model"},  // unsolicited lines
        {"\r\nRING\r\n+CMTI: \"SM\",3\r\nOK\r\n", "/dev/ttyUSB0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(identity_from_ati(c.reply, "/dev/ttyUSB0"), c.identity);
    }
}

TEST(GsmModem, FailedInitialisationDisconnectsAndRaisesThatError) {
    FakeAtModem fake;
    fake.on("AT+CMEE=2", FakeReply::error());
    GsmModem modem;
    // A refused command is reported as the command, a colon and the reply with its surrounding
    // line ends trimmed.
    EXPECT_EQ(modem_error([&] { modem.connect(fake.device()); }), "команда AT+CMEE=2: ERROR");
    EXPECT_FALSE(modem.connected());
    EXPECT_EQ(modem.port(), "");
    EXPECT_EQ(modem.identity(), "GSM-модем");
    // commands() gives the entries without their carriage return. The list stops at the third of
    // the five initialisation commands, so AT+CMGF=0 and ATI were not sent after the refusal.
    EXPECT_THAT(fake.commands(), ElementsAre("AT", "ATE0", "AT+CMEE=2"));
    // One descriptor left, the fake's own, shows that connect closed the port itself; the caller
    // has no disconnect to make after a failed connect.
    EXPECT_EQ(descriptors_on(fake.device()), 1);
    EXPECT_TRUE(lock_is_free(modem));

    // The same object connects again once the modem behaves.
    fake.on("AT+CMEE=2", FakeReply::ok());
    EXPECT_EQ(modem.connect(fake.device()), "FakeCom / FM-100");
}

TEST(GsmModem, SilentModemTimesOutAfterThreeSeconds) {
    FakeAtModem fake;
    fake.on("AT", FakeReply::silent());
    GsmModem modem;
    auto start = std::chrono::steady_clock::now();
    // Nothing was received, so the message ends without the colon and the partial reply that other
    // time-outs carry.
    EXPECT_EQ(modem_error([&] { modem.connect(fake.device()); }), "модем не ответил вовремя");
    double took = seconds_since(start);
    EXPECT_GE(took, 3.0);
    // The upper bound leaves slack for a slow machine but stays below two waits: a second
    // three-second time-out, from a retry or from going on to ATE0, would reach 6 s and fail here.
    EXPECT_LT(took, 6.0);
    EXPECT_FALSE(modem.connected());
    EXPECT_THAT(fake.commands(), ElementsAre("AT"));
}

TEST(GsmModem, ConnectingAgainClosesTheFirstPort) {
    FakeAtModem first, second;
    GsmModem modem;
    modem.connect(first.device());
    // Two descriptors: the fake's end and the modem's. After the second connect the count on the
    // first device must fall back to 1, with no disconnect call in between.
    EXPECT_EQ(descriptors_on(first.device()), 2);
    modem.connect(second.device());
    EXPECT_EQ(descriptors_on(first.device()), 1);
    EXPECT_EQ(descriptors_on(second.device()), 2);
    EXPECT_EQ(modem.port(), second.device());
}

TEST(GsmModem, PortThatCannotBeOpened) {
    GsmModem modem;
    // Written out as try and catch because the exception object itself is needed: its message is
    // compared and the nested cause is taken out of it.
    try {
        modem.connect("/nonexistent/ttyUSB9");
        FAIL() << "connected";
    } catch (const ModemError& e) {
        EXPECT_STREQ(e.what(), "не удалось открыть /nonexistent/ttyUSB9: No such file or directory");
        // The port's own error is kept as the cause.
        try {
            // rethrow_if_nested simply returns when the exception carries no cause, hence the FAIL
            // that follows it.
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const SerialError& cause) {
            EXPECT_EQ(cause.error_number(), ENOENT);
        }
    }
    EXPECT_FALSE(modem.connected());
    EXPECT_EQ(modem.port(), "");
}

TEST(GsmModem, OpenErrorMessages) {
    const std::string access =
        "Нет доступа к /dev/ttyUSB0. Переподключите USB-модем после установки пакета. Если не помогло, "
        "администратору нужно предоставить вашему пользователю доступ к этому порту (правило "
        "udev/группа устройства). Не запускайте всю программу от root.";
    const std::string busy =
        "Порт /dev/ttyUSB0 занят другим приложением или службой ModemManager. Закройте другое "
        "приложение; при необходимости обратитесь к администратору для настройки именно этого "
        "модема. Программа не отключает системные службы.";
    // A rule matches by error number or, ignoring case, by words in the description, so a number
    // of 0 with "PERMISSION DENIED" still gives the access text. The access rule is tried before
    // the busy rule, which decides the row where number and description disagree. Anything else
    // gets the general message, which ends in ": " when the description is empty.
    const struct {
        int error_number;
        const char* description;
        std::string message;
    } cases[] = {
        {EACCES, "Permission denied", access},
        {0, "[Errno 13] could not open port: PERMISSION DENIED", access},
        {EBUSY, "Device or resource busy", busy},
        {0, "Resource busy", busy},
        {EACCES, "Resource busy", access},  // the first rule wins
        {ENOENT, "No such file or directory", "не удалось открыть /dev/ttyUSB0: No such file or directory"},
        {0, "", "не удалось открыть /dev/ttyUSB0: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(open_error_message("/dev/ttyUSB0", c.error_number, c.description), c.message);
    }
}

// ---------------------------------------------------------- exchange

class Connected : public ::testing::Test {
protected:
    // Clearing the record drops the initialisation commands, so the tests can compare the complete
    // list of what they caused. An exception from connect fails the test before its body runs.
    void SetUp() override {
        modem.connect(fake.device());
        fake.clear_received();
    }

    // Bytes pushed by the fake need a moment to reach the driver's side.
    void push_and_settle(const std::string& bytes) {
        fake.push(bytes);
        std::this_thread::sleep_for(30ms);
    }

    // Members are destroyed in reverse order, so the modem closes its port while the fake device
    // still exists. Keep the fake declared first.
    FakeAtModem fake;
    GsmModem modem;
};

TEST_F(Connected, ReadUntilEndConditions) {
    // With prompt set, the read ends at "> " and neither OK nor ERROR completes it; without it, OK
    // or ERROR does. A time-out message quotes what had arrived, trimmed, so the row "OK, More"
    // shows that ordinary text after an OK withdraws its meaning as the end of the reply.
    const struct {
        const char* bytes;
        bool prompt;
        std::string result;  // the reply, or the time-out message
    } cases[] = {
        {"\r\nok\r\n", false, "\r\nok\r\n"},
        {"\r\n+CME ERROR: SIM busy\r\nmore", false, "\r\n+CME ERROR: SIM busy\r\nmore"},
        {"\r\n> ", true, "\r\n> "},
        {"\r\nOK\r\n", true, "модем не ответил вовремя: OK"},
        {"\r\nERROR\r\n", true, "модем не ответил вовремя: ERROR"},
        {"\r\nOK\r\nRING\r\n", false, "\r\nOK\r\n"},  // the unsolicited line is not part of it
        {"\r\nOK\r\nMore\r\n", false, "модем не ответил вовремя: OK\r\nMore"},
        {"O K", false, "модем не ответил вовремя: O K"},
        {"\xE9t\xE9 OK", false, "\xC3\xA9t\xC3\xA9 OK"},  // ISO 8859-1 into UTF-8
        {"", false, "модем не ответил вовремя"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        fake.push(c.bytes);
        // The inner read is called directly here, so the test holds the lock itself for the length
        // of one case, as a whole exchange would.
        std::lock_guard guard(modem._lock);
        try {
            // One expected string serves both outcomes: a returned reply is compared here and a
            // time-out message in the handler. The 0.3 s keeps the rows that must time out short.
            EXPECT_EQ(modem._read_until(0.3, c.prompt), c.result);
        } catch (const ModemError& e) {
            EXPECT_EQ(e.what(), c.result);
        }
        // Drops what a case left behind, such as a RING after the final OK, so it can't become the
        // start of the next case's reply.
        modem._require_connection()->reset_input_buffer();
    }
}

TEST(GsmModemParsers, UnsolicitedLineForm) {
    // Surrounding blanks and letter case don't matter. A caret line needs a letter after the caret
    // and an unbroken name, ended by a colon or the end of the line. Plus lines go by a list of
    // names: "+CMTI:" and "+CREG:" count, while "+CMGS:" and "+CSQ:" are answers to commands. RING
    // must be the whole line, so "RINGING" is text.
    const std::pair<const char*, bool> cases[] = {
        {"^RSSI:17", true},
        {"  ^SRVST:2\r", true},
        {"^MODE:5,4", true},
        {"^BOOT:20919263,0,0,0,75", true},
        {"^SYSSTART", true},
        {"^hcsq:\"LTE\",40", true},
        {"+CMTI: \"SM\",3", true},
        {"+CREG: 1", true},
        {"+CGREG: 0,1", true},
        {"+cmt: \"+7000\",,\"24/05/17\"", true},
        {"+CUSD: 0,\"x\",15", true},
        {"RING", true},
        {"ring", true},
        {"NO CARRIER", true},
        {"", false},
        {"   ", false},
        {"OK", false},
        {"ERROR", false},
        {"+CME ERROR: 10", false},
        {"+CMS ERROR: 500", false},
        {"+CMGS: 41", false},
        {"+CMGL: 3,\"REC READ\"", false},
        {"+CSQ: 20,99", false},
        {"+CPIN: READY", false},
        {"+CMTI \"SM\",3", false},  // no colon
        {"041F04400438", false},
        {"Manufacturer: FakeCom", false},
        {"^", false},
        {"^:1", false},
        {"^1ABC:2", false},
        {"^RS SI:1", false},
        {"RINGING", false},
        {"> ", false},
    };
    for (const auto& [line, unsolicited] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(is_unsolicited_line(line), unsolicited);
    }
}

TEST(GsmModemParsers, FinalReplyLength) {
    // The length covers the reply through the line end after its OK and leaves out unsolicited
    // lines behind it. In the first row that is 2 + 9 + 2 + 2 + 2 + 2 = 19 bytes, and the 12 bytes
    // of "^RSSI:17" with its line ends stay outside. Ordinary text after an OK makes that OK part
    // of the reply, so a message text reading "OK" doesn't cut a listing short.
    const struct {
        std::string buffer;
        std::optional<std::string> reply;  // nullopt: not complete yet
    } cases[] = {
        {"\r\n+CMGS: 41\r\n\r\nOK\r\n\r\n^RSSI:17\r\n", "\r\n+CMGS: 41\r\n\r\nOK\r\n"},
        {"\r\n+CSQ: 20,99\r\n\r\nOK\r\n\r\n^RSSI:17\r\n\r\n+CREG: 1\r\nRING\r\n", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"\r\nok\n^MODE:5,4", "\r\nok\n"},
        {"\r\nOK\r^BOO", "\r\nOK\r"},     // the unsolicited line is still arriving
        {"\r\nOK\r\n+CMT", std::nullopt},   // not yet telling
        {"\r\nOK\r\n0041\r\n", std::nullopt},  // text after it: no final result
        {"\r\nOK\r\n0041\r\n^RSSI:1\r\n", std::nullopt},
        {"\r\nOK\r\n0041\r\nOK\r\n^RSSI:1\r\n", "\r\nOK\r\n0041\r\nOK\r\n"},
        {"\r\nOK\r\n\r\n", "\r\nOK\r\n\r\n"},  // ends with OK: the whole buffer, as before
        {"\r\nOK", "\r\nOK"},
        {"\r\n O K \r\n^RSSI:1\r\n", std::nullopt},
        {"\r\nNOTEBOOK\r\n^RSSI:1\r\n", std::nullopt},  // only a line that is exactly OK ends it
        {"\r\nOK\r\n^RSSI:1\r\n+CME ERROR: 3\r\n", "\r\nOK\r\n^RSSI:1\r\n+CME ERROR: 3\r\n"},  // ERROR anywhere
        {"^RSSI:17\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        auto length = final_reply_length(c.buffer);
        // Stops before the dereference below when one side has a value and the other has none.
        ASSERT_EQ(length.has_value(), c.reply.has_value());
        if (length) {
            EXPECT_EQ(c.buffer.substr(0, *length), *c.reply);
        }
        // Split anywhere, the watch gives the same verdict once all is there
        // (unless the first part already made a reply).
        for (std::size_t k = 0; k <= c.buffer.size(); ++k) {
            // A fresh watch is shown the first k bytes and then the whole buffer, with the second
            // argument saying how many bytes at its end are new. Trying every k puts the cut
            // inside "OK", inside "ERROR" and between CR and LF, which are the places where a
            // check of the new bytes alone would miss the result.
            ReplyWatch watch(false);
            auto early = watch.complete(std::string_view(c.buffer).substr(0, k), k);
            if (early) continue;
            EXPECT_EQ(watch.complete(c.buffer, c.buffer.size() - k), length) << k;
        }
    }
    // Waiting for the prompt, the unsolicited line before it is included: 2 + 8 + 2 + 2 + 2 = 16
    // bytes, the whole buffer.
    EXPECT_EQ(final_reply_length("\r\n^RSSI:17\r\n\r\n> ", true), 16u);
    // The same kind of buffer that completes a normal reply is incomplete here, because an OK
    // doesn't stand in for the prompt.
    EXPECT_FALSE(final_reply_length("\r\nOK\r\n^RSSI:17\r\n", true));
}

TEST_F(Connected, ReplyThatArrivesInPieces) {
    // The word ERROR is cut between two deliveries 100 ms apart, so it can be found only by
    // looking at the joined bytes and not at the second piece alone.
    fake.on("AT+X", FakeReply::now("\r\n+CME ERR").then(100ms, "OR: 10\r\n"));
    EXPECT_EQ(modem_error([&] { modem.command("AT+X", 2); }), "команда AT+X: +CME ERROR: 10");
    // The reply is complete once "K" arrives at 100 ms. The CR LF comes 50 ms later, after command
    // has returned, and so is missing from the expected value.
    fake.on("AT+Y", FakeReply::now("\r\nO").then(100ms, "K").then(50ms, "\r\n"));
    EXPECT_EQ(modem.command("AT+Y", 2), "\r\nOK");  // ends as soon as OK is there
}

TEST_F(Connected, CommandResults) {
    // The fake's error text replaces the plain ERROR; either way it ends the read and reaches the
    // caller inside a ModemError that names the command.
    fake.on("AT+CPIN?", FakeReply::error("+CME ERROR: SIM not inserted"));
    EXPECT_EQ(modem_error([&] { modem.command("AT+CPIN?"); }), "команда AT+CPIN?: +CME ERROR: SIM not inserted");
    fake.on("AT+CMGF=0", FakeReply::error());
    EXPECT_EQ(modem_error([&] { modem.command("AT+CMGF=0", 3); }), "команда AT+CMGF=0: ERROR");
    // An unsolicited line in the middle of a reply stays in it.
    fake.on("AT+CSQ", FakeReply::now("\r\n+CMTI: \"SM\",3\r\n").then(20ms, "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"));
    EXPECT_EQ(modem.command("AT+CSQ"), "\r\n+CMTI: \"SM\",3\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    EXPECT_TRUE(lock_is_free(modem));
}

TEST_F(Connected, LateReplyTimesOutAndIsDiscardedByTheNextCommand) {
    // The time-out falls at 300 ms and the ERROR at 600 ms. With the sleep of 500 ms that follows,
    // about 800 ms have passed, so the late line is already waiting when the next command starts.
    // That command has to clear the input before it writes, or it would take this ERROR for its
    // own answer.
    fake.on("AT+SLOW", FakeReply::now("\r\n+SLOW: 1").then(600ms, "\r\nERROR\r\n"));
    EXPECT_EQ(modem_error([&] { modem.command("AT+SLOW", 0.3); }), "модем не ответил вовремя: +SLOW: 1");
    EXPECT_TRUE(lock_is_free(modem));
    std::this_thread::sleep_for(500ms);  // the ERROR has come by now
    EXPECT_EQ(modem.command("AT"), "\r\nOK\r\n");

    // A stale line waiting before a command never reaches its reply.
    push_and_settle("\r\nERROR\r\n");
    EXPECT_EQ(modem.command("AT"), "\r\nOK\r\n");
}

TEST_F(Connected, DrippingReplyStillEndsAtTheDeadline) {
    FakeReply drip;
    // Sixty bytes at 50 ms apiece make a reply of 3 s, against a time-out of 0.5 s. The deadline
    // is fixed when the read begins, so roughly ten bytes should have come in when it ends.
    for (int i = 0; i < 60; ++i) drip.then(50ms, "x");
    fake.on("AT+DRIP", drip);
    std::string error = modem_error([&] { modem.command("AT+DRIP", 0.5); });
    // At least two bytes must show, which proves that the read went on collecting after the first
    // one.
    EXPECT_TRUE(error.starts_with("модем не ответил вовремя: xx")) << error;
    // Each byte arrives 50 ms after the one before: a read that every byte
    // prolonged would have waited for all sixty.
    EXPECT_LT(std::count(error.begin(), error.end(), 'x'), 60) << error;
    EXPECT_TRUE(lock_is_free(modem));
}

TEST_F(Connected, LateReplyWithinTheTimeOut) {
    // The answer comes 400 ms after the command and still counts, since it lies inside the
    // time-out. The value 10 on the scale of 31 gives 10 * 100 / 31 = 32.3, shown as 32%.
    fake.on("AT+CSQ", FakeReply::late(400ms, "\r\n+CSQ: 10,99\r\n\r\nOK\r\n"));
    EXPECT_EQ(modem.signal_quality(), "32%");
}

TEST_F(Connected, NonAsciiCommandIsRefusedBeforeWriting) {
    // U+0663 is a digit in Unicode but not in ASCII. The command is checked before a byte goes
    // out, which the next line confirms by waiting 100 ms for an entry that must not come.
    EXPECT_THROW(modem.command("AT+CMGD=\u0663"), std::invalid_argument);
    EXPECT_FALSE(fake.wait_received(1, 100ms));
    EXPECT_TRUE(lock_is_free(modem));
}

TEST_F(Connected, HostileFloodEndsInAnError) {
    // Five MiB without an OK or ERROR. The expected message differs from the time-out message, so
    // it must be the length limit that ends the read, well before memory use depends on what the
    // device sends.
    std::string junk(5 * 1024 * 1024, 'x');
    fake.on("AT+FLOOD", FakeReply::now(junk));
    EXPECT_EQ(modem_error([&] { modem.command("AT+FLOOD", 20); }), "ответ модема слишком длинный");
    EXPECT_TRUE(lock_is_free(modem));
}

TEST_F(Connected, DisconnectFromAnotherThreadFailsTheExchange) {
    fake.on("AT+CSQ", FakeReply::silent());
    // The exchange's own time-out lies far beyond the wait below, so only the
    // disconnect can end it in time.
    auto exchange = std::async(std::launch::async, [&] { return modem.command("AT+CSQ", 600); });
    // Waits until the command has reached the fake, so the worker is certainly inside the
    // exchange. Disconnecting earlier could let it find no connection and raise the ModemError for
    // that instead.
    ASSERT_TRUE(fake.wait_received(1, 60s));
    // The exchange holds the lock at this point, so disconnect must be able to act without waiting
    // for it; otherwise this call would block for up to 600 s.
    modem.disconnect();
    ASSERT_EQ(exchange.wait_for(60s), std::future_status::ready);
    // get() raises the worker's exception in this thread. It is the port's SerialError and not a
    // time-out.
    EXPECT_TRUE(raises_serial_error([&] { exchange.get(); }));
    EXPECT_FALSE(modem.connected());
    EXPECT_TRUE(lock_is_free(modem));
    // The descriptor went with the last holder, and nothing more was written.
    EXPECT_EQ(descriptors_on(fake.device()), 1);
    EXPECT_THAT(fake.commands(), ElementsAre("AT+CSQ"));
    EXPECT_EQ(modem_error([&] { modem.command("AT"); }), "модем не подключён");
}

TEST_F(Connected, DeviceThatGoesAwayMidReply) {
    // A line that breaks during an exchange surfaces as SerialError itself, unlike a failed open,
    // which connect wraps in a ModemError. The modem doesn't drop the port by itself: later
    // commands fail in the same way until disconnect is called.
    fake.on("AT+CSQ", FakeReply::now("\r\n+CSQ: 1").then_hang_up());
    EXPECT_TRUE(raises_serial_error([&] { modem.command("AT+CSQ"); }));
    EXPECT_TRUE(lock_is_free(modem));
    EXPECT_TRUE(modem.connected());  // until disconnect
    EXPECT_TRUE(raises_serial_error([&] { modem.command("AT"); }));
    modem.disconnect();
    EXPECT_FALSE(modem.connected());
}

// ------------------------------------------------------------- sending

TEST_F(Connected, SendsOnePart) {
    std::vector<std::pair<int, int>> calls;
    EXPECT_EQ(modem.send_sms("+70001234567", "Да", [&](int n, int t) { calls.emplace_back(n, t); }), 1);
    // The PDU has 18 octets, and AT+CMGS counts them without the leading SMSC octet 00, hence 17.
    // The eleven digits are stored with each pair swapped and an F as filler: 07 00 21 43 65 F7.
    // The text follows as length 04 and the UTF-16 units 0414 0430. The byte 0x1A, Ctrl-Z, ends
    // the input and isn't counted.
    EXPECT_THAT(fake.received(), ElementsAre("AT+CMGS=17\r", "0001000B910700214365F700080404140430\x1A"));
    EXPECT_THAT(calls, ElementsAre(std::pair(1, 1)));
    // Blanks, brackets and dashes in a number are accepted. The result is the number of parts
    // sent.
    EXPECT_EQ(modem.send_sms("8 (000) 123-45-67", "Да"), 1);  // without a callback
}

TEST_F(Connected, SendsEveryPartWithOneReference) {
    std::string text;
    // A part carries 140 octets, of which the concatenation header takes 6. The remaining 134 hold
    // 67 characters of two octets, so 140 characters need three parts.
    for (int i = 0; i < 140; ++i) text += "я";  // 67 + 67 + 6 characters
    std::vector<std::pair<int, int>> calls;
    EXPECT_EQ(modem.send_sms("+70001234567", text, [&](int n, int t) { calls.emplace_back(n, t); }), 3);
    EXPECT_THAT(calls, ElementsAre(std::pair(1, 3), std::pair(2, 3), std::pair(3, 3)));
    auto entries = fake.received();
    // Three parts, with an AT+CMGS line and a PDU for each, give six entries: even positions are
    // commands, odd ones PDUs.
    ASSERT_EQ(entries.size(), 6u);
    std::string reference;
    for (int part = 0; part < 3; ++part) {
        SCOPED_TRACE(part);
        const std::string& cmgs = entries[2 * part];
        const std::string& pdu = entries[2 * part + 1];
        ASSERT_EQ(pdu.back(), '\x1A');
        std::string hex = pdu.substr(0, pdu.size() - 1);
        // Two hex digits make an octet, and the two digits of the SMSC octet are left out of the
        // count. The closing 0x1A was cut off above.
        EXPECT_EQ(cmgs, "AT+CMGS=" + std::to_string((hex.size() - 2) / 2) + "\r");
        // 00 SMSC, 41 first octet, 00 MR, 0B 91 and six address octets,
        // 00 PID, 08 DCS, UDL, then the header 05 00 03 ref total number.
        ASSERT_GT(hex.size(), 40u);
        EXPECT_EQ(hex.substr(0, 4), "0041");
        // The fields before the header take 1 + 1 + 1 + 2 + 6 + 1 + 1 + 1 = 14 octets, so it
        // starts at hex digit 28.
        EXPECT_EQ(hex.substr(28, 6), "050003");
        // The value of the reference is free. What counts is that the parts share it, because the
        // receiving phone joins them by it.
        if (part == 0) reference = hex.substr(34, 2);
        EXPECT_EQ(hex.substr(34, 2), reference);
        // Total and number are one octet each: "0301" for the first part of three, then "0302" and
        // "0303".
        EXPECT_EQ(hex.substr(36, 4), "030" + std::to_string(part + 1));
    }
}

TEST_F(Connected, FinalReplies) {
    // An empty error marks a send that succeeds. An OK in any letter case is enough, with or
    // without a +CMGS line, while an ERROR fails the part even when a +CMGS line came first. The
    // error quotes the whole trimmed reply.
    const struct {
        const char* reply;
        std::string error;
    } cases[] = {
        {"\r\n+CMGS: 12\r\n\r\nOK\r\n", ""},
        {"\r\nok\r\n", ""},
        {"\r\n+CMTI: \"SM\",4\r\n\r\n+CMGS: 5\r\n\r\nOK\r\n", ""},  // an unsolicited line first
        {"\r\n+CMS ERROR: 500\r\n", "ошибка отправки: +CMS ERROR: 500"},
        {"\r\n+CMGS: 3\r\nERROR\r\n", "ошибка отправки: +CMGS: 3\r\nERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        fake.on_pdu(FakeReply::now(c.reply));
        int calls = 0;
        std::string error = modem_error([&] { modem.send_sms("+70001234567", "Да", [&](int, int) { ++calls; }); });
        EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error);
        // Progress is reported after the modem has accepted a part, so a refused part must not
        // reach the callback.
        EXPECT_EQ(calls, c.error.empty() ? 1 : 0);
    }
    EXPECT_TRUE(lock_is_free(modem));
}

TEST_F(Connected, FailureOnSecondPartStopsTheSend) {
    int pdus = 0;
    fake.set_handler([&](const std::string& entry) -> std::optional<FakeReply> {
        // The closing 0x1A tells a PDU from a command line. The count stands behind the && and so
        // rises for PDUs alone; the second one is refused and the rest get the fake's usual
        // answers.
        if (entry.back() == '\x1A' && ++pdus == 2) return FakeReply::error("+CMS ERROR: 38");
        return std::nullopt;
    });
    std::vector<std::pair<int, int>> calls;
    // Plain Latin text is split at 67 characters as well: 67 + 67 + 16.
    std::string text(150, 'z');  // three parts
    EXPECT_EQ(modem_error([&] { modem.send_sms("+70001234567", text, [&](int n, int t) { calls.emplace_back(n, t); }); }),
              "ошибка отправки: +CMS ERROR: 38");
    // The first part was accepted and reported before the failure, so a caller can tell from its
    // callback how much of the message went out.
    EXPECT_THAT(calls, ElementsAre(std::pair(1, 3)));
    EXPECT_EQ(fake.received().size(), 4u);  // part 3 never offered
}

TEST_F(Connected, ProgressCallbackErrorPropagates) {
    struct Stop {};
    // A hundred characters make two parts. The callback throws after the first, and the next line
    // finds a single command and PDU, so the exception ended the send before part two. Stop has no
    // base class, which shows that the exception passes through whatever its type.
    EXPECT_THROW(modem.send_sms("+70001234567", std::string(100, 'q'), [](int, int) { throw Stop{}; }), Stop);
    EXPECT_EQ(fake.received().size(), 2u);
    EXPECT_TRUE(lock_is_free(modem));
}

TEST_F(Connected, ErrorInPlaceOfThePromptWaitsOutEightSeconds) {
    // The wait for the prompt is ended by "> " alone, so the ERROR doesn't cut it short; it turns
    // up as the quoted text of the time-out after 8 s.
    fake.on("AT+CMGS=17", FakeReply::error());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(modem_error([&] { modem.send_sms("+70001234567", "Да"); }), "модем не ответил вовремя: ERROR");
    EXPECT_GE(seconds_since(start), 8.0);
    EXPECT_THAT(fake.received(), ElementsAre("AT+CMGS=17\r"));  // the PDU is never written
}

TEST_F(Connected, StaleBytesBeforeAPartAreDiscarded) {
    // A prompt left over from an earlier exchange must not let the PDU out
    // before the modem asks for it: here the modem refuses the command.
    fake.on("AT+CMGS=17", FakeReply::error());
    push_and_settle("\r\n+CMTI: \"SM\",3\r\n\r\n> ");
    // The message quotes nothing but ERROR: the +CMTI line and the old prompt were cleared before
    // AT+CMGS was written.
    EXPECT_EQ(modem_error([&] { modem.send_sms("+70001234567", "Да"); }), "модем не ответил вовремя: ERROR");
    EXPECT_THAT(fake.received(), ElementsAre("AT+CMGS=17\r"));
}

TEST_F(Connected, DeviceThatGoesAwayMidSend) {
    // The device vanishes after +CMGS but before the OK. Without the final result the part doesn't
    // count as sent, so the callback stays silent.
    fake.on_pdu(FakeReply::now("\r\n+CMGS: 1").then_hang_up());
    int calls = 0;
    EXPECT_TRUE(raises_serial_error([&] { modem.send_sms("+70001234567", "Да", [&](int, int) { ++calls; }); }));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(lock_is_free(modem));
    EXPECT_TRUE(modem.connected());  // until disconnect
}

TEST_F(Connected, BadNumberFailsAtOnceWhileTheModemIsBusy) {
    // The first promise tells this thread that the lock is taken, the second tells the holder to
    // let go. Without the first, the calls below might run before the lock is held and prove
    // nothing.
    std::promise<void> held, release;
    std::thread holder([&] {
        std::lock_guard guard(modem._lock);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // Number and text are checked before the lock is requested. If send_sms waited for the lock
    // first, the test would hang, since the holder is released only further down. EXPECT is used
    // and not ASSERT because an early return would destroy a thread that is still joinable and end
    // the program.
    EXPECT_THROW(modem.send_sms("12-34", "Да"), PduError);
    EXPECT_THROW(modem.send_sms("+70001234567", ""), PduError);
    release.set_value();
    holder.join();
}

TEST_F(Connected, DisconnectDuringASendFailsIt) {
    // With no prompt coming, the send stays in its first wait, which is where the disconnect is
    // meant to hit it.
    fake.on("AT+CMGS=17", FakeReply::silent());
    auto send = std::async(std::launch::async, [&] { return modem.send_sms("+70001234567", "Да"); });
    ASSERT_TRUE(fake.wait_received(1, 60s));
    modem.disconnect();
    ASSERT_EQ(send.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(raises_serial_error([&] { send.get(); }));
    // The single entry is the AT+CMGS line: the PDU is not written once the port is gone.
    EXPECT_EQ(fake.received().size(), 1u);
}

// -------------------------------------------------- status and signal

TEST(GsmModemParsers, SimState) {
    // The state is found by searching the reply without regard to case. That is why "PH-SIM PIN"
    // counts as a PIN request, since it contains "SIM PIN", while "PH-NET PIN" doesn't and remains
    // unknown.
    const std::pair<const char*, const char*> cases[] = {
        {"\r\n+CPIN: READY\r\n\r\nOK\r\n", "Готова"},
        {"+cpin: ready", "Готова"},
        {"+CPIN: SIM PIN", "Требуется PIN"},
        {"+CPIN: SIM PUK", "Требуется PUK"},
        {"+CPIN: PH-SIM PIN", "Требуется PIN"},
        {"+CPIN: PH-NET PIN", "Неизвестно"},
        {"OK", "Неизвестно"},
        {"", "Неизвестно"},
    };
    for (const auto& [reply, text] : cases) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(sim_state_text(reply), text);
    }
}

TEST(GsmModemParsers, Registration) {
    // The status is the last comma-separated field of the first +CREG: line, trimmed. This reads
    // both the answer to a query, "0,1", and the short form, "1". A code outside 0 to 5, an empty
    // field or a reply without the colon gives the unknown text.
    const std::pair<const char*, const char*> cases[] = {
        {"\r\n+CREG: 0,1\r\n\r\nOK\r\n", "Домашняя сеть"},
        {"+CREG: 1", "Домашняя сеть"},
        {"+CREG: 0,0", "Не зарегистрирован"},
        {"+CREG: 0,2", "Поиск сети"},
        {"+CREG: 0,3", "Регистрация отклонена"},
        {"+CREG: 0,4", "Состояние неизвестно"},
        {"+CREG: 0,5", "Роуминг"},
        {"+CREG: 0,6", "Неизвестно"},
        {"+CREG: 2,1,\"AB\",\"CD\"", "Неизвестно"},  // the last field is the cell id
        {"+CREG: 0, 1 \r\n+CREG: 0,5", "Домашняя сеть"},  // the first line counts
        {"x+CREG:0,5", "Роуминг"},
        {"+CREG:", "Неизвестно"},
        {"+CREG", "Неизвестно"},
        {"OK", "Неизвестно"},
    };
    for (const auto& [reply, text] : cases) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(registration_text(reply), text);
    }
}

TEST(GsmModemParsers, Signal) {
    // The value is clamped to 0 through 31 and scaled to a rounded percentage: 16 gives 51.6 and
    // so 52%, 15 gives 48.4 and so 48%. 99 stands for "not known" and is singled out before the
    // clamping, while 98 is clamped to 100%. Numbers too long for an integer are clamped by their
    // sign and don't overflow.
    const std::pair<const char*, const char*> cases[] = {
        {"+CSQ: 0,99", "0%"},      {"+CSQ: 10,99", "32%"},   {"\r\n+CSQ: 15,99\r\n\r\nOK\r\n", "48%"},
        {"+CSQ: 16,0", "52%"},     {"+CSQ: 20,0", "65%"},    {"+CSQ: 25,0", "81%"},
        {"+CSQ: 31,0", "100%"},    {"+CSQ: 32,0", "100%"},   {"+CSQ: 98", "100%"},
        {"+CSQ: 99,99", "неизвестен"}, {"+CSQ: 99", "неизвестен"}, {"OK", "неизвестен"},
        {"", "неизвестен"},         {"+CSQ: -5,0", "0%"},     {"+CSQ: +15,0", "48%"},
        {"+CSQ: 0015,0", "48%"},   {"+CSQ: 123456789012345678901234567890,0", "100%"},
        {"+CSQ: -123456789012345678901234567890", "0%"},
        {"+CSQ: 5,1\r\n+CSQ: 31,0", "16%"},
    };
    for (const auto& [reply, text] : cases) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(signal_text(reply), text);
    }
    // A reply without a +CSQ: line is merely unknown, but a line whose first field isn't a whole
    // number raises std::invalid_argument.
    for (const char* reply : {"+CSQ: ,99", "+CSQ:", "+CSQ: x,1", "+CSQ: 1 5,0", "+CSQ: -,0", "+CSQ: 9.5,0"}) {
        SCOPED_TRACE(reply);
        EXPECT_THROW(signal_text(reply), std::invalid_argument);
    }
}

TEST_F(Connected, StatusAsksThreeThingsInOrder) {
    // The identity comes from what connect stored, so no ATI appears among the commands.
    EXPECT_EQ(modem.status_info(), (ModemStatus{"FakeCom / FM-100", "Готова", "Домашняя сеть", "48%"}));
    EXPECT_THAT(fake.commands(), ElementsAre("AT+CPIN?", "AT+CREG?", "AT+CSQ"));
}

TEST_F(Connected, StatusFailsWhenAnyQueryFails) {
    fake.on("AT+CREG?", FakeReply::error());
    EXPECT_EQ(modem_error([&] { modem.status_info(); }), "команда AT+CREG?: ERROR");
    // The refusal of the second query ends the call; AT+CSQ isn't sent and no partial status is
    // returned.
    EXPECT_THAT(fake.commands(), ElementsAre("AT+CPIN?", "AT+CREG?"));
    fake.on("AT+CREG?", FakeReply::ok("+CREG: 0,1"));
    // The exchange itself succeeds here and the parser rejects the value. Its
    // std::invalid_argument comes through as it is, so callers of status_info and signal_quality
    // must expect more than ModemError.
    fake.on("AT+CSQ", FakeReply::ok("+CSQ: ,99"));
    EXPECT_THROW(modem.status_info(), std::invalid_argument);
    EXPECT_THROW(modem.signal_quality(), std::invalid_argument);
}

// -------------------------------------------------------- received SMS

const char* const EXAMPLE_HEADER = "+CMGL: 3,\"REC READ\",\"002B0037003000300030\",,\"24/05/17,14:03:21+12\"";

TEST(GsmModemParsers, DecodeUcs2) {
    // Blanks around the value and its quotes are removed first. What remains is decoded when its
    // length is a multiple of four and it is valid hex for complete UTF-16; otherwise it comes
    // back undecoded. So eleven plain digits stay a number, but "1234" turns into one character.
    // "041F    0440" has 12 characters and passes, "04 1F 04 40" has 11 and doesn't. An unpaired
    // surrogate leaves the value as it was.
    const std::pair<std::string, std::string> cases[] = {
        {"002B0037003000300030", "+7000"},
        {"\"041F04400438\"", "При"},
        {"D83DDE00", "\U0001F600"},
        {"+70001234567", "+70001234567"},
        {"70001234567", "70001234567"},
        {"1234", "\u1234"},
        {"D83D0041", "D83D0041"},
        {"", ""},
        {"   ", ""},
        {" \"041f\" ", "П"},
        {"041F    0440", "Пр"},  // white space between pairs
        {"04 1F 04 40", "04 1F 04 40"},  // the length counts it too
        {"0 41F", "0 41F"},     // but not inside a pair
        {"DE00", "DE00"},       // a lone low surrogate
        {"D83D", "D83D"},       // a high surrogate at the end
        {"\"\"", ""},
        {"04 1F 04", "04 1F 04"},  // an odd number of bytes
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(GsmModem::_decode_ucs2(value), text);
    }
}

TEST(GsmModemParsers, ListingExample) {
    auto messages = parse_sms_listing(std::string("\r\n") + EXAMPLE_HEADER + "\r\n041F04400438\r\n\r\nOK\r\n");
    ASSERT_EQ(messages.size(), 1u);
    // The id joins the storage index and the time stamp with a colon. delete_sms later takes the
    // index back out of it.
    EXPECT_EQ(messages[0].message_id, "3:24/05/17,14:03:21+12");
    EXPECT_EQ(messages[0].phone, "+7000");
    EXPECT_EQ(messages[0].text, "При");
    EXPECT_EQ(messages[0].received_at, local_iso_datetime("24/05/17,14:03:21+12"));
    // The date and time digits appear in the result as the header gave them, not shifted by the
    // "+12" behind them.
    EXPECT_TRUE(messages[0].received_at.starts_with("2024-05-17T14:03:21"));
}

TEST(GsmModemParsers, ListingShapes) {
    const std::string second = "+CMGL: 4,\"REC UNREAD\",\"+70001234567\",,\"24/05/18,09:00:00+12\"";
    struct Case {
        std::string name;
        std::string reply;
        std::vector<std::pair<std::string, std::string>> id_and_text;
    };
    // A header opens a message, and the lines up to the next header are its text, decoded one by
    // one and joined by line feeds. Lines that are exactly "OK" are dropped, so "ok" survives as
    // text. A header without a time stamp gives an id such as "7:". One without an index yields no
    // message, and its lines are lost with it. Commas inside quotes don't split a field, so the
    // time stamp "s,t" stays whole.
    const Case cases[] = {
        {"ok alone", "\r\nOK\r\n", {}},
        {"two messages", std::string(EXAMPLE_HEADER) + "\r\n0041\r\n" + second + "\r\n0042\r\nOK",
         {{"3:24/05/17,14:03:21+12", "A"}, {"4:24/05/18,09:00:00+12", "B"}}},
        {"three fields", "+CMGL: 7,\"REC READ\",\"0031\"\r\n0041\r\nOK", {{"7:", "A"}}},
        {"lines joined, blanks and OK dropped",
         std::string(EXAMPLE_HEADER) + "\r\n0041\r\n\r\n  0042  \r\nOK\r\nok\r\nOK", {{"3:24/05/17,14:03:21+12", "A\nB\nok"}}},
        {"no text line", std::string(EXAMPLE_HEADER) + "\r\nOK", {{"3:24/05/17,14:03:21+12", ""}}},
        {"empty header swallows its lines", "+CMGL:\r\n0041\r\n" + second + "\r\n0042\r\nOK",
         {{"4:24/05/18,09:00:00+12", "B"}}},
        {"lines before the first header", "0041\r\n+CMGL: 1\r\n0042", {{"1:", "B"}}},
        {"doubled quotes and commas inside quotes", "+CMGL: 5,\"a,b\",\"x\"\"y\",,\"s,t\"\r\n0043",
         {{"5:s,t", "C"}}},
        {"unsolicited lines are no text",
         std::string(EXAMPLE_HEADER) + "\r\n0041\r\n^RSSI:17\r\nRING\r\n0042\r\n+CMTI: \"SM\",4\r\n" + second + "\r\n0043\r\n^MODE:5,4\r\nOK",
         {{"3:24/05/17,14:03:21+12", "A\nB"}, {"4:24/05/18,09:00:00+12", "C"}}},
        {"LF and CR alone split lines too", std::string(EXAMPLE_HEADER) + "\n0041\r0042\nOK", {{"3:24/05/17,14:03:21+12", "A\nB"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto messages = parse_sms_listing(c.reply);
        // The loop below indexes both lists by the same number, so their sizes must agree before
        // it starts.
        ASSERT_EQ(messages.size(), c.id_and_text.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].message_id, c.id_and_text[i].first);
            EXPECT_EQ(messages[i].text, c.id_and_text[i].second);
        }
    }
    // A plain-text address stays as it is; 12 plain digits are read as UCS2.
    auto plain = parse_sms_listing(second + "\r\n0041");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].phone, "+70001234567");
    auto digits = parse_sms_listing("+CMGL: 1,\"REC READ\",\"003100320033\"\r\n0041");
    ASSERT_EQ(digits.size(), 1u);
    EXPECT_EQ(digits[0].phone, "123");
}

TEST_F(Connected, FetchesInTextModeAndReturnsToPduMode) {
    const std::string second = "+CMGL: 4,\"REC UNREAD\",\"002B0037\",,\"24/05/18,09:00:00+12\"";
    fake.on("AT+CMGL=4", FakeReply::ok(std::string(EXAMPLE_HEADER) + "\r\n041F04400438\r\n" + second + "\r\n0041"));
    auto messages = modem.fetch_incoming_sms();
    // Reading switches the modem to text mode with the UCS2 character set and back to PDU mode at
    // the end, because send_sms writes PDUs and doesn't set the mode itself.
    EXPECT_THAT(fake.commands(), ElementsAre("AT+CMGF=1", "AT+CSCS=\"UCS2\"", "AT+CMGL=4", "AT+CMGF=0"));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], (IncomingSms{"3:24/05/17,14:03:21+12", "+7000", "При",
                                        local_iso_datetime("24/05/17,14:03:21+12")}));
    EXPECT_EQ(messages[1].phone, "+7");
    // The argument limits how many messages are returned, counted from the start of the listing; 0
    // gives an empty result.
    auto first = modem.fetch_incoming_sms(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message_id, "3:24/05/17,14:03:21+12");
    EXPECT_TRUE(modem.fetch_incoming_sms(0).empty());
}

TEST_F(Connected, FetchRestoresPduModeAfterAFailure) {
    fake.on("AT+CMGL=4", FakeReply::error());
    EXPECT_EQ(modem_error([&] { modem.fetch_incoming_sms(200); }), "команда AT+CMGL=4: ERROR");
    // AT+CMGF=0 is sent although the listing failed, and the error the caller sees is still that
    // of the listing.
    EXPECT_THAT(fake.commands(), ElementsAre("AT+CMGF=1", "AT+CSCS=\"UCS2\"", "AT+CMGL=4", "AT+CMGF=0"));

    fake.clear_received();
    fake.on("AT+CMGF=1", FakeReply::error("+CME ERROR: operation not allowed"));
    EXPECT_EQ(modem_error([&] { modem.fetch_incoming_sms(); }),
              "команда AT+CMGF=1: +CME ERROR: operation not allowed");
    // Even when the switch to text mode is itself refused, the return to PDU mode is attempted,
    // while the character set and the listing are skipped.
    EXPECT_THAT(fake.commands(), ElementsAre("AT+CMGF=1", "AT+CMGF=0"));
    EXPECT_TRUE(lock_is_free(modem));
}

TEST_F(Connected, FetchIgnoresARefusedReturnToPduMode) {
    fake.on("AT+CMGL=4", FakeReply::ok(std::string(EXAMPLE_HEADER) + "\r\n0041"));
    // Set after SetUp has connected, since connect sends the same command and would fail on this
    // answer. A refused return to PDU mode is ignored in fetch_incoming_sms so that messages
    // already read aren't lost.
    fake.on("AT+CMGF=0", FakeReply::error());
    auto messages = modem.fetch_incoming_sms();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "A");
}

TEST_F(Connected, FetchLetsALineFailureThrough) {
    // The line breaks inside the listing, so the closing AT+CMGF=0 has no working port either. The
    // caller must still get the SerialError and not an empty list.
    fake.on("AT+CMGL=4", FakeReply::now("\r\n+CMGL: 1,").then_hang_up());
    EXPECT_TRUE(raises_serial_error([&] { modem.fetch_incoming_sms(); }));
    EXPECT_TRUE(lock_is_free(modem));
}

TEST_F(Connected, DeletesByIndex) {
    // The index is the text before the first colon, or the whole id without one, trimmed. It must
    // consist of ASCII digits; other ids are skipped without an error. Three of the eight ids
    // qualify, and the result counts those. The part after the colon isn't compared with the
    // modem's storage: the slot is deleted whatever it holds now.
    EXPECT_EQ(modem.delete_sms({"3:24/05/17,14:03:21+12", "x:1", "12", " 7 :", ":5", "", "\u0663:1", "1a"}), 3);
    EXPECT_THAT(fake.commands(), ElementsAre("AT+CMGD=3", "AT+CMGD=12", "AT+CMGD=7"));
    fake.clear_received();
    EXPECT_EQ(modem.delete_sms({}), 0);
    EXPECT_TRUE(fake.commands().empty());

    fake.on("AT+CMGD=2", FakeReply::error("+CMS ERROR: 321"));
    // The first refusal ends the call. Message 1 is gone, 3 is untouched, and the count of what
    // was deleted is lost with the exception.
    EXPECT_EQ(modem_error([&] { modem.delete_sms({"1:", "2:", "3:"}); }), "команда AT+CMGD=2: +CMS ERROR: 321");
    EXPECT_THAT(fake.commands(), ElementsAre("AT+CMGD=1", "AT+CMGD=2"));
}

// A modem that talks in between, as field modems do: unsolicited codes
// before every reply, inside the listing and right after the final OK.
class Chatty : public ::testing::Test {
protected:
    void SetUp() override {
        // Switched on before connect, so the initialisation has to cope with the extra lines as
        // well. The value connect returns is kept for comparison with identity().
        fake.set_unsolicited(true);
        identity = modem.connect(fake.device());
        fake.clear_received();
    }

    FakeAtModem fake;
    GsmModem modem;
    std::string identity;
};

TEST_F(Chatty, IdentityLeavesTheUnsolicitedLinesOut) {
    EXPECT_EQ(identity, "FakeCom / FM-100");
    EXPECT_EQ(modem.identity(), "FakeCom / FM-100");
}

TEST_F(Chatty, SendStatusAndListingEndAtTheFinalOk) {
    // Each of these would wait out its whole time-out (60 s, 4 s, 20 s) and
    // fail if the lines after the OK kept the read going.
    EXPECT_EQ(modem.send_sms("+70001234567", "Да"), 1);
    EXPECT_EQ(modem.send_sms("+70001234567", std::string(150, 'z')), 3);
    EXPECT_EQ(modem.status_info(), (ModemStatus{"FakeCom / FM-100", "Готова", "Домашняя сеть", "48%"}));
    EXPECT_EQ(modem.signal_quality(), "48%");

    const std::string second = "+CMGL: 4,\"REC UNREAD\",\"002B0037\",,\"24/05/18,09:00:00+12\"";
    // The first message has two text lines, so the codes the fake mixes into the listing have to
    // be removed without breaking the joined text "При\nA".
    fake.on("AT+CMGL=4", FakeReply::ok(std::string(EXAMPLE_HEADER) + "\r\n041F04400438\r\n0041\r\n" + second + "\r\n0042"));
    auto messages = modem.fetch_incoming_sms();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "При\nA");
    EXPECT_EQ(messages[1].message_id, "4:24/05/18,09:00:00+12");
    EXPECT_EQ(messages[1].text, "B");
    EXPECT_EQ(modem.delete_sms({"3:x", "4:y"}), 2);
    EXPECT_TRUE(lock_is_free(modem));
}

TEST_F(Chatty, RefusalsStillFail) {
    fake.on_pdu(FakeReply::error("+CMS ERROR: 500"));
    // The unsolicited lines ahead of the refusal stay in the reply and so in the message. Only its
    // beginning and its end are fixed, which is why the whole text isn't compared.
    EXPECT_THAT(modem_error([&] { modem.send_sms("+70001234567", "Да"); }),
                AllOf(StartsWith("ошибка отправки: "), EndsWith("+CMS ERROR: 500")));
    fake.on("AT+CPIN?", FakeReply::error("+CME ERROR: SIM not inserted"));
    EXPECT_THAT(modem_error([&] { modem.status_info(); }),
                AllOf(StartsWith("команда AT+CPIN?: "), EndsWith("+CME ERROR: SIM not inserted")));
}

// --------------------------------------------------------- port listing

SerialPortRecord port_record(std::string device, std::string description, std::optional<int> vendor = std::nullopt,
                             std::optional<int> product = std::nullopt, std::string serial = "") {
    return SerialPortRecord{std::move(device), std::move(description), vendor, product, std::move(serial)};
}

std::vector<std::string> devices_of(const std::vector<PortInfo>& ports) {
    std::vector<std::string> devices;
    // Keeps the order of the list, so ElementsAre checks the sorting along with the selection.
    for (const PortInfo& p : ports) devices.push_back(p.device);
    return devices;
}

TEST(PortListing, SelectPorts) {
    // Ports of this vendor id that share product id and serial number are interfaces of one modem
    // and collapse into one entry. A "PC UI" description is preferred over "modem", and between
    // equals the earlier path wins.
    constexpr int HW = 0x12D1;
    EXPECT_TRUE(select_ports({}).empty());
    // Three interfaces of one modem: only the PC UI one, whatever its case.
    EXPECT_THAT(devices_of(select_ports({port_record("/dev/ttyUSB0", "E3372 - Modem", HW, 0x1506, "S1"),
                                         port_record("/dev/ttyUSB2", "E3372 - HUAWEI PC UI Interface", HW, 0x1506, "S1"),
                                         port_record("/dev/ttyUSB1", "E3372 - Diagnostics", HW, 0x1506, "S1")})),
                ElementsAre("/dev/ttyUSB2"));
    // Two "modem" interfaces: the earlier path.
    EXPECT_THAT(devices_of(select_ports({port_record("/dev/ttyUSB3", "modem b", HW, 1, "S"),
                                         port_record("/dev/ttyUSB1", "Modem a", HW, 1, "S")})),
                ElementsAre("/dev/ttyUSB1"));
    // Two serial numbers, two modems; no serial number, no grouping; a
    // missing product id groups as 0.
    EXPECT_THAT(devices_of(select_ports({port_record("/dev/ttyUSB0", "x", HW, 1, "A"),
                                         port_record("/dev/ttyUSB1", "x", HW, 1, "B"),
                                         port_record("/dev/ttyUSB4", "x", HW, 1, ""),
                                         port_record("/dev/ttyUSB5", "x", HW, 1, ""),
                                         port_record("/dev/ttyUSB6", "modem", HW, std::nullopt, "C"),
                                         port_record("/dev/ttyUSB7", "pc ui", HW, 0, "C")})),
                ElementsAre("/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB4", "/dev/ttyUSB5", "/dev/ttyUSB7"));
    // Other vendors and built-in ports are never grouped; the order is bytewise.
    auto ports = select_ports({port_record("/dev/ttyUSB2", "FT232R USB UART", 0x0403, 0x6001, "S"),
                               port_record("/dev/ttyUSB10", "FT232R USB UART", 0x0403, 0x6001, "S"),
                               port_record("/dev/ttyS0", ""), port_record("/dev/ttyACM0", "PC UI", HW, 1, "")});
    // Bytewise order puts ttyUSB10 before ttyUSB2, because '1' sorts before '2'. The label is the
    // path, a dash and the description, with a general name for a port that has none. The two
    // adapters stay apart despite their equal serial numbers.
    EXPECT_EQ(ports, (std::vector<PortInfo>{{"/dev/ttyACM0", "/dev/ttyACM0 — PC UI"},
                                            {"/dev/ttyS0", "/dev/ttyS0 — Последовательный порт"},
                                            {"/dev/ttyUSB10", "/dev/ttyUSB10 — FT232R USB UART"},
                                            {"/dev/ttyUSB2", "/dev/ttyUSB2 — FT232R USB UART"}}));
}

// A throw-away sysfs tree.
class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root / "class" / "tty"); }

    void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // The added line feed imitates sysfs, whose attribute files end in one, so the reader has
        // to trim what it reads. The temporary stream is closed at the end of the statement, which
        // leaves the file complete for the next step.
        std::ofstream(file) << text << "\n";
    }
    // A USB device directory with its identity files (empty text: no file).
    fs::path usb_device(const std::string& name, const std::string& vendor, const std::string& product_id,
                        const std::string& serial, const std::string& product) {
        fs::path dir = root / "devices" / "pci0000:00" / "usb1" / name;
        fs::create_directories(dir);
        if (!vendor.empty()) write(dir / "idVendor", vendor);
        if (!product_id.empty()) write(dir / "idProduct", product_id);
        if (!serial.empty()) write(dir / "serial", serial);
        if (!product.empty()) write(dir / "product", product);
        return dir;
    }
    // A tty whose `device` link points at `target`.
    void tty(const std::string& name, const fs::path& target) {
        // The target is created first so that the link leads somewhere; a dangling link has to be
        // made by hand.
        fs::create_directories(target);
        fs::path dir = root / "class" / "tty" / name;
        fs::create_directories(dir);
        // The link is relative, as in the real sysfs, and so stays inside the temporary tree.
        fs::create_directory_symlink(fs::relative(target, dir), dir / "device");
    }

    // Must be declared before root, which is initialised from its path.
    sms_test::TempDir temp;
    fs::path root = temp.path();
};

TEST_F(SysfsTree, ListsPortsFromSysfs) {
    fs::path modem = usb_device("1-2", "12d1", "1506", "0123456789", "HUAWEI Mobile");
    const char* interfaces[] = {"Modem", "Diagnostics", "PC UI Interface"};
    // Three interfaces of one device, each with its own name file. The tty link points one level
    // below the interface, so the vendor and serial files are found only by climbing two levels
    // up, past the interface directory.
    for (int i = 0; i < 3; ++i) {
        fs::path intf = modem / ("1-2:1." + std::to_string(i));
        write(intf / "interface", interfaces[i]);
        tty("ttyUSB" + std::to_string(i), intf / ("ttyUSB" + std::to_string(i)));
    }
    // A USB serial adapter of another maker, without an interface name.
    fs::path adapter = usb_device("1-3", "0403", "6001", "A9XYZ", "FT232R USB UART");
    tty("ttyUSB10", adapter / "1-3:1.0" / "ttyUSB10");
    // A CDC ACM modem: the link points at the interface itself; no product file.
    fs::path acm = usb_device("1-4", "1bbb", "", "", "");
    write(acm / "1-4:1.0" / "interface", "CDC Abstract Control Model");
    tty("ttyACM0", acm / "1-4:1.0");
    // Built-in ports: one real, one placeholder of type 0, one on the platform bus.
    fs::path pnp = root / "devices" / "pnp0" / "00:04";
    tty("ttyS0", pnp);
    write(root / "class" / "tty" / "ttyS0" / "type", "4");
    tty("ttyS1", root / "devices" / "pnp0" / "00:05");
    write(root / "class" / "tty" / "ttyS1" / "type", "0");
    fs::path platform = root / "devices" / "platform" / "serial8250";
    fs::create_directories(root / "bus" / "platform");
    fs::create_directories(platform);
    // The name of the directory behind the subsystem link, "platform", is what marks this port as
    // one without a device of its own.
    fs::create_directory_symlink(fs::relative(root / "bus" / "platform", platform), platform / "subsystem");
    tty("ttyS2", platform);
    // No hardware behind these.
    fs::create_directories(root / "class" / "tty" / "tty0");
    fs::create_directories(root / "class" / "tty" / "ptmx");

    auto records = read_tty_listing(root);
    // The six are ttyUSB0 to ttyUSB2, ttyUSB10, ttyACM0 and ttyS0. The three interfaces of the
    // modem are still separate at this stage; available_ports merges them and arrives at four.
    EXPECT_EQ(records.size(), 6u);
    // Searches for the port by name, so the test doesn't depend on the order in which the
    // directory is read.
    for (const auto& r : records)
        if (r.device == "/dev/ttyUSB1") {
            // Product and interface name are joined by " - ". When one of them is missing the
            // other stands alone, as the labels of ttyACM0 and ttyUSB10 below show.
            EXPECT_EQ(r.description, "HUAWEI Mobile - Diagnostics");
            EXPECT_EQ(r.vendor_id, 0x12D1);
            EXPECT_EQ(r.product_id, 0x1506);
            EXPECT_EQ(r.serial_number, "0123456789");
        }

    EXPECT_EQ(available_ports(root),
              (std::vector<PortInfo>{{"/dev/ttyACM0", "/dev/ttyACM0 — CDC Abstract Control Model"},
                                     {"/dev/ttyS0", "/dev/ttyS0 — Последовательный порт"},
                                     {"/dev/ttyUSB10", "/dev/ttyUSB10 — FT232R USB UART"},
                                     {"/dev/ttyUSB2", "/dev/ttyUSB2 — HUAWEI Mobile - PC UI Interface"}}));
}

TEST_F(SysfsTree, MissingAndBrokenFiles) {
    // A modem of vendor 0x12D1 without a serial number: every interface is
    // an ordinary port.
    fs::path unnamed = usb_device("1-5", "12d1", "1001", "", "HUAWEI Mobile");
    for (int i = 0; i < 2; ++i) {
        fs::path intf = unnamed / ("1-5:1." + std::to_string(i));
        tty("ttyUSB" + std::to_string(20 + i), intf / ("ttyUSB" + std::to_string(20 + i)));
    }
    // Without idProduct the interfaces group as product 0 and still share one entry.
    fs::path noproduct = usb_device("1-6", "12d1", "", "SN6", "");
    write(noproduct / "1-6:1.0" / "interface", "Modem");
    tty("ttyUSB30", noproduct / "1-6:1.0" / "ttyUSB30");
    write(noproduct / "1-6:1.1" / "interface", "PC UI Interface");
    tty("ttyUSB31", noproduct / "1-6:1.1" / "ttyUSB31");
    // Ids that are no USB ids at all, and one too large for any integer.
    usb_device("1-7", "ffffffff", "zz", "SN7", "Odd");
    tty("ttyUSB40", root / "devices" / "pci0000:00" / "usb1" / "1-7" / "1-7:1.0" / "ttyUSB40");
    usb_device("1-8", "", "", "", "");
    // usb_device creates no file for an empty text, so the idVendor file holding just a line feed
    // is written separately.
    write(root / "devices" / "pci0000:00" / "usb1" / "1-8" / "idVendor", "");
    tty("ttyUSB41", root / "devices" / "pci0000:00" / "usb1" / "1-8" / "1-8:1.0" / "ttyUSB41");
    // A device link that points nowhere.
    fs::create_directories(root / "class" / "tty" / "ttyUSB50");
    // The tty helper would create the target, so the broken link is made directly. The port must
    // be missing from the list below, and reading it must not raise.
    fs::create_directory_symlink(root / "devices" / "gone", root / "class" / "tty" / "ttyUSB50" / "device");

    auto records = read_tty_listing(root);
    // Ids that can't be read become nullopt, but the ports themselves stay usable. The comparison
    // below makes sure that both are really listed, since this loop would pass in silence if they
    // weren't.
    for (const auto& r : records)
        if (r.device == "/dev/ttyUSB40" || r.device == "/dev/ttyUSB41") {
            EXPECT_EQ(r.vendor_id, std::nullopt) << r.device;
            EXPECT_EQ(r.product_id, std::nullopt) << r.device;
        }
    EXPECT_EQ(available_ports(root),
              (std::vector<PortInfo>{{"/dev/ttyUSB20", "/dev/ttyUSB20 — HUAWEI Mobile"},
                                     {"/dev/ttyUSB21", "/dev/ttyUSB21 — HUAWEI Mobile"},
                                     {"/dev/ttyUSB31", "/dev/ttyUSB31 — PC UI Interface"},
                                     {"/dev/ttyUSB40", "/dev/ttyUSB40 — Odd"},
                                     {"/dev/ttyUSB41", "/dev/ttyUSB41 — Последовательный порт"}}));
}

TEST_F(SysfsTree, NoSerialPorts) {
    EXPECT_TRUE(available_ports(root).empty());
    // A root that doesn't exist gives an empty list, the same as a tree without ports, and no
    // exception.
    EXPECT_TRUE(available_ports(root / "missing").empty());
}

}  // namespace
}  // namespace sms_app
