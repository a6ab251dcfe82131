// Many replies at once: one poll turn rewrites each mailing's report once,
// and one drain pass reloads the journal view once per run of replies.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "sms_app/gui.hpp"
#include "sms_app/incoming.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::FakeModem;
using sms_test::WindowTest;

namespace {

class InboxModem : public FakeModem {
public:
    explicit InboxModem(std::string name) : FakeModem(std::move(name)) { connect("", 0); }
    std::vector<IncomingSms> fetch_incoming_sms(int) override { return inbox; }
    int delete_sms(const std::vector<std::string>& ids) override {
        deleted.insert(deleted.end(), ids.begin(), ids.end());
        return static_cast<int>(ids.size());
    }
    std::vector<IncomingSms> inbox;
    std::vector<std::string> deleted;
};

// Names of the files renamed into `dir` since the watch began (the reports
// are written beside their target and renamed over it).
class RenameWatch {
public:
    explicit RenameWatch(const fs::path& dir) : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        inotify_add_watch(_fd, dir.c_str(), IN_MOVED_TO);
    }
    ~RenameWatch() { ::close(_fd); }
    std::map<std::string, int> renamed() {
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(_fd, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len) ++_renamed[e->name];
                p += sizeof(inotify_event) + e->len;
            }
        }
        return _renamed;
    }

private:
    int _fd;
    std::map<std::string, int> _renamed;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReplyBurst, OnePollTurnRewritesEachMailingsReportOnce) {
    sms_test::TempDir dir;
    auto journal = std::make_shared<Journal>(dir / "journal.db");
    const fs::path log = dir / "Log";
    fs::create_directories(log);
    journal->create_batch("b1", "2026-01-01T10:00:00+03:00", log / "first.csv", true);
    journal->create_batch("b2", "2026-01-01T10:00:00+03:00", log / "second.csv", true);
    for (const char* phone : {"+79000000001", "+79000000002", "+79000000003"})
        journal->add("b1", phone, "Привет", STATUS_SENT, "/dev/B", 1, "", true);
    journal->add("b2", "+79000000004", "Привет", STATUS_SENT, "/dev/B", 1, "", true);
    const std::string later = local_iso_text(std::chrono::system_clock::now() + std::chrono::minutes(1));
    auto modem = std::make_shared<InboxModem>("/dev/B");
    modem->inbox = {{"1:x", "+79000000001", "Да 1", later},
                    {"2:x", "+79000000004", "Да 4", later},
                    {"3:x", "+79000000002", "Да 2", later},
                    {"4:x", "+79000000003", "Да 3", later}};

    RenameWatch watch(log);
    auto queue = std::make_shared<EventQueue>();
    SmsApplication::_reply_poll_worker(queue, journal, nullptr, {modem});

    EXPECT_EQ(watch.renamed(), (std::map<std::string, int>{{"first.csv", 1}, {"second.csv", 1}}));
    const std::string first = read_file(log / "first.csv");
    for (const char* reply : {"Да 1", "Да 2", "Да 3"}) EXPECT_NE(first.find(reply), std::string::npos) << reply;
    // Every match is still told, in the modem's order, each reported and deleted.
    std::vector<std::string> told;
    while (auto e = queue->try_get()) {
        if (const auto* r = std::get_if<event::ReplyReceived>(&*e)) {
            told.push_back(r->batch_id + " " + r->text);
            EXPECT_EQ(r->export_error, "");
        }
    }
    EXPECT_EQ(told, (std::vector<std::string>{"b1 Да 1", "b2 Да 4", "b1 Да 2", "b1 Да 3"}));
    EXPECT_EQ(modem->deleted, (std::vector<std::string>{"1:x", "2:x", "3:x", "4:x"}));
}

class ReplyBurstWindowTest : public WindowTest {
protected:
    // Treeview items made without an id are numbered by the widget; the
    // number of a fresh one tells how many rows were inserted since.
    long next_item_number() {
        const std::string id = tk().call({app->log_tree, "insert", "", "end"});
        tk().eval({app->log_tree, "delete", id});
        return std::stol(id.substr(1), nullptr, 16);
    }
    event::ReplyReceived reply(const std::string& phone) {
        return {.batch_id = "b1", .phone = phone, .text = "Да", .received_at = "2026-01-01T10:05:00+03:00"};
    }
};

TEST_F(ReplyBurstWindowTest, ARunOfRepliesReloadsTheJournalViewOnce) {
    app->journal->create_batch("b1", "2026-01-01T10:00:00+03:00", "");
    app->journal->add("b1", "+79000000001", "Привет", STATUS_SENT, "/dev/a", 1);
    app->journal->add("b1", "+79000000002", "Привет", STATUS_SENT, "/dev/a", 1);
    app->current_batch_id = "b1";
    const long before = next_item_number();
    // Three replies, then another kind of event, then one more reply.
    app->events->put(reply("+79000000001"));
    app->events->put(reply("+79000000002"));
    app->events->put(reply("+79000000003"));
    ASSERT_TRUE(app->journal->process_incoming("/dev/a", "1", "+79000000001", "Да",
                                               local_iso_text(std::chrono::system_clock::now())));
    app->events->put(event::ModemStatusDone{});
    app->events->put(reply("+79000000002"));
    app->_drain_events();  // one pass
    // Two reloads of the two rows: before the other event and at the end.
    EXPECT_EQ(next_item_number() - before - 1, 4);
    EXPECT_EQ(tk().call_list({app->log_tree, "children", ""}).size(), 2u);
    EXPECT_EQ(var(app->stats_replied_var), "Ответили: 1");
    EXPECT_EQ(var(app->progress_text), "Получено подтверждение от +79000000002");
}

}  // namespace
