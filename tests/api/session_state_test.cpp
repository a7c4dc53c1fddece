// The session's own state: the pending-input buffer, the mechanism copy, which
// operations may run side by side, and the DigestInfo buffers.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/CSession.h"
#include "api/DataSlicer.h"
#include "api/MechanismCopy.h"

namespace {

// Counts upwards from first, so a byte that is lost, doubled or moved shows in a comparison.
// Values wrap after 255.
std::vector<unsigned char> Bytes(size_t n, unsigned char first = 0) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
  return v;
}

// Looks at everything unread without consuming it, so a test can check the content and go on. A
// null from peek becomes an empty vector.
std::vector<unsigned char> Unread(const DataSlicer& slicer) {
  const unsigned char* p = slicer.peek(slicer.size(), 0);
  return p == nullptr ? std::vector<unsigned char>() : std::vector<unsigned char>(p, p + slicer.size());
}

// Copies the secret into an ordinary vector, which can be compared with the expected bytes.
std::vector<unsigned char> Plain(const SecretBytes& secret) { return {secret.begin(), secret.end()}; }

}  // namespace

// The length is the largest number of whole blocks that leaves the reserve unread. With 23 bytes,
// block 8 and reserve 8, 15 are free and one block fits; with 24, 16 are free and two fit; with
// 15, only 7 are free and nothing is given.
TEST(DataSlicer, PeekBlocksKeepsTheReserveBehind) {
  struct Case {
    size_t unread, block, reserve;
    bool some;
    size_t len;
  } cases[] = {
      {15, 8, 8, false, 0}, {16, 8, 8, true, 8}, {23, 8, 8, true, 8}, {24, 8, 8, true, 16},
      {7, 8, 0, false, 0},  {8, 8, 0, true, 8},  {15, 8, 0, true, 8}, {0, 8, 0, false, 0},
      {32, 0, 0, false, 0},  // a zero block size takes nothing
  };
  for (const Case& c : cases) {
    DataSlicer slicer;
    const auto data = Bytes(c.unread);
    ASSERT_EQ(slicer.append(data.data(), data.size()), CKR_OK);
    // A start value that no row expects, so that a call which leaves the length unwritten is
    // noticed, also where 0 is due.
    size_t len = 99;
    const unsigned char* p = slicer.peekBlocks(c.block, len, c.reserve);
    EXPECT_EQ(p != nullptr, c.some) << c.unread << "/" << c.block << "/" << c.reserve;
    EXPECT_EQ(len, c.len) << c.unread << "/" << c.block << "/" << c.reserve;
  }
}

TEST(DataSlicer, PeekNeedsTheBytesAndTheReserve) {
  DataSlicer slicer;
  const auto data = Bytes(10);
  ASSERT_EQ(slicer.append(data.data(), data.size()), CKR_OK);
  EXPECT_NE(slicer.peek(10, 0), nullptr);
  // 4 bytes and a reserve of 6 use up the 10 exactly; 5 and 6 ask for 11 and get nothing.
  EXPECT_NE(slicer.peek(4, 6), nullptr);
  EXPECT_EQ(slicer.peek(5, 6), nullptr);
  EXPECT_EQ(slicer.peek(11, 0), nullptr);
  // Added up, 1 and the largest size_t wrap to 0, which would seem to fit.
  EXPECT_EQ(slicer.peek(1, static_cast<size_t>(-1)), nullptr);  // no wrap-around
}

