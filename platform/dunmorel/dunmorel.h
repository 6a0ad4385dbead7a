// The companion Wi-Fi library: carries the phone database between the PC and
// the phone app over one TCP connection. Loaded at run time with dlopen; the
// program looks the functions up by name with dlsym.
//
// Every function answers a 32-bit result: 0 for success, a DUNMOREL_* code
// below otherwise. Sync_ErrorDescription turns a code into an English text.
//
// Settings are read from the environment when Sync_OpenSocket runs:
//   DUNMOREL_ADDRESS     numeric address to listen on (default 0.0.0.0)
//   DUNMOREL_PORT        TCP port (default DUNMOREL_DEFAULT_PORT; 0 = any free
//                        port)
//   DUNMOREL_PORT_FILE   when set, the port actually bound is written there as
//                        decimal text and a newline (replaced atomically), so
//                        a test that asked for port 0 can find it
//   DUNMOREL_IDLE_MS     inactivity time-out of receive and send in
//                        milliseconds (default 60000)
//   DUNMOREL_NO_ANNOUNCE when "1", the service is not announced on the network
//
// The service is announced with Avahi (mDNS/DNS-SD) under the user's name when
// an Avahi daemon is reachable; without one the socket works the same and
// nothing is announced. Opening never fails or waits because of it.
//
// Blocks: one Sync_Send on one side arrives as one Sync_Receive block on the
// other. On the wire each block is a 4-byte little-endian length followed by
// that many bytes; a block is at most DUNMOREL_MAX_BLOCK bytes.
//
// A block longer than the caller's maxLen is refused, never cut or overrun:
// the file framing allows a first block of 40 + 65534 bytes, so a receiver
// that must take any such block passes a buffer (and maxLen) of 65574.
//
// One connection at a time. The functions are not thread-safe: call them from
// one thread.
#ifndef DUNMOREL_H
#define DUNMOREL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(DUNMOREL_BUILDING)
#define DUNMOREL_API __attribute__((visibility("default")))
#else
#define DUNMOREL_API
#endif

enum {
  DUNMOREL_DEFAULT_PORT = 50581,
  DUNMOREL_MAX_BLOCK = 1048576,
  DUNMOREL_DEFAULT_IDLE_MS = 60000
};

// Result codes.
enum {
  DUNMOREL_OK = 0,
  DUNMOREL_NOT_OPEN = 1,         // Sync_OpenSocket has not succeeded
  DUNMOREL_ALREADY_OPEN = 2,     // Sync_OpenSocket called twice
  DUNMOREL_BAD_ARGUMENT = 3,     // null buffer, negative or too large length
  DUNMOREL_BAD_SETTING = 4,      // DUNMOREL_ADDRESS/PORT/IDLE_MS unusable
  DUNMOREL_SOCKET_FAILED = 5,    // the listening socket could not be made
  DUNMOREL_PORT_FILE_FAILED = 6, // DUNMOREL_PORT_FILE could not be written
  DUNMOREL_NOT_CONNECTED = 7,    // no phone connected (send/receive)
  DUNMOREL_NOTHING_YET = 8,      // no phone yet (connect) / no block yet
                                 // (receive): ask again
  DUNMOREL_PEER_CLOSED = 9,      // the phone closed the connection
  DUNMOREL_NETWORK_ERROR = 10,   // reset, or another socket error
  DUNMOREL_BLOCK_TOO_LARGE = 11, // the next block is longer than maxLen; it
                                 // stays queued, nothing was copied
  DUNMOREL_BAD_FRAME = 12,       // the phone announced a block longer than
                                 // DUNMOREL_MAX_BLOCK; connection dropped
  DUNMOREL_TIMED_OUT = 13        // nothing arrived (or could be sent) within
                                 // the idle time-out; connection dropped
};

// Opens the listening socket and announces serviceType (e.g. "_tarvek._tcp")
// under userName (8-bit text, code page 1252).
DUNMOREL_API int32_t Sync_OpenSocket(const char* userName, const char* serviceType);
// Non-blocking: 0 once a phone is connected, DUNMOREL_NOTHING_YET while none.
DUNMOREL_API int32_t Sync_Connect(void);
// Sends one whole block of len bytes (waits while the network is busy, up to
// the idle time-out).
DUNMOREL_API int32_t Sync_Send(const void* buf, int32_t len);
// Copies the next whole block into buf: 0 and Sync_ReceiveLength() set;
// DUNMOREL_NOTHING_YET when no whole block is there yet (waits at most about
// 100 ms); failure when the phone closed or reset the connection, the block
// is longer than maxLen, or nothing arrived within the idle time-out.
DUNMOREL_API int32_t Sync_Receive(void* buf, int32_t maxLen);
// Length of the block last received; 0 after a failed or empty receive.
DUNMOREL_API int32_t Sync_ReceiveLength(void);
// Closes the connection and the listening socket and withdraws the
// announcement. Safe to call when nothing is open.
DUNMOREL_API int32_t Sync_CloseSocket(void);
// An English text for a result code (never null): for the code of the last
// Sync_OpenSocket failure, what failed in words (the address, the port and
// the system's reason), valid until the next call; else a static text.
DUNMOREL_API const char* Sync_ErrorDescription(int32_t code);

// Function pointer types for dlsym.
typedef int32_t (*TSync_OpenSocket)(const char* userName, const char* serviceType);
typedef int32_t (*TSync_Connect)(void);
typedef int32_t (*TSync_Send)(const void* buf, int32_t len);
typedef int32_t (*TSync_Receive)(void* buf, int32_t maxLen);
typedef int32_t (*TSync_ReceiveLength)(void);
typedef int32_t (*TSync_CloseSocket)(void);
typedef const char* (*TSync_ErrorDescription)(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
