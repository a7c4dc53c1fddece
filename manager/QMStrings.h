#pragma once

#include <QString>

// The application's localisation table: every visible text is looked up by its fixed
// English key; a key without an entry shows as itself.
QString QMLocalized(const char* key);
