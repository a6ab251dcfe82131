/*
 * Checks the steps that move a Huawei USB modem to a free 192.168.n.1 address, in the order the
 * data takes them: a network reading becomes a snapshot, modem gateways are probed, a free /24 is
 * chosen, the modem is checked to stand apart from other networks, new DHCP settings are built,
 * the old ones go to a history file, and a plan is prepared and applied. Outside effects pass
 * through the functions in SetupServices, which the tests replace with fakes, while the history
 * works on real files in a temporary folder. The plan and apply tests share one fixture whose
 * network script, clock and modem replies must agree with the plan it builds. Loops over cases put
 * that shared state back before each case.
 */
#include "sms_app/hilink_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "sms_app/incoming.hpp"
#include "tests/fakes/fake_hilink.hpp"
#include "tests/fakes/setup_fakes.hpp"
#include "tests/fakes/temp_dir.hpp"

namespace sms_app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using sms_app::testing::adapter_entry;
using sms_app::testing::dhcp_reply;
using sms_app::testing::dhcp_settings;
using sms_app::testing::FakeClock;
using sms_app::testing::FakeHiLink;
using sms_app::testing::HiLinkReply;
using sms_app::testing::ScriptedNetwork;
using sms_app::testing::SymbolicModems;
using sms_test::TempDir;

// Read with GET and written with POST. The fake modems are scripted per method and path, so the
// two can answer differently.
constexpr const char* DHCP = "/api/dhcp/settings";
// The C++ escapes stand for single backslashes. The last part matters for identity: a plan that
// differs from this id by 1-3 in place of 1-2 is refused with OTHER_MODEM.
constexpr const char* MODEM_ID = "USB\\VID_12D1&PID_14DC\\1-2";

// The tests compare these messages in full, so a change of wording in the program has to be
// repeated here.
constexpr const char* NO_FREE_SUBNET =
    "Свободная подсеть не найдена. Настройки не изменены; потребуется помощь администратора сети.";
// Expected when there is no modem as well as when there are two.
constexpr const char* NOT_ONE_MODEM =
    "Оставьте подключённым только один Huawei USB-модем и нажмите «Проверить снова». Остальные подключите "
    "после настройки.";
constexpr const char* UNUSUAL_NAME =
    "Необычное имя USB-адаптера не позволяет безопасно обновить DHCP. Настройки не изменены.";
constexpr const char* NO_ADDRESS_YET =
    "Модем ещё не получил адрес. Переподключите его, подождите около 20 секунд и повторите проверку.";
constexpr const char* OVERLAPS =
    "Адрес модема пересекается с другой сетью компьютера. Автоматическая настройка небезопасна; обратитесь к "
    "администратору сети.";
constexpr const char* UNSUPPORTED =
    "Эта конфигурация DHCP не поддерживается мастером (нужны включённый DHCP и маска 255.255.255.0). "
    "Настройки не изменены.";
constexpr const char* ADDRESS_CHANGED = "Адрес модема изменился. Повторите проверку; настройки не изменены.";
constexpr const char* SAVE_FAILED =
    "Не удалось сохранить резервную копию настроек. Проверьте доступ к папке данных программы.";
constexpr const char* OTHER_MODEM =
    "Подключён другой модем или изменился USB-порт. Повторите проверку; настройки не изменены.";
constexpr const char* SUBNET_TAKEN = "Выбранная подсеть уже занята. Повторите проверку; настройки не изменены.";
constexpr const char* SETTINGS_CHANGED = "Настройки модема изменились. Повторите проверку; настройки не изменены.";
// Progress texts, reported in this order: the first once the history is on disk and before the
// write, the second after the write when the wait begins. A refused write therefore reports only
// the first.
constexpr const char* BACKUP_SAVED = "Сохранена резервная копия. Изменение адреса модема…";
constexpr const char* WAITING = "Ожидание перезапуска и нового адреса. Не отключайте модем…";

// The path is part of the message, so the expected text has to be built from the temporary path of
// the running test.
std::string read_error(const fs::path& path) {
    return "Не удалось прочитать сохранённые настройки: " + path.string() + ". Нельзя безопасно выбрать новый адрес.";
}

// Returns the message of the expected error type, or a marker text when nothing is thrown, so one
// EXPECT_EQ covers both the type and the wording. An exception of another type is not caught here;
// it leaves the helper and fails the test.
template <typename Error, typename Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const Error& error) {
        // Copied into the returned string at once, because the pointer from what() does not
        // outlive the exception.
        return error.what();
    }
    return "(no error)";
}

// Reads the bytes without newline translation, for exact comparison. A file that cannot be opened
// gives the same empty text as an empty file, so tests that care about the difference also ask
// fs::exists.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the whole file. The unnamed stream is closed at the end of the statement, so the text
// can be read back as soon as this returns. The parent folder must exist: nothing is created and
// no error is reported.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Builds the snapshot's adapter type. adapter_entry, used further down, builds the entries of a
// raw reading instead, and network_snapshot is what turns one into the other.
NetworkAdapter adapter(int index, std::string name, std::string device_id, std::string status,
                       std::vector<std::string> addresses, std::vector<std::string> gateways) {
    return NetworkAdapter{index, std::move(name), std::move(device_id), std::move(status), std::move(addresses),
                          std::move(gateways)};
}

// The usual modem: index 5, up at 192.168.8.100/24 behind the modem 192.168.8.1.
NetworkAdapter modem_adapter(std::vector<std::string> addresses = {"192.168.8.100/24"},
                             std::vector<std::string> gateways = {"192.168.8.1"}) {
    return adapter(5, "enx0c5b8f279a64", MODEM_ID, "Up", std::move(addresses), std::move(gateways));
}

NetworkAdapter wired(std::vector<std::string> addresses = {"10.0.0.5/24"}) {
    return adapter(2, "eth0", "", "Up", std::move(addresses), {"10.0.0.1"});
}

// ---------------------------------------------------------------- records

TEST(SetupRecordsTest, HuaweiIsTheVendorIdFollowedByAnAmpersandInAnyCase) {
    // The match is anchored at the start and includes the ampersand. VID_12D10& fails because a 0
    // follows 12D1, a bare VID_12D1 fails because nothing follows, and 12D1 as the PID does not
    // count.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"USB\\VID_12D1&PID_1F01\\1-1.2", true},
        {"usb\\vid_12d1&pid_1f01\\1-1.2", true},
        {"USB\\VID_12d1&", true},
        {"", false},
        {"USB\\VID_1234&PID_12D1\\1-1", false},
        {"USB\\VID_12D1", false},
        {"USB\\VID_12D10&PID_1\\1", false},
        {"PCI\\VID_12D1&PID_1", false},
    };
    for (const auto& [device_id, expected] : cases) {
        EXPECT_EQ(adapter(1, "x", device_id, "Up", {}, {}).huawei(), expected) << device_id;
    }
}

TEST(SetupRecordsTest, ModemsKeepSnapshotOrderAndRecordsCompareByValue) {
    // Indexes 3 and 1 with another adapter between them show that modems() filters without
    // sorting. The first modem also has a lower-case id and is down, and is still listed.
    const NetworkSnapshot snapshot{{adapter(3, "b", "usb\\vid_12d1&x", "Down", {}, {}), wired(),
                                    adapter(1, "a", MODEM_ID, "Up", {}, {})},
                                   {}};
    const auto modems = snapshot.modems();
    ASSERT_EQ(modems.size(), 2u);
    EXPECT_EQ(modems[0].index, 3);
    EXPECT_EQ(modems[1].index, 1);

    EXPECT_EQ(NetworkSnapshot(snapshot), snapshot);
    SetupPlan plan{modem_adapter(), "http://192.168.8.1", "192.168.9.1", dhcp_settings(8)};
    SetupPlan reordered = plan;
    // Starts empty so that the order of the keys comes from the loop below alone.
    reordered.settings = LanSettings{};
    // Walks from the last entry to the first. The decrement stands in the body because end()
    // itself must not be dereferenced; with no settings the loop does not run.
    for (auto it = plan.settings.end(); it != plan.settings.begin();) {
        --it;
        reordered.settings.set(it->first, it->second);
    }
    EXPECT_EQ(reordered, plan);  // settings are a map: order does not count
    // A changed value, unlike a changed order, makes the plans differ. The lease time was 86400
    // before.
    reordered.settings.set("DhcpLeaseTime", "3600");
    EXPECT_NE(reordered, plan);
    SetupPlan other_adapter = plan;
    // The index takes part in the comparison, so an adapter that reappears under another number is
    // not the planned one.
    other_adapter.adapter.index = 6;
    EXPECT_NE(other_adapter, plan);
}

// ---------------------------------------------------------------- snapshot and urls

