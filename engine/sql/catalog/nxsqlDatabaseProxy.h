// The SQL engine's handle on one server database of a connection: tables,
// temporary tables, other databases, transactions, session passwords and
// the stored-routine dictionary are reached through it. One proxy lives
// per server database, attached to it as an extender.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FormatSettings.h"
#include "Variant.h"
#include "nxllMemoryManager.h"
#include "nxsdDataDictionary.h"
#include "nxsdServerEngine.h"
#include "nxsqlNode.h"
#include "nxsqlProxies.h"

namespace nx {

class TnxServerDatabase;
class TnxServerSession;
class TnxServerTableCursor;
class TnxServerRootTable;
class TnxServerTransContext;
class TnxSqlBlock;
class TnxSqlFunctionHub;
class TnxDatabaseResolverHub;
class TnxSqlDatabaseProxy;
class TnxSqlNode;
class TnxSqlTableProxy;
class TnxSqlFieldDefList;
struct TnxSqlCreateTableArgs;
class TnxSqlForeignKeyConstraint;
class TTokenList;

// A freed statement's script, kept bound with its tokens for the next
// statement of the connection that prepares the same text.
struct TnxSqlParkedScript {
  TnxSqlParkedScript() noexcept;
  TnxSqlParkedScript(std::u16string text, const TnxLocaleDescriptor* locale,
                     std::unique_ptr<TTokenList> tokens,
                     std::unique_ptr<TnxSqlBlock> script) noexcept;
  TnxSqlParkedScript(TnxSqlParkedScript&& other) noexcept;
  TnxSqlParkedScript& operator=(TnxSqlParkedScript&& other) noexcept;
  ~TnxSqlParkedScript();

  std::u16string Text;
  const TnxLocaleDescriptor* Locale = nullptr;
  std::unique_ptr<TTokenList> Tokens;
  std::unique_ptr<TnxSqlBlock> Script;
  // The connection's RoutineChangeStamp when the script was first
  // prepared.
  uint64_t RoutineStamp = 0;
  uint64_t Serial = 0;
};

// How the stored-routine dictionary keeps its tables.
enum TnxSqlPSMDictionaryMode : uint8_t {
  dmPersistant = 0,
  dmTemporaryGlobal = 1,
  dmTemporaryDatabase = 2,
  dmDisabled = 3,
};

// The locale id meaning "the system's default".
inline constexpr uint32_t nxSqlDefaultLocale = 2048;

// What the stored-routine dictionary's unit makes for a proxy (it also
// binds its resolver hub to the proxy). Until it installs a maker, a proxy
// has no dictionary.
using TnxSqlPSMDictionaryMaker = std::unique_ptr<TnxObject> (*)(TnxSqlDatabaseProxy& proxy,
                                                                TnxSqlPSMDictionaryMode mode);
// The virtual system table of an upper-cased name (one of the 22), made
// by the system tables' unit; nil until it installs a maker.
using TnxSqlSystemTableMaker = TnxSqlTableProxy* (*)(TnxSqlNode* owner,
                                                     TnxSqlDatabaseProxy& proxy,
                                                     std::string_view upperName);
// What the referential-integrity unit answers for one open table: whether
// it uses another table (its foreign keys), or a column of another table
// (its foreign keys and CHECK conditions), or is linked to another table
// on either side of a foreign key. Until it installs them, no table uses
// any.
struct TnxSqlReferenceTests {
  bool (*ReferencesTable)(TnxSqlTableProxy& table, std::string_view tableName);
  bool (*ReferencesColumn)(TnxSqlTableProxy& table, std::string_view tableName,
                           std::string_view columnName);
  bool (*LinkedToTable)(TnxSqlTableProxy& table, std::string_view tableName);
};
// Each slot is set only while empty (or to what it holds) and cleared only
// by the one who set it; false when another maker holds it.
bool nxSqlInstallPSMDictionaryMaker(TnxSqlPSMDictionaryMaker maker);
void nxSqlRemovePSMDictionaryMaker(TnxSqlPSMDictionaryMaker maker);
bool nxSqlInstallSystemTableMaker(TnxSqlSystemTableMaker maker);
void nxSqlRemoveSystemTableMaker(TnxSqlSystemTableMaker maker);
bool nxSqlInstallReferenceTests(const TnxSqlReferenceTests* tests);
void nxSqlRemoveReferenceTests(const TnxSqlReferenceTests* tests);

// Names compared ignoring the case of ASCII letters.
struct TnxSqlNameLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
  using is_transparent = void;
};

