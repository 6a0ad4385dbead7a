#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DiskTestSupport.h"
#include "ServerSessionSupport.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxllTypes.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsdKeyEngineComp.h"
#include "nxsrBlobHandlerCaching.h"
#include "nxsdValidationEngine.h"
#include "nxsrServerEngineTableCursor.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kBlobHandlerCachingEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

constexpr int32_t kMemo = 2;

// Docs: Id (unique index "ById"), Qty in [1, 100], Memo BLOB; with
// MemoCheck a CHECK "Changed" on Memo.
std::unique_ptr<TnxServerDataDict> DocsDictionary(bool memoCheck = false) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtInt32, 0, 0, false);
  auto& qty = f.AddField("Qty", "", nxtInt32, 0, 0, false);
  auto& range = static_cast<TnxFieldValidationsDescriptor&>(qty.CreateValidationsDescriptor())
                    .AddValidation<TnxMinMaxValidationDescriptor>("Range");
  range.SetMinimumValue(Variant(int32_t(1)));
  range.SetMaximumValue(Variant(int32_t(100)));
  auto& memo = f.AddField("Memo", "", nxtBlob, 0, 0, false);
  if (memoCheck) {
    static_cast<TnxFieldValidationsDescriptor&>(memo.CreateValidationsDescriptor())
        .AddValidation<TnxSqlCheckValidationDescriptor>("Changed")
        .SetConstraint(u"NEW <> OLD");
  }
  d->CreateBlobDescriptor();
  static_cast<TnxCompKeyDescriptor&>(
      d->EnsureIndicesDescriptor()
          .AddIndex("ById", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(0);
  d->CheckValid(true);
  return d;
}

TnxAbstractCursor* OpenDocs(TnxAbstractDatabase* database) {
  TnxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(database->TableOpen(cursor, "Docs", "", nxomReadWrite, nxsmShared, 0, false), 0);
  return cursor;
}

TnxFieldsDescriptor& Fields(TnxAbstractCursor* c) {
  return c->GetTableDescriptor()->FieldsDescriptor();
}

// A Docs record; Memo null when 0.
std::vector<uint8_t> Row(TnxAbstractCursor* c, int32_t id, int32_t qty, TnxBlobNr memo) {
  TnxFieldsDescriptor& f = Fields(c);
  std::vector<uint8_t> r(size_t(f.GetRecordLength()));
  f.InitRecord(r.data());
  f.WriteFieldData(0, r.data(), &id);
  f.WriteFieldData(1, r.data(), &qty);
  if (memo != 0) f.WriteFieldData(kMemo, r.data(), &memo);
  return r;
}

int32_t QtyOf(TnxAbstractCursor* c, const std::vector<uint8_t>& r) {
  return nxLoadUnaligned<int32_t>(Fields(c).GetFieldDataAddress(1, r.data()));
}

TnxBlobNr MemoOf(TnxAbstractCursor* c, const std::vector<uint8_t>& r) {
  if (Fields(c).IsFieldNull(kMemo, r.data())) return 0;
  return nxLoadUnaligned<TnxBlobNr>(Fields(c).GetFieldDataAddress(kMemo, r.data()));
}

// The first record, nothing when the table is empty.
std::optional<std::vector<uint8_t>> FirstRow(TnxAbstractCursor* c) {
  std::vector<uint8_t> r(size_t(Fields(c).GetRecordLength()));
  EXPECT_EQ(c->SetToBegin(), 0);
  if (c->RecordGetNext(nxltNoLock, r.data()) != 0) return std::nullopt;
  return r;
}

// A BLOB's content, or its code.
struct TRead {
  TnxResult Code = 0;
  std::string Text;
  bool operator==(const TRead&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TRead& r) {
  return out << "{" << r.Code << ", " << r.Text.size() << " bytes}";
}

TRead ReadBlob(TnxAbstractCursor* c, TnxBlobNr nr, bool stored = false) {
  TRead result;
  uint32_t length = 0;
  result.Code = c->BlobGetLength(kMemo, nr, length, stored);
  if (result.Code != 0) return result;
  TnxMemoryStream stream;
  result.Code = c->BlobRead(kMemo, nr, 0, length, stream, stored);
  result.Text.assign(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  return result;
}

TnxBlobNr NewBlob(TnxAbstractCursor* c, const std::string& text) {
  TnxBlobNr nr = 0;
  EXPECT_EQ(c->BlobCreate(kMemo, nr), 0);
  if (!text.empty()) {
    EXPECT_EQ(c->BlobWrite(kMemo, nr, 0, uint32_t(text.size()), text.data()), 0);
  }
  return nr;
}

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = char('a' + (i * 7 + i / 4096) % 26);
  return text;
}

class CachingBlobs : public ::testing::Test {
protected:
  void SetUp() override {
    Database = World.Database();
    ASSERT_NE(Database, nullptr);
    auto d = DocsDictionary();
    ASSERT_EQ(Database->TableCreate(false, "Docs", "", *d, 0, false), 0);
    Cursor = OpenDocs(Database);
    ASSERT_NE(Cursor, nullptr);
  }

  // One committed record (Id 1, Qty 1) whose memo holds Text; its BLOB.
  TnxBlobNr Existing(const std::string& text) {
    const TnxBlobNr nr = NewBlob(Cursor, text);
    auto r = Row(Cursor, 1, 1, nr);
    EXPECT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
    return nr;
  }
  // A cursor of another session on Docs.
  TnxAbstractCursor* Other() { return OpenDocs(World.Database()); }
  // What Other sees, read on a thread of its own.
  template <class TWork>
  static void OnOtherThread(TWork&& work) {
    std::thread(std::forward<TWork>(work)).join();
  }

  TServerWorld World;
  TnxServerDatabase* Database = nullptr;
  TnxAbstractCursor* Cursor = nullptr;
};

TEST_F(CachingBlobs, TheCursorCachesForNewerClientsOnly) {
  struct TCase {
    int32_t ClientVersion;
    TnxResult CachedStateCode;
  };
  for (const TCase& c : {TCase{nxOldClientVersionLimit, 0},
                         TCase{nxOldClientVersionLimit - 1, DBIERR_NOTSUPPORTED}}) {
    SCOPED_TRACE(c.ClientVersion);
    TnxAbstractSession* session = nullptr;
    ASSERT_EQ(World.Engine->SessionOpenEx(session, "u", "pw", "client", 0, c.ClientVersion), 0);
    TnxServerDatabase* database = nullptr;
    ASSERT_EQ(TServerWorld::Open(session, database, World.Temp.Path), 0);
    TnxAbstractCursor* cursor = OpenDocs(database);
    ASSERT_NE(cursor, nullptr);
    const TnxBlobNr nr = NewBlob(cursor, "x");
    bool cached = false;
    EXPECT_EQ(cursor->BlobIsCached(kMemo, nr, cached), c.CachedStateCode);
    EXPECT_EQ(cached, c.CachedStateCode == 0);
  }
  // A private temporary table has no other reader to hide changes from.
  auto d = DocsDictionary();
  std::unique_ptr<TnxServerTableCursor, void (*)(TnxServerTableCursor*)> temporary(
      TnxServerTableCursor::CreateTemporary(Database, 0, *d),
      [](TnxServerTableCursor* c) { nxFreeServerObject(c); });
  bool cached = false;
  TnxBlobNr nr = 0;
  ASSERT_EQ(temporary->BlobCreate(kMemo, nr), 0);
  EXPECT_EQ(temporary->BlobIsCached(kMemo, nr, cached), DBIERR_NOTSUPPORTED);
}

// A change to the existing record's BLOB, then the record posted (the same
// BLOB number, or the field cleared) or the edit abandoned.
TEST_F(CachingBlobs, PendingChangesByCase) {
  const std::string big = Pattern(1536 * 1024);  // copied in more than one chunk
  std::string bigWritten = big;
  bigWritten.replace(1048576 + 5, 3, "NEW");
  enum class TPost { Abandon, Same, Cleared };
  struct TCase {
    const char* Name;
    std::string Old;
    std::function<TnxResult(TnxAbstractCursor*, TnxBlobNr)> Change;
    TRead Pending;  // read through the cursor before the post
    TPost Post;
    TnxResult PostCode;
    bool FieldNullAfter;
    TRead TableAfter;  // read by a new cursor afterwards
  };
  const auto write = [](uint32_t at, std::string text) {
    return [at, text](TnxAbstractCursor* c, TnxBlobNr nr) {
      return c->BlobWrite(kMemo, nr, at, uint32_t(text.size()), text.data());
    };
  };
  const auto truncateTo0 = [](TnxAbstractCursor* c, TnxBlobNr nr) {
    return c->BlobTruncate(kMemo, nr, 0);
  };
  const auto erase = [](TnxAbstractCursor* c, TnxBlobNr nr) { return c->BlobDelete(kMemo, nr); };
  const TRead gone{DBIERR_BLOBERROR, ""};
  const std::vector<TCase> cases = {
      {"write, abandoned", "old text", write(0, "NEW"), {0, "NEW text"}, TPost::Abandon, 0, false,
       {0, "old text"}},
      {"write, posted", "old text", write(4, "TEXT!"), {0, "old TEXT!"}, TPost::Same, 0, false,
       {0, "old TEXT!"}},
      {"write past 1 MiB, posted", big, write(1048576 + 5, "NEW"), {0, bigWritten}, TPost::Same,
       0, false, {0, bigWritten}},
      {"truncated to 0, posted", "old text", truncateTo0, {0, ""}, TPost::Same, 0, true, gone},
      {"truncated to 0, abandoned", "old text", truncateTo0, {0, ""}, TPost::Abandon, 0, false,
       {0, "old text"}},
      {"deleted, posted cleared", "old text", erase, gone, TPost::Cleared, 0, true, gone},
      {"deleted, abandoned", "old text", erase, gone, TPost::Abandon, 0, false, {0, "old text"}},
      {"deleted, posted still referring", "old text", erase, gone, TPost::Same, DBIERR_BLOBERROR,
       false, {0, "old text"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TnxBlobNr nr = Existing(c.Old);
    ASSERT_EQ(c.Change(Cursor, nr), 0);
    bool cached = false;
    EXPECT_EQ(Cursor->BlobIsCached(kMemo, nr, cached), 0);
    EXPECT_TRUE(cached);
    EXPECT_EQ(ReadBlob(Cursor, nr), c.Pending);
    // The stored flag asks for the table's BLOB, untouched so far.
    EXPECT_EQ(ReadBlob(Cursor, nr, true), (TRead{0, c.Old}));
    TRead seen;
    OnOtherThread([&] {
      TnxAbstractCursor* other = Other();
      seen = ReadBlob(other, nr);
      nxFreeServerObject(other);
    });
    EXPECT_EQ(seen, (TRead{0, c.Old}));

    auto row = FirstRow(Cursor);
    ASSERT_TRUE(row);
    if (c.Post != TPost::Abandon) {
      auto changed = Row(Cursor, 1, 2, c.Post == TPost::Same ? nr : 0);
      EXPECT_EQ(Cursor->RecordModify(changed.data(), true), c.PostCode);
    }
    nxFreeServerObject(Cursor);  // an abandoned edit goes with the cursor
    Cursor = OpenDocs(Database);
    row = FirstRow(Cursor);
    ASSERT_TRUE(row);
    EXPECT_EQ(MemoOf(Cursor, *row) == 0, c.FieldNullAfter);
    EXPECT_EQ(QtyOf(Cursor, *row), c.Post != TPost::Abandon && c.PostCode == 0 ? 2 : 1);
    EXPECT_EQ(ReadBlob(Cursor, nr).Code == 0, c.TableAfter.Code == 0);
    if (c.TableAfter.Code == 0) {
      EXPECT_EQ(ReadBlob(Cursor, nr), c.TableAfter);
    }
    ASSERT_EQ(Cursor->RecordDelete(nullptr), 0);
  }
}

TEST_F(CachingBlobs, AnEmptyNewBlobIsFreedAndStoredNullOnInsert) {
  const TnxBlobNr empty = NewBlob(Cursor, "");
  const TnxBlobNr kept = NewBlob(Cursor, "kept");
  auto first = Row(Cursor, 1, 1, empty);
  ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, first.data()), 0);
  EXPECT_EQ(MemoOf(Cursor, first), 0u);
  auto second = Row(Cursor, 2, 1, kept);
  ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, second.data()), 0);
  EXPECT_EQ(MemoOf(Cursor, second), kept);
  // Both entries are gone with the posts.
  bool cached = true;
  ASSERT_EQ(Cursor->BlobIsCached(kMemo, kept, cached), 0);
  EXPECT_FALSE(cached);
  EXPECT_NE(ReadBlob(Cursor, empty).Code, 0);
  EXPECT_EQ(ReadBlob(Cursor, kept), (TRead{0, "kept"}));
}

