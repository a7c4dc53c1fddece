// Encryption and decryption engines of a session on software keys: every cipher against
// OpenSSL, single-part against multi-part, the IV and the pending input across calls,
// and how the operation ends.

#include "api/crypto_fixture.h"

namespace cryptotest {
namespace {

// Checks a session's encryption and decryption against OpenSSL's results and against exact return
// codes. The rows of a cipher table drive one test through single-part and multi-part calls; the
// later tests set up their own keys for short buffers, padding, refusals, RSA, SM2 and interleaved
// operations. Each operation follows the PKCS#11 order: an Init call names mechanism and key, then
// comes either one single-part call or Updates closed by a Final. Between those calls the session
// holds the chaining value and the bytes of an unfinished block, and much of the testing is about
// that state surviving, staying separate or ending at the right moment.
struct CipherCase {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  const char* openssl;
  int keyKind;  // 0 DES, 1 3DES, 2 AES, 3 RC2, 4 RC4
  size_t keyLength;
  // With 0 the IV is empty and the mechanism gets no parameter, except for RC2, whose parameter
  // also carries the effective bits and is needed even in ECB.
  size_t ivLength;
  // Besides choosing OpenSSL's padding, false limits a block cipher to lengths of whole blocks.
  bool padded;
  // Effective key bits, separate from keyLength: the rc2-ecb row has a 16-byte key cut down to 64
  // bits. It goes both into the mechanism parameter and to OpenSSL, which must agree; 0 for the
  // other ciphers.
  CK_ULONG rc2Bits;
};

// AES spreads its key sizes of 16, 24 and 32 bytes over ECB, CBC and padded CBC, so a fault in one
// size shows up in one row only. RC2 does the same with 64, 128 and 40 effective bits.
const CipherCase kCiphers[] = {
    {"des-ecb", CKM_DES_ECB, "DES-ECB", 0, 8, 0, false, 0},
    {"des-cbc", CKM_DES_CBC, "DES-CBC", 0, 8, 8, false, 0},
    {"des-cbc-pad", CKM_DES_CBC_PAD, "DES-CBC", 0, 8, 8, true, 0},
    {"3des-ecb", CKM_DES3_ECB, "DES-EDE3-ECB", 1, 24, 0, false, 0},
    {"3des-cbc", CKM_DES3_CBC, "DES-EDE3-CBC", 1, 24, 8, false, 0},
    {"3des-cbc-pad", CKM_DES3_CBC_PAD, "DES-EDE3-CBC", 1, 24, 8, true, 0},
    {"aes128-ecb", CKM_AES_ECB, "AES-128-ECB", 2, 16, 0, false, 0},
    {"aes192-cbc", CKM_AES_CBC, "AES-192-CBC", 2, 24, 16, false, 0},
    {"aes256-cbc-pad", CKM_AES_CBC_PAD, "AES-256-CBC", 2, 32, 16, true, 0},
    {"rc2-ecb", CKM_RC2_ECB, "RC2-ECB", 3, 16, 0, false, 64},
    {"rc2-cbc", CKM_RC2_CBC, "RC2-CBC", 3, 16, 8, false, 128},
    {"rc2-cbc-pad", CKM_RC2_CBC_PAD, "RC2-CBC", 3, 10, 8, true, 40},
    {"rc4", CKM_RC4, "RC4", 4, 16, 0, false, 0},
};

class CipherTest : public CryptoTest {
 protected:
  // Registers a new key object of the row's class and returns its handle. A kind outside 0 to 3
  // falls through to RC4, so a new kind of cipher needs a case of its own here.
  CK_OBJECT_HANDLE MakeKey(const CipherCase& c, const Bytes& value) {
    switch (c.keyKind) {
      case 0: return AddSecretKey<CDESKeyObj>(value);
      case 1: return AddSecretKey<C3DESKeyObj>(value);
      case 2: return AddSecretKey<CAESKeyObj>(value);
      case 3: return AddSecretKey<CRC2KeyObj>(value);
      default: return AddSecretKey<CRC4KeyObj>(value);
    }
  }
  // RC2 wraps the bits and the IV into one structure; the other ciphers take the bare IV, which
  // may be empty.
  Bytes Parameter(const CipherCase& c, const Bytes& iv) {
    return c.keyKind == 3 ? Rc2Params(c.rc2Bits, iv) : iv;
  }

