// The execution context that every statement, routine body, filter and
// check runs in: local variables, the stack of scopes that BREAK,
// CONTINUE and RETURN unwind, the host's field resolver and reader (filters
// and checks), the counts of the last statement, the statement time, the
// default locale of string literals, the message of the exception a TRY
// caught, and a few flags.
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "DateTime.h"
#include "Variant.h"
#include "nxllClasses.h"
#include "nxsdTypes.h"
#include "nxsqlVariantList.h"

namespace nx {

class TnxFieldsDescriptor;
class TnxLocaleDescriptor;
class TnxSqlCondFactor;
class TnxSqlParmDef;

// Kinds of scope.
using TnxSqlScopeKind = uint8_t;
inline constexpr TnxSqlScopeKind nxSqlScopeRoutine = 0;  // RETURN unwinds to it
inline constexpr TnxSqlScopeKind nxSqlScopeBlock = 1;    // a nested BEGIN .. END
inline constexpr TnxSqlScopeKind nxSqlScopeLoop = 2;     // one pass of a loop

class TnxSqlExecScope : public TnxObject {
public:
  explicit TnxSqlExecScope(TnxSqlScopeKind kind) noexcept : Kind(kind) {}
  // As made anew with Kind.
  void Reset(TnxSqlScopeKind kind) noexcept {
    Position = -1;
    StatementCount = -1;
    Kind = kind;
    Ended = false;
  }
  // Position + 1; true while it is below the statement count.
  bool Next() noexcept { return ++Position < StatementCount; }
  void End() noexcept {
    Position = StatementCount;
    Ended = true;
  }

  int32_t Position = -1;
  int32_t StatementCount = -1;
  TnxSqlScopeKind Kind;
  bool Ended = false;
};

// (user data, name, field type, locale, size, decimals) -> the host field's
// index, -1 when the name is not a host field.
using TnxSqlHostFieldResolver = int32_t (*)(void* userData, std::string_view name,
                                            TnxFieldType& fieldType,
                                            const TnxLocaleDescriptor*& locale, int32_t& size,
                                            int32_t& decimals);
// (user data, host field index, value).
using TnxSqlHostFieldReader = void (*)(void* userData, int32_t index, Variant& value);
// (user data) -> the host's current record, nil when there is none.
using TnxSqlHostRecordReader = const void* (*)(void* userData);

// Row states that CHECK evaluation sets.
inline constexpr uint8_t nxSqlRowStateInsert = 1;
inline constexpr uint8_t nxSqlRowStateUpdate = 2;

class TnxSqlContext : public TnxObject {
public:
  // The locale is not owned and outlives the context (nil: none).
  TnxSqlContext(const TnxLocaleDescriptor* defaultLocale, TDateTime statementTime) noexcept
      : FDefaultLocale(defaultLocale), FStatementTime(statementTime), FRun(NewRun()) {}
  // At the current time (see StampTime).
  explicit TnxSqlContext(const TnxLocaleDescriptor* defaultLocale)
      : FDefaultLocale(defaultLocale), FRun(NewRun()) {
    TimeFromNow();
  }
  ~TnxSqlContext() override;
  TnxSqlContext(const TnxSqlContext&) = delete;
  TnxSqlContext& operator=(const TnxSqlContext&) = delete;

