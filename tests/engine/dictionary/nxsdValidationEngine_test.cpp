#include "nxsdValidationEngine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FilterTestSupport.h"
#include "TableTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Initialized with the program's other globals, so the environment is registered before the tests
// run. The variable exists for that side effect and is not read.
const auto* const kValidationEngineEnvironment = nxtest::AddUnitEnvironment<TTableEnvironment>(__FILE__);

// ------------------------------------------------ the stand-in statement

class TCheckStatement;
// What the stand-in's Evaluate does, by the statement's expression.
std::function<bool(TCheckStatement&, const std::u16string&)> gEvaluate;
// Read at each call, so a test can switch BLOB support on for a statement that already exists.
bool gSupportsBlobs = false;
// The living statements in the order they were made, not owned. Tests index into it to reach
// statements that the handler creates and destroys.
std::vector<TCheckStatement*> gStatements;

class TCheckStatement : public TnxBaseSqlCheckStatement {
public:
  // The base gets all four arguments; the expression is also copied here because Evaluate passes
  // it to gEvaluate and tests compare it.
  TCheckStatement(TnxFieldsDescriptor& fields, const TnxWideString& expression,
                  InxFieldsSource* cursor, TnxFieldDescriptor* field)
      : TnxBaseSqlCheckStatement(fields, expression, cursor, field), Expression(expression) {
    gStatements.push_back(this);
  }
  // Leaving the list here keeps gStatements free of dangling pointers and lets a test see that
  // destroying the handler destroyed its statements.
  ~TCheckStatement() override { std::erase(gStatements, this); }
  bool SupportsBlobFields() override { return gSupportsBlobs; }
  // Makes a text from the side and the BLOB number, such as "old blob 7", so a test can tell which
  // record was asked and that the number came from the record.
  void GetBlobValue(const TnxFieldDescriptor&, bool old, Variant& value, uint64_t blobNr) override {
    value = Variant(std::string(old ? "old blob " : "blob ") + std::to_string(blobNr));
  }
  // gEvaluate must be set before a record is validated: calling an empty std::function throws
  // std::bad_function_call, which the helpers here do not catch.
  bool Evaluate() override { return gEvaluate(*this, Expression); }

  // The value of a name, as the SQL engine would bind it.
  Variant Value(std::string_view name) {
    // ResolveFieldName fills these as well as giving the id, but only the id is needed to fetch
    // the value. A name that is not known, such as "Nope", ends as an empty Variant.
    TnxFieldType type;
    int32_t decimals = 0, units = 0;
    TnxLocaleDescriptor* locale = nullptr;
    const int32_t id = ResolveFieldName(name, type, decimals, units, locale);
    Variant v;
    GetFieldValue(id, v);
    return v;
  }

  TnxWideString Expression;
};

// The slot filled for a test's length.
class TInstalledCheck {
public:
  // Succeeds when the slot is empty or already holds this class, so a failure here points to
  // another class left installed.
  TInstalledCheck() {
    EXPECT_TRUE(nxInstallSqlCheckStatementClass(nxSqlCheckStatementClassOf<TCheckStatement>()));
  }
  // Declare this object before the handler, so that it is destroyed after it and the statements
  // are gone when their class leaves the slot. Resetting the globals keeps one test's evaluator,
  // and what it captured, from reaching the next.
  ~TInstalledCheck() {
    nxUninstallSqlCheckStatementClass(nxSqlCheckStatementClassOf<TCheckStatement>());
    gEvaluate = nullptr;
    gSupportsBlobs = false;
  }
};

// ------------------------------------------------------------ the table

