/*
 * Tests the index, key and key field descriptors of a data dictionary: key lengths, null rules,
 * renumbering, validation, stream blocks and copying. Tests build a small table with MakeTable,
 * add indices to it and reach their composite keys through CompKey. Refusals are caught by
 * CaughtError as a pair of code and text, and TNumberProbe records the number changes that
 * listeners hear. Stream tests compare WriteBlock with bytes put together by hand in a
 * TBytesBuilder, then feed such bytes to ReadBlock. AddByName and IndexBlock describe the same
 * index, once as objects and once as bytes, so a change to one needs the same change in the other.
 */
#include "nxsdDataDictionaryIndices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TableTestSupport.h"
#include "nxsdFilterEngineBase.h"
#include "nxsdFilterEngineSQL.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The initialiser of this namespace-scope constant runs during static initialisation, so the
// environment is registered before the tests start. Nothing reads the pointer afterwards.
const auto* const kDataDictionaryIndicesEnvironment = nxtest::AddUnitEnvironment<TTableEnvironment>(__FILE__);

// A table with the fields the tests key on:
// 0 Id Int32 (required), 1 Name ShortString(20), 2 Code NullString(20),
// 3 Wide WideString(20), 4 Raw ByteArray(16), 5 Must ShortString(4) (required).
std::unique_ptr<TTableDictionary> MakeTable(int32_t fileCount = 1) {
  auto dict = TTableDictionary::Make(nxDictionaryVersionCurrent, fileCount);
  TnxFieldsDescriptor& fields = *dict->Fields;
  // The order of these calls sets the field numbers, which the tests use as bare literals. A field
  // added anywhere but at the end shifts them. Only Id and Must are required, which the null and
  // no-null tests depend on.
  fields.AddField("Id", "", nxtInt32, 0, 0, true);
  fields.AddField("Name", "", nxtShortString, 20, 0, false);
  fields.AddField("Code", "", nxtNullString, 20, 0, false);
  fields.AddField("Wide", "", nxtWideString, 20, 0, false);
  fields.AddField("Raw", "", nxtByteArray, 16, 0, false);
  fields.AddField("Must", "", nxtShortString, 4, 0, true);
  return dict;
}

// The cast is unchecked, so the index must have a composite key or a class derived from it, such
// as the no-null key. It must not be used on an index made with TnxRefKeyDescriptor. An index
// added without a key class gets a composite key.
TnxCompKeyDescriptor& CompKey(TnxIndexDescriptor& index) {
  return static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor());
}

// ------------------------------------------------------------- key lengths

struct TKeyFieldCase {
  const char* Name;
  int32_t Field;
  // In both override columns 0 stands for no override.
  int32_t OverrideChars;
  int32_t OverrideBytes;
  int32_t Bytes;
  int32_t Chars;
};

// A string key takes one character more than its length: ShortString(20) gives 21 bytes,
// WideString(20) gives (20 + 1) * 2 = 42. An override of 8 characters cuts these to 9 and 18. For
// the single-byte strings a byte override counts only when it makes more room: 30 beats 9, but 5
// does not. Wide strings ignore it. A byte array works the other way round: 4 shortens its 16
// bytes, 40 changes nothing. Int32 stays at 4 whatever is set.
TEST(KeyLength, KeyFieldsTakeWhatTheirOverridesLeave) {
  const TKeyFieldCase cases[] = {
      {"Int32", 0, 0, 0, 4, 0},
      {"Int32IgnoresOverrides", 0, 2, 2, 4, 0},
      {"ShortString", 1, 0, 0, 21, 20},
      {"ShortStringChars", 1, 8, 0, 9, 8},
      {"ShortStringCharsAndRoom", 1, 8, 30, 30, 8},
      {"ShortStringCharsNotShorter", 1, 20, 0, 21, 20},
      {"ShortStringSmallerBytesIgnored", 1, 8, 5, 9, 8},
      {"ShortStringRoomWithoutChars", 1, 0, 40, 40, 20},
      {"NullStringChars", 2, 8, 0, 9, 8},
      {"NullStringRoom", 2, 0, 30, 30, 20},
      {"WideString", 3, 0, 0, 42, 20},
      {"WideStringChars", 3, 8, 0, 18, 8},
      {"WideStringIgnoresBytes", 3, 8, 30, 18, 8},
      {"ByteArray", 4, 0, 0, 16, 0},
      {"ByteArrayShorter", 4, 0, 4, 4, 0},
      {"ByteArrayNotLonger", 4, 0, 40, 16, 0},
  };
  auto dict = MakeTable();
  TnxIndexDescriptor& index = dict->Indices->AddIndex("K", 0, 0, "");
  for (const TKeyFieldCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The text key field class is used for every row, also for Int32 and the byte array, so the
    // lengths depend on the field's type and not on the class of the key field.
    TnxKeyFieldDescriptor& keyField =
        CompKey(index).AddKeyField(c.Field, &TnxTextKeyFieldDescriptor::ClassInfo());
    keyField.SetOverrideLengthChars(c.OverrideChars);
    keyField.SetOverrideLengthBytes(c.OverrideBytes);
    EXPECT_EQ(keyField.GetKeyLengthBytes(), c.Bytes);
    EXPECT_EQ(keyField.GetKeyLengthChars(), c.Chars);
    // Empties the key for the next case. The keyField reference must not be used after this.
    CompKey(index).ClearKeyFields();
  }
}

