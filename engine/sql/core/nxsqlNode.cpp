#include "nxsqlNode.h"

#include <algorithm>
#include <new>
#include <typeinfo>
#include <utility>

#include <sanitizer/asan_interface.h>

#include "nxsqlColumns.h"
#include "nxsqlFieldRef.h"
#include "nxsqlNodeStream.h"

namespace nx {

namespace {

TnxSqlRootNode* RootBelow(TnxSqlNode* parent) noexcept {
  if (!parent) return nullptr;
  if (TnxSqlRootNode* root = parent->AsRootNode()) return root;
  return parent->Root();
}

// A thread's spare node blocks by size, in 16-byte steps. The lists are
// plain data, usable until the thread ends; the drain below frees them
// when it does, and a node freed after that goes back to the heap. A spare
// block is poisoned for AddressSanitizer but for its link, in its last
// word: a node used or freed again after it was freed is still reported
// (its first word is the class's table), and a leak check, which reads no
// poisoned word, still finds the spares from the list's head.
struct TNodeBlock {
  void* Next;
};
constexpr size_t kNodeSizeStep = 16;
constexpr size_t kNodeSizeClasses = 32;  // up to 512 bytes
constexpr uint16_t kKeptPerClass = 64;

// A spare block of the size class: its link, where it lies.
TNodeBlock* SpareLink(void* block, size_t sizeClass) noexcept {
  return reinterpret_cast<TNodeBlock*>(static_cast<char*>(block) + (sizeClass + 1) * kNodeSizeStep -
                                       sizeof(TNodeBlock));
}

struct TNodeFreeLists {
  void* Heads[kNodeSizeClasses];
  uint16_t Counts[kNodeSizeClasses];
  bool Drained;
};
thread_local TNodeFreeLists tlNodeFreeLists{};

struct TNodeFreeListDrain {
  ~TNodeFreeListDrain() {
    TNodeFreeLists& lists = tlNodeFreeLists;
    lists.Drained = true;
    for (size_t i = 0; i < kNodeSizeClasses; ++i)
      while (void* block = lists.Heads[i]) {
        ASAN_UNPOISON_MEMORY_REGION(block, (i + 1) * kNodeSizeStep);
        lists.Heads[i] = SpareLink(block, i)->Next;
        ::operator delete(block, (i + 1) * kNodeSizeStep);
      }
  }
  bool Armed = true;
};
thread_local TNodeFreeListDrain tlNodeFreeListDrain;

// The size class of a node size; kNodeSizeClasses when it has none.
size_t NodeSizeClass(size_t size) noexcept {
  return size == 0 || size > kNodeSizeClasses * kNodeSizeStep ? kNodeSizeClasses
                                                               : (size - 1) / kNodeSizeStep;
}

// Remembered for the walk below a moved node.
struct TRootMove {
  TnxSqlRootNode* OldRoot;
  TnxSqlRootNode* NewRoot;
};

}  // namespace

// ------------------------------------------------------------------- node

TnxSqlNode::TnxSqlNode(TnxSqlNode* parent) : FParent(parent), FRoot(RootBelow(parent)) {}

void* TnxSqlNode::operator new(size_t size) {
  const size_t sizeClass = NodeSizeClass(size);
  if (sizeClass < kNodeSizeClasses) {
    TNodeFreeLists& lists = tlNodeFreeLists;
    if (void* block = lists.Heads[sizeClass]) {
      ASAN_UNPOISON_MEMORY_REGION(block, (sizeClass + 1) * kNodeSizeStep);
      lists.Heads[sizeClass] = SpareLink(block, sizeClass)->Next;
      --lists.Counts[sizeClass];
      return block;
    }
    // Whole steps, so that any block of the class fits any node of it.
    return ::operator new((sizeClass + 1) * kNodeSizeStep);
  }
  return ::operator new(size);
}

void TnxSqlNode::operator delete(void* block, size_t size) noexcept {
  const size_t sizeClass = NodeSizeClass(size);
  if (sizeClass < kNodeSizeClasses) {
    TNodeFreeLists& lists = tlNodeFreeLists;
    // Touched so that the thread's end drains the lists.
    if (!lists.Drained && tlNodeFreeListDrain.Armed && lists.Counts[sizeClass] < kKeptPerClass) {
      new (SpareLink(block, sizeClass)) TNodeBlock{lists.Heads[sizeClass]};
      lists.Heads[sizeClass] = block;
      ++lists.Counts[sizeClass];
      ASAN_POISON_MEMORY_REGION(block, (sizeClass + 1) * kNodeSizeStep - sizeof(TNodeBlock));
      return;
    }
    ::operator delete(block, (sizeClass + 1) * kNodeSizeStep);
    return;
  }
  ::operator delete(block, size);
}

TnxSqlFieldProxy* TnxSqlNode::ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                            std::string_view tableName,
                                            std::string_view columnName,
                                            std::string_view positionText,
                                            TnxSqlFieldRef* fieldRef, uint8_t level,
                                            bool& isOuter, bool raiseIfMissing) {
  if (FParent)
    return FParent->ResolveColumn(context, inAggregate, tableName, columnName, positionText,
                                  fieldRef, level, isOuter, raiseIfMissing);
  if (!raiseIfMissing) return nullptr;
  if (!tableName.empty())
    throw Exception(Format("No node could resolve the column %s.%s %s", tableName, columnName,
                           positionText));
  throw Exception(Format("Unknown column %s", columnName) + std::string(positionText));
}

