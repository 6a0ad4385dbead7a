/*
 * Builds full-text tables from small dictionaries and checks the engine tree, the bit-array
 * storage and one record's way to the token indexes. Tests get their tables through a harness that
 * registers a BLOB engine able to fail on demand, and its state is in two globals, so the fixture
 * that arms it also disarms it. The bit-array tests drive the storage handler directly and compare
 * raw BLOB bytes. The last test runs a memo and a title through the cursor engine and reads the
 * tokens back from a recording index.
 */
#include "nxseFulltextEngineTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/storage/FulltextTableHarness.h"
#include "engine/storage/FulltextTestSupport.h"
#include "engine/storage/IndexTestSupport.h"
#include "nxseBlobEngineSegmented.h"
#include "nxseBlockHeapEngineNonfragmenting.h"
#include "nxseHeapEngineCached.h"

namespace nx {
namespace {

using nxtest::CodeOf;
using nxtest::TServerLikeTransaction;

// A BLOB engine whose Nth write from now fails (0: none), and which
// remembers the last BLOB it created.
int gFailWrite = 0;
TnxBlobNr gLastCreated = 0;

class TnxFailingBlobEngine : public TnxSegmentedBlobEngine {
  NX_SUB_ENGINE_CLASS(TnxFailingBlobEngine, "TnxFailingBlobEngine")
  using TnxSegmentedBlobEngine::TnxSegmentedBlobEngine;
  // The number is noted only after the inherited call has filled blobNr, so a creation that raises
  // leaves the former value in place.
  void CreateBlob(TnxBaseTransaction* transaction, TnxBlobNr& blobNr) override {
    TnxSegmentedBlobEngine::CreateBlob(transaction, blobNr);
    gLastCreated = blobNr;
  }
  void WriteBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr, uint64_t offset,
                 uint64_t count, const void* buffer) override {
    // The count runs down once per write and disarms itself on reaching 0. With 3, two writes
    // pass, the third raises, and later ones pass again.
    if (gFailWrite > 0 && --gFailWrite == 0)
      throw EnxBaseBlobEngineException::CreateByCode(DBIERR_WRITEERR);
    TnxSegmentedBlobEngine::WriteBlob(transaction, blobNr, offset, count, buffer);
  }
};

class TFulltextHarness : public nxtest::TFulltextTableHarness {
public:
  TFulltextHarness() {
    // Registration has to come before Create, because a dictionary refers to this engine only by
    // its name.
    TnxBaseSubEngine::RegisterEngine<TnxFailingBlobEngine>("TnxFailingBlobEngine");
  }
  ~TFulltextHarness() {
    // The full-text table is closed first, since its BLOB engine may be an instance of the class
    // unregistered next.
    CloseFulltext();
    TnxBaseSubEngine::UnregisterEngine<TnxFailingBlobEngine>();
  }
};

// Loc (AutoInc, unique index ByLoc), Memo (a BLOB memo), Title (a wide
// string); one full-text index "Body" over both with a recording token
// index "Rec" and, when asked, a bit-array token index "Words" with its
// forward (and reverse) index in "Fulltext$Indices".
struct TDictionaryOptions {
  bool BitArray = true;
  // Forward and Reverse count only while BitArray is true; without it no token indices descriptor
  // is created.
  bool Forward = true;
  bool Reverse = true;
  std::string BlobEngine;
  static TDictionaryOptions NoForward() {
    TDictionaryOptions o;
    o.Forward = false;
    return o;
  }
  static TDictionaryOptions NoBitArray() {
    TDictionaryOptions o;
    o.BitArray = false;
    return o;
  }
  static TDictionaryOptions FailingBlobs() {
    TDictionaryOptions o;
    o.BlobEngine = "TnxFailingBlobEngine";
    return o;
  }
};

// Builds a checked dictionary whose order of additions the tests rely on: fields Loc, Memo and
// Title are 0, 1 and 2, and token indexes "Rec" and "Words" are 0 and 1.
std::unique_ptr<TnxServerDataDict> NewFulltextDictionary(const TDictionaryOptions& o = {}) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  fields.AddField("Loc", "", nxtAutoInc, 0, 0, false);
  fields.AddField("Memo", "", nxtBlobMemo, 0, 0, false);
  fields.AddField("Title", "", nxtWideString, 20, 0, false);
  d->CreateBlobDescriptor();
  TnxIndexDescriptor& byLoc = d->IndicesDescriptor()->AddIndex("ByLoc", 0, nxIndexUnique, "", nullptr);
  static_cast<TnxCompKeyDescriptor&>(byLoc.KeyDescriptor()).AddKeyField(0);
  TnxFulltextIndexDescriptor* index = nullptr;
  TnxFulltextDescriptor* fulltext = &nxtest::AddSplitFulltextIndex(*d, index);
  TnxFulltextIndexDescriptor& body = *index;
  body.TokenIndexHub().AddTokenIndex("Rec", &TnxRecordingTokenIndexDescriptor::ClassInfo());
  if (o.BitArray) {
    body.TokenIndexHub().AddTokenIndex("Words");
    TnxBaseIndicesDescriptor& tokens = fulltext->CreateIndicesDescriptor();
    // Positions follow what is added: normally forward is 0 and reverse is 1, but with Forward off
    // the reverse index moves to 0.
    if (o.Forward)
      tokens.AddIndex("Body$Words", 0, nxIndexDuplicates, "",
                      &TnxBitArrayTokenKeyDescriptor::ClassInfo());
    if (o.Reverse)
      tokens.AddIndex("Body$Words$Reverse", 0, nxIndexDuplicates, "",
                      &TnxBitArrayTokenKeyDescriptor::ClassInfo());
  }
  d->CheckValid(true);
  if (!o.BlobEngine.empty()) {
    // The dictionary has already passed a check here, so it is made writable before the engine
    // name changes and checked again afterwards.
    d->MakeWritable();
    fulltext->BlobDescriptor()->SetBlobEngine(o.BlobEngine);
    d->CheckValid(true);
  }
  return d;
}

