#pragma once

#include <cstddef>
#include <string>

#include "platform/IpcResult.h"

// One named System V shared-memory segment, private to the user: made with IPC_PRIVATE
// and 0600 and found through the user's records (IpcObjectRegistry), never through a key
// another user could claim.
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
  // The system's id of the attached segment; -1 when none.
  int GetId() const { return address_ != nullptr ? id_ : -1; }

 private:
  unsigned long Attach(int id);

  int id_ = -1;
  std::string name_;
  void* address_ = nullptr;
  size_t size_ = 0;
};
