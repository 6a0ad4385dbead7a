/*
 * Tests the cursor wrapper that edits records through an insert or edit state and a record buffer.
 * The fixture creates a table "Log" in a server world, and each test opens a cursor on it and
 * hands that to a wrapper. Changes follow one path: Insert or Edit, set fields, then Post or
 * Cancel, which brings the wrapper back to idle. The tests check that steps out of this order
 * raise, that locks are given back, and that BLOB text is replaced cleanly, also when a write
 * fails.
 */
#include "nxsrCursorWrapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerSessionSupport.h"
#include "nxllStreams.h"
#include "nxllTypes.h"
#include "nxsdDataDictionaryExceptions.h"
#include "nxsrServerEngineTableCursor.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kCursorWrapperEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Log: Id, Text (30 characters), Memo BLOB.
std::unique_ptr<TnxServerDataDict> LogDictionary() {
  // The order of the fields fixes their numbers: Id 0, Text 1, Memo 2. The tests use these numbers
  // directly.
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtInt32, 0, 0, false);
  f.AddField("Text", "", nxtNullString, 30, 0, false);
  f.AddField("Memo", "", nxtBlob, 0, 0, false);
  d->CreateBlobDescriptor();
  d->CheckValid(true);
  return d;
}

// A table cursor whose BLOB writes fail on demand; it remembers the BLOBs
// it created.
class TFailingBlobCursor : public TnxServerTableCursor {
public:
  using TnxServerTableCursor::TnxServerTableCursor;
  TnxResult DoBlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) override {
    const TnxResult code = TnxServerTableCursor::DoBlobCreate(fieldNo, blobNr);
    // Only BLOBs that really came into being are noted, so a test can ask for them by number after
    // the wrapper has given up on them.
    if (code == 0) Created.push_back(blobNr);
    return code;
  }
  TnxResult DoBlobWrite(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position, uint32_t length,
                        const void* data) override {
    // Fails before the base class writes anything, but after DoBlobCreate has made the BLOB, so
    // the caller is left with an empty BLOB to clean up.
    if (FailWrites) return DBIERR_OUTOFRANGE;
    return TnxServerTableCursor::DoBlobWrite(fieldNo, blobNr, position, length, data);
  }
  bool FailWrites = false;
  std::vector<TnxBlobNr> Created;
};

class CursorWrapper : public ::testing::Test {
protected:
  void SetUp() override {
    Database = World.Database();
    ASSERT_NE(Database, nullptr);
    ASSERT_EQ(Database->TableCreate(false, "Log", "", *LogDictionary(), 0, false), 0);
  }

  // Opens a new shared cursor at each call and returns null if that fails. The tests do not free a
  // cursor they give to a wrapper; one kept outside a wrapper has to be freed by the test.
  TnxServerTableCursor* Open() {
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(Database->TableOpen(cursor, "Log", "", nxomReadWrite, nxsmShared, 0, false), 0);
    return dynamic_cast<TnxServerTableCursor*>(cursor);
  }

  void Add(TnxsdCursorWrapper& w, int32_t id, const std::string& text) {
    w.Insert();
    w.SetFieldAsVariant("Id", Variant(id));
    w.SetFieldAsVariant("Text", Variant(text));
    w.Post();
  }

  // The Memo text of the wrapper's current record; nothing when null.
  std::optional<std::string> Memo(TnxsdCursorWrapper& w) {
    TnxFieldsDescriptor& f = w.GetCursor()->GetDataDictionary()->FieldsDescriptor();
    if (f.IsFieldNull(2, w.Buffer())) return std::nullopt;
    // The number sits at whatever offset the record layout gives it, so it is loaded without
    // assuming alignment.
    const auto nr = nxLoadUnaligned<TnxBlobNr>(f.GetFieldDataAddress(2, w.Buffer()));
    uint32_t length = 0;
    EXPECT_EQ(w.GetCursor()->BlobGetLength(2, nr, length, false), 0);
    // Sized before the stream is set on it, because the stream writes straight into this memory.
    std::string text(length, '\0');
    TnxStaticMemoryStream stream(text.data(), length);
    EXPECT_EQ(w.GetCursor()->BlobRead(2, nr, 0, length, stream, false), 0);
    return text;
  }

  static std::string MessageOf(const std::function<void()>& step) {
    try {
      step();
    } catch (const EnxBaseException& e) {
      return e.RawMessage();
    }
    // Differs from the messages the cases expect, so a step that wrongly succeeds shows up as a
    // failed comparison.
    return "(no exception)";
  }

  // Provides the database that Database points to; the fixture does not free that pointer.
  TServerWorld World;
  TnxServerDatabase* Database = nullptr;
};

