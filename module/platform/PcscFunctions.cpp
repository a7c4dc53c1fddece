#include "platform/PcscFunctions.h"

#include <atomic>

namespace {

const PcscFunctions kSystem = {
    SCardEstablishContext, SCardReleaseContext, SCardListReaders, SCardConnect,   SCardReconnect,
    SCardDisconnect,       SCardBeginTransaction, SCardEndTransaction, SCardTransmit, SCardStatus,
    SCardGetStatusChange,  SCardCancel,
};

std::atomic<const PcscFunctions*> g_current{&kSystem};

}  // namespace

const PcscFunctions& Pcsc() { return *g_current.load(); }

void SetPcscFunctions(const PcscFunctions* table) { g_current = table != nullptr ? table : &kSystem; }

const PcscFunctions& SystemPcscFunctions() { return kSystem; }
