/*
 * Declares the SHA-256 digest object, adding only a constructor.
 */
#pragma once

#include "objects/CEvpDigestObj.h"

// SHA-256 digest.
class CSHA256Obj : public CEvpDigestObj {
 public:
  CSHA256Obj();
};
