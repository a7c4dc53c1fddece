/*
 * Has no state of its own beyond the EVP base's context.
 */
#pragma once

#include "crypto/CEvpDigestObj.h"

// SHA-384 digest.
class CSHA384Obj : public CEvpDigestObj {
 public:
  CSHA384Obj();
};
