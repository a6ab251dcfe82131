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

// Moves the file at `path` to "<name>.unusable-<stamp>" in the same folder,
// or to "<name>.unusable-<stamp>-2", "-3" ... when that name is taken; never
// replaces another file. Returns the new path; throws
// std::filesystem::filesystem_error when the file cannot be moved.
std::filesystem::path set_aside(const std::filesystem::path& path, const std::string& stamp);

// Templates held in memory and mirrored in one JSON file. The file is read
// once by the constructor; every change rewrites it whole through
// `<path>.tmp` and a rename. A file that was there but could not be used is
// moved aside by the first write, so a hand-edited file is never lost. Used
// from the window thread only.
class TemplateStore {
public:
    // Creates the parent folder when missing and loads the file; never writes
    // or moves it. Throws std::filesystem::filesystem_error when the folder
    // cannot be made or the file's existence cannot be tested.
    explicit TemplateStore(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // All names, stably sorted by their Unicode full case folding.
    std::vector<std::string> names() const;

    // The text under exactly `name`, or none.
    std::optional<std::string> get(const std::string& name) const;

    // Stores `text` unchanged under the trimmed `name` and rewrites the file.
    // Throws TemplateError (nothing changed) or
    // std::filesystem::filesystem_error (the change stays in memory; an
    // unusable file that could not be moved aside is left as it was).
    void save(const std::string& name, const std::string& text);

    // Removes the entry of exactly `name` and rewrites the file; does nothing
    // when there is none. ("delete" is a C++ keyword.)
    void delete_(const std::string& name);

    // Whether a file stood at the path at load but could not be used (and
    // has not been moved aside yet).
    bool unusable_file() const { return _unusable; }

    // Where a write moved the unusable file, once: later calls give none.
    std::optional<std::filesystem::path> take_set_aside();

    // Internal steps, exposed for tests.
    TemplateItems _load() const;
    void _write();

private:
    struct Loaded {
        TemplateItems items;
        bool unusable = false;
    };
    Loaded _read() const;

    std::filesystem::path path_;
    TemplateItems _items;
    bool _unusable = false;
    std::optional<std::filesystem::path> _set_aside;
};

}  // namespace sms_app
