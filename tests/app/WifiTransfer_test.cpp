// The Wi-Fi transfer's program side against a scripted stand-in for the
// companion library, so that every answer the library can give arrives
// exactly when a test wants it.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>

#include "WifiTransfer.h"
#include "platform/TempFolder.h"

namespace nx {
namespace {

using nxtest::FileExists;
using nxtest::ReadFile;
using nxtest::WriteFile;
using TDialogKind = TRecordingDialogs::TKind;

// Which of the three appears depends on how far the receive got. A file name that is refused gives
// the first, a bad size or bad data under an accepted name gives the second, and no first block at
// all gives the third.
const std::string kCannotOpen = "Error: Could not open the Android data file on your PC";
const std::string kNotReceived = "Error: Android data file was not received correctly";
const std::string kNoConnection = "Error: Could not connect to your Android.";

// One answer of Sync_Receive: a code, the block it delivers and the length
// Sync_ReceiveLength then reports (the block's own length unless set).
struct TStep {
  // 0 delivers Block. 8 means nothing has arrived yet and the receive goes on polling; the tests
  // use 9 for a connection that has ended.
  int32_t Code = 0;
  std::string Block;
  // Setting it lets a step report a length that differs from what it delivers, such as 65575 or
  // -1000 for a block of 140 bytes.
  std::optional<int32_t> Length = std::nullopt;
};

// The state behind the plain functions below, which have no context argument and reach it through
// Fake. As constructed it opens, connects on the first call and then answers 8 to every receive.
struct TFakeLibrary {
  int32_t OpenAnswer = 0;
  int ConnectOnCall = 1;  // Sync_Connect answers 0 from this call on; 0 = never
  int ConnectCalls = 0;
  std::deque<TStep> Steps;
  // Answered in turn once Steps ran out; when empty too, Sync_Receive
  // answers 8.
  std::vector<TStep> Cycle;
  // Only ever counts up; the remainder by Cycle's size picks the step, so the cycle repeats
  // without end.
  size_t CycleAt = 0;
  int ReceiveCalls = 0;
  // Runs before the step is chosen, so a Cancel pressed here still lets the current call deliver
  // its answer.
  std::function<void(int call)> OnReceive;  // runs at the start of each call
  int32_t LastLength = 0;
  int32_t MaxLenSeen = 0;
  std::vector<std::string> Sent;
  // Counted from 0; the default -1 matches no index, so every send succeeds.
  int FailSendAt = -1;  // index of the send that fails
  int CloseCalls = 0;
  std::string UserName, Service;
};

// The functions below use it unchecked, so they may run only between SetUp, which points it at the
// fixture's Lib, and TearDown, which clears it.
TFakeLibrary* Fake = nullptr;

int32_t FakeOpen(const char* user, const char* service) {
  Fake->UserName = user;
  Fake->Service = service;
  return Fake->OpenAnswer;
}
int32_t FakeConnect() {
  ++Fake->ConnectCalls;
  // With ConnectOnCall 3 the calls answer 8, 8, 0 and then stay at 0. The test for > 0 is needed
  // because any call count is >= 0, which would turn "never" into "at once".
  return Fake->ConnectOnCall > 0 && Fake->ConnectCalls >= Fake->ConnectOnCall ? 0 : 8;
}
int32_t FakeSend(const void* buf, int32_t len) {
  // Taken before the block is appended, so it is this block's own index. The failing block is
  // recorded too: FailSendAt 1 leaves two entries in Sent.
  const int index = static_cast<int>(Fake->Sent.size());
  Fake->Sent.emplace_back(static_cast<const char*>(buf), static_cast<size_t>(len));
  return index == Fake->FailSendAt ? 10 : 0;
}
int32_t FakeReceive(void* buf, int32_t maxLen) {
  Fake->MaxLenSeen = maxLen;
  // A receive loop that never ends fails its test instead of hanging it.
  if (++Fake->ReceiveCalls > 1000000) return 9;
  if (Fake->OnReceive) Fake->OnReceive(Fake->ReceiveCalls);
  TStep s{8, {}};
  // The one-off steps are used up first; Cycle takes over only when none is left.
  if (!Fake->Steps.empty()) {
    s = Fake->Steps.front();
    Fake->Steps.pop_front();
  } else if (!Fake->Cycle.empty()) {
    s = Fake->Cycle[Fake->CycleAt++ % Fake->Cycle.size()];
  }
  // A code other than 0 leaves the buffer and LastLength as the previous delivery set them.
  if (s.Code != 0) return s.Code;
  // The copy is limited to the caller's buffer, but the length reported afterwards is not. A step
  // can therefore claim 70000 bytes without this function writing past the end.
  std::memcpy(buf, s.Block.data(), std::min<size_t>(s.Block.size(), static_cast<size_t>(maxLen)));
  Fake->LastLength = s.Length.value_or(static_cast<int32_t>(s.Block.size()));
  return 0;
}
int32_t FakeReceiveLength() { return Fake->LastLength; }
int32_t FakeClose() {
  ++Fake->CloseCalls;
  return 0;
}
// The same text for every code, so a message that quotes it shows that the library was asked.
const char* FakeDescription(int32_t) { return "fake"; }

// The entries are matched by position, so their order must follow the members of
// TDunmorelFunctions.
const TDunmorelFunctions kFakeFunctions{FakeOpen,          FakeConnect, FakeSend, FakeReceive,
                                        FakeReceiveLength, FakeClose,   FakeDescription};

// Pads the text with spaces to the 40 bytes that precede the data in a first block. A text longer
// than 40 would be cut, so the case texts must stay below that.
std::string Header(const std::string& text) {
  std::string h = text;
  h.resize(40, ' ');
  return h;
}

// Repeatable bytes: seed 1 begins 1, 132, 7. The pattern repeats every 256 bytes, and 65534 is not
// a multiple of 256, so two full blocks of one file differ and a swapped or repeated block shows
// up in the comparison.
std::string PayloadBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) & 0xFF);
  return s;
}

