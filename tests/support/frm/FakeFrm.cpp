/*
 * Serves the framework's Frm functions in process, with a scripted user in place of real windows.
 * The C functions at the end forward to one shared FakeFrm, which records calls and keeps the open
 * windows on stack_. A PIN dialog feeds queued PINs to the caller's callback until the window is
 * closed or the queue is empty; Alert and Close mark windows closed, from inside a callback or
 * from another thread. lock_ guards the shared state, and changed_ wakes the threads that wait for
 * a call, a window or a closing.
 */
#include "support/frm/FakeFrm.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "BR_ROZeroz_TM.h"
#include "support/Eventually.h"

namespace talmor::test {

namespace {

// The answer of a PIN function when there is no display, of FrmSetPin when no PIN is queued, and
// after Reset also of a dialog that runs out of PINs.
constexpr long kCancelled = 15;

FakeFrm::Call MakeCall(const char* function, unsigned int slotId, long langId = 0) {
  FakeFrm::Call call;
  call.function = function;
  call.slotId = slotId;
  call.langId = langId;
  return call;
}

}  // namespace

// The C functions carry no object argument, so they and the tests must meet in this one instance.
// Its state outlives a test unless Reset is called.
FakeFrm& FakeFrm::Get() {
  static FakeFrm instance;
  return instance;
}

// Call this only while no thread is inside a dialog: it empties stack_ without marking the windows
// closed and wakes nobody.
void FakeFrm::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
  pins_.clear();
  pinPairs_.clear();
  handedOn_.clear();
  callbackResults_.clear();
  pinDialogEnd_ = kCancelled;
  stack_.clear();
  tokenNames_.clear();
  display_ = false;
  hold_ = false;
}

// Replaces whatever was still queued. VerifyPin and SetPin both take from this queue; ChangePin
// has its own queue of pairs.
void FakeFrm::TypePins(std::vector<std::string> pins) {
  std::lock_guard<std::mutex> hold(lock_);
  pins_.assign(pins.begin(), pins.end());
}

void FakeFrm::TypePinPairs(std::vector<std::pair<std::string, std::string>> pairs) {
  std::lock_guard<std::mutex> hold(lock_);
  pinPairs_.assign(pairs.begin(), pairs.end());
}

void FakeFrm::SetDisplay(bool display) {
  std::lock_guard<std::mutex> hold(lock_);
  display_ = display;
}

// While held, a dialog waits in Open after its call has been recorded, so a test can see the call
// with WaitForCall before the window exists.
void FakeFrm::HoldWindows(bool holdWindows) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    hold_ = holdWindows;
  }
  changed_.notify_all();
}

void FakeFrm::SetPinDialogEnd(long answer) {
  std::lock_guard<std::mutex> hold(lock_);
  pinDialogEnd_ = answer;
}

std::vector<long> FakeFrm::CallbackResults() {
  std::lock_guard<std::mutex> hold(lock_);
  return callbackResults_;
}

bool FakeFrm::Displayed() {
  std::lock_guard<std::mutex> hold(lock_);
  return display_;
}

// Remove takes lock_ itself and the mutex is not recursive, so it has to run before the lock here.
long FakeFrm::EndOfPins(const std::shared_ptr<OpenWindow>& window) {
  Remove(window);
  std::lock_guard<std::mutex> hold(lock_);
  return pinDialogEnd_;
}

void FakeFrm::NoteCallbackResult(long result) {
  std::lock_guard<std::mutex> hold(lock_);
  callbackResults_.push_back(result);
}

std::vector<FakeFrm::Call> FakeFrm::Calls() {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

std::vector<FakeFrm::Call> FakeFrm::CallsOf(const std::string& function) {
  std::vector<Call> all = Calls();
  std::erase_if(all, [&](const Call& c) { return c.function != function; });
  return all;
}

std::vector<std::string> FakeFrm::PinsHandedOn() {
  std::lock_guard<std::mutex> hold(lock_);
  return handedOn_;
}

// Looks only at windows that are open now, so one that has already closed is missed; WaitForCall
// searches the whole record instead. Both return at once if the match is already there, and false
// when the time runs out.
bool FakeFrm::WaitForWindow(const std::string& function) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] {
    return std::any_of(stack_.begin(), stack_.end(), [&](const auto& w) { return w->function == function; });
  });
}

bool FakeFrm::WaitForCall(const std::string& function) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] {
    return std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) { return c.function == function; });
  });
}

