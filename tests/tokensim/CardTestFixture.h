/*
 * Gives card tests a hex decoder and a fixture whose card is already formatted, with its
 * application selected, before the test body runs.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CardApduClient.h"
#include "tokensim/Card5815.h"
#include "tokensim/HexCodec.h"

namespace talmor::test {

inline std::vector<uint8_t> Hex(const std::string& text) {
  auto bytes = tokensim::HexCodec::Decode(text);
  // Bad hex fails the test but still returns an empty vector, so the caller carries on.
  if (!bytes) ADD_FAILURE() << "bad hex in test: " << text;
  return bytes ? *bytes : std::vector<uint8_t>{};
}

// A card with the project's keys, formatted through APDUs the way the host formats it,
// with its application selected.
class FormattedCard : public ::testing::Test {
 protected:
  FormattedCard() : keys(ProjectCardKeys()), card(keys), client(card) { plan.keys = keys; }

  void SetUp() override {
    ASSERT_EQ(client.Format(plan), 0x9000);
    ASSERT_EQ(client.SelectApplication(), 0x9000);
  }

  uint16_t SelectFile(uint16_t fid) {
    return client.Plain(0x00, 0xA4, 0x00, 0x00, {static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid)}).sw;
  }

  std::vector<uint8_t> TransportKey() const { return {keys.transportKey.begin(), keys.transportKey.end()}; }

  // Declaration order matters: the card is built from the keys and the client from the card, so
  // both must come after what they use.
  tokensim::CardKeys keys;
  tokensim::Card5815 card;
  CardApduClient client;
  CardApduClient::FormatPlan plan;
};

}  // namespace talmor::test
