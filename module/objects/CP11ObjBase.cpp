/*
 * Holds a PKCS#11 object's attributes in two maps keyed by type and moves them between application
 * templates, token object records and detached copies. Templates come in through AddAttributes or
 * UpdateAttributes, records through Deserialize or UpdateFromRecord, and on success each of these
 * recomputes the cached private_ and token_ flags from the main map. SetHandle and BuildRecord
 * decide by those flags, so the flags must be current before either runs. Default attributes have
 * to be in place first, since UpdateAttributes, Deserialize and UpdateFromRecord refuse an object
 * without them. BuildRecord writes into one buffer owned by the object, which the next build
 * overwrites.
 */
#include "objects/CP11ObjBase.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/VendorDefs.h"
#include "crypto/SecureWipe.h"
#include "objects/TokenObjectRecord.h"
#include "platform/ByteUtils.h"

namespace {

// Vendor-defined types start here. UpdateAttributes adds such a type when the object lacks it,
// while a missing type below this value is refused.
constexpr CK_ATTRIBUTE_TYPE kFirstVendorType = 0x80000000UL;
// SM2 coordinates are 256-bit numbers, hence 32 bytes each.
constexpr CK_ULONG kSm2CoordinateSize = 32;

// Relies on the RSA private components having consecutive type numbers, from the private exponent
// over the primes and their exponents to the coefficient. The public exponent lies just below the
// range and stays readable.
bool IsAlwaysSensitive(CK_ATTRIBUTE_TYPE type) {
  return type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT;
}

// A record's number as the object holds it: 4 bytes, the SM2 key type in its stored form.
uint32_t RecordNumber(CK_ATTRIBUTE_TYPE type, const unsigned char* value) {
  // Needs at least 4 readable bytes, which ValidateTriples has ensured for numeric types. Of an
  // 8-byte little-endian number only the low half is taken.
  const uint32_t number = GetLEUInt32(value);
  return (type == CKA_KEY_TYPE && number == CKK_SM2) ? static_cast<uint32_t>(CKK_SM2_STORED) : number;
}

// Flags of a record come from the area it sits in, never from the record itself.
bool IsAreaFlag(CK_ATTRIBUTE_TYPE type) { return type == CKA_TOKEN || type == CKA_PRIVATE; }

// What an object is, and whether it may change at all, is fixed when it is made.
bool IsFixedAtCreation(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_MODIFIABLE:
    case CKA_CERTIFICATE_TYPE:
    case CKA_CERTIFICATE_CATEGORY:
      return true;
    default:
      return IsAreaFlag(type);
  }
}

}  // namespace

CP11ObjBase::CP11ObjBase(CK_SLOT_ID slotId) : slotId_(slotId) {}

CP11ObjBase::~CP11ObjBase() = default;

CK_RV CP11ObjBase::ApplyDefaultTemplate() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CP11ObjBase::InsertAttribute(AttributeMap& map, const CK_ATTRIBUTE& entry) {
  // A repeated type is refused, not overwritten: a template with CKA_LABEL twice fails at its
  // second entry.
  if (map.count(entry.type) != 0) {
    return CKR_GENERAL_ERROR;
  }
  // The attribute is made empty and filled by SetValue, because the constructor has no way to
  // report a value it could not take.
  std::unique_ptr<CP11ObjAttr> attr(new (std::nothrow) CP11ObjAttr(this, entry.type, nullptr, 0));
  if (!attr) {
    return CKR_HOST_MEMORY;
  }
  // A value that is not there (a length without a pointer) leaves the attribute empty;
  // this is how tables declare an attribute that starts without a value.
  if (entry.pValue != nullptr) {
    const CK_RV rv = attr->SetValue(entry.pValue, entry.ulValueLen);
    if (rv != CKR_OK) {
      return rv;
    }
  }
  // Inserted only once the value is in place, so a failed entry leaves no half-made attribute in
  // the map.
  map.emplace(entry.type, std::move(attr));
  return CKR_OK;
}

CK_RV CP11ObjBase::AddAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (tmpl == nullptr || count == 0) {
    return CKR_ARGUMENTS_BAD;
  }
  // Entries added before a failing one stay in the map, and the flags are then not refreshed. A
  // caller that needs all or nothing has to keep its own copy of the maps.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_RV rv = InsertAttribute(attributes_, tmpl[i]);
    if (rv != CKR_OK) {
      return rv;
    }
  }
  RefreshFlags();
  return CKR_OK;
}

