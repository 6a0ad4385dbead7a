// The record copier on real tables: which copier each column pair gets
// (block move, blit, mapper, BLOB link or value), the values that arrive,
// and the mapper's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "nxsqlRecordCopier.h"
#include "nxsrFieldMapperRules.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx::test {
namespace {

// Copies records between real table proxies through TnxSqlRecordCopier and checks the bytes, nulls
// and error codes that reach the target. The usual path is to build dictionaries, open the tables,
// add source and target field pairs to a copier, fill the source's record buffer, call CopyRecord
// and read the target back. The class of a pair's copier can be seen as soon as the pair is added,
// while the tests ask UsesBlockMove after a copy has run. MakeTargetRecord is checked against the
// record that InitRecordBuffer and CopyRecord leave. The fixture owns the proxies and the database
// world, and the proxies have to go first.
struct TColumn {
  const char* Name;
  TnxFieldType Type;
  int32_t Units;
};

// Fields are added in list order, which becomes the field order of the record. The BLOB descriptor
// is made once, after the fields and before CheckValid, and only if some column is nxtBlob or
// nxtBlobMemo: {Memo, Small} gets one, {K, S} does not.
std::unique_ptr<TnxServerDataDict> ColumnsDictionary(std::initializer_list<TColumn> columns) {
  auto d = TnxServerDataDict::Create();
  bool blobs = false;
  for (const TColumn& c : columns) {
    d->FieldsDescriptor().AddField(c.Name, "", c.Type, c.Units, 0, false);
    blobs = blobs || c.Type == nxtBlob || c.Type == nxtBlobMemo;
  }
  if (blobs) d->CreateBlobDescriptor();
  d->CheckValid(true);
  return d;
}

// A reference returned by Keep, Open or Temporary stays good until TearDown clears Tables, or
// until a test erases the entry itself.
class nxsqlRecordCopierWorld : public ::testing::Test {
protected:
  // The proxies are destroyed before the temporary tables are freed. The other way round, tables
  // would be freed while proxies opened on them still exist.
  void TearDown() override {
    Tables.clear();
    World.Proxy().FreeTemporaryTables();
  }

  // Takes ownership of the raw pointer. The reference survives later calls because a growing
  // vector moves the unique_ptrs and not the proxies they point to.
  TnxSqlTableProxy& Keep(TnxSqlTableProxy* table) {
    EXPECT_NE(table, nullptr);
    Tables.emplace_back(table);
    return *table;
  }
  TnxSqlTableProxy& Open(const std::string& name) { return Keep(World.Open(name).release()); }
  // Registers a new cursor under the name and then opens a proxy by that same name, so the two
  // steps cannot be swapped. A null database stands for World.Db; passing another one puts the
  // table outside the database of the source.
  TnxSqlTableProxy& Temporary(const std::string& name, const TnxDataDictionary& dictionary,
                              TnxServerDatabase* database = nullptr) {
    TnxServerDatabase* db = database ? database : World.Db;
    TnxSqlDatabaseProxy& proxy = World.Proxy(db);
    proxy.RegisterTemporaryTable(name, TnxServerTableCursor::CreateTemporary(db, 0, dictionary));
    TnxSqlTableProxy& table = Keep(proxy.OpenTable(nullptr, "", "", true, 1, "", name));
    EXPECT_TRUE(table.IsTemporaryTable());
    return table;
  }

  // A stored People row the table stands on.
  void StorePerson(TnxSqlTableProxy& table, int32_t a, const char* name, const char* note,
                   std::vector<uint8_t> data) {
    // Starts from an initial record, so a column that is not set below, such as Id, keeps its
    // initial state and not a value from an earlier row.
    table.InitRecordBuffer();
    table.FindField("A")->SetValue(Variant(a), 0, false);
    table.FindField("B")->SetValue(Variant(a * 10), 0, false);
    table.FindField("Name")->SetValue(name ? Variant(std::string(name)) : Variant::Null(), 0,
                                      false);
    // Note and Data are looked up first, so that the helper also serves tables without them. A
    // null note or an empty byte vector stores NULL.
    if (TnxSqlFieldProxy* f = table.FindField("Note"))
      f->SetValue(note ? Variant(std::string(note)) : Variant::Null(), 0, false);
    if (TnxSqlFieldProxy* f = table.FindField("Data"))
      f->SetValue(data.empty() ? Variant::Null() : Variant::FromBytes(data), 0, false);
    // First moves the table onto a stored row. With a single row in the table that is the one just
    // written, so a second call needs the old row deleted beforehand. A failed ASSERT leaves this
    // helper but does not end the calling test.
    ASSERT_EQ(table.InsertRecord(false), 0);
    ASSERT_TRUE(table.First());
  }

