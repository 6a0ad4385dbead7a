/*
 * Gives the SQL engine one proxy per server database, through which statements open tables, run
 * transactions, reach the session and resolve stored routines. nxGetSqlDatabaseProxy finds or
 * creates the proxy as an extender of the database, and the extender's notification closes it
 * before the database goes. Table names are sorted into system, temporary and stored ones, and a
 * name in another database is passed to a secondary proxy. FRegistryLock guards the listed table
 * proxies and temporary cursors, FParkedLock the parked scripts, and objects are mostly freed
 * after the lock is released. Grammar, system tables, reference tests and the routine dictionary
 * come from other modules through atomic slots.
 */
#include "nxsqlDatabaseProxy.h"

#include <algorithm>
#include <atomic>
#include <typeinfo>

#include "Classes.h"
#include "nxllUtils.h"
#include "nxsrDataDictionary.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrThreadContext.h"
#include "nxsqlAlterTable.h"
#include "nxsqlBlock.h"
#include "nxsqlFunctionResolver.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlParser.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTokenList.h"
#include "nxsqlTokenizer.h"

namespace nx {

namespace {

// Entries must be upper case: nxSqlIsSystemTableName raises the asked name to upper case and then
// compares exactly.
constexpr std::string_view kSystemTableNames[] = {
    "#META",
    "#TABLES",
    "#FIELDS",
    "#INDICES",
    "#INDEXES",
    "#INDEXFIELDS",
    "#FILES",
    "#DUMMY",
    "#FUNCTIONS",
    "#PROCEDURES",
    "#PROCEDURE_ARGUMENTS",
    "#TRIGGERS",
    "#VIEWS",
    "#COLLATIONS",
    "#CODEPAGES",
    "#CHECK_CONSTRAINTS",
    "#REFERENCES",
    "#FUNCTION_ARGUMENTS",
    "#SCHEMAS",
    "#FOREIGNKEY_CONSTRAINTS",
    "#FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS",
    "#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS",
};
static_assert(std::size(kSystemTableNames) == 22);

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && TStringList::CompareOrdinal(a, b, false) == 0;
}

// Changes only a to z, so the result does not depend on the locale: "#Tables" gives "#TABLES", and
// bytes outside ASCII stay as they are.
std::string AsciiUpper(std::string_view s) {
  std::string upper(s);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return upper;
}

// A slot of one maker: set while empty, cleared only by its holder.
template <class T>
bool InstallMaker(std::atomic<T>& slot, T maker) {
  // A failed exchange writes the present holder into expected. The second test therefore accepts
  // installing the same maker twice, while a different maker gets false and the slot keeps its
  // holder.
  T expected = nullptr;
  return slot.compare_exchange_strong(expected, maker) || expected == maker;
}
template <class T>
void RemoveMaker(std::atomic<T>& slot, T maker) {
  // The exchange succeeds only while the slot still holds this maker, so a late removal cannot
  // clear one that another module installed since.
  T expected = maker;
  slot.compare_exchange_strong(expected, nullptr);
}

// An empty slot is a normal state that each user tests: the proxy goes without a routine
// dictionary, system tables do not open, the reference searches answer false, and
// nxSqlParseCondition raises DBIERR_NOTSUPPORTED.
std::atomic<TnxSqlPSMDictionaryMaker> gPSMDictionaryMaker{nullptr};
std::atomic<TnxSqlSystemTableMaker> gSystemTableMaker{nullptr};
std::atomic<TnxSqlConditionGrammarMaker> gConditionGrammarMaker{nullptr};
std::atomic<const TnxSqlReferenceTests*> gReferenceTests{nullptr};

}  // namespace

bool nxSqlInstallPSMDictionaryMaker(TnxSqlPSMDictionaryMaker maker) {
  return InstallMaker(gPSMDictionaryMaker, maker);
}
void nxSqlRemovePSMDictionaryMaker(TnxSqlPSMDictionaryMaker maker) {
  RemoveMaker(gPSMDictionaryMaker, maker);
}
bool nxSqlInstallSystemTableMaker(TnxSqlSystemTableMaker maker) {
  return InstallMaker(gSystemTableMaker, maker);
}
void nxSqlRemoveSystemTableMaker(TnxSqlSystemTableMaker maker) {
  RemoveMaker(gSystemTableMaker, maker);
}
bool nxSqlInstallConditionGrammar(TnxSqlConditionGrammarMaker maker) {
  return InstallMaker(gConditionGrammarMaker, maker);
}
void nxSqlRemoveConditionGrammar(TnxSqlConditionGrammarMaker maker) {
  RemoveMaker(gConditionGrammarMaker, maker);
}

// Only the pointer is kept, so the tests must stay alive until nxSqlRemoveReferenceTests has been
// called with the same address.
bool nxSqlInstallReferenceTests(const TnxSqlReferenceTests* tests) {
  return InstallMaker(gReferenceTests, tests);
}
void nxSqlRemoveReferenceTests(const TnxSqlReferenceTests* tests) {
  RemoveMaker(gReferenceTests, tests);
}

bool TnxSqlNameLess::operator()(std::string_view a, std::string_view b) const noexcept {
  return TStringList::CompareOrdinal(a, b, false) < 0;
}

// ------------------------------------------------------------ small classes

TnxSqlSecondaryDatabase::TnxSqlSecondaryDatabase(std::unique_ptr<TnxSqlDatabaseProxy> proxy,
                                                 std::string name)
    : FProxy(std::move(proxy)), FName(std::move(name)) {}

TnxSqlSecondaryDatabase::~TnxSqlSecondaryDatabase() = default;

TnxSqlDictionaryCache::~TnxSqlDictionaryCache() = default;

