/*
 * Exercises SELECT query trees: binding them to tables, printing them as SQL, comparing, storing,
 * loading and simplifying them, and giving their tables up to another session. A text becomes a
 * tree through ReadQuery or ParseQuery; to bind it, the tree is first given a database proxy and
 * then prepared with a context, which fills its table and column lists until Unprepare or a
 * granted close request empties them. The binding and close request tests share a world with real
 * tables, while most text, stream and simplify tests work on unbound trees and need just a startup
 * scope. Stream tests compare saved bytes with sequences assembled by hand, so they pin the stored
 * layout itself and not merely a round trip.
 */
#include "nxsqlSelect.h"

#include <gtest/gtest.h>

#include <string>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "LongRun.h"
#include "ProxyTestSupport.h"
#include "SqlTestQueries.h"
#include "IcuCodePages.h"
#include "Streams.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlContext.h"
#include "nxsqlNodeStream.h"
#include "nxsqlOrderItems.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlTableRef.h"

namespace nx::test {
namespace {

// Tables People and Plain, and Bytes (Id, Bytes as a byte array).
struct TSelectWorld : TProxyWorld {
  // Adds the Bytes table to those of the base world. Its byte array column lets the DISTINCT cases
  // reach a refused type through a star, where the message carries no line or position.
  TSelectWorld() {
    auto d = TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
    d->FieldsDescriptor().AddField("Bytes", "", nxtByteArray, 8, 0, false);
    d->CheckValid(true);
    EXPECT_EQ(Db->TableCreate(false, "Bytes", "", *d, 0, false), 0);
  }

  // Rows A = 1 and 2 in Plain, and A = 1, 2, 3 in People.
  void Fill() {
    // B gets the same value as A. Joining the two tables on A therefore gives two rows, for 1 and
    // 2, since the 3 in People has no partner in Plain; the close request tests count on that
    // number. A failed ASSERT leaves just this function, so the calling test would go on with
    // fewer rows.
    for (const char* name : {"Plain", "People"}) {
      auto table = Open(name);
      for (int32_t a = 1; a <= (std::string(name) == "Plain" ? 2 : 3); ++a) {
        table->InitRecordBuffer();
        table->FindField("A")->SetValue(Variant(a), 0, false);
        table->FindField("B")->SetValue(Variant(a), 0, false);
        ASSERT_EQ(table->InsertRecord(false), 0);
      }
    }
  }

  // The result column names after binding, joined by ","; or the message
  // of the failure. Each column's type is asked, as building the result
  // does, so column references are resolved.
  std::string Bind(const std::string& sql, bool parsed = false) {
    // The tree is local, so each call binds from scratch and cases cannot influence one another
    // through it. Success and failure both come back as a string, which lets one table of cases
    // cover column names and error messages alike.
    TQueryTree tree;
    try {
      tree = parsed ? ParseQuery(sql) : ReadQuery(sql);
    } catch (const std::exception& e) {
      // The prefix keeps a text that could not be turned into a tree apart from one that failed to
      // bind, so a syntax error cannot pass for an expected binding message.
      return std::string("not read: ") + e.what();
    }
    tree.Select->SetDatabaseProxy(&Proxy());
    std::string names;
    try {
      tree.Select->Prepare(true, &Context);
      TnxColumnList& columns = tree.Select->Columns();
      for (int32_t i = 0; i < columns.GetCount(); ++i) {
        // Asking for the type stays inside the try block, because a reference that cannot be
        // resolved may be reported here as well as by Prepare. The names gathered up to then are
        // dropped and the message alone is returned. Columns without a node are named but not
        // asked.
        if (TnxSqlNode* node = columns.GetItem(i).Node()) node->GetFieldType(&Context);
        names += (i ? "," : "") + columns.GetItem(i).GetName();
      }
    } catch (const std::exception& e) {
      return e.what();
    }
    return names;
  }

