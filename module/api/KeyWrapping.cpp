/*
 * Wraps a secret key under an RSA key, and unwraps three kinds of material into objects of the
 * slot: an RSA key pair in a digital envelope, a single secret key and an SM2 key pair. WrapKey
 * checks attributes, login and the wrapping key's template before it reads the value and encrypts
 * it. UnwrapKey picks the form by mechanism; its helpers decrypt, check and create objects through
 * one CreatedObjects guard while one StoreChange is open. The new objects stay only when the
 * unwrapping key's template accepts the key and the change commits; otherwise the guard destroys
 * them.
 */
#include "api/KeyWrapping.h"

#include <cstring>
#include <string>
#include <vector>

#include "api/CSession.h"
#include "api/CipherOperation.h"
#include "api/KeyEnvelope.h"
#include "api/SessionKeys.h"
#include "core/VendorDefs.h"
#include "crypto/ZeroingAllocator.h"
#include "objects/C3DESKeyObj.h"
#include "objects/CP11AsymKeyObj.h"
#include "objects/CP11ObjBase.h"
#include "objects/StoreChange.h"
#include "slots/CSlot.h"

namespace {

// The envelope carries a 2048-bit key: the token takes the modulus and the private
// exponent at 256 bytes and each CRT value at 128.
constexpr CK_ULONG kModulusBytes = 256;
constexpr CK_ULONG kHalfBytes = 128;
constexpr CK_ULONG kExponentBytes = 4;
constexpr CK_ULONG k3DesKeyBytes = 24;
// An SM2 pair is 96 bytes in the clear: two coordinates and the private scalar, 32 bytes each.
constexpr CK_ULONG kSm2Plaintext = 96;
constexpr CK_ULONG kSm2Coordinate = 32;
// Texts taken from the template hold at most this many bytes.
constexpr CK_ULONG kMaxText = 99;

// Constants with an address, because a CK_ATTRIBUTE takes a pointer to its value.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// Absent, empty and false all give false here. A caller that must tell a missing attribute from a
// false one tests the pointer first, as WrapKey does.
bool IsTrueAttribute(const CP11ObjAttr* attr) { return attr != nullptr && attr->GetLength() != 0 && attr->GetBool(); }

// A value of the caller's template, found by type.
const CK_ATTRIBUTE* FindEntry(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  const CK_ATTRIBUTE* entry = nullptr;
  return CP11ObjBase::FindTemplateAttribute(tmpl, count, type, &entry) ? entry : nullptr;
}

// An entry of another size counts as unreadable and leaves *value alone. The bytes are copied
// because the caller's pointer need not be aligned for a CK_ULONG.
bool ReadUlong(const CK_ATTRIBUTE* entry, CK_ULONG* value) {
  if (entry == nullptr || entry->pValue == nullptr || entry->ulValueLen != sizeof(CK_ULONG)) return false;
  std::memcpy(value, entry->pValue, sizeof(CK_ULONG));
  return true;
}

// A text attribute of the template up to its first zero byte; absent gives "".
CK_RV TemplateText(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, std::string* out) {
  out->clear();
  const CK_ATTRIBUTE* entry = FindEntry(tmpl, count, type);
  if (entry == nullptr || entry->pValue == nullptr || entry->ulValueLen == 0) return CKR_OK;
  // The limit applies to the stated length, before the zero byte is looked for: an entry of 120
  // bytes with a zero at its sixth byte is refused too.
  if (entry->ulValueLen > kMaxText) return CKR_ATTRIBUTE_VALUE_INVALID;
  const char* text = static_cast<const char*>(entry->pValue);
  out->assign(text, strnlen(text, entry->ulValueLen));
  return CKR_OK;
}

// Decrypts the whole input with a decryption of its own under the mechanism.
CK_RV DecryptWith(CSession& session, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, const unsigned char* in,
                  CK_ULONG length, SecretBytes* out) {
  // Decrypts in two passes: the first call has no output buffer and yields the size, the second
  // writes the plaintext.
  CipherOperation operation;
  CK_RV rv = operation.Init(session.GetSlot(), mechanism, key, CKA_UNWRAP);
  if (rv != CKR_OK) return rv;
  CK_ULONG outLength = 0;
  rv = operation.Decrypt(session.HasContextLogin(), in, length, nullptr, &outLength);
  if (rv != CKR_OK) return rv;
  // The spare byte keeps data() non-null for a reported size of 0; a null pointer would ask for
  // the size again.
  out->assign(outLength + 1, 0);
  rv = operation.Decrypt(session.HasContextLogin(), in, length, out->data(), &outLength);
  // The length from the second call is the one that counts, and a failure leaves the output empty.
  out->resize(rv == CKR_OK ? outLength : 0);
  return rv;
}

// An integer left-padded with zeros to exactly width bytes; false when it is longer.
bool FixedWidth(const KeyEnvelope::Element& part, CK_ULONG width, SecretBytes* out) {
  if (part.length <= 0 || static_cast<CK_ULONG>(part.length) > width) return false;
  // The value ends up right-aligned. For 01 00 01 at width 4 the copy starts at 4 - 3 = 1 and
  // gives 00 01 00 01.
  out->assign(width, 0);
  std::memcpy(out->data() + (width - part.length), part.value, part.length);
  return true;
}

// A key value as a number of the wrapping key's modulus size: zeros in front of it.
// Values longer than the modulus are left for the cipher to refuse.
CK_RV LeftPadToModulus(CSlot& slot, CK_OBJECT_HANDLE wrappingKey, SecretBytes* value, CK_ULONG* length) {
  // An unknown handle and an object that is no asymmetric key both end as a null pointer here.
  auto* key = dynamic_cast<CP11AsymKeyObj*>(slot.FindObject(wrappingKey));
  if (key == nullptr) return CKR_WRAPPING_KEY_HANDLE_INVALID;
  const CK_ULONG size = key->GetModulusSize();
  if (size <= *length) return CKR_OK;
  // A 24-byte value under a 256-byte modulus gets 232 zeros in front and starts at offset 232. The
  // length is kept apart from the buffer's size, since both the old and the new buffer carry one
  // spare byte.
  SecretBytes padded(size + 1, 0);
  if (*length != 0) std::memcpy(padded.data() + (size - *length), value->data(), *length);
  value->swap(padded);
  *length = size;
  return CKR_OK;
}

// The handles a call created so far; what a failed call made is destroyed again.
class CreatedObjects {
 public:
  explicit CreatedObjects(CSlot& slot) : slot_(slot) {}
  // Runs on every way out of UnwrapKey. When the private half of a pair was created and the public
  // half was refused, this is what removes the private half again.
  ~CreatedObjects() {
    if (keep_) return;
    for (CK_OBJECT_HANDLE handle : handles_) slot_.DestroyObject(handle, {});
  }
  CK_RV Create(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle) {
    const CK_RV rv = slot_.CreateObject(tmpl, count, handle, {});
    // A failed creation leaves no handle to undo, so it is not recorded.
    if (rv == CKR_OK) handles_.push_back(*handle);
    return rv;
  }
  void Keep() { keep_ = true; }

