// Column definitions and the tables made from them: sizes, names, key
// segment kinds, the result table without index and the sort table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlForeignKeyConstraint.h"
#include "nxsqlTypeTable.h"

namespace nx::test {
namespace {

// Column names are matched regardless of case throughout: "w" collides with "W", "n" finds "N",
// and SetRequired("c") marks "C".
TEST(nxsqlFieldDefListDefs, SizesNamesAndRequiredColumns) {
  TnxSqlFieldDefList defs;
  // With no size given, the wide and the short string both take 255, a Char takes 0, and an
  // explicit size such as 12 is kept as it is.
  EXPECT_EQ(defs.AddField("W", nxtWideString).Size, 255);
  EXPECT_EQ(defs.AddField("S", nxtShortString).Size, 255);
  EXPECT_EQ(defs.AddField("N", nxtNullString, 12).Size, 12);
  EXPECT_EQ(defs.AddField("C", nxtChar).Size, 0);
  // The refused column is not added, so the count stays at 4 and "C" keeps index 3, which the
  // Required check below relies on.
  EXPECT_THROW(defs.AddField("w", nxtInt32), std::exception);
  EXPECT_EQ(defs.GetCount(), 4);
  EXPECT_TRUE(defs.HasField("n"));
  EXPECT_FALSE(defs.HasField("x"));
  defs.SetRequired("c");
  EXPECT_TRUE(defs.GetFieldDef(3).Required);
  try {
    defs.SetRequired("x");
    // Reached only when SetRequired returns normally, so a missing exception counts as a failure.
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Column not found:\"x\"");
  }
  TnxSqlFieldDef extra;
  extra.Name = "E";
  // The second argument becomes the Extra mark of the new column; columns made by AddField do not
  // carry it, as the first one shows.
  EXPECT_TRUE(defs.AddFieldEx(extra, true).Extra);
  EXPECT_FALSE(defs.GetFieldDef(0).Extra);
}

// UnifyWith changes the list it is called on: its column takes the common type, the larger size
// and, where the type keeps them, the larger number of decimals. Its name stays.
TEST(nxsqlFieldDefListUnify, TypesPromoteSizesGrowAndStrangersAreRefused) {
  // A, SizeA and DecA describe the receiving column, B, SizeB and DecB the one unified into it;
  // the last three members are the expected outcome.
  struct TCase {
    TnxFieldType A, B;
    int32_t SizeA, SizeB, DecA, DecB;
    TnxFieldType Type;
    int32_t Size, Decimals;
  };
  // Type and size are settled separately: a NullString of 40 with a WideString of 5 gives a
  // WideString of 40. Int8 with Word16 needs Int32, since neither type holds both -128 and 65535.
  // A short string's 2 decimals drop to 0 when the result is a NullString, while Currency with 4
  // decimals and BCD(12, 2) give BCD(12, 4).
  const TCase cases[] = {
      {nxtNullString, nxtNullString, 10, 20, 0, 0, nxtNullString, 20, 0},
      {nxtChar, nxtWideString, 1, 30, 0, 0, nxtWideString, 30, 0},
      {nxtNullString, nxtWideString, 40, 5, 0, 0, nxtWideString, 40, 0},
      {nxtShortString, nxtNullString, 10, 20, 2, 0, nxtNullString, 20, 0},
      {nxtShortString, nxtShortString, 10, 20, 2, 3, nxtShortString, 20, 3},
      {nxtInt8, nxtWord16, 0, 0, 0, 0, nxtInt32, 0, 0},
      {nxtInt64, nxtSingle, 0, 0, 0, 0, nxtDouble, 0, 0},
      {nxtBCD, nxtFmtBCD, 10, 18, 2, 4, nxtFmtBCD, 18, 4},
      {nxtCurrency, nxtBCD, 0, 12, 4, 2, nxtBCD, 12, 4},
      {nxtInt32, nxtRecRev, 0, 0, 0, 0, nxtRecRev, 0, 0},
      {nxtBlob, nxtBlobGraphic, 0, 0, 0, 0, nxtBlobGraphic, 0, 0},
      {nxtInterval, nxtDateTime, 0, 0, 0, 0, nxtInterval, 0, 0},
  };
  for (const TCase& c : cases) {
    // The trace prints the enum values of the two types, which identify the failing row of the
    // table.
    SCOPED_TRACE(std::to_string(c.A) + " " + std::to_string(c.B));
    TnxSqlFieldDefList mine, theirs;
    mine.AddField("X", c.A, c.SizeA, c.DecA);
    theirs.AddField("Y", c.B, c.SizeB, c.DecB);
    mine.UnifyWith(theirs);
    EXPECT_EQ(mine.GetFieldDef(0).FieldType, c.Type);
    EXPECT_EQ(mine.GetFieldDef(0).Size, c.Size);
    EXPECT_EQ(mine.GetFieldDef(0).Decimals, c.Decimals);
    // The other list calls its column "Y"; the receiving list's name must win.
    EXPECT_EQ(mine.GetFieldDef(0).Name, "X");
  }
  // The first element spells out std::pair so that the list's element type can be deduced from it;
  // the plain braces after it convert to that type.
  for (const auto& [a, b] : {std::pair{nxtInt32, nxtNullString}, {nxtDate, nxtDateTime},
                             {nxtWideChar, nxtNullString}, {nxtBoolean, nxtInt8},
                             {nxtGuid, nxtByteArray}}) {
    // Argument order matters here: WideChar with NullString is refused in this loop, while the
    // reverse pair is accepted after it. The predicate and UnifyWith must refuse the same pairs.
    EXPECT_FALSE(nxSqlTypesCompatible(a, b));
    TnxSqlFieldDefList mine, theirs;
    mine.AddField("X", a);
    theirs.AddField("Y", b);
    try {
      mine.UnifyWith(theirs);
      ADD_FAILURE() << a << " " << b;
    } catch (const std::exception& e) {
      // The type names appear in the order receiver, then argument, so swapping the lists would
      // change the text.
      EXPECT_EQ(std::string(e.what()),
                "Union/except/intersect error: Types " + nxSqlTypeName(a) + " and " +
                    nxSqlTypeName(b) + " are not compatible");
    }
  }
  EXPECT_EQ(nxSqlTypeName(nxtNullString), "NULLSTRING");
  EXPECT_TRUE(nxSqlTypesCompatible(nxtNullString, nxtWideChar));  // not the other way
}

// The kind is 0 for a plain segment, 1 when only the case is ignored, and 2 as soon as a locale
// other than 0 or 2048 or a known flag comes in.
TEST(nxsqlFieldDefListSegments, KindFollowsLocaleAndOptions) {
  struct TCase {
    uint32_t Locale;
    bool IgnoreCase;
    uint32_t Flags;
    int32_t Kind;
  };
  // Kind 2 outranks kind 1: ignoring case together with nxNormIgnoreSymbols gives 2, not 1. Locale
  // 2048 behaves like 0 in both the case-sensitive and the case-insensitive row.
  const TCase cases[] = {
      {0, false, 0, 0},           {2048, false, 0, 0},
      {0, true, 0, 1},            {2048, true, 0, 1},
      {1033, false, 0, 2},        {0, false, nxNormIgnoreNonSpace, 2},
      {0, true, nxNormIgnoreSymbols, 2}, {0, false, nxSortStringSort, 2},
      {0, false, nxNormIgnoreKanaType, 2}, {0, false, nxNormIgnoreWidth, 2},
      {0, false, 0x8, 0},  // a flag the segment does not know
  };
  for (const TCase& c : cases) {
    // The field number, null position and direction are the same in each row, so the kind can
    // depend only on the locale, the case option and the flags.
    const TnxIndexFieldDef def =
        TnxIndexFieldDef::CreateFromFlags(3, nbBottom, c.Locale, c.IgnoreCase, false, c.Flags);
    EXPECT_EQ(def.GetKeyFieldKind(), c.Kind) << c.Locale << " " << c.Flags;
    EXPECT_EQ(def.FieldNumber, 3);
    EXPECT_FALSE(def.Ascending);
    EXPECT_EQ(def.NullBehaviour, nbBottom);
  }
  // All five known bits at once: each has to switch on its own option without hiding another.
  const TnxIndexFieldDef all = TnxIndexFieldDef::CreateFromFlags(
      0, nbTop, 0, false, true, 0x2 | 0x4 | 0x1000 | 0x10000 | 0x20000);
  EXPECT_TRUE(all.IgnoreNonSpace && all.IgnoreSymbols && all.UseStringSort &&
              all.IgnoreKanaType && all.IgnoreWidth);
}

// googletest builds a new fixture object for each test, so the tables of one test are not seen by
// the next.
class nxsqlFieldDefListMakers : public ::testing::Test {
protected:
  TProxyWorld World;
};

// One definition list feeds both kinds of table, so the differences seen below, in indexes and in
// the treatment of Required, come from the maker and not from the columns.
TEST_F(nxsqlFieldDefListMakers, AResultTableHasNoIndexAndASortTableItsOwn) {
  TnxSqlFieldDefList defs;
  defs.AddField("K", nxtInt32);
  defs.AddField("Name", nxtNullString, 10);
  defs.AddField("Memo", nxtBlobMemo);
  defs.GetFieldDef(1).Hidden = true;
  defs.SetRequired("K");
  // The maker hands back a raw pointer that the caller must delete; the unique_ptr does so before
  // the fixture's World goes away.
  std::unique_ptr<TnxSqlTableProxy> result(World.Proxy().CreateTemporaryTable(nullptr, defs));
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->IsTemporaryTable());
  EXPECT_EQ(result->GetIndexCount(), 0);
  ASSERT_EQ(result->GetFieldCount(), 3);
  EXPECT_EQ(result->GetField(1).GetUnits(), 10);
  EXPECT_TRUE(result->GetField(1).IsHidden());
  // Not required in a result: a null key goes in.
  result->InitRecordBuffer();
  EXPECT_EQ(result->InsertRecord(false), 0);

