/*
 * Runs the `ip` tool once for addresses and once for routes, and turns the two JSON outputs into
 * one NetworkReading. Each output is first checked as text and as an array of objects; the routes
 * are then read before the links, because a link takes its gateways from the default routes.
 * Parsers of single values return nullopt, the JSON readers turn that into BadValue, and the outer
 * functions wrap it in a LinuxNetworkError with a fixed sentence. The USB identity comes from a
 * walk up the sysfs tree, handed in as a callback so that the building step itself touches no
 * files.
 */
#include "sms_app/linux_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "sms_app/process.hpp"

namespace sms_app {
namespace {

using nlohmann::json;

// A value in the tool's output that the reading cannot use; it becomes the
// nested cause of the "некорректные сетевые адреса" error.
class BadValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --- IPv4 text forms -------------------------------------------------------

// Four decimal octets 0-255 without leading zeros, nothing else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t value = 0;
    int octets = 0;
    std::size_t i = 0;
    while (octets < 4) {
        std::size_t start = i;
        unsigned octet = 0;
        // The limit of three digits keeps the octet at 999 or less, so it cannot overflow. In
        // "1234.0.0.1" the loop stops after 123, and the '4' then fails the test for a dot.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            octet = octet * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        std::size_t digits = i - start;
        // Refuses an empty octet, one above 255 and a leading zero: "0" passes, "01" does not.
        // Some readers take a leading zero as octal, so such text has no single meaning.
        if (digits == 0 || octet > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
        value = (value << 8) | octet;
        ++octets;
        if (octets < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return value;
}

// Decimal digits (leading zeros allowed) with a value 0..32.
std::optional<int> parse_prefix(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Testing inside the loop, not after it, keeps the value small however many digits follow.
        // "024" gives 24, while "33" stops here.
        if (value > 32) return std::nullopt;
    }
    return value;
}

std::string format_ipv4(std::uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::uint32_t netmask(int prefix) {
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. Prefix 24
    // shifts by 8 and gives 0xFFFFFF00. The prefix must already be within 0..32.
    return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix);
}

// "a.b.c.d" (a /32) or "a.b.c.d/len"; host bits are cleared.
std::string network_text(std::string_view text) {
    auto slash = text.find('/');
    // Without a slash, `slash` is npos and the substr takes the whole text, so one call serves
    // both forms.
    auto address = parse_ipv4(text.substr(0, slash));
    std::optional<int> prefix = 32;
    if (slash != std::string_view::npos) prefix = parse_prefix(text.substr(slash + 1));
    if (!address || !prefix) throw BadValue("bad IPv4 network: " + std::string(text));
    return format_ipv4(*address & netmask(*prefix)) + "/" + std::to_string(*prefix);
}

// --- Reading the JSON ------------------------------------------------------

bool utf8_valid(std::string_view s) {
    // Decodes each sequence to its code point instead of checking only the bit patterns, because
    // overlong forms and surrogates have well-formed patterns. `n` is the number of continuation
    // bytes after the lead byte.
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Lead
        // bytes above 0xF4 would go beyond U+10FFFF, and a stray continuation byte falls into the
        // last branch.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte and its n continuation bytes need n + 1 bytes. With exactly n left the
        // sequence is cut off, and the loop below would read past the end.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        // Refuses three-byte forms below U+0800, four-byte forms below U+10000, surrogates and
        // values past the end of Unicode. For example, E0 80 80 decodes to 0 and fails the first
        // test.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The tool's JSON is a few levels deep; refusing deep nesting keeps memory
// and the recursive teardown of the document small for any input.
constexpr int MAX_JSON_DEPTH = 32;

// Tells a filled-in value from an empty one: null, false, zero, "" and empty containers count as
// absent. build uses it to pass over a default route whose gateway or device is empty, without
// reporting an error.
bool truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !value.empty();
        case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return value.get<double>() != 0.0;
        default: return true;
    }
}

// The pointer refers into `object` and lives no longer than it does. A member that is present but
// null gives a pointer to a null value, not nullptr, so callers still have to check the type.
const json* field(const json& object, const char* name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Returns a reference into the document, without a copy. A missing member and one of another type
// both end as BadValue.
const std::string& text_field(const json& object, const char* name) {
    const json* value = field(object, name);
    if (!value) throw BadValue(std::string("missing \"") + name + "\"");
    if (!value->is_string()) throw BadValue(std::string("\"") + name + "\" is not a text");
    return value->get_ref<const std::string&>();
}

int ifindex_of(const json& link) {
    const json* value = field(link, "ifindex");
    if (!value) throw BadValue("missing \"ifindex\"");
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values. The parser stores non-negative numbers as unsigned, so 3000000000 arrives here,
    // exceeds INT32_MAX and falls through to the throw.
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<int>(v);
    } else if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int>(v);
    }
    throw BadValue("\"ifindex\" is not an integer");
}

std::string interface_address(const json& element) {
    const std::string& local = text_field(element, "local");
    const json* prefixlen = field(element, "prefixlen");
    if (!prefixlen) throw BadValue("missing \"prefixlen\"");
    std::optional<int> prefix;
    if (prefixlen->is_number_unsigned()) {
        auto v = prefixlen->get<std::uint64_t>();
        if (v <= 32) prefix = static_cast<int>(v);
    } else if (prefixlen->is_number_integer()) {
        auto v = prefixlen->get<std::int64_t>();
        if (v >= 0 && v <= 32) prefix = static_cast<int>(v);
    } else if (prefixlen->is_string()) {
        // A length given as text goes through the same 0..32 check as a numeric one. Other JSON
        // types leave `prefix` empty and are refused below.
        prefix = parse_prefix(prefixlen->get_ref<const std::string&>());
    }
    auto address = parse_ipv4(local);
    if (!address || !prefix) throw BadValue("bad interface address: " + local);
    return format_ipv4(*address) + "/" + std::to_string(*prefix);
}

const std::set<std::string> kept_route_types{"unicast", "local", "broadcast"};

NetworkReading build(const std::vector<json>& links, const std::vector<json>& routes,
                     const IdentityLookup& identity) {
    std::set<std::string> networks;
    std::map<std::string, std::set<std::string>> gateways_by_dev;

    for (const json& route : routes) {
        const json* dst = field(route, "dst");
        const json* type = field(route, "type");
        // A route without a type is kept; one whose type is not a string, or is outside
        // kept_route_types, is skipped before its destination is examined. A bad "dst" in a
        // skipped route therefore raises no error.
        if (type && !(type->is_string() && kept_route_types.count(type->get_ref<const std::string&>())))
            continue;
        bool is_default = !dst;
        if (dst) {
            if (!dst->is_string()) throw BadValue("\"dst\" is not a text");
            is_default = dst->get_ref<const std::string&>() == "default";
        }
        networks.insert(is_default ? std::string("0.0.0.0/0")
                                   : network_text(dst->get_ref<const std::string&>()));
        if (!is_default) continue;
        const json* gateway = field(route, "gateway");
        const json* dev = field(route, "dev");
        // A default route without a gateway, as on a point-to-point link, still counts in
        // `networks` but adds no gateway.
        if (!gateway || !truthy(*gateway) || !dev || !truthy(*dev)) continue;
        // The values are known to be non-empty here, but may still be numbers or arrays;
        // text_field turns those into BadValue.
        const std::string& gateway_text = text_field(route, "gateway");
        const std::string& dev_text = text_field(route, "dev");
        auto address = parse_ipv4(gateway_text);
        if (!address) throw BadValue("bad gateway address: " + gateway_text);
        gateways_by_dev[dev_text].insert(format_ipv4(*address));
    }

    NetworkReading reading;
    reading.adapters.reserve(links.size());
    for (const json& link : links) {
        AdapterEntry entry;
        entry.name = text_field(link, "ifname");
        if (const json* info = field(link, "addr_info")) {
            if (!info->is_array()) throw BadValue("\"addr_info\" is not an array");
            for (const json& element : *info) {
                if (!element.is_object()) throw BadValue("\"addr_info\" element is not an object");
                const json* family = field(element, "family");
                // Elements of another family are passed over before their address is read, so an
                // "inet6" entry cannot fail the IPv4 parsing.
                if (!family || !family->is_string() || family->get_ref<const std::string&>() != "inet")
                    continue;
                entry.addresses.push_back(interface_address(element));
            }
        }
        entry.index = ifindex_of(link);
        // An empty lookup function is allowed and means no identity; calling it would throw
        // std::bad_function_call.
        entry.device_id = identity ? identity(entry.name) : std::string();
        bool up = false;
        if (const json* flags = field(link, "flags")) {
            if (!flags->is_array()) throw BadValue("\"flags\" is not an array");
            for (const json& flag : *flags)
                if (flag.is_string() && flag.get_ref<const std::string&>() == "UP") up = true;
        }
        entry.status = up ? "Up" : "Down";
        // The name must match the "dev" of the route exactly. Gateways of a device that is absent
        // from `links` do not appear in the reading.
        if (auto it = gateways_by_dev.find(entry.name); it != gateways_by_dev.end())
            entry.gateways.assign(it->second.begin(), it->second.end());
        reading.adapters.push_back(std::move(entry));
    }
    reading.routes.assign(networks.begin(), networks.end());
    return reading;
}

// --- USB identity ----------------------------------------------------------

// Reads a small id file; nullopt when it is not a readable regular file of
// a few bytes. O_NONBLOCK: a FIFO planted on the walk cannot hang us.
std::optional<std::string> read_id_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // One byte more than the longest accepted file: 256 bytes still reach the end-of-file
        // read, while a file that fills all 257 leaves `text` empty.
        char buffer[257];
        std::size_t used = 0;
        for (;;) {
            ssize_t got = ::read(fd, buffer + used, sizeof buffer - used);
            // A signal that interrupts the read is no failure; the read is simply repeated. Other
            // errors leave the loop with `text` still empty.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            if (got == 0) {
                text.emplace(buffer, used);
                break;
            }
            used += static_cast<std::size_t>(got);
            if (used == sizeof buffer) break;  // far too long for an id
        }
    }
    ::close(fd);
    return text;
}

