// What the module costs beside the card: the raw round trip of one short command through
// pcscd (pcsc-lite directly), and the module's C_Login, C_GetTokenInfo, C_FindObjects
// over the token's objects, and C_Sign with a key on the card (RSA and SM2) and with a
// session key (which sends the card nothing).
// Each module operation reports the APDUs it sent (counted in the simulator's log) and
// the module's own time: the operation's time less its APDUs times the raw round trip
// taken beside it (the median over the iterations); and its time in raw round trips
// (x_raw_rtt).
//
// Last, the time from the card leaving (or entering) the reader to C_WaitForSlotEvent
// returning, beside pcscd's own notice of the same change (a raw SCardGetStatusChange).
//
// Needs a pcscd whose reader holds the simulator's card (bench/run_bench.sh sets that up).
// Environment: TALMOR_MODULE (the module to load), SIM_LOG (the simulator's log), SIM_PID
// (the simulator, which pulls its card on SIGUSR1 and puts it back on SIGUSR2).

#include <benchmark/benchmark.h>
#include <winscard.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchModule.h"
#include "OperationMeter.h"

namespace {

using bench::BenchModule;
using bench::Check;
using Clock = std::chrono::steady_clock;

const char kReaderPrefix[] = "BR xCask5815Auto";
const unsigned char kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};

// A connection of our own to the card, next to the module's.
class RawCard {
 public:
  RawCard() {
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) {
      throw std::runtime_error("no PC/SC service");
    }
    DWORD size = 0;
    if (SCardListReaders(context_, nullptr, nullptr, &size) != SCARD_S_SUCCESS) throw std::runtime_error("no reader");
    std::vector<char> names(size + 1, '\0');
    SCardListReaders(context_, nullptr, names.data(), &size);
    for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
      if (std::strncmp(name, kReaderPrefix, sizeof kReaderPrefix - 1) != 0) continue;
      DWORD protocol = 0;
      if (SCardConnect(context_, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                       &protocol) == SCARD_S_SUCCESS) {
        pci_ = protocol == SCARD_PROTOCOL_T1 ? *SCARD_PCI_T1 : *SCARD_PCI_T0;
        return;
      }
    }
    throw std::runtime_error("no reader holds the card");
  }
  ~RawCard() {
    SCardDisconnect(card_, SCARD_LEAVE_CARD);
    SCardReleaseContext(context_);
  }
  RawCard(const RawCard&) = delete;
  RawCard& operator=(const RawCard&) = delete;

  void Exchange() {
    unsigned char answer[258];
    DWORD length = sizeof answer;
    if (SCardTransmit(card_, &pci_, kGetChallenge, sizeof kGetChallenge, nullptr, answer, &length) !=
            SCARD_S_SUCCESS ||
        length != 10) {
      throw std::runtime_error("GET CHALLENGE failed");
    }
  }

 private:
  SCARDCONTEXT context_ = 0;
  SCARDHANDLE card_ = 0;
  SCARD_IO_REQUEST pci_{};
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void RawRoundTrip(benchmark::State& state) {
  RawCard card;
  for (auto _ : state) card.Exchange();
}

// The module's operations beside the raw round trip, one GET CHALLENGE of our own.
void MeasureModuleOperation(benchmark::State& state, const std::function<void()>& op,
                            const std::function<void()>& prepare = {}, const std::function<void()>& tidy = {}) {
  BenchModule::Get();
  RawCard raw;
  bench::OperationMeter([&raw] { raw.Exchange(); }, "tokensim >").Measure(state, op, prepare, tidy);
}

void Login(benchmark::State& state) {
  BenchModule& m = BenchModule::Get();
  m.Logout();
  MeasureModuleOperation(state, [&] { m.Login(); }, {}, [&] { m.Logout(); });
  m.Login();
}

void GetTokenInfo(benchmark::State& state) {
  BenchModule& m = BenchModule::Get();
  MeasureModuleOperation(state, [&] {
    CK_TOKEN_INFO info;
    Check(m.P11()->C_GetTokenInfo(m.Slot(), &info), "C_GetTokenInfo");
  });
}

// Key pairs and data objects on the token, made once: what the searches walk.
struct TokenObjects {
  CK_OBJECT_HANDLE cardKey = 0;
  CK_OBJECT_HANDLE sm2Key = 0;
  CK_OBJECT_HANDLE sessionKey = 0;
  CK_ULONG count = 0;
};