  // Shared by the queries of one world. Tests declare their trees after the world, so the trees
  // are destroyed first and do not outlive the context or the proxy they were bound with.
  TnxSqlContext Context{nullptr, 0};
};

// ManyTables(2) gives "SELECT t1.A FROM Plain t1, Plain t2". Every entry needs its own alias, as a
// repeated name would fail as an ambiguous table reference before the limit on the number of
// tables could show.
std::string ManyTables(int count) {
  std::string sql = "SELECT t1.A FROM ";
  for (int i = 1; i <= count; ++i) sql += (i > 1 ? ", Plain t" : "Plain t") + std::to_string(i);
  return sql;
}

// Repeated column names get the first free suffix from _2 upwards: with X_2 and X already present,
// a further X finds X_2 taken and becomes X_3. Column aliases of a table replace its names from
// the left, so Plain (x, y) yields x,y,B,Name. Plain (x, b) fails because b takes the place of A
// and then equals the remaining B when case is ignored.
TEST(nxsqlSelectBinding, ResultColumnsOrTheMessage) {
  TSelectWorld world;
  const struct {
    std::string Sql;
    std::string Expected;
    // The grammar has no negative TOP: only a stored tree carries one.
    bool ReaderOnly = false;
  } cases[] = {
      // TOP is checked before any table is opened, also a missing one.
      {"SELECT TOP -5 * FROM Nowhere", "TOP must specify a value >= 0", true},
      {"SELECT TOP 5, 0 * FROM Nowhere", "The optional start value on TOP must be 1 or greater"},
      {"SELECT TOP 0 A FROM Plain", "A"},
      {"SELECT TOP 1, 1 A FROM Plain", "A"},
      {"SELECT * FROM Nowhere", "Error in statement: Unable to open table: \"Nowhere\""},
      {"SELECT A FROM Plain, Plain", "Ambiguous table reference: Plain"},
      {"SELECT x.A FROM Plain, Plain AS x", "A"},
      // Once aliased, the table name no longer qualifies a column.
      {"SELECT x.A FROM Plain AS x", "A"},
      {"SELECT Plain.A FROM Plain AS x",
       "Error in statement: Unable to resolve the identifier \"Plain\".\"A\" at line 1, pos 14"},
      {"SELECT A FROM Plain AS x, People AS x",
       "Error in statement: Ambiguous table reference:x at line 1, pos 37"},
      {"SELECT A AS X, B AS X, Id AS X FROM Plain", "X,X_2,X_3"},
      // Names equal ignoring case are one name; a taken suffix is passed.
      {"SELECT A AS ab, B AS AB, Id AS Ab FROM Plain", "ab,AB_2,Ab_3"},
      {"SELECT A AS X_2, B AS X, Id AS X FROM Plain", "X_2,X,X_3"},
      // Past the names compared one by one, through their keys.
      {"SELECT A AS X, A AS y, A AS z, A AS w, A AS v, A AS u, A AS t, A AS s, A AS x, "
       "A AS Y, A AS r, A AS R FROM Plain",
       "X,y,z,w,v,u,t,s,x_2,Y_2,r,R_2"},
      {"SELECT A AS a1, A AS a2, A AS a3, A AS a4, A AS a5, A AS a6, A AS a7, A AS a8, "
       "A AS a9, A AS b, A AS B, A AS B, A AS A1 FROM Plain",
       "a1,a2,a3,a4,a5,a6,a7,a8,a9,b,B_2,B_3,A1_2"},
      {"SELECT x.*, People.Id FROM Plain x, People", "Id,A,B,Name,Id_2"},
      {"SELECT * FROM Plain, People p", "Id,A,B,Name,Id_2,A_2,B_2,Name_2,Note,Data"},
      {"SELECT p.*, Plain.* FROM Plain, People p",
       "Id,A,B,Name,Note,Data,Id_2,A_2,B_2,Name_2"},
      {"SELECT q.* FROM Plain", "Unable to resolve table or alias q."},
      // A star qualified by the table name of an aliased table.
      {"SELECT Plain.*, x.Id FROM Plain AS x", "Id,A,B,Name,Id_2"},
      {"SELECT COUNT(*) AS n, MIN(A) FROM Plain", "n,MIN(A)"},
      {"SELECT A FROM Plain, People p",
       "Ambiguous column reference:\"A\" - member of p and Plain  at line 1, pos 8"},
      {"SELECT Nothing FROM Plain",
       "Error in statement: Unable to resolve the identifier \"Nothing\" at line 1, pos 8"},
      {"SELECT DISTINCT Id, Note FROM People",
       "Error in statement: The column Note at line 1, pos 21 has a data type (CHARACTER LARGE "
       "OBJECT), which is not supported in DISTINCT operations"},
      {"SELECT DISTINCT Data AS D FROM People",
       "Error in statement: The column D at line 1, pos 25 has a data type (BINARY LARGE "
       "OBJECT), which is not supported in DISTINCT operations"},
      {"SELECT DISTINCT * FROM Bytes",
       "Error in statement: The column Bytes has a data type (BYTEARRAY), which is not "
       "supported in DISTINCT operations"},
      {"SELECT DISTINCT Name FROM People", "Name"},
      {ManyTables(64), "A"},
      // The parser refuses it before binding (nxsqlHostileStatements_test).
      {ManyTables(65),
       "Error in statement: A query block may read at most 64 tables; this one names 65", true},
      {"SELECT * FROM Plain (x, y)", "x,y,B,Name"},
      {"SELECT * FROM Plain (x, b)", "String list does not allow duplicates"},
      {"SELECT * FROM Plain (a, b, c, d, e)",
       "Error in statement: The column alias list of Plain names 5 columns, the table has 4"},
  };
  // The same texts through the test reader and through the parser.
  for (const bool parsed : {false, true})
    for (const auto& c : cases) {
      // A case marked as reader-only has no counterpart in the parsed pass, because the parser
      // rejects its text and Bind would return a "not read: " message instead of the binding
      // message under test.
      if (parsed && c.ReaderOnly) continue;
      EXPECT_EQ(world.Bind(c.Sql, parsed), c.Expected) << c.Sql << (parsed ? " (parsed)" : "");
    }
}

// The star counts as single when it is the sole item of the list and there is one table, whether
// or not it is qualified. A second table or a column beside it is enough to lose the property.
TEST(nxsqlSelectBinding, StarOverOneTableIsASingleStar) {
  TSelectWorld world;
  for (const auto& [sql, single] : std::vector<std::pair<std::string, bool>>{
           {"SELECT * FROM Plain", true},
           {"SELECT Plain.* FROM Plain", true},
           {"SELECT * FROM Plain, People", false},
           {"SELECT A, * FROM Plain", false}}) {
    TQueryTree tree = ReadQuery(sql);
    tree.Select->SetDatabaseProxy(&world.Proxy());
    tree.Select->Prepare(true, &world.Context);
    EXPECT_EQ(tree.Select->IsSingleStar(), single) << sql;
  }
}

// One aggregate anywhere in the select list is enough, also next to a plain column, as in A,
// MAX(B).
TEST(nxsqlSelectBinding, AggregatesOfTheSelectListMarkTheQuery) {
  TSelectWorld world;
  for (const auto& [sql, marked] : std::vector<std::pair<std::string, bool>>{
           {"SELECT COUNT(*) FROM Plain", true},
           {"SELECT A, MAX(B) AS M FROM Plain", true},
           {"SELECT A FROM Plain WHERE A = 1", false}}) {
    TQueryTree tree = ReadQuery(sql);
    tree.Select->SetDatabaseProxy(&world.Proxy());
    tree.Select->Prepare(true, &world.Context);
    EXPECT_EQ(tree.Select->HasAggregates(), marked) << sql;
  }
}

// Groups can be counted without sorting when each aggregate is COUNT(*) or a COUNT of the grouping
// column itself. COUNT(A) grouped by B, MAX(A) grouped by A and COUNT(1) all need sorted input.
// The names are compared with case, so COUNT(A) grouped by "a" is sorted too; without GROUP BY
// there is nothing to sort for.
TEST(nxsqlSelectBinding, GroupingNeedsSortedInputUnlessCountingTheGroupColumn) {
  TSelectWorld world;
  const struct {
    const char* Sql;
    const char* GroupBy;
    bool Sorted;
  } cases[] = {
      {"SELECT COUNT(*), COUNT(A) FROM Plain", "A", false},
      {"SELECT COUNT(*), COUNT(A) FROM Plain", "B", true},
      // Exact comparison of the names.
      {"SELECT COUNT(A) FROM Plain", "a", true},
      {"SELECT COUNT(*) FROM Plain", nullptr, false},
      {"SELECT MAX(A) FROM Plain", "A", true},
      {"SELECT COUNT(1) FROM Plain", "A", true},
  };
  for (const auto& c : cases) {
    TQueryTree tree = ReadQuery(c.Sql);
    TnxSqlSELECT& select = *tree.Select;
    if (c.GroupBy) {
      // The grouping is attached by hand before Prepare. Each node is given its parent as a plain
      // pointer when it is made; moving the unique_ptr afterwards hands over ownership but leaves
      // the object where it is, so those parent pointers stay valid.
      auto group = std::make_unique<TnxSqlNodeList>(&select);
      auto column = std::make_unique<TnxSqlGroupColumn>(group.get());
      column->SetColumnName(c.GroupBy);
      group->Add(std::move(column));
      select.SetGroupBy(std::move(group));
    }
    select.SetDatabaseProxy(&world.Proxy());
    select.Prepare(true, &world.Context);
    TnxSqlAggregateList list(&select);
    // The callback captures nothing and receives the list through the untyped user pointer, so the
    // cast inside must name exactly the type passed here. Nodes that are no aggregates give a null
    // dynamic_cast and are passed over.
    select.GetSelectionList()->EnumNodes(
        [](void* data, TnxSqlNode* node, void*) {
          if (auto* aggregate = dynamic_cast<TnxSqlAggregate*>(node))
            static_cast<TnxSqlAggregateList*>(data)->Add(aggregate);
        },
        &list, nullptr, false);
    EXPECT_EQ(nxSqlAggregatesNeedSortedInput(list, &world.Context), c.Sorted)
        << c.Sql << " GROUP BY " << (c.GroupBy ? c.GroupBy : "-");
  }
}

// Two rounds on one tree show that Unprepare leaves nothing behind that would hinder a second
// binding. The table proxy has to be fetched anew in each round, because the table list is emptied
// in between.
TEST(nxsqlSelectBinding, ResolvesAfterUnprepareAndRebind) {
  TSelectWorld world;
  TQueryTree tree = ReadQuery("SELECT x.A FROM Plain AS x WHERE x.B = 1");
  tree.Select->SetDatabaseProxy(&world.Proxy());
  for (int round = 0; round < 2; ++round) {
    tree.Select->Prepare(true, &world.Context);
    ASSERT_TRUE(tree.Select->IsBound());
    TnxSqlTableProxy* proxy = tree.Select->TableList().GetItem(0).TableProxy();
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->Alias(), "x");
    bool outer = false;
    // Compared by address: resolving x.B must return the very field object of the bound table, not
    // an equal copy.
    EXPECT_EQ(tree.Select->ResolveColumn(&world.Context, false, "x", "B", "", nullptr, 0, outer,
                                         true),
              proxy->FindField("B"));
    tree.Select->Unprepare();
    EXPECT_FALSE(tree.Select->IsBound());
    EXPECT_EQ(tree.Select->TableList().GetCount(), 0);
  }
}

// ------------------------------------------------------------------- text

TEST(nxsqlSelectText, TextReadsBackToAnEqualTree) {
  TSqlStartupScope startup;
  // The text as written, and as printed when that differs.
  const struct {
    const char* Text;
    const char* Printed;
  } texts[] = {
      {"SELECT A FROM Plain", nullptr},
      {"SELECT DISTINCT TOP 5 PERCENT, 2 A, B AS X FROM Plain AS p, People", nullptr},
      {"SELECT * FROM Plain", nullptr},
      {"SELECT COUNT(*), MAX(A) AS M FROM Plain", "SELECT COUNT(*), MAX( ALL A) AS M FROM Plain"},
      {"SELECT x.*, Id FROM Plain AS x (a, b)", nullptr},
      {"SELECT A FROM (T1 LEFT OUTER JOIN T2 ON T1.V = T2.V) AS j, T3", nullptr},
      {"SELECT A FROM (T1 CROSS JOIN T2)", "SELECT A FROM (T1 CROSS JOIN  T2)"},
      {"SELECT A INTO db.Copy FROM other.Plain WHERE A = 1 AND B <> -2 OR NOT Name = 'x''y'",
       "SELECT A INTO db.Copy FROM other.Plain WHERE A = 1 AND B <> -  2 OR NOT Name ='x''y'"},
      {"SELECT TOP 0 \"select\" FROM \"#temp\" AS \"from\" WHERE (A < 1 OR B >= 2) AND Id <= 3",
       "SELECT TOP 0 \"select\" FROM \"#temp\" AS \"from\" WHERE ( A < 1 OR B >= 2) AND Id <= 3"},
  };
  for (const auto& [text, expectedText] : texts) {
    TQueryTree tree = ReadQuery(text);
    const std::string printed = WideToAnsi(tree.Select->GetSqlText());
    // A null second entry means that the text prints exactly as written. Where one is given, the
    // difference is in spacing or a spelled-out default, such as MAX(A) printing as MAX( ALL A).
    EXPECT_EQ(printed, expectedText ? expectedText : text);
    TQueryTree again = ReadQuery(printed);
    EXPECT_TRUE(tree.Select->Equals(again.Select)) << printed;
    auto clone = tree.Select->Clone(nullptr);
    EXPECT_TRUE(clone->Equals(tree.Select)) << printed;
    // The parser's tree prints a text the parser reads back to an equal
    // tree.
    TQueryTree parsed = ParseQuery(text);
    const std::string parsedText = WideToAnsi(parsed.Select->GetSqlText());
    TQueryTree reparsed = ParseQuery(parsedText);
    EXPECT_TRUE(parsed.Select->Equals(reparsed.Select)) << text << " -> " << parsedText;
  }
}

TEST(nxsqlSelectText, EqualityIgnoresNameCaseButNotClauses) {
  TSqlStartupScope startup;
  const struct {
    const char* A;
    const char* B;
    bool Equal;
  } cases[] = {
      {"SELECT a FROM plain AS x", "SELECT A FROM PLAIN AS X", true},
      {"SELECT A FROM Plain", "SELECT DISTINCT A FROM Plain", false},
      {"SELECT A FROM Plain", "SELECT A FROM Plain AS p", false},
      {"SELECT A FROM Plain", "SELECT A FROM Plain WHERE A = 1", false},
      {"SELECT A INTO x FROM Plain", "SELECT A INTO y FROM Plain", false},
      // TOP takes no part in equality.
      {"SELECT TOP 1 A FROM Plain", "SELECT TOP 2 A FROM Plain", true},
  };
  // Both trees are temporaries that live until the comparison is done, so neither Select is gone
  // while Equals walks the other.
  for (const auto& c : cases)
    EXPECT_EQ(ReadQuery(c.A).Select->Equals(ReadQuery(c.B).Select), c.Equal)
        << c.A << " / " << c.B;
}

// Table names match without regard to case, and the INTO target counts as a table. A qualifier
// alone also makes a table reference: Plain.B in WHERE refers to Plain although FROM names just
// People. A column counts only with its qualifier, so SELECT A FROM Plain refers to the table
// Plain but not to Plain's A.
TEST(nxsqlSelectText, ReferencesOfTablesAndColumns) {
  TSqlStartupScope startup;
  const struct {
    const char* Sql;
    const char* Table;
    const char* Column;
    bool Table_, Column_;
  } cases[] = {
      {"SELECT A FROM Plain", "plain", "A", true, false},
      // Inside the query the name is the alias.
      {"SELECT A FROM People AS Plain", "Plain", "A", false, false},
      {"SELECT A INTO Copy FROM Plain", "copy", "A", true, false},
      {"SELECT Plain.A FROM Plain", "Plain", "a", true, true},
      {"SELECT A FROM People WHERE Plain.B = 1", "Plain", "B", true, true},
      {"SELECT A FROM People WHERE Plain.B = 1", "Plain", "A", true, false},
  };
  for (const auto& c : cases) {
    TQueryTree tree = ReadQuery(c.Sql);
    EXPECT_EQ(tree.Select->ReferencesTable(c.Table), c.Table_) << c.Sql;
    EXPECT_EQ(tree.Select->ReferencesColumn(c.Table, c.Column), c.Column_) << c.Sql;
  }
}

TEST(nxsqlSelectHelpers, SplitUpperAndLocales) {
  std::string after, before;
  // The cut is made at the first separator, so "db.Table.col" leaves TABLE.COL whole in the second
  // part. Without a separator the entire text goes to after, and before has to be cleared; it
  // still holds "DB" from the first call, which is what makes the second check meaningful.
  TnxSqlSELECT::SplitUpper('.', "db.Table.col", after, before);
  EXPECT_EQ(before, "DB");
  EXPECT_EQ(after, "TABLE.COL");
  TnxSqlSELECT::SplitUpper('.', "col", after, before);
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "COL");

