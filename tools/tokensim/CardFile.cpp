/*
 * Builds the nodes of the card's file tree from creation records and links them together.
 * FromRecord checks a record and spreads its fields over a new node, which AddChild then stores
 * under a parent. The parent owns the child, while the child's parent pointer only points back;
 * Child follows these links down and Path follows them up.
 */
#include "tokensim/CardFile.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "tokensim/StatusWords.h"

namespace tokensim {

CardFile::~CardFile() {
  for (auto& [id, rec] : keyRecords) OPENSSL_cleanse(rec.data(), rec.size());
  for (auto& [ref, container] : containers) container.Wipe();
  if (!creationKey.empty()) OPENSSL_cleanse(creationKey.data(), creationKey.size());
}

std::unique_ptr<CardFile> CardFile::FromRecord(Kind kind, const std::vector<uint8_t>& record) {
  auto file = std::make_unique<CardFile>();
  file->kind = kind;
  file->record = record;
  if (kind == Kind::kElementary) {
    // The fields sit at fixed positions, so the size is checked before any is read. A record that
    // starts 2F 01 00 0F gives file 2F01 with 15 zero bytes of content.
    if (record.size() != kEfRecordSize) return nullptr;
    file->fid = static_cast<uint16_t>(record[0] << 8 | record[1]);
    file->size = static_cast<uint16_t>(record[2] << 8 | record[3]);
    file->content.assign(file->size, 0);
  } else {
    if (record.size() != kDfRecordSize) return nullptr;
    file->fid = static_cast<uint16_t>(record[0] << 8 | record[1]);
    file->size = static_cast<uint16_t>(record[4] << 8 | record[5]);
    file->name.assign(record.begin() + 9, record.begin() + 25);
    file->creationKey.assign(record.begin() + 25, record.end());
  }
  // Id 3F00 and the master-file kind must go together, so no other file can take the root's id.
  const bool masterFid = file->fid == 0x3F00;
  if ((kind == Kind::kMasterFile) != masterFid) return nullptr;
  return file;
}

uint16_t CardFile::ReadAt(size_t offset, size_t le, std::vector<uint8_t>* out) const {
  out->clear();
  if (offset >= content.size()) return sw::kWrongOffset;
  // In a 10-byte file, offset 8 with le 4 gives 2 bytes and kEndOfFile. The check above keeps the
  // subtraction from wrapping.
  const size_t count = std::min(le, content.size() - offset);
  out->assign(content.begin() + static_cast<long>(offset), content.begin() + static_cast<long>(offset + count));
  return count < le ? sw::kEndOfFile : sw::kOk;
}

CardFile* CardFile::Child(uint16_t childFid) const {
  for (const auto& c : children) {
    if (c->fid == childFid) return c.get();
  }
  return nullptr;
}

CardFile* CardFile::AddChild(std::unique_ptr<CardFile> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return children.back().get();
}

std::string CardFile::Path() const {
  char own[8];
  std::snprintf(own, sizeof own, "%04X", fid);
  return parent ? parent->Path() + "/" + own : std::string(own);
}

}  // namespace tokensim
