#include "nxsrBufferManagerFile.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <vector>

#include "nxllBdeStrings.h"
#include "nxsrBlockPool.h"
#include "nxsrBufferManager.h"
#include "nxsrBufferManagerHeader.h"
#include "nxsrFileManagement.h"

namespace nx {

std::atomic<TnxBaseFile::TFactory> TnxBaseFile::DefaultFileClass{nullptr};
std::atomic<TnxBaseFile::TFactory> TnxBaseFile::DualFileClass{nullptr};

namespace {

std::string Trim(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::string CurrentFolder() {
  std::vector<char> buffer(4096);
  if (!getcwd(buffer.data(), buffer.size())) return "/";
  std::string folder(buffer.data());
  if (folder.back() != '/') folder += '/';
  return folder;
}

// The size code of a whole block of count bytes, or -1.
int SizeCodeOf(uint32_t count) {
  for (uint8_t code = 0; code <= nxMaxBlockSizeCode; ++code)
    if (nxBlockSizeOfCode(code) == count) return code;
  return -1;
}

}  // namespace

std::unique_ptr<TnxBaseFile> TnxBaseFile::CreateForName(bool dual, const std::string& fileName,
                                                        TnxBufferManager* bufferManager) {
  TFactory factory = dual ? DualFileClass.load() : nullptr;
  if (!factory) factory = DefaultFileClass.load();
  if (!factory) throw EnxBaseFileException::CreateByCode(nxeFileInvalidData);
  std::unique_ptr<TnxBaseFile> file = factory();
  file->FileName = file->ExpandFileName(fileName);
  file->Folder = nxExtractFilePath(file->FileName);
  file->BufferManager = bufferManager;
  return file;
}

TnxBaseFile::TnxBaseFile(InxFileSystem& fs) : FFileSystem(fs) {}

TnxBaseFile::~TnxBaseFile() = default;

std::string TnxBaseFile::ExpandFileName(const std::string& name) const {
  const std::string trimmed = Trim(name);
  if (!trimmed.empty() && trimmed[0] == '/') return trimmed;
  return nxBuildFilePath(Folder.empty() ? CurrentFolder() : Folder, trimmed);
}

int64_t TnxBaseFile::GetMaxFileSize() {
  // Memory, not a volume, holds such a file: no file system to ask.
  if (IsInMemory()) return INT64_MAX;
  return nxGetMaxFileSizeForPath(FFileSystem, Folder.empty() ? "." : Folder);
}

void TnxBaseFile::ReadBlockAt(uint32_t count, void* buffer, uint64_t offset) {
  ReadExactAt(count, buffer, offset);
  if (EncryptionEngine && offset != 0)
    EncryptionEngine->DecryptBlock(static_cast<uint8_t*>(buffer), count,
                                   static_cast<uint32_t>(offset));
}

void TnxBaseFile::WriteBlockAt(uint32_t count, const void* buffer, uint64_t offset) {
  if (!EncryptionEngine || offset == 0) {
    WriteExactAt(count, buffer, offset);
    return;
  }
  // The cached image is never changed: encrypt into a scratch buffer.
  const int code = SizeCodeOf(count);
  if (code >= 0) {
    TnxScratchBlock scratch(static_cast<uint8_t>(code));
    EncryptionEngine->EncryptBlock(static_cast<const uint8_t*>(buffer), scratch.Data(),
                                   static_cast<uint32_t>(offset), count);
    WriteExactAt(count, scratch.Data(), offset);
  } else {
    std::vector<uint8_t> scratch(count);
    EncryptionEngine->EncryptBlock(static_cast<const uint8_t*>(buffer), scratch.data(),
                                   static_cast<uint32_t>(offset), count);
    WriteExactAt(count, scratch.data(), offset);
  }
}

void TnxBaseFile::SetMaxBlockCount() {
  const int64_t maxSize = GetMaxFileSize();
  MaxBlockCount = static_cast<uint32_t>(std::min<uint64_t>(
      UINT32_MAX, static_cast<uint64_t>(std::max<int64_t>(maxSize, 0)) >> BlockShift()));
}

void TnxBaseFile::ReadHeader(const TStringList* keys) {
  // Plain: block 0 is never encrypted. The format checks the whole block,
  // so a larger one is read before it looks.
  std::vector<uint8_t> image(4096);
  ReadExactAt(4096, image.data(), 0);
  std::memcpy(HeaderSignature, image.data(), 4);
  const uint8_t code = image[16];
  if (code > nxMaxBlockSizeCode) nxRaiseHeaderCorrupt(*this);
  if (code != 0) {
    image.resize(nxBlockSizeOfCode(code));
    ReadExactAt(static_cast<uint32_t>(image.size()), image.data(), 0);
  }
  std::unique_ptr<TnxBaseFileHeaderAccessFactory> factory =
      TnxBaseFileHeaderAccessFactory::CreateForFile(nullptr, image.data(), *this);
  if (BlockSizeCode != code) nxRaiseHeaderCorrupt(*this);
  if (FileVersion > nxEngineFileVersion) {
    char message[512];
    std::snprintf(message, sizeof message,
                  "Table \"%s\" was created with version %5.4f of RozizAZ, which is newer than "
                  "this server's version (%5.4f).",
                  FileName.c_str(), FileVersion / 10000.0, nxEngineFileVersion / 10000.0);
    throw EnxBaseFileException::CreateByCodeMsg(nxeNewerTableVersion, message);
  }
  SetMaxBlockCount();
  if (UsedBlockCount > MaxBlockCount) nxRaiseHeaderCorrupt(*this);
  // Every block in use has been written, so the file holds them all; a
  // header that claims more would have the next commit grow the file to
  // its word (gigabytes for a damaged number). Such a file is still read,
  // so that the rows of a cut-off file can be recovered (a block past the
  // end is a short read), but no commit writes to it.
  HeaderPastEnd = !IsInMemory() && UsedBlockCount > GetPhysicalSize() >> BlockShift();
  if (!EncryptionEngineName.empty())
    EncryptionEngine = TnxBaseEncryptionEngine::CreateEngine(
        EncryptionEngineName, keys, factory->EncryptionHeaderArea(image.data()), false, Side);
  HeaderAccessFactory = std::move(factory);
}

void TnxBaseFile::InitNewHeader(TnxBaseTransaction* transaction, const TStringList* keys,
                                const char* signature) {
  TnxBlockGuard guard;
  guard.Image = BufferManager->NewBlock(*this, transaction, guard.Record, 0);
  std::unique_ptr<TnxBaseFileHeaderAccessFactory> factory =
      TnxBaseFileHeaderAccessFactory::CreateForNewFile(signature, guard.Image, *this);
  std::memcpy(HeaderSignature, signature, 4);
  SetMaxBlockCount();
  EncryptionEngine.reset();
  if (!EncryptionEngineName.empty())
    EncryptionEngine = TnxBaseEncryptionEngine::CreateEngine(
        EncryptionEngineName, keys, factory->EncryptionHeaderArea(guard.Image), true, Side);
  HeaderAccessFactory = std::move(factory);
}

void TnxBaseFile::HeaderCommitted(uint8_t* image) noexcept {
  if (!EncryptionEngine || !HeaderAccessFactory) return;
  try {
    EncryptionEngine->HeaderAreaCommitted(HeaderAccessFactory->EncryptionHeaderArea(image));
  } catch (const EnxBaseException&) {
    // A damaged area changes no key; reading the header again reports it.
  }
}

void TnxBaseFile::LoadBlock(TnxReadOnlyBlock& block) {
  // The number comes from a file and may be anything: the offset is
  // 64-bit, and a block past the end fails as a short read (9217).
  ReadBlockAt(BlockSize(), block.CacheBlock->Image, uint64_t(block.BlockNumber) << BlockShift());
  if (BufferManager) BufferManager->BlocksRead.fetch_add(1, std::memory_order_relaxed);
}

void TnxBaseFile::QueueBlockWrite(TnxReadOnlyBlock& block) {
  block.Queued = true;
  WriteList.push_back(&block);
}

void TnxBaseFile::GrowForQueuedBlocks() {
  if (IsInMemory() || WriteList.empty()) return;
  if (HeaderPastEnd) nxRaiseHeaderCorrupt(*this);
  const uint64_t onDisk = GetPhysicalSize() >> BlockShift();
  // Blocks that extend the file first, then those inside it, the header
  // blocks 0-2 last.
  auto rank = [onDisk](const TnxReadOnlyBlock* b) {
    return b->BlockNumber >= onDisk ? 0 : b->BlockNumber <= 2 ? 2 : 1;
  };
  std::stable_sort(WriteList.begin(), WriteList.end(),
                   [&](const TnxReadOnlyBlock* a, const TnxReadOnlyBlock* b) {
                     const int ra = rank(a), rb = rank(b);
                     return ra != rb ? ra < rb : a->BlockNumber < b->BlockNumber;
                   });
  uint64_t highest = std::max<uint64_t>(InitialSize, 3);
  // New blocks are numbered on from the file's end, so those this commit
  // adds follow it without a gap: a gap means a damaged block count, and
  // the file grows by no more than the blocks written (and the initial and
  // grow sizes).
  uint64_t added = 0, top = 0;
  for (const TnxReadOnlyBlock* b : WriteList) {
    if (b->BlockNumber < onDisk) break;
    if (added == 0 || b->BlockNumber != top) ++added;
    top = b->BlockNumber;
  }
  if (added != 0 && top - onDisk + 1 > added) nxRaiseHeaderCorrupt(*this);
  if (added != 0) highest = std::max(highest, top);
  if (highest < onDisk) return;
  const uint64_t blocks = GrowSize > 1 && InitialSize < highest
                              ? (highest / GrowSize + 1) * GrowSize
                              : highest + 1;
  SetEndOfFile(blocks << BlockShift());
}

void TnxBaseFile::WriteQueuedBlocks(bool flushNow) {
  (void)flushNow;
  throw EnxBaseFileException::CreateByCode(DBIERR_NOTSUPPORTED);
}

void TnxBaseFile::ReleaseWrittenBlocks() {
  if (!BufferManager) {
    WriteList.clear();
    return;
  }
  std::lock_guard lock(*BufferManager);
  NoteImageChange();
  for (TnxReadOnlyBlock* block : WriteList) {
    if (!block->Queued) continue;  // listed twice
    block->Queued = false;
    block->Unpublish();
    if (block->PinCount.load(std::memory_order_seq_cst) > 0) {
      // A reader still holds the image: it stays until the pin goes, and
      // the next fetch reads the disk.
      if (block->CacheBlock) {
        block->Retired.push_back(std::move(block->CacheBlock));
        block->New = false;
        BufferManager->UpdateCacheState(*block, false);
      }
      continue;
    }
    BufferManager->RemoveBlock(block);
  }
  WriteList.clear();
}

void TnxBaseFile::MarkCommitFailed(const EnxBaseException& e) {
  if (!CommitFailed()) {
    FCommitFailureCode = e.ErrorCode();
    FCommitFailureMessage = e.RawMessage();
    FCommitFailed.store(true, std::memory_order_release);
  }
  // Blocks readers keep between calls are fetched again, and refused.
  NoteImageChange();
  // Nothing of it is written any more: its blocks may leave the cache.
  std::unique_lock<TnxBufferManager> lock;
  if (BufferManager) lock = std::unique_lock(*BufferManager);
  for (TnxReadOnlyBlock* block : WriteList) block->Queued = false;
  WriteList.clear();
}

void TnxBaseFile::RaiseCommitFailure() const {
  if (FImagesLost) throw EnxBaseFileException::CreateByCode(DBIERR_FILECORRUPT);
  throw EnxBaseFileException::CreateByCodeMsg(FCommitFailureCode, FCommitFailureMessage);
}

void TnxBaseFile::MarkImagesLost() noexcept {
  if (!CommitFailed()) {
    FImagesLost = true;
    FCommitFailed.store(true, std::memory_order_release);
  }
  NoteImageChange();
}

void TnxBaseFile::ClearCommitFailure() noexcept {
  FCommitFailed.store(false, std::memory_order_release);
  FImagesLost = false;
  FCommitFailureCode = 0;
  FCommitFailureMessage.clear();
}

uint64_t TnxBaseFile::GetBlockCountOnDisk() { return GetPhysicalSize() >> BlockShift(); }

uint8_t TnxBaseFile::ScanBlocks(
    const std::function<uint8_t(uint32_t blockNumber, const uint8_t* buffer)>& callback) {
  if (CommitFailed()) RaiseCommitFailure();
  const uint64_t count = GetBlockCountOnDisk();
  TnxScratchBlock scratch(BlockSizeCode);
  uint8_t result = 0;
  for (uint64_t n = 0; n < count && n <= UINT32_MAX; ++n) {
    const uint8_t* image = scratch.Data();
    try {
      ReadBlockAt(BlockSize(), scratch.Data(), n << BlockShift());
    } catch (const EnxBaseException&) {
      image = nullptr;
    }
    result = callback(static_cast<uint32_t>(n), image);
    if (result == 1) break;
  }
  return result;
}

void TnxBaseFile::RaiseInvalidData() const {
  throw EnxBaseFileException::CreateByCode(nxeFileInvalidData);
}

}  // namespace nx
