// Column name nodes, the column list, and the SQL text helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlTestNodes.h"
#include "SqlTestSupport.h"
#include "nxsqlColumns.h"

namespace nx::test {
namespace {

// Both helpers replace byte by byte, so the name's length stays the same. The storable form also
// gives up the parentheses: in "Sum(x)*2" the field name loses only the star, while the storable
// name "Sum_x__2" loses three characters.
TEST(nxsqlColumnsHelpers, FieldNamesKeepTheirSetAndReplaceTheRest) {
  struct TCase {
    std::string Name, Field, Storable;
  };
  // The literal with \xDF is split before the "e" because a hex escape would otherwise take the
  // "e" as another digit. The last name is built with an explicit length, since a plain literal
  // would end at its zero byte.
  const std::vector<TCase> cases = {
      {"Sum(x)*2", "Sum(x)_2", "Sum_x__2"},
      {"Gr\xF6\xDF" "e", "Gr__e", "Gr__e"},  // 1252: two letters above 127
      {" !#$%&()+-.@[]^_{}~", " !#$%&()+-.@[]^_{}~", " !#$%&__+-.@[]^_{}~"},
      {"a,b;c:d/e\\f'g\"h", "a_b_c_d_e_f_g_h", "a_b_c_d_e_f_g_h"},
      {"", "", ""},
      {std::string("n\0l", 3), "n_l", "n_l"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(nxSqlMakeFieldName(c.Name), c.Field);
    EXPECT_EQ(nxSqlMakeStorableName(c.Name), c.Storable);
  }
}

TEST(nxsqlColumnsHelpers, EachFieldTypeHasItsSqlText) {
  struct TCase {
    TnxFieldType Type;
    int32_t Decimals, Size;
    const char* Text;
  };
  // The rows also pass values that the text must leave out: nxtInt32 gets 3 and 9 and still gives
  // " INT". Zero decimals drop the brackets of REAL and MONEY. For BCD the size comes first, so
  // decimals 2 and size 10 give "(10, 2)".
  const std::vector<TCase> cases = {
      {nxtBoolean, 0, 0, " BOOL"},          {nxtChar, 0, 80, " CHAR"},
      {nxtWideChar, 0, 0, " NCHAR"},        {nxtByte, 0, 0, " TINYINT"},
      {nxtWord16, 0, 0, " WORD"},           {nxtWord32, 0, 0, " DWORD"},
      {nxtInt8, 0, 0, " SHORTINT"},         {nxtInt16, 0, 0, " SMALLINT"},
      {nxtInt32, 3, 9, " INT"},             {nxtInt64, 0, 0, " LARGEINT"},
      {nxtAutoInc, 0, 0, " AUTOINC"},       {nxtSingle, 2, 0, " FLOAT(2)"},
      {nxtDouble, 0, 8, " REAL"},           {nxtDouble, 4, 8, " REAL(4)"},
      {nxtExtended, 1, 0, " EXTENDED(1)"},  {nxtCurrency, 0, 0, " MONEY"},
      {nxtCurrency, 2, 0, " MONEY(2)"},     {nxtDate, 0, 0, " DATE"},
      {nxtTime, 0, 0, " TIME"},             {nxtDateTime, 0, 0, " DATETIME"},
      {nxtInterval, 0, 0, " INTERVAL"},     {nxtBlob, 0, 0, " BLOB"},
      {nxtBlobMemo, 0, 0, " TEXT"},         {nxtBlobGraphic, 0, 0, " IMAGE"},
      {nxtByteArray, 0, 16, " BYTEARRAY"},  {nxtShortString, 0, 20, " SHORTSTRING(20)"},
      {nxtNullString, 0, 30, " NULLSTRING(30)"}, {nxtWideString, 0, 40, " NVARCHAR(40)"},
      {nxtRecRev, 0, 0, " RECREV"},         {nxtGuid, 0, 0, " GUID"},
      {nxtBCD, 2, 10, " DECIMAL(10, 2)"},   {nxtBlobWideMemo, 0, 0, " NTEXT"},
      {nxtFmtBCD, 4, 18, " FMTBCD(18, 4)"},
  };
  // One flag per type rather than a count of rows, because nxtDouble and nxtCurrency have two rows
  // each. The type's value is the index, so it has to stay below nxFieldTypeCount.
  std::vector<bool> covered(nxFieldTypeCount);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(nxSqlFieldTypeToSqlText(c.Type, c.Decimals, c.Size), c.Text);
    covered[c.Type] = true;
  }
  // A type added to the enumeration without a row here leaves its flag false and fails this count.
  EXPECT_EQ(std::count(covered.begin(), covered.end(), true), nxFieldTypeCount);
  // The first value past the last type gives an empty text.
  EXPECT_EQ(nxSqlFieldTypeToSqlText(TnxFieldType(nxFieldTypeCount), 0, 0), "");
}

TEST(nxsqlColumnsHelpers, QuotingSplittingAndStripping) {
  struct TQuote {
    std::string Name;
    bool Needs;
  };
  // An unquoted name starts with a letter, an underscore or "@"; digits may only follow, so "a@_9"
  // passes and "1a" does not. The empty name asks for no quotes.
  for (const TQuote& c : std::vector<TQuote>{{"", false}, {"abc", false}, {"_a1", false},
                                            {"@v", false}, {"a@_9", false}, {"1a", true},
                                            {"a b", true}, {"a-b", true}, {"#t", true},
                                            {"Gr\xF6\xDF" "e", true}}) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(nxSqlNeedsQuotes(c.Name), c.Needs);
  }

