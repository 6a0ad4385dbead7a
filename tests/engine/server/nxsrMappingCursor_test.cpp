/*
 * Presents the records of a table through a mapping cursor under a different set of fields, and
 * checks that reading, writing, bookmarks, filters and scans work through the presented fields.
 * The fixture fills three tables with the same rows but different indexes; Map opens a plain
 * cursor on one of them and joins it to a handler that translates field numbers and copies records
 * both ways. Writes made through the mapping are read back by Stored, through a separate plain
 * cursor. Filter and scan callbacks read fields through a global descriptor pointer, which a test
 * must set before the callbacks run.
 */
#include "nxsrMappingCursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerSessionSupport.h"
#include "nxllStreams.h"
#include "nxllTypes.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdFilterEngineCallback.h"
#include "nxsdKeyEngineComp.h"
#include "nxsrServerEngineTableCursor.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kMappingCursorEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Source fields: Id 0, Name 1, Qty 2, Memo 3, Note 4. Kinds of index:
// "Parts" has "ById" (the default, keying a field the mapping does not
// present) and "ByName" (Name, Qty); "Seq" keeps the record-reference index
// before "ByName"; "Loose" has no index.
std::unique_ptr<TnxServerDataDict> PartsDictionary(std::string_view table) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtInt32, 0, 0, false);
  f.AddField("Name", "", nxtNullString, 20, 0, false);
  f.AddField("Qty", "", nxtInt32, 0, 0, false);
  f.AddField("Memo", "", nxtBlob, 0, 0, false);
  f.AddField("Note", "", nxtNullString, 10, 0, false);
  d->CreateBlobDescriptor();
  if (table == "Loose") {
    // Leaves the table without any index, so its records come in insertion order.
    d->RemoveIndicesDescriptor();
  } else {
    auto& indices = d->EnsureIndicesDescriptor();
    if (table == "Parts") {
      // Drops the record-reference index at position 0, so "ById" takes that position and becomes
      // the default set further down.
      indices.RemoveIndex(0);
      // The cast holds because the class info passed to AddIndex asks for exactly this key
      // descriptor type.
      static_cast<TnxCompKeyDescriptor&>(
          indices.AddIndex("ById", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
              .KeyDescriptor())
          .AddKeyField(0);
    }
    auto& byName = static_cast<TnxCompKeyDescriptor&>(
        indices.AddIndex("ByName", 0, nxIndexDuplicates, "", &TnxCompKeyDescriptor::ClassInfo())
            .KeyDescriptor());
    // The order of these two calls is the order of the key: Name first, then Qty. The presented
    // index must show the same order under its own field numbers, 1 and then 0.
    byName.AddKeyField(1);
    byName.AddKeyField(2);
    // Position 0 is "ById" for "Parts" and the record-reference index for "Seq".
    indices.SetDefaultIndex(0);
  }
  d->CheckValid(true);
  return d;
}

// Presented fields: Qty 0, Name 1, Memo 2 (source fields 2, 1, 3).
const std::vector<int32_t> kPresentedToSource = {2, 1, 3};

// A fixed mapping driven by kPresentedToSource. It keeps only a reference to the source's fields
// descriptor, so the source cursor's table descriptor has to outlive the handler's last copy.
class TPresentHandler : public TnxBaseMappingHandler {
public:
  TPresentHandler(TnxFieldsDescriptor& sourceFields)
      : TnxBaseMappingHandler(TnxDataDictionary::Create()), FSourceFields(sourceFields) {
    // The fields must be added in the order of kPresentedToSource, because a presented field
    // number is used directly as a position in that vector.
    TnxFieldsDescriptor& f = Presented();
    f.AddField("Qty", "", nxtInt32, 0, 0, false);
    f.AddField("Name", "", nxtNullString, 20, 0, false);
    f.AddField("Memo", "", nxtBlob, 0, 0, false);
    // No index is defined on the presented side here; the one OrderIndexAndBookmarks finds there
    // comes about when the mapping cursor is made.
    DataDictionary()->RemoveIndicesDescriptor();
  }
  TnxFieldsDescriptor& Presented() { return DataDictionary()->FieldsDescriptor(); }