// The blocks a phone sends for a file under a header text.
std::deque<TStep> PhoneBlocks(const std::string& headerText, const std::string& data) {
  std::deque<TStep> steps;
  // Only the first block carries the header, on top of up to 65534 data bytes. A file of 150000
  // bytes becomes 65534, 65534 and 18932; an empty file is still one block, the header alone.
  const size_t first = std::min<size_t>(data.size(), 65534);
  steps.push_back({0, Header(headerText) + data.substr(0, first)});
  for (size_t at = first; at < data.size(); at += 65534) steps.push_back({0, data.substr(at, 65534)});
  return steps;
}

// Each test gets its own folder, scripted library, recorded dialogs and manual clock. Waits are
// measured on that clock, so limits of 60 or 90 seconds can be checked to the millisecond.
class WifiTransferTest : public ::testing::Test {
protected:
  void SetUp() override {
    Fake = &Lib;
    ASSERT_EQ(mkdir(DataFolder.c_str(), 0755), 0);
    // Known content, so that a test can tell an untouched database from a replaced one.
    WriteFile(DataFolder + "/tarvekpro.db", "old database");
  }
  void TearDown() override { Fake = nullptr; }

  // The default hands over the scripted functions. With nullptr the transfer looks for
  // libdunmorel.so in the program folder, which here is the temporary folder.
  TWifiContext Context(const TDunmorelFunctions* functions = &kFakeFunctions) {
    TWifiContext ctx{DataFolder, Dir.Path + "/", Dialogs, Clock, "J. Pilot", {}};
    ctx.Functions = functions;
    ctx.Terminate = [this] { ++Terminated; };
    return ctx;
  }

