/*
 * Exercises SerialPort against a FakeAtModem that supplies the device path, scripted replies and
 * pushed bytes. Failures are compared as errno values, which error_of extracts from a thrown
 * SerialError. Where timing matters, the tests check elapsed time against the port's own time-out
 * constants, or sleep briefly so that bytes or a second thread can get into place first.
 */
#include "sms_app/serial_port.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "tests/fakes/fake_at_modem.hpp"

namespace sms_app {
namespace {

using namespace std::chrono_literals;
using testing::FakeAtModem;
using testing::FakeReply;

// Returns 0 when the action completes, so 0 means no error. An exception other than SerialError
// passes through and fails the calling test.
int error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const SerialError& e) {
        return e.error_number();
    }
    return 0;
}

TEST(SerialPort, OpenFailuresCarryErrnoAndTheSystemsDescription) {
    try {
        SerialPort port("/nonexistent/ttyUSB0", 115200);
        FAIL() << "opened";
    } catch (const SerialError& e) {
        EXPECT_EQ(e.error_number(), ENOENT);
        EXPECT_STREQ(e.what(), "No such file or directory");
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
    }
    // Not a terminal at all.
    EXPECT_EQ(error_of([] { SerialPort("/dev/null", 115200); }), ENOTTY);
    FakeAtModem fake;
    // The fake's device gets past the terminal check that stops /dev/null, so the unsupported rate
    // is what fails here.
    EXPECT_EQ(error_of([&] { SerialPort(fake.device(), 12345); }), EINVAL);
}

TEST(SerialPort, WritesReadsAndCountsWaitingBytes) {
    FakeAtModem fake;
    fake.on("AT", FakeReply::now("OK\r\n"));
    SerialPort port(fake.device(), 9600);
    EXPECT_TRUE(port.is_open());
    port.write("AT\r");
    port.drain();
    ASSERT_TRUE(fake.wait_received(1, 60s));
    EXPECT_EQ(fake.received(), std::vector<std::string>{"AT\r"});
    std::string got = port.read(4);  // waits for all four bytes
    EXPECT_EQ(got, "OK\r\n");
    EXPECT_EQ(port.in_waiting(), 0u);

    // A read of more than arrives returns what came once the read time-out passes.
    fake.push("abc");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.read(10), "abc");
    // The 10ms of slack tolerates a wait that ends slightly early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, SerialPort::READ_TIMEOUT - 10ms);
    EXPECT_EQ(port.read(1), "");
}

TEST(SerialPort, WriteThatCannotFinishTimesOut) {
    FakeAtModem fake;
    fake.set_reading(false);
    SerialPort port(fake.device(), 115200);
    auto start = std::chrono::steady_clock::now();
    // With the fake not reading, 4 MiB is far more than the kernel will buffer, so the write has
    // to stall.
    EXPECT_EQ(error_of([&] { port.write(std::string(4 * 1024 * 1024, 'x')); }), ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, SerialPort::WRITE_TIMEOUT);
}

TEST(SerialPort, DiscardsPendingInput) {
    FakeAtModem fake;
    fake.push("stale before open");
    // Lets the bytes arrive before the open; any landing later would survive the discard and be
    // counted.
    std::this_thread::sleep_for(50ms);
    SerialPort port(fake.device(), 115200);
    EXPECT_EQ(port.in_waiting(), 0u);  // discarded on open
    fake.push("stale");
    // Polls for at most about 500ms (100 × 5ms) until all five bytes of "stale" are waiting.
    for (int i = 0; i < 100 && port.in_waiting() < 5; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(port.in_waiting(), 5u);
    port.reset_input_buffer();
    EXPECT_EQ(port.in_waiting(), 0u);
}

TEST(SerialPort, CloseMakesEveryOperationFailWithEbadf) {
    FakeAtModem fake;
    SerialPort port(fake.device(), 115200);
    port.close();
    port.close();  // twice is harmless
    EXPECT_FALSE(port.is_open());
    EXPECT_EQ(error_of([&] { port.read(1); }), EBADF);
    EXPECT_EQ(error_of([&] { port.write("AT\r"); }), EBADF);
    EXPECT_EQ(error_of([&] { port.drain(); }), EBADF);
    EXPECT_EQ(error_of([&] { port.in_waiting(); }), EBADF);
    EXPECT_EQ(error_of([&] { port.reset_input_buffer(); }), EBADF);
    // The result is ignored because a time-out is expected; the wait gives a stray write time to
    // show up.
    fake.wait_received(1, 100ms);
    EXPECT_TRUE(fake.received().empty());
}

TEST(SerialPort, CloseFromAnotherThreadWakesAWaitingRead) {
    FakeAtModem fake;
    auto port = std::make_shared<SerialPort>(fake.device(), 115200);
    // Capturing the shared_ptr by value keeps the port alive for as long as the thread uses it.
    auto reader = std::async(std::launch::async, [port] {
        // Keeps reading as an exchange would, until the port fails.
        for (;;) port->read(1);
    });
    // Gives the reader time to be blocked inside read when close is called.
    std::this_thread::sleep_for(50ms);
    port->close();
    ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
    // get rethrows here the exception that ended the reader's loop.
    EXPECT_EQ(error_of([&] { reader.get(); }), EBADF);
}

TEST(SerialPort, VanishedDeviceIsASerialError) {
    FakeAtModem fake;
    SerialPort port(fake.device(), 115200);
    fake.hang_up();
    EXPECT_NE(error_of([&] {
                  // Allows several reads, since the hang-up may not surface on the first; the
                  // first throw ends the loop. Only a nonzero error is required, not a particular
                  // one.
                  for (int i = 0; i < 10; ++i) port.read(1);
              }),
              0);
    EXPECT_NE(error_of([&] { port.write("AT\r"); }), 0);
}

}  // namespace
}  // namespace sms_app
