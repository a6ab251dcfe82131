// The journal tab: its rows and the export of the whole journal.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::exec_sql;
using sms_test::WindowTest;

namespace {

// Binary mode and the stream-buffer iterators keep each byte, line ends and leading spaces
// included, so the byte order mark can be compared below. A file that does not open yields an
// empty string, which fails the checks on its content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(WindowTest, AJournalRowShowsEachValueInItsColumn) {
    auto& j = *app->journal;
    j.create_batch("b1", "2025-03-01T14:00:00+03:00", "");
    j.add("b1", "+79001234567", "Привет, Анна", STATUS_SENT, "/dev/ttyUSB0", 2, "", true, "Анна");
    j.add("b1", "+79007654321", "Привет, Борис", STATUS_FAILED, "HiLink 192.168.8.1", 0, "нет сети", true, "Борис");
    // Fixed times; the reply to the first row, the second never answered.
    exec_sql(j.path(),
             "UPDATE sms_log SET created_at = '2025-03-01T14:05:09+03:00', confirmation = 'Подтвердил', "
             "reply_text = 'Да, приду', reply_at = '2025-03-01T16:07:10+03:00' WHERE phone = '+79001234567';"
             "UPDATE sms_log SET created_at = 'когда-тоT10' WHERE phone = '+79007654321';");
    // The SQL above went straight to the database file, so the table shows the new values only
    // after this refresh.
    app->_refresh_log();
    const auto rows = tk().call_list({app->log_tree, "children", ""});
    // The second entry's unreadable time "когда-тоT10" is not an error: it is shown as it stands,
    // with a space for the "T".
    ASSERT_EQ(rows.size(), 2u);
    // Newest first (by insertion), twelve cells each.
    EXPECT_EQ(tk().call_list({app->log_tree, "item", rows[0], "-values"}),
              (std::vector<std::string>{"когда-то 10", "Борис", "+79007654321", STATUS_FAILED,
                                        CONFIRMATION_NOT_REQUIRED, "", "", "", "0", "HiLink 192.168.8.1",
                                        "Привет, Борис", "нет сети"}));
    // The eighth cell is the time from sending to reply: 16:07:10 less 14:05:09 is 02:02:01.
    EXPECT_EQ(tk().call_list({app->log_tree, "item", rows[1], "-values"}),
              (std::vector<std::string>{"01.03.2025 14:05:09", "Анна", "+79001234567", STATUS_SENT,
                                        CONFIRMATION_RECEIVED, "Да, приду", "01.03.2025 16:07:10", "02:02:01", "2",
                                        "/dev/ttyUSB0", "Привет, Анна", ""}));
}

TEST_F(WindowTest, ExportCancelledWrittenOrFailed) {
    app->journal->create_batch("b1", "2025-03-01T14:00:00+03:00", "");
    app->journal->add("b1", "+79001234567", "Привет", STATUS_SENT, "/dev/ttyUSB0", 1);
    // An ordinary file where the third case needs a folder: nothing can be created below it,
    // whatever rights the test runs with.
    std::ofstream(dir.path() / "a file") << "not a folder";
    struct Case {
        const char* what;
        fs::path path;  // empty: the dialog was cancelled
        std::vector<std::string> boxes;
        std::string text;  // of the box after the dialog; a prefix for the failure
    } cases[] = {
        {"cancelled", "", {"save"}, ""},
        {"written", dir.path() / "new" / "journal.csv", {"save", "info"}, "Журнал экспортирован."},
        {"failed", dir.path() / "a file" / "journal.csv", {"save", "error"}, "Не удалось экспортировать журнал:\n"},
    };
    // The failing case has to stay last, because the checks after the loop read the dialog calls
    // it leaves behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs->calls.clear();
        dialogs->save_path = c.path.string();
        app->_export_log();
        ASSERT_EQ(dialogs->kinds(), c.boxes);
        EXPECT_EQ(dialogs->calls[0].title, "Экспорт журнала");
        // A cancelled export records the save dialog alone, so there is no second call to look at.
        if (c.boxes.size() < 2) continue;
        EXPECT_EQ(dialogs->calls[1].title, APP_NAME);
        EXPECT_EQ(dialogs->calls[1].text.rfind(c.text, 0), 0u) << dialogs->calls[1].text;
    }
    // The cause is told in Russian: apart from the path, no Latin letter.
    std::string cause = dialogs->calls[1].text.substr(std::string("Не удалось экспортировать журнал:\n").size());
    EXPECT_FALSE(cause.empty()) << "the failure names its cause";
    // The temporary folder and "/a file" hold Latin letters of their own. They are cut out
    // wherever they occur, as the message may name the path more than once.
    for (auto at = cause.find(dir.path().string()); at != std::string::npos; at = cause.find(dir.path().string()))
        cause.replace(at, dir.path().string().size() + std::string("/a file").size(), "");
    // In the C locale the bytes of UTF-8 Cyrillic are not letters to isalpha, so the count finds
    // Latin ones only.
    EXPECT_EQ(std::count_if(cause.begin(), cause.end(), [](unsigned char c) { return std::isalpha(c); }), 0)
        << dialogs->calls[1].text;
    // Written by the second case, in a folder "new" that the test itself never makes. The file has
    // to start with the UTF-8 byte order mark, directly followed by the headings.
    const std::string written = read_file(dir.path() / "new" / "journal.csv");
    EXPECT_EQ(written.rfind("\xEF\xBB\xBFДата;Имя;Телефон;", 0), 0u);
    EXPECT_NE(written.find("+79001234567"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / "journal.csv"));
}

}  // namespace
