// The first family's PC/SC transport and card transaction against an in-process PC/SC
// service whose reader holds the simulated card: what the reader is given, how lost,
// reset and removed cards are recovered (and when they are not), and the transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/DeviceCodes.h"
#include "slots/CSlot.h"
#include "slots/SlotHost.h"
#include "support/IpcTestNames.h"
#include "token5815auto_reader.h"
#include "tokens/card/CToken5815Auto.h"

namespace talmor::test {
namespace {

using Bytes = std::vector<uint8_t>;
const std::string kReader = SimulatedReaderName();
const Bytes kSerialCommand = {0x80, 0xEA, 0x00, 0x00, 0x08};

class Token5815AutoTransport : public ::testing::Test {
 protected:
  void TearDown() override {
    token_.CloseDevice();
    CProcessMutex::Remove(token_.MutexName());
  }

  void Open() {
    ASSERT_EQ(token_.OpenDevice(), CKR_OK);
    reader_.TakeSent();
  }

  // One raw exchange through the transport.
  CK_RV Exchange(const Bytes& command, Bytes* answer, unsigned long capacity = 300) {
    answer->assign(capacity, 0xAA);
    unsigned long len = capacity;
    const CK_RV rv = token_.Transmit(command.data(), command.size(), answer->data(), &len, 10000);
    answer->resize(len);
    return rv;
  }

  Bytes SerialAnswer() {
    const auto serial = card_.Serial();
    Bytes expected(serial.begin(), serial.end());
    expected.push_back(0x90);
    expected.push_back(0x00);
    return expected;
  }

