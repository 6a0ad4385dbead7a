/*
 * Tests the default values a field can own: which field types each class accepts, their settings,
 * their byte blocks and how a stored constant follows a field that changes. Most tests make a
 * dictionary double, hang a TChangingField on its field list, create a descriptor on that field
 * and then change the field underneath it. Blocks are compared with bytes put together by
 * TBytesBuilder, for the current target and for the layout before the settings existed, and are
 * read back into a second descriptor. The dictionary is declared before the fields, so it outlives
 * them.
 */
#include "nxsdDataDictionaryDefaultValue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChangingField.h"
#include "DictionaryTestSupport.h"
#include "UnitEnvironment.h"

// Under the address sanitizer a value far larger than any stream in these
// tests fails the program instead of being made.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=512"; }

namespace nx::test {
namespace {

// The initializer is wanted for its effect: at namespace scope it runs before the tests do, and
// the variable just gives it a place.
const auto* const kDataDictionaryDefaultValueEnvironment = nxtest::AddUnitEnvironment<TDictionaryEnvironment>(__FILE__);

// Creates a default value of class T on the field. The cast is unchecked and relies on the field
// making exactly the class it was given. Creating again on the same field gives it a new default,
// so take the new reference and drop the old one.
template <class T>
T& MakeDefault(TnxFieldDescriptor& field) {
  return static_cast<T&>(field.CreateDefaultValueDescriptor(&T::ClassInfo()));
}

// The classes and the field types the Part lists as accepted by each.
struct TClassCase {
  const TnxItemClass& (*Class)() noexcept;
  std::vector<TnxFieldType> Accepted;  // empty: every type but the exceptions
  // Read only when Accepted is empty; a case that lists accepted types can leave it empty.
  std::vector<TnxFieldType> Refused;
};

// Each class is described by the shorter of two lists: either the types it takes, with all others
// refused, or the types it refuses, with all others taken.
std::vector<TClassCase> ClassCases() {
  const std::vector<TnxFieldType> blobs = {nxtBlob, nxtBlobMemo, nxtBlobGraphic, nxtBlobWideMemo};
  return {
      {&TnxConstDefaultValueDescriptor::ClassInfo, {}, blobs},
      {&TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo, {nxtDate, nxtTime, nxtDateTime}, {}},
      {&TnxCurrentUserDefaultValueDescriptor::ClassInfo,
       {nxtShortString, nxtNullString, nxtWideString},
       {}},
      {&TnxAutoGuidDefaultValueDescriptor::ClassInfo, {nxtGuid}, {}},
      {&TnxEmptyDefaultValueDescriptor::ClassInfo,
       {},
       {nxtDate, nxtTime, nxtDateTime, nxtInterval, nxtBlob, nxtBlobMemo, nxtBlobGraphic,
        nxtBlobWideMemo}},
  };
}

bool Listed(const std::vector<TnxFieldType>& list, TnxFieldType type) {
  for (TnxFieldType t : list)
    if (t == type) return true;
  return false;
}

// ------------------------------------------------------- accepted types

TEST(DefaultValueTypes, EveryClassRefusesEveryBlobKindAtCreation) {
  auto dict = TTestDictionary::Make();
  for (const TClassCase& c : ClassCases())
    for (TnxFieldType blob : {nxtBlob, nxtBlobMemo, nxtBlobGraphic, nxtBlobWideMemo}) {
      SCOPED_TRACE(std::string(c.Class().ClassName()) + " on " +
                   std::string(nxFieldTypeName(blob)));
      // A new field for each pairing, so the check for a missing descriptor below can't be met or
      // spoiled by an earlier pass.
      TChangingField field(dict->FieldList.get(), blob);
      const auto [code, text] =
          CaughtError([&] { field.CreateDefaultValueDescriptor(&c.Class()); });
      EXPECT_EQ(code, DBIERR_INVALIDFLDDESC);
      EXPECT_EQ(text, "\"" + std::string(c.Class().ClassName()) +
                          "\" is not supported for field type \"" +
                          std::string(nxFieldTypeName(blob)) + "\"");
      // A refused creation must not leave a half-made default on the field.
      EXPECT_EQ(field.DefaultValueDescriptor(), nullptr);
    }
}

TEST(DefaultValueTypes, ValidateAcceptsExactlyTheListedTypes) {
  auto dict = TTestDictionary::Make();
  for (const TClassCase& c : ClassCases()) {
    // Created on a type every class accepts at creation, then the field
    // changes under it.
    TChangingField field(dict->FieldList.get(), nxtInt32);
    // These two classes can't be created on nxtInt32, so their fields move to a listed type first.
    // The current-user class stays on nxtInt32: creation lets it through there, and Validate
    // refuses it in the loop.
    if (&c.Class() == &TnxCurrentDateTimeDefaultValueDescriptor::ClassInfo()) field.Change(nxtDate);
    if (&c.Class() == &TnxAutoGuidDefaultValueDescriptor::ClassInfo()) field.Change(nxtGuid);
    TnxDictionaryItem& desc = field.CreateDefaultValueDescriptor(&c.Class());
    // One descriptor goes through all field types, so a refusal in one pass must not affect the
    // next.
    for (int t = 0; t < nxFieldTypeCount; ++t) {
      const auto type = static_cast<TnxFieldType>(t);
      SCOPED_TRACE(std::string(c.Class().ClassName()) + " on " +
                   std::string(nxFieldTypeName(type)));
      field.Change(type, type == nxtByteArray ? 4 : 10);
      // For the GUID class Accepted holds nxtGuid, so nxtInt32 is refused. For the constant class
      // Accepted is empty and nxtInt32 is not among the blobs, so it is accepted.
      const bool accepted =
          c.Accepted.empty() ? !Listed(c.Refused, type) : Listed(c.Accepted, type);
      if (accepted) {
        EXPECT_NO_THROW(desc.Validate());
      } else {
        const auto [code, text] = CaughtError([&] { desc.Validate(); });
        EXPECT_EQ(code, DBIERR_INVALIDFLDDESC);
        // Only the end of the message is compared here; the creation test above pins the whole
        // text.
        EXPECT_NE(text.find("is not supported for field type \"" +
                            std::string(nxFieldTypeName(type)) + "\""),
                  std::string::npos);
      }
    }
  }
}

TEST(DefaultValueTypes, ErrorsAreRaisedWithTheDescriptorsOwnClass) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtInt32);
  auto& empty = MakeDefault<TnxEmptyDefaultValueDescriptor>(field);
  // The change comes after creation because creating on a blob type would already fail. The two
  // checks then cover both ways to the error, Validate and creation, with a different exception
  // class for each.
  field.Change(nxtBlobWideMemo);
  EXPECT_THROW(empty.Validate(), EnxEmptyDefaultValueDescriptorException);
  EXPECT_THROW(field.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()),
               EnxConstDefaultValueDescriptorException);
}