// Reads a dictionary from the database at the first request and answers later ones from the map. A
// failed read gives nil and is not remembered, so the next request asks the database again. The
// cache owns the result, and the pointer dies with the cache.
TnxDataDictionary* TnxSqlDictionaryCache::Get(const std::string& tableName) {
  if (auto it = FDictionaries.find(tableName); it != FDictionaries.end()) return it->second.get();
  std::unique_ptr<TnxDataDictionary> dictionary = TnxServerDataDict::Create();
  if (FDatabase.DoGetDataDictionary(tableName, "", *dictionary) != 0) return nullptr;
  // Taken before the move below, which leaves the local pointer empty.
  TnxDataDictionary* kept = dictionary.get();
  FDictionaries.emplace(tableName, std::move(dictionary));
  return kept;
}

// ------------------------------------------------------------ parked scripts

namespace {

// Enough for the texts a connection runs over and over.
constexpr size_t kParkedScripts = 8;

}  // namespace

TnxSqlParkedScript::TnxSqlParkedScript() noexcept = default;

TnxSqlParkedScript::TnxSqlParkedScript(std::u16string text, const TnxLocaleDescriptor* locale,
                                       std::unique_ptr<TTokenList> tokens,
                                       std::unique_ptr<TnxSqlBlock> script) noexcept
    : Text(std::move(text)), Locale(locale), Tokens(std::move(tokens)), Script(std::move(script)) {}

TnxSqlParkedScript::TnxSqlParkedScript(TnxSqlParkedScript&& other) noexcept = default;

// Leaves the source without script and tokens, while its locale, stamp and serial keep their
// values. What this object held before is freed here, so callers choose where an assignment may
// happen.
TnxSqlParkedScript& TnxSqlParkedScript::operator=(TnxSqlParkedScript&& other) noexcept {
  // The script before the tokens its nodes point into.
  Script = std::move(other.Script);
  Tokens = std::move(other.Tokens);
  Text = std::move(other.Text);
  Locale = other.Locale;
  RoutineStamp = other.RoutineStamp;
  Serial = other.Serial;
  return *this;
}

// The script before the tokens its nodes point into.
TnxSqlParkedScript::~TnxSqlParkedScript() { Script.reset(); }

// Takes the script over in every case: it is kept, or freed on the way out when the proxy is
// closing or there is no memory. Each one parked gets a higher serial, which is what tells age
// later.
void TnxSqlDatabaseProxy::ParkScript(TnxSqlParkedScript parked) noexcept {
  // Whatever is let go goes outside the lock: freeing a query closes its
  // tables.
  TnxSqlParkedScript gone;
  {
    std::lock_guard lock(FParkedLock);
    if (FClosing) {
      gone = std::move(parked);
    } else {
      parked.Serial = ++FParkedSerial;
      if (FParked.size() < kParkedScripts) {
        try {
          FParked.push_back(std::move(parked));
        } catch (...) {
          // The vector gets its memory before it moves the element, so after a failed allocation
          // parked is still whole and can be let go like the others.
          gone = std::move(parked);
        }
      } else {
        // The lowest serial has been parked longest. With serials 5 to 12 held, parking number 13
        // replaces 5. A script that is taken and parked again gets a new serial, so texts in
        // steady use stay.
        auto oldest = std::min_element(FParked.begin(), FParked.end(), [](auto& a, auto& b) {
          return a.Serial < b.Serial;
        });
        gone = std::exchange(*oldest, std::move(parked));
      }
    }
  }
}

// Both the text and the locale pointer must match exactly. The same text can be parked more than
// once, by statements that ran side by side, and then the highest serial wins. The entry leaves
// the list, so a script has one user at a time. The routine stamp is not compared here; it goes
// out with the entry for the caller to judge.
bool TnxSqlDatabaseProxy::TakeParkedScript(std::u16string_view text,
                                           const TnxLocaleDescriptor* locale,
                                           TnxSqlParkedScript& parked) {
  std::lock_guard lock(FParkedLock);
  auto newest = FParked.end();
  for (auto it = FParked.begin(); it != FParked.end(); ++it)
    if (it->Locale == locale && it->Text == text &&
        (newest == FParked.end() || it->Serial > newest->Serial))
      newest = it;
  if (newest == FParked.end()) return false;
  parked = std::move(*newest);
  FParked.erase(newest);
  return true;
}

// Gives 0 when there is no dictionary or when it is of another class, so in those cases the stamp
// does not change between two calls.
uint64_t TnxSqlDatabaseProxy::RoutineChangeStamp() const {
  // Asked at every prepare and free of a statement: the dictionary's class
  // is final, its type is tested, not searched.
  const TnxObject* dictionary = FPSMDictionary.get();
  return dictionary && typeid(*dictionary) == typeid(TnxSqlPSMDictionary)
             ? static_cast<const TnxSqlPSMDictionary*>(dictionary)->ChangeStamp()
             : 0;
}

int32_t TnxSqlDatabaseProxy::ParkedScriptCount() noexcept {
  std::lock_guard lock(FParkedLock);
  return int32_t(FParked.size());
}

// Empties the list under the lock and frees the scripts outside it. If the deferral cannot be set
// up, the scripts are freed on leaving this method.
void TnxSqlDatabaseProxy::FreeParkedScripts() noexcept {
  // As the result pool: the queries close their tables once the walk of
  // extenders under way ends (the database's end tells them under its
  // extender padlock), as its statements do after it.
  std::vector<TnxSqlParkedScript> gone;
  {
    std::lock_guard lock(FParkedLock);
    gone.swap(FParked);
  }
  if (gone.empty()) return;
  try {
    // Parked scripts can be moved but not copied, so a lambda that held the vector itself could
    // not be copied either. The shared pointer keeps the lambda copyable, and the scripts go with
    // the last reference.
    auto later = std::make_shared<std::vector<TnxSqlParkedScript>>(std::move(gone));
    nxAfterExtenderWalks([later]() mutable { later.reset(); });
  } catch (...) {
    // Let go now.
  }
}

