#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "core/VendorInterface.h"
#include "platform/CProcessMutex.h"
#include "platform/Thread.h"
#include "tokens/ApduCommand.h"
#include "tokens/StatusWords.h"

class TokenSlot;
struct FormatTokenParams;  // the 96-byte block of E_FormatToken
struct QmfsHeader;         // the store's 114-byte header record

// The abstract token driver. A slot owns exactly one while a token is connected and
// reaches the token only through these operations, under the slot mutex and the token's
// transaction lock. Every card command ends in SendApdu, which fetches a challenge when
// secure messaging is asked for, serialises the command (BuildApdu) and exchanges it
// over the driver's transport (Transmit).
class CTokenBase {
 public:
  static constexpr uint64_t kNoDevice = 0xFFFFFFFFull;
  static constexpr size_t kCommandBufferSize = 4160;
  static constexpr size_t kAnswerBufferSize = 4160;
  // The bank token's exchange uses a slightly larger answer buffer.
  static constexpr size_t kMaxAnswerBufferSize = 4166;

  // File-system kinds that ProbeApplication finds on a card.
  static constexpr uint64_t kAppNone = 0;
  static constexpr uint64_t kAppForeign = 0x10000;
  static constexpr uint64_t kAppStore = 0x20000;  // the module's own file system
  static constexpr uint64_t kAppPkcs15 = 0x30000;

  CTokenBase(TokenSlot* slot, const std::string& name, bool firstProcess);
  virtual ~CTokenBase();
  CTokenBase(const CTokenBase&) = delete;
  CTokenBase& operator=(const CTokenBase&) = delete;

  // --- Device and transaction -------------------------------------------------------
  virtual CK_ULONG GetTokenType() { return 0; }
  virtual CK_RV GetSerialNumber(unsigned char out[8]) = 0;
  // Removes the token's named mutex from the system: 0, or 5 when the system refuses.
  virtual CK_RV DestroyMutex();
  // Exclusive use of the token across processes, recursive for the calling thread.
  // CKR_CANT_LOCK when the mutex cannot be taken.
  virtual CK_RV BeginTransaction();
  // Ends what BeginTransaction took. An end by a thread that holds no begin changes
  // nothing and returns 0.
  virtual CK_RV EndTransaction();
  // The transaction a slot holds around each of its calls. A token may put off the real
  // begin until the call first talks to the device, so calls that never do (a software
  // digest, a session key's cipher) cost nothing at the device; here they are the
  // transaction itself.
  virtual CK_RV BeginSlotTransaction() { return BeginTransaction(); }
  virtual CK_RV EndSlotTransaction() { return EndTransaction(); }
  // Whether the device this object was opened on has gone for good: taken out (even if
  // it came back), or the service that reached it ended, or another card sits where it
  // was. Such a token sends nothing any more; the slot gets a new one when the device is
  // reported again.
  virtual bool HasLostDevice() const { return false; }
  // The serial number of the card the token was opened on, where the transport reads it
  // to tell that card from others in the same reader; false where it does not.
  virtual bool GetOpenedSerial(unsigned char out[8]) const {
    (void)out;
    return false;
  }
  virtual CK_RV ReservedDeviceOp() = 0;
  // Fills the buffer with card challenge bytes.
  virtual CK_RV GenerateRandom(unsigned char* out, unsigned long len) = 0;
  // How many random bytes the token gives for one command (at least 1); callers ask for
  // no more at a time. A driver that does not say takes any amount at once.
  virtual unsigned long GetRandomPieceSize() const { return ~0UL; }
  // Re-creates the card's file system, keys and PINs. The customer code is not used by
  // either token family.
  virtual CK_RV FormatToken(FormatTokenParams* params, QmfsHeader* header, int customerCode) = 0;
  // 0 when the card answers success to SELECT by name, else CKR_TOKEN_NOT_RECOGNIZED.
  virtual CK_RV SelectAid(const unsigned char* aid, unsigned long len) = 0;

