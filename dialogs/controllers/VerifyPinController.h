#pragma once

#include "controllers/PinDialogController.h"

// The verify-PIN dialog: one PIN field of 6 to 12 bytes, or fewer when the application's
// buffer holds fewer. OK hands the PIN to the application while the dialog stays open;
// the application then closes it, or asks for the wrong-PIN alert (the dialog goes on) or
// the locked-PIN alert (the dialog ends after it, with 0). Cancel ends it with 15.
class VerifyPinController : public PinDialogController {
 public:
  static constexpr std::size_t kMaxPinBytes = 12;

  // pinLimit: the longest PIN the application's buffer takes; 0 or more than
  // kMaxPinBytes: kMaxPinBytes.
  explicit VerifyPinController(DialogHost& host, std::size_t pinLimit = 0);

  Texts setLabelLang() const override;
  void okBtn() override;
  // The longest PIN the field takes.
  std::size_t maxPinBytes() const { return maxPinBytes_; }
  // The length of the PIN last handed on.
  std::size_t m_lenPin = 0;

 protected:
  int inputField() const override { return 0; }
  bool takesSoftKeys() const override { return switchOn(); }
  std::size_t maxTypedBytes() const override { return maxPinBytes_; }

 private:
  const std::size_t maxPinBytes_;
};
