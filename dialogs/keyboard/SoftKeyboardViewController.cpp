/*
 * Keeps a shuffled digit layout and a shuffled letter layout and turns key positions into text for
 * the delegate. A digit, letter or symbol key looks up its character and goes through Send, while
 * backspace and OK call the delegate directly. Shuffling, a layout given from outside and caps
 * lock end in titlesChanged_, so that the view can redraw what the keys will send.
 */
#include "keyboard/SoftKeyboardViewController.h"

namespace {

std::mt19937 SeededGenerator() {
  std::random_device source;
  // Eight draws are mixed into the generator's whole state, where a single one would allow only as
  // many layouts as one seed has values.
  std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
  return std::mt19937(seed);
}

// Whether keys are the characters of `ordered`, one each, in any order.
bool IsArrangementOf(const std::vector<std::string>& keys, std::string ordered) {
  if (keys.size() != ordered.size()) return false;
  for (const std::string& key : keys) {
    const std::size_t at = key.size() == 1 ? ordered.find(key[0]) : std::string::npos;
    if (at == std::string::npos) return false;
    // Each character found is used up, so a repeated key fails: with "1" given twice, the second
    // search finds nothing.
    ordered.erase(at, 1);
  }
  return true;
}

constexpr const char* kDigits = "0123456789";
constexpr const char* kLetters = "abcdefghijklmnopqrstuvwxyz";

}  // namespace

SoftKeyboardViewController::SoftKeyboardViewController() : generator_(SeededGenerator()) { awakeFromNib(); }

// The constructor runs this before a listener can be set, so the first layout is made without a
// notification.
void SoftKeyboardViewController::awakeFromNib() {
  m_bShift = false;
  genRandomkeyboard();
}

// Both layouts are replaced before the first notification, so a listener does not see a new digit
// row beside old letters. It is called twice, once for each setter.
void SoftKeyboardViewController::genRandomkeyboard() {
  initNumberKeys();
  initAlphabetKeys();
  setNumberKeys();
  setAlphabetKeys();
}

std::vector<std::string> SoftKeyboardViewController::Shuffle(const std::string& ordered) {
  std::string left = ordered;
  std::vector<std::string> keys;
  while (!left.empty()) {
    // Both bounds are included, hence size - 1. Drawing index 2 from "0123" takes "2" and leaves
    // "013" for the next round.
    std::uniform_int_distribution<std::size_t> pick(0, left.size() - 1);
    const std::size_t index = pick(generator_);
    keys.emplace_back(1, left[index]);
    left.erase(index, 1);
  }
  return keys;
}

void SoftKeyboardViewController::initNumberKeys() { numberKeys_ = Shuffle(kDigits); }

void SoftKeyboardViewController::initAlphabetKeys() { alphabetKeys_ = Shuffle(kLetters); }

bool SoftKeyboardViewController::set_numberKeys(std::vector<std::string> keys) {
  if (!IsArrangementOf(keys, kDigits)) return false;
  numberKeys_ = std::move(keys);
  setNumberKeys();
  return true;
}

bool SoftKeyboardViewController::set_alphabetKeys(std::vector<std::string> keys) {
  if (!IsArrangementOf(keys, kLetters)) return false;
  alphabetKeys_ = std::move(keys);
  setAlphabetKeys();
  return true;
}

void SoftKeyboardViewController::setNumberKeys() {
  if (titlesChanged_) titlesChanged_();
}

void SoftKeyboardViewController::setAlphabetKeys() {
  if (titlesChanged_) titlesChanged_();
}

// A position outside the layout gives an empty text, which Send drops.
std::string SoftKeyboardViewController::getNumberKey(int position) const {
  if (position < 0 || position >= static_cast<int>(numberKeys_.size())) return {};
  return numberKeys_[position];
}

std::string SoftKeyboardViewController::getAlphabetKey(int position) const {
  if (position < 0 || position >= static_cast<int>(alphabetKeys_.size())) return {};
  const char letter = alphabetKeys_[position][0];
  // In ASCII a capital lies 32 below its small letter: 'a' is 97, 'A' is 65. This relies on the
  // stored layout being lowercase, which set_alphabetKeys checks.
  return std::string(1, m_bShift ? static_cast<char>(letter - 32) : letter);
}

void SoftKeyboardViewController::Send(const std::string& text) {
  if (text.empty() || isInputLimited(1)) return;
  // The delegate gets the text before countDidChange_ runs, so the listener can count the new
  // character.
  if (_delegate != nullptr) _delegate->passValue(text);
  if (countDidChange_) countDidChange_();
}

void SoftKeyboardViewController::NumberKey(int position) { Send(getNumberKey(position)); }

void SoftKeyboardViewController::AlphabetKey(int position) { Send(getAlphabetKey(position)); }

void SoftKeyboardViewController::SymbolKey(int index) {
  if (index < 0 || index >= kSymbolKeys) return;
  Send(std::string(1, kSymbols[index]));
}

void SoftKeyboardViewController::Backspace() {
  if (_delegate != nullptr) _delegate->backspaceLastInput();
  if (countDidChange_) countDidChange_();
}

// The stored letters stay lowercase and keep their positions; only getAlphabetKey's answer
// changes. setShift alone does not notify, hence the second call.
void SoftKeyboardViewController::CapsLk() {
  setShift(!m_bShift);
  setAlphabetKeys();
}

void SoftKeyboardViewController::Random() { genRandomkeyboard(); }

// Sends its text in one piece and does not run countDidChange_.
void SoftKeyboardViewController::okBtnClicked() {
  if (_delegate != nullptr) _delegate->passValue(kOkButtonText);
}
