#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tokensim/KeyContainer.h"

namespace tokensim {

// One file of the card: the master file, an application (a DF) or an elementary file,
// made from the creation record the host sent.
//
// Record layouts (bytes as the host sends them):
//   master file / application, 41 bytes: fid(2) attributes(2) size(2) rights(3) name(16) key(16)
//   elementary file, 19 bytes:            fid(2) size(2) type(1) attributes(2) read(1) write(1) ...
// Access-condition bytes name, in their low nibble, the least security state that the
// operation needs (0 means always); the security state is what the last verified PIN set.
// An elementary file of type 15 is the DF's internal key file and is never read or written.
struct CardFile {
  enum class Kind { kMasterFile, kApplication, kElementary };

  static constexpr size_t kDfRecordSize = 41;
  static constexpr size_t kEfRecordSize = 19;
  static constexpr uint8_t kKeyFileType = 0x15;

  ~CardFile();

  // Nullopt-like null for a record of the wrong size or contents.
  static std::unique_ptr<CardFile> FromRecord(Kind kind, const std::vector<uint8_t>& record);

  Kind kind = Kind::kElementary;
  uint16_t fid = 0;
  uint16_t size = 0;
  std::vector<uint8_t> record;

  // Elementary files.
  std::vector<uint8_t> content;
  // READ BINARY of le bytes from offset: the bytes there and 9000, fewer at the end with
  // 6282, nothing with 6B00 from past the end.
  uint16_t ReadAt(size_t offset, size_t le, std::vector<uint8_t>* out) const;
  uint8_t ReadCondition() const { return record[7] & 0x0F; }
  uint8_t WriteCondition() const { return record[8] & 0x0F; }
  bool IsKeyFile() const { return record[4] == kKeyFileType; }

  // Master file and applications.
  bool IsDf() const { return kind != Kind::kElementary; }
  std::vector<uint8_t> name;         // 16 bytes, trailing zeros included
  std::vector<uint8_t> creationKey;  // 16 bytes: the MAC key of commands that build below this DF
  std::vector<std::unique_ptr<CardFile>> children;
  // Keys and PINs installed in this DF, by (type, reference); the record as installed.
  std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> keyRecords;
  // Asymmetric keys, by key reference.
  std::map<uint8_t, KeyContainer> containers;

  CardFile* parent = nullptr;

  CardFile* Child(uint16_t childFid) const;
  CardFile* AddChild(std::unique_ptr<CardFile> child);
  // "3F00", "3F00/2001": the DF path the state file names files by.
  std::string Path() const;
};

}  // namespace tokensim
