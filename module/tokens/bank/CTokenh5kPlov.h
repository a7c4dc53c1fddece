#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/VendorDefs.h"
#include "tokens/CTokenBase.h"
#include "tokens/MassStorageTunnel.h"

class RawRsaPublicKey;
class UserPromptBridge;

// The driver of the bank token: the USB token with a display and an OK button. Its
// commands travel through the mass-storage tunnel (product 0x0713), each wrapped in the
// token's session channel once the device is open:
//
// - Key exchange: 00 47 47 4B with Le 80, in clear. The token answers 128 bytes that the
//   device-authentication public key (a setting) opens with the raw RSA operation; the
//   opened block starts with 01, and its first 8 bytes are the session key. A token that
//   answers 6D00 has no channel: everything then goes in clear.
// - Wrapped command: the command, 80, then 00 bytes up to the next multiple of 64 (a whole
//   block of 64 more when it is one already), encrypted with single DES in ECB form under a
//   rolling key: block 0 under the session key S, block i+1 under ciphertext block i XOR S.
// - Wrapped answer: an answer whose length is a multiple of 8, decrypted the same way; its
//   plaintext is the answer, 80 and zero or more 00 bytes. Answers of other lengths are in
//   clear.
//
// Every process that opens the token runs its own key exchange, and the token keeps one
// session key (and the user's login) across them. A command the token cannot unwrap under
// its key (another process has keyed it since) is answered with a bare 69 88 in clear:
// the token ran nothing, so the exchange keys the channel again, once, under the token
// lock, and repeats the command once. An answer that does not unwrap, arrives cut or is
// lost may come from a command the token ran: it is never handed on nor the command sent
// again; the exchange answers CKR_DEVICE_ERROR and the next command goes under a new key.
class CTokenh5kPlov : public CTokenBase {
 public:
  static constexpr unsigned long kCommandTimeoutMs = 100000;
  static constexpr unsigned long kAtrTimeoutMs = 20000;
  static constexpr unsigned long kAbortTimeoutMs = 500;
  // The longest serialised command, and the room of an exchange's answer.
  static constexpr unsigned long kMaxCommand = 4102;
  static constexpr unsigned long kAnswerRoom = kMaxAnswerBufferSize;
  static constexpr size_t kSessionKeySize = 8;
  // GET CHALLENGE gives at most this many bytes at a time.
  static constexpr unsigned long kChallengeSize = 8;
  // Key positions the token has references for.
  static constexpr unsigned long kKeyPositions = 8;
  // The longest PIN payload a 128-byte PIN block carries.
  static constexpr size_t kMaxPinPayload = 125;
  // Room for the answer of a key command (a public key read, a PIN-state read).
  static constexpr size_t kKeyAnswerRoom = 300;
  // The bank token's own status words (beside the driver base's, tokens/StatusWords.h).
  static constexpr uint16_t kSwVendorRefused = 0x6F87;  // refused: CKR_VENDOR_6F87 where a command says so
  static constexpr uint16_t kSwCancelledOnDevice = 0x6F89;
  static constexpr uint16_t kSwPinExpired = 0x6400;
  static constexpr uint16_t kSwChannelLost = 0x6988;  // bare, in clear: the command did not unwrap
  static constexpr uint16_t kSwNoChannel = 0x6D00;    // to the key exchange: the token has no channel
  static constexpr uint16_t kSwWaitsForButton = 0x9001;
  // After a decipher (or in the button state that ends one): the result waits for 80 5E.
  static constexpr uint16_t kSwFetchResult = kSwSecurityNotSatisfied;

  CTokenh5kPlov(TokenSlot* slot, const std::string& name, bool firstProcess);
  ~CTokenh5kPlov() override;

