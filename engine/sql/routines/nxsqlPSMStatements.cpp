/*
 * Stores, compares, prints and runs the procedural statements of scripts and routines. Each
 * statement is a tree node that owns its child nodes, and its load must read fields in the order
 * its save wrote them. Variables are gathered from the DECLARE nodes beforehand, so running a
 * DECLARE does nothing. At run time the statements share the context: SET and RETURN write
 * variables into it, and the loops open a scope in it for a pass. LEAVE, ITERATE and RETURN only
 * change the context's state, which the enclosing loop reads after the pass. Execute returns a
 * result code, while misuse is raised as an exception.
 */
#include "nxsqlPSMStatements.h"

#include "Classes.h"
#include "IcuCodePages.h"
#include "nxsqlConditionAccess.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTokenList.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

// Clone hands back a base node pointer, so ownership is released and taken up again as T. The cast
// is unchecked and relies on Clone giving a node of the source's own class. A null node stays
// null.
template <class T>
std::unique_ptr<T> PsmCloneUnder(const std::unique_ptr<T>& node, TnxSqlNode* parent) {
  return node ? std::unique_ptr<T>(static_cast<T*>(node->Clone(parent).release())) : nullptr;
}

// Two missing nodes are equal, and a missing one never equals a present one as long as Equals
// answers false for null: with a set and b missing, a->Equals gets a null pointer.
template <class T>
bool PsmBothEqual(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  return a ? a->Equals(b.get()) : !b;
}

std::u16string PsmWiden(std::string_view text) { return AnsiToWide(text, 0); }

// Shared by SET's Equals and the gathering of declarations, so both apply the same rule for when
// two names are one.
bool PsmSameName(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

[[noreturn]] void RaisePsm(std::string_view message) {
  throw EnxSqlPSMException::CreateNoCodeMsg(message);
}

}  // namespace

// ----------------------------------------------------------------- DECLARE

TnxSqlDECLAREStatement::~TnxSqlDECLAREStatement() = default;

// Copies the type field by field and leaves out three things: the name comes from the argument,
// the mode is fixed, and the default literal is taken only from defaultLiteral, not from the type.
// The returned reference points at a heap object, so it survives later growth of Variables but not
// a clear().
TnxSqlParmDef& TnxSqlDECLAREStatement::AddVariable(std::string_view name,
                                                   const TnxSqlParmDef& type,
                                                   const TnxSqlLiteral* defaultLiteral) {
  auto variable = std::make_unique<TnxSqlParmDef>();
  variable->Name = std::string(name);
  variable->FieldType = type.FieldType;
  variable->Size = type.Size;
  variable->Decimals = type.Decimals;
  variable->CharSetName = type.CharSetName;
  variable->CollationName = type.CollationName;
  variable->Locale = type.Locale;
  variable->CodePage = type.CodePage;
  variable->DefaultKind = type.DefaultKind;
  variable->Mode = nxSqlParmInOut;
  // A clone is stored, so the caller keeps its own literal and may free it straight after the
  // call.
  if (defaultLiteral)
    variable->DefaultLiteral.reset(static_cast<TnxSqlLiteral*>(defaultLiteral->Clone(this).release()));
  Variables.push_back(std::move(variable));
  return *Variables.back();
}

void TnxSqlDECLAREStatement::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlDECLAREStatement>(source);
  Variables.clear();
  for (const auto& variable : other.Variables)
    AddVariable(variable->Name, *variable, variable->DefaultLiteral.get());
}

// The count is checked first, which also keeps the index inside the other list. Variables are then
// compared pairwise by position.
bool TnxSqlDECLAREStatement::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlDECLAREStatement>(other);
  if (!o || o->Variables.size() != Variables.size()) return false;
  for (size_t i = 0; i < Variables.size(); ++i)
    if (!Variables[i]->Equals(*o->Variables[i])) return false;
  return true;
}