  // Gives NULL a text of its own, so that a null column and an empty string compare as different.
  // Numbers are compared through their text as well, which lets one check serve the column types
  // used here.
  static std::string Text(TnxSqlTableProxy& table, const char* column) {
    Variant value;
    table.FindField(column)->GetValue(nullptr, value);
    return value.IsNull() ? "<null>" : value.AsString();
  }

  // Every column of Source by name into Target, in the given order.
  static void AddByName(TnxSqlRecordCopier& copier, TnxSqlTableProxy& source,
                        TnxSqlTableProxy& target, std::initializer_list<const char*> names) {
    // The order of the names is the order of the pairs, so Copier(i) belongs to names[i]. A name
    // has to exist in both tables, as the result of FindField is dereferenced unchecked.
    for (const char* name : names) copier.AddField(*source.FindField(name), *target.FindField(name));
  }

  // Declared before Tables and so destroyed after it, which keeps the world alive for as long as a
  // proxy may need it.
  TProxyWorld World;
  std::vector<std::unique_ptr<TnxSqlTableProxy>> Tables;
};

// Looks at the dynamic type behind the base reference. The pointer form of the cast answers null
// on a mismatch where the reference form would throw, and a class derived from T matches too.
template <class T>
bool Is(const TnxSqlAbstractFieldCopier& copier) {
  return dynamic_cast<const T*>(&copier) != nullptr;
}

// Every case has the same source row and differs from the first in one condition. The values must
// arrive whichever route is taken; only the route changes.
TEST_F(nxsqlRecordCopierWorld, TheBlockMoveNeedsEveryColumnInOrderOnBothSides) {
  struct TCase {
    const char* Label;
    std::initializer_list<const char*> Columns;
    bool ExtraTargetColumn;
    bool VirtualSource;
    bool BlockMove;
  };
  const TCase cases[] = {
      {"same layout", {"Id", "A", "B", "Name"}, false, false, true},
      {"reordered", {"A", "Id", "B", "Name"}, false, false, false},
      {"skipped column", {"Id", "A", "B"}, false, false, false},
      {"extra target column", {"Id", "A", "B", "Name"}, true, false, false},
      {"virtual source", {"Id", "A", "B", "Name"}, false, true, false},
  };
  TnxSqlTableProxy& plain = Open("Plain");
  StorePerson(plain, 7, "Ann", nullptr, {});
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    auto dictionary = SqlPeopleDictionary(false);
    // A Word16 fits the four bytes of padding after Name: equal lengths.
    if (c.ExtraTargetColumn)
      dictionary->FieldsDescriptor().AddField("X", "", nxtWord16, 0, 0, false);
    // The counter keeps the names apart, because the targets #t0 to #t4 stay registered until
    // teardown.
    TnxSqlTableProxy& target = Temporary("#t" + std::to_string(n++), *dictionary);
    // plain is shared by the cases, so the flag is set anew for each one, before its pairs are
    // added. The last case leaves it on, which is why it is cleared after the loop.
    plain.SetVirtualTable(c.VirtualSource);
    TnxSqlRecordCopier copier(false, 0);
    AddByName(copier, plain, target, c.Columns);
    target.InitRecordBuffer();
    copier.CopyRecord();
    EXPECT_EQ(copier.UsesBlockMove(), c.BlockMove);
    for (const char* column : c.Columns) EXPECT_EQ(Text(target, column), Text(plain, column));
    if (c.ExtraTargetColumn) {
      // Equal lengths matter here: a check of the record length alone would allow the block move,
      // and X would then receive bytes of the source's padding. No pair writes X, so it has to
      // keep the null of the initial record.
      EXPECT_EQ(target.RecordLength(), plain.RecordLength());
      EXPECT_EQ(Text(target, "X"), "<null>");
    }
    if (c.VirtualSource) {
      for (int32_t i = 0; i < copier.Count(); ++i)
        EXPECT_TRUE(Is<TnxSqlNarrowBlitFieldCopier>(copier.Copier(i)));
    } else if (!c.BlockMove) {
      // Looks at the first pair only, which is A to A in the reordered case and Id to Id in the
      // other two that come here.
      EXPECT_TRUE(Is<TnxSqlNarrowMapFieldCopier>(copier.Copier(0)));
    }
  }
  plain.SetVirtualTable(false);
}

