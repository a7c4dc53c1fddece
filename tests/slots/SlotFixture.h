#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BuildConfig.h"
#include "api/CP11SessionManager.h"
#include "api/CSession.h"
#include "core/DeviceCodes.h"
#include "core/QmfsHeader.h"
#include "objects/AttributeTemplate.h"
#include "objects/CStoreBase.h"
#include "platform/CProcessMutex.h"
#include "platform/Settings.h"
#include "slots/CSlot.h"
#include "slots/CSlotManager.h"
#include "support/CardApduClient.h"
#include "support/FakePcsc.h"
#include "support/FakeTokenFiles.h"
#include "support/FakeUsbBus.h"
#include "support/SimToken5815.h"
#include "support/SlotTestEnvironment.h"
#include "tokensim/Card5815.h"

namespace slottest {

using Bytes = std::vector<unsigned char>;
using talmor::test::CardApduClient;
using talmor::test::SimToken5815;

inline const std::string kSoPin = "12345678";
inline const std::string kUserPin = "2468";
inline const std::string kReader = "BR xCask5815Auto 00 00";
constexpr unsigned long kReaderCode = kDevice5815Pcsc;
constexpr CK_SLOT_ID kSlot = 1;
// PIN references of the simulated card.
constexpr uint8_t kUserPinRef = 0x00;
constexpr uint8_t kSoPinRef = 0x01;

inline const unsigned char* Pin(const std::string& pin) { return reinterpret_cast<const unsigned char*>(pin.data()); }

// How the simulated card is made before it is plugged in.
struct CardSetup {
  bool formatted = true;  // false: a blank card without any file system
  bool foreignCustomerCode = false;
  uint8_t userTries = 6;
  uint8_t soTries = 10;
  uint8_t containers = 4;  // key references on the card
  uint8_t rsaPositions = 4;
  uint8_t sm2Positions = 2;
  uint16_t publicSize = 0x2000;
  uint16_t privateSize = 0x1000;
  uint32_t loginTimeoutMs = 0;
  uint32_t minPinLength = 4;  // the PIN length limits of the token information
  uint32_t maxPinLength = 16;
};

// One process's slot manager over simulated first-family cards, under IPC names of the
// test's own. Every slot the manager connects gets an in-process driver of the card
// plugged in at its device path; the idle clock and the session table are the test's.
class SlotFixture : public ::testing::Test {
 protected:
  SlotFixture() : env_("Slot") {}

  void SetUp() override {
    Settings::UseFile(SettingsPath());
    talmor::test::FakePcsc::Instance().Reset();
    talmor::test::FakePcsc::Install();
    talmor::test::FakeUsbBus::Instance().Reset();
    CSlot::SetDriverFactory([this](CSlot* slot, const std::string& path, unsigned long code,
                                   bool) -> std::unique_ptr<CTokenBase> {
      const auto card = cards_.find(path);
      if ((code != kDevice5815Pcsc && code != kDevice5815UsbMass) || card == cards_.end()) return nullptr;
      auto driver = std::make_unique<SimToken5815>(slot, path, *card->second, TokenMutexName(path), &opens_);
      if (cardEngines_) driver->probeSsf33 = driver->probeScb2 = CKR_OK;
      return driver;
    });
    CSlot::SetClock([this] { return now_.load(); });
    manager_ = std::make_unique<CSlotManager>(ManagerOptions());
    ASSERT_EQ(manager_->Initialize([this](CK_SLOT_ID id) { return sessions_.CountSlotSessions(id); }), 0u);
  }