  // The locale of string literals.
  const TnxLocaleDescriptor* DefaultLocale() const noexcept { return FDefaultLocale; }
  TDateTime StatementTime() const {
    if (FTimeUnread) [[unlikely]]
      ReadStatementTime();
    return FStatementTime;
  }
  // Statement time := now. The clock is read when the statement first asks
  // for its time (most statements of a loop never do, and a reading costs
  // as much as a short statement), at once while a clock set by
  // SetNowFunction answers Now.
  void StampTime() {
    TimeFromNow();
    FRun = NewRun();
    FRunFresh = false;
  }
  // The run's start has just set the time and a new run number, and no
  // statement has run since: the first one to stamp takes both as they
  // are (one clock reading for the run and its first statement).
  void MarkRunFresh() noexcept { FRunFresh = true; }
  // StampTime, or nothing while the run is fresh (see MarkRunFresh).
  void StampStatementTime() {
    if (FRunFresh) {
      FRunFresh = false;
      return;
    }
    StampTime();
  }
  // Tells statement runs apart (a new number per context and per
  // statement of a script): a query's cached result serves one run.
  uint64_t Run() const noexcept { return FRun; }
  // Tells variable lists apart (a new number per context and per layout of
  // its variables, never the same for two): while it stands, each variable
  // stays where it was found, through every run and every restart.
  uint64_t VariablesStamp() const noexcept { return FVariablesStamp; }

  // Set only while the types of routine arguments are worked out.
  bool NullLiteralAllowed() const noexcept { return FNullLiteralAllowed; }
  void SetNullLiteralAllowed(bool value) noexcept { FNullLiteralAllowed = value; }

  // --- variables

  using TDeclaration = std::pair<std::string, const TnxSqlParmDef*>;
  // One variable per declaration (not owned; they outlive the context),
  // each NULL, then each given its default in name order. Replaces the
  // variables declared before.
  void DeclareVariables(std::vector<TDeclaration> declarations);
  // The order DeclareVariables keeps its declarations in.
  static void SortDeclarations(std::vector<TDeclaration>& declarations);
  using TLayout = std::shared_ptr<const std::vector<TDeclaration>>;
  // The one layout of no variables, shared by every script without any.
  static const TLayout& NoVariables() {
    static const TLayout none = std::make_shared<const std::vector<TDeclaration>>();
    return none;
  }
  // As DeclareVariables, from declarations already sorted: a routine lays
  // its variables out once for every call.
  void DeclareSortedVariables(TLayout sorted);
  bool HasLayout(const TLayout& layout) const noexcept { return FNames == layout; }
  // As a new context of the locale and time with its variables declared
  // afresh in the layout it has: a routine keeps the context of a call
  // that ended for the next call that does not nest in one.
  void Restart(const TnxLocaleDescriptor* defaultLocale, TDateTime statementTime);
  // Restart at the current time (see StampTime).
  void RestartNow(const TnxLocaleDescriptor* defaultLocale);
  // The call is over: its values cleared and their bytes given back to the
  // statement's budget, the layout and the value list kept for Restart.
  void EndCall() noexcept;
  // No value charged to the budget and no message kept: a call that bound
  // only numbers leaves nothing EndCall would have to give back.
  bool HoldsNoBytes() const noexcept {
    return FVariableBytes == 0 && ExceptionMessage.empty() &&
           ExceptionMessage.capacity() <= std::string().capacity();
  }
  // Of a value a variable may be given: it holds characters or bytes.
  static bool MayHoldBytes(const Variant& value) noexcept {
    return value.IsString() || value.VarType() == varByteArray;
  }
  // Cleared, then the declared default: 1 the literal's value, 3 the day
  // of the statement time, 4 its time of day, 5 the statement time, 6 a new
  // GUID as text; any other kind NULL.
  void InitVariable(std::string_view name);
  // "Error in TnxSqlContext.GetValue - local variable %s not found".
  void GetVariable(std::string_view name, Variant& value) const;
  // Stored as given; "Error in TnxSqlContext.SetValue - local variable %s
  // not found".
  void SetVariable(std::string_view name, const Variant& value,
                   const TnxLocaleDescriptor* locale);
  // The value, or nil; Declaration receives the declaration (nil too).
  Variant* FindVariable(std::string_view name, const TnxSqlParmDef*& declaration) const;
  int32_t IndexOfVariable(std::string_view name) const noexcept;
  const TnxLocaleDescriptor* GetVariableLocale(std::string_view name) const;
  // SetVariable of the variable at Index (IndexOfVariable's answer).
  // Inline: a call binds each argument through it.
  void SetVariableAt(int32_t index, const Variant& value, const TnxLocaleDescriptor* locale) {
    // Neither the value nor the one it replaces holds bytes: nothing to
    // fit or to charge (an argument's number, a loop's counter).
    if (TVariantListEntry* entry = FValues->GetEntry(index);
        entry && !MayHoldBytes(value) && !MayHoldBytes(entry->Value)) {
      entry->Value = value;
      entry->Locale = locale;
      return;
    }
    StoreVariableAt(index, value, locale);
  }
  // SetVariableAt of a number without a locale: a Variant of Kind,
  // varInteger or varInt64 holding Integer, varDouble holding Real; NULL
  // for any other kind. Inline: a call binds each stored number argument
  // through it.
  void SetNumberAt(int32_t index, TVarType kind, int64_t integer, double real) {
    // Over a value without bytes: nothing to fit or to charge, and the new
    // value set in place.
    if (TVariantListEntry* entry = FValues->GetEntry(index);
        entry && !MayHoldBytes(entry->Value)) [[likely]] {
      if (kind == varInteger)
        entry->Value.SetInteger(int32_t(integer));
      else if (kind == varInt64)
        entry->Value.SetInt64(integer);
      else if (kind == varDouble)
        entry->Value.SetDouble(real);
      else
        entry->Value.SetNull();
      entry->Locale = nullptr;
      return;
    }
    StoreVariableAt(index, NumberVariant(kind, integer, real), nullptr);
  }
  int32_t VariableCount() const noexcept { return int32_t(FNames->size()); }
  // Where a node found its variable: the layout it searched (weak, so
  // that no other layout can take its place) and the index there.
  struct TVariableSlot {
    std::weak_ptr<const std::vector<TDeclaration>> Layout;
    int32_t Index = -1;
  };
  // The index the slot remembers when it was found in this context's
  // layout; -1 otherwise.
  int32_t SlotIndex(const TVariableSlot& slot) const noexcept {
    return slot.Layout.owner_before(FNames) || FNames.owner_before(slot.Layout) ? -1
                                                                                 : slot.Index;
  }
  // IndexOfVariable, remembered in the slot for this context's layout.
  int32_t BindSlot(std::string_view name, TVariableSlot& slot) const noexcept;
  // The variable at Index (an answer of IndexOfVariable).
  const TVariantListEntry& VariableEntry(int32_t index) const noexcept {
    return *FValues->GetEntry(index);
  }
  const TnxSqlParmDef* VariableDeclaration(int32_t index) const noexcept {
    return (*FNames)[size_t(index)].second;
  }

