#include "nxseJournalEngine.h"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "nxllBdeStrings.h"
#include "nxsrBlockPool.h"
#include "nxsrFileManagement.h"

namespace nx {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kRecordHeaderSize = 268;
constexpr uint8_t kOldImage = 0xFF;
constexpr uint8_t kNewImage = 0;
constexpr char kExtension[] = "n$2";

// A record's seal: the last bytes of its name field, past any name that
// leaves them free.
constexpr size_t kSealAt = 244;
constexpr size_t kMaxSealedName = kSealAt - 13;
// The mark names the record checksum: journals of older builds carry the
// one-lane sum, journals written now the four-lane one.
constexpr char kSealMark[4] = {'N', 'X', 'J', 'S'};
constexpr char kSealMarkLanes[4] = {'N', 'X', 'J', '4'};
constexpr size_t kSaltAt = kSealAt + 4;
constexpr size_t kCountAt = kSaltAt + 8;
constexpr size_t kSumAt = kCountAt + 4;
static_assert(kSumAt + 8 == kRecordHeaderSize);

void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A 64-bit checksum, word by word: it must catch torn and stale pages,
// not forgery.
uint64_t Checksum(uint64_t h, const uint8_t* p, size_t n) {
  constexpr uint64_t kPrime = 0x9E3779B97F4A7C15ull;
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ Get64(p)) * kPrime;
    h ^= h >> 29;
  }
  for (; n > 0; ++p, --n) h = (h ^ *p) * kPrime;
  h ^= h >> 32;
  return h * kPrime;
}

// The same mixing over four interleaved words at a time, each its own lane:
// four times the speed of one chain of multiplications, the lanes folded
// into one sum at the end.
uint64_t ChecksumLanes(uint64_t h, const uint8_t* p, size_t n) {
  constexpr uint64_t kPrime = 0x9E3779B97F4A7C15ull;
  uint64_t lanes[4] = {h, h + 1, h + 2, h + 3};
  for (; n >= 32; p += 32, n -= 32)
    for (size_t i = 0; i < 4; ++i) {
      lanes[i] = (lanes[i] ^ Get64(p + 8 * i)) * kPrime;
      lanes[i] ^= lanes[i] >> 29;
    }
  uint8_t folded[24];
  for (size_t i = 1; i < 4; ++i) Put64(folded + 8 * (i - 1), lanes[i]);
  return Checksum(Checksum(lanes[0], folded, sizeof folded), p, n);
}

// A record's checksum: its header up to the checksum, then its image; Lanes
// for a record with kSealMarkLanes.
uint64_t RecordChecksum(const uint8_t* header, const uint8_t* image, size_t size, bool lanes) {
  if (lanes) return ChecksumLanes(ChecksumLanes(0, header, kSumAt), image, size);
  return Checksum(Checksum(0, header, kSumAt), image, size);
}

// Salts differ between the journals a file serves (a new file holds no
// older records), and, from the clock, between runs.
uint64_t NextSalt() {
  static std::atomic<uint64_t> next{
      uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) ^
      (uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) << 32)};
  const uint64_t n = next.fetch_add(1);
  uint8_t bytes[8];
  Put64(bytes, n);
  return Checksum(0, bytes, 8);
}

std::atomic<const TnxJournalEngineClass*> gJournalClass{nullptr};

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The name a record stores: the full path, or the bare file name when the
// path does not fit its 255 characters (the only case that makes a string).
std::string_view RecordName(const std::string& path, std::string& shortened) {
  if (path.size() <= 255) return path;
  shortened = nxExtractFileName(path);
  if (shortened.size() > 255) shortened.resize(255);
  return shortened;
}

// The table a record names, as a name in the folder being recovered: the
// last component after "/" or "\" (journals written on the other platform
// hold "C:\..."); nullopt for names that could leave the folder.
std::optional<std::string> RecordTableName(std::string_view stored) {
  const size_t slash = stored.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? stored : stored.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  return std::string(name);
}