  // --- PINs ----------------------------------------------------------------------------
  // userType 1 (CKU_USER) verifies the user PIN, any other value the SO PIN. The status
  // word (or an internal code) is written to *sw when sw is not null.
  virtual CK_RV VerifyPin(bool digest, CK_ULONG userType, const unsigned char* pin, unsigned long pinLen,
                          uint16_t* sw) = 0;
  // Sets the user PIN with the authority of an SO login. slotParams is not read.
  virtual CK_RV InitPin(const std::vector<unsigned char>* slotParams, const unsigned char* pin,
                        unsigned long pinLen) = 0;
  // userType 0 (CKU_SO) changes the SO PIN, 1 the user PIN.
  virtual CK_RV ChangePin(CK_ULONG userType, const unsigned char* oldPin, unsigned long oldLen,
                          const unsigned char* newPin, unsigned long newLen, uint16_t* sw) = 0;
  // Copies the 16-byte PIN cache; 0.
  virtual CK_RV GetCachedPin(unsigned char out[16]);
  // Wipes the PIN cache: the digest is as good as the PIN to the card, so it is kept no
  // longer than the login it came from.
  virtual void ForgetPinDigest();
  virtual CK_RV GetPinStatus(PinStatusRecord* record) = 0;
  // Passes a PIN command's result on. After CKR_DEVICE_ERROR the card's PIN state is read
  // again (GetPinStatus): the answer did not say what the card did, its counters do, and
  // the PIN bits must show them.
  CK_RV RereadPinStateAfter(CK_RV rv);

  // --- Keys ----------------------------------------------------------------------------
  // Where the number of key positions comes from: the token's file-system header, which
  // the slot's store owns. Until one is set, the token reports no positions.
  using KeyPositionSource = std::function<uint8_t(CK_ULONG keyKind)>;
  void SetKeyPositionSource(KeyPositionSource source) { keyPositions_ = std::move(source); }
  // keyKind 0: RSA positions, 0x10009: SM2 positions (0 for any other kind). No command.
  virtual uint8_t GetContainerCount(CK_ULONG keyKind);
  virtual uint8_t CountKeyPairs() = 0;
  virtual CK_RV GenerateRsaKeyPair(unsigned long keyIndex, uint8_t keyIndex2, unsigned long modulusBits,
                                   const unsigned char* publicExponent, unsigned long exponentLen,
                                   unsigned char* out, unsigned long* outLen) = 0;
  virtual CK_RV WriteRsaPublicKey(unsigned long keyIndex, const unsigned char* modulus, unsigned long modulusLen,
                                  const unsigned char* exponent, unsigned long exponentLen) = 0;
  virtual CK_RV ReservedRsaKeyOp(unsigned long keyIndex, unsigned char* first, unsigned long* firstLen,
                                 unsigned char* second, unsigned long* secondLen) = 0;
  // The private values carry no lengths: the private exponent is modulusBits / 8 bytes,
  // each CRT value modulusBits / 16 bytes, each left-padded with zeros.
  virtual CK_RV ImportRsaPrivateKey(unsigned long keyIndex, const unsigned char* publicExponent,
                                    unsigned long exponentLen, unsigned long modulusBits,
                                    const unsigned char* modulus, const unsigned char* privateExponent,
                                    const unsigned char* prime1, const unsigned char* prime2,
                                    const unsigned char* exponent1, const unsigned char* exponent2,
                                    const unsigned char* coefficient) = 0;
  // isMessage true: data is the whole message, hashed on the host as the mechanism asks;
  // false: data is already the hash (or, for MD2, a DigestInfo).
  virtual CK_RV Sign(CK_MECHANISM* mechanism, unsigned long keyIndex, unsigned long modulusSize,
                     const unsigned char* data, unsigned long len, unsigned char* out, unsigned long* outLen,
                     bool isMessage) = 0;
  virtual CK_RV RsaDecrypt(unsigned long keyIndex, const unsigned char* in, unsigned long inLen,
                           unsigned char* out, unsigned long* outLen) = 0;
  // Big-endian modulus and exponent; CKR_BUFFER_TOO_SMALL when a buffer is short.
  virtual CK_RV ReadRsaPublicKey(unsigned long keyIndex, unsigned char* modulus, unsigned long* modulusLen,
                                 unsigned char* exponent, unsigned long* exponentLen, int flag) = 0;
  virtual CK_RV GenerateSm2KeyPair(unsigned long keyIndex, uint8_t keyIndex2, unsigned long unused,
                                   unsigned char* out, unsigned long* outLen) = 0;
  // The 65-byte point 04 || X || Y; *secondLen is set to 0.
  virtual CK_RV ReadSm2PublicKey(unsigned long keyIndex, unsigned char* point, unsigned long* pointLen,
                                 unsigned char* second, unsigned long* secondLen) = 0;
  virtual CK_RV VerifySignature(unsigned long keyIndex, const unsigned char* data, unsigned long len,
                                const unsigned char* signature, unsigned long signatureLen) = 0;
  // Whether the card holds a key of the kind (RSA, or SM2) at a key position, read from
  // the card itself, as any process can without a login: *held, and when held and
  // publicPart is given, the key's public part (big-endian modulus, or the point 04 X Y).
  // CKR_FUNCTION_NOT_SUPPORTED when the card's answer does not tell an empty position
  // from a failed read.
  virtual CK_RV ProbeKeyPosition(bool sm2, unsigned long keyIndex, bool* held, std::vector<unsigned char>* publicPart);
  // The room a public-key read is given: a 2048-bit modulus and its exponent fit.
  static constexpr unsigned long kPublicKeyReadSize = 256;
  // Both families write SM2 keys alike, as key records through their own key write
  // (WriteKeyRecord): the 65-byte point 04 || X || Y, the 32-byte scalar under the
  // family's tag. A position without a key reference, or a value of another form ->
  // CKR_ARGUMENTS_BAD.
  virtual CK_RV WriteSm2PublicKey(unsigned long keyIndex, const unsigned char* point, unsigned long len);
  virtual CK_RV WriteSm2PrivateKey(unsigned long keyIndex, const unsigned char* scalar, unsigned long len);
  // SM2 with the key of the position, on the card; ciphertexts X || Y || C3 || C2, the
  // card's 04 prefix added and taken off here; a null output asks for the length.
  virtual CK_RV Sm2Encrypt(unsigned long keyIndex, const unsigned char* point, const unsigned char* in,
                           unsigned long inLen, unsigned char* out, unsigned long* outLen);
  virtual CK_RV Sm2Decrypt(unsigned long keyIndex, const unsigned char* in, unsigned long inLen,
                           unsigned char* out, unsigned long* outLen);