  TnxLocaleDescriptor none(nullptr), us(nullptr), us2(nullptr), de(nullptr);
  none.SetLocale(0);
  us.SetLocale(1033);
  us2.SetLocale(1033);
  de.SetLocale(1031);
  // Starts out non-null and is carried from case to case, so that a result of null must really
  // have been written. When null meets none, for instance, the variable still points to de from
  // the case before.
  const TnxLocaleDescriptor* effective = &none;
  const struct {
    const TnxLocaleDescriptor* A;
    const TnxLocaleDescriptor* B;
    bool Compatible;
    const TnxLocaleDescriptor* Effective;
  } cases[] = {
      {&us, nullptr, true, &us},  {&us, &us2, true, &us},     {&us, &de, false, nullptr},
      {nullptr, &de, true, &de},  {&none, &de, true, &de},    {nullptr, &none, true, nullptr},
      {nullptr, nullptr, true, nullptr},
  };
  // Locales are compared by their identifier, not by address: us and us2 are separate objects that
  // agree, and the first one is returned. A descriptor set to 0 counts like a missing one, so none
  // with de gives de, and null with none gives null.
  for (const auto& c : cases) {
    EXPECT_EQ(TnxSqlSELECT::LocalesCompatible(c.A, c.B, effective), c.Compatible);
    EXPECT_EQ(effective, c.Effective);
  }
}