TEST_F(CachingBlobs, ADeletedBlobRefusesFurtherWorkAndCorruptsARecordThatRefersToIt) {
  const TnxBlobNr nr = Existing("old");
  ASSERT_EQ(Cursor->BlobDelete(kMemo, nr), 0);
  uint32_t length = 0;
  TnxMemoryStream stream;
  EXPECT_EQ(Cursor->BlobWrite(kMemo, nr, 0, 1, "x"), DBIERR_BLOBERROR);
  EXPECT_EQ(Cursor->BlobTruncate(kMemo, nr, 1), DBIERR_BLOBERROR);
  EXPECT_EQ(Cursor->BlobDelete(kMemo, nr), DBIERR_BLOBERROR);
  EXPECT_EQ(Cursor->BlobGetLength(kMemo, nr, length, false), DBIERR_BLOBERROR);
  EXPECT_EQ(Cursor->BlobRead(kMemo, nr, 0, 1, stream, false), DBIERR_BLOBERROR);
  EXPECT_EQ(Cursor->BlobGetLength(kMemo, nr, length, true), 0);
  EXPECT_EQ(length, 3u);

  // The insert's own level is marked corrupt and rolled back: nothing of
  // it stays, inside a user transaction too.
  auto r = Row(Cursor, 2, 1, nr);
  EXPECT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), DBIERR_BLOBERROR);
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  EXPECT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), DBIERR_BLOBERROR);
  ASSERT_EQ(Database->TransactionCommit(), 0);
  ASSERT_TRUE(FirstRow(Cursor));
  EXPECT_EQ(Cursor->RecordGetNext(nxltNoLock, nullptr), DBIERR_EOF);
  EXPECT_EQ(ReadBlob(Cursor, nr, true), (TRead{0, "old"}));

  // Called in the user transaction's own level, the failure leaves only a
  // rollback.
  auto* cursor = dynamic_cast<TnxServerTableCursor*>(Cursor);
  ASSERT_NE(cursor, nullptr);
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  EXPECT_EQ(cursor->BlobHandler().PrepareInsertedRecordBlobs(cursor->StorageTransaction(), r.data()),
            DBIERR_BLOBERROR);
  EXPECT_EQ(Database->TransactionCommit(), nxeTransactionCorrupt);
  ASSERT_EQ(Database->TransactionRollback(), 0);
}

