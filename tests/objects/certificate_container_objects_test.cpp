// Certificates, containers, data and mechanism objects: container names, a
// certificate's place in its container for RSA and SM2 certificates made by the openssl
// command, and the container's member list.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include "FakeSlot.h"
#include "ObjectTestSupport.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_Data.h"
#include "objects/CP11Obj_Mech.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "platform/ByteUtils.h"

using namespace objtest;

namespace {

// Self-signed certificates made once by the openssl command: an RSA one and an SM2 one.
struct Certificates {
  // Both certificates as whole DER encodings, ready to be used as a CKA_VALUE.
  Bytes rsa, sm2;
  // The key bytes a key object must carry to match: the modulus N of the RSA certificate, and for
  // SM2 the contents of the public key bit string.
  Bytes rsaModulus, sm2Point;
};

// The static local runs its lambda on the first call, so the slow openssl commands run once per
// process and the tests share one read-only result. If the lambda throws, the static stays
// uninitialised and the next call tries again.
const Certificates& TestCertificates() {
  static const Certificates certs = [] {
    Certificates c;
    TempDir dir;
    const std::string rsaKey = dir.File("rsa.key"), rsaCert = dir.File("rsa.der");
    const std::string sm2Key = dir.File("sm2.key"), sm2Cert = dir.File("sm2.der");
    // The order matters: the last command reads the SM2 key file that the second one writes, and
    // || stops at the first failure. With -nodes the RSA key is written unencrypted, so openssl
    // does not wait for a passphrase.
    if (!oracle::RunOpenssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", rsaKey, "-subj", "/CN=rsa",
                           "-days", "1", "-outform", "DER", "-out", rsaCert}) ||
        !oracle::RunOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2", "-out", sm2Key}) ||
        !oracle::RunOpenssl({"req", "-x509", "-key", sm2Key, "-sm3", "-subj", "/CN=sm2", "-days", "1", "-outform",
                           "DER", "-out", sm2Cert})) {
      throw std::runtime_error("openssl req failed");
    }
    c.rsa = ReadFile(rsaCert);
    c.sm2 = ReadFile(sm2Cert);
    // d2i_X509 moves the pointer it is given past the bytes it has read. It therefore gets a copy,
    // which is set again before the second certificate is decoded.
    const unsigned char* p = c.rsa.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.rsa.size()));
    // X509_get0_pubkey lends a key that belongs to the certificate, so the modulus has to be
    // extracted before X509_free.
    c.rsaModulus = oracle::RsaPart(X509_get0_pubkey(x), OSSL_PKEY_PARAM_RSA_N);
    X509_free(x);
    p = c.sm2.data();
    x = d2i_X509(nullptr, &p, static_cast<long>(c.sm2.size()));
    // The bit string is lent by the certificate too and is copied before the free. For an EC key
    // it holds just the encoded point, without the algorithm identifier around it.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x);
    c.sm2Point.assign(bits->data, bits->data + bits->length);
    X509_free(x);
    return c;
  }();
  return certs;
}

// A container name as it is stored: the text and its zero byte.
Bytes WithNul(const std::string& text) {
  Bytes bytes = Text(text);
  bytes.push_back(0);
  return bytes;
}

// The name every container-name rule produces: SHA-1 hex in capitals, then a NUL.
Bytes DigestName(const Bytes& data) {
  // SHA-1 gives 20 bytes, hence 40 hex digits and a name of 41 bytes with its NUL, whatever the
  // length of data.
  Bytes name = Text(ToHex(oracle::Digest("SHA1", data)));
  name.push_back(0);
  return name;
}

// Creates a certificate in two steps, defaults first and then the caller's template on top. The
// object is returned even when a refusal is expected, so callers that pass an error code should
// not use its attributes.
std::unique_ptr<CP11Obj_Cert> NewCert(const AttributeTemplate& tmpl, CK_RV expected = CKR_OK) {
  auto cert = std::make_unique<CP11Obj_Cert>(FakeSlot::kSlot);
  EXPECT_EQ(cert->ApplyDefaultTemplate(), CKR_OK);
  EXPECT_EQ(cert->ApplyTemplate(tmpl.Data(), tmpl.Count()), expected);
  return cert;
}

}  // namespace