// ------------------------------------------------------------------- proxy

TnxSqlDatabaseProxy::TnxSqlDatabaseProxy(TnxServerDatabase& database, uint32_t localeId,
                                         TnxSqlPSMDictionaryMode mode, bool ownsDatabase)
    : FDictionaryMode(mode),
      FServerDatabase(database),
      FLocaleId(localeId),
      FFormatSettings(nxGetFormatSettings(localeId)),
      FOwnsDatabase(ownsDatabase) {
  // Fixed after the locale's settings are loaded, so numbers and dates in SQL text read the same
  // everywhere: one half is 0.5 even under a locale that writes 0,5.
  FFormatSettings.ThousandSeparator = ',';
  FFormatSettings.DecimalSeparator = '.';
  FFormatSettings.DateSeparator = '-';
  FFormatSettings.ShortDateFormat = "yyyy-mm-dd";
  // A proxy made while a snapshot transaction is active starts with its dictionary disabled,
  // whatever mode was asked for. Secondaries inherit this, since GetDatabaseProxy hands them
  // FDictionaryMode. The test must come before the dictionary maker is called with the mode.
  if (TnxServerTransContext* context = TnxAbstractTransContext::AsServer(database.TransContext()))
    if (TnxServerTransContextOwnedTransaction* transaction = context->Transaction())
      if (transaction->IsSnapshot()) FDictionaryMode = dmDisabled;
  // The hub first: the dictionary's stored routines join it.
  FOwnHub = std::make_unique<TnxDatabaseResolverHub>();
  FFunctionHub = FOwnHub.get();
  if (TnxSqlPSMDictionaryMaker maker = gPSMDictionaryMaker.load())
    FPSMDictionary = maker(*this, FDictionaryMode);
  FOwnHub->AttachDatabase(this);
  // A foreign key between the connection's own "#" tables opens them here.
  database.SetPrivateTableFinder(
      [this](std::string_view name) -> TnxAbstractCursor* { return TemporaryTableCursor(name); });
}

// When the extender has closed the proxy already, Close returns at once and only the members are
// left to free.
TnxSqlDatabaseProxy::~TnxSqlDatabaseProxy() {
  FDestroying = true;
  Close();
}

TnxServerSession& TnxSqlDatabaseProxy::ServerSession() const noexcept {
  return FServerDatabase.ServerSession();
}

// Raises when the database has no server transaction context, so the transaction methods can use
// the reference without a test of their own.
TnxServerTransContext& TnxSqlDatabaseProxy::TransContext() const {
  TnxServerTransContext* context = TnxAbstractTransContext::AsServer(FServerDatabase.TransContext());
  if (!context) throw EnxSqlDatabaseProxyException::CreateByCode(DBIERR_INVALIDHNDL);
  return *context;
}

// Shuts the proxy down once; a second or nested call does nothing. The order matters: table
// proxies let go first, then scripts, results and dictionaries, then the other databases and
// temporary tables, and the database itself last.
void TnxSqlDatabaseProxy::Close() {
  if (FClosing) return;
  {
    std::lock_guard lock(FRegistryLock);
    // Set before anything is freed, because the steps below test it: ParkScript takes no more
    // scripts, and FreeTemporaryTables skips its work on foreign keys.
    FClosing = true;
    // The table proxies leave their cursors to the server from now on.
    for (TnxSqlTableProxy* table : FTableProxies) table->DatabaseProxyClosing();
    FTableProxies.clear();
  }
  FreeParkedScripts();
  FreeResultPool();
  FDictionaryCache.reset();
  FDictionaryCacheUseCount = 0;
  FPSMDictionary.reset();
  FreeSecondaries();
  // The finder captured this proxy's address, so it has to be withdrawn before the proxy can be
  // destroyed.
  FServerDatabase.SetPrivateTableFinder(nullptr);
  FreeTemporaryTables();
  // True for the databases that GetDatabaseProxy opened. The steps above still reach the database,
  // so it can only be freed at the end, and FServerDatabase must not be used afterwards.
  if (FOwnsDatabase) nxFreeServerObject(&FServerDatabase);
}

// Drops what belongs to one use of the connection but leaves the proxy open. Parked scripts, the
// routine dictionary and the last auto-increment value stay. As FClosing is not set, references
// held by stored masters are taken back too.
void TnxSqlDatabaseProxy::ResetConnectionState() {
  FreeSecondaries();
  FreeTemporaryTables();
}

// Works in two passes: it collects the links of the temporary tables, then removes them from their
// masters. Only stored masters matter, as a temporary one is freed along with the rest. A link
// from "#lines" to "orders" is collected, one from "#lines" to "#orders" is not. An exception in
// one table is swallowed so that the others still get their turn.
void TnxSqlDatabaseProxy::UnlinkTemporaryDetails() noexcept {
  std::vector<std::pair<std::string, TnxSqlForeignKeyLink>> stored;
  for (const std::string& name : TemporaryTableNames()) {
    try {
      std::unique_ptr<TnxSqlTableProxy> table(OpenTable(nullptr, {}, {}, true, 0, {}, name));
      if (!table) continue;
      for (TnxSqlForeignKeyLink& link : nxSqlForeignKeyLinksOf(*table))
        if (!nxIsLocalTempTableName(link.Master)) stored.emplace_back(name, std::move(link));
    } catch (...) {
    }
  }
  // Best effort: a master held elsewhere keeps a reference that acts on
  // nothing once the table is gone.
  for (const auto& [detail, link] : stored)
    RemoveForeignKeyReference(link.Master, detail, link.DetailIndex);
}

void TnxSqlDatabaseProxy::FreeSecondaries() noexcept {
  // Newest first: a later database may have been opened for an earlier one.
  while (!FSecondaries.empty()) FSecondaries.pop_back();
}

