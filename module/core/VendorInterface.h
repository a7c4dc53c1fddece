#pragma once

// The module's vendor interface, as the module and its clients (the token manager, the
// format tool, tests acting as applications) share it: the function list that
// E_GetAuxFunctionList hands out, the records its functions take and fill in, the event
// codes of its event wait, and the PIN that asks for on-screen entry. Binary layouts: a
// change here changes every client.

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

#include "core/FormatTokenParams.h"

// PIN information of both PINs as E_GetPinStatus hands it to applications. An external
// layout: packed, 12 bytes, the flags word in host order.
#pragma pack(push, 1)
struct PinStatusRecord {
  uint8_t soMaxTries;
  uint8_t soTriesLeft;
  uint8_t userMaxTries;
  uint8_t userTriesLeft;
  uint64_t flags;  // the driver's PIN-state bits (CKF_USER_PIN_* / CKF_SO_PIN_*)
};

// Device information as E_GetTokenStatus hands it to applications. An external layout:
// packed, 84 bytes, 8-byte integers in host order. Fields are written with memcpy at
// their offsets; bytes no step writes keep what the caller's buffer held.
struct TokenStatusRecord {
  uint8_t unused0[2];
  uint8_t appKind;        // 1: the card holds an application, 4: it holds none
  uint8_t state;          // 0xFF, or byte 0 of a five-byte status answer
  uint8_t firmware[2];
  uint8_t atr[32];
  uint64_t atrLength;
  uint8_t unused46[6];
  uint8_t serial[8];
  uint8_t unused60[8];
  uint64_t serialLength;  // always 8
  uint64_t statusValue;   // 0xFFFFFFFF, or the big-endian number of the status answer
};
#pragma pack(pop)

static_assert(sizeof(PinStatusRecord) == 12);
static_assert(offsetof(PinStatusRecord, flags) == 4);
static_assert(sizeof(TokenStatusRecord) == 84);
static_assert(offsetof(TokenStatusRecord, appKind) == 2);
static_assert(offsetof(TokenStatusRecord, firmware) == 4);
static_assert(offsetof(TokenStatusRecord, atr) == 6);
static_assert(offsetof(TokenStatusRecord, atrLength) == 38);
static_assert(offsetof(TokenStatusRecord, serial) == 52);
static_assert(offsetof(TokenStatusRecord, serialLength) == 68);
static_assert(offsetof(TokenStatusRecord, statusValue) == 76);

// A C_Login PIN that begins with these 10 bytes (and is at least 10 bytes long) asks for
// the user PIN on screen instead: the remembered login of the slot, else the PIN dialog.
// It is the value the signing library logs in with: 01 08 and eight ASCII zeros.
inline constexpr unsigned char kOnScreenPinPlaceholder[10] = {0x01, 0x08, '0', '0', '0', '0', '0', '0', '0', '0'};

// The event codes that E_WaitForSlotEventEx hands out, and that the module's processes
// pass each other with every slot event. The extra value is 0 unless said otherwise.
enum SlotEventCode : uint32_t {
  kSlotEventArrived = 1,
  kSlotEventRemoved = 2,
  kSlotEventObjectWritten = 3,  // extra: the object's handle
  kSlotEventObjectRemoved = 4,  // extra: the object's handle
  kSlotEventPinChanged = 6,     // a PIN was changed or initialised
  kSlotEventPinLocked = 7,      // a user login found the PIN locked
  kSlotEventLoginFailed = 9,    // a user login failed on the token otherwise (a wrong PIN above all)
  kSlotEventStoreWriteBegin = 259,
  kSlotEventStoreWriteDone = 260,
  kSlotEventStoreWriteFailed = 261,
  kSlotEventKeyGenBegin = 262,
  kSlotEventKeyGenDone = 263,
  kSlotEventKeyGenFailed = 264,
  kSlotEventFormatBegin = 265,
  kSlotEventFormatDone = 266,
  kSlotEventFormatFailed = 267,
  kSlotEventInitTokenBegin = 268,
  kSlotEventInitTokenDone = 269,
  kSlotEventInitTokenFailed = 270,
  kSlotEventEraseBegin = 271,
  kSlotEventEraseDone = 272,
  kSlotEventEraseFailed = 273,
  kSlotEventReformatBegin = 274,  // slots handle it as kSlotEventFormatBegin
  kSlotEventNoReaction = 275,     // slots do nothing with it
};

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

static_assert(sizeof(_AUX_FUNC_LIST) == 162);
static_assert(offsetof(_AUX_FUNC_LIST, E_FormatToken) == 2);
static_assert(offsetof(_AUX_FUNC_LIST, E_LockSlot) == 2 + 8 * 14);
static_assert(offsetof(_AUX_FUNC_LIST, E_Reserved19) == 154);

using E_GetAuxFunctionList_t = CK_RV (*)(_AUX_FUNC_LIST** ppList);

extern "C" CK_RV E_GetAuxFunctionList(_AUX_FUNC_LIST** ppList);
