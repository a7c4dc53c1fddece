#pragma once

#include <p11-kit/pkcs11.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include "crypto/ZeroingAllocator.h"
#include "objects/CP11ObjAttr.h"
#include "objects/CPath.h"

class CStoreOwner;

// One PKCS#11 object: its attributes, flags, handle and the token object record it is
// stored as. The main attribute map holds what default tables, creation templates and
// records supply; only it is searched and stored. The extra map holds class-specific
// attributes that can be read and set but are never stored, matched or given in a
// creation template. Objects have no lock of their own: they are used under their
// slot's lock, and reach that slot (its token, objects and key positions) through the
// owner their maker gives them.
class CP11ObjBase {
 public:
  using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, std::unique_ptr<CP11ObjAttr>>;

  // Token objects carry handles up to this value (allocated by the store).
  static constexpr CK_OBJECT_HANDLE kMaxTokenHandle = 0xFFFE;
  // An object with this many main attributes has no record.
  static constexpr size_t kMaxRecordAttributes = 255;

  explicit CP11ObjBase(CK_SLOT_ID slotId);
  virtual ~CP11ObjBase();
  CP11ObjBase(const CP11ObjBase&) = delete;
  CP11ObjBase& operator=(const CP11ObjBase&) = delete;

  // The class's default attributes into the main map; the base class has none.
  virtual CK_RV ApplyDefaultTemplate();
  // Replaces every main attribute by the template's (search and look-up templates).
  virtual CK_RV SetTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // Applies a creation template to an object that holds its defaults: only types of the
  // default table and vendor types are accepted.
  virtual CK_RV UpdateAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // Builds the token object record; the address stays valid until the next Serialize or
  // GetValueLocation on this object. False for session objects and oversized objects.
  virtual bool Serialize(const unsigned char** record, CK_ULONG* length);
  // Offset of the CKA_VALUE triple's length word inside the record, and the value's
  // length. True and nothing written when there is no non-empty CKA_VALUE.
  virtual bool GetValueLocation(CK_ULONG* offset, CK_ULONG* length);
  // Rebuilds a token object from its record and takes the record's object id as handle.
  // The area the record came from decides CKA_PRIVATE; a record that runs past its
  // length or holds a number or flag of the wrong size is refused with CKR_DATA_INVALID
  // before anything changes.
  virtual CK_RV Deserialize(bool isPublic, const unsigned char* record, CK_ULONG length);
  // Sets existing attributes from bare triples (no object id), without conversions.
  virtual CK_RV UpdateFromRecord(const unsigned char* triples, CK_ULONG length);
  // Whether an application may change the attribute once the object exists.
  virtual bool IsAttributeModifiable(CK_ATTRIBUTE_TYPE type) const;

