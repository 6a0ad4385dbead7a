// Function-name resolution: resolvers that know functions by name and hubs
// that ask their members in order. The process-wide hub holds the built-in
// functions; every database proxy's hub asks the process-wide hub first
// and then the resolvers the database adds (its stored routines).
//
// Hub-member links are raw pointers, both ends kept: whichever side goes
// first unlinks itself, so a hub that outlives its members (or a member
// that outlives its hubs) holds nothing dangling.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "nxsqlAbstractFunc.h"

namespace nx {

class TnxBaseResolverHub;
class TnxSqlRootNode;
class TnxBaseSqlFunction;
class TnxBaseSqlFunctionResolver;

using TnxSqlEnumFunctionsCallback = void (*)(void* userData, TnxBaseSqlFunction& function);
using TnxSqlEnumResolversCallback = void (*)(void* userData,
                                             TnxBaseSqlFunctionResolver& resolver);

class TnxBaseSqlFunctionResolver : public TnxSqlFunctionHub {
public:
  TnxBaseSqlFunctionResolver() = default;
  // Leaves every hub it belongs to.
  ~TnxBaseSqlFunctionResolver() override;
  TnxBaseSqlFunctionResolver(const TnxBaseSqlFunctionResolver&) = delete;
  TnxBaseSqlFunctionResolver& operator=(const TnxBaseSqlFunctionResolver&) = delete;

  // Joins (true) or leaves (false) the process-wide hub when the value
  // changes.
  virtual void SetServerWide(bool value);
  // The function of that name with a hold for the caller, or nil; Resolver
  // receives what answered (nil with nil).
  virtual TnxSqlRoutineObject* FindFunction(std::u16string_view name,
                                            const TnxBaseSqlFunctionResolver*& resolver) const;
  // The stored procedure, else the stored function, of the name in the
  // database, read under the routine dictionary's lock; nil for an unknown
  // name when MayBeMissing, else "A stored procedure with the name %s does
  // not exist". The caller owns the node.
  virtual std::unique_ptr<TnxSqlRootNode> LoadRoutine(TnxSqlDatabaseProxy& proxy,
                                                      std::u16string_view name,
                                                      bool mayBeMissing) const;
  // Told after a database proxy was made for the hub it belongs to.
  virtual void AttachDatabase(TnxSqlDatabaseProxy*) {}
  virtual void EnumFunctions(TnxSqlEnumFunctionsCallback, void*) const {}

  TnxSqlRoutineObject* FindFunction(std::u16string_view name) const final {
    const TnxBaseSqlFunctionResolver* resolver = nullptr;
    return FindFunction(name, resolver);
  }
  // The same for a name in 8-bit text of the default code page: made wide
  // for FindFunction unless a resolver reads it as it is.
  virtual TnxSqlRoutineObject* FindFunctionAnsi(std::string_view name,
                                                const TnxBaseSqlFunctionResolver*& resolver) const;
  TnxSqlRoutineObject* FindFunctionAnsi(std::string_view name) const final {
    const TnxBaseSqlFunctionResolver* resolver = nullptr;
    return FindFunctionAnsi(name, resolver);
  }

  bool ServerWide() const noexcept { return FServerWide; }
  // The database a per-database resolver serves (not owned).
  TnxSqlDatabaseProxy* DatabaseProxy() const noexcept { return FDatabaseProxy; }
  void SetDatabaseProxy(TnxSqlDatabaseProxy* proxy) noexcept { FDatabaseProxy = proxy; }
  // The hubs it is a member of now.
  std::vector<TnxBaseResolverHub*> Hubs() const;

private:
  friend class TnxBaseResolverHub;
  std::vector<TnxBaseResolverHub*> FHubs;  // under the link lock
  TnxSqlDatabaseProxy* FDatabaseProxy = nullptr;
  bool FServerWide = false;
};

class TnxBaseResolverHub : public TnxBaseSqlFunctionResolver {
public:
  static constexpr const char* ComponentName = "TnxBaseResolverHub";
  static constexpr const char* CategoryText = "Sql Engine";

