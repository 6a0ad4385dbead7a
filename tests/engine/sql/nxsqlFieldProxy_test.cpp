// Field proxies on a real engine: a table of types (presented type, bit
// length, a value stored and read back, the column named in a failed
// conversion), BLOB columns, grouping rows, read-only values and two
// threads' first name lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ProxyTestSupport.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx::test {
namespace {

// Type is the declared type and Presented the one the proxy reports. They differ only for the
// AutoInc column, which shows itself as a Word32.
struct TTypeCase {
  const char* Name;
  TnxFieldType Type;
  int32_t Units;
  TnxFieldType Presented;
  int32_t BitLength;
  Variant Value;
};

// The integers count four per byte, so Int16 has 8 and Int64 has 32. Text of 10 units has 8 * (10
// + 1) = 88, wide text twice that. Values such as 1 << 40 and 4000000000 do not fit a signed
// 32-bit integer, so a narrowed value would be noticed.
std::vector<TTypeCase> TypeCases() {
  return {
      {"FBool", nxtBoolean, 0, nxtBoolean, 4, Variant(true)},
      {"FInt8", nxtInt8, 0, nxtInt8, 4, Variant(int32_t(-7))},
      {"FInt16", nxtInt16, 0, nxtInt16, 8, Variant(int32_t(-300))},
      {"FInt32", nxtInt32, 0, nxtInt32, 16, Variant(int32_t(-70000))},
      {"FInt64", nxtInt64, 0, nxtInt64, 32, Variant(int64_t(1) << 40)},
      {"FWord32", nxtWord32, 0, nxtWord32, 16, Variant(int64_t(4000000000))},
      {"FAuto", nxtAutoInc, 0, nxtWord32, 16, Variant(int32_t(77))},
      {"FDouble", nxtDouble, 0, nxtDouble, 32, Variant(2.5)},
      {"FCurrency", nxtCurrency, 0, nxtCurrency, 32, Variant(Currency::FromDouble(12.34))},
      {"FDate", nxtDate, 0, nxtDate, 16, Variant::FromDateTime(TDateTime(45000))},
      {"FDateTime", nxtDateTime, 0, nxtDateTime, 32, Variant::FromDateTime(TDateTime(45000.5))},
      {"FText", nxtNullString, 10, nxtNullString, 88, Variant(std::string("hello"))},
      {"FShort", nxtShortString, 10, nxtShortString, 88, Variant(std::string("abc"))},
      {"FWide", nxtWideString, 10, nxtWideString, 176, Variant(std::u16string(u"w\u00e9de"))},
      {"FGuid", nxtGuid, 0, nxtGuid, 320,
       Variant(std::string("{01234567-89AB-CDEF-0123-456789ABCDEF}"))},
      {"FBytes", nxtByteArray, 4, nxtByteArray, 16,
       Variant::FromBytes(std::vector<uint8_t>{1, 2, 3, 4})},
  };
}

// The base class is built first, so Db is ready when this constructor makes the table. Its columns
// come from TypeCases, and a new case gets its column without further changes.
struct TTypeWorld : TProxyWorld {
  TTypeWorld() {
    auto d = TnxServerDataDict::Create();
    for (const TTypeCase& c : TypeCases())
      d->FieldsDescriptor().AddField(c.Name, "", c.Type, c.Units, 0, false);
    d->CreateAutoIncDescriptor();
    d->CheckValid(true);
    EXPECT_EQ(Db->TableCreate(false, "Types", "", *d, 0, false), 0);
  }
};

TEST(nxsqlFieldProxyTypes, EachTypePresentsItselfAndKeepsItsValue) {
  TTypeWorld world;
  auto table = world.Open("Types");
  table->InitRecordBuffer();
  for (const TTypeCase& c : TypeCases()) {
    SCOPED_TRACE(c.Name);
    TnxSqlFieldProxy& field = *table->FindField(c.Name);
    EXPECT_EQ(field.FieldType(), c.Presented);
    EXPECT_EQ(field.RealType(), c.Type);
    EXPECT_EQ(field.GetBitLength(), c.BitLength) << "data length " << field.GetDataLength();
    EXPECT_TRUE(field.SetValue(c.Value, 0, false));
  }
  ASSERT_EQ(table->InsertRecord(false), 0);
  // A second proxy reads the row, so the values come from the stored record and not from the
  // buffer they were written to.
  auto reader = world.Open("Types");
  ASSERT_TRUE(reader->First());
  for (const TTypeCase& c : TypeCases()) {
    SCOPED_TRACE(c.Name);
    Variant value;
    reader->FindField(c.Name)->GetValue(nullptr, value);
    // Byte arrays are compared byte by byte. The others are compared as text, which lets the value
    // come back in a different variant type, as long as it reads the same.
    if (c.Value.IsByteArray())
      EXPECT_EQ(value.BytesRef(), c.Value.BytesRef());
    else
      EXPECT_EQ(value.AsString(), c.Value.AsString());
  }
}

TEST(nxsqlFieldProxyTypes, AFailedConversionNamesTheColumnAndLeavesItAsItWas) {
  TTypeWorld world;
  auto table = world.Open("Types");
  table->InitRecordBuffer();
  for (const char* name : {"FInt8", "FInt32", "FDate", "FGuid"}) {
    SCOPED_TRACE(name);
    TnxSqlFieldProxy& field = *table->FindField(name);
    try {
      // "300" is a proper number but lies outside Int8's -128 to 127, so that case tests the
      // range; the other columns get text that is no value of their type.
      field.SetValue(Variant(std::string(name == std::string("FInt8") ? "300" : "not a value")),
                     0, false);
      ADD_FAILURE() << "converted";
    } catch (const Exception& e) {
      const std::string message = e.what();
      const std::string suffix = " [Field: " + std::string(name) + "]";
      // The minimum guards the subtraction: with a message shorter than the suffix, the unsigned
      // difference would wrap round and substr would throw.
      EXPECT_EQ(message.substr(message.size() - std::min(message.size(), suffix.size())), suffix);
    }
    // The column was null after InitRecordBuffer and must still be null after the failed
    // conversion.
    EXPECT_TRUE(field.IsNull());
  }
}

TEST(nxsqlFieldProxyTypes, ValuesAreRefusedWhileTheTableSaysReadOnly) {
  TProxyWorld world;
  auto table = world.Open("People");
  // The switch belongs to the table, yet the refusal comes from the field's SetValue and names
  // both table and column.
  table->SetValuesReadOnly(true);
  try {
    table->FindField("A")->SetValue(Variant(1), 0, false);
    ADD_FAILURE() << "stored";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The value of column People.A cannot be modified in this context");
  }
}

// ------------------------------------------------------------------ BLOBs

class nxsqlFieldProxyBlob : public ::testing::Test {
protected:
  // Data and Note belong to Table and are usable only as long as it is open.
  void SetUp() override {
    Table = World.Open("People");
    Data = Table->FindField("Data");
    Note = Table->FindField("Note");
  }
  void TearDown() override { Table.reset(); }

