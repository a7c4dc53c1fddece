/*
 * Serves one constant configuration record and builds the per-user start of cross-process names
 * from it, adding a variant that a mutex guards.
 */
#include "core/ModuleConfig.h"

#include <unistd.h>

#include <mutex>

#include "BuildConfig.h"

namespace {

std::mutex g_variantLock;

// Created on first use, so a variant set while the module loads does not depend on static
// initialisation order.
std::string& Variant() {
  static std::string variant;
  return variant;
}

}  // namespace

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

void SetIpcBaseVariant(const std::string& variant) {
  std::lock_guard<std::mutex> hold(g_variantLock);
  Variant() = variant;
}

std::string IpcBaseName() {
  std::string base = GetModuleConfig().ipcBaseIdentifier;
  {
    std::lock_guard<std::mutex> hold(g_variantLock);
    if (!Variant().empty()) base += "-" + Variant();
  }
  return base + "-" + std::to_string(geteuid());
}
