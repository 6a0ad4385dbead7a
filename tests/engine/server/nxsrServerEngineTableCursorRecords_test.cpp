#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DiskTestSupport.h"
#include "ServerSessionSupport.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxllSyncPortal.h"
#include "nxllTypes.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsdKeyEngineComp.h"
#include "nxsrBookmarkHandler.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrRecordBatchStreams.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kServerEngineTableCursorRecordsEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Parts: Id auto-increment, Name (20, default "none"), Qty in [1, 100],
// Rev record revision, Memo BLOB; "ByName" on (Name, Id) when Indexed,
// with KeysFile in a file of their own ("keys").
std::unique_ptr<TnxServerDataDict> PartsDictionary(bool indexed = true, bool keysFile = false) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtAutoInc, 0, 0, false);
  auto& name = f.AddField("Name", "", nxtNullString, 20, 0, false);
  auto& constant = static_cast<TnxConstDefaultValueDescriptor&>(
      name.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()));
  constant.SetValueFromVariant(Variant(std::string("none")));
  auto& qty = f.AddField("Qty", "", nxtInt32, 0, 0, false);
  auto& range = static_cast<TnxFieldValidationsDescriptor&>(qty.CreateValidationsDescriptor())
                    .AddValidation<TnxMinMaxValidationDescriptor>("Range");
  range.SetMinimumValue(Variant(int32_t(1)));
  range.SetMaximumValue(Variant(int32_t(100)));
  f.AddField("Rev", "", nxtRecRev, 0, 0, false);
  f.AddField("Memo", "", nxtBlob, 0, 0, false);
  d->CreateBlobDescriptor();
  d->CreateAutoIncDescriptor();
  if (indexed) {
    const int32_t file = keysFile ? 1 : 0;
    if (keysFile) d->FilesDescriptor().AddFile("keys");
    auto& key = static_cast<TnxCompKeyDescriptor&>(
        d->EnsureIndicesDescriptor()
            .AddIndex("ByName", file, nxIndexDuplicates, "", &TnxCompKeyDescriptor::ClassInfo())
            .KeyDescriptor());
    key.AddKeyField(1);
    key.AddKeyField(0);
    static_cast<TnxCompKeyDescriptor&>(
        d->IndicesDescriptor()
            ->AddIndex("ByQty", file, nxIndexDuplicates, "", &TnxCompKeyDescriptor::ClassInfo())
            .KeyDescriptor())
        .AddKeyField(2);
  }
  d->CheckValid(true);
  return d;
}

struct TRow {
  uint32_t Id = 0;
  std::optional<std::string> Name;
  std::optional<int32_t> Qty;
  std::optional<int32_t> Rev;
  bool HasMemo = false;
};

struct TLinkedFilterRun;

class TableCursorRecords : public ::testing::Test {
protected:
  explicit TableCursorRecords(TnxServerEngineOptions options = 0) : World(options) {}
  void SetUp() override {
    Database = World.Database();
    ASSERT_NE(Database, nullptr);
    auto d = PartsDictionary();
    ASSERT_EQ(Database->TableCreate(false, "Parts", "", *d, 0, false), 0);
    Cursor = Open(Database);
    ASSERT_NE(Cursor, nullptr);
  }
  void TearDown() override {}

  TnxAbstractCursor* Open(TnxServerDatabase* database, const char* name = "Parts",
                          uint8_t share = nxsmShared) {
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(database->TableOpen(cursor, name, "", nxomReadWrite, share, 0, false), 0);
    return cursor;
  }
  TnxFieldsDescriptor& Fields(TnxAbstractCursor* c) {
    return c->GetTableDescriptor()->FieldsDescriptor();
  }
  TnxAbstractCursor* OpenLinkedFilterTable(const std::string& name, TnxBlobNr source,
                                           TLinkedFilterRun& run);
  std::vector<uint8_t> Record(TnxAbstractCursor* c, std::optional<std::string> name,
                              std::optional<int32_t> qty, std::optional<uint32_t> id = {}) {
    TnxFieldsDescriptor& f = Fields(c);
    std::vector<uint8_t> r(size_t(f.GetRecordLength()));
    f.InitRecord(r.data());
    if (id) f.WriteFieldData(0, r.data(), &*id);
    if (name) f.SetFieldValue(r.data(), 1, Variant(*name));
    if (qty) f.SetFieldValue(r.data(), 2, Variant(*qty));
    return r;
  }
  TRow Read(TnxAbstractCursor* c, const std::vector<uint8_t>& r) {
    TnxFieldsDescriptor& f = Fields(c);
    TRow row;
    row.Id = nxLoadUnaligned<uint32_t>(f.GetFieldDataAddress(0, r.data()));
    Variant v;
    if (!f.IsFieldNull(1, r.data())) {
      f.GetFieldValue(r.data(), 1, v);
      row.Name = v.AsString();
    }
    if (!f.IsFieldNull(2, r.data())) row.Qty = nxLoadUnaligned<int32_t>(f.GetFieldDataAddress(2, r.data()));
    if (!f.IsFieldNull(3, r.data())) row.Rev = nxLoadUnaligned<int32_t>(f.GetFieldDataAddress(3, r.data()));
    row.HasMemo = !f.IsFieldNull(4, r.data());
    return row;
  }
  // Every row in the cursor's order.
  std::vector<TRow> Rows(TnxAbstractCursor* c) {
    std::vector<TRow> rows;
    EXPECT_EQ(c->SetToBegin(), 0);
    std::vector<uint8_t> r(size_t(Fields(c).GetRecordLength()));
    while (c->RecordGetNext(nxltNoLock, r.data()) == 0) rows.push_back(Read(c, r));
    return rows;
  }
  // Rows "n10" .. "n21" of Qty 1 .. 12: their references.
  std::vector<TnxRefNr> InsertTwelve(TnxServerTableCursor& table) {
    std::vector<TnxRefNr> refs;
    for (int32_t i = 0; i < 12; ++i) {
      auto r = Record(&table, "n" + std::to_string(10 + i), 1 + i);
      if (table.RecordInsert(nxltNoLock, r.data()) != 0) return {};
      refs.push_back(table.CurrentRecordRef());
    }
    return refs;
  }
  // The name of the row the cursor steps to or stands on, or "error" and
  // the code.
  std::string StepName(bool forward) {
    std::vector<uint8_t> r(size_t(Fields(Cursor).GetRecordLength()));
    const TnxResult code = forward ? Cursor->RecordGetNext(nxltNoLock, r.data())
                                   : Cursor->RecordGetPrior(nxltNoLock, r.data());
    return code == 0 ? *Read(Cursor, r).Name : "error " + std::to_string(code);
  }
  std::string CurrentName() {
    std::vector<uint8_t> r(size_t(Fields(Cursor).GetRecordLength()));
    const TnxResult code = Cursor->RecordGet(nxltNoLock, r.data());
    return code == 0 ? *Read(Cursor, r).Name : "error " + std::to_string(code);
  }
  uint32_t Count(TnxAbstractCursor* c, uint8_t mode) {
    uint32_t n = 0;
    EXPECT_EQ(c->GetRecordCountEx(mode, n, true), 0);
    return n;
  }

  TServerWorld World;
  TnxServerDatabase* Database = nullptr;
  TnxAbstractCursor* Cursor = nullptr;
};

TEST_F(TableCursorRecords, InsertModifyDeleteByCase) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByName", 0, false), 0);
  struct TCase {
    const char* Name;
    std::optional<std::string> RowName;
    std::optional<int32_t> Qty;
    std::optional<uint32_t> Id;
    TnxResult Code;
    const char* Stored;  // the name stored
    uint32_t StoredId;
  };
  const TCase inserts[] = {
      {"default and next id", std::nullopt, 5, std::nullopt, 0, "none", 1},
      {"own name", "bolt", 7, std::nullopt, 0, "bolt", 2},
      {"given id kept", "nut", 9, 40, 0, "nut", 40},
      // A given id does not move the counter.
      {"zero id replaced", "pin", 9, 0, 0, "pin", 3},
      {"below the minimum", "bad", 0, std::nullopt, 0 /* see below */, nullptr, 0},
      {"above the maximum", "bad", 101, std::nullopt, 0, nullptr, 0},
  };
  for (const TCase& c : inserts) {
    auto r = Record(Cursor, c.RowName, c.Qty, c.Id);
    const TnxResult code = Cursor->RecordInsert(nxltNoLock, r.data());
    if (!c.Stored) {
      EXPECT_NE(code, 0) << c.Name;
      // The value the failed insert took is no longer in the image.
      EXPECT_TRUE(Fields(Cursor).IsFieldNull(0, r.data())) << c.Name;
      continue;
    }
    EXPECT_EQ(code, c.Code) << c.Name;
    const TRow row = Read(Cursor, r);
    EXPECT_EQ(row.Name, c.Stored) << c.Name;
    EXPECT_EQ(row.Id, c.StoredId) << c.Name;
    EXPECT_EQ(row.Rev, 0) << c.Name;
  }
  std::vector<TRow> rows = Rows(Cursor);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(*rows[0].Name, "bolt");  // index order
  EXPECT_EQ(*rows[3].Name, "pin");
  EXPECT_EQ(Count(Cursor, 0), 4u);
  EXPECT_EQ(Count(Cursor, 1), 4u);

  // Modify "nut" to "axle": the key moves, the revision counts on.
  std::vector<uint8_t> r(size_t(Fields(Cursor).GetRecordLength()));
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);  // bolt
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);  // none
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);  // nut
  ASSERT_EQ(*Read(Cursor, r).Name, "nut");
  Fields(Cursor).SetFieldValue(r.data(), 1, Variant(std::string("axle")));
  ASSERT_EQ(Cursor->RecordModify(r.data(), true), 0);
  EXPECT_EQ(Read(Cursor, r).Rev, 1);
  // A stale revision is refused.
  Fields(Cursor).SetFieldValue(r.data(), 3, Variant(int32_t(0)));
  ASSERT_EQ(Cursor->RecordGet(nxltNoLock, nullptr), 0);
  EXPECT_EQ(Cursor->RecordModify(r.data(), true), DBIERR_RECCHANGED);
  // A modify that breaks the range of Qty is refused with nothing changed.
  std::vector<uint8_t> current(r.size());
  ASSERT_EQ(Cursor->RecordGet(nxltNoLock, current.data()), 0);
  auto bad = current;
  Fields(Cursor).SetFieldValue(bad.data(), 2, Variant(int32_t(500)));
  EXPECT_NE(Cursor->RecordModify(bad.data(), true), 0);
  rows = Rows(Cursor);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(*rows[0].Name, "axle");
  EXPECT_EQ(rows[0].Qty, 9);

  // Delete "axle" and "none": the keys go with the records.
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(Cursor->RecordDelete(nullptr), 0);
  // The path stands on the crack where the record was.
  auto* server = dynamic_cast<TnxServerBaseCursor*>(Cursor);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->GetPositionState(), nxppCrackBefore);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(*Read(Cursor, r).Name, "bolt");
  EXPECT_EQ(Cursor->RecordDelete(nullptr), 0);
  EXPECT_EQ(Cursor->RecordGet(nxltNoLock, r.data()), DBIERR_KEYORRECDELETED);
  rows = Rows(Cursor);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Count(Cursor, 0), 2u);
  EXPECT_EQ(Count(Cursor, 1), 2u);
}

TEST_F(TableCursorRecords, UndoingAnInsertInAUserTransactionTakesItsKeysAlong) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByName", 0, false), 0);
  auto* extender =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, Cursor, "veto", nullptr);
  extender->OnNotify = [](uint8_t action, bool before, TnxExtenderArgs) -> TnxResult {
    return action == nxeaRecordInsert && !before ? 9734 : 0;
  };
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  auto r = Record(Cursor, "gear", 3);
  EXPECT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 9734);
  // Nothing is left to point at a deleted record, before the rollback:
  // the transaction itself sees no key and no record.
  auto* table = dynamic_cast<TnxServerTableCursor*>(Cursor);
  ASSERT_NE(table, nullptr);
  TnxBaseTransaction* transaction = table->StorageTransaction();
  ASSERT_NE(transaction, nullptr);
  EXPECT_EQ(table->Table().IndicesEngine()->GetIndexEngine(0).GetKeyCount(transaction), 0);
  uint32_t records = 99;
  table->Table().RecordEngine()->GetRecordCount(transaction, records);
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(Database->TransactionCommit(), nxeTransactionCorrupt);
  EXPECT_EQ(Database->TransactionRollback(), 0);
  extender->OnNotify = nullptr;
  // The counter was set back: the next insert takes the same number.
  ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  EXPECT_EQ(Read(Cursor, r).Id, 1u);
}

// Two cursors of one transaction insert into one table, around a refused
// insert and a nested level rolled back: each counts every key the
// transaction holds in both indexes, before and after the commit.
TEST_F(TableCursorRecords, TwoCursorsInsertingInOneTransactionCountEveryKey) {
  TnxAbstractCursor* second = Open(Database);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->SwitchToIndex("ByName", 0, false), 0);
  const auto insert = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
      TnxAbstractCursor* c = i % 3 == 0 ? second : Cursor;
      auto r = Record(c, "n" + std::to_string(1000 + i), 1 + i % 50);
      ASSERT_EQ(c->RecordInsert(nxltNoLock, r.data()), 0) << i;
    }
  };
  const auto counts = [&] {
    return std::vector<uint32_t>{Count(Cursor, 0), Count(Cursor, 1), Count(second, 1)};
  };
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  insert(0, 30);
  auto refused = Record(Cursor, "refused", 0);
  EXPECT_NE(Cursor->RecordInsert(nxltNoLock, refused.data()), 0);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{30, 30, 30}));
  insert(30, 40);
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  insert(40, 60);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{60, 60, 60}));
  ASSERT_EQ(Database->TransactionRollback(), 0);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{40, 40, 40}));
  insert(60, 65);
  ASSERT_EQ(Database->TransactionCommit(), 0);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{45, 45, 45}));
  EXPECT_EQ(Rows(second).size(), 45u);
}

// Two cursors deleting by reference in one transaction, one of them in
// another index, with a nested level rolled back and a reference already
// gone between: every index counts every delete, and the rows left are
// those kept.
TEST_F(TableCursorRecords, TwoCursorsDeletingByReferenceInOneTransactionCountEveryKey) {
  TnxAbstractCursor* second = Open(Database);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->SwitchToIndex("ByName", 0, false), 0);
  constexpr int32_t kRows = 400;
  std::vector<TnxRefNr> refs;
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  for (int32_t i = 0; i < kRows; ++i) {
    auto r = Record(Cursor, "n" + std::to_string(1000 + i), 1 + i % 50);
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0) << i;
    refs.push_back(dynamic_cast<TnxServerTableCursor&>(*Cursor).CurrentRecordRef());
  }
  ASSERT_EQ(Database->TransactionCommit(), 0);
  std::vector<uint8_t> buffer(size_t(Fields(Cursor).GetRecordLength()));
  const auto remove = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
      TnxAbstractCursor* c = i % 3 == 0 ? second : Cursor;
      ASSERT_EQ(dynamic_cast<TnxServerTableCursor&>(*c).SetToRecordRef(refs[size_t(i)]), 0) << i;
      ASSERT_EQ(c->RecordGet(nxltWriteLock, buffer.data()), 0) << i;
      ASSERT_EQ(Read(c, buffer).Name, "n" + std::to_string(1000 + i));
      ASSERT_EQ(c->RecordDelete(nullptr), 0) << i;
    }
  };
  const auto counts = [&] {
    return std::vector<uint32_t>{Count(Cursor, 0), Count(Cursor, 1), Count(second, 1)};
  };
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  remove(0, 100);
  EXPECT_EQ(dynamic_cast<TnxServerTableCursor&>(*Cursor).SetToRecordRef(refs[50]),
            DBIERR_KEYORRECDELETED);
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  remove(100, 200);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{200, 200, 200}));
  ASSERT_EQ(Database->TransactionRollback(), 0);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{300, 300, 300}));
  remove(200, 250);
  ASSERT_EQ(Database->TransactionCommit(), 0);
  EXPECT_EQ(counts(), (std::vector<uint32_t>{250, 250, 250}));
  std::vector<std::string> names, kept;
  for (const TRow& row : Rows(second)) names.push_back(row.Name.value_or(""));
  for (int32_t i = 100; i < kRows; ++i)
    if (i < 200 || i >= 250) kept.push_back("n" + std::to_string(1000 + i));
  EXPECT_EQ(names, kept);
}

// The delete by reference in one step: runs of neighbours and scattered
// rows, two cursors in two indices, a nested level rolled back, and
// references already gone (8708, nothing else changed); every index counts
// every delete and the rows left are those kept.
TEST_F(TableCursorRecords, DeletesByReferenceInOneStepCountEveryKey) {
  TnxAbstractCursor* second = Open(Database);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->SwitchToIndex("ByName", 0, false), 0);
  constexpr int32_t kRows = 300;
  std::vector<TnxRefNr> refs;
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  for (int32_t i = 0; i < kRows; ++i) {
    auto r = Record(Cursor, "n" + std::to_string(1000 + (i * 7) % kRows), 1 + i % 50);
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0) << i;
    refs.push_back(dynamic_cast<TnxServerTableCursor&>(*Cursor).CurrentRecordRef());
  }
  ASSERT_EQ(Database->TransactionCommit(), 0);
  std::vector<bool> gone(kRows, false);
  const auto remove = [&](int32_t from, int32_t to, int32_t step) {
    for (int32_t i = from; i < to; i += step) {
      if (gone[size_t(i)]) continue;
      auto& c = dynamic_cast<TnxServerTableCursor&>(*(i % 4 == 0 ? second : Cursor));
      // Placed on the row or left where it stood alike.
      ASSERT_EQ(c.DeleteRecordByRef(refs[size_t(i)], i % 3 == 0), 0) << i;
      gone[size_t(i)] = true;
    }
  };
  const auto counts = [&] {
    return std::vector<uint32_t>{Count(Cursor, 0), Count(Cursor, 1), Count(second, 1)};
  };
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  remove(0, 60, 1);
  remove(60, 300, 7);
  const uint32_t left = uint32_t(std::count(gone.begin(), gone.end(), false));
  EXPECT_EQ(counts(), (std::vector<uint32_t>{left, left, left}));
  for (const int32_t i : {0, 30, 59, 60, 67})
    EXPECT_EQ(dynamic_cast<TnxServerTableCursor&>(*Cursor).DeleteRecordByRef(refs[size_t(i)]),
              DBIERR_KEYORRECDELETED)
        << i;
  EXPECT_EQ(counts(), (std::vector<uint32_t>{left, left, left}));
  const std::vector<bool> beforeLevel = gone;
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  remove(61, 300, 3);
  ASSERT_EQ(Database->TransactionRollback(), 0);
  gone = beforeLevel;
  EXPECT_EQ(counts(), (std::vector<uint32_t>{left, left, left}));
  remove(62, 120, 1);
  ASSERT_EQ(Database->TransactionCommit(), 0);
  std::vector<std::string> names, kept;
  for (const TRow& row : Rows(second)) names.push_back(row.Name.value_or(""));
  for (int32_t i = 0; i < kRows; ++i)
    if (!gone[size_t(i)]) kept.push_back("n" + std::to_string(1000 + (i * 7) % kRows));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
  EXPECT_EQ(counts()[0], uint32_t(kept.size()));
}

