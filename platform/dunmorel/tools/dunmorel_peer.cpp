// Plays the phone app against the companion library, for tests: connects to
// the PC, sends a file as the phone does, and receives the file the PC sends
// back. Options make it misbehave (a raw header, stopping after some blocks).
//
// Prints "connected" on its own line once the connection stands, and
// "received <name> <size>" after a file came back whole.
//
// Exit status: 0 done; 1 bad usage or unreadable input file; 2 could not
// connect; 3 a send failed; 4 a receive failed, the connection ended early or
// the PC's header was refused; 5 the PC sent more bytes than its header
// announced; 6 the output file could not be written.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DunmorelFraming.h"
#include "dunmorel.h"

namespace {

using namespace dunmorel;

// SendFile and ReceiveFile return these values and main passes them on as the exit status. kUsage
// also stands for a file name that does not fit the header.
enum Exit { kDone = 0, kUsage = 1, kNoConnect = 2, kSendFailed = 3, kReceiveFailed = 4,
            kTooMuch = 5, kWriteFailed = 6 };

const char kUsageText[] =
    "usage: dunmorel_peer (--port N | --port-file F) [--host H] [--wait-ms N]\n"
    "         [--send FILE [--name NAME] [--size-text TEXT] [--raw-header TEXT]\n"
    "          [--block-data N] [--first-data N] [--stop-after N]]\n"
    "         [--receive OUT] [--idle-ms N]\n"
    "  --wait-ms     keep retrying the port file and the connection this long\n"
    "  --name        file name in the header (default tarvekpro.db)\n"
    "  --size-text   size text in the header instead of the file's size;\n"
    "                the header is then sent unchecked\n"
    "  --raw-header  the header text exactly (padded with blanks to 40)\n"
    "  --block-data  file bytes per block (default 65534)\n"
    "  --first-data  file bytes in the first block (default --block-data)\n"
    "  --stop-after  close the connection after sending N blocks\n"
    "  --receive     receive the PC's file into OUT\n"
    "  --idle-ms     give up when the PC is silent this long (default 60000;\n"
    "                0: wait while the connection stands, for a PC whose\n"
    "                pause depends on the machine's speed)\n";

// The optional members tell "not given" from a given value: firstData 0 sends the header alone in
// the first block, while an unset one falls back to blockData.
struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::string portFile;
  long waitMs = 0;
  std::string sendPath;
  std::optional<std::string> name;
  std::optional<std::string> sizeText;
  std::optional<std::string> rawHeader;
  std::size_t blockData = kFileBlockData;
  std::optional<std::size_t> firstData;
  std::optional<unsigned long> stopAfter;
  std::string receivePath;
  long idleMs = 60000;
};

// The whole text must be a number: "12x" leaves end before the terminator and is refused. strtoul
// would accept "-5" and wrap it to a huge value, hence the test for the sign. out changes only on
// success.
bool ParseNumber(const char* text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *text == '-' || v > max) return false;
  out = v;
  return true;
}

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Each option takes a value, so a last word standing alone is a usage error.
    if (i + 1 >= argc) return std::nullopt;
    const char* v = argv[++i];
    unsigned long n = 0;
    // Tried on every value, but the result counts only after the text options in the chain below;
    // "--host pc" has to match before the test that refuses non-numbers. The limits on the two
    // data sizes leave room for the header: 1048576 - 40 = 1048536 bytes at most.
    const bool isNumber = ParseNumber(v, 1UL << 31, n);
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = v;
    else if (a == "--port-file") o.portFile = v;
    else if (a == "--send") o.sendPath = v;
    else if (a == "--name") o.name = v;
    else if (a == "--size-text") o.sizeText = v;
    else if (a == "--raw-header") o.rawHeader = v;
    else if (a == "--receive") o.receivePath = v;
    else if (!isNumber) return std::nullopt;
    else if (a == "--wait-ms") o.waitMs = static_cast<long>(n);
    else if (a == "--idle-ms") o.idleMs = static_cast<long>(n);
    else if (a == "--stop-after") o.stopAfter = n;
    else if (a == "--block-data" && n > 0 && n <= DUNMOREL_MAX_BLOCK - kFileHeaderBytes)
      o.blockData = n;
    else if (a == "--first-data" && n <= DUNMOREL_MAX_BLOCK - kFileHeaderBytes)
      o.firstData = n;
    else return std::nullopt;
  }
  // The two are equal when both or neither were given; exactly one is required.
  if (o.port.empty() == o.portFile.empty()) return std::nullopt;
  return o;
}

