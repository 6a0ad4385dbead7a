// Tables made sound by the engine, closed, a few words of the file patched,
// then opened, scanned, read and changed through the server engine: every
// damage ends with a code within a bounded number of steps, a damaged
// chain never reads back as good data, and no commit grows the file past
// the blocks it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DamagedTableSupport.h"
#include "DiskTestSupport.h"
#include "UnitEnvironment.h"
#include "nxllStreams.h"
#include "nxseBlobEngineSimple.h"
#include "nxseHeaderAccess.h"
#include "nxseIndexEngineStaticKeyBstarTree.h"
#include "nxseIndicesEngineSimple.h"
#include "nxseRecordEngineStatic.h"
#include "nxsrServerEngine.h"
#include "nxsrTypes.h"

namespace nx::test {
namespace {

const auto* const kDamagedTablesEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

constexpr int kRows = 80;
constexpr uint32_t kMemoBytes = 20000;
constexpr int kMemoRow = 7;
constexpr uint32_t kBlock = 4096;
// Variable records keep their chain links at these offsets of a heap block.
constexpr uint32_t kHeapNext = 16, kHeapPrior = 20;

enum class TRecords { Fixed, Variable };

std::string MemoOf(int id) {
  std::string memo(id == kMemoRow ? kMemoBytes : 10, '\0');
  for (size_t i = 0; i < memo.size(); ++i) memo[i] = char('A' + (i * 7 + size_t(id)) % 26);
  return memo;
}

TnxAbstractCursor* OpenTable(TnxServerDatabase* database, TnxResult& code) {
  TnxAbstractCursor* cursor = nullptr;
  code = database->TableOpen(cursor, "T", "", nxomReadWrite, nxsmShared, 0, false);
  return code == 0 ? cursor : nullptr;
}

// The file as the engine leaves it, one 4 KB block a slot.
class TTableFile {
public:
  TTableFile(TnxPowerLossFileSystem& disk, std::string path) : FDisk(disk), FPath(std::move(path)) {
    Bytes = *disk.Contents(FPath);
  }
  uint32_t Blocks() const { return uint32_t(Bytes.size() / kBlock); }
  uint8_t* Block(uint32_t n) { return reinterpret_cast<uint8_t*>(Bytes.data()) + size_t(n) * kBlock; }
  bool Signed(uint32_t n, const char* signature) {
    return std::memcmp(Block(n), signature, 4) == 0;
  }
  uint32_t U32(uint32_t block, uint32_t offset) { return nxGetU32(Block(block) + offset); }
  void Put(uint32_t block, uint32_t offset, uint32_t value) { nxPutU32(Block(block) + offset, value); }
  // The blocks of one chain in order: those with the signature (and the
  // filter), from the one whose prior link is the chain's end.
  std::vector<uint32_t> Chain(const char* signature, uint32_t nextAt, uint32_t priorAt,
                              uint32_t end, const std::function<bool(uint32_t)>& filter = {}) {
    std::map<uint32_t, uint32_t> next;
    uint32_t first = 0;
    for (uint32_t n = 1; n < Blocks(); ++n) {
      if (!Signed(n, signature) || U32(n, 4) != n || (filter && !filter(n))) continue;
      next[n] = U32(n, nextAt);
      if (U32(n, priorAt) == end) first = n;
    }
    std::vector<uint32_t> chain;
    for (uint32_t n = first; n != end && next.count(n) && chain.size() <= next.size();
         n = next[n])
      chain.push_back(n);
    return chain;
  }
  void Save() {
    const int fd = FDisk.Open(FPath, O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(FDisk.PWrite(fd, Bytes.data(), Bytes.size(), 0), int64_t(Bytes.size()));
    ASSERT_EQ(FDisk.FDataSync(fd), 0);
    ASSERT_EQ(FDisk.Close(fd), 0);
  }
  std::string Bytes;

private:
  TnxPowerLossFileSystem& FDisk;
  std::string FPath;
};

// Links a in both ways to b (a's next is b, b's prior is a).
void Link(TTableFile& file, uint32_t a, uint32_t b, uint32_t nextAt, uint32_t priorAt) {
  file.Put(a, nextAt, b);
  file.Put(b, priorAt, a);
}

// Damage in a chain: the first two blocks linked to each other, or the
// chosen end block linked to itself, both ways.
void LoopChain(TTableFile& file, const std::vector<uint32_t>& chain, uint32_t nextAt,
               uint32_t priorAt, bool selfAtLast, bool two) {
  ASSERT_GE(chain.size(), 3u);
  if (two) {
    Link(file, chain[1], chain[0], nextAt, priorAt);
    return;
  }
  const uint32_t b = selfAtLast ? chain.back() : chain.front();
  Link(file, b, b, nextAt, priorAt);
}

std::vector<uint32_t> LeafChain(TTableFile& file) {
  // The ByName leaves: the index whose chain is longest.
  std::vector<uint32_t> best;
  for (uint8_t index = 0; index < 4; ++index) {
    auto chain = file.Chain("NXIH", nxbtNext, nxbtPrev, uint32_t(-1), [&](uint32_t n) {
      return file.Block(n)[nxihKind] == nxihKindLeaf && file.Block(n)[nxbtIndexByte] == index;
    });
    if (chain.size() > best.size()) best = chain;
  }
  return best;
}

std::vector<uint32_t> BlobChain(TTableFile& file) {
  for (uint32_t n = 1; n < file.Blocks(); ++n)
    if (file.Signed(n, "NXBH") && file.U32(n, nxbbLength) == kMemoBytes) {
      std::vector<uint32_t> chain{n};
      for (uint32_t b = file.U32(n, nxbbNext); b != uint32_t(-1) && chain.size() < 16;
           b = file.U32(b, nxbbNext))
        chain.push_back(b);
      return chain;
    }
  return {};
}

struct TPathResult {
  TnxResult Code;
  int Rows;
};

// What a scan through the path gives: the rows before its end and the code
// that ends it. More steps than rows fail the test at once.
TPathResult Scan(TnxAbstractCursor* cursor, const char* index, bool forward) {
  TPathResult result{-1, 0};
  if (cursor->SwitchToIndex(index ? std::optional<std::string_view>(index) : std::nullopt,
                            -1, false) != 0)
    return result;
  std::vector<uint8_t> r(size_t(cursor->GetTableDescriptor()->FieldsDescriptor().GetRecordLength()));
  result.Code = forward ? cursor->SetToBegin() : cursor->SetToEnd();
  if (result.Code != 0) return result;
  for (;;) {
    result.Code = forward ? cursor->RecordGetNext(nxltNoLock, r.data())
                          : cursor->RecordGetPrior(nxltNoLock, r.data());
    if (result.Code != 0) break;
    if (++result.Rows > kRows) {
      ADD_FAILURE() << "the scan goes on past the table's rows";
      break;
    }
  }
  if (result.Code == (forward ? DBIERR_EOF : DBIERR_BOF)) result.Code = 0;
  return result;
}

// The memo of the row with the big memo, read whole: its code, and whether
// the bytes read are the ones written.
std::pair<TnxResult, bool> ReadMemo(TnxAbstractCursor* cursor) {
  if (cursor->SwitchToIndex("ById", 0, false) != 0) return {-1, false};
  auto key = DamageRow(cursor, kMemoRow);
  if (const TnxResult code = cursor->SetToKey(0, 1, 0, false, key.data())) return {code, false};
  std::vector<uint8_t> r(key.size());
  if (const TnxResult code = cursor->RecordGetNext(nxltNoLock, r.data())) return {code, false};
  TnxBlobNr nr = 0;
  bool isNull = false;
  cursor->GetTableDescriptor()->FieldsDescriptor().ReadFieldData(2, r.data(), &nr, isNull);
  TnxMemoryStream stream;
  const TnxResult code = cursor->BlobRead(2, nr, 0, kMemoBytes, stream, false);
  std::string read(size_t(stream.Size()), '\0');
  stream.SetPosition(0);
  if (!read.empty()) stream.ReadBuffer(read.data(), uint32_t(read.size()));
  return {code, read == MemoOf(kMemoRow)};
}

struct TDamageWorld {
  TDamageWorld() : Fs(Disk) { MakeFolders(Disk, Temp.Path); }
  std::string TablePath() const { return Temp.Path + "/T.nx1"; }

