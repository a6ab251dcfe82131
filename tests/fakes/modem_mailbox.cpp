/*
 * Keeps messages in memory and makes the two fake modems serve them. Each mailbox installs a
 * handler on its modem that answers the listing and deleting requests from its own lists; the web
 * one also stores what is sent. Other requests get nullopt and fall through to the modem's scripts
 * and defaults. The handlers run on the modem's threads while tests add and read messages, so each
 * mailbox guards its lists with a mutex. A handler points back to its mailbox and is removed in
 * the destructor, so the modem must outlive the mailbox.
 */
#include "tests/fakes/modem_mailbox.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "tests/fakes/fake_at_modem.hpp"
#include "tests/fakes/fake_hilink.hpp"

namespace sms_app::testing {

namespace {

// A negative offset gives a time in the past. The result is in the local zone of the process, and
// both formats used here fit the buffer, with 20 and 19 characters.
std::string local_stamp(int seconds_from_now, const char* format) {
    const std::time_t t = std::time(nullptr) + seconds_from_now;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

// UTF-8 text as the hex digits of its UTF-16BE code units.
std::string ucs2_hex(const std::string& text) {
    std::string out;
    const auto unit = [&](unsigned value) {
        char digits[5];
        std::snprintf(digits, sizeof digits, "%04X", value & 0xFFFF);
        out += digits;
    };
    // The step is made inside the loop, by the length of each UTF-8 sequence.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned cp = c;
        std::size_t length = 1;
        // The first byte gives the length and the top bits, and each later byte adds six. For C3
        // A9 that is 0x03, then 0x03 << 6 | 0x29 = 0xE9, written as 00E9.
        if (c >= 0xF0) cp = c & 0x07, length = 4;
        else if (c >= 0xE0) cp = c & 0x0F, length = 3;
        else if (c >= 0xC0) cp = c & 0x1F, length = 2;
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        if (cp >= 0x10000) {
            // Code points beyond 16 bits become a surrogate pair. U+1F600 leaves 0xF600, whose
            // upper bits 0x3D and lower bits 0x200 give D83D and DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// A missing element gives an empty string, so callers need not check for it.
std::string text_of(const pugi::xml_node& node, const char* name) { return node.child(name).text().get(); }

HiLinkReply ok_reply() { return HiLinkReply::xml("<response>OK</response>"); }

}  // namespace

// The +00 is fixed text and does not follow the local zone.
std::string at_stamp(int seconds_from_now) { return local_stamp(seconds_from_now, "%y/%m/%d,%H:%M:%S+00"); }

std::string web_stamp(int seconds_from_now) { return local_stamp(seconds_from_now, "%Y-%m-%d %H:%M:%S"); }

// ---- AT inbox ----

AtInbox::AtInbox(FakeAtModem& modem) : _modem(modem) {
    _modem.set_handler([this](const std::string& entry) -> std::optional<FakeReply> {
        // PDU texts end in 0x1A and are passed on, so on_pdu() and the default reply still work
        // with an inbox attached.
        if (entry.empty() || entry.back() != '\r') return std::nullopt;
        const std::string command = entry.substr(0, entry.size() - 1);
        std::lock_guard lock(_mutex);
        // Only this exact form is served from the inbox. Listing changes nothing: a message is
        // shown as unread each time until it is deleted.
        if (command == "AT+CMGL=4") {
            std::string body;
            for (const StoredSms& sms : _inbox) {
                // Separates messages only, since FakeReply::ok() adds the outer line breaks. An
                // empty inbox leaves the body empty, which gives a plain OK.
                if (!body.empty()) body += "\r\n";
                body += "+CMGL: " + std::to_string(sms.index) + ",\"REC UNREAD\",\"" + ucs2_hex(sms.phone) +
                        "\",,\"" + sms.date + "\"\r\n" + ucs2_hex(sms.text);
            }
            return FakeReply::ok(body);
        }
        if (command.starts_with("AT+CMGD=")) {
            // Reading stops at the first character that is not a digit, so "AT+CMGD=3,0" deletes
            // message 3.
            const int index = std::stoi(command.substr(8));
            // Noted even when no message has this index; the answer is OK then as well.
            _deleted.push_back(index);
            std::erase_if(_inbox, [&](const StoredSms& sms) { return sms.index == index; });
            return FakeReply::ok();
        }
        return std::nullopt;
    });
}

AtInbox::~AtInbox() { _modem.set_handler(nullptr); }

int AtInbox::deliver(const std::string& phone, const std::string& text, const std::string& stamp) {
    std::lock_guard lock(_mutex);
    // Indexes only count up, so one freed by a deletion is not given to a later message.
    const int index = _next_index++;
    _inbox.push_back({index, phone, text, stamp});
    return index;
}

std::vector<StoredSms> AtInbox::messages() const {
    std::lock_guard lock(_mutex);
    return _inbox;
}

std::vector<int> AtInbox::deleted() const {
    std::lock_guard lock(_mutex);
    return _deleted;
}

// ---- web-API mailbox ----

HiLinkMailbox::HiLinkMailbox(FakeHiLink& modem) : _modem(modem) {
    _modem.set_handler([this](const HiLinkRequest& request) -> std::optional<HiLinkReply> {
        if (request.method != "POST") return std::nullopt;
        const bool send = request.path == "/api/sms/send-sms", list = request.path == "/api/sms/sms-list",
                   remove = request.path == "/api/sms/delete-sms";
        // Session, status and other paths are left to the modem's own replies.
        if (!send && !list && !remove) return std::nullopt;
        pugi::xml_document body;
        if (!body.load_string(request.body.c_str())) return HiLinkReply::error("100005");
        // Without a request element this is a null node, and the lookups below then find nothing
        // instead of failing.
        const pugi::xml_node root = body.child("request");
        std::lock_guard lock(_mutex);
        // One stored message per Phone element, each with its own index but the same text and
        // date. Three numbers in one request add three entries to the sent box.
        if (send) {
            for (const pugi::xml_node phone : root.child("Phones").children("Phone"))
                _sent.push_back({_next_index++, phone.text().get(), text_of(root, "Content"), text_of(root, "Date")});
            return ok_reply();
        }
        if (remove) {
            for (const pugi::xml_node index : root.children("Index")) {
                const int n = index.text().as_int();
                _deleted.push_back(n);
                // Both boxes are searched because the request does not say which one is meant.
                // They share one index counter, so at most one message matches.
                for (auto* box : {&_inbox, &_sent})
                    std::erase_if(*box, [&](const StoredSms& sms) { return sms.index == n; });
            }
            return ok_reply();
        }
        // Newest first unless told otherwise, one page of the asked box.
        std::vector<StoredSms> box = text_of(root, "BoxType") == "2" ? _sent : _inbox;
        // Newest means stored last; the dates are not compared.
        if (!_oldest_first) std::reverse(box.begin(), box.end());
        // A missing value means page 1 with 20 messages, and values below 1 are raised to 1.
        const int page = std::max(1, root.child("PageIndex").text().as_int(1));
        const int count = std::max(1, root.child("ReadCount").text().as_int(20));
        pugi::xml_document reply;
        pugi::xml_node response = reply.append_child("response");
        // The size of the whole box, not of the page, so the driver can tell whether more pages
        // follow.
        response.append_child("Count").text().set(static_cast<int>(box.size()));
        pugi::xml_node messages = response.append_child("Messages");
        // Page 2 with 20 per page covers positions 20 to 39, so a box of 25 gives five messages. A
        // page past the end has an empty Messages element.
        for (std::size_t i = static_cast<std::size_t>((page - 1) * count);
             i < box.size() && i < static_cast<std::size_t>(page * count); ++i) {
            pugi::xml_node m = messages.append_child("Message");
            m.append_child("Smstat").text().set("0");
            m.append_child("Index").text().set(box[i].index);
            m.append_child("Phone").text().set(box[i].phone.c_str());
            m.append_child("Content").text().set(box[i].text.c_str());
            m.append_child("Date").text().set(box[i].date.c_str());
            m.append_child("SmsType").text().set("1");
        }
        std::ostringstream out;
        reply.save(out, "", pugi::format_raw);
        return HiLinkReply::xml(out.str());
    });
}

HiLinkMailbox::~HiLinkMailbox() { _modem.set_handler(nullptr); }

int HiLinkMailbox::deliver(const std::string& phone, const std::string& text, const std::string& date) {
    std::lock_guard lock(_mutex);
    const int index = _next_index++;
    _inbox.push_back({index, phone, text, date});
    return index;
}

// Puts a message in the sent box without a request from the driver. Its index comes from the same
// counter as the inbox.
int HiLinkMailbox::store_sent(const std::string& phone, const std::string& text, const std::string& date) {
    std::lock_guard lock(_mutex);
    const int index = _next_index++;
    _sent.push_back({index, phone, text, date});
    return index;
}

// Applies to both boxes from the next listing on, and there is no way back.
void HiLinkMailbox::list_oldest_first() {
    std::lock_guard lock(_mutex);
    _oldest_first = true;
}

std::vector<StoredSms> HiLinkMailbox::inbox() const {
    std::lock_guard lock(_mutex);
    return _inbox;
}

// Holds the driver's own messages and those from store_sent(), less the deleted ones.
std::vector<StoredSms> HiLinkMailbox::sent() const {
    std::lock_guard lock(_mutex);
    return _sent;
}

// Indexes in the order they were asked for, including repeats and ones that matched nothing.
std::vector<int> HiLinkMailbox::deleted() const {
    std::lock_guard lock(_mutex);
    return _deleted;
}

}  // namespace sms_app::testing
