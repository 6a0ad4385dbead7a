// Aggregates without GROUP BY: the COUNT(*) shortcut over one table, and
// the aggregates computed while the row builder runs. Either way one row
// results (none when HAVING is not true).
//
// GROUP BY: while the row builder runs, each row finds its group by a
// hash of the group columns' values and feeds the group's own
// accumulators; one row per group goes into a grouping table, which is
// sorted on the group columns and scanned once to write the groups in
// order. Past a number of groups the builder writes every row (group
// columns and the aggregates' arguments) into the grouping table instead,
// and each run of equal keys of the sorted table is one group. While the
// scan runs, the column references of the select list and HAVING read the
// grouping table instead of the base tables.
#include <exception>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllException.h"
#include "nxsqlAggregate.h"
#include "nxsqlBlock.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldRef.h"
#include "nxsqlOrderItems.h"
#include "nxsqlValues.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdKeyEngineComp.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrThreadContext.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlSelect.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"

namespace nx {

namespace {

// The aggregates of the select list and HAVING that belong to this query
// (not those of a nested query).
struct TCollectData {
  TnxSqlSELECT* Select;
  TnxSqlAggregateList* List;
};

void CollectAggregate(void* userData, TnxSqlNode* node, void*) {
  auto* data = static_cast<TCollectData*>(userData);
  if (auto* aggregate = node->AsAggregate();
      aggregate && nxSqlAggregateSelect(*aggregate) == data->Select)
    data->List->Add(aggregate);
}

// Frees the accumulators on every way out.
class TCountersGuard {
public:
  explicit TCountersGuard(TnxSqlAggregateList& list) : FList(list) {}
  ~TCountersGuard() { FList.ReleaseCounters(); }
  TCountersGuard(const TCountersGuard&) = delete;
  TCountersGuard& operator=(const TCountersGuard&) = delete;

private:
  TnxSqlAggregateList& FList;
};

void FindAggregate(void* userData, TnxSqlNode* node, void*) {
  if (node->AsAggregate()) *static_cast<bool*>(userData) = true;
}

bool HasAggregate(TnxSqlSimpleExpression& expression) {
  bool found = false;
  expression.EnumNodes(&FindAggregate, &found, nullptr, false);
  return found;
}

struct TOwnColumnData {
  TnxSqlContext* Context;
  bool Found;
};

void FindOwnColumn(void* userData, TnxSqlNode* node, void*) {
  auto* data = static_cast<TOwnColumnData*>(userData);
  auto* column = dynamic_cast<TnxSqlFacColumn*>(node);
  TnxSqlFieldProxy* field = nullptr;
  if (column && column->IsPlainColumn(data->Context, field) && field &&
      !column->IsOuterReference(data->Context))
    data->Found = true;
}

// A column of this query's tables (not an outer one, not a variable).
bool HasOwnColumn(TnxSqlSimpleExpression& expression, TnxSqlContext* context) {
  TOwnColumnData data{context, false};
  expression.EnumNodes(&FindOwnColumn, &data, nullptr, false);
  return data.Found;
}

bool AccumulateCallback(TnxSqlRowBuilder&, void* userData) {
  auto* data = static_cast<std::pair<TnxSqlAggregateList*, TnxSqlContext*>*>(userData);
  data->first->AccumulateRow(data->second);
  return true;
}

bool AccumulateStoredCallback(TnxSqlRowBuilder&, void* userData) {
  auto* data = static_cast<std::pair<TnxSqlAggregateList*, TnxSqlContext*>*>(userData);
  data->first->AccumulateStoredRow(data->second);
  return true;
}

// The select list is a lone COUNT(*).
bool IsLoneCountAll(TnxSqlSELECT& select) {
  TnxSqlSelectionList* list = select.GetSelectionList();
  if (!list || list->GetCount() != 1 || select.Columns().GetCount() != 1) return false;
  TnxSqlSimpleExpression* expression = list->GetSelection(0)->GetExpression();
  if (!expression || expression->TermCount() != 1 ||
      expression->GetTerm(0)->FactorCount() != 1)
    return false;
  auto* factor = dynamic_cast<TnxSqlFacAgg*>(expression->GetTerm(0)->GetFactor(0));
  return factor && !factor->Signed && factor->Aggregate &&
         factor->Aggregate->Kind == nxSqlAggCount && !factor->Aggregate->Argument();
}

void CollectAggregates(TnxSqlSELECT& select, TnxSqlAggregateList& aggregates) {
  TCollectData collect{&select, &aggregates};
  // Into sub-queries too, for this query's aggregates there.
  if (TnxSqlSelectionList* list = select.GetSelectionList())
    list->EnumNodes(&CollectAggregate, &collect, nullptr, true);
  if (TnxSqlCondExp* having = select.GetHaving())
    having->EnumNodes(&CollectAggregate, &collect, nullptr, true);
}

void CheckAggregateArguments(TnxSqlAggregateList& aggregates, TnxSqlContext* context) {
  for (int32_t i = 0; i < aggregates.GetCount(); ++i) {
    TnxSqlAggregate* aggregate = aggregates.GetAggregate(i);
    if (aggregate->Argument() &&
        !aggregate->AcceptsArgumentType(aggregate->Argument()->GetFieldType(context)))
      throw Exception("The " + std::string(nxSqlAggKindName(aggregate->Kind)) +
                      " aggregate function requires a numeric expression as its argument.");
  }
}

// The row of the result expressions; the hidden columns after them take
// the values of HiddenSources.
void HoldRow(const TnxSqlTableProxy& result, TnxSqlHeldRows& held) {
  const uint8_t* image = result.RecordBuffer();
  held.Rows.assign(image, image + result.RecordLength());
  held.Count = 1;
}

// Held (when given) takes the row's image instead of the table.
void WriteResultRow(TnxSqlSELECT& select, TnxSqlContext* context, TnxSqlTableProxy& result,
                    const std::vector<TnxSqlFieldProxy*>& hiddenSources = {},
                    TnxSqlHeldRows* held = nullptr) {
  result.InitRecordBuffer();
  Variant value;
  const int32_t count = select.Columns().GetCount();
  for (int32_t i = 0; i < count; ++i) {
    auto* expression = nxSqlAsSimpleExpression(select.Columns().GetItem(i).Node());
    if (expression) expression->GetValue(context, value);
    else value = Variant::Null();
    result.GetField(i).SetValue(value, 0, true);
  }
  for (size_t k = 0; k < hiddenSources.size(); ++k) {
    hiddenSources[k]->GetValue(nullptr, value);
    result.GetField(count + int32_t(k)).SetValue(value, 0, true);
  }
  if (held) {
    HoldRow(result, *held);
    return;
  }
  if (const TnxResult code = result.InsertRecord(false))
    throw EnxBaseException::CreateByCode(code);
}

}  // namespace

std::unique_ptr<TnxIndexDescriptor> nxSqlMinMaxOrder(TnxSqlSELECT& select,
                                                     TnxSqlContext* context,
                                                     const TnxSqlAggregateList* aggregates) {
  if (select.TableList().GetCount() != 1) return nullptr;
  TnxSqlAggregateList collected(nullptr);
  if (!aggregates) {
    CollectAggregates(select, collected);
    aggregates = &collected;
  }
  if (aggregates->GetCount() != 1) return nullptr;
  TnxSqlAggregate& aggregate = *aggregates->GetAggregate(0);
  if (aggregate.Kind != nxSqlAggMin && aggregate.Kind != nxSqlAggMax) return nullptr;
  TnxSqlFieldProxy* column = nullptr;
  if (!aggregate.Argument() || !aggregate.Argument()->IsPlainColumn(context, column) || !column ||
      &column->OwnerTable() != select.GetTableProxy(context, 0))
    return nullptr;
  auto index = TnxIndexDescriptor::CreateDetached(0, &TnxCompKeyDescriptor::ClassInfo(), 0,
                                                  "singlecolumnindex");
  auto& key = static_cast<TnxCompKeyDescriptor&>(index->KeyDescriptor());
  const int32_t field = column->FieldIndex();
  const TnxFieldType type = column->FieldType();
  const bool text = type == nxtChar || type == nxtWideChar || type == nxtShortString ||
                    type == nxtNullString || type == nxtWideString;
  TnxKeyFieldDescriptor& keyField =
      text
          ? key.AddKeyField(field, &TnxExtTextKeyFieldDescriptor::ClassInfo())
          : key.AddKeyField(field);
  keyField.SetAscending(aggregate.Kind == nxSqlAggMin);
  // MIN and MAX pass over NULLs: the first row must hold a value when any
  // does.
  keyField.SetNullBehaviour(nbBottom);
  return index;
}

std::unique_ptr<TnxSqlTableProxy> nxSqlBuildScalarAggregateResult(TnxSqlSELECT& select,
                                                                  TnxSqlContext* context,
                                                                  int32_t& rowsRead,
                                                                  TnxSqlHeldRows* held) {
  TnxSqlDatabaseProxy* proxy = select.DatabaseProxy();
  if (!proxy) throw Exception("No database for the query");
  select.SetLiveRequested(false);
  TnxColumnList& columns = select.Columns();

  // Bare columns have no value for the single row.
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    auto* expression = nxSqlAsSimpleExpression(columns.GetItem(i).Node());
    if (expression && !HasAggregate(*expression) && HasOwnColumn(*expression, context))
      throw Exception("Error in statement: Column references must either be in aggregate "
                      "functions or grouped on: \"" +
                      std::string(Trim(WideToAnsi(expression->GetSqlText()))) + "\"");
  }