  // What the fixture's slot manager is made with.
  virtual SlotManagerOptions ManagerOptions() const { return env_.ManagerOptions(); }
  // The settings the slots are made under (the build's).
  virtual std::string SettingsPath() const { return std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf"; }

  void TearDown() override {
    standalone_.clear();
    manager_.reset();
    CSlot::SetDriverFactory({});
    CSlot::SetClock({});
    talmor::test::FakePcsc::Restore();
    for (const auto& [path, card] : cards_) CProcessMutex::Remove(TokenMutexName(path));
    Settings::UseFile(talmor::build::kSettingsPath);
  }

  std::string TokenMutexName(const std::string& path) const { return env_.Base() + "-token-" + path; }

  // A card at the device path, made as the setup says.
  tokensim::Card5815& AddCard(const std::string& path, const CardSetup& setup = {}) {
    tokensim::CardKeys keys = talmor::test::ProjectCardKeys();
    if (setup.foreignCustomerCode) keys.customerCode = {0x01, 0x02, 0x03, 0x04};
    auto card = std::make_unique<tokensim::Card5815>(keys);
    if (setup.formatted) {
      tokensim::PersonalizeSpec spec;
      spec.soPin = kSoPin;
      spec.userPin = kUserPin;
      spec.userTries = setup.userTries;
      spec.soTries = setup.soTries;
      spec.containers = setup.containers;
      spec.publicSize = setup.publicSize;
      spec.privateSize = setup.privateSize;
      QmfsHeader header = talmor::test::FakeTokenFiles::MakeHeader(setup.publicSize, setup.privateSize);
      header.bytes[QmfsHeader::kRsaKeyPositions] = setup.rsaPositions;
      header.bytes[QmfsHeader::kSm2KeyPositions] = setup.sm2Positions;
      header.SetU32(QmfsHeader::kLoginTimeout, setup.loginTimeoutMs);
      header.SetU32(QmfsHeader::kMinPinLength, setup.minPinLength);
      header.SetU32(QmfsHeader::kMaxPinLength, setup.maxPinLength);
      spec.header.assign(header.bytes, header.bytes + QmfsHeader::kSize);
      card->Personalize(spec);
    }
    tokensim::Card5815& added = *card;
    cards_[path] = std::move(card);
    return added;
  }

  // The device arrives as the monitor reports it; the manager's slot for it.
  CSlot* Arrive(CK_SLOT_ID id, const std::string& path, unsigned long code = kReaderCode) {
    const SlotEventRecord record{static_cast<uint32_t>(id), kSlotEventArrived, 0, static_cast<uint32_t>(code), path,
                                 "QM SLOT " + std::to_string(id)};
    manager_->OnDeviceEvent(&record);
    return manager_->GetSlot(id);
  }
  void Remove(CK_SLOT_ID id, const std::string& path) {
    const SlotEventRecord record{static_cast<uint32_t>(id), kSlotEventRemoved, 0, kReaderCode, path,
                                 "QM SLOT " + std::to_string(id)};
    manager_->OnDeviceEvent(&record);
  }

  // A slot of this process outside the manager's map, under the test's names; the
  // manager is its host all the same.
  CSlot* StandaloneSlot(CK_SLOT_ID id) {
    standalone_.push_back(
        std::make_unique<CSlot>(manager_.get(), id, "QM SLOT " + std::to_string(id), true, env_.Base()));
    return standalone_.back().get();
  }

  // The slot look-up of a session the test makes: the manager's slots.
  CSession::SlotLookup ManagerSlots() {
    return [this](CK_SLOT_ID id) -> CStoreOwner* { return manager_ ? manager_->GetSlot(id) : nullptr; };
  }

  static SimToken5815* Driver(CSlot* slot) { return dynamic_cast<SimToken5815*>(slot->GetToken()); }

  // The card's own account of a PIN: tries left, asked without the module.
  static int TriesLeft(tokensim::Card5815& card, uint8_t ref) {
    CardApduClient client(card);
    client.SelectApplication();
    const auto info = client.PinInfo(ref);
    return info ? (*info & 0x0F) : -1;
  }

  // Commands with this instruction byte among those the driver sent.
  static size_t CountIns(const std::vector<Bytes>& sent, unsigned char ins) {
    return std::count_if(sent.begin(), sent.end(), [&](const Bytes& apdu) { return apdu.size() > 1 && apdu[1] == ins; });
  }

  CK_RV LoginUser(CSlot* slot) {
    if (slot->Lock() != CKR_OK) return CKR_CANT_LOCK;
    const CK_RV rv = slot->Login(CKU_USER, Pin(kUserPin), kUserPin.size());
    slot->Unlock();
    return rv;
  }

  talmor::test::SlotTestEnvironment env_;
  std::map<std::string, std::unique_ptr<tokensim::Card5815>> cards_;
  std::atomic<int> opens_{0};
  bool cardEngines_ = false;  // the drivers made from now on find SSF33 and SCB2 engines
  std::atomic<time_t> now_{1000000};
  CP11SessionManager sessions_{[this](CK_SLOT_ID id) -> CSlot* { return manager_ ? manager_->GetSlot(id) : nullptr; }};
  std::unique_ptr<CSlotManager> manager_;
  std::vector<std::unique_ptr<CSlot>> standalone_;
};

// Holds a slot for the length of a scope, as an entry point does.
class Held {
 public:
  explicit Held(CSlot* slot) : slot_(slot), rv_(slot->Lock()) {}
  ~Held() {
    if (rv_ == CKR_OK) slot_->Unlock();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  CK_RV Result() const { return rv_; }

 private:
  CSlot* slot_;
  CK_RV rv_;
};

}  // namespace slottest
