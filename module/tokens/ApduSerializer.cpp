/*
 * Lays a command out as bytes: plain, with a MAC, encrypted with a MAC, or with an encrypted
 * challenge over its data. The two public functions make sure lc equals the stored data size,
 * which the encoders rely on when they copy lc bytes. Each encoder works out the full length and
 * checks it against *outLen before it writes, then clears the buffer, fills it and sets *outLen
 * last. A refused command thus leaves out and *outLen as they were.
 */
#include "tokens/ApduSerializer.h"

#include <cstring>

#include "crypto/SecureWipe.h"
#include "crypto/SoftDes.h"
#include "tokens/ApduCommand.h"

namespace {

constexpr unsigned long kHeader = 4;
constexpr unsigned long kMacLen = 4;
// Inputs the DES routines accept: the MACs 255 bytes (padding adds at least one), the
// single-DES buffer routine 128, the triple-DES one 256.
constexpr unsigned long kMacInputMax = 255;
constexpr unsigned long kDesInputMax = 128;
constexpr unsigned long k3DesInputMax = 256;
// The largest value a three-byte length field holds.
constexpr uint64_t kThreeByteMax = 0xFFFFFF;

bool KnownKeyLength(const unsigned char* key, unsigned long keyLen) {
  return key != nullptr && (keyLen == 8 || keyLen == 16);
}

// Must agree with PutLengthField, since the total is computed from one and written by the other.
// Zero takes no byte, 255 takes one, and 256 takes three: 00 01 00.
unsigned long LengthFieldSize(uint64_t value) {
  if (value == 0) return 0;
  return value <= 0xFF ? 1 : 3;
}

unsigned char* PutLengthField(unsigned char* p, uint64_t value) {
  if (value == 0) return p;
  if (value <= 0xFF) {
    *p++ = static_cast<unsigned char>(value);
    return p;
  }
  *p++ = static_cast<unsigned char>((value >> 16) & 0xFF);
  *p++ = static_cast<unsigned char>((value >> 8) & 0xFF);
  *p++ = static_cast<unsigned char>(value & 0xFF);
  return p;
}

void PutHeader(const ApduCommand& command, unsigned char* out) {
  out[0] = static_cast<unsigned char>(command.cla);
  out[1] = static_cast<unsigned char>(command.ins);
  out[2] = static_cast<unsigned char>(command.p1);
  out[3] = static_cast<unsigned char>(command.p2);
}

void ComputeMac(const unsigned char* key, unsigned long keyLen, const unsigned char iv[8], const unsigned char* data,
                unsigned long len, unsigned char* mac) {
  // Callers have passed KnownKeyLength, so a length other than 8 is 16 here.
  if (keyLen == 8) {
    SoftDesMac(key, iv, data, mac, len);
  } else {
    Soft3DesMac(key, iv, data, mac, len);
  }
}

CK_RV EncodePlain(const ApduCommand& command, unsigned char* out, unsigned long* outLen) {
  // Checked before the sum, so the total cannot wrap around.
  if (command.lc > kThreeByteMax || command.le > kThreeByteMax) return CKR_ARGUMENTS_BAD;
  // With lc 2 and le 16 this is 4 + 1 + 2 + 1 = 8 bytes.
  unsigned long total = kHeader + LengthFieldSize(command.lc) + command.lc + LengthFieldSize(command.le);
  // A bare header goes out with a zero fifth byte.
  if (total == kHeader) total = kHeader + 1;
  if (total > *outLen) return CKR_ARGUMENTS_BAD;

  // The whole capacity is cleared, so *outLen must not exceed the real buffer. The zeros also
  // supply the fifth byte of a bare header.
  std::memset(out, 0, *outLen);
  PutHeader(command, out);
  unsigned char* p = PutLengthField(out + kHeader, command.lc);
  if (command.lc != 0) std::memcpy(p, command.data.data(), command.lc);
  PutLengthField(p + command.lc, command.le);
  *outLen = total;
  return CKR_OK;
}

// Header, Lc + 4 and the data, then the MAC of all of it. A MACed command carries no Le.
CK_RV EncodeMac(const ApduCommand& command, unsigned char* out, unsigned long* outLen, const unsigned char* key,
                unsigned long keyLen, const unsigned char iv[8]) {
  if (command.lc == 0 || !KnownKeyLength(key, keyLen)) return CKR_ARGUMENTS_BAD;
  // The 255-byte limit on the MAC input leaves 250 bytes for data, so the raised length byte is at
  // most 254 and fits.
  const unsigned long macInput = kHeader + 1 + command.lc;
  const unsigned long total = macInput + kMacLen;
  if (macInput > kMacInputMax || total > *outLen) return CKR_ARGUMENTS_BAD;

  std::memset(out, 0, *outLen);
  PutHeader(command, out);
  // The length counts the MAC to come and is itself part of the MAC input, so it must be in place
  // before ComputeMac runs.
  out[kHeader] = static_cast<unsigned char>(command.lc + kMacLen);
  std::memcpy(out + kHeader + 1, command.data.data(), command.lc);
  ComputeMac(key, keyLen, iv, out, macInput, out + macInput);
  *outLen = total;
  return CKR_OK;
}

// The length byte and the data are padded and encrypted together (ECB), then the header,
// the new length byte and the ciphertext are MACed as for kind 1.
CK_RV EncodeEncryptMac(const ApduCommand& command, unsigned char* out, unsigned long* outLen,
                       const unsigned char* key, unsigned long keyLen, const unsigned char iv[8]) {
  if (command.lc == 0 || !KnownKeyLength(key, keyLen)) return CKR_ARGUMENTS_BAD;
  const unsigned long plainLen = command.lc + 1;
  // Padding adds 1 to 8 bytes: lc 16 gives 17 plain bytes and 24 padded, while lc 7 gives 8 plain
  // bytes and 16 padded.
  const unsigned long padded = plainLen + 8 - plainLen % 8;
  const unsigned long workMax = keyLen == 8 ? kDesInputMax : k3DesInputMax;
  const unsigned long macInput = kHeader + 1 + padded;
  const unsigned long total = macInput + kMacLen;
  // With an 8-byte key the work area is the tighter limit, 128 padded bytes or lc 126. With a
  // 16-byte key the MAC input is: 248 padded bytes or lc 246.
  if (padded > workMax || macInput > kMacInputMax || total > *outLen) return CKR_ARGUMENTS_BAD;

  unsigned char plain[k3DesInputMax + 8] = {};
  // The real data length travels inside the encrypted block, because the outer length byte counts
  // the padding and the MAC as well.
  plain[0] = static_cast<unsigned char>(command.lc);
  std::memcpy(plain + 1, command.data.data(), command.lc);
  unsigned long len = plainLen;
  SoftDesPad(plain, &len);

  std::memset(out, 0, *outLen);
  PutHeader(command, out);
  out[kHeader] = static_cast<unsigned char>(padded + kMacLen);
  if (keyLen == 8) {
    SoftDesEncrypt(out + kHeader + 1, plain, padded, key);
  } else {
    Soft3DesEncrypt(out + kHeader + 1, plain, padded, key);
  }
  // The plain block carries PINs and key parts.
  SecureWipe(plain, sizeof plain);
  // The MAC covers the ciphertext, so it has to follow the encryption; it is written directly
  // behind its input in the same buffer.
  ComputeMac(key, keyLen, iv, out, macInput, out + macInput);
  *outLen = total;
  return CKR_OK;
}

}  // namespace

