/*
 * Builds small master and detail tables on a real server engine, changes one record through a
 * cursor, and compares the result code, the error text and the remaining rows with what the
 * declared reference should produce. A TRefSpec describes a reference, Dictionary turns such specs
 * into a table dictionary, and TWorld creates, fills, changes and reads back the tables.
 * Referenced masters must be created before details that require them, because rows are inserted
 * with the references already active. Later tests add a rival session's record lock, transactions
 * and the lifetime of the engine's own cursor on the target table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServerSessionSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxseRefIntEngine.h"
#include "nxsrServerEngineTableCursor.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kRefIntEngineEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// ------------------------------------------------------------ tables

void AddIndex(TnxDataDictionary& d, const char* name, std::vector<int32_t> fields, bool unique) {
  // The cast holds because AddIndex is handed the class info of TnxCompKeyDescriptor, so that is
  // the key descriptor it builds.
  auto& key = static_cast<TnxCompKeyDescriptor&>(
      d.EnsureIndicesDescriptor()
          .AddIndex(name, 0, unique ? nxIndexUnique : nxIndexDuplicates, "",
                    &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor());
  // Order matters: fields are added from most to least significant, so {1, 0} sorts by the
  // reference field first and by Id within it.
  for (int32_t field : fields) key.AddKeyField(field);
}

// A reference of Table: Sources (field numbers) -> Target's index, with
// Actions; a table target unless Clone.
struct TRefSpec {
  // The constructor allows the short brace lists in the tests. It leaves out the two skip flags,
  // so a test that needs them sets them on the finished spec.
  TRefSpec(std::string target, std::string index, std::vector<int32_t> sources,
           std::vector<const TnxItemClass*> actions, std::string password = {})
      : Target(std::move(target)),
        Index(std::move(index)),
        Sources(std::move(sources)),
        Actions(std::move(actions)),
        Password(std::move(password)) {}

  std::string Target;  // empty: a clone of the table itself
  std::string Index;
  std::vector<int32_t> Sources;
  std::vector<const TnxItemClass*> Actions;
  std::string Password;
  // Applied to every source of the reference; SkipAction is likewise applied to every action.
  bool SkipSource = false;
  bool SkipAction = false;
};

// An empty Target picks the clone descriptor; otherwise the null class leaves the choice to
// AddReference, and the cast below relies on that being a table target. A password on a clone spec
// is ignored.
void AddReference(TnxDataDictionary& d, const TRefSpec& spec) {
  auto& refInt = nxEnsureRefIntegrityDescriptor(d);
  TnxReferenceDescriptor& ref = refInt.AddReference(
      nullptr, spec.Target.empty() ? &TnxCloneTargetCursorDescriptor::ClassInfo() : nullptr);
  if (!spec.Target.empty()) {
    auto& target = static_cast<TnxTableTargetCursorDescriptor&>(ref.TargetCursor());
    target.SetTableName(spec.Target);
    target.SetPassword(spec.Password);
  }
  ref.SetTargetIndex(spec.Index);
  // Sources pair with the key fields of the target index by position: the first source is compared
  // with the first key field. Fewer sources than key fields means a match on the leading ones.
  for (int32_t field : spec.Sources) {
    auto& source = static_cast<TnxFieldSourceDescriptor&>(ref.AddSource());
    source.SetFieldNumber(field);
    source.SetSkipOnNull(spec.SkipSource);
  }
  for (const TnxItemClass* cls : spec.Actions) ref.AddAction(cls).SetSkipOnNull(spec.SkipAction);
}

// Id, a reference field (MId or Parent; default 0 when Defaulted), Note;
// indexed on Id, on the reference field and, when Pair, on both (reference
// field first).
std::unique_ptr<TnxServerDataDict> Dictionary(const char* refField, bool defaulted,
                                              const std::vector<TRefSpec>& refs,
                                              bool pair = false) {
  // The order of the AddField calls fixes the field numbers used throughout: 0 is Id, 1 the
  // reference field, 2 Note. Record, SetField calls, index lists and TRefSpec sources all depend
  // on it.
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtInt32, 0, 0, false);
  auto& ref = f.AddField(refField, "", nxtInt32, 0, 0, false);
  // Gives the set-default actions a value to write. Plain inserts don't pick it up, because Insert
  // leaves defaults out of its options.
  if (defaulted)
    static_cast<TnxConstDefaultValueDescriptor&>(
        ref.CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()))
        .SetValueFromVariant(Variant(int32_t(0)));
  f.AddField("Note", "", nxtNullString, 20, 0, false);
  AddIndex(*d, "ById", {0}, true);
  // The index name follows the field, so "MId" gives "ByMId" and "Parent" gives "ByParent"; the
  // specs must name the index in that form. Duplicates are allowed because many details share one
  // master.
  AddIndex(*d, (std::string("By") + refField).c_str(), {1}, false);
  if (pair) AddIndex(*d, "ByPair", {1, 0}, true);
  for (const TRefSpec& spec : refs) AddReference(*d, spec);
  d->CheckValid(true);
  return d;
}

// One record as the tests write it; an empty Ref stands for a null reference field.
struct TRow {
  int32_t Id;
  std::optional<int32_t> Ref;
  std::string Note;
};

// A server with one default database and the cursors opened on it. The helpers that take a cursor
// are static and work on any session's cursor, while Create and Rows go through Db.
class TWorld : public TServerWorld {
public:
  TWorld() { Db = Database(); }
  // Cursors go first, newest before oldest, and the engine is made inactive after that. A cursor
  // opened on another database is not in the list and has to be freed by its test beforehand.
  ~TWorld() {
    for (auto it = Cursors.rbegin(); it != Cursors.rend(); ++it) nxFreeServerObject(*it);
    Engine->ChangeState(nxssInactive);
  }

  // The ASSERTs leave this function but not the calling test, which goes on with a missing or
  // half-filled table after a failure here.
  void Create(const std::string& name, const char* refField, bool defaulted,
              const std::vector<TRefSpec>& refs, const std::vector<TRow>& rows,
              bool pair = false) {
    auto d = Dictionary(refField, defaulted, refs, pair);
    ASSERT_EQ(Db->TableCreate(false, name, "", *d, 0, false), 0) << name;
    // Filled before any reference acts: straight through a cursor of a
    // table without them would need a second dictionary, so the rows go
    // in with the references already there and in an order they accept.
    TnxServerTableCursor* c = Open(name);
    for (const TRow& row : rows) ASSERT_EQ(Insert(c, row), 0) << name << " " << row.Id;
  }

  // Passing a database hands ownership of the cursor to the caller; without one, the cursor is
  // recorded and freed with the world. A failed open is reported as a test failure and yields
  // null.
  TnxServerTableCursor* Open(const std::string& name, TnxServerDatabase* database = nullptr) {
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ((database ? database : Db)->TableOpen(cursor, name, "", nxomReadWrite, nxsmShared,
                                                    0, false),
              0)
        << name;
    auto* table = dynamic_cast<TnxServerTableCursor*>(cursor);
    if (table && !database) Cursors.push_back(table);
    return table;
  }

  static std::vector<uint8_t> Record(TnxServerTableCursor* c, const TRow& row) {
    TnxFieldsDescriptor& f = c->GetTableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(f.GetRecordLength()));
    f.InitRecord(record.data());
    f.SetFieldValue(record.data(), 0, Variant(row.Id));
    // An empty Ref skips the write, so the field keeps the null that InitRecord gave it.
    if (row.Ref) f.SetFieldValue(record.data(), 1, Variant(*row.Ref));
    f.SetFieldValue(record.data(), 2, Variant(row.Note));
    return record;
  }

  static TnxResult Insert(TnxServerTableCursor* c, const TRow& row) {
    auto record = Record(c, row);
    // Without defaults, so that a null reference field stays null.
    c->InsertOptions = nxioSetAutoInc | nxioValidate;
    return c->RecordInsert(nxltNoLock, record.data());
  }

  // Positions C on the record Id and hands it to Work.
  static TnxResult OnRecord(TnxServerTableCursor* c, int32_t id,
                            const std::function<TnxResult(std::vector<uint8_t>&)>& work) {
    // Scans from the start and compares Id in each record, so it needs no index. Work runs with
    // the cursor still on the match and the buffer holding its current content, and the scan ends
    // there, so Work may modify or delete the record. A missing Id is a test failure and returns
    // -1, which no test expects.
    TnxFieldsDescriptor& f = c->GetTableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(f.GetRecordLength()));
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(nxltNoLock, record.data()) == 0) {
      Variant v;
      f.GetFieldValue(record.data(), 0, v);
      if (v.AsInteger() == id) return work(record);
    }
    ADD_FAILURE() << "no record " << id;
    return -1;
  }

  // Changes one field in the image just read and writes the whole record back, so the other fields
  // keep their values.
  static TnxResult SetField(TnxServerTableCursor* c, int32_t id, int32_t field,
                            const Variant& value) {
    return OnRecord(c, id, [&](std::vector<uint8_t>& record) {
      c->GetTableDescriptor()->FieldsDescriptor().SetFieldValue(record.data(), field, value);
      return c->RecordModify(record.data(), true);
    });
  }

  static TnxResult Delete(TnxServerTableCursor* c, int32_t id) {
    return OnRecord(c, id, [&](std::vector<uint8_t>& record) {
      return c->RecordDelete(record.data());
    });
  }

  // A cursor of a second session, on a thread of its own, holding record
  // Id of Table write-locked; FreeRival lets it go.
  TnxServerTableCursor* LockedByRival(const std::string& table, int32_t id) {
    // The join makes sure the lock is held, and its result readable, before the caller goes on.
    // The lock outlives the thread because it belongs to the cursor, which stays open.
    TnxServerTableCursor* rival = Open(table, Database());
    TnxResult locked = -1;
    std::thread([&] {
      locked = OnRecord(rival, id, [&](std::vector<uint8_t>& record) {
        return rival->RecordGet(nxltWriteLock, record.data());
      });
    }).join();
    EXPECT_EQ(locked, 0);
    return rival;
  }
  // Must run before the world is destroyed, as the rival is not in Cursors.
  static void FreeRival(TnxServerTableCursor* rival) {
    std::thread([&] { nxFreeServerObject(rival); }).join();
  }

  // "Id:Ref" per record in Id order ("-" for a null reference).
  std::string Rows(const std::string& table) {
    // Each call opens another cursor, which stays open until the world ends. That matters to tests
    // that care about who still has a table open.
    TnxServerTableCursor* c = Open(table);
    TnxFieldsDescriptor& f = c->GetTableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(f.GetRecordLength()));
    std::vector<std::pair<int32_t, std::string>> rows;
    EXPECT_EQ(c->SetToBegin(), 0);
    while (c->RecordGetNext(nxltNoLock, record.data()) == 0) {
      Variant id, ref;
      f.GetFieldValue(record.data(), 0, id);
      f.GetFieldValue(record.data(), 1, ref);
      rows.emplace_back(id.AsInteger(), ref.IsNull() ? "-" : std::to_string(ref.AsInteger()));
    }
    // Sorting by the numeric Id makes the text independent of the order in which the cursor
    // delivers records. Masters 1 and 2 with null references read "1:- 2:-".
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const auto& [id, ref] : rows) {
      if (!text.empty()) text += ' ';
      text += std::to_string(id) + ":" + ref;
    }
    return text;
  }

  TnxServerDatabase* Db = nullptr;
  // In order of opening; the destructor walks it backwards. A test that frees these itself must
  // also clear the list.
  std::vector<TnxServerTableCursor*> Cursors;
};

// The error is kept per thread, so this has to be called on the thread that ran the failing
// operation, directly after it.
std::string LastMessage() {
  TnxErrorCode code = 0;
  std::string message;
  EnxBaseException::GetThreadError(code, message);
  return message;
}

// ------------------------------------------------------------ the actions

enum TOp { opMasterInsert, opMasterKey, opMasterOther, opMasterDelete,
           opDetailInsert, opDetailKey, opDetailOther, opDetailDelete };
// Indexed by TOp, as kPlain is, so the enum and both arrays must keep the same order.
constexpr const char* kOpNames[] = {"M insert", "M key change", "M other change", "M delete",
                                    "D insert", "D key change", "D other change", "D delete"};

// The result code of the operation and the text Rows should then give for each table.
struct TOutcome {
  TnxResult Code;
  const char* Master;
  const char* Detail;
};

// Masters 1 and 2; details 10 and 11 of master 1, 12 of master 2.
constexpr const char* kMasters = "1:- 2:-";
// Detail 12 belongs to the untouched master and shows whether an action reaches beyond its own
// details.
constexpr const char* kDetails = "10:1 11:1 12:2";

// What each operation leaves when no reference acts on it.
const TOutcome kPlain[] = {
    {0, "1:- 2:- 3:-", kDetails}, {0, "2:- 5:-", kDetails},
    {0, kMasters, kDetails},      {0, "2:-", kDetails},
    {0, kMasters, "10:1 11:1 12:2 13:3"}, {0, kMasters, "10:3 11:1 12:2"},
    {0, kMasters, kDetails},      {0, kMasters, "11:1 12:2"},
};

// An action and the operations it is expected to influence. An operation absent from Changed must
// end as in kPlain, so the table also checks that actions stay quiet when they should.
struct TActionCase {
  const TnxItemClass* Action;
  bool OnDetail;  // declared on D towards M, else on M towards D
  std::vector<std::pair<TOp, TOutcome>> Changed;  // outcomes that differ from kPlain
};

TEST(RefIntegrityActions, EachActionForEachOperationOnMasterAndDetail) {
  // Nine actions times the eight operations give 72 runs. A delete action shows up at the master's
  // delete, a modify action at its key change, and the required target at both detail changes that
  // write MId.
  const TActionCase cases[] = {
      {&TnxCascadeDeleteActionDescriptor::ClassInfo(), false,
       {{opMasterDelete, {0, "2:-", "12:2"}}}},
      {&TnxClearDeleteActionDescriptor::ClassInfo(), false,
       {{opMasterDelete, {0, "2:-", "10:- 11:- 12:2"}}}},
      {&TnxSetDefaultDeleteActionDescriptor::ClassInfo(), false,
       {{opMasterDelete, {0, "2:-", "10:0 11:0 12:2"}}}},
      {&TnxBlockDeleteActionDescriptor::ClassInfo(), false,
       {{opMasterDelete, {DBIERR_DETAILRECORDSEXIST, kMasters, kDetails}}}},
      {&TnxCascadeModifyActionDescriptor::ClassInfo(), false,
       {{opMasterKey, {0, "2:- 5:-", "10:5 11:5 12:2"}}}},
      {&TnxClearModifyActionDescriptor::ClassInfo(), false,
       {{opMasterKey, {0, "2:- 5:-", "10:- 11:- 12:2"}}}},
      {&TnxSetDefaultModifyActionDescriptor::ClassInfo(), false,
       {{opMasterKey, {0, "2:- 5:-", "10:0 11:0 12:2"}}}},
      {&TnxBlockModifyActionDescriptor::ClassInfo(), false,
       {{opMasterKey, {DBIERR_DETAILRECORDSEXIST, kMasters, kDetails}}}},
      {&TnxTargetRequiredActionDescriptor::ClassInfo(), true,
       {{opDetailInsert, {DBIERR_MASTERMISSING, kMasters, kDetails}},
        {opDetailKey, {DBIERR_MASTERMISSING, kMasters, kDetails}}}},
  };
  TWorld world;
  // Numbers the table names, M0 and D0 up to M71 and D71, so that all runs share one server
  // without meeting each other's rows.
  int serial = 0;
  for (const TActionCase& c : cases) {
    for (int op = opMasterInsert; op <= opDetailDelete; ++op) {
      // For a master key change the plain outcome is masters "2:- 5:-" with details 10 and 11
      // still pointing at 1. Under the cascading modify action the override replaces that with
      // "10:5 11:5 12:2".
      TOutcome expected = kPlain[op];
      for (const auto& [changedOp, outcome] : c.Changed)
        if (changedOp == op) expected = outcome;
      const std::string m = "M" + std::to_string(serial);
      const std::string d = "D" + std::to_string(serial++);
      SCOPED_TRACE(std::string(c.Action->ClassName()) + ", " + kOpNames[op]);
      std::vector<TRefSpec> masterRefs, detailRefs;
      // The direction decides both ends: a detail looks up its MId, field 1, in M's ById, while a
      // master looks up its Id, field 0, in D's ByMId.
      if (c.OnDetail)
        detailRefs.push_back({m, "ById", {1}, {c.Action}});
      else
        masterRefs.push_back({d, "ByMId", {0}, {c.Action}});
      // M comes first because D's rows need masters 1 and 2 when D requires its target. M may name
      // D before D exists, since the actions declared on M do not act on inserts.
      world.Create(m, "Unused", false, masterRefs, {{1, {}, "a"}, {2, {}, "b"}});
      // Created with a default of 0 for MId, which is where the "10:0 11:0" of the set-default
      // cases comes from.
      world.Create(d, "MId", true, detailRefs,
                   {{10, 1, "x"}, {11, 1, "y"}, {12, 2, "z"}});
      TnxServerTableCursor* master = world.Open(m);
      TnxServerTableCursor* detail = world.Open(d);
      TnxResult code = -1;
      switch (TOp(op)) {
        case opMasterInsert: code = TWorld::Insert(master, {3, {}, "c"}); break;
        case opMasterKey: code = TWorld::SetField(master, 1, 0, Variant(int32_t(5))); break;
        // Changes Note, a field outside the reference, so even a modify action must leave the
        // details alone. The detail counterpart below does the same.
        case opMasterOther: code = TWorld::SetField(master, 1, 2, Variant(std::string("q"))); break;
        case opMasterDelete: code = TWorld::Delete(master, 1); break;
        // Master 3 doesn't exist: the insert passes unless D requires its target, and so does
        // moving detail 10 to master 3.
        case opDetailInsert: code = TWorld::Insert(detail, {13, 3, "w"}); break;
        case opDetailKey: code = TWorld::SetField(detail, 10, 1, Variant(int32_t(3))); break;
        case opDetailOther: code = TWorld::SetField(detail, 10, 2, Variant(std::string("q"))); break;
        case opDetailDelete: code = TWorld::Delete(detail, 10); break;
      }
      EXPECT_EQ(code, expected.Code);
      // Both tables are compared after refused operations too, so a refusal that leaves a partial
      // change behind is caught.
      EXPECT_EQ(world.Rows(m), expected.Master);
      EXPECT_EQ(world.Rows(d), expected.Detail);
    }
  }
}

// The two tables refer to each other, so the same pair of fields is reported from either side: the
// table that owns the violated reference comes first with its source fields, then the target with
// its key fields.
TEST(RefIntegrityActions, AViolationNamesTableSourcesTargetAndPairedFields) {
  TWorld world;
  world.Create("M", "Unused", false,
               {{"D", "ByMId", {0}, {&TnxBlockDeleteActionDescriptor::ClassInfo()}}},
               {{1, {}, "a"}});
  world.Create("D", "MId", false,
               {{"M", "ById", {1}, {&TnxTargetRequiredActionDescriptor::ClassInfo()},
                 "Sesame-42"}},
               {{10, 1, "x"}});
  EXPECT_EQ(TWorld::Delete(world.Open("M"), 1), DBIERR_DETAILRECORDSEXIST);
  EXPECT_EQ(LastMessage(),
            "Referential Integrity Violation. M(Id) -> D(MId): Master has detail records. "
            "Cannot delete or modify.");
  EXPECT_EQ(TWorld::Insert(world.Open("D"), {11, 7, "y"}), DBIERR_MASTERMISSING);
  EXPECT_EQ(LastMessage(), "Referential Integrity Violation. D(MId) -> M(Id): Master record missing.");
}

TEST(RefIntegrityActions, AnUnopenableTargetIsAViolationThatKeepsThePasswordOut) {
  TWorld world;
  world.Create("D", "MId", false,
               {{"Nowhere", "ById", {1}, {&TnxTargetRequiredActionDescriptor::ClassInfo()},
                 "Sesame-42"}},
               {});
  EXPECT_EQ(TWorld::Insert(world.Open("D"), {10, 1, "x"}), DBIERR_NOSUCHTABLE);
  const std::string message = LastMessage();
  // The text is checked just up to the opening parenthesis, leaving open what is shown for the
  // fields of a table that could not be opened. The password is searched for in the whole message.
  EXPECT_NE(message.find("Referential Integrity Violation. D(MId) -> Nowhere("), std::string::npos)
      << message;
  EXPECT_EQ(message.find("Sesame"), std::string::npos) << message;
  // The insert that triggered the failed open must not leave its record behind.
  EXPECT_EQ(world.Rows("D"), "");
}

TEST(RefIntegrityActions, SkipOnNullOnASourceOrAnActionLetsANullReferenceIn) {
  struct TCase {
    // Either flag alone admits a null reference. The last two rows show that the flags do not
    // weaken the check for real values: 7 has no master and is refused even with both set, while 1
    // is found.
    bool SkipSource, SkipAction;
    std::optional<int32_t> MId;
    TnxResult Expected;
  } cases[] = {
      {false, false, {}, DBIERR_MASTERMISSING}, {true, false, {}, 0},
      {false, true, {}, 0},                     {true, true, 7, DBIERR_MASTERMISSING},
      {false, true, 1, 0},
  };
  TWorld world;
  int serial = 0;
  for (const TCase& c : cases) {
    const std::string m = "M" + std::to_string(serial), d = "D" + std::to_string(serial++);
    SCOPED_TRACE(d);
    TRefSpec spec{m, "ById", {1}, {&TnxTargetRequiredActionDescriptor::ClassInfo()}};
    spec.SkipSource = c.SkipSource;
    spec.SkipAction = c.SkipAction;
    world.Create(m, "Unused", false, {}, {{1, {}, "a"}});
    world.Create(d, "MId", false, {spec}, {});
    EXPECT_EQ(TWorld::Insert(world.Open(d), {10, c.MId, "x"}), c.Expected);
  }
}

TEST(RefIntegrityActions, ReferencesRunFromTheLastDeclaredAndTheFirstFailureWins) {
  TWorld world;
  world.Create("M", "Unused", false, {}, {{1, {}, "a"}});
  world.Create("N", "Unused", false, {}, {{1, {}, "a"}});
  const auto* required = &TnxTargetRequiredActionDescriptor::ClassInfo();
  // The reference to N uses Id as its source, so the two columns of a row can satisfy or break
  // each reference separately.
  world.Create("D", "MId", false, {{"M", "ById", {1}, {required}}, {"N", "ById", {0}, {required}}},
               {});
  // Row {7, 7} breaks both references and the message names N, the later declared one. Row {1, 7}
  // satisfies N and so gets as far as M; {1, 1} satisfies both.
  EXPECT_EQ(TWorld::Insert(world.Open("D"), {7, 7, "x"}), DBIERR_MASTERMISSING);
  EXPECT_EQ(LastMessage(), "Referential Integrity Violation. D(Id) -> N(Id): Master record missing.");
  EXPECT_EQ(TWorld::Insert(world.Open("D"), {1, 7, "x"}), DBIERR_MASTERMISSING);
  EXPECT_EQ(LastMessage(), "Referential Integrity Violation. D(MId) -> M(Id): Master record missing.");
  EXPECT_EQ(TWorld::Insert(world.Open("D"), {1, 1, "x"}), 0);
}

// The partners are found on the leading fields of a longer key: a value
// between, before or past the target's keys has none.
TEST(RefIntegrityActions, TargetRequiredMatchesTheLeadingFieldsOfALongerKey) {
  TWorld world;
  // The ByPair keys are (5,1), (5,2) and (7,3). D supplies just the Group part, so 5 matches two
  // keys, 7 matches one, 6 falls between them, 4 before and 8 past the end.
  world.Create("M", "Group", false, {}, {{1, 5, ""}, {2, 5, ""}, {3, 7, ""}}, true);
  world.Create("D", "MId", false,
               {{"M", "ByPair", {1}, {&TnxTargetRequiredActionDescriptor::ClassInfo()}}}, {});
  TnxServerTableCursor* detail = world.Open("D");
  const struct {
    int32_t Group;
    TnxResult Expected;
  } cases[] = {{5, 0}, {7, 0}, {6, DBIERR_MASTERMISSING}, {4, DBIERR_MASTERMISSING},
               {8, DBIERR_MASTERMISSING}};
  // Advances on refused inserts as well; the accepted values 5 and 7 come first and so get Ids 10
  // and 11.
  int32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Group);
    EXPECT_EQ(TWorld::Insert(detail, {id++, c.Group, ""}), c.Expected);
  }
  EXPECT_EQ(world.Rows("D"), "10:5 11:7");
  // A key change is checked the same way, and a refused one stays undone.
  EXPECT_EQ(TWorld::SetField(detail, 10, 1, Variant(int32_t(6))), DBIERR_MASTERMISSING);
  EXPECT_EQ(TWorld::SetField(detail, 10, 1, Variant(int32_t(7))), 0);
  EXPECT_EQ(world.Rows("D"), "10:7 11:7");
}

// The check runs after the write: a record may be its own master.
TEST(RefIntegrityActions, TargetRequiredOnTheOwnTableSeesTheNewRecord) {
  TWorld world;
  world.Create("T", "Parent", false,
               {{"", "ById", {1}, {&TnxTargetRequiredActionDescriptor::ClassInfo()}}}, {});
  TnxServerTableCursor* t = world.Open("T");
  // The table is empty here, so a check made ahead of the write would refuse this record. Record 3
  // fails because no record 4 exists, and it is taken out again.
  EXPECT_EQ(TWorld::Insert(t, {1, 1, ""}), 0);
  EXPECT_EQ(TWorld::Insert(t, {2, 1, ""}), 0);
  EXPECT_EQ(TWorld::Insert(t, {3, 4, ""}), DBIERR_MASTERMISSING);
  EXPECT_EQ(world.Rows("T"), "1:1 2:1");
}

// ------------------------------------------------------------ cascades

TEST(RefIntegrityCascades, ADeleteRunsDownAThreeTableChain) {
  TWorld world;
  const auto* cascade = &TnxCascadeDeleteActionDescriptor::ClassInfo();
  // Filled from the bottom up. C's BId points at B and B's AId at A, with 102 and 12 hanging from
  // master 2 to show what must survive.
  world.Create("C", "BId", false, {}, {{100, 10, ""}, {101, 11, ""}, {102, 12, ""}});
  world.Create("B", "AId", false, {{"C", "ByBId", {0}, {cascade}}},
               {{10, 1, ""}, {11, 1, ""}, {12, 2, ""}});
  world.Create("A", "Unused", false, {{"B", "ByAId", {0}, {cascade}}}, {{1, {}, ""}, {2, {}, ""}});
  // Deleting 1 in A takes 10 and 11 in B, and each of those takes its own record in C, 100 and
  // 101.
  EXPECT_EQ(TWorld::Delete(world.Open("A"), 1), 0);
  EXPECT_EQ(world.Rows("A"), "2:-");
  EXPECT_EQ(world.Rows("B"), "12:2");
  EXPECT_EQ(world.Rows("C"), "102:12");
}

// T(Id, Parent): each record's children cascade through a clone of the
// table's own cursor.
std::vector<TRow> Chain(int32_t length) {
  // Chain(4) gives 1:-, 2:1, 3:2 and 4:3, so deleting record 1 has to descend through every other
  // record.
  std::vector<TRow> rows{{1, {}, ""}};
  for (int32_t id = 2; id <= length; ++id) rows.push_back({id, id - 1, ""});
  return rows;
}

// The text Rows gives for an untouched chain plus one unrelated root. ChainRows(3, 1000) is "1:-
// 2:1 3:2 1000:-"; the sort is on the numeric Id, as in Rows.
std::string ChainRows(int32_t length, int32_t extra) {
  std::string text;
  std::vector<TRow> rows = Chain(length);
  rows.push_back({extra, {}, ""});
  std::vector<std::pair<int32_t, std::string>> sorted;
  for (const TRow& r : rows) sorted.emplace_back(r.Id, r.Ref ? std::to_string(*r.Ref) : "-");
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [id, ref] : sorted) text += (text.empty() ? "" : " ") + std::to_string(id) + ":" + ref;
  return text;
}

TEST(RefIntegrityCascades, ASelfReferencingTableCascadesThroughAClone) {
  TWorld world;
  std::vector<TRow> rows = Chain(4);
  rows.push_back({9, {}, ""});
  // Gives record 2 a second child, so the tree branches. Deleting 3 takes 4 and spares 8; deleting
  // 1 then takes 2 and, through it, 8. Root 9 belongs to no chain and stays.
  rows.push_back({8, 2, ""});
  world.Create("T", "Parent", false,
               {{"", "ByParent", {0}, {&TnxCascadeDeleteActionDescriptor::ClassInfo()}}}, rows);
  EXPECT_EQ(TWorld::Delete(world.Open("T"), 3), 0);
  EXPECT_EQ(world.Rows("T"), "1:- 2:1 8:2 9:-");
  EXPECT_EQ(TWorld::Delete(world.Open("T"), 1), 0);
  EXPECT_EQ(world.Rows("T"), "9:-");
}

TEST(RefIntegrityCascades, AChainDeeperThanTheBoundIsRefusedWithNothingChanged) {
  // Tries the longest chain allowed and one record more. The expected message spells out 64, so it
  // has to change together with nxMaxRefIntegrityNesting.
  for (int32_t length : {nxMaxRefIntegrityNesting, nxMaxRefIntegrityNesting + 1}) {
    SCOPED_TRACE(length);
    TWorld world;
    std::vector<TRow> rows = Chain(length);
    rows.push_back({1000, {}, ""});
    world.Create("T", "Parent", false,
                 {{"", "ByParent", {0}, {&TnxCascadeDeleteActionDescriptor::ClassInfo()}}}, rows);
    const TnxResult code = TWorld::Delete(world.Open("T"), 1);
    if (length <= nxMaxRefIntegrityNesting) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(world.Rows("T"), "1000:-");
    } else {
      EXPECT_EQ(code, DBIERR_NOTSUPPORTED);
      const std::string message = LastMessage();
      EXPECT_TRUE(message.starts_with("Referential Integrity Violation. T(Id) -> T(Parent): "
                                      "Referential actions nested deeper than 64 levels"))
          << message;
      // By the time the bound is hit the cascade is already deep in the chain, so this checks that
      // the whole chain is back, not just the record where it stopped.
      EXPECT_EQ(world.Rows("T"), ChainRows(length, 1000));
    }
  }
}

// A second session holds the third detail of master 1 locked, on its own
// thread, while master 1 is deleted or re-keyed.
TEST(RefIntegrityCascades, ACascadeFailingMidWayChangesNothing) {
  struct TCase {
    const TnxItemClass* Action;
    bool Delete;
  } cases[] = {
      {&TnxCascadeDeleteActionDescriptor::ClassInfo(), true},
      {&TnxCascadeModifyActionDescriptor::ClassInfo(), false},
      {&TnxClearModifyActionDescriptor::ClassInfo(), false},
      {&TnxClearDeleteActionDescriptor::ClassInfo(), true},
  };
  // Details that require their master run each change in a level of its
  // own, or (a cascaded delete) in the level of the whole delete. (A
  // cleared reference they would refuse themselves.)
  for (const TCase& c : cases) {
    // Marks the actions that write null into MId. A detail that requires its master refuses null
    // when no skip flag is set, which would hide the failure caused by the lock.
    const bool clears = c.Action == &TnxClearModifyActionDescriptor::ClassInfo() ||
                        c.Action == &TnxClearDeleteActionDescriptor::ClassInfo();
    for (bool detailRefers : {false, true}) {
      if (detailRefers && clears) continue;
      for (bool inTransaction : {false, true}) {
        SCOPED_TRACE(std::string(c.Action->ClassName()) + (inTransaction ? " in" : " out of") +
                     " a transaction" + (detailRefers ? ", details refer to M" : ""));
        // A new world for every combination, because the table names M and D are reused.
        TWorld world;
        // M's reference opens D only when it acts.
        world.Create("M", "Unused", false, {{"D", "ByMId", {0}, {c.Action}}},
                     {{1, {}, ""}, {2, {}, ""}});
        const auto* required = &TnxTargetRequiredActionDescriptor::ClassInfo();
        std::vector<TRefSpec> detailRefs;
        if (detailRefers) detailRefs.push_back({"M", "ById", {1}, {required}});
        world.Create("D", "MId", false, detailRefs,
                     {{10, 1, ""}, {11, 1, ""}, {12, 1, ""}, {13, 2, ""}});
        TnxServerTableCursor* rival = world.LockedByRival("D", 12);

        TnxServerTableCursor* master = world.Open("M");
        // The rival keeps its lock until FreeRival, so the wait for record 12 has to end by
        // timeout. That timeout is the failure in the middle of the cascade.
        master->SetTimeout(20);
        if (inTransaction) {
          ASSERT_EQ(world.Db->TransactionStart(false, false), 0);
        }
        const TnxResult code = c.Delete ? TWorld::Delete(master, 1)
                                        : TWorld::SetField(master, 1, 0, Variant(int32_t(5)));
        // The exact code is left open; what counts is that the operation fails and is reported as
        // a violation of M's reference.
        EXPECT_NE(code, 0);
        EXPECT_TRUE(LastMessage().starts_with("Referential Integrity Violation. M(Id) -> D(MId): "))
            << LastMessage();
        if (inTransaction) {
          // A cascade that failed part way leaves the transaction unfit to commit, so the commit
          // must be refused and the rollback must still work. Outside a transaction the rows have
          // to be back without any further call.
          EXPECT_EQ(world.Db->TransactionCommit(), nxeTransactionCorrupt);
          EXPECT_EQ(world.Db->TransactionRollback(), 0);
        }
        EXPECT_EQ(world.Rows("M"), "1:- 2:-");
        // Rows reads without locks, so it can read D while the rival still holds record 12.
        EXPECT_EQ(world.Rows("D"), "10:1 11:1 12:1 13:2");
        TWorld::FreeRival(rival);
      }
    }
  }
}

// A whole-table delete on a table with references runs in one level: a
// record locked by another session stops it with every record back and
// the transaction still good.
TEST(RefIntegrityCascades, AWholeTableDeleteFailingMidWayChangesNothing) {
  for (bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "out of a transaction");
    TWorld world;
    world.Create("M", "Unused", false, {}, {{1, {}, ""}});
    world.Create("D", "MId", false,
                 {{"M", "ById", {1}, {&TnxTargetRequiredActionDescriptor::ClassInfo()}}},
                 {{10, 1, ""}, {11, 1, ""}, {12, 1, ""}, {13, 1, ""}});
    TnxServerTableCursor* rival = world.LockedByRival("D", 12);
    TnxServerTableCursor* detail = world.Open("D");
    detail->SetTimeout(20);
    if (inTransaction) {
      ASSERT_EQ(world.Db->TransactionStart(false, false), 0);
    }
    EXPECT_NE(detail->DeleteRecords(), 0);
    // Read while the transaction, if there is one, is still open: the records must be back before
    // any commit or rollback.
    EXPECT_EQ(world.Rows("D"), "10:1 11:1 12:1 13:1");
    if (inTransaction) {
      // Unlike a failed cascade, this failure leaves the transaction fit to commit.
      EXPECT_EQ(world.Db->TransactionCommit(), 0);
    }
    TWorld::FreeRival(rival);
    // The same cursor is used again once the lock is gone, which shows that the failed attempt
    // left it usable and that the lock was the obstacle.
    EXPECT_EQ(detail->DeleteRecords(), 0);
    EXPECT_EQ(world.Rows("D"), "");
    EXPECT_EQ(world.Rows("M"), "1:-");
  }
}

// ------------------------------------------------------------ target cursors

TEST(RefIntegrityTargetCursor, TheCloseTestFreesAnIdleTargetCursorAndIsRefusedWhileInUse) {
  TWorld world;
  world.Create("M", "Unused", false, {}, {{1, {}, "a"}});
  world.Create("D", "MId", false,
               {{"M", "ById", {1}, {&TnxTargetRequiredActionDescriptor::ClassInfo()}}}, {});
  // Only the engine's cursor stays on M.
  for (TnxServerTableCursor* c : world.Cursors) nxFreeServerObject(c);
  // The cursors are freed already, and the world's destructor would otherwise free them a second
  // time.
  world.Cursors.clear();
  TnxServerTableCursor* detail = world.Open("D");
  // This insert makes the reference look for its master and so open the engine's own cursor on M,
  // which the checks below depend on.
  ASSERT_EQ(TWorld::Insert(detail, {10, 1, "x"}), 0);
  auto* engine = dynamic_cast<TnxRefIntegrityEngine*>(detail->RefIntegrityEngine());
  ASSERT_NE(engine, nullptr);
  TnxBaseTargetCursorEngine& target = engine->Reference(0).TargetCursorEngine();
  ASSERT_NE(target.CursorIfOpen(), nullptr);
  TnxServerRootTable* master = world.Db->Folder().FindTable("M");
  ASSERT_NE(master, nullptr);

  // Starts as true so that the false expected first must come from CanClose. The second call
  // starts from that false and has to turn it back to true.
  bool closable = true;
  // Stands in for a reference that is working with its target cursor. Until EndUse the close test
  // must be refused and the cursor must survive it.
  target.BeginUse();
  std::thread([&] { closable = master->CanClose(false, true, 0); }).join();
  target.EndUse();
  EXPECT_FALSE(closable);
  EXPECT_NE(target.CursorIfOpen(), nullptr);

  // CanClose does more than answer: with the target cursor idle it frees that cursor, so the
  // pointer is gone afterwards.
  std::thread([&] { closable = master->CanClose(false, true, 0); }).join();
  EXPECT_TRUE(closable);
  EXPECT_EQ(target.CursorIfOpen(), nullptr);

  // The next insert opens the target cursor again by itself, and the refused one after it shows
  // that the reopened cursor really checks.
  EXPECT_EQ(TWorld::Insert(detail, {11, 1, "y"}), 0);
  EXPECT_NE(target.CursorIfOpen(), nullptr);
  EXPECT_EQ(TWorld::Insert(detail, {12, 2, "z"}), DBIERR_MASTERMISSING);
  EXPECT_EQ(world.Rows("D"), "10:1 11:1");
}

TEST(RefIntegrityTargetCursor, AnUnknownEngineClassNamesItsKind) {
  TWorld world;
  world.Create("D", "MId", false, {}, {});
  world.Create("M", "Unused", false,
               {{"D", "ByMId", {0}, {&TnxCascadeDeleteActionDescriptor::ClassInfo()}}}, {});
  // The registration is shared by the whole process, so it is restored before any expectation is
  // evaluated. Nothing between the two calls may leave the test early, or later tests would miss
  // the engine class.
  nxUnregisterFamilyClass<TnxCascadeDeleteActionEngine>();
  // An insert does not trigger a cascading delete, yet it fails, as the action's engine is needed
  // before any action is due. The message is copied before the class is registered again.
  const TnxResult code = TWorld::Insert(world.Open("M"), {1, {}, "a"});
  const std::string message = LastMessage();
  nxRegisterFamilyClass<TnxCascadeDeleteActionEngine>();
  EXPECT_EQ(code, nxeUnknownSubEngine);
  EXPECT_NE(message.find("Unknown Action engine: \"TnxCascadeDeleteActionEngine\""),
            std::string::npos)
      << message;
  EXPECT_EQ(world.Rows("M"), "");
}

}  // namespace
}  // namespace nx::test
