// The mailing run, the reply poll, statistics and the event drain.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <thread>
#include <unordered_set>

#include "sms_app/gui.hpp"
#include "sms_app/identity.hpp"
#include "sms_app/incoming.hpp"

namespace sms_app {

namespace {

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
    // A clock gone back puts the deadline further away than the window is
    // long; the window is never shown longer than it is.
    const long long window = std::chrono::duration_cast<std::chrono::seconds>(REPLY_WINDOW).count();
    const long long remaining = std::clamp(static_cast<long long>(std::ceil(*end - now_s)), 0LL, window);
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
    long long sent = stats.sent(), failed = stats.failed();
    if (!current_batch_id.empty() && unrecorded_attempts.batch_id == current_batch_id) {
        sent += static_cast<long long>(unrecorded_attempts.sent.size());
        failed += unrecorded_attempts.failed;
    }
    _set_stats(sent, stats.replied(), failed);
    _refresh_reply_progress();
}

void SmsApplication::_refresh_reply_progress() {
    ReplyProgress p = journal->reply_progress(current_batch_id);
    if (p.required() && !current_batch_id.empty() && unrecorded_attempts.batch_id == current_batch_id &&
        !unrecorded_attempts.sent.empty()) {
        // Sent without a row, so no reply can ever be matched to them: they
        // are awaited but never counted as answered, and the share shown is
        // never more than the true one. A number that also has a row counts
        // once.
        std::unordered_set<std::string> keys;
        for (const auto& row : journal->batch(current_batch_id))
            if (row.status() == STATUS_SENT &&
                (row.confirmation() == CONFIRMATION_AWAITED || row.confirmation() == CONFIRMATION_RECEIVED))
                keys.insert(phone_key(row.phone()));
        long long awaited = 0;
        for (const auto& phone : unrecorded_attempts.sent)
            if (keys.insert(phone_key(phone)).second) ++awaited;
        p = ReplyProgress(p.expected() + awaited, p.replied(), p.required(), p.deadline());
    }
    reply_progress_state = p;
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

void SmsApplication::_reply_indicator_tick() {
    _contained([&] { _follow_wall_clock_step(); });
    _render_reply_progress();
}

void SmsApplication::_follow_wall_clock_step() {
    using namespace std::chrono;
    if (!services.since_boot) return;
    const auto wall = services.now ? services.now() : system_clock::now();
    const nanoseconds lead = duration_cast<nanoseconds>(wall.time_since_epoch()) - services.since_boot();
    const auto last = _wall_clock_lead;
    if (!last || abs(lead - *last) <= WALL_CLOCK_STEP_TOLERANCE) {
        _wall_clock_lead = lead;
        _wall_clock_step_failures = 0;
        return;
    }
    // The clean-ups were written as moments of the clock before the step:
    // moved with it, they fall due when the reply window really ends, and
    // the countdown goes on by real seconds. Times already written for
    // sends and replies stay: they were right when written.
    try {
        journal->shift_open_cleanups(round<seconds>(lead - *last));
    } catch (...) {
        // The last lead stays, so the next tick tries again (a busy journal
        // or a full disk may have cleared), but not for ever: a mailing
        // ending meanwhile writes its clean-up in the new clock, which a
        // late move would put wrong.
        if (++_wall_clock_step_failures >= WALL_CLOCK_STEP_ATTEMPTS) {
            _wall_clock_lead = lead;
            _wall_clock_step_failures = 0;
        }
        throw;
    }
    _wall_clock_lead = lead;
    _wall_clock_step_failures = 0;
    _refresh_reply_progress();
}

// ---- starting and stopping ----

void SmsApplication::_start_sending() {
    if (modem_setup_dialog || closing || sending) return;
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
    // Read once: later edits of the field do not reach the mailing.
    const std::string common_message = strip_white_space(_message_as_typed());
    if (common_message.empty()) {
        _show(MessageKind::warning, "Укажите текст сообщения.");
        return;
    }
    const std::string send_mode = _var(send_mode_var);
    const std::size_t modem_count = active_modems.size(), recipient_count = recipients.size();
    const bool all = send_mode == "all_modems";
    const std::size_t attempt_count = all ? recipient_count * modem_count : recipient_count;
    const std::string mode_description =
        all ? "Каждый получатель получит SMS с каждого из " + std::to_string(modem_count) + " модемов."
            : "Список будет распределён между " + std::to_string(modem_count) + " модемами.";
    if (!_ask(mode_description + "\nПолучателей: " + std::to_string(recipient_count) +
              ". Всего отправок: " + std::to_string(attempt_count) + ".\nНачать рассылку?"))
        return;
    // The question was modal: whatever began meanwhile wins.
    if (_destroyed || modem_setup_dialog || closing || sending || recipients.empty()) return;

    for (std::size_t i = 0; i < recipients.size(); ++i)
        recipients.set_outcome(i, RECIPIENT_WAITING, RECIPIENT_NO_REPLY_YET);
    _render_recipients();
    sending = true;
    _set_state(modem_setup_button, "disabled");
    cancel_event->store(false);
    _set_state(send_button, "disabled");
    _set_state(cancel_button, "normal");
    for (const auto& w : {connect_button, refresh_ports_button, port_combo, baud_combo, confirmation_check})
        _set_state(w, "disabled");
    for (const auto& w : send_mode_buttons) _set_state(w, "disabled");
    tk->eval({progress, "configure", "-maximum", static_cast<long long>(attempt_count), "-value", 0});

    // From here on only a started send thread unlocks the window; any
    // failure before that must do it here.
    try {
        const std::string batch_id = Journal::new_batch_id();
        const auto started_at = services.now ? services.now() : std::chrono::system_clock::now();
        const bool require_confirmation = tk->get_bool_var(confirmation_var);
        char stamp[40];
        const std::time_t t = std::chrono::system_clock::to_time_t(started_at);
        std::tm tm{};
        localtime_r(&t, &tm);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
        const std::filesystem::path export_path =
            _report_dir() / ("Рассылка_" + std::string(stamp) + "_" + batch_id.substr(0, 6) + ".csv");
        journal->create_batch(batch_id, local_iso_text(started_at), export_path, require_confirmation);
        current_batch_id = batch_id;
        _set_stats(0, 0, 0);
        _refresh_reply_progress();

        // The thread gets shared owners and a copy of the list, which does
        // not change while `sending` holds, so it never reaches back into
        // the window.
        MailingWindow window{journal, events, cancel_event, recipients.items(), services.now, services.start_thread};
        std::vector<std::shared_ptr<Modem>> mailing_modems;
        for (const auto& [key, modem] : active_modems) mailing_modems.push_back(modem);
        std::function<void()> body = [window, batch_id, common_message, export_path, require_confirmation,
                                      mailing_modems, send_mode] {
            _send_worker(window, batch_id, common_message, export_path, require_confirmation, mailing_modems,
                         send_mode);
        };
        std::thread thread = services.start_thread ? services.start_thread(std::move(body)) : std::thread(std::move(body));
        thread.detach();
    } catch (const std::exception& e) {
        _restore_mailing_controls();
        _show(MessageKind::error, std::string("Не удалось начать рассылку:\n") + error_text(e));
    }
}

void SmsApplication::_restore_mailing_controls() {
    sending = false;
    _set_state(modem_setup_button, "normal");
    _set_state(send_button, "normal");
    _set_state(cancel_button, "disabled");
    _set_state(connect_button, "normal");
    _set_state(refresh_ports_button, "normal");
    _set_state(port_combo, "readonly");
    _set_state(baud_combo, "readonly");
    _set_state(confirmation_check, "normal");
    for (const auto& w : send_mode_buttons) _set_state(w, "normal");
    _update_connection_ui();
}

namespace {

// The recipient's status and confirmation after `done` of `attempts`
// attempts, `sent` of them successful; `status` is this attempt's own.
std::pair<std::string, std::string> recipient_texts(long long done, long long sent, long long attempts,
                                                    const std::string& status, bool require_confirmation) {
    const std::string of = "/" + std::to_string(attempts);
    std::string text;
    if (attempts == 1) text = status;
    else if (done < attempts) text = "Обработано " + std::to_string(done) + of;
    else if (sent > 0) text = "Отправлено " + std::to_string(sent) + of;
    else text = "Ошибка 0" + of;
    std::string confirmation;
    if (sent > 0 && require_confirmation) confirmation = CONFIRMATION_AWAITED;
    else if (done == attempts) confirmation = CONFIRMATION_NOT_REQUIRED;
    else confirmation = RECIPIENT_NO_REPLY_YET;
    return {text, confirmation};
}


}  // namespace

void SmsApplication::_send_worker(const MailingWindow& window, const std::string& batch_id,
                                  const std::string& common_message, const std::filesystem::path& export_path,
                                  bool require_confirmation, const std::vector<std::shared_ptr<Modem>>& modems,
                                  const std::string& send_mode) {
    const auto& recipients = window.recipients;
    auto& events = *window.events;
    auto& cancel_event = *window.cancel_event;
    auto& journal = *window.journal;

    struct Counters {
        std::mutex stats_lock;
        long long completed = 0, sent = 0, failed = 0;
        std::vector<long long> recipient_done, recipient_sent;
        // The first journal write that failed, or a modem thread that could
        // not run: the summary must not read as a plain success.
        std::string record_error;
        // Attempts made but not in the journal: the numbers the modem took,
        // in the order taken, and the failed sends.
        std::vector<std::string> unrecorded_sent;
        long long unrecorded_failed = 0;
        // Set with the first `record_error`: a journal that cannot record one
        // send cannot record the next, so no modem sends another.
        std::atomic<bool> interrupted{false};
        void note(const std::string& text) {
            {
                std::lock_guard lock(stats_lock);
                if (record_error.empty()) record_error = text;
            }
            interrupted.store(true);
        }
    } counters;
    std::string export_error, cleanup_error;

    // `finished` goes out exactly once, last, whatever happened before.
    struct Finish {
        EventQueue& events;
        std::atomic<bool>& cancel_event;
        Counters& counters;
        const std::string& export_path;
        std::string& export_error;
        std::string& cleanup_error;
        bool require_confirmation;
        std::size_t recipient_count;
        ~Finish() {
            try {
                std::lock_guard lock(counters.stats_lock);
                long long not_tried = 0;
                for (std::size_t i = 0; i < recipient_count; ++i)
                    if (i >= counters.recipient_done.size() || counters.recipient_done[i] == 0) ++not_tried;
                events.put(event::Finished{.sent = counters.sent,
                                           .failed = counters.failed,
                                           .cancelled = cancel_event.load(),
                                           .export_path = export_path,
                                           .export_error = export_error,
                                           .require_confirmation = require_confirmation,
                                           .record_error = counters.record_error,
                                           .cleanup_error = cleanup_error,
                                           .unrecorded_sent = counters.unrecorded_sent,
                                           .unrecorded_failed = counters.unrecorded_failed,
                                           .not_tried = not_tried});
            } catch (...) {
            }
        }
    };
    const std::string export_path_text = export_path.string();
    Finish finish{events,       cancel_event,  counters,           export_path_text,
                  export_error, cleanup_error, require_confirmation, recipients.size()};

    try {
        const std::size_t modem_count = modems.size(), recipient_count = recipients.size();
        const bool all = send_mode == "all_modems";
        std::vector<std::vector<std::size_t>> jobs_by_modem(modem_count);
        for (std::size_t i = 0; i < recipient_count && modem_count > 0; ++i) {
            if (all)
                for (auto& jobs : jobs_by_modem) jobs.push_back(i);
            else
                jobs_by_modem[i % modem_count].push_back(i);
        }
        const long long attempts_per_recipient = all ? static_cast<long long>(modem_count) : 1;
        const long long attempt_total = static_cast<long long>(recipient_count) * attempts_per_recipient;
        counters.recipient_done.assign(recipient_count, 0);
        counters.recipient_sent.assign(recipient_count, 0);

        auto modem_worker = [&](const std::shared_ptr<Modem>& modem, const std::vector<std::size_t>& jobs) {
            try {
                for (const std::size_t index : jobs) {
                    if (cancel_event.load() || counters.interrupted.load()) return;
                    const Recipient& recipient = recipients[index];
                    const std::string message = personalize_message(common_message, recipient.name);
                    long long parts = 0;
                    std::string status = STATUS_SENT, error;
                    try {
                        parts = modem->send_sms(recipient.phone, message, {});
                    } catch (...) {
                        parts = 0;
                        status = STATUS_FAILED;
                        error = error_text(std::current_exception());
                    }
                    bool recorded = true;
                    try {
                        journal.add(batch_id, recipient.phone, message, status, modem->port(), parts, error,
                                    require_confirmation, recipient.name);
                    } catch (...) {
                        // The attempt was made all the same: it is counted and
                        // shown, and the mailing stops after it.
                        recorded = false;
                        counters.note(error_text(std::current_exception()));
                    }
                    // Posted under the lock (two queue pushes, no I/O): another
                    // modem's later attempt at the same recipient must not
                    // overtake this one, or the row would end on a stale
                    // "Обработано 1/2" after the mailing.
                    std::lock_guard lock(counters.stats_lock);
                    ++counters.completed;
                    ++counters.recipient_done[index];
                    if (status == STATUS_SENT) {
                        ++counters.sent;
                        ++counters.recipient_sent[index];
                    } else {
                        ++counters.failed;
                    }
                    const auto [text, confirmation] =
                        recipient_texts(counters.recipient_done[index], counters.recipient_sent[index],
                                        attempts_per_recipient, status, require_confirmation);
                    events.put(event::RecipientStatus{.index = index, .status = text, .confirmation = confirmation});
                    events.put(event::Progress{.done = counters.completed,
                                               .total = attempt_total,
                                               .sent = counters.sent,
                                               .failed = counters.failed});
                    if (!recorded) {
                        if (status == STATUS_SENT) counters.unrecorded_sent.push_back(recipient.phone);
                        else ++counters.unrecorded_failed;
                        return;
                    }
                }
            } catch (...) {
                // Nothing may escape a thread; the mailing stops here.
                counters.note(error_text(std::current_exception()));
            }
        };

        // Started together once all exist, in modem order.
        std::mutex gate_mutex;
        std::condition_variable gate;
        bool open = false;
        std::vector<std::thread> threads;
        struct JoinAll {
            std::vector<std::thread>& threads;
            std::mutex& gate_mutex;
            std::condition_variable& gate;
            bool& open;
            ~JoinAll() {
                {
                    std::lock_guard lock(gate_mutex);
                    open = true;
                }
                gate.notify_all();
                for (auto& th : threads)
                    if (th.joinable()) th.join();
            }
        } join_all{threads, gate_mutex, gate, open};
        try {
            for (std::size_t m = 0; m < modem_count; ++m) {
                std::function<void()> body = [&, m] {
                    {
                        std::unique_lock lock(gate_mutex);
                        gate.wait(lock, [&] { return open; });
                    }
                    modem_worker(modems[m], jobs_by_modem[m]);
                };
                threads.push_back(window.start_thread ? window.start_thread(std::move(body))
                                                      : std::thread(std::move(body)));
            }
        } catch (...) {
            // A modem that cannot run: the mailing stops for all of them.
            cancel_event.store(true);
            counters.note("не удалось запустить поток модема: " + error_text(std::current_exception()));
        }
        {
            std::lock_guard lock(gate_mutex);
            open = true;
        }
        gate.notify_all();
        for (auto& th : threads) th.join();
    } catch (...) {
        counters.note(error_text(std::current_exception()));
    }

    try {
        journal.export_batch_csv(batch_id, export_path);
    } catch (...) {
        export_error = error_text(std::current_exception());
    }
    try {
        const auto finished_at = window.now ? window.now() : std::chrono::system_clock::now();
        journal.schedule_cleanup(batch_id, local_iso_text(finished_at), local_iso_text(finished_at + REPLY_WINDOW));
    } catch (...) {
        // Not a report failure: the report may well have been written.
        cleanup_error = error_text(std::current_exception());
    }
}

void SmsApplication::_cancel_sending() {
    cancel_event->store(true);
    _set_state(cancel_button, "disabled");
    _set_var(progress_text, "Остановка после текущих сообщений…");
}

void SmsApplication::_close_interrupted_mailings() {
    // Nothing here may keep the window from opening: what failed is told on
    // the status line, and the close archive writes every report anyway.
    std::vector<InterruptedBatch> closed;
    try {
        closed = journal->close_interrupted_batches(REPLY_WINDOW,
                                                    services.now ? services.now() : std::chrono::system_clock::now());
    } catch (...) {
        _set_var(progress_text, "Не удалось запланировать очистку отправленных SMS прерванной рассылки: " +
                                    error_text(std::current_exception()));
        return;
    }
    // Normally one: each interruption leaves one, and the close empties the journal.
    std::string lines;
    for (const InterruptedBatch& b : closed) {
        std::string line = "Рассылка от " + report_datetime(b.started_at) + " была прервана: отправлено " +
                           std::to_string(b.sent) + ", ошибок " + std::to_string(b.failed);
        // A mailing without a report of its own is written at the close, as
        // the archive's fallback file.
        if (!b.report_path.empty()) {
            try {
                journal->export_batch_csv(b.batch_id, b.report_path);
            } catch (...) {
                line += ". Не удалось экспортировать журнал: " + error_text(std::current_exception());
            }
        }
        if (!lines.empty()) lines += '\n';
        lines += line;
    }
    if (!lines.empty()) _set_var(progress_text, lines);
}

// ---- reply poll ----

void SmsApplication::_reply_poll_tick() {
    std::vector<std::shared_ptr<Modem>> targets;
    for (const auto& [key, modem] : connected_modems(modems)) targets.push_back(modem);
    if (targets.empty() || sending || closing || reply_poll_running || modem_setup_dialog) return;
    reply_poll_running = true;
    try {
        std::thread(&SmsApplication::_reply_poll_worker, events, journal, services.now, std::move(targets)).detach();
    } catch (const std::exception&) {
        reply_poll_running = false;  // no thread: the next tick may try again
    }
}

namespace {

// One modem's turn of a reply poll; any failure but the report export ends it.
void reply_poll_turn(EventQueue& events, const Journal& journal, Modem& modem, const std::string& now) {
    const std::string name = modem.port();
    struct Match {
        IncomingSms sms;
        Journal::ReplyMatch batch;  // (batch id, report path)
    };
    std::vector<Match> matches;
    for (auto& sms : modem.fetch_incoming_sms(200)) {
        auto match = journal.process_incoming(name, sms.message_id, sms.phone, sms.text, sms.received_at);
        if (match) matches.push_back({std::move(sms), std::move(*match)});
    }
    // Every rewrite writes the whole report, so a mailing's report is
    // rewritten once for all its replies of this turn, after they are all
    // matched: 200 replies to a large mailing would otherwise write it 200
    // times. A match that is not reported (a failed rewrite, or a turn that
    // ends before its mark) comes back from the journal on the next poll.
    std::map<Journal::ReplyMatch, std::string> export_errors;
    for (const auto& m : matches) {
        const auto& [batch_id, report_path] = m.batch;
        if (report_path.empty() || export_errors.count(m.batch)) continue;
        std::string& export_error = export_errors[m.batch];
        try {
            journal.export_batch_csv(batch_id, report_path);
        } catch (const std::exception& e) {
            export_error = error_text(e);
        } catch (...) {
            export_error = "неизвестная ошибка";
        }
    }
    for (const auto& m : matches) {
        const auto found = export_errors.find(m.batch);
        const std::string export_error = found == export_errors.end() ? "" : found->second;
        if (export_error.empty()) journal.mark_message_reported(name, m.sms.message_id);
        events.put(event::ReplyReceived{.batch_id = m.batch.first,
                                        .phone = m.sms.phone,
                                        .text = m.sms.text,
                                        .received_at = m.sms.received_at,
                                        .export_error = export_error});
    }
    const auto pending = journal.pending_message_deletions(name);
    if (!pending.empty()) {
        modem.delete_sms(pending);
        journal.mark_messages_deleted(name, pending);
    }
    for (const auto& job : journal.due_cleanups(now, name)) {
        modem.cleanup_sent_sms(job.messages(), job.earliest(), job.latest());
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
                q.put(event::ReplyPollDone{});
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
            events->put(event::ReplyPollError{.port = modem->port(), .error = error});
        }
    } catch (...) {
        // A failure outside a modem's turn ends the run early.
    }
}

// ---- the drain ----

namespace {

bool is_status_result(const WindowEvent& event) {
    return std::holds_alternative<event::ModemStatus>(event) ||
           std::holds_alternative<event::ModemStatusError>(event) ||
           std::holds_alternative<event::ModemStatusDone>(event);
}

}  // namespace

void SmsApplication::_drain_events() {
    while (auto event = events->try_get()) {
        if (_destroyed) return;
        // A run of replies (a poll brings up to 200 per modem) reloads the
        // journal view and the statistics once, and a run of status results
        // (one per modem) rebuilds the modems table once, before anything
        // else is handled and at the end of the pass; nothing is drawn in
        // between.
        if (!std::holds_alternative<event::ReplyReceived>(*event)) _refresh_after_replies();
        if (!is_status_result(*event)) _refresh_after_status_results();
        try {
            std::visit([this](const auto& e) { _on(e); }, *event);
        } catch (const std::exception& e) {
            // One bad event must not stop the others or the drain.
            tk->report_error(error_report(e));
        } catch (...) {
            tk->report_error("неизвестная ошибка");
        }
    }
    if (_destroyed) return;
    _refresh_after_replies();
    _refresh_after_status_results();
}

void SmsApplication::_refresh_after_replies() {
    if (!_replies_unshown) return;
    _replies_unshown = false;
    _contained([&] { _refresh_log(); });
    _contained([&] { _refresh_stats(); });
}

void SmsApplication::_refresh_after_status_results() {
    if (!_status_results_unshown) return;
    _status_results_unshown = false;
    _contained([&] { _refresh_modem_table(); });
}

void SmsApplication::_contained(const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& e) {
        tk->report_error(error_report(e));
    } catch (...) {
        tk->report_error("неизвестная ошибка");
    }
}

namespace {

// The report's and the clean-up's lines of a mailing's summary.
std::string report_lines(const event::Finished& e) {
    std::string out;
    if (!e.export_error.empty()) out += "\nНе удалось экспортировать журнал: " + e.export_error;
    else if (!e.export_path.empty()) out += "\nЖурнал: " + e.export_path;
    if (!e.cleanup_error.empty()) out += "\nНе удалось запланировать очистку отправленных SMS: " + e.cleanup_error;
    return out;
}

// The head of the summary of a mailing that the program cut short: why, the
// counts, who was never tried, and who got an SMS that no row records.
std::string interrupted_summary(const event::Finished& e) {
    const bool journal_failed = !e.unrecorded_sent.empty() || e.unrecorded_failed > 0;
    std::string out = std::string("Рассылка прервана.\n") +
                      (journal_failed ? "Не удалось записать в журнал: " : "Причина: ") + e.record_error +
                      "\nОтправлено: " + std::to_string(e.sent) + "\nОшибок: " + std::to_string(e.failed) +
                      "\nОчередь не дошла до получателей: " + std::to_string(e.not_tried);
    std::vector<std::string> numbers;  // each once, in the order sent
    for (const auto& phone : e.unrecorded_sent)
        if (std::find(numbers.begin(), numbers.end(), phone) == numbers.end()) numbers.push_back(phone);
    if (!numbers.empty()) {
        constexpr std::size_t LISTED = 10;
        out += "\nМодем принял, но журнал не записал SMS на номера: ";
        for (std::size_t i = 0; i < numbers.size() && i < LISTED; ++i) out += (i ? ", " : "") + numbers[i];
        if (numbers.size() > LISTED) out += " и ещё " + std::to_string(numbers.size() - LISTED);
    }
    return out;
}

std::string status_now(const Services& services) {
    return status_clock_text(services.now ? services.now() : std::chrono::system_clock::now());
}

}  // namespace

void SmsApplication::_on(const event::Connected& e) {
    connecting_modems.erase(e.key);
    if (e.modem) {
        modems[e.key] = e.modem;
        std::erase_if(modem_specs, [&](const auto& s) { return s.first == e.key; });
        modem_specs.emplace_back(e.key, ModemSpec{e.label, e.kind, e.target});
    }
    modem_status_cache.erase(e.key);  // no stale status for the new modem
    _update_connection_ui(e.label + ": " + e.identity);
    _refresh_modem_table();
    _start_modem_status_poll();
}

void SmsApplication::_on(const event::ConnectError& e) {
    connecting_modems.erase(e.key);
    modem_status_cache[e.key] = {std::nullopt, e.error, status_now(services)};
    _update_connection_ui();
    _refresh_modem_table();
    _show(MessageKind::error, "Не удалось подключить " + e.label + ":\n" + e.error);
}

void SmsApplication::_on(const event::Signal& e) {
    // The label as it is now: the modem may have been disconnected meanwhile.
    std::string label = "Выбранный модем";
    for (const auto& [key, spec] : modem_specs)
        if (key == e.key) label = spec.label;
    _update_connection_ui(label + ": сигнал " + e.signal);
}

void SmsApplication::_on(const event::SignalError& e) { _update_connection_ui("ошибка проверки: " + e.error); }

// The table follows at the end of the run of status results (_drain_events).
void SmsApplication::_on(const event::ModemStatus& e) {
    modem_status_cache[e.key] = {e.status, "", status_now(services)};
    _status_results_unshown = true;
}

void SmsApplication::_on(const event::ModemStatusError& e) {
    modem_status_cache[e.key] = {std::nullopt, e.error, status_now(services)};
    _status_results_unshown = true;
}

void SmsApplication::_on(const event::ModemStatusDone&) {
    modem_status_poll_running = false;
    _status_results_unshown = true;
}

void SmsApplication::_on(const event::RecipientStatus& e) {
    if (e.index >= recipients.size()) return;
    recipients.set_outcome(e.index, e.status, e.confirmation);
    const std::string id = std::to_string(e.index);
    if (tk->call_bool({recipient_tree, "exists", id})) {
        auto values = tk->call_list({recipient_tree, "item", id, "-values"});
        values.resize(4);
        values[2] = e.status;
        values[3] = e.confirmation;
        tk->eval({recipient_tree, "item", id, "-values", tk::list_of(values)});
    }
}

void SmsApplication::_on(const event::Progress& e) {
    tk->eval({progress, "configure", "-value", e.done});
    _set_stats(e.sent, 0, e.failed);
    if (!closing)
        _set_var(progress_text, "Обработано " + std::to_string(e.done) + " из " + std::to_string(e.total) +
                                    " · отправлено " + std::to_string(e.sent) + " · ошибок " +
                                    std::to_string(e.failed));
}

void SmsApplication::_on(const event::Finished& e) {
    sending = false;
    for (const auto& w : {send_button, connect_button, refresh_ports_button, confirmation_check,
                          send_mode_buttons[0], send_mode_buttons[1], modem_setup_button})
        _set_state(w, "normal");
    _set_state(port_combo, "readonly");
    _set_state(baud_combo, "readonly");
    _set_state(cancel_button, "disabled");
    _update_connection_ui();
    // The final line follows the final counts, whatever order the progress
    // events came in.
    _set_stats(e.sent, 0, e.failed);
    tk->eval({progress, "configure", "-value", e.sent + e.failed});
    if (!closing)
        _set_var(progress_text, "Обработано " + std::to_string(e.sent + e.failed) + " из " +
                                    tk->call({progress, "cget", "-maximum"}) + " · отправлено " +
                                    std::to_string(e.sent) + " · ошибок " + std::to_string(e.failed));
    // Before the statistics and the card are read again: they count these too.
    unrecorded_attempts = {current_batch_id, e.unrecorded_sent, e.unrecorded_failed};
    // A journal read that fails here must not cost the close or the summary
    // that follow.
    _contained([&] { _refresh_log(); });
    _contained([&] { _refresh_stats(); });
    _contained([&] { _refresh_modem_table(); });
    _contained([&] { _start_modem_status_poll(); });
    if (close_after_sending) {
        _begin_shutdown();
        return;
    }
    const std::string confirmation_line =
        e.require_confirmation ? "\nОжидается ответное SMS от получателей." : "\nПодтверждение не требуется.";
    if (!e.record_error.empty()) {
        // Cut short by the program: neither a plain end nor the operator's stop.
        dialogs->message(MessageKind::warning, std::string(APP_NAME) + " — рассылка прервана",
                         interrupted_summary(e) + confirmation_line + report_lines(e), ".");
        return;
    }
    std::string summary = std::string(e.cancelled ? "Рассылка остановлена" : "Рассылка завершена") +
                          ".\nОтправлено: " + std::to_string(e.sent) + "\nОшибок: " + std::to_string(e.failed) +
                          confirmation_line + report_lines(e);
    _show(MessageKind::info, summary);
}

void SmsApplication::_on(const event::ReplyReceived& e) {
    if (e.batch_id == current_batch_id) {
        // Only the first recipient with that number; later ones stay as they are.
        if (const auto i = recipients.first_with_key(phone_key(e.phone))) {
            recipients.set_confirmation(*i, CONFIRMATION_RECEIVED);
            const std::string id = std::to_string(*i);
            if (tk->call_bool({recipient_tree, "exists", id})) {
                auto values = tk->call_list({recipient_tree, "item", id, "-values"});
                values.resize(4);
                values[3] = CONFIRMATION_RECEIVED;
                tk->eval({recipient_tree, "item", id, "-values", tk::list_of(values)});
            }
        }
    }
    // The journal view and the statistics follow at the end of the run of
    // replies (_drain_events).
    _replies_unshown = true;
    // Also for a reply to an older mailing; during the close the line keeps
    // telling that the reports are being saved.
    if (!closing)
        _set_var(progress_text, e.export_error.empty() ? "Получено подтверждение от " + e.phone
                                                       : "Ответ получен, но отчёт не обновлён: " + e.export_error);
}

void SmsApplication::_on(const event::ReplyPollError&) {
    // One modem's failed reply poll is neither shown nor recorded.
}

void SmsApplication::_on(const event::ReplyPollDone&) { reply_poll_running = false; }

}  // namespace sms_app
