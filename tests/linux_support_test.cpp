/*
 * Checks how the Linux side reads the computer's adapters, gateways and routes, at three levels:
 * read_network with a shell script in place of `ip`, the pure parsers on literal JSON, and
 * usb_identity on a directory tree shaped like sysfs. At the first level a test scripts the
 * answers of a FakeIp, hands its options() to the reader, then reads calls() to see which command
 * lines ran. Errors are told apart by their message constants, so the failure tests go through
 * message_of and compare texts. Tests that change PATH or the working directory restore them
 * before they end, since the whole process shares both.
 */
#include "sms_app/linux_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/temp_dir.hpp"

namespace sms_app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using sms_test::TempDir;

// ASSERT_TRUE returns from this helper alone, which is why it must be void; after a failed write
// the test is marked failed but the caller carries on.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// A missing file gives the empty string and no error, so an absent call log reads like an empty
// one; use fs::exists where the difference matters.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The permissions are replaced by owner read, write and execute; without the execute bit the
// script could not be started as a program.
void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// Catches the error and returns its message, or "<none>".
template <typename F>
std::string message_of(F&& f) {
    try {
        // Other exception types are not caught here: they leave the helper and fail the test, so
        // an unexpected error cannot pass for a message.
        f();
    } catch (const LinuxNetworkError& e) {
        return e.what();
    }
    return "<none>";
}

// A fake `ip` in its own directory. It records each command line (one
// argument a line, a blank line after each call) and answers the address
// and route queries from the files address.json and route.json beside it.
class FakeIp {
public:
    FakeIp() {
        fs::create_directories(dir_ / "bin");
        tool_ = dir_ / "bin" / "ip";
        // In `ip -j -4 address show` the third argument is the word `address`, so $3 selects the
        // file to print. Another word matches no branch, prints nothing and exits with 0.
        set_body("case \"$3\" in\n"
                 "  address) cat '" + (dir_ / "address.json").string() + "' ;;\n"
                 "  route) cat '" + (dir_ / "route.json").string() + "' ;;\n"
                 "esac\n");
        // Two empty arrays are a valid answer, so a fresh FakeIp yields an empty NetworkReading
        // until a test sets something else.
        answer("[]", "[]");
    }

    // Replaces what the tool does after logging its arguments.
    void set_body(const std::string& body) {
        // printf reuses its format for each argument, and the final empty one makes the blank line
        // that separates calls. Logging comes before the body, so a call is recorded even if the
        // body fails, hangs or replaces the shell with exec. The log is appended to across calls.
        write_script(tool_, "printf '%s\\n' \"$0\" \"$@\" '' >> '" + log().string() + "'\n" + body);
    }
    // The script reads these files when it runs, so answers can change between readings without
    // rewriting it. They have no effect once set_body has replaced the constructor's body.
    void answer(const std::string& address_json, const std::string& route_json) {
        write_file(dir_ / "address.json", address_json);
        write_file(dir_ / "route.json", route_json);
    }

    IpToolOptions options() const {
        IpToolOptions o;
        // Relative and missing entries before the fake must be passed over.
        o.search_path = "bin:.::" + (dir_ / "nowhere").string() + ":" + (dir_ / "bin").string() + ":/usr/bin:/bin";
        o.fallbacks = {};  // the real tool is never run by these tests
        // Long enough for a small script to finish, short enough that a stuck one ends the test
        // soon.
        o.timeout = 2s;
        // This directory is not created, so the adapters get an empty device_id unless a test
        // points sysfs_root at a tree of its own.
        o.sysfs_root = (dir_ / "no-sysfs").string();
        return o;
    }

