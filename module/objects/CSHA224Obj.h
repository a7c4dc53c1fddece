/*
 * Declares the SHA-224 digest object, whose base does the hashing.
 */
#pragma once

#include "objects/CMbedDigestObj.h"

// SHA-224 digest.
class CSHA224Obj : public CMbedDigestObj {
 public:
  CSHA224Obj();
};
