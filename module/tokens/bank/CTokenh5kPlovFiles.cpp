// The bank token's deciphering with its RSA keys (which may wait for the button), the
// reading of their public halves, and the files through which the object store mirrors
// the token: reads and updates in pieces of 232 bytes, the header file's serial number
// taken from the token's device information.
#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/WipeOnExit.h"
#include "tokens/ApduCommand.h"
#include "tokens/StatusWords.h"
#include "tokens/UserPromptBridge.h"
#include "tokens/bank/CTokenh5kPlov.h"

namespace {

constexpr uint8_t kRsaKey = 0x23;
constexpr unsigned long kPiece = 232;
constexpr uint16_t kHeaderFile = 0xA001;
// The header's serial-number field, and where the device information holds it.
constexpr unsigned long kHeaderSerial = 58;
constexpr unsigned long kSerialSize = 16;
constexpr unsigned long kInfoSerial = 16;
constexpr unsigned long kInfoSize = 32;
// A deciphering's whole result, GET RESPONSE pieces included, is at most this long.
constexpr size_t kMaxResult = 600;
constexpr int kMaxResponses = 8;

bool MoreAvailable(uint16_t sw) { return sw >> 8 == kSw1MoreData; }

}  // namespace

// --- Deciphering and public keys ----------------------------------------------------------------------