TEST(NetworkSnapshotTest, TakesTheReadingAsItIs) {
    // Holds entries that later steps skip or refuse: a loopback adapter, one that is down, two
    // addresses on one adapter and a default route. The snapshot must carry them unfiltered and in
    // order, since each later step applies its own rules.
    NetworkReading reading;
    reading.adapters = {adapter_entry(1, "lo", "", "Up", {"127.0.0.1/8"}, {}),
                        adapter_entry(7, "enx1", MODEM_ID, "Down", {"192.168.8.100/24", "192.168.8.7/24"},
                                      {"192.168.8.1"})};
    reading.routes = {"0.0.0.0/0", "127.0.0.0/8"};
    SetupServices services;
    services.read_network = [&] { return reading; };
    const NetworkSnapshot snapshot = network_snapshot(services);
    EXPECT_EQ(snapshot,
              (NetworkSnapshot{{adapter(1, "lo", "", "Up", {"127.0.0.1/8"}, {}),
                                adapter(7, "enx1", MODEM_ID, "Down", {"192.168.8.100/24", "192.168.8.7/24"},
                                        {"192.168.8.1"})},
                               {"0.0.0.0/0", "127.0.0.0/8"}}));
}

TEST(NetworkSnapshotTest, ReaderErrorsBecomeSetupErrorsWithTheSameTextOthersPassThrough) {
    SetupServices services;
    // The return type is spelled out because a lambda that only throws would otherwise return void
    // and could not serve as a reader.
    services.read_network = []() -> NetworkReading { throw LinuxNetworkError(IP_TOOL_MISSING_MESSAGE); };
    try {
        network_snapshot(services);
        // Reached only if nothing was thrown. FAIL() records the failure and returns, so it does
        // not end up in the catch below.
        FAIL() << "no error";
    } catch (const SetupError& error) {
        EXPECT_STREQ(error.what(), "Не найдена утилита ip. Установите пакет iproute2/iproute средствами вашей ОС.");
        // The SetupError carries the original error nested inside it. Without a nested error
        // rethrow_if_nested returns quietly, and this check fails.
        EXPECT_THROW(std::rethrow_if_nested(error), LinuxNetworkError);
    }
    // Running out of memory says nothing about the network, so it must arrive with its own type
    // and not as a SetupError shown to the user.
    services.read_network = []() -> NetworkReading { throw std::bad_alloc(); };
    EXPECT_THROW(network_snapshot(services), std::bad_alloc);
}

TEST(ModemUrlsTest, ProbesOnlyModemGatewaysOnceEachFactoryRootsFirst) {
    std::vector<std::string> probed;
    SetupServices services;
    // Stands in for the Web API probe and records each call, so the test sees the order and number
    // of probes as well as the result.
    services.probe = [&](const std::string& url, double timeout) -> std::optional<std::string> {
        probed.push_back(url);
        EXPECT_EQ(timeout, 2.0);
        // An empty result means no answer. The URL then appears among the probed ones below but
        // not among those returned.
        if (url == "http://192.168.3.1") return std::nullopt;  // does not answer
        return url;
    };
    const NetworkSnapshot snapshot{
        {adapter(1, "m1", MODEM_ID, "Up", {}, {"192.168.3.1", "192.168.7.1"}),
         adapter(2, "eth0", "", "Up", {}, {"192.168.1.1"}),  // a router, no modem: never probed
         adapter(3, "m2", "USB\\VID_12D1&PID_1506\\2", "Up", {}, {"169.254.1.1", "8.8.8.8", "192.168.7.1"}),
         adapter(4, "m3", "USB\\VID_12D1&PID_1506\\3", "Up", {}, {"192.168.8.1"}),
         adapter(6, "m4", "USB\\VID_12D1&PID_1506\\4", "Down", {}, {})},
        {}};
    EXPECT_THAT(modem_urls(snapshot, services),
                ElementsAre("http://192.168.8.1", "http://192.168.7.1"));
    EXPECT_THAT(probed, ElementsAre("http://192.168.8.1", "http://192.168.3.1", "http://192.168.7.1"));

    // Emptied so that the last check speaks only of the next call: with no modem in the snapshot,
    // not even the usual modem address is tried.
    probed.clear();
    EXPECT_TRUE(modem_urls(NetworkSnapshot{{wired()}, {}}, services).empty());
    EXPECT_TRUE(probed.empty());
}

TEST(ModemUrlsTest, UsesTheWebApiProbeThroughTheSeam) {
    SymbolicModems modems;
    modems.add("http://192.168.8.1");
    SetupServices services;
    services.probe = modems.prober();
    const NetworkSnapshot snapshot{{modem_adapter(), adapter(6, "m2", "USB\\VID_12D1&X", "Up", {}, {"192.168.5.1"})},
                                   {}};
    // Nothing is mapped at 192.168.5.1. The probe count of 1 below shows that it was asked and
    // left out for its silence, not skipped beforehand.
    EXPECT_THAT(modem_urls(snapshot, services), ElementsAre("http://192.168.8.1"));
    EXPECT_EQ(modems.probe_count("http://192.168.5.1"), 1);
}

// ---------------------------------------------------------------- IPv4

TEST(Ipv4Test, AddressesAreStrictDottedQuads) {
    EXPECT_EQ(_parse_address("192.168.8.1"), 0xC0A80801u);
    EXPECT_EQ(_parse_address("0.0.0.0"), 0u);
    EXPECT_EQ(_parse_address("255.255.255.255"), 0xFFFFFFFFu);
    // Refused are leading zeros, values above 255, too few or too many parts, blanks and signs, a
    // prefix, hexadecimal digits and non-ASCII bytes. Other steps compare and store addresses as
    // text, so one address must have one spelling.
    for (const char* bad : {"192.168.08.1", "256.1.1.1", "1.2.3", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ", "+1.2.3.4",
                            "1.2.3.4/24", "1..2.3", "", "1.2.3.-4", "\xEF\xBC\x91.2.3.4", "1.2.3.0x4", "1234.1.1.1"}) {
        EXPECT_FALSE(_parse_address(bad)) << bad;
    }
}

TEST(Ipv4Test, NetworksClearHostBitsAndOverlapWhenOneHoldsTheOther) {
    // For /24 the mask is FFFFFF00, which turns C0A80864 into C0A80800. The /0 case stands on its
    // own: a mask made by shifting 32 bits by 32 places would be undefined in C++.
    EXPECT_EQ(_parse_network("192.168.8.100/24"), (Ipv4Network{0xC0A80800u, 24}));
    EXPECT_EQ(_parse_network("10.1.2.3/8"), (Ipv4Network{0x0A000000u, 8}));
    EXPECT_EQ(_parse_network("0.0.0.0/0"), (Ipv4Network{0, 0}));
    EXPECT_EQ(_parse_network("192.168.9.255/32"), (Ipv4Network{0xC0A809FFu, 32}));
    // The prefix is required, made of digits only, at most 32 and without a leading zero, and the
    // address before it obeys the strict rules above.
    for (const char* bad : {"192.168.8.1", "192.168.8.1/33", "192.168.8.1/", "192.168.8.1/024", "192.168.8.1/2a",
                            "192.168.8.1/24/24", "192.168.08.1/24", "/24"}) {
        EXPECT_FALSE(_parse_network(bad)) << bad;
    }
    // Dereferences the result unchecked, so it may be given valid networks only.
    const auto net = [](const char* text) { return *_parse_network(text); };
    EXPECT_TRUE(_overlap(net("192.168.0.0/16"), net("192.168.9.0/24")));
    EXPECT_TRUE(_overlap(net("192.168.9.0/24"), net("192.168.0.0/16")));
    EXPECT_TRUE(_overlap(net("192.168.9.255/32"), net("192.168.9.0/24")));
    EXPECT_TRUE(_overlap(net("0.0.0.0/0"), net("10.0.0.0/8")));
    EXPECT_FALSE(_overlap(net("192.168.0.0/17"), net("192.168.128.0/24")));
    EXPECT_FALSE(_overlap(net("192.168.8.0/24"), net("192.168.9.0/24")));
}

// ---------------------------------------------------------------- free subnet

