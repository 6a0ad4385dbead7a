// Whether a SELECT's result can be the base table itself, and the live
// cursor that presents it.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllUtils.h"
#include "nxsqlAggregate.h"
#include "nxsqlBlock.h"
#include "nxsqlCP.h"
#include "nxsqlCPIn.h"
#include "nxsqlCondExp.h"
#include "nxsqlColumns.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFac.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlFieldRef.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlLiveCursor.h"
#include "nxsqlOrderItems.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableRef.h"

namespace nx {

namespace {

// Decides whether a SELECT over one table can be answered by a cursor on that table instead of a
// copied result, and opens that cursor. nxSqlTryOpenLive first turns down the query shapes that
// cannot map row for row, then collects the result columns, looks for an index that gives the
// ORDER BY's order and tries to turn a single-term WHERE into a key range. The range only narrows
// what is read: the whole WHERE text still goes along as the filter, so a range may be wider than
// the condition but must not be narrower. The base cursor is left alone; index and range are set
// on a clone of it. Null means the live request was refused, with the reason logged.
struct TSelectLiveScan {
  bool Parameter = false;
  bool Subquery = false;
  bool InSubquery = false;
};

// Callback for EnumNodes, with userData pointing at the scan being filled. Flags are only set, not
// cleared, so one finding anywhere in the tree is enough.
void SelectLiveScanNode(void* userData, TnxSqlNode* node, void*) {
  auto& scan = *static_cast<TSelectLiveScan*>(userData);
  if (auto* factor = dynamic_cast<TnxSqlFac*>(node); factor && factor->IsParameter())
    scan.Parameter = true;
  if (node->IsSelectNode()) {
    scan.Subquery = true;
    // The walk goes up to the root of the statement, not just to the node the scan began at, so an
    // IN predicate at any level above the subquery counts.
    for (TnxSqlNode* up = node->Parent(); up; up = up->Parent())
      if (dynamic_cast<TnxSqlCPIn*>(up)) scan.InSubquery = true;
  }
}

TSelectLiveScan SelectLiveScan(TnxSqlNode* node) {
  TSelectLiveScan scan;
  // A missing node, such as the WHERE of a query without one, leaves all the flags false.
  if (node) node->EnumNodes(&SelectLiveScanNode, &scan, nullptr, true);
  return scan;
}

// The base table's cursor cloned for writing, whatever mode the query
// opened the table in.
std::unique_ptr<TnxSqlTableProxy> SelectLiveClone(TnxSqlSELECT& select, TnxSqlTableProxy& base) {
  // A result code other than zero becomes an exception, so a failed clone is an error for the
  // caller and not a refusal of the live request.
  TnxAbstractCursor* clone = nullptr;
  if (const TnxResult code = base.GetCursor()->DoClone(nxomReadWrite, clone, false))
    throw EnxSqlTableProxyException::CreateByCode(code);
  auto* cursor = dynamic_cast<TnxServerBaseCursor*>(clone);
  if (!cursor) {
    // No proxy holds the clone yet, so it has to be freed here before the throw.
    nxFreeServerObject(clone);
    throw EnxSqlTableProxyException::CreateByCode(DBIERR_INVALIDHNDL);
  }
  auto table = std::make_unique<TnxSqlTableProxy>(&select, base.Alias(), base.TableName(), cursor,
                                                  base.DatabaseProxy());
  table->SetTemporaryTable(true);
  return table;
}

// The key range a live cursor is restricted to: per key segment from the
// first, the low and the high value (Empty where a bound is open).
struct TSelectLiveRange {
  std::vector<Variant> Low;
  std::vector<Variant> High;
  // Length of the prefix value in the last segment reached, or 0 when that segment is bound by
  // whole values. SelectLiveSetRange tells the two kinds of range apart by it.
  int32_t PartialLength = 0;
  std::vector<TnxSqlCondFactor*> Used;
};

// Builds key ranges over one index from the AND factors of one OR term.
class TSelectLiveRangeBuilder {
public:
  TSelectLiveRangeBuilder(TnxSqlContext* context, TnxSqlTableProxy& table, TnxSqlBlock* block,
                          const TnxSqlCondTerm& term, const TnxSqlIndexSegmentInfoArray& segments)
      : FContext(context), FTable(table), FBlock(block), FTerm(term), FSegments(segments) {}

