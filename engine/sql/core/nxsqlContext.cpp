/*
 * Keeps the local variables of a running statement or routine and the stack of scopes that steers
 * its control flow. A sorted, shared list of declarations and a list of values run in parallel, so
 * the index a name is found at in the first addresses its value in the second. Values with
 * characters or bytes are charged to the statement's memory budget before they are stored, and the
 * running total is what EndCall or the destructor gives back. A context is used again by EndCall
 * and then Restart, in that order. BREAK, CONTINUE and RETURN only mark scopes, and StepScope then
 * finds nothing left to run.
 */
#include "nxsqlContext.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "Classes.h"
#include "Guid.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlParmDef.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// The sort and the binary search must share this one order, or lower_bound would miss names that
// are declared.
int CompareNames(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false);
}

// A character variable holds at most its declared length, as a column
// does: the rest is cut off.
Variant FitDeclaredSize(const Variant& value, const TnxSqlParmDef* declaration) {
  // A declared size of 0 or less sets no limit, and NULL or a number passes unchanged.
  if (!declaration || declaration->Size <= 0 || !value.IsString()) return value;
  const TnxFieldType type = declaration->FieldType;
  if (type != nxtShortString && type != nxtNullString && type != nxtWideString) return value;
  const size_t size = size_t(declaration->Size);
  // The kind of string in the value, not the declared type, decides the unit: char16_t units here,
  // bytes below. With Size 3, "abcde" becomes "abc" either way.
  if (value.VarType() == varOleStr) {
    std::u16string text = value.AsWideString();
    if (text.size() <= size) return value;
    text.resize(size);
    return Variant(std::move(text));
  }
  std::string text = value.AsString();
  if (text.size() <= size) return value;
  text.resize(size);
  return Variant(std::move(text));
}

// The bytes of a value's characters or bytes; other values count nothing.
int64_t HeldBytes(const Variant& value) {
  // Counts the length in use, not the buffer's capacity: a wide "abc" counts 6, a narrow one 3.
  switch (value.VarType()) {
    case varString: return int64_t(value.StrRef().size());
    case varOleStr: return int64_t(value.WideRef().size() * sizeof(char16_t));
    case varByteArray: return int64_t(value.BytesRef().size());
    default: return 0;
  }
}

}  // namespace

TnxSqlContext::~TnxSqlContext() { nxChargeStatementMemory(-FVariableBytes); }

void TnxSqlContext::ChargeVariable(int64_t before, int64_t after) {
  if (after == before) return;
  // Charged before the value is stored: a refused value leaves the old.
  nxChargeStatementMemory(after - before);
  // Changed only after the charge went through, so a charge that raises leaves the total at what
  // was really charged. Replacing 10 bytes by 4 adds -6.
  FVariableBytes += after - before;
}

// ------------------------------------------------------------- variables

void TnxSqlContext::SortDeclarations(std::vector<TDeclaration>& declarations) {
  // Stable, so declarations of the same name keep the order they came in; the search by name then
  // finds the first of them.
  std::stable_sort(declarations.begin(), declarations.end(),
                   [](const TDeclaration& a, const TDeclaration& b) {
                     return CompareNames(a.first, b.first) < 0;
                   });
}

void TnxSqlContext::DeclareVariables(std::vector<TDeclaration> declarations) {
  SortDeclarations(declarations);
  // The list is frozen from here on: slots and HasLayout know a layout by its identity, so an
  // equal list made anew counts as another layout.
  DeclareSortedVariables(std::make_shared<const std::vector<TDeclaration>>(std::move(declarations)));
}

// The list must be in SortDeclarations' order and not nil, as neither is checked here.
void TnxSqlContext::DeclareSortedVariables(TLayout sorted) {
  FNames = std::move(sorted);
  LayOutVariables();
}

