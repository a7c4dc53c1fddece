#pragma once

#include <memory>

// Where a token object's record lies on the token. The store attaches a concrete path
// to each object it places; the object owns it and only deletes it. The kind tells the
// store's own paths (CBuddyPath) from those of PKCS#15 tokens (CP15Path), which the
// module does not serve.
class CPath {
 public:
  static constexpr int kBuddyKind = 1;
  static constexpr int kP15Kind = 2;

  virtual ~CPath() = default;

  // An empty path of the kind; null for a kind that has none.
  static std::unique_ptr<CPath> Make(int kind);
  int GetKind() const { return kind_; }

 protected:
  explicit CPath(int kind) : kind_(kind) {}

 private:
  int kind_;
};