bool TnxSqlNode::NodesEqual(const TnxSqlNode* a, const TnxSqlNode* b) {
  if (!a || !b) return a == b;
  return a->Equals(b);
}

TnxSqlNode* TnxSqlNode::GetOwnerSelect() {
  if (!FOwnerSelect) {
    for (TnxSqlNode* node = this; node; node = node->FParent)
      if (node->IsSelectNode()) {
        FOwnerSelect = node;
        break;
      }
  }
  return FOwnerSelect;
}

bool TnxSqlNode::IsAncestorOf(const TnxSqlNode* node) const noexcept {
  for (const TnxSqlNode* p = node ? node->FParent : nullptr; p; p = p->FParent)
    if (p == this) return true;
  return false;
}

void TnxSqlNode::SetRoot(TnxSqlRootNode* root) {
  if (root == FRoot) return;
  if (TnxSqlRootNode* self = AsRootNode()) {
    if (root) root->AddChildRoot(self);  // first, so a failure changes nothing
    if (FRoot) FRoot->RemoveChildRoot(self);
  }
  FRoot = root;
}

void TnxSqlNode::ForgetOwnerSelect(void* userData, TnxSqlNode* node, void*) {
  const auto& move = *static_cast<const TRootMove*>(userData);
  node->FOwnerSelect = nullptr;
  // Statement roots below keep their own root unless it was the old one;
  // their entries are moved from the old root's list afterwards.
  if (node->FRoot == move.OldRoot && !node->AsRootNode())
    node->FRoot = move.NewRoot;
}