  // Main map first, then the extra map; null when neither holds the type.
  CP11ObjAttr* GetAttribute(CK_ATTRIBUTE_TYPE type) const;
  // SetValue on the existing attribute (none: CKR_TEMPLATE_INCOMPLETE), then the flags.
  CK_RV SetAttribute(CK_ATTRIBUTE_TYPE type, const void* data, CK_ULONG len);
  // The rules of C_GetAttributeValue on this object.
  CK_RV GetAttributeValue(CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
  // The rules of C_SetAttributeValue on this object (access checks belong to callers):
  // every entry is checked before any is applied.
  CK_RV SetAttributeValue(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // Whether this object satisfies a search template object.
  bool MatchTemplate(const CP11ObjBase& templateObj) const;
  CK_RV AddAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  CK_RV AddExtraAttributes(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  void ClearAttributes();
  void RefreshFlags();
  // Copies of every attribute of both maps, each owning all its bytes; CKR_HOST_MEMORY
  // when one cannot be made.
  CK_RV CopyAttributes(AttributeMap* main, AttributeMap* extra) const;
  // Exchanges both maps with the given ones; the flags follow the attributes taken in.
  void SwapAttributes(AttributeMap& main, AttributeMap& extra);

  CK_OBJECT_HANDLE GetHandle() const { return handle_; }
  CK_RV SetHandle(CK_OBJECT_HANDLE handle);
  bool IsPrivate() const { return private_; }
  bool IsTokenObject() const { return token_; }
  CPath* GetPath() const { return path_.get(); }
  void SetPath(std::unique_ptr<CPath> path) { path_ = std::move(path); }
  std::unique_ptr<CPath> TakePath() { return std::move(path_); }
  // The class's fixed type name ("Obj_base", "Certificate Object", ...), by which the
  // engines tell key kinds apart.
  const std::string& GetTypeName() const { return name_; }
  CK_SLOT_ID GetSlotId() const { return slotId_; }
  // The slot that made the object and keeps it; null for an object made outside a slot
  // (a search template, a key made for one computation), which then finds no token.
  CStoreOwner* GetOwner() const { return owner_; }
  void SetOwner(CStoreOwner* owner) { owner_ = owner; }
  CK_SESSION_HANDLE GetOwningSession() const { return owningSession_; }
  void SetOwningSession(CK_SESSION_HANDLE session) { owningSession_ = session; }
  const AttributeMap& GetMainAttributes() const { return attributes_; }

  // Whether an entry has the width its type has in a token object record: CKA_CLASS and
  // CKA_CERTIFICATE_TYPE 4 bytes, CKA_TOKEN, CKA_PRIVATE, CKA_TRUSTED and CKA_MODIFIABLE
  // 1 byte, every other type any length. False for no entry.
  static bool CheckAttributeLength(const CK_ATTRIBUTE* entry);
  // The first entry of that type; false when absent or when an argument is missing.
  static bool FindTemplateAttribute(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                                    const CK_ATTRIBUTE** out);
  // The u16 object id at the start of a record.
  static bool GetRecordObjectId(const unsigned char* record, CK_ULONG length, CK_ULONG* id);
  // The first triple of that type as {type, value inside the record, length}. Every
  // triple visited is placed in out; when none matches, out is zeroed and the result is
  // false. A triple that would run past the end ends the walk as not found.
  static bool FindRecordAttribute(const unsigned char* record, CK_ULONG length, CK_ATTRIBUTE_TYPE type,
                                  CK_ATTRIBUTE* out);

 protected:
  void SetTypeName(const std::string& name) { name_ = name; }
  // Types the record writer leaves out besides empty values.
  virtual bool IsOmittedFromRecord(CK_ATTRIBUTE_TYPE type) const;
  // Builds the record into the record buffer. valueOffset/valueLength receive the place
  // of the CKA_VALUE triple's length word when there is one; the types in alsoOmitted
  // stay out of this record as well.
  bool BuildRecord(CK_ULONG* valueOffset, CK_ULONG* valueLength,
                   std::initializer_list<CK_ATTRIBUTE_TYPE> alsoOmitted = {});
  // The record as BuildRecord made it.
  void HandOutRecord(const unsigned char** record, CK_ULONG* length) const;
  // Copies one attribute's value into a template entry under the length convention;
  // returns false when the entry's buffer is too small.
  static bool CopyOut(CK_ATTRIBUTE& entry, const unsigned char* value, CK_ULONG len);

 private:
  CK_RV InsertAttribute(AttributeMap& map, const CK_ATTRIBUTE& entry);
  CK_RV GetSm2Coordinate(CK_ATTRIBUTE& entry, bool* tooSmall) const;
  // Checks every triple of a record or bare triple list before anything is applied.
  CK_RV ValidateTriples(const unsigned char* triples, CK_ULONG length, bool needExisting) const;

  CK_OBJECT_HANDLE handle_ = 0;
  CK_SESSION_HANDLE owningSession_ = 0;
  bool private_ = true;
  bool token_ = false;
  SecretBytes record_;
  AttributeMap attributes_;
  CK_SLOT_ID slotId_;
  CStoreOwner* owner_ = nullptr;
  std::string name_ = "Obj_base";
  std::unique_ptr<CPath> path_;
  AttributeMap extraAttributes_;
};
