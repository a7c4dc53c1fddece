#include "controllers/TransInfoController.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "lang/TextFormat.h"

namespace {

constexpr const char* kBoldSuffix = "black";

// Drops a UTF-8 character cut off at the end of a text.
void DropCutCharacter(std::string& text) {
  std::size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (text.size() - (start - 1) < need) text.erase(start - 1);
}

}  // namespace

TransInfoController::TransInfoController(std::string warningFile) : warningFile_(std::move(warningFile)) {}

void TransInfoController::Promptlet(const std::string& transactionText, int64_t languageId) {
  // Text that is not UTF-8 shows no lines.
  m_strTransInfo = xcask::IsValidUtf8(transactionText) ? transactionText : std::string();
  setLanguageId(languageId);
  m_warnFontSize = m_infoFontSize = languageId == 2052 ? 12.0 : 13.0;
  setWarnMsg();
}

void TransInfoController::setWarnMsg() {
  std::string read;
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(warningFile_.c_str(), "rb"), std::fclose);
  if (file) {
    // At most kMaxWarningBytes, whatever the file's size; the text ends at a zero byte.
    char buffer[kMaxWarningBytes + 1] = {};
    const std::size_t got = std::fread(buffer, 1, kMaxWarningBytes, file.get());
    read.assign(buffer, got);
    read = read.substr(0, read.find('\0'));
    if (got == kMaxWarningBytes) DropCutCharacter(read);
  }
  m_strWarnMsg = xcask::IsValidUtf8(read) ? read : std::string();
  warningText_ = m_strWarnMsg.empty() ? Text(xcask::strings::kTransWarning) : m_strWarnMsg;
  title_ = Text(xcask::strings::kTransInfoTitle);
}

std::vector<TransInfoController::Line> TransInfoController::Lines() const {
  std::vector<Line> lines;
  std::size_t from = 0;
  while (from < m_strTransInfo.size()) {
    std::size_t end = m_strTransInfo.find('\n', from);
    if (end == std::string::npos) end = m_strTransInfo.size();
    std::string text = m_strTransInfo.substr(from, end - from);
    from = end + 1;
    Line line;
    const std::size_t suffix = std::string(kBoldSuffix).size();
    if (text.size() >= suffix && text.compare(text.size() - suffix, suffix, kBoldSuffix) == 0) {
      line.bold = true;
      text.erase(text.size() - suffix);
    }
    const std::size_t colon = text.find(':');
    line.hasColon = colon != std::string::npos;
    if (line.hasColon) {
      line.name = text.substr(0, colon);
      // The value is everything after the first ":", further colons and all (times,
      // references): the customer checks every character of it.
      line.value = text.substr(colon + 1);
    } else {
      // A line without a name: shown as a name of its own, without a colon.
      line.name = text;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

int TransInfoController::RowHeight(const Line& line, const TextMeasurer& measurer) const {
  const int name = measurer.WrappedHeight(NameText(line), kColumnWidth, m_infoFontSize, line.bold, true);
  const int value = measurer.WrappedHeight(line.value, kColumnWidth, m_infoFontSize, line.bold, false);
  return std::max({kRowHeight, name, value});
}

int64_t TransInfoController::calNewHeight(const TextMeasurer& measurer) const {
  int64_t height = 0;
  for (const Line& line : Lines()) height += RowHeight(line, measurer) + kRowGap;
  return height;
}

TransInfoController::Layout TransInfoController::setScreenMsg(const TextMeasurer& measurer) const {
  Layout layout;
  layout.documentHeight = static_cast<int>(std::max<int64_t>(calNewHeight(measurer), kMinListHeight)) + kTopMargin;
  // The top of the next row.
  int top = layout.documentHeight - kTopMargin + kRowHeight;
  for (const Line& line : Lines()) {
    // Both labels of a row are as high as the taller one needs, growing down from the
    // row's top; the next row starts below them.
    const int height = RowHeight(line, measurer);
    const int bottom = top - height;
    for (int column = 0; column < 2; ++column) {
      Label label;
      label.isName = column == 0;
      label.bold = line.bold;
      label.text = label.isName ? NameText(line) : line.value;
      label.frame = {column * kColumnWidth, bottom, kColumnWidth, height};
      layout.labels.push_back(std::move(label));
    }
    top = bottom - kRowGap;
  }
  return layout;
}