// Position 1 holds only when the dictionary was built with BitArray, as "Rec" takes position 0.
// The reference cast throws std::bad_cast if another engine class sits there.
TnxBitArrayTokenIndexTableEngine& Words(TFulltextHarness& h) {
  return dynamic_cast<TnxBitArrayTokenIndexTableEngine&>(
      h.Table().GetIndex(0).TokenIndexHub().GetTokenIndex(1));
}

// ------------------------------------------------------------------ trees

TEST(FulltextTableTree, ATableWithoutFulltextHasNoEngines) {
  TFulltextHarness h;
  auto d = nxtest::NewServerDictionary();
  h.Create("Plain", std::move(d));
  EXPECT_EQ(h.Fulltext, nullptr);
  // A null table engine must yield a null cursor engine rather than an error, so a table without
  // full-text needs no special case.
  EXPECT_EQ(TnxBaseFulltextCursorEngine::CreateForTableEngine(h.Fulltext.get(), nullptr), nullptr);
}

TEST(FulltextTableTree, TheTreeMirrorsTheDescriptorsWhenCreatedAndWhenOpened) {
  TFulltextHarness h;
  h.Create("T", NewFulltextDictionary());
  // The first pass looks at the engines Create made, the second at those made by Reopen. All
  // references are fetched inside the loop, after Reopen, so none from the first pass is used in
  // the second.
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "opened" : "created");
    if (reopened) h.Reopen("T");
    TnxFulltextTableEngine& table = h.Table();
    ASSERT_NE(table.TokenIndices(), nullptr);
    ASSERT_NE(table.BlobEngine(), nullptr);
    EXPECT_EQ(table.MainIndices(), h.Indices.get());
    ASSERT_EQ(table.GetIndexCount(), 1);
    TnxFulltextIndexTableEngine& body = table.GetIndex(0);
    ASSERT_EQ(body.ExtractorHub().GetExtractorCount(), 2);
    for (int32_t i = 0; i < 2; ++i) {
      TnxBaseTokenExtractorTableEngine& e = body.ExtractorHub().GetExtractor(i);
      EXPECT_EQ(e.ClassName(), "TnxFieldTokenExtractorTableEngine");
      EXPECT_EQ(e.Hub(), &body.ExtractorHub());
      EXPECT_EQ(e.FilterHub(), nullptr);  // its own hub is empty
    }
    ASSERT_EQ(body.FilterHub().GetFilterCount(), 1);
    EXPECT_EQ(body.FilterHub().GetFilter(0).ClassName(),
              "TnxWideCharSeparatorTokenFilterTableEngine");
    ASSERT_EQ(body.TokenIndexHub().GetTokenIndexCount(), 2);
    TnxBitArrayTokenIndexTableEngine& words = Words(h);
    ASSERT_NE(words.StorageHandler(), nullptr);
    EXPECT_EQ(dynamic_cast<TnxSimpleBitArrayStorageHandlerTableEngine&>(*words.StorageHandler())
                  .BlobEngine(),
              table.BlobEngine());
    // Addresses are compared, not names: the bit-array index has to share the engines owned by the
    // token indices, not hold its own.
    EXPECT_EQ(words.ForwardIndexEngine(), &table.TokenIndices()->GetIndexEngine(0));
    EXPECT_EQ(words.ReverseIndexEngine(), &table.TokenIndices()->GetIndexEngine(1));
  }
}

