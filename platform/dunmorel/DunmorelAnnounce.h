// Announcing the PC's service on the local network (mDNS/DNS-SD through the
// Avahi daemon), so that the phone app can find it by service type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dunmorel {

// A user name in code page 1252 as a service name: UTF-8, no control
// characters, at most 63 bytes (cut at a character boundary); "Tarvek" when
// nothing is left.
std::string ServiceNameFrom1252(std::string_view name);

// Keeps one service announced while it lives; the destructor withdraws it.
// The daemon is reached from a thread of its own, so a missing or slow daemon
// never holds up the caller: without one, nothing is announced.
class Announcer {
public:
  // Nothing when the announcing thread cannot even be started.
  static std::unique_ptr<Announcer> Start(std::string name, std::string type,
                                          uint16_t port);
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

private:
  struct State;
  explicit Announcer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dunmorel
