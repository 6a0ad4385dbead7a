/*
 * Keeps a CONTAINS search as a tree that can be copied, compared, streamed and printed back as
 * SQL; asking it for a row's value raises an error. The predicate owns its terms, a term its
 * factors and a factor its search expression, each held by a unique pointer and given its owner as
 * parent. The templates at the top serve both child lists, so every operation descends level by
 * level to the expressions. Saving and loading must take the parts in the same order, since the
 * stream is read back by position.
 */
#include "nxsqlCPContains.h"

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxsqlNodeStream.h"

namespace nx {

namespace {

// Lists of children compare pairwise.
template <class T>
bool ChildrenEqual(const std::vector<std::unique_ptr<T>>& a,
                   const std::vector<std::unique_ptr<T>>& b) {
  // The loop indexes b by a's count, so unequal sizes have to leave first. Order counts: the same
  // children in another order are unequal, and two empty lists are equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!TnxSqlNode::NodesEqual(a[i].get(), b[i].get())) return false;
  return true;
}

// Clone hands back a base node, so its pointer is released, cast down and owned again by the
// target. The cast is unchecked and relies on a clone having its source's class. Source and target
// must be different lists, as the target is emptied first.
template <class T>
void CloneChildren(const std::vector<std::unique_ptr<T>>& source,
                   std::vector<std::unique_ptr<T>>& target, TnxSqlNode* parent) {
  target.clear();
  for (const auto& child : source)
    target.emplace_back(static_cast<T*>(child->Clone(parent).release()));
}

// Replaces whatever the target held. If a read throws midway, the list keeps the children read up
// to then.
template <class T>
void ReadChildren(TnxSqlPSMReader& reader, std::vector<std::unique_ptr<T>>& target,
                  TnxSqlNode* parent) {
  target.clear();
  // A node takes at least its marker, version and name length.
  const int32_t count = reader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i) target.push_back(reader.ReadNodeOf<T>(parent));
}

// The count goes first because ReadChildren has no other way to know where the list ends.
template <class T>
void WriteChildren(TnxSqlPSMWriter& writer, const std::vector<std::unique_ptr<T>>& children) {
  writer.WriteInteger(int32_t(children.size()));
  for (const auto& child : children) writer.WriteNode(*child);
}

// The separator goes before each child but the first, so a single child prints without it and an
// empty list gives an empty text.
template <class T>
std::u16string JoinedText(const std::vector<std::unique_ptr<T>>& children,
                          std::u16string_view separator) {
  std::u16string text;
  for (size_t i = 0; i < children.size(); ++i) {
    if (i > 0) text += separator;
    text += children[i]->GetSqlText();
  }
  return text;
}

}  // namespace

// ----------------------------------------------------------------- factor

TnxSqlFullTextSearchFactor::~TnxSqlFullTextSearchFactor() = default;

// Takes ownership and returns a borrowed pointer, valid until the expression is replaced. Null is
// accepted and empties the factor, but such a factor can only be printed, copied, compared and
// enumerated, not saved or simplified.
TnxSqlSimpleExpression* TnxSqlFullTextSearchFactor::SetExpression(
    std::unique_ptr<TnxSqlSimpleExpression> expression) {
  if (expression) expression->Reparent(this);
  Expression = std::move(expression);
  return Expression.get();
}

// The clone gets this factor as parent, not the source's; a source without an expression leaves
// this one without.
void TnxSqlFullTextSearchFactor::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlFullTextSearchFactor>(source);
  Negated = other.Negated;
  Expression.reset(other.Expression ? static_cast<TnxSqlSimpleExpression*>(
                                          other.Expression->Clone(this).release())
                                    : nullptr);
}

bool TnxSqlFullTextSearchFactor::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlFullTextSearchFactor>(other);
  return o && o->Negated == Negated && NodesEqual(Expression.get(), o->Expression.get());
}

void TnxSqlFullTextSearchFactor::LoadFromStream(TnxSqlPSMReader& reader) {
  Expression = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
  Negated = reader.ReadBoolean();
}

// The expression is dereferenced unchecked and must be set, unlike in GetSqlText, which prints
// just the prefix without one.
void TnxSqlFullTextSearchFactor::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*Expression);
  writer.WriteBoolean(Negated);
}

std::u16string TnxSqlFullTextSearchFactor::GetSqlText() const {
  return (Negated ? u" NOT " : u" ") + (Expression ? Expression->GetSqlText() : u"");
}

