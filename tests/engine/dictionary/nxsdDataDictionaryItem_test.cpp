/*
 * Checks the common behaviour of dictionary items: how they are streamed by version, given ids and
 * constraint names, searched, cached, tied to their parents, looked up by class name and told when
 * numbers change. Stream expectations are built by hand with TBytesBuilder, then compared with
 * what WriteBlock returns or fed to ReadBlock. Failures go through CaughtError, which pairs the
 * error code with its message. Tests that need a dictionary make their own, but the descriptor
 * registries are shared, so a test that changes one has to restore it. TProbe serves where a test
 * must control dependency answers, record notifications or reach inherited methods it republishes.
 */
#include "nxsdDataDictionaryItem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DictionaryTestSupport.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The pointer is kept only for its initializer, which registers the environment during static
// initialization, before the tests run.
const auto* const kDataDictionaryItemEnvironment =
    nxtest::AddUnitEnvironment<TDictionaryEnvironment>(__FILE__);

std::unique_ptr<TnxDictionaryItem> NewItem(TnxDictionaryItem* owner) {
  return TnxDictionaryItem::ClassInfo().NewInstance(owner);
}

// An item that depends on another and records the number changes it hears.
class TProbe : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TProbe, EnxDictionaryItemException)

public:
  explicit TProbe(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}
  // Dependency is decided by address, so a probe whose Target is still null depends on nothing.
  bool DependsOn(const TnxDictionaryItem& item) const override { return Target == &item; }
  // Each call becomes one entry of the form tag:phase,old,new, for example "first:1,0,-1". A probe
  // without a Log stays silent.
  void FileNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) override {
    if (Log) Log->push_back(Tag + ":" + std::to_string(phase) + "," + std::to_string(oldNumber) +
                            "," + std::to_string(newNumber));
    // The entry is logged before the victim is freed. Resetting through the holder also leaves the
    // test's own unique_ptr null, so the test can check it afterwards.
    if (Victim) Victim->reset();
  }
  using TnxDictionaryItem::ListenTo;
  using TnxDictionaryItem::ReadFixedSubDescriptor;
  using TnxDictionaryItem::ReadOptionalClass;

  // Target and Log are borrowed and must outlive their use by the probe.
  const TnxDictionaryItem* Target = nullptr;
  std::vector<std::string>* Log = nullptr;
  std::unique_ptr<TProbe>* Victim = nullptr;  // freed when a number changes
  std::string Tag;
};
NX_DEFINE_ITEM_CLASS(TProbe, TnxDictionaryItem, "TProbe", nullptr)

// --------------------------------------------------------------- item block

TEST(DictionaryItemBlock, WrittenForCurrentAndOlderTargetsByteForByte) {
  auto dict = TTestDictionary::Make();
  // Ids are handed out by raising the counter first, so 299 makes the next item 300.
  dict->Counter = 299;
  auto item = NewItem(dict.get());
  ASSERT_EQ(item->ItemID(), 300u);
  // At 300 characters this string is expected in the LStr form, while the short one beside it uses
  // Str; the block thus covers both encodings.
  const std::string longText(300, 'x');
  item->GetCustomStrings().Add("Name=Id");
  item->GetCustomStrings().Add(longText);
  item->SetConstraintName("PK_Orders");

  TBytesBuilder current;
  // Version 3 holds the strings, then the id, then the constraint name. The two newest targets
  // must give identical bytes.
  current.Int(3).ListBegin().Str("Name=Id").LStr(longText).ListEnd().Int(300).Str("PK_Orders");
  EXPECT_EQ(WriteBlock(*item, nxDictionaryTargetCurrent), current.Bytes);
  EXPECT_EQ(WriteBlock(*item, nxDictionaryTargetCurrentLayout), current.Bytes);

  // One layout earlier the block is version 1 and ends after the strings: id and constraint name
  // are dropped without an error.
  TBytesBuilder older;
  older.Int(1).ListBegin().Str("Name=Id").LStr(longText).ListEnd();
  EXPECT_EQ(WriteBlock(*item, nxDictionaryTargetCurrentLayout - 1), older.Bytes);
}

