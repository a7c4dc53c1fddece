/*
 * Differs from its sibling digests only in what it constructs.
 */
#pragma once

#include "crypto/CEvpDigestObj.h"

// SHA-512 digest.
class CSHA512Obj : public CEvpDigestObj {
 public:
  CSHA512Obj();
};
