/*
 * Declares the SHA-512 digest object, whose base does the hashing.
 */
#pragma once

#include "objects/CMbedDigestObj.h"

// SHA-512 digest.
class CSHA512Obj : public CMbedDigestObj {
 public:
  CSHA512Obj();
};
