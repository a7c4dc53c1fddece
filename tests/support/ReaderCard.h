#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/SimulatorProgram.h"

namespace talmor::test {

// The simulator's card in one of the shared pcscd's two virtual readers (vpcd serves
// reader 0 on the fixture's port and reader 1 on the next one), as a user puts a token
// in: it is taken out and put in again once it shows up, so pcscd powers it up as a new
// card whatever an earlier simulator left in the reader; the simulator takes it out
// before it ends.
class ReaderCard {
 public:
  // extraOptions go to the simulator (--state FILE, --serial HEX16).
  explicit ReaderCard(int reader, const std::vector<std::string>& extraOptions = {});
  ~ReaderCard();
  ReaderCard(const ReaderCard&) = delete;
  ReaderCard& operator=(const ReaderCard&) = delete;

  // False when the shared pcscd is not running (the test then skips) or the card did
  // not show up.
  bool Ready() const { return ready_; }
  const std::string& ReaderName() const { return reader_; }
  // Formats the card with talmor-format (it must be the only token the module sees).
  bool Format(const std::string& label, const std::string& soPin, const std::string& userPin) const;
  bool Pull();
  bool PutBack();

  static std::string ReaderName(int reader);
  static bool ServiceRunning() { return ReaderPort() != 0; }

 private:
  std::string reader_;
  std::unique_ptr<SimulatorProgram> simulator_;
  bool ready_ = false;
};

}  // namespace talmor::test
