#include "ApduCounter.h"

#include <cstdlib>
#include <utility>

namespace bench {

ApduCounter::ApduCounter(std::string prefix) : prefix_(std::move(prefix)) {
  const char* path = std::getenv("SIM_LOG");
  if (path == nullptr) return;
  log_.open(path);
  Take();
}

long ApduCounter::Take() {
  if (!log_.is_open()) return 0;
  long count = 0;
  std::string line;
  while (std::getline(log_, line)) {
    if (log_.eof()) {
      // A line the simulator is still writing: finished on the next call.
      partial_ += line;
      break;
    }
    line = partial_ + line;
    partial_.clear();
    if (line.rfind(prefix_, 0) == 0) ++count;
  }
  log_.clear();  // reading on after the end of what was there
  return count;
}

}  // namespace bench