// A delete by reference leaves the path on the crack where its row stood,
// run after run; one refused before the row is placed (gone already) or
// after (an extender, before or after the delete) leaves the path on the
// row it stood on, and the row where it was.
TEST_F(TableCursorRecords, DeletesByReferenceLeaveThePathOnTheirCrackOrWhereItWas) {
  auto* table = dynamic_cast<TnxServerTableCursor*>(Cursor);
  ASSERT_NE(table, nullptr);
  const std::vector<TnxRefNr> refs = InsertTwelve(*table);
  ASSERT_EQ(refs.size(), 12u);
  auto* extender =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, Cursor, "veto", nullptr);
  const std::string deleted = "error " + std::to_string(DBIERR_KEYORRECDELETED);
  for (const char* index : {"ByName", "ByQty"}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(Cursor->SwitchToIndex(index, 0, false), 0);
    const int32_t base = index[2] == 'N' ? 0 : 6;
    const auto name = [&](int32_t i) { return "n" + std::to_string(10 + base + i); };
    ASSERT_EQ(Cursor->SetToBegin(), 0);
    std::string at;
    for (int32_t k = 0; k < 12 && at != name(0); ++k) at = StepName(true);
    ASSERT_EQ(at, name(0));
    // A run of deletes: the paths trade places each time.
    for (const int32_t i : {2, 3, 4}) ASSERT_EQ(table->DeleteRecordByRef(refs[size_t(base + i)]), 0);
    EXPECT_EQ(CurrentName(), deleted);
    EXPECT_EQ(StepName(true), name(5));
    EXPECT_EQ(StepName(false), name(1));
    EXPECT_EQ(table->DeleteRecordByRef(refs[size_t(base + 3)]), DBIERR_KEYORRECDELETED);
    EXPECT_EQ(CurrentName(), name(1));
    for (const bool before : {true, false}) {
      extender->OnNotify = [before](uint8_t action, bool when, TnxExtenderArgs) -> TnxResult {
        return action == nxeaRecordDelete && when == before ? 9734 : 0;
      };
      EXPECT_EQ(table->DeleteRecordByRef(refs[size_t(base + 5)]), 9734) << before;
      extender->OnNotify = nullptr;
      EXPECT_EQ(CurrentName(), name(1)) << before;
      EXPECT_EQ(StepName(true), name(5)) << before;
      EXPECT_EQ(StepName(false), name(1)) << before;
    }
    ASSERT_EQ(table->DeleteRecordByRef(refs[size_t(base + 1)]), 0);
    EXPECT_EQ(StepName(false), name(0));
  }
  EXPECT_EQ(Rows(Cursor).size(), 4u);
  EXPECT_EQ(Count(Cursor, 0), 4u);
}

// A delete by reference that leaves the path keeps it on the row it stood
// on, run after run; when it stood on the row deleted, the row reads as
// deleted and the steps go on from where it was.
TEST_F(TableCursorRecords, DeletesByReferenceLeavingThePathKeepItWhereItStood) {
  auto* table = dynamic_cast<TnxServerTableCursor*>(Cursor);
  ASSERT_NE(table, nullptr);
  const std::vector<TnxRefNr> refs = InsertTwelve(*table);
  ASSERT_EQ(refs.size(), 12u);
  const std::string deleted = "error " + std::to_string(DBIERR_KEYORRECDELETED);
  const auto name = [](int32_t i) { return "n" + std::to_string(10 + i); };
  ASSERT_EQ(Cursor->SwitchToIndex("ByName", 0, false), 0);
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(StepName(true), name(0));
  ASSERT_EQ(StepName(true), name(1));
  for (const int32_t i : {2, 3, 4}) ASSERT_EQ(table->DeleteRecordByRef(refs[size_t(i)], true), 0);
  EXPECT_EQ(CurrentName(), name(1));
  EXPECT_EQ(table->DeleteRecordByRef(refs[3], true), DBIERR_KEYORRECDELETED);
  EXPECT_EQ(CurrentName(), name(1));
  EXPECT_EQ(StepName(true), name(5));
  ASSERT_EQ(table->DeleteRecordByRef(refs[5], true), 0);
  EXPECT_EQ(CurrentName(), deleted);
  EXPECT_EQ(StepName(true), name(6));
  EXPECT_EQ(StepName(false), name(1));
  EXPECT_EQ(Rows(Cursor).size(), 8u);
  EXPECT_EQ(Count(Cursor, 0), 8u);
  EXPECT_EQ(Count(Cursor, 1), 8u);
}

// A change by reference reads its row under a write lock and writes it
// back without the path: the path stays on the row it stood on, both
// indices hold the new keys; a row gone answers 8708, and a refusal of an
// extender (before or after the change) or of a validation leaves the row
// as it was.
TEST_F(TableCursorRecords, ChangesByReferenceLeaveThePathAndKeepEveryIndex) {
  auto* table = dynamic_cast<TnxServerTableCursor*>(Cursor);
  ASSERT_NE(table, nullptr);
  const std::vector<TnxRefNr> refs = InsertTwelve(*table);
  ASSERT_EQ(refs.size(), 12u);
  ASSERT_EQ(table->DeleteRecordByRef(refs[7]), 0);
  ASSERT_EQ(Cursor->SwitchToIndex("ByName", 0, false), 0);
  std::vector<uint8_t> r(size_t(Fields(Cursor).GetRecordLength()));
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(*Read(Cursor, r).Name, "n11");
  const auto change = [&](int32_t i, const std::string& name, int32_t qty) {
    std::vector<uint8_t> row(r.size());
    if (const TnxResult code = table->GetRecordByRefLocked(refs[size_t(i)], nxltWriteLock,
                                                           row.data()))
      return code;
    EXPECT_EQ(*Read(Cursor, row).Name, "n" + std::to_string(10 + i));
    Fields(Cursor).SetFieldValue(row.data(), 1, Variant(name));
    Fields(Cursor).SetFieldValue(row.data(), 2, Variant(qty));
    return table->ModifyRecordByRef(refs[size_t(i)], row.data());
  };
  ASSERT_EQ(change(0, "z0", 100), 0);
  ASSERT_EQ(change(5, "a5", 50), 0);
  // Refused by Qty's validation after the write: undone.
  EXPECT_NE(change(4, "v", 0), 0);
  ASSERT_EQ(Cursor->RecordGet(nxltNoLock, r.data()), 0);
  EXPECT_EQ(*Read(Cursor, r).Name, "n11");
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(*Read(Cursor, r).Name, "n12");
  EXPECT_EQ(change(7, "x", 1), DBIERR_KEYORRECDELETED);
  std::vector<uint8_t> gone(r.size());
  EXPECT_EQ(table->ModifyRecordByRef(refs[7], gone.data()), DBIERR_KEYORRECDELETED);
  auto* extender =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, Cursor, "veto", nullptr);
  for (const bool before : {true, false}) {
    extender->OnNotify = [before](uint8_t action, bool when, TnxExtenderArgs) -> TnxResult {
      return action == nxeaRecordModify && when == before ? 9734 : 0;
    };
    EXPECT_EQ(change(3, "q", 7), 9734) << before;
    extender->OnNotify = nullptr;
  }
  ASSERT_EQ(Cursor->RecordGet(nxltNoLock, r.data()), 0);
  EXPECT_EQ(*Read(Cursor, r).Name, "n12");
  std::vector<std::string> byName, byQty;
  for (const TRow& row : Rows(Cursor)) byName.push_back(*row.Name + ":" + std::to_string(*row.Qty));
  ASSERT_EQ(Cursor->SwitchToIndex("ByQty", 0, false), 0);
  for (const TRow& row : Rows(Cursor)) byQty.push_back(*row.Name + ":" + std::to_string(*row.Qty));
  EXPECT_EQ(byName, (std::vector<std::string>{"a5:50", "n11:2", "n12:3", "n13:4", "n14:5",
                                              "n16:7", "n18:9", "n19:10", "n20:11", "n21:12",
                                              "z0:100"}));
  EXPECT_EQ(byQty, (std::vector<std::string>{"n11:2", "n12:3", "n13:4", "n14:5", "n16:7",
                                             "n18:9", "n19:10", "n20:11", "n21:12", "a5:50",
                                             "z0:100"}));
  EXPECT_EQ(Count(Cursor, 0), 11u);
}

// A change by reference after the read that locked its row lets that lock
// go, wherever the lock stands among the table's record locks, and leaves
// the cursor's other locks held; a row that another cursor (of the same
// session here) holds locked is refused at the read and at the change, and
// stays as it was.
TEST_F(TableCursorRecords, AChangeByReferenceLetsGoOfItsReadsLockAndOfNoOther) {
  auto* table = dynamic_cast<TnxServerTableCursor*>(Cursor);
  ASSERT_NE(table, nullptr);
  const std::vector<TnxRefNr> refs = InsertTwelve(*table);
  ASSERT_EQ(refs.size(), 12u);
  auto* other = dynamic_cast<TnxServerTableCursor*>(Open(Database));
  auto* third = dynamic_cast<TnxServerTableCursor*>(Open(Database));
  ASSERT_NE(other, nullptr);
  ASSERT_NE(third, nullptr);
  const size_t length = size_t(Fields(Cursor).GetRecordLength());
  // Whether a third cursor can lock row I now; its lock goes again.
  const auto lockable = [&](int32_t i) {
    std::vector<uint8_t> r(length);
    const TnxResult code = third->GetRecordByRefLocked(refs[size_t(i)], nxltWriteLock, r.data());
    if (code == 0) EXPECT_EQ(third->RecordRelLock(true), 0);
    return code == 0;
  };
  const auto qty = [&](int32_t i) {
    std::vector<uint8_t> r(length);
    EXPECT_EQ(table->GetRecordByRefLocked(refs[size_t(i)], nxltNoLock, r.data()), 0);
    return *Read(Cursor, r).Qty;
  };
  struct TCase {
    const char* Name;
    std::vector<int32_t> Locked;  // by the cursor, in this order
    int32_t OtherLocked;          // by the other cursor, -1 none
    int32_t Changed;
    TnxResult Code;
  };
  const std::vector<TCase> cases = {
      {"its lock alone", {0}, -1, 0, 0},
      {"its lock the last of two", {2, 1}, -1, 2, 0},
      {"its lock below another of its own", {3, 4}, -1, 3, 0},
      {"its lock below another cursor's", {5}, 6, 5, 0},
      {"no lock of its own", {}, -1, 7, 0},
      {"the other cursor's lock, the last", {}, 8, 8, DBIERR_RECLOCKFAILED},
      {"the other cursor's lock below its own", {10}, 9, 9, DBIERR_RECLOCKFAILED},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> ignored(length);
    if (c.OtherLocked >= 0)
      ASSERT_EQ(other->GetRecordByRefLocked(refs[size_t(c.OtherLocked)], nxltWriteLock,
                                            ignored.data()),
                0);
    for (const int32_t i : c.Locked)
      ASSERT_EQ(table->GetRecordByRefLocked(refs[size_t(i)], nxltWriteLock, ignored.data()), 0);
    if (c.OtherLocked == c.Changed)
      EXPECT_EQ(table->GetRecordByRefLocked(refs[size_t(c.Changed)], nxltWriteLock,
                                            ignored.data()),
                DBIERR_SESSIONLOCKCONFLICT);
    std::vector<uint8_t> row(length);
    ASSERT_EQ(table->GetRecordByRefLocked(refs[size_t(c.Changed)], nxltNoLock, row.data()), 0);
    const int32_t before = *Read(Cursor, row).Qty;
    Fields(Cursor).SetFieldValue(row.data(), 2, Variant(int32_t(before + 50)));
    EXPECT_EQ(table->ModifyRecordByRef(refs[size_t(c.Changed)], row.data()), c.Code);
    EXPECT_EQ(qty(c.Changed), c.Code == 0 ? before + 50 : before);
    EXPECT_EQ(lockable(c.Changed), c.OtherLocked != c.Changed);
    if (c.OtherLocked >= 0) EXPECT_FALSE(lockable(c.OtherLocked));
    for (const int32_t i : c.Locked)
      if (i != c.Changed) EXPECT_FALSE(lockable(i)) << i;
    ASSERT_EQ(table->RecordRelLock(true), 0);
    ASSERT_EQ(other->RecordRelLock(true), 0);
    for (const int32_t i : c.Locked) EXPECT_TRUE(lockable(i)) << i;
  }
}

TEST_F(TableCursorRecords, InsertsAreSeenAtOnceOutsideAndAfterCommitInside) {
  TnxServerDatabase* other = World.Database();
  TnxAbstractCursor* reader = Open(other);
  auto r = Record(Cursor, "a", 1);
  ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  size_t seen = 0;
  std::thread([&] { seen = Rows(reader).size(); }).join();
  EXPECT_EQ(seen, 1u);

  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  reader->SetTimeout(200);
  std::thread([&] { seen = Rows(reader).size(); }).join();
  EXPECT_EQ(seen, 1u);
  ASSERT_EQ(Database->TransactionCommit(), 0);
  std::thread([&] { seen = Rows(reader).size(); }).join();
  EXPECT_EQ(seen, 2u);
}

// Steps in key order keep their last data block between calls: a record
// read again or the next one shows every change made since, by another
// session or by the cursor's own transaction, and none that was undone.
TEST_F(TableCursorRecords, ReadsInKeyOrderSeeEveryChangeMadeSince) {
  for (int32_t i = 0; i < 10; ++i) {
    auto r = Record(Cursor, "n" + std::to_string(i), i + 1);
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  ASSERT_EQ(Cursor->SwitchToIndex("ByName", 0, false), 0);
  std::vector<uint8_t> r(size_t(Fields(Cursor).GetRecordLength()));
  auto qtyOf = [&](TnxAbstractCursor* c, const std::vector<uint8_t>& row) {
    return Read(c, row).Qty.value_or(-1);
  };
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(qtyOf(Cursor, r), 2);

  TnxAbstractCursor* other = Open(World.Database());
  std::thread([&] {
    std::vector<uint8_t> o(r.size());
    ASSERT_EQ(other->SwitchToIndex("ByName", 0, false), 0);
    ASSERT_EQ(other->SetToBegin(), 0);
    for (const int32_t qty : {0, 50, 60}) {
      ASSERT_EQ(other->RecordGetNext(nxltNoLock, o.data()), 0);
      if (qty == 0) continue;
      Fields(other).SetFieldValue(o.data(), 2, Variant(qty));
      ASSERT_EQ(other->RecordModify(o.data(), true), 0);
    }
  }).join();
  ASSERT_EQ(Cursor->RecordGet(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(Cursor, r), 50);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(Cursor, r), 60);

  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  Fields(Cursor).SetFieldValue(r.data(), 2, Variant(int32_t(70)));
  ASSERT_EQ(Cursor->RecordModify(r.data(), false), 0);
  ASSERT_EQ(Cursor->RecordGet(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(Cursor, r), 70);
  ASSERT_EQ(Cursor->RecordGetPrior(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(Cursor, r), 50);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(Cursor, r), 70);
  EXPECT_EQ(Database->TransactionRollback(), 0);
  ASSERT_EQ(Cursor->RecordGet(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(Cursor, r), 60);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(Cursor, r), 4);
}

// In physical order a step starts from the data block kept pinned since
// the last one: changes by another session between the steps, in that
// block and the next, must show.
TEST_F(TableCursorRecords, ReadsInPhysicalOrderSeeEveryChangeMadeSince) {
  for (int32_t i = 0; i < 10; ++i) {
    auto r = Record(Cursor, "n" + std::to_string(i), i + 1);
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  std::vector<uint8_t> r(size_t(Fields(Cursor).GetRecordLength()));
  auto qtyOf = [&](const std::vector<uint8_t>& row) { return Read(Cursor, row).Qty.value_or(-1); };
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(qtyOf(r), 2);

  TnxAbstractCursor* other = Open(World.Database());
  std::thread([&] {
    std::vector<uint8_t> o(r.size());
    ASSERT_EQ(other->SetToBegin(), 0);
    // Rows 3 and 5 changed, row 4 deleted.
    for (const int32_t qty : {0, 0, 60, -1, 80}) {
      ASSERT_EQ(other->RecordGetNext(nxltNoLock, o.data()), 0);
      if (qty == 0) continue;
      if (qty < 0) {
        ASSERT_EQ(other->RecordDelete(nullptr), 0);
        continue;
      }
      Fields(other).SetFieldValue(o.data(), 2, Variant(qty));
      ASSERT_EQ(other->RecordModify(o.data(), true), 0);
    }
  }).join();
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(r), 60);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(r), 80);

  // The cursor's own changes in a transaction, and their rollback.
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  Fields(Cursor).SetFieldValue(r.data(), 2, Variant(int32_t(90)));
  ASSERT_EQ(Cursor->RecordModify(r.data(), false), 0);
  ASSERT_EQ(Cursor->RecordGetPrior(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(r), 60);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(r), 90);
  EXPECT_EQ(Database->TransactionRollback(), 0);
  ASSERT_EQ(Cursor->RecordGetPrior(nxltNoLock, r.data()), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(r), 80);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(r), 6);

  // The record under the cursor deleted by the other session.
  std::thread([&] {
    std::vector<uint8_t> o(r.size());
    ASSERT_EQ(other->SetToBegin(), 0);
    do {
      ASSERT_EQ(other->RecordGetNext(nxltNoLock, o.data()), 0);
    } while (Read(other, o).Qty != 6);
    ASSERT_EQ(other->RecordDelete(nullptr), 0);
  }).join();
  EXPECT_EQ(Cursor->RecordGet(nxltNoLock, r.data()), DBIERR_KEYORRECDELETED);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(qtyOf(r), 7);
}