  // --- Mechanisms and device information ----------------------------------------------
  // One row of a token's mechanism table, and the flag sets the tables use.
  struct MechanismRow {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKey;
    CK_ULONG maxKey;
    CK_FLAGS flags;
  };
  static constexpr CK_FLAGS kRsaAllFlags = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER |
                                           CKF_VERIFY | CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
  static constexpr CK_FLAGS kRsaSignFlags = CKF_HW | CKF_SIGN | CKF_VERIFY;
  static constexpr CK_FLAGS kCipherFlags = CKF_ENCRYPT | CKF_DECRYPT;
  static constexpr CK_FLAGS kCipherWrapFlags = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;

  // The token's mechanism map: the types in ascending order (a null list asks for the
  // count; a short one gets CKR_BUFFER_TOO_SMALL with the count), and one type's row
  // (CKR_MECHANISM_INVALID when the token does not list it).
  virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
  virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  virtual CK_RV GetModelName(char* out) = 0;
  virtual CK_RV GetFirmwareVersion(unsigned char out[2], const unsigned char* atr, unsigned long atrLen) = 0;
  // 0 means an opened device whose transaction lock and commands work.
  virtual CK_RV OpenDevice() = 0;
  // The card engine probes (their rows listed when found) and the firmware read. The module
  // itself never calls it: in the shipped configuration no token lists an engine.
  virtual CK_RV InitAfterOpen() = 0;
  virtual CK_RV CloseDevice() = 0;
  // *out is set to -1 first; the four bytes as the card sends them.
  virtual CK_RV GetCustomerCode(int* out) = 0;
  virtual CK_RV GetAtr(unsigned char* out, unsigned long* len) = 0;
  virtual uint64_t GetTokenFlags();

