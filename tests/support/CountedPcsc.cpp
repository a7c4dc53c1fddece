/*
 * Puts a table of counting functions in front of the PC/SC calls, each of which adds to the
 * counters and passes its arguments on to the system table. The counters belong to the process and
 * no code here sets them back to zero, so a later CountedPcsc goes on from the earlier totals.
 */
#include "support/CountedPcsc.h"

#include <atomic>
#include <type_traits>

namespace talmor::test {

namespace {

std::atomic<unsigned long> g_calls{0};
std::atomic<unsigned long> g_establishCalls{0};

template <auto Field>
struct Counted;
// Takes the argument list from the type of the table's field, so one template fits all the
// signatures.
template <typename... Args, LONG (*PcscFunctions::*Field)(Args...)>
struct Counted<Field> {
  static LONG Call(Args... args) {
    ++g_calls;
    // Pointers to members of different types cannot be compared, so the type is tested at compile
    // time before the value.
    if constexpr (std::is_same_v<decltype(Field), decltype(&PcscFunctions::EstablishContext)>) {
      if (Field == &PcscFunctions::EstablishContext) ++g_establishCalls;
    }
    return (SystemPcscFunctions().*Field)(args...);
  }
};

const PcscFunctions kCountedPcsc = {
    Counted<&PcscFunctions::EstablishContext>::Call, Counted<&PcscFunctions::ReleaseContext>::Call,
    Counted<&PcscFunctions::ListReaders>::Call,      Counted<&PcscFunctions::Connect>::Call,
    Counted<&PcscFunctions::Reconnect>::Call,        Counted<&PcscFunctions::Disconnect>::Call,
    Counted<&PcscFunctions::BeginTransaction>::Call, Counted<&PcscFunctions::EndTransaction>::Call,
    Counted<&PcscFunctions::Transmit>::Call,         Counted<&PcscFunctions::Status>::Call,
    Counted<&PcscFunctions::GetStatusChange>::Call,  Counted<&PcscFunctions::Cancel>::Call,
};

}  // namespace

CountedPcsc::CountedPcsc() { SetPcscFunctions(&kCountedPcsc); }

CountedPcsc::~CountedPcsc() { SetPcscFunctions(nullptr); }

unsigned long CountedPcsc::Calls() const { return g_calls.load(); }

unsigned long CountedPcsc::EstablishCalls() const { return g_establishCalls.load(); }

}  // namespace talmor::test
