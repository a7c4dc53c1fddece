#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>

// A CK_MECHANISM with its own copy of the parameter, so an operation keeps its
// mechanism after the caller's structure is gone. For the CBC mechanisms the parameter
// is the IV, which the engines update in place.
class MechanismCopy {
 public:
  MechanismCopy() = default;
  virtual ~MechanismCopy();
  MechanismCopy(const MechanismCopy&) = delete;
  MechanismCopy& operator=(const MechanismCopy&) = delete;

  // Replaces the contents with a copy of mechanism (null: empty). The old contents are
  // kept when the copy fails: CKR_HOST_MEMORY, or CKR_MECHANISM_PARAM_INVALID for a
  // parameter length without a parameter.
  CK_RV Assign(const CK_MECHANISM* mechanism);
  CK_RV Assign(const MechanismCopy& other);
  void Swap(MechanismCopy& other) noexcept;
  void Clear();

  CK_MECHANISM_TYPE Type() const { return type_; }
  unsigned char* Parameter() const { return parameter_.get(); }
  CK_ULONG Length() const { return length_; }
  // A view that points at this copy's parameter.
  CK_MECHANISM View() const { return CK_MECHANISM{type_, parameter_.get(), length_}; }

 private:
  struct Wipe {
    CK_ULONG length;
    void operator()(unsigned char* p) const;
  };

  CK_MECHANISM_TYPE type_ = 0;
  std::unique_ptr<unsigned char[], Wipe> parameter_{nullptr, Wipe{0}};
  CK_ULONG length_ = 0;
};