// Runs on the thread that called the framework function, so the id stored is that caller's.
void FakeFrm::Record(Call call) {
  call.thread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

// Waits without a time limit while windows are held. The window is shared because Alert or Close
// may drop it from stack_ while the dialog's thread still has to read its closed flag.
std::shared_ptr<FakeFrm::OpenWindow> FakeFrm::Open(const std::string& function, unsigned int slotId) {
  auto window = std::make_shared<OpenWindow>(OpenWindow{function, slotId});
  {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return !hold_; });
    stack_.push_back(window);
  }
  changed_.notify_all();
  return window;
}

void FakeFrm::Remove(const std::shared_ptr<OpenWindow>& window) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase(stack_, window);
  }
  changed_.notify_all();
}

// Returns 0 once the window has been closed, otherwise the configured end answer when the PINs run
// out. With 1111 and 2222 queued, a callback that raises FrmAlert with flag 1 on the first PIN
// ends the dialog with 0, and 2222 stays queued.
long FakeFrm::VerifyPin(unsigned int slotId, long langId, long (*callback)(void*, char*, size_t), void* args,
                        char* pinBuf) {
  Record(MakeCall("FrmVerifyPin", slotId, langId));
  if (!Displayed()) return kCancelled;
  const auto window = Open("FrmVerifyPin", slotId);
  for (;;) {
    std::string pin;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (pins_.empty()) break;
      pin = pins_.front();
      pins_.pop_front();
    }
    // As the framework does: the PIN's bytes, no terminator.
    std::memcpy(pinBuf, pin.data(), pin.size());
    {
      // Copied before the callback runs, so the record keeps the PIN even if the callback wipes
      // the buffer.
      std::lock_guard<std::mutex> hold(lock_);
      handedOn_.emplace_back(pinBuf, pin.size());
    }
    // lock_ must be free here: the callback may call FrmAlert or FrmCloseWindow, which take it.
    NoteCallbackResult(callback(args, pinBuf, pin.size()));
    std::lock_guard<std::mutex> hold(lock_);
    if (window->closed) return 0;
  }
  return EndOfPins(window);
}

// The same loop as VerifyPin, but over pairs, each recorded as old/new, for example 1234/5678. The
// callback gets no lengths and no terminator is written, so the bytes after each PIN must already
// be zero in the caller's buffers.
long FakeFrm::ChangePin(unsigned int slotId, long langId, long (*callback)(void*, char*, char*), void* args,
                        char* oldBuf, char* newBuf) {
  Record(MakeCall("FrmChangeUPin", slotId, langId));
  if (!Displayed()) return kCancelled;
  const auto window = Open("FrmChangeUPin", slotId);
  for (;;) {
    std::pair<std::string, std::string> pins;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (pinPairs_.empty()) break;
      pins = pinPairs_.front();
      pinPairs_.pop_front();
      handedOn_.push_back(pins.first + "/" + pins.second);
    }
    std::memcpy(oldBuf, pins.first.data(), pins.first.size());
    std::memcpy(newBuf, pins.second.data(), pins.second.size());
    NoteCallbackResult(callback(args, oldBuf, newBuf));
    std::lock_guard<std::mutex> hold(lock_);
    if (window->closed) return 0;
  }
  return EndOfPins(window);
}

// Opens no window and calls no callback, so HoldWindows does not delay it and the PIN does not
// show up in PinsHandedOn. On cancel the output buffer is left as it was.
long FakeFrm::SetPin(unsigned int slotId, long langId, char* out) {
  Record(MakeCall("FrmSetPin", slotId, langId));
  std::lock_guard<std::mutex> hold(lock_);
  if (!display_ || pins_.empty()) return kCancelled;
  std::memcpy(out, pins_.front().data(), pins_.front().size());
  pins_.pop_front();
  return 0;
}

// A modal window blocks its caller, with no time limit, until Close marks it closed. A non-modal
// one returns at once and stays on stack_ until Close takes it off. Without a display both return
// 0, not the cancel code.
long FakeFrm::ShowWindow(const std::string& function, unsigned int slotId, long langId, const char* text,
                         bool modal) {
  Call call = MakeCall(function.c_str(), slotId, langId);
  call.text = text != nullptr ? text : "";
  Record(call);
  if (!Displayed()) return 0;
  const auto window = Open(function, slotId);
  if (!modal) return 0;
  std::unique_lock<std::mutex> lock(lock_);
  changed_.wait(lock, [&] { return window->closed; });
  return 0;
}

