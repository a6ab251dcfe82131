// The mailing tab: layout, recipient editing, templates, counter and
// personalisation.
#include <algorithm>
#include <set>

#include "sms_app/error_text.hpp"
#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/incoming.hpp"
#include "sms_app/pdu.hpp"

namespace sms_app {

using tk::list;

namespace {

// Builds the mailing tab, keeps the recipient list and its table in step, edits message templates
// and fills names into message text. The builder runs first: it stores the widget paths and Tcl
// variable names the other methods work with, and it needs the notebook and the template store to
// exist already. It also records each layout difference as a pair of commands, and the resize
// handler chooses which half to run. Table rows carry list positions as their ids, so a change of
// the list is followed by a full redraw. Methods that open a modal box look at the window's state
// again afterwards.
const char* const PLACEHOLDERS[] = {"{имя}", "{Имя}", "{name}", "{Name}"};

// The white space trimmed from names and tested in messages.
bool is_space_at(const std::string& s, std::size_t i, std::size_t& length) {
    // Tests the character that starts at byte `i`. On true, `length` is the number of bytes it
    // takes, so the caller can step over it; on false `length` is left as it was.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
        length = 1;
        return true;
    }
    static const char* const wide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80",
                                       "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                       "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                       "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                       "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const char* w : wide) {
        const std::size_t n = std::char_traits<char>::length(w);
        // `compare` looks at no more than `n` bytes and stops at the end of the string, so a
        // sequence cut short there does not match and nothing past the end is read.
        if (s.compare(i, n, w) == 0) {
            length = n;
            return true;
        }
    }
    return false;
}

}  // namespace

// Moves two byte offsets towards each other and copies what lies between them; white space inside
// the text stays. For a string of nothing but white space the first loop takes `begin` to the end,
// the second does not run, and the result is empty.
std::string strip_white_space(const std::string& s) {
    std::size_t begin = 0, n = 0;
    while (begin < s.size() && is_space_at(s, begin, n)) begin += n;
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The match must end exactly at `end`, so that a space followed by stray continuation
        // bytes is not taken for the last character. With "a", a plain space and a two-byte space,
        // `end` starts at 4: the wide space at 2 moves it to 2, the plain one moves it to 1, and
        // "a" stops the loop.
        if (is_space_at(s, start, n) && start + n == end) end = start;
        else break;
    }
    return s.substr(begin, end - begin);
}

// ---- counter and personalisation ----

std::string personalize_message(const std::string& text, const std::string& name) {
    // One pass is made for each placeholder, and each pass works on the result of the one before.
    // Text without placeholders comes back unchanged.
    std::string current = text;
    for (const char* placeholder : PLACEHOLDERS) {
        const std::string p = placeholder;
        std::string out;
        out.reserve(current.size());
        std::size_t from = 0;
        // The search runs over `current` while the name goes into `out`, so an inserted name is
        // not searched again in the same pass and the loop ends even if the name contains the
        // placeholder. In "Hi {name}!" the match is at 3, "Hi " and the name are written, and
        // `from` becomes 9.
        for (std::size_t at; (at = current.find(p, from)) != std::string::npos; from = at + p.size()) {
            out.append(current, from, at - from);
            out += name;
        }
        // Copies the rest after the last match, or the whole text when there was no match.
        out.append(current, from, std::string::npos);
        current = std::move(out);
    }
    return current;
}

std::string message_counter_text(std::size_t n) {
    // Up to 70 characters count as one SMS, an empty message included. Beyond that a part holds 67
    // and adding 66 rounds the division up: 71 gives 137 / 67 = 2, 134 still gives 2, and 135
    // gives 201 / 67 = 3.
    const std::size_t parts = n <= 70 ? 1 : (n + 66) / 67;
    return std::to_string(n) + " символов · примерно " + std::to_string(parts) + " SMS";
}

std::string import_summary(std::size_t files, std::size_t loaded, const std::vector<std::string>& errors) {
    std::string text = "Выбрано файлов: " + std::to_string(files) + ". Загружено уникальных получателей: " +
                       std::to_string(loaded) + ". Предыдущий список заменён.";
    if (!errors.empty()) {
        text += "\nПропущено строк: " + std::to_string(errors.size()) + ".\n\n";
        // The line above gives the full number of errors, but only the first ten are listed, which
        // keeps the box a readable size. With 25 errors it says 25 and shows 10.
        const std::size_t shown = std::min<std::size_t>(errors.size(), 10);
        for (std::size_t i = 0; i < shown; ++i) {
            if (i) text += "\n";
            text += errors[i];
        }
    }
    return text;
}

// A Tk text widget always ends with a newline of its own. "end-1c" leaves it out; otherwise an
// empty field would read as one character and saved templates would gain a line break.
std::string SmsApplication::_message_as_typed() {
    return tk->call({message_text, "get", "1.0", "end-1c"});
}

void SmsApplication::_update_message_counter() {
    // Counts code points and not bytes, so a Cyrillic letter is one character although it takes
    // two bytes in UTF-8. Placeholders are counted as typed, so a message with the name filled in
    // can be longer or shorter than shown.
    _set_var(message_counter, message_counter_text(tk::code_points(_message_as_typed())));
}

// ---- layout ----