TEST(KeyLength, CompositeNoNullAndReferenceKeys) {
  auto dict = MakeTable();
  TnxCompKeyDescriptor& comp = CompKey(dict->Indices->AddIndex("Comp", 0, 0, ""));
  comp.AddKeyField(0);
  comp.AddKeyField(1);
  // Four bytes for Id, 21 for Name and one byte of null flags. The no-null key below has the same
  // two fields without the flag byte, hence 25.
  EXPECT_EQ(comp.GetKeyLength(), 4 + 21 + 1);

  TnxCompKeyDescriptor& noNull = CompKey(dict->Indices->AddIndex(
      "NoNull", 0, 0, "", &TnxNoNullCompKeyDescriptor::ClassInfo()));
  noNull.AddKeyField(0);
  noNull.AddKeyField(1);
  EXPECT_EQ(noNull.GetKeyLength(), 25);

  // Nine key fields take two bytes of null flags.
  TnxCompKeyDescriptor& wide = CompKey(dict->Indices->AddIndex("Nine", 0, 0, ""));
  // The same field may be added to a key repeatedly, which makes nine key fields out of Id alone.
  for (int i = 0; i < 9; ++i) wide.AddKeyField(0);
  EXPECT_EQ(wide.GetKeyLength(), 9 * 4 + 2);
  // Inserting at 0 moves the others up. Raw is cut to 3 bytes, and ten key fields still fit two
  // flag bytes, so the length is 3 + 36 + 2 = 41.
  wide.InsertKeyField(0, 4).SetOverrideLengthBytes(3);
  EXPECT_EQ(wide.GetKeyLength(), 3 + 9 * 4 + 2);
  EXPECT_EQ(wide.GetKeyField(0).FieldNumber(), 4);
  // The key now has ten fields, so position 11 lies beyond even the place just after the last one.
  EXPECT_EQ(CaughtError([&] { wide.InsertKeyField(11, 0); }).first, DBIERR_INVALIDDESCNUM);

  TnxIndexDescriptor& ref =
      dict->Indices->AddIndex("Ref", 0, 0, "", &TnxRefKeyDescriptor::ClassInfo());
  EXPECT_EQ(ref.KeyDescriptor().GetKeyLength(), 8);
  EXPECT_FALSE(ref.KeyDescriptor().MayContainNulls());
}

// Outside a cache the length is worked out from the current overrides: 16 + 1 = 17, then 6 + 1 =
// 7. Between BeginCache and EndCache it stays at 7 even though the override is taken away, and
// EndCache lets the 17 show again. Code that edits key fields under a cache therefore sees old
// lengths.
TEST(KeyLength, FollowsTheFieldsUntilTheDictionaryIsCached) {
  auto dict = MakeTable();
  TnxCompKeyDescriptor& comp = CompKey(dict->Indices->AddIndex("Comp", 0, 0, ""));
  comp.AddKeyField(4);
  EXPECT_EQ(comp.GetKeyLength(), 17);
  comp.GetKeyField(0).SetOverrideLengthBytes(6);
  EXPECT_EQ(comp.GetKeyLength(), 7);

  dict->BeginCache();
  EXPECT_EQ(comp.GetKeyLength(), 7);
  comp.GetKeyField(0).SetOverrideLengthBytes(0);
  EXPECT_EQ(comp.GetKeyLength(), 7);  // kept while cached
  dict->EndCache();
  EXPECT_EQ(comp.GetKeyLength(), 17);
}

// A required field never makes its key nullable. One optional key field is enough to do so, unless
// its null behaviour is nbFilterNull, which keeps nulls out of the key. With nbFilterNonNull the
// nulls are what remains, so the field may still be null.
TEST(KeyNulls, NullBehaviourAndRequiredFields) {
  auto dict = MakeTable();
  TnxCompKeyDescriptor& comp = CompKey(dict->Indices->AddIndex("Comp", 0, 0, ""));
  TnxKeyFieldDescriptor& required = comp.AddKeyField(0);
  EXPECT_FALSE(required.MayBeNull());
  EXPECT_FALSE(comp.MayContainNulls());

  TnxKeyFieldDescriptor& optional = comp.AddKeyField(1);
  EXPECT_EQ(optional.NullBehaviour(), nbTop);
  EXPECT_TRUE(optional.MayBeNull());
  EXPECT_TRUE(comp.MayContainNulls());
  optional.SetNullBehaviour(nbFilterNull);
  EXPECT_FALSE(optional.MayBeNull());
  EXPECT_FALSE(comp.MayContainNulls());
  optional.SetNullBehaviour(nbFilterNonNull);
  EXPECT_TRUE(optional.MayBeNull());
}

TEST(KeyFieldOfItsField, StandsForTheFieldAboveIt) {
  auto dict = MakeTable();
  TnxFieldDescriptor& name = dict->Fields->Field(1);
  // With nxOwningFieldNumber the key field finds its field through its owner instead of a number.
  // It validates on its own, yet it is not valid as part of a table's key.
  auto keyField = TnxKeyFieldDescriptor::Create(&name, nxOwningFieldNumber);
  EXPECT_EQ(keyField->GetFieldDescriptor(), &name);
  EXPECT_EQ(keyField->GetKeyLengthBytes(), 21);
  EXPECT_NO_THROW(keyField->Validate());
  EXPECT_FALSE(keyField->IsValidForTable(*dict));
  keyField->SetOverrideLengthChars(3);
  EXPECT_EQ(keyField->GetKeyLengthBytes(), 4);
  keyField.reset();

  // The owner here is the indices descriptor, so there is no field above. The lookup gives null
  // and the length 0 without raising; only Validate refuses, and its text shows the raw value of
  // nxOwningFieldNumber.
  auto loose = TnxKeyFieldDescriptor::Create(dict->Indices.get(), nxOwningFieldNumber);
  EXPECT_EQ(loose->GetFieldDescriptor(), nullptr);
  EXPECT_EQ(loose->GetKeyLengthBytes(), 0);
  auto [code, text] = CaughtError([&] { loose->Validate(); });
  EXPECT_EQ(code, DBIERR_INVALIDDESCNUM);
  EXPECT_EQ(text, "Invalid field number: -2147483648");
}

