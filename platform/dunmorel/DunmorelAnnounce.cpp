/*
 * Turns a code page 1252 name into a DNS-SD service name and keeps one service registered with the
 * Avahi daemon. Start builds the shared State, queues a timer and starts the loop thread; the
 * timer creates the client, whose state callback publishes the entry group. A name collision,
 * found at once or reported later, leads to a new name and another attempt. The destructor stops
 * the thread before it frees anything.
 */
#include "DunmorelAnnounce.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

namespace dunmorel {

namespace {

// A service instance name is a single DNS label, which holds at most 63 bytes.
constexpr std::size_t kMaxServiceName = 63;

// Code points of 0x80..0x9F in code page 1252; 0 where the page leaves a gap.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Three bytes are enough because a char16_t from the table above is never a surrogate: 0x20AC
// becomes E2 82 AC.
void AppendUtf8(std::string& out, char16_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string ServiceNameFrom1252(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // Outside 0x80..0x9F the page's byte equals its code point, so only that range needs the
    // table.
    char16_t cp = c;
    if (c < 0x20 || c == 0x7F) continue;
    if (c >= 0x80 && c < 0xA0) {
      cp = kCp1252High[c - 0x80];
      if (cp == 0) cp = u'?';
    }
    std::string piece;
    AppendUtf8(piece, cp);
    // The whole character is measured before it is added: with 62 bytes in out, a two-byte one
    // ends the loop instead of being split.
    if (out.size() + piece.size() > kMaxServiceName) break;
    out += piece;
  }
  if (out.find_first_not_of(' ') == std::string::npos) out = "Tarvek";
  return out;
}

// Everything below runs on Avahi's event-loop thread, except Start and the
// destructor, which touch the client only while that thread is stopped.
struct Announcer::State {
  std::string name;
  std::string type;
  uint16_t port = 0;
  AvahiThreadedPoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;

  // Takes the client as an argument because avahi_client_new can call OnClient before it returns,
  // when the client field is still null. A group that already has entries is left alone, so a
  // repeated running state adds no duplicate.
  void Publish(AvahiClient* c) {
    if (group == nullptr) group = avahi_entry_group_new(c, OnGroup, this);
    if (group == nullptr || !avahi_entry_group_is_empty(group)) return;
    for (;;) {
      const int r = avahi_entry_group_add_service(
          group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
          name.c_str(), type.c_str(), nullptr, nullptr, port, nullptr);
      if (r == AVAHI_ERR_COLLISION) {
        Rename();
        continue;
      }
      // Added entries are announced only once the group is committed.
      if (r == AVAHI_OK) avahi_entry_group_commit(group);
      return;
    }
  }

  void Rename() {
    // Avahi derives the next name, such as "Tarvek #2" from "Tarvek", in memory the caller must
    // release with avahi_free.
    char* alt = avahi_alternative_service_name(name.c_str());
    if (alt != nullptr) {
      name = alt;
      avahi_free(alt);
    }
  }

  static void OnStart(AvahiTimeout* t, void* self) {
    auto* s = static_cast<State*>(self);
    avahi_threaded_poll_get(s->poll)->timeout_free(t);
    int error = 0;
    // Without a daemon this fails at once and nothing is announced.
    s->client = avahi_client_new(avahi_threaded_poll_get(s->poll), AvahiClientFlags(0),
                                 OnClient, s, &error);
  }

  static void OnClient(AvahiClient* c, AvahiClientState state, void* self) {
    auto* s = static_cast<State*>(self);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        s->Publish(c);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // Emptying the group lets Publish fill it again when the client returns to running.
        if (s->group != nullptr) avahi_entry_group_reset(s->group);
        break;
      default:
        break;
    }
  }

  static void OnGroup(AvahiEntryGroup* g, AvahiEntryGroupState state, void* self) {
    auto* s = static_cast<State*>(self);
    if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
    s->Rename();
    // The reset must come before Publish, which does nothing for a group that is not empty.
    avahi_entry_group_reset(g);
    s->Publish(avahi_entry_group_get_client(g));
  }
};

std::unique_ptr<Announcer> Announcer::Start(std::string name, std::string type,
                                            uint16_t port) {
  auto s = std::make_unique<State>();
  s->name = avahi_is_valid_service_name(name.c_str()) ? std::move(name) : "Tarvek";
  s->type = std::move(type);
  s->port = port;
  s->poll = avahi_threaded_poll_new();
  if (s->poll == nullptr) return nullptr;
  // The daemon is first contacted from the loop's own thread.
  const AvahiPoll* api = avahi_threaded_poll_get(s->poll);
  timeval now{};
  // The timer is due at once but fires only when the loop runs. It holds a raw State pointer,
  // which stays valid because moving the unique_ptr does not move the State.
  if (api->timeout_new(api, avahi_elapse_time(&now, 0, 0), State::OnStart, s.get()) ==
          nullptr ||
      avahi_threaded_poll_start(s->poll) < 0) {
    avahi_threaded_poll_free(s->poll);
    return nullptr;
  }
  return std::unique_ptr<Announcer>(new Announcer(std::move(s)));
}

Announcer::Announcer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Announcer::~Announcer() {
  // Stopping waits for the loop thread to end, so no callback can use the client or State during
  // the frees. The poll goes last because the client still uses it while being freed.
  avahi_threaded_poll_stop(state_->poll);
  // Freeing the client frees its entry group, which withdraws the service.
  if (state_->client != nullptr) avahi_client_free(state_->client);
  avahi_threaded_poll_free(state_->poll);
}

}  // namespace dunmorel