  // --- scopes

  void PushScope(std::unique_ptr<TnxSqlExecScope> scope);
  // A fresh scope of the kind, made from one popped before when there is
  // one: a loop pushes and pops a scope per pass (inline, as the pop).
  void PushScope(TnxSqlScopeKind kind) {
    if (FSpareScopes.empty() || FScopes.size() == FScopes.capacity()) {
      PushNewScope(kind);
      return;
    }
    FScopes.push_back(std::move(FSpareScopes.back()));
    FSpareScopes.pop_back();
    FScopes.back()->Reset(kind);
  }
  // Ends the innermost scope.
  void PopScope() noexcept {
    if (FScopes.empty()) return;
    if (FSpareScopes.size() == FSpareScopes.capacity()) {
      PopScopeToNewSpare();
      return;
    }
    FSpareScopes.push_back(std::move(FScopes.back()));
    FScopes.pop_back();
  }
  bool HasScope() const noexcept { return !FScopes.empty(); }
  int32_t ScopeDepth() const noexcept { return int32_t(FScopes.size()); }
  TnxSqlExecScope* InnermostScope() const noexcept {
    return FScopes.empty() ? nullptr : FScopes.back().get();
  }
  void SetScopeStatementCount(int32_t count) {
    if (FScopes.empty()) RaiseNoScope();
    FScopes.back()->StatementCount = count;
  }
  bool StepScope() {
    if (FScopes.empty()) RaiseNoScope();
    return FScopes.back()->Next();
  }
  int32_t GetScopePosition() const {
    if (FScopes.empty()) RaiseNoScope();
    return FScopes.back()->Position;
  }
  // The innermost scope was ended by BREAK or RETURN.
  bool IsScopeExiting() const noexcept { return !FScopes.empty() && FScopes.back()->Ended; }
  // "BREAK may not appear outside loops".
  void Break();
  // "CONTINUE may not appear outside loops".
  void Continue();
  // "RETURN may not appear outside loops" without a routine scope.
  void ReturnFromRoutine();