  // These are column numbers in sort order: Name (1) first, then K (0) among equal names.
  const int32_t segments[] = {1, 0};
  std::unique_ptr<TnxSqlTableProxy> sorted(
      World.Proxy().CreateSortTable(nullptr, defs, segments, "SortIndex"));
  ASSERT_NE(sorted, nullptr);
  // Only SortIndex was asked for by name, so the second index is one the table has besides it.
  EXPECT_EQ(sorted->GetIndexCount(), 2);
  // Required is kept in a sort table.
  sorted->InitRecordBuffer();
  // K is still null after InitRecordBuffer and was made required above, so the insert must fail.
  // The row is not stored, which is why the walk below finds three rows and not four.
  EXPECT_NE(sorted->InsertRecord(true), 0);
  for (const auto& [k, name] : {std::pair{2, "b"}, {1, "b"}, {3, "a"}}) {
    sorted->InitRecordBuffer();
    sorted->FindField("K")->SetValue(Variant(k), 0, false);
    sorted->FindField("Name")->SetValue(Variant(std::string(name)), 0, false);
    ASSERT_EQ(sorted->InsertRecord(false), 0);
  }
  // The order of the walk depends on the active index, so it has to be chosen before First.
  sorted->SetActiveIndex("SortIndex");
  std::vector<int32_t> keys;
  for (bool more = sorted->First(); more; more = sorted->Next())
    keys.push_back(IntOf(*sorted, "K"));
  // The rows went in as (2, b), (1, b), (3, a). By name, "a" comes first and gives 3; the two "b"
  // rows then follow by K as 1 and 2.
  EXPECT_EQ(keys, (std::vector<int32_t>{3, 1, 2}));
}

