// The token object record: its byte layout, round trips through Serialize and
// Deserialize, and records damaged in every way a token file can be.
#include <gtest/gtest.h>

#include <random>

#include "ObjectTestSupport.h"
#include "core/VendorDefs.h"
#include "objects/CDESKeyObj.h"
#include "objects/CGenericSKObj.h"
#include "objects/CP11Obj_Data.h"
#include "objects/TokenObjectRecord.h"
#include "platform/ByteUtils.h"

using namespace objtest;

namespace {

// Every triple of a record, checked for the writer's invariants on the way.
std::vector<TokenObjectRecord::Triple> TriplesOf(const Bytes& record) {
  std::vector<TokenObjectRecord::Triple> triples;
  // The first two bytes are the object id, so the triples start at offset 2 and the record must be
  // at least that long. The triples hold pointers to their values, so keep the record alive while
  // using the result.
  EXPECT_TRUE(TokenObjectRecord::ForEachTriple(record.data() + 2, record.size() - 2,
                                               [&](const TokenObjectRecord::Triple& t) {
                                                 triples.push_back(t);
                                                 return true;
                                               }));
  return triples;
}

}  // namespace

TEST(TokenObjectRecord, DataObjectExampleIsByteExact) {
  AttributeTemplate tmpl;
  tmpl.Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, "ab", 2);
  auto data = NewObject<CP11Obj_Data>(tmpl);
  ASSERT_EQ(data->SetHandle(5), CKR_OK);
  // The id comes first as two little-endian bytes, so handle 5 gives 0500. Each triple is a
  // four-byte type, a four-byte length and the value: the label has type 3, length 2 and the bytes
  // of "ab". The whole record takes 2 + 12 + 10 + 9 = 33 bytes. CKA_TOKEN was set but does not
  // appear.
  EXPECT_EQ(ToHex(RecordOf(*data)),
            "0500"
            "00000000" "04000000" "00000000"
            "03000000" "02000000" "6162"
            "70010000" "01000000" "01");
}

