// Helpers shared by the window tests: event-loop pumping, temporary folders
// and captured error reports.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "sms_app/tk.hpp"

namespace sms_test {

// Handles events until `done` holds or `timeout` passes; returns `done()`.
inline bool pump_until(sms_app::tk::Interp& tk, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        if (!tk.main_window_exists()) return done();
        if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Handles events for `duration`.
inline void pump_for(sms_app::tk::Interp& tk, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end && tk.main_window_exists()) {
        if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A fresh folder removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "smsdesk-test-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        _path = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::string& name) const { return _path / name; }

private:
    std::filesystem::path _path;
};

}  // namespace sms_test
