/*
 * Evaluates the SQL functions with a syntax of their own: CASE, COALESCE, NULLIF, POSITION,
 * SUBSTRING, TRIM and EXTRACT, and holds the factor that wraps one of them. A shared base keeps
 * the arguments in numbered slots, finds the type once per binding through ComputeType, and lets
 * GetValue either copy a folded constant or call the function's Compute. CASE keeps its WHEN
 * clauses in lists outside the slots, so it repeats the tree queries, copying and streaming for
 * them. A searched CASE whose results are numbers can also be bound to an evaluator that works
 * without Variants. Saving and loading have no field names to go by, so both must walk the
 * children in the same order.
 */
#include "nxsqlSimpleFunc.h"

#include <algorithm>
#include <array>
#include <climits>

#include "DateTime.h"
#include "IcuCodePages.h"
#include "nxsqlCP.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlNodeStream.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

bool IsStringValue(const Variant& v) { return v.IsString(); }

// A value as text; byte arrays byte by byte.
std::u16string TextOf(const Variant& value) {
  // No code page is applied: a byte becomes the code unit of the same value, so the bytes 41 E9
  // (hex) give U+0041 U+00E9, and positions in the text equal positions in the array.
  if (value.IsByteArray()) {
    const auto& bytes = value.BytesRef();
    return std::u16string(bytes.begin(), bytes.end());
  }
  return value.AsWideString();
}

// Saturated to 32 bits.
int64_t Clamp32(int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }


// Locales of several values merged left to right. The node's text is
// built only for the error: a CASE of n WHENs asks for its locale often.
const TnxLocaleDescriptor* MergeLocales(TnxSqlContext* context,
                                        const std::vector<TnxSqlSimpleExpression*>& values,
                                        const TnxSqlNode& node) {
  // The first locale is taken as it comes, even nil; from the second on, a locale is checked
  // against the merged one and not against its predecessors one by one.
  const TnxLocaleDescriptor* merged = nullptr;
  bool first = true;
  for (TnxSqlSimpleExpression* value : values) {
    const TnxLocaleDescriptor* locale = value->GetLocale(context);
    if (first) {
      merged = locale;
      first = false;
      continue;
    }
    if (!nxSqlLocalesCompatible(merged, locale))
      throw Exception("Incompatible locales in expression:" + WideToAnsi(node.GetSqlText()));
    // A nil or default locale gives way to the next one, while a specific locale stays. Default
    // followed by a specific one yields the specific one, and so does the reverse order.
    if (!merged || (context && merged == context->DefaultLocale())) merged = locale;
  }
  return merged;
}

// The numeric order of the promotion table.
constexpr std::array<TnxFieldType, 15> kNumeric = {
    nxtByte,   nxtWord16, nxtWord32, nxtInt8,      nxtInt16,    nxtInt32, nxtInt64, nxtAutoInc,
    nxtSingle, nxtDouble, nxtExtended, nxtCurrency, nxtRecRev, nxtBCD,   nxtFmtBCD};

// The index found here is used directly as row and column of the promotion table in
// nxSqlCaseResultType, so the order of kNumeric and the order of that table must change together.
// -1 marks a type that is not a number.
int NumericRank(TnxFieldType t) {
  for (size_t i = 0; i < kNumeric.size(); ++i)
    if (kNumeric[i] == t) return int(i);
  return -1;
}

// Whether a result of type Own may stand where Expected is asked: text
// for text, a date-time for a date-time, else the same type (any integer
// for an integer when IntegerClass).
bool ResultFits(TnxFieldType own, TnxFieldType expected, bool integerClass) {
  if (nxSqlIsStringOrBlobType(expected)) return nxSqlIsStringOrBlobType(own);
  if (nxSqlIsDateTimeType(expected)) return nxSqlIsDateTimeType(own);
  // With integerClass an INT16 result fits where INT32 is asked; without it the two must be the
  // same type.
  if (integerClass && nxSqlIsIntegerType(expected)) return nxSqlIsIntegerType(own);
  return own == expected;
}

}  // namespace

// The equality of simple CASE and NULLIF. It knows no locale and no blank padding: texts match
// only code unit by code unit. NULL equals nothing, not even NULL, so a NULL operand never picks a
// WHEN.
bool nxSqlPlainValuesEqual(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return false;
  // A text never equals a number.
  if (IsStringValue(a) || IsStringValue(b))
    return IsStringValue(a) && IsStringValue(b) && a.AsWideString() == b.AsWideString();
  // Texts have been dealt with above, so a byte array here can meet only another byte array, a
  // number or the like; the last two never match.
  if (a.IsByteArray() || b.IsByteArray())
    return a.IsByteArray() && b.IsByteArray() && a.BytesRef() == b.BytesRef();
  // Integers are compared in 64 bits because a double holds them exactly only up to 2^53:
  // 9007199254740993 and 9007199254740992 would come out equal as doubles.
  if (a.IsOrdinal() && b.IsOrdinal()) return a.AsInt64() == b.AsInt64();
  return a.AsDouble() == b.AsDouble();
}

