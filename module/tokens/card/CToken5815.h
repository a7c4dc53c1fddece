#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tokens/CTokenBase.h"
#include "tokens/StatusWords.h"
#include "tokens/card/HidReportChannel.h"

class ApduCommand;

// The command set of the first token family: device information, mechanisms, the raw
// command, PINs, files and on-card keys. Abstract: the transports, the signature and the
// formatting belong to the concrete driver, which also replaces the HID device form here
// (a token of product 0x0702 reached over HID reports on its control pipe).
//
// Key positions: index 0 to 8 names card key reference 01 to 09; under each reference the
// card holds an RSA and an SM2 key pair, told apart by a key kind byte.
//
// SM2 ciphertexts, as Sm2Encrypt returns them and Sm2Decrypt takes them:
//   X || Y (the 64-byte point C1 without its 04 prefix) || C3 (32 bytes) || C2,
// so a ciphertext is always 96 bytes longer than its plaintext. The card speaks the same
// order with the 04 prefix; the driver strips and restores it.
class CToken5815 : public CTokenBase {
 public:
  static constexpr unsigned long kCommandTimeoutMs = 10000;
  static constexpr unsigned long kRsaGenerateTimeoutMs = 240000;
  static constexpr unsigned long kSm2GenerateTimeoutMs = 120000;
  static constexpr unsigned long kKeyReferences = 9;
  // GET CHALLENGE gives at most this many bytes.
  static constexpr unsigned long kRandomPiece = 8;
  // Key kind bytes of the keys held under one reference.
  static constexpr uint8_t kRsaPublicKey = 0x2A;
  static constexpr uint8_t kRsaPrivateKey = 0x22;
  static constexpr uint8_t kSm2PublicKey = 0x1B;
  static constexpr uint8_t kSm2PrivateKey = 0x13;
  static constexpr unsigned long kSm2CipherOverhead = 96;  // X, Y and C3
  static constexpr unsigned long kSm2MaxPlain = 512;
  static constexpr unsigned long kSm2MaxCipher = 608;
  static constexpr unsigned long kReadPiece = 240;
  static constexpr unsigned long kWritePiece = 1024;
  // The first family's own status words (beside the driver base's, tokens/StatusWords.h).
  static constexpr uint16_t kSwWrongLength22 = 0x6C16;  // ask again with Le 22
  static constexpr uint16_t kSwKeyNotFound = 0x6A88;    // the key position holds no key of the kind

  CToken5815(TokenSlot* slot, const std::string& name, bool firstProcess);
  ~CToken5815() override;

