/*
 * Checks the full-text part of a data dictionary: which indexes may locate records, how names,
 * hubs and entries behave, what validation creates or refuses, and the exact bytes of the stream
 * format. A test usually starts from a fresh TFulltextTable, builds a tree below its "Fulltext"
 * descriptor (a full-text index with hubs for extractors, filters and token indexes), and then
 * changes, validates or streams it. Refusals are read through CaughtError as a code and a message,
 * often followed by a check that nothing was changed. The stream tests write blocks with
 * WriteBlock, compare them with bytes put together by TBytesBuilder, and read them into a second
 * table of the same layout. Field and index numbers are positions, so the order in which the
 * fixture adds things matters to the numbers in the tests.
 */
#include "nxsdDataDictionaryFulltext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "IcuCollation.h"
#include "TableTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The initializer does the work: it registers the table environment while the program's statics
// are set up. The pointer is kept only to give that call a place to run.
const auto* const kDataDictionaryFulltextEnvironment = nxtest::AddUnitEnvironment<TTableEnvironment>(__FILE__);

// Target version for blocks written in the current format; tests of older engines pass their
// number instead.
constexpr int32_t kFulltextCurrent = nxDictionaryTargetCurrent;

// Fields Id (AutoInc), Num (Word32), Body (ShortString), Qty (Int32); the
// sequential access index (0) and ById, unique on Id (1); an empty
// "Fulltext" descriptor.
struct TFulltextTable {
  // Field numbers follow the order of the AddField calls: Id 0, Num 1, Body 2, Qty 3. The tests
  // use these numbers directly, so a field put in between would shift their meaning. The full-text
  // descriptor comes last, when an index usable as location index already exists.
  TFulltextTable() : Dictionary(TnxDataDictionary::Create()) {
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    fields.AddField("Id", "", nxtAutoInc, 0, 0, false);
    fields.AddField("Num", "", nxtWord32, 0, 0, true);
    fields.AddField("Body", "", nxtShortString, 50, 0, false);
    fields.AddField("Qty", "", nxtInt32, 0, 0, false);
    // Becomes index 1, as index 0 is the sequential one. Its single AutoInc key field makes it
    // usable as a location index.
    AddKeyIndex("ById", nxIndexUnique, {0});
    Fulltext = static_cast<TnxFulltextDescriptor*>(
        &Dictionary->CustomDescsDescriptor().AddCustomDescriptor(
            "Fulltext", &TnxFulltextDescriptor::ClassInfo()));
  }

  TnxMainIndicesDescriptor& Indices() const { return *Dictionary->IndicesDescriptor(); }
  // Adds an index over the given fields, in key order, and returns it. The new index takes the
  // next free number, so the first one a test adds is 2.
  TnxIndexDescriptor& AddKeyIndex(std::string_view name, uint8_t mode,
                                  std::initializer_list<int32_t> fieldNumbers,
                                  const TnxItemClass* keyClass = nullptr) {
    TnxIndexDescriptor& index = Indices().AddIndex(name, 0, mode, "", keyClass);
    // The cast is unchecked: a keyClass passed in must be a composite key class, and null must
    // lead to one by default.
    auto& key = static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor());
    for (int32_t field : fieldNumbers) key.AddKeyField(field);
    return index;
  }
  // A token index Words in the full-text index Body, with its indexes in
  // "Fulltext$Indices" (the reverse one too when asked).
  TnxBitArrayTokenIndexDescriptor& AddWords(bool reverse) {
    // Adding "Body" a second time would be refused as a duplicate name, so AddWords can be called
    // once per table, and not after a test has added its own "Body".
    TnxFulltextIndexDescriptor& body = Fulltext->AddFulltextIndex("Body");
    auto& words = static_cast<TnxBitArrayTokenIndexDescriptor&>(
        body.TokenIndexHub().AddTokenIndex("Words"));
    TnxBaseIndicesDescriptor& tokens = Fulltext->CreateIndicesDescriptor();
    // The name has to be the one the token index builds for itself, the full-text index name and
    // its own joined by "$". That name is the only link between the two; another spelling would
    // leave the token index without its index.
    tokens.AddIndex("Body$Words", 0, nxIndexDuplicates, "",
                    &TnxBitArrayTokenKeyDescriptor::ClassInfo());
    if (reverse)
      tokens.AddIndex("Body$Words$Reverse", 0, nxIndexDuplicates, "",
                      &TnxBitArrayTokenKeyDescriptor::ClassInfo());
    // Nothing is validated yet: storage handler and blob descriptor are still absent, which lets
    // tests look at the state before and after Validate.
    return words;
  }

  std::unique_ptr<TnxDataDictionary> Dictionary;
  // Not owned: it points into the tree held by Dictionary and is dead once the custom descriptor
  // is removed.
  TnxFulltextDescriptor* Fulltext;
};

// The key of a token index for reading its settings. The index must exist and have a bit array
// token key, since neither is checked here.
TnxBitArrayTokenKeyDescriptor& BitArrayKey(TnxIndexDescriptor* index) {
  return static_cast<TnxBitArrayTokenKeyDescriptor&>(index->KeyDescriptor());
}

// ---------------------------------------------------------- location index

TEST(FulltextLocationIndex, UsableIndexesNumberRecordsByOneWord32OrAutoIncField) {
  // One candidate for a location index. Fields holds field numbers of the fixture, and a null
  // KeyClass takes the default key class. What names the case when a check fails.
  struct TCase {
    const char* What;
    uint8_t Mode;
    std::vector<int32_t> Fields;
    const TnxItemClass* KeyClass;
    bool Valid;
  };
  // The first four are accepted; the others each break one condition: uniqueness, the field type,
  // or exactly one key field. An AutoInc field is as good as a Word32 one, while Int32 is refused
  // although it is an integer too.
  const TCase cases[] = {
      {"unique AutoInc", nxIndexUnique, {0}, nullptr, true},
      {"unique Word32", nxIndexUnique, {1}, nullptr, true},
      {"unique unless null", nxIndexUniqueUnlessNull, {1}, nullptr, true},
      {"no-null key", nxIndexUnique, {1}, &TnxNoNullCompKeyDescriptor::ClassInfo(), true},
      {"duplicates", nxIndexDuplicates, {1}, nullptr, false},
      {"Int32", nxIndexUnique, {3}, nullptr, false},
      {"string", nxIndexUnique, {2}, nullptr, false},
      {"two fields", nxIndexUnique, {1, 3}, nullptr, false},
      {"no fields", nxIndexUnique, {}, nullptr, false},
  };
  for (const TCase& c : cases) {
    // A new table for each case, so the probe is index 2 each time and no earlier probe is in the
    // way.
    TFulltextTable t;
    TnxIndexDescriptor& index = t.Indices().AddIndex("Probe", 0, c.Mode, "", c.KeyClass);
    for (int32_t field : c.Fields)
      static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor()).AddKeyField(field);
    // The location index is given as 1 (ById), so that creation succeeds even when the probe is
    // unusable. The probe is then only asked about, not used.
    TnxFulltextIndexDescriptor& fulltext = t.Fulltext->AddFulltextIndex("Body", nullptr, 1);
    EXPECT_EQ(fulltext.IsValidLocationIndex(index.IndexNumber()), c.Valid) << c.What;
  }
  // A table without a probe has indexes 0 and 1 only, so 2 lies just past the end and -1 just
  // before the start. Both must answer false and not throw.
  TFulltextTable t;
  TnxFulltextIndexDescriptor& fulltext = t.Fulltext->AddFulltextIndex("Body", nullptr, 1);
  EXPECT_FALSE(fulltext.IsValidLocationIndex(0)) << "reference key";
  EXPECT_FALSE(fulltext.IsValidLocationIndex(-1));
  EXPECT_FALSE(fulltext.IsValidLocationIndex(2));
}

