/*
 * Checks how a single field descriptor turns type, units, decimals and the required flag into a
 * stored length, and how it names, validates, streams, copies and compares itself. Two small
 * descriptor classes fill its default-value and validations slots; the environment puts them into
 * the shared registry before the tests and takes them out afterwards. Some tests build a free
 * field through NewField, others add fields to a TTestDictionary when names, read-only state or
 * sibling storage matter. The stream tests compare WriteBlock output with bytes assembled by hand,
 * or feed such bytes to ReadBlock.
 */
#include "nxsdDataDictionaryField.h"

#include <gtest/gtest.h>

#include <cstring>

#include "DictionaryTestSupport.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

constexpr int32_t kCurrent = nxDictionaryTargetCurrent;
// The last target before the current layout. Blocks for it are version 1: no item id, and no place
// for a locale or validations.
constexpr int32_t kOlder = nxDictionaryTargetCurrentLayout - 1;

// Stand-ins for the default-value and validations families.
class TTestDefault : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TTestDefault, EnxBaseDefaultValueDescriptorException)

public:
  explicit TTestDefault(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}
  // Runs when the owning field is validated, so a test can see whether the field passes the call
  // on and lets the error through.
  void Validate() override {
    if (Broken) RaiseMsg(DBIERR_INVALIDDESC, "broken default");
  }
  // Off by default, so a field with this descriptor validates unless the test asks for the
  // failure.
  bool Broken = false;
};
// The string is the name written to the stream and shown in error texts; it differs from the C++
// class name. The registry family decides which slot of a field the class may fill.
NX_DEFINE_ITEM_CLASS(TTestDefault, TnxDictionaryItem, "TTestDefaultValueDescriptor",
                     &nxDescriptorRegistry(TnxDescriptorFamily::dfDefaultValue))

class TTestValidations : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TTestValidations, EnxFieldValidationsDescriptorException)

public:
  explicit TTestValidations(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}
};
// Belongs to the validations family, so a field accepts it as validations descriptor, where the
// default-value class above is refused.
NX_DEFINE_ITEM_CLASS(TTestValidations, TnxDictionaryItem, "TTestValidationsDescriptor",
                     &nxDescriptorRegistry(TnxDescriptorFamily::dfValidations))

class TFieldEnvironment : public TDictionaryEnvironment {
public:
  // The base environment comes up first and goes down last, so the two classes are registered only
  // while it is in place.
  void SetUp() override {
    TDictionaryEnvironment::SetUp();
    TTestDefault::ClassInfo().RegisterClass();
    TTestValidations::ClassInfo().RegisterClass();
  }
  // Takes the classes out in the reverse order of SetUp, leaving the process-wide registries as
  // they were found.
  void TearDown() override {
    TTestValidations::ClassInfo().UnregisterClass();
    TTestDefault::ClassInfo().UnregisterClass();
    TDictionaryEnvironment::TearDown();
  }
};
// The call in the initialiser is what counts: it adds the environment under this file's name
// during static initialisation, before a test body can run.
const auto* const kDataDictionaryFieldEnvironment = nxtest::AddUnitEnvironment<TFieldEnvironment>(__FILE__);

// Builds a field named F that has no owner unless one is passed, so a test needs no dictionary.
// The caller owns the result.
std::unique_ptr<TnxFieldDescriptor> NewField(TnxFieldType type, int32_t units = 0,
                                             int32_t decimals = 0, bool required = false,
                                             TnxDictionaryItem* owner = nullptr) {
  return TnxFieldDescriptor::Create(owner, "F", "", type, units, decimals, required);
}

// ------------------------------------------------------------ length rule