// ApplyTemplate settles the container name at creation: a given name of two bytes or more is kept,
// an absent one or a lone NUL is replaced by the digest of the label, and without name and label
// creation is refused.
TEST(CertificateObjects, ContainerNameFromTheLabel) {
  struct Case {
    const char* name;
    Bytes containerName;  // given in the template; empty: not given
    bool withLabel;
    CK_RV rv;
    // True when the name must be the digest of the label, false when the given name must survive
    // unchanged.
    bool derived;
  };
  const Case cases[] = {
      {"label, no name", {}, true, CKR_OK, true},
      {"label, a lone NUL", Bytes{0}, true, CKR_OK, true},
      {"label, a two-byte name", Text("A"), true, CKR_OK, false},
      {"neither", {}, false, CKR_TEMPLATE_INCOMPLETE, false},
  };
  const Bytes label = Text("my certificate");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeTemplate tmpl;
    tmpl.Ulong(CKA_CLASS, CKO_CERTIFICATE);
    if (c.withLabel) tmpl.Bytes(CKA_LABEL, label.data(), label.size());
    Bytes given = c.containerName;
    // The table holds "A" without its terminator. Adding it here makes the bytes 0x41 0x00, the
    // shortest name that is kept instead of being replaced by the label's digest.
    if (given == Text("A")) given.push_back(0);
    if (!given.empty()) tmpl.Bytes(CKA_CONTAINER_NAME, given.data(), given.size());
    auto cert = NewCert(tmpl, c.rv);
    // A refused certificate has no name to compare.
    if (c.rv != CKR_OK) continue;
    // The digest covers the label's 14 bytes alone; the NUL is added to the hex text afterwards
    // and is not hashed.
    EXPECT_EQ(ValueOf(*cert, CKA_CONTAINER_NAME), c.derived ? DigestName(label) : given);
  }
  // This template has no label or name either, yet the answer is INCONSISTENT and not INCOMPLETE:
  // the refused attribute is reported ahead of the missing name.
  AttributeTemplate category;
  category.Ulong(CKA_CERTIFICATE_CATEGORY, 1);
  NewCert(category, CKR_TEMPLATE_INCONSISTENT);
  CP11Obj_Cert cert(1);
  // The label may change after creation while the name once derived from it may not, so the two
  // need not agree later.
  EXPECT_FALSE(cert.IsAttributeModifiable(CKA_TRUSTED));
  EXPECT_FALSE(cert.IsAttributeModifiable(CKA_CONTAINER_NAME));
  EXPECT_TRUE(cert.IsAttributeModifiable(CKA_LABEL));
}