// The class of the copier is chosen when the pair is added, from the two tables and the force
// flag. Whether a link is really stored shows only after the copy, so the cases give the two
// answers separately.
TEST_F(nxsqlRecordCopierWorld, BlobsBecomeLinksOnlyIntoTemporaryTablesOfTheSameDatabase) {
  TnxSqlTableProxy& people = Open("People");
  StorePerson(people, 1, "Bob", "memo text", {1, 2, 3});
  TnxServerDatabase* other = World.Database();
  TnxSqlTableProxy& same = Temporary("#same", *SqlPeopleDictionary(true));
  TnxSqlTableProxy& foreign = Temporary("#foreign", *SqlPeopleDictionary(true), other);
  TnxSqlTableProxy& second = Temporary("#second", *SqlPeopleDictionary(true));
  TnxSqlTableProxy& third = Temporary("#third", *SqlPeopleDictionary(true));
  struct TCase {
    const char* Label;
    TnxSqlTableProxy& Source;
    TnxSqlTableProxy& Target;
    bool ForceValue;
    bool RefCopier;
    bool Link;
  };
  const TCase cases[] = {
      {"persistent into result", people, same, false, true, true},
      {"into another database", people, foreign, false, false, false},
      {"forced value copy", people, second, true, false, false},
      // Written last: the temporary source then holds a link from row 1.
      {"temporary to temporary", same, third, false, true, true},
  };
  // The order of the cases counts: the first one fills the table that the last one reads from.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    TnxSqlRecordCopier copier(c.ForceValue, 0);
    AddByName(copier, c.Source, c.Target, {"A", "Note", "Data"});
    // Index 2 is the Data pair, the third name added above.
    EXPECT_EQ(Is<TnxSqlBLOBFieldRefCopier>(copier.Copier(2)), c.RefCopier);
    // HasBlob is the opposite of the link copier in these cases: it answers true where the BLOB
    // travels by value.
    EXPECT_EQ(copier.HasBlob(), !c.RefCopier);
    c.Target.InitRecordBuffer();
    copier.CopyRecord();
    EXPECT_FALSE(copier.UsesBlockMove());
    EXPECT_EQ(c.Target.FindField("Data")->IsBlobLink(), c.Link);
    EXPECT_EQ(Text(c.Target, "Note"), "memo text");
    Variant data;
    c.Target.FindField("Data")->GetValue(nullptr, data);
    ASSERT_FALSE(data.IsNull());
    // The parentheses around the vector are needed, since the preprocessor would take the commas
    // inside the braces as separators of macro arguments.
    EXPECT_EQ(data.BytesRef(), (std::vector<uint8_t>{1, 2, 3}));
    // Storing the row and standing on it makes the target usable as a source. The last case
    // depends on this, as it copies from the row written to #same.
    ASSERT_EQ(c.Target.InsertRecord(false), 0);
    ASSERT_TRUE(c.Target.First());
  }
}

// The pair gets the link copier here as well, so its class does not settle the outcome: the source
// field's state at the time of the copy does. A source that holds a link passes a link on, as in
// the test before; one that holds its own bytes gives a value.
TEST_F(nxsqlRecordCopierWorld, ATemporarySourceBlobThatIsNoLinkIsCopiedByValue) {
  TnxSqlTableProxy& source = Temporary("#source", *SqlPeopleDictionary(true));
  TnxSqlTableProxy& target = Temporary("#target", *SqlPeopleDictionary(true));
  StorePerson(source, 1, "Cy", nullptr, {9, 8});
  ASSERT_FALSE(source.FindField("Data")->IsBlobLink());
  TnxSqlRecordCopier copier(false, 0);
  AddByName(copier, source, target, {"Data"});
  ASSERT_TRUE(Is<TnxSqlBLOBFieldRefCopier>(copier.Copier(0)));
  target.InitRecordBuffer();
  copier.CopyRecord();
  EXPECT_FALSE(target.FindField("Data")->IsBlobLink());
  ASSERT_EQ(target.InsertRecord(false), 0);
  // The value outlives the source table.
  Tables.erase(Tables.begin());
  // The entry just erased was the source's proxy, the first one opened, so the drop does not meet
  // it and the variable source must not be used from here on.
  EXPECT_EQ(World.Proxy().DropTable("#source"), 0);
  ASSERT_TRUE(target.First());
  Variant data;
  target.FindField("Data")->GetValue(nullptr, data);
  EXPECT_EQ(data.BytesRef(), (std::vector<uint8_t>{9, 8}));
}

