#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/ReaderCard.h"

// Cards for the signing library's tests: each formatted in its reader of the shared
// pcscd and given key pairs made on the card with certificates for them, and OpenSSL as
// the judge of what the library signs with them.
namespace talmor::test {

using Bytes = std::vector<uint8_t>;

constexpr const char* kSigningSoPin = "87654321";
// SM_sign's algorithm numbers.
constexpr int kAlgSha1 = 64, kAlgMd5 = 4, kAlgSm2 = 0;

// What goes on a card: certificates in this order, each with its CKA_ID and a key pair
// of the given kind made on the card behind it, or none; of the pair, the card may keep
// only the private key.
enum class CardKey { kNone, kRsa, kSm2 };
struct CertificatePlan {
  std::string commonName;
  Bytes id;
  CardKey key;
  CK_ULONG bits;
  bool publicKeyObject = true;
};

struct CardPlan {
  int reader;
  const char* serial;
  const char* label;
  const char* userPin;
  std::vector<CertificatePlan> certificates;
};

// The subject's common name of a DER certificate.
std::string CommonName(const Bytes& der);
// Checks an RSA PKCS#1 v1.5 (SHA-1 or MD5) or an SM2 signature with the certificate's key.
bool OpenSslVerifies(const Bytes& certificateDer, int alg, const Bytes& message, const Bytes& signature);

// A card in its reader, formatted and given its keys and certificates while it is the
// only token the module sees.
class PreparedCard {
 public:
  explicit PreparedCard(const CardPlan& plan) : plan_(plan), card_(plan.reader, {"--serial", plan.serial}) {}

  bool Prepare();
  ReaderCard& Card() { return card_; }

 private:
  const CardPlan& plan_;
  ReaderCard card_;
};

}  // namespace talmor::test
