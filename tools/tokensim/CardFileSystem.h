#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tokensim/CardFile.h"

namespace tokensim {

// The card's file tree and its selection state: the current DF (where creation, keys and
// PINs apply) and the current elementary file (what READ and UPDATE BINARY act on).
class CardFileSystem {
 public:
  bool HasMf() const { return mf_ != nullptr; }
  CardFile* Mf() const { return mf_.get(); }
  CardFile* CurrentDf() const { return currentDf_; }
  CardFile* CurrentEf() const { return currentEf_; }

  // Back to the master file, nothing else selected (power-on, reset).
  void ResetSelection();
  // Removes the whole tree.
  void Erase();
  // Takes over a tree that was loaded from a saved state.
  void Adopt(std::unique_ptr<CardFile> mf);

  // Creation from a record; each returns the status word. The new DF becomes the current
  // DF; a new elementary file becomes the current file inside the current DF.
  uint16_t CreateMf(const std::vector<uint8_t>& record);
  uint16_t CreateDf(const std::vector<uint8_t>& record);
  uint16_t CreateEf(const std::vector<uint8_t>& record);

  // SELECT by file id: the master file, the current DF, its children, then the children of
  // its parent. Null when absent (the selection is unchanged).
  CardFile* SelectFid(uint16_t fid);
  // SELECT by DF name; names compare without their trailing zero bytes.
  CardFile* SelectName(const std::vector<uint8_t>& name);

  // The DF with this path ("3F00/2001"), or null.
  CardFile* FindDf(const std::string& path) const;
  // Visits every file, parents before children.
  void ForEach(const std::function<void(const CardFile&)>& visit) const;
  void ForEachMutable(const std::function<void(CardFile&)>& visit);
  // Total bytes of all elementary files.
  size_t UsedBytes() const;

 private:
  void Select(CardFile* file);
  uint16_t CreateChild(CardFile::Kind kind, const std::vector<uint8_t>& record);

  std::unique_ptr<CardFile> mf_;
  CardFile* currentDf_ = nullptr;
  CardFile* currentEf_ = nullptr;
};

}  // namespace tokensim
