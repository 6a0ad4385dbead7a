// What the hash join and the merge join share: their trace, the filters a
// side's rows pass, the test that two join columns can be hashed and
// ordered as the equality test compares them, and the search for an index
// that serves the join columns.
#include "nxsqlRowBuilderJoins.h"

#include <atomic>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlBlock.h"
#include "nxsqlCondExp.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlSelect.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

void TnxSqlJoinTrace::Log(std::string_view text) const {
  if (Block) Block->AddLogLine(text);
}

void TnxSqlJoinTrace::Verbose(std::string_view text) const {
  if (Block) Block->AddVerboseLogLine(text);
}

// Lets a caller skip building costly trace text; the index search tests this before it describes
// each candidate's segments.
bool TnxSqlJoinTrace::VerboseOn() const noexcept { return Block && Block->Verbose(); }

void TnxSqlJoinTrace::LogEnd(uint64_t startedMs, int64_t rowsWritten) const {
  // startedMs must come from the same engine clock. The subtraction is done in 64 bits and only
  // the difference is narrowed for the %d.
  Log(Format("%s %d", std::string("Elapsed:"),
             int32_t(uint64_t(nxEngineClock().NowMs()) - startedMs)));
  Log("Records written:" + nxSqlJoinCountText(rowsWritten));
  Log("");
}

// The sign is put back last so that it never counts as a digit. A comma goes before each digit
// that has a multiple of three digits from itself to the end: 1234567 has 7, so commas fall at i =
// 1 (6 left) and i = 4 (3 left), giving 1,234,567.
std::string nxSqlJoinCountText(int64_t value) {
  const std::string digits = std::to_string(value < 0 ? -value : value);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return value < 0 ? "-" + text : text;
}

std::string nxSqlJoinTableName(const TnxSqlTableProxy& table) {
  return TnxSqlSELECT::TableTraceName(table);
}

// Stops at the first filter that is not true, so an unknown result from a NULL rejects the row
// just as false does. An empty list passes every row.
bool nxSqlJoinFiltersPass(const std::vector<TnxSqlCondFactor*>& filters, TnxSqlContext* context) {
  for (TnxSqlCondFactor* filter : filters)
    if (filter->GetTruthValue(context) != nxSqlTruthTrue) return false;
  return true;
}

namespace {

// One setting for the whole process, created on first use; it is atomic because different threads
// may read and set it.
std::atomic<TnxSqlJoinMethods>& JoinMethodsSlot() {
  static std::atomic<TnxSqlJoinMethods> methods{TnxSqlJoinMethods::Chosen};
  return methods;
}

}  // namespace

// Swaps and answers the old value in one step, which is what TnxSqlJoinMethodsScope keeps and puts
// back. Nested scopes must therefore end in reverse order.
TnxSqlJoinMethods nxSqlSetJoinMethods(TnxSqlJoinMethods methods) noexcept {
  return JoinMethodsSlot().exchange(methods);
}

TnxSqlJoinMethods nxSqlJoinMethods() noexcept { return JoinMethodsSlot().load(); }

