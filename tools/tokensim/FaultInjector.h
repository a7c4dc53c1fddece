#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tokensim {

// Misbehaviour the card is told to show, for a command by its INS byte (or for every
// command, or for every command that changes what the card keeps). Faults act in the
// order they were added; a fault added with once set is gone after the first command it
// touched. A fault may let a number of the commands it matches pass first.
struct Fault {
  enum class Kind {
    kForceStatus,     // answer only the status word sw; the command is not carried out
    kFlipStatus,      // carry the command out, then flip the bits of sw in its status word
    kShortData,       // carry the command out, then drop the last `bytes` data bytes
    kLongData,        // carry it out, then add `bytes` filler bytes before the status word
    kTruncateAnswer,  // carry it out, then cut the whole answer (data and status) to `bytes`
    kNoAnswer,        // carry it out, then stay silent (a time-out for the host)
    kDelay,           // wait `delay` before answering
    kReset,           // the card resets before it sees the command (volatile state is lost)
    kRemove,          // the card is pulled out instead of answering (with afterRunning: once it
                      // carried the command out)
    kKill,            // the process pid is killed (SIGKILL) before the command runs, which
                      // is then answered with sw and not carried out (with afterRunning: once
                      // it ran, and its own answer follows)
  };

  Kind kind = Kind::kForceStatus;
  std::optional<uint8_t> ins;  // nullopt: any command
  bool writesOnly = false;     // only commands that change what the card keeps
  size_t skip = 0;             // so many matching commands pass untouched first
  bool afterRunning = false;   // kRemove, kKill: the command runs first
  uint16_t sw = 0;
  size_t bytes = 0;
  std::chrono::milliseconds delay{0};
  pid_t pid = 0;  // kKill: the process that ends
  bool once = true;
};

class FaultInjector {
 public:
  void Add(const Fault& fault);
  void Clear();
  // The faults that apply to a command with this INS (a write: one that changes what the
  // card keeps), in order; once-faults are used up.
  std::vector<Fault> Take(uint8_t ins, bool write = false);
  // Reads faults from text, one a line: "write K refuse|remove|remove-after" (the K-th
  // write command from now is refused with status 65 81, or the card is pulled out
  // instead of running it, or once it ran it), "write K kill|kill-after PID" (the process
  // PID is killed before the K-th write, which is then refused with 65 81, or once the
  // card ran it) or "clear" (every fault goes). False, with nothing added, for a line it
  // cannot read.
  bool AddFromText(const std::string& text);

 private:
  std::mutex mutex_;
  std::vector<Fault> faults_;
};

}  // namespace tokensim
