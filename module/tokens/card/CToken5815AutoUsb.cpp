// The first family's USB transport: commands travel to the token through the mass-storage
// tunnel, which this family uses without a channel of its own.
#include <algorithm>

#include "crypto/WipeOnExit.h"
#include "platform/ByteUtils.h"
#include "tokens/TokenTransactionGuard.h"
#include "tokens/card/CToken5815Auto.h"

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
  // The command goes through the channel layer into a work area of its own, the answer
  // comes back the same way; both may hold PIN digests and key parts.
  unsigned char wrapped[MassStorageTunnel::kAreaSize];
  WipeOnExit wipeWrapped(wrapped, sizeof wrapped);
  unsigned long wrappedLen = sizeof wrapped;
  if (!WrapCommand(command, commandLen, wrapped, &wrappedLen)) return CKR_ARGUMENTS_BAD;

  TokenTransactionGuard transaction(this);
  CK_RV rv = transaction.Result();
  if (rv != CKR_OK) return rv;
  // Every wait of the exchange is bounded, also when the caller gives no time-out.
  const unsigned timeout = timeoutMs == 0 ? kUsbDefaultTimeoutMs : static_cast<unsigned>(timeoutMs);
  const unsigned long capacity = std::min<unsigned long>(room & 0xFFFF, MassStorageTunnel::kAreaSize);
  unsigned char received[MassStorageTunnel::kAreaSize];
  WipeOnExit wipeReceived(received, sizeof received);
  unsigned long got = 0;
  rv = tunnel_.Exchange(wrapped, wrappedLen, received, capacity, &got, timeout);
  if (rv != CKR_OK) return rv;
  *answerLen = capacity;
  if (!UnwrapResponse(received, got, answer, answerLen)) {
    *answerLen = 0;
    return CKR_GENERAL_ERROR;
  }
  // The token answers the request for its answer to reset like a command.
  DropAtrStatus(command, commandLen, answer, answerLen);
  return CKR_OK;
}

// --- Channel layer -----------------------------------------------------------------------------

bool CToken5815Auto::WrapCommand(const unsigned char* command, unsigned long len, unsigned char* out,
                                 unsigned long* outLen) const {
  return CopyIntoRoom(command, len, out, outLen);
}

bool CToken5815Auto::UnwrapResponse(const unsigned char* answer, unsigned long len, unsigned char* out,
                                    unsigned long* outLen) const {
  return CopyIntoRoom(answer, len, out, outLen);
}
