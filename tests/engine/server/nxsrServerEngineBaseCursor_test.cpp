// The server cursor base through a table cursor on a real table: insert
// options, filters and their time-out, read-only answers, lock-failure
// texts and the session's user in current-user defaults.
#include <gtest/gtest.h>

#include "CursorTestSupport.h"
#include "nxllException.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdFilterEngineSQL.h"
#include "nxsrThreadContext.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kServerEngineBaseCursorEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// Returns only the text of the calling thread's last error, so it has to be called right after the
// failing call.
std::string ThreadMessage() {
  TnxErrorCode code = 0;
  std::string message;
  EnxBaseException::GetThreadError(code, message);
  return message;
}

// The table's fields, for callback filters (which get no context).
TnxFieldsDescriptor* gFields = nullptr;
// Reads field 1, the name, through gFields, which is valid only between SetUp and TearDown of the
// fixture.
std::string NameOf(const void* record) {
  Variant v;
  gFields->GetFieldValue(record, 1, v);
  return v.AsString();
}
bool NotAnn(int32_t, const void* record) { return NameOf(record) != "Ann"; }
bool NotCid(int32_t, const void* record) { return NameOf(record) != "Cid"; }

class BaseCursor : public ::testing::Test {
protected:
  // Leaves three records behind, with the keys 1 to 3, on which the expected walks and counts of
  // the tests rest.
  void SetUp() override {
    Cursor = World.Open();
    ASSERT_NE(Cursor, nullptr);
    World.Insert(Cursor->RootTable(), {{1, "Ann", 100}, {2, "Bob", 200}, {3, "Cid", 300}});
    gFields = &Cursor->GetTableDescriptor()->FieldsDescriptor();
  }
  // The descriptor belongs to the cursor's table, so the pointer must not outlive the test.
  void TearDown() override { gFields = nullptr; }
  TPeopleWorld World;
  TnxServerTableCursor* Cursor = nullptr;
};

// The cases build on each other because they all set the same cursor, so their order matters.
// Starting from nxioAll, "false" takes validation away and "TRUE" under a lower-case name brings
// it back. Then "yes" and "0" each switch an option off, as neither is the word true, and an
// unknown name is accepted without changing anything.
TEST_F(BaseCursor, InsertOptionsFollowTheirOptions) {
  struct TCase {
    const char* Name;
    const char* Value;
    uint8_t Expected;
  };
  const TCase cases[] = {
      {"INSERT_OPTIONS_VALIDATE", "false", nxioSetDefaults | nxioSetAutoInc},
      {"insert_options_validate", "TRUE", nxioAll},
      {"INSERT_OPTIONS_SETDEFAULT", "yes", nxioSetAutoInc | nxioValidate},
      {"INSERT_OPTIONS_SETAUTOINC", "0", nxioValidate},
      {"INSERT_OPTIONS_SETDEFAULT", "True", nxioSetDefaults | nxioValidate},
      {"SOMETHING_ELSE", "False", nxioSetDefaults | nxioValidate},
  };
  EXPECT_EQ(Cursor->InsertOptions, nxioAll);
  for (const TCase& c : cases) {
    EXPECT_EQ(Cursor->SetOption(c.Name, c.Value), 0) << c.Name;
    EXPECT_EQ(Cursor->InsertOptions, c.Expected) << c.Name << "=" << c.Value;
  }
  std::string value;
  EXPECT_EQ(Cursor->GetOption("INSERT_OPTIONS_VALIDATE", value), 0);
  EXPECT_EQ(value, "TRUE");
}



