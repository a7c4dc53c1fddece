#pragma once

#include <fstream>
#include <string>

namespace bench {

// Counts the commands the simulator's card received, from its log (SIM_LOG): one line
// that starts with prefix for each ("tokensim > ..." for the card in the reader, "tokensim
// raw > ..." for every exchange on the simulated USB bus). Reads on from where it stopped,
// so counting is cheap.
class ApduCounter {
 public:
  explicit ApduCounter(std::string prefix);

  bool Available() const { return log_.is_open(); }
  // The commands logged since the last call (or since the counter was made).
  long Take();

 private:
  const std::string prefix_;
  std::ifstream log_;
  std::string partial_;
};

}  // namespace bench