// Merges the type found so far with the next result's type; false means the two cannot stand in
// one CASE. Current is passed by value, so a caller may hand in its running type as both current
// and result. Result can be written even when the answer is false, so it counts only after true.
bool nxSqlCaseResultType(TnxFieldType current, TnxFieldType next, TnxFieldType& result) {
  using T = TnxFieldType;
  // Rows: current; columns: next (numeric order above).
  static constexpr T B = nxtByte, W16 = nxtWord16, W32 = nxtWord32, I8 = nxtInt8,
                     I16 = nxtInt16, I32 = nxtInt32, I64 = nxtInt64, Sg = nxtSingle,
                     Db = nxtDouble, Ex = nxtExtended, Cu = nxtCurrency, RR = nxtRecRev,
                     BC = nxtBCD, FB = nxtFmtBCD;
  (void)B;
  // The table is not symmetric, so the order of the clauses matters: byte followed by int8 gives
  // int16, while int8 followed by byte gives int32. Two bytes already widen to word16. Int32
  // followed by double is row 5, column 9: double.
  static constexpr T kTable[15][15] = {
      {W16, W16, W32, I16, I16, I32, I64, W32, Sg, Db, Ex, Cu, RR, BC, FB},
      {W16, W16, W32, I32, I32, I32, I64, W32, Sg, Db, Ex, Cu, RR, BC, FB},
      {W32, W32, W32, I64, I64, I64, I64, W32, Sg, Db, Ex, Cu, RR, BC, FB},
      {I32, I32, I64, I8, I16, I32, I64, I64, Sg, Db, Ex, Cu, RR, BC, FB},
      {I32, I32, I64, I16, I16, I32, I64, I64, Sg, Db, Ex, Cu, RR, BC, FB},
      {I32, I32, I64, I32, I32, I32, I64, I64, Sg, Db, Ex, Cu, RR, BC, FB},
      {I64, I64, I64, I64, I64, I64, I64, I64, Db, Db, Ex, Cu, RR, BC, FB},
      {W32, W32, W32, I64, I64, I64, I64, W32, Db, Db, Ex, Cu, RR, BC, FB},
      {Sg, Sg, Sg, Sg, Sg, Sg, Sg, Sg, Sg, Db, Ex, Cu, RR, Db, Db},
      {Db, Db, Db, Db, Db, Db, Db, Db, Db, Db, Ex, Cu, RR, Db, Db},
      {Ex, Ex, Ex, Ex, Ex, Ex, Ex, Ex, Ex, Ex, Ex, Cu, RR, Ex, Ex},
      {Cu, Cu, Cu, Cu, Cu, Cu, Cu, Cu, Cu, Cu, Cu, Cu, RR, BC, FB},
      {W32, W32, W32, I64, I64, I64, I64, I64, Sg, Db, Ex, Cu, RR, BC, FB},
      {BC, BC, BC, BC, BC, BC, BC, BC, Db, Db, Ex, BC, RR, BC, FB},
      {FB, FB, FB, FB, FB, FB, FB, FB, FB, FB, FB, FB, RR, FB, FB},
  };
  const int row = NumericRank(current), column = NumericRank(next);
  if (row >= 0 || column >= 0) {
    // A number mixes only with a number; text, date-time or blob on either side is a mismatch.
    if (row < 0 || column < 0) return false;
    result = kTable[row][column];
    return true;
  }
  if (nxSqlIsStringType(current)) {
    if (!nxSqlIsStringType(next)) return false;
    // The first string type decides how much it takes in: CHAR becomes whatever string follows,
    // WIDECHAR accepts only itself, and the short and null-terminated kinds absorb the character
    // types but give way to other strings.
    switch (current) {
      case nxtChar: result = next; return true;
      case nxtWideChar:
        result = nxtWideChar;
        return next == nxtWideChar;
      case nxtBlobMemo:
        // A memo stays a memo next to any string except a wide memo, which makes the result wide.
        result = next == nxtBlobWideMemo ? nxtBlobWideMemo : nxtBlobMemo;
        return true;
      case nxtShortString:
        result = next == nxtChar || next == nxtWideChar || next == nxtShortString
                     ? nxtShortString : next;
        return true;
      case nxtNullString:
        result = next == nxtChar || next == nxtWideChar || next == nxtShortString ||
                         next == nxtNullString
                     ? nxtNullString : next;
        return true;
      case nxtWideString:
        // A wide string that meets either memo kind must become a wide memo, so that neither the
        // length nor the wide characters are lost.
        result = next == nxtBlobMemo || next == nxtBlobWideMemo ? nxtBlobWideMemo : nxtWideString;
        return true;
      default:
        result = nxtBlobWideMemo;
        return true;
    }
  }
  if (current == nxtInterval && (next == nxtDateTime || next == nxtInterval)) {
    result = nxtInterval;
    return true;
  }
  const bool currentBlob = current == nxtBlob || current == nxtBlobGraphic;
  const bool nextBlob = next == nxtBlob || next == nxtBlobGraphic;
  // Blobs mix only with blobs. One graphic side is enough to make the result graphic.
  if (currentBlob || nextBlob) {
    if (!(currentBlob && nextBlob)) return false;
    result = current == nxtBlob && next == nxtBlob ? nxtBlob : nxtBlobGraphic;
    return true;
  }
  // What is left has no promotion, so both types must be identical.
  result = current;
  return current == next;
}

// ------------------------------------------------------------------ base

TnxSqlSimpleFunc::TnxSqlSimpleFunc(TnxSqlNode* parent, size_t slots) : TnxSqlExprNode(parent) {
  // All slots start out nil. A nil slot stands for an optional argument that was not written,
  // which is why the loops below test each pointer.
  FArgs.resize(slots);
}

// Takes ownership and gives back a borrowed pointer, valid until the slot is filled again. A slot
// past the end grows the list, which COALESCE uses to append. A type already computed is not
// forgotten here, so arguments belong in place before the first GetFieldType.
TnxSqlSimpleExpression* TnxSqlSimpleFunc::SetArg(size_t slot,
                                                 std::unique_ptr<TnxSqlSimpleExpression> arg) {
  if (slot >= FArgs.size()) FArgs.resize(slot + 1);
  if (arg && arg->Parent() != this) arg->Reparent(this);
  FArgs[slot] = std::move(arg);
  return FArgs[slot].get();
}

// An absent argument prints as nothing, so CASE can print its optional operand without a test.
std::u16string TnxSqlSimpleFunc::ArgText(size_t slot) const {
  return Arg(slot) ? Arg(slot)->GetSqlText() : u"";
}

// This and the queries after it see the slots only. A function that keeps children elsewhere, as
// CASE does with its clauses, must extend each of them.
bool TnxSqlSimpleFunc::ReferencesTable(std::string_view tableName) {
  for (auto& a : FArgs)
    if (a && a->ReferencesTable(tableName)) return true;
  return false;
}
bool TnxSqlSimpleFunc::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  for (auto& a : FArgs)
    if (a && a->ReferencesColumn(tableName, columnName)) return true;
  return false;
}
bool TnxSqlSimpleFunc::DependsOnContext() {
  for (auto& a : FArgs)
    if (a && a->DependsOnContext()) return true;
  return false;
}
// Stops at the first argument that changed, so later arguments are not visited in that call.
bool TnxSqlSimpleFunc::Simplify() {
  for (auto& a : FArgs)
    if (a && a->Simplify()) return true;
  return false;
}
bool TnxSqlSimpleFunc::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  for (auto& a : FArgs)
    if (a && a->DependsOnTable(context, table)) return true;
  return false;
}
// The reverse of the queries above: one argument that depends on the row settles it as false, and
// a function without arguments is independent.
bool TnxSqlSimpleFunc::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  for (auto& a : FArgs)
    if (a && !a->IsRowIndependent(context, columnsAllowed)) return false;
  return true;
}
// Only the type is dropped. The constancy and the folded value of this node stay as they are.
void TnxSqlSimpleFunc::ResetBinding() {
  FTypeKnown = false;
  for (auto& a : FArgs)
    if (a) a->ResetBinding();
}

// ComputeType also checks the operands and may raise. The flag is set after it, so a failed
// attempt leaves the type unknown and the next call checks again.
TnxFieldType TnxSqlSimpleFunc::GetFieldType(TnxSqlContext* context) {
  if (!FTypeKnown) {
    FType = ComputeType(context);
    FTypeKnown = true;
  }
  return FType;
}

// Nil slots do not count against constancy, and with no arguments at all the answer is true.
bool TnxSqlSimpleFunc::ArgumentsConstant(TnxSqlContext* context) {
  for (auto& a : FArgs)
    if (a && !a->IsConstant(context)) return false;
  return true;
}

// Folds the node by running Compute once. The flags are set to "known, not constant" beforehand,
// so if Compute raises, the node is left in that state and FFolded is never taken for a result.
void TnxSqlSimpleFunc::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = false;
  if (!ArgumentsConstant(context)) return;
  Variant value;
  Compute(context, value);
  FFolded = value;
  FIsConstant = true;
}

// Compute runs per call only for a node that is not constant; a constant one hands out a copy of
// the value CheckConstant kept.
void TnxSqlSimpleFunc::GetValue(TnxSqlContext* context, Variant& value) {
  if (IsConstant(context)) {
    value = FFolded;
    return;
  }
  Compute(context, value);
}

// A deep copy: the arguments are cloned with this node as parent, and nil slots stay nil. Type and
// constancy are not copied but found anew, since the copy may be bound elsewhere.
void TnxSqlSimpleFunc::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlSimpleFunc>(source);
  FArgs.clear();
  FArgs.resize(other.FArgs.size());
  for (size_t i = 0; i < other.FArgs.size(); ++i)
    if (other.FArgs[i])
      FArgs[i].reset(static_cast<TnxSqlSimpleExpression*>(other.FArgs[i]->Clone(this).release()));
  FOption = other.FOption;
  FTypeKnown = false;
  FConstancyKnown = false;
}

