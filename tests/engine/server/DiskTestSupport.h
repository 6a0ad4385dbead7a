// An engine whose files live on the disk double that keeps only what was
// synced when the power goes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ServerSessionSupport.h"
#include "nxsrFileSystem.h"
#include "nxsrFileSystemDoubles.h"

namespace nx::test {

// The folders of Path, made on the disk double.
inline void MakeFolders(TnxPowerLossFileSystem& disk, const std::string& path) {
  std::string made = "/";
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "/") continue;
    made += part.string() + "/";
    disk.MakeFolder(made);
  }
}

// An engine on Folder (a real folder, so that its path resolves) whose
// files live in the given file system.
struct TCrashRun {
  TCrashRun(TnxFaultFileSystem& fs, const std::string& folder) {
    nxSetFileSystem(&fs);
    Engine = nxCreateComponent<TnxServerEngine>();
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    Engine->ChangeState(nxssStarted);
    TnxAbstractSession* session = nullptr;
    EXPECT_EQ(Engine->SessionOpen(session, "user", "pw", "client", 0), 0);
    EXPECT_EQ(TServerWorld::Open(session, Database, folder), 0);
  }
  ~TCrashRun() {
    Engine->ChangeState(nxssInactive);
    Engine.reset();
    nxSetFileSystem(nullptr);
  }
  TnxComponentPtr<TnxServerEngine> Engine;
  TnxServerDatabase* Database = nullptr;
};

}  // namespace nx::test
