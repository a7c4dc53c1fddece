#include "tokens/DeviceRemovalScope.h"

namespace {
thread_local bool t_inCall = false;
thread_local bool t_removed = false;
}  // namespace

// Only the outermost scope of a thread owns the mark: an entry point that calls another
// keeps what the inner call saw.
DeviceRemovalScope::DeviceRemovalScope() : outer_(!t_inCall) {
  if (!outer_) return;
  t_inCall = true;
  t_removed = false;
}

DeviceRemovalScope::~DeviceRemovalScope() {
  if (!outer_) return;
  t_inCall = false;
  t_removed = false;
}

CK_RV DeviceRemovalScope::Translate(CK_RV rv) const {
  return rv == CKR_DEVICE_ERROR && t_removed ? CKR_DEVICE_REMOVED : rv;
}

void DeviceRemovalScope::NoteRemoved() { t_removed = true; }