// The reads must mirror SaveToStream exactly; note that decimals come before size. A field added
// to one method has to be added at the same place in the other.
void TnxSqlDECLAREStatement::LoadFromStream(TnxSqlPSMReader& reader) {
  Variables.clear();
  // Three text lengths, six integers and the flag of the default at least.
  const int32_t count = reader.ReadCount(4 * 9 + 1);
  for (int32_t i = 0; i < count; ++i) {
    TnxSqlParmDef type;
    const std::string name = reader.ReadString();
    type.FieldType = TnxFieldType(reader.ReadInteger());
    type.Decimals = reader.ReadInteger();
    type.Size = reader.ReadInteger();
    type.CharSetName = reader.ReadString();
    type.CollationName = reader.ReadString();
    type.Locale = reader.ReadInteger();
    type.CodePage = reader.ReadInteger();
    type.DefaultKind = reader.ReadInteger();
    // This literal is temporary: AddVariable clones it, and the one read here is freed at the end
    // of each turn of the loop.
    std::unique_ptr<TnxSqlLiteral> literal = reader.ReadOptionalNodeOf<TnxSqlLiteral>(this);
    AddVariable(name, type, literal.get());
  }
}

void TnxSqlDECLAREStatement::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(int32_t(Variables.size()));
  for (const auto& variable : Variables) {
    writer.WriteString(variable->Name);
    writer.WriteInteger(int32_t(variable->FieldType));
    writer.WriteInteger(variable->Decimals);
    writer.WriteInteger(variable->Size);
    writer.WriteString(variable->CharSetName);
    writer.WriteString(variable->CollationName);
    writer.WriteInteger(variable->Locale);
    writer.WriteInteger(variable->CodePage);
    writer.WriteInteger(variable->DefaultKind);
    writer.WriteOptionalNode(variable->DefaultLiteral.get());
  }
}

std::u16string TnxSqlDECLAREStatement::GetSqlText() const {
  std::u16string text = u"DECLARE ";
  for (size_t i = 0; i < Variables.size(); ++i)
    text += (i ? u", " : u"") + PsmWiden(Variables[i]->Name);
  return text;
}

// Only the statement itself is reported. The default literals below it are not visited, so the
// flag for entering queries has nothing to act on.
void TnxSqlDECLAREStatement::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                       void* data, bool) {
  callback(userData, this, data);
}

namespace {

// Routine nodes are known here by their persisted names only.
bool PsmIsRoutineNode(const TnxSqlNode& node) {
  // These strings must stay equal to what ClassName() gives. If one drifted, declarations inside
  // created routines would be gathered with the script's, and RETURN's climb for a TRY would run
  // on past its routine.
  const std::string name = node.ClassName();
  return name == "TnxSqlCREATEFUNC" || name == "TnxSqlCREATEPROC" ||
         name == "TnxSqlCREATETRIGGER";
}

}  // namespace

// The callback captures nothing and reaches its list through userData. For each DECLARE it climbs
// the parents but stops before Root itself, so a Root that is a routine still yields its own
// variables.
std::vector<TnxSqlContext::TDeclaration> nxSqlGatherDeclarations(TnxSqlNode& root) {
  struct TGather {
    TnxSqlNode* Root;
    std::vector<TnxSqlContext::TDeclaration> List;
  } gather{&root, {}};
  root.EnumNodes(
      [](void* userData, TnxSqlNode* node, void*) {
        TnxSqlDECLAREStatement* statement = node->AsDeclareStatement();
        if (!statement) return;
        auto& state = *static_cast<TGather*>(userData);
        // A routine created by the script declares its variables when it
        // runs, not here.
        for (const TnxSqlNode* above = node->Parent(); above && above != state.Root;
             above = above->Parent())
          if (PsmIsRoutineNode(*above)) return;
        // The first declaration of a name wins: a, b, a gives the list a, b, with a pointing at
        // its first definition. The stored pointers do not own anything and hold only while the
        // DECLARE nodes keep their variables.
        for (const auto& variable : statement->Variables) {
          bool known = false;
          for (const auto& [name, declaration] : state.List)
            if (PsmSameName(name, variable->Name)) known = true;
          if (!known) state.List.emplace_back(variable->Name, variable.get());
        }
      },
      &gather, nullptr, false);
  // List is a member of a local object, so without the explicit move it would be copied on return.
  return std::move(gather.List);
}

