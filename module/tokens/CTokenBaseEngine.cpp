// The card's block-cipher engine (SSF33 and SCB2): the key travels with the data in every
// command, so the host keeps the key value and the card keeps nothing between commands.
#include <cstring>
#include <new>
#include <vector>

#include "core/VendorDefs.h"
#include "crypto/WipeOnExit.h"
#include "tokens/ApduCommand.h"
#include "tokens/CTokenBase.h"

namespace {

constexpr unsigned long kBlock = 16;
// Key and data of one engine command at most, and the room its answer is read into.
constexpr unsigned long kPieceRoom = 4080;
constexpr size_t kEngineAnswerRoom = 4128;
// The key index of the operations that carry their key in the command.
constexpr unsigned long kKeyInCommand = 255;
constexpr uint8_t kModeEncrypt = 1;
constexpr uint8_t kModeDecrypt = 2;
constexpr uint8_t kInsSsf33 = 0x40;
constexpr uint8_t kInsScb2 = 0x42;
constexpr uint8_t kClaPlain = 0x00;
constexpr uint8_t kClaCardChained = 0xC0;

// One engine mechanism as the card takes it.
struct EngineMechanism {
  CK_MECHANISM_TYPE type;
  uint8_t cla;
  uint8_t ins;
  unsigned long keyLen;
  bool cardChained;
};

constexpr EngineMechanism kEngineMechanisms[] = {
    {CKM_SSF33_ECB, kClaPlain, kInsSsf33, 16, false},
    {CKM_SSF33_CBC, kClaCardChained, kInsSsf33, 16, true},
    {CKM_SCB2_ECB, kClaPlain, kInsScb2, 32, false},
    {CKM_SCB2_CBC, kClaCardChained, kInsScb2, 32, true},
};

const EngineMechanism* FindEngineMechanism(CK_MECHANISM_TYPE type) {
  for (const EngineMechanism& m : kEngineMechanisms) {
    if (m.type == type) return &m;
  }
  return nullptr;
}

// The two ciphers as their callers see them.
struct CardCipher {
  CK_MECHANISM_TYPE ecb;
  CK_MECHANISM_TYPE cbc;
  unsigned long keyLen;
};
constexpr CardCipher kSsf33{CKM_SSF33_ECB, CKM_SSF33_CBC, 16};
constexpr CardCipher kScb2{CKM_SCB2_ECB, CKM_SCB2_CBC, 32};

const CardCipher& CipherOf(bool scb2) { return scb2 ? kScb2 : kSsf33; }

void XorBlock(unsigned char* target, const unsigned char* with) {
  for (unsigned long i = 0; i < kBlock; ++i) target[i] ^= with[i];
}

// The checks every block operation makes before anything else.
CK_RV CheckBlockArguments(const CardCipher& cipher, const unsigned char* key, unsigned long keyLen,
                          const unsigned char* in, const unsigned char* out, unsigned long len) {
  if (in == nullptr || out == nullptr || key == nullptr || keyLen < cipher.keyLen) return CKR_ARGUMENTS_BAD;
  if (len % kBlock != 0) return CKR_DATA_LEN_RANGE;
  return CKR_OK;
}

// The checks of a CBC run before its first block: the block arguments, then the IV.
CK_RV CheckCbcArguments(bool scb2, const unsigned char* key, unsigned long keyLen, const unsigned char* iv,
                        const unsigned char* in, const unsigned char* out, unsigned long len) {
  const CK_RV rv = CheckBlockArguments(CipherOf(scb2), key, keyLen, in, out, len);
  if (rv != CKR_OK) return rv;
  return iv == nullptr ? CKR_ARGUMENTS_BAD : CKR_OK;
}

// The key objects' index of the cipher (it plays no part on the card).
unsigned long KeyIndexOf(bool scb2) { return scb2 ? 11 : 10; }

}  // namespace