  // --- Device and session channel ---------------------------------------------------------
  // Finds and opens the device and keys the session channel; 0, or CKR_DEVICE_ERROR (the
  // device closed again).
  CK_RV OpenDevice() override;
  CK_RV CloseDevice() override;
  CK_RV InitAfterOpen() override;
  CK_RV ReservedDeviceOp() override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV ReservedQueryOp() override { return CKR_OK; }
  // Finds the device named by the token's location id and checks that it can be claimed.
  CK_RV OpenUsbDevice();
  // Frees the held device for this process (never a reset) and forgets it.
  CK_RV ReEnumerateDevice();
  // The key exchange: 0 (channel on, or the token has none), CKR_VENDOR_6F87,
  // CKR_ARGUMENTS_BAD (the configured key is no usable RSA key), CKR_GENERAL_ERROR (no key
  // configured) or CKR_DEVICE_ERROR.
  CK_RV OpenSecureChannel();
  bool ChannelOn() const { return channelOn_; }
  // The answer to reset: 80 FC 03 00 11 sent as it is, the whole answer (status included,
  // at most 32 bytes) into out.
  CK_RV GetAtr(unsigned char* out, unsigned long* len) override;
  // GET CHALLENGE of 8 bytes at a time, then the rest.
  CK_RV GenerateRandom(unsigned char* out, unsigned long len) override;
  unsigned long GetRandomPieceSize() const override { return kChallengeSize; }
  CK_RV SelectAid(const unsigned char* aid, unsigned long len) override;
  // 80 FF FF FF FF: the status word of the answer (0xFFFF without one).
  virtual uint16_t AbortCommand();
  // The three bytes of the button state (flags, then the status word of the operation that
  // waits for the button), read without the token lock: the thread that waits holds it.
  CK_RV GetButtonState(unsigned char* out) override;