// --------------------------------------------------------------------- SET

TnxSqlSETStatement::~TnxSqlSETStatement() = default;

void TnxSqlSETStatement::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlSETStatement>(source);
  ColumnTarget = other.ColumnTarget;
  TargetName = other.TargetName;
  Qualifier = other.Qualifier;
  ValueKind = other.ValueKind;
  NameToken = other.NameToken;
  Value = PsmCloneUnder(other.Value, this);
  // FPassedValue may point into the Value tree that was just replaced and freed, so it has to be
  // dropped before the next evaluation.
  ForgetPassedValue();
}

// NameToken and the cached binding do not count: two statements are equal if they do the same
// thing, wherever they stand in the source.
bool TnxSqlSETStatement::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlSETStatement>(other);
  return o && o->ColumnTarget == ColumnTarget && PsmSameName(o->TargetName, TargetName) &&
         PsmSameName(o->Qualifier, Qualifier) && o->ValueKind == ValueKind &&
         PsmBothEqual(Value, o->Value);
}

// The column flag and the qualifier follow the value in the stream, as SaveToStream writes them.
// The cached expression is dropped because the old Value is gone.
void TnxSqlSETStatement::LoadFromStream(TnxSqlPSMReader& reader) {
  TargetName = reader.ReadString();
  ValueKind = reader.ReadInteger();
  Value = reader.ReadOptionalNodeOf<TnxSqlCondExp>(this);
  ForgetPassedValue();
  ColumnTarget = reader.ReadBoolean();
  Qualifier = reader.ReadString();
}

void TnxSqlSETStatement::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteString(TargetName);
  writer.WriteInteger(ValueKind);
  writer.WriteOptionalNode(Value.get());
  writer.WriteBoolean(ColumnTarget);
  writer.WriteString(Qualifier);
}

std::u16string TnxSqlSETStatement::GetSqlText() const {
  std::u16string text = u"SET ";
  if (!Qualifier.empty()) text += PsmWiden(Qualifier) + u".";
  text += PsmWiden(TargetName) + u" = ";
  // An expression kind without a Value falls through and is written as NULL.
  if (ValueKind == nxSqlSetExpression && Value) return text + Value->GetSqlText();
  return text + (ValueKind == nxSqlSetDefault ? u"DEFAULT" : u"NULL");
}

void TnxSqlSETStatement::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                   void* data, bool enterQueries) {
  callback(userData, this, data);
  if (Value) Value->EnumNodes(callback, userData, data, enterQueries);
}

// Refuses a wrong type before the statement runs. This happens only on a later, non-initial call
// that has a context; Execute repeats the check, so it does not depend on this one.
void TnxSqlSETStatement::Prepare(bool initial, TnxSqlContext* context) {
  if (!initial && context) CheckTimeAssignment(context, TargetIndex(context));
}

bool TnxSqlSETStatement::ReferencesTable(std::string_view tableName) {
  return nxSqlConditionReferencesTable(Value.get(), tableName);
}

bool TnxSqlSETStatement::ReferencesColumn(std::string_view tableName,
                                          std::string_view columnName) {
  return nxSqlConditionReferencesColumn(Value.get(), tableName, columnName);
}

bool TnxSqlSETStatement::Simplify() {
  // Cleared before simplifying, since a rewrite of the condition tree may remove the node that
  // FPassedValue points to.
  ForgetPassedValue();
  return nxSqlConditionSimplify(Value.get());
}

void TnxSqlSETStatement::Unprepare() {
  // The shortcut was obtained under the old binding, so it goes together with it and is looked up
  // again after the next evaluation.
  ForgetPassedValue();
  nxSqlConditionResetBinding(Value.get());
}

