// Tables with a BLOB engine for the BLOB engine tests, and the model-based
// run both engines share: seeded writes, truncations and reads against a
// byte vector, nested levels rolled back and committed, and reopens, with
// the engine's own invariant walk after each step.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LongRun.h"
#include "engine/storage/SubEngineTestSupport.h"
#include "nxseBlobEngineSegmented.h"
#include "nxseBlobEngineSimple.h"
#include "nxseBlockHeapEngineNonfragmenting.h"
#include "nxseHeapEngineCached.h"
#include "nxsrBlobEngineBase.h"

namespace nxtest {

// Adds a BLOB engine to the table harness. CreateBlobTable must come first, since it sets both the
// engine and the name that Reopen needs; Read, Write and Length then go straight to the engine.
class TBlobHarness : public TTableHarness {
public:
  TBlobHarness() {
    nx::TnxBaseSubEngine::RegisterEngineKind<nx::TnxBaseBlobEngine>();
    nx::nxRegisterBlockHeapEngines();
    nx::nxRegisterHeapEngines();
    nx::nxRegisterBlobEnginesSimple();
    nx::nxRegisterBlobEnginesSegmented();
  }
  ~TBlobHarness() {
    // The engine has to go before the table closes and before its class is unregistered. Left to
    // the member's own destruction, it would outlive this whole body. Unregistering then runs in
    // the reverse order of the constructor.
    Blobs.reset();
    Close();
    nx::nxUnregisterBlobEnginesSegmented();
    nx::nxUnregisterBlobEnginesSimple();
    nx::nxUnregisterHeapEngines();
    nx::nxUnregisterBlockHeapEngines();
    nx::TnxBaseSubEngine::UnregisterEngineKind<nx::TnxBaseBlobEngine>();
  }

  // "/db/<name>.nx1" whose BLOBs the named engine keeps.
  void CreateBlobTable(const std::string& name, std::string_view engine) {
    Blobs.reset();
    auto dictionary = NewServerDictionary();
    // The engine's name goes into the dictionary, and CreateForDictionary picks the class from
    // there, so the same tests can run on either engine.
    dictionary->CreateBlobDescriptor().SetBlobEngine(engine);
    CreateTable(name, *dictionary);
    // The engine for a new table is set up inside a write transaction that is committed before any
    // test step; Reopen passes null for a table that already exists.
    TServerLikeTransaction t(*Manager, false, nullptr);
    Blobs = nx::TnxBaseBlobEngine::CreateForDictionary(*dictionary, Accesses, &t);
    t.Commit();
    TableName = name;
  }
  // Drops the engine before the table is opened again and builds a new one from the dictionary
  // that OpenTable returns, so nothing kept in the old engine object can hide missing data.
  void Reopen() {
    Blobs.reset();
    auto dictionary = OpenTable(TableName);
    Blobs = nx::TnxBaseBlobEngine::CreateForDictionary(*dictionary, Accesses, nullptr);
  }

  // With the default arguments it reads the whole BLOB. A null transaction is allowed and is how
  // the model run looks at committed data.
  std::string Read(nx::TnxBaseTransaction* t, nx::TnxBlobNr blob, uint64_t offset = 0,
                   uint64_t count = UINT32_MAX) {
    nx::TMemoryStream stream;
    EXPECT_EQ(Blobs->ReadBlob(t, blob, offset, count, stream, nullptr, nullptr), 0);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  }
  void Write(nx::TnxBaseTransaction* t, nx::TnxBlobNr blob, uint64_t offset,
             const std::string& bytes) {
    Blobs->WriteBlob(t, blob, offset, bytes.size(), bytes.data());
  }
  uint64_t Length(nx::TnxBaseTransaction* t, nx::TnxBlobNr blob) {
    uint64_t length = 0;
    EXPECT_EQ(Blobs->GetBlobLength(t, blob, length, nullptr, nullptr), 0);
    return length;
  }

