/*
 * Exercises a table dictionary and the descriptors hanging off it: default contents, validation,
 * the read-only state, constraint names, nested tables, look-ups, copying and equality. The tests
 * build their own dictionaries through NewEmptyDictionary, usually add integer fields with AddInt,
 * and then compare the resulting state. Expected failures go through CaughtError, which hands back
 * the error's code and text for comparison. Many references and pointers used here borrow from
 * descriptors the dictionary owns, so the order of clearing, loading and checking matters. The
 * nested-table tests share a fixture that builds a fresh tree for each test.
 */
#include "nxsdDataDictionary.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TableTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryFulltext.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Initialised at namespace scope, so the registration call runs during static initialisation,
// before the test bodies here.
const auto* const kDataDictionaryEnvironment = nxtest::AddUnitEnvironment<TTableEnvironment>(__FILE__);

// The caller owns the result. It also serves as the yardstick for default contents, as in the
// Clear test, which compares a cleared dictionary with a new one.
std::unique_ptr<TnxDataDictionary> NewEmptyDictionary() { return TnxDataDictionary::Create(); }

// Takes the common base class so that the same helper works on a dictionary and on a nested table.
// The returned reference belongs to the table's own field, so it must not outlive that field.
TnxFieldDescriptor& AddInt(TnxBaseTableDescriptor& table, std::string_view name) {
  return table.FieldsDescriptor().AddField(name, "", nxtInt32, 0, 0, false);
}

// ------------------------------------------------------ default dictionary

TEST(DataDictionaryDefault, NewDictionaryDescribesAMinimalTable) {
  auto d = NewEmptyDictionary();
  EXPECT_EQ(d->Version(), 3);
  EXPECT_EQ(d->HeaderSignature(), "NX!2");
  EXPECT_EQ(d->EncryptionEngine(), "");
  EXPECT_EQ(d->BaseName(), "");
  EXPECT_FALSE(d->ReadOnly());

  ASSERT_NE(d->StreamDescriptor(), nullptr);
  EXPECT_EQ(d->StreamDescriptor()->StreamEngine(), "nx1xDefault");
  EXPECT_EQ(d->StreamDescriptor()->HeaderSection(), "Stream");

  ASSERT_NE(d->RecordDescriptor(), nullptr);
  // Comparing class info addresses demands exactly this class. A dynamic_cast would also accept a
  // descendant such as TnxHeapRecordDescriptor, which a new dictionary must not have.
  EXPECT_EQ(&d->RecordDescriptor()->ClassType(), &TnxBaseRecordDescriptor::ClassInfo());
  EXPECT_EQ(d->RecordDescriptor()->RecordEngine(), "nx1xDefault");
  EXPECT_EQ(d->RecordDescriptor()->FileNumber(), 0);
  EXPECT_EQ(d->RecordDescriptor()->HeaderSection(), "Record");

  // A fatal assertion, because the next line takes file 0; with an EXPECT the test would carry on
  // and index an empty list.
  ASSERT_EQ(d->FilesDescriptor().FileCount(), 1);
  const TnxFileDescriptor& file = d->FilesDescriptor().File(0);
  EXPECT_EQ(file.Extension(), "");
  EXPECT_EQ(file.BlockSizeIndex(), 0);
  EXPECT_EQ(file.InitialSize(), 4);
  EXPECT_EQ(file.GrowSize(), 1);
  EXPECT_EQ(file.Description(), "Data/DataDict File");

  TnxMainIndicesDescriptor* indices = d->IndicesDescriptor();
  ASSERT_NE(indices, nullptr);
  EXPECT_EQ(indices->HeaderSection(), "Indices");
  ASSERT_EQ(indices->IndexCount(), 1);
  EXPECT_EQ(indices->DefaultIndex(), 0);
  const TnxIndexDescriptor& index = indices->Index(0);
  EXPECT_EQ(index.Name(), "Sequential Access Index");
  EXPECT_EQ(index.Description(), "Sequential Access Index");
  EXPECT_EQ(index.FileNumber(), 0);
  EXPECT_EQ(index.DuplicatesMode(), 0);
  EXPECT_EQ(index.IndexEngine(), "nx1xDefault");
  EXPECT_EQ(&index.KeyDescriptor().ClassType(), &TnxRefKeyDescriptor::ClassInfo());

  EXPECT_EQ(d->FieldsDescriptor().GetFieldCount(), 0);
  // Optional parts start out as null pointers, while the custom descriptor and table lists exist
  // from the start and are merely empty. Code reading a new dictionary has to test the former for
  // null.
  EXPECT_EQ(d->BlobDescriptor(), nullptr);
  EXPECT_EQ(d->AutoIncDescriptor(), nullptr);
  EXPECT_EQ(d->OwnLocaleDescriptor(), nullptr);
  EXPECT_EQ(d->CustomDescsDescriptor().CustomDescriptorCount(), 0);
  EXPECT_EQ(d->TablesDescriptor().TableCount(), 0);
}

TEST(DataDictionaryDefault, ClearKeepingEmptyLeavesNothingButKeepsTheCounter) {
  auto d = NewEmptyDictionary();
  AddInt(*d, "Id");
  d->TablesDescriptor().AddTable("Orders");
  // Taken after the additions, so the comparison further down shows that Clear(true) neither
  // resets the counter nor uses up IDs.
  const uint32_t counter = d->ItemIDCounter();
  d->Clear(true);
  EXPECT_EQ(d->StreamDescriptor(), nullptr);
  EXPECT_EQ(d->RecordDescriptor(), nullptr);
  EXPECT_EQ(d->IndicesDescriptor(), nullptr);
  EXPECT_EQ(d->FilesDescriptor().FileCount(), 0);
  EXPECT_EQ(d->FieldsDescriptor().GetFieldCount(), 0);
  EXPECT_EQ(d->TablesDescriptor().TableCount(), 0);
  EXPECT_EQ(d->ItemIDCounter(), counter);

  // Passing false rebuilds the default parts. They draw new item IDs, so the counter moves past
  // its old value, yet the dictionary still equals a new one because IsEqual leaves the counter
  // out.
  d->Clear(false);
  EXPECT_TRUE(d->IsEqual(*NewEmptyDictionary()));
  EXPECT_GT(d->ItemIDCounter(), counter);
}

