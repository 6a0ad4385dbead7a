/*
 * Connects a table file to the code that understands its header format. A process-wide registry
 * maps 4-byte signatures to class objects; opening or creating a file looks up the class, builds a
 * factory bound to that file, and has it read or write the header image. Header accesses then pin
 * the header block through a release record, and an access for an owner also holds one for the
 * file's own header. The base versions of several operations raise "not supported" or return an
 * empty result, so a format overrides what it offers.
 */
#include "nxsrBufferManagerHeader.h"

#include <cstring>
#include <mutex>

#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"

namespace nx {

namespace {

// Mutex guards Classes: registering, unregistering and looking up all take it first.
struct TRegistry {
  std::mutex Mutex;
  TnxClassRegistry Classes;
};

// Built on the first call, so a registration made during static initialization works whatever the
// order of the source files.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// An empty registry raises, but an unknown signature gives null, which each caller turns into its
// own error. The lock covers only the lookup, so the class object must outlive the use of the
// returned pointer.
const TnxFileHeaderAccessFactoryClass* Find(std::string_view signature) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.Mutex);
  if (!r.Classes.Exists() || r.Classes.Count() == 0)
    throw EnxFileHeaderAccessException::CreateByCode(nxeNoHeaderAccessFactories);
  return static_cast<const TnxFileHeaderAccessFactoryClass*>(r.Classes.Find(signature));
}

const TnxFileHeaderAccessFactoryClass& FindOrRaise(std::string_view signature, TnxBaseFile& file) {
  const TnxFileHeaderAccessFactoryClass* cls = Find(signature);
  if (!cls) nxRaiseHeaderCorrupt(file);
  return *cls;
}

}  // namespace

void nxRaiseHeaderCorrupt(const TnxBaseFile& file) {
  throw EnxFileHeaderAccessException::CreateByCodeFmt(
      DBIERR_CANNOTOPENFILE,
      "\"%s\" is not a RozizAZ formatted file, or its file header is corrupt", file.FileName);
}

// ---------------------------------------------------------------------------
// Header access

TnxBaseFileHeaderAccess::TnxBaseFileHeaderAccess(TnxBlockAccess& blockAccess, bool fileHeader)
    : FFile(blockAccess.File),
      FBlockAccess(blockAccess),
      FIsFileHeader(fileHeader || blockAccess.OwnerID == 0) {}

TnxBaseFileHeaderAccess::~TnxBaseFileHeaderAccess() {
  FRelease.Release(FHeaderImage);
}

void TnxBaseFileHeaderAccess::Create(TnxBaseTransaction* transaction, bool writable) {
  FWritable = writable;
  if (!FIsFileHeader) {
    // The sibling is a file header access, so its own Create skips this branch and the recursion
    // ends after one level.
    FFileHeaderAccess = CreateSibling(true);
    FFileHeaderAccess->Create(transaction, writable);
  }
  AcquireHeader(transaction);
}

void TnxBaseFileHeaderAccess::AcquireHeader(TnxBaseTransaction* transaction) {
  // MakeWritable comes here with a block already pinned; that pin is given back before FRelease is
  // used for the new fetch.
  FRelease.Release(FHeaderImage);
  if (FIsFileHeader) {
    FHeaderBlockNumber = 0;
    FHeaderImage =
        FFile.BufferManager->GetFileHeaderBlock(FFile, transaction, FRelease, FWritable, nullptr);
    return;
  }
  FHeaderBlockNumber = FindOwnerHeader(transaction);
  FHeaderImage = FBlockAccess.GetBlock(transaction, FHeaderBlockNumber, FRelease, FWritable,
                                       FBlockAccess.OwnerID);
}

// Reached only for owner accesses, through AcquireHeader; a format with sub-headers has to
// override it.
uint32_t TnxBaseFileHeaderAccess::FindOwnerHeader(TnxBaseTransaction* transaction) {
  (void)transaction;
  throw EnxFileHeaderAccessException::CreateByCode(DBIERR_NOTSUPPORTED);
}

void TnxBaseFileHeaderAccess::MakeWritable(TnxBaseTransaction* transaction) {
  if (FWritable) return;
  // Set before the fetch, because AcquireHeader passes this flag on when it asks for the block.
  FWritable = true;
  if (FFileHeaderAccess) FFileHeaderAccess->MakeWritable(transaction);
  try {
    AcquireHeader(transaction);
  } catch (...) {
    // Put back when the fetch fails, so CheckWritable goes on refusing changes.
    FWritable = false;
    throw;
  }
}

void TnxBaseFileHeaderAccess::CheckWritable() const {
  if (!FWritable) throw EnxFileHeaderAccessException::CreateByCode(DBIERR_WRITEERR);
}

