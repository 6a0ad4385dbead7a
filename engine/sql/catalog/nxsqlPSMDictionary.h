// The routine dictionary of one database proxy: the four tables that keep
// stored procedures, views, functions and triggers (name, description,
// SQL source and the node-tree stream), and the resolvers through which
// the rest of the engine stores and deletes routines.
//
// The dictionary's own operations take no lock: callers hold Lock around
// each sequence that must stay together. The padlock belongs to the one
// proxy (one connection); across connections only the unique "ixName"
// refuses a second row of a name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxllMemoryManager.h"
#include "nxllStreams.h"
#include "nxllSync.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFunctionResolver.h"

namespace nx {

class TnxServerRootTable;
class TnxSqlNode;
class TnxSqlTableProxy;

// Failures of the routine dictionary that carry a result code.
NX_DECLARE_ENGINE_EXCEPTION(EnxSqlPSMException, EnxBaseException)

// The four kinds, in the order the tables are made.
enum class TnxSqlPSMKind : uint8_t { Procedure, View, Function, Trigger };
inline constexpr size_t nxSqlPSMKindCount = 4;

inline constexpr std::string_view nxSqlProceduresTableName = "$SQL$PROCEDURES";
inline constexpr std::string_view nxSqlViewsTableName = "$SQL$VIEWS";
inline constexpr std::string_view nxSqlFunctionsTableName = "$SQL$FUNCTIONS";
inline constexpr std::string_view nxSqlTriggersTableName = "$SQL$TRIGGERS";
// The declared size of Name and Target.
inline constexpr int32_t nxSqlPSMNameSize = 128;

class TnxSqlPSMDictionary;

// Stores, finds and deletes the routines of its database's dictionary.
class TnxStoredProcsResolver : public TnxBaseFunctionStorage {
public:
  using TnxBaseSqlFunctionResolver::FindFunction;
  using TnxBaseSqlFunctionResolver::FindFunctionAnsi;
  // The stored procedure or function of the name (LoadRoutine, may be
  // missing), which the caller frees with Release.
  TnxSqlRoutineObject* FindFunction(std::u16string_view name,
                                    const TnxBaseSqlFunctionResolver*& resolver) const override;
  // A plain name is read from the dictionary as it is, not made wide and
  // back.
  TnxSqlRoutineObject* FindFunctionAnsi(std::string_view name,
                                        const TnxBaseSqlFunctionResolver*& resolver) const override;

  static constexpr const char16_t* StorageText = u"StoredProcs";
  static constexpr const char16_t* DescriptionText = u"Stored Procedure Storage";

  std::u16string DisplayName() const override { return u"StoredProcs"; }

  // A function goes through StoreFunction; anything else is not stored.
  // Answers 0.
  virtual TnxResult StoreRoutine(TnxSqlDatabaseProxy& proxy, std::string_view name,
                                 bool isFunction, const TnxSqlNode& node,
                                 std::u16string_view source, std::u16string_view description);
  virtual void StoreFunction(TnxSqlDatabaseProxy& proxy, std::string_view name,
                             const TnxSqlNode& node, std::u16string_view source,
                             std::u16string_view description);
  void StoreProcedure(TnxSqlDatabaseProxy& proxy, std::string_view name, const TnxSqlNode& node,
                      std::u16string_view source, std::u16string_view description);
  // Under the dictionary's lock.
  void StoreTrigger(TnxSqlDatabaseProxy& proxy, std::string_view name, const TnxSqlNode& node,
                    std::u16string_view source, std::u16string_view description,
                    std::string_view target);
  // Nothing without a proxy.
  virtual void DeleteFunction(TnxSqlDatabaseProxy* proxy, std::string_view name);
  void DeleteProcedure(TnxSqlDatabaseProxy& proxy, std::string_view name);
  void DeleteTrigger(TnxSqlDatabaseProxy& proxy, std::string_view name);
};

// The same operations, for the triggers of a database.
class TnxTriggerResolver : public TnxStoredProcsResolver {};

// The dictionary of a proxy; nil when the proxy has none (no maker
// installed).
TnxSqlPSMDictionary* nxSqlPSMDictionaryOf(TnxSqlDatabaseProxy& proxy) noexcept;

class TnxSqlPSMDictionary final : public TnxObject {
public:
  // Holds the folder's table padlock while it opens, makes and upgrades
  // the tables (none in dmDisabled; none made on a read-only database).
  TnxSqlPSMDictionary(TnxSqlDatabaseProxy& proxy, TnxSqlPSMDictionaryMode mode);
  ~TnxSqlPSMDictionary() override;