CK_RV CTokenh5kPlov::RsaDecrypt(unsigned long keyIndex, const unsigned char* in, unsigned long inLen,
                                unsigned char* out, unsigned long* outLen) {
  uint8_t reference = 0;
  if (!KeyReference(keyIndex, &reference)) return CKR_ARGUMENTS_BAD;
  if (in == nullptr || inLen == 0 || outLen == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = SetSecurityEnvironment(0x81, {0x80, 0x01, 0x80, 0x84, 0x02, reference, kRsaKey}, true);
  if (rv != CKR_OK) return rv;

  std::vector<unsigned char> result(kMaxResult);
  WipeOnExit wipe(result);
  unsigned long len = kKeyAnswerRoom;
  uint16_t sw = Send(ApduCommand(0x00, 0x2A, 0x80, 0x86, inLen, in, 0), result.data(), &len);
  if (sw == kSwWaitsForButton) {
    uint16_t finalSw = sw;
    const CK_RV waited = promptBridge_->PressConfirm("sign", UserPromptBridge::kLanguage, &finalSw);
    // Only a press lets the token decipher: any other end of the wait is the answer.
    if (waited != CKR_OK) return waited;
    sw = finalSw;
    len = 0;
  }
  if (sw == kSwFetchResult) {
    // The token kept the result: fetched with room for what the caller can take.
    len = std::min<unsigned long>(*outLen, kMaxResult);
    sw = Send(ApduCommand(0x80, 0x5E, 0x00, 0x00, 0, nullptr, 0), result.data(), &len);
  }
  unsigned long total = sw == kSwSuccess || MoreAvailable(sw) ? len : 0;
  for (int responses = 0; MoreAvailable(sw); ++responses) {
    // A token that keeps saying there is more without giving it is not followed for ever.
    if (responses == kMaxResponses) return CKR_DEVICE_ERROR;
    unsigned long piece = kMaxResult - total;
    const uint8_t more = static_cast<uint8_t>(sw & 0xFF);
    sw = Send(ApduCommand(0x00, 0xC0, 0x00, 0x00, 0, nullptr, more == 0 ? 256 : more), result.data() + total, &piece);
    if (sw == kSwSuccess || MoreAvailable(sw)) total += piece;
  }
  // A deciphering always has a result: one that ends without it (a button press the
  // token answered with a bare 9000) did not decipher.
  if (sw != kSwSuccess || total == 0) return CKR_DEVICE_ERROR;
  return CopyOut(result.data(), total, out, outLen);
}

CK_RV CTokenh5kPlov::ReadRsaPublicKey(unsigned long keyIndex, unsigned char* modulus, unsigned long* modulusLen,
                                      unsigned char* exponent, unsigned long* exponentLen, int) {
  uint8_t reference = 0;
  // An index equal to the count of positions passes, as the store asks for it.
  if (!KeyReference(keyIndex, &reference) || keyIndex > GetContainerCount(0)) return CKR_ARGUMENTS_BAD;
  unsigned char answer[kKeyAnswerRoom] = {};
  unsigned long len = sizeof answer;
  const uint16_t sw = Send(ApduCommand(0x80, 0xE6, 0x2B, reference, 0, nullptr, 0), answer, &len);
  const CK_RV rv = MapStatusWord(sw, {{kSwVendorRefused, CKR_VENDOR_6F87}});
  if (rv != CKR_OK) return rv;
  return CopyRsaPublicKey(answer, len, modulus, modulusLen, exponent, exponentLen);
}

// --- Files ---------------------------------------------------------------------------------------------

CK_RV CTokenh5kPlov::ReadPiece(unsigned char* buffer, unsigned long offset, unsigned long len, bool vendorCode) {
  unsigned long got = len;
  const uint16_t sw = Send(ApduCommand(0x80, 0xB0, (offset >> 8) & 0xFF, offset & 0xFF, 0, nullptr, len), buffer, &got);
  if (vendorCode && sw == kSwVendorRefused) return CKR_VENDOR_6F87;
  // A piece shorter than asked for would leave a hole in the caller's data.
  return sw == kSwSuccess && got == len ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenh5kPlov::ReadBinary(uint16_t fileId, unsigned char* buffer, unsigned long offset, unsigned long len) {
  if (len == 0) return CKR_OK;
  if (buffer == nullptr) return CKR_ARGUMENTS_BAD;
  // Offsets are 16-bit on the token: past the end they would wrap to the file's start.
  if (!FitsFileOffsets(offset, len)) return CKR_ARGUMENTS_BAD;
  unsigned long done = 0;
  for (; len - done >= kPiece; done += kPiece) {
    const CK_RV rv = ReadPiece(buffer + done, offset + done, kPiece, true);
    if (rv != CKR_OK) return rv;
  }
  const unsigned long rest = len - done;
  if (rest == 0) return CKR_OK;
  // The token cannot answer a read of 62 bytes modulo 64: such a rest goes as 24 bytes and
  // the others.
  CK_RV rv = CKR_OK;
  if (rest % 64 == 62) {
    rv = ReadPiece(buffer + done, offset + done, 24, true);
    if (rv == CKR_OK) rv = ReadPiece(buffer + done + 24, offset + done + 24, rest - 24, false);
  } else {
    rv = ReadPiece(buffer + done, offset + done, rest, true);
  }
  if (rv != CKR_OK) return rv;
  if (fileId != kHeaderFile || offset != 0 || len < kHeaderSerial + kSerialSize) return CKR_OK;
  return TakeHeaderSerial(buffer);
}

CK_RV CTokenh5kPlov::ReadDeviceInformation(unsigned char info[32], uint16_t* sw) {
  std::memset(info, 0, kInfoSize);
  unsigned long len = kInfoSize;
  *sw = Send(ApduCommand(0x80, 0xFC, 0x02, 0x00, 0, nullptr, kInfoSize), info, &len);
  if (*sw != kSwSuccess) return CKR_DEVICE_ERROR;
  // The serial number's place must be there.
  return len >= kInfoSerial + kSerialSize ? CKR_OK : CKR_DEVICE_ERROR;
}

// The header carries the serial number the token reports (device information bytes 16 to
// 31), whatever the header file holds.
CK_RV CTokenh5kPlov::TakeHeaderSerial(unsigned char* header) {
  unsigned char info[kInfoSize];
  uint16_t sw = 0;
  const CK_RV rv = ReadDeviceInformation(info, &sw);
  // The token's refusal is the result as it stands (6A82, say); an exchange that failed
  // has no status word of the token's.
  if (sw != kSwSuccess && sw != kSwTransportFailure && sw != kSwSerialiseRefused && sw != kSwAnswerTooLarge) {
    return sw;
  }
  if (rv != CKR_OK) return rv;
  std::memcpy(header + kHeaderSerial, info + kInfoSerial, kSerialSize);
  return CKR_OK;
}

CK_RV CTokenh5kPlov::UpdateBinary(uint16_t, unsigned long offset, const unsigned char* data, unsigned long len) {
  return UpdateBinaryInPieces(offset, data, len, kPiece, {{kSwVendorRefused, CKR_VENDOR_6F87}});
}

unsigned long CTokenh5kPlov::GetWritePieceSize() const { return kPiece; }

CK_RV CTokenh5kPlov::GetFileSize(uint16_t fileId, unsigned long* size) {
  return SelectFileById(fileId, size, kCommandTimeoutMs, {{kSwVendorRefused, CKR_VENDOR_6F87}});
}

CK_RV CTokenh5kPlov::SelectFile(uint16_t fileId) { return GetFileSize(fileId, nullptr); }

uint16_t CTokenh5kPlov::GetFileId(int storeFileKind) { return StoreFileId(storeFileKind); }
