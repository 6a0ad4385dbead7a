/*
 * Implements the syntax tree nodes of a table expression. The outer node holds a join, a non-join
 * expression or a nested table expression, followed by UNION and EXCEPT terms; a term holds a
 * primary and its INTERSECT operands; a primary holds a SELECT, a routine call or a nested
 * expression. Parents own their children, and cloning, comparing, streaming, SQL text and node
 * walks recurse down the tree. Execution and filters instead look for the one plain SELECT inside
 * and pass the work to it, raising an error for joined tables and set operations.
 */
#include "nxsqlTableExp.h"

#include "nxsqlJoinTableExp.h"
#include "nxsqlNodeStream.h"
#include "nxsqlSelect.h"

namespace nx {

namespace {

using sqlnode_helpers::CloneUnder;

// Moves the node into the slot and destroys the child that was there. The returned pointer is
// borrowed and stays valid only while the slot keeps the node. A null node empties the slot and
// returns null.
template <class T>
T* Adopt(TnxSqlNode* parent, std::unique_ptr<T>& slot, std::unique_ptr<T> node) {
  // A node created under this parent is left alone; one built elsewhere must be attached, or its
  // parent link would lead to another part of the tree.
  if (node && node->Parent() != parent) node->Reparent(parent);
  slot = std::move(node);
  return slot.get();
}

// Compares position by position, so the same operands in another order are unequal: the tree is
// compared as written, not by the rows it would produce.
template <class T>
bool ListsEqual(const std::vector<std::unique_ptr<T>>& a, const std::vector<std::unique_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!TnxSqlNode::NodesEqual(a[i].get(), b[i].get())) return false;
  return true;
}

// Any of the parts answers true.
template <class TFirst, class... TRest>
bool AnyOf(TFirst first, TRest... rest) {
  // The arguments are evaluated before the call, so the fold only combines finished answers. In
  // the callers below each part is asked even when an earlier one said true; the && in each
  // argument guards against a null child, not against extra work.
  return first || (... || rest);
}

}  // namespace

// ---------------------------------------------------------------- primary

TnxSqlNonJoinTablePrimary::~TnxSqlNonJoinTablePrimary() = default;

TnxSqlRootNode* TnxSqlNonJoinTablePrimary::SetRoutineCall(std::unique_ptr<TnxSqlRootNode> call) {
  return Adopt(this, FRoutineCall, std::move(call));
}

// Fills only its own slot and leaves a routine call or nested expression in place. When several
// are set, GetSqlText prefers the routine call, then the SELECT.
TnxSqlSELECT* TnxSqlNonJoinTablePrimary::SetSelect(std::unique_ptr<TnxSqlSELECT> select) {
  return Adopt(this, FSelect, std::move(select));
}

TnxSqlNonJoinTableExp* TnxSqlNonJoinTablePrimary::SetNested(
    std::unique_ptr<TnxSqlNonJoinTableExp> nested) {
  return Adopt(this, FNested, std::move(nested));
}

// Each child is cloned with this node as its parent, so the copy shares no nodes with the source
// and either tree can be changed or freed alone.
void TnxSqlNonJoinTablePrimary::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlNonJoinTablePrimary>(source);
  FRoutineCall = CloneUnder(other.FRoutineCall, this);
  FSelect = CloneUnder(other.FSelect, this);
  FNested = CloneUnder(other.FNested, this);
  All = other.All;
}

bool TnxSqlNonJoinTablePrimary::Equals(const TnxSqlNode* other) const {
  const auto* primary = OtherAs<TnxSqlNonJoinTablePrimary>(other);
  return primary && primary->All == All &&
         NodesEqual(FRoutineCall.get(), primary->FRoutineCall.get()) &&
         NodesEqual(FSelect.get(), primary->FSelect.get()) &&
         NodesEqual(FNested.get(), primary->FNested.get());
}