// Trims white space, requires exactly four hex digits and raises them to upper case, so "0bda\n"
// gives "0BDA". A nullopt input passes straight through, which lets the call wrap read_id_file
// directly.
std::optional<std::string> hex_id(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    const char* space = " \t\n\v\f\r";
    auto first = raw->find_first_not_of(space);
    if (first == std::string::npos) return std::nullopt;
    auto last = raw->find_last_not_of(space);
    std::string id = raw->substr(first, last - first + 1);
    if (id.size() != 4) return std::nullopt;
    for (char& c : id) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    }
    return id;
}

// The order is the caller's text, then PATH, then the system's default path. An empty search_path
// is still a given value and does not fall back to the environment.
std::string search_path_text(const IpToolOptions& options) {
    if (options.search_path) return *options.search_path;
    if (const char* env = std::getenv("PATH")) return env;
    std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string path(n, '\0');
    ::confstr(_CS_PATH, path.data(), n);
    // confstr counts the closing null byte in its length, so the string is cut by one after the
    // call.
    path.resize(n - 1);
    return path;
}

bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string usb_identity(const std::string& interface, const std::string& sysfs_root) {
    namespace fs = std::filesystem;
    // The name becomes one component of a path, so a slash, "." or ".." would lead out of
    // sysfs_root, and an embedded null would cut the path short.
    if (interface.empty() || interface == "." || interface == ".." ||
        interface.find('/') != std::string::npos || interface.find('\0') != std::string::npos)
        return {};
    try {
        std::error_code ec;
        fs::path device = fs::path(sysfs_root) / interface / "device";
        if (!fs::exists(device, ec) || ec) return {};
        // Resolves the symbolic link to the real device directory. The parents of that path are
        // the hardware's own ancestors, which the parents of the unresolved link would not be.
        fs::path dir = fs::canonical(device, ec);
        if (ec || !dir.is_absolute()) return {};
        for (;;) {
            // The device link usually names the interface of a USB device, whose ids lie in a
            // directory further up. The walk goes on until one directory holds both ids in valid
            // form.
            auto vendor = hex_id(read_id_file((dir / "idVendor").string()));
            auto product = vendor ? hex_id(read_id_file((dir / "idProduct").string())) : std::nullopt;
            if (vendor && product) return "USB\\VID_" + *vendor + "&PID_" + *product + "\\" + dir.string();
            fs::path parent = dir.parent_path();
            // The root directory is its own parent, which ends the walk for a device that is not
            // on USB.
            if (parent == dir) break;
            dir = std::move(parent);
        }
    } catch (const std::exception&) {
        // A device link that cannot be examined counts as no USB device.
    }
    return {};
}

