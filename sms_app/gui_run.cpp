// The mailing run, the reply poll, statistics and the event drain.
#include <cmath>
#include <ctime>
#include <thread>

#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/incoming.hpp"

namespace sms_app {

namespace {

constexpr auto REPLY_WINDOW = std::chrono::minutes(15);

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SS[+HH:MM]"; none when unreadable.
std::optional<long long> parse_iso(const std::string& text) {
    std::tm tm{};
    int offset_sign = 0, oh = 0, om = 0;
    if (text.size() < 19) return std::nullopt;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::string rest = text.substr(19);
    if (rest.empty()) {
        tm.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&tm));
    }
    if (rest == "Z") return static_cast<long long>(timegm(&tm));
    if ((rest[0] == '+' || rest[0] == '-') && std::sscanf(rest.c_str() + 1, "%2d:%2d", &oh, &om) == 2) {
        offset_sign = rest[0] == '+' ? 1 : -1;
        return static_cast<long long>(timegm(&tm)) - offset_sign * (oh * 3600LL + om * 60LL);
    }
    return std::nullopt;
}

}  // namespace

std::string reply_countdown_text(const std::string& deadline,
                                 std::optional<std::chrono::system_clock::time_point> now) {
    if (deadline.empty()) return "Таймер начнётся после окончания отправки";
    const auto end = parse_iso(deadline);
    if (!end) return "Время окончания ожидания неизвестно";
    const auto reference = now ? *now : std::chrono::system_clock::now();
    const double now_s = std::chrono::duration<double>(reference.time_since_epoch()).count();
    const long long remaining = std::max(0LL, static_cast<long long>(std::ceil(*end - now_s)));
    if (remaining == 0) return "00:00 · 15 минут прошли; поздние ответы учитываются";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", remaining / 60, remaining % 60);
    return std::string("Первые 15 минут · осталось ") + buffer;
}

namespace {

long long reply_percent(long long replied, long long expected) {
    // The quotient first, then ties to the even neighbour (23 of 40 gives 57).
    return static_cast<long long>(std::nearbyint(static_cast<double>(replied) / static_cast<double>(expected) * 100.0));
}

}  // namespace

ModemList connected_modems(const InsertionOrderedMap<std::string, std::shared_ptr<Modem>>& modems) {
    ModemList out;
    for (const auto& [key, modem] : modems)
        if (modem && modem->connected()) out.emplace_back(key, modem);
    return out;
}

// ---- statistics and reply card ----

void SmsApplication::_set_stats(long long sent, long long replied, long long failed) {
    _set_var(stats_sent_var, "Отправлено: " + std::to_string(sent));
    _set_var(stats_replied_var, "Ответили: " + std::to_string(replied));
    _set_var(stats_failed_var, "Ошибок: " + std::to_string(failed));
}

void SmsApplication::_refresh_stats() {
    const BatchStats stats = journal->batch_stats(current_batch_id);
    _set_stats(stats.sent(), stats.replied(), stats.failed());
    _refresh_reply_progress();
}

void SmsApplication::_refresh_reply_progress() {
    reply_progress_state = journal->reply_progress(current_batch_id);
    _render_reply_progress();
}

void SmsApplication::_render_reply_progress() {
    const ReplyProgress& p = reply_progress_state;
    tk->eval({reply_progress_bar, "configure", "-maximum", std::max<long long>(1, p.expected()), "-value",
              static_cast<long long>(p.replied())});
    std::string heading = "Ответы получателей", line;
    if (current_batch_id.empty()) {
        line = "Здесь появятся подтверждения после рассылки";
    } else if (!p.required()) {
        heading = "Ожидание ответов выключено";
        line = "Подтверждение для этой рассылки не требуется";
    } else if (sending) {
        line = "Идёт отправка · таймер начнётся после её окончания";
    } else if (p.expected() == 0) {
        heading = "Ответили: 0 из 0";
        line = "Нет успешно отправленных SMS для подтверждения";
    } else {
        heading = "Ответили: " + std::to_string(p.replied()) + " из " + std::to_string(p.expected()) + " · " +
                  std::to_string(reply_percent(p.replied(), p.expected())) + "%";
        line = services.now ? reply_countdown_text(p.deadline(), services.now()) : reply_countdown_text(p.deadline());
    }
    _set_var(reply_count_var, heading);
    _set_var(reply_timer_var, line);
}

void SmsApplication::_reply_indicator_tick() { _render_reply_progress(); }

// ---- starting and stopping ----