// SetDefaultContainerName fills a missing name after creation. Mode 0 uses the digest of the RSA
// modulus, mode 1 prefers the label and falls back to the modulus, and mode 2 is refused.
TEST(CertificateObjects, ContainerNameFromThePublicKey) {
  const Certificates& certs = TestCertificates();
  // UpdateAttributes is used because ApplyTemplate would refuse a certificate without label and
  // name, or derive a name from the label. This way the name is still empty when
  // SetDefaultContainerName is called.
  auto make = [](const Bytes& der, const Bytes& label) {
    auto cert = std::make_unique<CP11Obj_Cert>(1);
    cert->ApplyDefaultTemplate();
    AttributeTemplate tmpl;
    tmpl.Bytes(CKA_VALUE, der.data(), der.size());
    if (!label.empty()) tmpl.Bytes(CKA_LABEL, label.data(), label.size());
    EXPECT_EQ(cert->UpdateAttributes(tmpl.Data(), tmpl.Count()), CKR_OK);
    return cert;
  };
  auto rsa = make(certs.rsa, {});
  ASSERT_EQ(rsa->SetDefaultContainerName(0), CKR_OK);
  EXPECT_EQ(ValueOf(*rsa, CKA_CONTAINER_NAME), DigestName(certs.rsaModulus));
  // A lone NUL counts as an existing name here, whereas in a creation template it is treated as no
  // name and replaced.
  ASSERT_EQ(rsa->SetAttribute(CKA_CONTAINER_NAME, "\0", 1), CKR_OK);
  EXPECT_EQ(rsa->SetDefaultContainerName(0), CKR_OK);
  EXPECT_EQ(ValueOf(*rsa, CKA_CONTAINER_NAME), Bytes{0}) << "any existing name stays";

  // An SM2 certificate has no modulus to digest, and mode 0 does not turn to another source.
  EXPECT_EQ(make(certs.sm2, {})->SetDefaultContainerName(0), CKR_TEMPLATE_INCONSISTENT) << "only RSA keys name";
  EXPECT_EQ(make(Text("not DER"), {})->SetDefaultContainerName(0), CKR_TEMPLATE_INCONSISTENT);
  // The same certificate gets a name in modes 0 and 1, so this failure comes from the mode alone.
  EXPECT_EQ(make(certs.rsa, {})->SetDefaultContainerName(2), CKR_FUNCTION_FAILED);

  // A label of plain text becomes the name as it stands, plus a NUL: "plain" gives 6 bytes. The
  // SM2 certificate proves the label was used, since falling back to its key would fail.
  auto text = make(certs.sm2, Text("plain"));
  ASSERT_EQ(text->SetDefaultContainerName(1), CKR_OK);
  EXPECT_EQ(ValueOf(*text, CKA_CONTAINER_NAME), Text(std::string("plain\0", 6)));
  // A label that is not text is written as hex instead: the three bytes 01 00 AB become the six
  // characters "0100AB", 7 bytes with the NUL. Copied raw, the name would end at its embedded
  // zero.
  auto binary = make(certs.sm2, Bytes{0x01, 0x00, 0xAB});
  ASSERT_EQ(binary->SetDefaultContainerName(1), CKR_OK);
  EXPECT_EQ(ValueOf(*binary, CKA_CONTAINER_NAME), Text(std::string("0100AB\0", 7)));
  auto fallback = make(certs.rsa, {});
  ASSERT_EQ(fallback->SetDefaultContainerName(1), CKR_OK);
  EXPECT_EQ(ValueOf(*fallback, CKA_CONTAINER_NAME), DigestName(certs.rsaModulus)) << "an empty label falls back";
}

