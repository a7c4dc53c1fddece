// The first family's driver through a real pcscd: the simulator program puts a blank card
// into the shared pcscd's virtual reader, and the driver formats it, makes keys and signs
// (OpenSSL judges every signature); two processes take turns on the card through the card
// transaction; a card pulled out or reset by another client is handled.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/QmfsHeader.h"
#include "support/ChildProcess.h"
#include "support/SimulatorProgram.h"
#include "support/TempDirectory.h"
#include "token5815_format_block.h"
#include "token5815_sign_oracle.h"
#include "token5815auto_reader.h"
#include "tokens/card/CToken5815Auto.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<uint8_t>;
const std::string kReader = "BR xCask5815Auto 00 00";
const Bytes kSerialCommand = {0x80, 0xEA, 0x00, 0x00, 0x08};
constexpr int kWaitSteps = 150;  // of 100 ms: how long a card may take to come or go

const unsigned char* Pin(const std::string& pin) { return reinterpret_cast<const unsigned char*>(pin.data()); }

class Token5815AutoPcscd : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = ReaderPort();
    if (port_ == 0) GTEST_SKIP() << "needs the shared pcscd with its virtual reader (ctest fixture)";
    workDir_ = std::make_unique<TempDirectory>("5815auto");
    work_ = workDir_->Path();
    simulator_ = std::make_unique<SimulatorProgram>(port_, keys_.Path(), (work_ / "sim.log").string());
    ASSERT_TRUE(simulator_->Running());
    ASSERT_TRUE(WaitForCard(token_)) << "the card did not show up in the reader";
  }
  void TearDown() override {
    // The token's named mutex stays: it is the reader's, shared with whoever uses it.
    token_.CloseDevice();
    simulator_.reset();
    workDir_.reset();
  }

  // Opens the token once the card is in the reader and answers: a card that the service
  // still lists from a simulator that has just gone does not count.
  static bool WaitForCard(CToken5815Auto& token) {
    for (int i = 0; i < kWaitSteps; ++i) {
      unsigned char serial[8];
      if (token.OpenDevice() == CKR_OK && token.GetSerialNumber(serial) == CKR_OK) return true;
      token.CloseDevice();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  bool WaitForReader(bool present) { return WaitForReaderState(kReader, present, kWaitSteps); }

  CK_RV Exchange(CToken5815Auto& token, Bytes* answer) {
    answer->assign(64, 0);
    unsigned long len = answer->size();
    const CK_RV rv = token.Transmit(kSerialCommand.data(), kSerialCommand.size(), answer->data(), &len, 10000);
    answer->resize(len);
    return rv;
  }

  FamilyKeys keys_;
  int port_ = 0;
  std::unique_ptr<TempDirectory> workDir_;
  std::filesystem::path work_;
  std::unique_ptr<SimulatorProgram> simulator_;
  CToken5815Auto token_{nullptr, kReader, true, false};
};

TEST_F(Token5815AutoPcscd, ABlankCardIsFormattedAndSignsWithEveryMechanism) {
  const FormatBlock plan;
  FormatTokenParams params = plan.Make();
  QmfsHeader header{};
  std::memcpy(header.bytes, "QMFS", 4);
  ASSERT_EQ(token_.BeginTransaction(), CKR_OK);
  ASSERT_EQ(token_.FormatToken(&params, &header, 0), CKR_OK);

  Bytes aid(16, 0);
  std::memcpy(aid.data(), "QUILLMARK-QMPK", 14);
  ASSERT_EQ(token_.SelectAid(aid.data(), aid.size()), CKR_OK);
  unsigned long size = 0;
  ASSERT_EQ(token_.GetFileSize(0xA002, &size), CKR_OK);
  EXPECT_EQ(size, plan.publicSize);
  ASSERT_EQ(token_.GetFileSize(0xA003, &size), CKR_OK);
  EXPECT_EQ(size, plan.privateSize);
  Bytes stored(4);
  ASSERT_EQ(token_.SelectFile(0xA001), CKR_OK);
  ASSERT_EQ(token_.ReadBinary(0xA001, stored.data(), 0, stored.size()), CKR_OK);
  EXPECT_EQ(stored, (Bytes{'Q', 'M', 'F', 'S'}));
  ASSERT_EQ(token_.VerifyPin(true, CKU_SO, Pin(plan.soPin), plan.soPin.size(), nullptr), CKR_OK);
  ASSERT_EQ(token_.VerifyPin(true, CKU_USER, Pin(plan.userPin), plan.userPin.size(), nullptr), CKR_OK);

  token_.SetKeyPositionSource([&](CK_ULONG) { return plan.containers; });
  unsigned long len = 0;
  ASSERT_EQ(token_.GenerateRsaKeyPair(0, 0, 1024, nullptr, 0, nullptr, &len), CKR_OK);
  ASSERT_EQ(token_.GenerateRsaKeyPair(1, 0, 2048, nullptr, 0, nullptr, &len), CKR_OK);
  ASSERT_EQ(token_.GenerateSm2KeyPair(0, 0, 0, nullptr, &len), CKR_OK);
  for (unsigned long index : {0ul, 1ul}) {
    Bytes n(256), e(8);
    unsigned long nLen = n.size(), eLen = e.size();
    ASSERT_EQ(token_.ReadRsaPublicKey(index, n.data(), &nLen, e.data(), &eLen, 0), CKR_OK);
    n.resize(nLen);
    e.resize(eLen);
    const oracle::Pkey key = oracle::RsaPublic(n, e);
    sign::ExpectEveryRsaPath(token_, index, nLen, key.get());
  }
  Bytes point(65);
  unsigned long pointLen = point.size();
  ASSERT_EQ(token_.ReadSm2PublicKey(0, point.data(), &pointLen, nullptr, nullptr), CKR_OK);
  sign::ExpectSm2Signs(token_, 0, oracle::Sm2Public(point).get());
  EXPECT_EQ(token_.EndTransaction(), CKR_OK);
}

TEST_F(Token5815AutoPcscd, TwoProcessesTakeTurnsThroughTheCardTransaction) {
  const std::filesystem::path trace = work_ / "trace";
  const auto mark = [&trace](const char* text) { std::ofstream(trace, std::ios::app) << text; };
  // The child starts from a process that holds no PC/SC connection.
  token_.CloseDevice();
  Signal holding, waiting;
  ChildProcess other([&] {
    CToken5815Auto token(nullptr, kReader, false, false);
    if (!WaitForCard(token) || token.BeginTransaction() != CKR_OK) return 1;
    unsigned char serial[8];
    if (token.GetSerialNumber(serial) != CKR_OK) return 2;
    mark("other-in ");
    holding.Raise();
    if (!waiting.WaitFor(20000)) return 3;
    // Long enough for the first process to be inside its wait for the card.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    mark("other-out ");
    if (token.EndTransaction() != CKR_OK) return 4;
    return token.GetSerialNumber(serial) == CKR_OK ? 0 : 5;
  });
  ASSERT_TRUE(holding.WaitFor(30000));
  // The card answers nobody else now; connecting to the reader still works.
  waiting.Raise();
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  ASSERT_EQ(token_.BeginTransaction(), CKR_OK);
  mark("this-in ");
  unsigned char serial[8];
  EXPECT_EQ(token_.GetSerialNumber(serial), CKR_OK);
  EXPECT_EQ(token_.EndTransaction(), CKR_OK);
  EXPECT_EQ(other.Wait(), 0);
  std::ifstream in(trace);
  const std::string order((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(order, "other-in other-out this-in ") << "the card was not held for the other process";
}

TEST_F(Token5815AutoPcscd, ACardPulledOutMidSessionGivesDeviceRemoved) {
  ASSERT_EQ(token_.BeginTransaction(), CKR_OK);
  Bytes answer;
  ASSERT_EQ(Exchange(token_, &answer), CKR_OK);
  simulator_->PullCard();
  ASSERT_TRUE(WaitForReader(false)) << "the service did not see the card go";
  EXPECT_EQ(Exchange(token_, &answer), CKR_DEVICE_REMOVED);
  EXPECT_EQ(answer, (Bytes{0xFF, 0xFF}));
  // Put back, the card is another attachment (it lost its login, and it may be another
  // card): the token sends it nothing, and the slot reports it anew.
  simulator_->PutCardBack();
  ASSERT_TRUE(WaitForReader(true)) << "the service did not see the card come back";
  EXPECT_EQ(Exchange(token_, &answer), CKR_DEVICE_REMOVED);
  EXPECT_TRUE(token_.HasLostDevice());
  EXPECT_EQ(token_.EndTransaction(), CKR_DEVICE_REMOVED);
  // The token opened anew reaches it.
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  ASSERT_EQ(Exchange(token_, &answer), CKR_OK);
  EXPECT_EQ(Bytes(answer.end() - 2, answer.end()), (Bytes{0x90, 0x00}));
}

TEST_F(Token5815AutoPcscd, AResetByAnotherClientIsTakenUp) {
  Bytes answer;
  ASSERT_EQ(Exchange(token_, &answer), CKR_OK);
  const Bytes before = answer;
  // Another client resets the card.
  SCARDCONTEXT context = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  ASSERT_EQ(SCardConnect(context, kReader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                         &protocol),
            SCARD_S_SUCCESS);
  EXPECT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                           &protocol),
            SCARD_S_SUCCESS);
  ASSERT_EQ(Exchange(token_, &answer), CKR_OK);
  EXPECT_EQ(answer, before);
  // The answer to reset comes from the reader as well.
  unsigned char atr[32];
  unsigned long atrLen = sizeof atr;
  ASSERT_EQ(token_.GetAtr(atr, &atrLen), CKR_OK);
  EXPECT_EQ(Bytes(atr, atr + atrLen), tokensim::CardOptions().atr);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
}

// AES in place of the card engines' vendor ciphers, as the simulator's stand-in runs them.
Bytes StandIn(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& in, bool encrypt) {
  return oracle::Cipher(cipher, key, Bytes(16, 0), in, encrypt);
}

TEST_F(Token5815AutoPcscd, FullEnginePiecesPassTheService) {
  // A card with the engines in place of the fixture's.
  token_.CloseDevice();
  simulator_.reset();
  simulator_ = std::make_unique<SimulatorProgram>(port_, keys_.Path(), (work_ / "engines.log").string(),
                                                  std::vector<std::string>{"--engines", "on"});
  ASSERT_TRUE(WaitForCard(token_)) << "the card did not show up in the reader";
  ASSERT_EQ(token_.InitAfterOpen(), CKR_OK);
  ASSERT_TRUE(token_.IsHardwareMechanism(0x80000024));

  // Two full pieces and a last one: commands of 4087 bytes, answers of 4066 and 4050.
  const Bytes ssf33Key = oracle::RandomBytes(16);
  const Bytes scb2Key = oracle::RandomBytes(32);
  const Bytes plain = oracle::RandomBytes(2 * 4064 + 48);
  Bytes cipher(plain.size());
  Bytes back(plain.size());
  ASSERT_EQ(token_.Ssf33WithKey(10, 0x80000024, ssf33Key.data(), 16, plain.data(), cipher.data(), plain.size(), true,
                                true),
            CKR_OK);
  EXPECT_EQ(cipher, StandIn(EVP_aes_128_ecb(), ssf33Key, plain, true));
  ASSERT_EQ(token_.Scb2WithKey(11, 0x8000002A, scb2Key.data(), 32, plain.data(), cipher.data(), plain.size(), true,
                               true),
            CKR_OK);
  EXPECT_EQ(cipher, StandIn(EVP_aes_256_cbc(), scb2Key, plain, true));
  ASSERT_EQ(token_.Scb2WithKey(11, 0x8000002A, scb2Key.data(), 32, cipher.data(), back.data(), cipher.size(), false,
                               true),
            CKR_OK);
  EXPECT_EQ(back, plain);
}

}  // namespace
}  // namespace talmor::test