// ---------------------------------------------------------------- settings

TEST(DefaultValueSettings, StartAtTheDefaultsAndNeedAWritableDictionary) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtGuid);
  auto& guid = MakeDefault<TnxAutoGuidDefaultValueDescriptor>(field);
  // A new default value applies on insert, in both places, and fills only null fields.
  EXPECT_EQ(guid.ApplyAt(), nxApplyAtBoth);
  EXPECT_TRUE(guid.ApplyOnInsert());
  EXPECT_FALSE(guid.ApplyOnModify());
  EXPECT_FALSE(guid.OverwriteNonNull());
  EXPECT_EQ(guid.GetField(), &field);

  guid.SetApplyAt(nxApplyAtClient);
  EXPECT_FALSE(guid.AppliesAt(nxApplyPlaceServer));
  EXPECT_TRUE(guid.AppliesAt(nxApplyPlaceClient));
  // Place 8 is not contained even though all eight low bits of the first argument are set.
  EXPECT_FALSE(nxApplyAtContains(0xFF, 8));

  dict->ReadOnly = true;
  // The setter has to fail before it assigns, which the unchanged flag on the next line confirms.
  EXPECT_EQ(CaughtError([&] { guid.SetApplyOnModify(true); }).first, nxeDictionaryReadOnly);
  EXPECT_FALSE(guid.ApplyOnModify());
}

