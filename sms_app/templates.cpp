#include "sms_app/templates.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sms_app/files.hpp"

namespace sms_app {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNoName = "укажите название шаблона";
constexpr const char* kLongName = "название шаблона не должно превышать 100 символов";
constexpr const char* kEmptyText = "текст шаблона пуст";
constexpr std::size_t kMaxNameLength = 100;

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

}  // namespace

TemplateStore::TemplateStore(fs::path path) : path_(std::move(path)) {
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
    _items = _load();
}

TemplateItems TemplateStore::_load() const {
    TemplateItems items;
    // The throwing form: a file whose existence cannot be tested is an error.
    if (!fs::exists(path_)) return items;
    std::optional<std::string> data;
    try {
        data = read_whole_file(path_);
    } catch (const fs::filesystem_error&) {
        return items;  // unreadable counts as no templates
    }
    if (!data || !valid_utf8(*data)) return items;
    // A byte-order mark makes the file invalid JSON; the parser would skip it.
    if (data->rfind("\xEF\xBB\xBF", 0) == 0) return items;

    const auto doc = nlohmann::ordered_json::parse(*data, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return items;
    for (const auto& [name, value] : doc.items()) {
        if (blank(name) || !value.is_string()) continue;
        items.emplace_back(name, value.get<std::string>());
    }
    return items;
}

void TemplateStore::_write() const {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [name, text] : _items) doc[name] = text;
    // Stored text is valid UTF-8 from the window; anything else is written as
    // U+FFFD rather than failing the write.
    const std::string body =
        doc.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);

    fs::path tmp = path_;
    tmp += ".tmp";
    replace_file(path_, tmp, body);
}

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
