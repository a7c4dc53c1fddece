/*
 * Supplies only the algorithm choice; the EVP base does the rest.
 */
#pragma once

#include "crypto/CEvpDigestObj.h"

// SHA-1 digest.
class CSHA1Obj : public CEvpDigestObj {
 public:
  CSHA1Obj();
};
