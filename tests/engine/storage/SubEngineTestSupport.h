// Table files for the sub-engine tests, made and reopened in the order the
// server uses: creating writes the header, creates the stream engine in
// the creating transaction, stores the dictionary, then creates the other
// engines in the same transaction; opening creates the stream engine
// without a descriptor, loads the dictionary, attaches it, then creates
// the other engines without a transaction. The record engine comes before
// the counter, as the server makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/storage/StorageTestSupport.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseAutoIncEngineSimple.h"
#include "nxseHeaderAccess.h"
#include "nxseJournalEngine.h"
#include "nxseRecordEngineStatic.h"
#include "nxseStreamEngineSimple.h"
#include "nxsrDataDictionary.h"
#include "nxsrSubEngineBase.h"

namespace nxtest {

// "<code> <message>" of what f raises, "no error" when nothing.
inline std::string FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const nx::EnxBaseException& e) {
    return std::to_string(e.ErrorCode()) + " " + e.GetRawMessage();
  }
  return "no error";
}
inline std::string CodeOf(const std::function<void()>& f) {
  const std::string failure = FailureOf(f);
  return failure == "no error" ? failure : failure.substr(0, failure.find(' '));
}

// A dictionary with the one field every table needs.
inline std::unique_ptr<nx::TnxServerDataDict> NewServerDictionary() {
  auto d = nx::TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nx::nxtInt32, 0, 0, false);
  return d;
}

class TTableHarness : public TStorageFixture {
public:
  TTableHarness() {
    nx::nxRegisterDictionary();
    nx::nxRegisterHeaderAccesses();
    nx::TnxBaseSubEngine::RegisterEngineKind<nx::TnxBaseStreamEngine>();
    nx::TnxBaseSubEngine::RegisterEngineKind<nx::TnxBaseAutoIncEngine>();
    nx::TnxBaseSubEngine::RegisterEngineKind<nx::TnxBaseRecordEngine>();
    nx::nxRegisterStreamEngines();
    nx::nxRegisterAutoIncEngines();
    nx::nxRegisterRecordEngines();
    // Every engine call starts with a deadline; these have none.
    nx::nxStartOperationTimeout(0);
  }
  ~TTableHarness() {
    Close();
    nx::nxUnregisterRecordEngines();
    nx::nxUnregisterAutoIncEngines();
    nx::nxUnregisterStreamEngines();
    nx::TnxBaseSubEngine::UnregisterEngineKind<nx::TnxBaseRecordEngine>();
    nx::TnxBaseSubEngine::UnregisterEngineKind<nx::TnxBaseAutoIncEngine>();
    nx::TnxBaseSubEngine::UnregisterEngineKind<nx::TnxBaseStreamEngine>();
    nx::nxUnregisterHeaderAccesses();
    nx::nxUnregisterDictionary();
  }

  void Close() {
    Records.reset();
    AutoInc.reset();
    Stream.reset();
    Access.reset();
    Accesses.clear();
    CloseFiles();
  }

  // "/db/<name>.nx1" with the dictionary; withDictionary false leaves
  // "DICT" out (a damaged file).
  void CreateTable(const std::string& name, nx::TnxServerDataDict& dictionary,
                   bool withDictionary = true) {
    Close();
    dictionary.MakeWritable();
    dictionary.CheckValid(true);
    auto file = std::make_unique<nx::TnxDualWin32File>(Fs);
    file->FileName = "/db/" + name + ".nx1";
    file->BufferManager = Manager.get();
    file->EncryptionEngineName = dictionary.EncryptionEngine();
    file->StreamEngineName = dictionary.StreamDescriptor()->StreamEngine();
    file->BlockSizeCode = dictionary.FilesDescriptor().File(0).BlockSizeIndex();
    file->Open(nx::nxamReadWrite, nx::nxsmExclusive, true, false);
    Files.push_back(std::move(file));
    Bind(*Files.back(), name);
    TServerLikeTransaction t(*Manager, false, nullptr);
    Files.back()->InitNewHeader(&t, nullptr, dictionary.HeaderSignature().data());
    Stream = nx::TnxBaseStreamEngine::CreateForDictionary(dictionary, *Access, &t);
    if (withDictionary) dictionary.SaveToStreamEngine(*Stream, &t);
    Records = nx::TnxBaseRecordEngine::CreateForDictionary(dictionary, Accesses, &t);
    AutoInc = nx::TnxBaseAutoIncEngine::CreateForDictionary(dictionary, Accesses, &t);
    t.Commit();
  }