  // A stored row whose Data holds Bytes; the table stands on it.
  void StoreRow(const std::vector<uint8_t>& bytes) {
    Table->InitRecordBuffer();
    Table->FindField("A")->SetValue(Variant(1), 0, false);
    Table->FindField("B")->SetValue(Variant(1), 0, false);
    Data->SetValue(Variant::FromBytes(bytes), 0, false);
    ASSERT_EQ(Table->InsertRecord(false), 0);
    // Lands on the new row because the table holds no other; a test that stores several rows in
    // turn deletes each one first.
    ASSERT_TRUE(Table->First());
  }
  std::vector<uint8_t> Read() {
    Variant value;
    Data->GetValue(nullptr, value);
    // A null column and an empty one both come back as an empty vector, so tests that care about
    // the difference ask IsNull.
    return value.IsNull() ? std::vector<uint8_t>{} : value.BytesRef();
  }
  bool BlobExists(TnxBlobNr blobNr) {
    uint32_t length = 0;
    // The cursor is asked by number, which still works when the field no longer refers to the
    // BLOB; a result of 0 means it is there.
    return Table->GetCursor()->DoBlobGetLength(Data->FieldIndex(), blobNr, length, false) == 0;
  }

  TProxyWorld World;
  std::unique_ptr<TnxSqlTableProxy> Table;
  TnxSqlFieldProxy* Data = nullptr;
  TnxSqlFieldProxy* Note = nullptr;
};

TEST_F(nxsqlFieldProxyBlob, NullAndEmptyDeleteTheBlob) {
  for (const Variant& gone : {Variant::Null(), Variant(std::string())}) {
    StoreRow({1, 2, 3});
    // The number is kept now, because the field loses it when the value is removed.
    const TnxBlobNr blobNr = Data->GetBlobRef();
    ASSERT_NE(blobNr, 0u);
    EXPECT_EQ(Data->SetValue(gone, 0, false), !gone.IsNullOrEmpty());
    EXPECT_TRUE(Data->IsNull());
    EXPECT_FALSE(BlobExists(blobNr));
    // Leaves the table empty for the next round, whose StoreRow expects First to find its own row.
    ASSERT_EQ(Table->DeleteRecord(), 0);
  }
}

TEST_F(nxsqlFieldProxyBlob, AShorterValueTruncatesAndALongerOneExtends) {
  StoreRow({1, 2, 3, 4, 5, 6});
  const TnxBlobNr blobNr = Data->GetBlobRef();
  Data->SetValue(Variant::FromBytes(std::vector<uint8_t>{9, 9}), 0, false);
  // The value is rewritten under the same BLOB number. Without truncation, six bytes overwritten
  // by two would read 9, 9, 3, 4, 5, 6.
  EXPECT_EQ(Data->GetBlobRef(), blobNr);
  EXPECT_EQ(Read(), (std::vector<uint8_t>{9, 9}));
  Data->SetValue(Variant::FromBytes(std::vector<uint8_t>(100, 7)), 0, false);
  EXPECT_EQ(Read(), std::vector<uint8_t>(100, 7));
  // Read back and written unchanged, the value keeps its length.
  Variant value;
  Data->GetValue(nullptr, value);
  Data->SetValue(value, 0, false);
  EXPECT_EQ(Read().size(), 100u);
}

TEST_F(nxsqlFieldProxyBlob, ArraysOfAnyLowerBoundKeepEveryByte) {
  for (const int32_t low : {0, 1, 5}) {
    SCOPED_TRACE(low);
    Table->InitRecordBuffer();
    Data->SetValue(Variant::FromBytes(std::vector<uint8_t>{4, 5, 6}, low), 0, false);
    EXPECT_EQ(Read(), (std::vector<uint8_t>{4, 5, 6}));
    // The record is never inserted, so the BLOB made for it has to be freed by hand before the
    // next round starts a new buffer.
    Data->FreeBlob();
  }
}

TEST_F(nxsqlFieldProxyBlob, MemoTextComesBackAsWideText) {
  Table->InitRecordBuffer();
  Note->SetValue(Variant(std::u16string(u"caf\u00e9 au lait")), 0, false);
  Variant value;
  Note->GetValue(nullptr, value);
  EXPECT_EQ(value.VarType(), varOleStr);
  EXPECT_EQ(value.WideRef(), u"caf\u00e9 au lait");
  Note->SetValue(Variant(int32_t(42)), 0, false);  // anything else as text
  Note->GetValue(nullptr, value);
  EXPECT_EQ(value.WideRef(), u"42");
}

TEST_F(nxsqlFieldProxyBlob, AFailedCreateOrReadRaisesAndKeepsNothing) {
  auto readOnly = World.Open("People", 0);
  readOnly->InitRecordBuffer();
  // This table is opened read-only, so no BLOB can be created; the column must stay null and not
  // refer to one.
  TnxSqlFieldProxy& data = *readOnly->FindField("Data");
  EXPECT_THROW(data.SetValue(Variant(std::string("abc")), 0, false), EnxSqlFieldProxyException);
  EXPECT_TRUE(data.IsNull());
  // A BLOB number that names nothing cannot be read.
  Table->InitRecordBuffer();
  Data->SetBlobRef(0x0000123400000010ull);
  Variant value = Variant(std::string("previous row"));
  EXPECT_THROW(Data->GetValue(nullptr, value), EnxSqlFieldProxyException);
}

// ------------------------------------------------------------- grouping

struct TGroupingDouble : InxSqlGroupingKeyView {
  // Stands for a grouping row whose key has a single segment, the column B in either case;
  // FindSegment answers -1 for other names.
  bool HasGroupingKey() const override { return true; }
  int32_t FindSegment(std::string_view name) const override {
    return name.size() == 1 && (name[0] == 'b' || name[0] == 'B') ? 0 : -1;
  }
  bool SegmentIsNull(int32_t) const override { return Null; }
  const uint8_t* SegmentData(int32_t) const override { return Bytes; }
  bool Null = false;
  uint8_t Bytes[4] = {};
};

TEST(nxsqlFieldProxyGrouping, AColumnIsReadFromTheGroupingKey) {
  TProxyWorld world;
  auto table = world.Open("People");
  table->InitRecordBuffer();
  TGroupingDouble row;
  const int32_t b = 1234;
  std::memcpy(row.Bytes, &b, sizeof b);
  Variant value;
  // B is null in the table's own buffer, so 1234 can only come from the key's bytes.
  table->FindField("B")->GetValue(&row, value);
  EXPECT_EQ(value.AsInteger(), 1234);
  row.Null = true;
  table->FindField("B")->GetValue(&row, value);
  EXPECT_TRUE(value.IsNull());
  // Missing from the key: refused even though the column is null.
  try {
    table->FindField("A")->GetValue(&row, value);
    ADD_FAILURE() << "read";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Referenced field \"A\" must be in the grouping list.");
  }
}

