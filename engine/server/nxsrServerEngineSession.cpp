// Server sessions: databases by alias or path, table passwords, the
// default locale of string literals, aliases and registered class names.
#include <algorithm>
#include <array>
#include <string.h>

#include "NumberFormat.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryItem.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsrEncryptionEngineBase.h"
#include "nxsrFileManagement.h"
#include "nxsrRecordEngineBase.h"
#include "nxsrServerEngine.h"
#include "nxsrSubEngineBase.h"

namespace nx {

namespace {

constexpr std::string_view kDefaultLocaleOption = "SQL_DEFAULT_LOCALE";

// Appends only; GetRegisteredClassNames empties the list beforehand.
void AssignNames(TStringList& strings, const std::vector<std::string>& names) {
  for (const std::string& name : names) strings.Add(name);
}

}  // namespace

// The wipe has to happen here, since the base destructor can no longer reach this class's Clear.
TnxPasswordList::~TnxPasswordList() { TnxPasswordList::Clear(); }

void TnxPasswordList::Clear() {
  for (int32_t i = 0; i < Count(); ++i) {
    // The cast gives write access to the stored string itself, so that its characters are
    // overwritten in place. explicit_bzero is used because a compiler may drop a plain memset on
    // memory that is about to be released.
    std::string& s = const_cast<std::string&>(Strings(i));
    explicit_bzero(s.data(), s.size());
  }
  TStringList::Clear();
}

// ---------------------------------------------------------------- session

TnxServerSession::TnxServerSession(TnxServerEngine* engine, std::string_view userName,
                                   std::string_view password, std::string_view clientName,
                                   int32_t timeout, int32_t clientVersion)
    : TnxAbstractSession(engine, timeout, userName, password, clientName),
      FEngine(*engine),
      FClientVersion(clientVersion) {}

TnxServerSession::~TnxServerSession() {
  // The vector's own destructor would release the characters without overwriting them.
  for (std::string& password : FPasswords) nxWipeString(password);
}

// ------------------------------------------------------------- passwords

TnxResult TnxServerSession::DoPasswordAdd(std::string_view password) {
  // An empty password is never stored; GetPasswords reads an empty one as "none given".
  if (password.empty()) return DBIERR_INVALIDPARAM;
  if (std::find(FPasswords.begin(), FPasswords.end(), password) != FPasswords.end())
    return DBIERR_NAMENOTUNIQUE;
  if (FPasswords.size() == FPasswords.capacity()) {
    // Growing by moves would free short passwords' characters unwiped.
    std::vector<std::string> grown;
    // Room for 4 at first, then double: a full list of 4 gets room for 8. The emplace_back below
    // therefore never has to reallocate by itself.
    grown.reserve(std::max<size_t>(4, FPasswords.size() * 2));
    for (std::string& kept : FPasswords) {
      grown.push_back(kept);
      nxWipeString(kept);
    }
    FPasswords.swap(grown);
  }
  FPasswords.emplace_back(password);
  return 0;
}

// Removing B from A, B, C, D copies C over B and D over C, then wipes and drops the last slot,
// leaving A, C, D in their order. If the last password is removed, the loop does not run.
TnxResult TnxServerSession::DoPasswordRemove(std::string_view password) {
  if (password.empty()) return DBIERR_INVALIDPARAM;
  auto it = std::find(FPasswords.begin(), FPasswords.end(), password);
  if (it == FPasswords.end()) return DBIERR_OBJNOTFOUND;
  // Copied down, not moved, so that the last slot can be wiped before it
  // goes.
  for (auto next = it + 1; next != FPasswords.end(); ++it, ++next) {
    // Wiped before the assignment, which might otherwise leave the tail of a longer password
    // behind or release its old buffer.
    nxWipeString(*it);
    *it = *next;
  }
  nxWipeString(FPasswords.back());
  FPasswords.pop_back();
  return 0;
}

TnxResult TnxServerSession::DoPasswordRemoveAll() {
  // Must come before clear(), after which the strings can no longer be reached.
  for (std::string& password : FPasswords) nxWipeString(password);
  FPasswords.clear();
  return 0;
}

// A password given with the call replaces the session's list instead of adding to it. The entries
// are copies, which TnxPasswordList wipes by itself, so the caller may keep the list without
// touching FPasswords.
void TnxServerSession::GetPasswords(std::string_view given, TnxPasswordList& list) const {
  list.Clear();
  if (!given.empty()) {
    list.Add(given);
    return;
  }
  for (const std::string& password : FPasswords) list.Add(password);
}

TnxResult TnxServerSession::PasswordAdd(std::string_view password) {
  // The DoPassword methods take no lock of their own; these three wrappers run them through Guard
  // with nxgoLock.
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoPasswordAdd(password); });
}