 private:
  CSlot& slot_;
  std::vector<CK_OBJECT_HANDLE> handles_;
  // Starts as false so that an early return undoes the work; keeping the objects takes an explicit
  // call.
  bool keep_ = false;
};

// The public half of an imported pair: an encryption key on the token. (The key objects
// hold no curve name, so none is given them.)
CK_RV CreatePublicKey(CreatedObjects& created, CK_KEY_TYPE keyType, const std::string& label, const std::string& id,
                      const unsigned char* modulus, CK_ULONG modulusLength, const unsigned char* exponent,
                      CK_ULONG exponentLength) {
  const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  // The records point at locals and parameters, so the template must be used before this function
  // returns. The id goes in with its zero byte and the label without: "abc" takes 4 bytes as an id
  // and 3 as a label.
  std::vector<CK_ATTRIBUTE> tmpl = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&publicClass), sizeof publicClass},
      {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
      {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kFalse), 1},
      {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
      {CKA_ID, const_cast<char*>(id.c_str()), id.size() + 1},
      {CKA_KEY_TYPE, &keyType, sizeof keyType},
      {CKA_VERIFY, const_cast<CK_BBOOL*>(&kFalse), 1},
      {CKA_ENCRYPT, const_cast<CK_BBOOL*>(&kTrue), 1},
      {CKA_MODULUS, const_cast<unsigned char*>(modulus), modulusLength},
  };
  // RSA passes its exponent. SM2 has none and passes null; its public point travels as
  // CKA_MODULUS.
  if (exponent != nullptr) tmpl.push_back({CKA_PUBLIC_EXPONENT, const_cast<unsigned char*>(exponent), exponentLength});
  CK_OBJECT_HANDLE handle = 0;
  return created.Create(tmpl.data(), tmpl.size(), &handle);
}

