// The bank token on the simulated USB bus through the module built for that bus: C_GetTokenInfo
// (a plain exchange), C_Login, C_Sign (SHA256-RSA-PKCS with an RSA-2048 key made on the
// token), C_Decrypt (PKCS#1 v1.5 with the same key) and C_GenerateRandom, beside the raw
// round trip of the transport the module speaks: one command through the bus's own client
// (the device connection the module's USB layer uses on this bus), claim, bulk-only command
// and answer phases, release, with no module in between. The token turns a command that
// does not come through its session channel away with 69 88 and does nothing else, so that
// exchange is the transport alone. The bus's ping (one control request on a new
// connection) is shown too: the floor of any request on the bus.
//
// Each module operation reports the exchanges it made on the bus (counted in the bus's
// log), the module's own time (the operation's time less its exchanges times the raw
// round trip taken beside it, the median over the iterations) and its time in raw round
// trips (x_raw_rtt). The module's own time holds the token's work on each command too
// (the simulator's channel ciphers, its RSA operation for a signature, a deciphering or
// the login's PIN block), which the raw exchange does not cause: it is the most the
// module can cost. Every result is checked once before anything is timed: OpenSSL
// verifies the signature with the token's public key and enciphers what C_Decrypt must
// give back.
//
// The token's button: a plain message (not a transaction text) is signed by its hash at
// once, and the token is told through the bus's control that the PIN commands and
// deciphering need no press ("no-button"), so no operation here waits for the user. (A
// transaction text waits for a press whatever the setting; its time is the module's
// button poll and its pause after the press, not the module's work.)
//
// Needs the bus with a bank token plugged in (bench/run_bench.sh BUILD bench_bank sets
// that up). Environment: TALMOR_MODULE (the module to load; the build's module for the
// simulated bus when unset), USB_LOCATION (the token's location on the bus, hexadecimal),
// SIM_LOG (the bus's log).

#include <benchmark/benchmark.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchModule.h"
#include "BenchOpenSsl.h"
#include "BuildConfig.h"
#include "OperationMeter.h"
#include "platform/UsbInterfaceClaim.h"
#include "platform/UsbWatcher.h"
#include "tokensim/usb/UsbSimControl.h"
#include "tokensim/usb/client/SimUsbDevice.h"

namespace {

using bench::BenchModule;
using bench::Bytes;
using bench::Check;

constexpr uint16_t kBankTokenProduct = 0x0713;
constexpr unsigned kTransferTimeoutMs = 10000;
constexpr size_t kStatusSize = 13;
// The command that goes out raw: a GET CHALLENGE outside the session channel.
const unsigned char kRawCommand[] = {0x00, 0x84, 0x00, 0x00, 0x08};
const unsigned char kChannelLost[] = {0x69, 0x88};
constexpr size_t kAnswerRoom = 258;

// The token's location on the bus, from USB_LOCATION.
uint32_t TokenLocation() {
  const char* text = std::getenv("USB_LOCATION");
  if (text == nullptr) throw std::runtime_error("USB_LOCATION is not set (bench/run_bench.sh sets it)");
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
}

// One wrapper of the bulk-only transport as the tokens take it: "USBC", a tag, the length
// of the data phase, its direction, and the tokens' vendor command block.
Bytes CommandWrapper(uint32_t length, bool dataIn) {
  Bytes w = {'U', 'S', 'B', 'C', 0x44, 0x33, 0x22, 0x11};
  for (int i = 0; i < 4; ++i) w.push_back(static_cast<unsigned char>(length >> (8 * i)));
  w.push_back(dataIn ? 0x80 : 0x00);
  w.push_back(0x00);  // logical unit
  w.push_back(0x0A);  // command block length
  const unsigned char block[16] = {0xFF, 'X', 'C', 'A', 'S', 'K', 0x00, 0x00, 0x00, 'U'};
  w.insert(w.end(), block, block + sizeof block);
  return w;
}

// The token opened on the bus next to the module's own connection to it: one command and
// its answer per Exchange, with the interface claimed around it as the module does.
class RawBankTunnel {
 public:
  RawBankTunnel() {
    uint16_t vendor = 0;
    if (!ConfiguredUsbVendorId(&vendor)) throw std::runtime_error("the settings name no USB vendor id");
    if (tokensim::usb::SimUsbDevice::Open(talmor::build::kUsbSimSocketPath, vendor, kBankTokenProduct,
                                          TokenLocation(), &device_) != UsbResult::kOk) {
      throw std::runtime_error("the bank token is not on the bus");
    }
  }

