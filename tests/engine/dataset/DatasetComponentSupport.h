// The components wired as the sync program's data module wires them: a
// server engine, a session on it and an exclusive database on a
// temporary folder, all inactive until a test opens them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "engine/server/ServerTestSupport.h"
#include "nxdbBase.h"
#include "nxllBdeStrings.h"
#include "nxsrServerEngine.h"
#include "platform/TempFolder.h"

namespace nx::test {

// An engine session that offers a notification list: it keeps the
// notifier registered with it, or refuses the registration.
class TNotifyingSession : public TnxServerSession, public InxSessionNotifications {
public:
  using TnxServerSession::TnxServerSession;

  TnxSessionNotifierHandle RegisterNotifier(InxSessionNotifier* notifier) override {
    if (FailRegister) throw EnxBaseException::CreateByCode(DBIERR_NOTSUPPORTED);
    Notifier = notifier;
    return {1, 1, 1, 1};
  }
  void UnregisterNotifier(const TnxSessionNotifierHandle&) override {}

  static inline bool FailRegister = false;
  InxSessionNotifier* Notifier = nullptr;
};

// A server engine that counts the sessions asked of it and, when told,
// makes sessions that offer a notification list.
class TCountingServerEngine : public TnxServerEngine {
public:
  TnxResult DoSessionOpen(TnxAbstractSession*& session, std::string_view userName,
                          std::string_view password, std::string_view clientName,
                          int32_t timeout, int32_t clientVersion) override {
    if (!NotifyingSessions)
      return TnxServerEngine::DoSessionOpen(session, userName, password, clientName, timeout,
                                            clientVersion);
    session = nxCreateServerObject<TNotifyingSession>(this, userName, password, clientName,
                                                      timeout, clientVersion);
    return 0;
  }

  TnxResult SessionOpenEx(TnxAbstractSession*& session, std::string_view userName,
                          std::string_view password, std::string_view clientName,
                          int32_t timeout, int32_t clientVersion) override {
    ++Opens;
    LastUser = std::string(userName);
    LastPassword = std::string(password);
    LastClient = std::string(clientName);
    return TnxServerEngine::SessionOpenEx(session, userName, password, clientName, timeout,
                                          clientVersion);
  }

  bool NotifyingSessions = false;
  int Opens = 0;
  std::string LastUser;
  std::string LastPassword;
  std::string LastClient;
};

struct TDataModule {
  TDataModule() {
    Engine = nxCreateComponent<TCountingServerEngine>();
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    Session = nxCreateComponent<TnxSession>();
    Session->SetName("nxSession1");
    Session->SetServerEngine(Engine.get());
    Database = NewDatabase("nxDatabase1");
    Database->SetExclusive(true);
  }

  TnxComponentPtr<TnxDatabase> NewDatabase(const std::string& name) {
    auto database = nxCreateComponent<TnxDatabase>();
    database->SetName(name);
    database->SetSession(Session.get());
    database->SetAliasPath(Temp.Path);
    return database;
  }

  int32_t Live(TnxServerObjectKind kind) const { return Engine->LiveCount(kind); }

  nxtest::TTempFolder Temp;
  TnxComponentPtr<TCountingServerEngine> Engine;
  TnxComponentPtr<TnxSession> Session;
  TnxComponentPtr<TnxDatabase> Database;
};

// Runs Fn on a thread of its own, as the other user's program would.
inline void OnThread(const std::function<void()>& fn) {
  std::exception_ptr failure;
  std::thread([&] {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

// A second user of the module's folder: a session and a database of its own.
inline void AddOtherUser(TDataModule& m, TnxComponentPtr<TnxSession>& session,
                         TnxComponentPtr<TnxDatabase>& database) {
  session = nxCreateComponent<TnxSession>();
  session->SetName("nxSession2");
  session->SetServerEngine(m.Engine.get());
  database = nxCreateComponent<TnxDatabase>();
  database->SetName("nxDatabase2");
  database->SetSession(session.get());
  database->SetAliasPath(m.Temp.Path);
}

// The EnxDatabaseError that Fn raises; fails the test when it raises none.
inline EnxDatabaseError CatchDatabaseError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EnxDatabaseError& e) {
    return e;
  }
  ADD_FAILURE() << "no EnxDatabaseError";
  return EnxDatabaseError::CreateMessage("none");
}

}  // namespace nx::test
