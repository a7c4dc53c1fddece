#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "ini/IniSection.h"

namespace xcask {

// Reader of INI text: "[section]" headers, "key=value" lines, ";" or "#" comments. Keys are
// trimmed, values are kept as they stand after the "=" (a CR of a CR LF file included) with
// their \r, \n, \t and \\ escapes resolved. A second block of a section joins the first; a
// repeated key stops the load. An object belongs to one thread at a time.
class IniFile {
 public:
  // What _ParseLine finds in a line.
  enum LineKind { kSectionLine = 1, kKeyLine = 2, kCommentLine = 3, kOtherLine = 4 };

  IniFile();
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  void ClearUp();
  // Reads a file. False when it cannot be opened (the content stays as it was) or when a
  // line is refused (what was read before it stays).
  bool Load(const std::string& path);
  // Reads a text held in memory, up to length bytes or its first zero byte. An empty text
  // is refused and changes nothing.
  bool Load(const char* text, std::size_t length);

  IniSection* GetSection(const std::string& name) const;
  // The section of that name, created when missing; null for an empty name.
  IniSection* CreateSection(const std::string& name);

  // Writes every section in name order into buffer (sized by a first call with null) and
  // returns the size including the terminating zero; 0 without sections.
  std::size_t Output(char* buffer) const;

  bool _ProcessLine(const std::string& line, IniSection*& current);
  LineKind _ParseLine(const std::string& line, std::string& nameOrKey, std::string& value) const;

 private:
  std::map<std::string, std::unique_ptr<IniSection>> sections_;
};

}  // namespace xcask