TEST(FulltextTableTree, WithoutItsForwardIndexABitArrayIndexKeepsOnlyTheReverseOne) {
  TFulltextHarness h;
  h.Create("T", NewFulltextDictionary(TDictionaryOptions::NoForward()));
  EXPECT_EQ(Words(h).ForwardIndexEngine(), nullptr);
  EXPECT_EQ(Words(h).ReverseIndexEngine(), &h.Table().TokenIndices()->GetIndexEngine(0));
}

TEST(FulltextTableTree, AnUnknownEngineClassFailsTheOpenNamingKindAndClass) {
  TFulltextHarness h;
  h.Create("T", NewFulltextDictionary());
  // The table already exists at this point, so the failure can come only from opening it.
  nxUnregisterFamilyClass<TnxRecordingTokenIndexTableEngine>();
  try {
    h.Reopen("T");
    ADD_FAILURE() << "opened without the token index's engine";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeUnknownSubEngine);
    EXPECT_EQ(e.GetRawMessage(),
              "Unknown TokenIndex engine: \"TnxRecordingTokenIndexTableEngine\"");
  }
  // The class registry outlives this test, so the class is put back for the tests that follow.
  nxRegisterFamilyClass<TnxRecordingTokenIndexTableEngine>();
}

// ---------------------------------------------------------- bit arrays

class FulltextBitArray : public ::testing::Test {
protected:
  void SetUp() override {
    // The failing engine acts as a normal segmented one while gFailWrite is 0, so every test of
    // the fixture can share it.
    h.Create("T", NewFulltextDictionary(TDictionaryOptions::FailingBlobs()));
    Storage = Words(h).StorageHandler();
    ASSERT_NE(Storage, nullptr);
  }
  void TearDown() override { gFailWrite = 0; }

  std::string Bytes(TnxBaseTransaction* t, TnxBlobNr nr) {
    TMemoryStream stream;
    // The limit of 1048576 bytes is far above the largest content used here, 65541 bytes, so the
    // whole BLOB is returned.
    EXPECT_EQ(h.Table().BlobEngine()->ReadBlob(t, nr, 0, 1 << 20, stream, nullptr, nullptr), 0);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  }
  // Replaces the content behind the storage handler's back, which allows malformed arrays.
  // Truncating first matters when the new bytes are fewer than the old, as the old tail would
  // otherwise remain.
  void Put(TnxBaseTransaction* t, TnxBlobNr nr, const std::string& bytes) {
    h.Table().BlobEngine()->TruncateBlob(t, nr, 0);
    h.Table().BlobEngine()->WriteBlob(t, nr, 0, bytes.size(), bytes.data());
  }
  // The BLOB engine refuses a deleted BLOB, by code or by raising.
  bool Gone(TnxBaseTransaction* t, TnxBlobNr nr) {
    uint64_t length = 0;
    try {
      return h.Table().BlobEngine()->GetBlobLength(t, nr, length, nullptr, nullptr) != 0;
    } catch (const EnxBaseException&) {
      return true;
    }
  }
  static std::string Hex(const std::string& bytes) {
    std::string out;
    // Room for two hex digits, a space and the terminator. The unsigned loop variable keeps bytes
    // from 80 up from being sign-extended to more digits.
    char buf[4];
    for (unsigned char c : bytes) {
      std::snprintf(buf, sizeof buf, "%02x ", c);
      out += buf;
    }
    return out;
  }

  TFulltextHarness h;
  TnxBaseBitArrayStorageHandlerTableEngine* Storage = nullptr;
};