TEST(FulltextLocationIndex, DefaultIsTheDefaultIndexWhenUsableElseTheFirstUsable) {
  TFulltextTable t;
  t.AddKeyIndex("ByNum", nxIndexUnique, {1});  // 2
  // With no default index chosen, the search runs up from the start: 0 is unusable, 1 (ById) is
  // the first that fits.
  EXPECT_EQ(t.Fulltext->AddFulltextIndex("First").LocationIndexNumber(), 1);
  t.Indices().SetDefaultIndex(2);
  // Index 1 would still do, but the default index goes first when it is usable itself.
  EXPECT_EQ(t.Fulltext->AddFulltextIndex("Second").LocationIndexNumber(), 2);
}

TEST(FulltextLocationIndex, WithoutAUsableIndexCreationFails) {
  // Built by hand because the fixture already has ById, a usable index, and this test needs a
  // table without one.
  auto dictionary = TnxDataDictionary::Create();
  dictionary->FieldsDescriptor().AddField("Qty", "", nxtInt32, 0, 0, false);
  TnxIndexDescriptor& index =
      dictionary->IndicesDescriptor()->AddIndex("ByQty", 0, nxIndexUnique, "");
  // ByQty is unique with one field, so only the Int32 type keeps it from being a location index.
  static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor()).AddKeyField(0);
  auto& fulltext = static_cast<TnxFulltextDescriptor&>(
      dictionary->CustomDescsDescriptor().AddCustomDescriptor(
          "Fulltext", &TnxFulltextDescriptor::ClassInfo()));
  const auto [code, msg] = CaughtError([&] { fulltext.AddFulltextIndex(""); });
  EXPECT_EQ(code, DBIERR_INVALIDDESC);
  // When no index fits, the search ends with -1, and that number goes into the message. An
  // explicit number is reported as given, see the 1 below.
  EXPECT_EQ(msg, "Invalid location index (-1)");
  // The failed index must not stay behind in the list.
  EXPECT_EQ(fulltext.FulltextIndexCount(), 0);
  EXPECT_EQ(CaughtError([&] { fulltext.AddFulltextIndex("Body", nullptr, 1); }).second,
            "Invalid location index (1)");
}

TEST(FulltextLocationIndex, FollowsRenumberingAndRefusesTheRemovalOfItsIndex) {
  TFulltextTable t;
  t.AddKeyIndex("ByNum", nxIndexUnique, {1});  // 2
  // Two references with different numbers: the full-text index locates records by index 2 (ByNum),
  // its token index below uses index 1 (ById). Each must be kept up to date by itself.
  TnxFulltextIndexDescriptor& body = t.Fulltext->AddFulltextIndex("Body", nullptr, 2);
  auto& tokens = static_cast<TnxMainIndexTokenIndexDescriptor&>(
      body.TokenIndexHub().AddTokenIndex("Main", &TnxMainIndexTokenIndexDescriptor::ClassInfo()));
  tokens.SetMainIndexNumber(1);

  // Removal is refused by whoever refers to the index: first for the location index, then for the
  // main index of the token index. The message is the same for both apart from the index name.
  const auto [code, msg] = CaughtError([&] { t.Indices().RemoveIndex(2); });
  EXPECT_EQ(code, nxeObjectInUse);
  EXPECT_EQ(msg, "Cannot remove index ByNum because it is still referenced by a fulltext index");
  EXPECT_EQ(CaughtError([&] { t.Indices().RemoveIndex(1); }).second,
            "Cannot remove index ById because it is still referenced by a fulltext index");
  EXPECT_EQ(t.Indices().IndexCount(), 3);

  // Nobody refers to the sequential index, so it may go. Both numbers then drop by one, location 2
  // to 1 and main 1 to 0, and still mean the same indexes, as the check by name shows.
  t.Indices().RemoveIndex(0);  // an index before both
  EXPECT_EQ(body.LocationIndexNumber(), 1);
  EXPECT_EQ(tokens.MainIndexNumber(), 0);
  EXPECT_EQ(body.GetLocationIndex().Name(), "ByNum");

  // An index inserted at the location index's place moves it up.
  t.Indices().NotifyIndexListeners(nxPhaseAfterChange, -1, 1);
  // Only the notification is sent; no index is really added. An insertion at 1 moves numbers from
  // 1 upwards, so the location goes from 1 to 2 while the main index at 0 stays.
  EXPECT_EQ(body.LocationIndexNumber(), 2);
  EXPECT_EQ(tokens.MainIndexNumber(), 0);
}

// ------------------------------------------------------ full-text indexes

TEST(FulltextIndexes, NamesDefaultAndMustBeUnique) {
  TFulltextTable t;
  // An empty name is replaced by "Default" before the uniqueness check. That is why the second
  // empty name fails, and names are compared without regard to case.
  EXPECT_EQ(t.Fulltext->AddFulltextIndex("").Name(), "Default");
  EXPECT_EQ(CaughtError([&] { t.Fulltext->AddFulltextIndex(""); }).first, DBIERR_NAMENOTUNIQUE);
  EXPECT_EQ(CaughtError([&] { t.Fulltext->AddFulltextIndex("default"); }).first,
            DBIERR_NAMENOTUNIQUE);
  EXPECT_EQ(CaughtError([&] { t.Fulltext->AddFulltextIndex("Bo/dy"); }).first,
            DBIERR_INVALIDNAME);
  // The three refused additions left nothing behind.
  EXPECT_EQ(t.Fulltext->FulltextIndexCount(), 1);
  EXPECT_EQ(t.Fulltext->IndexOfFulltextIndex("DEFAULT"), 0);
}

TEST(FulltextLookup, FindAnswersTheDescriptorOrNothing) {
  TFulltextTable t;
  EXPECT_EQ(nxFindFulltextDescriptor(*t.Dictionary), t.Fulltext);
  auto empty = TnxDataDictionary::Create();
  EXPECT_EQ(nxFindFulltextDescriptor(*empty), nullptr);
  // The name matches without regard to case, but the descriptor is of the default class and not a
  // full-text one. The lookup then throws instead of answering null, so a wrong class is not
  // mistaken for a missing descriptor.
  empty->CustomDescsDescriptor().AddCustomDescriptor("FULLTEXT");
  EXPECT_THROW(nxFindFulltextDescriptor(*empty), EConvertError);
}