TEST(DataDictionaryDefault, ItemIDsCountUpFromOne) {
  auto d = NewEmptyDictionary();
  // The fields descriptor is the first item the dictionary creates.
  EXPECT_EQ(d->FieldsDescriptor().ItemID(), 1u);
  // The counter holds the last ID given out, not the next free one. If it reads n here, the new
  // field gets n + 1, and NextItemID then returns n + 2 and leaves the counter there.
  const uint32_t before = d->ItemIDCounter();
  TnxFieldDescriptor& field = AddInt(*d, "Id");
  EXPECT_EQ(field.ItemID(), before + 1);
  EXPECT_EQ(d->NextItemID(), before + 2);
  EXPECT_EQ(d->ItemIDCounter(), before + 2);
}

// ---------------------------------------------------------- validation

TEST(DataDictionaryCheckValid, NeedsAFieldARecordAndAStreamDescriptor) {
  auto d = NewEmptyDictionary();
  auto [code, text] = CaughtError([&] { d->CheckValid(false); });
  EXPECT_EQ(code, DBIERR_INVALIDRECSTRUCT);
  EXPECT_EQ(text, "FieldsDescriptor requires a minimum of one field");

  AddInt(*d, "Id");
  // A bare call is a check as well: an exception escaping from it fails the test. It shows that
  // one field is enough to make the default dictionary valid.
  d->CheckValid(false);

  // Each step repairs the previous fault before causing the next, so exactly one thing is missing
  // whenever CheckValid runs and the error can be tied to it.
  d->RemoveRecordDescriptor();
  std::tie(code, text) = CaughtError([&] { d->CheckValid(false); });
  EXPECT_EQ(code, DBIERR_INVALIDDESC);
  EXPECT_EQ(text, "A record descriptor is required");

  d->CreateRecordDescriptor();
  d->RemoveStreamDescriptor();
  std::tie(code, text) = CaughtError([&] { d->CheckValid(false); });
  EXPECT_EQ(code, DBIERR_INVALIDDESC);
  EXPECT_EQ(text, "A stream descriptor is required");
}

TEST(DataDictionaryCheckValid, FieldsCreateTheirStorageDescriptors) {
  auto d = NewEmptyDictionary();
  d->FieldsDescriptor().AddField("Id", "", nxtAutoInc, 0, 0, false);
  d->FieldsDescriptor().AddField("Notes", "", nxtBlobMemo, 0, 0, false);
  // No create call for either storage descriptor was made above, so finding them after this point
  // shows that the autoinc and memo fields brought them about.
  d->CheckValid(false);
  ASSERT_NE(d->AutoIncDescriptor(), nullptr);
  EXPECT_EQ(d->AutoIncDescriptor()->HeaderSection(), "AutoInc");
  ASSERT_NE(d->BlobDescriptor(), nullptr);
  EXPECT_EQ(&d->BlobDescriptor()->ClassType(), &TnxHeapBlobDescriptor::ClassInfo());
  EXPECT_EQ(d->BlobDescriptor()->HeaderSection(), "Blob");
}

TEST(DataDictionaryCheckValid, NestedTablesAreValidatedToo) {
  auto d = NewEmptyDictionary();
  AddInt(*d, "Id");
  // Unlike a new dictionary, a table fresh from AddTable has no record descriptor. It lacks fields
  // too, but the missing record descriptor is reported first; the field error shows up once that
  // is cured.
  TnxNestedTableDescriptor& orders = d->TablesDescriptor().AddTable("Orders");
  // A nested table needs a record descriptor and fields of its own.
  EXPECT_EQ(CaughtError([&] { d->CheckValid(false); }).second, "A record descriptor is required");
  orders.CreateRecordDescriptor();
  EXPECT_EQ(CaughtError([&] { d->CheckValid(false); }).first, DBIERR_INVALIDRECSTRUCT);
  AddInt(orders, "OrderId");
  d->CheckValid(false);
}

// ------------------------------------------------------------ read only

TEST(DataDictionaryReadOnly, RefusesEveryChangeIncludingClear) {
  auto d = NewEmptyDictionary();
  AddInt(*d, "Id");
  // Going read-only also switches on the caches of the fields and files descriptors. They are
  // checked again after the refused changes, since a change that got part of the way could have
  // dropped them.
  d->MakeReadOnly();
  EXPECT_TRUE(d->ReadOnly());
  EXPECT_TRUE(d->FieldsDescriptor().CacheActive());
  EXPECT_TRUE(d->FilesDescriptor().CacheActive());

  // The entries run in order against the same dictionary, with the text naming the culprit in a
  // failure message. The lambdas capture by reference, so the dictionary has to outlive this list.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"AddField", [&] { AddInt(*d, "More"); }},
      {"Clear", [&] { d->Clear(false); }},
      {"ClearAll", [&] { d->ClearAll(); }},
      {"AddTable", [&] { d->TablesDescriptor().AddTable("Orders"); }},
      {"AddCustomDescriptor", [&] { d->CustomDescsDescriptor().AddCustomDescriptor("X"); }},
      {"CreateBlobDescriptor", [&] { d->CreateBlobDescriptor(); }},
      {"RemoveIndicesDescriptor", [&] { d->RemoveIndicesDescriptor(); }},
      {"SetEncryptionEngine", [&] { d->SetEncryptionEngine("x"); }},
      {"LoadFromStream",
       [&] {
         // The stream is empty, so the read-only error has to come before any complaint about what
         // the stream contains.
         TnxMemoryStream stream;
         d->LoadFromStream(stream, "T");
       }},
      {"SetVersion", [&] { d->SetVersion(2); }},
  };
  for (const auto& [what, change] : changes) {
    auto [code, text] = CaughtError(change);
    EXPECT_EQ(code, nxeDictionaryReadOnly) << what;
    EXPECT_EQ(text, "The data dictionary is read only") << what;
  }
  // Still the dictionary it was, still read-only and cached.
  EXPECT_TRUE(d->ReadOnly());
  // A count of one shows that neither the refused AddField nor the two refused clears left a
  // trace. The indices descriptor below does the same for its refused removal.
  EXPECT_EQ(d->FieldsDescriptor().GetFieldCount(), 1);
  EXPECT_NE(d->IndicesDescriptor(), nullptr);
  EXPECT_TRUE(d->FieldsDescriptor().CacheActive());
  d->CheckValid(false);
}

