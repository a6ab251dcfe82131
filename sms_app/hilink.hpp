// Driver for USB GSM modems with the HiLink web API (HTTP with XML bodies
// under /api/ on the modem's LAN address), and the discovery of such modems
// on the computer's default gateways.
#pragma once

#include <pugixml.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sms_app/http.hpp"
#include "sms_app/incoming.hpp"
#include "sms_app/linux_support.hpp"
#include "sms_app/modem.hpp"

namespace sms_app {

// Factory-default web roots, probed first by discovery.
extern const std::vector<std::string> HILINK_CANDIDATES;
// Texts of the modem's error codes.
extern const std::map<std::string, std::string> ERRORS;

// A parsed reply: the root element together with the document that owns it.
class XmlReply {
public:
    XmlReply(std::shared_ptr<pugi::xml_document> document, pugi::xml_node root)
        : _document(std::move(document)), _root(root) {}

    pugi::xml_node root() const { return _root; }
    std::string name() const { return _root.name(); }

private:
    std::shared_ptr<pugi::xml_document> _document;
    pugi::xml_node _root;
};

// Parses one XML document (encoding from its declaration, UTF-8 without one)
// and returns its root element. Anything else, an empty payload or a second
// root element included, throws ModemError "модем вернул некорректный ответ".
XmlReply _parse_xml(std::string_view payload);

// Text of the first direct child `name` of `root`: its character data before
// any nested element, white space at both ends removed ("" when it has none);
// `default_value` when there is no such child.
std::string _child_text(pugi::xml_node root, std::string_view name,
                        std::string_view default_value = "");

// Own text of `element` by the same rule.
std::string _element_text(pugi::xml_node element);

// An element for the request bodies: either text or children (or neither).
struct XmlElement {
    std::string name;
    std::string text;
    std::vector<XmlElement> children;
};

// Writes `element` in the form the modems expect: no declaration, no white
// space between elements, "&", "<" and ">" escaped, an element without text
// and children as "<Name />". Throws std::invalid_argument for a name that is
// not a plain XML name.
std::string _xml_text(const XmlElement& element);

// The modem's DHCP settings: names and values in the modem's own order.
// Setting a name that is present keeps its place; a new name goes last.
// Names are indexed, so a reply with very many children is read in linear
// time.
class LanSettings {
public:
    using Entry = std::pair<std::string, std::string>;

    LanSettings() = default;
    LanSettings(std::initializer_list<Entry> entries);

    const std::string* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    void set(std::string name, std::string value);
    std::string& operator[](const std::string& name);

    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }

    bool operator==(const LanSettings& other) const { return _entries == other._entries; }

private:
    std::vector<Entry> _entries;
    std::unordered_map<std::string, std::size_t> _positions;  // name -> place in _entries
};

// Monotonic time and sleeping for the send-status poll; tests pass their own.
struct HiLinkClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::duration<double>)> sleep;

    static HiLinkClock system();
};

// The way requests reach the modem; http::perform unless a test wraps it.
using HiLinkTransport = std::function<http::Response(const http::Request&)>;

struct HiLinkServices {
    HiLinkTransport transport;  // empty: http::perform
    HiLinkClock clock;          // empty members: the system clock
};

// Problem text for a SIM card that does not allow work, or nothing.
std::optional<std::string> _sim_problem(const std::string& sim_status, const std::string& sim_state);

// Length of UTF-8 `text` in UTF-16 code units (an ill-formed byte counts one).
int _utf16_units(std::string_view text);
// SMS parts the modem will need for `text`: 1 up to 70 units, else 67 each.
int _estimated_parts(std::string_view text);

class HuaweiHiLinkModem : public Modem {
public:
    HuaweiHiLinkModem();
    explicit HuaweiHiLinkModem(HiLinkServices services);

    // Web root without a trailing "/", e.g. "http://192.168.8.1".
    std::string base_url() const;
    void set_base_url(std::string base_url);

    std::string port() const override;
    std::string identity() const override;
    bool connected() const override;

    std::string connect(const std::string& base_url, int baudrate = 0) override;
    void disconnect() override;

    // DHCP settings; neither needs connect: the first exchange opens a session.
    LanSettings lan_settings();
    void set_lan_settings(const LanSettings& settings);

