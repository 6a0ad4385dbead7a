// libFuzzer target for the table-file header formats. A sound version-2
// file is made once by the engine itself: 40 owners with sub-headers (the
// section full, the rest in an overflow block), and 21 freed blocks (20
// cached numbers would overflow into a free-block map). The input patches
// that file: each 4-byte record names a block, a place in it and the byte
// to put there. The patched file is opened (ReadHeader),
// every owner's sub-header is looked up without a transaction, and a
// transaction allocates and frees blocks through the maps and the cache
// before it is rolled back. Only the engine's exceptions may come out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nxsrBufferManager.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxseHeaderAccess.h"
#include "nxsrFileImplWin32.h"
#include "nxsrFileSystemDoubles.h"

namespace {

using namespace nx;

constexpr uint32_t kOwners = 40;

class TFuzzTransaction : public TnxBaseTransaction {
public:
  using TnxBaseTransaction::TnxBaseTransaction;
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

// Allocates count blocks for the owner, then frees them all.
void AllocateAndFree(TnxBlockAccess& main, TnxBaseFileHeaderAccess& header, TnxBaseTransaction& t,
                     int count, uint32_t owner) {
  std::vector<uint32_t> numbers;
  for (int i = 0; i < count; ++i) {
    TnxBlockGuard guard;
    guard.Image = header.AllocateBlock(&t, owner, guard.Record);
    numbers.push_back(nxGetU32(guard.Image + 4));
  }
  for (uint32_t n : numbers) {
    TnxBlockGuard guard;
    guard.Image = main.GetBlock(&t, n, guard.Record, true, owner);
    header.FreeBlock(&t, guard.Image);
  }
}

struct TWorld {
  TnxPowerLossFileSystem Disk;
  TnxBufferManager Manager{"/tmp"};
  std::string Sound;

  TWorld() {
    nxRegisterHeaderAccesses();
    Disk.MakeFolder("/db");
    TnxDualWin32File file(Disk);
    file.FileName = "/db/sound.nx1";
    file.BufferManager = &Manager;
    file.Open(nxamReadWrite, nxsmExclusive, true, false);
    {
      TFuzzTransaction t(Manager, false, nullptr);
      file.InitNewHeader(&t, nullptr, "NX!2");
      t.Commit();
    }
    TnxBlockAccess main(file, 0, "sound");
    {
      TFuzzTransaction t(Manager, false, nullptr);
      for (uint32_t owner = 1; owner <= kOwners; ++owner) {
        TnxBlockAccess access(file, owner, "sound", &main);
        access.OpenHeader(&t, true);
      }
      auto header = main.OpenHeader(&t, true);
      AllocateAndFree(main, *header, t, 21, 1);
      header.reset();
      t.Commit();
    }
    Manager.ReleaseFile(file);
    file.Close();
    Sound = *Disk.Contents("/db/sound.nx1");
  }
};

void Exercise(TWorld& world, TnxBaseFile& file) {
  TnxReleaseRecord release;
  uint8_t* image = world.Manager.GetFileHeaderBlock(file, nullptr, release, false, nullptr);
  release.Release(image);
  TnxBlockAccess main(file, 0, "fuzz");
  for (uint32_t owner = 1; owner <= kOwners + 1; ++owner) {
    try {
      TnxBlockAccess access(file, owner, "fuzz", &main);
      auto header = access.OpenHeader(nullptr, false);
      header->FindOrAddSection("Missing", 10, true, false);
    } catch (const EnxBaseException&) {
    }
  }
  TFuzzTransaction t(world.Manager, false, nullptr);
  try {
    auto header = main.OpenHeader(&t, true);
    AllocateAndFree(main, *header, t, 40, 2);
    TnxBlockAccess newOwner(file, kOwners + 5, "fuzz", &main);
    newOwner.OpenHeader(&t, true);
  } catch (const EnxBaseException&) {
  }
  t.Rollback();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWorld* world = new TWorld;
  std::string bytes = world->Sound;
  const size_t blocks = bytes.size() / 4096;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    // The structures live in the first 320 bytes of a block (header
    // fields, directory, map entries, overflow pairs) and in its last 396
    // (sections, owner number): one of the two, by the top bit.
    const uint32_t at = data[i + 1] | (uint32_t(data[i + 2]) << 8);
    const size_t inBlock = at & 0x8000 ? 3700 + (at & 0x7FFF) % 396 : at % 320;
    bytes[(data[i] % blocks) * 4096 + inBlock] = static_cast<char>(data[i + 3]);
  }
  const int fd = world->Disk.Open("/db/f.nx1", O_CREAT | O_TRUNC | O_RDWR, 0644);
  world->Disk.PWrite(fd, bytes.data(), bytes.size(), 0);
  // Synced, so the double keeps no pending pages from run to run.
  world->Disk.FDataSync(fd);
  world->Disk.Close(fd);
  world->Disk.SyncFolder("/db");
  TnxDualWin32File file(world->Disk);
  file.FileName = "/db/f.nx1";
  file.BufferManager = &world->Manager;
  file.Open(nxamReadWrite, nxsmExclusive, false, false);
  try {
    Exercise(*world, file);
  } catch (const EnxBaseException&) {
    // A damaged file is refused with the engine's error: what we want.
  }
  world->Manager.ReleaseFile(file);
  file.Close();
  return 0;
}