    // The script creates this file on its first run; its absence therefore shows that the fake was
    // not started at all.
    fs::path log() const { return dir_ / "calls.log"; }
    std::string calls() const { return read_text(log()); }
    const fs::path& tool() const { return tool_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_{TempDir::Form::canonical};  // resolved sysfs paths compare equal
    fs::path tool_;
};

// --- The whole reading through a fake tool ---------------------------------

const char* ADDRESS_FIXTURE = R"([
 {"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP","LOWER_UP"],"mtu":65536,
  "addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8,"scope":"host","label":"lo"}]},
 {"ifindex":2,"ifname":"eth0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],
  "addr_info":[{"family":"inet","local":"10.0.0.5","prefixlen":24},
               {"family":"inet6","local":"fe80::1","prefixlen":64},
               {"local":"10.9.9.9","prefixlen":8},
               {"family":"inet","local":"172.16.4.2","prefixlen":12}]},
 {"ifindex":5,"ifname":"usb0","flags":["BROADCAST","MULTICAST","UP","LOWER_UP"],
  "addr_info":[{"family":"inet","local":"192.168.8.100","prefixlen":24,"broadcast":"192.168.8.255"}]},
 {"ifindex":6,"ifname":"usb1","flags":["UP"],
  "addr_info":[{"family":"inet","local":"192.168.8.101","prefixlen":24}]},
 {"ifindex":7,"ifname":"wlan0","flags":["NO-CARRIER","BROADCAST","MULTICAST","LOWER_UP"],"addr_info":[]},
 {"ifindex":9,"ifname":"dummy0"}
])";

const char* ROUTE_FIXTURE = R"([
 {"dst":"default","gateway":"192.168.8.1","dev":"usb0","protocol":"dhcp","metric":100,"flags":[]},
 {"dst":"default","gateway":"192.168.8.1","dev":"usb0","table":"100","flags":[]},
 {"gateway":"192.168.8.1","dev":"usb1","flags":[]},
 {"dst":"default","gateway":"10.0.0.254","dev":"eth0","metric":600},
 {"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":700},
 {"dst":"default","gateway":"10.0.0.99","dev":"ghost"},
 {"dst":"default","dev":"wlan0","table":"7"},
 {"dst":"default","gateway":"10.0.0.77"},
 {"dst":"default","gateway":"","dev":"eth0"},
 {"dst":"10.0.0.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"10.0.0.5"},
 {"dst":"172.20.0.0/16","gateway":"192.168.8.254","dev":"usb0","protocol":"static"},
 {"dst":"198.51.100.7","gateway":"10.0.0.253","dev":"eth0"},
 {"dst":"0.0.0.0/1","gateway":"192.168.8.253","dev":"usb1"},
 {"dst":"192.168.8.5/24","dev":"usb0","type":"unicast"},
 {"dst":"192.168.10.0/24","dev":"usb1"},
 {"type":"local","dst":"192.168.8.100","dev":"usb0","table":"local","prefsrc":"192.168.8.100"},
 {"type":"broadcast","dst":"10.0.0.255","dev":"eth0","table":"local"},
 {"type":"local","dst":"127.0.0.0/8","dev":"lo","table":"local"},
 {"type":"unreachable","dst":"172.31.0.0/16","gateway":"10.0.0.3","dev":"eth0"},
 {"type":"multicast","dst":"default","gateway":"10.0.0.4","dev":"eth0"},
 {"type":"blackhole","dst":"not an address"},
 {"type":7,"dst":"203.0.113.0/24"}
])";

TEST(ReadNetworkTest, ReadsAdaptersGatewaysAndRoutesFromTheTool) {
    FakeIp ip;
    ip.answer(ADDRESS_FIXTURE, ROUTE_FIXTURE);

    NetworkReading reading = read_network(ip.options());

    NetworkReading expected;
    expected.adapters = {
        {1, "lo", "", "Up", {"127.0.0.1/8"}, {}},
        {2, "eth0", "", "Up", {"10.0.0.5/24", "172.16.4.2/12"}, {"10.0.0.1", "10.0.0.254"}},
        {5, "usb0", "", "Up", {"192.168.8.100/24"}, {"192.168.8.1"}},
        {6, "usb1", "", "Up", {"192.168.8.101/24"}, {"192.168.8.1"}},
        {7, "wlan0", "", "Down", {}, {}},
        {9, "dummy0", "", "Down", {}, {}},
    };
    // Routes through a gateway that are not default routes (a static route, a
    // VPN server's host route, half of the address space) give no gateways.
    expected.routes = {"0.0.0.0/0",       "0.0.0.0/1",      "10.0.0.0/24",      "10.0.0.255/32",
                       "127.0.0.0/8",     "172.20.0.0/16",  "192.168.10.0/24",  "192.168.8.0/24",
                       "192.168.8.100/32", "198.51.100.7/32"};
    EXPECT_EQ(reading, expected);

    // Two queries, in this order, each as one argument vector.
    std::string tool = ip.tool().string();
    // The script logs $0, so the full path also proves that the search got past the earlier
    // entries to the fake. Comparing the whole log rules out a third call.
    EXPECT_EQ(ip.calls(), tool + "\n-j\n-4\naddress\nshow\n\n" + tool + "\n-j\n-4\nroute\nshow\ntable\nall\n\n");
}

