/*
 * Inserts rows from DEFAULT VALUES, a query or VALUES lists, and holds the rule that says which
 * value types may go into which column types. DoPrepare opens the target table and binds each
 * target column to one of its fields; Execute prepares if needed, brackets the run in a statement
 * transaction and fills the record buffer once for each row. A VALUES statement with a single row
 * also keeps a step for each value, remembering passed checks and where the value can be read
 * directly. Column bindings and steps point into the open table, so DoUnprepare discards them
 * together with it.
 */
#include "nxsqlInsert.h"

#include <array>
#include <mutex>
#include <utility>

#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllWideString.h"
#include "nxsdServerEngine.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsqlBlock.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFac.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlFieldRef.h"
#include "nxsqlNodeStream.h"
#include "nxsqlOrderItems.h"
#include "nxsqlSelect.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

using sqlnode_helpers::Wide;

// Types of one class may be assigned to each other under the strict rule. Own is not a class in
// that sense: it gathers the types that match nothing but themselves.
enum class TTypeClass { Numeric, Binary, Character, Own };

TTypeClass TypeClassOf(TnxFieldType type) {
  switch (type) {
    case nxtBlob:
    case nxtBlobGraphic:
    case nxtByteArray: return TTypeClass::Binary;
    case nxtChar:
    case nxtWideChar:
    case nxtBlobMemo:
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
    case nxtBlobWideMemo: return TTypeClass::Character;
    case nxtRecRev:
    case nxtBCD:
    case nxtFmtBCD: return TTypeClass::Numeric;
    default:
      // This range test relies on the order of the field types: those from nxtByte to nxtCurrency
      // are numeric. The numeric types outside that range are listed above, and whatever is left
      // over is Own.
      return type >= nxtByte && type <= nxtCurrency ? TTypeClass::Numeric : TTypeClass::Own;
  }
}

// Indexed directly by the field type, so the entries must stay in the order of the enumeration. A
// type inserted in the wrong place would shift the names in every later type's message.
constexpr std::array<const char*, nxFieldTypeCount> kAssignmentTypeNames = {
    "BOOLEAN",   "SINGLECHAR",       "NSINGLECHAR", "BYTE",
    "WORD",      "DWORD",            "SHORTINT",    "SMALLINT",
    "INTEGER",   "BIGINT",           "AUTOINC",     "FLOAT",
    "DOUBLE PRECISION", "EXTENDED",  "MONEY",       "DATE",
    "TIME",      "TIMESTAMP",        "",            "BINARY LARGE OBJECT",
    "CHARACTER LARGE OBJECT", "IMAGE", "BYTEARRAY", "SHORTSTRING",
    "CHARACTER", "NATIONAL CHARACTER", "RECREV",    "GUID",
    "DECIMAL",   "NATIONAL CHARACTER LARGE OBJECT", "DECIMAL"};

}  // namespace

// ------------------------------------------------- statement transaction

TnxResult TnxSqlStatementTransaction::Start(TnxSqlTableProxy& target) {
  // Without an explicit transaction the statement starts one of its own and must also end it.
  // Otherwise it works inside the user's and only locks the target.
  FOwn = !FProxy.InExplicitTransaction();
  if (FOwn) {
    TnxSqlTableProxy* const tables[] = {&target};
    if (const TnxResult code = FProxy.StartTransaction(tables, true, true)) return code;
  } else if (const TnxResult code = LockTargetForWrite(target)) {
    return code;
  }
  // Set only after the start or the lock has succeeded, so Commit and Fail do nothing after a
  // failed Start.
  FActive = true;
  return 0;
}

// Inside the user's transaction the target is locked for writing before a
// row is read: read under a shared lock and upgraded at the first write,
// two writers of one table would each hold what the other's upgrade waits
// for. The second writer now waits for the first one's commit instead.
TnxResult TnxSqlStatementTransaction::LockTargetForWrite(TnxSqlTableProxy& target) {
  TnxServerTransContextOwnedTransaction* transaction = FProxy.TransContext().Transaction();
  // A snapshot writes nothing; its refusal comes with the first write.
  if (!transaction || transaction->IsSnapshot()) return 0;
  TnxServerTableCursor* cursor = target.TableCursor();
  return cursor ? cursor->LockTableExclusive() : 0;
}

