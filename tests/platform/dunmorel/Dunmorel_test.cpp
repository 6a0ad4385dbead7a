// The companion library as the program sees it (loaded with dlopen, driven
// over loopback by the phone-side peer or by a raw socket), plus its framing
// helpers and, with an injected clock, its time-outs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DunmorelAnnounce.h"
#include "DunmorelFraming.h"
#include "DunmorelLink.h"
#include "dunmorel.h"

// Handed to posix_spawn, so the peer process starts with the test's environment, including what
// the EnvVar objects have set at that moment.
extern char** environ;

namespace {

using namespace dunmorel;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- helpers

struct Api {
  // Lib() fills these by position, so a change in their order must be made there too.
  TSync_OpenSocket Open;
  TSync_Connect Connect;
  TSync_Send Send;
  TSync_Receive Receive;
  TSync_ReceiveLength ReceiveLength;
  TSync_CloseSocket Close;
  TSync_ErrorDescription Describe;
};

// Looks up one exported function. The cast is unchecked: the type given must be the header's type
// for that very name, or calls through the pointer go wrong.
template <typename T>
T Symbol(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  // Throwing stops the tests with the name of the missing export instead of a crash at the first
  // call.
  if (p == nullptr) throw std::runtime_error(std::string("missing ") + name);
  return reinterpret_cast<T>(p);
}

// Loads the library on first use and keeps it for the rest of the process, as it is not unloaded
// again. The pointers therefore stay valid, but the library's open socket also outlives a single
// test, which is why the fixture closes it before and after each one.
const Api& Lib() {
  static const Api api = [] {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a call. RTLD_LOCAL
    // keeps the library's symbols apart from those of this program, which also uses the Link class
    // directly.
    void* lib = dlopen(DUNMOREL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) throw std::runtime_error(dlerror());
    return Api{Symbol<TSync_OpenSocket>(lib, "Sync_OpenSocket"),
               Symbol<TSync_Connect>(lib, "Sync_Connect"),
               Symbol<TSync_Send>(lib, "Sync_Send"),
               Symbol<TSync_Receive>(lib, "Sync_Receive"),
               Symbol<TSync_ReceiveLength>(lib, "Sync_ReceiveLength"),
               Symbol<TSync_CloseSocket>(lib, "Sync_CloseSocket"),
               Symbol<TSync_ErrorDescription>(lib, "Sync_ErrorDescription")};
  }();
  return api;
}

// Gives repeatable bytes that depend on position and seed: with seed 7 they begin 7, 138, 18, the
// last from 269 % 251. The pattern repeats every 251 bytes, not at a power of two, so pieces
// swapped or dropped at such sizes show up in a comparison.
Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) % 251);
  return b;
}

// A file that cannot be opened gives an empty result and no error, so callers compare the contents
// with what they expect.
Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed on return, so a peer started afterwards finds the whole file.
void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The length prefix comes from n and not from the payload, so that a test can promise more than it
// sends: Frame(5, {1, 2}) is 5, 0, 0, 0, 1, 2, and the block stays incomplete until three more
// bytes follow.
Bytes Frame(uint32_t n, const Bytes& payload) {
  const auto prefix = EncodeBlockLength(n);
  Bytes b(kPrefixBytes + payload.size());
  std::copy(prefix.begin(), prefix.end(), b.begin());
  std::copy(payload.begin(), payload.end(), b.begin() + kPrefixBytes);
  return b;
}

void WriteAll(int fd, const Bytes& b) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the program. A failed assertion returns only from this helper, not from the test.
  ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// A phone played by a plain blocking socket.
UniqueFd ConnectRaw(uint16_t port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failure is reported through an empty descriptor, which the callers test for.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return fd;
}