void SmsApplication::_start_sending() {
    if (sending || closing || modem_setup_dialog) return;
    const std::string message = [&] {
        std::string m = _message_as_typed();
        const auto first = m.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos) return std::string();
        return m.substr(first, m.find_last_not_of(" \t\r\n\f\v") - first + 1);
    }();
    const std::string mode = _var(send_mode_var);
    const bool require_confirmation = tk->get_bool_var(confirmation_var);
    // Fixed for the whole mailing, also across the question below.
    const ModemList active_modems = connected_modems(modems);
    if (active_modems.empty()) {
        _show(MessageKind::warning, "Сначала подключите хотя бы один модем.");
        return;
    }
    if (recipients.empty()) {
        _show(MessageKind::warning, "Добавьте хотя бы одного получателя.");
        return;
    }
    if (message.empty()) {
        _show(MessageKind::warning, "Укажите текст сообщения.");
        return;
    }
    const std::size_t count = active_modems.size();
    const bool all = mode == "all_modems";
    const std::size_t total = all ? recipients.size() * count : recipients.size();
    const std::string question =
        "Получателей: " + std::to_string(recipients.size()) + ". Всего отправок: " + std::to_string(total) + ".\n" +
        (all ? "Каждый получатель получит SMS с каждого из " + std::to_string(count) + " модемов."
             : "Список будет распределён между " + std::to_string(count) + " модемами.") +
        "\n\nНачать рассылку?";
    if (!_ask(question)) return;
    // The question was modal: look at the guards again.
    if (sending || closing || modem_setup_dialog || recipients.empty()) return;

    cancel_event->store(false);
    for (auto& r : recipients) {
        r.status = RECIPIENT_WAITING;
        r.confirmation = RECIPIENT_NO_REPLY_YET;
    }
    _render_recipients();
    sending = true;
    for (const auto& w : {send_button, connect_button, refresh_ports_button, port_combo, baud_combo,
                          confirmation_check, send_mode_buttons[0], send_mode_buttons[1], modem_setup_button})
        _set_state(w, "disabled");
    _set_state(cancel_button, "normal");
    tk->eval({progress, "configure", "-maximum", static_cast<long long>(std::max<std::size_t>(1, total)), "-value", 0});

    const auto now = services.now ? services.now() : std::chrono::system_clock::now();
    const std::string batch_id = Journal::new_batch_id();
    char stamp[40];
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    const std::filesystem::path report = _report_dir() / ("Рассылка_" + std::string(stamp) + "_" + batch_id.substr(0, 8) + ".csv");
    try {
        journal->create_batch(batch_id, local_iso_text(now), report, require_confirmation);
    } catch (const std::exception& e) {
        events->put({"finished", {0LL, 0LL, false, std::string(), std::string(e.what()), require_confirmation}});
        return;
    }
    current_batch_id = batch_id;

    // The workers get copies: the list is not edited while `sending` holds.
    std::vector<std::pair<std::string, std::string>> people;
    for (const auto& r : recipients) people.emplace_back(r.phone, r.name);
    std::vector<std::shared_ptr<Modem>> active;
    for (const auto& [key, modem] : active_modems) active.push_back(modem);
    auto queue = events;
    auto cancel = cancel_event;
    auto store = journal;
    auto clock = services.now;
    try {
        std::thread([=] {
            struct Counts {
                std::mutex lock;
                long long done = 0, sent = 0, failed = 0;
                std::string record_error;
            } counts;
            std::string export_error;
            try {
                std::vector<std::vector<std::size_t>> shares(active.size());
                for (std::size_t i = 0; i < people.size(); ++i) {
                    if (all)
                        for (auto& s : shares) s.push_back(i);
                    else
                        shares[i % active.size()].push_back(i);
                }
                std::vector<std::thread> threads;
                // Joins whatever was started, also when starting one failed.
                struct JoinAll {
                    std::vector<std::thread>& threads;
                    ~JoinAll() {
                        for (auto& th : threads)
                            if (th.joinable()) th.join();
                    }
                } join_all{threads};
                for (std::size_t m = 0; m < active.size(); ++m) {
                    threads.emplace_back([&, m] {
                        const auto& modem = active[m];
                        for (std::size_t index : shares[m]) {
                            if (cancel->load()) break;
                            const auto& [phone, name] = people[index];
                            const std::string text = personalize_message(message, name);
                            std::string status = STATUS_SENT, error;
                            long long parts = 0;
                            try {
                                parts = modem->send_sms(phone, text, {});
                            } catch (const std::exception& e) {
                                status = STATUS_FAILED;
                                error = e.what();
                            } catch (...) {
                                status = STATUS_FAILED;
                                error = "неизвестная ошибка";
                            }
                            std::string modem_name;
                            try {
                                modem_name = modem->port();
                                store->add(batch_id, phone, text, status, modem_name, parts, error,
                                           require_confirmation, name);
                            } catch (const std::exception& e) {
                                std::lock_guard lock(counts.lock);
                                if (counts.record_error.empty()) counts.record_error = e.what();
                            } catch (...) {
                                std::lock_guard lock(counts.lock);
                                if (counts.record_error.empty()) counts.record_error = "неизвестная ошибка";
                            }
                            const std::string confirmation =
                                status == STATUS_SENT
                                    ? (require_confirmation ? CONFIRMATION_AWAITED : CONFIRMATION_NOT_REQUIRED)
                                    : RECIPIENT_NO_REPLY_YET;
                            long long done, sent, failed;
                            {
                                std::lock_guard lock(counts.lock);
                                done = ++counts.done;
                                (status == STATUS_SENT ? counts.sent : counts.failed)++;
                                sent = counts.sent;
                                failed = counts.failed;
                            }
                            queue->put({"recipient_status", {static_cast<long long>(index), status, confirmation}});
                            queue->put({"progress", {done, static_cast<long long>(total), sent, failed}});
                        }
                    });
                }
                for (auto& th : threads) th.join();
                threads.clear();
                store->export_batch_csv(batch_id, report);
            } catch (const std::exception& e) {
                cancel->store(true);
                export_error = e.what();
            } catch (...) {
                cancel->store(true);
                export_error = "неизвестная ошибка";
            }
            try {
                const auto end = clock ? clock() : std::chrono::system_clock::now();
                store->schedule_cleanup(batch_id, local_iso_text(end), local_iso_text(end + REPLY_WINDOW));
            } catch (const std::exception& e) {
                if (export_error.empty()) export_error = e.what();
            } catch (...) {
            }
            std::string record_error;
            {
                std::lock_guard lock(counts.lock);
                record_error = counts.record_error;
            }
            queue->put({"finished", {counts.sent, counts.failed, cancel->load(), report.string(), export_error,
                                     require_confirmation, record_error}});
        }).detach();
    } catch (const std::system_error& e) {
        events->put({"finished", {0LL, 0LL, false, std::string(), std::string(e.what()), require_confirmation}});
    }
}