// The read and its bookmark in one call answer what the two calls answer.
TEST_F(TableCursorRecords, AReadWithItsBookmarkMatchesTheTwoCalls) {
  for (int32_t i = 0; i < 5; ++i) {
    auto r = Record(Cursor, "b" + std::to_string(i), i + 1);
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  TnxAbstractCursor* twin = Open(Database);
  const size_t length = size_t(Fields(Cursor).GetRecordLength());
  for (const char* index : {"", "ByName"}) {
    SCOPED_TRACE(index);
    if (*index) {
      ASSERT_EQ(Cursor->SwitchToIndex(index, 0, false), 0);
      ASSERT_EQ(twin->SwitchToIndex(index, 0, false), 0);
    }
    int32_t indexId = 0;
    ASSERT_EQ(Cursor->GetIndexID(indexId), 0);
    // No index: physical order, a bookmark of the header alone.
    const int32_t size = indexId < 0 ? nxBookmarkHeaderSize
                                     : Cursor->GetTableDescriptor()->GetBookmarkSize(indexId);
    ASSERT_EQ(Cursor->SetToBegin(), 0);
    ASSERT_EQ(twin->SetToBegin(), 0);
    std::vector<uint8_t> r1(length), r2(length), b1(static_cast<size_t>(size)),
        b2(static_cast<size_t>(size));
    // Steps forward to the end, back, then the current record.
    for (const int32_t step : {1, 1, 1, 1, 1, 1, -1, 0}) {
      TnxResult bookmarkCode = -1;
      const TnxResult code =
          Cursor->RecordGetWithBookmark(step, nxltNoLock, r1.data(), b1.data(), size, bookmarkCode);
      const TnxResult expected = step > 0   ? twin->RecordGetNext(nxltNoLock, r2.data())
                                 : step < 0 ? twin->RecordGetPrior(nxltNoLock, r2.data())
                                            : twin->RecordGet(nxltNoLock, r2.data());
      ASSERT_EQ(code, expected);
      if (code != 0) {
        EXPECT_EQ(bookmarkCode, 0);
        continue;
      }
      ASSERT_EQ(bookmarkCode, 0);
      ASSERT_EQ(twin->GetBookmark(b2.data(), size), 0);
      EXPECT_EQ(r1, r2);
      EXPECT_EQ(b1, b2);
    }
    // A bookmark of the wrong size: the record is read, the bookmark refused.
    TnxResult bookmarkCode = 0;
    ASSERT_EQ(Cursor->SetToBegin(), 0);
    EXPECT_EQ(Cursor->RecordGetWithBookmark(1, nxltNoLock, r1.data(), b1.data(), size - 1,
                                            bookmarkCode),
              0);
    EXPECT_EQ(bookmarkCode, DBIERR_BOOKMARKMISMATCH);
    EXPECT_EQ(Read(Cursor, r1).Name, "b0");
  }
}

// An insert that hands back its bookmark leaves the record as a read of it
// gives it (the engine's auto-increment value included) and the bookmark as
// GetBookmark's once sealed; with a filter or an extender between the
// record and a read, the read is left to the caller.
TEST_F(TableCursorRecords, AnInsertWithItsBookmarkLeavesTheRecordAsRead) {
  const size_t length = size_t(Fields(Cursor).GetRecordLength());
  const auto bookmarkSize = [&] {
    int32_t indexId = 0;
    EXPECT_EQ(Cursor->GetIndexID(indexId), 0);
    return indexId < 0 ? nxBookmarkHeaderSize
                       : Cursor->GetTableDescriptor()->GetBookmarkSize(indexId);
  };
  for (const char* index : {"", "ByName"}) {
    SCOPED_TRACE(index);
    if (*index) {
      ASSERT_EQ(Cursor->SwitchToIndex(index, 0, false), 0);
    }
    const int32_t size = bookmarkSize();
    auto r = Record(Cursor, std::string("n") + index, 7);
    std::vector<uint8_t> unsealed(static_cast<size_t>(size), 0xAA),
        sealed(static_cast<size_t>(size)), read(length);
    bool readBack = false;
    ASSERT_EQ(Cursor->RecordInsertWithBookmark(nxltNoLock, r.data(), unsealed.data(), size,
                                               readBack),
              0);
    ASSERT_TRUE(readBack);
    ASSERT_EQ(Cursor->RecordGet(nxltNoLock, read.data()), 0);
    EXPECT_EQ(r, read);
    EXPECT_NE(Read(Cursor, read).Id, 0u);
    ASSERT_EQ(Cursor->GetBookmark(sealed.data(), size), 0);
    nxSealBookmark(unsealed.data(), size);
    EXPECT_EQ(unsealed, sealed);
  }
  const int32_t size = bookmarkSize();
  std::vector<uint8_t> bookmark(static_cast<size_t>(size));
  const auto insertReadsBack = [&](const std::string& name) {
    auto r = Record(Cursor, name, 1);
    bool readBack = true;
    EXPECT_EQ(Cursor->RecordInsertWithBookmark(nxltNoLock, r.data(), bookmark.data(), size,
                                               readBack),
              0);
    return !readBack;
  };
  // A bookmark of the wrong size: the record is in all the same.
  auto r = Record(Cursor, "short", 1);
  bool readBack = true;
  EXPECT_EQ(Cursor->RecordInsertWithBookmark(nxltNoLock, r.data(), bookmark.data(), size - 1,
                                             readBack),
            0);
  EXPECT_FALSE(readBack);
  TnxFilterHandle all = nullptr;
  ASSERT_EQ(Cursor->AddCallbackFilter(0, +[](int32_t, const void*) { return true; }, all), 0);
  ASSERT_EQ(Cursor->ActivateFilter(all), 0);
  EXPECT_TRUE(insertReadsBack("filtered"));
  ASSERT_EQ(Cursor->RemoveFilter(nullptr), 0);
  auto* extender =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, Cursor, "heard", nullptr);
  EXPECT_TRUE(insertReadsBack("extended"));
  extender->OnNotify = nullptr;
  EXPECT_EQ(Rows(Cursor).size(), 5u);
}

// A scan in key order reads a run of records from one data block fetched
// once: a change the scan's callback makes through another cursor, committed
// at once or in the scan's own transaction, is seen by the records after
// it, with a buffer or where the engine holds them. (Another session waits
// for the scan's read lock to write.)
TEST_F(TableCursorRecords, AScanInKeyOrderSeesChangesMadeDuringIt) {
  for (int32_t i = 0; i < 10; ++i) {
    auto r = Record(Cursor, "n" + std::to_string(i), i + 1);
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  ASSERT_EQ(Cursor->SwitchToIndex("ByName", 0, false), 0);
  auto* table = dynamic_cast<TnxServerTableCursor*>(Cursor);
  ASSERT_NE(table, nullptr);
  TnxAbstractCursor* other = Open(Database);
  // Sets the Qty of the record at place (0-based, key order) through c.
  const auto setQty = [&](TnxAbstractCursor* c, int32_t place, int32_t qty) {
    std::vector<uint8_t> o(size_t(Fields(c).GetRecordLength()));
    ASSERT_EQ(c->SwitchToIndex("ByName", 0, false), 0);
    ASSERT_EQ(c->SetToBegin(), 0);
    for (int32_t i = 0; i <= place; ++i) ASSERT_EQ(c->RecordGetNext(nxltNoLock, o.data()), 0);
    Fields(c).SetFieldValue(o.data(), 2, Variant(qty));
    ASSERT_EQ(c->RecordModify(o.data(), true), 0);
  };
  // The Qty of every record the scan hands over; the change runs after the
  // second.
  const auto scan = [&](const std::function<void()>& change, uint8_t* buffer) {
    struct TRun {
      std::vector<int32_t> Qty;
      std::function<int32_t(const uint8_t*)> QtyOf;
      const std::function<void()>* Change;
    } run{{}, [&](const uint8_t* record) {
            return Fields(Cursor).IsFieldNull(2, record)
                       ? -1
                       : nxLoadUnaligned<int32_t>(Fields(Cursor).GetFieldDataAddress(2, record));
          }, &change};
    EXPECT_EQ(Cursor->SetToBegin(), 0);
    table->ScanRecords(buffer, false, nullptr, nullptr,
                       [](void* data, void*, const uint8_t* record, TnxRefNr) -> uint8_t {
                         auto& r = *static_cast<TRun*>(data);
                         r.Qty.push_back(r.QtyOf(record));
                         if (r.Qty.size() == 2) (*r.Change)();
                         return 0;
                       },
                       &run, nullptr);
    return run.Qty;
  };
  std::vector<uint8_t> record(size_t(Fields(Cursor).GetRecordLength()));
  for (const bool withBuffer : {false, true}) {
    SCOPED_TRACE(withBuffer ? "with a buffer" : "in place");
    uint8_t* const buffer = withBuffer ? record.data() : nullptr;
    const int32_t base = withBuffer ? 40 : 20;
    const std::vector<int32_t> committed = scan(
        [&] {
          setQty(other, 2, base + 3);
          setQty(other, 4, base + 5);
        },
        buffer);
    ASSERT_EQ(committed.size(), 10u);
    EXPECT_EQ(committed[2], base + 3);
    EXPECT_EQ(committed[3], 4);
    EXPECT_EQ(committed[4], base + 5);

    // The scan's own transaction changes the fourth, then rolls back.
    ASSERT_EQ(Database->TransactionStart(false, false), 0);
    const std::vector<int32_t> own = scan([&] { setQty(other, 3, base + 4); }, buffer);
    ASSERT_EQ(own.size(), 10u);
    EXPECT_EQ(own[3], base + 4);
    EXPECT_EQ(Database->TransactionRollback(), 0);
    EXPECT_EQ(scan([] {}, buffer),
              (std::vector<int32_t>{1, 2, base + 3, 4, base + 5, 6, 7, 8, 9, 10}));
  }
}

TEST_F(TableCursorRecords, RecordLocksConflictAcrossAndWithinSessions) {
  auto r = Record(Cursor, "a", 1);
  ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltWriteLock, r.data()), 0);
  bool locked = false;
  ASSERT_EQ(Cursor->RecordIsLocked(nxltWriteLock, locked), 0);
  EXPECT_TRUE(locked);

  // Same session, another cursor: refused at once.
  TnxAbstractCursor* sibling = Open(Database);
  ASSERT_EQ(sibling->SetToBegin(), 0);
  ASSERT_EQ(sibling->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(sibling->RecordGet(nxltWriteLock, r.data()), DBIERR_SESSIONLOCKCONFLICT);

  // Another session waits out its time-out.
  TnxServerDatabase* other = World.Database();
  TnxAbstractCursor* rival = Open(other);
  rival->SetTimeout(100);
  TnxResult got = 0, modified = 0;
  std::string text;
  std::thread([&] {
    rival->SetToBegin();
    rival->RecordGetNext(nxltNoLock, r.data());
    got = rival->RecordGet(nxltWriteLock, r.data());
    TnxErrorCode code = 0;
    EnxBaseException::GetThreadError(code, text);
    modified = rival->RecordModify(r.data(), true);
  }).join();
  EXPECT_EQ(got, DBIERR_LOCKED);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(modified, DBIERR_RECLOCKFAILED);

  // Released, the rival is granted.
  ASSERT_EQ(Cursor->RecordRelLock(true), 0);
  std::thread([&] { got = rival->RecordGet(nxltWriteLock, r.data()); }).join();
  EXPECT_EQ(got, 0);
}

// Deletes by reference in a transaction that holds the table's write lock
// already: a record another cursor locks, in this session or another, is
// refused and stays, as is any record under another session's table lock;
// the records before and past those locks go, and leave no lock behind
// that another session would meet.
TEST_F(TableCursorRecords, DeletesUnderTheWriteLockMeetEveryOtherCursorsRecordLock) {
  auto& deleter = dynamic_cast<TnxServerTableCursor&>(*Cursor);
  const std::vector<TnxRefNr> refs = InsertTwelve(deleter);
  ASSERT_EQ(refs.size(), 12u);
  auto& sibling = dynamic_cast<TnxServerTableCursor&>(*Open(Database));
  auto& rival = dynamic_cast<TnxServerTableCursor&>(*Open(World.Database()));
  Cursor->SetTimeout(1);
  rival.SetTimeout(1);
  std::vector<uint8_t> buffer(size_t(Fields(Cursor).GetRecordLength()));
  const auto lockIn = [&](TnxServerTableCursor& c, size_t i) {
    TnxResult got = -1;
    std::thread([&] {
      got = c.SetToRecordRef(refs[i]);
      if (got == 0) got = c.RecordGet(nxltWriteLock, buffer.data());
    }).join();
    return got;
  };

  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  // The second write finds the lock held and says so to the third.
  ASSERT_EQ(deleter.DeleteRecordByRef(refs[0]), 0);
  ASSERT_EQ(deleter.DeleteRecordByRef(refs[1]), 0);
  ASSERT_EQ(lockIn(sibling, 6), 0);
  ASSERT_EQ(lockIn(rival, 9), 0);
  EXPECT_EQ(deleter.DeleteRecordByRef(refs[6]), DBIERR_LOCKED);
  EXPECT_EQ(deleter.DeleteRecordByRef(refs[9]), DBIERR_LOCKED);
  for (const size_t i : {2u, 7u, 10u, 4u}) EXPECT_EQ(deleter.DeleteRecordByRef(refs[i]), 0) << i;
  // Not one of the records deleted is locked: the rival takes each.
  for (const size_t i : {2u, 4u, 7u, 10u}) EXPECT_EQ(lockIn(rival, i), 0) << i;
  // With no record locked, a table lock of another session's cursor is met.
  ASSERT_EQ(sibling.RecordRelLock(true), 0);
  std::thread([&] { rival.RecordRelLock(true); }).join();
  for (const int32_t lock : {nxtlRead, nxtlWrite}) {
    TnxResult got = -1;
    std::thread([&] { got = rival.TableLockAcquire(lock); }).join();
    ASSERT_EQ(got, 0) << lock;
    EXPECT_EQ(deleter.DeleteRecordByRef(refs[11]), DBIERR_LOCKED) << lock;
    std::thread([&] { got = rival.TableLockRelease(lock, true); }).join();
    ASSERT_EQ(got, 0) << lock;
  }
  EXPECT_EQ(deleter.DeleteRecordByRef(refs[11]), 0);
  ASSERT_EQ(Database->TransactionCommit(), 0);

  std::vector<std::string> names;
  for (const TRow& row : Rows(Cursor)) names.push_back(row.Name.value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"n13", "n15", "n16", "n18", "n19"}));
}

// A change by reference after the read that locked its record goes with
// the lock the read took; a lock let go in between and taken by another
// session refuses it and the record stays; another cursor's lock let go in
// between leaves the read's own held.
TEST_F(TableCursorRecords, AChangeAfterItsLockedReadGoesOnlyWithTheLockStillHeld) {
  auto& changer = dynamic_cast<TnxServerTableCursor&>(*Cursor);
  const std::vector<TnxRefNr> refs = InsertTwelve(changer);
  ASSERT_EQ(refs.size(), 12u);
  auto& rival = dynamic_cast<TnxServerTableCursor&>(*Open(World.Database()));
  Cursor->SetTimeout(1);
  rival.SetTimeout(1);
  std::vector<uint8_t> buffer(size_t(Fields(Cursor).GetRecordLength()));
  const auto inRival = [&](auto&& work) {
    TnxResult got = -1;
    std::thread([&] { got = work(); }).join();
    return got;
  };
  const auto rivalLocks = [&](size_t i) {
    return inRival([&] {
      std::vector<uint8_t> read(buffer.size());
      return rival.GetRecordByRefLocked(refs[i], nxltWriteLock, read.data());
    });
  };

  const auto renamed = [&](size_t i) {
    Fields(Cursor).SetFieldValue(buffer.data(), 1, Variant("x" + std::to_string(i)));
    return changer.ModifyRecordByRef(refs[i], buffer.data());
  };

  ASSERT_EQ(changer.GetRecordByRefLocked(refs[0], nxltWriteLock, buffer.data()), 0);
  EXPECT_EQ(renamed(0), 0);

  ASSERT_EQ(changer.GetRecordByRefLocked(refs[1], nxltWriteLock, buffer.data()), 0);
  ASSERT_EQ(Cursor->RecordRelLock(true), 0);
  ASSERT_EQ(rivalLocks(1), 0);
  EXPECT_EQ(renamed(1), DBIERR_RECLOCKFAILED);

  ASSERT_EQ(changer.GetRecordByRefLocked(refs[2], nxltWriteLock, buffer.data()), 0);
  ASSERT_EQ(inRival([&] { return rival.RecordRelLock(true); }), 0);
  EXPECT_EQ(renamed(2), 0);
  // Each change let its lock go.
  for (const size_t i : {0u, 2u}) EXPECT_EQ(rivalLocks(i), 0) << i;

  std::vector<std::string> names;
  for (const TRow& row : Rows(Cursor)) names.push_back(row.Name.value_or(""));
  names.resize(3);
  EXPECT_EQ(names, (std::vector<std::string>{"x0", "n11", "x2"}));
}

TEST_F(TableCursorRecords, ASharedWriteUnderAnotherCursorsTableReadLockIs10245) {
  TnxAbstractCursor* holder = Open(World.Database());
  ASSERT_EQ(holder->TableLockAcquire(nxtlRead), 0);
  bool isLocked = false;
  ASSERT_EQ(holder->TableIsLocked(nxtlRead, isLocked), 0);
  EXPECT_TRUE(isLocked);
  Cursor->SetTimeout(50);
  auto r = Record(Cursor, "a", 1);
  EXPECT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), DBIERR_FILELOCKED);
  EXPECT_EQ(Cursor->SetAutoIncValue(9), DBIERR_FILELOCKED);
  ASSERT_EQ(holder->TableLockRelease(nxtlRead, true), 0);
  EXPECT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  EXPECT_EQ(Cursor->SetAutoIncValue(9), 0);
  uint32_t value = 0;
  ASSERT_EQ(Cursor->GetAutoIncValue(value), 0);
  EXPECT_EQ(value, 9u);
}

TEST_F(TableCursorRecords, PassThroughBlobsThroughTheCursor) {
  // An older client's cursor changes BLOBs in the table at once.
  TnxAbstractSession* session = nullptr;
  ASSERT_EQ(World.Engine->SessionOpenEx(session, "old", "pw", "client", 0,
                                        nxOldClientVersionLimit - 1),
            0);
  TnxServerDatabase* database = nullptr;
  ASSERT_EQ(TServerWorld::Open(session, database, World.Temp.Path), 0);
  Cursor = Open(database);
  ASSERT_NE(Cursor, nullptr);
  TnxBlobNr nr = 0;
  ASSERT_EQ(Cursor->BlobCreate(4, nr), 0);
  ASSERT_EQ(Cursor->BlobWrite(4, nr, 0, 5, "hello"), 0);
  uint32_t length = 0;
  ASSERT_EQ(Cursor->BlobGetLength(4, nr, length, false), 0);
  EXPECT_EQ(length, 5u);
  TnxMemoryStream stream;
  ASSERT_EQ(Cursor->BlobRead(4, nr, 1, 3, stream, false), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stream.Memory()), size_t(stream.Size())), "ell");
  EXPECT_EQ(Cursor->BlobRead(4, nr, 0, 1, stream, true), DBIERR_NOTSUPPORTED);
  ASSERT_EQ(Cursor->BlobTruncate(4, nr, 2), 0);
  EXPECT_EQ(Cursor->BlobFree(4, nr), 0);  // not empty: kept
  ASSERT_EQ(Cursor->BlobTruncate(4, nr, 0), 0);
  EXPECT_EQ(Cursor->BlobFree(4, nr), DBIERR_BLOBMODIFIED);
  bool cached = true;
  EXPECT_EQ(Cursor->BlobIsCached(4, nr, cached), DBIERR_NOTSUPPORTED);

  // A record's BLOB goes with the record.
  TnxBlobNr kept = 0;
  ASSERT_EQ(Cursor->BlobCreate(4, kept), 0);
  ASSERT_EQ(Cursor->BlobWrite(4, kept, 0, 3, "abc"), 0);
  auto r = Record(Cursor, "a", 1);
  Fields(Cursor).WriteFieldData(4, r.data(), &kept);
  ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  Variant value;
  Cursor->GetFieldValue(r.data(), 4, value);
  EXPECT_EQ(value.BytesRef(), (std::vector<uint8_t>{'a', 'b', 'c'}));
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, nullptr), 0);
  ASSERT_EQ(Cursor->RecordDelete(nullptr), 0);
  EXPECT_NE(Cursor->BlobGetLength(4, kept, length, false), 0);
}

