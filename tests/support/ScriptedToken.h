/*
 * Gives tests a token whose card side is scripted, so that the base class's code runs without a
 * reader. A test queues transport answers and sets the lambdas it needs, then calls the token, and
 * afterwards reads sent to see which commands went out. The queued answers sit in one private
 * queue, while the lambdas and sent are public state that the test touches directly. Apart from
 * OpenDevice, the overrides with bodies here give fixed results that depend on neither the script
 * nor the lambdas.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tokens/CTokenBase.h"

namespace talmor::test {

// An in-process token driver for tests: its transport records every command it is given
// and answers from a script, and the few operations that the base class's own algorithms
// call can be replaced by lambdas. The card block ciphers and their engine are the base
// class's (a token that lists no engine refuses them without a command); every other
// operation answers CKR_FUNCTION_NOT_SUPPORTED.
class ScriptedToken : public CTokenBase {
 public:
  using Bytes = std::vector<unsigned char>;

  explicit ScriptedToken(const std::string& name = "scripted");
  ~ScriptedToken() override;

  // Next transport answer: the card's bytes (data, SW1, SW2), a transport failure, or an
  // answer whose reported length differs from what was written.
  void QueueAnswer(const Bytes& bytes);
  // For a command that got no answer at all. A card that refuses a command has still answered, so
  // its status word goes through QueueAnswer, for example as the two bytes 69 82.
  void QueueFailure(CK_RV rv);
  void QueueOverlongClaim(unsigned long claimedLength);
  // Every command that reached the transport, in order.
  std::vector<Bytes> sent;

  // Each lambda takes the same parameters in the same order as the override of its name below, so
  // a change to one signature has to be made in both.
  std::function<CK_RV(const unsigned char*, unsigned long)> selectAid;
  std::function<CK_RV(unsigned char*, unsigned long*)> getAtr;
  // The buffer comes without a length. GetSerialNumber declares it as 8 bytes, so the lambda must
  // not write more than that.
  std::function<CK_RV(unsigned char*)> getSerialNumber;
  // The first argument is the 2-byte output; the pointer and length after it are the ATR, which is
  // input.
  std::function<CK_RV(unsigned char*, const unsigned char*, unsigned long)> getFirmwareVersion;
  // The card's status word goes out through the last argument, separately from the CK_RV result.
  std::function<CK_RV(bool, CK_ULONG, const unsigned char*, unsigned long, uint16_t*)> verifyPin;
  std::function<CK_RV(const unsigned char*, unsigned long)> eraseFileSystem;
  std::function<CK_RV(uint16_t)> selectFile;
  // After the buffer come the offset and then the length. Both are unsigned long, so a lambda that
  // swaps them still compiles.
  std::function<CK_RV(uint16_t, unsigned char*, unsigned long, unsigned long)> readBinary;
  // User type, old PIN and its length, new PIN and its length, status word. The PINs are counted
  // bytes, so a lambda should use the lengths and not look for a terminator.
  std::function<CK_RV(CK_ULONG, const unsigned char*, unsigned long, const unsigned char*, unsigned long, uint16_t*)>
      changePin;
  // The bank token's button (3 bytes: flags, SW1, SW2); by default a token without one.
  std::function<CK_RV(unsigned char*)> getButtonState;

  // Helpers reach what only drivers may do.
  using CTokenBase::AddMechanism;
  using CTokenBase::ExchangeWithCapacity;
  using CTokenBase::OpenTransactionMutex;

  // The bytes and their count come back through separate parameters, which is what makes it
  // possible to report a length that differs from the bytes written.
  CK_RV Transmit(const unsigned char* command, unsigned long commandLen, unsigned char* answer,
                 unsigned long* answerLen, unsigned long timeoutMs) override;
  // There is no device to open, so the result is simply that of creating or opening the
  // transaction mutex.
  CK_RV OpenDevice() override { return OpenTransactionMutex(); }

  CK_RV GetSerialNumber(unsigned char out[8]) override;
  CK_RV SelectAid(const unsigned char* aid, unsigned long len) override;
  CK_RV VerifyPin(bool digest, CK_ULONG userType, const unsigned char* pin, unsigned long pinLen,
                  uint16_t* sw) override;
  CK_RV GetFirmwareVersion(unsigned char out[2], const unsigned char* atr, unsigned long atrLen) override;
  CK_RV GetAtr(unsigned char* out, unsigned long* len) override;
  CK_RV EraseFileSystem(const unsigned char* auth, unsigned long len) override;
  CK_RV SelectFile(uint16_t fileId) override;
  CK_RV ReadBinary(uint16_t fileId, unsigned char* buffer, unsigned long offset, unsigned long len) override;

  // Not used by the base class's algorithms.
  CK_RV ReservedDeviceOp() override { return CKR_FUNCTION_NOT_SUPPORTED; }
  // The buffer is left untouched, as are the outputs and lengths of the other unsupported
  // operations below unless a body shows otherwise. A caller must check the result before it reads
  // them.
  CK_RV GenerateRandom(unsigned char*, unsigned long) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV FormatToken(FormatTokenParams*, QmfsHeader*, int) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV InitPin(const std::vector<unsigned char>*, const unsigned char*, unsigned long) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV ChangePin(CK_ULONG userType, const unsigned char* oldPin, unsigned long oldLen, const unsigned char* newPin,
                  unsigned long newLen, uint16_t* sw) override;
  CK_RV GetButtonState(unsigned char* out) override;
  CK_RV GetPinStatus(PinStatusRecord*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  // A count has no room for an error code, so this and CountKeyPairs describe a token that holds
  // nothing.
  uint8_t GetContainerCount(CK_ULONG) override { return 0; }
  uint8_t CountKeyPairs() override { return 0; }
  CK_RV GenerateRsaKeyPair(unsigned long, uint8_t, unsigned long, const unsigned char*, unsigned long,
                           unsigned char*, unsigned long*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV WriteRsaPublicKey(unsigned long, const unsigned char*, unsigned long, const unsigned char*,
                          unsigned long) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  // Reports success but writes neither buffer nor length, so a caller finds in them whatever it
  // put there.
  CK_RV ReservedRsaKeyOp(unsigned long, unsigned char*, unsigned long*, unsigned char*, unsigned long*) override {
    return CKR_OK;
  }
  CK_RV ImportRsaPrivateKey(unsigned long, const unsigned char*, unsigned long, unsigned long, const unsigned char*,
                            const unsigned char*, const unsigned char*, const unsigned char*, const unsigned char*,
                            const unsigned char*, const unsigned char*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV Sign(CK_MECHANISM*, unsigned long, unsigned long, const unsigned char*, unsigned long, unsigned char*,
             unsigned long*, bool) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV RsaDecrypt(unsigned long, const unsigned char*, unsigned long, unsigned char*, unsigned long*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV ReadRsaPublicKey(unsigned long, unsigned char*, unsigned long*, unsigned char*, unsigned long*,
                         int) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV GenerateSm2KeyPair(unsigned long, uint8_t, unsigned long, unsigned char*, unsigned long*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV ReadSm2PublicKey(unsigned long, unsigned char*, unsigned long*, unsigned char*, unsigned long*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV VerifySignature(unsigned long, const unsigned char*, unsigned long, const unsigned char*,
                        unsigned long) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV WriteSm2PublicKey(unsigned long, const unsigned char*, unsigned long) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV WriteSm2PrivateKey(unsigned long, const unsigned char*, unsigned long) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV Sm2Encrypt(unsigned long, const unsigned char*, const unsigned char*, unsigned long, unsigned char*,
                   unsigned long*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV Sm2Decrypt(unsigned long, const unsigned char*, unsigned long, unsigned char*, unsigned long*) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV GetMechanismList(CK_MECHANISM_TYPE*, CK_ULONG*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV GetModelName(char*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  // Opening and closing need no work here. They must succeed all the same, or a caller that checks
  // them would stop before it reached the script.
  CK_RV InitAfterOpen() override { return CKR_OK; }
  CK_RV CloseDevice() override { return CKR_OK; }
  // Unlike the other unsupported operations, this one also sets its output: the caller gets -1
  // along with the error, and a null pointer is accepted.
  CK_RV GetCustomerCode(int* out) override {
    if (out != nullptr) *out = -1;
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV ReservedQueryOp() override { return CKR_OK; }
  CK_RV UpdateBinary(uint16_t, unsigned long, const unsigned char*, unsigned long) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  CK_RV GetFileSize(uint16_t, unsigned long*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV ReservedFileOp(uint16_t) override { return CKR_OK; }
  CK_RV ReservedFileSystemOp() override { return CKR_OK; }
  CK_RV PutVendorData(const unsigned char*, const unsigned char*, unsigned long) override {
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  // Kinds 0 to 2 give 0xA001 to 0xA003, so kind 1 is 0xA002. The range is checked first, so a
  // negative or larger kind gives 0xFFFF and not a neighbouring id.
  uint16_t GetFileId(int kind) override { return kind >= 0 && kind <= 2 ? 0xA001 + kind : 0xFFFF; }
  CK_RV ReadPinInfo(int, unsigned char*) override { return CKR_FUNCTION_NOT_SUPPORTED; }

 private:
  // One queued transport answer. Left at its defaults it is a success that carries no bytes, not
  // even a status word.
  struct Scripted {
    CK_RV rv = CKR_OK;
    Bytes bytes;
    unsigned long claimedLength = 0;
    bool overlong = false;
  };
  // Private, so that tests add to it only through the Queue methods; the order of those calls is
  // the order of the script.
  std::deque<Scripted> script_;
};

}  // namespace talmor::test