// ------------------------------------------------------ constraint names

TEST(DataDictionaryConstraints, ANameBelongsToOneItemOfATable) {
  auto d = NewEmptyDictionary();
  AddInt(*d, "Id");
  TnxMainIndicesDescriptor& indices = *d->IndicesDescriptor();
  // The new indexes follow the default sequential one. Both references point at items owned by the
  // indices descriptor and last only until the item is removed.
  TnxIndexDescriptor& first = indices.AddIndex("ById", 0, nxIndexUnique, "");
  TnxIndexDescriptor& second = indices.AddIndex("ById2", 0, nxIndexUnique, "");
  first.SetConstraintName("PK_Orders");
  // The name was set as PK_Orders and is found as pk_orders: constraint names are looked up
  // without regard to case, and the clash check that follows works the same way.
  EXPECT_EQ(d->FindConstraint("pk_orders"), &first);

  auto [code, text] = CaughtError([&] { second.SetConstraintName("PK_ORDERS"); });
  EXPECT_EQ(code, DBIERR_NAMENOTUNIQUE);
  EXPECT_EQ(text, "Constraint name already in use: \"PK_ORDERS\"");
  // A refused name changes nothing on either side: the second index stays unnamed and the first
  // keeps its hold on PK_Orders.
  EXPECT_EQ(second.ConstraintName(), "");
  EXPECT_EQ(d->FindConstraint("PK_Orders"), &first);

  // Renaming frees the old name; freeing the item frees its name.
  first.SetConstraintName("PK_Orders2");
  EXPECT_EQ(d->FindConstraint("PK_Orders"), nullptr);
  second.SetConstraintName("PK_Orders");
  EXPECT_EQ(d->FindConstraint("PK_Orders"), &second);
  // This ends the life of the index behind second, so that reference must not be used from here
  // on. Its name has to leave the table's list too, or FindConstraint would return a pointer to a
  // freed item.
  indices.RemoveIndexByName("ById2");
  EXPECT_EQ(d->FindConstraint("PK_Orders"), nullptr);
  EXPECT_EQ(d->FindConstraint("PK_Orders2"), &first);

  // A colon, which separates the steps of a table path, is refused in a constraint name.
  EXPECT_EQ(CaughtError([&] { first.SetConstraintName("bad:name"); }).first, DBIERR_INVALIDNAME);
}

TEST(DataDictionaryConstraints, NestedTablesKeepTheirOwnNames) {
  auto d = NewEmptyDictionary();
  TnxNestedTableDescriptor& orders = d->TablesDescriptor().AddTable("Orders");
  // The dictionary takes the name first. If both levels shared one list of names, giving it to the
  // nested field would throw.
  AddInt(*d, "Id").SetConstraintName("Key");
  TnxFieldDescriptor& nestedField = AddInt(orders, "Id");
  nestedField.SetConstraintName("Key");
  EXPECT_EQ(orders.FindConstraint("Key"), &nestedField);
  EXPECT_NE(d->FindConstraint("Key"), &nestedField);
}

TEST(DataDictionaryConstraints, CanAcceptItemRefusesANameInUse) {
  auto source = NewEmptyDictionary();
  AddInt(*source, "Id");
  TnxIndexDescriptor& index = source->IndicesDescriptor()->AddIndex("ById", 0, 0, "");
  // static_cast checks nothing at run time. It relies on AddIndex creating a TnxCompKeyDescriptor
  // when no key class is passed; if that default changed, this cast would be undefined behaviour.
  // The key refers to its field by number, which matters for the target below.
  static_cast<TnxCompKeyDescriptor&>(index.KeyDescriptor()).AddKeyField(0);
  index.SetConstraintName("PK");

  auto target = NewEmptyDictionary();
  EXPECT_FALSE(target->CanAcceptItem(index));  // no field 0 there
  AddInt(*target, "Id");
  EXPECT_TRUE(target->CanAcceptItem(index));
  // Here the name is taken by the table itself, not by another index, and it still blocks the
  // item. CanAcceptItem answers false in such cases where setting the name would throw.
  target->SetConstraintName("PK");
  EXPECT_FALSE(target->CanAcceptItem(index));
}

// --------------------------------------------------------- nested tables

class DataDictionaryNestedTables : public ::testing::Test {
protected:
  // Builds a root with the children Orders and Customers, and Lines below Orders, so tests have a
  // sibling, a child and a grandchild to work with.
  void SetUp() override {
    Dictionary = NewEmptyDictionary();
    Orders = &Dictionary->TablesDescriptor().AddTable("Orders");
    Customers = &Dictionary->TablesDescriptor().AddTable("Customers");
    Lines = &Orders->TablesDescriptor().AddTable("Lines");
  }