TEST_F(CachingBlobs, AnotherSessionSeesTheChangeOnlyOnceThePostCommits) {
  const TnxBlobNr nr = Existing("old");
  TnxAbstractCursor* other = nullptr;
  OnOtherThread([&] { other = Other(); });
  ASSERT_NE(other, nullptr);
  other->SetTimeout(200);
  const auto seen = [&] {
    TRead read;
    OnOtherThread([&] { read = ReadBlob(other, nr); });
    return read;
  };
  ASSERT_EQ(Cursor->BlobWrite(kMemo, nr, 0, 3, "new"), 0);
  EXPECT_EQ(seen(), (TRead{0, "old"}));
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  auto changed = Row(Cursor, 1, 2, nr);
  ASSERT_EQ(Cursor->RecordModify(changed.data(), true), 0);
  EXPECT_EQ(seen(), (TRead{0, "old"}));
  ASSERT_EQ(Database->TransactionCommit(), 0);
  EXPECT_EQ(seen(), (TRead{0, "new"}));
  bool cached = true;
  ASSERT_EQ(Cursor->BlobIsCached(kMemo, nr, cached), 0);
  EXPECT_FALSE(cached);
}

// The post's validation fails after the BLOB handler prepared the record
// (an emptied BLOB made a pending deletion): the cache and the table are
// as they were, and a valid post then goes through.
TEST_F(CachingBlobs, APostFailingAfterTheBlobStepKeepsTheChangePending) {
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a user transaction" : "implicit");
    const TnxBlobNr nr = Existing("old");
    ASSERT_EQ(Cursor->BlobTruncate(kMemo, nr, 0), 0);
    ASSERT_TRUE(FirstRow(Cursor));
    if (inTransaction) {
      ASSERT_EQ(Database->TransactionStart(false, false), 0);
    }
    auto invalid = Row(Cursor, 1, 500, nr);
    EXPECT_NE(Cursor->RecordModify(invalid.data(), true), 0);
    EXPECT_EQ(ReadBlob(Cursor, nr), (TRead{0, ""}));
    EXPECT_EQ(ReadBlob(Cursor, nr, true), (TRead{0, "old"}));
    bool cached = false;
    ASSERT_EQ(Cursor->BlobIsCached(kMemo, nr, cached), 0);
    EXPECT_TRUE(cached);

    auto valid = Row(Cursor, 1, 2, nr);
    ASSERT_EQ(Cursor->RecordModify(valid.data(), true), 0);
    if (inTransaction) {
      ASSERT_EQ(Database->TransactionCommit(), 0);
    }
    auto row = FirstRow(Cursor);
    ASSERT_TRUE(row);
    EXPECT_EQ(MemoOf(Cursor, *row), 0u);
    EXPECT_NE(ReadBlob(Cursor, nr, true).Code, 0);
    ASSERT_EQ(Cursor->RecordDelete(nullptr), 0);
  }
}

