/*
 * Answers token commands from byte vectors kept in a map, so tests can see and change the same
 * bytes the commands work on. Installing a header or formatting replaces the three store files;
 * reads and writes copy within them after a bounds check. UpdateBinary cuts a call into commands
 * of at most writePiece bytes, and scripted deaths and failures strike at those commands, so one
 * call can leave a file partly changed. The constructor relies on Reset because the member
 * initialisers leave the map empty.
 */
#include "support/FakeTokenFiles.h"

#include <algorithm>
#include <cstring>

#include "core/FormatTokenParams.h"
#include "platform/ByteUtils.h"

namespace talmor::test {

FakeTokenFiles::FakeTokenFiles() : ScriptedToken("fake-files") { Reset(); }

void FakeTokenFiles::Reset() {
  InstallHeader(MakeHeader(4096, 2048));
  reads = 0;
  writes.clear();
  failuresLeft = 0;
  writesBeforeFailure = 0;
  failHow = WriteFault::kHalfWritten;
  writePiece = ~0UL;
  failReads = false;
  dieAt = 0;
  dieAfterWriting = false;
  userPin.clear();
  pinFlags = 0;
  formats = 0;
  formatResult = CKR_OK;
  rsaKeys.clear();
  appKindResult = CKR_OK;
  appKindsAsked.clear();
  const uint8_t code[4] = {0x42, 0x52, 0x54, 0x4D};
  std::memcpy(customerCode, code, sizeof code);
}

QmfsHeader FakeTokenFiles::MakeHeader(uint32_t publicSize, uint32_t privateSize) {
  QmfsHeader header{};
  std::memcpy(header.bytes, "QMFS", 4);
  header.bytes[QmfsHeader::kVersionHigh] = 1;
  std::memcpy(header.bytes + QmfsHeader::kCustomerCode, "BRTM", 4);
  header.SetLabel("fake token", 10);
  header.SetPaddedText(QmfsHeader::kModel, QmfsHeader::kModelSize, "xCask4421", 9);
  std::memcpy(header.bytes + QmfsHeader::kSerial, "123456789ABCDEF0", QmfsHeader::kSerialSize);
  header.SetU32(QmfsHeader::kMaxPinLength, 16);
  header.SetU32(QmfsHeader::kMinPinLength, 4);
  header.SetU32(QmfsHeader::kPublicAreaSize, publicSize);
  header.SetU32(QmfsHeader::kPrivateAreaSize, privateSize);
  header.bytes[QmfsHeader::kPublicEntries] = 60;
  header.bytes[QmfsHeader::kPrivateEntries] = 30;
  header.bytes[QmfsHeader::kRsaKeyPositions] = 8;
  header.bytes[QmfsHeader::kSm2KeyPositions] = 2;
  const uint8_t versions[4] = {3, 1, 4, 1};
  std::memcpy(header.bytes + QmfsHeader::kHardwareVersion, versions, 4);
  return header;
}

void FakeTokenFiles::InstallHeader(const QmfsHeader& header) {
  // Public entries start at byte 114 and private ones at 354, 4 bytes each: 114 + 60 * 4 = 354 and
  // 354 + 30 * 4 = 474.
  Bytes image(474, 0);
  std::memcpy(image.data(), header.bytes, QmfsHeader::kSize);
  files[kHeaderFile] = image;
  // The file stops at 65536 bytes however large the header's size is; the header keeps the
  // uncapped figure.
  files[kPublicFile] = Bytes(std::min<uint32_t>(header.PublicAreaSize(), 0x10000), 0);
  files[kPrivateFile] = Bytes(std::min<uint32_t>(header.PrivateAreaSize(), 0x10000), 0);
}

// Kind 1 is the public directory, any other value the private one. Kind 1, index 2 lands at 114 +
// 8 = 122. The index is not checked: public index 60 would overwrite private entry 0.
void FakeTokenFiles::SetEntry(int kind, int index, uint16_t offset, uint16_t length) {
  unsigned char* at = files[kHeaderFile].data() + (kind == 1 ? 114 : 354) + 4 * index;
  PutLEUInt16(at, offset);
  PutLEUInt16(at + 2, length);
}

CK_RV FakeTokenFiles::SelectFile(uint16_t fileId) {
  return files.count(fileId) != 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV FakeTokenFiles::GetFileSize(uint16_t fileId, unsigned long* size) {
  const auto found = files.find(fileId);
  if (found == files.end()) return CKR_DEVICE_ERROR;
  *size = found->second.size();
  return CKR_OK;
}

CK_RV FakeTokenFiles::ReadBinary(uint16_t fileId, unsigned char* buffer, unsigned long offset, unsigned long len) {
  // Counted before the checks, so refused reads count too.
  ++reads;
  const auto found = files.find(fileId);
  if (failReads || found == files.end() || offset + len > found->second.size()) return CKR_DEVICE_ERROR;
  std::memcpy(buffer, found->second.data() + offset, len);
  return CKR_OK;
}

CK_RV FakeTokenFiles::UpdateBinary(uint16_t fileId, unsigned long offset, const unsigned char* data,
                                   unsigned long len) {
  const auto found = files.find(fileId);
  if (found == files.end() || offset + len > found->second.size()) return CKR_DEVICE_ERROR;
  // With writePiece 100, 250 bytes go out as 100, 100 and 50. The piece must be above zero or the
  // loop never advances; a length of zero sends no command and uses up no scripted fault.
  for (unsigned long done = 0; done < len; done += std::min(writePiece, len - done)) {
    const unsigned long at = offset + done;
    const unsigned long size = std::min(writePiece, len - done);
    // Death is tested before failure and wins when both are due. The count is back at zero after
    // the throw, so later writes work again.
    if (dieAt > 0 && --dieAt == 0) {
      if (dieAfterWriting) {
        writes.push_back({fileId, at, size});
        std::memcpy(found->second.data() + at, data + done, size);
      }
      throw WriterDied{};
    }
    // writesBeforeFailure drops only while failures are pending. With after 2 and count 1, two
    // commands pass as it goes 2, 1, 0, and the third fails. It then stays below zero, which makes
    // further failures consecutive.
    if (failuresLeft > 0 && writesBeforeFailure-- <= 0) {
      --failuresLeft;
      const unsigned long written = failHow == WriteFault::kHalfWritten ? size / 2
                                    : failHow == WriteFault::kAnswerLost ? size
                                                                         : 0;
      std::memcpy(found->second.data() + at, data + done, written);
      // The remaining pieces are not sent, and a failed command is not logged in writes even when
      // its bytes were stored.
      return CKR_DEVICE_ERROR;
    }
    writes.push_back({fileId, at, size});
    std::memcpy(found->second.data() + at, data + done, size);
  }
  return CKR_OK;
}

CK_RV FakeTokenFiles::GetSerialNumber(unsigned char out[8]) {
  std::memcpy(out, serial, sizeof serial);
  return CKR_OK;
}

CK_RV FakeTokenFiles::GetCustomerCode(int* out) {
  std::memcpy(out, customerCode, 4);
  return CKR_OK;
}

CK_RV FakeTokenFiles::VerifyPin(bool, CK_ULONG userType, const unsigned char* pin, unsigned long pinLen,
                                uint16_t* sw) {
  // CKU_USER is refused whatever the PIN; other user types must match soPin in length and bytes.
  const bool ok = userType != CKU_USER && pin != nullptr && Bytes(pin, pin + pinLen) == soPin;
  if (sw != nullptr) *sw = ok ? 0x9000 : 0x63C2;
  return ok ? CKR_OK : CKR_PIN_INCORRECT;
}

CK_RV FakeTokenFiles::InitPin(const std::vector<unsigned char>*, const unsigned char* pin, unsigned long pinLen) {
  userPin.assign(pin, pin + pinLen);
  return CKR_OK;
}

CK_RV FakeTokenFiles::GetPinStatus(PinStatusRecord* record) {
  record->flags = pinFlags;
  return CKR_OK;
}

// What the first family does: new files of the block's sizes, and the header record,
// with the token's versions, followed by empty directories in the header file.
CK_RV FakeTokenFiles::FormatToken(FormatTokenParams* params, QmfsHeader* header, int) {
  ++formats;
  if (formatResult != CKR_OK) return formatResult;
  const uint8_t versions[4] = {2, 5, 2, 5};
  // Written to the caller's header before the copy below, so the caller and the header file agree
  // on the versions.
  std::memcpy(header->bytes + QmfsHeader::kHardwareVersion, versions, 4);
  files[kHeaderFile] = Bytes(474, 0);
  std::memcpy(files[kHeaderFile].data(), header->bytes, QmfsHeader::kSize);
  // Only the low 16 bits count: 0x12000 gives 0x2000 bytes, and 0x10000 an empty file.
  files[kPublicFile] = Bytes(params->U32(FormatTokenParams::kPublicAreaSize) & 0xFFFF, 0);
  files[kPrivateFile] = Bytes(params->U32(FormatTokenParams::kPrivateAreaSize) & 0xFFFF, 0);
  rsaKeys.clear();
  appKindResult = CKR_OK;
  appKindsAsked.clear();
  return CKR_OK;
}

CK_RV FakeTokenFiles::WriteRsaPublicKey(unsigned long keyIndex, const unsigned char* modulus,
                                        unsigned long modulusLen, const unsigned char* exponent,
                                        unsigned long exponentLen) {
  rsaKeys[keyIndex] = {Bytes(modulus, modulus + modulusLen), Bytes(exponent, exponent + exponentLen)};
  return CKR_OK;
}

CK_RV FakeTokenFiles::ReadRsaPublicKey(unsigned long keyIndex, unsigned char* modulus, unsigned long* modulusLen,
                                       unsigned char* exponent, unsigned long* exponentLen, int) {
  const auto found = rsaKeys.find(keyIndex);
  if (found == rsaKeys.end()) return CKR_DEVICE_ERROR;
  const auto& [n, e] = found->second;
  // Lengths are capacities on entry and sizes on return. Both are checked before any copy, so a
  // short buffer leaves all outputs untouched.
  if (*modulusLen < n.size() || *exponentLen < e.size()) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(modulus, n.data(), n.size());
  std::memcpy(exponent, e.data(), e.size());
  *modulusLen = n.size();
  *exponentLen = e.size();
  return CKR_OK;
}

}  // namespace talmor::test
