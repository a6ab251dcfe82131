// How the program names itself; fixed when it is built.
#pragma once

#include <string>

namespace sms_app {

inline constexpr const char* APP_NAME = "Зельвар - СМС Оповещение";
inline constexpr const char* ORGANISATION = "Marvent";
// The project's version, as the build gives it.
extern const char* const APP_VERSION;
// The maker's web address, opened by the footer link (a build setting).
extern const char* const DEVELOPER_URL;

std::string window_title();
std::string version_label();

}  // namespace sms_app