// The mechanism and the unwrapping key open only the session key, which in turn opens the private
// key. Of the caller's template only CKA_LABEL and CKA_ID are used; class, key type and usage
// flags are fixed here. On success *key is the private half.
CK_RV UnwrapEnvelope(CSession& session, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                     const unsigned char* wrapped, CK_ULONG wrappedLength, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                     CreatedObjects& created, CK_OBJECT_HANDLE* key) {
  KeyEnvelope envelope;
  if (!ParseKeyEnvelope(wrapped, wrappedLength, &envelope)) return CKR_TEMPLATE_INCOMPLETE;
  SecretBytes sessionKey;
  CK_RV rv = DecryptWith(session, mechanism, unwrappingKey, envelope.EncryptedSessionKey().value,
                         envelope.EncryptedSessionKey().length, &sessionKey);
  if (rv != CKR_OK) return rv;
  // SetKey below gets a bare pointer without a length, so the 24 bytes of a three-key 3DES key
  // must be made sure of here.
  if (sessionKey.size() < k3DesKeyBytes) return CKR_WRAPPED_KEY_INVALID;

  // The private key is 3DES-ECB ciphertext in whole blocks under the session key.
  const KeyEnvelope::Element& sealed = envelope.EncryptedPrivateKey();
  // The division rounds down to whole blocks: 1197 bytes give 149 * 8 = 1192. The last 5 bytes of
  // plain then stay zero and are not parsed, because derLength may not exceed whole.
  const CK_ULONG whole = static_cast<CK_ULONG>(sealed.length) / 8 * 8;
  SecretBytes plain(sealed.length, 0);
  {
    C3DESKeyObj des(0);
    des.SetKey(sessionKey.data());
    des.DecryptECB(sealed.value, plain.data(), whole);
  }
  // The DER header tells where the key ends and the block padding begins. 30 82 is a SEQUENCE
  // whose length takes the next two bytes, the form a 2048-bit key needs. With 04 A4 there,
  // derLength is 4 + 256 * 4 + 164 = 1192, and a plaintext of 1200 bytes has 8 bytes of padding
  // left out.
  if (whole < 4 || plain[0] != 0x30 || plain[1] != 0x82) return CKR_TEMPLATE_INCOMPLETE;
  const CK_ULONG derLength = 4 + 256 * static_cast<CK_ULONG>(plain[2]) + plain[3];
  if (derLength > whole) return CKR_TEMPLATE_INCOMPLETE;
  RsaPrivateKeyParts parts;
  if (!ParseRsaPrivateKey(plain.data(), derLength, &parts)) return CKR_ARGUMENTS_BAD;

  // Every field at the token's width: a key of any other size is refused.
  SecretBytes modulus, exponent, privateExponent, crt[5];
  // The modulus must have exactly 256 bytes, while the other values may be shorter: parsing strips
  // leading zeros, and the padding puts them back.
  bool fits = parts.parts[RsaPrivateKeyParts::kModulus].length == static_cast<int>(kModulusBytes) &&
              FixedWidth(parts.parts[RsaPrivateKeyParts::kModulus], kModulusBytes, &modulus) &&
              FixedWidth(parts.parts[RsaPrivateKeyParts::kPublicExponent], kExponentBytes, &exponent) &&
              FixedWidth(parts.parts[RsaPrivateKeyParts::kPrivateExponent], kModulusBytes, &privateExponent);
  // Follows the order of the Index enum: crt[0] and crt[1] are the primes, crt[2] and crt[3] their
  // exponents, crt[4] the coefficient. The private template below relies on that order.
  for (int i = 0; fits && i < 5; ++i) {
    fits = FixedWidth(parts.parts[RsaPrivateKeyParts::kPrime1 + i], kHalfBytes, &crt[i]);
  }
  if (!fits) return CKR_ARGUMENTS_BAD;

  std::string label, id;
  rv = TemplateText(tmpl, count, CKA_LABEL, &label);
  if (rv == CKR_OK) rv = TemplateText(tmpl, count, CKA_ID, &id);
  if (rv != CKR_OK) return rv;
  const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_ATTRIBUTE privateTemplate[] = {
      {CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&privateClass), sizeof privateClass},
      {CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1},
      {CKA_PRIVATE, const_cast<CK_BBOOL*>(&kTrue), 1},
      {CKA_LABEL, label.data(), label.size()},
      {CKA_ID, id.data(), id.size() + 1},
      {CKA_KEY_TYPE, &rsa, sizeof rsa},
      {CKA_SIGN, const_cast<CK_BBOOL*>(&kFalse), 1},
      {CKA_DECRYPT, const_cast<CK_BBOOL*>(&kTrue), 1},
      {CKA_MODULUS, modulus.data(), modulus.size()},
      {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
      {CKA_PRIVATE_EXPONENT, privateExponent.data(), privateExponent.size()},
      {CKA_PRIME_1, crt[0].data(), crt[0].size()},
      {CKA_PRIME_2, crt[1].data(), crt[1].size()},
      {CKA_EXPONENT_1, crt[2].data(), crt[2].size()},
      {CKA_EXPONENT_2, crt[3].data(), crt[3].size()},
      {CKA_COEFFICIENT, crt[4].data(), crt[4].size()},
  };
  rv = created.Create(privateTemplate, sizeof privateTemplate / sizeof privateTemplate[0], key);
  if (rv != CKR_OK) return rv;
  // If this fails, *key already holds the private half's handle; UnwrapKey clears it and the guard
  // destroys the object.
  return CreatePublicKey(created, CKK_RSA, label, id, modulus.data(), modulus.size(), exponent.data(),
                         exponent.size());
}

