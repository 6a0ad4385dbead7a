// libFuzzer target for a damaged table file opened through the server
// engine. Two sound tables are made once by the engine itself (an int key
// under a unique index, a text under a duplicates index, a memo; fixed
// records with tree BLOBs in one, variable records with chained BLOBs in
// the other), each beside a table L whose BLOBs some of its memos link to.
// The input's first byte picks one; each following 7-byte record names a
// block of the table or, past its last, of L, a place in it (high bit: one
// byte, else a 4-byte word) and the value to put there. The patched files
// are put on a disk double in memory whose volume takes only a few more
// blocks; the table is opened, read through every index and without one
// both ways with every memo, searched by key, then changed (an insert, a
// key that moves, a delete) and committed. Only engine codes may come out: a scan that does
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
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrServerRegistration.h"

namespace {

using namespace nx;

constexpr int kRows = 60;
constexpr int kLinkedRows = 6;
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
  TnxAbstractCursor* Open(const char* table = "T") {
    TnxAbstractCursor* cursor = nullptr;
    if (!Database ||
        Database->TableOpen(cursor, table, "", nxomReadWrite, nxsmExclusive, 0, false) != 0)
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
        if (!run.Database) abort();
        for (const char* table : {"T", "L"}) {
          auto d = test::DamageDictionary(v == 1);
          if (run.Database->TableCreate(false, table, "", *d, 0, false) != 0) abort();
        }
        TnxAbstractCursor* linked = run.Open("L");
        TnxAbstractCursor* cursor = run.Open();
        if (!cursor || !linked) abort();
        TnxBlobNr targets[kLinkedRows] = {};
        for (int id = 1; id <= kRows; ++id) {
          TnxAbstractCursor* into = id <= kLinkedRows ? linked : cursor;
          auto r = test::DamageRow(into, id);
          TnxBlobNr nr = 0;
          const std::string memo(id == 7 || id == 2 ? 20000 : size_t(id * 3), char('A' + id % 26));
          // Every fifth row of T has a link to one of L's memos.
          if (into == cursor && id % 5 == 0) {
            if (cursor->AsServerBaseCursor()->DoBlobCreateLink(2, targets[id % kLinkedRows], "L",
                                                               nr) != 0)
              abort();
          } else if (into->BlobCreate(2, nr) != 0 ||
                     into->BlobWrite(2, nr, 0, uint32_t(memo.size()), memo.data()) != 0) {
            abort();
          }
          if (into == linked) targets[id - 1] = nr;
          into->GetTableDescriptor()->FieldsDescriptor().WriteFieldData(2, r.data(), &nr);
          if (into->RecordInsert(nxltNoLock, r.data()) != 0) abort();
        }
        nxFreeServerObject(cursor);
        nxFreeServerObject(linked);
      }
      Sound[v] = *disk.Contents(Folder + "/T.nx1");
      Linked[v] = *disk.Contents(Folder + "/L.nx1");
    }
  }
  std::string Folder;
  std::string Sound[2];
  std::string Linked[2];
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

// Finds row Id through Index; false when it is not found.
bool Find(TnxAbstractCursor* cursor, const char* index, int id, std::vector<uint8_t>& record) {
  auto key = test::DamageRow(cursor, id);
  record.resize(key.size());
  return cursor->SwitchToIndex(index, -1, false) == 0 &&
         cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWorld* world = new TWorld;
  if (size < 1) return 0;
  std::string bytes = world->Sound[data[0] & 1];
  std::string linked = world->Linked[data[0] & 1];
  const size_t blocks = bytes.size() / kBlock;
  for (size_t i = 1; i + 7 <= size; i += 7) {
    size_t block = data[i] % (blocks + linked.size() / kBlock);
    std::string& file = block < blocks ? bytes : linked;
    if (block >= blocks) block -= blocks;
    const uint16_t place = uint16_t(data[i + 1] | data[i + 2] << 8);
    const size_t at = block * kBlock + (place & 0x0FFF);
    if (place & 0x8000)
      file[at] = char(data[i + 3]);
    else if ((place & 0x0FFF) <= kBlock - 4)
      std::memcpy(&file[at], data + i + 3, 4);
  }
  TnxPowerLossFileSystem disk;
  MakeFolders(disk, world->Folder);
  const std::string path = world->Folder + "/T.nx1";
  for (const auto& [name, contents] : {std::pair(path, &bytes),
                                       std::pair(world->Folder + "/L.nx1", &linked)}) {
    const int fd = disk.Open(name, O_RDWR | O_CREAT, 0644);
    disk.PWrite(fd, contents->data(), contents->size(), 0);
    disk.FDataSync(fd);
    disk.Close(fd);
  }
  disk.SetSpaceLeft(kRoom);
  {
    TRun run(disk, world->Folder);
    if (TnxAbstractCursor* cursor = run.Open()) {
      for (const char* index : {static_cast<const char*>(nullptr), "ById", "ByName"})
        for (const bool forward : {true, false}) Scan(cursor, index, forward);
      std::vector<uint8_t> r;
      for (const char* index : {"ById", "ByName"})
        for (const int id : {7, 20, 41, kRows, kRows + 5})
          if (Find(cursor, index, id, r)) ReadMemo(cursor, r);
      // An insert, a key that moves and a delete, through the damage.
      if (run.Database->TransactionStart(true, false) == 0) {
        r = test::DamageRow(cursor, kRows + 1);
        TnxResult code = cursor->RecordInsert(nxltNoLock, r.data());
        if (code == 0 && Find(cursor, "ById", 33, r)) {
          cursor->GetTableDescriptor()->FieldsDescriptor().SetFieldValue(
              r.data(), 1, Variant(std::string("moved")));
          code = cursor->RecordModify(r.data(), true);
        }
        if (code == 0 && Find(cursor, "ByName", 20, r)) code = cursor->RecordDelete(nullptr);
        if (code == 0)
          run.Database->TransactionCommit();
        else
          run.Database->TransactionRollback();
      }
      nxFreeServerObject(cursor);
    }
  }
  // Growth past the volume's room was refused, never made.
  if (TnxFileStat after; disk.Stat(path, after) == 0 && after.Size > bytes.size() + kRoom)
    __builtin_trap();
  return 0;
}
