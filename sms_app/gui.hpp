// The main window: one class whose methods are grouped by tab (gui.cpp shell,
// gui_mailing.cpp mailing editor, gui_modems.cpp devices and connections,
// gui_run.cpp mailing run, replies and event drain, gui_journal.cpp journal
// tab), the tooltip, the services the window reaches the outside world
// through, and the free helpers of the window unit.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "sms_app/error_text.hpp"
#include "sms_app/event_queue.hpp"
#include "sms_app/files.hpp"
#include "sms_app/hilink.hpp"
#include "sms_app/importers.hpp"
#include "sms_app/linux_support.hpp"
#include "sms_app/modem.hpp"
#include "sms_app/repository.hpp"
#include "sms_app/templates.hpp"
#include "sms_app/tk.hpp"

namespace sms_app {

class HuaweiHiLinkModem;
class ModemSetupDialog;

// ---- services (the seams tests replace) ----

enum class MessageKind { info, warning, error };

struct FileType {
    std::string label;
    std::vector<std::string> patterns;
};

// Modal boxes and file choosers. The real ones run a nested event loop.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual void message(MessageKind kind, const std::string& title, const std::string& text,
                         const std::string& parent) = 0;
    virtual bool ask_yes_no(const std::string& title, const std::string& text,
                            const std::string& parent) = 0;
    // Chosen paths; empty when cancelled.
    virtual std::vector<std::string> open_files(const std::string& title,
                                                const std::vector<FileType>& types,
                                                const std::string& parent) = 0;
    // Chosen path; empty when cancelled.
    virtual std::string save_file(const std::string& title, const std::vector<FileType>& types,
                                  const std::string& default_extension,
                                  const std::string& parent) = 0;
    // The entered line; none when cancelled or closed.
    virtual std::optional<std::string> ask_string(const std::string& title,
                                                  const std::string& prompt,
                                                  const std::string& parent) = 0;
};

// Tk's message boxes and file dialogs, and a one-line input dialog.
std::unique_ptr<Dialogs> make_tk_dialogs(tk::Interp& tk);

struct Services {
    std::function<std::vector<PortInfo>()> available_ports;
    // Web roots that answered and the gateways several adapters share.
    std::function<HiLinkScan()> scan_hilink;
    // A new, unconnected modem of kind "serial" or "hilink".
    std::function<std::shared_ptr<Modem>(const std::string& kind)> make_modem;
    // A network modem at `base_url`, for the setup dialog.
    std::function<std::shared_ptr<HuaweiHiLinkModem>(const std::string& base_url)> make_setup_modem;
    // The rest of the setup dialog's reach: the computer's network reading,
    // the probe of a modem's web root (`base_url` when it answers within
    // `timeout` seconds), and monotonic time and sleeping for its waits. The
    // dialog refuses to read the network, and probes nothing, without them.
    std::function<NetworkReading()> read_network;
    std::function<std::optional<std::string>(const std::string& base_url, double timeout)> probe_hilink;
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    std::function<void(std::chrono::duration<double>)> sleep;
    // Null: Tk's own dialogs on the window's interpreter.
    std::shared_ptr<Dialogs> dialogs;
    // True when a browser accepted the address.
    std::function<bool(const std::string& url)> open_url;
    std::function<std::chrono::system_clock::time_point()> now;
    // Time since the computer started, the time it spent suspended included
    // (CLOCK_BOOTTIME): what the wall clock's lead over it does when the
    // wall clock is set. Null: the window does not follow such steps.
    std::function<std::chrono::nanoseconds()> since_boot;
    // Starts a thread running `body`; null: a plain std::thread.
    std::function<std::thread(std::function<void()> body)> start_thread;

    // The real listing, drivers, browser opener and clock.
    static Services real();
};

// Starts `xdg-open url` without a shell and waits for it a few seconds.
bool open_url_in_browser(const std::string& url);

// ---- events from workers to the window ----