// Demands the very same class, not just a common base. Overrides such as the one of CASE rely on
// that when they cast after calling this.
bool TnxSqlSimpleFunc::Equals(const TnxSqlNode* other) const {
  if (!other || typeid(*other) != typeid(*this)) return false;
  const auto* o = static_cast<const TnxSqlSimpleFunc*>(other);
  if (o->FOption != FOption || o->FArgs.size() != FArgs.size()) return false;
  for (size_t i = 0; i < FArgs.size(); ++i)
    if (!NodesEqual(FArgs[i].get(), o->FArgs[i].get())) return false;
  return true;
}

// The node itself is reported before its arguments, so a callback meets parents first.
void TnxSqlSimpleFunc::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool enterQueries) {
  callback(userData, this, data);
  for (auto& a : FArgs)
    if (a) a->EnumNodes(callback, userData, data, enterQueries);
}

// The number of slots is not written; it is fixed by the class. A slot that is not optional must
// be filled, as it is dereferenced here. COALESCE, whose count varies, has its own format.
void TnxSqlSimpleFunc::SaveToStream(TnxSqlPSMWriter& writer) const {
  for (size_t i = 0; i < FArgs.size(); ++i) {
    if (SlotOptional(i))
      writer.WriteOptionalNode(FArgs[i].get());
    else
      writer.WriteNode(*FArgs[i]);
  }
  if (HasOption()) writer.WriteInteger(FOption);
}

void TnxSqlSimpleFunc::LoadFromStream(TnxSqlPSMReader& reader) {
  // Runs over the slots the constructor made, and SlotOptional must answer as it did when saving,
  // or the reader loses its place in the stream.
  for (size_t i = 0; i < FArgs.size(); ++i)
    FArgs[i] = SlotOptional(i) ? reader.ReadOptionalNodeOf<TnxSqlSimpleExpression>(this)
                               : reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
  if (HasOption()) {
    const int32_t option = reader.ReadInteger();
    // The option later selects a mode or field, so a stored number outside 0..MaxOption is
    // rejected before it reaches the node.
    if (option < 0 || option > MaxOption()) TnxSqlPSMReader::RaiseIncompatible();
    FOption = option;
  }
}

// ----------------------------------------------------------- WHEN clauses

TnxFieldType TnxSqlSimpleWhenClause::ComputeType(TnxSqlContext* context) {
  // Boolean is only a placeholder for THEN NULL. CASE leaves such clauses out of its results, so
  // it does not enter the type of the whole CASE.
  return Result() ? Result()->GetFieldType(context) : nxtBoolean;
}

std::u16string TnxSqlSimpleWhenClause::GetSqlText() const {
  return u" WHEN " + ArgText(0) + u" THEN " + (Result() ? ArgText(1) : u" NULL");
}

std::u16string TnxSqlSimpleWhenClauseList::GetSqlText() const {
  // A blank for each clause, then the clauses.
  std::u16string text(size_t(GetCount()), u' ');
  for (int32_t i = 0; i < GetCount(); ++i) text += GetItem(i)->GetSqlText();
  return text;
}

// Defined here because destroying the unique_ptr members needs their complete types, and
// nxsqlCondExp.h is included in this file.
TnxSqlWhenClause::~TnxSqlWhenClause() = default;

// The clause is constant only if both children are, so replacing either one makes the constancy
// unknown again. Unlike SetArg this does not reparent, so the condition should come with this
// clause as its parent.
TnxSqlCondExp* TnxSqlWhenClause::SetCond(std::unique_ptr<TnxSqlCondExp> cond) {
  Cond = std::move(cond);
  FConstancyKnown = false;
  return Cond.get();
}

TnxSqlSimpleExpression* TnxSqlWhenClause::SetResult(
    std::unique_ptr<TnxSqlSimpleExpression> result) {
  Result = std::move(result);
  FConstancyKnown = false;
  return Result.get();
}

TnxFieldType TnxSqlWhenClause::GetFieldType(TnxSqlContext* context) {
  return Result ? Result->GetFieldType(context) : nxtBoolean;
}

// A clause has no value of its own to fold; CASE merely asks whether it could. The condition is
// required here and in the queries below, which dereference it untested, while a missing Result
// means THEN NULL and counts as constant.
void TnxSqlWhenClause::CheckConstant(TnxSqlContext* context) {
  FConstancyKnown = true;
  FIsConstant = Cond->IsConstant(context) && (!Result || Result->IsConstant(context));
}

bool TnxSqlWhenClause::ReferencesTable(std::string_view tableName) {
  return Cond->ReferencesTable(tableName) || (Result && Result->ReferencesTable(tableName));
}

bool TnxSqlWhenClause::ReferencesColumn(std::string_view tableName,
                                        std::string_view columnName) {
  return Cond->ReferencesColumn(tableName, columnName) ||
         (Result && Result->ReferencesColumn(tableName, columnName));
}

bool TnxSqlWhenClause::DependsOnContext() {
  return Cond->DependsOnContext() || (Result && Result->DependsOnContext());
}

bool TnxSqlWhenClause::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return Cond->DependsOnTable(context, table) || (Result && Result->DependsOnTable(context, table));
}

// Both parts must be independent, since the condition alone can make the chosen result vary from
// row to row.
bool TnxSqlWhenClause::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  return Cond->IsRowIndependent(context, columnsAllowed) &&
         (!Result || Result->IsRowIndependent(context, columnsAllowed));
}

bool TnxSqlWhenClause::Simplify() {
  if (Cond->Simplify()) {
    // A rewritten condition may have become constant or ceased to be, so the old answer no longer
    // holds.
    FConstancyKnown = false;
    return true;
  }
  return Result && Result->Simplify();
}

// In contrast to the functions, the constancy is forgotten too: the clause keeps no folded value
// that would have to survive.
void TnxSqlWhenClause::ResetBinding() {
  FConstancyKnown = false;
  Cond->ResetBinding();
  if (Result) Result->ResetBinding();
}

// Both children are cloned with this clause as parent, and a missing one in the source clears the
// one held here.
void TnxSqlWhenClause::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlWhenClause>(source);
  Cond.reset(other.Cond ? static_cast<TnxSqlCondExp*>(other.Cond->Clone(this).release())
                        : nullptr);
  Result.reset(other.Result
                   ? static_cast<TnxSqlSimpleExpression*>(other.Result->Clone(this).release())
                   : nullptr);
  FConstancyKnown = false;
}

bool TnxSqlWhenClause::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlWhenClause>(other);
  return o && NodesEqual(Cond.get(), o->Cond.get()) && NodesEqual(Result.get(), o->Result.get());
}

// The condition is always in the stream, the result carries a mark for its absence; SaveToStream
// writes them in this order.
void TnxSqlWhenClause::LoadFromStream(TnxSqlPSMReader& reader) {
  Cond = reader.ReadNodeOf<TnxSqlCondExp>(this);
  Result = reader.ReadOptionalNodeOf<TnxSqlSimpleExpression>(this);
  FConstancyKnown = false;
}

void TnxSqlWhenClause::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*Cond);
  writer.WriteOptionalNode(Result.get());
}

std::u16string TnxSqlWhenClause::GetSqlText() const {
  return u" WHEN " + (Cond ? Cond->GetSqlText() : u"") + u" THEN " +
         (Result ? Result->GetSqlText() : u" NULL");
}

void TnxSqlWhenClause::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool enterQueries) {
  callback(userData, this, data);
  if (Cond) Cond->EnumNodes(callback, userData, data, enterQueries);
  if (Result) Result->EnumNodes(callback, userData, data, enterQueries);
}

std::u16string TnxSqlWhenClauseList::GetSqlText() const {
  // A blank for each clause, then the clauses.
  std::u16string text(size_t(GetCount()), u' ');
  for (int32_t i = 0; i < GetCount(); ++i) text += GetItem(i)->GetSqlText();
  return text;
}

