// The Wi-Fi transfer end to end over loopback: the real companion library,
// loaded with dlopen, and its phone-side peer playing the phone app.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>

#include "WifiTransfer.h"
#include "dunmorel/DunmorelFraming.h"
#include "platform/TempFolder.h"

// POSIX leaves this declaration to the program. TPeer hands it to posix_spawn, so the peer
// inherits the test's environment.
extern char** environ;

namespace nx {
namespace {

using nxtest::FileExists;
using nxtest::ReadFile;
using nxtest::WriteFile;

// NX_BINARY_DIR takes precedence; otherwise the folder of the running test program is used, read
// from Linux's /proc.
std::string BinaryDir() {
  if (const char* dir = getenv("NX_BINARY_DIR")) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// Repeatable test data. The i * 131 term alone repeats every 256 bytes, which could hide a lost or
// swapped piece; i >> 9 shifts the pattern by one every 512 bytes. With seed 1, byte 0 is 17 and
// byte 512 is 18. Different seeds keep the phone's file and the PC's file apart.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
  return s;
}

// The phone-side peer as a child process whose standard output we read.
class TPeer {
public:
  TPeer(const std::string& exe, const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that adddup2 makes as
    // descriptor 1 does not inherit the flag and stays open as the peer's standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The array borrows its pointers from exe and args, which outlive the posix_spawn call; the
    // list must end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawn returns its error number directly. After a failure Pid is -1, and Wait and the
    // destructor then leave the process calls out.
    if (posix_spawn(&Pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end, or the reads would never see the end of the output
    // after the peer has exited.
    close(fds[1]);
    Out = fds[0];
  }
  ~TPeer() {
    // Wait sets Pid to -1 once the child is reaped, so a peer that was already waited for is not
    // signalled again. Killing alone would leave a zombie, hence the Wait, which still needs Out
    // open.
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      Wait();
    }
    if (Out >= 0) close(Out);
  }

  // Reads the peer's output until it holds the line (an event, not a
  // deadline: the limit only keeps a broken peer from hanging the test).
  bool WaitForLine(const std::string& line) {
    // Searches all output collected so far, so a line that arrived with an earlier read is found
    // too. The added line break keeps a half-received line from matching. The 60 seconds apply to
    // each poll and start again whenever output arrives.
    for (;;) {
      if (Output.find(line + "\n") != std::string::npos) return true;
      pollfd p{Out, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return false;
      char buf[512];
      const ssize_t n = read(Out, buf, sizeof buf);
      if (n <= 0) return false;
      Output.append(buf, static_cast<size_t>(n));
    }
  }

  // Returns the exit code, or -1 if a signal ended the peer or there is no child left to wait for.
  // The rest of the pipe is read after the exit, so Output is complete for the checks and failure
  // messages that follow.
  int Wait() {
    int status = 0;
    if (Pid > 0 && waitpid(Pid, &status, 0) == Pid) {
      Pid = -1;
      char buf[512];
      ssize_t n;
      while ((n = read(Out, buf, sizeof buf)) > 0) Output.append(buf, static_cast<size_t>(n));
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return -1;
  }

  std::string Output;

private:
  pid_t Pid = -1;
  int Out = -1;
};

// A phone played by the test itself, writing raw frames into its socket
// from the clock's tick handler, so that what it sends follows the
// program's clock. It never blocks: what the socket does not take now
// waits for the next tick.
class TRawPhone {
public:
  ~TRawPhone() {
    if (Fd >= 0) close(Fd);
  }

  // Fails if the port file is missing or holds no number yet, so it may be called only after the
  // program has opened its socket.
  bool Connect(const std::string& portFile) {
    std::ifstream in(portFile);
    int port = 0;
    if (!(in >> port)) return false;
    Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Fd >= 0 && connect(Fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }

  // The length prefix, then the bytes.
  void Queue(const std::string& block) {
    // An empty block is queued as its length prefix alone, with a length of zero. Nothing leaves
    // before Flush is called.
    const auto prefix = dunmorel::EncodeBlockLength(static_cast<uint32_t>(block.size()));
    Pending.append(prefix.begin(), prefix.end());
    Pending += block;
  }

  void Flush() {
    while (!Pending.empty()) {
      // MSG_NOSIGNAL turns a closed connection into an error return; the default SIGPIPE would end
      // the whole test program. After a partial send only the accepted bytes are erased, so the
      // next call continues in the middle of the block and the framing stays intact.
      const ssize_t n = send(Fd, Pending.data(), Pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // full for now, or the PC has gone
      Pending.erase(0, static_cast<size_t>(n));
    }
  }

private:
  int Fd = -1;
  std::string Pending;
};

// The real library's functions, with Sync_Receive's answers counted, so
// that a test can tell a flood of empty blocks from silence.
struct TReceiveCounts {
  int NothingYet = 0, Empty = 0, Data = 0;
};
// The function table holds plain function pointers, which cannot carry an object, so the wrapper
// finds the real functions and its counts here. For that reason only one TCountedLibrary may exist
// at a time.
TSync_Receive RealReceive = nullptr;
TSync_ReceiveLength RealReceiveLength = nullptr;
TReceiveCounts Counts;

int32_t CountedReceive(void* buf, int32_t maxLen) {
  // A result of 0 means that a block came in, and only its length tells an empty one from data.
  // Other results, such as errors, are passed on uncounted.
  const int32_t r = RealReceive(buf, maxLen);
  if (r == DUNMOREL_NOTHING_YET) ++Counts.NothingYet;
  else if (r == 0 && RealReceiveLength() == 0) ++Counts.Empty;
  else if (r == 0) ++Counts.Data;
  return r;
}

class TCountedLibrary {
public:
  // If dlopen fails, the constructor returns with Handle null and no functions looked up, so a
  // test has to check Handle before it uses Fn.
  explicit TCountedLibrary(const std::string& path) : Handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!Handle) return;
    auto get = [this](const char* name) { return dlsym(Handle, name); };
    Fn.Sync_OpenSocket = reinterpret_cast<TSync_OpenSocket>(get("Sync_OpenSocket"));
    Fn.Sync_Connect = reinterpret_cast<TSync_Connect>(get("Sync_Connect"));
    Fn.Sync_Send = reinterpret_cast<TSync_Send>(get("Sync_Send"));
    Fn.Sync_ReceiveLength = reinterpret_cast<TSync_ReceiveLength>(get("Sync_ReceiveLength"));
    Fn.Sync_CloseSocket = reinterpret_cast<TSync_CloseSocket>(get("Sync_CloseSocket"));
    Fn.Sync_ErrorDescription = reinterpret_cast<TSync_ErrorDescription>(get("Sync_ErrorDescription"));
    RealReceive = reinterpret_cast<TSync_Receive>(get("Sync_Receive"));
    RealReceiveLength = Fn.Sync_ReceiveLength;
    // Only the receive function is replaced. If the library lacks it, the entry stays null instead
    // of pointing to a wrapper with nothing behind it.
    Fn.Sync_Receive = RealReceive ? CountedReceive : nullptr;
    Counts = {};
  }
  // After dlclose the pointers in Fn lead nowhere, so a transfer that uses them has to be
  // destroyed first.
  ~TCountedLibrary() {
    if (Handle) dlclose(Handle);
    RealReceive = nullptr;
    RealReceiveLength = nullptr;
  }
  // A copy would close a handle that it had not opened.
  TCountedLibrary(const TCountedLibrary&) = delete;
  TCountedLibrary& operator=(const TCountedLibrary&) = delete;

  void* Handle;
  TDunmorelFunctions Fn;
};

// Runs the real TWifiTransfer against a real socket, with recorded dialogs and a clock under the
// test's control. The phone acts inside the clock's tick handler, either as the peer process or as
// TRawPhone, so the expected times can be exact numbers.
class WifiLoopbackTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FileExists(LibraryFolder + DunmorelLibraryName) && FileExists(PeerExe))
        << "build the targets dunmorel and dunmorel_peer first (looked in " << LibraryFolder << ")";
    ASSERT_EQ(mkdir(DataFolder.c_str(), 0755), 0);
    // The failure tests look for this text afterwards to see that the existing database was not
    // touched.
    WriteFile(DataFolder + "/tarvekpro.db", "old database");
    // The library takes its network settings from the environment. Port 0 lets the system pick a
    // free port, and the port file tells the phone side which one it was.
    setenv("DUNMOREL_ADDRESS", "127.0.0.1", 1);
    setenv("DUNMOREL_PORT", "0", 1);
    setenv("DUNMOREL_PORT_FILE", PortFile.c_str(), 1);
    setenv("DUNMOREL_NO_ANNOUNCE", "1", 1);
  }
  void TearDown() override {
    for (const char* v : {"DUNMOREL_ADDRESS", "DUNMOREL_PORT", "DUNMOREL_PORT_FILE", "DUNMOREL_NO_ANNOUNCE"})
      unsetenv(v);
  }