  TnxSqlAggregateList aggregates(nullptr);
  CollectAggregates(select, aggregates);
  CheckAggregateArguments(aggregates, context);

  std::unique_ptr<TnxSqlTableProxy> result = nxSqlCreateResultTable(select, context);
  TCountersGuard guard(aggregates);
  TnxSqlCondExp* where = select.GetWhere();
  TnxSqlCondExp* having = select.GetHaving();
  TnxSqlBuildTransaction transaction(*proxy);
  // The one row (or none) as its image: the table stays empty.
  if (held && select.GetTopCount() == -1 && result->ImagesInsertFits()) {
    held->Held = true;
  } else {
    held = nullptr;
  }

  if (!where && !having && select.TableList().GetCount() == 1 && IsLoneCountAll(select)) {
    // The table knows its row count (ranges and filters included).
    TnxSqlTableProxy* table = select.GetTableProxy(context, 0);
    result->InitRecordBuffer();
    result->GetField(0).SetValue(Variant(int64_t(table->GetRecordCount())), 0, true);
    if (held)
      HoldRow(*result, *held);
    else if (const TnxResult code = result->InsertRecord(false))
      throw EnxBaseException::CreateByCode(code);
    transaction.Commit();
    nxSqlApplyTop(select, *result);
    return result;
  }

  aggregates.PrepareForArguments(context);
  // A constant WHERE that is not true leaves the aggregates over no rows.
  if (!nxSqlWhereNeverTrue(select, context)) {
    const std::unique_ptr<TnxSqlRowBuilder> builder = nxSqlQueryRowBuilder(select, context);
    if (std::unique_ptr<TnxIndexDescriptor> order =
            nxSqlMinMaxOrder(select, context, &aggregates)) {
      builder->RowLimit = 1;
      builder->OrderByPresent = true;
      builder->SetRequestedOrder(std::move(order));
    }
    std::pair<TnxSqlAggregateList*, TnxSqlContext*> data{&aggregates, context};
    builder->BuildRows(context, select.DirectiveI(), rowsRead, &data, nxSqlOuterJoinNone,
                       aggregates.PlanStoredRows() ? &AccumulateStoredCallback
                                                   : &AccumulateCallback);
  }
  if (!having || having->EvaluateTruth(context) == nxSqlTruthTrue)
    WriteResultRow(select, context, *result, {}, held);
  transaction.Commit();
  nxSqlApplyTop(select, *result);
  return result;
}

// ------------------------------------------------------------------ GROUP BY