// Filters do nothing until they are activated, and a null handle addresses all of them at once.
// With both active only Bob is left; removing the first lets Ann back in. Once a handle is removed
// it is refused, and so is the null handle when no filter remains.
TEST_F(BaseCursor, FiltersJoinLeaveAndAnswer10050WhenGone) {
  TnxFilterHandle first = nullptr, second = nullptr;
  ASSERT_EQ(Cursor->AddCallbackFilter(0, NotAnn, first), 0);
  EXPECT_EQ(Cursor->FilterCount(), 1);
  ASSERT_EQ(Cursor->AddCallbackFilter(0, NotCid, second), 0);
  EXPECT_EQ(Cursor->FilterCount(), 2);
  ASSERT_EQ(Cursor->ActivateFilter(nullptr), 0);
  // The first walk starts from the freshly opened cursor. It leaves the cursor at the end, hence
  // the SetToBegin before each later one.
  EXPECT_EQ(TPeopleWorld::Walk(*Cursor, true), std::vector<int32_t>{2});

  ASSERT_EQ(Cursor->RemoveFilter(first), 0);
  EXPECT_EQ(Cursor->FilterCount(), 1);
  EXPECT_EQ(Cursor->RemoveFilter(first), DBIERR_INVALIDFILTERHANDLE);
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  EXPECT_EQ(TPeopleWorld::Walk(*Cursor, true), (std::vector<int32_t>{1, 2}));

  ASSERT_EQ(Cursor->DeactivateFilter(second), 0);
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  EXPECT_EQ(TPeopleWorld::Walk(*Cursor, true), (std::vector<int32_t>{1, 2, 3}));

  ASSERT_EQ(Cursor->RemoveFilter(nullptr), 0);
  EXPECT_EQ(Cursor->RecordFilter(), nullptr);
  EXPECT_EQ(Cursor->FilterCount(), 0);
  EXPECT_EQ(Cursor->ActivateFilter(nullptr), DBIERR_INVALIDFILTERHANDLE);
  EXPECT_EQ(Cursor->DeactivateFilter(second), DBIERR_INVALIDFILTERHANDLE);
}

// The SQL engine's filter statement, stood in for: the expression is a
// name, and a record matches when its Name (looked up as the SQL engine
// looks up a column) differs.
class TNameIsNot : public TnxBaseSqlFilterStatement {
public:
  // Looks the column up once, under the upper-case "NAME", and keeps its number for every Execute.
  // The expression is narrowed character by character, which is enough for the plain ASCII names
  // used here.
  TNameIsNot(InxFieldsSource* source, const TnxWideString& expression)
      : TnxBaseSqlFilterStatement(source, expression),
        FName(expression.begin(), expression.end()) {
    TnxFieldType type;
    int32_t units = 0, decimals = 0;
    TnxLocaleDescriptor* locale = nullptr;
    FField = ResolveField("NAME", type, units, decimals, locale);
  }
  bool Execute() override {
    Variant value;
    GetFieldValue(FField, value);
    return value.AsString() != FName;
  }

private:
  std::string FName;
  int32_t FField = -1;
};

// The statement class is installed globally. Before that the same descriptor is refused with
// DBIERR_NOTSUPPORTED, and afterwards AddFilter accepts it.
TEST_F(BaseCursor, AnSqlFilterWaitsForTheSqlEngineAndThenFiltersThroughItsStatement) {
  const TnxSqlFilterDescriptor notBob(u"Bob");
  TnxFilterHandle filter = nullptr;
  EXPECT_EQ(Cursor->AddFilter(notBob, filter), DBIERR_NOTSUPPORTED);
  const TnxSqlFilterStatementClass& cls = nxSqlFilterStatementClassOf<TNameIsNot>();
  ASSERT_TRUE(nxInstallSqlFilterStatementClass(cls));
  // Uninstalls the class on every way out, including a failing ASSERT, which returns from the test
  // early.
  struct TUninstall {
    const TnxSqlFilterStatementClass& Cls;
    ~TUninstall() { nxUninstallSqlFilterStatementClass(Cls); }
  } uninstall{cls};
  ASSERT_EQ(Cursor->AddFilter(notBob, filter), 0);
  ASSERT_EQ(Cursor->ActivateFilter(filter), 0);
  EXPECT_EQ(TPeopleWorld::Walk(*Cursor, true), (std::vector<int32_t>{1, 3}));
  // Walks backwards from the end where the forward walk stopped, so no repositioning is needed.
  EXPECT_EQ(TPeopleWorld::Walk(*Cursor, false), (std::vector<int32_t>{3, 1}));
}

// The clock a filter moves on while it rejects every record.
TManualClock* gClock = nullptr;
// The first argument is the value given to AddCallbackFilter, here the milliseconds each tested
// record costs. A false answer rejects the record, so the search has to go on.
bool RejectAndAdvance(int32_t step, const void*) {
  gClock->Advance(step);
  return false;
}

class FilterTimeOut : public BaseCursor {
protected:
  // The clock is swapped before the base opens its cursor, so everything the cursor does runs on
  // manual time.
  void SetUp() override {
    previous = nxSetEngineClock(&clock);
    gClock = &clock;
    BaseCursor::SetUp();
  }
  void TearDown() override {
    BaseCursor::TearDown();
    gClock = nullptr;
    // Must happen here: clock is a member of the derived fixture and is destroyed before the
    // base's World, which may not be left with a dangling clock.
    nxSetEngineClock(previous);
  }
  TManualClock clock{1000};
  IClock* previous = nullptr;
};