TEST_F(nxsqlRecordCopierWorld, TheMappersAnswerDecidesNullOrFailure) {
  TnxSqlTableProxy& plain = Open("Plain");
  TnxSqlTableProxy& target =
      Temporary("#m", *ColumnsDictionary({{"Memo", nxtBlobMemo, 0}, {"Small", nxtInt8, 0}}));
  // The pairs are added before plain holds a row. That works because the field values are read
  // when CopyRecord runs.
  TnxSqlRecordCopier copier(false, 0);
  copier.AddField(*plain.FindField("Name"), *target.FindField("Memo"));
  copier.AddField(*plain.FindField("A"), *target.FindField("Small"));
  // An empty text gives the memo no value: the column is null.
  StorePerson(plain, 5, "", nullptr, {});
  target.InitRecordBuffer();
  copier.CopyRecord();
  EXPECT_EQ(Text(target, "Memo"), "<null>");
  EXPECT_EQ(Text(target, "Small"), "5");
  // A value that does not fit raises the mapper's code.
  ASSERT_EQ(plain.DeleteRecord(), 0);
  // 1000 lies outside the -128 to 127 of an nxtInt8, whereas the 5 before it fits. The earlier row
  // was deleted so that First inside StorePerson lands on this one.
  StorePerson(plain, 1000, "x", nullptr, {});
  target.InitRecordBuffer();
  try {
    copier.CopyRecord();
    ADD_FAILURE() << "no exception";
  } catch (const EnxSqlMapFieldCopierException& e) {
    EXPECT_NE(e.ErrorCode(), 0);
    EXPECT_NE(e.ErrorCode(), 1);
  }
}

TEST_F(nxsqlRecordCopierWorld, SameTypedColumnsArriveAsTheMapperWritesThem) {
  // The target lists the columns the other way round (no block move) and
  // its buffer is not cleared between rows: each value, NULL or text
  // shorter than the last must replace what the row before left.
  const std::initializer_list<TColumn> columns = {
      {"I8", nxtInt8, 0},    {"I16", nxtInt16, 0}, {"I32", nxtInt32, 0},
      {"I64", nxtInt64, 0},  {"U8", nxtByte, 0},   {"U16", nxtWord16, 0},
      {"U32", nxtWord32, 0}, {"S", nxtNullString, 8}};
  std::vector<TColumn> reversed(columns);
  std::reverse(reversed.begin(), reversed.end());
  TnxSqlTableProxy& source = Temporary("#from", *ColumnsDictionary(columns));
  // Built by hand because ColumnsDictionary takes an initializer_list, which cannot be made from a
  // vector at run time.
  auto targetDictionary = TnxServerDataDict::Create();
  for (const TColumn& c : reversed)
    targetDictionary->FieldsDescriptor().AddField(c.Name, "", c.Type, c.Units, 0, false);
  targetDictionary->CheckValid(true);
  TnxSqlTableProxy& target = Temporary("#to", *targetDictionary);
  TnxSqlRecordCopier copier(false, 0);
  AddByName(copier, source, target, {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "S"});
  struct TRow {
    const char* Label;
    std::vector<Variant> Values;
  };
  const Variant null = Variant::Null();
  // The order of the rows matters. Full-width values come first, so the nulls and then the
  // smallest values have something to replace, and "ab" lands in a field that held eight letters.
  // The largest nxtWord32 is passed as int64_t because 4294967295 does not fit an int32_t.
  const TRow rows[] = {
      {"largest",
       {Variant(int32_t(127)), Variant(int32_t(32767)), Variant(INT32_MAX), Variant(INT64_MAX),
        Variant(int32_t(255)), Variant(int32_t(65535)), Variant(int64_t(UINT32_MAX)),
        Variant(std::string("abcdefgh"))}},
      {"all null", {null, null, null, null, null, null, null, null}},
      {"smallest",
       {Variant(int32_t(-128)), Variant(int32_t(-32768)), Variant(INT32_MIN), Variant(INT64_MIN),
        Variant(int32_t(0)), Variant(int32_t(0)), Variant(int32_t(0)), Variant(std::string("ab"))}},
      {"some null",
       {null, Variant(int32_t(-1)), null, Variant(int64_t(1) << 40), null, Variant(int32_t(7)),
        null, Variant(std::string(""))}},
      {"shorter text over longer",
       {Variant(int32_t(1)), Variant(int32_t(2)), Variant(int32_t(3)), Variant(int32_t(4)),
        Variant(int32_t(5)), Variant(int32_t(6)), Variant(int32_t(7)), Variant(std::string("x"))}},
  };
  // Done once, outside the loop, so that a byte or null flag the copier fails to write would show
  // up as a leftover of the row before.
  target.InitRecordBuffer();
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    source.InitRecordBuffer();
    for (size_t i = 0; i < row.Values.size(); ++i)
      source.GetField(int32_t(i)).SetValue(row.Values[i], 0, false);
    copier.CopyRecord();
    EXPECT_FALSE(copier.UsesBlockMove());
    for (const TColumn& c : columns) EXPECT_EQ(Text(target, c.Name), Text(source, c.Name)) << c.Name;
  }
  // A text that fills its field without a terminator does not fit: the
  // mapper's answer, not the bytes.
  TnxSqlFieldProxy& text = *source.FindField("S");
  // Writes over the terminator too, which SetValue would not leave out. The last row left S not
  // null, so the copier has to look at the bytes.
  std::memset(text.GetDataPointer(), 'z', size_t(text.FieldDescriptor()->fdLength()));
  try {
    copier.CopyRecord();
    ADD_FAILURE() << "no exception";
  } catch (const EnxSqlMapFieldCopierException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeValueDoesNotFit);
  }
  // The same met by a new copier's first copy, which goes copier by copier.
  TnxSqlRecordCopier first(false, 0);
  // The source buffer still holds the unterminated text, so nothing has to be set up again.
  AddByName(first, source, target, {"S", "I32"});
  try {
    first.CopyRecord();
    ADD_FAILURE() << "no exception";
  } catch (const EnxSqlMapFieldCopierException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeValueDoesNotFit);
  }
}

