#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Standard CRC-32 (IEEE 802.3 / zlib): reflected polynomial, initial value and final
// complement 0xFFFFFFFF. Keys of the System V objects are derived from it.
class CCRC32 {
 public:
  CCRC32();
  virtual ~CCRC32() = default;

  uint32_t Calculate(const std::string& text) const;

 private:
  uint32_t table_[256];
};

// System V key of a cross-process object name: its CRC-32, or -1 when the CRC is 0 or
// the all-ones value that IPC_PRIVATE would clash with. Callers treat -1 as a bad name.
int32_t NameToIpcKey(const std::string& name);

// How many keys one name may live under.
constexpr int kIpcKeyCount = 8;

// The keys a named object may live under, in the order every process walks them: the
// name's own key, then those of "<name>#1" to "<name>#7" (bad keys left out; none at all
// for a bad name). A key that
// another user's object holds is passed over, so nobody can deny a name to its user by
// making an object under its key first.
std::vector<int32_t> NameToIpcKeys(const std::string& name);

