// libFuzzer target for the journal files that recovery reads when a folder
// opens. A folder on a disk double in memory holds two table files (4 KB
// and 8 KB blocks) and one sound, complete journal with old and new images
// of both. The input's first byte picks the journal class recovering
// (bits 0-1) and, with bit 2, that the rest of the input is the whole
// journal file; else each 3-byte record of the rest names a place in the
// sound journal (16 bits) and the byte to put there. The volume takes only
// a few more blocks. Only engine codes may come out; a journal that is
// refused stays and, unless a write failed, leaves every table byte as it
// was; one that is applied or dropped is gone.
#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nxseJournalEngine.h"
#include "nxsrFileSystemDoubles.h"

namespace {

using namespace nx;

const std::string kFolder = "/db";
const std::string kJournal = "/db/7.n$2";
constexpr int64_t kRoom = 4 * 8192;

struct TTable {
  const char* Name;
  uint8_t SizeCode;
  uint32_t Blocks;
};
constexpr TTable kTables[] = {{"t.nx1", 0, 6}, {"U.NX1", 1, 4}};

void Put32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }

std::string TableBytes(const TTable& t) {
  const size_t size = size_t(4096) << t.SizeCode;
  std::string bytes(size * t.Blocks, '\0');
  for (uint32_t n = 0; n < t.Blocks; ++n) Put32(bytes, n * size + 100, 1000 + n);
  return bytes;
}

// Records as a commit writes them: the stored name (a full path, as the
// engine keeps it), the block, its size code, old or new image.
std::string SoundJournal() {
  std::string j(12, '\0');
  std::memcpy(&j[0], "NXJH", 4);
  Put32(j, 4, 0xFFFFFFFFu);
  Put32(j, 8, 0);
  struct TRec {
    const TTable& Table;
    uint32_t Block;
    uint8_t Kind;
  } const records[] = {{kTables[0], 1, 0xFF}, {kTables[0], 1, 0},    {kTables[1], 2, 0xFF},
                       {kTables[1], 2, 0},    {kTables[0], 6, 0},    {kTables[0], 3, 0xFF}};
  for (const TRec& r : records) {
    const size_t size = size_t(4096) << r.Table.SizeCode;
    std::string rec(268 + size, '\0');
    std::memcpy(&rec[0], "NXJR", 4);
    Put32(rec, 4, r.Block);
    rec[8] = char(r.Table.SizeCode);
    rec[9] = char(r.Kind);
    const std::string name = kFolder + "/" + r.Table.Name;
    rec[12] = char(name.size());
    std::memcpy(&rec[13], name.data(), name.size());
    Put32(rec, 268 + 100, r.Kind == 0 ? 7000 + r.Block : 3000 + r.Block);
    j += rec;
  }
  return j;
}

void Write(TnxPowerLossFileSystem& disk, const std::string& path, const std::string& bytes) {
  const int fd = disk.Open(path, O_RDWR | O_CREAT, 0644);
  disk.PWrite(fd, bytes.data(), bytes.size(), 0);
  disk.FDataSync(fd);
  disk.Close(fd);
}

const TnxJournalEngineClass& ClassOf(uint8_t pick) {
  switch (pick % 3) {
    case 0: return nxClassOf<Tnx1xRollbackJournalEngine>();
    case 1: return nxClassOf<Tnx1xCommitJournalEngine>();
    default: return nxClassOf<Tnx1xJournalEngine>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string sound = SoundJournal();
  if (size < 1) return 0;
  std::string journal;
  if (data[0] & 4) {
    journal.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    journal = sound;
    for (size_t i = 1; i + 3 <= size; i += 3)
      journal[(data[i] | data[i + 1] << 8) % journal.size()] = char(data[i + 2]);
  }
  TnxPowerLossFileSystem disk;
  disk.MakeFolder("/");
  disk.MakeFolder(kFolder + "/");
  std::vector<std::string> before;
  for (const TTable& t : kTables) {
    before.push_back(TableBytes(t));
    Write(disk, kFolder + "/" + t.Name, before.back());
  }
  Write(disk, kJournal, journal);
  disk.SetSpaceLeft(kRoom);

  TnxErrorCode code = 0;
  try {
    ClassOf(data[0]).RecoverJournals("alias", kFolder, disk);
  } catch (const EnxBaseException& e) {
    code = e.ErrorCode();
    if (code == 0) __builtin_trap();
  }
  // Shorter than a header counts as a journal whose header never reached
  // the disk.
  const bool ours = journal.size() < 12 || journal.compare(0, 4, "NXJH") == 0;
  // Applied or dropped: gone; refused, or not a journal at all: kept.
  if (disk.Contents(kJournal).has_value() != (code != 0 || !ours)) __builtin_trap();
  for (size_t i = 0; i < std::size(kTables); ++i) {
    const auto after = disk.Contents(kFolder + "/" + kTables[i].Name);
    if (!after || after->size() > before[i].size() + kRoom) __builtin_trap();
    // Every record is checked before the first write: only a write that
    // failed (past the volume's room) may leave a refused journal's
    // images half applied, and applying it again mends that.
    if (code != 0 && code != DBIERR_WRITEERR && *after != before[i]) __builtin_trap();
  }
  return 0;
}
