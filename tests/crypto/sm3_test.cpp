/*
 * Compares the SM3 routines with OpenSSL's SM3 and with fixed digests. Messages pass through one
 * context by way of Sm3Init, any number of Sm3Update calls and Sm3Final, cut into pieces of
 * varying size to stress the buffering between calls. The shortened 192-bit and 160-bit outputs
 * have no OpenSSL counterpart here, so their expected values are folded from the words of the full
 * digest.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto/Sm3.h"
#include "support/OpenSslOracle.h"

namespace {

using talmor::test::oracle::Bytes;
using talmor::test::oracle::Hex;
using talmor::test::oracle::RandomBytes;

Bytes FromText(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The oracle: OpenSSL's SM3.
Bytes OpenSslSm3(const Bytes& message) { return talmor::test::oracle::Digest(EVP_sm3(), message); }

// The piece size must be above zero, or the loop would not advance. The output starts as 32 bytes
// of AA, so a shorter digest leaves a tail that shows where writing stopped.
Bytes Sm3InPieces(const Bytes& message, size_t piece, int outputBits = 256) {
  Sm3Context ctx;
  Sm3Init(&ctx, outputBits);
  for (size_t off = 0; off < message.size(); off += piece) {
    Sm3Update(&ctx, message.data() + off, std::min(piece, message.size() - off));
  }
  // An empty update with a null pointer must leave the context as it was.
  Sm3Update(&ctx, nullptr, 0);
  Bytes out(32, 0xAA);
  Sm3Final(&ctx, out.data());
  return out;
}


TEST(Sm3, StandardExamples) {
  std::string abcd16;
  // Sixteen times four bytes fill one 64-byte block exactly, so the padding has to go into a block
  // of its own.
  for (int i = 0; i < 16; ++i) abcd16 += "abcd";
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
  };
  for (const auto& c : cases) {
    const Bytes message = FromText(c.message);
    EXPECT_EQ(Sm3InPieces(message, message.size()), Hex(c.digest));
    EXPECT_EQ(OpenSslSm3(message), Hex(c.digest));
  }
}

TEST(Sm3, PiecesAndLengthsAgreeWithOpenSsl) {
  // 55 and 56 bytes straddle the one- and two-block finals; 64 and 65 the block edge.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u, 1000u}) {
    // 119 and 120 repeat the padding edge one block later: 119 + 1 + 8 = 128 bytes still fit two
    // blocks, while 120 need a third.
    const Bytes message = RandomBytes(len);
    const Bytes expected = OpenSslSm3(message);
    for (size_t piece : {1u, 63u, 64u, 65u, 1000u}) {
      EXPECT_EQ(Sm3InPieces(message, piece), expected) << "length " << len << " in pieces of " << piece;
    }
  }
}

TEST(Sm3, OutputSizeFoldsTheFinalState) {
  const Bytes message = FromText("fold me");
  const Bytes full = OpenSslSm3(message);
  // Reads word i of the digest, high byte first. The full digest is the final state written out,
  // so its eight words are enough to rebuild the folds.
  auto v = [&](int i) {
    return (uint32_t{full[4 * i]} << 24) | (uint32_t{full[4 * i + 1]} << 16) | (uint32_t{full[4 * i + 2]} << 8) |
           uint32_t{full[4 * i + 3]};
  };
  auto words = [](std::initializer_list<uint32_t> ws) {
    Bytes out;
    for (uint32_t w : ws) {
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(w >> s));
    }
    return out;
  };

  const Bytes f192 = words({v(0) ^ v(1) ^ v(4), v(1) ^ v(5), v(2) ^ v(6), v(3) ^ v(7), v(2) ^ v(5), v(3) ^ v(6)});
  // The shorter fold is no prefix of the longer: its second word also takes in v(2).
  const Bytes f160 = words({v(0) ^ v(1) ^ v(4), v(1) ^ v(2) ^ v(5), v(2) ^ v(6), v(3) ^ v(7), v(3) ^ v(6)});

  Bytes out192 = Sm3InPieces(message, 3, 192);
  EXPECT_EQ(Bytes(out192.begin(), out192.begin() + 24), f192);
  EXPECT_EQ(out192[24], 0xAA) << "192 bits write 24 bytes";
  Bytes out160 = Sm3InPieces(message, 3, 160);
  EXPECT_EQ(Bytes(out160.begin(), out160.begin() + 20), f160);
  EXPECT_EQ(out160[20], 0xAA) << "160 bits write 20 bytes";
  // A size other than 160 or 192, here 0, 128 and 255, gives the full 32-byte digest.
  for (int bits : {0, 128, 255}) EXPECT_EQ(Sm3InPieces(message, 3, bits), full) << bits;
}

}  // namespace
