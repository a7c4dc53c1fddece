#pragma once

#include "tokens/CTokenBase.h"

// Ends a token transaction that was begun when the scope ends, whichever way the call
// leaves. Holds no token when there is none to end.
class TokenTransactionGuard {
 public:
  explicit TokenTransactionGuard(CTokenBase* token) : token_(token) {}
  ~TokenTransactionGuard() {
    if (token_ != nullptr) token_->EndTransaction();
  }
  TokenTransactionGuard(const TokenTransactionGuard&) = delete;
  TokenTransactionGuard& operator=(const TokenTransactionGuard&) = delete;

  // Forgets the token, for a driver that is deleted before the scope ends.
  void Release() { token_ = nullptr; }

 private:
  CTokenBase* token_;
};