  // Presented 0, 1 and 2 give source 2, 1 and 3. Any other number, such as the 5 used in the BLOB
  // test, gives -1, and the cursor answers that with DBIERR_INVALIDPARAM.
  int32_t ExternalToInternal(int32_t fieldNo) override {
    return fieldNo >= 0 && fieldNo < int32_t(kPresentedToSource.size())
               ? kPresentedToSource[size_t(fieldNo)]
               : -1;
  }
  // The reverse search: source 3 gives 2, while Id (0) and Note (4) give -1 because they are not
  // presented. That -1 for Id is what rules out "ById" as a presented index.
  int32_t InternalToExternal(int32_t fieldNo) override {
    auto it = std::find(kPresentedToSource.begin(), kPresentedToSource.end(), fieldNo);
    return it == kPresentedToSource.end() ? -1 : int32_t(it - kPresentedToSource.begin());
  }
  // Writes only the three mapped fields and does not initialize the source record. When a stored
  // record is modified, its Id and Note therefore keep their values.
  TnxResult CopyToInternal(const void* presented, void* source) override {
    for (size_t i = 0; i < kPresentedToSource.size(); ++i)
      CopyField(Presented(), int32_t(i), presented, FSourceFields, kPresentedToSource[i], source);
    return 0;
  }
  TnxResult CopyToExternal(const void* source, void* presented) override {
    // Returns before the presented record is touched, so a forced failure leaves the buffer as it
    // was.
    if (FailPresenting) return FailPresenting;
    // The caller's buffer may hold anything, so it is reset before the fields are copied; the
    // delete test passes one filled with 0xAB.
    Presented().InitRecord(presented);
    for (size_t i = 0; i < kPresentedToSource.size(); ++i)
      CopyField(FSourceFields, kPresentedToSource[i], source, Presented(), int32_t(i), presented);
    return 0;
  }

  // Any nonzero code makes each CopyToExternal call fail with it; 0 restores normal copying.
  TnxResult FailPresenting = 0;

private:
  // Moves one field by way of a local buffer, so the two records may place it at different
  // offsets. For Memo this carries the BLOB number and not the contents, so both sides refer to
  // the same BLOB.
  static void CopyField(TnxFieldsDescriptor& fromFields, int32_t from, const void* fromRecord,
                        TnxFieldsDescriptor& toFields, int32_t to, void* toRecord) {
    // Must hold the largest field copied, here the 20-character Name; a longer presented field
    // would need more than these 64 bytes.
    uint8_t bytes[64] = {};
    bool isNull = true;
    fromFields.ReadFieldData(from, fromRecord, bytes, isNull);
    // A null pointer writes a null, so a null stays null across the copy and does not turn into
    // zero bytes.
    toFields.WriteFieldData(to, toRecord, isNull ? nullptr : bytes);
  }
  TnxFieldsDescriptor& FSourceFields;
};

struct TPart {
  int32_t Id;
  const char* Name;
  int32_t Qty;
  const char* Note;
};
// Insertion order (pear, apple, fig) differs from name order (apple, fig, pear), so a list of
// names shows which order a cursor follows.
const TPart kParts[] = {{1, "pear", 5, "a"}, {2, "apple", 9, "b"}, {3, "fig", 1, "c"}};

// What a presented record holds.
struct TShown {
  // An empty optional stands for a null field, which keeps a null Qty apart from 0. Memo is left
  // out of the comparison.
  std::optional<int32_t> Qty;
  std::optional<std::string> Name;
  bool operator==(const TShown&) const = default;
};