  // Positions count from 1 and name the first match, which leaves 0 free to mean that the
  // character is absent.
  EXPECT_EQ(nxSqlCharPos('.', "T.C"), 2);
  EXPECT_EQ(nxSqlCharPos('.', "a.b.c"), 2);
  EXPECT_EQ(nxSqlCharPos('.', "C"), 0);
  EXPECT_EQ(nxSqlCharPos('.', ""), 0);

  struct TSplit {
    std::string Text, Before, After;
  };
  // The split is at the first separator only, so "a.b.c" gives "a" and "b.c". Without a separator
  // the whole text is the part after it: a bare column name has an empty qualifier.
  for (const TSplit& c : std::vector<TSplit>{
           {"T.C", "T", "C"}, {"C", "", "C"}, {"a.b.c", "a", "b.c"}, {".c", "", "c"},
           {"t.", "t", ""}, {"", "", ""}}) {
    SCOPED_TRACE(c.Text);
    // Both results start as "x", so a helper that left one of them unset would fail the cases that
    // expect an empty part.
    std::string before = "x", after = "x";
    // The part after the separator is passed before the part in front of it. Both are strings, so
    // swapping them would still compile.
    nxSqlSplitAtChar('.', c.Text, after, before);
    EXPECT_EQ(before, c.Before);
    EXPECT_EQ(after, c.After);
  }

  struct TStrip {
    std::string Text, Result;
  };
  // Quotes go only as a matching pair around the text, and a lone quote character is not a pair.
  // Doubled quotes inside are not undone: four double quotes leave two.
  for (const TStrip& c : std::vector<TStrip>{{"'abc'", "abc"},
                                            {"\"abc\"", "abc"},
                                            {"\"abc", "\"abc"},
                                            {"'abc\"", "'abc\""},
                                            {"\"", "\""},
                                            {"'", "'"},
                                            {"''", ""},
                                            {"\"\"\"\"", "\"\""},
                                            {"abc", "abc"}}) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(nxSqlStripQuotes(c.Text), c.Result);
  }

  // Each inner quote is doubled and the result is then enclosed, so a text of two quotes becomes
  // six: four inside and two around them.
  EXPECT_EQ(nxSqlQuoteString(u"it's"), u"'it''s'");
  EXPECT_EQ(nxSqlQuoteString(u""), u"''");
  EXPECT_EQ(nxSqlQuoteString(u"''"), u"''''''");
  EXPECT_EQ(nxSqlQuoteString(u"\u00e9"), u"'\u00e9'");
}

