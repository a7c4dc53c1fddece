#pragma once

#include <p11-kit/pkcs11.h>

// Vendor PKCS#11 numbers of this module, beside the standard ones from pkcs11.h.

// SM2 mechanisms.
constexpr CK_MECHANISM_TYPE CKM_SM2_CRYPT = 0x10001UL;
constexpr CK_MECHANISM_TYPE CKM_SM2_SIGN_VERIFY = 0x10002UL;
constexpr CK_MECHANISM_TYPE CKM_SM2_SM3_CRYPT = 0x10003UL;
constexpr CK_MECHANISM_TYPE CKM_SM2_SM3_SIGN_VERIFY = 0x10004UL;

// SM2 public-key attributes and the key container's name.
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_CURVE_NAME = 0x10001UL;
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_X = 0x10002UL;
constexpr CK_ATTRIBUTE_TYPE CKA_SM2_Y = 0x10003UL;
constexpr CK_ATTRIBUTE_TYPE CKA_CONTAINER_NAME = 0x80584353UL;

// Key positions on the token and the key container object.
constexpr CK_ATTRIBUTE_TYPE CKA_KEY_SPEC = 0x80584354UL;
constexpr CK_OBJECT_CLASS CKO_CONTAINER = 0x8043544EUL;

// SM2 key type as applications see it, and as objects and token records hold it.
constexpr CK_KEY_TYPE CKK_SM2 = 0x10001UL;
constexpr CK_KEY_TYPE CKK_SM2_STORED = 0x800000A2UL;

// Card block ciphers and their key types.
constexpr CK_KEY_TYPE CKK_SSF33 = 0x80000021UL;
constexpr CK_KEY_TYPE CKK_SCB2 = 0x80000028UL;
constexpr CK_MECHANISM_TYPE CKM_SSF33_CBC = 0x80000023UL;
constexpr CK_MECHANISM_TYPE CKM_SSF33_ECB = 0x80000024UL;
constexpr CK_MECHANISM_TYPE CKM_SSF33_CBC_PAD = 0x80000025UL;
constexpr CK_MECHANISM_TYPE CKM_SCB2_CBC = 0x8000002AUL;
constexpr CK_MECHANISM_TYPE CKM_SCB2_ECB = 0x8000002BUL;
constexpr CK_MECHANISM_TYPE CKM_SCB2_CBC_PAD = 0x8000002CUL;

// What the bank-token commands return when the token answers status word 6F87.
constexpr CK_RV CKR_VENDOR_6F87 = 0x80426F87UL;

// Key generation of the card ciphers' keys and of SM2 key pairs. The SM2 key-pair
// mechanism also names the SM2 key positions when a token counts them.
constexpr CK_MECHANISM_TYPE CKM_SSF33_KEY_GEN = 0x80000021UL;
constexpr CK_MECHANISM_TYPE CKM_SCB2_KEY_GEN = 0x80000029UL;
constexpr CK_MECHANISM_TYPE CKM_SM2_KEY_PAIR_GEN = 0x10009UL;