TEST(DictionaryItemBlock, ReadingTakesIdsAndNamesByVersion) {
  auto dict = TTestDictionary::Make();
  auto item = NewItem(dict.get());
  const uint32_t own = item->ItemID();

  // Version 1 carries no id, so the item keeps the one its dictionary gave it.
  ReadBlock(*item, TBytesBuilder().Int(1).ListBegin().Str("a").Str("b").Str("c").ListEnd().Bytes);
  EXPECT_EQ(item->ItemID(), own);
  EXPECT_EQ(item->GetCustomStrings().Count(), 3);

  // The block replaces the strings, it does not add to them.
  ReadBlock(*item, TBytesBuilder().Int(2).ListBegin().Str("z").ListEnd().Int(77).Bytes);
  EXPECT_EQ(item->ItemID(), 77u);
  ASSERT_EQ(item->GetCustomStrings().Count(), 1);
  EXPECT_EQ(item->GetCustomStrings()[0], "z");

  // Version 3 adds the constraint name. Reading it also enters the item in the dictionary's
  // constraint map, under the upper-case key UQ.
  ReadBlock(*item, TBytesBuilder().Item(nxDictionaryTargetCurrent, 90000, "Uq").Bytes);
  EXPECT_EQ(item->ItemID(), 90000u);
  EXPECT_EQ(item->ConstraintName(), "Uq");
  EXPECT_EQ(dict->Constraints.count("UQ"), 1u);

  {
    // While this guard lives, ids in the stream are read past but not taken: the block says 5 and
    // the item stays 90000. Rereading "Uq" into its present holder does not count as a duplicate.
    TnxKeepItemIDs keep;
    ReadBlock(*item, TBytesBuilder().Item(nxDictionaryTargetCurrent, 5, "Uq").Bytes);
  }
  EXPECT_EQ(item->ItemID(), 90000u);

  // Only versions 1 to 3 are readable, so the values just outside that range and a negative one
  // are refused.
  for (int32_t version : {0, 4, -1})
    EXPECT_EQ(CaughtError([&] {
                ReadBlock(*item, TBytesBuilder().Int(version).ListBegin().ListEnd().Bytes);
              }).first,
              nxeIncompatibleStream)
        << version;
}

TEST(DictionaryItemBlock, AssignCopiesThroughTheStreamAndKeepsTheId) {
  auto dict = TTestDictionary::Make();
  auto source = NewItem(dict.get());
  auto target = NewItem(dict.get());
  source->GetCustomStrings().Add("k=v");
  target->GetCustomStrings().Add("old");

  // The copy replaces the target's strings, so "old" disappears, but the id must stay distinct
  // because both items live in one dictionary.
  target->Assign(*source);
  EXPECT_NE(target->ItemID(), source->ItemID());
  ASSERT_EQ(target->GetCustomStrings().Count(), 1);
  EXPECT_EQ(target->GetCustomStrings()[0], "k=v");
  // The count of active keep-id requests has to be back at zero, or later reads would go on
  // ignoring stored ids.
  EXPECT_EQ(nxKeepItemIDsCount(), 0);

  // Neither an item of another class nor null is a valid source. The cast gives the null a pointer
  // type, which selects the pointer form of Assign.
  TProbe other(nullptr);
  EXPECT_THROW(target->Assign(other), EConvertError);
  EXPECT_THROW(target->Assign(static_cast<const TnxPersistent*>(nullptr)), EConvertError);
}

TEST(DictionaryItem, ItemIdsComeFromTheDictionaryAbove) {
  auto dict = TTestDictionary::Make();
  // The dictionary's own two members take the first ids, so the first item a test adds gets 3.
  EXPECT_EQ(dict->Files->ItemID(), 1u);
  EXPECT_EQ(dict->FieldList->ItemID(), 2u);
  // The owner here is the field list, not the dictionary; the id still comes from the dictionary
  // further up. Without one above it, an item has id 0.
  auto child = NewItem(dict->FieldList.get());
  EXPECT_EQ(child->ItemID(), 3u);
  auto loose = NewItem(nullptr);
  EXPECT_EQ(loose->ItemID(), 0u);
}