const CTokenBase::MechanismRow CTokenBase::kSsf33Mechanisms[4] = {
    {CKM_SSF33_KEY_GEN, 128, 128, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_SSF33_CBC, 16, 16, CKF_HW | kCipherWrapFlags},
    {CKM_SSF33_ECB, 16, 16, CKF_HW | kCipherWrapFlags},
    {CKM_SSF33_CBC_PAD, 16, 16, CKF_HW | kCipherWrapFlags},
};
const CTokenBase::MechanismRow CTokenBase::kScb2Mechanisms[4] = {
    {CKM_SCB2_KEY_GEN, 128, 128, CKF_HW | CKF_GENERATE_KEY_PAIR},
    {CKM_SCB2_CBC, 32, 32, CKF_HW | kCipherWrapFlags},
    {CKM_SCB2_ECB, 32, 32, CKF_HW | kCipherWrapFlags},
    {CKM_SCB2_CBC_PAD, 32, 32, CKF_HW | kCipherWrapFlags},
};

// --- Probes -------------------------------------------------------------------------------------

CK_RV CTokenBase::ListCardEngines(const std::function<CK_RV()>& probeSsf33,
                                  const std::function<CK_RV()>& probeScb2) {
  CK_RV rv = probeSsf33();
  if (rv == CKR_OK) AddMechanisms(kSsf33Mechanisms);
  if (rv == CKR_DEVICE_ERROR) return rv;
  rv = probeScb2();
  if (rv == CKR_OK) AddMechanisms(kScb2Mechanisms);
  return rv == CKR_DEVICE_ERROR ? rv : CKR_OK;
}