// --------------------------------------------------------- number changes

TEST(KeyFieldListener, FollowsFieldRenumberingAndRefusesRemoval) {
  auto dict = MakeTable();
  TnxCompKeyDescriptor& comp = CompKey(dict->Indices->AddIndex("Comp", 0, 0, ""));
  TnxKeyFieldDescriptor& onName = comp.AddKeyField(1);
  TnxKeyFieldDescriptor& onRaw = comp.AddKeyField(4);

  // The refusal comes before anything is changed, so all six fields are still there.
  auto [code, text] = CaughtError([&] { dict->Fields->RemoveField(1); });
  EXPECT_EQ(code, nxeObjectInUse);
  EXPECT_EQ(text, "Cannot remove field Name because it is still referenced by an index");
  EXPECT_EQ(dict->Fields->GetFieldCount(), 6);

  // Id is not part of a key, so it can go, and the key fields move down with their fields: Name
  // from 1 to 0, Raw from 4 to 3. Wide is now number 2, and removing it takes Raw from 3 to 2.
  dict->Fields->RemoveField(0);
  EXPECT_EQ(onName.FieldNumber(), 0);
  EXPECT_EQ(onRaw.FieldNumber(), 3);
  EXPECT_EQ(onRaw.GetFieldDescriptor()->Name(), "Raw");
  dict->Fields->RemoveField(2);  // Wide
  EXPECT_EQ(onRaw.FieldNumber(), 2);

  // Gone with their index, key fields no longer hold fields back.
  dict->Indices->RemoveIndex(0);
  // Field 0 is now Name, whose removal was refused while the index existed.
  EXPECT_NO_THROW(dict->Fields->RemoveField(0));
}

TEST(IndexListener, FollowsFileRenumberingAndRefusesRemoval) {
  auto dict = MakeTable(3);
  TnxIndexDescriptor& index = dict->Indices->AddIndex("OnTwo", 2, 0, "");
  EXPECT_EQ(index.GetFileDescriptor(), &dict->Files->File(2));

  auto [code, text] = CaughtError([&] {
    // The test plays the part of the file list and sends the notices itself; no file is really
    // removed. The arguments are the phase, the old number and the new number, with -1 for none.
    dict->Files->NotifyFileListeners(nxPhaseBeforeRemove, 2, -1);
  });
  EXPECT_EQ(code, nxeObjectInUse);
  EXPECT_EQ(text, "Cannot remove file 2 because it is still referenced by an index");
  // The index is on file 2, so it does not object to losing file 1. The notice after the change
  // then moves it from 2 to 1.
  dict->Files->NotifyFileListeners(nxPhaseBeforeRemove, 1, -1);
  dict->Files->NotifyFileListeners(nxPhaseAfterChange, 1, -1);
  EXPECT_EQ(index.FileNumber(), 1);
}

// ---------------------------------------------------------------- indices

TEST(Indices, AddIndexRefusals) {
  auto dict = MakeTable(2);
  TnxMainIndicesDescriptor& indices = *dict->Indices;
  indices.AddIndex("ByName", 1, nxIndexDuplicates, "by name");

  // Names are compared without regard to case, and the message quotes the name as the caller wrote
  // it.
  auto [code, text] = CaughtError([&] { indices.AddIndex("BYNAME", 0, 0, ""); });
  EXPECT_EQ(code, DBIERR_INDEXEXISTS);
  EXPECT_EQ(text, "Duplicated index name: BYNAME");
  EXPECT_EQ(CaughtError([&] { indices.AddIndex("", 0, 0, ""); }).first, DBIERR_INVALIDINDEXNAME);
  EXPECT_EQ(CaughtError([&] { indices.AddIndex("Name ", 0, 0, ""); }).first,
            DBIERR_INVALIDINDEXNAME);
  // The table has two files, so 1 is the highest valid number. The tie assigns to the variables
  // bound above instead of declaring new ones.
  std::tie(code, text) = CaughtError([&] { indices.AddIndex("Far", 2, 0, ""); });
  EXPECT_EQ(code, DBIERR_INVALIDDESCNUM);
  EXPECT_EQ(text, "Invalid file number: 2");
  EXPECT_EQ(CaughtError([&] { indices.AddIndex("Mode", 0, 3, ""); }).first, DBIERR_INVALIDDESC);
  // None of the refused calls left an index behind.
  EXPECT_EQ(indices.IndexCount(), 1);

  TnxIndexDescriptor& flagged = indices.AddIndexByFlag("Flag", 0, false, "");
  EXPECT_EQ(flagged.DuplicatesMode(), nxIndexUnique);
  EXPECT_EQ(indices.AddIndexByFlag("Dups", 0, true, "").DuplicatesMode(), nxIndexDuplicates);
  // ByName is 0 and Flag is 1, so Dups is 2. Lookup by name ignores case, as the duplicate check
  // does.
  EXPECT_EQ(indices.GetIndexNumberByName("dups"), 2);
  EXPECT_EQ(indices.GetIndexByName("flag"), &flagged);
  EXPECT_EQ(indices.GetIndexByName("none"), nullptr);
  EXPECT_EQ(flagged.IndexEngine(), "nx1xDefault");

  dict->ReadOnly = true;
  EXPECT_EQ(CaughtError([&] { indices.AddIndex("Late", 0, 0, ""); }).first,
            nxeDictionaryReadOnly);
  EXPECT_EQ(CaughtError([&] { indices.RemoveIndex(0); }).first, nxeDictionaryReadOnly);
}