class MappingCursor : public ::testing::Test {
protected:
  void SetUp() override {
    Database = World.Database();
    ASSERT_NE(Database, nullptr);
    for (const char* table : {"Parts", "Seq", "Loose"}) {
      ASSERT_EQ(Database->TableCreate(false, table, "", *PartsDictionary(table), 0, false), 0);
      TnxServerTableCursor* cursor = Open(table);
      for (const TPart& p : kParts) {
        // A fresh record for each row, so nothing carries over from the row before, and field 3
        // (Memo), which is not set below, keeps its initial state.
        std::vector<uint8_t> r = SourceRecord(cursor);
        TnxFieldsDescriptor& f = cursor->GetTableDescriptor()->FieldsDescriptor();
        f.SetFieldValue(r.data(), 0, Variant(p.Id));
        f.SetFieldValue(r.data(), 1, Variant(std::string(p.Name)));
        f.SetFieldValue(r.data(), 2, Variant(p.Qty));
        f.SetFieldValue(r.data(), 4, Variant(std::string(p.Note)));
        ASSERT_EQ(cursor->RecordInsert(nxltNoLock, r.data()), 0);
      }
      nxFreeServerObject(cursor);
    }
  }

  // The cast gives null if the open failed or returned another kind of cursor; callers use the
  // result without a check of their own.
  TnxServerTableCursor* Open(const char* table) {
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(Database->TableOpen(cursor, table, "", nxomReadWrite, nxsmShared, 0, false), 0);
    return dynamic_cast<TnxServerTableCursor*>(cursor);
  }
  // Takes length and layout from the cursor it is given, so it serves mapping cursors too: Buffer
  // passes one in and gets a record in the presented layout.
  static std::vector<uint8_t> SourceRecord(TnxAbstractCursor* cursor) {
    TnxFieldsDescriptor& f = cursor->GetTableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> r(size_t(f.GetRecordLength()));
    f.InitRecord(r.data());
    return r;
  }
  // Takes the handler's address before ownership moves into the mapping cursor, so the pointer
  // handed out is good only until that cursor is freed. The source belongs to the mapping cursor
  // as well, which is why tests free just the one they get back.
  TnxServerMappingCursor* Map(const char* table, TPresentHandler** handler = nullptr) {
    TnxServerTableCursor* source = Open(table);
    auto made = std::make_unique<TPresentHandler>(source->GetTableDescriptor()->FieldsDescriptor());
    if (handler) *handler = made.get();
    return TnxServerMappingCursor::Create(source, std::move(made));
  }
  std::vector<uint8_t> Buffer(TnxAbstractCursor* mapping) { return SourceRecord(mapping); }
  static TShown Shown(TnxAbstractCursor* mapping, const void* record) {
    TnxFieldsDescriptor& f = mapping->GetTableDescriptor()->FieldsDescriptor();
    TShown shown;
    Variant v;
    if (!f.IsFieldNull(0, record)) {
      f.GetFieldValue(record, 0, v);
      shown.Qty = v.AsInteger();
    }
    if (!f.IsFieldNull(1, record)) {
      f.GetFieldValue(record, 1, v);
      shown.Name = v.AsString();
    }
    return shown;
  }
  // Moves the cursor to the beginning itself and leaves it past the last record read, so a test
  // that needs a position must set it again afterwards. Any nonzero result ends the list, not just
  // the end of the table.
  std::vector<std::string> Names(TnxAbstractCursor* mapping) {
    std::vector<std::string> names;
    EXPECT_EQ(mapping->SetToBegin(), 0);
    std::vector<uint8_t> r = Buffer(mapping);
    while (mapping->RecordGetNext(nxltNoLock, r.data()) == 0)
      names.push_back(Shown(mapping, r.data()).Name.value_or("(null)"));
    return names;
  }
  // Source records by name: (Id, Qty, Note), nulls as -1 / "(null)".
  struct TStored {
    // A null field leaves its optional empty, so a test can tell a null Id from any number.
    std::optional<int32_t> Id;
    std::optional<int32_t> Qty;
    std::optional<std::string> Note;
    bool HasMemo = false;
  };
  // Opens a plain cursor of its own, so it sees what reached the table and does not disturb the
  // position of the mapping cursor under test. An empty result means that no record has this name.
  std::optional<TStored> Stored(const char* table, const std::string& name) {
    TnxServerTableCursor* cursor = Open(table);
    TnxFieldsDescriptor& f = cursor->GetTableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> r = SourceRecord(cursor);
    std::optional<TStored> found;
    Variant v;
    while (!found && cursor->RecordGetNext(nxltNoLock, r.data()) == 0) {
      f.GetFieldValue(r.data(), 1, v);
      if (v.IsNull() || v.AsString() != name) continue;
      TStored s;
      // The comma expression first loads the field into v and then yields its integer; v is reused
      // for each field, so the order matters.
      if (!f.IsFieldNull(0, r.data())) s.Id = (f.GetFieldValue(r.data(), 0, v), v.AsInteger());
      if (!f.IsFieldNull(2, r.data())) s.Qty = (f.GetFieldValue(r.data(), 2, v), v.AsInteger());
      if (!f.IsFieldNull(4, r.data())) s.Note = (f.GetFieldValue(r.data(), 4, v), v.AsString());
      s.HasMemo = !f.IsFieldNull(3, r.data());
      found = s;
    }
    nxFreeServerObject(cursor);
    return found;
  }