// Reports the factor before its expression, so a callback meets parents ahead of their children.
void TnxSqlFullTextSearchFactor::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                           void* data, bool enterQueries) {
  callback(userData, this, data);
  if (Expression) Expression->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------------- term

TnxSqlFullTextSearchTerm::~TnxSqlFullTextSearchTerm() = default;

// The factor must not be null: its parent is set before the list takes it over.
TnxSqlFullTextSearchFactor* TnxSqlFullTextSearchTerm::AddFactor(
    std::unique_ptr<TnxSqlFullTextSearchFactor> factor) {
  factor->Reparent(this);
  FFactors.push_back(std::move(factor));
  return FFactors.back().get();
}

void TnxSqlFullTextSearchTerm::Assign(const TnxSqlNode& source) {
  CloneChildren(SourceAs<TnxSqlFullTextSearchTerm>(source).FFactors, FFactors, this);
}

bool TnxSqlFullTextSearchTerm::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlFullTextSearchTerm>(other);
  return o && ChildrenEqual(FFactors, o->FFactors);
}

void TnxSqlFullTextSearchTerm::LoadFromStream(TnxSqlPSMReader& reader) {
  ReadChildren(reader, FFactors, this);
}

void TnxSqlFullTextSearchTerm::SaveToStream(TnxSqlPSMWriter& writer) const {
  WriteChildren(writer, FFactors);
}

std::u16string TnxSqlFullTextSearchTerm::GetSqlText() const {
  return JoinedText(FFactors, u"AND ");
}

void TnxSqlFullTextSearchTerm::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                         void* data, bool enterQueries) {
  callback(userData, this, data);
  for (const auto& factor : FFactors) factor->EnumNodes(callback, userData, data, enterQueries);
}

// -------------------------------------------------------------- predicate

TnxSqlCPContains::~TnxSqlCPContains() = default;

TnxSqlFullTextSearchTerm* TnxSqlCPContains::AddTerm(std::unique_ptr<TnxSqlFullTextSearchTerm> term) {
  term->Reparent(this);
  FTerms.push_back(std::move(term));
  return FTerms.back().get();
}

// Only the text of the index name is carried over, not a token given through SetNameToken.
void TnxSqlCPContains::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCPContains>(source);
  SetName(other.GetName());
  CloneChildren(other.FTerms, FTerms, this);
}

bool TnxSqlCPContains::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCPContains>(other);
  return o && nxSqlSameName(GetName(), o->GetName()) && ChildrenEqual(FTerms, o->FTerms);
}

void TnxSqlCPContains::LoadFromStream(TnxSqlPSMReader& reader) {
  SetName(reader.ReadShortString());
  ReadChildren(reader, FTerms, this);
}

void TnxSqlCPContains::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteShortString(GetName());
  WriteChildren(writer, FTerms);
}

std::u16string TnxSqlCPContains::GetSqlText() const {
  // A blank first, as every predicate's text has: after AND, OR or NOT the
  // word must stay a word of its own.
  return u" CONTAINS(" + AnsiToWide(GetName()) + u"," + JoinedText(FTerms, u"OR ") + u")";
}

void TnxSqlCPContains::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool enterQueries) {
  callback(userData, this, data);
  for (const auto& term : FTerms) term->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlCPContains::RaiseCannotBeCalled() {
  throw Exception("CONTAINS cannot be called in this context");
}

// Both arguments are ignored and the value stays untouched, because the raise never returns.
void TnxSqlCPContains::Evaluate(TnxSqlContext*, Variant&) { RaiseCannotBeCalled(); }

// Returns at the first expression that changed and leaves the later ones for another call, so
// false means a whole pass found nothing to do. Every factor needs its expression here.
bool TnxSqlCPContains::Simplify() {
  for (const auto& term : FTerms)
    for (int32_t i = 0; i < term->GetFactorCount(); ++i)
      if (term->GetFactor(i)->Expression->Simplify()) return true;
  return false;
}

// Terms and factors hold no binding of their own, so after the base class the loops go straight to
// the expressions.
void TnxSqlCPContains::ResetBinding() {
  TnxSqlCP::ResetBinding();
  for (const auto& term : FTerms)
    for (int32_t i = 0; i < term->GetFactorCount(); ++i)
      term->GetFactor(i)->Expression->ResetBinding();
}

}  // namespace nx
