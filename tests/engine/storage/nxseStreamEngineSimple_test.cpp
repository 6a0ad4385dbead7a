/*
 * Checks how named byte streams are kept in a table file as chains of 4 KB blocks, found through a
 * header section that points at the dictionary chain and at a map of user stream names. The
 * fixture creates table S; its helpers write and delete in their own transactions, read streams
 * back and look at header fields, map and raw blocks. Tests compare exact bytes, reopen the table,
 * or patch the closed file and expect an error code. The last two pair the stream with a counter
 * changed in the same transaction, so snapshots and crashes show whether both moved together.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include "engine/storage/SubEngineTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxseJournalEngine.h"

namespace nx {
namespace {

using namespace nxtest;

constexpr uint32_t kPerBlock = 4092 - 32;  // data bytes of a 4 KB "NX!2" block

// The pattern repeats after 256 bytes, but a block's 4060 bytes are no multiple of that: the
// second block starts at seed + 4 (4060 * 7 = 28420, remainder 4). Swapped or repeated blocks
// therefore don't compare equal.
std::string Bytes(size_t count, char seed) {
  std::string s(count, '\0');
  for (size_t i = 0; i < count; ++i) s[i] = char(seed + i * 7);
  return s;
}

class StreamEngineTest : public ::testing::Test, public TTableHarness {
protected:
  StreamEngineTest() {
    Dictionary = NewServerDictionary();
    CreateTable("S", *Dictionary);
  }

  // Commits in a transaction of its own, so a later read without a transaction sees the bytes.
  void Write(const std::string& name, const std::string& bytes) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    EXPECT_EQ(Stream->WriteStream(&t, name, stream), 0);
    t.Commit();
  }
  // The stream's bytes, or "<code>" when reading fails.
  std::string Read(const std::string& name, TnxBaseTransaction* t = nullptr) {
    TMemoryStream stream;
    TnxErrorCode code = 0;
    // A failure can arrive as an exception or as a returned code. Both become the bare number as
    // text, FailureOf's message being cut at its first space.
    const std::string failure = FailureOf([&] { code = Stream->ReadStream(t, name, stream); });
    if (failure != "no error") return failure.substr(0, failure.find(' '));
    if (code != 0) return std::to_string(code);
    EXPECT_EQ(stream.Position(), 0);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  }
  TnxErrorCode Delete(const std::string& name) {
    TServerLikeTransaction t(*Manager, false, nullptr);
    const TnxErrorCode code = Stream->DeleteStream(&t, name);
    t.Commit();
    return code;
  }
  std::vector<std::string> Names() {
    TStringList list;
    EXPECT_EQ(Stream->GetStreamNames(nullptr, list), 0);
    std::vector<std::string> names;
    for (int32_t i = 0; i < list.Count(); ++i) names.push_back(list[i]);
    return names;
  }
  // Field 0 is the dictionary's first block and field 4 the map's; 0 means there is no such chain.
  // The cast throws std::bad_cast if the table uses another stream engine.
  uint32_t SectionField(uint32_t at) {
    auto header = Access->OpenHeader(nullptr, false);
    const auto& engine = dynamic_cast<TnxSimpleStreamEngine&>(*Stream);
    return Get32(header->HeaderImage() + engine.SectionOffset() + at);
  }
  // Block n as the cache sees it now.
  std::string Block(uint32_t n) {
    TnxBlockGuard g;
    // The bytes are copied into the result while g still exists, so the string outlives the guard.
    g.Image = Access->GetBlock(nullptr, n, g.Record, false, 0);
    return std::string(reinterpret_cast<const char*>(g.Image), 4096);
  }
  // Walks the map: a 4-byte count, then for each name a length byte, the name and its 4-byte first
  // block. The comparison is exact, unlike the engine's own lookup, so names must be spelled as
  // stored; an unknown one gives 0. Call it only while a map exists, because field 4 goes to
  // ReadChain unchecked.
  uint32_t MapEntryFirst(const std::string& name) {
    const std::string map = ReadChainOf(SectionField(4));
    uint32_t count = Get32(reinterpret_cast<const uint8_t*>(map.data()));
    size_t p = 4;
    for (uint32_t i = 0; i < count; ++i) {
      const size_t n = uint8_t(map[p]);
      if (map.substr(p + 1, n) == name)
        return Get32(reinterpret_cast<const uint8_t*>(map.data()) + p + 1 + n);
      p += 1 + n + 4;
    }
    return 0;
  }
  std::string ReadChainOf(uint32_t first) {
    TMemoryStream stream;
    Stream->ReadChain(nullptr, first, stream);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  }
  // The chain's block numbers, following the next fields.
  std::vector<uint32_t> ChainOf(uint32_t first) {
    std::vector<uint32_t> chain;
    // The end mark 0xFFFFFFFF reads as -1. The limit of 100 blocks ends the walk on a looped
    // chain.
    for (int32_t n = int32_t(first); n != -1 && chain.size() < 100;) {
      chain.push_back(uint32_t(n));
      n = int32_t(Get32(reinterpret_cast<const uint8_t*>(Block(uint32_t(n)).data()) + 16));
    }
    return chain;
  }
  void Reopen() { Dictionary = OpenTable("S"); }
  // Leaves the table closed, so callers fetch block numbers beforehand and call Reopen afterwards.
  // Widening the block number first keeps the product from wrapping at 4 GB.
  void PatchU32(uint32_t block, uint32_t offset, uint32_t value) {
    Close();
    PatchDisk("S", uint64_t(block) * 4096 + offset, &value, 4);
  }

  std::unique_ptr<TnxServerDataDict> Dictionary;
};

// ------------------------------------------------------------ golden bytes

TEST_F(StreamEngineTest, ANewHeaderSectionPointsAtTheDictionaryOnly) {
  EXPECT_NE(SectionField(0), 0u);
  EXPECT_EQ(SectionField(4), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"DICT"});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(File().HeaderSignature), 4), "NX!2");
}

TEST_F(StreamEngineTest, ATwoBlockDictionaryChainIsTheseBytes) {
  const std::string data = Bytes(kPerBlock + 10, 'a');
  Write("DICT", data);
  const uint32_t first = SectionField(0);
  const std::vector<uint32_t> chain = ChainOf(first);
  ASSERT_EQ(chain.size(), 2u);
  const uint32_t owner = Dictionary->StreamDescriptor()->ItemID();
  // A zero owner would match the zero fill below and prove nothing about offset 4092.
  ASSERT_NE(owner, 0u);
  Close();
  for (size_t i = 0; i < 2; ++i) {
    // The zero fill is checked too: the second block holds 10 bytes, and its other 4050 data bytes
    // must not show remains of the earlier dictionary.
    std::string expected(4096, '\0');
    auto* e = reinterpret_cast<uint8_t*>(expected.data());
    std::memcpy(e, "NXSH", 4);
    Put32(e + 4, chain[i]);
    // The first block links to the second, which ends the chain. The total length stands in the
    // first block alone, while both blocks repeat the chain's first block number at offset 28.
    Put32(e + 16, i == 0 ? chain[1] : 0xFFFFFFFF);
    std::memcpy(e + 20, "DICT", 4);
    Put32(e + 24, i == 0 ? uint32_t(data.size()) : 0);
    Put32(e + 28, first);
    const std::string part = data.substr(i * kPerBlock, kPerBlock);
    std::memcpy(e + 32, part.data(), part.size());
    Put32(e + 4092, owner);
    std::string disk = DiskBlock("S.nx1", chain[i]);
    ASSERT_EQ(disk.size(), 4096u);
    std::memset(disk.data() + 8, 0, 8);  // the transaction number
    EXPECT_EQ(disk, expected) << "block " << i;
  }
}

TEST_F(StreamEngineTest, AThreeNameMapIsTheseBytes) {
  // Written out of order to show that the map is kept sorted.
  Write("beta", "B");
  Write("Alpha", "AA");
  Write("gamma", "");
  const uint32_t alpha = MapEntryFirst("Alpha");
  const uint32_t beta = MapEntryFirst("beta");
  const uint32_t gamma = MapEntryFirst("gamma");
  std::string expected;
  auto add32 = [&](uint32_t v) { expected.append(reinterpret_cast<const char*>(&v), 4); };
  // Block numbers depend on allocation, so they come from the map itself; layout and order are
  // what is fixed. The size is 4 + (1+5+4) + (1+4+4) + (1+5+4) = 33 bytes, also expected at offset
  // 24 of the map's block.
  add32(3);
  for (const auto& [name, first] :
       std::vector<std::pair<std::string, uint32_t>>{{"Alpha", alpha}, {"beta", beta}, {"gamma", gamma}}) {
    expected += char(name.size());
    expected += name;
    add32(first);
  }
  const uint32_t mapFirst = SectionField(4);
  EXPECT_EQ(ReadChainOf(mapFirst), expected);
  const std::string block = Block(mapFirst);
  EXPECT_EQ(block.substr(20, 4), "SMAP");
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(block.data()) + 24), expected.size());
  EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "beta", "gamma", "DICT"}));
}

// ------------------------------------------------------------ edge cases

TEST_F(StreamEngineTest, EdgeCasesHoldAfterAReopen) {
  // An empty stream still owns one block. 4060 bytes fill one block with no empty one after it,
  // and 4061 need a second.
  Write("empty", "");
  Write("full", Bytes(kPerBlock, 'f'));
  Write("overfull", Bytes(kPerBlock + 1, 'o'));
  Write("kept", "first version");
  const uint32_t keptFirst = MapEntryFirst("kept");
  // The map keeps the first spelling, and the chain grows from one block to three (8123 bytes)
  // behind the same first block.
  Write("KEPT", Bytes(2 * kPerBlock + 3, 'k'));  // the same stream, rewritten in place
  Write("dict2", "not the dictionary");
  Reopen();

  struct TCase {
    const char* Name;
    std::string Expected;
    size_t Blocks;
  };
  const std::vector<TCase> cases = {
      {"empty", "", 1},
      {"full", Bytes(kPerBlock, 'f'), 1},
      {"overfull", Bytes(kPerBlock + 1, 'o'), 2},
      {"kept", Bytes(2 * kPerBlock + 3, 'k'), 3},
      {"Kept", Bytes(2 * kPerBlock + 3, 'k'), 3},
      {"dict2", "not the dictionary", 1},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(Read(c.Name), c.Expected) << c.Name;
    EXPECT_EQ(ChainOf(MapEntryFirst(c.Name == std::string("Kept") ? "kept" : c.Name)).size(),
              c.Blocks)
        << c.Name;
  }
  EXPECT_EQ(MapEntryFirst("kept"), keptFirst);
  EXPECT_EQ(Read("missing"), "8712");
  EXPECT_EQ(Delete("missing"), DBIERR_OBJNOTFOUND);
  EXPECT_EQ(Read("empty").size(), 0u);
}

// The spellings dict, Dict and DICT all mean the dictionary: the write replaces its bytes behind
// the same first block and creates no map. Deleting it clears field 0, and the table then no
// longer opens.
TEST_F(StreamEngineTest, LowerCaseDictIsTheDictionary) {
  const uint32_t first = SectionField(0);
  Write("dict", "replaced");
  EXPECT_EQ(SectionField(0), first);
  EXPECT_EQ(SectionField(4), 0u);
  EXPECT_EQ(Read("DICT"), "replaced");
  EXPECT_EQ(Names(), std::vector<std::string>{"DICT"});
  EXPECT_EQ(Delete("Dict"), 0);
  EXPECT_EQ(SectionField(0), 0u);
  EXPECT_EQ(Read("DICT"), "8712");
  EXPECT_EQ(Delete("DICT"), DBIERR_OBJNOTFOUND);
  // A table file without its dictionary names itself when opened.
  Close();
  EXPECT_EQ(FailureOf([&] { Reopen(); }), "9992 The data dictionary is missing (/db/S.nx1)");
}

TEST_F(StreamEngineTest, DeletingTheLastUserStreamFreesTheMap) {
  Write("one", "1");
  Write("two", Bytes(kPerBlock * 2, 't'));
  // Here "one" holds one block, "two" holds two and the map one. Later "three" takes three and a
  // new map one, so the count comes out the same only if those four blocks were given back.
  const uint32_t used = File().TransUsedBlockCount;
  EXPECT_EQ(Delete("ONE"), 0);
  EXPECT_NE(SectionField(4), 0u);
  EXPECT_EQ(Delete("two"), 0);
  EXPECT_EQ(SectionField(4), 0u);
  EXPECT_EQ(Names(), std::vector<std::string>{"DICT"});
  // Freed blocks are used again.
  Write("three", Bytes(kPerBlock * 3, 'h'));
  EXPECT_EQ(File().TransUsedBlockCount, used);
  Reopen();
  EXPECT_EQ(Read("three"), Bytes(kPerBlock * 3, 'h'));
}

TEST_F(StreamEngineTest, ALongNameIsRefusedBeforeAnythingIsWritten) {
  TServerLikeTransaction t(*Manager, false, nullptr);
  TMemoryStream stream;
  stream.WriteBuffer("x", 1);
  // The map stores a name's length in one byte, so 255 is the longest that fits.
  EXPECT_EQ(Stream->WriteStream(&t, std::string(255, 'n'), stream), 0);
  EXPECT_EQ(CodeOf([&] { Stream->WriteStream(&t, std::string(256, 'n'), stream); }), "9986");
  // The refused name leaves no error on the transaction, so the earlier write still commits.
  EXPECT_EQ(t.GetCommitError(), 0);
  t.Commit();
  EXPECT_EQ(Names(), (std::vector<std::string>{std::string(255, 'n'), "DICT"}));
}

TEST_F(StreamEngineTest, ARollbackTakesEverythingBack) {
  Write("kept", "old");
  {
    TServerLikeTransaction t(*Manager, false, nullptr);
    TMemoryStream stream;
    stream.WriteBuffer("new", 3);
    Stream->WriteStream(&t, "kept", stream);
    Stream->WriteStream(&t, "added", stream);
    // This makes the Reopen below a test as well: a table whose dictionary had stayed deleted
    // would not open.
    EXPECT_EQ(Stream->DeleteStream(&t, "DICT"), 0);
    EXPECT_EQ(Read("added", &t), "new");
    t.Rollback();
  }
  EXPECT_EQ(Read("kept"), "old");
  EXPECT_EQ(Read("added"), "8712");
  Reopen();
  EXPECT_EQ(Names(), (std::vector<std::string>{"kept", "DICT"}));
}

// ------------------------------------------------------------ damaged files

TEST_F(StreamEngineTest, DamagedChainsAreRefusedWithoutHanging) {
  // Three exactly full blocks (12180 bytes) decide the first case below: a read has its whole
  // length after the third block and ignores the link back, while a delete follows the links to
  // the end and meets the loop.
  Write("data", Bytes(kPerBlock * 3, 'd'));
  Write("other", "o");
  const std::vector<uint32_t> chain = ChainOf(MapEntryFirst("data"));
  ASSERT_EQ(chain.size(), 3u);
  const uint32_t mapFirst = SectionField(4);
  const uint32_t blocks = File().UsedBlockCount;

  struct TCase {
    const char* Name;
    uint32_t Block, Offset, Value;
    const char* Read;    // code reading "data"
    const char* Delete;  // code deleting "data"
  };
  // A wrong length stops a read, but a delete goes by the links and succeeds. In the map's block,
  // offset 32 is the count and offset 36 the first name's length byte, here made 255 in a map of
  // 23 bytes. The map is needed to find the chain, so damage there stops both calls.
  const std::vector<TCase> cases = {
      {"looped chain", chain[2], 16, chain[0], "no error", "15421"},
      {"chain looped early", chain[1], 16, chain[0], "15421", "15421"},
      {"length of 4 GB", chain[0], 24, 0xFFFFFFFF, "15421", "no error"},
      {"length past the file", chain[0], 24, kPerBlock * blocks, "15421", "no error"},
      {"next beyond the file", chain[1], 16, blocks + 5, "15409", "15409"},
      {"no signature", chain[1], 0, 0x12345678, "15421", "15421"},
      {"foreign tag", chain[1], 20, 0x50414D53 /* SMAP */, "15421", "15421"},
      {"other first block", chain[2], 28, chain[1], "15421", "15421"},
      {"map count 2^32 - 1", mapFirst, 32, 0xFFFFFFFF, "8962", "8962"},
      {"map name past its bytes", mapFirst, 36, 0x000000FF, "8962", "8962"},
  };
  std::string image = Disk.Contents("/db/S.nx1").value();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Close();
    // The whole file is put back first, so the damage of one case doesn't carry over into the
    // next.
    PatchDisk("S", 0, image.data(), image.size());
    PatchU32(c.Block, c.Offset, c.Value);
    Reopen();
    const std::string read = Read("data");
    // Error codes have at most five digits and the intact stream 12180 bytes, so the length tells
    // them apart.
    EXPECT_EQ(read.size() > 10 ? "no error" : read, std::string(c.Read));
    TServerLikeTransaction t(*Manager, false, nullptr);
    EXPECT_EQ(CodeOf([&] { Stream->DeleteStream(&t, "data"); }), c.Delete);
    // Refused before the first change: the transaction may still commit.
    if (std::string(c.Delete) != "no error") {
      EXPECT_EQ(t.GetCommitError(), 0);
    }
    t.Rollback();
  }
}

