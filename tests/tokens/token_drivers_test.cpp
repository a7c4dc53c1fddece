// Which driver the slot gets for a device code: one row per token family and transport.
#include <gtest/gtest.h>

#include "core/DeviceCodes.h"
#include "slots/CSlot.h"
#include "tokens/TokenDrivers.h"
#include "tokens/bank/CTokenh5kPlov.h"
#include "tokens/card/CToken5815Auto.h"

namespace talmor::test {
namespace {

TEST(TokenDrivers, EachFamilyAndTransportHasItsRow) {
  const auto reader = MakeTokenDriver(nullptr, "BR xCask5815Auto 00 00", kDevice5815Pcsc, true);
  const auto* first = dynamic_cast<CToken5815Auto*>(reader.get());
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->UsesUsb());
  EXPECT_EQ(first->GetName(), "BR xCask5815Auto 00 00");

  const auto tunnel = MakeTokenDriver(nullptr, "01100000", kDevice5815UsbMass, true);
  ASSERT_NE(dynamic_cast<CToken5815Auto*>(tunnel.get()), nullptr);
  EXPECT_TRUE(dynamic_cast<CToken5815Auto*>(tunnel.get())->UsesUsb());

  const auto bank = CSlot::MakeModuleDriver(nullptr, "01200000", kDeviceBankToken, false);
  ASSERT_NE(dynamic_cast<CTokenh5kPlov*>(bank.get()), nullptr);
  EXPECT_EQ(bank->GetName(), "01200000");
  // The bank token lists its 27 mechanisms and runs only RSA on the token.
  CK_ULONG count = 0;
  ASSERT_EQ(bank->GetMechanismList(nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 27u);
  EXPECT_TRUE(bank->IsHardwareMechanism(CKM_RSA_PKCS));
  EXPECT_FALSE(bank->IsHardwareMechanism(CKM_SHA256));

  // Codes of models no driver serves (the slot answers them CKR_HOST_MEMORY).
  for (unsigned long code : {kDeviceNone, kDeviceUsb0701, kDeviceHidToken, kDevice4420, kDeviceZrb, kDeviceUsb0715}) {
    EXPECT_EQ(MakeTokenDriver(nullptr, "reader", code, true), nullptr) << code;
  }
}

// The slot wires either family's key positions to its store through the driver base.
TEST(TokenDrivers, EitherFamilyTakesItsKeyPositionsFromTheSlot) {
  for (DeviceCode code : {kDevice5815Pcsc, kDeviceBankToken}) {
    const auto token = MakeTokenDriver(nullptr, "01200000", code, true);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->GetContainerCount(0), 0u) << "no positions before the store says";
    token->SetKeyPositionSource([](CK_ULONG kind) -> uint8_t { return kind == 0 ? 3 : 2; });
    EXPECT_EQ(token->GetContainerCount(0), 3u) << code;
    EXPECT_EQ(token->GetContainerCount(0x10009), 2u) << code;
    EXPECT_EQ(token->GetContainerCount(0x10002), 0u) << code;
  }
}

}  // namespace
}  // namespace talmor::test