void SmsApplication::_build_mailing_tab(const std::string& page) {
    // Creates the widgets in the full layout, which matches the initial false of _compact_layout,
    // then records the layout steps, and binds the resize handlers last.
    auto& t = *tk;
    const auto semibold = [](int size) { return list({"Segoe UI Semibold", size}); };

    // 1. Connection card.
    _mailing_page = page;
    const std::string connection = page + ".connection";
    _connection_card = connection;
    t.eval({"ttk::frame", connection, "-style", "Card.TFrame", "-padding", 14});
    t.eval({"pack", connection, "-fill", "x", "-pady", list({0, 10})});

    t.eval({"ttk::label", connection + ".ports_title", "-text", "USB-модемы / порты", "-style",
            "Card.TLabel", "-font", semibold(10)});
    t.eval({"grid", connection + ".ports_title", "-row", 0, "-column", 0, "-sticky", "w"});

    // Members such as port_var hold the name of a Tcl variable, not its value; connection_status,
    // recipient_count, message_counter and progress_text do too. Read and write them through _var
    // and _set_var.
    port_var = "sms_port_var";
    _set_var(port_var, "");
    port_combo = connection + ".port";
    t.eval({"ttk::combobox", port_combo, "-textvariable", port_var, "-state", "readonly", "-width", 48});
    t.eval({"grid", port_combo, "-row", 1, "-column", 0, "-sticky", "ew", "-pady", list({6, 0}), "-padx",
            list({0, 8})});
    t.eval({"bind", port_combo, "<<ComboboxSelected>>",
            _cmd("port_selection_changed", [this] { _port_selection_changed(); })});

    refresh_ports_button = connection + ".refresh";
    t.eval({"ttk::button", refresh_ports_button, "-text", "Обновить", "-command",
            _cmd("refresh_ports", [this] { _refresh_ports(); })});
    t.eval({"grid", refresh_ports_button, "-row", 1, "-column", 1, "-padx", 4, "-pady", list({6, 0})});

    t.eval({"ttk::label", connection + ".baud_title", "-text", "Скорость", "-style", "Card.TLabel"});
    t.eval({"grid", connection + ".baud_title", "-row", 0, "-column", 2, "-sticky", "w", "-padx", list({12, 0})});

    baud_var = "sms_baud_var";
    _set_var(baud_var, "115200");
    baud_combo = connection + ".baud";
    t.eval({"ttk::combobox", baud_combo, "-textvariable", baud_var, "-values",
            list({"9600", "19200", "57600", "115200"}), "-state", "readonly", "-width", 10});
    t.eval({"grid", baud_combo, "-row", 1, "-column", 2, "-padx", list({12, 8}), "-pady", list({6, 0})});

    connect_button = connection + ".connect";
    t.eval({"ttk::button", connect_button, "-text", "Подключить", "-style", "Accent.TButton", "-command",
            _cmd("toggle_connection", [this] { _toggle_connection(); })});
    t.eval({"grid", connect_button, "-row", 1, "-column", 3, "-padx", 4, "-pady", list({6, 0})});

    test_button = connection + ".test";
    t.eval({"ttk::button", test_button, "-text", "Проверить сигнал", "-command",
            _cmd("check_signal", [this] { _check_signal(); }), "-state", "disabled"});
    t.eval({"grid", test_button, "-row", 1, "-column", 4, "-padx", list({4, 0}), "-pady", list({6, 0})});

    connection_status = "sms_connection_status";
    _set_var(connection_status, "Модем не подключён");
    _connection_status_label = connection + ".status";
    t.eval({"ttk::label", _connection_status_label, "-textvariable", connection_status, "-style",
            "Card.TLabel", "-foreground", "#627D98"});
    t.eval({"grid", _connection_status_label, "-row", 2, "-column", 0, "-columnspan", 2, "-sticky", "w",
            "-pady", list({8, 0})});

    const std::string statistics = connection + ".statistics";
    t.eval({"ttk::frame", statistics, "-style", "Card.TFrame"});
    t.eval({"grid", statistics, "-row", 2, "-column", 2, "-columnspan", 3, "-sticky", "e", "-pady",
            list({8, 0})});
    stats_sent_var = "sms_stats_sent";
    stats_replied_var = "sms_stats_replied";
    stats_failed_var = "sms_stats_failed";
    _set_var(stats_sent_var, "Отправлено: 0");
    _set_var(stats_replied_var, "Ответили: 0");
    _set_var(stats_failed_var, "Ошибок: 0");
    t.eval({"ttk::label", statistics + ".title", "-text", "Последняя рассылка:", "-style", "Card.TLabel",
            "-foreground", "#627D98"});
    t.eval({"pack", statistics + ".title", "-side", "left", "-padx", list({0, 8})});
    t.eval({"ttk::label", statistics + ".sent", "-textvariable", stats_sent_var, "-style", "Stat.TLabel"});
    t.eval({"pack", statistics + ".sent", "-side", "left"});
    t.eval({"ttk::label", statistics + ".replied", "-textvariable", stats_replied_var, "-style", "Stat.TLabel"});
    t.eval({"pack", statistics + ".replied", "-side", "left", "-padx", 12});
    t.eval({"ttk::label", statistics + ".failed", "-textvariable", stats_failed_var, "-style", "Stat.TLabel"});
    t.eval({"pack", statistics + ".failed", "-side", "left"});

    network_warning_var = "sms_network_warning";
    _set_var(network_warning_var, "");
    network_warning_label = connection + ".warning";
    t.eval({"ttk::label", network_warning_label, "-textvariable", network_warning_var, "-style",
            "Card.TLabel", "-foreground", "#B54708", "-wraplength", 900});
    t.eval({"grid", network_warning_label, "-row", 3, "-column", 0, "-columnspan", 5, "-sticky", "w",
            "-pady", list({7, 0})});
    // "grid remove" hides the label but keeps its grid options, so it can come back later in the
    // same row without repeating them.
    t.eval({"grid", "remove", network_warning_label});
    // Only the first column has a weight, so the port list takes all the extra width and the other
    // controls keep theirs.
    t.eval({"grid", "columnconfigure", connection, 0, "-weight", 1});
    // The columns are laid out after the card's resize, when the toolkit is
    // idle: measure them then.
    const std::string wrap_status = _cmd("wrap_connection_status", [this] { _wrap_connection_status(); });
    // One layout pass can raise several <Configure> events on the card and the label. The flag
    // lets only one idle call wait at a time, and _wrap_connection_status clears it.
    const std::string wrap_later = _cmd("wrap_connection_status_later", [this, wrap_status] {
        if (_wrap_pending) return;
        _wrap_pending = true;
        tk->eval({"after", "idle", wrap_status});
    });
    t.eval({"bind", connection, "<Configure>", wrap_later});
    t.eval({"bind", _connection_status_label, "<Configure>", wrap_later});

    // 2. Lower area.
    const std::string content = page + ".content";
    t.eval({"ttk::frame", content});
    t.eval({"pack", content, "-fill", "both", "-expand", 1});
    const std::string left = content + ".left", right = content + ".right";
    t.eval({"ttk::frame", left, "-style", "Card.TFrame", "-padding", 14});
    t.eval({"ttk::frame", right, "-style", "Card.TFrame", "-padding", 14});
    // Both cards expand, so they share the spare width equally; their paddings of 5 meet as a gap
    // of 10 between them.
    t.eval({"pack", left, "-side", "left", "-fill", "both", "-expand", 1, "-padx", list({0, 5})});
    t.eval({"pack", right, "-side", "left", "-fill", "both", "-expand", 1, "-padx", list({5, 0})});

    // 3. Recipients card.
    const std::string row = left + ".row";
    t.eval({"ttk::frame", row, "-style", "Card.TFrame"});
    t.eval({"pack", row, "-fill", "x"});
    t.eval({"ttk::label", row + ".title", "-text", "Получатели", "-style", "Card.TLabel", "-font", semibold(10)});
    t.eval({"pack", row + ".title", "-side", "left"});
    t.eval({"ttk::button", row + ".import", "-text", "Импорт файлов", "-command",
            _cmd("import_file", [this] { _import_file(); })});
    t.eval({"pack", row + ".import", "-side", "right"});

    recipient_tree = left + ".tree";
    t.eval({"ttk::treeview", recipient_tree, "-columns", list({"phone", "name", "status", "confirmation"}),
            "-show", "headings", "-selectmode", "extended"});
    const struct {
        const char* id;
        const char* heading;
        int width;
        const char* anchor;
    } columns[] = {{"phone", "Телефон", 130, "w"},
                   {"name", "Имя получателя", 145, "w"},
                   {"status", "Статус", 110, "center"},
                   {"confirmation", "Ответ", 95, "center"}};
    for (const auto& c : columns) {
        t.eval({recipient_tree, "heading", c.id, "-text", c.heading});
        t.eval({recipient_tree, "column", c.id, "-width", c.width, "-anchor", c.anchor});
    }
    // Five rows asked for instead of the toolkit's ten: the table stretches
    // into all the room there is, but packed before its buttons it would
    // keep ten rows and cut them off on a low window.
    t.eval({recipient_tree, "configure", "-height", 5});
    t.eval({"pack", recipient_tree, "-fill", "both", "-expand", 1, "-pady", list({10, 8})});

    const std::string controls = left + ".controls";
    t.eval({"ttk::frame", controls, "-style", "Card.TFrame"});
    t.eval({"pack", controls, "-fill", "x"});
    t.eval({"ttk::button", controls + ".add", "-text", "Добавить номер", "-command",
            _cmd("add_number_dialog", [this] { _add_number_dialog(); })});
    t.eval({"pack", controls + ".add", "-side", "left"});
    t.eval({"ttk::button", controls + ".remove", "-text", "Удалить", "-command",
            _cmd("remove_selected", [this] { _remove_selected(); })});
    t.eval({"pack", controls + ".remove", "-side", "left", "-padx", 6});
    t.eval({"ttk::button", controls + ".clear", "-text", "Очистить", "-command",
            _cmd("clear_recipients", [this] { _clear_recipients(); })});
    t.eval({"pack", controls + ".clear", "-side", "left"});
    recipient_count = "sms_recipient_count";
    _set_var(recipient_count, "0 получателей");
    t.eval({"ttk::label", controls + ".count", "-textvariable", recipient_count, "-style", "Card.TLabel",
            "-foreground", "#627D98"});
    t.eval({"pack", controls + ".count", "-side", "right"});

    // 4. Message card.
    t.eval({"ttk::label", right + ".title", "-text", "Текст сообщения", "-style", "Card.TLabel", "-font",
            semibold(10)});
    t.eval({"pack", right + ".title", "-anchor", "w"});
    const std::string template_row = right + ".templates";
    t.eval({"ttk::frame", template_row, "-style", "Card.TFrame"});
    t.eval({"pack", template_row, "-fill", "x", "-pady", list({8, 0})});
    template_var = "sms_template_var";
    _set_var(template_var, "");
    template_combo = template_row + ".combo";
    // The names are read from the store once here; after a later change of the store
    // _refresh_template_names has to update the list.
    t.eval({"ttk::combobox", template_combo, "-textvariable", template_var, "-values",
            tk::list_of(templates->names()), "-state", "readonly", "-width", 20});
    t.eval({"pack", template_combo, "-side", "left", "-fill", "x", "-expand", 1});
    t.eval({"bind", template_combo, "<<ComboboxSelected>>",
            _cmd("load_selected_template", [this] { _load_selected_template(); })});
    const struct {
        const char* name;
        const char* text;
        void (SmsApplication::*fn)();
    } template_buttons[] = {{"create", "Создать", &SmsApplication::_create_template},
                            {"save", "Сохранить", &SmsApplication::_save_template},
                            {"delete", "Удалить", &SmsApplication::_delete_template}};
    for (const auto& b : template_buttons) {
        // The command outlives this loop and the local array, so it must capture a copy of the
        // member pointer and not a reference to the array's row.
        const auto fn = b.fn;
        t.eval({"ttk::button", template_row + "." + b.name, "-text", b.text, "-command",
                _cmd(std::string("template_") + b.name, [this, fn] { (this->*fn)(); })});
        t.eval({"pack", template_row + "." + b.name, "-side", "left", "-padx", list({6, 0})});
    }

    const std::string message_controls = right + ".controls";
    t.eval({"ttk::frame", message_controls, "-style", "Card.TFrame"});
    // Packed before the message field although it sits below it. The packer hands out room in
    // packing order, so on a low window the field shrinks and the send controls stay visible.
    t.eval({"pack", message_controls, "-side", "bottom", "-fill", "x"});

    message_text = right + ".message";
    t.eval({"text", message_text, "-height", 12, "-wrap", "word", "-relief", "solid", "-borderwidth", 1,
            "-font", list({"Segoe UI", 10}), "-padx", 10, "-pady", 8, "-undo", 1});
    t.eval({"pack", message_text, "-fill", "both", "-expand", 1, "-pady", list({10, 6})});
    // Text inserted by code raises no key event, so code that changes the field has to update the
    // counter itself, as _load_selected_template does.
    t.eval({"bind", message_text, "<KeyRelease>",
            _cmd("message_key_release", [this] { _update_message_counter(); })});

    // 5. Message controls.
    const std::string mc = message_controls;
    message_counter = "sms_message_counter";
    _set_var(message_counter, "0 символов");
    t.eval({"ttk::label", mc + ".counter", "-textvariable", message_counter, "-style", "Card.TLabel",
            "-foreground", "#627D98"});
    t.eval({"pack", mc + ".counter", "-anchor", "e"});
    t.eval({"ttk::label", mc + ".hint", "-text", "Используйте {имя}, чтобы подставить имя получателя из файла.",
            "-style", "Card.TLabel", "-foreground", "#627D98", "-wraplength", 420});
    t.eval({"pack", mc + ".hint", "-anchor", "w", "-pady", list({8, 6})});
    t.eval({"ttk::label", mc + ".mode_title", "-text", "Режим отправки", "-style", "Card.TLabel", "-font",
            semibold(9)});
    t.eval({"pack", mc + ".mode_title", "-anchor", "w"});
    const std::string mode_row = mc + ".mode";
    t.eval({"ttk::frame", mode_row, "-style", "Card.TFrame"});
    t.eval({"pack", mode_row, "-fill", "x", "-pady", list({2, 6})});
    confirmation_var = "sms_confirmation_var";
    _set_var(confirmation_var, "1");
    confirmation_check = mc + ".confirmation";
    t.eval({"ttk::checkbutton", confirmation_check, "-text", "Ожидать ответное SMS от получателей",
            "-variable", confirmation_var, "-style", "Card.TCheckbutton"});
    t.eval({"pack", confirmation_check, "-anchor", "w", "-pady", list({0, 8})});
    const std::string action_row = mc + ".actions";
    t.eval({"ttk::frame", action_row, "-style", "Card.TFrame"});
    t.eval({"pack", action_row, "-fill", "x"});
    progress = mc + ".progress";
    t.eval({"ttk::progressbar", progress, "-mode", "determinate"});
    t.eval({"pack", progress, "-fill", "x", "-pady", list({12, 4})});
    progress_text = "sms_progress_text";
    _set_var(progress_text, "Готово к работе");
    t.eval({"ttk::label", mc + ".progress_text", "-textvariable", progress_text, "-style", "Card.TLabel",
            "-foreground", "#627D98"});
    t.eval({"pack", mc + ".progress_text", "-anchor", "w"});
    // A child of the lower area, so that the compact layout can move it to
    // the recipients card.
    const std::string reply_card = content + ".reply";
    t.eval({"ttk::frame", reply_card, "-style", "Card.TFrame"});
    // Tk accepts as -in container only the widget's parent or a descendant of that parent. Both
    // this container and the recipients card are below `content`, so both layouts can hold the
    // card. Created after the two cards, it also stacks above them and is not hidden.
    t.eval({"pack", reply_card, "-in", mc, "-fill", "x", "-pady", list({12, 0})});

    // 6. Send mode.
    send_mode_var = "sms_send_mode_var";
    _set_var(send_mode_var, "distributed");
    // The order counts: the first button is also the one the compact layout puts the mode caption
    // in front of.
    send_mode_buttons = {mode_row + ".distributed", mode_row + ".all_modems"};
    t.eval({"ttk::radiobutton", send_mode_buttons[0], "-text", "Дублирующий", "-value", "distributed",
            "-variable", send_mode_var, "-style", "Card.TRadiobutton"});
    t.eval({"ttk::radiobutton", send_mode_buttons[1], "-text", "Параллельный", "-value", "all_modems",
            "-variable", send_mode_var, "-style", "Card.TRadiobutton"});
    t.eval({"pack", send_mode_buttons[0], "-side", "left"});
    t.eval({"pack", send_mode_buttons[1], "-side", "left", "-padx", list({10, 0})});
    // A ToolTip holds a reference to the interpreter. The class declares `tk` before this vector,
    // so as members the tooltips are destroyed first.
    send_mode_tooltips.clear();
    send_mode_tooltips.push_back(std::make_unique<ToolTip>(
        t, send_mode_buttons[0],
        "Список получателей распределяется между подключёнными модемами. Каждый номер получит одно SMS — с одного из модемов."));
    send_mode_tooltips.push_back(std::make_unique<ToolTip>(
        t, send_mode_buttons[1],
        "Каждый подключённый модем отправит SMS каждому получателю. Например, при двух модемах каждый номер получит два одинаковых сообщения."));

    // 7. Action row.
    send_button = action_row + ".send";
    t.eval({"ttk::button", send_button, "-text", "Начать рассылку", "-style", "Accent.TButton", "-command",
            _cmd("start_sending", [this] { _start_sending(); })});
    t.eval({"pack", send_button, "-side", "left"});
    cancel_button = action_row + ".cancel";
    t.eval({"ttk::button", cancel_button, "-text", "Остановить", "-command",
            _cmd("cancel_sending", [this] { _cancel_sending(); }), "-state", "disabled"});
    t.eval({"pack", cancel_button, "-side", "left", "-padx", 8});

    // 8. Reply card.
    reply_count_var = "sms_reply_count";
    _set_var(reply_count_var, "Ответы получателей");
    t.eval({"ttk::label", reply_card + ".count", "-textvariable", reply_count_var, "-style", "Card.TLabel",
            "-font", semibold(10)});
    t.eval({"pack", reply_card + ".count", "-anchor", "w"});
    reply_progress_bar = reply_card + ".bar";
    t.eval({"ttk::progressbar", reply_progress_bar, "-mode", "determinate", "-style",
            "Reply.Horizontal.TProgressbar"});
    t.eval({"pack", reply_progress_bar, "-fill", "x", "-pady", list({6, 4})});
    reply_timer_var = "sms_reply_timer";
    _set_var(reply_timer_var, "");
    t.eval({"ttk::label", reply_card + ".timer", "-textvariable", reply_timer_var, "-style", "Card.TLabel",
            "-foreground", "#627D98", "-wraplength", 440});
    t.eval({"pack", reply_card + ".timer", "-anchor", "w"});

    // The compact layout: what changes from the full one.
    const auto step = [this](std::initializer_list<tk::Arg> full, std::initializer_list<tk::Arg> compact) {
        // Copies both commands into lists that outlive the call, because the initializer lists do
        // not. The two halves of a step must set the same options: one named in only one half
        // would keep its value after the switch back.
        LayoutStep s;
        for (const auto& a : full) s.full.push_back(a.obj);
        for (const auto& a : compact) s.compact.push_back(a.obj);
        _layout_steps.push_back(std::move(s));
    };
    // The shell is found through the notebook, which must therefore exist by now. The footer is
    // only named here; its command runs when the layout is switched.
    const std::string shell = t.call({"winfo", "parent", notebook});
    step({shell, "configure", "-padding", list({24, 18})}, {shell, "configure", "-padding", list({24, 8})});
    step({"pack", "configure", shell + ".footer", "-pady", list({7, 0})},
         {"pack", "configure", shell + ".footer", "-pady", list({3, 0})});
    step({connection, "configure", "-padding", 14}, {connection, "configure", "-padding", list({14, 8})});
    step({"pack", "configure", connection, "-pady", list({0, 10})},
         {"pack", "configure", connection, "-pady", list({0, 6})});
    // Naming only -pady leaves the row, column and other grid options of these widgets as they
    // are.
    for (const std::string& w : {port_combo, refresh_ports_button, baud_combo, connect_button, test_button})
        step({"grid", "configure", w, "-pady", list({6, 0})}, {"grid", "configure", w, "-pady", list({3, 0})});
    for (const std::string& w : {_connection_status_label, statistics})
        step({"grid", "configure", w, "-pady", list({8, 0})}, {"grid", "configure", w, "-pady", list({4, 0})});
    for (const std::string& card : {left, right})
        step({card, "configure", "-padding", 14}, {card, "configure", "-padding", list({14, 8})});
    step({"pack", "configure", recipient_tree, "-pady", list({10, 8})},
         {"pack", "configure", recipient_tree, "-pady", list({6, 4})});
    step({"pack", "configure", template_row, "-pady", list({8, 0})},
         {"pack", "configure", template_row, "-pady", list({4, 0})});
    step({"pack", "configure", message_text, "-pady", list({10, 6})},
         {"pack", "configure", message_text, "-pady", list({6, 4})});
    step({message_text, "configure", "-pady", 8}, {message_text, "configure", "-pady", 4});
    step({"pack", "configure", mc + ".hint", "-pady", list({8, 6})},
         {"pack", "configure", mc + ".hint", "-pady", list({2, 2})});
    // The caption moves between two containers: above the mode row in the full layout, and to the
    // left of the buttons inside that row in the compact one. The full half sets -padx 0 to undo
    // the gap of 10 that the compact half adds.
    step({"pack", mc + ".mode_title", "-in", mc, "-before", mode_row, "-side", "top", "-anchor", "w", "-padx", 0},
         {"pack", mc + ".mode_title", "-in", mode_row, "-before", send_mode_buttons[0], "-side", "left", "-anchor",
          "w", "-padx", list({0, 10})});
    // The caption was created before the row that now holds it.
    step({"raise", mc + ".mode_title"}, {"raise", mc + ".mode_title"});
    step({"pack", "configure", mode_row, "-pady", list({2, 6})},
         {"pack", "configure", mode_row, "-pady", list({0, 2})});
    step({"pack", "configure", confirmation_check, "-pady", list({0, 8})},
         {"pack", "configure", confirmation_check, "-pady", list({0, 4})});
    step({"pack", "configure", progress, "-pady", list({12, 4})},
         {"pack", "configure", progress, "-pady", list({6, 2})});
    // In the full layout the card returns to its place right after the progress line. In the
    // compact one it is packed last at the bottom of the recipients card, under the buttons, which
    // frees its height for the message field.
    step({"pack", reply_card, "-in", mc, "-after", mc + ".progress_text", "-side", "top", "-fill", "x", "-pady",
          list({12, 0})},
         {"pack", reply_card, "-in", left, "-side", "bottom", "-fill", "x", "-pady", list({6, 0})});
    step({"pack", "configure", reply_progress_bar, "-pady", list({6, 4})},
         {"pack", "configure", reply_progress_bar, "-pady", list({2, 2})});
    const std::string fit = _cmd("fit_mailing_tab", [this] { _fit_mailing_tab(); });
    // The field is watched as well as the page: when the warning line appears, the connection card
    // grows and the field shrinks while the page keeps its size.
    t.eval({"bind", page, "<Configure>", fit});
    t.eval({"bind", message_text, "<Configure>", fit});
}

