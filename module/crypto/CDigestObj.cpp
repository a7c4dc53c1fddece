/*
 * Turns a PKCS#11 digest mechanism into a new digest object owned by the caller. MD2 runs on mbed
 * TLS, the others on OpenSSL.
 */
#include "crypto/CDigestObj.h"

#include "crypto/CMD2Obj.h"
#include "crypto/CMD5Obj.h"
#include "crypto/CSHA1Obj.h"
#include "crypto/CSHA224Obj.h"
#include "crypto/CSHA256Obj.h"
#include "crypto/CSHA384Obj.h"
#include "crypto/CSHA512Obj.h"

std::unique_ptr<CDigestObj> CDigestObj::Create(CK_MECHANISM_TYPE digestMechanism) {
  switch (digestMechanism) {
    case CKM_MD2:
      return std::make_unique<CMD2Obj>();
    case CKM_MD5:
      return std::make_unique<CMD5Obj>();
    case CKM_SHA_1:
      return std::make_unique<CSHA1Obj>();
    case CKM_SHA224:
      return std::make_unique<CSHA224Obj>();
    case CKM_SHA256:
      return std::make_unique<CSHA256Obj>();
    case CKM_SHA384:
      return std::make_unique<CSHA384Obj>();
    case CKM_SHA512:
      return std::make_unique<CSHA512Obj>();
    default:
      // Null stands only for a mechanism not listed above; a digest that cannot be set up throws
      // std::bad_alloc from its constructor.
      return nullptr;
  }
}
