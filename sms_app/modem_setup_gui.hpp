// The network setup dialog: a top-level window over the main window that
// plans and applies separate subnets for several network modems.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sms_app/tk.hpp"

namespace sms_app {

class ModemSetupDialog {
public:
    // Opens the dialog as a child of "."; `on_close` runs once it has closed.
    // `known_urls`: the web roots of the window's last device listing.
    ModemSetupDialog(tk::Interp& tk, std::filesystem::path history_path,
                     std::function<void()> on_close, std::vector<std::string> known_urls = {});
    ~ModemSetupDialog();
    ModemSetupDialog(const ModemSetupDialog&) = delete;
    ModemSetupDialog& operator=(const ModemSetupDialog&) = delete;

    // Path of the dialog's top-level window.
    const std::string& window() const { return _window; }
    const std::filesystem::path& history_path() const { return _history_path; }
    const std::vector<std::string>& known_urls() const { return _known_urls; }
    // Closes the dialog unless a check or change is running.
    void close();

private:
    tk::Interp& _tk;
    std::filesystem::path _history_path;
    std::function<void()> _on_close;
    std::vector<std::string> _known_urls;
    std::string _window;
    bool _closed = false;
};

}  // namespace sms_app