void TnxSqlStatementTransaction::Commit() {
  if (!FActive) return;
  // Rows written in the user's transaction are left for the user to commit. If this call throws,
  // FActive is still set and a later Fail can roll back.
  if (FOwn) FProxy.CommitTransaction();
  FActive = false;
}

void TnxSqlStatementTransaction::Fail() noexcept {
  if (!FActive) return;
  // Cleared before the rollback, so a second call has no effect.
  FActive = false;
  if (!FOwn) {
    // A failed statement takes the user's whole transaction with it: the explicit flag is cleared
    // and everything done so far is rolled back. If that transaction has already ended, nothing is
    // left to undo.
    if (!FProxy.InExplicitTransaction()) return;
    FProxy.SetInExplicitTransaction(false);
  }
  try {
    // Errors from the rollback are swallowed because the function is noexcept, and letting one out
    // would end the program.
    FProxy.RollbackTransaction();
  } catch (...) {
  }
}

// ------------------------------------------------------ assignment rule

std::string nxSqlAssignmentTypeName(TnxFieldType type, int32_t decimals) {
  // The range test guards the table lookup below. The decimals then separate the varying forms:
  // nxtNullString with 0 decimals is "CHARACTER VARYING", with any other number "CHARACTER".
  if (type > nxtLastFieldType) return std::string();
  if (decimals == 0 && type == nxtNullString) return "CHARACTER VARYING";
  if (decimals == 0 && type == nxtWideString) return "NATIONAL CHARACTER VARYING";
  return kAssignmentTypeNames[type];
}

bool nxSqlAssignmentCompatible(TnxFieldType source, TnxFieldType target, bool nonStrict) {
  const TTypeClass sourceClass = TypeClassOf(source);
  // The strict rule takes equal types or a shared class. nxtBCD into nxtFmtBCD passes, as both are
  // Numeric; nxtDate into nxtDateTime fails, as both are Own, which the extra test keeps from
  // counting as a match.
  if (!nonStrict)
    return source == target || (sourceClass != TTypeClass::Own && sourceClass == TypeClassOf(target));
  // The loose rule restricts just two kinds of source: binary values need a character or blob-like
  // target, and memos need a character one. Any other pair is let through here, and a value that
  // does not fit is left for the store to deal with.
  if (sourceClass == TTypeClass::Binary)
    return target == nxtChar || target == nxtWideChar ||
           (target >= nxtBlob && target <= nxtWideString);
  if (source == nxtBlobMemo || source == nxtBlobWideMemo)
    return TypeClassOf(target) == TTypeClass::Character;
  return true;
}

namespace {

// The check of nxSqlCheckAssignment; Read answers a lone parameter's value
// when the check needs it.
template <class TRead>
void CheckAssignment(TnxSqlContext* context, TnxSqlSimpleExpression& expression,
                     TnxSqlFieldProxy& target, bool nonStrict, TRead&& read) {
  const TnxFieldType source = expression.GetFieldType(context);
  const TnxFieldType targetType = target.FieldType();
  // A parameter on its own gets three exceptions before the general rule: a timestamp may go into
  // a date or time column, text may go into a GUID column, and a null or empty value may go
  // anywhere. The first two need only types, so the value is read last.
  if (expression.IsSingleParameter()) {
    if (source == nxtDateTime &&
        (targetType == nxtDate || targetType == nxtTime || targetType == nxtDateTime))
      return;
    if (targetType == nxtGuid && TypeClassOf(source) == TTypeClass::Character) return;
    const Variant& value = read();
    if (value.IsNull() || value.IsEmpty()) return;
  }
  if (nxSqlAssignmentCompatible(source, targetType, nonStrict)) return;
  throw Exception(Format(
      "Type mismatch: The source value type (%s) and the target site type (column: %s, [%s]) "
      "are not assignment compatible",
      nxSqlAssignmentTypeName(source, expression.GetDecimals(context)), target.GetName(),
      nxSqlAssignmentTypeName(targetType, target.GetDecimals())));
}

// The factor of a VALUES item that is a parameter alone; nil for any
// other item.
const TnxSqlFacParm* LoneParameterFactor(TnxSqlSimpleExpression& expression) {
  if (expression.TermCount() != 1) return nullptr;
  const TnxSqlFac* const factor = expression.GetTerm(0)->Single();
  // A signed factor is refused because its value has to be computed: for "-:p" the raw parameter
  // value would lose the minus.
  if (!factor || !factor->IsParameter() || factor->Signed) return nullptr;
  return static_cast<const TnxSqlFacParm*>(factor);
}

// The value set for a VALUES item that is a parameter alone, read where
// the script keeps it instead of copied out through the expression's
// layers; nil for any other item and while no value is set (the
// expression's own read raises then).
const Variant* LoneParameterValue(TnxSqlSimpleExpression& expression) {
  const TnxSqlFacParm* const factor = LoneParameterFactor(expression);
  const TnxSqlRootNode* const root = factor ? factor->Root() : nullptr;
  return root ? root->GetParamValue(factor->Index()) : nullptr;
}

}  // namespace