TEST(DefaultValueSettings, EqualityTakesTheSettingsAndTheClass) {
  auto dict = TTestDictionary::Make();
  TChangingField a(dict->FieldList.get(), nxtShortString, 10);
  TChangingField b(dict->FieldList.get(), nxtShortString, 10);
  auto& da = MakeDefault<TnxEmptyDefaultValueDescriptor>(a);
  auto* db = &MakeDefault<TnxEmptyDefaultValueDescriptor>(b);
  EXPECT_TRUE(da.IsEqual(*db));
  // One differing setting is enough to make two descriptors of the same class unequal.
  db->SetOverwriteNonNull(true);
  EXPECT_FALSE(da.IsEqual(*db));
  // Replaces b's default, so db is not used from here on. The new descriptor still has its initial
  // settings, as da has, which leaves the class as the only difference.
  TnxDictionaryItem& user =
      b.CreateDefaultValueDescriptor(&TnxCurrentUserDefaultValueDescriptor::ClassInfo());
  EXPECT_FALSE(da.IsEqual(user));
}

// ------------------------------------------------------------------ blocks

TEST(DefaultValueBlock, GoldenBytesForBothTargetsAndRoundTrip) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtDateTime);
  auto& now = MakeDefault<TnxCurrentDateTimeDefaultValueDescriptor>(field);
  // The item block carries the descriptor's ID, so the expected bytes have to be built with it.
  const uint32_t id = now.ItemID();

  TBytesBuilder defaults;
  defaults.Item(nxDictionaryTargetCurrent, id).Ident("BDVD").Int(1);
  // The flags are, in order: on insert, on modify, overwrite non-null, at the server, at the
  // client. The client-only block further down, ending in false and true, shows the order of the
  // last two.
  defaults.Bool(true).Bool(false).Bool(false).Bool(true).Bool(true);
  EXPECT_EQ(WriteBlock(now, nxDictionaryTargetCurrent), defaults.Bytes);
  // The older layout holds the item block alone.
  EXPECT_EQ(WriteBlock(now, nxDictionaryTargetCurrentLayout - 1),
            TBytesBuilder().Item(nxDictionaryTargetCurrentLayout - 1).Bytes);

  // Moves all four settings away from their defaults, so a setting that is not written or not read
  // shows up.
  now.SetApplyOnInsert(false);
  now.SetApplyOnModify(true);
  now.SetOverwriteNonNull(true);
  now.SetApplyAt(nxApplyAtClient);
  TBytesBuilder changed;
  changed.Item(nxDictionaryTargetCurrent, id).Ident("BDVD").Int(1);
  changed.Bool(false).Bool(true).Bool(true).Bool(false).Bool(true);
  const TBytes bytes = WriteBlock(now, nxDictionaryTargetCurrent);
  EXPECT_EQ(bytes, changed.Bytes);

  // A date field instead of a date-time field: the blocks still compare equal, so equality doesn't
  // depend on the owning field's type.
  TChangingField other(dict->FieldList.get(), nxtDate);
  auto& copy = MakeDefault<TnxCurrentDateTimeDefaultValueDescriptor>(other);
  // Makes sure the two differ beforehand; otherwise the equality after reading would prove
  // nothing.
  EXPECT_FALSE(copy.IsEqual(now));
  ReadBlock(copy, bytes);
  EXPECT_TRUE(copy.IsEqual(now));
  EXPECT_EQ(copy.ApplyAt(), nxApplyAtClient);
  // Reading takes over the ID from the block as well.
  EXPECT_EQ(copy.ItemID(), id);
}

TEST(DefaultValueBlock, TheOtherClassesAddNothingToTheSettings) {
  auto dict = TTestDictionary::Make();
  const struct {
    const TnxItemClass& (*Class)() noexcept;
    TnxFieldType Type;
  } cases[] = {
      {&TnxCurrentUserDefaultValueDescriptor::ClassInfo, nxtWideString},
      {&TnxAutoGuidDefaultValueDescriptor::ClassInfo, nxtGuid},
      {&TnxEmptyDefaultValueDescriptor::ClassInfo, nxtInt32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Class().ClassName()));
    TChangingField field(dict->FieldList.get(), c.Type, 10);
    // Creation returns the general item type; the setter used next belongs to the common base of
    // the default values.
    auto& d =
        static_cast<TnxBaseDefaultValueDescriptor&>(field.CreateDefaultValueDescriptor(&c.Class()));
    // Moves one flag off its default, so the round trip has something to carry.
    d.SetOverwriteNonNull(true);
    TBytesBuilder golden;
    golden.Item(nxDictionaryTargetCurrent, d.ItemID()).Ident("BDVD").Int(1);
    golden.Bool(true).Bool(false).Bool(true).Bool(true).Bool(true);
    const TBytes bytes = WriteBlock(d, nxDictionaryTargetCurrent);
    // Equal in full length too, so nothing follows the five flags for these classes.
    EXPECT_EQ(bytes, golden.Bytes);

    TChangingField other(dict->FieldList.get(), c.Type, 10);
    auto& copy = other.CreateDefaultValueDescriptor(&c.Class());
    ReadBlock(copy, bytes);
    EXPECT_TRUE(copy.IsEqual(d));
  }
}

