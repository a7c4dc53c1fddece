#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "crypto/SecureWipe.h"

// An allocator that overwrites every block with zeros before it goes back to the heap,
// so key bytes and records that held them leave nothing behind, also when a vector
// grows and moves its contents.
template <typename T>
class ZeroingAllocator {
 public:
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    SecureWipe(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <typename U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept { return true; }
};

// Bytes that may hold key material or a secret-bearing record.
using SecretBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;
