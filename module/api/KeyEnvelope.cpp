/*
 * Splits two DER structures into pointers without copying them: the envelope that carries an RSA
 * key pair, and the RSA private key that comes out of it after decryption. Both parsers open the
 * outer SEQUENCE and then walk its content against a fixed list of tags, so an item that is
 * missing or out of order ends the parse with false. The results point into the caller's buffer,
 * which must outlive them.
 */
#include "api/KeyEnvelope.h"

#include <climits>

#include "api/BerTlv.h"

namespace {

constexpr unsigned long kSequence = 0x10;
constexpr unsigned long kInteger = 0x02;
constexpr unsigned long kObjectId = 0x06;
constexpr unsigned long kOctetString = 0x04;

// The content of the outer SEQUENCE; false when it is no non-empty SEQUENCE.
bool OpenSequence(const unsigned char* data, CK_ULONG length, const unsigned char** content, int* contentLength) {
  // BerTlv::Read takes the length as an int, so a length above INT_MAX is refused before the cast
  // could change it.
  if (length > static_cast<CK_ULONG>(INT_MAX)) return false;
  unsigned long tag = 0;
  const int got = BerTlv::Read(data, static_cast<int>(length), nullptr, nullptr, &tag, content, contentLength);
  return got > 0 && tag == kSequence;
}

// Reads count items of the given tags one after the other from the content.
bool ReadItems(const unsigned char* content, int contentLength, const unsigned long* tags, int count,
               KeyEnvelope::Element* out, int* consumed) {
  int pos = 0;
  for (int i = 0; i < count; ++i) {
    unsigned long tag = 0;
    const unsigned char* value = nullptr;
    int valueLength = 0;
    if (BerTlv::Read(content + pos, contentLength - pos, nullptr, nullptr, &tag, &value, &valueLength) < 0 ||
        tag != tags[i]) {
      return false;
    }
    out[i].value = value;
    out[i].length = valueLength;
    // The next item starts where this value ends. With content 02 01 00 06 ..., the first value
    // lies at offset 2 with length 1, so pos becomes 3.
    pos = static_cast<int>(value + valueLength - content);
  }
  *consumed = pos;
  return true;
}

}  // namespace

bool ParseKeyEnvelope(const unsigned char* data, CK_ULONG length, KeyEnvelope* out) {
  const unsigned char* content = nullptr;
  int contentLength = 0;
  if (out == nullptr || !OpenSequence(data, length, &content, &contentLength)) return false;
  static const unsigned long kTags[KeyEnvelope::kElements] = {kInteger, kObjectId, kObjectId, kOctetString,
                                                               kOctetString};
  int consumed = 0;
  // Parsed into a local, so *out keeps its earlier content when the parse fails.
  KeyEnvelope parsed;
  if (!ReadItems(content, contentLength, kTags, KeyEnvelope::kElements, parsed.elements, &consumed)) return false;
  if (consumed != contentLength || parsed.EncryptedSessionKey().length != KeyEnvelope::kSessionKeyLength) return false;
  *out = parsed;
  return true;
}

bool ParseRsaPrivateKey(const unsigned char* data, CK_ULONG length, RsaPrivateKeyParts* out) {
  const unsigned char* content = nullptr;
  int contentLength = 0;
  if (out == nullptr || !OpenSequence(data, length, &content, &contentLength)) return false;
  static const unsigned long kTags[1 + RsaPrivateKeyParts::kParts] = {kInteger, kInteger, kInteger, kInteger, kInteger,
                                                                      kInteger, kInteger, kInteger, kInteger};
  KeyEnvelope::Element items[1 + RsaPrivateKeyParts::kParts];
  int consumed = 0;
  if (!ReadItems(content, contentLength, kTags, 1 + RsaPrivateKeyParts::kParts, items, &consumed)) return false;
  for (int i = 0; i < RsaPrivateKeyParts::kParts; ++i) {
    // Item 0 is the version, of which the tag alone is checked; part i is therefore item i + 1.
    KeyEnvelope::Element part = items[1 + i];
    // A DER INTEGER leads with 00 when its top bit would read as a sign; that byte, and
    // only such bytes, carry nothing of the value.
    while (part.length > 0 && *part.value == 0) {
      ++part.value;
      --part.length;
    }
    // A value of nothing but zero bytes is refused. The parts before it are already in out, so out
    // counts only after true.
    if (part.length == 0) return false;
    out->parts[i] = part;
  }
  return true;
}
