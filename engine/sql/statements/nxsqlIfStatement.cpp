/*
 * Holds the IF statement and its ELSEIF parts as a tree of conditions and statement blocks, and
 * runs the branch that is chosen. Execute tests the conditions in written order and hands the
 * chosen block to RunBranch, which gives it a scope. The other methods pass preparing,
 * unpreparing, searching and enumerating down to the same parts. Conditions are not touched by
 * Prepare, but Unprepare does reset their bindings. The THEN and ELSE blocks may be null, so they
 * are tested before each use.
 */
#include "nxsqlIfStatement.h"

#include "nxsqlConditionAccess.h"
#include "nxsqlContext.h"
#include "nxsqlNodeStream.h"

namespace nx {

namespace {

using sqlnode_helpers::CloneUnder;

// Two null pointers count as equal and a null never equals a node. When only b is null, a's Equals
// receives a null pointer and has to answer false for it.
template <class T>
bool BothEqual(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  return a ? a->Equals(b.get()) : !b;
}

// The block's statements, each followed by "; ".
std::u16string BlockText(const TnxSqlStatementBlock* block) {
  return block ? block->GetSqlText() : std::u16string();
}

}  // namespace

// ------------------------------------------------------------------ ELSEIF

TnxSqlElseIfBlock::~TnxSqlElseIfBlock() = default;

// Both parts are cloned with this node as their parent, so the copy shares no nodes with the
// source.
void TnxSqlElseIfBlock::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlElseIfBlock>(source);
  Condition = CloneUnder(other.Condition, this);
  Block = CloneUnder(other.Block, this);
}

bool TnxSqlElseIfBlock::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlElseIfBlock>(other);
  return o && BothEqual(Condition, o->Condition) && BothEqual(Block, o->Block);
}

void TnxSqlElseIfBlock::LoadFromStream(TnxSqlPSMReader& reader) {
  Condition = reader.ReadNodeOf<TnxSqlCondExp>(this);
  Block = reader.ReadNodeOf<TnxSqlStatementBlock>(this);
}

// Both parts are dereferenced without a test, so an ELSEIF must have its condition and its block
// before it is saved. The IF's own THEN and ELSE are optional in the stream, unlike these.
void TnxSqlElseIfBlock::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*Condition);
  writer.WriteNode(*Block);
}

std::u16string TnxSqlElseIfBlock::GetSqlText() const {
  return u" ELSEIF " + Condition->GetSqlText() + u" THEN " + BlockText(Block.get());
}

void TnxSqlElseIfBlock::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                  bool enterQueries) {
  callback(userData, this, data);
  if (Condition) Condition->EnumNodes(callback, userData, data, enterQueries);
  if (Block) Block->EnumNodes(callback, userData, data, enterQueries);
}

// ---------------------------------------------------------------------- IF

TnxSqlIfStatement::~TnxSqlIfStatement() = default;

// The returned reference stays good when later calls grow the vector, because only the owning
// pointers move and not the blocks themselves.
TnxSqlElseIfBlock& TnxSqlIfStatement::AddElseIf() {
  ElseIfs.push_back(std::make_unique<TnxSqlElseIfBlock>(this));
  return *ElseIfs.back();
}

void TnxSqlIfStatement::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlIfStatement>(source);
  Condition = CloneUnder(other.Condition, this);
  ThenBlock = CloneUnder(other.ThenBlock, this);
  ElseBlock = CloneUnder(other.ElseBlock, this);
  // The old ELSEIFs go first; otherwise the source's would be appended to them and the copy would
  // have extra branches.
  ElseIfs.clear();
  for (const auto& elseIf : other.ElseIfs) ElseIfs.push_back(CloneUnder(elseIf, this));
}

bool TnxSqlIfStatement::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlIfStatement>(other);
  // The sizes are compared before the loop, which indexes both lists with one counter. Order
  // matters too: the same ELSEIFs in another order are not equal, as the first true one wins.
  if (!o || !BothEqual(Condition, o->Condition) || !BothEqual(ThenBlock, o->ThenBlock) ||
      !BothEqual(ElseBlock, o->ElseBlock) || ElseIfs.size() != o->ElseIfs.size())
    return false;
  for (size_t i = 0; i < ElseIfs.size(); ++i)
    if (!ElseIfs[i]->Equals(o->ElseIfs[i].get())) return false;
  return true;
}

void TnxSqlIfStatement::LoadFromStream(TnxSqlPSMReader& reader) {
  Condition = reader.ReadNodeOf<TnxSqlCondExp>(this);
  ThenBlock = reader.ReadOptionalNodeOf<TnxSqlStatementBlock>(this);
  ElseBlock = reader.ReadOptionalNodeOf<TnxSqlStatementBlock>(this);
  // Cleared so that loading into a node already in use replaces its ELSEIFs. The count read next
  // must match the one SaveToStream writes just before the ELSEIF nodes.
  ElseIfs.clear();
  const int32_t count = reader.ReadCount(2);
  for (int32_t i = 0; i < count; ++i) ElseIfs.push_back(reader.ReadNodeOf<TnxSqlElseIfBlock>(this));
}

void TnxSqlIfStatement::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteNode(*Condition);
  writer.WriteOptionalNode(ThenBlock.get());
  writer.WriteOptionalNode(ElseBlock.get());
  writer.WriteInteger(int32_t(ElseIfs.size()));
  for (const auto& elseIf : ElseIfs) writer.WriteNode(*elseIf);
}

