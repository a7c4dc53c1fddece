/*
 * Defines the session's destructor out of line; it adds no cleanup.
 */
#include "api/CP11Session.h"

CP11Session::~CP11Session() = default;