  TWifiContext Context() {
    // The callback captures this fixture, so a transfer must not outlive the test. It counts
    // requests to terminate instead of ending the program.
    return TWifiContext{DataFolder, LibraryFolder, Dialogs, Clock, "J. Pilot", [this] { ++Terminated; }};
  }

  // Starts the peer at the given clock tick from now, once the socket is
  // open, and holds that tick until the peer reports its connection.
  void PhoneConnectsAtTick(int tick, std::vector<std::string> args) {
    args.insert(args.end(), {"--port-file", PortFile, "--wait-ms", "120000"});
    // The counter is shared because the handler runs long after this function has returned, and a
    // lambda that is not mutable could not change a counter held by value.
    auto ticks = std::make_shared<int>(0);
    Clock.SetTickHandler(1000, [this, tick, args, ticks](int64_t) {
      if (++*ticks != tick) return;
      Peer = std::make_unique<TPeer>(PeerExe, args);
      // Waiting inside the tick holds the program's clock still while the process starts and
      // connects, so a slow machine does not change the measured waiting time.
      PeerConnected = Peer->WaitForLine("connected");
    });
  }

  std::string OnlyMessage() const {
    const auto m = Dialogs.Messages();
    // With no message or several, the count is returned in brackets, so a failed comparison shows
    // how many there were.
    return m.size() == 1 ? m[0].Content : "(" + std::to_string(m.size()) + " messages)";
  }

  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Dir.Path)) {
      const std::string p = e.path().string().substr(Dir.Path.size());
      // The port file and the Android folder may appear during a run and are left out; a file
      // inside that folder would still be listed. Sorting is needed because directory iteration
      // has no fixed order.
      if (p != "/port" && p != "/Tarvek Pro/Android") out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The phone sends `phone`, receives the PC's file back; both ends check.
  void RoundTrip(const std::string& phone, const std::string& pc) {
    WriteFile(Dir / "phone.db", phone);
    PhoneConnectsAtTick(3, {"--send", Dir / "phone.db", "--receive", Dir / "back.db"});
    Dialogs.Show();
    TWifiTransfer t(Context());
    ASSERT_TRUE(t.startDunmoreler()) << OnlyMessage();
    ASSERT_TRUE(PeerConnected);
    // The peer starts at the third one-second tick, and the recorded wait is then 2000 ms.
    EXPECT_EQ(t.ConnectWaitMs(), 2000);
    EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), phone);
    EXPECT_EQ(ReadFile(DataFolder + "/Android/tarvekpro.db"), phone);