// One struct per kind of event a worker puts on the window's queue; the
// fields are the kind's, by name.
namespace event {

// A connection thread made its connection; the modem now belongs to the window.
struct Connected {
    std::string key{};
    std::string label{};
    std::string kind{};    // "serial" or "hilink"
    std::string target{};  // device path or web root
    std::shared_ptr<Modem> modem{};
    std::string identity{};  // what the modem's `connect` returned
};

struct ConnectError {
    std::string key{};
    std::string label{};
    std::string error{};
};

struct Signal {
    std::string key{};
    std::string signal{};  // what `signal_quality` returned
};

struct SignalError {
    std::string key{};
    std::string error{};
};

struct ModemStatus {
    std::string key{};
    sms_app::ModemStatus status{};
};

struct ModemStatusError {
    std::string key{};
    std::string error{};
};

// The last event of a status poll.
struct ModemStatusDone {};

struct RecipientStatus {
    std::size_t index{};  // position in the window's recipient list
    std::string status{};
    std::string confirmation{};
};

struct Progress {
    long long done{};   // attempts completed
    long long total{};  // attempts of the whole mailing
    long long sent{};
    long long failed{};
};

// The last event of a mailing.
struct Finished {
    long long sent{};
    long long failed{};
    bool cancelled{};  // the stop flag was set
    std::string export_path{};
    std::string export_error{};  // empty when the report was written
    bool require_confirmation{};
    // The first journal write that failed, or a modem thread that could not
    // run; empty when every attempt was recorded. When set, the mailing was
    // cut short by the program, not by the operator.
    std::string record_error{};
    // Why the clean-up of the sent messages could not be scheduled; empty
    // when it was.
    std::string cleanup_error{};
    // Attempts that were made but have no journal row (counted in `sent` and
    // `failed`): the numbers the modem accepted, in the order sent, and the
    // number of failed sends.
    std::vector<std::string> unrecorded_sent{};
    long long unrecorded_failed{};
    // Recipients that no attempt reached.
    long long not_tried{};
};

struct ReplyReceived {
    std::string batch_id{};
    std::string phone{};  // as the modem reported it
    std::string text{};
    std::string received_at{};
    std::string export_error{};  // empty when the report was rewritten
};

struct ReplyPollError {
    std::string port{};  // the modem's journal name
    std::string error{};
};

// The last event of a reply poll.
struct ReplyPollDone {};

}  // namespace event

using WindowEvent =
    std::variant<event::Connected, event::ConnectError, event::Signal, event::SignalError, event::ModemStatus,
                 event::ModemStatusError, event::ModemStatusDone, event::RecipientStatus, event::Progress,
                 event::Finished, event::ReplyReceived, event::ReplyPollError, event::ReplyPollDone>;

using EventQueue = EventFifo<WindowEvent>;

// ---- free helpers of the window unit ----

std::filesystem::path _data_dir();
std::filesystem::path _application_dir();
std::filesystem::path _resource_path(const std::string& name);

// Sets TCL_LIBRARY and TK_LIBRARY to the folders "tcl" and "tk" beside the
// executable when those exist.
void set_toolkit_library_paths();

// "WxH+X+Y" for the wanted size on a screen of the given size.
std::string center_geometry(int screen_width, int screen_height, int width, int height);
// Top-left corner of a hint for the pointer position.
std::pair<int, int> tooltip_position(int pointer_x, int pointer_y, int screen_width,
                                     int screen_height, int hint_width, int hint_height);

// `text` without the white space at both ends (ASCII and Unicode spaces).
std::string strip_white_space(const std::string& text);
// Fills the recipient's name into "{имя}", "{Имя}", "{name}" and "{Name}".
std::string personalize_message(const std::string& text, const std::string& name);
// The counter line for a message of `characters` code points.
std::string message_counter_text(std::size_t characters);
// The summary box text of an import.
std::string import_summary(std::size_t files, std::size_t loaded,
                           const std::vector<std::string>& errors);

// The reply window: how long after the end of a mailing replies are awaited
// before its sent messages are cleaned off the modems.
inline constexpr std::chrono::minutes REPLY_WINDOW{15};

