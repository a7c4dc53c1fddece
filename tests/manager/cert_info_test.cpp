// The certificate texts the window shows, from certificates built here with OpenSSL.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "QMCertInfo.h"

namespace {

// The deleters let unique_ptr release OpenSSL objects on each way out of a scope; unique_ptr
// doesn't call them for a null pointer.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};

// The value's bytes are passed on with their explicit length, so a UTF-16BE value may contain zero
// bytes.
struct NameEntry {
  int nid;
  int type;  // MBSTRING_ASC, MBSTRING_UTF8 or V_ASN1_BMPSTRING (given as UTF-16BE bytes)
  std::string value;
};

// Sets the type and copies the raw text without checking it as a date, so the caller must pass a
// type and text that belong together. The returned pointer owns the time.
std::unique_ptr<ASN1_TIME, TimeFree> Time(int type, const std::string& text) {
  std::unique_ptr<ASN1_TIME, TimeFree> t(ASN1_STRING_type_new(type));
  ASN1_STRING_set(t.get(), text.data(), static_cast<int>(text.size()));
  return t;
}

// A signed certificate with the given names, serial and validity texts, as DER.
std::vector<uint8_t> MakeCert(const std::vector<NameEntry>& subject, const std::vector<NameEntry>& issuer, long serial,
                              int notBeforeType, const std::string& notBefore, int notAfterType,
                              const std::string& notAfter) {
  // Each call generates a fresh key, so the DER differs from run to run; compare decoded texts,
  // not fixed bytes.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  auto fill = [](X509_NAME* name, const std::vector<NameEntry>& entries) {
    for (const NameEntry& e : entries) {
      // Location -1 with set 0 appends each entry as its own name component. The list order
      // therefore survives into the certificate, and the tests that depend on which name comes
      // last need that.
      X509_NAME_add_entry_by_NID(name, e.nid, e.type, reinterpret_cast<const unsigned char*>(e.value.data()),
                                 static_cast<int>(e.value.size()), -1, 0);
    }
  };
  // The certificate keeps ownership of both name objects, so they are filled in place and must not
  // be freed here.
  fill(X509_get_subject_name(cert.get()), subject);
  fill(X509_get_issuer_name(cert.get()), issuer);
  // The set1 calls copy the time, so the temporary may be freed at the end of the statement.
  X509_set1_notBefore(cert.get(), Time(notBeforeType, notBefore).get());
  X509_set1_notAfter(cert.get(), Time(notAfterType, notAfter).get());
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes after every field is set, because the signature covers them all.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  // With a null output, i2d_X509 only returns the encoded length, which sizes the buffer for the
  // second call.
  const int length = i2d_X509(cert.get(), nullptr);
  std::vector<uint8_t> der(static_cast<size_t>(length));
  // i2d_X509 advances the pointer it is given past the written bytes, so it gets a separate
  // variable.
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

// A UTCTime year of 50 or more belongs to the 1900s and a lower one to the 2000s: 49 gives 2049,
// 50 gives 1950. GeneralizedTime carries all four digits. Month and day are shown without leading
// zeros, and text that is refused gives an empty string.
TEST(CertInfo, DatesInBothTimeFormats) {
  struct Case {
    int type;
    const char* text;
    const char* shown;
  } cases[] = {
      {V_ASN1_UTCTIME, "150307000000Z", "2015-3-7"},
      {V_ASN1_UTCTIME, "250306235959Z", "2025-3-6"},
      {V_ASN1_UTCTIME, "491231235959Z", "2049-12-31"},
      {V_ASN1_UTCTIME, "500101000000Z", "1950-1-1"},
      {V_ASN1_UTCTIME, "1503070000Z", "2015-3-7"},  // without seconds
      {V_ASN1_UTCTIME, "151307000000Z", ""},        // month 13
      {V_ASN1_UTCTIME, "150007000000Z", ""},        // month 0
      {V_ASN1_UTCTIME, "1503070Z", ""},             // too short
      {V_ASN1_UTCTIME, "1x0307000000Z", ""},        // not a digit
      {V_ASN1_GENERALIZEDTIME, "20500101000000Z", "2050-1-1"},
      {V_ASN1_GENERALIZEDTIME, "21251116093005Z", "2125-11-16"},
      {V_ASN1_GENERALIZEDTIME, "19991231235959Z", "1999-12-31"},
      {V_ASN1_GENERALIZEDTIME, "20501301000000Z", ""},  // month 13
      {V_ASN1_GENERALIZEDTIME, "205001010000", "2050-1-1"},
      {V_ASN1_GENERALIZEDTIME, "2050010100", ""},  // too short for a four-digit year
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QMCertInfo::DateText(c.type, c.text), c.shown) << c.text;
  }
}

