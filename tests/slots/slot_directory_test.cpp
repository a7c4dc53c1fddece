// The slots as the token drivers see them: the slot manager is the process's directory
// from its initialisation to its end, and answers for its own slots.
#include "SlotFixture.h"
#include "tokens/SlotDirectory.h"

namespace slottest {
namespace {

class SlotDirectoryTest : public SlotFixture {
 protected:
  std::string RememberedPin(CK_SLOT_ID slotId) {
    unsigned char out[31];
    CK_ULONG length = 0;
    manager_->GetCachedPin(slotId, out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
  }
};

TEST_F(SlotDirectoryTest, TheManagerIsTheDirectoryUntilItEnds) {
  ASSERT_EQ(SlotDirectory::Process(), manager_.get());
  AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_NE(slot->GetToken(), nullptr);

  SlotDirectory* directory = SlotDirectory::Process();
  EXPECT_EQ(directory->TokenInSlot(kSlot), slot->GetToken());
  EXPECT_EQ(directory->TokenInSlot(kSlot + 1), nullptr) << "no such slot";

  directory->RememberPin(kSlot, Pin(kUserPin), kUserPin.size());
  EXPECT_EQ(RememberedPin(kSlot), kUserPin);

  manager_.reset();
  EXPECT_EQ(SlotDirectory::Process(), nullptr);
}

TEST_F(SlotDirectoryTest, AManagerThatEndsLeavesANewerDirectoryInPlace) {
  auto newer = std::make_unique<CSlotManager>(ManagerOptions());
  ASSERT_EQ(newer->Initialize(), 0u);
  ASSERT_EQ(SlotDirectory::Process(), newer.get());
  manager_.reset();
  EXPECT_EQ(SlotDirectory::Process(), newer.get()) << "the fixture's manager withdrew a directory not its own";
  newer.reset();
  EXPECT_EQ(SlotDirectory::Process(), nullptr);
}

}  // namespace
}  // namespace slottest