// The length of a secret key's value when the template tells it: CKA_VALUE_LEN, or the
// fixed length of a DES key type. 0 when nothing tells.
CK_ULONG SecretValueLength(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  // CKA_VALUE_LEN goes before the key type, and one of the wrong size counts as absent. A readable
  // 0 is returned as it is, which the caller takes as no length told.
  CK_ULONG value = 0;
  if (ReadUlong(FindEntry(tmpl, count, CKA_VALUE_LEN), &value)) return value;
  if (ReadUlong(FindEntry(tmpl, count, CKA_KEY_TYPE), &value)) {
    if (value == CKK_DES) return 8;
    if (value == CKK_DES2) return 16;
    if (value == CKK_DES3) return 24;
  }
  return 0;
}

// Creates the key from the caller's own template with the decrypted value added, so the template
// must name the class as CKO_SECRET_KEY.
CK_RV UnwrapSecretKey(CSession& session, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                      const unsigned char* wrapped, CK_ULONG wrappedLength, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                      CreatedObjects& created, CK_OBJECT_HANDLE* key) {
  SecretBytes value;
  CK_RV rv = DecryptWith(session, mechanism, unwrappingKey, wrapped, wrappedLength, &value);
  if (rv != CKR_OK) return rv;
  CK_ULONG keyClass = 0;
  if (!ReadUlong(FindEntry(tmpl, count, CKA_CLASS), &keyClass) || keyClass != CKO_SECRET_KEY) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // The value comes from the decryption; a CKA_VALUE of the caller's would put two values into one
  // template.
  if (FindEntry(tmpl, count, CKA_VALUE) != nullptr) return CKR_TEMPLATE_INCONSISTENT;
  // Raw RSA gives a whole modulus-sized block: the key is its last bytes, the zeros in
  // front of them belong to the block.
  CK_ULONG offset = 0;
  // For CKK_DES3 and a 256-byte block the offset is 256 - 24 = 232: those 232 bytes must be zero
  // and the last 24 are the key. When the template tells no length, the whole plaintext becomes
  // the value.
  if (const CK_ULONG wanted = SecretValueLength(tmpl, count); wanted != 0) {
    if (wanted > value.size()) return CKR_WRAPPED_KEY_INVALID;
    offset = value.size() - wanted;
    for (CK_ULONG i = 0; i < offset; ++i) {
      // A nonzero byte here means the wrapped value is longer than the template says, and cutting
      // it off would yield a different key without an error.
      if (value[i] != 0) return CKR_WRAPPED_KEY_INVALID;
    }
  }
  // A copy, because the caller's array is const. Its records still point at the caller's memory
  // and into value, so both must last through Create.
  std::vector<CK_ATTRIBUTE> withValue(tmpl, tmpl + count);
  withValue.push_back({CKA_VALUE, value.data() + offset, value.size() - offset});
  return created.Create(withValue.data(), withValue.size(), key);
}