TEST(ReadNetworkTest, SearchesTheEnvironmentPathWhenNoneIsGiven) {
    FakeIp ip;
    ip.answer(R"([{"ifindex":3,"ifname":"usb0","flags":["UP"]}])", "[]");
    IpToolOptions options = ip.options();
    // An unset search_path, unlike an empty text, makes the reader consult PATH.
    options.search_path.reset();

    const char* old = std::getenv("PATH");
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards. Later `old` is just tested for null.
    std::string saved = old ? old : "";
    ::setenv("PATH", ("relative:" + (ip.dir() / "bin").string() + ":" + saved).c_str(), 1);
    NetworkReading reading;
    // EXPECT_NO_THROW keeps an exception from skipping the lines that restore PATH for the tests
    // that follow.
    EXPECT_NO_THROW(reading = read_network(options));
    // A variable that was not set is removed again rather than left as an empty text.
    if (old) ::setenv("PATH", saved.c_str(), 1);
    else ::unsetenv("PATH");

    ASSERT_EQ(reading.adapters.size(), 1u);
    EXPECT_EQ(reading.adapters[0].name, "usb0");
    EXPECT_EQ(reading.adapters[0].index, 3);
}

TEST(ReadNetworkTest, FallsBackToTheFixedPathsWithoutTestingExecutability) {
    FakeIp ip;
    IpToolOptions options = ip.options();
    // Neither directory holds an `ip`, so the search path yields nothing and the fallbacks are
    // tried.
    options.search_path = (ip.dir() / "empty").string() + ":/nonexistent";
    fs::path sbin_ip = ip.dir() / "sbin" / "ip";
    fs::create_directories(sbin_ip.parent_path());
    // The copy still writes to the first script's log, whose path is part of its text, but logs
    // its own path as $0. That is how the check below tells which file ran.
    fs::copy_file(ip.tool(), sbin_ip);
    fs::permissions(sbin_ip, fs::perms::owner_all);
    // The first fallback does not exist and must be passed over; the second is the copy.
    options.fallbacks = {(ip.dir() / "usr-sbin" / "ip").string(), sbin_ip.string()};

    EXPECT_EQ(read_network(options), NetworkReading{});
    EXPECT_EQ(ip.calls(), sbin_ip.string() + "\n-j\n-4\naddress\nshow\n\n" + sbin_ip.string() +
                              "\n-j\n-4\nroute\nshow\ntable\nall\n\n");

    // A fallback that cannot be run is taken all the same and fails to start.
    fs::permissions(sbin_ip, fs::perms::owner_read | fs::perms::owner_write);
    // The message is the general one and not IP_TOOL_MISSING_MESSAGE, because a tool was found and
    // the failure came from starting it.
    EXPECT_EQ(message_of([&] { read_network(options); }), NETWORK_CHECK_FAILED_MESSAGE);

    // A symbolic link to a regular file counts; a directory does not.
    fs::permissions(sbin_ip, fs::perms::owner_all);
    fs::create_symlink(sbin_ip, ip.dir() / "link-ip");
    // The directory stands first, so a check for mere existence would return it in place of the
    // link.
    options.fallbacks = {(ip.dir() / "sbin").string(), (ip.dir() / "link-ip").string()};
    EXPECT_EQ(locate_ip_tool(options), (ip.dir() / "link-ip").string());
}

TEST(ReadNetworkTest, MissingToolStartsNothing) {
    FakeIp ip;
    IpToolOptions options = ip.options();
    // Only relative entries lead to an `ip` (in the working directory); a
    // non-executable file on an absolute entry does not count either.
    fs::path cwd = fs::current_path();
    // From inside `bin` the entries `.` and the empty one would both lead to the fake script,
    // which is what makes this a real test of skipping them.
    fs::current_path(ip.dir() / "bin");
    // write_file sets no execute bit. On the search path that rules the file out, whereas a
    // fallback is taken without that test.
    write_file(ip.dir() / "plain" / "ip", "#!/bin/sh\n");
    options.search_path = ".:bin::" + (ip.dir() / "plain").string();
    options.fallbacks = {(ip.dir() / "usr-sbin" / "ip").string(), (ip.dir() / "sbin" / "ip").string()};

    std::string message = message_of([&] { read_network(options); });
    // The working directory goes back before the checks, so a failing one cannot leave later tests
    // in another directory.
    fs::current_path(cwd);
    EXPECT_EQ(message, IP_TOOL_MISSING_MESSAGE);
    EXPECT_FALSE(fs::exists(ip.log()));
}