  void Exchange() {
    UsbInterfaceClaim claim(*device_);
    if (claim.Result() != UsbResult::kOk) throw std::runtime_error("the token's interface was not claimed");
    Write(CommandWrapper(sizeof kRawCommand, false));
    Write(Bytes(kRawCommand, kRawCommand + sizeof kRawCommand));
    ReadStatus();
    Write(CommandWrapper(kAnswerRoom, true));
    unsigned char answer[kAnswerRoom];
    size_t got = 0;
    if (device_->BulkRead(tokensim::usb::kBulkInEndpoint, answer, sizeof answer, &got, kTransferTimeoutMs) !=
            UsbResult::kOk ||
        got != sizeof kChannelLost || std::memcmp(answer, kChannelLost, got) != 0) {
      throw std::runtime_error("the token's answer is not 69 88");
    }
    // The status that stands where more answer would be ends the exchange.
    ReadStatus();
  }

 private:
  void Write(const Bytes& bytes) {
    size_t done = 0;
    if (device_->BulkWrite(tokensim::usb::kBulkOutEndpoint, bytes.data(), bytes.size(), &done, kTransferTimeoutMs) !=
            UsbResult::kOk ||
        done != bytes.size()) {
      throw std::runtime_error("a bulk write failed");
    }
  }

  void ReadStatus() {
    unsigned char status[kStatusSize];
    size_t got = 0;
    if (device_->BulkRead(tokensim::usb::kBulkInEndpoint, status, sizeof status, &got, kTransferTimeoutMs) !=
            UsbResult::kOk ||
        got != kStatusSize || std::memcmp(status, "USBS", 4) != 0 || status[12] != 0) {
      throw std::runtime_error("the token's status is not a good one");
    }
  }

  std::unique_ptr<UsbDevice> device_;
};

RawBankTunnel& Raw() {
  static RawBankTunnel raw;
  return raw;
}

tokensim::usb::UsbSimControl& Bus() {
  static tokensim::usb::UsbSimControl bus(talmor::build::kUsbSimSocketPath);
  return bus;
}

// The module with the token logged in, and the token told that nothing waits for its button.
BenchModule& Module() {
  static BenchModule& module = [] () -> BenchModule& {
    if (!Bus().DeviceControl(TokenLocation(), "no-button")) throw std::runtime_error("the token took no no-button");
    return BenchModule::Get();
  }();
  return module;
}

void MeasureModuleOperation(benchmark::State& state, const std::function<void()>& op,
                            const std::function<void()>& prepare = {}, const std::function<void()>& tidy = {}) {
  Module();
  bench::OperationMeter([] { Raw().Exchange(); }, "tokensim raw >").Measure(state, op, prepare, tidy);
}

void RawRoundTrip(benchmark::State& state) {
  for (auto _ : state) Raw().Exchange();
}

void BusPing(benchmark::State& state) {
  for (auto _ : state) {
    if (!Bus().Ping()) Check(CKR_DEVICE_ERROR, "the bus's ping");
  }
}

void GetTokenInfo(benchmark::State& state) {
  BenchModule& m = Module();
  CK_TOKEN_INFO info{};
  Check(m.P11()->C_GetTokenInfo(m.Slot(), &info), "C_GetTokenInfo");
  if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
    state.SkipWithError("the token is not formatted");
    return;
  }
  MeasureModuleOperation(state, [&] { Check(m.P11()->C_GetTokenInfo(m.Slot(), &info), "C_GetTokenInfo"); });
}

void Login(benchmark::State& state) {
  BenchModule& m = Module();
  m.Logout();
  MeasureModuleOperation(state, [&] { m.Login(); }, {}, [&] { m.Logout(); });
  m.Login();
}

// An RSA-2048 key pair made on the token once, allowed to sign and decipher, and its
// public half in OpenSSL.
struct TokenKey {
  CK_OBJECT_HANDLE privateKey = 0;
  bench::Pkey publicKey;
};

Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  BenchModule& m = Module();
  CK_ATTRIBUTE query{type, nullptr, 0};
  Check(m.P11()->C_GetAttributeValue(m.Session(), object, &query, 1), "C_GetAttributeValue (length)");
  Bytes value(query.ulValueLen);
  query.pValue = value.data();
  Check(m.P11()->C_GetAttributeValue(m.Session(), object, &query, 1), "C_GetAttributeValue");
  return value;
}