namespace {

void GroupLog(TnxSqlSELECT& select, const std::string& line, bool verboseOnly) {
  TnxSqlBlock* block = select.GetOwnerBlock();
  if (!block) return;
  if (verboseOnly) block->AddVerboseLogLine(line);
  else if (block->Logging()) block->AddLogLine(line);
}

int64_t GroupElapsedMs(int64_t since) { return int64_t(nxEngineClock().NowMs()) - since; }

// The GROUP BY items as the query's fields, with the grouping table's
// column names.
struct TGroupColumns {
  std::vector<TnxSqlFieldProxy*> Fields;
  std::vector<std::string> Names;
  int32_t IndexOf(const TnxSqlFieldProxy* field) const {
    for (size_t i = 0; i < Fields.size(); ++i)
      if (Fields[i] == field) return int32_t(i);
    return -1;
  }
};

// A qualifier the query knows: a name of its FROM list, or a table inside
// one of its joined or derived tables.
bool GroupKnowsQualifier(TnxSqlSELECT& select, TnxSqlContext* context,
                         const std::string& qualifier) {
  int32_t position = -1;
  if (select.NameIndex().Find(qualifier, position)) return true;
  std::vector<std::string> joined;
  return select.FindQualifiedEntry(context, qualifier, joined) >= 0;
}

TGroupColumns ResolveGroupColumns(TnxSqlSELECT& select, TnxSqlContext* context,
                                  TnxSqlGroupColumnList& groupBy) {
  TGroupColumns columns;
  for (int32_t i = 0; i < groupBy.GetCount(); ++i) {
    TnxSqlGroupColumn& item = *groupBy.Item(i);
    const std::string qualifier = nxSqlStripQuotes(item.GetTableName());
    const std::string name = nxSqlStripQuotes(item.GetColumnName());
    if (!qualifier.empty() && !GroupKnowsQualifier(select, context, qualifier))
      throw Exception("Grouping field \"" + WideToAnsi(item.GetSqlText()) +
                      "\" references a table that is not valid in this context.");
    bool isOuter = false;
    TnxSqlFieldProxy* field = select.ResolveColumn(context, false, qualifier, name,
                                                   item.GetPositionText(), nullptr, 0, isOuter,
                                                   true);
    if (!field) TnxSqlNode::RaiseUnknownColumn(name);
    const std::string fullName = qualifier.empty() ? name : qualifier + "." + name;
    // The same column twice, whatever the spelling.
    for (size_t k = 0; k < columns.Fields.size(); ++k)
      if (columns.Fields[k] == field || nxSqlSameName(columns.Names[k], nxSqlMakeFieldName(fullName)))
        throw Exception("Duplicate Group by item: " + fullName);
    columns.Fields.push_back(field);
    columns.Names.push_back(nxSqlMakeFieldName(fullName));
  }
  return columns;
}

struct TGroupRefScan {
  TnxSqlSELECT* Select;
  TnxSqlContext* Context;
  const TGroupColumns* Groups;
  // Not a grouping column: the first such reference.
  TnxSqlFieldRef* Stray = nullptr;
  std::vector<TnxSqlFieldRef*> Grouped;
};

void GroupBindNestedSelect(void* userData, TnxSqlNode* node, void*) {
  auto* scan = static_cast<TGroupRefScan*>(userData);
  if (auto* nested = dynamic_cast<TnxSqlSELECT*>(node); nested && nested != scan->Select)
    nested->EnsureBound(scan->Context);
}

// The references that read this query's rows outside aggregates: the
// grouped ones, and the first one that is not.
void ScanGroupRef(void* userData, TnxSqlNode* node, void*) {
  auto* scan = static_cast<TGroupRefScan*>(userData);
  auto* ref = node->AsFieldRef();
  if (!ref) return;
  TnxSqlFieldProxy* field = ref->GetField(scan->Context, false);
  if (!field) return;
  if (scan->Groups->IndexOf(field) >= 0) {
    // Inside an aggregate of this query the row is read through the
    // aggregate's column; nested queries read the group's row.
    if (ref->GetOwnerSelect() != scan->Select || !ref->InAggregate())
      scan->Grouped.push_back(ref);
    return;
  }
  if (ref->GetOwnerSelect() != scan->Select || ref->InAggregate() ||
      ref->IsOuterReference(scan->Context))
    return;
  if (!scan->Stray) scan->Stray = ref;
}

TGroupRefScan ScanGroupRefs(TnxSqlSELECT& select, TnxSqlContext* context,
                            const TGroupColumns& groups, TnxSqlNode* node) {
  TGroupRefScan scan{&select, context, &groups, nullptr, {}};
  if (!node) return scan;
  node->EnumNodes(&GroupBindNestedSelect, &scan, nullptr, true);
  node->EnumNodes(&ScanGroupRef, &scan, nullptr, true);
  return scan;
}

[[noreturn]] void RaiseNotGrouped(TnxSqlFieldRef& ref) {
  throw Exception("The column reference \"" + std::string(Trim(WideToAnsi(ref.GetSqlText()))) +
                  "\" must either appear in the grouping list or in an aggregate expression");
}

// Select-list items read only grouped columns outside their aggregates.
void CheckGroupedColumns(TnxSqlSELECT& select, TnxSqlContext* context,
                         const TGroupColumns& groups) {
  TnxColumnList& columns = select.Columns();
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    auto* expression = nxSqlAsSimpleExpression(columns.GetItem(i).Node());
    if (!expression) continue;
    TGroupRefScan scan = ScanGroupRefs(select, context, groups, expression);
    if (!scan.Stray) continue;
    if (HasAggregate(*expression)) RaiseNotGrouped(*scan.Stray);
    TnxSqlNode::RaiseStatementError(
        "Column references must either be in aggregate functions or grouped on: \"" +
        std::string(Trim(WideToAnsi(expression->GetSqlText()))) + "\"");
  }
  TGroupRefScan having = ScanGroupRefs(select, context, groups, select.GetHaving());
  if (having.Stray) RaiseNotGrouped(*having.Stray);
}

// While the groups are scanned the grouped references read the grouping
// table; they get their fields back on every way out.
class TGroupRebinding {
public:
  ~TGroupRebinding() {
    for (auto& [ref, field] : FSaved) ref->SetField(field);
  }
  void Rebind(TnxSqlFieldRef* ref, TnxSqlFieldProxy* field) {
    FSaved.emplace_back(ref, ref->GetField(nullptr, false));
    ref->SetField(field);
  }

private:
  std::vector<std::pair<TnxSqlFieldRef*, TnxSqlFieldProxy*>> FSaved;
};

bool GroupIsTextKeyType(TnxFieldType type) {
  return type == nxtChar || type == nxtWideChar || type == nxtShortString ||
         type == nxtNullString || type == nxtWideString;
}

// The grouping table's first Count columns, text compared case-sensitively.
std::unique_ptr<TnxIndexDescriptor> GroupByIndex(TnxSqlTableProxy& table, void* data, bool,
                                                 bool) {
  const int32_t count = *static_cast<const int32_t*>(data);
  auto index = TnxIndexDescriptor::CreateDetached(0, &TnxCompKeyDescriptor::ClassInfo(), 0,
                                                  "GroupByIndex");
  auto& key = static_cast<TnxCompKeyDescriptor&>(index->KeyDescriptor());
  for (int32_t i = 0; i < count; ++i) {
    if (GroupIsTextKeyType(table.GetField(i).FieldType()))
      static_cast<TnxTextKeyFieldDescriptor&>(
          key.AddKeyField(i, &TnxExtTextKeyFieldDescriptor::ClassInfo()))
          .SetIgnoreCase(false);
    else
      key.AddKeyField(i);
  }
  index->SetDuplicatesMode(nxIndexDuplicates);
  return index;
}

