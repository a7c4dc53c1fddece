// Which messages the bank token receives whole as a transaction text: the root element
// and its "D" element decide, exactly the bytes given are read, and neither a long nor a
// deeply nested message reaches the parser.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tokens/bank/TransactionText.h"

namespace {

constexpr int kDisplay = TransactionText::kDisplayFormat;
constexpr int kSignData = TransactionText::kSignDataFormat;

// Exactly the bytes of the text in a buffer of their own size: a read past the length
// is a heap overflow that the sanitizer build reports.
int Check(int format, const std::string& text, size_t length) {
  std::unique_ptr<unsigned char[]> exact(new unsigned char[length > 0 ? length : 1]);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), exact.get());
  return TransactionText::IsTransactionText(format, exact.get(), length);
}
int Check(int format, const std::string& text) { return Check(format, text, text.size()); }

std::string Nested(size_t levels) {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    open += "<a>";
    close += "</a>";
  }
  return "<T><D>" + open + close + "</D></T>";
}

TEST(TransactionText, TheRootAndItsDisplayElementDecide) {
  const std::string line = "<M><k>Payee</k><v>ACME Ltd</v></M>";
  struct Case {
    const char* what;
    int format;
    std::string text;
    int expected;
  };
  const Case cases[] = {
      {"declaration, root T, one line", kDisplay, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D>" + line + "</D></T>", 1},
      {"no declaration", kDisplay, "<T><D>" + line + line + "</D></T>", 1},
      {"D without lines", kDisplay, "<T><D/></T>", 1},
      {"attributes, comments, CDATA and other elements", kDisplay,
       "<!-- pay --><T v=\"2\" note='a > b'><X/><D k=\"/>\"><![CDATA[<not/>]]><M><k>a</k></M></D></T>", 1},
      {"UTF-8 text", kDisplay, "<T><D><M><k>收款人</k><v>张三</v></M></D></T>", 1},
      {"T without D", kDisplay, "<T><M><k>a</k><v>b</v></M></T>", 0},
      {"D below another element", kDisplay, "<T><X><D/></X></T>", 0},
      {"lower-case root", kDisplay, "<t><D/></t>", 0},
      {"root SignData asked as format 1", kDisplay, "<SignData><D/></SignData>", 0},
      {"other root", kDisplay, "<Transaction><D/></Transaction>", 0},
      {"declaration only", kDisplay, "<?xml version=\"1.0\"?>", 0},
      {"comment only", kDisplay, "<!-- <T><D/></T> -->", 0},
      {"malformed", kDisplay, "<T><D></T>", 0},
      {"plain text", kDisplay, "Pay 100.00 to 12-3456", 0},
      {"a SHA-1 digest", kDisplay, std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20), 0},
      {"SignData as format 2", kSignData, "<SignData><Fields><F name=\"a\">1</F></Fields></SignData>", 1},
      {"SignData without children", kSignData, "<SignData/>", 1},
      {"T as format 2", kSignData, "<T><D/></T>", 0},
      {"unknown format", 3, "<T><D/></T>", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Check(c.format, c.text), c.expected);
  }
  EXPECT_EQ(TransactionText::IsTransactionText(kDisplay, nullptr, 10), 0);
  EXPECT_EQ(Check(kDisplay, "", 0), 0);
}

TEST(TransactionText, OnlyTheGivenBytesAreRead) {
  const std::string whole = "<T><D/></T>";
  EXPECT_EQ(Check(kDisplay, whole + "trailing bytes of the caller's buffer", whole.size()), 1);
  // The rest of the buffer would complete the document; it is never looked at.
  EXPECT_EQ(Check(kDisplay, whole, whole.size() - 4), 0);
  // A zero byte inside: the bytes before it form a document, but the token would show and
  // sign all of them.
  const std::string hidden = "<T><D><M><k>Payee</k><v>ACME Ltd</v></M></D></T>";
  const struct {
    const char* what;
    int format;
    std::string text;
  } zeroes[] = {
      {"after the document", kDisplay, hidden + std::string("\0<M><k>Amount</k><v>9999999.00</v></M>", 38)},
      {"at the very end", kDisplay, hidden + std::string(1, '\0')},
      {"inside a value", kDisplay, "<T><D><M><k>Payee</k><v>ACME" + std::string(1, '\0') + " Ltd</v></M></D></T>"},
      {"after a SignData document", kSignData, "<SignData/>" + std::string("\0trailing", 9)},
  };
  for (const auto& c : zeroes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Check(c.format, c.text), 0);
  }
}

TEST(TransactionText, OnlyWholeUtf8IsParsed) {
  // The parser steps over a character by its lead byte: one cut off at the end of the
  // message would take it past the bytes given.
  const std::string payee = "<T><D><M><k>收款人</k><v>";
  const std::string close = "</v></M></D></T>";
  const std::string cut = "\xE6\x94";  // the first two of the three bytes of 收
  struct Case {
    const char* what;
    std::string text;
    int expected;
  };
  const Case cases[] = {
      {"whole characters of two, three and four bytes", payee + "Ä张三\xF0\x9F\x92\xB6" + close, 1},
      {"a three-byte character cut at the end", "<T><D><M><k>" + cut, 0},
      {"a lead byte last", "<?><T8D><M><k>\xE6<%<Ss><D\xF8><M><k>\xE6", 0},
      {"a cut character inside", payee + cut + close, 0},
      {"Latin-1 bytes", payee + "M\xFCller" + close, 0},
      {"a continuation byte alone", payee + "\x80" + close, 0},
      {"an overlong form", payee + "\xC0\xBC" + close, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Check(kDisplay, c.text), c.expected);
  }
}

TEST(TransactionText, LongAndDeeplyNestedMessagesAreSignedByTheirHash) {
  // The parser sees T and D and 62 levels below them, not one more.
  EXPECT_EQ(Check(kDisplay, Nested(TransactionText::kMaxDepth - 2)), 1);
  EXPECT_EQ(Check(kDisplay, Nested(TransactionText::kMaxDepth - 1)), 0);
  // Far deeper than a parser's stack allows, within the length limit.
  std::string deep = "<T><D>";
  while (deep.size() + 3 < TransactionText::kMaxLength) deep += "<a>";
  EXPECT_EQ(Check(kDisplay, deep), 0);

  std::string longest = "<T><D><M><k>memo</k><v>";
  const std::string tail = "</v></M></D></T>";
  longest += std::string(TransactionText::kMaxLength - longest.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(longest.size(), TransactionText::kMaxLength);
  EXPECT_EQ(Check(kDisplay, longest), 1);
  longest.insert(30, "x");
  EXPECT_EQ(Check(kDisplay, longest), 0);
}

}  // namespace
