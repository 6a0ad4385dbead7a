// The server engine component: sizing, properties, folders, sessions.
#include <algorithm>
#include <array>

#include "SysUtils.h"
#include "nxllBdeStrings.h"
#include "nxllClasses.h"
#include "nxllBlowfishRC4.h"
#include "nxllUtils.h"
#include "nxsrFileManagement.h"
#include "nxsrServerEngine.h"
#include "nxllStreams.h"
#include "nxseJournalEngine.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Indexed by the numeric value of TnxServerEngineOption, so the order must match the enum. The
// same strings are written to settings and streams, so changing one makes data saved earlier lose
// that option on load.
constexpr std::array<std::string_view, 6> kOptionNames = {
    "seoReadOnly", "seoForceFailSafe", "seoCloseInactiveFolders", "seoCloseInactiveTables",
    "seoInMemOnly", "seoIsSecure"};

// Used when the system cannot make a GUID.
constexpr TnxGuid kFallbackGUID = {0x4e, 0x58, 0x53, 0x52, 0x56, 0x52, 0x40, 0x00,
                                   0x80, 0x00, 0x52, 0x6f, 0x7a, 0x69, 0x7a, 0x41};

// Dividing a byte count by this gives a third of it, in megabytes.
constexpr int64_t kThreeMB = 3145728;

