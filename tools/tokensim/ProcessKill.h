#pragma once

#include "tokensim/ApduLog.h"
#include "tokensim/FaultInjector.h"

namespace tokensim {

// Carries out a kill fault (Fault::Kind::kKill): its process gets SIGKILL, and the call
// returns once that process has ended (ten seconds at most), so that no code of it runs
// after the token's answer, whatever the answer is. The log notes the kill as a write
// fault, or that there was no such process to kill.
void KillForFault(const Fault& fault, ApduLog* log);

}  // namespace tokensim