TEST(ReadNetworkTest, NonZeroExitIsAFailedReading) {
    FakeIp ip;
    ip.set_body("echo 'Error: something' >&2\nexit 1\n");
    // What the tool wrote to its error stream does not show up in the message; the exit code alone
    // decides.
    EXPECT_EQ(message_of([&] { read_network(ip.options()); }), IP_TOOL_FAILED_MESSAGE);

    // The address query succeeds, the route query fails: no partial reading.
    ip.set_body("case \"$3\" in address) echo '[{\"ifindex\":1,\"ifname\":\"lo\"}]' ;; *) exit 2 ;; esac\n");
    EXPECT_EQ(message_of([&] { read_network(ip.options()); }), IP_TOOL_FAILED_MESSAGE);

    // Killed by a signal of its own: also not a time-out.
    ip.set_body("kill -TERM $$\n");
    // `$$` is the script's own process id, so the tool dies from a signal without an exit code and
    // is still reported as a failed tool.
    EXPECT_EQ(message_of([&] { read_network(ip.options()); }), IP_TOOL_FAILED_MESSAGE);
}

TEST(ReadNetworkTest, GarbageOutputFailsTheCheck) {
    FakeIp ip;
    // Each of these scripts exits with 0, so it is the output that is refused: empty, not JSON,
    // not an array, an array without objects, two texts in a row, and a byte that is not UTF-8.
    for (const char* output : {"", "garbage", "{}", "[1]", "[{}] [{}]", "[{\"ifname\":\"\xff\"}]"}) {
        // Going through a file keeps quotes and the raw 0xff byte out of the shell script's own
        // text.
        write_file(ip.dir() / "out", output);
        ip.set_body("cat '" + (ip.dir() / "out").string() + "'\n");
        EXPECT_EQ(message_of([&] { read_network(ip.options()); }), NETWORK_CHECK_FAILED_MESSAGE) << output;
    }
    // Binary noise, and endless output that must be cut off.
    ip.set_body("head -c 100000 /dev/urandom\n");
    EXPECT_EQ(message_of([&] { read_network(ip.options()); }), NETWORK_CHECK_FAILED_MESSAGE);
    // `yes` does not end by itself, so the reader has to stop it. With exec it takes the place of
    // the shell, and killing the started process ends the output.
    ip.set_body("exec yes '[{\"ifindex\":1,\"ifname\":\"lo\"},'\n");
    EXPECT_EQ(message_of([&] { read_network(ip.options()); }), NETWORK_CHECK_FAILED_MESSAGE);
}

