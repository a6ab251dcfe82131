// Devices and connections: the device list of the mailing tab, connecting,
// the signal check, the status poll and the modems tab.
#include <ctime>
#include <thread>

#include "sms_app/gui.hpp"
#include "sms_app/hilink.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/modem_setup_gui.hpp"

namespace sms_app {

using tk::list;

namespace {

std::string without_scheme(std::string target) {
    if (target.rfind("http://", 0) == 0) target.erase(0, 7);
    if (target.rfind("https://", 0) == 0) target.erase(0, 8);
    return target;
}

// Returns a pointer into `map` itself, or null when no entry has this label. The pointer dies with
// the next change of the vector, and _refresh_ports replaces port_map as a whole, so callers use
// it at once or copy the target out.
const SmsApplication::PortTarget* find_port(const std::vector<std::pair<std::string, SmsApplication::PortTarget>>& map,
                                            const std::string& label) {
    for (const auto& [l, target] : map)
        if (l == label) return &target;
    return nullptr;
}

// Local wall time as HH:MM:SS. localtime_r fills the caller's own struct, so no static buffer is
// shared with other threads; the eight characters and the terminator fit well inside the buffer.
std::string clock_text(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%H:%M:%S", &tm);
    return buffer;
}

}  // namespace

// The one identity of a device: "serial" and "COM3" give "serial:COM3". modems, modem_specs,
// connecting_modems, modem_status_cache and the row ids of the modems table all use it, so a
// changed format has to change for all of them together.
std::string SmsApplication::_modem_key(const std::string& kind, const std::string& target) {
    return kind + ":" + target;
}

// The name under which _refresh_modem_table asks the journal for a device's counts. The send
// worker files its attempts under modem->port(), so both spellings have to agree for the counts to
// be found.
std::string SmsApplication::_modem_log_name(const std::string& kind, const std::string& target) {
    return kind == "hilink" ? "HiLink " + without_scheme(target) : target;
}

// ---- the modems tab ----

void SmsApplication::_build_modems_tab(const std::string& page) {
    auto& t = *tk;
    const std::string toolbar = page + ".toolbar", title_block = toolbar + ".title";
    t.eval({"ttk::frame", toolbar});
    t.eval({"pack", toolbar, "-fill", "x", "-pady", list({0, 10})});
    t.eval({"ttk::frame", title_block});
    t.eval({"pack", title_block, "-side", "left", "-fill", "x", "-expand", 1});
    t.eval({"ttk::label", title_block + ".heading", "-text", "Состояние модемов", "-font",
            list({"Segoe UI Semibold", 12})});
    t.eval({"pack", title_block + ".heading", "-anchor", "w"});
    t.eval({"ttk::label", title_block + ".hint", "-text",
            "Подключение выполняется на вкладке «Рассылка». Состояние обновляется автоматически.", "-style",
            "Sub.TLabel"});
    t.eval({"pack", title_block + ".hint", "-anchor", "w", "-pady", list({2, 0})});
    const std::string actions = page + ".actions";
    t.eval({"ttk::frame", actions});
    t.eval({"pack", actions, "-fill", "x", "-pady", list({0, 10})});
    // Kept as a member because the mailing run disables this button at its start and enables it
    // again at its end.
    modem_setup_button = actions + ".setup";
    t.eval({"ttk::button", modem_setup_button, "-text", "Настроить несколько модемов", "-command",
            _cmd("open_modem_setup", [this] { _open_modem_setup(); })});
    t.eval({"pack", modem_setup_button, "-side", "left"});
    t.eval({"ttk::button", actions + ".refresh", "-text", "Обновить устройства", "-command",
            _cmd("manual_refresh_modems", [this] { _manual_refresh_modems(); })});
    t.eval({"pack", actions + ".refresh", "-side", "left", "-padx", 8});
    modem_summary_var = "sms_modem_summary";
    _set_var(modem_summary_var, "Модемы не обнаружены");
    t.eval({"ttk::label", page + ".summary", "-textvariable", modem_summary_var, "-style", "Sub.TLabel"});
    t.eval({"pack", page + ".summary", "-anchor", "w", "-pady", list({0, 8})});
    // The order matters: _refresh_modem_table fills each row by position, with eleven values in
    // this same sequence.
    const std::vector<TableColumn> columns = {
        {"device", "Устройство", 205},
        {"type", "Тип", 70},
        {"target", "Адрес / порт", 120},
        {"connection", "Подключение", 105},
        {"model", "Модель", 190},
        {"sim", "SIM", 105},
        {"network", "Сеть", 145},
        {"signal", "Сигнал", 90},
        {"sent", "Отправлено", 80},
        {"failed", "Ошибок", 65},
        {"checked", "Проверено", 80},
    };
    modem_tree = _build_scrolled_table(page + ".table", columns);
    // These tag names are the ones _refresh_modem_table picks for a row; a tag missing here would
    // leave its rows in the default colour.
    for (const auto& [tag, colour] : {std::pair{"connected", "#16794A"}, std::pair{"connecting", "#B54708"},
                                      std::pair{"error", "#C0392B"}, std::pair{"disconnected", "#627D98"}})
        t.eval({modem_tree, "tag", "configure", tag, "-foreground", colour});
}

void SmsApplication::_refresh_modem_table() {
    // The path is empty until the tab has been built, and a refresh before that has nothing to
    // draw.
    if (modem_tree.empty()) return;
    auto& t = *tk;
    // The old rows must go before the inserts below, because the device keys are reused as item
    // ids and Tk refuses an id that already exists.
    t.eval({modem_tree, "delete", t.eval({modem_tree, "children", ""})});
    std::vector<ModemSpec> rows;
    std::set<std::string> keys;
    // Listed devices come first, in the order of the port list. Connected modems that the list
    // lacks are added after them, so a modem the program still holds keeps its row.
    for (const auto& [label, target] : port_map) {
        rows.push_back({label, target.kind, target.target});
    }
    for (const auto& [key, spec] : modem_specs) {
        bool present = false;
        for (const auto& r : rows)
            if (_modem_key(r.kind, r.target) == key) present = true;
        if (!present) rows.push_back(spec);
    }
    const std::string dash = "—";
    int shown = 0, connected_count = 0;
    for (const auto& [label, kind, target] : rows) {
        const std::string key = _modem_key(kind, target);
        // Two labels can lead to the same device. The first one wins; a second insert with the
        // same id would fail in Tk and leave the table half built.
        if (!keys.insert(key).second) continue;  // one row per device
        ++shown;
        const auto modem_it = modems.find(key);
        const bool connected = modem_it != modems.end();
        const bool connecting = connecting_modems.count(key) != 0;
        if (connected) ++connected_count;
        // Without a cached result the entry stays blank: no status, no error and no time of
        // checking, which the cells below show as dashes.
        StatusEntry entry;
        if (auto it = modem_status_cache.find(key); it != modem_status_cache.end()) entry = it->second;
        std::string connection_text = "Не подключён", tag = "disconnected";
        // The order decides what is shown when several hold. A running attempt hides an earlier
        // error, and an error hides the connection, so a connected modem whose last poll failed
        // reads as an error although it still counts as connected in the summary.
        if (connecting) connection_text = "Подключается", tag = "connecting";
        else if (!entry.error.empty()) connection_text = "Ошибка", tag = "error";
        else if (connected) connection_text = "Подключён", tag = "connected";
        std::string model = dash, sim = dash, network = dash, signal = dash;
        // Connected, but no poll has answered yet: the row says so until a ModemStatus or
        // ModemStatusError event fills the cache.
        if (connected && !entry.status && entry.error.empty()) {
            model = "Проверяется…";
        } else if (entry.status) {
            model = entry.status->identity;
            sim = entry.status->sim;
            network = entry.status->network;
            signal = entry.status->signal;
        } else if (!entry.error.empty()) {
            // After a failed poll the model can still come from the modem object itself, if there
            // is one, while the network column carries the error text.
            model = connected && modem_it->second ? modem_it->second->identity() : dash;
            network = entry.error;
        }
        std::string sent = "0", failed = "0";
        try {
            const ModemStats stats = journal->modem_stats(_modem_log_name(kind, target));
            sent = std::to_string(stats.sent());
            failed = std::to_string(stats.failed());
        } catch (const std::exception&) {
            sent = failed = dash;  // the table is still rebuilt whole
        }
        // The part after the dash repeats the address, which has its own column: "Huawei HiLink
        // (USB) — modem" is shown as "Huawei HiLink (USB)". A label without the separator is shown
        // whole.
        const auto cut = label.find(" — ");
        t.eval({modem_tree, "insert", "", "end", "-id", key, "-values",
                tk::list_of({cut == std::string::npos ? label : label.substr(0, cut),
                             kind == "hilink" ? "HiLink" : "COM", without_scheme(target), connection_text, model,
                             sim, network, signal, sent, failed,
                             entry.checked_at.empty() ? dash : entry.checked_at}),
                "-tags", list({tag})});
    }
    _set_var(modem_summary_var, "Обнаружено: " + std::to_string(shown) + " · подключено: " +
                                    std::to_string(connected_count) +
                                    " · статистика отправок — до очистки журнала");
}

// ---- device listing ----

void SmsApplication::_refresh_ports() {
    // Both look-ups are optional services; one that is not set counts as having found nothing.
    const std::vector<PortInfo> ports = services.available_ports ? services.available_ports() : std::vector<PortInfo>{};
    const HiLinkScan scan = services.scan_hilink ? services.scan_hilink() : HiLinkScan{};
    hilink_conflicts = scan.conflicts;
    std::vector<std::pair<std::string, PortTarget>> map;
    // Keeps labels unique and in order of first appearance. With `replace` a known label gets the
    // new target but keeps its place; without it the existing entry stays as it is.
    auto put = [&map](const std::string& label, PortTarget target, bool replace) {
        for (auto& [l, t] : map)
            if (l == label) {
                if (replace) t = std::move(target);
                return;
            }
        map.emplace_back(label, std::move(target));
    };
    for (const auto& url : scan.urls) put("Huawei HiLink (USB) — " + without_scheme(url), {"hilink", url}, true);
    for (const auto& port : ports) put(port.label, {"serial", port.device}, true);
    // Connected modems go in last and without replacing: they fill gaps, so a modem the scan no
    // longer reports can still be selected and disconnected, but they do not override what was
    // just detected.
    for (const auto& [key, spec] : modem_specs) put(spec.label, {spec.kind, spec.target}, false);
    port_map = std::move(map);
    std::vector<std::string> labels;
    for (const auto& [label, target] : port_map) labels.push_back(label);
    tk->eval({port_combo, "configure", "-values", tk::list_of(labels)});

    if (!hilink_conflicts.empty()) {
        std::string joined;
        for (const auto& a : hilink_conflicts) joined += (joined.empty() ? "" : ", ") + a;
        _set_var(network_warning_var, "Конфликт сетевых адресов: " + joined +
                                          " используется несколькими адаптерами. Измените локальный адрес одного из HiLink-модемов.");
        tk->eval({"grid", network_warning_label});
    } else {
        _set_var(network_warning_var, "");
        // "grid remove" hides the label but lets Tk remember its cell and options, which is why
        // the bare "grid" above can bring it back in the same place.
        tk->eval({"grid", "remove", network_warning_label});
    }
    // The operator's choice survives a refresh as long as its label is still listed; otherwise the
    // first entry is selected.
    if (!port_map.empty() && !find_port(port_map, _var(port_var))) _set_var(port_var, port_map.front().first);
    // With nothing listed the message is set directly, because _update_connection_ui would write
    // its own summary over it.
    if (port_map.empty()) {
        _set_var(port_var, "");
        _set_var(connection_status, "Модемы HiLink и COM-порты не найдены.");
    } else {
        _update_connection_ui();
    }
    _refresh_modem_table();
}

void SmsApplication::_port_selection_changed() { _update_connection_ui(); }

// Three outcomes: an empty key when the selected label is not listed, a key with a null modem when
// the device is not connected, and both when it is. The modem is returned as a shared owner, so a
// caller may hand it to a thread.
std::pair<std::string, std::shared_ptr<Modem>> SmsApplication::_selected_modem() {
    const PortTarget* target = find_port(port_map, _var(port_var));
    if (!target) return {"", nullptr};
    const std::string key = _modem_key(target->kind, target->target);
    auto it = modems.find(key);
    return {key, it == modems.end() ? nullptr : it->second};
}

// Derives the button texts and states and the status line afresh from the current selection and
// state. `detail` is appended for this one call, so the next call without it drops the remark.
void SmsApplication::_update_connection_ui(const std::string& detail) {
    const auto [key, selected] = _selected_modem();
    const bool connecting = !key.empty() && connecting_modems.count(key) != 0;
    std::string text = "Подключить", state = "disabled", test = "disabled";
    // The first matching case wins. During a mailing the defaults stand, so both buttons stay
    // disabled whatever is selected.
    if (sending) {
    } else if (connecting) {
        text = "Подключение…";
    } else if (selected) {
        text = "Отключить", state = "normal", test = "normal";
    } else if (!key.empty()) {
        state = "normal";
    }
    tk->eval({connect_button, "configure", "-text", text, "-state", state});
    _set_state(test_button, test);
    std::vector<std::string> labels;
    // In connection order.
    for (const auto& [spec_key, spec] : modem_specs)
        if (modems.count(spec_key)) labels.push_back(spec.label);
    // With modems A and B connected and the detail "x" the line becomes "Подключено модемов: 2 ·
    // A, B · x".
    std::string summary = "Модемы не подключены";
    if (!labels.empty()) {
        summary = "Подключено модемов: " + std::to_string(labels.size()) + " · ";
        for (std::size_t i = 0; i < labels.size(); ++i) summary += (i ? ", " : "") + labels[i];
    }
    if (!detail.empty()) summary += " · " + detail;
    _set_var(connection_status, summary);
}

// ---- connecting ----

void SmsApplication::_toggle_connection() {
    if (closing || sending) return;
    const std::string label = _var(port_var);
    const PortTarget* found = find_port(port_map, label);
    if (!found) {
        _show(MessageKind::warning, "Выберите модем или COM-порт.");
        return;
    }
    // Copies the target out of port_map, so the rest of the method and the worker do not depend on
    // that vector staying unchanged.
    const auto [kind, target] = *found;
    const std::string key = _modem_key(kind, target);
    if (auto it = modems.find(key); it != modems.end()) {
        // A driver that fails to let go leaves the device connected in
        // every view; the operator learns why.
        std::string error;
        try {
            it->second->disconnect();
        } catch (const std::exception& e) {
            error = error_text(e);
            if (error.empty()) error = "неизвестная ошибка";
        } catch (...) {
            error = "неизвестная ошибка";
        }
        if (!error.empty()) {
            _show(MessageKind::error, "Не удалось отключить " + label + ":\n" + error);
            return;
        }
        // The modem, its spec and its cached status go together. A spec left behind would keep the
        // device in the port list and the table, and a leftover status would show on a device that
        // is no longer held.
        modems.erase(key);
        std::erase_if(modem_specs, [&](const auto& e) { return e.first == key; });
        modem_status_cache.erase(key);
        _update_connection_ui();
        _refresh_modem_table();
        return;
    }
    if (connecting_modems.count(key)) return;
    modem_status_cache.erase(key);
    // Marks the attempt as running, which blocks a second one for this device and also the setup
    // dialog. The mark falls with the Connected or ConnectError event, so each way out of the
    // attempt has to post one of them.
    connecting_modems.insert(key);
    _update_connection_ui("подключается: " + label);
    _refresh_modem_table();
    int speed = 115200;
    try {
        // stoi throws on text that does not start with a number and on values too large for int;
        // the default of 115200 then stays in force.
        speed = std::stoi(_var(baud_var));
    } catch (const std::exception&) {
    }
    try {
        // The worker is static and gets copies and shared owners, no pointer to the window, so the
        // detached thread can finish even if the window has gone by then.
        std::thread(&SmsApplication::_connect_worker, events, services.make_modem, key, label, kind, target, speed)
            .detach();
    } catch (const std::exception& e) {  // no thread (system_error, or bad_alloc for its state)
        // A thread that did not start is reported like a failed connection, so the same handler
        // clears the connecting mark and tells the operator.
        events->put(event::ConnectError{.key = key, .label = label, .error = error_text(e)});
    }
}

// Runs on its own thread and touches no window state. The result travels through the queue, and
// the window takes the modem into its maps when it drains the event.
void SmsApplication::_connect_worker(std::shared_ptr<EventQueue> events, ModemFactory make_modem, std::string key,
                                     std::string label, std::string kind, std::string target, int speed) {
    try {
        std::shared_ptr<Modem> modem = make_modem ? make_modem(kind) : nullptr;
        // An unset factory and one that returns null both end here and reach the operator as an
        // ordinary connection error.
        if (!modem) throw ModemError("модем этого типа недоступен");
        const std::string identity = modem->connect(target, speed);
        events->put(event::Connected{
            .key = key, .label = label, .kind = kind, .target = target, .modem = modem, .identity = identity});
    } catch (const std::exception& e) {
        events->put(event::ConnectError{.key = key, .label = label, .error = error_text(e)});
    } catch (...) {
        // Nothing may leave a thread function, since that would end the program; the event is also
        // needed to release the connecting mark.
        events->put(event::ConnectError{.key = key, .label = label, .error = "неизвестная ошибка"});
    }
}

void SmsApplication::_check_signal() {
    const auto [key, modem] = _selected_modem();
    if (!modem) {
        _show(MessageKind::warning, "Сначала подключите выбранный модем.");
        return;
    }
    // Either answer, Signal or SignalError, runs _update_connection_ui, which sets this button and
    // the status line anew.
    _set_state(test_button, "disabled");
    _set_var(connection_status, "Проверка сигнала…");
    auto queue = events;
    try {
        // Captures copies and not `this`. The shared owner keeps the modem object alive even if
        // the operator disconnects it while the query runs.
        std::thread([queue, key, modem] {
            try {
                queue->put(event::Signal{.key = key, .signal = modem->signal_quality()});
            } catch (const std::exception& e) {
                queue->put(event::SignalError{.key = key, .error = error_text(e)});
            } catch (...) {
                queue->put(event::SignalError{.key = key, .error = "неизвестная ошибка"});
            }
        }).detach();
    } catch (const std::exception& e) {
        events->put(event::SignalError{.key = key, .error = error_text(e)});
    }
}

// ---- status poll ----

void SmsApplication::_modem_status_tick() { _start_modem_status_poll(); }

void SmsApplication::_manual_refresh_modems() {
    // Lists the devices and redraws the table first, so new ones are visible before the slower
    // status queries answer.
    _refresh_ports();
    _start_modem_status_poll();
}

void SmsApplication::_start_modem_status_poll() {
    // A snapshot of shared owners for the modems that report being connected; later changes to
    // `modems` do not reach a running poll.
    auto targets = connected_modems(modems);
    // One poll at a time, and none during a mailing, the close or the network setup. A refused
    // start still redraws the table, so callers can count on it being current.
    if (targets.empty() || sending || closing || modem_status_poll_running || modem_setup_dialog) {
        _refresh_modem_table();
        return;
    }
    // Raised before the thread starts and lowered by the ModemStatusDone event; _open_modem_setup
    // also waits for it to fall.
    modem_status_poll_running = true;
    try {
        std::thread(&SmsApplication::_modem_status_worker, events, std::move(targets)).detach();
    } catch (const std::exception&) {
        modem_status_poll_running = false;  // no thread: a later start may try again
    }
}

void SmsApplication::_modem_status_worker(std::shared_ptr<EventQueue> events, ModemList modems) {
    // The window's flag falls only with this event: post it on every exit.
    struct Done {
        EventQueue& q;
        ~Done() {
            // An exception that left this destructor would end the program, so a failed put is
            // swallowed.
            try {
                q.put(event::ModemStatusDone{});
            } catch (...) {
            }
        }
    } done{*events};
    // The modems are asked one after another, and a failure becomes an event for that key alone,
    // so the rest of the list is still polled.
    for (const auto& [key, modem] : modems) {
        try {
            events->put(event::ModemStatus{.key = key, .status = modem->status_info()});
        } catch (const std::exception& e) {
            events->put(event::ModemStatusError{.key = key, .error = error_text(e)});
        } catch (...) {
            events->put(event::ModemStatusError{.key = key, .error = "неизвестная ошибка"});
        }
    }
}

// ---- network setup dialog ----

void SmsApplication::_open_modem_setup() {
    // True when the window may not hand its modems over now (and says why).
    const auto refused = [this] {
        // During the close the refusal is silent; with the dialog already open, its window is
        // raised in place of an explanation.
        if (closing) return true;
        if (modem_setup_dialog) {
            tk->eval({"raise", modem_setup_dialog->window()});
            return true;
        }
        if (sending || !connecting_modems.empty() || reply_poll_running || modem_status_poll_running) {
            _show(MessageKind::info,
                  "Дождитесь окончания рассылки, подключения или текущей проверки модемов и повторите попытку.");
            return true;
        }
        return false;
    };
    if (refused()) return;
    std::vector<std::string> web_keys;
    // Just the HiLink modems are given up; modems of other kinds stay connected. Keys are
    // collected here and the modems looked up again below, because the question in between may let
    // events change the map.
    for (const auto& [key, modem] : modems)
        if (std::dynamic_pointer_cast<HuaweiHiLinkModem>(modem)) web_keys.push_back(key);
    if (!web_keys.empty()) {
        if (!_ask("На время настройки подключённые HiLink-модемы будут отключены от программы, а проверка "
                  "ответов приостановлена. После настройки подключите их заново.\n\nОткрыть мастер?"))
            return;
        // The question was modal: the window may have become busy meanwhile.
        if (refused()) return;
    }
    for (const auto& key : web_keys) {
        const auto it = modems.find(key);
        if (it == modems.end()) continue;
        // Takes an owner before the erase, which could otherwise destroy the object before it is
        // disconnected.
        const std::shared_ptr<Modem> modem = it->second;
        modems.erase(key);
        std::erase_if(modem_specs, [&](const auto& e) { return e.first == key; });
        modem_status_cache.erase(key);
        _disconnect_quietly(key, modem);
    }
    std::vector<std::string> known_urls;
    // Taken from port_map as last refreshed, so it includes the modems released just above.
    for (const auto& [label, target] : port_map)
        if (target.kind == "hilink") known_urls.push_back(target.target);
    try {
        modem_setup_dialog = std::make_shared<ModemSetupDialog>(*this, storage_dir / "hilink_setup.json",
                                                                [this] { _modem_setup_closed(); }, known_urls);
    } catch (const std::exception& e) {
        // The dialog left nothing behind; the window shows the modems it
        // no longer holds and stays usable.
        modem_setup_dialog.reset();
        std::string text = std::string("Не удалось открыть мастер настройки модемов:\n") + error_text(e);
        if (!web_keys.empty())
            text += "\n\nПодключённые HiLink-модемы уже отключены от программы. Подключите их заново.";
        // Each redraw is contained on its own, so that a failure in one costs neither the other
        // nor the message below.
        _contained([&] { _update_connection_ui(); });
        _contained([&] { _refresh_modem_table(); });
        _show(MessageKind::error, text);
        return;
    }
    // No mailing may start while the dialog is open; _modem_setup_closed enables the button again.
    _set_state(send_button, "disabled");
    _update_connection_ui();
    _refresh_modem_table();
}

void SmsApplication::_modem_setup_closed() {
    // The dialog is still on the call stack: let it go once it has returned.
    auto dialog = std::move(modem_setup_dialog);
    // The empty callback exists for its capture: it holds an owner until the event loop has run
    // it. The move above has already emptied the member, which the poll below needs, since it
    // refuses to start while a dialog is set.
    tk->after(0, [dialog] {});
    // If the program is closing by now, sending stays disabled.
    _set_state(send_button, closing ? "disabled" : "normal");
    _refresh_ports();
    _start_modem_status_poll();
}

// Makes the file-local clock_text reachable from the event handlers, which stamp each cached
// status with it, so all times in the table share one format.
std::string status_clock_text(std::chrono::system_clock::time_point now) { return clock_text(now); }

}  // namespace sms_app