// The first call evaluates through Value and then asks once for the expression beneath it.
// FValuePassTried remembers that the question was put, so a null answer is not sought again on
// each run. Once a shortcut is found, later calls use it directly.
void TnxSqlSETStatement::ExpressionValue(TnxSqlContext* context, Variant& value) {
  if (FPassedValue) return FPassedValue->GetValue(context, value);
  nxSqlConditionValue(Value.get(), context, value);
  if (FValuePassTried || !Value) return;
  // Once the first evaluation has bound the layers.
  FValuePassTried = true;
  FPassedValue = Value->BareValue(context);
}

void TnxSqlSETStatement::CheckTimeAssignment(TnxSqlContext* context, int32_t index) {
  // Column targets, NULL, DEFAULT and variables without an index pass unchecked; an undeclared
  // name is reported later, when the value is set.
  if (ColumnTarget || ValueKind != nxSqlSetExpression || !Value || index < 0) return;
  const TnxSqlParmDef* const declaration = context->VariableDeclaration(index);
  if (declaration && declaration->FieldType == nxtDateTime &&
      Value->GetFieldType(context) == nxtTime)
    RaisePsm("You cannot directly assign an expression of type TIME to a variable of type "
             "TIMESTAMP");
}

// The slot is asked first, and the lookup by name through BindSlot runs only when it gives a
// negative index.
int32_t TnxSqlSETStatement::TargetIndex(TnxSqlContext* context) {
  const int32_t index = context->SlotIndex(FTargetSlot);
  return index >= 0 ? index : context->BindSlot(TargetName, FTargetSlot);
}

// The search starts at the parent when there is one, otherwise at this node. isOuter is only there
// to receive an output of the call and is not used afterwards.
TnxSqlFieldProxy* TnxSqlSETStatement::ResolveTargetColumn(TnxSqlContext* context) {
  bool isOuter = false;
  TnxSqlNode* start = Parent() ? Parent() : this;
  return start->ResolveColumn(context, false, Qualifier, TargetName,
                              TokenPositionText(NameToken), nullptr, 0, isOuter, true);
}

TnxResult TnxSqlSETStatement::Execute(TnxSqlContext* context, bool&, TnxAbstractCursor*&,
                                      int32_t&, int32_t&) {
  if (!context) RaisePsm("SET may not appear in a non-function block");
  switch (ValueKind) {
    case nxSqlSetNull:
      if (ColumnTarget) {
        if (TnxSqlFieldProxy* field = ResolveTargetColumn(context))
          field->SetValue(Variant::Null(), 0, false);
      } else if (const int32_t index = TargetIndex(context); index >= 0) {
        context->SetVariableAt(index, Variant::Null(), nullptr);
      } else {
        context->SetVariable(TargetName, Variant::Null(), nullptr);
      }
      break;
    case nxSqlSetDefault:
      // The default comes from a declared variable through InitVariable, which takes a variable's
      // name, so a column target is refused first.
      if (ColumnTarget) RaisePsm("DEFAULT cannot be used in this context");
      context->InitVariable(TargetName);
      break;
    default: {
      Variant value;
      if (ColumnTarget) {
        TnxSqlFieldProxy* field = ResolveTargetColumn(context);
        if (!field) RaisePsm("Cannot bind field in " + WideToAnsi(GetSqlText(), 0));
        ExpressionValue(context, value);
        field->SetValue(value, 0, false);
      } else {
        const int32_t index = TargetIndex(context);
        // Checked before anything is evaluated or stored, so a refused assignment leaves the
        // variable as it was.
        CheckTimeAssignment(context, index);
        // A number read in place goes into its variable without a Variant
        // (a loop's counter).
        TnxSqlNumber number;
        bool isNull = false;
        // FPassedValue is still null on the first run, so that run takes the Variant path below.
        // In a loop the shortcut can serve from the second pass on, if the expression beneath was
        // found and yields a number in place.
        if (index >= 0 && FPassedValue && FPassedValue->NumberInPlace(context, number, isNull)) {
          context->SetNumberAt(index, isNull ? varNull : number.IsFloat ? varDouble : varInt64,
                               number.I, number.D);
          // Leaves the switch, skipping the Variant path, so the expression is not evaluated a
          // second time.
          break;
        }
        ExpressionValue(context, value);
        // Not declared: raises the missing variable's message.
        if (index < 0)
          context->SetVariable(TargetName, value, nullptr);
        else
          context->SetVariableAt(index, value, nullptr);
      }
    }
  }
  return 0;
}

