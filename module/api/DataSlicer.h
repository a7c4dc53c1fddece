#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

namespace QUILLMARK_TRESTLE_INTERNAL {

// A growable first-in first-out byte buffer: multi-part operations append their input
// and take it back out in whole blocks. The unread bytes lie between the read and the
// write position. Storage is wiped before it is released, since it may hold plaintext.
// Not thread-safe: a session uses it under its slot's lock.
class DataSlicer {
 public:
  DataSlicer() = default;
  virtual ~DataSlicer();
  DataSlicer(const DataSlicer&) = delete;
  DataSlicer& operator=(const DataSlicer&) = delete;

  // Adds len bytes behind the unread ones. CKR_HOST_MEMORY (buffer unchanged) when the
  // storage cannot be had.
  CK_RV append(const unsigned char* bytes, size_t len);
  size_t size() const { return write_ - read_; }
  // The first unread byte when at least n + reserve bytes are unread, else null.
  const unsigned char* peek(size_t n, size_t reserve) const;
  // The whole blocks that can be taken while reserve bytes stay behind: null and len 0
  // when fewer than blockSize + reserve bytes are unread (or blockSize is 0).
  const unsigned char* peekBlocks(size_t blockSize, size_t& len, size_t reserve) const;
  // Drops the first n unread bytes (all of them when n is larger).
  void consume(size_t n);
  void swap(DataSlicer& other) noexcept;
  // Frees the storage; the buffer is empty with capacity 0.
  void clear();

  size_t capacity() const { return capacity_; }

 private:
  unsigned char* data_ = nullptr;
  size_t read_ = 0;
  size_t write_ = 0;
  size_t capacity_ = 0;
};

}  // namespace QUILLMARK_TRESTLE_INTERNAL

using QUILLMARK_TRESTLE_INTERNAL::DataSlicer;