TEST(ReadNetworkTest, HangingToolIsKilledAtTheTimeOut) {
    FakeIp ip;
    fs::path pid_file = ip.dir() / "pid";
    IpToolOptions options = ip.options();
    options.timeout = 300ms;
    // The first tool is silent, the second prints a space about every 50 ms. A limit that
    // restarted with each piece of output would not fire at 300 ms for the second, so the time
    // must count from the start.
    for (const std::string& body : {"echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n",
                                   std::string("while :; do printf ' '; sleep 0.05; done\n")}) {
        ip.set_body(body);
        auto started = std::chrono::steady_clock::now();
        std::exception_ptr cause;
        try {
            read_network(options);
            ADD_FAILURE() << "no error";
        } catch (const LinuxNetworkError& e) {
            EXPECT_STREQ(e.what(), NETWORK_CHECK_FAILED_MESSAGE);
            try {
                // Throws the attached cause if there is one and does nothing otherwise, which
                // leaves `cause` null for the check below.
                std::rethrow_if_nested(e);
            } catch (...) {
                cause = std::current_exception();
            }
        }
        EXPECT_TRUE(cause) << "the time-out is attached as the cause";
        // Far below the 30 seconds of the sleep, so simply waiting for the tool to finish would
        // fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    // exec keeps the process id, so the number written by the shell is that of the running
    // `sleep`. The second script writes no id, and the file still names the first one.
    pid_t pid = std::stoi(read_text(pid_file));
    // A killed process that nobody has waited for keeps its entry in /proc, so a missing entry
    // means that it was also reaped.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the tool is killed and reaped";
}

TEST(ReadNetworkTest, MalformedValuesFailTheWholeReading) {
    FakeIp ip;
    // The first interface is valid and the second lacks its index and name; the reading fails as a
    // whole instead of returning `lo` alone.
    ip.answer(R"([{"ifindex":1,"ifname":"lo"},{}])", "[]");
    EXPECT_EQ(message_of([&] { read_network(ip.options()); }), BAD_NETWORK_ADDRESSES_MESSAGE);
    ip.answer(R"([{"ifindex":1,"ifname":"lo"}])", R"([{"dst":"192.168.8.0/33"}])");
    EXPECT_EQ(message_of([&] { read_network(ip.options()); }), BAD_NETWORK_ADDRESSES_MESSAGE);
}

// --- Pure parsing: JSON texts to a reading - --------------------------------

std::string parse_message(const std::string& address, const std::string& route) {
    // The third argument, which a later test fills with a lookup from adapter name to device id,
    // stays empty here.
    return message_of([&] { parse_network(address, route, {}); });
}

TEST(ParseNetworkTest, ShapeAndSyntaxFailuresAreCheckFailures) {
    // Valid JSON of an object holding very deep arrays: refused for its depth.
    std::string deep = "[{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}]";
    // The nested texts are balanced and valid JSON, so their depth alone refuses them, at 40
    // levels as well as at 100000. The last case gives its length of 5 because its fourth
    // character is a NUL that would otherwise end the text.
    const std::string cases[] = {
        "",
        "  ",
        "{}",
        "[1]",
        "[[]]",
        "[{}, null]",
        "\"text\"",
        "[{}] [{}]",
        "[{},]",
        "[{\"ifname\": NaN}]",
        "\xEF\xBB\xBF[]",                  // byte order mark
        "[{\"ifname\":\"\xC0\xAF\"}]",     // overlong encoding
        "[{\"ifname\":\"\xED\xA0\x80\"}]",  // encoded surrogate
        "[{\"ifname\":\"\xF4\x90\x80\x80\"}]",
        "[{\"ifname\":\"\xE2\x82\"}]",
        deep,
        "[{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}]",
        std::string("[{}\0]", 5),
    };
    for (const auto& text : cases) {
        // Cut to 60 characters so that a failure does not print the 200000 brackets of the deep
        // case.
        EXPECT_EQ(parse_message(text, "[]"), NETWORK_CHECK_FAILED_MESSAGE) << text.substr(0, 60);
        EXPECT_EQ(parse_message("[]", text), NETWORK_CHECK_FAILED_MESSAGE) << text.substr(0, 60);
    }
    try {
        parse_ip_json("{}");
    } catch (const LinuxNetworkError& e) {
        try {
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause";
        } catch (const std::exception& cause) {
            EXPECT_STREQ(cause.what(), "unexpected ip JSON");
        }
    }
}

TEST(ParseNetworkTest, BadValuesAreAddressFailures) {
    const std::pair<std::string, std::string> cases[] = {
        {R"([{}])", "[]"},
        {R"([{"ifindex":1}])", "[]"},
        {R"([{"ifname":"lo"}])", "[]"},
        {R"([{"ifindex":"1","ifname":"lo"}])", "[]"},
        {R"([{"ifindex":1.5,"ifname":"lo"}])", "[]"},
        {R"([{"ifindex":true,"ifname":"lo"}])", "[]"},
        {R"([{"ifindex":99999999999,"ifname":"lo"}])", "[]"},
        {R"([{"ifindex":1,"ifname":7}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","flags":"UP"}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":null}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[7]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"10.0.0.1"}]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","prefixlen":8}]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"10.0.0.1","prefixlen":33}]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"10.0.0.1","prefixlen":-1}]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"10.0.0.1","prefixlen":8.0}]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"10.0.0.01","prefixlen":8}]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"10.0.0","prefixlen":8}]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"10.0.0.256","prefixlen":8}]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":" 10.0.0.1","prefixlen":8}]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"10.0.0.1/8","prefixlen":8}]}])", "[]"},
        {R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":16909060,"prefixlen":8}]}])", "[]"},
        {"[]", R"([{"dst":"10.0.0.0/33"}])"},
        {"[]", R"([{"dst":"10.0.0.0/"}])"},
        {"[]", R"([{"dst":"10.0.0.0/8/8"}])"},
        {"[]", R"([{"dst":"fe80::/64"}])"},
        {"[]", R"([{"dst":"10.0.0.0/255.0.0.0"}])"},
        {"[]", R"([{"dst":null}])"},
        {"[]", R"([{"dst":42,"type":"local"}])"},
        {"[]", R"([{"dst":"default","gateway":"fe80::1","dev":"eth0"}])"},
        {"[]", R"([{"dst":"default","gateway":"10.0.0.300","dev":"eth0"}])"},
        {"[]", R"([{"dst":"default","gateway":167772161,"dev":"eth0"}])"},
        {"[]", R"([{"dst":"default","gateway":"10.0.0.1","dev":["eth0"]}])"},
    };
    for (const auto& [address, route] : cases)
        EXPECT_EQ(parse_message(address, route), BAD_NETWORK_ADDRESSES_MESSAGE) << address << " " << route;
}

