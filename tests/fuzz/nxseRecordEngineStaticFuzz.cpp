// libFuzzer target for the static record engine's ScanRawBlock, which
// recovery feeds every block of a damaged file. Three tables are made once
// by the engine itself, with 8-, 100- and 4056-byte records (hundreds of
// slots, forty, one), each with a data block after inserts and deletes.
// The first input byte picks the table; the second whether the rest is the
// image itself (of any length) or patches on the sound data block: each
// 3-byte record names a place among the block's first 512 bytes or its
// last 512 and the byte to put there. The callback reads every record it
// is handed and stops the scan where the input says. Nothing but a clean
// return may come out.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nxsdDataDictionaryRegistration.h"
#include "nxseHeaderAccess.h"
#include "nxseRecordEngineStatic.h"
#include "nxsrBufferManager.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrDataDictionary.h"
#include "nxsrFileImplWin32.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrThreadContext.h"

namespace {

using namespace nx;

class TFuzzTransaction : public TnxBaseTransaction {
public:
  using TnxBaseTransaction::TnxBaseTransaction;
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

struct TTable {
  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::unique_ptr<TnxDualWin32File> File;
  std::unique_ptr<TnxBlockAccess> Access;
  std::unique_ptr<TnxStaticRecordEngine> Engine;
  std::string Block;  // a sound data block
  uint32_t BlockNumber = 0;
};

struct TWorld {
  TnxPowerLossFileSystem Disk;
  TnxBufferManager Manager{"/tmp"};
  TTable Tables[3];

  TWorld() {
    nxRegisterDictionary();
    nxRegisterHeaderAccesses();
    nxStartOperationTimeout(0);
    Disk.MakeFolder("/db");
    const int32_t lengths[3] = {8, 100, 4056};
    for (int i = 0; i < 3; ++i) Make(Tables[i], lengths[i], "/db/t" + std::to_string(i) + ".nx1");
  }

  void Make(TTable& table, int32_t length, const std::string& name) {
    table.Dictionary = TnxServerDataDict::Create();
    TnxFieldsDescriptor& fields = table.Dictionary->FieldsDescriptor();
    fields.AddField("Id", "", nxtInt32, 0, 0, false);
    fields.AddField("Raw", "", nxtByteArray, length - 8, 0, false);
    table.File = std::make_unique<TnxDualWin32File>(Disk);
    table.File->FileName = name;
    table.File->BufferManager = &Manager;
    table.File->Open(nxamReadWrite, nxsmExclusive, true, false);
    table.Access = std::make_unique<TnxBlockAccess>(*table.File, 0, name);
    const TnxBlockAccessList accesses{table.Access.get()};
    TFuzzTransaction t(Manager, false, nullptr);
    table.File->InitNewHeader(&t, nullptr, "NX!2");
    table.Engine = std::make_unique<TnxStaticRecordEngine>(table.Dictionary->RecordDescriptor(),
                                                           &t, accesses);
    std::vector<uint8_t> record(static_cast<size_t>(length));
    std::vector<TnxRefNr> refs;
    for (uint32_t v = 0; v < 60; ++v) {
      for (int32_t b = 0; b < length; ++b) record[size_t(b)] = uint8_t(v + b);
      TnxRefNr refNr = 0;
      table.Engine->InsertRecord(&t, refNr, record.data());
      refs.push_back(refNr);
    }
    for (size_t i = 0; i < refs.size(); i += 3) table.Engine->DeleteRecord(&t, refs[i]);
    t.Commit();
    table.BlockNumber = nxRefNrBlock(refs[1]);
    TnxBlockGuard guard;
    guard.Image = table.Access->GetBlock(nullptr, table.BlockNumber, guard.Record, false, 0);
    table.Block.assign(reinterpret_cast<const char*>(guard.Image), table.File->BlockSize());
  }
};

struct TScan {
  uint32_t Length;
  uint32_t StopAfter;
  uint32_t Seen = 0;
  uint64_t Sum = 0;
};

uint8_t ReadRecord(void* userData, void*, const uint8_t* record, TnxRefNr refNr) {
  auto& scan = *static_cast<TScan*>(userData);
  for (uint32_t i = 0; i < scan.Length; ++i) scan.Sum += record[i];
  scan.Sum += refNr;
  return ++scan.Seen == scan.StopAfter ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWorld* world = new TWorld;
  if (size < 2) return 0;
  TTable& table = world->Tables[data[0] % 3];
  std::vector<uint8_t> image;
  if (data[1] & 1) {
    image.assign(data + 2, data + size);
  } else {
    image.assign(table.Block.begin(), table.Block.end());
    for (size_t i = 2; i + 3 <= size; i += 3) {
      const uint32_t at = (data[i] | (uint32_t(data[i + 1]) << 8)) % 1024;
      image[at < 512 ? at : image.size() - 1024 + at] = data[i + 2];
    }
  }
  TScan scan{table.Engine->GetRecordLength(), uint32_t(data[1] >> 2)};
  TnxRecordVariable variable;
  std::vector<uint8_t> buffer(table.Engine->GetRecordLength());
  if (data[1] & 2) variable.Buffer = buffer.data();
  // Owned by the caller: a copy exactly as long as the input says, so
  // reading past it is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[image.size()]);
  if (!image.empty()) std::memcpy(copy.get(), image.data(), image.size());
  table.Engine->ScanRawBlock(copy.get(), image.size(), table.BlockNumber, nullptr, ReadRecord,
                             &scan, variable);
  return 0;
}