// FindContainerPosition looks through the owner slot for a key with the certificate's public key
// bytes and container name. A match with the encrypt or decrypt flag set gives position 3, one
// without it gives 6, and no match gives 0.
TEST(CertificateObjects, PositionInTheContainerForRsaAndSm2) {
  const Certificates& certs = TestCertificates();
  // The explicit length keeps the NUL in the string; built from the literal alone, it would stop
  // before it.
  const Bytes name = Text(std::string("PAIR\0", 5));
  struct Case {
    const char* name;
    const Bytes* der;
    const Bytes* keyBytes;
    CK_KEY_TYPE keyType;
    bool publicKey;
    bool flag;           // CKA_ENCRYPT of a public key, CKA_DECRYPT of a private one
    // False gives the key another container name, which shows that equal key bytes are not enough
    // for a match.
    bool sameName;
    int position;
  };
  const Case cases[] = {
      {"RSA, encrypting public key", &certs.rsa, &certs.rsaModulus, CKK_RSA, true, true, true, 3},
      {"RSA, signing public key", &certs.rsa, &certs.rsaModulus, CKK_RSA, true, false, true, 6},
      {"RSA, decrypting private key", &certs.rsa, &certs.rsaModulus, CKK_RSA, false, true, true, 3},
      {"RSA, key of another container", &certs.rsa, &certs.rsaModulus, CKK_RSA, true, true, false, 0},
      {"SM2, signing private key", &certs.sm2, &certs.sm2Point, CKK_SM2, false, false, true, 6},
      {"SM2, stored key type", &certs.sm2, &certs.sm2Point, CKK_SM2_STORED, true, true, true, 3},
      {"SM2 certificate, RSA key bytes", &certs.sm2, &certs.rsaModulus, CKK_RSA, true, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlot slot;
    AttributeTemplate certTmpl;
    certTmpl.Bytes(CKA_VALUE, c.der->data(), c.der->size()).Bytes(CKA_CONTAINER_NAME, name.data(), name.size());
    auto cert = NewCert(certTmpl);
    const Bytes keyName = c.sameName ? name : Text(std::string("OTHER\0", 6));
    AttributeTemplate keyTmpl;
    // SM2 keys go through the RSA key classes here as well, with their public point stored under
    // CKA_MODULUS. The key type is what tells them apart.
    keyTmpl.Ulong(CKA_KEY_TYPE, c.keyType)
        .Bytes(CKA_MODULUS, c.keyBytes->data(), c.keyBytes->size())
        .Bytes(CKA_CONTAINER_NAME, keyName.data(), keyName.size())
        .Bool(c.publicKey ? CKA_ENCRYPT : CKA_DECRYPT, c.flag);
    std::unique_ptr<CP11ObjBase> key;
    if (c.publicKey) key = NewObject<CP11Obj_RSAPubKey>(keyTmpl); else key = NewObject<CP11Obj_RSAPrvKey>(keyTmpl);
    // The slot's list holds plain pointers; cert and key keep ownership. The certificate searches
    // through its owner, so SetOwner has to come before the lookup.
    slot.objects = {cert.get(), key.get()};
    cert->SetOwner(&slot);
    EXPECT_EQ(cert->FindContainerPosition(), c.position);
    // The kind follows from the certificate and not from the key beside it: the row with an SM2
    // certificate and RSA key bytes still reports the SM2 kind.
    EXPECT_EQ(cert->GetKeyKind(), c.der == &certs.sm2 ? CP11Obj_Cert::kSm2KeyKind : CP11Obj_Cert::kRsaKeyKind);
    cert->SetOwner(nullptr);
    EXPECT_EQ(cert->FindContainerPosition(), 0) << "no slot";
  }
}

// Deserialize looks for the certificate's own handle in the member lists of the slot's containers.
// When one lists it, that container's name and a true CKA_TRUSTED replace what the record says.
TEST(CertificateObjects, ReadBackJoinsItsContainer) {
  FakeSlot slot;
  CP11Obj_Container container(FakeSlot::kSlot);
  container.ApplyDefaultTemplate();
  const Bytes listName = Text(std::string("LISTED\0", 7));
  // A member list is six 4-byte little-endian handles. Position p starts at byte (p - 1) * 4, so
  // position 3 starts at byte 8.
  Bytes members(24, 0);
  PutLEUInt32(members.data() + 8, 0x0021);  // position 3
  AttributeTemplate tmpl;
  tmpl.Bytes(CKA_VALUE, members.data(), members.size()).Bytes(CKA_CONTAINER_NAME, listName.data(), listName.size());
  ASSERT_EQ(container.UpdateAttributes(tmpl.Data(), tmpl.Count()), CKR_OK);
  slot.objects = {&container};

  // The object id 0x21 is the handle the container lists. Both the false CKA_TRUSTED and the STALE
  // name must lose against the container.
  const Bytes record = RecordBuilder(0x21)
                           .Triple(CKA_VALUE, Bytes{0x30, 0x00})
                           .Triple(CKA_TRUSTED, Bytes{0})
                           .Triple(CKA_CONTAINER_NAME, Text(std::string("STALE\0", 6)))
                           .Get();
  CP11Obj_Cert listed(FakeSlot::kSlot);
  listed.SetOwner(&slot);
  listed.ApplyDefaultTemplate();
  ASSERT_EQ(listed.Deserialize(true, record.data(), record.size()), CKR_OK);
  EXPECT_EQ(ValueOf(listed, CKA_TRUSTED), Bytes{CK_TRUE});
  EXPECT_EQ(ValueOf(listed, CKA_CONTAINER_NAME), listName);

  // The record starts with a two-byte little-endian object id, so changing its first byte turns
  // 0x0021 into 0x0022. No container lists that handle, and the name from the record stays.
  Bytes other = record;
  other[0] = 0x22;
  CP11Obj_Cert unlisted(FakeSlot::kSlot);
  unlisted.SetOwner(&slot);
  unlisted.ApplyDefaultTemplate();
  ASSERT_EQ(unlisted.Deserialize(true, other.data(), other.size()), CKR_OK);
  EXPECT_EQ(ValueOf(unlisted, CKA_CONTAINER_NAME), Text(std::string("STALE\0", 6)));

  CP11Obj_Cert orphan(FakeSlot::kSlot);  // made outside any slot
  orphan.ApplyDefaultTemplate();
  EXPECT_EQ(orphan.Deserialize(true, record.data(), record.size()), CKR_DEVICE_REMOVED);
  // The triple claims 50 bytes of value but carries one. The object still has no slot, so
  // DATA_INVALID in place of DEVICE_REMOVED shows that the record is checked before the slot is
  // needed.
  const Bytes damaged = RecordBuilder(0x21).Raw(CKA_VALUE, 50, Bytes{0x30}).Get();
  EXPECT_EQ(orphan.Deserialize(true, damaged.data(), damaged.size()), CKR_DATA_INVALID)
      << "a damaged record is reported, not passed off as read";
}

// The record of a certificate outside its container: the record Serialize makes, less
// exactly the container name and CKA_TRUSTED triples.
TEST(CertificateObjects, RecordWithoutTheContainer) {
  const Certificates& certs = TestCertificates();
  const Bytes label = Text("Li Na 李娜 account 6222 0210 0112 3456 789");
  const Bytes name = WithNul("3F2A9C41D0E8B7165C4A2F9E0D3B7A6C1E5F8D24");
  AttributeTemplate tmpl;
  // CKA_TOKEN is needed for a record to exist at all; the session certificate at the end, created
  // without it, gets none.
  tmpl.Bool(CKA_TOKEN, true)
      .Bytes(CKA_LABEL, label.data(), label.size())
      .Bytes(CKA_VALUE, certs.rsa.data(), certs.rsa.size())
      .Bytes(CKA_CONTAINER_NAME, name.data(), name.size());
  auto cert = NewCert(tmpl);
  ASSERT_EQ(cert->SetHandle(0x2C), CKR_OK);

  // The triples of a record after its object id, in order.
  auto triples = [](const Bytes& record) {
    std::vector<std::pair<uint32_t, Bytes>> out;
    // The first triple follows the two-byte object id. Each is a 4-byte type, a 4-byte length and
    // the value, so a 14-byte value moves the position on by 22. The walk ends when fewer than 8
    // bytes remain.
    for (size_t at = 2; at + 8 <= record.size();) {
      const uint32_t type = GetLEUInt32(record.data() + at), len = GetLEUInt32(record.data() + at + 4);
      out.emplace_back(type, Bytes(record.begin() + at + 8, record.begin() + at + 8 + len));
      at += 8 + len;
    }
    return out;
  };
  const Bytes full = RecordOf(*cert);
  const unsigned char* bare = nullptr;
  CK_ULONG bareLength = 0;
  // The caller gets a pointer it does not free, so the bytes are copied into a vector before cert
  // is asked for anything else.
  ASSERT_TRUE(cert->SerializeWithoutContainer(&bare, &bareLength));
  const Bytes without(bare, bare + bareLength);

  auto expected = triples(full);
  const size_t before = expected.size();
  std::erase_if(expected, [](const auto& t) { return t.first == CKA_CONTAINER_NAME || t.first == CKA_TRUSTED; });
  // Without this count the comparison below would also pass if the full record had lacked the two
  // triples from the start.
  ASSERT_EQ(expected.size(), before - 2) << "the full record holds both";
  // The vectors are compared in order, so the remaining triples must keep their sequence as well
  // as their values.
  EXPECT_EQ(triples(without), expected);
  EXPECT_EQ(Bytes(without.begin(), without.begin() + 2), (Bytes{0x2C, 0x00}));
  EXPECT_EQ(RecordOf(*cert), full) << "the full record is unchanged afterwards";

  EXPECT_FALSE(cert->SerializeWithoutContainer(nullptr, &bareLength));
  auto session = NewCert(AttributeTemplate().Bytes(CKA_LABEL, label.data(), label.size()));
  EXPECT_FALSE(session->SerializeWithoutContainer(&bare, &bareLength)) << "session objects have no record";
}

// HasKeyPair wants an RSA certificate with an owner slot, and in that slot both a public and a
// private key that share its modulus and its container name. Each row after the first breaks one
// of these conditions.
TEST(CertificateObjects, KeyPairOfTheCertificate) {
  const Certificates& certs = TestCertificates();
  const Bytes name = Text(std::string("PAIR\0", 5));
  const Bytes otherName = Text(std::string("OTHER\0", 6));
  // As long as the real modulus, so only the contents can tell the two apart.
  const Bytes otherModulus(certs.rsaModulus.size(), 0xC3);
  struct Key {
    bool isPublic;
    const Bytes* modulus;
    const Bytes* name;
  };
  struct Case {
    const char* name;
    const Bytes* der;
    const Bytes* certName;
    std::vector<Key> keys;
    // False leaves the certificate without an owner, although the slot's list is filled as in the
    // other rows.
    bool inSlot;
    bool pair;
  };
  const Case cases[] = {
      {"both halves", &certs.rsa, &name, {{true, &certs.rsaModulus, &name}, {false, &certs.rsaModulus, &name}}, true,
       true},
      {"the public half only", &certs.rsa, &name, {{true, &certs.rsaModulus, &name}}, true, false},
      {"a half in another container", &certs.rsa, &name,
       {{true, &certs.rsaModulus, &name}, {false, &certs.rsaModulus, &otherName}}, true, false},
      {"a half of another key", &certs.rsa, &name, {{true, &certs.rsaModulus, &name}, {false, &otherModulus, &name}},
       true, false},
      {"an SM2 certificate", &certs.sm2, &name, {{true, &certs.sm2Point, &name}, {false, &certs.sm2Point, &name}},
       true, false},
      {"the slot gone", &certs.rsa, &name, {{true, &certs.rsaModulus, &name}, {false, &certs.rsaModulus, &name}},
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSlot slot;
    AttributeTemplate certTmpl;
    certTmpl.Bytes(CKA_VALUE, c.der->data(), c.der->size()).Bytes(CKA_CONTAINER_NAME, c.certName->data(),
                                                                   c.certName->size());
    auto cert = NewCert(certTmpl);
    if (c.inSlot) cert->SetOwner(&slot);
    // This vector owns the keys, while slot.objects borrows them. When it grows, the unique_ptrs
    // move but the keys stay where they are, so the borrowed pointers remain valid.
    std::vector<std::unique_ptr<CP11ObjBase>> keys;
    slot.objects = {cert.get()};
    for (const Key& k : c.keys) {
      AttributeTemplate keyTmpl;
      keyTmpl.Ulong(CKA_KEY_TYPE, CKK_RSA)
          .Bytes(CKA_MODULUS, k.modulus->data(), k.modulus->size())
          .Bytes(CKA_CONTAINER_NAME, k.name->data(), k.name->size());
      if (k.isPublic) keys.push_back(NewObject<CP11Obj_RSAPubKey>(keyTmpl)); else keys.push_back(NewObject<CP11Obj_RSAPrvKey>(keyTmpl));
      slot.objects.push_back(keys.back().get());
    }
    EXPECT_EQ(cert->HasKeyPair(), c.pair);
  }

  FakeSlot slot;
  const Bytes garbage = Text("not a certificate");
  auto undecodable = NewCert(AttributeTemplate().Bytes(CKA_VALUE, garbage.data(), garbage.size())
                                 .Bytes(CKA_CONTAINER_NAME, name.data(), name.size()));
  undecodable->SetOwner(&slot);
  EXPECT_FALSE(undecodable->HasKeyPair());
}

// A member list is usable only at exactly 24 bytes, six handles numbered from 1 to 6. Handle 0
// marks an empty position.
TEST(ContainerObjects, MemberList) {
  CP11Obj_Container container(1);
  ASSERT_EQ(container.ApplyDefaultTemplate(), CKR_OK);
  EXPECT_EQ(container.GetTypeName(), "Container Object");
  EXPECT_TRUE(container.IsTokenObject());
  EXPECT_FALSE(container.IsPrivate());
  EXPECT_EQ(NumberOf(container, CKA_CLASS), CKO_CONTAINER);

  EXPECT_EQ(container.SetMemberHandle(1, 5), CKR_TEMPLATE_INCONSISTENT) << "an empty list is not 24 bytes";
  // With no list stored, position 1 is still reported as free even though SetMemberHandle has just
  // refused it. A position found this way is no promise that writing to it will succeed.
  EXPECT_EQ(container.FindMember(0), 1);
  const Bytes zeros(24, 0);
  ASSERT_EQ(container.SetAttribute(CKA_VALUE, zeros.data(), zeros.size()), CKR_OK);
  EXPECT_FALSE(container.HasMembers());
  ASSERT_EQ(container.SetMemberHandle(6, 0x8001), CKR_OK);
  // A position has room for four bytes, so the leading 1 of 0x123456789 is dropped and 0x23456789
  // is stored.
  ASSERT_EQ(container.SetMemberHandle(2, 0x123456789), CKR_OK);
  EXPECT_EQ(container.SetMemberHandle(7, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(container.GetMemberHandle(6), 0x8001u);
  EXPECT_EQ(container.GetMemberHandle(2), 0x23456789u) << "the low 32 bits";
  EXPECT_EQ(container.GetMemberHandle(0), 0u);
  EXPECT_EQ(container.FindMember(0x8001), 6);
  EXPECT_EQ(container.FindMember(0), 1) << "0 finds the first empty position";
  EXPECT_TRUE(container.HasMembers());
  // Position 2 occupies bytes 4 to 7 and position 6 bytes 20 to 23, each with its lowest byte
  // first: 0x23456789 is stored as 89 67 45 23.
  EXPECT_EQ(ToHex(ValueOf(container, CKA_VALUE)), "00000000" "89674523" "00000000" "00000000" "00000000" "01800000");

  // Twenty bytes would have room for positions 1 to 5, yet even position 1 cannot be written: the
  // length of the whole list is checked, not just the part that is needed.
  ASSERT_EQ(container.SetAttribute(CKA_VALUE, zeros.data(), 20), CKR_OK);
  EXPECT_EQ(container.GetMemberHandle(6), 0u);
  EXPECT_FALSE(container.HasMembers());
  EXPECT_EQ(container.SetMemberHandle(1, 5), CKR_TEMPLATE_INCONSISTENT);
}

// GetName returns the stored text up to its first NUL, or all of it when there is none, and an
// empty string when fewer than two bytes are stored. The second half follows handles from the
// member list to objects in the slot.
TEST(ContainerObjects, NameMembersAndTheirObjects) {
  struct NameCase {
    Bytes value;
    std::string name;
  } names[] = {
      {WithNul("Signing Keys"), "Signing Keys"},
      {WithNul("工商银行 U盾 2024-05-17 09:41:07"), "工商银行 U盾 2024-05-17 09:41:07"},
      {Text(std::string("Name\0left over", 14)), "Name"},
      {Text("NoTerminator"), "NoTerminator"},
      {Bytes{0}, ""},
      {Text("A"), ""},  // one byte is no name, with or without its terminator
      {{}, ""},
  };
  for (const NameCase& c : names) {
    CP11Obj_Container container(1);
    ASSERT_EQ(container.ApplyDefaultTemplate(), CKR_OK);
    // For the empty row the attribute is left at its default, which covers a container that was
    // never given a name.
    if (!c.value.empty()) {
      ASSERT_EQ(container.SetAttribute(CKA_CONTAINER_NAME, c.value.data(), c.value.size()), CKR_OK);
    }
    EXPECT_EQ(container.GetName(), c.name) << ToHex(c.value);
    EXPECT_EQ(container.GetTypeName(), "Container Object");
  }

  FakeSlot slot;
  CP11Obj_Container container(FakeSlot::kSlot);
  container.SetOwner(&slot);
  ASSERT_EQ(container.ApplyDefaultTemplate(), CKR_OK);
  unsigned char list[CP11Obj_Container::kMemberListSize];
  // An arbitrary marker: it must still be there after the failed call, which shows that GetMembers
  // leaves the length alone when it has nothing to return.
  CK_ULONG length = 99;
  EXPECT_FALSE(container.GetMembers(list, &length)) << "no member list yet";
  EXPECT_EQ(length, 99u);
  Bytes members(24, 0);
  PutLEUInt32(members.data() + 8, 0x0021);   // position 3: the certificate
  PutLEUInt32(members.data() + 16, 0x8001);  // position 5: a key the slot does not hold
  ASSERT_EQ(container.SetAttribute(CKA_VALUE, members.data(), members.size()), CKR_OK);
  ASSERT_TRUE(container.GetMembers(list, &length));
  EXPECT_EQ(length, 24u);
  EXPECT_EQ(Bytes(list, list + 24), members);
  EXPECT_FALSE(container.GetMembers(nullptr, &length));

  auto cert = NewCert(AttributeTemplate().Bytes(CKA_LABEL, "cert", 4));
  ASSERT_EQ(cert->SetHandle(0x21), CKR_OK);
  // The data object stands before the certificate in the slot's list and has a different handle,
  // so GetMember has to compare handles and cannot just take the first object that is not a
  // container.
  auto data = NewObject<CP11Obj_Data>(AttributeTemplate());
  ASSERT_EQ(data->SetHandle(0x22), CKR_OK);
  slot.objects = {&container, data.get(), cert.get()};
  // Position 3 holds handle 0x21 in the list, and the slot's object with that handle is returned.
  // A break in either step gives a null pointer.
  EXPECT_EQ(container.GetMember(3), cert.get());
  EXPECT_EQ(container.GetMember(5), nullptr) << "a handle the slot does not hold";
  EXPECT_EQ(container.GetMember(1), nullptr) << "an empty position";
  EXPECT_EQ(container.GetMember(7), nullptr);
  container.SetOwner(nullptr);
  EXPECT_EQ(container.GetMember(3), nullptr) << "without a slot";
  container.SetOwner(&slot);
  // The first 20 bytes still include the handle at position 3, so the null result comes from the
  // wrong length and not from a missing entry.
  ASSERT_EQ(container.SetAttribute(CKA_VALUE, members.data(), 20), CKR_OK);
  EXPECT_EQ(container.GetMember(3), nullptr) << "a list that is not 24 bytes names nobody";
  EXPECT_FALSE(container.GetMembers(list, &length));
}

// A mechanism object starts with an empty CKA_MECHANISM_TYPE and accepts an update of it, but
// refuses CKA_CLASS even with its own class as the value.
TEST(MechanismObjects, HoldOnlyTheirMechanismType) {
  CP11Obj_Mech mech(1);
  ASSERT_EQ(mech.ApplyDefaultTemplate(), CKR_OK);
  EXPECT_EQ(mech.GetTypeName(), "Mech Object");
  // A null value pointer asks GetAttributeValue for the length only, as usual in PKCS #11, so no
  // buffer is needed.
  CK_ATTRIBUTE type{CKA_MECHANISM_TYPE, nullptr, 0};
  EXPECT_EQ(mech.GetAttribute(CKA_MECHANISM_TYPE)->GetLength(), 0u);
  AttributeTemplate withClass;
  withClass.Ulong(CKA_CLASS, CKO_MECHANISM);
  EXPECT_EQ(mech.UpdateAttributes(withClass.Data(), 1), CKR_TEMPLATE_INCONSISTENT);
  AttributeTemplate value;
  value.Ulong(CKA_MECHANISM_TYPE, CKM_SHA256);
  ASSERT_EQ(mech.UpdateAttributes(value.Data(), 1), CKR_OK);
  EXPECT_EQ(mech.GetAttributeValue(&type, 1), CKR_OK);
  EXPECT_EQ(NumberOf(mech, CKA_MECHANISM_TYPE), CKM_SHA256);
}