// The group order over the base table's own fields, for a row builder
// that reads one table: nil when a group column is not one of its fields.
std::unique_ptr<TnxIndexDescriptor> GroupBaseOrder(TnxSqlTableProxy& table,
                                                   const std::vector<TnxSqlFieldProxy*>& fields) {
  auto index = TnxIndexDescriptor::CreateDetached(0, &TnxCompKeyDescriptor::ClassInfo(), 0,
                                                  "GroupByIndex");
  auto& key = static_cast<TnxCompKeyDescriptor&>(index->KeyDescriptor());
  for (TnxSqlFieldProxy* field : fields) {
    if (&field->OwnerTable() != &table) return nullptr;
    if (GroupIsTextKeyType(field->FieldType()))
      static_cast<TnxTextKeyFieldDescriptor&>(
          key.AddKeyField(field->FieldIndex(), &TnxExtTextKeyFieldDescriptor::ClassInfo()))
          .SetIgnoreCase(false);
    else
      key.AddKeyField(field->FieldIndex());
  }
  index->SetDuplicatesMode(nxIndexDuplicates);
  return index;
}

constexpr TnxResult kUnsortableGroupColumns = 12289;

[[noreturn]] void RaiseUnsortableGroups() {
  throw Exception("Not all columns specified in GROUP BY clause are sortable");
}

void GroupSetAggregateColumnType(TnxSqlAggregate& aggregate, TnxSqlContext* context,
                            TnxSqlFieldDef& def) {
  if (aggregate.Kind == nxSqlAggAvg) {
    def.FieldType = nxtDouble;
    def.Size = 0;
    def.Decimals = 2;
  } else if (!aggregate.Argument()) {
    def.FieldType = nxtDouble;
    def.Size = 0;
    def.Decimals = 0;
  } else {
    TnxSqlSimpleExpression& argument = *aggregate.Argument();
    def.FieldType = argument.GetFieldType(context);
    def.Size = argument.GetSize(context);
    def.Decimals = argument.GetDecimals(context);
    def.Locale = argument.GetLocale(context);
  }
}

// DISTINCT, ORDER BY and TOP over the rows of the groups.
void FinishGroupedResult(TnxSqlSELECT& select, TnxSqlTableProxy& result) {
  if (select.GetDistinct())
    result.ReplaceCursorFrom(
        result.CopyDistinct(&select, false, 0, false, select.DirectiveB(), true));
  nxSqlOrderResult(select, result);
  nxSqlApplyTop(select, result);
}

// ------------------------------------------------------- hashed groups
//
// The groups are found by a hash of their key values while the row
// builder runs, each with accumulators of its own, so that only one row
// per group reaches the grouping table and its sort. The sort and the
// scan of those rows then give the groups the order and the output the
// sorted rows would have given.

// A value whose kind the key bytes do not cover, or too many groups.
struct TGroupHashFallback {};

// Appends the value's key bytes: equal bytes exactly when the group scan
// would compare the two values of one column equal.
void GroupHashAppendKey(std::string& key, const Variant& value) {
  const TVarType type = value.VarType();
  const auto append = [&key](char tag, const void* bytes, size_t size) {
    key.push_back(tag);
    key.append(static_cast<const char*>(bytes), size);
  };
  switch (type) {
    case varEmpty: case varNull:
      key.push_back('N');
      return;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: {
      const int64_t i = value.AsInt64();
      append('I', &i, sizeof i);
      return;
    }
    case varUInt64: {
      const uint64_t u = value.AsUInt64();
      if (u <= uint64_t(INT64_MAX)) {
        const int64_t i = int64_t(u);
        append('I', &i, sizeof i);
      } else {
        append('U', &u, sizeof u);
      }
      return;
    }
    case varSingle: case varDouble: case varDate: {
      double d = value.AsDouble();
      if (d != d) throw TGroupHashFallback{};
      if (d == 0) d = 0;  // -0 groups with 0
      append(type == varDate ? 'D' : 'F', &d, sizeof d);
      return;
    }
    case varCurrency: {
      const int64_t c = value.AsCurrency().Value;
      append('C', &c, sizeof c);
      return;
    }
    case varBoolean:
      key.push_back(value.AsBoolean() ? 'T' : 'B');
      return;
    case varString: {
      const std::string& text = value.StrRef();
      const uint32_t size = uint32_t(text.size());
      append('S', &size, sizeof size);
      key.append(text);
      return;
    }
    case varOleStr: {
      const std::u16string& text = value.WideRef();
      const uint32_t size = uint32_t(text.size());
      append('W', &size, sizeof size);
      key.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
      return;
    }
    default:
      throw TGroupHashFallback{};
  }
}

struct TGroupHashTable {
  std::unordered_map<std::string, size_t> Index;
  // Per group, in the order met: the key values, and one state per
  // aggregate (group g's at g * aggregate count).
  std::vector<std::vector<Variant>> Keys;
  std::vector<TnxSqlAggregateState> States;
};

// The group's accumulators are the aggregates' own while it is swapped in.
class TGroupStatesIn {
public:
  TGroupStatesIn(TnxSqlAggregateList& aggregates, TnxSqlAggregateState* states)
      : FAggregates(aggregates), FStates(states) {
    Swap();
  }
  ~TGroupStatesIn() { Swap(); }
  TGroupStatesIn(const TGroupStatesIn&) = delete;
  TGroupStatesIn& operator=(const TGroupStatesIn&) = delete;

private:
  void Swap() noexcept {
    for (int32_t j = 0; j < FAggregates.GetCount(); ++j)
      FAggregates.GetAggregate(j)->SwapState(FStates[j]);
  }
  TnxSqlAggregateList& FAggregates;
  TnxSqlAggregateState* FStates;
};

struct TGroupHashRun {
  TnxSqlContext* Context;
  const TGroupColumns* Groups;
  TnxSqlAggregateList* Aggregates;
  TGroupHashTable* Table;
  std::vector<Variant> Values;
  std::string Key;
};

bool GroupHashRow(TnxSqlRowBuilder&, void* userData) {
  auto& run = *static_cast<TGroupHashRun*>(userData);
  TGroupHashTable& table = *run.Table;
  run.Key.clear();
  for (size_t i = 0; i < run.Values.size(); ++i) {
    run.Groups->Fields[i]->GetValue(nullptr, run.Values[i]);
    GroupHashAppendKey(run.Key, run.Values[i]);
  }
  const int32_t count = run.Aggregates->GetCount();
  auto [entry, added] = table.Index.try_emplace(run.Key, table.Keys.size());
  if (added) {
    if (table.Keys.size() >= nxSqlGroupHashMaxGroups().load(std::memory_order_relaxed)) throw TGroupHashFallback{};
    table.Keys.push_back(run.Values);
    for (int32_t j = 0; j < count; ++j)
      table.States.push_back(run.Aggregates->GetAggregate(j)->NewState());
  }
  if (count > 0) {
    TGroupStatesIn in(*run.Aggregates, &table.States[entry->second * size_t(count)]);
    run.Aggregates->AccumulateRow(run.Context);
  }
  return true;
}

