// The operator's named message templates, kept in templates.json.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sms_app {

// A refused template name or text; the message is shown after the window's
// own lead-in.
class TemplateError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Name and text pairs in store order.
using TemplateItems = std::vector<std::pair<std::string, std::string>>;

// Templates held in memory and mirrored in one JSON file. The file is read
// once by the constructor; every change rewrites it whole through
// `<path>.tmp` and a rename. Used from the window thread only.
class TemplateStore {
public:
    // Creates the parent folder when missing and loads the file; never writes
    // it. Throws std::filesystem::filesystem_error when the folder cannot be
    // made or the file's existence cannot be tested.
    explicit TemplateStore(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // All names, stably sorted by their Unicode full case folding.
    std::vector<std::string> names() const;

    // The text under exactly `name`, or none.
    std::optional<std::string> get(const std::string& name) const;

    // Stores `text` unchanged under the trimmed `name` and rewrites the file.
    // Throws TemplateError (nothing changed) or
    // std::filesystem::filesystem_error (the change stays in memory).
    void save(const std::string& name, const std::string& text);

    // Removes the entry of exactly `name` and rewrites the file; does nothing
    // when there is none. ("delete" is a C++ keyword.)
    void delete_(const std::string& name);

    // Internal steps, exposed for tests.
    TemplateItems _load() const;
    void _write() const;

private:
    std::filesystem::path path_;
    TemplateItems _items;
};

}  // namespace sms_app