std::optional<std::string> locate_ip_tool(const IpToolOptions& options) {
    std::string path = search_path_text(options);
    std::size_t start = 0;
    // `<=` lets the last entry be read and still ends the loop: after it, `start` is path.size() +
    // 1.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        // A relative entry would run whatever `ip` the working directory holds.
        if (dir.empty() || dir.front() != '/') continue;
        std::string candidate = dir + (dir.back() == '/' ? "ip" : "/ip");
        if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    for (const auto& fallback : options.fallbacks)
        if (regular_file(fallback)) return fallback;
    return std::nullopt;
}

std::vector<json> parse_ip_json(std::string_view output) {
    try {
        if (!utf8_valid(output)) throw std::runtime_error("ip output is not UTF-8");
        // The JSON library skips a leading byte order mark silently, so it has to be refused
        // before parsing.
        if (output.substr(0, 3) == "\xEF\xBB\xBF") throw std::runtime_error("ip output begins with a BOM");
        json::parser_callback_t limit_depth = [](int depth, json::parse_event_t, json&) {
            if (depth > MAX_JSON_DEPTH) throw std::runtime_error("ip JSON nested too deeply");
            return true;
        };
        // The parser throws on malformed input and on text after the document. Those errors, and
        // the one from the depth callback, end in the general handler below.
        json document = json::parse(output.begin(), output.end(), limit_depth);
        if (!document.is_array()) throw std::runtime_error("unexpected ip JSON");
        for (const json& element : document)
            if (!element.is_object()) throw std::runtime_error("unexpected ip JSON");
        std::vector<json> elements;
        elements.reserve(document.size());
        for (json& element : document) elements.push_back(std::move(element));
        return elements;
    } catch (const std::bad_alloc&) {
        // bad_alloc is also a std::exception; without this handler, lack of memory would be
        // reported as a network problem.
        throw;
    } catch (const std::exception&) {
        std::throw_with_nested(LinuxNetworkError(NETWORK_CHECK_FAILED_MESSAGE));
    }
}