// ------------------------------------------------------------ CREATE TABLE

class nxsqlFieldDefListCreate : public ::testing::Test {
protected:
  // The tests refer to these columns by position: Id is 0, Name 1, Qty 2 and Memo 3. Args keeps a
  // pointer to Columns, so a test may still change a column after this and CreateTable sees the
  // change.
  void SetUp() override {
    Columns.AddField("Id", nxtAutoInc);
    Columns.AddField("Name", nxtNullString, 20);
    Columns.AddField("Qty", nxtInt32);
    Columns.AddField("Memo", nxtBlobMemo);
    Args.TableName = "T";
    Args.Columns = &Columns;
  }
  // Runs while World is still alive, because both calls go to its proxy. It also runs after tests
  // that never called Stored.
  void TearDown() override {
    Proxy().EndDictionaryCache();
    Proxy().FreeTemporaryTables();
  }
  TnxSqlDatabaseProxy& Proxy() { return World.Proxy(); }
  // The stored dictionary of a persistent table.
  TnxDataDictionary& Stored(const std::string& name) {
    // The dictionary is looked up in the proxy's cache and not owned by the caller; TearDown ends
    // that cache.
    Proxy().BeginDictionaryCache();
    TnxDataDictionary* dictionary = Proxy().GetCachedDictionary(name);
    EXPECT_NE(dictionary, nullptr) << name;
    return *dictionary;
  }
  // Turns a refusal into its text, so that a test can look for the part that matters instead of
  // comparing the whole message.
  std::string Message(const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      return e.what();
    }
    // Contains none of the expected message parts, so work that does not throw fails the check
    // that follows.
    return "<none>";
  }
  // An empty part is found in every text, so a case that expects a refusal must give a non-empty
  // part.
  static bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  // World is declared first and therefore destroyed last, after the column list and the arguments.
  TProxyWorld World;
  TnxSqlFieldDefList Columns;
  TnxSqlCreateTableArgs Args;
};