TEST(NormalizeFieldSpec, EveryTypeWithItsEdges) {
  // One row holds the values passed in and, after them, what the same variables must hold once the
  // rule has run.
  struct TCase {
    TnxFieldType Type;
    int32_t Units, Decimals;
    bool Required;
    int32_t ExpUnits, ExpDecimals, ExpLength;
    // Differs from Required only in the nxtAutoInc and nxtRecRev rows, where a required field is
    // turned into one that is not.
    bool ExpRequired;
  };
  // The string rows show the terminator or length byte: 20 units of nxtNullString take 21 bytes,
  // 10 of nxtWideString take 2 * (10 + 1) = 22. Non-zero decimals of the two single-byte string
  // types become the units, so 20 and 3 give 20 and 20. The nxtFmtBCD lengths fit 2 + (units + 1)
  // / 2 with whole division: 10 units with 12 decimals are raised to 13 units, giving 2 + 7 = 9
  // bytes, and the limit of 64 gives 34.
  const TCase cases[] = {
      {nxtBoolean, 5, 2, true, 0, 0, 1, true},
      {nxtChar, 7, 1, false, 1, 0, 1, false},
      {nxtWideChar, 7, 1, false, 1, 0, 2, false},
      {nxtByte, 0, 1, false, 3, 0, 1, false},
      {nxtByte, 2, 0, false, 2, 0, 1, false},
      {nxtByte, 4, 0, false, 3, 0, 1, false},
      {nxtWord16, 6, 0, false, 5, 0, 2, false},
      {nxtWord16, 3, 0, false, 3, 0, 2, false},
      {nxtWord32, 11, 0, false, 10, 0, 4, false},
      {nxtWord32, 7, 2, false, 7, 0, 4, false},
      {nxtInt8, 9, 0, false, 3, 0, 1, false},
      {nxtInt16, -1, 0, false, 5, 0, 2, false},
      {nxtInt32, -5, 0, true, 10, 0, 4, true},
      {nxtInt32, 10, 0, false, 10, 0, 4, false},
      {nxtInt64, 21, 0, false, 20, 0, 8, false},
      {nxtInt64, 19, 0, false, 19, 0, 8, false},
      {nxtAutoInc, 3, 2, true, 10, 0, 4, false},
      {nxtSingle, 7, 3, false, 7, 3, 4, false},
      {nxtDouble, 15, 4, false, 15, 4, 8, false},
      {nxtExtended, -3, -9, false, -3, -9, 10, false},
      {nxtCurrency, 30, 2, false, 18, 2, 8, false},
      {nxtCurrency, 0, 9, false, 20, 4, 8, false},
      {nxtCurrency, 3, 4, false, 5, 4, 8, false},
      {nxtCurrency, -1, -1, false, 20, 4, 8, false},
      {nxtDate, 5, 1, false, 0, 0, 4, false},
      {nxtTime, 5, 1, false, 0, 0, 4, false},
      {nxtDateTime, 5, 1, false, 0, 0, 8, false},
      {nxtInterval, 5, 1, false, 0, 0, 8, false},
      {nxtBlob, 5, 1, false, 0, 0, 8, false},
      {nxtBlobMemo, 5, 1, false, 0, 0, 8, false},
      {nxtBlobGraphic, 5, 1, false, 0, 0, 8, false},
      {nxtByteArray, 16, 3, false, 16, 0, 16, false},
      {nxtShortString, 300, 5, false, 255, 255, 256, false},
      {nxtShortString, 256, 0, false, 255, 0, 256, false},
      {nxtShortString, 0, 0, false, 0, 0, 1, false},
      {nxtNullString, 20, 3, false, 20, 20, 21, false},
      {nxtNullString, 20, 0, false, 20, 0, 21, false},
      {nxtWideString, 10, 0, false, 10, 0, 22, false},
      {nxtWideString, 10, -2, false, 10, -2, 22, false},
      // Lengths beyond the 32-bit range stop at its end, where every record
      // length check refuses them.
      {nxtNullString, INT32_MAX, 0, false, INT32_MAX, 0, INT32_MAX, false},
      {nxtWideString, 1 << 30, 0, false, 1 << 30, 0, INT32_MAX, false},
      {nxtWideString, INT32_MAX, 0, false, INT32_MAX, 0, INT32_MAX, false},
      {nxtRecRev, 0, 0, true, 10, 0, 4, false},
      {nxtGuid, 38, 0, false, 0, 0, 16, false},
      {nxtBCD, 30, 2, false, 18, 2, 8, false},
      {nxtBCD, 0, 9, false, 20, 4, 8, false},
      {nxtBlobWideMemo, 5, 1, false, 0, 0, 8, false},
      {nxtFmtBCD, 10, 12, false, 13, 12, 9, false},
      {nxtFmtBCD, 100, 2, false, 64, 2, 34, false},
      {nxtFmtBCD, 1, 0, false, 1, 0, 3, false},
      {nxtFmtBCD, 2, 0, false, 2, 0, 3, false},
      {nxtFmtBCD, 0, 0, false, 1, 0, 3, false},
      {nxtFmtBCD, 64, 70, false, 64, 63, 34, false},
      {nxtFmtBCD, 5, -3, false, 5, 0, 5, false},
  };
  // Marks the types that have a row, so a type added to the enumeration without one fails below.
  bool covered[nxFieldTypeCount] = {};
  for (const TCase& c : cases) {
    // The rule changes its arguments in place, hence copies of the constant row. No row expects
    // -77, so a branch that forgets to set the length is noticed.
    int32_t units = c.Units, decimals = c.Decimals, length = -77;
    bool required = c.Required;
    TnxFieldDescriptor::NormalizeFieldSpec(c.Type, units, length, required, decimals);
    EXPECT_EQ(units, c.ExpUnits) << nxFieldTypeName(c.Type) << " " << c.Units;
    EXPECT_EQ(decimals, c.ExpDecimals) << nxFieldTypeName(c.Type) << " " << c.Units;
    EXPECT_EQ(length, c.ExpLength) << nxFieldTypeName(c.Type) << " " << c.Units;
    EXPECT_EQ(required, c.ExpRequired) << nxFieldTypeName(c.Type);
    covered[c.Type] = true;
  }
  // Checked after the loop; the message names the type whose row is absent.
  for (int t = 0; t < nxFieldTypeCount; ++t) EXPECT_TRUE(covered[t]) << nxFieldTypeName(t);

  int32_t units = 7, decimals = 3, length = 99;
  bool required = true;
  // The table has rows for 31 distinct types and the loop above demands one for each, so 31 is the
  // first value past them. For such a type the rule must leave all four arguments alone.
  nxNormalizeFieldSpec(static_cast<TnxFieldType>(31), units, length, required, decimals);
  EXPECT_EQ(units, 7);
  EXPECT_EQ(decimals, 3);
  EXPECT_EQ(length, 99);
  EXPECT_TRUE(required);
}