TEST(FulltextLookup, RelatedBlobAndTokenIndicesAnswerOnlyForTheirClass) {
  TFulltextTable t;
  TnxFulltextIndexDescriptor& body = t.Fulltext->AddFulltextIndex("Body");
  auto related = [&](const TnxItemClass& cls) {
    // Starts at a non-null item, so a null result shows that the call really cleared it. The call
    // returns true even then: it means the question was answered here, not that something was
    // found.
    TnxDictionaryItem* item = &body;
    EXPECT_TRUE(body.FindRelatedDescriptor(cls, item, &body)) << cls.ClassName();
    return item;
  };
  // Classes a stream may name in their places, but not the ones asked for.
  TnxBaseBlobDescriptor& blob =
      t.Fulltext->CreateBlobDescriptor(&TnxBaseBlobDescriptor::ClassInfo());
  t.Fulltext->CreateIndicesDescriptor(&TnxBaseIndicesDescriptor::ClassInfo());
  // Asked for the base class, the base blob is the answer. Asked for the heap class, the same blob
  // does not fit and the answer is null, which keeps callers from casting it to the wrong type.
  EXPECT_EQ(related(TnxBaseBlobDescriptor::ClassInfo()), &blob);
  EXPECT_EQ(related(TnxHeapBlobDescriptor::ClassInfo()), nullptr);
  EXPECT_EQ(related(TnxTokenIndicesDescriptor::ClassInfo()), nullptr);

  // Without a class argument the heap blob and the token indices are created, in place of the two
  // base objects above. From here on the narrower questions find something.
  TnxBaseBlobDescriptor& heapBlob = t.Fulltext->CreateBlobDescriptor();
  TnxBaseIndicesDescriptor& tokens = t.Fulltext->CreateIndicesDescriptor();
  EXPECT_EQ(related(TnxHeapBlobDescriptor::ClassInfo()), &heapBlob);
  EXPECT_EQ(related(TnxTokenIndicesDescriptor::ClassInfo()), &tokens);
}

// ------------------------------------------------------------------ hubs

TEST(FulltextHubs, EntriesAreNumberedByPositionAndRenumberedOnDelete) {
  TFulltextTable t;
  // A, B and C get the numbers 0, 1 and 2.
  TnxTokenFilterHubDescriptor& hub = t.Fulltext->AddFulltextIndex("Body").TokenFilterHub();
  for (const char* name : {"A", "B", "C"}) hub.AddTokenFilter(name);
  // The class of a filter added without naming one.
  EXPECT_EQ(&hub.GetTokenFilter(0).ClassType(),
            &TnxWideCharSeparatorTokenFilterDescriptor::ClassInfo());
  // Takes out A, so B moves to 0 and C to 1. The next two calls name positions that do not exist
  // and are ignored without an error.
  hub.DeleteTokenFilter(0);
  hub.DeleteTokenFilter(7);
  hub.DeleteTokenFilter(-1);
  ASSERT_EQ(hub.GetTokenFilterCount(), 2);
  EXPECT_EQ(hub.GetTokenFilterName(0), "B");
  EXPECT_EQ(hub.GetTokenFilter(0).Number(), 0);
  EXPECT_EQ(hub.GetTokenFilterName(1), "C");
  EXPECT_EQ(hub.GetTokenFilter(1).Number(), 1);
  // The next number is the count, here 2, and a filter without a name is called "Default".
  EXPECT_EQ(hub.AddTokenFilter().Number(), 2);
  EXPECT_EQ(hub.GetTokenFilterName(2), "Default");
  hub.ClearTokenFilters();
  EXPECT_EQ(hub.GetTokenFilterCount(), 0);
  // Reading a position that does not exist throws, unlike deleting one.
  EXPECT_EQ(CaughtError([&] { hub.GetTokenFilter(0); }).first, DBIERR_INVALIDDESCNUM);
}

TEST(FulltextHubs, AFailedAddLeavesTheHubUnchanged) {
  TFulltextTable t;
  TnxFulltextIndexDescriptor& body = t.Fulltext->AddFulltextIndex("Body");
  TnxTokenFilterHubDescriptor& filters = body.TokenFilterHub();
  filters.AddTokenFilter("Seps");
  // Names in a hub are compared without regard to case.
  EXPECT_EQ(CaughtError([&] { filters.AddTokenFilter("SEPS"); }).first, DBIERR_NAMENOTUNIQUE);
  // The base class cannot be an entry itself, and the extractor class on the next line belongs to
  // another hub. The test only asks that both fail, not with which code.
  EXPECT_ANY_THROW(filters.AddTokenFilter("Base", &TnxBaseTokenFilterDescriptor::ClassInfo()));
  EXPECT_ANY_THROW(filters.AddTokenFilter("Wrong", &TnxFieldTokenExtractorDescriptor::ClassInfo()));
  // Only "Seps" remains: a refused entry must not take up a place, or the numbers of later entries
  // would be off.
  EXPECT_EQ(filters.GetTokenFilterCount(), 1);
  // The extractor hub wants a name.
  EXPECT_EQ(CaughtError([&] { body.TokenExtractorHub().AddTokenExtractor(""); }).first,
            DBIERR_INVALIDNAME);
  EXPECT_EQ(body.TokenExtractorHub().GetTokenExtractorCount(), 0);
}

TEST(FulltextHubs, EveryChangeOfAReadOnlyDictionaryIsRefused) {
  TFulltextTable t;
  // One entry in each hub, added before the dictionary is locked, so that the deletes and clears
  // below would have something to remove.
  TnxFulltextIndexDescriptor& body = t.Fulltext->AddFulltextIndex("Body");
  body.TokenExtractorHub().AddTokenExtractor("Text");
  body.TokenFilterHub().AddTokenFilter("Seps");
  body.TokenIndexHub().AddTokenIndex("Words");
  t.Dictionary->MakeReadOnly();
  // Kept as functions so that one loop can run them all. The index printed on failure is the
  // position in this list.
  const std::vector<std::function<void()>> changes = {
      [&] { body.TokenExtractorHub().AddTokenExtractor("More"); },
      [&] { body.TokenExtractorHub().DeleteTokenExtractor(0); },
      [&] { body.TokenExtractorHub().ClearTokenExtractors(); },
      [&] { body.TokenFilterHub().AddTokenFilter("More"); },
      [&] { body.TokenFilterHub().DeleteTokenFilter(0); },
      [&] { body.TokenFilterHub().ClearTokenFilters(); },
      [&] { body.TokenIndexHub().AddTokenIndex("More"); },
      [&] { body.TokenIndexHub().DeleteTokenIndex(0); },
      [&] { body.TokenIndexHub().ClearTokenIndexes(); },
      [&] { t.Fulltext->AddFulltextIndex("More"); },
      [&] { t.Fulltext->CreateBlobDescriptor(); },
  };
  for (size_t i = 0; i < changes.size(); ++i)
    EXPECT_EQ(CaughtError(changes[i]).first, nxeDictionaryReadOnly) << i;
  // The error alone does not prove that nothing happened; the counts show that the check comes
  // before the change.
  EXPECT_EQ(body.TokenExtractorHub().GetTokenExtractorCount(), 1);
  EXPECT_EQ(body.TokenFilterHub().GetTokenFilterCount(), 1);
  EXPECT_EQ(body.TokenIndexHub().GetTokenIndexCount(), 1);
}

