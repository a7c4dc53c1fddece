#pragma once

#include <openssl/rc2.h>

#include <cstddef>

// RC2 with its effective key bits, ECB and CBC over whole 8-byte blocks, on OpenSSL's
// RC2 routines. The key schedule is wiped when the cipher goes.
class Rc2Cipher {
 public:
  static constexpr size_t kBlockSize = 8;

  Rc2Cipher();
  ~Rc2Cipher();
  Rc2Cipher(const Rc2Cipher&) = delete;
  Rc2Cipher& operator=(const Rc2Cipher&) = delete;

  // OpenSSL takes at most 128 key bytes and reads 0 or more than 1024 effective bits as
  // 1024.
  void SetKey(const unsigned char* key, size_t length, int effectiveBits);
  // len bytes, a whole number of blocks, from in to out. CBC starts from the block in iv
  // and leaves the last ciphertext block there.
  void CryptCbc(bool encrypt, const unsigned char* in, unsigned char* out, size_t len, unsigned char* iv);
  void CryptEcb(bool encrypt, const unsigned char* in, unsigned char* out, size_t len);

  const RC2_KEY* GetSchedule() const { return &schedule_; }

 private:
  RC2_KEY schedule_;
};