TEST(DefaultValueBlock, OlderTargetRefusesEverySettingThatIsNotTheDefault) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtInt32);
  // One change for each setting. The lambdas capture nothing, which lets them convert to plain
  // function pointers.
  const std::vector<void (*)(TnxEmptyDefaultValueDescriptor&)> changes = {
      [](TnxEmptyDefaultValueDescriptor& d) { d.SetApplyOnInsert(false); },
      [](TnxEmptyDefaultValueDescriptor& d) { d.SetApplyOnModify(true); },
      [](TnxEmptyDefaultValueDescriptor& d) { d.SetOverwriteNonNull(true); },
      [](TnxEmptyDefaultValueDescriptor& d) { d.SetApplyAt(nxApplyAtServer); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // Created anew in each pass, so the settings start at their defaults and exactly one of them
    // differs when the block is written.
    auto& d = MakeDefault<TnxEmptyDefaultValueDescriptor>(field);
    changes[i](d);
    // The older layout has no room for the settings. Writing must fail rather than drop one
    // silently, while a descriptor with all defaults can still be written.
    EXPECT_EQ(CaughtError([&] { WriteBlock(d, nxDictionaryTargetCurrentLayout - 1); }).first,
              DBIERR_SERVERVERSION);
  }
}

TEST(DefaultValueBlock, ReadingWithoutTheMarkerRestoresTheDefaults) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtGuid);
  auto& guid = MakeDefault<TnxAutoGuidDefaultValueDescriptor>(field);
  // Two settings are moved off their defaults first, so that the reset by the read can be seen.
  guid.SetApplyOnModify(true);
  guid.SetApplyAt(nxApplyAtServer);
  // An older block, followed by the next value of the enclosing block.
  TBytesBuilder older;
  // The trailing false stands where the settings marker would be. The read has to notice that it
  // is no marker and leave it for whoever reads next.
  older.Item(nxDictionaryTargetCurrentLayout - 1).Bool(false);
  TnxStaticMemoryStream stream(static_cast<const void*>(older.Bytes.data()),
                               static_cast<int64_t>(older.Bytes.size()));
  // The reader is kept in the test, unlike with ReadBlock, so that its position after the read can
  // be checked.
  TnxReader reader(stream);
  guid.ReadFromReader(reader);
  EXPECT_FALSE(guid.ApplyOnModify());
  EXPECT_EQ(guid.ApplyAt(), nxApplyAtBoth);
  EXPECT_FALSE(reader.ReadBoolean());  // untouched by the default value
}

TEST(DefaultValueBlock, AnUnknownSettingsVersionIsRefused) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtGuid);
  auto& guid = MakeDefault<TnxAutoGuidDefaultValueDescriptor>(field);
  TBytesBuilder bytes;
  bytes.Item(nxDictionaryTargetCurrent).Ident("XXXX").Int(2);
  bytes.Bool(true).Bool(false).Bool(false).Bool(true).Bool(true);
  EXPECT_EQ(CaughtError([&] { ReadBlock(guid, bytes.Bytes); }).first, nxeIncompatibleStream);
}

// --------------------------------------------------------------- constants