TEST_F(FulltextBitArray, GoldenBytes) {
  TServerLikeTransaction t(*h.Manager, false, nullptr);
  // An array is a four-byte count of set bits, low byte first, followed by the bitmap. Bit n lies
  // in byte 4 + n / 8 under mask 1 << (n % 8). For 17 that is byte 6 with mask 02, so the BLOB is
  // 7 bytes long.
  const TnxBlobNr nr = Storage->CreateBitArray(&t, 17);
  EXPECT_EQ(Hex(Bytes(&t, nr)), "01 00 00 00 00 00 02 ");
  Storage->SetBit(&t, 3, nr);
  EXPECT_EQ(Hex(Bytes(&t, nr)), "02 00 00 00 08 00 02 ");
  // Bit 100 lies in byte 4 + 12 = 16 under mask 10, so the array grows from 7 to 17 bytes and the
  // gap is filled with zeros.
  Storage->SetBit(&t, 100, nr);
  EXPECT_EQ(Hex(Bytes(&t, nr)),
            "03 00 00 00 08 00 02 00 00 00 00 00 00 00 00 00 10 ");
  // False means that set bits remain, here 3 and 100.
  EXPECT_FALSE(Storage->ClearBit(&t, 17, nr));
  EXPECT_EQ(Hex(Bytes(&t, nr)),
            "02 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 10 ");  // never shrinks
  EXPECT_EQ(CodeOf([&] { Storage->SetBit(&t, 3, nr); }), "9729");    // already set
  EXPECT_EQ(CodeOf([&] { Storage->ClearBit(&t, 17, nr); }), "9729");  // not set
  EXPECT_EQ(CodeOf([&] { Storage->ClearBit(&t, 200, nr); }), "9729");  // beyond the bitmap
  // The three refused calls must have left the count at 2: this clear still leaves a bit, and only
  // the next one returns true and deletes the BLOB.
  EXPECT_FALSE(Storage->ClearBit(&t, 3, nr));
  EXPECT_TRUE(Storage->ClearBit(&t, 100, nr));
  EXPECT_TRUE(Gone(&t, nr));
  // The highest bit makes the largest array.
  const TnxBlobNr top = Storage->CreateBitArray(&t, nxMaxBitArrayBit);
  EXPECT_EQ(Bytes(&t, top).size(), nxMaxBitArrayBlobSize);
  // A number past the maximum gets its own code, unlike bit 200 above, which is valid but lies
  // outside that array's bitmap. The largest 32-bit value would expose a size calculation that
  // wraps round.
  for (const uint32_t bad : {nxMaxBitArrayBit + 1, 0xFFFFFFFFu}) {
    EXPECT_EQ(CodeOf([&] { Storage->CreateBitArray(&t, bad); }), "9986");
    EXPECT_EQ(CodeOf([&] { Storage->SetBit(&t, bad, top); }), "9986");
    EXPECT_EQ(CodeOf([&] { Storage->ClearBit(&t, bad, top); }), "9986");
  }
  t.Rollback();
}

