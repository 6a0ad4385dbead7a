// The working part of the companion library: one listening socket, at most
// one phone connection, blocks framed with a length prefix. The exported C
// functions are thin wrappers around one Link.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dunmorel {

// Milliseconds on a monotonic scale; replaced in tests.
using Clock = std::function<int64_t()>;
int64_t SteadyMilliseconds();

struct LinkSettings {
  std::string address = "0.0.0.0";
  uint16_t port = 0;
  std::string portFile;
  int64_t idleMs = 0;
  bool announce = true;
  // Longest single wait inside Receive when nothing is there.
  int pollSliceMs = 100;
};

// Settings from the DUNMOREL_* environment variables (see dunmorel.h);
// DUNMOREL_OK or DUNMOREL_BAD_SETTING.
using EnvLookup = std::function<const char*(const char*)>;
int32_t ReadSettings(LinkSettings& out, const EnvLookup& lookup);

// An owned file descriptor.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

private:
  int fd_ = -1;
};

class Announcer;

class Link {
public:
  explicit Link(Clock clock = SteadyMilliseconds);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int32_t Open(const LinkSettings& settings, std::string_view userName,
               std::string_view serviceType);
  int32_t Connect();
  int32_t Send(const void* buf, int32_t len);
  int32_t Receive(void* buf, int32_t maxLen);
  int32_t ReceiveLength() const { return lastLength_; }
  int32_t Close();

  // The port actually bound (0 while closed).
  uint16_t Port() const { return port_; }
  // What made the last Open fail with Code, in words (the address, the
  // port and the system's reason); empty when it did not.
  std::string FailureDetail(int32_t code) const {
    return code == failedCode_ ? failure_ : std::string();
  }

private:
  enum class ReadOutcome { Progress, WouldBlock, Ended, Failed };
  ReadOutcome ReadSome(std::size_t need);
  void Drop(int32_t code);
  void RefuseExtraPhones();
  bool WaitFor(short events, int64_t idleSoFar);

  Clock clock_;
  LinkSettings settings_;
  UniqueFd listen_;
  UniqueFd conn_;
  uint16_t port_ = 0;
  std::unique_ptr<Announcer> announcer_;
  // Bytes received and not yet handed out; a partial block waits here.
  std::vector<uint8_t> in_;
  // Why the last connection ended (DUNMOREL_OK while it lasts or before one).
  int32_t endCode_ = 0;
  int64_t lastActivity_ = 0;
  int32_t lastLength_ = 0;
  int32_t failedCode_ = 0;
  std::string failure_;
};

}  // namespace dunmorel
