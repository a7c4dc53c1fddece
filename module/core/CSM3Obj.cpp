/*
 * Runs one SM3 hash over a context that the constructor starts, Init restarts and the destructor
 * wipes; null or empty input is ignored.
 */
#include "core/CSM3Obj.h"

#include <mbedtls/platform_util.h>

CSM3Obj::CSM3Obj() { Init(); }

CSM3Obj::~CSM3Obj() { mbedtls_platform_zeroize(&context_, sizeof(context_)); }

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