// The order of the reads is the stream format: nested, SELECT, routine call, then All. A change
// here needs the same change in SaveToStream.
void TnxSqlNonJoinTablePrimary::LoadFromStream(TnxSqlPSMReader& reader) {
  FNested = reader.ReadOptionalNodeOf<TnxSqlNonJoinTableExp>(this);
  FSelect = reader.ReadOptionalNodeOf<TnxSqlSELECT>(this);
  FRoutineCall = reader.ReadOptionalNodeOf<TnxSqlRootNode>(this);
  All = reader.ReadBoolean();
}

void TnxSqlNonJoinTablePrimary::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(FNested.get());
  writer.WriteOptionalNode(FSelect.get());
  writer.WriteOptionalNode(FRoutineCall.get());
  writer.WriteBoolean(All);
}

// Only a nested expression gets parentheses; a routine call or SELECT supplies its text unchanged.
std::u16string TnxSqlNonJoinTablePrimary::GetSqlText() const {
  if (FRoutineCall) return FRoutineCall->GetSqlText();
  if (FSelect) return FSelect->GetSqlText();
  return u" (" + (FNested ? FNested->GetSqlText() : u"") + u")";
}

// The node reports itself before its children, so a callback meets parents first. enterQueries is
// not examined here, only handed down.
void TnxSqlNonJoinTablePrimary::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                          void* data, bool enterQueries) {
  callback(userData, this, data);
  if (FSelect) FSelect->EnumNodes(callback, userData, data, enterQueries);
  if (FNested) FNested->EnumNodes(callback, userData, data, enterQueries);
  if (FRoutineCall) FRoutineCall->EnumNodes(callback, userData, data, enterQueries);
}

bool TnxSqlNonJoinTablePrimary::ReferencesTable(std::string_view tableName) {
  // A nested expression is asked through its term, so it must have one by the time these questions
  // are put.
  return AnyOf(FRoutineCall && FRoutineCall->ReferencesTable(tableName),
               FSelect && FSelect->ReferencesTable(tableName),
               FNested && FNested->Term()->ReferencesTable(tableName));
}

bool TnxSqlNonJoinTablePrimary::ReferencesColumn(std::string_view tableName,
                                                 std::string_view columnName) {
  return AnyOf(FRoutineCall && FRoutineCall->ReferencesColumn(tableName, columnName),
               FSelect && FSelect->ReferencesColumn(tableName, columnName),
               FNested && FNested->Term()->ReferencesColumn(tableName, columnName));
}

bool TnxSqlNonJoinTablePrimary::DependsOnContext() {
  return AnyOf(FRoutineCall && FRoutineCall->DependsOnContext(),
               FSelect && FSelect->DependsOnContext(),
               FNested && FNested->Term()->DependsOnContext());
}

// ------------------------------------------------------------------- term

TnxSqlNonJoinTableTerm::~TnxSqlNonJoinTableTerm() = default;

TnxSqlNonJoinTablePrimary* TnxSqlNonJoinTableTerm::SetPrimary(
    std::unique_ptr<TnxSqlNonJoinTablePrimary> primary) {
  return Adopt(this, FPrimary, std::move(primary));
}

// Unlike the setters, this needs a non-null primary. The ALL flag is kept on the operand because
// it belongs to the INTERSECT in front of it: in A INTERSECT ALL B INTERSECT C it is set on B and
// not on C.
void TnxSqlNonJoinTableTerm::AddIntersect(std::unique_ptr<TnxSqlNonJoinTablePrimary> primary,
                                          bool all) {
  if (primary->Parent() != this) primary->Reparent(this);
  primary->All = all;
  FOperands.push_back(std::move(primary));
}

void TnxSqlNonJoinTableTerm::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlNonJoinTableTerm>(source);
  FPrimary = CloneUnder(other.FPrimary, this);
  All = other.All;
  Except = other.Except;
  // Without this the clones would be appended to the operands the term already had.
  FOperands.clear();
  for (const auto& operand : other.FOperands) FOperands.push_back(CloneUnder(operand, this));
}