// The test sets neither Id nor Name itself, so both values read back must come from the column
// definitions.
TEST_F(nxsqlFieldDefListCreate, DefaultsAndAutoIncrementApplyOnInsert) {
  Columns.GetFieldDef(0).AutoIncStart = 100;
  Columns.GetFieldDef(0).AutoIncStep = 5;
  Columns.GetFieldDef(1).DefaultKind = nxSqlDefaultConstant;
  Columns.GetFieldDef(1).DefaultValue = Variant(std::string("none"));
  Columns.GetFieldDef(2).DefaultKind = nxSqlDefaultConstant;
  Columns.GetFieldDef(2).DefaultValue = Variant::Null();  // no default at all
  Proxy().CreateTable(Args);
  // A constant default whose value is null is dropped: Qty, at index 2, gets no default descriptor
  // in the stored dictionary.
  EXPECT_EQ(Stored("T").FieldsDescriptor().Field(2).DefaultValueDescriptor(), nullptr);
  auto table = World.Open("T");
  for (int i = 0; i < 2; ++i) {
    table->InitRecordBuffer();
    // The buffer is prepared first and the defaults are put in before the insert, since the insert
    // stores what the buffer holds.
    table->ApplyInsertDefaults();
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  std::vector<int32_t> ids;
  for (bool more = table->First(); more; more = table->Next()) {
    ids.push_back(IntOf(*table, "Id"));
    Variant name;
    table->FindField("Name")->GetValue(nullptr, name);
    EXPECT_EQ(name.AsString(), "none");
  }
  // Start 100 and step 5 give 100 for the first row and 105 for the second; the start value itself
  // is used.
  EXPECT_EQ(ids, (std::vector<int32_t>{100, 105}));
}

// Each case takes the fixture's valid arguments and spoils one thing, so the message can be tied
// to that change.
TEST_F(nxsqlFieldDefListCreate, RefusalsNameTheirCauseAndLeaveNoTable) {
  struct TCase {
    const char* Label;
    // Receives this case's own copies of the arguments and columns, and may change either.
    std::function<void(TnxSqlCreateTableArgs&, TnxSqlFieldDefList&)> Change;
    const char* Message;
  };
  // Numbers are reported in decimal: 0x7777 is 28672 + 1792 + 112 + 7 = 30583. In the large object
  // case, 3 is the position of Memo. The truncated list stops after column number 2, without its
  // direction and the closing -1.
  const TCase cases[] = {
      {"default of another kind",
       [](auto&, auto& c) {
         c.GetFieldDef(2).DefaultKind = nxSqlDefaultConstant;
         c.GetFieldDef(2).DefaultValue = Variant(std::string("abc"));
       },
       "Type mismatch in DEFAULT expression for field \"Qty\""},
      {"unknown locale", [](auto& a, auto&) { a.LocaleId = 0x7777; }, "Invalid locale id:30583"},
      {"unknown code page",
       [](auto& a, auto&) {
         // A locale is set along with the code page, and the message must still name the code
         // page, 4242.
         a.LocaleId = 1033;
         a.CodePage = 4242;
       },
       "Invalid code page id:4242"},
      {"large object segment",
       [](auto& a, auto&) { a.IndexDefs = {nxSqlIndexDefUniqueIgnoreNulls, 1, -1, 3, 0, -1}; },
       "Columns of large object type are not allowed in contexts where ordering is required: "
       "Memo."},
      {"truncated index list", [](auto& a, auto&) { a.IndexDefs = {0, 1, -1, 2}; },
       "Invalid index definition list"},
      {"path-like name", [](auto& a, auto&) { a.TableName = "../T"; }, "Invalid table name"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TnxSqlFieldDefList columns;
    for (int32_t i = 0; i < Columns.GetCount(); ++i) columns.AddField(Columns.GetFieldDef(i));
    TnxSqlCreateTableArgs args = Args;
    // The copied arguments still point to the fixture's Columns. Without this line a change made
    // by one case would miss the table, and an unchanged list would be created.
    args.Columns = &columns;
    c.Change(args, columns);
    EXPECT_TRUE(Contains(Message([&] { Proxy().CreateTable(args); }), c.Message));
    // A refusal must come before anything is left behind; a leftover "T" would also disturb the
    // cases after it, which use the same name.
    EXPECT_FALSE(Proxy().TableExists("T", ""));
  }
  // People already exists in the test world, so the columns are valid and only the name is in the
  // way. The check looks for the error number in the text.
  EXPECT_TRUE(Contains(Message([&] {
                         Args.TableName = "People";
                         Proxy().CreateTable(Args);
                       }),
                       "13060"));
}

// Generated index names are numbered within their kind: the two unique keys get #0 and #1 although
// a duplicates index stands between them. Foreign key indexes also end in the referenced table's
// name as it was written, here "t" and "People".
TEST_F(nxsqlFieldDefListCreate, IndexesChecksAndReferencesGetTheirGeneratedNames) {
  // The third number of an index definition selects an entry here, and -1 selects none. Entry 0 is
  // empty, so the primary key's constraint falls back to the generated index name; entry 1 names
  // the unique key QtyKey.
  Args.ConstraintNames = {"", "QtyKey"};
  // Primary key (Name desc), unique (Qty) named QtyKey, duplicates (Qty, Name),
  // another unnamed unique (Name).
  Args.IndexDefs = {nxSqlIndexDefUniqueIgnoreNulls, 1, 0, 1, 1, -1,
                    nxSqlIndexDefUniqueIgnoreNulls, 0, 1, 2, 0, -1,
                    nxSqlIndexDefDuplicates, 0, -1, 2, 0, 1, 0, -1,
                    nxSqlIndexDefUnique, 0, -1, 1, 0, -1};
  // The text before "@" is the constraint's name and the rest its condition. An empty name is
  // replaced by one with the check's position, so the third becomes $SQL$DEFAULTCHECK2, as the
  // named second one counts too.
  Args.Checks = {"@Qty > 0", "QtyLimit@Qty < 100", "@Name <> ''"};
  TnxSqlForeignKeyConstraint self, parent;
  self.ReferencedTable = "t";
  // The key referred to is made by this same CREATE TABLE, so its generated name is given in
  // advance. The other constraint names a column of People instead and leaves the index to be
  // found.
  self.TargetIndex = "$SQL$PRIMARYKEY$INDEX#0";
  self.AddColumn(1, nxtNullString);
  parent.Name = "ToParent";
  parent.ReferencedTable = "People";
  parent.AddColumn(2, nxtInt32);
  parent.AddReferencedColumn("A");
  // Only the addresses go into the arguments; both constraints must outlive the CreateTable call.
  Args.ForeignKeys = {&self, &parent};
  Proxy().CreateTable(Args);
  TnxDataDictionary& d = Stored("T");
  const TnxMainIndicesDescriptor& indices = *d.IndicesDescriptor();
  struct TIndex {
    const char* Name;
    uint8_t Mode;
    const char* Constraint;
  };
  // nxSqlIndexDefUniqueIgnoreNulls arrives as nxIndexUniqueUnlessNull and nxSqlIndexDefUnique as
  // nxIndexUnique. The plain duplicates index carries no constraint name, while the indexes made
  // for foreign keys do.
  const TIndex expected[] = {
      {"$SQL$PRIMARYKEY$INDEX#0", nxIndexUniqueUnlessNull, "$SQL$PRIMARYKEY$INDEX#0"},
      {"$SQL$UNIQUE$INDEX#0", nxIndexUniqueUnlessNull, "QtyKey"},
      {"$SQL$INDEX#0", nxIndexDuplicates, ""},
      {"$SQL$UNIQUE$INDEX#1", nxIndexUnique, "$SQL$UNIQUE$INDEX#1"},
      {"$SQL$FOREIGNKEY$DETAIL$INDEX#0$t", nxIndexDuplicates, "$SQL$FOREIGNKEY$DETAIL$INDEX#0$t"},
      {"$SQL$FOREIGNKEY$DETAIL$INDEX#1$People", nxIndexDuplicates, "ToParent"},
  };
  for (const TIndex& e : expected) {
    SCOPED_TRACE(e.Name);
    const TnxIndexDescriptor* index = indices.GetIndexByName(e.Name);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->DuplicatesMode(), e.Mode);
    EXPECT_EQ(index->ConstraintName(), e.Constraint);
    EXPECT_EQ(index->Description(), "SQL generated key");
  }
  EXPECT_EQ(indices.Index(indices.DefaultIndex()).Name(), "$SQL$PRIMARYKEY$INDEX#0");
  const auto& pk = static_cast<const TnxCompKeyDescriptor&>(
      indices.GetIndexByName("$SQL$PRIMARYKEY$INDEX#0")->KeyDescriptor());
  // The primary key was defined as column 1 with direction 1, which means descending; a 0 in that
  // place gives an ascending segment.
  EXPECT_FALSE(pk.GetKeyField(0).Ascending());
  EXPECT_EQ(pk.GetKeyField(0).NullBehaviour(), nbTop);

  auto& checks = static_cast<const TnxFieldValidationsDescriptor&>(
      *d.FieldsDescriptor().ValidationsDescriptor());
  ASSERT_EQ(checks.ValidationCount(), 3);
  EXPECT_EQ(checks.Validation(0).Name(), "$SQL$DEFAULTCHECK0");
  EXPECT_EQ(checks.Validation(1).Name(), "QtyLimit");
  EXPECT_EQ(checks.Validation(2).Name(), "$SQL$DEFAULTCHECK2");
  // The message quotes the condition only; the "QtyLimit@" prefix has been cut off.
  EXPECT_EQ(static_cast<const TnxSqlCheckValidationDescriptor&>(checks.Validation(1)).ErrorMessage(),
            "CHECK CONSTRAINT \"Qty < 100\" failed");

  const TnxRefIntegrityDescriptor* refInt = nxFindRefIntegrityDescriptor(d);
  ASSERT_NE(refInt, nullptr);
  // The reference to the table itself works on a clone cursor, the one to People on a cursor of
  // that table; the descriptor's class is what tells them apart.
  EXPECT_NE(dynamic_cast<const TnxCloneTargetCursorDescriptor*>(
                &refInt->Reference(0).TargetCursor()),
            nullptr);
  EXPECT_EQ(refInt->Reference(0).TargetIndex(), "$SQL$PRIMARYKEY$INDEX#0");
  EXPECT_NE(dynamic_cast<const TnxTableTargetCursorDescriptor*>(
                &refInt->Reference(1).TargetCursor()),
            nullptr);
  // The self reference's master side is in the new table; the other
  // master got its own, through the detail index.
  ASSERT_EQ(refInt->ReferenceCount(), 3);
  EXPECT_EQ(refInt->Reference(2).TargetIndex(), "$SQL$FOREIGNKEY$DETAIL$INDEX#0$t");
  // Creating T also changes the stored dictionary of the existing table People, which gets the
  // master side of the reference.
  TnxDataDictionary& people = Stored("People");
  const TnxRefIntegrityDescriptor* master = nxFindRefIntegrityDescriptor(people);
  ASSERT_NE(master, nullptr);
  ASSERT_EQ(master->ReferenceCount(), 1);
  EXPECT_EQ(master->Reference(0).TargetIndex(), "$SQL$FOREIGNKEY$DETAIL$INDEX#1$People");
}

// Named columns must match a unique key of the master in number and type; with no columns named,
// the master's primary key is used.
TEST_F(nxsqlFieldDefListCreate, ForeignKeysFindTheUniqueKeyOrThePrimaryKeyTheyMeet) {
  TnxSqlFieldDefList master;
  master.AddField("Id", nxtAutoInc);
  master.AddField("Code", nxtNullString, 10);
  master.AddField("Qty", nxtInt32);
  TnxSqlCreateTableArgs args;
  args.TableName = "M";
  args.Columns = &master;
  // Read in groups ending in -1: Code (1) is the primary key, Qty (2) a unique key, and Id (0) has
  // only an index that allows duplicates and so cannot be a target.
  args.IndexDefs = {nxSqlIndexDefUniqueIgnoreNulls, 1, -1, 1, 0, -1,
                    nxSqlIndexDefUniqueIgnoreNulls, 0, -1, 2, 0, -1,
                    nxSqlIndexDefDuplicates, 0, -1, 0, 0, -1};
  Proxy().CreateTable(args);
  // Named holds the referenced columns and is empty for an implicit reference; Types holds the
  // types of the referring columns. A null Index marks a case that must be refused.
  struct TCase {
    const char* Label;
    std::vector<std::string> Named;
    std::vector<TnxFieldType> Types;
    const char* Index;    // the answer, or
    const char* Message;  // a part of the refusal
    std::vector<std::string> Referenced;
  };
  // Types need not be equal: a ShortString may refer to a NullString and an Int64 to an Int32.
  // Named columns stay as written ("code"), while an implicit reference is filled in from the key
  // ("Code").
  const TCase cases[] = {
      {"named key", {"code"}, {nxtShortString}, "$SQL$PRIMARYKEY$INDEX#0", "", {"code"}},
      {"named unique", {"Qty"}, {nxtInt64}, "$SQL$UNIQUE$INDEX#0", "", {"Qty"}},
      {"duplicates only", {"Id"}, {nxtInt32}, nullptr,
       "Table \"M\" does not have a unique key, which matches the constraint column list. "
       "Referring table:D. Column(s):R1. Constraint name:FK", {}},
      {"types apart", {"Code"}, {nxtInt32}, nullptr, "does not have a unique key", {}},
      {"no such column", {"Nope"}, {nxtInt32}, nullptr,
       "Error: Table \"M\" does not contain a column named \"Nope\"", {}},
      {"implicit", {}, {nxtNullString}, "$SQL$PRIMARYKEY$INDEX#0", "", {"Code"}},
      {"implicit types apart", {}, {nxtInt32}, nullptr,
       "Type mismatch on foreign reference key. Column:\"Code\" (Column type: NULLSTRING - "
       "referring type: INT)", {}},
      {"implicit, two columns", {}, {nxtNullString, nxtInt32}, nullptr,
       "Error: Table M does not have a primary key, which matches the requested implicit "
       "foreign key reference. Referring table:D. Constraint name:FK", {}},
  };
  const std::string referring[] = {"R1"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TnxSqlForeignKeyConstraint fk;
    fk.Name = "FK";
    for (size_t i = 0; i < c.Types.size(); ++i) fk.AddColumn(int32_t(i), c.Types[i]);
    for (const std::string& name : c.Named) fk.AddReferencedColumn(name);
    if (c.Index) {
      // The answer is both returned and kept in the constraint, whose referenced columns are
      // complete after the call.
      EXPECT_EQ(Proxy().FindForeignKeyTargetIndex("M", "D", referring, fk, nullptr), c.Index);
      EXPECT_EQ(fk.TargetIndex, c.Index);
      EXPECT_EQ(fk.ReferencedColumns(), c.Referenced);
    } else {
      const std::string message =
          Message([&] { Proxy().FindForeignKeyTargetIndex("M", "D", referring, fk, nullptr); });
      EXPECT_TRUE(Contains(message, c.Message)) << message;
    }
  }
  TnxSqlForeignKeyConstraint missing;
  missing.AddColumn(0, nxtInt32);
  EXPECT_TRUE(Contains(
      Message([&] { Proxy().FindForeignKeyTargetIndex("Gone", "D", referring, missing, nullptr); }),
      "Table \"Gone\" could not be opened"));
  // A table referring to itself is asked through its own open proxy.
  auto self = World.Open("M", 2);
  TnxSqlForeignKeyConstraint own;
  own.AddColumn(2, nxtInt32);
  own.AddReferencedColumn("Qty");
  // "m" and "M" must count as the same table, so the comparison of the two names ignores case.
  EXPECT_EQ(Proxy().FindForeignKeyTargetIndex("m", "M", referring, own, self.get()),
            "$SQL$UNIQUE$INDEX#0");
}

// A name beginning with "#" makes a temporary table by itself; any other name needs the table
// kind, as "U" shows.
TEST_F(nxsqlFieldDefListCreate, TemporaryTablesAreCheckedByNameFirst) {
  Args.TableName = "#T";
  Proxy().CreateTable(Args);
  EXPECT_NE(Proxy().TemporaryTableCursor("#t"), nullptr);
  // The arguments are unchanged, so the second call meets the table made by the first.
  EXPECT_TRUE(Contains(Message([&] { Proxy().CreateTable(Args); }),
                       "Temporary table \"#T\" already exists"));
  Args.TableName = "#TABLES";
  EXPECT_TRUE(Contains(Message([&] { Proxy().CreateTable(Args); }),
                       "\"#TABLES\" is a reserved table name"));
  Args.TableName = "U";
  Args.TableKind = nxSqlTableKindTemporary;
  Proxy().CreateTable(Args);
  EXPECT_NE(Proxy().TemporaryTableCursor("U"), nullptr);
  // DoTableExists answers 0 for a table it finds. The temporary U is reached through the proxy and
  // must not show up in the database.
  EXPECT_FALSE(World.Db->DoTableExists("U", "") == 0);
}


// A child table lives only in its root's dictionary: it is reached as a
// reference target but never made by CREATE TABLE.
TEST_F(nxsqlFieldDefListCreate, ChildTablesAreTargetsButNeverCreatedByName) {
  // One int column and a unique key on it.
  const auto keyed = [](auto& table, const char* column, const char* index) {
    // The parameter is generic because both a root dictionary and a nested table descriptor are
    // passed. The key takes field 0, so the table must have no fields before this call.
    table.FieldsDescriptor().AddField(column, "", nxtInt32, 0, 0, false);
    static_cast<TnxCompKeyDescriptor&>(
        table.EnsureIndicesDescriptor()
            .AddIndex(index, 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
            .KeyDescriptor())
        .AddKeyField(0);
  };
  auto orders = TnxServerDataDict::Create();
  keyed(*orders, "Id", "ById");
  TnxNestedTableDescriptor& lines = orders->TablesDescriptor().AddTable("Lines");
  lines.CreateRecordDescriptor();
  keyed(lines, "Qty", "ByQty");
  orders->CheckValid(true);
  ASSERT_EQ(World.Db->TableCreate(false, "Orders", "", *orders, 0, false), 0);

  const std::string referring[] = {"R1"};
  struct TTarget {
    const char* Referenced;
    const char* Referring;
    const char* Column;
    const char* Index;
  };
  // Both directions are tried: the parent referring to its child by the path "Orders:Lines", and
  // the child referring to its parent.
  for (const TTarget& t : {TTarget{"Orders:Lines", "Orders", "Qty", "ByQty"},
                           TTarget{"Orders", "Orders:Lines", "Id", "ById"}}) {
    SCOPED_TRACE(t.Referenced);
    TnxSqlForeignKeyConstraint fk;
    fk.AddColumn(0, nxtInt32);
    fk.AddReferencedColumn(t.Column);
    EXPECT_EQ(Proxy().FindForeignKeyTargetIndex(t.Referenced, t.Referring, referring, fk, nullptr),
              t.Index);
  }

  struct TCase {
    const char* Label;
    const char* Name;
    const char* Referenced;
    const char* Code;
  };
  const TCase cases[] = {
      // The server makes root tables only; a ":" name is a path.
      {"a new child of an existing table", "Orders:Notes", "Orders", "10039"},
      {"a child under no table", "Nope:Notes", "Nope", "10039"},
      // A new table has no child tables for its reference to find.
      {"a reference to the new table's own child", "T", "T:Lines", "10024"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TnxSqlForeignKeyConstraint fk;
    // Column 2 is Qty of the fixture's columns. The target index is given by name, with no
    // referenced columns listed.
    fk.AddColumn(2, nxtInt32);
    fk.ReferencedTable = c.Referenced;
    fk.TargetIndex = "ByQty";
    TnxSqlCreateTableArgs args = Args;
    args.TableName = c.Name;
    args.ForeignKeys = {&fk};
    const std::string message = Message([&] { Proxy().CreateTable(args); });
    EXPECT_TRUE(Contains(message, c.Code)) << message;
    EXPECT_FALSE(Proxy().TableExists(c.Name, ""));
  }
  // The parent keeps its one child and no reference.
  TnxDataDictionary& stored = Stored("Orders");
  EXPECT_EQ(stored.TablesDescriptor().TableCount(), 1);
  // A successful CREATE TABLE would have put the master side of its reference into Orders, so the
  // refused child must not leave one there.
  EXPECT_EQ(nxFindRefIntegrityDescriptor(stored), nullptr);
}

}  // namespace
}  // namespace nx::test
