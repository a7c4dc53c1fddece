/*
 * Keeps an INI file in memory as ordered vectors and edits it there; the disk is touched only by
 * Load and Save. Load passes the file line by line to ReadLine, which stores what it finds through
 * the same SetValue and AddSection that callers use. Access by name first becomes an index through
 * FindSection and FindKey, where -1 means not found, and the index-based methods check their
 * range, so a failed lookup can be handed on unchecked. Typed getters and setters convert to and
 * from the stored text.
 */
#include "platform/CIniFile.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 0x7F become where char is signed.
std::string Lowered(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// Skips the scanset of a "%[" conversion; p points just past the "[". Null when the set
// is not closed.
const char* SkipScanSet(const char* p) {
  // The order of these two steps counts: in "^]x]" the "^" goes first, then the "]" that is a
  // member, and the scan stops at the last "]".
  if (*p == '^') ++p;
  if (*p == ']') ++p;  // a leading "]" belongs to the set
  while (*p != '\0' && *p != ']') ++p;
  return *p == ']' ? p : nullptr;
}

// Checks that a scan format writes only within what its caller can have sized: every
// string conversion carries a width, nothing is positional or allocating, and no more than
// maxOutputs pointers are written.
bool ScanFormatIsBounded(const char* format, int maxOutputs) {
  // Counts the pointers the format would consume for writing; "%31s %d" gives 2, while "%*d" and
  // "%%" add nothing.
  int outputs = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    bool assigns = true;
    if (*p == '*') {
      assigns = false;
      ++p;
    }
    unsigned long width = 0;
    bool hasWidth = false;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      width = width * 10 + static_cast<unsigned long>(*p - '0');
      // Checked after each digit, so a long run of digits is refused before width can overflow.
      if (width > INT_MAX) return false;
      hasWidth = true;
      ++p;
    }
    // A "$" after the digits makes them an argument position, not a width, and "m" makes scanf
    // allocate the buffer itself.
    if (*p == '$' || *p == 'm') return false;
    if (hasWidth && width == 0) return false;
    while (*p == 'h' || *p == 'l' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'L' || *p == 'q') ++p;
    switch (*p) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
      // "%n" reads no input but still writes through a pointer, so it counts as an output. "%c"
      // without a width stores one character.
      case 'p': case 'n': case 'c': case 'C':
        break;
      case 's': case 'S':
        // A suppressed "%*s" stores nothing and therefore needs no width.
        if (assigns && !hasWidth) return false;
        break;
      case '[':
        if (assigns && !hasWidth) return false;
        // p is left on the closing "]", and the loop's own ++p then moves past it.
        p = SkipScanSet(p + 1);
        if (p == nullptr) return false;
        break;
      default:
        // Also reached when the format ends right after "%" or its modifiers, which keeps the loop
        // from stepping over the terminator.
        return false;
    }
    if (assigns && ++outputs > maxOutputs) return false;
  }
  return true;
}

}  // namespace

CIniFile::CIniFile(const std::string& path) : path_(path) {}

// A file that cannot be opened leaves the present content alone. Once it is open the old content
// is gone, and a later failure keeps the lines read up to that point.
bool CIniFile::Load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in.is_open()) return false;
  Clear();
  std::string currentSection;
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the "\n", so the "\r" that Save writes has to be taken off here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const unsigned char first = static_cast<unsigned char>(line[0]);
    // Only the first byte of a line is tested: a leading tab or a UTF-8 byte order mark (0xEF)
    // ends the load, while such bytes further on are accepted.
    if (!IsPrintable(first)) {
      std::printf("Failing on char %d\n", static_cast<int>(first));
      std::fflush(stdout);
      return false;
    }
    ReadLine(line, currentSection);
  }
  // The loop ends at the end of the file and on a read error alike; bad() tells the error apart.
  if (in.bad()) return false;
  return !sections_.empty();
}

