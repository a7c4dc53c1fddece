#pragma once

#include <fstream>
#include <string>

namespace bench {

// Counts the commands the simulator's card received, from its log (SIM_LOG): one line
// "tokensim > ..." for each. Reads on from where it stopped, so counting is cheap.
class ApduCounter {
 public:
  ApduCounter();

  bool Available() const { return log_.is_open(); }
  // The commands logged since the last call (or since the counter was made).
  long Take();

 private:
  std::ifstream log_;
  std::string partial_;
};

}  // namespace bench
