#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace bench {

// Times a module operation beside the raw round trip of the transport the module speaks
// over, and reports the commands each operation sent (counted in the simulator's log) and
// the module's own time: the operation's time less its commands times the raw round trip
// taken beside that very operation (the median over the iterations).
class OperationMeter {
 public:
  // rawExchange makes one round trip on the transport without the module; commandPrefix
  // starts each line of the simulator's log (SIM_LOG) that is one command on it.
  OperationMeter(std::function<void()> rawExchange, std::string commandPrefix)
      : rawExchange_(std::move(rawExchange)), commandPrefix_(std::move(commandPrefix)) {}

  // Times op alone (around it, prepare and tidy run untimed); the benchmark must use
  // manual time.
  void Measure(benchmark::State& state, const std::function<void()>& op, const std::function<void()>& prepare = {},
               const std::function<void()>& tidy = {}) const;

 private:
  // Seconds per exchange of that many raw exchanges back to back.
  double RoundTrip(long exchanges) const;

  std::function<void()> rawExchange_;
  std::string commandPrefix_;
};

}  // namespace bench
