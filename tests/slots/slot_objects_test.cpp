// Objects made and destroyed through a slot: the class table, handles, what reaches the
// token's files (seen again after the shared blocks are cleared and the token re-read),
// the login and space checks, and the certificate index clean-up.
#include "SlotFixture.h"
#include "core/VendorDefs.h"
#include "objects/CBuddyPath.h"
#include "objects/CBuddyStore.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_Data.h"
#include "objects/StoreChange.h"
#include "objects/StoreFixture.h"
#include "platform/ByteUtils.h"
#include "support/ChildProcess.h"
#include "support/OpenSslOracle.h"

namespace slottest {
namespace {

using objtest::Text;
using objtest::ValueOf;

// Gives each test a recognised token in one slot and a read/write session. Create and Destroy take
// the slot through Held themselves; a test that calls the slot's own methods, such as Login or
// DestroyContainerByName, takes Held in a block of its own. Replug turns a check of the process's
// memory into a check of the card.
class SlotObjects : public SlotFixture {
 protected:
  // The order counts: the card has to be in the reader before Arrive can find a token there. If an
  // ASSERT here fails, GoogleTest skips the test body, so the tests use slot_ without checking it
  // again.
  void SetUp() override {
    SlotFixture::SetUp();
    AddCard(kReader);
    slot_ = Arrive(kSlot, kReader);
    ASSERT_NE(slot_, nullptr);
    ASSERT_TRUE(slot_->IsTokenRecognized());
    // A session starts out read-only, as the tests with a plain CSession rely on; without this
    // call the token objects below would be refused with CKR_SESSION_READ_ONLY.
    session_.SetReadWrite(true);
  }

  // A null session means the fixture's read/write session_, so only tests about rights pass their
  // own. If the slot cannot be taken, that error comes back in place of a creation result and the
  // handle is left as it was.
  CK_RV Create(AttributeTemplate& t, CK_OBJECT_HANDLE* handle, const CSession* session = nullptr) {
    Held operation(slot_);
    if (operation.Result() != CKR_OK) return operation.Result();
    return slot_->CreateObject(t.Data(), t.Count(), handle, RightsOf(session == nullptr ? &session_ : session));
  }
  CK_RV Destroy(CK_OBJECT_HANDLE handle, const CSession* session = nullptr) {
    Held operation(slot_);
    return slot_->DestroyObject(handle, RightsOf(session == nullptr ? &session_ : session));
  }

  // The token taken out and put back: every shared block is cleared, so whatever the slot
  // finds afterwards it read from the token's files.
  void Replug() {
    Remove(kSlot, kReader);
    // The same CSlot has to come back, because slot_ is kept across the replug. Objects do not:
    // their pointers must be looked up again afterwards, while a token object's handle can still
    // be used.
    ASSERT_EQ(Arrive(kSlot, kReader), slot_);
    Held operation(slot_);
    ASSERT_EQ(slot_->Refresh(), CKR_OK);
  }

  // The token objects whose label is the text (with its zero byte when asked).
  std::vector<CP11ObjBase*> Labelled(const Bytes& label) {
    std::vector<CP11ObjBase*> found;
    for (auto& [handle, object] : slot_->GetObjectMap()) {
      if (object->IsTokenObject() && ValueOf(*object, CKA_LABEL) == label) found.push_back(object.get());
    }
    return found;
  }

  // A token certificate of a fresh key, DER from OpenSSL.
  static AttributeTemplate& CertificateTemplate(AttributeTemplate& t, const storetest::TestCertificate& certificate) {
    return t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, true)
        .Bytes(CKA_VALUE, certificate.der.data(), certificate.der.size());
  }

  // CKA_PRIVATE is not set here; a test that wants a private object appends it to the returned
  // template.
  static AttributeTemplate& DataTemplate(AttributeTemplate& t, bool token, const Bytes& label, const Bytes& value) {
    return t.Ulong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, token)
        .Bytes(CKA_LABEL, label.data(), label.size())
        .Bytes(CKA_VALUE, value.data(), value.size());
  }

  // Set by SetUp and not deleted here. It stays the same object through Replug.
  CSlot* slot_ = nullptr;
  CSession session_{kSlot};
};

// --- The class table --------------------------------------------------------------------------------

struct ClassCase {
  const char* name;
  // A plain function pointer, so the table's lambdas cannot capture anything; data they need has
  // to be static or literal.
  void (*build)(AttributeTemplate&);
  // Chooses a fresh read-only session for the row instead of the fixture's read/write one.
  bool readOnlySession;
  CK_RV expected;
};

// Each refused row breaks one rule: an attribute left out gives CKR_TEMPLATE_INCONSISTENT, while a
// class the slot does not make, or a class value of one byte where a CK_ULONG belongs, gives
// CKR_ATTRIBUTE_VALUE_INVALID. The two read-only rows differ in CKA_TOKEN: with it the object is
// refused, without it the object counts as a session object and is made.
const ClassCase kClassCases[] = {
    {"NoClass", [](AttributeTemplate& t) { t.Bool(CKA_TOKEN, false); }, false, CKR_TEMPLATE_INCONSISTENT},
    {"ClassNotANumber", [](AttributeTemplate& t) { t.Byte(CKA_CLASS, 0); }, false, CKR_ATTRIBUTE_VALUE_INVALID},
    {"KeyContainerClass", [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_CONTAINER); }, false,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"HardwareFeatureClass", [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_HW_FEATURE); }, false,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"DomainParameterClass", [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS); }, false,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"CertificateWithoutType", [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_CERTIFICATE); }, false,
     CKR_TEMPLATE_INCONSISTENT},
    {"CertificateNotX509",
     [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_WTLS); }, false,
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"SecretKeyWithoutType", [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_SECRET_KEY); }, false,
     CKR_TEMPLATE_INCONSISTENT},
    {"DoubleLengthDesKey", [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_DES2); },
     false, CKR_ATTRIBUTE_TYPE_INVALID},
    {"Ssf33KeyWithoutTheCardEngine",
     [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_SSF33); }, false,
     CKR_DEVICE_ERROR},
    {"TokenObjectInAReadOnlySession",
     [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true); }, true, CKR_SESSION_READ_ONLY},
    {"SessionObjectInAReadOnlySession", [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_DATA); }, true, CKR_OK},
    {"AesSessionKey",
     [](AttributeTemplate& t) {
       // Static, so the key bytes outlive this builder: Create reads the template after the lambda
       // has returned.
       static const Bytes key(16, 0x42);
       t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bool(CKA_PRIVATE, false).Bytes(CKA_VALUE,
                                                                                                     key.data(), 16);
     },
     false, CKR_OK},
};