// ------------------------------------------------------------- name lookup

TEST(nxsqlFieldProxyNames, TwoThreadsFirstLookupsFindTheSameColumns) {
  TProxyWorld world;
  // The second proxy works on another database object, so the two threads share no table proxy,
  // only the name index.
  TnxServerDatabase* other = world.Database();
  auto first = world.Open("People");
  auto second = world.Open("People", 1, other);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Each thread reports itself ready and then spins until go is set, so that both start their
  // lookups as close together as possible. No name may be looked up before, or the index would
  // already exist.
  const auto lookUp = [&](TnxSqlTableProxy* table, std::vector<int32_t>* found) {
    ++ready;
    while (!go.load()) std::this_thread::yield();
    for (const char* name : {"name", "ID", "Data", "b", "a", "note", "nothing"}) {
      TnxSqlFieldProxy* field = table->FindField(name);
      found->push_back(field ? field->FieldIndex() : -1);
    }
  };
  std::vector<int32_t> one, two;
  std::thread a(lookUp, first.get(), &one), b(lookUp, second.get(), &two);
  while (ready.load() < 2) std::this_thread::yield();
  go = true;
  // The result vectors are unprotected and may be read only after both threads have ended.
  a.join();
  b.join();
  // Positions in the order of the names asked: "name" is column 3, "ID" is 0, "Data" is 5, and the
  // unknown "nothing" gives -1.
  const std::vector<int32_t> expected{3, 0, 5, 2, 1, 4, -1};
  EXPECT_EQ(one, expected);
  EXPECT_EQ(two, expected);
  // Whichever thread came first, both proxies must end up with one and the same index.
  EXPECT_EQ(first->GetSharedFieldNameIndex(), second->GetSharedFieldNameIndex());
}

}  // namespace
}  // namespace nx::test
