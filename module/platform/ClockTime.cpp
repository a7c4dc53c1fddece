/*
 * Reads the time of day, and turns a wait in milliseconds into an absolute deadline or a deadline
 * back into the milliseconds left.
 */
#include "platform/ClockTime.h"

#include <sys/time.h>

#include <algorithm>

int GetClockTime(ClockTime* out, int clockId) {
  if (out == nullptr || clockId != 1) return 0;
  timeval now{};
  gettimeofday(&now, nullptr);
  out->seconds = now.tv_sec;
  out->nanoseconds = static_cast<int64_t>(now.tv_usec) * 1000;
  return 1;
}

timespec ClockDeadline(clockid_t clock, unsigned long ms) {
  timespec deadline{};
  clock_gettime(clock, &deadline);
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // One carry is enough, as both parts are below a second: 500000000 ns plus 2700 ms gives 2 s and
  // 1200000000 ns, hence 3 s and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

unsigned MsLeftUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}