TEST(TokenObjectRecord, RoundTripsKeepValuesAndLeaveOutWhatMustNotBeStored) {
  struct Case {
    const char* name;
    // Used for the original and again for each copy, so both start from the same defaults and
    // attributes left out of the record can still be compared.
    std::function<std::unique_ptr<CP11ObjBase>()> make;  // a fresh object with its defaults
    std::function<void(AttributeTemplate&)> fill;
    CK_ULONG expectedKeyType;  // as C_GetAttributeValue reports it, or 0 for none
  };
  const Case cases[] = {
      {"data object with a NUL-terminated label",
       [] { auto o = std::make_unique<CP11Obj_Data>(1); o->ApplyDefaultTemplate(); return o; },
       [](AttributeTemplate& t) {
         t.Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, "label", 6).Bytes(CKA_VALUE, "\x01\x02\x03", 3);
       },
       0},
      {"DES key with an 8-byte CKA_VALUE_LEN",
       [] { auto o = std::make_unique<CDESKeyObj>(1); o->ApplyDefaultTemplate(); return o; },
       [](AttributeTemplate& t) {
         t.Bool(CKA_TOKEN, true).Bytes(CKA_VALUE, "12345678", 8).Ulong(CKA_VALUE_LEN, 8);
       },
       CKK_DES},
      {"secret key holding the SM2 key type as applications give it",
       [] { auto o = std::make_unique<CGenericSKObj>(1); o->ApplyDefaultTemplate(); return o; },
       [](AttributeTemplate& t) { t.Bool(CKA_TOKEN, true).Ulong(CKA_KEY_TYPE, CKK_SM2); }, CKK_SM2},
      {"data object with a vendor attribute",
       [] { auto o = std::make_unique<CP11Obj_Data>(1); o->ApplyDefaultTemplate(); return o; },
       [](AttributeTemplate& t) {
         t.Bool(CKA_TOKEN, true).Bytes(CKA_VALUE, "\x30\x00", 2).Bytes(0x80001234, "v", 1);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CP11ObjBase> original = c.make();
    AttributeTemplate tmpl;
    c.fill(tmpl);
    ASSERT_EQ(original->UpdateAttributes(tmpl.Data(), tmpl.Count()), CKR_OK);
    ASSERT_EQ(original->SetHandle(0x1234), CKR_OK);
    const Bytes record = RecordOf(*original);
    ASSERT_FALSE(record.empty());

    CK_ATTRIBUTE_TYPE previous = 0;
    // CKA_CLASS is type 0, the same as the starting value of previous, so the first triple would
    // fail a plain "greater than" test. From then on the comparison is strict, which rules out
    // duplicate types too.
    bool first = true;
    for (const auto& t : TriplesOf(record)) {
      EXPECT_NE(t.type, CKA_TOKEN);
      EXPECT_NE(t.type, CKA_PRIVATE);
      EXPECT_NE(t.length, 0u);
      EXPECT_TRUE(first || t.type > previous) << "types ascend";
      if (CP11ObjAttr::IsNumericType(t.type)) {
        // Numbers take four bytes in the record even where CK_ULONG has eight.
        EXPECT_EQ(t.length, 4u);
      }
      if (t.type == CKA_KEY_TYPE && c.expectedKeyType == CKK_SM2) {
        // In little-endian order these bytes are the number 0x800000A2.
        EXPECT_EQ(ToHex(t.value, 4), "A2000080");
      }
      EXPECT_TRUE(original->GetAttribute(t.type) != nullptr);
      previous = t.type;
      first = false;
    }

    // The same record is read as if from either area. Only the argument decides whether the copy
    // is private, and writing the copy out again must give identical bytes in both cases.
    for (bool isPublic : {true, false}) {
      std::unique_ptr<CP11ObjBase> copy = c.make();
      ASSERT_EQ(copy->Deserialize(isPublic, record.data(), record.size()), CKR_OK);
      EXPECT_EQ(copy->GetHandle(), 0x1234u);
      EXPECT_TRUE(copy->IsTokenObject());
      EXPECT_EQ(copy->IsPrivate(), !isPublic);
      EXPECT_EQ(RecordOf(*copy), record);
      EXPECT_EQ(NumberOf(*copy, CKA_CLASS), NumberOf(*original, CKA_CLASS));
      if (c.expectedKeyType != 0) {
        EXPECT_EQ(NumberOf(*copy, CKA_KEY_TYPE), c.expectedKeyType);
      }
      for (const auto& [type, attr] : original->GetMainAttributes()) {
        // Numbers are skipped because a copy may hold them in four bytes while the original has
        // the full width of CK_ULONG. The token and private flags are skipped because reading the
        // record sets them, whatever the original had.
        if (!CP11ObjAttr::IsNumericType(type) && type != CKA_TOKEN && type != CKA_PRIVATE) {
          EXPECT_EQ(ValueOf(*copy, type), ValueOf(*original, type)) << std::hex << type;
        }
      }
    }
  }
}

TEST(TokenObjectRecord, KeyTypeReadsBackInItsStoredForm) {
  CGenericSKObj key(1);
  key.ApplyDefaultTemplate();
  // The cast keeps the low 32 bits, which is all that a number in a record has room for.
  const Bytes record = RecordBuilder(7).Number(CKA_KEY_TYPE, static_cast<uint32_t>(CKK_SM2)).Get();
  ASSERT_EQ(key.Deserialize(false, record.data(), record.size()), CKR_OK);
  // The attribute itself keeps the stored four-byte form. The translation to the value that
  // applications know happens only on the way out, as NumberOf shows below.
  EXPECT_EQ(key.GetAttribute(CKA_KEY_TYPE)->GetUlong(), CKK_SM2_STORED);
  EXPECT_EQ(key.GetAttribute(CKA_KEY_TYPE)->GetLength(), 4u);
  EXPECT_EQ(NumberOf(key, CKA_KEY_TYPE), CKK_SM2);
}

TEST(TokenObjectRecord, ObjectsWithoutARecord) {
  CP11Obj_Data session(1);
  session.ApplyDefaultTemplate();
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  EXPECT_FALSE(session.Serialize(&record, &length)) << "session objects are not stored";

  AttributeTemplate token;
  token.Bool(CKA_TOKEN, true);
  auto many = NewObject<CP11Obj_Data>(token);
  CK_ATTRIBUTE_TYPE vendorType = 0x80000000;
  // Each call adds one attribute of a new vendor type, since repeating a type would not make the
  // object grow. The result is returned so that the loop below can stop the test on an error
  // instead of running forever.
  auto addVendor = [&] {
    AttributeTemplate one;
    one.Bytes(vendorType++, "x", 1);
    return many->UpdateAttributes(one.Data(), one.Count());
  };
  while (many->GetMainAttributes().size() < 254) ASSERT_EQ(addVendor(), CKR_OK);
  EXPECT_TRUE(many->Serialize(&record, &length));
  ASSERT_EQ(addVendor(), CKR_OK);
  // The limit counts the attributes that the object holds, including those that are not written:
  // 254 are accepted and one more is refused.
  EXPECT_FALSE(many->Serialize(&record, &length)) << "255 attributes";

  AttributeTemplate big;
  // The value has 65468 bytes. Laid out as in DataObjectExampleIsByteExact, the record would need
  // 2 + 12 + 9 + 8 + 65468 = 65499 bytes, less than 65535, yet it is refused because the bound
  // also counts attributes that would be left out. Sixteen bytes less are enough to pass.
  Bytes value(65535 - 2 - 8 * 8 - 1, 0x5A);
  big.Bool(CKA_TOKEN, true).Bytes(CKA_VALUE, value.data(), value.size());
  auto large = NewObject<CP11Obj_Data>(big);
  EXPECT_FALSE(large->Serialize(&record, &length)) << "size bound counts empty attributes too";
  value.resize(value.size() - 16);
  ASSERT_EQ(large->SetAttribute(CKA_VALUE, value.data(), value.size()), CKR_OK);
  EXPECT_TRUE(large->Serialize(&record, &length));
}

TEST(TokenObjectRecord, ValueLocationPointsAtTheLengthWord) {
  AttributeTemplate tmpl;
  tmpl.Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, "cert", 4).Bytes(CKA_VALUE, "\x30\x82\x01", 3);
  auto data = NewObject<CP11Obj_Data>(tmpl);
  CK_ULONG offset = 0, length = 0;
  ASSERT_TRUE(data->GetValueLocation(&offset, &length));
  const Bytes record = RecordOf(*data);
  EXPECT_EQ(length, 3u);
  // The id takes 2 bytes, the class triple 12 and the label triple 12, so the value's triple
  // starts at 26, its length word at 30 and its data at 34. The offset is therefore 30, and a
  // reader must add four to reach the data.
  EXPECT_EQ(ToHex(&record[offset], 4), "03000000");
  EXPECT_EQ(ToHex(&record[offset - 4], 4), "11000000") << "the triple's type word precedes it";
  EXPECT_EQ(ToHex(&record[offset + 4], 3), "308201");

  AttributeTemplate noValue;
  noValue.Bool(CKA_TOKEN, true);
  auto empty = NewObject<CP11Obj_Data>(noValue);
  // Marker values: for an object without a value the call succeeds but leaves both outputs alone.
  // A caller has to set them beforehand to recognise this case.
  offset = length = 77;
  EXPECT_TRUE(empty->GetValueLocation(&offset, &length));
  EXPECT_EQ(offset, 77u);
  EXPECT_EQ(length, 77u);
}