// Runs the row builder into the hash and writes one grouping-table row per
// group; false (nothing kept) when a key value or the number of groups
// rules the hash out.
bool GroupHashRows(TnxSqlSELECT& select, TnxSqlContext* context, const TGroupColumns& groups,
                   TnxSqlAggregateList& aggregates, TnxSqlTableProxy& grouping,
                   int32_t& rowsRead, TGroupHashTable& table) {
  TnxSqlDatabaseProxy& proxy = *select.DatabaseProxy();
  const int32_t readBefore = rowsRead;
  TGroupHashRun run{context, &groups, &aggregates, &table,
                    std::vector<Variant>(groups.Fields.size()), {}};
  try {
    aggregates.PrepareForArguments(context);
    const std::unique_ptr<TnxSqlRowBuilder> builder = nxSqlQueryRowBuilder(select, context);
    TnxSqlBuildTransaction transaction(proxy);
    builder->BuildRows(context, select.DirectiveI(), rowsRead, &run, nxSqlOuterJoinNone,
                       &GroupHashRow);
    transaction.Commit();
  } catch (const TGroupHashFallback&) {
    table = TGroupHashTable();
    aggregates.ReleaseCounters();
    rowsRead = readBefore;
    return false;
  }
  // The scan finds each group by the values the grouping table gives back,
  // which may differ in kind from the source's (8-bit text stored wide):
  // index the groups by those. Groups the table would store alike are one
  // group to the sorted path, so that path takes over.
  {
    std::unordered_map<std::string, size_t> stored;
    std::string storedKey;
    Variant back;
    try {
      for (size_t g = 0; g < table.Keys.size(); ++g) {
        const std::vector<Variant>& key = table.Keys[g];
        grouping.InitRecordBuffer();
        storedKey.clear();
        for (size_t i = 0; i < key.size(); ++i) {
          TnxSqlFieldProxy& field = grouping.GetField(int32_t(i));
          field.SetValue(key[i], 0, true);
          field.GetValue(nullptr, back);
          GroupHashAppendKey(storedKey, back);
        }
        if (!stored.try_emplace(storedKey, g).second) throw TGroupHashFallback{};
      }
    } catch (const TGroupHashFallback&) {
      table = TGroupHashTable();
      aggregates.ReleaseCounters();
      rowsRead = readBefore;
      return false;
    }
    table.Index = std::move(stored);
  }
  TnxSqlBuildTransaction transaction(proxy);
  {
    TnxSqlBatchInsertGuard batch(grouping);
    for (const std::vector<Variant>& key : table.Keys) {
      grouping.InitRecordBuffer();
      for (size_t i = 0; i < key.size(); ++i) grouping.GetField(int32_t(i)).SetValue(key[i], 0, true);
      if (const TnxResult code = grouping.InsertRecord(false))
        throw EnxBaseException::CreateByCode(code);
    }
  }
  transaction.Commit();
  return true;
}

// Defined with the index key iteration below; nil when it cannot run.
std::unique_ptr<TnxSqlTableProxy> GroupIterateIndexKeys(TnxSqlSELECT& select,
                                                        TnxSqlContext* context,
                                                        const TGroupColumns& groups,
                                                        TnxSqlAggregateList& aggregates,
                                                        int64_t groupLimit);

}  // namespace

std::atomic<size_t>& nxSqlGroupHashMaxGroups() {
  static std::atomic<size_t> limit{size_t(1) << 16};
  return limit;
}

