#pragma once

#include <string>
#include <vector>

// Reader and writer of INI files: header comments, then sections with their comments and
// "key=value" lines. Section and key names compare without regard to letter case; the
// first of several equal names wins. Files are written with "\r\n" line ends. An object
// belongs to one thread at a time.
class CIniFile {
 public:
  static constexpr std::size_t kMaxFormattedValue = 2047;
  static constexpr int kMaxScanOutputs = 16;

  explicit CIniFile(const std::string& path);
  virtual ~CIniFile() = default;

  // Replaces the content with the file's; true when it was read to its end and holds at
  // least one section.
  bool Load();
  // Writes the content to the file anew; false when it cannot be written.
  bool Save() const;
  void Clear();

  int FindSection(const std::string& section) const;
  int FindKey(int sectionIndex, const std::string& key) const;
  // Appends a section, also when one of that name exists; returns its index.
  int AddSection(const std::string& section);

  bool SetValue(const std::string& section, const std::string& key, const std::string& value,
                bool create = true);
  bool SetValueByIndex(int sectionIndex, int keyIndex, const std::string& value);
  bool SetInt(const std::string& section, const std::string& key, int value);
  bool SetDouble(const std::string& section, const std::string& key, double value);
  // The value formatted printf-style, at most kMaxFormattedValue characters.
  bool SetFormatted(const std::string& section, const std::string& key, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  std::string GetValue(const std::string& section, const std::string& key,
                       const std::string& defaultValue = "") const;
  std::string GetValueByIndex(int sectionIndex, int keyIndex, const std::string& defaultValue = "") const;
  int GetInt(const std::string& section, const std::string& key, int defaultValue = 0) const;
  double GetDouble(const std::string& section, const std::string& key, double defaultValue = 0.0) const;
  // Scans the value sscanf-style into up to kMaxScanOutputs outputs; returns the number of
  // items converted, 0 when the value is missing or empty. String conversions (%s, %[)
  // must carry a field width that fits the caller's buffer; a format with an unbounded
  // string conversion, positional or allocating conversions, or too many outputs is
  // refused (0, nothing written).
  int GetFormatted(const std::string& section, const std::string& key, const char* format, ...) const
      __attribute__((format(scanf, 4, 5)));

  std::string GetSectionName(int sectionIndex) const;
  int GetSectionCount() const { return static_cast<int>(sections_.size()); }
  int GetKeyCount(int sectionIndex) const;
  int GetKeyCount(const std::string& section) const;
  std::string GetKeyName(int sectionIndex, int keyIndex) const;
  std::string GetKeyName(const std::string& section, int keyIndex) const;

  bool DeleteValue(const std::string& section, const std::string& key);
  bool DeleteSection(const std::string& section);

  void AddHeaderComment(const std::string& text);
  std::string GetHeaderComment(int index) const;
  int GetHeaderCommentCount() const { return static_cast<int>(headerComments_.size()); }
  bool DeleteHeaderComment(int index);

  bool AddSectionComment(int sectionIndex, const std::string& text);
  bool AddSectionComment(const std::string& section, const std::string& text);
  int GetSectionCommentCount(int sectionIndex) const;
  int GetSectionCommentCount(const std::string& section) const;
  std::string GetSectionComment(int sectionIndex, int commentIndex) const;
  std::string GetSectionComment(const std::string& section, int commentIndex) const;
  bool DeleteSectionComment(int sectionIndex, int commentIndex);
  bool DeleteSectionComment(const std::string& section, int commentIndex);
  bool DeleteSectionComments(int sectionIndex);
  bool DeleteSectionComments(const std::string& section);

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
    std::vector<std::string> comments;
  };

  bool NamesMatch(const std::string& a, const std::string& b) const;
  Section* SectionAt(int index);
  const Section* SectionAt(int index) const;
  void ReadLine(const std::string& line, std::string& currentSection);

  bool caseInsensitive_ = true;
  std::string path_;
  std::vector<Section> sections_;
  std::vector<std::string> headerComments_;
};