long long SmsApplication::_four_line_height() {
    auto& t = *tk;
    // The font is asked for its line spacing, so the result follows the display's scaling and
    // whatever font Tk really uses.
    const long long line = t.call_int({"font", "metrics", t.eval({message_text, "cget", "-font"}), "-linespace"});
    const long long frame = t.call_int({message_text, "cget", "-pady"}) +
                            t.call_int({message_text, "cget", "-borderwidth"}) +
                            t.call_int({message_text, "cget", "-highlightthickness"});
    // The frame counts twice, for the top and the bottom. With a line spacing of 16, a padding of
    // 8, a border of 1 and no highlight this gives 4 * 16 + 2 * 9 = 82 pixels.
    return 4 * line + 2 * frame;
}

// Decides by different measures in each direction. In the full layout it compares the page's
// height with what the page needs; in the compact one the requested sizes describe the compact
// page, so it compares the window with the height remembered when the full layout stopped fitting.
void SmsApplication::_fit_mailing_tab() {
    auto& t = *tk;
    // Sizes mean nothing while the window is hidden or another tab is shown.
    if (t.call({"wm", "state", "."}) != "normal" || !t.call_bool({"winfo", "ismapped", _mailing_page})) return;
    const long long window_height = t.call_int({"winfo", "height", "."});
    // Tk reports a height of 1 for a window that has not been laid out yet.
    if (window_height <= 1) return;
    if (!_compact_layout) {
        // The message field is the part that yields: the page needs its
        // requested height less what the field asks beyond four lines.
        const long long page_height = t.call_int({"winfo", "height", _mailing_page});
        // For example, a page asking for 800 with a field asking for 260 and four lines taking 82
        // needs 800 - 260 + 82 = 622.
        const long long needed = t.call_int({"winfo", "reqheight", _mailing_page}) -
                                 t.call_int({"winfo", "reqheight", message_text}) + _four_line_height();
        if (page_height < needed) {
            // The page lacks `needed - page_height`, and the window must grow by as much. With a
            // window of 700, a page of 560 and a need of 600, the remembered height is 740. It has
            // to be worked out before the switch, which changes the sizes it is made from.
            _full_layout_height = window_height + needed - page_height;
            _set_compact_layout(true);
        }
    } else if (window_height >= _full_layout_height) {
        // At exactly the remembered height the page gets just what it needs, and the test above
        // asks for less than that, so the layout does not flip straight back.
        _set_compact_layout(false);
    }
}

