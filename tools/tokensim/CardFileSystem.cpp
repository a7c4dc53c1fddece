/*
 * Keeps the card's file tree together with the current DF and the current elementary file.
 * Creation and selection both end in Select, which sets the two pointers as a pair, so the current
 * elementary file is a child of the current DF. The pointers do not own anything: whatever
 * replaces or drops the tree must call ResetSelection afterwards. While a master file exists the
 * current DF is set, and the methods rely on this once they have checked mf_.
 */
#include "tokensim/CardFileSystem.h"

#include "tokensim/StatusWords.h"

namespace tokensim {
namespace {

std::vector<uint8_t> TrimZeros(std::vector<uint8_t> v) {
  while (!v.empty() && v.back() == 0) v.pop_back();
  return v;
}

// Searches depth first and returns the first match. The name must already be trimmed, since only
// the DF's own name is trimmed here.
CardFile* FindName(CardFile* df, const std::vector<uint8_t>& name) {
  if (TrimZeros(df->name) == name) return df;
  for (const auto& child : df->children) {
    if (!child->IsDf()) continue;
    if (CardFile* hit = FindName(child.get(), name)) return hit;
  }
  return nullptr;
}

// File is passed on explicitly because a child pointer yields a mutable CardFile even from a const
// parent; naming the type keeps a const walk const.
template <typename File, typename Visit>
void Walk(File& file, const Visit& visit) {
  visit(file);
  for (const auto& child : file.children) Walk<File>(*child, visit);
}

}  // namespace

void CardFileSystem::ResetSelection() {
  currentDf_ = mf_.get();
  currentEf_ = nullptr;
}

void CardFileSystem::Erase() {
  mf_.reset();
  ResetSelection();
}

void CardFileSystem::Adopt(std::unique_ptr<CardFile> mf) {
  mf_ = std::move(mf);
  ResetSelection();
}

uint16_t CardFileSystem::CreateMf(const std::vector<uint8_t>& record) {
  if (mf_) return sw::kFileExists;
  auto mf = CardFile::FromRecord(CardFile::Kind::kMasterFile, record);
  if (!mf) return sw::kWrongData;
  mf_ = std::move(mf);
  ResetSelection();
  return sw::kOk;
}

uint16_t CardFileSystem::CreateDf(const std::vector<uint8_t>& record) {
  return CreateChild(CardFile::Kind::kApplication, record);
}

uint16_t CardFileSystem::CreateEf(const std::vector<uint8_t>& record) {
  return CreateChild(CardFile::Kind::kElementary, record);
}

uint16_t CardFileSystem::CreateChild(CardFile::Kind kind, const std::vector<uint8_t>& record) {
  if (!mf_) return sw::kFileNotFound;
  auto file = CardFile::FromRecord(kind, record);
  if (!file) return sw::kWrongData;
  // An id has to be unique among its siblings and differ from the current DF's, because SelectFid
  // tries the current DF before its children and would not reach such a child.
  if (currentDf_->Child(file->fid) || file->fid == currentDf_->fid) return sw::kFileExists;
  Select(currentDf_->AddChild(std::move(file)));
  return sw::kOk;
}

void CardFileSystem::Select(CardFile* file) {
  if (file->IsDf()) {
    currentDf_ = file;
    currentEf_ = nullptr;
  } else {
    currentDf_ = file->parent;
    currentEf_ = file;
  }
}

CardFile* CardFileSystem::SelectFid(uint16_t fid) {
  if (!mf_) return nullptr;
  CardFile* hit = nullptr;
  if (fid == mf_->fid) {
    hit = mf_.get();
  } else if (fid == currentDf_->fid) {
    hit = currentDf_;
  } else if (CardFile* child = currentDf_->Child(fid)) {
    hit = child;
  } else if (currentDf_->parent) {
    // This step reaches a sibling: with 3F00/2001 current, id 2F01 is found under 3F00 and the
    // selection moves up to 3F00.
    hit = currentDf_->parent->fid == fid ? currentDf_->parent : currentDf_->parent->Child(fid);
  }
  if (hit) Select(hit);
  return hit;
}

CardFile* CardFileSystem::SelectName(const std::vector<uint8_t>& name) {
  if (!mf_) return nullptr;
  const auto wanted = TrimZeros(name);
  // A name of zeros only trims to nothing and would match a DF whose name is all zeros.
  if (wanted.empty()) return nullptr;
  CardFile* hit = FindName(mf_.get(), wanted);
  if (hit) Select(hit);
  return hit;
}

CardFile* CardFileSystem::FindDf(const std::string& path) const {
  CardFile* hit = nullptr;
  std::function<void(CardFile&)> search = [&](CardFile& f) {
    if (hit || !f.IsDf()) return;
    if (f.Path() == path) {
      hit = &f;
      return;
    }
    for (auto& child : f.children) search(*child);
  };
  if (mf_) search(*mf_);
  return hit;
}

void CardFileSystem::ForEach(const std::function<void(const CardFile&)>& visit) const {
  if (mf_) Walk<const CardFile>(*mf_, visit);
}

void CardFileSystem::ForEachMutable(const std::function<void(CardFile&)>& visit) {
  if (mf_) Walk<CardFile>(*mf_, visit);
}

size_t CardFileSystem::UsedBytes() const {
  size_t total = 0;
  ForEach([&](const CardFile& f) { total += f.content.size(); });
  return total;
}

}  // namespace tokensim
