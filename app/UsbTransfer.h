// Moving the phone app's database over a USB cable with the Android Debug
// Bridge (`adb`, found on PATH): check that a device answers, pull the
// database into the data folder, push it back at the end of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Clock.h"
#include "ProcessRunner.h"

namespace nx {

// The phone database's file name, on the phone and in the data folder (adb
// pull keeps the phone's spelling, so every side uses this one).
inline constexpr const char* PhoneDatabaseName = "tarvekpro.db";
// The app's private files folder on the phone.
inline constexpr const char* PhoneFilesFolder = "data/data/Tarvek.TarvekPro/files/";
// Receives the output of "adb get-serialno" in the data folder.
inline constexpr const char* SerialNumberFileName = "sn.txt";

// DataFolder + "/" + PhoneDatabaseName.
std::string PhoneDatabasePath(const std::string& dataFolder);

// Removes the journal, WAL and shared-memory files that SQLite keeps beside
// a database. Once a fetch has replaced the database, those of the earlier
// file (left by a run that stopped while it wrote) no longer belong to it,
// and SQLite would play them back into the new file. False when one stays.
bool DiscardOldJournals(const std::string& databasePath);

struct TUsbContext {
  std::string DataFolder;  // without a trailing "/"
  IProcessRunner& Runner;
  IClock& Clock;
  // Limits for each adb run; a child still running then is killed.
  int64_t ServerTimeLimitMs = 30000;      // start-server
  int64_t SerialTimeLimitMs = 30000;      // get-serialno
  int64_t TransferTimeLimitMs = 600000;   // pull, push
  // Asked while adb runs: Ctrl-C or SIGTERM ends the child (SIGTERM, then
  // SIGKILL after StopGraceMs) instead of waiting for it.
  std::function<bool()> Interrupted = nullptr;
  int64_t StopGraceMs = 2000;
};

// Why adb did not do its part, when the cause is not the phone: adb not
// found or not startable, killed at its time limit, or the data folder's
// disk full. Empty otherwise.
using TUsbFailure = std::string;

// True when adb could start its server and get-serialno named a device: it
// answered 0 with a non-empty serial number other than "unknown".
bool CheckForDevice(const TUsbContext& ctx, TUsbFailure* failure = nullptr);
// True when adb pull answered 0 and left a new phone database in the data
// folder (none before, or a different modification time) without the
// earlier file's journals.
bool GetFileFromAndroid(const TUsbContext& ctx, TUsbFailure* failure = nullptr);
// True when the file system holding Folder has no room left for a page.
bool FolderDiskFull(const std::string& folder);
std::string FolderFullMessage(const std::string& folder);
// True when adb push of the phone database answered 0.
bool SendFileToAndroid(const TUsbContext& ctx);

}  // namespace nx
