#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

#include "CardTestFixture.h"
#include "WriteKillChecks.h"
#include "tokensim/ApduLog.h"

namespace talmor::test {
namespace {

using tokensim::Fault;

Fault Make(Fault::Kind kind, std::optional<uint8_t> ins, size_t bytes = 0, bool once = true) {
  Fault f;
  f.kind = kind;
  f.ins = ins;
  f.bytes = bytes;
  f.once = once;
  return f;
}

class CardFaultsTest : public FormattedCard {
 protected:
  std::vector<uint8_t> Serial() { return card.Transmit(Hex("80EA000008")); }
  // The value twice at the start of the selected file, and those two bytes read back.
  std::vector<uint8_t> WriteTwo(uint8_t value) {
    std::vector<uint8_t> command = Hex("80D6000002");
    command.insert(command.end(), {value, value});
    return card.Transmit(command);
  }
  std::vector<uint8_t> ReadTwo() { return card.Transmit(Hex("80B0000002")); }
};

TEST_F(CardFaultsTest, ForcedStatusReplacesTheAnswer) {
  card.ForceStatus(0xEA, 0x6A82);
  EXPECT_EQ(Serial(), Hex("6A82"));
  EXPECT_EQ(Serial().size(), 10u) << "a once-fault is used up";

  card.ForceStatus(0xEA, 0x6F00, false);
  EXPECT_EQ(Serial(), Hex("6F00"));
  EXPECT_EQ(Serial(), Hex("6F00"));
  EXPECT_EQ(client.PinInfo(0x00), 0x66) << "other instructions are untouched";
  card.ClearFaults();
  EXPECT_EQ(Serial().size(), 10u);

  // A forced status is not carried out: the PIN counter does not move.
  card.ForceStatus(0x20, 0x9000);
  EXPECT_EQ(client.Verify(0x00, "0000"), 0x9000);
  EXPECT_EQ(client.PinInfo(0x00), 0x66);

  // A flipped status is carried out: the wrong PIN costs its try, and 63C5 arrives with
  // one bit flipped.
  Fault flip = Make(Fault::Kind::kFlipStatus, 0x20);
  flip.sw = 0x0100;
  card.AddFault(flip);
  EXPECT_EQ(client.Verify(0x00, "0000"), 0x62C5);
  EXPECT_EQ(client.PinInfo(0x00), 0x65);
}

TEST_F(CardFaultsTest, AnswersCanBeShortLongOrCut) {
  const auto normal = Serial();
  ASSERT_EQ(normal.size(), 10u);
  struct Case {
    const char* name;
    Fault fault;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"two data bytes dropped", Make(Fault::Kind::kShortData, 0xEA, 2), 8},
      {"all data dropped", Make(Fault::Kind::kShortData, 0xEA, 50), 2},
      {"three extra bytes", Make(Fault::Kind::kLongData, 0xEA, 3), 13},
      {"one byte only", Make(Fault::Kind::kTruncateAnswer, 0xEA, 1), 1},
      {"silence", Make(Fault::Kind::kNoAnswer, 0xEA), 0},
      {"any instruction", Make(Fault::Kind::kTruncateAnswer, std::nullopt, 4), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    card.AddFault(c.fault);
    const auto answer = Serial();
    EXPECT_EQ(answer.size(), c.size);
    if (c.size >= 2 && c.fault.kind != Fault::Kind::kTruncateAnswer) {
      EXPECT_EQ(Hex("9000"), std::vector<uint8_t>(answer.end() - 2, answer.end()));
    }
    EXPECT_EQ(Serial(), normal);
  }
  // A challenge with more than eight bytes, as a faulty card might send.
  card.AddFault(Make(Fault::Kind::kLongData, 0x84, 3));
  EXPECT_EQ(client.Plain(0x00, 0x84, 0x00, 0x00, {}, 8).data.size(), 11u);
  // Faults for one instruction leave the others alone.
  card.AddFault(Make(Fault::Kind::kNoAnswer, 0xB0));
  EXPECT_EQ(client.SelectApplication(), 0x9000);
}

TEST_F(CardFaultsTest, ResetLosesTheLogin) {
  ASSERT_EQ(client.Verify(0x00, plan.userPin), 0x9000);
  card.AddFault(Make(Fault::Kind::kReset, 0xA4));
  EXPECT_EQ(client.SelectApplication(), 0x9000);
  ASSERT_EQ(SelectFile(0xA003), 0x9000);
  EXPECT_EQ(client.Plain(0x80, 0xB0, 0x00, 0x00, {}, 8).sw, 0x6982);
}

TEST_F(CardFaultsTest, RemovalKeepsTheContents) {
  card.AddFault(Make(Fault::Kind::kRemove, 0xB0));
  ASSERT_EQ(SelectFile(0xA001), 0x9000);
  EXPECT_TRUE(card.Transmit(Hex("80B0000008")).empty());
  EXPECT_FALSE(card.IsPresent());
  EXPECT_TRUE(Serial().empty());
  EXPECT_EQ(client.Verify(0x00, "0000"), 0) << "no answer from a card that is not there";

  card.Insert();
  EXPECT_FALSE(card.IsPowered());
  ASSERT_FALSE(card.PowerOn().empty());
  EXPECT_EQ(client.SelectApplication(), 0x9000);
  EXPECT_EQ(client.PinInfo(0x00), 0x66);
  EXPECT_EQ(client.Verify(0x00, plan.userPin), 0x9000);
}

// The faults the store's tests put on the K-th write from now: a refused write changes
// nothing, a pull leaves the card out with the write not made. Reads are not counted.
TEST_F(CardFaultsTest, TheKthWriteFromNowIsRefusedOrPulledOut) {
  ASSERT_EQ(SelectFile(0xA002), 0x9000);
  auto write = [&](uint8_t value) { return WriteTwo(value); };
  auto read = [&] { return ReadTwo(); };
  // The pulled card back in the reader, its public area selected again.
  auto putBack = [&] {
    card.Insert();
    ASSERT_FALSE(card.PowerOn().empty());
    ASSERT_EQ(client.SelectApplication(), 0x9000);
    ASSERT_EQ(SelectFile(0xA002), 0x9000);
  };
  ASSERT_TRUE(card.AddFaults("write 2 refuse\n"));
  EXPECT_EQ(write(0x11), Hex("9000"));
  EXPECT_EQ(read(), Hex("11119000")) << "a read passes and is not counted";
  EXPECT_EQ(write(0x22), Hex("6581"));
  EXPECT_EQ(read(), Hex("11119000")) << "the refused write changed nothing";
  EXPECT_EQ(write(0x33), Hex("9000")) << "the fault is used up";

  ASSERT_TRUE(card.AddFaults("write 1 remove"));
  EXPECT_TRUE(write(0x44).empty());
  EXPECT_FALSE(card.IsPresent());
  putBack();
  EXPECT_EQ(read(), Hex("33339000")) << "the pulled card never made the write";

  ASSERT_TRUE(card.AddFaults("write 1 remove-after"));
  EXPECT_TRUE(write(0x77).empty()) << "no answer";
  EXPECT_FALSE(card.IsPresent());
  putBack();
  EXPECT_EQ(read(), Hex("77779000")) << "the card made the write before it went";

  for (const char* bad : {"write 0 refuse", "write 2", "write 2 explode", "erase 1 refuse", "write 1 remove-before"}) {
    EXPECT_FALSE(card.AddFaults(std::string("write 1 refuse\n") + bad)) << bad;
  }
  EXPECT_EQ(write(0x55), Hex("9000")) << "a text with a bad line arms nothing";
  ASSERT_TRUE(card.AddFaults("write 1 refuse\nclear"));
  EXPECT_EQ(write(0x66), Hex("9000")) << "cleared";
}

// The kills of the store's tables on the card, a number that names no process (the write
// is refused all the same, and the log says why), and the texts that arm no kill. The
// simulator's log is what the tables count kills by.
TEST_F(CardFaultsTest, TheKthWriteFromNowKillsAProcess) {
  FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  tokensim::ApduLog log(trace);
  card.SetLog(&log);
  ASSERT_EQ(SelectFile(0xA002), 0x9000);
  const auto [before, after] = ExpectWritesKillProcesses(
      {[&](uint8_t value) { return WriteTwo(value); }, [&] { return ReadTwo(); },
       [&](const std::string& text) { return card.AddFaults(text); }});

  // Above every process number the system gives.
  const std::string nobody = std::to_string(std::numeric_limits<pid_t>::max());
  ASSERT_TRUE(card.AddFaults("write 1 kill " + nobody));
  EXPECT_EQ(WriteTwo(0x44), Hex("6581"));
  EXPECT_EQ(ReadTwo(), Hex("33339000"));

  for (const char* bad : {"write 1 kill", "write 1 kill-after", "write 1 kill 0", "write 1 kill -1", "write 1 kill x",
                          "write 1 kill 12x", "write 1 kill 2147483648", "write 1 refuse 7"}) {
    EXPECT_FALSE(card.AddFaults(bad)) << bad;
  }
  EXPECT_EQ(WriteTwo(0x55), Hex("9000")) << "a bad line arms nothing";

  card.SetLog(nullptr);
  std::rewind(trace);
  std::string text;
  for (int c = std::fgetc(trace); c != EOF; c = std::fgetc(trace)) text += static_cast<char>(c);
  std::fclose(trace);
  for (const std::string& note : {std::to_string(before) + " killed instead of writing",
                                  std::to_string(after) + " killed after the write", nobody + " could not be killed"}) {
    EXPECT_NE(text.find("write fault: process " + note), std::string::npos) << note;
  }
}

TEST_F(CardFaultsTest, DelayedAnswerStillArrives) {
  Fault f = Make(Fault::Kind::kDelay, 0xEA);
  f.delay = std::chrono::milliseconds(20);
  card.AddFault(f);
  EXPECT_EQ(Serial().size(), 10u);
}

}  // namespace
}  // namespace talmor::test
