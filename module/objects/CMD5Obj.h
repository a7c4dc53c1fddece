/*
 * Declares MD5 as a digest whose work CMbedDigestObj does.
 */
#pragma once

#include "objects/CMbedDigestObj.h"

// MD5 digest.
class CMD5Obj : public CMbedDigestObj {
 public:
  CMD5Obj();
};