  // Update in uneven pieces, then the final call. A single-part call in between would
  // drop the input the updates hold: it is refused and the operation goes on.
  Bytes MultiPart(CSession& session, const Bytes& in, bool encrypt) {
    Bytes out;
    size_t offset = 0;
    // The sizes leave blocks split at changing places: 40 bytes go in as 1, 7, 13, 3 and 16. The
    // last size takes whatever is left, up to 100064 bytes in total. An empty input still makes
    // one Update of length 0 before the loop ends.
    for (size_t piece : {size_t(1), size_t(7), size_t(13), size_t(3), size_t(40), size_t(100000)}) {
      const size_t take = std::min(piece, in.size() - offset);
      // Larger than the whole input plus a block, so a failure here cannot come from a short
      // buffer.
      Bytes chunk(in.size() + 64);
      CK_ULONG len = chunk.size();
      const CK_RV rv = encrypt ? session.EncryptUpdate(in.data() + offset, take, chunk.data(), &len)
                               : session.DecryptUpdate(in.data() + offset, take, chunk.data(), &len);
      // Checks in this helper are the EXPECT kind because it returns a value, and the fatal ASSERT
      // macros work only in functions returning void.
      EXPECT_EQ(rv, CKR_OK);
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(len));
      offset += take;
      // Leaves before the single-part attempt, so that attempt is made only while input is still
      // to come.
      if (offset == in.size()) break;
      CK_ULONG singleLen = chunk.size();
      // The refused call may be handed chunk, as the output of the update has already been copied
      // out of it.
      EXPECT_EQ(encrypt ? session.Encrypt(in.data(), in.size(), chunk.data(), &singleLen)
                        : session.Decrypt(in.data(), in.size(), chunk.data(), &singleLen),
                CKR_OPERATION_ACTIVE);
    }
    // Room for the one block that padding can add or that decryption held back; the largest block
    // here is 16 bytes.
    Bytes last(64);
    CK_ULONG len = last.size();
    EXPECT_EQ(encrypt ? session.EncryptFinal(last.data(), &len) : session.DecryptFinal(last.data(), &len), CKR_OK);
    out.insert(out.end(), last.begin(), last.begin() + static_cast<long>(len));
    return out;
  }
};

TEST_F(CipherTest, EverySoftwareCipherMatchesOpenSslSingleAndMultiPart) {
  slot_.userLoggedIn = true;  // C_Decrypt's login rule is the entry point's; engines need none here
  for (const CipherCase& c : kCiphers) {
    for (size_t length : {size_t(0), size_t(16), size_t(40), size_t(1000)}) {
      // Drops lengths an unpadded block cipher must refuse. 40 and 1000 are multiples of 8 but not
      // of 16, so unpadded AES runs with 0 and 16 only, while DES, 3DES and RC2 run all four
      // lengths. Padded modes and RC4 take any length.
      if (!c.padded && c.keyKind != 4 && length % (c.keyKind == 2 ? 16 : 8) != 0) continue;
      SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(length));
      const Bytes keyValue = Pattern(c.keyLength, 0x31);
      const Bytes iv = Pattern(c.ivLength, 0x90);
      const Bytes plain = Pattern(length, 0x05);
      const Bytes expected =
          oracle::Cipher(c.openssl, keyValue, iv, plain, true, c.padded, static_cast<int>(c.rc2Bits));
      const CK_OBJECT_HANDLE key = MakeKey(c, keyValue);
      // A CK_MECHANISM only points to its parameter, so the bytes need a variable that outlives
      // the Init calls. The same mechanism starts four operations below; each matches only if the
      // module leaves the caller's IV as it was.
      Bytes parameter = Parameter(c, iv);
      CK_MECHANISM mechanism = Mech(c.mechanism, parameter.empty() ? nullptr : &parameter);

      ASSERT_EQ(session_.EncryptInit(&mechanism, key), CKR_OK);
      Bytes single;
      ASSERT_EQ(EncryptAll(session_, plain, &single), CKR_OK);
      EXPECT_EQ(single, expected);
      // A successful single-part call ends the operation by itself, with no Final.
      EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_ENCRYPT, 0UL);

      ASSERT_EQ(session_.EncryptInit(&mechanism, key), CKR_OK);
      EXPECT_EQ(MultiPart(session_, plain, true), expected);

      ASSERT_EQ(session_.DecryptInit(&mechanism, key), CKR_OK);
      Bytes back;
      ASSERT_EQ(DecryptAll(session_, expected, &back), CKR_OK);
      EXPECT_EQ(back, plain);

      ASSERT_EQ(session_.DecryptInit(&mechanism, key), CKR_OK);
      // Only the joined output is compared, because a padded decryption delivers its blocks later
      // than an unpadded one.
      EXPECT_EQ(MultiPart(session_, expected, false), plain);
    }
  }
}

