// libFuzzer target for the variable record engine's raw block scan (the
// recovery path) and its decoding of items: a table with Smart
// compression is made once with compressed, raw, padded, moved and
// forwarder items; each input patches one of its data blocks (3-byte
// records: offset in the block, byte) and the patched image is scanned.
// Only the engine's exceptions may come out, and nothing may be read
// outside the image (ASan).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nxsdDataDictionaryRegistration.h"
#include "nxseBlockHeapEngineNonfragmenting.h"
#include "nxseHeaderAccess.h"
#include "nxseHeapEngineCached.h"
#include "nxseRecordCompressionEngineSmart.h"
#include "nxseRecordEngineVariable.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrDataDictionary.h"
#include "nxsrFileImplWin32.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrThreadContext.h"

namespace {

using namespace nx;

// Both overrides hand the transaction itself to the buffer manager it was built on, so nothing is
// written or undone until one of them is called explicitly.
class TFuzzTransaction : public TnxBaseTransaction {
public:
  using TnxBaseTransaction::TnxBaseTransaction;
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

// Holds the table all inputs share. The members stand in dependency order: the file refers to the
// disk and the manager, the access to the file, and the engine is created over the access.
struct TWorld {
  TnxPowerLossFileSystem Disk;
  TnxBufferManager Manager{"/tmp"};
  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::unique_ptr<TnxDualWin32File> File;
  std::unique_ptr<TnxBlockAccess> Access;
  std::unique_ptr<TnxBaseRecordEngine> Engine;
  std::vector<std::vector<uint8_t>> Blocks;  // sound data block images
  // Runs parallel to Blocks: entry i is the number of the block whose image is Blocks[i], so both
  // must grow together.
  std::vector<uint32_t> Numbers;

