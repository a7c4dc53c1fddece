/*
 * Lays out the on-screen keys in five rows and passes each click to the controller by key
 * position, not by character. The controller decides what a position means and reports layout
 * changes through a callback, upon which the digit, letter and caps lock keys are brought up to
 * date. Symbol keys get their titles once.
 */
#include "views/SoftKeyboardView.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "views/CustomCursorButton.h"

namespace {

constexpr int kLettersPerRow = 13;
constexpr int kSymbolsPerRow = 16;

}  // namespace

SoftKeyboardView::SoftKeyboardView(SoftKeyboardViewController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* rows = new QVBoxLayout(this);
  rows->setContentsMargins(6, 4, 6, 4);
  rows->setSpacing(2);
  QHBoxLayout* row[5];
  for (auto*& r : row) {
    r = new QHBoxLayout;
    r->setSpacing(2);
    rows->addLayout(r);
  }
  for (int i = 0; i < SoftKeyboardViewController::kDigitKeys; ++i) {
    digitKeys_.push_back(AddKey(row[0], [this, i] { controller_.NumberKey(i); }));
  }
  backspace_ = AddKey(row[0], [this] { controller_.Backspace(); });
  backspace_->setTitle(QString::fromUtf8("\u2190"));
  backspace_->setMinimumWidth(48);
  for (int i = 0; i < SoftKeyboardViewController::kLetterKeys; ++i) {
    // Letters 0 to 12 fall in row 1 and 13 to 25 in row 2. Symbols split the same way at 16, over
    // rows 3 and 4.
    letterKeys_.push_back(AddKey(row[1 + i / kLettersPerRow], [this, i] { controller_.AlphabetKey(i); }));
  }
  for (int i = 0; i < SoftKeyboardViewController::kSymbolKeys; ++i) {
    symbolKeys_.push_back(AddKey(row[3 + i / kSymbolsPerRow], [this, i] { controller_.SymbolKey(i); }));
    symbolKeys_.back()->setTitle(QString(QChar(SoftKeyboardViewController::kSymbols[i])));
  }
  capsLock_ = AddKey(row[1], [this] { controller_.CapsLk(); });
  capsLock_->setTitle("Caps");
  capsLock_->setCheckable(true);
  capsLock_->setMinimumWidth(48);
  random_ = AddKey(row[2], [this] { controller_.Random(); });
  random_->setTitle(QString::fromUtf8("\u21bb"));
  random_->setMinimumWidth(48);
  // Set after all keys exist, because setKeyTitles() indexes the key lists and uses the caps lock
  // key.
  controller_.setTitlesChanged([this] { setKeyTitles(); });
  setKeyTitles();
}

CustomCursorButton* SoftKeyboardView::AddKey(QLayout* row, std::function<void()> action) {
  auto* key = new CustomCursorButton(this);
  key->setMinimumWidth(22);
  key->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  connect(key, &QPushButton::clicked, this, [action] { action(); });
  row->addWidget(key);
  return key;
}

void SoftKeyboardView::setKeyTitles() {
  for (int i = 0; i < SoftKeyboardViewController::kDigitKeys; ++i) {
    digitKeys_[i]->setTitle(QString::fromStdString(controller_.getNumberKey(i)));
  }
  for (int i = 0; i < SoftKeyboardViewController::kLetterKeys; ++i) {
    letterKeys_[i]->setTitle(QString::fromStdString(controller_.getAlphabetKey(i)));
  }
  // A click toggles the checkable key by itself, so its state is set again from the controller.
  // setChecked() does not emit clicked, so this does not call CapsLk() again.
  capsLock_->setChecked(controller_.getShift());
}
