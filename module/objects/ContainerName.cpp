/*
 * Derives CKA_CONTAINER_NAME for an object, either as the hex SHA-1 of some data or from its
 * label. ApplyDefaultContainerName decides whether a name is needed and which way to take; the
 * mode 0 way is supplied by the caller as a callback. Names built here are stored with a trailing
 * NUL that counts in the attribute's length.
 */
#include "objects/ContainerName.h"

#include <cstring>
#include <vector>

#include "core/VendorDefs.h"
#include "crypto/CSHA1Obj.h"
#include "objects/CP11ObjBase.h"
#include "platform/ByteUtils.h"

namespace {

// Upper-case hex digits of the bytes followed by one NUL.
bool HexName(const unsigned char* data, CK_ULONG len, std::vector<unsigned char>* name) {
  name->assign(2 * len + 1, 0);
  // Goes in as the buffer's size with the NUL and must come back as the digit count without it.
  int textLen = static_cast<int>(name->size());
  return BytesToHex(data, static_cast<int>(len), reinterpret_cast<char*>(name->data()), &textLen) &&
         textLen == static_cast<int>(2 * len);
}

}  // namespace

CK_RV SetContainerNameFromDigest(CP11ObjBase& object, const unsigned char* data, CK_ULONG len) {
  CSHA1Obj sha1;
  sha1.Update(data, len);
  unsigned char digest[20];
  sha1.Final(digest);
  std::vector<unsigned char> name;
  // 20 digest bytes make 40 digits plus the NUL, 41 in all.
  if (!HexName(digest, sizeof(digest), &name) || name.size() != 41) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  return object.SetAttribute(CKA_CONTAINER_NAME, name.data(), name.size());
}

CK_RV SetContainerNameFromLabel(CP11ObjBase& object) {
  const CP11ObjAttr* label = object.GetAttribute(CKA_LABEL);
  if (label == nullptr || label->GetLength() == 0) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  return SetContainerNameFromDigest(object, label->GetValue(), label->GetLength());
}

CK_RV SetContainerNameFromLabelText(CP11ObjBase& object, bool* empty) {
  const CP11ObjAttr* label = object.GetAttribute(CKA_LABEL);
  if (label == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  *empty = label->GetLength() == 0;
  if (*empty) {
    return CKR_OK;
  }
  const unsigned char* text = label->GetValue();
  const CK_ULONG len = label->GetLength();
  std::vector<unsigned char> name;
  // A label with a NUL inside would be cut short when read as text, so it is stored as hex: bytes
  // 41 00 become "4100" and a NUL, 5 bytes. A label without one is copied as it is.
  if (std::memchr(text, 0, len) != nullptr) {
    if (!HexName(text, len, &name)) {
      return CKR_TEMPLATE_INCOMPLETE;
    }
  } else {
    name.assign(text, text + len);
    name.push_back(0);
  }
  return object.SetAttribute(CKA_CONTAINER_NAME, name.data(), name.size());
}

CK_RV ApplyDefaultContainerName(CP11ObjBase& object, int mode, CK_ULONG keepLongerThan,
                                const std::function<CK_RV()>& mode0) {
  const CP11ObjAttr* name = object.GetAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // The length is compared strictly: with keepLongerThan 1, a one-byte value is replaced and a
  // two-byte one kept.
  if (name->GetLength() > keepLongerThan) {
    return CKR_OK;
  }
  if (mode == 1) {
    bool emptyLabel = false;
    const CK_RV rv = SetContainerNameFromLabelText(object, &emptyLabel);
    if (rv != CKR_OK || !emptyLabel) {
      return rv;
    }
    // An empty label gives mode 1 nothing to use, so it falls back to the callback.
    mode = 0;
  }
  return mode == 0 ? mode0() : CKR_FUNCTION_FAILED;
}