bool TnxSqlNonJoinTableTerm::Equals(const TnxSqlNode* other) const {
  const auto* term = OtherAs<TnxSqlNonJoinTableTerm>(other);
  return term && term->All == All && term->Except == Except &&
         NodesEqual(FPrimary.get(), term->FPrimary.get()) && ListsEqual(FOperands, term->FOperands);
}

void TnxSqlNonJoinTableTerm::LoadFromStream(TnxSqlPSMReader& reader) {
  FPrimary = reader.ReadNodeOf<TnxSqlNonJoinTablePrimary>(this);
  All = reader.ReadBoolean();
  const int32_t except = reader.ReadInteger();
  // Checked before the narrowing below: 256 would otherwise become 0 and turn an EXCEPT term into
  // a UNION term.
  if (except < 0 || except > 255) TnxSqlPSMReader::RaiseIncompatible();
  Except = uint8_t(except);
  FOperands.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    FOperands.push_back(reader.ReadNodeOf<TnxSqlNonJoinTablePrimary>(this));
}

void TnxSqlNonJoinTableTerm::SaveToStream(TnxSqlPSMWriter& writer) const {
  // The primary is written as a required node and LoadFromStream reads it as one, so a term
  // without it is refused before any of its own data reaches the stream.
  if (!FPrimary) TnxSqlPSMReader::RaiseIncompatible();
  writer.WriteNode(*FPrimary);
  writer.WriteBoolean(All);
  writer.WriteInteger(Except);
  writer.WriteInteger(int32_t(FOperands.size()));
  for (const auto& operand : FOperands) writer.WriteNode(*operand);
}

// Renders the primary and its operands only. The term's own Except and All describe the operator
// in front of it, which TnxSqlTableExp::GetSqlText writes.
std::u16string TnxSqlNonJoinTableTerm::GetSqlText() const {
  std::u16string text = FPrimary ? FPrimary->GetSqlText() : u"";
  for (const auto& operand : FOperands) {
    text += u" INTERSECT ";
    if (operand->All) text += u" ALL ";
    text += operand->GetSqlText();
  }
  return text;
}

void TnxSqlNonJoinTableTerm::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                       void* data, bool enterQueries) {
  callback(userData, this, data);
  if (FPrimary) FPrimary->EnumNodes(callback, userData, data, enterQueries);
  for (const auto& operand : FOperands) operand->EnumNodes(callback, userData, data, enterQueries);
}

