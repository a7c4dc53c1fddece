#pragma once

// Where a token object's record lies in the token's object area. The store attaches a
// concrete path to each object it places; the object owns it and only deletes it.
class CPath {
 public:
  virtual ~CPath() = default;
};