TEST(TokenObjectRecord, DamagedRecordsAreRefusedBeforeAnythingChanges) {
  const Bytes label = Text("ok");
  struct Case {
    const char* name;
    Bytes record;
    CK_RV expected;
  };
  // Raw states a length of its own choice, while Triple states the true one. In the row cut short,
  // 2 + 8 + 1 = 11 bytes shrink to 7, leaving five bytes of an eight-byte triple header. The
  // length of 0xFFFFFFFF would wrap around if it were added to a 32-bit position before the
  // comparison.
  const Case cases[] = {
      {"only the object id", RecordBuilder(9).Get(), CKR_OK},
      {"one byte", Bytes{0x09}, CKR_DATA_INVALID},
      {"header cut short", [] { Bytes b = RecordBuilder(9).Triple(CKA_LABEL, Text("x")).Get(); b.resize(7); return b; }(),
       CKR_DATA_INVALID},
      {"length past the end", RecordBuilder(9).Raw(CKA_LABEL, 100, Text("abc")).Get(), CKR_DATA_INVALID},
      {"length of 4 GiB", RecordBuilder(9).Raw(CKA_LABEL, 0xFFFFFFFF, Text("abc")).Get(), CKR_DATA_INVALID},
      {"good triple then one past the end",
       RecordBuilder(9).Triple(CKA_LABEL, Text("new")).Raw(CKA_VALUE, 9, Text("ab")).Get(), CKR_DATA_INVALID},
      {"two-byte number", RecordBuilder(9).Triple(CKA_CLASS, Bytes{0, 0}).Get(), CKR_DATA_INVALID},
      {"empty number", RecordBuilder(9).Triple(CKA_VALUE_LEN, Bytes{}).Get(), CKR_DATA_INVALID},
      {"eight-byte number", RecordBuilder(9).Triple(CKA_CLASS, Bytes(8, 0)).Get(), CKR_OK},
      {"four-byte flag", RecordBuilder(9).Triple(CKA_MODIFIABLE, Bytes{1, 0, 0, 0}).Get(), CKR_DATA_INVALID},
      // Its records would point at whatever the bytes say.
      {"attribute array", RecordBuilder(9).Triple(CKA_WRAP_TEMPLATE, Bytes(24, 0x41)).Get(), CKR_DATA_INVALID},
      {"object id 0xFFFF", RecordBuilder(0xFFFF).Get(), CKR_ARGUMENTS_BAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CP11Obj_Data data(1);
    data.ApplyDefaultTemplate();
    ASSERT_EQ(data.SetAttribute(CKA_LABEL, label.data(), label.size()), CKR_OK);
    EXPECT_EQ(data.Deserialize(true, c.record.data(), c.record.size()), c.expected);
    // The label must still be "ok" even in the row whose first triple is a good label, so the
    // whole record has to be checked before the first value is applied. The row with id 0xFFFF
    // gives another error and makes no claim about the object.
    if (c.expected == CKR_DATA_INVALID) {
      EXPECT_EQ(ValueOf(data, CKA_LABEL), label);
      EXPECT_FALSE(data.IsTokenObject());
    }
    CK_ATTRIBUTE found{};
    if (c.expected != CKR_OK) {
      // The lookup that works without an object must refuse the same records, even where the
      // damage is not in the attribute it looks for.
      EXPECT_FALSE(CP11ObjBase::FindRecordAttribute(c.record.data(), c.record.size(), CKA_VALUE, &found));
      EXPECT_EQ(found.pValue, nullptr);
    }
  }
}

TEST(TokenObjectRecord, TheAreaDecidesPrivacyNotTheRecord) {
  const Bytes record = RecordBuilder(3).Triple(CKA_PRIVATE, Bytes{0}).Triple(CKA_TOKEN, Bytes{0}).Get();
  CP11Obj_Data data(1);
  data.ApplyDefaultTemplate();
  // The record says neither private nor token object, but false as the first argument means the
  // private area. Both flags in the record are overruled.
  ASSERT_EQ(data.Deserialize(false, record.data(), record.size()), CKR_OK);
  EXPECT_TRUE(data.IsPrivate());
  EXPECT_TRUE(data.IsTokenObject());
}

TEST(TokenObjectRecord, RandomlyDamagedRecordsNeverReadOutside) {
  AttributeTemplate tmpl;
  tmpl.Bool(CKA_TOKEN, true).Bytes(CKA_LABEL, "label", 5).Bytes(CKA_VALUE, "value-bytes", 11).Bytes(
      CKA_APPLICATION, "app", 3);
  auto source = NewObject<CP11Obj_Data>(tmpl);
  ASSERT_EQ(source->SetHandle(42), CKR_OK);
  const Bytes good = RecordOf(*source);

  // The fixed seed gives the same sequence in every run, so a round that fails can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = good;
    const int edits = 1 + random() % 4;
    for (int e = 0; e < edits; ++e) {
      switch (random() % 3) {
        case 0:
          damaged[random() % damaged.size()] = static_cast<unsigned char>(random());
          break;
        case 1:
          // The new size may be anything from zero to the current one, so this edit either cuts
          // the record or leaves it as it is.
          damaged.resize(random() % (damaged.size() + 1));
          break;
        default:
          damaged.push_back(static_cast<unsigned char>(random()));
          break;
      }
      // Keeps at least one byte, because the next edit may take a remainder by the size, and that
      // must not be zero.
      if (damaged.empty()) damaged.push_back(0);
    }
    // An exact-size heap copy lets the sanitizers see any read past the end.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[damaged.size()]);
    std::memcpy(exact.get(), damaged.data(), damaged.size());

    CP11Obj_Data data(1);
    data.ApplyDefaultTemplate();
    const CK_RV rv = data.Deserialize(round % 2 == 0, exact.get(), damaged.size());
    if (rv == CKR_OK) {
      // An accepted record has at least the two id bytes, so reading them from the damaged copy is
      // within bounds.
      EXPECT_EQ(data.GetHandle(), GetLEUInt16(exact.get()));
      const Bytes again = RecordOf(data);
      CP11Obj_Data reread(1);
      reread.ApplyDefaultTemplate();
      // Damage can still leave a valid record. Whatever Deserialize accepts must be written out in
      // a form that it accepts again.
      EXPECT_EQ(reread.Deserialize(true, again.data(), again.size()), CKR_OK);
    }
    CK_ATTRIBUTE found{};
    // The result is ignored because a damaged record may be refused or may still contain the
    // value. What counts is that an address, if one is given, and its length stay inside the
    // buffer.
    CP11ObjBase::FindRecordAttribute(exact.get(), damaged.size(), CKA_VALUE, &found);
    if (found.pValue != nullptr) {
      const auto* value = static_cast<const unsigned char*>(found.pValue);
      EXPECT_LE(value + found.ulValueLen, exact.get() + damaged.size());
    }
  }
}