// Splits 48 bytes into 20 and 28 and makes the second Update and the Final fail once for lack of
// room. The retries repeat the same input, so the joined result is right only if the failed calls
// consumed nothing.
TEST_F(CipherTest, TooSmallBufferKeepsTheIvAndThePendingInput) {
  const Bytes keyValue = Pattern(16, 3), iv = Pattern(16, 9), plain = Pattern(48, 1);
  const CK_OBJECT_HANDLE key = AddSecretKey<CAESKeyObj>(keyValue);
  Bytes parameter = iv;
  CK_MECHANISM mechanism = Mech(CKM_AES_CBC_PAD, &parameter);
  ASSERT_EQ(session_.EncryptInit(&mechanism, key), CKR_OK);

  Bytes out(64);
  CK_ULONG len = out.size();
  ASSERT_EQ(session_.EncryptUpdate(plain.data(), 20, out.data(), &len), CKR_OK);  // 16 out, 4 pending
  Bytes produced(out.begin(), out.begin() + static_cast<long>(len));
  len = 15;
  EXPECT_EQ(session_.EncryptUpdate(plain.data() + 20, 28, out.data(), &len), CKR_BUFFER_TOO_SMALL);
  // The 4 pending bytes and the 28 new ones make 32, two whole blocks; the call reports this exact
  // need.
  EXPECT_EQ(len, 32UL);
  len = out.size();
  ASSERT_EQ(session_.EncryptUpdate(plain.data() + 20, 28, out.data(), &len), CKR_OK);
  produced.insert(produced.end(), out.begin(), out.begin() + static_cast<long>(len));
  len = 0;
  // 48 bytes are whole blocks already, so padding adds a full block of 16 and a zero-size buffer
  // cannot do.
  EXPECT_EQ(session_.EncryptFinal(out.data(), &len), CKR_BUFFER_TOO_SMALL);
  len = out.size();
  ASSERT_EQ(session_.EncryptFinal(out.data(), &len), CKR_OK);
  produced.insert(produced.end(), out.begin(), out.begin() + static_cast<long>(len));
  EXPECT_EQ(produced, oracle::Cipher("AES-128-CBC", keyValue, iv, plain, true, true));

  // Single-part decryption told its buffer is short decrypts from the start again.
  ASSERT_EQ(session_.DecryptInit(&mechanism, key), CKR_OK);
  len = 10;
  EXPECT_EQ(session_.Decrypt(produced.data(), produced.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
  // The length reported is that of the plaintext, 48, not the 64 bytes of ciphertext: the padding
  // has to be decrypted before the need is known.
  EXPECT_EQ(len, 48UL);
  len = out.size();
  ASSERT_EQ(session_.Decrypt(produced.data(), produced.size(), out.data(), &len), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), plain);
}

TEST_F(CipherTest, PaddingEdgeCases) {
  const Bytes keyValue = Pattern(16, 3), iv(16, 0);
  const CK_OBJECT_HANDLE key = AddSecretKey<CAESKeyObj>(keyValue);
  Bytes parameter = iv;
  CK_MECHANISM mechanism = Mech(CKM_AES_CBC_PAD, &parameter);
  ASSERT_EQ(session_.EncryptInit(&mechanism, key), CKR_OK);
  Bytes empty;
  ASSERT_EQ(EncryptAll(session_, {}, &empty), CKR_OK);
  EXPECT_EQ(empty, oracle::Cipher("AES-128-CBC", keyValue, iv, {}, true, true));
  // Padding is never left out: an empty message becomes one block made of padding alone.
  EXPECT_EQ(empty.size(), 16UL);

  // Multi-part decryption holds the last block back for the final call.
  const Bytes cipher = oracle::Cipher("AES-128-CBC", keyValue, iv, Pattern(16), true, true);
  ASSERT_EQ(cipher.size(), 32UL);
  ASSERT_EQ(session_.DecryptInit(&mechanism, key), CKR_OK);
  Bytes out(64);
  CK_ULONG len = out.size();
  ASSERT_EQ(session_.DecryptUpdate(cipher.data(), cipher.size(), out.data(), &len), CKR_OK);
  // Two blocks go in and one comes out. The update cannot know whether more input follows, and the
  // last block may hold padding that must not be handed out as data.
  EXPECT_EQ(len, 16UL);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Pattern(16));
  len = out.size();
  ASSERT_EQ(session_.DecryptFinal(out.data(), &len), CKR_OK);
  EXPECT_EQ(len, 0UL);  // the held-back block was all padding

  // A pad byte of 0, above the block size, or pad bytes that disagree: refused, and the
  // failed decryption is over, so a new one may start.
  struct BadPad {
    const char* name;
    size_t offset;
    unsigned char value;
  } bad[] = {{"zero", 15, 0x00}, {"too large", 15, 0x11}, {"inconsistent", 13, 0x07}};
  for (const BadPad& b : bad) {
    SCOPED_TRACE(b.name);
    // Sixteen bytes of 0x04 end in a valid pad of four, and each row spoils one byte. In the last
    // row the final byte still announces four pad bytes, 12 to 15, but byte 13 is 7. The 0x11 row
    // announces 17 bytes, more than a block holds.
    Bytes block(16, 0x04);
    block[b.offset] = b.value;
    if (b.offset != 15) block[15] = 0x04;
    // Encrypted without padding, so the spoilt block is the last one the module sees; OpenSSL's
    // own padding would put a valid block after it.
    const Bytes raw = oracle::Cipher("AES-128-CBC", keyValue, iv, block, true, false);
    ASSERT_EQ(session_.DecryptInit(&mechanism, key), CKR_OK);
    len = out.size();
    EXPECT_EQ(session_.Decrypt(raw.data(), raw.size(), out.data(), &len), CKR_ENCRYPTED_DATA_LEN_RANGE);
    EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_DECRYPT, 0UL);
  }
}