    std::string signal_quality() override;
    ModemStatus status_info() override;
    int send_sms(const std::string& phone, const std::string& text,
                 const Progress& progress = {}) override;
    std::vector<IncomingSms> fetch_incoming_sms(int limit = 200) override;
    std::vector<IncomingSms> _fetch_sms_box(const std::string& box_type, int limit);
    // One message of a box as the modem lists it, its date as the modem
    // wrote it (clock time, no offset).
    struct ListedSms {
        std::string index, phone, text, date;
    };
    std::vector<ListedSms> _list_sms_box(const std::string& box_type, int limit);
    int delete_sms(const std::vector<std::string>& message_ids) override;
    // Deletes, for each message, one copy with its number and text from
    // `LONGEST_SEND` before `sent_after` to `LONGEST_SEND` after
    // `sent_before`: a copy is dated when the modem takes the message, its
    // journal row only once send_sms has returned. The copies between the
    // two bounds go first, oldest first, then the others nearest the bounds
    // first, so that a mailing sent again at once keeps its own copies for
    // its own clean-up. The modem's dates carry no offset; they are read in
    // the offsets the bounds carry, those of the computer when the copies
    // were made, not in today's. The sent box is read newest first, page
    // by page, down to the earliest moment the copies can carry, however
    // many newer ones lie above them, and in any case to twice the
    // messages' number of copies, at least 200 and at most 1,000.
    int cleanup_sent_sms(const std::vector<SentMessage>& messages, const std::string& sent_after,
                         const std::string& sent_before) override;

    // The longest send_sms runs from the modem taking the message to its
    // return: the send's reply, the confirmation wait and the last status
    // poll begun within it; in whole seconds, rounded up, as the modems date
    // their copies to the second.
    static const std::chrono::seconds LONGEST_SEND;

    // The session and the exchanges. `_request` holds the exchange lock;
    // `_request_locked` expects the caller to hold it.
    void _open_session();
    XmlReply _request(const std::string& path, const std::optional<std::string>& data = std::nullopt,
                      double timeout = 8);
    XmlReply _request_locked(const std::string& path, const std::optional<std::string>& data,
                             double timeout);

    // Current cookie and token, for tests.
    std::pair<std::string, std::string> _session_state() const;

private:
    // One page of a box, newest first as the request asks: the messages
    // with an index and a phone, and how many the modem listed on it.
    struct SmsPage {
        std::vector<ListedSms> messages;
        int listed = 0;
    };
    SmsPage _read_sms_page(const std::string& box_type, int page, int page_size);

    http::Response _transport_perform(const http::Request& request);
    std::string _signal_text(pugi::xml_node status);

    HiLinkServices _services;

    // Guards the text fields, which several threads read and write; the
    // exchange lock below may be held for seconds, this one never is.
    mutable std::mutex _fields;
    std::string _base_url;
    std::string _port;
    std::string _identity = "Huawei HiLink";
    std::string _session;
    std::string _token;
    std::atomic<bool> _connected{false};
    std::recursive_mutex _lock;
};

// Result of a discovery.
struct HiLinkScan {
    std::vector<std::string> urls;       // web roots that answered, in probe order
    std::vector<std::string> conflicts;  // gateways several adapters share, sorted

    bool operator==(const HiLinkScan&) const = default;
};

// The computer's network reading (read_network unless a test gives its own).
using NetworkReader = std::function<NetworkReading()>;
// `base_url` when a modem answers there within `timeout` seconds.
using HiLinkProber = std::function<std::optional<std::string>(const std::string& base_url, double timeout)>;

std::optional<std::string> _probe_hilink(const std::string& base_url, double timeout);
// Candidate web roots (factory roots first) and the accepted gateways that
// occur more than once (sorted).
std::pair<std::vector<std::string>, std::vector<std::string>> _candidate_urls(
    const std::vector<std::string>& gateways);
// Every default gateway of every adapter, adapter after adapter, shared ones
// repeated; none when the network cannot be read (LinuxNetworkError).
std::vector<std::string> _active_ipv4_gateways(const NetworkReader& read);
std::vector<std::string> _active_ipv4_gateways();

HiLinkScan scan_hilink(double timeout = 0.6);
// The same with the network reading and the probe given: min(8, candidates)
// probes at once, results in candidate order.
HiLinkScan scan_hilink(double timeout, const NetworkReader& read, const HiLinkProber& probe);
std::vector<std::string> discover_hilink(double timeout = 0.6);

// Strict dotted-decimal IPv4 (no leading zeros), as four octets.
std::optional<std::array<int, 4>> _parse_ipv4(std::string_view text);
// Inside a block that the IANA special-purpose registry marks as not globally
// reachable (private, loopback, link-local, documentation, reserved and the like).
bool _is_private_ipv4(const std::array<int, 4>& octets);

}  // namespace sms_app
