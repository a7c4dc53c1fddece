// The order of the header file's writes: after every write but the last the token reads
// as before the change, after the last as after it.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "core/QmfsHeader.h"
#include "objects/DirectoryWritePlan.h"
#include "objects/StoreDirectory.h"
#include "platform/ByteUtils.h"

namespace {

using File = std::vector<uint8_t>;
constexpr size_t kCardPiece = 1024;
constexpr size_t kBankPiece = 232;

File EmptyFile() {
  File file(StoreDirectory::kHeaderFileSize, 0);
  std::memcpy(file.data(), "QMFS", 4);
  return file;
}

void SetEntry(File* file, int kind, int index, uint16_t offset, uint16_t length) {
  StoreDirectory(file->data(), kind).Set(index, StoreDirectory::Entry{offset, length});
}

// What a reader of the file finds: the records each directory names, by area, offset and
// length. Which entry names a record, or how many do, is nobody's concern.
using Records = std::set<std::tuple<int, uint16_t, uint16_t>>;
Records Named(const File& file) {
  Records records;
  for (int kind : {1, 2}) {
    const StoreDirectory directory(const_cast<uint8_t*>(file.data()), kind);
    for (int i = 0; i < directory.Count(); ++i) {
      const StoreDirectory::Entry e = directory.Get(i);
      if (e.length != 0) records.emplace(kind, e.offset, e.length);
    }
  }
  return records;
}

// The entries that a write left half old and half new: each must be as one of the two
// files has it.
int TornEntries(const File& token, const File& before, const File& after) {
  constexpr size_t kEntry = StoreDirectory::kEntrySize;
  int torn = 0;
  for (size_t at = StoreDirectory::kPublicOffset; at < StoreDirectory::kHeaderFileSize; at += kEntry) {
    const auto same = [&](const File& file) { return std::memcmp(token.data() + at, file.data() + at, kEntry) == 0; };
    if (!same(before) && !same(after)) ++torn;
  }
  return torn;
}

struct Outcome {
  std::vector<DirectoryWritePlan::Step> steps;
  bool whole = true;
  File wanted;  // as the plan left it
};

// What the header record says, beside the records: the label and the other fields.
File HeaderRecord(const File& file) { return File(file.begin(), file.begin() + QmfsHeader::kSize); }

// Plans the change and plays its steps on a copy of the token's file; the token then
// holds exactly the wanted file, and no step is longer than a piece. The plan is whole
// when every step but the last leaves the token reading as before (its records and its
// header record); one that is not must at least leave every entry old or new after each
// step.
Outcome Play(const File& onToken, const File& wanted, size_t piece) {
  Outcome out{{}, true, wanted};
  DirectoryWritePlan plan(onToken.data(), out.wanted.data(), out.wanted.size(), piece);
  out.steps = plan.Steps();
  EXPECT_EQ(Named(out.wanted), Named(wanted)) << "the plan moved entries, never records";
  File token = onToken;
  std::vector<int> torn;
  for (size_t i = 0; i < out.steps.size(); ++i) {
    const DirectoryWritePlan::Step& step = out.steps[i];
    EXPECT_LE(step.bytes.size(), piece);
    std::memcpy(token.data() + step.offset, step.bytes.data(), step.bytes.size());
    torn.push_back(TornEntries(token, onToken, out.wanted));
    const bool asBefore = Named(token) == Named(onToken) && HeaderRecord(token) == HeaderRecord(onToken);
    if (i + 1 < out.steps.size() && !asBefore) out.whole = false;
  }
  for (size_t i = 0; !out.whole && i < torn.size(); ++i) {
    EXPECT_EQ(torn[i], 0) << "after write " << i + 1 << " of " << torn.size();
  }
  EXPECT_EQ(token, out.wanted);
  EXPECT_EQ(Named(token), Named(wanted));
  return out;
}

TEST(DirectoryWritePlan, ChangesThatFitOneCommandAreOneWrite) {
  using Edit = std::function<void(File*)>;
  struct Case {
    const char* name;
    size_t piece;
    Edit before;  // what the token holds already
    Edit change;
    size_t offset;
    size_t length;
  };
  const Edit nothing = [](File*) {};
  const Case cases[] = {
      {"a new public entry", kBankPiece, nothing, [](File* f) { SetEntry(f, 1, 0, 0, 300); }, 114, 4},
      {"a public and a private entry, on the card", kCardPiece, nothing,
       [](File* f) {
         SetEntry(f, 1, 0, 0, 300);
         SetEntry(f, 2, 29, 0, 500);
       },
       114, 360},
      {"an entry that names a moved record", kBankPiece, [](File* f) { SetEntry(f, 1, 7, 100, 50); },
       [](File* f) { SetEntry(f, 1, 7, 400, 60); }, 142, 4},
      {"the label", kBankPiece, nothing,
       [](File* f) { std::memcpy(f->data() + QmfsHeader::kLabel, "relabelled", 10); }, QmfsHeader::kLabel, 10},
      {"an index entry and an entry near enough", kBankPiece, [](File* f) { SetEntry(f, 1, 59, 0, 800); },
       [](File* f) {
         SetEntry(f, 1, 59, 900, 800);
         SetEntry(f, 1, 3, 1800, 40);
       },
       126, 228},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File onToken = EmptyFile();
    c.before(&onToken);
    File wanted = onToken;
    c.change(&wanted);
    const Outcome out = Play(onToken, wanted, c.piece);
    EXPECT_TRUE(out.whole);
    ASSERT_EQ(out.steps.size(), 1u);
    EXPECT_EQ(out.steps[0].offset, c.offset);
    EXPECT_EQ(out.steps[0].bytes.size(), c.length);
  }
  const File same = EmptyFile();
  File copy = same;
  EXPECT_TRUE(DirectoryWritePlan(same.data(), copy.data(), copy.size(), kBankPiece).Steps().empty());
}

// A key pair on an empty bank token: its container and public key in the public
// directory's first entries and its private key in the private directory's would be two
// commands apart. The new entries are taken where one command reaches them all.
TEST(DirectoryWritePlan, NewEntriesAreTakenWhereOneCommandReachesThem) {
  const File onToken = EmptyFile();
  File wanted = onToken;
  SetEntry(&wanted, 1, 0, 0, 100);    // the container
  SetEntry(&wanted, 1, 1, 100, 600);  // the public key
  SetEntry(&wanted, 2, 0, 0, 700);    // the private key
  const Outcome out = Play(onToken, wanted, kBankPiece);
  EXPECT_TRUE(out.whole);
  ASSERT_EQ(out.steps.size(), 1u);
}

// A private key destroyed together with its container's rewrite, the container in the
// public directory's first entry and the key in the private directory's last: one of the
// two entries is first moved, in a copy and a clear that leave the token as it was.
TEST(DirectoryWritePlan, AnEntryOutOfReachMovesFirstWithoutChangingWhatTheTokenNames) {
  File onToken = EmptyFile();
  SetEntry(&onToken, 1, 0, 0, 100);     // the container
  SetEntry(&onToken, 1, 1, 100, 600);   // the public key
  SetEntry(&onToken, 2, 29, 0, 700);    // the private key
  File wanted = onToken;
  SetEntry(&wanted, 1, 0, 800, 100);  // the container without its private key
  SetEntry(&wanted, 2, 29, 0, 0);
  const Outcome out = Play(onToken, wanted, kBankPiece);
  EXPECT_TRUE(out.whole);
  EXPECT_EQ(out.steps.size(), 3u);
}

// Where no free entry is left to move into, the change goes out piece after piece: it is
// not whole.
TEST(DirectoryWritePlan, WithoutFreeEntriesTheChangeIsNotWhole) {
  File onToken = EmptyFile();
  for (int i = 0; i < StoreDirectory::kPublicEntries; ++i) SetEntry(&onToken, 1, i, uint16_t(i * 10), 10);
  for (int i = 0; i < StoreDirectory::kPrivateEntries; ++i) SetEntry(&onToken, 2, i, uint16_t(i * 10), 10);
  File wanted = onToken;
  SetEntry(&wanted, 1, 0, 0, 0);
  SetEntry(&wanted, 2, 29, 0, 0);
  const Outcome out = Play(onToken, wanted, kBankPiece);
  EXPECT_FALSE(out.whole);
  EXPECT_GE(out.steps.size(), 2u);

  // The header record and the directories together are never one command on the bank
  // token either.
  File relabelled = EmptyFile();
  File target = relabelled;
  std::memcpy(target.data() + QmfsHeader::kLabel, "new", 3);
  SetEntry(&target, 2, 29, 0, 10);
  EXPECT_FALSE(Play(relabelled, target, kBankPiece).whole);
  // Every entry changing with the label, whose first changed byte moves the places where
  // the pieces end: wherever they end, no entry is left half written.
  for (size_t first : {QmfsHeader::kLabel, QmfsHeader::kLabel + 1, QmfsHeader::kLabel + 3}) {
    File everything = relabelled;
    std::memcpy(everything.data() + first, "new", 3);
    for (int i = 0; i < StoreDirectory::kPublicEntries; ++i) SetEntry(&everything, 1, i, uint16_t(i * 10 + 1), 10);
    EXPECT_FALSE(Play(relabelled, everything, kBankPiece).whole);
  }
  EXPECT_TRUE(Play(relabelled, target, kCardPiece).whole);
}

// Changes of every kind the store makes (records placed, moved and freed, in both
// directories, the index entries among them) on directories filled at random: nearly
// every plan keeps the token reading as before until its last write, and the others never
// leave an entry half written.
TEST(DirectoryWritePlan, RandomChangesKeepTheTokenWholeBetweenWrites) {
  std::mt19937 random(20261218);
  auto pick = [&](int n) { return static_cast<int>(random() % n); };
  int whole = 0, moved = 0;
  for (int round = 0; round < 3000; ++round) {
    File onToken = EmptyFile();
    uint16_t next = 1;
    const int used = pick(40);
    for (int i = 0; i < used; ++i) {
      const int kind = pick(3) == 0 ? 2 : 1;
      const int entry = pick(kind == 1 ? 60 : 30);
      SetEntry(&onToken, kind, entry, next, 10);
      next = uint16_t(next + 10);
    }
    File wanted = onToken;
    const int changes = 1 + pick(4);
    for (int i = 0; i < changes; ++i) {
      const int kind = pick(2) == 0 ? 2 : 1;
      const int entry = pick(kind == 1 ? 60 : 30);
      const bool free = StoreDirectory(wanted.data(), kind).Get(entry).length == 0;
      // A new record into a free entry; a named one moved to a new place, or freed.
      if (free || pick(2) == 0) {
        SetEntry(&wanted, kind, entry, next, 20);
        next = uint16_t(next + 20);
      } else {
        SetEntry(&wanted, kind, entry, 0, 0);
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const Outcome out = Play(onToken, wanted, kBankPiece);
    if (HasFailure()) return;
    whole += out.whole ? 1 : 0;
    moved += out.steps.size() > 1 && out.whole ? 1 : 0;
  }
  // Nearly every change is whole, and the moves were exercised.
  EXPECT_GT(whole, 2900);
  EXPECT_GT(moved, 30);
}

}  // namespace