// A database opened by name for a statement, and the name as the statement
// spelt it.
class TnxSqlSecondaryDatabase : public TnxObject {
public:
  TnxSqlSecondaryDatabase(std::unique_ptr<TnxSqlDatabaseProxy> proxy, std::string name);
  ~TnxSqlSecondaryDatabase() override;
  TnxSqlDatabaseProxy& Proxy() const noexcept { return *FProxy; }
  const std::string& Name() const noexcept { return FName; }

private:
  std::unique_ptr<TnxSqlDatabaseProxy> FProxy;
  std::string FName;
};

// Dictionaries read once while the system tables read many.
class TnxSqlDictionaryCache : public TnxObject {
public:
  explicit TnxSqlDictionaryCache(TnxServerDatabase& database) : FDatabase(database) {}
  ~TnxSqlDictionaryCache() override;
  // Nil when the table's dictionary cannot be read (nothing is kept then).
  TnxDataDictionary* Get(const std::string& tableName);

private:
  TnxServerDatabase& FDatabase;
  std::map<std::string, std::unique_ptr<TnxDataDictionary>, TnxSqlNameLess> FDictionaries;
};

class TnxSqlDatabaseProxy : public TnxObject {
public:
  // OwnsDatabase: a secondary proxy, which frees its server database when
  // it closes. With a snapshot transaction running on the database's
  // context, the dictionary mode becomes dmDisabled.
  explicit TnxSqlDatabaseProxy(TnxServerDatabase& database,
                               uint32_t localeId = nxSqlDefaultLocale,
                               TnxSqlPSMDictionaryMode mode = dmPersistant,
                               bool ownsDatabase = false);
  // Sets the destroying flag and closes.
  ~TnxSqlDatabaseProxy() override;

  // Once: the dictionary cache (whatever its count), the stored-routine
  // dictionary, the secondary databases, the temporary tables and, for a
  // secondary proxy, its server database go. Every table proxy still open
  // on this proxy is told: it leaves its cursor (the server frees it) and
  // this proxy alone from then on.
  void Close();
  // What a statement's end drops: secondary databases, temporary tables;
  // the explicit-transaction flag stays with the connection.
  void ResetConnectionState();

  bool Closing() const noexcept { return FClosing; }
  bool Destroying() const noexcept { return FDestroying; }
  TnxServerDatabase& ServerDatabase() const noexcept { return FServerDatabase; }
  TnxServerSession& ServerSession() const noexcept;
  TnxServerTransContext& TransContext() const;
  uint32_t LocaleId() const noexcept { return FLocaleId; }
  TnxSqlPSMDictionaryMode DictionaryMode() const noexcept { return FDictionaryMode; }
  const TFormatSettings& FormatSettings() const noexcept { return FFormatSettings; }
  // Nil until the dictionary's unit installs its maker.
  TnxObject* PSMDictionary() const noexcept { return FPSMDictionary.get(); }

  // --- tables

  // Nil: a missing table (whatever RaiseOnError says), a temporary or
  // system table not there, or a failed open without RaiseOnError. Open
  // mode 0 read-only shared, 1 read-write shared, 2 read-write exclusive.
  TnxSqlTableProxy* OpenTable(TnxSqlNode* owner, std::string_view databaseName,
                              std::string_view password, bool raiseOnError, uint8_t openMode,
                              std::string_view alias, std::string_view tableName);
  TnxSqlTableProxy* OpenSystemTable(TnxSqlNode* owner, std::string_view name);
  TnxSqlTableProxy* OpenTemporaryTable(TnxSqlNode* owner, std::string_view name);
  bool TableExists(std::string_view name, std::string_view password);
  // 10024 for a temporary table that is not there.
  TnxResult DropTable(std::string_view name);
  void DropTableOrRaise(std::string_view name);
  // The cursor is owned from now on (also when this raises).
  void RegisterTemporaryTable(std::string_view name, TnxServerTableCursor* cursor);
  // The owning cursor of a temporary table, nil when there is none.
  TnxServerTableCursor* TemporaryTableCursor(std::string_view name) const;
  int32_t TemporaryTableCount() const noexcept { return int32_t(FTemporaryTables.size()); }