void SmsApplication::_cancel_sending() {
    cancel_event->store(true);
    _set_state(cancel_button, "disabled");
    _set_var(progress_text, "Остановка после текущих сообщений…");
}

// ---- reply poll ----

void SmsApplication::_reply_poll_tick() {
    std::vector<std::shared_ptr<Modem>> targets;
    for (const auto& [key, modem] : connected_modems(modems)) targets.push_back(modem);
    if (targets.empty() || sending || closing || reply_poll_running || modem_setup_dialog) return;
    reply_poll_running = true;
    try {
        std::thread(&SmsApplication::_reply_poll_worker, events, journal, services.now, std::move(targets)).detach();
    } catch (const std::system_error&) {
        reply_poll_running = false;  // no thread: the next tick may try again
    }
}

namespace {

std::string error_text(const std::exception& e) {
    const std::string text = e.what();
    return text.empty() ? "неизвестная ошибка" : text;
}

// One modem's turn of a reply poll; any failure but the report export ends it.
void reply_poll_turn(EventQueue& events, const Journal& journal, Modem& modem, const std::string& now) {
    const std::string name = modem.port();
    for (const auto& sms : modem.fetch_incoming_sms(200)) {
        const auto match = journal.process_incoming(name, sms.message_id, sms.phone, sms.text, sms.received_at);
        if (!match) continue;
        const auto& [batch_id, report_path] = *match;
        std::string export_error;
        if (!report_path.empty()) {
            try {
                journal.export_batch_csv(batch_id, report_path);
            } catch (const std::exception& e) {
                export_error = error_text(e);
            } catch (...) {
                export_error = "неизвестная ошибка";
            }
        }
        // Unreported, the journal hands the match back on the next poll.
        if (export_error.empty()) journal.mark_message_reported(name, sms.message_id);
        events.put({"reply_received", {batch_id, sms.phone, sms.text, sms.received_at, export_error}});
    }
    const auto pending = journal.pending_message_deletions(name);
    if (!pending.empty()) {
        modem.delete_sms(pending);
        journal.mark_messages_deleted(name, pending);
    }
    for (const auto& job : journal.due_cleanups(now, name)) {
        modem.cleanup_sent_sms(job.messages(), job.started_at(), job.finished_at());
        journal.mark_cleanup_done(job.batch_id(), name);
    }
}

}  // namespace