// Id Int32 required; Qty Int32 in [1, 100] ("Range"); Code NullString(8)
// that may not change ("Fixed"); Price Int32 with a CHECK ("Positive");
// Note a memo. A record-level CHECK "Balanced" when asked.
struct TTable {
  // priceCheck is plain text that gets its meaning from gEvaluate. A priceMessage such as "Price
  // must be positive" takes the place of the standard failure text.
  explicit TTable(bool recordCheck = false, std::u16string priceCheck = u"NEW > 0",
                  std::string priceMessage = "") {
    TnxFieldsDescriptor& f = Fields();
    f.AddField("Id", "", nxtInt32, 0, 0, true);
    auto& range = List(f.AddField("Qty", "", nxtInt32, 0, 0, false))
                      .AddValidation<TnxMinMaxValidationDescriptor>("Range");
    // Both bounds are inclusive: 1 and 100 pass, 0 raises 9730 and 101 raises 9731.
    range.SetMinimumValue(Variant(int32_t(1)));
    range.SetMaximumValue(Variant(int32_t(100)));
    List(f.AddField("Code", "", nxtNullString, 8, 0, false))
        .AddValidation<TnxNoChangeValidationDescriptor>("Fixed");
    auto& positive = List(f.AddField("Price", "", nxtInt32, 0, 0, false))
                         .AddValidation<TnxSqlCheckValidationDescriptor>("Positive");
    positive.SetConstraint(priceCheck);
    positive.SetErrorMessage(priceMessage);
    f.AddField("Note", "", nxtBlobMemo, 0, 0, false);
    // This list belongs to the fields as a whole and not to one field, which is why its expression
    // can name two columns and its failure names no field.
    if (recordCheck) {
      auto& records = static_cast<TnxFieldsValidationsDescriptor&>(f.CreateValidationsDescriptor());
      records.AddValidation<TnxSqlCheckValidationDescriptor>("Balanced")
          .SetConstraint(u"Qty <= Price");
      records.Validate();
    }
    // Fields 1 to 3 are Qty, Code and Price, the ones given a list above; Id and Note have none to
    // validate. It runs after the constraints are set, so the lists are checked in their final
    // state.
    for (int i = 1; i <= 3; ++i)
      static_cast<TnxFieldValidationsDescriptor*>(f.Field(i).ValidationsDescriptor())->Validate();
  }
  // The cast gives access to AddValidation for single fields. Later tests also use this helper on
  // dictionaries they build themselves.
  static TnxFieldValidationsDescriptor& List(TnxFieldDescriptor& field) {
    return static_cast<TnxFieldValidationsDescriptor&>(field.CreateValidationsDescriptor());
  }
  TnxFieldsDescriptor& Fields() const { return Dictionary->FieldsDescriptor(); }
  // Id 1, Qty 5, Code "AB", Price 10, Note BLOB 7; std::nullopt for null.
  std::vector<uint8_t> Record(std::optional<int32_t> qty = 5,
                              std::optional<std::string> code = "AB",
                              std::optional<int32_t> price = 10, std::optional<int32_t> id = 1) {
    // The length comes from the descriptor, so a record has to be built after the last field is
    // added.
    std::vector<uint8_t> r(size_t(Fields().GetRecordLength()));
    // Has to come before the writes. A field that is not written afterwards stays null, which is
    // how std::nullopt reaches the checks.
    Fields().InitRecord(r.data());
    // Field numbers follow the order of the AddField calls: Id 0, Qty 1, Code 2, Price 3, Note 4.
    // The value is passed as a raw address, so its C++ type must fit the field's type.
    if (id) Fields().WriteFieldData(0, r.data(), &*id);
    if (qty) Fields().WriteFieldData(1, r.data(), &*qty);
    if (code) {
      // Eight characters and a terminator. The copy is cut at 8, so the last byte stays zero even
      // for a longer code; "AB" is followed by seven zeros.
      char text[9] = {};
      std::memcpy(text, code->data(), std::min<size_t>(code->size(), 8));
      Fields().WriteFieldData(2, r.data(), text);
    }
    if (price) Fields().WriteFieldData(3, r.data(), &*price);
    const uint64_t note = 7;
    Fields().WriteFieldData(4, r.data(), &note);
    return r;
  }
  // The default initializer runs before the constructor's body, which already works on Fields().
  // Handlers refer to these fields, so the table has to outlive them.
  std::unique_ptr<TnxDataDictionary> Dictionary = TnxDataDictionary::Create();
};

