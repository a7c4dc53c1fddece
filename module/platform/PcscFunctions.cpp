#include "platform/PcscFunctions.h"

#include <atomic>
#include <cstdlib>

#include "platform/PcscServiceProbe.h"

namespace {

// pcsc-lite waits for the service's answer without a limit: a service that hangs is
// found out first, and then answers as a missing one does.
LONG EstablishAnsweredContext(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context) {
  if (PcscServiceProbe::Probe(PcscServiceSocket()) == PcscServiceProbe::Verdict::kSilent) return SCARD_E_NO_SERVICE;
  return SCardEstablishContext(scope, reserved1, reserved2, context);
}

const PcscFunctions kSystem = {
    EstablishAnsweredContext, SCardReleaseContext, SCardListReaders, SCardConnect,   SCardReconnect,
    SCardDisconnect,       SCardBeginTransaction, SCardEndTransaction, SCardTransmit, SCardStatus,
    SCardGetStatusChange,  SCardCancel,
};

std::atomic<const PcscFunctions*> g_current{&kSystem};

constexpr const char* kServiceSocket = "/run/pcscd/pcscd.comm";

}  // namespace

const PcscFunctions& Pcsc() { return *g_current.load(); }

void SetPcscFunctions(const PcscFunctions* table) { g_current = table != nullptr ? table : &kSystem; }

const PcscFunctions& SystemPcscFunctions() { return kSystem; }

std::string PcscServiceSocket() {
  const char* named = std::getenv("PCSCLITE_CSOCK_NAME");
  return named != nullptr && *named != '\0' ? named : kServiceSocket;
}
