/*
 * Chooses and constructs the token driver for a device code. The table pairs each code with a
 * factory, and the lookup calls the factory of the matching row, so a further device needs only a
 * row here.
 */
#include "tokens/TokenDrivers.h"

#include <iterator>

#include "core/DeviceCodes.h"
#include "tokens/bank/CTokenh5kPlov.h"
#include "tokens/card/CToken5815Auto.h"

namespace {

using Factory = std::unique_ptr<CTokenBase> (*)(TokenSlot* slot, const std::string& name, bool firstProcess);

struct DriverRow {
  unsigned long deviceCode;
  Factory make;
};

// The lambdas capture nothing and name the base pointer as their return type, because only then do
// they convert to the plain function pointer of the row.
constexpr DriverRow kDrivers[] = {
    {kDevice5815Pcsc,
     [](TokenSlot* slot, const std::string& name, bool firstProcess) -> std::unique_ptr<CTokenBase> {
       return std::make_unique<CToken5815Auto>(slot, name, firstProcess, false);
     }},
    {kDevice5815UsbMass,
     [](TokenSlot* slot, const std::string& name, bool firstProcess) -> std::unique_ptr<CTokenBase> {
       // The same class serves both transports of this family; the last argument is true for the
       // USB mass-storage one.
       return std::make_unique<CToken5815Auto>(slot, name, firstProcess, true);
     }},
    {kDeviceBankToken,
     [](TokenSlot* slot, const std::string& name, bool firstProcess) -> std::unique_ptr<CTokenBase> {
       return std::make_unique<CTokenh5kPlov>(slot, name, firstProcess);
     }},
};

}  // namespace

std::unique_ptr<CTokenBase> MakeTokenDriver(TokenSlot* slot, const std::string& deviceName, unsigned long deviceCode,
                                            bool firstProcess) {
  for (const DriverRow& row : kDrivers) {
    if (row.deviceCode == deviceCode) return row.make(slot, deviceName, firstProcess);
  }
  return nullptr;
}
