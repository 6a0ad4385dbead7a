/*
 * Compiles a condition once and then answers its truth for one host record after another. The
 * first evaluation runs through the whole wrapping statement, which binds it; if exactly one
 * SELECT is then found, later evaluations go straight to its WHERE clause. A WHERE clause of a
 * single AND-term may be planned further into steps, some of which test the record's bytes
 * directly. The plan is made again whenever the count of condition changes moves. The filter
 * statement supplies field lookup, field values and the current record through static callbacks
 * that get the statement itself as user data.
 */
#include "nxsqlFilterStatement.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsqlCP.h"
#include "nxsqlCondExp.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlEngine.h"
#include "nxsqlNode.h"
#include "nxsqlSelect.h"
#include "nxsqlTableExp.h"
#include "nxsqlTokenList.h"
#include "nxsrServerEngineBaseCursor.h"

namespace nx {

// ---------------------------------------------------------- the condition

TnxSqlCompiledCondition::TnxSqlCompiledCondition(const TnxWideString& condition,
                                                 TnxObject* cursor,
                                                 TnxSqlHostFieldResolver resolver,
                                                 TnxSqlHostFieldReader reader, void* userData) {
  FWrappedText.assign(nxSqlConditionPrefix.begin(), nxSqlConditionPrefix.end());
  FWrappedText += condition;
  FWrappedText += u';';
  FScript = nxSqlParseCondition(condition, FTokenList);
  FRoot = FScript->AsRootNode();
  if (!FRoot) throw Exception("Stand-alone SQL statement expected");
  const TnxLocaleDescriptor* locale = nullptr;
  // Without a cursor, or with one of another kind, the cast gives null: the script then gets no
  // database proxy and the context no locale.
  if (auto* server = dynamic_cast<TnxServerBaseCursor*>(cursor)) {
    TnxServerDatabase& database = server->ServerDatabase();
    uint32_t localeId = 0;
    TnxSqlPSMDictionaryMode mode = TnxSqlPSMDictionaryMode(0);
    if (auto* engine = dynamic_cast<TnxSqlEngine*>(database.ServerSession().Engine().SqlEngine())) {
      localeId = TnxSqlEngine::kLocale;
      mode = engine->DictionaryMode();
    }
    FRoot->SetDatabaseProxy(&nxGetSqlDatabaseProxy(database, localeId, mode));
    locale = database.ServerSession().GetDefaultLocale();
  }
  FContext = std::make_unique<TnxSqlContext>(locale, Now());
  FContext->SetHostFieldResolver(resolver, userData);
  FContext->SetHostFieldReader(reader, userData);
}

// Left to the members' own order, the context would be destroyed before the script; resetting here
// lets the tree go while the context still exists.
TnxSqlCompiledCondition::~TnxSqlCompiledCondition() {
  // The tree goes before the list its tokens live in.
  FScript.reset();
  FTokenList.reset();
}

// When there is no single SELECT, FWhere stays null and each call takes the root's path. An
// exception in the first evaluation leaves FWhereTried false, so the next call looks again.
TnxSqlTruth TnxSqlCompiledCondition::Evaluate() {
  if (FWhere) {
    if (FStepsChanges != nxSqlConditionChanges()) PlanRecordSteps();
    // Steps exist only if the plan found a record reader, so the call needs no check of its own. A
    // null record falls through to the ordinary evaluation.
    if (!FRecordSteps.empty())
      if (const void* record = FContext->HostRecordReader()(FContext->HostRecordData()))
        return EvaluateRecordSteps(static_cast<const uint8_t*>(record));
    return FWhere->EvaluateTruth(FContext.get());
  }
  const TnxSqlTruth truth = FRoot->EvaluateFilter(FContext.get());
  if (!FWhereTried) {
    FWhereTried = true;
    if (TnxSqlSELECT* select = FilterSelect()) FWhere = select->GetWhere();
  }
  return truth;
}

void TnxSqlCompiledCondition::PlanRecordSteps() {
  FRecordSteps.clear();
  // Stored before the early returns, so a condition that cannot be planned is not examined again
  // for each record, only after another change.
  FStepsChanges = nxSqlConditionChanges();
  TnxSqlContext* context = FContext.get();
  // EvaluateTruth's path through a condition of one term, neither of them
  // constant or fixed, down to its row-dependent factors.
  if (!context->HostRecordFields() || !context->HostRecordReader() ||
      FWhere->IsConstant(context) || FWhere->GetTermCount() != 1)
    return;
  TnxSqlCondTerm& term = *FWhere->GetTerm(0);
  if (term.FixedTruth() != 0 || term.IsConstant(context)) return;
  bool anyTest = false;
  for (const auto& factor : term.Factors()) {
    TRecordStep step;
    // A factor's truth is its predicate's, NOT applied, while it is
    // neither fixed nor constant (GetTruthValue).
    TnxSqlCP* predicate = factor->FixedTruth() == 0 && !factor->IsConstant(context)
                              ? factor->Predicate.get()
                              : nullptr;
    FTestScratch.clear();
    // NOT over several tests cannot be spread over them. For NOT (x BETWEEN 3 AND 7) and x = 9 the
    // tests give TRUE and FALSE, so the negated whole is TRUE, but negating each would give FALSE
    // AND TRUE, which is FALSE. Such a factor stays a factor step.
    if (predicate && predicate->GetHostNumberTests(context, FTestScratch) &&
        (!factor->Negated || FTestScratch.size() == 1)) {
      for (TnxSqlStoredNumberTest& test : FTestScratch) {
        test.Negated = factor->Negated;
        // Set anew for each test, since AsIntRange may have changed the kind for the previous one.
        step.Kind = TRecordStep::kNumber;
        step.Number = test;
        AsIntRange(step);
        // Only the step just before is a candidate, which keeps the factors' order: x >= 3 AND x
        // <= 7 becomes one step, but with a test of y between them they stay two.
        if (!FRecordSteps.empty() && MergeIntRange(FRecordSteps.back(), step)) continue;
        FRecordSteps.push_back(step);
      }
      anyTest = true;
    } else if (predicate && predicate->GetHostPrefixTest(context, step.Prefix)) {
      step.Kind = TRecordStep::kPrefix;
      // The test can carry a negation of its own; a second one from the factor cancels it.
      step.Prefix.Negated = step.Prefix.Negated != factor->Negated;
      FRecordSteps.push_back(std::move(step));
      anyTest = true;
    } else {
      step.Factor = factor.get();
      step.Unbound = predicate && !predicate->IsBound();
      FRecordSteps.push_back(std::move(step));
    }
  }
  // Without a test the steps would only repeat the term's own loop.
  if (!anyTest) FRecordSteps.clear();
}

// Bounds 3 and 7 narrow to 3 .. 7. Ranges that do not meet, as for x >= 9 AND x <= 4, leave Low
// above High, which no value satisfies. Negated ranges are refused because two excluded ranges
// need not form one.
bool TnxSqlCompiledCondition::MergeIntRange(TRecordStep& into, const TRecordStep& step) {
  // Two ranges of one field (a BETWEEN's two bounds) hold together where
  // they overlap: a NULL leaves both unknown, as it leaves the one.
  if (into.Kind != TRecordStep::kIntRange || step.Kind != TRecordStep::kIntRange ||
      into.Number.Negated || step.Number.Negated || into.Number.Fields != step.Number.Fields ||
      into.Number.FieldIndex != step.Number.FieldIndex ||
      into.Number.Offset != step.Number.Offset)
    return false;
  into.Low = std::max(into.Low, step.Low);
  into.High = std::min(into.High, step.High);
  return true;
}

void TnxSqlCompiledCondition::AsIntRange(TRecordStep& step) {
  int64_t low, high;
  bool outside;
  if (!step.Number.IntRangeOf(low, high, outside)) return;
  step.Kind = TRecordStep::kIntRange;
  step.Low = low;
  step.High = high;
  // A range given as "outside" is a negation too: 5 .. 5 outside means x <> 5, and under NOT the
  // two cancel to x = 5.
  step.Number.Negated = step.Number.Negated != outside;
}

TnxSqlTruth TnxSqlCompiledCondition::EvaluateRecordSteps(const uint8_t* record) {
  // The term's AND in its factors' order, ending at the first FALSE.
  const TnxFieldsDescriptor& fields = *FContext->HostRecordFields();
  TnxSqlTruth result = nxSqlTruthTrue;
  for (const TRecordStep& step : FRecordSteps) {
    TnxSqlTruth truth;
    switch (step.Kind) {
      case TRecordStep::kIntRange:
        // NULL is unknown with or without NOT, so Negated is not consulted.
        if (fields.TestNullFlag(step.Number.FieldIndex, record)) {
          truth = nxSqlTruthUnknown;
        } else {
          // Widened to 64 bits to compare with bounds that may lie beyond the 32-bit range.
          const int64_t v = nxLoadUnaligned<int32_t>(record + step.Number.Offset);
          truth = nxSqlBoolToTruth(v >= step.Low && v <= step.High, step.Number.Negated);
        }
        break;
      case TRecordStep::kNumber: truth = step.Number.Truth(record); break;
      case TRecordStep::kPrefix: truth = step.Prefix.Truth(record); break;
      default:
        truth = step.Factor->GetTruthValue(FContext.get());
        // Only marks the plan as stale, so that the next Evaluate rebuilds it; rebuilding here
        // would clear the vector this loop is walking.
        if (step.Unbound && step.Factor->Predicate->IsBound()) FStepsChanges = UINT64_MAX;
        break;
    }
    if (truth == nxSqlTruthFalse) return nxSqlTruthFalse;
    // The loop goes on after an unknown, because a later FALSE still decides: UNKNOWN AND FALSE is
    // FALSE.
    if (truth == nxSqlTruthUnknown) result = nxSqlTruthUnknown;
  }
  return result;
}

TnxSqlSELECT* TnxSqlCompiledCondition::FilterSelect() const {
  std::vector<TnxSqlSELECT*> selects;
  FRoot->EnumNodes(
      [](void* found, TnxSqlNode* node, void*) {
        auto* primary = dynamic_cast<TnxSqlNonJoinTablePrimary*>(node);
        if (primary && primary->Select())
          static_cast<std::vector<TnxSqlSELECT*>*>(found)->push_back(primary->Select());
      },
      &selects, nullptr, false);
  // With a second SELECT at this level one WHERE clause would not stand for the whole result, so
  // null keeps Evaluate on the root.
  return selects.size() == 1 ? selects[0] : nullptr;
}

// ------------------------------------------------------------------ filter

namespace {

// The fields descriptor whose layout the source reads every field but a
// BLOB from, as that descriptor's GetFieldValue does: a table's fields
// descriptor, and a cursor (through its table's). Nil for any other
// source (a key engine's fields are read from its keys).
TnxFieldsDescriptor* RecordLayout(InxFieldsSource* source) {
  if (auto* fields = dynamic_cast<TnxFieldsDescriptor*>(source)) return fields;
  if (auto* cursor = dynamic_cast<TnxAbstractCursor*>(source)) {
    TnxBaseTableDescriptor* table = cursor->GetTableDescriptor();
    return table ? &table->FieldsDescriptor() : nullptr;
  }
  return nullptr;
}

}  // namespace

TnxSqlFilterStatement::TnxSqlFilterStatement(InxFieldsSource* fieldsSource,
                                             const TnxWideString& expression)
    : TnxBaseSqlFilterStatement(fieldsSource, expression),
      FCursor(fieldsSource ? fieldsSource->GetCursor() : nullptr) {
  FCondition = std::make_unique<TnxSqlCompiledCondition>(expression, FCursor, &ResolveHostField,
                                                         &ReadHostField, this);
  TnxSqlContext& context = FCondition->Context();
  context.IsFilterContext = true;
  // Without a layout no host record is set, so no steps are planned and fields are read through
  // ReadHostField.
  if (TnxFieldsDescriptor* fields = RecordLayout(fieldsSource))
    context.SetHostRecord(fields, &CurrentRecord, this);
  if (!FCondition->Script().CanBeFilter())
    throw Exception(Format("The statement \"%s\" cannot be used as a stand-alone SQL filter "
                           "statement",
                           WideToAnsi(expression)));
  FCondition->Script().PrepareFilter(&context);
}

TnxSqlFilterStatement::~TnxSqlFilterStatement() = default;

// Unknown rejects the record: x > 5 does not select a row whose x is NULL.
bool TnxSqlFilterStatement::Execute() { return FCondition->Evaluate() == nxSqlTruthTrue; }

int32_t TnxSqlFilterStatement::ResolveHostField(void* userData, std::string_view name,
                                                TnxFieldType& fieldType,
                                                const TnxLocaleDescriptor*& locale,
                                                int32_t& size, int32_t& decimals) {
  TnxLocaleDescriptor* fieldLocale = nullptr;
  const int32_t index = static_cast<TnxSqlFilterStatement*>(userData)->ResolveField(
      name, fieldType, size, decimals, fieldLocale);
  // A negative index means the name was not resolved; the caller's locale is then left as it was.
  if (index >= 0) locale = fieldLocale;
  return index;
}

void TnxSqlFilterStatement::ReadHostField(void* userData, int32_t index, Variant& value) {
  static_cast<TnxSqlFilterStatement*>(userData)->GetFieldValue(index, value);
}

// Asked for at each evaluation, so the steps follow the statement's current record instead of a
// kept pointer.
const void* TnxSqlFilterStatement::CurrentRecord(void* userData) {
  return static_cast<TnxSqlFilterStatement*>(userData)->Record();
}

}  // namespace nx
