/*
 * Inherits every digest step and adds only its own constructor.
 */
#pragma once

#include "crypto/CEvpDigestObj.h"

// SHA-224 digest.
class CSHA224Obj : public CEvpDigestObj {
 public:
  CSHA224Obj();
};