CK_RV CP11ObjBase::AddExtraAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (tmpl == nullptr || count == 0) {
    return CKR_ARGUMENTS_BAD;
  }
  // The flags need no refresh afterwards, as they are read from the main map alone.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_RV rv = InsertAttribute(extraAttributes_, tmpl[i]);
    if (rv != CKR_OK) {
      return rv;
    }
  }
  return CKR_OK;
}

// Extra attributes, handle and cached flags survive. After SetTemplate with a template that lacks
// CKA_PRIVATE, the private flag is therefore still the earlier one.
void CP11ObjBase::ClearAttributes() {
  attributes_.clear();
  path_.reset();
}

CK_RV CP11ObjBase::CopyAttributes(AttributeMap* main, AttributeMap* extra) const {
  // Both targets must be non-null and lose their former contents. On failure they may hold part of
  // the copies, while this object is untouched.
  for (const auto& [from, to] : {std::pair{&attributes_, main}, std::pair{&extraAttributes_, extra}}) {
    to->clear();
    for (const auto& [type, attr] : *from) {
      std::unique_ptr<CP11ObjAttr> copy = attr->Copy();
      if (!copy) {
        return CKR_HOST_MEMORY;
      }
      to->emplace(type, std::move(copy));
    }
  }
  return CKR_OK;
}

// Swapping allocates nothing, so prepared copies can be put in place without a failure halfway.
// The caller's maps receive the former attributes, and pointers obtained earlier from GetAttribute
// now refer to attributes owned there.
void CP11ObjBase::SwapAttributes(AttributeMap& main, AttributeMap& extra) {
  attributes_.swap(main);
  extraAttributes_.swap(extra);
  RefreshFlags();
}

CK_RV CP11ObjBase::SetTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  ClearAttributes();
  return AddAttributes(tmpl, count);
}

CK_RV CP11ObjBase::UpdateAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (attributes_.empty()) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // An empty template is accepted and leaves the defaults as they are.
  if (tmpl == nullptr && count != 0) {
    return CKR_ARGUMENTS_BAD;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& entry = tmpl[i];
    auto found = attributes_.find(entry.type);
    CK_RV rv = CKR_OK;
    // Only the main map is searched. A CKA_LABEL among the defaults is overwritten, a type such as
    // 0x80000001 that is not there yet is inserted, and a standard type held only as an extra
    // attribute is refused as inconsistent.
    if (found != attributes_.end()) {
      rv = found->second->Assign(&entry);
    } else if (entry.type < kFirstVendorType) {
      rv = CKR_TEMPLATE_INCONSISTENT;
    } else {
      rv = InsertAttribute(attributes_, entry);
    }
    if (rv != CKR_OK) {
      return rv;
    }
  }
  RefreshFlags();
  return CKR_OK;
}

// A flag whose attribute is missing keeps its last value, at first private and not on the token.
// An empty value, or a byte other than 1, reads as false.
void CP11ObjBase::RefreshFlags() {
  if (auto found = attributes_.find(CKA_PRIVATE); found != attributes_.end()) {
    private_ = found->second->GetBool() == CK_TRUE;
  }
  if (auto found = attributes_.find(CKA_TOKEN); found != attributes_.end()) {
    token_ = found->second->GetBool() == CK_TRUE;
  }
}

CK_RV CP11ObjBase::SetHandle(CK_OBJECT_HANDLE handle) {
  if (attributes_.empty()) {
    return CKR_GENERAL_ERROR;
  }
  // Depends on token_ being up to date. A record's 16-bit id could be 0xFFFF, but that is above
  // the limit and refused for a token object; session objects have no upper limit.
  if (token_ && handle > kMaxTokenHandle) {
    return CKR_ARGUMENTS_BAD;
  }
  handle_ = handle;
  return CKR_OK;
}

// The attribute stays owned by its map. Changing CKA_TOKEN or CKA_PRIVATE through the returned
// pointer does not update the cached flags, so such a caller must run RefreshFlags, as
// SetAttribute does.
CP11ObjAttr* CP11ObjBase::GetAttribute(CK_ATTRIBUTE_TYPE type) const {
  if (auto found = attributes_.find(type); found != attributes_.end()) {
    return found->second.get();
  }
  if (auto found = extraAttributes_.find(type); found != extraAttributes_.end()) {
    return found->second.get();
  }
  return nullptr;
}

