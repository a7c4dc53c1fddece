#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>

#include "core/DeviceCodes.h"

class SlotHost;

// Tells the other processes of the module about an event of one slot, through the slot
// manager that keeps the slot (null: nobody is told). Nothing is queued in the posting
// process itself.
//
// The single form posts its event at construction. The begin/outcome form posts the
// begin event at construction and, when it goes out of scope, the failure event if the
// watched result is not CKR_OK, else the success event. The begin/end form posts its
// begin event at construction and its end event, whatever happened, at the end.
class SlotEventNotice {
 public:
  SlotEventNotice(SlotHost* host, CK_SLOT_ID slotId, uint32_t code, uint32_t extra,
                  const std::string& devicePath = std::string(), const std::string& slotName = std::string(),
                  uint32_t deviceCode = kDeviceNone);
  SlotEventNotice(SlotHost* host, CK_SLOT_ID slotId, uint32_t beginCode, uint32_t beginExtra, const CK_RV* result,
                  uint32_t successCode, uint32_t successExtra, uint32_t failureCode, uint32_t failureExtra,
                  const std::string& devicePath = std::string(), const std::string& slotName = std::string(),
                  uint32_t deviceCode = kDeviceNone);
  SlotEventNotice(SlotHost* host, CK_SLOT_ID slotId, uint32_t beginCode, uint32_t beginExtra, uint32_t endCode,
                  uint32_t endExtra, const std::string& devicePath = std::string(),
                  const std::string& slotName = std::string(), uint32_t deviceCode = kDeviceNone);
  virtual ~SlotEventNotice();
  SlotEventNotice(const SlotEventNotice&) = delete;
  SlotEventNotice& operator=(const SlotEventNotice&) = delete;

  void Post(uint32_t code, uint32_t extra) const;

 private:
  SlotHost* host_;
  CK_SLOT_ID slotId_;
  bool withOutcome_;
  const CK_RV* result_ = nullptr;
  uint32_t successCode_ = 0;
  uint32_t successExtra_ = 0;
  uint32_t failureCode_ = 0;
  uint32_t failureExtra_ = 0;
  std::string devicePath_;
  std::string slotName_;
  uint32_t deviceCode_;
};