// "<code> <display message>" of what the validation raises, "ok" when
// nothing.
std::string Outcome(const TnxValidationsHandler& h, const std::vector<uint8_t>* old,
                    const std::vector<uint8_t>& now) {
  try {
    // A null old record means an insert; with both records it is a modification.
    h.ValidateRecord(old ? old->data() : nullptr, now.data());
  } catch (const EnxBaseException& e) {
    // Code and message together let one string comparison check both. Exceptions outside
    // EnxBaseException pass through and fail the test.
    return std::to_string(e.ErrorCode()) + " " + e.GetDisplayMessage();
  }
  return "ok";
}

// The code and raw message of what F raises as an E; (0, "") when it
// raises nothing.
template <class E>
std::pair<TnxErrorCode, std::string> Raised(const std::function<void()>& f) {
  // Only an E is caught, so an exception of an unrelated class escapes and fails the test instead
  // of being reported as a code.
  try {
    f();
  } catch (const E& e) {
    return {e.ErrorCode(), e.GetRawMessage()};
  }
  return {0, ""};
}

// The usual evaluator, knowing the two expressions TTable uses and answering true to others. A
// null operand passes, as in SQL, where a CHECK is violated only by false. The names are asked in
// another case than they were defined in, so the lookup must ignore case.
bool PositivePrice(TCheckStatement& s, const std::u16string& expression) {
  if (expression == u"NEW > 0") {
    const Variant v = s.Value("new");
    return v.IsNullOrEmpty() || v.AsInteger() > 0;
  }
  if (expression == u"Qty <= Price") {
    const Variant q = s.Value("QTY"), p = s.Value("price");
    return q.IsNullOrEmpty() || p.IsNullOrEmpty() || q.AsInteger() <= p.AsInteger();
  }
  return true;
}

// The table with the stand-in statement installed and a server handler
// over a fields-source double as the cursor.
struct TCheckedTable {
  // The statement class is installed by a member before this body runs, so the handler made here
  // finds it. Place 0 stands for the server.
  explicit TCheckedTable(bool recordCheck = false) : Table(recordCheck) {
    gEvaluate = PositivePrice;
    Handler = TnxValidationsHandler::CreateIfNeeded(Table.Fields(), 0, &Cursor);
  }
  // The order of these members matters. They are destroyed from the bottom up, so the handler goes
  // first, while the cursor, the fields and the installed class it depends on still exist.
  TInstalledCheck Installed;
  TTable Table;
  TTestFieldsSource Cursor;
  std::unique_ptr<TnxValidationsHandler> Handler;
};

// -------------------------------------------------------------- the cases

const std::string kRequired =
    "9732 Field validation \"$required\" for field \"Id\" failed: Field value required.";
// These texts are compared whole, so the code, the validation's name, the field's name and the
// message are all fixed by them. The "$required" above is the name reported for a field's required
// flag, which has no named validation of its own.
const std::string kBelow =
    "9730 Field validation \"Range\" for field \"Qty\" failed: Minimum validity check failed.";
const std::string kAbove =
    "9731 Field validation \"Range\" for field \"Qty\" failed: Maximum validity check failed.";
const std::string kChanged =
    "10502 Field validation \"Fixed\" for field \"Code\" failed: Trying to modify read-only field.";
const std::string kNotPositive =
    "9751 Field validation \"Positive\" for field \"Price\" failed: Expression validity check "
    "failed.";
// Says "Fields validation" and names no field, because the check belongs to the whole record.
const std::string kUnbalanced =
    "9751 Fields validation \"Balanced\" failed: Expression validity check failed.";

// New gets the table because a record can only be laid out with its field descriptors.
struct TValidationCase {
  const char* What;
  bool Modify;  // with the old record Record()
  std::function<std::vector<uint8_t>(TTable&)> New;
  std::string Expected;
};

