// The framework's exported C functions: each a thin wrapper that never lets an exception
// reach its C caller (a PIN dialog then answers as cancelled, the others 0).
#include <cstring>
#include <string>

#include "BR_ROZeroz_TM.h"
#include "framework/UIWrap.h"

namespace {

// Runs body at once and passes its result through. An exception of whatever type, from body or
// from what it calls, becomes onFailure. Since body runs before Guarded returns, the lambdas below
// can capture the exported function's parameters by reference.
template <typename Body>
long Guarded(long onFailure, Body body) {
  try {
    return body();
  } catch (...) {
    return onFailure;
  }
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

long FrmVerifyPin(unsigned int slotId, long langId, VerifyPinCallBack callback, void* args, char* pinBuf, size_t len) {
  // getUIWrap() is called inside the lambda, so a failure while the single instance is first built
  // also ends as kCancelled.
  return Guarded(UIWrap::kCancelled,
                 [&] { return UIWrap::getUIWrap().verifyPin(slotId, langId, callback, args, pinBuf, len); });
}

long FrmSetPin(unsigned int slotId, long langId, char* newPinOut) {
  return Guarded(UIWrap::kCancelled, [&] { return UIWrap::getUIWrap().setPin(slotId, langId, newPinOut); });
}

long FrmChangeUPin(unsigned int slotId, long langId, ChangeUserPinCallBack callback, void* args, char* oldPinBuf,
                   char* newPinBuf) {
  return Guarded(UIWrap::kCancelled,
                 [&] { return UIWrap::getUIWrap().changeUPin(slotId, langId, callback, args, oldPinBuf, newPinBuf); });
}

long FrmTransInfo(unsigned int slotId, long langId, const char* transInfo) {
  // The void call is followed by 0L, which gives the lambda the long that Guarded returns. Success
  // and a caught exception both yield 0, so a caller cannot tell them apart.
  return Guarded(0, [&] {
    UIWrap::getUIWrap().showTransInfo(transInfo, slotId, langId);
    return 0L;
  });
}

long FrmPressConfirm(const char* msg, unsigned int slotId, long langId) {
  return Guarded(0, [&] {
    UIWrap::getUIWrap().showPressConfirm(msg, slotId, langId);
    return 0L;
  });
}

long FrmWaitControll(const char* msg, unsigned int slotId, long langId) {
  return Guarded(0, [&] {
    UIWrap::getUIWrap().showWaitControll(msg, slotId, langId);
    return 0L;
  });
}

long FrmAlert(unsigned int slotId, int flag, int retryTimes) {
  return Guarded(0, [&] {
    UIWrap::getUIWrap().alertMsg(slotId, flag, retryTimes);
    return 0L;
  });
}

long FrmCloseWindow(unsigned int slotId) {
  return Guarded(0, [&] {
    UIWrap::getUIWrap().closeWindow(slotId);
    return 0L;
  });
}

long FrmSetTokenName(unsigned int slotId, const char* name) {
  return Guarded(0, [&] {
    // A token's label is 32 bytes; anything past this is not a name.
    constexpr std::size_t kMaxNameBytes = 256;
    // strnlen stops after 256 bytes, so a name without a terminating zero is not read beyond that:
    // 300 bytes are cut to 256. Null becomes an empty string, which setTokenName treats as
    // removing the slot's name.
    UIWrap::getUIWrap().setTokenName(slotId, name != nullptr ? std::string(name, strnlen(name, kMaxNameBytes)) : "");
    return 0L;
  });
}

}  // extern "C"
#pragma GCC visibility pop
