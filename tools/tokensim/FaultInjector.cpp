#include "tokensim/FaultInjector.h"

namespace tokensim {

void FaultInjector::Add(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void FaultInjector::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::vector<Fault> FaultInjector::Take(uint8_t ins) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Fault> hits;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->ins && *it->ins != ins) {
      ++it;
      continue;
    }
    hits.push_back(*it);
    it = it->once ? faults_.erase(it) : it + 1;
  }
  return hits;
}

}  // namespace tokensim