// Most cases change one value of the good record, so the expected failure has a single cause. One
// handler serves them all, so a failed validation must leave nothing behind that affects the next
// one. Range and CHECK let a null pass; the no-change check counts a removed code as a change.
TEST(ValidationsHandler, ChecksEachValidationAsItsDescriptorSays) {
  using R = std::vector<uint8_t>;
  const TValidationCase cases[] = {
      {"all good", false, [](TTable& t) { return t.Record(); }, "ok"},
      {"required null", false,
       [](TTable& t) { return t.Record(5, "AB", 10, std::nullopt); }, kRequired},
      {"min equal", false, [](TTable& t) { return t.Record(1); }, "ok"},
      {"max equal", false, [](TTable& t) { return t.Record(100, "AB", 100); }, "ok"},
      {"below", false, [](TTable& t) { return t.Record(0); }, kBelow},
      {"above", false, [](TTable& t) { return t.Record(101, "AB", 200); }, kAbove},
      {"range null", false, [](TTable& t) { return t.Record(std::nullopt); }, "ok"},
      {"insert any code", false, [](TTable& t) { return t.Record(5, "ZZ"); }, "ok"},
      {"same code", true, [](TTable& t) { return t.Record(5, "AB", 20); }, "ok"},
      {"changed code", true, [](TTable& t) { return t.Record(5, "AC"); }, kChanged},
      {"code removed", true, [](TTable& t) { return t.Record(5, std::nullopt); }, kChanged},
      {"check fails", false, [](TTable& t) { return t.Record(5, "AB", -3); }, kNotPositive},
      {"check on null", false, [](TTable& t) { return t.Record(5, "AB", std::nullopt); }, "ok"},
      // The first failure in field order wins.
      {"two failures", false,
       [](TTable& t) { return t.Record(0, "AB", -3, std::nullopt); }, kRequired},
      {"range before check", false, [](TTable& t) { return t.Record(0, "AB", -3); }, kBelow},
  };
  TCheckedTable t;
  ASSERT_TRUE(t.Handler);
  for (const TValidationCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Built for each case, but passed on only for a modification; for an insert the no-change
    // check has nothing to compare with.
    const R old = t.Table.Record();
    EXPECT_EQ(Outcome(*t.Handler, c.Modify ? &old : nullptr, c.New(t.Table)), c.Expected);
  }
}

// Code going from null to "NEW" is not a change of a set value, so the check passes. It is shown
// twice: by the error of a later field, then on the Code engine alone.
TEST(ValidationsHandler, NoChangeLetsANullFieldGetAValue) {
  TTable table;
  auto handler = TnxValidationsHandler::CreateIfNeeded(table.Fields(), 0, nullptr);
  ASSERT_TRUE(handler);
  const auto old = table.Record(5, std::nullopt);
  // No SQL engine: the CHECK answers 12289, so a price-less record shows
  // the no-change check passing first.
  EXPECT_EQ(Outcome(*handler, &old, table.Record(5, "NEW", 10)).substr(0, 6), "12289 ");
  // Validating this engine by itself leaves out the Price check, which would raise without an SQL
  // engine.
  auto* codeEngine = handler->FieldEngine(2);
  ASSERT_TRUE(codeEngine);
  const auto now = table.Record(5, "NEW");
  EXPECT_NO_THROW(codeEngine->Validate(old.data(), now.data()));
}

TEST(ValidationsHandler, RecordLevelChecksRunFirst) {
  TCheckedTable t(true);
  ASSERT_TRUE(t.Handler);
  ASSERT_TRUE(t.Handler->RecordEngine());
  // Qty 50 > Price -3: both the record check and the price check fail.
  EXPECT_EQ(Outcome(*t.Handler, nullptr, t.Table.Record(50, "AB", -3)), kUnbalanced);
  // Here only the record check fails: 50 is above 10, while the price 10 is positive.
  EXPECT_EQ(Outcome(*t.Handler, nullptr, t.Table.Record(50, "AB", 10)), kUnbalanced);
  EXPECT_EQ(Outcome(*t.Handler, nullptr, t.Table.Record(5, "AB", 10)), "ok");
}

