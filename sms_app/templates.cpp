#include "sms_app/templates.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <numeric>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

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

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::system_category()));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, so that a failing close is seen; returns its errno or 0.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view data, const fs::path& p) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", p, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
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
    const std::optional<std::string> data = read_file(path_);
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
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) fail("cannot open", tmp, errno);
    write_all(fd.get(), body, tmp);
    // On disk before the rename, so a crash cannot leave an empty file behind.
    if (::fsync(fd.get()) != 0) fail("cannot sync", tmp, errno);
    if (const int err = fd.close(); err != 0) fail("cannot close", tmp, err);
    if (::rename(tmp.c_str(), path_.c_str()) != 0) fail("cannot rename", tmp, errno);

    // Make the rename itself durable; the file is already in place, so a
    // failure here is not reported.
    const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) (void)::fsync(dfd.get());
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
