/*
 * Sets up a mechanism object whose single default attribute reserves the size of a mechanism type
 * without a value.
 */
#include "objects/CP11Obj_Mech.h"

#include "objects/AttributeTemplate.h"

CP11Obj_Mech::CP11Obj_Mech(CK_SLOT_ID slotId) : CP11ObjBase(slotId) { SetTypeName("Mech Object"); }

CK_RV CP11Obj_Mech::ApplyDefaultTemplate() {
  AttributeTemplate defaults;
  defaults.Unset(CKA_MECHANISM_TYPE, sizeof(CK_MECHANISM_TYPE));
  return AddAttributes(defaults.Data(), defaults.Count());
}
