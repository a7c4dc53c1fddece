#include "platform/UserRuntimePlace.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "BuildConfig.h"
#include "platform/PrivateFifoDirectory.h"

std::string UserRuntimePlace::RuntimeDirectoryOfUser() { return "/run/user/" + std::to_string(geteuid()); }

int UserRuntimePlace::Descriptor() {
  // Never closed: a descriptor another thread may still be using stays valid, and a
  // change of user (a forked child that dropped its rights) opens its own beside it.
  static std::mutex lock;
  static auto* places = new std::vector<std::unique_ptr<PrivateFifoDirectory>>;
  static uid_t owner = 0;
  std::lock_guard<std::mutex> hold(lock);
  if (!places->empty() && owner == geteuid()) return places->back()->Fd();
  auto opened = std::make_unique<PrivateFifoDirectory>();
  if (opened->Open(talmor::build::kFifoRoot, RuntimeDirectoryOfUser()) != 0) return -1;
  places->push_back(std::move(opened));
  owner = geteuid();
  return places->back()->Fd();
}