void SmsApplication::_set_compact_layout(bool compact) {
    // Set before the commands run: they change sizes, and the <Configure> handlers that follow
    // must already see the new layout.
    _compact_layout = compact;
    // Steps run in the order they were recorded, in both directions.
    for (const auto& s : _layout_steps) tk->eval(compact ? s.compact : s.full);
    // The warning keeps its remembered place while hidden: change the
    // remembered spacing without showing it.
    const bool shown = !tk->call({"grid", "info", network_warning_label}).empty();
    // Configuring a removed widget puts it back into the grid, so the state is noted beforehand
    // and a hidden label is removed again right after.
    tk->eval({"grid", "configure", network_warning_label, "-pady", compact ? list({3, 0}) : list({7, 0})});
    if (!shown) tk->eval({"grid", "remove", network_warning_label});
}

void SmsApplication::_wrap_connection_status() {
    auto& t = *tk;
    // Cleared before the early returns below; left set, it would stop all later measurements from
    // being queued.
    _wrap_pending = false;
    // The line spans the first two columns; the statistics hold the others.
    const auto box = t.call_list({"grid", "bbox", _connection_card, 0, 0, 1, 0});
    // "grid bbox" answers with x, y, width and height, so the third number is the width of columns
    // 0 and 1 together.
    if (box.size() != 4) return;
    // Less the label's own border and padding (4 pixels in "clam"), with
    // some room to spare.
    const long long width = std::stoll(box[2]) - 8;
    // Before the card is laid out the columns can have no width, which would give -8 here.
    if (width <= 0) return;
    // A new wrap length can resize the label, and that raises <Configure> and queues this method
    // again. Setting it only when it differs ends the cycle: the next call finds the same width
    // and does nothing.
    if (t.call({_connection_status_label, "cget", "-wraplength"}) != std::to_string(width))
        t.eval({_connection_status_label, "configure", "-wraplength", width});
}

