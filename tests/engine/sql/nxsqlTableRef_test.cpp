/*
 * Exercises table references of a FROM clause in two ways. The lookup tests parse a small query,
 * bind its SELECT to a test database and ask the first reference for columns, tables and its open
 * proxy, following that proxy from opening to closing or deletion. The node tests need no
 * database: they build a reference by hand, print it, pass it through a memory stream and compare
 * the copy. The internal list is checked alone for indexes and name search.
 */
#include "nxsqlTableRef.h"

#include <gtest/gtest.h>

#include <string>

#include "IcuCodePages.h"
#include "ProxyTestSupport.h"
#include "SqlTestQueries.h"
#include "Streams.h"
#include "nxllWideString.h"
#include "nxsqlContext.h"
#include "nxsqlNodeStream.h"

namespace nx::test {
namespace {

// The first FROM item of a query, bound to the world's database.
struct TRefWorld : TProxyWorld {
  // The returned reference belongs to the tree, so the tree must outlive it. The database proxy is
  // set before anything is looked up, because opening a table goes through it.
  TnxSqlTableRef& FirstRef(TQueryTree& tree) {
    tree.Select->SetDatabaseProxy(&Proxy());
    return *tree.Select->GetTableRefList()->GetTableRef(0);
  }
  TnxSqlContext Context{nullptr, 0};
};

// No OpenTable call is made here: the first FindColumn has to open the table itself, and the later
// lookups work on that open proxy.
TEST(nxsqlTableRefLookup, AnAliasHidesTheTableNameFromColumnsOnly) {
  TRefWorld world;
  TQueryTree tree = ReadQuery("SELECT A FROM Plain AS x");
  TnxSqlTableRef& ref = world.FirstRef(tree);
  // Qualifier and column are given in the other case than in the query and the table, so both
  // comparisons must ignore case.
  TnxSqlFieldProxy* const viaAlias = ref.FindColumn(&world.Context, "X", "a");
  ASSERT_NE(viaAlias, nullptr);
  EXPECT_EQ(viaAlias->GetName(), "A");
  EXPECT_EQ(ref.FindColumn(&world.Context, "Plain", "A"), nullptr);
  EXPECT_EQ(ref.FindColumn(&world.Context, "x", "Nothing"), nullptr);
  // Tables are found by either name.
  TnxSqlTableProxy* const byAlias = ref.FindTableProxy(&world.Context, &ref, "x");
  // An assertion that ends the test, since byAlias is dereferenced below.
  ASSERT_NE(byAlias, nullptr);
  EXPECT_EQ(ref.FindTableProxy(&world.Context, &ref, "PLAIN"), byAlias);
  EXPECT_EQ(ref.FindTableProxy(&world.Context, &ref, "People"), nullptr);
  EXPECT_EQ(byAlias->Alias(), "x");
  EXPECT_TRUE(ref.HasColumn("Name"));
  EXPECT_TRUE(ref.OwnsTableProxy(byAlias));
  EXPECT_EQ(ref.GetReferenceName(), "x");
  // The reference owns this proxy, so closing drops it; byAlias and viaAlias must not be used
  // after this line. HasColumn answers from the open proxy alone and turns false with it.
  ref.CloseTable();
  EXPECT_EQ(ref.GetOpenProxy(), nullptr);
  EXPECT_FALSE(ref.HasColumn("Name"));

  // Without an alias the table name itself qualifies columns, and the reference name falls back to
  // it as written in the query.
  TQueryTree plain = ReadQuery("SELECT A FROM Plain");
  TnxSqlTableRef& unaliased = world.FirstRef(plain);
  EXPECT_NE(unaliased.FindColumn(&world.Context, "plain", "B"), nullptr);
  EXPECT_EQ(unaliased.GetReferenceName(), "Plain");
}

TEST(nxsqlTableRefLookup, AProxyFreedElsewhereIsForgotten) {
  TRefWorld world;
  TQueryTree tree = ReadQuery("SELECT A FROM Plain");
  TnxSqlTableRef& ref = world.FirstRef(tree);
  // Opened for another owner: the reference only links it.
  std::unique_ptr<TnxSqlTableProxy> proxy(ref.OpenTable(&world.Context, nullptr, 0));
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(ref.GetOpenProxy(), proxy.get());
  // Deleting the proxy must clear the link held by the reference, or GetOpenProxy would return a
  // dangling pointer.
  proxy.reset();
  EXPECT_EQ(ref.GetOpenProxy(), nullptr);
}

TEST(nxsqlTableRefLookup, TemporaryNamesAndMissingDatabases) {
  TRefWorld world;
  // A leading # is not enough to make a name temporary: #TABLES has one and still counts as an
  // ordinary table.
  const struct {
    const char* Name;
    bool Temporary;
  } names[] = {{"#TABLES", false}, {"#mytemp", true}, {"##x", true}, {"Plain", false}};
  for (const auto& n : names) {
    // Built with neither parent nor database, so the answer can come from the name alone.
    TnxSqlTableRef ref(nullptr);
    ref.SetTableName(n.Name);
    EXPECT_EQ(ref.UsesTemporaryTable(), n.Temporary) << n.Name;
  }
  // An alias of a folder that is gone: the message names the qualifier.
  nxtest::TTempFolder gone;
  // The alias is registered while its folder still exists and the folder is removed afterwards, so
  // the failure arises on opening the table and not on adding the alias.
  ASSERT_EQ(world.Db->ServerSession().AliasAdd("gone", gone.Path), 0);
  std::filesystem::remove_all(gone.Path);
  TQueryTree tree = ReadQuery("SELECT A FROM gone.Plain");
  TnxSqlTableRef& ref = world.FirstRef(tree);
  try {
    ref.OpenTable(&world.Context, &ref, 0);
    ADD_FAILURE() << "opened through a missing folder";
  } catch (const EnxSqlDatabaseProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), 10018);
    const std::string message = e.what();
    // Position 15 is where the qualifier starts: "SELECT A FROM " takes columns 1 to 14.
    EXPECT_NE(message.find("The alias references a directory that does not exist. (\"gone\" at "
                           "line 1, pos 15)"),
              std::string::npos)
        << message;
  }
  // Other failures pass as they are.
  TQueryTree unknown = ReadQuery("SELECT A FROM nowhere.Plain");
  try {
    world.FirstRef(unknown).OpenTable(&world.Context, nullptr, 0);
    ADD_FAILURE() << "opened through an unknown alias";
  } catch (const EnxBaseException& e) {
    // Only the code is compared, through the base exception type, because this failure is not
    // reworded with the qualifier and its position.
    EXPECT_EQ(e.ErrorCode(), 10014);
  }
}

