#pragma once

#include <p11-kit/pkcs11.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/CCipherObj.h"
#include "platform/PrivateFifoDirectory.h"

// The second way to ask the user for a PIN, beside the dialog framework: the helper
// application (not ours) is started with a slot id and a screen code and writes what the
// user typed into a named pipe, encrypted with three-key triple DES under a key it shares
// with the module (a setting). The path verifies the user PIN, sets a new user PIN over
// the configured default one, opens three further screens and tells the helper to close.
// Nothing in the module calls it.
//
// The pipes live in the user's private FIFO directory (PrivateFifoDirectory), made 0600;
// one that is there already and is not the user's own FIFO (another user's, a link, a
// file) is refused. The helper is started without a shell, from the configured absolute
// path, with the slot id, the screen code and the pipes' directory as its arguments. No
// wait is unbounded: an answer that does not come while a helper runs, or within
// kAnswerWaitMs, ends the call with CKR_FUNCTION_FAILED.
class HelperPinContext {
 public:
  // Screen codes. 1 to 2047: a wrong PIN, the tries left.
  static constexpr int kScreenLocked = 2048;
  static constexpr int kScreenNoToken = 2049;
  static constexpr int kScreenPinLength = 2050;
  static constexpr int kScreenPinInvalid = 2051;
  static constexpr int kScreenVerify = 2052;
  static constexpr int kScreenNewPin = 2053;
  static constexpr int kScreen2054 = 2054;
  static constexpr int kScreen2055 = 2055;
  static constexpr int kScreen2056 = 2056;
  // A verification the user cancelled.
  static constexpr CK_RV kCancelled = 0x81000801;
  static constexpr const char* kPipePrefix = "H5810Talmor36128";
  // How long a call waits for the helper's answer at the most.
  static constexpr int kAnswerWaitMs = 300000;
  // How long a helper that outlives its context is given to end before it is stopped.
  static constexpr int kHelperEndWaitMs = 2000;

  HelperPinContext();
  ~HelperPinContext();
  HelperPinContext(const HelperPinContext&) = delete;
  HelperPinContext& operator=(const HelperPinContext&) = delete;

  // The initialiser: slot id, screen code 0; returns how many contexts this process has
  // initialised, this one included.
  unsigned long Init(CK_SLOT_ID slotId);

  // Starts the helper for a screen: 2052 and 2053 with the slot id and the context's
  // screen code, 2054 to 2056 with 0 and the kind. CKR_ARGUMENTS_BAD for any other kind;
  // CKR_GENERAL_ERROR (and a line on standard error) when the helper is not configured or
  // cannot be started.
  CK_RV LaunchHelper(int kind);

  // 0 verified; CKR_PIN_LOCKED; kCancelled; or the failure.
  CK_RV VerifyPinViaHelper();
  // The new PIN the helper gives replaces the configured default PIN: C_SetPIN's result;
  // CKR_CANCEL when the helper says "close"; CKR_SESSION_EXISTS when the slot has sessions.
  CK_RV SetPinViaHelper();
  // Logs the user in with the PIN and sets the screen code the outcome asks for.
  CK_RV CheckHelperPin(const unsigned char* pin, CK_ULONG pinLen, int* screenCode);

  CK_RV ShowScreen2054();
  CK_RV ShowScreen2056();
  void ShowScreen2055();
  // Asks a running helper to close: "close" and its zero byte into the pipe without a
  // slot number, when a reader holds it.
  void RequestClose();
  void CloseVerifyUi();
  void CloseSetPinUi();

  int ScreenCode() const { return screenCode_; }
  CK_SLOT_ID SlotId() const { return slotId_; }
  // The pipe of this context's slot, and the directory of every pipe ("" until used).
  std::string PipeName() const;
  const std::string& PipeDirectory() const { return directory_.Path(); }

 private:
  // The user's private FIFO directory, opened on first use; false (with a line on
  // standard error) when none can be had.
  bool OpenDirectory();
  // The pipe, made when missing and opened for reading; -1 (with the reason on standard
  // error) when it cannot be had.
  int OpenPipe();
  CK_RV LoadKey();
  // Waits for the next answer of the helper: its bytes; an empty vector with *rv set when
  // none comes.
  std::vector<unsigned char> Await(int fd, CK_RV* rv);
  // The text of an encrypted answer: its whole blocks, up to the first zero byte, 19
  // characters at the most.
  std::string Decrypt(const std::vector<unsigned char>& answer);
  // Reaps the helpers that ended; how many still run.
  size_t LiveHelpers();

  std::unique_ptr<CCipherObj> cipher_;  // the shared key, once loaded
  int screenCode_ = 0;
  CK_SLOT_ID slotId_ = 0;
  uint8_t flag_ = 0;        // set to 1 by the initialiser; nothing reads it
  uint16_t reserved_ = 0;  // set to 0 by the initialiser; nothing reads it
  PrivateFifoDirectory directory_;
  std::vector<pid_t> helpers_;
};