CK_RV CP11ObjBase::SetAttribute(CK_ATTRIBUTE_TYPE type, const void* data, CK_ULONG len) {
  CP11ObjAttr* attr = GetAttribute(type);
  if (attr == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  const CK_RV rv = attr->SetValue(data, len);
  RefreshFlags();
  return rv;
}

bool CP11ObjBase::CopyOut(CK_ATTRIBUTE& entry, const unsigned char* value, CK_ULONG len) {
  // No buffer means the application only asks for the length.
  if (entry.pValue == nullptr) {
    entry.ulValueLen = len;
    return true;
  }
  const bool fits = entry.ulValueLen >= len;
  // An empty attribute may have a null value pointer, which memcpy must not be given even for 0
  // bytes.
  if (fits && len != 0) {
    std::memcpy(entry.pValue, value, len);
  }
  // The needed length is reported even when nothing was copied: a 10-byte buffer for a 16-byte
  // value comes back untouched with length 16 and the result false.
  entry.ulValueLen = len;
  return fits;
}

CK_RV CP11ObjBase::GetSm2Coordinate(CK_ATTRIBUTE& entry, bool* tooSmall) const {
  // The length is the same for every point, so a length query is answered without looking the
  // point up.
  if (entry.pValue == nullptr) {
    entry.ulValueLen = kSm2CoordinateSize;
    return CKR_OK;
  }
  const CP11ObjAttr* point = GetAttribute(CKA_MODULUS);
  if (point == nullptr) {
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (entry.ulValueLen < kSm2CoordinateSize) {
    *tooSmall = true;
  } else {
    // The point is 04 || X || Y; a shorter value reads as if padded with zeros.
    unsigned char coordinate[kSm2CoordinateSize] = {};
    // X starts at byte 1, behind the 04 marker, and Y at byte 33. From a 40-byte value, Y would
    // get bytes 33 to 39 followed by 25 zeros.
    const CK_ULONG start = entry.type == CKA_SM2_X ? 1 : 1 + kSm2CoordinateSize;
    for (CK_ULONG i = 0; i < kSm2CoordinateSize && start + i < point->GetLength(); ++i) {
      coordinate[i] = point->GetValue()[start + i];
    }
    std::memcpy(entry.pValue, coordinate, kSm2CoordinateSize);
  }
  entry.ulValueLen = kSm2CoordinateSize;
  return CKR_OK;
}

CK_RV CP11ObjBase::GetAttributeValue(CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
  if (tmpl == nullptr && count != 0) {
    return CKR_ARGUMENTS_BAD;
  }
  const CP11ObjAttr* extractableAttr = GetAttribute(CKA_EXTRACTABLE);
  const CP11ObjAttr* sensitiveAttr = GetAttribute(CKA_SENSITIVE);
  // The defaults differ: an object without CKA_EXTRACTABLE counts as extractable and one without
  // CKA_SENSITIVE as not sensitive, so objects that carry neither have a readable CKA_VALUE.
  const bool extractable = extractableAttr == nullptr || extractableAttr->GetBool() == CK_TRUE;
  const bool sensitive = sensitiveAttr != nullptr && sensitiveAttr->GetBool() == CK_TRUE;

  bool invalid = false;
  bool hidden = false;
  bool tooSmall = false;
  // An entry that is unknown, hidden or too small is noted and the walk goes on, because the
  // application expects an answer in the remaining entries too. A failing GetSm2Coordinate is the
  // exception and ends the call at once.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& entry = tmpl[i];
    const CP11ObjAttr* attr = GetAttribute(entry.type);
    // Coordinates are cut out of the point in CKA_MODULUS only when the object has no attribute of
    // that type itself.
    if (attr == nullptr && (entry.type == CKA_SM2_X || entry.type == CKA_SM2_Y)) {
      const CK_RV rv = GetSm2Coordinate(entry, &tooSmall);
      if (rv != CKR_OK) {
        return rv;
      }
      continue;
    }
    if (attr == nullptr) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      invalid = true;
      continue;
    }
    // This comes before the buffer is looked at, so even a length query learns nothing about a
    // hidden value.
    if ((entry.type == CKA_VALUE && (sensitive || !extractable)) || IsAlwaysSensitive(entry.type)) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      hidden = true;
      continue;
    }
    if (CP11ObjAttr::IsNumericType(entry.type)) {
      if (entry.pValue != nullptr && entry.ulValueLen < sizeof(CK_ULONG)) {
        tooSmall = true;
      } else if (entry.pValue != nullptr) {
        // Numbers are held in 4 or 8 bytes but handed out as a full CK_ULONG. Starting from zero
        // widens the short form on a little-endian host: 03 00 00 00 becomes 3 with its upper
        // bytes clear.
        CK_ULONG number = 0;
        // An empty numeric attribute reads as 0 (it has no value bytes to copy).
        if (attr->GetLength() != 0) {
          std::memcpy(&number, attr->GetValue(), std::min<CK_ULONG>(attr->GetLength(), sizeof(number)));
        }
        // The object may hold the SM2 key type in its stored form; applications are given CKK_SM2.
        if (entry.type == CKA_KEY_TYPE && attr->GetUlong() == CKK_SM2_STORED) {
          number = CKK_SM2;
        }
        std::memcpy(entry.pValue, &number, sizeof(number));
      }
      entry.ulValueLen = sizeof(CK_ULONG);
      continue;
    }
    if (!CopyOut(entry, attr->GetValue(), attr->GetLength())) {
      tooSmall = true;
    }
  }
  // With several kinds of trouble one code has to win: an unknown type goes before a hidden value,
  // and that before a short buffer. The lengths in the entries show which of them failed.
  if (invalid) {
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (hidden) {
    return CKR_ATTRIBUTE_SENSITIVE;
  }
  return tooSmall ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}

