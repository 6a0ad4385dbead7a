// A restructure-shaped run: a table of thirteen fields of every family
// (BLOBs too) carried into a changed layout record by record, as the
// background task does it, over in-memory cursors and between two table
// files in one storage transaction; and four threads, each with its own clone of the
// descriptor and its own engine, mapping the same records to the same
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MapperCursorDouble.h"
#include "MappingTestSupport.h"
#include "TableFileCursor.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrRecordMapperEngine.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kRestructureEnvironment = nxtest::AddUnitEnvironment<TMappingEnvironment>(__FILE__);

uint32_t Seed() {
  if (const char* s = std::getenv("NX_SEED")) return uint32_t(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

using TBytes = std::vector<uint8_t>;

// The source layout: a field of every family; with BLOBs a memo and a
// binary BLOB.
void AddSourceFields(TnxFieldsDescriptor& s, bool withBlobs) {
  s.AddField("Id", "", nxtAutoInc, 0, 0, false);
  s.AddField("Small", "", nxtInt16, 0, 0, false);
  s.AddField("Big", "", nxtInt64, 0, 0, false);
  s.AddField("Ratio", "", nxtDouble, 0, 0, false);
  s.AddField("Price", "", nxtCurrency, 0, 0, false);
  s.AddField("Flag", "", nxtBoolean, 0, 0, false);
  s.AddField("Day", "", nxtDate, 0, 0, false);
  s.AddField("Title", "", nxtNullString, 20, 0, false);
  s.AddField("Code", "", nxtShortString, 8, 0, false);
  s.AddField("Key", "", nxtGuid, 0, 0, false);
  s.AddField("Note", "", withBlobs ? nxtBlobMemo : nxtNullString, 30, 0, false);
  s.AddField("Gone", "", nxtInt32, 0, 0, false);
  if (withBlobs) s.AddField("Doc", "", nxtBlob, 0, 0, false);
}

// The changed layout: other types, lengths, letter case, a field gone and
// one added with a default.
void AddTargetFields(TnxFieldsDescriptor& t, bool withBlobs) {
  t.AddField("ID", "", nxtAutoInc, 0, 0, false);
  t.AddField("small", "", nxtInt32, 0, 0, false);       // widened
  t.AddField("BIG", "", nxtInt32, 0, 0, false);         // narrowed: may not fit
  t.AddField("Ratio", "", nxtSingle, 0, 0, false);
  t.AddField("Price", "", nxtBCD, 10, 2, false);
  t.AddField("Flag", "", nxtInt8, 0, 0, false);
  t.AddField("Day", "", nxtDateTime, 0, 0, false);
  t.AddField("Title", "", nxtWideString, 10, 0, false);  // shorter, wide
  t.AddField("Code", "", nxtNullString, 8, 0, false);
  t.AddField("Key", "", nxtNullString, 40, 0, false);    // GUID as text
  t.AddField("Note", "", withBlobs ? nxtNullString : nxtWideString, 30, 0, false);
  auto& added = t.AddField("Added", "", nxtInt32, 0, 0, false);
  static_cast<TnxConstDefaultValueDescriptor&>(
      added.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()))
      .SetValueFromVariant(Variant(int32_t(-1)));
  if (withBlobs) t.AddField("Doc", "", nxtBlob, 0, 0, false);  // copied between tables
}

TBytes NewRecord(const TnxFieldsDescriptor& fields) {
  TBytes r(size_t(fields.GetRecordLength()));
  fields.InitRecord(r.data());
  return r;
}

TnxBlobNr AddBlob(InxFieldMapperCursor& cursor, int32_t field, const std::string& bytes) {
  TnxBlobNr nr = 0;
  EXPECT_EQ(cursor.DoBlobCreate(field, nr), 0);
  EXPECT_EQ(cursor.DoBlobWrite(field, nr, 0, int64_t(bytes.size()), bytes.data()), 0);
  return nr;
}

std::string BlobText(InxFieldMapperCursor& cursor, int32_t field, TnxBlobNr nr) {
  int64_t length = -1;
  EXPECT_EQ(cursor.DoBlobGetLength(field, nr, length), 0);
  TMemoryStream stream;
  EXPECT_EQ(cursor.DoBlobRead(field, nr, 0, length, stream), 0);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
}

// Seeded records of the source layout, some fields null; the BLOBs are
// made through the cursor, and their contents kept by number in Blobs.
std::vector<TBytes> MakeRecords(InxFieldMapperCursor& cursor, const TnxFieldsDescriptor& s,
                                uint32_t seed, int count,
                                std::map<TnxBlobNr, std::string>* blobs = nullptr) {
  std::mt19937 rng(seed);
  std::vector<TBytes> records;
  const bool withBlobs = s.Field(10).FieldType() == nxtBlobMemo;
  for (int i = 0; i < count; ++i) {
    TBytes r = NewRecord(s);
    auto put = [&](int field, const void* v) {
      if (rng() % 10 != 0) s.WriteFieldData(field, r.data(), v);  // some nulls
    };
    auto putBlob = [&](int field, const std::string& bytes) {
      const TnxBlobNr nr = AddBlob(cursor, field, bytes);
      if (blobs) (*blobs)[nr] = bytes;
      put(field, &nr);
    };
    const uint32_t id = uint32_t(i + 1);
    put(0, &id);
    const int16_t small = int16_t(rng());
    put(1, &small);
    const int64_t big = (rng() % 2) ? int64_t(rng() % 1000) : (int64_t(rng() % 1000000 + 1) << 32);
    put(2, &big);
    const double ratio = double(rng()) / 7.0;
    put(3, &ratio);
    const int64_t price = int64_t(rng() % 1000000) * 100;  // whole cents
    put(4, &price);
    const uint8_t flag = uint8_t(rng() % 2);
    put(5, &flag);
    const int32_t day = int32_t(700000 + rng() % 50000);
    put(6, &day);
    std::vector<uint8_t> title(21, 0);
    for (size_t k = 0, n = rng() % 20; k < n; ++k) title[k] = uint8_t('a' + rng() % 26);
    put(7, title.data());
    std::vector<uint8_t> code(9, 0);
    code[0] = uint8_t(rng() % 9);
    for (int k = 1; k <= code[0]; ++k) code[size_t(k)] = uint8_t('A' + rng() % 26);
    put(8, code.data());
    uint8_t guid[16];
    for (uint8_t& b : guid) b = uint8_t(rng());
    put(9, guid);
    const std::string note = "note " + std::to_string(rng() % 100000);
    if (withBlobs) {
      putBlob(10, note);
    } else {
      std::vector<uint8_t> n(31, 0);
      std::memcpy(n.data(), note.data(), note.size());
      put(10, n.data());
    }
    const int32_t gone = int32_t(rng());
    put(11, &gone);
    if (withBlobs) {
      // Mostly small, now and then past a block.
      std::string doc(rng() % 16 == 0 ? 5000 + rng() % 5000 : rng() % 200 + 1, '\0');
      for (char& c : doc) c = char(rng());
      putBlob(12, doc);
    }
    records.push_back(std::move(r));
  }
  return records;
}

std::unique_ptr<TnxTableMapperDescriptor> Descriptor(TnxBaseTableDescriptor& source,
                                                     TnxBaseTableDescriptor& target) {
  auto d = std::make_unique<TnxTableMapperDescriptor>();
  d->MapMatchingNames(source, target, dlaNull);
  // Defaults and numbering for nulls, as a restructure asks.
  auto& records = static_cast<TnxRecordMapperDescriptor&>(*d->RecordMapper());
  for (int32_t i = 0; i < records.GetFieldMappingCount(); ++i)
    records.GetFieldMapping(i).SetApplyDefaults(true);
  return d;
}

uint32_t Counter(InxFieldMapperCursor& cursor) {
  uint32_t value = 0;
  EXPECT_EQ(cursor.DoGetAutoIncValue(value), 0);
  return value;
}

// The restructure loop with its checks: the source's counter set to 1000,
// each record mapped and checked field by field as the matrix says, then
// handed to Store; the target's counter at least 1000 at the end.
void RestructureAndCheck(InxFieldMapperCursor& source, const TnxFieldsDescriptor& s,
                         InxFieldMapperCursor& target, const TnxFieldsDescriptor& f,
                         const std::vector<TBytes>& records,
                         const std::map<TnxBlobNr, std::string>& blobs,
                         const std::function<void(const TBytes&)>& store) {
  ASSERT_EQ(source.SetAutoIncValueUnlocked(1000), 0);
  auto descriptor = Descriptor(source.GetTableDescriptor(), target.GetTableDescriptor());
  auto& recordMapper = *descriptor->RecordMapper();
  auto engine = TnxBaseRecordMapperEngine::CreateForDescriptor(recordMapper, &source, &target);
  engine->BeginMapping();
  const bool withBlobs = s.GetFieldCount() > 12;
  uint32_t nextId = 1000;
  for (const auto& in : records) {
    TBytes out = NewRecord(f);
    ASSERT_EQ(engine->MapRecord(in.data(), out.data()), 0);
    // Id: kept, or numbered on from the source's counter.
    uint32_t id = 0;
    std::memcpy(&id, out.data() + f.Field(0).fdOffset(), 4);
    if (s.IsFieldNull(0, in.data())) {
      EXPECT_EQ(id, ++nextId);
    } else {
      nextId = std::max(nextId, id);
    }
    // Small widened exactly; Big null when it does not fit.
    if (!s.IsFieldNull(1, in.data())) {
      int16_t a = 0;
      int32_t b = 0;
      std::memcpy(&a, in.data() + s.Field(1).fdOffset(), 2);
      std::memcpy(&b, out.data() + f.Field(1).fdOffset(), 4);
      EXPECT_EQ(b, a);
    }
    if (!s.IsFieldNull(2, in.data())) {
      int64_t a = 0;
      std::memcpy(&a, in.data() + s.Field(2).fdOffset(), 8);
      EXPECT_EQ(f.IsFieldNull(2, out.data()), a > INT32_MAX);
    }
    // Null sources stay null; the unmapped field gets its default.
    for (int k = 3; k <= 9; ++k) {
      bool expectNull = s.IsFieldNull(k, in.data());
      // A title longer than the ten units left is refused, so null.
      if (k == 7 && !expectNull)
        expectNull =
            std::strlen(reinterpret_cast<const char*>(in.data() + s.Field(7).fdOffset())) > 10;
      EXPECT_EQ(f.IsFieldNull(k, out.data()), expectNull) << k;
    }
    int32_t added = 0;
    std::memcpy(&added, out.data() + f.Field(11).fdOffset(), 4);
    EXPECT_EQ(added, -1);
    if (withBlobs) {
      TnxBlobNr nr = 0;
      // The memo's text arrives in the string.
      if (!s.IsFieldNull(10, in.data())) {
        std::memcpy(&nr, in.data() + s.Field(10).fdOffset(), 8);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + f.Field(10).fdOffset())),
                  blobs.at(nr));
      }
      // The binary BLOB is copied into the target's table; the source's
      // stays as it was.
      EXPECT_EQ(f.IsFieldNull(12, out.data()), s.IsFieldNull(12, in.data()));
      if (!s.IsFieldNull(12, in.data())) {
        TnxBlobNr copy = 0;
        std::memcpy(&nr, in.data() + s.Field(12).fdOffset(), 8);
        std::memcpy(&copy, out.data() + f.Field(12).fdOffset(), 8);
        ASSERT_NE(copy, 0u);
        EXPECT_EQ(BlobText(target, 12, copy), blobs.at(nr));
        EXPECT_EQ(BlobText(source, 12, nr), blobs.at(nr));
      }
    }
    store(out);
  }
  engine->EndMapping();
  EXPECT_GE(Counter(target), 1000u);
}

