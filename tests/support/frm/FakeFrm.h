#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talmor::test {

// A scripted dialog framework: the Frm functions, linked into a test program in
// place of the real library. The "user" types the scripted PINs one after the other, each
// confirmed with OK; the callback runs on the calling thread as the real framework runs
// it, and a close or a locked alert from it ends the dialog (0), running out of PINs
// cancels it (15). The press-confirm and transaction windows either return at once (no
// display) or stay until FrmCloseWindow closes them, as on a display.
class FakeFrm {
 public:
  struct Call {
    std::string function;  // "FrmVerifyPin", "FrmAlert", ...
    unsigned int slotId = 0;
    long langId = 0;
    int flag = 0;        // FrmAlert
    int retryTimes = 0;  // FrmAlert
    std::string text;    // the message or transaction text
    bool hit = false;    // FrmCloseWindow / FrmAlert: a window of the slot was there
    std::thread::id thread;
  };

  static FakeFrm& Get();

  // Forgets calls, script and windows; no display.
  void Reset();
  // What the user types: one PIN per OK in the verify and set dialogs, one pair per OK
  // in the change dialog.
  void TypePins(std::vector<std::string> pins);
  void TypePinPairs(std::vector<std::pair<std::string, std::string>> pairs);
  // True: windows stay until closed. False: windows cannot open (the framework's answer
  // without a display).
  void SetDisplay(bool display);
  // While held, a window that is asked for does not come up yet (a close finds nothing).
  void HoldWindows(bool hold);
  // What a PIN dialog answers when the user has typed every scripted PIN: 15 (cancelled,
  // the default) or 0 (the dialog closed without a cancellation).
  void SetPinDialogEnd(long answer);

  std::vector<Call> Calls();
  std::vector<Call> CallsOf(const std::string& function);
  // Waits until a window of the given kind is up; false when none comes.
  bool WaitForWindow(const std::string& function);
  // Waits until a call of that function was made.
  bool WaitForCall(const std::string& function);
  // The PIN buffer contents each callback received, as the callback saw them, and what
  // each callback returned (the real framework ignores it).
  std::vector<std::string> PinsHandedOn();
  std::vector<long> CallbackResults();
  // The name the slot's windows were last given (FrmSetTokenName); "(never named)" when
  // none was. Not among the calls.
  std::string TokenName(unsigned int slotId);

  // The implementation behind the exported functions.
  struct OpenWindow {
    std::string function;
    unsigned int slotId;
    bool closed = false;
  };
  long VerifyPin(unsigned int slotId, long langId, long (*callback)(void*, char*, size_t), void* args, char* pinBuf);
  long ChangePin(unsigned int slotId, long langId, long (*callback)(void*, char*, char*), void* args, char* oldBuf,
                 char* newBuf);
  long SetPin(unsigned int slotId, long langId, char* out);
  long ShowWindow(const std::string& function, unsigned int slotId, long langId, const char* text, bool modal);
  long Alert(unsigned int slotId, int flag, int retryTimes);
  long Close(unsigned int slotId);
  long SetTokenName(unsigned int slotId, const char* name);

 private:
  FakeFrm() = default;
  void Record(Call call);
  bool Displayed();
  long EndOfPins(const std::shared_ptr<OpenWindow>& window);
  void NoteCallbackResult(long result);
  // Pushes a window (after any hold) and returns it; the caller owns the stack entry.
  std::shared_ptr<OpenWindow> Open(const std::string& function, unsigned int slotId);
  void Remove(const std::shared_ptr<OpenWindow>& window);

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::deque<std::string> pins_;
  std::deque<std::pair<std::string, std::string>> pinPairs_;
  std::vector<std::string> handedOn_;
  std::vector<long> callbackResults_;
  long pinDialogEnd_ = 15;
  std::vector<std::shared_ptr<OpenWindow>> stack_;
  std::map<unsigned int, std::string> tokenNames_;
  bool display_ = false;
  bool hold_ = false;
};

}  // namespace talmor::test