CK_RV CP11ObjBase::SetAttributeValue(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  if (tmpl == nullptr || count == 0) {
    return CKR_ARGUMENTS_BAD;
  }
  // Every entry is checked before any is applied, so a refused call changes nothing.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& entry = tmpl[i];
    // The category is found by GetAttribute like other attributes, so it needs its own refusal
    // here.
    if (entry.type == CKA_CERTIFICATE_CATEGORY) {
      return CKR_ATTRIBUTE_READ_ONLY;
    }
    if (GetAttribute(entry.type) == nullptr) {
      return CKR_TEMPLATE_INCOMPLETE;
    }
    if (entry.pValue == nullptr && entry.ulValueLen != 0) {
      return CKR_ARGUMENTS_BAD;
    }
    // SetValue applies the same rules, but finding a bad third entry there would be too late, with
    // two already changed.
    if (!CP11ObjAttr::IsValidValue(entry.type, entry.pValue, entry.ulValueLen)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  // A type named twice is set twice, and the later value stays.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_RV rv = SetAttribute(tmpl[i].type, tmpl[i].pValue, tmpl[i].ulValueLen);
    if (rv != CKR_OK) {
      return rv;
    }
  }
  return CKR_OK;
}

bool CP11ObjBase::MatchTemplate(const CP11ObjBase& templateObj) const {
  // Only main attributes are compared, and a template object without any matches every object.
  // Matches is called on this object's attribute because its length rule is not symmetric.
  for (const auto& [type, wanted] : templateObj.attributes_) {
    auto found = attributes_.find(type);
    if (found == attributes_.end() || !found->second->Matches(*wanted)) {
      return false;
    }
  }
  return true;
}

bool CP11ObjBase::IsAttributeModifiable(CK_ATTRIBUTE_TYPE type) const { return !IsFixedAtCreation(type); }

bool CP11ObjBase::IsOmittedFromRecord(CK_ATTRIBUTE_TYPE type) const { return IsAreaFlag(type); }