TEST(TokenObjectRecord, RecordLookupsWithoutAnObject) {
  const Bytes record =
      RecordBuilder(0x0102).Triple(CKA_LABEL, Text("L")).Triple(CKA_VALUE, Bytes{}).Triple(CKA_ID, Text("id")).Get();
  CK_ULONG id = 0;
  EXPECT_TRUE(CP11ObjBase::GetRecordObjectId(record.data(), record.size(), &id));
  EXPECT_EQ(id, 0x0102u);
  // One byte is too short for the two-byte id.
  EXPECT_FALSE(CP11ObjBase::GetRecordObjectId(record.data(), 1, &id));

  CK_ATTRIBUTE found{};
  // CKA_ID comes after a triple of length zero, so the search has to step over an empty value
  // without stopping there.
  ASSERT_TRUE(CP11ObjBase::FindRecordAttribute(record.data(), record.size(), CKA_ID, &found));
  EXPECT_EQ(found.ulValueLen, 2u);
  EXPECT_EQ(std::memcmp(found.pValue, "id", 2), 0);
  // An empty value still counts as found, so the caller must look at the address and not only at
  // the result.
  ASSERT_TRUE(CP11ObjBase::FindRecordAttribute(record.data(), record.size(), CKA_VALUE, &found));
  EXPECT_EQ(found.pValue, nullptr) << "an empty value has no address";
  EXPECT_FALSE(CP11ObjBase::FindRecordAttribute(record.data(), record.size(), CKA_SUBJECT, &found));
  EXPECT_EQ(found.type, 0u);
}

