/*
 * Leaves all digest work to the base; construction fixes the algorithm.
 */
#pragma once

#include "crypto/CEvpDigestObj.h"

// SHA-256 digest.
class CSHA256Obj : public CEvpDigestObj {
 public:
  CSHA256Obj();
};
