/*
 * Brings the SQL engine into service at engine start-up and takes it out again at shutdown. One
 * table of node-class pointers drives both directions: start-up walks it forwards, while shutdown
 * and a start-up that fails walk it backwards. Once the node classes are in, start-up adds the SQL
 * functions, the engine's component class and a series of installed classes, tables and test hooks
 * that other code calls through. The two routines mirror each other, so a step added to one needs
 * its counterpart in the other. Neither is called from here: they are handed as a pair to the
 * engine's list of start-up steps.
 */
#include "nxsqlRegistration.h"

#include "nxEngineStartup.h"
#include "nxdbRegistration.h"
#include "nxsqlAggregate.h"
#include "nxsqlAlterTable.h"
#include "nxsqlAssertion.h"
#include "nxsqlBlock.h"
#include "nxsqlBuiltinFunc.h"
#include "nxsqlColumns.h"
#include "nxsqlCondExp.h"
#include "nxsqlCP.h"
#include "nxsqlCreateIndex.h"
#include "nxsqlCreateTable.h"
#include "nxsqlTableProxy.h"
#include "nxsqlCPContains.h"
#include "nxsqlCPIn.h"
#include "nxsqlCPLike.h"
#include "nxsqlCheckStatement.h"
#include "nxsqlDicTables.h"
#include "nxsqlDropStatements.h"
#include "nxsqlEngine.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlFilterStatement.h"
#include "nxsqlInsert.h"
#include "nxsqlIfStatement.h"
#include "nxsqlLiterals.h"
#include "nxsqlJoinTableExp.h"
#include "nxsqlRecordCopier.h"
#include "nxsqlNodeStream.h"
#include "nxsqlOrderItems.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlParser.h"
#include "nxsqlSelect.h"
#include "nxsqlSetPasswords.h"
#include "nxsqlSimpleFunc.h"
#include "nxsqlsfCast.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableExp.h"
#include "nxsqlTransaction.h"
#include "nxsqlTry.h"
#include "nxsqlTableRef.h"
#include "nxsqlPSMStatements.h"
#include "nxsqlUpdateDelete.h"
#include "nxsqlValues.h"
#include "nxsqlViews.h"
#include "nxsqlTriggers.h"
#include "nxsrServerRegistration.h"

