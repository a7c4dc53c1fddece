#pragma once

#include <unistd.h>

#include <chrono>

namespace talmor::test {

// How long a test waits for something another thread or process does: long enough never
// to fail on a slow machine, only there to end a test that would otherwise hang.
constexpr int kPatienceMs = 20000;

// Polls until done() holds; false when it still does not after timeoutMs.
template <typename Predicate>
bool Eventually(Predicate done, int timeoutMs = kPatienceMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(5000);
  }
  return true;
}

}  // namespace talmor::test