  std::unique_ptr<nx::TnxBaseBlobEngine> Blobs;
  std::string TableName;
};

// A set NX_SEED is read as a decimal number and repeats a run; text that is no number gives 0.
// Otherwise each call draws a new seed, so callers should call once and keep the result.
inline uint64_t TestSeed() {
  const char* env = std::getenv("NX_SEED");
  return env ? std::strtoull(env, nullptr, 10) : uint64_t(std::random_device{}());
}

// Takes one draw per byte, so the same seed and the same counts give the same bytes again.
inline std::string RandomBytes(std::mt19937_64& random, size_t count) {
  std::string bytes(count, '\0');
  for (char& c : bytes) c = char(random());
  return bytes;
}

// The model run: sizes are the thresholds to straddle; check(t, blob)
// walks the engine's structure and fails the test on a broken invariant.
inline void RunBlobModel(TBlobHarness& h, uint64_t seed, int steps,
                         const std::vector<uint64_t>& sizes,
                         const std::function<void(nx::TnxBaseTransaction*, nx::TnxBlobNr)>& check) {
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // The expected content of the BLOB. Each operation below is applied to the engine and to this
  // string, and the two are compared after it.
  std::string model;
  nx::TnxBlobNr blob = 0;
  {
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    h.Blobs->CreateBlob(&t, blob);
    t.Commit();
  }
  const nx::TnxBlobNr number = blob;
  // Answers 0 to below - 1, and 0 when below is 0, which avoids a division by zero for an empty
  // BLOB. The list of sizes itself must not be empty.
  auto pick = [&](uint64_t below) { return below == 0 ? 0 : random() % below; };
  // A failed ASSERT inside check only leaves check, so the loop asks for failures itself and stops
  // before working on a broken BLOB.
  for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    const bool nested = random() % 3 == 0;
    const bool keepNested = random() % 2 == 0;
    // The content before the nested level starts, to go back to if that level is rolled back.
    std::string saved = model;
    if (nested) t.StartLevel();
    const int ops = 1 + int(pick(3));
    for (int op = 0; op < ops; ++op) {
      const uint64_t size = sizes[pick(sizes.size())];
      switch (pick(5)) {
        case 0:
        case 1: {  // at the end
          const std::string bytes = RandomBytes(random, size_t(1 + pick(size)));
          h.Write(&t, blob, model.size(), bytes);
          model += bytes;
          break;
        }
        case 2: {  // inside, maybe past the end
          // The offset may equal the length but not exceed it, so a write leaves no gap. With 10
          // bytes in the model, 5 bytes at offset 8 replace the last two and lengthen it to 13.
          const uint64_t offset = pick(model.size() + 1);
          const std::string bytes = RandomBytes(random, size_t(1 + pick(size)));
          h.Write(&t, blob, offset, bytes);
          if (offset + bytes.size() > model.size()) model.resize(offset + bytes.size());
          model.replace(offset, bytes.size(), bytes);
          break;
        }
        case 3: {  // truncation, often to a threshold
          // Half the time any length up to the current one, otherwise a threshold capped at the
          // current length, so this step never lengthens the BLOB.
          uint64_t length = random() % 2 ? pick(model.size() + 1) : std::min<uint64_t>(size, model.size());
          h.Blobs->TruncateBlob(&t, blob, length);
          model.resize(length);
          break;
        }
        default: {
          // Can lie one past the end, where a read must succeed with no bytes. The model needs the
          // test below for that, as substr throws for an offset beyond the length.
          const uint64_t offset = pick(model.size() + 2);
          const uint64_t count = pick(size + 2);
          const std::string expected =
              offset < model.size() ? model.substr(offset, count) : std::string();
          ASSERT_EQ(h.Read(&t, blob, offset, count), expected) << "step " << step;
        }
      }
      // Length and structure are checked after every single operation, while the changes are still
      // uncommitted.
      ASSERT_EQ(h.Length(&t, blob), model.size()) << "step " << step;
      check(&t, blob);
    }
    if (nested) {
      // Either call ends only the nested level; the outer transaction stays open and is committed
      // further down. After a rollback the engine is told through EndTransaction before the model
      // goes back to its saved content.
      if (keepNested) {
        t.Commit();
      } else {
        t.Rollback();
        h.Blobs->EndTransaction(&t);
        model = saved;
      }
    }
    ASSERT_EQ(h.Read(&t, blob), model) << "step " << step;
    check(&t, blob);
    t.Commit();
    h.Blobs->EndTransaction(&t);
    // About one step in 16 reopens the table, so the read that follows depends on what was stored
    // and not on the engine's memory.
    if (random() % 16 == 0) h.Reopen();
    ASSERT_EQ(h.Read(nullptr, blob), model) << "step " << step;
    ASSERT_EQ(blob, number);
  }
}