TEST(DictionaryItem, ConstraintNames) {
  auto dict = TTestDictionary::Make();
  auto a = NewItem(dict.get());
  auto b = NewItem(dict.get());
  a->SetConstraintName("PK_Orders");
  // The message quotes the offending character rather than the whole name.
  const auto invalid = CaughtError([&] { b->SetConstraintName("bad* name"); });
  EXPECT_EQ(invalid.first, DBIERR_INVALIDNAME);
  EXPECT_EQ(invalid.second, "Invalid name. \"*\" is not a valid character.");

  b->SetConstraintName("Other");
  // Names are unique regardless of case: "pk_orders" and "PK_Orders" share the key PK_ORDERS. The
  // refused call must leave both the old name and its map entry in place.
  const auto dup = CaughtError([&] { b->SetConstraintName("pk_orders"); });
  EXPECT_EQ(dup.first, DBIERR_NAMENOTUNIQUE);
  EXPECT_EQ(dup.second, "Constraint name already in use: \"pk_orders\"");
  EXPECT_EQ(b->ConstraintName(), "Other");
  EXPECT_EQ(dict->Constraints.at("OTHER"), b.get());
  EXPECT_EQ(dict->Constraints.at("PK_ORDERS"), a.get());

  // Renaming removes the old key, and a leading dollar sign is accepted.
  b->SetConstraintName("$Renamed");
  EXPECT_EQ(dict->Constraints.count("OTHER"), 0u);
  // The map holds plain pointers to items, so a destroyed item has to take its entry with it.
  a.reset();
  EXPECT_EQ(dict->Constraints.count("PK_ORDERS"), 0u);
  // An empty name means no constraint; it frees the old key and adds no entry of its own.
  b->SetConstraintName("");
  EXPECT_TRUE(dict->Constraints.empty());
}

TEST(DictionaryItem, WritesAreRefusedWhenTheDictionaryIsReadOnly) {
  auto dict = TTestDictionary::Make();
  // The file is added before the dictionary is locked, because adding one is itself refused
  // afterwards.
  TnxFileDescriptor& file = dict->Files->AddFile("");
  dict->ReadOnly = true;
  const auto error = CaughtError([&] { file.SetDescription("x"); });
  EXPECT_EQ(error.first, nxeDictionaryReadOnly);
  EXPECT_EQ(error.second, "The data dictionary is read only");
  EXPECT_EQ(CaughtError([&] { dict->Files->AddFile("ix"); }).first, nxeDictionaryReadOnly);
}

TEST(DictionaryItem, ParentsAndRelatedDescriptors) {
  auto dict = TTestDictionary::Make();
  auto probe = std::make_unique<TProbe>(dict->FieldList.get());

  TnxDictionaryItem* found = nullptr;
  EXPECT_TRUE(probe->TryGetParentOfClass(TTestDictionary::ClassInfo(), found));
  EXPECT_EQ(found, dict.get());
  // The search starts at the owner and takes the nearest match. Every item is a TnxDictionaryItem,
  // so the field list is found before the dictionary.
  EXPECT_TRUE(probe->TryGetParentOfClass(TnxDictionaryItem::ClassInfo(), found));
  EXPECT_EQ(found, dict->FieldList.get());
  // The files descriptor is a sibling of the field list, not an ancestor of the probe, so a search
  // through parents misses it. The related search below does reach it.
  const auto noParent =
      CaughtError([&] { probe->GetParentOfClass(TnxFilesDescriptor::ClassInfo()); });
  EXPECT_EQ(noParent.first, DBIERR_OBJNOTFOUND);
  EXPECT_EQ(noParent.second, "No Parent of type TnxFilesDescriptor could be found");

  // The dictionary answers for its files; an item answers for itself.
  EXPECT_EQ(probe->GetRelatedDescriptor(TnxFilesDescriptor::ClassInfo()), dict->Files.get());
  EXPECT_EQ(probe->GetRelatedDescriptor(TProbe::ClassInfo()), probe.get());
  TnxFilesDescriptor* files = nullptr;
  // No class is passed here; the type of the pointer decides what is searched for.
  EXPECT_TRUE(probe->FindRelated(files));
  EXPECT_EQ(files, dict->Files.get());

  TProbe loose(nullptr);
  const auto none =
      CaughtError([&] { loose.GetRelatedDescriptor(TnxFilesDescriptor::ClassInfo()); });
  EXPECT_EQ(none.first, DBIERR_OBJNOTFOUND);
  EXPECT_EQ(none.second, "No related Descriptor of type TnxFilesDescriptor could be found");
}