  std::unique_ptr<nx::TnxServerDataDict> OpenTable(const std::string& name) {
    Close();
    Bind(TStorageFixture::OpenTable(name + ".nx1"), name);
    Stream = nx::TnxBaseStreamEngine::CreateForDescriptor(nullptr, *Access, nullptr);
    auto dictionary = nx::TnxServerDataDict::Create();
    dictionary->LoadFromStreamEngine(*Stream, nullptr);
    nx::TnxBaseStreamEngine::AttachDictionary(*Stream, *dictionary);
    Records = nx::TnxBaseRecordEngine::CreateForDictionary(*dictionary, Accesses, nullptr);
    AutoInc = nx::TnxBaseAutoIncEngine::CreateForDictionary(*dictionary, Accesses, nullptr);
    return dictionary;
  }

  // "/db/<name>.nx1" with a version-1 header ("NX!1", 4 KB blocks, fixed
  // sections), written by hand since the engine makes no such files any
  // more, then given its engines and dictionary in one transaction.
  void CreateVersion1Table(const std::string& name, nx::TnxServerDataDict& dictionary) {
    Close();
    std::vector<uint8_t> block0(4096);
    std::memcpy(block0.data(), "NX!1", 4);
    Put32(block0.data() + nx::nxhoUsableBlockSize, 4096);
    Put32(block0.data() + nx::nxhoFreeChainHead, uint32_t(-1));
    Put32(block0.data() + nx::nxhoNextNewBlock, 1);
    Put32(block0.data() + nx::nxhoFileVersion, uint32_t(nx::nxEngineFileVersion));
    const std::string engine(nx::nxDefaultEngineName);
    block0[nx::nxhoStreamEngineName] = uint8_t(engine.size());
    std::memcpy(block0.data() + nx::nxhoStreamEngineName + 1, engine.data(), engine.size());
    const int fd = Disk.Open("/db/" + name + ".nx1", O_CREAT | O_RDWR, 0644);
    Disk.PWrite(fd, block0.data(), block0.size(), 0);
    Disk.FDataSync(fd);
    Disk.Close(fd);
    Disk.SyncFolder("/db");
    dictionary.MakeWritable();
    dictionary.SetHeaderSignature(nx::nxHeaderSignatureOld);
    Bind(TStorageFixture::OpenTable(name + ".nx1"), name);
    TServerLikeTransaction t(*Manager, false, nullptr);
    Stream = nx::TnxBaseStreamEngine::CreateForDictionary(dictionary, *Access, &t);
    dictionary.SaveToStreamEngine(*Stream, &t);
    Records = nx::TnxBaseRecordEngine::CreateForDictionary(dictionary, Accesses, &t);
    AutoInc = nx::TnxBaseAutoIncEngine::CreateForDictionary(dictionary, Accesses, &t);
    t.Commit();
  }

  nx::TnxBaseFile& File() { return *Files.back(); }

  // Patches bytes of the table file on the disk (the table is closed).
  void PatchDisk(const std::string& name, uint64_t offset, const void* bytes, size_t count) {
    const int fd = Disk.Open("/db/" + name + ".nx1", O_RDWR, 0644);
    Disk.PWrite(fd, bytes, count, offset);
    Disk.FDataSync(fd);
    Disk.Close(fd);
  }