  // The deepest segment the range reaches, -1 for none.
  int32_t Build(int32_t depth, TSelectLiveRange& range) {
    // Reached when an equality has fixed each segment so far: the last one is the answer. An index
    // with no segments gives -1 at once.
    if (depth >= int32_t(FSegments.size())) {
      Verbose("Not enough columns in index key");
      return depth - 1;
    }
    const TnxSqlIndexSegmentInfo& segment = FSegments[size_t(depth)];
    TRelation equal;
    // The first pass wants an equality or a prefix on this segment. Factors are taken in the order
    // written: an equality ends the search, but a prefix that comes before it is taken at once and
    // closes the range here.
    for (const auto& factor : FTerm.Factors()) {
      Verbose("Considering equality expressions (if any)");
      TRelation relation;
      if (!Relation(*factor, relation)) continue;
      if (!Fits(relation, segment, false)) continue;
      if (relation.Op == nxSqlRelEqual) {
        equal = relation;
        break;
      }
      if (relation.Op == nxSqlRelPrefix) {
        range.Used.push_back(relation.Factor);
        Variant value;
        relation.Value->GetValue(FContext, value);
        Grow(range.Low, depth);
        Grow(range.High, depth);
        if (value.IsNull()) {
          Verbose("  NULL value argument");
          // The -1 passes up through the recursion unchanged, so a null value drops the whole
          // range on this index, including segments already bound. The rows are then left to
          // another index or to the filter alone.
          return -1;
        }
        range.Low[size_t(depth)] = value;
        range.High[size_t(depth)] = value;
        range.PartialLength = int32_t(value.AsString().size());
        Verbose("  partial key equal range found");
        // Nothing deeper is tried after a prefix: keys that share only the start of this segment
        // are not in order by the next one.
        return depth;
      }
    }
    if (equal.Factor) {
      range.Used.push_back(equal.Factor);
      Variant value;
      equal.Value->GetValue(FContext, value);
      // The null test comes after this call, so it judges the value in the form that goes into the
      // key.
      TnxSqlCPSimple::KeyValueAsCompared(FContext, equal.Value, value);
      if (value.IsNull()) {
        Verbose("  NULL value argument");
        return -1;
      }
      Grow(range.Low, depth);
      Grow(range.High, depth);
      range.Low[size_t(depth)] = value;
      range.High[size_t(depth)] = value;
      Verbose("  equal range found");
      // Only an equality lets the next segment take part. For an index on (A, B) and A = 1 AND B >
      // 5, depth 0 sets Low and High to {1}; depth 1 then makes Low {1, 5}, leaves High at {1} and
      // returns 1.
      return Build(depth + 1, range);
    }
    // The second pass runs when no equality or prefix fits. The first ordering comparison that
    // fits supplies one bound, and its mirror image, if there is one, the other.
    for (const auto& factor : FTerm.Factors()) {
      Verbose("Considering non-equality expressions (if any)");
      TRelation relation;
      if (!Relation(*factor, relation) || !Fits(relation, segment, true)) continue;
      // The closing operator is the opposite one of the same strictness. With A > 1 AND A < 10 the
      // low bound 1 is closed by 10; with A >= 1 AND A < 10 only <= would close it, so the high
      // end stays open and the filter drops the rows from 10 up.
      TnxSqlRelOp closing = nxSqlRelNone;
      bool upper = false;
      switch (relation.Op) {
        case nxSqlRelEqual:
          continue;
        case nxSqlRelLessEqual: closing = nxSqlRelGreaterEqual; upper = true; break;
        case nxSqlRelLess: closing = nxSqlRelGreater; upper = true; break;
        case nxSqlRelGreater: closing = nxSqlRelLess; break;
        case nxSqlRelGreaterEqual: closing = nxSqlRelLessEqual; break;
        default:
          Verbose("  unsupported operator");
          continue;
      }
      Variant value;
      relation.Value->GetValue(FContext, value);
      if (value.IsNull()) {
        Verbose("  NULL value argument");
        return -1;
      }
      std::vector<Variant>& bound = upper ? range.High : range.Low;
      Grow(bound, depth);
      bound[size_t(depth)] = value;
      // The result is not needed: without a closing bound the range is simply open on that side
      // and still serves.
      FindClosingBound(depth, upper ? range.Low : range.High, range, closing, segment);
      Verbose("  " + std::string(nxSqlRelOpName(relation.Op)) + " sub-range found");
      range.Used.push_back(relation.Factor);
      return depth;
    }
    // No condition fits this segment, so the range ends at the one before it; at depth 0 that is
    // -1, no range.
    return depth - 1;
  }

private:
  // One factor read as a comparison between a column and a value. A null Factor means none was
  // found, which is how Build tests its equality; the pointers belong to the parsed statement.
  struct TRelation {
    TnxSqlCondFactor* Factor = nullptr;
    TnxSqlSimpleExpression* Value = nullptr;
    TnxSqlRelOp Op = nxSqlRelNone;
    TnxSqlFieldProxy* Field = nullptr;
  };