void nxSqlCheckAssignment(TnxSqlContext* context, TnxSqlSimpleExpression& expression,
                          TnxSqlFieldProxy& target, bool nonStrict) {
  // A scratch value, filled only if the check asks for it; the caller learns nothing but whether
  // the check raised.
  Variant value;
  CheckAssignment(context, expression, target, nonStrict, [&]() -> const Variant& {
    expression.GetValue(context, value);
    return value;
  });
}

namespace {

// The expression's value into Value after Check, which is handed the read
// for a check that needs the value: the expression is read once.
template <class TCheck>
void CheckedValue(TnxSqlContext* context, TnxSqlSimpleExpression& expression, Variant& value,
                  TCheck&& check) {
  // Tells whether the check already filled value. An INTEGER literal is judged by type alone, so
  // the read happens after the check; a lone parameter may be read during it, and evaluating it
  // again would be wasted work.
  bool read = false;
  check([&]() -> const Variant& {
    expression.GetValue(context, value);
    read = true;
    return value;
  });
  if (!read) expression.GetValue(context, value);
}

}  // namespace

// Check and read in one: value is filled only if the assignment is allowed, or was read for the
// check that then raised.
void nxSqlAssignedValue(TnxSqlContext* context, TnxSqlSimpleExpression& expression,
                        TnxSqlFieldProxy& target, bool nonStrict, Variant& value) {
  CheckedValue(context, expression, value, [&](auto&& read) {
    CheckAssignment(context, expression, target, nonStrict, read);
  });
}

// ----------------------------------------------------------------- INSERT

TnxSqlINSERT::~TnxSqlINSERT() {
  BeginDestruction();
  // Done while the query and the value rows still exist, because unpreparing resets both of them.
  if (FPrepared) Unprepare();
  // The rows and the query before the column names, as they were made.
  FValueRows.reset();
  FQuery.reset();
  FColumnNames.reset();
}

TnxSqlNodeList* TnxSqlINSERT::SetColumnNames(std::unique_ptr<TnxSqlNodeList> list) {
  return nxSqlAdoptNode(FColumnNames, std::move(list), this);
}

TnxSqlTableExp* TnxSqlINSERT::SetQuery(std::unique_ptr<TnxSqlTableExp> query) {
  return nxSqlAdoptNode(FQuery, std::move(query), this);
}

TnxSqlValueListList* TnxSqlINSERT::SetValueRows(std::unique_ptr<TnxSqlValueListList> rows) {
  return nxSqlAdoptNode(FValueRows, std::move(rows), this);
}

// Copies just the parsed parts, cloned under this node. The open table, the column bindings and
// the value steps belong to one prepared statement and are not taken over.
void TnxSqlINSERT::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlINSERT>(source);
  FDefaultValues = other.FDefaultValues;
  SetTableName(other.GetTableName());
  SetDatabaseName(other.GetDatabaseName());
  FColumnNames = nxSqlCloneNode(other.FColumnNames.get(), this);
  FQuery = nxSqlCloneNode(other.FQuery.get(), this);
  FValueRows = nxSqlCloneNode(other.FValueRows.get(), this);
}