TEST(nxsqlColumnsHelpers, ReservedWordsAreTheTokenizersReservedKinds) {
  struct TCase {
    std::string Name;
    bool Reserved;
  };
  // The whole name must match, in either case, so "selects" is free. "ADD" shows that an SQL word
  // need not be reserved, and "#L" is free although "#I" and "#B" are not.
  for (const TCase& c : std::vector<TCase>{{"select", true}, {"SELECT", true}, {"Order", true},
                                          {"#I", true}, {"#B", true}, {"#L", false},
                                          {"ADD", false}, {"Name", false}, {"", false},
                                          {"selects", false}}) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(nxSqlIsReservedWord(c.Name), c.Reserved);
  }
}

TEST(nxsqlColumnsNodes, AColumnQuotesNamesThatNeedItOrAreReserved) {
  struct TCase {
    std::string Name;
    std::u16string Text;
  };
  // "SELECT" and "order" have only plain letters and are quoted because they are reserved; "1st"
  // is quoted for its leading digit. The column's text starts with a space.
  for (const TCase& c : std::vector<TCase>{{"Name", u" Name"},
                                          {"Order Date", u" \"Order Date\""},
                                          {"SELECT", u" \"SELECT\""},
                                          {"order", u" \"order\""},
                                          {"1st", u" \"1st\""},
                                          {"#I", u" \"#I\""},
                                          {"ADD", u" ADD"}}) {
    SCOPED_TRACE(c.Name);
    TnxSqlColumn column(nullptr);
    column.SetColumnName(c.Name);
    EXPECT_EQ(column.GetSqlText(), c.Text);
    TnxSqlInsertItem item(nullptr);
    item.SetColumnName(c.Name);
    // An insert item writes the bare name, with neither the leading space nor quotes. Widening
    // char by char is enough here because the names are all ASCII.
    EXPECT_EQ(item.GetSqlText(), std::u16string(c.Name.begin(), c.Name.end()));
  }
}

TEST(nxsqlColumnsNodes, NamesComeFromTheTokenUntilATextReplacesIt) {
  auto scan = ScanSql(u"\"Order Date\" Qty");
  ASSERT_TRUE(scan.Ok);
  TnxSqlColumn column(nullptr);
  column.SetColumnToken(scan.List->GetToken(0));
  EXPECT_EQ(column.GetColumnName(), "Order Date");
  column.SetColumnName("Order Date");  // the same text keeps the token
  EXPECT_EQ(column.ColumnToken(), scan.List->GetToken(0));
  column.SetColumnName("Other");
  // A different text drops the token, so the name can no longer come from the scanned source.
  EXPECT_EQ(column.ColumnToken(), nullptr);
  EXPECT_EQ(column.GetColumnName(), "Other");
  // The text kept from a token goes with the next token; without one the
  // text set last is the name again.
  column.SetColumnToken(scan.List->GetToken(1));
  EXPECT_EQ(column.GetColumnName(), "Qty");
  column.SetColumnToken(scan.List->GetToken(0));
  EXPECT_EQ(column.GetColumnName(), "Order Date");
  column.SetColumnToken(nullptr);
  EXPECT_EQ(column.GetColumnName(), "Other");

  TnxSqlColumn same(nullptr);
  same.SetColumnName("OTHER");
  // Names compare without regard to case, but the node classes must match too: the insert item
  // below has the same name and is still not equal.
  EXPECT_TRUE(column.Equals(&same));
  same.SetColumnName("Others");
  EXPECT_FALSE(column.Equals(&same));
  TnxSqlInsertItem item(nullptr);
  item.SetColumnName("Other");
  EXPECT_FALSE(column.Equals(&item));

  // Reported to EnumNodes, with user data and data passed through.
  int calls = 0;
  // The lambda captures nothing, so the counter travels as user data. The column's own address is
  // the data, which lets the callback check that the node reported is this column.
  column.EnumNodes(
      [](void* userData, TnxSqlNode* node, void* data) {
        ++*static_cast<int*>(userData);
        EXPECT_EQ(data, node);
      },
      &calls, &column, false);
  EXPECT_EQ(calls, 1);
}