// ------------------------------------------------------------------- CASE

TnxSqlsfCase::TnxSqlsfCase(TnxSqlNode* parent) : TnxSqlSimpleFunc(parent, 2) {}

// Lists are made on first use, with this CASE as parent. A nil list therefore means that the form
// was not used, which the rest of the class tests for.
TnxSqlSimpleWhenClauseList& TnxSqlsfCase::EnsureSimpleList() {
  if (!SimpleList) SimpleList = std::make_unique<TnxSqlSimpleWhenClauseList>(this);
  return *SimpleList;
}

TnxSqlWhenClauseList& TnxSqlsfCase::EnsureSearchedList() {
  if (!SearchedList) SearchedList = std::make_unique<TnxSqlWhenClauseList>(this);
  return *SearchedList;
}

// The results that are really present, in a fixed order: searched clauses, simple clauses, ELSE
// last. THEN NULL and a missing ELSE are left out, so no entry is nil. Type, size, decimals,
// locale and the aggregate test are all built on this list, and ComputeType relies on a first
// clause's result being at index 0.
std::vector<TnxSqlSimpleExpression*> TnxSqlsfCase::Results() const {
  std::vector<TnxSqlSimpleExpression*> results;
  if (SearchedList)
    for (int32_t i = 0; i < SearchedList->GetCount(); ++i)
      if (SearchedList->Clause(i)->Result) results.push_back(SearchedList->Clause(i)->Result.get());
  if (SimpleList)
    for (int32_t i = 0; i < SimpleList->GetCount(); ++i)
      if (SimpleList->Clause(i)->Result()) results.push_back(SimpleList->Clause(i)->Result());
  if (Arg(1)) results.push_back(Arg(1));
  return results;
}

TnxFieldType TnxSqlsfCase::ComputeType(TnxSqlContext* context) {
  const std::vector<TnxSqlSimpleExpression*> results = Results();
  // The start is the first clause's result: the searched list's when it
  // exists, else the simple list's.
  const bool firstIsClause =
      SearchedList ? SearchedList->GetCount() > 0 && SearchedList->Clause(0)->Result
                   : SimpleList && SimpleList->GetCount() > 0 && SimpleList->Clause(0)->Result();
  TnxFieldType type = firstIsClause ? results[0]->GetFieldType(context) : nxtBoolean;
  // The type is folded from left to right, the running type being both input and output. THEN
  // byte, THEN int8, ELSE double goes from byte to int16 and then to double.
  for (size_t i = firstIsClause ? 1 : 0; i < results.size(); ++i)
    if (!nxSqlCaseResultType(type, results[i]->GetFieldType(context), type))
      throw Exception("Error: Type mismatch between cases in CASE statement");
  // The types of the conditions, and below of the WHEN values, are asked only for the operand
  // checks that come with them; the answers are not used.
  if (SearchedList)
    for (int32_t i = 0; i < SearchedList->GetCount(); ++i)
      SearchedList->Clause(i)->Cond->GetFieldType(context);
  if (SimpleList)
    for (int32_t i = 0; i < SimpleList->GetCount(); ++i)
      SimpleList->Clause(i)->Value()->GetFieldType(context);
  return type;
}

// Conditions are tried in order and only TRUE selects a clause; UNKNOWN is passed over like FALSE.
// Only the chosen result is evaluated, so a division by zero in another THEN does no harm. When no
// searched clause hits, control goes on to the simple list and then to ELSE.
void TnxSqlsfCase::Compute(TnxSqlContext* context, Variant& value) {
  if (SearchedList)
    for (int32_t i = 0; i < SearchedList->GetCount(); ++i) {
      TnxSqlWhenClause& clause = *SearchedList->Clause(i);
      if (clause.Cond->EvaluateTruth(context) != nxSqlTruthTrue) continue;
      if (clause.Result)
        clause.Result->GetValue(context, value);
      else
        value = Variant::Null();
      return;
    }
  Variant operand;
  // The operand is read once, before the loop, so all WHEN values are compared with the same
  // value.
  if (Arg(0)) Arg(0)->GetValue(context, operand);
  if (SimpleList)
    for (int32_t i = 0; i < SimpleList->GetCount(); ++i) {
      TnxSqlSimpleWhenClause& clause = *SimpleList->Clause(i);
      Variant candidate;
      clause.Value()->GetValue(context, candidate);
      // WHEN values are evaluated only up to the first match. A NULL operand or candidate never
      // matches, so CASE x WHEN NULL is always passed over.
      if (!nxSqlPlainValuesEqual(operand, candidate)) continue;
      if (clause.Result())
        clause.Result()->GetValue(context, value);
      else
        value = Variant::Null();
      return;
    }
  if (Arg(1))
    Arg(1)->GetValue(context, value);
  else
    value = Variant::Null();
}

namespace {

// A searched CASE over numbers: the first clause whose condition is TRUE
// gives the result, else ELSE; a missing result is NULL.
class TCaseNumber final : public TnxSqlNumericEval {
public:
  // Only Result is owned. The other pointers are borrowed from the tree and the evaluators, so
  // this evaluator must not be used after the tree it was bound to is gone.
  struct TWhen {
    TnxSqlCondExp* Cond;
    std::unique_ptr<TnxSqlNumericEval> Result;  // nil for NULL
    // The condition's sole factor and the count of condition changes it
    // was found at: asked per call of a function, the condition answers
    // through it without its layers.
    TnxSqlCondFactor* Sole = nullptr;
    // Means something only while Sole is set; a new clause has Sole nil, which sends its first
    // evaluation through the whole condition.
    uint64_t SoleChanges = 0;
    // The sole factor's predicate as a number against a constant, asked
    // here without its layers (nil: through the factor).
    TnxSqlNumericEval* Varied = nullptr;
    // Op and Constant are valid only while Varied is set.
    TnxSqlRelOp Op = 0;
    const TnxSqlNumber* Constant = nullptr;
    // The result's number when it is a constant (the usual THEN).
    const TnxSqlNumber* ResultConstant = nullptr;
  };
  TCaseNumber(std::vector<TWhen> clauses, std::unique_ptr<TnxSqlNumericEval> otherwise)
      : FClauses(std::move(clauses)), FElse(std::move(otherwise)) {
    // The CASE needs checking before a read as soon as one of its results does, for it is not
    // known beforehand which one will be picked.
    FChecked = FElse && FElse->Checked();
    FElseConstant = FElse ? FElse->ConstantNumber() : nullptr;
    for (TWhen& clause : FClauses) {
      FChecked |= clause.Result && clause.Result->Checked();
      clause.ResultConstant = clause.Result ? clause.Result->ConstantNumber() : nullptr;
    }
  }

  // Returns true with the number set, or false for NULL. A missing THEN or ELSE has a nil
  // evaluator and so comes out as NULL.
  bool Get(TnxSqlContext* context, TnxSqlNumber& number) override {
    for (TWhen& clause : FClauses) {
      if (Truth(clause, context) != nxSqlTruthTrue) continue;
      return Result(clause.Result.get(), clause.ResultConstant, context, number);
    }
    return Result(FElse.get(), FElseConstant, context, number);
  }

protected:
  // Every result, before a condition picks one: a condition may run
  // functions, which the Variant path would run again.
  bool Check(TnxSqlContext* context) override {
    for (const TWhen& clause : FClauses)
      if (clause.Result && !clause.Result->Ready(context)) return false;
    return !FElse || FElse->Ready(context);
  }

private:
  // A constant result (the usual THEN and ELSE) read where it is kept.
  static bool Result(TnxSqlNumericEval* result, const TnxSqlNumber* constant,
                     TnxSqlContext* context, TnxSqlNumber& number) {
    if (constant) {
      number = *constant;
      return true;
    }
    return result && result->Get(context, number);
  }