bool CP11ObjBase::BuildRecord(CK_ULONG* valueOffset, CK_ULONG* valueLength,
                              std::initializer_list<CK_ATTRIBUTE_TYPE> alsoOmitted) {
  if (!token_ || attributes_.size() >= kMaxRecordAttributes) {
    return false;
  }
  // An upper bound: it counts attributes that will be left out and takes 8-byte numbers at full
  // width although they are written in 4. The buffer reserved from it therefore need not grow
  // while the record is written.
  CK_ULONG bound = TokenObjectRecord::kIdSize;
  for (const auto& [type, attr] : attributes_) {
    bound += TokenObjectRecord::kTripleHeaderSize + attr->GetLength();
  }
  if (bound > TokenObjectRecord::kMaxSize) {
    return false;
  }
  // Clearing only resets the size. Without the wipe, a shorter new record would leave the end of
  // the old one, possibly key material, in the buffer.
  SecureWipe(record_.data(), record_.size());
  record_.clear();
  record_.reserve(bound);
  // The handle becomes the record's object id, so it must have been set before the record is
  // built.
  TokenObjectRecord::AppendId(record_, handle_);
  // The map is ordered, so triples are written by ascending type and equal attributes give an
  // equal record.
  for (const auto& [type, attr] : attributes_) {
    if (attr->GetLength() == 0 || IsOmittedFromRecord(type) ||
        std::find(alsoOmitted.begin(), alsoOmitted.end(), type) != alsoOmitted.end()) {
      continue;
    }
    // Measured before the triple is appended, when the record's size is still the position where
    // the triple will start. Its type takes 4 bytes: a triple starting at 50 has its length word
    // at 54.
    if (type == CKA_VALUE && valueOffset != nullptr && valueLength != nullptr) {
      *valueOffset = record_.size() + 4;
      *valueLength = attr->GetLength();
    }
    // Numbers are stored in 4 bytes whatever width the object holds, and an SM2 key type given by
    // an application as CKK_SM2 is turned into its stored form. RecordNumber does the same when
    // reading.
    if (CP11ObjAttr::IsNumericType(type)) {
      unsigned char number[4];
      uint32_t value = attr->GetUlong();
      if (type == CKA_KEY_TYPE && value == CKK_SM2) {
        value = static_cast<uint32_t>(CKK_SM2_STORED);
      }
      PutLEUInt32(number, value);
      TokenObjectRecord::AppendTriple(record_, type, number, sizeof(number));
    } else {
      TokenObjectRecord::AppendTriple(record_, type, attr->GetValue(), attr->GetLength());
    }
  }
  return true;
}

void CP11ObjBase::HandOutRecord(const unsigned char** record, CK_ULONG* length) const {
  *record = record_.data();
  *length = record_.size();
}

bool CP11ObjBase::Serialize(const unsigned char** record, CK_ULONG* length) {
  if (record == nullptr || length == nullptr || !BuildRecord(nullptr, nullptr)) {
    return false;
  }
  HandOutRecord(record, length);
  return true;
}

bool CP11ObjBase::GetValueLocation(CK_ULONG* offset, CK_ULONG* length) {
  if (offset == nullptr || length == nullptr) {
    return false;
  }
  return BuildRecord(offset, length);
}

CK_RV CP11ObjBase::ValidateTriples(const unsigned char* triples, CK_ULONG length, bool needExisting) const {
  CK_RV rv = CKR_OK;
  const bool whole = TokenObjectRecord::ForEachTriple(triples, length, [&](const TokenObjectRecord::Triple& t) {
    // Area flags are passed over before their size is checked, since both callers ignore them when
    // applying the record.
    if (IsAreaFlag(t.type)) {
      return true;
    }
    // An attribute array's records point into the memory of the process that made them:
    // a record on the token cannot hold one.
    if (CP11ObjAttr::IsArrayType(t.type)) {
      rv = CKR_DATA_INVALID;
      return false;
    }
    // Numbers are read from their first 4 bytes and flags from their first byte, so
    // a record must give them at those sizes.
    if ((CP11ObjAttr::IsNumericType(t.type) && t.length != 4 && t.length != 8) ||
        (CP11ObjAttr::IsBoolType(t.type) && t.length != 1)) {
      rv = CKR_DATA_INVALID;
      return false;
    }
    if (needExisting && GetAttribute(t.type) == nullptr) {
      rv = CKR_TEMPLATE_INCONSISTENT;
      return false;
    }
    return true;
  });
  if (!whole) {
    return CKR_DATA_INVALID;
  }
  return rv;
}

