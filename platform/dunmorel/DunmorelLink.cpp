/*
 * Runs the PC side of the phone link: it opens a listening socket, accepts one phone and passes
 * length-prefixed blocks both ways. Open must succeed first, then the caller polls Connect until a
 * phone is there; Send and Receive share that connection, its idle clock in lastActivity_ and its
 * end reason in endCode_. Received bytes gather in in_, from which Receive cuts whole blocks. When
 * the connection ends, Drop records why, so later calls can repeat the code until a new phone is
 * accepted or Close resets the state. The sockets never block; waiting is done by poll in short
 * slices.
 */
#include "DunmorelLink.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "DunmorelAnnounce.h"
#include "DunmorelFraming.h"
#include "dunmorel.h"

namespace dunmorel {

namespace {

constexpr int64_t kMaxIdleMs = 24LL * 60 * 60 * 1000;
// Least room offered to one recv, so that several small blocks can arrive in a single call.
constexpr std::size_t kReadChunk = 65536;

template <typename T>
bool ParseWhole(const char* text, T& value, T lo, T hi) {
  // The number must fill the whole text: "80x" stops before end, "70000" is out of range for
  // uint16_t, and both are refused. value is written only on success, so a default already in it
  // survives.
  const char* end = text + std::strlen(text);
  T v{};
  const auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end || p == text || v < lo || v > hi) return false;
  value = v;
  return true;
}

// POSIX lets the two codes differ, so both are tested.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Writes text to path through a temporary name, so that a reader never sees
// half a file.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  // Only a file is replaced: a device (/dev/null, run as root), pipe or
  // folder named by mistake stays what it is.
  struct stat old {};
  // lstat does not follow links, so a symbolic link is refused too; a path that does not exist yet
  // passes.
  if (::lstat(path.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) return false;
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, since retrying it could loop for ever.
    if (n <= 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// The steady clock does not jump when the system time is set; only differences between two
// readings mean anything.
int64_t SteadyMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Closes the held descriptor before taking the new one, so it must not be given the descriptor it
// already holds.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Works on a local copy, so out stays untouched when a value is refused. A variable set to empty
// text counts as not set.
int32_t ReadSettings(LinkSettings& out, const EnvLookup& lookup) {
  LinkSettings s;
  s.port = DUNMOREL_DEFAULT_PORT;
  s.idleMs = DUNMOREL_DEFAULT_IDLE_MS;
  if (const char* v = lookup("DUNMOREL_ADDRESS"); v && *v) s.address = v;
  if (const char* v = lookup("DUNMOREL_PORT"); v && *v) {
    if (!ParseWhole<uint16_t>(v, s.port, 0, 65535)) return DUNMOREL_BAD_SETTING;
  }
  if (const char* v = lookup("DUNMOREL_PORT_FILE"); v && *v) s.portFile = v;
  if (const char* v = lookup("DUNMOREL_IDLE_MS"); v && *v) {
    if (!ParseWhole<int64_t>(v, s.idleMs, 0, kMaxIdleMs)) return DUNMOREL_BAD_SETTING;
  }
  if (const char* v = lookup("DUNMOREL_NO_ANNOUNCE"); v && std::strcmp(v, "1") == 0)
    s.announce = false;
  out = std::move(s);
  return DUNMOREL_OK;
}

Link::Link(Clock clock) : clock_(std::move(clock)) {}

Link::~Link() { Close(); }

int32_t Link::Open(const LinkSettings& settings, std::string_view userName,
                   std::string_view serviceType) {
  if (listen_) return DUNMOREL_ALREADY_OPEN;
  // WaitFor clamps between 0 and pollSliceMs, and std::clamp needs its lower bound not above the
  // upper one.
  if (settings.idleMs < 0 || settings.pollSliceMs < 0) return DUNMOREL_BAD_SETTING;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: no name lookup takes place, so Open cannot stall on DNS, and a host name gives
  // DUNMOREL_BAD_SETTING.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string portText = std::to_string(settings.port);
  if (::getaddrinfo(settings.address.c_str(), portText.c_str(), &hints, &found) != 0 ||
      found == nullptr)
    return DUNMOREL_BAD_SETTING;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);

  // The address and port asked for, and the system's reason.
  const auto failed = [&](const char* what) {
    // Reads errno, so it must be called straight after the system call that failed.
    failedCode_ = DUNMOREL_SOCKET_FAILED;
    failure_ = std::string(what) + " port " + portText + " of " + settings.address + ": " +
               std::strerror(errno);
    return DUNMOREL_SOCKET_FAILED;
  };
  failedCode_ = 0;
  failure_.clear();
  UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return failed("cannot make a socket for");
  // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) return failed("cannot listen on");
  if (::listen(fd.get(), 4) != 0) return failed("cannot listen on");

  // With port 0 the system picks the port, so the real number has to be asked for after bind.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0)
    return failed("cannot tell the port bound for");
  uint16_t port = 0;
  if (bound.ss_family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  else if (bound.ss_family == AF_INET6)
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);

  // Written only once the socket listens, so whoever reads the port from the file can connect at
  // once.
  if (!settings.portFile.empty() &&
      !WriteFileAtomically(settings.portFile, std::to_string(port) + "\n"))
    return DUNMOREL_PORT_FILE_FAILED;

  // Members change only after the last step that can return a failure; before this point a return
  // closes fd and leaves the Link closed.
  settings_ = settings;
  listen_ = std::move(fd);
  port_ = port;
  in_.clear();
  endCode_ = DUNMOREL_OK;
  lastLength_ = 0;
  if (settings.announce && !serviceType.empty())
    announcer_ = Announcer::Start(ServiceNameFrom1252(userName),
                                  std::string(serviceType), port);
  return DUNMOREL_OK;
}

int32_t Link::Connect() {
  if (!listen_) return DUNMOREL_NOT_OPEN;
  // Calling again while a phone is connected is harmless: it answers success and turns other
  // callers away.
  if (conn_) {
    RefuseExtraPhones();
    return DUNMOREL_OK;
  }
  for (;;) {
    UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      // A phone that gave up between its connect and our accept is not an
      // error of ours: keep waiting for the next one.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return WouldBlock(errno) ? DUNMOREL_NOTHING_YET : DUNMOREL_NETWORK_ERROR;
    }
    // Switches off Nagle's algorithm, so a small block is not held back until earlier data is
    // acknowledged.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn_ = std::move(fd);
    // Bytes left from the previous phone must not be read as the start of this one's first block.
    // Blocks of that phone not yet fetched with Receive are discarded here.
    in_.clear();
    endCode_ = DUNMOREL_OK;
    lastLength_ = 0;
    // The idle time counts from the accept, not from the first byte.
    lastActivity_ = clock_();
    return DUNMOREL_OK;
  }
}

// Only one phone at a time: a second one is turned away at once rather than
// left waiting in the backlog.
void Link::RefuseExtraPhones() {
  for (;;) {
    const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // The listening socket is non-blocking, so an empty backlog ends the loop here. Other accept
    // errors are ignored, as they do not touch the standing connection.
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ::close(fd);
  }
}

// Leaves in_ alone, so Receive can still hand out whole blocks that came before the end; a caller
// that wants them gone clears in_ itself.
void Link::Drop(int32_t code) {
  conn_.reset();
  endCode_ = code;
}

// Waits up to one slice, never past the idle time-out, for the connection to
// become ready; false when the wait itself failed.
bool Link::WaitFor(short events, int64_t idleSoFar) {
  // With idleMs 60000, a slice of 100 and 59950 ms already idle, the wait is 50 ms. A wait that
  // runs out or is interrupted counts as success: the caller tries its socket call again and
  // checks the idle time itself.
  const int64_t left = settings_.idleMs - idleSoFar;
  pollfd p{conn_.get(), events, 0};
  const int timeout = static_cast<int>(std::clamp<int64_t>(left, 0, settings_.pollSliceMs));
  const int r = ::poll(&p, 1, timeout);
  return r >= 0 || errno == EINTR;
}

// Appends what one recv gives to in_: the buffer is first enlarged by the space wanted, then cut
// back to the bytes that really came, or to its old size when none did.
Link::ReadOutcome Link::ReadSome(std::size_t need) {
  const std::size_t have = in_.size();
  const std::size_t want = std::max(need, kReadChunk);
  in_.resize(have + want);
  ssize_t n;
  do {
    n = ::recv(conn_.get(), in_.data() + have, want, 0);
  } while (n < 0 && errno == EINTR);
  // Kept aside because the calls that follow may change errno.
  const int err = errno;
  in_.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n > 0) {
    lastActivity_ = clock_();
    return ReadOutcome::Progress;
  }
  if (n == 0) return ReadOutcome::Ended;
  return WouldBlock(err) ? ReadOutcome::WouldBlock : ReadOutcome::Failed;
}

