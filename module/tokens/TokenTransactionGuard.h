#pragma once

#include "platform/ScopedLock.h"
#include "tokens/CTokenBase.h"

// A token transaction is taken and given back by its begin and end.
struct TokenTransactionCalls {
  static CK_RV Take(CTokenBase& token) { return token.BeginTransaction(); }
  static CK_RV Give(CTokenBase& token) { return token.EndTransaction(); }
};

// Begins a token transaction and ends it when the scope ends, whichever way the call
// leaves; Forget() for a driver that is deleted before then.
using TokenTransactionGuard = ScopedLock<CTokenBase, TokenTransactionCalls>;
