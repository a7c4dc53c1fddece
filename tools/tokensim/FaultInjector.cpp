/*
 * Holds planned faults and hands them out as commands arrive. Faults come in through Add or as
 * text through AddFromText, and Take picks those due for a command. The list is guarded by one
 * mutex, which Add, Clear and Take each lock for themselves.
 */
#include "tokensim/FaultInjector.h"

#include <limits>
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

// Each call counts as one command for the faults that match it, so call it once per command. A
// matching fault with skip 2 lets two matches pass and is returned on the third; after that it
// goes if once is set and otherwise hits every further match. Several faults can be returned
// together.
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

namespace {

// The fault of one "write K ..." line after its first word; nullopt when the line is bad.
std::optional<Fault> WriteFault(std::istringstream& words) {
  long index = 0;
  std::string how;
  // An index below 1 is refused because index - 1 becomes an unsigned count. "write 3 refuse"
  // gives skip 2.
  if (!(words >> index >> how) || index < 1) return std::nullopt;
  Fault fault;
  fault.sw = 0x6581;  // memory failure: the card wrote nothing
  fault.writesOnly = true;
  fault.skip = static_cast<size_t>(index - 1);
  fault.afterRunning = how == "remove-after" || how == "kill-after";
  if (how == "refuse") {
    fault.kind = Fault::Kind::kForceStatus;
  } else if (how == "remove" || how == "remove-after") {
    fault.kind = Fault::Kind::kRemove;
  } else if (how == "kill" || how == "kill-after") {
    // 0 and negative numbers name process groups, or every process there is, to kill().
    long pid = 0;
    // The upper limit keeps the cast below from turning the number into another process id.
    if (!(words >> pid) || pid < 1 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
    fault.kind = Fault::Kind::kKill;
    fault.pid = static_cast<pid_t>(pid);
  } else {
    return std::nullopt;
  }
  std::string more;
  if (words >> more) return std::nullopt;
  return fault;
}

}  // namespace

bool FaultInjector::AddFromText(const std::string& text) {
  std::vector<Fault> parsed;
  bool clear = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what;
    if (!(words >> what)) continue;
    if (what == "clear") {
      clear = true;
      // Drops the faults listed earlier in the same text as well; those after it are kept.
      parsed.clear();
      continue;
    }
    const std::optional<Fault> fault = what == "write" ? WriteFault(words) : std::nullopt;
    if (!fault) return false;
    parsed.push_back(*fault);
  }
  // Nothing changes until every line has parsed, so one bad line leaves the list as it was. No
  // lock is held here, since Clear and Add take the mutex and it cannot be locked twice by one
  // thread.
  if (clear) Clear();
  for (const Fault& fault : parsed) Add(fault);
  return true;
}

}  // namespace tokensim
