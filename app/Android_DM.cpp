#include "Android_DM.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "DB.h"
#include "DISQLite3.h"
#include "IniFiles.h"
#include "SyncMessages.h"
#include "SysUtils.h"
#include "nxllException.h"
#include "nxEngineStartup.h"
#include "nxdbRegistration.h"
#include "nxsrServerRegistration.h"
#if __has_include("nxsqlRegistration.h")
#include "nxsqlRegistration.h"
#define NX_APP_HAS_SQL 1
#endif

namespace nx {

namespace fs = std::filesystem;

namespace {
std::string AsciiUpperCase(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}
// 0 when a file can be made in Folder, else the errno that refused it.
int FolderWriteError(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  // No unnamed files on this file system: a named one, gone at once.
  const std::string probe = folder + "/.tarvek-sync.probe";
  fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? 0 : errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return 0;
}

// The exclusive open was refused because another process holds the folder
// or a table (a lock conflict, or a file its sharing lock keeps busy), not
// for another cause.
bool HeldByAnother(const std::exception& e) {
  const auto* info = dynamic_cast<const InxExceptionInfo*>(&e);
  return (info && (info->GetErrorCode() >> 8) == 0x28) ||
         std::string_view(e.what()).find(std::strerror(EBUSY)) != std::string_view::npos;
}

}  // namespace

TnxseAllEngines::TnxseAllEngines() {
  if (nxEngineStarted()) return;
  nxAddServerStartupSteps();
  nxAddDatasetStartupSteps();
#ifdef NX_APP_HAS_SQL
  nxAddSqlStartupSteps();
#endif
  nxEngineStartup();
  Started = true;
}

TnxseAllEngines::~TnxseAllEngines() {
  if (!Started) return;
  try {
    nxEngineShutdown();
  } catch (...) {
    // The process ends next; nothing is left to undo.
  }
}

TFormDM::TFormDM(IDialogs& dialogs, TStartupOptions options)
    : Dialogs(dialogs), Options(std::move(options)) {
  nxServerEngine1 = nxCreateComponent<TnxServerEngine>();
  nxServerEngine1->SetName("nxServerEngine1");
  nxServerEngine1->ServerName = "Server";
  // Every commit on the folder, implicit ones too, goes through the
  // journal: a record counted as copied is on disk whole.
  nxServerEngine1->Options = nxSeo(seoForceFailSafe);
  nxServerEngine1->SetTableExtension("nx1");
  nxServerEngine1->SetMaxRAM(Options.MaxRAM);
  nxSqlEngine1 = Options.SqlEngine;
  if (nxSqlEngine1) nxServerEngine1->SetSqlEngine(nxSqlEngine1);
  nxSession1 = nxCreateComponent<TnxSession>();
  nxSession1->SetName("nxSession1");
  nxSession1->SetServerEngine(nxServerEngine1.get());
  nxDatabase1 = nxCreateComponent<TnxDatabase>();
  nxDatabase1->SetName("nxDatabase1");
  nxDatabase1->SetSession(nxSession1.get());
  nxDatabase1->SetExclusive(true);
  nxDatabase1->FailSafe = true;
  nxTable20 = std::make_unique<TnxTable>();
  nxTable20->SetName("nxTable20");
  nxTable20->SetDatabase(nxDatabase1.get());
  nxSession1->Open();
}

TFormDM::~TFormDM() {
  nxTable20.reset();
  nxDatabase1.reset();
  nxSession1.reset();
  nxServerEngine1.reset();
}

std::string TFormDM::GetFolder() {
  if (!Options.XdgDataHome.empty() && Options.XdgDataHome[0] == '/') return Options.XdgDataHome;
  if (!Options.Home.empty() && Options.Home[0] == '/') return Options.Home + "/.local/share";
  throw Exception(
      std::string("The Android Brevane cannot determine your computer's application data folder "
                  "path. Please contact Technical Support at ") +
      kSupportAddress + ". The Brevane will now close.");
}

std::string TFormDM::GetLongPathName(const std::string& fileName) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(fileName), ec);
  if (ec) p = fs::path(fileName).lexically_normal();
  std::string s = p.string();
  // A folder given with its delimiter keeps it.
  if (!fileName.empty() && fileName.back() == '/' && (s.empty() || s.back() != '/')) s += '/';
  return s;
}

bool TFormDM::HasDesktopDatabase() const {
  std::error_code ec;
  if (!fs::is_directory(DataFolder, ec)) return false;
  for (const auto& entry : fs::directory_iterator(DataFolder, ec)) {
    std::string ext = entry.path().extension().string();
    if (entry.is_regular_file(ec) && SameFieldName(ext, ".nx1")) return true;
  }
  return false;
}

void TFormDM::DataModuleCreate() {
  // 2: the program's own folder, with its delimiter.
  std::string folder = fs::path(Options.ProgramFile).parent_path().string();
  if (folder.empty()) folder = ".";
  ProgramFolder = GetLongPathName(folder + "/");
  // 3
  std::error_code ec;
  ProfessionalEdition = fs::exists(ProgramFolder + kProfessionalExe, ec);
  // 4
  std::string longFolder = ProgramFolder;
  while (longFolder.size() > 1 && longFolder.back() == '/') longFolder.pop_back();

  if (!Options.DataDir.empty()) {
    DataFolder = fs::absolute(Options.DataDir, ec).lexically_normal().string();
    if (ec) DataFolder = Options.DataDir;
  } else {
    // 5
    try {
      DataFolder = GetFolder() + "/" + (ProfessionalEdition ? "Tarvek Pro" : "Tarvek");
    } catch (const std::exception& e) {
      StartupAborted = true;
      Dialogs.MessageDlg(TMsgDlgType::mtError, e.what());
      return;
    }
    // 6: an installation folder named like the desktop program's shares
    // its data folder; any other gets a sub-folder of its own name.
    const size_t slash = longFolder.find_last_of('/');
    std::string name = slash == std::string::npos ? longFolder : longFolder.substr(slash + 1);
    name = std::string(Utf8Left(name, 50));
    if (!name.empty() && AsciiUpperCase(name).find("TRV") == std::string::npos)
      DataFolder += "/" + name;
  }
  while (DataFolder.size() > 1 && DataFolder.back() == '/') DataFolder.pop_back();

  // A folder without a database is not one in use: say so, and leave it
  // untouched (opening would make a counter file there).
  if (!HasDesktopDatabase()) {
    StartupAborted = true;
    Dialogs.MessageDlg(TMsgDlgType::mtError, Format(kNoDesktopDatabase, DataFolder));
    return;
  }
  // Nothing is written before the folder is known to take it.
  if (const int error = FolderWriteError(DataFolder)) {
    StartupAborted = true;
    Dialogs.MessageDlg(TMsgDlgType::mtError,
                       Format(kFolderNotWritable, DataFolder, std::strerror(error)));
    return;
  }
  // 7, 8
  nxDatabase1->SetAliasPath(DataFolder);
  try {
    nxDatabase1->Open();
  } catch (const std::exception& e) {
    StartupAborted = true;
    if (HeldByAnother(e))
      Dialogs.MessageDlg(TMsgDlgType::mtInformation, kStartupRefusal);
    else
      Dialogs.MessageDlg(TMsgDlgType::mtError,
                         Format(kDesktopDatabaseUnusable, DataFolder, UserCause(e)));
    return;
  }
  // 9
  TMemIniFile ini(DataFolder + "/" + kSettingsFileName);
  WifiSync = ini.ReadBool("settings", "AndroidWifiSync", false);
}

}  // namespace nx