int32_t Link::Receive(void* buf, int32_t maxLen) {
  lastLength_ = 0;
  if (!listen_) return DUNMOREL_NOT_OPEN;
  if (buf == nullptr || maxLen < 0) return DUNMOREL_BAD_ARGUMENT;
  if (!conn_ && endCode_ == DUNMOREL_OK) return DUNMOREL_NOT_CONNECTED;
  RefuseExtraPhones();

  bool waited = false;
  for (;;) {
    // Bytes still missing from the prefix: with 1 of 4 there, need is 3. Once the prefix is
    // complete, need is worked out again from the block length.
    std::size_t need = kPrefixBytes - std::min(in_.size(), kPrefixBytes);
    if (in_.size() >= kPrefixBytes) {
      const uint32_t n = DecodeBlockLength(in_.data());
      // After a wrong length the start of the next block cannot be found, so the connection ends
      // and the buffer is thrown away.
      if (n > static_cast<uint32_t>(DUNMOREL_MAX_BLOCK)) {
        Drop(DUNMOREL_BAD_FRAME);
        in_.clear();
        return DUNMOREL_BAD_FRAME;
      }
      // Refused before its bytes are even read; it stays first in line.
      if (n > static_cast<uint32_t>(maxLen)) return DUNMOREL_BLOCK_TOO_LARGE;
      // Example: a prefix saying 5 and 7 bytes in in_ give whole = 9 and need = 2. With 12 bytes
      // in in_, the 5 are copied out and the 3 left over begin the next block.
      const std::size_t whole = kPrefixBytes + n;
      if (in_.size() >= whole) {
        std::memcpy(buf, in_.data() + kPrefixBytes, n);
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(whole));
        lastLength_ = static_cast<int32_t>(n);
        return DUNMOREL_OK;
      }
      need = whole - in_.size();
    }
    // Whole blocks that arrived before the phone left are still handed out.
    if (!conn_) return endCode_;

    switch (ReadSome(need)) {
      case ReadOutcome::Progress:
        continue;
      case ReadOutcome::Ended:
        // Going round again looks through the buffer once more; when no whole block is left, the
        // missing connection returns this code.
        Drop(DUNMOREL_PEER_CLOSED);
        continue;
      case ReadOutcome::Failed:
        Drop(DUNMOREL_NETWORK_ERROR);
        continue;
      case ReadOutcome::WouldBlock:
        break;
    }
    const int64_t idle = clock_() - lastActivity_;
    // With idleMs 0 the first read that finds nothing already ends the connection.
    if (idle >= settings_.idleMs) {
      Drop(DUNMOREL_TIMED_OUT);
      in_.clear();
      return DUNMOREL_TIMED_OUT;
    }
    // At most one wait per call, even when part of a block came in after it; the part stays in in_
    // for the next call.
    if (waited) return DUNMOREL_NOTHING_YET;
    if (!WaitFor(POLLIN, idle)) {
      Drop(DUNMOREL_NETWORK_ERROR);
      return DUNMOREL_NETWORK_ERROR;
    }
    waited = true;
  }
}

