/*
 * Resolves function names through hubs that ask their members in order, with registries of named
 * functions as members that answer. A lookup copies a hub's member list under that hub's lock and
 * then asks the members one by one without it; a registry folds the name to upper case and looks
 * in its map under a shared lock. Links between hubs and members change under one process-wide
 * link lock, which is taken before a hub's member lock. The process-wide hub must exist before a
 * database hub is constructed, since the database hub takes it in only then.
 */
#include "nxsqlFunctionResolver.h"

#include <algorithm>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxsqlPSMRoutines.h"

namespace nx {

namespace {

// Guards every hub-member link on both ends. Walks take only the hubs'
// member locks, so a lookup never waits for this one.
std::mutex& LinkLock() {
  static std::mutex lock;
  return lock;
}

std::u16string UpperName(std::u16string_view name) {
  std::u16string upper(name);
  // Folds ASCII letters only, whatever the locale: "größe" becomes "GRößE", so names that differ
  // in the case of other letters stay different.
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = char16_t(c - (u'a' - u'A'));
  return upper;
}

std::unique_ptr<TnxServerWideResolverHub>& ServerWideOwner() {
  // The link lock is made first so that it outlives a hub still held at
  // program exit.
  LinkLock();
  static std::unique_ptr<TnxServerWideResolverHub> owner;
  return owner;
}

// Mirrors the owner's pointer so that it can be read without a lock; it owns nothing.
std::atomic<TnxServerWideResolverHub*> gServerWide{nullptr};

template <class T>
void EraseValue(std::vector<T*>& list, T* value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

// ------------------------------------------------------------- resolvers

TnxBaseSqlFunctionResolver::~TnxBaseSqlFunctionResolver() {
  // Holding the link lock keeps the listed hubs alive during the loop, because a hub's destructor
  // needs the same lock to take itself off this list.
  std::lock_guard link(LinkLock());
  for (TnxBaseResolverHub* hub : FHubs) {
    std::lock_guard members(hub->FMembersLock);
    EraseValue(hub->FMembers, this);
  }
  FHubs.clear();
}

void TnxBaseSqlFunctionResolver::SetServerWide(bool value) {
  if (value == FServerWide) return;
  FServerWide = value;
  // Without a process-wide hub only the flag is recorded.
  if (TnxServerWideResolverHub* hub = nxSqlServerWideResolverHub()) {
    if (value)
      hub->AddResolver(this);
    else
      hub->RemoveResolver(this);
  }
}

std::unique_ptr<TnxSqlRootNode> TnxBaseSqlFunctionResolver::LoadRoutine(
    TnxSqlDatabaseProxy& proxy, std::u16string_view name, bool mayBeMissing) const {
  return nxSqlLoadRoutine(proxy, WideToAnsi(name, 0), mayBeMissing);
}

TnxSqlRoutineObject* TnxBaseSqlFunctionResolver::FindFunction(
    std::u16string_view, const TnxBaseSqlFunctionResolver*& resolver) const {
  resolver = nullptr;
  return nullptr;
}

TnxSqlRoutineObject* TnxBaseSqlFunctionResolver::FindFunctionAnsi(
    std::string_view name, const TnxBaseSqlFunctionResolver*& resolver) const {
  return FindFunction(AnsiToWide(name), resolver);
}

std::vector<TnxBaseResolverHub*> TnxBaseSqlFunctionResolver::Hubs() const {
  std::lock_guard link(LinkLock());
  return FHubs;
}

// ------------------------------------------------------------------ hubs

TnxBaseResolverHub::~TnxBaseResolverHub() {
  // Both guards end with this body, before the base destructor takes the link lock again; the
  // mutex is not recursive, so holding it longer would deadlock.
  std::lock_guard link(LinkLock());
  std::lock_guard members(FMembersLock);
  // Changes the members' hub lists and not FMembers, so the walk stays valid.
  for (TnxBaseSqlFunctionResolver* member : FMembers) EraseValue(member->FHubs, this);
  FMembers.clear();
}

TnxSqlRoutineObject* TnxBaseResolverHub::FindFunction(
    std::u16string_view name, const TnxBaseSqlFunctionResolver*& resolver) const {
  // Asked outside the hub's mutex: a member may load a stored routine under
  // its dictionary's padlock, which is held while resolvers join hubs.
  for (TnxBaseSqlFunctionResolver* member : TMemberSnapshot(*this)) {
    const TnxBaseSqlFunctionResolver* found = nullptr;
    if (TnxSqlRoutineObject* object = member->FindFunction(name, found)) {
      // The member's own answer in found is dropped, so with nested hubs the outermost one is
      // reported: a built-in reached through a database hub names the database hub, not the
      // internal resolver.
      resolver = this;
      return object;
    }
  }
  resolver = nullptr;
  return nullptr;
}

TnxSqlRoutineObject* TnxBaseResolverHub::FindFunctionAnsi(
    std::string_view name, const TnxBaseSqlFunctionResolver*& resolver) const {
  if (!nxSqlPlainName(name)) return FindFunction(AnsiToWide(name), resolver);
  for (TnxBaseSqlFunctionResolver* member : TMemberSnapshot(*this)) {
    const TnxBaseSqlFunctionResolver* found = nullptr;
    if (TnxSqlRoutineObject* object = member->FindFunctionAnsi(name, found)) {
      resolver = this;
      return object;
    }
  }
  resolver = nullptr;
  return nullptr;
}

void TnxBaseResolverHub::AttachDatabase(TnxSqlDatabaseProxy* proxy) {
  MarkAttached();
  // The lock stays held while members are told. It is recursive, so a member may read this hub's
  // list from the same thread, but it must not add or remove members, which would alter the vector
  // being walked.
  std::lock_guard members(FMembersLock);
  for (TnxBaseSqlFunctionResolver* member : FMembers) member->AttachDatabase(proxy);
}

void TnxBaseResolverHub::EnumFunctions(TnxSqlEnumFunctionsCallback callback,
                                       void* userData) const {
  std::lock_guard members(FMembersLock);
  for (TnxBaseSqlFunctionResolver* member : FMembers) member->EnumFunctions(callback, userData);
}

void TnxBaseResolverHub::EnumResolvers(TnxSqlEnumResolversCallback callback,
                                       void* userData) const {
  std::lock_guard members(FMembersLock);
  for (TnxBaseSqlFunctionResolver* member : FMembers) {
    // A hub is reported before its own members, and a resolver reachable by two paths is reported
    // twice.
    callback(userData, *member);
    if (auto* hub = dynamic_cast<TnxBaseResolverHub*>(member))
      hub->EnumResolvers(callback, userData);
  }
}

void TnxBaseResolverHub::AddResolver(TnxBaseSqlFunctionResolver* resolver) {
  if (!resolver || resolver == this) return;
  std::lock_guard link(LinkLock());
  std::lock_guard members(FMembersLock);
  // Adding a member again keeps its old place, and with it the order in which lookups ask.
  if (std::find(FMembers.begin(), FMembers.end(), resolver) != FMembers.end()) return;
  FMembers.push_back(resolver);
  resolver->FHubs.push_back(this);
}

void TnxBaseResolverHub::RemoveResolver(TnxBaseSqlFunctionResolver* resolver) {
  std::lock_guard link(LinkLock());
  std::lock_guard members(FMembersLock);
  if (std::find(FMembers.begin(), FMembers.end(), resolver) == FMembers.end()) return;
  EraseValue(FMembers, resolver);
  EraseValue(resolver->FHubs, static_cast<TnxBaseResolverHub*>(this));
}

std::vector<TnxBaseSqlFunctionResolver*> TnxBaseResolverHub::Members() const {
  std::lock_guard members(FMembersLock);
  return FMembers;
}

// Up to eight pointers go into the inline array; a ninth moves the whole list to the vector and
// points FItems there. Only pointers are copied, so a member has to outlive the lookups that may
// ask it.
TnxBaseResolverHub::TMemberSnapshot::TMemberSnapshot(const TnxBaseResolverHub& hub) {
  std::lock_guard members(hub.FMembersLock);
  FCount = hub.FMembers.size();
  if (FCount <= kInline) {
    std::copy(hub.FMembers.begin(), hub.FMembers.end(), FInline);
  } else {
    FMore = hub.FMembers;
    FItems = FMore.data();
  }
}

// ------------------------------------------------------------- functions

TnxBaseSqlFunction::TnxBaseSqlFunction(std::u16string name,
                                       std::unique_ptr<TnxSqlAbstractFunc> prototype,
                                       const TnxBaseSqlFunctionResolver* resolver, TTexts texts)
    : FName(std::move(name)),
      FPrototype(std::move(prototype)),
      FResolver(resolver),
      FTexts(std::move(texts)) {
  // Reads the fields because the parameters were moved from above. The prototype must not be null.
  FPrototype->SetNameAndDescription(FName, FTexts[0]);
}

TnxMultiFunctionResolver::~TnxMultiFunctionResolver() = default;

TnxSqlRoutineObject* TnxMultiFunctionResolver::FindFunction(
    std::u16string_view name, const TnxBaseSqlFunctionResolver*& resolver) const {
  return FindUpper(UpperName(name), resolver);
}

TnxSqlRoutineObject* TnxMultiFunctionResolver::FindFunctionAnsi(
    std::string_view name, const TnxBaseSqlFunctionResolver*& resolver) const {
  if (!nxSqlPlainName(name)) return FindFunction(AnsiToWide(name), resolver);
  std::u16string key(name.size(), u'\0');
  // Builds the same key as UpperName without a detour through a wide copy: "abs" gives u"ABS".
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    key[i] = char16_t(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
  }
  return FindUpper(key, resolver);
}

TnxSqlRoutineObject* TnxMultiFunctionResolver::FindUpper(
    const std::u16string& key, const TnxBaseSqlFunctionResolver*& resolver) const {
  std::shared_lock lock(FLock);
  auto it = FFunctions.find(key);
  // A disabled function counts as unknown, so a hub goes on to its next member, which may answer
  // for the same name.
  if (it == FFunctions.end() || !it->second->Enabled()) {
    resolver = nullptr;
    return nullptr;
  }
  resolver = this;
  return &it->second->Prototype();
}

void TnxMultiFunctionResolver::EnumFunctions(TnxSqlEnumFunctionsCallback callback,
                                             void* userData) const {
  // Held while the callback runs, so the callback must not add or delete functions here: both need
  // the lock exclusively. Functions come in the order of their upper-case keys.
  std::shared_lock lock(FLock);
  for (const auto& entry : FFunctions) callback(userData, *entry.second);
}

TnxBaseSqlFunction* TnxMultiFunctionResolver::AddFunction(
    std::u16string_view name, std::unique_ptr<TnxSqlAbstractFunc> prototype,
    TnxBaseSqlFunction::TTexts texts) {
  std::unique_lock lock(FLock);
  std::u16string key = UpperName(name);
  if (FFunctions.count(key)) return nullptr;
  // The function keeps the name as spelled while the key is folded, so "Foo" is stored under "FOO"
  // and a later "foo" is refused.
  auto function = std::make_unique<TnxBaseSqlFunction>(std::u16string(name), std::move(prototype),
                                                       this, std::move(texts));
  TnxBaseSqlFunction* added = function.get();
  FFunctions.emplace(std::move(key), std::move(function));
  return added;
}

void TnxMultiFunctionResolver::DeleteFunction(TnxSqlDatabaseProxy*, std::u16string_view name) {
  std::unique_lock lock(FLock);
  auto it = FFunctions.find(UpperName(name));
  if (it == FFunctions.end())
    throw Exception("Function " + WideToAnsi(name) + " does not exist");
  // Frees the function and its prototype, so pointers obtained from FindFunction or GetFunction
  // must no longer be used.
  FFunctions.erase(it);
}

void TnxMultiFunctionResolver::EnableAll() {
  // A shared lock is enough, since the enabled flags are atomic and the map itself does not
  // change.
  std::shared_lock lock(FLock);
  for (auto& entry : FFunctions) entry.second->SetEnabled(true);
}

void TnxMultiFunctionResolver::DisableAll() {
  std::shared_lock lock(FLock);
  for (auto& entry : FFunctions) entry.second->SetEnabled(false);
}

void TnxMultiFunctionResolver::SaveEnabledState(TStringList& strings) const {
  std::shared_lock lock(FLock);
  for (const auto& entry : FFunctions)
    strings.Add(WideToAnsi(entry.second->Name()) + (entry.second->Enabled() ? "=1" : "=0"));
}

void TnxMultiFunctionResolver::LoadEnabledState(const TStringList& strings) {
  std::shared_lock lock(FLock);
  // Overwrites the flag of every registered function, so one that was enabled is turned off unless
  // its value is "1".
  for (auto& entry : FFunctions)
    entry.second->SetEnabled(strings.Values(WideToAnsi(entry.second->Name())) == "1");
}

int32_t TnxMultiFunctionResolver::FunctionCount() const {
  std::shared_lock lock(FLock);
  return int32_t(FFunctions.size());
}

TnxBaseSqlFunction* TnxMultiFunctionResolver::GetFunction(std::u16string_view name) const {
  std::shared_lock lock(FLock);
  auto it = FFunctions.find(UpperName(name));
  // Returns disabled functions too, unlike FindFunction, so that they can be enabled again.
  return it == FFunctions.end() ? nullptr : it->second.get();
}

TnxBaseSqlFunction* TnxInternalSqlFunctionResolver::AddFunction(
    std::u16string_view name, std::unique_ptr<TnxSqlAbstractFunc> prototype,
    TnxBaseSqlFunction::TTexts texts) {
  // The qualified call runs the base version; a plain one would call this override again. The
  // entry starts disabled, so lookups miss it until the flag is set below.
  TnxBaseSqlFunction* added =
      TnxMultiFunctionResolver::AddFunction(name, std::move(prototype), std::move(texts));
  if (added) added->SetEnabled(true);
  return added;
}

void TnxInternalSqlFunctionResolver::RegisterBuiltin(
    std::u16string_view name, std::unique_ptr<TnxSqlAbstractFunc> prototype) {
  AddFunction(name, std::move(prototype), {});
}

// ------------------------------------------------------ the process hubs

TnxServerWideResolverHub::TnxServerWideResolverHub()
    : FInternal(std::make_unique<TnxInternalSqlFunctionResolver>()) {
  // Joined during construction, so built-ins are asked before any resolver added later.
  AddResolver(FInternal.get());
}

// The resolver's destructor unlinks it from this hub, which needs the base's member list still in
// place.
TnxServerWideResolverHub::~TnxServerWideResolverHub() { FInternal.reset(); }

TnxDatabaseResolverHub::TnxDatabaseResolverHub() {
  // Joining first lets the process-wide functions win over a database resolver's function of the
  // same name.
  if (TnxServerWideResolverHub* hub = nxSqlServerWideResolverHub()) AddResolver(hub);
}

TnxServerWideResolverHub* nxSqlServerWideResolverHub() noexcept { return gServerWide.load(); }

TnxServerWideResolverHub& nxSqlCreateServerWideResolverHub() {
  std::unique_ptr<TnxServerWideResolverHub>& owner = ServerWideOwner();
  if (!owner) {
    owner = std::make_unique<TnxServerWideResolverHub>();
    // Published only once the hub is fully built, with its internal resolver already a member.
    gServerWide = owner.get();
    nxSqlServerWideHub().Install(owner.get());
  }
  return *owner;
}

void nxSqlFreeServerWideResolverHub() noexcept {
  std::unique_ptr<TnxServerWideResolverHub>& owner = ServerWideOwner();
  if (!owner) return;
  // The slot and the shared pointer are cleared before the hub is destroyed, so neither hands out
  // a hub that is going away. Its destructor then takes it out of the database hubs that still
  // list it.
  nxSqlServerWideHub().Uninstall(owner.get());
  gServerWide = nullptr;
  owner.reset();
}

}  // namespace nx