// A change of the wall clock's lead over the time since boot between two
// ticks of the reply card by more than this is a step of the wall clock
// (set by hand or by a time service); a slower drift is the clock being
// slewed and is left alone.
inline constexpr std::chrono::seconds WALL_CLOCK_STEP_TOLERANCE{5};
// Ticks on which the open clean-ups are tried to be moved after a step
// whose journal write failed; then the step is given up.
inline constexpr int WALL_CLOCK_STEP_ATTEMPTS = 5;

// The reply card's countdown to `deadline` (ISO 8601); `now` defaults to the
// current time.
std::string reply_countdown_text(const std::string& deadline,
                                 std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// "%H:%M:%S" of a moment, local time (the status cache's check time).
std::string status_clock_text(std::chrono::system_clock::time_point now);

// Creates the window and runs the event loop until it is destroyed.
void run();

// The window could not start. The operator has been shown why, when the
// display could be opened; what() is the report for standard error.
class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The box of a start-up step that failed: the step, the cause and the data
// folder.
std::string start_failure_text(const std::string& step, const std::string& cause,
                               const std::filesystem::path& data_dir);
// The box shown when another copy of the program holds the data folder.
std::string already_running_text(const std::filesystem::path& data_dir);

// ---- tooltip ----

class ToolTip {
public:
    ToolTip(tk::Interp& tk, std::string widget, std::string text, int delay_ms = 400);
    ~ToolTip();
    ToolTip(const ToolTip&) = delete;
    ToolTip& operator=(const ToolTip&) = delete;

    void _schedule();
    void _cancel_scheduled();
    void _show();
    void _hide();

    std::string widget;
    std::string text;
    int delay_ms;
    std::optional<tk::Interp::TimerId> _after_id;
    std::optional<std::string> _window;

private:
    tk::Interp& _tk;
    std::string _command;
};

// ---- the window ----

// The window's recipient list, with its rows keyed by phone key for the
// reply handling: a reply to a large mailing finds its recipient without
// walking the list. Every change goes through here, and every access that
// could change a phone (a change of the list, write access to a record)
// drops the key index, which the next lookup builds again; only the outcome
// setters, which leave the phones alone, keep it. So no change can leave a
// stale index behind. Window thread only.
class RecipientList {
public:
    using const_iterator = std::vector<Recipient>::const_iterator;

    RecipientList() = default;
    RecipientList& operator=(std::vector<Recipient> items);

    std::size_t size() const { return _items.size(); }
    bool empty() const { return _items.empty(); }
    const Recipient& operator[](std::size_t index) const { return _items[index]; }
    const_iterator begin() const { return _items.begin(); }
    const_iterator end() const { return _items.end(); }
    const std::vector<Recipient>& items() const { return _items; }

    // Write access: the phone may change, so the index goes.
    Recipient& operator[](std::size_t index);
    template <class... Args>
    Recipient& emplace_back(Args&&... args) {
        _first_by_key.reset();
        return _items.emplace_back(std::forward<Args>(args)...);
    }
    void clear();
    void shrink_to_fit();

    // The mailing's marks on a record; the index stays.
    void set_outcome(std::size_t index, std::string status, std::string confirmation);
    void set_confirmation(std::size_t index, std::string confirmation);

    // The position of the first recipient, in list order, whose phone has
    // the phone key `key`; none when no recipient has it.
    std::optional<std::size_t> first_with_key(const std::string& key) const;

private:
    std::vector<Recipient> _items;
    mutable std::optional<std::unordered_map<std::string, std::size_t>> _first_by_key;
};

// What a mailing's send thread reads of the window besides its arguments:
// shared owners, and a copy of the recipient list, which does not change
// while a mailing runs.
struct MailingWindow {
    std::shared_ptr<Journal> journal;
    std::shared_ptr<EventQueue> events;
    std::shared_ptr<std::atomic<bool>> cancel_event;
    std::vector<Recipient> recipients;
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::thread(std::function<void()> body)> start_thread;
};

// A map that keeps its entries in the order they were first added; assigning
// to a present key keeps its place, erasing removes it.
template <class Key, class Value>
class InsertionOrderedMap {
public:
    using value_type = std::pair<Key, Value>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    InsertionOrderedMap() = default;
    InsertionOrderedMap(std::initializer_list<value_type> items) {
        for (const auto& [key, value] : items) (*this)[key] = value;
    }

    Value& operator[](const Key& key) {
        if (auto it = find(key); it != end()) return it->second;
        return _items.emplace_back(key, Value{}).second;
    }
    iterator find(const Key& key) {
        return std::find_if(_items.begin(), _items.end(), [&](const value_type& e) { return e.first == key; });
    }
    const_iterator find(const Key& key) const {
        return std::find_if(_items.begin(), _items.end(), [&](const value_type& e) { return e.first == key; });
    }
    std::size_t count(const Key& key) const { return find(key) == end() ? 0 : 1; }
    std::size_t erase(const Key& key) {
        return std::erase_if(_items, [&](const value_type& e) { return e.first == key; });
    }
    void clear() { _items.clear(); }
    bool empty() const { return _items.empty(); }
    std::size_t size() const { return _items.size(); }
    iterator begin() { return _items.begin(); }
    iterator end() { return _items.end(); }
    const_iterator begin() const { return _items.begin(); }
    const_iterator end() const { return _items.end(); }

private:
    std::vector<value_type> _items;
};

using ModemList = std::vector<std::pair<std::string, std::shared_ptr<Modem>>>;

// The entries whose modem reports connected at this moment, in the map's order.
ModemList connected_modems(const InsertionOrderedMap<std::string, std::shared_ptr<Modem>>& modems);

class SmsApplication {
public:
    // What a device list entry connects to.
    struct PortTarget {
        std::string kind;    // "serial" or "hilink"
        std::string target;  // device path or web root
        bool operator==(const PortTarget&) const = default;
    };
    // A connected device as the operator chose it.
    struct ModemSpec {
        std::string label;
        std::string kind;
        std::string target;
        bool operator==(const ModemSpec&) const = default;
    };
    struct StatusEntry {
        std::optional<ModemStatus> status;
        std::string error;
        std::string checked_at;
    };

    explicit SmsApplication(std::optional<std::filesystem::path> storage_dir = std::nullopt);
    SmsApplication(std::optional<std::filesystem::path> storage_dir, Services services);
    ~SmsApplication();
    SmsApplication(const SmsApplication&) = delete;
    SmsApplication& operator=(const SmsApplication&) = delete;

    // Toolkit and services.
    std::unique_ptr<tk::Interp> tk;
    Services services;
    std::shared_ptr<Dialogs> dialogs;

    // Shared state, in the order the constructor sets it.
    std::filesystem::path storage_dir;
    std::shared_ptr<Journal> journal;  // shared with the workers
    std::unique_ptr<TemplateStore> templates;
    RecipientList recipients;
    std::vector<std::pair<std::string, PortTarget>> port_map;  // in list order
    InsertionOrderedMap<std::string, std::shared_ptr<Modem>> modems;  // in connection order
    std::vector<std::pair<std::string, ModemSpec>> modem_specs;  // in connection order
    std::set<std::string> connecting_modems;
    std::shared_ptr<EventQueue> events;
    std::shared_ptr<std::atomic<bool>> cancel_event;
    bool sending = false;
    bool close_after_sending = false;
    bool closing = false;
    bool reply_poll_running = false;
    bool modem_status_poll_running = false;
    std::map<std::string, StatusEntry> modem_status_cache;
    std::string current_batch_id;
    ReplyProgress reply_progress_state{0, 0, false, ""};
    // Attempts of the mailing `batch_id` that the journal could not record:
    // the statistics and the reply card count them beside the journal's rows.
    struct UnrecordedAttempts {
        std::string batch_id;
        std::vector<std::string> sent;  // numbers the modem accepted
        long long failed = 0;
    } unrecorded_attempts;
    std::vector<std::string> hilink_conflicts;
    std::shared_ptr<ModemSetupDialog> modem_setup_dialog;

    // Frame (widget paths).
    std::string footer_label;
    std::vector<std::string> _tab_buttons;
    std::string notebook;
    std::string _app_icon;

    // Mailing tab: widget paths and the names of their Tcl variables.
    std::string port_var, port_combo, refresh_ports_button, baud_var, baud_combo;
    std::string connect_button, test_button, connection_status;
    std::string stats_sent_var, stats_replied_var, stats_failed_var;
    std::string network_warning_var, network_warning_label;
    std::string recipient_tree, recipient_count;
    std::string template_var, template_combo, message_text, message_counter;
    std::string send_mode_var;
    std::vector<std::string> send_mode_buttons;
    std::vector<std::unique_ptr<ToolTip>> send_mode_tooltips;
    std::string confirmation_var, confirmation_check, send_button, cancel_button;
    std::string progress, progress_text, reply_count_var, reply_progress_bar, reply_timer_var;
    // The mailing tab has two layouts: the full one and, for windows too low
    // for it to keep four lines of the message field (720p and 768p screens),
    // a compact one with tighter vertical spacing, the send-mode caption
    // beside its buttons and the reply card under the recipient buttons.
    struct LayoutStep {
        std::vector<tk::Obj> full, compact;  // one command for each layout
    };
    std::vector<LayoutStep> _layout_steps;
    bool _compact_layout = false;
    long long _full_layout_height = 0;  // the window height the full layout needs
    bool _wrap_pending = false;
    std::string _mailing_page, _connection_card, _connection_status_label;

    // Journal and modems tabs.
    std::string log_tree;
    std::string modem_setup_button, modem_summary_var, modem_tree;

    // Shell.
    std::filesystem::path _report_dir() const;
    void _configure_style();
    void _configure_toolkit_dialogs();
    void _set_icon();
    void _center_window(int width, int height);
    void _build_ui();
    void _select_tab(int index);
    void _update_tab_buttons();
    void _open_developer_site();
    void _on_close();
    void _begin_shutdown();
    void _finish_shutdown();

    // Mailing editor.
    void _build_mailing_tab(const std::string& parent);
    void _import_file();
    void _add_number_dialog();
    void _add_number_confirmed();
    void _render_recipients();
    void _remove_selected();
    void _clear_recipients();
    void _refresh_template_names(const std::string& selected = "");
    void _load_selected_template();
    void _create_template();
    void _save_template();
    void _delete_template();
    void _update_message_counter();
    std::string _message_as_typed();
    // Picks the layout for the window's height; runs on every resize.
    void _fit_mailing_tab();
    void _set_compact_layout(bool compact);
    // Height of the message field for four lines of its font.
    long long _four_line_height();
    // Wraps the connection line within its columns, so that a long line
    // (several modems) never runs under the statistics.
    void _wrap_connection_status();

    // Devices and connections.
    void _build_modems_tab(const std::string& parent);
    void _refresh_ports();
    void _refresh_modem_table();
    void _port_selection_changed();
    void _toggle_connection();
    using ModemFactory = std::function<std::shared_ptr<Modem>(const std::string& kind)>;
    // Body of a connection thread: touches no window state, reports through `events`.
    static void _connect_worker(std::shared_ptr<EventQueue> events, ModemFactory make_modem, std::string key,
                                std::string label, std::string kind, std::string target, int speed);
    void _check_signal();
    void _update_connection_ui(const std::string& detail = "");
    std::pair<std::string, std::shared_ptr<Modem>> _selected_modem();
    void _modem_status_tick();
    void _manual_refresh_modems();
    void _start_modem_status_poll();
    // Body of a status poll thread: touches no window state, reports through `events`.
    static void _modem_status_worker(std::shared_ptr<EventQueue> events, ModemList modems);
    void _open_modem_setup();
    void _modem_setup_closed();
    static std::string _modem_key(const std::string& kind, const std::string& target);
    static std::string _modem_log_name(const std::string& kind, const std::string& target);

    // Mailing run, replies and the event drain.
    void _start_sending();
    void _cancel_sending();
    // Closes the mailings a power cut or a kill left without an end, as the
    // end of a run would have, and says so on the status line. Start-up only.
    void _close_interrupted_mailings();
    // The send thread of one mailing: splits the list, runs one thread per
    // modem, writes the report, schedules the clean-up and posts `finished`.
    static void _send_worker(const MailingWindow& window, const std::string& batch_id,
                             const std::string& common_message, const std::filesystem::path& export_path,
                             bool require_confirmation, const std::vector<std::shared_ptr<Modem>>& modems,
                             const std::string& send_mode);
    // The idle state of the controls a mailing's start locked.
    void _restore_mailing_controls();
    void _drain_events();
    // One handler per kind of event, on the window thread.
    void _on(const event::Connected& e);
    void _on(const event::ConnectError& e);
    void _on(const event::Signal& e);
    void _on(const event::SignalError& e);
    void _on(const event::ModemStatus& e);
    void _on(const event::ModemStatusError& e);
    void _on(const event::ModemStatusDone& e);
    void _on(const event::RecipientStatus& e);
    void _on(const event::Progress& e);
    void _on(const event::Finished& e);
    void _on(const event::ReplyReceived& e);
    void _on(const event::ReplyPollError& e);
    void _on(const event::ReplyPollDone& e);
    // The journal view and the statistics after the replies handled since
    // the last refresh; nothing when there were none.
    void _refresh_after_replies();
    // The modems table after the status results handled since the last
    // rebuild; nothing when there were none.
    void _refresh_after_status_results();
    // Runs one step of a handler; its error is reported and goes no further.
    void _contained(const std::function<void()>& step);
    void _reply_poll_tick();
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Body of a reply poll thread: touches no window state, reports through `events`.
    static void _reply_poll_worker(std::shared_ptr<EventQueue> events, std::shared_ptr<Journal> journal, Clock clock,
                                   std::vector<std::shared_ptr<Modem>> modems);
    void _reply_indicator_tick();
    // Notices a step of the wall clock since the last tick and moves the
    // open clean-ups, and with them the countdown, by it.
    void _follow_wall_clock_step();
    void _refresh_stats();
    void _set_stats(long long sent, long long replied, long long failed);
    void _refresh_reply_progress();
    void _render_reply_progress();

    // Journal tab.
    void _build_log_tab(const std::string& parent);
    void _refresh_log();
    void _export_log();

    // Helpers.
    std::string _now_text() const;  // local ISO 8601 with offset
    void _show(MessageKind kind, const std::string& text, const std::string& parent = ".");
    bool _ask(const std::string& text, const std::string& parent = ".");
    void _set_state(const std::string& widget, const std::string& state);
    std::string _var(const std::string& name);
    void _set_var(const std::string& name, const std::string& value);
    // Registers a window command under a fixed name.
    std::string _cmd(const std::string& name, std::function<void()> fn);
    struct TableColumn {
        const char* id;
        const char* heading;
        int width;
    };
    // Builds the table `frame`.tree with `columns` inside a new frame packed
    // into its parent, with horizontal and vertical scroll bars; returns the
    // table's path.
    std::string _build_scrolled_table(const std::string& frame, const std::vector<TableColumn>& columns);
    // Disconnects a modem that leaves the window; its error is only reported.
    void _disconnect_quietly(const std::string& key, const std::shared_ptr<Modem>& modem);
    // Arms a timer target that re-arms itself whatever it threw.
    void _every(int first_ms, int period_ms, void (SmsApplication::*target)());

    bool destroyed() const { return _destroyed; }

private:
    void _construct(std::optional<std::filesystem::path> storage_dir);
    void _construct_after_toolkit(std::optional<std::filesystem::path> storage_dir);
    // Shows why step `step` failed and throws StartError; inside a catch.
    [[noreturn]] void _fail_start(const std::string& step);
    // Held for the window's life: one copy of the program per data folder.
    std::unique_ptr<UniqueFd> _instance_lock;
    bool _destroyed = false;
    // A reply was handled and the journal view and statistics wait for it.
    bool _replies_unshown = false;
    // A status result was handled and the modems table waits for it.
    bool _status_results_unshown = false;
    // The wall clock's lead over the time since boot at the last tick (none
    // before the first), and the failed attempts to follow the step it shows.
    std::optional<std::chrono::nanoseconds> _wall_clock_lead;
    int _wall_clock_step_failures = 0;
    std::string _add_dialog;  // path of the open add-number dialog
    friend class ModemSetupDialog;
};

}  // namespace sms_app