// Feeds 21 bytes to unpadded ECB as 10, 6 and 5. Nothing comes out at 10, one block at 16, and the
// 5 left over cannot be finished.
TEST_F(CipherTest, UnpaddedInputMustBeWholeBlocksAndErrorsEndTheOperation) {
  const CK_OBJECT_HANDLE key = AddSecretKey<CAESKeyObj>(Pattern(16));
  CK_MECHANISM ecb = Mech(CKM_AES_ECB);
  ASSERT_EQ(session_.EncryptInit(&ecb, key), CKR_OK);
  Bytes out(64);
  const Bytes in = Pattern(21);
  CK_ULONG len = out.size();
  ASSERT_EQ(session_.EncryptUpdate(in.data(), 10, out.data(), &len), CKR_OK);
  EXPECT_EQ(len, 0UL);
  len = out.size();
  ASSERT_EQ(session_.EncryptUpdate(in.data() + 10, 6, out.data(), &len), CKR_OK);
  EXPECT_EQ(len, 16UL);
  len = out.size();
  ASSERT_EQ(session_.EncryptUpdate(in.data() + 16, 5, out.data(), &len), CKR_OK);
  len = out.size();
  EXPECT_EQ(session_.EncryptFinal(out.data(), &len), CKR_DATA_LEN_RANGE);
  len = out.size();
  // The failed Final has ended the operation, so a second one finds none, unlike a Final that
  // reports a short buffer and can be repeated.
  EXPECT_EQ(session_.EncryptFinal(out.data(), &len), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(session_.EncryptInit(&ecb, key), CKR_OK);
  len = out.size();
  // The single-part call sees the same rule at once: 17 bytes are one block and one byte too many.
  EXPECT_EQ(session_.Encrypt(in.data(), 17, out.data(), &len), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_ENCRYPT, 0UL);
}

TEST_F(CipherTest, InitRefusals) {
  const CK_OBJECT_HANDLE des = AddSecretKey<CDESKeyObj>(Pattern(8));
  const CK_OBJECT_HANDLE noEncrypt = AddSecretKey<CAESKeyObj>(Pattern(16), {{CKA_ENCRYPT, false}});
  // Encryption stays allowed for this key, so in the row without an IV the missing parameter is
  // the only cause for refusal.
  const CK_OBJECT_HANDLE noDecrypt = AddSecretKey<CAESKeyObj>(Pattern(16), {{CKA_DECRYPT, false}});
  // The mechanisms in the table point to these IVs, so they must live as long as the table.
  Bytes shortIv = Pattern(7), iv8 = Pattern(8), iv16 = Pattern(16);
  struct Case {
    const char* name;
    bool decrypt;
    CK_MECHANISM mechanism;
    CK_OBJECT_HANDLE key;
    CK_RV expected;
  } cases[] = {
      {"unknown handle", false, Mech(CKM_AES_ECB), 0x7777, CKR_OBJECT_HANDLE_INVALID},
      {"DES CBC with a 7-byte IV", false, Mech(CKM_DES_CBC, &shortIv), des, CKR_MECHANISM_PARAM_INVALID},
      {"AES CBC without IV", false, Mech(CKM_AES_CBC), noDecrypt, CKR_MECHANISM_INVALID},
      {"CKA_ENCRYPT false", false, Mech(CKM_AES_CBC, &iv16), noEncrypt, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"CKA_DECRYPT false", true, Mech(CKM_AES_ECB), noDecrypt, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"DES CBC with 8 bytes", false, Mech(CKM_DES_CBC, &iv8), des, CKR_OK},
  };
  // The accepted row comes last because it leaves an encryption active; the refused rows before it
  // must not keep it from starting. A missing IV and an IV of the wrong length give different
  // codes.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decrypt ? session_.DecryptInit(&c.mechanism, c.key) : session_.EncryptInit(&c.mechanism, c.key),
              c.expected);
  }
  // The null mechanism is tried while that encryption is active and is still reported as a bad
  // argument.
  EXPECT_EQ(session_.EncryptInit(nullptr, des), CKR_ARGUMENTS_BAD);
}