  // Declared before Database, which is a plain pointer obtained from it and is usable only while
  // World exists.
  TServerWorld World;
  TnxServerDatabase* Database = nullptr;
};

TEST_F(MappingCursor, OrderIndexAndBookmarks) {
  struct TCase {
    const char* Table;
    std::vector<std::string> Order;
    int32_t IndexID;
    int32_t KeyFields;  // of the presented index; -1 for a reference key
  };
  const TCase cases[] = {
      // The default index keys Id, which is not presented: "ByName" is
      // taken.
      {"Parts", {"apple", "fig", "pear"}, 0, 2},
      // The record-reference index comes first.
      {"Seq", {"pear", "apple", "fig"}, 0, -1},
      {"Loose", {"pear", "apple", "fig"}, -1, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Table);
    TPresentHandler* handler = nullptr;
    TnxServerMappingCursor* m = Map(c.Table, &handler);
    EXPECT_EQ(handler->MappingCursor(), m);
    EXPECT_EQ(Names(m), c.Order);
    // A value no case expects, so a call that succeeds without setting its result still fails the
    // comparison below.
    int32_t indexID = 99;
    EXPECT_EQ(m->GetIndexID(indexID), 0);
    EXPECT_EQ(indexID, c.IndexID);
    TnxMainIndicesDescriptor* presentedIndices = m->GetTableDescriptor()->IndicesDescriptor();
    if (c.IndexID == 0) {
      // The presented index keys the presented Name and Qty.
      ASSERT_NE(presentedIndices, nullptr);
      ASSERT_EQ(presentedIndices->IndexCount(), 1);
      auto* key = dynamic_cast<TnxCompKeyDescriptor*>(&presentedIndices->Index(0).KeyDescriptor());
      // "Parts" expects a composite key (2 is above 0). "Seq" expects the cast to fail (-1), since
      // its presented index is a record-reference key with no fields to look at.
      ASSERT_EQ(key != nullptr, c.KeyFields > 0);
      if (key) {
        ASSERT_EQ(key->GetKeyFieldCount(), 2);
        // The source key is Name (1), Qty (2). InternalToExternal turns these into 1 and 0, so the
        // key order is kept although the numbers now run downwards.
        EXPECT_EQ(key->GetKeyField(0).FieldNumber(), 1);
        EXPECT_EQ(key->GetKeyField(1).FieldNumber(), 0);
      }
    } else {
      EXPECT_TRUE(!presentedIndices || presentedIndices->IndexCount() == 0);
    }

    // Bookmarks round trip: first and second record, then back to the
    // second from the end.
    const int32_t size = m->DoGetBookmarkSize();
    ASSERT_GT(size, 0);
    std::vector<uint8_t> first(static_cast<size_t>(size)), second(first.size()), r = Buffer(m);
    ASSERT_EQ(m->SetToBegin(), 0);
    ASSERT_EQ(m->RecordGetNext(nxltNoLock, r.data()), 0);
    ASSERT_EQ(m->GetBookmark(first.data(), size), 0);
    ASSERT_EQ(m->RecordGetNext(nxltNoLock, r.data()), 0);
    ASSERT_EQ(m->GetBookmark(second.data(), size), 0);
    // Moves away from the second record first, so that the read after SetToBookmark can succeed
    // only if the bookmark did the positioning.
    ASSERT_EQ(m->SetToEnd(), 0);
    ASSERT_EQ(m->SetToBookmark(second.data(), size), 0);
    ASSERT_EQ(m->RecordGet(nxltNoLock, r.data()), 0);
    // The second name in cursor order: "fig" for "Parts", "apple" for the other two.
    EXPECT_EQ(Shown(m, r.data()).Name, c.Order[1]);
    int32_t order = 0;
    ASSERT_EQ(m->CompareBookmarks(first.data(), second.data(), size, order), 0);
    // The first bookmark lies before the second in the cursor's order, hence -1; comparing a
    // bookmark with itself gives 0.
    EXPECT_EQ(order, -1);
    ASSERT_EQ(m->CompareBookmarks(second.data(), second.data(), size, order), 0);
    EXPECT_EQ(order, 0);
    // The presented key answers like the source's.
    Variant value, sourceValue;
    const TnxResult code = m->BookmarkToVariant(second.data(), size, value);
    // Whether a bookmark converts to a value depends on the index, so the mapping is held to the
    // source's own answer, error code included, and the values are compared only on success.
    EXPECT_EQ(code, m->Source().BookmarkToVariant(second.data(), size, sourceValue));
    if (code == 0) {
      EXPECT_FALSE(value.IsNull());
      EXPECT_EQ(value.AsString(), sourceValue.AsString());
    }
    // A bookmark of another size is refused.
    EXPECT_EQ(m->SetToBookmark(second.data(), size - 1), DBIERR_BOOKMARKMISMATCH);
    nxFreeServerObject(m);
  }
}