void SmsApplication::_reply_poll_worker(std::shared_ptr<EventQueue> events, std::shared_ptr<Journal> journal,
                                        Clock clock, std::vector<std::shared_ptr<Modem>> modems) {
    // The window's flag falls only with this event: post it on every exit.
    struct Done {
        EventQueue& q;
        ~Done() {
            try {
                q.put({"reply_poll_done", {}});
            } catch (...) {
            }
        }
    } done{*events};
    try {
        // One time stamp for the whole run.
        const std::string now = local_iso_text(clock ? clock() : std::chrono::system_clock::now());
        for (const auto& modem : modems) {
            // Disconnected since the tick: nothing to read, nothing to say.
            if (!modem || !modem->connected()) continue;
            std::string error;
            try {
                reply_poll_turn(*events, *journal, *modem, now);
                continue;
            } catch (const std::exception& e) {
                error = error_text(e);
            } catch (...) {
                error = "неизвестная ошибка";
            }
            events->put({"reply_poll_error", {modem->port(), error}});
        }
    } catch (...) {
        // A failure outside a modem's turn ends the run early.
    }
}

// ---- the drain ----

void SmsApplication::_drain_events() {
    while (auto event = events->try_get()) {
        if (_destroyed) return;
        try {
            _handle_event(*event);
        } catch (const std::exception& e) {
            // One bad event must not stop the others or the drain.
            tk->report_error(e.what());
        } catch (...) {
            tk->report_error("неизвестная ошибка");
        }
    }
}

void SmsApplication::_contained(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        tk->report_error(e.what());
    } catch (...) {
        tk->report_error("неизвестная ошибка");
    }
}