void TnxSqlDatabaseProxy::FreeTemporaryTables() noexcept {
  // Must come before the swap, since it opens each table by its name and would find nothing in an
  // emptied registry.
  if (!FClosing) UnlinkTemporaryDetails();
  decltype(FTemporaryTables) tables;
  {
    std::lock_guard lock(FRegistryLock);
    // The registry is emptied in one step, so no lookup can find a cursor that is about to be
    // freed. The freeing happens outside this block because TableProxiesClosing takes the same
    // lock.
    tables.swap(FTemporaryTables);
  }
  for (auto& [name, cursor] : tables) {
    TableProxiesClosing(cursor);
    nxFreeServerObject(cursor);
  }
}

// ------------------------------------------------------------------ tables

TnxSqlTableProxy* TnxSqlDatabaseProxy::NewTableProxy(TnxSqlNode* owner, std::string_view alias,
                                                     std::string_view tableName,
                                                     TnxAbstractCursor* cursor) {
  // Takes over the cursor. If it is nil or not a server cursor it is released here before the
  // exception, so callers need no cleanup. The new proxy belongs to the caller.
  auto* serverCursor = cursor ? cursor->AsServerBaseCursor() : nullptr;
  if (!serverCursor) {
    nxFreeServerObject(cursor);
    throw EnxSqlDatabaseProxyException::CreateByCode(DBIERR_INVALIDHNDL);
  }
  return new TnxSqlTableProxy(owner, alias, tableName, serverCursor, this);
}

// Answers nil for a table that does not exist even when raiseOnError is set; that flag governs
// only a failure to open a stored table that exists. Names starting as local temporary ones are
// tried as system tables first and then in the connection's registry, and the server is not asked
// about them.
TnxSqlTableProxy* TnxSqlDatabaseProxy::OpenTable(TnxSqlNode* owner, std::string_view databaseName,
                                                 std::string_view password, bool raiseOnError,
                                                 uint8_t openMode, std::string_view alias,
                                                 std::string_view tableName) {
  // A refusal noted by an earlier open is not this one's reason.
  nxSqlNoteOpenRefusal(0);
  // The call goes on with an empty database name, so the secondary proxy treats the table as its
  // own and the forwarding ends there.
  if (!databaseName.empty())
    return GetDatabaseProxy(databaseName)
        ->OpenTable(owner, {}, password, raiseOnError, openMode, alias, tableName);
  const std::string name(tableName);
  if (nxIsLocalTempTableName(name)) {
    if (TnxSqlTableProxy* table = OpenSystemTable(owner, name)) return table;
    TnxSqlTableProxy* table = OpenTemporaryTable(owner, name);
    if (table) table->SetAlias(alias);
    return table;
  }
  // The noted refusal is still 0 here, whereas a failed open below notes its code. That lets a
  // caller who gets nil tell a missing table from one that would not open.
  if (FServerDatabase.DoTableExists(name, password) != 0) return nullptr;
  // Mode 0 opens read-only and shared, 1 read-write and shared, 2 or more read-write and
  // exclusive.
  const uint8_t shareMode = openMode >= 2 ? nxsmExclusive : nxsmShared;
  const uint8_t serverOpenMode = openMode == 0 ? nxomReadOnly : nxomReadWrite;
  TnxAbstractCursor* cursor = nullptr;
  const TnxResult code = FServerDatabase.DoTableOpen(cursor, name, password, serverOpenMode,
                                                     shareMode, false,
                                                     int32_t(nxGetRemainingTimeout()));
  if (code != 0) {
    if (!raiseOnError) {
      nxSqlNoteOpenRefusal(code);
      return nullptr;
    }
    throw EnxSqlDatabaseProxyException::CreateByCodeMsg(
        code, "Unable to open cursor on table \"" + name + "\". Reason: " +
                  std::string(nxOriginMarker));
  }
  return NewTableProxy(owner, alias, name, cursor);
}

// Nil when the name is not a system one or no maker is installed; OpenTable then goes on to the
// temporary tables. The maker gets the name in upper case, as it stands in the list above.
TnxSqlTableProxy* TnxSqlDatabaseProxy::OpenSystemTable(TnxSqlNode* owner, std::string_view name) {
  if (!nxSqlIsSystemTableName(name)) return nullptr;
  TnxSqlSystemTableMaker maker = gSystemTableMaker.load();
  if (!maker) return nullptr;
  TnxSqlTableProxy* table = maker(owner, *this, AsciiUpper(name));
  if (table) table->SetVirtualTable(true);
  return table;
}

TnxSqlTableProxy* TnxSqlDatabaseProxy::OpenTemporaryTable(TnxSqlNode* owner,
                                                          std::string_view name) {
  // The registered cursor remains with the registry and the proxy works on a clone of it, so the
  // table outlives the proxies opened on it until it is dropped.
  TnxServerTableCursor* owning = TemporaryTableCursor(name);
  if (!owning) return nullptr;
  TnxAbstractCursor* clone = nullptr;
  TnxResult code = owning->DoClone(owning->OpenMode(), clone, false);
  // A failed clone gets one more attempt, and only the second failure raises.
  if (code != 0) code = owning->DoClone(owning->OpenMode(), clone, false);
  if (code != 0) throw Exception(Format("Can't open temporary table \"%s\"", std::string(name)));
  TnxSqlTableProxy* table = NewTableProxy(owner, {}, name, clone);
  table->SetTemporaryTable(true);
  return table;
}

// The lock covers the lookup only. The cursor still belongs to the registry, and the pointer is
// good until the table is dropped or the temporary tables are freed.
TnxServerTableCursor* TnxSqlDatabaseProxy::TemporaryTableCursor(std::string_view name) const {
  std::lock_guard lock(FRegistryLock);
  auto it = FTemporaryTables.find(name);
  return it == FTemporaryTables.end() ? nullptr : it->second;
}

