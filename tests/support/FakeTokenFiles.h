#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/QmfsHeader.h"
#include "support/ScriptedToken.h"

namespace talmor::test {

// An in-process token that holds the three store files (header A001, public area A002,
// private area A003) in memory. It counts what the store reads and writes, can fail a
// write half-way, checks the SO PIN, records the user PIN it is given, and keeps RSA
// public keys by key position. Every other operation is ScriptedToken's.
class FakeTokenFiles : public ScriptedToken {
 public:
  using Bytes = std::vector<unsigned char>;
  static constexpr uint16_t kHeaderFile = 0xA001;
  static constexpr uint16_t kPublicFile = 0xA002;
  static constexpr uint16_t kPrivateFile = 0xA003;

  struct Write {
    uint16_t fileId;
    unsigned long offset;
    unsigned long length;
  };

  FakeTokenFiles();

  // Back to a freshly formatted token with nothing counted.
  void Reset();

  // A formatted token: header record with the QMFS tag and these area sizes, empty
  // directories and zeroed areas.
  static QmfsHeader MakeHeader(uint32_t publicSize, uint32_t privateSize);
  void InstallHeader(const QmfsHeader& header);

  Bytes& File(uint16_t fileId) { return files[fileId]; }
  // Writes a directory entry of the header file.
  void SetEntry(int kind, int index, uint16_t offset, uint16_t length);

  // How a failing write command ends: having written the first half of its bytes, none
  // of them (the token refused it), or all of them with its answer lost.
  enum class WriteFault { kHalfWritten, kRefused, kAnswerLost };
  // After `after` more successful write commands, count commands in a row fail.
  void FailWrites(WriteFault how, int count = 1, int after = 0) {
    failHow = how;
    failuresLeft = count;
    writesBeforeFailure = after;
  }
  void FailWritesHalfWay(int count = 1, int after = 0) { FailWrites(WriteFault::kHalfWritten, count, after); }

  // The writing process dies at its index-th write command from now (1: the next), before
  // the token carries it out or just after: UpdateBinary throws WriterDied, which unwinds
  // the writer as the end of its process would (its locks go, what it shares stays).
  struct WriterDied {};
  void DieAtWrite(int index, bool afterWriting) {
    dieAt = index;
    dieAfterWriting = afterWriting;
  }

  std::map<uint16_t, Bytes> files;
  int reads = 0;  // ReadBinary commands
  std::vector<Write> writes;
  int failuresLeft = 0;
  int writesBeforeFailure = 0;
  WriteFault failHow = WriteFault::kHalfWritten;
  // The most bytes one write command carries: a longer UpdateBinary is several commands.
  unsigned long writePiece = ~0UL;
  bool failReads = false;
  int dieAt = 0;
  bool dieAfterWriting = false;

  Bytes soPin = {'1', '2', '3', '4', '5', '6', '7', '8'};
  Bytes userPin;
  uint64_t pinFlags = 0;
  uint8_t customerCode[4] = {0x42, 0x52, 0x54, 0x4D};
  unsigned char serial[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  int formats = 0;
  CK_RV formatResult = CKR_OK;
  std::map<unsigned long, std::pair<Bytes, Bytes>> rsaKeys;  // key spec -> {modulus, exponent}
  CK_RV appKindResult = CKR_OK;         // what the file-system kind check answers
  std::vector<CK_ULONG> appKindsAsked;  // the kinds it was asked about

  CK_RV SelectFile(uint16_t fileId) override;
  CK_RV GetFileSize(uint16_t fileId, unsigned long* size) override;
  CK_RV ReadBinary(uint16_t fileId, unsigned char* buffer, unsigned long offset, unsigned long len) override;
  CK_RV UpdateBinary(uint16_t fileId, unsigned long offset, const unsigned char* data, unsigned long len) override;
  unsigned long GetWritePieceSize() const override { return writePiece; }
  CK_RV GetSerialNumber(unsigned char out[8]) override;
  CK_RV GetCustomerCode(int* out) override;
  CK_RV VerifyPin(bool digest, CK_ULONG userType, const unsigned char* pin, unsigned long pinLen,
                  uint16_t* sw) override;
  CK_RV InitPin(const std::vector<unsigned char>* slotParams, const unsigned char* pin,
                unsigned long pinLen) override;
  CK_RV GetPinStatus(PinStatusRecord* record) override;
  CK_RV FormatToken(FormatTokenParams* params, QmfsHeader* header, int customerCode) override;
  CK_RV WriteRsaPublicKey(unsigned long keyIndex, const unsigned char* modulus, unsigned long modulusLen,
                          const unsigned char* exponent, unsigned long exponentLen) override;
  CK_RV ReadRsaPublicKey(unsigned long keyIndex, unsigned char* modulus, unsigned long* modulusLen,
                         unsigned char* exponent, unsigned long* exponentLen, int flag) override;
  uint8_t GetContainerCount(CK_ULONG) override { return 8; }
  CK_RV CheckAppKind(CK_ULONG appKind) override {
    appKindsAsked.push_back(appKind);
    return appKindResult;
  }
};

}  // namespace talmor::test