// ------------------------------------------------------------ field extractor

TEST(FulltextExtractor, FollowsFieldsRefusesRemovalAndValidatesItsNumber) {
  TFulltextTable t;
  auto& extractor = static_cast<TnxFieldTokenExtractorDescriptor&>(
      t.Fulltext->AddFulltextIndex("Body").TokenExtractorHub().AddTokenExtractor("Text"));
  // A new extractor has field number -1: no descriptor to answer, and Validate names the -1.
  EXPECT_EQ(extractor.GetFieldDescriptor(), nullptr);
  EXPECT_EQ(CaughtError([&] { extractor.Validate(); }).second, "Invalid field number: -1");
  extractor.SetFieldNumber(2);
  EXPECT_EQ(extractor.GetFieldDescriptor()->Name(), "Body");
  // A field in use cannot be removed. Field 3 on the other hand lies behind the extractor's field
  // and may go without changing its number.
  EXPECT_EQ(CaughtError([&] { t.Dictionary->FieldsDescriptor().RemoveField(2); }).second,
            "Cannot remove field Body because it is still referenced by an index");
  t.Dictionary->FieldsDescriptor().RemoveField(3);
  EXPECT_EQ(extractor.FieldNumber(), 2);
  // Again a bare notification. An insertion at 1 moves the extractor from 2 to 3, but the
  // dictionary has just three fields, 0 to 2. The number is now out of range, which Validate
  // reports.
  t.Dictionary->FieldsDescriptor().NotifyFieldListeners(nxPhaseAfterChange, -1, 1);
  EXPECT_EQ(extractor.FieldNumber(), 3);
  const auto [code, msg] = CaughtError([&] { extractor.Validate(); });
  EXPECT_EQ(code, DBIERR_INVALIDDESCNUM);
  EXPECT_EQ(msg, "Invalid field number: 3");
}

// ------------------------------------------------------------- validation

TEST(FulltextValidation, BitArrayIndexCreatesItsStorageAndAlignsItsKeys) {
  TFulltextTable t;
  // The settings must come to the keys from two places: locale and compare flags from the
  // dictionary, token size and per field from the token index.
  TnxLocaleDescriptor& locale = t.Dictionary->CreateLocaleDescriptor();
  locale.SetLocale(1033);
  locale.SetIgnoreNonSpace(true);
  TnxBitArrayTokenIndexDescriptor& words = t.AddWords(true);
  words.SetMaxTokenSize(30);
  words.SetPerField(true);
  EXPECT_EQ(words.BuildIndexName(), "Body$Words");
  EXPECT_EQ(words.BuildIndexName("Reverse"), "Body$Words$Reverse");
  // The indexes are found by name before any validation, while storage handler and blob are still
  // missing. This state gives the checks after Validate their meaning.
  ASSERT_NE(words.GetIndexDescriptor(), nullptr);
  ASSERT_NE(words.GetReverseIndexDescriptor(), nullptr);
  ASSERT_EQ(words.StorageHandler(), nullptr);
  ASSERT_EQ(t.Fulltext->BlobDescriptor(), nullptr);

  // Makes the missing storage handler and blob descriptor and copies the settings to the keys of
  // both indexes.
  words.Validate();

  ASSERT_NE(words.StorageHandler(), nullptr);
  EXPECT_EQ(&words.StorageHandler()->ClassType(),
            &TnxSimpleBitArrayStorageHandlerDescriptor::ClassInfo());
  TnxBaseBlobDescriptor* blob = t.Fulltext->BlobDescriptor();
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(&blob->ClassType(), &TnxHeapBlobDescriptor::ClassInfo());
  EXPECT_EQ(blob->HeaderSection(), "Fulltext$Blob");
  for (const bool reverse : {false, true}) {
    const TnxBitArrayTokenKeyDescriptor& key =
        BitArrayKey(reverse ? words.GetReverseIndexDescriptor() : words.GetIndexDescriptor());
    EXPECT_EQ(key.MaxTokenSize(), 30) << reverse;
    EXPECT_TRUE(key.PerField()) << reverse;
    // The only setting in which the two keys differ: the key of the "Reverse" index is marked as
    // reversed, the other is not.
    EXPECT_EQ(key.Reverse(), reverse);
    EXPECT_EQ(key.Locale(), static_cast<int32_t>(locale.GetLocale())) << reverse;
    EXPECT_EQ(key.CompareFlags(), static_cast<int32_t>(NORM_IGNORENONSPACE)) << reverse;
  }
  // Items of the tree find the full-text storage, not the table's.
  TnxBaseBlobDescriptor* found = nullptr;
  ASSERT_TRUE(words.FindRelated(found));
  EXPECT_EQ(found, blob);
}

TEST(FulltextValidation, WithoutItsIndexesNoStorageIsMade) {
  TFulltextTable t;
  TnxFulltextIndexDescriptor& body = t.Fulltext->AddFulltextIndex("Body");
  auto& words =
      static_cast<TnxBitArrayTokenIndexDescriptor&>(body.TokenIndexHub().AddTokenIndex("Words"));
  // Validation passes, as a token index without indexes is no error. It also has nothing to store,
  // so neither handler nor blob is made.
  t.Fulltext->Validate();
  EXPECT_EQ(words.StorageHandler(), nullptr);
  EXPECT_EQ(t.Fulltext->BlobDescriptor(), nullptr);
}

TEST(FulltextValidation, BitArrayIndexWithAnotherKeyClassIsRefused) {
  TFulltextTable t;
  TnxFulltextIndexDescriptor& body = t.Fulltext->AddFulltextIndex("Body");
  auto& words =
      static_cast<TnxBitArrayTokenIndexDescriptor&>(body.TokenIndexHub().AddTokenIndex("Words"));
  // The name fits but the key class does not. The index is found by its name, so the class has to
  // be checked before its key is used as a bit array key.
  t.Fulltext->CreateIndicesDescriptor().AddIndex("Body$Words", 0, nxIndexDuplicates, "",
                                                 &TnxRefKeyDescriptor::ClassInfo());
  const auto [code, msg] = CaughtError([&] { words.Validate(); });
  EXPECT_EQ(code, DBIERR_INVALIDDESC);
  // The refusal leaves no storage handler behind.
  EXPECT_EQ(words.StorageHandler(), nullptr);
}