bool TnxSqlDatabaseProxy::TableExists(std::string_view name, std::string_view password) {
  const std::string text(name);
  // Temporary and system names are decided here without the server. A system name counts as
  // existing without the maker being asked.
  if (nxIsLocalTempTableName(text))
    return nxSqlIsSystemTableName(text) || TemporaryTableCursor(text) != nullptr;
  return FServerDatabase.DoTableExists(text, password) == 0;
}

// Reports failure as a code and does not raise; DropTableOrRaise is the raising form. A temporary
// name that is not registered gives DBIERR_NOSUCHTABLE and does not fall through to the stored
// tables.
TnxResult TnxSqlDatabaseProxy::DropTable(std::string_view name) {
  const std::string text(name);
  if (nxIsLocalTempTableName(text)) {
    TnxServerTableCursor* cursor = nullptr;
    {
      std::lock_guard lock(FRegistryLock);
      auto it = FTemporaryTables.find(text);
      if (it == FTemporaryTables.end()) return DBIERR_NOSUCHTABLE;
      cursor = it->second;
      // Unregistered before it is freed, so no other lookup can hand out the dying cursor. The
      // lock ends with this block because TableProxiesClosing needs it.
      FTemporaryTables.erase(it);
    }
    TableProxiesClosing(cursor);
    nxFreeServerObject(cursor);
    return 0;
  }
  return FServerDatabase.DoTableDelete(text, "");
}

void TnxSqlDatabaseProxy::DropTableOrRaise(std::string_view name) {
  if (const TnxResult code = DropTable(name))
    throw EnxSqlDatabaseProxyException::CreateByCode(code);
}

// Owns the cursor from the moment of the call: it ends up in the registry, or is freed before the
// exception goes on.
void TnxSqlDatabaseProxy::RegisterTemporaryTable(std::string_view name,
                                                 TnxServerTableCursor* cursor) {
  try {
    // An existing table of that name has to go first. The map's emplace keeps an old entry and
    // ignores the new value, which would leave the new cursor without an owner.
    if (TemporaryTableCursor(name)) DropTableOrRaise(name);
    std::lock_guard lock(FRegistryLock);
    FTemporaryTables.emplace(std::string(name), cursor);
  } catch (...) {
    nxFreeServerObject(cursor);
    throw;
  }
}

void TnxSqlDatabaseProxy::ForgetTemporaryTableCursor(const void* cursor) noexcept {
  std::lock_guard lock(FRegistryLock);
  ForgetTemporaryTableCursorLocked(cursor);
}

// The caller must hold FRegistryLock. Only the entry is removed, the cursor is not freed, and
// since just the address is compared it need not be alive any more.
void TnxSqlDatabaseProxy::ForgetTemporaryTableCursorLocked(const void* cursor) noexcept {
  for (auto it = FTemporaryTables.begin(); it != FTemporaryTables.end(); ++it)
    if (it->second == cursor) {
      FTemporaryTables.erase(it);
      return;
    }
}

// Returns a copy, so callers can open or drop tables while they walk the names without holding the
// lock or losing their place in the map.
std::vector<std::string> TnxSqlDatabaseProxy::TemporaryTableNames() const {
  std::lock_guard lock(FRegistryLock);
  std::vector<std::string> names;
  for (const auto& [name, cursor] : FTemporaryTables) names.push_back(name);
  return names;
}

void TnxSqlDatabaseProxy::TableProxyCreated(TnxSqlTableProxy& table) {
  std::lock_guard lock(FRegistryLock);
  // The proxy remembers its index in the list, which lets Unlist remove it without a search.
  // Whoever moves an entry must update its slot as well.
  FTableProxies.push_back(&table);
  table.SetDatabaseProxySlot(FTableProxies.size() - 1);
}

void TnxSqlDatabaseProxy::TableProxyDestroyed(TnxSqlTableProxy& table,
                                              const void* cursor) noexcept {
  std::lock_guard lock(FRegistryLock);
  // Closed (or its cursor closed) first, the proxy is listed no more.
  if (table.DatabaseClosed()) return;
  if (!FClosing) ForgetTemporaryTableCursorLocked(cursor);
  Unlist(table);
}

// Fills the gap with the last entry and shortens the list. With slots 0 to 3, removing slot 1
// moves the proxy from 3 to 1 and tells it so; removing the last one just writes it onto itself.
// Needs FRegistryLock held and a proxy that is still listed.
void TnxSqlDatabaseProxy::Unlist(TnxSqlTableProxy& table) noexcept {
  const size_t slot = table.DatabaseProxySlot();
  TnxSqlTableProxy* const last = FTableProxies.back();
  FTableProxies[slot] = last;
  last->SetDatabaseProxySlot(slot);
  FTableProxies.pop_back();
}

// Detaches the proxies that sit on exactly this cursor, which must happen before it is freed.
// Proxies from OpenTemporaryTable hold clones, so they do not match.
void TnxSqlDatabaseProxy::TableProxiesClosing(const TnxServerTableCursor* cursor) noexcept {
  std::lock_guard lock(FRegistryLock);
  // Backwards: a proxy leaving moves only one already passed.
  for (size_t i = FTableProxies.size(); i-- > 0;) {
    TnxSqlTableProxy* const table = FTableProxies[i];
    if (table->GetCursor() != cursor) continue;
    // Taken off the list while its slot is still valid. When the proxy is destroyed later,
    // TableProxyDestroyed sees it as closed and leaves the list alone.
    Unlist(*table);
    table->DatabaseProxyClosing();
  }
}

// --------------------------------------------------------- other databases