TnxResult TnxServerSession::PasswordRemove(std::string_view password) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoPasswordRemove(password); });
}

TnxResult TnxServerSession::PasswordRemoveAll() {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoPasswordRemoveAll(); });
}

// ---------------------------------------------------------- default locale

TnxLocaleDescriptor* TnxServerSession::GetDefaultLocale() {
  if (!FDefaultLocale && !FDefaultLocaleBuilt) {
    // Set before the option is read, so a missing or unusable value is not looked up again on each
    // call. It also means that a later change of the option has no effect here once this has run.
    FDefaultLocaleBuilt = true;
    std::string text;
    if (DoGetOption(kDefaultLocaleOption, text) == 0) {
      int32_t locale = -1;
      if (!TryStrToInt(text, locale)) locale = -1;
      // Only a positive number makes a descriptor: "1033" does, while "0", "-5" and "abc" leave
      // the result null. The session keeps ownership of what is returned.
      if (locale > 0) {
        auto descriptor = TnxLocaleDescriptor::Create();
        descriptor->SetDefaultStringLiteralLocale(true);
        descriptor->SetLocale(uint32_t(locale));
        FDefaultLocale = std::move(descriptor);
      }
    }
  }
  return FDefaultLocale.get();
}

// ---------------------------------------------------------------- aliases

template <class TArgs, class TWork>
TnxResult TnxServerSession::AliasOperation(uint8_t action, TArgs&& args, TWork&& work) {
  // Guard gets 0 and not nxgoNotify because this function calls NotifyExtenders itself, around the
  // handler's work.
  return Guard(action, 0, args, [&] {
    TnxBaseAliasHandler* handler = FEngine.AliasHandler();
    if (!handler) return DBIERR_NOTSUPPORTED;
    const auto before = args();
    // A nonzero answer from an extender becomes the result, and the handler is not called.
    if (const TnxResult veto = NotifyExtenders(action, true, TnxExtenderArgs(before))) return veto;
    const TnxResult code = work(*handler);
    if (code == 0) {
      const auto after = args();
      // Sent only after success, and its result is ignored, since the work is already done.
      NotifyExtenders(action, false, TnxExtenderArgs(after));
    }
    return code;
  });
}

TnxResult TnxServerSession::AliasAdd(std::string_view alias, std::string_view path) {
  // A name about to be introduced is checked with false, a name that should already exist with
  // true; AliasModify needs both.
  if (const TnxErrorCode code = nxValidateAliasName(alias, false)) return code;
  return AliasOperation(
      nxeaAliasAdd,
      [&] { return std::array<TnxExtenderArg, 2>{TnxExtenderArg(alias), TnxExtenderArg(path)}; },
      [&](TnxBaseAliasHandler& handler) { return handler.Add(alias, path); });
}

TnxResult TnxServerSession::AliasDelete(std::string_view alias) {
  if (const TnxErrorCode code = nxValidateAliasName(alias, true)) return code;
  return AliasOperation(
      nxeaAliasDelete, [&] { return std::array<TnxExtenderArg, 1>{TnxExtenderArg(alias)}; },
      [&](TnxBaseAliasHandler& handler) { return handler.Delete(alias); });
}

