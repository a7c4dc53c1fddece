/*
 * Checks how CShareMemory lays out one shared segment and how its blocks behave when created,
 * opened, cleared or damaged. The segment holds a 12-byte header, 4096 bytes for the manager block
 * and then ten areas of 65536 bytes, one per slot. The fixture's manager block creates the
 * segment, and the blocks of the tests are placed inside it by the slot and index in their names.
 * Many checks read the raw bytes through SegmentStart and Area, so they depend on the exact
 * offsets.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>

#include "platform/ByteUtils.h"
#include "platform/CShareMemory.h"
#include "support/ChildProcess.h"
#include "support/IpcTestNames.h"

using talmor::test::ChildProcess;

namespace {

// Slot and index are written in upper-case hexadecimal, so slot 10 with index 0 ends in "_A_0".
std::string BlockName(const std::string& base, unsigned slot, unsigned index) {
  char text[64];
  std::snprintf(text, sizeof text, "%s_%X_%X", base.c_str(), slot, index);
  return text;
}

}  // namespace

// Every test builds the segment afresh under a base of its own process and removes the
// segment and every lock it made.
class ShareMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = talmor::test::UniqueIpcBase("Shm");
    ASSERT_EQ(manager_.Create(base_ + "_slotmgr", 4096), kIpcOk);
  }
  void TearDown() override {
    // Goes one past the last valid slot and index because a test also tries such names. Removing a
    // lock that does not exist just returns a code, ignored here.
    for (unsigned slot = 1; slot <= 11; ++slot) {
      for (unsigned index = 0; index <= 3; ++index) CProcessMutex::Remove(BlockName(base_, slot, index) + "_mtx");
    }
    CProcessMutex::Remove(BlockName(base_, 0, 0) + "_mtx");
    manager_.Remove();
  }

  uint8_t* SegmentStart() const { return manager_.GetData() - CShareMemory::kHeaderSize; }
  // Slots count from 1: slot 3 starts at 12 + 4096 + 2 * 65536 = 135180.
  uint8_t* Area(unsigned slot) const { return SegmentStart() + 12 + 4096 + (slot - 1) * 65536; }

  std::string base_;
  CShareMemory manager_;
};

TEST_F(ShareMemoryTest, FreshSegmentLayout) {
  const int id = talmor::test::RecordedSegment(base_ + "_shm");
  ASSERT_GE(id, 0);
  shmid_ds info{};
  ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
  // 12 + 4096 + 10 * 65536.
  EXPECT_EQ(info.shm_segsz, 659468u);
  EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
  // The fourth byte is the XOR of the three before it, 1 ^ 0 ^ 3 = 2, and the next four are the
  // size 4096 in little-endian order.
  const uint8_t expected[12] = {1, 0, 3, 2, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(SegmentStart(), expected, 12), 0);
  // A sample, not every byte. The step is 3 more than 4096, so the position within a page moves on
  // each time.
  for (size_t i = 12; i < info.shm_segsz; i += 4099) ASSERT_EQ(SegmentStart()[i], 0) << i;
}

TEST_F(ShareMemoryTest, BlocksFollowEachOtherInTheirArea) {
  CShareMemory b0, b1;
  EXPECT_EQ(b1.Create(BlockName(base_, 2, 1), 100), kIpcBadName);  // block 0 missing
  // The area starts with three four-byte sizes, one per index. The refused block 1 must leave its
  // size at 0.
  EXPECT_EQ(GetLEUInt32(Area(2) + 4), 0u);
  ASSERT_EQ(b0.Create(BlockName(base_, 2, 0), 474), kIpcOk);
  ASSERT_EQ(b1.Create(BlockName(base_, 2, 1), 100), kIpcOk);
  // The sizes and their check byte take 13 bytes, then comes block 0 with its own 12-byte header.
  EXPECT_EQ(b0.GetData() - 12, Area(2) + 13);
  EXPECT_EQ(b1.GetData() - b0.GetData(), 12 + 474);
  const uint8_t* area = Area(2);
  EXPECT_EQ(GetLEUInt32(area), 474u);
  EXPECT_EQ(GetLEUInt32(area + 4), 100u);
  // XOR of all twelve size bytes, of which just these three are not zero: 474 is DA 01 and 100 is
  // 64, giving BF.
  EXPECT_EQ(area[12], static_cast<uint8_t>(area[0] ^ area[1] ^ area[4]));
  const uint8_t header1[8] = {1, 2, 1, 1 ^ 2 ^ 1, 100, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b1.GetData() - 12, header1, 8), 0);
}

TEST_F(ShareMemoryTest, AreaHoldsAtMostItsCapacity) {
  CShareMemory b0, b1, b2;
  ASSERT_EQ(b0.Create(BlockName(base_, 3, 0), 474), kIpcOk);
  ASSERT_EQ(b1.Create(BlockName(base_, 3, 1), 32768), kIpcOk);
  uint8_t before[13];
  std::memcpy(before, Area(3), 13);
  // One byte too many. Of 65536 bytes, 13 go to the area's head, 36 to three block headers and 4
  // to the writer mark, leaving 65483; less 474 and 32768, that is 32241.
  EXPECT_EQ(b2.Create(BlockName(base_, 3, 2), 32242), kIpcBadName);
  EXPECT_EQ(std::memcmp(before, Area(3), 13), 0);
  ASSERT_EQ(b2.Create(BlockName(base_, 3, 2), 32241), kIpcOk);
  // The last byte of the last block is the last byte before the area's writer mark.
  std::memset(b2.GetData(), 0xFF, 32241);
  EXPECT_EQ(b2.GetData() + 32241, Area(3) + 65536 - 4);
  // Filling the last block to its end has not touched the mark right behind it.
  EXPECT_EQ(b0.GetWriterMark(), 0u);
}

// The writer mark of a slot's area is one for all its blocks, outlives the process that
// set it (it tells the next user that a writer died half-way) and goes with the blocks.
TEST_F(ShareMemoryTest, TheWriterMarkOutlivesItsWriterAndGoesWithTheBlocks) {
  CShareMemory b0, b1, elsewhere;
  ASSERT_EQ(b0.Create(BlockName(base_, 4, 0), 474), kIpcOk);
  ASSERT_EQ(b1.Create(BlockName(base_, 4, 1), 1000), kIpcOk);
  ASSERT_EQ(elsewhere.Create(BlockName(base_, 5, 0), 474), kIpcOk);
  EXPECT_EQ(b0.GetWriterMark(), 0u);
  ChildProcess writer([&] {
    CShareMemory mine;
    if (mine.Open(BlockName(base_, 4, 1)) != kIpcOk) return 1;
    // Set through block 1 by a process that then ends; the parent reads the same value through
    // block 0.
    mine.SetWriterMark(static_cast<uint32_t>(getpid()));
    return 0;
  });
  const pid_t pid = writer.Pid();
  ASSERT_EQ(writer.Wait(), 0);
  EXPECT_EQ(b0.GetWriterMark(), static_cast<uint32_t>(pid));
  EXPECT_EQ(b1.GetWriterMark(), static_cast<uint32_t>(pid));
  EXPECT_EQ(elsewhere.GetWriterMark(), 0u) << "another slot's area";
  CShareMemory unattached;
  EXPECT_EQ(unattached.GetWriterMark(), 0u);

  ASSERT_EQ(b1.Clear(), kIpcOk);
  EXPECT_EQ(b0.GetWriterMark(), static_cast<uint32_t>(pid)) << "an area block cleared alone";
  ASSERT_EQ(b0.Clear(), kIpcOk);
  ASSERT_EQ(b0.Create(BlockName(base_, 4, 0), 474), kIpcOk);
  EXPECT_EQ(b0.GetWriterMark(), 0u) << "the blocks made anew";
  b0.SetWriterMark(7);
  CShareMemory again;
  ASSERT_EQ(again.Create(BlockName(base_, 4, 0), 474), kIpcOk);  // attaches the block that is there
  EXPECT_EQ(again.GetWriterMark(), 7u);
}

TEST_F(ShareMemoryTest, NamesOutOfRangeAreRefused) {
  CShareMemory block;
  // Slots run from 1 to 10 and indexes from 0 to 2, so these names lie just outside.
  EXPECT_EQ(block.Create(BlockName(base_, 11, 0), 10), kIpcBadName);
  EXPECT_EQ(block.Create(BlockName(base_, 0, 0), 10), kIpcBadName);
  EXPECT_EQ(block.Create(BlockName(base_, 1, 3), 10), kIpcBadName);
  EXPECT_EQ(block.Create("", 10), kIpcBadName);
  EXPECT_EQ(block.Create(BlockName(base_, 1, 0), 0), kIpcBadName);
  EXPECT_EQ(block.Create(BlockName(base_, 1, 0), 65537), kIpcBadName);
  // Missing and not badly named: the refused sizes above created nothing under this valid name.
  EXPECT_EQ(block.Open(BlockName(base_, 1, 0)), kIpcMissing);
}

TEST_F(ShareMemoryTest, AnotherProcessSeesBlocksAndCounters) {
  CShareMemory block;
  ASSERT_EQ(block.Create(BlockName(base_, 1, 0), 474), kIpcOk);
  block.GetData()[0] = 0x42;
  EXPECT_EQ(block.IncrementChangeCounter(), 1u);

  ChildProcess child([&] {
    CShareMemory mirror;
    if (mirror.Open(BlockName(base_, 1, 0)) != kIpcOk) return 1;
    // Open takes the current counter as already seen, so changes made before it do not count as
    // news.
    if (mirror.GetChangeCounter() != 1 || mirror.GetLastSeenCounter() != 1) return 2;
    if (mirror.GetData()[0] != 0x42 || mirror.GetSize() != 474) return 3;
    mirror.Lock();
    mirror.GetData()[1] = 0x43;
    mirror.IncrementChangeCounter();
    mirror.Unlock();
    return 0;
  });
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(block.GetChangeCounter(), 2u);
  // Still 1, from this object's own increment. The gap to the counter's 2 is how it can tell that
  // someone else has changed the block.
  EXPECT_EQ(block.GetLastSeenCounter(), 1u);
  EXPECT_EQ(block.GetData()[1], 0x43);
}

TEST_F(ShareMemoryTest, SizeChangeRebuildsTheBlock) {
  CShareMemory first, second;
  ASSERT_EQ(first.Create(BlockName(base_, 4, 0), 474), kIpcOk);
  first.GetData()[0] = 1;
  first.IncrementChangeCounter();
  // The size differs, so this call fails but clears the old block; the same call repeated then
  // creates it anew, with counter and data at zero.
  EXPECT_EQ(second.Create(BlockName(base_, 4, 0), 500), kIpcBadName);
  ASSERT_EQ(second.Create(BlockName(base_, 4, 0), 500), kIpcOk);
  EXPECT_EQ(second.GetChangeCounter(), 0u);
  EXPECT_EQ(second.GetData()[0], 0);
}

TEST_F(ShareMemoryTest, ClearedBlockReadsAsMissing) {
  CShareMemory block, other;
  ASSERT_EQ(block.Create(BlockName(base_, 5, 0), 474), kIpcOk);
  ASSERT_EQ(other.Create(BlockName(base_, 6, 0), 474), kIpcOk);
  // The last byte of the 474, checked again below through another object.
  other.GetData()[473] = 9;
  EXPECT_EQ(block.Clear(), kIpcOk);
  EXPECT_FALSE(block.IsAttached());
  CShareMemory reader;
  EXPECT_EQ(reader.Open(BlockName(base_, 5, 0)), kIpcMissing);
  EXPECT_EQ(other.Close(), kIpcOk);
  // Closing one object leaves every other attachment of the process usable.
  ASSERT_EQ(reader.Open(BlockName(base_, 6, 0)), kIpcOk);
  EXPECT_EQ(reader.GetData()[473], 9);
}

TEST_F(ShareMemoryTest, ResetOnlyOnTheManagerBlockThatCreated) {
  CShareMemory opened, store;
  ASSERT_EQ(opened.Open(base_ + "_slotmgr"), kIpcOk);
  // An object that merely opened the manager block may not reset it, and a slot's block may not
  // either, though with another code.
  EXPECT_EQ(opened.Reset(), kIpcMissing);
  ASSERT_EQ(store.Create(BlockName(base_, 1, 0), 474), kIpcOk);
  EXPECT_EQ(store.Reset(), kIpcBadName);
  manager_.GetData()[0] = 7;
  manager_.IncrementChangeCounter();
  ASSERT_EQ(manager_.Reset(), kIpcOk);
  EXPECT_EQ(manager_.GetData()[0], 0);
  EXPECT_EQ(manager_.GetChangeCounter(), 0u);
  EXPECT_EQ(GetLEUInt32(Area(1)), 0u);  // store blocks are gone
}

TEST_F(ShareMemoryTest, DamagedAreaIsRefusedNotFollowed) {
  CShareMemory block;
  ASSERT_EQ(block.Create(BlockName(base_, 7, 0), 474), kIpcOk);
  block.Close();
  // Sizes that no longer fit the area, with a check byte that matches them.
  uint8_t* area = Area(7);
  // Together 120000 bytes, far more than the 65536 of an area.
  PutLEUInt32(area, 60000);
  PutLEUInt32(area + 4, 60000);
  uint8_t check = 0;
  // The check byte is made to match again, so the sizes themselves must be what gets the area
  // refused.
  for (int i = 0; i < 12; ++i) check ^= area[i];
  area[12] = check;
  CShareMemory reader;
  EXPECT_EQ(reader.Open(BlockName(base_, 7, 1)), kIpcBadName);
  area[0] ^= 1;  // and a wrong check byte
  EXPECT_EQ(reader.Open(BlockName(base_, 7, 0)), kIpcBadName);
}
