/*
 * Serves the dialog texts from one language file held by a process-wide object. A lookup first
 * calls EnsureReady, which may try the file built from path, prefix and code page, then reads the
 * "strings" section or returns the caller's text. Each way of loading runs ResetForLoad, parses
 * the file and lets Accept decide through _PostLoad whether it counts. Path and prefix have to be
 * set before SetCodePage or the first lookup to have an effect on them.
 */
#include "lang/MultiLanguage.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace xcask {

namespace {

// Marks a missing number. It is 4294967295 in 64 bits, so a stored -1 stays distinct from it.
constexpr int64_t kAbsentNumber = 0xFFFFFFFF;

// Without a zero byte, find gives npos and substr returns the whole text.
std::string UpToZero(const std::string& text) { return text.substr(0, text.find('\0')); }

}  // namespace

MultiLanguage::MultiLanguage() = default;

MultiLanguage::~MultiLanguage() = default;

void MultiLanguage::ResetForLoad() {
  m_bLoaded = false;
  // The section belongs to m_iniFile, whose content is about to be replaced.
  m_pCurSection = nullptr;
  m_nCodePage = 1033;
  m_strLanguage = "English";
  m_bUseDefault = true;
}

bool MultiLanguage::Accept() {
  if (_PostLoad()) {
    m_bUseDefault = false;
    m_bLoaded = true;
    return true;
  }
  // _PostLoad may have stored the missing-value marks in the code page and language before it
  // failed, so the English values are set again.
  m_bLoaded = false;
  m_nCodePage = 1033;
  m_strLanguage = "English";
  m_bUseDefault = true;
  return false;
}

// Leaves m_bInitialized alone: after a failure here, the next lookup may still make its one
// attempt through Initialize.
bool MultiLanguage::Load(const std::string& filePath) {
  ResetForLoad();
  if (!m_iniFile.Load(filePath)) return false;
  return Accept();
}

bool MultiLanguage::LoadData(const std::string& text) {
  ResetForLoad();
  if (!m_iniFile.Load(text.c_str(), text.size())) return false;
  if (!Accept()) return false;
  // With this set, lookups do not go on to look for a file.
  m_bInitialized = true;
  return true;
}

bool MultiLanguage::Load(const std::string& prefix, int64_t codePage) {
  ResetForLoad();
  if (m_strPath.empty()) return false;
  std::string path = m_strPath;
  if (path.back() != '\\') path += "/";
  // Path "/opt/lang", prefix "ui" and code page 1033 give "/opt/lang/ui_1033.lng".
  path += prefix + "_" + std::to_string(static_cast<uint64_t>(codePage)) + ".lng";
  return Load(path);
}

// The number set here does not outlast the load: ResetForLoad puts 1033 in its place, and an
// accepted file then brings its own CodePage. After a failed call with 2052, Initialize would
// therefore ask for the 1033 file.
bool MultiLanguage::SetCodePage(int64_t codePage) {
  m_nCodePage = codePage;
  return Load(m_strPrefix, codePage);
}

bool MultiLanguage::Initialize() {
  m_pCurSection = nullptr;
  m_bUseDefault = true;
  // Set before anything can fail, so that a failed attempt is not repeated at each lookup.
  m_bInitialized = true;
  if (m_strPath.empty() || m_strPrefix.empty()) {
    // Path and prefix may come from a working directory of the form "dir\name.ext",
    // which a path of this platform never has: then nothing is filled.
    std::vector<char> cwd(PATH_MAX + 1, '\0');
    if (getcwd(cwd.data(), cwd.size() - 1) == nullptr) return false;
    const std::string dir(cwd.data());
    const std::size_t slash = dir.rfind('\\');
    if (slash == std::string::npos) return false;
    if (m_strPath.empty()) m_strPath = dir.substr(0, slash);
    if (m_strPrefix.empty()) {
      const std::string name = dir.substr(slash + 1);
      m_strPrefix = name.substr(0, name.rfind('.'));
    }
  }
  if (m_strPath.empty() || m_strPrefix.empty() || m_nCodePage == kNoCodePage) return false;
  return Load(m_strPrefix, m_nCodePage);
}

// If the section does not exist, the one selected before stays current.
bool MultiLanguage::_UseSection(const std::string& name) {
  if (!m_bLoaded) return false;
  IniSection* section = m_iniFile.GetSection(name);
  if (section == nullptr) return false;
  m_pCurSection = section;
  return true;
}

