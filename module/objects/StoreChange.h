#pragma once

#include <p11-kit/pkcs11.h>

class CStoreBase;

// One change of a token's store, from its first edit to its commit. The store gathers the
// change's edits in this process alone; a commit writes them to the token and only then
// hands them to the other processes. A change that is not committed or kept gives back
// everything it did, and a commit that fails leaves the store as the token holds it:
// the token, this process and every other one agree on the objects either way.
//
// This is the one way to change a store. Changes nest: an inner change that ends without
// its commit gives back its own edits only; its commit keeps them for the outermost
// change, whose commit writes them all. The store's own operations run in a change of
// their own, which is a part of their caller's when the caller has one open. After an
// outermost change that failed or was given back, the slot's objects are rebuilt from
// the store. A store of null makes every step a no-op.
class StoreChange {
 public:
  // When the objects are rebuilt: as the outermost change ends (the slot's and the
  // session's changes: their callers hold no object past them), or at the next load of
  // the objects (the store's own operations, whose callers may still hold the objects
  // they handed in).
  enum class Rebuild { kAtTheEnd, kAtTheNextLoad };

  explicit StoreChange(CStoreBase* store, Rebuild rebuild = Rebuild::kAtTheEnd);
  ~StoreChange();
  StoreChange(const StoreChange&) = delete;
  StoreChange& operator=(const StoreChange&) = delete;

  // Outermost: writes the change to the token and publishes it (CKR_OK), or drops it
  // (the token's code). Inner: keeps the edits for the enclosing change (CKR_OK).
  CK_RV Commit();

 private:
  CStoreBase* store_;
  bool rebuildAtTheEnd_ = false;
  bool ended_ = false;
};