    // The PC's file is given other contents before it goes back, so the phone's own data returned
    // unchanged could not pass.
    WriteFile(DataFolder + "/tarvekpro.db", pc);
    EXPECT_TRUE(t.SendFileToAndroid_WiFi());
    t.CloseSocketAndUnload();
    EXPECT_EQ(Peer->Wait(), 0) << Peer->Output;
    // The file goes back under the name TarvekPro1.db, not under the name it has on the PC. Its
    // size in this line and the comparison of back.db check both what the peer counted and what it
    // stored.
    EXPECT_NE(Peer->Output.find("received TarvekPro1.db " + std::to_string(pc.size()) + "\n"),
              std::string::npos)
        << Peer->Output;
    EXPECT_EQ(ReadFile(Dir / "back.db"), pc);
    EXPECT_TRUE(Dialogs.Messages().empty());
  }

  // At the first Timer1 tick a raw phone connects and sends the first block
  // of a 70,000-byte file; from then on it sends an empty block every 5 ms
  // of the clock, without end. A few empty blocks go ahead of the clock,
  // so that the library always has one to hand out and never answers
  // "nothing yet".
  void FloodOfEmptyBlocksFromTheFirstTick(TManualClock::TTickHandler alsoOnTick = {}) {
    // Ticks come every 5 ms, so the equality with 1000 is met exactly once. The extra handler runs
    // first, also before the phone has connected. The header announces 70,000 bytes but only 1,000
    // follow, so the file can never become complete.
    Clock.SetTickHandler(5, [this, alsoOnTick](int64_t now) {
      if (alsoOnTick) alsoOnTick(now);
      if (now < 1000) return;
      if (now == 1000) {
        PeerConnected = Phone.Connect(PortFile);
        Phone.Queue(*dunmorel::BuildFileHeader("tarvekpro.db", 70000) + Bytes(1000, 6));
        for (int i = 0; i < 3; ++i) Phone.Queue("");
      }
      Phone.Queue("");
      Phone.Flush();
    });
  }

  // Everything under the data folder, with the receive folder's files.
  std::vector<std::string> DataTree() const {
    // Unlike Tree, this lists the Android folder as well, so a partial file left anywhere under
    // the data folder would show up.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(DataFolder))
      out.push_back(e.path().string().substr(DataFolder.size()));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Order matters here: the paths below are built from Dir, and PeerExe from LibraryFolder.
  // Members are destroyed in reverse, so the peer is killed and the phone's socket closed before
  // the folder goes.
  nxtest::TTempFolder Dir{"loopback"};
  std::string DataFolder = Dir / "Tarvek Pro";
  std::string PortFile = Dir / "port";
  std::string LibraryFolder = BinaryDir() + "/platform/dunmorel/";
  std::string PeerExe = LibraryFolder + "dunmorel_peer";
  TRecordingDialogs Dialogs;
  TManualClock Clock;
  std::unique_ptr<TPeer> Peer;
  TRawPhone Phone;
  bool PeerConnected = false;
  int Terminated = 0;
};