// With the last argument false a SELECT reports nothing, not even itself, so a walk over an
// enclosing statement can stay out of it. With true it comes first, followed by its parts,
// including those of FROM and WHERE.
TEST(nxsqlSelectText, EnumNodesEntersOnlyWhenAsked) {
  TSqlStartupScope startup;
  TQueryTree tree = ReadQuery("SELECT A FROM Plain WHERE B = 1");
  std::vector<std::string> seen;
  const auto collect = [](void* userData, TnxSqlNode* node, void*) {
    static_cast<std::vector<std::string>*>(userData)->push_back(node->ClassName());
  };
  tree.Select->EnumNodes(collect, &seen, nullptr, false);
  EXPECT_TRUE(seen.empty());
  tree.Select->EnumNodes(collect, &seen, nullptr, true);
  // Has to be an ASSERT, since the lines below index into the vector.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "TnxSqlSELECT");
  EXPECT_EQ(seen[1], "TnxSqlSelection");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "TnxSqlTableRef"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "TnxSqlCondExp"), seen.end());
}

// ----------------------------------------------------------------- stream

std::vector<uint8_t> Save(const TnxSqlNode& node) {
  TMemoryStream stream;
  TnxSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  const uint8_t* bytes = stream.Memory();
  // The vector holds its own copy of the bytes, so the result outlives the local stream.
  return std::vector<uint8_t>(bytes, bytes + stream.Size());
}