std::unique_ptr<TnxSqlTableProxy> nxSqlBuildGroupedResult(TnxSqlSELECT& select,
                                                          TnxSqlContext* context,
                                                          int32_t& rowsRead, int64_t rowCap) {
  // A limited evaluation needs two groups at most; TOP or ORDER BY take
  // their rows from all of them.
  const int64_t groupLimit =
      rowCap >= 0 && select.GetTopCount() == -1 && !select.GetOrderBy() ? rowCap : -1;
  TnxSqlDatabaseProxy* proxy = select.DatabaseProxy();
  if (!proxy) throw Exception("No database for the query");
  auto* groupBy = dynamic_cast<TnxSqlGroupColumnList*>(select.GetGroupBy());
  if (!groupBy || groupBy->GetCount() == 0) throw Exception("GROUP BY without items");
  GroupLog(select, "Grouped query", false);
  select.SetLiveRequested(false);
  const int64_t started = int64_t(nxEngineClock().NowMs());

  const TGroupColumns groups = ResolveGroupColumns(select, context, *groupBy);
  const int32_t n = int32_t(groups.Fields.size());
  CheckGroupedColumns(select, context, groups);
  TnxSqlAggregateList aggregates(nullptr);
  CollectAggregates(select, aggregates);
  CheckAggregateArguments(aggregates, context);
  // ORDER BY a grouping column the select list leaves out: a hidden
  // result column carries each group's value.
  const std::vector<TnxSqlHiddenOrderColumn> hidden = nxSqlHiddenOrderColumns(select, context);
  for (const TnxSqlHiddenOrderColumn& column : hidden)
    if (groups.IndexOf(column.Field) < 0)
      throw Exception(Format("The column reference \"%s\" must either appear in the grouping "
                             "list or in an aggregate expression",
                             column.Field->GetName()));

  if (std::unique_ptr<TnxSqlTableProxy> counted =
          hidden.empty() ? GroupIterateIndexKeys(select, context, groups, aggregates, groupLimit)
                         : nullptr) {
    GroupLog(select, "Aggregates can be built on the fly using an index.", true);
    FinishGroupedResult(select, *counted);
    return counted;
  }
  GroupLog(select, "Building sorted intermediate result", true);
  TnxSqlFieldDefList defs;
  for (int32_t i = 0; i < n; ++i) {
    TnxSqlFieldProxy& field = *groups.Fields[size_t(i)];
    if (nxSqlIsLargeObjectType(field.FieldType())) RaiseUnsortableGroups();
    TnxSqlFieldDef def;
    def.Name = groups.Names[size_t(i)];
    def.FieldType = field.FieldType();
    def.Size = field.GetUnits();
    def.Decimals = field.GetDecimals();
    def.Locale = field.GetLocaleDescriptor();
    defs.AddField(std::move(def));
  }
  for (int32_t j = 0; j < aggregates.GetCount(); ++j) {
    TnxSqlAggregate& aggregate = *aggregates.GetAggregate(j);
    TnxSqlFieldDef def;
    def.Name = nxSqlMakeFieldName(aggregate.GetColumnName(true) + "$" + std::to_string(j));
    GroupSetAggregateColumnType(aggregate, context, def);
    defs.AddField(std::move(def));
  }
  std::unique_ptr<TnxSqlTableProxy> grouping(proxy->CreateTemporaryTable(&select, defs));

  TCountersGuard counters(aggregates);
  // A DISTINCT aggregate over a type without order is refused naming its
  // grouping column, whichever way the groups are then found.
  for (int32_t j = 0; j < aggregates.GetCount(); ++j)
    aggregates.GetAggregate(j)->PrepareForField(&grouping->GetField(n + j));
  TGroupHashTable hashed;
  bool hashedRun = false;
  // Rows that come in group order need no sort.
  bool inGroupOrder = false;
  const bool noRows = nxSqlWhereNeverTrue(select, context);
  if (!noRows)
    hashedRun = GroupHashRows(select, context, groups, aggregates, *grouping, rowsRead, hashed);
  if (!noRows && !hashedRun) {
    const std::unique_ptr<TnxSqlRowBuilder> rowBuilder = nxSqlQueryRowBuilder(select, context);
    TnxSqlRowBuilder& builder = *rowBuilder;
    for (int32_t i = 0; i < n; ++i)
      builder.AddFieldMapping(*groups.Fields[size_t(i)], grouping->GetField(i));
    for (int32_t j = 0; j < aggregates.GetCount(); ++j)
      builder.AddOutputExpression(aggregates.GetAggregate(j)->Argument(),
                                  &grouping->GetField(n + j));
    builder.OutputTable = grouping.get();
    // One table: the builder is asked for its rows in group order (an
    // index of the table delivers it once the planner chooses one).
    if (select.TableList().GetCount() == 1)
      if (TnxSqlTableProxy* table = select.GetTableProxy(context, 0))
        builder.SetRequestedOrder(GroupBaseOrder(*table, groups.Fields));
    TnxSqlBuildTransaction transaction(*proxy);
    {
      TnxSqlBatchInsertGuard batch(*grouping);
      builder.BuildRows(context, select.DirectiveI(), rowsRead, nullptr, nxSqlOuterJoinNone,
                        nullptr);
    }
    transaction.Commit();
    inGroupOrder = builder.RequestedOrder() && builder.OutputOrderState() == 2;
  }
  int32_t keyCount = n;
  if (const TnxResult code =
          inGroupOrder ? 0 : grouping->SortRecords(&GroupByIndex, &keyCount, true, false)) {
    if (code == kUnsortableGroupColumns) RaiseUnsortableGroups();
    throw EnxBaseException::CreateByCode(code);
  }
  GroupLog(select, "Elapsed (intermediate result):" + std::to_string(GroupElapsedMs(started)),
           true);

  // The group scan.
  GroupLog(select, "Grouping result", true);
  const int64_t scanStarted = int64_t(nxEngineClock().NowMs());
  std::unique_ptr<TnxSqlTableProxy> result = nxSqlCreateResultTable(select, context, &hidden);
  std::vector<TnxSqlFieldProxy*> hiddenSources;
  for (const TnxSqlHiddenOrderColumn& column : hidden)
    hiddenSources.push_back(&grouping->GetField(groups.IndexOf(column.Field)));
  int64_t groupsWritten = 0;
  {
    if (!hashedRun)
      for (int32_t j = 0; j < aggregates.GetCount(); ++j)
        aggregates.GetAggregate(j)->PrepareForField(&grouping->GetField(n + j));
    TGroupRebinding rebinding;
    const auto rebind = [&](TnxSqlNode* node) {
      for (TnxSqlFieldRef* ref : ScanGroupRefs(select, context, groups, node).Grouped)
        rebinding.Rebind(ref, &grouping->GetField(groups.IndexOf(ref->GetField(context, false))));
    };
    for (int32_t i = 0; i < select.Columns().GetCount(); ++i) rebind(select.Columns().GetItem(i).Node());
    rebind(select.GetHaving());

    TnxSqlCondExp* having = select.GetHaving();
    std::vector<uint8_t> previous(size_t(grouping->RecordLength()));
    std::vector<Variant> key(static_cast<size_t>(n) + 0), values(key);
    const auto writeGroup = [&] {
      const TnxSqlTableProxy::TBufferScope restore(*grouping, previous.data());
      if (!having || having->EvaluateTruth(context) == nxSqlTruthTrue) {
        WriteResultRow(select, context, *result, hiddenSources);
        ++groupsWritten;
      }
      aggregates.ResetCounters();
    };
    TnxSqlBuildTransaction transaction(*proxy);
    {
      TnxSqlBatchInsertGuard batch(*result);
      bool pending = false;
      int64_t rows = 0;
      const int32_t aggregateCount = aggregates.GetCount();
      std::string hashKey;
      // Hashed: each row is a whole group, its accumulators kept aside.
      for (bool more = hashedRun && grouping->First(); more; more = grouping->Next()) {
        if (++rows % 4096 == 0) nxCheckOperationTimeout();
        hashKey.clear();
        for (int32_t i = 0; i < n; ++i) {
          grouping->GetField(i).GetValue(nullptr, values[size_t(i)]);
          GroupHashAppendKey(hashKey, values[size_t(i)]);
        }
        const auto found = hashed.Index.find(hashKey);
        if (found == hashed.Index.end()) throw Exception("Group lost between hash and scan");
        TGroupStatesIn in(aggregates, hashed.States.data() + found->second * size_t(aggregateCount));
        if (!having || having->EvaluateTruth(context) == nxSqlTruthTrue) {
          WriteResultRow(select, context, *result, hiddenSources);
          ++groupsWritten;
        }
      }
      for (bool more = !hashedRun && grouping->First(); more; more = grouping->Next()) {
        if (++rows % 4096 == 0) nxCheckOperationTimeout();
        bool newGroup = !pending;
        for (int32_t i = 0; i < n; ++i) {
          grouping->GetField(i).GetValue(nullptr, values[size_t(i)]);
          if (pending && !newGroup &&
              nxSqlCompareVariantsNullsEqual(values[size_t(i)], key[size_t(i)], 0, 0) !=
                  nxSqlEqual)
            newGroup = true;
        }
        if (newGroup) {
          if (pending) writeGroup();
          key = values;
          pending = true;
        }
        aggregates.AccumulateRow(context);
        std::memcpy(previous.data(), grouping->RecordBuffer(), previous.size());
      }
      if (pending) writeGroup();
    }
    transaction.Commit();
  }
  // The accumulators read the grouping table, which goes now.
  aggregates.ReleaseCounters();
  grouping.reset();
  GroupLog(select, "Groups written:" + std::to_string(groupsWritten), false);
  GroupLog(select, "Elapsed (grouping):" + std::to_string(GroupElapsedMs(scanStarted)), false);

  FinishGroupedResult(select, *result);
  return result;
}

