/*
 * Holds one constant record, built on first use and shared by its callers, and derives a per-user
 * name prefix from it: for effective uid 1000, the base identifier followed by "-1000".
 */
#include "api/ModuleConfig.h"

#include <unistd.h>

#include "BuildConfig.h"

const ModuleConfig& GetModuleConfig() {
  static const ModuleConfig config = {
      0x0100,
      talmor::build::kIpcBaseIdentifier,
      "Quillmark PKCS#11 Library.",
      "Brendal Technologies Co., Ltd.",
      "Brendal Technologies Co., Ltd.",
      "xCask4421",
      4,
      16,
      4,
      16,
      {0x42, 0x52, 0x54, 0x4D},
  };
  return config;
}

std::string IpcBaseName() {
  return std::string(GetModuleConfig().ipcBaseIdentifier) + "-" + std::to_string(geteuid());
}