TEST(ParseNetworkTest, SkippedRoutesAndOddButValidValues) {
    const std::string address = R"([
      {"ifindex":4294967295,"ifname":"x"},
      {"ifindex":-3,"ifname":"y","flags":[1,null,"up","LOWER_UP"],
       "addr_info":[{"family":"inet","local":"0.0.0.0","prefixlen":0},
                    {"family":"inet","local":"255.255.255.255","prefixlen":"032"},
                    {"family":5,"local":"garbage"},
                    {"family":"inet6"}]}
    ])";
    const std::string route = R"([
      {"dst":"default","gateway":"10.0.0.1","dev":"y","table":"1"},
      {"dst":"default","gateway":"10.0.0.1","dev":"y","table":"2"},
      {"dst":"default","gateway":"9.9.9.9","dev":"y"},
      {"dst":"10.1.2.3/0"},
      {"dst":"10.1.2.3/031"},
      {"dst":"10.1.2.3"},
      {"type":"local","dst":"default"},
      {"type":"unreachable","dst":"garbage","gateway":"garbage","dev":"y"},
      {"type":null,"dst":42},
      {"dst":"default","gateway":"10.0.0.2","dev":""},
      {"dst":"default","gateway":null,"dev":"y"}
    ])";
    // An ifindex beyond int fails; the rest of this fixture is valid.
    EXPECT_EQ(parse_message(address, route), BAD_NETWORK_ADDRESSES_MESSAGE);

    std::string ok_address = address;
    // Both numbers have ten digits, so the replacement fits exactly; 2147483647 is the largest
    // 32-bit int.
    ok_address.replace(ok_address.find("4294967295"), 10, "2147483647");
    std::vector<std::string> asked;
    // The lookup is asked once per adapter, in the order of the JSON, and its text lands in
    // device_id unchanged, backslashes and slash included.
    NetworkReading reading = parse_network(ok_address, route, [&](const std::string& name) {
        asked.push_back(name);
        return name == "y" ? std::string("USB\\VID_12D1&PID_1F01\\/d") : std::string();
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"x", "y"}));
    NetworkReading expected;
    expected.adapters = {
        {2147483647, "x", "", "Down", {}, {}},
        {-3, "y", "USB\\VID_12D1&PID_1F01\\/d", "Down", {"0.0.0.0/0", "255.255.255.255/32"},
         {"10.0.0.1", "9.9.9.9"}},
    };
    expected.routes = {"0.0.0.0/0", "10.1.2.2/31", "10.1.2.3/32"};
    EXPECT_EQ(reading, expected);
}

// --- USB identity from a sysfs tree ----------------------------------------

class UsbIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        net_ = root_ / "class/net";
        usb_dev_ = root_ / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
        // A USB modem: the link leads to an interface directory without ids.
        write_file(usb_dev_ / "idVendor", "12d1\n");
        // sysfs values end with a newline, as written here, so the reader must trim before it
        // checks the four digits.
        write_file(usb_dev_ / "idProduct", "1f01\n");
        write_file(usb_dev_ / "1-2:1.0/net/usb0/address", "x");
        link("usb0", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");

        // A PCI card: no ids anywhere up the tree.
        fs::create_directories(root_ / "devices/pci0000:00/0000:00:1f.6");
        link("eth0", "../../../devices/pci0000:00/0000:00:1f.6");

        // Malformed ids on the device itself: the hub's ids further up win.
        fs::path hub = root_ / "devices/pci0000:00/0000:00:14.0/usb2";
        // Surrounding blanks and capital hex digits are accepted; the hub is the first directory
        // on the way up from usb1 whose two ids are both valid.
        write_file(hub / "idVendor", " 1D6B \n");
        write_file(hub / "idProduct", "0002");
        // Three digits are too few, so this level is passed over even though its product id is
        // well formed.
        write_file(hub / "2-1/idVendor", "12d");
        write_file(hub / "2-1/idProduct", "1f01");
        write_file(hub / "2-1/2-1:1.0/idVendor", "12d1");  // no product here
        write_file(hub / "2-1/2-1:1.0/idProduct/x", "");     // a directory, not a file
        link("usb1", "../../../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0");

        // `g` is no hex digit, and no directory above holds ids, so wwan0 ends without an
        // identity.
        write_file(root_ / "devices/odd/idVendor", "12g1");
        write_file(root_ / "devices/odd/idProduct", "1f01");
        write_file(root_ / "devices/odd/wwan/dummy", "");
        link("wwan0", "../../../devices/odd/wwan");

        fs::create_directories(net_ / "lo");  // virtual: no device link
        // The link dangles, as after a device was removed, and must give an empty identity rather
        // than an error.
        link("gone", "../../../devices/removed");
    }

    void link(const std::string& name, const std::string& target) {
        fs::create_directories(net_ / name);
        // A relative target starts from the directory that holds the link: three steps up from
        // class/net/<name> is the tree's root, where `devices` lies.
        fs::create_directory_symlink(target, net_ / name / "device");
    }

    std::string identity(const std::string& name) { return usb_identity(name, net_.string()); }

    TempDir dir_{TempDir::Form::canonical};  // resolved sysfs paths compare equal
    // Initialised from dir_, so it must stay declared after it.
    fs::path root_ = dir_.path() / "sys";
    fs::path net_;
    fs::path usb_dev_;
};

TEST_F(UsbIdentityTest, NamesTheUsbDeviceAboveTheInterface) {
    // The text ends with the resolved path of the USB device directory, not of the interface below
    // it, and its ids are in capitals.
    EXPECT_EQ(identity("usb0"), "USB\\VID_12D1&PID_1F01\\" + usb_dev_.string());
    EXPECT_EQ(identity("usb1"), "USB\\VID_1D6B&PID_0002\\" + (root_ / "devices/pci0000:00/0000:00:14.0/usb2").string());
}

TEST_F(UsbIdentityTest, NoIdentityGivesTheEmptyText) {
    // `../net/usb0` would reach a real device if it were simply joined to the root, so names with
    // a slash are refused, as are the dot names and the empty one.
    for (const char* name : {"eth0", "lo", "gone", "wwan0", "missing", "", ".", "..", "a/b", "../net/usb0"})
        EXPECT_EQ(identity(name), "") << name;
    // The length of 6 keeps the NUL inside the name. Cut at the NUL it would read `usb0`, which
    // has an identity, so a non-empty result would mean the name was shortened.
    EXPECT_EQ(usb_identity(std::string("usb0\0x", 6), net_.string()), "");
}

TEST_F(UsbIdentityTest, ReadNetworkUsesTheSysfsRoot) {
    FakeIp ip;
    ip.answer(R"([{"ifindex":1,"ifname":"lo"},{"ifindex":4,"ifname":"usb0"},{"ifindex":2,"ifname":"eth0"}])",
              "[]");
    IpToolOptions options = ip.options();
    options.sysfs_root = net_.string();
    NetworkReading reading = read_network(options);
    // Adapters keep the order of the JSON, not that of their indices: usb0 with index 4 stays
    // ahead of eth0 with index 2.
    ASSERT_EQ(reading.adapters.size(), 3u);
    EXPECT_EQ(reading.adapters[0].device_id, "");
    EXPECT_EQ(reading.adapters[1].device_id, "USB\\VID_12D1&PID_1F01\\" + usb_dev_.string());
    EXPECT_EQ(reading.adapters[2].device_id, "");
}

}  // namespace
}  // namespace sms_app
