#include "sms_app/identity.hpp"

#include <gtest/gtest.h>

namespace sms_app {

TEST(Identity, TitleAndVersionLabel) {
    // A hyphen-minus inside the name, an em dash before "ver.", and the
    // version of project(), the one the package and the manual page carry.
    EXPECT_EQ(window_title(), "Зельвар - СМС Оповещение (Marvent) \u2014 ver. " SMS_PROJECT_VERSION);
    EXPECT_EQ(version_label(), "ver. " SMS_PROJECT_VERSION);
}

}  // namespace sms_app