  // A phone that connects at once and sends a one-byte file.
  void Connect(TWifiTransfer& t) {
    // Starting afresh clears Sent and the counters. The receive also replaces tarvekpro.db with
    // "x", so a test must set FailSendAt and write the file it wants to send after this call.
    Lib = TFakeLibrary{};
    Lib.Steps = PhoneBlocks("tarvekpro.db,1", "x");
    ASSERT_TRUE(t.startDunmoreler());
  }

  std::vector<TRecordingDialogs::TEntry> Messages() const { return Dialogs.Messages(); }
  std::string OnlyMessage() const {
    const auto m = Messages();
    // With no message or several the count is returned as text, so a failed comparison says how
    // many there were.
    return m.size() == 1 ? m[0].Content : "(" + std::to_string(m.size()) + " messages)";
  }

  // Everything under the test folder except the data folder's own files.
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    // Entries are relative to the test folder and keep their leading slash, as in "/Tarvek
    // Pro/tarvekpro.db". Directory order is unspecified, hence the sort before two lists are
    // compared.
    for (const auto& e : std::filesystem::recursive_directory_iterator(Dir.Path))
      out.push_back(e.path().string().substr(Dir.Path.size()));
    std::sort(out.begin(), out.end());
    return out;
  }

  // One case of a table of receives: a fresh scripted phone and dialog.
  void NewCase(std::deque<TStep> steps, std::vector<TStep> cycle = {}) {
    // Without this OnlyMessage would also count the messages of earlier cases. The clock is not
    // reset, so tests with several cases measure differences.
    Dialogs.Entries.clear();
    Dialogs.Show();
    // Also drops the previous OnReceive, so a case must set its own after this call. The object
    // stays at the same address and Fake remains valid.
    Lib = TFakeLibrary{};
    Lib.Steps = std::move(steps);
    Lib.Cycle = std::move(cycle);
  }

  // Runs a receive that must fail and checks what a failure leaves: the old
  // database, the dialog closed, and no file anywhere (at most an empty
  // receive folder appeared).
  void ExpectFailedReceive(bool cancelled = false) {
    std::vector<std::string> before = Tree();
    // Taken out of both lists, because the receive may create this folder or find it already
    // there.
    std::erase(before, "/Tarvek Pro/Android");
    {
      // The inner scope ends the transfer before the files are looked at, so whatever its
      // destruction does is part of the result.
      TWifiTransfer t(Context());
      EXPECT_FALSE(t.startDunmoreler());
      EXPECT_EQ(t.SyncCancelled(), cancelled);
    }
    EXPECT_FALSE(Dialogs.Showing());
    EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), "old database");
    std::vector<std::string> after = Tree();
    std::erase(after, "/Tarvek Pro/Android");
    // Comparing the whole tree also catches partial or temporary files under names the test does
    // not know.
    EXPECT_EQ(after, before);
  }

  // Must stay ahead of DataFolder, whose initializer uses it: members are initialized in the order
  // of declaration.
  nxtest::TTempFolder Dir{"wifi"};
  std::string DataFolder = Dir / "Tarvek Pro";
  TFakeLibrary Lib;
  TRecordingDialogs Dialogs;
  TManualClock Clock;
  int Terminated = 0;
};