TEST(FreeModemIpTest, ChoosesTheFirstFreeSlash24) {
    struct Case {
        const char* what;
        NetworkSnapshot snapshot;
        std::vector<std::string> reserved;
        std::string expected;
    };
    // With 9 to 254 taken the search has to go back to the low numbers and finds 2. The next list
    // leaves 254 free, which shows that the upper end is tried before that.
    NetworkSnapshot nine_to_254;
    for (int n = 9; n <= 254; ++n) nine_to_254.routes.push_back("192.168." + std::to_string(n) + ".0/24");
    NetworkSnapshot nine_to_253;
    for (int n = 9; n <= 253; ++n) nine_to_253.routes.push_back("192.168." + std::to_string(n) + ".0/24");
    const std::vector<Case> cases = {
        {"nothing at all", {}, {}, "192.168.9.1"},
        {"modem and another adapter",
         {{modem_adapter(), adapter(3, "wlan0", "", "Down", {"192.168.9.20/24"}, {})}, {}},
         {},
         "192.168.10.1"},
        {"and 10.1 reserved",
         {{modem_adapter(), adapter(3, "wlan0", "", "Up", {"192.168.9.20/24"}, {})}, {}},
         {"192.168.10.1"},
         "192.168.11.1"},
        {"9 to 253 taken", nine_to_253, {}, "192.168.254.1"},
        {"9 to 254 taken", nine_to_254, {}, "192.168.2.1"},
        {"route /16 ignored", {{}, {"0.0.0.0/0", "192.168.0.0/16"}}, {}, "192.168.9.1"},
        {"route /17 taken", {{}, {"192.168.0.0/17"}}, {}, "192.168.128.1"},
        {"host route", {{}, {"192.168.9.255/32"}}, {}, "192.168.10.1"},
        {"reserved in the middle of a /24", {}, {"192.168.9.77"}, "192.168.10.1"},
        {"wide address of another kind", {{wired({"10.1.2.3/8"})}, {}}, {}, "192.168.9.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(free_modem_ip(c.snapshot, c.reserved), c.expected) << c.what;
}

TEST(FreeModemIpTest, AnAddressWithASlash16BlocksEverything) {
    const NetworkSnapshot snapshot{{wired({"192.168.5.5/16"})}, {}};
    EXPECT_EQ(error_of<SetupError>([&] { free_modem_ip(snapshot); }), NO_FREE_SUBNET);
    NetworkSnapshot all;  // 0, 1 and 255 are never candidates
    for (int n = 2; n <= 254; ++n) all.routes.push_back("192.168." + std::to_string(n) + ".0/24");
    EXPECT_EQ(error_of<SetupError>([&] { free_modem_ip(all); }), NO_FREE_SUBNET);
}

TEST(FreeModemIpTest, ATextThatIsNoNetworkIsRefusedNotSkipped) {
    // Skipping it could hand out a network the computer uses.
    const std::string bad = "Linux вернул некорректные сетевые адреса. Настройки не изменены.";
    // One unreadable text from each source: an adapter address without a prefix, a route with a
    // trailing blank and a reserved address of three parts.
    EXPECT_EQ(error_of<SetupError>([] { free_modem_ip(NetworkSnapshot{{wired({"192.168.9.5"})}, {}}); }), bad);
    EXPECT_EQ(error_of<SetupError>([] { free_modem_ip(NetworkSnapshot{{}, {"192.168.9.0/24 "}}); }), bad);
    EXPECT_EQ(error_of<SetupError>([] { free_modem_ip(NetworkSnapshot{}, {"192.168.9"}); }), bad);
    EXPECT_EQ(error_of<SetupError>([] {
                  isolated_modem(NetworkSnapshot{{modem_adapter(), wired({"192.168.8.57"})}, {}}, "http://192.168.8.1");
              }),
              bad);
}

// ---------------------------------------------------------------- isolation

TEST(IsolatedModemTest, ChecksInOrder) {
    // The rows give the order of the checks: number of modems, adapter name, then state and
    // gateway, then overlap with other adapters. A row that breaks several rules expects the
    // message of the earliest.
    struct Case {
        const char* what;
        NetworkSnapshot snapshot;
        std::string url;
        std::string error;  // empty: passes
    };
    // Has neither address nor overlap, so its mere presence is what the two-modem row refuses.
    const auto second_modem = adapter(9, "enx2", "USB\\VID_12D1&PID_1506\\3", "Up", {}, {"192.168.1.1"});
    const std::vector<Case> cases = {
        {"no modem", {{wired()}, {}}, "http://192.168.8.1", NOT_ONE_MODEM},
        {"two modems", {{modem_adapter(), second_modem}, {}}, "http://192.168.8.1", NOT_ONE_MODEM},
        {"empty name", {{adapter(5, "", MODEM_ID, "Up", {}, {"192.168.8.1"})}, {}}, "http://192.168.8.1",
         UNUSUAL_NAME},
        {"star", {{adapter(5, "usb*", MODEM_ID, "Up", {}, {"192.168.8.1"})}, {}}, "http://192.168.8.1", UNUSUAL_NAME},
        {"star and down: the name comes first",
         {{adapter(5, "usb*", MODEM_ID, "Down", {}, {"192.168.8.1"})}, {}}, "http://192.168.8.1", UNUSUAL_NAME},
        {"question mark", {{adapter(5, "a?", MODEM_ID, "Up", {}, {"192.168.8.1"})}, {}}, "http://192.168.8.1",
         UNUSUAL_NAME},
        {"line feed", {{adapter(5, "a\nb", MODEM_ID, "Up", {}, {"192.168.8.1"})}, {}}, "http://192.168.8.1",
         UNUSUAL_NAME},
        {"carriage return", {{adapter(5, "a\r", MODEM_ID, "Up", {}, {"192.168.8.1"})}, {}}, "http://192.168.8.1",
         UNUSUAL_NAME},
        {"down", {{adapter(5, "enx", MODEM_ID, "Down", {}, {"192.168.8.1"})}, {}}, "http://192.168.8.1",
         NO_ADDRESS_YET},
        {"https", {{modem_adapter()}, {}}, "https://192.168.8.1", NO_ADDRESS_YET},
        {"not its gateway", {{modem_adapter()}, {}}, "http://192.168.1.1", NO_ADDRESS_YET},
        {"other adapter in the /24", {{wired({"192.168.8.57/24"}), modem_adapter()}, {}}, "http://192.168.8.1",
         OVERLAPS},
        {"other adapter /16", {{modem_adapter(), wired({"10.0.0.5/24", "192.168.0.10/16"})}, {}},
         "http://192.168.8.1", OVERLAPS},
        {"own /16 allowed, routes not examined",
         {{modem_adapter({"192.168.8.100/16"}), wired()}, {"192.168.0.0/16", "192.168.8.0/24"}},
         "http://192.168.8.1",
         ""},
        {"a second address of the same index",
         {{modem_adapter(), adapter(5, "enx-alias", "", "Up", {"192.168.8.9/24"}, {})}, {}},
         "http://192.168.8.1",
         ""},
    };
    for (const auto& c : cases) {
        // On success the function returns an adapter, and the device id shows that it is the
        // modem's.
        if (c.error.empty()) {
            EXPECT_EQ(isolated_modem(c.snapshot, c.url).device_id, MODEM_ID) << c.what;
        } else {
            EXPECT_EQ(error_of<SetupError>([&] { isolated_modem(c.snapshot, c.url); }), c.error) << c.what;
        }
    }
}

// ---------------------------------------------------------------- payload

TEST(LanPayloadTest, MovesAddressPoolAndModemDnsKeepingKeysAndOrder) {
    // Both DNS entries equal the modem's own address. That is why they move with it: clients use
    // the modem as resolver, and the old address stops answering after the move.
    const LanSettings settings = {{"DhcpIPAddress", "192.168.8.1"},      {"DhcpLanNetmask", "255.255.255.0"},
                                  {"DhcpStatus", "1"},                   {"DhcpStartIPAddress", "192.168.8.100"},
                                  {"DhcpEndIPAddress", "192.168.8.200"}, {"DhcpLeaseTime", "86400"},
                                  {"PrimaryDns", "192.168.8.1"},         {"SecondaryDns", "192.168.8.1"}};
    const LanSettings before = settings;
    const LanSettings expected = {{"DhcpIPAddress", "192.168.9.1"},      {"DhcpLanNetmask", "255.255.255.0"},
                                  {"DhcpStatus", "1"},                   {"DhcpStartIPAddress", "192.168.9.100"},
                                  {"DhcpEndIPAddress", "192.168.9.200"}, {"DhcpLeaseTime", "86400"},
                                  {"PrimaryDns", "192.168.9.1"},         {"SecondaryDns", "192.168.9.1"}};
    EXPECT_EQ(lan_payload(settings, "192.168.9.1"), expected);  // LanSettings == compares the order too
    EXPECT_EQ(settings, before);

    LanSettings other_dns = settings;
    other_dns.set("PrimaryDns", "8.8.8.8");
    EXPECT_EQ(*lan_payload(other_dns, "192.168.12.1").find("PrimaryDns"), "8.8.8.8");
    EXPECT_EQ(*lan_payload(other_dns, "192.168.12.1").find("SecondaryDns"), "192.168.12.1");

    // The old pool runs from .0 to .255 and the new one from .100 to .200, so the pool is set to a
    // fixed range and not shifted. The unknown key Extra keeps its value and place, and absent DNS
    // keys are not added.
    const LanSettings no_dns = {{"Extra", "x"},
                                {"DhcpIPAddress", "192.168.8.1"},
                                {"DhcpLanNetmask", "255.255.255.0"},
                                {"DhcpStatus", "1"},
                                {"DhcpStartIPAddress", "192.168.8.0"},
                                {"DhcpEndIPAddress", "192.168.8.255"},
                                {"DhcpLeaseTime", "1"}};
    const LanSettings moved = lan_payload(no_dns, "192.168.100.1");
    EXPECT_EQ(moved, (LanSettings{{"Extra", "x"},
                                  {"DhcpIPAddress", "192.168.100.1"},
                                  {"DhcpLanNetmask", "255.255.255.0"},
                                  {"DhcpStatus", "1"},
                                  {"DhcpStartIPAddress", "192.168.100.100"},
                                  {"DhcpEndIPAddress", "192.168.100.200"},
                                  {"DhcpLeaseTime", "1"}}));
}

TEST(LanPayloadTest, AcceptsAndRefusesConfigurations) {
    // One change to the settings of dhcp_settings(8), or none, together with the address to move
    // to.
    struct Row {
        const char* key;  // null: change nothing; "" value with remove=true drops the key
        std::string value;
        std::string new_ip;
        bool accepted;
        bool remove = false;
    };
    const std::vector<Row> rows = {
        {nullptr, "", "192.168.9.1", true},
        {"DhcpLeaseTime", "2147483647", "192.168.9.1", true},
        {"DhcpLeaseTime", "1", "192.168.9.1", true},
        {"DhcpLeaseTime", "+5", "192.168.9.1", true},
        {"DhcpLeaseTime", "0086400", "192.168.9.1", true},
        {"DhcpStartIPAddress", "192.168.8.250", "192.168.9.1", true},  // start above end is fine
        {"DhcpLanNetmask", "255.255.0.0", "192.168.9.1", false},
        {"DhcpStatus", "0", "192.168.9.1", false},
        {"DhcpStatus", " 1", "192.168.9.1", false},
        {"DhcpLeaseTime", "0", "192.168.9.1", false},
        {"DhcpLeaseTime", "2147483648", "192.168.9.1", false},
        {"DhcpLeaseTime", "99999999999999999999999", "192.168.9.1", false},
        {"DhcpLeaseTime", "-1", "192.168.9.1", false},
        {"DhcpLeaseTime", "abc", "192.168.9.1", false},
        {"DhcpLeaseTime", "", "192.168.9.1", false},
        {"DhcpLeaseTime", "+", "192.168.9.1", false},
        {"DhcpLeaseTime", "1e5", "192.168.9.1", false},
        {"DhcpLeaseTime", "", "192.168.9.1", false, true},
        {"DhcpEndIPAddress", "192.168.9.200", "192.168.10.1", false},
        {"DhcpStartIPAddress", "192.168.08.100", "192.168.9.1", false},
        {"DhcpIPAddress", "8.8.8.1", "192.168.9.1", false},  // not private
        {"DhcpIPAddress", "", "192.168.9.1", false, true},
        {nullptr, "", "192.168.9.2", false},
        {nullptr, "", "10.0.9.1", false},
        {nullptr, "", "192.168.8.1", false},  // the present address
        {nullptr, "", "192.168.9.1/24", false},
    };
    for (const auto& row : rows) {
        LanSettings settings = dhcp_settings(8);
        // A removed key and an empty value are different inputs, and both must be refused. The
        // settings are rebuilt without the key, keeping the order of the rest.
        if (row.key && row.remove) {
            LanSettings without;
            for (const auto& [name, value] : settings) {
                if (name != row.key) without.set(name, value);
            }
            settings = without;
        } else if (row.key) {
            settings.set(row.key, row.value);
        }
        // Names the row in a failure. The null key needs its own text, because a std::string must
        // not be built from a null pointer.
        const std::string what = std::string(row.key ? row.key : "-") + "=" + row.value + " -> " + row.new_ip;
        if (row.accepted) {
            EXPECT_NO_THROW(lan_payload(settings, row.new_ip)) << what;
        } else {
            EXPECT_EQ(error_of<SetupError>([&] { lan_payload(settings, row.new_ip); }), UNSUPPORTED) << what;
        }
    }
}

// ---------------------------------------------------------------- history

struct HistoryTest : ::testing::Test {
    // Members are initialised in the order they are declared, and each one below uses an earlier
    // one: path needs dir, and history needs path. Keep the order when adding members.
    TempDir dir;
    fs::path path = dir / "data" / "hilink_setup.json";
    // A fixed time, so the time written into a change record can be predicted.
    std::chrono::system_clock::time_point stamp = std::chrono::system_clock::from_time_t(1741072530);
    // The clock reads stamp on each call and not once at construction, so a test may change stamp
    // between two records.
    SetupHistory history{path, [this] { return stamp; }};

    // write_file does not create folders, and many tests place a file before the history has saved
    // anything.
    void SetUp() override { fs::create_directories(path.parent_path()); }

    // The Cyrillic adapter name shows that text is written as it is and not as escapes. Two
    // settings are enough, because the backup copies them without judging the configuration.
    SetupPlan plan() const {
        return SetupPlan{adapter(5, "Модем Huawei", MODEM_ID, "Up", {"192.168.8.100/24"}, {"192.168.8.1"}),
                         "http://192.168.8.1", "192.168.9.1",
                         LanSettings{{"DhcpIPAddress", "192.168.8.1"}, {"DhcpLanNetmask", "255.255.255.0"}}};
    }
};

TEST_F(HistoryTest, NewFileHasTheExactTextForm) {
    // With no file on disk, read() gives the two empty lists and does not create anything, so a
    // first run needs no preparation.
    history.remember({});
    EXPECT_FALSE(fs::exists(path));  // nothing to reserve: no file
    EXPECT_EQ(history.read(), nlohmann::ordered_json::parse(R"({"reserved": [], "changes": []})"));

    history.remember({"http://192.168.8.1"});
    EXPECT_EQ(file_text(path), "{\n  \"reserved\": [\n    \"192.168.8.1\"\n  ],\n  \"changes\": []\n}");
    // The text is first written to this neighbour and then renamed over the real file, so nothing
    // is left behind. Being in the same folder keeps the rename within one file system.
    EXPECT_FALSE(fs::exists(history._temporary_path()));
    EXPECT_EQ(history._temporary_path(), dir / "data" / "hilink_setup.tmp");
}

TEST_F(HistoryTest, RememberWritesOnlyWhenTheListChanges) {
    history.remember({"http://192.168.8.1", "http://192.168.9.1"});
    const std::string before = file_text(path);
    // The word struct is needed here because stat is also the name of the function.
    struct stat first {};
    ASSERT_EQ(::stat(path.c_str(), &first), 0);

    // One known address given twice adds nothing: the merged list equals the stored one, so the
    // file must stay untouched.
    history.remember({"http://192.168.9.1", "http://192.168.9.1"});
    struct stat second {};
    ASSERT_EQ(::stat(path.c_str(), &second), 0);
    EXPECT_EQ(file_text(path), before);
    EXPECT_EQ(second.st_ino, first.st_ino);  // a rewrite would rename a new file into place
    // The modification time covers the other way to write, opening the same file again, which
    // would keep the inode.
    EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);
    EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
}

TEST_F(HistoryTest, ReservedIsSortedByTextAndAStoredDisorderIsRewritten) {
    write_file(path, R"({"reserved": ["192.168.9.1", "192.168.8.1", "192.168.9.1"], "changes": []})");
    history.remember({});
    EXPECT_EQ(history.read()["reserved"], nlohmann::ordered_json::parse(R"(["192.168.8.1", "192.168.9.1"])"));

    history.remember({"http://192.168.100.1", "http://192.168.10.1"});
    EXPECT_EQ(history.read()["reserved"],
              nlohmann::ordered_json::parse(R"(["192.168.10.1", "192.168.100.1", "192.168.8.1", "192.168.9.1"])"));
}

TEST_F(HistoryTest, RememberRefusesHostsThatAreNoAddress) {
    // The valid address ahead of the bad one must not be saved either. All URLs are checked before
    // anything is written, so no file appears.
    for (const char* url : {"http://modem.local", "https://192.168.8.1", "http://192.168.8.1/", "http://192.168.08.1"}) {
        EXPECT_THAT(error_of<SetupError>([&] { history.remember({"http://192.168.8.1", url}); }),
                    HasSubstr("Некорректный адрес модема")) << url;
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(HistoryTest, BackupAppendsTheRecordInMemberOrderAndKeepsOtherMembers) {
    // The stored list already holds both addresses of the plan but out of order, and note is a
    // member the program does not use itself.
    write_file(path, R"({"note": {"a": [1, "x"]}, "reserved": ["192.168.9.1", "192.168.8.1"], "changes": []})");
    // The lambda is called on the spot so that the result can be const.
    const struct stat before = [&] {
        struct stat s {};
        ::stat(path.c_str(), &s);
        return s;
    }();
    history.backup(plan());
    // The text depends on the time zone of the computer, so it is computed from the same stamp and
    // not written out here.
    const std::string time = local_iso_text(stamp);
    // The four backslashes in device_id are two in the file, where JSON escapes each one, and one
    // in the value. The reserved list comes out sorted, and note keeps its place ahead of it.
    EXPECT_EQ(file_text(path),
              "{\n"
              "  \"note\": {\n"
              "    \"a\": [\n"
              "      1,\n"
              "      \"x\"\n"
              "    ]\n"
              "  },\n"
              "  \"reserved\": [\n"
              "    \"192.168.8.1\",\n"
              "    \"192.168.9.1\"\n"
              "  ],\n"
              "  \"changes\": [\n"
              "    {\n"
              "      \"time\": \"" + time + "\",\n"
              "      \"adapter\": \"Модем Huawei\",\n"
              "      \"device_id\": \"USB\\\\VID_12D1&PID_14DC\\\\1-2\",\n"
              "      \"old_settings\": {\n"
              "        \"DhcpIPAddress\": \"192.168.8.1\",\n"
              "        \"DhcpLanNetmask\": \"255.255.255.0\"\n"
              "      },\n"
              "      \"new_ip\": \"192.168.9.1\"\n"
              "    }\n"
              "  ]\n"
              "}");
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino);  // always written, even with both addresses reserved

    history.remember({"http://192.168.8.1"});
    // A second backup of the same plan adds a second record: changes is a log, and equal entries
    // are not merged.
    history.backup(plan());
    const auto data = history.read();
    EXPECT_EQ(data["changes"].size(), 2u);
    EXPECT_EQ(data["note"], nlohmann::ordered_json::parse(R"({"a": [1, "x"]})"));
    EXPECT_EQ(data.begin().key(), "note");
}

TEST_F(HistoryTest, FilesThatCannotBeUsedAreRefusedNamingThePath) {
    // The document must be an object with both lists, and each reserved entry must be a string
    // holding a strict address, so the number row is refused too. Text after the document and a
    // byte-order mark also make the file unusable.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"array", "[]"},
        {"no changes", R"({"reserved": []})"},
        {"no reserved", R"({"changes": []})"},
        {"reserved not an array", R"({"reserved": {}, "changes": []})"},
        {"changes not an array", R"({"reserved": [], "changes": 1})"},
        {"short address", R"({"reserved": ["192.168.1"], "changes": []})"},
        {"address with prefix", R"({"reserved": ["192.168.1.1/24"], "changes": []})"},
        {"number", R"({"reserved": [3232237569], "changes": []})"},
        {"not UTF-8", "{\"reserved\": [], \"changes\": [], \"x\": \"\xFF\"}"},
        {"byte-order mark", "\xEF\xBB\xBF{\"reserved\": [], \"changes\": []}"},
        {"not JSON", "reserved = 192.168.8.1"},
        {"empty", ""},
        {"trailing text", R"({"reserved": [], "changes": []} x)"},
    };
    // Both reading and remembering must refuse. If remember started afresh over a damaged file,
    // the addresses reserved in it would be forgotten and could be handed out again.
    for (const auto& [what, text] : cases) {
        write_file(path, text);
        EXPECT_EQ(error_of<SetupError>([&] { history.read(); }), read_error(path)) << what;
        EXPECT_EQ(error_of<SetupError>([&] { history.remember({"http://192.168.8.1"}); }), read_error(path)) << what;
        EXPECT_EQ(file_text(path), text) << what;  // never repaired
    }
    // A folder in place of the file exists but cannot be read. That must be told apart from no
    // file at all, which counts as an empty history.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(error_of<SetupError>([&] { history.read(); }), read_error(path));
    EXPECT_EQ(error_of<SetupError>([&] { history.backup(plan()); }), read_error(path));
}

TEST_F(HistoryTest, SaveFailureKeepsTheOldFile) {
    history.remember({"http://192.168.8.1"});
    const std::string before = file_text(path);
    // A folder where the temporary file goes: it cannot be written (also as root).
    fs::create_directories(history._temporary_path() / "inner");
    // The failure comes while writing the temporary file, before the rename, so the old history
    // keeps its bytes. Both ways of saving report it with the same text.
    EXPECT_EQ(error_of<SetupError>([&] { history.remember({"http://192.168.9.1"}); }), SAVE_FAILED);
    EXPECT_EQ(error_of<SetupError>([&] { history.backup(plan()); }), SAVE_FAILED);
    EXPECT_EQ(file_text(path), before);

}

TEST_F(HistoryTest, SaveCreatesMissingFolders) {
    // No clock is given, so the constructor's default applies. The folders a and b do not exist
    // yet and must be created by the save.
    SetupHistory nested(dir / "a" / "b" / "hilink_setup.json");
    nested.remember({"http://192.168.8.1"});
    EXPECT_EQ(nested.read()["reserved"], nlohmann::ordered_json::parse(R"(["192.168.8.1"])"));
}

// ---------------------------------------------------------------- plan and apply

// Two fake modems for the symbolic roots 192.168.8.1 (now) and 192.168.9.1
// (after the move), a scripted network and a clock that jumps when slept.
// The network is read once before the write and then once per attempt of the
// wait, right after that attempt's renewal: while waiting, the readings so
// far number the attempt.
struct ApplyTest : ::testing::Test {
    TempDir dir;
    // Sits directly in the temporary folder, so write_file works without creating anything first.
    fs::path path = dir / "hilink_setup.json";
    SetupHistory history{path};
    SymbolicModems modems;
    ScriptedNetwork network;
    FakeClock clock;
    // Holds network.calls() at the moment of each renewal, which is the number of the attempt.
    std::vector<int> renewals;
    std::vector<std::string> progress;
    // Used by the last test to guard its list of contacts.
    std::mutex mutex;
    // Declared last and therefore destroyed first: its functions refer to the modems, network and
    // clock above.
    SetupServices services;

    // The modem is adapters[1] and the wired adapter is adapters[0]. The variants below and
    // several tests change entries by these positions, so the order must stay.
    NetworkReading before_move() const {
        NetworkReading reading;
        reading.adapters = {adapter_entry(2, "eth0", "", "Up", {"10.0.0.5/24"}, {"10.0.0.1"}),
                            adapter_entry(5, "enx0c5b8f279a64", MODEM_ID, "Up", {"192.168.8.100/24"},
                                          {"192.168.8.1"})};
        reading.routes = {"0.0.0.0/0", "10.0.0.0/24", "192.168.8.0/24"};
        return reading;
    }
    // Address, gateway and route change, while index, name and device id stay the same, as for one
    // modem that has restarted.
    NetworkReading after_move() const {
        NetworkReading reading = before_move();
        reading.adapters[1].addresses = {"192.168.9.100/24"};
        reading.adapters[1].gateways = {"192.168.9.1"};
        reading.routes = {"0.0.0.0/0", "10.0.0.0/24", "192.168.9.0/24"};
        return reading;
    }
    // Moved, but the modem's adapter is down.
    NetworkReading after_move_adapter_down() const {
        NetworkReading reading = after_move();
        reading.adapters[1].status = "Down";
        return reading;
    }
    // Moved, but another device sits behind the modem's adapter.
    NetworkReading after_move_other_device() const {
        NetworkReading reading = after_move();
        reading.adapters[1].device_id = "USB\\VID_12D1&PID_1506\\9";
        return reading;
    }

    void SetUp() override {
        // The modem at the old address keeps answering with the old settings even after the POST.
        // The move itself is shown by the network script and by the second fake modem, which is
        // there from the start.
        modems.add("http://192.168.8.1").reply("GET", DHCP, HiLinkReply::xml(dhcp_reply(8)));
        modems.at("http://192.168.8.1").reply("POST", DHCP, HiLinkReply::ok());
        modems.add("http://192.168.9.1").reply("GET", DHCP, HiLinkReply::xml(dhcp_reply(9)));
        services.read_network = network.reader();
        services.probe = modems.prober();
        services.make_modem = modems.factory();
        services.clock = clock.clock();
        // Replaces the address renewal. It also checks each time that the adapter handed over is
        // the modem's, since renewing another one would disturb an unrelated connection.
        services.renew = [this](const NetworkAdapter& renewed) {
            EXPECT_EQ(renewed.device_id, MODEM_ID);
            // The re-check has made one reading and each finished attempt one more, so during
            // attempt 2 the count is 2.
            renewals.push_back(network.calls());
        };
    }

    // Must agree with before_move() and dhcp_settings(8): apply_plan compares the plan with the
    // present state and refuses any difference. The first test below shows that prepare_plan
    // yields exactly this.
    SetupPlan planned() {
        return SetupPlan{NetworkAdapter{5, "enx0c5b8f279a64", MODEM_ID, "Up", {"192.168.8.100/24"}, {"192.168.8.1"}},
                         "http://192.168.8.1", "192.168.9.1", dhcp_settings(8)};
    }

    // Progress texts are appended and not reset, so a test that applies more than once clears the
    // list itself.
    std::string apply(const SetupPlan& plan) {
        return apply_plan(plan, history, [this](const std::string& text) { progress.push_back(text); }, services);
    }

    // What is not a GET on the settings path is counted as a write. Only the modem at the old
    // address is looked at.
    std::size_t posts() { return modems.at("http://192.168.8.1").requests(DHCP).size() - gets(); }
    std::size_t gets() {
        std::size_t n = 0;
        // The comparison gives true or false, added as 1 or 0.
        for (const auto& request : modems.at("http://192.168.8.1").requests(DHCP)) n += request.method == "GET";
        return n;
    }
};

TEST_F(ApplyTest, PlanIsMadeFromTheModemsSettingsWithoutWriting) {
    history.remember({"http://192.168.8.1", "http://192.168.10.1"});
    const std::string before = file_text(path);
    network.script({before_move()});
    const NetworkSnapshot snapshot = network_snapshot(services);
    const SetupPlan plan = prepare_plan(snapshot, "http://192.168.8.1", history, services);
    EXPECT_EQ(plan, planned());
    // Comparing whole plans ignores the order of the settings, but comparing two LanSettings does
    // not. This check therefore adds something to the one above.
    EXPECT_EQ(plan.settings, dhcp_settings(8));  // in the modem's order
    // The route takes 9 and the history reserves 10, so the choice falls on 11. Adapters, routes
    // and reserved addresses all count together.
    EXPECT_EQ(prepare_plan(NetworkSnapshot{snapshot.adapters, {"192.168.9.0/24"}}, "http://192.168.8.1", history,
                           services)
                  .new_ip,
              "192.168.11.1");
    EXPECT_EQ(file_text(path), before);
    EXPECT_EQ(posts(), 0u);
}

TEST_F(ApplyTest, PlanRefusals) {
    network.script({before_move()});
    const NetworkSnapshot snapshot = network_snapshot(services);
    FakeHiLink& modem = modems.at("http://192.168.8.1");

    // The modem names another address than the URL it was asked at. Below, a reply without any
    // address gets the same message.
    modem.reply("GET", DHCP, HiLinkReply::xml(dhcp_reply(1)));
    EXPECT_EQ(error_of<SetupError>([&] { prepare_plan(snapshot, "http://192.168.8.1", history, services); }),
              ADDRESS_CHANGED);
    modem.reply("GET", DHCP, HiLinkReply::xml("<response><DhcpStatus>1</DhcpStatus></response>"));
    EXPECT_EQ(error_of<SetupError>([&] { prepare_plan(snapshot, "http://192.168.8.1", history, services); }),
              ADDRESS_CHANGED);

    // The payload rules are applied while planning already, so an unsupported configuration is
    // refused before the user is asked to confirm anything.
    modem.reply("GET", DHCP, HiLinkReply::xml(dhcp_reply(8, "0")));
    history.remember({"http://192.168.8.1"});
    const std::string before = file_text(path);
    EXPECT_EQ(error_of<SetupError>([&] { prepare_plan(snapshot, "http://192.168.8.1", history, services); }),
              UNSUPPORTED);
    EXPECT_EQ(file_text(path), before);

    // A good reply again, so that the damaged history is the only reason left to refuse.
    modem.reply("GET", DHCP, HiLinkReply::xml(dhcp_reply(8)));
    write_file(path, "[]");
    EXPECT_EQ(error_of<SetupError>([&] { prepare_plan(snapshot, "http://192.168.8.1", history, services); }),
              read_error(path));

    // The history is still damaged, but the modem is asked first, so its error appears. It keeps
    // the type ModemError and is not turned into a SetupError.
    modem.script("GET", "/api/webserver/SesTokInfo", {HiLinkReply::http_status(503)});
    EXPECT_THAT(error_of<ModemError>([&] { prepare_plan(snapshot, "http://192.168.8.1", history, services); }),
                HasSubstr("HiLink не отвечает"));
    EXPECT_EQ(error_of<SetupError>([&] { prepare_plan(snapshot, "http://192.168.9.1", history, services); }),
              NO_ADDRESS_YET);
}

TEST_F(ApplyTest, SucceedsWhenTheModemAnswersAtItsNewAddress) {
    // Attempt 1: the computer still shows the old gateway, so nothing is
    // asked; attempt 2: the new gateway is there but the modem does not
    // answer yet; attempt 3: everything matches.
    network.script({before_move(), before_move(), after_move()});
    // The first probe gets no answer and the second one does, which is what makes attempt 2 fail.
    modems.answer_from("http://192.168.9.1", 2);
    // Filled while the modem is handling the POST. Finding the record there proves that the backup
    // is on disk before the settings change, so the old values survive a crash in between.
    std::optional<nlohmann::ordered_json> at_post;
    modems.at("http://192.168.8.1").on_request([&](const sms_app::testing::HiLinkRequest& request) {
        if (request.method == "POST") at_post = SetupHistory(path).read();
    });

    EXPECT_EQ(apply(planned()), "http://192.168.9.1");
    EXPECT_THAT(progress, ElementsAre(BACKUP_SAVED, WAITING));
    // Three readings are scripted and four are made: the last one repeats, serving attempts 2 and
    // 3.
    EXPECT_EQ(network.calls(), 4);  // the re-check, then attempts 1 to 3
    // Three pauses of 2 s, and the 1 s of the probe that attempt 1 did not make.
    EXPECT_EQ(clock.elapsed().count(), 7.0);
    // Attempt 2 is the only one of these three that asks for a renewal.
    EXPECT_THAT(renewals, ElementsAre(2));
    EXPECT_EQ(modems.probe_count("http://192.168.9.1"), 2);

    ASSERT_TRUE(at_post);
    EXPECT_EQ((*at_post)["reserved"], nlohmann::ordered_json::parse(R"(["192.168.8.1", "192.168.9.1"])"));
    ASSERT_EQ((*at_post)["changes"].size(), 1u);
    EXPECT_EQ((*at_post)["changes"][0]["new_ip"], "192.168.9.1");
    EXPECT_EQ((*at_post)["changes"][0]["device_id"], MODEM_ID);
    EXPECT_EQ((*at_post)["changes"][0]["old_settings"]["DhcpLeaseTime"], "86400");

    const auto written = modems.at("http://192.168.8.1").requests(DHCP);
    // The re-check reads the settings once and the write follows, with no further request to the
    // old address.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].method, "POST");
    // The keys stand in the order in which the modem sent them, with address, pool and both DNS
    // entries moved to the new /24. DnsStatus is passed on although the program does not change
    // it.
    EXPECT_THAT(written[1].body,
                HasSubstr("<request><DhcpIPAddress>192.168.9.1</DhcpIPAddress><DhcpLanNetmask>255.255.255.0"
                          "</DhcpLanNetmask><DhcpStatus>1</DhcpStatus><DhcpStartIPAddress>192.168.9.100"
                          "</DhcpStartIPAddress><DhcpEndIPAddress>192.168.9.200</DhcpEndIPAddress><DhcpLeaseTime>"
                          "86400</DhcpLeaseTime><DnsStatus>1</DnsStatus><PrimaryDns>192.168.9.1</PrimaryDns>"
                          "<SecondaryDns>192.168.9.1</SecondaryDns></request>"));
    // The session of the settings read served the write.
    EXPECT_EQ(modems.at("http://192.168.8.1").sessions_opened(), 1);
    // The probes of the wait use a limit of 1 s, while those of modem_urls above use 2 s.
    EXPECT_EQ(modems.probes().front(), std::make_pair(std::string("http://192.168.9.1"), 1.0));
}

TEST_F(ApplyTest, PhaseOneRefusalsWriteNothing) {
    // change may alter the plan, the network, the modem's reply or the history. Each row leaves
    // the rest in order, so the message names the one thing that differs.
    struct Case {
        const char* what;
        std::function<void(SetupPlan&)> change;
        std::string expected;
    };
    // The wired adapter has joined the planned /24 since the plan was made.
    NetworkReading taken = before_move();
    taken.adapters[0].addresses.push_back("192.168.9.20/24");
    NetworkReading two_modems = before_move();
    two_modems.adapters.push_back(adapter_entry(8, "enx2", "USB\\VID_12D1&PID_1506\\9", "Up", {}, {}));
    const std::vector<Case> cases = {
        {"other index", [](SetupPlan& p) { p.adapter.index = 6; }, OTHER_MODEM},
        {"other device id", [](SetupPlan& p) { p.adapter.device_id = "USB\\VID_12D1&PID_14DC\\1-3"; }, OTHER_MODEM},
        {"subnet taken by an adapter", [&](SetupPlan&) { network.script({taken}); }, SUBNET_TAKEN},
        {"subnet reserved since",
         [&](SetupPlan&) { write_file(path, R"({"reserved": ["192.168.9.1"], "changes": []})"); }, SUBNET_TAKEN},
        {"settings changed",
         [&](SetupPlan&) { modems.at("http://192.168.8.1").reply("GET", DHCP, HiLinkReply::xml(dhcp_reply(8, "3600"))); },
         SETTINGS_CHANGED},
        {"two modems", [&](SetupPlan&) { network.script({two_modems}); }, NOT_ONE_MODEM},
        {"no reading", [&](SetupPlan&) { network.script({}); }, NETWORK_CHECK_FAILED_MESSAGE},
        {"damaged history", [&](SetupPlan&) { write_file(path, R"({"reserved": ["x"], "changes": []})"); },
         read_error(path)},
        {"unsupported configuration",
         [&](SetupPlan& p) {
             // Plan and modem both show DHCP switched off. If just one of them did, the comparison
             // of settings would fail first and report SETTINGS_CHANGED.
             p.settings.set("DhcpStatus", "0");
             std::string reply = dhcp_reply(8);
             // 14 is the length of the text being replaced: 12 for the opening tag, 1 for the
             // value and 1 for the next bracket.
             reply.replace(reply.find("<DhcpStatus>1<"), 14, "<DhcpStatus>0<");
             modems.at("http://192.168.8.1").reply("GET", DHCP, HiLinkReply::xml(reply));
         },
         UNSUPPORTED},
    };
    for (const auto& c : cases) {
        // Puts the network, the history and the modem's reply back to the good state, since the
        // previous row may have changed any of them; change runs after that.
        network.script({before_move()});
        fs::remove(path);
        modems.at("http://192.168.8.1").reply("GET", DHCP, HiLinkReply::xml(dhcp_reply(8)));
        SetupPlan plan = planned();
        c.change(plan);
        // Some rows create a history file themselves. The checks below compare with the state
        // after change, so such a file must stay as it was, and otherwise none may appear.
        const bool had_file = fs::exists(path);
        const std::string before = had_file ? file_text(path) : "";
        progress.clear();
        EXPECT_EQ(error_of<SetupError>([&] { apply(plan); }), c.expected) << c.what;
        EXPECT_EQ(fs::exists(path), had_file) << c.what;
        if (had_file) {
            EXPECT_EQ(file_text(path), before) << c.what;
        }
        EXPECT_EQ(posts(), 0u) << c.what;
        EXPECT_TRUE(progress.empty()) << c.what;
    }
    // After all rows there is still no probe, as the wait starts only after a write.
    EXPECT_TRUE(modems.probes().empty());
}

TEST_F(ApplyTest, AnUnreachableModemBeforeTheBackupPassesTheDriverError) {
    network.script({before_move()});
    SetupPlan plan = planned();
    // A separate set with no modem in it, so every address given to its factory leads nowhere.
    SymbolicModems none;
    services.make_modem = none.factory();  // nothing mapped: refused on loopback
    EXPECT_THAT(error_of<ModemError>([&] { apply(plan); }), HasSubstr("HiLink не отвечает"));
    // The settings are read before the backup is made, so a modem that does not answer leaves no
    // record of a change that was not tried.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ApplyTest, ATransportFailureOfTheWriteIsTakenAsWritten) {
    // The modem may restart before its reply is complete, so a broken or failed reply does not
    // tell whether the settings were saved. The wait then decides by looking for the modem at its
    // new address.
    for (HiLinkReply reply : {HiLinkReply::with_mode(HiLinkReply::Mode::close_mid_reply), HiLinkReply::http_status(500)}) {
        // The first round reserves 192.168.9.1. With that file in place the second round would
        // stop at SUBNET_TAKEN.
        fs::remove(path);
        progress.clear();
        network.script({before_move(), after_move()});
        modems.at("http://192.168.8.1").reply("POST", DHCP, reply);
        EXPECT_EQ(apply(planned()), "http://192.168.9.1");
        EXPECT_THAT(progress, ElementsAre(BACKUP_SAVED, WAITING));
    }
}

TEST_F(ApplyTest, ARefusedWriteKeepsTheBackup) {
    network.script({before_move()});
    // A complete reply that is no confirmation counts as a refusal, unlike the broken replies in
    // the test above. The error is reported at once, without waiting.
    modems.at("http://192.168.8.1").reply("POST", DHCP, HiLinkReply::xml("<response>ERROR</response>"));
    EXPECT_EQ(error_of<SetupError>([&] { apply(planned()); }),
              "Прошивка отказала в настройке: модем не подтвердил изменение настроек локальной сети. Возможно, "
              "требуется вход в панели модема или настройка DHCP не поддерживается.");
    EXPECT_THAT(progress, ElementsAre(BACKUP_SAVED));
    EXPECT_EQ(history.read()["changes"].size(), 1u);
    EXPECT_TRUE(modems.probes().empty());

    // The backup reserved 192.168.9.1: a second apply of the same plan is refused.
    EXPECT_EQ(error_of<SetupError>([&] { apply(planned()); }), SUBNET_TAKEN);

    // Lifts the reservation left by the first apply, so that the next one gets as far as the
    // write.
    fs::remove(path);
    modems.at("http://192.168.8.1").reply("POST", DHCP, HiLinkReply::error("100002"));
    EXPECT_THAT(error_of<SetupError>([&] { apply(planned()); }), HasSubstr("Прошивка отказала в настройке: HiLink: "));
    EXPECT_EQ(history.read()["changes"].size(), 1u);
}

TEST_F(ApplyTest, GivesUpAfterSeventyFiveSecondsNamingBothAddressesAndTheBackup) {
    const std::string expected =
        "Не удалось подтвердить новый адрес 192.168.9.1. Модем мог сохранить изменения. Переподключите его, "
        "подождите 20 секунд и нажмите «Проверить снова». Прежний адрес: 192.168.8.1. Резервная копия: " +
        path.string() + ". Автоматический откат не выполнен, чтобы не перенастроить другое устройство.";
    // The move itself succeeded, but a second Huawei modem is connected, so it is no longer
    // certain which one would be asked.
    NetworkReading second_modem = after_move();
    second_modem.adapters.push_back(adapter_entry(8, "enx2", "USB\\VID_12D1&PID_1506\\9", "Up", {}, {"192.168.8.1"}));
    const NetworkReading adapter_down = after_move_adapter_down();
    const NetworkReading other_device = after_move_other_device();
    // The moved modem's reply with one setting changed, or without it.
    const auto moved_reply = [](const std::string& key, std::optional<std::string> value) {
        std::string reply = dhcp_reply(9);
        const std::size_t open = reply.find("<" + key + ">");
        const std::size_t close = reply.find("</" + key + ">");
        // The value starts after the opening tag, which is the key plus 2 characters, and the
        // closing tag is the key plus 3. For DhcpStatus with open at 0, the value 1 stands at 12
        // and close is 13, so the replaced length is 13 - 0 - 10 - 2 = 1, and erasing the element
        // takes 13 + 10 + 3 - 0 = 26 characters.
        if (value) {
            reply.replace(open + key.size() + 2, close - open - key.size() - 2, *value);
        } else {
            reply.erase(open, close + key.size() + 3 - open);
        }
        return reply;
    };
    // While the computer shows no moved modem, each attempt also waits out
    // the 1 s probe it does not make: 25 attempts of 3 s instead of 38 of 2 s.
    constexpr int ASKED = 38, NOT_ASKED = 25;
    // confirmable rows expect success; for the others, attempts is the number made before giving
    // up.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool confirmable;
        int attempts;
    };
    const auto reply_of_moved = [&](const std::string& key, std::optional<std::string> value) {
        // key and value are copied because they are parameters of the outer lambda, which has
        // returned by the time the row is arranged. The rest lives until the test ends and is
        // captured by reference.
        return [&, key, value] {
            modems.at("http://192.168.9.1").reply("GET", DHCP, HiLinkReply::xml(moved_reply(key, value)));
        };
    };
    // Confirmed are address, netmask, DHCP status and both ends of the pool; a wrong or absent one
    // keeps the wait going. Lease time and DNS may differ. An unreadable reply is not final
    // either, since the modem may still be starting.
    const std::vector<Case> cases = {
        {"never answers", [&] { modems.answer_from("http://192.168.9.1", 0); }, false, ASKED},
        {"other address", reply_of_moved("DhcpIPAddress", "192.168.9.2"), false, ASKED},
        {"other netmask", reply_of_moved("DhcpLanNetmask", "255.255.0.0"), false, ASKED},
        {"DHCP off", reply_of_moved("DhcpStatus", "0"), false, ASKED},
        {"other pool start", reply_of_moved("DhcpStartIPAddress", "192.168.9.101"), false, ASKED},
        {"other pool end", reply_of_moved("DhcpEndIPAddress", "192.168.9.201"), false, ASKED},
        {"no pool end", reply_of_moved("DhcpEndIPAddress", std::nullopt), false, ASKED},
        {"other lease time: not verified", reply_of_moved("DhcpLeaseTime", "3600"), true, 1},
        {"other DNS: not verified", reply_of_moved("PrimaryDns", "8.8.8.8"), true, 1},
        {"second modem", [&] { network.script({before_move(), second_modem}); }, false, NOT_ASKED},
        {"another device behind the new gateway", [&] { network.script({before_move(), other_device}); }, false,
         NOT_ASKED},
        {"old gateway kept", [&] { network.script({before_move(), before_move()}); }, false, NOT_ASKED},
        {"adapter down", [&] { network.script({before_move(), adapter_down}); }, false, NOT_ASKED},
        {"settings unreadable", [&] { modems.at("http://192.168.9.1").reply("GET", DHCP, HiLinkReply::http_status(500)); },
         false, ASKED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        renewals.clear();
        // Sets up a move that would succeed at the first attempt, and then arrange spoils one part
        // of it. Scripting the network also starts its count of readings again, on which the
        // numbers below depend.
        network.script({before_move(), after_move()});
        modems.answer_from("http://192.168.9.1", 1);
        modems.at("http://192.168.9.1").reply("GET", DHCP, HiLinkReply::xml(dhcp_reply(9)));
        c.arrange();
        if (c.confirmable) {
            EXPECT_EQ(apply(planned()), "http://192.168.9.1");
        } else {
            EXPECT_EQ(error_of<SetupError>([&] { apply(planned()); }), expected);
            // Renewals fall on attempts 2, 6 and 12, counted in attempts and not in seconds: rows
            // with 2 s and with 3 s attempts expect the same numbers.
            EXPECT_THAT(renewals, ElementsAre(2, 6, 12));
        }
        // One reading belongs to the re-check. Attempts start while less than 75 s have passed:
        // after 37 of 2 s it is 74 s, so a 38th follows, while 25 of 3 s reach 75 s exactly.
        EXPECT_EQ(network.calls() - 1, c.attempts);
        EXPECT_EQ(history.read()["changes"].size(), 1u);  // the backup stays; nothing is undone
    }
}

// Until the computer shows the modem behind its new gateway it has no route
// to the new /24, and a request for 192.168.9.1 would take the default route
// to some other host. Nothing may go out then, and a network reading that
// fails is no different: it costs its attempt and the wait goes on.
TEST_F(ApplyTest, TheWaitAsksForTheNewAddressOnlyOnceTheModemsAdapterIsBehindIt) {
    NetworkReading router = before_move();
    router.adapters[0].gateways = {"192.168.9.1"};  // an office router or a VPN peer there
    NetworkReading second_modem = after_move();
    second_modem.adapters.push_back(adapter_entry(8, "enx2", "USB\\VID_12D1&PID_1506\\9", "Up", {}, {"192.168.9.1"}));
    // The modem is the last adapter of the reading, so pop_back removes it.
    NetworkReading unplugged = after_move();
    unplugged.adapters.pop_back();
    // An empty reading stands for a reader that throws.
    const std::vector<std::pair<const char*, std::optional<NetworkReading>>> cases = {
        {"old gateway kept", before_move()},
        {"adapter down", after_move_adapter_down()},
        {"the new gateway on another adapter", router},
        {"another device behind the new gateway", after_move_other_device()},
        {"a second modem", second_modem},
        {"no modem adapter", unplugged},
        {"the reading fails", std::nullopt},
    };
    // Long enough to include attempt 2, in which a renewal is asked for.
    constexpr int WAITING_ATTEMPTS = 3;

    // The re-check reads the network once; attempt k reads it once more.
    std::atomic<int> reads{0};
    // What the computer shows during the waiting attempts; set anew for each case.
    std::optional<NetworkReading> waiting;
    // Takes the place of the scripted network: reading 1 is the re-check, 2 to 4 are the waiting
    // attempts and 5 shows the moved modem. The fixture's renew still asks the unused script for
    // its count, so the renewals recorded in this test carry no attempt numbers.
    services.read_network = [&]() -> NetworkReading {
        const int read = ++reads;
        if (read == 1) return before_move();
        if (read > 1 + WAITING_ATTEMPTS) return after_move();
        if (!waiting) throw LinuxNetworkError(NETWORK_CHECK_FAILED_MESSAGE);
        return *waiting;
    };
    // Everything that reaches out, with the attempt it happens in (0 before the wait).
    std::vector<std::pair<int, std::string>> contacts;
    // Reading k + 1 belongs to attempt k, so one less than the number of readings gives the
    // attempt. The lock and the atomic counter let this be called from the thread of a fake modem
    // as well.
    const auto note = [&](std::string what) {
        std::lock_guard guard(mutex);
        contacts.emplace_back(reads - 1, std::move(what));
    };
    // The original functions are kept, and the wrappers below note each call before passing it on,
    // so the fakes behave as in the other tests.
    const HiLinkProber probe = modems.prober();
    const SetupModemFactory factory = modems.factory();
    services.probe = [&, probe](const std::string& url, double timeout) {
        note("probe " + url);
        return probe(url, timeout);
    };
    services.make_modem = [&, factory](const std::string& url) {
        note("modem " + url);
        return factory(url);
    };
    // url is copied into the handler, which is called long after this loop has ended.
    for (const std::string url : {"http://192.168.8.1", "http://192.168.9.1"}) {
        modems.at(url).on_request(
            [&, url](const sms_app::testing::HiLinkRequest& request) { note(request.method + " " + url + request.path); });
    }

    for (const auto& [what, reading] : cases) {
        SCOPED_TRACE(what);
        fs::remove(path);
        // Counting starts again, so that the next apply gets before_move() for its re-check.
        reads = 0;
        waiting = reading;
        {
            std::lock_guard guard(mutex);
            contacts.clear();
        }
        // The fake clock runs on through all cases, so only the difference belongs to this one.
        const auto started = clock.elapsed();
        EXPECT_EQ(apply(planned()), "http://192.168.9.1");
        // The re-check, three waiting attempts and the one that succeeds make five readings. The
        // failing reading is counted like the others.
        EXPECT_EQ(reads, 2 + WAITING_ATTEMPTS);
        // Attempts of 2 s pause and 1 s in place of the probe, then one of 2 s.
        EXPECT_EQ((clock.elapsed() - started).count(), WAITING_ATTEMPTS * 3.0 + 2.0);
        std::lock_guard guard(mutex);
        std::vector<std::string> before_the_move, with_the_move;
        // Attempt 0, the settings read and the write at the old address, goes into neither list.
        // Those contacts are expected and precede the wait.
        for (const auto& [attempt, contact] : contacts) {
            if (attempt >= 1 && attempt <= WAITING_ATTEMPTS) before_the_move.push_back(contact);
            if (attempt == WAITING_ATTEMPTS + 1) with_the_move.push_back(contact);
        }
        EXPECT_THAT(before_the_move, ElementsAre());
        // An assertion and not an expectation, because the next line uses the first element.
        ASSERT_GE(with_the_move.size(), 2u);
        // The short probe comes before a modem object is made, and the settings are then read from
        // the new address to confirm the move.
        EXPECT_EQ(with_the_move[0], "probe http://192.168.9.1");
        EXPECT_THAT(with_the_move, ::testing::Contains("modem http://192.168.9.1"));
        EXPECT_THAT(with_the_move, ::testing::Contains("GET http://192.168.9.1/api/dhcp/settings"));
    }
}

}  // namespace
}  // namespace sms_app
