#include "tokensim/FaultInjector.h"

#include <sstream>

namespace tokensim {

void FaultInjector::Add(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(fault);
}

void FaultInjector::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

std::vector<Fault> FaultInjector::Take(uint8_t ins, bool write) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Fault> hits;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if ((it->ins && *it->ins != ins) || (it->writesOnly && !write)) {
      ++it;
      continue;
    }
    if (it->skip > 0) {
      --it->skip;
      ++it;
      continue;
    }
    hits.push_back(*it);
    it = it->once ? faults_.erase(it) : it + 1;
  }
  return hits;
}

bool FaultInjector::AddFromText(const std::string& text) {
  std::vector<Fault> parsed;
  bool clear = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what, how;
    long index = 0;
    if (!(words >> what)) continue;
    if (what == "clear") {
      clear = true;
      parsed.clear();
      continue;
    }
    if (what != "write" || !(words >> index >> how) || index < 1) return false;
    if (!(how == "refuse" || how == "remove" || how == "remove-after")) return false;
    Fault fault;
    fault.kind = how == "refuse" ? Fault::Kind::kForceStatus : Fault::Kind::kRemove;
    fault.afterRunning = how == "remove-after";
    fault.sw = 0x6581;  // memory failure: the card wrote nothing
    fault.writesOnly = true;
    fault.skip = static_cast<size_t>(index - 1);
    parsed.push_back(fault);
  }
  if (clear) Clear();
  for (const Fault& fault : parsed) Add(fault);
  return true;
}

}  // namespace tokensim