TEST(FieldTypeCompatibility, SymmetricGroups) {
  // Counts matches off the diagonal. A wrong entry made on both sides passes the symmetry check
  // and shows up only in this count, which must be 6 + 6 + 2 + 12 = 26.
  int pairs = 0;
  for (int a = 0; a < nxFieldTypeCount; ++a)
    for (int b = 0; b < nxFieldTypeCount; ++b) {
      EXPECT_EQ(nxFieldTypeCompatibility[a][b], nxFieldTypeCompatibility[b][a]);
      // A type is compatible with itself; these entries stay out of the count.
      if (a == b) EXPECT_TRUE(nxFieldTypeCompatibility[a][b]);
      else if (nxFieldTypeCompatibility[a][b]) ++pairs;
    }
  // Ordered pairs inside the groups of 3, 3, 2 and 4 types.
  EXPECT_EQ(pairs, 3 * 2 + 3 * 2 + 2 * 1 + 4 * 3);
  EXPECT_TRUE(nxFieldTypesCompatible(nxtWord32, nxtAutoInc));
  EXPECT_TRUE(nxFieldTypesCompatible(nxtRecRev, nxtAutoInc));
  EXPECT_TRUE(nxFieldTypesCompatible(nxtFmtBCD, nxtCurrency));
  EXPECT_TRUE(nxFieldTypesCompatible(nxtInterval, nxtDateTime));
  EXPECT_TRUE(nxFieldTypesCompatible(nxtBlobWideMemo, nxtBlob));
  // Near misses. nxtInt32 and nxtWord32 both take 4 bytes and 10 units, so equal size does not
  // make two types compatible.
  EXPECT_FALSE(nxFieldTypesCompatible(nxtInt32, nxtWord32));
  EXPECT_FALSE(nxFieldTypesCompatible(nxtDate, nxtDateTime));
  EXPECT_FALSE(nxFieldTypesCompatible(nxtNullString, nxtShortString));
  EXPECT_FALSE(nxFieldTypesCompatible(nxtBlob, nxtByteArray));
}

