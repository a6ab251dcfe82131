// Modem replies are outside input: the reply parser and the field reader
// must take any bytes without crashing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sms_app/hilink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    try {
        const sms_app::XmlReply reply = sms_app::_parse_xml(payload);
        const pugi::xml_node root = reply.root();
        for (const char* name : {"SesInfo", "TokInfo", "code", "Phone", "FailPhone", "SignalIcon", "Messages"}) {
            (void)sms_app::_child_text(root, name, "default");
        }
        (void)sms_app::_element_text(root);
        for (const pugi::xml_node child : root.children()) {
            (void)sms_app::_child_text(child, "Index");
            (void)sms_app::_element_text(child);
        }
    } catch (const sms_app::ModemError&) {
        // The one error an unreadable reply may give.
    }
    return 0;
}