std::unique_ptr<TnxSqlNode> Load(const std::vector<uint8_t>& bytes) {
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
  // Writing leaves the position at the end, so without going back to the start the reader would
  // find no data.
  stream.SetPosition(0);
  TnxSqlPSMReader reader(stream);
  return reader.ReadNode(nullptr);
}

// Turns bytes into text so that a mismatch is shown legibly. Each byte gives exactly two digits,
// 0x1F becoming "1F", so comparing the beginnings of two such texts compares whole bytes.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Little-endian pieces of a hand-written stream.
struct TSelectBytes {
  std::vector<uint8_t> Data;
  TSelectBytes& Byte(uint8_t b) {
    Data.push_back(b);
    return *this;
  }
  TSelectBytes& Int(int32_t v) {
    // Lowest byte first: 7 gives 07 00 00 00 and -1 gives FF FF FF FF. The detour through uint32_t
    // makes the shift work on the plain bit pattern for negative values too.
    for (int i = 0; i < 4; ++i) Data.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    return *this;
  }
  TSelectBytes& Str(const std::string& s) {
    // The length goes first as four bytes and no terminator follows: "db" is 02 00 00 00 64 62,
    // and an empty string is four zero bytes.
    Int(int32_t(s.size()));
    Data.insert(Data.end(), s.begin(), s.end());
    return *this;
  }
  TSelectBytes& NodeHead(const std::string& cls, int32_t version) {
    // A node starts with the byte FF, its version as four bytes, and a one-byte length before the
    // class name, which limits the name to 255 characters. TnxSqlTableRef in version 1 starts FF
    // 01 00 00 00 0E, 0E being the 14 letters of the name.
    Byte(0xFF).Int(version).Byte(uint8_t(cls.size()));
    Data.insert(Data.end(), cls.begin(), cls.end());
    return *this;
  }
  TSelectBytes& Append(const std::vector<uint8_t>& bytes) {
    Data.insert(Data.end(), bytes.begin(), bytes.end());
    return *this;
  }
};

// Pins the order of the fields in a stored SELECT, which streams written earlier depend on. The
// nested lists and conditions are taken from their own Save, so a change in their layout does not
// fail the first comparison; the selection list and its item are therefore checked separately
// further down.
TEST(nxsqlSelectStream, LayoutOfEveryClause) {
  TSqlStartupScope startup;
  TQueryTree tree =
      ReadQuery("SELECT DISTINCT TOP 7 PERCENT, 3 A AS X INTO db.Copy FROM base.Plain AS p (a) "
                "WHERE A = 1");
  TnxSqlSELECT& select = *tree.Select;
  // GROUP BY and ORDER BY as plain name lists: their own classes write
  // themselves.
  auto group = std::make_unique<TnxSqlNodeList>(&select);
  auto g = std::make_unique<TnxSqlColumn>(group.get());
  g->SetColumnName("A");
  group->Add(std::move(g));
  select.SetGroupBy(std::move(group));
  auto order = std::make_unique<TnxSqlNodeList>(&select);
  auto o = std::make_unique<TnxSqlColumn>(order.get());
  o->SetColumnName("X");
  order->Add(std::move(o));
  select.SetOrderBy(std::move(order));

  const std::vector<uint8_t> bytes = Save(select);
  TSelectBytes expected;
  // In order: the DISTINCT flag, the TOP count 7, the start value 3 and the PERCENT flag. An
  // optional part is written as a byte 1 followed by its node, or as a lone 0 when it is absent.
  expected.NodeHead("TnxSqlSELECT", 2).Byte(1).Int(7).Int(3).Byte(1);
  expected.Byte(1).Append(Save(*select.GetSelectionList()));
  // The table name comes before its database, the reverse of the order in the SQL text; the FROM
  // item below does the same with Plain and base.
  expected.Str("Copy").Str("db");
  expected.NodeHead("TnxSqlTableRefList", 1).Int(1);
  // The last byte says that there is no derived table. The column alias list, the table alias p
  // and, at the end, the number of arguments follow.
  expected.NodeHead("TnxSqlTableRef", 1).Str("Plain").Str("base").Byte(0);
  expected.Byte(1).NodeHead("TnxSqlNodeList", 1).Int(1).NodeHead("TnxSqlInsertItem", 1).Str("a");
  expected.Str("p").Str("").Int(0);
  expected.Byte(1).Append(Save(*select.GetWhere()));
  expected.Byte(1).Append(Save(*select.GetGroupBy()));
  expected.Byte(0);
  expected.Byte(1).Append(Save(*select.GetOrderBy()));
  EXPECT_EQ(Hex(bytes), Hex(expected.Data));

  TSelectBytes selection;
  selection.NodeHead("TnxSqlSelectionList", 1).Int(1).NodeHead("TnxSqlSelection", 1);
  const std::vector<uint8_t> item = Save(*select.GetSelectionList()->GetSelection(0));
  // Just the beginning is compared: the head of the list, its count and the head of the first
  // item. The rest of that item is checked whole below.
  EXPECT_EQ(Hex(Save(*select.GetSelectionList())).substr(0, Hex(selection.Data).size()),
            Hex(selection.Data));
  const std::vector<uint8_t> expression =
      Save(*select.GetSelectionList()->GetSelection(0)->GetExpression());
  TSelectBytes selectionItem;
  selectionItem.NodeHead("TnxSqlSelection", 1).Append(expression).Byte(1).NodeHead(
      "TnxSqlColumn", 1).Str("X");
  EXPECT_EQ(Hex(item), Hex(selectionItem.Data));

  std::unique_ptr<TnxSqlNode> loaded = Load(bytes);
  // Equals takes no notice of TOP, so count, start and percent are read back one by one. The final
  // comparison of bytes shows that saving the loaded tree loses nothing.
  ASSERT_TRUE(loaded->Equals(&select));
  auto& back = static_cast<TnxSqlSELECT&>(*loaded);
  EXPECT_EQ(back.GetTopCount(), 7);
  EXPECT_EQ(back.GetTopStart(), 3);
  EXPECT_TRUE(back.GetPercent());
  EXPECT_EQ(Hex(Save(back)), Hex(bytes));
}