  void Verbose(const std::string& text) {
    if (FBlock) FBlock->AddVerboseLogLine(text);
  }
  static void Grow(std::vector<Variant>& values, int32_t depth) {
    if (int32_t(values.size()) < depth + 1) values.resize(size_t(depth) + 1);
  }
  // Fills relation and returns true only for a usable comparison on a field of this table. Op and
  // Field may have been written even when it returns false, so read them only after true. Value
  // can still be null, when the other side is no simple expression; Fits and FindClosingBound
  // check that.
  bool Relation(TnxSqlCondFactor& factor, TRelation& relation) {
    bool nullRelation = false, exact = true;
    TnxSqlNode* value = nullptr;
    if (!factor.GetKeyRelation(FContext, &FTable, true, nullRelation, exact, value, relation.Op,
                               relation.Field) ||
        nullRelation || !relation.Field)
      return false;
    relation.Factor = &factor;
    relation.Value = nxSqlAsSimpleExpression(value);
    Verbose("  Found relation: \"" + WideToAnsi(factor.GetSqlText(), 0) + "\"");
    return true;
  }
  // Text keys serve only when they ignore case, and only for equalities
  // and prefixes: a range over a case-sensitive key could leave out rows
  // that a comparison ignoring case (or a collation) lets through, and an
  // ordered bound folded to one case leaves out others ("Babc" lies
  // between 'AB' and 'b' but its folded key does not). The filter checks
  // every row kept.
  bool Fits(const TRelation& relation, const TnxSqlIndexSegmentInfo& segment, bool ordered) {
    const bool sameField = relation.Field->FieldIndex() == segment.FieldNumber;
    const bool textFits = !segment.IsTextKey || (segment.IgnoreCase && !ordered);
    // Ascending matters only to ordered bounds: in a descending segment the low and the high end
    // change places, while an equality finds the same keys either way.
    if (relation.Value && sameField && textFits && (!ordered || segment.Ascending)) return true;
    Verbose("  key does not match conditions:");
    if (!textFits) Verbose("    case mismatch");
    if (!relation.Value) Verbose("    argument is not a simple expression");
    if (!sameField)
      Verbose("    not the right column name (\"" + relation.Field->GetName() + "\" vs \"" +
              FTable.FieldsDescriptor().Field(segment.FieldNumber).Name() + "\")");
    return false;
  }
  // Looks for the other end of a range Build has begun. The caller has already passed the segment
  // through Fits, so only value, field and operator are checked here. The first match wins: for A
  // > 1 AND A < 10 AND A < 5 the high bound is 10, and the filter removes the rest.
  bool FindClosingBound(int32_t depth, std::vector<Variant>& values, TSelectLiveRange& range,
                        TnxSqlRelOp op, const TnxSqlIndexSegmentInfo& segment) {
    Verbose("  Looking for closure expression");
    for (const auto& factor : FTerm.Factors()) {
      TRelation relation;
      if (!Relation(*factor, relation)) continue;
      if (!relation.Value || relation.Field->FieldIndex() != segment.FieldNumber) {
        Verbose("  key does not match conditions");
        continue;
      }
      if (relation.Op != op) {
        Verbose("  not the right operator");
        continue;
      }
      Variant value;
      relation.Value->GetValue(FContext, value);
      // Unlike in Build, a null value here costs only this factor: the search goes on, and the
      // bound stays open if nothing else closes it.
      if (value.IsNull()) continue;
      Grow(values, depth);
      values[size_t(depth)] = value;
      range.Used.push_back(relation.Factor);
      Verbose("  Range closed!");
      return true;
    }
    Verbose("  none found");
    return false;
  }