  // Owns the whole tree; the three pointers below merely borrow from it. A test that loads the
  // dictionary again has to look its tables up afresh, as TableNamesFollowTheParents does.
  std::unique_ptr<TnxDataDictionary> Dictionary;
  TnxNestedTableDescriptor* Orders = nullptr;
  TnxNestedTableDescriptor* Customers = nullptr;
  TnxNestedTableDescriptor* Lines = nullptr;
};

TEST_F(DataDictionaryNestedTables, TableNamesFollowTheParents) {
  AddInt(*Dictionary, "Id");
  TnxMemoryStream stream;
  // The base name comes from loading; a dictionary written and read back
  // under "Inv" names its nested tables after it.
  for (TnxBaseTableDescriptor* t : {static_cast<TnxBaseTableDescriptor*>(Orders),
                                    static_cast<TnxBaseTableDescriptor*>(Customers),
                                    static_cast<TnxBaseTableDescriptor*>(Lines)}) {
    // A field and a record descriptor are what CheckValid demands of a nested table. The root
    // needs just the field, since a new dictionary already has its record descriptor.
    AddInt(*t, "Id");
    t->CreateRecordDescriptor();
  }
  Dictionary->SaveToStream(stream);
  Dictionary->LoadFromStream(stream, "Inv");
  // Resolved anew instead of using the fixture's Lines pointer, because loading replaces the
  // tables. The full name joins the base name and the steps with colons: Inv, Orders, Lines.
  TnxBaseTableDescriptor& lines = TnxBaseTableDescriptor::ResolveTablePath(*Dictionary, "Orders:Lines");
  EXPECT_EQ(lines.GetTableName(), "Inv:Orders:Lines");
  EXPECT_EQ(Dictionary->GetTableName(), "Inv");

  // Without a parent there is nothing to put in front, so the table name is the bare name.
  auto solo = TnxNestedTableDescriptor::Create(nullptr, "Solo");
  EXPECT_EQ(solo->GetTableName(), "Solo");
}

TEST_F(DataDictionaryNestedTables, ResolveTablePathWalksDownAndUp) {
  struct TCase {
    TnxBaseTableDescriptor* From;
    const char* Path;
    TnxBaseTableDescriptor* Expected;  // nothing: 10024
  };
  TnxBaseTableDescriptor* root = Dictionary.get();
  // A single dot stays put, two dots go up, and a name goes to a direct child, ignoring case. From
  // Lines, "..:..:Customers" visits Orders, the root, then Customers; a third ".." would step
  // above the root and fail. A trailing colon is accepted, a leading one is not. Customers cannot
  // be found from Orders, because siblings are not searched.
  const TCase cases[] = {
      {root, "", root},
      {root, ".", root},
      {root, "Orders", Orders},
      {root, "orders:LINES", Lines},
      {root, "Orders:", Orders},
      {root, ".:Orders:.:Lines", Lines},
      {Customers, "..:Orders", Orders},
      {Lines, "..:..:Customers", Customers},
      {Lines, "..", Orders},
      {Orders, "Lines:..:..", root},
      {root, "..", nullptr},
      {Lines, "..:..:..", nullptr},
      {root, "Nope", nullptr},
      {root, "Orders:Nope", nullptr},
      {root, ":Orders", nullptr},
      {Orders, "Customers", nullptr},
  };
  for (const TCase& c : cases) {
    if (c.Expected) {
      // Compares addresses, so the path must lead to that very object and not just to a table of
      // the same name.
      EXPECT_EQ(&TnxBaseTableDescriptor::ResolveTablePath(*c.From, c.Path), c.Expected) << c.Path;
    } else {
      auto [code, text] =
          CaughtError([&] { TnxBaseTableDescriptor::ResolveTablePath(*c.From, c.Path); });
      EXPECT_EQ(code, DBIERR_NOSUCHTABLE) << c.Path;
      EXPECT_EQ(text, "Table does not exist.") << c.Path;
    }
  }
}

TEST_F(DataDictionaryNestedTables, AddTableChecksNames) {
  TnxTablesDescriptor& tables = Dictionary->TablesDescriptor();
  struct TCase {
    const char* Name;
    TnxErrorCode Code;
    const char* Text;  // nothing: the name check's own message
  };
  // A single or double dot as a table name would collide with the steps ResolveTablePath gives a
  // meaning of their own, and a colon would split the name in two. ORDERS clashes with Orders
  // because table names ignore case.
  const TCase cases[] = {
      {"", DBIERR_INVALIDTABLENAME, nullptr},
      {"a:b", DBIERR_INVALIDTABLENAME, nullptr},
      {"..", DBIERR_INVALIDTABLENAME, "Invalid table name."},
      {".", DBIERR_INVALIDTABLENAME, "Invalid table name."},
      {"ORDERS", DBIERR_NAMENOTUNIQUE, "Duplicated table name: ORDERS"},
  };
  for (const TCase& c : cases) {
    auto [code, text] = CaughtError([&] { tables.AddTable(c.Name); });
    EXPECT_EQ(code, c.Code) << c.Name;
    if (c.Text) {
      EXPECT_EQ(text, c.Text) << c.Name;
    }
  }
  // Still Orders and Customers: the refused names added nothing, and Lines is not counted because
  // it belongs to Orders.
  EXPECT_EQ(tables.TableCount(), 2);
  EXPECT_EQ(tables.AddTable("$Hidden").Name(), "$Hidden");

  auto [code, text] = CaughtError([&] { tables.GetTable("Missing"); });
  EXPECT_EQ(code, DBIERR_NOSUCHTABLE);
  EXPECT_EQ(text, "Table does not exist.");

  TStringList names;
  // Put in beforehand to show that GetTableNames empties the list first. Without that there would
  // be four names instead of three, and Customers would not be at position 1.
  names.Add("stale");
  tables.GetTableNames(names);
  ASSERT_EQ(names.Count(), 3);
  EXPECT_EQ(names[1], "Customers");
  // The list carries each table's descriptor as the object beside its name, so callers can go from
  // name to table without another look-up.
  EXPECT_EQ(names.Objects(0), Orders);
}