  // Answers a condition either through the sole factor remembered from an earlier call or, when
  // there is none or conditions have changed since, through the full evaluation, which then looks
  // for a sole factor again.
  static TnxSqlTruth Truth(TWhen& clause, TnxSqlContext* context) {
    // Read before the evaluation on purpose: if evaluating changes a condition, the count stored
    // below is already out of date, and the next call takes the full path instead of trusting a
    // stale pointer.
    const uint64_t changes = nxSqlConditionChanges();
    // UNKNOWN is returned before the negation, since NOT UNKNOWN is still UNKNOWN. Otherwise
    // Negated flips the answer: for NOT x > 5 with x = 7 the comparison is TRUE and the condition
    // FALSE. When the comparison is not ready, the factor itself is asked.
    if (clause.Sole && clause.SoleChanges == changes) {
      // The factor's GetTruthValue with its predicate's numeric path inline.
      if (TnxSqlTruth truth; clause.Varied &&
                             clause.Varied->CompareIfReady(context, clause.Op, *clause.Constant,
                                                           truth))
        return truth == nxSqlTruthUnknown
                   ? truth
                   : nxSqlBoolToTruth(truth == nxSqlTruthTrue, clause.Sole->Negated);
      return clause.Sole->GetTruthValue(context);
    }
    const TnxSqlTruth truth = clause.Cond->EvaluateTruth(context);
    // Asked after the evaluation, which makes the constancy known and
    // binds the predicate.
    clause.Sole = clause.Cond->SoleFactor();
    clause.SoleChanges = changes;
    // Dropped first, because the old pointer belongs to the predicate found last time. It is set
    // again only when the sole predicate is a simple comparison that offers its numbers.
    clause.Varied = nullptr;
    if (auto* simple =
            clause.Sole ? dynamic_cast<TnxSqlCPSimple*>(clause.Sole->Predicate.get()) : nullptr)
      simple->GetNumberComparison(context, clause.Varied, clause.Op, clause.Constant);
    return truth;
  }

  std::vector<TWhen> FClauses;
  std::unique_ptr<TnxSqlNumericEval> FElse;
  const TnxSqlNumber* FElseConstant = nullptr;
};

}  // namespace

// Only the searched form qualifies: a simple CASE compares through Variants. One result that
// cannot be read as a number makes the whole binding nil, and the caller falls back on GetValue. A
// missing result is no obstacle; its nil evaluator stands for NULL.
std::unique_ptr<TnxSqlNumericEval> TnxSqlsfCase::BindNumeric(TnxSqlContext* context) {
  if (!SearchedList || SimpleList || Arg(0)) return nullptr;
  std::vector<TCaseNumber::TWhen> clauses;
  for (int32_t i = 0; i < SearchedList->GetCount(); ++i) {
    TnxSqlWhenClause& clause = *SearchedList->Clause(i);
    std::unique_ptr<TnxSqlNumericEval> result;
    if (clause.Result && !(result = clause.Result->BindNumeric(context))) return nullptr;
    // Sole starts as nil, so nothing about the condition is assumed at binding time; the first Get
    // finds it out.
    clauses.push_back({clause.Cond.get(), std::move(result), nullptr, 0});
  }
  std::unique_ptr<TnxSqlNumericEval> otherwise;
  if (Arg(1) && !(otherwise = Arg(1)->BindNumeric(context))) return nullptr;
  return std::make_unique<TCaseNumber>(std::move(clauses), std::move(otherwise));
}

std::unique_ptr<TnxSqlNumericEval> TnxSqlFacFunc::BindNumeric(TnxSqlContext* context) {
  std::unique_ptr<TnxSqlNumericEval> eval;
  // When this answers, its evaluator is returned as it is. The sign is applied only to one that
  // comes from the function itself.
  if (nxSqlBindFolded(*this, context, eval)) return eval;
  eval = Func->BindNumeric(context);
  return Signed ? nxSqlNegatedNumber(std::move(eval)) : std::move(eval);
}

// The slots cover the operand and ELSE, so the clauses are asked as well. One clause that is not
// constant prevents folding, even if an earlier constant condition would always win.
bool TnxSqlsfCase::ArgumentsConstant(TnxSqlContext* context) {
  if (!TnxSqlSimpleFunc::ArgumentsConstant(context)) return false;
  if (SearchedList)
    for (int32_t i = 0; i < SearchedList->GetCount(); ++i)
      if (!SearchedList->Clause(i)->IsConstant(context)) return false;
  if (SimpleList)
    for (int32_t i = 0; i < SimpleList->GetCount(); ++i)
      if (!SimpleList->Clause(i)->IsConstant(context)) return false;
  return true;
}

// Wide enough for whichever result is picked: CHAR(3) and CHAR(10) give 10. Without results the
// size is 0.
int32_t TnxSqlsfCase::GetSize(TnxSqlContext* context) {
  int32_t size = 0;
  for (TnxSqlSimpleExpression* r : Results()) size = std::max(size, r->GetSize(context));
  return size;
}

int32_t TnxSqlsfCase::GetDecimals(TnxSqlContext* context) {
  int32_t decimals = 0;
  for (TnxSqlSimpleExpression* r : Results()) {
    const TnxFieldType t = r->GetFieldType(context);
    // Only the BCD kinds contribute decimals; a double next to a BCD with 2 decimals leaves the
    // answer at 2.
    if (t == nxtBCD || t == nxtFmtBCD) decimals = std::max(decimals, r->GetDecimals(context));
  }
  return decimals;
}

const TnxLocaleDescriptor* TnxSqlsfCase::GetLocale(TnxSqlContext* context) {
  return MergeLocales(context, Results(), *this);
}

// Only the results count, not the operand or the conditions. The empty case is caught first, as
// the loop would otherwise answer true for a CASE that returns nothing but NULL.
bool TnxSqlsfCase::IsAggregateExpression(bool strict) {
  const auto results = Results();
  if (results.empty()) return false;
  for (TnxSqlSimpleExpression* r : results)
    if (!r->IsAggregateExpression(strict)) return false;
  return true;
}

