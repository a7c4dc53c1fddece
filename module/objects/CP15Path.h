#pragma once

#include <cstdint>

#include "objects/CPath.h"

// The location of an object on a PKCS#15 token: the file's path and the application it
// lies in, with an index and a length within the file. The module recognises such
// tokens but keeps no store on them, so a path of this kind is only ever made empty.
class CP15Path : public CPath {
 public:
  static constexpr int kFieldSize = 40;

  CP15Path() : CPath(kP15Kind) {}

  uint64_t GetIndex() const { return index_; }
  const unsigned char* GetFilePath() const { return filePath_; }
  const unsigned char* GetApplication() const { return application_; }
  uint64_t GetLength() const { return length_; }

 private:
  uint64_t index_ = 0;
  unsigned char filePath_[kFieldSize] = {};
  unsigned char application_[kFieldSize] = {};
  uint64_t length_ = 0;
};