void TnxSqlNode::Reparent(TnxSqlNode* newParent) {
  // The parser moves a node under a sibling made for it and a rewrite
  // moves one up to a near ancestor: both are told in a few steps, where
  // a walk from the new parent to the top would cost the statement's
  // depth at every level of a nested one.
  bool safe = false;
  if (newParent && newParent != this) {
    safe = newParent->FParent == FParent;
    int32_t steps = 0;
    for (const TnxSqlNode* p = FParent; p && !safe && steps < 8; p = p->FParent, ++steps)
      safe = p == newParent;
  }
  if (!safe && (newParent == this || IsAncestorOf(newParent)))
    throw Exception("Error in statement: a node cannot be moved below itself");
  TnxSqlRootNode* const oldRoot = FRoot;
  TnxSqlRootNode* const newRoot = RootBelow(newParent);
  const bool isRoot = AsRootNode() != nullptr;
  // A statement root stays the root of what lies below it; any other node
  // shares its root with the nodes below that are not under a nested root.
  if (!isRoot && oldRoot != newRoot) {
    TRootMove move{oldRoot, newRoot};
    EnumNodes(ForgetOwnerSelect, &move, nullptr, true);
    if (oldRoot) {
      std::vector<TnxSqlRootNode*> moving;
      for (int32_t i = 0; i < oldRoot->ChildRootCount(); ++i)
        if (IsAncestorOf(oldRoot->ChildRoot(i))) moving.push_back(oldRoot->ChildRoot(i));
      for (TnxSqlRootNode* nested : moving) nested->SetRoot(newRoot);
    }
  } else if (!FParent || !newParent ||
             FParent->GetOwnerSelect() != newParent->GetOwnerSelect()) {
    // Moved within one query (a join chain growing to the left), the
    // nodes below keep their owner: no walk, so a chain of n joins builds
    // in n steps rather than n squared.
    TRootMove move{nullptr, nullptr};
    EnumNodes(ForgetOwnerSelect, &move, nullptr, true);
  }
  FOwnerSelect = nullptr;
  SetRoot(newRoot);
  FParent = newParent;
}

void TnxSqlNode::RaiseStatementError(std::string_view message) {
  throw Exception(Format("Error in statement: %s", message));
}

void TnxSqlNode::RaiseUnknownColumn(std::string_view name) {
  RaiseStatementError("Unknown column: " + std::string(name));
}

void TnxSqlNode::RaiseUnknownQualifiedColumn(std::string_view table, std::string_view column) {
  RaiseStatementError("Unknown column: " + std::string(table) + "." + std::string(column));
}

void TnxSqlNode::RaiseUnknownColumnAt(PTokenEntry nameToken) {
  RaiseStatementError("Unknown column " + TokenTextA(nameToken) + TokenPositionText(nameToken));
}

void TnxSqlNode::RaiseUnresolvedIdentifier(std::string_view qualifier, std::string_view name,
                                           std::string_view suffix) {
  std::string text = "Unable to resolve the identifier ";
  if (!qualifier.empty()) text += "\"" + nxSqlStripQuotes(qualifier) + "\".";
  text += "\"" + nxSqlStripQuotes(name) + "\"";
  text += suffix;
  RaiseStatementError(text);
}

namespace {

// The server's answer to this thread's last refused table open, for the
// message that reports it.
thread_local TnxResult tOpenRefusal = 0;

// ". Reason: <the server's text>" when the last open was refused (others
// hold the table, say), else nothing: a missing table needs no reason.
std::string OpenRefusalReason() {
  const TnxResult code = std::exchange(tOpenRefusal, 0);
  return code ? ". Reason: " + nxErrorCodeToText(TnxErrorCode(code)) : std::string();
}

}  // namespace

void nxSqlNoteOpenRefusal(TnxResult code) noexcept { tOpenRefusal = code; }

void TnxSqlNode::RaiseCannotOpenTable(std::string_view tableName) {
  RaiseStatementError("Unable to open table: \"" + std::string(tableName) + "\"" +
                      OpenRefusalReason());
}

void TnxSqlNode::RaiseCannotOpenTableAt(PTokenEntry nameToken) {
  RaiseStatementError("Unable to open table \"" + TokenUnquotedTextA(nameToken) + "\" " +
                      TokenPositionText(nameToken) + OpenRefusalReason());
}

void TnxSqlNode::RaiseInvalidColumnReference(std::string_view detail) {
  std::string text = "Invalid column reference";
  if (!detail.empty()) text += ":" + std::string(detail);
  RaiseStatementError(text);
}

void TnxSqlNode::RaiseTypeMismatch(std::string_view detail) {
  RaiseStatementError("Type mismatch" + std::string(detail));
}

void TnxSqlNode::RaiseNotImplemented(std::string_view text) {
  RaiseStatementError("Method not implemented:" + std::string(text));
}

void TnxSqlNode::RaiseNotCompatible(const TnxSqlNode& other) const {
  throw Exception(other.ClassName() + " not compatible with " + ClassName());
}