int32_t Link::Send(const void* buf, int32_t len) {
  if (!listen_) return DUNMOREL_NOT_OPEN;
  if (len < 0 || len > DUNMOREL_MAX_BLOCK || (buf == nullptr && len > 0))
    return DUNMOREL_BAD_ARGUMENT;
  // After a dropped connection its end code is repeated, so the caller still learns why.
  if (!conn_) return endCode_ != DUNMOREL_OK ? endCode_ : DUNMOREL_NOT_CONNECTED;

  auto prefix = EncodeBlockLength(static_cast<uint32_t>(len));
  iovec parts[2] = {{prefix.data(), prefix.size()},
                    {const_cast<void*>(buf), static_cast<std::size_t>(len)}};
  iovec* next = parts;
  // An empty block is sent as its prefix alone.
  int count = len > 0 ? 2 : 1;
  // Restarts the idle time, so a long pause between two calls is not held against the phone.
  lastActivity_ = clock_();
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::sendmsg(conn_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!WouldBlock(errno)) {
        const int32_t code = errno == EPIPE ? DUNMOREL_PEER_CLOSED : DUNMOREL_NETWORK_ERROR;
        Drop(code);
        return code;
      }
      const int64_t idle = clock_() - lastActivity_;
      if (idle >= settings_.idleMs) {
        Drop(DUNMOREL_TIMED_OUT);
        return DUNMOREL_TIMED_OUT;
      }
      if (!WaitFor(POLLOUT, idle)) {
        Drop(DUNMOREL_NETWORK_ERROR);
        return DUNMOREL_NETWORK_ERROR;
      }
      continue;
    }
    lastActivity_ = clock_();
    auto done = static_cast<std::size_t>(n);
    // Steps over the parts sent in full. With a 4-byte prefix, 10 data bytes and n = 6, the prefix
    // is passed, done falls to 2, and the data part goes on at byte 2 with 8 left.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return DUNMOREL_OK;
}

int32_t Link::Close() {
  announcer_.reset();
  conn_.reset();
  listen_.reset();
  // port_ is non-zero only after a successful Open, so a failed one removes no file. This must
  // come before settings_ is reset, which forgets the path.
  if (port_ != 0 && !settings_.portFile.empty()) ::unlink(settings_.portFile.c_str());
  port_ = 0;
  settings_ = LinkSettings{};
  in_.clear();
  in_.shrink_to_fit();
  endCode_ = DUNMOREL_OK;
  lastLength_ = 0;
  return DUNMOREL_OK;
}

}  // namespace dunmorel
