// A cursor over a table file of the storage layer for the mapper tests: the
// record, BLOB and auto-increment engines of "/db/<name>.nx1" on the
// in-memory disk behind the fault double, each operation run in the
// transaction the test hands the cursor (none: a read of committed data).
// The engine's start-up step has registered the engines; the files share
// one buffer manager, so one transaction spans the source and the target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Streams.h"
#include "engine/storage/StorageTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxllException.h"
#include "nxsrBlobEngineBase.h"
#include "nxsrDataDictionary.h"
#include "nxsrFieldMapper.h"
#include "nxsrRecordEngineBase.h"
#include "nxsrSubEngineBase.h"
#include "nxsrThreadContext.h"

namespace nx::test {

// The disk, the fault double and the buffer manager the table files share.
using TTableFiles = nxtest::TStorageFixture;
using TFileTransaction = nxtest::TServerLikeTransaction;

class TTableFileCursor : public InxFieldMapperCursor {
public:
  // BLOBs move between files in pieces of this size at most, as the
  // server's copy does.
  static constexpr uint64_t kCopyChunk = 1048576;

  // Creates the file for the dictionary (given BLOB and auto-increment
  // descriptors when it has none) and its engines in one committed
  // transaction.
  TTableFileCursor(TTableFiles& files, std::string name,
                   std::unique_ptr<TnxServerDataDict> dictionary)
      : Files(files), Name(std::move(name)), Dictionary(std::move(dictionary)) {
    // Engine calls start with a deadline; these have none.
    nxStartOperationTimeout(0);
    if (!Dictionary->BlobDescriptor()) Dictionary->CreateBlobDescriptor();
    if (!Dictionary->AutoIncDescriptor()) Dictionary->CreateAutoIncDescriptor();
    Dictionary->MakeWritable();
    Dictionary->CheckValid(true);
    File = std::make_unique<TnxDualWin32File>(Files.Fs);
    File->FileName = Path();
    File->BufferManager = Files.Manager.get();
    File->EncryptionEngineName = Dictionary->EncryptionEngine();
    File->StreamEngineName = Dictionary->StreamDescriptor()->StreamEngine();
    File->BlockSizeCode = Dictionary->FilesDescriptor().File(0).BlockSizeIndex();
    File->Open(nxamReadWrite, nxsmExclusive, true, false);
    Bind();
    TFileTransaction t(*Files.Manager, false, nullptr);
    File->InitNewHeader(&t, nullptr, Dictionary->HeaderSignature().data());
    Stream = TnxBaseStreamEngine::CreateForDictionary(*Dictionary, *Access, &t);
    Dictionary->SaveToStreamEngine(*Stream, &t);
    CreateEngines(&t);
    t.Commit();
    EndTransaction(&t);
  }
  ~TTableFileCursor() { Close(); }

  // Closes the file and opens it again: the cache forgets its blocks, so
  // the next reads go to the file layer.
  void Reopen() {
    Close();
    File = std::make_unique<TnxDualWin32File>(Files.Fs);
    File->FileName = Path();
    File->BufferManager = Files.Manager.get();
    File->Open(nxamReadWrite, nxsmExclusive, false, false);
    Bind();
    Stream = TnxBaseStreamEngine::CreateForDescriptor(nullptr, *Access, nullptr);
    auto loaded = TnxServerDataDict::Create();
    loaded->LoadFromStreamEngine(*Stream, nullptr);
    TnxBaseStreamEngine::AttachDictionary(*Stream, *loaded);
    Dictionary = std::move(loaded);
    CreateEngines(nullptr);
  }

  std::string Path() const { return "/db/" + Name + ".nx1"; }
  TnxFieldsDescriptor& Fields() const { return Dictionary->FieldsDescriptor(); }
  std::vector<uint8_t> NewRecord() const {
    std::vector<uint8_t> r(size_t(Fields().GetRecordLength()));
    Fields().InitRecord(r.data());
    return r;
  }
  TnxRefNr Insert(const std::vector<uint8_t>& record) {
    TnxRefNr refNr = 0;
    Records->InsertRecord(Transaction, refNr, record.data());
    return refNr;
  }
  // Every record in physical order.
  std::vector<std::vector<uint8_t>> ReadAll() {
    std::vector<std::vector<uint8_t>> all;
    std::vector<uint8_t> record = NewRecord();
    for (TnxRefNr refNr = 0, from = 0;; from = refNr) {
      Records->GetNextRecord(Transaction, refNr, record.data(), from);
      if (refNr == 0) return all;
      all.push_back(record);
    }
  }
  // The end of the transaction for the engines that keep per-transaction
  // state, after its commit or rollback.
  void EndTransaction(TnxBaseTransaction* t) {
    Records->EndTransaction(t);
    Blobs->EndTransaction(t);
  }

