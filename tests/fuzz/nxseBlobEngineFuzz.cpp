// libFuzzer target for the BLOB engines over arbitrary heap and BLOB
// blocks. A sound table is made once by the engines themselves, with a
// short BLOB, a one-item BLOB and a multi-level tree in the default
// engine and a chained BLOB in the chained engine's file. The input
// patches that file: each 4-byte record names a block, a place in it and
// the byte to put there. The patched table is opened and every BLOB is
// measured, read, written, truncated and deleted in a transaction that is
// rolled back. Only the engine's exceptions may come out; nothing may
// hang or touch memory outside what the engines own (ASan).
#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Streams.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxseBlobEngineSegmented.h"
#include "nxseBlobEngineSimple.h"
#include "nxseBlockHeapEngineNonfragmenting.h"
#include "nxseHeaderAccess.h"
#include "nxseHeapEngineCached.h"
#include "nxseStreamEngineSimple.h"
#include "nxsrDataDictionary.h"
#include "nxsrFileImplWin32.h"
#include "nxsrFileSystemDoubles.h"

namespace {

using namespace nx;

class TFuzzTransaction : public TnxBaseTransaction {
public:
  using TnxBaseTransaction::TnxBaseTransaction;
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

// One table file "/db/<name>.nx1" opened with its engines.
struct TTable {
  TTable(TnxPowerLossFileSystem& disk, TnxBufferManager& manager, const std::string& name,
         std::string_view engine, bool create)
      : Manager(manager), File(disk) {
    File.FileName = "/db/" + name + ".nx1";
    File.BufferManager = &manager;
    if (create) {
      Dictionary = TnxServerDataDict::Create();
      Dictionary->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
      Dictionary->CreateBlobDescriptor().SetBlobEngine(engine);
      Dictionary->MakeWritable();
      Dictionary->CheckValid(true);
      File.StreamEngineName = Dictionary->StreamDescriptor()->StreamEngine();
      File.BlockSizeCode = Dictionary->FilesDescriptor().File(0).BlockSizeIndex();
      File.Open(nxamReadWrite, nxsmExclusive, true, false);
      Access = std::make_unique<TnxBlockAccess>(File, 0, name);
      Accesses = {Access.get()};
      TFuzzTransaction t(manager, false, nullptr);
      File.InitNewHeader(&t, nullptr, Dictionary->HeaderSignature().data());
      Stream = TnxBaseStreamEngine::CreateForDictionary(*Dictionary, *Access, &t);
      Dictionary->SaveToStreamEngine(*Stream, &t);
      Blobs = TnxBaseBlobEngine::CreateForDictionary(*Dictionary, Accesses, &t);
      t.Commit();
      return;
    }
    File.Open(nxamReadWrite, nxsmExclusive, false, false);
    try {
      TnxReleaseRecord release;
      uint8_t* header = manager.GetFileHeaderBlock(File, nullptr, release, false, nullptr);
      release.Release(header);
      Access = std::make_unique<TnxBlockAccess>(File, 0, name);
      Accesses = {Access.get()};
      Stream = TnxBaseStreamEngine::CreateForDescriptor(nullptr, *Access, nullptr);
      Dictionary = TnxServerDataDict::Create();
      Dictionary->LoadFromStreamEngine(*Stream, nullptr);
      TnxBaseStreamEngine::AttachDictionary(*Stream, *Dictionary);
      Blobs = TnxBaseBlobEngine::CreateForDictionary(*Dictionary, Accesses, nullptr);
    } catch (...) {
      Close();
      throw;
    }
  }
  ~TTable() { Close(); }
  void Close() noexcept {
    Blobs.reset();
    Stream.reset();
    Manager.ReleaseFile(File);
    try {
      if (File.IsOpen()) File.Close();
    } catch (const EnxBaseException&) {
    }
  }

  TnxBufferManager& Manager;
  TnxDualWin32File File;
  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::unique_ptr<TnxBlockAccess> Access;
  TnxBlockAccessList Accesses;
  std::unique_ptr<TnxBaseStreamEngine> Stream;
  std::unique_ptr<TnxBaseBlobEngine> Blobs;
};

struct TWorld {
  TnxPowerLossFileSystem Disk;
  TnxBufferManager Manager{"/tmp"};
  std::string Sound[2];
  std::vector<TnxBlobNr> Numbers[2];

  TWorld() {
    nxRegisterDictionary();
    nxRegisterHeaderAccesses();
    TnxBaseSubEngine::RegisterEngineKind<TnxBaseStreamEngine>();
    TnxBaseSubEngine::RegisterEngineKind<TnxBaseBlobEngine>();
    nxRegisterStreamEngines();
    nxRegisterBlockHeapEngines();
    nxRegisterHeapEngines();
    nxRegisterBlobEnginesSimple();
    nxRegisterBlobEnginesSegmented();
    Disk.MakeFolder("/db");
    const char* engines[] = {"nx1xDefault", "nx1xSimple"};
    for (int e = 0; e < 2; ++e) {
      {
        TTable table(Disk, Manager, "sound", engines[e], true);
        TFuzzTransaction t(Manager, false, nullptr);
        for (size_t size : {size_t(5), size_t(300), size_t(40000)}) {
          TnxBlobNr blob = 0;
          table.Blobs->CreateBlob(&t, blob);
          const std::string bytes(size, char('a' + size % 26));
          table.Blobs->WriteBlob(&t, blob, 0, bytes.size(), bytes.data());
          Numbers[e].push_back(blob);
        }
        t.Commit();
        table.Blobs->EndTransaction(&t);
      }
      Sound[e] = *Disk.Contents("/db/sound.nx1");
    }
  }
};

void Exercise(TWorld& world, int e) {
  TTable table(world.Disk, world.Manager, "f", "", false);
  TFuzzTransaction t(world.Manager, false, nullptr);
  for (TnxBlobNr blob : world.Numbers[e]) {
    try {
      uint64_t length = 0;
      table.Blobs->GetBlobLength(&t, blob, length, nullptr, nullptr);
      TMemoryStream stream;
      table.Blobs->ReadBlob(&t, blob, 0, 1 << 20, stream, nullptr, nullptr);
      const std::string more(700, 'z');
      table.Blobs->WriteBlob(&t, blob, length / 2, more.size(), more.data());
      table.Blobs->TruncateBlob(&t, blob, length / 3);
      table.Blobs->DeleteBlob(&t, blob);
    } catch (const EnxBaseException&) {
    }
  }
  t.Rollback();
  table.Blobs->EndTransaction(&t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWorld* world = new TWorld;
  if (size < 1) return 0;
  const int e = data[0] & 1;
  std::string bytes = world->Sound[e];
  const size_t blocks = bytes.size() / 4096;
  for (size_t i = 1; i + 4 <= size; i += 4) {
    // Block 0 is the file's own header: the BLOB structures are in the
    // others.
    const size_t block = 1 + data[i] % (blocks - 1);
    const size_t at = (data[i + 1] | (size_t(data[i + 2]) << 8)) % 4096;
    bytes[block * 4096 + at] = static_cast<char>(data[i + 3]);
  }
  const int fd = world->Disk.Open("/db/f.nx1", O_CREAT | O_TRUNC | O_RDWR, 0644);
  world->Disk.PWrite(fd, bytes.data(), bytes.size(), 0);
  world->Disk.FDataSync(fd);
  world->Disk.Close(fd);
  world->Disk.SyncFolder("/db");
  try {
    Exercise(*world, e);
  } catch (const EnxBaseException&) {
    // A damaged file is refused with the engine's error: what we want.
  }
  return 0;
}
