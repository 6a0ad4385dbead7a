#include "UsbTransfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace nx {

namespace {

TProcessResult RunAdb(const TUsbContext& ctx, std::vector<std::string> args, int64_t limitMs,
                      std::string stdoutFile = {}) {
  args.insert(args.begin(), "adb");
  TProcessOptions options;
  options.StdoutFile = std::move(stdoutFile);
  options.TimeLimitMs = limitMs;
  return ctx.Runner.Run(args, options);
}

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
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    if (unlink((databasePath + suffix).c_str()) != 0 && errno != ENOENT) ok = false;
  return ok;
}

bool CheckForDevice(const TUsbContext& ctx) {
  bool result = RunAdb(ctx, {"start-server"}, ctx.ServerTimeLimitMs).Succeeded();

  const std::string snFile = ctx.DataFolder + "/" + SerialNumberFileName;
  const TProcessResult serial = RunAdb(ctx, {"get-serialno"}, ctx.SerialTimeLimitMs, snFile);
  if (!serial.Succeeded()) result = false;

  ctx.Clock.Sleep(500);

  std::ifstream in(snFile, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool named = false;
  for (char c : text) named = named || !IsSpace(c);
  if (!named || text.find("unknown") != std::string::npos) result = false;
  return result;
}

bool GetFileFromAndroid(const TUsbContext& ctx) {
  const std::string local = PhoneDatabasePath(ctx.DataFolder);
  timespec before {};
  const bool existed = ModificationTime(local, before);

  const TProcessResult pull = RunAdb(
      ctx, {"pull", std::string(PhoneFilesFolder) + PhoneDatabaseName, ctx.DataFolder},
      ctx.TransferTimeLimitMs);
  if (!pull.Succeeded()) return false;

  timespec after {};
  if (!ModificationTime(local, after)) return false;
  const bool fetched =
      !existed || after.tv_sec != before.tv_sec || after.tv_nsec != before.tv_nsec;
  return fetched && DiscardOldJournals(local);
}

bool SendFileToAndroid(const TUsbContext& ctx) {
  return RunAdb(ctx, {"push", PhoneDatabasePath(ctx.DataFolder), PhoneFilesFolder},
                ctx.TransferTimeLimitMs)
      .Succeeded();
}

}  // namespace nx
