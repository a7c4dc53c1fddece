/*
 * Binds the shared DES key code to the 3DES algorithm.
 */
#include "objects/C3DESKeyObj.h"

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId, CCipherObj::Algorithm::kDes3) {}
