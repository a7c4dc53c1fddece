// A process that dies in the middle of a change: whoever uses the store next, a process
// attached all along or one that starts afterwards, shows what the token holds, and its
// own changes never undo what the token took.

#include <set>

#include "StoreFixture.h"

using namespace storetest;

namespace {

// What a process shows: its token objects' records by handle, and the token's label.
using Shown = std::pair<std::map<CK_OBJECT_HANDLE, Bytes>, Bytes>;

// Long names, an account number, Chinese, a time with seconds.
const std::string kName = "Zhang Wei 张伟 · account 6222 0212 3456 7890 123 · 2026-12-18 09:41:27";
const std::string kOther = "Lin Mei 林梅 · account 6217 0000 1000 2000 300 · 2026-12-18 16:05:59";

class StoreRecoveryTest : public StoreTest {
 protected:
  // Another process's slot and store on the same token.
  struct Process {
    Process(const std::string& base, FakeTokenFiles* token, CK_SLOT_ID slotId) : slot(slotId, token) {
      store = std::make_unique<CBuddyStore>(token, &slot, true, base);
      slot.SetStore(store.get());
      slot.loggedIn = true;
    }
    ~Process() {
      slot.objects.clear();
      slot.SetStore(nullptr);
    }
    Shown Shows() { return {StoreTest::Records(slot), LabelOf(*store)}; }
    static Bytes LabelOf(const CBuddyStore& store) {
      return Bytes(store.Header().bytes + QmfsHeader::kLabel, store.Header().bytes + QmfsHeader::kLabel + 32);
    }
    // Takes the slot for one operation, as every call of the module does.
    void TakeSlot() {
      ASSERT_EQ(slot.Lock(), CKR_OK);
      slot.Unlock();
    }
    FakeStoreSlot slot;
    std::unique_ptr<CBuddyStore> store;
  };

  struct Change {
    const char* name;
    unsigned long writePiece;
    std::function<void()> setUp;
    // The change, made by this test's own store (the process that dies).
    std::function<CK_RV()> make;
  };

  void Fresh(const Change& change) {
    TearDown();
    SetUp();
    token_.writePiece = change.writePiece;
    token_.InstallHeader(FakeTokenFiles::MakeHeader(4096, 4096));
    ASSERT_EQ(store_->Load(), CKR_OK);
    slot_->loggedIn = true;
    ASSERT_EQ(store_->LoadObjects(), CKR_OK);
    StoreData("kept throughout", Bytes(40, 0x11));
    change.setUp();
  }

  // What another process does once the dying one is gone: a new object, and an object of
  // its own (a data object none of the changes touches) relabelled.
  static void ChangesOf(Process& other) {
    ASSERT_EQ(other.store->LoadObjects(), CKR_OK);
    auto made = std::make_unique<CP11Obj_Data>(kSlot);
    ASSERT_EQ(made->ApplyDefaultTemplate(), CKR_OK);
    AttributeTemplate t;
    const Bytes value(300, 0x77);
    t.Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, kOther.data(), kOther.size()).Bytes(CKA_VALUE, value.data(), value.size());
    ASSERT_EQ(made->UpdateAttributes(t.Data(), t.Count()), CKR_OK);
    CP11ObjBase* added = other.slot.Add(std::move(made));
    ASSERT_NE(added, nullptr);
    ASSERT_EQ(other.store->CreateObject(added), CKR_OK);
    CP11ObjBase* kept = other.slot.Find(1);
    ASSERT_NE(kept, nullptr);
    const std::string label = "kept, relabelled 2026-12-18 10:00:01";
    ASSERT_EQ(kept->SetAttribute(CKA_LABEL, label.data(), label.size()), CKR_OK);
    ASSERT_EQ(other.store->UpdateObject(kept), CKR_OK);
  }

  // What a process that reads the token afresh shows.
  Shown ReadFromToken() {
    if (!store_) store_ = NewStore(slot_.get(), &token_);
    ReopenFromToken();
    slot_->loggedIn = true;
    EXPECT_EQ(store_->Load(), CKR_OK);
    EXPECT_EQ(store_->LoadObjects(), CKR_OK);
    return {Records(*slot_), Process::LabelOf(*store_)};
  }