TEST_F(FulltextBitArray, DamagedArraysAreKeyViolationsNeverWrongBits) {
  struct TRow {
    const char* Name;
    std::string Bytes;
    // False means only that the call is not tried for that row, not that it would succeed.
    bool SetFails, ClearFails;  // for bit 9 (byte 5, mask 02)
  };
  // Copies the integer's own bytes, which match the stored order on a little-endian machine.
  auto count = [](uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
  // Lengths are given explicitly because the literals contain zero bytes, where a plain conversion
  // would stop. The limits fit together: 524288 bits take 65536 bitmap bytes, so 65537 is one too
  // many. In the last row the count of 1 belongs to bit 0; trusting it without testing bit 9 would
  // delete a live array.
  const std::vector<TRow> rows = {
      {"shorter than the count", std::string("\x01\x00\x00", 3), true, true},
      {"longer than any array", count(1) + std::string(65537, '\x01'), true, true},
      {"count 0 in a live array", count(0) + std::string("\x00\x02", 2), true, true},
      {"count above the bits there can be", count(524289) + std::string("\x00\x02", 2), true, true},
      {"count at the maximum cannot grow", count(524288) + std::string("\x00\x00", 2), true, false},
      {"clearing a clear bit that would be the last", count(1) + std::string("\x01\x00", 2), false,
       true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    TServerLikeTransaction t(*h.Manager, false, nullptr);
    TnxBlobNr nr = 0;
    h.Table().BlobEngine()->CreateBlob(&t, nr);
    Put(&t, nr, row.Bytes);
    if (row.SetFails) {
      EXPECT_EQ(CodeOf([&] { Storage->SetBit(&t, 9, nr); }), "9729");
    }
    // Written again so that the clear starts from the row's bytes whatever the set attempt did to
    // them.
    Put(&t, nr, row.Bytes);
    if (row.ClearFails) {
      EXPECT_EQ(CodeOf([&] { Storage->ClearBit(&t, 9, nr); }), "9729");
      EXPECT_EQ(Bytes(&t, nr), row.Bytes);  // examined, not deleted
    }
    t.Rollback();
  }
  // A BLOB that is not there is the BLOB engine's failure, not a key
  // violation.
  TServerLikeTransaction t(*h.Manager, false, nullptr);
  const std::string missing = CodeOf([&] { Storage->SetBit(&t, 1, 999999); });
  EXPECT_NE(missing, "9729");
  EXPECT_NE(missing, "no error");
  t.Rollback();
}

TEST_F(FulltextBitArray, AFailedWriteLeavesNoHalfMadeArray) {
  // A new array's count, zeros and bit go in one write.
  TServerLikeTransaction t(*h.Manager, false, nullptr);
  // Creating the BLOB still succeeds and the first write into it raises. CreateBitArray then
  // returns no number, so gLastCreated is the only way to find the BLOB.
  gFailWrite = 1;
  gLastCreated = 0;
  EXPECT_EQ(CodeOf([&] { Storage->CreateBitArray(&t, 17); }), std::to_string(DBIERR_WRITEERR));
  ASSERT_NE(gLastCreated, 0u);
  // Checked before the rollback, which could itself remove the BLOB and hide a missing cleanup.
  EXPECT_TRUE(Gone(&t, gLastCreated)) << "the half-made array is still there";
  gFailWrite = 0;
  t.Rollback();
}

// ------------------------------------------------------------ end to end

TEST(FulltextEndToEnd, AnInsertRunsFromTheRecordToTheTokenIndexes) {
  TFulltextHarness h;
  h.Create("T", NewFulltextDictionary(TDictionaryOptions::NoBitArray()));
  // Reopening makes the insert run through engines built from the stored table instead of those
  // left by Create.
  h.Reopen("T");
  TServerLikeTransaction t(*h.Manager, false, nullptr);
  TnxBlobNr memo = 0;
  h.Blobs->CreateBlob(&t, memo);
  const std::string text = "the quick  brown fox";
  h.Blobs->WriteBlob(&t, memo, 0, text.size(), text.data());
  // The cursor reads from the same BLOB engine and transaction that the memo was written with, so
  // the uncommitted text can be found.
  nxtest::TBlobEngineCursor cursor(*h.Blobs, &t);
  auto engine = TnxBaseFulltextCursorEngine::CreateForTableEngine(h.Fulltext.get(), &cursor);
  ASSERT_NE(engine, nullptr);
  TnxFieldsDescriptor& fields = h.Dict->FieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
  fields.InitRecord(record.data());
  // The record holds only the BLOB's number; the text has to be fetched through the cursor.
  fields.WriteFieldData(1, record.data(), &memo);
  std::u16string title = u"Title";
  // Pads to the field's 20 characters and a terminator, so a copy of the full field width stays
  // inside the string.
  title.resize(21);
  fields.WriteFieldData(2, record.data(), title.data());
  // There is no old record, which makes this an insert; 42 is the record reference expected back
  // in NewRef.
  ASSERT_EQ(engine->RecordChanged(&t, nullptr, 42, record.data(), 0), 0);
  auto& recorder = dynamic_cast<TnxRecordingTokenIndexCursorEngine&>(
      dynamic_cast<TnxFulltextCursorEngine&>(*engine).GetIndex(0).TokenIndexes().GetTokenIndex(0));
  // The middle number tells the sources apart, 0 for Memo and 1 for Title. The last is the running
  // sum of the first: 0, 1, 2, 3, and 3 again for Title, whose own step is 0. The double space
  // before "brown" yields no empty token and no larger step.
  EXPECT_EQ(recorder.New, (std::vector<TTok>{{u"the", 0, 0, 0},
                                              {u"quick", 1, 0, 1},
                                              {u"brown", 1, 0, 2},
                                              {u"fox", 1, 0, 3},
                                              {u"Title", 0, 1, 3}}));
  EXPECT_EQ(recorder.NewRef, 42u);
  t.Rollback();
}

}  // namespace
}  // namespace nx