  // EnxSqlPSMException 12289 in dmDisabled.
  void CheckEnabled() const;
  void Lock();
  void Unlock();
  int32_t LockCount() const noexcept { return FLockCount; }

  TnxSqlDatabaseProxy& DatabaseProxy() const noexcept { return FProxy; }
  TnxSqlPSMDictionaryMode Mode() const noexcept { return FMode; }
  TnxStoredProcsResolver& StoredProcsResolver() noexcept { return FStoredProcs; }
  TnxTriggerResolver& TriggerResolver() noexcept { return FTriggers; }
  // Nil when the kind's table is absent.
  TnxSqlTableProxy* Table(TnxSqlPSMKind kind) const noexcept {
    return FTables[size_t(kind)].get();
  }

  // --- the operations of every kind
  // An empty stream for the routine's node tree. Refuses an empty name,
  // one longer than the Name column and one that exists.
  std::unique_ptr<TnxMemoryStream> AddBegin(TnxSqlPSMKind kind, std::string_view name);
  // Stores the row and frees the stream. Target only for triggers.
  void AddEnd(TnxSqlPSMKind kind, std::string_view name, std::u16string_view description,
              std::u16string_view source, std::unique_ptr<TnxMemoryStream> stream,
              std::string_view target = {});
  void Delete(TnxSqlPSMKind kind, std::string_view name);
  bool Exists(TnxSqlPSMKind kind, std::string_view name);
  // Exists for a look-up by name, without the search through the
  // collation for a name the kind's table missed before while nothing has
  // changed the table since: every unqualified column name of a statement
  // is looked up as a routine first. Leaves the table where it was when it
  // answers from what it kept.
  bool Holds(TnxSqlPSMKind kind, std::string_view name);
  // The changes of every kind's table so far, summed: grows with each
  // routine, view or trigger stored or dropped, by any connection.
  uint64_t ChangeStamp() const;
  // In "ixName" order.
  std::vector<std::string> GetNames(TnxSqlPSMKind kind);
  // The Code bytes, positioned at 0.
  std::unique_ptr<TnxMemoryStream> Load(TnxSqlPSMKind kind, std::string_view name);
  void FreeStream(TnxSqlPSMKind kind, std::unique_ptr<TnxMemoryStream> stream);
  // False (outputs untouched) in dmDisabled, without the table or the row.
  bool GetInfo(TnxSqlPSMKind kind, std::string_view name, std::u16string& description,
               std::u16string& source, std::string* target = nullptr);
  // The triggers of a table (ignoring case); "ixName" is active again
  // afterwards, also after a failure.
  std::vector<std::string> GetTriggersForTable(std::string_view tableName);

  // The node stored under the name. A row that cannot be read, or that
  // holds a node of another class than T, fails with "%s %s cannot be
  // read: %s" naming the object.
  std::unique_ptr<TnxSqlNode> ReadNode(TnxSqlPSMKind kind, std::string_view name);
  template <class T>
  std::unique_ptr<T> ReadRoutine(TnxSqlPSMKind kind, std::string_view name) {
    std::unique_ptr<TnxSqlNode> node = ReadNode(kind, name);
    T* typed = dynamic_cast<T*>(node.get());
    if (!typed) RaiseUnreadable(kind, name, "Invalid class typecast");
    node.release();
    return std::unique_ptr<T>(typed);
  }
  [[noreturn]] static void RaiseUnreadable(TnxSqlPSMKind kind, std::string_view name,
                                           std::string_view detail);

  // Dependency searches: the first stored object of the kind, other than
  // Skip (ignoring case), whose statement uses the table or the column.
  // An object whose stream cannot be read fails the search, naming it.
  bool FindReferencingTable(TnxSqlPSMKind kind, std::string_view tableName,
                            std::string_view skip, std::string& found);
  bool FindReferencingColumn(TnxSqlPSMKind kind, std::string_view tableName,
                             std::string_view columnName, std::string_view skip,
                             std::string& found);

