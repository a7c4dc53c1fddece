/*
 * Deep-copies a mechanism by building the new contents in a local object and swapping it in, so
 * the replaced parameter goes through Wipe when that local leaves scope.
 */
#include "api/MechanismCopy.h"

#include <cstring>
#include <new>
#include <utility>

#include "crypto/SecureWipe.h"

void MechanismCopy::Wipe::operator()(unsigned char* p) const {
  SecureWipe(p, length);
  delete[] p;
}

MechanismCopy::~MechanismCopy() = default;

CK_RV MechanismCopy::Assign(const CK_MECHANISM* mechanism) {
  MechanismCopy fresh;
  if (mechanism != nullptr) {
    const CK_ULONG length = mechanism->ulParameterLen;
    // A length of zero is accepted even with a non-null pointer and is stored as no parameter at
    // all.
    if (length != 0 && mechanism->pParameter == nullptr) return CKR_MECHANISM_PARAM_INVALID;
    fresh.type_ = mechanism->mechanism;
    if (length != 0) {
      unsigned char* copy = new (std::nothrow) unsigned char[length];
      if (copy == nullptr) return CKR_HOST_MEMORY;
      std::memcpy(copy, mechanism->pParameter, length);
      // The deleter carries the length because the wipe needs it and a bare array pointer does not
      // know it. Swapping two unique_ptrs swaps their deleters too, so a buffer keeps its own
      // length.
      fresh.parameter_ = std::unique_ptr<unsigned char[], Wipe>(copy, Wipe{length});
      fresh.length_ = length;
    }
  }
  Swap(fresh);
  return CKR_OK;
}

CK_RV MechanismCopy::Assign(const MechanismCopy& other) {
  if (&other == this) return CKR_OK;
  const CK_MECHANISM view = other.View();
  return Assign(&view);
}

void MechanismCopy::Swap(MechanismCopy& other) noexcept {
  std::swap(type_, other.type_);
  parameter_.swap(other.parameter_);
  std::swap(length_, other.length_);
}

void MechanismCopy::Clear() {
  MechanismCopy empty;
  Swap(empty);
}
