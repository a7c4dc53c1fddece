#include <gtest/gtest.h>

#include "api/Prologue.h"
#include "support/ScriptedToken.h"
#include "tokens/DeviceRemovalScope.h"

using talmor::test::ScriptedToken;

namespace {

// One exchange whose transport fails with the given code, reported the way commands
// report every failed exchange.
CK_RV FailedCommand(CK_RV transportResult) {
  ScriptedToken token;
  token.QueueFailure(transportResult);
  const unsigned char command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  unsigned char answer[16];
  unsigned long length = sizeof answer;
  const uint16_t sw = token.ExchangeWithCapacity(command, sizeof command, answer, &length, 1000, sizeof answer);
  return sw == kSwTransportFailure ? CKR_DEVICE_ERROR : CKR_OK;
}

}  // namespace

TEST(DeviceRemoval, EntryPointReportsACardPulledOutDuringTheCall) {
  EXPECT_EQ(Guarded([] { return FailedCommand(CKR_DEVICE_REMOVED); }), CKR_DEVICE_REMOVED);
  // Other transport failures stay device errors, and the mark does not outlive its call.
  EXPECT_EQ(Guarded([] { return FailedCommand(CKR_DEVICE_ERROR); }), CKR_DEVICE_ERROR);
  EXPECT_EQ(Guarded([] { return CKR_DEVICE_ERROR; }), CKR_DEVICE_ERROR);
  // Only a device error is turned: a call that went on to another answer keeps it.
  EXPECT_EQ(Guarded([] {
              FailedCommand(CKR_DEVICE_REMOVED);
              return CKR_TOKEN_NOT_PRESENT;
            }),
            CKR_TOKEN_NOT_PRESENT);
}

TEST(DeviceRemoval, NestedCallsShareTheOuterMark) {
  EXPECT_EQ(Guarded([] {
              const CK_RV inner = Guarded([] { return FailedCommand(CKR_DEVICE_REMOVED); });
              EXPECT_EQ(inner, CKR_DEVICE_REMOVED);
              return CKR_DEVICE_ERROR;
            }),
            CKR_DEVICE_REMOVED);
}