TEST_F(DataDictionaryNestedTables, NestingHasALimit) {
  TnxBaseTableDescriptor* table = Dictionary.get();
  // Goes one level deeper per pass and ends at the deepest table allowed. Reusing the name T is
  // fine because a name has to be unique among its siblings, not along the path. The next AddTable
  // would exceed the limit.
  for (int32_t depth = 1; depth <= nxMaxNestedTableDepth; ++depth)
    table = &table->TablesDescriptor().AddTable("T");
  EXPECT_EQ(CaughtError([&] { table->TablesDescriptor().AddTable("T"); }).first,
            DBIERR_INVALIDDESC);
}

TEST_F(DataDictionaryNestedTables, EqualityComparesNamesWithoutCase) {
  auto other = NewEmptyDictionary();
  other->TablesDescriptor().AddTable("ORDERS").TablesDescriptor().AddTable("lines");
  other->TablesDescriptor().AddTable("Customers");
  EXPECT_TRUE(Dictionary->IsEqual(*other));
  // The change sits two levels down, so the comparison must descend through Orders to notice it.
  AddInt(*Lines, "Id");
  EXPECT_FALSE(Dictionary->IsEqual(*other));
}

// -------------------------------------------------------- custom descriptors

TEST(DataDictionaryCustomDescriptors, NamesAreIdentifiersUniqueWithoutCase) {
  auto d = NewEmptyDictionary();
  TnxCustomDescsDescriptor& list = d->CustomDescsDescriptor();
  TnxBaseCustomDescriptor& first = list.AddCustomDescriptor("RefInt");
  EXPECT_EQ(&first.ClassType(), &TnxBaseCustomDescriptor::ClassInfo());
  list.AddCustomDescriptor("$FullText");

  auto [code, text] = CaughtError([&] { list.AddCustomDescriptor("REFINT"); });
  EXPECT_EQ(code, DBIERR_NAMENOTUNIQUE);
  EXPECT_EQ(text, "Duplicated custom descriptor name: REFINT");
  EXPECT_EQ(CaughtError([&] { list.AddCustomDescriptor(""); }).first, DBIERR_INVALIDNAME);
  // Created without an owning list, so the refusal comes from creation itself and does not depend
  // on AddCustomDescriptor.
  EXPECT_EQ(CaughtError([&] { TnxBaseCustomDescriptor::Create(nullptr, "a/b"); }).first,
            DBIERR_INVALIDNAME);

  // The dollar sign is part of the name: leaving it out finds nothing, while a difference in case
  // does not matter.
  EXPECT_EQ(list.IndexOfCustomDescriptor("fulltext"), -1);
  EXPECT_EQ(list.IndexOfCustomDescriptor("$fulltext"), 1);
  // An index past the end is ignored rather than reported. Removing entry 0 afterwards moves
  // $FullText from position 1 to 0.
  list.RemoveCustomDescriptor(5);
  list.RemoveCustomDescriptor(0);
  ASSERT_EQ(list.CustomDescriptorCount(), 1);
  EXPECT_EQ(list.CustomDescriptor(0).Name(), "$FullText");
}

TEST(DataDictionaryCustomDescriptors, EqualityRespectsTheNamesCase) {
  auto a = NewEmptyDictionary();
  auto b = NewEmptyDictionary();
  // Stricter than the list's own uniqueness check: RefInt and refint could not stand side by side
  // in one list, yet they make two dictionaries unequal.
  a->CustomDescsDescriptor().AddCustomDescriptor("RefInt");
  b->CustomDescsDescriptor().AddCustomDescriptor("refint");
  EXPECT_FALSE(a->IsEqual(*b));
  b->CustomDescsDescriptor().ClearCustomDescriptors();
  b->CustomDescsDescriptor().AddCustomDescriptor("RefInt");
  EXPECT_TRUE(a->IsEqual(*b));
}

// ------------------------------------------------------------- look-ups

TEST(DataDictionaryLookups, BookmarkSizeFollowsTheIndexKey) {
  auto d = NewEmptyDictionary();
  EXPECT_EQ(d->GetBookmarkSize(0), 32);
  AddInt(*d, "Id");
  d->FieldsDescriptor().AddField("Name", "", nxtShortString, 20, 0, false);
  TnxIndexDescriptor& byName = d->IndicesDescriptor()->AddIndex("ByName", 0, 0, "");
  auto& key = static_cast<TnxCompKeyDescriptor&>(byName.KeyDescriptor());
  key.AddKeyField(0);
  key.AddKeyField(1);
  // The 24 is the fixed part, which is what remains once the indices descriptor is gone at the end
  // of this test. The key over Id and Name adds 26, making 50; the sequential index above adds 8,
  // making 32.
  EXPECT_EQ(d->GetBookmarkSize(1), 24 + 26);
  EXPECT_EQ(d->GetIndexNumberByName("BYNAME"), 1);
  EXPECT_EQ(d->GetFieldIndexByName("name"), 1);
  // A key as long as a key length can say (a damaged token size) gives the
  // longest bookmark, not a negative one.
  TnxIndexDescriptor& tokens = d->IndicesDescriptor()->AddIndex(
      "Tokens", 0, 2, "", &TnxMainIndexTokenKeyDescriptor::ClassInfo());
  // Adding the fixed 24 to 2147483647 does not fit in an int32_t, so the sum has to stop at the
  // maximum instead of wrapping round.
  static_cast<TnxMainIndexTokenKeyDescriptor&>(tokens.KeyDescriptor()).SetMaxTokenSize(INT32_MAX);
  EXPECT_EQ(d->GetBookmarkSize(2), INT32_MAX);

  // There are three indexes by now, numbered 0 to 2, so these are the nearest numbers outside the
  // range on either side.
  for (int32_t bad : {-1, 3}) {
    auto [code, text] = CaughtError([&] { d->GetBookmarkSize(bad); });
    EXPECT_EQ(code, DBIERR_INVALIDDESCNUM);
    EXPECT_EQ(text, "Index out of bounds: " + std::to_string(bad));
  }
  // Without an indices descriptor there is no range to check against: even number 7 yields the
  // fixed 24, and the search by name reports -1 instead of throwing.
  d->RemoveIndicesDescriptor();
  EXPECT_EQ(d->GetBookmarkSize(7), 24);
  EXPECT_EQ(d->GetIndexNumberByName("ByName"), -1);
}