  TnxBaseTableDescriptor& GetTableDescriptor() override { return *Dictionary; }
  TnxResult DoBlobGetLength(int32_t, TnxBlobNr blobNr, int64_t& length) override {
    uint64_t n = 0;
    const TnxResult r =
        Run([&] { return Blobs->GetBlobLength(Transaction, blobNr, n, nullptr, nullptr); });
    if (r == 0) length = int64_t(n);
    return r;
  }
  TnxResult DoBlobRead(int32_t, TnxBlobNr blobNr, int64_t position, int64_t length,
                       TStream& stream) override {
    return Run([&] {
      return Blobs->ReadBlob(Transaction, blobNr, uint64_t(position), uint64_t(length), stream,
                             nullptr, nullptr);
    });
  }
  TnxResult DoBlobCreate(int32_t, TnxBlobNr& blobNr) override {
    return Run([&] { return Blobs->CreateBlob(Transaction, blobNr), 0; });
  }
  TnxResult DoBlobWrite(int32_t, TnxBlobNr blobNr, int64_t position, int64_t length,
                        const void* data) override {
    return Run([&] {
      return Blobs->WriteBlob(Transaction, blobNr, uint64_t(position), uint64_t(length), data), 0;
    });
  }
  TnxResult DoBlobDelete(int32_t, TnxBlobNr blobNr) override {
    return Run([&] { return Blobs->DeleteBlob(Transaction, blobNr), 0; });
  }
  // Only mode -1 is asked for: a link is linked again, stored bytes are
  // copied in pieces; a failed copy leaves no BLOB behind.
  TnxResult BlobCopyFrom(InxFieldMapperCursor& source, int32_t sourceFieldNo,
                         TnxBlobNr sourceBlobNr, int32_t targetFieldNo, int32_t mode,
                         TnxBlobNr& newBlobNr) override {
    auto& from = dynamic_cast<TTableFileCursor&>(source);
    std::string table;
    TnxBlobNr linked = 0;
    bool isLink = false;
    if (const TnxResult r = Run([&] {
          isLink = mode == -1 &&
                   from.Blobs->GetBlobLinkInfo(from.Transaction, sourceBlobNr, table, linked);
          return 0;
        }))
      return r;
    if (isLink)
      return Run([&] { return Blobs->CreateBlobLink(Transaction, table, newBlobNr, linked), 0; });
    int64_t length = 0;
    if (const TnxResult r = from.DoBlobGetLength(sourceFieldNo, sourceBlobNr, length)) return r;
    TnxBlobNr created = 0;
    if (const TnxResult r = DoBlobCreate(targetFieldNo, created)) return r;
    for (int64_t at = 0; at < length; at += int64_t(kCopyChunk)) {
      TMemoryStream piece;
      const int64_t count = std::min<int64_t>(int64_t(kCopyChunk), length - at);
      TnxResult r = from.DoBlobRead(sourceFieldNo, sourceBlobNr, at, count, piece);
      if (r == 0 && piece.Size() != count) r = DBIERR_INVALIDBLOBHANDLE;
      if (r == 0) r = DoBlobWrite(targetFieldNo, created, at, count, piece.Memory());
      if (r != 0) {
        DoBlobDelete(targetFieldNo, created);
        return r;
      }
    }
    newBlobNr = created;
    return 0;
  }
  TnxResult DoGetAutoIncValue(uint32_t& value) override {
    return Run([&] { return value = AutoInc->GetLastValue(Transaction), 0; });
  }
  TnxResult SetAutoIncValueUnlocked(uint32_t value) override {
    return Run([&] { return AutoInc->SetLastValue(Transaction, value), 0; });
  }

  TTableFiles& Files;
  const std::string Name;
  std::unique_ptr<TnxServerDataDict> Dictionary;
  TnxBaseTransaction* Transaction = nullptr;
  std::unique_ptr<TnxBaseRecordEngine> Records;
  std::unique_ptr<TnxBaseBlobEngine> Blobs;
  std::unique_ptr<TnxBaseAutoIncEngine> AutoInc;

private:
  // The operation's answer, or the code of what it raised.
  template <class F>
  static TnxResult Run(F&& operation) {
    try {
      return operation();
    } catch (const EnxBaseException& e) {
      return e.ErrorCode();
    }
  }
  void Bind() {
    Access = std::make_unique<TnxBlockAccess>(*File, 0, Name);
    Accesses = {Access.get()};
  }
  // In the server's order: records, counter, BLOBs.
  void CreateEngines(TnxBaseTransaction* creating) {
    Records = TnxBaseRecordEngine::CreateForDictionary(*Dictionary, Accesses, creating);
    AutoInc = TnxBaseAutoIncEngine::CreateForDictionary(*Dictionary, Accesses, creating);
    Blobs = TnxBaseBlobEngine::CreateForDictionary(*Dictionary, Accesses, creating);
  }
  void Close() {
    Blobs.reset();
    AutoInc.reset();
    Records.reset();
    Stream.reset();
    Access.reset();
    Accesses.clear();
    if (!File) return;
    Files.Manager->ReleaseFile(*File);
    try {
      File->Close();
    } catch (const EnxBaseException&) {
    }
    File.reset();
  }

  std::unique_ptr<TnxDualWin32File> File;
  std::unique_ptr<TnxBlockAccess> Access;
  TnxBlockAccessList Accesses;
  std::unique_ptr<TnxBaseStreamEngine> Stream;
};

}  // namespace nx::test
