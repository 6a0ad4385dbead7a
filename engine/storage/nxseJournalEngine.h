// Journal files of fail-safe commits and their recovery. A journaled commit
// writes the images of the blocks it changes into a journal file and makes
// it durable before any table file is touched, and deletes it (durably)
// only after the table files are written and flushed. Recovery, when a
// folder is opened, applies every complete journal left behind and drops
// incomplete ones.
//
// Journal file: a 12-byte header ("NXJH", complete flag 0 or -1, mode 0
// both images / 1 new images / 2 old images), then records of a 268-byte
// header ("NXJR", block number, size code, kind $FF old or 0 new, two zero
// bytes, the table file's name as a length byte and up to 255 characters)
// and the block image as stored in the table file.
//
// A journal whose records go out in one write carries its complete header
// in that same write (a durable one is then synced once): each record seals
// itself in the unused end of its name field (a mark, the journal's salt,
// the number of records and a checksum of the record and its image), so
// that recovery tells a journal torn by a power cut (the sync never
// returned, no table byte changed: it is dropped) from a whole one. The
// header and the first record's seal share the file's first sector.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nxllClasses.h"
#include "nxllMemoryManager.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrFileImplWin32.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseJournalEngineException, EnxServerException)
NX_DECLARE_ENGINE_EXCEPTION(Enx1xJournalEngineException, EnxBaseJournalEngineException)

inline constexpr uint8_t nxjmBothImages = 0;
inline constexpr uint8_t nxjmNewImages = 1;
inline constexpr uint8_t nxjmOldImages = 2;

class Tnx1xJournalEngine;

// The class object of a journal class: its constructor and its class
// operations.
class TnxJournalEngineClass : public TnxClass {
public:
  virtual std::unique_ptr<Tnx1xJournalEngine> Create(const std::string& fileName,
                                                     InxFileSystem& fs) const = 0;
  virtual uint8_t JournalMode() const = 0;
  // Applies or drops every journal of the folder (see the unit comment);
  // a journal that cannot be applied stays, and the first such failure is
  // raised once all were tried.
  void RecoverJournals(const std::string& aliasName, const std::string& folder,
                       InxFileSystem& fs = nxFileSystem()) const;
  // Applies and deletes the one journal (a failed commit's, kept while the
  // folder is in use); raises, and leaves it, when it cannot be applied
  // (one of its tables still open, say).
  void RecoverJournal(const std::string& path, InxFileSystem& fs = nxFileSystem()) const;

  template <class T>
  class Of final : public TnxClassImpl<T, TnxJournalEngineClass> {
  public:
    std::unique_ptr<Tnx1xJournalEngine> Create(const std::string& fileName,
                                               InxFileSystem& fs) const override {
      return std::make_unique<T>(fileName, fs);
    }
    uint8_t JournalMode() const override { return T::StaticJournalMode; }
  };
};

// The journal files of a folder's finished commits, kept open for its next
// commits: a file made and deleted per commit cost a writer a quarter of
// its time. A spare holds an incomplete header (recovery drops it) and
// keeps its name, so a journal's number need not be its commit's: the
// order of numbers matters only between journals that share blocks, and
// a commit retires its journal before its tables' commit lock goes, so
// that only a kept journal (never a spare) can meet a later one.
class TnxJournalFilePool {
public:
  explicit TnxJournalFilePool(InxFileSystem& fs) : FFileSystem(fs) {}
  ~TnxJournalFilePool() { Clear(); }
  TnxJournalFilePool(const TnxJournalFilePool&) = delete;
  TnxJournalFilePool& operator=(const TnxJournalFilePool&) = delete;

  struct TSpare {
    std::unique_ptr<TnxBaseWin32File> File;
    uint64_t Size = 0;         // bytes the file holds
    bool NameDurable = false;  // the folder was synced since it was made
  };
  // A spare, or one without a file when none is kept.
  TSpare Take();
  // Keeps the file (open, header incomplete) or, past the pool's room or
  // after Clear, closes and deletes it.
  void Give(TSpare spare) noexcept;
  // Deletes every spare; files given later are deleted at once.
  void Clear() noexcept;

  // Larger files go: a spare keeps its bytes on the disk.
  static constexpr uint64_t kMaxSpareBytes = uint64_t(1) << 20;
  static constexpr size_t kMaxSpares = 8;

private:
  void Delete(TSpare& spare) noexcept;

  InxFileSystem& FFileSystem;
  std::mutex FMutex;
  std::vector<TSpare> FSpares;  // under FMutex
  bool FCleared = false;        // under FMutex
};

class Tnx1xJournalEngine : public TnxBaseJournalEngine {
public:
  using TClass = TnxJournalEngineClass;
  using TnxSelf = Tnx1xJournalEngine;
  static constexpr std::string_view StaticClassName = "Tnx1xJournalEngine";
  static constexpr uint8_t StaticJournalMode = nxjmBothImages;

  Tnx1xJournalEngine(const std::string& fileName, InxFileSystem& fs = nxFileSystem());
  // Closes the journal file and deletes it (and syncs the folder), unless
  // it was kept.
  ~Tnx1xJournalEngine() override;

