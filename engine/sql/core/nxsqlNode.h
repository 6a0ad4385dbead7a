// The syntax-tree node framework: the node base, node lists, expression,
// lock and statement-root bases, and the SQL engine's coded exception.
//
// A node owns its children (through std::unique_ptr, in the fields or lists
// of its class); its parent and its statement root are plain links. Every
// concrete node class declares its persisted name and clone with
// NX_SQL_NODE_CLASS and is registered with the node-tree stream's class
// registry, whose factory is the class's virtual constructor.
//
// A tree is used by one thread at a time; only a lock node's padlock and
// use count are shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "SysUtils.h"
#include "Variant.h"
#include "nxllClasses.h"
#include "nxllException.h"
#include "nxllSync.h"
#include "nxllWideString.h"
#include "nxsdTypes.h"
#include "nxsqlTokenList.h"

namespace nx {

class TnxAbstractCursor;
class TnxLocaleDescriptor;
class TnxSqlAggregate;
class TnxSqlBlock;
class TnxSqlDECLAREStatement;
class TnxSqlContext;
class TnxSqlDatabaseProxy;
class TnxSqlFieldProxy;
class TnxSqlFieldRef;
class TnxSqlJoinTableExp;
class TnxSqlPSMReader;
class TnxSqlPSMWriter;
class TnxSqlRootNode;
class TnxSqlSELECT;
class TnxSqlSimpleExpression;
class TnxSqlValueNode;

// Failures of the SQL engine that carry a result code.
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlException, EnxBaseException)

// Three-valued truth of conditions and filters.
using TnxSqlTruth = uint8_t;
inline constexpr TnxSqlTruth nxSqlTruthUnknown = 0;  // a NULL took part
inline constexpr TnxSqlTruth nxSqlTruthFalse = 1;
inline constexpr TnxSqlTruth nxSqlTruthTrue = 2;

class TnxSqlNode;
// Called by EnumNodes for every node it reports.
using TnxSqlEnumNodesCallback = void (*)(void* userData, TnxSqlNode* node, void* data);

// The persisted name, the class object and the clone of a concrete node
// class. Leaves the access at public.
#define NX_SQL_NODE_CLASS(Self, PersistedName)                                 \
  NX_PERSISTENT_CLASS(Self, PersistedName)                                     \
  const TClass& NodeClass() const override { return ::nx::nxClassOf<Self>(); } \
  std::unique_ptr<::nx::TnxSqlNode> Clone(::nx::TnxSqlNode* newParent) const override { \
    auto copy = ::nx::nxCreateClassInstance<::nx::TnxSqlNode, Self>(newParent); \
    copy->Assign(*this);                                                       \
    return copy;                                                               \
  }

// Remembers, for this thread, the server's code of a table open it refused;
// 0 clears it. The next "Unable to open table" message gives its reason.
void nxSqlNoteOpenRefusal(TnxResult code) noexcept;

class TnxSqlNode : public TnxObject {
public:
  // The virtual constructor: a new node of the class under a parent.
  using TClass = TnxFactoryClass<TnxSqlNode, TnxSqlNode*>;

  // Keeps the parent; the root is the parent when that is a statement
  // root, else the parent's root.
  explicit TnxSqlNode(TnxSqlNode* parent);
  ~TnxSqlNode() override = default;

  // The persisted name of the node's class.
  virtual std::string ClassName() const { return "TnxSqlNode"; }
  // The registered class object of a concrete class.
  virtual const TClass& NodeClass() const = 0;

