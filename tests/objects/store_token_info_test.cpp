// Token information from the store's header, header setters, token initialisation and
// formatting.

#include "StoreFixture.h"
#include "core/FormatTokenParams.h"

using namespace storetest;

namespace {

// Adds to StoreTest the steps that these tests share. Start puts a header on the fake token and
// brings the store up to loaded objects, TokenHeaderField reads back what reached the token, and
// Params builds the block that Format takes.
class StoreHeaderTest : public StoreTest {
 protected:
  // The order matters: the header must be on the token before Load reads it, and the slot counts
  // as logged in before LoadObjects runs. The login is set directly on the slot, so no PIN is
  // checked here. The ASSERT macros need a void function and leave only this helper when they
  // fail, not the calling test.
  void Start(const QmfsHeader& header) {
    token_.InstallHeader(header);
    ASSERT_EQ(store_->Load(), CKR_OK);
    slot_->loggedIn = true;
    ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  }
  void Start() { Start(FakeTokenFiles::MakeHeader(4096, 2048)); }

  // Reads the token's own file rather than the store's view, so a match proves that the write went
  // through. The range is not checked: offset plus length must stay within the header file.
  Bytes TokenHeaderField(size_t offset, size_t length) {
    const Bytes& file = token_.File(FakeTokenFiles::kHeaderFile);
    return Bytes(file.begin() + offset, file.begin() + offset + length);
  }

  // A format block of version 0x0101 with this label and these sizes.
  FormatTokenParams Params(const char* label, uint32_t publicSize, uint32_t privateSize, uint8_t mode = 0) {
    FormatTokenParams p{};
    p.bytes[0] = 0x01;
    p.bytes[1] = 0x01;
    // The block carries the address of the text, not the text itself, so the label must outlive
    // the call to Format. The callers pass string literals, which do. The copy goes through memcpy
    // because the byte array promises no alignment for a pointer.
    std::memcpy(p.bytes + FormatTokenParams::kLabelPointer, &label, sizeof label);
    p.bytes[FormatTokenParams::kRsaKeyPositions] = 6;
    p.bytes[FormatTokenParams::kSm2KeyPositions] = 3;
    PutLEUInt32(p.bytes + FormatTokenParams::kPublicAreaSize, publicSize);
    PutLEUInt32(p.bytes + FormatTokenParams::kPrivateAreaSize, privateSize);
    p.bytes[FormatTokenParams::kCustomerCodeMode] = mode;
    PutLEUInt32(p.bytes + FormatTokenParams::kLoginTimeout, 90000);
    return p;
  }
};

// Takes an explicit length because token information fields are padded with blanks and have no
// terminating NUL. It returns a std::string, while objtest::Text gives bytes to compare with file
// contents.
std::string Text(const unsigned char* field, size_t length) { return std::string(reinterpret_cast<const char*>(field), length); }

}  // namespace

