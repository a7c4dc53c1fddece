#pragma once

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "slots/SlotEventRecord.h"
#include "support/Eventually.h"

namespace talmor::test {

// Keeps the slot events a device monitor reports through its callback (Collect, with the
// recorder as the user value), and waits for them.
class SlotEventRecorder {
 public:
  static CK_RV Collect(void* user, const SlotEventRecord* record) {
    auto* self = static_cast<SlotEventRecorder*>(user);
    std::lock_guard<std::mutex> hold(self->lock_);
    self->records_.push_back(*record);
    self->changed_.notify_all();
    return CKR_OK;
  }
  // Whether this many events (or more) came within the time.
  bool WaitFor(size_t count, int timeoutMs = kPatienceMs) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return records_.size() >= count; });
  }
  std::vector<SlotEventRecord> Records() {
    std::lock_guard<std::mutex> hold(lock_);
    return records_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<SlotEventRecord> records_;
};

}  // namespace talmor::test