// The ELSEIFs are written before ELSE, although the stream and EnumNodes take ELSE first. With
// condition c, one THEN statement s and nothing else, the text is "IF c THEN s;  END IF"; the
// spare space comes from the block's own "; ".
std::u16string TnxSqlIfStatement::GetSqlText() const {
  std::u16string text = u"IF " + Condition->GetSqlText() + u" THEN " + BlockText(ThenBlock.get());
  for (const auto& elseIf : ElseIfs) text += elseIf->GetSqlText();
  if (ElseBlock) text += u" ELSE " + BlockText(ElseBlock.get());
  return text + u" END IF";
}

void TnxSqlIfStatement::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                  bool enterQueries) {
  callback(userData, this, data);
  if (Condition) Condition->EnumNodes(callback, userData, data, enterQueries);
  if (ThenBlock) ThenBlock->EnumNodes(callback, userData, data, enterQueries);
  if (ElseBlock) ElseBlock->EnumNodes(callback, userData, data, enterQueries);
  // The walk goes straight to each ELSEIF's condition and block, so the callback is not called
  // with the ELSEIF node itself, as the node's own EnumNodes would do.
  for (const auto& elseIf : ElseIfs) {
    if (elseIf->Condition) elseIf->Condition->EnumNodes(callback, userData, data, enterQueries);
    if (elseIf->Block) elseIf->Block->EnumNodes(callback, userData, data, enterQueries);
  }
}

// Every block is prepared, whichever branch will later be chosen, since that is not known until
// the conditions are evaluated in Execute.
void TnxSqlIfStatement::Prepare(bool initial, TnxSqlContext* context) {
  if (ThenBlock) ThenBlock->Prepare(initial, context);
  if (ElseBlock) ElseBlock->Prepare(initial, context);
  for (const auto& elseIf : ElseIfs)
    if (elseIf->Block) elseIf->Block->Prepare(initial, context);
}

// Conditions count as well as blocks, so a table used only in a subquery of an ELSEIF condition is
// still found. The search stops at the first hit.
bool TnxSqlIfStatement::ReferencesTable(std::string_view tableName) {
  if (nxSqlConditionReferencesTable(Condition.get(), tableName)) return true;
  if (ThenBlock && ThenBlock->ReferencesTable(tableName)) return true;
  for (const auto& elseIf : ElseIfs)
    if (nxSqlConditionReferencesTable(elseIf->Condition.get(), tableName) ||
        (elseIf->Block && elseIf->Block->ReferencesTable(tableName)))
      return true;
  return ElseBlock && ElseBlock->ReferencesTable(tableName);
}

bool TnxSqlIfStatement::ReferencesColumn(std::string_view tableName,
                                         std::string_view columnName) {
  if (nxSqlConditionReferencesColumn(Condition.get(), tableName, columnName)) return true;
  if (ThenBlock && ThenBlock->ReferencesColumn(tableName, columnName)) return true;
  for (const auto& elseIf : ElseIfs)
    if (nxSqlConditionReferencesColumn(elseIf->Condition.get(), tableName, columnName) ||
        (elseIf->Block && elseIf->Block->ReferencesColumn(tableName, columnName)))
      return true;
  return ElseBlock && ElseBlock->ReferencesColumn(tableName, columnName);
}

bool TnxSqlIfStatement::Simplify() {
  // The chain stops at the first part that reports a change, so one call may leave the later parts
  // untouched. They get their turn in a further call, once the earlier ones answer false.
  return nxSqlConditionSimplify(Condition.get()) || (ThenBlock && ThenBlock->Simplify()) ||
         (ElseBlock && ElseBlock->Simplify());
}

void TnxSqlIfStatement::Unprepare() {
  // Conditions are reset even though Prepare never handled them, because evaluating them can leave
  // bindings behind.
  nxSqlConditionResetBinding(Condition.get());
  if (ThenBlock) ThenBlock->Unprepare();
  if (ElseBlock) ElseBlock->Unprepare();
  for (const auto& elseIf : ElseIfs) {
    nxSqlConditionResetBinding(elseIf->Condition.get());
    if (elseIf->Block) elseIf->Block->Unprepare();
  }
}

// The block's result code and its output arguments go back to the caller unchanged; the guard only
// adds the scope around the run.
TnxResult TnxSqlIfStatement::RunBranch(TnxSqlStatementBlock& block, TnxSqlContext* context,
                                       bool& live, TnxAbstractCursor*& cursor,
                                       int32_t& rowsRead, int32_t& rowsAffected) {
  // Break, Continue and Return marked the scopes above as they went; the
  // pop leaves those marks for the enclosing statements.
  TnxSqlScopeGuard scope(*context, nxSqlScopeBlock);
  return block.Execute(context, live, cursor, rowsRead, rowsAffected);
}

TnxResult TnxSqlIfStatement::Execute(TnxSqlContext* context, bool& live,
                                     TnxAbstractCursor*& cursor, int32_t& rowsRead,
                                     int32_t& rowsAffected) {
  // Conditions are evaluated one at a time, and those after the first true one are not evaluated
  // at all. With an unknown IF, a true first ELSEIF and a true second one, only the first ELSEIF
  // runs. A true condition whose block is null still ends the statement with 0 and does not fall
  // through to ELSE.
  if (nxSqlConditionTruth(Condition.get(), context) == nxSqlTruthTrue)
    return ThenBlock ? RunBranch(*ThenBlock, context, live, cursor, rowsRead, rowsAffected) : 0;
  for (const auto& elseIf : ElseIfs)
    if (nxSqlConditionTruth(elseIf->Condition.get(), context) == nxSqlTruthTrue)
      return elseIf->Block
                 ? RunBranch(*elseIf->Block, context, live, cursor, rowsRead, rowsAffected)
                 : 0;
  if (ElseBlock) return RunBranch(*ElseBlock, context, live, cursor, rowsRead, rowsAffected);
  return 0;
}

}  // namespace nx