TEST_F(CipherTest, KeyOfTheWrongKindOrDestroyedEndsTheOperation) {
  const CK_OBJECT_HANDLE des = AddSecretKey<CDESKeyObj>(Pattern(8));
  const CK_OBJECT_HANDLE aes = AddSecretKey<CAESKeyObj>(Pattern(16));
  Bytes out(64);
  const Bytes in = Pattern(16);
  // A DES key takes any mechanism at init; the cipher call finds it is not an AES key.
  CK_MECHANISM aesEcb = Mech(CKM_AES_ECB);
  ASSERT_EQ(session_.EncryptInit(&aesEcb, des), CKR_OK);
  CK_ULONG len = out.size();
  // The mismatch surfaces only when the cipher runs, so a successful Init does not prove that the
  // key fits the mechanism.
  EXPECT_EQ(session_.Encrypt(in.data(), in.size(), out.data(), &len), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_ENCRYPT, 0UL);

  // The feedback modes have no cipher: they are refused before any data, and a running
  // operation stays.
  ASSERT_EQ(session_.EncryptInit(&aesEcb, aes), CKR_OK);
  for (CK_MECHANISM_TYPE feedback : {CKM_DES_OFB64, CKM_DES_OFB8, CKM_DES_CFB64, CKM_DES_CFB8}) {
    CK_MECHANISM mechanism = Mech(feedback);
    // Each refused Init names the DES key while an AES operation is active. Had it replaced the
    // key or the mechanism, the Encrypt after the loop would not succeed.
    EXPECT_EQ(session_.EncryptInit(&mechanism, des), CKR_MECHANISM_INVALID) << feedback;
  }
  len = out.size();
  EXPECT_EQ(session_.Encrypt(in.data(), in.size(), out.data(), &len), CKR_OK);

  // A key destroyed while the operation runs is not used.
  ASSERT_EQ(session_.EncryptInit(&aesEcb, aes), CKR_OK);
  len = out.size();
  // Half a block stays pending, so the operation is under way when the key goes.
  ASSERT_EQ(session_.EncryptUpdate(in.data(), 8, out.data(), &len), CKR_OK);
  Destroy(aes);
  len = out.size();
  // These 8 bytes would complete the block. The session has to find the key again by its handle
  // instead of going on with one it remembers.
  EXPECT_EQ(session_.EncryptUpdate(in.data(), 8, out.data(), &len), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_ENCRYPT, 0UL);
}

TEST_F(CipherTest, PrivateKeyNeedsALogin) {
  const CK_OBJECT_HANDLE key = AddSecretKey<CAESKeyObj>(Pattern(16), {{CKA_PRIVATE, true}});
  CK_MECHANISM ecb = Mech(CKM_AES_ECB);
  const Bytes in = Pattern(16);
  Bytes out(16);
  // Init accepts a private key without a login; the refusal comes with the data. Code that relies
  // on Init alone to report a missing login would miss it.
  ASSERT_EQ(session_.EncryptInit(&ecb, key), CKR_OK);
  CK_ULONG len = out.size();
  EXPECT_EQ(session_.Encrypt(in.data(), in.size(), out.data(), &len), CKR_USER_NOT_LOGGED_IN);
  slot_.userLoggedIn = true;
  ASSERT_EQ(session_.EncryptInit(&ecb, key), CKR_OK);
  len = out.size();
  EXPECT_EQ(session_.Encrypt(in.data(), in.size(), out.data(), &len), CKR_OK);
}