bool MultiLanguage::_PostLoad() {
  // Set ahead of the checks because _UseSection, GetString and GetNumber refuse to work while it
  // is false; a failed check takes it back below.
  m_bLoaded = true;
  bool ok = _UseSection("settings");
  if (ok) {
    m_nCodePage = GetNumber("CodePage", kAbsentNumber);
    ok = m_nCodePage != kAbsentNumber;
  }
  if (ok) {
    m_strLanguage = GetString("Language", kMissingKey);
    ok = !IsMissing(m_strLanguage);
  }
  if (ok) {
    m_strFontFace = GetString("FontFace", kMissingKey);
    if (IsMissing(m_strFontFace)) m_strFontFace = "Tahoma";
    m_nFontHeight = GetNumber("FontHeight", kAbsentNumber);
    if (m_nFontHeight == kAbsentNumber) m_nFontHeight = 8;
    // Selected last, since the settings above are read through the same current section. Later
    // lookups depend on "strings" staying selected.
    ok = _UseSection("strings");
  }
  if (!ok) m_bLoaded = false;
  return ok;
}

std::string MultiLanguage::GetString(int id, const std::string& builtIn) {
  if (!m_bLoaded) return builtIn;
  return GetString(std::to_string(id), builtIn);
}

std::string MultiLanguage::GetString(const std::string& key, const std::string& builtIn) {
  if (!m_bLoaded || m_pCurSection == nullptr) return builtIn;
  const std::string value = m_pCurSection->GetString(key);
  return IsMissing(value) ? builtIn : value;
}

int64_t MultiLanguage::GetNumber(const std::string& key, int64_t defaultValue) {
  if (!m_bLoaded) return defaultValue;
  const std::string value = GetString(key, kMissingKey);
  if (IsMissing(value)) return defaultValue;
  // Reads leading digits only: "12px" gives 12, and a value without digits gives 0, not
  // defaultValue.
  return std::strtol(value.c_str(), nullptr, 10);
}

int64_t MultiLanguage::GetNumber(int id, int64_t defaultValue) {
  return GetNumber(std::to_string(id), defaultValue);
}

void MultiLanguage::EnsureReady() {
  // Either flag is enough to skip the attempt: a file loaded explicitly must not be replaced by
  // the one Initialize would pick.
  if (!m_bInitialized && !m_bLoaded) Initialize();
}

std::string MultiLanguage::Lookup(int id, const std::string& builtIn) {
  EnsureReady();
  if (m_bUseDefault) return builtIn;
  return GetString(id, builtIn);
}

std::string MultiLanguage::Lookup(const std::string& key, const std::string& builtIn) {
  EnsureReady();
  if (m_bUseDefault) return builtIn;
  return GetString(key, builtIn);
}

// Built at the first call, so it is ready even for callers that run during static initialization.
MultiLanguage& ml_getInstance() {
  static MultiLanguage instance;
  return instance;
}

void ml_setPath(const std::string& path) { ml_getInstance().SetPath(path); }

void ml_setPrefix(const std::string& prefix) { ml_getInstance().SetPrefix(prefix); }

bool ml_setCodePage(int64_t codePage) { return ml_getInstance().SetCodePage(codePage); }

std::string __(int id, const std::string& builtIn) { return ml_getInstance().Lookup(id, builtIn); }

std::string ___(const std::string& key, const std::string& builtIn) {
  return ml_getInstance().Lookup(key, builtIn);
}

// Asking may trigger the load. If neither a path nor a code page was set, no load starts and the
// answer is still kNoCodePage.
int64_t ml_getCodePage() {
  ml_getInstance().EnsureReady();
  return ml_getInstance().CodePage();
}

std::string ml_getLanguageName() {
  ml_getInstance().EnsureReady();
  return ml_getInstance().Language();
}

std::string ml_getFontFaceName() {
  ml_getInstance().EnsureReady();
  return ml_getInstance().FontFace();
}

int64_t ml_getFontHeight() {
  ml_getInstance().EnsureReady();
  return ml_getInstance().FontHeight();
}

bool ml_load(const std::string& filePath) { return ml_getInstance().Load(filePath); }

bool ml_loadData(const std::string& text) { return ml_getInstance().LoadData(text); }

}  // namespace xcask

void wx_ml_setPath(const std::string& path) { xcask::ml_setPath(path); }

void wx_ml_setPrefix(const std::string& prefix) { xcask::ml_setPrefix(prefix); }

bool wx_ml_setCodePage(int64_t codePage) { return xcask::ml_setCodePage(codePage); }

// The xcask:: prefix picks the inner function; without it this one would call itself.
std::string __(int id, const std::string& builtIn) { return xcask::UpToZero(xcask::__(id, builtIn)); }

std::string ___(const std::string& key, const std::string& builtIn) {
  return xcask::UpToZero(xcask::___(key, builtIn));
}
