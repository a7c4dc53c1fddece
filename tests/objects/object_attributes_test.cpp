// Attribute rules of the object base: reading under C_GetAttributeValue's rules, creation
// and search templates, matching, and values of the wrong size.
#include <gtest/gtest.h>

#include "ObjectTestSupport.h"
#include "core/VendorDefs.h"
#include "objects/AttributeSnapshot.h"
#include "objects/CAESKeyObj.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Data.h"
#include "objects/CP11Obj_RSAPrvKey.h"

using namespace objtest;

namespace {

// A data object as the loader makes it from a record: numbers held as 4 bytes.
std::unique_ptr<CP11Obj_Data> LoadedData() {
  auto data = std::make_unique<CP11Obj_Data>(1);
  data->ApplyDefaultTemplate();
  // The six-byte label and the application attribute left at its empty default are what
  // SearchTemplatesMatch compares against, so a change to this record changes that test too.
  const Bytes record = RecordBuilder(4).Number(CKA_CLASS, CKO_DATA).Triple(CKA_LABEL, Text("stored")).Get();
  EXPECT_EQ(data->Deserialize(true, record.data(), record.size()), CKR_OK);
  return data;
}

}  // namespace

TEST(ObjectAttributes, NumbersAreReportedAsEightBytes) {
  auto loaded = LoadedData();
  // Pins the starting point: if the loader already widened the number to 8 bytes, the checks below
  // would pass without GetAttributeValue converting anything.
  ASSERT_EQ(loaded->GetAttribute(CKA_CLASS)->GetLength(), 4u);

  CK_ATTRIBUTE query{CKA_CLASS, nullptr, 0};
  EXPECT_EQ(loaded->GetAttributeValue(&query, 1), CKR_OK);
  EXPECT_EQ(query.ulValueLen, 8u);

  // All bits are set beforehand because CKO_DATA is 0: the comparison holds only if all eight
  // bytes are written. Copying just the four stored bytes would leave the upper half at
  // 0xFFFFFFFF.
  CK_ULONG number = ~0UL;
  CK_ATTRIBUTE wide{CKA_CLASS, &number, sizeof(number)};
  EXPECT_EQ(loaded->GetAttributeValue(&wide, 1), CKR_OK);
  EXPECT_EQ(number, CKO_DATA) << "the 4-byte value is zero-extended";

  // Four bytes would hold the stored form, but the width that counts is the reported one. The call
  // refuses, returns the needed length of 8 and leaves the buffer's pattern untouched, so no
  // partial number reaches the caller.
  uint32_t narrow = 0xAAAAAAAA;
  CK_ATTRIBUTE small{CKA_CLASS, &narrow, sizeof(narrow)};
  EXPECT_EQ(loaded->GetAttributeValue(&small, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.ulValueLen, 8u);
  EXPECT_EQ(narrow, 0xAAAAAAAAu);
}

TEST(ObjectAttributes, SecretsAndUnknownTypesUnderTheResultPriority) {
  CP11Obj_RSAPrvKey key(1);
  key.ApplyDefaultTemplate();
  AttributeTemplate parts;
  // Both flags are set to their most permissive values, so the refusal below can only come from
  // the attribute's type. An AES value with the same flags is readable, as the loop further down
  // shows.
  parts.Bytes(CKA_PRIME_1, "\x0B", 1).Bool(CKA_SENSITIVE, false).Bool(CKA_EXTRACTABLE, true);
  ASSERT_EQ(key.UpdateAttributes(parts.Data(), parts.Count()), CKR_OK);
  CK_ATTRIBUTE prime{CKA_PRIME_1, nullptr, 0};
  EXPECT_EQ(key.GetAttributeValue(&prime, 1), CKR_ATTRIBUTE_SENSITIVE) << "private parts never leave";
  EXPECT_EQ(prime.ulValueLen, CK_UNAVAILABLE_INFORMATION);

  struct Case {
    bool sensitive;
    bool extractable;
    CK_RV expected;
  };
  // The value can be read only when the key is both not sensitive and extractable. The second and
  // third cases each spoil one of the two conditions, which shows that either is enough to refuse.
  for (const Case& c : {Case{false, true, CKR_OK}, Case{true, true, CKR_ATTRIBUTE_SENSITIVE},
                        Case{false, false, CKR_ATTRIBUTE_SENSITIVE}}) {
    // A new key for each case keeps the flags of one pass from affecting the next.
    CAESKeyObj aes(1);
    aes.ApplyDefaultTemplate();
    AttributeTemplate tmpl;
    tmpl.Bytes(CKA_VALUE, "0123456789abcdef", 16).Bool(CKA_SENSITIVE, c.sensitive).Bool(CKA_EXTRACTABLE, c.extractable);
    ASSERT_EQ(aes.UpdateAttributes(tmpl.Data(), tmpl.Count()), CKR_OK);
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(aes.GetAttributeValue(&value, 1), c.expected);
    // A refused entry must also have its length overwritten with the unavailable marker. A caller
    // that looks only at the lengths can then tell it from an empty value.
    EXPECT_EQ(value.ulValueLen, c.expected == CKR_OK ? 16u : CK_UNAVAILABLE_INFORMATION);
  }

  // Every entry is answered before the result is chosen: invalid beats sensitive beats small.
  unsigned char tiny[1];
  // Each entry fails in its own way: a 10-byte label for a 1-byte buffer, a private prime, and a
  // type this key does not have. The calls below drop the last entry one at a time, so the next
  // result in the priority order comes to light.
  CK_ATTRIBUTE mixed[] = {{CKA_LABEL, tiny, 1}, {CKA_PRIME_2, nullptr, 0}, {CKA_OWNER, nullptr, 0}};
  AttributeTemplate label;
  label.Bytes(CKA_LABEL, "long label", 10);
  ASSERT_EQ(key.UpdateAttributes(label.Data(), 1), CKR_OK);
  EXPECT_EQ(key.GetAttributeValue(mixed, 3), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(mixed[0].ulValueLen, 10u);
  EXPECT_EQ(mixed[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(mixed[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // The length is both input and output, and the call above left 10 in it. Without this reset the
  // next call would be told that the one-byte array has room for the whole label and could write
  // past its end. The same holds before the third call.
  mixed[0].ulValueLen = sizeof(tiny);
  EXPECT_EQ(key.GetAttributeValue(mixed, 2), CKR_ATTRIBUTE_SENSITIVE);
  mixed[0].ulValueLen = sizeof(tiny);
  EXPECT_EQ(key.GetAttributeValue(mixed, 1), CKR_BUFFER_TOO_SMALL);
}

// An SM2 key keeps its public point in CKA_MODULUS as 65 bytes: the 0x04 prefix, then 32 bytes of
// X and 32 of Y. The coordinates are not set separately; reading them cuts the point apart.
TEST(ObjectAttributes, Sm2CoordinatesComeFromThePoint) {
  Bytes point(65);
  point[0] = 0x04;
  // Each byte holds its own index, so X must read 1 to 32 and Y 33 to 64. A cut that is off by
  // one, or that includes the prefix, shows at once.
  for (int i = 1; i < 65; ++i) point[i] = static_cast<unsigned char>(i);
  CP11Obj_RSAPrvKey key(1);
  key.ApplyDefaultTemplate();
  AttributeTemplate tmpl;
  tmpl.Ulong(CKA_KEY_TYPE, CKK_SM2).Bytes(CKA_MODULUS, point.data(), point.size());
  ASSERT_EQ(key.UpdateAttributes(tmpl.Data(), tmpl.Count()), CKR_OK);

  // The Y buffer is larger than a coordinate on purpose: the returned length must be the 32 bytes
  // written, not the 40 offered.
  unsigned char x[32], y[40];
  CK_ATTRIBUTE coordinates[] = {{CKA_SM2_X, x, sizeof(x)}, {CKA_SM2_Y, y, sizeof(y)}};
  ASSERT_EQ(key.GetAttributeValue(coordinates, 2), CKR_OK);
  EXPECT_EQ(Bytes(x, x + 32), Bytes(point.begin() + 1, point.begin() + 33));
  EXPECT_EQ(Bytes(y, y + 32), Bytes(point.begin() + 33, point.end()));
  EXPECT_EQ(coordinates[1].ulValueLen, 32u);
  EXPECT_EQ(NumberOf(key, CKA_KEY_TYPE), CKK_SM2);

  // Without a point the size question is still answered, the read is not.
  CP11Obj_Data data(1);
  data.ApplyDefaultTemplate();
  CK_ATTRIBUTE size{CKA_SM2_X, nullptr, 0};
  EXPECT_EQ(data.GetAttributeValue(&size, 1), CKR_OK);
  EXPECT_EQ(size.ulValueLen, 32u);
  // The 99 is a marker. A size query on the label would replace it with the label's own length, so
  // finding it unchanged shows that the failed coordinate read ended the call. This differs from
  // the mixed template in the test above, where the entries after a failure are still answered.
  CK_ATTRIBUTE read[] = {{CKA_SM2_Y, y, sizeof(y)}, {CKA_LABEL, nullptr, 99}};
  EXPECT_EQ(data.GetAttributeValue(read, 2), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(read[1].ulValueLen, 99u) << "later entries are left alone";
}

TEST(ObjectAttributes, NumbersAndFlagsOfTheWrongSizeAreRefused) {
  const uint16_t shortNumber = 1;
  const uint32_t wideFlag = 1;
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    const void* value;
    CK_ULONG len;
  };
  // Numbers are tried with 2 and 1 bytes and flags with 4 and 2. The same check has to hold at all
  // three ways in: the creation update, the later set and the search template.
  for (const Case& c : {Case{CKA_CLASS, &shortNumber, 2}, Case{CKA_VALUE_LEN, &shortNumber, 1},
                        Case{CKA_MODIFIABLE, &wideFlag, 4}, Case{CKA_TOKEN, &wideFlag, 2}}) {
    SCOPED_TRACE(c.type);
    CAESKeyObj data(1);
    data.ApplyDefaultTemplate();
    CK_ATTRIBUTE entry{c.type, const_cast<void*>(c.value), c.len};
    // Taken before the attempts so that the comparison after them shows a refused value left no
    // trace, whatever the default was.
    const Bytes before = ValueOf(data, c.type);
    EXPECT_EQ(data.UpdateAttributes(&entry, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(data.SetAttributeValue(&entry, 1), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(ValueOf(data, c.type), before);
    CP11ObjBase search(0);
    EXPECT_EQ(search.SetTemplate(&entry, 1), CKR_ATTRIBUTE_VALUE_INVALID);
  }
  CP11Obj_Data data(1);
  data.ApplyDefaultTemplate();
  // Four bytes would be a fine length for a label; the fault is the null pointer beside a nonzero
  // length. That is reported as a bad argument, not as a bad attribute value.
  CK_ATTRIBUTE missing{CKA_LABEL, nullptr, 4};
  EXPECT_EQ(data.SetAttributeValue(&missing, 1), CKR_ARGUMENTS_BAD);
}

TEST(ObjectAttributes, CreationTemplatesAcceptOnlyDeclaredAndVendorTypes) {
  CP11Obj_Data bare(1);
  AttributeTemplate label;
  label.Bytes(CKA_LABEL, "x", 1);
  EXPECT_EQ(bare.UpdateAttributes(label.Data(), 1), CKR_TEMPLATE_INCOMPLETE) << "defaults must be in place";

  AttributeTemplate minimal;
  // Neither CKA_PRIVATE nor CKA_MODIFIABLE is given, so the two checks below read what the object
  // has by default: public and modifiable.
  minimal.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true);
  auto data = NewObject<CP11Obj_Data>(minimal);
  EXPECT_FALSE(data->IsPrivate());
  EXPECT_EQ(ValueOf(*data, CKA_MODIFIABLE), Bytes{CK_TRUE});

  AttributeTemplate vendor;
  // The top bit marks a type as vendor defined in PKCS#11. Such a type is accepted without being
  // declared and is stored under its own number, while an undeclared standard type is refused, as
  // CKA_CHECK_VALUE is below.
  vendor.Bytes(0x80001111, "v", 1);
  EXPECT_EQ(data->UpdateAttributes(vendor.Data(), 1), CKR_OK);
  EXPECT_EQ(ValueOf(*data, 0x80001111), Text("v"));

  CAESKeyObj key(1);
  key.ApplyDefaultTemplate();
  AttributeTemplate extra;
  extra.Bytes(CKA_CHECK_VALUE, "abc", 3);
  EXPECT_EQ(key.UpdateAttributes(extra.Data(), 1), CKR_TEMPLATE_INCONSISTENT) << "extra attributes are not declared";
  // The length starts at 9 so that the 0 expected afterwards must have been written by the call.
  // The refused update stored nothing, so the attribute reads as empty.
  CK_ATTRIBUTE checkValue{CKA_CHECK_VALUE, nullptr, 9};
  EXPECT_EQ(key.GetAttributeValue(&checkValue, 1), CKR_OK) << "but they can be read";
  EXPECT_EQ(checkValue.ulValueLen, 0u);

  AttributeTemplate twice;
  // A search template that names a type twice is refused outright. FindTemplateAttribute, by
  // contrast, accepts such a template and returns the first match.
  twice.Bytes(CKA_LABEL, "a", 1).Bytes(CKA_LABEL, "b", 1);
  CP11ObjBase search(0);
  EXPECT_EQ(search.SetTemplate(twice.Data(), twice.Count()), CKR_GENERAL_ERROR);
}

TEST(ObjectAttributes, SetAttributeValueChecksEveryEntryFirstAndRefreshesFlags) {
  AttributeTemplate privateData;
  privateData.Bool(CKA_PRIVATE, true);
  auto data = NewObject<CP11Obj_Data>(privateData);
  ASSERT_TRUE(data->IsPrivate());
  const CK_BBOOL no = CK_FALSE;
  // IsPrivate has to follow the attribute as soon as it is set. The object is public from here on,
  // which the refused templates below rely on to show that they changed nothing.
  CK_ATTRIBUTE makePublic{CKA_PRIVATE, const_cast<CK_BBOOL*>(&no), 1};
  EXPECT_EQ(data->SetAttributeValue(&makePublic, 1), CKR_OK);
  EXPECT_FALSE(data->IsPrivate());

  CK_ULONG category = 2;
  // The label stands first so that storing entry by entry would already have changed it when the
  // refusal came. It must still be empty at the end of the test.
  CK_ATTRIBUTE writes[] = {{CKA_LABEL, const_cast<char*>("new"), 3},
                           {CKA_CERTIFICATE_CATEGORY, &category, sizeof(category)},
                           {CKA_VALUE, const_cast<char*>("never"), 5}};
  EXPECT_EQ(data->SetAttributeValue(writes, 3), CKR_ATTRIBUTE_READ_ONLY);
  // A refusal anywhere in the template leaves every attribute as it was.
  const CK_BBOOL yes = CK_TRUE;
  const CK_ULONG wide = 1;
  CK_ATTRIBUTE unknown{CKA_SUBJECT, const_cast<char*>("s"), 1};
  CK_ATTRIBUTE oddFlag{CKA_PRIVATE, const_cast<CK_ULONG*>(&wide), sizeof wide};
  CK_ATTRIBUTE lengthWithoutValue{CKA_VALUE, nullptr, 4};
  const struct {
    CK_ATTRIBUTE refused;
    CK_RV rv;
  } cases[] = {{unknown, CKR_TEMPLATE_INCOMPLETE},
               {oddFlag, CKR_ATTRIBUTE_VALUE_INVALID},
               {lengthWithoutValue, CKR_ARGUMENTS_BAD}};
  for (const auto& c : cases) {
    // Two acceptable entries precede the refused one. Setting CKA_PRIVATE to true would flip
    // IsPrivate, so the checks after the loop cover the flag as well as the stored values.
    CK_ATTRIBUTE both[] = {{CKA_LABEL, const_cast<char*>("new"), 3},
                           {CKA_PRIVATE, const_cast<CK_BBOOL*>(&yes), 1},
                           c.refused};
    EXPECT_EQ(data->SetAttributeValue(both, 3), c.rv) << c.refused.type;
  }
  EXPECT_TRUE(ValueOf(*data, CKA_LABEL).empty());
  EXPECT_TRUE(ValueOf(*data, CKA_VALUE).empty());
  EXPECT_FALSE(data->IsPrivate());
}

// A snapshot gives the object back exactly what it had when it was taken: an unwrap
// template whose values the change freed, no vendor attribute the change added, and the
// private flag the change cleared.
TEST(ObjectAttributes, ASnapshotGivesEveryAttributeBack) {
  CP11Obj_RSAPrvKey key(1);
  ASSERT_EQ(key.ApplyDefaultTemplate(), CKR_OK);
  CK_ULONG aes = CKK_AES;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE records[] = {{CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_DECRYPT, &yes, 1}};
  // The value is an array of attributes that themselves point to values. Copying its bytes alone
  // would keep pointers to this function's variables, so both the object and the snapshot need
  // copies of the inner values too.
  CK_ATTRIBUTE unwrap{CKA_UNWRAP_TEMPLATE, records, sizeof records};
  ASSERT_EQ(key.SetAttributeValue(&unwrap, 1), CKR_OK);
  ASSERT_TRUE(key.IsPrivate());

  AttributeSnapshot before;
  ASSERT_EQ(before.Take(key), CKR_OK);
  CK_ULONG des = CKK_DES3;
  const CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE other[] = {{CKA_KEY_TYPE, &des, sizeof des}};
  // The replacement has one inner entry where the first had two, so the length check after the
  // restore tells them apart. The label is four characters of three UTF-8 bytes each, hence 12.
  CK_ATTRIBUTE changes[] = {{CKA_UNWRAP_TEMPLATE, other, sizeof other},
                            {CKA_PRIVATE, const_cast<CK_BBOOL*>(&no), 1},
                            {CKA_LABEL, const_cast<char*>("代发工资"), 12}};
  ASSERT_EQ(key.SetAttributeValue(changes, 3), CKR_OK);
  const CK_ATTRIBUTE_TYPE branch = 0x80001234;
  AttributeTemplate vendor;
  // The vendor type is new to the key, so putting old values back is not enough: the restore has
  // to remove this attribute, and the lookup below must return null.
  vendor.Bytes(branch, "0571", 4);
  ASSERT_EQ(key.UpdateAttributes(vendor.Data(), vendor.Count()), CKR_OK);
  ASSERT_FALSE(key.IsPrivate());
  // The caller's buffers are gone by now.
  aes = CKK_DES3;
  yes = CK_FALSE;

  before.Restore();
  EXPECT_TRUE(key.IsPrivate());
  EXPECT_EQ(key.GetAttribute(branch), nullptr);
  EXPECT_TRUE(ValueOf(key, CKA_LABEL).empty());
  const CP11ObjAttr* held = key.GetAttribute(CKA_UNWRAP_TEMPLATE);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->GetLength(), sizeof records);
  CK_ATTRIBUTE kept[2];
  // The entries are copied out so their pointers can be followed. The inner values still belong to
  // the key and must not be freed here. Had they been shared with the caller, they would now read
  // CKK_DES3 and CK_FALSE.
  std::memcpy(kept, held->GetValue(), sizeof kept);
  ASSERT_EQ(kept[0].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(*static_cast<const CK_ULONG*>(kept[0].pValue), CKK_AES);
  ASSERT_EQ(kept[1].ulValueLen, 1u);
  EXPECT_EQ(*static_cast<const CK_BBOOL*>(kept[1].pValue), CK_TRUE);
  before.Restore();  // used up: nothing happens
  EXPECT_TRUE(key.IsPrivate());
}

TEST(ObjectAttributes, SearchTemplatesMatch) {
  auto loaded = LoadedData();
  struct Case {
    const char* name;
    std::function<void(AttributeTemplate&)> fill;
    bool matches;
  };
  // Numbers match by value across widths, while byte strings must agree in length and content, so
  // a prefix does not match. A type the object lacks is a plain mismatch, not an error.
  const Case cases[] = {
      {"8-byte class against a 4-byte record value", [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_DATA); }, true},
      {"another class", [](AttributeTemplate& t) { t.Ulong(CKA_CLASS, CKO_CERTIFICATE); }, false},
      {"label", [](AttributeTemplate& t) { t.Bytes(CKA_LABEL, "stored", 6); }, true},
      {"label prefix", [](AttributeTemplate& t) { t.Bytes(CKA_LABEL, "store", 5); }, false},
      {"type the object lacks", [](AttributeTemplate& t) { t.Bytes(CKA_SUBJECT, "s", 1); }, false},
      {"empty value against an empty attribute", [](AttributeTemplate& t) { t.Empty(CKA_APPLICATION); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeTemplate tmpl;
    c.fill(tmpl);
    CP11ObjBase search(0);
    ASSERT_EQ(search.SetTemplate(tmpl.Data(), tmpl.Count()), CKR_OK);
    EXPECT_EQ(loaded->MatchTemplate(search), c.matches);
  }
  EXPECT_TRUE(loaded->MatchTemplate(CP11ObjBase(0))) << "an empty template matches everything";

  // Serial numbers are compared byte for byte, never as numbers.
  CP11Obj_Cert serialHolder(1);
  serialHolder.ApplyDefaultTemplate();
  AttributeTemplate serial;
  serial.Bytes(CKA_SERIAL_NUMBER, "\x01\x02\x03\x04", 4);
  ASSERT_EQ(serialHolder.UpdateAttributes(serial.Data(), 1), CKR_OK);
  AttributeTemplate wider;
  // Read as little-endian numbers, the 4-byte and the zero-padded 8-byte serial would be equal,
  // and the widening that lets the class match would wrongly match these. The explicit length is
  // needed because the literal contains zero bytes.
  wider.Bytes(CKA_SERIAL_NUMBER, "\x01\x02\x03\x04\x00\x00\x00\x00", 8);
  CP11ObjBase search(0);
  ASSERT_EQ(search.SetTemplate(wider.Data(), 1), CKR_OK);
  EXPECT_FALSE(serialHolder.MatchTemplate(search));
}

TEST(ObjectAttributes, HandlesAndTemplateLookups) {
  CP11ObjBase empty(0);
  // An object without any attributes cannot take a handle, so the defaults or a template must come
  // first.
  EXPECT_EQ(empty.SetHandle(1), CKR_GENERAL_ERROR);
  AttributeTemplate token;
  token.Bool(CKA_TOKEN, true);
  auto data = NewObject<CP11Obj_Data>(token);
  // 0xFFFE is the highest handle accepted. The refused 0xFFFF must leave it in place, as the
  // GetHandle check confirms.
  EXPECT_EQ(data->SetHandle(0xFFFE), CKR_OK);
  EXPECT_EQ(data->SetHandle(0xFFFF), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(data->GetHandle(), 0xFFFEu);
  EXPECT_FALSE(data->IsAttributeModifiable(CKA_PRIVATE));
  EXPECT_TRUE(data->IsAttributeModifiable(CKA_LABEL));

  AttributeTemplate tmpl;
  tmpl.Bytes(CKA_LABEL, "first", 5).Bytes(CKA_LABEL, "second", 6);
  const CK_ATTRIBUTE* found = nullptr;
  ASSERT_TRUE(CP11ObjBase::FindTemplateAttribute(tmpl.Data(), tmpl.Count(), CKA_LABEL, &found));
  // Five bytes identify "first": with duplicates, the earliest entry wins.
  EXPECT_EQ(found->ulValueLen, 5u);
  EXPECT_FALSE(CP11ObjBase::FindTemplateAttribute(tmpl.Data(), tmpl.Count(), CKA_ID, &found));
  // A null template is reported as not found even with a nonzero count, so the pointer has to be
  // checked before any entry is read.
  EXPECT_FALSE(CP11ObjBase::FindTemplateAttribute(nullptr, 2, CKA_LABEL, &found));
}

// The widths a record holds: the class and certificate type as 4 bytes, the four flags
// as 1 byte; an application's 8-byte number is not a record's.
TEST(ObjectAttributes, AttributeLengthsOfARecord) {
  // The check suits stored records only. An application may well pass an 8-byte class, as the
  // search templates above do, and would be refused if its templates were put through this check.
  const uint32_t number4 = CKO_CERTIFICATE;
  const CK_ULONG number8 = CKO_CERTIFICATE;
  const CK_BBOOL flag = CK_TRUE;
  const Bytes label = Text("Zhang Wei 张伟 signing key 2024-05-17 09:41:07");
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    const void* value;
    CK_ULONG len;
    bool fits;
  } cases[] = {
      {CKA_CLASS, &number4, 4, true},
      {CKA_CLASS, &number8, 8, false},
      {CKA_CLASS, &flag, 1, false},
      {CKA_CERTIFICATE_TYPE, &number4, 4, true},
      {CKA_CERTIFICATE_TYPE, &number8, 8, false},
      {CKA_TOKEN, &flag, 1, true},
      {CKA_PRIVATE, &number4, 4, false},
      {CKA_TRUSTED, &flag, 1, true},
      {CKA_TRUSTED, nullptr, 0, false},
      {CKA_MODIFIABLE, &flag, 1, true},
      {CKA_MODIFIABLE, &number8, 8, false},
      {CKA_KEY_TYPE, &number8, 8, true},  // any width for every other type
      {CKA_LABEL, label.data(), label.size(), true},
      {CKA_VALUE, nullptr, 0, true},
  };
  for (const Case& c : cases) {
    CK_ATTRIBUTE entry{c.type, const_cast<void*>(c.value), c.len};
    EXPECT_EQ(CP11ObjBase::CheckAttributeLength(&entry), c.fits) << std::hex << c.type << " of " << std::dec << c.len;
  }
  EXPECT_FALSE(CP11ObjBase::CheckAttributeLength(nullptr));
}