TEST(DataDictionaryLookups, RelatedDescriptorsAreTheTablesOwn) {
  auto d = NewEmptyDictionary();
  TnxNestedTableDescriptor& orders = d->TablesDescriptor().AddTable("Orders");
  TnxFieldDescriptor& field = AddInt(orders, "Id");

  // The nested table answers for its own parts, absent ones included.
  TnxBaseRecordDescriptor* record = nullptr;
  // The return value says that the question was answered, not that something was found. Orders has
  // no record descriptor while the dictionary above it does, so true with a null pointer proves
  // that the search stopped at the nested table. Callers have to test both.
  EXPECT_TRUE(field.FindRelated(record));
  EXPECT_EQ(record, nullptr);
  TnxFieldsDescriptor* fields = nullptr;
  EXPECT_TRUE(field.FindRelated(fields));
  EXPECT_EQ(fields, &orders.FieldsDescriptor());
  // Files and stream come from the dictionary above.
  TnxFilesDescriptor* files = nullptr;
  EXPECT_TRUE(field.FindRelated(files));
  EXPECT_EQ(files, &d->FilesDescriptor());
  TnxBaseStreamDescriptor* stream = nullptr;
  EXPECT_TRUE(field.FindRelated(stream));
  EXPECT_EQ(stream, d->StreamDescriptor());
  // A request for a descendant class is not answered with the base one.
  TnxHeapRecordDescriptor* heap = nullptr;
  EXPECT_TRUE(d->FindRelated(heap));
  EXPECT_EQ(heap, nullptr);
}

// ------------------------------------------------------- copies and equality

TEST(DataDictionaryCopy, InitFromTableCopiesFieldsAndNestedTablesOnly) {
  auto source = NewEmptyDictionary();
  source->CreateLocaleDescriptor().SetIgnoreWidth(true);
  TnxFieldDescriptor& name =
      source->FieldsDescriptor().AddField("Name", "the name", nxtShortString, 30, 0, true);
  name.CreateLocaleDescriptor().SetStringSort(true);
  source->FieldsDescriptor().AddField("Notes", "", nxtBlobMemo, 0, 0, false);
  source->IndicesDescriptor()->AddIndex("ByName", 0, 0, "");
  source->CreateBlobDescriptor();
  TnxNestedTableDescriptor& lines = source->TablesDescriptor().AddTable("Lines");
  AddInt(lines, "LineNo");

  auto copy = NewEmptyDictionary();
  copy->InitFromTable(*source);

  // The target had an indices descriptor of its own from its creation, so null here means that
  // InitFromTable removed it.
  EXPECT_EQ(copy->IndicesDescriptor(), nullptr);
  // Stays null although the memo field was copied, so the caller has to provide blob storage
  // before using the table.
  EXPECT_EQ(copy->BlobDescriptor(), nullptr);
  ASSERT_NE(copy->OwnLocaleDescriptor(), nullptr);
  EXPECT_TRUE(copy->OwnLocaleDescriptor()->IsEqual(*source->OwnLocaleDescriptor()));
  ASSERT_EQ(copy->FieldsDescriptor().GetFieldCount(), 2);
  const TnxFieldDescriptor& copied = copy->FieldsDescriptor().Field(0);
  EXPECT_EQ(copied.Name(), "Name");
  EXPECT_EQ(copied.Description(), "the name");
  EXPECT_EQ(copied.fdUnits(), 30);
  EXPECT_FALSE(copied.fdRequired());
  ASSERT_NE(copied.OwnLocaleDescriptor(), nullptr);
  EXPECT_TRUE(copied.OwnLocaleDescriptor()->StringSort());

  // The record descriptor is not taken from the source, which has the plain default one. The copy
  // gets a heap descriptor with the Variable engine and Smart compression, and so does Lines,
  // which had none in the source.
  auto* record = dynamic_cast<TnxHeapRecordDescriptor*>(copy->RecordDescriptor());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->RecordEngine(), "Variable");
  ASSERT_NE(record->RecordCompressionDescriptor(), nullptr);
  EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), "Smart");

  ASSERT_EQ(copy->TablesDescriptor().TableCount(), 1);
  TnxNestedTableDescriptor& copiedLines = copy->TablesDescriptor().Table(0);
  EXPECT_EQ(copiedLines.Name(), "Lines");
  EXPECT_EQ(copiedLines.FieldsDescriptor().GetFieldCount(), 1);
  EXPECT_NE(dynamic_cast<TnxHeapRecordDescriptor*>(copiedLines.RecordDescriptor()), nullptr);
  // A nested table keeps no indices of its own either; the dictionary's
  // defaults (files, stream) stay.
  EXPECT_EQ(copy->FilesDescriptor().FileCount(), 1);
  EXPECT_NE(copy->StreamDescriptor(), nullptr);
}