  // --- Device information and mechanisms ------------------------------------------------
  CK_RV GetSerialNumber(unsigned char out[8]) override;
  CK_RV ReservedDeviceOp() override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV GetModelName(char* out) override;
  // The two version bytes; the answer-to-reset arguments are not used.
  CK_RV GetFirmwareVersion(unsigned char out[2], const unsigned char* atr, unsigned long atrLen) override;
  // HID form: opens the device named by the token's location id (HidReportChannel::Open)
  // and the token's named mutex. 0, or CKR_DEVICE_ERROR.
  CK_RV OpenDevice() override;
  CK_RV InitAfterOpen() override;
  CK_RV CloseDevice() override;
  CK_RV GetCustomerCode(int* out) override;
  CK_RV GetAtr(unsigned char* out, unsigned long* len) override;
  CK_RV ReservedQueryOp() override { return CKR_OK; }
  CK_RV ReservedFileSystemOp() override { return CKR_OK; }
  CK_RV SendRawApdu(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                    unsigned long* answerLen, unsigned int smKind, const unsigned char* key,
                    unsigned long keyLen) override;
  CK_RV GetButtonState(unsigned char* out) override { return CKR_OK; }
  // HID form: one exchange over the channel (HidReportChannel::Exchange gives the
  // results). The answer to reset comes from the token, without the 90 00 it ends with.
  CK_RV Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                 unsigned long* answerLen, unsigned long timeoutMs) override;

  // --- PINs -----------------------------------------------------------------------------
  CK_RV VerifyPin(bool digest, CK_ULONG userType, const unsigned char* pin, unsigned long pinLen,
                  uint16_t* sw) override;
  CK_RV InitPin(const std::vector<unsigned char>* slotParams, const unsigned char* pin,
                unsigned long pinLen) override;
  CK_RV ChangePin(CK_ULONG userType, const unsigned char* oldPin, unsigned long oldLen,
                  const unsigned char* newPin, unsigned long newLen, uint16_t* sw) override;
  CK_RV GetPinStatus(PinStatusRecord* record) override;
  CK_RV GetPinRetryCount(CK_ULONG userType, unsigned long* count) override;
  CK_RV ReadPinInfo(int pinIndex, unsigned char* out) override;

  // --- Files ----------------------------------------------------------------------------
  CK_RV SelectAid(const unsigned char* aid, unsigned long len) override;
  CK_RV ReadBinary(uint16_t fileId, unsigned char* buffer, unsigned long offset, unsigned long len) override;
  CK_RV UpdateBinary(uint16_t fileId, unsigned long offset, const unsigned char* data,
                     unsigned long len) override;
  unsigned long GetWritePieceSize() const override { return kWritePiece; }
  CK_RV GetFileSize(uint16_t fileId, unsigned long* size) override;
  CK_RV SelectFile(uint16_t fileId) override;
  CK_RV ReservedFileOp(uint16_t fileId) override { return CKR_OK; }
  CK_RV PutVendorData(const unsigned char tag[2], const unsigned char* data, unsigned long len) override;
  uint16_t GetFileId(int storeFileKind) override;

  // --- Keys -----------------------------------------------------------------------------
  CK_RV GenerateRandom(unsigned char* out, unsigned long len) override;
  unsigned long GetRandomPieceSize() const override { return kRandomPiece; }
  uint8_t CountKeyPairs() override;
  CK_RV GenerateRsaKeyPair(unsigned long keyIndex, uint8_t keyIndex2, unsigned long modulusBits,
                           const unsigned char* publicExponent, unsigned long exponentLen, unsigned char* out,
                           unsigned long* outLen) override;
  CK_RV WriteRsaPublicKey(unsigned long keyIndex, const unsigned char* modulus, unsigned long modulusLen,
                          const unsigned char* exponent, unsigned long exponentLen) override;
  CK_RV ReservedRsaKeyOp(unsigned long keyIndex, unsigned char* first, unsigned long* firstLen,
                         unsigned char* second, unsigned long* secondLen) override {
    return CKR_OK;
  }
  CK_RV ImportRsaPrivateKey(unsigned long keyIndex, const unsigned char* publicExponent, unsigned long exponentLen,
                            unsigned long modulusBits, const unsigned char* modulus,
                            const unsigned char* privateExponent, const unsigned char* prime1,
                            const unsigned char* prime2, const unsigned char* exponent1,
                            const unsigned char* exponent2, const unsigned char* coefficient) override;
  CK_RV RsaDecrypt(unsigned long keyIndex, const unsigned char* in, unsigned long inLen, unsigned char* out,
                   unsigned long* outLen) override;
  CK_RV ReadRsaPublicKey(unsigned long keyIndex, unsigned char* modulus, unsigned long* modulusLen,
                         unsigned char* exponent, unsigned long* exponentLen, int flag) override;
  CK_RV GenerateSm2KeyPair(unsigned long keyIndex, uint8_t keyIndex2, unsigned long unused, unsigned char* out,
                           unsigned long* outLen) override;
  CK_RV ReadSm2PublicKey(unsigned long keyIndex, unsigned char* point, unsigned long* pointLen,
                         unsigned char* second, unsigned long* secondLen) override;
  // 80 E6 answers 6A88 for a position without a key of the kind.
  CK_RV ProbeKeyPosition(bool sm2, unsigned long keyIndex, bool* held,
                         std::vector<unsigned char>* publicPart) override;

  // --- Commands of this family used by the formatting and the key writes ------------------
  // 84 F4 p1 reference with the data encrypted and MACed under the transport key.
  CK_RV WriteSecured(uint8_t reference, uint8_t p1, const unsigned char* data, unsigned long len);
  // The card's SSF33 and SCB2 engines: 0 when the card has one.
  virtual CK_RV ProbeSsf33() = 0;
  virtual CK_RV ProbeScb2() = 0;
  // The key writes (SM2 keys, the secret-key import): 84 F4 p1 p2, secured under the
  // transport key.
  CK_RV WriteKeyRecord(uint8_t p1, uint8_t p2, const unsigned char* data, unsigned long len) override;

  // The firmware version read by InitAfterOpen (zero until it ran).
  const unsigned char* CachedFirmwareVersion() const { return firmwareVersion_; }

 protected:
  // Key reference 01..09 for key index 0..8; false for any other index.
  bool KeyReference(unsigned long keyIndex, uint8_t* reference) const override;
  unsigned long CommandTimeoutMs() const override { return kCommandTimeoutMs; }
  // One command without secure messaging.
  uint16_t Send(const ApduCommand& command, unsigned char* answer = nullptr, unsigned long* answerLen = nullptr,
                unsigned long timeoutMs = kCommandTimeoutMs);
  // MANAGE SECURITY ENVIRONMENT (00 22 p1 B8) with the given template; 0 or CKR_DEVICE_ERROR.
  CK_RV SetSecurityEnvironment(uint8_t p1, const std::vector<unsigned char>& templ);

  // Whether a command is the "WRST" request for the answer to reset.
  static bool IsAtrRequest(const unsigned char* command, unsigned long len);
  // A USB token answers that request itself; the status it ends the answer with goes.
  static void DropAtrStatus(const unsigned char* command, unsigned long len, const unsigned char* answer,
                            unsigned long* answerLen);

  uint16_t productId_ = 0;

 private:
  CK_RV VerifyUserPin(const unsigned char* pin, unsigned long len, uint16_t* sw);
  CK_RV VerifySoPin(bool digest, const unsigned char* pin, unsigned long len);
  CK_RV ChangePinOf(PinRole role, const unsigned char* oldPin, unsigned long oldLen, const unsigned char* newPin,
                    unsigned long newLen, uint16_t* sw);
  void StorePinCache(const unsigned char* bytes, size_t len, PinRole role);
  CK_RV ReadPiece(unsigned char* buffer, unsigned long offset, unsigned long len);
  CK_RV GenerateKeyPair(unsigned long keyIndex, uint8_t keyKind, const std::vector<unsigned char>& command,
                        unsigned long timeoutMs, unsigned char* out, unsigned long* outLen);
  CK_RV WriteRsaPublicKey2048(uint8_t reference, const unsigned char* modulus, unsigned long modulusLen,
                              const unsigned char* exponent, unsigned long exponentLen);
  CK_RV ImportRsaCrtKey(uint8_t reference, unsigned long modulusBits, const unsigned char* const parts[5]);
  CK_RV WriteRsaCrtPart(uint8_t reference, uint8_t part, const unsigned char* value, unsigned long len);
  CK_RV RsaDecrypt2048(uint8_t reference, const unsigned char* in, unsigned long inLen, unsigned char* answer,
                       unsigned long* answerLen);
  CK_RV ReadPublicKeyAnswer(uint8_t kind, uint8_t reference, unsigned char* answer, unsigned long* answerLen);
  // 80 E6 kind reference: the status word.
  uint16_t SendPublicKeyRead(uint8_t kind, uint8_t reference, unsigned char* answer, unsigned long* answerLen);
  // The point 04 X Y of an SM2 public-key answer (X and Y); CKR_DEVICE_ERROR for another form.
  static CK_RV Sm2PointOfAnswer(const unsigned char* answer, unsigned long len, std::vector<unsigned char>* point);

  unsigned char firmwareVersion_[2] = {};
  HidReportChannel hid_{*this};
};