// ------------------------------------------------------ index key iteration

namespace {

// The lone aggregate factor of an expression, nil when it is more.
TnxSqlAggregate* GroupLoneAggregate(TnxSqlSimpleExpression* expression) {
  if (!expression || expression->TermCount() != 1 || expression->GetTerm(0)->FactorCount() != 1)
    return nullptr;
  auto* factor = dynamic_cast<TnxSqlFacAgg*>(expression->GetTerm(0)->GetFactor(0));
  return factor && !factor->Signed ? factor->Aggregate.get() : nullptr;
}

// What a result column of the key iteration takes from a group: a group
// column's key value, an aggregate's count, or an expression over the
// group columns.
struct TGroupKeyColumn {
  int32_t Group = -1;
  int32_t Counter = -1;
  TnxSqlSimpleExpression* Expression = nullptr;
};

// COUNT(*) counts every key; COUNT(c) of group column c only keys whose
// c is not NULL.
struct TGroupKeyCounter {
  int32_t Group = -1;
  int64_t Count = 0;
};

struct TGroupKeyIteration {
  TnxSqlContext* Context = nullptr;
  TnxCompKeyEngine* Engine = nullptr;
  TnxSqlTableProxy* Result = nullptr;
  int32_t Groups = 0;
  std::vector<TGroupKeyColumn> Columns;
  std::vector<TGroupKeyCounter> Counters;
  std::vector<uint8_t> Previous;
  bool HasPrevious = false;
  int64_t Keys = 0;
  int64_t Written = 0;
  // Limited: two groups tell EXISTS and a scalar sub-query enough.
  int64_t GroupLimit = -1;
  std::exception_ptr Failure;
  std::vector<Variant> Values;
  // The table's group fields: an expression column reads the key's values
  // from them (no record is read, so the record buffer is free).
  std::vector<TnxSqlFieldProxy*> GroupFields;
  bool HasExpressions = false;

  bool KeyIsNull(const uint8_t* key, int32_t field) {
    Engine->KeyToVariants(key, field, Values);
    return Values[0].IsNull();
  }
  void Count(const uint8_t* key) {
    for (TGroupKeyCounter& counter : Counters)
      if (counter.Group < 0 || !KeyIsNull(key, counter.Group)) ++counter.Count;
  }
  void WriteGroup() {
    const uint8_t* key = Previous.data();
    if (HasExpressions)
      for (size_t g = 0; g < GroupFields.size(); ++g) {
        Engine->KeyToVariants(key, int32_t(g), Values);
        GroupFields[g]->SetValue(Values[0], 0, true);
      }
    Result->InitRecordBuffer();
    for (size_t i = 0; i < Columns.size(); ++i) {
      Variant value;
      if (Columns[i].Expression) {
        Columns[i].Expression->GetValue(Context, value);
      } else if (Columns[i].Group >= 0) {
        Engine->KeyToVariants(key, Columns[i].Group, Values);
        value = Values[0];
      } else {
        value = Variant(Counters[size_t(Columns[i].Counter)].Count);
      }
      Result->GetField(int32_t(i)).SetValue(value, 0, true);
    }
    if (const TnxResult code = Result->InsertRecord(false))
      throw EnxBaseException::CreateByCode(code);
    ++Written;
    for (TGroupKeyCounter& counter : Counters) counter.Count = 0;
  }
  // Keys of one group read before the rest of its run is passed in one
  // search (nothing counted): a DISTINCT over an index of a few keys each
  // held a thousand times reads a few keys per group, while one of all
  // distinct keys still reads them in a row.
  static constexpr int32_t kRunBeforePassing = 16;
  int32_t Run = 0;
  // The scan ended to pass the rest of Previous's run.
  bool PassRun = false;
  // False ends the scan.
  bool OnKey(const uint8_t* key) {
    if (++Keys % 4096 == 0) nxCheckOperationTimeout();
    if (HasPrevious && Engine->CompareKeys(Previous.data(), key, Groups, 0) != 0) {
      WriteGroup();
      if (GroupLimit >= 0 && Written >= GroupLimit) return false;
      HasPrevious = false;
    }
    if (!HasPrevious) {
      std::memcpy(Previous.data(), key, Previous.size());
      HasPrevious = true;
      Run = 0;
    }
    Count(key);
    if (Counters.empty() && ++Run >= kRunBeforePassing) {
      PassRun = true;
      return false;
    }
    return true;
  }
};

// The index whose leading key fields are the group columns in order,
// each holding its value unchanged and text case-sensitively; empty when
// there is none.
std::string GroupFindIterationIndex(TnxSqlTableProxy& table, const TGroupColumns& groups) {
  const int32_t n = int32_t(groups.Fields.size());
  for (int32_t i = 0; i < table.GetIndexCount(); ++i) {
    std::string name;
    table.GetIndexName(i, name);
    uint8_t duplicates = 0;
    std::string constraint;
    TnxSqlIndexSegmentInfoArray segments;
    int32_t count = 0;
    bool filtered = false;
    try {
      table.GetIndexInfo(name, duplicates, constraint, segments, count, filtered);
    } catch (const std::exception&) {
      continue;
    }
    if (filtered || count < n || int32_t(segments.size()) < n) continue;
    bool fits = true;
    for (int32_t k = 0; k < n && fits; ++k)
      fits = segments[size_t(k)].FieldNumber == groups.Fields[size_t(k)]->FieldIndex() &&
             !(segments[size_t(k)].IsTextKey && segments[size_t(k)].IgnoreCase);
    if (fits) return name;
  }
  return {};
}

// Only COUNTs over one whole table, whose group columns lead an index:
// the groups and their counts come from the index keys, no record read.
std::unique_ptr<TnxSqlTableProxy> GroupIterateIndexKeys(TnxSqlSELECT& select,
                                                        TnxSqlContext* context,
                                                        const TGroupColumns& groups,
                                                        TnxSqlAggregateList& aggregates,
                                                        int64_t groupLimit) {
  if (select.GetWhere() || select.GetHaving() || select.TableList().GetCount() != 1 ||
      select.TableList().GetItem(0).IsResult())
    return nullptr;
  TnxSqlTableProxy* table = select.GetTableProxy(context, 0);
  if (!table || !table->TableCursor() || table->IsVirtualTable()) return nullptr;
  GroupLog(select, "Looking for index to iterate grouping", true);

  TGroupKeyIteration iteration;
  iteration.Context = context;
  iteration.Groups = int32_t(groups.Fields.size());
  for (int32_t j = 0; j < aggregates.GetCount(); ++j) {
    TnxSqlAggregate& aggregate = *aggregates.GetAggregate(j);
    if (aggregate.Kind != nxSqlAggCount || aggregate.Distinct) return nullptr;
    TGroupKeyCounter counter;
    if (TnxSqlSimpleExpression* argument = aggregate.Argument()) {
      TnxSqlFieldProxy* field = nullptr;
      if (!argument->IsPlainColumn(context, field) || !field) return nullptr;
      counter.Group = groups.IndexOf(field);
      if (counter.Group < 0) return nullptr;
    }
    iteration.Counters.push_back(counter);
  }
  TnxColumnList& columns = select.Columns();
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    auto* expression = nxSqlAsSimpleExpression(columns.GetItem(i).Node());
    TGroupKeyColumn column;
    TnxSqlFieldProxy* field = nullptr;
    if (TnxSqlAggregate* aggregate = GroupLoneAggregate(expression)) {
      for (int32_t j = 0; j < aggregates.GetCount() && column.Counter < 0; ++j)
        if (aggregates.GetAggregate(j) == aggregate) column.Counter = j;
    } else if (expression && expression->IsPlainColumn(context, field) && field) {
      column.Group = groups.IndexOf(field);
    } else if (expression && !HasAggregate(*expression)) {
      // Over the group columns only (the column check saw to that).
      column.Expression = expression;
      iteration.HasExpressions = true;
    }
    if (column.Group < 0 && column.Counter < 0 && !column.Expression) return nullptr;
    iteration.Columns.push_back(column);
  }
  iteration.GroupFields = groups.Fields;