TEST_F(CursorWrapper, StateRulesRaiseTheirTexts) {
  TnxsdCursorWrapper w(Open());
  EXPECT_TRUE(w.AtEnd());  // an empty table
  struct TCase {
    const char* Name;
    std::function<void(TnxsdCursorWrapper&)> Prepare;
    std::function<void(TnxsdCursorWrapper&)> Step;
    const char* Message;
  };
  const TCase cases[] = {
      {"insert twice", [](auto& x) { x.Insert(); }, [](auto& x) { x.Insert(); },
       "Already in Insert or Edit mode"},
      {"edit while inserting", [](auto& x) { x.Insert(); }, [](auto& x) { x.Edit(); },
       "Already in Insert or Edit mode"},
      {"post while idle", [](auto&) {}, [](auto& x) { x.Post(); }, "Not in Insert or Edit mode"},
      {"cancel while idle", [](auto&) {}, [](auto& x) { x.Cancel(); },
       "Not in Insert or Edit mode"},
      {"set a field while idle", [](auto&) {},
       [](auto& x) { x.SetFieldAsVariant("Id", Variant(int32_t(1))); },
       "Not in Insert or Edit mode"},
      {"set a BLOB while idle", [](auto&) {}, [](auto& x) { x.SetBlobFieldAsString("Memo", "m"); },
       "Not in Insert or Edit mode"},
  };
  for (const TCase& c : cases) {
    c.Prepare(w);
    EXPECT_EQ(MessageOf([&] { c.Step(w); }), c.Message) << c.Name;
    // One wrapper serves all the cases, so each must leave it idle. The cases that never left idle
    // skip this, since Cancel would itself raise there.
    if (w.State() != TnxsdCursorWrapper::wsIdle) w.Cancel();
  }
  // An unknown field name raises too.
  w.Insert();
  EXPECT_THROW(w.SetFieldAsVariant("Nope", Variant(int32_t(1))), EnxBaseException);
  w.Cancel();
}

TEST_F(CursorWrapper, InsertEditCancelAndFirst) {
  TnxsdCursorWrapper w(Open());
  Add(w, 1, "one");
  Add(w, 2, "two");
  ASSERT_EQ(w.First(), 0);
  EXPECT_FALSE(w.AtEnd());
  TnxFieldsDescriptor& f = w.GetCursor()->GetDataDictionary()->FieldsDescriptor();
  Variant v;
  f.GetFieldValue(w.Buffer(), 0, v);
  EXPECT_EQ(v.AsInteger(), 1);

  // Edit locks the record; Cancel gives the lock back and the record as
  // stored.
  w.Edit();
  bool locked = false;
  ASSERT_EQ(w.GetCursor()->RecordIsLocked(nxltWriteLock, locked), 0);
  EXPECT_TRUE(locked);
  w.SetFieldAsVariant("Text", Variant(std::string("changed")));
  EXPECT_EQ(w.Cancel(), 0);
  ASSERT_EQ(w.GetCursor()->RecordIsLocked(nxltWriteLock, locked), 0);
  EXPECT_FALSE(locked);
  // Reads the buffer without moving the cursor, so it is Cancel itself that must have replaced
  // "changed" with the stored text.
  f.GetFieldValue(w.Buffer(), 1, v);
  EXPECT_EQ(v.AsString(), "one");

  // Edit and Post change the record and leave it unlocked.
  w.Edit();
  w.SetFieldAsVariant("Text", Variant(std::string("uno")));
  w.Post();
  ASSERT_EQ(w.GetCursor()->RecordIsLocked(nxltWriteLock, locked), 0);
  EXPECT_FALSE(locked);
  // Goes back to the record before looking, so the check does not rest on what Post left in the
  // buffer.
  ASSERT_EQ(w.First(), 0);
  f.GetFieldValue(w.Buffer(), 1, v);
  EXPECT_EQ(v.AsString(), "uno");
}

TEST_F(CursorWrapper, BlobTextReplacesWhatWasStored) {
  struct TCase {
    const char* First;
    const char* Second;
    // No value means that the field must be null, which is not the same as a BLOB of length zero.
    std::optional<std::string> Stored;
  };
  // The first case catches a missing truncation: "short" written over the 24 old characters would
  // otherwise read "shorther long first text". The last two cross between text and empty text,
  // where the field has to become null or receive a BLOB.
  const TCase cases[] = {
      {"a rather long first text", "short", "short"},
      {"ab", "abcdef", "abcdef"},
      {"same", "SAME", "SAME"},
      {"gone", "", std::nullopt},
      {"", "new", "new"},
  };
  TnxsdCursorWrapper w(Open());
  int32_t id = 0;
  for (const TCase& c : cases) {
    ++id;
    w.Insert();
    w.SetFieldAsVariant("Id", Variant(id));
    w.SetBlobFieldAsString("Memo", c.First);
    w.Post();
    w.Edit();
    w.SetBlobFieldAsString("Memo", c.Second);
    w.Post();
    EXPECT_EQ(Memo(w), c.Stored) << c.First << " -> " << c.Second;
  }
}

TEST_F(CursorWrapper, FailedBlobWriteRaisesAndLeavesNoBlob) {
  // Opened only to supply the table on which the failing cursor is built; it never goes into a
  // wrapper and is freed at the end.
  TnxServerTableCursor* plain = Open();
  ASSERT_NE(plain, nullptr);
  auto* failing = nxCreateServerObject<TFailingBlobCursor>(Database, plain->Table(), false,
                                                           nxsmShared, nxomReadWrite, 0);
  TnxsdCursorWrapper w(failing);
  failing->FailWrites = true;
  w.Insert();
  w.SetFieldAsVariant("Id", Variant(int32_t(1)));
  // Caught by hand rather than with EXPECT_THROW, because the exception must also carry the code
  // of the failed write.
  try {
    w.SetBlobFieldAsString("Memo", "never stored");
    FAIL() << "no exception";
  } catch (const EnxBaseDictionaryException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_OUTOFRANGE);
  }
  // Proves that the failure struck after a BLOB was created. Asking for its length must then fail,
  // which shows that the wrapper removed it again.
  ASSERT_EQ(failing->Created.size(), 1u);
  uint32_t length = 0;
  EXPECT_NE(failing->BlobGetLength(2, failing->Created[0], length, false), 0);
  // The field still holds no BLOB: the record posts with a null Memo.
  failing->FailWrites = false;
  w.Post();
  EXPECT_EQ(Memo(w), std::nullopt);
  nxFreeServerObject(plain);
}

}  // namespace
}  // namespace nx::test
