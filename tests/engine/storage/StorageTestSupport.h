// Small pieces the storage tests share: a header format of their own, fake
// memory figures, and table files made on the in-memory file system.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nxsrBufferManager.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrEncryptionEngineBase.h"
#include "nxsrFileImplWin32.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrMemoryInfo.h"
#include "nxsrThreadContext.h"

namespace nxtest {

inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Signature "TST!": block size code at 16, next new block number at 32.
class TTestHeaderFactory : public nx::TnxBaseFileHeaderAccessFactory {
  NX_HEADER_ACCESS_FACTORY_CLASS(TTestHeaderFactory, "TTestHeaderFactory")
  using nx::TnxBaseFileHeaderAccessFactory::TnxBaseFileHeaderAccessFactory;

  void LoadFromHeader(const uint8_t* image) override {
    FFile.BlockSizeCode = image[16];
    uint32_t used;
    std::memcpy(&used, image + 32, 4);
    FFile.UsedBlockCount = used;
    FFile.UsableBlockSize = FFile.BlockSize();
  }
  void InitNewHeader(uint8_t*, const char*) override {}
};

// A transaction as the server drives one: commit or roll back the current
// level, then end it when it was nested.
class TServerLikeTransaction : public nx::TnxBaseTransaction {
public:
  using nx::TnxBaseTransaction::TnxBaseTransaction;
  void Commit() override {
    const bool nested = IsNested();
    BufferManager.CommitTransaction(this, nullptr, false);
    if (nested) EndLevel();
  }
  void Rollback() override {
    const bool nested = IsNested();
    BufferManager.RollbackTransaction(this);
    if (nested) EndLevel();
  }
};

// Block overhead 16, header area 48; the key change leaves the new key at
// the start of the header area, so a test can see where it went.
class TTestCipher : public nx::TnxBaseEncryptionEngine {
  NX_ENCRYPTION_ENGINE_CLASS(TTestCipher, "TTestCipher")
  using nx::TnxBaseEncryptionEngine::TnxBaseEncryptionEngine;

  static int32_t GetBlockOverhead(uint8_t) { return 16; }
  static int32_t GetHeaderOverhead() { return 48; }
  void EncryptBlock(const uint8_t* source, uint8_t* dest, uint32_t, uint32_t blockSize) override {
    std::memcpy(dest, source, blockSize);
  }
  void DecryptBlock(uint8_t*, uint32_t, uint32_t) override {}
  void ChangeKey(std::span<uint8_t> headerArea, const std::string& newKey) override {
    std::memcpy(headerArea.data(), newKey.data(), std::min(newKey.size(), headerArea.size()));
  }
};

class TFakeMemory : public nx::InxMemoryInfo {
public:
  bool GetStatus(nx::TnxMemoryStatus& status) override {
    status = Status;
    return true;
  }
  nx::TnxMemoryStatus Status{uint64_t(16) << 30, uint64_t(8) << 30, uint64_t(64) << 30};
};

// A buffer manager on fake memory and the waitable clock, and table files
// of 4 KB blocks on the in-memory file system (behind the fault double):
// block n > 0 holds n at 4 and (id, n) at 16 and 20.
class TStorageFixture {
public:
  TStorageFixture() : Fs(Disk) {
    Disk.MakeFolder("/db");
    nx::nxRegisterHeaderAccessFactory<TTestHeaderFactory>("TST!");
    nx::nxSetMemoryInfo(&Memory);
    nx::nxSetEngineClock(&Clock);
    Manager = std::make_unique<nx::TnxBufferManager>("/tmp");
  }
  ~TStorageFixture() {
    CloseFiles();
    Manager.reset();
    nx::nxSetEngineClock(nullptr);
    nx::nxSetMemoryInfo(nullptr);
    nx::TnxBaseFileHeaderAccessFactory::UnregisterFactory(nx::nxClassOf<TTestHeaderFactory>());
  }

  // Releases and closes every table file (closing may fail when a test
  // broke the file system on purpose).
  void CloseFiles() {
    for (auto& f : Files) {
      Manager->ReleaseFile(*f);
      try {
        f->Close();
      } catch (const nx::EnxBaseException&) {
      }
    }
    Files.clear();
  }

  void WriteTable(const std::string& name, uint32_t count, uint32_t id) {
    std::vector<uint8_t> block(4096);
    const int fd = Disk.Open("/db/" + name, O_CREAT | O_RDWR, 0644);
    for (uint32_t n = 0; n < count; ++n) {
      std::fill(block.begin(), block.end(), 0);
      if (n == 0) {
        std::memcpy(block.data(), "TST!", 4);
        Put32(block.data() + 32, count);
      } else {
        Put32(block.data() + 4, n);
        Put32(block.data() + 16, id);
        Put32(block.data() + 20, n);
      }
      Disk.PWrite(fd, block.data(), 4096, uint64_t(n) * 4096);
    }
    Disk.FDataSync(fd);
    Disk.Close(fd);
    Disk.SyncFolder("/db");
  }

  nx::TnxBaseFile& OpenTable(const std::string& name) {
    auto file = std::make_unique<nx::TnxDualWin32File>(Fs);
    file->FileName = "/db/" + name;
    file->BufferManager = Manager.get();
    file->Open(nx::nxamReadWrite, nx::nxsmExclusive, false, false);
    Files.push_back(std::move(file));
    nx::TnxReleaseRecord release;
    uint8_t* header = Manager->GetFileHeaderBlock(*Files.back(), nullptr, release, false, nullptr);
    release.Release(header);
    return *Files.back();
  }

  nx::TnxBaseFile& MakeTable(const std::string& name, uint32_t count, uint32_t id = 0) {
    WriteTable(name, count, id);
    return OpenTable(name);
  }

  // Opens File (made by the caller, who closes it) as a new in-memory file
  // of the manager.
  void OpenInMemory(nx::TnxDualWin32File& file, const std::string& name = "/db/mem.nx1") {
    file.FileName = name;
    file.OpenFlags = nx::nxofInMemory;
    file.BufferManager = Manager.get();
    file.Open(nx::nxamReadWrite, nx::nxsmExclusive, true, false);
  }

  // Block n of the file as the disk holds it now.
  std::string DiskBlock(const std::string& name, uint32_t n) {
    const auto data = Disk.Contents("/db/" + name, n * 4096ull, 4096);
    if (!data || data->size() < 4096) return {};
    return *data;
  }

  nx::TnxPowerLossFileSystem Disk;
  nx::TnxFaultFileSystem Fs;
  TFakeMemory Memory;
  nx::TWaitableClock Clock{100000};
  std::unique_ptr<nx::TnxBufferManager> Manager;
  std::vector<std::unique_ptr<nx::TnxBaseWin32File>> Files;
};

}  // namespace nxtest