// ---------------------------------------------------------------------------
// Factory

std::unique_ptr<TnxBaseFileHeaderAccess> TnxBaseFileHeaderAccessFactory::CreateHeaderAccess(
    TnxBaseTransaction* transaction, bool writable, TnxBlockAccess& blockAccess) {
  (void)transaction, (void)writable, (void)blockAccess;
  throw EnxFileHeaderAccessException::CreateByCode(DBIERR_NOTSUPPORTED);
}

void TnxBaseFileHeaderAccessFactory::VerifyBlock(const uint8_t* image, uint32_t number,
                                                 uint32_t expectedOwner) {
  const uint32_t found = nxGetU32(image + 4);
  // For block 7, a stored 7 passes and a stored 9 raises. A stored 0 passes only if expectedOwner
  // is 0; with owner 5 it raises.
  if (found != number && !(found == 0 && expectedOwner == 0))
    throw EnxFileHeaderAccessException::CreateByCodeFmt(
        DBIERR_FILECORRUPT, "Block %d is identified as block %d in the block header in file \"%s\"",
        number, found, FFile.FileName);
}

void TnxBaseFileHeaderAccessFactory::VerifyLoadedBlock(const uint8_t* image, uint32_t number) {
  const uint32_t found = nxGetU32(image + 4);
  // Stricter than VerifyBlock: a stored 0 is accepted for block 0 alone, so an image whose number
  // was never filled in is refused.
  if (found != number)
    throw EnxFileHeaderAccessException::CreateByCodeFmt(
        DBIERR_FILECORRUPT, "Block %d is identified as block %d in the block header in file \"%s\"",
        number, found, FFile.FileName);
}

uint32_t TnxBaseFileHeaderAccessFactory::GetBlockOwnerID(const uint8_t* image) {
  (void)image;
  return 0;
}

uint32_t TnxBaseFileHeaderAccessFactory::GetNextBlockNumber(const uint8_t* headerImage) {
  // The image must hold at least 36 bytes.
  return nxGetU32(headerImage + 32);
}

std::span<uint8_t> TnxBaseFileHeaderAccessFactory::EncryptionHeaderArea(uint8_t* headerImage) {
  (void)headerImage;
  return {};
}

void TnxBaseFileHeaderAccessFactory::RegisterFactory(const TnxFileHeaderAccessFactoryClass& cls,
                                                     std::string_view signature) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.Mutex);
  r.Classes.Register(signature, cls);
}

void TnxBaseFileHeaderAccessFactory::UnregisterFactory(
    const TnxFileHeaderAccessFactoryClass& cls) noexcept {
  TRegistry& r = Registry();
  std::lock_guard lock(r.Mutex);
  r.Classes.Unregister(cls);
}

std::unique_ptr<TnxBaseFileHeaderAccessFactory> TnxBaseFileHeaderAccessFactory::CreateForFile(
    const char* signature, const uint8_t* image, TnxBaseFile& file) {
  // Exactly 4 bytes form the key and no terminator is needed, so "ABCDEF" would look up "ABCD".
  const std::string_view key(signature ? signature : reinterpret_cast<const char*>(image), 4);
  std::unique_ptr<TnxBaseFileHeaderAccessFactory> factory = FindOrRaise(key, file).Create(file);
  // If loading throws, the unique_ptr destroys the half-prepared factory and the caller gets none.
  factory->LoadFromHeader(image);
  return factory;
}

std::unique_ptr<TnxBaseFileHeaderAccessFactory> TnxBaseFileHeaderAccessFactory::CreateForNewFile(
    const char* signature, uint8_t* image, TnxBaseFile& file) {
  std::unique_ptr<TnxBaseFileHeaderAccessFactory> factory =
      FindOrRaise(std::string_view(signature, 4), file).Create(file);
  factory->InitNewHeader(image, signature);
  return factory;
}

namespace {

// Counterpart of FindOrRaise for calls that have no file to name in the error.
const TnxFileHeaderAccessFactoryClass& FindSupported(std::string_view signature) {
  const TnxFileHeaderAccessFactoryClass* cls = Find(signature);
  if (!cls) throw EnxFileHeaderAccessException::CreateByCode(nxeUnknownHeaderAccess);
  return *cls;
}

}  // namespace

int32_t TnxBaseFileHeaderAccessFactory::GetPerBlockOverheadForSignature(std::string_view signature) {
  return FindSupported(signature).PerBlockOverhead();
}

void TnxBaseFileHeaderAccessFactory::AdjustDictionaryForSignature(TnxDataDictionary& dictionary,
                                                                  bool creating) {
  FindSupported(dictionary.HeaderSignature()).AdjustDictionary(dictionary, creating);
}

}  // namespace nx