  // The first other table (none of the engine's own "$SQL$" tables) that
  // uses the table, or its column; each opened read-only and shared, a
  // failed open raising. False until the referential-integrity unit
  // installs its tests.
  bool FindTableReferencingTable(std::string_view tableName, std::string& referencingTable);
  bool FindTableReferencingColumn(std::string_view tableName, std::string_view columnName,
                                  std::string& referencingTable);
  // The same walk for a table on either side of a foreign key with it (the
  // detail, or the master whose actions reach it).
  bool FindTableLinkedToTable(std::string_view tableName, std::string& linkedTable);

  // --- tables from column definitions (nxsqlFieldDefList.cpp)

  // A private temporary table without any index; the proxy (no alias, no
  // table name) owns its cursor.
  TnxSqlTableProxy* CreateTemporaryTable(TnxSqlNode* owner, const TnxSqlFieldDefList& defs);
  // The dictionary CreateTemporaryTable gives a table made from Defs,
  // kept frozen for the next ones; nil when they need one of their own (a
  // locale).
  std::shared_ptr<const TnxDataDictionary> KeptTemporaryDictionary(
      const TnxSqlFieldDefList& defs);
  // The same for a key TemporaryTableKey made of Defs.
  std::shared_ptr<const TnxDataDictionary> KeptTemporaryDictionary(
      const TnxSqlFieldDefList& defs, std::string key);
  // Whether CreateTemporaryTable would give a table of exactly Dictionary
  // from Defs.
  bool MakesTemporaryDictionary(const TnxSqlFieldDefList& defs,
                                const TnxDataDictionary& dictionary);
  // A key naming the column list a temporary table is made from, exactly;
  // false when its tables are not shared (a locale makes a dictionary of
  // its own).
  static bool TemporaryTableKey(const TnxSqlFieldDefList& defs, std::string& key);

  // --- emptied result tables kept for later statements (nxsqlFieldDefList.cpp)

  // A cursor on a pooled table of that key that no one else reads, the
  // table out of the pool: the cursor kept with it, else a new one. Nil
  // when there is none.
  TnxServerTableCursor* TakePooledResult(std::string_view key) noexcept;
  // Keeps the small private table of Cursor (no index, no blob or
  // auto-increment field, a few rows, a few blocks) for a later statement
  // whose columns make the same key, its rows left for the taker to
  // empty. Outside a transaction the cursor stays with the table (its
  // reader may still be at the table: the taker waits until it is the only
  // cursor); inside one it is freed and the table held alone. Once closing
  // nothing is kept; the oldest entry goes when the pool is full.
  void PoolResult(std::string key, TnxServerTableCursor* cursor) noexcept;
  int32_t PooledResultCount() noexcept;

  // Keeps a freed statement's script (the caller judged it fit: one query
  // over this database's stored tables, outside a transaction) for
  // TakeParkedScript; the oldest of more than a few goes. Once closing
  // nothing is kept. Its tables stay open: a request to close one
  // unprepares the query as it does an idle statement's.
  void ParkScript(TnxSqlParkedScript parked) noexcept;
  // The newest script parked for the text and locale, out of the keep;
  // false when there is none.
  bool TakeParkedScript(std::u16string_view text, const TnxLocaleDescriptor* locale,
                        TnxSqlParkedScript& parked);
  int32_t ParkedScriptCount() noexcept;
  // The stored-routine dictionary's ChangeStamp (0 without one): a name
  // bound to a column or a routine binds the same while it stays.
  uint64_t RoutineChangeStamp() const;
  // The cursors the pool keeps with its tables (live cursors no statement
  // or client holds).
  int32_t PooledCursorCount() noexcept;