bool TnxSqlINSERT::Equals(const TnxSqlNode* other) const {
  const auto* node = OtherAs<TnxSqlINSERT>(other);
  return node && node->FDefaultValues == FDefaultValues &&
         nxSqlSameName(node->GetTableName(), GetTableName()) &&
         nxSqlSameName(node->GetDatabaseName(), GetDatabaseName()) &&
         NodesEqual(FColumnNames.get(), node->FColumnNames.get()) &&
         NodesEqual(FQuery.get(), node->FQuery.get()) &&
         NodesEqual(FValueRows.get(), node->FValueRows.get());
}

void TnxSqlINSERT::LoadFromStream(TnxSqlPSMReader& reader) {
  FColumnNames.reset();
  FQuery.reset();
  FValueRows.reset();
  // Streams before version 2 begin with the table name, so the database name is left empty for
  // them instead of being read out of the wrong field.
  SetDatabaseName(reader.StreamVersion() >= 2 ? reader.ReadString() : std::string());
  SetTableName(reader.ReadString());
  FDefaultValues = reader.ReadBoolean();
  // Nothing follows the flag for DEFAULT VALUES, and SaveToStream stops at the same point. The
  // three parts were reset at the top, so none survives from an earlier load.
  if (FDefaultValues) return;
  if (reader.ReadBoolean()) FColumnNames = reader.ReadNodeOf<TnxSqlNodeList>(this);
  FQuery = reader.ReadOptionalNodeOf<TnxSqlTableExp>(this);
  FValueRows = reader.ReadOptionalNodeOf<TnxSqlValueListList>(this);
}

void TnxSqlINSERT::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(GetDatabaseName());
  writer.WriteString(GetTableName());
  writer.WriteBoolean(FDefaultValues);
  if (FDefaultValues) return;
  writer.WriteBoolean(FColumnNames != nullptr);
  if (FColumnNames) writer.WriteNode(*FColumnNames);
  writer.WriteOptionalNode(FQuery.get());
  writer.WriteOptionalNode(FValueRows.get());
}

std::u16string TnxSqlINSERT::GetSqlText() const {
  std::u16string text = u"INSERT INTO ";
  const std::string database = GetDatabaseName();
  if (!database.empty()) text += Wide(database) + u".";
  text += Wide(GetTableName()) + u" ";
  if (FDefaultValues) return text + u"DEFAULT VALUES ";
  if (FColumnNames) text += u"(" + FColumnNames->GetSqlText() + u") ";
  if (FValueRows) text += FValueRows->GetSqlText();
  if (FQuery) text += FQuery->GetSqlText();
  return text;
}

