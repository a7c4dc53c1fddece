#pragma once

#include <QString>
#include <functional>

// Where the text of a transaction label may break when it wraps, marked in the text
// itself for Qt's line breaking. Words stay whole where they fit a line; a word wider
// than a line may break between any two of its characters. Numbers (account numbers,
// references, amounts, dates and times, in groups separated by single blanks) are read
// digit by digit against the token's display, so they are kept together:
//  - a number that fits a line is never broken, its groups move to the next line whole;
//  - a number wider than a line breaks only between its groups, and a group of one or
//    two characters stays with its neighbour;
//  - a single group wider than a line breaks inside, but never within three characters
//    of its ends.
// So no line ever holds just one or two characters of a number.
class WrapMarks {
 public:
  // A line may break here (zero width, drawn as nothing).
  static constexpr QChar kBreak{0x200B};
  // A blank the line must not break at.
  static constexpr QChar kGlue{0x00A0};
  // The fewest characters of a number that a line holds on its own.
  static constexpr int kMinPiece = 3;

  // The width in pixels of a text as the label's font draws it.
  using Measure = std::function<int(const QString&)>;

  // The text with its break and glue marks, for lines of lineWidth pixels.
  static QString Mark(const QString& text, const Measure& width, int lineWidth);
  // Whether a character belongs to a number: ASCII letters and digits, and what stands
  // between them in references, amounts, dates and times.
  static bool IsNumberCharacter(QChar c);
};
