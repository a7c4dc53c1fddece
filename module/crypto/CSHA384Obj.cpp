/*
 * Sets the base up for SHA-384, ready for Update afterwards.
 */
#include "crypto/CSHA384Obj.h"

CSHA384Obj::CSHA384Obj() : CEvpDigestObj("SHA384", "SHA-384 Object") {}
