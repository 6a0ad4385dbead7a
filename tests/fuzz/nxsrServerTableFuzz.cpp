// libFuzzer target for a damaged table file opened through the server
// engine. Two sound tables are made once by the engine itself (an int key
// under a unique index, a text under a duplicates index, a memo; fixed
// records with tree BLOBs in one, variable records with chained BLOBs in
// the other). The input's first byte picks one; each following 7-byte
// record names a block, a place in it (high bit: one byte, else a 4-byte
// word) and the value to put there. The patched file is put on a disk
// double in memory whose volume takes only a few more blocks, opened, read
// through every index and without one both ways with every memo, then
// changed and committed. Only engine codes may come out: a scan that does
// not end, a file that grows past what the volume allows, or a touch of
// memory the engine does not own is a finding.
#include <fcntl.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/server/DamagedTableSupport.h"
#include "nxEngineStartup.h"
#include "nxllStreams.h"
#include "nxsrFileSystem.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrServerEngine.h"
#include "nxsrServerRegistration.h"

namespace {

using namespace nx;

constexpr int kRows = 60;
constexpr uint32_t kBlock = 4096;
constexpr int64_t kRoom = 32 * kBlock;
// More steps than any file of this size can hold records: the scan loops.
constexpr int kStepCap = 200000;

// An engine, a session and a database on Folder, its files on Disk.
class TRun {
public:
  TRun(TnxPowerLossFileSystem& disk, const std::string& folder) {
    nxSetFileSystem(&disk);
    Engine = nxCreateComponent<TnxServerEngine>();
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    Engine->ChangeState(nxssStarted);
    TnxAbstractSession* session = nullptr;
    if (Engine->SessionOpen(session, "user", "pw", "client", 0) != 0) return;
    TnxAbstractDatabase* opened = nullptr;
    if (session->DatabaseOpen(opened, "Path", folder, nullptr, nxomReadWrite, nxsmShared, 0) == 0)
      Database = dynamic_cast<TnxServerDatabase*>(opened);
  }
  ~TRun() {
    Engine->ChangeState(nxssInactive);
    Engine.reset();
    nxSetFileSystem(nullptr);
  }
  TnxAbstractCursor* Open() {
    TnxAbstractCursor* cursor = nullptr;
    if (!Database ||
        Database->TableOpen(cursor, "T", "", nxomReadWrite, nxsmExclusive, 0, false) != 0)
      return nullptr;
    return cursor;
  }

  TnxComponentPtr<TnxServerEngine> Engine;
  TnxServerDatabase* Database = nullptr;
};

void MakeFolders(TnxPowerLossFileSystem& disk, const std::string& path) {
  std::string made = "/";
  disk.MakeFolder(made);
  for (size_t at = 1; at <= path.size(); ++at)
    if (at == path.size() || path[at] == '/') {
      made = path.substr(0, at) + "/";
      disk.MakeFolder(made);
    }
}

struct TWorld {
  TWorld() {
    nxAddServerStartupSteps();
    nxEngineStartup();
    char folder[] = "/tmp/nxfuzzXXXXXX";
    if (!mkdtemp(folder)) abort();
    Folder = folder;
    for (int v = 0; v < 2; ++v) {
      TnxPowerLossFileSystem disk;
      MakeFolders(disk, Folder);
      {
        TRun run(disk, Folder);
        auto d = test::DamageDictionary(v == 1);
        if (!run.Database || run.Database->TableCreate(false, "T", "", *d, 0, false) != 0) abort();
        TnxAbstractCursor* cursor = run.Open();
        if (!cursor) abort();
        for (int id = 1; id <= kRows; ++id) {
          auto r = test::DamageRow(cursor, id);
          TnxBlobNr nr = 0;
          const std::string memo(id == 7 ? 20000 : size_t(id * 3), char('A' + id % 26));
          if (cursor->BlobCreate(2, nr) != 0 ||
              cursor->BlobWrite(2, nr, 0, uint32_t(memo.size()), memo.data()) != 0)
            abort();
          cursor->GetTableDescriptor()->FieldsDescriptor().WriteFieldData(2, r.data(), &nr);
          if (cursor->RecordInsert(nxltNoLock, r.data()) != 0) abort();
        }
        nxFreeServerObject(cursor);
      }
      Sound[v] = *disk.Contents(Folder + "/T.nx1");
    }
  }
  std::string Folder;
  std::string Sound[2];
};

void ReadMemo(TnxAbstractCursor* cursor, const std::vector<uint8_t>& record) {
  TnxBlobNr nr = 0;
  bool isNull = false;
  cursor->GetTableDescriptor()->FieldsDescriptor().ReadFieldData(2, record.data(), &nr, isNull);
  if (isNull || nr == 0) return;
  uint32_t length = 0;
  if (cursor->BlobGetLength(2, nr, length, false) != 0) return;
  TnxMemoryStream stream;
  cursor->BlobRead(2, nr, 0, std::min<uint32_t>(length, 1 << 20), stream, false);
}

void Scan(TnxAbstractCursor* cursor, const char* index, bool forward) {
  if (cursor->SwitchToIndex(index ? std::optional<std::string_view>(index) : std::nullopt, -1,
                            false) != 0)
    return;
  std::vector<uint8_t> r(size_t(cursor->GetTableDescriptor()->FieldsDescriptor().GetRecordLength()));
  if ((forward ? cursor->SetToBegin() : cursor->SetToEnd()) != 0) return;
  for (int steps = 0;; ++steps) {
    if (steps > kStepCap) __builtin_trap();
    const TnxResult code = forward ? cursor->RecordGetNext(nxltNoLock, r.data())
                                   : cursor->RecordGetPrior(nxltNoLock, r.data());
    if (code != 0) return;
    ReadMemo(cursor, r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWorld* world = new TWorld;
  if (size < 1) return 0;
  std::string bytes = world->Sound[data[0] & 1];
  const size_t blocks = bytes.size() / kBlock;
  for (size_t i = 1; i + 7 <= size; i += 7) {
    const size_t block = data[i] % blocks;
    const uint16_t place = uint16_t(data[i + 1] | data[i + 2] << 8);
    const size_t at = block * kBlock + (place & 0x0FFF);
    if (place & 0x8000)
      bytes[at] = char(data[i + 3]);
    else if ((place & 0x0FFF) <= kBlock - 4)
      std::memcpy(&bytes[at], data + i + 3, 4);
  }
  TnxPowerLossFileSystem disk;
  MakeFolders(disk, world->Folder);
  const std::string path = world->Folder + "/T.nx1";
  const int fd = disk.Open(path, O_RDWR | O_CREAT, 0644);
  disk.PWrite(fd, bytes.data(), bytes.size(), 0);
  disk.FDataSync(fd);
  disk.Close(fd);
  disk.SetSpaceLeft(kRoom);
  {
    TRun run(disk, world->Folder);
    if (TnxAbstractCursor* cursor = run.Open()) {
      for (const char* index : {static_cast<const char*>(nullptr), "ById", "ByName"})
        for (const bool forward : {true, false}) Scan(cursor, index, forward);
      if (run.Database->TransactionStart(true, false) == 0) {
        auto r = test::DamageRow(cursor, kRows + 1);
        if (cursor->RecordInsert(nxltNoLock, r.data()) == 0)
          run.Database->TransactionCommit();
        else
          run.Database->TransactionRollback();
      }
      nxFreeServerObject(cursor);
    }
  }
  // Growth past the volume's room was refused, never made.
  if (auto after = disk.Contents(path); after && after->size() > bytes.size() + kRoom)
    __builtin_trap();
  return 0;
}