TnxSqlDatabaseProxy* TnxSqlDatabaseProxy::GetDatabaseProxy(std::string_view databaseName) {
  // An empty name or the database's own alias means this proxy. Otherwise a secondary is looked up
  // and, when absent, opened and kept, so a returned pointer is good until the secondaries are
  // freed.
  if (databaseName.empty() || SameText(databaseName, FServerDatabase.AliasName())) return this;
  // Compared exactly, unlike the alias test above: another spelling of the same alias opens a
  // secondary of its own.
  for (const auto& secondary : FSecondaries)
    if (secondary->Name() == databaseName) return &secondary->Proxy();
  // An alias only: SQL text never names a folder by its path.
  TnxAbstractDatabase* opened = nullptr;
  // Opened in the same session with this database's transaction context, modes and timeout, so
  // work on the other database takes part in the same transaction context.
  const TnxResult code = ServerSession().DatabaseOpen(
      opened, "Name", databaseName, FServerDatabase.TransContext(), FServerDatabase.OpenMode(),
      FServerDatabase.ShareMode(), FServerDatabase.Timeout());
  if (code != 0) throw EnxSqlDatabaseProxyException::CreateByCode(code);
  auto* database = dynamic_cast<TnxServerDatabase*>(opened);
  if (!database) {
    nxFreeServerObject(opened);
    throw EnxSqlDatabaseProxyException::CreateByCode(DBIERR_INVALIDHNDL);
  }
  std::unique_ptr<TnxSqlDatabaseProxy> proxy;
  try {
    proxy = std::make_unique<TnxSqlDatabaseProxy>(*database, FLocaleId, FDictionaryMode, true);
  } catch (...) {
    // When the constructor throws, the proxy's destructor does not run, so the ownership flag has
    // no effect yet and the database must be freed here.
    nxFreeServerObject(database);
    throw;
  }
  TnxSqlDatabaseProxy* result = proxy.get();
  // The proxy owns the database by now. Should this line throw, the proxy's destructor closes and
  // frees it.
  FSecondaries.push_back(
      std::make_unique<TnxSqlSecondaryDatabase>(std::move(proxy), std::string(databaseName)));
  return result;
}

// ------------------------------------------------------------ dependencies

template <class TTest>
bool TnxSqlDatabaseProxy::FindReferencingTable(std::string_view tableName,
                                               std::string& referencingTable,
                                               TTest&& references) {
  // Names are gathered before any table is opened. Each table is then opened read-only and closed
  // again before the next, and the search stops at the first match.
  TStringList names;
  // No stored table names a table of one connection.
  if (!nxIsLocalTempTableName(tableName))
    if (const TnxResult code = FServerDatabase.DoGetTableNames(names))
      throw EnxSqlDatabaseProxyException::CreateByCode(code);
  // The connection's own "#" tables may hold foreign keys too.
  for (const std::string& name : TemporaryTableNames()) names.Add(name);
  for (int32_t i = 0; i < names.Count(); ++i) {
    const std::string& name = names[i];
    // The table itself is skipped, so a foreign key that points back into its own table does not
    // count as a reference from outside. Names containing "$SQL$" are passed over as well.
    if (name.find("$SQL$") != std::string::npos || SameText(name, tableName)) continue;
    // Nil only when the table went meanwhile.
    std::unique_ptr<TnxSqlTableProxy> table(OpenTable(nullptr, {}, {}, true, 0, {}, name));
    if (table && references(*table)) {
      referencingTable = name;
      return true;
    }
  }
  return false;
}

bool TnxSqlDatabaseProxy::FindTableReferencingTable(std::string_view tableName,
                                                    std::string& referencingTable) {
  const TnxSqlReferenceTests* tests = gReferenceTests.load();
  // Without installed tests the answer is false, the same as when no table refers to this one.
  if (!tests) return false;
  return FindReferencingTable(tableName, referencingTable, [&](TnxSqlTableProxy& table) {
    return tests->ReferencesTable(table, tableName);
  });
}

bool TnxSqlDatabaseProxy::FindTableReferencingColumn(std::string_view tableName,
                                                     std::string_view columnName,
                                                     std::string& referencingTable) {
  const TnxSqlReferenceTests* tests = gReferenceTests.load();
  if (!tests) return false;
  return FindReferencingTable(tableName, referencingTable, [&](TnxSqlTableProxy& table) {
    return tests->ReferencesColumn(table, tableName, columnName);
  });
}

bool TnxSqlDatabaseProxy::FindTableLinkedToTable(std::string_view tableName,
                                                 std::string& linkedTable) {
  const TnxSqlReferenceTests* tests = gReferenceTests.load();
  // LinkedToTable may be left nil in the installed tests. The other two entries are called without
  // such a test, so they must be set.
  if (!tests || !tests->LinkedToTable) return false;
  return FindReferencingTable(tableName, linkedTable, [&](TnxSqlTableProxy& table) {
    return tests->LinkedToTable(table, tableName);
  });
}

// Opens read-write and exclusive, as changing a key's references requires. Errors are not raised
// inside OpenTable, so a missing table and a refused one end in the same message here.
std::unique_ptr<TnxSqlTableProxy> TnxSqlDatabaseProxy::OpenKeyTable(const std::string& name) {
  std::unique_ptr<TnxSqlTableProxy> table(OpenTable(nullptr, "", "", false, 2, "", name));
  if (!table) throw Exception(Format("Table \"%s\" could not be opened", name));
  return table;
}

void TnxSqlDatabaseProxy::AddForeignKeyReference(const std::string& masterTable,
                                                 const std::string& detailTable,
                                                 TnxSqlTableProxy* detail, int32_t updateRule,
                                                 int32_t deleteRule, bool columnsGiven,
                                                 std::span<const std::string> columns,
                                                 const std::string& detailIndex) {
  std::unique_ptr<TnxSqlTableProxy> opened;
  TnxSqlTableProxy* master = detail;
  // For a key from a table to itself the detail proxy already at hand serves as the master too,
  // because a second, exclusive open of the same table would compete with it. Without a detail
  // proxy the master is opened even when both names agree.
  if (!detail || !SameText(masterTable, detailTable)) {
    opened = OpenKeyTable(masterTable);
    master = opened.get();
  }
  master->AddMasterReference(detailTable, detailIndex, updateRule, deleteRule, columnsGiven,
                             columns);
}