// ---- recipients ----

RecipientList& RecipientList::operator=(std::vector<Recipient> items) {
    // The index holds positions in the old list, so it goes together with that list.
    _first_by_key.reset();
    _items = std::move(items);
    return *this;
}

Recipient& RecipientList::operator[](std::size_t index) {
    // The caller can still write through the returned reference after this reset, so it must not
    // be kept across a call of first_with_key. A list that is not const picks this overload even
    // for reading; use std::as_const to read without losing the index.
    _first_by_key.reset();
    return _items[index];
}

void RecipientList::clear() {
    _first_by_key.reset();
    _items.clear();
}

void RecipientList::shrink_to_fit() {
    _first_by_key.reset();
    _items.shrink_to_fit();
}

void RecipientList::set_outcome(std::size_t index, std::string status, std::string confirmation) {
    // `at` throws std::out_of_range for a position outside the list, where operator[] would be
    // undefined behaviour.
    Recipient& r = _items.at(index);
    r.status = std::move(status);
    r.confirmation = std::move(confirmation);
}

void RecipientList::set_confirmation(std::size_t index, std::string confirmation) {
    _items.at(index).confirmation = std::move(confirmation);
}

std::optional<std::size_t> RecipientList::first_with_key(const std::string& key) const {
    // The first lookup after a change walks the whole list once; later ones are single hash
    // lookups until the index is dropped again.
    if (!_first_by_key) {
        std::unordered_map<std::string, std::size_t> index;
        index.reserve(_items.size());
        // try_emplace keeps the first position of a key that comes again.
        for (std::size_t i = 0; i < _items.size(); ++i) index.try_emplace(phone_key(_items[i].phone), i);
        // The index is stored only when complete, so an exception while it is being built leaves
        // none instead of a partial one. For phones with the keys A, B, A it holds A at 0 and B at
        // 1, and a lookup of A gives 0.
        _first_by_key = std::move(index);
    }
    const auto found = _first_by_key->find(key);
    if (found == _first_by_key->end()) return std::nullopt;
    return found->second;
}

