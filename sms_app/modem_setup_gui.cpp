// The network setup dialog: window, busy state and closing; the scan and
// apply workers; and the pump that shows what the workers report.
#include "sms_app/modem_setup_gui.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include "sms_app/gui.hpp"

namespace sms_app {

using tk::list;

namespace {

// Pump period, and how often and how long the grab is tried again while the
// window manager has not yet shown the dialog.
constexpr int DRAIN_MS = 100;
// One try each 25 ms, at most 400 tries: the last falls 399 waits after the first, just under 10
// seconds, and then the dialog goes on without a grab.
constexpr int GRAB_RETRY_MS = 25;
constexpr int GRAB_ATTEMPTS = 400;

constexpr const char* SCAN_NOTE = "Проверяем USB-адаптеры и доступность модемов. Настройки пока не меняются…";
constexpr const char* APPLY_NOTE = "Повторная проверка устройства и свободного адреса…";

constexpr const char* NO_MODEM_NOTE =
    "Huawei USB-модемы не найдены в системе. Подключите модем, дождитесь его обнаружения и нажмите «Проверить "
    "снова».";
constexpr const char* ALL_READY_NOTE =
    "Все {n} модема доступны по разным адресам. Перенастройка не требуется. Закройте мастер и подключите каждый "
    "модем на вкладке «Рассылка».";
// {n} is the number of adapters the system lists and {m} the number of modem URLs that were found:
// three adapters behind one shared address give 3 and 1.
constexpr const char* CONFLICT_NOTE =
    "В системе USB-модемов: {n}, доступных адресов: {m}. Возможен конфликт одинаковых адресов или проблема "
    "DHCP.\n\nОставьте подключённым только один Huawei, остальные временно извлеките из USB. Подождите около 20 "
    "секунд и нажмите «Проверить снова». После его настройки подключите остальные модемы и повторите проверку. "
    "Интернет и VPN программа не отключает.";
constexpr const char* UNREACHABLE_NOTE =
    "В системе один Huawei, но он пока недоступен. Переподключите его, подождите около 20 секунд и нажмите "
    "«Проверить снова». Если адрес не появляется, проверьте драйвер или обратитесь за помощью. Настройки не "
    "изменены.";
constexpr const char* ALREADY_MOVED_NOTE =
    "Этот модем уже доступен по ранее выбранному адресу. Подключите остальные Huawei и нажмите «Проверить "
    "снова», чтобы проверить совместную работу.";
// {name}, {current} and {new_ip} come from plan_values, as in APPLY_QUESTION, so a placeholder
// renamed here must be renamed there too; fill leaves an unknown one in the text as it stands.
constexpr const char* PLAN_NOTE =
    "Доступен один Huawei: {name}. Чтобы подготовить его к работе с другими модемами, можно изменить адрес "
    "{current} на {new_ip}.\n\nНовый адрес выбран автоматически; прежние настройки будут сохранены. Нажмите "
    "«Настроить этот модем». Связь временно прервётся; это нормально. Если нужен только один модем, менять адрес "
    "не обязательно.";
constexpr const char* NO_PLAN_NOTE =
    "Автоматическая настройка недоступна: {error}\n\nНастройки не изменены. Возможно, прошивка требует входа в "
    "панель модема или не поддерживает настройку DHCP. Мастер не подбирает пароли и не перепрошивает модем.";
constexpr const char* APPLY_QUESTION =
    "Модем: {name}\nСейчас: {current}\nНовый адрес: {new_ip}\n\nИзменится локальная сеть самого модема. СМС и "
    "настройки SIM не затрагиваются. Остальные Huawei должны оставаться отключёнными до окончания "
    "проверки.\n\nНастройку лучше выполнять до первой рассылки: после смены адреса ответы к старым рассылкам "
    "этого модема не будут автоматически сопоставляться (журнал привязан к прежнему адресу).\n\nПродолжить?";
constexpr const char* SUCCESS_NOTE =
    "Модем настроен, новый адрес проверен: {address}.\n\nТеперь подключите остальные Huawei, подождите около 20 "
    "секунд и нажмите «Проверить снова». Если останется конфликт между другими модемами, настройте их по одному. "
    "После закрытия мастера подключите модемы в программе заново.";

// `text` with every "{name}" of `values` replaced in one pass, so a value
// that itself holds braces stays as it is.
std::string fill(const std::string& text, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string out;
    // The index moves past a whole key on a match and by one byte otherwise. With n = 3, "a {n} b"
    // copies "a ", appends "3", jumps three bytes and copies " b". The appended value is never
    // scanned again.
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '{') {
            for (const auto& [name, value] : values) {
                const std::string key = "{" + name + "}";
                // compare clips at the end of the text, so an unfinished "{na" at the very end is
                // simply unequal and is copied byte by byte.
                if (text.compare(i, key.size(), key) == 0) {
                    out += value;
                    i += key.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::string without_http(const std::string& url) { return url.rfind("http://", 0) == 0 ? url.substr(7) : url; }

// A setting the plan lacks becomes an empty string, so the note and the question can still be
// built, with a blank in that place.
std::string plan_setting(const SetupPlan& plan, const char* name) {
    const std::string* value = plan.settings.find(name);
    return value ? *value : std::string();
}

// The one list of placeholder values behind both the plan note and the confirmation question, so
// the two texts name the same adapter and addresses.
std::vector<std::pair<std::string, std::string>> plan_values(const SetupPlan& plan) {
    return {{"name", plan.adapter.name}, {"current", plan_setting(plan, "DhcpIPAddress")}, {"new_ip", plan.new_ip}};
}

// The ready test of several modems: every one answers at its own address.
bool modems_ready(const std::vector<NetworkAdapter>& modems, std::size_t answered) {
    if (answered != modems.size()) return false;
    std::set<std::string> gateways;
    for (const auto& m : modems) gateways.insert(m.gateways.begin(), m.gateways.end());
    // Two modems sharing one gateway give a set of 1 against 2 modems and fail here. A modem with
    // two gateways beside one with none gives 2 against 2 and passes, which is why each adapter is
    // also checked for exactly one gateway below.
    if (gateways.size() != modems.size()) return false;
    return std::all_of(modems.begin(), modems.end(),
                       [](const NetworkAdapter& m) { return m.status == "Up" && m.gateways.size() == 1; });
}

// Fills a seam the window did not give with one that refuses, so that a
// window built without the real services never reaches the real network.
SetupServices dialog_services(const Services& s) {
    SetupServices out;
    out.read_network = s.read_network ? NetworkReader(s.read_network) : NetworkReader([]() -> NetworkReading {
        throw SetupError("Мастеру не передано чтение сети компьютера.");
    });
    // Unlike its neighbours this fallback does not throw: an empty optional means that nothing
    // answered at the address.
    out.probe = s.probe_hilink ? HiLinkProber(s.probe_hilink)
                               : HiLinkProber([](const std::string&, double) { return std::optional<std::string>(); });
    out.make_modem = s.make_setup_modem ? SetupModemFactory(s.make_setup_modem)
                                        : SetupModemFactory([](const std::string&) -> std::shared_ptr<HuaweiHiLinkModem> {
                                              throw SetupError("Мастеру не передан доступ к модему.");
                                          });
    // The clock functions are copied just as the window gave them, with no fallback of their own.
    out.clock.now = s.monotonic_now;
    out.clock.sleep = s.sleep;
    return out;
}

// Posts a worker's final event on every way out, also when the worker's own
// post failed.
class FinalEvent {
public:
    // Holds the queue by reference, so the worker's shared pointer to the queue must outlive this
    // object; as a parameter of the worker function it does.
    explicit FinalEvent(SetupEventQueue& events) : _events(events) {}
    ~FinalEvent() {
        // Without this the dialog would stay busy for good, because only a final event ends that
        // state. The catch below is needed since an exception leaving a destructor ends the
        // program.
        if (_posted) return;
        try {
            _events.put(SetupErrorEvent{_text.empty() ? "неизвестная ошибка" : _text});
        } catch (...) {
        }
    }
    FinalEvent(const FinalEvent&) = delete;
    FinalEvent& operator=(const FinalEvent&) = delete;

    void post(SetupEvent event) {
        // The flag is set only once put has returned. If put throws, the destructor still sees an
        // unposted event and tries once more with an error event.
        _events.put(std::move(event));
        _posted = true;
    }
    void fail(std::exception_ptr error) {
        // The text is stored before posting so that the destructor can repeat the real reason if
        // this post fails.
        _text = error_text(error);
        post(SetupErrorEvent{_text});
    }

private:
    SetupEventQueue& _events;
    std::string _text;
    bool _posted = false;
};

// Gives every dialog its own prefix for Tcl commands and variables. A closed dialog keeps its
// commands until it is destroyed, and a new one opened meanwhile must not overwrite or later lose
// commands of the same name.
std::atomic<int> dialog_counter{0};

}  // namespace

// ---- pure parts ----

std::string DialogGeometry::text() const {
    // Tk's geometry form, WIDTHxHEIGHT+X+Y. The plus signs are fixed, which fits because
    // setup_dialog_geometry keeps x and y at zero or above.
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

// Prefers 800 by 560 and shrinks to leave 60 pixels of width and 90 of height free, then centres.
// A 1920 by 1080 screen gives 800x560+560+260; an 800 by 600 one gives 740x510+30+45.
DialogGeometry setup_dialog_geometry(int screen_width, int screen_height) {
    DialogGeometry g;
    g.width = std::min(800, screen_width - 60);
    g.height = std::min(560, screen_height - 90);
    g.x = std::max(0, (screen_width - g.width) / 2);
    g.y = std::max(0, (screen_height - g.height) / 2);
    return g;
}

// Leaves 48 pixels beside the text, but never wraps narrower than 400: a width of 800 gives 752, a
// width of 420 gives 400 rather than 372.
int setup_note_wrap_length(int dialog_width) { return std::max(400, dialog_width - 48); }

// Tolerates any shape of history: without a "changes" array the result is empty, and a field that
// is missing or not a string becomes nullopt. Such a record keeps its place in the list, but an
// absent address can never equal a host in choose_scan_outcome.
std::vector<PastChange> past_changes(const nlohmann::ordered_json& history) {
    std::vector<PastChange> out;
    if (!history.is_object() || !history.contains("changes") || !history["changes"].is_array()) return out;
    const auto text = [](const nlohmann::ordered_json& record, const char* key) -> std::optional<std::string> {
        // The contains test must come before the lookup: operator[] on a const JSON object with an
        // absent key is undefined behaviour, not an exception.
        if (!record.is_object() || !record.contains(key) || !record[key].is_string()) return std::nullopt;
        return record[key].get<std::string>();
    };
    for (const auto& record : history["changes"]) out.push_back({text(record, "new_ip"), text(record, "device_id")});
    return out;
}

// Decides by count: no modem, several modems, then exactly one. The two callbacks run only for one
// adapter with one answering URL, so the history is not read and no plan is prepared in the other
// cases. An exception from read_changes leaves this function, while one from make_plan becomes a
// note.
ScanOutcome choose_scan_outcome(const NetworkSnapshot& snapshot, const std::vector<std::string>& urls,
                                const std::function<std::vector<PastChange>()>& read_changes,
                                const std::function<SetupPlan()>& make_plan) {
    const std::vector<NetworkAdapter> modems = snapshot.modems();
    const std::string n = std::to_string(modems.size()), m = std::to_string(urls.size());
    if (modems.empty()) return {std::nullopt, NO_MODEM_NOTE};
    if (modems.size() > 1) {
        if (modems_ready(modems, urls.size())) return {std::nullopt, fill(ALL_READY_NOTE, {{"n", n}})};
        return {std::nullopt, fill(CONFLICT_NOTE, {{"n", n}, {"m", m}})};
    }
    // Past this line there is exactly one URL, which both front() here and the caller's plan
    // callback rely on.
    if (urls.size() != 1) return {std::nullopt, UNREACHABLE_NOTE};
    const std::string host = without_http(urls.front());
    for (const PastChange& change : read_changes()) {
        // Address and device must both match. Another modem that now answers at an address once
        // given to a different device still gets a plan.
        if (change.new_ip == host && change.device_id == modems.front().device_id)
            return {std::nullopt, ALREADY_MOVED_NOTE};
    }
    try {
        SetupPlan plan = make_plan();
        // The note is built before the plan is moved out, since it reads the adapter name and the
        // addresses from it.
        std::string note = fill(PLAN_NOTE, plan_values(plan));
        return {std::move(plan), std::move(note)};
    } catch (...) {
        return {std::nullopt, fill(NO_PLAN_NOTE, {{"error", error_text(std::current_exception())}})};
    }
}

std::vector<SetupTableRow> scan_table_rows(const NetworkSnapshot& snapshot, const std::vector<std::string>& urls) {
    const std::vector<NetworkAdapter> modems = snapshot.modems();
    std::vector<SetupTableRow> rows;
    for (const auto& adapter : modems) {
        std::string ip;
        // Joins several gateways with a comma: "a" and "b" give "a, b". An adapter without any
        // gets the text below instead of an empty cell.
        for (const auto& g : adapter.gateways) ip += (ip.empty() ? "" : ", ") + g;
        if (ip.empty()) ip = "Адрес не получен";
        const bool shared = std::any_of(modems.begin(), modems.end(), [&](const NetworkAdapter& other) {
            // Skips the adapter itself by index; otherwise its own gateways would match and each
            // modem with an address would be reported as sharing it.
            if (other.index == adapter.index) return false;
            return std::any_of(other.gateways.begin(), other.gateways.end(), [&](const std::string& g) {
                return std::find(adapter.gateways.begin(), adapter.gateways.end(), g) != adapter.gateways.end();
            });
        });
        const bool answered = std::any_of(adapter.gateways.begin(), adapter.gateways.end(), [&](const std::string& g) {
            // Gateways are bare addresses while the URLs carry a scheme, so the prefix is added
            // before comparing. In the row below, sharing outranks answering: an answer at a
            // shared address does not tell which of the modems gave it.
            return std::find(urls.begin(), urls.end(), "http://" + g) != urls.end();
        });
        rows.push_back({adapter.name, ip,
                        shared     ? "Общий адрес — устройства не различимы"
                        : answered ? "Доступен"
                                   : "Проверьте DHCP / подключение"});
    }
    return rows;
}

std::string apply_question_text(const SetupPlan& plan) { return fill(APPLY_QUESTION, plan_values(plan)); }

std::string setup_success_note(const std::string& url) { return fill(SUCCESS_NOTE, {{"address", without_http(url)}}); }

// ---- the window ----

ModemSetupDialog::ModemSetupDialog(SmsApplication& parent, std::filesystem::path history_path,
                                   std::function<void()> on_close, std::vector<std::string> known_urls)
    : history(std::move(history_path)),
      events(std::make_shared<SetupEventQueue>()),
      _tk(*parent.tk),
      _dialogs(parent.dialogs),
      _services(dialog_services(parent.services)),
      _start_thread(parent.services.start_thread),
      _known_urls(std::move(known_urls)),
      _on_close(std::move(on_close)),
      _window(".modem_setup"),
      _prefix("::sms_setup" + std::to_string(++dialog_counter) + "_") {
    try {
        _build();
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the partly built
        // window, timers and commands must be removed here before the error goes on to the caller.
        _teardown(true);
        throw;
    }
}

ModemSetupDialog::~ModemSetupDialog() { _teardown(true); }

std::string ModemSetupDialog::_name(const std::string& what) const { return _prefix + what; }

void ModemSetupDialog::_build() {
    auto& t = _tk;
    // Registers a Tcl command under this dialog's prefix and remembers its name for _teardown. The
    // callbacks capture the bare object pointer, so the commands must not outlive the dialog.
    const auto command = [&](const std::string& what, std::function<void()> fn) {
        const std::string name = _name(what);
        t.command(name, std::move(fn));
        _commands.push_back(name);
        return name;
    };
    // 1. The window over the main window.
    t.eval({"toplevel", _window});
    // Set only after toplevel succeeded. The path is fixed, so while another dialog's window
    // exists the call above throws and the flag stays false.
    _window_made = true;
    t.eval({"wm", "title", _window, "Настройка нескольких Huawei"});
    t.eval({"wm", "transient", _window, "."});
    // 2-3. (The fields are set.) The window manager's close request.
    t.eval({"wm", "protocol", _window, "WM_DELETE_WINDOW", command("close", [this] { _close(); })});
    // 4.
    t.eval({"wm", "minsize", _window, 650, 460});
    // 5. The widgets, in packing order.
    const std::string outer = _window + ".outer";
    t.eval({"ttk::frame", outer, "-padding", 20});
    t.eval({"pack", outer, "-fill", "both", "-expand", 1});
    t.eval({"ttk::label", outer + ".title", "-text", "Настроим модемы для совместной работы", "-font",
            list({"Segoe UI Semibold", 12})});
    t.eval({"pack", outer + ".title", "-anchor", "w"});
    t.eval({"ttk::label", outer + ".steps", "-text", "1. Проверка → 2. Подтверждение → 3. Проверка нового адреса",
            "-style", "Sub.TLabel"});
    t.eval({"pack", outer + ".steps", "-anchor", "w", "-pady", list({5, 12})});
    const std::string bar = outer + ".buttons";
    t.eval({"ttk::frame", bar});
    // Tk's packer hands out space in packing order. The buttons, progress bar and note are packed
    // to the bottom before the table, so in a low window the table shrinks first and the buttons
    // remain visible.
    t.eval({"pack", bar, "-side", "bottom", "-fill", "x", "-pady", list({14, 0})});
    check_button = bar + ".check";
    t.eval({"ttk::button", check_button, "-text", "Проверить снова", "-command", command("scan", [this] { _scan(); })});
    t.eval({"pack", check_button, "-side", "left"});
    apply_button = bar + ".apply";
    t.eval({"ttk::button", apply_button, "-text", "Настроить этот модем", "-style", "Accent.TButton", "-command",
            command("apply", [this] { _apply(); }), "-state", "disabled"});
    t.eval({"pack", apply_button, "-side", "left", "-padx", 8});
    close_button = bar + ".close";
    // Reuses the command registered for the window manager's close request, so both ways of
    // closing pass the same busy check in _close.
    t.eval({"ttk::button", close_button, "-text", "Закрыть", "-command", _name("close")});
    t.eval({"pack", close_button, "-side", "right"});
    progress = outer + ".progress";
    t.eval({"ttk::progressbar", progress, "-mode", "indeterminate"});
    t.eval({"pack", progress, "-side", "bottom", "-fill", "x", "-pady", list({10, 0})});
    note = _name("note");
    t.set_var(note, "Проверяем USB-устройства…");
    note_label = outer + ".note";
    // The wrap length of 700 holds only until the first configure event, after which _on_configure
    // derives it from the real width.
    t.eval({"ttk::label", note_label, "-textvariable", note, "-wraplength", 700, "-justify", "left"});
    t.eval({"pack", note_label, "-side", "bottom", "-fill", "x", "-pady", list({12, 0})});
    table = outer + ".table";
    t.eval({"ttk::treeview", table, "-columns", list({"adapter", "ip", "state"}), "-show", "headings", "-height", 5});
    const struct {
        const char* id;
        const char* heading;
        int width;
    } columns[] = {{"adapter", "USB-адаптер", 150}, {"ip", "Адрес модема", 150}, {"state", "Результат проверки", 340}};
    for (const auto& c : columns) {
        t.eval({table, "heading", c.id, "-text", c.heading});
        t.eval({table, "column", c.id, "-width", c.width, "-minwidth", 100});
    }
    t.eval({"pack", table, "-fill", "both", "-expand", 1});
    // 6. The note follows the dialog's width. Child widgets' configure
    // events reach this binding too; the handler keeps only the dialog's.
    const std::string configure = _name("configure");
    t.command(configure, [this](const tk::Args& args) {
        // The first argument is the command's own name; the widget path and the new width follow,
        // in the order of the "%W %w" in the binding below.
        if (args.size() >= 3) _on_configure(args[1].str(), static_cast<int>(_tk.to_int(args[2])));
        return tk::Obj();
    });
    _commands.push_back(configure);
    t.eval({"bind", _window, "<Configure>", configure + " %W %w"});
    // 7. Size and place.
    t.eval({"update", "idletasks"});
    const auto geometry = setup_dialog_geometry(static_cast<int>(t.call_int({"winfo", "screenwidth", _window})),
                                                static_cast<int>(t.call_int({"winfo", "screenheight", _window})));
    t.eval({"wm", "geometry", _window, geometry.text()});
    // 8. Modal for the application.
    _take_grab();
    // 9. The pump.
    _drain_after = t.after(DRAIN_MS, [this] { _drain(); });
    // 10. The first scan.
    _scan();
}

void ModemSetupDialog::_take_grab() {
    // Whether called directly or by the timer, no retry is pending at this point, so the old id
    // must not be left for _teardown to cancel.
    _grab_after.reset();
    if (_closed) return;
    try {
        _tk.eval({"grab", "set", _window});
        return;
    } catch (const tk::TclError&) {
        // Not viewable yet (the window manager has not mapped it): try again
        // shortly rather than leave the main window usable.
    }
    // Counts before comparing: failures 1 to 399 schedule another try, and the 400th gives up
    // silently.
    if (++_grab_attempts < GRAB_ATTEMPTS) _grab_after = _tk.after(GRAB_RETRY_MS, [this] { _take_grab(); });
}

void ModemSetupDialog::_on_configure(const std::string& widget, int width) {
    if (widget != _window) return;
    _tk.eval({note_label, "configure", "-wraplength", setup_note_wrap_length(width)});
}

void ModemSetupDialog::_set_note(const std::string& text) { _tk.set_var(note, text); }

// Callers must set or clear the plan before calling this with false, because the Apply button is
// enabled only if a plan exists at that moment.
void ModemSetupDialog::_set_busy(bool value) {
    busy = value;
    _tk.eval({check_button, "configure", "-state", busy ? "disabled" : "normal"});
    _tk.eval({close_button, "configure", "-state", busy ? "disabled" : "normal"});
    _tk.eval({apply_button, "configure", "-state", !busy && plan ? "normal" : "disabled"});
    if (busy) _tk.eval({progress, "start", 12});
    else _tk.eval({progress, "stop"});
}

void ModemSetupDialog::_close() {
    // A second close request finds the flag set and does nothing, so the opener's callback runs at
    // most once.
    if (_closed) return;
    // The box below runs a nested event loop; stay alive through it.
    const auto self = weak_from_this().lock();
    if (busy) {
        _dialogs->message(MessageKind::info, "Настройка модема", "Дождитесь окончания текущей проверки или настройки.",
                          _window);
        return;
    }
    // Set before the teardown, so that the pump, a grab retry or a question still open in a nested
    // event loop sees a closed dialog and touches no widget.
    _closed = true;
    _teardown(false);
    // The callback may drop the opener's reference to this object.
    auto callback = std::move(_on_close);
    if (callback) callback();
}

// Runs after a failed construction, on closing and again in the destructor, so each step must bear
// being repeated. Steps are guarded one by one: a failure in Tk must neither skip the rest nor
// leave this noexcept function.
void ModemSetupDialog::_teardown(bool delete_commands) noexcept {
    const auto quietly = [](auto&& step) {
        try {
            step();
        } catch (...) {
        }
    };
    // Only what this object made: a window of that name that was there
    // before (and made the construction fail) is not ours.
    const bool window = _window_made && _tk.main_window_exists();
    quietly([&] {
        if (window && _tk.call_bool({"winfo", "exists", _window})) _tk.eval({"grab", "release", _window});
    });
    // The timer callbacks hold a bare pointer to this object; one left pending would run on a
    // destroyed dialog.
    quietly([&] {
        if (_grab_after) _tk.cancel(*_grab_after);
        _grab_after.reset();
    });
    quietly([&] {
        if (_drain_after) _tk.cancel(*_drain_after);
        _drain_after.reset();
    });
    quietly([&] {
        if (window && _tk.call_bool({"winfo", "exists", _window})) _tk.eval({"destroy", _window});
        // Cleared once the window is gone. A closed dialog may be destroyed only after a new one
        // has opened at the same path, and its second teardown must not release or destroy that
        // window.
        _window_made = false;
    });
    quietly([&] {
        // The name is empty if construction failed before the note variable was created.
        if (!note.empty()) _tk.eval({"unset", "-nocomplain", note});
    });
    // A command may be running right now (the close button's): the slots
    // go with the object, when no command of it can run any more.
    if (!delete_commands) return;
    // Reached from the destructor or a failed constructor. The list is cleared afterwards, so
    // another pass has nothing to delete.
    for (const auto& name : _commands) quietly([&] { _tk.delete_command(name); });
    _commands.clear();
}

// ---- workers ----

void ModemSetupDialog::_start_worker(std::function<void()> body) {
    try {
        // Uses the application's thread starter if there is one, else a plain thread. It is then
        // detached and nobody waits for it, so the body must own all it uses and report through
        // the queue alone.
        std::thread thread = _start_thread ? _start_thread(std::move(body)) : std::thread(std::move(body));
        thread.detach();
    } catch (...) {
        // No thread: end the busy state through the pump like a failed run.
        events->put(SetupErrorEvent{error_text(std::current_exception())});
    }
}

void ModemSetupDialog::_scan() {
    if (busy || _closed) return;
    // Dropped before the busy state is set: a plan from an earlier scan may no longer fit the
    // modem now plugged in, and only the new scan's result may enable Apply.
    plan.reset();
    _set_busy(true);
    _set_note(SCAN_NOTE);
    // Captures copies and a shared queue pointer but not the dialog, so the worker can finish
    // after the dialog is gone.
    _start_worker([events = events, history = history, known = _known_urls, services = _services] {
        _scan_worker(events, history, known, services);
    });
}

void ModemSetupDialog::_scan_worker(std::shared_ptr<SetupEventQueue> events, SetupHistory history,
                                    std::vector<std::string> known_urls, SetupServices services) {
    // Declared outside the try block so that it outlives the catch handler, which uses it to
    // report the failure.
    FinalEvent final_event(*events);
    try {
        NetworkSnapshot snapshot = network_snapshot(services);
        std::vector<std::string> urls = modem_urls(snapshot, services);
        // Adds the URLs known to the caller to those just found, without repeats: found {a, b} and
        // known {b, c} give {a, b, c}. Only the found ones go on to the outcome and the table.
        std::vector<std::string> remembered = urls;
        for (const auto& url : known_urls)
            if (std::find(remembered.begin(), remembered.end(), url) == remembered.end()) remembered.push_back(url);
        history.remember(remembered);
        ScanOutcome outcome = choose_scan_outcome(
            snapshot, urls, [&] { return past_changes(history.read()); },
            [&] { return prepare_plan(snapshot, urls.front(), history, services); });
        // The snapshot and URLs are moved only now, as the callbacks above refer to them until the
        // outcome is complete.
        final_event.post(SetupScanEvent{std::move(snapshot), std::move(urls), std::move(outcome.plan),
                                        std::move(outcome.note)});
    } catch (...) {
        final_event.fail(std::current_exception());
    }
}

void ModemSetupDialog::_apply() {
    if (busy || !plan || _closed) return;
    // A copy, because a scan started inside the nested event loop would clear the member. The
    // worker thus receives exactly the plan whose addresses the question showed.
    const SetupPlan taken = *plan;
    // The question runs a nested event loop, in which the dialog may be
    // closed: stay alive through it and look again afterwards.
    const auto self = weak_from_this().lock();
    if (!_dialogs->ask_yes_no("Изменить адрес модема?", apply_question_text(taken), _window)) return;
    if (busy || !plan || _closed) return;
    // A plan serves one attempt. Apply stays disabled after success or failure alike until a new
    // scan supplies another plan.
    plan.reset();
    _set_busy(true);
    _set_note(APPLY_NOTE);
    _start_worker([events = events, history = history, taken, services = _services] {
        _apply_worker(events, history, taken, services);
    });
}

void ModemSetupDialog::_apply_worker(std::shared_ptr<SetupEventQueue> events, SetupHistory history, SetupPlan plan,
                                     SetupServices services) {
    FinalEvent final_event(*events);
    try {
        // Runs on the worker thread and therefore only queues the text; the pump sets the note on
        // the window's thread. Holding the queue by reference is enough, as it is used only during
        // this call.
        const auto progress = [&events](const std::string& text) { events->put(SetupProgressEvent{text}); };
        // apply_plan runs to its end before anything is posted. If it throws, no success event
        // exists and the handler below reports the error.
        final_event.post(SetupSuccessEvent{apply_plan(plan, history, progress, services)});
    } catch (...) {
        final_event.fail(std::current_exception());
    }
}

// ---- the pump ----

void ModemSetupDialog::_drain() {
    _drain_after.reset();
    if (_closed) return;
    // Keep the object through the handlers; none of them closes the dialog,
    // but the pump must never run on a freed one.
    const auto self = weak_from_this().lock();
    // Empties the queue in one tick, so several progress texts may be set in quick succession and
    // only the last remains visible.
    while (auto event = events->try_get()) {
        if (_closed) return;
        // Progress is the one event kind after which the worker continues; scan, success and error
        // each end a run.
        const bool final_event = !std::holds_alternative<SetupProgressEvent>(*event);
        try {
            std::visit([this](const auto& e) { _handle(e); }, *event);
        } catch (...) {
            // The report is guarded as well: an exception here would skip the rescheduling below
            // and stop the pump for good.
            try {
                _tk.report_error(error_text(std::current_exception()));
            } catch (...) {
            }
            if (final_event) {
                // Only a final event ends the busy state; a failed one must
                // still end it, or the dialog could never be closed.
                plan.reset();
                busy = false;
                try {
                    _set_busy(false);
                } catch (...) {
                }
            }
        }
    }
    // Scheduled after the handlers rather than at a fixed rate, so two ticks never overlap and the
    // pause of 100 ms starts when the work is done.
    if (!_closed) _drain_after = _tk.after(DRAIN_MS, [this] { _drain(); });
}

void ModemSetupDialog::_fill_table(const std::vector<SetupTableRow>& rows) {
    // The empty item names the tree's root, so its children are all rows; their list is passed to
    // delete as a single argument.
    _tk.eval({table, "delete", _tk.eval({table, "children", ""})});
    for (const auto& row : rows) _tk.eval({table, "insert", "", "end", "-values", list({row.adapter, row.ip, row.state})});
}

void ModemSetupDialog::_handle(const SetupScanEvent& e) {
    // Stored before _set_busy, which reads it to choose the state of the Apply button. An outcome
    // without a plan clears the member and leaves the button disabled.
    plan = e.plan;
    _fill_table(scan_table_rows(e.snapshot, e.urls));
    _set_note(e.note);
    _set_busy(false);
}

void ModemSetupDialog::_handle(const SetupProgressEvent& e) { _set_note(e.text); }

void ModemSetupDialog::_handle(const SetupSuccessEvent& e) {
    // Replaces the scan's rows with a single one for the new address; the other modems appear
    // again only after the next scan.
    _fill_table({{"Настроенный Huawei", without_http(e.url), "Новый адрес проверен"}});
    _set_note(setup_success_note(e.url));
    _set_busy(false);
}

void ModemSetupDialog::_handle(const SetupErrorEvent& e) {
    // Keeps Apply disabled after a failure, so the user has to scan again before changing
    // anything.
    plan.reset();
    _set_note(e.text);
    _set_busy(false);
}

}  // namespace sms_app