void TnxSqlContext::LayOutVariables() {
  // Readers that kept where a variable was look again.
  FRun = NewRun();
  FVariablesStamp = NewRun();
  // Gives back all the old values at once and brings the total to 0, before the list holding them
  // is replaced.
  ChargeVariable(FVariableBytes, 0);
  const int32_t count = int32_t(FNames->size());
  FValues = std::make_unique<TnxVariantList>(count);
  for (int32_t i = 0; i < count; ++i) FValues->SetValue(i, Variant::Null());
  // Holds indexes, not names: with a, b DEFAULT 5 and c it becomes {1}, and a restart sets only b.
  FDefaulted.clear();
  for (int32_t i = 0; i < count; ++i)
    if (const TnxSqlParmDef* declaration = (*FNames)[size_t(i)].second;
        declaration && declaration->DefaultKind != nxSqlDefaultNull)
      FDefaulted.push_back(i);
  // By position: every routine call declares its variables afresh.
  for (int32_t i = 0; i < count; ++i) InitEntry(i);
}

// Clearing the flag fixes the time: later asks get the same reading until the next stamp or
// restart.
void TnxSqlContext::ReadStatementTime() const {
  FStatementTime = Now();
  FTimeUnread = false;
}

// Restart once the statement time is set: the defaults read it. Inline in
// both: a routine's call restarts its context.
inline void TnxSqlContext::RestartAt(const TnxLocaleDescriptor* defaultLocale) {
  FDefaultLocale = defaultLocale;
  // FVariablesStamp is left alone on purpose of the reuse: layout and value list stay, so
  // positions found earlier still hold.
  FRun = NewRun();
  FRunFresh = false;
  FNullLiteralAllowed = false;
  while (!FScopes.empty()) PopScope();
  // Callbacks and their user data go together, so none is left to be called with the pointer of a
  // former host.
  FHostResolver = nullptr;
  FHostResolverData = nullptr;
  FHostReader = nullptr;
  FHostReaderData = nullptr;
  FHostFields = nullptr;
  FHostRecordReader = nullptr;
  FHostRecordData = nullptr;
  RowsAffected = 0;
  RowsRead = 0;
  SubqueryRowsRead = 0;
  RowState = 0;
  IsFilterContext = false;
  ExceptionMessage.clear();
  PreFilterFactors = nullptr;
  CatchDepth = 0;
  // No variables were laid out yet, so there is no cleared list to build on; the full layout sets
  // every default itself.
  if (!FValues) {
    LayOutVariables();
    return;
  }
  // EndCall left every entry cleared, as a variable without a default
  // starts.
  for (const int32_t i : FDefaulted) InitEntry(i);
}

// Once a value list exists, EndCall must come first: only variables with a default are set again,
// and the others would otherwise start with the last call's values.
void TnxSqlContext::Restart(const TnxLocaleDescriptor* defaultLocale, TDateTime statementTime) {
  FStatementTime = statementTime;
  FTimeUnread = false;
  RestartAt(defaultLocale);
}

void TnxSqlContext::RestartNow(const TnxLocaleDescriptor* defaultLocale) {
  TimeFromNow();
  RestartAt(defaultLocale);
}

void TnxSqlContext::EndCall() noexcept {
  // The bytes go back as one sum, so the entries below are cleared without a charge of their own;
  // doing both would give them back twice.
  if (FVariableBytes != 0) nxChargeStatementMemory(-FVariableBytes);
  FVariableBytes = 0;
  // Nothing a call held outlives it while the context waits for the next.
  if (FValues) {
    static const Variant null = Variant::Null();
    for (int32_t i = 0, count = FValues->Count(); i < count; ++i)
      if (TVariantListEntry* entry = FValues->GetEntry(i)) {
        if (!entry->Value.IsNull()) entry->Value = null;
        // InitEntry's early return needs the locale gone as well as the value NULL.
        entry->Locale = nullptr;
      }
  }
  // An empty message without a buffer of its own holds nothing.
  if (!ExceptionMessage.empty() || ExceptionMessage.capacity() > std::string().capacity())
    ExceptionMessage = std::string();
}

// A name not found is remembered as -1, which SlotIndex also answers for a slot of another layout.
int32_t TnxSqlContext::BindSlot(std::string_view name, TVariableSlot& slot) const noexcept {
  slot.Layout = FNames;
  slot.Index = IndexOfVariable(name);
  return slot.Index;
}

// lower_bound gives the first name not below the key, so the second comparison is needed: in a
// layout of a and c, "b" lands on c and must answer -1, while "c" answers 1.
int32_t TnxSqlContext::IndexOfVariable(std::string_view name) const noexcept {
  const auto it = std::lower_bound(
      FNames->begin(), FNames->end(), name,
      [](const TDeclaration& entry, std::string_view key) { return CompareNames(entry.first, key) < 0; });
  if (it == FNames->end() || CompareNames(it->first, name) != 0) return -1;
  return int32_t(it - FNames->begin());
}