TEST_F(CipherTest, SessionsOnOneKeyKeepTheirOwnCipherState) {
  // Two operations on one RC2 key with different effective bits, and two on one RC4 key,
  // interleaved: each gives what it would alone.
  const Bytes rc2Value = Pattern(16, 0x44), rc4Value = Pattern(16, 0x55), iv = Pattern(8, 0x66);
  const CK_OBJECT_HANDLE rc2 = AddSecretKey<CRC2KeyObj>(rc2Value);
  const CK_OBJECT_HANDLE rc4 = AddSecretKey<CRC4KeyObj>(rc4Value);
  // A second session on the same slots, so the handles registered through the fixture are valid in
  // it too.
  CSession other(kSlot, Slots());
  // Key and IV are the same and only the effective bits differ. If the bits were kept in the key,
  // the second Init would change the first session's output.
  Bytes p40 = Rc2Params(40, iv), p128 = Rc2Params(128, iv);
  CK_MECHANISM m40 = Mech(CKM_RC2_CBC, &p40), m128 = Mech(CKM_RC2_CBC, &p128);
  ASSERT_EQ(session_.EncryptInit(&m40, rc2), CKR_OK);
  ASSERT_EQ(other.EncryptInit(&m128, rc2), CKR_OK);
  const Bytes plain = Pattern(32);
  Bytes a(32), b(32);
  for (size_t offset = 0; offset < 32; offset += 8) {
    // Each update takes one block and has room for exactly one, so the output can go straight to
    // its offset.
    CK_ULONG la = 8, lb = 8;
    ASSERT_EQ(session_.EncryptUpdate(plain.data() + offset, 8, a.data() + offset, &la), CKR_OK);
    ASSERT_EQ(other.EncryptUpdate(plain.data() + offset, 8, b.data() + offset, &lb), CKR_OK);
  }
  // Whole blocks without padding leave nothing pending, so Final succeeds with a size of 0.
  CK_ULONG none = 0;
  ASSERT_EQ(session_.EncryptFinal(a.data(), &none), CKR_OK);
  ASSERT_EQ(other.EncryptFinal(b.data(), &none), CKR_OK);
  EXPECT_EQ(a, oracle::Cipher("RC2-CBC", rc2Value, iv, plain, true, false, 40));
  EXPECT_EQ(b, oracle::Cipher("RC2-CBC", rc2Value, iv, plain, true, false, 128));

  CK_MECHANISM stream = Mech(CKM_RC4);
  ASSERT_EQ(session_.EncryptInit(&stream, rc4), CKR_OK);
  // RC4 XORs data with a keystream, so decrypting the plaintext gives the same bytes as encrypting
  // it. Both sessions therefore expect one result, and a keystream position shared between them
  // would spoil both.
  ASSERT_EQ(other.DecryptInit(&stream, rc4), CKR_OK);
  // A stream cipher returns as many bytes as it gets, so pieces need not match a block: six of 5
  // bytes and a last one of 2.
  for (size_t offset = 0; offset < 32; offset += 5) {
    const CK_ULONG take = std::min<CK_ULONG>(5, 32 - offset);
    CK_ULONG la = take, lb = take;
    ASSERT_EQ(session_.EncryptUpdate(plain.data() + offset, take, a.data() + offset, &la), CKR_OK);
    ASSERT_EQ(other.DecryptUpdate(plain.data() + offset, take, b.data() + offset, &lb), CKR_OK);
  }
  const Bytes expected = oracle::Cipher("RC4", rc4Value, {}, plain, true, false);
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
}

// One session holds an encryption and a decryption at once. They start from the same IV and take
// turns block by block, so a single chaining value for both would give wrong data.
TEST_F(CipherTest, EncryptionAndDecryptionRunSideBySide) {
  const Bytes keyValue = Pattern(16, 7), iv = Pattern(16, 8);
  const CK_OBJECT_HANDLE key = AddSecretKey<CAESKeyObj>(keyValue);
  Bytes parameter = iv;
  CK_MECHANISM cbc = Mech(CKM_AES_CBC, &parameter);
  const Bytes plain = Pattern(32);
  const Bytes cipher = oracle::Cipher("AES-128-CBC", keyValue, iv, plain, true, false);
  ASSERT_EQ(session_.DecryptInit(&cbc, key), CKR_OK);
  ASSERT_EQ(session_.EncryptInit(&cbc, key), CKR_OK);
  Bytes enc(32), dec(32);
  for (size_t offset = 0; offset < 32; offset += 16) {
    CK_ULONG le = 16, ld = 16;
    ASSERT_EQ(session_.EncryptUpdate(plain.data() + offset, 16, enc.data() + offset, &le), CKR_OK);
    ASSERT_EQ(session_.DecryptUpdate(cipher.data() + offset, 16, dec.data() + offset, &ld), CKR_OK);
  }
  EXPECT_EQ(enc, cipher);
  EXPECT_EQ(dec, plain);
}