TEST(Restructure, ThousandRecordsIntoAChangedLayout) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  TMemoryCursor source, target;
  AddSourceFields(source.Fields(), true);
  AddTargetFields(target.Fields(), true);
  std::map<TnxBlobNr, std::string> blobs;
  const auto records = MakeRecords(source, source.Fields(), seed, 1000, &blobs);
  RestructureAndCheck(source, source.Fields(), target, target.Fields(), records, blobs,
                      [](const TBytes&) {});
}

// The same between two table files, the records read from the source's
// record engine and written to the target's, in one storage transaction;
// after the commit the target file, reopened, holds them and its counter.
TEST(Restructure, ThousandRecordsBetweenTableFilesInOneTransaction) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  TTableFiles files;
  auto sourceLayout = TnxServerDataDict::Create();
  AddSourceFields(sourceLayout->FieldsDescriptor(), true);
  auto targetLayout = TnxServerDataDict::Create();
  AddTargetFields(targetLayout->FieldsDescriptor(), true);
  TTableFileCursor source(files, "Source", std::move(sourceLayout));
  TTableFileCursor target(files, "Target", std::move(targetLayout));
  std::map<TnxBlobNr, std::string> blobs;
  std::vector<TBytes> records;
  {
    TFileTransaction t(*files.Manager, false, nullptr);
    source.Transaction = &t;
    records = MakeRecords(source, source.Fields(), seed, 1000, &blobs);
    for (const TBytes& r : records) source.Insert(r);
    t.Commit();
    source.EndTransaction(&t);
  }
  source.Reopen();
  TFileTransaction t(*files.Manager, false, nullptr);
  source.Transaction = target.Transaction = &t;
  const std::vector<TBytes> stored = source.ReadAll();
  ASSERT_EQ(stored.size(), records.size());
  std::vector<TBytes> mapped;
  RestructureAndCheck(source, source.Fields(), target, target.Fields(), stored, blobs,
                      [&](const TBytes& out) {
                        target.Insert(out);
                        mapped.push_back(out);
                      });
  t.Commit();
  source.EndTransaction(&t);
  target.EndTransaction(&t);
  source.Transaction = target.Transaction = nullptr;
  target.Reopen();
  EXPECT_TRUE(target.ReadAll() == mapped);
  EXPECT_GE(Counter(target), 1000u);
}