void SmsApplication::_handle_event(const WindowEvent& e) {
    const auto now = services.now ? services.now() : std::chrono::system_clock::now();
    if (e.kind == "finished") {
        sending = false;
        for (const auto& w : {send_button, connect_button, refresh_ports_button, confirmation_check,
                              send_mode_buttons[0], send_mode_buttons[1], modem_setup_button})
            _set_state(w, "normal");
        _set_state(port_combo, "readonly");
        _set_state(baud_combo, "readonly");
        _set_state(cancel_button, "disabled");
        _update_connection_ui();
        const long long sent = e.number(0), failed = e.number(1);
        const bool stopped = e.fields.size() > 2 && std::holds_alternative<bool>(e.fields[2]) && std::get<bool>(e.fields[2]);
        const bool required = e.fields.size() > 5 && std::holds_alternative<bool>(e.fields[5]) && std::get<bool>(e.fields[5]);
        // The final line follows the final counts, whatever order the
        // progress events came in.
        _set_stats(sent, 0, failed);
        tk->eval({progress, "configure", "-value", sent + failed});
        if (!closing)
            _set_var(progress_text, "Обработано " + std::to_string(sent + failed) + " из " +
                                        tk->call({progress, "cget", "-maximum"}) + " · отправлено " +
                                        std::to_string(sent) + " · ошибок " + std::to_string(failed));
        // A journal read that fails here must not cost the close or the
        // summary that follow.
        _contained([&] { _refresh_log(); });
        _contained([&] { _refresh_stats(); });
        _contained([&] { _refresh_modem_table(); });
        _contained([&] { _start_modem_status_poll(); });
        if (close_after_sending) {
            _begin_shutdown();
            return;
        }
        std::string summary = std::string(stopped ? "Рассылка остановлена" : "Рассылка завершена") +
                              ".\nОтправлено: " + std::to_string(sent) + "\nОшибок: " + std::to_string(failed) +
                              (required ? "\nОжидается ответное SMS от получателей." : "\nПодтверждение не требуется.");
        if (!e.text(4).empty()) summary += "\nНе удалось экспортировать журнал: " + e.text(4);
        else if (!e.text(3).empty()) summary += "\nЖурнал: " + e.text(3);
        if (!e.text(6).empty()) summary += "\nНе все сообщения записаны в журнал: " + e.text(6);
        _show(MessageKind::info, summary);
    } else if (e.kind == "recipient_status") {
        const long long index = e.number(0);
        if (index >= 0 && static_cast<std::size_t>(index) < recipients.size()) {
            recipients[index].status = e.text(1);
            recipients[index].confirmation = e.text(2);
        }
        const std::string id = std::to_string(index);
        if (tk->call_bool({recipient_tree, "exists", id})) {
            auto values = tk->call_list({recipient_tree, "item", id, "-values"});
            values.resize(4);
            values[2] = e.text(1);
            values[3] = e.text(2);
            tk->eval({recipient_tree, "item", id, "-values", tk::list_of(values)});
        }
    } else if (e.kind == "progress") {
        tk->eval({progress, "configure", "-value", e.number(0)});
        _set_stats(e.number(2), 0, e.number(3));
        if (!closing)
            _set_var(progress_text, "Обработано " + std::to_string(e.number(0)) + " из " + std::to_string(e.number(1)) +
                                        " · отправлено " + std::to_string(e.number(2)) + " · ошибок " +
                                        std::to_string(e.number(3)));
    } else if (e.kind == "reply_received") {
        if (e.text(0) == current_batch_id) {
            const std::string key = phone_key(e.text(1));
            for (std::size_t i = 0; i < recipients.size(); ++i) {
                if (phone_key(recipients[i].phone) != key) continue;
                recipients[i].confirmation = CONFIRMATION_RECEIVED;
                const std::string id = std::to_string(i);
                if (tk->call_bool({recipient_tree, "exists", id})) {
                    auto values = tk->call_list({recipient_tree, "item", id, "-values"});
                    values.resize(4);
                    values[3] = CONFIRMATION_RECEIVED;
                    tk->eval({recipient_tree, "item", id, "-values", tk::list_of(values)});
                }
                break;
            }
        }
        _contained([&] { _refresh_log(); });
        _contained([&] { _refresh_stats(); });
        // Also for a reply to an older mailing; during the close the line
        // keeps telling that the reports are being saved.
        if (!closing)
            _set_var(progress_text, e.text(4).empty() ? "Получено подтверждение от " + e.text(1)
                                                      : "Ответ получен, но отчёт не обновлён: " + e.text(4));
    } else if (e.kind == "reply_poll_done") {
        reply_poll_running = false;
    } else if (e.kind == "reply_poll_error") {
        // One modem's failed reply poll is neither shown nor recorded.
    } else if (e.kind == "connected") {
        const std::string key = e.text(0);
        connecting_modems.erase(key);
        std::shared_ptr<Modem> modem;
        if (e.fields.size() > 4)
            if (const auto* m = std::get_if<std::shared_ptr<Modem>>(&e.fields[4])) modem = *m;
        if (modem) {
            modems[key] = modem;
            std::erase_if(modem_specs, [&](const auto& s) { return s.first == key; });
            modem_specs.emplace_back(key, ModemSpec{e.text(1), e.text(2), e.text(3)});
        }
        modem_status_cache.erase(key);  // no stale status for the new modem
        _update_connection_ui(e.text(1) + ": " + e.text(5));
        _refresh_modem_table();
        _start_modem_status_poll();
    } else if (e.kind == "connect_error") {
        connecting_modems.erase(e.text(0));
        modem_status_cache[e.text(0)] = {std::nullopt, e.text(2), status_clock_text(now)};
        _update_connection_ui();
        _refresh_modem_table();
        _show(MessageKind::error, "Не удалось подключить " + e.text(1) + ":\n" + e.text(2));
    } else if (e.kind == "signal") {
        // The label as it is now: the modem may have been disconnected meanwhile.
        std::string label = "Выбранный модем";
        for (const auto& [key, spec] : modem_specs)
            if (key == e.text(0)) label = std::get<0>(spec);
        _update_connection_ui(label + ": сигнал " + e.text(1));
    } else if (e.kind == "signal_error") {
        _update_connection_ui("ошибка проверки: " + e.text(1));
    } else if (e.kind == "modem_status") {
        if (e.fields.size() > 1)
            if (const auto* s = std::get_if<ModemStatus>(&e.fields[1]))
                modem_status_cache[e.text(0)] = {*s, "", status_clock_text(now)};
        _refresh_modem_table();
    } else if (e.kind == "modem_status_error") {
        modem_status_cache[e.text(0)] = {std::nullopt, e.text(1), status_clock_text(now)};
        _refresh_modem_table();
    } else if (e.kind == "modem_status_done") {
        modem_status_poll_running = false;
        _refresh_modem_table();
    }
}

}  // namespace sms_app