// The second argument of CreateIfNeeded is the place: 0 for the server, 1 for the client. No
// handler comes back when nothing has to be checked there.
TEST(ValidationsHandler, PlacesDecideWhichEnginesAreMade) {
  TnxFieldsDescriptor* fields = nullptr;
  auto dictionary = TnxDataDictionary::Create();
  fields = &dictionary->FieldsDescriptor();
  using TChecks = TnxValidationsHandler::TChecks;
  fields->AddField("Id", "", nxtInt32, 0, 0, true);
  EXPECT_EQ(TnxValidationsHandler::ChecksOf(*fields), TChecks::RequiredOnly);
  // Required alone: the server checks it, the client does not.
  EXPECT_TRUE(TnxValidationsHandler::CreateIfNeeded(*fields, 0, nullptr));
  EXPECT_FALSE(TnxValidationsHandler::CreateIfNeeded(*fields, 1, nullptr));
  // A range for both places gets a client engine; a place above 7 none.
  auto& range = TTable::List(fields->AddField("Qty", "", nxtInt32, 0, 0, false))
                    .AddValidation<TnxMinMaxValidationDescriptor>("Range");
  range.SetMaximumValue(Variant(int32_t(3)));
  // With this the range applies at the client too. The required flag of Id still does not, so the
  // client handler has an engine for field 1 and none for field 0.
  range.SetApplyAt(nxApplyAtBoth);
  static_cast<TnxFieldValidationsDescriptor*>(fields->Field(1).ValidationsDescriptor())->Validate();
  EXPECT_EQ(TnxValidationsHandler::ChecksOf(*fields), TChecks::More);
  auto client = TnxValidationsHandler::CreateIfNeeded(*fields, 1, nullptr);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->FieldEngine(0));
  EXPECT_TRUE(client->FieldEngine(1));
  EXPECT_FALSE(TnxValidationsHandler::CreateIfNeeded(*fields, 8, nullptr));
}

// Required flags alone are read straight from the record; a null one
// raises its field's error, the first in field order, on insert and on
// modify. A required field with a list of its own keeps the whole way.
TEST(ValidationsHandler, RequiredFieldsAloneRaiseForTheFirstNullOne) {
  auto dictionary = TnxDataDictionary::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  fields.AddField("Id", "", nxtInt32, 0, 0, true);
  fields.AddField("Name", "", nxtNullString, 10, 0, false);
  fields.AddField("Qty", "", nxtInt32, 0, 0, true);
  auto handler = TnxValidationsHandler::CreateIfNeeded(fields, 0, nullptr);
  ASSERT_TRUE(handler);
  // Name stays null in each record; it is not required, so record(true, true) is still good. The
  // lambda remains usable after the range is added below, since that adds no field.
  const auto record = [&](bool id, bool qty) {
    std::vector<uint8_t> r(size_t(fields.GetRecordLength()));
    fields.InitRecord(r.data());
    const int32_t value = 3;
    if (id) fields.WriteFieldData(0, r.data(), &value);
    if (qty) fields.WriteFieldData(2, r.data(), &value);
    return r;
  };
  const std::string qtyRequired =
      "9732 Field validation \"$required\" for field \"Qty\" failed: Field value required.";
  const auto whole = record(true, true);
  // The cast gives both list elements the same type; with a bare nullptr the loop's list type
  // could not be deduced.
  for (const std::vector<uint8_t>* old : {static_cast<const std::vector<uint8_t>*>(nullptr), &whole}) {
    SCOPED_TRACE(old ? "modify" : "insert");
    EXPECT_EQ(Outcome(*handler, old, record(true, true)), "ok");
    EXPECT_EQ(Outcome(*handler, old, record(true, false)), qtyRequired);
    EXPECT_EQ(Outcome(*handler, old, record(false, true)), kRequired);
    EXPECT_EQ(Outcome(*handler, old, record(false, false)), kRequired);
  }
  // The records hold Qty 3, so a maximum of 2 turns the formerly good record into a 9731 failure.
  auto& range = TTable::List(fields.Field(2)).AddValidation<TnxMinMaxValidationDescriptor>("Range");
  range.SetMaximumValue(Variant(int32_t(2)));
  static_cast<TnxFieldValidationsDescriptor*>(fields.Field(2).ValidationsDescriptor())->Validate();
  // The handler above was made when Qty had no list, so a new one is made to take in the range.
  handler = TnxValidationsHandler::CreateIfNeeded(fields, 0, nullptr);
  ASSERT_TRUE(handler);
  EXPECT_EQ(Outcome(*handler, nullptr, record(true, true)),
            "9731 Field validation \"Range\" for field \"Qty\" failed: Maximum validity check "
            "failed.");
  // A null Qty would pass the range, so this error shows that the required flag still works beside
  // a list.
  EXPECT_EQ(Outcome(*handler, nullptr, record(true, false)), qtyRequired);
}