// The base looks at the operand and ELSE. Without the loops here, and in the queries that follow,
// a table used only inside a WHEN or THEN would go unnoticed.
bool TnxSqlsfCase::ReferencesTable(std::string_view tableName) {
  if (TnxSqlSimpleFunc::ReferencesTable(tableName)) return true;
  if (SearchedList)
    for (int32_t i = 0; i < SearchedList->GetCount(); ++i)
      if (SearchedList->Clause(i)->ReferencesTable(tableName)) return true;
  if (SimpleList)
    for (int32_t i = 0; i < SimpleList->GetCount(); ++i)
      if (SimpleList->Clause(i)->ReferencesTable(tableName)) return true;
  return false;
}
bool TnxSqlsfCase::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (TnxSqlSimpleFunc::ReferencesColumn(tableName, columnName)) return true;
  if (SearchedList)
    for (int32_t i = 0; i < SearchedList->GetCount(); ++i)
      if (SearchedList->Clause(i)->ReferencesColumn(tableName, columnName)) return true;
  if (SimpleList)
    for (int32_t i = 0; i < SimpleList->GetCount(); ++i)
      if (SimpleList->Clause(i)->ReferencesColumn(tableName, columnName)) return true;
  return false;
}
bool TnxSqlsfCase::DependsOnContext() {
  if (TnxSqlSimpleFunc::DependsOnContext()) return true;
  if (SearchedList)
    for (int32_t i = 0; i < SearchedList->GetCount(); ++i)
      if (SearchedList->Clause(i)->DependsOnContext()) return true;
  if (SimpleList)
    for (int32_t i = 0; i < SimpleList->GetCount(); ++i)
      if (SimpleList->Clause(i)->DependsOnContext()) return true;
  return false;
}
bool TnxSqlsfCase::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  if (TnxSqlSimpleFunc::DependsOnTable(context, table)) return true;
  if (SearchedList)
    for (int32_t i = 0; i < SearchedList->GetCount(); ++i)
      if (SearchedList->Clause(i)->DependsOnTable(context, table)) return true;
  if (SimpleList)
    for (int32_t i = 0; i < SimpleList->GetCount(); ++i)
      if (SimpleList->Clause(i)->DependsOnTable(context, table)) return true;
  return false;
}
// The operand, ELSE and all clauses must agree; a single row-dependent condition is enough for
// false.
bool TnxSqlsfCase::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  if (!TnxSqlSimpleFunc::IsRowIndependent(context, columnsAllowed)) return false;
  if (SearchedList)
    for (int32_t i = 0; i < SearchedList->GetCount(); ++i)
      if (!SearchedList->Clause(i)->IsRowIndependent(context, columnsAllowed)) return false;
  if (SimpleList)
    for (int32_t i = 0; i < SimpleList->GetCount(); ++i)
      if (!SimpleList->Clause(i)->IsRowIndependent(context, columnsAllowed)) return false;
  return true;
}
// The clauses must be reset along with the slots, or they would keep types found under the old
// binding.
void TnxSqlsfCase::ResetBinding() {
  TnxSqlSimpleFunc::ResetBinding();
  if (SearchedList)
    for (int32_t i = 0; i < SearchedList->GetCount(); ++i)
      SearchedList->Clause(i)->ResetBinding();
  if (SimpleList)
    for (int32_t i = 0; i < SimpleList->GetCount(); ++i) SimpleList->Clause(i)->ResetBinding();
}

// Both lists are numbered as one: with 3 searched clauses, index 3 is the first simple clause. The
// mark notes the clause that changed, so that a later call can start from there rather than from
// the top of a long CASE.
bool TnxSqlsfCase::Simplify() {
  const int32_t searched = SearchedList ? SearchedList->GetCount() : 0;
  const int32_t count = searched + (SimpleList ? SimpleList->GetCount() : 0);
  const auto clause = [&](int32_t i) -> const TnxSqlNode* {
    return i < searched ? static_cast<const TnxSqlNode*>(SearchedList->Clause(i))
                        : SimpleList->Clause(i - searched);
  };
  int32_t i = int32_t(
      FSimplifyMark.Start(size_t(count), [&](size_t k) { return clause(int32_t(k)); }));
  for (; i < count; ++i) {
    if (i < searched ? SearchedList->Clause(i)->Simplify()
                     : SimpleList->Clause(i - searched)->Simplify()) {
      FSimplifyMark.Set(size_t(i), 0, clause(i));
      return true;
    }
  }
  // Reached when the pass found nothing more to change in the clauses. The mark is dropped, and
  // only now is ELSE tried.
  FSimplifyMark.Clear();
  return Arg(1) && Arg(1)->Simplify();
}

// The base copies the operand and ELSE. Each list is discarded before copying, so that one the
// source lacks does not survive here.
void TnxSqlsfCase::Assign(const TnxSqlNode& source) {
  TnxSqlSimpleFunc::Assign(source);
  const auto& other = static_cast<const TnxSqlsfCase&>(source);
  SimpleList.reset();
  if (other.SimpleList) EnsureSimpleList().Assign(*other.SimpleList);
  SearchedList.reset();
  if (other.SearchedList) EnsureSearchedList().Assign(*other.SearchedList);
}

bool TnxSqlsfCase::Equals(const TnxSqlNode* other) const {
  // The base has compared the classes, which is what allows the cast below.
  if (!TnxSqlSimpleFunc::Equals(other)) return false;
  const auto* o = static_cast<const TnxSqlsfCase*>(other);
  return NodesEqual(SimpleList.get(), o->SimpleList.get()) &&
         NodesEqual(SearchedList.get(), o->SearchedList.get());
}

// Does not call the base, which would report ELSE before the clauses; here the operand comes
// first, then the clauses, and ELSE last.
void TnxSqlsfCase::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                             bool enterQueries) {
  callback(userData, this, data);
  if (Arg(0)) Arg(0)->EnumNodes(callback, userData, data, enterQueries);
  if (SearchedList) SearchedList->EnumNodes(callback, userData, data, enterQueries);
  if (SimpleList) SimpleList->EnumNodes(callback, userData, data, enterQueries);
  if (Arg(1)) Arg(1)->EnumNodes(callback, userData, data, enterQueries);
}

// The order is operand, searched list, simple list, ELSE, each with a mark for its absence.
// LoadFromStream must read exactly this sequence.
void TnxSqlsfCase::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(Arg(0));
  writer.WriteOptionalNode(SearchedList.get());
  writer.WriteOptionalNode(SimpleList.get());
  writer.WriteOptionalNode(Arg(1));
}

void TnxSqlsfCase::LoadFromStream(TnxSqlPSMReader& reader) {
  SetArg(0, reader.ReadOptionalNodeOf<TnxSqlSimpleExpression>(this));
  SearchedList = reader.ReadOptionalNodeOf<TnxSqlWhenClauseList>(this);
  SimpleList = reader.ReadOptionalNodeOf<TnxSqlSimpleWhenClauseList>(this);
  SetArg(1, reader.ReadOptionalNodeOf<TnxSqlSimpleExpression>(this));
}

// A missing ELSE is printed as ELSE NULL, which gives the same value as leaving it out.
std::u16string TnxSqlsfCase::GetSqlText() const {
  return u" CASE " + ArgText(0) + (SimpleList ? SimpleList->GetSqlText() : u"") +
         (SearchedList ? SearchedList->GetSqlText() : u"") + u" ELSE " +
         (Arg(1) ? ArgText(1) : u"NULL") + u" END";
}

void TnxSqlsfCase::CheckResultType(TnxSqlContext* context, TnxFieldType expected) {
  // Integers of different width are interchangeable here: an INT16 CASE passes where INT64 is
  // expected.
  if (!ResultFits(GetFieldType(context), expected, true)) RaiseMismatch();
}

// --------------------------------------------------------------- COALESCE

TnxSqlSimpleExpression* TnxSqlsfCoalesce::AddArgument(
    std::unique_ptr<TnxSqlSimpleExpression> argument) {
  // The slot one past the end makes SetArg grow the list by one.
  return SetArg(FArgs.size(), std::move(argument));
}

TnxFieldType TnxSqlsfCoalesce::ComputeType(TnxSqlContext* context) {
  TnxFieldType type = FArgs.empty() ? nxtBoolean : FArgs[0]->GetFieldType(context);
  for (size_t i = 1; i < FArgs.size(); ++i) {
    const TnxFieldType t = FArgs[i]->GetFieldType(context);
    // When the combined type differs from the running one, the argument's own type is taken, not
    // the combination.
    if (nxSqlResultType(type, t) != type) type = t;
    // Text wins over a number whatever the combination said: INT32 followed by CHAR makes the
    // COALESCE a CHAR.
    if (nxSqlIsNumericType(type) && nxSqlIsStringOrBlobType(t)) type = t;
  }
  return type;
}