TEST(FulltextValidation, MainIndexTokenIndexChecksItsIndexAndSetsItsKey) {
  TFulltextTable t;
  // Index 2, after the sequential one and ById.
  TnxIndexDescriptor& tokens = t.Indices().AddIndex("Tokens", 0, nxIndexDuplicates, "",
                                                    &TnxMainIndexTokenKeyDescriptor::ClassInfo());
  TnxLocaleDescriptor& locale = t.Dictionary->CreateLocaleDescriptor();
  locale.SetLocale(1033);
  locale.SetIgnoreWidth(true);
  TnxFulltextIndexDescriptor& body = t.Fulltext->AddFulltextIndex("Body");
  auto& main = static_cast<TnxMainIndexTokenIndexDescriptor&>(
      body.TokenIndexHub().AddTokenIndex("Main", &TnxMainIndexTokenIndexDescriptor::ClassInfo()));

  EXPECT_EQ(CaughtError([&] { main.Validate(); }).first, DBIERR_NOSUCHINDEX);  // unset
  // ById exists but has a composite key. The error therefore differs from the one above, where no
  // index was set.
  main.SetMainIndexNumber(1);
  const auto [code, msg] = CaughtError([&] { main.Validate(); });
  EXPECT_EQ(code, DBIERR_INVALIDDESC);
  EXPECT_EQ(msg, "Index must use a TnxMainIndexTokenIndexKeyDescriptor");

  main.SetMainIndexNumber(tokens.IndexNumber());
  main.Validate();
  // Refers to the key inside the index, not to a copy, so the check after the second Validate sees
  // what that call wrote.
  const auto& key = static_cast<const TnxMainIndexTokenKeyDescriptor&>(tokens.KeyDescriptor());
  EXPECT_EQ(key.Locale(), static_cast<int32_t>(locale.GetLocale()));
  // The flags come together from two sources: ignoring width from the dictionary's locale,
  // ignoring case from the token index, where it is on by default.
  EXPECT_EQ(key.CompareFlags(), static_cast<int32_t>(NORM_IGNOREWIDTH | NORM_IGNORECASE));
  main.SetIgnoreCase(false);
  // A changed option reaches the key at the next validation, and the flag is taken away again, not
  // only added.
  main.Validate();
  EXPECT_EQ(key.CompareFlags(), static_cast<int32_t>(NORM_IGNOREWIDTH));
}