// Fields without a validation or a required mark are passed over before a
// handler is made: one on the last field alone still gets its engine.
TEST(ValidationsHandler, OnlyTheLastFieldValidatedStillGetsItsEngine) {
  auto dictionary = TnxDataDictionary::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  fields.AddField("Id", "", nxtInt32, 0, 0, false);
  fields.AddField("Name", "", nxtNullString, 10, 0, false);
  // With neither a flag nor a list there is nothing to check, and even the server gets no handler.
  EXPECT_EQ(TnxValidationsHandler::ChecksOf(fields), TnxValidationsHandler::TChecks::None);
  EXPECT_FALSE(TnxValidationsHandler::CreateIfNeeded(fields, 0, nullptr));
  auto& range = TTable::List(fields.AddField("Qty", "", nxtInt32, 0, 0, false))
                    .AddValidation<TnxMinMaxValidationDescriptor>("Range");
  range.SetMaximumValue(Variant(int32_t(3)));
  static_cast<TnxFieldValidationsDescriptor*>(fields.Field(2).ValidationsDescriptor())->Validate();
  EXPECT_EQ(TnxValidationsHandler::ChecksOf(fields), TnxValidationsHandler::TChecks::More);
  auto handler = TnxValidationsHandler::CreateIfNeeded(fields, 0, nullptr);
  ASSERT_TRUE(handler);
  // Engines are found by field number, so the skipped fields keep their places: 0 and 1 answer
  // null and Qty is still 2.
  EXPECT_FALSE(handler->FieldEngine(0));
  EXPECT_FALSE(handler->FieldEngine(1));
  EXPECT_TRUE(handler->FieldEngine(2));
}

// The missing engine shows up when a record is validated, not when the handler is made. The test
// needs the class slot empty, so it installs nothing.
TEST(SqlCheck, WithoutAnSqlEngineAnswers12289) {
  TTable table;
  auto handler = TnxValidationsHandler::CreateIfNeeded(table.Fields(), 0, nullptr);
  ASSERT_TRUE(handler);
  const auto record = table.Record();
  EXPECT_EQ(Raised<EnxSqlCheckValidationEngineException>(
                [&] { handler->ValidateRecord(nullptr, record.data()); }),
            std::make_pair(DBIERR_NOTSUPPORTED,
                           std::string("Evaluation of CHECK constraint requires an SQL engine")));
}

TEST(SqlCheck, StatementGetsTheCursorAndTheCheckedField) {
  // Asking for the record check gives two statements, "Balanced" and "Positive"; the other
  // validations need none.
  TCheckedTable t(true);
  ASSERT_EQ(gStatements.size(), 2u);
  // The record-level one first: no field.
  EXPECT_EQ(gStatements[0]->Field(), nullptr);
  EXPECT_EQ(gStatements[0]->Expression, u"Qty <= Price");
  EXPECT_EQ(gStatements[1]->Field(), &t.Table.Fields().Field(3));
  EXPECT_EQ(gStatements[1]->FieldIndex(), 3);
  for (TCheckStatement* s : gStatements) {
    EXPECT_EQ(s->Cursor(), &t.Cursor);
    EXPECT_TRUE(s->HasCursor());
  }
  // Only the handler goes; table and cursor live on, so the emptied list shows that the handler
  // owned the statements.
  t.Handler.reset();
  EXPECT_TRUE(gStatements.empty());
}