TEST(DataSlicer, GrowsExactlyThenCompactsInPlace) {
  DataSlicer slicer;
  const auto first = Bytes(16);
  ASSERT_EQ(slicer.append(first.data(), first.size()), CKR_OK);
  EXPECT_EQ(slicer.capacity(), 16u);
  slicer.consume(10);
  // Six unread bytes at the end of the storage; ten more fit once they move forward.
  const auto second = Bytes(10, 100);
  ASSERT_EQ(slicer.append(second.data(), second.size()), CKR_OK);
  EXPECT_EQ(slicer.capacity(), 16u);
  // Bytes 10 to 15 of the first input must come out ahead of 100 to 109, which shows that the move
  // forward kept the unread part whole and in order.
  std::vector<unsigned char> expected(first.begin() + 10, first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(Unread(slicer), expected);
  // One byte more than fits: new storage of exactly what is needed.
  const unsigned char extra = 0xEE;
  ASSERT_EQ(slicer.append(&extra, 1), CKR_OK);
  EXPECT_EQ(slicer.capacity(), 17u);
  expected.push_back(extra);
  EXPECT_EQ(Unread(slicer), expected);
}

TEST(DataSlicer, ConsumeSwapAndClear) {
  DataSlicer a;
  DataSlicer b;
  const auto data = Bytes(12);
  ASSERT_EQ(a.append(data.data(), data.size()), CKR_OK);
  a.consume(4);
  // The read position travels with the storage: b then starts at byte 4 of the data.
  a.swap(b);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(Unread(b), std::vector<unsigned char>(data.begin() + 4, data.end()));
  b.consume(100);  // more than is there empties it, nothing else
  EXPECT_EQ(b.size(), 0u);
  // Unlike consuming, clearing gives up the storage as well, hence the capacity of 0.
  b.clear();
  EXPECT_EQ(b.capacity(), 0u);
  // Null is fine for an empty append; with a length it is refused and the size stays as it was.
  EXPECT_EQ(b.append(nullptr, 0), CKR_OK);
  EXPECT_EQ(b.append(nullptr, 3), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(b.size(), 0u);
}

TEST(MechanismCopy, OwnsItsParameter) {
  unsigned char iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  CK_MECHANISM mechanism{CKM_AES_CBC, iv, sizeof iv};
  MechanismCopy copy;
  ASSERT_EQ(copy.Assign(&mechanism), CKR_OK);
  std::memset(iv, 0xFF, sizeof iv);  // the caller's buffer changes; the copy does not
  ASSERT_NE(copy.Parameter(), nullptr);
  EXPECT_EQ(copy.Type(), CKM_AES_CBC);
  EXPECT_EQ(copy.Length(), 16u);
  EXPECT_EQ(copy.Parameter()[15], 15);

  MechanismCopy other;
  ASSERT_EQ(other.Assign(copy), CKR_OK);
  // Different addresses with equal bytes: each copy owns its parameter, and neither depends on the
  // other's lifetime.
  EXPECT_NE(other.Parameter(), copy.Parameter());
  EXPECT_EQ(std::memcmp(other.Parameter(), copy.Parameter(), 16), 0);

  CK_MECHANISM bare{CKM_SHA256, nullptr, 0};
  // Assigning over a copy that holds a parameter must drop it, or the new mechanism would carry
  // the old IV.
  ASSERT_EQ(other.Assign(&bare), CKR_OK);
  EXPECT_EQ(other.Parameter(), nullptr);
  EXPECT_EQ(other.Length(), 0u);

  other.Swap(copy);
  EXPECT_EQ(copy.Type(), CKM_SHA256);
  EXPECT_EQ(other.Type(), CKM_AES_CBC);

  // The cast picks the overload for a mechanism pointer. Null is accepted and resets the copy to
  // type 0.
  ASSERT_EQ(other.Assign(static_cast<const CK_MECHANISM*>(nullptr)), CKR_OK);
  EXPECT_EQ(other.Type(), 0u);
}

// A refused Assign changes nothing: type, length and bytes are still those of the earlier
// mechanism, so the parameter has to be checked before the old copy is given up.
TEST(MechanismCopy, ParameterLengthWithoutParameterKeepsTheOldCopy) {
  unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CK_MECHANISM good{CKM_DES_CBC, iv, sizeof iv};
  CK_MECHANISM broken{CKM_AES_CBC, nullptr, 16};
  MechanismCopy copy;
  ASSERT_EQ(copy.Assign(&good), CKR_OK);
  EXPECT_EQ(copy.Assign(&broken), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(copy.Type(), CKM_DES_CBC);
  EXPECT_EQ(copy.Length(), 8u);
  EXPECT_EQ(copy.Parameter()[7], 8);
}

// What may start depends on the whole set of running operations, not on each one alone: a
// signature is refused beside a digest, but passes when an encryption runs as well. Decryption
// passes beside a digest or a verification and is refused beside a signature.
TEST(SessionOperations, AdmissionTable) {
  using S = CSession;
  struct Case {
    const char* name;
    CK_ULONG running;
    CK_ULONG starting;
    CK_RV expected;
  } cases[] = {
      {"anything starts on an idle session", 0, S::OP_SIGN, CKR_OK},
      {"decrypt beside digest", S::OP_DIGEST, S::OP_DECRYPT, CKR_OK},
      {"decrypt beside verify", S::OP_VERIFY, S::OP_DECRYPT, CKR_OK},
      {"decrypt beside sign", S::OP_SIGN, S::OP_DECRYPT, CKR_OPERATION_ACTIVE},
      {"digest beside sign", S::OP_SIGN, S::OP_DIGEST, CKR_OPERATION_ACTIVE},
      {"digest beside encrypt", S::OP_ENCRYPT, S::OP_DIGEST, CKR_OK},
      {"sign beside encrypt and digest", S::OP_ENCRYPT | S::OP_DIGEST, S::OP_SIGN, CKR_OK},
      {"sign beside digest alone", S::OP_DIGEST, S::OP_SIGN, CKR_OPERATION_ACTIVE},
      {"encrypt beside anything", S::OP_SIGN | S::OP_VERIFY | S::OP_FIND, S::OP_ENCRYPT, CKR_OK},
      {"encrypt restarts encrypt", S::OP_ENCRYPT, S::OP_ENCRYPT, CKR_OK},
      {"verify beside decrypt", S::OP_DECRYPT, S::OP_VERIFY, CKR_OK},
      {"verify beside sign", S::OP_SIGN, S::OP_VERIFY, CKR_OPERATION_ACTIVE},
      {"find beside digest", S::OP_DIGEST, S::OP_FIND, CKR_OPERATION_ACTIVE},
      {"find beside operation data", S::OP_DATA | S::OP_SIGN, S::OP_FIND, CKR_OK},
  };
  for (const Case& c : cases) {
    CSession session(1);
    // Sets the bits without asking for admission, so a row can begin from any combination.
    session.BeginOperation(c.running);
    EXPECT_EQ(session.AdmitOperation(c.starting), c.expected) << c.name;
    // Admission only answers; marking the operation as running is left to BeginOperation.
    EXPECT_EQ(session.GetActiveOperations(), c.running) << c.name << ": admission changed the state";
  }
}

// The buffer holds the DER prefix of a DigestInfo with room for the hash right behind it. For
// SHA-256 that is 19 bytes of prefix and 32 of hash, 51 in all.
TEST(SessionOperations, DigestInfoBuffersMatchOpenSsl) {
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    int nid;
  } cases[] = {
      {CKM_MD5_RSA_PKCS, NID_md5},       {CKM_SHA1_RSA_PKCS, NID_sha1},     {CKM_SHA224_RSA_PKCS, NID_sha224},
      {CKM_SHA256_RSA_PKCS, NID_sha256}, {CKM_SHA384_RSA_PKCS, NID_sha384}, {CKM_SHA512_RSA_PKCS, NID_sha512},
  };
  CSession session(1);
  for (const Case& c : cases) {
    CK_ULONG prefix = 0;
    CK_ULONG length = 0;
    unsigned char* buffer = session.DigestInfoBuffer(c.mechanism, &prefix, &length);
    ASSERT_NE(buffer, nullptr) << c.mechanism;
    const EVP_MD* md = EVP_get_digestbynid(c.nid);
    const CK_ULONG hashLength = static_cast<CK_ULONG>(EVP_MD_get_size(md));
    EXPECT_EQ(length, prefix + hashLength);
    // OpenSSL's own DER encoding of a DigestInfo over an all-0xAB hash.
    std::vector<unsigned char> hash(hashLength, 0xAB);
    // The hash is written straight into the session's buffer, as the prefix length marks where it
    // belongs.
    std::memcpy(buffer + prefix, hash.data(), hash.size());
    X509_SIG* sig = X509_SIG_new();
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    // Both pointers lead into sig, which keeps ownership; they are not freed on their own.
    X509_SIG_getm(sig, &algorithm, &digest);
    // The explicit NULL parameter is part of the encoding; leaving it out would give different
    // bytes.
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(c.nid), V_ASN1_NULL, nullptr);
    ASN1_OCTET_STRING_set(digest, hash.data(), static_cast<int>(hash.size()));
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d allocates the output itself, so der has to be released
    // with OPENSSL_free.
    const int derLength = i2d_X509_SIG(sig, &der);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + length), std::vector<unsigned char>(der, der + derLength))
        << c.mechanism;
    OPENSSL_free(der);
    X509_SIG_free(sig);
  }
  // Also shows that both output pointers may be null. CKM_RSA_PKCS names no hash, so there is no
  // prefix to give and the answer is null.
  EXPECT_NE(session.DigestInfoBuffer(CKM_MD2_RSA_PKCS, nullptr, nullptr), nullptr);
  EXPECT_EQ(session.DigestInfoBuffer(CKM_RSA_PKCS, nullptr, nullptr), nullptr);
}