// With 40 ms per record and a filter time-out of 50, the first rejection ends at 40 and the search
// goes on; the second ends at 80 and stops it.
TEST_F(FilterTimeOut, ASearchEndsWith15444AndACountWith15461) {
  TnxFilterHandle filter = nullptr;
  ASSERT_EQ(Cursor->AddCallbackFilter(40, RejectAndAdvance, filter), 0);
  ASSERT_EQ(Cursor->ActivateFilter(filter), 0);
  ASSERT_EQ(Cursor->SetFilterTimeout(50), 0);
  std::vector<uint8_t> record(size_t(Cursor->Table().RecordLength()));
  EXPECT_EQ(Cursor->RecordGetNext(nxltNoLock, record.data()), nxeFilterTimeOut);
  // Two records were looked at: the time ran out after the second.
  EXPECT_EQ(clock.SleptMs(), 80);

  // A count measures against the operation's deadline instead.
  Cursor->SetTimeout(100);
  // Preset to 7 so that the 0 expected below proves the failing count was written. Three
  // rejections take 120 ms, past the 100 allowed.
  uint32_t count = 7;
  EXPECT_EQ(Cursor->GetRecordCountEx(4, count, false), nxeTimeOut);
  EXPECT_EQ(count, 0u);
  Cursor->SetTimeout(0);
  ASSERT_EQ(Cursor->RemoveFilter(nullptr), 0);
  EXPECT_EQ(Cursor->GetRecordCountEx(4, count, false), 0);
  EXPECT_EQ(count, 3u);
}

// The first scan rejects all three records and moves the clock by 120. The second may then take
// two more, up to 200. Measured from the earlier scan, it would already have stopped at 160.
TEST_F(FilterTimeOut, WithoutOneAScanRunsToItsEndAndALaterOneCountsFromItsOwnStep) {
  TnxFilterHandle filter = nullptr;
  ASSERT_EQ(Cursor->AddCallbackFilter(40, RejectAndAdvance, filter), 0);
  ASSERT_EQ(Cursor->ActivateFilter(filter), 0);
  std::vector<uint8_t> record(size_t(Cursor->Table().RecordLength()));
  // No filter time-out: every record is looked at, however long it takes.
  EXPECT_EQ(Cursor->RecordGetNext(nxltNoLock, record.data()), DBIERR_EOF);
  EXPECT_EQ(clock.SleptMs(), 120);

  // One set later runs from the step that starts after it, not from an
  // earlier step's time.
  ASSERT_EQ(Cursor->SetFilterTimeout(50), 0);
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  EXPECT_EQ(Cursor->RecordGetNext(nxltNoLock, record.data()), nxeFilterTimeOut);
  EXPECT_EQ(clock.SleptMs(), 200);
}

// Each writing call must be refused by the cursor. The final count of 3 shows that reading still
// works and that nothing was inserted or deleted.
TEST_F(BaseCursor, AReadOnlyCursorRefusesWritesWithoutTouchingTheTable) {
  TnxServerTableCursor* reader = World.Open(nullptr, nxomReadOnly);
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->ReadOnly());
  std::vector<uint8_t> record = World.Record(reader->RootTable(), {9, "Zed", 1});
  EXPECT_EQ(reader->SetAutoIncValue(5), DBIERR_TABLEREADONLY);
  EXPECT_EQ(reader->RecordInsert(nxltNoLock, record.data()), DBIERR_TABLEREADONLY);
  EXPECT_EQ(reader->RecordDelete(nullptr), DBIERR_TABLEREADONLY);
  // Preset to 1, so the 0 below shows that a refused BlobCreate clears the number.
  TnxBlobNr blob = 1;
  EXPECT_EQ(reader->BlobCreate(0, blob), DBIERR_TABLEREADONLY);
  EXPECT_EQ(blob, 0u);
  EXPECT_EQ(reader->TableStreamDelete("X"), DBIERR_TABLEREADONLY);
  uint32_t count = 0;
  EXPECT_EQ(reader->GetRecordCountEx(0, count, false), 0);
  EXPECT_EQ(count, 3u);
}