// Reads the whole table through block streams and appends it to a second
// table through an append stream.
TEST_F(TableCursorRecords, BlockThenAppendStreamCopiesATable) {
  auto plain = PartsDictionary(false);
  ASSERT_EQ(Database->TableCreate(false, "Copy", "", *plain, 0, false), 0);
  TnxAbstractCursor* target = Open(Database, "Copy");
  for (int i = 0; i < 5; ++i) {
    auto r = Record(Cursor, "p" + std::to_string(i), i + 1);
    if (i % 2 == 0) {
      TnxBlobNr nr = 0;
      ASSERT_EQ(Cursor->BlobCreate(4, nr), 0);
      if (i > 0) {
        ASSERT_EQ(Cursor->BlobWrite(4, nr, 0, uint32_t(i), "xyzw"), 0);
      }
      Fields(Cursor).WriteFieldData(4, r.data(), &nr);
    }
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  const TnxRecordGetBatchExOptions options = gboBlobs | gboBookmarks;
  TnxFieldsDescriptor& fields = Fields(Cursor);
  const TnxBatchLayout source(fields, fields.GetRecordLength(), 24);
  const TnxBatchLayout layout(Fields(target), Fields(target).GetRecordLength());
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  TnxMemoryStream append;
  TnxAppendStreamWriter writer(append, layout);
  int blocks = 0;
  for (;;) {
    TnxMemoryStream block;
    ASSERT_EQ(Cursor->RecordGetBatch(100, options, block, 2, true), 0);
    ++blocks;
    TnxResult result = 0;
    std::vector<TnxBlockReadEntry> entries;
    ASSERT_EQ(nxReadBlockReadStream(block, options, source, result, entries), 0);
    for (const TnxBlockReadEntry& e : entries) {
      EXPECT_EQ(e.Bookmark.size(), 24u);
      writer.Add(e.Record.data(), e.Blobs);
    }
    if (result == DBIERR_EOF) break;
    ASSERT_EQ(result, 0);
  }
  EXPECT_EQ(blocks, 3);
  writer.Finish();
  ASSERT_EQ(target->RecordInsertBatch(append), 0);

  const std::vector<TRow> from = Rows(Cursor), to = Rows(target);
  ASSERT_EQ(to.size(), from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    EXPECT_EQ(to[i].Id, from[i].Id) << i;
    EXPECT_EQ(to[i].Name, from[i].Name) << i;
    // The empty BLOB of the first row arrives as null.
    EXPECT_EQ(to[i].HasMemo, i == 2 || i == 4) << i;
  }
  std::vector<uint8_t> r(size_t(Fields(target).GetRecordLength()));
  ASSERT_EQ(target->SetToBegin(), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(target->RecordGetNext(nxltNoLock, r.data()), 0);
  Variant value;
  target->GetFieldValue(r.data(), 4, value);
  EXPECT_EQ(value.BytesRef(), (std::vector<uint8_t>{'x', 'y', 'z', 'w'}));
}

TEST_F(TableCursorRecords, BatchResultsAtTheEdges) {
  TnxMemoryStream block;
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  EXPECT_EQ(Cursor->RecordGetBatch(nxBatchNoLimit, 0, block, 0, true), 0);
  EXPECT_EQ(nxLoadUnaligned<int32_t>(block.Memory()), DBIERR_EOF);
  EXPECT_EQ(nxLoadUnaligned<int32_t>(block.Memory() + 4), 0);
  ASSERT_EQ(Cursor->SetToEnd(), 0);
  EXPECT_EQ(Cursor->RecordGetBatch(nxBatchNoLimit, 0, block, 0, false), 0);
  EXPECT_EQ(nxLoadUnaligned<int32_t>(block.Memory()), DBIERR_BOF);

  // A malformed append stream inserts nothing.
  const TnxBatchLayout layout(Fields(Cursor), Fields(Cursor).GetRecordLength());
  TnxMemoryStream append;
  TnxAppendStreamWriter writer(append, layout);
  auto r = Record(Cursor, "a", 1);
  writer.Add(r.data());
  writer.Add(r.data());
  writer.Finish();
  const int32_t tooMany = 3;
  std::memcpy(append.Memory() + 4, &tooMany, 4);
  EXPECT_EQ(Cursor->RecordInsertBatch(append), nxeIncompatibleStream);
  EXPECT_EQ(Count(Cursor, 0), 0u);
  // A count of 0 inserts nothing and succeeds.
  TnxMemoryStream none;
  TnxAppendStreamWriter empty(none, layout);
  empty.Finish();
  EXPECT_EQ(Cursor->RecordInsertBatch(none), 0);
  // A failing validation in the middle inserts nothing of the batch.
  TnxAppendStreamWriter some(append, layout);
  some.Add(r.data());
  auto bad = Record(Cursor, "b", 500);
  some.Add(bad.data());
  some.Finish();
  EXPECT_NE(Cursor->RecordInsertBatch(append), 0);
  EXPECT_EQ(Count(Cursor, 0), 0u);
  // An extender is told of each record before and after; its refusal
  // before the second record fails the whole batch.
  auto* extender =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, Cursor, "batch", nullptr);
  std::vector<std::string> heard;
  extender->OnNotify = [&](uint8_t action, bool before, TnxExtenderArgs) -> TnxResult {
    if (action != nxeaRecordInsert) return 0;
    heard.push_back(before ? "before" : "after");
    return heard.size() == 3 ? 9734 : 0;
  };
  TnxMemoryStream told;
  TnxAppendStreamWriter pair(told, layout);
  auto c = Record(Cursor, "c", 2);
  auto d = Record(Cursor, "d", 3);
  pair.Add(c.data());
  pair.Add(d.data());
  pair.Finish();
  EXPECT_EQ(Cursor->RecordInsertBatch(told), 9734);
  EXPECT_EQ(heard, (std::vector<std::string>{"before", "after", "before"}));
  EXPECT_EQ(Count(Cursor, 0), 0u);
  extender->OnNotify = nullptr;
}

// Records over many data blocks, every hundredth with a BLOB part that
// sets its entry apart from its neighbours', arrive whole and numbered in
// the stream's order.
TEST_F(TableCursorRecords, ABatchOverManyBlocksKeepsEachRecordAndItsPlace) {
  const TnxBatchLayout layout(Fields(Cursor), Fields(Cursor).GetRecordLength());
  TnxMemoryStream append;
  TnxAppendStreamWriter writer(append, layout);
  constexpr int kRecords = 1000;
  const uint8_t memo[] = {'m'};
  for (int i = 0; i < kRecords; ++i) {
    auto r = Record(Cursor, "n" + std::to_string(i), 1 + i % 100);
    if (i % 100 == 7) {
      const TnxBlobNr placeholder = 1;
      Fields(Cursor).WriteFieldData(4, r.data(), &placeholder);
      const TnxBatchBlobPart part{4, memo};
      writer.Add(r.data(), {&part, 1});
    } else {
      writer.Add(r.data());
    }
  }
  writer.Finish();
  ASSERT_EQ(Cursor->RecordInsertBatch(append), 0);
  std::vector<TRow> rows = Rows(Cursor);
  ASSERT_EQ(rows.size(), size_t(kRecords));
  std::sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.Id < b.Id; });
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(rows[size_t(i)].Name, "n" + std::to_string(i)) << i;
    EXPECT_EQ(rows[size_t(i)].Qty, 1 + i % 100) << i;
    EXPECT_EQ(rows[size_t(i)].HasMemo, i % 100 == 7) << i;
  }
}

// Three rows; row 0 has the BLOB "abc", row 1 an empty BLOB, row 2 none.
class CopyRecords : public TableCursorRecords {
protected:
  void SetUp() override {
    TableCursorRecords::SetUp();
    for (int i = 0; i < 3; ++i) {
      auto r = Record(Cursor, "r" + std::to_string(i), i + 1);
      if (i < 2) {
        TnxBlobNr nr = 0;
        ASSERT_EQ(Cursor->BlobCreate(4, nr), 0);
        if (i == 0) {
          ASSERT_EQ(Cursor->BlobWrite(4, nr, 0, 3, "abc"), 0);
        }
        Fields(Cursor).WriteFieldData(4, r.data(), &nr);
      }
      ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
    }
    auto d = PartsDictionary();
    ASSERT_EQ(Database->TableCreate(false, "Target", "", *d, 0, false), 0);
    Target = Open(Database, "Target");
    // Rows in name order: a second copy reuses the slots the delete freed.
    ASSERT_EQ(Target->SwitchToIndex("ByName", 0, false), 0);
  }
  std::string Blob(TnxAbstractCursor* c, int row) {
    std::vector<uint8_t> r(size_t(Fields(c).GetRecordLength()));
    EXPECT_EQ(c->SetToBegin(), 0);
    for (int i = 0; i <= row; ++i) EXPECT_EQ(c->RecordGetNext(nxltNoLock, r.data()), 0);
    Variant value;
    c->GetFieldValue(r.data(), 4, value);
    if (value.IsNull()) return "<null>";
    const auto& bytes = value.BytesRef();
    return std::string(bytes.begin(), bytes.end());
  }
  TnxAbstractCursor* Target = nullptr;
};

TEST_F(CopyRecords, EachBlobModeAndTheAutoIncrementCounter) {
  struct TCase {
    uint8_t Mode;
    int32_t Limit;
    const char* First;
  };
  // Links first: deleting them all through the index must leave a path
  // that steps on to the end.
  for (const TCase& c : {TCase{2, 0, "abc"}, TCase{0, 0, "<null>"}, TCase{1, 0, "abc"},
                         TCase{1, 1, "abc"}}) {
    ASSERT_EQ(Target->DeleteRecords(), 0) << int(c.Mode);
    ASSERT_EQ(Cursor->CopyRecordsEx(Target, c.Mode, c.Limit, true), 0) << int(c.Mode);
    const std::vector<TRow> rows = Rows(Target);
    ASSERT_EQ(rows.size(), 3u) << int(c.Mode);
    EXPECT_EQ(rows[2].Id, 3u);
    EXPECT_EQ(Blob(Target, 0), c.First) << int(c.Mode);
    EXPECT_EQ(rows[2].HasMemo, false);
    uint32_t value = 0;
    ASSERT_EQ(Target->GetAutoIncValue(value), 0);
    EXPECT_EQ(value, 3u) << int(c.Mode);
  }
  // A link survives a change of the source BLOB: it reads the source.
  ASSERT_EQ(Target->DeleteRecords(), 0);
  ASSERT_EQ(Cursor->CopyRecords(Target, 2, 0), 0);
  std::vector<uint8_t> r(size_t(Fields(Cursor).GetRecordLength()));
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  const auto nr = nxLoadUnaligned<TnxBlobNr>(Fields(Cursor).GetFieldDataAddress(4, r.data()));
  ASSERT_EQ(Cursor->BlobWrite(4, nr, 0, 3, "xyz"), 0);
  EXPECT_EQ(Blob(Target, 0), "abc");  // pending until the source record is posted
  ASSERT_EQ(Cursor->RecordModify(r.data(), true), 0);
  EXPECT_EQ(Blob(Target, 0), "xyz");
}

TEST_F(CopyRecords, RefusedTargets) {
  EXPECT_EQ(Cursor->CopyRecords(nullptr, 0, 0), DBIERR_INVALIDHNDL);
  EXPECT_EQ(Cursor->CopyRecords(Open(Database), 0, 0), nxeSameTable);
  TnxAbstractCursor* foreign = Open(World.Database(), "Target");
  EXPECT_EQ(Cursor->CopyRecords(foreign, 0, 0), DBIERR_NOTSAMESESSION);
  auto other = TnxServerDataDict::Create();
  other->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  ASSERT_EQ(Database->TableCreate(false, "Other", "", *other, 0, false), 0);
  EXPECT_EQ(Cursor->CopyRecords(Open(Database, "Other"), 0, 0), nxeIncompatibleDictionaries);
  TnxAbstractCursor* readOnly = nullptr;
  ASSERT_EQ(Database->TableOpen(readOnly, "Target", "", nxomReadOnly, nxsmShared, 0, false), 0);
  EXPECT_EQ(Cursor->CopyRecords(readOnly, 0, 0), DBIERR_TABLEREADONLY);
  EXPECT_EQ(Rows(Target).size(), 0u);
}

TEST_F(TableCursorRecords, FailedWritesLeaveNoLocksBehind) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByName", 0, false), 0);
  auto r = Record(Cursor, "a", 1);
  ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  auto* extender =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, Cursor, "raise", nullptr);
  extender->OnNotify = [](uint8_t action, bool before, TnxExtenderArgs) -> TnxResult {
    if (action == nxeaRecordModify && before) throw EnxBaseException::CreateByCode(9734);
    return 0;
  };
  // A failing validation, then a throwing extender, each with a record
  // lock asked for.
  auto bad = Record(Cursor, "b", 0);
  EXPECT_NE(Cursor->RecordInsert(nxltWriteLock, bad.data()), 0);
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltWriteLock, r.data()), 0);
  EXPECT_EQ(Cursor->RecordModify(r.data(), false), 9734);
  ASSERT_EQ(Cursor->RecordRelLock(true), 0);
  extender->OnNotify = nullptr;

  TnxServerDatabase* otherDatabase = World.Database();
  TnxAbstractCursor* other = Open(otherDatabase);
  other->SetTimeout(1);
  TnxResult tableLock = -1, recordLock = -1, commit = -1;
  std::thread([&] {
    tableLock = other->TableLockAcquire(nxtlWrite);
    other->TableLockRelease(nxtlWrite, true);
    other->SetToBegin();
    recordLock = other->RecordGetNext(nxltWriteLock, r.data());
    other->RecordRelLock(true);
    otherDatabase->TransactionStart(false, false);
    auto more = Record(other, "c", 2);
    other->RecordInsert(nxltNoLock, more.data());
    commit = otherDatabase->TransactionCommit();
  }).join();
  EXPECT_EQ(tableLock, 0);
  EXPECT_EQ(recordLock, 0);
  EXPECT_EQ(commit, 0);
  EXPECT_EQ(Count(Cursor, 0), 2u);
  EXPECT_EQ(Count(Cursor, 1), 2u);
}

TEST_F(TableCursorRecords, AFailedInsertPutsThePathBackEveryTimeInEachIndex) {
  for (const char* name : {"a", "m", "z"}) {
    auto r = Record(Cursor, std::string(name), name[0] == 'm' ? 50 : 5);
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0) << name;
  }
  auto* extender =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, Cursor, "veto", nullptr);
  // Refused before the write (validation) and after it (extender): each
  // insert leaves the path on the record it stood on.
  const auto current = [&] {
    std::vector<uint8_t> got(size_t(Fields(Cursor).GetRecordLength()));
    EXPECT_EQ(Cursor->RecordGet(nxltNoLock, got.data()), 0);
    return *Read(Cursor, got).Name;
  };
  for (const char* index : {"ByName", "ByQty", "ByName"}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(Cursor->SwitchToIndex(index, 0, false), 0);
    std::vector<uint8_t> r(size_t(Fields(Cursor).GetRecordLength()));
    ASSERT_EQ(Cursor->SetToBegin(), 0);
    ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
    ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
    const std::string on = *Read(Cursor, r).Name;
    for (int round = 0; round < 2; ++round) {
      auto bad = Record(Cursor, "b", 0);
      EXPECT_NE(Cursor->RecordInsert(nxltNoLock, bad.data()), 0);
      EXPECT_EQ(current(), on);
      extender->OnNotify = [](uint8_t action, bool before, TnxExtenderArgs) -> TnxResult {
        return action == nxeaRecordInsert && !before ? 9734 : 0;
      };
      auto vetoed = Record(Cursor, "c", 7);
      EXPECT_EQ(Cursor->RecordInsert(nxltNoLock, vetoed.data()), 9734);
      extender->OnNotify = nullptr;
      EXPECT_EQ(current(), on);
    }
  }
  EXPECT_EQ(Rows(Cursor).size(), 3u);
  EXPECT_EQ(Count(Cursor, 0), 3u);
}

TEST_F(TableCursorRecords, LinkedBlobsAreReadThroughTheDatabasesLinkHandler) {
  TnxBlobNr source = 0;
  ASSERT_EQ(Cursor->BlobCreate(4, source), 0);
  ASSERT_EQ(Cursor->BlobWrite(4, source, 0, 4, "link"), 0);
  auto plain = PartsDictionary(false);
  ASSERT_EQ(Database->TableCreate(false, "Links", "", *plain, 0, false), 0);
  TnxAbstractCursor* links = Open(Database, "Links");
  TnxBlobNr linked = 0;
  auto* server = dynamic_cast<TnxServerBaseCursor*>(links);
  ASSERT_EQ(server->DoBlobCreateLink(4, source, "Parts", linked), 0);
  uint32_t length = 0;
  ASSERT_EQ(links->BlobGetLength(4, linked, length, false), 0);
  EXPECT_EQ(length, 4u);
  TnxMemoryStream stream;
  ASSERT_EQ(links->BlobRead(4, linked, 1, 2, stream, false), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stream.Memory()), size_t(stream.Size())), "in");
  // What the SQL layer asks of a BLOB before it copies one.
  std::string table;
  TnxBlobNr target = 0;
  EXPECT_TRUE(server->BlobGetLinkInfo(4, table, target, linked));
  EXPECT_EQ(table, "Parts");
  EXPECT_EQ(target, source);
  auto* parts = dynamic_cast<TnxServerBaseCursor*>(Cursor);
  EXPECT_FALSE(parts->BlobGetLinkInfo(4, table, target, source));
  EXPECT_EQ(table, "");
  // A link to a table that is not there.
  TnxBlobNr dangling = 0;
  ASSERT_EQ(server->DoBlobCreateLink(4, source, "Missing", dangling), 0);
  EXPECT_EQ(links->BlobGetLength(4, dangling, length, false), DBIERR_NOSUCHTABLE);
  // Another session's exclusive open asks the handler's idle cursor to go;
  // the handler opens the table again once it is free.
  nxFreeServerObject(std::exchange(Cursor, nullptr));
  TnxAbstractCursor* exclusive = Open(World.Database(), "Parts", nxsmExclusive);
  ASSERT_NE(exclusive, nullptr);
  EXPECT_NE(links->BlobGetLength(4, linked, length, false), 0);
  nxFreeServerObject(exclusive);
  length = 0;
  ASSERT_EQ(links->BlobGetLength(4, linked, length, false), 0);
  EXPECT_EQ(length, 4u);
}

