// The software cipher engines behind the DES, 3DES and AES keys, against OpenSSL: chains
// across calls, in-place work, what they refuse, keys that change their value, and key
// schedules that OpenSSL hands back wiped.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "crypto/CCipherObj.h"
#include "objects/C3DESKeyObj.h"
#include "objects/CAESKeyObj.h"
#include "objects/CDESKeyObj.h"
#include "objects/ObjectTestSupport.h"

using namespace objtest;

namespace {

using Algorithm = CCipherObj::Algorithm;
using Mode = CCipherObj::Mode;

struct Engine {
  const char* name;
  Algorithm algorithm;
  size_t keyLength;
  const char* ecb;  // OpenSSL's names, the oracle's
  const char* cbc;
};

const Engine kEngines[] = {
    {"DES", Algorithm::kDes, 8, "DES-ECB", "DES-CBC"},
    {"3DES", Algorithm::kDes3, 24, "DES-EDE3-ECB", "DES-EDE3-CBC"},
    {"AES-128", Algorithm::kAes, 16, "AES-128-ECB", "AES-128-CBC"},
    {"AES-192", Algorithm::kAes, 24, "AES-192-ECB", "AES-192-CBC"},
    {"AES-256", Algorithm::kAes, 32, "AES-256-ECB", "AES-256-CBC"},
};

Bytes Pattern(size_t n, unsigned char seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(seed + 13 * i + (i >> 4));
  return out;
}

Bytes Block(const Bytes& data, size_t blockSize, size_t index) {
  return Bytes(data.begin() + static_cast<long>(index * blockSize),
               data.begin() + static_cast<long>((index + 1) * blockSize));
}

}  // namespace

TEST(CipherObjects, EveryEngineAgreesWithOpenSslAcrossCallsAndInPlace) {
  for (const Engine& e : kEngines) {
    for (Mode mode : {Mode::kEcb, Mode::kCbc}) {
      const bool cbc = mode == Mode::kCbc;
      SCOPED_TRACE(std::string(e.name) + (cbc ? " CBC" : " ECB"));
      const Bytes key = Pattern(e.keyLength, 0x21);
      std::unique_ptr<CCipherObj> engine = CCipherObj::Create(e.algorithm, key.data(), key.size());
      ASSERT_NE(engine, nullptr);
      const size_t block = engine->GetBlockSize();
      const Bytes iv = cbc ? Pattern(block, 0x70) : Bytes{};
      const Bytes plain = Pattern(6 * block, 0x03);
      const Bytes expected = oracle::Cipher(cbc ? e.cbc : e.ecb, key, iv, plain, true);

      // Encryption apart in two calls that chain through the IV.
      Bytes out(plain.size());
      Bytes chain = cbc ? iv : Bytes(block);
      ASSERT_EQ(engine->Crypt(mode, true, plain.data(), out.data(), 2 * block, chain.data()), CKR_OK);
      if (cbc) EXPECT_EQ(chain, Block(out, block, 1)) << "the IV holds the last ciphertext block";
      ASSERT_EQ(engine->Crypt(mode, true, plain.data() + 2 * block, out.data() + 2 * block, 4 * block, chain.data()),
                CKR_OK);
      EXPECT_EQ(out, expected);

      // Decryption in place, again in two calls: the chain must come from the ciphertext
      // that the call itself overwrites.
      Bytes work = expected;
      chain = cbc ? iv : Bytes(block);
      ASSERT_EQ(engine->Crypt(mode, false, work.data(), work.data(), 3 * block, chain.data()), CKR_OK);
      if (cbc) EXPECT_EQ(chain, Block(expected, block, 2));
      ASSERT_EQ(engine->Crypt(mode, false, work.data() + 3 * block, work.data() + 3 * block, 3 * block, chain.data()),
                CKR_OK);
      EXPECT_EQ(work, plain);

      // The same engine with another IV starts a new chain, not the old one.
      if (cbc) {
        const Bytes otherIv = Pattern(block, 0x99);
        chain = otherIv;
        ASSERT_EQ(engine->Crypt(mode, true, plain.data(), out.data(), plain.size(), chain.data()), CKR_OK);
        EXPECT_EQ(out, oracle::Cipher(e.cbc, key, otherIv, plain, true));
        chain = otherIv;
        ASSERT_EQ(engine->Crypt(mode, false, out.data(), work.data(), out.size(), chain.data()), CKR_OK);
        EXPECT_EQ(work, plain);
      }
    }
  }
}