CK_RV SerializeApdu(const ApduCommand& command, unsigned char* out, unsigned long* outLen,
                    const unsigned char* key, unsigned long keyLen, const unsigned char iv[8], unsigned int smKind) {
  if (out == nullptr || outLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (command.lc != command.data.size()) return CKR_ARGUMENTS_BAD;
  switch (smKind) {
    case kSmNone:
      // The plain form uses neither key nor iv, so both may be null for it.
      return EncodePlain(command, out, outLen);
    case kSmMac:
      if (iv == nullptr) return CKR_ARGUMENTS_BAD;
      return EncodeMac(command, out, outLen, key, keyLen, iv);
    case kSmEncryptMac:
      if (iv == nullptr) return CKR_ARGUMENTS_BAD;
      return EncodeEncryptMac(command, out, outLen, key, keyLen, iv);
    // kSmEncryptChallenge ends here too; that kind is encoded by SerializeChallengeApdu.
    default:
      return CKR_ARGUMENTS_BAD;
  }
}

CK_RV SerializeChallengeApdu(const ApduCommand& command, unsigned char* out, unsigned long* outLen,
                             const unsigned char* key, unsigned long keyLen, const unsigned char iv[8]) {
  if (out == nullptr || outLen == nullptr || iv == nullptr || !KnownKeyLength(key, keyLen)) return CKR_ARGUMENTS_BAD;
  if (command.lc != command.data.size()) return CKR_ARGUMENTS_BAD;
  // Even a command without data gets 1 + 8 - 1 = 8 bytes, just enough for the encrypted challenge;
  // lc 8 gives 16.
  const unsigned long padded = (command.lc + 1) + 8 - (command.lc + 1) % 8;
  const unsigned long total = kHeader + 1 + padded;
  if (padded > 0xFF || total > *outLen) return CKR_ARGUMENTS_BAD;

  std::memset(out, 0, *outLen);
  PutHeader(command, out);
  out[kHeader] = static_cast<unsigned char>(padded);
  // The data goes in first and the challenge then replaces its first 8 bytes, so what must reach
  // the card has to start at the ninth. Bytes behind the data stay zero.
  if (command.lc != 0) std::memcpy(out + kHeader + 1, command.data.data(), command.lc);
  if (keyLen == 8) {
    SoftDesEncryptBlock(iv, key, out + kHeader + 1);
  } else {
    Soft3DesEncrypt(out + kHeader + 1, iv, 8, key);
  }
  *outLen = total;
  return CKR_OK;
}