TEST(ConstDefault, CreationRecordsTheFieldAndZeroBytes) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtShortString, 20);
  auto& c = MakeDefault<TnxConstDefaultValueDescriptor>(field);
  // 20 characters and the length byte of a short string make 21 bytes.
  EXPECT_EQ(c.Value(), TnxDynByteArray(21, 0));
  EXPECT_EQ(c.Spec().FieldType, nxtShortString);
  EXPECT_EQ(c.Spec().Units, 20);
  EXPECT_EQ(c.Spec().Length, 21);
  // A field's default is a constant unless a class is named.
  EXPECT_TRUE(field.CreateDefaultValueDescriptor().Is<TnxConstDefaultValueDescriptor>());
}

TEST(ConstDefault, GoldenBytesAndRoundTrip) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtInt32);
  auto& c = MakeDefault<TnxConstDefaultValueDescriptor>(field);
  // Four different bytes, so the expected 04 03 02 01 also pins the byte order in the stream.
  c.SetValueFromVariant(Variant(int32_t{0x01020304}));
  const uint32_t id = c.ItemID();

  TBytesBuilder current;
  current.Item(nxDictionaryTargetCurrent, id).Ident("BDVD").Int(1);
  current.Bool(true).Bool(false).Bool(false).Bool(true).Bool(true);
  // The constant's own part comes after the settings: the number 1, then the bare bytes without a
  // length, which the reader takes from the field.
  current.Int(1).Raw({0x04, 0x03, 0x02, 0x01});
  const TBytes bytes = WriteBlock(c, nxDictionaryTargetCurrent);
  EXPECT_EQ(bytes, current.Bytes);
  TBytesBuilder older;
  // The same value without the settings. This can be written because none of them has been
  // changed.
  older.Item(nxDictionaryTargetCurrentLayout - 1).Int(1).Raw({0x04, 0x03, 0x02, 0x01});
  EXPECT_EQ(WriteBlock(c, nxDictionaryTargetCurrentLayout - 1), older.Bytes);

  TChangingField other(dict->FieldList.get(), nxtInt32);
  auto& copy = MakeDefault<TnxConstDefaultValueDescriptor>(other);
  ReadBlock(copy, bytes);
  EXPECT_TRUE(copy.IsEqual(c));
  Variant value;
  copy.GetValueAsVariant(value);
  EXPECT_EQ(value.AsInteger(), 0x01020304);

  // The older block reads back as well.
  ReadBlock(copy, older.Bytes);
  // Still equal, so the older block brings the value and leaves the settings at their defaults.
  EXPECT_TRUE(copy.IsEqual(c));
}

TEST(ConstDefault, AFieldLengthTheStreamCannotHoldIsRefusedBeforeTheValueIsMade) {
  // A damaged field block claims 2 GB for a constant that the stream does
  // not hold: the read fails without making a value of that size.
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtInt32);
  TBytesBuilder b;
  // The claimed length 0x7FFFFFF0 is 2147483632 bytes, while the constant at the end of the block
  // has four. The sanitizer option at the top of the file turns an attempt to allocate that much
  // into a failure.
  b.Item(nxDictionaryTargetCurrent).Int(3).Int(0).Int(0x7FFFFFF0).Bool(true);
  b.Str("TnxConstDefaultValueDescriptor").Item(nxDictionaryTargetCurrent).Ident("BDVD").Int(1);
  b.Bool(true).Bool(false).Bool(false).Bool(true).Bool(true).Int(1).Raw({1, 2, 3, 4});
  EXPECT_EQ(CaughtError([&] { ReadBlock(field, b.Bytes); }).first, nxeIncompatibleStream);
  // The field must not keep a default whose block could not be read.
  EXPECT_EQ(field.DefaultValueDescriptor(), nullptr);
}

