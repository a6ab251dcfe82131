#include "sms_app/identity.hpp"

#include <gtest/gtest.h>

namespace sms_app {

TEST(Identity, TitleAndVersionLabel) {
    // A hyphen-minus inside the name, an em dash before "ver.".
    EXPECT_EQ(window_title(), "Зельвар - СМС Оповещение (Marvent) \u2014 ver. 1.1.2");
    EXPECT_EQ(version_label(), "ver. 1.1.2");
}

}  // namespace sms_app
