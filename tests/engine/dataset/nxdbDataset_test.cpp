#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/dataset/TableDataset.h"
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TDatasetServerEnvironment);

struct DatasetTest : ::testing::Test {
  DatasetTest() {
    M.Database->SetExclusive(false);
    M.Database->Open();
    auto dictionary = OrdersDictionary();
    EXPECT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Orders", "", *dictionary, 0,
                                                        false),
              0);
  }

  // Rows Id 1..Count, Name "N<id>", Qty id * 10, appended and posted.
  void Fill(TTestTable& table, int32_t count) {
    for (int32_t id = 1; id <= count; ++id) {
      table.Append();
      table.FieldByName("Id").SetAsInteger(id);
      table.FieldByName("Name").SetAsString("N" + std::to_string(id));
      table.FieldByName("Qty").SetAsInteger(id * 10);
      table.Post();
    }
  }

  std::vector<int32_t> Ids(TTestTable& table) {
    std::vector<int32_t> ids;
    for (table.First(); !table.Eof(); table.Next()) ids.push_back(table.FieldByName("Id").AsInteger());
    return ids;
  }

  TDataModule M;
};

// ------------------------------------------------------------- open, fields

TEST_F(DatasetTest, FieldDefinitionsFollowTheTable) {
  TTestTable table(M.Database.get());
  table.Open();
  ASSERT_TRUE(table.Active());
  EXPECT_EQ(table.CursorComponent().State(), nxssStarted);
  // The record image as the engine has it; the bookmark of the order the
  // table opens in (sequential).
  EXPECT_EQ(table.RecordLength(), table.FieldsDescriptor()->GetRecordLength());
  EXPECT_EQ(table.BookmarkSize(), 24);

  struct TCase {
    const char* Name;
    TFieldType Type;
    int32_t FieldNo;
    bool Required;
    bool Hidden;
    bool InternalCalc;
  };
  const TCase cases[] = {
      {"Id", ftInteger, 1, true, false, false},
      {"DATE", ftDate, 2, false, false, false},
      {"Name", ftString, 3, false, false, false},
      {"Note", ftString, 4, false, false, false},
      {"Qty", ftSmallint, 5, false, false, false},
      {"Price", ftFloat, 6, false, false, false},
      {"Rev", ftInteger, 7, false, false, true},
      {"Status", ftSmallint, 8, false, false, false},
      {"Score", ftSmallint, 9, false, false, false},
      {"Amount", ftBCD, 10, false, false, false},
      {"Secret", ftInteger, 11, false, true, false},
  };
  TFieldDefs& defs = table.FieldDefs();
  ASSERT_EQ(defs.Count(), static_cast<int32_t>(std::size(cases))) << "no definition for FmtBCD";
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    const TFieldDef& def = defs.Items(static_cast<int32_t>(i));
    EXPECT_EQ(def.Name, c.Name);
    EXPECT_EQ(def.DataType, c.Type);
    EXPECT_EQ(def.FieldNo, c.FieldNo);
    EXPECT_EQ(HasFieldAttr(def.Attributes, faRequired), c.Required);
    EXPECT_EQ(HasFieldAttr(def.Attributes, faHiddenCol), c.Hidden);
    EXPECT_EQ(HasFieldAttr(def.Attributes, faReadonly), c.Hidden || c.InternalCalc);
    EXPECT_EQ(def.InternalCalcField, c.InternalCalc);
    // By name in any case and by position: the same field.
    std::string upper = c.Name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(&table.FieldByName(upper), &table.Fields(static_cast<int32_t>(i)));
  }
  EXPECT_EQ(table.FindField("Packed"), nullptr);
  TnxFieldDescriptor& amount = table.FieldsDescriptor()->Field(9);
  EXPECT_EQ(defs.Find("Amount")->Precision, amount.fdUnits());
  EXPECT_EQ(defs.Find("Amount")->Size, amount.fdDecPl());
  EXPECT_EQ(defs.Find("Name")->Size, 20);

  table.Close();
  EXPECT_EQ(table.CursorComponent().State(), nxssInactive);
  EXPECT_EQ(table.EngineCursor(), nullptr);
  EXPECT_EQ(M.Live(nxokCursor), 0);
}

