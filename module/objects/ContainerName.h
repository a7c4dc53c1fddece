#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>

class CP11ObjBase;

// Key containers are named by text that ends with a NUL. Certificates and keys derive a
// default name the same way, so that a certificate and its key pair meet in one
// container.

// CKA_CONTAINER_NAME := 40 upper-case hex digits of the SHA-1 of the bytes, then a NUL.
CK_RV SetContainerNameFromDigest(CP11ObjBase& object, const unsigned char* data, CK_ULONG len);
// The digest form over the object's label; a missing or empty label gives
// CKR_TEMPLATE_INCOMPLETE.
CK_RV SetContainerNameFromLabel(CP11ObjBase& object);
// The label itself as the name: a label holding a zero byte becomes its upper-case hex
// digits, any other label is copied; a NUL follows either. A missing label gives
// CKR_TEMPLATE_INCOMPLETE; an empty one is left to the caller (returns CKR_OK with
// *empty set).
CK_RV SetContainerNameFromLabelText(CP11ObjBase& object, bool* empty);
// The default-name rule of certificates and keys: no name attribute is
// CKR_TEMPLATE_INCOMPLETE; a name longer than keepLongerThan bytes stays; mode 1 takes
// the label's text (an empty label falls back to mode 0); mode 0 runs mode0; any other
// mode is CKR_FUNCTION_FAILED.
CK_RV ApplyDefaultContainerName(CP11ObjBase& object, int mode, CK_ULONG keepLongerThan,
                                const std::function<CK_RV()>& mode0);