// ------------------------------------------------------------ two BLOB fields

constexpr int32_t kPairA = 1;
constexpr int32_t kPairB = 2;

// Pair: Id, A BLOB, B BLOB; one record (Id 1) whose BLOBs hold A and B.
class CachingBlobPairs : public ::testing::Test {
protected:
  void SetUp() override {
    Database = World.Database();
    ASSERT_NE(Database, nullptr);
    auto d = TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
    d->FieldsDescriptor().AddField("A", "", nxtBlob, 0, 0, false);
    d->FieldsDescriptor().AddField("B", "", nxtBlob, 0, 0, false);
    d->CreateBlobDescriptor();
    d->CheckValid(true);
    ASSERT_EQ(Database->TableCreate(false, "Pair", "", *d, 0, false), 0);
    Open();
    Expected[kPairA] = Stored[kPairA] = Pattern(3000);
    Expected[kPairB] = Stored[kPairB] = std::string(50, 'b');
    for (const int32_t field : {kPairA, kPairB}) {
      ASSERT_EQ(Cursor->BlobCreate(field, Nr[field]), 0);
      ASSERT_EQ(Cursor->BlobWrite(field, Nr[field], 0, uint32_t(Stored[field].size()),
                                  Stored[field].data()),
                0);
    }
    auto r = Record();
    ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  void Open() {
    ASSERT_EQ(Database->TableOpen(Cursor, "Pair", "", nxomReadWrite, nxsmShared, 0, false), 0);
  }
  std::vector<uint8_t> Record() {
    TnxFieldsDescriptor& f = Fields(Cursor);
    std::vector<uint8_t> r(size_t(f.GetRecordLength()));
    f.InitRecord(r.data());
    const int32_t id = 1;
    f.WriteFieldData(0, r.data(), &id);
    f.WriteFieldData(kPairA, r.data(), &Nr[kPairA]);
    f.WriteFieldData(kPairB, r.data(), &Nr[kPairB]);
    return r;
  }
  std::string Read(int32_t field, bool stored) {
    uint32_t length = 0;
    EXPECT_EQ(Cursor->BlobGetLength(field, Nr[field], length, stored), 0);
    TnxMemoryStream stream;
    EXPECT_EQ(Cursor->BlobRead(field, Nr[field], 0, length, stream, stored), 0);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  }
  void Write(int32_t field, uint32_t at, const std::string& text) {
    ASSERT_EQ(Cursor->BlobWrite(field, Nr[field], at, uint32_t(text.size()), text.data()), 0);
    std::string& e = Expected[field];
    if (e.size() < at + text.size()) e.resize(at + text.size(), '\0');
    e.replace(at, text.size(), text);
  }
  void Truncate(int32_t field, uint32_t length) {
    ASSERT_EQ(Cursor->BlobTruncate(field, Nr[field], length), 0);
    Expected[field].resize(length);
  }
  void Post() {
    ASSERT_TRUE(FirstRow(Cursor));
    auto r = Record();
    ASSERT_EQ(Cursor->RecordModify(r.data(), true), 0);
    Stored = Expected;
  }
  // Both BLOBs as this cursor and as the table hold them, and whether a
  // change is left pending.
  void Check(const char* step) {
    SCOPED_TRACE(step);
    for (const int32_t field : {kPairA, kPairB}) {
      SCOPED_TRACE(field);
      EXPECT_EQ(Read(field, false), Expected[field]);
      EXPECT_EQ(Read(field, true), Stored[field]);
      bool cached = true;
      ASSERT_EQ(Cursor->BlobIsCached(field, Nr[field], cached), 0);
      EXPECT_EQ(cached, Expected[field] != Stored[field]);
    }
    auto* cursor = dynamic_cast<TnxServerTableCursor*>(Cursor);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->BlobHandler().HasCachedChanges(), Expected != Stored);
  }

