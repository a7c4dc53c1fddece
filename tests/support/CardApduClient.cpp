/*
 * Builds card commands as bytes, sends them through one transport function and splits each answer
 * into data and status word. Protected commands first fetch an 8-byte challenge, which starts the
 * MAC appended to them. Format uses plain and protected commands to build a whole card, and the
 * PIN digest it stores comes from the same function that Verify uses later. The macro has to stand
 * before the OpenSSL headers, or the DES calls raise deprecation warnings.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "support/CardApduClient.h"

#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "tokensim/HexCodec.h"
#include "tokensim/SimSettings.h"

namespace talmor::test {
namespace {

using Bytes = CardApduClient::Bytes;

// Adds 0x80 and then zeros up to a multiple of 8. At least one byte is added: 5 bytes become 8,
// but 8 become 16, and empty data becomes one full block.
Bytes Pad(const Bytes& data) {
  Bytes out = data;
  out.push_back(0x80);
  while (out.size() % 8) out.push_back(0);
  return out;
}

DES_key_schedule Schedule(const uint8_t* key8) {
  DES_cblock block;
  std::memcpy(block, key8, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&block, &ks);
  return ks;
}

// Works through local blocks, so in and out may be the same buffer, as Mac relies on.
void Ecb(const uint8_t* in, uint8_t* out, DES_key_schedule& ks, int enc) {
  DES_cblock i, o;
  std::memcpy(i, in, 8);
  DES_ecb_encrypt(&i, &o, &ks, enc);
  std::memcpy(out, o, 8);
}

// plain has to be a multiple of 8 bytes long, which Pad guarantees, because whole blocks are
// copied. A 16-byte key gives triple DES with its halves as K1, K2, K1; an 8-byte key gives single
// DES.
Bytes EncryptEcb(const Bytes& key, const Bytes& plain) {
  Bytes out(plain.size());
  DES_key_schedule k1 = Schedule(key.data());
  DES_key_schedule k2 = Schedule(key.data() + (key.size() == 16 ? 8 : 0));
  for (size_t i = 0; i < plain.size(); i += 8) {
    DES_cblock in, o;
    std::memcpy(in, plain.data() + i, 8);
    if (key.size() == 16) {
      DES_ecb3_encrypt(&in, &o, &k1, &k2, &k1, DES_ENCRYPT);
    } else {
      DES_ecb_encrypt(&in, &o, &k1, DES_ENCRYPT);
    }
    std::memcpy(out.data() + i, o, 8);
  }
  return out;
}

const uint8_t kAppName[] = {'Q', 'U', 'I', 'L', 'L', 'M', 'A', 'R', 'K', '-', 'Q', 'M', 'P', 'K'};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes FromArray(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

Bytes H(const char* hex) {
  auto bytes = tokensim::HexCodec::Decode(hex);
  if (!bytes) throw std::invalid_argument(std::string("bad hexadecimal: ") + hex);
  return *bytes;
}

Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

}  // namespace

CardApduClient::CardApduClient(Transport transport) : transport_(std::move(transport)) {}

// Keeps a reference to the card, which therefore has to outlive the client.
CardApduClient::CardApduClient(tokensim::Card5815& card)
    : transport_([&card](const Bytes& apdu) { return card.Transmit(apdu); }) {}

// An answer too short to hold a status word gets status 0, which differs from the 0x9000 of
// success.
CardAnswer CardApduClient::Raw(const Bytes& bytes) {
  const Bytes answer = transport_(bytes);
  if (answer.size() < 2) return {answer, 0};
  return {Bytes(answer.begin(), answer.end() - 2),
          static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back())};
}

// le 0 means that no answer length is asked for. Lengths up to 255 take one byte and longer ones
// three: 300 data bytes give 00 01 2C.
Bytes CardApduClient::Encode(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, size_t le) {
  Bytes out = {cla, ins, p1, p2};
  if (!data.empty()) {
    if (data.size() <= 255) {
      out.push_back(static_cast<uint8_t>(data.size()));
    } else {
      out.insert(out.end(), {0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
    }
    out.insert(out.end(), data.begin(), data.end());
  }
  if (le > 0 && le <= 255) out.push_back(static_cast<uint8_t>(le));
  if (le > 255) out.insert(out.end(), {0x00, static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le)});
  if (out.size() == 4) out.push_back(0x00);
  return out;
}

CardAnswer CardApduClient::Plain(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, size_t le) {
  return Raw(Encode(cla, ins, p1, p2, data, le));
}

// With an 8-byte key the result is a plain CBC MAC; a 16-byte key adds two more steps on the last
// block. The first four bytes of that block are returned.
std::array<uint8_t, 4> CardApduClient::Mac(const Bytes& key, const std::array<uint8_t, 8>& iv, const Bytes& data) {
  const Bytes padded = Pad(data);
  DES_key_schedule k1 = Schedule(key.data());
  // CBC over every block with the first key; the last cipher block is the chaining value.
  Bytes cbc(padded.size());
  DES_cblock ivec;
  // DES_ncbc_encrypt writes the last cipher block back into its vector, so it gets a copy of iv.
  std::memcpy(ivec, iv.data(), 8);
  DES_ncbc_encrypt(padded.data(), cbc.data(), static_cast<long>(padded.size()), &k1, &ivec, DES_ENCRYPT);
  uint8_t state[8];
  std::memcpy(state, cbc.data() + cbc.size() - 8, 8);
  if (key.size() == 16) {
    DES_key_schedule k2 = Schedule(key.data() + 8);
    // Decrypting with the second half and encrypting again with the first turns the last block
    // into a triple DES one, while the blocks before it stay single DES.
    Ecb(state, state, k2, DES_DECRYPT);
    Ecb(state, state, k1, DES_ENCRYPT);
  }
  return {state[0], state[1], state[2], state[3]};
}

// The MAC covers the header and the length byte, so that byte has to count the four MAC bytes
// before they exist. Encrypted, 10 data bytes become 11 with their length in front and 16 after
// padding, and the length byte is 20. A body over 251 bytes would not fit it.
Bytes CardApduClient::Protect(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, const Bytes& key,
                              const std::array<uint8_t, 8>& challenge, bool encrypted) {
  Bytes body = data;
  if (encrypted) {
    Bytes plain = {static_cast<uint8_t>(data.size())};
    plain.insert(plain.end(), data.begin(), data.end());
    body = EncryptEcb(key, Pad(plain));
  }
  Bytes out = {cla, ins, p1, p2, static_cast<uint8_t>(body.size() + 4)};
  out.insert(out.end(), body.begin(), body.end());
  const auto mac = Mac(key, challenge, out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

// Takes a new challenge for each command. If the card refuses it, that answer is returned and the
// command itself is not sent.
CardAnswer CardApduClient::Secured(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data,
                                   const Bytes& key, bool encrypted) {
  const CardAnswer challenge = Plain(0x00, 0x84, 0x00, 0x00, {}, 8);
  if (challenge.sw != 0x9000 || challenge.data.size() != 8) return challenge;
  std::array<uint8_t, 8> iv{};
  std::copy(challenge.data.begin(), challenge.data.end(), iv.begin());
  return Raw(Protect(cla, ins, p1, p2, data, key, iv, encrypted));
}

// Gives 16 bytes whatever the PIN's length. Format and Verify must share this digest, the 0xFF to
// 0xFE replacement included, or a correct PIN would be refused.
Bytes CardApduClient::PinDigest(const std::string& pin) {
  Bytes digest(16);
  unsigned int len = 0;
  EVP_Digest(pin.data(), pin.size(), digest.data(), &len, EVP_md5(), nullptr);
  for (auto& b : digest) {
    if (b == 0xFF) b = 0xFE;
  }
  return digest;
}

uint16_t CardApduClient::Format(const FormatPlan& plan) {
  const Bytes eraseKey = FromArray(plan.keys.eraseMacKey.data(), 8);
  const Bytes ccKey = FromArray(plan.keys.customerCodeMacKey.data(), 8);
  const Bytes creation = FromArray(plan.keys.fsCreationKey.data(), 16);
  const Bytes transport = FromArray(plan.keys.transportKey.data(), 16);
  const Bytes atr = H("3B0F006546530517030571DF0000000000");
  Bytes mfName(16, 0);
  std::memcpy(mfName.data(), "1PAY.SYS.DDF01", 14);
  Bytes appName(16, 0);
  std::memcpy(appName.data(), kAppName, sizeof kAppName);
  // Two containers give 2 * 1048 + 166 = 2262, sent as 08 D6. The size has to fit 16 bits, which
  // holds up to 62 containers.
  const Bytes appSize = Be16(static_cast<uint16_t>(plan.containers * 1048 + 166));
  const auto ef = [](uint16_t fid, uint16_t size, const char* access) {
    return Concat({Be16(fid), Be16(size), H("000000"), H(access), H(access), H("10101010101010100000")});
  };
  const auto tries = [](uint8_t n) { return Bytes{static_cast<uint8_t>(n * 0x11)}; };

  Plain(0x00, 0xA4, 0x00, 0x00, {0x3F, 0x00});
  Secured(0x84, 0xEE, 0x00, 0x00, {0x3F, 0x00}, eraseKey, false);  // a blank card answers an error: fine
  uint16_t sw = Secured(0x84, 0xEC, 0x02, 0x00, FromArray(plan.keys.customerCode.data(), 4), ccKey, false).sw;
  if (sw != 0x9000) return sw;

  struct Step {
    uint8_t ins, p1, p2;
    Bytes data;
    const Bytes* key;  // null: a plain UPDATE BINARY of data into the current file
  };
  // Order matters: the first step runs under the erase key and carries the creation key that
  // protects the later ones, and each plain update writes into the file created just before it.
  std::vector<Step> steps = {
      {0xE0, 0x00, 0x00, Concat({H("3F0004100050C0C010"), mfName, creation}), &eraseKey},
      {0xE0, 0x02, 0x00, H("2F01000F008000C0C0 1010101010101010 0000"), &creation},
      {0xD6, 0x00, 0x00, Bytes(atr.begin() + 2, atr.end()), nullptr},
      {0xE0, 0x01, 0x00, Concat({H("20010601"), appSize, H("C0C010"), appName, creation}), &creation},
      {0xE0, 0x02, 0x00, H("FFFD09BD158000 10101010101010101010 0000"), &creation},
  };
  for (uint8_t ref = 1; ref <= plan.containers; ++ref) {
    steps.push_back({0xF0, 0x00, ref, H("040A22340434400000450401000100E9820400"), &creation});
    steps.push_back({0xF0, 0x00, ref, H("010A2A100410400000450401000100 4E820100"), &creation});
  }
  const std::vector<Step> tail = {
      {0xF0, 0x00, 0x00, Concat({H("0010031010C0010000"), transport}), &creation},
      {0xF0, 0x00, 0x0A, Concat({H("001030101034010000"), transport}), &creation},
      {0xF0, 0x00, 0x0B, Concat({H("002031101034010000"), Bytes(32, 0)}), &creation},
      {0xF0, 0x00, 0x00, Concat({H("00108B10043801"), tries(plan.userTries), H("00"), PinDigest(plan.userPin)}),
       &creation},
      {0xF0, 0x00, 0x01, Concat({H("00108B1008C001"), tries(plan.soTries), H("00"), PinDigest(plan.soPin)}), &creation},
      {0xE0, 0x02, 0x00, ef(0xA001, 474, "10"), &creation},
      {0xD6, 0x00, 0x00, Bytes(474, 0), nullptr},
      {0xE0, 0x02, 0x00, ef(0xA002, plan.publicSize, "10"), &creation},
      {0xE0, 0x02, 0x00, ef(0xA003, plan.privateSize, "34"), &creation},
  };
  steps.insert(steps.end(), tail.begin(), tail.end());
  for (const auto& s : steps) {
    sw = s.key ? Secured(0x84, s.ins, s.p1, s.p2, s.data, *s.key, false).sw : Plain(0x80, s.ins, s.p1, s.p2, s.data).sw;
    if (sw != 0x9000) return sw;
  }
  return 0x9000;
}

// The name has to match the 16 bytes Format gave the application, trailing zeros included.
uint16_t CardApduClient::SelectApplication() {
  Bytes name(16, 0);
  std::memcpy(name.data(), kAppName, sizeof kAppName);
  return Plain(0x00, 0xA4, 0x04, 0x00, name).sw;
}

uint16_t CardApduClient::Verify(uint8_t ref, const std::string& pin) {
  return Plain(0x00, 0x20, 0x00, ref, PinDigest(pin)).sw;
}

std::optional<uint8_t> CardApduClient::PinInfo(uint8_t ref) {
  const CardAnswer a = Plain(0x80, 0xFC, 0x04, ref, {}, 1);
  if (a.sw != 0x9000 || a.data.size() != 1) return std::nullopt;
  return a.data[0];
}

// Throws when the settings cannot be loaded, so a test stops there with the loader's message.
tokensim::CardKeys ProjectCardKeys() {
  std::string error;
  const auto keys = tokensim::SimSettings::Load(std::string(TALMOR_TEST_BINARY_DIR) + "/etc/talmor.conf", error);
  if (!keys) throw std::runtime_error(error);
  return *keys;
}

}  // namespace talmor::test
