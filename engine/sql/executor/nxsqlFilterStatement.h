// The SQL engine's statements for the dictionary's SQL filters and CHECK
// conditions: the condition is compiled once as the WHERE clause of
// "SELECT * FROM x WHERE <condition>;" and only that clause is evaluated,
// record by record, with the record's fields as host fields. The table x
// is never opened; the wrapped script is never bound, prepared or run.
//
// A statement object belongs to the one cursor or validation that made it
// and is used on that cursor's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nxsdFilterEngineSQL.h"
#include "nxsqlContext.h"
#include "nxsqlNode.h"
#include "nxsqlValues.h"

namespace nx {

class TnxSqlCondExp;
class TnxSqlCondFactor;
class TnxSqlSELECT;

// The compiled condition and the context it is evaluated in.
class TnxSqlCompiledCondition {
public:
  // Raises the token and syntax messages of nxSqlParseCondition. When
  // Cursor is a server cursor the script gets its database's proxy, so a
  // sub-query can open tables; the context's default locale is then the
  // session's. The context reads host fields through Resolver and Reader
  // with UserData.
  TnxSqlCompiledCondition(const TnxWideString& condition, TnxObject* cursor,
                          TnxSqlHostFieldResolver resolver, TnxSqlHostFieldReader reader,
                          void* userData);
  ~TnxSqlCompiledCondition();
  TnxSqlCompiledCondition(const TnxSqlCompiledCondition&) = delete;
  TnxSqlCompiledCondition& operator=(const TnxSqlCompiledCondition&) = delete;

  TnxSqlRootNode& Script() const noexcept { return *FRoot; }
  TnxSqlContext& Context() const noexcept { return *FContext; }
  const std::u16string& WrappedText() const noexcept { return FWrappedText; }
  // The truth of the WHERE clause for the current host record.
  TnxSqlTruth Evaluate();
  // The wrapping statement's one SELECT, found once the first evaluation
  // has bound it (its sub-queries not entered); nil before and when there
  // is not exactly one.
  TnxSqlSELECT* FilterSelect() const;

private:
  // One step of the WHERE clause's single AND-term: a factor asked for its
  // truth, or (Factor nil) a test of the host record's bytes.
  struct TRecordStep {
    enum TKind : uint8_t { kFactor, kIntRange, kNumber, kPrefix };
    TKind Kind = kFactor;
    TnxSqlCondFactor* Factor = nullptr;
    // The factor's predicate was not bound yet: once it has answered, the
    // steps are made again.
    bool Unbound = false;
    // kIntRange: Number's 32-bit integer field lies in Low .. High (NOT
    // when Number.Negated); kNumber: Number's own test.
    int64_t Low = 0;
    int64_t High = 0;
    TnxSqlStoredNumberTest Number;
    TnxSqlStoredPrefixTest Prefix;
  };
  // A number test of a 32-bit integer field against an integer as a range.
  static void AsIntRange(TRecordStep& step);
  // Narrows Into to its overlap with Step when both are ranges of one
  // field without NOT; false, Into unchanged, otherwise.
  static bool MergeIntRange(TRecordStep& into, const TRecordStep& step);
  // The steps, when at least one factor compares a host field with
  // constants or matches it with a prefix; none otherwise. Made again
  // after any condition changed.
  void PlanRecordSteps();
  TnxSqlTruth EvaluateRecordSteps(const uint8_t* record);

  std::u16string FWrappedText;
  // The tree points into the list: the list goes last.
  std::unique_ptr<TTokenList> FTokenList;
  std::unique_ptr<TnxSqlNode> FScript;
  TnxSqlRootNode* FRoot = nullptr;
  std::unique_ptr<TnxSqlContext> FContext;
  // After the first truth the WHERE clause is evaluated without the
  // statement layers that only hand it on.
  TnxSqlCondExp* FWhere = nullptr;
  bool FWhereTried = false;
  std::vector<TRecordStep> FRecordSteps;
  std::vector<TnxSqlStoredNumberTest> FTestScratch;
  // The count of condition changes the steps were made at.
  uint64_t FStepsChanges = UINT64_MAX;
};

class TnxSqlFilterStatement : public TnxBaseSqlFilterStatement {
public:
  // Raises the compile messages, and "The statement \"%s\" cannot be used
  // as a stand-alone SQL filter statement" for a condition that cannot
  // filter (CONTAINS).
  TnxSqlFilterStatement(InxFieldsSource* fieldsSource, const TnxWideString& expression);
  ~TnxSqlFilterStatement() override;

  // True only for a condition that is true; its exceptions propagate.
  bool Execute() override;

  // The object behind the fields source; nothing when there is none.
  TnxObject* Cursor() const noexcept { return FCursor; }
  const TnxSqlCompiledCondition& Condition() const noexcept { return *FCondition; }

private:
  static int32_t ResolveHostField(void* userData, std::string_view name, TnxFieldType& fieldType,
                                  const TnxLocaleDescriptor*& locale, int32_t& size,
                                  int32_t& decimals);
  static void ReadHostField(void* userData, int32_t index, Variant& value);
  static const void* CurrentRecord(void* userData);

  TnxObject* FCursor;
  std::unique_ptr<TnxSqlCompiledCondition> FCondition;
};

}  // namespace nx
