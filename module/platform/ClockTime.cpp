#include "platform/ClockTime.h"

#include <sys/time.h>

int GetClockTime(ClockTime* out, int clockId) {
  if (out == nullptr || clockId != 1) return 0;
  timeval now{};
  gettimeofday(&now, nullptr);
  out->seconds = now.tv_sec;
  out->nanoseconds = static_cast<int64_t>(now.tv_usec) * 1000;
  return 1;
}
