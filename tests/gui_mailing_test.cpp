/*
 * Drives the mailing tab in a real Tk window and compares what the operator sees with the data
 * behind it. The plain TESTs call free functions without a window; the others build on WindowTest
 * and share its app, its recorded dialogs and its simulated devices. A test first queues the
 * answers a dialog will give, then calls the handler or presses the button, then reads the
 * recorded calls in order. Those calls pile up until they are cleared, so a step that counts them
 * from zero clears them first. State that has to exist at start-up is written to the storage
 * folder before the window is opened again.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "tests/gui_support.hpp"

namespace fs = std::filesystem;
using namespace sms_app;
using sms_test::WindowTest;

namespace {

// One code point in four UTF-8 bytes, outside the range that fits in a single UTF-16 unit, so
// counting bytes or units instead of characters shows up as a wrong number.
const std::string EMOJI = "\xF0\x9F\x98\x80";

// ---- pure helpers ----

TEST(MessageCounter, PartsAtTheBoundaries) {
    // One message holds up to 70 characters; a longer text is split into parts of 67. So 134 = 2 *
    // 67 still makes two parts and 135 makes three, and likewise 201 and 268 are the last lengths
    // for three and four. An empty text counts as one part.
    const std::pair<std::size_t, int> cases[] = {{0, 1},   {1, 1},   {70, 1},  {71, 2},  {134, 2},
                                                 {135, 3}, {201, 3}, {202, 4}, {268, 4}, {269, 5}};
    for (const auto& [n, parts] : cases)
        EXPECT_EQ(message_counter_text(n),
                  std::to_string(n) + " символов \u00B7 примерно " + std::to_string(parts) + " SMS");
}

// The passes replace {имя}, {Имя}, {name} and {Name} in this order, each over the result of the
// one before, and none rescans what it has just inserted. With the name "x{Имя}y" the first pass
// gives "x{Имя}y"; the second puts the whole name in place of {Имя}, giving "xx{Имя}yy", and stops
// there. Any other spelling, such as {ИМЯ} or one with inner spaces, is left as typed.
TEST(Personalize, FourPassesInOrder) {
    struct Case {
        const char* text;
        const char* name;
        const char* expected;
    } cases[] = {
        {"Здравствуйте, {имя}!", "Иван", "Здравствуйте, Иван!"},
        {"Здравствуйте, {имя}!", "", "Здравствуйте, !"},
        {"{имя} и {имя}", "Оля", "Оля и Оля"},
        {"{Имя}, {name}, {Name}", "A", "A, A, A"},
        {"без подстановок", "Иван", "без подстановок"},
        {"{ИМЯ} { имя } {NAME}", "Иван", "{ИМЯ} { имя } {NAME}"},
        // The name brings "{Имя}": the second pass fills it once.
        {"{имя}", "x{Имя}y", "xx{Имя}yy"},
        // The name brings "{имя}": no later pass looks for it.
        {"{имя}", "a{имя}", "a{имя}"},
        // "{name}" brought by the first pass is filled by the third.
        {"{имя}", "<{name}>", "<<{name}>>"},
        {"{имя}", "[exec rm x] $y {", "[exec rm x] $y {"},
    };
    for (const auto& c : cases) EXPECT_EQ(personalize_message(c.text, c.name), c.expected) << c.text << " / " << c.name;
}

TEST(ImportSummary, TextPieces) {
    EXPECT_EQ(import_summary(2, 5, {}),
              "Выбрано файлов: 2. Загружено уникальных получателей: 5. Предыдущий список заменён.");
    std::vector<std::string> errors;
    for (int i = 1; i <= 12; ++i) errors.push_back("f.csv: строка " + std::to_string(i));
    std::string expected =
        "Выбрано файлов: 1. Загружено уникальных получателей: 0. Предыдущий список заменён.\nПропущено строк: 12.\n\n";
    // Line breaks stand between the listed errors only, with none after the last.
    for (int i = 1; i <= 10; ++i) expected += (i > 1 ? "\n" : "") + errors[i - 1];
    EXPECT_EQ(import_summary(1, 0, errors), expected);
}

// ---- layout ----

TEST_F(WindowTest, MailingTabWidgets) {
    // A widget path and the Tk class expected there; a path that does not exist makes the class
    // query fail.
    struct Widget {
        std::string path;
        const char* klass;
    } widgets[] = {{app->port_combo, "TCombobox"},         {app->refresh_ports_button, "TButton"},
                   {app->baud_combo, "TCombobox"},         {app->connect_button, "TButton"},
                   {app->test_button, "TButton"},          {app->network_warning_label, "TLabel"},
                   {app->recipient_tree, "Treeview"},      {app->template_combo, "TCombobox"},
                   {app->message_text, "Text"},            {app->send_mode_buttons[0], "TRadiobutton"},
                   {app->send_mode_buttons[1], "TRadiobutton"}, {app->confirmation_check, "TCheckbutton"},
                   {app->send_button, "TButton"},          {app->cancel_button, "TButton"},
                   {app->progress, "TProgressbar"},        {app->reply_progress_bar, "TProgressbar"}};
    for (const auto& w : widgets) EXPECT_EQ(tk().call({"winfo", "class", w.path}), w.klass) << w.path;

    EXPECT_EQ(cget(app->port_combo, "-state"), "readonly");
    EXPECT_EQ(cget(app->port_combo, "-textvariable"), app->port_var);
    EXPECT_EQ(cget(app->baud_combo, "-state"), "readonly");
    EXPECT_EQ(tk().call_list({app->baud_combo, "cget", "-values"}),
              (std::vector<std::string>{"9600", "19200", "57600", "115200"}));
    EXPECT_EQ(var(app->baud_var), "115200");
    EXPECT_EQ(cget(app->connect_button, "-text"), "Подключить");
    EXPECT_EQ(cget(app->connect_button, "-style"), "Accent.TButton");
    // With no modem connected and no mailing under way there is nothing to test or stop, so both
    // buttons start disabled, while the send button is enabled from the start.
    EXPECT_EQ(cget(app->test_button, "-state"), "disabled");
    EXPECT_EQ(cget(app->cancel_button, "-state"), "disabled");
    EXPECT_EQ(cget(app->cancel_button, "-text"), "Остановить");
    EXPECT_EQ(cget(app->send_button, "-text"), "Начать рассылку");
    EXPECT_EQ(cget(app->send_button, "-state"), "normal");
    EXPECT_EQ(cget(app->reply_progress_bar, "-style"), "Reply.Horizontal.TProgressbar");
    EXPECT_EQ(var(app->send_mode_var), "distributed");
    EXPECT_TRUE(tk().get_bool_var(app->confirmation_var));
    EXPECT_EQ(var(app->recipient_count), "0 получателей");
    // The counter starts without the estimate of parts; that is added once a key has been released
    // in the message field.
    EXPECT_EQ(var(app->message_counter), "0 символов");
    EXPECT_EQ(var(app->progress_text), "Готово к работе");
    EXPECT_EQ(var(app->template_var), "");
    EXPECT_EQ(tk().call({app->template_combo, "cget", "-values"}), "");
    // No device at all: the start-up listing says so.
    EXPECT_EQ(var(app->connection_status), "Модемы HiLink и COM-порты не найдены.");
    EXPECT_EQ(var(app->port_var), "");

    // Send mode: the captions go with these values, not the reverse.
    EXPECT_EQ(cget(app->send_mode_buttons[0], "-text"), "Дублирующий");
    EXPECT_EQ(cget(app->send_mode_buttons[0], "-value"), "distributed");
    EXPECT_EQ(cget(app->send_mode_buttons[1], "-text"), "Параллельный");
    EXPECT_EQ(cget(app->send_mode_buttons[1], "-value"), "all_modems");
    // Pressing a radio button writes its value to the variable it is tied to, so this checks the
    // link between button and variable as well as the value.
    tk().eval({app->send_mode_buttons[1], "invoke"});
    EXPECT_EQ(var(app->send_mode_var), "all_modems");
    for (const auto& w : app->send_mode_buttons) EXPECT_EQ(cget(w, "-style"), "Card.TRadiobutton");
    EXPECT_EQ(cget(app->confirmation_check, "-style"), "Card.TCheckbutton");

    // Recipient table.
    EXPECT_EQ(tk().call_list({app->recipient_tree, "cget", "-columns"}),
              (std::vector<std::string>{"phone", "name", "status", "confirmation"}));
    EXPECT_EQ(cget(app->recipient_tree, "-show"), "headings");
    EXPECT_EQ(cget(app->recipient_tree, "-selectmode"), "extended");
    EXPECT_EQ(tk().call({app->recipient_tree, "heading", "name", "-text"}), "Имя получателя");
    EXPECT_EQ(tk().call({app->recipient_tree, "column", "status", "-anchor"}), "center");
    EXPECT_EQ(tk().call({app->recipient_tree, "column", "phone", "-width"}), "130");

    // Grid of the connection card; the warning is hidden and comes back at
    // its remembered place.
    const auto grid = [&](const std::string& w) { return tk().call({"grid", "info", w}); };
    EXPECT_NE(grid(app->port_combo).find("-column 0 -row 1"), std::string::npos) << grid(app->port_combo);
    EXPECT_NE(grid(app->test_button).find("-column 4 -row 1"), std::string::npos);
    EXPECT_EQ(grid(app->network_warning_label), "");
    // A bare "grid" restores row and span only if the label was hidden with "grid remove"; after
    // "grid forget" it would land in a default cell.
    tk().eval({"grid", app->network_warning_label});
    EXPECT_NE(grid(app->network_warning_label).find("-column 0 -row 3 -columnspan 5"), std::string::npos)
        << grid(app->network_warning_label);
    EXPECT_EQ(cget(app->network_warning_label, "-wraplength"), "900");
}

// Covers both directions: a clash shows the warning, and the next refresh without one empties its
// text and takes the label off the grid. The modem reached over the network is listed before the
// serial port, and the first entry becomes the selection.
TEST_F(WindowTest, NetworkConflictShowsTheWarning) {
    world.conflicts = {"192.168.8.1", "192.168.3.1"};
    world.hilink_urls = {"http://192.168.8.1"};
    world.ports = {{"/dev/ttyUSB0", "/dev/ttyUSB0 — Последовательный порт"}};
    app->_refresh_ports();
    EXPECT_EQ(var(app->network_warning_var),
              "Конфликт сетевых адресов: 192.168.8.1, 192.168.3.1 используется несколькими адаптерами. Измените "
              "локальный адрес одного из HiLink-модемов.");
    EXPECT_NE(tk().call({"grid", "info", app->network_warning_label}), "");
    EXPECT_EQ(tk().call_list({app->port_combo, "cget", "-values"}),
              (std::vector<std::string>{"Huawei HiLink (USB) — 192.168.8.1", "/dev/ttyUSB0 — Последовательный порт"}));
    EXPECT_EQ(var(app->port_var), "Huawei HiLink (USB) — 192.168.8.1");
    EXPECT_EQ(cget(app->connect_button, "-state"), "normal");
    // The simulated state is read only by a refresh, so the change has no effect until the next
    // line.
    world.conflicts.clear();
    app->_refresh_ports();
    EXPECT_EQ(var(app->network_warning_var), "");
    EXPECT_EQ(tk().call({"grid", "info", app->network_warning_label}), "");
}

// ---- recipients ----

class RecipientsTest : public WindowTest {
protected:
    // The stream is a temporary, closed at the end of its statement, so the content is on disk
    // before the path is returned. Binary mode keeps the line ends as given.
    fs::path write(const std::string& name, const std::string& content) {
        const fs::path p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Table rows carry their position in the list as item id, so index i addresses the row of
    // app->recipients[i]. This holds only after the table has been drawn from the current list.
    std::vector<std::string> row(int i) {
        return tk().call_list({app->recipient_tree, "item", std::to_string(i), "-values"});
    }
    std::vector<std::string> rows() { return tk().call_list({app->recipient_tree, "children", ""}); }
    // Fills in and submits the real dialog. It closes itself when the number is accepted; a
    // rejected number leaves it open, so the cases with bad input do these steps themselves.
    void add(const std::string& phone, const std::string& name) {
        app->_add_number_dialog();
        tk().eval({".add_recipient.body.phone", "insert", 0, phone});
        tk().eval({".add_recipient.body.name", "insert", 0, name});
        tk().eval({".add_recipient.body.add", "invoke"});
    }
};

TEST_F(RecipientsTest, ImportOfSeveralFilesReplacesTheList) {
    // A recipient with a finished status, so that an old row surviving the import would show in
    // the status checks below.
    app->recipients = {Recipient("+70000000001", "Старый", "Отправлено", "Подтвердил")};
    app->_render_recipients();
    // One number appears in three spellings over the two files: with +7 and separators, with a
    // leading 8, and with a leading 7. The test does not fix how many entries remain; it requires
    // at least two and that list, table, counter and message agree.
    const fs::path a = write("a.csv", "phone;name\n+7 900 111-22-33;Иван\n89001112233;\n");
    const fs::path b = write("b b.csv", "phone;name\n+79005556677;Пётр\n79001112233;Иван Второй\n");
    dialogs->files = {{a.string(), b.string()}};
    app->_import_file();
    ASSERT_EQ(dialogs->calls.size(), 2u);
    EXPECT_EQ(dialogs->calls[0].kind, "open");
    EXPECT_EQ(dialogs->calls[0].title, "Импорт получателей");
    EXPECT_EQ(dialogs->calls[1].kind, "info");
    EXPECT_EQ(dialogs->calls[1].title, APP_NAME);
    // The expected text is built from the size of the resulting list, which ties the number in the
    // message to what was really loaded.
    EXPECT_EQ(dialogs->calls[1].text, import_summary(2, app->recipients.size(), {}));
    ASSERT_GE(app->recipients.size(), 2u);
    EXPECT_EQ(rows().size(), app->recipients.size());
    for (std::size_t i = 0; i < app->recipients.size(); ++i) {
        const auto values = row(static_cast<int>(i));
        EXPECT_EQ(values[0], app->recipients[i].phone);
        EXPECT_EQ(values[2], "Ожидает");
        EXPECT_EQ(values[3], "—");
    }
    EXPECT_EQ(var(app->recipient_count), std::to_string(app->recipients.size()) + " получателей");
}

TEST_F(RecipientsTest, ImportChooserListsExtensionsInEitherCase) {
    // No files are queued, so the chooser acts as cancelled; the file types it was offered are
    // recorded all the same.
    app->_import_file();
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"Таблицы", {"*.csv", "*.CSV", "*.xlsx", "*.XLSX", "*.xlsm", "*.XLSM"}},
        {"CSV", {"*.csv", "*.CSV"}},
        {"Excel", {"*.xlsx", "*.XLSX", "*.xlsm", "*.XLSM"}},
    };
    ASSERT_EQ(dialogs->last_types.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(dialogs->last_types[i].label, expected[i].first);
        EXPECT_EQ(dialogs->last_types[i].patterns, expected[i].second);
    }

    // What each type lists in a folder, matched the way Tk's chooser does
    // on Linux: glob, letter case and all.
    for (const char* name : {"spisok.csv", "SPISOK.CSV", "list.xlsx", "LIST.XLSX", "book.xlsm", "BOOK.XLSM",
                             "old.xls", "OLD.XLS", "notes.txt"})
        write(name, "");
    const std::map<std::string, std::set<std::string>> listed = {
        {"Таблицы", {"spisok.csv", "SPISOK.CSV", "list.xlsx", "LIST.XLSX", "book.xlsm", "BOOK.XLSM"}},
        {"CSV", {"spisok.csv", "SPISOK.CSV"}},
        {"Excel", {"list.xlsx", "LIST.XLSX", "book.xlsm", "BOOK.XLSM"}},
    };
    // Runs Tcl's own glob with the recorded patterns, so the result shows what they really match
    // on this file system. The names with .xls and .txt must not turn up under any type.
    for (const auto& type : dialogs->last_types) {
        std::vector<tk::Obj> words;
        for (const char* word : {"glob", "-nocomplain", "-tails", "-type", "f", "-directory"})
            words.push_back(tk::Obj::text(word));
        // Each word is passed as a separate value, so the folder's path is not split or
        // substituted, whatever characters it contains. The "--" ends the options, so a pattern
        // can't be taken for one.
        words.push_back(tk::Obj::text(dir.path().string()));
        words.push_back(tk::Obj::text("--"));
        for (const auto& pattern : type.patterns) words.push_back(tk::Obj::text(pattern));
        const auto found = tk().strings(tk().eval(words));
        // Sets, because glob promises no order.
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), listed.at(type.label)) << type.label;
    }
}

// The old list is replaced even when nothing could be loaded. Each unreadable file adds one error
// that starts with its name, in the order chosen: two files, two errors, "missing.csv" first.
TEST_F(RecipientsTest, ImportWhereEveryFileFails) {
    app->recipients = {Recipient("+70000000001", "x")};
    app->_render_recipients();
    dialogs->files = {{(dir.path() / "missing.csv").string(), (dir.path() / "also.xlsx").string()}};
    app->_import_file();
    EXPECT_TRUE(app->recipients.empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(var(app->recipient_count), "0 получателей");
    const std::string& text = dialogs->calls.back().text;
    EXPECT_EQ(text.rfind("Выбрано файлов: 2. Загружено уникальных получателей: 0. Предыдущий список заменён.\n"
                         "Пропущено строк: 2.\n\nmissing.csv: ",
                         0),
              0u)
        << text;
}

// With nothing chosen the handler stops right after the chooser: no message, and list and table
// stay as they were. An import that fails, in contrast, empties the list.
TEST_F(RecipientsTest, CancelledImportChangesNothing) {
    app->recipients = {Recipient("+70000000001", "x")};
    app->_render_recipients();
    app->_import_file();
    EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"open"});
    EXPECT_EQ(app->recipients.size(), 1u);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(RecipientsTest, MoreThanTenErrorsShowTheFirstTen) {
    std::string csv = "phone;name\n";
    // "abc" has no digits, so each of these lines is rejected; the single valid line after them
    // must still be loaded.
    for (int i = 0; i < 12; ++i) csv += "abc;bad " + std::to_string(i) + "\n";
    csv += "+79001234567;ok\n";
    dialogs->files = {{write("e.csv", csv).string()}};
    app->_import_file();
    const std::string& text = dialogs->calls.back().text;
    EXPECT_NE(text.find("Пропущено строк: 12.\n\n"), std::string::npos) << text;
    // The first blank line ends the summary, so everything two characters after its start is the
    // error list.
    const std::string listed = text.substr(text.find("\n\n") + 2);
    // Ten lines with a break between each pair make nine breaks; together with the check below
    // this rules out a trailing one.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 9);
    EXPECT_EQ(listed.back() == '\n', false);
    EXPECT_EQ(app->recipients.size(), 1u);
}

TEST_F(RecipientsTest, NamesThatLookLikeTclAreShownLiterally) {
    // The first name would create this file if Tcl ever evaluated it, so the file's absence at the
    // end shows that the name stayed plain text.
    const std::string marker = (dir.path() / "ran").string();
    const std::vector<std::string> names = {"[exec touch " + marker + "]", "{", "$x", "\\", "a}b{c", "\"q\" " + EMOJI};
    std::string csv = "phone;name\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string quoted = "\"";
        // CSV quoting doubles each inner quote: the name that starts with "q" in quotes is written
        // with three quotes in front of the q, one to open the field and two for the quote itself.
        for (char c : names[i]) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        csv += "+7900000000" + std::to_string(i) + ";" + quoted + "\"\n";
    }
    // The file name contains brackets and braces as well, because it passes through the dialog
    // result and may appear in messages.
    dialogs->files = {{write("[x] {y}.csv", csv).string()}};
    app->_import_file();
    ASSERT_EQ(app->recipients.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(app->recipients[i].name, names[i]);
        EXPECT_EQ(row(static_cast<int>(i))[1], names[i]);
    }
    tk().eval({"update"});  // whatever the import left pending
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RecipientsTest, AddNumberValidatesAndAppends) {
    // Blanks around the name are trimmed, and the number is reduced to a plus sign and its digits:
    // "+7 (900) 123-45-67" becomes "+79001234567".
    add("  +7 (900) 123-45-67 ", "  Иван ");
    ASSERT_EQ(app->recipients.size(), 1u);
    EXPECT_EQ(app->recipients[0].phone, "+79001234567");
    EXPECT_EQ(app->recipients[0].name, "Иван");
    EXPECT_EQ(row(0), (std::vector<std::string>{"+79001234567", "Иван", "Ожидает", "—"}));
    EXPECT_FALSE(tk().call_bool({"winfo", "exists", ".add_recipient"}));
    // The same number again gives a second row.
    add("+79001234567", "");
    // Adding by hand does not merge equal numbers, and the new row takes the next index as its id.
    EXPECT_EQ(rows(), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(var(app->recipient_count), "2 получателей");

    // An empty or short number: the warning over the dialog, which stays.
    for (const char* bad : {"", "12-34", "1234567890123456"}) {
        // The three inputs have 0, 4 and 16 digits. The last two lie just outside the allowed 5 to
        // 15; separators such as the hyphen do not count.
        dialogs->calls.clear();
        app->_add_number_dialog();
        EXPECT_EQ(tk().call({"wm", "title", ".add_recipient"}), "Добавить получателя");
        // The dialog holds the grab, so the main window takes no input while it is open.
        EXPECT_EQ(tk().call({"grab", "current"}), ".add_recipient");
        tk().eval({".add_recipient.body.phone", "insert", 0, bad});
        tk().eval({".add_recipient.body.name", "insert", 0, "Имя"});
        tk().eval({".add_recipient.body.add", "invoke"});
        ASSERT_EQ(dialogs->calls.size(), 1u) << bad;
        EXPECT_EQ(dialogs->calls[0].kind, "warning");
        EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
        EXPECT_EQ(dialogs->calls[0].text, "номер должен содержать от 5 до 15 цифр");
        // The warning belongs to the dialog, not to the main window, so it appears above the
        // window that has the grab.
        EXPECT_EQ(dialogs->calls[0].parent, ".add_recipient");
        EXPECT_TRUE(tk().call_bool({"winfo", "exists", ".add_recipient"}));
        // What was typed survives the refusal, so the operator can correct the number without
        // entering the name again.
        EXPECT_EQ(tk().call({".add_recipient.body.name", "get"}), "Имя");
        // The dialog has a fixed path, so it is closed before the next round opens it again.
        tk().eval({".add_recipient.body.cancel", "invoke"});
        EXPECT_FALSE(tk().call_bool({"winfo", "exists", ".add_recipient"}));
    }
    EXPECT_EQ(app->recipients.size(), 2u);
    EXPECT_EQ(var(app->recipient_count), "2 получателей");
}

TEST_F(RecipientsTest, RemoveAndClear) {
    for (int i = 0; i < 4; ++i) app->recipients.emplace_back("+7900000000" + std::to_string(i), "n" + std::to_string(i));
    // A status other than the default shows that a row keeps its state when it moves up.
    app->recipients[3].status = "Отправлено";
    app->_render_recipients();
    // The selection command takes one argument holding a list of ids, hence tk::list. Removing
    // rows 0 and 2 of four leaves n1 and n3, which are then renumbered 0 and 1.
    tk().eval({app->recipient_tree, "selection", "set", tk::list({"0", "2"})});
    app->_remove_selected();
    ASSERT_EQ(app->recipients.size(), 2u);
    EXPECT_EQ(app->recipients[0].name, "n1");
    EXPECT_EQ(app->recipients[1].name, "n3");
    EXPECT_EQ(app->recipients[1].status, "Отправлено");
    EXPECT_EQ(rows(), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(row(1)[2], "Отправлено");
    // Nothing selected: nothing removed.
    app->_remove_selected();
    EXPECT_EQ(app->recipients.size(), 2u);
    EXPECT_TRUE(dialogs->calls.empty());

    // Each queued answer serves one question: with "No" the list stays, with "Yes" it is emptied
    // along with the table.
    dialogs->yes_no = {false};
    app->_clear_recipients();
    EXPECT_EQ(dialogs->calls.back().text, "Очистить весь список получателей?");
    EXPECT_EQ(app->recipients.size(), 2u);
    dialogs->yes_no = {true};
    app->_clear_recipients();
    EXPECT_TRUE(app->recipients.empty());
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(var(app->recipient_count), "0 получателей");
    // Clearing an empty list asks nothing.
    const auto asked = dialogs->calls.size();
    app->_clear_recipients();
    EXPECT_EQ(dialogs->calls.size(), asked);
    // One recipient reads "1 получателей".
    app->recipients.emplace_back("+79000000001", "");
    app->_render_recipients();
    EXPECT_EQ(var(app->recipient_count), "1 получателей");
}

TEST_F(RecipientsTest, NothingChangesDuringAMailing) {
    app->recipients.emplace_back("+79000000001", "a");
    app->_render_recipients();
    // The flag is set by hand and no mailing runs, so the handlers are tested on this flag alone.
    // A file is queued and a row selected first, so each handler would have something to do if it
    // did not stop at the flag.
    app->sending = true;
    dialogs->files = {{write("a.csv", "+79005556677;b\n").string()}};
    tk().eval({app->recipient_tree, "selection", "set", tk::list({"0"})});
    app->_import_file();
    app->_add_number_dialog();
    app->_remove_selected();
    app->_clear_recipients();
    // No recorded call means that neither the file chooser nor the question about clearing was
    // ever opened.
    EXPECT_TRUE(dialogs->calls.empty());
    EXPECT_FALSE(tk().call_bool({"winfo", "exists", ".add_recipient"}));
    EXPECT_EQ(app->recipients.size(), 1u);
}

// ---- templates ----

class TemplatesTest : public WindowTest {
protected:
    // Replaces the whole message through widget commands. These produce no key events, so the
    // counter is not updated; a test that needs it must send a <KeyRelease> itself.
    void type(const std::string& text) {
        tk().eval({app->message_text, "delete", "1.0", "end"});
        tk().eval({app->message_text, "insert", "1.0", text});
    }
    // A Tk text widget always ends with a line break of its own, which "end-1c" leaves out.
    std::string message() { return tk().call({app->message_text, "get", "1.0", "end-1c"}); }
    std::vector<std::string> names() { return tk().call_list({app->template_combo, "cget", "-values"}); }
};

TEST_F(TemplatesTest, CreateAndItsRefusals) {
    // Blanks and line breaks alone count as no text, and the refusal comes before the name is
    // asked for.
    type("  \n ");
    app->_create_template();
    EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"warning"});
    EXPECT_EQ(dialogs->calls[0].text, "Сначала введите текст шаблона.");

    type("  Привет, {имя}!\n\n");
    // No answer stands for a cancelled dialog, and an empty answer is treated the same way:
    // nothing is stored and no message follows. A name made of blanks is different; it reaches the
    // store, which refuses it below.
    for (const std::optional<std::string>& answer : {std::optional<std::string>(), std::optional<std::string>("")}) {
        dialogs->calls.clear();
        dialogs->inputs = {answer};
        app->_create_template();
        ASSERT_EQ(dialogs->kinds(), std::vector<std::string>{"input"});
        EXPECT_EQ(dialogs->calls[0].title, "Новый шаблон");
        EXPECT_EQ(dialogs->calls[0].text, "Название шаблона:");
    }
    EXPECT_TRUE(app->templates->names().empty());

    // The limit on the name is 100 characters inclusive: 100 are accepted, 101 are not. Blanks
    // around a name are trimmed, so "  Приглашение  " is stored without them.
    const struct {
        std::string name;
        std::string error;  // empty: accepted
    } cases[] = {{"   ", "укажите название шаблона"},
                 {std::string(101, 'a'), "название шаблона не должно превышать 100 символов"},
                 {std::string(100, 'b'), ""},
                 {"  Приглашение  ", ""}};
    for (const auto& c : cases) {
        dialogs->calls.clear();
        dialogs->inputs = {c.name};
        app->_create_template();
        if (c.error.empty()) {
            EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"input"});
        } else {
            ASSERT_EQ(dialogs->kinds(), (std::vector<std::string>{"input", "error"}));
            EXPECT_EQ(dialogs->calls[1].text, "Не удалось сохранить шаблон:\n" + c.error);
        }
    }
    // Unlike the name, the text is stored exactly as typed, with its leading blanks and closing
    // line breaks.
    EXPECT_EQ(app->templates->get("Приглашение"), "  Привет, {имя}!\n\n");
    EXPECT_EQ(var(app->template_var), "Приглашение");
    // Of the four names tried, two were accepted.
    EXPECT_EQ(names().size(), 2u);
    EXPECT_EQ(message(), "  Привет, {имя}!\n\n");

    // The same name asks; No keeps the old text.
    type("другой");
    dialogs->calls.clear();
    // The name must already exist from the step above; only then does the second question appear.
    dialogs->inputs = {"Приглашение"};
    dialogs->yes_no = {false};
    app->_create_template();
    EXPECT_EQ(dialogs->kinds(), (std::vector<std::string>{"input", "yesno"}));
    EXPECT_EQ(dialogs->calls[1].text, "Шаблон с таким названием уже существует. Заменить его?");
    EXPECT_EQ(app->templates->get("Приглашение"), "  Привет, {имя}!\n\n");
    // A name that differs only in case asks nothing.
    dialogs->calls.clear();
    // Names are compared with regard to letter case, so this becomes a third template beside the
    // existing one.
    dialogs->inputs = {"приглашение"};
    app->_create_template();
    EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"input"});
    EXPECT_EQ(names().size(), 3u);
}

TEST_F(TemplatesTest, SaveLoadAndDelete) {
    // Save without a selection is a create.
    type("Текст один");
    dialogs->inputs = {"Первый"};
    app->_save_template();
    EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"input"});
    EXPECT_EQ(var(app->template_var), "Первый");

    type("Текст два " + EMOJI);
    dialogs->calls.clear();
    // With a template selected, saving overwrites it without asking for a name or for permission,
    // and confirms in an info box.
    app->_save_template();
    ASSERT_EQ(dialogs->kinds(), std::vector<std::string>{"info"});
    EXPECT_EQ(dialogs->calls[0].text, "Шаблон «Первый» сохранён.");
    EXPECT_EQ(app->templates->get("Первый"), "Текст два " + EMOJI);

    // A blank message on a selected template: the store refuses.
    type("   ");
    dialogs->calls.clear();
    app->_save_template();
    // An error from the store, not the warning that creating gives for a blank text: saving a
    // selected template leaves the check to the store. The stored text stays untouched.
    ASSERT_EQ(dialogs->kinds(), std::vector<std::string>{"error"});
    EXPECT_EQ(dialogs->calls[0].text, "Не удалось сохранить шаблон:\nтекст шаблона пуст");
    EXPECT_EQ(app->templates->get("Первый"), "Текст два " + EMOJI);

    // Picking the template loads it, also again after edits.
    type("правка");
    // The selection itself has not changed; the event alone has to reload the stored text over the
    // edit.
    tk().eval({"event", "generate", app->template_combo, "<<ComboboxSelected>>"});
    EXPECT_EQ(message(), "Текст два " + EMOJI);
    // Loading also updates the counter, although no key was released. "Текст два " has 10
    // characters, and the emoji counts as one more.
    EXPECT_EQ(var(app->message_counter), message_counter_text(11));

    // Delete asks, keeps the message, empties the picker.
    dialogs->calls.clear();
    dialogs->yes_no = {false};
    app->_delete_template();
    EXPECT_EQ(dialogs->calls[0].text, "Удалить шаблон «Первый»?");
    // get returns an optional value, so this tests that the entry exists, not that its text is
    // non-empty.
    EXPECT_TRUE(app->templates->get("Первый"));
    dialogs->yes_no = {true};
    app->_delete_template();
    EXPECT_FALSE(app->templates->get("Первый"));
    EXPECT_EQ(var(app->template_var), "");
    EXPECT_TRUE(names().empty());
    // Deleting removes the stored entry only; the text on screen remains and could be saved under
    // a new name.
    EXPECT_EQ(message(), "Текст два " + EMOJI);
    dialogs->calls.clear();
    app->_delete_template();
    EXPECT_EQ(dialogs->calls[0].text, "Выберите шаблон для удаления.");
    EXPECT_EQ(dialogs->calls[0].kind, "warning");
    // Templates work during a mailing as well.
    app->sending = true;
    dialogs->calls.clear();
    dialogs->inputs = {"Во время"};
    // Nothing is selected after the deletion, so this save is a create and uses the queued name.
    app->_save_template();
    EXPECT_TRUE(app->templates->get("Во время"));
}

TEST_F(TemplatesTest, StoredNamesReachTheWidgetAsValues) {
    // Names with brackets, an unmatched brace, a dollar sign and a closing backslash. Joined with
    // plain spaces they would not form a valid Tcl list of three elements, and the brackets would
    // be run as a command if evaluated.
    const std::string names_json = R"({"[exec touch x]": "a", "{": "b", "$x \\": "c"})";
    std::ofstream(app->storage_dir / "templates.json") << names_json;
    // The file is read when the window is opened, so the old window has to go first and a new one
    // be opened after the file is written.
    app.reset();
    open();
    EXPECT_EQ(names().size(), 3u);
    for (const auto& n : names()) EXPECT_TRUE(app->templates->get(n)) << n;
    // A relative path: an executed "touch x" would have left its file in the working directory.
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(TemplatesTest, CounterCountsCodePointsOnKeyRelease) {
    // Key events go to the focus window.
    ASSERT_TRUE(pump_until([&] { return tk().call_bool({"winfo", "viewable", app->message_text}); }));
    // The focus arrives through the X server: wait until it has.
    ASSERT_TRUE(pump_until([&] {
        // Requested again on every poll until Tk reports the field as focused; key events
        // generated earlier would go elsewhere.
        tk().eval({"focus", "-force", app->message_text});
        return tk().call({"focus"}) == app->message_text;
    }));
    type("");
    tk().eval({"event", "generate", app->message_text, "<KeyRelease>"});
    EXPECT_EQ(var(app->message_counter), "0 символов · примерно 1 SMS");
    // Lengths are in code points. The line breaks typed into the field count, the one that Tk adds
    // at the end does not, and a placeholder counts as written, so "{имя}" is 5.
    const std::pair<std::string, std::size_t> cases[] = {
        {std::string(70, 'a'), 70},
        {std::string(71, 'a'), 71},
        {"Привет", 6},
        {"\n\n\n", 3},
        {"{имя}", 5},
        {EMOJI + EMOJI + "a", 3},
        {[] {
             // 70 Cyrillic letters and one emoji are 71 characters and so just need a second part.
             // In bytes they would be 70 * 2 + 4 = 144.
             std::string s;
             for (int i = 0; i < 70; ++i) s += "Я";
             return s + EMOJI;
         }(),
         71},
    };
    for (const auto& [text, n] : cases) {
        type(text);
        tk().eval({"event", "generate", app->message_text, "<KeyRelease>"});
        EXPECT_EQ(var(app->message_counter), message_counter_text(n)) << text;
    }
    // A change without a key release leaves the line as it was.
    const std::string before = var(app->message_counter);
    // type sends no key event, so the counter must still show the length of the last case.
    type("совсем другой текст");
    EXPECT_EQ(var(app->message_counter), before);
}

TEST_F(TemplatesTest, FileSystemFailuresOnSaveAndDelete) {
    type("Старый текст");
    // A template has to be stored and selected before writing is blocked, otherwise the save below
    // would ask for a name instead.
    dialogs->inputs = {"Первый"};
    app->_create_template();
    ASSERT_EQ(var(app->template_var), "Первый");
    // The store writes through "templates.json.tmp": a folder there makes
    // every write fail.
    const fs::path tmp = app->storage_dir / "templates.json.tmp";
    // A folder cannot be opened as a file for writing, even with full rights, so the failure does
    // not depend on the user who runs the tests.
    fs::create_directory(tmp);

    dialogs->calls.clear();
    type("Новый текст");
    app->_save_template();
    ASSERT_EQ(dialogs->kinds(), std::vector<std::string>{"error"});
    EXPECT_EQ(dialogs->calls[0].title, APP_NAME);
    EXPECT_EQ(dialogs->calls[0].text.rfind("Не удалось сохранить шаблон:\n", 0), 0u) << dialogs->calls[0].text;
    // Longer than the fixed opening line, so some cause follows it; the wording comes from the
    // system and is not compared.
    EXPECT_GT(dialogs->calls[0].text.size(), std::string("Не удалось сохранить шаблон:\n").size());
    EXPECT_EQ(var(app->template_var), "Первый");

    dialogs->calls.clear();
    dialogs->yes_no = {true};
    app->_delete_template();
    // The question comes first and the attempt to delete only after "Yes", so the error is the
    // second call.
    ASSERT_EQ(dialogs->kinds(), (std::vector<std::string>{"yesno", "error"}));
    EXPECT_EQ(dialogs->calls[1].text.rfind("Не удалось удалить шаблон:\n", 0), 0u) << dialogs->calls[1].text;
    // The window changed nothing: still listed and selected, text on screen.
    EXPECT_EQ(names(), std::vector<std::string>{"Первый"});
    EXPECT_EQ(var(app->template_var), "Первый");
    EXPECT_EQ(message(), "Новый текст");

    // The cause removed: both work again.
    fs::remove(tmp);
    dialogs->calls.clear();
    // Saves the text still in the field under the template still selected, which works only
    // because the failed steps left both alone.
    app->_save_template();
    EXPECT_EQ(dialogs->calls.back().text, "Шаблон «Первый» сохранён.");
}

TEST_F(TemplatesTest, OperatorIsToldOnceWhereTheUnusableFileWent) {
    // JSON cut off in the middle of a string, as a half-written file would be.
    const std::string damaged = "{\"Встреча\": \"Ждём вас в 10:00\", \"Напомин";
    std::ofstream(app->storage_dir / "templates.json", std::ios::binary) << damaged;
    app.reset();
    open();
    EXPECT_TRUE(names().empty());
    // Start-up reports nothing and simply shows no templates. The operator hears of the damaged
    // file with the first change to the templates.
    EXPECT_TRUE(dialogs->calls.empty());

    type("Текст");
    dialogs->inputs = {"Первый"};
    app->_create_template();
    // The save itself succeeds, so the warning about the old file comes without any error before
    // it.
    ASSERT_EQ(dialogs->kinds(), (std::vector<std::string>{"input", "warning"}));
    EXPECT_EQ(dialogs->calls[1].title, APP_NAME);
    // The end of the new name is not known here, so the folder is searched by prefix. Exactly one
    // match is required: the file was set aside, and only once.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(app->storage_dir))
        if (entry.path().filename().string().rfind("templates.json.unusable-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(dialogs->calls[1].text,
              "Файл шаблонов не удалось прочитать при запуске программы. Чтобы его содержимое не пропало, "
              "файл сохранён под новым именем:\n" +
                  aside[0].string());
    // The full path is needed, because the operator has to find the file outside the program.
    EXPECT_TRUE(aside[0].is_absolute());
    std::ifstream in(aside[0], std::ios::binary);
    // Set aside byte for byte, so whatever can still be read from the old templates is kept.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
    EXPECT_EQ(names(), std::vector<std::string>{"Первый"});

    // Once: later creates, saves and deletes say nothing more.
    dialogs->calls.clear();
    // Creating, saving and deleting each change the file again, and each must show only its own
    // usual dialogs.
    dialogs->inputs = {"Второй"};
    app->_create_template();
    EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"input"});
    dialogs->calls.clear();
    app->_save_template();
    EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"info"});
    dialogs->calls.clear();
    dialogs->yes_no = {true};
    app->_delete_template();
    EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"yesno"});
}

TEST_F(TemplatesTest, OperatorIsToldWhereTheFileWentAlsoWhenTheSaveFails) {
    // Valid JSON of the wrong kind: an array instead of an object is treated as unusable, just
    // like a damaged file.
    std::ofstream(app->storage_dir / "templates.json") << "[\"not an object\"]";
    app.reset();
    open();
    // The move aside works; writing the new file does not.
    const fs::path tmp = app->storage_dir / "templates.json.tmp";
    // Must come after the window is open and before the first change, so that only the writing of
    // the new file fails.
    fs::create_directory(tmp);
    type("Текст");
    dialogs->inputs = {"Первый"};
    app->_create_template();
    // The error about the save comes first, then the warning about the old file. The operator
    // learns where it went even though nothing new was stored.
    ASSERT_EQ(dialogs->kinds(), (std::vector<std::string>{"input", "error", "warning"}));
    EXPECT_EQ(dialogs->calls[1].text.rfind("Не удалось сохранить шаблон:\n", 0), 0u) << dialogs->calls[1].text;
    const std::string lead = "Файл шаблонов не удалось прочитать при запуске программы.";
    EXPECT_EQ(dialogs->calls[2].text.rfind(lead, 0), 0u) << dialogs->calls[2].text;

    fs::remove(tmp);
    dialogs->calls.clear();
    // With the obstacle gone the save succeeds, and the warning does not return: it was already
    // given along with the failed attempt.
    dialogs->inputs = {"Второй"};
    app->_create_template();
    EXPECT_EQ(dialogs->kinds(), std::vector<std::string>{"input"});
}

}  // namespace
