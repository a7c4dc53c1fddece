/*
 * Adapts the Sm3 functions to the digest interface and wipes the context on destruction.
 */
#include "crypto/CSM3Obj.h"

#include "crypto/SecureWipe.h"

CSM3Obj::CSM3Obj() { Init(); }

CSM3Obj::~CSM3Obj() { SecureWipe(&context_, sizeof(context_)); }

// The output length is given in bits: 32 * 8 = 256.
void CSM3Obj::Init() { Sm3Init(&context_, kLength * 8); }

void CSM3Obj::Update(const unsigned char* data, CK_ULONG len) {
  if (data != nullptr && len != 0) {
    Sm3Update(&context_, data, len);
  }
}

void CSM3Obj::Final(unsigned char* out) {
  if (out != nullptr) {
    Sm3Final(&context_, out);
  }
}
