// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

namespace sms_test {

class TempDir {
public:
    // `canonical` resolves the system's temporary folder through any links, for
    // tests that compare against paths the code under test has resolved.
    enum class Form { as_made, canonical };

    explicit TempDir(Form form = Form::as_made) {
        std::string templ = (std::filesystem::temp_directory_path() / "smsdesk-test-XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        _path = form == Form::canonical ? std::filesystem::canonical(templ) : std::filesystem::path(templ);
    }
    ~TempDir() {
        // Tests may take the write bit off the folder; give it back so the removal works.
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

// Every entry under `dir` (relative path) with "<folder>", "<link to …>" or
// the size and hash of the file's bytes: short enough to read in a failure message, exact
// enough to see that something changed nothing on disk.
inline std::map<std::string, std::string> folder_contents(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        std::string bytes = "<folder>";
        // A link as itself: its target may be a loop, or outside the folder.
        if (entry.is_symlink()) {
            bytes = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string content(std::istreambuf_iterator<char>(in), {});
            bytes = std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(content));
        }
        out[entry.path().lexically_relative(dir).string()] = bytes;
    }
    return out;
}

}  // namespace sms_test