TEST_F(WifiTransferTest, ThePhoneConnectsOnTheThirdTickAndItsFileIsReceived) {
  // Calls 1 and 2 fail and each costs a wait of 1000 ms, which gives the 2000 ms expected below.
  Lib.ConnectOnCall = 3;
  const std::string data = PayloadBytes(150000, 1);
  Lib.Steps = PhoneBlocks("tarvekpro.db," + std::to_string(data.size()), data);
  Lib.Steps.insert(Lib.Steps.begin() + 1, TStep{8, {}});  // a pause between blocks
  Dialogs.Show();
  TWifiTransfer t(Context());
  ASSERT_TRUE(t.startDunmoreler()) << OnlyMessage();
  EXPECT_TRUE(t.PhoneConnected());
  EXPECT_EQ(t.ConnectWaitMs(), 2000);
  EXPECT_EQ(Lib.ConnectCalls, 3);
  EXPECT_EQ(Lib.UserName, "J. Pilot");
  EXPECT_EQ(Lib.Service, "_tarvek._tcp");
  // MaxLenSeen holds the size passed in the latest receive call.
  EXPECT_EQ(Lib.MaxLenSeen, 65574) << "a first block of 40 + 65534 bytes must fit";
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(ReadFile(DataFolder + "/Android/tarvekpro.db"), data);
  EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), data);
  std::vector<std::string> instructions;
  for (const auto& e : Dialogs.Entries)
    if (e.Kind == TDialogKind::Instruction) instructions.push_back(e.Instruction);
  EXPECT_EQ(instructions, (std::vector<std::string>{"Waiting to connect...",
                                                    "Synchronising Tarvek - Android Databases..."}));
  // Success leaves the dialog open, unlike the failures, which close it.
  EXPECT_TRUE(Dialogs.Showing());
  t.CloseSocketAndUnload();
  EXPECT_EQ(Lib.CloseCalls, 1);
  EXPECT_FALSE(t.LibraryLoaded());
  t.CloseSocketAndUnload();
  EXPECT_EQ(Lib.CloseCalls, 1) << "the socket is closed only while the library is loaded";
}

TEST_F(WifiTransferTest, NoConnectionWithinNinetyTicks) {
  Lib.ConnectOnCall = 0;
  Dialogs.Show();
  TWifiTransfer t(Context());
  EXPECT_FALSE(t.startDunmoreler());
  EXPECT_EQ(t.ConnectWaitMs(), 90000);
  // One attempt per second: the 90 calls are each followed by a wait of 1000 ms, the last one
  // included.
  EXPECT_EQ(Lib.ConnectCalls, 90);
  EXPECT_EQ(Clock.SleptMs(), 90000);
  EXPECT_FALSE(Dialogs.Showing());
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].Type, TMsgDlgType::mtInformation);
  EXPECT_EQ(Messages()[0].Content,
            "Could not find an Android Brevane to sync with. If a Brevane button is shown on your "
            "Android's 'Tarvek Brevanes' screen, have you started the sync by touching the button? "
            "Please re-start the PC Tarvek Android Brevane and try again.");
  EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), "old database");
}

TEST_F(WifiTransferTest, CancelEndsTheWaitAtTheNextPump) {
  Lib.ConnectOnCall = 0;
  // The click comes from the clock itself, while the transfer is waiting. The time must then stand
  // at exactly 5000, so no further second is waited.
  Clock.SetTickHandler(1000, [&](int64_t now) {
    if (now == 5000) Dialogs.PressCancel();
  });
  Dialogs.Show();
  TWifiTransfer t(Context());
  EXPECT_FALSE(t.startDunmoreler());
  EXPECT_TRUE(t.SyncCancelled());
  EXPECT_EQ(Clock.NowMs(), 5000);
  EXPECT_EQ(OnlyMessage(), "Sync cancelled.");
  EXPECT_FALSE(Dialogs.Showing());
}

