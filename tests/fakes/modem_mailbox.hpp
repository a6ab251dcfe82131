// Message stores for the fake modems, so a test can deliver a reply on
// demand and see what the driver deleted: an inbox behind the pty AT modem's
// listing and delete commands, and the inbox and sent box behind the fake
// web-API modem's send, list and delete requests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace sms_app::testing {

class FakeAtModem;
class FakeHiLink;

// A stored SMS as a modem keeps it.
struct StoredSms {
    int index = 0;
    std::string phone;
    std::string text;
    std::string date;  // in the modem's own stamp format
};

// "yy/MM/dd,hh:mm:ss+00" (the AT listing) and "YYYY-MM-DD hh:mm:ss" (the
// web API) of the local time `seconds_from_now` ahead.
std::string at_stamp(int seconds_from_now = 0);
std::string web_stamp(int seconds_from_now = 0);

// Answers AT+CMGL=4 with the stored messages (UCS2 hex, as after
// AT+CSCS="UCS2") and AT+CMGD=<n> by removing message n. Installs itself as
// the modem's handler; every other command goes to the modem's own replies.
class AtInbox {
public:
    explicit AtInbox(FakeAtModem& modem);
    ~AtInbox();  // hands the commands back to the modem's own replies
    AtInbox(const AtInbox&) = delete;
    AtInbox& operator=(const AtInbox&) = delete;

    // Stores a received message; returns its storage index.
    int deliver(const std::string& phone, const std::string& text, const std::string& stamp);
    std::vector<StoredSms> messages() const;
    std::vector<int> deleted() const;

private:
    FakeAtModem& _modem;
    mutable std::mutex _mutex;
    std::vector<StoredSms> _inbox;
    std::vector<int> _deleted;
    int _next_index = 1;
};

// Keeps every message sent through POST /api/sms/send-sms (with the Date the
// driver gave) in the sent box, lists both boxes through /api/sms/sms-list
// (BoxType 1 inbox, 2 sent box, paged) and removes what
// /api/sms/delete-sms names. Installs itself as the server's handler.
class HiLinkMailbox {
public:
    explicit HiLinkMailbox(FakeHiLink& modem);
    ~HiLinkMailbox();
    HiLinkMailbox(const HiLinkMailbox&) = delete;
    HiLinkMailbox& operator=(const HiLinkMailbox&) = delete;

    int deliver(const std::string& phone, const std::string& text, const std::string& date);
    // Puts a copy into the sent box as a send dated `date` would have.
    int store_sent(const std::string& phone, const std::string& text, const std::string& date);
    // Lists the boxes oldest first from now on, as a modem that ignores the
    // order the request asks for.
    void list_oldest_first();
    std::vector<StoredSms> inbox() const;
    std::vector<StoredSms> sent() const;
    std::vector<int> deleted() const;

private:
    FakeHiLink& _modem;
    mutable std::mutex _mutex;
    std::vector<StoredSms> _inbox;
    std::vector<StoredSms> _sent;
    std::vector<int> _deleted;
    int _next_index = 40001;
    bool _oldest_first = false;
};

}  // namespace sms_app::testing