[[noreturn]] void RaiseDamaged(const std::string& journal) {
  throw Enx1xJournalEngineException::CreateByCodeFmt(
      DBIERR_CANNOTOPENFILE, "\"%s\" is not a RozizAZ formatted file, or its file header is corrupt",
      journal);
}

[[noreturn]] void RaiseShort(const std::string& journal, size_t bytes) {
  throw Enx1xJournalEngineException::CreateByCodeFmt(
      DBIERR_READERR, "INTERNAL: Could not read exact number of bytes from file [%s, %d bytes]",
      journal, bytes);
}

struct TRecord {
  std::string Table;  // name in the folder
  uint32_t BlockNumber;
  uint8_t SizeCode;
  size_t ImageOffset;  // in the journal's bytes
};

struct TJournal {
  std::string Path;
  uint64_t Number = UINT64_MAX;  // from the name; names without one sort last
  std::string Name;
  std::vector<uint8_t> Bytes;
  bool NewImages = false;
  std::vector<TRecord> Records;  // the chosen kind only
};

// The journal's bytes, read whole.
std::vector<uint8_t> ReadWhole(InxFileSystem& fs, const std::string& path) {
  TnxBaseWin32File file(fs);
  file.FileName = path;
  file.Open(nxamRead, nxsmExclusive, false, false);
  std::vector<uint8_t> bytes(static_cast<size_t>(file.GetPhysicalSize()));
  if (!bytes.empty()) file.ReadExactAt(static_cast<uint32_t>(bytes.size()), bytes.data(), 0);
  file.Close();
  return bytes;
}

// Whether a complete journal was torn before its one sync returned: its
// first record is sealed, and some record's seal or checksum is wrong, or
// the records are not all there, or bytes follow them. Unsealed journals
// (synced before their header said complete) are never torn.
bool TornSealedJournal(const std::vector<uint8_t>& b) {
  if (b.size() < kHeaderSize + kRecordHeaderSize) return false;
  // Every record carries its first record's mark.
  const uint8_t* const firstSeal = b.data() + kHeaderSize + kSealAt;
  const bool lanes = std::memcmp(firstSeal, kSealMarkLanes, 4) == 0;
  const char* const mark = lanes ? kSealMarkLanes : kSealMark;
  if (std::memcmp(firstSeal, mark, 4) != 0) return false;
  const uint64_t salt = Get64(b.data() + kHeaderSize + kSaltAt);
  const uint32_t count = Get32(b.data() + kHeaderSize + kCountAt);
  size_t pos = kHeaderSize;
  uint32_t records = 0;
  while (pos < b.size()) {
    if (b.size() - pos < kRecordHeaderSize) return true;
    const uint8_t* r = b.data() + pos;
    if (std::memcmp(r + kSealAt, mark, 4) != 0 || Get64(r + kSaltAt) != salt ||
        Get32(r + kCountAt) != count || r[8] > nxMaxBlockSizeCode)
      return true;
    const size_t size = nxBlockSizeOfCode(r[8]);
    if (b.size() - pos - kRecordHeaderSize < size ||
        RecordChecksum(r, r + kRecordHeaderSize, size, lanes) != Get64(r + kSumAt))
      return true;
    pos += kRecordHeaderSize + size;
    ++records;
  }
  return records != count;
}