// Made for cleanup paths that must not throw: a missing master, a refused open and any exception
// all come out as false.
bool TnxSqlDatabaseProxy::RemoveForeignKeyReference(const std::string& masterTable,
                                                    const std::string& detailTable,
                                                    const std::string& detailIndex) noexcept {
  try {
    std::unique_ptr<TnxSqlTableProxy> master(OpenTable(nullptr, "", "", false, 2, "", masterTable));
    if (!master) return false;
    const TnxSqlTableProxy::TReferenceMatch match{detailTable, detailIndex, ""};
    return master->DropForeignKeys({&match, 1}, "");
  } catch (...) {
    return false;
  }
}

// ------------------------------------------------------------ transactions

TnxResult TnxSqlDatabaseProxy::StartTransaction(std::span<TnxSqlTableProxy* const> tables,
                                                bool implicit, bool noRaise) {
  // Raises without a transaction context even when noRaise is set; that flag covers only the code
  // of the start itself.
  TnxServerTransContext& context = TransContext();
  TnxResult code;
  // With tables given, the transaction is started over their cursors, and implicit plays no part.
  // It is passed on only when no tables are given.
  if (!tables.empty()) {
    std::vector<TnxAbstractCursor*> cursors;
    cursors.reserve(tables.size());
    for (TnxSqlTableProxy* table : tables) cursors.push_back(table->GetCursor());
    code = context.DoTransactionStartWith(false, false, cursors);
  } else {
    code = context.DoTransactionStart(false, true, implicit, false);
  }
  if (code != 0 && !noRaise) throw EnxSqlDatabaseProxyException::CreateByCode(code);
  return code;
}

// Hands a failed start back as a code, for callers that can go on without it. A missing
// transaction context still raises.
TnxResult TnxSqlDatabaseProxy::TryStartTransaction(bool snapshot, bool freezeNesting) {
  return TransContext().DoTransactionStart(false, snapshot, false, freezeNesting);
}

void TnxSqlDatabaseProxy::CommitTransaction() {
  if (const TnxResult code = TransContext().DoCommit())
    throw EnxSqlDatabaseProxyException::CreateByCode(code);
}

void TnxSqlDatabaseProxy::RollbackTransaction() {
  TnxServerTransContext& context = TransContext();
  // Rolling back with no transaction active is no error, so cleanup code can call this without
  // checking. CommitTransaction has no such test and lets DoCommit decide.
  if (!context.Transaction()) return;
  if (const TnxResult code = context.DoRollback())
    throw EnxSqlDatabaseProxyException::CreateByCode(code);
}

// ----------------------------------------------------------------- session

void TnxSqlDatabaseProxy::AddPasswords(std::span<const std::string> passwords) {
  // Passwords are put on the session, so the secondary databases, which are opened in the same
  // session, share them.
  for (const std::string& password : passwords) ServerSession().DoPasswordAdd(password);
}

void TnxSqlDatabaseProxy::RemovePasswords(std::span<const std::string> passwords) {
  for (const std::string& password : passwords) ServerSession().DoPasswordRemove(password);
}

void TnxSqlDatabaseProxy::RemoveAllPasswords() { ServerSession().DoPasswordRemoveAll(); }

std::string TnxSqlDatabaseProxy::GetUserName() const { return ServerSession().UserName(); }

bool TnxSqlDatabaseProxy::GetOption(std::string_view name, std::string& value) const {
  value.clear();
  // The worker: statements run inside the session's lock already.
  if (ServerSession().DoGetOption(name, value) == 0) return true;
  // Cleared again because the worker may have written to it before it failed; false comes with an
  // empty value.
  value.clear();
  return false;
}

void TnxSqlDatabaseProxy::GetLastAutoIncValue(Variant& value) const {
  // 0 stands for no value. The proxy's own number wins, then the database's: with 0 here and 42
  // there the result is 42, and with 0 in both it is null.
  const int32_t last = FLastAutoIncValue != 0 ? FLastAutoIncValue
                                              : FServerDatabase.LastAutoIncValue();
  value = last != 0 ? Variant(last) : Variant::Null();
}

void TnxSqlDatabaseProxy::SetLastAutoIncValue(int32_t value) {
  // Setting 0 clears the proxy's own number, which sends GetLastAutoIncValue back to the
  // database's.
  FLastAutoIncValue = value;
  FServerDatabase.SetLastAutoIncValue(value);
}

// -------------------------------------------------------- dictionary cache

void TnxSqlDatabaseProxy::BeginDictionaryCache() {
  // Uses may nest, and the outermost one makes the cache: after Begin, Begin, End it is still
  // there, and the second End frees it. The count goes up after the cache is made, so a failed
  // creation leaves it at 0.
  if (FDictionaryCacheUseCount == 0)
    FDictionaryCache = std::make_unique<TnxSqlDictionaryCache>(FServerDatabase);
  ++FDictionaryCacheUseCount;
}

// Nil has two meanings: no cache is in use, or the dictionary could not be read.
TnxDataDictionary* TnxSqlDatabaseProxy::GetCachedDictionary(const std::string& tableName) {
  return FDictionaryCache ? FDictionaryCache->Get(tableName) : nullptr;
}

void TnxSqlDatabaseProxy::EndDictionaryCache() {
  // Close sets the count to 0, so an End that arrives after it must not take the count below zero.
  if (FDictionaryCacheUseCount <= 0) return;
  if (--FDictionaryCacheUseCount == 0) FDictionaryCache.reset();
}

// ---------------------------------------------------------------- extender