// --------------------------------------------------------------- creation

TEST(FieldDescriptor, CreationChecksNameAndSizes) {
  const auto empty = CaughtError([] { TnxFieldDescriptor::Create(nullptr, "", "", nxtInt32, 0, 0, false); });
  EXPECT_EQ(empty.first, DBIERR_INVALIDFIELDNAME);
  const auto bad = CaughtError([] { TnxFieldDescriptor::Create(nullptr, "a*b", "", nxtInt32, 0, 0, false); });
  // The text quotes the character that was refused, not the whole name.
  EXPECT_EQ(bad.second, "Invalid field name. \"*\" is not a valid character.");
  // A leading dollar sign is accepted in a name.
  EXPECT_NO_THROW(TnxFieldDescriptor::Create(nullptr, "$Internal", "", nxtInt32, 0, 0, false));

  // For these four types the units give the size of the data, so they cannot be replaced by a
  // fixed number. A negative value is refused at creation already.
  for (TnxFieldType type : {nxtByteArray, nxtShortString, nxtNullString, nxtWideString}) {
    const auto negative = CaughtError([&] { NewField(type, -1); });
    EXPECT_EQ(negative.first, DBIERR_INVALIDFLDDESC) << nxFieldTypeName(type);
    EXPECT_EQ(negative.second, "Units must be > 0");
    // Zero units pass creation and are refused only by Validate, with the same text, so a caller
    // that skips Validate can hold such a field.
    auto zero = NewField(type, 0);
    EXPECT_EQ(CaughtError([&] { zero->Validate(); }).second, "Units must be > 0");
  }
  // Creation applies the length rule at once: 3 units become 10, the length becomes 4 and the
  // required flag is dropped.
  auto autoInc = NewField(nxtAutoInc, 3, 0, true);
  EXPECT_FALSE(autoInc->fdRequired());
  EXPECT_EQ(autoInc->fdUnits(), 10);
  EXPECT_EQ(autoInc->fdLength(), 4);
  auto text = TnxFieldDescriptor::Create(nullptr, "Name", "The name", nxtNullString, 20, 3, true);
  EXPECT_EQ(text->Name(), "Name");
  EXPECT_EQ(text->Description(), "The name");
  // The 3 decimals passed in have become the units, as in the table of the length rule.
  EXPECT_EQ(text->fdDecPl(), 20);
  EXPECT_EQ(text->fdLength(), 21);
  EXPECT_TRUE(text->fdRequired());
}

TEST(FieldDescriptor, SetName) {
  auto dict = TTestDictionary::Make();
  TnxFieldDescriptor& name = dict->FieldList->Add("Name", nxtNullString, 10);
  TnxFieldDescriptor& city = dict->FieldList->Add("City", nxtNullString, 10);
  // Names are compared without regard to case, so NAME collides with the first field's Name.
  EXPECT_EQ(CaughtError([&] { city.SetName("NAME"); }).first, DBIERR_NAMENOTUNIQUE);
  // The field's own name counts as well.
  EXPECT_EQ(CaughtError([&] { city.SetName("city"); }).first, DBIERR_NAMENOTUNIQUE);
  // A leading blank makes the name invalid, even though no other field uses it.
  EXPECT_EQ(CaughtError([&] { city.SetName(" Town"); }).first, DBIERR_INVALIDFIELDNAME);
  city.SetName("Town");
  EXPECT_EQ(city.Name(), "Town");
  // Set last, because from here on even a valid and unused name is refused.
  dict->ReadOnly = true;
  EXPECT_EQ(CaughtError([&] { name.SetName("Other"); }).first, nxeDictionaryReadOnly);
}

// -------------------------------------------------------------- validation