// Checks every record of a complete journal before anything is written and
// keeps the records of the chosen kind.
void ParseRecords(TJournal& j) {
  std::map<std::string, uint8_t> codes;
  size_t pos = kHeaderSize;
  const std::vector<uint8_t>& b = j.Bytes;
  while (pos < b.size()) {
    if (b.size() - pos < kRecordHeaderSize) RaiseShort(j.Path, kRecordHeaderSize);
    const uint8_t* r = b.data() + pos;
    const uint8_t code = r[8], kind = r[9], nameLength = r[12];
    if (std::memcmp(r, "NXJR", 4) != 0 || (kind != kOldImage && kind != kNewImage) || r[10] != 0 ||
        r[11] != 0 || code > nxMaxBlockSizeCode)
      RaiseDamaged(j.Path);
    const auto table = RecordTableName(std::string_view(reinterpret_cast<const char*>(r + 13), nameLength));
    if (!table) RaiseDamaged(j.Path);
    std::string key = *table;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto [it, added] = codes.emplace(key, code); !added && it->second != code) RaiseDamaged(j.Path);
    const size_t size = nxBlockSizeOfCode(code);
    if (b.size() - pos - kRecordHeaderSize < size) RaiseShort(j.Path, size);
    if ((kind == kNewImage) == j.NewImages)
      j.Records.push_back({*table, Get32(r + 4), code, pos + kRecordHeaderSize});
    pos += kRecordHeaderSize + size;
  }
}

void ApplyJournal(InxFileSystem& fs, const std::string& folder, const TJournal& j) {
  // Each table once: every image written, then the file made durable.
  std::map<std::string, std::vector<const TRecord*>> byTable;
  for (const TRecord& r : j.Records) byTable[r.Table].push_back(&r);
  // Every table opens before any is written: a missing one leaves all
  // untouched.
  std::vector<std::unique_ptr<TnxBaseWin32File>> files;
  for (const auto& [table, records] : byTable) {
    std::string path;
    if (nxResolveFileName(fs, nxBuildFilePath(folder, table), path) != 0)
      path = nxBuildFilePath(folder, table);
    files.push_back(std::make_unique<TnxBaseWin32File>(fs));
    files.back()->FileName = path;
    files.back()->Open(nxamReadWrite, nxsmExclusive, false, false);
  }
  size_t i = 0;
  for (const auto& [table, records] : byTable) {
    TnxBaseWin32File& file = *files[i++];
    for (const TRecord* r : records) {
      // Stored form: an encrypted table's images go back unchanged.
      file.WriteExactAt(nxBlockSizeOfCode(r->SizeCode), j.Bytes.data() + r->ImageOffset,
                        uint64_t(r->BlockNumber) << nxBlockShiftOfCode(r->SizeCode));
    }
    file.Flush();
    file.Close();
  }
}

bool IsJournalName(const std::string& name) {
  const std::string ext = std::string(".") + kExtension;
  return name.size() > ext.size() && nxSameFileName(name.substr(name.size() - ext.size()), ext);
}

}  // namespace

// ---------------------------------------------------------------------------
// Recovery