// Asks the primary and then the operands in order, and stops at the first that says yes. A term
// without a primary or operands references nothing.
bool TnxSqlNonJoinTableTerm::ReferencesTable(std::string_view tableName) {
  if (FPrimary && FPrimary->ReferencesTable(tableName)) return true;
  for (const auto& operand : FOperands)
    if (operand->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlNonJoinTableTerm::ReferencesColumn(std::string_view tableName,
                                              std::string_view columnName) {
  if (FPrimary && FPrimary->ReferencesColumn(tableName, columnName)) return true;
  for (const auto& operand : FOperands)
    if (operand->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

bool TnxSqlNonJoinTableTerm::DependsOnContext() {
  if (FPrimary && FPrimary->DependsOnContext()) return true;
  for (const auto& operand : FOperands)
    if (operand->DependsOnContext()) return true;
  return false;
}

// --------------------------------------------------------- non-join exp

TnxSqlNonJoinTableExp::~TnxSqlNonJoinTableExp() = default;

TnxSqlNonJoinTableTerm* TnxSqlNonJoinTableExp::SetTerm(
    std::unique_ptr<TnxSqlNonJoinTableTerm> term) {
  return Adopt(this, FTerm, std::move(term));
}

void TnxSqlNonJoinTableExp::Assign(const TnxSqlNode& source) {
  FTerm = CloneUnder(SourceAs<TnxSqlNonJoinTableExp>(source).FTerm, this);
}

bool TnxSqlNonJoinTableExp::Equals(const TnxSqlNode* other) const {
  const auto* exp = OtherAs<TnxSqlNonJoinTableExp>(other);
  return exp && NodesEqual(FTerm.get(), exp->FTerm.get());
}

void TnxSqlNonJoinTableExp::LoadFromStream(TnxSqlPSMReader& reader) {
  FTerm = reader.ReadNodeOf<TnxSqlNonJoinTableTerm>(this);
}

void TnxSqlNonJoinTableExp::SaveToStream(TnxSqlPSMWriter& writer) const {
  // The term is required in the stream, as LoadFromStream reads it without allowing for its
  // absence.
  if (!FTerm) TnxSqlPSMReader::RaiseIncompatible();
  writer.WriteNode(*FTerm);
}

std::u16string TnxSqlNonJoinTableExp::GetSqlText() const {
  return FTerm ? FTerm->GetSqlText() : u"";
}

void TnxSqlNonJoinTableExp::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                      void* data, bool enterQueries) {
  callback(userData, this, data);
  if (FTerm) FTerm->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------- table expression

TnxSqlTableExp::~TnxSqlTableExp() {
  // Frees the children in a set order, the set operation terms first and the join last, instead of
  // leaving it to the order in which the members are declared.
  FTerms.clear();
  FNested.reset();
  FNonJoin.reset();
  FJoin.reset();
}

TnxSqlJoinTableExp* TnxSqlTableExp::SetJoin(std::unique_ptr<TnxSqlJoinTableExp> join) {
  return Adopt(this, FJoin, std::move(join));
}

// The caller becomes the owner and FJoin is left null. The join's parent link still points to this
// node until the join is reparented, which a setter built on Adopt does.
std::unique_ptr<TnxSqlJoinTableExp> TnxSqlTableExp::TakeJoin() noexcept {
  return std::move(FJoin);
}

TnxSqlNonJoinTableExp* TnxSqlTableExp::SetNonJoin(std::unique_ptr<TnxSqlNonJoinTableExp> nonJoin) {
  return Adopt(this, FNonJoin, std::move(nonJoin));
}

TnxSqlTableExp* TnxSqlTableExp::SetNested(std::unique_ptr<TnxSqlTableExp> nested) {
  return Adopt(this, FNested, std::move(nested));
}

// The term must not be null, and its earlier Except and All are overwritten. For A UNION B EXCEPT
// ALL C, B is added with Except 0 and All false, then C with Except 1 and All true; A is not in
// this list.
void TnxSqlTableExp::AddSetOperation(std::unique_ptr<TnxSqlNonJoinTableTerm> term, bool except,
                                     bool all) {
  if (term->Parent() != this) term->Reparent(this);
  term->Except = except ? 1 : 0;
  term->All = all;
  FTerms.push_back(std::move(term));
}

// Finds the SELECT when the expression is nothing more than that, looking through nested table
// expressions: (SELECT ...) gives the inner SELECT. A join, a set operation, an INTERSECT operand
// or a primary without a SELECT gives null, which callers must handle. The pointer is borrowed
// from the tree.
TnxSqlSELECT* TnxSqlTableExp::SimpleSelect() const {
  if (!FTerms.empty() || FJoin) return nullptr;
  if (FNested) return FNested->SimpleSelect();
  if (!FNonJoin || !FNonJoin->Term()) return nullptr;
  const TnxSqlNonJoinTableTerm& term = *FNonJoin->Term();
  if (term.OperandCount() > 0 || !term.Primary()) return nullptr;
  return term.Primary()->Select();
}

void TnxSqlTableExp::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlTableExp>(source);
  FNested = CloneUnder(other.FNested, this);
  FJoin = CloneUnder(other.FJoin, this);
  FNonJoin = CloneUnder(other.FNonJoin, this);
  FTerms.clear();
  for (const auto& term : other.FTerms) FTerms.push_back(CloneUnder(term, this));
}

bool TnxSqlTableExp::Equals(const TnxSqlNode* other) const {
  const auto* exp = OtherAs<TnxSqlTableExp>(other);
  return exp && NodesEqual(FNested.get(), exp->FNested.get()) &&
         NodesEqual(FJoin.get(), exp->FJoin.get()) &&
         NodesEqual(FNonJoin.get(), exp->FNonJoin.get()) && ListsEqual(FTerms, exp->FTerms);
}

// Reads the join, the non-join expression, the nested expression and then the counted terms,
// exactly as SaveToStream writes them. Absent optional children come back as null, but each
// counted term must be there.
void TnxSqlTableExp::LoadFromStream(TnxSqlPSMReader& reader) {
  FJoin = reader.ReadOptionalNodeOf<TnxSqlJoinTableExp>(this);
  FNonJoin = reader.ReadOptionalNodeOf<TnxSqlNonJoinTableExp>(this);
  FNested = reader.ReadOptionalNodeOf<TnxSqlTableExp>(this);
  FTerms.clear();
  const int32_t count = reader.ReadCount();
  for (int32_t i = 0; i < count; ++i)
    FTerms.push_back(reader.ReadNodeOf<TnxSqlNonJoinTableTerm>(this));
}

void TnxSqlTableExp::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteOptionalNode(FJoin.get());
  writer.WriteOptionalNode(FNonJoin.get());
  writer.WriteOptionalNode(FNested.get());
  writer.WriteInteger(int32_t(FTerms.size()));
  for (const auto& term : FTerms) writer.WriteNode(*term);
}

std::u16string TnxSqlTableExp::GetSqlText() const {
  std::u16string text;
  // Only one of the three starts the text, the nested expression before the join before the
  // non-join expression; the set operations then follow in the order they were added.
  if (FNested) text = FNested->GetSqlText();
  else if (FJoin) text = FJoin->GetSqlText();
  else if (FNonJoin) text = FNonJoin->GetSqlText();
  for (const auto& term : FTerms) {
    text += term->Except ? u" EXCEPT " : u" UNION ";
    if (term->All) text += u" ALL ";
    text += term->GetSqlText();
  }
  return text;
}

void TnxSqlTableExp::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                               bool enterQueries) {
  callback(userData, this, data);
  if (FNested) FNested->EnumNodes(callback, userData, data, enterQueries);
  if (FJoin) FJoin->EnumNodes(callback, userData, data, enterQueries);
  if (FNonJoin) FNonJoin->EnumNodes(callback, userData, data, enterQueries);
  for (const auto& term : FTerms) term->EnumNodes(callback, userData, data, enterQueries);
}

TnxResult TnxSqlTableExp::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                                  int32_t& rowsRead, int32_t& rowsAffected) {
  if (TnxSqlSELECT* select = SimpleSelect())
    return select->Execute(context, live, cursor, rowsRead, rowsAffected);
  // No return follows, so this relies on RaiseNotImplemented leaving by an exception.
  RaiseNotImplemented("Joined tables and set operations as statements");
}