void GenerateRsaPair(CK_BBOOL onToken, CK_OBJECT_HANDLE* privateKey) {
  BenchModule& m = BenchModule::Get();
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 2048;
  CK_BYTE exponent[] = {0x01, 0x00, 0x01};
  char label[] = "bench";
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &onToken, 1},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                   {CKA_LABEL, label, sizeof label - 1}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &onToken, 1},
                                    {CKA_PRIVATE, &yes, 1},
                                    {CKA_SIGN, &yes, 1},
                                    {CKA_LABEL, label, sizeof label - 1}};
  CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0;
  Check(m.P11()->C_GenerateKeyPair(m.Session(), &generate, publicTemplate, 4, privateTemplate, 4, &publicKey,
                                   privateKey),
        "C_GenerateKeyPair");
}

void GenerateSm2Pair(CK_OBJECT_HANDLE* privateKey) {
  BenchModule& m = BenchModule::Get();
  CK_BBOOL yes = CK_TRUE;
  char label[] = "bench sm2";
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, sizeof label - 1}};
  CK_ATTRIBUTE privateTemplate[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_LABEL, label, sizeof label - 1}};
  const CK_MECHANISM_TYPE kSm2KeyPairGen = 0x10009;
  CK_MECHANISM generate{kSm2KeyPairGen, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0;
  Check(m.P11()->C_GenerateKeyPair(m.Session(), &generate, publicTemplate, 2, privateTemplate, 4, &publicKey,
                                   privateKey),
        "C_GenerateKeyPair SM2");
}

const TokenObjects& Objects() {
  static const TokenObjects objects = [] {
    BenchModule& m = BenchModule::Get();
    TokenObjects made;
    GenerateRsaPair(CK_TRUE, &made.cardKey);
    GenerateRsaPair(CK_FALSE, &made.sessionKey);
    GenerateSm2Pair(&made.sm2Key);
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    unsigned char value[64] = {};
    for (int i = 0; i < 4; ++i) {
      std::string label = "bench data " + std::to_string(i);
      CK_ATTRIBUTE dataTemplate[] = {{CKA_CLASS, &data, sizeof data},
                                     {CKA_TOKEN, &yes, 1},
                                     {CKA_LABEL, label.data(), label.size()},
                                     {CKA_VALUE, value, sizeof value}};
      CK_OBJECT_HANDLE handle = 0;
      Check(m.P11()->C_CreateObject(m.Session(), dataTemplate, 4, &handle), "C_CreateObject");
    }
    return made;
  }();
  return objects;
}

void FindObjects(benchmark::State& state) {
  BenchModule& m = BenchModule::Get();
  Objects();
  CK_ULONG found = 0;
  MeasureModuleOperation(state, [&] {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &yes, 1}};
    CK_OBJECT_HANDLE handles[64];
    Check(m.P11()->C_FindObjectsInit(m.Session(), onToken, 1), "C_FindObjectsInit");
    Check(m.P11()->C_FindObjects(m.Session(), handles, 64, &found), "C_FindObjects");
    Check(m.P11()->C_FindObjectsFinal(m.Session()), "C_FindObjectsFinal");
  });
  state.counters["objects"] = static_cast<double>(found);
}

void Sign(benchmark::State& state, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type = CKM_SHA256_RSA_PKCS) {
  BenchModule& m = BenchModule::Get();
  unsigned char data[100];
  std::memset(data, 0x42, sizeof data);
  CK_MECHANISM mechanism{type, nullptr, 0};
  MeasureModuleOperation(state, [&] {
    unsigned char signature[256];
    CK_ULONG length = sizeof signature;
    Check(m.P11()->C_SignInit(m.Session(), &mechanism, key), "C_SignInit");
    Check(m.P11()->C_Sign(m.Session(), data, sizeof data, signature, &length), "C_Sign");
  });
}

void SignWithCardKey(benchmark::State& state) { Sign(state, Objects().cardKey); }

void SignWithSessionKey(benchmark::State& state) { Sign(state, Objects().sessionKey); }

