#include "views/WrapMarks.h"

#include <QStringList>
#include <vector>

namespace {

// A piece of the text: a run of blanks, a number, or anything else.
enum class Kind { kBlank, kNumber, kOther };

struct Atom {
  QString text;
  Kind kind;
  int word;  // the run of non-blanks it belongs to; -1 for blanks
};

// Digits, and the stars of a masked account number ("6217 **** **** 5678").
bool HasDigit(const QString& text) {
  for (const QChar c : text) {
    if ((c >= u'0' && c <= u'9') || c == u'*') return true;
  }
  return false;
}

std::vector<Atom> Atoms(const QString& text) {
  std::vector<Atom> atoms;
  int word = -1;
  bool inWord = false;
  for (qsizetype at = 0; at < text.size();) {
    qsizetype end = at;
    Kind kind = Kind::kBlank;
    if (text[at].isSpace()) {
      while (end < text.size() && text[end].isSpace()) ++end;
      inWord = false;
    } else {
      if (!inWord) ++word;
      inWord = true;
      const bool number = WrapMarks::IsNumberCharacter(text[at]);
      while (end < text.size() && !text[end].isSpace() && WrapMarks::IsNumberCharacter(text[end]) == number) ++end;
      kind = number && HasDigit(text.mid(at, end - at)) ? Kind::kNumber : Kind::kOther;
    }
    atoms.push_back({text.mid(at, end - at), kind, kind == Kind::kBlank ? -1 : word});
    at = end;
  }
  return atoms;
}

// The characters of a piece, glue not counted.
qsizetype Characters(const QString& piece) { return piece.size() - piece.count(WrapMarks::kGlue); }

// A break between any two characters (never inside a surrogate pair).
QString BreakAnywhere(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (i > 0 && !text[i].isLowSurrogate()) out += WrapMarks::kBreak;
    out += text[i];
  }
  return out;
}

// A break between any two characters of a number piece, except within kMinPiece of its
// ends and next to its glue.
QString BreakInside(const QString& piece) {
  QString out;
  const qsizetype n = piece.size();
  for (qsizetype i = 0; i < n; ++i) {
    const bool allowed = i >= WrapMarks::kMinPiece && i <= n - WrapMarks::kMinPiece && piece[i] != WrapMarks::kGlue &&
                         piece[i - 1] != WrapMarks::kGlue;
    if (allowed) out += WrapMarks::kBreak;
    out += piece[i];
  }
  return out;
}

// One number: its groups, as they stood separated by single blanks.
QString MarkNumber(const QStringList& groups, const WrapMarks::Measure& width, int lineWidth) {
  if (width(groups.join(u' ')) <= lineWidth) return groups.join(WrapMarks::kGlue);
  // Wider than a line: it breaks between groups, a short group staying with its neighbour.
  QStringList pieces;
  for (const QString& group : groups) {
    if (!pieces.isEmpty() && (Characters(group) < WrapMarks::kMinPiece ||
                              Characters(pieces.back()) < WrapMarks::kMinPiece)) {
      pieces.back() += WrapMarks::kGlue + group;
    } else {
      pieces.append(group);
    }
  }
  for (QString& piece : pieces) {
    if (width(QString(piece).replace(WrapMarks::kGlue, u' ')) > lineWidth) piece = BreakInside(piece);
  }
  return pieces.join(u' ');
}

}  // namespace

bool WrapMarks::IsNumberCharacter(QChar c) {
  const char16_t u = c.unicode();
  if ((u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z')) return true;
  for (const char16_t joiner : u".,:-/*#+_") {
    if (joiner != 0 && u == joiner) return true;
  }
  return false;
}

QString WrapMarks::Mark(const QString& text, const Measure& width, int lineWidth) {
  const std::vector<Atom> atoms = Atoms(text);
  // The words wider than a line: they may break inside.
  std::vector<QString> words;
  for (const Atom& a : atoms) {
    if (a.word < 0) continue;
    if (a.word >= static_cast<int>(words.size())) words.resize(a.word + 1);
    words[a.word] += a.text;
  }
  std::vector<bool> overlong;
  for (const QString& w : words) overlong.push_back(width(w) > lineWidth);

  QString out;
  for (std::size_t i = 0; i < atoms.size();) {
    const Atom& a = atoms[i];
    if (a.word >= 0 && i > 0 && atoms[i - 1].word == a.word && overlong[a.word]) out += kBreak;
    if (a.kind == Kind::kNumber) {
      // The number goes on through single blanks to the next group.
      QStringList groups{a.text};
      std::size_t last = i;
      while (last + 2 < atoms.size() && atoms[last + 1].text == u" " && atoms[last + 2].kind == Kind::kNumber) {
        groups.append(atoms[last + 2].text);
        last += 2;
      }
      out += MarkNumber(groups, width, lineWidth);
      i = last + 1;
      continue;
    }
    out += a.kind == Kind::kOther && overlong[a.word] ? BreakAnywhere(a.text) : a.text;
    ++i;
  }
  return out;
}