void TnxSqlINSERT::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                             bool enterQueries) {
  callback(userData, this, data);
  if (FColumnNames) FColumnNames->EnumNodes(callback, userData, data, enterQueries);
  if (FQuery) FQuery->EnumNodes(callback, userData, data, enterQueries);
  if (FValueRows) FValueRows->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlINSERT::Prepare(bool initial, TnxSqlContext* context) {
  // The initial pass opens nothing; the table is bound on a later pass, or by Execute when that
  // has not happened.
  if (initial) return;
  TnxSqlUseBracket bracket(*this);
  DoPrepare(context);
}

// Runs inside the use bracket that Prepare or Execute has opened. It starts by undoing any earlier
// preparation, including one that broke off halfway, so it can be called again after an error.
void TnxSqlINSERT::DoPrepare(TnxSqlContext*) {
  DoUnprepare();
  TnxSqlDatabaseProxy* const database = DatabaseProxy();
  TnxSqlTableProxy* const opened =
      database ? database->OpenTable(this, GetDatabaseName(), "", false, 1, "", GetTableName())
               : nullptr;
  if (!opened) {
    // The token lets the message point at the name in the SQL text; a node without one can only
    // give the name. A missing database proxy ends up here too.
    if (TableToken()) RaiseCannotOpenTableAt(TableToken());
    RaiseCannotOpenTable(GetTableName());
  }
  FTable.reset(opened);
  // Rows written into a computed table would be lost while reported.
  if (opened->IsVirtualTable() || opened->ValuesReadOnly()) {
    // Closed before raising, so the refused table is not kept open by this statement.
    FTable.reset();
    throw EnxSqlTableProxyException::CreateByCode(DBIERR_TABLEREADONLY);
  }
  SetTargetTableProxy(opened);
  // Lets the table ask this statement to let go of it. The handler receives this pointer back as
  // its data, so it has to be removed before the table or the statement goes.
  opened->SetCloseRequestHandler(&CloseRequested, this);
  Columns().Clear();
  if (FColumnNames) {
    for (int32_t i = 0; i < FColumnNames->GetCount(); ++i)
      if (auto* item = dynamic_cast<TnxSqlColumnDefiner*>(FColumnNames->GetItem(i)))
        item->DefineColumn();
    // Each listed name must be a field of the table. The fields follow the order of the list, not
    // of the table, so value i always belongs to column i.
    for (int32_t i = 0; i < Columns().GetCount(); ++i) {
      TnxColumn& column = Columns().GetItem(i);
      TnxSqlFieldProxy* const field = opened->FindField(column.GetName());
      if (!field) {
        if (column.HasToken()) RaiseUnknownColumnAt(column.NameToken());
        RaiseUnknownQualifiedColumn(GetTableName(), column.GetName());
      }
      column.SetFieldProxy(field);
    }
  } else {
    // Without a column list every field is a target, in table order. That is why InsertValues then
    // insists on a value for each of them.
    for (int32_t i = 0; i < opened->GetFieldCount(); ++i) {
      TnxSqlFieldProxy& field = opened->GetField(i);
      Columns().Add(field.GetName(), nullptr).SetFieldProxy(&field);
    }
  }
  FPrepared = true;
}

TnxResult TnxSqlINSERT::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                                int32_t&, int32_t& rowsAffected) {
  TnxSqlUseBracket bracket(*this);
  rowsAffected = 0;
  live = false;
  // A cursor from an earlier run is freed and the caller's pointer set to null in one step, since
  // an INSERT returns no rows.
  nxFreeServerObject(std::exchange(cursor, nullptr));
  if (!FPrepared) DoPrepare(context);
  TnxSqlStatementTransaction transaction(*DatabaseProxy());
  if (const TnxResult code = transaction.Start(*TargetTableProxy())) return code;
  int32_t rows = 0;
  TnxResult code = 0;
  if (FDefaultValues)
    code = InsertDefaultValues(rows);
  else if (FQuery)
    code = InsertQueryRows(context, rows);
  else if (FValueRows)
    code = InsertValues(context, rows);
  // rowsAffected is assigned only after the commit, so a failed statement reports 0 however many
  // rows went in before the error.
  if (code != 0) {
    transaction.Fail();
    return code;
  }
  transaction.Commit();
  rowsAffected = rows;
  return 0;
}

TnxResult TnxSqlINSERT::InsertDefaultValues(int32_t& rows) {
  TnxSqlTableProxy& table = *TargetTableProxy();
  table.InitRecordBuffer();
  table.ApplyInsertDefaults();
  const TnxResult code = table.InsertRecord(true);
  if (code == 0) rows = 1;
  return code;
}

// Makes one step for each value and binds it to the field of the same position. The row may not
// have more values than there are target columns, which InsertValues checks beforehand.
void TnxSqlINSERT::MakeValueSteps(TnxSqlValueList& row) {
  FValueSteps.assign(size_t(row.GetCount()), TValueStep());
  for (int32_t i = 0; i < row.GetCount(); ++i) {
    TValueStep& step = FValueSteps[size_t(i)];
    step.Field = Columns().GetItem(i).FieldProxy();
    TnxSqlSimpleExpression* const expression = row.Item(i)->Expression.get();
    const TnxSqlFacParm* const factor = expression ? LoneParameterFactor(*expression) : nullptr;
    const TnxSqlRootNode* const root = factor ? factor->Root() : nullptr;
    // As the root's GetParamValue finds it.
    step.Script = root ? root->GetOwnerBlock() : nullptr;
    // -1 goes with a null Script: the index is used only when a script is present.
    step.Index = factor ? factor->Index() : -1;
  }
}