// Each factor is tried as a join equality first, then as a filter of the first table, then of the
// second. A refusal returns at once and leaves what was already appended in the sides and
// joinFactors, so after false the caller must not use them.
bool nxSqlClassifyJoinFactors(TnxSqlCondTerm& term, TnxSqlContext* context, uint8_t outerJoinKind,
                              TnxSqlJoinSide& first, TnxSqlJoinSide& second,
                              std::vector<TnxSqlCondFactor*>& joinFactors,
                              const TnxSqlJoinTrace& trace) {
  // Kinds 1 and 3 preserve the first table, 2 and 3 the second.
  const bool firstFilters = outerJoinKind != 1 && outerJoinKind != 3;
  // A condition on a preserved side cannot drop that side's rows, since they still have to appear
  // null-extended. With kind 1, a factor on the second table alone becomes its filter, while one
  // on the first table alone refuses the whole condition.
  const bool secondFilters = outerJoinKind != 2 && outerJoinKind != 3;
  for (int32_t i = 0; i < term.GetFactorCount(); ++i) {
    TnxSqlCondFactor* factor = term.GetFactor(i);
    bool classified = false;
    try {
      TnxSqlFieldProxy* a = nullptr;
      TnxSqlFieldProxy* b = nullptr;
      // A negated equality must not be taken for a join column pair, as it would match exactly the
      // wrong rows.
      if (!factor->Negated &&
          factor->GetJoinColumns(context, first.Table, true, a, b, second.Table) && a && b) {
        // The three lists grow together: position i of both Columns lists and of joinFactors
        // belongs to the same equality.
        first.Columns.push_back(a);
        second.Columns.push_back(b);
        joinFactors.push_back(factor);
        classified = true;
      } else if (firstFilters && factor->IsColumnFilter(context, first.Table)) {
        first.Filters.push_back(factor);
        classified = true;
      } else if (secondFilters && factor->IsColumnFilter(context, second.Table)) {
        second.Filters.push_back(factor);
        classified = true;
      }
    } catch (const std::exception&) {
      // A factor that raises counts as unclassified, so the join method is declined and the
      // exception goes no further.
      classified = false;
    }
    if (!classified) {
      trace.Verbose(WideToAnsi(factor->GetSqlText()) + " is not a simple relation between " +
                    nxSqlJoinTableName(*first.Table) + " and " +
                    nxSqlJoinTableName(*second.Table));
      return false;
    }
  }
  // A condition made up of filters alone, or without factors, has nothing to hash or order by.
  return !joinFactors.empty();
}

void nxSqlJoinCollectFilters(TnxSqlRowBuilder& builder, bool ofJoinExpression,
                             TnxSqlCondExp* where, TnxSqlJoinSide (&sides)[2],
                             const std::vector<TnxSqlCondFactor*>& joinFactors) {
  // The copies are made before the WHERE filters are appended; the other way round, those would be
  // cloned as well and owned twice. Filters keeps pointing at the originals here, not at the
  // copies.
  for (TnxSqlJoinSide& side : sides)
    for (TnxSqlCondFactor* filter : side.Filters)
      side.OwnedFilters.emplace_back(
          static_cast<TnxSqlCondFactor*>(filter->Clone(filter->Parent()).release()));
  // With several terms joined by OR, a factor of one term need not hold for a result row, so it
  // could not be used to drop rows.
  if (!ofJoinExpression || !where || where->GetTermCount() != 1) return;
  TnxSqlFactorList collected[2];
  builder.CollectFilters(sides[0].Table, sides[1].Table, collected[0], &collected[1], joinFactors);
  for (int32_t i = 0; i < 2; ++i)
    for (std::unique_ptr<TnxSqlCondFactor>& filter : collected[i]) {
      // The plain pointer is taken before the move. Moving the owner leaves the factor at its
      // address, so the view stays valid for as long as OwnedFilters holds it.
      sides[i].Filters.push_back(filter.get());
      sides[i].OwnedFilters.push_back(std::move(filter));
    }
}

// reason is written only when the answer is false; locale stays nil unless both columns are text
// and pass.
bool nxSqlJoinColumnsMatch(const TnxSqlFieldProxy& first, const TnxSqlFieldProxy& second,
                           const TnxLocaleDescriptor*& locale, std::string& reason) {
  locale = nullptr;
  const TnxFieldType type = first.FieldType();
  if (type != second.FieldType()) {
    reason = "Join attribute types don't match";
    return false;
  }
  // Two values within the tolerance are equal to the equality test yet can hash to different
  // buckets or sort apart, so matches would be lost.
  if (type == nxtSingle || type == nxtDouble || type == nxtExtended) {
    reason = "Join attributes are floating-point values compared with a tolerance";
    return false;
  }
  if (nxSqlIsLargeObjectType(type)) {
    reason = "Join attributes are large objects";
    return false;
  }
  if (nxSqlIsStringType(type)) {
    // Under such a comparison 'ab' and 'ab ' are equal, but as whole values they would hash and
    // order differently.
    if (first.GetDecimals() != 0 || second.GetDecimals() != 0) {
      reason = "Join attributes are compared without trailing blanks";
      return false;
    }
    const TnxLocaleDescriptor* a = first.GetLocaleDescriptor();
    const TnxLocaleDescriptor* b = second.GetLocaleDescriptor();
    // Only two explicit locales can conflict. When just one column has a descriptor, the pair is
    // accepted and that descriptor is used for both.
    if (a && b &&
        (a->GetLocale() != b->GetLocale() || a->GetCompareFlags() != b->GetCompareFlags())) {
      reason = "Join attribute locales don't match";
      return false;
    }
    locale = a ? a : b;
  }
  return true;
}