  TnxBaseResolverHub() = default;
  // Removes every member without freeing it.
  ~TnxBaseResolverHub() override;

  using TnxBaseSqlFunctionResolver::FindFunction;
  using TnxBaseSqlFunctionResolver::FindFunctionAnsi;
  // The first member's answer, reported as the hub's own.
  TnxSqlRoutineObject* FindFunction(std::u16string_view name,
                                    const TnxBaseSqlFunctionResolver*& resolver) const override;
  // A plain name goes to the members as it is; another is made wide once.
  TnxSqlRoutineObject* FindFunctionAnsi(std::string_view name,
                                        const TnxBaseSqlFunctionResolver*& resolver) const override;
  // Marks the hub attached, then tells every member.
  void AttachDatabase(TnxSqlDatabaseProxy* proxy) override;
  void EnumFunctions(TnxSqlEnumFunctionsCallback callback, void* userData) const override;
  virtual void MarkAttached() { FAttached = true; }
  // Each member, descending into members that are hubs.
  virtual void EnumResolvers(TnxSqlEnumResolversCallback callback, void* userData) const;

  // Appended unless already a member.
  void AddResolver(TnxBaseSqlFunctionResolver* resolver);
  void RemoveResolver(TnxBaseSqlFunctionResolver* resolver);
  std::vector<TnxBaseSqlFunctionResolver*> Members() const;
  bool Attached() const noexcept { return FAttached; }

private:
  // The members as they are when taken, asked outside the mutex; the usual
  // few are copied without an allocation.
  class TMemberSnapshot {
  public:
    explicit TMemberSnapshot(const TnxBaseResolverHub& hub);
    TMemberSnapshot(const TMemberSnapshot&) = delete;
    TMemberSnapshot& operator=(const TMemberSnapshot&) = delete;
    TnxBaseSqlFunctionResolver* const* begin() const noexcept { return FItems; }
    TnxBaseSqlFunctionResolver* const* end() const noexcept { return FItems + FCount; }

  private:
    static constexpr size_t kInline = 8;
    TnxBaseSqlFunctionResolver* FInline[kInline];
    std::vector<TnxBaseSqlFunctionResolver*> FMore;
    TnxBaseSqlFunctionResolver* const* FItems = FInline;
    size_t FCount = 0;
  };
  friend class TnxBaseSqlFunctionResolver;
  mutable std::recursive_mutex FMembersLock;
  std::vector<TnxBaseSqlFunctionResolver*> FMembers;
  std::atomic<bool> FAttached{false};
};

// One registered function: its name, its prototype (owned), the resolver
// that registered it, whether it is enabled, and five descriptive texts
// (empty for built-in functions).
class TnxBaseSqlFunction {
public:
  using TTexts = std::array<std::u16string, 5>;
  TnxBaseSqlFunction(std::u16string name, std::unique_ptr<TnxSqlAbstractFunc> prototype,
                     const TnxBaseSqlFunctionResolver* resolver, TTexts texts);

  const std::u16string& Name() const noexcept { return FName; }
  TnxSqlAbstractFunc& Prototype() const noexcept { return *FPrototype; }
  const TnxBaseSqlFunctionResolver* Resolver() const noexcept { return FResolver; }
  const std::u16string& Text(size_t index) const { return FTexts.at(index); }
  bool Enabled() const noexcept { return FEnabled.load() != 0; }
  void SetEnabled(bool value) noexcept { FEnabled = value ? 1 : 0; }

private:
  std::u16string FName;
  std::unique_ptr<TnxSqlAbstractFunc> FPrototype;
  const TnxBaseSqlFunctionResolver* FResolver;
  std::atomic<uint8_t> FEnabled{0};
  TTexts FTexts;
};

class TnxBaseFunctionStorage : public TnxBaseSqlFunctionResolver {
public:
  virtual std::u16string DisplayName() const = 0;
};

// Functions by name, without regard to case.
class TnxMultiFunctionResolver : public TnxBaseFunctionStorage {
public:
  ~TnxMultiFunctionResolver() override;

