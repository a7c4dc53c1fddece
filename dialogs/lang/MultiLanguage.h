#pragma once

#include <cstdint>
#include <string>

#include "ini/IniFile.h"

namespace xcask {

// The texts of the dialog windows by numeric id, from the language file of the language
// asked for ("<path>/<prefix>_<language id>.lng", INI form in UTF-8): its "settings"
// section must hold CodePage and Language, its "strings" section holds the texts. Any
// failure falls back to the caller's built-in English text; nothing is reported.
// One instance per process (ml_getInstance). It has no lock: only the window thread
// uses it.
class MultiLanguage {
 public:
  // m_nCodePage before any code page is set.
  static constexpr int64_t kNoCodePage = 0x1FFFFFFF;

  MultiLanguage();
  virtual ~MultiLanguage();
  MultiLanguage(const MultiLanguage&) = delete;
  MultiLanguage& operator=(const MultiLanguage&) = delete;

  bool Load(const std::string& filePath);
  bool LoadData(const std::string& text);
  bool Load(const std::string& prefix, int64_t codePage);
  // The one fallback attempt of the process: loads the file of the present code page.
  bool Initialize();

  std::string GetString(int id, const std::string& builtIn);
  std::string GetString(const std::string& key, const std::string& builtIn);
  int64_t GetNumber(const std::string& key, int64_t defaultValue);
  int64_t GetNumber(int id, int64_t defaultValue);

  void SetPath(const std::string& path) { m_strPath = path; }
  void SetPrefix(const std::string& prefix) { m_strPrefix = prefix; }
  bool SetCodePage(int64_t codePage);
  bool _UseSection(const std::string& name);

  // The text lookup of the windows, with the readiness check first.
  std::string Lookup(int id, const std::string& builtIn);
  std::string Lookup(const std::string& key, const std::string& builtIn);
  void EnsureReady();

  int64_t CodePage() const { return m_nCodePage; }
  const std::string& Language() const { return m_strLanguage; }
  const std::string& FontFace() const { return m_strFontFace; }
  int64_t FontHeight() const { return m_nFontHeight; }

 private:
  void ResetForLoad();
  // Takes a loaded file on, or resets to English when it is refused.
  bool Accept();
  bool _PostLoad();

  IniFile m_iniFile;
  IniSection* m_pCurSection = nullptr;
  bool m_bUseDefault = true;
  bool m_bInitialized = false;
  bool m_bLoaded = false;
  std::string m_strPath;
  std::string m_strPrefix;
  int64_t m_nCodePage = kNoCodePage;
  std::string m_strLanguage = "English";
  int64_t m_nFontHeight = 8;
  std::string m_strFontFace = "Tahoma";
};

// The front door of the process's instance.
MultiLanguage& ml_getInstance();
void ml_setPath(const std::string& path);
void ml_setPrefix(const std::string& prefix);
bool ml_setCodePage(int64_t codePage);
std::string __(int id, const std::string& builtIn);
std::string ___(const std::string& key, const std::string& builtIn);
int64_t ml_getCodePage();
std::string ml_getLanguageName();
std::string ml_getFontFaceName();
int64_t ml_getFontHeight();
bool ml_load(const std::string& filePath);
bool ml_loadData(const std::string& text);

}  // namespace xcask

// The entry points the windows use.
void wx_ml_setPath(const std::string& path);
void wx_ml_setPrefix(const std::string& prefix);
bool wx_ml_setCodePage(int64_t codePage);
// The text, cut at its first zero byte.
std::string __(int id, const std::string& builtIn);
std::string ___(const std::string& key, const std::string& builtIn);
