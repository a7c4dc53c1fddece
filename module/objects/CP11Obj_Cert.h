#pragma once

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

  // A creation template, then a container name from the label when none was given.
  CK_RV ApplyTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
  // Mode 0: a name from the SHA-1 of the RSA modulus of the certificate's key; mode 1:
  // a name from the label. An existing non-empty name is kept.
  CK_RV SetDefaultContainerName(int mode);
  // 3 or 6 when a key of this certificate's container and public key sits in the
  // encryption or signing pair, else 0.
  int FindContainerPosition();
  CK_ULONG GetKeyKind() const { return keyKind_; }

 private:
  CK_ULONG keyKind_ = kRsaKeyKind;
};