TEST(CipherObjects, RefusalsTouchNothing) {
  struct BadKey {
    Algorithm algorithm;
    size_t length;
  };
  for (const BadKey& k : {BadKey{Algorithm::kDes, 7}, BadKey{Algorithm::kDes, 16}, BadKey{Algorithm::kDes3, 16},
                          BadKey{Algorithm::kDes3, 32}, BadKey{Algorithm::kAes, 8}, BadKey{Algorithm::kAes, 20},
                          BadKey{Algorithm::kAes, 0}}) {
    const Bytes key(k.length == 0 ? 1 : k.length, 0x5C);
    EXPECT_EQ(CCipherObj::Create(k.algorithm, key.data(), k.length), nullptr) << k.length << " bytes";
  }

  for (const Engine& e : kEngines) {
    SCOPED_TRACE(e.name);
    const Bytes key = Pattern(e.keyLength, 0x42);
    std::unique_ptr<CCipherObj> engine = CCipherObj::Create(e.algorithm, key.data(), key.size());
    ASSERT_NE(engine, nullptr);
    const size_t block = engine->GetBlockSize();
    const Bytes plain = Pattern(2 * block, 1);
    const Bytes iv = Pattern(block, 2);
    for (Mode mode : {Mode::kEcb, Mode::kCbc}) {
      Bytes out(2 * block, 0xEE);
      Bytes chain = iv;
      EXPECT_EQ(engine->Crypt(mode, true, plain.data(), out.data(), block + 1, chain.data()), CKR_DATA_LEN_RANGE);
      EXPECT_EQ(engine->Crypt(mode, true, plain.data(), out.data(), 0, chain.data()), CKR_OK);
      EXPECT_EQ(out, Bytes(2 * block, 0xEE));
      EXPECT_EQ(chain, iv);
    }
    Bytes out(block);
    EXPECT_EQ(engine->Crypt(Mode::kCbc, true, plain.data(), out.data(), block, nullptr), CKR_ARGUMENTS_BAD);

    EXPECT_TRUE(engine->HasKey(e.algorithm, key.data(), key.size()));
    Bytes other = key;
    other.back() ^= 1;
    EXPECT_FALSE(engine->HasKey(e.algorithm, other.data(), other.size()));
    EXPECT_FALSE(
        engine->HasKey(e.algorithm == Algorithm::kAes ? Algorithm::kDes3 : Algorithm::kAes, key.data(), key.size()));
  }
}

TEST(CipherObjects, KeysCipherWithTheValueOfTheirLatestCryptInit) {
  // Key objects keep their engine while CKA_VALUE stays: a changed value must reach the
  // next CryptInit, also at the same length.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CSecretKeyObj>()> make;
    CK_MECHANISM_TYPE mechanism;
    const char* openssl;
    size_t keyLength;
    size_t block;
  };
  const Case cases[] = {
      {"DES", [] { return std::make_unique<CDESKeyObj>(1); }, CKM_DES_ECB, "DES-ECB", 8, 8},
      {"3DES", [] { return std::make_unique<C3DESKeyObj>(1); }, CKM_DES3_ECB, "DES-EDE3-ECB", 24, 8},
      {"AES", [] { return std::make_unique<CAESKeyObj>(1); }, CKM_AES_ECB, "AES-256-ECB", 32, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CSecretKeyObj> key = c.make();
    ASSERT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
    const Bytes plain = Pattern(2 * c.block, 9);
    CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
    for (unsigned char seed : {0x10, 0x11, 0x10}) {
      const Bytes value = Pattern(c.keyLength, seed);
      ASSERT_EQ(key->SetAttribute(CKA_VALUE, value.data(), value.size()), CKR_OK);
      ASSERT_EQ(key->CryptInit(&mechanism), CKR_OK);
      Bytes out(plain.size());
      ASSERT_EQ(key->Crypt(c.mechanism, true, plain.data(), out.data(), out.size(), nullptr), CKR_OK);
      EXPECT_EQ(out, oracle::Cipher(c.openssl, value, {}, plain, true)) << "value seed " << int(seed);
    }
  }
}

