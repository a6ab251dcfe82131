// The network setup dialog: a modal top-level window over the main window
// that scans the computer's network for USB web-API modems, offers a plan for
// one of them and applies it, with the setup planner running on worker
// threads and reporting through the dialog's own event queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sms_app/event_queue.hpp"
#include "sms_app/hilink_setup.hpp"
#include "sms_app/tk.hpp"

namespace sms_app {

class SmsApplication;
class Dialogs;

// ---- events from the dialog's workers ----

// Final event of a scan without error.
struct SetupScanEvent {
    NetworkSnapshot snapshot;
    std::vector<std::string> urls;  // web roots that answered
    std::optional<SetupPlan> plan;
    std::string note;
};
// A progress text of a running apply.
struct SetupProgressEvent {
    std::string text;
};
// Final event of an apply without error: the modem's new web root.
struct SetupSuccessEvent {
    std::string url;
};
// Final event of a failed scan or apply.
struct SetupErrorEvent {
    std::string text;
};

using SetupEvent = std::variant<SetupScanEvent, SetupProgressEvent, SetupSuccessEvent, SetupErrorEvent>;

using SetupEventQueue = EventFifo<SetupEvent>;

// ---- pure parts of the dialog ----

struct DialogGeometry {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;

    // "WxH+X+Y".
    std::string text() const;
    bool operator==(const DialogGeometry&) const = default;
};

// Size and place of the dialog on a screen of the given size.
DialogGeometry setup_dialog_geometry(int screen_width, int screen_height);
// Wrap length of the note for a dialog `dialog_width` pixels wide.
int setup_note_wrap_length(int dialog_width);

// What the history says of one past change (a member that is missing or no
// text is none).
struct PastChange {
    std::optional<std::string> new_ip;
    std::optional<std::string> device_id;
};

struct ScanOutcome {
    std::optional<SetupPlan> plan;
    std::string note;
};

// The verdict of a scan: the first of the seven cases that holds. The history
// is read only for the case of a modem already moved, and a plan is made only
// when no earlier case holds; an error of `read_changes` passes on, an error
// of `make_plan` becomes the note of an unavailable setup.
ScanOutcome choose_scan_outcome(const NetworkSnapshot& snapshot, const std::vector<std::string>& urls,
                                const std::function<std::vector<PastChange>()>& read_changes,
                                const std::function<SetupPlan()>& make_plan);

// The change records of a history object read by SetupHistory::read.
std::vector<PastChange> past_changes(const nlohmann::ordered_json& history);

// One row of the dialog's table.
struct SetupTableRow {
    std::string adapter;
    std::string ip;
    std::string state;

    bool operator==(const SetupTableRow&) const = default;
};

// The rows after a scan: one per modem adapter of the snapshot.
std::vector<SetupTableRow> scan_table_rows(const NetworkSnapshot& snapshot, const std::vector<std::string>& urls);

// The question asked before a plan is applied.
std::string apply_question_text(const SetupPlan& plan);
// The note after a verified change to `url`.
std::string setup_success_note(const std::string& url);

// ---- the dialog ----

class ModemSetupDialog : public std::enable_shared_from_this<ModemSetupDialog> {
public:
    // Builds and shows the dialog over `parent`, takes the input grab, starts
    // the pump and the first scan, and returns at once. `on_close` runs once,
    // after the dialog has destroyed itself. `known_urls`: the web roots of
    // the window's last device listing. Throws when the window cannot be
    // built; nothing of it is left then.
    ModemSetupDialog(SmsApplication& parent, std::filesystem::path history_path, std::function<void()> on_close,
                     std::vector<std::string> known_urls = {});
    ~ModemSetupDialog();
    ModemSetupDialog(const ModemSetupDialog&) = delete;
    ModemSetupDialog& operator=(const ModemSetupDialog&) = delete;

    // Path of the dialog's top-level window.
    const std::string& window() const { return _window; }
    const std::filesystem::path& history_path() const { return history.path(); }
    const std::vector<std::string>& known_urls() const { return _known_urls; }
    bool closed() const { return _closed; }

    // The window manager's close and the "Закрыть" button: refused while busy.
    void _close();
    void close() { _close(); }
    void _set_busy(bool value);
    // "Проверить снова" and the first scan.
    void _scan();
    // "Настроить этот модем".
    void _apply();
    // One pass of the pump: every queued event, then the next pass in 100 ms.
    void _drain();
    // Takes the input grab, or tries again shortly while the window is not
    // viewable yet.
    void _take_grab();

    // The workers: they touch nothing of the dialog but the queue.
    static void _scan_worker(std::shared_ptr<SetupEventQueue> events, SetupHistory history,
                             std::vector<std::string> known_urls, SetupServices services);
    static void _apply_worker(std::shared_ptr<SetupEventQueue> events, SetupHistory history, SetupPlan plan,
                              SetupServices services);

    // State, in the order the constructor sets it.
    SetupHistory history;
    std::optional<SetupPlan> plan;
    bool busy = false;
    std::shared_ptr<SetupEventQueue> events;
    std::optional<tk::Interp::TimerId> _drain_after;

    // Widget paths and the name of the note's variable.
    std::string check_button, apply_button, close_button, progress, note, note_label, table;

private:
    void _build();
    void _on_configure(const std::string& widget, int width);
    void _start_worker(std::function<void()> body);
    void _set_note(const std::string& text);
    void _handle(const SetupScanEvent& event);
    void _handle(const SetupProgressEvent& event);
    void _handle(const SetupSuccessEvent& event);
    void _handle(const SetupErrorEvent& event);
    void _fill_table(const std::vector<SetupTableRow>& rows);
    // Everything the constructor may have made, undone; never throws.
    void _teardown(bool delete_commands) noexcept;
    std::string _name(const std::string& what) const;

    tk::Interp& _tk;
    std::shared_ptr<Dialogs> _dialogs;
    SetupServices _services;
    std::function<std::thread(std::function<void()> body)> _start_thread;
    std::vector<std::string> _known_urls;
    std::function<void()> _on_close;
    std::string _window;
    std::string _prefix;  // of the dialog's Tcl commands and variable
    std::vector<std::string> _commands;
    std::optional<tk::Interp::TimerId> _grab_after;
    int _grab_attempts = 0;
    bool _window_made = false;
    bool _closed = false;
};

}  // namespace sms_app
