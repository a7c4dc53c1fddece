#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <winscard.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace talmor::test {

// The vpcd port of the shared pcscd's reader, or 0 when that pcscd is not running.
inline int ReaderPort() {
  const char* dir = std::getenv("PCSCD_DIR");
  if (dir == nullptr) return 0;
  std::ifstream pidFile(std::string(dir) + "/pcscd.pid");
  pid_t pid = 0;
  if (!(pidFile >> pid) || kill(pid, 0) != 0) return 0;
  std::ifstream conf(std::string(dir) + "/reader.conf.d/talmor-vpcd");
  const std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  std::smatch match;
  if (!std::regex_search(text, match, std::regex("CHANNELID 0x([0-9A-Fa-f]+)"))) return 0;
  return std::stoi(match[1].str(), nullptr, 16);
}

// The virtual reader of the shared pcscd, as the service names it.
inline const std::string kVirtualReader = "BR xCask5815Auto 00 00";

// Waits until the service reports the reader with (or without) a card, in steps of 100 ms.
inline bool WaitForReaderState(const std::string& reader, bool present, int steps = 150) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  bool reached = false;
  for (int i = 0; i < steps && !reached; ++i) {
    if (SCardGetStatusChange(context, 100, &state, 1) == SCARD_S_SUCCESS) {
      state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
    reached = (state.dwEventState & (present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY)) != 0;
  }
  SCardReleaseContext(context);
  return reached;
}

// The simulator program with a blank card in the reader (extra options go to it as
// well: --serial, --state). `reader` is the reader its port serves (vpcd serves a second
// one on the next port). It starts only once the service shows that reader empty, so the
// card that shows up next is this program's, powered up as a new card, even after a
// program that was killed with its card in. At the end its card is taken out and the
// program ends only once the service has seen the reader empty.
class SimulatorProgram {
 public:
  SimulatorProgram(int port, const std::string& settings, const std::string& log,
                   const std::vector<std::string>& extra = {}, const std::string& reader = kVirtualReader)
      : reader_(reader) {
    if (!WaitForReaderState(reader_, false)) return;
    const std::string program = std::string(TALMOR_TEST_BINARY_DIR) + "/tools/tokensim/tokensim";
    const std::string portText = std::to_string(port);
    std::vector<std::string> args = {program, "--port", portText, "--settings", settings, "--log", log};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~SimulatorProgram() {
    if (pid_ <= 0) return;
    PullCard();
    WaitForReaderState(reader_, false);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  SimulatorProgram(const SimulatorProgram&) = delete;
  SimulatorProgram& operator=(const SimulatorProgram&) = delete;

  bool Running() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  void PullCard() { kill(pid_, SIGUSR1); }
  void PutCardBack() { kill(pid_, SIGUSR2); }

  // Waits until this program's card is in the reader.
  bool WaitForFreshCard() { return Running() && WaitForReaderState(reader_, true); }

 private:
  std::string reader_;
  pid_t pid_ = -1;
};

}  // namespace talmor::test