  // --- the named forms
  std::unique_ptr<TnxMemoryStream> FunctionAddBegin(std::string_view name) {
    return AddBegin(TnxSqlPSMKind::Function, name);
  }
  std::unique_ptr<TnxMemoryStream> ProcedureAddBegin(std::string_view name) {
    return AddBegin(TnxSqlPSMKind::Procedure, name);
  }
  std::unique_ptr<TnxMemoryStream> TriggerAddBegin(std::string_view name) {
    return AddBegin(TnxSqlPSMKind::Trigger, name);
  }
  std::unique_ptr<TnxMemoryStream> ViewAddBegin(std::string_view name) {
    return AddBegin(TnxSqlPSMKind::View, name);
  }
  bool FunctionExists(std::string_view name) { return Exists(TnxSqlPSMKind::Function, name); }
  bool ProcedureExists(std::string_view name) { return Exists(TnxSqlPSMKind::Procedure, name); }
  bool TriggerExists(std::string_view name) { return Exists(TnxSqlPSMKind::Trigger, name); }
  bool ViewExists(std::string_view name) { return Exists(TnxSqlPSMKind::View, name); }
  std::unique_ptr<TnxMemoryStream> LoadProcedure(std::string_view name) {
    return Load(TnxSqlPSMKind::Procedure, name);
  }
  std::unique_ptr<TnxMemoryStream> LoadFunction(std::string_view name) {
    return Load(TnxSqlPSMKind::Function, name);
  }
  void DeleteFunction(std::string_view name) { Delete(TnxSqlPSMKind::Function, name); }
  void DeleteProcedure(std::string_view name) { Delete(TnxSqlPSMKind::Procedure, name); }
  void DeleteTrigger(std::string_view name) { Delete(TnxSqlPSMKind::Trigger, name); }
  void DeleteView(std::string_view name) { Delete(TnxSqlPSMKind::View, name); }

private:
  void OpenKind(TnxSqlPSMKind kind, bool writable);
  // Opens the kind's table that is there, with its indexes.
  void OpenMadeKind(TnxSqlPSMKind kind, bool writable, const std::string& name);
  // The table of the kind, else the kind's no-table message.
  TnxSqlTableProxy& RequireTable(TnxSqlPSMKind kind) const;
  // Positions the table on the row of the name; false without one.
  bool Locate(TnxSqlTableProxy& table, std::string_view name);
  template <class TAsk>
  bool FindReferencing(TnxSqlPSMKind kind, std::string_view skip, std::string& found,
                       TAsk&& ask);

  // The names a kind's table missed, valid while the table is the same and
  // its files' change count has not moved.
  struct TMisses {
    const TnxSqlTableProxy* Table = nullptr;
    const TnxServerRootTable* Root = nullptr;
    uint64_t Changes = 0;
    std::vector<std::string> Names;
  };

  TnxPadlock FPadlock;
  int32_t FLockCount = 0;
  TnxSqlDatabaseProxy& FProxy;
  TnxSqlPSMDictionaryMode FMode;
  TnxTriggerResolver FTriggers;
  TnxStoredProcsResolver FStoredProcs;
  std::array<std::unique_ptr<TnxSqlTableProxy>, nxSqlPSMKindCount> FTables;
  std::array<TMisses, nxSqlPSMKindCount> FMisses;
};

// Holds the dictionary's padlock for a scope.
class TnxSqlPSMLock {
public:
  explicit TnxSqlPSMLock(TnxSqlPSMDictionary* dictionary) : FDictionary(dictionary) {
    if (FDictionary) FDictionary->Lock();
  }
  ~TnxSqlPSMLock() {
    if (FDictionary) FDictionary->Unlock();
  }
  TnxSqlPSMLock(const TnxSqlPSMLock&) = delete;
  TnxSqlPSMLock& operator=(const TnxSqlPSMLock&) = delete;

private:
  TnxSqlPSMDictionary* FDictionary;
};

// Sets the named columns to nxtNullString through a restructure run on
// this thread, then frees the proxy. "Internal error. System table field
// not found:%s" for a name that is no column. True when the restructure
// answered 0.
bool nxSqlConvertColumnsToNullString(std::unique_ptr<TnxSqlTableProxy> table,
                                     std::span<const std::string_view> columnNames);

// The dictionary's maker, installed while the SQL engine is registered.
bool nxSqlInstallPSMDictionary();
void nxSqlRemovePSMDictionary();

}  // namespace nx
