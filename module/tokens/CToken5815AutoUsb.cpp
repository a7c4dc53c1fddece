// The first family's USB transport: commands travel to the token through the mass-storage
// tunnel, which this family uses without a channel of its own.
#include <algorithm>

#include "tokens/CToken5815Auto.h"
#include "tokens/TokenTransactionGuard.h"

// --- Opening --------------------------------------------------------------------------------

CK_RV CToken5815Auto::OpenUsb() {
  if (tunnel_.IsOpen()) return CKR_OK;
  // A device that cannot be found leaves the token without one: its first exchange fails
  // and the slot does not recognise it.
  OpenUsbDevice();
  return OpenTransactionMutex() == CKR_OK ? CKR_OK : CKR_MUTEX_BAD;
}

CK_RV CToken5815Auto::OpenUsbDevice() {
  if (OpenTransactionMutex() != CKR_OK) return CKR_DEVICE_ERROR;
  return tunnel_.Open();
}

CK_RV CToken5815Auto::ReEnumerateDevice() { return tunnel_.ReEnumerate(); }

// --- Exchange ---------------------------------------------------------------------------------

CK_RV CToken5815Auto::TransmitUsb(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                                  unsigned long* answerLen, unsigned long timeoutMs) {
  // A failed exchange has no answer.
  const unsigned long room = *answerLen;
  *answerLen = 0;
  if (!tunnel_.IsOpen()) return CKR_GENERAL_ERROR;
  if (commandLen > MassStorageTunnel::kAreaSize) return CKR_ARGUMENTS_BAD;

  TokenTransactionGuard transaction(this);
  CK_RV rv = transaction.Result();
  if (rv != CKR_OK) return rv;
  // Every wait of the exchange is bounded, also when the caller gives no time-out.
  const unsigned timeout = timeoutMs == 0 ? kUsbDefaultTimeoutMs : static_cast<unsigned>(timeoutMs);
  const unsigned long capacity = std::min<unsigned long>(room & 0xFFFF, MassStorageTunnel::kAreaSize);
  rv = tunnel_.Exchange(command, commandLen, answer, capacity, answerLen, timeout);
  if (rv != CKR_OK) return rv;
  // The token answers the request for its answer to reset like a command.
  DropAtrStatus(command, commandLen, answer, answerLen);
  return CKR_OK;
}
