/*
 * Tests the BLOB handler that hands calls straight to a table's BLOB engine, and the null handler
 * that refuses BLOB work. The fixture builds a started engine, a table with two BLOB fields and
 * one open transaction, and the tests drive the handler directly, without a cursor. Links are
 * resolved by a fake link handler with fixed answers. The tests also pin down how failures
 * surface: some calls raise, others return a code, and a failed record delete also leaves a commit
 * error on the transaction.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../platform/TempFolder.h"
#include "ServerTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxllTypes.h"
#include "nxsrBlobHandlerPassthrough.h"
#include "nxsrServerEngine.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The initialiser runs before the tests start, which is when the environment has to be registered;
// the pointer itself is not used afterwards.
const auto* const kBlobHandlerPassthroughEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Serves BLOB 5 of table "Other" as "linked".
class TFakeLinkHandler : public TnxBaseBlobLinkHandler {
public:
  TFakeLinkHandler() : TnxBaseBlobLinkHandler(nullptr) {}
  TnxResult ReadLinkedBlob(const std::string& tableName, uint64_t offset, TStream& stream,
                           uint64_t count, TnxBlobNr linked) override {
    // Any other table or number is refused, so a correct answer shows that the handler passed on
    // both parts of the link.
    if (tableName != "Other" || linked != 5) return DBIERR_OBJNOTFOUND;
    const std::string text = "linked";
    // The inner minimum keeps the unsigned subtraction from wrapping when the offset lies past the
    // text. Offset 4 with count 100 gives min(100, 6 - 4) = 2 bytes, "ed"; offset 6 gives none.
    const uint64_t n = std::min<uint64_t>(count, text.size() - std::min<uint64_t>(offset, 6));
    stream.WriteBuffer(text.data() + offset, int64_t(n));
    return 0;
  }
  TnxResult GetLinkedBlobLength(const std::string& tableName, uint64_t& length,
                                TnxBlobNr linked) override {
    // Lets a test see what the handler does with an exception thrown while it follows a link.
    if (tableName == "Raises") throw EnxBaseException::CreateByCode(DBIERR_READERR);
    if (tableName != "Other" || linked != 5) return DBIERR_OBJNOTFOUND;
    length = 6;
    return 0;
  }
};

// A table "Docs" (Id, B BLOB, W wide memo) and a pass-through handler on
// its BLOB engine, working in one transaction.
class PassthroughHandler : public ::testing::Test {
protected:
  // The order matters: the table needs a started engine and an acquired folder, and the handler is
  // built on the table's field descriptor and BLOB engine, so the table has to exist first.
  void SetUp() override {
    nxStartOperationTimeout(0);
    Engine = nxCreateComponent<TnxServerEngine>();
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    Engine->ChangeState(nxssStarted);
    Pin = Engine->AcquireFolder(Temp.Path + "/");
    auto d = TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
    d->FieldsDescriptor().AddField("B", "", nxtBlob, 0, 0, false);
    d->FieldsDescriptor().AddField("W", "", nxtBlobWideMemo, 0, 0, false);
    d->CreateBlobDescriptor();
    const std::string name = "Docs";
    ASSERT_EQ(Pin->CreateRootTable(&name, {}, *d, nxtkFile, Table), 0);
    Links = nxCreateServerObject<TFakeLinkHandler>();
    Handler = nxCreateServerObject<TnxPassthroughBlobHandler>(
        nullptr, *Table->FieldsDescriptor(), Links, *Table->BlobEngine());
    Transaction = std::make_unique<TnxServerTransaction>(*Engine->BufferManager(), false, nullptr);
  }
  // Undoes SetUp backwards: the transaction ends before the objects that worked in it go, the
  // handler is freed before the link handler it was given, and the folder is released before the
  // engine stops. The transaction may be null, because a failed assertion in SetUp leaves before
  // creating it.
  void TearDown() override {
    if (Transaction) Transaction->Rollback();
    Transaction.reset();
    nxFreeServerObject(Handler);
    nxFreeServerObject(Links);
    Pin.Reset();
    Engine->ChangeState(nxssInactive);
  }

  // The default count of 100 is larger than the texts used here, so a plain call also checks that
  // a read past the end succeeds and returns just the bytes there are.
  std::string Read(TnxBlobNr nr, uint64_t offset = 0, uint64_t count = 100) {
    TnxMemoryStream stream;
    EXPECT_EQ(Handler->ReadBlob(Tr(), 1, offset, count, stream, nr, false), 0);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  }
  uint64_t Length(TnxBlobNr nr) {
    // Starts at a value no test expects, so a call that reports success without setting the length
    // is noticed.
    uint64_t length = 99;
    EXPECT_EQ(Handler->GetBlobLength(Tr(), 1, length, nr, false), 0);
    return length;
  }
  TnxBaseTransaction* Tr() { return Transaction.get(); }

  // Declared first and therefore destroyed last, so the folder outlives the engine that keeps its
  // files there.
  nxtest::TTempFolder Temp;
  TnxComponentPtr<TnxServerEngine> Engine;
  TnxFolderPin Pin;
  // Filled in by CreateRootTable; unlike Links and Handler it is not freed in TearDown.
  TnxServerRootTable* Table = nullptr;
  TFakeLinkHandler* Links = nullptr;
  TnxPassthroughBlobHandler* Handler = nullptr;
  std::unique_ptr<TnxServerTransaction> Transaction;
};

TEST_F(PassthroughHandler, CreateWriteReadTruncateFreeDelete) {
  // Field numbers count from zero: Id is 0, so the BLOB fields B and W are 1 and 2.
  EXPECT_EQ(Handler->BlobFields(), (std::vector<int32_t>{1, 2}));
  TnxBlobNr nr = 0;
  ASSERT_EQ(Handler->CreateBlob(Tr(), 1, nr), 0);
  EXPECT_NE(nr, 0u);
  EXPECT_EQ(Length(nr), 0u);
  ASSERT_EQ(Handler->WriteBlob(Tr(), 1, 0, 5, "hello", nr), 0);
  // Writing at offset 5, just behind the five bytes of "hello", extends the BLOB to eight bytes.
  ASSERT_EQ(Handler->WriteBlob(Tr(), 1, 5, 3, "!!!", nr), 0);
  EXPECT_EQ(Read(nr), "hello!!!");
  EXPECT_EQ(Read(nr, 1, 3), "ell");
  ASSERT_EQ(Handler->TruncateBlob(Tr(), 1, 2, nr), 0);
  EXPECT_EQ(Read(nr), "he");
  // Starts as true so that the false expected below must come from the handler: two bytes are
  // left, so the BLOB is not empty and stays.
  bool freed = true;
  ASSERT_EQ(Handler->FreeBlobIfEmpty(Tr(), 1, freed, nr), 0);
  EXPECT_FALSE(freed);
  ASSERT_EQ(Handler->TruncateBlob(Tr(), 1, 0, nr), 0);
  ASSERT_EQ(Handler->FreeBlobIfEmpty(Tr(), 1, freed, nr), 0);
  EXPECT_TRUE(freed);

  // DeleteBlob, unlike FreeBlobIfEmpty, removes a BLOB that still has content, here two bytes in
  // the other BLOB field.
  TnxBlobNr other = 0;
  ASSERT_EQ(Handler->CreateBlob(Tr(), 2, other), 0);
  ASSERT_EQ(Handler->WriteBlob(Tr(), 2, 0, 2, "ab", other), 0);
  ASSERT_EQ(Handler->DeleteBlob(Tr(), 2, other), 0);
  // Failures of the engine raise out of the handler; the cursor converts
  // them.
  uint64_t length = 0;
  EXPECT_THROW(Handler->GetBlobLength(Tr(), 2, length, other, false), EnxBaseException);
}

TEST_F(PassthroughHandler, StoredReadsAndCachedStateAreNotSupported) {
  TnxBlobNr nr = 0;
  ASSERT_EQ(Handler->CreateBlob(Tr(), 1, nr), 0);
  uint64_t length = 0;
  TnxMemoryStream stream;
  bool cached = true;
  // The last argument asks for the stored state instead of the current one. The refusal comes back
  // as a code, not as an exception.
  EXPECT_EQ(Handler->GetBlobLength(Tr(), 1, length, nr, true), DBIERR_NOTSUPPORTED);
  EXPECT_EQ(Handler->ReadBlob(Tr(), 1, 0, 1, stream, nr, true), DBIERR_NOTSUPPORTED);
  EXPECT_EQ(Handler->GetCachedBlobState(Tr(), 1, cached, nr), DBIERR_NOTSUPPORTED);
  EXPECT_FALSE(Handler->HasCachedChanges());
  std::vector<uint8_t> record(size_t(Table->RecordLength()));
  // The record hooks have nothing to prepare or finish in this handler, so they report success
  // even for a buffer that was only zero-filled.
  EXPECT_EQ(Handler->PrepareInsertedRecordBlobs(Tr(), record.data()), 0);
  EXPECT_EQ(Handler->PrepareModifiedRecordBlobs(Tr(), record.data()), 0);
  EXPECT_EQ(Handler->FinishModifiedRecordBlobs(Tr(), record.data(), record.data()), 0);
}

TEST_F(PassthroughHandler, LinksResolveThroughTheLinkHandler) {
  TnxBlobNr nr = 0;
  ASSERT_EQ(Handler->CreateBlobLink(Tr(), 1, nr, 5, "Other"), 0);
  EXPECT_EQ(Length(nr), 6u);
  EXPECT_EQ(Read(nr), "linked");
  std::string table = "stale";
  TnxBlobNr linked = 0;
  ASSERT_EQ(Handler->GetBlobLinkInfo(Tr(), 1, table, linked, nr), 0);
  EXPECT_EQ(table, "Other");
  EXPECT_EQ(linked, 5u);

  TnxBlobNr plain = 0;
  ASSERT_EQ(Handler->CreateBlob(Tr(), 1, plain), 0);
  // Set again because the call above left "Other" here; a plain BLOB must clear the name, which is
  // how a caller tells it from a link.
  table = "stale";
  ASSERT_EQ(Handler->GetBlobLinkInfo(Tr(), 1, table, linked, plain), 0);
  EXPECT_EQ(table, "");

  // An exception inside the resolver becomes its code.
  TnxBlobNr raising = 0;
  // Creating the link succeeds although its target raises, since the target is looked up only when
  // the length is asked for.
  ASSERT_EQ(Handler->CreateBlobLink(Tr(), 1, raising, 5, "Raises"), 0);
  uint64_t length = 0;
  EXPECT_EQ(Handler->GetBlobLength(Tr(), 1, length, raising, false), DBIERR_READERR);

  // Without a link handler a link cannot be followed.
  auto* bare = nxCreateServerObject<TnxPassthroughBlobHandler>(
      nullptr, *Table->FieldsDescriptor(), nullptr, *Table->BlobEngine());
  // Both handlers share one BLOB engine, so this one finds the link made above and fails only at
  // following it.
  EXPECT_EQ(bare->GetBlobLength(Tr(), 1, length, nr, false), DBIERR_NOTSUPPORTED);
  nxFreeServerObject(bare);
}

TEST_F(PassthroughHandler, DeletingARecordDeletesItsBlobsAndAFailureMarksCorrupt) {
  TnxFieldsDescriptor& fields = *Table->FieldsDescriptor();
  TnxBlobNr b = 0, w = 0;
  ASSERT_EQ(Handler->CreateBlob(Tr(), 1, b), 0);
  ASSERT_EQ(Handler->WriteBlob(Tr(), 1, 0, 1, "x", b), 0);
  ASSERT_EQ(Handler->CreateBlob(Tr(), 2, w), 0);
  std::vector<uint8_t> record(size_t(Table->RecordLength()));
  fields.InitRecord(record.data());
  // Only B gets a number. W stays null although BLOB w exists, so the delete must take b and leave
  // w alone.
  fields.WriteFieldData(1, record.data(), &b);
  ASSERT_EQ(Handler->DeleteRecordBlobs(Tr(), record.data()), 0);
  uint64_t length = 0;
  EXPECT_THROW(Handler->GetBlobLength(Tr(), 1, length, b, false), EnxBaseException);
  EXPECT_EQ(Length(w), 0u);  // a null field keeps nothing alive or dead

  // A zero number is no BLOB.
  const TnxBlobNr zero = 0;
  fields.WriteFieldData(1, record.data(), &zero);
  EXPECT_EQ(Handler->DeleteRecordBlobs(Tr(), record.data()), 0);
  // Checked before the next step, which sets the commit error on this same transaction.
  EXPECT_EQ(Tr()->GetCommitError(), 0);

  // The deleted BLOB again: the failure comes back as a code.
  fields.WriteFieldData(1, record.data(), &b);
  // The length query above raises for the same missing BLOB, while the record delete returns a
  // code and marks the transaction, so that a half-done delete cannot be committed unnoticed.
  EXPECT_NE(Handler->DeleteRecordBlobs(Tr(), record.data()), 0);
  EXPECT_EQ(Tr()->GetCommitError(), nxeTransactionCorrupt);
}

// Runs without the fixture: the null handler needs no engine, table or transaction, so null is
// passed for the transaction throughout.
TEST(NullHandler, AnswersNotSupportedAndDoesNothingForRecords) {
  auto* handler = nxCreateServerObject<TnxNullBlobHandler>(nullptr);
  TnxBlobNr nr = 0;
  uint64_t length = 0;
  bool flag = false;
  TnxMemoryStream stream;
  const TnxResult codes[] = {
      handler->CreateBlob(nullptr, 0, nr),
      handler->CreateFileBlob(nullptr, 0, nr, "f"),
      handler->CreateBlobLink(nullptr, 0, nr, 1, "T"),
      handler->DeleteBlob(nullptr, 0, 1),
      handler->FreeBlobIfEmpty(nullptr, 0, flag, 1),
      handler->TruncateBlob(nullptr, 0, 0, 1),
      handler->WriteBlob(nullptr, 0, 0, 1, "x", 1),
      handler->GetBlobLength(nullptr, 0, length, 1, false),
      handler->ReadBlob(nullptr, 0, 0, 1, stream, 1, false),
      handler->GetCachedBlobState(nullptr, 0, flag, 1),
  };
  for (const TnxResult code : codes) EXPECT_EQ(code, DBIERR_NOTSUPPORTED);
  std::string table = "stale";
  // The exception among the BLOB calls: it succeeds and clears the name, the same answer the
  // pass-through handler gives for a BLOB that is no link.
  EXPECT_EQ(handler->GetBlobLinkInfo(nullptr, 0, table, nr, 1), 0);
  EXPECT_EQ(table, "");
  uint8_t record[8] = {};
  EXPECT_EQ(handler->DeleteRecordBlobs(nullptr, record), 0);
  EXPECT_EQ(handler->PrepareInsertedRecordBlobs(nullptr, record), 0);
  EXPECT_EQ(handler->PrepareModifiedRecordBlobs(nullptr, record), 0);
  EXPECT_EQ(handler->FinishModifiedRecordBlobs(nullptr, record, record), 0);
  EXPECT_FALSE(handler->HasCachedChanges());
  nxFreeServerObject(handler);
}

}  // namespace
}  // namespace nx::test