TEST(FieldDescriptor, ValidationComparesStoredValuesWithTheRule) {
  auto dict = TTestDictionary::Make();
  TnxFieldDescriptor& name = dict->FieldList->Add("Name", nxtNullString, 20);
  // Shows that the field is valid before its stored length is replaced, so the failure below can
  // come only from the block.
  name.Validate();
  // A block whose length disagrees with type and units.
  ReadBlock(name, TBytesBuilder().Item(kOlder).Int(1).Int(0).Int(5).Bool(false).Bool(false).Bytes);
  // ReadBlock took the length 5 as it stood; Validate works it out again from nxtNullString with
  // 20 units, gets 21 and reports both numbers with the field's index and name.
  const auto length = CaughtError([&] { name.Validate(); });
  EXPECT_EQ(length.first, DBIERR_INVALIDRECSTRUCT);
  EXPECT_EQ(length.second, "fdLength is wrong for field 0 (Name). Expected 21 found 5.");

  TnxFieldDescriptor& withDefault = dict->FieldList->Add("Code", nxtInt32);
  // The cast holds because the field creates an object of the class passed in and returns it
  // through its base type.
  static_cast<TTestDefault&>(withDefault.CreateDefaultValueDescriptor(&TTestDefault::ClassInfo()))
      .Broken = true;
  // The field validates its default value too, and the text raised there arrives unchanged.
  EXPECT_EQ(CaughtError([&] { withDefault.Validate(); }).second, "broken default");
}

TEST(FieldDescriptor, ValidationCreatesTheTablesStorageForAutoIncAndBlobs) {
  auto dict = TTestDictionary::Make();
  dict->Files->AddFile("");
  TnxFieldDescriptor& id = dict->FieldList->Add("Id", nxtAutoInc);
  TnxFieldDescriptor& memo = dict->FieldList->Add("Notes", nxtBlobMemo);
  // Validated before the memo field, so that the blob descriptor still being absent shows that an
  // auto-increment field creates its own storage and nothing else.
  id.Validate();
  ASSERT_NE(dict->AutoInc, nullptr);
  EXPECT_EQ(dict->AutoInc->HeaderSection(), "AutoInc");
  EXPECT_EQ(dict->Blob, nullptr);
  memo.Validate();
  ASSERT_NE(dict->Blob, nullptr);
  // With no blob descriptor chosen beforehand, the heap variant is the one created.
  EXPECT_TRUE(dict->Blob->Is<TnxHeapBlobDescriptor>());
  // Kept to show that a second Validate uses the existing descriptor. Replacing it would lose
  // whatever had been set on it.
  TnxBaseAutoIncDescriptor* const first = dict->AutoInc.get();
  id.Validate();
  EXPECT_EQ(dict->AutoInc.get(), first);
}

// ------------------------------------------------------------------ block

TEST(FieldBlock, GoldenForCurrentAndOlderTargets) {
  auto dict = TTestDictionary::Make();
  TnxFieldDescriptor& field = dict->FieldList->Add("Name", nxtNullString, 20);
  // Offset 12 and the hidden flag differ from a new field's values, so a value that is dropped or
  // written in the wrong place changes the bytes.
  field.SetOffset(12);
  field.SetHidden(true);
  // The id is part of the item header in the current layout; the older layout is expected without
  // it.
  const uint32_t id = field.ItemID();

  // After the header come block version 3, offset 12, length 21, the flag for a default value, the
  // hidden flag, the locale part (a version number and a flag) and the flag for validations.
  EXPECT_EQ(WriteBlock(field, kCurrent),
            TBytesBuilder().Item(kCurrent, id).Int(3).Int(12).Int(21).Bool(false).Bool(true)
                .Int(1).Bool(false).Bool(false).Bytes);
  // The first target of the current layout must already get the same bytes as the newest; the
  // switch happens exactly at that value.
  EXPECT_EQ(WriteBlock(field, nxDictionaryTargetCurrentLayout),
            WriteBlock(field, kCurrent));
  // Version 1 ends with the hidden flag, so neither locale nor validations leave a trace in it.
  EXPECT_EQ(WriteBlock(field, kOlder),
            TBytesBuilder().Item(kOlder).Int(1).Int(12).Int(21).Bool(false).Bool(true).Bytes);

  TTestDefault& def =
      static_cast<TTestDefault&>(field.CreateDefaultValueDescriptor(&TTestDefault::ClassInfo()));
  // The default value sits in the middle of the block: its flag turns true, its class name and its
  // own block follow, and only then comes the hidden flag. A reader has to take the parts in this
  // order.
  const TBytes withDefault =
      TBytesBuilder().Item(kOlder).Int(1).Int(12).Int(21).Bool(true)
          .Str("TTestDefaultValueDescriptor").Item(kOlder).Bool(true).Bytes;
  EXPECT_EQ(WriteBlock(field, kOlder), withDefault);
  EXPECT_NE(def.ItemID(), 0u);

  // What only the current layout can hold.
  field.CreateLocaleDescriptor().SetLocale(1031);
  // Writing fails instead of dropping the locale, so a field saved for an older target never loses
  // it unnoticed.
  EXPECT_EQ(CaughtError([&] { WriteBlock(field, kOlder); }).first, DBIERR_SERVERVERSION);
  // The locale goes first, so the next refusal can be caused only by the validations.
  field.RemoveLocaleDescriptor();
  field.CreateValidationsDescriptor(&TTestValidations::ClassInfo());
  EXPECT_EQ(CaughtError([&] { WriteBlock(field, kOlder); }).first, DBIERR_SERVERVERSION);
  const TBytes current = WriteBlock(field, kCurrent);
  // Both sub-descriptors at once: the default value nested before the hidden flag, then the empty
  // locale part, and at the end the class name of the validations followed by their own block.
  EXPECT_EQ(current,
            Concat(TBytesBuilder().Item(kCurrent, id).Int(3).Int(12).Int(21).Bool(true)
                       .Str("TTestDefaultValueDescriptor").Item(kCurrent, def.ItemID())
                       .Bool(true).Int(1).Bool(false).Bool(true)
                       .Str("TTestValidationsDescriptor").Bytes,
                   WriteBlock(*field.ValidationsDescriptor(), kCurrent)));
}