// The pointer leads into the value list and lasts until variables are laid out again. A value
// written through it is neither cut to the declared size nor charged.
Variant* TnxSqlContext::FindVariable(std::string_view name,
                                     const TnxSqlParmDef*& declaration) const {
  declaration = nullptr;
  const int32_t index = IndexOfVariable(name);
  if (index < 0) return nullptr;
  declaration = (*FNames)[size_t(index)].second;
  return &FValues->GetEntry(index)->Value;
}

void TnxSqlContext::InitVariable(std::string_view name) {
  const int32_t index = IndexOfVariable(name);
  if (index < 0)
    throw Exception(Format("Error in TnxSqlContext.SetValue - local variable %s not found",
                           std::string(name)));
  InitEntry(index);
}

// The old value's bytes are given back before the default is charged: "abc" over a value of 10
// bytes charges -10, then 3. If the default raises or its charge is refused, the variable stays
// NULL and the total still fits.
void TnxSqlContext::InitEntry(int32_t index) {
  TVariantListEntry& entry = *FValues->GetEntry(index);
  const TnxSqlParmDef* declaration = (*FNames)[size_t(index)].second;
  // A cleared entry (a call's list given back) of a variable without a
  // default is as this would leave it.
  if (entry.Value.IsNull() && !entry.Locale &&
      (!declaration || declaration->DefaultKind == nxSqlDefaultNull))
    return;
  ChargeVariable(HeldBytes(entry.Value), 0);
  entry.Value = Variant::Null();
  entry.Locale = nullptr;
  if (!declaration) return;
  Variant value = Variant::Null();
  switch (declaration->DefaultKind) {
    case nxSqlDefaultLiteral:
      if (declaration->DefaultLiteral) declaration->DefaultLiteral->GetValue(this, value);
      break;
    case nxSqlDefaultCurrentDate:
      // The whole part of a TDateTime is the day: 45000.75 gives 45000.
      value = Variant::FromDateTime(std::trunc(StatementTime()));
      break;
    case nxSqlDefaultCurrentTime: {
      const TDateTime time = StatementTime();
      // The fraction is the time of day, and before day 0 it carries the day's minus sign: -1.25
      // leaves -0.25, which fabs turns into 0.25, six o'clock.
      value = Variant::FromDateTime(std::fabs(time - std::trunc(time)));
      break;
    }
    case nxSqlDefaultCurrentTimestamp:
      value = Variant::FromDateTime(StatementTime());
      break;
    case nxSqlDefaultNewGuid: {
      uint8_t guid[16];
      if (!CreateGuid(guid)) throw Exception("A new GUID could not be made");
      value = Variant(nxGuidBytesToText(guid));
      break;
    }
    default:
      return;
  }
  // Measured before the move below takes the characters out of the value.
  ChargeVariable(0, HeldBytes(value));
  entry.Value = std::move(value);
}

void TnxSqlContext::GetVariable(std::string_view name, Variant& value) const {
  const int32_t index = IndexOfVariable(name);
  if (index < 0)
    throw Exception(Format("Error in TnxSqlContext.GetValue - local variable %s not found",
                           std::string(name)));
  value = FValues->GetEntry(index)->Value;
}

void TnxSqlContext::SetVariable(std::string_view name, const Variant& value,
                                const TnxLocaleDescriptor* locale) {
  const int32_t index = IndexOfVariable(name);
  if (index < 0)
    throw Exception(Format("Error in TnxSqlContext.SetValue - local variable %s not found",
                           std::string(name)));
  SetVariableAt(index, value, locale);
}

// Cut first, so that only what is kept is charged: with a string variable of Size 3 holding "ab",
// storing "abcdef" keeps "abc" and charges 1. The entry is written last, so a refused charge
// leaves value and locale as they were.
void TnxSqlContext::StoreVariableAt(int32_t index, const Variant& value,
                                    const TnxLocaleDescriptor* locale) {
  Variant fitted = FitDeclaredSize(value, (*FNames)[size_t(index)].second);
  ChargeVariable(HeldBytes(FValues->GetEntry(index)->Value), HeldBytes(fitted));
  FValues->SetValueAndLocale(index, fitted, locale);
}

