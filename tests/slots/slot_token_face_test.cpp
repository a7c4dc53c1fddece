// The slot as its token driver and the driver's dialogs see it: the token it holds, the
// token's label, and a PIN the token accepted, remembered through the manager that keeps
// the slot.
#include "SlotFixture.h"
#include "tokens/TokenSlot.h"

namespace slottest {
namespace {

class SlotTokenFace : public SlotFixture {
 protected:
  std::string RememberedPin(CK_SLOT_ID slotId) {
    unsigned char out[31];
    CK_ULONG length = 0;
    manager_->GetCachedPin(slotId, out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
  }
};

TEST_F(SlotTokenFace, TheDriversSlotNamesItsTokenAndRemembersThroughItsManager) {
  AddCard(kReader);
  CSlot* slot = Arrive(kSlot, kReader);
  ASSERT_NE(slot->GetToken(), nullptr);
  TokenSlot& face = *slot;
  EXPECT_EQ(face.GetSlotId(), kSlot);
  EXPECT_EQ(face.GetToken(), slot->GetToken());

  // The label without its padding, as the dialogs name the token.
  EXPECT_EQ(face.TokenLabel(), "fake token");
  for (const std::string& label : {std::string("Payroll \xE5\xB7\xA5\xE8\xB5\x84\xE5\x8D\xA1"), std::string(32, 'L')}) {
    ASSERT_EQ(slot->GetStore()->SetLabel(label.c_str()), CKR_OK);
    EXPECT_EQ(face.TokenLabel(), label);
  }
  ASSERT_EQ(slot->GetStore()->SetLabel("        "), CKR_OK);
  EXPECT_EQ(face.TokenLabel(), "");

  face.RememberPin(Pin(kUserPin), kUserPin.size());
  EXPECT_EQ(RememberedPin(kSlot), kUserPin);
  // The remembered login is the slot's: a verification of it reaches the card.
  {
    Held operation(slot);
    EXPECT_EQ(slot->VerifyCachedPin(), CKR_OK);
  }
  slot->ClearEncryptedPin();
  EXPECT_EQ(RememberedPin(kSlot), "");

  Remove(kSlot, kReader);
  EXPECT_EQ(face.GetToken(), nullptr);
  EXPECT_EQ(face.TokenLabel(), "") << "no token, no name";
}

// A slot made without a manager (tools, tests) still names its token; it remembers no
// PIN, counts no sessions and tells nobody of its events.
TEST_F(SlotTokenFace, ASlotWithoutAManagerRemembersNothing) {
  AddCard(kReader);
  CSlot slot(nullptr, 4, "QM SLOT 4", true, env_.Base());
  ASSERT_EQ(slot.Connect(kReader, kReaderCode), CKR_OK);
  EXPECT_EQ(slot.TokenLabel(), "fake token");
  slot.RememberPin(Pin(kUserPin), kUserPin.size());
  EXPECT_EQ(RememberedPin(4), "");
  EXPECT_EQ(slot.CountSessions(), 0u);
  Held operation(&slot);
  EXPECT_EQ(slot.VerifyCachedPin(), CKR_USER_NOT_LOGGED_IN) << "nothing remembered is never sent";
  slot.PostSlotEvent(kSlotEventObjectWritten, 1);
}

}  // namespace
}  // namespace slottest
