#include "sms_app/modem_setup_gui.hpp"

#include "sms_app/identity.hpp"

namespace sms_app {

ModemSetupDialog::ModemSetupDialog(tk::Interp& tk, std::filesystem::path history_path,
                                   std::function<void()> on_close, std::vector<std::string> known_urls)
    : _tk(tk), _history_path(std::move(history_path)), _on_close(std::move(on_close)),
      _known_urls(std::move(known_urls)), _window(".modem_setup") {
    _tk.eval({"toplevel", _window});
    _tk.eval({"wm", "title", _window, APP_NAME});
    _tk.eval({"wm", "transient", _window, "."});
    _tk.command("::sms_modem_setup_close", [this] { close(); });
    _tk.eval({"wm", "protocol", _window, "WM_DELETE_WINDOW", "::sms_modem_setup_close"});
}

ModemSetupDialog::~ModemSetupDialog() {
    try {
        _tk.delete_command("::sms_modem_setup_close");
        if (!_closed && _tk.main_window_exists() && _tk.call_bool({"winfo", "exists", _window}))
            _tk.eval({"destroy", _window});
    } catch (...) {
    }
}

void ModemSetupDialog::close() {
    if (_closed) return;
    _closed = true;
    if (_tk.call_bool({"winfo", "exists", _window})) _tk.eval({"destroy", _window});
    // The callback may drop the last reference to this object.
    auto callback = _on_close;
    if (callback) callback();
}

}  // namespace sms_app