TEST_F(StoreHeaderTest, TokenInformationComesFromTheHeader) {
  struct Case {
    const char* name;
    uint32_t headerFlags;
    uint64_t pinFlags;
    uint32_t publicSize, privateSize;
    CK_RV rv;
    CK_FLAGS flags;
  };
  // Each accepted row expects 0x40C with the header's flags and the token's PIN flags ORed in. A
  // zero size for either area is enough for the token to count as not recognised.
  const Case cases[] = {
      {"plain", 0, 0, 4096, 2048, CKR_OK, 0x40C},
      {"user PIN to be changed, count low", CKF_USER_PIN_TO_BE_CHANGED, CKF_USER_PIN_COUNT_LOW, 4096, 2048, CKR_OK,
       0x40C | CKF_USER_PIN_TO_BE_CHANGED | CKF_USER_PIN_COUNT_LOW},
      {"SO PIN locked", CKF_SO_PIN_TO_BE_CHANGED, CKF_SO_PIN_LOCKED, 4096, 2048, CKR_OK,
       0x40C | CKF_SO_PIN_TO_BE_CHANGED | CKF_SO_PIN_LOCKED},
      {"no public area", 0, 0, 0, 2048, CKR_TOKEN_NOT_RECOGNIZED, 0},
      {"no private area", CKF_USER_PIN_TO_BE_CHANGED, 0, 4096, 0, CKR_TOKEN_NOT_RECOGNIZED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once for this test, so taking that down first keeps the
    // calls paired and gives each row a new store with nothing left from the row before.
    TearDown();
    SetUp();
    QmfsHeader header = FakeTokenFiles::MakeHeader(c.publicSize, c.privateSize);
    header.SetU32(QmfsHeader::kFlags, c.headerFlags);
    token_.InstallHeader(header);
    token_.pinFlags = c.pinFlags;
    // The result is left unchecked because two rows install a header that the store must not
    // recognise. GetTokenInfo and IsTokenInitialized give the verdict for each row.
    store_->Load();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(store_->GetTokenInfo(&info), c.rv);
    EXPECT_EQ(store_->IsTokenInitialized(), c.rv == CKR_OK);
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(info.flags, c.flags);
    EXPECT_EQ(Text(info.label, 32), "fake token" + std::string(22, ' '));
    EXPECT_EQ(Text(info.manufacturerID, 32), "Brendal Technologies Co., Ltd.  ");
    EXPECT_EQ(Text(info.model, 16), "xCask4421       ");
    EXPECT_EQ(Text(info.serialNumber, 16), "123456789ABCDEF0");
    EXPECT_EQ(info.ulMaxPinLen, 16u);
    EXPECT_EQ(info.ulMinPinLen, 4u);
    EXPECT_EQ(info.ulTotalPublicMemory, c.publicSize);
    // No object has been stored, so the free size equals the whole area.
    EXPECT_EQ(info.ulFreePublicMemory, c.publicSize);
    EXPECT_EQ(info.ulTotalPrivateMemory, c.privateSize);
    EXPECT_EQ(info.ulFreePrivateMemory, c.privateSize);
    EXPECT_EQ(info.ulMaxSessionCount, 0u);
    EXPECT_EQ(info.hardwareVersion.major, 3);
    EXPECT_EQ(info.hardwareVersion.minor, 1);
    EXPECT_EQ(info.firmwareVersion.major, 4);
    EXPECT_EQ(info.firmwareVersion.minor, 1);
    EXPECT_EQ(Text(info.utcTime, 16), std::string(16, '\0'));
  }
  // The store is still the one from the last row, whose token is not recognised. Getting
  // CKR_ARGUMENTS_BAD here shows that the pointer is checked before the state of the token.
  EXPECT_EQ(store_->GetTokenInfo(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(StoreHeaderTest, LabelsAreCutOrPaddedToThirtyTwoBytesAndReachTheOtherStores) {
  Start();
  // The second store loads before the first label is set and is not loaded again, so each label it
  // reports below must have reached it after its own Load.
  ASSERT_EQ(Second().Load(), CKR_OK);
  // The boundary case: 32 characters fill the field, leaving no room for padding or a terminator.
  // The longer label has 32 + 8 = 40 characters and loses its last eight.
  const std::string exact(32, 'E');
  const std::string longer = std::string(32, 'L') + "overflow";
  for (const auto& [label, expected] : {std::pair<std::string, std::string>{"short", "short" + std::string(27, ' ')},
                                        {exact, exact},
                                        {longer, std::string(32, 'L')}}) {
    SCOPED_TRACE(label);
    ASSERT_EQ(store_->SetLabel(label.c_str()), CKR_OK);
    EXPECT_EQ(TokenHeaderField(QmfsHeader::kLabel, 32), objtest::Text(expected));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(Second().GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(Text(info.label, 32), expected);
  }
  EXPECT_EQ(store_->SetLabel(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(StoreHeaderTest, HeaderFieldsAndTheirSetters) {
  Start();
  EXPECT_EQ(store_->GetKeySpecCount(0), 8);
  EXPECT_EQ(store_->GetKeySpecCount(0x10009), 2);
  EXPECT_EQ(store_->GetKeySpecCount(1), 0);
  EXPECT_EQ(store_->GetLoginTimeout(nullptr), CKR_ARGUMENTS_BAD);

  // The header keeps four bytes for the timeout, so only the low 32 bits survive: 0x1234567890
  // becomes 0x34567890, both when read back and on the token.
  ASSERT_EQ(store_->SetLoginTimeout(0x1234567890ULL), CKR_OK);
  CK_ULONG timeout = 0;
  ASSERT_EQ(store_->GetLoginTimeout(&timeout), CKR_OK);
  EXPECT_EQ(timeout, 0x34567890u);
  EXPECT_EQ(GetLEUInt32(TokenHeaderField(QmfsHeader::kLoginTimeout, 4).data()), 0x34567890u);

  ASSERT_EQ(store_->SetTokenFlags(CKF_SO_PIN_TO_BE_CHANGED), CKR_OK);
  // The second call replaces the flags instead of adding to them, so the SO PIN flag set just
  // before is gone from the header.
  ASSERT_EQ(store_->SetTokenFlags(CKF_USER_PIN_TO_BE_CHANGED), CKR_OK);
  EXPECT_EQ(GetLEUInt32(TokenHeaderField(QmfsHeader::kFlags, 4).data()), CKF_USER_PIN_TO_BE_CHANGED);

  // A setter whose write the token refuses changes nothing, here or for another process,
  // and leaves nothing for a later change to write.
  ASSERT_EQ(Second().Load(), CKR_OK);
  token_.FailWrites(FakeTokenFiles::WriteFault::kRefused);
  EXPECT_EQ(store_->SetTokenFlags(0), CKR_DEVICE_ERROR);
  for (CBuddyStore* store : {store_.get(), &Second()}) {
    CK_TOKEN_INFO info{};
    ASSERT_EQ(store->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.flags, 0x40Cu | CKF_USER_PIN_TO_BE_CHANGED);
  }
  // Counts the writes before an empty change is committed. If the refused flags were still
  // pending, this commit would send them and the count would grow.
  const size_t writes = token_.writes.size();
  ASSERT_EQ(StoreChange(store_.get()).Commit(), CKR_OK);
  EXPECT_EQ(token_.writes.size(), writes);
  EXPECT_EQ(GetLEUInt32(TokenHeaderField(QmfsHeader::kFlags, 4).data()), CKF_USER_PIN_TO_BE_CHANGED);
}

TEST_F(StoreHeaderTest, InitTokenEmptiesTheStoreAndSetsTheInitialUserPin) {
  Start();
  StoreData("public", Bytes(40, 1));
  const Bytes secret(48, 0xC3);
  StoreData("private", secret, true);
  // A full copy of the token's files, so that the two refused calls below can be shown to have
  // left every file as it was.
  const auto files = token_.files;

  const unsigned char wrong[] = "87654321";
  EXPECT_EQ(store_->InitToken(wrong, 8, "new label"), CKR_PIN_INCORRECT);
  EXPECT_EQ(token_.files, files);
  // The SO PIN is right this time and only the setting for the initial user PIN is absent. The
  // unchanged files show that the setting is needed before anything is erased.
  WriteSettings("[token]\n");
  EXPECT_EQ(store_->InitToken(token_.soPin.data(), token_.soPin.size(), "new label"), CKR_GENERAL_ERROR);
  EXPECT_EQ(token_.files, files);
  WriteSettings("[token]\ninitial_user_pin = " + std::string(kInitialUserPinHex) + "\n");

  ASSERT_EQ(store_->InitToken(token_.soPin.data(), token_.soPin.size(), "new label"), CKR_OK);
  // The setting holds the PIN as hex digits, and the token receives the decoded bytes.
  EXPECT_EQ(token_.userPin, objtest::Hex(kInitialUserPinHex));
  EXPECT_EQ(GetLEUInt32(TokenHeaderField(QmfsHeader::kFlags, 4).data()), CKF_USER_PIN_TO_BE_CHANGED);
  EXPECT_EQ(TokenHeaderField(QmfsHeader::kLabel, 32), objtest::Text("new label" + std::string(23, ' ')));
  EXPECT_EQ(TokenHeaderField(114, 360), Bytes(360, 0));
  // The whole private area of 2048 bytes is cleared, not only the part that the stored object took
  // up.
  EXPECT_EQ(token_.File(FakeTokenFiles::kPrivateFile), Bytes(2048, 0));
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  EXPECT_TRUE(slot_->objects.empty());
  ASSERT_EQ(Second().Load(), CKR_OK);
  ASSERT_EQ(Second().LoadObjects(), CKR_OK);
  EXPECT_TRUE(secondSlot_->objects.empty());
}

TEST_F(StoreHeaderTest, InitTokenNeedsAnInitialisedToken) {
  token_.InstallHeader(FakeTokenFiles::MakeHeader(0, 0));
  store_->Load();
  // The SO PIN is the right one, so the refusal comes from the header with its two zero sizes. The
  // empty user PIN afterwards shows that none was set.
  EXPECT_EQ(store_->InitToken(token_.soPin.data(), token_.soPin.size(), "x"), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_TRUE(token_.userPin.empty());
}

// The format checks its block and the header it builds before the token erases anything.
TEST_F(StoreHeaderTest, FormatRefusesBadBlocksBeforeTheTokenIsErased) {
  Start();
  struct Case {
    const char* name;
    // A row may alter the block, the token or both, because the customer code in the comparison is
    // held by the token.
    std::function<void(FormatTokenParams&, FakeTokenFiles&)> change;
    CK_RV rv;
  };
  // Each customer code row flips a byte that its mode compares; CustomerCodeModesThatAccept flips
  // bytes that a mode ignores. The two tables must be changed together. In the last row 0x10010 is
  // 65552, more than a 16-bit offset can reach.
  const Case cases[] = {
      {"version 0x0100", [](FormatTokenParams& p, FakeTokenFiles&) { p.bytes[1] = 0; }, CKR_ARGUMENTS_BAD},
      {"other customer, all bytes checked",
       [](FormatTokenParams& p, FakeTokenFiles& t) { t.customerCode[0] ^= 1; }, CKR_ARGUMENTS_BAD},
      {"mode 7 checks all bytes",
       [](FormatTokenParams& p, FakeTokenFiles& t) {
         p.bytes[FormatTokenParams::kCustomerCodeMode] = 7;
         t.customerCode[0] ^= 1;
       },
       CKR_ARGUMENTS_BAD},
      {"mode 1 checks the last two bytes",
       [](FormatTokenParams& p, FakeTokenFiles& t) {
         p.bytes[FormatTokenParams::kCustomerCodeMode] = 1;
         t.customerCode[3] ^= 1;
       },
       CKR_ARGUMENTS_BAD},
      {"mode 2 checks the second byte",
       [](FormatTokenParams& p, FakeTokenFiles& t) {
         p.bytes[FormatTokenParams::kCustomerCodeMode] = 2;
         t.customerCode[1] ^= 1;
       },
       CKR_ARGUMENTS_BAD},
      {"no public area", [](FormatTokenParams& p, FakeTokenFiles&) { PutLEUInt32(p.bytes + 38, 0); },
       CKR_ARGUMENTS_BAD},
      {"areas beyond the segment", [](FormatTokenParams& p, FakeTokenFiles&) { PutLEUInt32(p.bytes + 38, 65000); },
       CKR_ARGUMENTS_BAD},
      {"area beyond 16-bit offsets", [](FormatTokenParams& p, FakeTokenFiles&) { PutLEUInt32(p.bytes + 46, 0x10010); },
       CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows rely on this to restore the customer code. Two rows in succession flip the same bit
    // of byte 0, so without it the second flip would undo the first and the code would match
    // again.
    token_.Reset();
    FormatTokenParams params = Params("label", 4096, 2048);
    c.change(params, token_);
    EXPECT_EQ(store_->Format(&params), c.rv);
    // The error code alone would not show when the refusal came. A count of zero proves that the
    // token's own format was not started.
    EXPECT_EQ(token_.formats, 0);
  }
  EXPECT_EQ(store_->Format(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(StoreHeaderTest, CustomerCodeModesThatAccept) {
  struct Case {
    uint8_t mode;
    int flippedByte;  // -1: none
  };
  // Mode 0 passes with the code intact, mode 1 ignores byte 0, mode 2 ignores byte 3, and mode 3
  // accepts a change in byte 0 or in byte 2.
  for (const Case c : {Case{0, -1}, Case{1, 0}, Case{2, 3}, Case{3, 0}, Case{3, 2}}) {
    SCOPED_TRACE(int(c.mode));
    TearDown();
    SetUp();
    if (c.flippedByte >= 0) token_.customerCode[c.flippedByte] ^= 0xFF;
    FormatTokenParams params = Params("ok", 4096, 2048, c.mode);
    EXPECT_EQ(store_->Format(&params), CKR_OK);
    EXPECT_EQ(token_.formats, 1);
  }
}

TEST_F(StoreHeaderTest, FormatWritesAHeaderFromTheBlockAndEmptiesTheStore) {
  Start();
  StoreData("old", Bytes(100, 1));
  ASSERT_EQ(Second().Load(), CKR_OK);
  FormatTokenParams params = Params("Formatted token", 8000, 3000);
  ASSERT_EQ(store_->Format(&params), CKR_OK);
  EXPECT_EQ(token_.formats, 1);
  // Format ends the login, which is why the test sets loggedIn again before it loads objects.
  EXPECT_EQ(slot_->logouts, 1);

  QmfsHeader written{};
  std::memcpy(written.bytes, token_.File(FakeTokenFiles::kHeaderFile).data(), QmfsHeader::kSize);
  EXPECT_EQ(Bytes(written.bytes, written.bytes + 4), objtest::Text("QMFS"));
  EXPECT_EQ(Text(written.bytes + QmfsHeader::kLabel, 32), "Formatted token" + std::string(17, ' '));
  EXPECT_EQ(Text(written.bytes + QmfsHeader::kSerial, 16), "123456789ABCDEF0");
  EXPECT_EQ(Bytes(written.bytes + QmfsHeader::kCustomerCode, written.bytes + QmfsHeader::kCustomerCode + 4),
            objtest::Text("BRTM"));
  EXPECT_EQ(written.PublicAreaSize(), 8000u);
  EXPECT_EQ(written.PrivateAreaSize(), 3000u);
  EXPECT_EQ(written.bytes[QmfsHeader::kRsaKeyPositions], 6);
  EXPECT_EQ(written.bytes[QmfsHeader::kSm2KeyPositions], 3);
  EXPECT_EQ(written.LoginTimeout(), 90000u);
  EXPECT_EQ(written.Flags(), 0u);

  CK_TOKEN_INFO info{};
  ASSERT_EQ(store_->GetTokenInfo(&info), CKR_OK);
  EXPECT_EQ(info.ulTotalPublicMemory, 8000u);
  // The whole area is free although an object of 100 bytes was stored before the format, so the
  // old contents no longer count.
  EXPECT_EQ(info.ulFreePublicMemory, 8000u);
  EXPECT_EQ(info.hardwareVersion.major, 2);  // as the token's format wrote it
  EXPECT_EQ(info.hardwareVersion.minor, 5);
  slot_->loggedIn = true;
  ASSERT_EQ(store_->LoadObjects(), CKR_OK);
  EXPECT_TRUE(slot_->objects.empty());

  // The new layout works for this store and for one that attaches afterwards.
  StoreData("new", Bytes(7000, 2));
  // Drops the store that attached before the format, so that the next call to Second starts with a
  // new one. The second token has files of its own and must get a copy of the new ones before that
  // store loads. The object of 7000 bytes would not fit the earlier public area of 4096.
  second_.reset();
  secondSlot_.reset();
  secondToken_.files = token_.files;
  ASSERT_EQ(Second().Load(), CKR_OK);
  ASSERT_EQ(Second().LoadObjects(), CKR_OK);
  EXPECT_EQ(secondSlot_->objects.size(), 1u);

  FormatTokenParams failing = Params("x", 4096, 2048);
  // The block is a valid one, so the failure comes from the token itself, and Format passes its
  // error on unchanged.
  token_.formatResult = CKR_DEVICE_ERROR;
  EXPECT_EQ(store_->Format(&failing), CKR_DEVICE_ERROR);
}

// A shared block changes only under its lock: a header setter, the clearing of the
// blocks and a format that cannot take it change nothing there and say so.
TEST_F(StoreHeaderTest, HeaderWritesAndBlockClearsNeedTheBlockLock) {
  Start();
  StoreData("kept", Bytes(40, 7));
  ASSERT_EQ(store_->SetLabel("before"), CKR_OK);
  const Bytes tokenHeader = TokenHeaderField(0, QmfsHeader::kSize);
  char lockName[128];
  // Rebuilds the name of the header block's lock: base name, slot in hex, block 0 and a suffix. It
  // must follow the store's own naming, or Remove finds nothing and the test stops at the next
  // line.
  std::snprintf(lockName, sizeof lockName, "%s_%X_0_mtx", base_.c_str(), unsigned(kSlot));
  ASSERT_EQ(CProcessMutex::Remove(lockName), kIpcOk);

  const std::pair<const char*, std::function<CK_RV()>> setters[] = {
      {"label", [&] { return store_->SetLabel("after"); }},
      {"flags", [&] { return store_->SetTokenFlags(CKF_USER_PIN_TO_BE_CHANGED); }},
      {"login timeout", [&] { return store_->SetLoginTimeout(5); }},
  };
  for (const auto& [name, set] : setters) {
    // The token's file is compared as well as the reported label, so a setter that wrote to the
    // token before trying the lock would fail here.
    EXPECT_EQ(set(), CKR_CANT_LOCK) << name;
    EXPECT_EQ(TokenHeaderField(0, QmfsHeader::kSize), tokenHeader) << name;
    CK_TOKEN_INFO info{};
    ASSERT_EQ(store_->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(Text(info.label, 6), "before") << name;
  }
  FormatTokenParams params = Params("formatted", 8000, 3000);
  EXPECT_EQ(store_->Format(&params), CKR_CANT_LOCK);
  EXPECT_EQ(store_->ClearSegments(), CKR_CANT_LOCK);

  // The header block still holds the header: another store finds it there.
  CShareMemory header;
  ASSERT_EQ(header.Open(base_ + "_3_0", false), kIpcOk);
  EXPECT_EQ(Bytes(header.GetData(), header.GetData() + QmfsHeader::kSize), tokenHeader);
}

TEST_F(StoreHeaderTest, HeaderByte106) {
  EXPECT_EQ(store_->GetHeaderWord106(), 0) << "nothing seen yet";
  QmfsHeader header = FakeTokenFiles::MakeHeader(4096, 2048);
  header.bytes[QmfsHeader::kReserved] = 0x5A;
  header.bytes[QmfsHeader::kReserved + 1] = 0xA5;
  Start(header);
  // Only the first of the two reserved bytes is returned, whatever the method's name suggests.
  // Both together, read as a little-endian word, would give 0xA55A.
  EXPECT_EQ(store_->GetHeaderWord106(), 0x5A);
  // Setting a label is an unrelated header write. It must carry both reserved bytes along,
  // including the second one, which the getter does not report.
  ASSERT_EQ(store_->SetLabel("Zhao Lei 赵磊"), CKR_OK);
  EXPECT_EQ(store_->GetHeaderWord106(), 0x5A) << "header writes carry the reserved bytes";
  EXPECT_EQ(TokenHeaderField(QmfsHeader::kReserved, 2), (Bytes{0x5A, 0xA5}));
}
