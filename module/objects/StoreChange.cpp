#include "objects/StoreChange.h"

#include "objects/CStoreBase.h"

StoreChange::StoreChange(CStoreBase* store, Rebuild rebuild) : store_(store) {
  if (store_ == nullptr) return;
  rebuildAtTheEnd_ = rebuild == Rebuild::kAtTheEnd && store_->ChangeDepth() == 0;
  store_->OpenChange();
}

StoreChange::~StoreChange() {
  if (store_ == nullptr) return;
  if (!ended_) store_->CloseChange(CStoreBase::ChangeEnd::kGiveBack);
  // Only here, when the caller is done with the objects it held, may they be rebuilt.
  if (rebuildAtTheEnd_) store_->SettleObjects();
}

CK_RV StoreChange::Commit() {
  if (store_ == nullptr || ended_) return CKR_OK;
  ended_ = true;
  return store_->CloseChange(CStoreBase::ChangeEnd::kWrite);
}
