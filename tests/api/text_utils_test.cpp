/*
 * Runs the text and DER helpers of api/TextUtils.h against fixed tables and against OpenSSL:
 * Base64, certificate serials, PEM bodies, argument splitting, byte reversal, text search and
 * password grading. For the certificate tests MakeCertificate builds a certificate in memory, the
 * helper reads its DER or PEM, and the result is compared with the DER itself or with what the
 * openssl command prints for a temporary file. Several tests pass their input through ExactCopy,
 * so that the declared length is also the end of the heap block. The tests share no state and can
 * run in any order, but the serial tests need an openssl program on the PATH and a writable /tmp.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/TextUtils.h"
#include "support/OpenSslOracle.h"
#include "tokensim/HexCodec.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An exact-size heap copy, so that a read one byte too far trips the address sanitizer.
std::unique_ptr<unsigned char[]> ExactCopy(const unsigned char* data, std::size_t n) {
  // An empty copy still owns one byte, left uninitialised. Nothing is copied then, so data may be
  // null, as the data() of an empty vector can be.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[n == 0 ? 1 : n]);
  if (n > 0) std::copy(data, data + n, copy.get());
  return copy;
}

// Calls Base64Encode with a buffer of exactly the padded length plus the terminator. Five bytes
// give 4 * ((5 + 2) / 3) + 1 = 9: eight characters and a NUL.
std::string Encode(const Bytes& data) {
  // The filler is not NUL, so the terminator check below passes only if the encoder wrote the NUL
  // itself.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\x7f');
  const std::size_t n = Base64Encode(out.data(), data.data(), data.size());
  // The returned length leaves out the terminator, so n is the index of the NUL.
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Encode(ToBytes(plain)), encoded) << plain;
    const std::string text = encoded;
    // The three extra bytes keep out[n] inside the buffer even for the empty text, and the 0xEE
    // fill shows whether the byte after the result was touched.
    Bytes out(text.size() + 3, 0xEE);
    const long n = Base64Decode(out.data(), text.data(), text.size());
    // This has to stop the test: a result of -1 would be used as an iterator offset and an index
    // below.
    ASSERT_EQ(n, static_cast<long>(std::string(plain).size())) << encoded;
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), plain);
    EXPECT_EQ(out[n], 0xEE) << "wrote past the decoded bytes of " << encoded;
    // With a null output the decoder returns the length it would write, which lets a caller size
    // its buffer first.
    EXPECT_EQ(Base64Decode(nullptr, text.data(), text.size()), n) << "measuring run";
  }
}

TEST(Base64, RandomDataMatchesOpenSsl) {
  // Lengths 0 to 69 take each remainder modulo 3 many times, and so zero, one and two padding
  // characters. The longest text has 4 * ((69 + 2) / 3) = 92 characters.
  for (std::size_t n = 0; n < 70; ++n) {
    const Bytes data = talmor::test::oracle::RandomBytes(n);
    const std::string encoded = Encode(data);
    ASSERT_EQ(encoded, talmor::test::oracle::Base64(data)) << n;
    // Two spare bytes leave room for a whole group: one byte encodes to four characters, which
    // stand for up to three bytes. The resize below drops the spare ones before comparing.
    Bytes back(n + 2);
    ASSERT_EQ(Base64Decode(back.data(), encoded.data(), encoded.size()), static_cast<long>(n));
    back.resize(n);
    EXPECT_EQ(back, data);
  }
}

TEST(Base64, CharacterValues) {
  // Padding counts as 0, the same value as 'A', so a caller must tell the two apart by the
  // character. Line breaks give -1 and everything else outside the alphabet -2. Where char is
  // signed, '\x80' is negative, and a table indexed with it directly would be read before its
  // start.
  const std::pair<char, int> cases[] = {{'A', 0},  {'Z', 25},  {'a', 26},  {'z', 51}, {'0', 52}, {'9', 61},
                                        {'+', 62}, {'/', 63},  {'=', 0},   {'\r', -1}, {'\n', -1}, {' ', -2},
                                        {'-', -2}, {'_', -2},  {'\0', -2}, {'\t', -2}, {'\x80', -2}};
  for (const auto& [c, value] : cases) EXPECT_EQ(Base64CharValue(c), value) << static_cast<int>(c);
}

TEST(Base64, MalformedTextIsRefused) {
  // Apart from the first two and the last pair of pad cases, length alone decides nothing:
  // "Zm9v\nA==" is eight characters long, so only the line break can make the decoder refuse it.
  const char* cases[] = {
      "abcde",      // not a multiple of 4
      "Zg=",        // likewise
      "Zm9v\nA==",  // a line break inside
      "Zm 9",       // a blank
      "Zm9-",       // outside the alphabet
      "Z=g=",       // padding inside a group
      "Z===",       // three pads
      "Zg==Zm9v",   // padding before the end
      "=Zm9",
  };
  for (const char* text : cases) {
    Bytes out(16, 0xEE);
    EXPECT_EQ(Base64Decode(out.data(), text, std::string(text).size()), -1) << text;
  }
}

// A self-signed certificate made with OpenSSL, with the given serial (hex) and version.
struct TestCertificate {
  // Both fields come from the same X509 object, so der is exactly what the body of pem must decode
  // to.
  Bytes der;
  std::string pem;
};

// The hex string gives the magnitude of the serial and negative its sign. The version is the
// number stored in the certificate, one less than its name: 2 makes a v3 certificate.
TestCertificate MakeCertificate(const std::string& serialHex, bool negative, long version) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  EXPECT_NE(key, nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), version);
  // A null pointer makes BN_hex2bn allocate the number, which is then freed here after its
  // conversion.
  BIGNUM* bn = nullptr;
  EXPECT_GT(BN_hex2bn(&bn, serialHex.c_str()), 0);
  BN_set_negative(bn, negative ? 1 : 0);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  X509_set_serialNumber(cert.get(), serial);
  // The certificate has taken its own copy of the serial, so this one still belongs to the
  // function.
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  // This pointer refers to the name inside the certificate, so the added entry changes the subject
  // directly and the name must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("serial test"),
                             -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs; the setter copies
  // it.
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // The offset is in seconds from now: valid for one day.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  // The signature covers all fields set above, so signing must come after them and before either
  // encoding is made.
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

  TestCertificate out;
  // Starting from null, i2d_X509 allocates the output itself, and OPENSSL_free has to release it.
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  EXPECT_GT(n, 0);
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* pem = nullptr;
  // This yields a pointer into the BIO's own memory, without a terminator. The text is therefore
  // copied by length, before the BIO is freed on return.
  const long pemLength = BIO_get_mem_data(bio.get(), &pem);
  out.pem.assign(pem, pemLength);
  return out;
}

// The serial as "openssl x509 -serial" prints it for a certificate written to a file.
std::string OpenSslCliSerial(const Bytes& der) {
  // A writable array, because mkstemp replaces the six X characters with the name it picks.
  char path[] = "/tmp/talmor_serial_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, der.data(), der.size()), static_cast<ssize_t>(der.size()));
  // Closed before the command starts, so that openssl opens a finished file by its path.
  close(fd);
  const std::string command = std::string("openssl x509 -inform DER -noout -serial -in ") + path;
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[1024];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
    // pclose waits for the command to end, so the file can be removed afterwards.
    pclose(pipe);
  }
  unlink(path);
  const std::string prefix = "serial=";
  // Searching backwards from position 0 can match only at the very start. If the command gave no
  // output, this check fails and the erase below does nothing.
  EXPECT_EQ(output.rfind(prefix, 0), 0u) << output;
  output.erase(0, prefix.size());
  // Long serials come wrapped with a backslash at each line end; keep only the hex digits.
  std::string digits;
  // The prefix has to be gone by now, since the 'e' and 'a' in "serial" would pass as hex digits.
  // The minus sign is kept for negative serials.
  for (char c : output) {
    if (std::isxdigit(static_cast<unsigned char>(c)) || c == '-') digits.push_back(c);
  }
  return digits;
}

// The INTEGER element's value as the command line prints it: unsigned hex of a positive
// number, without the sign octet DER adds when the top bit is set.
std::string ElementValueHex(const unsigned char* element, long size) {
  std::size_t header = 2;
  // In the long form the low seven bits count the length octets that follow. A 151-octet value
  // starts 02 81 97, which makes the header 2 + 1 = 3 bytes.
  if (element[1] & 0x80) header += element[1] & 0x7F;
  const unsigned char* value = element + header;
  std::size_t n = static_cast<std::size_t>(size) - header;
  // Serial 80 is stored as 02 02 00 80 and loses its leading zero octet here. The n > 1 condition
  // keeps the single 00 that is the whole value of serial zero.
  if (n > 1 && value[0] == 0x00) {
    ++value;
    --n;
  }
  return tokensim::HexCodec::Encode(value, n);
}

struct SerialCase {
  // Borrowed: the strings built in the test must outlive the table.
  const char* hex;
  long version;  // 0: v1 (no [0] element), 2: v3
};

TEST(DerCertSerialNumber, MatchesOpenSslCommandLine) {
  const std::string longSerial(40, '7');                             // 20 octets
  const std::string veryLongSerial = "5A" + std::string(300, 'C');   // long-form length
  const SerialCase cases[] = {
      {"01", 2}, {"7F", 2}, {"80", 2}, {"00", 2}, {"1234ABCD", 0}, {"FF", 0},
      {longSerial.c_str(), 2}, {longSerial.c_str(), 0}, {veryLongSerial.c_str(), 2},
  };
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(std::string(c.hex) + " v" + std::to_string(c.version + 1));
    const TestCertificate cert = MakeCertificate(c.hex, false, c.version);
    const auto input = ExactCopy(cert.der.data(), cert.der.size());
    // A null output with capacity 0 asks only for the size of the whole element, tag and length
    // octets included.
    const long size = DerCertSerialNumber(input.get(), cert.der.size(), nullptr, 0);
    ASSERT_GT(size, 2);
    Bytes element(size);
    // One byte too little gives 0, which sets a short buffer apart from the negative results for
    // bad input.
    EXPECT_EQ(DerCertSerialNumber(input.get(), cert.der.size(), element.data(), size - 1), 0);
    ASSERT_EQ(DerCertSerialNumber(input.get(), cert.der.size(), element.data(), size), size);
    EXPECT_EQ(element[0], 0x02);
    EXPECT_EQ(ElementValueHex(element.data(), size), OpenSslCliSerial(cert.der));
  }
}

TEST(DerCertSerialNumber, NegativeSerialElementIsCopiedWhole) {
  const TestCertificate cert = MakeCertificate("05", true, 2);
  Bytes element(8);
  // Minus five is the single octet FB in two's complement, so the element is 02 01 FB. It comes
  // back as stored, with no sign handling.
  ASSERT_EQ(DerCertSerialNumber(cert.der.data(), cert.der.size(), element.data(), element.size()), 3);
  EXPECT_EQ(tokensim::HexCodec::Encode(element.data(), 3), "0201FB");
  EXPECT_EQ(OpenSslCliSerial(cert.der), "-05");
}

// Tries each prefix of a certificate, once with a one-octet serial and once with 150 octets, whose
// length needs the long form 02 81 96. The outer lengths still declare the full certificate, so a
// prefix must be accepted as soon as it holds the whole serial element.
TEST(DerCertSerialNumber, TruncatedInputNeverReadsPastItsLength) {
  const std::string longSerial = "3C" + std::string(298, '9');
  for (const char* serial : {"2A", longSerial.c_str()}) {
    const TestCertificate cert = MakeCertificate(serial, false, 2);
    const long size = DerCertSerialNumber(cert.der.data(), cert.der.size(), nullptr, 0);
    ASSERT_GT(size, 0);
    // Where the element ends in the full certificate.
    Bytes element(size);
    ASSERT_EQ(DerCertSerialNumber(cert.der.data(), cert.der.size(), element.data(), size), size);
    const std::size_t elementEnd =
        std::search(cert.der.begin(), cert.der.end(), element.begin(), element.end()) - cert.der.begin() + size;
    // The shortest prefix that gave the serial; 0 while none has.
    std::size_t serialEnd = 0;
    for (std::size_t n = 0; n <= cert.der.size(); ++n) {
      const auto input = ExactCopy(cert.der.data(), n);
      Bytes out(size);
      const long got = DerCertSerialNumber(input.get(), n, out.data(), out.size());
      if (n == 0) {
        EXPECT_EQ(got, -2);
      } else if (got != size) {
        EXPECT_EQ(got, -3) << "prefix " << n;
        EXPECT_EQ(serialEnd, 0u) << "a longer prefix failed after a shorter one succeeded: " << n;
      } else if (serialEnd == 0) {
        serialEnd = n;
      }
    }
    // Success must begin exactly where the element ends, neither a byte early nor later.
    EXPECT_EQ(serialEnd, elementEnd);
  }
}

TEST(DerCertSerialNumber, MalformedStructures) {
  struct Case {
    const char* name;
    Bytes der;
    long expected;
  };
  // The results separate three failures: -2 when the outer SEQUENCE tag is absent, -3 for a fault
  // further in, and -1 for the null input below. A positive result is the element's size: in
  // "minimal v3" the reader steps over A0 03 02 01 02 and returns the 3 bytes 02 01 07.
  const Case cases[] = {
      {"not a sequence", {0x31, 0x03, 0x02, 0x01, 0x01}, -2},
      {"tbs not a sequence", {0x30, 0x05, 0x31, 0x03, 0x02, 0x01, 0x01}, -3},
      {"indefinite length", {0x30, 0x80, 0x30, 0x03, 0x02, 0x01, 0x01}, -3},
      {"five length octets", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x07, 0x30, 0x03, 0x02, 0x01, 0x01}, -3},
      {"length octets cut off", {0x30, 0x84, 0x00, 0x00}, -3},
      {"huge declared serial", {0x30, 0x0A, 0x30, 0x08, 0x02, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}, -3},
      {"serial beyond its tbs", {0x30, 0x06, 0x30, 0x02, 0x02, 0x02, 0x01, 0x02}, -3},
      {"no integer after version", {0x30, 0x0A, 0x30, 0x08, 0xA0, 0x03, 0x02, 0x01, 0x02, 0x04, 0x01, 0x01}, -3},
      {"version runs past tbs", {0x30, 0x07, 0x30, 0x05, 0xA0, 0x09, 0x02, 0x01, 0x02}, -3},
      {"minimal v1", {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x07}, 3},
      {"minimal v3", {0x30, 0x0A, 0x30, 0x08, 0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x07}, 3},
  };
  for (const Case& c : cases) {
    const auto input = ExactCopy(c.der.data(), c.der.size());
    unsigned char out[8] = {};
    EXPECT_EQ(DerCertSerialNumber(input.get(), c.der.size(), out, sizeof out), c.expected) << c.name;
  }
  EXPECT_EQ(DerCertSerialNumber(nullptr, 10, nullptr, 0), -1);
}

TEST(PemBodyDecode, CertificatePemGivesItsDer) {
  const TestCertificate cert = MakeCertificate("0102", false, 2);
  // Base64 text is longer than the bytes it stands for, so the PEM's own size is enough capacity.
  Bytes out(cert.pem.size());
  const long n = PemBodyDecode(cert.pem.data(), cert.pem.size(), out.data(), out.size());
  ASSERT_EQ(n, static_cast<long>(cert.der.size()));
  out.resize(n);
  EXPECT_EQ(out, cert.der);

  // CRLF line ends, and the bare body without the frame.
  std::string crlf;
  for (char c : cert.pem) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Bytes out2(crlf.size());
  EXPECT_EQ(PemBodyDecode(crlf.data(), crlf.size(), out2.data(), out2.size()), n);
  // The body runs from after the first line break up to the END marker, so its last line break is
  // still included.
  const std::size_t bodyStart = cert.pem.find('\n') + 1;
  const std::string bare = cert.pem.substr(bodyStart, cert.pem.find("-----END") - bodyStart);
  EXPECT_EQ(PemBodyDecode(bare.data(), bare.size(), out2.data(), out2.size()), n);
  out2.resize(n);
  EXPECT_EQ(out2, cert.der);
}

TEST(PemBodyDecode, CapacityAndMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t capacity;
    long expected;
  };
  // Malformed text gives -1 and a buffer that is too small gives 0. Eight body characters need 8 *
  // 3 / 4 = 6 bytes, so capacity 5 is refused and 6 is filled completely.
  const Case cases[] = {
      {"begin line without a second marker", "-----BEGIN CERTIFICATE\nZm9v\n", 16, -1},
      {"junk before the body", "-----BEGIN X-----\n*Zm9v\n-----END X-----\n", 16, -1},
      {"blank inside the body", "-----BEGIN X-----\nZm9v Zm9v\n-----END X-----\n", 16, -1},
      {"body not a multiple of 4", "-----BEGIN X-----\nZm9vY\n-----END X-----\n", 16, -1},
      {"bare base64 with trailing junk", "Zm9vYmFy\r\n  ", 16, 6},
      {"capacity below three quarters", "-----BEGIN X-----\nZm9vYmFy\n-----END X-----\n", 5, 0},
      {"capacity just enough", "-----BEGIN X-----\nZm9vYmFy\n-----END X-----\n", 6, 6},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", 0, -1},
  };
  for (const Case& c : cases) {
    // The output block has the case's capacity as its size, so writing beyond it is caught. The
    // literal supplies 16 bytes, which is the largest capacity a case may use.
    auto out = ExactCopy(reinterpret_cast<const unsigned char*>("xxxxxxxxxxxxxxxx"), c.capacity);
    // The copy has no terminating NUL, so the decoder has to stop by the length it is given.
    const auto text = ExactCopy(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size());
    EXPECT_EQ(PemBodyDecode(reinterpret_cast<const char*>(text.get()), c.text.size(), out.get(), c.capacity),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(PemBodyDecode(nullptr, 4, nullptr, 0), -1);
}

TEST(SplitArguments, Tokens) {
  struct Case {
    std::string text;
    bool result;
    std::vector<std::string> tokens;
  };
  // Only an empty text gives false; one of blanks alone gives true with no tokens. A quote opens a
  // quoted token only at the start of a token, so mid"dle keeps its quote as an ordinary
  // character.
  const Case cases[] = {
      {"", false, {}},
      {"a \"b c\" d", true, {"a", "b c", "d"}},
      {"  one\t\ttwo  ", true, {"one", "two"}},
      {"   ", true, {}},
      {"\"\" x \"  \" y", true, {"x", "y"}},           // empty and blank quoted tokens dropped
      {"\"unterminated quote", true, {"unterminated quote"}},
      {"\"a\"b", true, {"a", "b"}},                      // a token ends at its closing quote
      {"mid\"dle quoted\"", true, {"mid\"dle", "quoted\""}},
      {"\" lead\"", true, {" lead"}},
  };
  for (const Case& c : cases) {
    // An entry already in the vector shows that tokens are appended and earlier contents stay.
    std::vector<std::string> args = {"kept"};
    EXPECT_EQ(SplitArguments(c.text, args), c.result) << c.text;
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(args, expected) << c.text;
  }
}

TEST(ReverseBytesCounted, ReversesInPlaceAndCountsSwaps) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "a"}, {"ab", "ba"}, {"abcde", "edcba"}, {"abcdefgh", "hgfedcba"}};
  for (const auto& [in, reversed] : cases) {
    Bytes buf = ToBytes(in);
    // Each swap settles two bytes and a middle byte stays put: "abcde" takes 5 / 2 = 2 swaps.
    EXPECT_EQ(ReverseBytesCounted(buf.data(), buf.size()), in.size() / 2) << in;
    EXPECT_EQ(std::string(buf.begin(), buf.end()), reversed);
  }
}

TEST(FindText, FirstOccurrenceAsPointerAndOffset) {
  struct Case {
    const char* text;
    const char* part;
    long offset;
  };
  // The search is case-sensitive, an empty part is found at offset 0, and a null on either side
  // counts as not found.
  const Case cases[] = {
      {"abcabc", "ca", 2}, {"abcabc", "abc", 0}, {"abc", "", 0},     {"abc", "abcd", -1},
      {"abc", "C", -1},    {"", "a", -1},        {nullptr, "a", -1}, {"abc", nullptr, -1},
  };
  for (const Case& c : cases) {
    const char* found = FindText(c.text, c.part);
    EXPECT_EQ(TextOffset(c.text, c.part), c.offset) << (c.text ? c.text : "(null)");
    // The pointer sum is formed only for a found part, so a null text never enters the arithmetic.
    EXPECT_EQ(found, c.offset < 0 ? nullptr : c.text + c.offset);
  }
}

TEST(PasswordStrength, ByClassesAndLength) {
  struct Case {
    std::string text;
    int expected;
  };
  // Grades run from -1 to 1, and many cases come in pairs around a length limit that drops as more
  // classes mix. The step from 0 to 1 lies between 16 and 17 characters for digits with upper
  // case, between 8 and 9 for symbols with digits, and between 4 and 5 for symbols with both
  // letter cases.
  const Case cases[] = {
      {"", -1},
      {"a1!", -1},                    // below 4
      {"12345678", -1},               // digits only
      {"ABCDEFGHIJKLMNOP", -1},       // one letter case, 16
      {"abcdefghijklmnopq", 0},       // one letter case, 17
      {std::string(16, '\x80'), -1},  // no class at all
      {"!@#$%^&*()_+{}|:", 0},        // symbols only, 16
      {"!@#$%^&*()_+{}|:<", 1},       // symbols only, 17
      {"1234567890ABCDEF", 0},        // digits and upper, 16
      {"1234567890ABCDEFG", 1},
      {"abcdefghABCDEFGHI", 1},       // two letter cases, 17
      {"!!!!1111", 0},                // symbols and digits, 8
      {"!!!!11111", 1},               // 9
      {"a a a a a", 1},               // space counts as a symbol, with lower case
      {"!aA!", 0},                    // symbols, upper and lower, 4
      {"!aA!b", 1},                   // 5
      {"1aA2", 1},                    // digits, upper and lower
      {"1!A2", 1},
      {"1!a2", 1},
      {"1!aA", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(PasswordStrength(c.text.data(), c.text.size()), c.expected) << c.text;
  EXPECT_EQ(PasswordStrength(nullptr, 10), -1);
}

}  // namespace