  using TnxBaseSqlFunctionResolver::FindFunction;
  using TnxBaseSqlFunctionResolver::FindFunctionAnsi;
  // The prototype of an enabled function of that name.
  TnxSqlRoutineObject* FindFunction(std::u16string_view name,
                                    const TnxBaseSqlFunctionResolver*& resolver) const override;
  // A plain name is upper-cased straight into the key.
  TnxSqlRoutineObject* FindFunctionAnsi(std::string_view name,
                                        const TnxBaseSqlFunctionResolver*& resolver) const override;
  void EnumFunctions(TnxSqlEnumFunctionsCallback callback, void* userData) const override;

  // Nil (the prototype freed) when the name is registered already: the
  // first registration stays.
  virtual TnxBaseSqlFunction* AddFunction(std::u16string_view name,
                                          std::unique_ptr<TnxSqlAbstractFunc> prototype,
                                          TnxBaseSqlFunction::TTexts texts);
  // "Function %s does not exist" for a name not registered.
  virtual void DeleteFunction(TnxSqlDatabaseProxy* proxy, std::u16string_view name);
  virtual void EnableAll();
  virtual void DisableAll();
  // One line per function: name=1 when enabled, name=0 when not.
  virtual void SaveEnabledState(TStringList& strings) const;
  // Enabled exactly when the name's value is "1".
  virtual void LoadEnabledState(const TStringList& strings);

  int32_t FunctionCount() const;
  // Nil when not registered.
  TnxBaseSqlFunction* GetFunction(std::u16string_view name) const;

private:
  TnxSqlRoutineObject* FindUpper(const std::u16string& key,
                                 const TnxBaseSqlFunctionResolver*& resolver) const;

  mutable std::shared_mutex FLock;
  std::map<std::u16string, std::unique_ptr<TnxBaseSqlFunction>> FFunctions;  // upper-case keys
};

// The built-in functions: enabled as they are added.
class TnxInternalSqlFunctionResolver : public TnxMultiFunctionResolver {
public:
  static constexpr const char16_t* StorageText = u"InternalStorage";
  static constexpr const char16_t* DescriptionText = u"RozizAZ Core";

  std::u16string DisplayName() const override { return u"(Internal)"; }
  TnxBaseSqlFunction* AddFunction(std::u16string_view name,
                                  std::unique_ptr<TnxSqlAbstractFunc> prototype,
                                  TnxBaseSqlFunction::TTexts texts) override;
  void RegisterBuiltin(std::u16string_view name, std::unique_ptr<TnxSqlAbstractFunc> prototype);
  void UnregisterBuiltin(std::u16string_view name) { DeleteFunction(nullptr, name); }
};

// The one process-wide hub; its first member is the built-in functions.
class TnxServerWideResolverHub : public TnxBaseResolverHub {
public:
  static constexpr const char* Text = "ServerWideResolver";
  TnxServerWideResolverHub();
  ~TnxServerWideResolverHub() override;
  TnxInternalSqlFunctionResolver& Internal() const noexcept { return *FInternal; }

private:
  std::unique_ptr<TnxInternalSqlFunctionResolver> FInternal;
};

// A database's hub: the process-wide hub (when there is one) is its first
// member.
class TnxDatabaseResolverHub : public TnxBaseResolverHub {
public:
  TnxDatabaseResolverHub();
};

// The process-wide hub, nil before the SQL start-up step and after its
// undo.
TnxServerWideResolverHub* nxSqlServerWideResolverHub() noexcept;
// Creates the process-wide hub when there is none and installs it in the
// server-wide slot; the free empties the slot and frees the hub with every
// function registered in it.
TnxServerWideResolverHub& nxSqlCreateServerWideResolverHub();
void nxSqlFreeServerWideResolverHub() noexcept;

}  // namespace nx