TEST(nxsqlTableRefLookup, AnUnknownTableFunctionIsNamed) {
  TRefWorld world;
  TnxSqlTableRef function(nullptr);
  function.SetFunctionName("f");
  EXPECT_TRUE(function.IsFunctionCall());
  try {
    // The name is resolved before any result could exist, so the call must end in the exception
    // even though no database was set.
    function.OpenTable(&world.Context, &function, 0);
    ADD_FAILURE() << "ran a table function";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Function \"f\" not found");
  }
}

TEST(nxsqlTableRefNode, FunctionCallsPrintAndStoreTheirArguments) {
  TSqlStartupScope startup;
  TnxSqlTableRef ref(nullptr);
  ref.SetFunctionName("f");
  ref.SetAlias("r");
  TQueryTree one = ReadQuery("SELECT 1 FROM t");
  TQueryTree two = ReadQuery("SELECT -2 FROM t");
  // Arguments are borrowed from parsed queries: each select expression is cloned with this
  // reference as its parent, and ownership moves from the clone's pointer into AddArgument. The
  // cast is unchecked, so the select item has to be a simple expression.
  ref.AddArgument(std::unique_ptr<TnxSqlSimpleExpression>(static_cast<TnxSqlSimpleExpression*>(
      one.Select->GetSelectionList()->GetSelection(0)->GetExpression()->Clone(&ref).release())));
  ref.AddArgument(std::unique_ptr<TnxSqlSimpleExpression>(static_cast<TnxSqlSimpleExpression*>(
      two.Select->GetSelectionList()->GetSelection(0)->GetExpression()->Clone(&ref).release())));
  // Blanks are part of the expected text: one before TABLE and two between the minus sign and its
  // operand.
  EXPECT_EQ(WideToAnsi(ref.GetSqlText()), " TABLE(f(1, -  2)) AS r");

  TMemoryStream stream;
  TnxSqlPSMWriter writer(stream);
  writer.WriteNode(ref);
  // Writing leaves the stream at its end; the reader starts at the current position, so it has to
  // be rewound first.
  stream.SetPosition(0);
  TnxSqlPSMReader reader(stream);
  std::unique_ptr<TnxSqlTableRef> back = reader.ReadNodeOf<TnxSqlTableRef>(nullptr);
  EXPECT_EQ(back->GetFunctionName(), "f");
  ASSERT_EQ(back->GetArgumentCount(), 2);
  EXPECT_EQ(WideToAnsi(back->GetSqlText()), " TABLE(f(1, -  2)) AS r");
  EXPECT_TRUE(back->Equals(&ref));
  // Function name and arguments take no part in equality.
  back->SetFunctionName("g");
  EXPECT_TRUE(back->Equals(&ref));
  // "r" and "R2" differ in more than case, so this shows that the alias counts in equality but not
  // how case is treated.
  back->SetAlias("R2");
  EXPECT_FALSE(back->Equals(&ref));
}

TEST(nxsqlTableRefNode, InternalListCountsAndFindsByName) {
  TnxInternalTableRefList list;
  EXPECT_EQ(list.GetCount(), 0);
  try {
    list.GetItem(0);
    ADD_FAILURE() << "an entry of an empty list";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Index out of range");
  }
  // Add takes ownership of the entry and returns its index, 0 for the first and 1 for the second.
  EXPECT_EQ(list.Add(std::make_unique<TnxInternalTableRef>("One", nullptr, false, false, nullptr,
                                                           nullptr)),
            0);
  EXPECT_EQ(list.Add(std::make_unique<TnxInternalTableRef>("$$UNNAMED", nullptr, false, true,
                                                           nullptr, nullptr)),
            1);
  // Names are found whatever their case, and a missing name gives -1 instead of an exception.
  EXPECT_EQ(list.IndexOfName("one"), 0);
  EXPECT_EQ(list.IndexOfName("$$unnamed"), 1);
  EXPECT_EQ(list.IndexOfName("two"), -1);
  EXPECT_TRUE(list.GetItem(1).IsResult());
}

}  // namespace
}  // namespace nx::test