void CloseWithReset(UniqueFd& fd) {
  // Lingering switched on with a time of zero makes close send a reset instead of the normal end
  // of stream, which is how a phone that drops out abruptly looks to the library.
  const linger l{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

// Asks again while the answer is "not yet"; the library's own time-out
// bounds the loop.
template <typename F>
int32_t UntilSettled(F&& call) {
  int32_t r;
  while ((r = call()) == DUNMOREL_NOTHING_YET) {
  }
  return r;
}

// Connect answers at once in practice; the loop only covers a handshake the
// kernel has not finished queueing yet.
int32_t AwaitPhone(const std::function<int32_t()>& connect) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int32_t r;
  // The call comes before the clock check, so connect is tried at least once. When ten seconds run
  // out the last answer is still "not yet", which fails the caller's check for DUNMOREL_OK.
  while ((r = connect()) == DUNMOREL_NOTHING_YET && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  return r;
}

// Sets a variable for the life of the object and then puts back what was there. A null value
// removes it instead. Objects for the same name may be nested, since they are destroyed in reverse
// order.
class EnvVar {
public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied before setenv is called, because the pointer from getenv may not survive a change to
    // that variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

private:
  std::string name_;
  // Empty when the variable did not exist, which is different from existing with an empty value.
  std::optional<std::string> old_;
};

class TempDir {
public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dunmorel-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // the final name is read from there.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code does not throw on a file system error, which matters inside
    // a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// The peer tool as a child process, its standard output on a pipe.
class Peer {
public:
  explicit Peer(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 puts on standard
    // output does not have the flag, so that one stays open there.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    out_.reset(fds[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // posix_spawn wants pointers to non-const characters. They point into args, which outlives the
    // call, and the list has to end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(DUNMOREL_PEER_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int r = posix_spawn(&pid_, DUNMOREL_PEER_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go. While it is open, ReadLine would not see the
    // end of the stream when the child exits, and would block.
    close(fds[1]);
    if (r != 0) throw std::runtime_error("posix_spawn");
  }
  ~Peer() {
    // Only true when Wait was not called, for example after a failed assertion. Killing and then
    // reaping the child leaves neither a running peer nor a zombie behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Reads byte by byte, so nothing beyond the newline is taken from the pipe. At the end of the
  // stream it returns what it has, which is an empty string if the peer ended without a word.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // The exit status; -1 when it ended by a signal.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Cleared once the child is reaped, so that the destructor does not signal a process number
    // the system may have given to another process.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
  UniqueFd out_;
};

// ---------------------------------------------------------------- framing

TEST(DunmorelFraming, BlockLengthIsLittleEndian) {
  const auto b = EncodeBlockLength(0x01020304u);
  EXPECT_EQ((std::array<uint8_t, 4>{4, 3, 2, 1}), b);
  // The top bit is set, so a decoder that went through a signed type would show here.
  EXPECT_EQ(0xFFFFFFFEu, DecodeBlockLength(EncodeBlockLength(0xFFFFFFFEu).data()));
}

TEST(DunmorelFraming, BuildsHeaders) {
  // The header is text padded with spaces to 40 bytes: "tarvekpro.db,1048576" is 12 + 1 + 7 = 20
  // characters, so 20 spaces follow.
  EXPECT_EQ("tarvekpro.db,1048576" + std::string(20, ' '),
            BuildFileHeader("tarvekpro.db", 1048576).value());
  EXPECT_EQ("TarvekPro1.db,0" + std::string(25, ' '), BuildFileHeader("TarvekPro1.db", 0).value());
  const std::string longest(29, 'n');  // 29 + "," + 10 digits = 40
  EXPECT_EQ(40u, BuildFileHeader(longest, 1234567890).value().size());

  struct Bad { std::string name; uint64_t size; };
  // Besides blanks, commas, slashes and control characters in the name, two rows fail on length:
  // 29 + 1 + 11 digits make 41 characters, one too many, and "x.db,1" is refused although its name
  // is harmless.
  for (const Bad& b : {Bad{"a b.db", 12345}, Bad{"a,b.db", 12345}, Bad{"", 1234567890},
                       Bad{"../up.db", 12345}, Bad{"dir/x.db", 12345}, Bad{"x.db", 1},
                       Bad{longest, 12345678901}, Bad{"tab\t.db", 12345}})
    EXPECT_FALSE(BuildFileHeader(b.name, b.size)) << b.name << "," << b.size;
}

TEST(DunmorelFraming, ParsesHeadersAndRefusesDamagedOnes) {
  auto bytes = [](std::string s) { return Bytes(s.begin(), s.end()); };
  auto pad = [](std::string s) { s.resize(40, ' '); return s; };

  // More than a header: the parser must stop at byte 40 and not take the file bytes behind it for
  // a part of the header.
  const Bytes good = bytes(pad("tarvekpro.db,1048576") + "file bytes");
  const auto h = ParseFileHeader(good.data(), good.size());
  ASSERT_TRUE(h);
  EXPECT_EQ("tarvekpro.db", h->name);
  EXPECT_EQ(1048576u, h->size);

  Bytes zeroEnded = bytes(pad("TarvekPro1.db,77"));
  // "TarvekPro1.db,77" is 16 characters long, so everything after it becomes zero bytes instead of
  // spaces. Both kinds of padding are accepted.
  std::fill(zeroEnded.begin() + 16, zeroEnded.end(), 0);
  const auto z = ParseFileHeader(zeroEnded.data(), zeroEnded.size());
  ASSERT_TRUE(z);
  EXPECT_EQ(77u, z->size);

  // Fills all 40 bytes without any padding, so the size ends where the header ends and not at a
  // space.
  const std::string full40 = std::string(29, 'n') + ",1234567890";
  EXPECT_TRUE(ParseFileHeader(bytes(full40).data(), 40));

  for (const std::string& text :
       {std::string("tarvekpro.db1048576"), std::string("tarvek pro.db,1048576"),
        std::string("tarvekpro.db,-1048576"), std::string("tarvekpro.db,+1048576"),
        std::string("tarvekpro.db,10485x6"), std::string("tarvekpro.db,"),
        std::string("x.db,18446744073709551616"), std::string("a.db,5"),
        std::string("../etc.db,5000"), std::string("..,12345678"),
        std::string(",1234567890")}) {
    const Bytes b = bytes(pad(text));
    EXPECT_FALSE(ParseFileHeader(b.data(), b.size())) << text;
  }
  // The largest value a uint64_t holds. The list above has the number one higher, which must be
  // refused and not wrap round to 0.
  const Bytes edge = bytes(pad("x.db,18446744073709551615"));
  EXPECT_EQ(UINT64_MAX, ParseFileHeader(edge.data(), edge.size()).value().size);
  EXPECT_FALSE(ParseFileHeader(good.data(), 39)) << "shorter than a header";
  EXPECT_FALSE(ParseFileHeader(nullptr, 40));
}

TEST(DunmorelAnnounce, ServiceNameFromCodePage1252) {
  struct Case { std::string in, out; };
  // Input is single-byte text and output UTF-8 of at most 63 bytes. Byte 0x81 has no character in
  // the code page and becomes a question mark, control characters are dropped, and a blank name
  // falls back to a default. The cut respects whole characters: 62 letters plus a two-byte one
  // would make 64 bytes, so the last letter goes entirely.
  for (const Case& c : {Case{"Pilot Name", "Pilot Name"}, Case{"Jos\xE9", "Jos\xC3\xA9"},
                        Case{"\x80 \x9F", "\xE2\x82\xAC \xC5\xB8"}, Case{"a\x81z", "a?z"},
                        Case{"a\tb\x7F", "ab"}, Case{"", "Tarvek"}, Case{"   ", "Tarvek"},
                        Case{std::string(70, 'x'), std::string(63, 'x')},
                        Case{std::string(62, 'x') + "\xE9", std::string(62, 'x')}})
    EXPECT_EQ(c.out, ServiceNameFrom1252(c.in)) << c.in;
}

// ------------------------------------------------------ the time-outs, with
// the library's core driven by a clock of the test's own

class DunmorelLinkClock : public ::testing::Test {
protected:
  void SetUp() override {
    settings_.address = "127.0.0.1";
    // Port 0 lets the system pick a free one. The real number is asked for with Port() once the
    // socket is open.
    settings_.port = 0;
    settings_.idleMs = 1000;
    settings_.announce = false;
    ASSERT_EQ(DUNMOREL_OK, link_.Open(settings_, "Pilot", "_tarvek._tcp"));
    phone_ = ConnectRaw(link_.Port());
    ASSERT_TRUE(phone_);
    ASSERT_EQ(DUNMOREL_OK, AwaitPhone([&] { return link_.Connect(); }));
  }

  // The time in milliseconds that the link sees. It moves only when a test sets it or gives step_
  // a value, so no test here has to wait for real.
  int64_t now_ = 0;
  int64_t step_ = 0;
  LinkSettings settings_;
  // The clock adds step_ on every look and returns the sum. It captures this, and now_ and step_
  // are declared first so that they are set before the link can ask for the time.
  Link link_{[this] { return now_ += step_; }};
  UniqueFd phone_;
  Bytes buf_ = Bytes(100);
};

TEST_F(DunmorelLinkClock, ReceiveGivesUpAfterTheIdleTimeAndDataRestartsIt) {
  EXPECT_EQ(DUNMOREL_NOTHING_YET, link_.Receive(buf_.data(), 100));
  // One millisecond short of the 1000 allowed since the phone connected at time 0.
  now_ = 999;
  EXPECT_EQ(DUNMOREL_NOTHING_YET, link_.Receive(buf_.data(), 100));

  // Part of a block counts as a sign of life.
  now_ = 1500;
  WriteAll(phone_.get(), Frame(5, {1, 2}));
  // Time 1500 is already past the first limit, yet the answer is "not yet": bytes that are waiting
  // count before the idle time is judged, and they start it again.
  EXPECT_EQ(DUNMOREL_NOTHING_YET, link_.Receive(buf_.data(), 100));
  now_ = 2499;
  EXPECT_EQ(DUNMOREL_NOTHING_YET, link_.Receive(buf_.data(), 100));

  // Exactly 1000 after the partial block at 1500. The limit itself counts as timed out, while 2499
  // above did not.
  now_ = 2500;
  EXPECT_EQ(DUNMOREL_TIMED_OUT, link_.Receive(buf_.data(), 100));
  EXPECT_EQ(0, link_.ReceiveLength());
  // The connection is gone: late bytes are not taken for a block.
  WriteAll(phone_.get(), Bytes{3, 4, 5});
  EXPECT_EQ(DUNMOREL_TIMED_OUT, link_.Receive(buf_.data(), 100));
  // The result sticks: after the time-out both directions keep giving the same code and not a
  // general "not connected".
  EXPECT_EQ(DUNMOREL_TIMED_OUT, link_.Send(buf_.data(), 1));
}

TEST_F(DunmorelLinkClock, SendGivesUpWhenThePhoneStopsReading) {
  // Every look at the clock moves it on, so a send that makes no progress
  // runs out of time after a few waits.
  step_ = 300;
  const Bytes block(DUNMOREL_MAX_BLOCK, 0x5A);
  int32_t r = DUNMOREL_OK;
  // The phone never reads, so the socket buffers fill up and a send can no longer finish. The
  // count of 256 only bounds the loop should the time-out fail to come.
  for (int i = 0; i < 256 && r == DUNMOREL_OK; ++i) r = link_.Send(block.data(), DUNMOREL_MAX_BLOCK);
  EXPECT_EQ(DUNMOREL_TIMED_OUT, r);
  EXPECT_EQ(DUNMOREL_TIMED_OUT, link_.Receive(buf_.data(), 100));
}

// ------------------------------------------------- the library through dlopen

class DunmorelApi : public ::testing::Test {
protected:
  // The library keeps one socket for the whole process, so a test that broke off must not leave it
  // to the next. Close answers DUNMOREL_OK even when nothing is open.
  void SetUp() override { api_.Close(); }
  // Runs before the members are destroyed, so the socket and its port file go while the directory
  // and the environment settings are still in place.
  void TearDown() override { api_.Close(); }

  // The socket is opened on a port the system picks, and the library reports it through the port
  // file. That file has to be complete when Open returns, as it is read straight away.
  void Open(const char* user = "Pilot") {
    ASSERT_EQ(DUNMOREL_OK, api_.Open(user, "_tarvek._tcp"));
    std::ifstream in(portFile_);
    int port = 0;
    ASSERT_TRUE(in >> port);
    port_ = static_cast<uint16_t>(port);
  }

  // Opens and lets a raw phone connect.
  UniqueFd OpenWithPhone() {
    Open();
    UniqueFd phone = ConnectRaw(port_);
    // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(phone);
    EXPECT_EQ(DUNMOREL_OK, AwaitPhone(api_.Connect));
    return phone;
  }

  int32_t Receive(Bytes& buf) {
    // Repeats while no whole block is there. Silence ends the loop too, since the library then
    // answers with its time-out code.
    const int32_t r = UntilSettled([&] {
      return api_.Receive(buf.data(), static_cast<int32_t>(buf.size()));
    });
    return r;
  }

  Bytes ReceivedBlock(Bytes& buf) {
    // ReceiveLength speaks of the latest Receive, so this has to be called before the next one.
    return Bytes(buf.begin(), buf.begin() + api_.ReceiveLength());
  }

  std::string PathOf(const char* name) const { return (dir_.path() / name).string(); }

  // Opens, starts the peer with these options and takes its connection.
  std::unique_ptr<Peer> OpenWithPeer(const std::vector<std::string>& options) {
    Open();
    // The peer gets an idle limit of its own, so it does not wait for ever if the library's side
    // stops.
    std::vector<std::string> args{"--port", std::to_string(port_), "--idle-ms", "20000"};
    args.insert(args.end(), options.begin(), options.end());
    auto peer = std::make_unique<Peer>(args);
    // The peer prints this once it has connected. Waiting for the line keeps a slow process start
    // out of the time allowed to AwaitPhone.
    EXPECT_EQ("connected", peer->ReadLine());
    EXPECT_EQ(DUNMOREL_OK, AwaitPhone(api_.Connect));
    return peer;
  }

  const Api& api_ = Lib();
  TempDir dir_;
  // The order of these members matters: the directory must exist before the path is built from it,
  // and the path before the variable below takes it.
  fs::path portFile_ = dir_.path() / "port";
  EnvVar address_{"DUNMOREL_ADDRESS", "127.0.0.1"};
  EnvVar port0_{"DUNMOREL_PORT", "0"};
  EnvVar portFileVar_{"DUNMOREL_PORT_FILE", portFile_.c_str()};
  // Long enough not to strike in a normal run, and still an end to a test that gets stuck. A test
  // that wants another limit sets its own EnvVar before calling Open.
  EnvVar idle_{"DUNMOREL_IDLE_MS", "20000"};
  EnvVar quiet_{"DUNMOREL_NO_ANNOUNCE", "1"};
  uint16_t port_ = 0;
  // Room for the header and a full piece of file data, which is the largest block a transfer
  // sends.
  Bytes buf_ = Bytes(kMaxFirstBlock);
};

TEST_F(DunmorelApi, CallsOutOfOrderAndBadArgumentsAreRefused) {
  EXPECT_EQ(DUNMOREL_NOT_OPEN, api_.Connect());
  EXPECT_EQ(DUNMOREL_NOT_OPEN, api_.Receive(buf_.data(), 10));
  EXPECT_EQ(DUNMOREL_NOT_OPEN, api_.Send(buf_.data(), 10));
  // Closing what is not open is not an error, unlike the three calls above it.
  EXPECT_EQ(DUNMOREL_OK, api_.Close());

  Open();
  // A second Open is refused and leaves the first socket as it was, which the calls below show by
  // still finding it open.
  EXPECT_EQ(DUNMOREL_ALREADY_OPEN, api_.Open("Pilot", "_tarvek._tcp"));
  EXPECT_EQ(DUNMOREL_NOTHING_YET, api_.Connect());
  EXPECT_EQ(DUNMOREL_NOT_CONNECTED, api_.Receive(buf_.data(), 10));
  EXPECT_EQ(DUNMOREL_NOT_CONNECTED, api_.Send(buf_.data(), 10));

  // No phone is connected here, yet the answer is about the argument: the arguments are judged
  // before the state of the connection.
  EXPECT_EQ(DUNMOREL_BAD_ARGUMENT, api_.Receive(nullptr, 10));
  EXPECT_EQ(DUNMOREL_BAD_ARGUMENT, api_.Receive(buf_.data(), -1));
  EXPECT_EQ(DUNMOREL_BAD_ARGUMENT, api_.Send(nullptr, 10));
  EXPECT_EQ(DUNMOREL_BAD_ARGUMENT, api_.Send(buf_.data(), -1));
  EXPECT_EQ(DUNMOREL_BAD_ARGUMENT, api_.Send(buf_.data(), DUNMOREL_MAX_BLOCK + 1));

  EXPECT_EQ(DUNMOREL_OK, api_.Close());
  EXPECT_FALSE(fs::exists(portFile_)) << "the port file goes with the socket";
  EXPECT_EQ(DUNMOREL_NOT_OPEN, api_.Connect());
}

TEST_F(DunmorelApi, UnusableSettingsAreRefused) {
  struct Case { const char* name; const char* value; int32_t expected; };
  // The directory in between does not exist, so the port file cannot be created there.
  const fs::path nowhere = dir_.path() / "missing" / "port";
  // Not a file: left as it is, never replaced.
  const fs::path pipe = dir_.path() / "pipe";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  for (const Case& c : {Case{"DUNMOREL_PORT", "abc", DUNMOREL_BAD_SETTING},
                        Case{"DUNMOREL_PORT", "65536", DUNMOREL_BAD_SETTING},
                        Case{"DUNMOREL_PORT", "-1", DUNMOREL_BAD_SETTING},
                        Case{"DUNMOREL_ADDRESS", "pc.example", DUNMOREL_BAD_SETTING},
                        Case{"DUNMOREL_ADDRESS", "300.1.1.1", DUNMOREL_BAD_SETTING},
                        Case{"DUNMOREL_IDLE_MS", "soon", DUNMOREL_BAD_SETTING},
                        Case{"DUNMOREL_IDLE_MS", "-5", DUNMOREL_BAD_SETTING},
                        Case{"DUNMOREL_PORT_FILE", nowhere.c_str(), DUNMOREL_PORT_FILE_FAILED},
                        Case{"DUNMOREL_PORT_FILE", pipe.c_str(), DUNMOREL_PORT_FILE_FAILED}}) {
    // Covers the fixture's good value for one round only. The destructor puts that value back
    // before the next row.
    EnvVar bad(c.name, c.value);
    EXPECT_EQ(c.expected, api_.Open("Pilot", "_tarvek._tcp")) << c.name << "=" << c.value;
    // A refused Open has to undo what it had already done, or this would say that no phone is
    // there yet, and the next row would be told that the socket is already open.
    EXPECT_EQ(DUNMOREL_NOT_OPEN, api_.Connect()) << "nothing stays open";
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  // A port that another socket holds.
  Open();
  const std::string taken = std::to_string(port_);
  {
    EnvVar busy("DUNMOREL_PORT", taken.c_str());
    // A separate link in this process, because the loaded library would answer "already open"
    // before it even tried the port.
    Link other;
    LinkSettings s;
    ASSERT_EQ(DUNMOREL_OK, ReadSettings(s, [](const char* n) { return std::getenv(n); }));
    // The settings are read from the same environment, so without this the second link would use
    // the port file that belongs to the first.
    s.portFile.clear();
    EXPECT_EQ(DUNMOREL_SOCKET_FAILED, other.Open(s, "Pilot", "_tarvek._tcp"));
  }
}

struct RoundTrip {
  std::size_t phoneSize;
  std::size_t pcSize;
};

// Combines the fixture that owns the library's state with a pair of file sizes per run.
class DunmorelFileTransfer : public DunmorelApi, public ::testing::WithParamInterface<RoundTrip> {};

// The program's part, played here: take the phone's file, send one back.
TEST_P(DunmorelFileTransfer, TravelsBothWaysWithThePeer) {
  const auto [phoneSize, pcSize] = GetParam();
  const Bytes phoneFile = Pattern(phoneSize, 7);
  const Bytes pcFile = Pattern(pcSize, 99);
  WriteFile(dir_.path() / "phone.db", phoneFile);
  const auto peer =
      OpenWithPeer({"--send", PathOf("phone.db"), "--receive", PathOf("back.db")});
  // Assertions that fail inside a helper return from the helper only, so the test has to look for
  // them before it goes on.
  ASSERT_FALSE(HasFailure());

  ASSERT_EQ(DUNMOREL_OK, Receive(buf_));
  const std::size_t firstData = std::min(phoneSize, kFileBlockData);
  // The first block carries the header and the first piece of data together. An empty file still
  // sends it, with the header alone.
  ASSERT_EQ(kFileHeaderBytes + firstData, static_cast<std::size_t>(api_.ReceiveLength()));
  const auto header = ParseFileHeader(buf_.data(), kFileHeaderBytes);
  ASSERT_TRUE(header);
  EXPECT_EQ("tarvekpro.db", header->name);
  ASSERT_EQ(phoneSize, header->size);
  Bytes got(buf_.begin() + kFileHeaderBytes, buf_.begin() + api_.ReceiveLength());
  // Later blocks are data without a header. The loop trusts the size from the header, which was
  // checked against the real one above, and does not run at all when everything came in the first
  // block.
  while (got.size() < phoneSize) {
    ASSERT_EQ(DUNMOREL_OK, Receive(buf_));
    EXPECT_LE(static_cast<std::size_t>(api_.ReceiveLength()), kFileBlockData);
    got.insert(got.end(), buf_.begin(), buf_.begin() + api_.ReceiveLength());
  }
  EXPECT_EQ(phoneFile, got);

  const std::string pcHeader = BuildFileHeader("TarvekPro1.db", pcSize).value();
  Bytes block(pcHeader.begin(), pcHeader.end());
  std::size_t at = 0;
  // A do loop, because an empty file must still send one block with its header.
  do {
    const std::size_t n = std::min(kFileBlockData, pcSize - at);
    block.insert(block.end(), pcFile.begin() + at, pcFile.begin() + at + n);
    at += n;
    ASSERT_EQ(DUNMOREL_OK, api_.Send(block.data(), static_cast<int32_t>(block.size())));
    // Drops the header together with the first data, so the following blocks hold file bytes only.
    block.clear();
  } while (at < pcSize);

  EXPECT_EQ("received TarvekPro1.db " + std::to_string(pcSize), peer->ReadLine());
  // The peer has to end before its output file is read, so that all of it has been written.
  EXPECT_EQ(0, peer->Wait());
  EXPECT_EQ(pcFile, ReadFile(dir_.path() / "back.db"));
}

// Covers empty files, files that differ by a single byte around 65534, and transfers of several
// hundred thousand bytes, with unequal sizes for the two directions.
INSTANTIATE_TEST_SUITE_P(Sizes, DunmorelFileTransfer,
                         ::testing::Values(RoundTrip{0, 0}, RoundTrip{1, 65533},
                                           RoundTrip{65534, 65534}, RoundTrip{65535, 65535},
                                           RoundTrip{200000, 300001}));

TEST_F(DunmorelApi, BlocksArriveWholeAndOneAtATime) {
  UniqueFd phone = OpenWithPhone();
  EXPECT_EQ(DUNMOREL_NOTHING_YET, api_.Receive(buf_.data(), 100));
  EXPECT_EQ(0, api_.ReceiveLength());

  WriteAll(phone.get(), Frame(5, {1, 2}));
  // Two of five bytes have come. They are kept inside the library until the rest arrives, and the
  // caller sees nothing of them.
  EXPECT_EQ(DUNMOREL_NOTHING_YET, api_.Receive(buf_.data(), 100)) << "half a block";
  WriteAll(phone.get(), Bytes{3, 4, 5});
  ASSERT_EQ(DUNMOREL_OK, Receive(buf_));
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), ReceivedBlock(buf_));

  // Three blocks in one write, one of them empty.
  Bytes three = Frame(2, {9, 8});
  for (const Bytes& b : {Frame(0, {}), Frame(1, {7})}) three.insert(three.end(), b.begin(), b.end());
  WriteAll(phone.get(), three);
  // One call gives one block, even though all three are already waiting. The empty one answers
  // DUNMOREL_OK with length 0, which is not the same as "nothing yet".
  for (const Bytes& expected : {Bytes{9, 8}, Bytes{}, Bytes{7}}) {
    ASSERT_EQ(DUNMOREL_OK, Receive(buf_));
    EXPECT_EQ(expected, ReceivedBlock(buf_));
  }
  EXPECT_EQ(DUNMOREL_NOTHING_YET, api_.Receive(buf_.data(), 100));
}

TEST_F(DunmorelApi, BlockLongerThanTheBufferIsRefusedAndKept) {
  const Bytes file = Pattern(kFileBlockData, 3);
  WriteFile(dir_.path() / "phone.db", file);
  const auto peer = OpenWithPeer({"--send", PathOf("phone.db")});
  ASSERT_FALSE(HasFailure());

  // Exactly as large as it claims: ASan reports any byte written past it.
  Bytes small(kFileBlockData, 0xAB);
  // The buffer has room for the data but not for the header in front of it. The block is refused
  // whole, not cut short.
  EXPECT_EQ(DUNMOREL_BLOCK_TOO_LARGE, Receive(small));
  EXPECT_EQ(0, api_.ReceiveLength());
  EXPECT_EQ(Bytes(kFileBlockData, 0xAB), small) << "nothing copied";

  // The refused block was not thrown away: asking again with a large enough buffer gets all of it.
  ASSERT_EQ(DUNMOREL_OK, Receive(buf_));
  EXPECT_EQ(static_cast<int32_t>(kMaxFirstBlock), api_.ReceiveLength());
  EXPECT_TRUE(std::equal(file.begin(), file.end(), buf_.begin() + kFileHeaderBytes));
  EXPECT_EQ(0, peer->Wait());
  EXPECT_EQ(DUNMOREL_PEER_CLOSED, Receive(buf_));
}

TEST_F(DunmorelApi, ImpossibleBlockLengthDropsThePhone) {
  // One above the limit, then two values that turn negative in a signed 32-bit integer. Such a
  // number must fail the limit check and not slip below it.
  for (const uint32_t n : {static_cast<uint32_t>(DUNMOREL_MAX_BLOCK) + 1, 0x80000000u, 0xFFFFFFFFu}) {
    UniqueFd phone = OpenWithPhone();
    // Only the prefix is sent, so the length is judged as soon as it is known, without waiting for
    // data.
    WriteAll(phone.get(), Frame(n, {}));
    EXPECT_EQ(DUNMOREL_BAD_FRAME, Receive(buf_)) << n;
    // A second call gives the same code, so the caller can still learn the reason after the
    // connection has gone.
    EXPECT_EQ(DUNMOREL_BAD_FRAME, Receive(buf_)) << n;
    EXPECT_EQ(DUNMOREL_BAD_FRAME, api_.Send(buf_.data(), 1)) << n;
    char c;
    // A result of 0 from recv means an orderly end of the stream. A reset would give -1.
    EXPECT_EQ(0, recv(phone.get(), &c, 1, 0)) << "the phone sees the connection closed";
    api_.Close();
  }
}

TEST_F(DunmorelApi, PeerStoppingMidTransferIsAFailureNotAHang) {
  WriteFile(dir_.path() / "phone.db", Pattern(300000, 5));
  // The peer stops after two blocks of a longer file. Those two are still delivered in full before
  // the end of the connection is reported.
  const auto peer = OpenWithPeer({"--send", PathOf("phone.db"), "--stop-after", "2"});
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(DUNMOREL_OK, Receive(buf_));
  EXPECT_EQ(DUNMOREL_OK, Receive(buf_));
  EXPECT_EQ(DUNMOREL_PEER_CLOSED, Receive(buf_));
  EXPECT_EQ(0, peer->Wait());
}

TEST_F(DunmorelApi, PhoneLeavingInsideABlockIsAFailure) {
  {
    UniqueFd phone = OpenWithPhone();
    // The prefix promises 1000 bytes and only 10 follow, so the end comes inside the block. The
    // ten are not handed out, and the length stays 0.
    WriteAll(phone.get(), Frame(1000, Pattern(10, 2)));
    phone.reset();
    EXPECT_EQ(DUNMOREL_PEER_CLOSED, Receive(buf_));
    EXPECT_EQ(0, api_.ReceiveLength());
    api_.Close();
  }
  {
    UniqueFd phone = OpenWithPhone();
    WriteAll(phone.get(), Frame(1000, Pattern(10, 2)));
    CloseWithReset(phone);
    const int32_t r = Receive(buf_);
    // A reset may reach the reader as an error or as a closed connection. Both count as a failure,
    // and which one it is is left open.
    EXPECT_TRUE(r == DUNMOREL_NETWORK_ERROR || r == DUNMOREL_PEER_CLOSED) << r;
  }
}

TEST_F(DunmorelApi, SendingToAGonePhoneFailsWithoutSignal) {
  UniqueFd phone = OpenWithPhone();
  phone.reset();
  // The first block may still be taken by the kernel; the phone's reset
  // makes a later one fail. SIGPIPE would end this test program.
  int32_t r = DUNMOREL_OK;
  // The bound keeps the test finite if no send fails. The loop ends at the first answer that is
  // not DUNMOREL_OK.
  for (int i = 0; i < 1000 && r == DUNMOREL_OK; ++i) r = api_.Send(buf_.data(), 1000);
  EXPECT_TRUE(r == DUNMOREL_PEER_CLOSED || r == DUNMOREL_NETWORK_ERROR) << r;
}

TEST_F(DunmorelApi, SecondPhoneIsTurnedAway) {
  UniqueFd first = OpenWithPhone();
  UniqueFd second = ConnectRaw(port_);
  ASSERT_TRUE(second);
  // Turned away on the next call once the kernel has queued it.
  pollfd p{second.get(), POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    // With a phone already connected this still answers DUNMOREL_OK, and on the way it takes and
    // closes any further phone that is queued.
    EXPECT_EQ(DUNMOREL_OK, api_.Connect());
  } while (poll(&p, 1, 10) == 0 && std::chrono::steady_clock::now() < end);
  ASSERT_TRUE(p.revents & POLLIN);
  char c;
  // Readable with nothing to read is how the closed connection shows on the second phone's side.
  EXPECT_EQ(0, recv(second.get(), &c, 1, 0));

  // The first phone must not be disturbed by the one turned away: its next block still comes
  // through.
  WriteAll(first.get(), Frame(3, {1, 2, 3}));
  ASSERT_EQ(DUNMOREL_OK, Receive(buf_));
  EXPECT_EQ((Bytes{1, 2, 3}), ReceivedBlock(buf_));
}

TEST_F(DunmorelApi, SilentPhoneTimesOut) {
  // Set before the socket is opened. With a limit of 0 the first call that finds no data already
  // gives up.
  EnvVar noWait("DUNMOREL_IDLE_MS", "0");
  UniqueFd phone = OpenWithPhone();
  EXPECT_EQ(DUNMOREL_TIMED_OUT, api_.Receive(buf_.data(), 100));
}

TEST_F(DunmorelApi, WorksWhereNoAnnouncementDaemonAnswers) {
  // Removes the fixture's setting for this test, so Open does try to announce the service. Failing
  // to reach a daemon must not stop the connection from working.
  EnvVar announce("DUNMOREL_NO_ANNOUNCE", nullptr);
  // Two rounds, so that closing after an announcement attempt and opening again is covered as
  // well. The name holds a byte from code page 1252 that has to be converted first.
  for (int round = 0; round < 2; ++round) {
    Open("Jos\xE9 Pilot");
    UniqueFd phone = ConnectRaw(port_);
    ASSERT_EQ(DUNMOREL_OK, AwaitPhone(api_.Connect));
    WriteAll(phone.get(), Frame(2, {4, 2}));
    ASSERT_EQ(DUNMOREL_OK, Receive(buf_));
    EXPECT_EQ((Bytes{4, 2}), ReceivedBlock(buf_));
    EXPECT_EQ(DUNMOREL_OK, api_.Close());
  }
}

TEST_F(DunmorelApi, PeerCanSendAHostileHeader) {
  WriteFile(dir_.path() / "phone.db", Pattern(10, 1));
  struct Case { std::vector<std::string> options; std::string header; };
  for (const Case& c : {Case{{"--name", "bad name", "--size-text", "-1"}, "bad name,-1"},
                        Case{{"--size-text", "99999"}, "tarvekpro.db,99999"},
                        Case{{"--raw-header", "x"}, "x"}}) {
    std::vector<std::string> options{"--send", PathOf("phone.db")};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const auto peer = OpenWithPeer(options);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(DUNMOREL_OK, Receive(buf_));
    // The 40 bytes of header and the 10 bytes of the file. The library hands over even a header
    // that makes no sense, so checking it with ParseFileHeader is up to the program.
    ASSERT_EQ(50, api_.ReceiveLength());
    std::string expected = c.header;
    expected.resize(kFileHeaderBytes, ' ');
    EXPECT_EQ(expected, std::string(buf_.begin(), buf_.begin() + kFileHeaderBytes));
    EXPECT_EQ(0, peer->Wait());
    api_.Close();
  }
}

TEST_F(DunmorelApi, PeerChecksWhatThePcSends) {
  auto text = [](std::string s) { s.resize(kFileHeaderBytes, ' '); return Bytes(s.begin(), s.end()); };
  struct Case { std::vector<Bytes> blocks; int exitCode; };
  Bytes tooMuch = text("TarvekPro1.db,10");
  // Promises 10 bytes and carries 20. The one below promises 100 and carries 20 as well, so one
  // errs on each side.
  tooMuch.resize(kFileHeaderBytes + 20, 1);
  Bytes tooLittle = text("TarvekPro1.db,100");
  tooLittle.resize(kFileHeaderBytes + 20, 1);
  // Exit code 5 is for more data than announced. Code 4 covers the others: no comma, a negative
  // size, a file that ends too early, and a block shorter than a header.
  for (const Case& c : {Case{{tooMuch}, 5}, Case{{text("TarvekPro1.db 10")}, 4},
                        Case{{text("TarvekPro1.db,-10")}, 4}, Case{{tooLittle}, 4},
                        Case{{Bytes(10, 'x')}, 4}}) {
    const auto peer = OpenWithPeer({"--receive", PathOf("back.db")});
    ASSERT_FALSE(HasFailure());
    for (const Bytes& b : c.blocks)
      ASSERT_EQ(DUNMOREL_OK, api_.Send(b.data(), static_cast<int32_t>(b.size())));
    // Comes before Wait, because a peer still expecting data learns only from the end of the
    // connection that no more will come.
    api_.Close();
    EXPECT_EQ(c.exitCode, peer->Wait());
  }
}

TEST_F(DunmorelApi, EveryResultCodeHasItsOwnText) {
  std::set<std::string> texts;
  // Relies on the codes running without a gap from DUNMOREL_OK to DUNMOREL_TIMED_OUT. A code added
  // after the last one needs this bound moved, or its text goes unchecked.
  for (int32_t code = DUNMOREL_OK; code <= DUNMOREL_TIMED_OUT; ++code) {
    const char* t = api_.Describe(code);
    ASSERT_NE(nullptr, t);
    texts.insert(t);
  }
  // The set drops duplicates, so the count only matches when no two codes share a text.
  EXPECT_EQ(static_cast<std::size_t>(DUNMOREL_TIMED_OUT + 1), texts.size());
  EXPECT_STREQ("Unknown error.", api_.Describe(-1));
}

}  // namespace
