#pragma once

#include <cstdint>
#include <string>

// The module's built-in configuration record: fixed identifiers, texts and limits.
struct ModuleConfig {
  uint16_t formatVersion;
  const char* ipcBaseIdentifier;  // GUID form, no underscore
  const char* libraryDescription;
  const char* libraryManufacturer;
  const char* slotManufacturer;
  const char* tokenModel;
  uint32_t userPinMinLength;
  uint32_t userPinMaxLength;
  uint32_t soPinMinLength;
  uint32_t soPinMaxLength;
  uint8_t customerCode[4];
};

const ModuleConfig& GetModuleConfig();

// The start of every cross-process name: the base identifier (and the build variant, when
// there is one) and the effective uid, so that the named objects of one user are never
// shared with another user's processes.
std::string IpcBaseName();
// Keeps a build's cross-process objects apart from those of the installed module: the
// test build on the simulated USB bus names its variant at load, before the first call,
// so that its processes never share slots or the device monitor with the real module's.
void SetIpcBaseVariant(const std::string& variant);