  // 1; a class whose stored layout grew answers its latest version.
  virtual int32_t GetStreamVersion() const { return 1; }
  virtual void CloseNotify() {}
  // Copies the source's own fields and children; a source of another class
  // raises RaiseNotCompatible.
  virtual void Assign(const TnxSqlNode& source) = 0;
  // Passes the request to the parent. At the top of the tree: nil, or with
  // RaiseIfMissing "No node could resolve the column %s.%s %s" (qualified)
  // or "Unknown column %s" + position text.
  virtual TnxSqlFieldProxy* ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                          std::string_view tableName,
                                          std::string_view columnName,
                                          std::string_view positionText,
                                          TnxSqlFieldRef* fieldRef, uint8_t level,
                                          bool& isOuter, bool raiseIfMissing);
  // A node of the own class under NewParent with this node's contents.
  virtual std::unique_ptr<TnxSqlNode> Clone(TnxSqlNode* newParent) const = 0;
  // Structural equality: same class, same own fields, children equal.
  virtual bool Equals(const TnxSqlNode* other) const = 0;
  virtual int32_t GetDecimals(TnxSqlContext*) { return 0; }
  virtual int32_t GetSize(TnxSqlContext*) { return 0; }
  virtual TnxFieldType GetFieldType(TnxSqlContext*) { return nxtBoolean; }
  virtual void LoadFromStream(TnxSqlPSMReader&) {}
  virtual void SaveToStream(TnxSqlPSMWriter&) const {}
  // The SQL text regenerated from the node.
  virtual std::u16string GetSqlText() const = 0;
  // Callback(UserData, node, Data) for the node, then EnumNodes of each
  // child; a query node does nothing at all unless EnterQueries.
  virtual void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                         bool enterQueries) = 0;
  // True for the SELECT statement node, where owner searches stop.
  virtual bool IsSelectNode() const { return false; }
  // The node as a SELECT, else nil: binding a statement asks it of owners.
  virtual TnxSqlSELECT* AsSelect() noexcept { return nullptr; }
  // The node as a statement root, else nil: asked for every node made, so
  // it answers without a type search.
  virtual TnxSqlRootNode* AsRootNode() noexcept { return nullptr; }
  // The node as a script, else nil: owner searches ask it for every value
  // of a parameter or a variable read.
  virtual TnxSqlBlock* AsBlock() noexcept { return nullptr; }
  // The node as a DECLARE, else nil: each run of a script gathers them.
  virtual TnxSqlDECLAREStatement* AsDeclareStatement() noexcept { return nullptr; }
  // The node as a join, else nil: a result's copier asks it of its
  // source's owner for every statement.
  virtual TnxSqlJoinTableExp* AsJoinTableExp() noexcept { return nullptr; }
  // The node as a column reference or an aggregate, else nil: the walks
  // that bind, unbind and rewrite a statement ask every node.
  virtual TnxSqlFieldRef* AsFieldRef() noexcept { return nullptr; }
  virtual TnxSqlAggregate* AsAggregate() noexcept { return nullptr; }
  // The node as a value or a simple expression, else nil: planning and
  // running a query ask it of every key value and result column.
  virtual TnxSqlValueNode* AsValueNode() noexcept { return nullptr; }
  virtual TnxSqlSimpleExpression* AsSimpleExpression() noexcept { return nullptr; }

  TnxSqlNode* Parent() const noexcept { return FParent; }
  TnxSqlRootNode* Root() const noexcept { return FRoot; }

  // A statement makes and frees some tens of nodes of a few sizes: they
  // come from per-thread lists of spare blocks of their size.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

  // True when both are nil; false when one is; else A.Equals(B).
  static bool NodesEqual(const TnxSqlNode* a, const TnxSqlNode* b);
  // The node itself or the nearest SELECT above it; nil outside every
  // SELECT (searched again on the next call).
  TnxSqlNode* GetOwnerSelect();
  // True when this node is Node's parent, grandparent and so on.
  bool IsAncestorOf(const TnxSqlNode* node) const noexcept;
  // Replaces the root; a statement root also moves its entry from the old
  // root's list of child roots to the new one's.
  void SetRoot(TnxSqlRootNode* root);
  // Moves the node under NewParent (whoever owns the node moves its
  // ownership): parent and root change, nodes below that shared the old
  // root take the new one, statement roots among them (and the node
  // itself) move their entries to the new root's list, and every owner
  // SELECT cached below is forgotten.
  void Reparent(TnxSqlNode* newParent);

  // The node errors: plain exceptions, all but RaiseNotCompatible with the
  // prefix "Error in statement: ".
  [[noreturn]] static void RaiseStatementError(std::string_view message);
  [[noreturn]] static void RaiseUnknownColumn(std::string_view name);
  [[noreturn]] static void RaiseUnknownQualifiedColumn(std::string_view table,
                                                       std::string_view column);
  [[noreturn]] static void RaiseUnknownColumnAt(PTokenEntry nameToken);
  [[noreturn]] static void RaiseUnresolvedIdentifier(std::string_view qualifier,
                                                     std::string_view name,
                                                     std::string_view suffix);
  [[noreturn]] static void RaiseCannotOpenTable(std::string_view tableName);
  [[noreturn]] static void RaiseCannotOpenTableAt(PTokenEntry nameToken);
  [[noreturn]] static void RaiseInvalidColumnReference(std::string_view detail);
  [[noreturn]] static void RaiseTypeMismatch(std::string_view detail);
  [[noreturn]] static void RaiseNotImplemented(std::string_view text);
  [[noreturn]] void RaiseNotCompatible(const TnxSqlNode& other) const;

