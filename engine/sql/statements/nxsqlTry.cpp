/*
 * Runs SIGNAL and TRY with its CATCH phrases, and copies, compares, stores and prints their nodes.
 * SIGNAL ends in an exception whose message is the value of its expression. TRY runs its body
 * through RunBlock, turns a non-zero result code into an exception so that both kinds of failure
 * take one path, and keeps the failure while it asks the phrases. The message travels to them in
 * the context's ExceptionMessage, which is set before the first condition is looked at, and
 * CatchDepth stays raised until TRY is left. The kept failure is rethrown when no phrase takes it.
 */
#include "nxsqlTry.h"

#include <exception>
#include <new>
#include <utility>

#include "nxllBdeStrings.h"
#include "nxsqlConditionAccess.h"
#include "nxsqlContext.h"
#include "nxsqlNodeStream.h"
#include "nxsdServerEngine.h"

namespace nx {

namespace {

// Deep copy of an optional part under a new parent; a null part gives a null copy. The cast relies
// on Clone returning a node of the source's own class.
template <class T>
std::unique_ptr<T> CloneTryPart(const std::unique_ptr<T>& node, TnxSqlNode* parent) {
  return node ? std::unique_ptr<T>(static_cast<T*>(node->Clone(parent).release())) : nullptr;
}

// Two missing parts are equal. When just b is missing, a's Equals gets null and has to answer
// false, which is why the Equals methods below test the result of OtherAs first.
template <class T>
bool TryPartsEqual(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  return a ? a->Equals(b.get()) : !b;
}

// What a CATCH may never handle: the script must stop.
bool MustPassCatch(TnxErrorCode code) noexcept {
  return code == nxeTimeOut || code == DBIERR_NOMEMORY;
}

// The CATCH phrases' view of ERROR_MESSAGE, open while a phrase is looked
// at or runs.
class TCatchDepthGuard {
public:
  // A counter and not a flag, because a CATCH statement may hold a TRY of its own: the depth goes
  // 1, 2 and back to 1, and the outer phrase still has its view after the inner TRY ends.
  explicit TCatchDepthGuard(TnxSqlContext& context) noexcept : FContext(context) {
    ++FContext.CatchDepth;
  }
  ~TCatchDepthGuard() { --FContext.CatchDepth; }
  // A copy would lower the depth a second time when it is destroyed.
  TCatchDepthGuard(const TCatchDepthGuard&) = delete;
  TCatchDepthGuard& operator=(const TCatchDepthGuard&) = delete;

private:
  TnxSqlContext& FContext;
};

}  // namespace

// ------------------------------------------------------------------ SIGNAL

TnxSqlTHROW::~TnxSqlTHROW() = default;

void TnxSqlTHROW::Assign(const TnxSqlNode& source) {
  Expression = CloneTryPart(SourceAs<TnxSqlTHROW>(source).Expression, this);
}

bool TnxSqlTHROW::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlTHROW>(other);
  return o && TryPartsEqual(Expression, o->Expression);
}

// The node is read with this statement as its parent and replaces an expression held before.
void TnxSqlTHROW::LoadFromStream(TnxSqlPSMReader& reader) {
  Expression = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
}

// Needs an expression: it is written as a required node, matching the required read in
// LoadFromStream.
void TnxSqlTHROW::SaveToStream(TnxSqlPSMWriter& writer) const { writer.WriteNode(*Expression); }

std::u16string TnxSqlTHROW::GetSqlText() const { return u"SIGNAL " + Expression->GetSqlText(); }

void TnxSqlTHROW::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                            bool enterQueries) {
  callback(userData, this, data);
  if (Expression) Expression->EnumNodes(callback, userData, data, enterQueries);
}

bool TnxSqlTHROW::Simplify() { return Expression && Expression->Simplify(); }

void TnxSqlTHROW::Unprepare() {
  if (Expression) Expression->ResetBinding();
}

// Has no normal return: it ends in the signal, or in the error that evaluating the expression
// raises. An enclosing TRY recognizes the signal by nxeSignalRaised and then keeps the bare text
// for ERROR_MESSAGE.
TnxResult TnxSqlTHROW::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                               int32_t&, int32_t&) {
  live = false;
  // The result of the statement before is this one's to free.
  nxFreeServerObject(std::exchange(cursor, nullptr));
  Variant value;
  // The message is the value's text; SIGNAL NULL raises with an empty message and does not fail on
  // the conversion.
  Expression->GetValue(context, value);
  throw EnxSqlSignalException::CreateByCodeMsg(nxeSignalRaised,
                                               value.IsNull() ? std::string() : value.AsString());
}