  // The table, term and segments are held by reference and must outlive the builder. The block may
  // be null, in which case nothing is logged.
  TnxSqlContext* FContext;
  TnxSqlTableProxy& FTable;
  TnxSqlBlock* FBlock;
  const TnxSqlCondTerm& FTerm;
  const TnxSqlIndexSegmentInfoArray& FSegments;
};

// Leading values up to the first open bound, at most Count.
int32_t SelectLiveBoundCount(const std::vector<Variant>& values, int32_t count) {
  // For Low {1, 5} and High {1} with a count of 2 this gives 2 and 1: the range starts at (1, 5)
  // and runs to the end of the keys with 1 in the first segment.
  int32_t n = 0;
  while (n < count && n < int32_t(values.size()) && !values[size_t(n)].IsEmpty()) ++n;
  return n;
}

void SelectLiveSetRange(TnxSqlTableProxy& clone, const TSelectLiveRange& range, int32_t depth) {
  // A prefix segment is not counted as a whole one. For A = 1 AND B LIKE 'ab%' the depth is 1 and
  // the partial length 2, so the count is 1.
  const int32_t count = depth + (range.PartialLength > 0 ? 0 : 1);
  std::vector<Variant> low = range.Low, high = range.High;
  // The slot beyond the count is where a prefix value sits; cutting the vectors to the count
  // itself would lose it. Without a prefix that slot is Empty.
  low.resize(size_t(count) + 1);
  high.resize(size_t(count) + 1);
  // Both ends are inclusive even for < and >, so A > 1 also reads the rows with 1; the filter
  // takes them out.
  clone.SetRange(low, high, SelectLiveBoundCount(range.Low, count),
                 SelectLiveBoundCount(range.High, count), true, true, range.PartialLength);
}

// Tells whether the locale comparison applies to a segment. A field number outside the table's
// fields counts as not text, so that comparison is skipped for it.
bool SelectLiveIsTextField(TnxSqlTableProxy& base, int32_t field) {
  if (field < 0 || field >= base.GetFieldCount()) return false;
  const TnxFieldType type = base.GetField(field).FieldType();
  return type == nxtChar || type == nxtWideChar || type == nxtShortString ||
         type == nxtNullString || type == nxtWideString;
}

// The locale a segment over a text column orders by: its own, else its
// column's (as a copy sorted without a locale of its own; 0 and the system
// default alike).
uint32_t SelectLiveSegmentLocale(TnxSqlTableProxy& base, const TnxSqlIndexSegmentInfo& segment) {
  uint32_t locale = segment.LocaleDescriptor ? segment.LocaleDescriptor->GetLocale() : 0;
  if (locale == 0 && segment.FieldNumber >= 0 && segment.FieldNumber < base.GetFieldCount())
    locale = base.GetField(segment.FieldNumber).GetLocaleId();
  return locale == 0 ? nxSqlDefaultLocale : locale;
}

// The locale an ORDER BY item orders by, as the copied result sorts: its
// LOCALE or COLLATE name (an unknown name matches nothing), else the
// column's.
uint32_t SelectLiveItemLocale(const TnxSqlOrderItem& item, TnxSqlTableProxy& base,
                              const TnxSqlIndexSegmentInfo& segment) {
  // A locale given on the item goes before a collation name; the name is looked up only when the
  // locale is 0.
  int32_t locale = item.Locale;
  if (locale == 0) {
    const std::string name = item.Collation.Get();
    if (!name.empty()) locale = nxLocaleFromName(name);
    if (locale < 0) return 0xFFFFFFFFu;
  }
  // The temporary segment carries only the field number, so the index's own locale is left out on
  // purpose. With an index in locale 1031 over a column in 1033, a plain ORDER BY wants 1033 and
  // the index is not taken.
  if (locale == 0) return SelectLiveSegmentLocale(base, {segment.FieldNumber});
  return uint32_t(locale);
}

// The first index whose leading segments give the ORDER BY's order; empty
// when none does.
std::string SelectLiveOrderIndex(TnxSqlTableProxy& base, const TnxSqlOrderList& order,
                                 TnxSqlBlock* block) {
  auto verbose = [&](const std::string& text) {
    if (block) block->AddVerboseLogLine(text);
  };
  for (int32_t i = 0; i < base.GetIndexCount(); ++i) {
    std::string indexName;
    base.GetIndexName(i, indexName);
    verbose("Considering index: " + indexName);
    uint8_t duplicates = 0;
    std::string constraint;
    TnxSqlIndexSegmentInfoArray segments;
    int32_t segmentCount = 0;
    bool filtered = false;
    base.GetIndexInfo(indexName, duplicates, constraint, segments, segmentCount, filtered);
    // The key may have more segments than the ORDER BY has items, since an index on (A, B) is also
    // ordered by A, but not fewer. A filtered index does not hold every row.
    if (filtered || segmentCount < order.GetCount() ||
        int32_t(segments.size()) < order.GetCount()) {
      verbose("  not all requested columns present in key");
      continue;
    }
    bool matches = true;
    for (int32_t k = 0; k < order.GetCount() && matches; ++k) {
      const TnxSqlOrderItem& item = *order.Item(k);
      if (!item.Column) continue;
      const TnxSqlIndexSegmentInfo& segment = segments[size_t(k)];
      std::string name = item.Column->GetColumnName();
      // The field descriptor has bare names, so a qualified column such as T.NAME is compared as
      // NAME.
      if (const size_t point = name.rfind('.'); point != std::string::npos) name.erase(0, point + 1);
      const std::string position = std::to_string(k);
      if (!nxSqlSameName(base.FieldsDescriptor().Field(segment.FieldNumber).Name(), name)) {
        verbose("  Column \"" + name + "\" not present in key");
        matches = false;
      } else if (segment.Ascending == item.Descending) {
        // One flag says ascending and the other descending, so equal flags mean opposite
        // directions.
        verbose("  Column #" + position + " is sorted in the wrong direction");
        matches = false;
      } else if (segment.IgnoreCase != item.IgnoreCase) {
        verbose("  Column #" + position + " has different casing semantics");
        matches = false;
      } else if (SelectLiveIsTextField(base, segment.FieldNumber) &&
                 SelectLiveItemLocale(item, base, segment) !=
                     SelectLiveSegmentLocale(base, segment)) {
        verbose("  Column #" + position + " has different locale semantics");
        matches = false;
      } else if (uint8_t(segment.NullBehaviour) != uint8_t(item.NullBehaviour)) {
        // The two settings are compared by number, so the values of both enumerations have to stay
        // in step.
        verbose("  Column #" + position + " has different null behaviour");
        matches = false;
      }
    }
    if (matches) {
      if (block) block->AddLogLine("Found matching index:" + indexName);
      return indexName;
    }
  }
  return {};
}

// A select item that is one call of a named function or an aggregate (the
// language's own forms, CASE and the like, are calculated columns).
bool SelectLiveLoneCall(TnxSqlSimpleExpression& expression) {
  // Only a call that is the whole expression counts. ABS(X) + 1 is more than one lone factor and
  // goes on as a calculated column; an aggregate inside a larger expression is caught later by
  // HasAggregates.
  if (expression.TermCount() != 1) return false;
  TnxSqlTerm* term = expression.GetTerm(0);
  if (term->FactorCount() != 1) return false;
  TnxSqlFac* factor = term->GetFactor(0);
  if (dynamic_cast<TnxSqlFacAgg*>(factor)) return true;
  auto* column = dynamic_cast<TnxSqlFacColumn*>(factor);
  TnxSqlFieldRef* ref = column ? column->FieldRef() : nullptr;
  return ref && (ref->GetFunction() || ref->GetArgCount() > 0);
}

}  // namespace

// Refusals return null before any clone exists. A failed clone throws instead, because cloning
// happens outside the try block at the end.
TnxAbstractCursor* nxSqlTryOpenLive(TnxSqlSELECT& select, TnxSqlContext* context) {
  TnxSqlBlock* block = select.GetOwnerBlock();
  auto log = [&](const std::string& text) {
    if (block) block->AddLogLine(text);
  };
  auto verbose = [&](const std::string& text) {
    if (block) block->AddVerboseLogLine(text);
  };
  auto refuse = [&](const std::string& reason) -> TnxAbstractCursor* {
    log(reason + ", live request cannot be satisfied");
    return nullptr;
  };
  log("Live result requested");

  TnxSqlSelectionList* selection = select.GetSelectionList();
  const TSelectLiveScan whereScan = SelectLiveScan(select.GetWhere());
  bool selectionSubquery = false;
  for (int32_t i = 0; selection && i < selection->GetCount(); ++i)
    if (SelectLiveScan(selection->GetSelection(i)->GetExpression()).Subquery)
      selectionSubquery = true;
  // A subquery in the WHERE is refused only beneath an IN predicate, whereas in the select list
  // any subquery is.
  if (whereScan.InSubquery || selectionSubquery) return refuse("Query has sub query");
  if (!select.GetIntoTableName().empty()) return refuse("Query has INTO clause");
  TnxSqlTableRefList* tables = select.GetTableRefList();
  TnxSqlTableRef* tableRef = tables && tables->GetCount() > 0 ? tables->GetTableRef(0) : nullptr;
  TnxSqlTableProxy* base = tableRef ? select.GetTableProxy(context, 0) : nullptr;
  // Tested ahead of the table count, so a query whose first table is a system table is refused for
  // that reason even when it joins others.
  if (base && base->IsVirtualTable()) return refuse("Request is for a system table");
  if (!tables || tables->GetCount() != 1 || select.TableList().GetCount() != 1)
    return refuse("Request is for multi-table query");
  if (!base || !tableRef->IsNamedTable() || tableRef->IsView() || base->IsTemporaryTable() ||
      base->TableName().empty())
    return refuse("Outermost table is an intermediate result");
  if ((select.GetGroupBy() && select.GetGroupBy()->GetCount() > 0) || select.GetHaving())
    return refuse("Query is grouped");
  // A negative count means no limit; TOP 0 is a limit too and is refused.
  if (select.GetTopCount() >= 0) return refuse("Request is limited");
  if (select.GetDistinct()) return refuse("Request is for distinct values");
  if (base->DatabaseProxy() != select.DatabaseProxy())
    return refuse("Table is not part of the current default database");
  // The filter and the calculators are rebuilt from SQL text, which would
  // carry a parameter's value as SQL.
  if (whereScan.Parameter) return refuse("Query has parameters");

  TnxSqlLiveColumnList columns;
  for (int32_t i = 0; selection && i < selection->GetCount(); ++i) {
    TnxSqlSelection& item = *selection->GetSelection(i);
    if (item.IsStar()) {
      // A star stands for all the table's fields in their descriptor order. A null expression
      // marks a column taken straight from the table.
      for (int32_t f = 0; f < base->FieldsDescriptor().GetFieldCount(); ++f)
        columns.push_back({base->FieldsDescriptor().Field(f).Name(), nullptr});
      continue;
    }
    TnxSqlSimpleExpression* expression = item.GetExpression();
    // The text is taken before the null test because the refusal messages quote it.
    const std::string text = expression ? WideToAnsi(expression->GetSqlText(), 0) : std::string();
    if (!expression) return refuse("A Column requested (" + text + ") is not all simple source columns");
    const std::string name = item.GetResultName();
    TnxSqlFieldRef* lone = item.GetLoneFieldRef();
    // Only a column under its own name is passed straight through. A AS B takes the calculated
    // path below, so a BLOB column is accepted plain but refused once it is renamed.
    if (lone && nxSqlSameName(lone->GetFieldName(), name)) {
      columns.push_back({name, nullptr});
      continue;
    }
    if (SelectLiveLoneCall(*expression))
      return refuse("Column expression \"" + text + "\" is a function expression");
    if (nxSqlIsBlobFieldType(expression->GetFieldType(context)))
      return refuse("Column expression \"" + text + "\" is a BLOB expression");
    if (SelectLiveScan(expression).Parameter) return refuse("Query has parameters");
    // A calculated column without a result name goes by its SQL text.
    columns.push_back({name.empty() ? text : name, expression});
  }

  // Aggregates without GROUP BY make one row of all: no row of the table
  // can stand for it.
  if (select.HasAggregates()) return refuse("Query is grouped");

  std::string orderIndex;
  auto* order = dynamic_cast<TnxSqlOrderList*>(select.GetOrderBy());
  if (order && order->GetCount() > 0) {
    verbose("Query is ordered - look for matching index");
    verbose("  Columns:");
    for (const TnxSqlLiveColumn& column : columns) verbose("  " + column.Name);
    orderIndex = SelectLiveOrderIndex(*base, *order, block);
    if (orderIndex.empty())
      return refuse("Query is ordered in a way that does not match an existing index");
  }

  std::unique_ptr<TnxSqlTableProxy> clone;
  std::u16string filter;
  TnxSqlCondExp* where = select.GetWhere();
  if (!where) {
    clone = SelectLiveClone(select, *base);
    // Without an ORDER BY the first index, if the table has one, sets the order the rows are
    // presented in.
    std::string firstIndex = orderIndex;
    if (firstIndex.empty() && clone->GetIndexCount() > 0) clone->GetIndexName(0, firstIndex);
    if (!firstIndex.empty()) clone->SetActiveIndex(firstIndex);
  } else {
    verbose("Query has a WHERE clause");
    // The text covers the whole condition, including factors a range also uses, which is what lets
    // the ranges be wider than the condition.
    filter = where->GetSqlText();
    if (orderIndex.empty())
      verbose("No index previously selected. Looking for possible ranges on any index");
    else
      verbose("Index previously selected. Looking for possible ranges on that index");
    // Only a single OR term can become a range: for A = 1 OR B = 2, a range on A would lose rows
    // that match only B.
    if (where->GetTermCount() == 1) {
      int32_t best = -1;
      for (int32_t i = 0; i < base->GetIndexCount(); ++i) {
        std::string indexName;
        base->GetIndexName(i, indexName);
        // An ordered result keeps its index; the range may only use it.
        if (!orderIndex.empty() && !nxSqlSameName(indexName, orderIndex)) continue;
        uint8_t duplicates = 0;
        std::string constraint;
        TnxSqlIndexSegmentInfoArray segments;
        int32_t segmentCount = 0;
        bool filtered = false;
        base->GetIndexInfo(indexName, duplicates, constraint, segments, segmentCount, filtered);
        // A filtered index does not hold every record.
        if (filtered) continue;
        // Build takes the number of segments from the array's size, so the array is fitted to the
        // reported count; a negative count gives an empty array and no range.
        segments.resize(size_t(std::max(segmentCount, 0)));
        verbose("Trying to build range using index " + indexName);
        TSelectLiveRange range;
        TSelectLiveRangeBuilder builder(context, *base, block, *where->GetTerm(0), segments);
        const int32_t depth = builder.Build(0, range);
        if (depth < 0) {
          verbose("Did not find range");
          continue;
        }
        log("Found range. Depth:" + std::to_string(depth + 1));
        // Deeper ranges win and equal depths go to the later index: depths 0, 1, 1 end with the
        // third.
        if (depth < best) continue;
        verbose("Best so far");
        best = depth;
        // Each better index gets a fresh clone, and the assignment destroys the one before it, so
        // no earlier range or index lingers.
        clone = SelectLiveClone(select, *base);
        clone->SetActiveIndex(indexName);
        SelectLiveSetRange(*clone, range, depth);
      }
    }
    if (!clone) {
      // No index gave a range, so the clone covers the whole table, in the ORDER BY's index if
      // there is one, and the filter does all the selecting.
      clone = SelectLiveClone(select, *base);
      if (!orderIndex.empty()) clone->SetActiveIndex(orderIndex);
    }
  }
  if (select.IsSingleStar() && filter.empty()) {
    // The proxy is destroyed when this function returns. Giving up ownership first keeps the
    // returned cursor alive for the caller.
    clone->SetCursorNotOwned(true);
    return clone->GetCursor();
  }
  try {
    return nxSqlOpenLiveCursor(*clone, context, filter, columns);
  } catch (const std::exception&) {
    // Past the making of the mapping cursor the clone's cursor is gone.
    if (clone->CursorNotOwned()) throw;
    // The clone still owns its cursor here and releases it on return, so this failure can end as
    // an ordinary refusal.
    log(filter.empty() ? "Not able to build the live cursor, live request cannot be satisfied"
                       : "Not able to build valid SQL filter, live request cannot be satisfied");
    return nullptr;
  }
}

}  // namespace nx
