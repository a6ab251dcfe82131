// The mailing run and the polls over the connected modems.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "sms_app/gui.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::FakeModem;
using sms_test::WindowTest;

namespace {

// A connected modem that records what it was asked to do.
class RecordingModem : public FakeModem {
public:
    explicit RecordingModem(std::string name) : FakeModem(std::move(name)) { connect("", 0); }
    int send_sms(const std::string& phone, const std::string& text, const Progress& p) override {
        {
            std::lock_guard lock(mutex);
            sent.emplace_back(phone, text);
        }
        return FakeModem::send_sms(phone, text, p);
    }
    std::vector<IncomingSms> fetch_incoming_sms(int limit) override {
        ++fetches;
        return FakeModem::fetch_incoming_sms(limit);
    }
    std::vector<std::pair<std::string, std::string>> sends() {
        std::lock_guard lock(mutex);
        return sent;
    }

    std::atomic<int> fetches{0};

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> sent;
};

class RunTest : public WindowTest {
protected:
    template <class M = RecordingModem>
    std::shared_ptr<M> add_modem(const std::string& target, bool connected = true) {
        auto modem = std::make_shared<M>(target);
        if (!connected) modem->disconnect();
        const std::string key = "serial:" + target;
        app->modems[key] = modem;
        app->modem_specs.emplace_back(key, SmsApplication::ModemSpec{target, "serial", target});
        return modem;
    }
    void add_recipients(int count) {
        for (int i = 0; i < count; ++i)
            app->recipients.emplace_back("+7900000000" + std::to_string(i), "Имя" + std::to_string(i));
        app->_render_recipients();
    }
    // Starts a mailing, answers yes and waits for its end.
    void run_mailing(const std::string& mode, const std::string& text = "Привет") {
        app->_set_var(app->send_mode_var, mode);
        tk().eval({app->message_text, "delete", "1.0", "end"});
        tk().eval({app->message_text, "insert", "1.0", text});
        dialogs->yes_no = {true};
        app->_start_sending();
        ASSERT_TRUE(pump_until([&] { return !app->sending; }));
    }
    std::vector<std::string> modem_column(const std::string& batch) {
        std::vector<std::string> out;
        for (const auto& row : app->journal->batch(batch)) out.push_back(row.modem() + " " + row.phone());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// ---- the modems in connection order, connected ones only ----

TEST(InsertionOrderedMap, KeepsFirstInsertionOrder) {
    InsertionOrderedMap<std::string, int> map{{"z", 1}, {"a", 2}};
    map["m"] = 3;
    map["z"] = 4;  // keeps its place
    std::vector<std::pair<std::string, int>> seen(map.begin(), map.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"z", 4}, {"a", 2}, {"m", 3}}));
    EXPECT_EQ(map.erase("a"), 1u);
    EXPECT_EQ(map.erase("a"), 0u);
    EXPECT_EQ(map.count("a"), 0u);
    EXPECT_EQ(map.find("m")->second, 3);
    map["a"] = 5;  // back at the end
    EXPECT_EQ(std::prev(map.end())->first, "a");
    EXPECT_EQ(map.size(), 3u);
}

TEST_F(RunTest, ConnectedModemsStayInConnectionOrderAndTheSplitFollowsIt) {
    auto z = std::make_shared<RecordingModem>("/dev/z"), a = std::make_shared<RecordingModem>("/dev/a");
    for (const auto& [modem, target] : {std::pair{z, "/dev/z"}, std::pair{a, "/dev/a"}})
        app->events->put({"connected", {std::string("serial:") + target, std::string(target), std::string("serial"),
                                        std::string(target), std::shared_ptr<Modem>(modem), std::string("Fake")}});
    ASSERT_TRUE(pump_until([&] { return app->modems.size() == 2; }));
    std::vector<std::string> keys;
    for (const auto& [key, modem] : app->modems) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"serial:/dev/z", "serial:/dev/a"}));
    add_recipients(3);
    run_mailing("distributed");
    // Recipients 0 and 2 to the first connected modem, 1 to the second.
    EXPECT_EQ(modem_column(app->current_batch_id),
              (std::vector<std::string>{"/dev/a +79000000001", "/dev/z +79000000000", "/dev/z +79000000002"}));
}

TEST_F(RunTest, AModemThatReportsNotConnectedTakesNoPartInAMailing) {
    auto on = add_modem("/dev/on");
    auto off = add_modem("/dev/off", false);
    add_recipients(2);
    run_mailing("all_modems");
    ASSERT_FALSE(dialogs->calls.empty());
    EXPECT_NE(dialogs->calls[0].text.find("Каждый получатель получит SMS с каждого из 1 модемов."), std::string::npos)
        << dialogs->calls[0].text;
    EXPECT_EQ(on->sends().size(), 2u);
    EXPECT_TRUE(off->sends().empty());
    EXPECT_EQ(tk().call({app->progress, "cget", "-maximum"}), "2");
}

TEST_F(RunTest, StatusPollQueriesOnlyConnectedModems) {
    add_modem("/dev/off", false);
    app->_start_modem_status_poll();
    EXPECT_FALSE(app->modem_status_poll_running);
    add_modem("/dev/on");
    app->_start_modem_status_poll();
    EXPECT_TRUE(app->modem_status_poll_running);
    ASSERT_TRUE(pump_until([&] { return !app->modem_status_poll_running; }));
    EXPECT_EQ(app->modem_status_cache.count("serial:/dev/on"), 1u);
    EXPECT_EQ(app->modem_status_cache.count("serial:/dev/off"), 0u);
}

// Connected when the tick looks, gone when the worker comes to it.
class VanishingModem : public RecordingModem {
public:
    using RecordingModem::RecordingModem;
    bool connected() const override { return reads++ == 0; }
    mutable std::atomic<int> reads{0};
};

TEST_F(RunTest, ReplyPollStartsOnlyWithAConnectedModemAndSkipsOneThatWentAway) {
    auto off = add_modem("/dev/off", false);
    app->_reply_poll_tick();
    EXPECT_FALSE(app->reply_poll_running);
    auto gone = add_modem<VanishingModem>("/dev/gone");
    app->_reply_poll_tick();
    EXPECT_TRUE(app->reply_poll_running);
    ASSERT_TRUE(pump_until([&] { return !app->reply_poll_running; }));
    EXPECT_EQ(gone->fetches, 0);
    EXPECT_EQ(off->fetches, 0);
    EXPECT_EQ(app->modem_status_cache.count("serial:/dev/gone"), 0u);
}

}  // namespace
