// Column definitions and the tables made from them: sizes, names, key
// segment kinds, the result table without index and the sort table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "nxsqlFieldDefList.h"

namespace nx::test {
namespace {

TEST(nxsqlFieldDefListDefs, SizesNamesAndRequiredColumns) {
  TnxSqlFieldDefList defs;
  EXPECT_EQ(defs.AddField("W", nxtWideString).Size, 255);
  EXPECT_EQ(defs.AddField("S", nxtShortString).Size, 255);
  EXPECT_EQ(defs.AddField("N", nxtNullString, 12).Size, 12);
  EXPECT_EQ(defs.AddField("C", nxtChar).Size, 0);
  EXPECT_THROW(defs.AddField("w", nxtInt32), std::exception);
  EXPECT_EQ(defs.GetCount(), 4);
  EXPECT_TRUE(defs.HasField("n"));
  EXPECT_FALSE(defs.HasField("x"));
  defs.SetRequired("c");
  EXPECT_TRUE(defs.GetFieldDef(3).Required);
  try {
    defs.SetRequired("x");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Column not found:\"x\"");
  }
  TnxSqlFieldDef extra;
  extra.Name = "E";
  EXPECT_TRUE(defs.AddFieldEx(extra, true).Extra);
  EXPECT_FALSE(defs.GetFieldDef(0).Extra);
}

TEST(nxsqlFieldDefListSegments, KindFollowsLocaleAndOptions) {
  struct TCase {
    uint32_t Locale;
    bool IgnoreCase;
    uint32_t Flags;
    int32_t Kind;
  };
  const TCase cases[] = {
      {0, false, 0, 0},           {2048, false, 0, 0},
      {0, true, 0, 1},            {2048, true, 0, 1},
      {1033, false, 0, 2},        {0, false, nxNormIgnoreNonSpace, 2},
      {0, true, nxNormIgnoreSymbols, 2}, {0, false, nxSortStringSort, 2},
      {0, false, nxNormIgnoreKanaType, 2}, {0, false, nxNormIgnoreWidth, 2},
      {0, false, 0x8, 0},  // a flag the segment does not know
  };
  for (const TCase& c : cases) {
    const TnxIndexFieldDef def =
        TnxIndexFieldDef::CreateFromFlags(3, nbBottom, c.Locale, c.IgnoreCase, false, c.Flags);
    EXPECT_EQ(def.GetKeyFieldKind(), c.Kind) << c.Locale << " " << c.Flags;
    EXPECT_EQ(def.FieldNumber, 3);
    EXPECT_FALSE(def.Ascending);
    EXPECT_EQ(def.NullBehaviour, nbBottom);
  }
  const TnxIndexFieldDef all = TnxIndexFieldDef::CreateFromFlags(
      0, nbTop, 0, false, true, 0x2 | 0x4 | 0x1000 | 0x10000 | 0x20000);
  EXPECT_TRUE(all.IgnoreNonSpace && all.IgnoreSymbols && all.UseStringSort &&
              all.IgnoreKanaType && all.IgnoreWidth);
}

class nxsqlFieldDefListMakers : public ::testing::Test {
protected:
  TProxyWorld World;
};

TEST_F(nxsqlFieldDefListMakers, AResultTableHasNoIndexAndASortTableItsOwn) {
  TnxSqlFieldDefList defs;
  defs.AddField("K", nxtInt32);
  defs.AddField("Name", nxtNullString, 10);
  defs.AddField("Memo", nxtBlobMemo);
  defs.GetFieldDef(1).Hidden = true;
  defs.SetRequired("K");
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

  const int32_t segments[] = {1, 0};
  std::unique_ptr<TnxSqlTableProxy> sorted(
      World.Proxy().CreateSortTable(nullptr, defs, segments, "SortIndex"));
  ASSERT_NE(sorted, nullptr);
  EXPECT_EQ(sorted->GetIndexCount(), 2);
  // Required is kept in a sort table.
  sorted->InitRecordBuffer();
  EXPECT_NE(sorted->InsertRecord(true), 0);
  for (const auto& [k, name] : {std::pair{2, "b"}, {1, "b"}, {3, "a"}}) {
    sorted->InitRecordBuffer();
    sorted->FindField("K")->SetValue(Variant(k), 0, false);
    sorted->FindField("Name")->SetValue(Variant(std::string(name)), 0, false);
    ASSERT_EQ(sorted->InsertRecord(false), 0);
  }
  sorted->SetActiveIndex("SortIndex");
  std::vector<int32_t> keys;
  for (bool more = sorted->First(); more; more = sorted->Next())
    keys.push_back(IntOf(*sorted, "K"));
  EXPECT_EQ(keys, (std::vector<int32_t>{3, 1, 2}));
}

}  // namespace
}  // namespace nx::test