// A SELECT of the given version with TOP Count over Plain.
std::vector<uint8_t> StoredSelect(int32_t version, int32_t count, int32_t fromItems) {
  TSelectBytes b;
  b.NodeHead("TnxSqlSELECT", version).Byte(0).Int(count).Int(-1).Byte(0).Byte(0);
  b.Str("").Str("");
  b.NodeHead("TnxSqlTableRefList", 1).Int(fromItems);
  for (int i = 0; i < fromItems; ++i)
    b.NodeHead("TnxSqlTableRef", 1).Str("Plain").Str("").Byte(0).Byte(0).Str("").Str("").Int(0);
  b.Byte(0).Byte(0).Byte(0).Byte(0);
  return b.Data;
}

// In version 2 a count of -1 stands for no TOP and 0 is a real TOP 0. A 0 in version 1 must load
// as -1, or an old query without TOP would suddenly return no rows; other counts such as 5 are
// kept.
TEST(nxsqlSelectStream, VersionOneTopZeroMeansNoTop) {
  TSqlStartupScope startup;
  const struct {
    int32_t Version, Stored, Loaded;
  } cases[] = {{1, 0, -1}, {1, 5, 5}, {2, 0, 0}, {2, -1, -1}};
  for (const auto& c : cases) {
    std::unique_ptr<TnxSqlNode> node = Load(StoredSelect(c.Version, c.Stored, 1));
    EXPECT_EQ(static_cast<TnxSqlSELECT&>(*node).GetTopCount(), c.Loaded)
        << c.Version << "/" << c.Stored;
  }
}

// Gives 0 when the bytes load, the engine's error code when it refuses them, and -1 for any other
// exception. Handlers are tried in order, so the specific one has to stand before the general one.
// The loaded node is dropped at once.
int32_t LoadCode(const std::vector<uint8_t>& bytes) {
  try {
    Load(bytes);
  } catch (const EnxBaseException& e) {
    return e.ErrorCode();
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

TEST(nxsqlSelectStream, DamagedStreamsAreRefused) {
  TSqlStartupScope startup;
  // The undamaged stream must load first, as otherwise the refusals below would prove nothing. It
  // is then cut at every length from 0 to one byte short of complete.
  const std::vector<uint8_t> good = StoredSelect(2, -1, 1);
  ASSERT_EQ(LoadCode(good), 0);
  for (size_t length = 0; length < good.size(); ++length)
    EXPECT_EQ(LoadCode(std::vector<uint8_t>(good.begin(), good.begin() + long(length))), 15498)
        << length;
  // No FROM item: a query that reads nothing is no stored query.
  EXPECT_EQ(LoadCode(StoredSelect(2, -1, 0)), 15498);
  // A negative argument count of a FROM item.
  TSelectBytes ref;
  ref.NodeHead("TnxSqlTableRef", 1).Str("Plain").Str("").Byte(0).Byte(0).Str("").Str("").Int(-1);
  EXPECT_EQ(LoadCode(ref.Data), 15498);
  // A derived table that is no table expression, a column alias that is
  // no name.
  TSelectBytes derived;
  // The flag announces a derived table, but the node that follows is a column. It is well formed
  // in itself, so the refusal must come from checking the node's class and not from running out of
  // bytes.
  derived.NodeHead("TnxSqlTableRef", 1).Str("").Str("").Byte(1).NodeHead("TnxSqlColumn", 1).Str("c");
  derived.Byte(0).Str("").Str("").Int(0);
  EXPECT_EQ(LoadCode(derived.Data), 15498);
  TSelectBytes aliases;
  aliases.NodeHead("TnxSqlTableRef", 1).Str("Plain").Str("").Byte(0).Byte(1);
  aliases.NodeHead("TnxSqlNodeList", 1).Int(1).NodeHead("TnxSqlColumn", 1).Str("c");
  aliases.Str("").Str("").Int(0);
  EXPECT_EQ(LoadCode(aliases.Data), 15498);
  // A version newer than the class writes.
  EXPECT_EQ(LoadCode(StoredSelect(3, -1, 1)), 15498);
}

}  // namespace
}  // namespace nx::test

// ---------------------------------------------------------- close requests

namespace nx::test {
namespace {

// Adds a second session on the same database. The base is constructed first, so Database() can
// already be called in the initializer.
struct TCloseWorld : TSelectWorld {
  TCloseWorld() : Other(Database()) {}