// A memory stream that runs OnWrite (once) as the first bytes arrive.
class TWriteHookStream : public TMemoryStream {
public:
  int64_t Write(const void* buffer, int64_t count) override {
    if (auto hook = std::exchange(OnWrite, nullptr)) hook();
    return TMemoryStream::Write(buffer, count);
  }
  std::string Text() { return {reinterpret_cast<const char*>(Memory()), size_t(Size())}; }
  std::function<void()> OnWrite;
};

TEST_F(TableCursorRecords, TheLinkHandlerRefusesToCloseOnlyTheCursorsAReadIsUsing) {
  // Links -> Mid -> Parts' "link", a link to a link; Links -> Other's
  // "else" too. Only the handler keeps cursors on Mid, Parts and Other.
  TnxBlobNr source = 0;
  ASSERT_EQ(Cursor->BlobCreate(4, source), 0);
  ASSERT_EQ(Cursor->BlobWrite(4, source, 0, 4, "link"), 0);
  nxFreeServerObject(std::exchange(Cursor, nullptr));
  auto plain = PartsDictionary(false);
  for (const char* name : {"Mid", "Other", "Links"})
    ASSERT_EQ(Database->TableCreate(false, name, "", *plain, 0, false), 0);
  TnxBlobNr midLink = 0, elsewhere = 0, nested = 0, toOther = 0;
  {
    auto* mid = dynamic_cast<TnxServerBaseCursor*>(Open(Database, "Mid"));
    ASSERT_EQ(mid->DoBlobCreateLink(4, source, "Parts", midLink), 0);
    nxFreeServerObject(mid);
    TnxAbstractCursor* other = Open(Database, "Other");
    ASSERT_EQ(other->BlobCreate(4, elsewhere), 0);
    ASSERT_EQ(other->BlobWrite(4, elsewhere, 0, 4, "else"), 0);
    nxFreeServerObject(other);
  }
  TnxAbstractCursor* links = Open(Database, "Links");
  auto* server = dynamic_cast<TnxServerBaseCursor*>(links);
  ASSERT_EQ(server->DoBlobCreateLink(4, midLink, "Mid", nested), 0);
  ASSERT_EQ(server->DoBlobCreateLink(4, elsewhere, "Other", toOther), 0);
  uint32_t length = 0;
  ASSERT_EQ(links->BlobGetLength(4, toOther, length, false), 0);
  EXPECT_EQ(length, 4u);

  TnxServerDatabase* another = World.Database();
  ASSERT_NE(another, nullptr);
  const auto openExclusive = [&](const char* name) {
    TnxAbstractCursor* cursor = nullptr;
    const TnxResult code =
        another->TableOpen(cursor, name, "", nxomReadWrite, nxsmExclusive, 0, false);
    nxFreeServerObject(cursor);
    return code;
  };
  std::map<std::string, TnxResult> inside;
  TWriteHookStream stream;
  // Parts' bytes arrive while the handler's cursors on Mid and Parts read:
  // another session asks for each table alone, on another thread, and is
  // answered at once.
  stream.OnWrite = [&] {
    std::thread([&] {
      for (const char* name : {"Mid", "Parts", "Other"}) inside[name] = openExclusive(name);
      inside["empty Mid"] = another->TableEmpty("Mid", "");
    }).join();
  };
  ASSERT_EQ(links->BlobRead(4, nested, 0, 4, stream, false), 0);
  EXPECT_EQ(stream.Text(), "link");
  EXPECT_EQ(inside["Mid"], DBIERR_NEEDEXCLACCESS);
  EXPECT_EQ(inside["Parts"], DBIERR_NEEDEXCLACCESS);
  EXPECT_EQ(inside["empty Mid"], DBIERR_TABLEOPEN);
  EXPECT_EQ(inside["Other"], 0) << "an idle cursor of another table goes when asked";
  // Idle again, the cursors go when asked; the next read opens them anew.
  for (const char* name : {"Mid", "Parts"}) EXPECT_EQ(openExclusive(name), 0) << name;
  for (const auto& [blob, text] : {std::pair{nested, "link"}, std::pair{toOther, "else"}}) {
    TWriteHookStream again;
    ASSERT_EQ(links->BlobRead(4, blob, 0, 4, again, false), 0);
    EXPECT_EQ(again.Text(), text);
  }
  nxFreeServerObject(links);
}

// Another thread asks for the portal's write side while this one goes on;
// Free answers whether it got it without waiting. One that has to wait
// gets it once this thread leaves the portal: the destructor waits for that.
class TWriteProbe {
public:
  explicit TWriteProbe(TnxInternalReadWritePortal& portal) : FPortal(portal) {
    portal.SetBlockHook([this](bool writer) {
      if (writer) Answer(kWaits);
    });
    FThread = std::thread([this] {
      FPortal.BeginWrite();
      Answer(kFree);
      FPortal.EndWrite();
    });
  }
  ~TWriteProbe() {
    FThread.join();
    FPortal.SetBlockHook(nullptr);
  }
  TWriteProbe(const TWriteProbe&) = delete;
  TWriteProbe& operator=(const TWriteProbe&) = delete;
  bool Free() {
    FAnswer.wait(kNone);
    return FAnswer.load() == kFree;
  }

private:
  static constexpr int kNone = 0, kFree = 1, kWaits = 2;
  void Answer(int answer) {
    int none = kNone;
    if (FAnswer.compare_exchange_strong(none, answer)) FAnswer.notify_all();
  }

  TnxInternalReadWritePortal& FPortal;
  std::atomic<int> FAnswer{kNone};
  std::thread FThread;
};

TEST_F(TableCursorRecords, ALinkedBlobIsReadWithItsOwnTableLeft) {
  // Links' rows: a BLOB of its own, a link to Parts' "link", another own.
  TnxBlobNr source = 0;
  ASSERT_EQ(Cursor->BlobCreate(4, source), 0);
  ASSERT_EQ(Cursor->BlobWrite(4, source, 0, 4, "link"), 0);
  TnxServerRootTable& parts = dynamic_cast<TnxServerTableCursor*>(Cursor)->RootTable();
  auto plain = PartsDictionary(false);
  ASSERT_EQ(Database->TableCreate(false, "Links", "", *plain, 0, false), 0);
  TnxAbstractCursor* links = Open(Database, "Links");
  TnxServerRootTable& linksTable = dynamic_cast<TnxServerTableCursor*>(links)->RootTable();
  TnxBlobNr linked = 0;
  for (const char* text : {"one", "", "three"}) {
    TnxBlobNr blob = 0;
    if (*text) {
      ASSERT_EQ(links->BlobCreate(4, blob), 0);
      ASSERT_EQ(links->BlobWrite(4, blob, 0, uint32_t(strlen(text)), text), 0);
    } else {
      ASSERT_EQ(dynamic_cast<TnxServerBaseCursor*>(links)->DoBlobCreateLink(4, source, "Parts",
                                                                            blob),
                0);
      linked = blob;
    }
    auto r = Record(links, std::string(*text ? text : "two"), 1);
    Fields(links).WriteFieldData(4, r.data(), &blob);
    ASSERT_EQ(links->RecordInsert(nxltNoLock, r.data()), 0);
  }

  // Asked as the linked read leaves Parts: a committer of Links, which may
  // hold Parts' write side meanwhile, gets in without waiting for the read.
  std::optional<TWriteProbe> linksProbe;
  std::optional<bool> linksFree;
  const std::thread::id reader = std::this_thread::get_id();
  parts.CommitPortal().SetLeaveHook([&] {
    if (std::this_thread::get_id() != reader || linksProbe) return;
    linksFree = linksProbe.emplace(linksTable.CommitPortal()).Free();
  });
  {
    SCOPED_TRACE("a BLOB read");
    std::optional<TWriteProbe> partsProbe;
    bool partsFree = true;
    TWriteHookStream stream;
    stream.OnWrite = [&] { partsFree = partsProbe.emplace(parts.CommitPortal()).Free(); };
    ASSERT_EQ(links->BlobRead(4, linked, 0, 4, stream, false), 0);
    partsProbe.reset();
    linksProbe.reset();
    EXPECT_EQ(stream.Text(), "link");
    EXPECT_FALSE(partsFree) << "Parts is read inside its commit portal";
    EXPECT_EQ(linksFree, true);
  }
  {
    // A batch is read under one read access for the whole call: a
    // committer of Links waits for it, links followed included.
    SCOPED_TRACE("a batch of records with their BLOBs");
    linksFree.reset();
    const TnxBatchLayout layout(Fields(links), Fields(links).GetRecordLength());
    TnxMemoryStream block;
    ASSERT_EQ(links->SetToBegin(), 0);
    ASSERT_EQ(links->RecordGetBatch(nxBatchNoLimit, gboBlobs, block, 0, true), 0);
    linksProbe.reset();
    EXPECT_EQ(linksFree, false);
    TnxResult result = 0;
    std::vector<TnxBlockReadEntry> entries;
    ASSERT_EQ(nxReadBlockReadStream(block, gboBlobs, layout, result, entries), 0);
    EXPECT_EQ(result, DBIERR_EOF);
    std::vector<std::string> texts;
    for (const TnxBlockReadEntry& e : entries)
      for (const TnxBatchBlobPart& blob : e.Blobs)
        texts.emplace_back(reinterpret_cast<const char*>(blob.Data.data()), blob.Data.size());
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "link", "three"}));
  }
  parts.CommitPortal().SetLeaveHook(nullptr);
  // Nothing is left held: a committer of Links gets in.
  EXPECT_TRUE(TWriteProbe(linksTable.CommitPortal()).Free());
}

// One read through LinkedMemoIsLink, the record filter below, and what the
// committer of the test that goes with it and the portals' hooks saw.
struct TLinkedFilterRun {
  TnxAbstractCursor* Cursor = nullptr;
  TnxFieldsDescriptor* Fields = nullptr;
  TnxInternalReadWritePortal* Links = nullptr;
  std::thread::id Reader;
  // The filter's next look at "two" lets the committer commit.
  bool Armed = false;
  int TwoSeen = 0;
  std::atomic<bool> ReaderHoldsLinks{false};
  std::atomic<bool> CommitterWaits{false};
  std::atomic<bool> Deadlock{false};
  std::atomic<int> LetGo{0};
  std::mutex Mutex;
  std::condition_variable Changed;
  // The committer has changed both tables / may commit.
  bool Ready = false;
  bool Go = false;
  std::vector<std::string> Faults;
  void Signal() {
    { std::lock_guard lock(Mutex); }
    Changed.notify_all();
  }
  // Until Ready holds; false after a minute (a hang guard, not a timing).
  template <class TReady>
  bool Await(TReady ready) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, std::chrono::minutes(1), ready);
  }
};
TLinkedFilterRun* gLinkedFilterRun = nullptr;

// Accepts a record whose Memo reads "link", read as the SQL filter reads a
// BLOB field (the cursor's field value: its length, then its bytes, each
// through the cursor, a failure raised).
bool LinkedMemoIsLink(int32_t, const void* record) {
  TLinkedFilterRun& run = *gLinkedFilterRun;
  TnxFieldsDescriptor& fields = *run.Fields;
  Variant name;
  fields.GetFieldValue(record, 1, name);
  if (name.AsString() == "two") {
    ++run.TwoSeen;
    if (std::exchange(run.Armed, false)) {
      // Inside the step's read access of Links.
      run.ReaderHoldsLinks = true;
      {
        std::lock_guard lock(run.Mutex);
        run.Go = true;
      }
      run.Changed.notify_all();
      if (!run.Await([&] { return run.CommitterWaits.load(); }))
        run.Faults.push_back("the committer never waited for Links");
    }
  }
  struct TTakeBack {
    TLinkedFilterRun& Run;
    // What the test let go of to end a deadlock is taken back.
    ~TTakeBack() {
      for (int n = Run.LetGo.exchange(0); n > 0; --n) Run.Links->BeginRead();
    }
  } takeBack{run};
  // A failed read raises its code, as for the SQL filter.
  Variant memo;
  run.Cursor->GetFieldValue(record, 4, memo);
  if (memo.IsNull()) return false;
  const std::vector<uint8_t>& bytes = memo.BytesRef();
  return std::string(bytes.begin(), bytes.end()) == "link";
}

// A table of Parts' layout named Name, opened in Database, with the rows
// "one" and "three" holding BLOBs of their own and "two" a link to Parts'
// BLOB Source; Run is set up for it and LinkedMemoIsLink is its active
// record filter. Null after a failed step (the failure recorded).
TnxAbstractCursor* TableCursorRecords::OpenLinkedFilterTable(const std::string& name,
                                                             TnxBlobNr source,
                                                             TLinkedFilterRun& run) {
  auto indexed = PartsDictionary();
  EXPECT_EQ(Database->TableCreate(false, name, "", *indexed, 0, false), 0);
  TnxAbstractCursor* links = Open(Database, name.c_str());
  if (!links) return nullptr;
  for (const char* text : {"one", "", "three"}) {
    TnxBlobNr blob = 0;
    if (*text) {
      EXPECT_EQ(links->BlobCreate(4, blob), 0);
      EXPECT_EQ(links->BlobWrite(4, blob, 0, uint32_t(strlen(text)), text), 0);
    } else {
      EXPECT_EQ(
          dynamic_cast<TnxServerBaseCursor*>(links)->DoBlobCreateLink(4, source, "Parts", blob), 0);
    }
    auto r = Record(links, std::string(*text ? text : "two"), 1);
    Fields(links).WriteFieldData(4, r.data(), &blob);
    EXPECT_EQ(links->RecordInsert(nxltNoLock, r.data()), 0);
  }
  run.Cursor = links;
  run.Fields = &Fields(links);
  run.Links = &dynamic_cast<TnxServerTableCursor*>(links)->RootTable().CommitPortal();
  run.Reader = std::this_thread::get_id();
  gLinkedFilterRun = &run;
  TnxFilterHandle filter = nullptr;
  EXPECT_EQ(links->AddCallbackFilter(0, LinkedMemoIsLink, filter), 0);
  EXPECT_EQ(links->ActivateFilter(filter), 0);
  return ::testing::Test::HasFailure() ? nullptr : links;
}

// A record filter that reads a linked BLOB while a step (or a record read)
// holds its table's read access, against another session that committed
// both tables, the linked one (Parts) first: the commit holds Parts' commit
// portal while it waits for Links'. The filter's linked read leaves Links,
// the step's access too, before it waits for Parts; the step then finds
// the record as the commit left it. The deadlock is seen, not waited out:
// when the linked read is about to wait for Parts while the reader still
// holds Links and the committer waits for Links, the test lets Links go on
// the reader's behalf (the filter takes it back after the read) and fails.
TEST_F(TableCursorRecords, ALinkedBlobInARecordFilterIsReadWithTheStepsAccessLeft) {
  TnxBlobNr source = 0;
  ASSERT_EQ(Cursor->BlobCreate(4, source), 0);
  ASSERT_EQ(Cursor->BlobWrite(4, source, 0, 4, "link"), 0);
  TnxServerRootTable& parts = dynamic_cast<TnxServerTableCursor*>(Cursor)->RootTable();
  int table = 0;
  for (const char* order : {"", "ByName"})
    for (const bool deleted : {false, true})
      for (const bool step : {true, false}) {
        const std::string name = "Links" + std::to_string(table++);
        SCOPED_TRACE(name + (*order ? " in key order" : " in physical order") +
                     (deleted ? ", two deleted" : ", two modified") +
                     (step ? ", a step" : ", a record read"));
        TLinkedFilterRun run;
        TnxAbstractCursor* links = OpenLinkedFilterTable(name, source, run);
        ASSERT_NE(links, nullptr);
        TnxServerRootTable& linksTable = dynamic_cast<TnxServerTableCursor*>(links)->RootTable();
        if (*order) {
          ASSERT_EQ(links->SwitchToIndex(order, 0, false), 0);
        }
        std::vector<uint8_t> r(size_t(Fields(links).GetRecordLength()));
        // The filter reads the linked BLOB once first: the database's link
        // handler keeps its cursor on Parts from here on.
        ASSERT_EQ(links->SetToBegin(), 0);
        ASSERT_EQ(links->RecordGetNext(nxltNoLock, r.data()), 0);
        EXPECT_EQ(Read(links, r).Name, "two");
        if (step) {
          ASSERT_EQ(links->SetToBegin(), 0);
        }
        run.TwoSeen = 0;

        // The other session changes Links' "two", then adds a row to Parts,
        // and commits once the filter lets it.
        TnxServerDatabase* other = World.Database();
        TnxAbstractCursor* otherLinks = Open(other, name.c_str());
        TnxAbstractCursor* otherParts = Open(other, "Parts");
        ASSERT_NE(otherParts, nullptr);
        linksTable.CommitPortal().SetBlockHook([&](bool writer) {
          if (!writer || run.CommitterWaits) return;
          run.CommitterWaits = true;
          run.Signal();
        });
        linksTable.CommitPortal().SetLeaveHook([&] {
          if (std::this_thread::get_id() == run.Reader) run.ReaderHoldsLinks = false;
        });
        parts.CommitPortal().SetBlockHook([&](bool writer) {
          if (writer || std::this_thread::get_id() != run.Reader) return;
          if (!run.ReaderHoldsLinks || !run.CommitterWaits) return;
          run.Deadlock = true;
          for (int n = 0; run.ReaderHoldsLinks && n < 8; ++n) {
            run.Links->EndRead();
            ++run.LetGo;
          }
        });
        TnxResult committed = -1;
        std::thread committer([&] {
          std::vector<uint8_t> row(size_t(Fields(otherLinks).GetRecordLength()));
          EXPECT_EQ(other->TransactionStart(false, false), 0);
          EXPECT_EQ(otherLinks->SetToBegin(), 0);
          EXPECT_EQ(otherLinks->RecordGetNext(nxltNoLock, row.data()), 0);
          EXPECT_EQ(otherLinks->RecordGetNext(nxltNoLock, row.data()), 0);
          EXPECT_EQ(Read(otherLinks, row).Name, "two");
          if (deleted) {
            EXPECT_EQ(otherLinks->RecordDelete(nullptr), 0);
          } else {
            Fields(otherLinks).SetFieldValue(row.data(), 2, Variant(int32_t(2)));
            EXPECT_EQ(otherLinks->RecordModify(row.data(), true), 0);
          }
          auto added = Record(otherParts, std::string("added"), 3);
          EXPECT_EQ(otherParts->RecordInsert(nxltNoLock, added.data()), 0);
          {
            std::lock_guard lock(run.Mutex);
            run.Ready = true;
          }
          run.Changed.notify_all();
          if (!run.Await([&] { return run.Go; })) ADD_FAILURE() << "the filter never ran";
          committed = other->TransactionCommit();
        });
        if (!run.Await([&] { return run.Ready; })) ADD_FAILURE() << "the committer never wrote";
        run.Armed = true;
        const TnxResult read = step ? links->RecordGetNext(nxltNoLock, r.data())
                                    : links->RecordGet(nxltNoLock, r.data());
        committer.join();
        linksTable.CommitPortal().SetBlockHook(nullptr);
        linksTable.CommitPortal().SetLeaveHook(nullptr);
        parts.CommitPortal().SetBlockHook(nullptr);
        gLinkedFilterRun = nullptr;

        EXPECT_FALSE(run.Deadlock)
            << "the filter's linked read waited for Parts while holding Links";
        EXPECT_TRUE(run.CommitterWaits) << "the commit never waited for Links";
        EXPECT_EQ(committed, 0);
        for (const std::string& fault : run.Faults) ADD_FAILURE() << fault;
        if (deleted) {
          // A step goes on past the deleted row (and "three" is refused);
          // a record read answers that its record is gone.
          EXPECT_EQ(read, step ? DBIERR_EOF : DBIERR_KEYORRECDELETED);
          EXPECT_EQ(run.TwoSeen, 1);
        } else {
          // The filter saw the old row: it looks again at the new one.
          ASSERT_EQ(read, 0);
          const TRow row = Read(links, r);
          EXPECT_EQ(row.Name, "two");
          EXPECT_EQ(row.Qty, 2);
          EXPECT_EQ(row.Rev, 1);
          EXPECT_EQ(run.TwoSeen, 2);
        }
        // Nothing is left held: a committer of either table gets in.
        EXPECT_TRUE(TWriteProbe(linksTable.CommitPortal()).Free());
        EXPECT_TRUE(TWriteProbe(parts.CommitPortal()).Free());
        nxFreeServerObject(otherLinks);
        nxFreeServerObject(otherParts);
        ASSERT_EQ(links->RemoveFilter(nullptr), 0);
        nxFreeServerObject(links);
      }
  // Each commit added its row to Parts.
  EXPECT_EQ(Count(Cursor, 0), 8u);
}