TEST(Indices, DefaultIndexFollowsAddsAndRemovals) {
  auto dict = MakeTable();
  TnxMainIndicesDescriptor& indices = *dict->Indices;
  TNumberProbe probe(dict.get());
  ASSERT_TRUE(probe.RegisterIndexListener());
  EXPECT_EQ(indices.DefaultIndex(), -1);

  indices.AddIndex("A", 0, 0, "");
  EXPECT_EQ(indices.DefaultIndex(), 0);
  indices.AddIndex("B", 0, 0, "");
  indices.AddIndex("C", 0, 0, "");
  // The default follows its index, not its number: C is at 2, and removing A brings both C and the
  // default to 1.
  indices.SetDefaultIndex(2);
  indices.RemoveIndex(0);
  EXPECT_EQ(indices.DefaultIndex(), 1);
  EXPECT_EQ(indices.Index(1).Name(), "C");
  EXPECT_EQ(indices.Index(1).IndexNumber(), 1);
  // Each entry is phase, old number, new number. An addition is heard once, as {0, -1, n}. A
  // removal is heard twice, as {1, n, -1} before it and {0, n, -1} after it. Setting the default
  // index is not heard.
  EXPECT_EQ(probe.Heard, (std::vector<std::vector<int32_t>>{
                             {0, -1, 0}, {0, -1, 1}, {0, -1, 2}, {1, 0, -1}, {0, 0, -1}}));

  auto [code, text] = CaughtError([&] { indices.SetDefaultIndex(2); });
  EXPECT_EQ(code, DBIERR_INVALIDDESCNUM);
  EXPECT_EQ(text, "Invalid default index number: 2");
  // A negative number is taken as 0 while there are indices, whereas a number past the end is
  // refused.
  indices.SetDefaultIndex(-5);
  EXPECT_EQ(indices.DefaultIndex(), 0);

  indices.RemoveIndexByName("c");
  // The name is already gone, and removing an unknown name does nothing.
  indices.RemoveIndexByName("c");
  indices.RemoveIndex(0);
  EXPECT_EQ(indices.IndexCount(), 0);
  EXPECT_EQ(indices.DefaultIndex(), -1);
  // Without indices the default stays at -1 and the number is not even refused, unlike the 2
  // above. The next index added becomes the default.
  indices.SetDefaultIndex(3);
  EXPECT_EQ(indices.DefaultIndex(), -1);
  indices.AddIndex("D", 0, 0, "");
  EXPECT_EQ(indices.DefaultIndex(), 0);

  probe.Heard.clear();
  indices.AddIndex("E", 0, 0, "");
  indices.SetIndicesEngine("Other");
  // Clear removes from the last index to the first, so E at 1 is heard before D at 0 and no
  // remaining index has to be renumbered on the way. The call also puts the engine name back to
  // its default.
  indices.Clear(true);
  EXPECT_EQ(probe.Heard, (std::vector<std::vector<int32_t>>{
                             {0, -1, 1}, {1, 1, -1}, {1, 0, -1}, {0, 1, -1}, {0, 0, -1}}));
  EXPECT_EQ(indices.DefaultIndex(), -1);
  EXPECT_EQ(indices.IndicesEngine(), "nx1xDefault");
}

TEST(Indices, ATakenIndexGoesBackWhereItWas) {
  auto dict = MakeTable();
  TnxMainIndicesDescriptor& indices = *dict->Indices;
  for (const char* name : {"A", "B", "C"}) indices.AddIndex(name, 0, 0, "");
  TNumberProbe probe(dict.get());
  ASSERT_TRUE(probe.RegisterIndexListener());
  std::unique_ptr<TnxIndexDescriptor> b = indices.TakeIndex(1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(indices.Index(1).Name(), "C");
  // A number out of range gives null here instead of an error.
  EXPECT_EQ(indices.TakeIndex(5), nullptr);
  indices.RestoreIndex(1, std::move(b));
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(indices.Index(i).Name(), std::string(1, char('A' + i)));
    EXPECT_EQ(indices.Index(i).IndexNumber(), i);
  }
  // Listeners hear a removal of 1 and an insertion at 1.
  EXPECT_EQ(probe.Heard,
            (std::vector<std::vector<int32_t>>{{1, 1, -1}, {0, 1, -1}, {0, -1, 1}}));
  // Only an index of this descriptor, only within its bounds.
  auto other = MakeTable();
  other->Indices->AddIndex("X", 0, 0, "");
  // The index belongs to another dictionary's descriptor, so it is refused although position 0
  // exists.
  auto foreign = other->Indices->TakeIndex(0);
  EXPECT_EQ(CaughtError([&] { indices.RestoreIndex(0, std::move(foreign)); }).first,
            DBIERR_INVALIDDESCNUM);
  // With C taken out two indices remain, so 2 would be the last position to restore to and 3 is
  // out of bounds.
  auto c = indices.TakeIndex(2);
  EXPECT_EQ(CaughtError([&] { indices.RestoreIndex(3, std::move(c)); }).first,
            DBIERR_INVALIDDESCNUM);
}