// ------------------------------------------------------------------- loops

TnxPSMSqlStatementBlock::~TnxPSMSqlStatementBlock() = default;

void TnxPSMSqlStatementBlock::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxPSMSqlStatementBlock>(source);
  Condition = PsmCloneUnder(other.Condition, this);
  Body = PsmCloneUnder(other.Body, this);
}

bool TnxPSMSqlStatementBlock::Equals(const TnxSqlNode* other) const {
  // WHILE and REPEAT share this method, and the cast below would accept either for the other.
  // Comparing class names keeps a WHILE from equalling a REPEAT with the same condition and body.
  if (!other || other->ClassName() != ClassName()) return false;
  const auto* o = dynamic_cast<const TnxPSMSqlStatementBlock*>(other);
  return o && PsmBothEqual(Condition, o->Condition) && PsmBothEqual(Body, o->Body);
}

// Both parts are mandatory in the stream, unlike SET's optional value.
void TnxPSMSqlStatementBlock::LoadFromStream(TnxSqlPSMReader& reader) {
  Condition = reader.ReadNodeOf<TnxSqlCondExp>(this);
  Body = reader.ReadNodeOf<TnxSqlStatementBlock>(this);
}

// Both pointers are dereferenced unchecked, so a loop must have its condition and body before it
// is saved.
void TnxPSMSqlStatementBlock::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*Condition);
  writer.WriteNode(*Body);
}

void TnxPSMSqlStatementBlock::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData,
                                        void* data, bool enterQueries) {
  callback(userData, this, data);
  if (Condition) Condition->EnumNodes(callback, userData, data, enterQueries);
  if (Body) Body->EnumNodes(callback, userData, data, enterQueries);
}

// Only the body is prepared; the condition is first touched when Execute tests it.
void TnxPSMSqlStatementBlock::Prepare(bool initial, TnxSqlContext* context) {
  if (Body) Body->Prepare(initial, context);
}

bool TnxPSMSqlStatementBlock::ReferencesTable(std::string_view tableName) {
  return nxSqlConditionReferencesTable(Condition.get(), tableName) ||
         (Body && Body->ReferencesTable(tableName));
}

bool TnxPSMSqlStatementBlock::ReferencesColumn(std::string_view tableName,
                                               std::string_view columnName) {
  return nxSqlConditionReferencesColumn(Condition.get(), tableName, columnName) ||
         (Body && Body->ReferencesColumn(tableName, columnName));
}

void TnxPSMSqlStatementBlock::Unprepare() {
  nxSqlConditionResetBinding(Condition.get());
  if (Body) Body->Unprepare();
}

TnxResult TnxPSMSqlStatementBlock::RunPass(TnxSqlContext* context, bool firstPass, bool& ended,
                                           bool& live, TnxAbstractCursor*& cursor,
                                           int32_t& rowsRead, int32_t& rowsAffected) {
  // The caller's cursor is set to null before the old one is freed, so an exception during this
  // pass cannot leave it pointing at a freed object. On the first pass the cursor is left alone,
  // because no earlier pass of this loop made it. The last pass's cursor is not freed here and
  // goes out to the caller.
  if (!firstPass) nxFreeServerObject(std::exchange(cursor, nullptr));
  // Such a body runs the whole pass itself and reports ended on its own, so no scope is opened for
  // it here.
  if (Body->RunsAsPass())
    return Body->ExecutePass(context, ended, live, cursor, rowsRead, rowsAffected);
  TnxSqlScopeGuard scope(*context, nxSqlScopeLoop);
  const TnxResult result = Body->Execute(context, live, cursor, rowsRead, rowsAffected);
  // Must be read while the guard still holds the loop scope; the scope is popped on return, and
  // the answer would then concern another scope.
  ended = context->IsScopeExiting();
  return result;
}

