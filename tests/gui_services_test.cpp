// The real services' clocks, which the window follows a set wall clock by.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sms_app/gui.hpp"

using namespace sms_app;
using namespace std::chrono;

namespace {

// When the computer started, in seconds since the epoch, as the kernel
// keeps it: the wall clock less the boot clock, to the second.
long long kernel_boot_time() {
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
    }
    ADD_FAILURE() << "no btime in /proc/stat";
    return 0;
}

}  // namespace

TEST(RealServices, TheBootClockCountsRealTimeFromTheStartOfTheComputer) {
    const Services real = Services::real();
    ASSERT_TRUE(real.now);
    ASSERT_TRUE(real.since_boot);

    // The wall clock leads the boot clock by the moment the computer
    // started; a boot clock that moved with the wall clock would lead by
    // nothing. Several readings, as a wrongly scaled part of a second is
    // near right only now and then.
    const long long boot = kernel_boot_time();
    for (int i = 0; i < 5; ++i) {
        const auto lead = duration_cast<seconds>(real.now().time_since_epoch() - real.since_boot()).count();
        EXPECT_NEAR(static_cast<double>(lead), static_cast<double>(boot), 2.0) << "reading " << i;
        std::this_thread::sleep_for(milliseconds(3));
    }

    // Between two readings it advances as the monotonic clock does: no less
    // than the monotonic time inside them, no more than the time around them.
    const auto s0 = steady_clock::now();
    const nanoseconds b0 = real.since_boot();
    const auto s1 = steady_clock::now();
    while (steady_clock::now() - s1 < milliseconds(30)) std::this_thread::sleep_for(milliseconds(5));
    const auto s2 = steady_clock::now();
    const nanoseconds b1 = real.since_boot();
    const auto s3 = steady_clock::now();
    EXPECT_GE(b1 - b0, duration_cast<nanoseconds>(s2 - s1));
    EXPECT_LE(b1 - b0, duration_cast<nanoseconds>(s3 - s0));
}
