// The soft keyboard: shuffled layouts, what each key sends, caps lock, and the shuffle's
// own generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "keyboard/SoftKeyboardViewController.h"

namespace {

// Records what the keyboard sends, as a dialog would receive it.
struct Typed : PassValueDelegate {
  void passValue(const std::string& text) override { input.push_back(text); }
  void backspaceLastInput() override { input.push_back("<bs>"); }
  std::vector<std::string> input;
};

std::string Joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += k;
  return out;
}

TEST(SoftKeyboard, EveryLayoutIsAPermutation) {
  SoftKeyboardViewController keyboard;
  std::set<std::string> layouts;
  for (int round = 0; round < 200; ++round) {
    keyboard.genRandomkeyboard();
    std::string digits = Joined(keyboard._numberKeys());
    std::string letters = Joined(keyboard._alphabetKeys());
    layouts.insert(digits + letters);
    std::sort(digits.begin(), digits.end());
    std::sort(letters.begin(), letters.end());
    ASSERT_EQ(digits, "0123456789");
    ASSERT_EQ(letters, "abcdefghijklmnopqrstuvwxyz");
  }
  // Layouts asked for in quick succession differ: nothing follows from the clock.
  EXPECT_GT(layouts.size(), 190u);
}

TEST(SoftKeyboard, KeysSendWhatTheyShow) {
  SoftKeyboardViewController keyboard;
  Typed typed;
  keyboard.setDelegate(&typed);
  int changes = 0;
  keyboard.setCountDidChange([&] { ++changes; });
  keyboard.NumberKey(3);
  keyboard.AlphabetKey(25);
  keyboard.CapsLk();
  const std::vector<std::string> layout = keyboard._alphabetKeys();
  keyboard.AlphabetKey(25);
  keyboard.NumberKey(3);
  keyboard.CapsLk();
  keyboard.AlphabetKey(0);
  keyboard.Backspace();
  keyboard.NumberKey(10);  // no such position: nothing is sent
  EXPECT_EQ(keyboard._alphabetKeys(), layout);  // caps lock re-titles without a shuffle
  const std::string digit = keyboard.getNumberKey(3);
  const std::string last = keyboard._alphabetKeys()[25];
  const std::string upper(1, static_cast<char>(last[0] - 32));
  const std::vector<std::string> expected = {digit, last, upper, digit, keyboard._alphabetKeys()[0], "<bs>"};
  EXPECT_EQ(typed.input, expected);
  EXPECT_EQ(changes, 6);
}

TEST(SoftKeyboard, SymbolKeysSendTheirFixedCharacters) {
  SoftKeyboardViewController keyboard;
  Typed typed;
  keyboard.setDelegate(&typed);
  keyboard.CapsLk();  // changes nothing for symbols
  std::string sent;
  for (int i = 0; i < SoftKeyboardViewController::kSymbolKeys; ++i) keyboard.SymbolKey(i);
  for (const auto& s : typed.input) sent += s;
  // All printable ASCII that is neither letter, digit nor space, each once.
  std::string wanted;
  for (char c = '!'; c <= '~'; ++c) {
    if (!std::isalnum(static_cast<unsigned char>(c))) wanted += c;
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, wanted);
  EXPECT_EQ(typed.input.size(), 32u);
}

TEST(SoftKeyboard, LayoutLoadClearsCapsLockAndTitlesFollow) {
  SoftKeyboardViewController keyboard;
  int retitled = 0;
  keyboard.setTitlesChanged([&] { ++retitled; });
  keyboard.CapsLk();
  EXPECT_TRUE(keyboard.getShift());
  EXPECT_EQ(retitled, 1);
  keyboard.Random();
  EXPECT_TRUE(keyboard.getShift());  // a new layout keeps caps lock
  keyboard.awakeFromNib();
  EXPECT_FALSE(keyboard.getShift());
  EXPECT_GE(retitled, 3);
}

// A layout given from outside: the keys show it at once and send what they show, caps
// lock included; a list that is not one of each key is refused and the layout stays; the
// next shuffle replaces a given layout.
TEST(SoftKeyboard, GivenLayoutsAreShownAndSentUntilTheNextShuffle) {
  SoftKeyboardViewController keyboard;
  Typed typed;
  keyboard.setDelegate(&typed);
  int retitled = 0;
  keyboard.setTitlesChanged([&] { ++retitled; });
  const std::vector<std::string> digits = {"7", "3", "0", "9", "1", "5", "8", "2", "6", "4"};
  std::vector<std::string> letters;
  for (const char c : std::string("qwertyuiopasdfghjklzxcvbnm")) letters.emplace_back(1, c);
  ASSERT_TRUE(keyboard.set_numberKeys(digits));
  ASSERT_TRUE(keyboard.set_alphabetKeys(letters));
  EXPECT_EQ(retitled, 2);
  EXPECT_EQ(keyboard._numberKeys(), digits);
  EXPECT_EQ(keyboard.getNumberKey(0), "7");
  EXPECT_EQ(keyboard.getAlphabetKey(25), "m");
  keyboard.NumberKey(0);
  keyboard.AlphabetKey(0);
  keyboard.CapsLk();
  keyboard.AlphabetKey(1);
  EXPECT_EQ(typed.input, (std::vector<std::string>{"7", "q", "W"}));

  struct Refused {
    const char* what;
    std::vector<std::string> keys;
    bool digits;
  };
  const Refused refused[] = {
      {"a digit twice", {"7", "7", "0", "9", "1", "5", "8", "2", "6", "4"}, true},
      {"nine digits", {"7", "3", "0", "9", "1", "5", "8", "2", "6"}, true},
      {"two characters on a key", {"73", "0", "9", "1", "5", "8", "2", "6", "4", "x"}, true},
      {"a letter among the digits", {"a", "3", "0", "9", "1", "5", "8", "2", "6", "4"}, true},
      {"upper-case letters", std::vector<std::string>(26, "Q"), false},
      {"no letters", {}, false},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_FALSE(r.digits ? keyboard.set_numberKeys(r.keys) : keyboard.set_alphabetKeys(r.keys));
    EXPECT_EQ(keyboard._numberKeys(), digits);
    EXPECT_EQ(keyboard._alphabetKeys(), letters);
  }
  EXPECT_EQ(retitled, 3);  // caps lock only
  keyboard.Random();
  EXPECT_NE(keyboard._numberKeys(), digits);  // one chance in 3.6 million of the same
}

TEST(SoftKeyboard, ShufflingLeavesTheCLibraryGeneratorAlone) {
  std::srand(1234);
  const int first = std::rand();
  std::srand(1234);
  SoftKeyboardViewController keyboard;
  for (int i = 0; i < 5; ++i) keyboard.Random();
  EXPECT_EQ(std::rand(), first);
}

}  // namespace
