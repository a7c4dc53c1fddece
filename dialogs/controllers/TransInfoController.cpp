#include "controllers/TransInfoController.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "lang/TextFormat.h"

namespace {

constexpr const char* kBoldSuffix = "black";

// Rows of kRowHeight a text of width w needs in a column of the given width.
int GrownHeight(double width, int columnWidth) {
  return static_cast<int>(std::ceil(20.0 * width / columnWidth));
}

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
      // Text after a second ":" is not shown.
      line.value = text.substr(colon + 1, text.find(':', colon + 1) - colon - 1);
    } else {
      // A line without a name: shown as a name of its own, without a colon.
      line.name = text;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

int64_t TransInfoController::calNewHeight(const TextMeasurer& measurer) const {
  int64_t height = 0;
  for (const Line& line : Lines()) {
    int rows = 0;
    for (const std::string* part : {&line.name, &line.value}) {
      const double w = std::trunc(measurer.FittedWidth(*part, 0, false));
      rows = std::max(rows, w <= 200 ? kRowHeight : GrownHeight(w, 200));
    }
    height += rows + 5;
  }
  return height;
}

TransInfoController::Layout TransInfoController::setScreenMsg(const TextMeasurer& measurer) const {
  Layout layout;
  layout.documentHeight = static_cast<int>(std::max<int64_t>(calNewHeight(measurer), kMinListHeight)) + kTopMargin;
  int y = layout.documentHeight - kTopMargin;
  for (const Line& line : Lines()) {
    int nextY = y;
    for (int column = 0; column < 2; ++column) {
      Label label;
      label.isName = column == 0;
      label.bold = line.bold;
      label.text = label.isName ? (line.hasColon ? line.name + ":" : line.name) : line.value;
      const double w = std::trunc(measurer.FittedWidth(label.text, m_infoFontSize, line.bold));
      label.frame = {column * kColumnWidth, y, kColumnWidth, kRowHeight};
      if (w >= kColumnWidth + 1) {
        // Grows downwards from the row's top.
        const int h = GrownHeight(w, kColumnWidth);
        label.frame = {column * kColumnWidth, y - (h - kRowHeight), kColumnWidth, h};
      }
      nextY = std::min(nextY, label.frame.y);
      layout.labels.push_back(std::move(label));
    }
    y = nextY - kRowGap;
  }
  return layout;
}