TEST(DataDictionaryCopy, InitFromTableAcrossItsOwnTreeCopiesTheSourceAsItWas) {
  // Dictionary Inv (field Id) holds Lines (LineNo), which holds Notes (Text).
  struct TTree {
    // Members are initialised in the order they are declared, and each line uses the one before
    // it, so these three must not be reordered.
    std::unique_ptr<TnxDataDictionary> D = NewEmptyDictionary();
    TnxNestedTableDescriptor& Lines = D->TablesDescriptor().AddTable("Lines");
    TnxNestedTableDescriptor& Notes = Lines.TablesDescriptor().AddTable("Notes");
    TTree() {
      AddInt(*D, "Id");
      AddInt(Lines, "LineNo");
      AddInt(Notes, "Text");
    }
  };
  // Lists the fields and then the direct child tables, a semicolon after each. The Lines table of
  // a new tree gives "LineNo;Notes;".
  auto fieldNames = [](const TnxBaseTableDescriptor& table) {
    std::string names;
    for (int32_t i = 0; i < table.FieldsDescriptor().GetFieldCount(); ++i)
      names += table.FieldsDescriptor().Field(i).Name() + ";";
    for (int32_t i = 0; i < table.TablesDescriptor().TableCount(); ++i)
      names += table.TablesDescriptor().Table(i).Name() + ";";
    return names;
  };
  {
    // From a table inside it: the source goes with the clearing.
    TTree t;
    // Clearing the target destroys the old Lines and Notes, so the tree's two references are dead
    // afterwards and the checks go through the dictionary. The source must be captured before the
    // clearing starts.
    t.D->InitFromTable(t.Lines);
    EXPECT_EQ(fieldNames(*t.D), "LineNo;Notes;");
    EXPECT_EQ(fieldNames(t.D->TablesDescriptor().Table(0)), "Text;");
  }
  {
    // From the table around it: the copy holds the table's old self.
    TTree t;
    // Here the target survives, but its contents are part of the source. Lines ends up with the
    // root's field Id and a child that is a copy of its own former self; the copy must not go on
    // to include the new contents, or it would never end.
    t.Lines.InitFromTable(*t.D);
    EXPECT_EQ(fieldNames(t.Lines), "Id;Lines;");
    TnxNestedTableDescriptor& old = t.Lines.TablesDescriptor().Table(0);
    EXPECT_EQ(fieldNames(old), "LineNo;Notes;");
    EXPECT_EQ(fieldNames(old.TablesDescriptor().Table(0)), "Text;");
  }
}

TEST(DataDictionaryCopy, AssignCopiesThroughTheStream) {
  auto source = NewEmptyDictionary();
  AddInt(*source, "Id");
  source->FieldsDescriptor().AddField("Memo", "", nxtBlobMemo, 0, 0, false);
  source->TablesDescriptor().AddTable("Orders");
  source->SetEncryptionEngine("Blowfish");
  source->RemoveIndicesDescriptor();
  TnxNestedTableDescriptor& orders = source->TablesDescriptor().Table(0);
  AddInt(orders, "Id");
  orders.CreateRecordDescriptor();
  source->CheckValid(false);

  auto target = NewEmptyDictionary();
  target->Assign(*source);
  EXPECT_TRUE(target->IsEqual(*source));
  // IsEqual compares the encryption engine without case, so the exact spelling is checked
  // separately.
  EXPECT_EQ(target->EncryptionEngine(), "Blowfish");

  target->MakeReadOnly();
  // Being read-only matters on the target side, where Assign would replace the contents.
  EXPECT_EQ(CaughtError([&] { target->Assign(*source); }).first, nxeDictionaryReadOnly);
}

// A frozen dictionary is copied from the stream it kept: each copy is
// whole, writable and its own, and the frozen one refuses every change.
TEST(DataDictionaryCopy, AFrozenDictionaryGivesWholeIndependentCopies) {
  auto source = NewEmptyDictionary();
  AddInt(*source, "Id");
  source->FieldsDescriptor().AddField("Name", "", nxtNullString, 20, 0, false);
  source->RemoveIndicesDescriptor();
  source->CheckValid(false);
  source->Freeze();
  EXPECT_EQ(CaughtError([&] { AddInt(*source, "More"); }).first, nxeDictionaryReadOnly);

  auto first = NewEmptyDictionary();
  first->Assign(*source);
  EXPECT_TRUE(first->IsEqual(*source));
  AddInt(*first, "Extra");
  EXPECT_FALSE(first->IsEqual(*source));

  // Made after the first copy was altered. Two fields here and in the source show that the extra
  // field reached neither the source nor what it hands out.
  auto second = NewEmptyDictionary();
  second->Assign(*source);
  EXPECT_TRUE(second->IsEqual(*source));
  EXPECT_EQ(second->FieldsDescriptor().FieldCount(), 2);
  EXPECT_EQ(source->FieldsDescriptor().FieldCount(), 2);
}