  // The sound table, made and closed.
  void Make(TRecords records) {
    TCrashRun run(Fs, Temp.Path);
    ASSERT_NE(run.Database, nullptr);
    auto d = DamageDictionary(records == TRecords::Variable);
    ASSERT_EQ(run.Database->TableCreate(false, "T", "", *d, 0, false), 0);
    TnxResult code = 0;
    TnxAbstractCursor* cursor = OpenTable(run.Database, code);
    ASSERT_NE(cursor, nullptr) << code;
    for (int id = 1; id <= kRows; ++id) {
      auto r = DamageRow(cursor, id);
      TnxBlobNr nr = 0;
      const std::string memo = MemoOf(id);
      ASSERT_EQ(cursor->BlobCreate(2, nr), 0);
      ASSERT_EQ(cursor->BlobWrite(2, nr, 0, uint32_t(memo.size()), memo.data()), 0);
      cursor->GetTableDescriptor()->FieldsDescriptor().WriteFieldData(2, r.data(), &nr);
      ASSERT_EQ(cursor->RecordInsert(nxltNoLock, r.data()), 0);
    }
    nxFreeServerObject(cursor);
  }

  nxtest::TTempFolder Temp;
  TnxPowerLossFileSystem Disk;
  TnxFaultFileSystem Fs;
};

struct TCase {
  const char* Name;
  TRecords Records;
  std::function<void(TTableFile&)> Damage;
  // The codes of the scans without index, by ById and by ByName (forward
  // and backward alike), and of the memo read; 0: all rows, good bytes.
  TnxResult Physical, ById, ByName, Memo;
};

// Every damaged chain as a table: scans through it end with the layer's
// damage code and return no row twice; the other paths read every row.
TEST(DamagedTables, LoopedChainsEndWithTheirCode) {
  auto leaves = [](bool selfAtLast, bool two) {
    return [=](TTableFile& f) { LoopChain(f, LeafChain(f), nxbtNext, nxbtPrev, selfAtLast, two); };
  };
  auto fixed = [](bool two) {
    return [=](TTableFile& f) {
      LoopChain(f, f.Chain("NXDH", nxdbNext, nxdbPrior, 0), nxdbNext, nxdbPrior, false, two);
    };
  };
  auto heap = [](bool selfAtLast, bool two) {
    return [=](TTableFile& f) {
      LoopChain(f, f.Chain("NXHD", kHeapNext, kHeapPrior, 0), kHeapNext, kHeapPrior, selfAtLast,
                two);
    };
  };
  auto blob = [](bool selfAtLast) {
    return [=](TTableFile& f) {
      const auto chain = BlobChain(f);
      ASSERT_GE(chain.size(), 3u);
      const uint32_t b = selfAtLast ? chain[chain.size() - 2] : chain.front();
      f.Put(b, nxbbNext, b);
    };
  };
  // A block that names itself as its neighbour is not a data block at all
  // (15413), whichever path reads it.
  // The memo made a link to itself, through its own table.
  auto selfLink = [](TTableFile& f) {
    const auto chain = BlobChain(f);
    ASSERT_FALSE(chain.empty());
    uint8_t* first = f.Block(chain.front());
    first[nxbbKind] = nxbkLink;
    f.Put(chain.front(), nxbbLength, 1 + 12);
    f.Put(chain.front(), nxbbData, 1);
    first[nxbbData + 4] = 'T';
    nxPutU64(first + nxbbData + 5, chain.front());
  };
  const TnxResult index = DBIERR_INDEXCORRUPT, file = DBIERR_FILECORRUPT,
                  notData = nxeNotADataBlock, blobError = DBIERR_BLOBERROR;
  const TCase cases[] = {
      {"first leaf linked to itself", TRecords::Fixed, leaves(false, false), 0, 0, index, 0},
      {"last leaf linked to itself", TRecords::Fixed, leaves(true, false), 0, 0, index, 0},
      {"two leaves linked to each other", TRecords::Fixed, leaves(false, true), 0, 0, index, 0},
      {"fixed-record block linked to itself", TRecords::Fixed, fixed(false), notData, notData,
       notData, notData},
      {"two fixed-record blocks linked to each other", TRecords::Fixed, fixed(true), file, 0, 0,
       0},
      {"heap block linked to itself", TRecords::Variable, heap(true, false), file, 0, 0, 0},
      {"two heap blocks linked to each other", TRecords::Variable, heap(false, true), file, 0, 0,
       0},
      {"first BLOB block linked to itself", TRecords::Variable, blob(false), 0, 0, 0, blobError},
      {"inner BLOB block linked to itself", TRecords::Variable, blob(true), 0, 0, 0, blobError},
      {"BLOB that links to itself", TRecords::Variable, selfLink, 0, 0, 0, blobError},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDamageWorld world;
    world.Make(c.Records);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    {
      TTableFile file(world.Disk, world.TablePath());
      c.Damage(file);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      file.Save();
    }
    const size_t sizeBefore = world.Disk.Contents(world.TablePath())->size();
    world.Disk.SetSpaceLeft(int64_t(64) * kBlock);
    TCrashRun run(world.Fs, world.Temp.Path);
    ASSERT_NE(run.Database, nullptr);
    TnxResult code = 0;
    TnxAbstractCursor* cursor = OpenTable(run.Database, code);
    ASSERT_NE(cursor, nullptr) << code;
    const std::pair<const char*, TnxResult> paths[] = {
        {nullptr, c.Physical}, {"ById", c.ById}, {"ByName", c.ByName}};
    for (const auto& [path, expected] : paths)
      for (const bool forward : {true, false}) {
        SCOPED_TRACE(std::string(path ? path : "no index") + (forward ? " forward" : " backward"));
        const TPathResult result = Scan(cursor, path, forward);
        EXPECT_EQ(result.Code, expected);
        if (expected == 0) {
          EXPECT_EQ(result.Rows, kRows);
        }
      }
    const auto [memoCode, memoSound] = ReadMemo(cursor);
    EXPECT_EQ(memoCode, c.Memo);
    if (memoCode == 0) {
      EXPECT_TRUE(memoSound);
    }
    // A change and its commit answer, and grow the file by a few blocks
    // at most.
    ASSERT_EQ(run.Database->TransactionStart(true, false), 0);
    auto r = DamageRow(cursor, kRows + 1);
    const TnxResult inserted = cursor->RecordInsert(nxltNoLock, r.data());
    const TnxResult committed =
        inserted == 0 ? run.Database->TransactionCommit() : run.Database->TransactionRollback();
    (void)committed;
    nxFreeServerObject(cursor);
    EXPECT_LE(world.Disk.Contents(world.TablePath())->size(), sizeBefore + 8 * kBlock);
  }
}

// Block 0's count of blocks in use claims more than the file holds: the
// table is still read as it is (so that a cut-off file can be recovered),
// every path ends, and the commit of a change answers the header's damage
// code without growing the file (the volume would refuse it past a few
// blocks anyway).
TEST(DamagedTables, BlockCountPastTheFileIsReadButNeverGrown) {
  const uint32_t counts[] = {65560, 1u << 24, 1u << 28, 0xFFFFFFFFu};
  for (const TRecords records : {TRecords::Fixed, TRecords::Variable})
    for (const uint32_t count : counts) {
      SCOPED_TRACE("next new block " + std::to_string(count));
      TDamageWorld world;
      world.Make(records);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      size_t sizeBefore = 0;
      {
        TTableFile file(world.Disk, world.TablePath());
        sizeBefore = file.Bytes.size();
        file.Put(0, nxhoNextNewBlock, count);
        file.Save();
      }
      world.Disk.SetSpaceLeft(int64_t(16) * kBlock);
      TCrashRun run(world.Fs, world.Temp.Path);
      ASSERT_NE(run.Database, nullptr);
      TnxResult code = 0;
      TnxAbstractCursor* cursor = OpenTable(run.Database, code);
      ASSERT_NE(cursor, nullptr) << code;
      for (const char* path : {static_cast<const char*>(nullptr), "ById", "ByName"})
        for (const bool forward : {true, false}) {
          const TPathResult result = Scan(cursor, path, forward);
          EXPECT_EQ(result.Code, 0);
          EXPECT_EQ(result.Rows, kRows);
        }
      ASSERT_EQ(run.Database->TransactionStart(true, false), 0);
      auto r = DamageRow(cursor, kRows + 1);
      TnxResult committed = cursor->RecordInsert(nxltNoLock, r.data());
      if (committed == 0) committed = run.Database->TransactionCommit();
      if (committed != 0) run.Database->TransactionRollback();
      EXPECT_EQ(committed, DBIERR_CANNOTOPENFILE);
      nxFreeServerObject(cursor);
      EXPECT_EQ(world.Disk.Contents(world.TablePath())->size(), sizeBefore);
    }
}

}  // namespace
}  // namespace nx::test