// ------------------------------------------------------------------- CATCH

TnxSqlCatchBlock::~TnxSqlCatchBlock() = default;

void TnxSqlCatchBlock::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlCatchBlock>(source);
  Condition = CloneTryPart(other.Condition, this);
  Statements = CloneTryPart(other.Statements, this);
}

bool TnxSqlCatchBlock::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCatchBlock>(other);
  return o && TryPartsEqual(Condition, o->Condition) && TryPartsEqual(Statements, o->Statements);
}

// The condition is required and the statements are optional, in the order SaveToStream writes
// them; changing one method means changing the other.
void TnxSqlCatchBlock::LoadFromStream(TnxSqlPSMReader& reader) {
  Condition = reader.ReadNodeOf<TnxSqlCondExp>(this);
  Statements = reader.ReadOptionalNodeOf<TnxSqlStatementBlock>(this);
}

void TnxSqlCatchBlock::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*Condition);
  writer.WriteOptionalNode(Statements.get());
}

std::u16string TnxSqlCatchBlock::GetSqlText() const {
  return u"CATCH " + Condition->GetSqlText() + u" " +
         (Statements ? Statements->GetSqlText() : std::u16string());
}

void TnxSqlCatchBlock::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                 bool enterQueries) {
  // The phrase reports itself first, then its parts. TnxSqlTRY::EnumNodes does not come through
  // here, it goes to the parts directly.
  callback(userData, this, data);
  if (Condition) Condition->EnumNodes(callback, userData, data, enterQueries);
  if (Statements) Statements->EnumNodes(callback, userData, data, enterQueries);
}

// --------------------------------------------------------------------- TRY

TnxSqlTRY::~TnxSqlTRY() = default;

// The reference stays good while further phrases are added, since the vector moves its pointers
// and not the phrases. It ends when Catches is cleared, as Assign and LoadFromStream do.
TnxSqlCatchBlock& TnxSqlTRY::AddCatch() {
  Catches.push_back(std::make_unique<TnxSqlCatchBlock>(this));
  return *Catches.back();
}

void TnxSqlTRY::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlTRY>(source);
  Body = CloneTryPart(other.Body, this);
  // Phrases held before are dropped, so that the copies do not line up behind them.
  Catches.clear();
  for (const auto& phrase : other.Catches) Catches.push_back(CloneTryPart(phrase, this));
}

bool TnxSqlTRY::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlTRY>(other);
  // The counts are compared before the loop, which indexes both lists by the same i. The order of
  // the phrases matters, as it decides which one handles a failure.
  if (!o || !TryPartsEqual(Body, o->Body) || Catches.size() != o->Catches.size()) return false;
  for (size_t i = 0; i < Catches.size(); ++i)
    if (!Catches[i]->Equals(o->Catches[i].get())) return false;
  return true;
}

void TnxSqlTRY::LoadFromStream(TnxSqlPSMReader& reader) {
  Body = reader.ReadNodeOf<TnxSqlStatementBlock>(this);
  Catches.clear();
  // A phrase takes at least a node marker, a version and a name.
  const int32_t count = reader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    Catches.push_back(reader.ReadNodeOf<TnxSqlCatchBlock>(this));
}

void TnxSqlTRY::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*Body);
  writer.WriteInteger(int32_t(Catches.size()));
  for (const auto& phrase : Catches) writer.WriteNode(*phrase);
}

std::u16string TnxSqlTRY::GetSqlText() const {
  std::u16string text = u"TRY " + (Body ? Body->GetSqlText() : std::u16string());
  for (const auto& phrase : Catches) text += phrase->GetSqlText();
  return text + u"END";
}

void TnxSqlTRY::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                          bool enterQueries) {
  callback(userData, this, data);
  if (Body) Body->EnumNodes(callback, userData, data, enterQueries);
  // The callback gets the condition and the statements of a phrase, not the TnxSqlCatchBlock node
  // itself.
  for (const auto& phrase : Catches) {
    if (phrase->Condition) phrase->Condition->EnumNodes(callback, userData, data, enterQueries);
    if (phrase->Statements)
      phrase->Statements->EnumNodes(callback, userData, data, enterQueries);
  }
}

void TnxSqlTRY::Prepare(bool, TnxSqlContext* context) {
  // A phrase without a condition is refused with the same message as one that is not Boolean. The
  // first argument is ignored, so the check is the same on either kind of call.
  for (const auto& phrase : Catches)
    if (!phrase->Condition || phrase->Condition->GetFieldType(context) != nxtBoolean)
      throw EnxSqlTestException::CreateNoCodeMsg("CATCH phrases must be Boolean expressions");
}