  // The same with the required flags, the sequential index and an index
  // allowing duplicates with one plain ascending segment per field number.
  TnxSqlTableProxy* CreateSortTable(TnxSqlNode* owner, const TnxSqlFieldDefList& defs,
                                    std::span<const int32_t> segmentFields,
                                    std::string_view indexName);

  // CREATE TABLE: the name is checked (free, not reserved) before anything
  // else changes; nothing is left behind when a step raises.
  void CreateTable(const TnxSqlCreateTableArgs& args);

  // The index of the referenced table a FOREIGN KEY points to (also kept
  // as the constraint's target index): with referenced columns named, the
  // first unique unfiltered index on exactly those columns; without, the
  // primary key, whose columns then become the referenced columns.
  // Referring is the referring table's proxy (used when both are one).
  // The other table of a foreign key, read-write and exclusive (the
  // caller owns it); "Table \"%s\" could not be opened" when it cannot be.
  std::unique_ptr<TnxSqlTableProxy> OpenKeyTable(const std::string& name);
  // The master side of a foreign key: the master (Detail itself when the
  // names are one, else opened exclusively: "Table \"%s\" could not be
  // opened") gets its reference to the detail (AddMasterReference).
  void AddForeignKeyReference(const std::string& masterTable, const std::string& detailTable,
                              TnxSqlTableProxy* detail, int32_t updateRule, int32_t deleteRule,
                              bool columnsGiven, std::span<const std::string> columns,
                              const std::string& detailIndex);
  // Takes the master's reference to the detail through DetailIndex away;
  // false when the master could not be had or held none. Raises nothing:
  // it undoes a failed change, whose failure is the one reported.
  bool RemoveForeignKeyReference(const std::string& masterTable, const std::string& detailTable,
                                 const std::string& detailIndex) noexcept;

  std::string FindForeignKeyTargetIndex(const std::string& referencedTable,
                                        const std::string& referringTable,
                                        std::span<const std::string> referringColumns,
                                        TnxSqlForeignKeyConstraint& constraint,
                                        TnxSqlTableProxy* referring);

  // --- other databases

  // Itself for an empty name or its own alias (any case); a secondary
  // database of exactly that spelling; else the database of that alias,
  // opened in this database's transaction context. Only aliases: a name is
  // never taken as a folder path.
  TnxSqlDatabaseProxy* GetDatabaseProxy(std::string_view databaseName);
  int32_t SecondaryDatabaseCount() const noexcept { return int32_t(FSecondaries.size()); }

  // --- transactions

  // With table proxies (0..lastIndex), a transaction holding their write
  // locks; without, a snapshot transaction. A code raises unless NoRaise.
  TnxResult StartTransaction(std::span<TnxSqlTableProxy* const> tables, bool implicit,
                             bool noRaise);
  TnxResult TryStartTransaction(bool snapshot, bool freezeNesting);
  void CommitTransaction();
  void RollbackTransaction();
  bool InExplicitTransaction() const noexcept { return FInExplicitTransaction; }
  // Frees the cursor of each local temporary table and forgets them (a
  // failed script drops them).
  void FreeTemporaryTables() noexcept;
  void SetInExplicitTransaction(bool value) noexcept { FInExplicitTransaction = value; }

  // --- session

  // The session's table passwords, each in list order; the session's
  // answers (empty, already listed, not listed) are not looked at. Called
  // inside a statement, under the session's lock.
  void AddPasswords(std::span<const std::string> passwords);
  void RemovePasswords(std::span<const std::string> passwords);
  void RemoveAllPasswords();
  std::string GetUserName() const;
  // The option's value as the session sees it (its own, else its
  // parents'); false when it is not set.
  bool GetOption(std::string_view name, std::string& value) const;
  // The database's function hub (not owned): names in expressions are
  // looked up here first.
  const TnxSqlFunctionHub* FunctionHub() const noexcept { return FFunctionHub; }
  // The database's own hub, which the stored routines join.
  TnxDatabaseResolverHub* DatabaseHub() const noexcept { return FOwnHub.get(); }
  void SetFunctionHub(const TnxSqlFunctionHub* hub) noexcept { FFunctionHub = hub; }