// Fills the GUID with random bytes, then overwrites the version and variant bits. A failing random
// source is caught here because the function is noexcept, and each engine created that way gets
// the same fallback value.
TnxGuid MakeGUID() noexcept {
  TnxGuid guid;
  try {
    nxOSRandomBytes(guid.data(), guid.size());
  } catch (...) {
    return kFallbackGUID;
  }
  // Keeps the low four bits and forces the high four to 4, so 0xAB becomes 0x4B.
  guid[6] = uint8_t((guid[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to binary 10, so 0xFF becomes 0xBF.
  guid[8] = uint8_t((guid[8] & 0x3F) | 0x80);  // variant 1
  return guid;
}

// Strips spaces only, not tabs or line breaks. The result is a view into the caller's characters
// and must not outlive them.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Gives an empty string when no journal engine class is set; ReadFromStream relies on that to skip
// the class lookup.
std::string JournalClassName() {
  const TnxJournalEngineClass* cls = nxJournalEngineClass();
  return cls ? std::string(cls->ClassName()) : std::string();
}

// The registered journal engine class of that name, or nil.
const TnxJournalEngineClass* JournalClassNamed(std::string_view name) {
  return dynamic_cast<const TnxJournalEngineClass*>(nxGetClass(name));
}

}  // namespace

std::string_view nxServerEngineOptionName(TnxServerEngineOption option) noexcept {
  return option < kOptionNames.size() ? kOptionNames[option] : std::string_view();
}

// Returns -1 for an unknown name. The loaders skip such entries, so a name they don't recognise is
// dropped without an error.
int nxServerEngineOptionFromName(std::string_view name) noexcept {
  for (size_t i = 0; i < kOptionNames.size(); ++i)
    if (nxSameFileName(kOptionNames[i], name)) return int(i);
  return -1;
}

// Turns the configured values into real sizes in megabytes. A maxRAM below 1 and a negative
// tempStoreSize mean "work it out"; a tempStoreSize of 0 is taken literally.
TnxServerEngineSizing nxServerEngineSizing(int32_t maxRAM, std::string_view tempStorePath,
                                           int32_t tempStoreSize, InxSystemInfo& info) {
  TnxServerEngineSizing sizing;
  sizing.TempFolder = std::string(TrimBlanks(tempStorePath));
  // A path of nothing but spaces counts as unset. The folder has to be settled first, because the
  // free space and file size limits below are asked for that folder.
  if (sizing.TempFolder.empty()) sizing.TempFolder = info.TempPath();
  // Dividing bytes by 2097152 gives half of the physical memory in megabytes: 8 GiB, or 8589934592
  // bytes, gives a cache of 4096.
  sizing.CacheMB = maxRAM >= 1 ? maxRAM : int32_t(info.PhysicalMemory() / (uint64_t(2) << 20));
  if (tempStoreSize >= 0) {
    sizing.TempStoreMB = tempStoreSize;
  } else {
    uint64_t free = 0;
    // When the free space can't be determined, the temporary store gets size 0 rather than a
    // guess.
    if (!info.FreeSpace(sizing.TempFolder, free)) {
      sizing.TempStoreMB = 0;
    } else {
      // A negative limit is raised to 0, which makes the minimum below 0 as well.
      const int64_t maxFile = std::max<int64_t>(info.MaxFileSize(sizing.TempFolder), 0);
      // The smallest of three limits wins. With a cache of 4096, 30 GiB free and a largest file of
      // 4294967295 bytes, the candidates are 40960, 10240 and 1365, so the store gets 1365 MB.
      sizing.TempStoreMB = std::min({int64_t(sizing.CacheMB) * 10, int64_t(free / kThreeMB),
                                     maxFile / kThreeMB});
    }
  }
  return sizing;
}

TnxServerEngine::TnxServerEngine() : FServerGUID(MakeGUID()) {
  FAliasHandler = nxCreateComponent<TnxSimpleAliasHandler>();
  FAliasHandler->SetDisplayName(nxAliasesSetting);
  // The link is what brings the handler's destruction to LinkedNotification, which then gives up
  // ownership.
  AddLinkedComponent(FAliasHandler.get());
}

TnxServerEngine::~TnxServerEngine() = default;

void TnxServerEngine::BeforeDestruction() {
  TnxBaseServerEngine::BeforeDestruction();
  // Both links are cut before the members go, so that neither component later notifies an engine
  // that is being destroyed.
  if (FAliasHandler) RemoveLinkedComponent(FAliasHandler.get());
  if (FSqlEngine) UnlinkComponent(FSqlEngine);
  FSqlEngine = nullptr;
  // Folders left behind still use the buffer manager; so may a thread that
  // asks the engine for it, which is still started when the stop was
  // refused. It then goes with the engine.
  if (!FreeFolders()) FBufferManager.reset();
}

TnxResult TnxServerEngine::GetServerGUID(TnxGuid& guid) {
  guid = FServerGUID;
  return 0;
}

void TnxServerEngine::SetMaxRAM(int32_t value) {
  // Setting the value already held returns before the state check, here and in the other setters.
  // Settings can thus be reloaded into an active engine as long as these values don't differ.
  if (value == FMaxRAM) return;
  CheckInactive();
  FMaxRAM = value;
}

void TnxServerEngine::SetTempStorePath(std::string_view value) {
  if (value == FTempStorePath) return;
  CheckInactive();
  FTempStorePath = std::string(value);
}

void TnxServerEngine::SetTempStoreSize(int32_t value) {
  if (value == FTempStoreSize) return;
  CheckInactive();
  FTempStoreSize = value;
}

void TnxServerEngine::SetTableExtension(std::string_view value) {
  if (value == FTableExtension) return;
  CheckInactive();
  // Identifiers may hold blanks and dots; a file extension may not.
  if (nxCheckIdentifier(value, DBIERR_INVALIDFILEEXTN, false, true) != 0 ||
      value.find_first_of(" .") != std::string_view::npos)
    RaiseErrorCode(DBIERR_INVALIDFILEEXTN);
  FTableExtension = std::string(value);
}

void TnxServerEngine::SetSqlEngine(TnxBaseSqlEngine* engine) {
  if (engine == FSqlEngine) return;
  CheckInactive();
  // Linked both ways: its destruction must reach us.
  if (FSqlEngine) UnlinkComponent(FSqlEngine);
  FSqlEngine = engine;
  if (FSqlEngine) LinkComponent(FSqlEngine);
}

// The null test on other matters: with no SQL engine set, a null argument would otherwise compare
// equal and report a dependency.
bool TnxServerEngine::DependsOn(TnxStateComponent* other) {
  return (other && other == FSqlEngine) || TnxBaseServerEngine::DependsOn(other);
}

void TnxServerEngine::LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                                         void* data) {
  TnxBaseServerEngine::LinkedNotification(sender, kind, data);
  if (kind != nxcnDestroying || !sender) return;
  if (sender == FSqlEngine) {
    // The state change comes before the pointer is cleared because DoStop still uses FSqlEngine to
    // close its statement log.
    ChangeState(nxssInactive);
    FSqlEngine = nullptr;
  } else if (FAliasHandler && sender == FAliasHandler.get()) {
    ChangeState(nxssInactive);
    (void)FAliasHandler.release();  // it is going already
  }
}

// GetInfoValues fills a parallel list. Entries must be added in the same order and under the same
// conditions in both methods, or values end up beside the wrong names.
void TnxServerEngine::GetInfoNames(TStringList& list) const {
  TnxBaseServerEngine::GetInfoNames(list);
  list.Add("Folders");
  list.Add("Tables");
  if (FBufferManager) FBufferManager->GetStatisticNames(list);
}

void TnxServerEngine::GetInfoValues(TStringList& list) const {
  TnxBaseServerEngine::GetInfoValues(list);
  list.Add(nxInt64ToGroupedStr(FolderCount.load()));
  list.Add(nxInt64ToGroupedStr(TableCount.load()));
  if (FBufferManager) FBufferManager->GetStatisticValues(list);
}

void TnxServerEngine::DefineSettings(TnxSettingsList& settings) const {
  TnxBaseServerEngine::DefineSettings(settings);
  std::string choices = "ReadOnly,ForceFailSafe,CloseInactiveFolders,CloseInactiveTables,"
                        "InMemOnly,IsSecure";
  settings.push_back({Variant(nxDefaultServerName), "ServerName", "ServerName", nxskText});
  settings.push_back({Variant(int32_t(-1)), "MaxRam", "MaxRam", nxskInteger});
  settings.push_back({Variant(int32_t(-1)), "TempStoreSize", "TempStoreSize", nxskInteger});
  settings.push_back({Variant(""), "TempStorePath", "TempStorePath", nxskText});
  settings.push_back({Variant(""), "JournalEngineClass", "JournalEngineClass", nxskText});
  settings.push_back({Variant(choices), "Options", "Options", nxskSet});
}

// Each read passes the current value as its default, so a missing key leaves that value alone.
// Options are the exception: they are cleared and rebuilt from the stored list.
void TnxServerEngine::LoadSettings(const InxSettings& source) {
  TnxBaseServerEngine::LoadSettings(source);
  ServerName = source.ReadString("ServerName", ServerName);
  SetMaxRAM(source.ReadInteger("MaxRAM", FMaxRAM));
  SetTempStorePath(source.ReadString("TempStorePath", FTempStorePath));
  SetTempStoreSize(source.ReadInteger("TempStoreSize", FTempStoreSize));
  if (const TnxJournalEngineClass* cls =
          JournalClassNamed(source.ReadString("JournalEngineClass", JournalClassName())))
    nxSetJournalEngineClass(cls);
  Options = 0;
  const int32_t count = source.ReadInteger("OptionsCount", 0);
  // Entries are numbered from 1, as SaveSettings writes them: Options1 up to the number in
  // OptionsCount.
  for (int32_t i = 1; i <= count; ++i) {
    const int option =
        nxServerEngineOptionFromName(source.ReadString("Options" + std::to_string(i), ""));
    if (option >= 0) Options |= nxSeo(TnxServerEngineOption(option));
  }
}

void TnxServerEngine::SaveSettings(InxSettings& target) const {
  TnxBaseServerEngine::SaveSettings(target);
  target.WriteString("ServerName", ServerName);
  target.WriteInteger("MaxRAM", FMaxRAM);
  target.WriteString("TempStorePath", FTempStorePath);
  target.WriteInteger("TempStoreSize", FTempStoreSize);
  target.WriteString("JournalEngineClass", JournalClassName());
  const int32_t old = target.ReadInteger("OptionsCount", 0);
  // Blanks the entries of the previous save first. If four options were stored and two are set
  // now, Options1 and Options2 are rewritten while Options3 and Options4 stay blank.
  for (int32_t i = 1; i <= old; ++i) target.WriteString("Options" + std::to_string(i), "");
  int32_t written = 0;
  for (int i = seoReadOnly; i <= seoIsSecure; ++i)
    if (HasOption(TnxServerEngineOption(i)))
      target.WriteString("Options" + std::to_string(++written),
                         std::string(nxServerEngineOptionName(TnxServerEngineOption(i))));
  target.WriteInteger("OptionsCount", written);
}

void TnxServerEngine::WriteToStream(TnxWriter& writer) const {
  TnxBaseServerEngine::WriteToStream(writer);
  // Version number of this class's part of the stream. ReadFromStream checks it and then reads the
  // fields in exactly the order written here, so a change in layout must be made in both.
  writer.WriteInteger(int32_t{1});
  writer.WriteString(ServerName);
  writer.WriteInteger(FMaxRAM);
  writer.WriteInteger(FTempStoreSize);
  writer.WriteString(FTempStorePath);
  writer.WriteString(JournalClassName());
  writer.WriteListBegin();
  for (int i = seoReadOnly; i <= seoIsSecure; ++i)
    if (HasOption(TnxServerEngineOption(i)))
      writer.WriteString(nxServerEngineOptionName(TnxServerEngineOption(i)));
  writer.WriteListEnd();
}

void TnxServerEngine::ReadFromStream(TnxReader& reader) {
  TnxBaseServerEngine::ReadFromStream(reader);
  CheckStreamVersion(reader, 1);
  ServerName = reader.ReadString();
  SetMaxRAM(reader.ReadInteger());
  SetTempStoreSize(reader.ReadInteger());
  SetTempStorePath(reader.ReadString());
  const std::string journal = reader.ReadString();
  if (!journal.empty()) {
    const TnxClass* cls = nxGetClass(journal);
    // An unregistered name raises an error, unlike in LoadSettings, which ignores it. A registered
    // class that isn't a journal engine class is passed over and the current one stays.
    if (!cls) RaiseMessage(Format("Class %s not found", journal));
    if (auto* journalClass = dynamic_cast<const TnxJournalEngineClass*>(cls))
      nxSetJournalEngineClass(journalClass);
  }
  Options = 0;
  reader.ReadListBegin();
  while (!reader.EndOfList()) {
    const int option = nxServerEngineOptionFromName(reader.ReadString());
    if (option >= 0) Options |= nxSeo(TnxServerEngineOption(option));
  }
  reader.ReadListEnd();
}

// The buffer manager is fully configured in a local pointer before it is stored, so a failure
// during sizing or setup leaves the member untouched. It is in place before the base class
// activates.
void TnxServerEngine::DoActivate() {
  FSizing = nxServerEngineSizing(FMaxRAM, FTempStorePath, FTempStoreSize, nxSystemInfo());
  auto manager = std::make_unique<TnxBufferManager>(FSizing.TempFolder);
  manager->SetMaxRAM(FSizing.CacheMB);
  manager->SetTempStorageSize(FSizing.TempStoreMB << 20);
  FBufferManager = std::move(manager);
  TnxBaseServerEngine::DoActivate();
}

void TnxServerEngine::DoDeactivate() {
  TnxBaseServerEngine::DoDeactivate();
  // A folder acquired while stopped still writes its counter file through the
  // buffer manager: every way out frees the folders first.
  FreeFolders(true);
}

void TnxServerEngine::DoStop() {
  if (FSqlEngine) FSqlEngine->CloseStatementLog();
  TnxBaseServerEngine::DoStop();
  // A true result means folders had to be left to a thread still inside a session, so the stop is
  // reported as failed.
  if (FreeFolders()) RaiseErrorCode(nxeObjectInUse);
}

// Frees the folders at once and returns false if no handed-over frees are pending and nothing is
// left from before. Otherwise it moves them to FLeftBehind, arranges their release for later and
// returns true. With withBufferManager set, the buffer manager takes the same route as the
// folders.
bool TnxServerEngine::FreeFolders(bool withBufferManager) noexcept {
  size_t left = 0;
  {
    std::lock_guard lock(FFolderPadlock);
    if (!Sessions().HandedFreesPending() && !FLeftBehind) {
      while (!FFolders.empty()) FFolders.erase(std::prev(FFolders.end()));
      if (withBufferManager) FBufferManager.reset();
      return false;
    }
    try {
      if (!FLeftBehind) FLeftBehind = std::make_unique<TLeftBehind>();
      for (auto& [path, folder] : FFolders) FLeftBehind->Folders.push_back(std::move(folder));
      FFolders.clear();
      // The null test keeps a repeated call, when the member is already empty, from overwriting a
      // manager kept earlier.
      if (withBufferManager && FBufferManager)
        FLeftBehind->BufferManager = std::move(FBufferManager);
      left = FLeftBehind->Folders.size();
    } catch (...) {
      // Without memory to move them they stay in place: a start finds them
      // again, and the engine's delete waits for that thread all the same.
      left = FFolders.size();
    }
  }
  // Logging is done after the padlock is released, and its exceptions are swallowed because this
  // function is noexcept and the deferral below must still happen.
  try {
    if (IsLogging())
      LogMessage("Folders left open for a thread still inside a session: " + std::to_string(left),
                 nxeObjectInUse, 0xFFFFFFF, 0, 0, "default", 3);
  } catch (...) {
  }
  // In place of one kept before: it frees the same.
  if (!Sessions().DeferUntilHandedFreesEnd([this] {
        FreeLeftBehind();
        return false;
      }))
    FreeLeftBehind();  // they ended meanwhile
  // True tells that the deferred route was taken, even if FreeLeftBehind has just run directly.
  return true;
}

void TnxServerEngine::HandedFreesEnded() noexcept { FreeLeftBehind(); }

// Can be reached from the deferred callback, from HandedFreesEnded and from FreeFolders itself;
// whichever comes first does the work and later calls find nothing. Folders are destroyed before
// the structure that may hold their buffer manager.
void TnxServerEngine::FreeLeftBehind() noexcept {
  std::lock_guard lock(FFolderPadlock);
  if (!FLeftBehind) return;
  std::vector<std::unique_ptr<TnxServerFolder>>& folders = FLeftBehind->Folders;
  while (!folders.empty()) folders.pop_back();
  FLeftBehind.reset();
}

TnxResult TnxServerEngine::SessionOpenEx(TnxAbstractSession*& session, std::string_view userName,
                                         std::string_view password, std::string_view clientName,
                                         int32_t timeout, int32_t clientVersion) {
  // Cleared first, so that a failed start check leaves the caller with null and not a stale
  // pointer.
  session = nullptr;
  try {
    CheckStarted();
    nxStartOperationTimeout(uint32_t(timeout));
    const TnxResult result =
        DoSessionOpen(session, userName, password, clientName, timeout, clientVersion);
    if (result != 0) return result;
    // The session has to exist before it can be asked whether it is authenticated. With
    // seoIsSecure set, one that isn't is freed again and the caller gets null with an error code.
    if (HasOption(seoIsSecure) && session && !session->Authenticated()) {
      nxFreeServerObject(session);
      session = nullptr;
      return DBIERR_INVALIDUSRPASS;
    }
    return 0;
  } catch (...) {
    return ExceptionToErrorCode();
  }
}

TnxResult TnxServerEngine::DoSessionOpen(TnxAbstractSession*& session, std::string_view userName,
                                         std::string_view password, std::string_view clientName,
                                         int32_t timeout, int32_t clientVersion) {
  session = nxCreateServerObject<TnxServerSession>(this, userName, password, clientName, timeout,
                                                   clientVersion);
  return 0;
}

// Only looks up: it neither creates a folder nor pins the one it returns. Use AcquireFolder where
// the folder must be held.
TnxServerFolder* TnxServerEngine::FindFolder(const std::string& path) const {
  std::lock_guard lock(FFolderPadlock);
  auto it = FFolders.find(path);
  return it == FFolders.end() ? nullptr : it->second.get();
}

TnxFolderPin TnxServerEngine::AcquireFolder(const std::string& path) {
  std::lock_guard lock(FFolderPadlock);
  auto it = FFolders.find(path);
  if (it == FFolders.end()) {
    // The started check applies only without a buffer manager. While one exists, a folder can be
    // opened even in a stopped engine.
    if (!FBufferManager) CheckStarted();
    auto folder = std::make_unique<TnxServerFolder>(*this, path);
    it = FFolders.emplace(path, std::move(folder)).first;
  }
  // Pinned while the padlock is still held, so CloseInactiveFolders, which takes the same padlock,
  // can't remove the folder between lookup and pin.
  it->second->Pin();
  return TnxFolderPin(it->second.get());
}

int32_t TnxServerEngine::FolderListCount() const {
  std::lock_guard lock(FFolderPadlock);
  return int32_t(FFolders.size());
}

TnxResult TnxServerEngine::CloseInactiveFolders() {
  TnxResult last = 0;
  std::lock_guard lock(FFolderPadlock);
  // Walks backwards. Erasing yields the following position, and the decrement at the top then
  // moves to the folder before the erased one, so none is skipped.
  for (auto it = FFolders.end(); it != FFolders.begin();) {
    --it;
    if (!it->second->IsInactive()) continue;
    try {
      it = FFolders.erase(it);
    } catch (...) {
      // An error doesn't end the walk; the code of the last failure is returned.
      last = ExceptionToErrorCode();
    }
  }
  return last;
}

// Goes through the folders in reverse order and stops at the first error, so the folders not yet
// reached keep their inactive tables open.
TnxResult TnxServerEngine::CloseInactiveTables() {
  std::lock_guard lock(FFolderPadlock);
  for (auto it = FFolders.rbegin(); it != FFolders.rend(); ++it)
    if (const TnxResult code = it->second->CloseInactiveTables()) return code;
  return 0;
}

}  // namespace nx