// The simulator's reader (the first of the family's readers), as pcscd lists it.
std::string CardReader() {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return {};
  DWORD size = 0;
  std::string found;
  if (SCardListReaders(context, nullptr, nullptr, &size) == SCARD_S_SUCCESS) {
    std::vector<char> names(size + 1, '\0');
    SCardListReaders(context, nullptr, names.data(), &size);
    for (const char* name = names.data(); *name != '\0'; name += std::strlen(name) + 1) {
      if (found.empty() && std::strncmp(name, kReaderPrefix, sizeof kReaderPrefix - 1) == 0) found = name;
    }
  }
  SCardReleaseContext(context);
  return found;
}

// Blocks until pcscd shows the reader with (or without) a card: when it did, by the clock.
Clock::time_point PcscdNotice(const std::string& reader, bool present) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
    throw std::runtime_error("no PC/SC service");
  }
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = present ? SCARD_STATE_EMPTY : SCARD_STATE_PRESENT;
  for (;;) {
    if (SCardGetStatusChange(context, 30000, &state, 1) != SCARD_S_SUCCESS) break;
    if ((state.dwEventState & (present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY)) != 0) break;
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
  }
  const Clock::time_point at = Clock::now();
  SCardReleaseContext(context);
  return at;
}

// Whether pcscd shows a card in the reader now.
bool CardIn(const std::string& reader) {
  SCARDCONTEXT context = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  const bool in = SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS &&
                  (state.dwEventState & SCARD_STATE_PRESENT) != 0;
  SCardReleaseContext(context);
  return in;
}

// Until the module's slot shows the token in (or out), then a moment for its event.
void WaitForModuleToken(BenchModule& module, bool present) {
  for (;;) {
    CK_SLOT_INFO info{};
    const bool in = module.P11()->C_GetSlotInfo(module.Slot(), &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0;
    if (in == present) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// One change of the card, timed from the signal to the simulator: to C_WaitForSlotEvent
// returning (the benchmark's time) and to pcscd's own notice (a counter beside it).
void MeasureSlotEvent(benchmark::State& state, bool insertion) {
  BenchModule& module = BenchModule::Get();
  const char* simPid = std::getenv("SIM_PID");
  if (simPid == nullptr) {
    state.SkipWithError("SIM_PID is not set (bench/run_bench.sh sets it)");
    return;
  }
  const pid_t simulator = static_cast<pid_t>(std::atol(simPid));
  const std::string reader = CardReader();
  double pcscdTotal = 0, moduleTotal = 0;
  CK_SLOT_ID slot = 0;
  for (auto _ : state) {
    // Untimed: the card in the state before the change, the module in step with it, and
    // every event of that taken (events of one slot that come close together merge).
    if (CardIn(reader) == insertion) {
      kill(simulator, insertion ? SIGUSR1 : SIGUSR2);
      PcscdNotice(reader, !insertion);
    }
    WaitForModuleToken(module, !insertion);
    while (module.P11()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }
    auto notice = std::async(std::launch::async, [&] { return PcscdNotice(reader, insertion); });
    const Clock::time_point start = Clock::now();
    kill(simulator, insertion ? SIGUSR2 : SIGUSR1);
    Check(module.P11()->C_WaitForSlotEvent(0, &slot, nullptr), "C_WaitForSlotEvent");
    const double took = Seconds(Clock::now() - start);
    pcscdTotal += Seconds(notice.get() - start);
    moduleTotal += took;
    state.SetIterationTime(took);
  }
  // The card goes back in for whatever runs after.
  kill(simulator, SIGUSR2);
  PcscdNotice(reader, true);
  if (state.iterations() == 0) return;
  const double n = static_cast<double>(state.iterations());
  state.counters["pcscd_notice_ms"] = pcscdTotal * 1e3 / n;
  state.counters["slot_event_ms"] = moduleTotal * 1e3 / n;
}

void CardRemovalToSlotEvent(benchmark::State& state) { MeasureSlotEvent(state, false); }
void CardInsertionToSlotEvent(benchmark::State& state) { MeasureSlotEvent(state, true); }

// SM2 with SM3 over the message, the user hash Z prepended.
void SignSm2WithCardKey(benchmark::State& state) { Sign(state, Objects().sm2Key, 0x10004); }

}  // namespace

BENCHMARK(RawRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(Login)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GetTokenInfo)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FindObjects)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SignWithCardKey)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SignWithSessionKey)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SignSm2WithCardKey)->UseManualTime()->Unit(benchmark::kMillisecond);
// Last: a removal ends the sessions the benchmarks before use.
BENCHMARK(CardRemovalToSlotEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(CardInsertionToSlotEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();
