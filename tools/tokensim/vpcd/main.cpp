// tokensim: a first-family card in a virtual reader of vsmartcard's vpcd driver.
//
//   tokensim [--host H] [--port N] [--settings FILE] [--state FILE] [--log FILE|-]
//            [--serial HEX16] [--slow INS:MS]... [--engines on|off] [--wedge INS|any]
//            [--faults FILE] [--spare-state FILE --spare-serial HEX16]
//
// --spare-state: a second card, another token with its own contents (loaded from and
// saved to that file) and serial, kept out of the reader: after SIGWINCH the next card
// put in (SIGUSR2) is the other one, as a user swaps one token for another.
// --faults: on SIGHUP the card takes the faults that FILE holds ("write K
// refuse|remove|remove-after", "write K kill|kill-after PID", "clear";
// FaultInjector::AddFromText) and notes in the log that it did. A card pulled out by a
// fault stays out of the reader until SIGUSR2; a process killed by one has ended before
// the card answers the write.
//
// --wedge: from the first command with that INS (hexadecimal) on, the card stops
// answering altogether, as a card that a garbage answer hung does, until it is pulled out.
// SIGUSR1 pulls the card out of the reader (which also ends the wait of a command the
// wedged card took), SIGUSR2 puts it back, SIGTERM or SIGINT end the program. With --state the card's contents are loaded at start (when the file
// exists) and saved after every command that changed them.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "VpcdClient.h"
#include "tokensim/FaultInjector.h"
#include "tokensim/HexCodec.h"
#include "tokensim/SimSettings.h"

namespace {

tokensim::VpcdClient::Controls g_controls;

std::atomic<bool> g_faultsRequested{false};

void OnSignal(int sig) {
  if (sig == SIGHUP) g_faultsRequested = true;
  if (sig == SIGUSR1) g_controls.removeRequested = true;
  if (sig == SIGUSR2) g_controls.insertRequested = true;
  if (sig == SIGWINCH) g_controls.swapRequested = true;
  if (sig == SIGTERM || sig == SIGINT) g_controls.stop = true;
}

void InstallSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

struct Options {
  std::string host = "localhost";
  uint16_t port = 35963;
  std::string settings = talmor::build::kSettingsPath;
  std::string state;
  std::string log = "-";
  std::string serial;
  std::string faults;
  std::vector<tokensim::Fault> slow;  // commands answered only after a delay
  bool engines = false;               // the card has the SSF33 and SCB2 engines
  bool wedge = false;
  std::optional<uint8_t> wedgeIns;  // nullopt: the first command of any kind
  std::string spareState;
  std::string spareSerial;
};

int Usage() {
  std::fprintf(stderr,
               "usage: tokensim [--host H] [--port N] [--settings FILE] [--state FILE] [--log FILE|-] "
               "[--serial HEX16] [--slow INS:MS]... [--engines on|off] [--wedge INS|any] [--faults FILE] "
               "[--spare-state FILE --spare-serial HEX16]\n");
  return 2;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port <= 0 || port > 65535) return false;
      o.port = static_cast<uint16_t>(port);
    } else if (arg == "--settings") {
      o.settings = value;
    } else if (arg == "--state") {
      o.state = value;
    } else if (arg == "--log") {
      o.log = value;
    } else if (arg == "--serial") {
      o.serial = value;
    } else if (arg == "--faults") {
      o.faults = value;
    } else if (arg == "--spare-state") {
      o.spareState = value;
    } else if (arg == "--spare-serial") {
      o.spareSerial = value;
    } else if (arg == "--engines") {
      if (value != "on" && value != "off") return false;
      o.engines = value == "on";
    } else if (arg == "--wedge") {
      o.wedge = true;
      if (value != "any") {
        char* end = nullptr;
        const unsigned long ins = std::strtoul(value.c_str(), &end, 16);
        if (end == value.c_str() || *end != '\0' || ins > 0xFF) return false;
        o.wedgeIns = static_cast<uint8_t>(ins);
      }
    } else if (arg == "--slow") {
      // Every command with the instruction byte INS (hexadecimal) is answered MS
      // milliseconds late: long enough for a test to act in the middle of a write.
      char* end = nullptr;
      const unsigned long ins = std::strtoul(value.c_str(), &end, 16);
      if (end == value.c_str() || *end != ':' || ins > 0xFF) return false;
      const char* msText = end + 1;
      const long ms = std::strtol(msText, &end, 10);
      if (end == msText || *end != '\0' || ms < 0 || ms > 60000) return false;
      tokensim::Fault fault;
      fault.kind = tokensim::Fault::Kind::kDelay;
      fault.ins = static_cast<uint8_t>(ins);
      fault.delay = std::chrono::milliseconds(ms);
      fault.once = false;
      o.slow.push_back(fault);
    } else {
      return false;
    }
  }
  return true;
}