  // --- Transport ------------------------------------------------------------------------------
  // One command and its plain answer under the token lock, through the channel.
  // *answerLen: the room on entry (its low 16 bits), the answer's length on return.
  // 0, CKR_GENERAL_ERROR (no device), CKR_DEVICE_ERROR (also an answer that does not unwrap), CKR_DATA_LEN_RANGE,
  // CKR_ARGUMENTS_BAD (a command longer than kMaxCommand), CKR_DEVICE_ERROR, or the failed
  // lock's code.
  CK_RV Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                 unsigned long* answerLen, unsigned long timeoutMs) override;
  // The same without taking the token lock (for the button poller).
  CK_RV TransmitUnlocked(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                         unsigned long* answerLen, unsigned long timeoutMs);
  // Kinds 0 to 2 as the first family, and kind 3 (the challenge encrypted into the data).
  CK_RV BuildApdu(const ApduCommand& command, unsigned char* out, unsigned long* outLen, const unsigned char* key,
                  unsigned long keyLen, const unsigned char iv[8], unsigned int smKind) override;
  uint16_t Exchange(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                    unsigned long* answerLen, unsigned long timeoutMs) override;
  // Serialises with an all-zero IV and no challenge and exchanges without the token lock.
  uint16_t ExchangeUnlocked(const ApduCommand& command, unsigned char* answer, unsigned long* answerLen,
                            const unsigned char* key, unsigned long keyLen, unsigned int smKind);

  // --- Session channel --------------------------------------------------------------------
  // The command wrapped (channel on and not the key exchange) or copied; false when it does
  // not fit the output's room (*outLen on entry).
  bool WrapCommand(const unsigned char* command, unsigned long len, unsigned char* out, unsigned long* outLen) const;
  // The plain answer (decrypted when the channel is on and the length is a multiple of 8);
  // false when a decrypted answer lacks its 80 marker or the answer does not fit the room.
  bool UnwrapResponse(const unsigned char* answer, unsigned long len, unsigned char* out, unsigned long* outLen) const;
  // Single DES over whole blocks under the rolling key; len a multiple of 8; in and out may
  // be the same.
  static void ChannelEncrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8], size_t len);
  static void ChannelDecrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8], size_t len);

  // --- PINs (the user PIN only: the token has no SO PIN) ------------------------------------
  // The user's PIN in a block sealed with the token's own key (read once and kept).
  // CKU_USER only; another user type gives CKR_FUNCTION_NOT_SUPPORTED. A command the token
  // answers 9001 waits for the button (CKR_CANCEL when the wait is cancelled).
  CK_RV VerifyPin(bool digest, CK_ULONG userType, const unsigned char* pin, unsigned long pinLen,
                  uint16_t* sw) override;
  CK_RV ChangePin(CK_ULONG userType, const unsigned char* oldPin, unsigned long oldLen, const unsigned char* newPin,
                  unsigned long newLen, uint16_t* sw) override;
  CK_RV InitPin(const std::vector<unsigned char>* slotParams, const unsigned char* pin, unsigned long pinLen) override;
  // The initial user PIN of a format: the PIN text the block's user-PIN pointer names.
  virtual CK_RV SetUserPin(FormatTokenParams* params, int unused);
  CK_RV GetPinStatus(PinStatusRecord* record) override;
  CK_RV GetPinRetryCount(CK_ULONG userType, unsigned long* count) override;
  CK_RV ReadPinInfo(int pinIndex, unsigned char* out) override;
  CK_RV VerifyUserPin(const unsigned char* pin, unsigned long len, uint16_t* sw);
  CK_RV ChangeUserPin(const unsigned char* oldPin, unsigned long oldLen, const unsigned char* newPin,
                      unsigned long newLen, uint16_t* sw);
  // 80 E6 2F 01: the token's own public key, kept whole as the answer stands.
  CK_RV ReadDevicePublicKey();
  // The kept answer as a key of 1024 bits; false when it does not parse or check.
  bool LoadDevicePublicKey(RawRsaPublicKey* key) const;
  // The 128-byte block of a PIN payload (at most kMaxPinPayload bytes) under a fresh
  // challenge: 0, CKR_ARGUMENTS_BAD, CKR_VENDOR_6F87 or CKR_DEVICE_ERROR.
  CK_RV EncryptPinBlock(const std::vector<unsigned char>& payload, std::vector<unsigned char>* out);
  CK_USER_TYPE EraseVerifierType() const override { return CKU_USER; }

  // --- Keys (positions 0 to 7: the token's references 02 to 09) -------------------------------
  CK_RV GenerateRsaKeyPair(unsigned long keyIndex, uint8_t keyIndex2, unsigned long modulusBits,
                           const unsigned char* publicExponent, unsigned long exponentLen, unsigned char* out,
                           unsigned long* outLen) override;
  CK_RV GenerateSm2KeyPair(unsigned long keyIndex, uint8_t keyIndex2, unsigned long unused, unsigned char* out,
                           unsigned long* outLen) override;
  uint8_t CountKeyPairs() override;
  // RSA keys are made on the token only: both refuse.
  CK_RV WriteRsaPublicKey(unsigned long keyIndex, const unsigned char* modulus, unsigned long modulusLen,
                          const unsigned char* exponent, unsigned long exponentLen) override;
  CK_RV ImportRsaPrivateKey(unsigned long keyIndex, const unsigned char* publicExponent, unsigned long exponentLen,
                            unsigned long modulusBits, const unsigned char* modulus,
                            const unsigned char* privateExponent, const unsigned char* prime1,
                            const unsigned char* prime2, const unsigned char* exponent1, const unsigned char* exponent2,
                            const unsigned char* coefficient) override;
  CK_RV ReservedRsaKeyOp(unsigned long, unsigned char*, unsigned long*, unsigned char*, unsigned long*) override {
    return CKR_OK;
  }
  // Key writes for tokens that take keys from outside (nothing in the module calls them).
  // A 2048-bit public key: the first 64 modulus bytes (least significant first) ride in the
  // security environment, the other 192 follow, then the exponent (1 to 4 bytes).
  // 0, CKR_ARGUMENTS_BAD, CKR_VENDOR_6F87 (6F87 to the first command) or CKR_DEVICE_ERROR.
  CK_RV WriteRsaPublicKey2048(unsigned long keyIndex, const unsigned char* modulus, unsigned long modulusLen,
                              const unsigned char* exponent, unsigned long exponentLen);
  // The five CRT parts (p, q, dp, dq, qinv, big-endian) of a key of keyBits bits, each
  // keyBits / 16 = 128 bytes long: 0, CKR_ARGUMENTS_BAD before anything is sent, or the
  // first failed part's code.
  static constexpr unsigned long kCrtPartBytes = 128;
  CK_RV ImportRsaCrtKey(unsigned long keyIndex, unsigned long keyBits, const unsigned char* const parts[5],
                        const unsigned long lengths[5]);
  // One CRT part (1 to 5) under the key's private reference: 0, CKR_VENDOR_6F87 (6F87 to the
  // security environment), CKR_ARGUMENTS_BAD or CKR_DEVICE_ERROR.
  CK_RV WriteRsaCrtPart(uint8_t reference, uint8_t part, const unsigned char* value, unsigned long len);
  // The key-write entry the token has no command for: 0, nothing sent.
  CK_RV ReservedKeyWrite() const { return CKR_OK; }
  // The raw private operation on one block of the modulus size; it may wait for the button.
  CK_RV RsaDecrypt(unsigned long keyIndex, const unsigned char* in, unsigned long inLen, unsigned char* out,
                   unsigned long* outLen) override;
  CK_RV ReadRsaPublicKey(unsigned long keyIndex, unsigned char* modulus, unsigned long* modulusLen,
                         unsigned char* exponent, unsigned long* exponentLen, int flag) override;
  // The 65-byte point 04 X Y, as CopyOut hands out a value.
  CK_RV ReadSm2PublicKey(unsigned long keyIndex, unsigned char* point, unsigned long* pointLen, unsigned char* second,
                         unsigned long* secondLen) override;
  // SM2 verification of a hash on the token: 0 for a valid signature.
  CK_RV VerifySignature(unsigned long keyIndex, const unsigned char* data, unsigned long len,
                        const unsigned char* signature, unsigned long signatureLen) override;
  // 80 3C p1 reference with the key data.
  CK_RV WriteKeyComponent(uint8_t reference, uint8_t p1, const unsigned char* data, unsigned long len);
  // RSA (MD5, SHA-1, SHA-2 or a ready 36-byte value) and SM2 signatures. A message that is
  // a transaction text goes to the token whole, in chunks of kTextChunk, and the token shows
  // it and waits for its button; any other message is hashed here and only the hash goes.
  // With isMessage clear the data is the finished hash of the mechanism. A signature the
  // token makes after the button is fetched once the press-confirm wait ends with a press;
  // a wait that ends otherwise gives its own code (CKR_CANCEL, CKR_VENDOR_6F87, ...).
  CK_RV Sign(CK_MECHANISM* mechanism, unsigned long keyIndex, unsigned long modulusSize, const unsigned char* data,
             unsigned long len, unsigned char* out, unsigned long* outLen, bool isMessage) override;
  // Whether a message is a transaction text of the format (1: the token's display format).
  static int IsTransactionText(int formatType, const unsigned char* message, unsigned long length);
  static constexpr unsigned long kTextChunk = 200;

  // --- Card block ciphers -------------------------------------------------------------------
  // SSF33 encryption under a key the token keeps at the key index (nothing in the module
  // calls it): pieces of 4080 bytes, then the rest. in missing, a length of 0 or one that
  // is not a multiple of 16 -> CKR_ARGUMENTS_BAD.
  virtual CK_RV Ssf33EncryptBlocks(unsigned long keyIndex, const unsigned char* in, unsigned char* out,
                                   unsigned long len);
  // The engine probes: 0 when the token answers one zero byte.
  virtual CK_RV ProbeSsf33();
  virtual CK_RV ProbeScb2();

  // --- Information -------------------------------------------------------------------------------
  CK_RV GetSerialNumber(unsigned char out[8]) override;
  CK_RV GetCustomerCode(int* out) override;
  // "Harbinger5810", 13 characters without a terminator.
  CK_RV GetModelName(char* out) override;
  // The token has no version to read: 0, nothing written.
  CK_RV GetFirmwareVersion(unsigned char out[2], const unsigned char* atr, unsigned long atrLen) override;
  CK_RV SendRawApdu(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                    unsigned long* answerLen, unsigned int smKind, const unsigned char* key,
                    unsigned long keyLen) override;
  CK_RV PutVendorData(const unsigned char tag[2], const unsigned char* data, unsigned long len) override;
  CK_RV ReservedFileSystemOp() override { return CKR_OK; }
  virtual CK_RV ReservedVendorOp(int) { return CKR_DEVICE_ERROR; }

  // --- Files, formatting and erasing ------------------------------------------------------------------
  // Pieces of 232 bytes; a read of the header file from its start takes the serial number
  // the token reports.
  CK_RV ReadBinary(uint16_t fileId, unsigned char* buffer, unsigned long offset, unsigned long len) override;
  CK_RV UpdateBinary(uint16_t fileId, unsigned long offset, const unsigned char* data, unsigned long len) override;
  unsigned long GetWritePieceSize() const override;
  CK_RV GetFileSize(uint16_t fileId, unsigned long* size) override;
  CK_RV SelectFile(uint16_t fileId) override;
  CK_RV ReservedFileOp(uint16_t) override { return CKR_OK; }
  uint16_t GetFileId(int storeFileKind) override;
  // The initial user PIN, then the store's header with the token's serial number.
  CK_RV FormatToken(FormatTokenParams* params, QmfsHeader* header, int customerCode) override;
  // The erase of the master file, MACed under the erase key (a setting).
  CK_RV EraseFileSystem(const unsigned char* auth, unsigned long len) override;

 protected:
  // Key position i (0 to 7) is the token's key reference i + 2.
  bool KeyReference(unsigned long keyIndex, uint8_t* reference) const override;
  uint8_t Sm2ScalarTag() const override;
  unsigned long CommandTimeoutMs() const override { return kCommandTimeoutMs; }
  // CBC runs chained by the card in one engine run over the whole buffer.
  bool ChainsCbcOnCard() const override { return true; }
  CK_RV EngineStatus(uint16_t sw) const override { return sw == kSwVendorRefused ? CKR_VENDOR_6F87 : CKR_OK; }
  // The key writes (SM2 keys, the secret-key import): 80 3C p1 p2 through WriteKeyComponent.
  CK_RV WriteKeyRecord(uint8_t p1, uint8_t p2, const unsigned char* data, unsigned long len) override;
  // The challenge of a secured command always waits 100000 ms; a token that refuses it with
  // 6F87 has the command refused the same way.
  uint16_t FetchChallenge(unsigned char iv[8], unsigned long timeoutMs) override;
  unsigned long CommandRoom() const override { return kMaxCommand; }

 private:
  // MANAGE SECURITY ENVIRONMENT (00 22 p1 B8): 0, CKR_VENDOR_6F87 (for a 6F87 when
  // vendorCode is set: the commands whose refusal callers tell apart) or CKR_DEVICE_ERROR.
  CK_RV SetSecurityEnvironment(uint8_t p1, const std::vector<unsigned char>& templ, bool vendorCode);
  CK_RV GenerateKeyPair(const unsigned char size[2], unsigned char* out, unsigned long* outLen);
  CK_RV EnsureDevicePublicKey();
  // A PIN command with its sealed block: its status word, or kSwTransportFailure with *rv
  // set when the block could not be made.
  uint16_t SendPinBlock(uint8_t ins, uint8_t p1, uint8_t p2, const std::vector<unsigned char>& payload, CK_RV* rv);
  // The transaction text in chunks (CLA 10 while more follows), or the hash.
  CK_RV SendTextChunks(const unsigned char* data, unsigned long len);
  // After the token's 9001 to the signature: the button, then 80 38 for the signature.
  CK_RV FetchConfirmedSignature(unsigned char* out, unsigned long* outLen);
  // For a command answered 9001: the wait for the button and the final status word.
  uint16_t WaitForButton(const char* message, uint16_t sw, CK_RV* rv);
  CK_RV FinishUserPinCommand(uint16_t status, bool verify, const unsigned char* pin, unsigned long len, uint16_t* sw);
  void StorePinCache(const unsigned char* pin, unsigned long len);
  CK_RV ReadPiece(unsigned char* buffer, unsigned long offset, unsigned long len, bool vendorCode);
  // 80 FC 02 00 with 32 bytes of room: customer code, model, serial number (bytes 16 to 31).
  CK_RV ReadDeviceInformation(unsigned char info[32], uint16_t* sw);
  CK_RV TakeHeaderSerial(unsigned char* header);
  // One command without secure messaging.
  uint16_t Send(const ApduCommand& command, unsigned char* answer = nullptr, unsigned long* answerLen = nullptr,
                unsigned long timeoutMs = kCommandTimeoutMs);
  // The exchange of Transmit and TransmitUnlocked, the lock aside: a new key first when one
  // is due, and the one repeat that a bare 6988 allows. mayKey false (no lock held by this
  // thread): where a key exchange is due, CKR_DEVICE_ERROR instead.
  CK_RV TransmitThroughChannel(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                               unsigned long* answerLen, unsigned long timeoutMs, bool mayKey);
  // The key exchange; again: the channel was keyed before, and a 6D00 is then no answer.
  CK_RV KeyChannel(bool again);
  // A new key for the channel; until one is had, nothing is sent (a line on standard error).
  CK_RV KeyChannelAgain();
  // One exchange through the channel; the caller holds the token lock when it must.
  CK_RV TransmitOnce(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                     unsigned long* answerLen, unsigned long timeoutMs, bool* channelLost);
  // The raw RSA operation of the device-authentication key on the key exchange's answer.
  CK_RV OpenSessionBlock(const unsigned char* sealed, size_t len, unsigned char opened[128]);

  bool channelOn_ = false;
  // The channel must be keyed again before the next command: an answer was lost or did not
  // unwrap, or a key exchange failed.
  bool rekeyDue_ = false;
  unsigned char sessionKey_[kSessionKeySize] = {};
  // The token's own RSA public key, as the token answers it; empty until read.
  std::vector<unsigned char> devicePublicKey_;
  std::unique_ptr<UserPromptBridge> promptBridge_;
  MassStorageTunnel tunnel_;
};
