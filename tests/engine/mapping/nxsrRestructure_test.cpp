// A restructure-shaped run: a table of twelve fields of every family (BLOBs
// too) carried into a changed layout record by record, as the background
// task does it; and four threads, each with its own clone of the
// descriptor and its own engine, mapping the same records to the same
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "MapperCursorDouble.h"
#include "MappingTestSupport.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrRecordMapperEngine.h"

namespace nx::test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TMappingEnvironment);

uint32_t Seed() {
  if (const char* s = std::getenv("NX_SEED")) return uint32_t(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

struct TTables {
  TTables(bool withBlobs) {
    TnxFieldsDescriptor& s = source.Fields();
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
    TnxFieldsDescriptor& t = target.Fields();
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
  }
  std::vector<std::vector<uint8_t>> MakeRecords(uint32_t seed, int count) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> records;
    TnxFieldsDescriptor& s = source.Fields();
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> r = source.NewRecord();
      auto put = [&](int field, const void* v) {
        if (rng() % 10 != 0) s.WriteFieldData(field, r.data(), v);  // some nulls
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
      if (s.Field(10).FieldType() == nxtBlobMemo) {
        const TnxBlobNr nr = source.AddBlob({note.begin(), note.end()});
        put(10, &nr);
      } else {
        std::vector<uint8_t> n(31, 0);
        std::memcpy(n.data(), note.data(), note.size());
        put(10, n.data());
      }
      const int32_t gone = int32_t(rng());
      put(11, &gone);
      records.push_back(std::move(r));
    }
    return records;
  }
  TMemoryCursor source, target;
};

std::unique_ptr<TnxTableMapperDescriptor> Descriptor(TTables& t) {
  auto d = std::make_unique<TnxTableMapperDescriptor>();
  d->MapMatchingNames(*t.source.Dictionary, *t.target.Dictionary, dlaNull);
  // Defaults and numbering for nulls, as a restructure asks.
  auto& records = static_cast<TnxRecordMapperDescriptor&>(*d->RecordMapper());
  for (int32_t i = 0; i < records.GetFieldMappingCount(); ++i)
    records.GetFieldMapping(i).SetApplyDefaults(true);
  return d;
}

TEST(Restructure, ThousandRecordsIntoAChangedLayout) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  TTables t(true);
  const auto records = t.MakeRecords(seed, 1000);
  t.source.AutoInc = 1000;
  auto descriptor = Descriptor(t);
  auto& recordMapper = *descriptor->RecordMapper();
  auto engine = TnxBaseRecordMapperEngine::CreateForDescriptor(recordMapper, &t.source, &t.target);
  engine->BeginMapping();
  TnxFieldsDescriptor& s = t.source.Fields();
  TnxFieldsDescriptor& f = t.target.Fields();
  uint32_t nextId = 1000;
  for (const auto& in : records) {
    std::vector<uint8_t> out = t.target.NewRecord();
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
        expectNull = std::strlen(reinterpret_cast<const char*>(in.data() + s.Field(7).fdOffset())) > 10;
      EXPECT_EQ(f.IsFieldNull(k, out.data()), expectNull) << k;
    }
    int32_t added = 0;
    std::memcpy(&added, out.data() + f.Field(11).fdOffset(), 4);
    EXPECT_EQ(added, -1);
    // The memo's text arrives in the string.
    if (!s.IsFieldNull(10, in.data())) {
      TnxBlobNr nr = 0;
      std::memcpy(&nr, in.data() + s.Field(10).fdOffset(), 8);
      const auto& blob = t.source.Blobs.at(nr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data() + f.Field(10).fdOffset())),
                std::string(blob.begin(), blob.end()));
    }
  }
  engine->EndMapping();
  EXPECT_GE(t.target.AutoInc, 1000u);
}

TEST(Restructure, FourThreadsMapTheSameRecordsToTheSameBytes) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  TTables shared(false);
  const auto records = shared.MakeRecords(seed, 1000);
  auto descriptor = Descriptor(shared);
  std::vector<std::vector<std::vector<uint8_t>>> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Each thread its own clone and its own cursors over the one layout.
      auto clone = descriptor->Clone();
      TMemoryCursor source, target;
      source.Dictionary = TnxDataDictionary::Create();
      source.Dictionary->InitFromTable(*shared.source.Dictionary);
      target.Dictionary = TnxDataDictionary::Create();
      for (int k = 0; k < shared.target.Fields().GetFieldCount(); ++k) {
        const TnxFieldDescriptor& f = shared.target.Fields().Field(k);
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
