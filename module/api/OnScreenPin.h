#pragma once

// A C_Login PIN that begins with these 10 bytes (and is at least 10 bytes long) asks for
// the user PIN on screen instead: the remembered login of the slot, else the PIN dialog.
// It is the value the signing library logs in with: 01 08 and eight ASCII zeros.
inline constexpr unsigned char kOnScreenPinPlaceholder[10] = {0x01, 0x08, '0', '0', '0', '0', '0', '0', '0', '0'};
