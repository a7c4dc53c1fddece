/*
 * Maps a kind number to its concrete path class; a buddy path starts at 0, 0.
 */
#include "objects/CPath.h"

#include "objects/CBuddyPath.h"
#include "objects/CP15Path.h"

std::unique_ptr<CPath> CPath::Make(int kind) {
  if (kind == kBuddyKind) return std::make_unique<CBuddyPath>(0, 0);
  if (kind == kP15Kind) return std::make_unique<CP15Path>();
  return nullptr;
}
