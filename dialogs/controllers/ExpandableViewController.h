#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "controllers/ExpandableWindow.h"
#include "keyboard/SoftKeyboardViewController.h"
#include "lang/StringTable.h"

// An optional controller of a window's layout that tells whether a stock transaction is
// selected.
class TransactionSelection {
 public:
  virtual ~TransactionSelection() = default;
  // "selection.stockTransaction": nullopt when the value is not a truth value.
  virtual std::optional<bool> stockTransaction() const = 0;
};

// The common base of the dialog window controllers: the soft-keyboard panel, which grows
// the window at its bottom edge (its top edge stays; a window near the screen's bottom is
// first moved up), the text lookup by id in the language files, and the dialog's result.
class ExpandableViewController {
 public:
  // The panel's height when its layout gives it none.
  static constexpr int kDefaultPanelHeight = 160;
  // Results of the PIN dialogs.
  static constexpr int64_t kResultDone = 0;
  static constexpr int64_t kResultCancelled = 15;

  ExpandableViewController();
  virtual ~ExpandableViewController();
  ExpandableViewController(const ExpandableViewController&) = delete;
  ExpandableViewController& operator=(const ExpandableViewController&) = delete;

  // The window, once its view exists.
  void setWindow(ExpandableWindow* window) { window_ = window; }
  // The PIN dialogs give themselves a keyboard whose panel is panelHeight high (0: none
  // given).
  void createKeyboard(PassValueDelegate* delegate, int panelHeight = 0);
  SoftKeyboardViewController* keyboard() const { return m_keyboardViewController.get(); }
  int panelHeight() const { return panelHeight_; }

  // The soft-keyboard switch was set on or off.
  void showKeyBoard(bool on);
  // Hides the panel if the switch is on.
  void closeSafeKB();
  // The switch logic without a new keyboard layout.
  void disclosureToggle(bool on);
  void updateView();
  bool switchOn() const { return m_key; }
  // The layout's transaction controller, if it has one (not owned).
  void setTransactionController(const TransactionSelection* controller) { _transactionController = controller; }
  // Whether the transaction controller has a stock transaction selected; false without one
  // or when its answer is not a truth value.
  bool showingStockTransaction() const;
  bool expanded() const { return _expanded; }

  // The text of id for the language, from the language files, or builtIn. A text that is
  // not well-formed UTF-8 gives builtIn as well.
  static std::string setStringValueforKey(const std::string& builtIn, int id, int64_t languageId);
  std::string Text(const xcask::strings::StringId& id) const;
  // The text with its %d placeholders filled (the built-in text's placeholders rule).
  std::string Text(const xcask::strings::StringId& id, std::initializer_list<long> numbers) const;

  // A window title from a message: its first line, without the comma that leads on to the
  // next line.
  static std::string titleFromMessage(const std::string& message);

  // The token the window acts on, by its label: padding blanks and control characters
  // dropped; a label that is not UTF-8, or blank, names nothing.
  void setTokenName(const std::string& label);
  const std::string& tokenName() const { return tokenName_; }
  // The window's title: the dialog's own, followed by the token's name when it has one.
  std::string windowTitle(const std::string& title) const;

  // A file of the framework's resources (images, texts).
  static std::string resourcePath(const std::string& name);

  int64_t languageId() const { return m_langId; }
  void setLanguageId(int64_t languageId) { m_langId = languageId; }
  int64_t lastErr() const { return m_lastErr; }

 protected:
  ExpandableWindow* window() const { return window_; }
  int64_t m_lastErr = kResultDone;
  int64_t m_langId = 0;

 private:
  std::unique_ptr<SoftKeyboardViewController> m_keyboardViewController;
  ExpandableWindow* window_ = nullptr;
  const TransactionSelection* _transactionController = nullptr;
  int panelHeight_ = 0;
  std::string tokenName_;
  bool m_key = false;
  bool _expanded = false;
  bool panelIsCurrent_ = false;  // _currentView: the panel, or none
};