TEST(Indices, Validation) {
  auto dict = MakeTable(2);
  TnxMainIndicesDescriptor& indices = *dict->Indices;
  auto [code, text] = CaughtError([&] { indices.Validate(); });
  EXPECT_EQ(code, DBIERR_INVALIDINDEXSTRUCT);
  EXPECT_EQ(text, "IndicesDescriptor requires a minimum of one index");

  TnxIndexDescriptor& index = indices.AddIndex("Comp", 1, 0, "");
  std::tie(code, text) = CaughtError([&] { indices.Validate(); });
  EXPECT_EQ(code, DBIERR_INVALIDDESC);
  EXPECT_EQ(text, "Composite key requires a minimum of one field");

  // AddKeyField accepts a number the table does not have; its fields end at 5. The error only
  // surfaces in Validate and IsValidForTable.
  TnxKeyFieldDescriptor& keyField = CompKey(index).AddKeyField(7);
  std::tie(code, text) = CaughtError([&] { indices.Validate(); });
  EXPECT_EQ(code, DBIERR_INVALIDDESCNUM);
  EXPECT_EQ(text, "Invalid field number: 7");
  EXPECT_FALSE(index.IsValidForTable(*dict));
  CompKey(index).ClearKeyFields();
  (void)keyField;

  CompKey(index).AddKeyField(1);
  EXPECT_NO_THROW(indices.Validate());
  EXPECT_TRUE(index.IsValidForTable(*dict));

  TnxIndexDescriptor& noNull =
      indices.AddIndex("NoNull", 0, 0, "", &TnxNoNullCompKeyDescriptor::ClassInfo());
  // Must is a required field, which is what a no-null key demands. Name is optional and makes the
  // same key invalid.
  CompKey(noNull).AddKeyField(5);
  EXPECT_NO_THROW(indices.Validate());
  CompKey(noNull).AddKeyField(1);
  std::tie(code, text) = CaughtError([&] { indices.Validate(); });
  EXPECT_EQ(code, DBIERR_INVALIDDESC);
  EXPECT_EQ(text, "Field \"Name\" is not marked as required");
  // Takes the invalid NoNull index out again, so that only the count can fail below.
  indices.RemoveIndex(1);

  // With Comp still there this makes 257 indices. Reference keys need no key fields, so these
  // indices have nothing else wrong with them.
  for (int i = 0; i < 256; ++i) {
    TnxIndexDescriptor& more =
        indices.AddIndex("I" + std::to_string(i), 0, 0, "", &TnxRefKeyDescriptor::ClassInfo());
    (void)more;
  }
  EXPECT_EQ(CaughtError([&] { indices.Validate(); }).first, DBIERR_TOOMANYINDEXES);
}

// ----------------------------------------------------------------- stream

// The block of index "ByName" on file 0, description "by name", with one
// descending, case-blind text key field on field 1.
TBytesBuilder IndexBlock(const TnxIndexDescriptor& index, int32_t version, bool mode) {
  // The index must have a composite key with at least one key field. Item IDs are read from the
  // live objects because the dictionary assigns them, while everything else is spelled out.
  const auto& key = static_cast<const TnxCompKeyDescriptor&>(index.KeyDescriptor());
  TBytesBuilder b;
  b.Item(nxDictionaryTargetCurrent, index.ItemID()).Int(version).Str("nx1xDefault").Str("by name");
  // Version 1 holds the duplicates mode as a Boolean. For another version the Integer 1 is written
  // and the mode argument is ignored.
  if (version == 1)
    b.Bool(mode);
  else
    b.Int(1);
  b.Item(nxDictionaryTargetCurrent, key.ItemID()).Ident("BKD").Int(1).Bool(false);
  // The class name stands ahead of the key field's own block, so that a reader can create the
  // right class before it reads the block.
  b.Int(1).Int(1).Str("TnxTextKeyFieldDescriptor").Int(1);
  b.Item(nxDictionaryTargetCurrent, key.GetKeyField(0).ItemID()).Int(2).Str("").Str("").Bool(false);
  // The null behaviour is stored by name, not by number.
  b.Int(1).Bool(false).Int(0).Int(0).Str("nbBottom");
  b.Int(1).Bool(true);
  return b;
}

TnxIndexDescriptor& AddByName(TTableDictionary& dict, uint8_t mode) {
  TnxIndexDescriptor& index = dict.Indices->AddIndex("ByName", 0, mode, "by name");
  auto& keyField = static_cast<TnxTextKeyFieldDescriptor&>(
      CompKey(index).AddKeyField(1, &TnxTextKeyFieldDescriptor::ClassInfo()));
  // These three settings show up in IndexBlock as the Boolean false, the closing Boolean true and
  // the name nbBottom.
  keyField.SetAscending(false);
  keyField.SetIgnoreCase(true);
  keyField.SetNullBehaviour(nbBottom);
  return index;
}