  TServerWorld World;
  TnxServerDatabase* Database = nullptr;
  TnxAbstractCursor* Cursor = nullptr;
  std::map<int32_t, TnxBlobNr> Nr;
  std::map<int32_t, std::string> Expected, Stored;
};

// Edits one after the other through one cursor, so that a posted change's
// cache BLOB is written over by the next: no byte of an earlier edit shows
// in a later one, shorter or longer, and cancels and rollbacks leave the
// pending changes and the table exact.
TEST_F(CachingBlobPairs, EditsAfterEachOtherKeepEachBlobExact) {
  Write(kPairA, 10, "XYZ");
  Check("written");
  Post();
  Check("posted");
  // Shorter than the last cache BLOB.
  Write(kPairB, 2, "QQ");
  Check("a short one written");
  Post();
  Check("a short one posted");
  // A write past the end is refused and leaves nothing behind, the spare
  // cache BLOB it took included.
  const std::string end = "END";
  EXPECT_EQ(Cursor->BlobWrite(kPairA, Nr[kPairA], uint32_t(Expected[kPairA].size()) + 1, 3,
                              end.data()),
            DBIERR_INVALIDBLOBOFFSET);
  Check("refused");
  Write(kPairA, uint32_t(Expected[kPairA].size()), end);
  Check("grown");
  Post();
  // Both in one post; one shrunk, the other rewritten longer.
  Truncate(kPairA, 5);
  Write(kPairB, 0, Pattern(150000));
  Check("shrunk and grown");
  Post();
  Check("both posted");
  // Copied in more than one piece, the write across a piece's end.
  Write(kPairB, 65530, "across the pieces");
  Check("written across");
  Post();
  Truncate(kPairB, 4000);
  Write(kPairB, 4000, "tail");
  Check("shrunk, then written at the end");
  Post();
  Check("posted again");

  // Abandoned with the cursor.
  Write(kPairA, 0, "cancelled");
  nxFreeServerObject(Cursor);
  Open();
  Expected = Stored;
  Check("abandoned");

  // Written and posted in a transaction that is rolled back: nothing left.
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  const auto before = Stored;
  Write(kPairB, 1, "rolled back");
  Post();
  ASSERT_EQ(Database->TransactionRollback(), 0);
  Expected = Stored = before;
  Check("rolled back");

  // Written before the transaction, posted in it, rolled back: pending again.
  Write(kPairA, 1, "pending");
  Write(kPairB, 3000, "also");
  ASSERT_EQ(Database->TransactionStart(false, false), 0);
  const auto pending = Expected;
  Post();
  Check("posted in the transaction");
  ASSERT_EQ(Database->TransactionRollback(), 0);
  Expected = pending;
  Stored = before;
  Check("the post rolled back");
  Post();
  Check("posted after the rollback");
  Write(kPairB, 0, "again");
  Post();
  Check("and once more");
}