void SmsApplication::_import_file() {
    if (sending) return;
    // Tk's chooser on Linux matches patterns letter case and all, while the
    // import reads extensions in any case: list the capital forms that older
    // Windows programs write too.
    const auto paths = dialogs->open_files("Импорт получателей",
                                           {{"Таблицы", {"*.csv", "*.CSV", "*.xlsx", "*.XLSX", "*.xlsm", "*.XLSM"}},
                                            {"CSV", {"*.csv", "*.CSV"}},
                                            {"Excel", {"*.xlsx", "*.XLSX", "*.xlsm", "*.XLSM"}}},
                                           ".");
    // A cancelled chooser must leave here, before the current list is thrown away below.
    if (paths.empty()) return;
    if (sending || closing || _destroyed) return;  // the chooser is modal; look again
    // The old list is replaced whatever the files hold: let it and its rows
    // go before the new list is read, so the two never sit in memory together.
    recipients.clear();
    // `clear` keeps the vector's capacity; this asks for the memory itself to be given back.
    recipients.shrink_to_fit();
    tk->eval({recipient_tree, "delete", tk->eval({recipient_tree, "children", ""})});
    RecipientImport result = load_recipient_files(paths);
    // Only the recipients are moved out of the result; its errors are still needed for the
    // summary.
    recipients = std::move(result.recipients);
    _render_recipients();
    _show(MessageKind::info, import_summary(paths.size(), recipients.size(), result.errors));
}