TEST_F(WifiTransferTest, ReceivedFilesThatAreRefused) {
  const std::string small = PayloadBytes(100, 7);
  // A full first block. Where 65600 bytes are announced it leaves 66 outstanding, so the 100 bytes
  // of small that follow are 34 too many.
  const std::string blk = PayloadBytes(65534, 3);
  struct TCase {
    const char* Name;
    std::deque<TStep> Steps;
    std::string Message;
  };
  // The limits are passed by the smallest step: 1073741825 is 1 GiB plus one byte, 65575 is one
  // more than the receive buffer, and 99 is announced for 100 bytes.
  std::vector<TCase> cases = {
      {"path upwards", PhoneBlocks("../x,100", small), kCannotOpen},
      {"path inside", PhoneBlocks("a/b,100", small), kCannotOpen},
      {"absolute path", PhoneBlocks("/tmp/tarvekpro.db,100", small), kCannotOpen},
      {"another data file", PhoneBlocks("TrvekPro.ini,100", small), kCannotOpen},
      {"name with a folder", PhoneBlocks("Android/tarvekpro.db,100", small), kCannotOpen},
      {"no comma", PhoneBlocks("tarvekpro.db", small), kNotReceived},
      {"size not digits", PhoneBlocks("tarvekpro.db,12a", small), kNotReceived},
      {"negative size", PhoneBlocks("tarvekpro.db,-5", small), kNotReceived},
      {"empty size", PhoneBlocks("tarvekpro.db,", small), kNotReceived},
      {"size above 1 GiB", PhoneBlocks("tarvekpro.db,1073741825", small), kNotReceived},
      {"size beyond 64 bits", PhoneBlocks("tarvekpro.db,99999999999999999999999", small), kNotReceived},
      {"first block shorter than the header", {{0, "tarvekpro.db,5"}}, kNotReceived},
      {"length above the buffer", {{0, Header("tarvekpro.db,100") + small, 65575}}, kNotReceived},
      {"negative length", {{0, Header("tarvekpro.db,100") + small, -1000}}, kNotReceived},
      {"more bytes than announced in the first block", PhoneBlocks("tarvekpro.db,99", small), kNotReceived},
      {"more bytes than announced later", {{0, Header("tarvekpro.db,65600") + blk}, {0, small}}, kNotReceived},
      {"later length above the buffer", {{0, Header("tarvekpro.db,65600") + blk}, {0, small, 70000}}, kNotReceived},
      {"connection ends early", {{0, Header("tarvekpro.db,65600") + blk}, {9, {}}}, kNotReceived},
      {"silent after the first block", {{0, Header("tarvekpro.db,65600") + blk}}, kNotReceived},
      {"only empty blocks after the first", {{0, Header("tarvekpro.db,65600") + blk}, {0, ""}, {0, ""}}, kNotReceived},
      {"first receive fails", {{9, {}}}, kNoConnection},
      {"silent from the start", {}, kNoConnection},
  };
  for (TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    NewCase(c.Steps);
    ExpectFailedReceive();
    EXPECT_EQ(OnlyMessage(), c.Message);
  }
}

