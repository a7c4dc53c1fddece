#pragma once

#include <cstddef>
#include <vector>

#include "crypto/SecureWipe.h"

// Overwrites a buffer that held PINs, PIN blocks, key parts or plaintext when it goes out
// of scope, on every path. A vector is wiped as large as it is then.
class WipeOnExit {
 public:
  WipeOnExit(void* p, size_t n) : p_(p), n_(n) {}
  explicit WipeOnExit(std::vector<unsigned char>& v) : vector_(&v) {}
  ~WipeOnExit() {
    if (vector_ != nullptr) {
      SecureWipe(vector_->data(), vector_->size());
    } else {
      SecureWipe(p_, n_);
    }
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  void* p_ = nullptr;
  size_t n_ = 0;
  std::vector<unsigned char>* vector_ = nullptr;
};