TEST_F(DatasetTest, ValuesGoThroughTheFieldsAndComeBackAfterAReopen) {
  TTestTable table(M.Database.get());
  table.Open();
  EXPECT_TRUE(table.IsEmpty());
  table.Append();
  table.FieldByName("Id").SetAsInteger(42);
  table.FieldByName("date").SetAsDateTime(TDateTime(45000));
  table.FieldByName("Name").SetAsString("Caf\xE9");
  table.FieldByName("Note").SetAsString("short note");
  table.FieldByName("Qty").SetAsInteger(-300);
  table.FieldByName("Price").SetAsFloat(2.5);
  table.FieldByName("Amount").SetAsCurrency(Currency::FromRaw(123400));
  table.Post();
  table.Close();

  table.Open();
  ASSERT_FALSE(table.IsEmpty());
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 42);
  EXPECT_EQ(table.FieldByName("DATE").AsDateTime(), TDateTime(45000));
  EXPECT_EQ(table.FieldByName("Name").AsString(), "Caf\xE9");
  EXPECT_EQ(table.FieldByName("Note").AsString(), "short note");
  EXPECT_EQ(table.FieldByName("Qty").AsInteger(), -300);
  EXPECT_DOUBLE_EQ(table.FieldByName("Price").AsFloat(), 2.5);
  EXPECT_EQ(table.FieldByName("Amount").AsCurrency(), Currency::FromRaw(123400));
  EXPECT_EQ(table.FieldByName("Status").AsInteger(), kStatusDefault) << "the default at init";
  EXPECT_TRUE(table.FieldByName("Score").IsNull());
  EXPECT_FALSE(table.FieldByName("Rev").IsNull());
}

// ------------------------------------------------------------- navigation

// Steps: F First, L Last, N Next, P Prior. After each step the trace has
// the step, the Id and b for Bof, e for Eof.
std::string Walk(TTestTable& table, std::string_view steps) {
  std::string trace;
  for (char step : steps) {
    switch (step) {
      case 'F': table.First(); break;
      case 'L': table.Last(); break;
      case 'N': table.Next(); break;
      case 'P': table.Prior(); break;
    }
    if (!trace.empty()) trace += ' ';
    trace += step;
    trace += ':' + std::to_string(table.FieldByName("Id").AsInteger());
    if (table.Bof()) trace += 'b';
    if (table.Eof()) trace += 'e';
  }
  return trace;
}

TEST_F(DatasetTest, NavigationInBothOrders) {
  struct TCase {
    bool Flip;
    const char* Steps;
    const char* Trace;
  };
  const TCase cases[] = {
      {false, "FNNNNN", "F:1b N:2 N:3 N:4 N:5 N:5e"},
      {false, "LPPPPP", "L:5e P:4 P:3 P:2 P:1 P:1b"},
      {false, "FPNLNP", "F:1b P:1b N:2 L:5e N:5e P:4"},
      {true, "FNNNNN", "F:5b N:4 N:3 N:2 N:1 N:1e"},
      {true, "LPPPPP", "L:1e P:2 P:3 P:4 P:5 P:5b"},
      {true, "FPNLNP", "F:5b P:5b N:4 L:1e N:1e P:2"},
  };
  TTestTable table(M.Database.get());
  table.Open();
  Fill(table, 5);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Steps) + (c.Flip ? " flipped" : ""));
    table.SetFlipOrder(c.Flip);
    EXPECT_EQ(Walk(table, c.Steps), c.Trace);
  }
  // Flipping an open dataset keeps the record.
  table.SetFlipOrder(false);
  table.First();
  table.Next();
  table.SetFlipOrder(true);
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 2);
  table.Next();
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 1);
  EXPECT_EQ(table.RecordCount(), 5);
}

}  // namespace
}  // namespace nx::test
