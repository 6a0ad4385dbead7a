/*
 * Tests what the key engines have in common: finding an engine class for a key descriptor,
 * refusing keys that are too long or badly sized, and using one engine from several threads. Each
 * test builds a small table with its own fields and key, and the size errors appear when that
 * table is asked for its engine. The registry of engine classes is shared by the whole process, so
 * a test that changes it has to put it back.
 */
#include "nxsdKeyEngineBase.h"

#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KeyTestSupport.h"
#include "nxsdDataDictionaryFulltext.h"
#include "nxsdKeyEngineComp.h"
#include "nxsdKeyEngineRef.h"
#include "nxsdKeyEngineToken.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kKeyEngineBaseEnvironment = nxtest::AddUnitEnvironment<TKeyEnvironment>(__FILE__);

using TBytes = std::vector<uint8_t>;

TEST(KeyEngine, EnginesAreFoundByTheirDescriptorsClassName) {
  struct TCase {
    const TnxItemClass* KeyClass;
    const char* Engine;
    bool Rebuild;
  } cases[] = {
      {&TnxRefKeyDescriptor::ClassInfo(), "TnxRefKeyEngine", true},
      {&TnxCompKeyDescriptor::ClassInfo(), "TnxCompKeyEngine", true},
      {&TnxNoNullCompKeyDescriptor::ClassInfo(), "TnxNoNullCompKeyEngine", true},
      {&TnxBitArrayTokenKeyDescriptor::ClassInfo(), "TnxBitArrayTokenKeyEngine", true},
      {&TnxMainIndexTokenKeyDescriptor::ClassInfo(), "TnxMainIndexTokenKeyEngine", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Engine);
    TKeyTable t;
    // The field is declared required because the same table also serves the key class that keeps
    // no null flags.
    t.AddField("Id", nxtInt32, 0, true);
    t.AddKey({{0}}, c.KeyClass);
    EXPECT_STREQ(t.Engine().ClassName().c_str(), c.Engine);
    EXPECT_EQ(TnxBaseKeyEngine::FindEngineClass(*t.Key).SupportsRebuild(), c.Rebuild);
    EXPECT_NO_THROW(TnxBaseKeyEngine::PrepareDescriptorByClass(*t.Key));
  }
}

TEST(KeyEngine, AnUnregisteredEngineIsNamed) {
  TKeyTable t;
  t.AddField("Id", nxtInt32);
  t.AddKey({{0}}, &TnxRefKeyDescriptor::ClassInfo());
  // The descriptor stays intact while its engine class is gone, so the lookup by name is what
  // fails. The checks in between are non-fatal, so a failed one still reaches RegisterClass below
  // and later tests find the class again.
  TnxBaseKeyEngine::UnregisterClass<TnxRefKeyEngine>();
  try {
    TnxBaseKeyEngine::CreateForDescriptor(*t.Key);
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseKeyEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeUnknownSubEngine);
    EXPECT_NE(e.Message.find("Unknown Key engine: \"TnxRefKeyEngine\""), std::string::npos);
  }
  TnxBaseKeyEngine::RegisterClass<TnxRefKeyEngine>();
  EXPECT_NO_THROW(TnxBaseKeyEngine::CreateForDescriptor(*t.Key));
}

TEST(KeyEngine, KeysLongerThanSixteenBitsAreRefused) {
  TKeyTable t;
  t.AddField("Text", nxtNullString, 70000);
  t.AddKey({{0}});
  try {
    t.Engine();
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseKeyEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeMaxKeySize);
  }
  // The same field cut to fit is fine.
  TKeyTable cut;
  cut.AddField("Text", nxtNullString, 70000);
  cut.AddKey({{0, true, nbTop, false, "", 100}});
  // Cut to 100 characters, the slot takes 101 bytes with its terminator, and one null flag byte
  // goes in front, 102 in all. Uncut, the text alone would pass 65535 bytes.
  EXPECT_EQ(cut.Engine().KeyLength(), 1 + 101);
}

TEST(KeyEngine, ANegativeTokenSizeIsRefused) {
  for (const TnxItemClass* cls : {&TnxBitArrayTokenKeyDescriptor::ClassInfo(),
                                  &TnxMainIndexTokenKeyDescriptor::ClassInfo()}) {
    TKeyTable t;
    t.AddField("Id", nxtInt32);
    t.AddKey({}, cls);
    // The setter belongs to the concrete descriptor class, so the casts select it; a cast that
    // gives null skips its line.
    if (auto* b = dynamic_cast<TnxBitArrayTokenKeyDescriptor*>(t.Key)) b->SetMaxTokenSize(-3);
    if (auto* m = dynamic_cast<TnxMainIndexTokenKeyDescriptor*>(t.Key)) m->SetMaxTokenSize(-3);
    try {
      t.Engine();
      ADD_FAILURE() << "no exception";
    } catch (const EnxBaseKeyEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeMaxKeySize);
    }
  }
}