namespace {

// OpenSSL's allocations seen through its memory hooks: the blocks alive, and whether a
// block handed back still held the needle.
struct Heap {
  std::unordered_map<void*, size_t> live;
  Bytes needle;
  bool needleFreed = false;
};
Heap* heap = nullptr;

bool Holds(const void* block, size_t size, const Bytes& needle) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  return std::search(bytes, bytes + size, needle.begin(), needle.end()) != bytes + size;
}

void* HookMalloc(size_t size, const char*, int) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) heap->live[block] = size;
  return block;
}

void HookFree(void* block, const char*, int) {
  if (block == nullptr) return;
  auto found = heap->live.find(block);
  if (found != heap->live.end()) {
    if (Holds(block, found->second, heap->needle)) heap->needleFreed = true;
    heap->live.erase(found);
  }
  std::free(block);
}

void* HookRealloc(void* block, size_t size, const char* file, int line) {
  void* grown = HookMalloc(size, file, line);
  if (grown != nullptr && block != nullptr) {
    std::memcpy(grown, block, std::min(size, heap->live[block]));
    HookFree(block, file, line);
  }
  return grown;
}

bool SomeLiveBlockHolds(const Bytes& needle) {
  for (const auto& [block, size] : heap->live) {
    if (Holds(block, size, needle)) return true;
  }
  return false;
}

// Runs in a process of its own, whose first use of OpenSSL this is: keys an AES key's
// contexts for both modes and directions, replaces its value, destroys it, and exits 0
// when the key bytes were in OpenSSL's memory while keyed and in no block it freed.
[[noreturn]] void KeyAesContextsThenFreeThem() {
  heap = new Heap;
  if (CRYPTO_set_mem_functions(HookMalloc, HookRealloc, HookFree) != 1) {
    std::fprintf(stderr, "OpenSSL allocated before the hooks\n");
    std::exit(2);
  }
  const Bytes value = Pattern(32, 0xC5);
  // The first round key of an AES schedule is the key itself.
  heap->needle.assign(value.begin(), value.begin() + 16);
  auto key = std::make_unique<CAESKeyObj>(1);
  key->ApplyDefaultTemplate();
  key->SetAttribute(CKA_VALUE, value.data(), value.size());
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  Bytes data(64, 0x11), iv(16, 0x22);
  for (CK_MECHANISM_TYPE mechanism : {CKM_AES_ECB, CKM_AES_CBC}) {
    for (bool encrypt : {true, false}) {
      key->CryptInit(&ecb);
      key->Crypt(mechanism, encrypt, data.data(), data.data(), data.size(), iv.data());
    }
  }
  if (!SomeLiveBlockHolds(heap->needle)) {
    std::fprintf(stderr, "the keyed contexts do not show the key: nothing to check\n");
    std::exit(3);
  }
  const Bytes other = Pattern(32, 0x3A);
  key->SetAttribute(CKA_VALUE, other.data(), other.size());
  key->CryptInit(&ecb);  // a new engine: the old one's contexts go
  key.reset();
  if (heap->needleFreed || SomeLiveBlockHolds(heap->needle)) {
    std::fprintf(stderr, "a key schedule was left in memory\n");
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace

TEST(CipherObjectsDeathTest, OpenSslContextsAreHandedBackWiped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(KeyAesContextsThenFreeThem(), ::testing::ExitedWithCode(0), "");
}
