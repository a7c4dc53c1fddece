#include "slots/CSlot.h"

CSlot::CSlot(CK_SLOT_ID slotId, const std::string& readerName, bool firstProcess)
    : slotId_(slotId), readerName_(readerName), firstProcess_(firstProcess) {}

CSlot::~CSlot() = default;

void CSlot::Initialize(CK_SLOT_ID slotId, const std::string& readerName, bool firstProcess) {
  std::lock_guard<std::mutex> hold(lock_);
  slotId_ = slotId;
  readerName_ = readerName;
  firstProcess_ = firstProcess;
  tokenPresent_ = false;
  storePending_ = false;
}

CK_RV CSlot::Connect(const std::string& devicePath, unsigned long deviceCode) {
  std::lock_guard<std::mutex> hold(lock_);
  devicePath_ = devicePath;
  deviceCode_ = deviceCode;
  tokenPresent_ = !devicePath.empty();
  return CKR_OK;
}

void CSlot::Disconnect(bool) {
  std::lock_guard<std::mutex> hold(lock_);
  tokenPresent_ = false;
  devicePath_.clear();
}

CK_RV CSlot::HandleEvent(const SlotEventRecord& record) {
  if (record.eventCode == kSlotEventRemoved) tokenPresent_ = false;
  return CKR_OK;
}

std::string CSlot::GetReaderName() const {
  std::lock_guard<std::mutex> hold(lock_);
  return readerName_;
}

std::string CSlot::GetDevicePath() const {
  std::lock_guard<std::mutex> hold(lock_);
  return devicePath_;
}