class ClassTable : public SlotObjects, public ::testing::WithParamInterface<ClassCase> {};

// Checks the result code, the map and the handle together, so a refusal that left an object behind
// would fail too. For a refused row the map keeps its size and the handle is 0; for an accepted
// row the map grows by one and the handle is not 0.
TEST_P(ClassTable, BuildsOnlyWhatTheSlotMakes) {
  const ClassCase& c = GetParam();
  AttributeTemplate t;
  c.build(t);
  CSession readOnly(kSlot);
  const size_t before = slot_->GetObjectMap().size();
  // Starts at a value that is not 0, so the handle check below shows that a refused creation
  // resets it and does not merely leave it alone.
  CK_OBJECT_HANDLE handle = 99;
  EXPECT_EQ(Create(t, &handle, c.readOnlySession ? &readOnly : nullptr), c.expected);
  EXPECT_EQ(slot_->GetObjectMap().size(), before + (c.expected == CKR_OK ? 1 : 0));
  EXPECT_EQ(handle != 0, c.expected == CKR_OK);
}

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, ClassTable, ::testing::ValuesIn(kClassCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Handles -------------------------------------------------------------------------------------------

TEST_F(SlotObjects, SessionObjectsCountUpFromTheFirstHandleAgainOnEachToken) {
  AttributeTemplate t;
  DataTemplate(t, false, Text("session"), Text("v"));
  CK_OBJECT_HANDLE first = 0, second = 0;
  ASSERT_EQ(Create(t, &first), CKR_OK);
  ASSERT_EQ(Create(t, &second), CKR_OK);
  EXPECT_EQ(first, CSlot::kFirstSessionObjectHandle);
  EXPECT_EQ(second, CSlot::kFirstSessionObjectHandle + 1);
  // The object remembers the session it was created through, taken from the rights passed by
  // Create.
  EXPECT_EQ(slot_->FindObject(first)->GetOwningSession(), MakeSessionHandle(&session_));

  Replug();
  EXPECT_EQ(slot_->FindObject(first), nullptr);
  CK_OBJECT_HANDLE again = 0;
  ASSERT_EQ(Create(t, &again), CKR_OK);
  EXPECT_EQ(again, CSlot::kFirstSessionObjectHandle);
}

// --- What reaches the token ---------------------------------------------------------------------------------

struct StoredCase {
  const char* name;
  Bytes label;
};

// The + 1 takes the terminating zero into the label: "3AEBAB25" has 8 characters and becomes 9
// bytes.
Bytes WithZero(const char* text) { return Bytes(text, text + std::strlen(text) + 1); }

// Two labels are exactly those of the certificate index objects, zero byte included. The others
// are ordinary or near misses, one character shorter or longer. All must be stored and read back
// like any data object, so special treatment of the index labels must not lose or change them.
const StoredCase kStoredCases[] = {
    {"PlainLabel", Text("letters")},
    {"FirstIndexLabel", WithZero("3AEBAB25")},
    {"SecondIndexLabel", WithZero("3AEBAB26")},
    {"ShortenedIndexLabel", Text("3AEBAB2")},
    {"IndexLabelWithAnotherCharacter", Text("3AEBAB25X")},
};

class StoredObjects : public SlotObjects, public ::testing::WithParamInterface<StoredCase> {};

// Creates one token object per label, then reads the token again and expects exactly one object
// with that label, the same handle and the same value. A duplicate would fail on the size check
// before found[0] is used.
TEST_P(StoredObjects, AreFoundInTheTokensFiles) {
  // The case name is part of the value, so an object left from another row could not pass for this
  // one.
  const Bytes value = Text("value of " + std::string(GetParam().name));
  AttributeTemplate t;
  DataTemplate(t, true, GetParam().label, value);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(Create(t, &handle), CKR_OK);
  EXPECT_GE(handle, 1u);
  // Token handles stay in 1 to 0x8000; the session objects count up from kFirstSessionObjectHandle
  // instead.
  EXPECT_LE(handle, 0x8000u);

  Replug();
  const std::vector<CP11ObjBase*> found = Labelled(GetParam().label);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->GetHandle(), handle);
  EXPECT_EQ(ValueOf(*found[0], CKA_VALUE), value);
}