TEST_F(MappingCursor, InsertModifyDeleteReachTheSource) {
  TnxServerMappingCursor* m = Map("Loose");
  TnxFieldsDescriptor& f = m->GetTableDescriptor()->FieldsDescriptor();

  // Insert: the presented fields arrive, the others stay null; a BLOB made
  // through the presented Memo lands in the source's Memo.
  std::vector<uint8_t> r = Buffer(m);
  f.SetFieldValue(r.data(), 0, Variant(int32_t(7)));
  f.SetFieldValue(r.data(), 1, Variant(std::string("kiwi")));
  TnxBlobNr blob = 0;
  // Field 2 is the presented Memo, which the handler maps to source field 3.
  ASSERT_EQ(m->BlobCreate(2, blob), 0);
  ASSERT_EQ(m->BlobWrite(2, blob, 0, 4, "memo"), 0);
  // Puts the new BLOB's number into the record; without it the insert would leave the BLOB
  // unreferenced and kiwi's Memo null.
  f.WriteFieldData(2, r.data(), &blob);
  ASSERT_EQ(m->RecordInsert(nxltNoLock, r.data()), 0);
  std::optional<TStored> kiwi = Stored("Loose", "kiwi");
  ASSERT_TRUE(kiwi);
  EXPECT_EQ(kiwi->Id, std::nullopt);
  EXPECT_EQ(kiwi->Note, std::nullopt);
  EXPECT_EQ(kiwi->Qty, 7);
  EXPECT_TRUE(kiwi->HasMemo);
  uint32_t length = 0;
  ASSERT_EQ(m->BlobGetLength(2, blob, length, false), 0);
  EXPECT_EQ(length, 4u);
  // A presented field number without a source field is refused.
  EXPECT_EQ(m->BlobGetLength(5, blob, length, false), DBIERR_INVALIDPARAM);

  // Modify: presented values over the stored record, the rest kept.
  ASSERT_EQ(m->SetToBegin(), 0);
  do {
    // A failed read ends the test here, so the loop cannot run on past the last record if "fig" is
    // missing.
    ASSERT_EQ(m->RecordGetNext(nxltNoLock, r.data()), 0);
  } while (Shown(m, r.data()).Name != "fig");
  f.SetFieldValue(r.data(), 0, Variant(int32_t(42)));
  ASSERT_EQ(m->RecordModify(r.data(), true), 0);
  std::optional<TStored> fig = Stored("Loose", "fig");
  ASSERT_TRUE(fig);
  EXPECT_EQ(fig->Qty, 42);
  // Id and Note are not among the presented fields; their old values show that the changes were
  // laid over the stored record.
  EXPECT_EQ(fig->Id, 3);
  EXPECT_EQ(fig->Note, "c");

  // Delete with a buffer hands back the deleted record, whatever the
  // buffer held before.
  // The cursor is put back on "pear" after "apple" was read.
  const int32_t size = m->DoGetBookmarkSize();
  // "pear" was inserted first and "Loose" has no index, so the first record read is the one to
  // bookmark.
  std::vector<uint8_t> pear(static_cast<size_t>(size));
  ASSERT_EQ(m->SetToBegin(), 0);
  ASSERT_EQ(m->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(m->GetBookmark(pear.data(), size), 0);
  ASSERT_EQ(m->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(Shown(m, r.data()).Name, "apple");
  ASSERT_EQ(m->SetToBookmark(pear.data(), size), 0);
  std::fill(r.begin(), r.end(), uint8_t(0xAB));
  ASSERT_EQ(m->RecordDelete(r.data()), 0);
  // Qty 5 and the name come from the deleted record, and neither from the 0xAB filling nor from
  // "apple", which the buffer held before.
  EXPECT_EQ(Shown(m, r.data()), (TShown{5, "pear"}));
  EXPECT_FALSE(Stored("Loose", "pear"));
  // Insertion order again: changing "fig" did not move it, and "kiwi" comes last because it was
  // added last.
  EXPECT_EQ(Names(m), (std::vector<std::string>{"apple", "fig", "kiwi"}));
  nxFreeServerObject(m);
}

// The presented fields descriptor the filter callbacks read through.
TnxFieldsDescriptor* gPresented = nullptr;

// The minimum is the number given when the filter is made. A null Qty does not pass, whatever the
// minimum. With 5, pear (5) and apple (9) pass and fig (1) does not.
bool QtyAtLeast(int32_t minimum, const void* record) {
  Variant v;
  gPresented->GetFieldValue(record, 0, v);
  return !v.IsNull() && v.AsInteger() >= minimum;
}

TEST_F(MappingCursor, FiltersOnPresentedFields) {
  for (const char* table : {"Parts", "Loose"}) {
    SCOPED_TRACE(table);
    TPresentHandler* handler = nullptr;
    TnxServerMappingCursor* m = Map(table, &handler);
    // Must be set before the filter is used, because the callback reads the record through this
    // pointer; it is renewed for each table since every Map call makes a new handler.
    gPresented = &handler->Presented();
    TnxFilterHandle filter = nullptr;
    ASSERT_EQ(m->AddCallbackFilter(5, &QtyAtLeast, filter), 0);
    ASSERT_EQ(m->ActivateFilter(filter), 0);
    std::vector<std::string> names = Names(m);
    // The two tables deliver the names in different orders, and only the set of records that pass
    // matters here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "pear"}));
    ASSERT_EQ(m->DeactivateFilter(filter), 0);
    EXPECT_EQ(Names(m).size(), 3u);

    // A search with its own filter finds the first record that passes it.
    TnxCallbackFilterDescriptor search(9, &QtyAtLeast);
    ASSERT_EQ(m->SetToBegin(), 0);
    ASSERT_EQ(m->FindRecord(&search, nullptr, true), 0);
    std::vector<uint8_t> r = Buffer(m);
    ASSERT_EQ(m->RecordGet(nxltNoLock, r.data()), 0);
    EXPECT_EQ(Shown(m, r.data()), (TShown{9, "apple"}));

    // A record the handler cannot present is an error, also under a
    // filter.
    handler->FailPresenting = DBIERR_OUTOFRANGE;
    ASSERT_EQ(m->SetToBegin(), 0);
    // The copy in the handler fails, and its code has to reach the caller unchanged.
    EXPECT_EQ(m->RecordGetNext(nxltNoLock, r.data()), DBIERR_OUTOFRANGE);
    ASSERT_EQ(m->ActivateFilter(filter), 0);
    ASSERT_EQ(m->SetToBegin(), 0);
    // With a filter active, the record must be presented before the callback can judge it. A
    // failure there must not count as a mere rejection, or the records would be skipped silently.
    EXPECT_EQ(m->RecordGetNext(nxltNoLock, r.data()), DBIERR_OUTOFRANGE);
    handler->FailPresenting = 0;
    nxFreeServerObject(m);
  }
}

// Appends the presented Name to the vector passed as user data. Returning 0 lets the scan go on,
// as the three names collected in the test show.
uint8_t CollectName(void* userData, void*, const uint8_t* record, TnxRefNr) {
  Variant v;
  gPresented->GetFieldValue(record, 1, v);
  static_cast<std::vector<std::string>*>(userData)->push_back(v.AsString());
  return 0;
}

TEST_F(MappingCursor, ScanPresentsEveryRecord) {
  TPresentHandler* handler = nullptr;
  TnxServerMappingCursor* m = Map("Parts", &handler);
  gPresented = &handler->Presented();
  // The scan is run without a record buffer and with one from the caller; the callback must
  // receive presented records in both cases.
  for (bool withBuffer : {false, true}) {
    std::vector<std::string> names;
    std::vector<uint8_t> r = Buffer(m);
    // The first pass has moved the cursor, so each scan starts from the beginning again.
    ASSERT_EQ(m->SetToBegin(), 0);
    m->ScanRecords(withBuffer ? r.data() : nullptr, false, nullptr, nullptr, &CollectName, &names,
                   nullptr);
    EXPECT_EQ(names, (std::vector<std::string>{"apple", "fig", "pear"})) << withBuffer;
  }
  nxFreeServerObject(m);
}

TEST_F(MappingCursor, UnsupportedOperations) {
  TnxServerMappingCursor* m = Map("Parts");
  // Arguments for calls that are expected to be refused; the key bytes do not form a real key.
  std::vector<uint8_t> r = Buffer(m), key(64);
  TnxAbstractTaskInfo* task = nullptr;
  TnxAbstractCursor* clone = nullptr;
  int32_t compared = 0;
  TnxMemoryStream stream;
  TnxFilterHandle keyFilter = nullptr;
  TnxCallbackFilterDescriptor anyKey(0, &QtyAtLeast);
  struct TCase {
    const char* Name;
    std::function<TnxResult()> Call;
    TnxResult Code;
  };
  // The cases run in this order on one cursor, so a refused call that changed its state would show
  // in the checks after the loop. RangeReset is the exception and returns 0: there is no range to
  // remove.
  const TCase cases[] = {
      {"SetToKey", [&] { return m->SetToKey(0, 1, 0, false, r.data()); }, DBIERR_NOTSUPPORTED},
      {"RecordGetForKey",
       [&] { return m->RecordGetForKey(1, 0, false, r.data(), r.data(), true, true); },
       DBIERR_NOTSUPPORTED},
      {"RangeSet",
       [&] { return m->RangeSet(1, 0, false, r.data(), true, 1, 0, false, r.data(), true); },
       DBIERR_NOTSUPPORTED},
      {"CompareKeys",
       [&] { return m->CompareKeys(1, 0, true, key.data(), true, key.data(), compared); },
       DBIERR_NOTSUPPORTED},
      {"CopyRecords", [&] { return m->CopyRecords(m, 0, 0); }, DBIERR_NOTSUPPORTED},
      {"Clone", [&] { return m->Clone(nxomReadWrite, clone); }, DBIERR_NOTSUPPORTED},
      {"RecordInsertBatch", [&] { return m->RecordInsertBatch(stream); }, DBIERR_NOTSUPPORTED},
      {"GetRecordCountAsyncEx", [&] { return m->GetRecordCountAsyncEx(4, task); },
       DBIERR_NOTSUPPORTED},
      {"SwitchToIndex by name", [&] { return m->SwitchToIndex("ByName", 0, false); },
       DBIERR_NOTSUPPORTED},
      {"SwitchToIndex by number", [&] { return m->SwitchToIndex(std::nullopt, 0, false); },
       DBIERR_NOTSUPPORTED},
      {"AddKeyFilter", [&] { return m->AddKeyFilter(anyKey, keyFilter); }, DBIERR_NOTSUPPORTED},
      {"RangeReset", [&] { return m->RangeReset(); }, 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Call(), c.Code) << c.Name;
  // Refused calls must leave their output pointers null, so that a caller does not take them for
  // objects to free.
  EXPECT_EQ(task, nullptr);
  EXPECT_EQ(clone, nullptr);
  // Still ordered by the presented index; to no index is allowed.
  EXPECT_EQ(Names(m), (std::vector<std::string>{"apple", "fig", "pear"}));
  // With no name, the number decides: 0 was refused above, while -1 selects no index and brings
  // back insertion order.
  ASSERT_EQ(m->SwitchToIndex(std::nullopt, -1, false), 0);
  // Starts at 0, the number of the index used before, so -1 can only come from the call.
  int32_t indexID = 0;
  EXPECT_EQ(m->GetIndexID(indexID), 0);
  EXPECT_EQ(indexID, -1);
  EXPECT_EQ(Names(m), (std::vector<std::string>{"pear", "apple", "fig"}));
  nxFreeServerObject(m);
}

TEST_F(MappingCursor, ActiveIndexWithAnUnpresentedKeyIsRefused) {
  TnxServerTableCursor* source = Open("Parts");
  // Makes "ById" the active index. It keys Id, which the handler maps to -1, and unlike a mere
  // default index it is not replaced by "ByName": Create throws.
  ASSERT_EQ(source->SwitchToIndex("ById", 0, false), 0);
  auto handler = std::make_unique<TPresentHandler>(source->GetTableDescriptor()->FieldsDescriptor());
  try {
    TnxServerMappingCursor::Create(source, std::move(handler));
    FAIL() << "no exception";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_NOTSUPPORTED);
  }
  // The source went with the failed cursor (AddressSanitizer would see it
  // leak); a source that is not owned stays, without the filter bridge.
  TnxServerTableCursor* kept = Open("Parts");
  // The last argument, false, leaves ownership of the source with the test, so freeing the mapping
  // cursor must not free it.
  TnxServerMappingCursor* m = TnxServerMappingCursor::Create(
      kept, std::make_unique<TPresentHandler>(kept->GetTableDescriptor()->FieldsDescriptor()),
      false);
  nxFreeServerObject(m);
  std::vector<uint8_t> r = SourceRecord(kept);
  ASSERT_EQ(kept->SetToBegin(), 0);
  EXPECT_EQ(kept->RecordGetNext(nxltNoLock, r.data()), 0);
  // While mapped, the source can carry a record filter that belongs to the mapping; once that
  // cursor is gone none may remain, or later reads would call into a freed object.
  EXPECT_EQ(kept->RecordFilter(), nullptr);
  nxFreeServerObject(kept);
}

}  // namespace
}  // namespace nx::test
