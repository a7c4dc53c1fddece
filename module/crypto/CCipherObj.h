#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <memory>

#include "crypto/ZeroingAllocator.h"

// One software block cipher with its key, ready for ECB and CBC in both directions: the
// engine behind the DES, 3DES and AES key objects. Create alone decides which library
// runs which algorithm. The key schedules are wiped when the engine goes.
class CCipherObj {
 public:
  enum class Algorithm { kDes, kDes3, kAes };
  enum class Mode { kEcb, kCbc };

  virtual ~CCipherObj();
  CCipherObj(const CCipherObj&) = delete;
  CCipherObj& operator=(const CCipherObj&) = delete;

  // The engine for a key of the algorithm's length (DES 8 bytes, 3DES 24, AES 16, 24 or
  // 32); null for another length, or when the engine cannot be had.
  static std::unique_ptr<CCipherObj> Create(Algorithm algorithm, const unsigned char* key, size_t keyLength);

  // Ciphers len bytes, a whole number of blocks, from in to out (the same buffer or
  // apart). CBC starts from the block in iv and leaves the last ciphertext block there,
  // so the next call continues the chain; ECB ignores iv. CKR_DATA_LEN_RANGE when len is
  // not whole blocks and CKR_ARGUMENTS_BAD for missing buffers (nothing is touched);
  // CKR_HOST_MEMORY or CKR_GENERAL_ERROR when the engine fails, with out zeroed and iv
  // as it was.
  CK_RV Crypt(Mode mode, bool encrypt, const unsigned char* in, unsigned char* out, size_t len, unsigned char* iv);

  size_t GetBlockSize() const { return blockSize_; }
  // Whether the engine was made for exactly this algorithm and key.
  bool HasKey(Algorithm algorithm, const unsigned char* key, size_t keyLength) const;

 protected:
  CCipherObj(Algorithm algorithm, const unsigned char* key, size_t keyLength);

  const SecretBytes& Key() const { return key_; }
  Algorithm GetAlgorithm() const { return algorithm_; }

 private:
  // The library's work on len > 0 bytes of whole blocks; iv is left to the caller.
  virtual CK_RV CryptBlocks(Mode mode, bool encrypt, const unsigned char* in, unsigned char* out, size_t len,
                            const unsigned char* iv) = 0;

  Algorithm algorithm_;
  SecretBytes key_;
  size_t blockSize_;
};