TEST_F(WifiTransferTest, APipeWhereTheFileGoesIsLeftAlone) {
  ASSERT_EQ(mkdir((DataFolder + "/Android").c_str(), 0755), 0);
  const std::string target = DataFolder + "/Android/tarvekpro.db";
  // Opening a pipe for writing normally blocks until there is a reader, so a receive that simply
  // opened its target would hang here.
  ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
  NewCase(PhoneBlocks("tarvekpro.db,100", PayloadBytes(100, 5)));
  ExpectFailedReceive();
  EXPECT_EQ(OnlyMessage(), kNotReceived);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The tree comparison sees only names; this makes sure that the entry is still a pipe and not a
  // regular file in its place.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Only file data keeps a receive alive: a phone that answers with empty
// blocks, or with nothing, for 60 s of clock time is given up on, whether
// the library ever says "nothing yet" or not.
TEST_F(WifiTransferTest, TheReceiveEndsSixtySecondsAfterTheLastData) {
  // 70000 bytes are announced and 65534 delivered, so 4466 stay outstanding and the receive has to
  // go on asking.
  const std::string first = Header("tarvekpro.db,70000") + PayloadBytes(65534, 2);
  const TStep empty{0, ""}, nothing{8, {}};
  struct TCase {
    const char* Name;
    std::deque<TStep> Steps;
    std::vector<TStep> Cycle;
    std::string Message;
  };
  const TCase cases[] = {
      {"a flood of empty blocks after the first", {{0, first}}, {empty}, kNotReceived},
      {"empty blocks and silence in turn", {{0, first}}, {empty, nothing, empty}, kNotReceived},
      {"silence after the first block", {{0, first}}, {nothing}, kNotReceived},
      {"silence from the start", {}, {nothing}, kNoConnection},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    NewCase(c.Steps, c.Cycle);
    int64_t firstCallMs = -1;
    Lib.OnReceive = [&](int call) {
      if (call == 1) firstCallMs = Clock.NowMs();
    };
    ExpectFailedReceive();
    // The first block arrives in the first call, so the last data and the first call share one
    // clock time. Without a first block the limit likewise runs from the first call.
    EXPECT_EQ(Clock.NowMs() - firstCallMs, 60000);
    EXPECT_EQ(OnlyMessage(), c.Message);
  }
}

// Cancel is seen before every call to the library, also while the phone
// keeps it busy without a pause.
TEST_F(WifiTransferTest, CancelEndsTheReceiveAtOnce) {
  struct TCase {
    const char* Name;
    std::deque<TStep> Steps;
    std::vector<TStep> Cycle;
    int CancelAtCall;
  };
  // None of these files can be complete before the click. In the last case call 1000 brings the
  // total to 1000 of 1000000 bytes.
  const TCase cases[] = {
      {"silence before the first block", {}, {{8, {}}}, 5},
      {"a flood of empty blocks", {{0, Header("tarvekpro.db,70000") + "x"}}, {{0, ""}}, 100},
      {"data trickling in", {{0, Header("tarvekpro.db,1000000") + "x"}}, {{0, "y"}}, 1000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    NewCase(c.Steps, c.Cycle);
    Lib.OnReceive = [&](int call) {
      if (call == c.CancelAtCall) Dialogs.PressCancel();
    };
    ExpectFailedReceive(true);
    // The click happens inside call CancelAtCall, which still returns its answer; a count one
    // higher would mean the loop asked again before looking at Cancel.
    EXPECT_EQ(Lib.ReceiveCalls, c.CancelAtCall) << "no call after the click was served";
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].Type, TMsgDlgType::mtInformation);
    EXPECT_EQ(Messages()[0].Content, "Sync cancelled.");
  }
}

// Empty blocks are skipped, and each block of data starts the 60 s anew.
TEST_F(WifiTransferTest, EmptyBlocksBetweenDataStillGiveTheWholeFile) {
  const std::string data = PayloadBytes(150000, 4);
  std::deque<TStep> blocks = PhoneBlocks("tarvekpro.db," + std::to_string(data.size()), data);
  ASSERT_EQ(blocks.size(), 3u);
  // 59.9 s of empty blocks before each later block, at 10 ms a poll.
  for (auto at = blocks.begin() + 1; at != blocks.end(); ++at)
    at = blocks.insert(at, 5990, TStep{0, ""}) + 5990;
  Lib.Steps = blocks;
  int64_t firstCallMs = -1;
  Lib.OnReceive = [&](int call) {
    if (call == 1) firstCallMs = Clock.NowMs();
  };
  TWifiTransfer t(Context());
  ASSERT_TRUE(t.startDunmoreler()) << OnlyMessage();
  // The two gaps add up to 119800 ms, about twice the limit, so this succeeds only if the second
  // data block restarts the 60 seconds.
  EXPECT_EQ(Clock.NowMs() - firstCallMs, 2 * 59900);
  EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), data);
  EXPECT_EQ(ReadFile(DataFolder + "/Android/tarvekpro.db"), data);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(WifiTransferTest, HeaderNameIsTakenWithoutRegardToCaseAndEndsAtAZeroByte) {
  struct TCase {
    std::string HeaderText;
    std::string Data;
  };
  // The explicit 22 keeps the zero byte and the text after it in the string; a plain literal would
  // end at the zero. A size of 0 is complete with the header alone and leaves an empty file.
  const TCase cases[] = {
      {"TARVEKPRO.DB,3", "abc"},
      {std::string("tarvekpro.db,2\0garbage", 22), "xy"},
      {"tarvekpro.db,0", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.HeaderText);
    Lib = TFakeLibrary{};
    Lib.Steps = PhoneBlocks(c.HeaderText, c.Data);
    Dialogs.Entries.clear();
    TWifiTransfer t(Context());
    ASSERT_TRUE(t.startDunmoreler()) << OnlyMessage();
    EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), c.Data);
    EXPECT_EQ(ReadFile(DataFolder + "/Android/tarvekpro.db"), c.Data);
  }
}