// The test that asked waits for this note before it goes on.
void ArmFaults(tokensim::Card5815& card, const std::string& path, tokensim::ApduLog& log) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  log.Note(in && card.AddFaults(text.str()) ? "faults armed" : "faults not armed: " + path + " cannot be read");
}

// One card of the program: its serial (the default one when serial is empty), the slow
// commands, and its contents from the state file when that exists. Null, with the reason
// in *error, when the serial or the file cannot be taken.
std::unique_ptr<tokensim::Card5815> MakeCard(const tokensim::CardKeys& keys, const Options& options,
                                             const std::string& serial, const std::string& state,
                                             tokensim::ApduLog& log, std::string* error) {
  tokensim::CardOptions cardOptions;
  cardOptions.cipherEngines = options.engines;
  if (!serial.empty()) {
    const auto bytes = tokensim::HexCodec::Decode(serial);
    if (!bytes || bytes->size() != cardOptions.serial.size()) {
      *error = "a serial takes 8 bytes of hexadecimal";
      return nullptr;
    }
    std::copy(bytes->begin(), bytes->end(), cardOptions.serial.begin());
  }
  auto card = std::make_unique<tokensim::Card5815>(keys, cardOptions);
  card->SetLog(&log);
  for (const tokensim::Fault& fault : options.slow) card->AddFault(fault);
  struct stat st {};
  if (!state.empty() && ::lstat(state.c_str(), &st) == 0) {
    if (!card->LoadState(state, *error)) return nullptr;
    log.Note("card state loaded from " + state);
  }
  return card;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArgs(argc, argv, options)) return Usage();

  std::string error;
  const auto keys = tokensim::SimSettings::Load(options.settings, error);
  if (!keys) {
    std::fprintf(stderr, "tokensim: %s\n", error.c_str());
    return 1;
  }

  std::unique_ptr<tokensim::ApduLog> log;
  if (options.log == "-") {
    log = std::make_unique<tokensim::ApduLog>(stderr);
  } else {
    log = tokensim::ApduLog::OpenFile(options.log, error);
    if (!log) {
      std::fprintf(stderr, "tokensim: %s\n", error.c_str());
      return 1;
    }
  }

  std::unique_ptr<tokensim::Card5815> card = MakeCard(*keys, options, options.serial, options.state, *log, &error);
  std::unique_ptr<tokensim::Card5815> spare;
  if (card && !options.spareState.empty()) {
    spare = MakeCard(*keys, options, options.spareSerial, options.spareState, *log, &error);
  }
  if (!card || (!options.spareState.empty() && !spare)) {
    std::fprintf(stderr, "tokensim: %s\n", error.c_str());
    return 2;
  }

  InstallSignals();
  tokensim::VpcdClient client(*card, options.host, options.port, log.get());
  if (options.wedge) client.WedgeAt(options.wedgeIns);
  if (spare) client.SetSpare(*spare);
  bool saveFailed = false;
  const int rc = client.Run(g_controls, [&] {
    if (g_faultsRequested.exchange(false) && !options.faults.empty()) ArmFaults(*card, options.faults, *log);
    for (const auto& [each, path] : {std::pair{card.get(), &options.state}, std::pair{spare.get(), &options.spareState}}) {
      if (each == nullptr || path->empty() || !each->TakeDirty()) continue;
      if (!each->SaveState(*path, error)) {
        std::fprintf(stderr, "tokensim: %s\n", error.c_str());
        saveFailed = true;
        g_controls.stop = true;
      }
    }
  });
  return saveFailed ? 1 : rc;
}
