/*
 * Tests the merge sort engine against keys whose order is known, first over runs kept in memory
 * and then over the store that writes runs to a temporary file. A test builds a dictionary and an
 * engine on a store, puts records, then reads them back singly, by group or through a callback.
 * The first read ends the putting. How many runs the store was asked for tells whether the engine
 * stayed in memory, spilled or merged in between. Faults and a manual clock drive the error paths,
 * and the last test covers the slot that holds the engine class.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "SubEngineTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxsdKeyEngineComp.h"
#include "nxseSortEngineMerge.h"
#include "nxseTempStorageChunked.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrThreadContext.h"
#include "platform/TempFolder.h"

namespace nx {
namespace {

using nxtest::CodeOf;

// A plain dictionary: the sort needs fields and a key, no table file.
std::unique_ptr<TnxDataDictionary> NewSortDictionary() {
  auto d = TnxDataDictionary::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  return d;
}

// Runs kept in memory; counts what the engine asks for and fails chosen
// calls.
class TMemoryRunStore : public TnxBaseSortRunStore {
public:
  // Created counts from 1 while run numbers start at 0, so the first run is announced to OnCreate
  // as 1 and returned as 0. The hook runs before the run is added, which lets a test act just as
  // the engine begins a new output.
  int32_t CreateRun() override {
    ++Created;
    if (OnCreate) OnCreate(Created);
    Runs.push_back({});
    Open.push_back(true);
    Positions.push_back(0);
    ++Live;
    return int32_t(Runs.size() - 1);
  }
  TnxResult Append(int32_t run, const void* record, uint32_t length) override {
    // The count goes over all runs together. A failing append returns before it stores anything,
    // so the run keeps the records it had.
    if (++Appends == FailAppendAt) return 9999;
    const auto* p = static_cast<const uint8_t*>(record);
    Runs[size_t(run)].emplace_back(p, p + length);
    return 0;
  }
  TnxResult Rewind(int32_t run) override {
    Positions[size_t(run)] = 0;
    return 0;
  }
  TnxResult Next(int32_t run, void* record, uint32_t length) override {
    // Reads that end in DBIERR_EOF are counted too, so FailNextAt is a number of calls, not of
    // records.
    if (++Reads == FailNextAt) return 9998;
    auto& records = Runs[size_t(run)];
    size_t& at = Positions[size_t(run)];
    if (at == records.size()) return DBIERR_EOF;
    // Copies the length asked for, not the length stored: the caller must ask for no more than was
    // appended.
    std::copy_n(records[at++].begin(), length, static_cast<uint8_t*>(record));
    return 0;
  }
  void FreeRun(int32_t run) noexcept override {
    // Only the first free of a run lowers Live, so a second one cannot hide another run that was
    // left open.
    if (Open[size_t(run)]) --Live;
    Open[size_t(run)] = false;
    // The emptied run keeps its place in the vectors, because the numbers of the later runs are
    // indexes into them.
    Runs[size_t(run)].clear();
  }

  // Indexed by run, then record, then byte. Open and Positions have one entry for each run under
  // the same index.
  std::vector<std::vector<std::vector<uint8_t>>> Runs;
  std::vector<bool> Open;
  std::vector<size_t> Positions;
  int32_t Created = 0;
  // Runs created and not yet freed; tests expect 0 once everything is read or a spill has failed.
  int32_t Live = 0;
  // The counters are raised before they are compared, so they start at 1 and a fail position of 0
  // matches no call.
  int64_t Appends = 0, FailAppendAt = 0;
  int64_t Reads = 0, FailNextAt = 0;
  std::function<void(int32_t)> OnCreate;
};

// Id (the order of putting), K (the sort key) and a pad of the given
// length that sets the record length.
class TSortTest : public ::testing::Test {
protected:
  void SetUp() override {
    nxRegisterDictionary();
    // Sets the timeout anew for each test, so that one started by an earlier test does not reach
    // into this one.
    nxStartOperationTimeout(0, true);
  }
  void TearDown() override {
    // The engine was built from the dictionary and one of its indices, so it goes before them.
    Engine.reset();
    Dictionary.reset();
    nxUnregisterDictionary();
  }

  // Builds the dictionary with K as field 1 and its only index on K, then the engine over the
  // store. Call it with Engine empty: the old dictionary is replaced before the old engine is. The
  // store has to outlive the engine, which keeps calling it.
  void Make(uint16_t padUnits, TnxBaseSortRunStore& store) {
    Dictionary = NewSortDictionary();
    Dictionary->FieldsDescriptor().AddField("K", "", nxtInt32, 0, 0, false);
    if (padUnits > 0)
      Dictionary->FieldsDescriptor().AddField("P", "", nxtShortString, padUnits, 0, false);
    auto& indices = Dictionary->EnsureIndicesDescriptor();
    // The new dictionary already has an index. Removing it makes the one added next Index(0),
    // which is the one given to the engine.
    indices.RemoveIndex(0);
    static_cast<TnxCompKeyDescriptor&>(
        indices.AddIndex("K", 0, 0, "", &TnxCompKeyDescriptor::ClassInfo()).KeyDescriptor())
        .AddKeyField(1);
    Engine = std::make_unique<TnxMergeSortEngine>(store, indices.Index(0), *Dictionary);
  }

  // Id, T of the type, and a pad: the key of T's index, its field still
  // to be added.
  TnxCompKeyDescriptor& KeyedDictionary(TnxFieldType type, uint16_t units) {
    // The pad is there to make records long, so that a run fills up with fewer of them. The caller
    // adds field 1 to the returned key and only then builds the engine.
    Dictionary = NewSortDictionary();
    Dictionary->FieldsDescriptor().AddField("T", "", type, units, 0, false);
    Dictionary->FieldsDescriptor().AddField("P", "", nxtShortString, 900, 0, false);
    auto& indices = Dictionary->EnsureIndicesDescriptor();
    indices.RemoveIndex(0);
    return static_cast<TnxCompKeyDescriptor&>(
        indices.AddIndex("T", 0, 0, "", &TnxCompKeyDescriptor::ClassInfo()).KeyDescriptor());
  }

  // InitRecord comes first because the two calls after it set only Id and K; the pad is left as
  // InitRecord made it.
  std::vector<uint8_t> Record(int32_t id, int32_t k) {
    std::vector<uint8_t> record(size_t(Dictionary->FieldsDescriptor().GetRecordLength()));
    Dictionary->FieldsDescriptor().InitRecord(record.data());
    Dictionary->FieldsDescriptor().SetFieldValue(record.data(), 0, Variant(id));
    Dictionary->FieldsDescriptor().SetFieldValue(record.data(), 1, Variant(k));
    return record;
  }
public:
  // Public because the callbacks reach it through a TSortTest pointer, and a test class derived
  // from this one may not use a protected member that way.
  int32_t Field(const void* record, int32_t f) {
    Variant v;
    Dictionary->FieldsDescriptor().GetFieldValue(record, f, v);
    return v.AsInteger();
  }

protected:
  // Puts the keys with ids 0, 1, ...
  void PutAll(const std::vector<int32_t>& keys) {
    // The position in keys becomes the Id, which is how ExpectSorted finds the key a record was
    // put with. A failed ASSERT here leaves only this helper; the test itself goes on.
    for (size_t i = 0; i < keys.size(); ++i)
      ASSERT_EQ(Engine->Put(Record(int32_t(i), keys[i]).data()), 0);
  }
  // (id, key) of every record GetNext hands out.
  std::vector<std::pair<int32_t, int32_t>> ReadAll() {
    std::vector<std::pair<int32_t, int32_t>> out;
    std::vector<uint8_t> buffer(size_t(Engine->RecordLength()));
    TnxResult result;
    while ((result = Engine->GetNext(buffer.data())) == 0)
      out.emplace_back(Field(buffer.data(), 0), Field(buffer.data(), 1));
    // The loop stops at any nonzero code, so this check tells a proper end from an error that
    // would only look like a short list.
    EXPECT_EQ(result, DBIERR_EOF);
    return out;
  }
  // The keys must come out in order, every (id, key) once.
  static void ExpectSorted(const std::vector<int32_t>& keys,
                           std::vector<std::pair<int32_t, int32_t>> got) {
    // With the sizes equal, sorting the pairs by id and finding id i at place i proves that no
    // record was lost or doubled. Equal keys may come in any order: the engine is not held to the
    // order of putting.
    ASSERT_EQ(got.size(), keys.size());
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].second, got[i].second) << i;
    std::sort(got.begin(), got.end());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].first, int32_t(i));
      ASSERT_EQ(got[i].second, keys[i]);
    }
  }

  static std::vector<int32_t> RandomKeys(size_t n, int32_t range, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<int32_t> keys(n);
    // Keys lie on both sides of zero: a range of 500 gives -250 to 249, which also tests the sign
    // in the key order. A range far smaller than n makes many equal keys.
    for (auto& k : keys) k = int32_t(rng() % uint64_t(range)) - range / 2;
    return keys;
  }
  // NX_SEED, read as a decimal number, replaces the fixed seed to try other data. Text that is no
  // number gives 0.
  static uint64_t Seed() {
    const char* env = std::getenv("NX_SEED");
    return env != nullptr ? std::strtoull(env, nullptr, 10) : 20261213;
  }

  std::unique_ptr<TnxDataDictionary> Dictionary;
  std::unique_ptr<TnxMergeSortEngine> Engine;
};

TEST_F(TSortTest, SlotsAreSixteenByteMultiplesOfTheRecord) {
  TMemoryRunStore store;
  Make(0, store);
  // Together the three checks allow one value only: a record of 20 bytes must get a slot of 32,
  // and one of 32 bytes stays at 32, since 48 is not below 32 + 16.
  EXPECT_EQ(Engine->SlotLength() % 16, 0u);
  EXPECT_GE(Engine->SlotLength(), uint32_t(Engine->RecordLength()));
  EXPECT_LT(Engine->SlotLength(), uint32_t(Engine->RecordLength()) + 16);
  EXPECT_EQ(Engine->MaxRecordsPerRun(), TnxMergeSortEngine::RunBufferSize / Engine->SlotLength());
}

TEST_F(TSortTest, NoRecords) {
  TMemoryRunStore store;
  Make(0, store);
  // With no record to hand out there is nothing to copy, so a null buffer must do here.
  EXPECT_EQ(Engine->GetNext(nullptr), DBIERR_EOF);
  auto never = [](void*, intptr_t, const void*, intptr_t, intptr_t) -> int32_t {
    ADD_FAILURE() << "called back";
    return 0;
  };
  void* record = nullptr;
  EXPECT_FALSE(Engine->ForEachRemaining(&record, nullptr, 0, never, nullptr));
  EXPECT_FALSE(Engine->ForEachInNextGroup(&record, 0, never, nullptr));
  // Reading an empty sort must not create a run either.
  EXPECT_EQ(store.Created, 0);
}

// In memory, exactly one run's worth, one more (two runs), six runs (an
// intermediate merge of the five oldest into a seventh).
TEST_F(TSortTest, OrderAndRunsBySize) {
  struct TCase {
    const char* Name;
    int64_t Extra;   // records beyond Runs * maximum
    uint32_t Runs;
    int32_t Created;
  };
  // A last partial buffer becomes a run too as soon as another was written, so one record over the
  // maximum makes two runs. Five maxima and one record make six runs, and the merge output is the
  // seventh. Six maxima and seven records make seven runs; merging five leaves three, few enough
  // to read from, so eight are created.
  const TCase cases[] = {
      {"few", -900, 1, 0}, {"exact", 0, 1, 0}, {"one more", 1, 1, 2},
      {"six runs", 1, 5, 7}, {"seven runs", 7, 6, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryRunStore store;
    Make(900, store);
    // Signed arithmetic, because Extra can be negative: "few" puts 900 records less than one run
    // holds.
    const size_t n = size_t(int64_t(Engine->MaxRecordsPerRun()) * c.Runs + c.Extra);
    const auto keys = RandomKeys(n, 500, Seed());
    PutAll(keys);
    ExpectSorted(keys, ReadAll());
    EXPECT_EQ(store.Created, c.Created);
    // The end is lasting: another call after DBIERR_EOF gives it again.
    EXPECT_EQ(Engine->GetNext(nullptr), DBIERR_EOF);
    // Checked before the engine is destroyed, so the runs must have been freed by reading them to
    // their end.
    EXPECT_EQ(store.Live, 0);
    // The store ends with this pass of the loop, so the engine that refers to it must go first.
    Engine.reset();
  }
}

// A memory budget lets the buffer grow, doubling, instead of writing
// runs; once a run is written, or past the budget, runs come as before. A
// budget given after the first record, or below one buffer, changes
// nothing.
TEST_F(TSortTest, MemoryBudgetKeepsRecordsInMemory) {
  struct TCase {
    const char* Name;
    uint32_t BudgetBuffers;  // budget in run buffers' worth of slots
    bool BeforeFirstPut;
    int64_t Records;         // in maximum records per unbudgeted run
    int32_t Created;
  };
  // The buffer grows 1, 2, 4 and so on. With a budget of 8 it reaches 4 and holds the 3 maxima and
  // 3 records. With a budget of 3 it stops at 2, as 4 would be too much: one run of 2 maxima is
  // written and the rest makes the second. In the last two cases, 2 maxima and 3 records make
  // three ordinary runs.
  const TCase cases[] = {
      {"three runs' worth in memory", 8, true, 3, 0},
      {"grown once, then spilled", 3, true, 3, 2},
      {"below one buffer", 0, true, 2, 3},
      {"after the first record", 8, false, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryRunStore store;
    Make(900, store);
    const size_t n = size_t(int64_t(Engine->MaxRecordsPerRun()) * c.Records + 3);
    const size_t budget = size_t(c.BudgetBuffers) * TnxMergeSortEngine::RunBufferSize;
    const auto keys = RandomKeys(n, 500, Seed());
    if (c.BeforeFirstPut) Engine->SetMemoryBudget(budget);
    // The first record is put apart from the others so that the budget can be set on either side
    // of it.
    ASSERT_EQ(Engine->Put(Record(0, keys[0]).data()), 0);
    if (!c.BeforeFirstPut) Engine->SetMemoryBudget(budget);
    for (size_t i = 1; i < n; ++i) ASSERT_EQ(Engine->Put(Record(int32_t(i), keys[i]).data()), 0);
    ExpectSorted(keys, ReadAll());
    EXPECT_EQ(store.Created, c.Created);
    EXPECT_EQ(store.Live, 0);
    Engine.reset();
  }
}

TEST_F(TSortTest, PutAfterReadingIsRefusedAndChangesNothing) {
  TMemoryRunStore store;
  Make(0, store);
  PutAll({3, 1, 2});
  std::vector<uint8_t> buffer(size_t(Engine->RecordLength()));
  ASSERT_EQ(Engine->GetNext(buffer.data()), 0);
  EXPECT_EQ(Field(buffer.data(), 1), 1);
  // Key 0 would sort before everything still unread, so if the record were taken in, it would show
  // up in the rest.
  EXPECT_EQ(Engine->Put(Record(9, 0).data()), DBIERR_NOTSUPPORTED);
  const auto rest = ReadAll();
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].second, 2);
  EXPECT_EQ(rest[1].second, 3);
}

TEST_F(TSortTest, RecordLongerThanTheBufferGetsOneSlot) {
  TMemoryRunStore store;
  Dictionary = NewSortDictionary();
  Dictionary->FieldsDescriptor().AddField("K", "", nxtInt32, 0, 0, false);
  for (int i = 0; i < 17; ++i)
    Dictionary->FieldsDescriptor().AddField("B" + std::to_string(i), "", nxtByteArray, 65000, 0,
                                            false);
  auto& indices = Dictionary->EnsureIndicesDescriptor();
  static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex("K", 0, 0, "", &TnxCompKeyDescriptor::ClassInfo()).KeyDescriptor())
      .AddKeyField(1);
  // Above a third of the buffer fewer than three records fit, so the four put below cannot share
  // one buffer. If the field layout keeps the arrays out of the record, the case cannot be built
  // and is skipped.
  if (Dictionary->FieldsDescriptor().GetRecordLength() <= int32_t(TnxMergeSortEngine::RunBufferSize) / 3)
    GTEST_SKIP() << "records stay small";
  // The index the dictionary came with was not removed here, so the key on K is the last index and
  // not Index(0).
  Engine = std::make_unique<TnxMergeSortEngine>(store, indices.Index(indices.IndexCount() - 1),
                                                *Dictionary);
  PutAll({5, 4, 6, 1});
  const auto got = ReadAll();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].second, 1);
  EXPECT_EQ(got[3].second, 6);
}

// Groups one per call, a stop inside a group leaving its rest; in memory
// and merging.
TEST_F(TSortTest, GroupsWithAStopInside) {
  for (bool merging : {false, true}) {
    SCOPED_TRACE(merging ? "merging" : "in memory");
    TMemoryRunStore store;
    Make(900, store);
    const size_t n = merging ? size_t(Engine->MaxRecordsPerRun()) * 3 + 5 : 300;
    auto keys = RandomKeys(n, 40, Seed() + 1);
    PutAll(keys);
    // The map runs through its keys in ascending order, the same order in which the engine must
    // hand out its groups, and it holds the size of each.
    std::map<int32_t, int32_t> counts;
    for (int32_t k : keys) ++counts[k];

    struct TState {
      TSortTest* Test;
      std::vector<int32_t> Seen;
      int32_t StopAfter = 0;
    } state{this, {}, 0};
    auto collect = [](void* user, intptr_t value, const void* record, intptr_t,
                      intptr_t) -> int32_t {
      auto& s = *static_cast<TState*>(user);
      EXPECT_EQ(value, 77);
      s.Seen.push_back(s.Test->Field(record, 1));
      // A nonzero answer stops the engine after this record. StopAfter 0 lets the whole group
      // through.
      return (s.StopAfter > 0 && int32_t(s.Seen.size()) == s.StopAfter) ? 1 : 0;
    };
    void* record = nullptr;
    bool first = true;
    for (const auto& [key, count] : counts) {
      state.Seen.clear();
      // Needs a group of at least two, since a stop after the only record would leave no rest to
      // come back for.
      if (first && count > 1) {
        // Stopped after one: the rest of the group comes next time.
        state.StopAfter = 1;
        // False reports the stop. Seen is not cleared before the second call, so a group of three
        // gives one key now and two then, and the check below covers both calls together.
        EXPECT_FALSE(Engine->ForEachInNextGroup(&record, 77, collect, &state));
        state.StopAfter = 0;
        EXPECT_TRUE(Engine->ForEachInNextGroup(&record, 77, collect, &state));
      } else {
        EXPECT_TRUE(Engine->ForEachInNextGroup(&record, 77, collect, &state));
      }
      first = false;
      EXPECT_EQ(state.Seen, std::vector<int32_t>(size_t(count), key));
      EXPECT_NE(record, nullptr);
    }
    state.Seen.clear();
    // After the last group the call must answer false without calling back.
    EXPECT_FALSE(Engine->ForEachInNextGroup(&record, 77, collect, &state));
    EXPECT_TRUE(state.Seen.empty());
    Engine.reset();
  }
}

// Key-changed flags, the caller's buffer or the engine's pointers.
TEST_F(TSortTest, ForEachRemainingFlagsAndPointerModes) {
  for (bool merging : {false, true}) {
    for (bool ownBuffer : {false, true}) {
      SCOPED_TRACE(std::string(merging ? "merging" : "in memory") +
                   (ownBuffer ? ", caller's buffer" : ", engine pointers"));
      TMemoryRunStore store;
      Make(900, store);
      const size_t n = merging ? size_t(Engine->MaxRecordsPerRun()) * 2 + 3 : 200;
      const auto keys = RandomKeys(n, 30, Seed() + 2);
      PutAll(keys);
      std::vector<uint8_t> buffer(size_t(Engine->RecordLength()));
      void* record = ownBuffer ? buffer.data() : nullptr;
      struct TState {
        TSortTest* Test;
        void** Record;
        uint8_t* Flag;
        uint8_t* Buffer;
        bool Own;
        std::vector<int32_t> Keys;
        std::vector<uint8_t> Flags;
      } state{this, &record, nullptr, buffer.data(), ownBuffer, {}, {}};
      // Starts as neither 0 nor 255, so a flag the engine did not set before calling back shows in
      // the first record.
      uint8_t flag = 7;
      state.Flag = &flag;
      auto collect = [](void* user, intptr_t, const void* r, intptr_t, intptr_t) -> int32_t {
        auto& s = *static_cast<TState*>(user);
        // The engine must point the caller's variable at the record before the callback runs. With
        // the caller's buffer given, that pointer has to stay the buffer.
        EXPECT_EQ(r, *s.Record);
        if (s.Own) {
          EXPECT_EQ(r, s.Buffer);
        }
        s.Keys.push_back(s.Test->Field(r, 1));
        s.Flags.push_back(*s.Flag);
        return 0;
      };
      EXPECT_TRUE(Engine->ForEachRemaining(&record, &flag, 0, collect, &state));
      ASSERT_EQ(state.Keys.size(), n);
      for (size_t i = 0; i < n; ++i) {
        // The first record counts as a change, as it has no key before it. Keys 4, 4, 7 give the
        // flags 255, 0, 255.
        const bool changed = i == 0 || state.Keys[i] != state.Keys[i - 1];
        ASSERT_EQ(state.Flags[i], changed ? 255 : 0) << i;
        if (i > 0) {
          ASSERT_LE(state.Keys[i - 1], state.Keys[i]);
        }
      }
      // Nothing is left after a full pass, so a second one answers false.
      EXPECT_FALSE(Engine->ForEachRemaining(&record, &flag, 0, collect, &state));
      Engine.reset();
    }
  }
}

TEST_F(TSortTest, StoreFailures) {
  {
    SCOPED_TRACE("spill append fails: Put answers its code");
    TMemoryRunStore store;
    Make(900, store);
    const auto keys = RandomKeys(size_t(Engine->MaxRecordsPerRun()), 100, Seed());
    PutAll(keys);
    // The buffer is exactly full and nothing has been appended yet, so the next Put has to spill
    // and fails at the tenth record of that run.
    store.FailAppendAt = 10;
    EXPECT_EQ(Engine->Put(Record(1, 1).data()), 9999);
    // The half-written run must be freed by the failing Put itself, not left for the engine's
    // destructor.
    EXPECT_EQ(store.Live, 0);
    Engine.reset();
  }
  {
    SCOPED_TRACE("merge read fails: raised with its code");
    TMemoryRunStore store;
    Make(900, store);
    PutAll(RandomKeys(size_t(Engine->MaxRecordsPerRun()) * 2 + 1, 100, Seed()));
    // Set after the puts. The last record is still in the buffer then and is spilled when reading
    // starts, which makes three runs to merge.
    store.FailNextAt = 50;
    std::vector<uint8_t> buffer(size_t(Engine->RecordLength()));
    EXPECT_EQ(CodeOf([&] {
                while (Engine->GetNext(buffer.data()) == 0) {
                }
              }),
              "9998");
    Engine.reset();
  }
}

// Texts sorted by their key alone, checked against a model of the key's
// order: bytes as unsigned values (folded for a case-blind key), nulls at
// their end, descending reversed. The texts share long starts, differ in
// case and in bytes above 127, repeat, and are null; in memory and
// merged from runs. Texts of a common start longer than a sort prefix
// tie in their prefixes, many at once.
TEST_F(TSortTest, TextKeysInTheirKeyOrder) {
  struct TCase {
    const char* Name;
    bool Ascending;
    TnxNullBehaviour Nulls;
    bool IgnoreCase;
    bool Merging;
    uint16_t Units = 24;
    size_t CommonStart = 0;
  } cases[] = {
      {"ascending", true, nbTop, false, false},
      {"ascending merged", true, nbTop, false, true},
      {"descending nulls last merged", false, nbBottom, false, true},
      {"descending nulls as ascending", false, nbAsAscend, false, false},
      {"case-blind merged", true, nbBottom, true, true},
      {"case-blind descending", false, nbTop, true, false},
      {"past the prefix", true, nbTop, false, false, 60, 40},
      {"past the prefix descending merged", false, nbBottom, false, true, 60, 40},
  };
  // The longest start has 16 bytes and at most 3 are added, so texts need up to 19 of the 24
  // units, or 40 + 19 = 59 of the 60 with a common start.
  const std::string starts[] = {"", "a", "A", "ab", "aB", "\xE9", "\xC9t\xE9", "e",
                                "abcdefghijklmn", "abcdefghijklmno", "ABCDEFGHIJKLMNOP"};
  std::mt19937_64 rng(Seed() + 4);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryRunStore store;
    TnxCompKeyDescriptor& key = KeyedDictionary(nxtShortString, c.Units);
    // SetIgnoreCase belongs to the text key field, and the cast below relies on the object being
    // one, so that class is asked for by name. Otherwise the key picks its own.
    TnxKeyFieldDescriptor& field =
        key.AddKeyField(1, c.IgnoreCase ? &TnxTextKeyFieldDescriptor::ClassInfo() : nullptr);
    field.SetAscending(c.Ascending);
    field.SetNullBehaviour(c.Nulls);
    if (c.IgnoreCase) static_cast<TnxTextKeyFieldDescriptor&>(field).SetIgnoreCase(true);
    Engine = std::make_unique<TnxMergeSortEngine>(
        store, Dictionary->EnsureIndicesDescriptor().Index(0), *Dictionary);

    const size_t n = c.Merging ? size_t(Engine->MaxRecordsPerRun()) * 6 + 17 : 700;
    // Nothing stands for null.
    std::vector<std::optional<std::string>> texts(n);
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
    for (size_t i = 0; i < n; ++i) {
      if (rng() % 9 != 0) {
        std::string text = std::string(c.CommonStart, 'x') + starts[rng() % std::size(starts)];
        const uint64_t more = rng() % 4;
        for (uint64_t j = 0; j < more; ++j) text += "aAz\xE9\xC9"[rng() % 5];
        texts[i] = text;
      }
      fields.InitRecord(record.data());
      fields.SetFieldValue(record.data(), 0, Variant(int32_t(i)));
      fields.SetFieldValue(record.data(), 1, texts[i] ? Variant(*texts[i]) : Variant::Null());
      ASSERT_EQ(Engine->Put(record.data()), 0);
    }
    // A null that counts as lowest moves to the end when the order is descending, so nbAsAscend
    // puts nulls last only then.
    const bool nullsLast = c.Nulls == nbBottom || (c.Nulls == nbAsAscend && !c.Ascending);
    std::vector<std::vector<uint8_t>> folded(n);
    for (size_t i = 0; i < n; ++i)
      if (texts[i])
        for (char ch : *texts[i])
          folded[i].push_back(c.IgnoreCase && ch >= 'a' && ch <= 'z' ? uint8_t(ch - 'a' + 'A')
                                                                     : uint8_t(ch));
    // Nulls are placed before Ascending is looked at, so a descending order does not turn them
    // round a second time. Two nulls are equal, which keeps this a valid order for the sort below.
    auto before = [&](size_t a, size_t b) {
      if (!texts[a] || !texts[b]) return !texts[a] && texts[b] ? !nullsLast
                                         : texts[a] && !texts[b] ? nullsLast
                                                                 : false;
      return c.Ascending ? folded[a] < folded[b] : folded[b] < folded[a];
    };
    std::vector<size_t> model(n);
    for (size_t i = 0; i < n; ++i) model[i] = i;
    std::stable_sort(model.begin(), model.end(), before);

    std::vector<bool> seen(n);
    for (size_t at = 0; at < n; ++at) {
      ASSERT_EQ(Engine->GetNext(record.data()), 0) << at;
      const auto id = size_t(Field(record.data(), 0));
      ASSERT_LT(id, n);
      ASSERT_FALSE(seen[id]) << id;
      seen[id] = true;
      // Equal keys come in any order: the key at each place is fixed.
      const size_t expected = model[at];
      // Neither comes before the other, so the record has the same key as the one the model
      // expects there. The seen list makes sure that equal texts are still all different records.
      ASSERT_FALSE(before(id, expected) || before(expected, id))
          << at << ": " << texts[id].value_or("NULL") << " for "
          << texts[expected].value_or("NULL");
    }
    EXPECT_EQ(Engine->GetNext(record.data()), DBIERR_EOF);
    // Shows that the case ran as its name says: runs written for a merged one, none for one in
    // memory.
    EXPECT_EQ(store.Created > 0, c.Merging);
    Engine.reset();
  }
}

// A key whose compare gives no prefix: the merge compares the records.
TEST_F(TSortTest, KeysWithoutPrefixMergeByTheirCompare) {
  TMemoryRunStore store;
  KeyedDictionary(nxtBoolean, 0).AddKeyField(1);
  Engine = std::make_unique<TnxMergeSortEngine>(
      store, Dictionary->EnsureIndicesDescriptor().Index(0), *Dictionary);
  // Guards the premise of the test: with a prefix the merge could decide without comparing the
  // records.
  ASSERT_FALSE(Engine->KeyEngine().HasSortPrefix());
  TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
  const size_t n = size_t(Engine->MaxRecordsPerRun()) * 6 + 5;
  std::mt19937_64 rng(Seed() + 5);
  std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
  size_t trues = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool value = rng() % 3 == 0;
    trues += value ? 1 : 0;
    fields.InitRecord(record.data());
    fields.SetFieldValue(record.data(), 0, Variant(int32_t(i)));
    fields.SetFieldValue(record.data(), 1, Variant(value));
    ASSERT_EQ(Engine->Put(record.data()), 0);
  }
  for (size_t at = 0; at < n; ++at) {
    ASSERT_EQ(Engine->GetNext(record.data()), 0) << at;
    Variant value;
    fields.GetFieldValue(record.data(), 1, value);
    // False sorts before true. With 10 records and 3 trues, places 0 to 6 must be false and 7 to 9
    // true.
    ASSERT_EQ(value.AsBoolean(), at >= n - trues) << at;
  }
  EXPECT_EQ(Engine->GetNext(record.data()), DBIERR_EOF);
  // Six maxima and five records make seven runs, and the merge of the five oldest adds the eighth.
  EXPECT_EQ(store.Created, 8);
}

// A deadline that passes while the buffer is sorted or while runs are
// merged ends the read with the deadline error.
TEST_F(TSortTest, APassedDeadlineEndsSortingAndMerging) {
  TManualClock clock(1000);
  nxSetEngineClock(&clock);
  std::string inMemory, merging;
  {
    TMemoryRunStore store;
    Make(0, store);
    nxStartOperationTimeout(1000, true);
    PutAll(RandomKeys(5000, 1000, Seed()));
    // Moved only after the puts, so the deadline is met by the sort that the first GetNext starts.
    // The error must come before a record is copied, as the buffer is null.
    clock.Advance(2000);
    inMemory = CodeOf([&] { Engine->GetNext(nullptr); });
    Engine.reset();
  }
  {
    TMemoryRunStore store;
    Make(900, store);
    // Starts a new timeout from where the clock stands now; the one from the block above has
    // already passed.
    nxStartOperationTimeout(1000, true);
    PutAll(RandomKeys(size_t(Engine->MaxRecordsPerRun()) * 5 + 1, 1000, Seed()));
    // The seventh run is the first merge's output.
    store.OnCreate = [&](int32_t created) {
      // The sixth run, the last partial buffer, is written in time. The clock jumps as the merge
      // asks for its output, so it is the merge that must notice.
      if (created == 7) clock.Advance(2000);
    };
    std::vector<uint8_t> buffer(size_t(Engine->RecordLength()));
    merging = CodeOf([&] { Engine->GetNext(buffer.data()); });
    EXPECT_EQ(store.Created, 7);
    Engine.reset();
  }
  // Timeout and clock are put back before the results are checked. The clock is a local object,
  // and the engine must not keep a pointer to it after the test.
  nxStartOperationTimeout(0, true);
  nxSetEngineClock(nullptr);
  EXPECT_EQ(inMemory, "15461");
  EXPECT_EQ(merging, "15461");
}

// The storage's own store: records across blocks, errors of its file.
class TTempRunStoreTest : public TSortTest {
protected:
  void SetUp() override {
    TSortTest::SetUp();
    nxInstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
  }
  void TearDown() override {
    // The base class destroys the engine first, while the temporary storage class is still
    // installed.
    TSortTest::TearDown();
    nxUninstallTempStorageClass(&TnxChunkedTempStorage::CreateInstance);
  }
  nxtest::TTempFolder Folder{"nxsortruns"};
};

TEST_F(TTempRunStoreTest, SortsThroughItsFile) {
  TnxTempStorageSortRunStore store(Folder.Path);
  Make(300, store);
  const auto keys = RandomKeys(size_t(Engine->MaxRecordsPerRun()) * 7 + 11, 1000, Seed() + 3);
  PutAll(keys);
  ExpectSorted(keys, ReadAll());
  Engine.reset();
}

TEST_F(TTempRunStoreTest, RunsKeepRecordsInOrderAcrossBlocks) {
  // Appends to the two runs alternate, so the store has to keep the place in each run apart. One
  // run takes 30000 bytes and the other only 140.
  TnxTempStorageSortRunStore store(Folder.Path);
  const int32_t a = store.CreateRun();
  const int32_t b = store.CreateRun();
  std::vector<uint8_t> record(1500);
  for (uint32_t i = 0; i < 20; ++i) {
    std::fill(record.begin(), record.end(), uint8_t(i));
    ASSERT_EQ(store.Append(a, record.data(), 1500), 0);
    ASSERT_EQ(store.Append(b, record.data(), 7), 0);
  }
  for (int32_t run : {a, b}) {
    const uint32_t length = run == a ? 1500 : 7;
    // The second pass shows that a run can be rewound and read again after its end was reached.
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(store.Rewind(run), 0);
      for (uint32_t i = 0; i < 20; ++i) {
        ASSERT_EQ(store.Next(run, record.data(), length), 0);
        ASSERT_EQ(record[0], uint8_t(i));
        ASSERT_EQ(record[length - 1], uint8_t(i));
      }
      EXPECT_EQ(store.Next(run, record.data(), length), DBIERR_EOF);
    }
  }
  store.FreeRun(a);
  // A freed run is refused with an error of its own, not DBIERR_EOF, and the other run must stay
  // readable.
  EXPECT_EQ(store.Next(a, record.data(), 7), DBIERR_INVALIDHNDL);
  EXPECT_EQ(store.Rewind(b), 0);
  EXPECT_EQ(store.Next(b, record.data(), 7), 0);
}

// Records shorter and longer than a block, across block ends; a block
// write that fails leaves the run as it was before that record, the bytes
// of the records before it in the block in memory included.
TEST_F(TTempRunStoreTest, AFailedBlockWriteLeavesTheRunAsBefore) {
  constexpr uint32_t block = TnxTempStorageSortRunStore::BlockSize;
  struct TCase {
    const char* Name;
    uint32_t Length;
    int32_t FailingWrite;  // counted from the first record of Length
  } cases[] = {
      {"short records", 7, 1},
      {"a block less one", block - 1, 1},
      {"longer than a block", block + 5, 2},
      {"over two blocks, the first write through", 2 * block + 3, 2},
      {"over two blocks, the last write failing", 2 * block + 3, 3},
  };
  const auto fill = [](std::vector<uint8_t>& record, uint32_t length, uint32_t id) {
    record.resize(length);
    // Each id shifts the pattern by 31, so records 1 and 2 start with 31 and 62. A record read
    // from the wrong place, or bytes left from the failed one, will not match.
    for (uint32_t j = 0; j < length; ++j) record[j] = uint8_t(id * 31 + j);
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TnxFaultFileSystem fs(nxFileSystem());
    TnxTempStorageSortRunStore store(Folder.Path, fs);
    const int32_t run = store.CreateRun();
    std::vector<uint8_t> record;
    // Five bytes in the block before the records of Length.
    fill(record, 5, 0);
    ASSERT_EQ(store.Append(run, record.data(), 5), 0);
    // Added after the five bytes so that the count starts with the records under test.
    fs.AddFault({TnxFsCall::Write, "", c.FailingWrite, false});
    std::vector<uint32_t> kept;
    uint32_t failed = 0;
    // Ids start at 1, so failed == 0 means that no append has failed yet. The bound only ends the
    // loop if the fault is not met, which the ASSERT below then reports.
    for (uint32_t id = 1; failed == 0 && id < 2 * block; ++id) {
      fill(record, c.Length, id);
      if (store.Append(run, record.data(), c.Length) == 0)
        kept.push_back(id);
      else
        failed = id;
    }
    ASSERT_NE(failed, 0u);
    fs.ClearFaults();
    // Two more records must follow directly on the last one kept, as if the failed append had not
    // been tried.
    for (uint32_t id = failed + 1; id < failed + 3; ++id) {
      fill(record, c.Length, id);
      ASSERT_EQ(store.Append(run, record.data(), c.Length), 0);
      kept.push_back(id);
    }
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(store.Rewind(run), 0);
      std::vector<uint8_t> got(5), expected;
      ASSERT_EQ(store.Next(run, got.data(), 5), 0);
      fill(expected, 5, 0);
      ASSERT_EQ(got, expected);
      got.resize(c.Length);
      for (uint32_t id : kept) {
        ASSERT_EQ(store.Next(run, got.data(), c.Length), 0) << id;
        fill(expected, c.Length, id);
        ASSERT_EQ(got, expected) << id;
      }
      // Asking for a single byte is enough to find anything left over behind the last record.
      EXPECT_EQ(store.Next(run, got.data(), 1), DBIERR_EOF);
    }
    // Rewound, the run takes no more records.
    EXPECT_EQ(store.Append(run, record.data(), 1), DBIERR_NOTSUPPORTED);
  }
}

TEST_F(TTempRunStoreTest, FileErrors) {
  {
    SCOPED_TRACE("a write error in a spill is Put's answer");
    TnxFaultFileSystem fs(nxFileSystem());
    TnxTempStorageSortRunStore store(Folder.Path, fs);
    Make(900, store);
    PutAll(RandomKeys(size_t(Engine->MaxRecordsPerRun()), 100, Seed()));
    // Filling the buffer exactly writes nothing, so the fault is met only by the spill in the next
    // Put.
    fs.AddFault({TnxFsCall::Write, "", 1, true});
    // Only a nonzero answer is asked for, as the code itself comes from the file layer.
    EXPECT_NE(Engine->Put(Record(1, 1).data()), 0);
    // Faults are cleared first so that the engine's cleanup does not run into them.
    fs.ClearFaults();
    Engine.reset();
  }
  {
    SCOPED_TRACE("a read error in the merge is raised with its code");
    TnxFaultFileSystem fs(nxFileSystem());
    TnxTempStorageSortRunStore store(Folder.Path, fs);
    Make(900, store);
    PutAll(RandomKeys(size_t(Engine->MaxRecordsPerRun()) * 2 + 1, 100, Seed()));
    fs.AddFault({TnxFsCall::Read, "", 5, true});
    std::vector<uint8_t> buffer(size_t(Engine->RecordLength()));
    const std::string code = CodeOf([&] {
      while (Engine->GetNext(buffer.data()) == 0) {
      }
    });
    // CodeOf gives this text when nothing was raised. A GetNext that merely returned the error
    // would end the loop and be caught here.
    EXPECT_NE(code, "no error");
    fs.ClearFaults();
    Engine.reset();
  }
}

TEST(SortEngineClass, SlotIsSetWhenEmptyAndClearedByItsOwner) {
  // The slot is global, so whatever is installed is remembered, taken out to start from empty, and
  // put back at the end.
  const TnxSortEngineClass before = nxSortEngineClass();
  nxUninstallSortEngineClass(before);
  auto other = [](TnxBaseSortRunStore&, const TnxIndexDescriptor&,
                  const TnxDataDictionary&) -> std::unique_ptr<TnxBaseSortEngine> { return nullptr; };
  EXPECT_TRUE(nxInstallSortEngineClass(&TnxMergeSortEngine::CreateInstance));
  // A full slot refuses a second class and keeps the first.
  EXPECT_FALSE(nxInstallSortEngineClass(other));
  // Uninstalling a class that is not the one installed must change nothing, so one owner cannot
  // clear the slot of another.
  nxUninstallSortEngineClass(other);
  EXPECT_EQ(nxSortEngineClass(), &TnxMergeSortEngine::CreateInstance);
  nxUninstallSortEngineClass(&TnxMergeSortEngine::CreateInstance);
  EXPECT_EQ(nxSortEngineClass(), nullptr);
  if (before != nullptr) nxInstallSortEngineClass(before);
}

}  // namespace
}  // namespace nx
