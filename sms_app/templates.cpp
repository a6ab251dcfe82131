#include "sms_app/templates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "sms_app/files.hpp"

namespace sms_app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoName = "укажите название шаблона";
constexpr const char* kLongName = "название шаблона не должно превышать 100 символов";
constexpr const char* kEmptyText = "текст шаблона пуст";
constexpr std::size_t kMaxNameLength = 100;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// More set-aside files of one second than anyone keeps.
constexpr int kMaxSetAsideNames = 1000;

// The white space of the template rules: a fixed set, not the locale's.
bool is_space(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Calls `f(c, start, end)` for every code point; an ill-formed byte sequence
// comes as a negative c.
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const int64_t length = static_cast<int64_t>(s.size());
    int64_t i = 0;
    while (i < length) {
        const int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        f(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i));
    }
}

std::string_view trim(std::string_view s) {
    std::size_t begin = s.size(), end = 0;
    for_each_code_point(s, [&](UChar32 c, std::size_t start, std::size_t stop) {
        if (c >= 0 && is_space(c)) return;
        begin = std::min(begin, start);
        end = stop;
    });
    return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

bool blank(std::string_view s) { return trim(s).empty(); }

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for_each_code_point(s, [&](UChar32, std::size_t, std::size_t) { ++n; });
    return n;
}

bool valid_utf8(std::string_view s) {
    bool ok = true;
    for_each_code_point(s, [&](UChar32 c, std::size_t, std::size_t) { ok = ok && c >= 0; });
    return ok;
}

// Full case folding, as UTF-8: byte order of UTF-8 is code point order.
std::string fold(const std::string& s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    u.foldCase(U_FOLD_CASE_DEFAULT);
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The local time to the second, as it goes into a set-aside name.
std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &parts);
    return text;
}

[[noreturn]] void fail_to_set_aside(const fs::path& from, const fs::path& to, int error) {
    throw fs::filesystem_error("cannot move aside", from, to, std::error_code(error, std::system_category()));
}

}  // namespace

fs::path set_aside(const fs::path& path, const std::string& stamp) {
    fs::path base = path;
    base += ".unusable-" + stamp;
    for (int n = 1; n <= kMaxSetAsideNames; ++n) {
        fs::path target = base;
        if (n > 1) target += "-" + std::to_string(n);
        // One step in the same folder, and never over a file that is there.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        int error = errno;
        if (error == EEXIST) continue;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without the no-replace form: look first. Only
            // this program writes in its data folder, so the name stays free.
            struct stat info {};
            if (::lstat(target.c_str(), &info) == 0) continue;
            if (errno != ENOENT) fail_to_set_aside(path, target, errno);
            if (::rename(path.c_str(), target.c_str()) == 0) return target;
            error = errno;
        }
        fail_to_set_aside(path, target, error);
    }
    fail_to_set_aside(path, base, EEXIST);
}

TemplateStore::TemplateStore(fs::path path) : path_(std::move(path)) {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    auto loaded = _read();
    _items = std::move(loaded.items);
    _unusable = loaded.unusable;
}

TemplateItems TemplateStore::_load() const { return _read().items; }

TemplateStore::Loaded TemplateStore::_read() const {
    Loaded loaded;
    // The throwing form: a file whose existence cannot be tested is an error.
    if (!fs::exists(path_)) return loaded;
    std::optional<std::string> data;
    try {
        data = read_whole_file(path_);
    } catch (const fs::filesystem_error&) {
        loaded.unusable = true;  // there, but not ours to read: kept at the first write
        return loaded;
    }
    // Gone since the test, or no byte to keep: as a missing file.
    if (!data || data->empty()) return loaded;
    std::string_view text = *data;
    // A text editor may save one in front, as with the CSV lists.
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    loaded.unusable = true;
    if (!valid_utf8(text)) return loaded;
    // A second mark is no JSON; the parser would skip it silently.
    if (text.starts_with(kByteOrderMark)) return loaded;

    const auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return loaded;
    loaded.unusable = false;
    // Members that are no text are not templates; such a file still loads.
    for (const auto& [name, value] : doc.items()) {
        if (blank(name) || !value.is_string()) continue;
        loaded.items.emplace_back(name, value.get<std::string>());
    }
    return loaded;
}

void TemplateStore::_write() {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [name, text] : _items) doc[name] = text;
    // Stored text is valid UTF-8 from the window; anything else is written as
    // U+FFFD rather than failing the write.
    const std::string body =
        doc.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);

    // The file that could not be loaded may be the operator's work: keep it
    // under another name, and write nothing while it still stands here.
    if (_unusable) {
        try {
            _set_aside = set_aside(path_, local_stamp());
        } catch (const fs::filesystem_error& e) {
            if (e.code() != std::errc::no_such_file_or_directory) throw;
            // Removed from outside since the load: nothing left to keep.
        }
        _unusable = false;
    }

    fs::path tmp = path_;
    tmp += ".tmp";
    replace_file(path_, tmp, body);
}

std::optional<fs::path> TemplateStore::take_set_aside() { return std::exchange(_set_aside, std::nullopt); }

std::vector<std::string> TemplateStore::names() const {
    std::vector<std::string> keys;
    keys.reserve(_items.size());
    for (const auto& item : _items) keys.push_back(fold(item.first));
    std::vector<std::size_t> order(_items.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<std::string> out;
    out.reserve(order.size());
    for (std::size_t i : order) out.push_back(_items[i].first);
    return out;
}

std::optional<std::string> TemplateStore::get(const std::string& name) const {
    for (const auto& [key, text] : _items)
        if (key == name) return text;
    return std::nullopt;
}

void TemplateStore::save(const std::string& name, const std::string& text) {
    const std::string key(trim(name));
    if (key.empty()) throw TemplateError(kNoName);
    if (code_points(key) > kMaxNameLength) throw TemplateError(kLongName);
    if (blank(text)) throw TemplateError(kEmptyText);

    auto it = std::find_if(_items.begin(), _items.end(),
                           [&](const auto& item) { return item.first == key; });
    if (it != _items.end())
        it->second = text;
    else
        _items.emplace_back(key, text);
    _write();
}

void TemplateStore::delete_(const std::string& name) {
    auto it = std::find_if(_items.begin(), _items.end(),
                           [&](const auto& item) { return item.first == name; });
    if (it == _items.end()) return;
    _items.erase(it);
    _write();
}

}  // namespace sms_app
