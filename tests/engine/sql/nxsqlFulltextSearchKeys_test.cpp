// The keys of a CONTAINS word: through the full-text index's filters, the
// token index's own and its transform, then keyed as the index keys them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SqlFulltextSupport.h"
#include "SqlStatementSupport.h"
#include "nxsdKeyEngineToken.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFulltextSearchKeys.h"
#include "nxsqlTableProxy.h"

namespace nx::test {
namespace {

class nxsqlFulltextSearchKeysTest : public TSqlEngineWorld {
protected:
  nxsqlFulltextSearchKeysTest() {
    EXPECT_EQ(Db->TableCreate(false, "Docs", "", *SqlFulltextDictionary(), 0, false), 0);
    TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
    Docs.reset(proxy.OpenTable(nullptr, "", "", true, 1, "", "Docs"));
  }
  std::unique_ptr<TnxSqlTableProxy> Docs;
};

TEST_F(nxsqlFulltextSearchKeysTest, AWordBecomesTheTokensTheIndexStores) {
  TnxSqlFulltextSearchKeys keys(*Docs->TableCursor(), Docs->GetIndexNumber("Words"));
  ASSERT_TRUE(keys.Found());
  struct TCase {
    std::u16string Word;
    std::vector<std::u16string> Tokens;
  };
  const TCase cases[] = {
      {u"Red", {u"red"}},
      {u"red car", {u"red", u"car"}},
      {u"  RED red Red ", {u"red"}},           // each token once
      {u"Automobile", {u"automo"}},            // cut to the token size
      {u"x-ray", {u"x", u"ray"}},              // the token index's own filter
      {u"cafe\u0301", {u"caf\u00e9"}},         // composed as stored
      {u"", {}},
      {u"   ", {}},                            // the filters leave nothing
      {u"- -", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Word.begin(), c.Word.end()));
    EXPECT_EQ(keys.Tokens(c.Word), c.Tokens);
  }
}

TEST_F(nxsqlFulltextSearchKeysTest, EachTokenIsKeyedAsTheIndexKeysIt) {
  TnxSqlFulltextSearchKeys keys(*Docs->TableCursor(), Docs->GetIndexNumber("Words"));
  ASSERT_TRUE(keys.Found());
  TnxMainIndexTokenKeyEngine& engine = keys.KeyEngine();
  const std::vector<std::vector<uint8_t>> built = keys.Keys(u"Red CAR");
  ASSERT_EQ(built.size(), 2u);
  for (size_t i = 0; i < built.size(); ++i) {
    std::vector<uint8_t> expected(engine.KeyLength());
    engine.BuildTokenKey(i == 0 ? u"red" : u"car", 0, expected.data());
    EXPECT_EQ(built[i], expected);
  }
  EXPECT_TRUE(keys.Keys(u" ").empty());
}

TEST_F(nxsqlFulltextSearchKeysTest, AnIndexNoFulltextIndexFeedsIsNotFound) {
  for (const int32_t number : {Docs->GetIndexNumber("ById"), int32_t(-1), int32_t(99)})
    EXPECT_FALSE(TnxSqlFulltextSearchKeys(*Docs->TableCursor(), number).Found()) << number;
  // A table without full-text indexes.
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  std::unique_ptr<TnxSqlTableProxy> people(proxy.OpenTable(nullptr, "", "", true, 1, "", "People"));
  EXPECT_FALSE(TnxSqlFulltextSearchKeys(*people->TableCursor(), 0).Found());
}

}  // namespace
}  // namespace nx::test