TEST_F(nxsqlRecordCopierWorld, ATextArrivesWithItsTerminatorAndNothingAfterIt) {
  // Every length a text field holds, in fields shorter than a word, of a
  // word and over two: the text and its terminator arrive, the target's
  // bytes after them stay as they were, the source's after its own do not
  // come along.
  for (const int32_t units : {5, 8, 20, 40}) {
    SCOPED_TRACE("units " + std::to_string(units));
    const std::string suffix = std::to_string(units);
    TnxSqlTableProxy& source =
        Temporary("#text" + suffix, *ColumnsDictionary({{"S", nxtNullString, units}}));
    // A second target column: the copy goes column by column.
    TnxSqlTableProxy& target = Temporary(
        "#into" + suffix, *ColumnsDictionary({{"S", nxtNullString, units}, {"I", nxtInt32, 0}}));
    TnxSqlRecordCopier copier(false, 0);
    AddByName(copier, source, target, {"S"});
    TnxSqlFieldProxy& from = *source.FindField("S");
    TnxSqlFieldProxy& to = *target.FindField("S");
    // The field's length counts the terminator, so the longest text is one byte shorter, and the
    // loop below stops before room.
    const size_t room = size_t(from.FieldDescriptor()->fdLength());
    for (size_t length = 0; length < room; ++length) {
      SCOPED_TRACE("length " + std::to_string(length));
      std::string text;
      for (size_t i = 0; i < length; ++i) text += char('a' + i % 26);
      source.InitRecordBuffer();
      from.SetValue(Variant(text), 0, false);
      // Puts other bytes behind the source's terminator. With a room of 6 and the text "ab", the
      // source holds a, b, a zero and three q, while the target must end up with a, b, a zero and
      // three #.
      std::memset(from.GetDataPointer() + length + 1, 'q', room - length - 1);
      target.InitRecordBuffer();
      // Comes after InitRecordBuffer, which would otherwise wipe the marks. The column is still
      // null at this point, so the copy also has to clear its null flag.
      std::memset(to.GetDataPointer(), '#', room);
      copier.CopyRecord();
      EXPECT_FALSE(copier.UsesBlockMove());
      // Built with an explicit size, so that the string runs on past the terminator and the bytes
      // behind it are compared too.
      const std::string arrived(reinterpret_cast<const char*>(to.GetDataPointer()), room);
      EXPECT_EQ(arrived, text + '\0' + std::string(room - length - 1, '#'));
      EXPECT_EQ(Text(target, "S"), text);
    }
  }
}