TEST_F(WifiTransferTest, TheReceivedDatabaseDoesNotKeepTheOldFilesJournals) {
  // The suffixes SQLite gives the files beside a database. Left next to a replaced database they
  // would belong to other content and could be applied to it.
  const std::vector<std::string> journals = {"-journal", "-wal", "-shm"};
  for (const std::string& j : journals) WriteFile(DataFolder + "/tarvekpro.db" + j, "stale");
  // A refused file leaves the earlier database with its journals.
  Lib.Steps = PhoneBlocks("tarvekpro.db,5", "abc");
  {
    TWifiTransfer t(Context());
    EXPECT_FALSE(t.startDunmoreler());
  }
  for (const std::string& j : journals) EXPECT_TRUE(FileExists(DataFolder + "/tarvekpro.db" + j)) << j;

  Lib = TFakeLibrary{};
  Lib.Steps = PhoneBlocks("tarvekpro.db,3", "abc");
  TWifiTransfer t(Context());
  ASSERT_TRUE(t.startDunmoreler());
  EXPECT_EQ(ReadFile(DataFolder + "/tarvekpro.db"), "abc");
  for (const std::string& j : journals) EXPECT_FALSE(FileExists(DataFolder + "/tarvekpro.db" + j)) << j;
}

TEST_F(WifiTransferTest, SendFramesTheFileInBlocks) {
  // The sizes sit around the block limit: 65534 exactly fills the first block and 65535 puts a
  // single byte in a second.
  for (size_t size : {size_t{0}, size_t{100}, size_t{65534}, size_t{65535}, size_t{200000}}) {
    SCOPED_TRACE(size);
    TWifiTransfer t(Context());
    Connect(t);
    const std::string data = PayloadBytes(size, 5);
    WriteFile(DataFolder + "/tarvekpro.db", data);
    const int64_t slept = Clock.SleptMs();
    EXPECT_TRUE(t.SendFileToAndroid_WiFi());
    EXPECT_EQ(Clock.SleptMs() - slept, 3000);
    ASSERT_FALSE(Lib.Sent.empty());
    EXPECT_EQ(Lib.Sent[0].substr(0, 40), Header("TarvekPro1.db," + std::to_string(size)));
    EXPECT_EQ(Lib.Sent[0].size(), 40 + std::min<size_t>(size, 65534));
    std::string joined = Lib.Sent[0].substr(40);
    for (size_t i = 1; i < Lib.Sent.size(); ++i) {
      // A size that ends on a block boundary must not be followed by an empty block.
      EXPECT_FALSE(Lib.Sent[i].empty());
      EXPECT_LE(Lib.Sent[i].size(), 65534u);
      joined += Lib.Sent[i];
    }
    EXPECT_EQ(joined, data);
    // The division rounds up. For 200000 bytes it is 1 + 199999 / 65534 = 4 blocks; for 65535 it
    // is 1 + 65534 / 65534 = 2.
    EXPECT_EQ(Lib.Sent.size(), size <= 65534 ? 1u : 1 + (size - 65534 + 65533) / 65534);
  }
}