TEST(TokenObjectRecord, BareTriplesUpdateExistingAttributesOnly) {
  CP11Obj_Data data(1);
  data.ApplyDefaultTemplate();
  const Bytes withId = RecordBuilder(0).Triple(CKA_LABEL, Text("raw")).Triple(CKA_VALUE, Bytes{1, 2}).Get();
  // The builder puts an id in front of the triples, but UpdateFromRecord takes the triples alone,
  // so the first two bytes are removed.
  const Bytes triples(withId.begin() + 2, withId.end());
  ASSERT_EQ(data.UpdateFromRecord(triples.data(), triples.size()), CKR_OK);
  EXPECT_EQ(ValueOf(data, CKA_LABEL), Text("raw"));
  EXPECT_EQ(ValueOf(data, CKA_VALUE), (Bytes{1, 2}));
  // The triples do not mention CKA_TOKEN. Updating from a record makes the object a token object
  // by itself.
  EXPECT_TRUE(data.IsTokenObject());
  EXPECT_FALSE(data.IsPrivate()) << "CKA_PRIVATE keeps its value";

  // The label is acceptable, but a data object has no CKA_SUBJECT, so the whole update is refused
  // and the label stays "raw".
  const Bytes unknownWithId = RecordBuilder(0).Triple(CKA_LABEL, Text("new")).Triple(CKA_SUBJECT, Text("s")).Get();
  const Bytes unknown(unknownWithId.begin() + 2, unknownWithId.end());
  EXPECT_EQ(data.UpdateFromRecord(unknown.data(), unknown.size()), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(ValueOf(data, CKA_LABEL), Text("raw")) << "checked before anything is applied";
  // Without its last byte the final triple still states a length of two but has only one byte
  // left.
  const Bytes cut(triples.begin(), triples.end() - 1);
  EXPECT_EQ(data.UpdateFromRecord(cut.data(), cut.size()), CKR_DATA_INVALID);
  EXPECT_EQ(data.UpdateFromRecord(nullptr, 4), CKR_ARGUMENTS_BAD);
  // An object without defaults has no attributes to update, and this gives an error of its own,
  // different from the one for an unknown type.
  CP11ObjBase bare(0);
  EXPECT_EQ(bare.UpdateFromRecord(triples.data(), triples.size()), CKR_TEMPLATE_INCOMPLETE);
}
