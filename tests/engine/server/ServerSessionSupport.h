// A started server engine on a temporary folder, with its sessions and
// databases opened through the engine API.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ServerTestSupport.h"
#include "nxsrServerEngine.h"
#include "platform/TempFolder.h"

namespace nx::test {

struct TServerWorld {
  explicit TServerWorld(TnxServerEngineOptions options = 0) {
    Engine = nxCreateComponent<TnxServerEngine>();
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    Engine->Options = options;
    Engine->ChangeState(nxssStarted);
  }

  TnxServerSession* Session() {
    TnxAbstractSession* session = nullptr;
    EXPECT_EQ(Engine->SessionOpen(session, "user", "pw", "client", 0), 0);
    return dynamic_cast<TnxServerSession*>(session);
  }

  // A new session's database on the temporary folder; nil on failure.
  TnxServerDatabase* Database() {
    TnxServerDatabase* database = nullptr;
    EXPECT_EQ(Open(Session(), database, Temp.Path), 0);
    return database;
  }

  // The code of DatabaseOpen by path; Database is the server database.
  static TnxResult Open(TnxAbstractSession* session, TnxServerDatabase*& database,
                        const std::string& path, uint8_t openMode = nxomReadWrite,
                        uint8_t shareMode = nxsmShared,
                        TnxAbstractTransContext* context = nullptr) {
    TnxAbstractDatabase* opened = reinterpret_cast<TnxAbstractDatabase*>(1);
    const TnxResult code =
        session->DatabaseOpen(opened, "Path", path, context, openMode, shareMode, 0);
    database = dynamic_cast<TnxServerDatabase*>(opened);
    if (code != 0) {
      EXPECT_EQ(opened, nullptr);
    }
    return code;
  }

  nxtest::TTempFolder Temp;
  TnxComponentPtr<TnxServerEngine> Engine;
};

}  // namespace nx::test
