/*
 * Keeps the unread bytes between two positions in one heap block: append writes behind them, the
 * peek calls hand out a pointer into the storage, and consume moves the read position on. Such a
 * pointer holds only until the next append or clear, since these may move or free the bytes. Bytes
 * are wiped as they are consumed, moved or released.
 */
#include "api/DataSlicer.h"

#include <cstring>
#include <new>
#include <utility>

#include "crypto/SecureWipe.h"

namespace QUILLMARK_TRESTLE_INTERNAL {

namespace {

void Release(unsigned char* data, size_t capacity) {
  if (data == nullptr) return;
  SecureWipe(data, capacity);
  delete[] data;
}

}  // namespace

DataSlicer::~DataSlicer() { clear(); }

CK_RV DataSlicer::append(const unsigned char* bytes, size_t len) {
  if (len == 0) return CKR_OK;
  if (bytes == nullptr) return CKR_ARGUMENTS_BAD;
  const size_t unread = size();
  // With capacity 32, read 24 and write 30, adding 10 bytes does not fit behind (2 free) but does
  // after moving the 6 unread ones: write becomes 6, then 16.
  if (len > capacity_ - write_ && len <= capacity_ - unread) {
    // Room enough once the unread bytes move to the front; the ranges may overlap.
    std::memmove(data_, data_ + read_, unread);
    SecureWipe(data_ + unread, capacity_ - unread);
    read_ = 0;
    write_ = unread;
  } else if (len > capacity_ - write_) {
    // Keeps unread + len from wrapping to a small allocation.
    if (len > static_cast<size_t>(-1) - unread) return CKR_HOST_MEMORY;
    const size_t needed = unread + len;
    unsigned char* grown = new (std::nothrow) unsigned char[needed];
    if (grown == nullptr) return CKR_HOST_MEMORY;
    if (unread != 0) std::memcpy(grown, data_ + read_, unread);
    Release(data_, capacity_);
    data_ = grown;
    capacity_ = needed;
    read_ = 0;
    write_ = unread;
  }
  std::memcpy(data_ + write_, bytes, len);
  write_ += len;
  return CKR_OK;
}

const unsigned char* DataSlicer::peek(size_t n, size_t reserve) const {
  const size_t unread = size();
  if (n > unread || reserve > unread - n) return nullptr;
  return data_ + read_;
}

const unsigned char* DataSlicer::peekBlocks(size_t blockSize, size_t& len, size_t reserve) const {
  len = 0;
  if (blockSize == 0 || peek(blockSize, reserve) == nullptr) return nullptr;
  // 32 unread bytes with blockSize 16 and reserve 1 give 31 / 16 * 16 = 16, so a full last block
  // stays behind.
  len = (size() - reserve) / blockSize * blockSize;
  return data_ + read_;
}

void DataSlicer::consume(size_t n) {
  const size_t unread = size();
  if (n > unread) n = unread;
  if (n == 0) return;
  SecureWipe(data_ + read_, n);
  read_ += n;
}

void DataSlicer::swap(DataSlicer& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(read_, other.read_);
  std::swap(write_, other.write_);
  std::swap(capacity_, other.capacity_);
}

void DataSlicer::clear() {
  Release(data_, capacity_);
  data_ = nullptr;
  read_ = write_ = capacity_ = 0;
}

}  // namespace QUILLMARK_TRESTLE_INTERNAL