TEST(ConstDefault, AValueShorterThanTheFieldIsRefused) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtInt64);
  auto& c = MakeDefault<TnxConstDefaultValueDescriptor>(field);
  TBytesBuilder bytes;
  // An nxtInt64 constant needs eight bytes and the stream ends after three.
  bytes.Item(nxDictionaryTargetCurrentLayout - 1).Int(1).Raw({1, 2, 3});
  EXPECT_EQ(CaughtError([&] { ReadBlock(c, bytes.Bytes); }).first, nxeIncompatibleStream);
  bytes = TBytesBuilder();
  // Now all eight bytes are there, so it is the 2 in front of them, where the written blocks have
  // a 1, that gets the block refused.
  bytes.Item(nxDictionaryTargetCurrentLayout - 1).Int(2).Raw({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(CaughtError([&] { ReadBlock(c, bytes.Bytes); }).first, nxeIncompatibleStream);
}

TEST(ConstDefault, StoredValueFollowsAWidenedField) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtInt16);
  auto& c = MakeDefault<TnxConstDefaultValueDescriptor>(field);
  c.SetValueFromVariant(Variant(int32_t{42}));
  // 42 is 2A 00 as a 16-bit integer, low byte first.
  EXPECT_EQ(c.Value(), (TnxDynByteArray{42, 0}));

  field.Change(nxtInt32);
  Variant value;
  // Reading the value after the change brings it over to the new type; the checks below look at
  // the bytes and the spec this leaves behind, 2A 00 00 00 with length 4.
  c.GetValueAsVariant(value);
  EXPECT_EQ(value.AsInteger(), 42);
  EXPECT_EQ(c.Value(), (TnxDynByteArray{42, 0, 0, 0}));
  EXPECT_EQ(c.Spec().FieldType, nxtInt32);
  EXPECT_EQ(c.Spec().Length, 4);
}

TEST(ConstDefault, SettingOnAChangedFieldDiscardsTheOldBytes) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtInt16);
  auto& c = MakeDefault<TnxConstDefaultValueDescriptor>(field);
  c.SetValueFromVariant(Variant(int32_t{42}));
  field.Change(nxtShortString, 5);
  // Null is stored as zero bytes in the new layout, five characters and a length byte. The old 42
  // must not be turned into text on the way.
  c.SetValueFromVariant(Variant::Null());
  EXPECT_EQ(c.Value(), TnxDynByteArray(6, 0));
  Variant value;
  c.GetValueAsVariant(value);
  EXPECT_EQ(value.AsString(), "");
}

TEST(ConstDefault, WritingConformsSoTheStreamHoldsTheFieldsLength) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtInt16);
  auto& c = MakeDefault<TnxConstDefaultValueDescriptor>(field);
  c.SetValueFromVariant(Variant(int32_t{-2}));
  // Nothing reads the value between this change and the write, so the write itself has to conform
  // it. The 16-bit -2, FE FF, is sign-extended to FE and seven FF bytes.
  field.Change(nxtInt64);
  TBytesBuilder bytes;
  bytes.Item(nxDictionaryTargetCurrentLayout - 1).Int(1);
  bytes.Raw({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(WriteBlock(c, nxDictionaryTargetCurrentLayout - 1), bytes.Bytes);
}

TEST(ConstDefault, CodePageChangeConvertsTheText) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtNullString, 10);
  // The field gets a locale of its own, so its code page can be changed later without touching the
  // dictionary.
  field.CreateLocaleDescriptor().SetOverrideStorageCodePage(1252);
  auto& c = MakeDefault<TnxConstDefaultValueDescriptor>(field);
  c.SetValueFromVariant(Variant(std::u16string(u"\u00E9t\u00E9")));
  EXPECT_EQ(c.Value()[0], 0xE9);

  // The stored bytes E9 74 E9 are now in the wrong code page. Reading the value has to convert
  // them to 82 74 82, so the text stays the same while the bytes change.
  field.OwnLocaleDescriptor()->SetOverrideStorageCodePage(850);
  Variant value;
  c.GetValueAsVariant(value);
  EXPECT_EQ(value.AsWideString(), u"\u00E9t\u00E9");
  EXPECT_EQ(c.Value()[0], 0x82);  // e acute in code page 850
  EXPECT_EQ(c.Spec().CodePage, 850);
}

