#include "platform/PcscFunctions.h"

#include <atomic>
#include <cstdlib>

namespace {

const PcscFunctions kSystem = {
    SCardEstablishContext, SCardReleaseContext, SCardListReaders, SCardConnect,   SCardReconnect,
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