// The gap a record filter's linked read leaves is one that an index change
// may use: another session drops the index the reader steps in while the
// reader's filter follows its link. The read goes on from the path as the
// drop left it (without index, at the beginning): a step finds the row
// again in physical order, a record read answers that the cursor stands at
// the beginning, and a key search that its index is gone.
TEST_F(TableCursorRecords, AnIndexDroppedWhileARecordFilterFollowsALinkResetsTheRead) {
  TnxBlobNr source = 0;
  ASSERT_EQ(Cursor->BlobCreate(4, source), 0);
  ASSERT_EQ(Cursor->BlobWrite(4, source, 0, 4, "link"), 0);
  enum TRead { kStep, kRecordGet, kKeySearch };
  int table = 0;
  for (const TRead how : {kStep, kRecordGet, kKeySearch}) {
    const std::string name = "Dropped" + std::to_string(table++);
    SCOPED_TRACE(name);
    TLinkedFilterRun run;
    TnxAbstractCursor* links = OpenLinkedFilterTable(name, source, run);
    ASSERT_NE(links, nullptr);
    TnxServerRootTable& linksTable = dynamic_cast<TnxServerTableCursor*>(links)->RootTable();
    ASSERT_EQ(links->SwitchToIndex("ByName", 0, false), 0);
    std::vector<uint8_t> r(size_t(Fields(links).GetRecordLength()));
    // On "two" (the last in key order), the link handler's Parts cursor kept.
    ASSERT_EQ(links->SetToBegin(), 0);
    ASSERT_EQ(links->RecordGetNext(nxltNoLock, r.data()), 0);
    ASSERT_EQ(Read(links, r).Name, "two");
    if (how == kStep) {
      ASSERT_EQ(links->SetToBegin(), 0);
    }

    TnxAbstractCursor* dropper = Open(World.Database(), name.c_str());
    ASSERT_NE(dropper, nullptr);
    bool armed = true;
    TnxResult dropped = -1;
    // The reader leaves Links for the link: the drop comes in there.
    linksTable.CommitPortal().SetLeaveHook([&] {
      if (std::this_thread::get_id() != run.Reader || !std::exchange(armed, false)) return;
      std::thread([&] {
        dropped = dynamic_cast<TnxServerTableCursor*>(dropper)->DropIndex("ByName", -1);
      }).join();
    });
    TnxResult read = -1;
    switch (how) {
      case kStep:
        read = links->RecordGetNext(nxltNoLock, r.data());
        break;
      case kRecordGet:
        read = links->RecordGet(nxltNoLock, r.data());
        break;
      case kKeySearch: {
        auto key = Record(links, std::string("two"), 1);
        read = links->RecordGetForKey(1, 0, false, key.data(), r.data(), true, true);
        break;
      }
    }
    linksTable.CommitPortal().SetLeaveHook(nullptr);
    EXPECT_FALSE(armed) << "the filter's linked read never left Links";
    EXPECT_EQ(dropped, 0);
    for (const std::string& fault : run.Faults) ADD_FAILURE() << fault;
    int32_t number = -2;
    ASSERT_EQ(links->GetIndexID(number), 0);
    EXPECT_EQ(number, -1);
    switch (how) {
      case kStep:
        ASSERT_EQ(read, 0);
        EXPECT_EQ(Read(links, r).Name, "two");
        break;
      case kRecordGet:
        EXPECT_EQ(read, DBIERR_BOF);
        break;
      case kKeySearch:
        EXPECT_EQ(read, DBIERR_NOASSOCINDEX);
        break;
    }
    // Stepping on in physical order: past "two" nothing is left; from the
    // beginning "two" comes again.
    if (how == kStep) {
      EXPECT_EQ(links->RecordGetNext(nxltNoLock, r.data()), DBIERR_EOF);
    } else {
      ASSERT_EQ(links->RecordGetNext(nxltNoLock, r.data()), 0);
      EXPECT_EQ(Read(links, r).Name, "two");
    }
    EXPECT_TRUE(TWriteProbe(linksTable.CommitPortal()).Free());
    nxFreeServerObject(dropper);
    ASSERT_EQ(links->RemoveFilter(nullptr), 0);
    gLinkedFilterRun = nullptr;
    nxFreeServerObject(links);
  }
}

TEST_F(TableCursorRecords, WritesLeaveThePathInTheActiveIndexAndDeletesStepOn) {
  // "ByName" is active; "ByQty" is the table's last index.
  ASSERT_EQ(Cursor->SwitchToIndex("ByName", 0, false), 0);
  for (const char* name : {"k", "a", "z"}) {
    auto r = Record(Cursor, std::string(name), name[0] == 'a' ? 50 : 5);
    ASSERT_EQ(Cursor->RecordInsert(nxltWriteLock, r.data()), 0) << name;
    std::vector<uint8_t> got(r.size());
    ASSERT_EQ(Cursor->RecordGet(nxltNoLock, got.data()), 0) << name;
    EXPECT_EQ(*Read(Cursor, got).Name, name);
    ASSERT_EQ(Cursor->RecordRelLock(true), 0);
  }
  std::vector<uint8_t> r(size_t(Fields(Cursor).GetRecordLength()));
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);  // a
  Fields(Cursor).SetFieldValue(r.data(), 1, Variant(std::string("m")));
  ASSERT_EQ(Cursor->RecordModify(r.data(), true), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(*Read(Cursor, r).Name, "z");  // on from "m", in name order
  // Every record deleted through the index, one transaction: the path
  // steps on to the end.
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  while (Cursor->RecordGetNext(nxltNoLock, nullptr) == 0) ASSERT_EQ(Cursor->RecordDelete(nullptr), 0);
  EXPECT_EQ(Cursor->RecordGetNext(nxltNoLock, nullptr), DBIERR_EOF);
  EXPECT_EQ(Database->TransactionCommit(), 0);
  EXPECT_EQ(Count(Cursor, 0), 0u);
}

TEST_F(TableCursorRecords, TheDatabaseReadsTheAutoIncrementValueAndChangesPasswords) {
  for (int i = 0; i < 2; ++i) {
    auto r = Record(Cursor, "a", 1);
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  uint32_t value = 0;
  EXPECT_EQ(Database->TableGetAutoIncValue("Parts", "", value), 0);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(Database->TableGetAutoIncValue("Missing", "", value), DBIERR_NOSUCHTABLE);
  EXPECT_EQ(value, 0u);
  // A table without encryption cannot take a key.
  EXPECT_EQ(Database->TableChangePassword("Parts", "", "secret"), DBIERR_NOTSUPPORTED);
  TnxErrorCode code = 0;
  std::string text;
  EnxBaseException::GetThreadError(code, text);
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(TableCursorRecords, EachDatabaseKeepsTheAutoIncrementValueOfItsLastInsert) {
  TnxServerDatabase* other = World.Database();
  TnxAbstractCursor* otherCursor = Open(other);
  EXPECT_EQ(Database->LastAutoIncValue(), 0);
  // Each session inserts on its own thread, one after the other.
  struct TStep {
    TnxServerDatabase* Db;
    TnxAbstractCursor* Cursor;
    std::optional<uint32_t> Id;  // given: the counter is not used
  };
  const TStep steps[] = {{Database, Cursor, {}},      {other, otherCursor, {}},
                         {Database, Cursor, {}},      {other, otherCursor, 90u},
                         {Database, Cursor, {}}};
  std::map<TnxServerDatabase*, int32_t> expected{{Database, 0}, {other, 0}};
  for (const TStep& step : steps) {
    std::thread([&] {
      auto r = Record(step.Cursor, "x", 1, step.Id);
      ASSERT_EQ(step.Cursor->RecordInsert(nxltNoLock, r.data()), 0);
      if (!step.Id) expected[step.Db] = int32_t(Read(step.Cursor, r).Id);
    }).join();
    EXPECT_EQ(Database->LastAutoIncValue(), expected[Database]);
    EXPECT_EQ(other->LastAutoIncValue(), expected[other]);
  }
  EXPECT_EQ(Database->LastAutoIncValue(), 4);
  EXPECT_EQ(other->LastAutoIncValue(), 2);
}

// Seeded (NX_SEED); NX_LONG=1 runs more writer steps.
uint64_t StressSeed() {
  if (const char* seed = std::getenv("NX_SEED")) return std::strtoull(seed, nullptr, 10);
  return std::random_device{}();
}

TEST_F(TableCursorRecords, ScansStayOrderedWhileAnotherSessionWrites) {
  const uint64_t seed = StressSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  const int steps = std::getenv("NX_LONG") ? 5000 : 300;
  ASSERT_EQ(Cursor->SwitchToIndex("ByName", 0, false), 0);
  std::atomic<bool> done{false};
  std::vector<std::string> faults[4];
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    TnxAbstractCursor* reader = Open(World.Database());
    ASSERT_EQ(reader->SwitchToIndex("ByName", 0, false), 0);
    readers.emplace_back([&, reader, t] {
      std::vector<uint8_t> r(size_t(Fields(reader).GetRecordLength()));
      do {
        std::string lastName;
        std::set<uint32_t> ids;
        if (reader->SetToBegin() != 0) faults[t].push_back("SetToBegin");
        TnxResult code;
        while ((code = reader->RecordGetNext(nxltNoLock, r.data())) == 0) {
          const TRow row = Read(reader, r);
          if (row.Name && *row.Name < lastName) faults[t].push_back("order " + *row.Name);
          if (!ids.insert(row.Id).second) faults[t].push_back("duplicate " + std::to_string(row.Id));
          lastName = row.Name.value_or("");
        }
        if (code != DBIERR_EOF) faults[t].push_back("scan ended with " + std::to_string(code));
      } while (!done.load());
    });
  }
  std::mt19937_64 random(seed);
  std::vector<uint8_t> r;
  int live = 0;
  for (int step = 0; step < steps; ++step) {
    if (live > 0 && random() % 3 == 0) {
      ASSERT_EQ(Cursor->SetToBegin(), 0);
      const int skip = int(random() % uint64_t(live));
      for (int i = 0; i <= skip; ++i) ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, nullptr), 0);
      ASSERT_EQ(Cursor->RecordDelete(nullptr), 0);
      --live;
    } else {
      r = Record(Cursor, "n" + std::to_string(random() % 1000), 1);
      ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
      ++live;
    }
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(faults[t].empty()) << t << ": " << faults[t].front();
  EXPECT_EQ(Count(Cursor, 0), uint32_t(live));
  EXPECT_EQ(Count(Cursor, 1), uint32_t(live));
}

// A shared read-write cursor on Parts.
TnxAbstractCursor* OpenParts(TnxServerDatabase* database) {
  TnxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(database->TableOpen(cursor, "Parts", "", nxomReadWrite, nxsmShared, 0, false), 0);
  return cursor;
}

// A Parts record named Name, quantity 5.
std::vector<uint8_t> PartsRow(TnxAbstractCursor* cursor, const char* name) {
  TnxFieldsDescriptor& f = cursor->GetTableDescriptor()->FieldsDescriptor();
  std::vector<uint8_t> r(size_t(f.GetRecordLength()));
  f.InitRecord(r.data());
  f.SetFieldValue(r.data(), 1, Variant(std::string(name)));
  f.SetFieldValue(r.data(), 2, Variant(int32_t(5)));
  return r;
}

// Parts made, one row committed fail-safe through a cursor; with DieAt the
// process dies at that file call of the commit, with Fault the commit meets
// it. The commit's answer.
TnxResult CommitOneRow(TnxFaultFileSystem& fs, const std::string& folder, int64_t dieAt,
                       int64_t* commitCalls, const TnxFsFault* fault = nullptr) {
  TCrashRun run(fs, folder);
  EXPECT_NE(run.Database, nullptr);
  auto d = PartsDictionary();
  EXPECT_EQ(run.Database->TableCreate(false, "Parts", "", *d, 0, false), 0);
  TnxAbstractCursor* cursor = OpenParts(run.Database);
  if (!cursor) return -1;
  auto r = PartsRow(cursor, "kept");
  EXPECT_EQ(run.Database->TransactionStart(true, false), 0);
  EXPECT_EQ(cursor->RecordInsert(nxltNoLock, r.data()), 0);
  if (commitCalls) fs.OnMutation = [&](int64_t, const TnxFsLogEntry&) { ++*commitCalls; };
  if (dieAt > 0) fs.DieAtMutation(dieAt);
  if (fault) fs.AddFault(*fault);
  const TnxResult result = run.Database->TransactionCommit();
  fs.OnMutation = nullptr;
  if (result != 0) run.Database->TransactionRollback();
  // The process dies here: nothing after reaches the disk.
  fs.DieAtMutation(1);
  return result;
}

// Records and keys of Parts after the crash and a restart.
std::pair<uint32_t, uint32_t> PartsAfterCrash(TnxPowerLossFileSystem& disk, TnxFaultFileSystem& fs,
                                              const std::string& folder,
                                              std::optional<uint64_t> keep) {
  disk.Crash(keep);
  fs.ClearFaults();
  fs.DieAtMutation(0);
  TCrashRun next(fs, folder);
  EXPECT_NE(next.Database, nullptr);
  TnxAbstractCursor* cursor = OpenParts(next.Database);
  if (!cursor) return {~0u, ~0u};
  EXPECT_EQ(cursor->SwitchToIndex("ByName", 0, false), 0);
  uint32_t records = 0, keys = 0;
  EXPECT_EQ(cursor->GetRecordCountEx(0, records, true), 0);
  EXPECT_EQ(cursor->GetRecordCountEx(1, keys, true), 0);
  return {records, keys};
}

// The process killed at each file call of a fail-safe one-row commit in
// turn, the disk losing what was not synced (and with a seed keeping a
// random part of it): after the restart the row is there with its key or
// absent with it, and there whenever the commit answered success.
TEST(TableCursorCrash, AKilledCommitIsWholeOrAbsent) {
  nxtest::TTempFolder temp;
  int64_t commitCalls = 0;
  {
    TnxPowerLossFileSystem disk;
    MakeFolders(disk, temp.Path);
    TnxFaultFileSystem fs(disk);
    ASSERT_EQ(CommitOneRow(fs, temp.Path, 0, &commitCalls), 0);
  }
  ASSERT_GT(commitCalls, 2);
  for (int64_t at = 1; at <= commitCalls; ++at)
    for (const std::optional<uint64_t> keep :
         {std::optional<uint64_t>(), std::optional<uint64_t>(uint64_t(at))}) {
      SCOPED_TRACE("killed at call " + std::to_string(at) +
                   (keep ? ", random part kept, seed " + std::to_string(*keep) : ""));
      TnxPowerLossFileSystem disk;
      MakeFolders(disk, temp.Path);
      TnxFaultFileSystem fs(disk);
      const TnxResult committed = CommitOneRow(fs, temp.Path, at, nullptr);
      const auto [records, keys] = PartsAfterCrash(disk, fs, temp.Path, keep);
      EXPECT_TRUE(records == 0 || records == 1) << records;
      EXPECT_EQ(keys, records);
      if (committed == 0) {
        EXPECT_EQ(records, 1u);
      }
    }
}

// After an insert with a record lock failed (its lock given back by the
// caller), in shared mode: another session takes the table write lock at
// once. When the insert's commit failed, the table refuses reads until it
// opens again (its cache may hold what never reached the disk). Then the
// other session takes a record's lock at once, inserts "c" and commits;
// "a" and "c" are there, each with its key.
void ExpectNothingLeftBehind(TCrashRun& run, const std::string& folder, TnxAbstractCursor*& cursor,
                             bool commitFailed) {
  TnxAbstractSession* session = nullptr;
  ASSERT_EQ(run.Engine->SessionOpen(session, "other", "pw", "client", 0), 0);
  TnxServerDatabase* otherDatabase = nullptr;
  ASSERT_EQ(TServerWorld::Open(session, otherDatabase, folder), 0);
  TnxAbstractCursor* other = OpenParts(otherDatabase);
  ASSERT_NE(other, nullptr);
  other->SetTimeout(1);
  const size_t length = size_t(cursor->GetTableDescriptor()->FieldsDescriptor().GetRecordLength());
  TnxResult tableLock = -1, read = -1;
  std::thread([&] {
    std::vector<uint8_t> r(length);
    tableLock = other->TableLockAcquire(nxtlWrite);
    other->TableLockRelease(nxtlWrite, true);
    other->SetToBegin();
    read = other->RecordGetNext(nxltNoLock, r.data());
  }).join();
  EXPECT_EQ(tableLock, 0);
  EXPECT_EQ(read, commitFailed ? DBIERR_WRITEERR : 0);
  if (commitFailed) {
    nxFreeServerObject(other);
    nxFreeServerObject(cursor);
    ASSERT_EQ(run.Engine->CloseInactiveTables(), 0);
    cursor = OpenParts(run.Database);
    ASSERT_NE(cursor, nullptr);
    other = OpenParts(otherDatabase);
    ASSERT_NE(other, nullptr);
    other->SetTimeout(1);
  }
  TnxResult recordLock = -1, commit = -1;
  std::thread([&] {
    std::vector<uint8_t> r(length);
    other->SetToBegin();
    recordLock = other->RecordGetNext(nxltWriteLock, r.data());
    other->RecordRelLock(true);
    otherDatabase->TransactionStart(false, false);
    auto c = PartsRow(other, "c");
    other->RecordInsert(nxltNoLock, c.data());
    commit = otherDatabase->TransactionCommit();
  }).join();
  EXPECT_EQ(recordLock, 0);
  EXPECT_EQ(commit, 0);
  uint32_t records = 0, keys = 0;
  ASSERT_EQ(cursor->SwitchToIndex("ByName", 0, false), 0);
  ASSERT_EQ(cursor->GetRecordCountEx(0, records, true), 0);
  ASSERT_EQ(cursor->GetRecordCountEx(1, keys, true), 0);
  // The failed insert is gone with its keys.
  EXPECT_EQ(records, 2u);
  EXPECT_EQ(keys, records);
}