TEST(IndexStream, GoldenBytesAndRoundTrip) {
  auto dict = MakeTable();
  TnxIndexDescriptor& index = AddByName(*dict, nxIndexDuplicates);
  const TBytes bytes = WriteBlock(index, nxDictionaryTargetCurrent);
  EXPECT_EQ(bytes, IndexBlock(index, 1, true).Bytes);

  TBytesBuilder indices;
  indices.Item(nxDictionaryTargetCurrent, dict->Indices->ItemID()).Int(1).Str("nx1xDefault").Int(1);
  // Both class names and the index name precede the block of the index, which does not contain
  // them itself.
  indices.Str("TnxIndexDescriptor").Str("TnxCompKeyDescriptor").Str("ByName").Int(0);
  indices.Raw({}).Bytes.insert(indices.Bytes.end(), bytes.begin(), bytes.end());
  indices.Int(1).Int(0);
  const TBytes all = WriteBlock(*dict->Indices, nxDictionaryTargetCurrent);
  EXPECT_EQ(all, indices.Bytes);

  auto copy = MakeTable();
  // Reading replaces what the descriptor held, so this index must be gone afterwards.
  copy->Indices->AddIndex("Stale", 0, 0, "");
  ReadBlock(*copy->Indices, all);
  EXPECT_TRUE(copy->Indices->IsEqual(*dict->Indices));
  ASSERT_EQ(copy->Indices->IndexCount(), 1);
  const TnxIndexDescriptor& read = copy->Indices->Index(0);
  // Reading a block takes over the item ID written in it. AddIndexFrom, tested further down, gives
  // new IDs instead.
  EXPECT_EQ(read.ItemID(), index.ItemID());
  EXPECT_EQ(read.Description(), "by name");
  EXPECT_EQ(read.DuplicatesMode(), nxIndexDuplicates);
  const auto& keyField =
      static_cast<const TnxTextKeyFieldDescriptor&>(CompKey(copy->Indices->Index(0)).GetKeyField(0));
  EXPECT_TRUE(keyField.Is<TnxTextKeyFieldDescriptor>());
  EXPECT_TRUE(keyField.IgnoreCase());
  EXPECT_FALSE(keyField.Ascending());
  EXPECT_EQ(keyField.NullBehaviour(), nbBottom);
  EXPECT_EQ(copy->Indices->DefaultIndex(), 0);
  EXPECT_EQ(WriteBlock(*copy->Indices, nxDictionaryTargetCurrent), all);

  EXPECT_EQ(CaughtError([&] { WriteBlock(*dict->Indices, nxDictionaryTargetCurrentLayout - 1); })
                .first,
            DBIERR_SERVERVERSION);
}

TEST(IndexStream, DuplicatesModeVersions) {
  auto dict = MakeTable();
  // This mode has no Boolean form, so it needs the version 2 block, and a target just before that
  // version is refused instead of losing the mode.
  TnxIndexDescriptor& index = AddByName(*dict, nxIndexUniqueUnlessNull);
  EXPECT_EQ(CaughtError([&] { WriteBlock(index, nxDictionaryTargetDuplicatesMode1 - 1); }).first,
            DBIERR_SERVERVERSION);
  const TBytes bytes = WriteBlock(index, nxDictionaryTargetDuplicatesMode1);
  EXPECT_EQ(bytes, IndexBlock(index, 2, false).Bytes);

  // Version 1: True is mode 2, False mode 0.
  for (const bool flag : {true, false}) {
    auto other = MakeTable();
    // The target starts with the third mode, so that either result proves the Boolean was read.
    TnxIndexDescriptor& target = AddByName(*other, nxIndexUniqueUnlessNull);
    ReadBlock(target, IndexBlock(index, 1, flag).Bytes);
    EXPECT_EQ(target.DuplicatesMode(), flag ? nxIndexDuplicates : nxIndexUnique);
  }

  TBytes badMode = IndexBlock(index, 2, false).Bytes;
  auto other = MakeTable();
  TnxIndexDescriptor& target = AddByName(*other, 0);
  // The Integer 1 after the description is the mode: make it 7.
  TBytesBuilder head;
  // Repeats the bytes up to the mode, so its size is the offset of that Integer. One more byte
  // skips the type marker and lands on the value.
  head.Item(nxDictionaryTargetCurrent, index.ItemID()).Int(2).Str("nx1xDefault").Str("by name");
  badMode[head.Bytes.size() + 1] = 7;
  EXPECT_EQ(CaughtError([&] { ReadBlock(target, badMode); }).first, nxeIncompatibleStream);
}

TEST(IndexStream, UnknownClassesNameTheirFamilies) {
  auto dict = MakeTable();
  struct TCase {
    const char* IndexClass;
    const char* KeyClass;
    const char* Text;
  };
  const TCase cases[] = {
      {"TnxOddIndex", "TnxCompKeyDescriptor", "IndexDescriptor class is not supported: TnxOddIndex"},
      {"TnxIndexDescriptor", "TnxOddKey", "KeyDescriptor class is not supported: TnxOddKey"},
  };
  for (const TCase& c : cases) {
    TBytesBuilder b;
    // The block ends after the file number, because reading fails at the class names and never
    // gets to an index block.
    b.Item(nxDictionaryTargetCurrent).Int(1).Str("nx1xDefault").Int(1).Str(c.IndexClass);
    b.Str(c.KeyClass).Str("X").Int(0);
    auto [code, text] = CaughtError([&] { ReadBlock(*dict->Indices, b.Bytes); });
    EXPECT_EQ(code, nxeUnsupportedDescriptor);
    EXPECT_EQ(text, c.Text);
  }
}

