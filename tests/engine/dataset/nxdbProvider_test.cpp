/*
 * Checks how table datasets serve a provider: turning exceptions into update errors, transactions,
 * reset, the default order and key fields found from index definitions, and ranges set from
 * parameters. The tests share a fixture whose data module is built afresh for each test, and their
 * tables open on its database component. Transaction results are judged from outside, by counting
 * records through a second database component. The index tests pass hand-made definitions to free
 * functions, while the range test uses a table that logs the calls it receives, because their
 * order is part of what is checked.
 */
#include "nxdbProvider.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/dataset/TableDataset.h"
#include "nxllBdeStrings.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Nothing reads this pointer; it exists so that its initializer registers the environment before
// the tests start.
const auto* const kProviderEnvironment =
    nxtest::AddUnitEnvironment<TDatasetServerEnvironment>(__FILE__);

struct ProviderTest : ::testing::Test {
  ProviderTest() { OpenWithOrders(M); }

  // Appends and posts one record, so Add(table, 2) stores Id 2 with Name "N2". A repeated id makes
  // it throw with the append unfinished, and the caller then has to cancel.
  static void Add(TTestTable& table, int32_t id) {
    table.Append();
    table.FieldByName("Id").SetAsInteger(id);
    table.FieldByName("Name").SetAsString("N" + std::to_string(id));
    table.Post();
  }

  // Counts the records of a freshly opened table on its own database component, so it does not
  // depend on the state of the table under test. The table is declared after the component and is
  // therefore destroyed before it.
  int32_t CountThroughSecondComponent() {
    auto other = M.NewDatabase("nxDatabase2");
    other->Open();
    TTestTable table(other.get());
    table.Open();
    int32_t n = 0;
    for (table.First(); !table.Eof(); table.Next()) ++n;
    return n;
  }

  TDataModule M;
};

TEST_F(ProviderTest, AKeyViolationBecomesAnUpdateErrorWithTheEngineCode) {
  TTestTable table(M.Database.get());
  table.Open();
  Add(table, 1);
  std::exception_ptr failure;
  try {
    Add(table, 1);
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  // Gives up the append that the failed Add left unfinished; the captured exception stays usable
  // because failure holds it.
  table.Cancel();
  const EUpdateError previous("earlier", "", 42, 0, nullptr);
  // The previous error is optional: with null the new error reports 0 as its previous code, with
  // the one above it reports 42.
  for (const EUpdateError* prev : {static_cast<const EUpdateError*>(nullptr), &previous}) {
    auto error = table.PSGetUpdateException(failure, prev);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->ErrorCode, DBIERR_KEYVIOL);
    EXPECT_EQ(error->PreviousError, prev ? 42 : 0);
    EXPECT_EQ(error->Context, "");
    EXPECT_EQ(error->OriginalException, failure);
    EXPECT_NE(error->Message.find("nxTable1"), std::string::npos) << error->Message;
  }
  // Other exceptions are wrapped without a code.
  auto other = table.PSGetUpdateException(std::make_exception_ptr(EConvertError("no number")),
                                          &previous);
  EXPECT_EQ(other->ErrorCode, 0);
  EXPECT_EQ(other->PreviousError, 42);
  EXPECT_EQ(other->Message, "no number");
}

TEST_F(ProviderTest, TransactionsAreSeenThroughASecondComponent) {
  TTestTable table(M.Database.get());
  table.Open();
  EXPECT_TRUE(table.PSIsSQLBased());
  EXPECT_TRUE(table.PSIsSQLSupported());
  EXPECT_FALSE(table.PSInTransaction());
  table.PSStartTransaction();
  EXPECT_TRUE(table.PSInTransaction());
  Add(table, 1);
  // The argument true commits and false rolls back: the count seen from outside is 1 here and
  // still 1 after the second record is given up.
  table.PSEndTransaction(true);
  EXPECT_FALSE(table.PSInTransaction());
  EXPECT_EQ(CountThroughSecondComponent(), 1);

  table.PSStartTransaction();
  Add(table, 2);
  table.PSEndTransaction(false);
  EXPECT_EQ(CountThroughSecondComponent(), 1);
}