// NEW and OLD of the checked field, OLD$name of another, BLOB names only
// when the statement reads BLOBs, and nothing held after the check.
TEST(SqlCheck, NamesResolveToTheValuesOfBothRecords) {
  // Installed directly, without TCheckedTable, because this test needs its own evaluator and a
  // handler without a cursor.
  TInstalledCheck installed;
  TTable table;
  auto handler = TnxValidationsHandler::CreateIfNeeded(table.Fields(), 0, nullptr);
  ASSERT_EQ(gStatements.size(), 1u);
  TCheckStatement& s = *gStatements[0];
  EXPECT_FALSE(s.HasCursor());
  std::vector<std::string> seen;
  // The records the check ran on: an update holds both, an insert no old.
  std::vector<std::pair<const void*, const void*>> held;
  // Captures the locals by reference, so it may run only during this test. It answers true, so
  // each validation goes through and just the collected values matter.
  gEvaluate = [&](TCheckStatement& st, const std::u16string&) {
    held.emplace_back(st.OldRecord(), st.NewRecord());
    for (const char* name :
         {"NEW", "old", "Old$Qty", "qty", "OLD$Code", "Note", "OLD$Note", "Nope"}) {
      const Variant v = st.Value(name);
      seen.push_back(v.IsEmpty() ? "-" : v.AsString());
    }
    return true;
  };
  // Price and Qty differ between the two records, so a value taken from the wrong side would show
  // in the list.
  const auto old = table.Record(5, "AB", 10);
  const auto now = table.Record(6, "AB", 11);
  handler->ValidateRecord(old.data(), now.data());
  // In the order of the names: new price 11, old price 10, old Qty 5, new Qty 6, old code AB, then
  // nothing for the two BLOB names and the unknown one.
  EXPECT_EQ(seen, (std::vector<std::string>{"11", "10", "5", "6", "AB", "-", "-", "-"}));
  seen.clear();
  // The same handler now gives BLOB values, so support is asked for during a check and not fixed
  // when the statement is made.
  gSupportsBlobs = true;
  handler->ValidateRecord(old.data(), now.data());
  EXPECT_EQ(seen[5], "blob 7");
  EXPECT_EQ(seen[6], "old blob 7");
  // On insert the old side is empty; after the check nothing is held.
  seen.clear();
  handler->ValidateRecord(nullptr, now.data());
  EXPECT_EQ(seen[1], "-");
  EXPECT_EQ(seen[2], "-");
  EXPECT_TRUE(s.Value("NEW").IsEmpty());
  using P = std::pair<const void*, const void*>;
  // The statement saw the caller's own buffers, not copies, in all three runs. That is why it must
  // let go of them afterwards: the caller may free them.
  EXPECT_EQ(held, (std::vector<P>{P{old.data(), now.data()}, P{old.data(), now.data()},
                                  P{nullptr, now.data()}}));
  EXPECT_EQ(s.OldRecord(), nullptr);
  EXPECT_EQ(s.NewRecord(), nullptr);
}

// A raising evaluation is a failed check with the descriptor's message; a
// time-out and a lack of memory keep their codes.
TEST(SqlCheck, FailuresOfTheEvaluation) {
  struct TRaise {
    TnxErrorCode Raised;
    std::string Expected;
  };
  // 12345 stands for an ordinary error, which is replaced by 9751 and the descriptor's message.
  // The other two would mislead as a failed check, so their own codes come through.
  const TRaise cases[] = {
      {12345,
       "9751 Field validation \"Positive\" for field \"Price\" failed: Price must be positive"},
      {nxeTimeOut, "15461"},
      {DBIERR_NOMEMORY, "9473"},
  };
  TInstalledCheck installed;
  TTable table(false, u"raise", "Price must be positive");
  auto handler = TnxValidationsHandler::CreateIfNeeded(table.Fields(), 0, nullptr);
  for (const TRaise& c : cases) {
    // The return type has to be written out: a body that only throws would be deduced as void,
    // which does not fit a function returning bool.
    gEvaluate = [&](TCheckStatement&, const std::u16string&) -> bool {
      throw EnxBaseException::CreateByCode(c.Raised);
    };
    const std::string outcome = Outcome(*handler, nullptr, table.Record());
    // Compares just the expected beginning, since the last two cases give a code without its
    // message.
    EXPECT_EQ(outcome.substr(0, c.Expected.size()), c.Expected);
  }
}