template <class TRead>
void TnxSqlINSERT::CheckStep(TValueStep& step, TnxSqlContext* context,
                             TnxSqlSimpleExpression& expression, TnxFieldType source,
                             bool nonStrict, TRead&& read) {
  // A pass recorded for the same source type and mode makes the whole check unnecessary, which is
  // the gain for a statement run many times.
  if (step.Passes(source, nonStrict)) return;
  CheckAssignment(context, expression, *step.Field, nonStrict, read);
  // The rule answers for the types alone: another value of this type
  // passes too.
  if (!nxSqlAssignmentCompatible(source, step.Field->FieldType(), nonStrict)) return;
  step.Passed = true;
  step.PassedType = source;
  step.PassedNonStrict = nonStrict;
}

void TnxSqlINSERT::StoreOneRow(TnxSqlContext* context, TnxSqlValueList& row, bool nonStrict) {
  // The steps are made at the first run and kept until DoUnprepare clears them. Later runs find
  // the sizes equal and go straight to storing.
  if (FValueSteps.size() != size_t(row.GetCount())) MakeValueSteps(row);
  // The steps stay where they are while the row is stored.
  TValueStep* const steps = FValueSteps.data();
  const size_t count = FValueSteps.size();
  for (size_t i = 0; i < count; ++i) {
    TValueStep& step = steps[i];
    TnxSqlValueItem& item = *row.Item(int32_t(i));
    TnxSqlFieldProxy& field = *step.Field;
    // DEFAULT leaves the field as ApplyInsertDefaults filled it, whereas an item without an
    // expression overwrites that default with null.
    if (item.Default) continue;
    if (!item.Expression) {
      field.SetNull();
      continue;
    }
    // A kept image passed the check when it was made; the types stay.
    if (!step.Image.empty()) {
      field.SetDataBytes(step.Image);
      continue;
    }
    TnxSqlSimpleExpression& expression = *item.Expression;
    const TnxFieldType source = expression.GetFieldType(context);
    // A lone parameter's value is read where the script keeps it, not
    // copied out through the expression's layers; while none is set the
    // expression's own read raises.
    const TnxVariantList* const values = step.Script ? step.Script->ParamValues() : nullptr;
    // The entry is looked up afresh at each run, so a newly set parameter value is seen; only the
    // script and the index are remembered.
    if (const TVariantListEntry* const entry = values ? values->GetEntry(step.Index) : nullptr) {
      const Variant& set = entry->Value;
      CheckStep(step, context, expression, source, nonStrict,
                [&set]() -> const Variant& { return set; });
      field.SetValue(set, 0, true);
      continue;
    }
    // So is a variable's, where the context keeps it: the value the
    // expression's layers would copy out.
    if (const Variant* const kept = step.Variable ? step.Variable->ResolvedVariable(context)
                                                  : nullptr) {
      CheckStep(step, context, expression, source, nonStrict,
                [kept]() -> const Variant& { return *kept; });
      field.SetValue(*kept, 0, true);
      continue;
    }
    // A number read in place goes into an integer column without a Variant
    // once its type has passed the check.
    TnxSqlNumber number;
    bool isNull = false;
    // This way of reading has no check of its own, so it is tried only once the type is known to
    // pass. The first run therefore always takes the full path below.
    if (step.Passes(source, nonStrict) && expression.NumberInPlace(context, number, isNull)) {
      // StoreWholeNumber may decline a field; the number then goes through a Variant like any
      // other value. Nulls and floating numbers take that way from the start.
      if (!isNull && !number.IsFloat && field.StoreWholeNumber(number.I)) continue;
      field.SetValue(isNull ? Variant::Null() : nxSqlNumberVariant(number), 0, true);
      continue;
    }
    Variant value;
    CheckedValue(context, expression, value, [&](auto&& read) {
      CheckStep(step, context, expression, source, nonStrict, read);
    });
    // Looked for once, after the first full read. The flag is separate from the pointer so that
    // "no variable" is remembered too and not searched for at every run.
    if (!step.VariableSought) {
      step.VariableSought = true;
      step.Variable = expression.PassedVariable(context);
    }
    if (!field.SetValue(value, 0, true)) continue;
    const TnxFieldType type = field.FieldType();
    // Only a literal is sure to give the same bytes at the next run, so only its stored image is
    // kept. An empty image means that none is kept, hence the length test; blobs are left out
    // because their field data is not the text itself.
    if ((type == nxtNullString || type == nxtShortString || type == nxtWideString) &&
        !field.IsBlob() && field.GetDataLength() > 0 && expression.IsLiteral())
      step.Image = field.GetDataBytes();
  }
}