protected:
  // For Assign: the source as the own class, else RaiseNotCompatible.
  template <class T>
  const T& SourceAs(const TnxSqlNode& source) const {
    if (typeid(source) != typeid(*this)) RaiseNotCompatible(source);
    return static_cast<const T&>(source);
  }
  // For Equals: the other node as the own class, else nil.
  template <class T>
  const T* OtherAs(const TnxSqlNode* other) const noexcept {
    if (!other || typeid(*other) != typeid(*this)) return nullptr;
    return static_cast<const T*>(other);
  }

private:
  friend class TnxSqlRootNode;
  static void ForgetOwnerSelect(void* userData, TnxSqlNode* node, void* data);

  TnxSqlNode* FParent;
  TnxSqlRootNode* FRoot = nullptr;
  TnxSqlNode* FOwnerSelect = nullptr;
};

// Where a Simplify that makes one rewrite per call, called again until it
// finds none, goes on from: the place of the item that changed last, while
// that item still stands there. Starting from the top each time would make
// N rewritable items in one list cost N² visits.
struct TnxSqlSimplifyMark {
  size_t Outer = 0;
  size_t Inner = 0;
  const TnxSqlNode* Item = nullptr;

  // Where to start among Count items, At(i) giving the one at i.
  template <class TAt>
  size_t Start(size_t count, TAt&& at) const {
    return Item && Outer < count && at(Outer) == Item ? Outer : 0;
  }
  void Set(size_t outer, size_t inner, const TnxSqlNode* item) noexcept {
    Outer = outer;
    Inner = inner;
    Item = item;
  }
  // After a call that found nothing: the next starts from the top, so a
  // rewrite made elsewhere meanwhile is seen.
  void Clear() noexcept { *this = {}; }
};

// The children of an expression node, mostly one or two: their arrays
// come from the thread's spare node blocks like the nodes themselves
// (a statement makes and frees some tens of them).
template <class T>
struct TnxSqlNodeBlockAllocator {
  using value_type = T;
  TnxSqlNodeBlockAllocator() noexcept = default;
  template <class U>
  TnxSqlNodeBlockAllocator(const TnxSqlNodeBlockAllocator<U>&) noexcept {}
  T* allocate(size_t count) {
    return static_cast<T*>(TnxSqlNode::operator new(count * sizeof(T)));
  }
  void deallocate(T* items, size_t count) noexcept {
    TnxSqlNode::operator delete(items, count * sizeof(T));
  }
  friend bool operator==(TnxSqlNodeBlockAllocator, TnxSqlNodeBlockAllocator) noexcept {
    return true;
  }
};
template <class T>
using TnxSqlChildList =
    std::vector<std::unique_ptr<T>, TnxSqlNodeBlockAllocator<std::unique_ptr<T>>>;

// An ordered list of child nodes. The items of an owning list (the
// default) are freed with it; copies made by Assign go under the clone
// parent, the parent given at construction.
class TnxSqlNodeList : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlNodeList, "TnxSqlNodeList")

  explicit TnxSqlNodeList(TnxSqlNode* parent) : TnxSqlNode(parent), FCloneParent(parent) {}
  ~TnxSqlNodeList() override;

  // Appends an item to an owning list; answers it.
  virtual TnxSqlNode* Add(std::unique_ptr<TnxSqlNode> node);
  // Appends a node owned elsewhere to a list that does not own its items.
  void AddUnowned(TnxSqlNode* node);
  int32_t GetCount() const noexcept { return int32_t(FItems.size()); }
  // No range check beyond the debug build's.
  TnxSqlNode* GetItem(int32_t index) const noexcept { return FItems[size_t(index)]; }
  int32_t IndexOf(const TnxSqlNode* node) const noexcept;
  void Insert(int32_t index, std::unique_ptr<TnxSqlNode> node);
  // Takes the item at Index out of an owning list; the caller owns it.
  std::unique_ptr<TnxSqlNode> Extract(int32_t index);
  // Frees owned items, then empties the list.
  void Clear() noexcept;
  bool OwnsItems() const noexcept { return FOwnsItems; }
  // Only while the list is empty.
  void SetOwnsItems(bool value);
  TnxSqlNode* CloneParent() const noexcept { return FCloneParent; }

  static bool ListsEqual(const TnxSqlNodeList* a, const TnxSqlNodeList* b);

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The items only; the list itself is not reported.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

