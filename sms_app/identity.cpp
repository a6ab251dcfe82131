/*
 * Turns build settings into the program's version, web address and title texts; a missing version
 * stops compilation, while a missing address falls back to a default.
 */
#include "sms_app/identity.hpp"

#ifndef SMS_DEVELOPER_URL
#define SMS_DEVELOPER_URL "https://rovan.example"
#endif

#ifndef SMS_APP_VERSION
#error "SMS_APP_VERSION (the project's version) is given by the build"
#endif

namespace sms_app {

const char* const DEVELOPER_URL = SMS_DEVELOPER_URL;
const char* const APP_VERSION = SMS_APP_VERSION;

std::string window_title() {
    return std::string(APP_NAME) + " (" + ORGANISATION + ")" + " — ver. " + APP_VERSION;
}

std::string version_label() { return std::string("ver. ") + APP_VERSION; }

}  // namespace sms_app
