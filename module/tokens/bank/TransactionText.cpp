#include "tokens/bank/TransactionText.h"

#include <tinyxml.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// Index just past the first `end` at or after `from`; npos when there is none.
size_t SkipPast(std::string_view xml, size_t from, std::string_view end) {
  const size_t at = xml.find(end, from);
  return at == std::string_view::npos ? at : at + end.size();
}

// Index of the '>' that ends the tag starting at `from`, past quoted attribute values.
size_t TagEnd(std::string_view xml, size_t from) {
  char quote = 0;
  for (size_t i = from; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether elements nest deeper than the limit. The parser descends once per level, so
// a text of nothing but opening tags would otherwise run it out of stack. Comments,
// CDATA sections, declarations and processing instructions open no level; a text the
// count misreads is malformed and refused by the parser anyway.
bool NestsDeeperThan(std::string_view xml, size_t limit) {
  size_t depth = 0;
  size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      i = SkipPast(xml, i, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = SkipPast(xml, i, "]]>");
    } else if (rest.starts_with("<?")) {
      i = SkipPast(xml, i, "?>");
    } else if (rest.starts_with("<!")) {
      i = SkipPast(xml, i, ">");
    } else if (rest.starts_with("</")) {
      depth -= depth > 0 ? 1 : 0;
      i = SkipPast(xml, i, ">");
    } else {
      const size_t end = TagEnd(xml, i + 1);
      if (end == std::string_view::npos) return false;
      if (xml[end - 1] != '/' && ++depth > limit) return true;
      i = end + 1;
    }
    if (i == std::string_view::npos) return false;
  }
  return false;
}

// Whether every character is whole UTF-8: a lead byte (C2 to F4) followed by as many
// continuation bytes as it announces. The parser steps over a character by the length
// its lead byte announces, so one cut off at the end would take it past the text.
bool IsWholeUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    } else if (lead >= 0x80) {
      return false;
    }
    if (length > text.size() - i) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

int TransactionText::IsTransactionText(int formatType, const unsigned char* message, size_t length) {
  if (formatType != kDisplayFormat && formatType != kSignDataFormat) return 0;
  if (message == nullptr || length == 0 || length > kMaxLength) return 0;
  // The parser wants a terminated text: it gets a copy of exactly the bytes given.
  const std::string text(reinterpret_cast<const char*>(message), length);
  // The parser stops at a zero byte: a text with one inside would be judged by its start
  // while the token is shown and signs all of it.
  if (text.find('\0') != std::string::npos) return 0;
  if (!IsWholeUtf8(text)) return 0;
  if (NestsDeeperThan(text, kMaxDepth)) return 0;

  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error()) return 0;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr) return 0;
  if (formatType == kSignDataFormat) return root->ValueStr() == "SignData" ? 1 : 0;
  if (root->ValueStr() != "T") return 0;
  return root->FirstChildElement("D") != nullptr ? 1 : 0;
}