CK_RV CTokenBase::ProbeCardEngine(uint8_t ins) {
  unsigned char answer[1] = {0xFF};
  unsigned long len = sizeof answer;
  const uint16_t sw =
      SendApdu(ApduCommand(0x00, ins, 0x00, 0x00, 0, nullptr, 1), answer, &len, nullptr, 0, kSmNone,
               CommandTimeoutMs());
  if (sw == kSwTransportFailure) return CKR_DEVICE_ERROR;
  const CK_RV own = EngineStatus(sw);
  if (own != CKR_OK) return own;
  if (sw != kSwSuccess || len != 1 || answer[0] != 0x00) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

// --- ECB and CBC ----------------------------------------------------------------------------------

CK_RV CTokenBase::CheckedEngineRun(bool scb2, bool cbc, unsigned long keyIndex, const unsigned char* key,
                                   unsigned long keyLen, const unsigned char* in, unsigned char* out, unsigned long len,
                                   bool encrypt, bool firstBlock) {
  const CardCipher& cipher = CipherOf(scb2);
  const CK_RV rv = CheckBlockArguments(cipher, key, keyLen, in, out, len);
  if (rv != CKR_OK) return rv;
  const CK_MECHANISM_TYPE mechanism = cbc ? cipher.cbc : cipher.ecb;
  return scb2 ? Scb2WithKey(keyIndex, mechanism, key, keyLen, in, out, len, encrypt, firstBlock)
              : Ssf33WithKey(keyIndex, mechanism, key, keyLen, in, out, len, encrypt, firstBlock);
}

// The key-carrying operation: exactly the cipher's key length of the key (a longer key
// would shift the input and make the card answer more than out holds), then the input.
CK_RV CTokenBase::CarryKey(bool scb2, CK_MECHANISM_TYPE mechanism, const unsigned char* key, unsigned long keyLen,
                           const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt) {
  const CardCipher& cipher = CipherOf(scb2);
  if (mechanism != cipher.ecb && mechanism != cipher.cbc) return CKR_MECHANISM_INVALID;
  if (key == nullptr || keyLen < cipher.keyLen || (in == nullptr && len != 0)) return CKR_ARGUMENTS_BAD;
  if (len > ~0UL - cipher.keyLen) return CKR_DATA_LEN_RANGE;
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(cipher.keyLen + len);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  WipeOnExit wipe(buffer);
  std::memcpy(buffer.data(), key, cipher.keyLen);
  if (len != 0) std::memcpy(buffer.data() + cipher.keyLen, in, len);
  return BlockCipher(static_cast<uint8_t>(kKeyInCommand), mechanism, buffer.data(), out, buffer.size(), encrypt);
}

CK_RV CTokenBase::ChainedCbc(bool scb2, const unsigned char* key, unsigned long keyLen, unsigned char iv[16],
                             const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt) {
  if (ChainsCbcOnCard()) return CardChainedCbc(scb2, key, keyLen, iv, in, out, len, encrypt);
  return HostChainedCbc(scb2, key, keyLen, iv, in, out, len, encrypt);
}

CK_RV CTokenBase::HostChainedCbc(bool scb2, const unsigned char* key, unsigned long keyLen, unsigned char iv[16],
                                 const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt) {
  CK_RV rv = CheckCbcArguments(scb2, key, keyLen, iv, in, out, len);
  if (rv != CKR_OK) return rv;
  const unsigned long keyIndex = KeyIndexOf(scb2);
  unsigned char block[kBlock];
  WipeOnExit wipe(block, sizeof block);
  for (unsigned long at = 0; at < len; at += kBlock) {
    // Taken before out is written: in and out may be one buffer, and the input block is
    // the next link of a decryption's chain.
    std::memcpy(block, in + at, kBlock);
    if (encrypt) XorBlock(block, iv);
    rv = scb2 ? Scb2Ecb(keyIndex, key, keyLen, block, out + at, kBlock, encrypt, true)
              : Ssf33Ecb(keyIndex, key, keyLen, block, out + at, kBlock, encrypt, true);
    if (rv != CKR_OK) return rv;
    if (encrypt) {
      std::memcpy(iv, out + at, kBlock);
    } else {
      XorBlock(out + at, iv);
      std::memcpy(iv, block, kBlock);
    }
  }
  return CKR_OK;
}

CK_RV CTokenBase::CardChainedCbc(bool scb2, const unsigned char* key, unsigned long keyLen, unsigned char iv[16],
                                 const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt) {
  CK_RV rv = CheckCbcArguments(scb2, key, keyLen, iv, in, out, len);
  if (rv != CKR_OK) return rv;
  const unsigned long keyIndex = KeyIndexOf(scb2);
  auto onCard = [&](const unsigned char* from) {
    return scb2 ? Scb2CbcOnCard(keyIndex, key, keyLen, from, out, len, encrypt)
                : Ssf33CbcOnCard(keyIndex, key, keyLen, from, out, len, encrypt);
  };
  if (len == 0) return onCard(in);

  if (encrypt) {
    // The IV goes into a copy of the first block: the caller's input is never written.
    std::vector<unsigned char> chained;
    try {
      chained.assign(in, in + len);
    } catch (const std::bad_alloc&) {
      return CKR_HOST_MEMORY;
    }
    WipeOnExit wipe(chained);
    XorBlock(chained.data(), iv);
    rv = onCard(chained.data());
    if (rv == CKR_OK) std::memcpy(iv, out + len - kBlock, kBlock);
    return rv;
  }

  // The last input block is the next IV; with in and out one buffer it is gone afterwards.
  unsigned char next[kBlock];
  WipeOnExit wipe(next, sizeof next);
  std::memcpy(next, in + len - kBlock, kBlock);
  rv = onCard(in);
  if (rv != CKR_OK) return rv;
  XorBlock(out, iv);
  std::memcpy(iv, next, kBlock);
  return CKR_OK;
}

// --- The engine -----------------------------------------------------------------------------------

CK_RV CTokenBase::BlockCipher(uint8_t keyIndex, CK_MECHANISM_TYPE mechanism, const unsigned char* data,
                              unsigned char* out, unsigned long dataLen, bool encrypt) {
  const EngineMechanism* engine = FindEngineMechanism(mechanism);
  if (engine == nullptr || mechanisms_.count(mechanism) == 0) return CKR_MECHANISM_INVALID;
  if (data == nullptr || dataLen == 0 || dataLen < engine->keyLen) return CKR_ARGUMENTS_BAD;
  const unsigned long keyLen = engine->keyLen;
  const unsigned long inputLen = dataLen - keyLen;
  if (inputLen % kBlock != 0 || (inputLen != 0 && out == nullptr)) return CKR_ARGUMENTS_BAD;

  const unsigned long perPiece = kPieceRoom - keyLen;
  const unsigned char* input = data + keyLen;
  const uint8_t p1 = static_cast<uint8_t>(keyIndex * 4 + (encrypt ? kModeEncrypt : kModeDecrypt));
  const bool linkPieces = engine->cardChained;
  // A refused piece: the token's own code, else a full piece is not permitted and the
  // last one is a general error unless the card said 9090.
  auto refusal = [this](uint16_t sw, bool full) {
    const CK_RV own = EngineStatus(sw);
    if (own != CKR_OK) return own;
    return full || sw == kSwEngineRefused ? CKR_KEY_FUNCTION_NOT_PERMITTED : CKR_GENERAL_ERROR;
  };

  unsigned char command[kPieceRoom];
  unsigned char answer[kEngineAnswerRoom];
  unsigned char chain[kBlock] = {};
  WipeOnExit wipeCommand(command, sizeof command);
  WipeOnExit wipeAnswer(answer, sizeof answer);
  WipeOnExit wipeChain(chain, sizeof chain);
  std::memcpy(command, data, keyLen);
  bool chained = false;
  for (unsigned long done = 0;;) {
    const bool full = inputLen - done >= perPiece;
    const unsigned long pieceLen = full ? perPiece : inputLen - done;
    unsigned char* piece = command + keyLen;
    if (pieceLen != 0) std::memcpy(piece, input + done, pieceLen);
    // Across pieces the host carries the chain the card keeps within one.
    if (linkPieces && encrypt && chained && pieceLen != 0) XorBlock(piece, chain);

    ApduCommand apdu(engine->cla, engine->ins, p1, pieceLen / kBlock, keyLen + pieceLen, command, 0);
    WipeOnExit wipeApdu(apdu.data);
    unsigned long answerLen = sizeof answer;
    const uint16_t sw = SendApdu(apdu, answer, &answerLen, nullptr, 0, kSmNone, CommandTimeoutMs());
    if (sw != kSwSuccess) return refusal(sw, full);
    if (answerLen != pieceLen) return CKR_GENERAL_ERROR;

    if (pieceLen != 0) {
      if (linkPieces && !encrypt && chained) XorBlock(answer, chain);
      // The next link is taken before out is written: out may overlap the input.
      std::memcpy(chain, encrypt ? answer + pieceLen - kBlock : input + done + pieceLen - kBlock, kBlock);
      chained = true;
      std::memcpy(out + done, answer, pieceLen);
    }
    done += pieceLen;
    if (!full) return CKR_OK;
  }
}

// --- Secret-key import ---------------------------------------------------------------------------

CK_RV CTokenBase::ImportSecretKey(unsigned long, uint8_t keyKind, const unsigned char* key, unsigned long keyLen) {
  constexpr uint8_t kKindSsf33 = 10;
  constexpr uint8_t kKindScb2 = 11;
  constexpr uint8_t kMaxKind = 16;
  if (keyKind == 0 || keyKind > kMaxKind) return CKR_ARGUMENTS_BAD;
  if (keyKind != kKindSsf33 && keyKind != kKindScb2) return CKR_MECHANISM_INVALID;
  const CardCipher& cipher = CipherOf(keyKind == kKindScb2);
  if (keyLen != cipher.keyLen) return CKR_KEY_SIZE_RANGE;
  if (key == nullptr) return CKR_ARGUMENTS_BAD;
  const uint8_t tag = keyKind == kKindScb2 ? 0x32 : 0x30;
  std::vector<unsigned char> data(2 + keyLen, 0x00);
  WipeOnExit wipe(data);
  std::memcpy(data.data() + 2, key, keyLen);
  return WriteKeyRecord(tag, keyKind, data.data(), data.size());
}