  const std::string index = GroupFindIterationIndex(*table, groups);
  if (index.empty()) {
    GroupLog(select, "No current index found", true);
    return nullptr;
  }
  const std::string formerIndex = table->ActiveIndexName();
  table->SetActiveIndex(index);
  struct TRestoreIndex {
    TnxSqlTableProxy& Table;
    const std::string& Former;
    ~TRestoreIndex() {
      try {
        if (Former != nxSqlUnknownIndexName) Table.SetActiveIndex(Former);
      } catch (...) {
      }
    }
  } restoreIndex{*table, formerIndex};
  iteration.Engine = dynamic_cast<TnxCompKeyEngine*>(table->TableCursor()->ActiveKeyEngine());
  if (!iteration.Engine || iteration.Engine->KeyFieldCount() < iteration.Groups) return nullptr;
  // Every key field read back must hold the field's value unchanged.
  for (int32_t k = 0; k < iteration.Groups; ++k)
    if (!iteration.Engine->GetKeyFieldEngine(k).IsExact()) return nullptr;
  GroupLog(select, "Using index \"" + index + "\" to iterate.", false);

  std::unique_ptr<TnxSqlTableProxy> result = nxSqlCreateResultTable(select, context);
  iteration.Result = result.get();
  iteration.Previous.resize(iteration.Engine->KeyLength());
  iteration.GroupLimit = groupLimit;
  TnxSqlBuildTransaction transaction(*select.DatabaseProxy());
  {
    TnxSqlBatchInsertGuard batch(*result);
    if (const TnxResult code = table->TableCursor()->SetToBegin())
      throw EnxBaseException::CreateByCode(code);
    // Without a record callback no record is read: 0 goes on, 2 ends.
    const auto onKey = [](void* data, const void* key, TnxRefNr) -> uint8_t {
      auto& it = *static_cast<TGroupKeyIteration*>(data);
      try {
        return it.OnKey(static_cast<const uint8_t*>(key)) ? 0 : 2;
      } catch (...) {
        it.Failure = std::current_exception();
        return 2;
      }
    };
    // A scan starts at its range: the rest of a run is passed by starting
    // the range after it.
    struct TResetRange {
      TnxServerTableCursor* Cursor = nullptr;
      ~TResetRange() {
        if (Cursor) Cursor->RangeReset();
      }
    } resetRange;
    for (;;) {
      iteration.PassRun = false;
      table->TableCursor()->ScanRecords(nullptr, false, onKey, &iteration, nullptr, nullptr,
                                        nullptr);
      if (iteration.Failure) std::rethrow_exception(iteration.Failure);
      if (!iteration.PassRun) break;
      resetRange.Cursor = table->TableCursor();
      if (const TnxResult code =
              resetRange.Cursor->RangeSet(iteration.Groups, 0, true, iteration.Previous.data(),
                                          false, 0, 0, true, nullptr, true))
        throw EnxBaseException::CreateByCode(code);
    }
    if (iteration.HasPrevious) iteration.WriteGroup();
  }
  transaction.Commit();
  return result;
}

}  // namespace

// DISTINCT over plain columns of one table that lead an index: each key
// once.
std::unique_ptr<TnxSqlTableProxy> nxSqlIterateDistinctKeys(TnxSqlSELECT& select,
                                                           TnxSqlContext* context,
                                                           int64_t rowCap) {
  if (!select.GetDistinct() || select.GetWhere() || select.GetHaving() ||
      select.TableList().GetCount() != 1)
    return nullptr;
  TnxSqlTableProxy* table = select.GetTableProxy(context, 0);
  if (!table) return nullptr;
  TGroupColumns columns;
  for (int32_t i = 0; i < select.Columns().GetCount(); ++i) {
    auto* expression = nxSqlAsSimpleExpression(select.Columns().GetItem(i).Node());
    TnxSqlFieldProxy* field = nullptr;
    if (!expression || !expression->IsPlainColumn(context, field) || !field ||
        &field->OwnerTable() != table || columns.IndexOf(field) >= 0)
      return nullptr;
    columns.Fields.push_back(field);
    columns.Names.push_back(field->GetName());
  }
  TnxSqlAggregateList none(nullptr);
  const int64_t limit =
      rowCap >= 0 && select.GetTopCount() == -1 && !select.GetOrderBy() ? rowCap : -1;
  return GroupIterateIndexKeys(select, context, columns, none, limit);
}

}  // namespace nx
