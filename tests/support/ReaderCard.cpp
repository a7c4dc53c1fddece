/*
 * Puts a simulated card into a virtual reader and drives it for tests. The constructor starts the
 * simulator and waits for its card, Format runs a separate tool, and Pull and PutBack ask the
 * simulator for a change and then wait until the reader shows it. Both need Ready() to be true
 * first, since the simulator pointer stays null when there is no reader port.
 */
#include "support/ReaderCard.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace talmor::test {
namespace {

int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers lead into args, which is held by value and so outlives the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // Death by a signal gives -1, so Format succeeds only on a normal exit with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string ReaderCard::ReaderName(int reader) { return "BR xCask5815Auto 00 0" + std::to_string(reader); }

ReaderCard::ReaderCard(int reader, const std::vector<std::string>& extraOptions) : reader_(ReaderName(reader)) {
  const int port = ReaderPort();
  if (port == 0) return;
  simulator_ = std::make_unique<SimulatorProgram>(
      port + reader, std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", "/dev/null", extraOptions, reader_);
  ready_ = simulator_->Running() && simulator_->WaitForFreshCard();
}

ReaderCard::~ReaderCard() = default;

bool ReaderCard::Format(const std::string& label, const std::string& soPin, const std::string& userPin) const {
  return RunProgram({std::string(TALMOR_TEST_BINARY_DIR) + "/tools/formattoken/talmor-format", "--module",
                     TALMOR_TEST_MODULE_PATH, "--label", label, "--so-pin", soPin, "--user-pin", userPin}) == 0;
}

bool ReaderCard::Pull() {
  simulator_->PullCard();
  return WaitForReaderState(reader_, false);
}

bool ReaderCard::PutBack() {
  simulator_->PutCardBack();
  return WaitForReaderState(reader_, true);
}

}  // namespace talmor::test