  virtual uint8_t JournalMode() const { return StaticJournalMode; }
  void BeginJournal(TnxBaseTransaction& transaction) override;
  void JournalBlock(TnxReadOnlyBlock& block) override;
  void EndJournal() override;
  // Up to one batch of records.
  bool CopyImages(size_t blocks, size_t bytes) override;
  void Finish() override;
  void Keep() override { FKept = true; }

  const std::string& FileName() const noexcept { return FFileName; }
  // Where the journal takes its file from (a spare, taken now: FileName
  // is then the spare's) and gives it back after Finish.
  void SetFilePool(std::shared_ptr<TnxJournalFilePool> pool);

protected:
  void WriteHeader(bool complete);
  void WriteRecord(TnxReadOnlyBlock& block, bool oldImage);

private:
  // Records are gathered up to this many bytes per write.
  static constexpr size_t kBatchBytes = size_t(1) << 20;

  void PutHeader(uint8_t* target, bool complete) const;
  // Seals every record of the batch (see the unit comment); false, and
  // nothing changed, when a record's name leaves no room for its seal.
  bool SealRecords();
  // A new file, made at the first write (unless a spare was taken), so
  // that a journal built under the buffer manager's padlock touches the
  // disk only in EndJournal.
  void OpenFile();
  void WriteBatch();
  void DeleteFile();

  std::string FFileName;
  InxFileSystem& FFileSystem;
  std::unique_ptr<TnxBaseWin32File> FFile;
  // Grows without zeroing: every byte a record adds is written at once, and
  // an encrypted block image is a whole page that a zeroing pass would
  // touch twice.
  template <class T>
  struct TUninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = TUninitializedAllocator<U>;
    };
    TUninitializedAllocator() = default;
    template <class U>
    TUninitializedAllocator(const TUninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
  };
  using TBatch = std::vector<uint8_t, TUninitializedAllocator<uint8_t>>;
  // The thread's batch room while no journal holds it: a journal is made
  // per commit.
  using TKeptBatch = TnxThreadKeptRoom<Tnx1xJournalEngine, TBatch>;
  // A block image that follows the batch's first At bytes in the journal,
  // written from where the buffer manager holds it (unless the journal
  // copies its images). It stays in place only because the commit holds
  // the buffer manager's padlock from before the journal starts until
  // EndJournal (every trim and version change takes it): a caller that
  // journals without it would write freed memory.
  struct TImageAt {
    size_t At;
    const uint8_t* Image;
    size_t Size;
  };
  // Bytes not written yet, from FBatchStart on in the journal: the batch's
  // bytes with the images between them (FImageBytes together).
  TBatch FBatch;
  std::vector<TImageAt> FImages;
  size_t FImageBytes = 0;
  std::vector<iovec> FParts;
  // Their rooms kept by the thread as the batch's is.
  using TKeptImages = TnxThreadKeptRoom<Tnx1xJournalEngine, std::vector<TImageAt>>;
  using TKeptParts = TnxThreadKeptRoom<Tnx1xJournalEngine, std::vector<iovec>>;
  static constexpr size_t kKeptListBytes = size_t(64) << 10;
  uint64_t FBatchStart = 0;
  bool FKept = false;
  bool FCopyImages = false;
  std::shared_ptr<TnxJournalFilePool> FPool;
  bool FFromPool = false;
  bool FNameDurable = false;
  // Bytes the file held before this journal (a spare's); what lies past
  // the journal's end is cut off before the header says complete.
  uint64_t FFormerSize = 0;
};

class Tnx1xCommitJournalEngine : public Tnx1xJournalEngine {
public:
  using TnxSelf = Tnx1xCommitJournalEngine;
  static constexpr std::string_view StaticClassName = "Tnx1xCommitJournalEngine";
  static constexpr uint8_t StaticJournalMode = nxjmNewImages;
  using Tnx1xJournalEngine::Tnx1xJournalEngine;
  uint8_t JournalMode() const override { return StaticJournalMode; }
};

class Tnx1xRollbackJournalEngine : public Tnx1xJournalEngine {
public:
  using TnxSelf = Tnx1xRollbackJournalEngine;
  static constexpr std::string_view StaticClassName = "Tnx1xRollbackJournalEngine";
  static constexpr uint8_t StaticJournalMode = nxjmOldImages;
  using Tnx1xJournalEngine::Tnx1xJournalEngine;
  uint8_t JournalMode() const override { return StaticJournalMode; }
};

// The journal class of the process (the rollback journal unless set
// otherwise); nil before the storage start-up.
const TnxJournalEngineClass* nxJournalEngineClass() noexcept;
void nxSetJournalEngineClass(const TnxJournalEngineClass* cls) noexcept;
// The storage start-up's part: the three classes in the class registry
// and the class variable when empty; undone at shutdown.
void nxRegisterJournalEngines();
void nxUnregisterJournalEngines() noexcept;

}  // namespace nx
