/*
 * Checks a key engine whose key is the record's 64-bit reference and not a field value. Each test
 * builds a small table, takes the engine from it and feeds it references directly, often with no
 * record at all. The tests cover the key bytes and their order, the effect of a filter, and the
 * single field the engine presents to callers that read keys by field.
 */
#include "nxsdKeyEngineRef.h"

#include <gtest/gtest.h>

#include <vector>

#include "KeyTestSupport.h"
#include "nxsdFilterEngineCallback.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kKeyEngineRefEnvironment = nxtest::AddUnitEnvironment<TKeyEnvironment>(__FILE__);

using TBytes = std::vector<uint8_t>;

// Rejects every record, so a key gets built only where the filter is bypassed.
bool Nothing(int32_t, const void*) { return false; }

struct TRefTable : TKeyTable {
  TRefTable() {
    AddField("Id", nxtInt32);
    // The field list is empty because the key takes nothing from the record; Id only gives the
    // record some content.
    AddKey({}, &TnxRefKeyDescriptor::ClassInfo());
  }
};

TEST(RefKeyEngine, TheKeyIsTheReference) {
  TRefTable t;
  TnxBaseKeyEngine& e = t.Engine();
  EXPECT_EQ(e.KeyLength(), 8);
  const TBytes r = t.NewRecord();
  TBytes a(8), b(8);
  EXPECT_EQ(e.BuildKey(r.data(), a.data(), false, 0x0000000500000002ull), 0);
  // Low byte first: 5 * 4294967296 + 2 = 21474836482, the number KeyToText prints below.
  EXPECT_EQ(Hex(a), "02 00 00 00 05 00 00 00");
  // Signed: a reference with the top bit set sorts first.
  EXPECT_EQ(e.BuildKey(nullptr, b.data(), false, 0x8000000000000000ull), 0);
  EXPECT_EQ(e.CompareKeysFull(b.data(), a.data()), -1);
  EXPECT_EQ(e.CompareKeys(a.data(), a.data(), 3, 9), 0);
  // Both sides are the same record, so only the references 1 and 2 can decide; without them the
  // next call finds a tie.
  EXPECT_EQ(e.CompareRecordKeysWithRefs(r.data(), r.data(), 1, 2), -1);
  EXPECT_EQ(e.CompareRecordKeys(r.data(), r.data()), 0);
  EXPECT_EQ(e.KeyToText(a.data()), "21474836482");
}

TEST(RefKeyEngine, PlainOrderIsTheSignedReference) {
  TRefTable t;
  TnxBaseKeyEngine& e = t.Engine();
  const TnxPlainKeyOrder order = e.PlainOrder();
  ASSERT_EQ(order.Kind, nxpkInt64);
  EXPECT_EQ(order.Offset, 0);
  EXPECT_FALSE(order.NullFlag);
  EXPECT_TRUE(e.CoversWholeKey(1, 0));
  std::vector<TBytes> keys;
  // 0xFF and 0x100 would swap places if the stored bytes were compared from the first one on. The
  // last two values are negative when signed, so they belong before 0.
  for (uint64_t r : {0ull, 1ull, 0xFFull, 0x100ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                     0xFFFFFFFFFFFFFFFFull}) {
    keys.emplace_back(8);
    ASSERT_EQ(e.BuildKey(nullptr, keys.back().data(), false, r), 0);
  }
  for (const TBytes& a : keys)
    for (const TBytes& b : keys)
      EXPECT_EQ(nxComparePlainKeys<int64_t>(order, a.data(), b.data()),
                e.CompareKeysFull(a.data(), b.data()));
}

TEST(RefKeyEngine, FilterKeepsRecordsOut) {
  TRefTable t;
  t.Key->SetFilter(std::make_unique<TnxCallbackFilterDescriptor>(0, &Nothing));
  TnxBaseKeyEngine& e = t.Engine();
  const TBytes r = t.NewRecord();
  TBytes k(8);
  EXPECT_EQ(e.BuildKey(r.data(), k.data(), false, 1), nxKeyFiltered);
  // Passing true skips the filter. With false the filter needs a record, so a null one is an error
  // here, though it is accepted in an unfiltered table.
  EXPECT_EQ(e.BuildKey(r.data(), k.data(), true, 1), 0);
  EXPECT_EQ(e.BuildKey(nullptr, k.data(), false, 1), DBIERR_INVALIDPARAM);
}

// The record takes no part: the reference alone is the key's source,
// unless a filter may read the record.
TEST(RefKeyEngine, TheSameReferenceIsTheSameKeySource) {
  TRefTable t;
  TBytes a = t.NewRecord(), b = t.NewRecord();
  t.Dict->Fields->SetFieldValue(b.data(), 0, Variant(int32_t(7)));
  EXPECT_TRUE(t.Engine().SameKeySource(a.data(), b.data(), 5, 5));
  EXPECT_FALSE(t.Engine().SameKeySource(a.data(), a.data(), 5, 6));
  TRefTable filtered;
  filtered.Key->SetFilter(std::make_unique<TnxCallbackFilterDescriptor>(0, &Nothing));
  // Even an identical record and reference do not count as the same source once a filter is set.
  EXPECT_FALSE(filtered.Engine().SameKeySource(a.data(), a.data(), 5, 5));
}

TEST(RefKeyEngine, OneFieldNamedRefNr) {
  TRefTable t;
  auto& e = static_cast<TnxRefKeyEngine&>(t.Engine());
  InxFieldsSource& source = e;
  EXPECT_EQ(source.FieldCount(), 1);
  EXPECT_EQ(source.GetFieldIndexByName("refnr"), 0);
  EXPECT_EQ(source.GetFieldIndexByName("Id"), -1);
  // The engine serves as its own field description, so no separate object stands behind index 0.
  EXPECT_EQ(source.GetFieldInterface(0), static_cast<InxFieldInfo*>(&e));
  EXPECT_EQ(source.GetFieldInterface(0)->GetType(), nxtInt64);
  EXPECT_EQ(source.GetDataOffset(), 0);
  TBytes key(8);
  e.BuildKey(nullptr, key.data(), true, 42);
  uint16_t type, units;
  bool isNull;
  const uint8_t* data;
  ASSERT_TRUE(source.GetFieldDataInfo(0, key.data(), type, units, isNull, data));
  EXPECT_EQ(type, nxtInt64);
  EXPECT_FALSE(isNull);
  // A null key is still a valid request and reports a null value; only a bad field index makes the
  // call return false.
  ASSERT_TRUE(source.GetFieldDataInfo(0, nullptr, type, units, isNull, data));
  EXPECT_TRUE(isNull);
  EXPECT_FALSE(source.GetFieldDataInfo(1, key.data(), type, units, isNull, data));
  Variant v;
  e.KeyToVariant(key.data(), -1, v);
  EXPECT_EQ(v.AsInt64(), 42);
  EXPECT_THROW(e.KeyToVariant(key.data(), 1, v), EnxBaseKeyEngineException);
}

}  // namespace
}  // namespace nx::test
