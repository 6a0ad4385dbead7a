// The exported functions: each forwards to the one Link of the process.
#include "dunmorel.h"

#include <cstdlib>
#include <string>

#include "DunmorelLink.h"

namespace {

// Built on first use and destroyed at normal process exit, where the destructor's Close also
// removes the port file.
dunmorel::Link& TheLink() {
  static dunmorel::Link link;
  return link;
}

// No exception may cross into the C caller.
template <typename F>
int32_t Guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    // Running out of memory, for example, reaches the caller as a network error.
    return DUNMOREL_NETWORK_ERROR;
  }
}

}  // namespace

extern "C" {

int32_t Sync_OpenSocket(const char* userName, const char* serviceType) {
  return Guarded([&] {
    dunmorel::LinkSettings settings;
    // The environment is read at each call, so a change takes effect at the next opening. A bad
    // value returns before the Link is touched.
    const int32_t r = dunmorel::ReadSettings(
        settings, [](const char* name) -> const char* { return std::getenv(name); });
    if (r != DUNMOREL_OK) return r;
    // A null name or type becomes empty text; an empty type means no announcement.
    return TheLink().Open(settings, userName ? userName : "",
                          serviceType ? serviceType : "");
  });
}

int32_t Sync_Connect(void) {
  return Guarded([] { return TheLink().Connect(); });
}

int32_t Sync_Send(const void* buf, int32_t len) {
  return Guarded([&] { return TheLink().Send(buf, len); });
}

int32_t Sync_Receive(void* buf, int32_t maxLen) {
  return Guarded([&] { return TheLink().Receive(buf, maxLen); });
}

// An empty block also gives 0, so only the result of Sync_Receive tells it from a failure.
int32_t Sync_ReceiveLength(void) { return TheLink().ReceiveLength(); }

int32_t Sync_CloseSocket(void) {
  return Guarded([] { return TheLink().Close(); });
}

const char* Sync_ErrorDescription(int32_t code) {
  // The last failure of that code in words, while it is the last one.
  static thread_local std::string detail;
  // The copy keeps the returned pointer valid after this function ends; the next call on the same
  // thread overwrites it. Only DUNMOREL_SOCKET_FAILED ever has such a detail, so the other codes
  // go on to the fixed texts.
  detail = TheLink().FailureDetail(code);
  if (!detail.empty()) return detail.c_str();
  switch (code) {
    case DUNMOREL_OK: return "No error.";
    case DUNMOREL_NOT_OPEN: return "The socket is not open.";
    case DUNMOREL_ALREADY_OPEN: return "The socket is already open.";
    case DUNMOREL_BAD_ARGUMENT: return "Invalid buffer or length.";
    case DUNMOREL_BAD_SETTING: return "Invalid network setting (address, port or time-out).";
    case DUNMOREL_SOCKET_FAILED: return "The listening socket could not be opened.";
    case DUNMOREL_PORT_FILE_FAILED: return "The port file could not be written.";
    case DUNMOREL_NOT_CONNECTED: return "No phone is connected.";
    case DUNMOREL_NOTHING_YET: return "Nothing has arrived yet.";
    case DUNMOREL_PEER_CLOSED: return "The phone closed the connection.";
    case DUNMOREL_NETWORK_ERROR: return "Network error.";
    case DUNMOREL_BLOCK_TOO_LARGE: return "The block is larger than the buffer.";
    case DUNMOREL_BAD_FRAME: return "The phone sent an invalid block length.";
    case DUNMOREL_TIMED_OUT: return "The phone did not respond in time.";
    // Unknown codes get a text too, so the result is never null.
    default: return "Unknown error.";
  }
}

}  // extern "C"
