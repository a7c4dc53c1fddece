/*
 * Answers block-size queries for single DES from the mechanism alone. ECB and CBC, padded or not,
 * report the cipher's block, the stream modes one byte, and a refusal leaves *blockSize untouched.
 */
#include "objects/CDESKeyObj.h"

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId) : CDESKeyInterface(slotId, CCipherObj::Algorithm::kDes) {}

CK_RV CDESKeyObj::GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* blockSize) {
  if (mechanism == nullptr || blockSize == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  switch (mechanism->mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
      *blockSize = BlockSize();
      return CKR_OK;
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
      *blockSize = 1;
      return CKR_OK;
    default:
      return CKR_MECHANISM_INVALID;
  }
}
