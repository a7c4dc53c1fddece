/*
 * Drives a dialog window's soft-keyboard panel and prepares the texts and titles it shows. The
 * switch handlers record the wanted state in m_key and _expanded, and updateView compares that
 * with panelIsCurrent_ and resizes the window just when the two differ. Text lookups go through
 * the language files with the current m_langId and fall back to the built-in English. The window
 * pointer is not owned and may be null, in which case the panel state stays pending.
 */
#include "controllers/ExpandableViewController.h"

#include "BuildConfig.h"
#include "lang/MultiLanguage.h"
#include "lang/TextFormat.h"

namespace {

constexpr const char* kLanguageFilePrefix = "qmcsp";

// The frame moved (never resized) so that it lies on the screen, its top edge first.
Frame ConstrainToScreen(Frame frame, const Frame& screen) {
  // The bottom is fitted before the top, so the top wins for a frame taller than the screen:
  // height 900 on a screen from 0 to 800 gives y = -100, then 0.
  if (frame.bottom() > screen.bottom()) frame.y = screen.bottom() - frame.height;
  if (frame.y < screen.y) frame.y = screen.y;
  return frame;
}

}  // namespace

ExpandableViewController::ExpandableViewController() = default;

ExpandableViewController::~ExpandableViewController() = default;

void ExpandableViewController::createKeyboard(PassValueDelegate* delegate, int panelHeight) {
  m_keyboardViewController = std::make_unique<SoftKeyboardViewController>();
  m_keyboardViewController->setDelegate(delegate);
  panelHeight_ = panelHeight;
}

void ExpandableViewController::showKeyBoard(bool on) {
  m_key = on;
  _expanded = on;
  if (on && m_keyboardViewController) {
    // The height must be settled before updateView, which grows the window by it; at 0 the panel
    // would get no room.
    if (panelHeight_ == 0) panelHeight_ = kDefaultPanelHeight;
    m_keyboardViewController->genRandomkeyboard();
  }
  updateView();
}

std::string ExpandableViewController::titleFromMessage(const std::string& message) {
  std::string title = message.substr(0, message.find_first_of("\r\n"));
  const auto endsWith = [&title](const std::string& tail) {
    return title.size() >= tail.size() && title.compare(title.size() - tail.size(), tail.size(), tail) == 0;
  };
  // Passes repeat until one cuts nothing, because a cut can expose a tail already tried: "Key ,"
  // loses its comma in the first pass and the blank in the second.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (const std::string tail : {" ", "\t", ",", "\xEF\xBC\x8C" /* full-width comma */}) {
      if (!title.empty() && endsWith(tail)) {
        title.erase(title.size() - tail.size());
        trimmed = true;
      }
    }
  }
  return title;
}

void ExpandableViewController::setTokenName(const std::string& label) {
  tokenName_.clear();
  if (!xcask::IsValidUtf8(label)) return;
  for (const char c : label) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so multi-byte characters survive; a control character vanishes
    // without leaving a blank, and "My\tKey" becomes "MyKey".
    if (byte >= 0x20 && byte != 0x7F) tokenName_ += c;
  }
  const std::size_t first = tokenName_.find_first_not_of(' ');
  if (first == std::string::npos) {
    tokenName_.clear();
    return;
  }
  tokenName_ = tokenName_.substr(first, tokenName_.find_last_not_of(' ') - first + 1);
}

std::string ExpandableViewController::windowTitle(const std::string& title) const {
  if (tokenName_.empty()) return title;
  return title.empty() ? tokenName_ : title + " - " + tokenName_;
}

bool ExpandableViewController::showingStockTransaction() const {
  return _transactionController != nullptr && _transactionController->stockTransaction().value_or(false);
}

void ExpandableViewController::closeSafeKB() {
  if (!m_key) return;
  m_key = false;
  if (window_ != nullptr) window_->SetSwitchOn(false);
  showKeyBoard(false);
}

void ExpandableViewController::disclosureToggle(bool on) {
  m_key = on;
  _expanded = on;
  updateView();
}

void ExpandableViewController::updateView() {
  // Only a dialog with a keyboard has a panel to show.
  const bool panelWanted = _expanded && m_keyboardViewController != nullptr;
  if (window_ == nullptr || panelWanted == panelIsCurrent_) return;
  // The states differ here, so this is plus or minus the full panel height.
  const int change = (panelWanted ? panelHeight_ : 0) - (panelIsCurrent_ ? panelHeight_ : 0);
  const Frame window = window_->WindowFrame();
  Frame target = window;
  target.height += change;  // the top edge stays where it is
  if (change > 0) {
    const Frame constrained = ConstrainToScreen(target, window_->ScreenFrame());
    if (!(constrained == target)) {
      // Near the screen's bottom: move up first, then grow.
      Frame moved = constrained;
      // With a panel of 160 and a screen ending at 800, a window at y 600 and 150 high would end
      // at 910. It first moves to y 490 at its old height, then grows to 310 and ends at 800.
      // Closing keeps y 490.
      moved.height -= change;
      window_->SetWindowFrame(moved);
      target = constrained;
    }
  }
  // Recorded before the window is touched, so a nested updateView call sees the new state and
  // returns.
  panelIsCurrent_ = panelWanted;
  window_->SetPanelShown(panelWanted);
  window_->SetWindowFrame(target);
}

std::string ExpandableViewController::setStringValueforKey(const std::string& builtIn, int id,
                                                           int64_t languageId) {
  // The lookup itself takes no folder, prefix or language, so all three are set before each one.
  wx_ml_setPath(talmor::build::kDialogResourcesDir);
  wx_ml_setPrefix(kLanguageFilePrefix);
  wx_ml_setCodePage(languageId);
  const std::string text = __(id, builtIn);
  return xcask::IsValidUtf8(text) ? text : builtIn;
}

std::string ExpandableViewController::resourcePath(const std::string& name) {
  std::string path = talmor::build::kDialogResourcesDir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

std::string ExpandableViewController::Text(const xcask::strings::StringId& id) const {
  return setStringValueforKey(id.english, id.id, m_langId);
}

std::string ExpandableViewController::Text(const xcask::strings::StringId& id,
                                           std::initializer_list<long> numbers) const {
  return xcask::FormatText(Text(id), id.english, numbers);
}