TnxSqlDatabaseProxyExtender::TnxSqlDatabaseProxyExtender(TnxEngineExtenderOwner* owner,
                                                         TnxExtendableServerObject* extended,
                                                         uint32_t localeId,
                                                         TnxSqlPSMDictionaryMode mode)
    : TnxBaseEngineExtender(owner, extended),
      FProxy(std::make_unique<TnxSqlDatabaseProxy>(
          dynamic_cast<TnxServerDatabase&>(*extended), localeId, mode)) {}

TnxSqlDatabaseProxyExtender::~TnxSqlDatabaseProxyExtender() = default;

TnxResult TnxSqlDatabaseProxyExtender::Notify(uint8_t action, bool before, TnxExtenderArgs) {
  // Acts on the notice given before destruction, while the database can still be used to close
  // tables. The proxy object itself lives on until the extender is destroyed.
  if (action == nxeaDestroying && before) FProxy->Close();
  return 0;
}

TnxSqlDatabaseProxy& nxGetSqlDatabaseProxy(TnxServerDatabase& database, uint32_t localeId,
                                           TnxSqlPSMDictionaryMode mode) {
  // The locale and the mode count only for the call that creates the proxy; later callers get the
  // existing one whatever they pass.
  if (auto* extender = database.FindExtender<TnxSqlDatabaseProxyExtender>())
    return extender->Proxy();
  return TnxBaseEngineExtender::Create<TnxSqlDatabaseProxyExtender>(nullptr, &database, localeId,
                                                                   mode)
      ->Proxy();
}

// Takes the cursor over: it goes to the proxy's result pool, or is freed when its database has no
// proxy. An exception during the lookup is treated as having none, since nothing may leave this
// function.
void nxSqlPoolResult(std::string key, TnxServerTableCursor* cursor) noexcept {
  if (!cursor) return;
  TnxSqlDatabaseProxyExtender* extender = nullptr;
  try {
    extender = cursor->ServerDatabase().FindExtender<TnxSqlDatabaseProxyExtender>();
  } catch (...) {
  }
  if (extender)
    extender->Proxy().PoolResult(std::move(key), cursor);
  else
    nxFreeServerObject(cursor);
}

// ------------------------------------------------------------------- names

std::span<const std::string_view> nxSqlSystemTableNames() noexcept { return kSystemTableNames; }

bool nxSqlIsSystemTableName(std::string_view name) {
  // The cheap test on the form of the name turns ordinary tables away before a copy is made and
  // the list is searched.
  if (!nxIsLocalTempTableName(std::string(name))) return false;
  const std::string upper = AsciiUpper(name);
  return std::find(std::begin(kSystemTableNames), std::end(kSystemTableNames), upper) !=
         std::end(kSystemTableNames);
}

// Relates a name of the form "orders:items" to "orders", in either order. Two names without a
// colon give false even when they are equal, and so do two names that both have one, because the
// part before the first colon is compared with the whole other name.
bool nxSqlIsRelatedTableName(std::string_view a, std::string_view b) {
  if (const size_t colon = a.find(':'); colon != std::string_view::npos)
    return SameText(a.substr(0, colon), b);
  if (const size_t colon = b.find(':'); colon != std::string_view::npos)
    return SameText(a, b.substr(0, colon));
  return false;
}

// ------------------------------------------------------- stored conditions

namespace {

// Positions come from the token list, so for a condition they count within the wrapped text,
// prefix included.
[[noreturn]] void RaiseSyntaxErrorAt(const TTokenList& list, int32_t token) {
  throw Exception(Format("Syntax error at line %d pos %d", int64_t(list.GetTokenLine(token)),
                         int64_t(list.GetTokenColumn(token))));
}

}  // namespace

// Parses a bare condition by placing it in a complete statement, since the grammar works on
// scripts. The nodes point into the tokens, so the caller must keep tokenList for as long as the
// returned tree. When an exception is raised, tokenList is left as it was.
std::unique_ptr<TnxSqlNode> nxSqlParseCondition(std::u16string_view text,
                                                std::unique_ptr<TTokenList>& tokenList) {
  std::u16string wrapped(nxSqlConditionPrefix.begin(), nxSqlConditionPrefix.end());
  wrapped.append(text);
  wrapped.push_back(u';');
  std::unique_ptr<TTokenList> list;
  TnxSQLTokenizer tokenizer;
  if (!tokenizer.Tokenize(wrapped.data(), wrapped.size(), list, false))
    throw Exception(list ? nxSqlInvalidTokenText(*list)
                         : std::string("Invalid token: error at line 1 pos 1"));
  // The condition's own tokens may not end the wrapper's statement: the
  // only ";" is the one put after it.
  const int32_t count = list->Count();
  // The last two tokens are left out, the added ";" and the one after it. With 10 tokens, 0 to 7
  // are checked; a text such as "a = 1; b = 2" is refused at its own semicolon.
  for (int32_t i = 0; i + 2 < count; ++i)
    if (list->GetTokenKind(i) == tkSemicolon) RaiseSyntaxErrorAt(*list, i);
  TnxSqlConditionGrammarMaker maker = gConditionGrammarMaker.load();
  if (!maker) throw EnxSqlProxyException::CreateByCode(DBIERR_NOTSUPPORTED);
  std::unique_ptr<TnxSqlConditionGrammar> grammar = maker();
  if (!grammar->Recognize(*list)) throw Exception(grammar->SyntaxErrorText());
  std::unique_ptr<TnxSqlNode> script = grammar->BuildScript();
  // A text can fit the grammar and still be more than one condition, for instance by adding a
  // further clause to the wrapper's statement. The error is then placed at the closing ";".
  if (!script || !grammar->SingleCondition(*script)) RaiseSyntaxErrorAt(*list, count - 2);
  // Handed over only after every check has passed. On an earlier exception script is freed before
  // list, being declared later, so the nodes go before their tokens.
  tokenList = std::move(list);
  return script;
}

}  // namespace nx