TEST_F(CipherTest, RsaPkcs1AndRawAgainstOpenSsl) {
  slot_.userLoggedIn = true;
  // A 1024-bit modulus makes blocks of 128 bytes. PKCS#1 padding needs at least 11 of them, which
  // leaves 117 for the message.
  oracle::Pkey rsa = oracle::NewRsa(1024);
  const auto [publicKey, privateKey] = AddRsaPair(rsa.get());
  CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS), raw = Mech(CKM_RSA_X_509);
  // A public key cannot decrypt, a private one cannot encrypt.
  EXPECT_EQ(session_.EncryptInit(&pkcs, privateKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(session_.DecryptInit(&pkcs, publicKey), CKR_KEY_FUNCTION_NOT_PERMITTED);

  // 116 bytes fill one block; OpenSSL decrypts it.
  const Bytes message = Pattern(116, 0x21);
  ASSERT_EQ(session_.EncryptInit(&pkcs, publicKey), CKR_OK);
  Bytes cipher;
  ASSERT_EQ(EncryptAll(session_, message, &cipher), CKR_OK);
  ASSERT_EQ(cipher.size(), 128UL);
  EXPECT_EQ(oracle::DecryptPkcs1(rsa.get(), cipher), message);

  // 117 bytes take a second block that carries nothing; the module reads both back.
  const Bytes longer = Pattern(117, 0x22);
  ASSERT_EQ(session_.EncryptInit(&pkcs, publicKey), CKR_OK);
  ASSERT_EQ(EncryptAll(session_, longer, &cipher), CKR_OK);
  ASSERT_EQ(cipher.size(), 256UL);
  // The first block alone already decrypts to all 117 bytes.
  EXPECT_EQ(oracle::DecryptPkcs1(rsa.get(), Bytes(cipher.begin(), cipher.begin() + 128)), longer);
  ASSERT_EQ(session_.DecryptInit(&pkcs, privateKey), CKR_OK);
  Bytes back;
  ASSERT_EQ(DecryptAll(session_, cipher, &back), CKR_OK);
  EXPECT_EQ(back, longer);

  // What OpenSSL encrypts, the module decrypts.
  const Bytes fromOpenSsl = oracle::EncryptPkcs1(rsa.get(), Text("session key bytes"));
  ASSERT_EQ(session_.DecryptInit(&pkcs, privateKey), CKR_OK);
  ASSERT_EQ(DecryptAll(session_, fromOpenSsl, &back), CKR_OK);
  EXPECT_EQ(back, Text("session key bytes"));

  // A block that is not PKCS#1 type 2 is refused.
  Bytes notPadded(128, 0x11);
  // The leading zero keeps the block's number below the modulus, as raw RSA requires. The next
  // byte is 0x11 where type 2 has 2, which makes the padding wrong.
  notPadded[0] = 0;
  const Bytes rawCipher = oracle::RawPublic(rsa.get(), notPadded);
  ASSERT_EQ(session_.DecryptInit(&pkcs, privateKey), CKR_OK);
  EXPECT_EQ(DecryptAll(session_, rawCipher, &back), CKR_DATA_LEN_RANGE);

  // Padded RSA never turns into raw blocks in the multi-part calls.
  ASSERT_EQ(session_.EncryptInit(&pkcs, publicKey), CKR_OK);
  Bytes out(256);
  CK_ULONG len = out.size();
  // Padded RSA is limited to the single-part calls; an update is refused even though 16 bytes
  // would fit one block.
  EXPECT_EQ(session_.EncryptUpdate(message.data(), 16, out.data(), &len), CKR_MECHANISM_INVALID);
  ASSERT_EQ(session_.DecryptInit(&pkcs, privateKey), CKR_OK);
  len = out.size();
  EXPECT_EQ(session_.DecryptUpdate(cipher.data(), 128, out.data(), &len), CKR_MECHANISM_INVALID);

  // Raw RSA update on two whole blocks.
  Bytes blocks(256, 0x00);
  // Both halves are 0, 1, 2 up to 127, and the leading zero keeps each below the modulus. Raw RSA
  // has neither randomness nor chaining, so equal blocks must encrypt to equal results.
  for (size_t i = 1; i < 128; ++i) blocks[i] = blocks[128 + i] = static_cast<unsigned char>(i);
  ASSERT_EQ(session_.EncryptInit(&raw, publicKey), CKR_OK);
  len = out.size();
  ASSERT_EQ(session_.EncryptUpdate(blocks.data(), blocks.size(), out.data(), &len), CKR_OK);
  ASSERT_EQ(len, 256UL);
  const Bytes first = oracle::RawPublic(rsa.get(), Bytes(blocks.begin(), blocks.begin() + 128));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 128), first);
  EXPECT_EQ(Bytes(out.begin() + 128, out.end()), first);

}