  FamilyKeys keys_;
  tokensim::Card5815 card_{keys_.Card()};
  SimulatedReader reader_{card_, kReader};
  CToken5815Auto token_{nullptr, kReader, true, false};
};

TEST_F(Token5815AutoTransport, CommandsReachTheReaderWithTheLengthExtension) {
  Open();
  struct Case {
    size_t length;
    size_t sent;
  };
  const Case cases[] = {{5, 5}, {54, 54}, {55, 80}, {69, 80}, {70, 70}, {118, 118}, {119, 144}, {4000, 4000}};
  for (const Case& c : cases) {
    // An update carrying the rest of the length as data (three-byte Lc for the long one).
    Bytes command = {0x80, 0xD6, 0x00, 0x00};
    const size_t data = c.length - (c.length > 260 ? 7 : 5);
    if (c.length > 260) command.push_back(0x00);
    if (c.length > 260) command.push_back(static_cast<uint8_t>(data >> 8));
    command.push_back(static_cast<uint8_t>(data));
    command.resize(c.length, 0x5A);
    Bytes answer;
    EXPECT_EQ(Exchange(command, &answer), CKR_OK) << c.length;
    EXPECT_EQ(answer.size(), 2u) << "the card answers a status word only";
    const std::vector<Bytes> sent = reader_.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), c.sent) << "command of " << c.length << " bytes";
    EXPECT_TRUE(std::equal(command.begin(), command.end(), sent[0].begin()));
    EXPECT_TRUE(std::all_of(sent[0].begin() + c.length, sent[0].end(), [](uint8_t b) { return b == 0; }));
  }
  // The send area bounds what can go out at all.
  const Bytes huge(CToken5815Auto::kMaxCommandLength + 1, 0);
  Bytes answer;
  EXPECT_EQ(Exchange(huge, &answer), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(reader_.TakeSent().empty());
}

TEST_F(Token5815AutoTransport, OpeningAndItsFailures) {
  CToken5815Auto unnamed(nullptr, "", true, false);
  EXPECT_EQ(unnamed.OpenDevice(), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(reader_.Calls(SimulatedReader::kEstablish), 0);
  // Without a card handle there is no transaction to begin or end.
  EXPECT_EQ(token_.BeginTransaction(), CKR_GENERAL_ERROR);
  EXPECT_EQ(token_.EndTransaction(), CKR_GENERAL_ERROR);

  struct Case {
    const char* what;
    SimulatedReader::Call call;
    LONG failure;
    DWORD protocol;
    CK_RV expected;
  };
  const Case cases[] = {
      {"no service", SimulatedReader::kEstablish, SCARD_E_NO_SERVICE, SCARD_PROTOCOL_T0, CKR_GENERAL_ERROR},
      {"no card", SimulatedReader::kConnect, SCARD_E_NO_SMARTCARD, SCARD_PROTOCOL_T0, CKR_GENERAL_ERROR},
      {"raw protocol", SimulatedReader::kStatus, SCARD_S_SUCCESS, SCARD_PROTOCOL_RAW, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    reader_.SetProtocol(c.protocol);
    if (c.failure != SCARD_S_SUCCESS) reader_.Fail(c.call, c.failure);
    EXPECT_EQ(token_.OpenDevice(), c.expected) << c.what;
    EXPECT_FALSE(token_.IsConnected()) << c.what;
    EXPECT_EQ(reader_.OpenHandles(), 0u) << c.what;
    EXPECT_EQ(reader_.OpenContexts(), 0u) << c.what;
  }
  reader_.SetProtocol(SCARD_PROTOCOL_T1);
  ASSERT_EQ(token_.OpenDevice(), CKR_OK);
  Bytes answer;
  EXPECT_EQ(Exchange(kSerialCommand, &answer), CKR_OK) << "T=1 gets its own protocol header";
  EXPECT_EQ(answer, SerialAnswer());
  EXPECT_EQ(token_.CloseDevice(), CKR_OK);
  EXPECT_EQ(reader_.OpenHandles(), 0u);
  EXPECT_EQ(reader_.OpenContexts(), 0u);
}

// A failed exchange is tried once more on a fresh connection, and only once the card on
// it proved to be the token's own (its serial number): a card that does not tell gets
// nothing and the call answers CKR_DEVICE_REMOVED; the next call asks it again.
TEST_F(Token5815AutoTransport, FailedExchangesAreRetriedOnceOnAFreshConnection) {
  Open();
  Bytes answer;
  reader_.Fail(SimulatedReader::kTransmit, SCARD_E_COMM_DATA_LOST);
  EXPECT_EQ(Exchange(kSerialCommand, &answer), CKR_OK);
  EXPECT_EQ(answer, SerialAnswer());
  EXPECT_EQ(reader_.Calls(SimulatedReader::kEstablish), 2) << "the retry runs in a new context";
  EXPECT_EQ(reader_.OpenContexts(), 1u);

  const Bytes select = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  reader_.TakeSent();
  reader_.Fail(SimulatedReader::kTransmit, SCARD_E_COMM_DATA_LOST, 2);
  EXPECT_EQ(Exchange(select, &answer), CKR_DEVICE_REMOVED);
  EXPECT_EQ(answer, (Bytes{0xFF, 0xFF}));
  EXPECT_TRUE(reader_.TakeSent().empty()) << "neither the command nor the question got through";
  // The command layer makes it a device error (the entry point makes that the removal the
  // transport noted); the card is asked at every call until it answers, and then gets
  // the command.
  unsigned char serial[8];
  reader_.Fail(SimulatedReader::kTransmit, SCARD_E_COMM_DATA_LOST);
  EXPECT_EQ(token_.GetSerialNumber(serial), CKR_DEVICE_ERROR);
  EXPECT_EQ(token_.GetSerialNumber(serial), CKR_OK);
  EXPECT_FALSE(token_.HasLostDevice());
}

// A reset card is acknowledged on its handle (never reset again: the other processes
// keep their state on it) and checked before the exchange starts over. A card taken out
// is lost to the token for good, back in the reader or not: nothing more is sent.
TEST_F(Token5815AutoTransport, ResetCardsAreTakenUpAgainAndRemovedOnesAreLost) {
  struct Case {
    const char* what;
    LONG failure;
    int count;
    CK_RV expected;
    bool lost;
  };
  const Case cases[] = {
      {"reset", SCARD_W_RESET_CARD, 1, CKR_OK, false},
      {"reset, over and over", SCARD_W_RESET_CARD, 1000, CKR_DEVICE_REMOVED, false},
      {"removed and back", SCARD_W_REMOVED_CARD, 1, CKR_DEVICE_REMOVED, true},
      {"the service ended", SCARD_E_NO_SERVICE, 1, CKR_DEVICE_REMOVED, true},
      {"the service knows the handle no more", SCARD_E_INVALID_HANDLE, 1, CKR_DEVICE_REMOVED, true},
      {"the reader went", SCARD_E_READER_UNAVAILABLE, 1, CKR_DEVICE_REMOVED, true},
  };
  for (const Case& c : cases) {
    Open();
    const int reconnects = reader_.Calls(SimulatedReader::kReconnect);
    reader_.Fail(SimulatedReader::kTransmit, c.failure, c.count);
    Bytes answer;
    EXPECT_EQ(Exchange(kSerialCommand, &answer), c.expected) << c.what;
    EXPECT_EQ(answer, c.expected == CKR_OK ? SerialAnswer() : (Bytes{0xFF, 0xFF})) << c.what;
    EXPECT_EQ(token_.HasLostDevice(), c.lost) << c.what;
    // A card that keeps being reset ends the exchange after a few restarts.
    EXPECT_LE(reader_.Calls(SimulatedReader::kReconnect) - reconnects, CToken5815Auto::kMaxRestarts) << c.what;
    reader_.ClearFailures();
    const int transmits = reader_.Calls(SimulatedReader::kTransmit);
    EXPECT_EQ(Exchange(kSerialCommand, &answer), c.lost ? CKR_DEVICE_REMOVED : CKR_OK) << c.what;
    if (c.lost) EXPECT_EQ(reader_.Calls(SimulatedReader::kTransmit), transmits) << c.what << ": sent after the loss";
    EXPECT_EQ(token_.BeginTransaction(), c.lost ? CKR_DEVICE_REMOVED : CKR_OK) << c.what;
    if (!c.lost) EXPECT_EQ(token_.EndTransaction(), CKR_OK) << c.what;
    token_.CloseDevice();
  }
  for (DWORD disposition : reader_.ReconnectDispositions()) EXPECT_EQ(disposition, DWORD{SCARD_LEAVE_CARD});
  EXPECT_FALSE(reader_.ReconnectDispositions().empty());
}

// A reset (the service's, after another process ended holding the card) takes the login
// off the card: the same card is given this process's user login back, once it proved to
// be the same, before the command that found the reset. A card that no longer takes it
// leaves the process without a login: the digest goes, and it is not sent again.
TEST_F(Token5815AutoTransport, AResetCardGetsTheUsersLoginBack) {
  tokensim::PersonalizeSpec spec;
  spec.soPin = "11223344";
  spec.userPin = "12345678";
  card_.Personalize(spec);
  Open();
  Bytes aid(16, 0);
  std::memcpy(aid.data(), "QUILLMARK-QMPK", 14);
  ASSERT_EQ(token_.SelectAid(aid.data(), aid.size()), CKR_OK);
  const unsigned char pin[] = "12345678";
  ASSERT_EQ(token_.VerifyPin(true, CKU_USER, pin, 8, nullptr), CKR_OK);
  unsigned char digest[16] = {};
  ASSERT_EQ(token_.GetCachedPin(digest), CKR_OK);
  auto readPrivate = [&] {
    Bytes buffer(8);
    const CK_RV rv = token_.SelectFile(0xA003);
    return rv != CKR_OK ? rv : token_.ReadBinary(0xA003, buffer.data(), 0, buffer.size());
  };
  ASSERT_EQ(readPrivate(), CKR_OK);
  auto isVerify = [](const Bytes& command) { return command.size() >= 2 && command[1] == 0x20; };

  reader_.ResetCard();
  reader_.TakeSent();
  EXPECT_EQ(readPrivate(), CKR_OK) << "the login came back";
  std::vector<Bytes> sent = reader_.TakeSent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), kSerialCommand) << "the card proves to be the same first";
  const auto verify = std::find_if(sent.begin(), sent.end(), isVerify);
  ASSERT_NE(verify, sent.end());
  EXPECT_EQ(Bytes(verify->begin() + 5, verify->begin() + 21), Bytes(digest, digest + 16));

  // The service's reset of a card whose holder died, over only after this process heard
  // of it and reconnected: the card answers nothing until its protocol is agreed again,
  // and then it is the same card without the login.
  reader_.ResetCardEndingLate();
  reader_.TakeSent();
  const int reconnects = reader_.Calls(SimulatedReader::kReconnect);
  EXPECT_EQ(readPrivate(), CKR_OK) << "after a reset that ended late";
  sent = reader_.TakeSent();
  EXPECT_EQ(reader_.Calls(SimulatedReader::kReconnect) - reconnects, 2);
  for (DWORD disposition : reader_.ReconnectDispositions()) EXPECT_EQ(disposition, DWORD{SCARD_LEAVE_CARD});
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), isVerify), 1);
  EXPECT_FALSE(token_.HasLostDevice());

  // Reset again while the card was being given the login back: it is checked and given
  // the login once more, and the process keeps it.
  reader_.ResetCard();
  reader_.ResetCardAtCommand(0x20);
  reader_.TakeSent();
  EXPECT_EQ(readPrivate(), CKR_OK) << "after a reset during the login";
  sent = reader_.TakeSent();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), isVerify), 1);
  unsigned char kept[16] = {};
  ASSERT_EQ(token_.GetCachedPin(kept), CKR_OK);
  EXPECT_EQ(Bytes(kept, kept + 16), Bytes(digest, digest + 16)) << "the login stays the process's";

  // No answer to the login (the reader timed out): the caller's command does not go out
  // without it, the process keeps its login, and the next call gives it back.
  reader_.ResetCard();
  reader_.FailAtCommand(0x20, SCARD_E_TIMEOUT);
  EXPECT_EQ(readPrivate(), CKR_DEVICE_ERROR);
  EXPECT_FALSE(token_.HasLostDevice());
  ASSERT_EQ(token_.GetCachedPin(kept), CKR_OK);
  EXPECT_EQ(Bytes(kept, kept + 16), Bytes(digest, digest + 16)) << "kept after a login without answer";
  EXPECT_EQ(readPrivate(), CKR_OK) << "the login given back at the next call";

  // The PIN changed behind this process's back (the card refuses the digest now).
  card_.ForceStatus(0x20, 0x63C5);
  reader_.ResetCard();
  EXPECT_NE(readPrivate(), CKR_OK);
  unsigned char after[16] = {};
  ASSERT_EQ(token_.GetCachedPin(after), CKR_OK);
  EXPECT_EQ(Bytes(after, after + 16), Bytes(16, 0)) << "the digest goes with the login";
  reader_.ResetCard();
  reader_.TakeSent();
  readPrivate();
  sent = reader_.TakeSent();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), isVerify), 0) << "sent again";

  // Taken out while it was being given the login back: the token is lost, nothing more goes.
  ASSERT_EQ(token_.VerifyPin(true, CKU_USER, pin, 8, nullptr), CKR_OK);
  reader_.ResetCard();
  reader_.FailAtCommand(0x20, SCARD_W_REMOVED_CARD);
  EXPECT_NE(readPrivate(), CKR_OK);
  EXPECT_TRUE(token_.HasLostDevice());
  ASSERT_EQ(token_.GetCachedPin(after), CKR_OK);
  EXPECT_EQ(Bytes(after, after + 16), Bytes(16, 0)) << "the digest goes with the card";
}