TEST(SessionOperations, HandlesAreTheAddressMasked) {
  CSession a(1);
  CSession b(1);
  // XOR with a constant is one-to-one, so two sessions alive at once have different handles, and
  // the same XOR turns a handle back into its address.
  EXPECT_EQ(MakeSessionHandle(&a), static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(&a)) ^ 0x2A99AE01UL);
  EXPECT_NE(MakeSessionHandle(&a), MakeSessionHandle(&b));
  EXPECT_NE(MakeSessionHandle(&a), 0u);
}

// New data is refused as long as a decryption or a signature runs, whatever else runs beside it.
// Other operations do not hinder it, and earlier data is simply replaced.
TEST(SessionOperations, OperationDataWaitsForDecryptionAndSigning) {
  using S = CSession;
  const std::vector<unsigned char> first = {'6', '2', '2', '2', ' ', '0', '2', '1', '0'};
  struct Case {
    const char* name;
    CK_ULONG running;
    CK_RV expected;
  } cases[] = {
      {"an idle session", 0, CKR_OK},
      {"beside a digest, an encryption and a verification", S::OP_DIGEST | S::OP_ENCRYPT | S::OP_VERIFY, CKR_OK},
      {"beside a find", S::OP_FIND, CKR_OK},
      {"replacing earlier data", S::OP_DATA, CKR_OK},
      {"while a decryption runs", S::OP_DECRYPT, CKR_OPERATION_ACTIVE},
      {"while a signature runs", S::OP_SIGN | S::OP_DIGEST, CKR_OPERATION_ACTIVE},
      {"while a signature runs beside earlier data", S::OP_SIGN | S::OP_DATA, CKR_OPERATION_ACTIVE},
  };
  for (const Case& c : cases) {
    CSession session(1);
    session.BeginOperation(c.running);
    std::vector<unsigned char> data = Bytes(40, 0x30);
    EXPECT_EQ(session.SetOperationData(data.data(), data.size()), c.expected) << c.name;
    if (c.expected == CKR_OK) {
      data[0] = 0;  // the session holds a copy
      EXPECT_EQ(Plain(session.GetOperationData()), Bytes(40, 0x30)) << c.name;
      // The data adds its own bit and leaves those of the running operations alone.
      EXPECT_EQ(session.GetActiveOperations(), c.running | S::OP_DATA) << c.name;
    } else {
      // Empty even in the row with OP_DATA, because BeginOperation set only the bit and no data
      // was ever stored.
      EXPECT_TRUE(session.GetOperationData().empty()) << c.name;
      EXPECT_EQ(session.GetActiveOperations(), c.running) << c.name;
    }
  }

  CSession session(1);
  ASSERT_EQ(session.SetOperationData(first.data(), first.size()), CKR_OK);
  session.BeginOperation(S::OP_DECRYPT);
  // Clearing counts as a change too and has to wait for the decryption to end.
  EXPECT_EQ(session.SetOperationData(nullptr, 0), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(Plain(session.GetOperationData()), first) << "refused data leaves the old";
  session.EndOperation(S::OP_DECRYPT);
  // Null with a length is an error; null with length 0, as in the next call, removes the data.
  EXPECT_EQ(session.SetOperationData(nullptr, 5), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(session.SetOperationData(nullptr, 0), CKR_OK);
  EXPECT_TRUE(session.GetOperationData().empty());
  EXPECT_EQ(session.GetActiveOperations(), S::OP_DATA) << "the mark stays for the session's life";
}

// A new session starts as read-only and public, and SetSessionState stores the state it is given.
// ReservedOperation answers CKR_OK and touches neither the running operations, nor the stored
// state, nor the caller's buffer, whose last byte is checked.
TEST(SessionOperations, StoredStateAndTheReservedOperation) {
  CSession session(1);
  EXPECT_EQ(session.GetStoredState(), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(session.SetSessionState(CKS_RW_SO_FUNCTIONS), CKR_OK);
  EXPECT_EQ(session.GetStoredState(), CKS_RW_SO_FUNCTIONS);

  session.BeginOperation(CSession::OP_DIGEST);
  unsigned char buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(session.ReservedOperation(7, buffer, sizeof buffer, nullptr), CKR_OK);
  EXPECT_EQ(session.GetActiveOperations(), CSession::OP_DIGEST);
  EXPECT_EQ(session.GetStoredState(), CKS_RW_SO_FUNCTIONS);
  EXPECT_EQ(buffer[7], 8);
}
