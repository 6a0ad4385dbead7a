/*
 * Tests the filter that hands its expression to a statement class plugged in at run time. One
 * global slot holds that class; with the slot empty no engine can be made. An active engine lends
 * the record to its statement for the length of one Execute call, and the statement reads field
 * values from the source through it. Installation and removal must be paired, since the slot
 * outlives a test.
 */
#include "nxsdFilterEngineSQL.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/dictionary/FilterTestSupport.h"
#include "nxllBdeStrings.h"

namespace nx::test {
namespace {

// A stand-in for the SQL engine's statement: the record passes when field
// 0's value (from the source) is not the expression's length; the
// expression "throw" raises a time-out.
class TTestStatement : public TnxBaseSqlFilterStatement {
public:
  TTestStatement(InxFieldsSource* source, const TnxWideString& expression)
      : TnxBaseSqlFilterStatement(source, expression), Expression(expression) {}

  bool Execute() override {
    ++Executions;
    // Kept for the test, because Record() is null again once the run is over.
    SeenRecord = Record();
    if (Expression == u"throw") throw EnxBaseException::CreateByCode(nxeTimeOut);
    Variant value;
    GetFieldValue(0, value);
    return value.AsInteger() != int32_t(Expression.size());
  }

  TnxWideString Expression;
  int Executions = 0;
  const void* SeenRecord = nullptr;
};

// Behaves the same but is a different class, which is what the slot tells apart.
class TOtherStatement : public TTestStatement {
  using TTestStatement::TTestStatement;
};

// Installs the test statement class for one test.
struct TStatementInstalled {
  TStatementInstalled() {
    // Installing succeeds only on an empty slot, so a class left behind by an earlier test shows
    // up here.
    EXPECT_TRUE(nxInstallSqlFilterStatementClass(nxSqlFilterStatementClassOf<TTestStatement>()));
  }
  // Runs also when an ASSERT leaves the test early, so the slot is free for the next test.
  ~TStatementInstalled() {
    nxUninstallSqlFilterStatementClass(nxSqlFilterStatementClassOf<TTestStatement>());
  }
};

class SqlFilter : public ::testing::Test {
protected:
  void SetUp() override {
    Source.Add("Name", nxtNullString, 20, 21);
    Source.Add("Memo", nxtBlobMemo, 0, 8);
  }
  TFilterClassesRegistered Registered;
  TTestFieldsSource Source;
};

TEST_F(SqlFilter, WithoutAnInstalledStatementClassNoEngineIsMade) {
  ASSERT_EQ(nxSqlFilterStatementClass(), nullptr);
  TnxSqlFilterDescriptor d(u"Name = 'x'");
  try {
    TnxBaseFilterEngine::CreateForDescriptor(d, &Source);
    ADD_FAILURE() << "made an engine";
  } catch (const EnxSqlFilterEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
  }
  // The failed creation must have given back its hold on the source.
  EXPECT_EQ(Source.Refs, 0);
}

TEST_F(SqlFilter, SlotIsSetWhenEmptyAndClearedOnlyByItsOwner) {
  const auto& mine = nxSqlFilterStatementClassOf<TTestStatement>();
  const auto& theirs = nxSqlFilterStatementClassOf<TOtherStatement>();
  EXPECT_TRUE(nxInstallSqlFilterStatementClass(mine));
  EXPECT_FALSE(nxInstallSqlFilterStatementClass(theirs));
  // A class that is not the installed one leaves the slot alone.
  nxUninstallSqlFilterStatementClass(theirs);
  EXPECT_EQ(nxSqlFilterStatementClass(), &mine);
  nxUninstallSqlFilterStatementClass(mine);
  EXPECT_EQ(nxSqlFilterStatementClass(), nullptr);
}

TEST_F(SqlFilter, StatementSeesTheRecordOnlyWhileItRuns) {
  TStatementInstalled installed;
  TnxSqlFilterDescriptor d(u"abc");
  TnxFilterEngineRef engine = TnxBaseFilterEngine::CreateForDescriptor(d, &Source);
  auto* sql = static_cast<TnxSqlFilterEngine*>(engine.get());
  auto* statement = static_cast<TTestStatement*>(sql->Statement());
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(statement->Expression, u"abc");
  EXPECT_EQ(statement->FieldsSource(), &Source);

  TBytes record = Source.NewRecord();
  EXPECT_TRUE(engine->Evaluate(record.data())) << "inactive";
  EXPECT_EQ(statement->Executions, 0);
  engine->Activate(nullptr);
  EXPECT_TRUE(engine->Evaluate(nullptr)) << "no record";
  EXPECT_EQ(statement->Executions, 0);

  EXPECT_TRUE(engine->Evaluate(record.data()));  // field 0's value is 0
  EXPECT_EQ(statement->SeenRecord, record.data());
  ASSERT_EQ(Source.ValueRequests.size(), 1u);
  EXPECT_EQ(Source.ValueRequests[0].Record, record.data());
  EXPECT_EQ(statement->Record(), nullptr);

  Variant outside;
  // Without a record the statement answers Null itself and does not ask the source, so the request
  // count stays at one.
  statement->GetFieldValue(0, outside);
  EXPECT_TRUE(outside.IsNull());
  EXPECT_EQ(Source.ValueRequests.size(), 1u);

  auto again = engine->GetDescriptor();
  EXPECT_EQ(static_cast<TnxSqlFilterDescriptor*>(again.get())->Expression(), u"abc");
}

TEST_F(SqlFilter, ExceptionsOfTheStatementPropagate) {
  TStatementInstalled installed;
  TnxSqlFilterDescriptor d(u"throw");
  TnxFilterEngineRef engine = TnxBaseFilterEngine::CreateForDescriptor(d, &Source);
  engine->Activate(nullptr);
  TBytes record = Source.NewRecord();
  try {
    engine->Evaluate(record.data());
    ADD_FAILURE() << "the time-out vanished";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeTimeOut);
  }
  // The record must be taken back on the exception path too, or the statement would keep a pointer
  // to a buffer the caller may free.
  EXPECT_EQ(static_cast<TnxSqlFilterEngine*>(engine.get())->Statement()->Record(), nullptr);
}

TEST_F(SqlFilter, ResolveFieldHidesBlobsFromSourcesThatCannotReadThem) {
  TTestStatement statement(&Source, u"x");
  TnxFieldType type = nxtBoolean;
  int32_t units = -1, decimals = -1;
  // The start values differ from the expected results, so an output left unwritten shows; the
  // pointer is just a marker.
  TnxLocaleDescriptor* locale = reinterpret_cast<TnxLocaleDescriptor*>(1);
  EXPECT_EQ(statement.ResolveField("Nope", type, units, decimals, locale), -1);
  EXPECT_EQ(statement.ResolveField("Memo", type, units, decimals, locale), -1);
  EXPECT_EQ(statement.ResolveField("Name", type, units, decimals, locale), 0);
  EXPECT_EQ(type, nxtNullString);
  EXPECT_EQ(units, 20);
  EXPECT_EQ(decimals, 0);
  EXPECT_EQ(locale, nullptr);
  // Memo was hidden, not absent: once the source can read blobs the same name gives index 1.
  Source.BlobsReadable = true;
  EXPECT_EQ(statement.ResolveField("Memo", type, units, decimals, locale), 1);
  EXPECT_EQ(type, nxtBlobMemo);
}

}  // namespace
}  // namespace nx::test