// An absent newName or newPath is passed to the handler as an empty optional, which it can tell
// from an empty string. Both are optional independently, so one call can change either or both.
TnxResult TnxServerSession::AliasModify(std::string_view alias,
                                        std::optional<std::string_view> newName,
                                        std::optional<std::string_view> newPath) {
  if (const TnxErrorCode code = nxValidateAliasName(alias, true)) return code;
  if (newName)
    if (const TnxErrorCode code = nxValidateAliasName(*newName, false)) return code;
  return AliasOperation(
      nxeaAliasModify,
      [&] {
        // Extenders cannot see that difference: an absent value reaches them as "".
        return std::array<TnxExtenderArg, 3>{TnxExtenderArg(alias),
                                             TnxExtenderArg(newName.value_or("")),
                                             TnxExtenderArg(newPath.value_or(""))};
      },
      [&](TnxBaseAliasHandler& handler) { return handler.Modify(alias, newName, newPath); });
}

TnxResult TnxServerSession::GetAliasNames(TnxAliasDescriptorList& list) {
  list.clear();
  // Extenders get a pointer to the list itself. The notification after the work comes before the
  // filter below, so it sees every name the handler returned.
  const TnxResult code = AliasOperation(
      nxeaAliasList,
      [&] { return std::array<TnxExtenderArg, 1>{TnxExtenderArg(static_cast<void*>(&list))}; },
      [&](TnxBaseAliasHandler& handler) { return handler.GetAliasNames(list); });
  // Names that could never be used to open a database are not shown.
  std::erase_if(list, [](const TnxAliasDescriptor& d) {
    return nxCheckIdentifier(d.Alias, DBIERR_INVALIDALIASNAME, false, true) != 0;
  });
  return code;
}

TnxResult TnxServerSession::GetAliasPath(std::string_view alias, std::string& path) {
  // Emptied before the first check, so that an invalid alias does not leave the caller with an old
  // path.
  path.clear();
  if (const TnxErrorCode code = nxValidateAliasName(alias, true)) return code;
  return AliasOperation(
      nxeaAliasPath, [&] { return std::array<TnxExtenderArg, 1>{TnxExtenderArg(alias)}; },
      [&](TnxBaseAliasHandler& handler) { return handler.GetPath(alias, path); });
}

// ------------------------------------------------- folders and databases

TnxResult TnxServerSession::CloseInactiveFolders() {
  return Guard(nxeaCloseInactiveFolders, nxgoNotify, nxNoArgs,
               [&] { return FEngine.CloseInactiveFolders(); });
}

TnxResult TnxServerSession::CloseInactiveTables() {
  return Guard(nxeaCloseInactiveTables, nxgoNotify, nxNoArgs,
               [&] { return FEngine.CloseInactiveTables(); });
}

TnxResult TnxServerSession::DatabaseOpen(TnxAbstractDatabase*& database, std::string_view kind,
                                         std::string_view aliasOrPath,
                                         TnxAbstractTransContext* transContext, uint8_t openMode,
                                         uint8_t shareMode, int32_t timeout) {
  // Cleared first, so every early error return leaves the caller with null.
  database = nullptr;
  return Guard(nxeaNone, 0, nxNoArgs, [&] {
    std::string aliasName, path;
    if (nxSameFileName(kind, "Name")) {
      if (const TnxErrorCode code = nxValidateAliasName(aliasOrPath, true)) return code;
      TnxBaseAliasHandler* handler = FEngine.AliasHandler();
      if (!handler) return DBIERR_NOTSUPPORTED;
      // The path from an alias takes the same way through nxResolveDatabasePath as one given
      // directly, so it too may be relative, padded with spaces or start with '#'.
      if (const TnxResult code = handler->GetPath(aliasOrPath, path)) return code;
      aliasName = std::string(aliasOrPath);
    } else if (nxSameFileName(kind, "Path")) {
      // aliasName stays empty on this branch, and the database is created without an alias.
      path = std::string(aliasOrPath);
    } else {
      return DBIERR_NOTSUPPORTED;
    }
    std::string resolved;
    if (const TnxErrorCode code = nxResolveDatabasePath(path, resolved)) return code;
    // Pinned from the lookup until the database holds the folder itself.
    TnxFolderPin pin = FEngine.AcquireFolder(resolved);
    return DoDatabaseOpen(database, aliasName, transContext, *pin.Get(), openMode, shareMode,
                          false, timeout);
  });
}