// An I/O error from the file layer during an insert with a record lock, in
// shared mode: in its implicit commit (record and keys are cached blocks
// until then), and while it writes its keys after its record (the table
// was closed, so the key block it needs is read from the keys file then,
// and that read fails). Nothing is left locked, another session's locks
// and commit go through, records and keys agree.
TEST(TableCursorFaults, AnIOErrorDuringTheWriteLeavesNoLocksBehind) {
  for (const bool inKeys : {false, true}) {
    SCOPED_TRACE(inKeys ? "reading a key block" : "in the commit");
    nxtest::TTempFolder temp;
    TnxPowerLossFileSystem disk;
    MakeFolders(disk, temp.Path);
    TnxFaultFileSystem fs(disk);
    TCrashRun run(fs, temp.Path);
    ASSERT_NE(run.Database, nullptr);
    if (inKeys) run.Engine->Options = nxSeo(seoCloseInactiveTables);
    auto d = PartsDictionary(true, inKeys);
    ASSERT_EQ(run.Database->TableCreate(false, "Parts", "", *d, 0, false), 0);
    TnxAbstractCursor* cursor = OpenParts(run.Database);
    ASSERT_NE(cursor, nullptr);
    auto a = PartsRow(cursor, "a");
    ASSERT_EQ(cursor->RecordInsert(nxltNoLock, a.data()), 0);
    if (inKeys) {
      // The last cursor goes: the table closes and its cached blocks with it.
      nxFreeServerObject(cursor);
      cursor = OpenParts(run.Database);
      ASSERT_NE(cursor, nullptr);
    }
    ASSERT_EQ(cursor->SwitchToIndex("ByName", 0, false), 0);
    auto b = PartsRow(cursor, "b");
    if (!inKeys) {
      // The table's own write: the journal before it is whole.
      TnxFsFault fault;
      fault.Call = TnxFsCall::Write;
      fault.PathPart = "Parts.nx1";
      fs.AddFault(fault);
      fs.ClearLog();
      EXPECT_NE(cursor->RecordInsert(nxltWriteLock, b.data()), 0);
      fs.ClearFaults();
      const std::vector<TnxFsLogEntry> calls = fs.Log();
      EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const TnxFsLogEntry& call) {
        return call.Call == TnxFsCall::Write && call.Path.ends_with("Parts.nx1") && call.Result < 0;
      }));
    } else {
      TnxFsFault fault;
      fault.Call = TnxFsCall::Read;
      fault.PathPart = "Parts.keys";
      fs.AddFault(fault);
      fs.ClearLog();
      EXPECT_NE(cursor->RecordInsert(nxltWriteLock, b.data()), 0);
      fs.ClearFaults();
      // The record's file was read first; the keys file's read failed.
      const std::vector<TnxFsLogEntry> calls = fs.Log();
      const auto failed = std::find_if(calls.begin(), calls.end(), [](const TnxFsLogEntry& call) {
        return call.Call == TnxFsCall::Read && call.Path.ends_with("Parts.keys") && call.Result < 0;
      });
      ASSERT_NE(failed, calls.end());
      EXPECT_TRUE(std::any_of(calls.begin(), failed, [](const TnxFsLogEntry& call) {
        return call.Call == TnxFsCall::Read && call.Path.ends_with("Parts.nx1");
      }));
    }
    cursor->RecordRelLock(true);
    ExpectNothingLeftBehind(run, temp.Path, cursor, !inKeys);
  }
}

// A fail-safe one-row commit, then the crash dropping what was not synced:
// the row and its key are there. A commit whose write fails: the row is
// absent and the index agrees.
TEST(TableCursorCrash, ACommittedRowSurvivesAndAFailedOneLeavesNeitherRowNorKey) {
  nxtest::TTempFolder temp;
  for (const bool failCommit : {false, true}) {
    SCOPED_TRACE(failCommit ? "failed commit" : "commit");
    TnxPowerLossFileSystem disk;
    MakeFolders(disk, temp.Path);
    TnxFaultFileSystem fs(disk);
    TnxFsFault fault;
    fault.Call = TnxFsCall::Write;
    fault.PathPart = "Parts";
    EXPECT_EQ(CommitOneRow(fs, temp.Path, 0, nullptr, failCommit ? &fault : nullptr) == 0,
              !failCommit);
    const auto [records, keys] = PartsAfterCrash(disk, fs, temp.Path, std::nullopt);
    EXPECT_EQ(records, failCommit ? 0u : 1u);
    EXPECT_EQ(keys, records);
  }
}

// A fail-safe commit whose table write fails, without restart: neither its
// own session nor another reads the table from then on (the cache holds what
// the disk does not); once the table closed and opened again, the kept
// journal has put back the rows committed before, and a commit goes through.
TEST(TableCursorFaults, AFailedCommitIsReadByNobodyUntilTheTableOpensAgainWithoutARestart) {
  nxtest::TTempFolder temp;
  TnxPowerLossFileSystem disk;
  MakeFolders(disk, temp.Path);
  TnxFaultFileSystem fs(disk);
  TCrashRun run(fs, temp.Path);
  ASSERT_NE(run.Database, nullptr);
  auto d = PartsDictionary();
  ASSERT_EQ(run.Database->TableCreate(false, "Parts", "", *d, 0, false), 0);
  TnxAbstractSession* session = nullptr;
  ASSERT_EQ(run.Engine->SessionOpen(session, "other", "pw", "client", 0), 0);
  TnxServerDatabase* otherDatabase = nullptr;
  ASSERT_EQ(TServerWorld::Open(session, otherDatabase, temp.Path), 0);
  // The names by ByName and the last code, read through a new cursor.
  auto names = [](TnxServerDatabase* database, TnxResult& last) {
    std::vector<std::string> found;
    TnxAbstractCursor* cursor = nullptr;
    last = database->TableOpen(cursor, "Parts", "", nxomReadWrite, nxsmShared, 0, false);
    if (last != 0) return found;
    if ((last = cursor->SwitchToIndex("ByName", 0, false)) == 0) {
      TnxFieldsDescriptor& f = cursor->GetTableDescriptor()->FieldsDescriptor();
      std::vector<uint8_t> r(size_t(f.GetRecordLength()));
      while ((last = cursor->RecordGetNext(nxltNoLock, r.data())) == 0) {
        Variant v;
        f.GetFieldValue(r.data(), 1, v);
        found.push_back(v.AsString());
      }
    }
    nxFreeServerObject(cursor);
    return found;
  };
  std::vector<std::string> committed;
  int32_t failed = 0;
  for (const int32_t nth : {1, 2, 3}) {
    SCOPED_TRACE("failing write " + std::to_string(nth));
    TnxAbstractCursor* cursor = OpenParts(run.Database);
    ASSERT_NE(cursor, nullptr);
    // A reader of the other session holds its cursor through the failure.
    TnxAbstractCursor* reader = OpenParts(otherDatabase);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->SwitchToIndex("ByName", 0, false), 0);
    ASSERT_EQ(run.Database->TransactionStart(true, false), 0);
    std::vector<std::string> added;
    for (int32_t i = 0; i < 300; ++i) {
      added.push_back("n" + std::to_string(nth) + "-" + std::to_string(1000 + i));
      auto r = PartsRow(cursor, added.back().c_str());
      ASSERT_EQ(cursor->RecordInsert(nxltNoLock, r.data()), 0);
    }
    TnxFsFault fault;
    fault.Call = TnxFsCall::Write;
    fault.PathPart = "Parts";
    fault.Nth = nth;
    fs.AddFault(fault);
    const TnxResult result = run.Database->TransactionCommit();
    fs.ClearFaults();
    if (result == 0) {
      committed.insert(committed.end(), added.begin(), added.end());
      std::sort(committed.begin(), committed.end());
    } else {
      ++failed;
      run.Database->TransactionRollback();
      TnxResult last = 0;
      EXPECT_EQ(names(run.Database, last), std::vector<std::string>());
      EXPECT_EQ(last, DBIERR_WRITEERR);
      names(otherDatabase, last);
      EXPECT_EQ(last, DBIERR_WRITEERR);
      std::vector<uint8_t> r(PartsRow(reader, "x").size());
      ASSERT_EQ(reader->SetToBegin(), 0);
      EXPECT_EQ(reader->RecordGetNext(nxltNoLock, r.data()), DBIERR_WRITEERR);
      auto more = PartsRow(reader, "more");
      EXPECT_NE(reader->RecordInsert(nxltNoLock, more.data()), 0);
    }
    nxFreeServerObject(reader);
    nxFreeServerObject(cursor);
    ASSERT_EQ(run.Engine->CloseInactiveTables(), 0);
    TnxResult last = 0;
    EXPECT_EQ(names(otherDatabase, last), committed);
    EXPECT_EQ(last, DBIERR_EOF);
  }
  EXPECT_GE(failed, 1);
  // No journal is left once applied.
  std::vector<std::string> files;
  ASSERT_EQ(fs.ListFolder(temp.Path, files), 0);
  EXPECT_EQ(std::count_if(files.begin(), files.end(),
                          [](const std::string& f) { return f.ends_with(".n$2"); }),
            0);
}

TEST_F(TableCursorRecords, ACloneTakesIndexRangeAndPosition) {
  for (const char* name : {"a", "b", "c", "d"}) {
    auto r = Record(Cursor, std::string(name), 1);
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  ASSERT_EQ(Cursor->SwitchToIndex("ByName", 0, false), 0);
  auto low = Record(Cursor, std::string("b"), 1);
  auto high = Record(Cursor, std::string("d"), 1);
  ASSERT_EQ(Cursor->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), false), 0);
  std::vector<uint8_t> r(low.size());
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, r.data()), 0);  // b
  TnxAbstractCursor* clone = nullptr;
  ASSERT_EQ(Cursor->Clone(nxomReadWrite, clone), 0);
  ASSERT_NE(clone, nullptr);
  int32_t index = -1, cloned = -2;
  ASSERT_EQ(Cursor->GetIndexID(index), 0);
  ASSERT_EQ(clone->GetIndexID(cloned), 0);
  EXPECT_EQ(cloned, index);
  ASSERT_EQ(clone->RecordGet(nxltNoLock, r.data()), 0);
  EXPECT_EQ(*Read(clone, r).Name, "b");
  ASSERT_EQ(clone->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(*Read(clone, r).Name, "c");
  EXPECT_EQ(clone->RecordGetNext(nxltNoLock, r.data()), DBIERR_EOF);  // "d" is outside
  nxFreeServerObject(clone);

  TnxAbstractCursor* readOnly = nullptr;
  ASSERT_EQ(Database->TableOpen(readOnly, "Parts", "", nxomReadOnly, nxsmShared, 0, false), 0);
  ASSERT_EQ(readOnly->Clone(nxomReadWrite, clone), 0);
  auto more = Record(clone, std::string("e"), 1);
  EXPECT_EQ(clone->RecordInsert(nxltNoLock, more.data()), DBIERR_TABLEREADONLY);
}

// The clone gets engines of its own for the source's record filter, in
// the same states: it filters like the source, and goes on doing so when
// the source changes its filters or is freed.
TEST_F(TableCursorRecords, ACloneFiltersLikeItsSource) {
  static int32_t qtyOffset = 0;
  qtyOffset = int32_t(Fields(Cursor).Field(2).fdOffset());
  static auto qtyAtLeast = +[](int32_t least, const void* record) {
    int32_t qty = 0;
    std::memcpy(&qty, static_cast<const uint8_t*>(record) + qtyOffset, sizeof qty);
    return qty >= least;
  };
  static auto qtyAtMost = +[](int32_t most, const void* record) {
    return !qtyAtLeast(most + 1, record);
  };
  for (int32_t qty = 1; qty <= 5; ++qty) {
    auto r = Record(Cursor, std::string(1, char('a' + qty - 1)), qty);
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  const auto names = [&](TnxAbstractCursor* c) {
    std::string out;
    for (const TRow& row : Rows(c)) out += *row.Name;
    return out;
  };
  TnxFilterHandle atLeast2 = nullptr, atMost4 = nullptr;
  ASSERT_EQ(Cursor->AddCallbackFilter(2, qtyAtLeast, atLeast2), 0);
  ASSERT_EQ(Cursor->ActivateFilter(atLeast2), 0);
  TnxAbstractCursor* clone = nullptr;
  ASSERT_EQ(Cursor->Clone(nxomReadWrite, clone), 0);
  EXPECT_EQ(names(clone), "bcde");
  nxFreeServerObject(clone);

  // Two filters make a hub; the inactive one stays inactive in the clone.
  ASSERT_EQ(Cursor->AddCallbackFilter(4, qtyAtMost, atMost4), 0);
  ASSERT_EQ(Cursor->Clone(nxomReadWrite, clone), 0);
  EXPECT_EQ(names(clone), "bcde");
  ASSERT_EQ(Cursor->ActivateFilter(atMost4), 0);
  EXPECT_EQ(names(Cursor), "bcd");
  EXPECT_EQ(names(clone), "bcde");
  TnxAbstractCursor* second = nullptr;
  ASSERT_EQ(Cursor->Clone(nxomReadWrite, second), 0);
  ASSERT_EQ(Cursor->RemoveFilter(nullptr), 0);
  nxFreeServerObject(Cursor);
  Cursor = nullptr;
  EXPECT_EQ(names(second), "bcd");
  EXPECT_EQ(names(clone), "bcde");
  // The source's handles are not the clone's.
  EXPECT_EQ(second->RemoveFilter(atMost4), DBIERR_INVALIDFILTERHANDLE);
  ASSERT_EQ(second->RemoveFilter(nullptr), 0);
  EXPECT_EQ(names(second), "abcde");
  nxFreeServerObject(second);
  nxFreeServerObject(clone);
}

// --------------------------------------------------------- index upkeep

// Inactive tables close with their last cursor, so a test can reopen the
// table's file.
class IndexUpkeep : public TableCursorRecords {
protected:
  IndexUpkeep() : TableCursorRecords(nxSeo(seoCloseInactiveTables)) {}

  static TnxServerTableCursor& Table(TnxAbstractCursor* c) {
    return *dynamic_cast<TnxServerTableCursor*>(c);
  }
  // A key over Fields (field numbers) with the duplicates mode.
  static std::unique_ptr<TnxIndexDescriptor> Key(const char* name, std::vector<int32_t> fields,
                                                 uint8_t duplicates) {
    auto index = TnxIndexDescriptor::CreateDetached(0, &TnxCompKeyDescriptor::ClassInfo(), 0, name);
    auto& key = static_cast<TnxCompKeyDescriptor&>(index->KeyDescriptor());
    for (const int32_t field : fields) key.AddKeyField(field);
    index->SetDuplicatesMode(duplicates);
    return index;
  }
  // Rows with the names and quantities, inserted in this order.
  void Insert(const std::vector<std::pair<std::string, int32_t>>& rows) {
    for (const auto& [name, qty] : rows) {
      auto r = Record(Cursor, name, qty);
      ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0) << name;
    }
  }
  // The names in the order of the index (none: physical order).
  std::vector<std::string> Names(TnxAbstractCursor* c, std::optional<std::string> index) {
    EXPECT_EQ(index ? c->SwitchToIndex(*index, 0, false) : c->SwitchToIndex(std::nullopt, -1, false),
              0);
    std::vector<std::string> names;
    for (const TRow& row : Rows(c)) names.push_back(row.Name.value_or("?"));
    return names;
  }
  std::vector<std::string> IndexNames(TnxAbstractCursor* c) {
    std::vector<std::string> names;
    TnxMainIndicesDescriptor* indices = c->GetTableDescriptor()->IndicesDescriptor();
    for (int32_t i = 0; indices && i < indices->IndexCount(); ++i) names.push_back(indices->Index(i).Name());
    return names;
  }
  // Closes every cursor (the table closes) and opens Cursor again.
  void Reopen(std::initializer_list<TnxAbstractCursor*> others = {}) {
    for (TnxAbstractCursor* c : others) nxFreeServerObject(c);
    nxFreeServerObject(Cursor);
    Cursor = Open(Database);
    ASSERT_NE(Cursor, nullptr);
  }

  const std::vector<std::pair<std::string, int32_t>> kRows = {
      {"kiwi", 30}, {"apple", 10}, {"pear", 20}, {"fig", 50}, {"date", 40}};
  static constexpr const char* kSeq = "Sequential Access Index";
  const std::vector<std::string> kIndexes = {kSeq, "ByName", "ByQty"};
  const std::vector<std::string> kByName = {"apple", "date", "fig", "kiwi", "pear"};
  const std::vector<std::string> kByQty = {"apple", "pear", "kiwi", "date", "fig"};
};

