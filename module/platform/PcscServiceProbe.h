#pragma once

#include <string>

// Asks the PC/SC service whether it answers before pcsc-lite is let near it: pcsc-lite
// connects to the service's socket and then waits for its answer without a limit, so a
// service that took the connection and hangs would hold every thread that establishes a
// context, C_Initialize's included, for good. The probe sends the service the greeting
// every client begins with and waits a bounded time for any reaction.
class PcscServiceProbe {
 public:
  enum class Verdict {
    kAnswers,  // the service answered (or hung up at once: it is alive)
    kMissing,  // nothing listens on the socket
    kSilent,   // it took the connection and said nothing within the time
  };
  // Generous for a service on a busy machine, which answers the greeting at once.
  static constexpr unsigned kAnswerMs = 1500;

  // A service found silent is taken as silent for this long without asking again, as
  // long as its socket is the same file: a process whose every call needs a context
  // would otherwise wait the whole bound for each.
  static constexpr unsigned kSilentMemoryMs = 3000;

  // The verdict on the service behind the socket at the path.
  static Verdict Probe(const std::string& socketPath, unsigned answerMs = kAnswerMs);
};