  TQueryTree BoundQuery() {
    // Plain is named first, so it is item 0 of the table list, the one the tests look at after a
    // request for it.
    TQueryTree tree = ReadQuery("SELECT p.A FROM Plain AS p, People WHERE p.A = People.A");
    tree.Select->SetDatabaseProxy(&Proxy());
    tree.Select->Prepare(true, &Context);
    return tree;
  }
  // Another session's exclusive open of Plain; the cursor is freed again.
  TnxResult OpenExclusively() {
    TnxAbstractCursor* cursor = nullptr;
    const TnxResult code =
        Other->TableOpen(cursor, "Plain", "", nxomReadWrite, nxsmExclusive, 0, false);
    // Freeing the cursor at once means that a granted request holds the table no longer than this
    // call, so the query can bind again afterwards. After a refusal there may be no cursor to
    // free.
    if (cursor) nxFreeServerObject(cursor);
    return code;
  }

  TnxServerDatabase* Other;
};

// The request itself takes the idle query's tables away, without any help from the query's owner.
// After an exclusive open the next Prepare succeeds; after a drop it must fail with the message
// for a missing table. Each half has its own world, since the second one loses Plain for good.
TEST(nxsqlSelectCloseRequest, AnIdleQueryLetsItsTablesGoAndBindsAgain) {
  {
    TCloseWorld world;
    TQueryTree tree = world.BoundQuery();
    EXPECT_EQ(world.OpenExclusively(), 0);
    EXPECT_FALSE(tree.Select->IsBound());
    EXPECT_EQ(tree.Select->TableList().GetCount(), 0);
    tree.Select->Prepare(true, &world.Context);
    EXPECT_TRUE(tree.Select->IsBound());
    EXPECT_NE(tree.Select->TableList().GetItem(0).TableProxy(), nullptr);
  }
  {
    TCloseWorld world;
    TQueryTree tree = world.BoundQuery();
    EXPECT_EQ(world.Other->DoTableDelete("Plain", ""), 0);
    EXPECT_FALSE(tree.Select->IsBound());
    try {
      tree.Select->Prepare(true, &world.Context);
      ADD_FAILURE() << "bound to a dropped table";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Error in statement: Unable to open table: \"Plain\"");
    }
  }
}

TEST(nxsqlSelectCloseRequest, ARunningQueryKeepsItsTables) {
  for (const bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "drop" : "exclusive open");
    TCloseWorld world;
    world.Fill();
    TQueryTree tree = world.BoundQuery();
    TnxSqlRowBuilder builder(&world.Context, false, false, tree.Select->GetWhere(),
                             tree.Script.get(), &world.Proxy(), nullptr, tree.Select);
    for (int32_t i = 0; i < tree.Select->TableList().GetCount(); ++i)
      builder.AddTable(tree.Select->TableList().GetItem(i).TableProxy());
    struct TRun {
      TCloseWorld* World;
      bool Drop;
      int Rows = 0;
      // Neither success nor one of the expected codes, so a callback that was not called cannot
      // look like an answer.
      TnxResult Refusal = -1;
    } run{&world, drop};
    // From here to EndUse the query counts as running, and requests for its tables are to be
    // refused instead of taking them away.
    tree.Select->BeginUse();
    int32_t rowsRead = 0;
    // The other session asks from its own thread while a row is being
    // handed over; the row callback waits for its answer.
    builder.BuildRows(&world.Context, true, rowsRead, &run, 0, [](TnxSqlRowBuilder&, void* d) {
      auto& r = *static_cast<TRun*>(d);
      // Asks once, on the first row. The callback waits for the other thread, so the answer must
      // come at once: a request that waited for the run to finish would hang here.
      if (r.Rows++ == 0) {
        std::thread other([&r] {
          r.Refusal = r.Drop ? r.World->Other->DoTableDelete("Plain", "")
                             : r.World->OpenExclusively();
        });
        other.join();
      }
      return true;
    });
    tree.Select->EndUse();
    // The two kinds of request are refused with different codes. The run still delivers both rows,
    // and the query stays bound after EndUse, so a refused request is not carried out later.
    EXPECT_EQ(run.Refusal, drop ? 10031 : 10253);
    EXPECT_EQ(run.Rows, 2);
    EXPECT_TRUE(tree.Select->IsBound());
    EXPECT_NE(tree.Select->TableList().GetItem(0).TableProxy(), nullptr);
  }
}

}  // namespace
}  // namespace nx::test

// ---------------------------------------------------------------- simplify

