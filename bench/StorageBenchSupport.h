// What the storage benchmarks share: a scratch folder, a minimal header
// format for table files made by hand, and a transaction that commits and
// rolls back its current level.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "nxsrBufferManager.h"
#include "nxsrBufferManagerTransaction.h"

namespace nxbench {

struct TBenchFolder {
  explicit TBenchFolder(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string templ = (parent / "nxbench.XXXXXX").string();
    if (mkdtemp(templ.data())) Path = templ;
  }
  ~TBenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string Path;
};

// Block size code at 16, next new block number at 32.
class TBenchHeader : public nx::TnxBaseFileHeaderAccessFactory {
  NX_HEADER_ACCESS_FACTORY_CLASS(TBenchHeader, "TBenchHeader")
  using nx::TnxBaseFileHeaderAccessFactory::TnxBaseFileHeaderAccessFactory;
  void LoadFromHeader(const uint8_t* image) override {
    FFile.BlockSizeCode = image[16];
    std::memcpy(&FFile.UsedBlockCount, image + 32, 4);
    FFile.UsableBlockSize = FFile.BlockSize();
  }
  void InitNewHeader(uint8_t*, const char*) override {}
};

// Registers TBenchHeader under "BNH!" once.
inline void RegisterBenchHeader() {
  static const bool registered = [] {
    nx::nxRegisterHeaderAccessFactory<TBenchHeader>("BNH!");
    return true;
  }();
  (void)registered;
}

// Block 0 of a hand-made table of count blocks.
inline void MakeBenchHeader(uint8_t* block, uint32_t count) {
  std::memcpy(block, "BNH!", 4);
  std::memcpy(block + 32, &count, 4);
}

class TBenchTransaction : public nx::TnxBaseTransaction {
public:
  using nx::TnxBaseTransaction::TnxBaseTransaction;
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

}  // namespace nxbench
