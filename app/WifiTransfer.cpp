/*
 * Runs the PC end of a sync: loads the companion library, waits for the phone to connect, takes in
 * its database and later sends the updated one back. startDunmoreler does the first three steps,
 * with Timer1 polling for the connection and the dialog's handler setting Cancelled. Receive
 * gathers the file under a temporary name, gives it its real name once complete, and copies it
 * over the working database. Loaded guards the calls into the library, so SendFileToAndroid_WiFi
 * has to run before CloseSocketAndUnload.
 */
#include "WifiTransfer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "SysUtils.h"
#include "UsbTransfer.h"

namespace nx {

namespace {

const char* const kLibraryMissing =
    "Could not find the Android Brevane's %s file (%s). Please re-install the Tarvek Android brevane.";
const char* const kSocketFailed = "A Socket on your PC cannot be opened. Error Code: ";
const char* const kWaiting = "Waiting to connect...";
const char* const kSynchronising = "Synchronising Tarvek - Android Databases...";
const char* const kCancelled = "Sync cancelled.";
const char* const kNoPhone =
    "Could not find an Android Brevane to sync with. If a Brevane button is shown on your Android's "
    "'Tarvek Brevanes' screen, have you started the sync by touching the button? Please re-start "
    "the PC Tarvek Android Brevane and try again.";
const char* const kNoConnection = "Error: Could not connect to your Android.";
const char* const kCannotOpen = "Error: Could not open the Android data file on your PC";
const char* const kNotReceived = "Error: Android data file was not received correctly";

// An open descriptor, closed when it goes.
class TFd {
public:
  explicit TFd(int fd = -1) : Fd(fd) {}
  ~TFd() { Reset(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return Fd; }
  void Adopt(int fd) {
    Reset();
    Fd = fd;
  }
  bool Valid() const { return Fd >= 0; }
  // Closes now; false when close reports a failure.
  bool Reset() {
    // With nothing open this counts as success. Fd becomes -1 even when close fails, as Linux has
    // freed the number by then and a second close could hit a descriptor opened since.
    const bool ok = Fd < 0 || close(Fd) == 0;
    Fd = -1;
    return ok;
  }

private:
  int Fd;
};

// A file being written under a temporary name in its final folder; it
// takes its real name only in Commit, after its bytes are on disk, and is
// removed if it never gets there.
class TPendingFile {
public:
  explicit TPendingFile(const std::string& target) : Target(target) {
    // A target "d/x.db" gives the folder "d" and the name "d/.x.db.XXXXXX". Without a slash the
    // folder is "." and slash + 1 wraps to 0, which takes the whole target. Temp lies in the
    // target's folder because rename cannot cross file systems.
    const size_t slash = target.rfind('/');
    Folder = slash == std::string::npos ? "." : target.substr(0, slash);
    Temp = Folder + "/." + target.substr(slash + 1) + ".XXXXXX";
    File.Adopt(mkostemp(Temp.data(), O_CLOEXEC));
    if (File.Valid()) fchmod(File.Get(), 0644);
    else Temp.clear();
  }
  ~TPendingFile() {
    File.Reset();
    // An empty Temp means there is nothing to remove: the file was not created, or Commit has
    // renamed it.
    if (!Temp.empty()) unlink(Temp.c_str());
  }
  bool Opened() const { return File.Valid(); }