TEST(SqlCheck, StatementClassSlotIsSetOnlyWhenEmptyAndClearedByItsOwner) {
  // A class of its own, so that nxSqlCheckStatementClassOf gives a second entry to compete for the
  // slot.
  class TOther : public TCheckStatement {
    using TCheckStatement::TCheckStatement;
  };
  const auto& mine = nxSqlCheckStatementClassOf<TCheckStatement>();
  const auto& other = nxSqlCheckStatementClassOf<TOther>();
  // Holds only if the tests before this one emptied the slot.
  EXPECT_EQ(nxSqlCheckStatementClass(), nullptr);
  EXPECT_TRUE(nxInstallSqlCheckStatementClass(mine));
  // Installing the class that is already there counts as success; a different class is refused and
  // the slot stays as it was.
  EXPECT_TRUE(nxInstallSqlCheckStatementClass(mine));
  EXPECT_FALSE(nxInstallSqlCheckStatementClass(other));
  // Has no effect, because the slot belongs to another class.
  nxUninstallSqlCheckStatementClass(other);
  EXPECT_EQ(nxSqlCheckStatementClass(), &mine);
  nxUninstallSqlCheckStatementClass(mine);
  EXPECT_EQ(nxSqlCheckStatementClass(), nullptr);
}

// A validation class no engine is registered for.
class TProbeValidationDescriptor : public TnxBaseFieldValidationDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TProbeValidationDescriptor, EnxBaseFieldValidationDescriptorException)

public:
  explicit TProbeValidationDescriptor(TnxDictionaryItem* owner)
      : TnxBaseFieldValidationDescriptor(owner) {}
};
NX_DEFINE_ITEM_CLASS(TProbeValidationDescriptor, TnxBaseFieldValidationDescriptor,
                     "TProbeValidationDescriptor", nullptr)

TEST(ValidationEngines, UnknownClassesAnswer15503) {
  auto dictionary = TnxDataDictionary::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  TTable::List(fields.AddField("A", "", nxtInt32, 0, 0, false))
      .AddValidation<TProbeValidationDescriptor>("Probe");
  // Unlike a missing SQL engine, an unknown engine class already raises while the handler is being
  // made.
  EXPECT_EQ(Raised<EnxBaseFieldValidationEngineException>(
                [&] { TnxValidationsHandler::CreateIfNeeded(fields, 0, nullptr); }),
            std::make_pair(TnxErrorCode(15503),
                           std::string("Unknown Validation engine: \"TProbeValidationEngine\"")));
  // The engine's name is the descriptor's with "Descriptor" replaced by "Engine", which is how the
  // probe class led to "TProbeValidationEngine" above.
  EXPECT_EQ(nxEngineClassName("TnxMinMaxValidationDescriptor"), "TnxMinMaxValidationEngine");
  EXPECT_TRUE(nxFindRegisteredClass<TnxBaseValidationEngine>("TnxMinMaxValidationEngine"));
  EXPECT_TRUE(nxFindRegisteredClass<TnxFieldsValidationsEngine>("TnxFieldsValidationsEngine"));
  EXPECT_TRUE(nxFindRegisteredClass<TnxFieldValidationsEngine>("TnxFieldValidationsEngine"));
  // The families keep apart.
  EXPECT_FALSE(nxFindRegisteredClass<TnxBaseValidationEngine>("TnxFieldValidationsEngine"));
}

}  // namespace
}  // namespace nx::test