TEST(CertInfo, DecodesSerialNamesAndValidity) {
  // Here the common name follows the organisation, so it is the one shown; the issuer below has
  // the opposite order.
  const std::vector<NameEntry> subject = {{NID_countryName, MBSTRING_ASC, "CN"},
                                          {NID_organizationName, MBSTRING_ASC, "Talmor Bank"},
                                          {NID_commonName, MBSTRING_UTF8, "张三 Alice"}};
  // Common name before the organisation: the organisation, the last of the two, is shown.
  const std::vector<NameEntry> issuer = {{NID_countryName, MBSTRING_ASC, "CN"},
                                         {NID_commonName, MBSTRING_ASC, "Talmor Root CA"},
                                         {NID_organizationName, MBSTRING_ASC, "Talmor Trust"}};
  // The validity mixes both time types, so each end must be read by its own type.
  const QMCertInfo info(MakeCert(subject, issuer, 0x1A2B3C4DL, V_ASN1_UTCTIME, "150307000000Z", V_ASN1_GENERALIZEDTIME,
                                 "20500306235959Z"),
                        "sig", 2);
  EXPECT_EQ(info.getSubjectName(), "张三 Alice");
  EXPECT_EQ(info.getIssureName(), "Talmor Trust");
  EXPECT_EQ(info.getSerialNumber(), "1A2B3C4D");
  EXPECT_EQ(info.getNotBefore(), "2015-3-7");
  EXPECT_EQ(info.getNotAfter(), "2050-3-6");
  EXPECT_EQ(info.getCertType(), "sig");
  EXPECT_EQ(info.getCertNum(), 2u);
  // When the subject has a name to show, the display name is that name, not the serial number.
  EXPECT_EQ(info.getDisplayName(), "张三 Alice");
}

TEST(CertInfo, NamesInOtherStringTypesAndWithoutDisplayEntries) {
  // "王" and "Bo" as UTF-16BE: a BMPString, common in certificates of Chinese banks.
  const std::string bmp = std::string("\x73\x8b\x00\x42\x00\x6f", 6);
  // The explicit length 6 above matters: without it the string would end at its first zero byte,
  // after two bytes.
  const std::vector<NameEntry> subject = {{NID_commonName, V_ASN1_BMPSTRING, bmp}};
  // Country and locality don't count as names to show, so the issuer text stays empty.
  const std::vector<NameEntry> issuer = {{NID_countryName, MBSTRING_ASC, "CN"},
                                         {NID_localityName, MBSTRING_ASC, "Beijing"}};
  const QMCertInfo info(MakeCert(subject, issuer, 7, V_ASN1_UTCTIME, "150307000000Z", V_ASN1_UTCTIME, "250306235959Z"),
                        "exh", 1);
  EXPECT_EQ(info.getSubjectName(), "王Bo");
  EXPECT_EQ(info.getIssureName(), "");
  // The serial is written with two hex digits per byte, so 7 becomes 07.
  EXPECT_EQ(info.getSerialNumber(), "07");

  // A subject without organisation or common name: the window names the certificate by
  // its serial number.
  const QMCertInfo unnamed(MakeCert(issuer, issuer, 0x5A17C0DEL, V_ASN1_UTCTIME, "150307000000Z", V_ASN1_UTCTIME,
                                    "250306235959Z"),
                           "sig", 4);
  EXPECT_EQ(unnamed.getSubjectName(), "");
  // Only the display name falls back to the serial; the subject text itself stays empty.
  EXPECT_EQ(unnamed.getDisplayName(), "5A17C0DE");
}

// Construction must cope with input that can't be parsed, including no bytes at all.
TEST(CertInfo, BytesThatAreNoCertificateGiveEmptyTexts) {
  const std::vector<std::vector<uint8_t>> values = {
      {}, {0x30, 0x03, 0x02, 0x01, 0x05}, std::vector<uint8_t>(300, 0xAB)};
  for (const auto& value : values) {
    const QMCertInfo info(value, "exh", 3);
    EXPECT_EQ(info.getSerialNumber(), "");
    EXPECT_EQ(info.getSubjectName(), "");
    EXPECT_EQ(info.getIssureName(), "");
    EXPECT_EQ(info.getNotBefore(), "");
    EXPECT_EQ(info.getNotAfter(), "");
    // The kind and number come from the constructor arguments and the data is kept as given, so
    // all three survive a failed decode.
    EXPECT_EQ(info.getCertType(), "exh");
    EXPECT_EQ(info.getCertData(), value);
    // With neither subject nor serial, the display name falls back to the certificate number, here
    // 3.
    EXPECT_EQ(info.getDisplayName(), "Certificate 3") << "never nothing to click";
  }
}

}  // namespace