NetworkReading build_reading(const std::vector<json>& links, const std::vector<json>& routes,
                             const IdentityLookup& identity) {
    // Exceptions from the identity lookup that are neither of these two types pass through
    // unchanged.
    try {
        return build(links, routes, identity);
    } catch (const BadValue&) {
        std::throw_with_nested(LinuxNetworkError(BAD_NETWORK_ADDRESSES_MESSAGE));
    } catch (const json::exception&) {
        std::throw_with_nested(LinuxNetworkError(BAD_NETWORK_ADDRESSES_MESSAGE));
    }
}

NetworkReading parse_network(std::string_view address_output, std::string_view route_output,
                             const IdentityLookup& identity) {
    // Both texts are checked before anything is built, so a fault in the route output also
    // prevents a partial reading.
    auto links = parse_ip_json(address_output);
    auto routes = parse_ip_json(route_output);
    return build_reading(links, routes, identity);
}

// {"address", "show"} runs `<tool> -j -4 address show`. The tool is located anew on each call, so
// an `ip` installed in the meantime is found.
std::vector<json> _ip_json(const std::vector<std::string>& arguments, const IpToolOptions& options) {
    auto tool = locate_ip_tool(options);
    if (!tool) throw LinuxNetworkError(IP_TOOL_MISSING_MESSAGE);

    std::vector<std::string> argv{*tool, "-j", "-4"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions run;
    run.timeout = options.timeout;
    ProcessResult result;
    try {
        result = run_process(argv, run);
    } catch (const ProcessError&) {
        std::throw_with_nested(LinuxNetworkError(NETWORK_CHECK_FAILED_MESSAGE));
    }
    if (!result.success()) {
        // throw_with_nested attaches the exception being handled, so the detail is thrown and
        // caught here just to become the nested cause.
        try {
            throw std::runtime_error(result.exited ? "ip exited with status " + std::to_string(result.exit_code)
                                                   : "ip ended by signal " + std::to_string(result.term_signal));
        } catch (const std::runtime_error&) {
            std::throw_with_nested(LinuxNetworkError(IP_TOOL_FAILED_MESSAGE));
        }
    }
    return parse_ip_json(result.out);
}

NetworkReading read_network(const IpToolOptions& options) {
    // The two queries are separate runs, each with its own time-out, so a network change between
    // them can show in one and not in the other.
    auto links = _ip_json({"address", "show"}, options);
    auto routes = _ip_json({"route", "show", "table", "all"}, options);
    const std::string root = options.sysfs_root;
    return build_reading(links, routes,
                         [&root](const std::string& name) { return usb_identity(name, root); });
}

NetworkReading read_network() { return read_network(IpToolOptions{}); }

}  // namespace sms_app