// Makes two objects from one plaintext: the caller's template with point and scalar added, whose
// handle goes to *key, and a public key built from the point alone.
CK_RV UnwrapSm2KeyPair(CSession& session, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                       const unsigned char* wrapped, CK_ULONG wrappedLength, const CK_ATTRIBUTE* tmpl,
                       CK_ULONG count, CreatedObjects& created, CK_OBJECT_HANDLE* key) {
  SecretBytes plain;
  CK_RV rv = DecryptWith(session, mechanism, unwrappingKey, wrapped, wrappedLength, &plain);
  if (rv != CKR_OK) return rv;
  if (plain.size() != kSm2Plaintext) return CKR_WRAPPED_KEY_INVALID;
  // X || Y || d.
  SecretBytes point(1 + 2 * kSm2Coordinate);
  // 0x04 marks an uncompressed point, so the point takes 1 + 32 + 32 = 65 bytes.
  point[0] = 0x04;
  std::memcpy(point.data() + 1, plain.data(), 2 * kSm2Coordinate);
  SecretBytes scalar(plain.begin() + 2 * kSm2Coordinate, plain.end());

  CK_ULONG keyClass = 0;
  // Either class is accepted and reaches the created object as the caller gave it.
  if (!ReadUlong(FindEntry(tmpl, count, CKA_CLASS), &keyClass) ||
      (keyClass != CKO_SECRET_KEY && keyClass != CKO_PRIVATE_KEY)) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  std::string label, id;
  rv = TemplateText(tmpl, count, CKA_LABEL, &label);
  if (rv == CKR_OK) rv = TemplateText(tmpl, count, CKA_ID, &id);
  if (rv != CKR_OK) return rv;

  // The caller's template with the key's material; SM2 as the key type objects store.
  CK_KEY_TYPE stored = CKK_SM2_STORED;
  std::vector<CK_ATTRIBUTE> copy(tmpl, tmpl + count);
  for (CK_ATTRIBUTE& entry : copy) {
    CK_ULONG type = 0;
    // Only an entry that holds CKK_SM2 is redirected to the local value; the caller's memory stays
    // unchanged. A template without a key type gets none added.
    if (entry.type == CKA_KEY_TYPE && ReadUlong(&entry, &type) && type == CKK_SM2) {
      entry.pValue = &stored;
      entry.ulValueLen = sizeof stored;
    }
  }
  copy.push_back({CKA_MODULUS, point.data(), point.size()});
  copy.push_back({CKA_PRIVATE_EXPONENT, scalar.data(), scalar.size()});
  rv = created.Create(copy.data(), copy.size(), key);
  if (rv != CKR_OK) return rv;
  return CreatePublicKey(created, CKK_SM2_STORED, label, id, point.data(), point.size(), nullptr, 0);
}

}  // namespace