TEST_F(IndexUpkeep, AnAddedIndexHoldsEveryRowAndADroppedOneMovesTheOthersCursors) {
  Insert(kRows);
  // Another session's cursor stands in "ByQty" (number 2) on its second row.
  TnxAbstractCursor* other = Open(World.Database());
  ASSERT_EQ(other->SwitchToIndex("ByQty", 0, false), 0);
  std::vector<uint8_t> r(size_t(Fields(other).GetRecordLength()));
  ASSERT_EQ(other->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(other->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(*Read(other, r).Name, "pear");

  auto names = Key("Names", {1}, nxIndexUnique);
  ASSERT_EQ(Table(Cursor).AddIndex(*names, true), 0);
  EXPECT_EQ(IndexNames(Cursor), (std::vector<std::string>{kSeq, "ByName", "ByQty", "Names"}));
  EXPECT_EQ(Cursor->GetTableDescriptor()->IndicesDescriptor()->DefaultIndex(), 3);
  EXPECT_EQ(Names(Cursor, "Names"), kByName);
  EXPECT_EQ(Count(Cursor, 1), 5u);
  // The new index refuses a duplicate at once.
  auto dup = Record(Cursor, "fig", 1);
  EXPECT_EQ(Cursor->RecordInsert(nxltNoLock, dup.data()), DBIERR_KEYVIOL);

  // "ByName" goes: "ByQty" becomes number 1 under the other cursor, which
  // steps on from where it stood.
  ASSERT_EQ(Table(Cursor).DropIndex("ByName", -1), 0);
  EXPECT_EQ(IndexNames(Cursor), (std::vector<std::string>{kSeq, "ByQty", "Names"}));
  int32_t number = -2;
  ASSERT_EQ(other->GetIndexID(number), 0);
  EXPECT_EQ(number, 1);
  ASSERT_EQ(other->RecordGetNext(nxltNoLock, r.data()), 0);
  EXPECT_EQ(*Read(other, r).Name, "kiwi");
  // A cursor on a dropped index is left without one, at the beginning.
  ASSERT_EQ(Table(Cursor).DropIndex(std::nullopt, 1), 0);
  ASSERT_EQ(other->GetIndexID(number), 0);
  EXPECT_EQ(number, -1);
  EXPECT_EQ(Rows(other).size(), 5u);
  struct TCase {
    const char* Name;
    std::optional<std::string_view> Index;
    int32_t Number;
    TnxResult Code;
  };
  const TCase refused[] = {{"missing name", "ByName", -1, DBIERR_NOSUCHINDEX},
                           {"number past the last", std::nullopt, 2, DBIERR_NOSUCHINDEX},
                           {"negative number", std::nullopt, -1, DBIERR_NOSUCHINDEX}};
  for (const TCase& c : refused) EXPECT_EQ(Table(Cursor).DropIndex(c.Index, c.Number), c.Code) << c.Name;
  ASSERT_EQ(Table(Cursor).DropIndex("Names", -1), 0);
  // A table keeps at least one index: the dictionary refuses, and the
  // rollback leaves the index in place.
  EXPECT_EQ(Table(Cursor).DropIndex(kSeq, -1), DBIERR_INVALIDINDEXSTRUCT);
  EXPECT_EQ(IndexNames(Cursor), (std::vector<std::string>{kSeq}));
  EXPECT_EQ(Names(Cursor, kSeq).size(), 5u);

  // The file holds what the cursors saw.
  Reopen({other});
  EXPECT_EQ(IndexNames(Cursor), (std::vector<std::string>{kSeq}));
  EXPECT_EQ(Rows(Cursor).size(), 5u);
  ASSERT_EQ(Table(Cursor).AddIndex(*names, false), 0);
  Reopen();
  EXPECT_EQ(Names(Cursor, "Names"), kByName);
}

TEST_F(IndexUpkeep, ARolledBackChangeLeavesNoTrace) {
  Insert(kRows);
  TnxAbstractCursor* other = Open(Database);
  ASSERT_EQ(other->SwitchToIndex("ByQty", 0, false), 0);
  auto names = Key("Names", {1}, nxIndexUnique);
  auto qtyFirst = Key("QtyFirst", {2, 1}, nxIndexDuplicates);
  // Added, used and dropped inside one user transaction, then rolled back.
  const int32_t defaultIndex = Cursor->GetTableDescriptor()->IndicesDescriptor()->DefaultIndex();
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  ASSERT_EQ(Table(Cursor).AddIndex(*names, true), 0);
  EXPECT_EQ(Names(Cursor, "Names"), kByName);
  ASSERT_EQ(Table(Cursor).DropIndex("ByName", -1), 0);
  ASSERT_EQ(Table(Cursor).AddIndex(*qtyFirst, false), 0);
  EXPECT_EQ(IndexNames(Cursor), (std::vector<std::string>{kSeq, "ByQty", "Names", "QtyFirst"}));
  ASSERT_EQ(Cursor->SwitchToIndex("Names", 0, false), 0);
  ASSERT_EQ(Database->TransactionRollback(), 0);

  EXPECT_EQ(IndexNames(Cursor), kIndexes);
  EXPECT_EQ(Cursor->GetTableDescriptor()->IndicesDescriptor()->DefaultIndex(), defaultIndex);
  EXPECT_EQ(Table(Cursor).Table().IndicesEngine()->IndexEngineCount(), 3);
  int32_t number = -2;
  ASSERT_EQ(Cursor->GetIndexID(number), 0);
  EXPECT_EQ(number, -1);  // its index went with the rollback
  ASSERT_EQ(other->GetIndexID(number), 0);
  EXPECT_EQ(number, 2);  // back in its place
  EXPECT_EQ(Names(other, "ByQty"), kByQty);
  EXPECT_EQ(Names(Cursor, "ByName"), kByName);
  EXPECT_EQ(Cursor->SwitchToIndex("Names", 0, false), DBIERR_NOSUCHINDEX);
  // The keys kept up with writes after the rollback, in both indexes.
  Insert({{"bean", 60}});
  EXPECT_EQ(Count(Cursor, 1), 6u);

  // The same through an implicit transaction whose keys fail, and with
  // the file reopened.
  Reopen({other});
  EXPECT_EQ(IndexNames(Cursor), kIndexes);
  EXPECT_EQ(Names(Cursor, "ByQty").back(), "bean");
  ASSERT_EQ(Table(Cursor).AddIndex(*names, false), 0);
  Reopen();
  EXPECT_EQ(Names(Cursor, "Names").front(), "apple");
}

TEST_F(IndexUpkeep, AnAppendStreamPutsEveryKeyInEachIndexOrNoneOfTheStream) {
  auto names = Key("Names", {1}, nxIndexUnique);
  ASSERT_EQ(Table(Cursor).AddIndex(*names, false), 0);
  const TnxBatchLayout layout(Fields(Cursor), Fields(Cursor).GetRecordLength());
  const auto batch = [&](const std::vector<std::pair<std::string, int32_t>>& rows) {
    TnxMemoryStream stream;
    TnxAppendStreamWriter writer(stream, layout);
    for (const auto& [name, qty] : rows) writer.Add(Record(Cursor, name, qty).data());
    writer.Finish();
    stream.Seek(0, soFromBeginning);
    return Cursor->RecordInsertBatch(stream);
  };
  const auto expectRows = [&](const std::vector<std::string>& byName, const std::vector<std::string>& byQty) {
    EXPECT_EQ(Names(Cursor, "ByName"), byName);
    EXPECT_EQ(Names(Cursor, "Names"), byName);
    EXPECT_EQ(Names(Cursor, "ByQty"), byQty);
    EXPECT_EQ(Names(Cursor, std::string(kSeq)).size(), byName.size());
  };
  ASSERT_EQ(batch(kRows), 0);
  expectRows(kByName, kByQty);
  // A duplicate of the unique index in the middle: none of the stream.
  EXPECT_EQ(batch({{"plum", 5}, {"apple", 60}, {"quince", 70}}), DBIERR_KEYVIOL);
  expectRows(kByName, kByQty);
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  EXPECT_EQ(batch({{"plum", 5}, {"plum", 60}}), DBIERR_KEYVIOL);
  EXPECT_EQ(Database->TransactionCommit(), nxeTransactionCorrupt);
  EXPECT_EQ(Database->TransactionRollback(), 0);
  expectRows(kByName, kByQty);
  // An extender hears of each record after its keys are in.
  auto* extender =
      TnxBaseEngineExtender::Create<TRecordingExtender>(nullptr, Cursor, "count", nullptr);
  int32_t heard = 0;
  extender->OnNotify = [&](uint8_t action, bool before, TnxExtenderArgs) -> TnxResult {
    if (action == nxeaRecordInsert && !before) ++heard;
    return 0;
  };
  ASSERT_EQ(batch({{"plum", 5}, {"banana", 60}}), 0);
  extender->OnNotify = nullptr;
  EXPECT_EQ(heard, 2);
  expectRows({"apple", "banana", "date", "fig", "kiwi", "pear", "plum"},
             {"plum", "apple", "pear", "kiwi", "date", "fig", "banana"});
}

TEST_F(IndexUpkeep, AUniqueIndexOverDuplicatesChangesNothing) {
  Insert(kRows);
  Insert({{"apple", 70}});
  auto names = Key("Names", {1}, nxIndexUnique);
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a user transaction" : "implicit");
    if (inTransaction) {
      ASSERT_EQ(Database->TransactionStart(false, false), 0);
      Insert({{"plum", 5}});
    }
    EXPECT_EQ(Table(Cursor).AddIndex(*names, false), DBIERR_KEYVIOL);
    TnxErrorCode code = 0;
    std::string text;
    EnxBaseException::GetThreadError(code, text);
    EXPECT_EQ(code, DBIERR_KEYVIOL);
    EXPECT_EQ(IndexNames(Cursor), kIndexes);
    EXPECT_EQ(Table(Cursor).Table().IndicesEngine()->IndexEngineCount(), 3);
    // The user's transaction goes on and commits its own row.
    if (inTransaction) {
      EXPECT_EQ(Database->TransactionCommit(), 0);
    }
  }
  EXPECT_EQ(Rows(Cursor).size(), 7u);
  Reopen();
  EXPECT_EQ(IndexNames(Cursor), kIndexes);
  // Duplicates allowed, the index is made.
  auto loose = Key("Names", {1}, nxIndexDuplicates);
  EXPECT_EQ(Table(Cursor).AddIndex(*loose, false), 0);
}

TEST_F(IndexUpkeep, TheDatabaseAddsAndDropsThroughAnExclusiveCursor) {
  Insert(kRows);
  auto names = Key("Names", {1}, nxIndexUnique);
  // The fixture's cursor holds the table: no exclusive open.
  EXPECT_NE(Database->IndexAdd("Parts", "", *names, false), 0);
  nxFreeServerObject(Cursor);
  ASSERT_EQ(Database->IndexAdd("Parts", "", *names, false), 0);
  EXPECT_EQ(Database->IndexDrop("Parts", "", "ByQty", -1), 0);
  EXPECT_EQ(Database->IndexDrop("Parts", "", " padded", -1), DBIERR_INVALIDINDEXNAME);
  EXPECT_EQ(Database->IndexDrop("Parts", "", "", 7), DBIERR_NOSUCHINDEX);
  EXPECT_EQ(Database->IndexDrop("Missing", "", "", 0), DBIERR_NOSUCHTABLE);
  Cursor = Open(Database);
  EXPECT_EQ(IndexNames(Cursor), (std::vector<std::string>{kSeq, "ByName", "Names"}));
  EXPECT_EQ(Names(Cursor, "Names"), kByName);
}

TEST_F(IndexUpkeep, LoadSortedRewritesTheRecordsInKeyOrder) {
  const uint64_t seed = StressSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const int kCount = 10000;
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  for (int i = 0; i < kCount; ++i) {
    auto r = Record(Cursor, "n" + std::to_string(random() % 100000), int32_t(1 + random() % 100));
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  ASSERT_EQ(Database->TransactionCommit(), 0);
  // Quantity first, then id: one order for every run.
  auto order = Key("Order", {2, 0}, nxIndexDuplicates);
  ASSERT_EQ(Table(Cursor).LoadSorted(*order), 0);

  auto check = [&](std::optional<std::string> index, auto less) {
    SCOPED_TRACE(index.value_or("physical order"));
    EXPECT_EQ(index ? Cursor->SwitchToIndex(*index, 0, false)
                    : Cursor->SwitchToIndex(std::nullopt, -1, false),
              0);
    std::vector<TRow> rows = Rows(Cursor);
    ASSERT_EQ(rows.size(), size_t(kCount));
    std::set<uint32_t> ids;
    for (size_t i = 0; i < rows.size(); ++i) {
      ids.insert(rows[i].Id);
      if (i > 0) {
        ASSERT_FALSE(less(rows[i], rows[i - 1])) << i;
      }
    }
    EXPECT_EQ(ids.size(), size_t(kCount));
    EXPECT_EQ(*ids.begin(), 1u);
    EXPECT_EQ(*ids.rbegin(), uint32_t(kCount));
  };
  auto byQty = [](const TRow& a, const TRow& b) {
    return std::pair(*a.Qty, a.Id) < std::pair(*b.Qty, b.Id);
  };
  check(std::nullopt, byQty);
  check("ByQty", [](const TRow& a, const TRow& b) { return *a.Qty < *b.Qty; });
  check("ByName", [](const TRow& a, const TRow& b) {
    return std::pair(*a.Name, a.Id) < std::pair(*b.Name, b.Id);
  });
  EXPECT_EQ(Count(Cursor, 1), uint32_t(kCount));
}

// An index added inside a user transaction holds that transaction's keys
// only: until the commit another session on its own thread finds it
// neither by name nor by number (keeping its record or not) and stays
// where it was; after the commit it reads every row through it in order.
// A rollback leaves no trace for anyone.
TEST_F(IndexUpkeep, AnAddedIndexIsHiddenFromOtherSessionsUntilItCommits) {
  Insert(kRows);
  TnxAbstractCursor* other = Open(World.Database());
  ASSERT_NE(other, nullptr);
  std::vector<uint8_t> r(size_t(Fields(other).GetRecordLength()));
  // What the other session meets, on its own thread, standing in "ByQty"
  // on "apple": the row after it, and the index it ends in.
  struct TSeen {
    TnxResult KeepingRecord = -1, ByName = -1, ByNumber = -1;
    std::string Next;
    int32_t Number = -2;
    std::vector<std::string> Names;
  };
  auto look = [&] {
    TSeen seen;
    std::thread([&] {
      if (other->SwitchToIndex("ByQty", 0, false) != 0 ||
          other->RecordGetNext(nxltNoLock, r.data()) != 0 || Read(other, r).Name != "apple")
        return;
      seen.KeepingRecord = other->SwitchToIndex("Names", 0, true);
      if (other->RecordGetNext(nxltNoLock, r.data()) == 0) seen.Next = Read(other, r).Name.value_or("?");
      seen.ByName = other->SwitchToIndex("Names", 0, false);
      seen.ByNumber = other->SwitchToIndex(std::nullopt, 3, false);
      other->GetIndexID(seen.Number);
      if (seen.ByName == 0) seen.Names = Names(other, "Names");
    }).join();
    return seen;
  };
  auto names = Key("Names", {1}, nxIndexUnique);
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    ASSERT_EQ(Database->TransactionStart(false, false), 0);
    ASSERT_EQ(Table(Cursor).AddIndex(*names, false), 0);
    // The adding session's own cursors use it at once.
    EXPECT_EQ(Names(Cursor, "Names"), kByName);
    const TSeen before = look();
    EXPECT_EQ(before.ByName, DBIERR_NOSUCHINDEX);
    EXPECT_EQ(before.ByNumber, DBIERR_NOSUCHINDEX);
    EXPECT_EQ(before.KeepingRecord, DBIERR_NOSUCHINDEX);
    EXPECT_EQ(before.Next, "pear");
    EXPECT_EQ(before.Number, 2);
    ASSERT_EQ(commit ? Database->TransactionCommit() : Database->TransactionRollback(), 0);
    if (!commit) {
      const TSeen after = look();
      EXPECT_EQ(after.ByName, DBIERR_NOSUCHINDEX);
      EXPECT_EQ(after.ByNumber, DBIERR_NOSUCHINDEX);
      EXPECT_EQ(after.Number, 2);
      EXPECT_EQ(IndexNames(other), kIndexes);
      EXPECT_EQ(Table(Cursor).Table().IndicesEngine()->IndexEngineCount(), 3);
      EXPECT_EQ(Cursor->SwitchToIndex("Names", 0, false), DBIERR_NOSUCHINDEX);
    }
  }
  // Committed: a switch keeping the record finds it there, and every row
  // is there in order, by name and by number.
  const TSeen after = look();
  EXPECT_EQ(after.KeepingRecord, 0);
  EXPECT_EQ(after.Next, "date");
  EXPECT_EQ(after.ByName, 0);
  EXPECT_EQ(after.ByNumber, 0);
  EXPECT_EQ(after.Number, 3);
  EXPECT_EQ(after.Names, kByName);
  EXPECT_EQ(Count(other, 1), 5u);
}

// One session adds and drops an index over and over while another, on its
// own thread, switches to it by name and to the others with and without
// keeping its record, and scans: a stale descriptor, engine or path would
// show up under the sanitizers or as a wrong scan.
TEST_F(IndexUpkeep, SwitchingIndexesRacesNoIndexChangeOfAnotherSession) {
  const uint64_t seed = StressSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  const int changes = std::getenv("NX_LONG") ? 5000 : 200;
  Insert(kRows);
  TnxAbstractCursor* other = Open(World.Database());
  ASSERT_NE(other, nullptr);
  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  // Read before the thread starts: the dictionary itself is only read
  // under the engine's fences, which this test's own read is not in.
  const size_t recordLength = size_t(Fields(other).GetRecordLength());
  std::thread reader([&, seed] {
    std::mt19937_64 random(seed + 1);
    std::vector<uint8_t> r(recordLength);
    const char* const names[] = {"Extra", "ByName", "ByQty"};
    auto fault = [&](std::string what, TnxResult code) {
      faults.push_back(what + " " + std::to_string(code));
    };
    while (!done.load() && faults.size() < 5) {
      const char* name = names[random() % 3];
      const bool stay = random() % 2 == 0;
      if (stay) other->RecordGetNext(nxltNoLock, r.data());
      const TnxResult switched = other->SwitchToIndex(name, 0, stay);
      if (switched != 0 && switched != DBIERR_NOSUCHINDEX && switched != DBIERR_NOCURRREC)
        fault(std::string("switch to ") + name, switched);
      int32_t number = -2;
      if (other->GetIndexID(number) != 0 || number < -1 || number > 3) fault("index", number);
      if (const TnxResult code = other->SetToBegin()) fault("begin", code);
      size_t rows = 0;
      TnxResult code;
      while ((code = other->RecordGetNext(nxltNoLock, r.data())) == 0) ++rows;
      // A drop moves the cursor to the beginning without index: the scan
      // starts again, so it may see rows twice but never fail. An index
      // still being filled is not found at all, so every index it reaches
      // holds every row.
      if (code != DBIERR_EOF) fault("scan", code);
      if (rows < kRows.size()) fault("rows", int32_t(rows));
    }
  });
  auto extra = Key("Extra", {2, 1}, nxIndexDuplicates);
  for (int i = 0; i < changes; ++i) {
    ASSERT_EQ(Table(Cursor).AddIndex(*extra, false), 0);
    ASSERT_EQ(Table(Cursor).DropIndex("Extra", -1), 0);
  }
  done = true;
  reader.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_EQ(IndexNames(other), kIndexes);
  EXPECT_EQ(Names(other, "ByQty"), kByQty);
}

}  // namespace
}  // namespace nx::test