  // The dying process is gone: its store and its objects with it.
  void Die() {
    slot_->objects.clear();
    slot_->SetStore(nullptr);
    store_.reset();
  }

  // No two entries of a directory name one record, and every entry lies in its area.
  void ExpectSoundDirectories() {
    Bytes& file = token_.File(FakeTokenFiles::kHeaderFile);
    QmfsHeader header{};
    std::memcpy(header.bytes, file.data(), QmfsHeader::kSize);
    for (int kind : {1, 2}) {
      const StoreDirectory directory(file.data(), kind);
      std::set<uint16_t> offsets;
      for (int i = 0; i < directory.Count(); ++i) {
        const StoreDirectory::Entry e = directory.Get(i);
        if (e.length == 0) continue;
        EXPECT_TRUE(offsets.insert(e.offset).second) << "area " << kind << ": offset " << e.offset << " named twice";
        EXPECT_LE(uint32_t(e.offset) + e.length, header.AreaSize(kind)) << "area " << kind << " entry " << i;
      }
    }
  }
};

const TestCertificate& Certificate() {
  static const TestCertificate cert = TestCertificate::Make();
  return cert;
}

CP11ObjBase* FindLabelled(FakeStoreSlot& slot, const std::string& label) {
  for (const auto& [handle, object] : slot.objects) {
    if (objtest::ValueOf(*object, CKA_LABEL) == objtest::Text(label)) return object.get();
  }
  return nullptr;
}

}  // namespace

// Every kind of change, the writer dying before each of its write commands and just after
// the token carried each out. The process attached all along and a process that starts
// afterwards each come first in turn; the first one to take the slot reads back what the
// token holds. Afterwards every process, and one that reads the token afresh, shows the
// change whole or not at all (whole once the token took its directory write), with the
// other process's changes made on top; no directory names a record twice.
TEST_F(StoreRecoveryTest, AChangeCutShortByTheWritersDeathIsWholeOrAbsentForEveryProcess) {
  const Change changes[] = {
      {"a public data object created", ~0UL, [] {},
       [this] { return store_->CreateObject(NewData(kName, Bytes(700, 0x21))); }},
      {"a private data object destroyed", ~0UL, [this] { StoreData(kName, Bytes(300, 0x22), true); },
       [this] { return store_->DestroyObject(FindLabelled(*slot_, kName)); }},
      {"a label changed", ~0UL, [this] { StoreData(kName, Bytes(300, 0x23), true); },
       [this] {
         CP11ObjBase* object = FindLabelled(*slot_, kName);
         const std::string label = kOther + std::string(40, ' ') + "尾";
         EXPECT_EQ(object->SetAttribute(CKA_LABEL, label.data(), label.size()), CKR_OK);
         return store_->UpdateObject(object);
       }},
      {"a certificate created with its container", ~0UL, [] {},
       [this] {
         StoreChange change(store_.get());
         const CK_RV rv = store_->CreateObject(NewCertificate(Certificate(), kName));
         return rv != CKR_OK ? rv : change.Commit();
       }},
      {"a key whose container's entry moves first (232-byte commands)", 232,
       [this] {
         ASSERT_EQ(store_->CreateObject(NewKey(false, Certificate(), "Far apart", true, 0)), CKR_OK);
         for (int i = 0; i < StoreDirectory::kPrivateEntries - 1; ++i) StoreData("filler " + std::to_string(i), {}, true);
       },
       [this] {
         StoreChange change(store_.get());
         const CK_RV rv = store_->CreateObject(NewKey(true, Certificate(), "Far apart", true, 0));
         return rv != CKR_OK ? rv : change.Commit();
       }},
      {"the token label", ~0UL, [] {},
       [this] { return store_->SetLabel("代发工资 2026-12-18 09:41"); }},
      {"the token initialised", ~0UL, [this] { StoreData(kName, Bytes(300, 0x24), true); },
       [this] {
         const CK_RV rv = store_->InitToken(token_.soPin.data(), token_.soPin.size(), "initialised");
         slot_->objects.clear();  // as the slot drops every object after C_InitToken
         return rv;
       }},
  };

  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Without a death: the state before the change and after it, each with the other
    // process's changes on top, and the change's write commands.
    Fresh(change);
    const size_t start = token_.writes.size();
    ASSERT_EQ(change.make(), CKR_OK);
    const int writes = static_cast<int>(token_.writes.size() - start);
    ASSERT_GT(writes, 0);
    {
      Process other(base_, &token_, kSlot);
      ASSERT_EQ(other.store->Load(), CKR_OK);
      ChangesOf(other);
    }
    const Shown after = ReadFromToken();
    Fresh(change);
    {
      Process other(base_, &token_, kSlot);
      ASSERT_EQ(other.store->Load(), CKR_OK);
      ChangesOf(other);
    }
    const Shown before = ReadFromToken();
    ASSERT_NE(before, after);

    bool took = false;  // a death at an earlier point left the change on the token
    int point = 0;
    for (int index = 1; index <= writes; ++index) {
      for (bool afterWriting : {false, true}) {
        SCOPED_TRACE(std::string(afterWriting ? "died after write " : "died before write ") + std::to_string(index));
        Fresh(change);
        auto attached = std::make_unique<Process>(base_, &token_, kSlot);
        ASSERT_EQ(attached->store->Load(), CKR_OK);
        ASSERT_EQ(attached->store->LoadObjects(), CKR_OK);
        token_.DieAtWrite(index, afterWriting);
        EXPECT_THROW(change.make(), FakeTokenFiles::WriterDied);
        Die();

        // One process finds the change cut short; the other then sees what it set right.
        auto starting = std::make_unique<Process>(base_, &token_, kSlot);
        if (++point % 2 == 0) {
          attached->TakeSlot();
          ASSERT_EQ(starting->store->Load(), CKR_OK);
        } else {
          ASSERT_EQ(starting->store->Load(), CKR_OK);
          attached->TakeSlot();
        }
        ASSERT_EQ(starting->store->LoadObjects(), CKR_OK);
        ASSERT_EQ(attached->store->LoadObjects(), CKR_OK);
        EXPECT_EQ(attached->Shows(), starting->Shows()) << "the two processes";
        ChangesOf(*attached);
        ASSERT_EQ(starting->store->LoadObjects(), CKR_OK);
        const Shown shown = starting->Shows();
        EXPECT_EQ(attached->Shows(), shown) << "the two processes after the other's changes";
        attached.reset();
        starting.reset();
        ExpectSoundDirectories();
        const Shown afresh = ReadFromToken();
        EXPECT_EQ(afresh, shown) << "read afresh from the token";
        const bool whole = afresh == after;
        EXPECT_TRUE(whole || afresh == before) << "neither before nor after the change";
        EXPECT_TRUE(whole || !took) << "the change came undone at a later point";
        took = took || whole;
      }
    }
    EXPECT_TRUE(took) << "the token never took the change";
  }
}