TEST(ConstDefault, FieldBlockKeepsTheTextOfAFieldWithItsOwnCodePage) {
  // The field's own locale follows its default in the block: the bytes
  // read are already in the field's code page and must not be converted
  // again from the one the field had before its locale was read.
  auto dict = TTestDictionary::Make();
  TChangingField source(dict->FieldList.get(), nxtNullString, 10);
  source.CreateLocaleDescriptor().SetOverrideStorageCodePage(850);
  MakeDefault<TnxConstDefaultValueDescriptor>(source).SetValueFromVariant(
      Variant(std::u16string(u"\u00E9t\u00E9")));

  // The target has no locale of its own yet, so while the default is being read its code page is
  // not yet the 850 that the locale later in the block sets.
  TChangingField target(dict->FieldList.get(), nxtNullString, 10);
  ReadBlock(target, WriteBlock(source, nxDictionaryTargetCurrent));
  auto* copy = dynamic_cast<TnxConstDefaultValueDescriptor*>(target.DefaultValueDescriptor());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Spec().CodePage, 850);
  Variant value;
  copy->GetValueAsVariant(value);
  EXPECT_EQ(value.AsWideString(), u"\u00E9t\u00E9");
  // A second conversion would have changed this byte, even if the spec already said 850.
  EXPECT_EQ(copy->Value()[0], 0x82);
  // Only the sizes are compared: the copied field writes as much as its source.
  EXPECT_EQ(WriteBlock(target, nxDictionaryTargetCurrent).size(),
            WriteBlock(source, nxDictionaryTargetCurrent).size());
}

// How a stored constant fares when its field changes: kept, cut or refused.
struct TConformCase {
  const char* Name;
  TnxFieldType FromType;
  int32_t FromUnits;
  // For nxtNullString, decimals equal to the units mean a fixed width, as in the 10/10 and 4/4
  // cases; the other cases leave it at zero.
  int32_t FromDecimals;
  Variant Stored;
  TnxFieldType ToType;
  int32_t ToUnits;
  int32_t ToDecimals;
  bool Refused;
  Variant Expected;  // when not refused
};

TEST(ConstDefault, ConformToFieldTable) {
  // Integers are refused by range: 300 is above a byte's 255 and -1 has no unsigned form, while
  // 200 fits. Strings are refused by length: "abcdefgh" needs eight characters where five are
  // allowed. Text goes into a number only if it parses as one, so "123" passes and "abc" does not.
  const std::vector<TConformCase> cases = {
      {"int16 300 to byte", nxtInt16, 0, 0, Variant(int32_t{300}), nxtByte, 0, 0, true, {}},
      {"int16 200 to byte", nxtInt16, 0, 0, Variant(int32_t{200}), nxtByte, 0, 0, false,
       Variant(int32_t{200})},
      {"int32 -1 to word16", nxtInt32, 0, 0, Variant(int32_t{-1}), nxtWord16, 0, 0, true, {}},
      {"int32 to double", nxtInt32, 0, 0, Variant(int32_t{7}), nxtDouble, 0, 0, false,
       Variant(7.0)},
      {"text into a narrower string",
       nxtShortString,
       10,
       0,
       Variant(std::string("abcdefgh")),
       nxtShortString,
       5,
       0,
       true,
       {}},
      {"text that fits a narrower string", nxtShortString, 10, 0, Variant(std::string("abc")),
       nxtNullString, 5, 0, false, Variant(std::u16string(u"abc"))},
      {"short string to wide string", nxtShortString, 10, 0, Variant(std::string("abc")),
       nxtWideString, 10, 0, false, Variant(std::u16string(u"abc"))},
      // Fixed width: read padded to the old width, written with the padding
      // cut off again.
      {"fixed width into a narrower fixed width", nxtNullString, 10, 10, Variant(std::string("ab")),
       nxtNullString, 4, 4, false, Variant(std::u16string(u"ab  "))},
      // ... but the padding counts against a field that is not fixed.
      {"fixed width into a narrower plain string",
       nxtNullString,
       10,
       10,
       Variant(std::string("ab")),
       nxtNullString,
       4,
       0,
       true,
       {}},
      {"digits into an integer", nxtNullString, 10, 0, Variant(std::string("123")), nxtInt32, 0, 0,
       false, Variant(int32_t{123})},
      {"words into an integer",
       nxtNullString,
       10,
       0,
       Variant(std::string("abc")),
       nxtInt32,
       0,
       0,
       true,
       {}},
      // Text has no byte form of its own: refused rather than guessed.
      {"text into a byte array", nxtShortString, 10, 0, Variant(std::string("ab")), nxtByteArray,
       4, 0, true, {}},
  };
  auto dict = TTestDictionary::Make();
  for (const TConformCase& tc : cases) {
    SCOPED_TRACE(tc.Name);
    // Each case has its own field and constant, so a refused conversion can't leak into the next
    // one.
    TChangingField field(dict->FieldList.get(), tc.FromType, tc.FromUnits, tc.FromDecimals);
    auto& c = MakeDefault<TnxConstDefaultValueDescriptor>(field);
    c.SetValueFromVariant(tc.Stored);
    field.Change(tc.ToType, tc.ToUnits, tc.ToDecimals);
    if (tc.Refused) {
      // Conforms directly instead of through a read, so that the error is that of the conversion
      // itself.
      const auto [code, text] = CaughtError([&] { c.ConformToField(true); });
      EXPECT_EQ(code, DBIERR_INVALIDFLDXFORM);
      EXPECT_EQ(text, "Invalid field transformation.");
      // The layout follows the field all the same; the value is
      // empty, and the next conform has nothing left to do.
      EXPECT_EQ(c.Spec().FieldType, tc.ToType);
      // The length is that of the new type: after the refused 300 a byte field holds a single zero
      // byte.
      EXPECT_EQ(c.Value(), TnxDynByteArray(static_cast<size_t>(field.fdLength()), 0));
      EXPECT_NO_THROW(c.ConformToField(true));
    } else {
      // The read conforms the constant by itself here, without a call to ConformToField.
      Variant value;
      c.GetValueAsVariant(value);
      // Compared by value, and both sides are printed on failure because a table case is otherwise
      // hard to tell apart.
      EXPECT_EQ(VarCompareValue(value, tc.Expected), TVariantRelationship::vrEqual)
          << value.AsString() << " vs " << tc.Expected.AsString();
    }
  }
}