CK_RV CP11ObjBase::Deserialize(bool isPublic, const unsigned char* record, CK_ULONG length) {
  if (record == nullptr || length == 0) {
    return CKR_ARGUMENTS_BAD;
  }
  CP11ObjAttr* tokenAttr = GetAttribute(CKA_TOKEN);
  CP11ObjAttr* privateAttr = GetAttribute(CKA_PRIVATE);
  if (tokenAttr == nullptr || privateAttr == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (length < TokenObjectRecord::kIdSize) {
    return CKR_DATA_INVALID;
  }
  const unsigned char* triples = record + TokenObjectRecord::kIdSize;
  const CK_ULONG triplesLength = length - TokenObjectRecord::kIdSize;
  // Types the object does not have yet are allowed here, because the loop below inserts them.
  CK_RV rv = ValidateTriples(triples, triplesLength, false);
  if (rv != CKR_OK) {
    return rv;
  }
  tokenAttr->SetBool(true);
  privateAttr->SetBool(!isPublic);

  TokenObjectRecord::ForEachTriple(triples, triplesLength, [&](const TokenObjectRecord::Triple& t) {
    if (IsAreaFlag(t.type)) {
      return true;
    }
    // The buffer lives until the end of this step, long enough for SetValue to copy from it. An
    // 8-byte number in the record thus ends up as a 4-byte value.
    unsigned char number[4];
    const unsigned char* value = t.value;
    CK_ULONG valueLength = t.length;
    if (CP11ObjAttr::IsNumericType(t.type)) {
      PutLEUInt32(number, RecordNumber(t.type, t.value));
      value = number;
      valueLength = sizeof(number);
    }
    // Unlike in UpdateAttributes, a type missing from the defaults is taken in whether or not it
    // is a vendor type.
    if (CP11ObjAttr* attr = GetAttribute(t.type)) {
      rv = attr->SetValue(value, valueLength);
    } else {
      rv = InsertAttribute(attributes_, CK_ATTRIBUTE{t.type, const_cast<unsigned char*>(value), valueLength});
    }
    return rv == CKR_OK;
  });
  if (rv != CKR_OK) {
    return rv;
  }
  // Must come before SetHandle, which checks the id against the token limit only if token_ is
  // already set.
  RefreshFlags();
  return SetHandle(GetLEUInt16(record));
}

CK_RV CP11ObjBase::UpdateFromRecord(const unsigned char* triples, CK_ULONG length) {
  if (triples == nullptr || length == 0) {
    return CKR_ARGUMENTS_BAD;
  }
  CP11ObjAttr* tokenAttr = GetAttribute(CKA_TOKEN);
  if (tokenAttr == nullptr || GetAttribute(CKA_PRIVATE) == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  CK_RV rv = ValidateTriples(triples, length, true);
  if (rv != CKR_OK) {
    return rv;
  }
  tokenAttr->SetBool(true);
  TokenObjectRecord::ForEachTriple(triples, length, [&](const TokenObjectRecord::Triple& t) {
    if (!IsAreaFlag(t.type)) {
      // The attribute is known to exist: ValidateTriples was called with needExisting, so no null
      // check is needed. CKA_PRIVATE is skipped and keeps its value.
      rv = GetAttribute(t.type)->SetValue(t.value, t.length);
    }
    return rv == CKR_OK;
  });
  RefreshFlags();
  return rv;
}

bool CP11ObjBase::CheckAttributeLength(const CK_ATTRIBUTE* entry) {
  if (entry == nullptr) {
    return false;
  }
  switch (entry->type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
      // An application's 8-byte CK_ULONG does not pass; only the record width does.
      return entry->ulValueLen == 4;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_MODIFIABLE:
      return entry->ulValueLen == 1;
    default:
      return true;
  }
}

bool CP11ObjBase::FindTemplateAttribute(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                                        const CK_ATTRIBUTE** out) {
  if (tmpl == nullptr || count == 0 || out == nullptr) {
    return false;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    if (tmpl[i].type == type) {
      *out = &tmpl[i];
      return true;
    }
  }
  return false;
}

bool CP11ObjBase::GetRecordObjectId(const unsigned char* record, CK_ULONG length, CK_ULONG* id) {
  if (record == nullptr || id == nullptr || length < TokenObjectRecord::kIdSize) {
    return false;
  }
  *id = GetLEUInt16(record);
  return true;
}

bool CP11ObjBase::FindRecordAttribute(const unsigned char* record, CK_ULONG length, CK_ATTRIBUTE_TYPE type,
                                      CK_ATTRIBUTE* out) {
  if (record == nullptr || out == nullptr || length < TokenObjectRecord::kIdSize) {
    return false;
  }
  bool found = false;
  TokenObjectRecord::ForEachTriple(record + TokenObjectRecord::kIdSize, length - TokenObjectRecord::kIdSize,
                                   [&](const TokenObjectRecord::Triple& t) {
                                     *out = CK_ATTRIBUTE{t.type, const_cast<unsigned char*>(t.value), t.length};
                                     // The walk ends at the match, as another step would overwrite
                                     // the result. The value is not copied, so it is valid only as
                                     // long as the record's memory.
                                     found = t.type == type;
                                     return !found;
                                   });
  if (!found) {
    *out = CK_ATTRIBUTE{0, nullptr, 0};
  }
  return found;
}
