/*
 * Only the constructor is added; the base class does the hashing.
 */
#pragma once

#include "crypto/CMbedDigestObj.h"

// MD2 digest.
class CMD2Obj : public CMbedDigestObj {
 public:
  CMD2Obj();
};