TEST_F(WifiLoopbackTest, A200KbDatabaseBothWays) { RoundTrip(Bytes(200 * 1024, 1), Bytes(200 * 1024, 2)); }

TEST_F(WifiLoopbackTest, AFileOfExactlyOneBlockBothWays) {
  RoundTrip(Bytes(65534, 3), Bytes(65534, 4));
}

TEST_F(WifiLoopbackTest, HostileHeadersAreRefusedWithNothingWritten) {
  WriteFile(Dir / "small.db", "12345");
  struct TCase {
    std::vector<std::string> Args;
    std::string Message;
  };
  const std::string cannotOpen = "Error: Could not open the Android data file on your PC";
  const std::string notReceived = "Error: Android data file was not received correctly";
  // The file really has 5 bytes. The bad names come with that correct size, so only the name can
  // cause the refusal. The size cases fail because the text is no plain number, is 1073741825
  // (2^30 + 1), or differs from 5 by one either way.
  const TCase cases[] = {
      {{"--raw-header", "../x,5"}, cannotOpen},
      {{"--raw-header", "a/b,5"}, cannotOpen},
      {{"--raw-header", "TrvekPro.ini,5"}, cannotOpen},
      {{"--raw-header", "../../../tmp/tarvekpro.db,5"}, cannotOpen},
      {{"--size-text", "12a"}, notReceived},
      {{"--size-text", "-5"}, notReceived},
      {{"--size-text", "1073741825"}, notReceived},
      {{"--size-text", "4"}, notReceived},  // more bytes than announced
      {{"--size-text", "6"}, notReceived},  // fewer, then the phone hangs up
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args[1]);
    std::vector<std::string> args{"--send", Dir / "small.db"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    PhoneConnectsAtTick(1, args);
    // The dialogs are shared by all cases, and OnlyMessage expects exactly one entry.
    Dialogs.Entries.clear();
    Dialogs.Show();
    const std::vector<std::string> before = Tree();
    {
      // The inner block destroys the transfer before the folder is compared, so whatever it does
      // on its way out is included.
      TWifiTransfer t(Context());
      EXPECT_FALSE(t.startDunmoreler());
    }
    EXPECT_TRUE(PeerConnected);
    EXPECT_EQ(OnlyMessage(), c.Message);
    EXPECT_EQ(Tree(), before);
    EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), "old database");
    // Ends this case's peer, which may still be running, before the next one starts.
    Peer.reset();
  }
}