TEST_F(nxsqlRecordCopierWorld, NullFlagsPastTheFirstFlagByteArriveInTheirOwnPlaces) {
  // Twelve columns, the target's in the other order: column i's flag sits
  // in another byte and bit on each side. Each row nulls a different set.
  std::vector<std::string> names;
  auto sourceDictionary = TnxServerDataDict::Create();
  auto targetDictionary = TnxServerDataDict::Create();
  for (int i = 0; i < 12; ++i) {
    names.push_back("C" + std::to_string(i));
    sourceDictionary->FieldsDescriptor().AddField(
        names.back(), "", i == 9 ? nxtNullString : nxtInt32, i == 9 ? 6 : 0, 0, false);
  }
  // Column i is field i in the source and field 11 - i in the target: column 9 is field 9 on one
  // side and field 2 on the other.
  for (int i = 11; i >= 0; --i)
    targetDictionary->FieldsDescriptor().AddField(
        names[size_t(i)], "", i == 9 ? nxtNullString : nxtInt32, i == 9 ? 6 : 0, 0, false);
  sourceDictionary->CheckValid(true);
  targetDictionary->CheckValid(true);
  TnxSqlTableProxy& source = Temporary("#wide", *sourceDictionary);
  TnxSqlTableProxy& target = Temporary("#wideback", *targetDictionary);
  TnxSqlRecordCopier copier(false, 0);
  for (const std::string& name : names)
    copier.AddField(*source.FindField(name), *target.FindField(name));
  // Not repeated between rows, so a flag has to be cleared as well as set: after 0xFFF has nulled
  // everything, 0x201 must bring ten columns back.
  target.InitRecordBuffer();
  // Bit i nulls column i. 0x201 nulls columns 0 and 9 and 0xDFE exactly the other ten; 0x100 nulls
  // column 8 alone and 0x0FF the eight before it.
  for (const uint32_t nulls : {0x000u, 0xFFFu, 0x201u, 0xDFEu, 0x100u, 0x0FFu}) {
    SCOPED_TRACE(nulls);
    source.InitRecordBuffer();
    for (int i = 0; i < 12; ++i) {
      // The number differs for each row and column, since i stays below 16: mask 0x0FF gives 255 *
      // 16 + 8 = 4088 in column 8. A value from the wrong column or from an earlier row is
      // therefore noticed. Column 9 gets a short text, "th" for the same mask.
      const Variant value = (nulls >> i) & 1 ? Variant::Null()
                            : i == 9       ? Variant(std::string("t") + char('a' + (nulls & 7)))
                                           : Variant(int32_t(nulls * 16 + uint32_t(i)));
      source.GetField(i).SetValue(value, 0, false);
    }
    copier.CopyRecord();
    for (const std::string& name : names)
      EXPECT_EQ(Text(target, name.c_str()), Text(source, name.c_str())) << name;
  }
}

TEST_F(nxsqlRecordCopierWorld, ColumnsOfTwoSourcesComeFromTheRecordsCurrentAtEachCopy) {
  // A join's output: columns of two tables, one of which is pointed at
  // other stored records between rows, as a hash join presents them.
  TnxSqlTableProxy& left =
      Temporary("#left", *ColumnsDictionary({{"K", nxtInt32, 0}, {"S", nxtNullString, 12}}));
  TnxSqlTableProxy& right = Temporary("#right", *ColumnsDictionary({{"V", nxtInt32, 0}}));
  TnxSqlTableProxy& target = Temporary(
      "#joined",
      *ColumnsDictionary({{"V", nxtInt32, 0}, {"S", nxtNullString, 12}, {"K", nxtInt32, 0}}));
  TnxSqlRecordCopier copier(false, 0);
  AddByName(copier, left, target, {"K", "S"});
  target.InitRecordBuffer();
  left.InitRecordBuffer();
  // This copy is there for its effect on the copier, which has now worked with two pairs before
  // the third is added. Its values are not checked.
  copier.CopyRecord();
  // A column added after a copy takes part in the next one.
  AddByName(copier, right, target, {"V"});
  struct TRow {
    Variant K, S, V;
  };
  const Variant null = Variant::Null();
  const TRow rows[] = {{Variant(int32_t(1)), Variant(std::string("first")), Variant(int32_t(10))},
                       {Variant(int32_t(2)), null, Variant(int32_t(20))},
                       {null, Variant(std::string("third one")), null},
                       {Variant(int32_t(-4)), Variant(std::string("")), Variant(int32_t(-40))}};
  // Each left row in a buffer of its own, as the stored copies are.
  std::vector<std::vector<uint8_t>> stored;
  for (const TRow& row : rows) {
    left.InitRecordBuffer();
    left.FindField("K")->SetValue(row.K, 0, false);
    left.FindField("S")->SetValue(row.S, 0, false);
    // Copies the whole record, null flags included, so that pointing the table at these bytes
    // later presents the row as it was set.
    stored.emplace_back(left.RecordBuffer(), left.RecordBuffer() + left.RecordLength());
  }
  // Remembered so that the table can be given its own buffer back. The stored vectors die with the
  // test body, before TearDown destroys the proxy.
  uint8_t* const own = left.RecordBuffer();
  target.InitRecordBuffer();
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    // Moves the source's record to another address between copies. A copier that held on to the
    // address seen at its first copy would keep delivering the old row. The right table keeps its
    // buffer and has the contents rewritten instead.
    left.SetRecordBuffer(stored[i].data());
    right.InitRecordBuffer();
    right.FindField("V")->SetValue(rows[i].V, 0, false);
    copier.CopyRecord();
    for (const char* column : {"K", "S"}) EXPECT_EQ(Text(target, column), Text(left, column));
    EXPECT_EQ(Text(target, "V"), Text(right, "V"));
  }
  left.SetRecordBuffer(own);
}