namespace nx::test {
namespace {

// The text after Simplify passes until nothing changes.
std::string Simplified(const std::string& sql, bool parsed) {
  TQueryTree tree = parsed ? ParseQuery(sql) : ReadQuery(sql);
  // Simplify tells whether it changed anything, and one pass may open the way for the next. The
  // cap of ten ends the loop even if passes kept reporting changes.
  for (int pass = 0; pass < 10 && tree.Select->Simplify(); ++pass) {
  }
  return WideToAnsi(tree.Select->GetSqlText());
}

// A flattened join leaves its place and its tables go to the end of the list: T1 CROSS JOIN T2, T3
// becomes T3, T1, T2. The ON condition C joins the WHERE clause, and with an OR it goes into each
// branch: P OR Q becomes P AND C OR Q AND C, which needs no parentheses as AND binds tighter.
// Outer and natural joins, and an ON condition that is itself an OR, are left alone.
TEST(nxsqlSelectSimplify, JoinsOfTheFromListBecomeTables) {
  TSqlStartupScope startup;
  const struct {
    const char* Sql;
    const char* Expected;
  } cases[] = {
      {"SELECT A FROM T1 CROSS JOIN T2, T3", "SELECT A FROM T3, T1, T2"},
      {"SELECT A FROM T3, T1 JOIN T2 ON T1.V = T2.V AND T1.Id = 1 WHERE T2.Id = 1 OR T3.Id = 2",
       "SELECT A FROM T1, T2, T3 WHERE T2.Id = 1 AND T1.V = T2.V AND T1.Id = 1 OR T3.Id = 2 "
       "AND T1.V = T2.V AND T1.Id = 1"},
      {"SELECT A FROM T1 INNER JOIN T2 ON T1.V = T2.V", "SELECT A FROM T1, T2 WHERE T1.V = T2.V"},
      // The sync application's students query.
      {"SELECT DISTINCT LOGBOOK6.\"stu\", \"Last_Name\", \"First_Name\" FROM LOGBOOK6 INNER JOIN "
       "LOGBOOK1 ON LOGBOOK6.STU = LOGBOOK1.STU WHERE LOGBOOK1.\"DATE\" >= 5",
       "SELECT DISTINCT LOGBOOK6.stu, Last_Name, First_Name FROM LOGBOOK6, LOGBOOK1 WHERE "
       "LOGBOOK1.\"DATE\" >= 5 AND LOGBOOK6.STU = LOGBOOK1.STU"},
      // Chains flatten pass by pass.
      {"SELECT A FROM T1 JOIN T2 ON T1.V = T2.V CROSS JOIN T3",
       "SELECT A FROM T1, T2, T3 WHERE T1.V = T2.V"},
      // What a join means beyond a filter stays a join.
      {"SELECT A FROM T1 JOIN T2 ON T1.V = 1 OR T2.V = 2",
       "SELECT A FROM (T1 INNER JOIN T2 ON T1.V = 1 OR T2.V = 2)"},
      {"SELECT A FROM T1 LEFT JOIN T2 ON T1.V = T2.V",
       "SELECT A FROM (T1 LEFT OUTER JOIN T2 ON T1.V = T2.V)"},
      {"SELECT A FROM T1 NATURAL JOIN T2", "SELECT A FROM (T1 NATURAL INNER JOIN T2)"},
  };
  for (const bool parsed : {false, true})
    for (const auto& c : cases)
      EXPECT_EQ(Simplified(c.Sql, parsed), c.Expected) << c.Sql << (parsed ? " (parsed)" : "");
}

TEST(nxsqlSelectSimplify, BindingFlattensUnderSPlusOnly) {
  TSelectWorld world;
  for (const bool s : {true, false}) {
    TQueryTree tree = ReadQuery("SELECT p.A FROM Plain AS p INNER JOIN People ON p.A = People.A");
    // Must be set before Prepare, which decides on flattening. With it the join is bound as two
    // tables; without it the FROM list keeps its one entry and the join's result is bound as one
    // table.
    tree.Select->SetDirectiveS(s);
    tree.Select->SetDatabaseProxy(&world.Proxy());
    std::string error;
    try {
      tree.Select->Prepare(true, &world.Context);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (s) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(tree.Select->TableList().GetCount(), 2);
    } else {
      // Kept as written: one derived table, the join's result.
      EXPECT_EQ(error, "");
      EXPECT_EQ(tree.Select->GetTableRefList()->GetCount(), 1);
      EXPECT_EQ(tree.Select->TableList().GetCount(), 1);
    }
  }
}

}  // namespace
}  // namespace nx::test

namespace nx::test {
namespace {

// Another session keeps asking for Plain exclusively while this one binds,
// runs and unbinds its query over and over: every request is granted only
// while the query is idle, and a run always sees its tables whole. How the
// two interleave is the scheduler's choice (a loaded machine may let the
// other session hold the table through every round), so only what each side
// may see is checked, and a last round alone must bind and run.
TEST(nxsqlSelectCloseRequest, RequestsBesideRunsNeverFreeATableInUse) {
  TCloseWorld world;
  world.Fill();
  TQueryTree tree = world.BoundQuery();
  // One bind-and-run: false when the other session held Plain as it opened.
  const auto runRound = [&]() -> bool {
    // Opened before the check whether the query is bound: otherwise a request could take the
    // tables away between that check and the run. It covers both ways out of the round, and the
    // builder, declared later, is destroyed before it.
    TnxSqlUseBracket bracket(*tree.Select);
    try {
      if (!tree.Select->IsBound()) tree.Select->Prepare(true, &world.Context);
    } catch (const std::exception& e) {
      // Being shut out by the other session is the one accepted reason for failing to bind; any
      // other message fails the test.
      EXPECT_STREQ(e.what(),
                   "Error in statement: Unable to open table: \"Plain\". Reason: Object cannot be "
                   "opened for exclusive use.");
      return false;
    }
    TnxSqlRowBuilder builder(&world.Context, false, false, tree.Select->GetWhere(),
                             tree.Script.get(), &world.Proxy(), nullptr, tree.Select);
    for (int32_t i = 0; i < tree.Select->TableList().GetCount(); ++i)
      builder.AddTable(tree.Select->TableList().GetItem(i).TableProxy());
    int32_t rowsRead = 0;
    builder.BuildRows(&world.Context, true, rowsRead, nullptr, 0,
                      [](TnxSqlRowBuilder&, void*) { return true; });
    EXPECT_EQ(builder.RowsWritten(), 2);
    return true;
  };
  const int rounds = nxtest::LongRun() ? 2000 : 150;
  std::atomic<bool> done{false};
  // Keeps an unexpected code for the main thread to check after the join; 0 means there was none.
  std::atomic<TnxResult> otherAnswer{0};
  std::thread other([&] {
    while (!done.load()) {
      // Granted, or refused while the query is in use.
      const TnxResult code = world.OpenExclusively();
      if (code != 0 && code != 10253) otherAnswer = code;
    }
  });
  // The result is ignored, as a round may rightly find the table held. No ASSERT may stand between
  // the start of the thread and its join, because returning early would destroy a thread that is
  // still joinable and end the program.
  for (int round = 0; round < rounds; ++round) runRound();
  done = true;
  // Once the thread has ended, the other session asks for nothing more, so the last round has no
  // competitor and must succeed.
  other.join();
  EXPECT_EQ(otherAnswer.load(), 0);
  EXPECT_TRUE(runRound()) << "the requests left the query unable to bind";
}

}  // namespace
}  // namespace nx::test
