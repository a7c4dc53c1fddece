#pragma once

#include <memory>
#include <string>

class CTokenBase;
class TokenSlot;

// The token drivers of the module, by the device code the device monitor gives a device:
// one row per token family and transport (the first family in a PC/SC reader and on the
// USB mass-storage tunnel, the bank token on USB). The driver is made for the slot with
// the device's name (the reader name, or the USB location id as eight hexadecimal digits).
// Null for a device code that no driver serves.
std::unique_ptr<CTokenBase> MakeTokenDriver(TokenSlot* slot, const std::string& deviceName, unsigned long deviceCode,
                                            bool firstProcess);
