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

// The start of every cross-process name: the base identifier and the effective uid, so
// that the named objects of one user are never shared with another user's processes.
std::string IpcBaseName();