TEST_F(BaseCursor, SmallAnswersOfTheWrappers) {
  EXPECT_EQ(Cursor->SetToCursor(Cursor), 0);
  EXPECT_EQ(Cursor->CheckRecNoSupport(), 0);
  // Nothing to scan: a finished count task.
  TnxAbstractTaskInfo* task = nullptr;
  EXPECT_EQ(Cursor->GetRecordCountAsync(task), 0);
  ASSERT_NE(task, nullptr);
  // The caller owns the finished task and has to free it.
  nxFreeServerObject(task);
  // Starts as 5, so that the check for an empty value shows it was cleared on the mismatch.
  Variant value(int32_t(5));
  EXPECT_EQ(Cursor->BookmarkToVariant(nullptr, 3, value), DBIERR_BOOKMARKMISMATCH);
  EXPECT_TRUE(value.IsEmpty());
  std::string name;
  EXPECT_EQ(Cursor->GetTableName(name), 0);
  EXPECT_EQ(name, "People");
  EXPECT_EQ(Cursor->RenameField(0, "Key"), DBIERR_NOTSUPPORTED);
}

// One record is write-locked by the fixture's cursor and then asked for twice. Within the same
// session the answer is DBIERR_SESSIONLOCKCONFLICT; from another session it is DBIERR_LOCKED
// together with a report in the thread's error text.
TEST_F(BaseCursor, ALockConflictCarriesItsReportAndTheOwnSessionGets10254) {
  std::vector<uint8_t> record(size_t(Cursor->Table().RecordLength()));
  ASSERT_EQ(Cursor->RecordGetNext(nxltWriteLock, record.data()), 0);

  // Another cursor of the same session.
  TnxServerTableCursor* same = World.Open();
  ASSERT_NE(same, nullptr);
  // Moves onto the locked record without a lock, which succeeds despite the write lock and gives
  // RecordGet a current record.
  ASSERT_EQ(same->RecordGetNext(nxltNoLock, record.data()), 0);
  EXPECT_EQ(same->RecordGet(nxltWriteLock, record.data()), DBIERR_SESSIONLOCKCONFLICT);

  // Another session's cursor waits out its (short) deadline.
  TnxServerDatabase* otherDb = World.Database();
  TnxServerTableCursor* other = World.Open(otherDb);
  ASSERT_NE(other, nullptr);
  other->SetTimeout(1);
  ASSERT_EQ(other->RecordGetNext(nxltNoLock, record.data()), 0);
  EXPECT_EQ(other->RecordGet(nxltWriteLock, record.data()), DBIERR_LOCKED);
  const std::string message = ThreadMessage();
  // The text must begin with the origin marker and two carriage returns, and the next check
  // demands something after them. The reason collected in the cursor has to be empty again by
  // then.
  ASSERT_EQ(message.rfind(std::string(nxOriginMarker) + "\r\r", 0), 0u) << message;
  EXPECT_GT(message.size(), nxOriginMarker.size() + 2);
  EXPECT_EQ(other->LockFailureReason.Count(), 0);
}

TEST(BaseCursorDefaults, TheCurrentUserIsTheSessionsUser) {
  TServerWorld world;
  TnxServerDatabase* db = world.Database();
  ASSERT_NE(db, nullptr);
  auto dictionary = PeopleDictionary();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  // Becomes field 3, behind the three fields of PeopleDictionary, and is only three characters
  // wide so that the cut is visible.
  TnxFieldDescriptor& user = fields.AddField("Who", "", nxtNullString, 3, 0, false);
  auto& d = static_cast<TnxBaseDefaultValueDescriptor&>(
      user.CreateDefaultValueDescriptor(&TnxCurrentUserDefaultValueDescriptor::ClassInfo()));
  d.SetApplyAt(nxApplyAtServer);
  d.SetApplyOnInsert(true);
  dictionary->CheckValid(true);
  ASSERT_EQ(db->TableCreate(false, "Users", "", *dictionary, 0, false), 0);
  TnxAbstractCursor* opened = nullptr;
  ASSERT_EQ(db->TableOpen(opened, "Users", "", nxomReadWrite, nxsmShared, 0, false), 0);
  auto* cursor = dynamic_cast<TnxServerTableCursor*>(opened);
  ASSERT_NE(cursor, nullptr);
  ASSERT_NE(cursor->DefaultValueHandler(), nullptr);
  TnxFieldsDescriptor& tableFields = cursor->GetTableDescriptor()->FieldsDescriptor();
  std::vector<uint8_t> record(size_t(tableFields.GetRecordLength()));
  tableFields.InitRecord(record.data());
  // Applies the defaults straight to a blank record, without inserting it into the table.
  cursor->DefaultValueHandler()->ApplyInsertDefaults(record.data());
  Variant value;
  tableFields.GetFieldValue(record.data(), 3, value);
  // The session's user "user", cut to the field's three characters.
  EXPECT_EQ(value.AsString(), "use");
  // Stops the engine while the dictionary and the world still exist.
  world.Engine->ChangeState(nxssInactive);
}

}  // namespace
}  // namespace nx::test
