#pragma once

#include <cstdint>

#include "objects/CPath.h"

// Where the store placed a token object's record: its offset within the object area
// (public or private, as the object is) and the record's length when it was placed.
class CBuddyPath : public CPath {
 public:
  CBuddyPath(uint32_t index, uint32_t length) : CPath(kBuddyKind), index_(index), length_(length) {}

  uint32_t GetIndex() const { return index_; }
  void SetIndex(uint32_t index) { index_ = index; }
  uint32_t GetLength() const { return length_; }
  void SetLength(uint32_t length) { length_ = length; }

 private:
  uint32_t index_;
  uint32_t length_;
};