INSTANTIATE_TEST_SUITE_P(Table, StoredObjects, ::testing::ValuesIn(kStoredCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A token object that another process made is known before a handle is chosen, so the
// two never share one.
TEST_F(SlotObjects, TokenHandlesAvoidObjectsOfOtherProcesses) {
  // The child's return value is its exit code and the only thing the parent sees, through Wait.
  // Each step therefore has its own number, 1 for connecting, 2 for locking and 3 for creating,
  // where a test in the parent would use ASSERT.
  talmor::test::ChildProcess other([&] {
    // The other process's own slot of the same token (its copy of the card).
    CSlot slot(manager_.get(), kSlot, "QM SLOT 1", false, env_.Base());
    if (slot.Connect(kReader, kReaderCode) != CKR_OK) return 1;
    AttributeTemplate t;
    DataTemplate(t, true, Text("from the other process"), Text("1"));
    CK_OBJECT_HANDLE handle = 0;
    if (slot.Lock() != CKR_OK) return 2;
    const CK_RV rv = slot.CreateObject(t.Data(), t.Count(), &handle, {});
    slot.Unlock();
    return rv == CKR_OK && handle != 0 ? 0 : 3;
  });
  // Waiting first fixes the order: the other process's object is on the token before this process
  // chooses a handle.
  ASSERT_EQ(other.Wait(), 0);

  CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
  AttributeTemplate key;
  key.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Ulong(CKA_VALUE_LEN, 16);
  CK_OBJECT_HANDLE handle = 0;
  {
    Held operation(slot_);
    // No Refresh is called in this test after the child has ended, so the key generation has to
    // learn of the other object by itself. If it went by its old view, it could give the new key
    // the handle that object already has.
    ASSERT_EQ(slot_->GenerateKey(&aes, key.Data(), key.Count(), &handle, RightsOf(&session_)), CKR_OK);
  }
  const std::vector<CP11ObjBase*> theirs = Labelled(Text("from the other process"));
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_NE(handle, theirs[0]->GetHandle());
  // The key template names no class, so this shows that generation filled one in, as a full
  // CK_ULONG.
  EXPECT_EQ(ValueOf(*slot_->FindObject(handle), CKA_CLASS).size(), sizeof(CK_ULONG));
}

// A record on the card that no longer makes an object (here a public data object whose
// class was changed to private key, written straight into the card's file) is passed
// over: the token, its other objects and new objects still work, in this process after
// the token came back and in another process, and the record's bytes stay as they are.
TEST_F(SlotObjects, AnUnusableRecordOnTheCardLeavesTheRestOfTheTokenUsable) {
  AttributeTemplate t;
  CK_OBJECT_HANDLE damaged = 0, intact = 0;
  ASSERT_EQ(Create(DataTemplate(t, true, Text("damaged"), Text("1")), &damaged), CKR_OK);
  AttributeTemplate u;
  ASSERT_EQ(Create(DataTemplate(u, true, Text("intact"), Text("2")), &intact), CKR_OK);
  // The path tells where the object's record lies in the public file: GetIndex is its start and
  // GetLength its size. It belongs to the object, so what is needed later must be copied out
  // before the replug drops the object.
  const auto* path = dynamic_cast<const CBuddyPath*>(slot_->FindObject(damaged)->GetPath());
  ASSERT_NE(path, nullptr);
  const uint16_t publicFile = slot_->GetToken()->GetFileId(CBuddyStore::kPublicKind);
  Bytes record(path->GetLength());
  {
    Held operation(slot_);
    ASSERT_EQ(StoreChange(slot_->GetStore()).Commit(), CKR_OK);
    ASSERT_EQ(slot_->GetToken()->SelectFile(publicFile), CKR_OK);
    ASSERT_EQ(slot_->GetToken()->ReadBinary(publicFile, record.data(), path->GetIndex(), record.size()), CKR_OK);
    // The record: object id (2 bytes), then type, length and value of each attribute.
    size_t at = 2;
    // Walks the attributes until the class is found. Each one takes 8 bytes of type and length
    // plus its value, so a label of 7 bytes moves the position on by 15. The at + 8 bound keeps
    // the header read inside the record.
    while (at + 8 <= record.size() && GetLEUInt32(record.data() + at) != CKA_CLASS) {
      at += 8 + size_t(GetLEUInt32(record.data() + at + 4));
    }
    // Makes sure the 4 byte value fits behind the 8 byte header. It also catches a class that was
    // not found, since the loop then ends with less than 8 bytes left.
    ASSERT_LE(at + 12, record.size());
    // Only the value changes and its length stays, so the record can still be walked and is
    // unusable for its content alone. The same buffer later serves as the expected bytes.
    PutLEUInt32(record.data() + at + 8, CKO_PRIVATE_KEY);
    ASSERT_EQ(slot_->GetToken()->UpdateBinary(publicFile, path->GetIndex(), record.data(), record.size()), CKR_OK);
  }
  // Copied now, because the path goes away with the object when the token is taken out.
  const CK_ULONG offset = path->GetIndex();

  // Gives a number and uses no assertions, so that the child process can return it as its exit
  // code: 0 for a working token, 1 when the lock fails, 2 when the refresh or the token info
  // fails.
  auto tokenWorks = [](CSlot* slot) {
    if (slot->Lock() != CKR_OK) return 1;
    CK_TOKEN_INFO info{};
    const bool ok = slot->Refresh() == CKR_OK && slot->GetStore()->GetTokenInfo(&info) == CKR_OK;
    slot->Unlock();
    return ok ? 0 : 2;
  };
  Replug();
  EXPECT_EQ(tokenWorks(slot_), 0);
  EXPECT_EQ(slot_->FindObject(damaged), nullptr);
  EXPECT_EQ(Labelled(Text("intact")).size(), 1u);
  AttributeTemplate v;
  CK_OBJECT_HANDLE added = 0;
  ASSERT_EQ(Create(DataTemplate(v, true, Text("added"), Text("3")), &added), CKR_OK);
  // The record still takes its place in the file, so its handle must not be given out again
  // although no object in the map carries it.
  EXPECT_NE(added, damaged);

  talmor::test::ChildProcess other([&] {
    CSlot slot(manager_.get(), kSlot, "QM SLOT 1", false, env_.Base());
    // 10 keeps a failed connection apart from the 1 and 2 that tokenWorks returns.
    if (slot.Connect(kReader, kReaderCode) != CKR_OK) return 10;
    return tokenWorks(&slot);
  });
  EXPECT_EQ(other.Wait(), 0);

  Bytes after(record.size());
  {
    Held operation(slot_);
    ASSERT_EQ(slot_->GetToken()->SelectFile(publicFile), CKR_OK);
    ASSERT_EQ(slot_->GetToken()->ReadBinary(publicFile, after.data(), offset, after.size()), CKR_OK);
  }
  // The comparison is with the changed record, not the one first created: passing over a record
  // must neither repair nor erase it, even after another object was added.
  EXPECT_EQ(after, record);
}

// --- Checks before anything is written ----------------------------------------------------------------------

// A private key is private by its class even when the template does not say so: without
// a login nothing of it may reach the card.
TEST_F(SlotObjects, PrivateByClassDefaultNeedsALoginBeforeTheCardIsTouched) {
  const auto rsa = talmor::test::oracle::NewRsa(1024);
  const auto parts = talmor::test::oracle::PartsOf(rsa.get());
  AttributeTemplate t;
  // CKA_PRIVATE is left out on purpose. The check has to work with the default of the class, not
  // with what the template says.
  t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY)
      .Ulong(CKA_KEY_TYPE, CKK_RSA)
      .Bool(CKA_TOKEN, true)
      .Bytes(CKA_MODULUS, parts.n.data(), parts.n.size())
      .Bytes(CKA_PUBLIC_EXPONENT, parts.e.data(), parts.e.size())
      .Bytes(CKA_PRIVATE_EXPONENT, parts.d.data(), parts.d.size());
  // Empties the driver's log, so the TakeSent after Create returns only what that call sent. An
  // empty result means the refusal came before any command to the card.
  Driver(slot_)->TakeSent();
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(Create(t, &handle), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(Driver(slot_)->TakeSent().empty());

  // An SO login is not a user login.
  {
    Held operation(slot_);
    ASSERT_EQ(slot_->Login(CKU_SO, Pin(kSoPin), kSoPin.size()), CKR_OK);
  }
  EXPECT_EQ(Create(t, &handle), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SlotObjects, TokenObjectsMustFitTheFreeSpaceSessionObjectsNeedNot) {
  CK_TOKEN_INFO info{};
  ASSERT_EQ(slot_->GetStore()->GetTokenInfo(&info), CKR_OK);
  AttributeTemplate big;
  // The value alone is as large as all the free public memory, so with the label and the other
  // attributes the object cannot fit.
  DataTemplate(big, true, Text("big"), Bytes(info.ulFreePublicMemory, 0x5A));
  Driver(slot_)->TakeSent();
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(Create(big, &handle), CKR_DEVICE_MEMORY);
  // Unlike the login test this does not ask for an empty log; only commands with this instruction
  // byte must be missing.
  EXPECT_EQ(CountIns(Driver(slot_)->TakeSent(), 0xD6), 0u);
  EXPECT_TRUE(Labelled(Text("big")).empty());

  // The same label and size with CKA_TOKEN false: the token's free space has no say for an object
  // that stays in memory.
  AttributeTemplate session;
  DataTemplate(session, false, Text("big"), Bytes(info.ulFreePublicMemory, 0x5A));
  EXPECT_EQ(Create(session, &handle), CKR_OK);
}

// --- Destruction --------------------------------------------------------------------------------------------------

TEST_F(SlotObjects, DestroysSessionAndTokenObjectsAndNothingElse) {
  AttributeTemplate sessionData, tokenData, privateData;
  DataTemplate(sessionData, false, Text("session"), Text("1"));
  DataTemplate(tokenData, true, Text("token"), Text("2"));
  DataTemplate(privateData, false, Text("private"), Text("3")).Bool(CKA_PRIVATE, true);
  CK_OBJECT_HANDLE sessionHandle = 0, tokenHandle = 0, privateHandle = 0;
  ASSERT_EQ(Create(sessionData, &sessionHandle), CKR_OK);
  ASSERT_EQ(Create(tokenData, &tokenHandle), CKR_OK);
  // The login is needed only to create the private object. It is a session object and stays in the
  // map after the logout below, which is why destroying it gives CKR_USER_NOT_LOGGED_IN and not an
  // invalid handle.
  ASSERT_EQ(LoginUser(slot_), CKR_OK);
  ASSERT_EQ(Create(privateData, &privateHandle), CKR_OK);
  {
    Held operation(slot_);
    ASSERT_EQ(slot_->Logout(), CKR_OK);
  }

  const size_t before = slot_->GetObjectMap().size();
  EXPECT_EQ(Destroy(0x7777), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(Destroy(privateHandle), CKR_USER_NOT_LOGGED_IN);
  CSession readOnly(kSlot);
  EXPECT_EQ(Destroy(tokenHandle, &readOnly), CKR_SESSION_READ_ONLY);
  // All three refusals must leave every object in place, before the permitted calls below begin.
  EXPECT_EQ(slot_->GetObjectMap().size(), before);

  // The object was made through session_ and is destroyed through another, read-only session:
  // neither the owning session nor write access is needed for a session object.
  EXPECT_EQ(Destroy(sessionHandle, &readOnly), CKR_OK);
  EXPECT_EQ(Destroy(tokenHandle), CKR_OK);
  EXPECT_EQ(slot_->FindObject(sessionHandle), nullptr);
  EXPECT_EQ(slot_->FindObject(tokenHandle), nullptr);
  EXPECT_EQ(Destroy(tokenHandle), CKR_OBJECT_HANDLE_INVALID);
  Replug();
  EXPECT_TRUE(Labelled(Text("token")).empty());
}

// The index objects locate certificate values by {position, length}: destroying the
// certificate clears exactly its entries, here the third table entry and the second
// list record.
TEST_F(SlotObjects, DestroyingACertificateClearsItsIndexEntries) {
  const storetest::TestCertificate certificate = storetest::TestCertificate::Make();
  AttributeTemplate t;
  CertificateTemplate(t, certificate).Bytes(CKA_LABEL, "cert", 4);
  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(Create(t, &cert), CKR_OK);
  CP11ObjBase* made = slot_->FindObject(cert);
  CK_ULONG valueOffset = 0, valueLength = 0;
  ASSERT_TRUE(made->GetValueLocation(&valueOffset, &valueLength));
  // An index entry holds the value's place in the file, which is the start of the record plus the
  // offset of the value inside it. A record at 0x200 with its value at offset 0x30 gives 0x230.
  // Both numbers are cut to 16 bits because the entries store them that way.
  const uint16_t position = static_cast<uint16_t>(dynamic_cast<CBuddyPath*>(made->GetPath())->GetIndex() + valueOffset);
  const uint16_t length = static_cast<uint16_t>(valueLength);

  Bytes table(800);
  // Setting 0x80 makes every filler byte different from zero, so a cleared byte cannot be mistaken
  // for one that was there before.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<unsigned char>(0x80 | (i % 97));
  for (int entry = 0; entry < 10; ++entry) {
    // The table has 10 entries of 80 bytes, with the position at byte 4 and the length at byte 6.
    // Only entry 2 gets the certificate's position; the others get 0x1000 plus their number but
    // the same length, so an update that matched by length alone would clear too much.
    PutLEUInt16(table.data() + entry * 80 + 4, static_cast<uint16_t>(entry == 2 ? position : 0x1000 + entry));
    PutLEUInt16(table.data() + entry * 80 + 6, length);
  }
  // Builds one list record: a head of 30 bytes with position and length at 20 and 22, then three
  // numbers whose sum, 3 + 0 + 2, is the count of the 5 bytes that follow. Each record is thus 35
  // bytes, and its fill byte shows in a failure which record was hit.
  auto record = [](uint16_t at, uint16_t size, unsigned char fill) {
    Bytes head(30, fill);
    PutLEUInt16(head.data() + 20, at);
    PutLEUInt16(head.data() + 22, size);
    PutLEUInt16(head.data() + 24, 3);
    PutLEUInt16(head.data() + 26, 0);
    PutLEUInt16(head.data() + 28, 2);
    head.insert(head.end(), 5, fill);
    return head;
  };
  const Bytes first = record(0x1234, length, 0x11), mine = record(position, length, 0x22),
              last = record(0x4321, length, 0x33);
  Bytes list = first;
  list.insert(list.end(), mine.begin(), mine.end());
  list.insert(list.end(), last.begin(), last.end());

  AttributeTemplate tableObject, listObject;
  // The index objects can only be made after the certificate, since they hold the position it was
  // given.
  DataTemplate(tableObject, true, WithZero("3AEBAB25"), table);
  DataTemplate(listObject, true, WithZero("3AEBAB26"), list);
  CK_OBJECT_HANDLE ignored = 0;
  ASSERT_EQ(Create(tableObject, &ignored), CKR_OK);
  ASSERT_EQ(Create(listObject, &ignored), CKR_OK);

  ASSERT_EQ(Destroy(cert), CKR_OK);
  Replug();
  Bytes expectedTable = table;
  // Entry 2 covers bytes 160 to 239. It is overwritten with zeros where it stands, and the table
  // keeps its 800 bytes.
  std::fill(expectedTable.begin() + 160, expectedTable.begin() + 240, 0);
  Bytes expectedList = first;
  // The list is treated differently from the table: the matching record is taken out and the rest
  // closes up, from 105 bytes to 70.
  expectedList.insert(expectedList.end(), last.begin(), last.end());
  ASSERT_EQ(Labelled(WithZero("3AEBAB25")).size(), 1u);
  ASSERT_EQ(Labelled(WithZero("3AEBAB26")).size(), 1u);
  EXPECT_EQ(ValueOf(*Labelled(WithZero("3AEBAB25"))[0], CKA_VALUE), expectedTable);
  EXPECT_EQ(ValueOf(*Labelled(WithZero("3AEBAB26"))[0], CKA_VALUE), expectedList);
  EXPECT_TRUE(Labelled(Text("cert")).empty());
}

// The index update is a part of the destroy: where the token has no room for the index
// object's new record, the destroy fails as a whole and the certificate stays, named by
// its index entry, also when the token is read again; with room made, it goes.
TEST_F(SlotObjects, ADestroyWhoseIndexCannotBeRewrittenLeavesTheCertificate) {
  const storetest::TestCertificate certificate = storetest::TestCertificate::Make();
  AttributeTemplate t;
  CertificateTemplate(t, certificate).Bytes(CKA_LABEL, "cert", 4);
  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(Create(t, &cert), CKR_OK);
  CP11ObjBase* made = slot_->FindObject(cert);
  CK_ULONG valueOffset = 0, valueLength = 0;
  ASSERT_TRUE(made->GetValueLocation(&valueOffset, &valueLength));
  Bytes table(800, 0x55);
  // The first entry names the certificate; the others keep the 0x55 fill, so only bytes 0 to 79
  // may change once the destroy succeeds.
  PutLEUInt16(table.data() + 4, static_cast<uint16_t>(dynamic_cast<CBuddyPath*>(made->GetPath())->GetIndex() + valueOffset));
  PutLEUInt16(table.data() + 6, static_cast<uint16_t>(valueLength));
  AttributeTemplate tableObject;
  DataTemplate(tableObject, true, WithZero("3AEBAB25"), table);
  CK_OBJECT_HANDLE ignored = 0;
  ASSERT_EQ(Create(tableObject, &ignored), CKR_OK);
  // Fillers until less room is left than the index object's new record needs.
  CK_OBJECT_HANDLE filler = 0;
  // Ends at the first filler that is refused. A filler's value has 400 bytes and the index
  // object's has 800, so room that is too small for another filler is also too small for the index
  // object's new record. The filler variable keeps the last one that was stored, to be destroyed
  // later.
  for (int i = 0;; ++i) {
    AttributeTemplate f;
    const std::string label = "Zhang Wei 张伟 6222 0212 3456 7890 " + std::to_string(i);
    CK_OBJECT_HANDLE made = 0;
    if (Create(DataTemplate(f, true, Text(label), Bytes(400, 0x66)), &made) != CKR_OK) break;
    filler = made;
  }

  EXPECT_EQ(Destroy(cert), CKR_DEVICE_MEMORY);
  // The first pass looks at the objects in memory right after the failed destroy. The Replug at
  // its end makes the second pass look at what the card holds, so a half-done change would show in
  // one or the other.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "the process" : "read again from the token");
    ASSERT_EQ(Labelled(Text("cert")).size(), 1u);
    ASSERT_EQ(Labelled(WithZero("3AEBAB25")).size(), 1u);
    EXPECT_EQ(ValueOf(*Labelled(WithZero("3AEBAB25"))[0], CKA_VALUE), table);
    Replug();
  }
  // Makes the room the failed attempt lacked. The handle is still good after the replugs, because
  // token objects keep theirs.
  ASSERT_EQ(Destroy(filler), CKR_OK);
  cert = Labelled(Text("cert"))[0]->GetHandle();
  ASSERT_EQ(Destroy(cert), CKR_OK);
  Replug();
  EXPECT_TRUE(Labelled(Text("cert")).empty());
  Bytes cleared = table;
  std::fill(cleared.begin(), cleared.begin() + 80, 0);
  EXPECT_EQ(ValueOf(*Labelled(WithZero("3AEBAB25"))[0], CKA_VALUE), cleared);
}

// --- Containers --------------------------------------------------------------------------------------------------

TEST_F(SlotObjects, FindsContainersByTheirWholeNameInAnyLetterCase) {
  const storetest::TestCertificate certificate = storetest::TestCertificate::Make();
  AttributeTemplate t;
  // The length 7 counts the zero byte behind "MyKeys"; the store makes a container of that name
  // for the certificate.
  CertificateTemplate(t, certificate).Bytes(CKA_CONTAINER_NAME, "MyKeys", 7);
  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(Create(t, &cert), CKR_OK);
  AttributeTemplate legacy;
  DataTemplate(legacy, true, Text("NEWKEYSET_Older"), Text("x"));
  CK_OBJECT_HANDLE data = 0;
  ASSERT_EQ(Create(legacy, &data), CKR_OK);

  Held operation(slot_);
  CP11Obj_Container* container = slot_->FindContainerByName("mykeys");
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(slot_->FindContainerByName("MYKEYS"), container);
  EXPECT_EQ(slot_->FindContainerOfObject(cert), container);
  // The container the store made finds its member through the slot, as every object of
  // the slot reaches the slot that keeps it.
  EXPECT_EQ(container->GetMember(container->FindMember(cert)), slot_->FindObject(cert));
  for (const auto& [handle, object] : slot_->GetObjectMap()) EXPECT_EQ(object->GetOwner(), slot_) << handle;
  // A name that is only the beginning of another must not match, and an empty name must find
  // nothing rather than the first container.
  EXPECT_EQ(slot_->FindContainerByName("MyKey"), nullptr);
  EXPECT_EQ(slot_->FindContainerByName(""), nullptr);
  // The module's store keeps no containers of the older layout: none is made from labels.
  const size_t before = slot_->GetObjectMap().size();
  EXPECT_EQ(slot_->RebuildContainers(), CKR_OK);
  EXPECT_EQ(slot_->GetObjectMap().size(), before);
  EXPECT_EQ(slot_->FindContainerByName("Older"), nullptr);
  // Nor does it make or destroy label objects for its containers.
  EXPECT_FALSE(slot_->DestroyContainerLabelObject("Older"));
  EXPECT_EQ(Labelled(Text("NEWKEYSET_Older")).size(), 1u);
  CP11Obj_Container* made = nullptr;
  ASSERT_EQ(slot_->CreateContainer("Newer", &made), CKR_OK);
  EXPECT_TRUE(Labelled(Text("NEWKEYSET_Newer")).empty());
}

// A container made by name is on the token, empty, and takes members as a container the
// store made would; destroying it by name takes its members with it.
TEST_F(SlotObjects, ContainersMadeByNameTakeMembersAndGoWithThem) {
  CP11Obj_Container* container = nullptr;
  {
    Held operation(slot_);
    ASSERT_EQ(slot_->CreateContainer("Signing Keys", &container), CKR_OK);
    ASSERT_NE(container, nullptr);
    EXPECT_TRUE(slot_->ContainerNameExists("Signing Keys"));
    EXPECT_FALSE(slot_->ContainerNameExists("signing keys"));  // letter case counts here
    EXPECT_FALSE(slot_->ContainerNameExists("Signing Key"));
    EXPECT_EQ(slot_->FindContainerByName("SIGNING KEYS"), container);
    EXPECT_FALSE(container->HasMembers());
  }
  // Kept as a number, because the container pointer is not to be used after the replug; the handle
  // then shows that the same container was read back.
  const CK_OBJECT_HANDLE containerHandle = container->GetHandle();
  Replug();
  container = slot_->FindContainerByName("Signing Keys");
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->GetHandle(), containerHandle);
  // CreateContainer was given 12 characters, but the stored name carries its zero byte and has 13.
  // The certificate template below passes 13 for the same reason.
  EXPECT_EQ(ValueOf(*container, CKA_CONTAINER_NAME), WithZero("Signing Keys"));

  const storetest::TestCertificate certificate = storetest::TestCertificate::Make();
  AttributeTemplate t;
  CertificateTemplate(t, certificate).Bytes(CKA_LABEL, "cert", 4).Bytes(CKA_CONTAINER_NAME, "Signing Keys", 13);
  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(Create(t, &cert), CKR_OK);
  EXPECT_EQ(slot_->FindContainerOfObject(cert), container);
  // 0 means that the object is not a member, so a real place is never 0.
  EXPECT_NE(container->FindMember(cert), 0);
  // Read back from the card, the container still finds its members through the slot.
  EXPECT_EQ(container->GetMember(container->FindMember(cert)), slot_->FindObject(cert));

  {
    Held operation(slot_);
    // Destroying looks the name up in any letter case, as FindContainerByName does, although
    // ContainerNameExists above tells the two spellings apart.
    ASSERT_EQ(slot_->DestroyContainerByName("signing keys"), CKR_OK);
  }
  EXPECT_EQ(slot_->FindObject(cert), nullptr);
  EXPECT_EQ(slot_->FindObject(containerHandle), nullptr);
  Replug();
  EXPECT_EQ(slot_->FindContainerByName("Signing Keys"), nullptr);
  EXPECT_TRUE(Labelled(Text("cert")).empty());
}

TEST_F(SlotObjects, ContainerNamesAndTokensThatCannotTakeOne) {
  // 269 characters is the longest name accepted and 270 the first refused. The name with a zero
  // byte inside needs the explicit length 3, as a string made from the bare literal would end
  // after "a" and be a valid name.
  const struct {
    std::string name;
    CK_RV expected;
  } cases[] = {
      {std::string(270, 'n'), CKR_DATA_LEN_RANGE}, {"a\\b", CKR_ARGUMENTS_BAD},
      {"", CKR_ARGUMENTS_BAD},                     {std::string("a\0b", 3), CKR_ARGUMENTS_BAD},
      {std::string(269, 'n'), CKR_OK},
  };
  const size_t before = slot_->GetObjectMap().size();
  size_t made = 0;
  for (const auto& c : cases) {
    Held operation(slot_);
    // Starts as a pointer that is not null, so the check below shows that a refused call sets it
    // to null. It is only compared, never followed.
    CP11Obj_Container* container = reinterpret_cast<CP11Obj_Container*>(1);
    EXPECT_EQ(slot_->CreateContainer(c.name, &container), c.expected) << c.name.size();
    EXPECT_EQ(container != nullptr, c.expected == CKR_OK);
    if (c.expected == CKR_OK) ++made;
  }
  EXPECT_EQ(slot_->GetObjectMap().size(), before + made);

  // A slot without a token: the calls must answer with an error and not reach for a store.
  // Destroying by name answers CKR_GENERAL_ERROR, where the other two say that no token is
  // present.
  CSlot* empty = StandaloneSlot(4);
  CP11Obj_Container* container = nullptr;
  EXPECT_EQ(empty->CreateContainer("keys", &container), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(empty->DestroyContainerByName("keys"), CKR_GENERAL_ERROR);
  EXPECT_EQ(empty->ReloadStore(true), CKR_TOKEN_NOT_PRESENT);
}

// A private member goes with its container only while the user is logged in.
TEST_F(SlotObjects, ContainerWithAPrivateMemberNeedsTheUser) {
  ASSERT_EQ(LoginUser(slot_), CKR_OK);
  const storetest::TestCertificate certificate = storetest::TestCertificate::Make();
  AttributeTemplate t;
  CertificateTemplate(t, certificate).Bool(CKA_PRIVATE, true).Bytes(CKA_CONTAINER_NAME, "Mine", 5);
  CK_OBJECT_HANDLE cert = 0;
  ASSERT_EQ(Create(t, &cert), CKR_OK);
  // Held is taken only now, because Create above takes the slot by itself; from here the test
  // calls the slot directly.
  Held operation(slot_);
  ASSERT_EQ(slot_->Logout(), CKR_OK);
  EXPECT_EQ(slot_->DestroyContainerByName("Mine"), CKR_USER_NOT_LOGGED_IN);
  // The refusal must come before anything is removed, so the container is still there for the
  // second attempt after the login.
  EXPECT_NE(slot_->FindContainerByName("Mine"), nullptr);
  ASSERT_EQ(slot_->Login(CKU_USER, Pin(kUserPin), kUserPin.size()), CKR_OK);
  EXPECT_EQ(slot_->DestroyContainerByName("Mine"), CKR_OK);
  EXPECT_EQ(slot_->FindContainerByName("Mine"), nullptr);
  EXPECT_EQ(slot_->FindObject(cert), nullptr);
}

TEST_F(SlotObjects, ContainersFromATemplateAreBuiltButNotKept) {
  const Bytes members(24, 0);
  AttributeTemplate t;
  t.Bytes(CKA_CONTAINER_NAME, "Loose", 6).Bytes(CKA_VALUE, members.data(), members.size());
  const size_t before = slot_->GetObjectMap().size();
  // The caller owns the result. The container has no handle and is not in the slot's map, although
  // it says it is a token object, so nothing else will find or delete it.
  std::unique_ptr<CP11Obj_Container> container;
  ASSERT_EQ(slot_->CreateContainerFromTemplate(t.Data(), t.Count(), &container), CKR_OK);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(ValueOf(*container, CKA_CONTAINER_NAME), WithZero("Loose"));
  EXPECT_TRUE(container->IsTokenObject());
  EXPECT_EQ(container->GetHandle(), 0u);
  EXPECT_EQ(slot_->GetObjectMap().size(), before);

  AttributeTemplate bad;
  // A template with an attribute that does not belong to a container is refused, and the pointer
  // stays null.
  bad.Bytes(CKA_APPLICATION, "x", 1);
  std::unique_ptr<CP11Obj_Container> refused;
  EXPECT_EQ(slot_->CreateContainerFromTemplate(bad.Data(), bad.Count(), &refused), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(refused, nullptr);
}

// --- Containers of the older token layout ------------------------------------------------------------

// A store of the older layout: the module's store, saying it keeps that layout, whose
// containers a "NEWKEYSET_" data object names.
class OlderLayoutStore : public CBuddyStore {
 public:
  using CBuddyStore::CBuddyStore;
  // The slot decides by this number whether "NEWKEYSET_" labels stand for containers. With the
  // module's own store the same labels make none, as the container test above shows.
  CK_ULONG GetStoreType() const override { return 0x10002; }
};

class OlderLayoutObjects : public SlotObjects {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, since the slot makes its store when the token arrives
    // there. Set later, the factory would not be asked for this slot's store.
    CSlot::SetStoreFactory([](CTokenBase* token, CSlot* slot, bool firstProcess, const std::string& ipcBase) {
      return std::make_unique<OlderLayoutStore>(token, slot, firstProcess, ipcBase);
    });
    SlotObjects::SetUp();
  }
  void TearDown() override {
    // The slot goes first and the factory after it. The factory is static, so leaving it set would
    // hand the older layout to tests that run later in the same process.
    SlotObjects::TearDown();
    CSlot::SetStoreFactory({});
  }

  CK_OBJECT_HANDLE CreateData(const std::string& label) {
    AttributeTemplate t;
    DataTemplate(t, true, Text(label), Text("x"));
    CK_OBJECT_HANDLE handle = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a handle.
    EXPECT_EQ(Create(t, &handle), CKR_OK) << label;
    return handle;
  }
};

TEST_F(OlderLayoutObjects, LabelObjectsNameTheContainers) {
  ASSERT_EQ(slot_->GetStore()->GetStoreType(), 0x10002u);
  CreateData("NEWKEYSET_Older");
  CreateData("NEWKEYSET_OLDER");  // the same container, as names are looked up
  CreateData("NEWKEYSET_");       // the prefix alone names nothing
  {
    Held operation(slot_);
    // Counted before the first lookup, because it is the lookup that makes the container from its
    // label object: the map then has one more. The second label with other letters and the bare
    // prefix add nothing.
    const size_t before = slot_->GetObjectMap().size();
    CP11Obj_Container* older = slot_->FindContainerByName("older");
    ASSERT_NE(older, nullptr);
    // The container takes the spelling of the first label object, not that of the lookup.
    EXPECT_EQ(older->GetName(), "Older");
    EXPECT_FALSE(older->HasMembers());
    EXPECT_EQ(slot_->GetObjectMap().size(), before + 1);
    EXPECT_EQ(slot_->RebuildContainers(), CKR_OK);
    EXPECT_EQ(slot_->GetObjectMap().size(), before + 1) << "a container is made once per name";
  }

  // A container made by name brings its label object, which reaches the token; one
  // whose label object is there already gets no second.
  const std::string name = "工作证书 Signing Keys 2024-05-17 09:41:07";
  CreateData("NEWKEYSET_Preset");
  {
    Held operation(slot_);
    CP11Obj_Container* container = nullptr;
    ASSERT_EQ(slot_->CreateContainer(name, &container), CKR_OK);
    ASSERT_EQ(slot_->CreateContainer("Preset", &container), CKR_OK);
  }
  Replug();
  EXPECT_EQ(Labelled(Text("NEWKEYSET_" + name)).size(), 1u);
  EXPECT_EQ(Labelled(Text("NEWKEYSET_Preset")).size(), 1u);

  {
    Held operation(slot_);
    ASSERT_NE(slot_->FindContainerByName(name), nullptr);
    // Only the letters A to Z are in another case here; the rest of the name is the same. The
    // label object was created from the first spelling and still has to be found and removed with
    // the container.
    ASSERT_EQ(slot_->DestroyContainerByName("工作证书 SIGNING KEYS 2024-05-17 09:41:07"), CKR_OK);
    EXPECT_FALSE(slot_->DestroyContainerLabelObject("Nobody")) << "no label object of that name";
  }
  EXPECT_TRUE(Labelled(Text("NEWKEYSET_" + name)).empty());
  Replug();
  EXPECT_TRUE(Labelled(Text("NEWKEYSET_" + name)).empty()) << "the label object left the token too";
  EXPECT_EQ(slot_->FindContainerByName(name), nullptr);
  // Destroying one container must leave the label object of another in place.
  EXPECT_EQ(Labelled(Text("NEWKEYSET_Preset")).size(), 1u);
}

// --- Destruction by identifier ------------------------------------------------------------------------------

class ObjectsById : public SlotObjects {
 protected:
  // An AES key with that CKA_ID (none when empty); its handle.
  CK_OBJECT_HANDLE Key(bool token, const std::string& idHex) {
    // All keys share one value, so the objects of these tests differ only in CKA_ID and in being
    // on the token or not.
    static const Bytes value(16, 0x42);
    AttributeTemplate t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY)
        .Ulong(CKA_KEY_TYPE, CKK_AES)
        .Bool(CKA_TOKEN, token)
        .Bool(CKA_PRIVATE, false)
        .Bytes(CKA_VALUE, value.data(), value.size());
    const Bytes id = objtest::Hex(idHex);
    // An empty text leaves the attribute out altogether, which is not the same as an identifier of
    // length 0.
    if (!id.empty()) t.Bytes(CKA_ID, id.data(), id.size());
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(Create(t, &handle), CKR_OK) << idHex;
    return handle;
  }
  bool Has(CK_OBJECT_HANDLE handle) { return slot_->FindObject(handle) != nullptr; }
};

// Only the very same identifier counts: one that merely begins like it is another's.
TEST_F(ObjectsById, SameIdDestroysExactlyTheObjectsWithThatId) {
  // The twin is a session object with the same identifier, so the destroy has to cover both kinds.
  // The sibling differs in the last byte only, and "0102" is where the given identifier begins.
  const CK_OBJECT_HANDLE given = Key(true, "0102AA01"), twin = Key(false, "0102AA01"),
                         sibling = Key(true, "0102AA02"), prefix = Key(true, "0102"), none = Key(true, "");
  {
    Held operation(slot_);
    EXPECT_EQ(slot_->DestroyObjectsWithSameId(given), CKR_OK);
    // An object without an identifier cannot serve as the pattern. It gives an error and destroys
    // nothing; otherwise all objects without one might count as equal.
    EXPECT_EQ(slot_->DestroyObjectsWithSameId(none), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(slot_->DestroyObjectsWithSameId(0x7777), CKR_OBJECT_HANDLE_INVALID);
  }
  EXPECT_FALSE(Has(given));
  EXPECT_FALSE(Has(twin));
  EXPECT_TRUE(Has(sibling));
  EXPECT_TRUE(Has(prefix));
  EXPECT_TRUE(Has(none));
  Replug();
  EXPECT_FALSE(Has(given));
  EXPECT_TRUE(Has(sibling));
}

// The identifiers less their last two bytes are compared; objects without one stay.
TEST_F(ObjectsById, OtherIdDestroysEveryObjectOfAnotherIdentity) {
  // With 0102FFFF given, 0102 is compared. 0102AA01 and 0102BB02 shorten to 0102 and stay; 01AA01
  // shortens to 01 and 0103AA01 to 0103, so they go. 01 has no two bytes to take off and counts as
  // another identity, so it goes as well.
  const CK_OBJECT_HANDLE same = Key(true, "0102AA01"), sibling = Key(false, "0102BB02"),
                         shorter = Key(true, "01AA01"), tiny = Key(true, "01"), other = Key(true, "0103AA01"),
                         none = Key(true, "");
  const Bytes given = objtest::Hex("0102FFFF");
  // CK_ATTRIBUTE holds a pointer that is not const, hence the cast.
  CK_ATTRIBUTE tmpl[] = {{CKA_ID, const_cast<unsigned char*>(given.data()), given.size()}};
  {
    Held operation(slot_);
    EXPECT_EQ(slot_->DestroyObjectsWithOtherId(tmpl, 1), CKR_OK);
  }
  EXPECT_TRUE(Has(same));
  EXPECT_TRUE(Has(sibling));
  EXPECT_TRUE(Has(none));
  EXPECT_FALSE(Has(shorter));
  EXPECT_FALSE(Has(tiny));
  EXPECT_FALSE(Has(other));
  Replug();
  EXPECT_TRUE(Has(same));
  EXPECT_FALSE(Has(other));

  Held operation(slot_);
  const unsigned char one = 1;
  CK_ATTRIBUTE tooShort[] = {{CKA_ID, const_cast<unsigned char*>(&one), 1}};
  CK_ATTRIBUTE noId[] = {{CKA_LABEL, const_cast<unsigned char*>(&one), 1}};
  // One byte is too short to lose two, and a template without CKA_ID gives nothing to compare.
  // Both must be refused before any object is destroyed, since an empty pattern would otherwise
  // match hardly anything and remove nearly everything.
  EXPECT_EQ(slot_->DestroyObjectsWithOtherId(tooShort, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(slot_->DestroyObjectsWithOtherId(noId, 1), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_TRUE(Has(same));
}

// The store's views are brought up to date with what another process wrote; an object
// is removed only by the slot whose map holds it.
TEST_F(SlotObjects, ReloadsTheStoreAndRemovesOnlyItsOwnObjects) {
  // Held for the whole test, so the object is made with the slot's CreateObject and not with the
  // fixture's Create, which would take the slot again.
  Held operation(slot_);
  EXPECT_EQ(slot_->ReloadStore(true), CKR_OK);
  EXPECT_EQ(slot_->ReloadStore(false), CKR_OK);

  AttributeTemplate t;
  DataTemplate(t, false, Text("mine"), Text("1"));
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(slot_->CreateObject(t.Data(), t.Count(), &handle, RightsOf(&session_)), CKR_OK);
  // Built outside the slot and given the handle of an object the slot does hold. A removal that
  // looked only at the handle would take out the wrong object.
  CP11Obj_Data stranger(kSlot);
  ASSERT_EQ(stranger.ApplyDefaultTemplate(), CKR_OK);
  ASSERT_EQ(stranger.SetHandle(handle), CKR_OK);
  EXPECT_FALSE(slot_->RemoveObject(&stranger));  // same handle, another object
  EXPECT_NE(slot_->FindObject(handle), nullptr);
  EXPECT_TRUE(slot_->RemoveObject(slot_->FindObject(handle)));
  EXPECT_EQ(slot_->FindObject(handle), nullptr);
  // Null is answered with false, like an object the map does not hold.
  EXPECT_FALSE(slot_->RemoveObject(nullptr));
}

}  // namespace
}  // namespace slottest