// Snapshot readers on three threads while a writer commits versions of
// a BLOB (rewritten, truncated when the next is shorter) and its number in
// a second BLOB; answers how many reads saw bytes other than their
// version's. endTransaction runs after each writer commit.
inline int RunSnapshotReaders(TBlobHarness& h, const std::function<std::string(uint32_t)>& version,
                              const std::function<void(nx::TnxBaseTransaction*)>& endTransaction) {
  // The version function is called by the writer and by three readers at once, so it must be
  // callable in parallel and answer the same bytes for the same number each time.
  nx::TnxBlobNr blob = 0, counter = 0;
  auto write = [&](nx::TnxBaseTransaction* t, uint32_t v) {
    const std::string next = version(v);
    // Overwriting alone would leave the old tail: going from 10 bytes to 6 would keep 4 stale
    // ones.
    if (next.size() < h.Length(t, blob)) h.Blobs->TruncateBlob(t, blob, next.size());
    h.Write(t, blob, 0, next);
    // The number is written in the same transaction as the content, so a snapshot has to see a
    // matching pair. It is stored as its four raw bytes, and readers copy them back the same way.
    h.Write(t, counter, 0, std::string(reinterpret_cast<const char*>(&v), 4));
    t->Commit();
    endTransaction(t);
  };
  {
    // Version 0 is committed before a reader starts, so a reader finds a full four-byte number
    // from its first read on.
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    h.Blobs->CreateBlob(&t, blob);
    h.Blobs->CreateBlob(&t, counter);
    write(&t, 0);
  }
  const int versions = LongRun() ? 300 : 30;
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        TServerLikeTransaction snapshot(*h.Manager, true, nullptr);
        nx::TMemoryStream stream, bytes;
        uint32_t v = 0;
        if (h.Blobs->ReadBlob(&snapshot, counter, 0, 4, stream, nullptr, nullptr) != 0 ||
            stream.Size() != 4) {
          ++mismatches;
          continue;
        }
        std::memcpy(&v, stream.Memory(), 4);
        // Gives the writer a chance to commit between the two reads. The snapshot must still
        // return the content of version v, not the newer one.
        std::this_thread::yield();
        if (h.Blobs->ReadBlob(&snapshot, blob, 0, UINT32_MAX, bytes, nullptr, nullptr) != 0 ||
            std::string(reinterpret_cast<const char*>(bytes.Memory()), size_t(bytes.Size())) !=
                version(v))
          ++mismatches;
        ++reads;
      }
    });
  for (uint32_t v = 1; v <= uint32_t(versions); ++v) {
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    write(&t, v);
  }
  // Every reader gets reads in after the last commit.
  const int seen = reads.load();
  while (reads.load() < seen + 3) std::this_thread::yield();
  done = true;
  // The readers use this function's locals by reference, so they must end before it returns and
  // before the mismatches are final.
  for (std::thread& r : readers) r.join();
  return mismatches.load();
}

}  // namespace nxtest