// ------------------------------------------------------------ CHECK

// The SQL engine's CHECK statement as it reads BLOBs: through the server
// cursor's own operations (or the public ones), passing the old-version
// flag for the OLD side. It passes when NEW and OLD differ and keeps what
// it read.
bool gPublicBlobReads = false;
std::vector<std::pair<std::string, std::string>> gCheckedMemos;

class TMemoCheck : public TnxBaseSqlCheckStatement {
public:
  using TnxBaseSqlCheckStatement::TnxBaseSqlCheckStatement;
  bool SupportsBlobFields() override { return HasCursor(); }
  void GetBlobValue(const TnxFieldDescriptor& field, bool old, Variant& value,
                    uint64_t blobNr) override {
    TnxObject* object = Cursor()->GetCursor();
    auto* server = gPublicBlobReads ? nullptr : dynamic_cast<TnxServerBaseCursor*>(object);
    auto* cursor = dynamic_cast<TnxAbstractCursor*>(object);
    ASSERT_NE(cursor, nullptr);
    const int32_t fieldNo = field.FieldNumber();
    uint32_t length = 0;
    TnxResult code = server ? server->DoBlobGetLength(fieldNo, blobNr, length, old)
                            : cursor->BlobGetLength(fieldNo, blobNr, length, old);
    TnxMemoryStream stream;
    if (code == 0 && length > 0) {
      code = server ? server->DoBlobRead(fieldNo, blobNr, 0, length, stream, old)
                    : cursor->BlobRead(fieldNo, blobNr, 0, length, stream, old);
    }
    if (code != 0) throw EnxBaseSqlCheckStatementException::CreateByCode(code);
    value = length == 0 ? Variant::Null()
                        : Variant(std::string(reinterpret_cast<const char*>(stream.Memory()),
                                              size_t(stream.Size())));
  }
  bool Evaluate() override {
    const auto text = [this](const char* name) {
      TnxFieldType type;
      int32_t decimals = 0, units = 0;
      TnxLocaleDescriptor* locale = nullptr;
      Variant value;
      GetFieldValue(ResolveFieldName(name, type, decimals, units, locale), value);
      return value.IsNull() || value.IsEmpty() ? std::string("-") : value.AsString();
    };
    gCheckedMemos.emplace_back(text("OLD"), text("NEW"));
    return gCheckedMemos.back().first != gCheckedMemos.back().second;
  }
};