TnxResult TnxSqlINSERT::InsertValues(TnxSqlContext* context, int32_t& rows) {
  TnxSqlTableProxy& table = *TargetTableProxy();
  const bool nonStrict = table.IsNonStrictAssignment();
  const int32_t targets = Columns().GetCount();
  // The steps serve a statement of one row, run again and again.
  const bool oneRow = FValueRows->GetCount() == 1;
  for (int32_t r = 0; r < FValueRows->GetCount(); ++r) {
    TnxSqlValueList& row = *FValueRows->Row(r);
    const int32_t values = row.GetCount();
    // Too many values are always an error, but too few only without a column list. With columns
    // (a, b, c) and two values, c keeps its default; with no list the same row is refused.
    if (values > targets)
      throw Exception(
          Format("Column number mismatch. Source has more columns than target (%d vs %d)",
                 values, targets));
    if (!FColumnNames && values < targets)
      throw Exception(
          "Error in INSERT statement:Source table expression's column count does not match "
          "target table");
    // The buffer is reset and filled with defaults before each row, so columns that get no value
    // receive their default and nothing carries over from the row before.
    table.InitRecordBuffer();
    table.ApplyInsertDefaults();
    if (oneRow) {
      StoreOneRow(context, row, nonStrict);
    } else {
      for (int32_t i = 0; i < values; ++i) {
        TnxSqlValueItem& item = *row.Item(i);
        // Rows of a longer list are stored without steps: these are kept for one row's
        // expressions, and here each row has its own.
        TnxSqlFieldProxy& field = *Columns().GetItem(i).FieldProxy();
        if (item.Default) continue;
        if (!item.Expression) {
          field.SetNull();
          continue;
        }
        if (const Variant* const set = LoneParameterValue(*item.Expression)) {
          CheckAssignment(context, *item.Expression, field, nonStrict,
                          [set]() -> const Variant& { return *set; });
          field.SetValue(*set, 0, true);
          continue;
        }
        Variant value;
        nxSqlAssignedValue(context, *item.Expression, field, nonStrict, value);
        field.SetValue(value, 0, true);
      }
    }
    if (const TnxResult code = table.InsertRecordAsIs()) {
      // The count is reset because Execute undoes the whole statement, including the rows already
      // inserted.
      rows = 0;
      return code;
    }
    ++rows;
  }
  return 0;
}

