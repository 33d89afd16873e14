#pragma once

// The sanitizer builds run the product several times slower, and their tests
// run at the lowest priority beside the other lanes' builds, where a thread
// can wait a few hundred milliseconds for a processor. A test that checks
// when something happens scales its delays, time-outs and margins by
// kTimeScale (4 in those builds, 1 elsewhere), so that it checks the same
// order of events at any speed.

#include <chrono>

#ifndef KESTRIX_TEST_TIME_SCALE
#define KESTRIX_TEST_TIME_SCALE 1
#endif

namespace kestrix::test {

inline constexpr int kTimeScale = KESTRIX_TEST_TIME_SCALE;

template <class Rep, class Period>
constexpr auto scaled(std::chrono::duration<Rep, Period> duration) {
    return duration * kTimeScale;
}

}  // namespace kestrix::test