class CachingBlobCheck : public CachingBlobs {
protected:
  void SetUp() override {
    ASSERT_TRUE(nxInstallSqlCheckStatementClass(nxSqlCheckStatementClassOf<TMemoCheck>()));
    Database = World.Database();
    ASSERT_NE(Database, nullptr);
    auto d = DocsDictionary(true);
    ASSERT_EQ(Database->TableCreate(false, "Docs", "", *d, 0, false), 0);
    Cursor = OpenDocs(Database);
    ASSERT_NE(Cursor, nullptr);
  }
  void TearDown() override {
    nxFreeServerObject(Cursor);
    nxUninstallSqlCheckStatementClass(nxSqlCheckStatementClassOf<TMemoCheck>());
    gCheckedMemos.clear();
    gPublicBlobReads = false;
  }
};

// While the changed memo waits in the cache, the check of the post reads
// the table's BLOB as OLD and the pending one as NEW, also when an earlier
// post of the same transaction changed the table's BLOB.
TEST_F(CachingBlobCheck, ACheckReadsTheStoredBlobAsOldAndThePendingOneAsNew) {
  using TPair = std::pair<std::string, std::string>;
  struct TCase {
    const char* Name;
    bool InTransaction;  // an earlier post in the same transaction wrote "mid text"
    std::string Written;
    TnxResult PostCode;
    TPair Seen;
    std::string After;
  };
  const TCase cases[] = {
      {"changed", false, "NEW text", 0, {"old text", "NEW text"}, "NEW text"},
      {"rewritten the same", false, "old text", DBIERR_EXPRVALERR, {"old text", "old text"},
       "old text"},
      {"changed after a post of the transaction", true, "NEW text", 0,
       {"mid text", "NEW text"}, "NEW text"},
      {"set back after a post of the transaction", true, "mid text", DBIERR_EXPRVALERR,
       {"mid text", "mid text"}, "mid text"},
  };
  for (const bool publicReads : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (publicReads ? ", public reads" : ", own reads"));
      gPublicBlobReads = publicReads;
      const TnxBlobNr nr = Existing("old text");
      ASSERT_TRUE(FirstRow(Cursor));
      if (c.InTransaction) {
        ASSERT_EQ(Database->TransactionStart(false, false), 0);
        ASSERT_EQ(Cursor->BlobWrite(kMemo, nr, 0, 3, "mid"), 0);
        auto mid = Row(Cursor, 1, 2, nr);
        ASSERT_EQ(Cursor->RecordModify(mid.data(), false), 0);
      }
      gCheckedMemos.clear();
      ASSERT_EQ(Cursor->BlobWrite(kMemo, nr, 0, uint32_t(c.Written.size()), c.Written.data()),
                0);
      auto changed = Row(Cursor, 1, 3, nr);
      EXPECT_EQ(Cursor->RecordModify(changed.data(), true), c.PostCode);
      EXPECT_EQ(gCheckedMemos, std::vector<TPair>{c.Seen});
      if (c.InTransaction) {
        ASSERT_EQ(Database->TransactionCommit(), 0);
      }
      // A refused post leaves the change pending: the table keeps its BLOB.
      EXPECT_EQ(ReadBlob(Cursor, nr, true), (TRead{0, c.After}));
      nxFreeServerObject(Cursor);
      Cursor = OpenDocs(Database);
      ASSERT_TRUE(FirstRow(Cursor));
      ASSERT_EQ(Cursor->RecordDelete(nullptr), 0);
    }
  }
}

