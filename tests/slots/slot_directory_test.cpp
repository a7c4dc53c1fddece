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

  // The label without its padding, as the dialogs name the token.
  EXPECT_EQ(directory->TokenLabel(kSlot), "fake token");
  for (const std::string& label : {std::string("Payroll \xE5\xB7\xA5\xE8\xB5\x84\xE5\x8D\xA1"), std::string(32, 'L')}) {
    ASSERT_EQ(slot->GetStore()->SetLabel(label.c_str()), CKR_OK);
    EXPECT_EQ(directory->TokenLabel(kSlot), label);
  }
  ASSERT_EQ(slot->GetStore()->SetLabel("        "), CKR_OK);
  EXPECT_EQ(directory->TokenLabel(kSlot), "");
  EXPECT_EQ(directory->TokenLabel(kSlot + 1), "") << "no such slot";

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
