#pragma once

#include <cstddef>
#include <string>

#include "platform/IpcResult.h"

// One System V shared-memory segment keyed by the CRC-32 of its name. Private to the
// user: created 0600; a segment under one of the name's keys that another user owns or
// made is never used, and the name moves on to its next key (NameToIpcKeys).
class CShareMem {
 public:
  CShareMem() = default;
  virtual ~CShareMem();
  CShareMem(const CShareMem&) = delete;
  CShareMem& operator=(const CShareMem&) = delete;

  unsigned long Create(const std::string& name, size_t size);
  unsigned long Open(const std::string& name);
  unsigned long Detach();
  unsigned long Remove();

  void* GetAddress() const { return address_; }
  // Size of the attached segment as the system reports it; 0 when not attached.
  size_t GetSize() const { return size_; }

 private:
  unsigned long Attach(int id);

  int id_ = -1;
  void* address_ = nullptr;
  size_t size_ = 0;
};