namespace nx {

namespace {

// The node classes of the stream, in registration order; each unit of the
// folder adds its own.
const TnxSqlNode::TClass* const* NodeClasses(size_t& count) {
  // Static, so the table outlives the call and registration and removal work from the same
  // pointers. A node class added to this list is both registered and unregistered with no other
  // change here.
  static const TnxSqlNode::TClass* const kClasses[] = {
      &nxClassOf<TnxSqlNodeList>(),
      &nxClassOf<TnxSqlColumn>(),
      &nxClassOf<TnxSqlInsertItem>(),
      &nxClassOf<TnxSqlSetPasswords>(),
      &nxClassOf<TnxSqlCompareFlags>(),
      &nxClassOf<TnxSqlBooleanLiteral>(),
      &nxClassOf<TnxSqlBlobLiteral>(),
      &nxClassOf<TnxSqlDateLiteral>(),
      &nxClassOf<TnxSqlTimeLiteral>(),
      &nxClassOf<TnxSqlTimestampLiteral>(),
      &nxClassOf<TnxSqlGuidLiteral>(),
      &nxClassOf<TnxSqlIntegerLiteral>(),
      &nxClassOf<TnxSqlFloatLiteral>(),
      &nxClassOf<TnxSqlIntervalLiteral>(),
      &nxClassOf<TnxSqlNullLiteral>(),
      &nxClassOf<TnxSqlStringLiteral>(),
      &nxClassOf<TnxSqlUnicodeLiteral>(),
      &nxClassOf<TnxSqlStatementBlock>(),
      &nxClassOf<TnxSqlBlock>(),
      &nxClassOf<TnxSqlSimpleExpression>(),
      &nxClassOf<TnxSqlSimpleExpressionList>(),
      &nxClassOf<TnxSqlTerm>(),
      &nxClassOf<TnxSqlFacLit>(),
      &nxClassOf<TnxSqlFacParm>(),
      &nxClassOf<TnxSqlFieldRef>(),
      &nxClassOf<TnxSqlFacColumn>(),
      &nxClassOf<TnxSqlSimpleWhenClause>(),
      &nxClassOf<TnxSqlSimpleWhenClauseList>(),
      &nxClassOf<TnxSqlsfCase>(),
      &nxClassOf<TnxSqlsfCoalesce>(),
      &nxClassOf<TnxSqlsfNullIf>(),
      &nxClassOf<TnxSqlsfPosition>(),
      &nxClassOf<TnxSqlsfSubString>(),
      &nxClassOf<TnxSqlsfTrim>(),
      &nxClassOf<TnxSqlsfExtract>(),
      &nxClassOf<TnxSqlsfSystemRow>(),
      &nxClassOf<TnxSqlFacFunc>(),
      &nxClassOf<TnxSqlsfCast>(),
      &nxClassOf<TnxSqlsfCharLen>(),
      &nxClassOf<TnxSqlsfOctetLen>(),
      &nxClassOf<TnxSqlBeginTransaction>(),
      &nxClassOf<TnxSqlCommitTransaction>(),
      &nxClassOf<TnxSqlRollbackTransaction>(),
      &nxClassOf<TnxSqlOrderColumn>(),
      &nxClassOf<TnxSqlOrderItem>(),
      &nxClassOf<TnxSqlOrderList>(),
      &nxClassOf<TnxSqlGroupColumn>(),
      &nxClassOf<TnxSqlGroupColumnList>(),
      &nxClassOf<TnxSqlCondExp>(),
      &nxClassOf<TnxSqlCondTerm>(),
      &nxClassOf<TnxSqlCondFactor>(),
      &nxClassOf<TnxSqlFacCond>(),
      &nxClassOf<TnxSqlCPSimple>(),
      &nxClassOf<TnxSqlAllOrAnyClause>(),
      &nxClassOf<TnxSqlCPBetween>(),
      &nxClassOf<TnxSqlCPIs>(),
      &nxClassOf<TnxSqlCPExists>(),
      &nxClassOf<TnxSqlCPUnique>(),
      &nxClassOf<TnxSqlCPMatch>(),
      &nxClassOf<TnxSqlAggregate>(),
      &nxClassOf<TnxSqlFacAgg>(),
      &nxClassOf<TnxSqlWhenClause>(),
      &nxClassOf<TnxSqlWhenClauseList>(),
      &nxClassOf<TnxSqlCPLike>(),
      &nxClassOf<TnxSqlInSimple>(),
      &nxClassOf<TnxSqlInSub>(),
      &nxClassOf<TnxSqlCPIn>(),
      &nxClassOf<TnxSqlFullTextSearchFactor>(),
      &nxClassOf<TnxSqlFullTextSearchTerm>(),
      &nxClassOf<TnxSqlCPContains>(),
      &nxClassOf<TnxSqlSELECT>(),
      &nxClassOf<TnxSqlSelection>(),
      &nxClassOf<TnxSqlSelectionList>(),
      &nxClassOf<TnxSqlTableRef>(),
      &nxClassOf<TnxSqlTableRefList>(),
      &nxClassOf<TnxSqlUsingItem>(),
      &nxClassOf<TnxSqlUsingList>(),
      &nxClassOf<TnxSqlJoinTableExp>(),
      &nxClassOf<TnxSqlNonJoinTablePrimary>(),
      &nxClassOf<TnxSqlNonJoinTableTerm>(),
      &nxClassOf<TnxSqlNonJoinTableExp>(),
      &nxClassOf<TnxSqlTableExp>(),
      &nxClassOf<TnxSqlValueItem>(),
      &nxClassOf<TnxSqlValueList>(),
      &nxClassOf<TnxSqlValueListList>(),
      &nxClassOf<TnxSqlINSERT>(),
      &nxClassOf<TnxSqlUpdateItem>(),
      &nxClassOf<TnxSqlUpdateList>(),
      &nxClassOf<TnxSqlUPDATE>(),
      &nxClassOf<TnxSqlDELETE>(),
      &nxClassOf<TnxSqlIfStatement>(),
      &nxClassOf<TnxSqlElseIfBlock>(),
      &nxClassOf<TnxSqlFacSub>(),
      &nxClassOf<TnxSqlTableElement>(),
      &nxClassOf<TnxSqlCloneName>(),
      &nxClassOf<TnxSqlTableConstraint>(),
      &nxClassOf<TnxSqlCREATETABLE>(),
      &nxClassOf<TnxSqlAssertion>(),
      &nxClassOf<TnxSqlCatchBlock>(),
      &nxClassOf<TnxSqlTHROW>(),
      &nxClassOf<TnxSqlTRY>(),
      &nxClassOf<TnxSqlDECLAREStatement>(),
      &nxClassOf<TnxSqlSETStatement>(),
      &nxClassOf<TnxSqlWHILE>(),
      &nxClassOf<TnxSqlREPEAT>(),
      &nxClassOf<TnxSqlBreakStatement>(),
      &nxClassOf<TnxSqlContinueStatement>(),
      &nxClassOf<TnxSqlLogStatement>(),
      &nxClassOf<TnxSqlRETURN>(),
      &nxClassOf<TnxSqlALTERTABLE>(),
      &nxClassOf<TnxSqlDROPTABLE>(),
      &nxClassOf<TnxSqlDROPINDEX>(),
      &nxClassOf<TnxSqlIndexElement>(),
      &nxClassOf<TnxSqlCREATEINDEX>(),
      &nxClassOf<TnxSqlCREATEFUNC>(),
      &nxClassOf<TnxSqlCREATEPROC>(),
      &nxClassOf<TnxSqlDROPROUTINE>(),
      &nxClassOf<TnxSqlCREATEVIEW>(),
      &nxClassOf<TnxSqlDROPVIEW>(),
      &nxClassOf<TnxSqlCREATETRIGGER>(),
      &nxClassOf<TnxSqlDROPTRIGGER>(),
      &nxClassOf<TnxSqlExecStatement>(),
  };
  // Taken from the array itself, so the count cannot drift from the list when an entry is added or
  // removed.
  count = std::size(kClasses);
  return kClasses;
}

}  // namespace

// Works in two layers of rollback: the outer handler takes back node classes, the inner one the
// SQL functions. Both rethrow, so the caller still sees the original exception.
void nxRegisterSql() {
  size_t count = 0;
  const TnxSqlNode::TClass* const* classes = NodeClasses(count);
  // Declared outside the try block because the handler reads it to learn how far the loop came.
  size_t done = 0;
  try {
    // The counter moves on only after a registration has returned, so it equals the number of
    // classes that are in. If the fifth class throws, done is 4 and the handler removes entries 3,
    // 2, 1 and 0, leaving alone the one that failed.
    for (; done < count; ++done) nxSqlRegisterNodeClass(*classes[done]);
    nxRegisterSqlFunctions();
    // The functions are registered by now, but the outer handler knows only about node classes. A
    // failure to register the engine class therefore has to take the functions back here.
    try {
      TnxRegisterableComponent::RegisterClass<TnxSqlEngine>();
    } catch (...) {
      nxUnregisterSqlFunctions();
      // Passes on to the outer handler, which by then finds done equal to count and removes the
      // whole table.
      throw;
    }
    nxSqlInstallPSMDictionary();
    // Each slot keeps a class another owner put there first.
    nxSqlInstallSqlConditionGrammar();
    nxInstallSqlFilterStatementClass(nxSqlFilterStatementClassOf<TnxSqlFilterStatement>());
    nxInstallSqlCheckStatementClass(nxSqlCheckStatementClassOf<TnxSqlCheckStatement>());
    nxSqlInstallSystemTables();
    // Stored as a plain function pointer; shutdown puts null back in its place.
    nxSqlSetJoinVirtualTableTest(&nxSqlJoinReadsSystemTable);
    nxSqlInstallTableReferenceTests();
  } catch (...) {
    while (done > 0) nxSqlUnregisterNodeClass(*classes[--done]);
    throw;
  }
}

// Undoes the start-up steps from the last to the first, except that the functions go before the
// engine class although they were also registered before it. Being noexcept, it ends the process
// if an exception escapes one of these calls.
void nxUnregisterSql() noexcept {
  // Filled with the table's size, then used as the countdown of the last loop, so the class
  // registered last is removed first.
  size_t count = 0;
  const TnxSqlNode::TClass* const* classes = NodeClasses(count);
  nxSqlRemoveTableReferenceTests();
  nxSqlSetJoinVirtualTableTest(nullptr);
  nxSqlRemoveSystemTables();
  // Names the class being withdrawn, as installation did, because the slot may hold one that
  // another owner put there first.
  nxUninstallSqlCheckStatementClass(nxSqlCheckStatementClassOf<TnxSqlCheckStatement>());
  nxUninstallSqlFilterStatementClass(nxSqlFilterStatementClassOf<TnxSqlFilterStatement>());
  nxSqlRemoveSqlConditionGrammar();
  nxSqlRemovePSMDictionary();
  nxUnregisterSqlFunctions();
  TnxRegisterableComponent::UnregisterClass<TnxSqlEngine>();
  while (count > 0) nxSqlUnregisterNodeClass(*classes[--count]);
}

// Adds the server's and the datasets' steps itself, ahead of its own, so a caller needs only this
// one call to get all three in the right order. Nothing is registered yet at this point; the step
// merely records the two functions.
void nxAddSqlStartupSteps() {
  nxAddServerStartupSteps();
  nxAddDatasetStartupSteps();
  nxAddEngineStartupStep(nxslSql, "sql", nxRegisterSql, nxUnregisterSql);
}

}  // namespace nx