// The first of the four marker characters decides what the line is. In "url=a;b" the "=" comes
// before the ";", so the key is "url" and the value "a;b". Blanks around names and values are
// kept.
void CIniFile::ReadLine(const std::string& line, std::string& currentSection) {
  const std::size_t mark = line.find_first_of(";#[=");
  if (mark == std::string::npos) {
    // A line without a marker is a key with an empty value, the form in which Save writes such
    // entries.
    SetValue(currentSection, line, "", true);
    return;
  }
  switch (line[mark]) {
    case ';':
    case '#': {
      const std::string text = line.substr(mark + 1);
      // Comments belong to the header until the first section exists. A key ahead of any "[...]"
      // line creates the section named "", which ends the header too.
      if (sections_.empty()) {
        headerComments_.push_back(text);
      } else {
        AddSectionComment(currentSection, text);  // dropped when that section is unknown
      }
      return;
    }
    case '[': {
      // Searching from the end lets a name contain "]": "[a]b]" names the section "a]b". Without
      // the test below, a "]" before the "[" would make the length wrap around.
      const std::size_t close = line.rfind(']');
      if (close == std::string::npos || close < mark) return;
      currentSection = line.substr(mark + 1, close - mark - 1);
      AddSection(currentSection);
      return;
    }
    default:  // '='
      // Sections and keys are looked up by name here, so a repeated key keeps one entry with the
      // later value, and keys under a repeated section heading join the first section of that
      // name.
      SetValue(currentSection, line.substr(0, mark), line.substr(mark + 1), true);
      return;
  }
}

// Opening with trunc empties the file before anything is written. Comments read with "#" go out
// with ";", and the unnamed section is written as "[]", which Load reads back as "".
bool CIniFile::Save() const {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  constexpr const char* kEnd = "\r\n";
  for (const std::string& comment : headerComments_) out << ';' << comment << kEnd;
  if (!headerComments_.empty()) out << kEnd;
  for (const Section& section : sections_) {
    out << '[' << section.name << ']' << kEnd;
    for (const std::string& comment : section.comments) out << ';' << comment << kEnd;
    for (const Entry& entry : section.entries) {
      out << entry.key;
      if (!entry.value.empty()) out << '=' << entry.value;
      out << kEnd;
    }
    out << kEnd;
  }
  // Closing flushes the buffer, so a write error that shows up only then is still seen by fail().
  out.close();
  return !out.fail();
}

void CIniFile::Clear() {
  sections_.clear();
  headerComments_.clear();
}

bool CIniFile::NamesMatch(const std::string& a, const std::string& b) const {
  return caseInsensitive_ ? Lowered(a) == Lowered(b) : a == b;
}

// The pointer leads into sections_, so it must not be kept across adding or deleting a section.
CIniFile::Section* CIniFile::SectionAt(int index) {
  if (index < 0 || index >= static_cast<int>(sections_.size())) return nullptr;
  return &sections_[index];
}

const CIniFile::Section* CIniFile::SectionAt(int index) const {
  if (index < 0 || index >= static_cast<int>(sections_.size())) return nullptr;
  return &sections_[index];
}

// Later sections of an equal name are reached by index only, as the search stops at the first.
int CIniFile::FindSection(const std::string& section) const {
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    if (NamesMatch(sections_[i].name, section)) return static_cast<int>(i);
  }
  return -1;
}

