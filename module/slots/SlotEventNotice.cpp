/*
 * Ties event posting to an object's lifetime: the constructors store the event data and post at
 * once, and the destructor posts the closing event where one is due. Both go through Post, which
 * sends the same slot, path, name and device code each time. The host and the watched result are
 * held as plain pointers, so both must outlive the notice.
 */
#include "slots/SlotEventNotice.h"

#include "slots/SlotHost.h"

SlotEventNotice::SlotEventNotice(SlotHost* host, CK_SLOT_ID slotId, uint32_t code, uint32_t extra,
                                 const std::string& devicePath, const std::string& slotName, uint32_t deviceCode)
    : host_(host),
      slotId_(slotId),
      withOutcome_(false),
      devicePath_(devicePath),
      slotName_(slotName),
      deviceCode_(deviceCode) {
  Post(code, extra);
}

SlotEventNotice::SlotEventNotice(SlotHost* host, CK_SLOT_ID slotId, uint32_t beginCode, uint32_t beginExtra,
                                 const CK_RV* result, uint32_t successCode, uint32_t successExtra,
                                 uint32_t failureCode, uint32_t failureExtra, const std::string& devicePath,
                                 const std::string& slotName, uint32_t deviceCode)
    : host_(host),
      slotId_(slotId),
      withOutcome_(true),
      result_(result),
      successCode_(successCode),
      successExtra_(successExtra),
      failureCode_(failureCode),
      failureExtra_(failureExtra),
      devicePath_(devicePath),
      slotName_(slotName),
      deviceCode_(deviceCode) {
  // Runs once the members are set, since Post reads them. If it throws, the destructor never runs
  // and no outcome event follows.
  Post(beginCode, beginExtra);
}

// Leaves result_ null, so the destructor takes the failure pair, which holds the same end event as
// the success pair.
SlotEventNotice::SlotEventNotice(SlotHost* host, CK_SLOT_ID slotId, uint32_t beginCode, uint32_t beginExtra,
                                 uint32_t endCode, uint32_t endExtra, const std::string& devicePath,
                                 const std::string& slotName, uint32_t deviceCode)
    : host_(host),
      slotId_(slotId),
      withOutcome_(true),
      successCode_(endCode),
      successExtra_(endExtra),
      failureCode_(endCode),
      failureExtra_(endExtra),
      devicePath_(devicePath),
      slotName_(slotName),
      deviceCode_(deviceCode) {
  Post(beginCode, beginExtra);
}

SlotEventNotice::~SlotEventNotice() {
  if (!withOutcome_) return;
  // No result to watch counts as a failure: the outcome is not known to be good. (The
  // begin/end form has one end event for both.)
  const bool failed = result_ == nullptr || *result_ != CKR_OK;
  // Destructors are noexcept by default, so an exception leaving this one would terminate the
  // process.
  try {
    Post(failed ? failureCode_ : successCode_, failed ? failureExtra_ : successExtra_);
  } catch (...) {
  }
}

void SlotEventNotice::Post(uint32_t code, uint32_t extra) const {
  if (host_ != nullptr) host_->PostAuxEvent(slotId_, code, extra, devicePath_, slotName_, deviceCode_);
}
