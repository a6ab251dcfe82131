// Sets the time zone (TZ) for one test and puts the old value back. A
// fixed-offset zone such as "MSK-3" needs no time-zone database.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace sms_test {

class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) _old = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (_old) ::setenv("TZ", _old->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<std::string> _old;
};

}  // namespace sms_test
