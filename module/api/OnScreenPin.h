#pragma once

// A C_Login PIN that begins with these 10 bytes (and is at least 10 bytes long) asks for
// the user PIN on screen instead: the remembered login of the slot, else the PIN dialog.
inline constexpr unsigned char kOnScreenPinPlaceholder[10] = {'#', '#', 'O', 'N', 'S', 'C', 'R', 'E', 'E', 'N'};
