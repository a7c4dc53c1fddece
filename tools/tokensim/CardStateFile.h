#pragma once

#include <string>

#include "tokensim/CardState.h"

namespace tokensim {

// The card's persistent state as a text file, one item per line:
//   tokensim-card-state 1
//   serial <hex>                       customer-code <hex>
//   vendor <tag> <hex>
//   file <parent path or -> <M|A|E> <record hex> [<content hex>]
//   key <df path> <type> <ref> <record hex>
//   rsa <df path> <ref> <n> <e> <d> <p> <q> <dp> <dq> <qinv>   ("-" for a missing part)
//   sm2 <df path> <ref> <public point> <private key>
// The file holds the card's keys and PIN digests: it is written with mode 0600 through a
// temporary file and a rename, and a link in its place is never followed.
class CardStateFile {
 public:
  static bool Save(const CardState& state, const std::string& path, std::string& error);
  // Fills state only when the whole file reads without error.
  static bool Load(const std::string& path, CardState& state, std::string& error);
};

}  // namespace tokensim
