// The journal tab: the newest journal rows and their export.
#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"

namespace sms_app {

using tk::list;

// Shows the journal's recent entries in a twelve-column table and writes the journal to a CSV file
// the operator picks. The builder must run first, because it stores in log_tree the path that
// _refresh_log clears and fills. Cells are matched to columns by position, so the column order
// here and the value order in _refresh_log have to change together.
void SmsApplication::_build_log_tab(const std::string& page) {
    auto& t = *tk;
    const std::string toolbar = page + ".toolbar";
    t.eval({"ttk::frame", toolbar});
    t.eval({"pack", toolbar, "-fill", "x", "-pady", list({0, 8})});
    t.eval({"ttk::button", toolbar + ".refresh", "-text", "Обновить", "-command",
            _cmd("refresh_log", [this] { _refresh_log(); })});
    t.eval({"pack", toolbar + ".refresh", "-side", "left"});
    t.eval({"ttk::button", toolbar + ".export", "-text", "Экспорт CSV", "-command",
            _cmd("export_log", [this] { _export_log(); })});
    t.eval({"pack", toolbar + ".export", "-side", "left", "-padx", 8});
    const std::vector<TableColumn> columns = {
        {"date", "Дата", 150},
        {"name", "Имя", 130},
        {"phone", "Телефон", 115},
        {"status", "Отправка", 80},
        {"confirmation", "Подтверждение", 110},
        {"reply", "Текст ответа", 180},
        {"reply_at", "Дата ответа", 150},
        {"elapsed", "Время до ответа", 130},
        {"parts", "Частей", 55},
        {"modem", "Модем", 90},
        {"message", "Сообщение", 240},
        {"error", "Ошибка", 200},
    };
    log_tree = _build_scrolled_table(page + ".table", columns);
}

void SmsApplication::_refresh_log() {
    auto& t = *tk;
    // The children of the root item "" are the top-level rows, so one command empties the table;
    // on an empty table the list is empty and nothing is deleted.
    t.eval({log_tree, "delete", t.eval({log_tree, "children", ""})});
    // Words that are the same for each row are made once, outside the loop.
    const tk::Obj tree = tk::Obj::text(log_tree), insert = tk::Obj::text("insert"), empty = tk::Obj::text(""),
                  end = tk::Obj::text("end"), values = tk::Obj::text("-values");
    for (const LogEntry& e : journal->recent()) {
        t.eval(std::vector<tk::Obj>{
            tree, insert, empty, end, values,
            tk::list_of({report_datetime(e.created_at()), e.name(), e.phone(), e.status(), e.confirmation(),
                         e.reply_text(), report_datetime(e.reply_at()), reply_elapsed(e.created_at(), e.reply_at()),
                         std::to_string(e.parts()), e.modem(), e.message(), e.error()})});
    }
}

void SmsApplication::_export_log() {
    const std::string path = dialogs->save_file("Экспорт журнала", {{"CSV", {"*.csv"}}}, ".csv", ".");
    if (path.empty()) return;
    try {
        // The success box is reached only when the export did not throw; a failure is shown with
        // its cause and the window carries on.
        journal->export_csv(path);
        _show(MessageKind::info, "Журнал экспортирован.");
    } catch (const std::exception& e) {
        _show(MessageKind::error, std::string("Не удалось экспортировать журнал:\n") + error_text(e));
    }
}

}  // namespace sms_app