TnxSqlWHILE::~TnxSqlWHILE() = default;

std::u16string TnxSqlWHILE::GetSqlText() const {
  return u"WHILE " + Condition->GetSqlText() + u" DO " + Body->GetSqlText() + u" END WHILE";
}

// Only the condition is simplified here; the body is left as it is, unlike in REPEAT.
bool TnxSqlWHILE::Simplify() { return nxSqlConditionSimplify(Condition.get()); }

TnxResult TnxSqlWHILE::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                               int32_t& rowsRead, int32_t& rowsAffected) {
  TnxResult result = 0;
  bool ended = false;
  // ended is tested before the condition, so after a LEAVE or RETURN the condition is not
  // evaluated again. If it is false or unknown at the start, no pass runs, the result is 0 and the
  // cursor stays as passed in.
  for (bool first = true;
       !ended && nxSqlConditionTruth(Condition.get(), context) == nxSqlTruthTrue; first = false) {
    result = RunPass(context, first, ended, live, cursor, rowsRead, rowsAffected);
    // A nonzero result stops the loop and is handed to the caller unchanged.
    if (result != 0) break;
  }
  return result;
}

TnxSqlREPEAT::~TnxSqlREPEAT() = default;

std::u16string TnxSqlREPEAT::GetSqlText() const {
  return u" REPEAT" + Body->GetSqlText() + u" UNTIL " + Condition->GetSqlText() +
         u" END REPEAT";
}

bool TnxSqlREPEAT::Simplify() {
  const bool changed = nxSqlConditionSimplify(Condition.get());
  // The body's call stands first in the OR, so it runs even when the condition has already
  // changed.
  return (Body && Body->Simplify()) || changed;
}

TnxResult TnxSqlREPEAT::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                                int32_t& rowsRead, int32_t& rowsAffected) {
  TnxResult result = 0;
  bool ended = false;
  // The body runs at least once. With x starting at 0, raised by 1 in each pass and UNTIL x >= 3,
  // there are three passes. An unknown condition, such as one comparing a NULL x, does not end the
  // loop.
  for (bool first = true;; first = false) {
    result = RunPass(context, first, ended, live, cursor, rowsRead, rowsAffected);
    // Tested before UNTIL, so the condition is not evaluated after a LEAVE, a RETURN or a failed
    // pass.
    if (result != 0 || ended) break;
    if (nxSqlConditionTruth(Condition.get(), context) == nxSqlTruthTrue) break;
  }
  return result;
}

// ---------------------------------------------------------- LEAVE, ITERATE

TnxSqlBreakStatement::~TnxSqlBreakStatement() = default;

// There are no fields to compare, so being of the same class is enough.
bool TnxSqlBreakStatement::Equals(const TnxSqlNode* other) const {
  return OtherAs<TnxSqlBreakStatement>(other) != nullptr;
}

TnxResult TnxSqlBreakStatement::Execute(TnxSqlContext* context, bool&, TnxAbstractCursor*&,
                                        int32_t&, int32_t&) {
  // Nothing is unwound here by exception or result code: the call changes the context, 0 is
  // returned, and the loop learns of it through ended in RunPass.
  context->Break();
  return 0;
}

TnxSqlContinueStatement::~TnxSqlContinueStatement() = default;

bool TnxSqlContinueStatement::Equals(const TnxSqlNode* other) const {
  return OtherAs<TnxSqlContinueStatement>(other) != nullptr;
}