TEST(ConstDefault, SettingAValueTheFieldCannotHoldLeavesZeroBytes) {
  auto dict = TTestDictionary::Make();
  TChangingField field(dict->FieldList.get(), nxtByte);
  auto& c = MakeDefault<TnxConstDefaultValueDescriptor>(field);
  // A value other than zero is stored first, so that the check below can tell cleared bytes from
  // untouched ones.
  c.SetValueFromVariant(Variant(int32_t{7}));
  // Any standard exception will do; the test fixes the state afterwards, not the kind of error.
  EXPECT_THROW(c.SetValueFromVariant(Variant(int32_t{300})), std::exception);
  // Neither the old 7 nor a part of 300, whose low byte would be 44, may remain.
  EXPECT_EQ(c.Value(), TnxDynByteArray{0});
  dict->ReadOnly = true;
  EXPECT_EQ(CaughtError([&] { c.SetValueFromVariant(Variant(int32_t{1})); }).first,
            nxeDictionaryReadOnly);
}

TEST(ConstDefault, EqualityComparesTheBytes) {
  auto dict = TTestDictionary::Make();
  TChangingField a(dict->FieldList.get(), nxtInt32);
  TChangingField b(dict->FieldList.get(), nxtInt32);
  auto& ca = MakeDefault<TnxConstDefaultValueDescriptor>(a);
  auto& cb = MakeDefault<TnxConstDefaultValueDescriptor>(b);
  // Both start as four zero bytes with default settings, so they are equal before anything is set.
  EXPECT_TRUE(ca.IsEqual(cb));
  cb.SetValueFromVariant(Variant(int32_t{1}));
  EXPECT_FALSE(ca.IsEqual(cb));
}

TEST(ConstDefault, FieldBlockCarriesTheDefaultThroughAnAssign) {
  auto dict = TTestDictionary::Make();
  TChangingField source(dict->FieldList.get(), nxtWideString, 8);
  auto& c = MakeDefault<TnxConstDefaultValueDescriptor>(source);
  c.SetValueFromVariant(Variant(std::u16string(u"hello")));
  // Changes a setting too, so the assign has to bring over more than the value.
  c.SetApplyOnModify(true);

  TChangingField target(dict->FieldList.get(), nxtWideString, 8);
  target.Assign(source);
  // The cast checks that the target made a default of the same class; the assertion after it stops
  // the test before a null pointer is used.
  auto* copy = dynamic_cast<TnxConstDefaultValueDescriptor*>(target.DefaultValueDescriptor());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->IsEqual(c));
  Variant value;
  copy->GetValueAsVariant(value);
  EXPECT_EQ(value.AsWideString(), u"hello");
}

}  // namespace
}  // namespace nx::test
