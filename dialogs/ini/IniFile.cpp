/*
 * Turns INI text into named sections and writes them back out. Both Load functions split their
 * input at line feeds and pass each non-empty line to _ProcessLine, which acts on what _ParseLine
 * recognises. The current section pointer carries over from line to line, so a key joins the
 * latest header above it. Output is meant to be called twice, first for the size and then to fill
 * the buffer.
 */
#include "ini/IniFile.h"

#include <cstring>
#include <fstream>

#include "ini/IniText.h"

namespace xcask {

namespace {

// Resolves the escapes of a value. Byte 01 holds a doubled backslash's place while the
// single escapes are replaced, so "\\n" stays a backslash and an n.
void ResolveEscapes(std::string& value) {
  static const std::string kHold(1, '\x01');
  static const struct {
    const char* escape;
    const char* resolved;
  } kEscapes[] = {{"r", "\r"}, {"n", "\n"}, {"t", "\t"}};
  for (const auto& e : kEscapes) {
    const std::string doubled = std::string("\\\\") + e.escape;
    ReplaceString(value, doubled, kHold);
    ReplaceString(value, std::string("\\") + e.escape, e.resolved);
    ReplaceString(value, kHold, doubled);
  }
  // This has to come last: collapsing doubled backslashes earlier would turn an escaped backslash
  // before an n into a line feed escape.
  ReplaceString(value, "\\\\", "\\");
}

}  // namespace

IniFile::IniFile() = default;

IniFile::~IniFile() { ClearUp(); }

void IniFile::ClearUp() { sections_.clear(); }

bool IniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Old content goes only once the file is open. This also frees the old sections, so pointers
  // from GetSection or CreateSection end here.
  ClearUp();
  IniSection* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (!_ProcessLine(line, current)) return false;
  }
  return true;
}

bool IniFile::Load(const char* text, std::size_t length) {
  if (text == nullptr) return false;
  std::string rest(text, strnlen(text, length));
  if (rest.empty()) return false;
  ClearUp();
  IniSection* current = nullptr;
  std::size_t from = 0;
  while (from < rest.size()) {
    std::size_t end = rest.find('\n', from);
    if (end == std::string::npos) end = rest.size();
    const std::string line = rest.substr(from, end - from);
    // A last line without a line feed sets end to the text's size, so from moves past it and the
    // loop stops.
    from = end + 1;
    if (line.empty()) continue;
    if (!_ProcessLine(line, current)) return false;
  }
  return true;
}

IniSection* IniFile::GetSection(const std::string& name) const {
  const auto found = sections_.find(name);
  return found == sections_.end() ? nullptr : found->second.get();
}

IniSection* IniFile::CreateSection(const std::string& name) {
  if (name.empty()) return nullptr;
  // Indexing inserts an empty pointer for a new name, which the next line fills; a known name
  // returns its existing section.
  auto& slot = sections_[name];
  if (!slot) slot = std::make_unique<IniSection>(name);
  return slot.get();
}

std::size_t IniFile::Output(char* buffer) const {
  if (sections_.empty()) return 0;
  std::size_t at = 0;
  for (const auto& [name, section] : sections_) {
    const std::string header = "[" + name + "]\r\n";
    if (buffer != nullptr) std::memcpy(buffer + at, header.data(), header.size());
    at += header.size();
    // The null is passed on, so both passes add up the same lengths. A section "a" holding k=v
    // takes 5 characters for its header and 5 for the pair, and the result is 11 with the zero.
    at += section->Output(buffer != nullptr ? buffer + at : nullptr);
  }
  if (buffer != nullptr) buffer[at] = '\0';
  return at + 1;
}

bool IniFile::_ProcessLine(const std::string& line, IniSection*& current) {
  if (line.empty()) return true;
  std::string name, value;
  switch (_ParseLine(line, name, value)) {
    case kSectionLine: {
      IniSection* section = CreateSection(name);
      // An empty header "[]" ends up here and stops the load, unlike an unclosed one.
      if (section == nullptr) return false;
      current = section;
      return true;
    }
    case kKeyLine:
      // A key before the first header has no section to join: it is passed over.
      return current == nullptr || current->AddKeyValue(name, value);
    default:
      return true;
  }
}

IniFile::LineKind IniFile::_ParseLine(const std::string& line, std::string& nameOrKey, std::string& value) const {
  std::string copy(line);
  RemoveSpaceChar(copy, kTrimLeft);
  if (copy.empty()) return kOtherLine;
  if (copy[0] == '#' || copy[0] == ';') return kCommentLine;
  // The last bracket closes the header, so "[a]b]" names the section "a]b" and text after that
  // bracket is ignored.
  if (copy[0] == '[') {
    const std::size_t close = copy.rfind(']');
    // A header that never closes is passed over like any other unreadable line.
    if (close == std::string::npos) return kOtherLine;
    nameOrKey = copy.substr(1, close - 1);
    return kSectionLine;
  }
  // The first equals sign splits the line: "a = b=c" gives key "a" and value " b=c", leading blank
  // included.
  const std::size_t equals = copy.find('=');
  if (equals == std::string::npos) return kOtherLine;
  nameOrKey = copy.substr(0, equals);
  RemoveSpaceChar(nameOrKey, kTrimBoth);
  value = copy.substr(equals + 1);
  ResolveEscapes(value);
  return kKeyLine;
}

}  // namespace xcask