TEST(KeyFieldStream, OlderTargets) {
  auto dict = MakeTable();
  TnxCompKeyDescriptor& comp = CompKey(dict->Indices->AddIndex("Comp", 0, 0, ""));
  TnxKeyFieldDescriptor& plain = comp.AddKeyField(1);
  // A plain key field's old block has no place for length overrides or a locale. Each one is set
  // alone and makes the write fail, and with both gone the short version 1 block is written.
  plain.SetOverrideLengthChars(4);
  EXPECT_EQ(CaughtError([&] { WriteBlock(plain, 19999); }).first, DBIERR_SERVERVERSION);
  plain.SetOverrideLengthChars(0);
  plain.CreateLocaleDescriptor().SetLocale(1033);
  EXPECT_EQ(CaughtError([&] { WriteBlock(plain, 19999); }).first, DBIERR_SERVERVERSION);
  plain.RemoveLocaleDescriptor();

  TBytesBuilder older;
  older.Item(19999).Int(1).Str("").Str("").Bool(true);
  EXPECT_EQ(WriteBlock(plain, 19999), older.Bytes);

  // A key with a filter cannot be written for an older target.
  comp.SetFilter(std::make_unique<TnxSqlFilterDescriptor>(u"Id > 3"));
  EXPECT_EQ(CaughtError([&] { WriteBlock(comp, 19999); }).first, DBIERR_SERVERVERSION);
}

TEST(KeyFieldStream, ExtendedTextKeepsItsLocaleForOlderTargets) {
  auto dict = MakeTable();
  TnxCompKeyDescriptor& comp = CompKey(dict->Indices->AddIndex("Comp", 0, 0, ""));
  auto& ext = comp.AddKeyField(1, &TnxExtTextKeyFieldDescriptor::ClassInfo());

  // Without a locale: id 0 and five false options, which read back as no
  // locale.
  TBytesBuilder noLocale;
  noLocale.Item(19999).Int(1).Str("").Str("").Bool(true).Int(1).Bool(false);
  noLocale.Int(1).Int(0).Bool(false).Bool(false).Bool(false).Bool(false).Bool(false);
  const TBytes written = WriteBlock(ext, 19999);
  EXPECT_EQ(written, noLocale.Bytes);
  // Gives the key field a locale beforehand, to show that reading a block without one removes it.
  ext.CreateLocaleDescriptor();
  ReadBlock(ext, written);
  EXPECT_EQ(ext.OwnLocaleDescriptor(), nullptr);
  EXPECT_EQ(WriteBlock(ext, 19999), written);

  TnxLocaleDescriptor& locale = ext.CreateLocaleDescriptor();
  locale.SetLocale(1033);
  // Of the five options IgnoreNonSpace is the second and StringSort the fifth, which gives false,
  // true, false, false, true after the locale number.
  locale.SetIgnoreNonSpace(true);
  locale.SetStringSort(true);
  const TBytes withLocale = WriteBlock(ext, 19999);
  TBytesBuilder expected;
  expected.Item(19999).Int(1).Str("").Str("").Bool(true).Int(1).Bool(false);
  expected.Int(1).Int(1033).Bool(false).Bool(true).Bool(false).Bool(false).Bool(true);
  EXPECT_EQ(withLocale, expected.Bytes);

  auto& copy = comp.AddKeyField(1, &TnxExtTextKeyFieldDescriptor::ClassInfo());
  ReadBlock(copy, withLocale);
  ASSERT_NE(copy.OwnLocaleDescriptor(), nullptr);
  EXPECT_EQ(copy.OwnLocaleDescriptor()->GetLocale(), 1033u);
  EXPECT_TRUE(copy.OwnLocaleDescriptor()->IgnoreNonSpace());
  EXPECT_TRUE(copy.OwnLocaleDescriptor()->StringSort());
  EXPECT_FALSE(copy.OwnLocaleDescriptor()->IgnoreWidth());

  // The older block has room for the locale number and its options but not for this setting, so
  // writing is refused.
  locale.SetOverrideStorageCodePage(1252);
  EXPECT_EQ(CaughtError([&] { WriteBlock(ext, 19999); }).first, DBIERR_SERVERVERSION);

  // The current block carries the locale twice and reads back equal.
  auto& current = comp.AddKeyField(1, &TnxExtTextKeyFieldDescriptor::ClassInfo());
  ReadBlock(current, WriteBlock(ext, nxDictionaryTargetCurrent));
  EXPECT_TRUE(current.IsEqual(ext));
}

TEST(KeyFieldStream, UnknownNullBehaviourIsRefused) {
  auto dict = MakeTable();
  TnxKeyFieldDescriptor& keyField =
      CompKey(dict->Indices->AddIndex("Comp", 0, 0, "")).AddKeyField(1);
  TBytesBuilder b;
  b.Item(nxDictionaryTargetCurrent).Int(2).Str("").Str("").Bool(true).Int(1).Bool(false);
  b.Int(0).Int(0).Str("nbMiddle");
  EXPECT_EQ(CaughtError([&] { ReadBlock(keyField, b.Bytes); }).first, nxeIncompatibleStream);
}

TEST(KeyStream, FilterTravelsWithTheKey) {
  struct TFilterClasses {
    TFilterClasses() { nxRegisterFilterClasses(); }
    ~TFilterClasses() { nxUnregisterFilterClasses(); }
  } registered;
  // The guard above is declared before the dictionaries, so it is destroyed after them and the
  // filter classes stay registered as long as a filter exists.
  auto dict = MakeTable();
  TnxIndexDescriptor& index = AddByName(*dict, 0);
  CompKey(index).SetFilter(std::make_unique<TnxSqlFilterDescriptor>(u"Name <> 'x'"));
  const TBytes bytes = WriteBlock(index, nxDictionaryTargetCurrent);

  auto other = MakeTable();
  TnxIndexDescriptor& target = AddByName(*other, 0);
  ReadBlock(target, bytes);
  const auto* filter = dynamic_cast<const TnxSqlFilterDescriptor*>(CompKey(target).Filter());
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->Expression(), u"Name <> 'x'");

  // A filter size beyond the block is refused before anything is read.
  TBytes broken = bytes;
  TBytesBuilder head;
  // Rebuilds everything up to the size of the filter; the closing true says that a filter follows.
  // The assertion makes sure a one-byte Integer stands there, so that the next byte is its value
  // and can be overwritten.
  head.Item(nxDictionaryTargetCurrent, index.ItemID()).Int(1).Str("nx1xDefault").Str("by name");
  head.Bool(false).Item(nxDictionaryTargetCurrent, index.KeyDescriptor().ItemID()).Ident("BKD");
  head.Int(1).Bool(true);
  ASSERT_EQ(broken[head.Bytes.size()], vaInt8);
  broken[head.Bytes.size() + 1] = 120;
  EXPECT_EQ(CaughtError([&] { ReadBlock(target, broken); }).first, nxeIncompatibleStream);
}