TEST(FulltextValidation, NamesLocationAndEntriesAreChecked) {
  TFulltextTable t;
  TnxFulltextIndexDescriptor& body = t.Fulltext->AddFulltextIndex("Body");
  static_cast<TnxFieldTokenExtractorDescriptor&>(
      body.TokenExtractorHub().AddTokenExtractor("Text"))
      .SetFieldNumber(2);
  body.TokenFilterHub().AddTokenFilter("Lower",
                                       &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
  // The tree is valid first, so the failure below can only come from the changed index.
  EXPECT_NO_THROW(t.Fulltext->Validate());
  // The location index loses its uniqueness behind the descriptor's back.
  t.Indices().Index(1).SetDuplicatesMode(nxIndexDuplicates);
  EXPECT_EQ(CaughtError([&] { t.Fulltext->Validate(); }).second, "Invalid location index (1)");
}

// ------------------------------------------------------- token index names

TEST(FulltextTokenIndexes, DeletingATokenIndexTakesItsIndexesOut) {
  TFulltextTable t;
  t.AddWords(true);
  TnxBaseIndicesDescriptor& tokens = *t.Fulltext->IndicesDescriptor();
  // An index of no token index; it must survive the deletion below.
  tokens.AddIndex("Other", 0, nxIndexDuplicates, "", &TnxBitArrayTokenKeyDescriptor::ClassInfo());
  TnxTokenIndexHubDescriptor& hub = t.Fulltext->FulltextIndex(0).TokenIndexHub();
  auto& words = static_cast<TnxBitArrayTokenIndexDescriptor&>(hub.GetTokenIndex(0));
  EXPECT_EQ(words.GetNameInHub(), "Words");
  // The hub hangs directly on the full-text index and not in another hub, so it has no name there.
  EXPECT_EQ(hub.GetNameInHub(), "");
  // The token index takes "Body$Words" and "Body$Words$Reverse" with it, as both belong to its
  // name.
  hub.DeleteTokenIndex(0);
  EXPECT_EQ(tokens.GetIndexByName("Body$Words"), nullptr);
  EXPECT_EQ(tokens.GetIndexByName("Body$Words$Reverse"), nullptr);
  ASSERT_EQ(tokens.IndexCount(), 1);
  EXPECT_EQ(tokens.Index(0).Name(), "Other");
}

TEST(FulltextTokenIndexes, FreeingTheTreeTakesTheIndexesOutBeforeTheirStorageGoes) {
  TFulltextTable t;
  // Validated first, so that storage handler and blob exist as well when the tree is freed.
  t.AddWords(true).Validate();
  // Removing the custom descriptor frees the token indexes, which reach
  // into "Fulltext$Indices" as they go.
  t.Dictionary->CustomDescsDescriptor().RemoveCustomDescriptor(0);
  // A small check; the main point is that the removal above gets through. If the indices
  // descriptor were freed before the token indexes, they would reach into freed memory.
  EXPECT_EQ(nxFindFulltextDescriptor(*t.Dictionary), nullptr);
}

// ------------------------------------------------------------- key lengths

TEST(FulltextKeys, LengthsFollowTokenSizeAndOptions) {
  struct TCase {
    int32_t MaxTokenSize;
    bool Option;  // per field, or include location
    int32_t BitArray;
    int32_t MainIndex;
  };
  // The lengths grow by two bytes for each character of token size. The bit array key adds 4, and
  // 2 more per field: 2*20+4 = 44, with the option 46. The main index key adds 2, and 4 more with
  // location: 2*20+2 = 42, with the option 46. So the two agree when the option is on.
  const TCase cases[] = {
      {20, true, 46, 46},
      {20, false, 44, 42},
      {1, false, 6, 4},
      {100, true, 206, 206},
  };
  TFulltextTable t;
  TnxIndexDescriptor& bitIndex = t.Indices().AddIndex(
      "Bits", 0, nxIndexDuplicates, "", &TnxBitArrayTokenKeyDescriptor::ClassInfo());
  TnxIndexDescriptor& mainIndex = t.Indices().AddIndex(
      "Main", 0, nxIndexDuplicates, "", &TnxMainIndexTokenKeyDescriptor::ClassInfo());
  auto& bit = static_cast<TnxBitArrayTokenKeyDescriptor&>(bitIndex.KeyDescriptor());
  auto& main = static_cast<TnxMainIndexTokenKeyDescriptor&>(mainIndex.KeyDescriptor());
  // The defaults are checked before the loop changes them. The stream tests rely on the token size
  // of 20 too.
  EXPECT_EQ(bit.MaxTokenSize(), 20);
  EXPECT_FALSE(bit.PerField());
  EXPECT_FALSE(main.IncludeLocation());
  EXPECT_FALSE(bit.MayContainNulls());
  EXPECT_FALSE(main.MayContainNulls());
  for (const TCase& c : cases) {
    bit.SetMaxTokenSize(c.MaxTokenSize);
    bit.SetPerField(c.Option);
    main.SetMaxTokenSize(c.MaxTokenSize);
    main.SetIncludeLocation(c.Option);
    EXPECT_EQ(bit.GetKeyLength(), c.BitArray) << c.MaxTokenSize << ' ' << c.Option;
    EXPECT_EQ(main.GetKeyLength(), c.MainIndex) << c.MaxTokenSize << ' ' << c.Option;
  }
  // A bookmark adds 24 bytes to the key. The loop left size 100 with per field on, so the key has
  // 206 bytes and the bookmark 230.
  EXPECT_EQ(t.Dictionary->GetBookmarkSize(bitIndex.IndexNumber()), 24 + bit.GetKeyLength());
}

TEST(FulltextKeys, MainIndexKeyWithLocationNeedsEngine20700) {
  TFulltextTable t;
  TnxIndexDescriptor& index = t.Indices().AddIndex(
      "Main", 0, nxIndexDuplicates, "", &TnxMainIndexTokenKeyDescriptor::ClassInfo());
  auto& key = static_cast<TnxMainIndexTokenKeyDescriptor&>(index.KeyDescriptor());
  key.SetLocale(1033);
  key.SetCompareFlags(1);
  // The part both formats share. What follows begins with the key's own version, 1 without
  // location and 2 with it.
  const TBytes base = TBytesBuilder().Item(kFulltextCurrent, key.ItemID()).Ident("BKD").Int(1).Bool(false).Bytes;

  TBytes plain = base;
  TBytesBuilder b1;
  b1.Int(1).Int(20).Int(1033).Int(1);
  plain.insert(plain.end(), b1.Bytes.begin(), b1.Bytes.end());
  // Even for the current target a key without location is written as version 1, so the newer
  // format appears only where it is needed.
  EXPECT_EQ(WriteBlock(key, kFulltextCurrent), plain);

  key.SetIncludeLocation(true);
  // The option cannot be expressed for engine 20600. Writing fails instead of dropping it
  // silently; 20700 is accepted below.
  EXPECT_EQ(CaughtError([&] { WriteBlock(key, 20600); }).first, DBIERR_SERVERVERSION);
  TBytes withLocation = base;
  TBytesBuilder b2;
  b2.Int(2).Int(20).Int(1033).Int(1).Bool(true);
  withLocation.insert(withLocation.end(), b2.Bytes.begin(), b2.Bytes.end());
  // Against version 1 only the version number changes and one flag is added at the end.
  EXPECT_EQ(WriteBlock(key, 20700), withLocation);

  // Version 1 reads as without location.
  ReadBlock(key, plain);
  // The option was still on from above, so reading version 1 has to switch it off and not just
  // leave it alone.
  EXPECT_FALSE(key.IncludeLocation());
  ReadBlock(key, withLocation);
  EXPECT_TRUE(key.IncludeLocation());
}

// ----------------------------------------------------------------- streams

TEST(FulltextStream, CategorySeparatorWritesItsSetAsSevenRawBytes) {
  TFulltextTable t;
  TnxTokenFilterHubDescriptor& hub = t.Fulltext->AddFulltextIndex("Body").TokenFilterHub();
  // Takes place 0, so the filter under test gets number 1 and the block shows that the number is
  // really written.
  hub.AddTokenFilter("Lead");
  auto& filter = static_cast<TnxCategorySeparatorTokenFilterDescriptor&>(
      hub.AddTokenFilter("Seps", &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo()));
  TBytesBuilder b;
  b.Item(kFulltextCurrent, filter.ItemID()).Int(1).Int(1).Int(1).Int(1);  // number 1
  b.Int(1).Int(1).Int(1).Int(1).Int(1);                            // distance 1
  b.Raw({0x00, 0x0E, 0xE0, 0x03, 0x00, 0x30, 0x20});
  EXPECT_EQ(WriteBlock(filter, kFulltextCurrent), b.Bytes);

  filter.SetSeparatorCategories({ccLetterUppercase, ccAssigned});
  filter.SetSeparatorDistance(3);
  const TBytes changed = WriteBlock(filter, kFulltextCurrent);
  // The set is the last part of the block, so its bytes are the last seven. Two categories in the
  // set give two set bits.
  EXPECT_EQ(std::vector<uint8_t>(changed.end() - 7, changed.end()),
            (std::vector<uint8_t>{0x01, 0, 0, 0, 0, 0, 0x40}));
  // Read into the same place of another table.
  TFulltextTable other;
  TnxTokenFilterHubDescriptor& otherHub = other.Fulltext->AddFulltextIndex("Body").TokenFilterHub();
  // Needed so that the copy has number 1 as well: a block is refused when its number differs from
  // the place it is read into.
  otherHub.AddTokenFilter("Lead");
  auto& copy = static_cast<TnxCategorySeparatorTokenFilterDescriptor&>(
      otherHub.AddTokenFilter("Seps", &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo()));
  ReadBlock(copy, changed);
  EXPECT_TRUE(copy.SeparatorCategories().Contains(ccAssigned));
  // The copy began with the default categories. Reading replaces that set and does not merge into
  // it.
  EXPECT_FALSE(copy.SeparatorCategories().Contains(ccSeparatorSpace));
  EXPECT_EQ(copy.SeparatorDistance(), 3);
}

TEST(FulltextStream, DescriptorBlockByteForByte) {
  TFulltextTable t;
  TnxFulltextIndexDescriptor& body = t.Fulltext->AddFulltextIndex("Body");
  auto& text = static_cast<TnxFieldTokenExtractorDescriptor&>(
      body.TokenExtractorHub().AddTokenExtractor("Text"));
  text.SetFieldNumber(2);
  auto& lower = body.TokenFilterHub().AddTokenFilter(
      "Lower", &TnxCustomLocaleMappingTokenFilterDescriptor::ClassInfo());
  static_cast<TnxCustomLocaleMappingTokenFilterDescriptor&>(lower).SetMappingFlags(0x100);
  auto& words =
      static_cast<TnxBitArrayTokenIndexDescriptor&>(body.TokenIndexHub().AddTokenIndex("Words"));

  // The expected bytes are built by hand in the order of writing, so the order of the calls below
  // is the format itself.
  TBytesBuilder b;
  // Start of each item that sits in a numbered place: its item block, one version for each of
  // three class levels, then its number. The numbers are all 0 here, as each hub holds a single
  // entry.
  auto numbered = [&](const TnxDictionaryItem& item, int32_t number) {
    b.Item(kFulltextCurrent, item.ItemID()).Int(1).Int(1).Int(1).Int(number);
  };
  // A filter hub: token source, token filter, hub parts; Entries inside.
  auto filterHub = [&](const TnxTokenFilterHubDescriptor& hub,
                       const std::function<void()>& entries = {}) {
    numbered(hub, 0);
    b.Int(1).Int(1).Int(1).ListBegin();
    if (entries) entries();
    b.ListEnd();
  };
  b.Item(kFulltextCurrent, t.Fulltext->ItemID()).Int(1).ListBegin();
  // Here the class name comes before the entry's name. In the hubs below it is the other way
  // round, name first and then class.
  b.Str("TnxFulltextIndexDescriptor").Str("Body").Int(1);
  b.Item(kFulltextCurrent, body.ItemID()).Int(1).Int(1);
  // Extractor hub.
  numbered(body.TokenExtractorHub(), 0);
  b.Int(1).Int(1);
  filterHub(body.TokenExtractorHub().TokenFilterHub());
  b.Int(1).ListBegin().Str("Text").Str("TnxFieldTokenExtractorDescriptor");
  numbered(text, 0);
  b.Int(1).Int(1);
  filterHub(text.TokenFilterHub());
  // The extractor's own version and its field number 2; then the list of extractors ends.
  b.Int(1).Int(2).ListEnd();
  // Filter hub.
  filterHub(body.TokenFilterHub(), [&] {
    b.Str("Lower").Str("TnxCustomLocaleMappingTokenFilterDescriptor");
    numbered(lower, 0);
    // Four versions and then the mapping flags set above.
    b.Int(1).Int(1).Int(1).Int(1).Int(0x100);
  });
  // Index hub.
  numbered(body.TokenIndexHub(), 0);
  b.Int(1);
  filterHub(body.TokenIndexHub().TokenFilterHub());
  b.Int(1).ListBegin().Str("Words").Str("TnxBitArrayTokenIndexDescriptor");
  numbered(words, 0);
  b.Int(1);
  filterHub(words.TokenFilterHub());
  // The 20 is the default token size, the options follow as flags.
  b.Int(1).Int(20).Bool(false).Bool(true).Bool(false).ListEnd();
  // This table has neither a blob descriptor nor token indices, and the block ends in two false
  // flags.
  b.ListEnd().Bool(false).Bool(false);

  const TBytes bytes = WriteBlock(*t.Fulltext, kFulltextCurrent);
  EXPECT_EQ(bytes, b.Bytes);

  TFulltextTable copy;
  // The copy needs the same fields and indexes, as the block refers to them by number only.
  ReadBlock(*copy.Fulltext, bytes);
  EXPECT_TRUE(copy.Fulltext->IsEqual(*t.Fulltext));
  // Writing the copy again would show a difference that IsEqual does not look at, such as the name
  // of an entry.
  EXPECT_EQ(WriteBlock(*copy.Fulltext, kFulltextCurrent), bytes);
}

TEST(FulltextStream, WholeDictionaryRoundTripKeepsTheTree) {
  TFulltextTable t;
  TnxBitArrayTokenIndexDescriptor& words = t.AddWords(true);
  words.SetPerField(true);
  words.SetSegmentMap(true);
  TnxFulltextIndexDescriptor& body = t.Fulltext->FulltextIndex(0);
  static_cast<TnxFieldTokenExtractorDescriptor&>(
      body.TokenExtractorHub().AddTokenExtractor("Text"))
      .SetFieldNumber(2);
  body.TokenFilterHub().AddTokenFilter("Seps",
                                       &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo());
  body.TokenFilterHub().AddTokenFilter("Fold",
                                       &TnxPreComposeFoldStringTokenFilterDescriptor::ClassInfo());
  words.TokenFilterHub().AddTokenFilter("Up",
                                        &TnxUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
  // Validation makes the blob descriptor and the storage handler, so the original is complete
  // before it is saved.
  t.Dictionary->CheckValid(true);
  ASSERT_NE(t.Fulltext->BlobDescriptor(), nullptr);

  TnxMemoryStream stream;
  t.Dictionary->SaveToStream(stream);
  // Saving leaves the stream at its end, so it has to be wound back before loading.
  stream.Seek(0, soFromBeginning);
  auto copy = TnxDataDictionary::Create();
  copy->LoadFromStream(stream, "Docs");
  TnxFulltextDescriptor* fulltext = nxFindFulltextDescriptor(*copy);
  ASSERT_NE(fulltext, nullptr);
  // The storage handler is not streamed; loading validated the copy, which
  // made it again.
  EXPECT_TRUE(fulltext->IsEqual(*t.Fulltext));
  ASSERT_NE(fulltext->IndicesDescriptor(), nullptr);
  // The class of the indices descriptor has to survive too, since token indexes ask for their
  // indices by class.
  EXPECT_EQ(&fulltext->IndicesDescriptor()->ClassType(), &TnxTokenIndicesDescriptor::ClassInfo());
  // "Body$Words" and "Body$Words$Reverse", both added by AddWords.
  EXPECT_EQ(fulltext->IndicesDescriptor()->IndexCount(), 2);
}

TEST(FulltextStream, UnknownEntryClassesNameTheirFamily) {
  // Build adds the entry whose class is to be unknown, ClassName is the name to spoil in the
  // stream, Family is the start of the expected message.
  struct TCase {
    std::function<void(TnxFulltextIndexDescriptor&)> Build;
    const char* ClassName;
    const char* Family;
  };
  // The last case builds nothing, because there the full-text index itself is the unknown entry.
  const TCase cases[] = {
      {[](TnxFulltextIndexDescriptor& b) { b.TokenExtractorHub().AddTokenExtractor("E"); },
       "TnxFieldTokenExtractorDescriptor", "TokenExtractorDescriptor"},
      {[](TnxFulltextIndexDescriptor& b) { b.TokenFilterHub().AddTokenFilter("F"); },
       "TnxWideCharSeparatorTokenFilterDescriptor", "TokenFilterDescriptor"},
      {[](TnxFulltextIndexDescriptor& b) { b.TokenIndexHub().AddTokenIndex("I"); },
       "TnxBitArrayTokenIndexDescriptor", "TokenIndexDescriptor"},
      {[](TnxFulltextIndexDescriptor&) {}, "TnxFulltextIndexDescriptor",
       "FulltextIndexDescriptor"},
  };
  for (const TCase& c : cases) {
    TFulltextTable t;
    c.Build(t.Fulltext->AddFulltextIndex("Body"));
    TBytes bytes = WriteBlock(*t.Fulltext, kFulltextCurrent);
    const std::string name = c.ClassName;
    // The class name is found in the written bytes and its fourth letter replaced, for example
    // "TnxField..." becomes "TnxQield...". The length stays the same, so the rest of the block is
    // still well formed and only the lookup of the class can fail.
    auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end()) << name;
    *(at + 3) = 'Q';
    std::string changed = name;
    changed[3] = 'Q';
    TFulltextTable copy;
    const auto [code, msg] = CaughtError([&] { ReadBlock(*copy.Fulltext, bytes); });
    EXPECT_EQ(code, nxeUnsupportedDescriptor) << name;
    EXPECT_EQ(msg, std::string(c.Family) + " class is not supported: " + changed);
  }
}

TEST(FulltextStream, WrongVersionsAndNumbersAreRefused) {
  TFulltextTable t;
  auto& filter = t.Fulltext->AddFulltextIndex("Body").TokenFilterHub().AddTokenFilter("A");
  const TBytes good = WriteBlock(filter, kFulltextCurrent);
  // The unchanged block must be readable first, or the failures below would prove nothing.
  EXPECT_NO_THROW(ReadBlock(filter, good));

  // After the item block: three versions, then the number (tag and value).
  const size_t item = TBytesBuilder().Item(kFulltextCurrent, filter.ItemID()).Bytes.size();
  TBytes badNumber = good;
  // Each small number takes two bytes, tag and value. Three versions fill offsets 0 to 5, the tag
  // of the number is at 6, its value at 7. The filter is number 0, so 5 does not match its place.
  badNumber[item + 7] = 5;
  EXPECT_EQ(CaughtError([&] { ReadBlock(filter, badNumber); }).first, nxeIncompatibleStream);

  TBytes badVersion = good;
  badVersion[item + 1] = 2;  // the first level's version
  EXPECT_EQ(CaughtError([&] { ReadBlock(filter, badVersion); }).first, nxeIncompatibleStream);
}

TEST(FulltextStream, TruncatedBlocksFailWithoutReadingPastTheEnd) {
  TFulltextTable t;
  TnxBitArrayTokenIndexDescriptor& words = t.AddWords(false);
  words.TokenFilterHub().AddTokenFilter("Seps",
                                        &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo());
  static_cast<TnxFieldTokenExtractorDescriptor&>(
      t.Fulltext->FulltextIndex(0).TokenExtractorHub().AddTokenExtractor("Text"))
      .SetFieldNumber(2);
  // With a blob, token indices and entries in all three kinds of hub, the cuts below fall into
  // many different parts of the block.
  t.Fulltext->CreateBlobDescriptor();
  const TBytes bytes = WriteBlock(*t.Fulltext, kFulltextCurrent);
  // Tries each length from nothing to one byte short of the whole block.
  for (size_t size = 0; size < bytes.size(); ++size) {
    // A new copy each time, as a failed read may leave part of a tree behind.
    TFulltextTable copy;
    const TBytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_ANY_THROW(ReadBlock(*copy.Fulltext, cut)) << size;
  }
}

TEST(FulltextStream, HubsNestOnlySoDeep) {
  // Filter hubs inside filter hubs, Depth levels below the index's own.
  auto nested = [](TFulltextTable& t, int32_t depth) {
    TnxTokenFilterHubDescriptor* hub = &t.Fulltext->AddFulltextIndex("Body").TokenFilterHub();
    // Each round adds a filter hub to the current one and goes down into it. The same name can be
    // used again, as each hub has just this one entry.
    for (int32_t i = 0; i < depth; ++i)
      hub = &static_cast<TnxTokenFilterHubDescriptor&>(
          hub->AddTokenFilter("Hub", &TnxTokenFilterHubDescriptor::ClassInfo()));
    return WriteBlock(*t.Fulltext, kFulltextCurrent);
  };
  TFulltextTable shallow;
  // Together with the index's own filter hub that makes 32 hubs in one line, the deepest that can
  // be read.
  const TBytes ok = nested(shallow, 31);
  TFulltextTable shallowCopy;
  ReadBlock(*shallowCopy.Fulltext, ok);
  EXPECT_TRUE(shallowCopy.Fulltext->IsEqual(*shallow.Fulltext));

  TFulltextTable deep;
  // Building and writing one level more still works. The limit is applied on reading, where it
  // bounds the recursion by something other than the stream's contents.
  const TBytes tooDeep = nested(deep, 32);
  TFulltextTable deepCopy;
  EXPECT_EQ(CaughtError([&] { ReadBlock(*deepCopy.Fulltext, tooDeep); }).first,
            nxeIncompatibleStream);
}

// --------------------------------------------------------------- equality

TEST(FulltextEquality, EntryNamesTakeNoPartContentsDo) {
  TFulltextTable a;
  TFulltextTable b;
  // The two tables differ only in the name of their extractor.
  for (auto* t : {&a, &b}) {
    TnxFulltextIndexDescriptor& body = t->Fulltext->AddFulltextIndex("Body");
    static_cast<TnxFieldTokenExtractorDescriptor&>(
        body.TokenExtractorHub().AddTokenExtractor(t == &a ? "Text" : "Other"))
        .SetFieldNumber(2);
  }
  EXPECT_TRUE(a.Fulltext->IsEqual(*b.Fulltext));
  // Now the field differs, which is content, so the tables are no longer equal.
  static_cast<TnxFieldTokenExtractorDescriptor&>(
      b.Fulltext->FulltextIndex(0).TokenExtractorHub().GetTokenExtractor(0))
      .SetFieldNumber(1);
  EXPECT_FALSE(a.Fulltext->IsEqual(*b.Fulltext));

  TFulltextTable c;
  TnxFulltextIndexDescriptor& body = c.Fulltext->AddFulltextIndex("Body");
  static_cast<TnxFieldTokenExtractorDescriptor&>(body.TokenExtractorHub().AddTokenExtractor("Text"))
      .SetFieldNumber(2);
  // The extractor is the same as in a, so only the additional filter makes the difference.
  body.TokenFilterHub().AddTokenFilter("Seps");
  EXPECT_FALSE(a.Fulltext->IsEqual(*c.Fulltext));
}

TEST(FulltextFilters, FlagsOfTheMappingAndFoldingFilters) {
  TFulltextTable t;
  TnxTokenFilterHubDescriptor& hub = t.Fulltext->AddFulltextIndex("Body").TokenFilterHub();
  // Adds a filter of the given class and answers its flags. All filters go into one hub, so each
  // call needs a name of its own.
  auto mapping = [&](const char* name, const TnxItemClass& cls) {
    return static_cast<TnxBaseLocaleMappingTokenFilterDescriptor&>(hub.AddTokenFilter(name, &cls))
        .GetMappingFlags();
  };
  auto folding = [&](const char* name, const TnxItemClass& cls) {
    return static_cast<TnxBaseFoldStringTokenFilterDescriptor&>(hub.AddTokenFilter(name, &cls))
        .GetFoldFlags();
  };
  EXPECT_EQ(mapping("L", TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo()), 0x100);
  EXPECT_EQ(mapping("U", TnxUppercaseLocaleMappingTokenFilterDescriptor::ClassInfo()), 0x200);
  // The custom classes have no flags until some are set, while the others have theirs fixed by
  // their class.
  EXPECT_EQ(mapping("C", TnxCustomLocaleMappingTokenFilterDescriptor::ClassInfo()), 0);
  EXPECT_EQ(folding("P", TnxPreComposeFoldStringTokenFilterDescriptor::ClassInfo()), 0x20);
  EXPECT_EQ(folding("D", TnxDecomposeFoldStringTokenFilterDescriptor::ClassInfo()), 0x40);
  EXPECT_EQ(folding("F", TnxCustomFoldStringTokenFilterDescriptor::ClassInfo()), 0);
  // No class given, so this is the default filter; it separates at a space with distance 1.
  auto& wide = static_cast<TnxWideCharSeparatorTokenFilterDescriptor&>(hub.AddTokenFilter("W"));
  EXPECT_EQ(wide.SeparatorChar(), u' ');
  EXPECT_EQ(wide.SeparatorDistance(), 1);
}

}  // namespace
}  // namespace nx::test