TEST(FieldBlock, ReadingByVersion) {
  auto dict = TTestDictionary::Make();
  TnxFieldDescriptor& field = dict->FieldList->Add("Name", nxtNullString, 20);
  // The field starts with both parts set. The reads below run on this same field, so each one
  // starts from what the previous one left.
  field.CreateLocaleDescriptor().SetLocale(1031);
  field.CreateValidationsDescriptor(&TTestValidations::ClassInfo());

  // Version 1 leaves locale and validations alone.
  ReadBlock(field, TBytesBuilder().Item(kOlder).Int(1).Int(4).Int(21).Bool(false).Bool(false).Bytes);
  EXPECT_EQ(field.fdOffset(), 4);
  EXPECT_NE(field.OwnLocaleDescriptor(), nullptr);
  EXPECT_NE(field.ValidationsDescriptor(), nullptr);
  // Version 2 carries the locale but no validations.
  ReadBlock(field, TBytesBuilder().Item(kCurrent).Int(2).Int(8).Int(21).Bool(false).Bool(false)
                       .Int(1).Bool(false).Bytes);
  // The false flag in the locale part removes the locale, while the validations stay because
  // version 2 says nothing about them.
  EXPECT_EQ(field.OwnLocaleDescriptor(), nullptr);
  EXPECT_NE(field.ValidationsDescriptor(), nullptr);
  ReadBlock(field, TBytesBuilder().Item(kCurrent).Int(3).Int(8).Int(21).Bool(false).Bool(false)
                       .Int(1).Bool(false).Bool(false).Bytes);
  // Version 3 does carry the validations flag, and false there removes the descriptor.
  EXPECT_EQ(field.ValidationsDescriptor(), nullptr);

  // Version 4 is one past the newest known and is refused, since the reader cannot know what
  // follows.
  EXPECT_EQ(CaughtError([&] {
              ReadBlock(field, TBytesBuilder().Item(kCurrent).Int(4).Int(0).Int(21).Bytes);
            }).first,
            nxeIncompatibleStream);
  // The block stops right after the class name; the reader must refuse the unknown class before it
  // asks for more bytes.
  const auto def = CaughtError([&] {
    ReadBlock(field, TBytesBuilder().Item(kCurrent).Int(3).Int(0).Int(21).Bool(true)
                         .Str("TnxSomeDefaultValueDescriptor").Bytes);
  });
  EXPECT_EQ(def.first, nxeUnsupportedDescriptor);
  EXPECT_EQ(def.second, "DefaultValueDescriptor class is not supported: TnxSomeDefaultValueDescriptor");
  // Here the unknown name stands in the last part, so the default flag, hidden flag and locale
  // part must have been read in step to reach it.
  const auto validations = CaughtError([&] {
    ReadBlock(field, TBytesBuilder().Item(kCurrent).Int(3).Int(0).Int(21).Bool(false).Bool(false)
                         .Int(1).Bool(false).Bool(true).Str("TnxOtherValidations").Bytes);
  });
  EXPECT_EQ(validations.second, "ValidationsDescriptor class is not supported: TnxOtherValidations");
}