TnxResult TnxSqlContinueStatement::Execute(TnxSqlContext* context, bool&, TnxAbstractCursor*&,
                                           int32_t&, int32_t&) {
  // The loop is not ended, so its normal test follows: WHILE checks its condition again, and
  // REPEAT still evaluates UNTIL before another pass.
  context->Continue();
  return 0;
}

// --------------------------------------------------------------------- LOG

TnxSqlLogStatement::~TnxSqlLogStatement() = default;

// Takes ownership of the argument, which must not be null. Reparenting is skipped when the
// argument was already built under this node.
void TnxSqlLogStatement::AddArgument(std::unique_ptr<TnxSqlSimpleExpression> argument) {
  if (argument->Parent() != this) argument->Reparent(this);
  Arguments.push_back(std::move(argument));
}

void TnxSqlLogStatement::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlLogStatement>(source);
  Arguments.clear();
  for (const auto& argument : other.Arguments) Arguments.push_back(PsmCloneUnder(argument, this));
}

bool TnxSqlLogStatement::Equals(const TnxSqlNode*) const {
  RaiseNotImplemented("");
}

void TnxSqlLogStatement::LoadFromStream(TnxSqlPSMReader& reader) {
  Arguments.clear();
  const int32_t count = reader.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    Arguments.push_back(reader.ReadNodeOf<TnxSqlSimpleExpression>(this));
}

void TnxSqlLogStatement::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(int32_t(Arguments.size()));
  for (const auto& argument : Arguments) writer.WriteNode(*argument);
}

std::u16string TnxSqlLogStatement::GetSqlText() const {
  std::u16string text = u"LOG(";
  for (size_t i = 0; i < Arguments.size(); ++i)
    text += (i ? u", " : u"") + Arguments[i]->GetSqlText();
  return text + u")";
}

bool TnxSqlLogStatement::ReferencesTable(std::string_view tableName) {
  for (const auto& argument : Arguments)
    if (argument->ReferencesTable(tableName)) return true;
  return false;
}

bool TnxSqlLogStatement::ReferencesColumn(std::string_view tableName,
                                          std::string_view columnName) {
  for (const auto& argument : Arguments)
    if (argument->ReferencesColumn(tableName, columnName)) return true;
  return false;
}

void TnxSqlLogStatement::Unprepare() {
  for (const auto& argument : Arguments) argument->ResetBinding();
}

TnxResult TnxSqlLogStatement::Execute(TnxSqlContext* context, bool&, TnxAbstractCursor*&,
                                      int32_t&, int32_t&) {
  TnxSqlBlock* script = GetOwnerBlock();
  // A statement with no owning block is treated like one whose log is off.
  if (!script || !script->Logging()) return 0;
  std::string line;
  for (size_t i = 0; i < Arguments.size(); ++i) {
    Variant value;
    Arguments[i]->GetValue(context, value);
    if (i) line += ", ";
    // NULL is tested before the conversion to text, so it stays distinct from an empty string. The
    // values 1, NULL and abc give the line "1, <null>, abc".
    line += value.IsNull() ? std::string("<null>") : value.AsString();
  }
  // The line is added only once it is complete, so an argument that raises leaves no partial line
  // in the log.
  script->AddLogLine(line);
  return 0;
}

// ------------------------------------------------------------------ RETURN

TnxSqlRETURN::~TnxSqlRETURN() = default;

void TnxSqlRETURN::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlRETURN>(source);
  Query = PsmCloneUnder(other.Query, this);
  Expression = PsmCloneUnder(other.Expression, this);
}

bool TnxSqlRETURN::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlRETURN>(other);
  return o && PsmBothEqual(Query, o->Query) && PsmBothEqual(Expression, o->Expression);
}

