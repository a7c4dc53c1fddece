#include "OperationMeter.h"

#include <chrono>

#include "ApduCounter.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// The raw round trip an operation is set against is taken beside every operation, as many
// exchanges back to back as the operation sent the time before: the round trip moves with
// the machine (busy cores answer faster than idle ones that have to wake), and only one
// taken at the same moment and in the same rhythm is fair to the operation.
void OperationMeter::Measure(benchmark::State& state, const std::function<void()>& op,
                             const std::function<void()>& prepare, const std::function<void()>& tidy) const {
  ApduCounter commands(commandPrefix_);
  long sent = 0, rawExchanges = 0, lastSent = 1;
  double total = 0, rawTotal = 0;
  for (auto _ : state) {
    if (prepare) prepare();
    const auto rawStart = Clock::now();
    for (long i = 0; i < lastSent; ++i) rawExchange_();
    rawTotal += Seconds(Clock::now() - rawStart);
    rawExchanges += lastSent;
    commands.Take();
    const auto start = Clock::now();
    op();
    const double took = Seconds(Clock::now() - start);
    const long thisSent = commands.Take();
    sent += thisSent;
    lastSent = thisSent > 0 ? thisSent : 1;
    if (tidy) tidy();
    state.SetIterationTime(took);
    total += took;
  }
  if (state.iterations() == 0) return;
  const double n = static_cast<double>(state.iterations());
  const double perOpUs = total * 1e6 / n;
  const double roundTripUs = rawTotal * 1e6 / static_cast<double>(rawExchanges);
  state.counters["raw_rtt_us"] = roundTripUs;
  state.counters["x_raw_rtt"] = perOpUs / roundTripUs;
  if (!commands.Available()) return;
  const double perOp = static_cast<double>(sent) / n;
  const double ownUs = perOpUs - perOp * roundTripUs;
  state.counters["apdus"] = perOp;
  state.counters["module_us"] = ownUs;
  if (perOp > 0) state.counters["module_us_per_apdu"] = ownUs / perOp;
}

}  // namespace bench