TEST(nxsqlColumnsList, EntriesAreFoundByNameIgnoringCase) {
  TnxColumnList list;
  auto scan = ScanSql(u"\"Qty\"");
  ASSERT_TRUE(scan.Ok);
  TnxSqlColumn node(nullptr);
  list.Add("Name", &node);
  // An entry with an empty name takes it from its token, without the quotes: this one is found as
  // "qty".
  list.Add("", nullptr, scan.List->GetToken(0));
  auto expression = std::make_unique<TnxSqlColumn>(nullptr);
  // The address is taken before the move empties the pointer, to compare with the entry's node
  // later.
  TnxSqlNode* owned = expression.get();
  list.AddOwned("Hidden", std::move(expression), true);

  EXPECT_EQ(list.IndexOfName("NAME"), 0);
  EXPECT_EQ(list.IndexOfName("qty"), 1);
  EXPECT_EQ(list.IndexOfName("hidden"), 2);
  EXPECT_EQ(list.IndexOfName("Names"), -1);
  EXPECT_TRUE(list.ContainsName("name"));
  // Entry 1 was added with an empty name, yet the empty name is not found, because the lookup goes
  // by the token's name.
  EXPECT_FALSE(list.ContainsName(""));
  EXPECT_EQ(list.GetItem(0).Node(), &node);
  EXPECT_FALSE(list.GetItem(0).OwnsNode());
  EXPECT_FALSE(list.GetItem(0).Hidden());
  EXPECT_TRUE(list.GetItem(1).HasToken());
  EXPECT_EQ(list.GetItem(1).GetName(), "Qty");
  // The text begins with a space so that it can follow a message directly, and it is empty for an
  // entry without a token. Position 1 is the opening quote.
  EXPECT_EQ(list.GetItem(1).GetPositionText(), " at line 1, pos 1");
  EXPECT_EQ(list.GetItem(0).GetPositionText(), "");
  EXPECT_EQ(list.GetItem(2).Node(), owned);
  EXPECT_TRUE(list.GetItem(2).OwnsNode());
  EXPECT_TRUE(list.GetItem(2).Hidden());
  list.Clear();  // frees the owned expression (ASan)
  EXPECT_EQ(list.GetCount(), 0);
}

// A statement with a column list, for the column definers.
class TnxTestColumnStatement : public TnxTestQuietStatement<TnxSqlColumnListOwner> {
  NX_SQL_NODE_CLASS(TnxTestColumnStatement, "TnxTestColumnStatement")
  using TnxTestQuietStatement::TnxTestQuietStatement;
  void Assign(const TnxSqlNode&) override {}
  bool Equals(const TnxSqlNode*) const override { return false; }
  std::u16string GetSqlText() const override { return {}; }
  void EnumNodes(TnxSqlEnumNodesCallback, void*, void*, bool) override {}
};

TEST(nxsqlColumnsList, AnInsertItemDefinesItsStatementsColumn) {
  TnxTestColumnStatement statement(nullptr);
  // The list has the statement as its parent and the item has the list, and by this chain the item
  // reaches the statement whose column it defines.
  TnxSqlNodeList items(&statement);
  auto scan = ScanSql(u"Amount");
  ASSERT_TRUE(scan.Ok);
  auto item = std::make_unique<TnxSqlInsertItem>(&items);
  item->SetColumnToken(scan.List->GetToken(0));
  // The list takes the item over and the moved pointer is empty, so the test goes on with the
  // pointer that Add returns.
  auto* defined = static_cast<TnxSqlInsertItem*>(items.Add(std::move(item)));
  defined->DefineColumn();
  ASSERT_EQ(statement.Columns().GetCount(), 1);
  EXPECT_EQ(statement.Columns().GetItem(0).GetName(), "Amount");
  // The entry holds the item's token but no node: the item gives the column a name, not an
  // expression.
  EXPECT_EQ(statement.Columns().GetItem(0).Node(), nullptr);
  EXPECT_TRUE(statement.Columns().GetItem(0).HasToken());
  EXPECT_EQ(statement.TargetTableProxy(), nullptr);
  // Without such a statement nothing is defined.
  TnxSqlInsertItem loose(nullptr);
  loose.SetColumnName("x");
  loose.DefineColumn();
}

}  // namespace
}  // namespace nx::test