namespace {

// A journal read and checked, ready to apply; nullopt for one that is not
// ours (it stays) or incomplete (deleted: no table byte changed).
std::optional<TJournal> LoadJournal(InxFileSystem& fs, const std::string& folder,
                                    const std::string& name, uint8_t classMode) {
  TJournal j;
  j.Name = name;
  j.Path = nxBuildFilePath(folder, name);
  const std::string stem = name.substr(0, name.size() - 4);
  if (!stem.empty() && stem.size() < 20 &&
      std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
    j.Number = std::stoull(stem);
  j.Bytes = ReadWhole(fs, j.Path);
  // Shorter than a header: a journal whose header never reached the disk,
  // so no table byte changed either.
  const bool noHeader = j.Bytes.size() < kHeaderSize;
  if (!noHeader && std::memcmp(j.Bytes.data(), "NXJH", 4) != 0) return std::nullopt;
  const uint32_t complete = noHeader ? 0 : Get32(j.Bytes.data() + 4);
  const uint32_t mode = noHeader ? 0 : Get32(j.Bytes.data() + 8);
  if (complete == 0) {
    nxDeleteFile(fs, j.Path);
    return std::nullopt;
  }
  if (complete != 0xFFFFFFFFu || mode > nxjmOldImages) RaiseDamaged(j.Path);
  // Torn in its one write: no table byte changed after it.
  if (TornSealedJournal(j.Bytes)) {
    nxDeleteFile(fs, j.Path);
    return std::nullopt;
  }
  j.NewImages = mode == nxjmNewImages || (mode == nxjmBothImages && classMode != nxjmOldImages);
  ParseRecords(j);
  return j;
}

}  // namespace

void TnxJournalEngineClass::RecoverJournal(const std::string& path, InxFileSystem& fs) const {
  const std::string folder = nxExtractFilePath(path);
  if (std::optional<TJournal> j = LoadJournal(fs, folder, nxExtractFileName(path), JournalMode())) {
    ApplyJournal(fs, folder, *j);
    nxDeleteFile(fs, j->Path);
  }
}

void TnxJournalEngineClass::RecoverJournals(const std::string& aliasName, const std::string& folder,
                                            InxFileSystem& fs) const {
  (void)aliasName;
  TnxFileStat st;
  if (fs.Stat(folder.empty() ? "." : folder, st) != 0 || !st.IsFolder())
    throw Enx1xJournalEngineException::CreateByCode(DBIERR_DIRNOTFOUND);
  std::vector<std::string> names;
  if (const int r = fs.ListFolder(folder.empty() ? "." : folder, names); r < 0)
    throw Enx1xJournalEngineException::CreateForOSError(DBIERR_DIRNOTFOUND, "RecoverJournals", -r);

  std::vector<TJournal> journals;
  std::unique_ptr<EnxBaseException> first;
  auto remember = [&](const EnxBaseException& e) {
    if (!first) first = std::make_unique<EnxBaseException>(e);
  };
  for (const std::string& name : names) {
    if (!IsJournalName(name)) continue;
    try {
      if (std::optional<TJournal> j = LoadJournal(fs, folder, name, JournalMode()))
        journals.push_back(std::move(*j));
    } catch (const EnxBaseException& e) {
      remember(e);
    }
  }
  // A journal left behind can share blocks with a later one: old images go
  // back newest first, new images are applied oldest first.
  std::stable_sort(journals.begin(), journals.end(), [](const TJournal& a, const TJournal& b) {
    if (a.NewImages != b.NewImages) return !a.NewImages;
    return a.NewImages ? a.Number < b.Number : a.Number > b.Number;
  });
  for (const TJournal& j : journals) {
    try {
      ApplyJournal(fs, folder, j);
      nxDeleteFile(fs, j.Path);
    } catch (const EnxBaseException& e) {
      remember(e);
    }
  }
  // The folder must not open over half-written tables.
  if (first)
    throw Enx1xJournalEngineException::CreateByCodeMsg(first->ErrorCode(), first->RawMessage());
}

// ---------------------------------------------------------------------------
// Writing

Tnx1xJournalEngine::Tnx1xJournalEngine(const std::string& fileName, InxFileSystem& fs)
    : FFileName(fileName), FFileSystem(fs) {}

Tnx1xJournalEngine::~Tnx1xJournalEngine() {
  if (FFromPool && FBatchStart == 0 && !FKept) {
    // A spare never written: its header is still the incomplete one.
    FPool->Give({std::move(FFile), FFormerSize, FNameDurable});
    return;
  }
  try {
    if (FFile && FFile->IsOpen()) FFile->Close();
  } catch (const EnxBaseException&) {
    // Closing only releases the descriptor here.
  }
  if (FFile && !FKept) {
    try {
      DeleteFile();
    } catch (const EnxBaseException&) {
      // An unfinished journal left behind is dropped by recovery.
    }
  }
}

void Tnx1xJournalEngine::DeleteFile() {
  if (IsDurable()) {
    nxDeleteFile(FFileSystem, FFileName);
    return;
  }
  // The name is the one it was made with, and no sync is owed.
  if (const int r = FFileSystem.Unlink(FFileName); r < 0 && r != -ENOENT)
    throw EnxFileManagementException::CreateForOSError(
        nxeFileDeleteFailed, Format("DeleteFile (\"%s\")", FFileName), -r);
}

void Tnx1xJournalEngine::BeginJournal(TnxBaseTransaction& transaction) {
  (void)transaction;
  TKeptBatch::Take(FBatch);
  TKeptImages::Take(FImages);
  TKeptParts::Take(FParts);
  // The incomplete header goes out with the first records.
  FBatch.clear();
  FImages.clear();
  FImageBytes = 0;
  FBatchStart = 0;
  FBatch.resize(kHeaderSize);
  PutHeader(FBatch.data(), false);
}

bool Tnx1xJournalEngine::CopyImages(size_t blocks, size_t bytes) {
  const size_t images = JournalMode() == nxjmBothImages ? 2 : 1;
  FCopyImages = (bytes + blocks * kRecordHeaderSize) * images + kHeaderSize <= kBatchBytes;
  return FCopyImages;
}

void Tnx1xJournalEngine::SetFilePool(std::shared_ptr<TnxJournalFilePool> pool) {
  FPool = std::move(pool);
  if (!FPool || FFile) return;
  // Taken now, so that the journal's name is known before the commit.
  TnxJournalFilePool::TSpare spare = FPool->Take();
  if (!spare.File) return;
  FFile = std::move(spare.File);
  FFileName = FFile->FileName;
  FFormerSize = spare.Size;
  FNameDurable = spare.NameDurable;
  FFromPool = true;
}

void Tnx1xJournalEngine::OpenFile() {
  FFile = std::make_unique<TnxBaseWin32File>(FFileSystem);
  FFile->FileName = FFileName;
  // Not write-through: two syncs per commit replace a synchronous write
  // per record. The folder is synced beside the first of them: the name
  // must be durable only before a table is written.
  FFile->SyncFolderOnCreate = false;
  FFile->PrivateNewFile = true;
  FFile->Open(nxamReadWrite, nxsmExclusive, true, false);
}

void Tnx1xJournalEngine::JournalBlock(TnxReadOnlyBlock& block) {
  const uint8_t mode = JournalMode();
  if (mode == nxjmBothImages || mode == nxjmOldImages) WriteRecord(block, true);
  if (mode == nxjmBothImages || mode == nxjmNewImages) WriteRecord(block, false);
}

void Tnx1xJournalEngine::EndJournal() {
  // The whole journal in one write, complete and sealed, then one sync
  // when durable: recovery drops it torn, and nothing reads it before the
  // sync returns. Without syncs the order of two writes held only against
  // the process dying, which one write needs no order for.
  const bool sealed = FBatchStart == 0 && SealRecords();
  if (sealed) PutHeader(FBatch.data(), true);
  WriteBatch();
  // A spare's older records must not follow ours.
  if (FFormerSize > FBatchStart) FFile->SetEndOfFile(FBatchStart);
  // Unsealed, the records are whole before the header says so, also when
  // the process dies in between; only a durable journal waits for the
  // device (and for its name in the folder, unless a spare's is durable
  // already).
  if (IsDurable() && FNameDurable) {
    FFile->Flush();
  } else if (IsDurable()) {
    FFile->FlushWithFolder();
    FNameDurable = true;
  }
  if (sealed) return;
  WriteHeader(true);
  if (IsDurable()) FFile->Flush();
}

bool Tnx1xJournalEngine::SealRecords() {
  // Records lie in the batch one after the other, each image inline or,
  // when the journal does not copy it, at its place in FImages.
  const auto forEachRecord = [this](auto&& visit) {
    size_t pos = kHeaderSize, image = 0;
    while (pos < FBatch.size()) {
      uint8_t* r = FBatch.data() + pos;
      pos += kRecordHeaderSize;
      if (image < FImages.size() && FImages[image].At == pos) {
        visit(r, FImages[image].Image, FImages[image].Size);
        ++image;
      } else {
        const size_t size = nxBlockSizeOfCode(r[8]);
        visit(r, r + kRecordHeaderSize, size);
        pos += size;
      }
    }
  };
  uint32_t count = 0;
  bool room = true;
  forEachRecord([&](const uint8_t* r, const uint8_t*, size_t) {
    room = room && r[12] <= kMaxSealedName;
    ++count;
  });
  if (!room) return false;
  const uint64_t salt = NextSalt();
  forEachRecord([&](uint8_t* r, const uint8_t* image, size_t size) {
    std::memcpy(r + kSealAt, kSealMarkLanes, 4);
    Put64(r + kSaltAt, salt);
    Put32(r + kCountAt, count);
    Put64(r + kSumAt, RecordChecksum(r, image, size, true));
  });
  return true;
}

void Tnx1xJournalEngine::PutHeader(uint8_t* target, bool complete) const {
  std::memcpy(target, "NXJH", 4);
  Put32(target + 4, complete ? 0xFFFFFFFFu : 0);
  Put32(target + 8, JournalMode());
}

void Tnx1xJournalEngine::WriteHeader(bool complete) {
  uint8_t header[kHeaderSize];
  PutHeader(header, complete);
  FFile->WriteExactAt(kHeaderSize, header, 0);
}

void Tnx1xJournalEngine::WriteBatch() {
  if (FBatch.empty()) return;
  if (!FFile) OpenFile();
  FParts.clear();
  size_t from = 0;
  for (const TImageAt& image : FImages) {
    FParts.push_back({FBatch.data() + from, image.At - from});
    FParts.push_back({const_cast<uint8_t*>(image.Image), image.Size});
    from = image.At;
  }
  if (from < FBatch.size()) FParts.push_back({FBatch.data() + from, FBatch.size() - from});
  FFile->WriteExactAtV(FParts.data(), static_cast<int>(FParts.size()), FBatchStart);
  FBatchStart += FBatch.size() + FImageBytes;
  FBatch.clear();
  FImages.clear();
  FImageBytes = 0;
}

void Tnx1xJournalEngine::WriteRecord(TnxReadOnlyBlock& block, bool oldImage) {
  TnxBaseFile& table = block.File;
  TnxBufferManager& bm = *table.BufferManager;
  const uint8_t* image = oldImage ? bm.JournalOldImage(block) : bm.JournalNewImage(block);
  if (!image) return;  // a new block has no old content
  const uint32_t size = table.BlockSize();
  // Records gather into one write per batch instead of one per record.
  if (FBatch.size() + FImageBytes + kRecordHeaderSize + size > kBatchBytes) WriteBatch();
  const uint64_t offset = uint64_t(block.BlockNumber) << table.BlockShift();
  const bool encrypted = table.EncryptionEngine && offset != 0;
  const bool inBatch = encrypted || FCopyImages;
  const size_t at = FBatch.size();
  FBatch.resize(at + kRecordHeaderSize + (inBatch ? size : 0));
  uint8_t* record = FBatch.data() + at;
  std::memset(record, 0, kRecordHeaderSize);
  std::memcpy(record, "NXJR", 4);
  Put32(record + 4, block.BlockNumber);
  record[8] = table.BlockSizeCode;
  record[9] = oldImage ? kOldImage : kNewImage;
  std::string shortened;
  const std::string_view name = RecordName(table.FileName, shortened);
  record[12] = static_cast<uint8_t>(name.size());
  std::memcpy(record + 13, name.data(), name.size());
  try {
    if (encrypted)
      table.EncryptionEngine->EncryptBlock(image, record + kRecordHeaderSize,
                                           static_cast<uint32_t>(offset), size);
    else if (FCopyImages)
      std::memcpy(record + kRecordHeaderSize, image, size);
    else
      FImages.push_back({FBatch.size(), image, size});
  } catch (...) {
    // The grown bytes were never written: no record of them stays.
    FBatch.resize(at);
    throw;
  }
  if (!inBatch) FImageBytes += size;
}

void Tnx1xJournalEngine::Finish() {
  TKeptBatch::Keep(FBatch, 2 * kBatchBytes);
  TKeptImages::Keep(FImages, kKeptListBytes);
  TKeptParts::Keep(FParts, kKeptListBytes);
  FBatch = {};
  FImages.clear();
  FImageBytes = 0;
  if (!FFile) return;
  if (FPool && FBatchStart <= TnxJournalFilePool::kMaxSpareBytes) {
    try {
      // Incomplete again, as durably as a delete would be: recovery drops it.
      WriteHeader(false);
      if (IsDurable()) FFile->Flush();
      FPool->Give({std::move(FFile), FBatchStart, FNameDurable});
      return;
    } catch (const EnxBaseException&) {
      // Then it goes as any other journal.
    }
  }
  FFile->Close();
  DeleteFile();
  FFile.reset();
}

// ---------------------------------------------------------------------------
// Spare journal files

TnxJournalFilePool::TSpare TnxJournalFilePool::Take() {
  std::lock_guard lock(FMutex);
  if (FSpares.empty()) return {};
  TSpare spare = std::move(FSpares.back());
  FSpares.pop_back();
  return spare;
}

void TnxJournalFilePool::Give(TSpare spare) noexcept {
  {
    std::lock_guard lock(FMutex);
    if (!FCleared && FSpares.size() < kMaxSpares) {
      try {
        FSpares.push_back(std::move(spare));
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  Delete(spare);
}

void TnxJournalFilePool::Clear() noexcept {
  std::vector<TSpare> spares;
  {
    std::lock_guard lock(FMutex);
    FCleared = true;
    spares.swap(FSpares);
  }
  for (TSpare& spare : spares) Delete(spare);
}

void TnxJournalFilePool::Delete(TSpare& spare) noexcept {
  if (!spare.File) return;
  try {
    if (spare.File->IsOpen()) spare.File->Close();
  } catch (const EnxBaseException&) {
    // Closing only releases the descriptor here.
  }
  // Left behind, its incomplete header has recovery drop it.
  (void)FFileSystem.Unlink(spare.File->FileName);
  spare.File.reset();
}

// ---------------------------------------------------------------------------
// Classes

const TnxJournalEngineClass* nxJournalEngineClass() noexcept { return gJournalClass.load(); }

void nxSetJournalEngineClass(const TnxJournalEngineClass* cls) noexcept { gJournalClass = cls; }

void nxRegisterJournalEngines() {
  nxClassRegistry().Register(Tnx1xJournalEngine::StaticClassName, nxClassOf<Tnx1xJournalEngine>());
  nxClassRegistry().Register(Tnx1xCommitJournalEngine::StaticClassName,
                             nxClassOf<Tnx1xCommitJournalEngine>());
  nxClassRegistry().Register(Tnx1xRollbackJournalEngine::StaticClassName,
                             nxClassOf<Tnx1xRollbackJournalEngine>());
  const TnxJournalEngineClass* none = nullptr;
  gJournalClass.compare_exchange_strong(none, &nxClassOf<Tnx1xRollbackJournalEngine>());
}

void nxUnregisterJournalEngines() noexcept {
  for (const TnxJournalEngineClass* cls :
       {static_cast<const TnxJournalEngineClass*>(&nxClassOf<Tnx1xJournalEngine>()),
        static_cast<const TnxJournalEngineClass*>(&nxClassOf<Tnx1xCommitJournalEngine>()),
        static_cast<const TnxJournalEngineClass*>(&nxClassOf<Tnx1xRollbackJournalEngine>())}) {
    const TnxJournalEngineClass* expected = cls;
    gJournalClass.compare_exchange_strong(expected, nullptr);
    nxClassRegistry().Unregister(*cls);
  }
}

}  // namespace nx