namespace {

const char* JoinNullBehaviourText(TnxNullBehaviour behaviour) {
  switch (behaviour) {
    case nbTop: return "nulls at top";
    case nbBottom: return "nulls at bottom";
    case nbAsAscend: return "nulls as ascend";
    case nbFilterNull: return "nulls filtered";
    default: return "non-nulls filtered";
  }
}

// An index that filters NULLs or non-NULLs does not hold every row of the table, so it cannot
// stand in for reading the table.
bool JoinNullsOrdered(TnxNullBehaviour behaviour) {
  return behaviour == nbTop || behaviour == nbBottom || behaviour == nbAsAscend;
}

// The segment keys the column as the merge key does: ascending, NULLs
// first, the whole value, text case-sensitive in the column's locale.
bool JoinSegmentHasMergeOrder(TnxKeyFieldDescriptor& segment, const TnxSqlFieldProxy& column) {
  if (!segment.Ascending() || segment.NullBehaviour() != nbTop) return false;
  // A length override keys only the start of the value, and a named key field engine may order by
  // rules of its own.
  if (segment.OverrideLengthChars() > 0 || !segment.KeyFieldEngine().empty()) return false;
  auto* text = dynamic_cast<TnxTextKeyFieldDescriptor*>(&segment);
  if (text && text->IgnoreCase()) return false;
  if (column.FieldType() == nxtGuid && !text) return false;
  const TnxLocaleDescriptor* own = column.GetLocaleDescriptor();
  const TnxLocaleDescriptor* keyed = segment.GetLocaleDescriptor();
  // Two missing locales agree; one missing against one present does not.
  if (!own || !keyed) return own == keyed;
  return own->GetLocale() == keyed->GetLocale() &&
         own->GetCompareFlags() == keyed->GetCompareFlags();
}

// The table's unfiltered composite keys that have segments, in index
// order: the candidates of both searches.
std::vector<std::pair<TnxIndexDescriptor*, TnxCompKeyDescriptor*>> JoinCandidateKeys(
    TnxSqlTableProxy& table) {
  // A table without a cursor, dictionary or indices descriptor gives an empty list, which both
  // searches report as no index found. The pointers answered belong to the dictionary.
  std::vector<std::pair<TnxIndexDescriptor*, TnxCompKeyDescriptor*>> keys;
  TnxServerBaseCursor* cursor = table.GetCursor();
  TnxDataDictionary* dictionary = cursor ? cursor->GetDataDictionary() : nullptr;
  TnxMainIndicesDescriptor* indices = dictionary ? dictionary->IndicesDescriptor() : nullptr;
  for (int32_t number = 0; indices && number < indices->IndexCount(); ++number) {
    TnxIndexDescriptor& index = indices->Index(number);
    auto* key = dynamic_cast<TnxCompKeyDescriptor*>(&index.KeyDescriptor());
    // A filtered index can lack rows the join needs. The segment count test lets callers read
    // segment 0 unchecked.
    if (key && !key->Filter() && key->GetKeyFieldCount() > 0) keys.emplace_back(&index, key);
  }
  return keys;
}

}  // namespace

