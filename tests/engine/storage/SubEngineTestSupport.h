// Table files for the sub-engine tests, made and reopened in the order the
// server uses: creating writes the header, creates the stream engine in
// the creating transaction, stores the dictionary, then creates the other
// engines in the same transaction; opening creates the stream engine
// without a descriptor, loads the dictionary, attaches it, then creates
// the other engines without a transaction.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/storage/StorageTestSupport.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseAutoIncEngineSimple.h"
#include "nxseHeaderAccess.h"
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
    nx::nxRegisterStreamEngines();
    nx::nxRegisterAutoIncEngines();
  }
  ~TTableHarness() {
    Close();
    nx::nxUnregisterAutoIncEngines();
    nx::nxUnregisterStreamEngines();
    nx::TnxBaseSubEngine::UnregisterEngineKind<nx::TnxBaseAutoIncEngine>();
    nx::TnxBaseSubEngine::UnregisterEngineKind<nx::TnxBaseStreamEngine>();
    nx::nxUnregisterHeaderAccesses();
    nx::nxUnregisterDictionary();
  }

  void Close() {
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
    AutoInc = nx::TnxBaseAutoIncEngine::CreateForDictionary(*dictionary, Accesses, nullptr);
    return dictionary;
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

private:
  void Bind(nx::TnxBaseFile& file, const std::string& name) {
    Access = std::make_unique<nx::TnxBlockAccess>(file, 0, name);
    Accesses = {Access.get()};
  }
};

}  // namespace nxtest