TEST_F(ProviderTest, ResetGoesToTheFirstRecord) {
  TTestTable table(M.Database.get());
  table.Open();
  for (int32_t id = 1; id <= 3; ++id) Add(table, id);
  table.Last();
  table.PSReset();
  EXPECT_EQ(table.FieldByName("Id").AsInteger(), 1);
  table.Close();
  // Resetting a closed table must neither fail nor open it.
  table.PSReset();
  EXPECT_FALSE(table.Active());
}

// ------------------------------------------------------- index definitions

// Index 0 of most tables reads in record order and has no fields; it is
// marked as the table's primary order.
TIndexDefs TableIndexDefs() {
  TIndexDefs defs;
  // The four definitions cover the cases the selection has to tell apart: unique without fields,
  // not unique, unique over a field the dataset does not show, and unique over a visible field.
  defs.Add(std::string(nxSequentialAccessIndexName), "", IndexOpt(ixPrimary) | IndexOpt(ixUnique));
  defs.Add("ByName", "Name", 0);
  defs.Add("ByPacked", "Packed", IndexOpt(ixUnique));
  defs.Add("ById", "Id", IndexOpt(ixUnique));
  return defs;
}

TEST_F(ProviderTest, TheSequentialIndexNeitherOrdersNorKeys) {
  TTestTable table(M.Database.get());
  table.Open();
  const TIndexDefs defs = TableIndexDefs();

  // Options of 0 filter nothing, so only the sequential index drops out and three of four remain.
  // Asking for ixUnique also drops ByName and leaves ByPacked and ById.
  const TIndexDefs listed = nxPSGetIndexDefs(defs, 0);
  EXPECT_EQ(listed.IndexOf(nxSequentialAccessIndexName), -1);
  EXPECT_EQ(listed.Count(), 3);
  EXPECT_EQ(nxPSGetIndexDefs(defs, IndexOpt(ixUnique)).Count(), 2);

  struct TCase {
    const char* IndexName;
    const char* IndexFieldNames;
    const char* Expected;  // "" for none
  };
  const TCase cases[] = {
      {"", "", "ById"},           // past the field-less primary and the field-less Packed
      {"ByName", "", "ByName"},
      {"", "Name", "ByName"},
      {"Nope", "", "ById"},       // a failure counts as none
      {"ByPacked", "", "ById"},   // a field the dataset does not show
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.IndexName << "/" << c.IndexFieldNames);
    // A usable index name or field list decides first; otherwise the search falls back to a unique
    // definition whose fields the dataset shows, which here is ById.
    auto order = nxPSGetDefaultOrder(table, defs, c.IndexName, c.IndexFieldNames);
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->Name, c.Expected);
  }
  EXPECT_EQ(nxPSGetKeyFieldsFromIndexes(table, defs, true), "Id");
  EXPECT_EQ(nxPSGetKeyFieldsFromIndexes(table, defs, false), "");

  // Both definitions are unique, yet neither can serve an open table: one has no fields and the
  // other names a field that is not shown.
  TIndexDefs onlyHidden;
  onlyHidden.Add(std::string(nxSequentialAccessIndexName), "", IndexOpt(ixUnique));
  onlyHidden.Add("ByPacked", "Packed", IndexOpt(ixUnique));
  EXPECT_EQ(nxPSGetKeyFieldsFromIndexes(table, onlyHidden, true), "");
  EXPECT_EQ(nxPSGetDefaultOrder(table, onlyHidden, "", ""), nullptr);

  // Without fields any unique definition with fields gives the key.
  TTestTable closed(M.Database.get());
  EXPECT_EQ(nxPSGetKeyFieldsFromIndexes(closed, onlyHidden, true), "Packed");
}