const TokenKey& Key() {
  static const TokenKey key = [] {
    BenchModule& m = Module();
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    char label[] = "bench bank key";
    CK_BYTE id[] = {0x02};
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                     {CKA_VERIFY, &yes, 1},
                                     {CKA_ENCRYPT, &yes, 1},
                                     {CKA_ID, id, sizeof id},
                                     {CKA_LABEL, label, sizeof label - 1}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, 1},   {CKA_PRIVATE, &yes, 1},   {CKA_SIGN, &yes, 1},
                                      {CKA_DECRYPT, &yes, 1}, {CKA_ID, id, sizeof id}, {CKA_LABEL, label, sizeof label - 1}};
    CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    TokenKey made;
    CK_OBJECT_HANDLE publicKey = 0;
    Check(m.P11()->C_GenerateKeyPair(m.Session(), &generate, publicTemplate, 7, privateTemplate, 6, &publicKey,
                                     &made.privateKey),
          "C_GenerateKeyPair");
    made.publicKey = bench::RsaPublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    if (!made.publicKey) throw std::runtime_error("OpenSSL does not take the token's public key");
    return made;
  }();
  return key;
}

// A single-part operation with the token's key (C_SignInit and C_Sign, or C_DecryptInit
// and C_Decrypt: the same shapes) on input; its result is checked once, then it is timed.
void MeasureKeyOperation(benchmark::State& state, CK_MECHANISM_TYPE type, CK_C_SignInit init, CK_C_Sign run,
                         Bytes input, const std::function<bool(const Bytes&)>& good, const char* failure) {
  BenchModule& m = Module();
  const CK_OBJECT_HANDLE key = Key().privateKey;
  CK_MECHANISM mechanism{type, nullptr, 0};
  Bytes out(512);
  CK_ULONG length = 0;
  auto once = [&] {
    length = out.size();
    Check(init(m.Session(), &mechanism, key), "the operation's init");
    Check(run(m.Session(), input.data(), input.size(), out.data(), &length), "the operation");
  };
  once();
  if (!good(Bytes(out.begin(), out.begin() + static_cast<long>(length)))) {
    state.SkipWithError(failure);
    return;
  }
  MeasureModuleOperation(state, once);
}

void Sign(benchmark::State& state) {
  CK_FUNCTION_LIST* p11 = Module().P11();
  const Bytes data(100, 0x42);
  MeasureKeyOperation(
      state, CKM_SHA256_RSA_PKCS, p11->C_SignInit, p11->C_Sign, data,
      [&](const Bytes& signature) { return bench::OpenSslVerify(Key().publicKey.get(), "SHA256", data, signature); },
      "OpenSSL does not verify the token's signature");
}

void Decrypt(benchmark::State& state) {
  CK_FUNCTION_LIST* p11 = Module().P11();
  const Bytes secret(32, 0x5A);
  MeasureKeyOperation(
      state, CKM_RSA_PKCS, p11->C_DecryptInit, p11->C_Decrypt, bench::OpenSslRsa(Key().publicKey.get(), true, secret),
      [&](const Bytes& plain) { return plain == secret; }, "C_Decrypt did not give back what OpenSSL enciphered");
}

void GenerateRandom(benchmark::State& state) {
  BenchModule& m = Module();
  Bytes random(static_cast<size_t>(state.range(0)));
  auto once = [&] {
    Check(m.P11()->C_GenerateRandom(m.Session(), random.data(), random.size()), "C_GenerateRandom");
  };
  // Two draws that agree, or one that left the buffer as it was, are no random bytes.
  once();
  const Bytes first = random;
  std::fill(random.begin(), random.end(), 0);
  once();
  if (random == first || random == Bytes(random.size(), 0)) {
    state.SkipWithError("C_GenerateRandom gave the same bytes twice");
    return;
  }
  MeasureModuleOperation(state, once);
}

}  // namespace

BENCHMARK(BusPing)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(GetTokenInfo)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Login)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sign)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Decrypt)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GenerateRandom)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  // The module built for the simulated bus, unless the caller names another.
  setenv("TALMOR_MODULE", TALMOR_BANK_MODULE, 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