// The first key carries the template and the second must satisfy every record of it. A key without
// a template, or with an empty one, puts no limit on the other.
CK_RV CheckKeyTemplate(const CP11ObjBase& first, const CP11ObjBase& second, bool wrap) {
  const CP11ObjAttr* constraint = first.GetAttribute(wrap ? CKA_WRAP_TEMPLATE : CKA_UNWRAP_TEMPLATE);
  if (constraint == nullptr || constraint->GetLength() == 0) return CKR_OK;
  // The value is an array of CK_ATTRIBUTE records, so a remainder means it cannot be read as one.
  // Where a record takes 24 bytes, 48 bytes are two records and 50 are an error.
  if (constraint->GetValue() == nullptr || constraint->GetLength() % sizeof(CK_ATTRIBUTE) != 0) {
    return CKR_GENERAL_ERROR;
  }
  // The key keeps its own copies of the values its template's records point at.
  const CK_ULONG count = constraint->GetLength() / sizeof(CK_ATTRIBUTE);
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE record;
    std::memcpy(&record, constraint->GetValue() + i * sizeof record, sizeof record);
    const CP11ObjAttr wanted(nullptr, record.type, record.pValue, record.ulValueLen);
    const CP11ObjAttr* held = second.GetAttribute(record.type);
    // Matches takes a number as the application gives it (8 bytes) against the same
    // number read from a token record (4 bytes).
    if (held == nullptr || wanted.GetLength() != record.ulValueLen || !held->Matches(wanted)) {
      return CKR_OBJECT_HANDLE_INVALID;
    }
  }
  return CKR_OK;
}

