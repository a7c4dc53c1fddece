#include "controllers/PinDialogController.h"

#include <algorithm>

#include "protocol/DialogMessage.h"

namespace {

// What a PIN is made of: the printable ASCII characters, the keyboard's letters, digits,
// symbols and blank. So every character is one byte, and a PIN's length in characters is
// the length the token is given.
bool IsPinText(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

PinDialogController::PinDialogController(DialogHost& host, std::size_t fieldCount)
    : host_(host), focused_(fieldCount, false) {
  for (std::size_t i = 0; i < fieldCount; ++i) caches_.push_back(std::make_unique<PinCache>());
  createKeyboard(this);
}

PinDialogController::~PinDialogController() = default;

void PinDialogController::Promptlet(int64_t languageId) {
  setLanguageId(languageId);
  setOk(false);
  m_lastErr = kResultDone;
}

void PinDialogController::fieldFocused(int field, bool focused) {
  if (field >= 0 && field < static_cast<int>(focused_.size())) focused_[field] = focused;
}

int PinDialogController::focusedField() const {
  for (std::size_t i = 0; i < focused_.size(); ++i) {
    if (focused_[i]) return static_cast<int>(i);
  }
  return -1;
}

void PinDialogController::textOffered(int field, const std::string& text) {
  if (busy_ || ended_ || field < 0 || field >= static_cast<int>(caches_.size())) return;
  addInput(field, text, false);
}

void PinDialogController::passValue(const std::string& text) {
  if (busy_ || ended_ || !takesSoftKeys()) return;
  const int field = inputField();
  if (field < 0) {
    setOKBtnStat();
    return;
  }
  addInput(field, text, true);
}

void PinDialogController::addInput(int field, const std::string& text, bool fromSoftKeyboard) {
  PinCache& cache = *caches_[field];
  // With the soft keyboard's caps lock on, letters typed on the keyboard count as upper
  // case; the soft keyboard's own keys already send what they show.
  const bool upper = !fromSoftKeyboard && keyboard()->getShift();
  std::string taken;
  for (const char c : text) taken += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  // A piece that does not fit whole, or that holds a character a PIN cannot hold, is
  // refused whole, and the field says why.
  std::string refusal;
  if (!IsPinText(taken)) {
    refusal = Text(xcask::strings::kPinCharacters);
  } else if (cache.Bytes() + taken.size() > maxTypedBytes()) {
    refusal = Text(xcask::strings::kPinLengthRange,
                   {static_cast<long>(kMinPinBytes), static_cast<long>(maxTypedBytes())});
  } else {
    cache.Append(taken);
  }
  WipeString(taken);
  if (view_ != nullptr) {
    view_->ShowRefusal(field, refusal);
    std::string shown = cache.Joined();
    view_->SetFieldText(field, shown);
    WipeString(shown);
  }
  setOKBtnStat();
}

void PinDialogController::deleteBackward(int field) {
  if (busy_ || ended_) return;
  removeLastInput(field);
}

void PinDialogController::backspaceLastInput() {
  if (busy_ || ended_) return;
  removeLastInput(inputField());
}

void PinDialogController::removeLastInput(int field) {
  if (field >= 0 && field < static_cast<int>(caches_.size()) && caches_[field]->RemoveLast() && view_ != nullptr) {
    std::string shown = caches_[field]->Joined();
    view_->SetFieldText(field, shown);
    WipeString(shown);
    view_->ShowRefusal(field, "");
  }
  setOKBtnStat();
}

void PinDialogController::insertTab(int field) {
  if (view_ == nullptr) return;
  const int next = field + 1;
  view_->FocusField(next < static_cast<int>(caches_.size()) ? next : PinDialogView::kOkButton);
}

void PinDialogController::insertNewline() {
  if (okEnabled_ && !busy_ && !ended_) okBtn();
}

void PinDialogController::setOKBtnStat() {
  bool enough = true;
  for (const auto& c : caches_) enough = enough && c->Bytes() >= kMinPinBytes;
  setOk(enough);
}

void PinDialogController::setOk(bool enabled) {
  okEnabled_ = enabled;
  if (view_ != nullptr) view_->SetOkEnabled(enabled);
}

void PinDialogController::clearPinCache() {
  for (std::size_t i = 0; i < caches_.size(); ++i) {
    caches_[i]->Clear();
    if (view_ == nullptr) continue;
    view_->SetFieldText(static_cast<int>(i), "");
    view_->ShowRefusal(static_cast<int>(i), "");
  }
}

void PinDialogController::showRuleAlert(const std::string& message) {
  m_alertReturnStatus = -1;
  m_bIntensity = false;
  if (view_ != nullptr) view_->ShowAlert({message, resourcePath("info.png"), Text(xcask::strings::kOk)});
}

void PinDialogController::setBusy(bool busy) {
  busy_ = busy;
  if (view_ != nullptr) view_->SetBusy(busy);
}

void PinDialogController::cancelBtn(bool fromCancelButton) {
  // While the application checks a PIN the dialog does not end under it.
  if (ended_ || busy_) return;
  setOk(false);
  if (fromCancelButton) m_lastErr = kResultCancelled;
  clearPinCache();
  endDialog(true);
}

void PinDialogController::stop() {
  if (ended_) return;
  clearPinCache();
  setOk(false);
  // The alert and the window go, and the request ends with the result as it stands: a
  // hidden dialog that went on would keep its caller waiting with nothing on the screen.
  endDialog(true);
}

void PinDialogController::closeWindow() {
  if (ended_) return;
  clearPinCache();
  setOk(false);
  endDialog(false);
}

void PinDialogController::endDialog(bool reportToHost) {
  ended_ = true;
  busy_ = false;
  closeSafeKB();
  if (view_ != nullptr) view_->CloseWindow();
  if (reportToHost) host_.DialogEnded(m_lastErr);
}

void PinDialogController::alertMsg(int flag, int retryTimes) {
  if (ended_) return;
  m_flag = flag;
  DialogAlert alert{{}, {}, Text(xcask::strings::kOk)};
  if (flag == kAlertLocked) {
    alert.message = Text(xcask::strings::kPinLocked, {kLockedAfterTries});
    alert.iconPath = resourcePath("locked.png");
  } else if (flag == kAlertTriesLeft) {
    alert.message = Text(xcask::strings::kPinWrong, {retryTimes});
    alert.iconPath = resourcePath("info.png");
  }
  setBusy(false);
  if (flag == kAlertTriesLeft && view_ != nullptr) view_->FocusField(fieldAfterWrongPin());
  m_alertReturnStatus = -1;
  if (view_ != nullptr) view_->ShowAlert(alert);
}

void PinDialogController::showAlert2UI(const std::string& message) {
  m_alertReturnStatus = -1;
  twoButtonAlert_ = true;
  if (view_ != nullptr) {
    view_->ShowAlert({message, resourcePath("info.png"), Text(xcask::strings::kOk), Text(xcask::strings::kCancel)});
  }
}

bool PinDialogController::isContainNum(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool PinDialogController::isContainLetter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

void PinDialogController::alertAnswered(int returnCode) {
  if (twoButtonAlert_) {
    // OK or Cancel of a question: the verdict is the answer.
    twoButtonAlert_ = false;
    m_bIntensity = returnCode == kAlertFirstButton;
    m_alertReturnStatus = m_bIntensity ? 1 : 2;
    return;
  }
  m_alertReturnStatus = 1;
  if (returnCode != kAlertFirstButton) {
    m_bIntensity = false;
    return;
  }
  m_bIntensity = true;
  if (m_flag == kAlertLocked || m_flag == 3) {
    // A locked PIN ends the dialog once the user has seen it; its result stays 0.
    m_flag = 0;
    cancelBtn(false);
  }
}

void PinDialogController::resume() { setBusy(false); }
