#pragma once

#include "objects/CMbedDigestObj.h"

// SHA-256 digest.
class CSHA256Obj : public CMbedDigestObj {
 public:
  CSHA256Obj();
};
