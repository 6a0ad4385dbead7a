/*
 * Checks what TnxBaseRecordEngine offers to concrete record engines: packing record references,
 * applying filters, finding an engine by the name in the record descriptor and choosing a block
 * size. TNoteRecordEngine stands in for a real engine and notes in a static list which tables were
 * prepared through it. RecordEngineBaseTest registers the dictionary and then that engine, empties
 * the list, and undoes the registrations in reverse order. Registrations last until they are
 * undone, so tests that need the storage kinds or the header accesses register and unregister them
 * in their own body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/storage/SubEngineTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsrRecordEngineBase.h"
#include "nxsrStorageRegistration.h"

namespace nx {
namespace {

using namespace nxtest;

// Records nothing; notes the tables it was asked to adjust and the
// descriptors it was made for.
class TNoteRecordEngine : public TnxBaseRecordEngine {
  NX_SUB_ENGINE_CLASS(TNoteRecordEngine, "TNoteRecordEngine")
  TNoteRecordEngine(TnxBaseRecordDescriptor* descriptor, TnxBaseTransaction* transaction,
                    const TnxBlockAccessList& accesses)
      : TnxBaseRecordEngine(descriptor, accesses), Creating(transaction != nullptr) {}

  static void AdjustDescriptor(TnxBaseTableDescriptor& table) {
    Adjusted().push_back(table.GetTableName());
  }
  // The list is a function-local static that outlives each test, so the fixture has to clear it;
  // otherwise names from an earlier test would show up in the comparison.
  static std::vector<std::string>& Adjusted() {
    static std::vector<std::string> adjusted;
    return adjusted;
  }

  void InsertRecord(TnxBaseTransaction*, TnxRefNr&, const uint8_t*) override {}
  void DeleteRecord(TnxBaseTransaction*, TnxRefNr) override {}
  void GetNextRecord(TnxBaseTransaction*, TnxRefNr&, uint8_t*, TnxRefNr, TnxChainScan*) override {}
  void GetPriorRecord(TnxBaseTransaction*, TnxRefNr&, uint8_t*, TnxRefNr, TnxChainScan*) override {}
  void ReadRecord(TnxBaseTransaction*, uint8_t*, TnxRefNr) override {}
  void UpdateRecord(TnxBaseTransaction*, const uint8_t*, uint8_t*, TnxRefNr) override {}
  void GetRecordCount(TnxBaseTransaction*, uint32_t& count) override { count = 0; }
  void FindFirstMatching(TnxBaseTransaction*, TnxRefNr&, TnxBaseFilterEngine*, void*,
                         TnxRecordScanCallback, void*, TnxRecordVariable&) override {}
  void FindLastMatching(TnxBaseTransaction*, TnxRefNr&, TnxBaseFilterEngine*, void*,
                        TnxRecordScanCallback, void*, TnxRecordVariable&) override {}
  TnxResult GetRecordNumber(TnxBaseTransaction*, TnxBaseFilterEngine*, bool, uint32_t&,
                            TnxRefNr) override {
    return DBIERR_EOF;
  }
  TnxResult GetRefNrByRecordNumber(TnxBaseTransaction*, uint32_t, bool, TnxBaseFilterEngine*,
                                   TnxRefNr&) override {
    return DBIERR_EOF;
  }
  uint32_t GetOwnerID() override { return FOwnerID; }
  uint8_t ScanRawBlock(const uint8_t*, size_t, uint32_t, void*, TnxRecordScanCallback, void*,
                       TnxRecordVariable&) override {
    return 0;
  }
  uint8_t ProcessRecord(TnxBaseTransaction*, const uint8_t**, TnxBaseFilterEngine*, void*,
                        TnxRecordScanCallback, void*, TnxRefNr) override {
    return 0;
  }
  void ForEachRecord(TnxBaseTransaction*, TnxRecordChangeCallback, void*) override {}

  const bool Creating;
};

// Accepts records whose first byte is odd.
class TOddFilter : public TnxBaseFilterEngine {
public:
  TOddFilter() : TnxBaseFilterEngine(nullptr, nullptr) {}
  std::unique_ptr<TnxBaseFilterDescriptor> GetDescriptor() const override { return nullptr; }
  // Looks at the lowest bit alone and does not ask whether the filter is active. That check has to
  // happen in nxRecordPassesFilter, which is what the filter test shows.
  bool Evaluate(const void* record) override {
    return (*static_cast<const uint8_t*>(record) & 1) != 0;
  }
};

class RecordEngineBaseTest : public ::testing::Test {
protected:
  RecordEngineBaseTest() {
    nxRegisterDictionary();
    TnxBaseSubEngine::RegisterEngine<TNoteRecordEngine>("Note");
    TNoteRecordEngine::Adjusted().clear();
  }
  ~RecordEngineBaseTest() override {
    TnxBaseSubEngine::UnregisterEngine<TNoteRecordEngine>();
    nxUnregisterDictionary();
  }
};

TEST(RecordReference, HalvesAreTheBlockAndThePosition) {
  // The block fills the upper 32 bits and the position the lower 32. Everything here is constant,
  // so a mistake stops the compilation instead of failing at run time.
  constexpr TnxRefNr refNr = nxMakeRefNr(0x12345678, 0x9ABCDEF0);
  static_assert(refNr == 0x123456789ABCDEF0ull);
  static_assert(nxRefNrBlock(refNr) == 0x12345678u && nxRefNrPosition(refNr) == 0x9ABCDEF0u);
}

TEST(RecordFilter, AnAbsentOrInactiveFilterLetsEveryRecordPass) {
  const uint8_t odd = 1, even = 2;
  TOddFilter filter;
  EXPECT_TRUE(nxRecordPassesFilter(nullptr, &even));
  // The filter is not active yet, so the even record passes although Evaluate would refuse it;
  // after SetActive(true) the same call returns false.
  EXPECT_TRUE(nxRecordPassesFilter(&filter, &even));
  filter.SetActive(true);
  EXPECT_TRUE(nxRecordPassesFilter(&filter, &odd));
  EXPECT_FALSE(nxRecordPassesFilter(&filter, &even));
}

TEST(RecordEngineKind, ComesAfterTheStreamAndAutoIncrementKinds) {
  nxRegisterStorage();
  // The words are copied while the kinds are registered, and the storage is unregistered before
  // the first assertion, so a failed ASSERT_GE leaves no registration behind.
  std::vector<std::string> words;
  for (const TnxSubEngineKind* kind : TnxBaseSubEngine::EngineKinds())
    words.emplace_back(kind->Word());
  nxUnregisterStorage();
  ASSERT_GE(words.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 3),
            (std::vector<std::string>{"stream", "autoinc", "Record"}));
  EXPECT_TRUE(TnxBaseSubEngine::EngineKinds().empty());
}

TEST_F(RecordEngineBaseTest, TheKindHandsItsEngineTheWholeTableNestedOnesToo) {
  auto d = TnxServerDataDict::Create();
  d->RecordDescriptor()->SetRecordEngine("note");
  d->TablesDescriptor().AddTable("Lines").CreateRecordDescriptor().SetRecordEngine("NOTE");
  d->TablesDescriptor().AddTable("Tags").RemoveRecordDescriptor();
  // Each call prepares one table and does not descend, so the nested tables are passed separately;
  // a descending call would log ":Lines" twice. "Tags" has lost its record descriptor and adds
  // nothing.
  TnxBaseRecordEngine::PrepareDictionary(*d);
  TnxBaseRecordEngine::PrepareDictionary(d->TablesDescriptor().Table(0));
  TnxBaseRecordEngine::PrepareDictionary(d->TablesDescriptor().Table(1));
  EXPECT_EQ(TNoteRecordEngine::Adjusted(), (std::vector<std::string>{"", ":Lines"}));
  d->RecordDescriptor()->SetRecordEngine("Nope");
  EXPECT_EQ(FailureOf([&] { TnxBaseRecordEngine::PrepareDictionary(*d); }),
            "15503 Unknown Record engine: \"Nope\"");
  EXPECT_THROW(TnxBaseRecordEngine::PrepareDictionary(*d), EnxBaseRecordEngineException);
}

TEST_F(RecordEngineBaseTest, CreationFollowsTheDescriptorsEngineName) {
  auto d = NewServerDictionary();
  d->RecordDescriptor()->SetRecordEngine("Note");
  TStorageFixture storage;
  TnxBaseFile& file = storage.MakeTable("R.nx1", 2);
  TnxBlockAccess access(file, 0, "R");
  // The list holds only the address of access and the engine refers to that same object, so access
  // is declared before the engine and outlives it.
  const TnxBlockAccessList accesses{&access};
  auto engine = TnxBaseRecordEngine::CreateForDictionary(*d, accesses, nullptr);
  auto* note = dynamic_cast<TNoteRecordEngine*>(engine.get());
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->Creating);
  EXPECT_EQ(&note->BlockAccess, &access);
  EXPECT_EQ(note->GetRecordLength(), uint32_t(d->FieldsDescriptor().GetRecordLength()));
  EXPECT_EQ(note->GetOwnerID(), d->RecordDescriptor()->ItemID());
  d->RemoveRecordDescriptor();
  EXPECT_EQ(TnxBaseRecordEngine::CreateForDictionary(*d, accesses, nullptr), nullptr);
}

// The usable sizes of 4 .. 64 KB "NX!2" blocks without encryption.
constexpr int32_t kUsable[] = {4092, 8188, 16380, 32764, 65532};

TEST_F(RecordEngineBaseTest, TheBlockSizeIsTheSmallestThatHoldsTheRecordAndNeverShrinks) {
  nxRegisterHeaderAccesses();
  struct TCase {
    int32_t Target;      // record length aimed at
    uint8_t FileCode;    // the file's code before
    int32_t Overhead;
  };
  const std::vector<TCase> cases = {
      {100, 0, 33},   {4059, 0, 33}, {4060, 0, 33}, {4067, 0, 25}, {4068, 0, 25},
      {100, 3, 33},   {60000, 1, 33}, {65499, 0, 33}, {65500, 0, 33}, {65535, 0, 33},
  };
  for (const TCase& c : cases) {
    auto d = TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
    const int32_t base = d->FieldsDescriptor().GetRecordLength();
    d->FieldsDescriptor().AddField("Raw", "", nxtByteArray, c.Target - base - 1, 0, false);
    // The length is read back from the descriptor, so the expectation follows from the real record
    // length and not from Target.
    const int32_t r = d->FieldsDescriptor().GetRecordLength();
    d->FilesDescriptor().File(0).SetBlockSizeIndex(c.FileCode);
    int expected = -1;
    // Takes the first size that holds record and overhead: 4059 + 33 = 4092 fits code 0, 4060 + 33
    // = 4093 needs code 1, and 65500 + 33 = 65533 exceeds the largest, which leaves expected at
    // -1.
    for (int code = 0; code < 5 && expected < 0; ++code)
      if (kUsable[code] >= r + c.Overhead) expected = code;
    SCOPED_TRACE("record length " + std::to_string(r));
    EXPECT_EQ(TnxBaseRecordEngine::AdjustBlockSize(*d, c.Overhead), expected >= 0);
    // Without a fitting size the file keeps its code. Otherwise the larger code wins: 100 bytes
    // need only code 0, but a file at 3 stays at 3, while 60000 bytes raise code 1 to 4.
    EXPECT_EQ(d->FilesDescriptor().File(0).BlockSizeIndex(),
              expected < 0 ? c.FileCode : std::max<int>(expected, c.FileCode));
  }
  nxUnregisterHeaderAccesses();
}

}  // namespace
}  // namespace nx