  // --- host fields (filters and checks)

  void SetHostFieldResolver(TnxSqlHostFieldResolver resolver, void* userData) noexcept {
    FHostResolver = resolver;
    FHostResolverData = userData;
  }
  void SetHostFieldReader(TnxSqlHostFieldReader reader, void* userData) noexcept {
    FHostReader = reader;
    FHostReaderData = userData;
  }
  bool HasHostFieldResolver() const noexcept { return FHostResolver != nullptr; }
  // -1 without a resolver or for a name that is no host field.
  int32_t ResolveHostField(std::string_view name, TnxFieldType& fieldType,
                           const TnxLocaleDescriptor*& locale, int32_t& size,
                           int32_t& decimals) const;
  // NULL without a reader.
  void ReadHostField(int32_t index, Variant& value) const;
  // A host whose field reader reads every field but a BLOB as Fields
  // reads it from the record Reader answers: host fields may then be read
  // where they are stored, at the indexes the resolver gave.
  void SetHostRecord(TnxFieldsDescriptor* fields, TnxSqlHostRecordReader reader,
                     void* userData) noexcept {
    FHostFields = fields;
    FHostRecordReader = reader;
    FHostRecordData = userData;
  }
  // Nil unless the host gave its record's layout.
  TnxFieldsDescriptor* HostRecordFields() const noexcept { return FHostFields; }
  TnxSqlHostRecordReader HostRecordReader() const noexcept { return FHostRecordReader; }
  void* HostRecordData() const noexcept { return FHostRecordData; }

  // --- counts, states and messages

  int32_t RowsAffected = 0;
  int32_t RowsRead = 0;
  // Rows the sub-queries and derived tables of the running query read;
  // the query adds them to its own count.
  int32_t SubqueryRowsRead = 0;
  // 1 insert, 2 update; set by CHECK evaluation.
  uint8_t RowState = 0;
  // The context of a filter statement (one evaluation per record).
  bool IsFilterContext = false;
  // The message of the exception a TRY caught; ERROR_MESSAGE reads it.
  std::string ExceptionMessage;
  // The factors every record of the table scan in progress must pass
  // before it counts (a key-range level's own filters; nil: none). Not
  // owned; each level installs its own and gives the outer one back.
  const std::vector<std::unique_ptr<TnxSqlCondFactor>>* PreFilterFactors = nullptr;
  // The CATCH phrases being run; ERROR_MESSAGE is refused outside one.
  int32_t CatchDepth = 0;

private:
  // Walks from the innermost scope outwards; ends each scope until Stop
  // answers true for one. False when no scope stopped the walk.
  template <class TStop>
  bool Unwind(TStop&& stop);
  // PushScope and PopScope where a list has to grow.
  void PushNewScope(TnxSqlScopeKind kind);
  void PopScopeToNewSpare() noexcept;
  // "No scope to run statements in".
  [[noreturn]] static void RaiseNoScope();
  // InitVariable of the variable at Index.
  void InitEntry(int32_t index);
  // SetNumberAt's value.
  static Variant NumberVariant(TVarType kind, int64_t integer, double real) noexcept {
    return kind == varInteger ? Variant(int32_t(integer))
           : kind == varInt64 ? Variant(integer)
           : kind == varDouble ? Variant(real)
                               : Variant::Null();
  }
  // SetVariableAt of a value that is fitted to the declaration and charged.
  void StoreVariableAt(int32_t index, const Variant& value, const TnxLocaleDescriptor* locale);
  // The variables' values count against the statement's memory budget.
  void ChargeVariable(int64_t before, int64_t after);