// -------------------------------------------------------------- node list

TnxSqlNodeList::~TnxSqlNodeList() { Clear(); }

TnxSqlNode* TnxSqlNodeList::Add(std::unique_ptr<TnxSqlNode> node) {
  if (!FOwnsItems) throw Exception("Error in statement: an owned item added to a list of links");
  FItems.push_back(node.get());
  return node.release();
}

void TnxSqlNodeList::AddUnowned(TnxSqlNode* node) {
  if (FOwnsItems) throw Exception("Error in statement: a linked item added to an owning list");
  FItems.push_back(node);
}

int32_t TnxSqlNodeList::IndexOf(const TnxSqlNode* node) const noexcept {
  const auto it = std::find(FItems.begin(), FItems.end(), node);
  return it == FItems.end() ? -1 : int32_t(it - FItems.begin());
}

void TnxSqlNodeList::Insert(int32_t index, std::unique_ptr<TnxSqlNode> node) {
  if (!FOwnsItems) throw Exception("Error in statement: an owned item added to a list of links");
  if (index < 0 || index > GetCount()) throw EListError(Format("List index out of bounds (%d)", index));
  FItems.insert(FItems.begin() + index, node.get());
  node.release();
}

std::unique_ptr<TnxSqlNode> TnxSqlNodeList::Extract(int32_t index) {
  if (!FOwnsItems) throw Exception("Error in statement: an item taken out of a list of links");
  if (index < 0 || index >= GetCount()) throw EListError(Format("List index out of bounds (%d)", index));
  std::unique_ptr<TnxSqlNode> node(FItems[size_t(index)]);
  FItems.erase(FItems.begin() + index);
  return node;
}

void TnxSqlNodeList::Clear() noexcept {
  std::vector<TnxSqlNode*> items;
  items.swap(FItems);
  if (FOwnsItems)
    for (TnxSqlNode* item : items) delete item;
}

void TnxSqlNodeList::SetOwnsItems(bool value) {
  if (value != FOwnsItems && !FItems.empty())
    throw Exception("Error in statement: ownership of a list changed while it has items");
  FOwnsItems = value;
}

bool TnxSqlNodeList::ListsEqual(const TnxSqlNodeList* a, const TnxSqlNodeList* b) {
  return NodesEqual(a, b);
}

void TnxSqlNodeList::Assign(const TnxSqlNode& source) {
  const auto& list = SourceAs<TnxSqlNodeList>(source);
  Clear();
  for (const TnxSqlNode* item : list.FItems) Add(item->Clone(FCloneParent));
}

bool TnxSqlNodeList::Equals(const TnxSqlNode* other) const {
  const auto* list = OtherAs<TnxSqlNodeList>(other);
  if (!list || list->GetCount() != GetCount()) return false;
  for (size_t i = 0; i < FItems.size(); ++i)
    if (!NodesEqual(FItems[i], list->FItems[i])) return false;
  return true;
}

void TnxSqlNodeList::LoadFromStream(TnxSqlPSMReader& reader) {
  Clear();
  // A node record takes at least two bytes: a name length and a name.
  const int32_t count = reader.ReadCount(2);
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<TnxSqlNode> node = reader.ReadNode(this);
    if (!AcceptsItem(*node)) TnxSqlPSMReader::RaiseIncompatible();
    Add(std::move(node));
  }
}

void TnxSqlNodeList::SaveToStream(TnxSqlPSMWriter& writer) const { writer.WriteNodes(FItems); }

std::u16string TnxSqlNodeList::GetSqlText() const {
  std::u16string text;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0) text += u", ";
    text += FItems[i]->GetSqlText();
  }
  return text;
}

void TnxSqlNodeList::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                               bool enterQueries) {
  for (TnxSqlNode* item : FItems) item->EnumNodes(callback, userData, data, enterQueries);
}

// ------------------------------------------------------------- expression

void TnxSqlExprNode::RaiseOperandMismatch(PTokenEntry token) {
  std::string text = "Operator/operand mismatch";
  if (token) text += " " + TokenPositionText(token);
  RaiseStatementError(text);
}