TEST_F(WifiLoopbackTest, APhoneThatStopsHalfwayLeavesTheOldFile) {
  WriteFile(Dir / "phone.db", Bytes(200 * 1024, 5));
  // The peer stops after two blocks of a file that needs more. Neither the database nor the copy
  // in the Android folder may then exist in a new version.
  PhoneConnectsAtTick(1, {"--send", Dir / "phone.db", "--stop-after", "2"});
  TWifiTransfer t(Context());
  EXPECT_FALSE(t.startDunmoreler());
  EXPECT_EQ(OnlyMessage(), "Error: Android data file was not received correctly");
  EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), "old database");
  EXPECT_FALSE(FileExists(DataFolder + "/Android/tarvekpro.db"));
}

// The library answers "nothing yet" only after a pause without any byte; a
// phone that keeps sending empty blocks never leaves one, so only the
// program's own count of time without data can end the receive.
TEST_F(WifiLoopbackTest, AFloodOfEmptyBlocksEndsSixtySecondsAfterTheData) {
  // Declared outside the inner block, so that the library stays loaded until the transfer that
  // calls into it is gone.
  TCountedLibrary lib(LibraryFolder + DunmorelLibraryName);
  ASSERT_NE(lib.Handle, nullptr) << dlerror();
  FloodOfEmptyBlocksFromTheFirstTick();
  Dialogs.Show();
  {
    TWifiContext ctx = Context();
    ctx.Functions = &lib.Fn;
    TWifiTransfer t(ctx);
    EXPECT_FALSE(t.startDunmoreler());
  }
  EXPECT_TRUE(PeerConnected);
  // The only data arrives at 1000, and the 60 seconds run from there; the empty blocks do not
  // restart them.
  EXPECT_EQ(Clock.NowMs(), 1000 + 60000);
  EXPECT_EQ(Counts.Data, 1);
  EXPECT_EQ(Counts.NothingYet, 0) << "the flood was unbroken";
  // One empty block is taken every 10 ms, both ends of the minute included: 6001. The phone sends
  // one every 5 ms, about twice as many, so the supply does not run out.
  EXPECT_EQ(Counts.Empty, 60000 / 10 + 1);
  EXPECT_EQ(OnlyMessage(), "Error: Android data file was not received correctly");
  EXPECT_FALSE(Dialogs.Showing());
  EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), "old database");
  EXPECT_EQ(DataTree(), (std::vector<std::string>{"/Android", "/tarvekpro.db"}));
}

