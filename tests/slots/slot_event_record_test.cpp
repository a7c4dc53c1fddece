// The slot event record and the notification message that carries it between processes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/DeviceCodes.h"
#include "platform/ByteUtils.h"
#include "slots/ProcessNotifyMessage.h"
#include "slots/SlotEventRecord.h"

namespace {

// A message with the given head and record bytes, as a foreign or broken sender might
// write it.
std::vector<uint8_t> Message(uint32_t announcedL, const std::vector<uint8_t>& record) {
  // The head is two little-endian 32-bit words, a fixed 1 and then the announced length.
  // announcedL is written as given and not measured from record, so a case can make the two
  // disagree.
  std::vector<uint8_t> bytes(8);
  PutLEUInt32(bytes.data(), 1);
  PutLEUInt32(bytes.data() + 4, announcedL);
  bytes.insert(bytes.end(), record.begin(), record.end());
  return bytes;
}

// Lays the record out by hand, without Serialize, so that Parse also meets bytes the serializer
// did not make. Sixteen fixed bytes come first, then both strings with their NULs: two empty
// strings give 16 + 1 + 1 = 18.
std::vector<uint8_t> RecordBytes(const std::string& path, const std::string& name) {
  std::vector<uint8_t> bytes(16, 0);
  PutLEUInt32(bytes.data(), 2);
  PutLEUInt32(bytes.data() + 4, 1);
  bytes.insert(bytes.end(), path.begin(), path.end());
  bytes.push_back(0);
  bytes.insert(bytes.end(), name.begin(), name.end());
  bytes.push_back(0);
  return bytes;
}

}  // namespace

TEST(SlotEventRecord, RoundTripsThroughTheMessageByteForByte) {
  const SlotEventRecord record{7, kSlotEventObjectWritten, 0x8001, 13, "BR xCask5815Auto 00 00", "QM SLOT 7"};
  const std::vector<uint8_t> message = ProcessNotifyMessage::Build(record);
  // Fixed part, path, NUL, name, NUL: 49 bytes, so the message has 57. The record starts at 8, its
  // path at 8 + 16 = 24, the path's NUL is at 46 and the name at 47.
  const size_t L = 16 + 22 + 1 + 9 + 1;
  ASSERT_EQ(message.size(), 8 + L);
  EXPECT_EQ(GetLEUInt32(message.data()), kSlotEventObjectWritten);
  EXPECT_EQ(GetLEUInt32(message.data() + 4), L);
  EXPECT_EQ(GetLEUInt32(message.data() + 8), 7u);
  EXPECT_EQ(GetLEUInt32(message.data() + 16), 0x8001u);
  EXPECT_EQ(GetLEUInt32(message.data() + 20), kDevice5815Pcsc);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.data() + 24)), "BR xCask5815Auto 00 00");
  EXPECT_EQ(message[24 + 22], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.data() + 47)), "QM SLOT 7");
  // Without a buffer Serialize still returns the full record length.
  EXPECT_EQ(record.Serialize(nullptr, 0), L);

  SlotEventRecord parsed;
  ASSERT_TRUE(ProcessNotifyMessage::Parse(message.data(), message.size(), &parsed));
  EXPECT_EQ(parsed.slotId, 7u);
  EXPECT_EQ(parsed.eventCode, kSlotEventObjectWritten);
  EXPECT_EQ(parsed.extra, 0x8001u);
  EXPECT_EQ(parsed.deviceCode, kDevice5815Pcsc);
  EXPECT_EQ(parsed.devicePath, record.devicePath);
  EXPECT_EQ(parsed.slotName, record.slotName);
}

TEST(SlotEventRecord, AMessageOverTheFrameLimitIsNotBuilt) {
  SlotEventRecord record{1, 1, 0, kDevice5815Pcsc, std::string(2000, 'p'), std::string(22, 'n')};
  // 8 + 16 + 2000 + 1 + 22 + 1 fills the frame exactly. One more character makes 2049, and Build
  // then returns an empty vector, not a shortened message.
  EXPECT_EQ(ProcessNotifyMessage::Build(record).size(), 2048u);  // path and name 2022 bytes
  record.slotName += "n";
  EXPECT_TRUE(ProcessNotifyMessage::Build(record).empty());
}

struct FrameCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool accepted;
};

class NotifyMessageParse : public ::testing::TestWithParam<FrameCase> {};

TEST_P(NotifyMessageParse, AcceptsOnlyMessagesWhoseLengthsAgree) {
  const FrameCase& c = GetParam();
  SlotEventRecord record;
  // The records in the table carry slot 2 or 0, so a refused Parse that had already written to its
  // output would lose this 42.
  record.slotId = 42;
  EXPECT_EQ(ProcessNotifyMessage::Parse(c.bytes.data(), c.bytes.size(), &record), c.accepted);
  if (!c.accepted) {
    EXPECT_EQ(record.slotId, 42u);  // untouched
  }
}

const std::vector<uint8_t> kEmptyRecord = RecordBytes("", "");
const std::vector<uint8_t> kRecord = RecordBytes("00120000", "QM SLOT 2");

// The cases with L 11 and L 12 announce their true length and fail because the 16 fixed bytes are
// not all there. L 19 and L 17 sit on a record of 18 bytes, one off in each direction.
INSTANTIATE_TEST_SUITE_P(
    Table, NotifyMessageParse,
    ::testing::Values(
        FrameCase{"empty path and name, L 18", Message(18, kEmptyRecord), true},
        FrameCase{"path and name", Message(static_cast<uint32_t>(kRecord.size()), kRecord), true},
        FrameCase{"L 11", Message(11, std::vector<uint8_t>(kEmptyRecord.begin(), kEmptyRecord.begin() + 11)), false},
        FrameCase{"L 12 without the strings",
                  Message(12, std::vector<uint8_t>(kEmptyRecord.begin(), kEmptyRecord.begin() + 12)), false},
        FrameCase{"L says more than the frame holds", Message(19, kEmptyRecord), false},
        FrameCase{"L says less than the frame holds", Message(17, kEmptyRecord), false},
        FrameCase{"L larger than any frame", Message(0xFFFFFFF0u, kRecord), false},
        FrameCase{"path without its NUL",
                  Message(20, [] {
                    // The lengths agree, 16 + 4 = 20, so only the missing terminator can cause the
                    // refusal.
                    std::vector<uint8_t> r(16, 0);
                    r.insert(r.end(), {'a', 'b', 'c', 'd'});
                    return r;
                  }()),
                  false},
        FrameCase{"name without its NUL",
                  Message(19, [] {
                    // The 0 ends an empty path; the name then runs to the end of the frame
                    // unterminated.
                    std::vector<uint8_t> r(16, 0);
                    r.insert(r.end(), {0, 'n', 'm'});
                    return r;
                  }()),
                  false},
        FrameCase{"bytes after the name",
                  Message(20, [] {
                    // Both strings are empty and terminated at 18 bytes, which leaves two that
                    // belong to nothing.
                    std::vector<uint8_t> r(16, 0);
                    r.insert(r.end(), {0, 0, 'x', 'y'});
                    return r;
                  }()),
                  false},
        FrameCase{"shorter than the head", {1, 0, 0, 0, 18, 0}, false}),
    [](const ::testing::TestParamInfo<FrameCase>& info) {
      // GoogleTest takes only letters, digits and underscores in a case name, so "L 11" becomes
      // "L_11". The names must stay distinct after this replacement.
      std::string name;
      for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });
