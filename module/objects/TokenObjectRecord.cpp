/*
 * Walks and builds the attribute triples of a record. The walk checks each header and value
 * against the bytes left, then hands out pointers into the caller's buffer, valid only as long as
 * that buffer. The append functions grow a record at its end, so AppendId has to come first.
 */
#include "objects/TokenObjectRecord.h"

#include "platform/ByteUtils.h"

bool TokenObjectRecord::ForEachTriple(const unsigned char* triples, CK_ULONG len,
                                      const std::function<bool(const Triple&)>& visit) {
  CK_ULONG pos = 0;
  while (pos < len) {
    if (triples == nullptr || len - pos < kTripleHeaderSize) {
      return false;
    }
    const CK_ULONG valueLen = GetLEUInt32(triples + pos + 4);
    // The header check above keeps this subtraction from wrapping. With 12 bytes left, a value of
    // 5 is refused.
    if (valueLen > len - pos - kTripleHeaderSize) {
      return false;
    }
    const Triple triple{GetLEUInt32(triples + pos), valueLen == 0 ? nullptr : triples + pos + kTripleHeaderSize,
                        valueLen, pos};
    // Stopping early still gives true; false is kept for malformed bytes.
    if (!visit(triple)) {
      return true;
    }
    pos += kTripleHeaderSize + valueLen;
  }
  return true;
}

void TokenObjectRecord::AppendTriple(SecretBytes& record, CK_ATTRIBUTE_TYPE type, const unsigned char* value,
                                     CK_ULONG len) {
  const size_t at = record.size();
  record.resize(at + kTripleHeaderSize + len);
  PutLEUInt32(record.data() + at, static_cast<uint32_t>(type));
  PutLEUInt32(record.data() + at + 4, static_cast<uint32_t>(len));
  for (CK_ULONG i = 0; i < len; ++i) {
    record[at + kTripleHeaderSize + i] = value[i];
  }
}

void TokenObjectRecord::AppendId(SecretBytes& record, CK_ULONG objectId) {
  const size_t at = record.size();
  record.resize(at + kIdSize);
  PutLEUInt16(record.data() + at, static_cast<uint16_t>(objectId & 0xFFFF));
}
