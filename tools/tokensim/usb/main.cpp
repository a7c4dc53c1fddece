// tokensim-usb: a simulated USB bus with tokens on it, served on a Unix socket to the test
// build of the module (LIB_TALMORP11_usbsim), and its control commands.
//
//   tokensim-usb [--socket PATH] [--settings FILE] [--device-auth-key FILE] [--log FILE|-]
//       serves the bus until SIGTERM or SIGINT. The bank token's device-authentication
//       private key (the simulator's test data unless --device-auth-key names another) must
//       be the one whose public half the settings file names: the program checks at start.
//   tokensim-usb ctl [--socket PATH] COMMAND
//       ping
//       plug PRODUCT LOCATION [--settings FILE] [--serial HEX16] [--class N]
//       unplug LOCATION | replug LOCATION | remove LOCATION | clear
//       fault LOCATION KIND [VALUE]
//       token-fault LOCATION write K refuse|remove|remove-after | token-fault LOCATION clear
//           (the K-th command from now that writes to the token is refused with 65 81, or
//           the token leaves the bus instead of running it, or once it ran it)
//       token-fault LOCATION write K kill|kill-after PID
//           (the process PID is killed with SIGKILL before the K-th write, which is then
//           refused with 65 81, or once the token ran it; either answer follows only once
//           the process has ended)
//       token-file LOCATION FID
//           prints what the token's file FID (hexadecimal) holds, in hexadecimal
//       button LOCATION press|cancel|refuse|pin-error|needs-button|no-button|waiting
//           (a decision fails when nothing waits for the button; waiting fails then too)
//
// PRODUCT and LOCATION are hexadecimal (0703, 01100000). The socket is the build's
// (cmake setting TALMOR_USBSIM_SOCKET) unless --socket names another; its directory is
// made for the user alone.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "tokensim/ApduLog.h"
#include "tokensim/BankTokenSettings.h"
#include "tokensim/HexCodec.h"
#include "tokensim/usb/DeviceKinds.h"
#include "tokensim/usb/SimUsbBus.h"
#include "tokensim/usb/UsbSimControl.h"
#include "tokensim/usb/UsbSimServer.h"