protected:
  // The class that LoadFromStream accepts for its items; any node class in
  // the base list.
  virtual bool AcceptsItem(const TnxSqlNode&) const { return true; }

private:
  std::vector<TnxSqlNode*> FItems;
  bool FOwnsItems = true;
  TnxSqlNode* FCloneParent;
};

// Base of expressions and conditions.
class TnxSqlExprNode : public TnxSqlNode {
public:
  using TnxSqlNode::TnxSqlNode;

  // Decides whether the value is the same for every row; sets both flags.
  virtual void CheckConstant(TnxSqlContext* context) = 0;
  virtual bool IsAggregateExpression(bool /*strict*/) { return false; }

  // CheckConstant once, then the remembered answer (asked per node per row:
  // inline).
  bool IsConstant(TnxSqlContext* context) {
    if (!FConstancyKnown) CheckConstant(context);
    return FIsConstant;
  }
  // "Operator/operand mismatch", with the token a blank and its position.
  [[noreturn]] static void RaiseOperandMismatch(PTokenEntry token);

protected:
  bool FIsConstant = false;
  bool FConstancyKnown = false;
};

// A node that statements on several threads may bracket with BeginUse and
// EndUse.
class TnxSqlLockNode : public TnxSqlNode {
public:
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlLockNode() override;

  // Exactly one padlock is installed, whoever races.
  void EnsurePadlock();
  void BeginUse();
  void EndUse();
  // First thing in the destructor of a node whose tables may ask it to
  // unprepare: no close request starts any more, and one that ran or is
  // running has finished with the node when this returns.
  void BeginDestruction();
  TnxPadlock* Padlock() const noexcept { return FPadlock.load(std::memory_order_acquire); }
  int32_t UseCount() const noexcept { return FUseCount.load(std::memory_order_acquire); }
  // Runs Action under the padlock when no execution uses the node (a
  // table's close request unpreparing it); true when it ran. Never waits:
  // the caller holds the table's cursor padlock.
  template <class TAction>
  bool RunIfUnused(TAction&& action) {
    EnsurePadlock();
    TnxPadlock& padlock = *Padlock();
    if (!padlock.TryLock()) return false;
    std::lock_guard held(padlock, std::adopt_lock);
    // Raised before the count is read, and a use counts itself before it
    // reads the flag: one of the two sees the other (see BeginUse).
    FActionRunning.store(true, std::memory_order_seq_cst);
    struct TLower {
      std::atomic<bool>& Flag;
      ~TLower() { Flag.store(false, std::memory_order_seq_cst); }
    } lower{FActionRunning};
    if (FUseCount.load(std::memory_order_seq_cst) != 0) return false;
    action();
    return true;
  }

private:
  std::atomic<TnxPadlock*> FPadlock{nullptr};
  std::atomic<int32_t> FUseCount{0};
  // RunIfUnused's action may be running under the padlock.
  std::atomic<bool> FActionRunning{false};
};

// Leaves the node's use bracket on every path.
class TnxSqlUseBracket {
public:
  explicit TnxSqlUseBracket(TnxSqlLockNode& node) : FNode(node) { FNode.BeginUse(); }
  ~TnxSqlUseBracket() { FNode.EndUse(); }
  TnxSqlUseBracket(const TnxSqlUseBracket&) = delete;
  TnxSqlUseBracket& operator=(const TnxSqlUseBracket&) = delete;

private:
  TnxSqlLockNode& FNode;
};

