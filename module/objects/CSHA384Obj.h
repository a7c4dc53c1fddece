/*
 * Declares the SHA-384 digest object, whose base does the hashing.
 */
#pragma once

#include "objects/CMbedDigestObj.h"

// SHA-384 digest.
class CSHA384Obj : public CMbedDigestObj {
 public:
  CSHA384Obj();
};