// Arguments are evaluated in order and the first one that is not NULL ends the loop, so those
// behind it are never run and cannot raise.
void TnxSqlsfCoalesce::Compute(TnxSqlContext* context, Variant& value) {
  for (auto& a : FArgs) {
    a->GetValue(context, value);
    if (!value.IsNull()) return;
  }
  value = Variant::Null();
}

int32_t TnxSqlsfCoalesce::GetSize(TnxSqlContext* context) {
  int32_t size = 0;
  for (auto& a : FArgs) size = std::max(size, a->GetSize(context));
  return size;
}

// Unlike CASE, the decimals of all arguments count here, whatever their types.
int32_t TnxSqlsfCoalesce::GetDecimals(TnxSqlContext* context) {
  int32_t decimals = 0;
  for (auto& a : FArgs) decimals = std::max(decimals, a->GetDecimals(context));
  return decimals;
}

const TnxLocaleDescriptor* TnxSqlsfCoalesce::GetLocale(TnxSqlContext* context) {
  std::vector<TnxSqlSimpleExpression*> values;
  for (auto& a : FArgs) values.push_back(a.get());
  return MergeLocales(context, values, *this);
}

bool TnxSqlsfCoalesce::IsAggregateExpression(bool strict) {
  for (auto& a : FArgs)
    if (!a->IsAggregateExpression(strict)) return false;
  // An empty list would pass the loop, so it is turned down here.
  return !FArgs.empty();
}

// More lenient than CASE: any number may stand for any other, so an INT32 COALESCE passes where
// BCD is expected. Other types go through the common rule.
void TnxSqlsfCoalesce::CheckResultType(TnxSqlContext* context, TnxFieldType expected) {
  const TnxFieldType own = GetFieldType(context);
  const auto numeric = [](TnxFieldType t) {
    // Depends on the order of TnxFieldType: the types from nxtByte to nxtCurrency must stay
    // together. The two BCD kinds lie outside that range and are named.
    return (t >= nxtByte && t <= nxtCurrency) || t == nxtBCD || t == nxtFmtBCD;
  };
  if (numeric(own)) {
    if (!numeric(expected)) RaiseMismatch();
    return;
  }
  if (!ResultFits(own, expected, true)) RaiseMismatch();
}

void TnxSqlsfCoalesce::SaveToStream(TnxSqlPSMWriter& writer) const {
  // The number of arguments varies, so it goes first; the base format, which writes none, could
  // not be read back.
  writer.WriteInteger(int32_t(FArgs.size()));
  for (auto& a : FArgs) writer.WriteNode(*a);
}

void TnxSqlsfCoalesce::LoadFromStream(TnxSqlPSMReader& reader) {
  FArgs.clear();
  const int32_t count = reader.ReadCount();
  // COALESCE needs at least one argument, so a stored count of 0 marks a stream that does not fit.
  if (count < 1) TnxSqlPSMReader::RaiseIncompatible();
  for (int32_t i = 0; i < count; ++i)
    AddArgument(reader.ReadNodeOf<TnxSqlSimpleExpression>(this));
}

std::u16string TnxSqlsfCoalesce::GetSqlText() const {
  std::u16string text = u" COALESCE(";
  for (size_t i = 0; i < FArgs.size(); ++i) text += (i ? u", " : u"") + ArgText(i);
  return text + u")";
}

// ----------------------------------------------------------------- NULLIF

void TnxSqlsfNullIf::Compute(TnxSqlContext* context, Variant& value) {
  // Both arguments are always evaluated, and the first one's value is the result unless they are
  // equal. NULLIF(5, 5) is NULL, NULLIF(5, NULL) is 5, and a text '5' against the number 5 stays
  // '5', because a text never equals a number.
  Variant second;
  Arg(0)->GetValue(context, value);
  Arg(1)->GetValue(context, second);
  if (nxSqlPlainValuesEqual(value, second)) value = Variant::Null();
}

void TnxSqlsfNullIf::CheckResultType(TnxSqlContext* context, TnxFieldType expected) {
  // Without the integer class, an INT16 NULLIF does not pass where INT32 is expected.
  if (!ResultFits(GetFieldType(context), expected, false)) RaiseMismatch();
}

std::u16string TnxSqlsfNullIf::GetSqlText() const {
  return u" NULLIF(" + ArgText(0) + u" , " + ArgText(1) + u")";
}

// --------------------------------------------------------------- POSITION

TnxFieldType TnxSqlsfPosition::ComputeType(TnxSqlContext* context) {
  // The arguments are only checked to be text; the result type does not depend on them.
  for (auto& a : FArgs)
    if (a) a->CheckResultType(context, nxtShortString);
  return nxtInt32;
}

void TnxSqlsfPosition::Compute(TnxSqlContext* context, Variant& value) {
  Variant sub, text;
  Arg(0)->GetValue(context, sub);
  if (Arg(1)) Arg(1)->GetValue(context, text);
  // A NULL on either side, or no text argument at all, gives 0 and not NULL.
  if (sub.IsNull() || text.IsNull() || !Arg(1)) {
    value = Variant(int32_t(0));
    return;
  }
  const std::u16string needle = TextOf(sub), haystack = TextOf(text);
  // An empty search text is found at position 1, even in an empty text. Otherwise the zero-based
  // find is moved by one: 'bc' in 'abcd' is found at 1 and reported as 2, and 0 means not found.
  int32_t position = 1;
  if (!needle.empty()) {
    const size_t at = haystack.find(needle);
    position = at == std::u16string::npos ? 0 : int32_t(at) + 1;
  }
  if (Octets() && Arg(1)->GetFieldType(context) == nxtWideString) position *= 2;
  value = Variant(position);
}

void TnxSqlsfPosition::CheckResultType(TnxSqlContext*, TnxFieldType expected) {
  if (expected != nxtInt32) RaiseMismatch();
}

std::u16string TnxSqlsfPosition::GetSqlText() const {
  return u" POSITION(" + ArgText(0) + u" IN " + ArgText(1) + u")";
}

// -------------------------------------------------------------- SUBSTRING

TnxFieldType TnxSqlsfSubString::ComputeType(TnxSqlContext* context) {
  Arg(0)->CheckResultType(context, nxtShortString);
  Arg(1)->CheckResultType(context, nxtInt32);
  if (Arg(2)) Arg(2)->CheckResultType(context, nxtInt32);
  // The result has the type of the source, so a piece of a memo is typed as a memo.
  return Arg(0)->GetFieldType(context);
}

void TnxSqlsfSubString::Compute(TnxSqlContext* context, Variant& value) {
  Variant source, start, length;
  Arg(0)->GetValue(context, source);
  Arg(1)->GetValue(context, start);
  if (Arg(2)) Arg(2)->GetValue(context, length);
  // A length that is NULL makes the result NULL, whereas a FOR that was not written is no NULL and
  // means up to the end.
  if (source.IsNull() || start.IsNull() || (Arg(2) && length.IsNull())) {
    value = Variant::Null();
    return;
  }
  const std::u16string text = TextOf(source);
  // Start and length are limited to 32 bits, so 5000000000 becomes 2147483647 and the conversions
  // below stay in range.
  int64_t from = Clamp32(start.AsInt64());
  // Without FOR the count is the whole text length, usually more than what remains after the
  // start; substr cuts it off at the end.
  int64_t count = Arg(2) ? Clamp32(length.AsInt64()) : int64_t(text.size());
  // In octet mode the numbers for a wide string count bytes and are halved to code units: FROM 4
  // FOR 6 becomes start 2, count 3. This mirrors the doubling in POSITION.
  if (Octets() && Arg(0)->GetFieldType(context) == nxtWideString) {
    from /= 2;
    count /= 2;
  }
  // A start below 1 is moved to 1, and the count is left as it is.
  if (from < 1) from = 1;
  // Must come before substr, which throws when the start lies beyond the end, and before the cast
  // of a negative count to size_t. For 'abcd' FROM 5 the answer is an empty text, not NULL.
  if (count < 0 || from > int64_t(text.size())) {
    value = Variant(std::u16string());
    return;
  }
  value = Variant(text.substr(size_t(from - 1), size_t(count)));
}