void SmsApplication::_add_number_dialog() {
    if (sending) return;
    auto& t = *tk;
    // _add_dialog keeps its path after the dialog is closed, so Tk is asked whether the window
    // still exists. A second press while it is open does nothing, since creating the same path
    // twice is an error in Tk.
    if (!_add_dialog.empty() && t.call_bool({"winfo", "exists", _add_dialog})) return;
    const std::string d = ".add_recipient";
    _add_dialog = d;
    t.eval({"toplevel", d});
    t.eval({"wm", "title", d, "Добавить получателя"});
    t.eval({"wm", "resizable", d, 0, 0});
    t.eval({"wm", "transient", d, "."});
    // The grab sends mouse and keyboard input to this dialog, so the main window's controls cannot
    // be used while it is open.
    t.eval({"grab", "set", d});
    const std::string f = d + ".body";
    t.eval({"ttk::frame", f, "-padding", 18});
    t.eval({"pack", f, "-fill", "both", "-expand", 1});
    t.eval({"ttk::label", f + ".phone_title", "-text", "Телефон"});
    t.eval({"grid", f + ".phone_title", "-row", 0, "-column", 0, "-sticky", "w"});
    t.eval({"ttk::entry", f + ".phone", "-width", 32});
    t.eval({"grid", f + ".phone", "-row", 1, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady",
            list({4, 10})});
    t.eval({"ttk::label", f + ".name_title", "-text", "Имя получателя (необязательно)"});
    t.eval({"grid", f + ".name_title", "-row", 2, "-column", 0, "-sticky", "w"});
    t.eval({"ttk::entry", f + ".name", "-width", 48});
    t.eval({"grid", f + ".name", "-row", 3, "-column", 0, "-columnspan", 2, "-sticky", "ew", "-pady",
            list({4, 12})});
    t.eval({"ttk::button", f + ".add", "-text", "Добавить", "-style", "Accent.TButton", "-command",
            _cmd("add_number_confirmed", [this] { _add_number_confirmed(); })});
    t.eval({"grid", f + ".add", "-row", 4, "-column", 0, "-sticky", "w"});
    // The cancel button and the window's close button share this command, so both ways out behave
    // alike.
    const std::string cancel = _cmd("add_number_cancel", [this] {
        if (tk->call_bool({"winfo", "exists", _add_dialog})) tk->eval({"destroy", _add_dialog});
    });
    t.eval({"ttk::button", f + ".cancel", "-text", "Отмена", "-command", cancel});
    t.eval({"grid", f + ".cancel", "-row", 4, "-column", 1, "-sticky", "e"});
    t.eval({"wm", "protocol", d, "WM_DELETE_WINDOW", cancel});
    t.eval({"focus", f + ".phone"});
}

void SmsApplication::_add_number_confirmed() {
    const std::string d = _add_dialog;
    if (d.empty() || !tk->call_bool({"winfo", "exists", d})) return;
    const std::string typed = tk->call({d + ".body.phone", "get"});
    std::string phone;
    try {
        phone = normalize_phone(typed);
    } catch (const std::exception& e) {
        // The box belongs to the dialog, which stays open with the typed text so that the number
        // can be corrected.
        _show(MessageKind::warning, error_text(e), d);
        return;
    }
    const std::string name = strip_white_space(tk->call({d + ".body.name", "get"}));
    recipients.emplace_back(phone, name);
    _render_recipients();
    // Closed only after the recipient was added; both fields have been read by then and go away
    // with the window.
    tk->eval({"destroy", d});
}

// Rebuilds the whole table from the list. It must run after each change of length or order,
// because the row ids are list positions and _remove_selected turns them back into indexes.
void SmsApplication::_render_recipients() {
    auto& t = *tk;
    t.eval({recipient_tree, "delete", t.eval({recipient_tree, "children", ""})});
    const tk::Obj insert = tk::Obj::text("insert"), empty = tk::Obj::text(""), end = tk::Obj::text("end"),
                  id_option = tk::Obj::text("-id"), values_option = tk::Obj::text("-values"),
                  tree = tk::Obj::text(recipient_tree);
    // The same eight words are refilled for each row, which saves a new vector per recipient in a
    // long list.
    std::vector<tk::Obj> words(8);
    // Most rows share their status and confirmation texts: share the objects.
    std::string status_text, confirmation_text;
    tk::Obj status_obj, confirmation_obj;
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        // Reads through the const overload; the other one would drop the key index for each row.
        const Recipient& r = std::as_const(recipients)[i];
        // A text object is made only when the status differs from the row before, so a run of
        // equal rows shares one. The null test covers the first row, whose status may be empty and
        // so equal to the still empty status_text.
        if (!status_obj || r.status != status_text) status_text = r.status, status_obj = tk::Obj::text(r.status);
        if (!confirmation_obj || r.confirmation != confirmation_text)
            confirmation_text = r.confirmation, confirmation_obj = tk::Obj::text(r.confirmation);
        words[0] = tree;
        words[1] = insert;
        words[2] = empty;
        words[3] = end;
        words[4] = id_option;
        // The id is the position: the third recipient gets the id "2".
        words[5] = tk::Obj::text(std::to_string(i));
        words[6] = values_option;
        words[7] = tk::Obj::list({tk::Obj::text(r.phone), tk::Obj::text(r.name), status_obj, confirmation_obj});
        t.eval(words);
    }
    _set_var(recipient_count, std::to_string(recipients.size()) + " получателей");
}