using Clock = std::chrono::steady_clock;

// Tries at least once, even with no waiting time, then every 20 ms until the file holds a word.
// The library renames a finished file into place, so half a number is not seen.
bool ReadPortFile(const Options& o, Clock::time_point deadline, std::string& port) {
  for (;;) {
    std::ifstream in(o.portFile);
    if (in >> port) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns a connected socket that the caller must close, or -1. One deadline covers both waiting
// for the port file and connecting.
int ConnectToPc(const Options& o) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(o.waitMs);
  std::string port = o.port;
  if (!o.portFile.empty() && !ReadPortFile(o, deadline, port)) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(o.host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (;;) {
    // Each try makes a new socket, because POSIX leaves the state of a socket unspecified after a
    // failed connect.
    fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
    // Tested after the try, so --wait-ms 0 still makes one attempt.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  freeaddrinfo(found);
  return fd;
}

// send may take only part of the data, so the loop goes on from where it stopped; 0 bytes succeed
// without a call.
bool SendAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool SendBlock(int fd, const std::vector<uint8_t>& block) {
  const auto prefix = EncodeBlockLength(static_cast<uint32_t>(block.size()));
  return SendAll(fd, prefix.data(), prefix.size()) && SendAll(fd, block.data(), block.size());
}

// Reads exactly n bytes; false when the PC closed, failed or stayed silent
// for idleMs (0: no limit).
bool ReadExact(int fd, uint8_t* p, std::size_t n, long idleMs) {
  // poll takes an int and reads -1 as no limit. The largest --idle-ms, 2147483648, is cut to
  // 2147483647. The limit starts afresh with each piece that arrives, so a slow but steady PC can
  // take longer in total.
  const int timeout = idleMs > 0 ? static_cast<int>(std::min<long>(idleMs, INT_MAX)) : -1;
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int r = poll(&pfd, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool ReceiveBlock(int fd, long idleMs, std::vector<uint8_t>& block) {
  uint8_t prefix[kPrefixBytes];
  if (!ReadExact(fd, prefix, sizeof prefix, idleMs)) return false;
  const uint32_t n = DecodeBlockLength(prefix);
  // Checked before the resize, so a wrong length such as 4294967295 does not become an allocation
  // of that size.
  if (n > static_cast<uint32_t>(DUNMOREL_MAX_BLOCK)) {
    std::fprintf(stderr, "dunmorel_peer: block length %u refused\n", n);
    return false;
  }
  block.resize(n);
  return ReadExact(fd, block.data(), n, idleMs);
}

// Only a header without overrides goes through BuildFileHeader, whose empty answer SendFile
// reports. The raw text wins over the name and size text.
std::optional<std::string> HeaderFor(const Options& o, uint64_t size) {
  const std::string name = o.name.value_or("tarvekpro.db");
  if (!o.rawHeader && !o.sizeText) return BuildFileHeader(name, size);
  std::string text = o.rawHeader ? *o.rawHeader : name + "," + *o.sizeText;
  // Pads only: "a.db,12" has 7 characters and gets 33 blanks, while a longer text is sent uncut.
  if (text.size() < kFileHeaderBytes) text.resize(kFileHeaderBytes, ' ');
  return text;
}

int SendFile(int fd, const Options& o) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(o.sendPath, ec);
  std::ifstream in(o.sendPath, std::ios::binary);
  if (ec || !in) {
    std::fprintf(stderr, "dunmorel_peer: cannot read %s\n", o.sendPath.c_str());
    return kUsage;
  }
  const auto header = HeaderFor(o, size);
  if (!header) {
    std::fprintf(stderr, "dunmorel_peer: the file name does not fit a header\n");
    return kUsage;
  }
  unsigned long sent = 0;
  // The first block starts out holding the header, and the file bytes are appended behind it.
  std::vector<uint8_t> block(header->begin(), header->end());
  std::size_t chunk = o.firstData.value_or(o.blockData);
  for (;;) {
    // Tested before each block, so --stop-after 0 sends nothing at all.
    if (o.stopAfter && sent >= *o.stopAfter) return kDone;
    const std::size_t start = block.size();
    // Makes room for a full chunk, then cuts back to what was read. A file of 100000 bytes with
    // 65534 per block goes out as 40 + 65534, then 34466, and the third read is empty.
    block.resize(start + chunk);
    in.read(reinterpret_cast<char*>(block.data() + start), static_cast<std::streamsize>(chunk));
    block.resize(start + static_cast<std::size_t>(in.gcount()));
    // Every block after the first carries file bytes; an empty read ends it.
    if (block.empty()) return kDone;
    if (!SendBlock(fd, block)) return kSendFailed;
    ++sent;
    block.clear();
    // The size from --first-data holds for the first block only.
    chunk = o.blockData;
  }
}

// The first block must begin with the header; file bytes follow it there and fill the later blocks
// from their start.
int ReceiveFile(int fd, const Options& o) {
  std::vector<uint8_t> block;
  if (!ReceiveBlock(fd, o.idleMs, block)) return kReceiveFailed;
  const auto header = ParseFileHeader(block.data(), block.size());
  if (!header) {
    std::fprintf(stderr, "dunmorel_peer: the PC's header was refused\n");
    return kReceiveFailed;
  }
  // Opened only after the header was accepted, so a refused one leaves an existing output file as
  // it was.
  std::ofstream out(o.receivePath, std::ios::binary | std::ios::trunc);
  if (!out) return kWriteFailed;
  uint64_t received = 0;
  std::size_t from = kFileHeaderBytes;
  for (;;) {
    const uint64_t n = block.size() - from;
    // received never exceeds the announced size, so the subtraction cannot wrap. With 100
    // announced and 90 received, a block of 11 is refused before any of it is written.
    if (n > header->size - received) {
      std::fprintf(stderr, "dunmorel_peer: more bytes than the header announced\n");
      return kTooMuch;
    }
    out.write(reinterpret_cast<const char*>(block.data() + from), static_cast<std::streamsize>(n));
    if (!out) return kWriteFailed;
    received += n;
    // For an announced size of 0 this ends the loop after the first block, without waiting for
    // another.
    if (received == header->size) break;
    if (!ReceiveBlock(fd, o.idleMs, block)) return kReceiveFailed;
    from = 0;
  }
  // Buffered bytes may reach the disk only now, so a full disk can show up here; success is
  // printed only after this check.
  out.close();
  if (!out) return kWriteFailed;
  std::printf("received %s %llu\n", header->name.c_str(),
              static_cast<unsigned long long>(header->size));
  std::fflush(stdout);
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = ParseArgs(argc, argv);
  if (!options) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const Options& o = *options;
  const int fd = ConnectToPc(o);
  if (fd < 0) {
    std::fprintf(stderr, "dunmorel_peer: could not connect\n");
    return kNoConnect;
  }
  std::printf("connected\n");
  // Output to a pipe is buffered, so without the flush a test waiting for this line might not see
  // it until the program ends.
  std::fflush(stdout);

  int status = kDone;
  if (!o.sendPath.empty()) status = SendFile(fd, o);
  // With --stop-after nothing is received, even if --receive was given or the file ran out before
  // that many blocks.
  const bool stopped = o.stopAfter.has_value();
  if (status == kDone && !stopped && !o.receivePath.empty()) status = ReceiveFile(fd, o);
  close(fd);
  return status;
}