// A copy that Assign loaded from a frozen dictionary's image answers that
// it is one while nothing has asked to change it; anything else is
// compared item by item.
TEST(DataDictionaryCopy, OnlyAnUnchangedCopyOfAFrozenDictionaryIsKnownAsOne) {
  auto frozen = NewEmptyDictionary();
  AddInt(*frozen, "Id");
  frozen->FieldsDescriptor().AddField("Name", "", nxtNullString, 20, 0, false);
  frozen->RemoveIndicesDescriptor();
  frozen->CheckValid(false);
  // Copied before the freeze, so it has the same contents but no link to a frozen image. The cases
  // below use it to tell equal contents from a known origin.
  auto unfrozen = NewEmptyDictionary();
  unfrozen->Assign(*frozen);
  frozen->Freeze();
  // A frozen dictionary does not count as a copy of itself; the answer is about having been loaded
  // from its image.
  EXPECT_FALSE(frozen->IsUnchangedCopyOf(*frozen));

  // Whether the copy is then known as one, and whether it is equal.
  struct TCase {
    const char* Name;
    std::function<void(TnxDataDictionary&)> Change;
    // A row with Known set must have Equal set as well, since a known copy is by definition the
    // same. The reverse does not hold: contents can match although the origin is lost.
    bool Known, Equal;
  };
  const TCase cases[] = {
      {"unchanged", [](TnxDataDictionary&) {}, true, true},
      {"checked", [](TnxDataDictionary& d) { d.CheckValid(true); }, true, true},
      {"read-only", [](TnxDataDictionary& d) { d.MakeReadOnly(); }, true, true},
      {"field renamed", [](TnxDataDictionary& d) { d.FieldsDescriptor().Field(1).SetName("Other"); },
       false, false},
      {"field hidden", [](TnxDataDictionary& d) { d.FieldsDescriptor().Field(0).SetHidden(true); },
       false, false},
      {"field added", [](TnxDataDictionary& d) { AddInt(d, "More"); }, false, false},
      {"index added",
       [](TnxDataDictionary& d) {
         // The indices descriptor was removed before freezing, so it has to be created before an
         // index can be added.
         d.CreateIndicesDescriptor().AddIndex("ById", 0, nxIndexUnique, "",
                                              &TnxRefKeyDescriptor::ClassInfo());
       },
       false, false},
      {"file described",
       [](TnxDataDictionary& d) { d.FilesDescriptor().File(0).SetDescription("other"); }, false,
       false},
      {"encrypted", [](TnxDataDictionary& d) { d.SetEncryptionEngine("Blowfish"); }, false, false},
      // Asked to change, even if it ends as it was.
      {"description set back",
       [](TnxDataDictionary& d) {
         // The contents end up equal again, but the first call has already ended the known state
         // and setting the old value back does not restore it.
         d.FieldsDescriptor().Field(0).SetDescription("x");
         d.FieldsDescriptor().Field(0).SetDescription("");
       },
       false, true},
      {"loaded again from its image", [&](TnxDataDictionary& d) { d.Assign(*frozen); }, true, true},
      {"loaded from an unfrozen one", [&](TnxDataDictionary& d) { d.Assign(*unfrozen); }, false,
       true},
      {"refused while read-only",
       [&](TnxDataDictionary& d) {
         // The refusal has to come before the copy is marked as changed, so a rejected AddField
         // leaves it a known copy.
         d.MakeReadOnly();
         EXPECT_EQ(CaughtError([&] { AddInt(d, "More"); }).first, nxeDictionaryReadOnly);
       },
       true, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh copy per case keeps one change from leaking into the next.
    auto copy = NewEmptyDictionary();
    copy->Assign(*frozen);
    c.Change(*copy);
    EXPECT_EQ(copy->IsUnchangedCopyOf(*frozen), c.Known);
    EXPECT_EQ(copy->IsEqual(*frozen), c.Equal);
  }
  // Another frozen dictionary of the same contents is not the one it was
  // loaded from; a copy of the copy was not loaded from an image.
  auto twin = NewEmptyDictionary();
  // Loaded from the unfrozen dictionary and frozen on its own, so it matches in contents while
  // having a separate image.
  twin->Assign(*unfrozen);
  twin->Freeze();
  auto copy = NewEmptyDictionary();
  copy->Assign(*frozen);
  EXPECT_FALSE(copy->IsUnchangedCopyOf(*twin));
  EXPECT_TRUE(copy->IsEqual(*twin));
  auto second = NewEmptyDictionary();
  second->Assign(*copy);
  EXPECT_FALSE(second->IsUnchangedCopyOf(*frozen));
}

TEST(DataDictionaryCopy, EqualityIgnoresVersionSignatureNameAndCounter) {
  auto a = NewEmptyDictionary();
  auto b = NewEmptyDictionary();
  EXPECT_TRUE(a->IsEqual(*b));
  // Version, signature and counter now differ from the other dictionary, and none of them may
  // count in the comparison at the end of this block.
  b->SetVersion(2);
  b->SetHeaderSignature("NX!1");
  b->NextItemID();
  b->SetEncryptionEngine("");
  EXPECT_TRUE(a->IsEqual(*b));

  a->SetEncryptionEngine("Blowfish");
  b->SetEncryptionEngine("BLOWFISH");
  EXPECT_TRUE(a->IsEqual(*b));
  b->FilesDescriptor().File(0).SetDescription("other");
  EXPECT_FALSE(a->IsEqual(*b));
  // Restores the description so that the stream engine set next is the one remaining difference.
  b->FilesDescriptor().File(0).SetDescription("Data/DataDict File");
  b->StreamDescriptor()->SetStreamEngine("Other");
  EXPECT_FALSE(a->IsEqual(*b));
  b->RemoveStreamDescriptor();
  // Checked in both directions because the missing stream descriptor is once on the argument's
  // side and once on the object's own; neither may be dereferenced.
  EXPECT_FALSE(a->IsEqual(*b));
  EXPECT_FALSE(b->IsEqual(*a));
}

TEST(DataDictionaryCopy, UsableBlockSizeIsTheBlockSize) {
  auto d = NewEmptyDictionary();
  // The argument is an index into the block sizes, not a size. Index 0 means 4096 and index 4
  // means 65536, which is 4096 shifted left by 4; 5 is the first value refused. The file's own
  // method agrees because a default file has index 0.
  EXPECT_EQ(d->GetUsableBlockSize(0), 4096);
  EXPECT_EQ(d->GetUsableBlockSize(4), 65536);
  EXPECT_EQ(d->FilesDescriptor().File(0).GetUsableBlockSize(), 4096);
  EXPECT_EQ(CaughtError([&] { d->GetUsableBlockSize(5); }).first, DBIERR_INVALIDDESC);
}

}  // namespace
}  // namespace nx::test
