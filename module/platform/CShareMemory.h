#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/CProcessMutex.h"
#include "platform/IpcResult.h"

// One named block in the segment that every process of the module shares.
//
// Segment layout: the slot manager's block (12-byte header, then its data) at offset 0,
// then one 65536-byte area per slot 1..10. An area starts with three u32 block sizes and
// a check byte (XOR of those 12 bytes), followed by blocks 0, 1 and 2 back to back; its
// last four bytes are the area's writer mark (below).
// Every block header is {valid, slot, index, check, u32 size, u32 change counter}.
//
// Names: "<base>_slotmgr" is the slot manager's block; "<base>_<slot>_<index>" (hex) is
// a store block. The segment is "<base>_shm", its lock "<base>_mtx", and each block has
// its own lock, "<block name>_mtx".
class CShareMemory {
 public:
  static constexpr size_t kHeaderSize = 12;
  static constexpr size_t kAreaSize = 65536;
  static constexpr size_t kAreaHeaderSize = 13;
  static constexpr size_t kWriterMarkSize = 4;
  static constexpr unsigned kSlotAreas = 10;
  static constexpr size_t kMaxAreaData = kAreaSize - kAreaHeaderSize - 3 * kHeaderSize - kWriterMarkSize;
  static constexpr size_t kMaxBlockSize = 65536;

  CShareMemory() = default;
  virtual ~CShareMemory();
  CShareMemory(const CShareMemory&) = delete;
  CShareMemory& operator=(const CShareMemory&) = delete;

  unsigned long Create(const std::string& name, unsigned long size, bool firstProcess = false);
  unsigned long Open(const std::string& name, bool firstProcess = false, int reserved = 0);
  unsigned long Reset();
  unsigned long Clear();
  unsigned long Close();
  unsigned long Lock();
  unsigned long Unlock();
  unsigned long Flush() { return kIpcOk; }
  unsigned long Remove();

  bool IsAttached() const { return header_ != nullptr; }
  uint8_t* GetData() const { return data_; }
  unsigned long GetSize() const { return size_; }
  uint32_t GetChangeCounter() const;
  uint32_t IncrementChangeCounter();
  // The writer mark of the slot area that holds this block: the process id of a writer
  // that is carrying a change of the area's blocks to their token, 0 when none is. It is
  // not undone when that process dies, so whoever uses the blocks next can tell that a
  // change was cut short. It starts at 0 with the area's first block and goes with it.
  // 0 for a block that is not attached or not in a slot area.
  uint32_t GetWriterMark() const;
  void SetWriterMark(uint32_t pid);
  // The counter this object last recorded (at attach or its own increment).
  uint32_t GetLastSeenCounter() const { return lastSeen_; }
  void SetLastSeenCounter(uint32_t value) { lastSeen_ = value; }

 private:
  struct Location {
    uint8_t* area = nullptr;    // slot area, or the segment start for the slot manager
    uint8_t* header = nullptr;  // where this block's header lies
    unsigned long size = 0;     // data size that belongs there
  };

  unsigned long PlaceForCreate(unsigned long size, Location* where);
  unsigned long PlaceForOpen(Location* where);
  unsigned long ValidateHeader(const Location& where);
  void InvalidateAt(const Location& where);
  void Attach(const std::string& name, const Location& where);
  void Forget();
  // Where the mark of this block's area lies; null for none.
  uint32_t* WriterMark() const;

  CProcessMutex blockLock_;
  CProcessMutex segmentLock_;
  std::string name_;
  uint8_t* header_ = nullptr;
  uint8_t* data_ = nullptr;
  unsigned long size_ = 0;
  uint32_t lastSeen_ = 0;
  uint8_t* area_ = nullptr;
  unsigned slot_ = 255;
  unsigned index_ = 255;
  size_t segmentLength_ = 0;
};