void SmsApplication::_remove_selected() {
    if (sending) return;
    std::set<std::size_t> selected;
    for (const auto& id : tk->call_list({recipient_tree, "selection"})) {
        try {
            // Ids set by _render_recipients are plain numbers; one that does not parse is skipped
            // and the rest of the selection still counts.
            selected.insert(static_cast<std::size_t>(std::stoull(id)));
        } catch (const std::exception&) {
        }
    }
    std::vector<Recipient> kept;
    kept.reserve(recipients.size());
    for (std::size_t i = 0; i < recipients.size(); ++i)
        if (!selected.count(i)) kept.push_back(std::move(recipients[i]));
    // The loop above moved the kept records out of the list, so it must be replaced at once. With
    // rows 0 to 3 and row 1 selected, the old 0, 2 and 3 become 0, 1 and 2, and the redraw gives
    // them their new ids.
    recipients = std::move(kept);
    _render_recipients();
}

void SmsApplication::_clear_recipients() {
    if (sending) return;
    // An empty list is left alone without asking a pointless question.
    if (recipients.empty()) return;
    if (!_ask("Очистить весь список получателей?")) return;
    if (sending || _destroyed) return;  // the question was modal
    recipients.clear();
    _render_recipients();
}

// ---- templates ----

namespace {

const char* const SET_ASIDE_NOTE =
    "Файл шаблонов не удалось прочитать при запуске программы. Чтобы его содержимое не пропало, "
    "файл сохранён под новым именем:\n";

// The first write moves a templates file that could not be loaded aside:
// the operator hears once where it went. That write is always a create: an
// unusable file gives an empty store, so nothing can be selected to save or
// delete before it.
void tell_set_aside(SmsApplication& app) {
    // The boxes shown before this call are modal, so the window may have been destroyed meanwhile
    // and its interpreter must not be used.
    if (app.destroyed()) return;
    if (const auto moved = app.templates->take_set_aside())
        app._show(MessageKind::warning, SET_ASIDE_NOTE + moved->string());
}

}  // namespace

void SmsApplication::_refresh_template_names(const std::string& selected) {
    const auto names = templates->names();
    tk->eval({template_combo, "configure", "-values", tk::list_of(names)});
    // A name the store does not hold clears the selection, so the box does not show a template
    // that is gone. With no argument the selection is cleared too, unless a template has an empty
    // name.
    const bool listed = std::find(names.begin(), names.end(), selected) != names.end();
    _set_var(template_var, listed ? selected : "");
}

void SmsApplication::_load_selected_template() {
    const auto text = templates->get(_var(template_var));
    // With no stored text under the selected name the message field keeps what was typed.
    if (!text) return;
    tk->eval({message_text, "delete", "1.0", "end"});
    tk->eval({message_text, "insert", "1.0", *text});
    _update_message_counter();
}

void SmsApplication::_create_template() {
    // The text is read before any question is asked, so the template holds what was in the field
    // when the button was pressed.
    const std::string text = _message_as_typed();
    if (strip_white_space(text).empty()) {
        _show(MessageKind::warning, "Сначала введите текст шаблона.");
        return;
    }
    const auto answer = dialogs->ask_string("Новый шаблон", "Название шаблона:", ".");
    if (!answer || answer->empty() || _destroyed) return;
    const std::string name = strip_white_space(*answer);
    if (templates->get(name)) {
        // _destroyed is tested after the answer, because the window can go away while the box is
        // open.
        if (!_ask("Шаблон с таким названием уже существует. Заменить его?") || _destroyed) return;
    }
    try {
        templates->save(name, text);
    } catch (const std::exception& e) {
        _show(MessageKind::error, "Не удалось сохранить шаблон:\n" + error_text(e));
        // The note is due after a failed write as well: the old file may already have been moved
        // before the write went wrong.
        tell_set_aside(*this);
        return;
    }
    // Selects the new template, so that the next press of the save button writes to it without
    // asking for a name.
    _refresh_template_names(name);
    tell_set_aside(*this);
}

void SmsApplication::_save_template() {
    const std::string name = _var(template_var);
    // With nothing selected there is no name to save under, so the operator is asked for one as
    // for a new template.
    if (name.empty()) {
        _create_template();
        return;
    }
    try {
        templates->save(name, _message_as_typed());
    } catch (const std::exception& e) {
        _show(MessageKind::error, "Не удалось сохранить шаблон:\n" + error_text(e));
        return;
    }
    // The name was already in the list, so the combo box needs no refresh.
    _show(MessageKind::info, "Шаблон «" + name + "» сохранён.");
}

void SmsApplication::_delete_template() {
    const std::string name = _var(template_var);
    if (name.empty()) {
        _show(MessageKind::warning, "Выберите шаблон для удаления.");
        return;
    }
    // The question comes before the store is touched; a refusal, or a window closed during it,
    // changes nothing.
    if (!_ask("Удалить шаблон «" + name + "»?") || _destroyed) return;
    try {
        templates->delete_(name);
    } catch (const std::filesystem::filesystem_error& e) {
        _show(MessageKind::error, "Не удалось удалить шаблон:\n" + error_text(e));
        return;
    }
    // Called without a name, this clears the selection; the message field keeps its text, so a
    // deleted template can still be saved again under a new name.
    _refresh_template_names();
}

}  // namespace sms_app