// An insert has no OLD side: its check reads the new BLOB only.
TEST_F(CachingBlobCheck, AnInsertIsCheckedWithoutAnOldBlob) {
  const TnxBlobNr nr = NewBlob(Cursor, "first");
  auto r = Row(Cursor, 1, 1, nr);
  ASSERT_EQ(Cursor->RecordInsert(nxltNoLock, r.data()), 0);
  using TPair = std::pair<std::string, std::string>;
  EXPECT_EQ(gCheckedMemos, (std::vector<TPair>{{"-", "first"}}));
}

// ------------------------------------------------------------ crashes

// Docs with one record whose memo says "old", committed; then, through a
// caching cursor, the memo rewritten to "new" and the record posted with
// Qty 2 in a fail-safe transaction. With Fault the commit meets it; the
// process dies after. The commit's answer.
TnxResult PostRewrittenMemo(TnxFaultFileSystem& fs, const std::string& folder,
                            const TnxFsFault* fault) {
  TCrashRun run(fs, folder);
  EXPECT_NE(run.Database, nullptr);
  auto d = DocsDictionary();
  EXPECT_EQ(run.Database->TableCreate(false, "Docs", "", *d, 0, false), 0);
  TnxAbstractCursor* cursor = OpenDocs(run.Database);
  if (!cursor) return -1;
  const TnxBlobNr nr = NewBlob(cursor, "old");
  auto r = Row(cursor, 1, 1, nr);
  EXPECT_EQ(run.Database->TransactionStart(true, false), 0);
  EXPECT_EQ(cursor->RecordInsert(nxltNoLock, r.data()), 0);
  EXPECT_EQ(run.Database->TransactionCommit(), 0);

  EXPECT_TRUE(FirstRow(cursor));
  EXPECT_EQ(cursor->BlobWrite(kMemo, nr, 0, 3, "new"), 0);
  EXPECT_EQ(run.Database->TransactionStart(true, false), 0);
  auto changed = Row(cursor, 1, 2, nr);
  EXPECT_EQ(cursor->RecordModify(changed.data(), true), 0);
  if (fault) fs.AddFault(*fault);
  const TnxResult result = run.Database->TransactionCommit();
  if (result != 0) run.Database->TransactionRollback();
  fs.DieAtMutation(1);  // nothing after reaches the disk
  return result;
}

TEST(CachingBlobCrash, RecordAndBlobSurviveOrFailTogether) {
  nxtest::TTempFolder temp;
  for (const bool failCommit : {false, true}) {
    SCOPED_TRACE(failCommit ? "failed commit" : "commit");
    TnxPowerLossFileSystem disk;
    MakeFolders(disk, temp.Path);
    TnxFaultFileSystem fs(disk);
    TnxFsFault fault;
    fault.Call = TnxFsCall::Write;
    fault.PathPart = "Docs";
    EXPECT_EQ(PostRewrittenMemo(fs, temp.Path, failCommit ? &fault : nullptr) == 0, !failCommit);
    disk.Crash();
    fs.ClearFaults();
    fs.DieAtMutation(0);
    TCrashRun next(fs, temp.Path);
    ASSERT_NE(next.Database, nullptr);
    TnxAbstractCursor* cursor = OpenDocs(next.Database);
    ASSERT_NE(cursor, nullptr);
    auto row = FirstRow(cursor);
    ASSERT_TRUE(row);
    EXPECT_EQ(QtyOf(cursor, *row), failCommit ? 1 : 2);
    EXPECT_EQ(ReadBlob(cursor, MemoOf(cursor, *row)), (TRead{0, failCommit ? "old" : "new"}));
  }
}

}  // namespace
}  // namespace nx::test