TEST(Restructure, FourThreadsMapTheSameRecordsToTheSameBytes) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  TMemoryCursor shared;
  AddSourceFields(shared.Fields(), false);
  TnxFieldsDescriptor& layout = shared.Fields();
  const auto records = MakeRecords(shared, layout, seed, 1000);
  TMemoryCursor sharedTarget;
  AddTargetFields(sharedTarget.Fields(), false);
  auto descriptor = Descriptor(*shared.Dictionary, *sharedTarget.Dictionary);
  std::vector<std::vector<std::vector<uint8_t>>> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Each thread its own clone and its own cursors over the one layout.
      auto clone = descriptor->Clone();
      TMemoryCursor source, target;
      source.Dictionary = TnxDataDictionary::Create();
      source.Dictionary->InitFromTable(*shared.Dictionary);
      target.Dictionary = TnxDataDictionary::Create();
      for (int k = 0; k < sharedTarget.Fields().GetFieldCount(); ++k) {
        const TnxFieldDescriptor& f = sharedTarget.Fields().Field(k);
        target.Fields().AddField(f.Name(), "", f.FieldType(), f.fdUnits(), f.fdDecPl(), false);
      }
      auto engine =
          TnxBaseRecordMapperEngine::CreateForDescriptor(*clone->RecordMapper(), &source, &target);
      engine->BeginMapping();
      for (const auto& in : records) {
        std::vector<uint8_t> out = target.NewRecord();
        if (engine->MapRecord(in.data(), out.data()) != 0) out.clear();
        results[size_t(i)].push_back(std::move(out));
      }
      engine->EndMapping();
    });
  for (auto& th : threads) th.join();
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(results[size_t(i)] == results[0]) << i;
  EXPECT_EQ(results[0].size(), records.size());
}

}  // namespace
}  // namespace nx::test
