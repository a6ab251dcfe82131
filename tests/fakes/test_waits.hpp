// Real waits the tests set on exchanges with the fakes. A stall (a fake that
// is silent or drips for ever) ends only by its time-out, so a short one
// keeps the test quick and is still certain; every other exchange gets one
// that even a very slow machine meets, so that a slow delivery never turns
// its outcome into a time-out.
#pragma once

namespace sms_test {

inline constexpr double STALL_WAIT = 0.3;
inline constexpr double AMPLE_WAIT = 60;

}  // namespace sms_test
