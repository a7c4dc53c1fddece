#pragma once

#include "platform/PcscFunctions.h"

namespace talmor::test {

// For as long as it lives, every PC/SC call of this process is counted on its way to
// pcsc-lite.
class CountedPcsc {
 public:
  CountedPcsc();
  ~CountedPcsc();
  CountedPcsc(const CountedPcsc&) = delete;
  CountedPcsc& operator=(const CountedPcsc&) = delete;

  // The calls so far, and of those the attempts to reach the service.
  unsigned long Calls() const;
  unsigned long EstablishCalls() const;
};

}  // namespace talmor::test