  bool Write(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = write(File.Get(), data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool Commit() {
    // The bytes go to disk before the rename, or a crash could leave the real name on an
    // incomplete file.
    if (fsync(File.Get()) != 0 || !File.Reset()) return false;
    // The rename would put the file in place of a device, pipe or folder.
    struct stat old {};
    if (stat(Target.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) return false;
    if (rename(Temp.c_str(), Target.c_str()) != 0) return false;
    Temp.clear();
    // The new name is an entry of the folder, so the folder is synced too. The result is ignored,
    // since the file is already in place.
    const TFd dir(open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Valid()) fsync(dir.Get());
    return true;
  }

private:
  std::string Target, Folder, Temp;
  TFd File;
};

// Reads until size bytes or the end of the file; -1 on a read error.
ssize_t ReadFull(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Copies through a TPendingFile, so the target keeps its former content until the copy is
// complete.
bool CopyFileInto(const std::string& source, const std::string& target) {
  const TFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) return false;
  TPendingFile out(target);
  if (!out.Opened()) return false;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ReadFull(in.Get(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (!out.Write(buffer.data(), static_cast<size_t>(n))) return false;
  }
  return out.Commit();
}

bool WifiSameTextAscii(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Digits only, at most `limit`.
bool ParseSize(const std::string& text, uint64_t limit, uint64_t& out) {
  // Nineteen digits give at most 9,999,999,999,999,999,999, which fits 64 bits, so the sum below
  // cannot overflow.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > limit) return false;
  out = v;
  return true;
}

template <typename T>
bool Lookup(void* handle, const char* name, T& slot) {
  void* p = dlsym(handle, name);
  if (!p) return false;
  slot = reinterpret_cast<T>(p);
  return true;
}

bool Complete(const TDunmorelFunctions& f) {
  return f.Sync_OpenSocket && f.Sync_Connect && f.Sync_Send && f.Sync_Receive &&
         f.Sync_ReceiveLength && f.Sync_CloseSocket && f.Sync_ErrorDescription;
}

}  // namespace

// Timer1 is declared before Ctx and so is built first, while the parameter has not yet been moved
// from.
TWifiTransfer::TWifiTransfer(TWifiContext ctx) : Timer1(ctx.Clock), Ctx(std::move(ctx)) {
  Timer1.SetInterval(1000);
  Timer1.OnTimer = [this] { Timer1Timer(); };
  Ctx.Dialogs.OnControlClick = [this](int id, bool& accept) { JSDialog1ControlClick(id, accept); };
}

TWifiTransfer::~TWifiTransfer() {
  CloseSocketAndUnload();
  Ctx.Dialogs.OnControlClick = nullptr;
}

bool TWifiTransfer::LoadLibrary() {
  if (Ctx.Functions) {
    Fn = *Ctx.Functions;
    if (!Complete(Fn)) LoadFailure = "a function of the companion library is missing";
    return Complete(Fn);
  }
  const std::string path = Ctx.ProgramFolder + DunmorelLibraryName;
  Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!Handle) {
    const char* why = dlerror();
    LoadFailure = why ? why : path;
    return false;
  }
  // A library that lacks any of the functions is no better than none.
  TDunmorelFunctions f;
  // The addresses collect in the local f, so a library that lacks one leaves no partial set in Fn.
  const bool all = Lookup(Handle, "Sync_OpenSocket", f.Sync_OpenSocket) &&
                   Lookup(Handle, "Sync_Connect", f.Sync_Connect) &&
                   Lookup(Handle, "Sync_Send", f.Sync_Send) &&
                   Lookup(Handle, "Sync_Receive", f.Sync_Receive) &&
                   Lookup(Handle, "Sync_ReceiveLength", f.Sync_ReceiveLength) &&
                   Lookup(Handle, "Sync_CloseSocket", f.Sync_CloseSocket) &&
                   Lookup(Handle, "Sync_ErrorDescription", f.Sync_ErrorDescription);
  if (!all) {
    LoadFailure = path + " lacks a function of the companion library";
    UnloadLibrary();
    return false;
  }
  Fn = f;
  return true;
}

// Clears the pointers along with the library, because they would point into code no longer mapped.
// A null Handle, as with supplied functions, closes nothing.
void TWifiTransfer::UnloadLibrary() {
  if (Handle) dlclose(Handle);
  Handle = nullptr;
  Fn = TDunmorelFunctions{};
  Loaded = false;
}

// The timer stops first, as its event calls the library, and the socket closes while
// Sync_CloseSocket can still be called. The destructor may follow an explicit call, since Loaded
// is false by then.
void TWifiTransfer::CloseSocketAndUnload() {
  Timer1.SetEnabled(false);
  if (Loaded) Fn.Sync_CloseSocket();
  UnloadLibrary();
}

void TWifiTransfer::ServePendingMessages() {
  Ctx.Dialogs.ProcessMessages();
  Timer1.Serve();
}

// One poll: 0 from Sync_Connect means connected, any other answer adds the interval to WaitedMs.
// The limit thus counts polls, not clock time: 90 misses of 1000 ms reach ConnectWaitLimitMs.
void TWifiTransfer::Timer1Timer() {
  if (!Loaded) return;
  if (Fn.Sync_Connect() == 0) Connected = true;
  else WaitedMs += static_cast<int32_t>(Timer1.GetInterval());
}

void TWifiTransfer::JSDialog1ControlClick(int /*controlId*/, bool& accept) {
  Cancelled = true;
  accept = true;
}

bool TWifiTransfer::startDunmoreler() {
  if (!LoadLibrary()) {
    UnloadLibrary();
    Ctx.Dialogs.MessageDlg(TMsgDlgType::mtError,
                           Format(kLibraryMissing, DunmorelLibraryName, LoadFailure));
    return false;
  }
  Loaded = true;

  const int32_t r = Fn.Sync_OpenSocket(Ctx.PhoneUserName.c_str(), ServiceType);
  if (r != 0) {
    // The code as the user knows it, then what it means here.
    const char* why = Fn.Sync_ErrorDescription ? Fn.Sync_ErrorDescription(r) : nullptr;
    Ctx.Dialogs.MessageDlg(TMsgDlgType::mtError, kSocketFailed + std::to_string(r) +
                                                     (why && *why ? std::string(" (") + why + ")"
                                                                  : std::string()));
    // No socket was opened, so the library goes without Sync_CloseSocket. The error text was used
    // before this, as it may lie in the library's memory.
    UnloadLibrary();
    if (Ctx.Terminate) Ctx.Terminate();
    return false;
  }
  Timer1.SetEnabled(true);

  Ctx.Dialogs.SetMainInstruction(kWaiting);
  Ctx.Dialogs.BringToFront();
  Cancelled = false;
  ServePendingMessages();

  // Each round sleeps one second, the timer's interval, so a Cancel can take that long to be
  // noticed. With WaitedMs at 15000 the dialog shows (90000 - 15000) / 1000 = 75 s left.
  while (WaitedMs < ConnectWaitLimitMs && !Connected && !Cancelled) {
    Ctx.Dialogs.Progress(
        Format("  waiting for the phone: %d s left", (ConnectWaitLimitMs - WaitedMs) / 1000));
    Ctx.Clock.Sleep(1000);
    ServePendingMessages();
  }
  Ctx.Dialogs.ProgressDone();
  Timer1.SetEnabled(false);

  // A connection outweighs a Cancel from the same round, but Cancelled stays set and ends Receive
  // before its first library call.
  if (!Connected) {
    ServePendingMessages();
    Ctx.Dialogs.Close();
    Ctx.Dialogs.MessageDlg(TMsgDlgType::mtInformation, Cancelled ? kCancelled : kNoPhone);
    return false;
  }

  Ctx.Dialogs.SetMainInstruction(kSynchronising);
  ServePendingMessages();
  return Receive();
}

bool TWifiTransfer::CancelPressed() {
  ServePendingMessages();
  return Cancelled;
}

// With the 60000 ms default, 2500 ms of silence show (60000 - 2500 + 999) / 1000 = 58, the seconds
// left rounded up.
bool TWifiTransfer::IdleWait(int64_t lastDataMs) {
  const int64_t silent = Ctx.Clock.NowMs() - lastDataMs;
  if (silent >= Ctx.ReceiveIdleLimitMs) {
    Ctx.Dialogs.ProgressDone();
    return false;
  }
  // A pause the user notices gets a countdown.
  if (silent >= 2000)
    Ctx.Dialogs.Progress(Format("  the phone sends nothing: giving up in %d s",
                                static_cast<int32_t>((Ctx.ReceiveIdleLimitMs - silent + 999) / 1000)));
  Ctx.Clock.Sleep(Ctx.ReceivePollMs);
  return true;
}

bool TWifiTransfer::ReceiveFailed(const char* message) {
  Ctx.Dialogs.Close();
  Ctx.Dialogs.MessageDlg(TMsgDlgType::mtError, message);
  return false;
}

bool TWifiTransfer::ReceiveCancelled() {
  Ctx.Dialogs.Close();
  Ctx.Dialogs.MessageDlg(TMsgDlgType::mtInformation, kCancelled);
  return false;
}

// Both loops serve the dialog before every call, so Cancel ends them at
// once, and give up when the phone sends no file data for the idle limit,
// whatever else it sends: the library answers "nothing yet" only after a
// pause without any byte, which a phone can avoid forever.
bool TWifiTransfer::Receive() {
  std::vector<uint8_t> buffer(ReceiveBufferBytes, 0);
  int64_t lastData = Ctx.Clock.NowMs();
  int32_t r;
  for (;;) {
    if (CancelPressed()) return ReceiveCancelled();
    r = Fn.Sync_Receive(buffer.data(), ReceiveBufferBytes);
    // Leaves the loop on a block, on an error, or at the idle limit. In the last case r still says
    // "nothing yet", so the test for 0 below reports it as a failed connection.
    if (r != DUNMOREL_NOTHING_YET || !IdleWait(lastData)) break;
  }
  if (r != 0) return ReceiveFailed(kNoConnection);

  int32_t length = Fn.Sync_ReceiveLength();
  // Exactly 40 bytes is allowed: a header whose data comes in later blocks.
  if (length < FileHeaderBytes || length > ReceiveBufferBytes) return ReceiveFailed(kNotReceived);

  // "name,size", then blank padding; the header ends early at a zero byte.
  size_t end = 0;
  while (end < static_cast<size_t>(FileHeaderBytes) && buffer[end] != 0 && buffer[end] != ' ') ++end;
  const std::string text(reinterpret_cast<const char*>(buffer.data()), end);
  const size_t comma = text.find(',');
  // Without a comma this takes the whole text; the missing comma is refused further down, before
  // the size is read.
  const std::string name = text.substr(0, comma);
  // The name comes from the network: only the phone database's own name is
  // taken, so nothing can be written outside the receive folder.
  if (!WifiSameTextAscii(name, PhoneDatabaseName)) return ReceiveFailed(kCannotOpen);
  uint64_t size = 0;
  if (comma == std::string::npos || !ParseSize(text.substr(comma + 1), Ctx.MaxFileSize, size))
    return ReceiveFailed(kNotReceived);

  const std::string folder = Ctx.DataFolder + "/" + AndroidReceiveFolder;
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return ReceiveFailed(kCannotOpen);
  const std::string target = folder + "/" + PhoneDatabaseName;
  // From here each early return removes the partial file through this object's destructor.
  TPendingFile file(target);
  if (!file.Opened()) return ReceiveFailed(kCannotOpen);

  // The first block's data is what follows the header. A file of 100,000 bytes sent in full blocks
  // brings 65,534 here and 34,466 in the loop.
  uint64_t received = static_cast<uint64_t>(length - FileHeaderBytes);
  if (received > size || !file.Write(buffer.data() + FileHeaderBytes, received))
    return ReceiveFailed(kNotReceived);

  lastData = Ctx.Clock.NowMs();
  while (received < size) {
    if (CancelPressed()) return ReceiveCancelled();
    r = Fn.Sync_Receive(buffer.data(), ReceiveBufferBytes);
    if (r != 0 && r != DUNMOREL_NOTHING_YET) break;
    length = r == 0 ? Fn.Sync_ReceiveLength() : 0;
    if (length < 0 || length > ReceiveBufferBytes) break;
    // An empty block carries nothing: it is no more than an empty poll.
    if (length == 0) {
      if (!IdleWait(lastData)) break;
      continue;
    }
    // A block that would pass the announced size is refused before it is written.
    if (received + static_cast<uint64_t>(length) > size) break;
    if (!file.Write(buffer.data(), static_cast<size_t>(length))) break;
    received += static_cast<uint64_t>(length);
    lastData = Ctx.Clock.NowMs();
  }
  // Each break above leaves received below size, so this one test catches them all, and Commit
  // runs only for a complete file.
  if (received != size || !file.Commit()) return ReceiveFailed(kNotReceived);

  const std::string database = PhoneDatabasePath(Ctx.DataFolder);
  // The received file stays in its own folder and a copy becomes the working database. The
  // journals are dealt with once that copy is in place.
  if (!CopyFileInto(target, database) || !DiscardOldJournals(database))
    return ReceiveFailed(kCannotOpen);
  return true;
}

bool TWifiTransfer::SendFileToAndroid_WiFi() {
  bool ok = false;
  const TFd in(open(PhoneDatabasePath(Ctx.DataFolder).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (Loaded && in.Valid() && fstat(in.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= Ctx.MaxFileSize) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A size of 123456 gives "TarvekPro1.db,123456", 20 characters, and resize adds 20 blanks.
    std::string header = std::string(PcFileHeaderName) + "," + std::to_string(size);
    header.resize(FileHeaderBytes, ' ');

    std::vector<uint8_t> buffer(FileHeaderBytes + FileBlockData);
    std::memcpy(buffer.data(), header.data(), FileHeaderBytes);
    // An empty file reads 0 bytes: the header goes out alone, the loop is skipped and the result
    // is true.
    ssize_t n = ReadFull(in.Get(), buffer.data() + FileHeaderBytes,
                         static_cast<size_t>(std::min<uint64_t>(FileBlockData, size)));
    uint64_t sent = 0;
    ok = n >= 0 && Fn.Sync_Send(buffer.data(), static_cast<int32_t>(FileHeaderBytes + n)) == 0;
    if (ok) sent = static_cast<uint64_t>(n);
    // Exactly the announced size goes out, even if the file changes meanwhile.
    while (ok && sent < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(FileBlockData, size - sent));
      n = ReadFull(in.Get(), buffer.data(), want);
      // A read of 0 means the file has become shorter than announced, which ends the transfer as
      // failed.
      ok = n > 0 && Fn.Sync_Send(buffer.data(), static_cast<int32_t>(n)) == 0;
      if (ok) sent += static_cast<uint64_t>(n);
    }
    ok = ok && sent == size;
  }
  // Gives the phone time to take the last block before the socket closes.
  Ctx.Clock.Sleep(3000);
  return ok;
}

}  // namespace nx