// Base of every statement.
class TnxSqlRootNode : public TnxSqlLockNode {
public:
  // Switches #I and #S on, #B off; registers with its own root.
  explicit TnxSqlRootNode(TnxSqlNode* parent);
  // Leaves its root's list; the root nodes still listed under it lose
  // their root.
  ~TnxSqlRootNode() override;

  TnxSqlRootNode* AsRootNode() noexcept override { return this; }
  virtual void ParamsChanged() {}
  virtual void Prepare(bool initial, TnxSqlContext* context) = 0;
  virtual bool CanBeFilter() const { return false; }
  virtual void PrepareFilter(TnxSqlContext*) {}
  virtual TnxSqlTruth EvaluateFilter(TnxSqlContext*) { return nxSqlTruthFalse; }
  virtual void GetFilterValue(TnxSqlContext*, Variant& value) { value = Variant::Null(); }
  // Both counts are 0 on entry; Live asks for an updatable result and is
  // cleared by a statement that cannot give one; Cursor receives the
  // result cursor or stays nil. 0 or an engine result code.
  virtual TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                            int32_t& rowsRead, int32_t& rowsAffected) = 0;
  virtual bool IsDDL() const { return false; }
  virtual bool InvalidatesEarlierStatements() const { return false; }
  virtual bool ReferencesTable(std::string_view tableName) = 0;
  virtual bool ReferencesColumn(std::string_view tableName, std::string_view columnName) = 0;
  virtual bool DependsOnContext() { return false; }
  virtual bool Simplify() = 0;
  virtual void Unprepare() = 0;

  // #I and #B reach every root node registered below; #S stays here.
  void SetDirectiveI(bool value);
  void SetDirectiveS(bool value) noexcept { FDirectiveS = value; }
  void SetDirectiveB(bool value);
  bool DirectiveI() const noexcept { return FDirectiveI; }
  bool DirectiveS() const noexcept { return FDirectiveS; }
  bool DirectiveB() const noexcept { return FDirectiveB; }

  // Gives every unqualified field reference of the statement (queries
  // entered) the table name as its qualifier; nothing for an empty name.
  void QualifyFieldRefs(std::string_view tableName);

  // Sets the proxy here and on every root node registered below.
  void SetDatabaseProxy(TnxSqlDatabaseProxy* proxy);
  TnxSqlDatabaseProxy* DatabaseProxy() const noexcept { return FDatabaseProxy; }

  // The nearest TnxSqlBlock among this node and its parents, nil when
  // none.
  TnxSqlBlock* GetOwnerBlock() const;
  // The parameters of the owning script: its marker count (0 without a
  // script); one marker more (each marker's constructor counts itself);
  // the value slot of a marker (nil while no values are set); the locale
  // and declared type stored with the value.
  int32_t GetParamCount() const;
  void CountParam();
  const Variant* GetParamValue(int32_t index) const;
  const TnxLocaleDescriptor* GetParamLocale(int32_t index) const;
  TnxFieldType GetParamDataType(int32_t index) const;

  // The root nodes whose root is this node, in registration order.
  int32_t ChildRootCount() const noexcept { return int32_t(FChildRoots.size()); }
  TnxSqlRootNode* ChildRoot(int32_t index) const { return FChildRoots.at(size_t(index)); }

private:
  friend class TnxSqlNode;
  void AddChildRoot(TnxSqlRootNode* node);
  void RemoveChildRoot(TnxSqlRootNode* node) noexcept;

  bool FDirectiveI = true;
  bool FDirectiveS = true;
  bool FDirectiveB = false;
  std::vector<TnxSqlRootNode*> FChildRoots;
  TnxSqlDatabaseProxy* FDatabaseProxy = nullptr;
};

// Helpers of the node files, taken in by a using-declaration in each file's
// anonymous namespace: a unity batch holds one definition of each.
namespace sqlnode_helpers {

template <class T>
std::unique_ptr<T> CloneUnder(const std::unique_ptr<T>& node, TnxSqlNode* parent) {
  if (!node) return nullptr;
  return std::unique_ptr<T>(static_cast<T*>(node->Clone(parent).release()));
}

inline std::u16string Wide(std::string_view text) { return nxStringToWideString(text, 0); }

}  // namespace sqlnode_helpers

}  // namespace nx
