#pragma once

#include <p11-kit/pkcs11.h>

// Names of PKCS#11 numbers for diagnostics. Every result is a static text.

// The return code's name; NULL for CKR_OK, "N/A (Unknown PKCS#11 error code)" when unknown.
const char* CkrName(CK_RV rv);
// The attribute type's name; "CKA_VENDOR_DEFINED" when unknown.
const char* CkaName(CK_ATTRIBUTE_TYPE type);
// The mechanism type's name; "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED" when unknown.
const char* CkmName(CK_MECHANISM_TYPE type);