TEST(FieldDescriptor, AssignCopiesContentsButNotTheId) {
  auto dict = TTestDictionary::Make();
  TnxFieldDescriptor& source = dict->FieldList->Add("Price", nxtCurrency, 10);
  source.SetOffset(8);
  source.CreateDefaultValueDescriptor(&TTestDefault::ClassInfo());
  TnxFieldDescriptor& target = dict->FieldList->Add("Other", nxtInt32);
  // The source has no locale, so this one shows whether Assign also removes what the source lacks.
  target.CreateLocaleDescriptor().SetLocale(1036);
  const uint32_t targetId = target.ItemID();

  // Name, type and sizes belong to the fields descriptor's part of the
  // stream; the field block carries offset, length and sub-descriptors.
  target.Assign(source);
  EXPECT_EQ(target.ItemID(), targetId);
  EXPECT_EQ(target.fdOffset(), 8);
  // The length of the nxtCurrency source, not the 4 bytes of the target's own nxtInt32 type; it
  // came over with the block.
  EXPECT_EQ(target.fdLength(), 8);
  ASSERT_NE(target.DefaultValueDescriptor(), nullptr);
  EXPECT_EQ(target.OwnLocaleDescriptor(), nullptr);
  // The copied default value is an item of its own and gets an id of its own, as the target keeps
  // its id.
  EXPECT_NE(target.DefaultValueDescriptor()->ItemID(), source.DefaultValueDescriptor()->ItemID());
}

TEST(FieldDescriptor, Equality) {
  struct TCase {
    TnxFieldType TypeA;
    int32_t UnitsA;
    TnxFieldType TypeB;
    int32_t UnitsB;
    bool Equal;
  };
  // Types need only be compatible, not equal: nxtWord32 and nxtAutoInc with 10 units each count as
  // equal. Different units are enough to tell two fields of one type apart.
  const TCase cases[] = {
      {nxtInterval, 0, nxtDateTime, 0, true},
      {nxtInt32, 0, nxtWord32, 0, false},
      {nxtWord32, 10, nxtAutoInc, 10, true},
      {nxtSingle, 5, nxtSingle, 6, false},
      {nxtBlob, 0, nxtBlobMemo, 0, true},
  };
  for (const TCase& c : cases) {
    // Both fields are named F and have no owner, so type and units alone decide the result.
    auto a = NewField(c.TypeA, c.UnitsA);
    auto b = NewField(c.TypeB, c.UnitsB);
    EXPECT_EQ(a->IsEqual(*b), c.Equal) << nxFieldTypeName(c.TypeA) << nxFieldTypeName(c.TypeB);
  }
  // From here the two fields differ in one respect at a time, and each difference is undone or
  // matched before the next is tried.
  auto a = NewField(nxtInt32);
  auto b = NewField(nxtInt32);
  b->SetHidden(true);
  EXPECT_FALSE(a->IsEqual(*b));
  b->SetHidden(false);
  b->CreateDefaultValueDescriptor(&TTestDefault::ClassInfo());
  EXPECT_FALSE(a->IsEqual(*b));
  a->CreateDefaultValueDescriptor(&TTestDefault::ClassInfo());
  // Two separate default-value objects of the same class with the same contents make the fields
  // equal again.
  EXPECT_TRUE(a->IsEqual(*b));
  a->CreateLocaleDescriptor();
  // A locale descriptor on one side alone makes the fields unequal, even with nothing set in it.
  EXPECT_FALSE(a->IsEqual(*b));
}

