#pragma once

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>

// One message digest computed in steps: Init, any number of Update, Final. Init starts
// again and discards what was fed; after Final the object is used again only after Init.
// Objects are ready for Update right after construction.
class CDigestObj {
 public:
  CDigestObj() = default;
  virtual ~CDigestObj() = default;
  CDigestObj(const CDigestObj&) = delete;
  CDigestObj& operator=(const CDigestObj&) = delete;

  virtual void Init() = 0;
  virtual void Update(const unsigned char* data, CK_ULONG len) = 0;
  // Writes GetLength bytes; a null output writes nothing.
  virtual void Final(unsigned char* out) = 0;
  virtual int GetLength() const = 0;

  const std::string& GetName() const { return name_; }

  // The digest object of a digest mechanism (CKM_MD2 ... CKM_SHA512); null for others.
  static std::unique_ptr<CDigestObj> Create(CK_MECHANISM_TYPE digestMechanism);

 protected:
  void SetName(const std::string& name) { name_ = name; }

 private:
  std::string name_ = "Digest Base Object";
};