const TnxLocaleDescriptor* TnxSqlContext::GetVariableLocale(std::string_view name) const {
  const int32_t index = IndexOfVariable(name);
  return index < 0 ? nullptr : FValues->GetEntry(index)->Locale;
}

// ---------------------------------------------------------------- scopes

void TnxSqlContext::PushScope(std::unique_ptr<TnxSqlExecScope> scope) {
  FScopes.push_back(std::move(scope));
}

// Reached when there is no spare scope or the scope list is full, so both cases are told apart
// here again.
void TnxSqlContext::PushNewScope(TnxSqlScopeKind kind) {
  if (FSpareScopes.empty()) {
    PushScope(std::make_unique<TnxSqlExecScope>(kind));
    return;
  }
  // Room first: a refused growth leaves the spare where it was.
  FScopes.reserve(FScopes.size() + 1);
  FScopes.push_back(std::move(FSpareScopes.back()));
  FSpareScopes.pop_back();
  FScopes.back()->Reset(kind);
}

void TnxSqlContext::PopScopeToNewSpare() noexcept {
  try {
    FSpareScopes.push_back(std::move(FScopes.back()));
  } catch (...) {
    // No room to keep it: it goes with the pop.
  }
  // Removes an empty pointer when the scope was kept as a spare, and destroys the scope when it
  // was not.
  FScopes.pop_back();
}

void TnxSqlContext::RaiseNoScope() { throw Exception("No scope to run statements in"); }

// Nothing is popped here: the stack keeps its depth, and each scope is still popped by the code
// that pushed it, such as TnxSqlScopeGuard. Stop does the marking itself, so a walk that finds no
// target has already marked the scopes it passed.
template <class TStop>
bool TnxSqlContext::Unwind(TStop&& stop) {
  for (auto it = FScopes.rbegin(); it != FScopes.rend(); ++it)
    if (stop(**it)) return true;
  return false;
}

// Blocks inside the loop are ended along with it. For a block of 2 statements in a loop of 4, the
// positions become 2 and 4, and the next step of the block tests 3 < 2 and stops.
void TnxSqlContext::Break() {
  if (!Unwind([](TnxSqlExecScope& scope) {
        scope.End();
        return scope.Kind == nxSqlScopeLoop;
      }))
    throw Exception("BREAK may not appear outside loops");
}

// Blocks inside the loop are ended, but the loop's own Ended stays false, which is how
// IsScopeExiting tells a finished pass from a finished loop. In a pass of 4 statements the
// position becomes 4, and the next step tests 5 < 4.
void TnxSqlContext::Continue() {
  if (!Unwind([](TnxSqlExecScope& scope) {
        if (scope.Kind != nxSqlScopeLoop) {
          scope.End();
          return false;
        }
        scope.Position = scope.StatementCount;  // the pass stops, the loop goes on
        return true;
      }))
    throw Exception("CONTINUE may not appear outside loops");
}

// Loops on the way are ended too, unlike with Break: from a block in a loop in a routine, all
// three scopes get Ended.
void TnxSqlContext::ReturnFromRoutine() {
  if (!Unwind([](TnxSqlExecScope& scope) {
        scope.End();
        return scope.Kind == nxSqlScopeRoutine;
      }))
    throw Exception("RETURN may not appear outside loops");
}

// ----------------------------------------------------------- host fields

int32_t TnxSqlContext::ResolveHostField(std::string_view name, TnxFieldType& fieldType,
                                        const TnxLocaleDescriptor*& locale, int32_t& size,
                                        int32_t& decimals) const {
  // The output arguments are not touched in this case, so they mean something only with an index
  // of 0 or more.
  if (!FHostResolver) return -1;
  return FHostResolver(FHostResolverData, name, fieldType, locale, size, decimals);
}

void TnxSqlContext::ReadHostField(int32_t index, Variant& value) const {
  // Set first, so a reader that leaves the value alone yields NULL and not what the caller's
  // variable held before.
  value = Variant::Null();
  if (FHostReader) FHostReader(FHostReaderData, index, value);
}

}  // namespace nx