TnxResult TnxSqlINSERT::InsertQueryRows(TnxSqlContext* context, int32_t& rows) {
  // A lone SELECT's rows are built for this run and freed after it; any
  // other query (set operations, joined tables) keeps its result itself.
  std::unique_ptr<TnxSqlTableProxy> built;
  // Borrowed in both cases: built owns a lone SELECT's result, and the query node owns any other.
  TnxSqlTableProxy* source = nullptr;
  if (TnxSqlSELECT* const select = FQuery->SimpleSelect()) {
    select->EnsureBound(context);
    if (!select->GetIntoTableName().empty())
      throw Exception("\"INTO\" cannot be used in this context");
    int32_t rowsRead = 0;
    built = nxSqlBuildResult(*select, context, rowsRead, -1);
    source = built.get();
  } else {
    source = FQuery->OpenResult(context, true);
  }
  if (!source) RaiseStatementError("Empty query");
  std::vector<TnxSqlFieldProxy*> sources;
  // Hidden fields of the result are not part of the select list, so they neither count as columns
  // nor get copied.
  for (int32_t i = 0; i < source->GetFieldCount(); ++i)
    if (!source->GetField(i).IsHidden()) sources.push_back(&source->GetField(i));
  // The counts must match exactly, even with a column list, and they are compared before the first
  // row is read. A query that yields no rows can still fail here.
  if (int32_t(sources.size()) != Columns().GetCount())
    throw Exception(
        "Error in INSERT statement:Source table expression's column count does not match "
        "target table");
  TnxSqlTableProxy& table = *TargetTableProxy();
  bool more = source->First();
  // Types are checked once, on the first row, and always by the strict rule, whatever the table's
  // own setting. A column that is null in that row is passed over.
  if (more)
    for (size_t k = 0; k < sources.size(); ++k) {
      TnxSqlFieldProxy& target = *Columns().GetItem(int32_t(k)).FieldProxy();
      if (sources[k]->IsNull() ||
          nxSqlAssignmentCompatible(sources[k]->FieldType(), target.FieldType(), false))
        continue;
      RaiseStatementError(Format(
          "The type for source column %d (column name \"%s\") is incompatible with the type "
          "for target column %d (column name \"%s\")",
          int32_t(k), sources[k]->GetName(), int32_t(k), target.GetName()));
    }
  for (; more; more = source->Next()) {
    table.InitRecordBuffer();
    table.ApplyInsertDefaults();
    for (size_t k = 0; k < sources.size(); ++k) {
      TnxSqlFieldProxy& target = *Columns().GetItem(int32_t(k)).FieldProxy();
      Variant value;
      sources[k]->GetValue(nullptr, value);
      // An empty Variant is not a null: it leaves the column's default in place, while a null
      // overwrites it.
      if (value.IsEmpty()) continue;
      if (value.IsNull())
        target.SetNull();
      else
        target.SetValue(value, 0, true);
    }
    if (const TnxResult code = table.InsertRecordAsIs()) {
      rows = 0;
      return code;
    }
    ++rows;
  }
  return 0;
}

// The source query counts as well: a stored routine that copies rows
// from a table or a view must keep it from being dropped.
bool TnxSqlINSERT::ReferencesTable(std::string_view tableName) {
  return nxSqlSameName(tableName, GetTableName()) ||
         (FValueRows && FValueRows->ReferencesTable(tableName)) ||
         (FQuery && FQuery->ReferencesTable(tableName));
}

bool TnxSqlINSERT::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return (FValueRows && FValueRows->ReferencesColumn(tableName, columnName)) ||
         (FQuery && FQuery->ReferencesColumn(tableName, columnName));
}

// Only the query is simplified; the VALUES expressions are left as they are, so a statement
// without a query always answers false.
bool TnxSqlINSERT::Simplify() { return FQuery && FQuery->Simplify(); }

void TnxSqlINSERT::Unprepare() {
  TnxSqlUseBracket bracket(*this);
  DoUnprepare();
}

// Can be called at any time, prepared or not. The target pointer and the close handler are taken
// away before the table is freed, so nothing refers to it, or is called by it, while it goes.
// Columns and steps hold pointers to its fields and are cleared for the same reason.
void TnxSqlINSERT::DoUnprepare() {
  SetTargetTableProxy(nullptr);
  if (FTable) FTable->SetCloseRequestHandler(nullptr, nullptr);
  FTable.reset();
  Columns().Clear();
  FValueSteps.clear();
  if (FQuery) FQuery->Unprepare();
  if (FValueRows) FValueRows->ResetBindings();
  FPrepared = false;
}

bool TnxSqlINSERT::CloseRequest() {
  // The table is given up only if RunIfUnused lets the teardown run, and the answer tells the
  // caller whether it did. Unprepare, by contrast, always does it.
  return RunIfUnused([this] { DoUnprepare(); });
}

void TnxSqlINSERT::CloseRequested(TnxSqlTableProxy&, void* data) {
  // The data pointer is the statement that DoPrepare registered with the handler, so the cast is
  // valid for as long as that registration stands.
  static_cast<TnxSqlINSERT*>(data)->CloseRequest();
}

}  // namespace nx
