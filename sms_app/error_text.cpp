#include "sms_app/error_text.hpp"

namespace sms_app {

std::string error_text(const std::exception& error) {
    const std::string text = error.what();
    return text.empty() ? "неизвестная ошибка" : text;
}

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
        return "неизвестная ошибка";
    }
}

}  // namespace sms_app
