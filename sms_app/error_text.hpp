// The operator-facing text of a caught failure.
#pragma once

#include <exception>
#include <string>

namespace sms_app {

// The message of a caught failure; "неизвестная ошибка" for one that is not
// a std::exception.
std::string error_text(std::exception_ptr error);
std::string error_text(const std::exception& error);

}  // namespace sms_app
