#pragma once

#include <vector>

#include "objects/CP11ObjBase.h"

// An X.509 certificate object. A certificate always carries a container name (from its
// template, its label or its public key); when it is read back from the token it joins
// the container that lists it.
class CP11Obj_Cert : public CP11ObjBase {
 public:
  // Key kinds of the certificate's public key, as FindContainerPosition leaves them.
  static constexpr CK_ULONG kRsaKeyKind = 0;
  static constexpr CK_ULONG kSm2KeyKind = 0x10001;

  explicit CP11Obj_Cert(CK_SLOT_ID slotId);

  CK_RV ApplyDefaultTemplate() override;
  // Base read, then the link to the container that lists this certificate.
  CK_RV Deserialize(bool isPublic, const unsigned char* record, CK_ULONG length) override;
  bool IsAttributeModifiable(CK_ATTRIBUTE_TYPE type) const override;
  // The record Serialize builds, less the container name and CKA_TRUSTED: the
  // certificate as it stands outside any container.
  virtual bool SerializeWithoutContainer(const unsigned char** record, CK_ULONG* length);

  // A creation template, then a container name from the label when none was given.
  CK_RV ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // Mode 0: a name from the SHA-1 of the RSA modulus of the certificate's key; mode 1:
  // a name from the label. An existing non-empty name is kept.
  CK_RV SetDefaultContainerName(int mode);
  // 3 or 6 when a key of this certificate's container and public key sits in the
  // encryption or signing pair, else 0.
  int FindContainerPosition();
  // Whether two objects of the slot hold this certificate's RSA modulus under its
  // container name (its key pair); false for anything that cannot be decoded.
  bool HasKeyPair();
  CK_ULONG GetKeyKind() const { return keyKind_; }

 private:
  // The slot's objects that hold these key bytes as CKA_MODULUS under this certificate's
  // container name, in the order of the slot's object map.
  std::vector<CP11ObjBase*> ObjectsOfMyKey(const std::vector<unsigned char>& keyBytes) const;

  CK_ULONG keyKind_ = kRsaKeyKind;
};
