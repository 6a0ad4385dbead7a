// The PC side of the Wi-Fi transfer: the companion library (libdunmorel.so,
// loaded from the program's folder) opens a socket, the program waits up to
// 90 seconds for the phone app to connect while the progress dialog offers
// Cancel, receives the phone's database, and at the end of the run sends the
// updated file back over the same connection.
//
// A file travels as blocks: the first starts with a 40-byte header ("name,"
// + size in decimal, padded with blanks) followed by up to 65,534 bytes of
// the file; every further block carries the next up to 65,534 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Clock.h"
#include "Dialogs.h"
#include "dunmorel/dunmorel.h"

namespace nx {

inline constexpr const char* DunmorelLibraryName = "libdunmorel.so";
inline constexpr const char* ServiceType = "_tarvek._tcp";
// Folder of the data folder that receives the phone's file.
inline constexpr const char* AndroidReceiveFolder = "Android";
// The name under which the PC sends its file back.
inline constexpr const char* PcFileHeaderName = "TarvekPro1.db";

inline constexpr int32_t FileHeaderBytes = 40;
inline constexpr int32_t FileBlockData = 65534;
// A first block holds the header and a full block of data, so the receive
// buffer is sized for it.
inline constexpr int32_t ReceiveBufferBytes = FileHeaderBytes + FileBlockData;
inline constexpr int32_t ConnectWaitLimitMs = 90000;

// The seven functions of the companion library.
struct TDunmorelFunctions {
  TSync_OpenSocket Sync_OpenSocket = nullptr;
  TSync_Connect Sync_Connect = nullptr;
  TSync_Send Sync_Send = nullptr;
  TSync_Receive Sync_Receive = nullptr;
  TSync_ReceiveLength Sync_ReceiveLength = nullptr;
  TSync_CloseSocket Sync_CloseSocket = nullptr;
  TSync_ErrorDescription Sync_ErrorDescription = nullptr;
};

struct TWifiContext {
  std::string DataFolder;     // without a trailing "/"
  std::string ProgramFolder;  // with a trailing "/"; holds the library
  IDialogs& Dialogs;          // the progress dialog and the message boxes
  IClock& Clock;
  std::string PhoneUserName;  // the name the PC announces itself under
  // Asks the application to end (after a socket that could not be opened).
  std::function<void()> Terminate;
  // When set, these functions are used instead of loading the library.
  const TDunmorelFunctions* Functions = nullptr;
  // The phone may send no file data this long before a receive gives up;
  // each answer without data (nothing yet, or an empty block) waits
  // ReceivePollMs through the clock.
  int64_t ReceiveIdleLimitMs = 60000;
  int64_t ReceivePollMs = 10;
  // Largest database accepted from (or sent to) the phone.
  uint64_t MaxFileSize = uint64_t{1} << 30;
};

class TWifiTransfer {
public:
  explicit TWifiTransfer(TWifiContext ctx);
  // Closes the socket and unloads the library if that has not happened.
  ~TWifiTransfer();
  TWifiTransfer(const TWifiTransfer&) = delete;
  TWifiTransfer& operator=(const TWifiTransfer&) = delete;

  // Loads the library, opens the socket, waits for the phone and receives
  // its database into the data folder. True when the file arrived whole.
  bool startDunmoreler();
  // Timer1's event: asks the library whether the phone has connected.
  void Timer1Timer();
  // The progress dialog's Cancel button.
  void JSDialog1ControlClick(int controlId, bool& accept);
  // Sends the data folder's phone database back. True when the file could
  // be read and every block was sent. Always ends with a 3-second pause.
  bool SendFileToAndroid_WiFi();
  // The driver's last step: closes the socket while the library is loaded
  // and unloads it.
  void CloseSocketAndUnload();

  bool LibraryLoaded() const { return Loaded; }
  bool PhoneConnected() const { return Connected; }
  bool SyncCancelled() const { return Cancelled; }
  int32_t ConnectWaitMs() const { return WaitedMs; }

  TTimer Timer1;

private:
  bool LoadLibrary();
  void UnloadLibrary();
  void ServePendingMessages();
  // Serves the dialog between receive calls; true once Cancel was pressed.
  bool CancelPressed();
  // Waits out an answer that brought no data; false once the phone has sent
  // none for the idle limit.
  bool IdleWait(int64_t lastDataMs);
  bool Receive();
  bool ReceiveFailed(const char* message);
  bool ReceiveCancelled();

  TWifiContext Ctx;
  void* Handle = nullptr;
  // Why the library could not be loaded.
  std::string LoadFailure;
  TDunmorelFunctions Fn;
  bool Loaded = false;
  bool Connected = false;
  bool Cancelled = false;
  int32_t WaitedMs = 0;
};

}  // namespace nx
