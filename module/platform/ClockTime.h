#pragma once

#include <cstdint>

// Wall-clock time as the timed waits use it.
struct ClockTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

// Clock id 1 is the time of day: fills out and returns 1. Other ids fill nothing, 0.
int GetClockTime(ClockTime* out, int clockId);
