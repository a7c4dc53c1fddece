/*
 * Fixes the byte layout of a table of function pointers that a client obtains through one exported
 * C function and then calls by position. Nothing is implemented here. The assertions below the
 * struct stop the build when the layout moves.
 */
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>

#include "core/FormatTokenParams.h"
#include "tokens/CTokenBase.h"

// The vendor functions beyond PKCS#11 that E_GetAuxFunctionList hands out. A binary
// interface shared with clients: packed, the version {1, 0} followed by twenty 8-byte
// function pointers (entries 10 to 13 and 19 are empty).
#pragma pack(push, 1)
struct _AUX_FUNC_LIST {
  CK_VERSION version;
  CK_RV (*E_FormatToken)(CK_SLOT_ID slotID, FormatTokenParams* params);
  CK_RV (*E_SetTokenLabel)(CK_SLOT_ID slotID, CK_ULONG reserved1, CK_ULONG reserved2, CK_ULONG reserved3,
                           CK_UTF8CHAR_PTR label);
  CK_RV (*E_GetPinStatus)(CK_SLOT_ID slotID, PinStatusRecord* record);
  CK_RV (*E_WaitForSlotEventEx)(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent, CK_ULONG_PTR pExtra,
                                CK_VOID_PTR pReserved);
  // An empty entry still takes its 8 bytes. Removing it would move each later pointer to a place
  // where existing clients do not look.
  CK_RV (*E_Reserved4)();
  CK_RV (*E_SetLoginTimeout)(CK_SLOT_ID slotID, CK_ULONG milliseconds);
  CK_RV (*E_GetLoginTimeout)(CK_SLOT_ID slotID, CK_ULONG_PTR pMilliseconds);
  CK_RV (*E_GetLoginTimeoutStatus)(CK_SLOT_ID slotID, CK_BBOOL confirm, CK_ULONG_PTR pStatus, CK_ULONG_PTR pLen);
  CK_RV (*E_EraseToken)(CK_SLOT_ID slotID, CK_BYTE_PTR data, CK_ULONG len);
  CK_RV (*E_GetTokenStatus)(CK_SLOT_ID slotID, TokenStatusRecord* record);
  CK_RV (*E_Reserved10)();
  CK_RV (*E_Reserved11)();
  CK_RV (*E_Reserved12)();
  CK_RV (*E_Reserved13)();
  CK_RV (*E_LockSlot)(CK_SLOT_ID slotID);
  CK_RV (*E_SendRawApdu)(CK_SLOT_ID slotID, CK_BYTE_PTR command, CK_ULONG commandLen, CK_BYTE_PTR response,
                         CK_ULONG_PTR pResponseLen, CK_ULONG smKind, CK_BYTE_PTR key, CK_ULONG keyLen);
  CK_RV (*E_UnlockSlot)(CK_SLOT_ID slotID);
  CK_RV (*E_Reserved17)();
  CK_RV (*E_GetPinRetryCount)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG_PTR pCount);
  CK_RV (*E_Reserved19)();
};
#pragma pack(pop)

// 2 bytes of version plus 20 * 8 bytes of pointers make 162. With natural alignment, the version
// would be padded to 8 bytes and the size would be 168.
static_assert(sizeof(_AUX_FUNC_LIST) == 162);
static_assert(offsetof(_AUX_FUNC_LIST, E_FormatToken) == 2);
// Entries count from 0, so entry 14 starts at 2 + 112 = 114.
static_assert(offsetof(_AUX_FUNC_LIST, E_LockSlot) == 2 + 8 * 14);
static_assert(offsetof(_AUX_FUNC_LIST, E_Reserved19) == 154);

using E_GetAuxFunctionList_t = CK_RV (*)(_AUX_FUNC_LIST** ppList);

// C linkage keeps the name unmangled, so a client can look it up at run time.
extern "C" CK_RV E_GetAuxFunctionList(_AUX_FUNC_LIST** ppList);