int CIniFile::FindKey(int sectionIndex, const std::string& key) const {
  const Section* section = SectionAt(sectionIndex);
  if (section == nullptr) return -1;
  for (std::size_t i = 0; i < section->entries.size(); ++i) {
    if (NamesMatch(section->entries[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

int CIniFile::AddSection(const std::string& section) {
  sections_.push_back(Section{section, {}, {}});
  return static_cast<int>(sections_.size()) - 1;
}

// With create false this changes existing entries only. An update keeps the stored spelling of the
// key, even where the caller's differs in letter case.
bool CIniFile::SetValue(const std::string& section, const std::string& key, const std::string& value,
                        bool create) {
  int sectionIndex = FindSection(section);
  if (sectionIndex < 0) {
    if (!create) return false;
    sectionIndex = AddSection(section);
  }
  const int keyIndex = FindKey(sectionIndex, key);
  if (keyIndex < 0) {
    if (!create) return false;
    sections_[sectionIndex].entries.push_back(Entry{key, value});
    return true;
  }
  sections_[sectionIndex].entries[keyIndex].value = value;
  return true;
}

bool CIniFile::SetValueByIndex(int sectionIndex, int keyIndex, const std::string& value) {
  Section* section = SectionAt(sectionIndex);
  if (section == nullptr || keyIndex < 0 || keyIndex >= static_cast<int>(section->entries.size())) return false;
  section->entries[keyIndex].value = value;
  return true;
}

bool CIniFile::SetInt(const std::string& section, const std::string& key, int value) {
  return SetFormatted(section, key, "%d", value);
}

bool CIniFile::SetDouble(const std::string& section, const std::string& key, double value) {
  // "%f" keeps six decimals: 1.5 is stored as "1.500000", and a value below half a millionth as
  // zero.
  return SetFormatted(section, key, "%f", value);
}

bool CIniFile::SetFormatted(const std::string& section, const std::string& key, const char* format, ...) {
  if (format == nullptr) return false;
  char text[kMaxFormattedValue + 1];
  va_list args;
  va_start(args, format);
  // vsnprintf cuts longer text to fit and still returns a non-negative length, so a cut value is
  // stored and counts as success.
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return false;
  return SetValue(section, key, text, true);
}

std::string CIniFile::GetValue(const std::string& section, const std::string& key,
                               const std::string& defaultValue) const {
  const int sectionIndex = FindSection(section);
  // A missing section gives -1, which FindKey and GetValueByIndex both accept, so either miss ends
  // in defaultValue.
  return GetValueByIndex(sectionIndex, FindKey(sectionIndex, key), defaultValue);
}

std::string CIniFile::GetValueByIndex(int sectionIndex, int keyIndex, const std::string& defaultValue) const {
  const Section* s = SectionAt(sectionIndex);
  if (s == nullptr || keyIndex < 0 || keyIndex >= static_cast<int>(s->entries.size())) return defaultValue;
  return s->entries[keyIndex].value;
}

// The default takes the same path as text and applies only when the key is missing; a stored value
// without leading digits, such as "abc", gives 0.
int CIniFile::GetInt(const std::string& section, const std::string& key, int defaultValue) const {
  const std::string text = GetValue(section, key, std::to_string(defaultValue));
  // atoi's reading (leading blanks, sign, digits up to the first other character), kept
  // inside int's range instead of atoi's undefined overflow.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

double CIniFile::GetDouble(const std::string& section, const std::string& key, double defaultValue) const {
  // Room for the longest "%f" text of a double, which has 309 digits before the point. The default
  // passes through this text, so it too comes back with six decimals.
  char fallback[512];
  std::snprintf(fallback, sizeof fallback, "%f", defaultValue);
  return std::strtod(GetValue(section, key, fallback).c_str(), nullptr);
}

int CIniFile::GetFormatted(const std::string& section, const std::string& key, const char* format, ...) const {
  const std::string value = GetValue(section, key, "");
  if (value.empty() || format == nullptr) return 0;
  // Must come before vsscanf, which writes through the caller's pointers without knowing their
  // sizes.
  if (!ScanFormatIsBounded(format, kMaxScanOutputs)) return 0;
  va_list args;
  va_start(args, format);
  const int n = std::vsscanf(value.c_str(), format, args);
  va_end(args);
  // vsscanf returns EOF, a negative number, when the text ends before the first conversion;
  // callers see 0.
  return n > 0 ? n : 0;
}

std::string CIniFile::GetSectionName(int sectionIndex) const {
  const Section* section = SectionAt(sectionIndex);
  return section != nullptr ? section->name : std::string();
}

int CIniFile::GetKeyCount(int sectionIndex) const {
  const Section* section = SectionAt(sectionIndex);
  return section != nullptr ? static_cast<int>(section->entries.size()) : 0;
}

int CIniFile::GetKeyCount(const std::string& section) const { return GetKeyCount(FindSection(section)); }

std::string CIniFile::GetKeyName(int sectionIndex, int keyIndex) const {
  const Section* section = SectionAt(sectionIndex);
  if (section == nullptr || keyIndex < 0 || keyIndex >= static_cast<int>(section->entries.size())) return {};
  return section->entries[keyIndex].key;
}

std::string CIniFile::GetKeyName(const std::string& section, int keyIndex) const {
  return GetKeyName(FindSection(section), keyIndex);
}

bool CIniFile::DeleteValue(const std::string& section, const std::string& key) {
  const int sectionIndex = FindSection(section);
  const int keyIndex = FindKey(sectionIndex, key);
  // A key index that is not negative also proves the section index valid, so sections_ can be
  // indexed directly below.
  if (keyIndex < 0) return false;
  auto& entries = sections_[sectionIndex].entries;
  entries.erase(entries.begin() + keyIndex);
  return true;
}

// Removes the first match only, so a later section of the same name is then the one found. Indexes
// of the sections behind it drop by one.
bool CIniFile::DeleteSection(const std::string& section) {
  const int sectionIndex = FindSection(section);
  if (sectionIndex < 0) return false;
  sections_.erase(sections_.begin() + sectionIndex);
  return true;
}

void CIniFile::AddHeaderComment(const std::string& text) { headerComments_.push_back(text); }

std::string CIniFile::GetHeaderComment(int index) const {
  if (index < 0 || index >= static_cast<int>(headerComments_.size())) return {};
  return headerComments_[index];
}

bool CIniFile::DeleteHeaderComment(int index) {
  if (index < 0 || index >= static_cast<int>(headerComments_.size())) return false;
  // Later comments move down by one, so a loop deleting several should run from the highest index.
  headerComments_.erase(headerComments_.begin() + index);
  return true;
}

bool CIniFile::AddSectionComment(int sectionIndex, const std::string& text) {
  Section* section = SectionAt(sectionIndex);
  if (section == nullptr) return false;
  section->comments.push_back(text);
  return true;
}

// This and the other overloads by name act on the first matching section; an unknown name becomes
// -1 and fails in the overload by index.
bool CIniFile::AddSectionComment(const std::string& section, const std::string& text) {
  return AddSectionComment(FindSection(section), text);
}

int CIniFile::GetSectionCommentCount(int sectionIndex) const {
  const Section* section = SectionAt(sectionIndex);
  return section != nullptr ? static_cast<int>(section->comments.size()) : 0;
}

int CIniFile::GetSectionCommentCount(const std::string& section) const {
  return GetSectionCommentCount(FindSection(section));
}

std::string CIniFile::GetSectionComment(int sectionIndex, int commentIndex) const {
  const Section* section = SectionAt(sectionIndex);
  if (section == nullptr || commentIndex < 0 || commentIndex >= static_cast<int>(section->comments.size())) {
    return {};
  }
  return section->comments[commentIndex];
}

std::string CIniFile::GetSectionComment(const std::string& section, int commentIndex) const {
  return GetSectionComment(FindSection(section), commentIndex);
}

bool CIniFile::DeleteSectionComment(int sectionIndex, int commentIndex) {
  Section* section = SectionAt(sectionIndex);
  if (section == nullptr || commentIndex < 0 || commentIndex >= static_cast<int>(section->comments.size())) {
    return false;
  }
  section->comments.erase(section->comments.begin() + commentIndex);
  return true;
}

bool CIniFile::DeleteSectionComment(const std::string& section, int commentIndex) {
  return DeleteSectionComment(FindSection(section), commentIndex);
}

bool CIniFile::DeleteSectionComments(int sectionIndex) {
  Section* section = SectionAt(sectionIndex);
  if (section == nullptr) return false;
  section->comments.clear();
  return true;
}

bool CIniFile::DeleteSectionComments(const std::string& section) {
  return DeleteSectionComments(FindSection(section));
}