CK_RV CheckWrapTemplate(CSlot& slot, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key) {
  const CP11ObjBase* first = slot.FindObject(wrappingKey);
  const CP11ObjBase* second = slot.FindObject(key);
  if (first == nullptr || second == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  return CheckKeyTemplate(*first, *second, true);
}

// Needs the unwrapped key as an existing object, since it compares the attributes the object
// really holds. UnwrapKey therefore calls it after the creation and undoes that when the answer is
// no.
CK_RV CheckUnwrapTemplate(CSlot& slot, CK_OBJECT_HANDLE unwrappingKey, CK_OBJECT_HANDLE key) {
  const CP11ObjBase* first = slot.FindObject(unwrappingKey);
  const CP11ObjBase* second = slot.FindObject(key);
  if (first == nullptr || second == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  return CheckKeyTemplate(*first, *second, false);
}

CK_RV WrapKey(CSession& session, CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey,
              CK_OBJECT_HANDLE key, unsigned char* wrapped, CK_ULONG* wrappedLength) {
  if (mechanism == nullptr || wrappedLength == nullptr) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509) return CKR_MECHANISM_INVALID;
  const CP11ObjBase* wrapper = slot.FindObject(wrappingKey);
  // A missing attribute is reported as a bad handle, one that is present but false as
  // CKR_KEY_NOT_WRAPPABLE. CKA_EXTRACTABLE of the target is treated the same way below.
  if (wrapper == nullptr || wrapper->GetAttribute(CKA_WRAP) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!IsTrueAttribute(wrapper->GetAttribute(CKA_WRAP))) return CKR_KEY_NOT_WRAPPABLE;
  const CP11ObjBase* target = slot.FindObject(key);
  if (target == nullptr || target->GetAttribute(CKA_EXTRACTABLE) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!IsTrueAttribute(target->GetAttribute(CKA_EXTRACTABLE))) return CKR_KEY_NOT_WRAPPABLE;
  const CP11ObjAttr* withTrusted = target->GetAttribute(CKA_WRAP_WITH_TRUSTED);
  if (withTrusted == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // A target that asks for a trusted wrapping key is refused unless the wrapper's CKA_TRUSTED is
  // present and true.
  if (IsTrueAttribute(withTrusted) && !IsTrueAttribute(wrapper->GetAttribute(CKA_TRUSTED))) {
    return CKR_OBJECT_HANDLE_INVALID;
  }
  // A private key's value leaves the module only for its logged-in user.
  CK_RV rv = SessionKeys::CheckLogin(*target, session.HasContextLogin());
  if (rv == CKR_OK) rv = CheckWrapTemplate(slot, wrappingKey, key);
  if (rv != CKR_OK) return rv;

  CK_OBJECT_CLASS keyClass = 0;
  // Null pointers ask for the lengths first, so the buffer for the value can be sized before the
  // second read fills it.
  CK_ATTRIBUTE lengths[] = {{CKA_CLASS, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
  rv = target->GetAttributeValue(lengths, 2);
  if (rv != CKR_OK) return rv;
  // The second read writes the class straight into keyClass, so its size has to match beforehand.
  if (lengths[0].ulValueLen != sizeof keyClass) return CKR_ARGUMENTS_BAD;
  SecretBytes value(lengths[1].ulValueLen + 1, 0);
  CK_ATTRIBUTE values[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_VALUE, value.data(), lengths[1].ulValueLen}};
  rv = target->GetAttributeValue(values, 2);
  if (rv != CKR_OK) return rv;
  // The class is known only after the second read. Other kinds of key stop here, before anything
  // is encrypted.
  if (keyClass != CKO_SECRET_KEY) return CKR_ARGUMENTS_BAD;

  CipherOperation operation;
  rv = operation.Init(session.GetSlot(), mechanism, wrappingKey, 0);
  if (rv != CKR_OK) return rv;
  CK_ULONG length = values[1].ulValueLen;
  if (mechanism->mechanism == CKM_RSA_X_509) {
    // Raw RSA takes a whole block: the value goes in as a number, zeros in front, which
    // is how the raw unwrap takes it back.
    rv = LeftPadToModulus(slot, wrappingKey, &value, &length);
    if (rv != CKR_OK) return rv;
  }
  return operation.Encrypt(session.HasContextLogin(), value.data(), length, wrapped, wrappedLength);
}

CK_RV UnwrapKey(CSession& session, CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                const unsigned char* wrapped, CK_ULONG wrappedLength, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                CK_OBJECT_HANDLE* key) {
  // A null pointer is accepted for the wrapped data or the template when its length or count is
  // zero.
  if (mechanism == nullptr || key == nullptr || (wrapped == nullptr && wrappedLength != 0) ||
      (tmpl == nullptr && count != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  *key = 0;
  // Declared before the change, so it is destroyed after it: on failure the change ends first, and
  // then the created objects are removed.
  CreatedObjects created(slot);
  // The objects an unwrap makes on the token reach it together, or none does.
  StoreChange change(slot.GetStore());
  CK_RV rv = CKR_OK;
  // The mechanism alone decides how the wrapped bytes are read. CKM_RSA_PKCS means a whole
  // KeyEnvelope here, so of WrapKey's two outputs it is the CKM_RSA_X_509 one that has the form
  // taken back.
  switch (mechanism->mechanism) {
    case CKM_RSA_PKCS:
      rv = UnwrapEnvelope(session, mechanism, unwrappingKey, wrapped, wrappedLength, tmpl, count, created, key);
      break;
    case CKM_RSA_X_509:
      rv = UnwrapSecretKey(session, mechanism, unwrappingKey, wrapped, wrappedLength, tmpl, count, created, key);
      break;
    case CKM_SM2_CRYPT:
      rv = UnwrapSm2KeyPair(session, mechanism, unwrappingKey, wrapped, wrappedLength, tmpl, count, created, key);
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  // Checked before the commit, so a key the template refuses is not committed to the store.
  if (rv == CKR_OK) rv = CheckUnwrapTemplate(slot, unwrappingKey, *key);
  if (rv == CKR_OK) rv = change.Commit();
  // Clears the handle because the object behind it is destroyed on return.
  if (rv != CKR_OK) {
    *key = 0;
    return rv;
  }
  // Comes after the commit: had that failed, the guard would still have to remove the objects.
  created.Keep();
  return CKR_OK;
}