TEST_F(StreamEngineTest, AMapEntryOnTheDictionaryChainLeavesTheDictionaryAlone) {
  Write("user", "u");
  const uint32_t dict = SectionField(0);
  const std::string before = Read("DICT");
  const uint32_t mapFirst = SectionField(4);
  // The entry's first block: after the count, the length byte and "user".
  PatchU32(mapFirst, 32 + 4 + 1 + 4, dict);
  Reopen();
  // The dictionary's blocks carry the tag DICT, not that of a user stream. If the entry were
  // followed, the write would replace the dictionary and the delete would free it.
  EXPECT_EQ(Read("user"), "15421");
  TServerLikeTransaction t(*Manager, false, nullptr);
  TMemoryStream stream;
  stream.WriteBuffer("overwrite", 9);
  EXPECT_EQ(CodeOf([&] { Stream->WriteStream(&t, "user", stream); }), "15421");
  EXPECT_EQ(CodeOf([&] { Stream->DeleteStream(&t, "user"); }), "15421");
  EXPECT_EQ(t.GetCommitError(), 0);
  t.Commit();
  EXPECT_EQ(Read("DICT"), before);
}

TEST_F(StreamEngineTest, DuplicateNamesInTheMapAreDamage) {
  Write("aa", "1");
  Write("ab", "2");
  const uint32_t mapFirst = SectionField(4);
  // The second name's last byte becomes 'a': "aa" twice.
  Close();
  const uint8_t a = 'a';
  // Offset 45 in the block: 32 for its head, 4 for the count, 7 for the first entry, then the
  // second entry's length byte and first letter.
  PatchDisk("S", uint64_t(mapFirst) * 4096 + 32 + 4 + 1 + 2 + 4 + 1 + 1, &a, 1);
  Reopen();
  EXPECT_EQ(Read("aa"), "8962");
  EXPECT_EQ(CodeOf([&] { Names(); }), "8962");
}