bool TnxSqlTRY::ReferencesTable(std::string_view tableName) {
  if (Body && Body->ReferencesTable(tableName)) return true;
  for (const auto& phrase : Catches)
    if (nxSqlConditionReferencesTable(phrase->Condition.get(), tableName) ||
        (phrase->Statements && phrase->Statements->ReferencesTable(tableName)))
      return true;
  return false;
}

bool TnxSqlTRY::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (Body && Body->ReferencesColumn(tableName, columnName)) return true;
  for (const auto& phrase : Catches)
    if (nxSqlConditionReferencesColumn(phrase->Condition.get(), tableName, columnName) ||
        (phrase->Statements && phrase->Statements->ReferencesColumn(tableName, columnName)))
      return true;
  return false;
}

// Stops at the first part that answers true, so one call may leave later phrases untouched.
bool TnxSqlTRY::Simplify() {
  if (Body && Body->Simplify()) return true;
  for (const auto& phrase : Catches)
    if ((phrase->Statements && phrase->Statements->Simplify()) ||
        nxSqlConditionSimplify(phrase->Condition.get()))
      return true;
  return false;
}

void TnxSqlTRY::Unprepare() {
  if (Body) Body->Unprepare();
  for (const auto& phrase : Catches) {
    nxSqlConditionResetBinding(phrase->Condition.get());
    if (phrase->Statements) phrase->Statements->Unprepare();
  }
}

// Serves the body and the CATCH statements alike. As the body's scope is popped on return or on an
// exception, it is gone by the time a condition is evaluated.
TnxResult TnxSqlTRY::RunBlock(TnxSqlStatementBlock& block, TnxSqlContext* context, bool& live,
                              TnxAbstractCursor*& cursor, int32_t& rowsRead,
                              int32_t& rowsAffected) {
  // The pop sits in a destructor because block.Execute may throw. If PushScope itself throws, the
  // object was not built and nothing is popped.
  struct TScope {
    explicit TScope(TnxSqlContext& c) : Context(c) {
      c.PushScope(std::make_unique<TnxSqlExecScope>(nxSqlScopeRoutine));
    }
    ~TScope() { Context.PopScope(); }
    TnxSqlContext& Context;
  } scope(*context);
  // Handed over at each run, so the block works on the database this statement has now.
  block.SetDatabaseProxy(DatabaseProxy());
  return block.Execute(context, live, cursor, rowsRead, rowsAffected);
}

TnxResult TnxSqlTRY::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                             int32_t& rowsRead, int32_t& rowsAffected) {
  std::exception_ptr failure;
  try {
    const TnxResult code =
        Body ? RunBlock(*Body, context, live, cursor, rowsRead, rowsAffected) : 0;
    if (code == 0) return 0;
    // Thrown inside the try on purpose: the handlers below then treat a returned code like an
    // exception of the body.
    throw EnxSqlTestException::CreateByCode(code);
  } catch (const EnxBaseException& e) {
    // Checked before ExceptionMessage is written, so a failure that must pass leaves the earlier
    // message in place.
    if (MustPassCatch(e.ErrorCode())) throw;
    failure = std::current_exception();
    // A SIGNAL's own text, without the engine's prefix and code.
    context->ExceptionMessage = e.ErrorCode() == nxeSignalRaised ? e.GetDisplayMessage() : e.what();
  } catch (const std::bad_alloc&) {
    // Has to stand before the std::exception handler, which would otherwise catch it as its base
    // class.
    throw;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    context->ExceptionMessage = e.what();
  }
  // A result the body made before it failed goes with the failure.
  nxFreeServerObject(std::exchange(cursor, nullptr));
  // From here on the code is outside the try: an error raised by a condition or by CATCH
  // statements leaves this TRY and is not offered to the phrases after it.
  TCatchDepthGuard depth(*context);
  for (const auto& phrase : Catches) {
    // A condition that comes out unknown, as a comparison with NULL does, is passed over like a
    // false one.
    if (nxSqlConditionTruth(phrase->Condition.get(), context) != nxSqlTruthTrue) continue;
    // With no statements the failure counts as handled and the script goes on with code 0.
    if (!phrase->Statements) return 0;
    return RunBlock(*phrase->Statements, context, live, cursor, rowsRead, rowsAffected);
  }
  // Raises the kept exception with its own type and code; a failure that came as a code leaves as
  // the exception made from it above.
  std::rethrow_exception(failure);
}

}  // namespace nx