// Only the topmost window of the slot counts. If a FrmPressConfirm window lies over a FrmVerifyPin
// dialog of the same slot, the alert hits nothing and the dialog goes on. Flags other than 1 count
// as a hit but leave the dialog open for the next PIN.
long FakeFrm::Alert(unsigned int slotId, int flag, int retryTimes) {
  std::shared_ptr<OpenWindow> target;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if ((*it)->slotId != slotId) continue;
      if ((*it)->function == "FrmVerifyPin" || (*it)->function == "FrmChangeUPin") target = *it;
      break;
    }
    // The locked alert ends its dialog once the user has seen it.
    if (target && flag == 1) {
      target->closed = true;
      std::erase(stack_, target);
    }
  }
  Call call = MakeCall("FrmAlert", slotId);
  call.flag = flag;
  call.retryTimes = retryTimes;
  call.hit = target != nullptr;
  Record(call);
  return 0;
}

// Not recorded as a call. A null name is stored as an empty string, which TokenName keeps apart
// from a slot that was never named.
long FakeFrm::SetTokenName(unsigned int slotId, const char* name) {
  std::lock_guard<std::mutex> hold(lock_);
  tokenNames_[slotId] = name != nullptr ? name : "";
  return 0;
}

std::string FakeFrm::TokenName(unsigned int slotId) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto named = tokenNames_.find(slotId);
  return named != tokenNames_.end() ? named->second : "(never named)";
}

// Closes one window per call, the slot's topmost of whatever kind. With none open the call is
// still recorded, with hit false.
long FakeFrm::Close(unsigned int slotId) {
  std::shared_ptr<OpenWindow> target;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if ((*it)->slotId != slotId) continue;
      target = *it;
      target->closed = true;
      // A reverse iterator's base is one past its element, so the next one's base is the element
      // itself: for the last of two windows that is index 1, not the end. The loop must stop here,
      // since erasing invalidates the iterator.
      stack_.erase(std::next(it).base());
      break;
    }
  }
  Call call = MakeCall("FrmCloseWindow", slotId);
  call.hit = target != nullptr;
  // Recording comes after the closing because its notify is what wakes a modal ShowWindow waiting
  // on the closed flag.
  Record(call);
  return 0;
}

}  // namespace talmor::test

// The framework's C interface, served by the fake.
extern "C" {

// The buffer size is ignored, so the caller's buffer must hold the longest PIN the test queues.
long FrmVerifyPin(unsigned int slotId, long langId, VerifyPinCallBack callback, void* args, char* pinBuf, size_t) {
  return talmor::test::FakeFrm::Get().VerifyPin(slotId, langId, callback, args, pinBuf);
}

long FrmSetPin(unsigned int slotId, long langId, char* newPinOut) {
  return talmor::test::FakeFrm::Get().SetPin(slotId, langId, newPinOut);
}

long FrmChangeUPin(unsigned int slotId, long langId, ChangeUserPinCallBack callback, void* args, char* oldPinBuf,
                   char* newPinBuf) {
  return talmor::test::FakeFrm::Get().ChangePin(slotId, langId, callback, args, oldPinBuf, newPinBuf);
}

long FrmTransInfo(unsigned int slotId, long langId, const char* transInfo) {
  return talmor::test::FakeFrm::Get().ShowWindow("FrmTransInfo", slotId, langId, transInfo, true);
}

long FrmPressConfirm(const char* msg, unsigned int slotId, long langId) {
  return talmor::test::FakeFrm::Get().ShowWindow("FrmPressConfirm", slotId, langId, msg, true);
}

// The only one of the three message windows that is not modal: the caller goes on working and
// takes it down later with FrmCloseWindow.
long FrmWaitControll(const char* msg, unsigned int slotId, long langId) {
  return talmor::test::FakeFrm::Get().ShowWindow("FrmWaitControll", slotId, langId, msg, false);
}

long FrmAlert(unsigned int slotId, int flag, int retryTimes) {
  return talmor::test::FakeFrm::Get().Alert(slotId, flag, retryTimes);
}

long FrmCloseWindow(unsigned int slotId) { return talmor::test::FakeFrm::Get().Close(slotId); }

long FrmSetTokenName(unsigned int slotId, const char* name) {
  return talmor::test::FakeFrm::Get().SetTokenName(slotId, name);
}

}  // extern "C"