TEST_F(WifiLoopbackTest, CancelEndsAFloodOfEmptyBlocksAtOnce) {
  // Cancel comes five seconds into the flood. The clock must still read 6000 afterwards, so the
  // receive may not sleep once more before it notices.
  FloodOfEmptyBlocksFromTheFirstTick([this](int64_t now) {
    if (now == 6000) Dialogs.PressCancel();
  });
  Dialogs.Show();
  {
    TWifiTransfer t(Context());
    EXPECT_FALSE(t.startDunmoreler());
    EXPECT_TRUE(t.SyncCancelled());
  }
  EXPECT_TRUE(PeerConnected);
  EXPECT_EQ(Clock.NowMs(), 6000);
  EXPECT_EQ(OnlyMessage(), "Sync cancelled.");
  EXPECT_FALSE(Dialogs.Showing());
  EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), "old database");
  EXPECT_EQ(DataTree(), (std::vector<std::string>{"/Android", "/tarvekpro.db"}));
}

TEST_F(WifiLoopbackTest, EmptyBlocksMixedIntoATransferStillGiveTheWholeFile) {
  const std::string data = Bytes(70000, 7);
  Clock.SetTickHandler(5, [&](int64_t now) {
    if (now == 1000) {
      PeerConnected = Phone.Connect(PortFile);
      // The pieces are 30,000, 20,000 and 20,000 bytes, with empty blocks between and after them.
      // These must neither end the file nor count toward its 70,000 bytes.
      Phone.Queue(*dunmorel::BuildFileHeader("tarvekpro.db", data.size()) + data.substr(0, 30000));
      for (const std::string& block : {std::string(), data.substr(30000, 20000), std::string(),
                                       std::string(), data.substr(50000), std::string()})
        Phone.Queue(block);
    }
    // Flushed at every tick, because the socket may not take all the data at once.
    if (now >= 1000) Phone.Flush();
  });
  TWifiTransfer t(Context());
  ASSERT_TRUE(t.startDunmoreler()) << OnlyMessage();
  EXPECT_TRUE(PeerConnected);
  EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), data);
  EXPECT_EQ(ReadFile(DataFolder + "/Android/tarvekpro.db"), data);
  EXPECT_TRUE(Dialogs.Messages().empty());
}

TEST_F(WifiLoopbackTest, NoPhoneWithinTheWait) {
  Dialogs.Show();
  TWifiTransfer t(Context());
  EXPECT_FALSE(t.startDunmoreler());
  EXPECT_EQ(t.ConnectWaitMs(), 90000);
  // The whole wait passes on the manual clock, so the 90 seconds cost no real time. Only the first
  // 49 characters of the message are compared.
  EXPECT_EQ(Clock.SleptMs(), 90000);
  EXPECT_FALSE(Dialogs.Showing());
  EXPECT_EQ(OnlyMessage().substr(0, 49), "Could not find an Android Brevane to sync with. I");
  t.CloseSocketAndUnload();
  EXPECT_FALSE(t.LibraryLoaded());
}

TEST_F(WifiLoopbackTest, CancelWhileWaiting) {
  Clock.SetTickHandler(1000, [this](int64_t now) {
    if (now == 4000) Dialogs.PressCancel();
  });
  Dialogs.Show();
  TWifiTransfer t(Context());
  EXPECT_FALSE(t.startDunmoreler());
  EXPECT_TRUE(t.SyncCancelled());
  EXPECT_EQ(Clock.NowMs(), 4000);
  EXPECT_EQ(OnlyMessage(), "Sync cancelled.");
}

TEST_F(WifiLoopbackTest, SocketThatCannotBeOpened) {
  // Replaces the value from SetUp; TearDown removes the variable again. A socket that cannot be
  // opened also asks the program to terminate, once, and the library is already unloaded without a
  // call to CloseSocketAndUnload.
  setenv("DUNMOREL_PORT", "not a port", 1);
  TWifiTransfer t(Context());
  EXPECT_FALSE(t.startDunmoreler());
  EXPECT_EQ(OnlyMessage(), "A Socket on your PC cannot be opened. Error Code: " +
                               std::to_string(DUNMOREL_BAD_SETTING) +
                               " (Invalid network setting (address, port or time-out).)");
  EXPECT_EQ(Terminated, 1);
  EXPECT_FALSE(t.LibraryLoaded());
}

}  // namespace
}  // namespace nx
