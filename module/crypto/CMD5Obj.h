/*
 * Adds just a constructor; hashing and errors come from the base.
 */
#pragma once

#include "crypto/CEvpDigestObj.h"

// MD5 digest.
class CMD5Obj : public CEvpDigestObj {
 public:
  CMD5Obj();
};