  // --- Card block ciphers ---------------------------------------------------------------
  // SSF33 (16-byte key) and SCB2 (32-byte key) run on the card only: every command carries
  // the key and the data to the card's engine. A token lists their mechanisms only once its
  // probes found the engines (InitAfterOpen, which the module itself never calls), so in the
  // shipped configuration every operation ends, after its argument checks, with
  // CKR_MECHANISM_INVALID and sends nothing.
  //
  // ECB: in, out and a key of at least the cipher's length are needed (CKR_ARGUMENTS_BAD),
  // and a length that is a multiple of 16 (CKR_DATA_LEN_RANGE). keyIndex and firstBlock
  // play no part: the key travels in the command.
  virtual CK_RV Ssf33Ecb(unsigned long keyIndex, const unsigned char* key, unsigned long keyLen,
                         const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt,
                         bool firstBlock) {
    return CheckedEngineRun(false, false, keyIndex, key, keyLen, in, out, len, encrypt, firstBlock);
  }
  // CBC with the chain in iv: on success iv holds the last ciphertext block, ready for the
  // next part; a failure leaves it at the last block that succeeded. in and out may be the
  // same buffer; the caller's input is never written. Chained on the host one block at a
  // time unless a token chains on the card (ChainsCbcOnCard).
  virtual CK_RV Ssf33CbcEncrypt(unsigned long keyIndex, const unsigned char* key, unsigned long keyLen,
                                unsigned char iv[16], const unsigned char* in, unsigned char* out,
                                unsigned long len) {
    return ChainedCbc(false, key, keyLen, iv, in, out, len, true);
  }
  virtual CK_RV Ssf33CbcDecrypt(unsigned long keyIndex, const unsigned char* key, unsigned long keyLen,
                                unsigned char iv[16], const unsigned char* in, unsigned char* out,
                                unsigned long len) {
    return ChainedCbc(false, key, keyLen, iv, in, out, len, false);
  }
  virtual CK_RV Scb2Ecb(unsigned long keyIndex, const unsigned char* key, unsigned long keyLen,
                        const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt,
                        bool firstBlock) {
    return CheckedEngineRun(true, false, keyIndex, key, keyLen, in, out, len, encrypt, firstBlock);
  }
  virtual CK_RV Scb2CbcEncrypt(unsigned long keyIndex, const unsigned char* key, unsigned long keyLen,
                               unsigned char iv[16], const unsigned char* in, unsigned char* out,
                               unsigned long len) {
    return ChainedCbc(true, key, keyLen, iv, in, out, len, true);
  }
  virtual CK_RV Scb2CbcDecrypt(unsigned long keyIndex, const unsigned char* key, unsigned long keyLen,
                               unsigned char iv[16], const unsigned char* in, unsigned char* out,
                               unsigned long len) {
    return ChainedCbc(true, key, keyLen, iv, in, out, len, false);
  }
  virtual CK_RV ReservedQueryOp() = 0;

  // --- Files -----------------------------------------------------------------------------
  // 0 only when all bytes were read / written.
  virtual CK_RV ReadBinary(uint16_t fileId, unsigned char* buffer, unsigned long offset, unsigned long len) = 0;
  virtual CK_RV UpdateBinary(uint16_t fileId, unsigned long offset, const unsigned char* data,
                             unsigned long len) = 0;
  // The most bytes one command of UpdateBinary carries: the token writes them whole or
  // not at all, while a longer write is several commands.
  virtual unsigned long GetWritePieceSize() const { return ~0UL; }
  virtual CK_RV GetFileSize(uint16_t fileId, unsigned long* size) = 0;
  virtual CK_RV SelectFile(uint16_t fileId) = 0;
  virtual CK_RV ReservedFileOp(uint16_t fileId) = 0;
  // Neither family sends the authentication bytes: the erase command is MACed.
  virtual CK_RV EraseFileSystem(const unsigned char* auth, unsigned long len) = 0;
  virtual CK_RV ReservedFileSystemOp() = 0;
  virtual CK_RV PutVendorData(const unsigned char tag[2], const unsigned char* data, unsigned long len) = 0;
  // Store file kind 0 header, 1 public area, 2 private area -> 0xA001..0xA003, else 0xFFFF.
  virtual uint16_t GetFileId(int storeFileKind) = 0;
  virtual CK_RV CheckAppKind(CK_ULONG appKind) { return CKR_OK; }

