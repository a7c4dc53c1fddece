#pragma once

#include <p11-kit/pkcs11.h>

#include <functional>

#include "crypto/ZeroingAllocator.h"

// The byte format in which one token object is stored: a u16 object id, then attribute
// triples {u32 type, u32 length, value} one after the other, all little-endian. The
// record has no count or checksum; its length comes from the directory that lists it,
// so a reader never trusts a triple's length beyond the bytes it was given.
class TokenObjectRecord {
 public:
  static constexpr CK_ULONG kIdSize = 2;
  static constexpr CK_ULONG kTripleHeaderSize = 8;
  static constexpr CK_ULONG kMaxSize = 65535;

  struct Triple {
    CK_ATTRIBUTE_TYPE type;
    const unsigned char* value;  // inside the record; null when the length is 0
    CK_ULONG length;
    CK_ULONG offset;  // where the triple starts inside the walked bytes
  };

  // Calls visit for each triple of bytes that hold triples only (no object id); visit
  // returns false to stop early. False when a triple's header or value would run past
  // len; the triples before it have been visited.
  static bool ForEachTriple(const unsigned char* triples, CK_ULONG len,
                            const std::function<bool(const Triple&)>& visit);

  // Appends one triple to a record being built.
  static void AppendTriple(SecretBytes& record, CK_ATTRIBUTE_TYPE type, const unsigned char* value,
                           CK_ULONG len);
  static void AppendId(SecretBytes& record, CK_ULONG objectId);
};