std::string nxSqlFindExistingJoinIndex(TnxSqlTableProxy& table,
                                       const std::vector<TnxSqlFieldProxy*>& columns,
                                       bool& unique, bool requireOrder, bool activate,
                                       const TnxSqlJoinTrace& trace) {
  unique = false;
  trace.Verbose("Looking for existing join index");
  std::string found;
  for (const auto& [indexPointer, key] : JoinCandidateKeys(table)) {
    TnxIndexDescriptor& index = *indexPointer;
    if (trace.VerboseOn()) {
      std::string segments = " ( ";
      for (int32_t i = 0; i < key->GetKeyFieldCount(); ++i) {
        TnxKeyFieldDescriptor& segment = key->GetKeyField(i);
        const TnxLocaleDescriptor* locale = segment.GetLocaleDescriptor();
        segments += table.GetField(segment.FieldNumber()).GetName() + " [" +
                    JoinNullBehaviourText(segment.NullBehaviour()) +
                    (locale ? Format(", locale:%d", int32_t(locale->GetLocale()))
                            : std::string(", no expl. locale")) +
                    "] ";
      }
      trace.Verbose("  possible candidate key:" + index.Name() + segments + ")");
    }
    // A longer key is fine, because rows ordered by (A, B, C) are also ordered by (A, B).
    if (key->GetKeyFieldCount() < int32_t(columns.size())) continue;
    bool suitable = true;
    for (size_t i = 0; suitable && i < columns.size(); ++i) {
      TnxKeyFieldDescriptor& segment = key->GetKeyField(int32_t(i));
      const TnxSqlFieldProxy& column = *columns[i];
      // Columns are matched position by position: for join columns (A, B) an index on (A, B, C)
      // serves, one on (B, A) does not.
      suitable = segment.FieldNumber() == column.FieldIndex() &&
                 JoinNullsOrdered(segment.NullBehaviour()) &&
                 (!requireOrder || JoinSegmentHasMergeOrder(segment, column)) &&
                 (column.FieldType() != nxtGuid ||
                  dynamic_cast<TnxTextKeyFieldDescriptor*>(&segment));
    }
    if (!suitable) continue;
    trace.Verbose("Found suitable join index: " + index.Name());
    found = index.Name();
    // A no-duplicates index on (A, B, C) may still hold many rows for one (A, B), so uniqueness
    // needs the segment count to equal the column count.
    unique = index.DuplicatesMode() != nxIndexDuplicates &&
             key->GetKeyFieldCount() == int32_t(columns.size());
    if (unique) {
      trace.Verbose("Join index is unique");
      // Without a unique index the loop runs on and the last suitable one wins: of plain X and Y,
      // Y is answered; a unique Z after them is answered instead.
      break;
    }
  }
  // The table's active index changes only when a suitable index was found and the caller asked for
  // it.
  if (found.empty())
    trace.Verbose("No suitable index found");
  else if (activate)
    table.SetActiveIndex(found);
  return found;
}

// Only the first segment matters here, since the index has to bound a single column; further
// segments merely make it non-unique. Any one of the join columns may be that segment.
std::string nxSqlFindJoinRangeIndex(TnxSqlTableProxy& table,
                                    const std::vector<TnxSqlFieldProxy*>& columns,
                                    int32_t& column, const TnxSqlJoinTrace& trace) {
  column = -1;
  trace.Verbose("Looking for join range index on " + nxSqlJoinTableName(table));
  std::string found;
  for (const auto& [indexPointer, key] : JoinCandidateKeys(table)) {
    TnxIndexDescriptor& index = *indexPointer;
    TnxKeyFieldDescriptor& first = key->GetKeyField(0);
    for (size_t i = 0; i < columns.size(); ++i) {
      const TnxSqlFieldProxy& candidate = *columns[i];
      const TnxFieldType type = candidate.FieldType();
      // Restricted to numbers and date-times, whose order does not depend on a locale, so a lowest
      // and highest key mean the same in any ascending index.
      if (first.FieldNumber() != candidate.FieldIndex() || !first.Ascending() ||
          !JoinNullsOrdered(first.NullBehaviour()) ||
          !(nxSqlIsNumericType(type) || nxSqlIsDateTimeType(type)))
        continue;
      trace.Verbose("Found suitable join range index: " + index.Name());
      trace.Verbose("Join field:" + candidate.GetName());
      found = index.Name();
      // Name and position are set together, so column always tells which join column the answered
      // index starts with; it stays -1 when the name is empty.
      column = int32_t(i);
      // A single-segment index without duplicates cannot be bettered, so the search ends;
      // otherwise a later candidate replaces this one.
      if (index.DuplicatesMode() != nxIndexDuplicates && key->GetKeyFieldCount() == 1) {
        trace.Verbose("Join index is unique");
        return found;
      }
    }
  }
  if (found.empty()) trace.Verbose("No suitable join range index found");
  return found;
}

}  // namespace nx
