#include "nxsrBufferManagerHeader.h"

#include <cstring>
#include <mutex>

#include "nxllBdeStrings.h"

namespace nx {

namespace {

struct TRegistry {
  std::mutex Mutex;
  TnxClassRegistry Classes;
};

TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

const TnxFileHeaderAccessFactoryClass* Find(std::string_view signature) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.Mutex);
  if (!r.Classes.Exists() || r.Classes.Count() == 0)
    throw EnxFileHeaderAccessException::CreateByCode(nxeNoHeaderAccessFactories);
  return static_cast<const TnxFileHeaderAccessFactoryClass*>(r.Classes.Find(signature));
}

}  // namespace

void TnxBaseFileHeaderAccessFactory::VerifyBlock(const uint8_t* image, uint32_t number,
                                                 uint32_t expectedOwner) {
  const uint32_t found = ReadU32(image + 4);
  if (found != number && !(found == 0 && expectedOwner == 0))
    throw EnxFileHeaderAccessException::CreateByCodeFmt(
        DBIERR_FILECORRUPT, "Block %d is identified as block %d in the block header in file \"%s\"",
        number, found, FFile.FileName);
}

void TnxBaseFileHeaderAccessFactory::VerifyLoadedBlock(const uint8_t* image, uint32_t number) {
  const uint32_t found = ReadU32(image + 4);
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
  return ReadU32(headerImage + 32);
}

uint8_t* TnxBaseFileHeaderAccessFactory::EncryptionHeaderArea(uint8_t* headerImage) {
  (void)headerImage;
  return nullptr;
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
  const std::string_view key(signature ? signature : reinterpret_cast<const char*>(image), 4);
  const TnxFileHeaderAccessFactoryClass* cls = Find(key);
  if (!cls)
    throw EnxFileHeaderAccessException::CreateByCodeFmt(
        DBIERR_CANNOTOPENFILE,
        "\"%s\" is not a RozizAZ formatted file, or its file header is corrupt", file.FileName);
  std::unique_ptr<TnxBaseFileHeaderAccessFactory> factory = cls->Create(file);
  if (signature)
    factory->InitNewHeader(const_cast<uint8_t*>(image), signature);
  else
    factory->LoadFromHeader(image);
  return factory;
}

int32_t TnxBaseFileHeaderAccessFactory::GetPerBlockOverheadForSignature(std::string_view signature) {
  const TnxFileHeaderAccessFactoryClass* cls = Find(signature);
  if (!cls) throw EnxFileHeaderAccessException::CreateByCode(nxeUnknownHeaderAccess);
  return cls->PerBlockOverhead();
}

}  // namespace nx