TnxSqlTableProxy* TnxSqlTableExp::OpenResult(TnxSqlContext* context, bool execute) {
  if (TnxSqlSELECT* select = SimpleSelect()) return select->OpenAsTable(context, execute);
  // Reached when SimpleSelect found nothing. A nested expression without set operations around it
  // decides for itself, so a join inside it ends in the error of the inner call.
  if (FNested && FTerms.empty()) return FNested->OpenResult(context, execute);
  RaiseNotImplemented("Joined tables and set operations as tables");
}

// Stricter than SimpleSelect: a nested expression is turned down even when it holds a plain
// SELECT, because FilterSelect throws for one. So (SELECT ...) can be executed but not used as a
// filter.
bool TnxSqlTableExp::CanBeFilter() const {
  const TnxSqlSELECT* select = SimpleSelect();
  return !FNested && select && select->CanBeFilter();
}

// Raises an error that names the obstacle, where SimpleSelect would just return null. Set
// operations are reported first, then nesting and joins, then a missing SELECT.
TnxSqlSELECT& TnxSqlTableExp::FilterSelect() const {
  if (!FTerms.empty()) throw Exception("Set operations are not supported in this context");
  if (FNested || FJoin) throw Exception("Only simple SELECTs are supported in SQL filters");
  TnxSqlNonJoinTablePrimary* primary = FNonJoin ? FNonJoin->Term()->Primary() : nullptr;
  if (!primary || !primary->Select())
    throw Exception("Only SELECT is allowed in SQL filter expressions");
  return *primary->Select();
}