TEST_F(WifiTransferTest, SendFailsWhenAnyBlockFailsOrTheFileIsMissing) {
  // 200000 bytes make four blocks, so these indexes fail the first, a middle and the last one.
  for (int failAt : {0, 1, 3}) {
    SCOPED_TRACE(failAt);
    TWifiTransfer t(Context());
    Connect(t);
    WriteFile(DataFolder + "/tarvekpro.db", PayloadBytes(200000, 9));
    Lib.FailSendAt = failAt;
    EXPECT_FALSE(t.SendFileToAndroid_WiFi());
    EXPECT_EQ(Lib.Sent.size(), static_cast<size_t>(failAt + 1)) << "sending stops at the failure";
  }
  TWifiTransfer t(Context());
  Connect(t);
  unlink((DataFolder + "/tarvekpro.db").c_str());
  const int64_t slept = Clock.SleptMs();
  EXPECT_FALSE(t.SendFileToAndroid_WiFi());
  // Not even a header goes out for a file that is missing.
  EXPECT_TRUE(Lib.Sent.empty());
  EXPECT_EQ(Clock.SleptMs() - slept, 3000) << "the pause comes also after a failure";
}

TEST_F(WifiTransferTest, SocketThatCannotBeOpened) {
  Lib.OpenAnswer = 5;
  TWifiTransfer t(Context());
  EXPECT_FALSE(t.startDunmoreler());
  // The code, then what the library says it means.
  EXPECT_EQ(OnlyMessage(), "A Socket on your PC cannot be opened. Error Code: 5 (fake)");
  EXPECT_EQ(Messages()[0].Type, TMsgDlgType::mtError);
  // A socket that cannot be opened also asks the program to end, once, and leaves the library
  // unloaded.
  EXPECT_EQ(Terminated, 1);
  EXPECT_FALSE(t.LibraryLoaded());
  EXPECT_EQ(Lib.ConnectCalls, 0);
}

TEST_F(WifiTransferTest, MissingLibraryOrFunctionIsTheSameFailureWithItsCause) {
  const std::string message = "Could not find the Android Brevane's libdunmorel.so file (";
  // In the order of the three attempts below, since the loop at the end pairs them with the
  // messages by index.
  const std::string causes[] = {
      Dir / "libdunmorel.so: cannot open shared object file: No such file or directory",
      Dir / "libdunmorel.so lacks a function of the companion library",
      "a function of the companion library is missing"};
  // No library in the program folder.
  {
    TWifiTransfer t(Context(nullptr));
    EXPECT_FALSE(t.startDunmoreler());
    EXPECT_FALSE(t.LibraryLoaded());
  }
  // A library that loads but lacks the functions (the C library itself,
  // found by its link map: dlopen's address may be a sanitizer's stand-in
  // linked into the program).
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  link_map* map = nullptr;
  ASSERT_EQ(dlinfo(libc, RTLD_DI_LINKMAP, &map), 0);
  // The link gives the C library the expected file name, so loading succeeds and the failure comes
  // from looking up the functions.
  ASSERT_EQ(symlink(map->l_name, (Dir / "libdunmorel.so").c_str()), 0);
  // Gives back the reference taken by dlopen, which RTLD_NOLOAD also counts. The C library stays
  // loaded for the program itself.
  dlclose(libc);
  {
    TWifiTransfer t(Context(nullptr));
    EXPECT_FALSE(t.startDunmoreler());
    EXPECT_FALSE(t.LibraryLoaded());
  }
  // A function table with a gap.
  TDunmorelFunctions partial = kFakeFunctions;
  // One null entry is enough to refuse the whole table, even one that is needed only for error
  // texts.
  partial.Sync_ErrorDescription = nullptr;
  {
    TWifiTransfer t(Context(&partial));
    EXPECT_FALSE(t.startDunmoreler());
  }
  const auto m = Messages();
  // The dialogs were not cleared between the attempts, so each must have added exactly one
  // message. Stopping here on another count keeps the index into causes within range.
  ASSERT_EQ(m.size(), 3u);
  for (size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i].Content,
              message + causes[i] + "). Please re-install the Tarvek Android brevane.");
    EXPECT_EQ(m[i].Type, TMsgDlgType::mtError);
  }
  EXPECT_EQ(Lib.ConnectCalls, 0);
}

}  // namespace
}  // namespace nx