TEST_F(ProviderTest, MarkedKeyFieldsComeFirst) {
  TTestTable table(M.Database.get());
  table.Open();
  EXPECT_EQ(table.PSGetKeyFields(), "");
  // Name is marked before Id, but the result lists Id first, so the order of marking does not
  // matter. The extra pfInWhere on Id does not keep it out of the key.
  table.FieldByName("Name").ProviderFlags = pfInKey;
  table.FieldByName("Id").ProviderFlags = pfInKey | pfInWhere;
  EXPECT_EQ(table.PSGetKeyFields(), "Id;Name");
}

// ------------------------------------------------------------------ ranges

// A table that takes a range as an index dataset does: the key edit runs
// in edit mode here and ApplyRangeFirst keeps what the key fields hold.
class TRangeTable : public TTestTable, public TnxRangeTarget {
public:
  using TTestTable::TTestTable;
  void OpenForRange() override { Open(); }
  void SetRangeStart() override {
    // Edit needs a current record, and its values remain in the key fields that no parameter
    // assigns.
    Edit();
    Steps.push_back("start");
  }
  void SetRangeEnd() override { Steps.push_back("end"); }
  void ApplyRangeFirst() override {
    // The values have to be read before Cancel, which puts the record's stored values back into
    // the fields.
    Range = {FieldByName("Id").AsString(), FieldByName("Name").AsString()};
    Cancel();
    Steps.push_back("apply");
  }
  void CancelRange() override { Steps.push_back("cancel range"); }
  void CancelKeyEdit() override {
    // Cancels only a pending edit, so the call is harmless when no key edit was started.
    if (State() == dsEdit) Cancel();
    Steps.push_back("cancel key");
  }
  // Only position 0 has an index field; null tells the caller that the index has no further ones.
  TField* IndexField(int32_t position) override {
    return position == 0 ? &FieldByName("Id") : nullptr;
  }

  std::vector<std::string> Steps;
  std::vector<std::string> Range;
};

TEST_F(ProviderTest, ParametersSetARangeByNameOrPosition) {
  {
    // This record supplies the values that the parameters leave alone. Setting only Name gives the
    // range "1", "N9", and setting only the first position gives "5", "N1".
    TTestTable filler(M.Database.get());
    filler.Open();
    Add(filler, 1);
  }
  struct TCase {
    const char* Why;
    std::vector<std::pair<std::string, Variant>> Params;
    std::vector<std::string> Range;
  };
  const TCase cases[] = {
      {"by name", {{"Name", Variant("N9")}}, {"1", "N9"}},
      {"by position", {{"", Variant(int32_t{5})}}, {"5", "N1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Why);
    TRangeTable table(M.Database.get());
    TParams params;
    for (const auto& [name, value] : c.Params)
      params.CreateParam(ftUnknown, name, ptInput).SetValue(value);
    nxPSSetRangeParams(table, table, params);
    EXPECT_TRUE(table.Active());
    EXPECT_EQ(table.Steps, (std::vector<std::string>{"start", "end", "apply"}));
    EXPECT_EQ(table.Range, c.Range);
    EXPECT_EQ(table.FieldByName("Id").AsInteger(), 1) << "PSReset went to the first record";
  }

  // A failing assignment leaves no key edit behind.
  TRangeTable table(M.Database.get());
  TParams bad;
  // The name matches no field, so the assignment fails after the range start. The log then shows
  // the key edit cancelled and neither "end" nor "apply".
  bad.CreateParam(ftString, "Nope", ptInput).SetValue(Variant("x"));
  EXPECT_THROW(nxPSSetRangeParams(table, table, bad), EDatabaseError);
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_EQ(table.Steps, (std::vector<std::string>{"start", "cancel key"}));
  table.Next();  // the browse check has nothing to post

  // Without parameters an open dataset cancels its range.
  table.Steps.clear();
  nxPSSetRangeParams(table, table, TParams());
  EXPECT_EQ(table.Steps, (std::vector<std::string>{"cancel range"}));
}

}  // namespace
}  // namespace nx::test