  // --- Vendor extension -------------------------------------------------------------------
  // One raw command, optionally with secure messaging (kinds 0 to 2) under the caller's key.
  virtual CK_RV SendRawApdu(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                            unsigned long* answerLen, unsigned int smKind, const unsigned char* key,
                            unsigned long keyLen);
  virtual CK_RV GetTokenStatus(TokenStatusRecord* record);
  // Verifies the data as the SO PIN, then erases the card's file system. A card without
  // any application is left alone (0).
  virtual CK_RV EraseToken(const unsigned char* auth, unsigned long len);
  // userType 0 (CKU_SO) reads the SO PIN, otherwise the user PIN.
  virtual CK_RV GetPinRetryCount(CK_ULONG userType, unsigned long* count);
  // Bank token: 3 bytes of button state. Other tokens have no button and return 0.
  virtual CK_RV GetButtonState(unsigned char* out) { return CKR_OK; }

  // --- Card cipher engine (used by the cipher operations above) -------------------------
  // The card chains CBC within the whole buffer (zero IV: callers apply their own).
  virtual CK_RV Ssf33CbcOnCard(unsigned long keyIndex, const unsigned char* key, unsigned long keyLen,
                               const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt) {
    return CheckedEngineRun(false, true, keyIndex, key, keyLen, in, out, len, encrypt, true);
  }
  // Key-carrying operation: the key's first 16 (SSF33) or 32 (SCB2) bytes, then the input,
  // handed to BlockCipher under key index 255. CKR_HOST_MEMORY without room for the copy.
  virtual CK_RV Ssf33WithKey(unsigned long keyIndex, CK_MECHANISM_TYPE mechanism, const unsigned char* key,
                             unsigned long keyLen, const unsigned char* in, unsigned char* out, unsigned long len,
                             bool encrypt, bool firstBlock) {
    return CarryKey(false, mechanism, key, keyLen, in, out, len, encrypt);
  }
  virtual CK_RV Scb2CbcOnCard(unsigned long keyIndex, const unsigned char* key, unsigned long keyLen,
                              const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt) {
    return CheckedEngineRun(true, true, keyIndex, key, keyLen, in, out, len, encrypt, true);
  }
  virtual CK_RV Scb2WithKey(unsigned long keyIndex, CK_MECHANISM_TYPE mechanism, const unsigned char* key,
                            unsigned long keyLen, const unsigned char* in, unsigned char* out, unsigned long len,
                            bool encrypt, bool firstBlock) {
    return CarryKey(true, mechanism, key, keyLen, in, out, len, encrypt);
  }
  // Stores a secret key on the card: kind 10 (SSF33, 16 bytes) under tag 30, kind 11
  // (SCB2, 32 bytes) under tag 32, the data 00 00 followed by the key. Kind 0 or above 16
  // -> CKR_ARGUMENTS_BAD, a key of another length -> CKR_KEY_SIZE_RANGE, any other kind
  // -> CKR_MECHANISM_INVALID. Nothing in the module calls it.
  virtual CK_RV ImportSecretKey(unsigned long unused, uint8_t keyKind, const unsigned char* key,
                                unsigned long keyLen);
  // The engine. data is the key (the mechanism's key length) followed by the input, whose
  // length must be a multiple of 16; out receives as many bytes as the input. The input
  // goes in pieces of 4080 bytes of key and data, each command carrying the key; for the
  // card-chained mechanisms the host links the pieces into one CBC chain. Every length is
  // checked before the first command. A mechanism the token does not list ->
  // CKR_MECHANISM_INVALID; a refused full piece -> CKR_KEY_FUNCTION_NOT_PERMITTED; a
  // refused last piece -> the same for 9090, else CKR_GENERAL_ERROR; an answer of another
  // length than its piece -> CKR_GENERAL_ERROR. Pieces done before a failure stay written.
  virtual CK_RV BlockCipher(uint8_t keyIndex, CK_MECHANISM_TYPE mechanism, const unsigned char* data,
                            unsigned char* out, unsigned long dataLen, bool encrypt);
  // PIN index 0 user, 1 SO: the card's information byte (high nibble maximum tries, low
  // nibble tries left).
  virtual CK_RV ReadPinInfo(int pinIndex, unsigned char* out) = 0;