  // This proxy's last auto-increment value, else the server database's;
  // Null when both are 0.
  void GetLastAutoIncValue(Variant& value) const;
  void SetLastAutoIncValue(int32_t value);

  // --- dictionary cache

  void BeginDictionaryCache();
  // Nil outside Begin/End; else the cached (or newly read) dictionary, nil
  // when it cannot be read.
  TnxDataDictionary* GetCachedDictionary(const std::string& tableName);
  // An End without its Begin does nothing.
  void EndDictionaryCache();
  int32_t DictionaryCacheUseCount() const noexcept { return FDictionaryCacheUseCount; }

  // --- table proxies on this proxy (kept by the table proxies themselves)
  void TableProxyCreated(TnxSqlTableProxy& table);
  // Its cursor, a temporary table's, is forgotten with it.
  void TableProxyDestroyed(TnxSqlTableProxy& table, const void* cursor) noexcept;
  // The table proxies on Cursor are told the database closed for them and
  // leave the list (the cursor is about to be freed).
  void TableProxiesClosing(const TnxServerTableCursor* cursor) noexcept;
  // The temporary table whose owning cursor Cursor is leaves the list
  // (its cursor is freed by whoever owns it).
  void ForgetTemporaryTableCursor(const void* cursor) noexcept;
  // The stored masters of the connection's "#" tables drop their
  // references to them.
  void UnlinkTemporaryDetails() noexcept;

private:
  TnxSqlTableProxy* NewTableProxy(TnxSqlNode* owner, std::string_view alias,
                                  std::string_view tableName, TnxAbstractCursor* cursor);
  template <class TTest>
  bool FindReferencingTable(std::string_view tableName, std::string& referencingTable,
                            TTest&& references);
  void FreeSecondaries() noexcept;

  std::atomic<bool> FClosing{false};
  TnxSqlPSMDictionaryMode FDictionaryMode;
  TnxServerDatabase& FServerDatabase;
  std::map<std::string, TnxServerTableCursor*, TnxSqlNameLess> FTemporaryTables;
  int32_t FLastAutoIncValue = 0;
  uint32_t FLocaleId;
  TFormatSettings FFormatSettings;
  bool FInExplicitTransaction = false;
  // The database's own hub; FFunctionHub points at it unless replaced.
  std::unique_ptr<TnxDatabaseResolverHub> FOwnHub;
  const TnxSqlFunctionHub* FFunctionHub = nullptr;
  std::vector<std::unique_ptr<TnxSqlSecondaryDatabase>> FSecondaries;
  bool FOwnsDatabase;
  std::unique_ptr<TnxObject> FPSMDictionary;
  std::unique_ptr<TnxSqlDictionaryCache> FDictionaryCache;
  int32_t FDictionaryCacheUseCount = 0;
  bool FDestroying = false;
  // Guards the table proxies and temporary tables listed below (and the
  // proxies' slots and closed marks): another session's close request may
  // unprepare an idle statement of this one, its proxies leaving the list
  // on that session's thread, while a statement of this one runs.
  mutable std::mutex FRegistryLock;
  // In no order: a proxy knows its slot, and one leaving takes the last.
  std::vector<TnxSqlTableProxy*> FTableProxies;
  // Under FRegistryLock.
  void Unlist(TnxSqlTableProxy& table) noexcept;
  void ForgetTemporaryTableCursorLocked(const void* cursor) noexcept;
  std::vector<std::string> TemporaryTableNames() const;
  // The dictionaries of temporary tables made from column lists: built
  // once per list and frozen, so that a statement run again copies its
  // result table's dictionary without building or saving it.
  std::mutex FTemporaryDictionariesLock;
  struct TPooledResult {
    std::string Key;
    // The cursor that filled the table, which keeps the table; it clears
    // the link when it goes. Without it, the table held by a use of its
    // own, so that it outlives its cursors.
    TnxServerTableCursor* Cursor = nullptr;
    TnxServerRootTable* Table = nullptr;
    uint64_t Serial = 0;
    bool InUse() const noexcept { return Cursor || Table; }
  };
  void FreeResultPool() noexcept;
  void FreeParkedScripts() noexcept;
  std::mutex FParkedLock;
  std::vector<TnxSqlParkedScript> FParked;
  uint64_t FParkedSerial = 0;
  // Whether the entry's table may serve a statement now: read by no one
  // but the kept cursor (or by no cursor at all, without one).
  bool PooledResultFree(const TPooledResult& entry);
  std::mutex FResultPoolLock;
  std::array<TPooledResult, 8> FResultPool;
  uint64_t FResultPoolSerial = 0;
  std::vector<std::pair<std::string, std::shared_ptr<const TnxDataDictionary>>>
      FTemporaryDictionaries;
};

