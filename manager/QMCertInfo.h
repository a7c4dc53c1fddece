#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

// The texts the window shows of one certificate read from the token: serial number,
// subject and issuer, validity dates, and the certificate's kind ("sig" or "exh") and
// number on the token. Bytes that do not decode as an X.509 certificate leave every
// text empty.
class QMCertInfo {
 public:
  QMCertInfo(std::vector<uint8_t> der, std::string kind, unsigned long certNum);

  const std::vector<uint8_t>& getCertData() const { return m_certData; }
  const std::string& getSerialNumber() const { return m_serialNumber; }
  const std::string& getSubjectName() const { return m_subjectName; }
  const std::string& getIssureName() const { return m_issureName; }
  const std::string& getNotBefore() const { return m_notBefore; }
  const std::string& getNotAfter() const { return m_notAfter; }
  const std::string& getCertType() const { return m_isEncrypt; }
  unsigned long getCertNum() const { return m_certNum; }
  // How the window names the certificate: its subject's display name, or its serial
  // number when the subject has no organisation or common name, or its number on the
  // token when the bytes are no certificate. Never empty.
  std::string getDisplayName() const;

  // The display name of an X.509 name: the last organisation or common-name entry, in
  // UTF-8; empty when the name has neither.
  static std::string getX509Name(const X509_NAME* name);
  // A validity time as year-month-day without leading zeros ("2015-3-7"); UTCTime
  // (two-digit year, 50 to 99 the 1900s) and GeneralizedTime alike. Empty when the text
  // is not a readable date.
  static std::string getUTCTime(const ASN1_TIME* time);
  static std::string DateText(int asn1Type, const std::string& text);

 private:
  std::vector<uint8_t> m_certData;
  std::string m_serialNumber;
  std::string m_subjectName;
  std::string m_issureName;
  std::string m_notBefore;
  std::string m_notAfter;
  std::string m_isEncrypt;
  unsigned long m_certNum = 0;
};