  // The registrations come first because the dictionary below picks its engines by name. One
  // transaction then covers the new file header, the engine's creation and all the inserts and
  // updates.
  TWorld() {
    nxRegisterDictionary();
    nxRegisterHeaderAccesses();
    nxRegisterBlockHeapEngines();
    nxRegisterHeapEngines();
    nxRegisterRecordCompressionEngines();
    nxRegisterVariableRecordEngines();
    nxStartOperationTimeout(0, true);
    Dictionary = TnxServerDataDict::Create();
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    fields.AddField("Id", "", nxtInt32, 0, 0, false);
    fields.AddField("Name", "", nxtShortString, 20, 0, false);
    fields.AddField("Note", "", nxtNullString, 900, 0, false);
    fields.AddField("Wide", "", nxtWideString, 8, 0, false);
    // The cast is valid only because the class passed in the same call is the heap record
    // descriptor.
    auto& record = static_cast<TnxHeapRecordDescriptor&>(
        Dictionary->CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
    record.SetRecordEngine("Variable");
    record.CreateHeapDescriptor().CreateBlockHeapDescriptor();
    record.CreateRecordCompressionDescriptor().SetRecordCompressionEngine("Smart");
    Disk.MakeFolder("/db");
    File = std::make_unique<TnxDualWin32File>(Disk);
    File->FileName = "/db/v.nx1";
    File->BufferManager = &Manager;
    File->Open(nxamReadWrite, nxsmExclusive, true, false);
    Access = std::make_unique<TnxBlockAccess>(*File, 0, "v");
    const TnxBlockAccessList accesses{Access.get()};
    TFuzzTransaction t(Manager, false, nullptr);
    File->InitNewHeader(&t, nullptr, "NX!2");
    Engine = TnxBaseRecordEngine::CreateForDictionary(*Dictionary, accesses, &t);
    std::vector<uint8_t> image(fields.GetRecordLength());
    std::vector<TnxRefNr> refs;
    for (int32_t i = 0; i < 40; ++i) {
      fields.InitRecord(image.data());
      std::memcpy(image.data() + fields.Field(0).fdOffset(), &i, 4);
      fields.SetFieldNull(0, image.data(), false);
      // Every third record leaves Name unset. The others store a length byte, then that many
      // characters: i = 19 gives 19, within the declared 20, and i = 20 gives an empty string that
      // is not null.
      if (i % 3 != 0) {
        uint8_t* name = image.data() + fields.Field(1).fdOffset();
        name[0] = uint8_t(i % 20);
        std::memset(name + 1, 'n', name[0]);
        fields.SetFieldNull(1, image.data(), false);
      }
      if (i % 4 == 1) {
        // Without terminator: stored raw.
        std::memset(image.data() + fields.Field(2).fdOffset(), 'r', fields.Field(2).fdLength());
        fields.SetFieldNull(2, image.data(), false);
      }
      TnxRefNr refNr = 0;
      Engine->InsertRecord(&t, refNr, image.data());
      refs.push_back(refNr);
    }
    // The image still holds the last insert, i = 39, so records 0, 5 up to 35 are all rewritten
    // with Id 39 and no Name. Most of them had no Note before and now carry 850 characters, so
    // they no longer match the items first stored.
    for (size_t i = 0; i < refs.size(); i += 5) {
      std::memset(image.data() + fields.Field(2).fdOffset(), 'g', 850);
      fields.SetFieldNull(2, image.data(), false);
      Engine->UpdateRecord(&t, image.data(), nullptr, refs[i]);
    }
    for (TnxRefNr refNr : refs) {
      TnxBlockGuard guard;
      auto& variable = static_cast<TnxVariableRecordEngine&>(*Engine);
      // The upper 32 bits of a reference select the data block; the block's own number is read
      // from offset 4 of its image.
      uint8_t* block = variable.Heap().GetDataBlock(&t, uint32_t(refNr >> 32), guard, false);
      const uint32_t number = nxGetU32(block + 4);
      // Many records share a block, so each block is kept once.
      if (std::find(Numbers.begin(), Numbers.end(), number) != Numbers.end()) continue;
      Numbers.push_back(number);
      // A copy of the usable part, taken because the guard holds the block only for this pass of
      // the loop.
      Blocks.emplace_back(block, block + Access->GetUsableBlockSize());
    }
    t.Commit();
    Engine->EndTransaction(&t);
  }
};

// userData must point to a uint32_t. Returning 0 lets the scan run on to the block's end.
uint8_t Count(void* userData, void*, const uint8_t*, TnxRefNr) {
  ++*static_cast<uint32_t*>(userData);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and never destroyed. Inputs patch a copy, so one run cannot change
  // what the next one starts from.
  static TWorld* world = new TWorld;
  if (size < 1) return 0;
  const size_t which = data[0] % world->Blocks.size();
  // An exact-size copy, so ASan sees any access past the image.
  std::vector<uint8_t> image = world->Blocks[which];
  // An incomplete last record is ignored: with size 6, the bytes from 1 to 3 are applied and the
  // two left over are not. A later record wins over an earlier one at the same offset.
  for (size_t i = 1; i + 2 < size; i += 3) {
    // Low byte first: 10 and 1 give 266 before the modulo, which keeps every offset inside the
    // image.
    const uint32_t at = (data[i] | uint32_t(data[i + 1]) << 8) % image.size();
    image[at] = data[i + 2];
  }
  uint32_t records = 0;
  TnxRecordVariable variable;
  try {
    // The first scan runs with no record buffer set, the second with one of full record length, so
    // both ways of calling are covered. If the first throws, the second is skipped.
    world->Engine->ScanRawBlock(image.data(), image.size(), world->Numbers[which], nullptr, Count,
                                &records, variable);
    std::vector<uint8_t> buffer(world->Engine->GetRecordLength());
    variable.Buffer = buffer.data();
    world->Engine->ScanRawBlock(image.data(), image.size(), world->Numbers[which], nullptr, Count,
                                &records, variable);
  } catch (const EnxBaseException&) {
  }
  return 0;
}