void TnxSqlsfSubString::CheckResultType(TnxSqlContext*, TnxFieldType expected) {
  if (!nxSqlIsStringOrBlobType(expected)) RaiseMismatch();
}

std::u16string TnxSqlsfSubString::GetSqlText() const {
  return u" SUBSTRING(" + ArgText(0) + u" FROM " + ArgText(1) +
         (Arg(2) ? u" FOR " + ArgText(2) : u"") + u")";
}

// ------------------------------------------------------------------- TRIM

TnxFieldType TnxSqlsfTrim::ComputeType(TnxSqlContext* context) {
  for (auto& a : FArgs)
    if (a) a->CheckResultType(context, nxtShortString);
  // Slot 0 is the character to trim only when slot 1 is filled as well; a lone argument is the
  // source itself.
  if (Arg(0) && Arg(1)) {
    const TnxFieldType t = Arg(0)->GetFieldType(context);
    if (t != nxtChar && t != nxtWideChar) {
      bool ok = false;
      // A string type says nothing about being one character long, so the argument is evaluated
      // here, during typing, and accepted only if its value has length 1. NULL is refused.
      if (t == nxtNullString || t == nxtWideString) {
        Variant v;
        Arg(0)->GetValue(context, v);
        ok = !v.IsNull() && TextOf(v).size() == 1;
      }
      if (!ok)
        RaiseTypeMismatch(
            " in Trim. First parameter character must be of type CHAR or a string of length "
            "1!");
    }
  }
  return Source()->GetFieldType(context);
}

void TnxSqlsfTrim::Compute(TnxSqlContext* context, Variant& value) {
  Variant source;
  Source()->GetValue(context, source);
  if (source.IsNull()) {
    value = Variant::Null();
    return;
  }
  // Blanks are trimmed unless a character was given.
  char16_t ch = u' ';
  if (Arg(0) && Arg(1)) {
    Variant trim;
    Arg(0)->GetValue(context, trim);
    if (trim.IsNull()) {
      value = Variant::Null();
      return;
    }
    const std::u16string t = TextOf(trim);
    if (t.empty()) {  // nothing to trim
      value = Variant(TextOf(source));
      return;
    }
    // Only the first code unit is used, even if the text is longer at run time than it was when
    // typed.
    ch = t[0];
  }
  std::u16string text = TextOf(source);
  // The two ends move toward each other and never cross, so a text of nothing but the trim
  // character becomes empty. BOTH 'x' on 'xxabx' moves first to 2 and last to 4, leaving 'ab'.
  size_t first = 0, last = text.size();
  if (Mode() != nxSqlTrimTrailing)
    while (first < last && text[first] == ch) ++first;
  if (Mode() != nxSqlTrimLeading)
    while (last > first && text[last - 1] == ch) --last;
  value = Variant(text.substr(first, last - first));
}

// One aggregate argument is enough here, whereas CASE and COALESCE want all of theirs to be
// aggregates.
bool TnxSqlsfTrim::IsAggregateExpression(bool strict) {
  for (auto& a : FArgs)
    if (a && a->IsAggregateExpression(strict)) return true;
  return false;
}

void TnxSqlsfTrim::CheckResultType(TnxSqlContext*, TnxFieldType expected) {
  if (!nxSqlIsStringOrBlobType(expected)) RaiseMismatch();
}

std::u16string TnxSqlsfTrim::GetSqlText() const {
  static const char16_t* const kModes[] = {u"BOTH", u"LEADING", u"TRAILING"};
  // An unknown mode is printed as BOTH, which keeps the index inside kModes.
  const int32_t mode = Mode() >= 0 && Mode() <= nxSqlTrimTrailing ? Mode() : nxSqlTrimBoth;
  return u" TRIM(" + std::u16string(kModes[mode]) + u" " + ArgText(0) +
         (Arg(1) ? u" FROM " + ArgText(1) : u"") + u")";
}

// ---------------------------------------------------------------- EXTRACT

TnxFieldType TnxSqlsfExtract::ComputeType(TnxSqlContext* context) {
  Arg(0)->CheckResultType(context, nxtDateTime);
  // Field 6, the seconds, carries the milliseconds as a fraction and so needs a double; the other
  // fields are whole numbers.
  return Field() == 6 ? nxtDouble : nxtInt32;
}

void TnxSqlsfExtract::Compute(TnxSqlContext* context, Variant& value) {
  Variant source;
  Arg(0)->GetValue(context, source);
  if (source.IsNull()) {
    value = Variant::Null();
    return;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
  // A date-time value is a double, which the two decode calls split into its date and its time of
  // day.
  const TDateTime t = source.AsDouble();
  DecodeDate(t, year, month, day);
  DecodeTime(t, hour, minute, second, ms);
  switch (Field()) {
    case 1: value = Variant(int32_t(year)); break;
    case 2: value = Variant(int32_t(month)); break;
    case 3: value = Variant(int32_t(day)); break;
    case 4: value = Variant(int32_t(hour)); break;
    case 5: value = Variant(int32_t(minute)); break;
    // 12 seconds and 345 milliseconds give 12.345. Dividing by 1000.0 rather than 1000 keeps the
    // fraction.
    case 6: value = Variant(second + ms / 1000.0); break;
    // A field number outside 1..6 gives NULL and does not raise.
    default: value = Variant::Null(); break;
  }
}

void TnxSqlsfExtract::CheckResultType(TnxSqlContext*, TnxFieldType expected) {
  if (!nxSqlIsNumericType(expected)) RaiseMismatch();
}

std::u16string TnxSqlsfExtract::GetSqlText() const {
  // Indexed by the field number Compute switches on, so both must keep the same numbering; entry 0
  // also serves numbers out of range.
  static const char16_t* const kFields[] = {u"Unspec", u"YEAR",   u"MONTH", u"DAY",
                                            u"HOUR",   u"MINUTE", u"SECOND"};
  return u" EXTRACT(" + std::u16string(kFields[Field() >= 0 && Field() <= 6 ? Field() : 0]) +
         u" FROM " + ArgText(0) + u")";
}

// ------------------------------------------------------------ SYSTEM_ROW#

void TnxSqlsfSystemRow::CheckResultType(TnxSqlContext*, TnxFieldType expected) {
  // Only the exact type passes here; other integer types are refused.
  if (expected != nxtWord32) RaiseMismatch();
}

// --------------------------------------------------------- function factor

TnxSqlSimpleFunc* TnxSqlFacFunc::SetFunc(std::unique_ptr<TnxSqlSimpleFunc> func) {
  if (func && func->Parent() != this) func->Reparent(this);
  Func = std::move(func);
  return Func.get();
}

void TnxSqlFacFunc::LoadChild(TnxSqlPSMReader& reader) {
  Func = reader.ReadNodeOf<TnxSqlSimpleFunc>(this);
}

void TnxSqlFacFunc::AssignChild(const TnxSqlFac& source) {
  const auto& other = static_cast<const TnxSqlFacFunc&>(source);
  if (other.Func) Func.reset(static_cast<TnxSqlSimpleFunc*>(other.Func->Clone(this).release()));
}

}  // namespace nx
