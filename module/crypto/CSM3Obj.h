#pragma once

#include "crypto/CDigestObj.h"
#include "crypto/Sm3.h"

// SM3 digest (GB/T 32905) with 256-bit output, for the SM2 signature paths.
class CSM3Obj : public CDigestObj {
 public:
  static constexpr int kLength = 32;

  CSM3Obj();
  ~CSM3Obj() override;

  void Init() override;
  void Update(const unsigned char* data, CK_ULONG len) override;
  void Final(unsigned char* out) override;
  int GetLength() const override { return kLength; }

 private:
  Sm3Context context_{};
};