// This and the two methods below look up the SELECT again on each call and keep nothing here, so
// any prepared state belongs to the SELECT.
void TnxSqlTableExp::PrepareFilter(TnxSqlContext* context) {
  FilterSelect().PrepareFilter(context);
}

TnxSqlTruth TnxSqlTableExp::EvaluateFilter(TnxSqlContext* context) {
  return FilterSelect().EvaluateFilter(context);
}

void TnxSqlTableExp::GetFilterValue(TnxSqlContext* context, Variant& value) {
  FilterSelect().GetFilterValue(context, value);
}

bool TnxSqlTableExp::ReferencesTable(std::string_view tableName) {
  if (AnyOf(FJoin && FJoin->ReferencesTable(tableName),
            FNonJoin && FNonJoin->Term()->ReferencesTable(tableName),
            FNested && FNested->ReferencesTable(tableName)))
    return true;
  // The terms are asked only when the join, the non-join expression and the nested expression have
  // all said no.
  for (const auto& term : FTerms)
    if (term->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlTableExp::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (AnyOf(FJoin && FJoin->ReferencesColumn(tableName, columnName),
            FNonJoin && FNonJoin->Term()->ReferencesColumn(tableName, columnName),
            FNested && FNested->ReferencesColumn(tableName, columnName)))
    return true;
  for (const auto& term : FTerms)
    if (term->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

bool TnxSqlTableExp::DependsOnContext() {
  if (AnyOf(FNonJoin && FNonJoin->Term()->DependsOnContext(),
            FNested && FNested->DependsOnContext()))
    return true;
  for (const auto& term : FTerms)
    if (term->DependsOnContext()) return true;
  return false;
}

// Stops at the first SELECT that answers true, so those after it are not touched in that call.
// Only false means that each SELECT asked had nothing to report.
bool TnxSqlTableExp::Simplify() {
  if (FNested && FNested->Simplify()) return true;
  if (FNonJoin && FNonJoin->Term()->Primary() && FNonJoin->Term()->Primary()->Select() &&
      FNonJoin->Term()->Primary()->Select()->Simplify())
    return true;
  for (const auto& term : FTerms)
    if (term->Primary() && term->Primary()->Select() && term->Primary()->Select()->Simplify())
      return true;
  return false;
}

// Walks the whole expression without stopping, unlike Simplify, and includes the INTERSECT
// operands of each term. Primaries without a SELECT are passed over.
void TnxSqlTableExp::Unprepare() {
  if (FNested) FNested->Unprepare();
  const auto unprepare = [](TnxSqlNonJoinTableTerm* term) {
    // FNonJoin may have no term yet, and its pointer is passed in unchecked.
    if (!term) return;
    if (term->Primary() && term->Primary()->Select()) term->Primary()->Select()->Unprepare();
    for (int32_t i = 0; i < term->OperandCount(); ++i)
      if (term->Operand(i)->Select()) term->Operand(i)->Select()->Unprepare();
  };
  if (FNonJoin) unprepare(FNonJoin->Term());
  for (const auto& term : FTerms) unprepare(term.get());
}

}  // namespace nx