// -------------------------------------------------------------- lock node

TnxSqlLockNode::~TnxSqlLockNode() { delete FPadlock.load(std::memory_order_acquire); }

void TnxSqlLockNode::EnsurePadlock() {
  if (FPadlock.load(std::memory_order_acquire)) return;
  auto padlock = std::make_unique<TnxPadlock>();
  TnxPadlock* expected = nullptr;
  if (FPadlock.compare_exchange_strong(expected, padlock.get(), std::memory_order_acq_rel))
    padlock.release();
  // else another thread installed its padlock first; ours goes.
}

// A use counts itself without the padlock (a statement run row by row
// brackets every run): only while RunIfUnused may be running its action
// does it step back and count itself under the padlock, after the action.
void TnxSqlLockNode::BeginUse() {
  FUseCount.fetch_add(1, std::memory_order_seq_cst);
  if (!FActionRunning.load(std::memory_order_seq_cst)) return;
  FUseCount.fetch_sub(1, std::memory_order_seq_cst);
  EnsurePadlock();
  std::lock_guard guard(*Padlock());
  FUseCount.fetch_add(1, std::memory_order_seq_cst);
}

void TnxSqlLockNode::BeginDestruction() {
  // A use never ended: RunIfUnused declines from now on.
  BeginUse();
  if (TnxPadlock* padlock = Padlock()) {
    padlock->Lock();
    padlock->Unlock();
  }
}

void TnxSqlLockNode::EndUse() { FUseCount.fetch_sub(1, std::memory_order_acq_rel); }

// -------------------------------------------------------------- root node

TnxSqlRootNode::TnxSqlRootNode(TnxSqlNode* parent) : TnxSqlLockNode(parent) {
  if (!Root()) return;
  Root()->AddChildRoot(this);
  // A query made once the script has its database (a copy made while the
  // statement binds) reads from that database too.
  FDatabaseProxy = Root()->DatabaseProxy();
}

TnxSqlRootNode::~TnxSqlRootNode() {
  if (Root()) Root()->RemoveChildRoot(this);
  for (TnxSqlRootNode* child : FChildRoots) child->FRoot = nullptr;
}

void TnxSqlRootNode::AddChildRoot(TnxSqlRootNode* node) {
  FChildRoots.push_back(node);
}

void TnxSqlRootNode::RemoveChildRoot(TnxSqlRootNode* node) noexcept {
  // From the end: statements are freed last first, so a script of n
  // statements frees in n steps, not n squared.
  const auto it = std::find(FChildRoots.rbegin(), FChildRoots.rend(), node);
  if (it != FChildRoots.rend()) FChildRoots.erase(std::next(it).base());
}

void TnxSqlRootNode::SetDirectiveI(bool value) {
  FDirectiveI = value;
  for (int32_t i = 0; i < ChildRootCount(); ++i) ChildRoot(i)->SetDirectiveI(value);
}

void TnxSqlRootNode::SetDirectiveB(bool value) {
  FDirectiveB = value;
  for (int32_t i = 0; i < ChildRootCount(); ++i) ChildRoot(i)->SetDirectiveB(value);
}

void TnxSqlRootNode::SetDatabaseProxy(TnxSqlDatabaseProxy* proxy) {
  FDatabaseProxy = proxy;
  for (int32_t i = 0; i < ChildRootCount(); ++i) ChildRoot(i)->SetDatabaseProxy(proxy);
}

void TnxSqlRootNode::QualifyFieldRefs(std::string_view tableName) {
  if (tableName.empty()) return;
  struct TQualify {
    static void Visit(void* userData, TnxSqlNode* node, void*) {
      auto* ref = node->AsFieldRef();
      if (ref && ref->GetTableName().empty())
        ref->SetTableName(*static_cast<const std::string_view*>(userData));
    }
  };
  EnumNodes(&TQualify::Visit, &tableName, nullptr, true);
}

}  // namespace nx
