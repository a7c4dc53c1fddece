#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controllers/ExpandableViewController.h"

// The transaction-details window: the lines of a transaction text ("name:value", one per
// line; a line ending in "black" is bold) as a two-column list of labels under a warning
// paragraph. It stays until the application closes it.
class TransInfoController : public ExpandableViewController {
 public:
  // How high the label of a text is drawn at a width: its lines as they wrap there at the
  // label's font (words whole where they fit), in points.
  class TextMeasurer {
   public:
    virtual ~TextMeasurer() = default;
    virtual int WrappedHeight(const std::string& text, int width, double pointSize, bool bold, bool isName) const = 0;
  };

  // One label of the list. The frame is in the list's coordinates: origin at the bottom
  // left, y growing upwards.
  struct Label {
    std::string text;
    Frame frame;
    bool bold = false;
    bool isName = false;  // names are right-aligned, values break at any character
  };

  struct Layout {
    int documentHeight = 0;
    std::vector<Label> labels;
  };

  static constexpr int kColumnWidth = 220;
  // A row is at least this high; rows stand kRowGap apart.
  static constexpr int kRowHeight = 20;
  static constexpr int kRowGap = 5;
  static constexpr int kMinListHeight = 273;
  static constexpr int kTopMargin = 50;
  // The warning file is read up to this many bytes.
  static constexpr std::size_t kMaxWarningBytes = 1023;

  // warningFile: the optional file whose text replaces the built-in warning.
  explicit TransInfoController(std::string warningFile = resourcePath("warningMsg.txt"));

  void Promptlet(const std::string& transactionText, int64_t languageId);
  // Reads the warning file again: its text, or the built-in warning (text 30005).
  void setWarnMsg();
  // The height of the rows, each as high as its taller label wraps, with the gaps.
  int64_t calNewHeight(const TextMeasurer& measurer) const;
  Layout setScreenMsg(const TextMeasurer& measurer) const;

  const std::string& title() const { return title_; }
  const std::string& warningText() const { return warningText_; }
  double warnFontSize() const { return m_warnFontSize; }
  double infoFontSize() const { return m_infoFontSize; }

 private:
  struct Line {
    std::string name;
    std::string value;
    bool bold = false;
    bool hasColon = false;
  };
  std::vector<Line> Lines() const;
  // The texts of a line's two labels.
  static std::string NameText(const Line& line) { return line.hasColon ? line.name + ":" : line.name; }
  // The height of a line's row.
  int RowHeight(const Line& line, const TextMeasurer& measurer) const;

  std::string m_strTransInfo;
  std::string m_strWarnMsg;
  std::string warningFile_;
  std::string warningText_;
  std::string title_;
  double m_warnFontSize = 13.0;
  double m_infoFontSize = 13.0;
};