  std::unique_ptr<nx::TnxBlockAccess> Access;
  nx::TnxBlockAccessList Accesses;
  std::unique_ptr<nx::TnxBaseStreamEngine> Stream;
  std::unique_ptr<nx::TnxBaseAutoIncEngine> AutoInc;
  std::unique_ptr<nx::TnxBaseRecordEngine> Records;

private:
  void Bind(nx::TnxBaseFile& file, const std::string& name) {
    Access = std::make_unique<nx::TnxBlockAccess>(file, 0, name);
    Accesses = {Access.get()};
  }
};

// ------------------------------------------------------------ crashes

// A top-level transaction with a rollback journal, as a durable commit
// makes one.
class TJournaledTransaction : public nx::TnxBaseTransaction {
public:
  TJournaledTransaction(nx::TnxBufferManager& bm, nx::InxFileSystem& fs)
      : nx::TnxBaseTransaction(bm, false, nullptr) {
    Journal = nx::nxClassOf<nx::Tnx1xRollbackJournalEngine>().Create(
        "/db/" + std::to_string(bm.GetLastLSN() + 1) + ".n$2", fs);
  }
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

// A table "C" with a counter, durable on the disk, opened.
inline void MakeDurableTable(TTableHarness& h) {
  auto d = NewServerDictionary();
  d->CreateAutoIncDescriptor();
  h.CreateTable("C", *d);
  h.Close();
  const int fd = h.Disk.Open("/db/C.nx1", O_RDWR, 0644);
  h.Disk.FDataSync(fd);
  h.Disk.Close(fd);
  h.Disk.SyncFolder("/db");
  h.OpenTable("C");
}

// Runs the workload in one journaled transaction on the durable table
// "C", once to count its file-system changes, then once per change with
// the process dying at it, and once dying after the commit returned; each
// time the unsynced writes are lost (all of them, then a part chosen by
// the seed, NX_SEED overriding), the journals recovered and the table
// reopened for check, which learns whether the commit returned.
using TCrashWorkload = std::function<void(TTableHarness&, nx::TnxBaseTransaction&)>;

// Whether the workload's commit returned before the process died.
inline bool RunJournaled(TTableHarness& h, const TCrashWorkload& workload) {
  try {
    TJournaledTransaction t(*h.Manager, h.Fs);
    workload(h, t);
    t.Commit();
    return true;
  } catch (const nx::EnxBaseException&) {
    return false;  // the process died here
  }
}

inline void ForEveryCrashPoint(const TCrashWorkload& workload,
                               const std::function<void(TTableHarness&, bool)>& check) {
  int64_t total;
  {
    TTableHarness h;
    MakeDurableTable(h);
    const int64_t before = h.Fs.MutationCount();
    ASSERT_TRUE(RunJournaled(h, workload));
    total = h.Fs.MutationCount() - before;
  }
  ASSERT_GT(total, 3);
  const char* env = std::getenv("NX_SEED");
  const uint64_t seed = env ? std::strtoull(env, nullptr, 10) : 20261212;
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  for (int keepPart = 0; keepPart < 2; ++keepPart) {
    for (int64_t k = 1; k <= total + 1; ++k) {
      SCOPED_TRACE("crash at call " + std::to_string(k) + (keepPart ? ", part kept" : ""));
      TTableHarness h;
      MakeDurableTable(h);
      h.Fs.DieAtMutation(k);
      const bool committed = RunJournaled(h, workload);
      h.Close();
      h.Disk.Crash(keepPart ? std::optional<uint64_t>(seed + uint64_t(k)) : std::nullopt);
      h.Fs.DieAtMutation(0);
      nx::nxClassOf<nx::Tnx1xRollbackJournalEngine>().RecoverJournals("alias", "/db", h.Disk);
      ASSERT_EQ(CodeOf([&] { h.OpenTable("C"); }), "no error");
      check(h, committed);
    }
  }
}

}  // namespace nxtest