TnxResult TnxServerSession::DoDatabaseOpen(TnxAbstractDatabase*& database,
                                           std::string_view aliasName,
                                           TnxAbstractTransContext* transContext,
                                           TnxServerFolder& folder, uint8_t openMode,
                                           uint8_t shareMode, bool skipCheck, int32_t timeout) {
  database = nullptr;
  // Only a live context of this session: a database joins its lists.
  TnxAbstractTransContext* context = nullptr;
  // A null context is allowed and skips the check; the database is then created without one.
  if (transContext)
    if (const TnxResult code = VerifyObject(this, transContext, context)) return code;
  return nxGuardCall([&] {
    if (openMode == 1) openMode = nxomReadWrite;
    // Must follow the mapping above, so that the folder has the last word: mode 1 on a read-only
    // folder becomes nxomReadWrite first and nxomReadOnly here.
    if (folder.ReadOnly()) openMode = nxomReadOnly;
    // The cast yields null for a null context, and also for one that is not a
    // TnxServerTransContext.
    database = nxCreateServerObject<TnxServerDatabase>(
        this, dynamic_cast<TnxServerTransContext*>(context), std::string(aliasName), folder,
        timeout, openMode, shareMode, skipCheck);
  });
}

TnxResult TnxServerSession::TransContextOpen(TnxAbstractTransContext*& transContext,
                                             int32_t timeout) {
  transContext = nullptr;
  return Guard(nxeaNone, 0, nxNoArgs, [&] {
    // transContext was set to null beforehand, so it stays null if the creation throws.
    transContext = nxCreateServerObject<TnxServerTransContext>(this, timeout);
    return TnxResult{0};
  });
}

// -------------------------------------------------------- registered classes

TnxResult TnxServerSession::GetRegisteredClassNames(uint8_t kind, TStringList& strings) {
  // Emptied outside the guarded call, so an unknown kind also leaves an empty list and no old
  // names.
  strings.Clear();
  return Guard(
      nxeaRegisteredClassNames, nxgoNotify,
      [&] {
        return std::array<TnxExtenderArg, 2>{TnxExtenderArg(int32_t(kind)),
                                             TnxExtenderArg(static_cast<void*>(&strings))};
      },
      [&] {
        auto family = [](TnxDescriptorFamily f) { return nxDescriptorRegistry(f).Names(); };
        auto engines = [](const TnxClassRegistry* registry) {
          // A missing registry counts as one without names: the call succeeds with an empty list.
          return registry ? registry->Names() : std::vector<std::string>();
        };
        // Kind 2 has no case, so like 8 and above it ends in DBIERR_OBJNOTFOUND.
        switch (kind) {
          case 0:
            AssignNames(strings, engines(TnxBaseAutoIncEngine::GetClassRegistry()));
            break;
          case 1:
            AssignNames(strings, family(TnxDescriptorFamily::dfBlob));
            break;
          case 3: {
            // Collected aside because the empty entry must not reach the caller: "", "X", "Y"
            // becomes "X", "Y".
            TStringList names;
            TnxBaseEncryptionEngine::GetEngineNames(names, nxEncryptionUserSide);
            // Its first entry is "not encrypted", no class.
            for (int32_t i = 0; i < names.Count(); ++i)
              if (!names.Strings(i).empty()) strings.Add(names.Strings(i));
            break;
          }
          case 4:
            AssignNames(strings, family(TnxDescriptorFamily::dfDefaultValue));
            break;
          case 5:
            AssignNames(strings, family(TnxDescriptorFamily::dfValidation));
            break;
          case 6:
            AssignNames(strings, engines(TnxBaseRecordEngine::GetClassRegistry()));
            break;
          case 7:
            // Without a registry for actions nothing is added and the result is still 0.
            if (const TnxDescriptorRegistry* actions =
                    TnxBaseActionDescriptor::ClassInfo().GetClassRegistry())
              AssignNames(strings, actions->Names());
            break;
          default:
            return DBIERR_OBJNOTFOUND;
        }
        // Typed, because the lambda's return type is deduced and must agree with the
        // DBIERR_OBJNOTFOUND return above.
        return TnxResult{0};
      });
}

}  // namespace nx
