#pragma once

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "keyboard/PassValueDelegate.h"

// The on-screen keyboard of the PIN dialogs: ten digit and 26 letter positions whose
// characters are shuffled at every showing and on request, 32 symbol keys in fixed
// places, and backspace, caps lock and new-layout keys. Each key hands one character to
// the delegate. The shuffle draws from the keyboard's own generator, seeded once from
// the system's random source: no two layouts follow from the clock, and the C library's
// rand() is left alone.
class SoftKeyboardViewController {
 public:
  static constexpr int kDigitKeys = 10;
  static constexpr int kLetterKeys = 26;
  static constexpr int kSymbolKeys = 32;
  // The character of each symbol key, in the order of the keys.
  static constexpr std::array<char, kSymbolKeys> kSymbols = {
      '!', '"', '#', '$', '%', '&', '\'', '(', ')', '*', '+', ',', '-', '.', '/', ':',
      ';', '<', '=', '>', '?', '@', '[',  '\\', ']', '^', '_', '`', '{', '|', '}', '~'};
  // What okBtnClicked sends.
  static constexpr const char* kOkButtonText = "0000";

  SoftKeyboardViewController();

  void setDelegate(PassValueDelegate* delegate) { _delegate = delegate; }
  PassValueDelegate* delegate() const { return _delegate; }
  // Called whenever the key titles change (new layout, caps lock).
  void setTitlesChanged(std::function<void()> listener) { titlesChanged_ = std::move(listener); }
  // Called after every key that reaches the delegate.
  void setCountDidChange(std::function<void()> listener) { countDidChange_ = std::move(listener); }

  // When the panel's layout is loaded: caps lock off, a fresh layout.
  void awakeFromNib();
  void genRandomkeyboard();
  void initNumberKeys();
  void initAlphabetKeys();
  void setNumberKeys();
  void setAlphabetKeys();

  std::string getNumberKey(int position) const;
  // The letter at a position, upper case while caps lock is on.
  std::string getAlphabetKey(int position) const;
  void setShift(bool on) { m_bShift = on; }
  bool getShift() const { return m_bShift; }
  bool isInputLimited(long) const { return false; }

  // Key actions.
  void NumberKey(int position);
  void AlphabetKey(int position);
  void SymbolKey(int index);
  void Backspace();
  void CapsLk();
  void Random();
  void okBtnClicked();

  const std::vector<std::string>& _numberKeys() const { return numberKeys_; }
  const std::vector<std::string>& _alphabetKeys() const { return alphabetKeys_; }
  // A layout given from outside: position i carries entry i. The keys show it at once, so
  // that a key always sends what it shows; the next shuffle replaces it. A list that is
  // not one of each digit (or each lowercase letter) is refused and the layout stays.
  bool set_numberKeys(std::vector<std::string> keys);
  bool set_alphabetKeys(std::vector<std::string> keys);

 private:
  std::vector<std::string> Shuffle(const std::string& ordered);
  void Send(const std::string& text);

  bool m_bShift = false;
  std::vector<std::string> numberKeys_;
  std::vector<std::string> alphabetKeys_;
  PassValueDelegate* _delegate = nullptr;
  std::mt19937 generator_;
  std::function<void()> titlesChanged_;
  std::function<void()> countDidChange_;
};