  void TimeFromNow() {
    if (NowReplaced())
      FStatementTime = Now();
    else
      FTimeUnread = true;
  }
  void ReadStatementTime() const;
  void RestartAt(const TnxLocaleDescriptor* defaultLocale);

  const TnxLocaleDescriptor* FDefaultLocale;
  // Read from the clock on the first ask while FTimeUnread is set.
  mutable TDateTime FStatementTime = 0;
  mutable bool FTimeUnread = false;
  uint64_t FRun;
  bool FRunFresh = false;
  uint64_t FVariablesStamp = NewRun();
  // Numbers are unique in the process, never 0; a thread takes them from
  // a block of its own, so that a routine's call (one run each) needs no
  // shared counter.
  static uint64_t NewRun() noexcept {
    constexpr uint64_t block = 4096;
    static std::atomic<uint64_t> taken{0};
    constinit thread_local uint64_t next = 0, end = 0;
    if (next == end) [[unlikely]] {
      next = taken.fetch_add(block, std::memory_order_relaxed) + 1;
      end = next + block;
    }
    return next++;
  }
  bool FNullLiteralAllowed = false;
  void LayOutVariables();
  TLayout FNames = NoVariables();  // sorted ignoring case
  std::unique_ptr<TnxVariantList> FValues;
  // The variables that declare a default other than NULL, in name order:
  // the only ones a restart after EndCall has to set.
  std::vector<int32_t> FDefaulted;
  int64_t FVariableBytes = 0;
  std::vector<std::unique_ptr<TnxSqlExecScope>> FScopes;
  std::vector<std::unique_ptr<TnxSqlExecScope>> FSpareScopes;
  TnxSqlHostFieldResolver FHostResolver = nullptr;
  void* FHostResolverData = nullptr;
  TnxSqlHostFieldReader FHostReader = nullptr;
  void* FHostReaderData = nullptr;
  TnxFieldsDescriptor* FHostFields = nullptr;
  TnxSqlHostRecordReader FHostRecordReader = nullptr;
  void* FHostRecordData = nullptr;
};

// A scope of the kind pushed while the guard lives, popped on every path.
class TnxSqlScopeGuard {
public:
  TnxSqlScopeGuard(TnxSqlContext& context, TnxSqlScopeKind kind) : FContext(context) {
    context.PushScope(kind);
  }
  ~TnxSqlScopeGuard() { FContext.PopScope(); }
  TnxSqlScopeGuard(const TnxSqlScopeGuard&) = delete;
  TnxSqlScopeGuard& operator=(const TnxSqlScopeGuard&) = delete;

private:
  TnxSqlContext& FContext;
};

// NULL literals allowed as operands while the guard lives (the types of
// routine and function arguments are asked so); nil context: nothing.
class TnxSqlNullLiteralGuard {
public:
  explicit TnxSqlNullLiteralGuard(TnxSqlContext* context) noexcept
      : FContext(context), FOld(context && context->NullLiteralAllowed()) {
    if (context) context->SetNullLiteralAllowed(true);
  }
  ~TnxSqlNullLiteralGuard() {
    if (FContext) FContext->SetNullLiteralAllowed(FOld);
  }
  TnxSqlNullLiteralGuard(const TnxSqlNullLiteralGuard&) = delete;
  TnxSqlNullLiteralGuard& operator=(const TnxSqlNullLiteralGuard&) = delete;

private:
  TnxSqlContext* FContext;
  bool FOld;
};

}  // namespace nx