namespace {

using tokensim::usb::UsbFault;

int Usage() {
  std::fprintf(stderr,
               "usage: tokensim-usb [--socket PATH] [--settings FILE] [--device-auth-key FILE] [--log FILE|-]\n"
               "       tokensim-usb ctl [--socket PATH] ping | clear\n"
               "       tokensim-usb ctl [--socket PATH] plug PRODUCT LOCATION [--settings FILE] [--serial HEX16]"
               " [--class N]\n"
               "       tokensim-usb ctl [--socket PATH] unplug|replug|remove LOCATION\n"
               "       tokensim-usb ctl [--socket PATH] fault LOCATION KIND [VALUE]\n"
               "       tokensim-usb ctl [--socket PATH] token-fault LOCATION write K refuse|remove|remove-after | clear\n"
               "       tokensim-usb ctl [--socket PATH] token-fault LOCATION write K kill|kill-after PID\n"
               "       tokensim-usb ctl [--socket PATH] token-file LOCATION FID\n"
               "       tokensim-usb ctl [--socket PATH] button LOCATION press|cancel|refuse|pin-error|needs-button|"
               "no-button|waiting\n");
  return 2;
}

bool ParseNumber(const std::string& text, int base, unsigned long max, unsigned long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

// Options "--name value" taken out of args; the rest stay in order.
std::map<std::string, std::string> TakeOptions(std::vector<std::string>* args, bool* ok) {
  std::map<std::string, std::string> options;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args->size(); ++i) {
    const std::string& a = (*args)[i];
    if (a.rfind("--", 0) != 0) {
      rest.push_back(a);
      continue;
    }
    if (i + 1 >= args->size()) {
      *ok = false;
      break;
    }
    options[a.substr(2)] = (*args)[++i];
  }
  *args = rest;
  return options;
}

// The socket's directory belongs to the user alone.
bool PrepareSocketDirectory(const std::string& socketPath) {
  const size_t slash = socketPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string dir = socketPath.substr(0, slash);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

int Serve(const std::map<std::string, std::string>& options) {
  const auto get = [&](const char* key, const char* fallback) {
    const auto it = options.find(key);
    return it == options.end() ? std::string(fallback) : it->second;
  };
  const std::string socketPath = get("socket", talmor::build::kUsbSimSocketPath);
  const std::string settingsPath = get("settings", talmor::build::kSettingsPath);
  const std::string logPath = get("log", "-");
  const std::string deviceAuthKey = get("device-auth-key", TOKENSIM_DEVICE_AUTH_KEY);

  std::string error;
  std::unique_ptr<tokensim::ApduLog> log;
  if (logPath == "-") {
    log = std::make_unique<tokensim::ApduLog>(stderr);
  } else {
    log = tokensim::ApduLog::OpenFile(logPath, error);
    if (!log) {
      std::fprintf(stderr, "tokensim-usb: %s\n", error.c_str());
      return 1;
    }
  }
  // A bank token whose channel the module could not open is no token to offer.
  if (!tokensim::BankTokenSettings::Load(settingsPath, deviceAuthKey, error)) {
    std::fprintf(stderr, "tokensim-usb: %s\n", error.c_str());
    return 1;
  }
  if (!PrepareSocketDirectory(socketPath)) {
    std::fprintf(stderr, "tokensim-usb: the directory of %s is not the user's own\n", socketPath.c_str());
    return 1;
  }

  // The signals are taken by sigwait below, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  tokensim::usb::SimUsbBus bus;
  tokensim::usb::DeviceKinds kinds(settingsPath, deviceAuthKey, log.get());
  tokensim::usb::UsbSimServer server(
      bus, [&kinds](const tokensim::usb::PlugRequest& r, std::string* e) { return kinds.Make(r, e); },
      [&log](const std::string& text) { log->Note(text); });
  if (!server.Start(socketPath, &error)) {
    std::fprintf(stderr, "tokensim-usb: %s\n", error.c_str());
    return 1;
  }
  log->Note("bus serving on " + socketPath);
  int received = 0;
  sigwait(&signals, &received);
  server.Stop();
  bus.Clear();
  log->Note("bus stopped");
  return 0;
}

bool FaultKind(const std::string& name, UsbFault::Kind* kind) {
  static const std::map<std::string, UsbFault::Kind> kinds = {
      {"stall-data-in", UsbFault::Kind::kStallDataIn},
      {"csw-status", UsbFault::Kind::kCswStatus},
      {"csw-signature", UsbFault::Kind::kCswSignature},
      {"csw-tag", UsbFault::Kind::kCswTag},
      {"timeout", UsbFault::Kind::kTimeout},
      {"abort", UsbFault::Kind::kAbort},
      {"overlong-read", UsbFault::Kind::kOverlongRead},
      {"kernel-driver", UsbFault::Kind::kKernelDriver},
      {"claimed-elsewhere", UsbFault::Kind::kClaimedElsewhere},
      {"unplug-after-command", UsbFault::Kind::kUnplugAfterCommand},
      {"answer-pieces", UsbFault::Kind::kAnswerPieces},
      {"ignore-room", UsbFault::Kind::kIgnoreRoom},
      {"read-timeout-halt", UsbFault::Kind::kReadTimeoutHalt},
  };
  const auto it = kinds.find(name);
  if (it == kinds.end()) return false;
  *kind = it->second;
  return true;
}

int Control(std::vector<std::string> args) {
  bool ok = true;
  const auto options = TakeOptions(&args, &ok);
  if (!ok || args.empty()) return Usage();
  const auto option = [&](const char* key) {
    const auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
  };
  const std::string socketPath = options.count("socket") ? option("socket") : talmor::build::kUsbSimSocketPath;
  tokensim::usb::UsbSimControl control(socketPath);
  const std::string& command = args[0];
  unsigned long location = 0;
  const size_t locationArg = command == "plug" ? 2 : 1;
  if (command != "ping" && command != "clear" &&
      (args.size() <= locationArg || !ParseNumber(args[locationArg], 16, 0xFFFFFFFFul, &location))) {
    return Usage();
  }
  bool done = false;
  std::string error = "the bus refused";
  if (command == "ping") {
    done = control.Ping();
  } else if (command == "clear") {
    done = control.Clear();
  } else if (command == "plug") {
    tokensim::usb::PlugRequest request;
    unsigned long product = 0, interfaceClass = 8;
    if (!ParseNumber(args[1], 16, 0xFFFF, &product)) return Usage();
    if (options.count("class") && !ParseNumber(option("class"), 10, 255, &interfaceClass)) return Usage();
    request.productId = static_cast<uint16_t>(product);
    request.locationId = static_cast<uint32_t>(location);
    request.interfaceClass = static_cast<uint8_t>(interfaceClass);
    request.settingsPath = option("settings");
    request.serial = option("serial");
    done = control.Plug(request, &error);
  } else if (command == "unplug") {
    done = control.Unplug(static_cast<uint32_t>(location));
  } else if (command == "replug") {
    done = control.Replug(static_cast<uint32_t>(location));
  } else if (command == "remove") {
    done = control.Remove(static_cast<uint32_t>(location));
  } else if (command == "button") {
    if (args.size() != 3) return Usage();
    done = control.DeviceControl(static_cast<uint32_t>(location), args[2]);
  } else if (command == "token-file") {
    unsigned long fid = 0;
    std::vector<uint8_t> content;
    if (args.size() != 3 || !ParseNumber(args[2], 16, 0xFFFF, &fid)) return Usage();
    done = control.DeviceFile(static_cast<uint32_t>(location), static_cast<uint16_t>(fid), &content);
    error = "has no such token file";
    if (done) std::printf("%s\n", tokensim::HexCodec::Encode(content).c_str());
  } else if (command == "token-fault") {
    // The token's own faults, for its commands rather than the bus: "write K
    // refuse|remove|remove-after", "write K kill|kill-after PID" or "clear".
    if (args.size() < 3) return Usage();
    std::string text;
    for (size_t i = 2; i < args.size(); ++i) text += (i > 2 ? " " : "") + args[i];
    done = control.DeviceControl(static_cast<uint32_t>(location), "faults " + text);
  } else if (command == "fault") {
    UsbFault fault;
    unsigned long value = 0;
    if (args.size() < 3 || !FaultKind(args[2], &fault.kind)) return Usage();
    if (args.size() > 3 && !ParseNumber(args[3], 0, 0xFFFFFFFFul, &value)) return Usage();
    fault.value = static_cast<uint32_t>(value);
    done = control.AddFault(static_cast<uint32_t>(location), fault);
  } else {
    return Usage();
  }
  if (!done) std::fprintf(stderr, "tokensim-usb: %s %s\n", command.c_str(), error.c_str());
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "ctl") return Control(std::vector<std::string>(args.begin() + 1, args.end()));
  bool ok = true;
  const auto options = TakeOptions(&args, &ok);
  if (!ok || !args.empty()) return Usage();
  return Serve(options);
}