// Keeps a server database's proxy; the proxy closes when the database is
// being destroyed and goes with the extender.
class TnxSqlDatabaseProxyExtender final : public TnxBaseEngineExtender {
public:
  TnxSqlDatabaseProxyExtender(TnxEngineExtenderOwner* owner, TnxExtendableServerObject* extended,
                              uint32_t localeId, TnxSqlPSMDictionaryMode mode);
  ~TnxSqlDatabaseProxyExtender() override;
  TnxResult Notify(uint8_t action, bool before, TnxExtenderArgs args) override;
  // It waits for its database's end only.
  bool HearsChildren() const override { return false; }
  TnxSqlDatabaseProxy& Proxy() const noexcept { return *FProxy; }

private:
  std::unique_ptr<TnxSqlDatabaseProxy> FProxy;
};

// The proxy of a server database, made with its extender on first use.
TnxSqlDatabaseProxy& nxGetSqlDatabaseProxy(TnxServerDatabase& database, uint32_t localeId,
                                           TnxSqlPSMDictionaryMode mode);

// Pools the table of Cursor with the proxy of its database (PoolResult),
// else frees the cursor.
void nxSqlPoolResult(std::string key, TnxServerTableCursor* cursor) noexcept;

// The 22 virtual system tables, by upper-cased name.
bool nxSqlIsSystemTableName(std::string_view name);
std::span<const std::string_view> nxSqlSystemTableNames() noexcept;
// A table and one of its child tables ("Parent:Child").
bool nxSqlIsRelatedTableName(std::string_view a, std::string_view b);

// --- stored conditions

// What the grammar supplies to read a stored condition: a parser over the
// wrapped text's token list, and the condition of the script it built (nil
// unless the script is one SELECT with a WHERE). Until the grammar installs
// it, reading a condition that tokenizes raises "Capability not supported".
class TnxSqlConditionGrammar {
public:
  virtual ~TnxSqlConditionGrammar() = default;
  // Recognises the list; true on success. SyntaxErrorText is asked after a
  // failure.
  virtual bool Recognize(const TTokenList& tokenList) = 0;
  virtual std::string SyntaxErrorText() const = 0;
  // Builds the tree after a successful recognition; the script's owner is
  // the caller.
  virtual std::unique_ptr<TnxSqlNode> BuildScript() = 0;
  // The WHERE condition of a script that is exactly one SELECT with one;
  // nil for anything else.
  virtual const TnxSqlNode* SingleCondition(const TnxSqlNode& script) const = 0;
};
using TnxSqlConditionGrammarMaker = std::unique_ptr<TnxSqlConditionGrammar> (*)();
bool nxSqlInstallConditionGrammar(TnxSqlConditionGrammarMaker maker);
void nxSqlRemoveConditionGrammar(TnxSqlConditionGrammarMaker maker);

// The text before a stored condition when it is parsed as a query.
inline constexpr std::string_view nxSqlConditionPrefix = "SELECT * FROM x WHERE ";

// Parses a stored CHECK condition as "SELECT * FROM x WHERE <text>;".
// Only on success does TokenList receive the list the tree points into.
// Raises Exception: "Invalid token: error at line %d pos %d" (positions in
// the wrapped text), the grammar's syntax error, or "Syntax error at line
// %d pos %d" at the first token beyond one condition.
std::unique_ptr<TnxSqlNode> nxSqlParseCondition(std::u16string_view text,
                                                std::unique_ptr<TTokenList>& tokenList);

}  // namespace nx