void TnxSqlRETURN::LoadFromStream(TnxSqlPSMReader& reader) {
  // Both parts are cleared first. Otherwise a node reloaded with a query could keep an old
  // expression, which Execute would prefer.
  Query.reset();
  Expression.reset();
  switch (reader.ReadInteger()) {
    case 0:
      Expression = reader.ReadNodeOf<TnxSqlCondExp>(this);
      break;
    case 1:
      Query = reader.ReadNodeOf<TnxSqlSELECT>(this);
      break;
    case 2:
      break;
    default:
      TnxSqlPSMReader::RaiseIncompatible();
  }
}

// Expression takes precedence here as in Execute; were both set, the query would not be stored.
// Kind 2 stands for a bare RETURN.
void TnxSqlRETURN::SaveToStream(TnxSqlPSMWriter& writer) const {
  if (Expression) {
    writer.WriteInteger(0);
    writer.WriteNode(*Expression);
  } else if (Query) {
    writer.WriteInteger(1);
    writer.WriteNode(*Query);
  } else {
    writer.WriteInteger(2);
  }
}

std::u16string TnxSqlRETURN::GetSqlText() const {
  std::u16string text = u" RETURN ";
  if (Expression) return text + Expression->GetSqlText();
  if (Query) return text + Query->GetSqlText();
  return text;
}

void TnxSqlRETURN::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                             bool enterQueries) {
  callback(userData, this, data);
  // The query is visited only when there is no expression, matching what Execute would run.
  if (Expression) Expression->EnumNodes(callback, userData, data, enterQueries);
  else if (Query) Query->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlRETURN::Prepare(bool, TnxSqlContext*) { RaiseNotImplemented("TnxSqlRETURN.Bind"); }

bool TnxSqlRETURN::ReferencesTable(std::string_view tableName) {
  if (Expression) return nxSqlConditionReferencesTable(Expression.get(), tableName);
  return Query && Query->ReferencesTable(tableName);
}

bool TnxSqlRETURN::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  if (Expression) return nxSqlConditionReferencesColumn(Expression.get(), tableName, columnName);
  return Query && Query->ReferencesColumn(tableName, columnName);
}

void TnxSqlRETURN::Unprepare() {
  // Both parts are reset without choosing between them. The helper is called even when there is no
  // expression and then gets a null pointer.
  nxSqlConditionResetBinding(Expression.get());
  if (Query) Query->Unprepare();
}

TnxResult TnxSqlRETURN::Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                                int32_t& rowsRead, int32_t& rowsAffected) {
  if (!context) RaisePsm("RETURN may not appear in a non-function block");
  // The climb ends at the nearest routine, so a TRY inside the routine is refused at any depth,
  // while a TRY around the statement that creates the routine does not matter.
  for (const TnxSqlNode* node = Parent(); node && !PsmIsRoutineNode(*node);
       node = node->Parent())
    if (node->ClassName() == "TnxSqlTRY")
      RaisePsm("Calling RETURN from within a TRY..CATCH..END block is not supported");
  // The nearest function or procedure decides: a function inside a procedure may return, a
  // procedure inside a function may not. If neither is found above, as in a trigger of its own,
  // nothing is raised here.
  for (const TnxSqlNode* node = Parent(); node; node = node->Parent()) {
    if (node->ClassName() == "TnxSqlCREATEFUNC") break;
    if (node->ClassName() == "TnxSqlCREATEPROC")
      RaisePsm("Calling RETURN from a procedure is not allowed");
  }
  {
    // The inner braces end this guard before ReturnFromRoutine is called, so it covers only the
    // evaluation of the result.
    TnxSqlNullLiteralGuard nullAllowed(context);
    if (Expression) {
      Variant value;
      nxSqlConditionValue(Expression.get(), context, value);
      // The value travels to the caller through this variable, not through the result code, which
      // is 0.
      context->SetVariable(nxSqlResultVariable, value, nullptr);
    } else if (Query) {
      Query->Execute(context, live, cursor, rowsRead, rowsAffected);
    }
  }
  // Comes last, so an exception while computing the result leaves the context not yet marked as
  // returning. Enclosing loops see the mark as ended and run no further pass.
  context->ReturnFromRoutine();
  return 0;
}

}  // namespace nx
