#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

// Wall-clock time as the timed waits use it.
struct ClockTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

// Clock id 1 is the time of day: fills out and returns 1. Other ids fill nothing, 0.
int GetClockTime(ClockTime* out, int clockId);

// The moment ms from now on the given clock, as the timed waits of the system take it.
// The monotonic clock where a wait can use it: a change of the wall clock then neither
// shortens nor lengthens the wait.
timespec ClockDeadline(clockid_t clock, unsigned long ms);

// What is left of a wait until the deadline, in whole milliseconds; 0 once it has passed.
unsigned MsLeftUntil(std::chrono::steady_clock::time_point deadline);
