#pragma once

#include <string>

#include "slots/CSlotManager.h"

namespace talmor::test {

// A private world for tests that run the slot manager or the notification channel under
// their own base name: a FIFO root of their own (a fresh temporary directory), and
// removal of every cross-process object made under the base and of that directory.
class SlotTestEnvironment {
 public:
  explicit SlotTestEnvironment(const std::string& tag);
  ~SlotTestEnvironment();
  SlotTestEnvironment(const SlotTestEnvironment&) = delete;
  SlotTestEnvironment& operator=(const SlotTestEnvironment&) = delete;

  const std::string& Base() const { return base_; }
  const std::string& FifoRoot() const { return fifoRoot_; }
  // A slot manager of this world: its monitor polls the process's PC/SC table every
  // 20 ms and watches the fake USB bus for the configured vendor.
  SlotManagerOptions ManagerOptions() const;
  // Removes the objects now (also done at destruction).
  void RemoveIpcObjects() const;

 private:
  std::string base_;
  std::string fifoRoot_;
};

}  // namespace talmor::test
