/*
 * Runs adb once per step: start the server and ask for a serial number, pull the database, push it
 * back. Every run goes through one helper that applies the context's time limit and interrupt
 * check. A step succeeds only if adb succeeds and, for the check and the pull, the file left in
 * the data folder bears it out. Causes that lie on the desktop side are written to an optional
 * failure text, where the first one found stays.
 */
#include "UsbTransfer.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace nx {

namespace {

TProcessResult RunAdb(const TUsbContext& ctx, std::vector<std::string> args, int64_t limitMs,
                      std::string stdoutFile = {}) {
  // The runner receives the program name as the first argument, so callers pass only the adb
  // command and its operands.
  args.insert(args.begin(), "adb");
  TProcessOptions options;
  options.StdoutFile = std::move(stdoutFile);
  options.TimeLimitMs = limitMs;
  options.StopRequested = ctx.Interrupted;
  options.StopGraceMs = ctx.StopGraceMs;
  return ctx.Runner.Run(args, options);
}

// The cause of a failed adb run that is not the phone's.
void NoteFailure(const TProcessResult& r, const char* command, int64_t limitMs,
                 TUsbFailure* failure) {
  // A null pointer means the caller wants no cause. An earlier cause is kept: with adb missing,
  // both runs in CheckForDevice fail but the text is written once. An adb that ran and answered an
  // error leaves the text empty.
  if (!failure || !failure->empty()) return;
  if (!r.Started && r.StartError == ENOENT)
    *failure =
        "The Android Debug Bridge (adb) was not found on PATH. Please install it (Debian: "
        "apt-get install adb) or add its folder to PATH, then re-start the Android Brevane.";
  else if (!r.Started)
    *failure = std::string("The Android Debug Bridge (adb) cannot be started: ") +
               std::strerror(r.StartError) + ".";
  else if (r.TimedOut)
    *failure = "\"adb " + std::string(command) + "\" did not end within " +
               std::to_string(limitMs / 1000) + " seconds and was stopped.";
}

// Answers false for a missing path and also for anything but a regular file, so a folder of that
// name does not pass for a database.
bool ModificationTime(const std::string& path, timespec& out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out = st.st_mtim;
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string PhoneDatabasePath(const std::string& dataFolder) {
  return dataFolder + "/" + PhoneDatabaseName;
}

bool DiscardOldJournals(const std::string& databasePath) {
  bool ok = true;
  // Goes on to the remaining suffixes after a failure, so as few stale files as possible stay. A
  // file that was never there (ENOENT) is no failure.
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    if (unlink((databasePath + suffix).c_str()) != 0 && errno != ENOENT) ok = false;
  return ok;
}

std::string FolderFullMessage(const std::string& folder) {
  return "The disk holding the data folder " + folder +
         " is full: the phone's database could not be copied there. Please make room, then "
         "re-start the Android Brevane.";
}

bool FolderDiskFull(const std::string& folder) {
  struct statvfs st {};
  // When the file system cannot be asked, the answer is "not full", so no false cause reaches the
  // user.
  if (statvfs(folder.c_str(), &st) != 0) return false;
  // f_bavail counts the blocks an unprivileged user may still take, in units of f_frsize. Widening
  // first avoids overflow where the field is 32 bits. With 4096-byte blocks, 15 free (61440) is
  // full and 16 (65536) is not.
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize < 65536;
}

bool CheckForDevice(const TUsbContext& ctx, TUsbFailure* failure) {
  const TProcessResult server = RunAdb(ctx, {"start-server"}, ctx.ServerTimeLimitMs);
  NoteFailure(server, "start-server", ctx.ServerTimeLimitMs, failure);
  bool result = server.Succeeded();

  const std::string snFile = ctx.DataFolder + "/" + SerialNumberFileName;
  // Asked even if start-server failed; that failure is already held in result, which nothing below
  // sets back to true.
  const TProcessResult serial = RunAdb(ctx, {"get-serialno"}, ctx.SerialTimeLimitMs, snFile);
  NoteFailure(serial, "get-serialno", ctx.SerialTimeLimitMs, failure);
  if (!serial.Succeeded()) result = false;

  ctx.Clock.Sleep(500);

  std::ifstream in(snFile, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A missing or unreadable file gives an empty text, and a text of blanks or line ends alone
  // names no device either.
  bool named = false;
  for (char c : text) named = named || !IsSpace(c);
  if (!named || text.find("unknown") != std::string::npos) result = false;
  return result;
}

bool GetFileFromAndroid(const TUsbContext& ctx, TUsbFailure* failure) {
  const std::string local = PhoneDatabasePath(ctx.DataFolder);
  // Taken before the pull, since afterwards there would be nothing to compare the file's time
  // with.
  timespec before {};
  const bool existed = ModificationTime(local, before);

  const TProcessResult pull = RunAdb(
      ctx, {"pull", std::string(PhoneFilesFolder) + PhoneDatabaseName, ctx.DataFolder},
      ctx.TransferTimeLimitMs);
  NoteFailure(pull, "pull", ctx.TransferTimeLimitMs, failure);
  if (failure && failure->empty() && !pull.Succeeded() && FolderDiskFull(ctx.DataFolder))
    *failure = FolderFullMessage(ctx.DataFolder);
  if (!pull.Succeeded()) return false;

  timespec after {};
  if (!ModificationTime(local, after)) return false;
  // Any difference counts, not only a later time, as the new file may carry an older one. The
  // nanoseconds tell apart two fetches within the same second.
  const bool fetched =
      !existed || after.tv_sec != before.tv_sec || after.tv_nsec != before.tv_nsec;
  // The journals go only after a proven fetch; before that they still belong to the database in
  // place, and removing them could lose its unfinished changes.
  return fetched && DiscardOldJournals(local);
}

bool SendFileToAndroid(const TUsbContext& ctx) {
  // The phone gets a whole file or none: an interrupt does not break the
  // push off (a stopped push can leave the phone a part of its database);
  // the time limit still ends a hung adb.
  TUsbContext whole = ctx;
  // Cleared on a copy, so the caller's context keeps its interrupt check for other runs.
  whole.Interrupted = nullptr;
  return RunAdb(whole, {"push", PhoneDatabasePath(ctx.DataFolder), PhoneFilesFolder},
                ctx.TransferTimeLimitMs)
      .Succeeded();
}

}  // namespace nx