TEST(FieldDescriptor, SubDescriptorsAndTheirClasses) {
  auto field = NewField(nxtInt32);
  // Starts out pointing at the field, so the null expected below must have been written by the
  // call.
  TnxDictionaryItem* found = &*field;
  // True means that the field is the one to answer for this class, not that it has such a
  // descriptor; the pointer tells that.
  EXPECT_TRUE(field->FindRelatedDescriptor(TTestDefault::ClassInfo(), found, field.get()));
  EXPECT_EQ(found, nullptr);
  TnxDictionaryItem& def = field->CreateDefaultValueDescriptor(&TTestDefault::ClassInfo());
  EXPECT_TRUE(field->FindRelatedDescriptor(TTestDefault::ClassInfo(), found, field.get()));
  EXPECT_EQ(found, &def);
  // The field passed itself as owner when it created the descriptor.
  EXPECT_EQ(def.GetOwner(), field.get());

  // Without a class: the constant default, registered by its own unit.
  TnxDescriptorRegistry& defaults = nxDescriptorRegistry(TnxDescriptorFamily::dfDefaultValue);
  // The branch runs only if the constant default's unit is part of this program, so the test also
  // works without it.
  if (const TnxItemClass* constant = defaults.Find("TnxConstDefaultValueDescriptor")) {
    EXPECT_EQ(field->CreateDefaultValueDescriptor().ClassName(), "TnxConstDefaultValueDescriptor");
    constant->UnregisterClass();
    const auto missing = CaughtError([&] { field->CreateDefaultValueDescriptor(); });
    // Put back before the expectations are checked, since other tests use the same registry.
    // CaughtError has taken the exception by then, so this line is reached.
    constant->RegisterClass("TnxConstDefaultValueDescriptor");
    EXPECT_EQ(missing.first, nxeUnsupportedDescriptor);
    EXPECT_EQ(missing.second,
              "DefaultValueDescriptor class is not supported: TnxConstDefaultValueDescriptor");
  }
  // The class is registered, but in the default-value family; being known somewhere is not enough
  // for the validations slot.
  const auto foreign =
      CaughtError([&] { field->CreateValidationsDescriptor(&TTestDefault::ClassInfo()); });
  EXPECT_EQ(foreign.second, "ValidationsDescriptor class is not supported: TTestDefaultValueDescriptor");
  field->RemoveDefaultValueDescriptor();
  EXPECT_EQ(field->DefaultValueDescriptor(), nullptr);

  InxFieldInfo& info = *field;
  EXPECT_EQ(info.GetType(), nxtInt32);
  // The field was created with 0 units; the length rule made that 10 for nxtInt32.
  EXPECT_EQ(info.GetUnits(), 10);
  EXPECT_EQ(info.GetDecimals(), 0);
  EXPECT_EQ(info.GetLocale(), nullptr);
  // The constant -1 says that references are not counted. The field's life is set by its
  // unique_ptr, however many interface pointers exist.
  EXPECT_EQ(info.AddRef(), -1);
  EXPECT_EQ(info.Release(), -1);
}

TEST(FieldDescriptor, ValuesInRecordBuffers) {
  auto field = NewField(nxtInt32);
  uint8_t buffer[4];
  // -2 is FE FF FF FF with the low byte first, so the first and last bytes show both the value and
  // the byte order.
  field->SetValueToBuffer(buffer, Variant(int32_t(-2)));
  EXPECT_EQ(buffer[0], 0xFE);
  EXPECT_EQ(buffer[3], 0xFF);
  Variant value;
  field->GetValueFromBuffer(buffer, value);
  EXPECT_EQ(value.AsInt64(), -2);
  // A null buffer reads as a null value and replaces the -2 still held by the variant.
  field->GetValueFromBuffer(nullptr, value);
  EXPECT_TRUE(value.IsNull());

  field->SetValueToBuffer(buffer, Variant::Null());
  EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0", 4), 0);
  // Fills the buffer with a pattern so that zeros found after the failed call must come from that
  // call. A value that cannot be converted leaves a zeroed field, not the old bytes.
  std::memset(buffer, 0x55, sizeof buffer);
  EXPECT_ANY_THROW(field->SetValueToBuffer(buffer, Variant(std::string("not a number"))));
  EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0", 4), 0);
}

}  // namespace
}  // namespace nx::test
