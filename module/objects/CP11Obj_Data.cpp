/*
 * Sets up a data object with its default attributes: a public, modifiable session object whose
 * label, application, value and object id start empty until a template fills them.
 */
#include "objects/CP11Obj_Data.h"

#include "objects/AttributeTemplate.h"

CP11Obj_Data::CP11Obj_Data(CK_SLOT_ID slotId) : CP11ObjBase(slotId) { SetTypeName("Data Object"); }

CK_RV CP11Obj_Data::ApplyDefaultTemplate() {
  AttributeTemplate defaults;
  defaults.Ulong(CKA_CLASS, CKO_DATA)
      .Bool(CKA_TOKEN, false)
      .Bool(CKA_PRIVATE, false)
      .Empty(CKA_LABEL)
      .Bool(CKA_MODIFIABLE, true)
      .Empty(CKA_APPLICATION)
      .Empty(CKA_VALUE)
      .Empty(CKA_OBJECT_ID);
  return AddAttributes(defaults.Data(), defaults.Count());
}