// A writer that died leaves the mark; a process whose token cannot be read then refuses
// to change the store rather than write over what the token may hold, and sets it right
// once it can read the token again.
TEST_F(StoreRecoveryTest, NoChangeIsMadeOnBlocksThatMayMissWhatTheTokenHolds) {
  const Change create{"create", ~0UL, [] {},
                      [this] { return store_->CreateObject(NewData(kName, Bytes(200, 0x31))); }};
  Fresh(create);
  Process attached(base_, &token_, kSlot);
  ASSERT_EQ(attached.store->Load(), CKR_OK);
  ASSERT_EQ(attached.store->LoadObjects(), CKR_OK);
  token_.DieAtWrite(2, true);  // the directory write: the token holds the change
  EXPECT_THROW(create.make(), FakeTokenFiles::WriterDied);
  Die();

  token_.failReads = true;
  EXPECT_EQ(attached.store->RecoverInterruptedChange(), CKR_DEVICE_ERROR);
  CP11ObjBase* added = NewData(kOther, Bytes(100, 0x32), false, &attached.slot);
  const size_t writes = token_.writes.size();
  EXPECT_EQ(attached.store->CreateObject(added), CKR_DEVICE_ERROR);
  EXPECT_EQ(token_.writes.size(), writes) << "nothing written";
  attached.slot.objects.erase(added->GetHandle());

  token_.failReads = false;
  attached.TakeSlot();
  ASSERT_EQ(attached.store->LoadObjects(), CKR_OK);
  EXPECT_NE(FindLabelled(attached.slot, kName), nullptr) << "the change the token took";
}