TEST_F(nxsqlRecordCopierWorld, AWholeRecordIsTheInitialRecordWithTheColumnsCopiedOverIt) {
  // Byte for byte what InitRecord and CopyRecord leave, made in a buffer
  // that held something else: nulls, a shorter text after a longer one, a
  // target column no source fills; records of up to 32 bytes and longer.
  struct TLayout {
    const char* Label;
    std::initializer_list<TColumn> Source, Target;
    std::initializer_list<const char*> Copied;
  };
  // In both layouts X is the target column without a source, so it must come out as the initial
  // record has it. The target's order differs from the source's, which rules out the block move.
  const TLayout layouts[] = {
      {"short",
       {{"K", nxtInt32, 0}, {"S", nxtNullString, 9}},
       {{"S", nxtNullString, 9}, {"X", nxtInt32, 0}, {"K", nxtInt32, 0}},
       {"K", "S"}},
      {"long",
       {{"K", nxtInt32, 0}, {"S", nxtNullString, 20}, {"V", nxtInt64, 0}, {"W", nxtInt16, 0}},
       {{"S", nxtNullString, 20}, {"X", nxtInt32, 0}, {"K", nxtInt32, 0}, {"V", nxtInt64, 0},
        {"W", nxtInt16, 0}},
       {"K", "S", "V", "W"}},
  };
  const Variant null = Variant::Null();
  // Four values per row, in the order of the long layout's source. The short layout uses the first
  // two, as the loop below stops at the source's field count.
  const std::vector<std::vector<Variant>> rows = {
      {Variant(int32_t(7)), Variant(std::string("abcdefgh")), Variant(int64_t(1) << 40),
       Variant(int32_t(-3))},
      {null, Variant(std::string("x")), null, Variant(int32_t(5))},
      {Variant(int32_t(-1)), null, Variant(int64_t(-9)), null},
      {Variant(int32_t(0)), Variant(std::string("")), Variant(int64_t(0)), Variant(int32_t(0))},
  };
  int n = 0;
  for (const TLayout& layout : layouts) {
    SCOPED_TRACE(layout.Label);
    const std::string suffix = std::to_string(n++);
    TnxSqlTableProxy& source = Temporary("#whole" + suffix, *ColumnsDictionary(layout.Source));
    TnxSqlTableProxy& target = Temporary("#made" + suffix, *ColumnsDictionary(layout.Target));
    TnxSqlTableProxy& other = Temporary("#other" + suffix, *ColumnsDictionary(layout.Target));
    TnxSqlRecordCopier copier(false, 0);
    AddByName(copier, source, target, layout.Copied);
    const size_t length = size_t(target.FieldsDescriptor().GetRecordLength());
    std::vector<uint8_t> made(length, 0xA5);
    // Known only once a copy has looked at the columns.
    EXPECT_FALSE(copier.MakeTargetRecord(target, made.data()));
    for (size_t r = 0; r < rows.size(); ++r) {
      SCOPED_TRACE(r);
      source.InitRecordBuffer();
      for (int32_t i = 0; i < source.GetFieldCount(); ++i)
        source.GetField(i).SetValue(rows[r][size_t(i)], 0, false);
      target.InitRecordBuffer();
      copier.CopyRecord();
      // Taken before the target's buffer is overwritten further down, as it is the reference for
      // both MakeTargetRecord calls.
      const std::vector<uint8_t> expected(target.RecordBuffer(), target.RecordBuffer() + length);
      // The filler changes with the row, from 0xA5 to 0xA8, so a byte left unwritten cannot agree
      // with the expected record in every row.
      std::fill(made.begin(), made.end(), uint8_t(0xA5 + r));
      ASSERT_TRUE(copier.MakeTargetRecord(target, made.data()));
      EXPECT_EQ(made, expected);
      // The table's own buffer, after a longer text than the row's.
      std::memset(target.RecordBuffer(), 'q', length);
      // Here the destination is the target's own record buffer, so the initial values have to come
      // from somewhere other than that buffer, which is full of q.
      ASSERT_TRUE(copier.MakeTargetRecord(target, target.RecordBuffer()));
      EXPECT_EQ(std::vector<uint8_t>(target.RecordBuffer(), target.RecordBuffer() + length),
                expected);
      // The other table has the same columns as the target, yet the answer is false: the copier
      // makes records for the table its pairs were added with, not for any table of that layout.
      EXPECT_FALSE(copier.MakeTargetRecord(other, made.data()));
    }
    // A text that fills its field: the mapper refuses it as in CopyRecord,
    // and the target keeps its own buffer.
    TnxSqlFieldProxy& text = *source.FindField("S");
    // Sets a value first so that the column is not null; the bytes are then filled past the
    // terminator.
    text.SetValue(Variant(std::string("t")), 0, false);
    std::memset(text.GetDataPointer(), 'z', size_t(text.FieldDescriptor()->fdLength()));
    uint8_t* const own = target.RecordBuffer();
    try {
      copier.MakeTargetRecord(target, made.data());
      ADD_FAILURE() << "no exception";
    } catch (const EnxSqlMapFieldCopierException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeValueDoesNotFit);
    }
    EXPECT_EQ(target.RecordBuffer(), own);
  }
  // Two columns into one target field make no whole record: CopyRecord
  // leaves the later column's value or null, the flag and bytes of each.
  {
    TnxSqlTableProxy& source =
        Temporary("#twice", *ColumnsDictionary({{"K", nxtInt32, 0}, {"V", nxtInt32, 0}}));
    TnxSqlTableProxy& target = Temporary("#once", *ColumnsDictionary({{"K", nxtInt32, 0}}));
    TnxSqlRecordCopier copier(false, 0);
    // V holds 4 and K is still null from the initial record. The pairs take effect in the order
    // added, so the 4 arrives first and the null from K replaces it.
    copier.AddField(*source.FindField("V"), *target.FindField("K"));
    copier.AddField(*source.FindField("K"), *target.FindField("K"));
    source.InitRecordBuffer();
    source.FindField("V")->SetValue(Variant(int32_t(4)), 0, false);
    target.InitRecordBuffer();
    copier.CopyRecord();
    EXPECT_TRUE(target.FindField("K")->IsNull());
    std::vector<uint8_t> made(size_t(target.FieldsDescriptor().GetRecordLength()));
    // False even though a copy has been made, unlike the first call in the loop above, which came
    // before any copy.
    EXPECT_FALSE(copier.MakeTargetRecord(target, made.data()));
  }
  // A copier that moves whole records makes none itself.
  TnxSqlTableProxy& plain = Open("Plain");
  StorePerson(plain, 7, "Ann", nullptr, {});
  TnxSqlTableProxy& same = Temporary("#same", *SqlPeopleDictionary(false));
  TnxSqlRecordCopier blocks(false, 0);
  AddByName(blocks, plain, same, {"Id", "A", "B", "Name"});
  blocks.CopyRecord();
  ASSERT_TRUE(blocks.UsesBlockMove());
  EXPECT_FALSE(blocks.MakeTargetRecord(same, same.RecordBuffer()));
}

// The exception comes from AddField, so an nxtInt32 to nxtGuid pair is turned down with no row
// stored and no CopyRecord called.
TEST_F(nxsqlRecordCopierWorld, APairNoMapperConvertsIsRefusedWhenAdded) {
  TnxSqlTableProxy& plain = Open("Plain");
  TnxSqlTableProxy& target = Temporary("#g", *ColumnsDictionary({{"G", nxtGuid, 0}}));
  TnxSqlRecordCopier copier(false, 0);
  try {
    copier.AddField(*plain.FindField("A"), *target.FindField("G"));
    ADD_FAILURE() << "no exception";
  } catch (const EnxSqlMapFieldCopierException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDFLDXFORM);
  }
}

}  // namespace
}  // namespace nx::test