  // --- Command layer --------------------------------------------------------------------
  // Sends one command: the card's status word, or kSwTransportFailure, kSwSerialiseRefused
  // or kSwAnswerTooLarge. answer/answerLen may be null; *answerLen is the answer buffer's
  // capacity on entry and the answer data length on return.
  virtual uint16_t SendApdu(const ApduCommand& command, unsigned char* answer, unsigned long* answerLen,
                            const unsigned char* key, unsigned long keyLen, unsigned int smKind,
                            unsigned long timeoutMs);
  virtual void OnBeginTransaction(uint64_t deviceHandle) {}
  virtual void OnEndTransaction(uint64_t deviceHandle) {}

  // Encodes a command into out (*outLen: capacity in, encoded length out) with the given
  // secure-messaging kind; 0 or CKR_ARGUMENTS_BAD when it cannot be encoded safely.
  virtual CK_RV BuildApdu(const ApduCommand& command, unsigned char* out, unsigned long* outLen,
                          const unsigned char* key, unsigned long keyLen, const unsigned char iv[8],
                          unsigned int smKind);
  // Passes encoded bytes to the transport and splits the answer into data and status
  // word (see SendApdu for the codes).
  virtual uint16_t Exchange(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                            unsigned long* answerLen, unsigned long timeoutMs);
  // The transport: the card's whole answer (data, SW1, SW2). *answerLen is the capacity
  // on entry. 0 on success; CKR_DEVICE_ERROR, or CKR_DEVICE_REMOVED for a removed card.
  virtual CK_RV Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                         unsigned long* answerLen, unsigned long timeoutMs) = 0;

  // --- Plain members ------------------------------------------------------------------------
  // MD5 of the PIN with every 0xFF byte of the digest replaced by 0xFE; empty for a null PIN.
  static std::vector<unsigned char> DigestPin(const unsigned char* pin, unsigned long len);
  // Which application the card holds, by SELECT of the known identifiers in order (the
  // slot's application probe). The devices kDeviceUsb0801 and kDeviceUsb0803 tell a
  // foreign file system from ours by the "NFS" marker at the start of file 0xA001.
  uint64_t ProbeApplication(unsigned long deviceCode);
  // True when the token lists the mechanism with CKF_HW.
  bool IsHardwareMechanism(CK_MECHANISM_TYPE mechanism) const;
  TokenSlot* GetSlot() const { return slot_; }
  const std::string& GetName() const { return name_; }
  uint64_t BeginCount() const { return beginCount_; }
  uint64_t EndCount() const { return endCount_; }
  // The cross-process name of the token's transaction mutex (per user, per token name).
  const std::string& MutexName() const { return mutexName_; }
  void SetMutexName(const std::string& name) { mutexName_ = name; }

 protected:
  // SELECT by name with the identifier zero-padded to 16 bytes; true on success.
  bool SelectPaddedAid(const unsigned char* aid, size_t len);
  // Selects again the application the last probe found. Other programs share the card
  // (other PKCS#11 modules probe it between our transactions) and leave another file
  // selected; commands of this driver assume its own application.
  void ReselectApplication();
  // Opens (or creates) the token's named mutex; drivers call it from OpenDevice.
  CK_RV OpenTransactionMutex();
  // Inserts the rows that are not listed already.
  template <size_t N>
  void AddMechanisms(const MechanismRow (&rows)[N]) {
    for (const MechanismRow& row : rows) AddMechanism(row.type, row.minKey, row.maxKey, row.flags);
  }
  // A caller's raw command (CLA INS P1 P2 [Lc data] [Le], parsed by ParseRawApdu) sent
  // with the secure-messaging kind 0 to 2 under the caller's key; its answer data into
  // answer. 9000 -> 0, a command that cannot be encoded -> CKR_ARGUMENTS_BAD, the rules,
  // any other -> CKR_DEVICE_ERROR.
  CK_RV SendRawCommand(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                       unsigned long* answerLen, unsigned int smKind, const unsigned char* key, unsigned long keyLen,
                       unsigned long timeoutMs, std::initializer_list<StatusWordRule> rules);
  // Both halves of an RSA public-key answer (the lengths it claims checked against it),
  // big-endian, into the caller's buffers: both lengths are set; a buffer too small for
  // its part gives CKR_BUFFER_TOO_SMALL and nothing is copied; an answer that does not
  // hold what it claims gives CKR_DEVICE_ERROR.
  static CK_RV CopyRsaPublicKey(const unsigned char* answer, unsigned long len, unsigned char* modulus,
                                unsigned long* modulusLen, unsigned char* exponent, unsigned long* exponentLen);
  // What a family tells the commands both families send alike. The card's key reference
  // of a key position: false for a position the token does not have (none by default).
  virtual bool KeyReference(unsigned long keyIndex, uint8_t* reference) const { return false; }
  // The tag the family's SM2 private-key record carries the scalar under.
  virtual uint8_t Sm2ScalarTag() const;
  // How long the family's card commands may take (the engine's and the SM2 ones).
  virtual unsigned long CommandTimeoutMs() const { return 10000; }
  // The family's key write: command P1 p1 (what the record is), P2 p2 (the key it is
  // for). None by default.
  virtual CK_RV WriteKeyRecord(uint8_t p1, uint8_t p2, const unsigned char* data, unsigned long len) {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  // The rules below map the status words a family treats its own way.
  // MANAGE SECURITY ENVIRONMENT of an SM2 operation (00 22 p1 B8) for the key of the
  // reference: 0, else CKR_DEVICE_ERROR.
  CK_RV SetSm2Environment(uint8_t p1, uint8_t keyUsage, uint8_t reference, uint8_t keyKind);
  // SELECT of a file by its id; *size (when given) from the last two answer bytes.
  CK_RV SelectFileById(uint16_t fileId, unsigned long* size, unsigned long timeoutMs,
                       std::initializer_list<StatusWordRule> rules);
  // The device's serial number (80 EA, 8 bytes) and customer code (80 FC 02, the four
  // bytes as the card sends them; *out is -1 first), each status word mapped by the rules.
  // No output -> CKR_ARGUMENTS_BAD; an answer of another length -> CKR_DEVICE_ERROR, and
  // nothing is copied unless the whole answer came.
  CK_RV ReadSerialNumber(unsigned char out[8], std::initializer_list<StatusWordRule> rules);
  CK_RV ReadCustomerCode(int* out, std::initializer_list<StatusWordRule> rules);
  // Card files are addressed with 16-bit offsets: a range past them would wrap to the
  // file's start.
  static bool FitsFileOffsets(unsigned long offset, unsigned long len);
  // UPDATE BINARY (80 D6) of the data at offset, in pieces of at most piece bytes, each
  // status word mapped by the rules. Nothing to write -> 0; no data or a range past the
  // 16-bit offsets -> CKR_ARGUMENTS_BAD.
  CK_RV UpdateBinaryInPieces(unsigned long offset, const unsigned char* data, unsigned long len, unsigned long piece,
                             std::initializer_list<StatusWordRule> rules);
  // 80 52 4D 6B with the tag, the length and the data (at most 252 bytes).
  CK_RV SendVendorData(const unsigned char tag[2], const unsigned char* data, unsigned long len,
                       unsigned long timeoutMs, std::initializer_list<StatusWordRule> rules);
  // The store's file kinds 0 to 2 are the files A001 to A003; 0xFFFF for any other.
  static uint16_t StoreFileId(int storeFileKind);
  // Whose PIN EraseToken verifies its data as: the SO's unless a token has none.
  virtual CK_USER_TYPE EraseVerifierType() const { return CKU_SO; }
  // The PKCS#11 output rule: a null buffer asks for the length, a short one gets
  // CKR_BUFFER_TOO_SMALL with the length, otherwise the bytes are copied.
  static CK_RV CopyOut(const unsigned char* data, unsigned long len, unsigned char* out, unsigned long* outLen);
  // The digests and software ciphers that run on the host, and their key generators:
  // every family lists them alike, beside rows of its own.
  static const MechanismRow kHostMechanisms[18];
  // The engines' mechanism rows, listed when a token's probes find the engine.
  static const MechanismRow kSsf33Mechanisms[4];
  static const MechanismRow kScb2Mechanisms[4];
  // The probes as InitAfterOpen runs them: SSF33, then (unless it gave a device error)
  // SCB2, each engine found listing its rows. CKR_DEVICE_ERROR when a probe gave one,
  // else 0.
  CK_RV ListCardEngines(const std::function<CK_RV()>& probeSsf33, const std::function<CK_RV()>& probeScb2);
  // The engine probe (INS 40 SSF33, 42 SCB2, Le 1): 0 when the card answers one zero
  // byte; CKR_DEVICE_ERROR when nothing came back; else CKR_KEY_FUNCTION_NOT_PERMITTED
  // or the token's own code for the status (EngineStatus).
  CK_RV ProbeCardEngine(uint8_t ins);
  // A token's own code for an engine status word, or 0 when it gives none.
  virtual CK_RV EngineStatus(uint16_t sw) const { return CKR_OK; }
  // The engine operations of the two ciphers (SCB2 or SSF33), ECB or card-chained CBC:
  // CheckedEngineRun checks the block arguments, then runs the cipher's WithKey;
  // CarryKey is what the WithKey operations do.
  CK_RV CheckedEngineRun(bool scb2, bool cbc, unsigned long keyIndex, const unsigned char* key, unsigned long keyLen,
                         const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt,
                         bool firstBlock);
  CK_RV CarryKey(bool scb2, CK_MECHANISM_TYPE mechanism, const unsigned char* key, unsigned long keyLen,
                 const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt);
  // Whether the token chains CBC on the card rather than on the host.
  virtual bool ChainsCbcOnCard() const { return false; }
  // The CBC of the engine's cipher (SCB2 or SSF33), chained where the token chains it.
  CK_RV ChainedCbc(bool scb2, const unsigned char* key, unsigned long keyLen, unsigned char iv[16],
                   const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt);
  // CBC chained on the host: one ECB call (Ssf33Ecb or Scb2Ecb) per block.
  CK_RV HostChainedCbc(bool scb2, const unsigned char* key, unsigned long keyLen, unsigned char iv[16],
                       const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt);
  // CBC chained by the card in one engine run over the whole buffer, the IV applied here.
  CK_RV CardChainedCbc(bool scb2, const unsigned char* key, unsigned long keyLen, unsigned char iv[16],
                       const unsigned char* in, unsigned char* out, unsigned long len, bool encrypt);
  // Inserts a mechanism unless it is listed already.
  void AddMechanism(CK_MECHANISM_TYPE type, CK_ULONG minKey, CK_ULONG maxKey, CK_FLAGS flags);
  const std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>& Mechanisms() const { return mechanisms_; }
  // Fetches the 8-byte challenge of a secured command into iv: 9000, or what SendApdu
  // returns in the command's place (kSwTransportFailure when the card gives none).
  virtual uint16_t FetchChallenge(unsigned char iv[8], unsigned long timeoutMs);
  // The longest serialised command the driver sends.
  virtual unsigned long CommandRoom() const { return kCommandBufferSize; }
  // Exchange over Transmit with an answer buffer of the given capacity (at most
  // kMaxAnswerBufferSize): splits the answer and copies the data as SendApdu describes.
  uint16_t ExchangeWithCapacity(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                                unsigned long* answerLen, unsigned long timeoutMs, size_t capacity);
  // The second half of an exchange: splits what the transport returned (rv, got bytes in
  // buffer, of at most capacity) into the status word and the data for the caller, and
  // wipes the buffer.
  static uint16_t SplitAnswer(CK_RV rv, unsigned char* buffer, unsigned long got, size_t capacity,
                              unsigned char* answer, unsigned long* answerLen);

  TokenSlot* slot_;
  CK_TOKEN_INFO tokenInfo_{};
  unsigned char pinCache_[16]{};
  // The cache holds the user PIN's digest (the last login was the user's).
  bool pinCacheIsUser_ = false;
  std::string name_;
  uint64_t reserved_ = 0;
  std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> mechanisms_;
  Thread thread_;
  uint8_t keyPairCount_ = 0;
  uint64_t beginCount_ = 0;
  uint64_t endCount_ = 0;
  CProcessMutex mutex_;
  uint64_t deviceHandle_ = kNoDevice;
  std::string mutexName_;
  // The identifier the last application probe selected; empty when it found none.
  std::vector<unsigned char> applicationAid_;
  KeyPositionSource keyPositions_;
};
