#include "OperationMeter.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "ApduCounter.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  if (values.size() % 2 == 1) return *middle;
  return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

}  // namespace

double OperationMeter::RoundTrip(long exchanges) const {
  const auto start = Clock::now();
  for (long i = 0; i < exchanges; ++i) rawExchange_();
  return Seconds(Clock::now() - start) / static_cast<double>(exchanges);
}

// Each operation is paired with raw round trips taken right beside it, as many exchanges
// back to back as the operation sent the time before, half of them just before it and
// half just after (one on each side at least): the round trip moves with the machine (busy cores answer faster than
// idle ones that have to wake, a loaded machine makes every exchange wait), and only one
// taken at the same moment and in the same rhythm is fair to the operation. The module's
// own time is the median of the paired differences, so a round trip slowed by the load
// of another moment is never taken off an operation it did not slow.
void OperationMeter::Measure(benchmark::State& state, const std::function<void()>& op,
                             const std::function<void()>& prepare, const std::function<void()>& tidy) const {
  ApduCounter commands(commandPrefix_);
  std::vector<double> took, roundTrips, own;
  long sent = 0, lastSent = 1;
  for (auto _ : state) {
    if (prepare) prepare();
    const long before = (lastSent + 1) / 2, after = std::max(lastSent / 2, 1L);
    const double rawBefore = RoundTrip(before);
    commands.Take();
    const auto start = Clock::now();
    op();
    const double opTook = Seconds(Clock::now() - start);
    const long thisSent = commands.Take();
    const double rawAfter = RoundTrip(after);
    if (tidy) tidy();
    state.SetIterationTime(opTook);
    const double roundTrip = (rawBefore * before + rawAfter * after) / static_cast<double>(before + after);
    took.push_back(opTook);
    roundTrips.push_back(roundTrip);
    own.push_back(opTook - static_cast<double>(thisSent) * roundTrip);
    sent += thisSent;
    lastSent = thisSent > 0 ? thisSent : 1;
  }
  if (took.empty()) return;
  const double roundTripUs = Median(roundTrips) * 1e6;
  state.counters["raw_rtt_us"] = roundTripUs;
  state.counters["x_raw_rtt"] = Median(took) * 1e6 / roundTripUs;
  if (!commands.Available()) return;
  const double perOp = static_cast<double>(sent) / static_cast<double>(took.size());
  // A median below zero says only that the module's time is lost in the round trip's
  // jitter at this load: nothing of it could be measured.
  const double ownUs = std::max(Median(own) * 1e6, 0.0);
  state.counters["apdus"] = perOp;
  state.counters["module_us"] = ownUs;
  if (perOp > 0) state.counters["module_us_per_apdu"] = ownUs / perOp;
}

}  // namespace bench