// --------------------------------------------------------------- copying

// A key whose block cannot be read.
class TUnreadableKey : public TnxCompKeyDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TUnreadableKey, EnxCompKeyDescriptorException)

public:
  explicit TUnreadableKey(TnxDictionaryItem* owner) : TnxCompKeyDescriptor(owner) {}
  // Only reading is overridden. Writing works as in the base class, so a copy of such an index
  // gets as far as reading the block and fails there.
  void ReadFromReader(TnxReader&) override { RaiseCode(nxeIncompatibleStream); }
};
NX_DEFINE_ITEM_CLASS(TUnreadableKey, TnxCompKeyDescriptor, "TUnreadableKey", nullptr)

TEST(AddIndexFrom, CopiesAnIndexOfAnotherDictionaryAndLeavesTheSource) {
  auto source = MakeTable();
  // Starts the source's IDs high, so that IDs below 100 in the copy can only come from the target
  // dictionary.
  source->Counter = 500;
  TnxIndexDescriptor& original = AddByName(*source, nxIndexDuplicates);
  const uint32_t sourceId = original.ItemID();
  const TBytes sourceBytes = WriteBlock(original, nxDictionaryTargetCurrent);

  auto dict = MakeTable();
  dict->Indices->AddIndex("First", 0, 0, "");
  TnxIndexDescriptor& copy = dict->Indices->AddIndexFrom(original);

  EXPECT_EQ(original.ItemID(), sourceId);
  EXPECT_EQ(WriteBlock(original, nxDictionaryTargetCurrent), sourceBytes);
  // Equality leaves out item IDs and index numbers: the copy is number 1 here, the original number
  // 0 in its own dictionary.
  EXPECT_TRUE(copy.IsEqual(original));
  EXPECT_EQ(copy.IndexNumber(), 1);
  // The copy and its key fields carry IDs of this dictionary.
  EXPECT_LT(copy.ItemID(), 100u);
  EXPECT_LT(CompKey(copy).GetKeyField(0).ItemID(), 100u);
  EXPECT_NE(CompKey(copy).GetKeyField(0).ItemID(), copy.ItemID());

  TnxIndexDescriptor& unreadable =
      source->Indices->AddIndex("Broken", 0, 0, "", &TUnreadableKey::ClassInfo());
  TNumberProbe probe(dict.get());
  ASSERT_TRUE(probe.RegisterIndexListener());
  EXPECT_EQ(CaughtError([&] { dict->Indices->AddIndexFrom(unreadable); }).first,
            nxeIncompatibleStream);
  EXPECT_EQ(dict->Indices->IndexCount(), 2);
  EXPECT_EQ(dict->Indices->GetIndexByName("Broken"), nullptr);
  // The new index is added before its block is read. When reading fails it is removed again, so
  // listeners hear an addition at 2 followed by both notices of its removal.
  EXPECT_EQ(probe.Heard, (std::vector<std::vector<int32_t>>{{0, -1, 2}, {1, 2, -1}, {0, 2, -1}}));
}

TEST(IndexDescriptor, DetachedAndEquality) {
  auto detached =
      TnxIndexDescriptor::CreateDetached(4, &TnxRefKeyDescriptor::ClassInfo(), 1, "Loose");
  EXPECT_EQ(detached->IndexNumber(), 4);
  EXPECT_EQ(detached->FileNumber(), 1);
  // A detached index keeps the file number it was given, but without a dictionary there is no file
  // to find.
  EXPECT_EQ(detached->GetFileDescriptor(), nullptr);
  EXPECT_TRUE(detached->KeyDescriptor().Is<TnxRefKeyDescriptor>());
  EXPECT_EQ(CaughtError([] { TnxIndexDescriptor::CreateDetached(0, nullptr, 0, ""); }).first,
            DBIERR_INVALIDINDEXNAME);

  auto a = MakeTable();
  auto b = MakeTable();
  TnxIndexDescriptor& ia = AddByName(*a, 0);
  TnxIndexDescriptor& ib = AddByName(*b, 0);
  EXPECT_TRUE(ia.IsEqual(ib));
  // Engine names are compared without regard to case. The description below is compared exactly,
  // so a change of capitals alone makes the indices differ.
  ib.SetIndexEngine("NX1XDEFAULT");
  EXPECT_TRUE(ia.IsEqual(ib));
  static_cast<TnxTextKeyFieldDescriptor&>(CompKey(ib).GetKeyField(0)).SetIgnoreCase(false);
  EXPECT_FALSE(ia.IsEqual(ib));
  // Undoes the previous change, so that the description is the only difference left.
  static_cast<TnxTextKeyFieldDescriptor&>(CompKey(ib).GetKeyField(0)).SetIgnoreCase(true);
  ib.SetDescription("By Name");
  EXPECT_FALSE(ia.IsEqual(ib));
}

}  // namespace
}  // namespace nx::test