TEST_F(StreamEngineTest, AnUnknownStreamEngineInTheHeaderIsRefused) {
  Close();
  // The header holds the name as a length byte and its letters. The hex escape ends before N,
  // which is no hex digit, and writing 5 bytes leaves out the literal's closing zero.
  const char name[] = "\x04Nope";
  PatchDisk("S", nxhoStreamEngineName, name, 5);
  EXPECT_EQ(FailureOf([&] { Reopen(); }), "15503 Unknown stream engine: \"Nope\"");
}

// ------------------------------------------------------------ threads

// Version v of the stream: its length and bytes both follow v.
std::string Version(uint32_t v) { return Bytes(kPerBlock / 2 * (v % 5 + 1) + v, char(v)); }

// Counter and stream change in one transaction, so within a snapshot the counter tells which
// version the stream must hold. Lengths vary from one block to three: version 1 has 4061 bytes,
// version 4 has 10154 and version 5 has 2035, so the chain grows and shrinks under the readers.
TEST_F(StreamEngineTest, SnapshotReadersSeeTheVersionTheyStartedWith) {
  Close();
  auto d = NewServerDictionary();
  d->CreateAutoIncDescriptor();
  CreateTable("V", *d);
  auto commitVersion = [&] {
    TServerLikeTransaction t(*Manager, false, nullptr);
    const uint32_t v = AutoInc->NextValue(&t);
    TMemoryStream stream;
    const std::string data = Version(v);
    stream.WriteBuffer(data.data(), int64_t(data.size()));
    Stream->WriteStream(&t, "data", stream);
    t.Commit();
  };
  // Committed before the readers start, so their first snapshot finds "data". It is also the + 1
  // in the last check.
  commitVersion();
  const char* longRun = std::getenv("NX_LONG");
  const int versions = longRun ? 400 : 40;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        TServerLikeTransaction snapshot(*Manager, true, nullptr);
        const uint32_t v = AutoInc->GetLastValue(&snapshot);
        // Gives the writer a chance to commit between the snapshot's two reads.
        std::this_thread::yield();
        TMemoryStream stream;
        if (Stream->ReadStream(&snapshot, "data", stream) != 0 ||
            std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size())) !=
                Version(v))
          ++mismatches;
        ++reads;
      }
    });
  for (int i = 0; i < versions; ++i) commitVersion();
  // Every reader gets at least one read in after the last commit.
  const int seen = reads.load();
  while (reads.load() < seen + 3) std::this_thread::yield();
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(AutoInc->GetLastValue(nullptr), uint32_t(versions + 1));
}

