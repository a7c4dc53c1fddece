#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The writes that take the token's header file from what it holds to what it must hold,
// in an order that leaves the token, after any one of them, reading either as before or
// as after: a write that fails or a token pulled out half-way never leaves a mix.
//
// A token writes the bytes of one command whole. When every byte that changes fits into
// one command, that command is the whole change. A token whose commands carry fewer bytes
// than the two directories span (the bank token's) gets the entries of new records put
// where they fit into one command together with every other changed entry; an entry that
// must keep its record but lies outside that command's reach is first moved, in two
// writes that each leave the token reading as before: a copy into a free entry (two
// entries that name one record name one record: records are known by their offsets),
// then the original cleared.
class DirectoryWritePlan {
 public:
  struct Step {
    size_t offset;
    std::vector<uint8_t> bytes;
  };

  // onToken: the header file as the token holds it; wanted: as it must hold it. Both are
  // size bytes (the header record and both directories at least). The plan may move the
  // entries of wanted (never the records they name); piece is the most bytes one write
  // command of the token carries.
  DirectoryWritePlan(const uint8_t* onToken, uint8_t* wanted, size_t size, size_t piece);

  // The writes in order; empty when nothing changes. When the change cannot be made by
  // one command (the header record changes together with far-off entries, or no free
  // entries are left to move into), they write the changed bytes piece after piece, each
  // piece ending between two entries.
  const std::vector<Step>& Steps() const { return steps_; }

 private:
  struct Window;

  // The changed bytes [first, last) of the file; false when nothing changed.
  bool ChangedRange(size_t* first, size_t* last) const;
  void AddRange(size_t first, size_t last);
  void AddPieces(size_t first, size_t last);
  // Leaves equal every entry that names no record in either file.
  void SettleUnnamedEntries();
  // How many directory entries one command reaches.
  int Reach() const;
  bool FindWindow(Window* best) const;
  void Apply(const Window& window);
  // A step that writes one entry of the token's file.
  void WriteEntry(int entry, std::vector<uint8_t> bytes);
  // Moves what wanted holds for entry `from` into the free entry `to`.
  void Retarget(int from, int to);

  std::vector<uint8_t> token_;  // the token's file as the steps so far leave it
  uint8_t* wanted_;
  size_t size_;
  size_t piece_;
  std::vector<Step> steps_;
};