TEST_F(CipherTest, Sm2DecryptionSizeQuery) {
  // The recording card of the slot answers SM2 decryption by dropping 96 bytes.
  slot_.userLoggedIn = true;
  auto key = std::make_unique<CP11Obj_RSAPrvKey>(kSlot, 0);
  AttributeTemplate tmpl;
  // The object is of the RSA private key class; the key type attribute in the template is what
  // marks it as SM2.
  tmpl.Ulong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
  const CK_OBJECT_HANDLE handle = Register(std::move(key), tmpl);
  CK_MECHANISM sm2 = Mech(CKM_SM2_CRYPT);
  ASSERT_EQ(session_.DecryptInit(&sm2, handle), CKR_OK);
  const Bytes cipher = Pattern(96 + 20);
  Bytes out;
  CK_ULONG len = 0;
  // A null buffer asks for the length only, 116 - 96 = 20. The operation stays active, so the real
  // decryption below needs no new Init.
  ASSERT_EQ(session_.Decrypt(cipher.data(), cipher.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 20UL);
  ASSERT_EQ(DecryptAll(session_, cipher, &out), CKR_OK);
  EXPECT_EQ(out, Bytes(cipher.begin() + 96, cipher.end()));
  EXPECT_EQ(session_.GetActiveOperations() & CSession::OP_DECRYPT, 0UL);
}

TEST_F(CipherTest, SessionsOnOneKeyChainTheirOwnIvs) {
  // One key's engine serves every session: interleaved chains with different IVs, one
  // encrypting and one decrypting in pieces that split blocks, each give what they would
  // alone.
  struct Case {
    const char* openssl;
    CK_MECHANISM_TYPE mechanism;
    int keyKind;
    size_t keyLength;
    // Also the length of the IVs, as in CBC the two are equal.
    size_t block;
  };
  for (const Case& c : {Case{"AES-256-CBC", CKM_AES_CBC, 2, 32, 16}, Case{"DES-EDE3-CBC", CKM_DES3_CBC, 1, 24, 8},
                        Case{"DES-CBC", CKM_DES_CBC, 0, 8, 8}}) {
    SCOPED_TRACE(c.openssl);
    const Bytes keyValue = Pattern(c.keyLength, 0x17);
    // Built only to reuse MakeKey, which reads just the key kind from it.
    const CipherCase kind{c.openssl, c.mechanism, c.openssl, c.keyKind, c.keyLength, c.block, false, 0};
    const CK_OBJECT_HANDLE key = MakeKey(kind, keyValue);
    Bytes ivA = Pattern(c.block, 0xA0), ivB = Pattern(c.block, 0xB0);
    const Bytes plain = Pattern(12 * c.block, 0x01);
    const Bytes cipherB = oracle::Cipher(c.openssl, keyValue, ivB, plain, true, false);
    CSession other(kSlot, Slots());
    CK_MECHANISM mA = Mech(c.mechanism, &ivA), mB = Mech(c.mechanism, &ivB);
    ASSERT_EQ(session_.EncryptInit(&mA, key), CKR_OK);
    ASSERT_EQ(other.DecryptInit(&mB, key), CKR_OK);
    Bytes a, b;
    // Pieces grow as 5, 8, 11 and so on, so they start at offsets 0, 5, 13, 24 and seldom on a
    // block boundary. The offset moves on by the old piece before the piece grows; the last step
    // may pass the end, which stops the loop.
    for (size_t offset = 0, piece = 5; offset < plain.size(); offset += piece, piece += 3) {
      const size_t take = std::min(piece, plain.size() - offset);
      // At most one byte less than a block can be pending, so the output never exceeds the piece
      // plus a block.
      Bytes outA(take + c.block), outB(take + c.block);
      CK_ULONG la = outA.size(), lb = outB.size();
      ASSERT_EQ(session_.EncryptUpdate(plain.data() + offset, take, outA.data(), &la), CKR_OK);
      ASSERT_EQ(other.DecryptUpdate(cipherB.data() + offset, take, outB.data(), &lb), CKR_OK);
      a.insert(a.end(), outA.begin(), outA.begin() + static_cast<long>(la));
      b.insert(b.end(), outB.begin(), outB.begin() + static_cast<long>(lb));
    }
    CK_ULONG none = 0;
    // Twelve whole blocks leave nothing to write, so Final accepts a null buffer here.
    ASSERT_EQ(session_.EncryptFinal(nullptr, &none), CKR_OK);
    EXPECT_EQ(a, oracle::Cipher(c.openssl, keyValue, ivA, plain, true, false));
    // Complete without a Final: an unpadded decryption holds no block back, so the updates have
    // delivered everything.
    EXPECT_EQ(b, plain);
  }
}

}  // namespace
}  // namespace cryptotest