// Another card in the reader is never sent the token's commands, nor its PIN: the first
// thing that goes after a reset or a new connection is the question for the serial.
TEST_F(Token5815AutoTransport, AnotherCardInTheReaderGetsNothingButTheQuestion) {
  tokensim::CardOptions options;
  options.serial = {0x58, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
  tokensim::Card5815 other(keys_.Card(), options);
  const Bytes select = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  for (bool atTransaction : {true, false}) {
    SCOPED_TRACE(atTransaction ? "reset seen at the transaction" : "reset seen at the exchange");
    reader_.SwapCardUnseen(card_);
    Open();
    reader_.SwapCardUnseen(other);
    reader_.ResetCard();
    Bytes answer;
    if (atTransaction) {
      EXPECT_EQ(token_.BeginTransaction(), CKR_DEVICE_REMOVED);
    } else {
      EXPECT_EQ(Exchange(select, &answer), CKR_DEVICE_REMOVED);
    }
    EXPECT_EQ(reader_.TakeSent(), std::vector<Bytes>{kSerialCommand});
    EXPECT_TRUE(token_.HasLostDevice());
    uint16_t sw = 0;
    const unsigned char pin[] = "2468";
    EXPECT_EQ(token_.VerifyPin(true, CKU_USER, pin, 4, &sw), CKR_DEVICE_ERROR);
    EXPECT_TRUE(reader_.TakeSent().empty());
    EXPECT_EQ(reader_.OpenHandles(), 0u) << "the connection is let go";
    token_.CloseDevice();
  }
}

// The slot's host as far as a slot tells it that its card went or was replaced.
class StaleReports : public SlotHost {
 public:
  CK_ULONG CountSessions(CK_SLOT_ID) const override { return 0; }
  void GetCachedPin(CK_SLOT_ID, unsigned char*, CK_ULONG*) override {}
  void SetCachedPin(CK_SLOT_ID, const unsigned char*, CK_ULONG) override {}
  void ClearCachedPin(CK_SLOT_ID) override {}
  void PostAuxEvent(CK_SLOT_ID, uint32_t, uint32_t, const std::string&, const std::string&, uint32_t) override {}
  void ReportStaleAttachment(CK_SLOT_ID slotId, uint32_t attachments) override {
    reports.emplace_back(slotId, attachments);
  }
  std::vector<std::pair<CK_SLOT_ID, uint32_t>> reports;
};

// A slot that connects for an attachment the other processes made, and finds another card
// in the reader than the one they attached (put in while pcscd did not look), attaches
// nothing of theirs and has the reader reported anew; with the card they attached it
// connects. A token that loses its card in the middle of a call says so too.
TEST_F(Token5815AutoTransport, ASlotThatFindsAnotherCardThanTheOthersAttachesNothing) {
  StaleReports host;
  const std::string base = talmor::test::UniqueIpcBase("StaleCard");
  CSlot slot(&host, 3, "QM SLOT 3", true, base);
  slot.SetSharedAttachment(7);
  slot.ExpectCard({0x58, 0x15, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02});
  EXPECT_EQ(slot.Connect(kReader, kDevice5815Pcsc), CKR_DEVICE_REMOVED);
  EXPECT_EQ(slot.GetToken(), nullptr);
  EXPECT_EQ(host.reports, (std::vector<std::pair<CK_SLOT_ID, uint32_t>>{{3, 7}}));
  EXPECT_EQ(reader_.OpenHandles(), 0u);

  const auto serial = card_.Serial();
  slot.ExpectCard(serial);
  slot.Connect(kReader, kDevice5815Pcsc);  // a blank card: attached, not recognised
  ASSERT_NE(slot.GetToken(), nullptr);
  EXPECT_EQ(slot.GetCardSerial(), serial);
  host.reports.clear();
  reader_.RemoveCard();
  Bytes answer;
  unsigned long len = 32;
  answer.resize(len);
  EXPECT_EQ(slot.GetToken()->Transmit(kSerialCommand.data(), kSerialCommand.size(), answer.data(), &len, 0),
            CKR_DEVICE_REMOVED);
  EXPECT_EQ(host.reports, (std::vector<std::pair<CK_SLOT_ID, uint32_t>>{{3, 7}}));
  slot.Disconnect(true);
  CProcessMutex::Remove(base + "_slot_3_mtx");
}

TEST_F(Token5815AutoTransport, ACardThatIsGoneGivesDeviceRemoved) {
  Open();
  reader_.RemoveCard();
  Bytes answer;
  EXPECT_EQ(Exchange(kSerialCommand, &answer), CKR_DEVICE_REMOVED);
  EXPECT_EQ(answer, (Bytes{0xFF, 0xFF}));
  // A reset whose acknowledgement fails is a device error.
  reader_.InsertCard();
  Open();
  reader_.Fail(SimulatedReader::kTransmit, SCARD_W_RESET_CARD);
  reader_.Fail(SimulatedReader::kReconnect, SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(Exchange(kSerialCommand, &answer), CKR_DEVICE_ERROR);
  // The card answers again.
  EXPECT_EQ(Exchange(kSerialCommand, &answer), CKR_OK);
  EXPECT_EQ(answer, SerialAnswer());
}

TEST_F(Token5815AutoTransport, TheAnswerToResetComesFromTheReader) {
  Open();
  unsigned char atr[32];
  unsigned long len = sizeof atr;
  ASSERT_EQ(token_.GetAtr(atr, &len), CKR_OK);
  EXPECT_EQ(Bytes(atr, atr + len), card_.Atr());
  EXPECT_TRUE(reader_.TakeSent().empty()) << "the pseudo command never reaches the card";

  // Only as much as the caller has room for.
  const Bytes request = {'W', 'R', 'S', 'T', 0x00};
  Bytes answer;
  EXPECT_EQ(Exchange(request, &answer, 4), CKR_OK);
  const Bytes atrBytes = card_.Atr();
  EXPECT_EQ(answer, Bytes(atrBytes.begin(), atrBytes.begin() + 4));

  // A reset card is taken up again for it too.
  reader_.ResetCard();
  EXPECT_EQ(Exchange(request, &answer), CKR_OK);
  EXPECT_EQ(answer, card_.Atr());
}

TEST_F(Token5815AutoTransport, TheCardTransactionFollowsTheConnection) {
  Open();
  ASSERT_EQ(token_.BeginTransaction(), CKR_OK);
  ASSERT_EQ(token_.BeginTransaction(), CKR_OK);
  EXPECT_EQ(reader_.LockHolder(), reader_.NewestHandle());
  EXPECT_EQ(reader_.LockCount(), 2);

  // The exchange goes on over a new connection: the transaction is held there again.
  reader_.Fail(SimulatedReader::kTransmit, SCARD_E_COMM_DATA_LOST);
  Bytes answer;
  ASSERT_EQ(Exchange(kSerialCommand, &answer), CKR_OK);
  EXPECT_EQ(reader_.LockHolder(), reader_.NewestHandle());
  EXPECT_EQ(reader_.LockCount(), 2);
  EXPECT_EQ(token_.EndTransaction(), CKR_OK);
  EXPECT_EQ(token_.EndTransaction(), CKR_OK);
  EXPECT_EQ(reader_.LockHolder(), 0u);
  EXPECT_EQ(token_.EndTransaction(), CKR_GENERAL_ERROR) << "no transaction is left to end";
  EXPECT_EQ(token_.BeginCount(), 2u);
  EXPECT_EQ(token_.EndCount(), 3u);

  // A card reset since the last command: the transaction begins after it is acknowledged.
  reader_.ResetCard();
  EXPECT_EQ(token_.BeginTransaction(), CKR_OK);
  EXPECT_EQ(reader_.LockHolder(), reader_.NewestHandle());
  reader_.Fail(SimulatedReader::kBegin, SCARD_E_SHARING_VIOLATION);
  EXPECT_EQ(token_.BeginTransaction(), CKR_GENERAL_ERROR);
  EXPECT_EQ(token_.EndTransaction(), CKR_OK);
  reader_.Fail(SimulatedReader::kEnd, SCARD_E_NOT_TRANSACTED);
  EXPECT_EQ(token_.EndTransaction(), CKR_GENERAL_ERROR);

  // Closing inside a transaction gives the card back to the others.
  ASSERT_EQ(token_.BeginTransaction(), CKR_OK);
  token_.CloseDevice();
  EXPECT_EQ(reader_.LockHolder(), 0u);
  EXPECT_EQ(reader_.OpenHandles(), 0u);
}

// A slot's call takes the card only when it talks to the card: one that never does costs
// no round trip to the PC/SC service, and one that does holds the card from its first
// exchange to its end, nested calls included.
TEST_F(Token5815AutoTransport, ASlotCallTakesTheCardAtItsFirstExchange) {
  Open();
  // The opening read the card's serial in a transaction of its own.
  const int begins = reader_.Calls(SimulatedReader::kBegin);
  const int ends = reader_.Calls(SimulatedReader::kEnd);
  ASSERT_EQ(token_.BeginSlotTransaction(), CKR_OK);
  EXPECT_EQ(token_.EndSlotTransaction(), CKR_OK);
  EXPECT_EQ(reader_.Calls(SimulatedReader::kBegin) - begins, 0);
  EXPECT_EQ(reader_.Calls(SimulatedReader::kEnd) - ends, 0);

  ASSERT_EQ(token_.BeginSlotTransaction(), CKR_OK);
  ASSERT_EQ(token_.BeginSlotTransaction(), CKR_OK);
  EXPECT_EQ(reader_.LockHolder(), 0u);
  Bytes answer;
  ASSERT_EQ(Exchange(kSerialCommand, &answer), CKR_OK);
  ASSERT_EQ(Exchange(kSerialCommand, &answer), CKR_OK);
  EXPECT_EQ(reader_.LockHolder(), reader_.NewestHandle());
  EXPECT_EQ(reader_.LockCount(), 1);
  EXPECT_EQ(token_.EndSlotTransaction(), CKR_OK);
  EXPECT_EQ(reader_.LockHolder(), reader_.NewestHandle()) << "the outer call still holds the card";
  EXPECT_EQ(token_.EndSlotTransaction(), CKR_OK);
  EXPECT_EQ(reader_.LockHolder(), 0u);
  EXPECT_EQ(reader_.Calls(SimulatedReader::kBegin) - begins, 1);
  EXPECT_EQ(reader_.Calls(SimulatedReader::kEnd) - ends, 1);
  EXPECT_EQ(token_.EndSlotTransaction(), CKR_OK) << "an unmatched end changes nothing";
  EXPECT_EQ(reader_.Calls(SimulatedReader::kEnd) - ends, 1);

  // A card the service will not lock: the exchange fails, and the call's end gives back nothing.
  ASSERT_EQ(token_.BeginSlotTransaction(), CKR_OK);
  reader_.Fail(SimulatedReader::kBegin, SCARD_E_SHARING_VIOLATION);
  EXPECT_NE(Exchange(kSerialCommand, &answer), CKR_OK);
  EXPECT_EQ(token_.EndSlotTransaction(), CKR_OK);
  EXPECT_EQ(reader_.Calls(SimulatedReader::kEnd) - ends, 1);
}

// A card reset by someone else (another process, or the PC/SC service after a process
// died holding the card) forgets what was selected on it: the transport selects it
// again before the next command, whether the reset shows at the transaction or at the
// exchange.
TEST_F(Token5815AutoTransport, AResetCardGetsItsSelectionBack) {
  tokensim::PersonalizeSpec spec;
  spec.soPin = "12345678";
  spec.userPin = "2468";
  spec.header.assign(64, 0x5A);
  card_.Personalize(spec);
  Open();
  constexpr uint16_t kHeaderFile = 0xA001;
  ASSERT_EQ(token_.ProbeApplication(13), CTokenBase::kAppStore);
  ASSERT_EQ(token_.SelectFile(kHeaderFile), CKR_OK);
  Bytes before(16);
  ASSERT_EQ(token_.ReadBinary(kHeaderFile, before.data(), 0, before.size()), CKR_OK);
  ASSERT_EQ(before, Bytes(16, 0x5A));
  for (bool atTransaction : {true, false}) {
    SCOPED_TRACE(atTransaction ? "reset seen at the transaction" : "reset seen at the exchange");
    reader_.ResetCard();
    if (atTransaction) ASSERT_EQ(token_.BeginTransaction(), CKR_OK);
    Bytes after(16);
    EXPECT_EQ(token_.ReadBinary(kHeaderFile, after.data(), 0, after.size()), CKR_OK);
    EXPECT_EQ(after, before);
    if (atTransaction) EXPECT_EQ(token_.EndTransaction(), CKR_OK);
  }
}

TEST_F(Token5815AutoTransport, OverUsbTheNamedMutexIsTheLock) {
  char location[16];
  std::snprintf(location, sizeof location, "%08x", static_cast<unsigned>(getpid()));
  CToken5815Auto usb(nullptr, location, true, true);
  ASSERT_EQ(usb.OpenDevice(), CKR_OK);
  EXPECT_EQ(reader_.Calls(SimulatedReader::kEstablish), 0);
  ASSERT_EQ(usb.BeginTransaction(), CKR_OK);
  ASSERT_EQ(usb.BeginTransaction(), CKR_OK) << "recursive for the thread";
  EXPECT_EQ(usb.EndTransaction(), CKR_OK);
  EXPECT_EQ(usb.EndTransaction(), CKR_OK);
  EXPECT_EQ(usb.BeginCount(), 2u);
  EXPECT_EQ(usb.EndCount(), 2u);
  // No tunnel to a device: every exchange fails as for a device that has gone.
  unsigned char serial[8];
  EXPECT_EQ(usb.GetSerialNumber(serial), CKR_DEVICE_ERROR);
  usb.CloseDevice();
  CProcessMutex::Remove(usb.MutexName());
}

}  // namespace
}  // namespace talmor::test