TEST(KeyEngine, PreparationChecksTheDescriptorsClass) {
  TKeyTable t;
  t.AddField("Id", nxtInt32);
  t.AddKey({{0}});
  // A key added without a class is a composite one, so the three other engines must reject the
  // descriptor and the composite engine must take it.
  EXPECT_THROW(TnxRefKeyEngine::PrepareDescriptor(*t.Key), EConvertError);
  EXPECT_THROW(TnxBitArrayTokenKeyEngine::PrepareDescriptor(*t.Key), EConvertError);
  EXPECT_THROW(TnxMainIndexTokenKeyEngine::PrepareDescriptor(*t.Key), EConvertError);
  EXPECT_NO_THROW(TnxCompKeyEngine::PrepareDescriptor(*t.Key));
}

TEST(KeyEngine, BaseRecordComparisonRaisesABuildFailure) {
  TKeyTable t;
  t.AddField("Id", nxtInt32);
  t.AddKey({}, &TnxBitArrayTokenKeyDescriptor::ClassInfo());
  const TBytes r = t.NewRecord();
  try {
    // A record compared with itself would give 0 if a comparison ran at all, so the exception is
    // the only proof that the call was refused.
    t.Engine().CompareRecordKeys(r.data(), r.data());
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseKeyEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
  }
}

// Readers on other threads share the writer's engine: locale comparisons
// and the key pool give what one thread gets.
TEST(KeyEngine, ThreadsShareOneEngine) {
  TKeyTable t;
  TnxFieldDescriptor& name = t.AddField("Name", nxtShortString, 12);
  name.CreateLocaleDescriptor().SetLocale(1031);
  t.AddField("Wide", nxtWideString, 8);
  t.AddKey({{0, true, nbTop, true}, {1, false}});
  TnxBaseKeyEngine& e = t.Engine();
  // One name is split into two literals because a hex escape takes every hex digit that follows:
  // written together, the final e would become part of the escape.
  const char* names[] = {"\xC4rger",
                         "\xE4rger",
                         "Apfel",
                         "zebra",
                         ("Stra\xDF"
                          "e"),
                         "strasse"};
  const char16_t* wides[] = {u"\u00E9t\u00E9", u"ete", u"ETE", u"a"};
  std::vector<TBytes> keys;
  for (const char* n : names)
    for (const char16_t* w : wides)
      keys.push_back(t.KeyOf(t.Record({Variant(n), Variant(std::u16string(w))})));
  // The reference answers are made on this thread before the others start: 6 names by 4 wide texts
  // give 24 keys, so 576 comparisons, read back in the same nested order through k.
  std::vector<int32_t> expected;
  for (const TBytes& a : keys)
    for (const TBytes& b : keys) expected.push_back(e.CompareKeysFull(a.data(), b.data()));

  constexpr int kThreads = 8;
  const int rounds = std::getenv("NX_LONG") ? 200 : 20;
  std::barrier start(kThreads);
  // Every thread counts in its own element, so no lock is needed, and the totals are read after
  // the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th)
    threads.emplace_back([&, th] {
      std::mt19937 rng(static_cast<uint32_t>(th));
      start.arrive_and_wait();
      for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t*> held;
        // Eight keys are held at once, so the threads draw on the pool together. Each key is
        // filled with a random byte before it goes back, so a key handed out again without being
        // initialised would very likely fail the check of its first byte.
        for (int i = 0; i < 8; ++i) held.push_back(e.AllocKey());
        size_t k = 0;
        for (const TBytes& a : keys)
          for (const TBytes& b : keys)
            if (e.CompareKeysFull(a.data(), b.data()) != expected[k++]) ++failures[th];
        for (uint8_t* key : held) {
          // A key taken from the pool starts initialised.
          if (key[0] != 0xFF) ++failures[th];
          std::memset(key, static_cast<int>(rng()), e.KeyLength());
          e.FreeKey(key);
        }
      }
    });
  for (auto& th : threads) th.join();
  for (int th = 0; th < kThreads; ++th) EXPECT_EQ(failures[th], 0) << "thread " << th;
}

}  // namespace
}  // namespace nx::test
