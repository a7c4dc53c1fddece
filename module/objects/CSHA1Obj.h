/*
 * Declares the SHA-1 digest object, whose base does the hashing.
 */
#pragma once

#include "objects/CMbedDigestObj.h"

// SHA-1 digest.
class CSHA1Obj : public CMbedDigestObj {
 public:
  CSHA1Obj();
};