// ------------------------------------------------------------ crashes

// A stream of three blocks and a counter value.
void StreamCrashWorkload(TTableHarness& h, TnxBaseTransaction& t) {
  TMemoryStream stream;
  const std::string data = Bytes(kPerBlock * 3, 'c');
  stream.WriteBuffer(data.data(), int64_t(data.size()));
  h.Stream->WriteStream(&t, "data", stream);
  h.AutoInc->NextValue(&t);
}

TEST(SubEngineCrash, AStreamAndACounterInOneJournaledTransactionAreAllOrNone) {
  int all = 0, none = 0;
  ForEveryCrashPoint(StreamCrashWorkload, [&](TTableHarness& h, bool committed) {
    TMemoryStream stream;
    const TnxErrorCode found = h.Stream->ReadStream(nullptr, "data", stream);
    const uint32_t last = h.AutoInc->GetLastValue(nullptr);
    if (found == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size())),
                Bytes(kPerBlock * 3, 'c'));
      EXPECT_EQ(last, 1u);
      ++all;
    } else {
      ++none;
      // A stream found while committed is false is accepted, as long as the counter agrees. A
      // stream missing while committed is true would be lost work.
      EXPECT_FALSE(committed);
      EXPECT_EQ(found, DBIERR_OBJNOTFOUND);
      EXPECT_EQ(last, 0u);
    }
  });
  // A crash before the commit's end loses it all, one after keeps it all.
  EXPECT_GT(all, 0);
  // Both tallies must be above zero, or the crash points covered one side of the commit only.
  EXPECT_GT(none, 0);
}

}  // namespace
}  // namespace nx
