/*
 * Decodes one DER certificate, once, in the constructor, into plain strings that the getters then
 * return without going back to OpenSSL. Names go through getX509Name and validity times through
 * getUTCTime to DateText, while the small deleters free what OpenSSL allocates on each path out. A
 * part that cannot be read becomes an empty string, so callers have no error to handle.
 */
#include "QMCertInfo.h"

#include "QMStrings.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include <memory>
#include <utility>

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct OpenSslFree {
  void operator()(char* p) const { OPENSSL_free(p); }
};
struct Utf8Free {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

std::string SerialText(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial == nullptr) return {};
  std::unique_ptr<BIGNUM, BnFree> number(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!number) return {};
  // BN_bn2hex allocates the text, so it is owned here and copied out; a serial number of 255 shows
  // as FF.
  std::unique_ptr<char, OpenSslFree> hex(BN_bn2hex(number.get()));
  return hex ? std::string(hex.get()) : std::string();
}

// Two decimal digits at text[at], or -1.
int TwoDigits(const std::string& text, size_t at) {
  if (at + 2 > text.size()) return -1;
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

}  // namespace

QMCertInfo::QMCertInfo(std::vector<uint8_t> der, std::string kind, unsigned long certNum)
    : m_certData(std::move(der)), m_isEncrypt(std::move(kind)), m_certNum(certNum) {
  // d2i_X509 moves the pointer it is given, hence a separate cursor. It reads m_certData because
  // der has been moved from by now.
  const unsigned char* cursor = m_certData.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cursor, static_cast<long>(m_certData.size())));
  if (!cert) return;
  m_serialNumber = SerialText(cert.get());
  m_notBefore = getUTCTime(X509_get0_notBefore(cert.get()));
  m_notAfter = getUTCTime(X509_get0_notAfter(cert.get()));
  m_issureName = getX509Name(X509_get_issuer_name(cert.get()));
  m_subjectName = getX509Name(X509_get_subject_name(cert.get()));
}

std::string QMCertInfo::getDisplayName() const {
  if (!m_subjectName.empty()) return m_subjectName;
  if (!m_serialNumber.empty()) return m_serialNumber;
  return QMLocalized("Certificate %1").arg(m_certNum).toStdString();
}

std::string QMCertInfo::getX509Name(const X509_NAME* name) {
  std::string shown;
  if (name == nullptr) return shown;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* object = entry != nullptr ? X509_NAME_ENTRY_get_object(entry) : nullptr;
    const ASN1_STRING* data = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
    if (object == nullptr || data == nullptr) break;
    const int nid = OBJ_obj2nid(object);
    // A later organisation or common-name entry replaces an earlier one: CN=Device followed by
    // O=Example gives Example.
    if (nid != NID_organizationName && nid != NID_commonName) continue;
    // Converted from the entry's own string type (BMP and universal strings included);
    // a value with an inner zero ends there.
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    std::unique_ptr<unsigned char, Utf8Free> owned(utf8);
    if (length < 0) {
      // A matching entry that cannot be converted drops the earlier name too; a later one may
      // still fill it.
      shown.clear();
      continue;
    }
    shown.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    shown.resize(shown.find('\0') == std::string::npos ? shown.size() : shown.find('\0'));
  }
  return shown;
}

std::string QMCertInfo::getUTCTime(const ASN1_TIME* time) {
  if (time == nullptr) return {};
  // Built with the explicit length, since ASN.1 string data need not end in a zero.
  const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                         static_cast<size_t>(ASN1_STRING_length(time)));
  return DateText(ASN1_STRING_type(time), text);
}

std::string QMCertInfo::DateText(int asn1Type, const std::string& text) {
  const bool generalized = asn1Type == V_ASN1_GENERALIZEDTIME;
  const size_t yearDigits = generalized ? 4 : 2;
  // Asks for month, day, hour and minute digits after the year, although only year, month and day
  // are shown: at least 10 characters for UTCTime, 12 for GeneralizedTime.
  if (text.size() < yearDigits + 8) return {};
  int year = 0;
  if (generalized) {
    const int century = TwoDigits(text, 0), rest = TwoDigits(text, 2);
    if (century < 0 || rest < 0) return {};
    year = century * 100 + rest;
  } else {
    const int yy = TwoDigits(text, 0);
    if (yy < 0) return {};
    // UTCTime 150307120000Z has yy 15, so the year is 2015 and the text 2015-3-7; yy 50 gives 1950
    // and 49 gives 2049.
    year = yy >= 50 ? 1900 + yy : 2000 + yy;
  }
  const int month = TwoDigits(text, yearDigits);
  const int day = TwoDigits(text, yearDigits + 2);
  // TwoDigits returns -1 for a non-digit, which fails the month and the day test alike.
  if (month < 1 || month > 12 || day < 0) return {};
  return std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day);
}