TEST(DictionaryItem, ForEachDependentItemWalksChildrenInCreationOrder) {
  auto root = NewItem(nullptr);
  auto target = NewItem(nullptr);
  // Growing this vector moves the unique_ptrs, not the probes, so the raw pointers used as owners
  // stay valid.
  std::vector<std::unique_ptr<TProbe>> probes;
  auto add = [&](TnxDictionaryItem* owner, std::string tag, bool depends) {
    probes.push_back(std::make_unique<TProbe>(owner));
    probes.back()->Tag = std::move(tag);
    if (depends) probes.back()->Target = target.get();
    return probes.back().get();
  };
  // The tree is root with a, b and c, and a1 below a. All but b depend on the target.
  TProbe* a = add(root.get(), "a", true);
  add(a, "a1", true);
  add(root.get(), "b", false);
  add(root.get(), "c", true);

  std::vector<std::string> seen;
  auto collect = [&](int32_t answer) {
    // The answer is captured by value because the returned callback outlives the call to collect.
    return [&seen, answer](TnxDictionaryItem& child) {
      // The cast holds because every item below root was made as a TProbe.
      seen.push_back(static_cast<TProbe&>(child).Tag);
      return answer;
    };
  };
  // Without nesting a1 is left out. The answer 7 does not end this walk: c is still visited after
  // a, and 7 is returned.
  EXPECT_EQ(root->ForEachDependentItem(*target, false, collect(7)), 7);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
  seen.clear();
  // With nesting, a child comes before its own children and those before the next sibling, giving
  // a, a1, c.
  EXPECT_EQ(root->ForEachDependentItem(*target, true, collect(0)), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a1", "c"}));
  seen.clear();
  // Here the answer 1 ends the nested walk at a, before a1 is reached.
  EXPECT_EQ(root->ForEachDependentItem(*target, true, collect(1)), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
  // No probe targets root, so the callback's 5 never comes back.
  EXPECT_EQ(root->ForEachDependentItem(*root, true, collect(5)), 0);
}

TEST(DictionaryItem, CacheSwitchesTheWholeTree) {
  auto root = NewItem(nullptr);
  auto child = NewItem(root.get());
  auto grandChild = NewItem(child.get());
  // Switching at the root must reach two levels down, both on and off.
  root->BeginCache();
  EXPECT_TRUE(grandChild->CacheActive());
  root->EndCache();
  EXPECT_FALSE(child->CacheActive());
  EXPECT_FALSE(grandChild->CacheActive());
}

TEST(DictionaryItem, ChildrenLeaveTheirParentAndOutliveIt) {
  auto root = NewItem(nullptr);
  auto a = NewItem(root.get());
  auto b = NewItem(root.get());
  EXPECT_EQ(root->ChildCount(), 2);
  a.reset();
  ASSERT_EQ(root->ChildCount(), 1);
  EXPECT_EQ(root->Child(0), b.get());
  // A parent does not own its children. Its destruction only clears their owner, and b remains
  // valid.
  root.reset();
  EXPECT_EQ(b->GetOwner(), nullptr);
}

TEST(DictionaryItem, FixedSubDescriptorMustBePresentAndOfItsOwnClass) {
  // The host only lends its reading method; the descriptor being filled is the separate files
  // object.
  TProbe host(nullptr);
  auto files = TnxFilesDescriptor::Create(nullptr);
  auto read = [&](const TBytes& bytes) {
    TnxStaticMemoryStream stream(static_cast<const void*>(bytes.data()),
                                 static_cast<int64_t>(bytes.size()));
    TnxReader reader(stream);
    host.ReadFixedSubDescriptor(reader, *files);
  };
  // This is the files descriptor's own block with one file inside. The presence flag and class
  // name that precede it are put in front below, and both class names are in unusual case to show
  // that case is ignored.
  const TBytes block =
      TBytesBuilder().Item(nxDictionaryTargetCurrent).Int(1).Int(1).Str("tnxfiledescriptor").Str("")
          .Item(nxDictionaryTargetCurrent).Int(1).Str("Main").Int(8192).Int(4).Int(1).Bytes;
  TBytes present = TBytesBuilder().Bool(true).Str("TNXFILESDESCRIPTOR").Bytes;
  present.insert(present.end(), block.begin(), block.end());
  read(present);
  ASSERT_EQ(files->FileCount(), 1);
  EXPECT_EQ(files->File(0).BlockSizeIndex(), 1);

  // A fixed sub-descriptor already exists in its host, so a stream that marks it absent is an
  // error, not a request to remove it.
  EXPECT_EQ(CaughtError([&] { read(TBytesBuilder().Bool(false).Bytes); }).first,
            nxeIncompatibleStream);
  // A class name other than that of the existing object is refused as well.
  EXPECT_EQ(CaughtError([&] {
              read(TBytesBuilder().Bool(true).Str("TnxFileDescriptor").Bytes);
            }).first,
            nxeIncompatibleStream);
}

// ------------------------------------------------------------ registries

TEST(DescriptorRegistry, LookUpsIgnoreCaseAndUnknownNamesNameTheFamily) {
  const TnxItemClass& heap = TnxBaseHeapDescriptor::ClassInfo();
  // A lookup stays within the family of the class it is asked on, so the heap class does not find
  // a block heap.
  EXPECT_EQ(heap.FindRegisteredClass("tnxbaseblockheapdescriptor"), nullptr);
  EXPECT_EQ(TnxBaseBlockHeapDescriptor::ClassInfo().FindRegisteredClass(
                "TNXBASEBLOCKHEAPDESCRIPTOR"),
            &TnxBaseBlockHeapDescriptor::ClassInfo());
  EXPECT_EQ(TnxHeapRecordDescriptor::ClassInfo().FindRegisteredClass("tnxheaprecorddescriptor"),
            &TnxHeapRecordDescriptor::ClassInfo());

  // Pairs a family with the word that opens its error message.
  struct TCase {
    TnxDescriptorFamily Family;
    const char* Text;
  };
  const TCase cases[] = {
      {TnxDescriptorFamily::dfFile, "FileDescriptor"},
      {TnxDescriptorFamily::dfLocale, "LocaleDescriptor"},
      {TnxDescriptorFamily::dfDefaultValue, "DefaultValueDescriptor"},
      {TnxDescriptorFamily::dfValidations, "ValidationsDescriptor"},
      {TnxDescriptorFamily::dfMainIndices, "IndicesDescriptor"},
      {TnxDescriptorFamily::dfNestedTable, "TableDescriptor"},
  };
  TProbe reader(nullptr);
  for (const TCase& c : cases) {
    // The presence flag is true, so the reader goes on to the class name and fails to find it in
    // the given family.
    TBytes bytes = TBytesBuilder().Bool(true).Str("TnxNoSuchDescriptor").Bytes;
    TnxStaticMemoryStream stream(static_cast<const void*>(bytes.data()),
                                 static_cast<int64_t>(bytes.size()));
    TnxReader r(stream);
    const auto error =
        CaughtError([&] { reader.ReadOptionalClass(r, nxDescriptorRegistry(c.Family)); });
    EXPECT_EQ(error.first, nxeUnsupportedDescriptor);
    EXPECT_EQ(error.second,
              std::string(c.Text) + " class is not supported: TnxNoSuchDescriptor");
  }
}

TEST(DescriptorRegistry, NamesAreUniqueAndAClassLeavesWithAllItsNames) {
  TnxDescriptorRegistry& registry = nxDescriptorRegistry(TnxDescriptorFamily::dfBlockHeap);
  const int32_t before = registry.Count();
  // The same name in another case is already taken.
  EXPECT_THROW(TnxBaseBlockHeapDescriptor::ClassInfo().RegisterClass("TNXbaseBLOCKheapDESCRIPTOR"),
               EListError);
  // A class of no family cannot register.
  EXPECT_THROW(TProbe::ClassInfo().RegisterClass(), EnxBaseException);

  // A class may hold several names. With the extra one the count is before + 1; unregistering
  // drops both names, giving before - 1; registering again under its own name restores it. Other
  // tests look this class up, so that last step is needed.
  TnxBaseBlockHeapDescriptor::ClassInfo().RegisterClass("TnxOldBlockHeap");
  EXPECT_EQ(registry.Count(), before + 1);
  TnxBaseBlockHeapDescriptor::ClassInfo().UnregisterClass();
  EXPECT_EQ(registry.Count(), before - 1);
  TnxBaseBlockHeapDescriptor::ClassInfo().RegisterClass();
  EXPECT_EQ(registry.Count(), before);
  EXPECT_EQ(registry.Find("TnxOldBlockHeap"), nullptr);
}

// ------------------------------------------------------ number notifications

TEST(NumberRule, InsertRemoveMoveAndRefusal) {
  struct TCase {
    // N is the number a holder keeps, and Old and New describe the change, with -1 for none.
    int32_t N, Old, New, Expected;
  };
  // Insertion at New raises N when N >= New. Removal of Old lowers larger numbers and turns an
  // equal one into -1. A move shifts the numbers in between: for 2 to 5, N = 5 becomes 4 and 6
  // stays; for 5 to 2, N = 3 becomes 4 and 1 stays. The moved number itself becomes New.
  const TCase cases[] = {
      // insertion at New
      {3, -1, 0, 4}, {3, -1, 3, 4}, {3, -1, 4, 3}, {0, -1, 0, 1},
      // removal of Old
      {3, 1, -1, 2}, {3, 4, -1, 3}, {3, 3, -1, -1}, {0, 2, -1, 0},
      // moves
      {3, 3, 5, 5}, {3, 2, 5, 2}, {5, 2, 5, 4}, {6, 2, 5, 6},
      {3, 5, 2, 4}, {2, 5, 2, 3}, {1, 5, 2, 1}, {5, 5, 2, 2},
      // a holder without a number takes the first one inserted
      {-1, -1, 0, 0}, {-1, 0, -1, -1},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(nxNumberAfterChange(c.N, c.Old, c.New), c.Expected)
        << c.N << " " << c.Old << "->" << c.New;

  // A refusal needs all three conditions: the phase before removal, the holder's own number, and
  // New at -1. The next lines break one at a time.
  EXPECT_TRUE(nxNumberRemovalRefused(2, nxPhaseBeforeRemove, 2, -1));
  EXPECT_FALSE(nxNumberRemovalRefused(2, nxPhaseBeforeRemove, 3, -1));
  EXPECT_FALSE(nxNumberRemovalRefused(2, nxPhaseBeforeRemove, 2, 4));
  EXPECT_FALSE(nxNumberRemovalRefused(2, nxPhaseAfterChange, 2, -1));
}

TEST(NumberListeners, NotifiedInRegistrationOrderWhateverTheAddresses) {
  auto source = TnxFilesDescriptor::Create(nullptr);
  std::vector<std::string> log;
  auto first = std::make_unique<TProbe>(nullptr);
  auto second = std::make_unique<TProbe>(nullptr);
  // Both probes write to one log, which makes their relative order visible.
  for (TProbe* p : {first.get(), second.get()}) p->Log = &log;
  first->Tag = "first";
  second->Tag = "second";

  // Either order of registration is kept, so the order is not by address.
  second->ListenTo(*source, TnxNumberKind::nkFile);
  first->ListenTo(*source, TnxNumberKind::nkFile);
  // Listening twice to the same source must not lead to two calls.
  first->ListenTo(*source, TnxNumberKind::nkFile);
  source->NotifyFileListeners(nxPhaseAfterChange, 1, -1);
  EXPECT_EQ(log, (std::vector<std::string>{"second:0,1,-1", "first:0,1,-1"}));

  log.clear();
  // Leaving and joining again puts a listener at the end, so second now follows first.
  second->UnregisterFileListener();
  second->ListenTo(*source, TnxNumberKind::nkFile);
  source->NotifyFileListeners(nxPhaseBeforeRemove, 0, -1);
  EXPECT_EQ(log, (std::vector<std::string>{"first:1,0,-1", "second:1,0,-1"}));
}

TEST(NumberListeners, AListenerFreedDuringANotificationIsNotCalled) {
  auto source = TnxFilesDescriptor::Create(nullptr);
  std::vector<std::string> log;
  auto killer = std::make_unique<TProbe>(nullptr);
  auto victim = std::make_unique<TProbe>(nullptr);
  killer->Tag = "killer";
  killer->Log = victim->Log = &log;
  killer->Victim = &victim;
  // The killer has to register first; otherwise the victim would log its own entry before being
  // freed.
  killer->ListenTo(*source, TnxNumberKind::nkFile);
  victim->ListenTo(*source, TnxNumberKind::nkFile);
  source->NotifyFileListeners(nxPhaseAfterChange, 0, -1);
  EXPECT_EQ(log, (std::vector<std::string>{"killer:0,0,-1"}));
  EXPECT_EQ(victim, nullptr);
  // The freed listener has left the list, and only the killer remains.
  EXPECT_EQ(source->GetNumberListeners()->Count(), 1);
}

TEST(NumberListeners, EitherSideMayGoFirst) {
  auto source = TnxFilesDescriptor::Create(nullptr);
  auto listener = std::make_unique<TProbe>(nullptr);
  listener->ListenTo(*source, TnxNumberKind::nkFile);
  EXPECT_TRUE(listener->IsListening(TnxNumberKind::nkFile));
  EXPECT_EQ(source->GetNumberListeners()->Count(), 1);
  listener.reset();
  EXPECT_EQ(source->GetNumberListeners()->Count(), 0);

  listener = std::make_unique<TProbe>(nullptr);
  listener->ListenTo(*source, TnxNumberKind::nkFile);
  // When the source goes first, the listener must forget it. The unregister call below then has
  // nothing to leave and must simply return.
  source.reset();
  EXPECT_FALSE(listener->IsListening(TnxNumberKind::nkFile));
  listener->UnregisterFileListener();
}

TEST(NumberListeners, RegistrationFindsTheSourceThroughRelatedDescriptors) {
  auto dict = TTestDictionary::Make();
  auto probe = std::make_unique<TProbe>(dict->FieldList.get());
  // The probe sits under the field list, so the files descriptor is reached through the dictionary
  // above.
  EXPECT_TRUE(probe->RegisterFileListener());
  EXPECT_TRUE(dict->Files->GetNumberListeners()->Contains(*probe));
  EXPECT_TRUE(probe->RegisterFieldListener());
  EXPECT_TRUE(dict->FieldList->Listeners.Contains(*probe));
  // No main indices descriptor is registered in this program.
  EXPECT_FALSE(probe->RegisterIndexListener());

  // With no dictionary above, registration reports false instead of raising an error.
  TProbe loose(nullptr);
  EXPECT_FALSE(loose.RegisterFileListener());
}

}  // namespace
}  // namespace nx::test
