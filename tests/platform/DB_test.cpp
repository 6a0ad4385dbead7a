/*
 * Tests parameters, field buffers and the dataset framework, with an in-memory dataset standing in
 * for a database. Most dataset tests fill it through a helper, act on it and then check the
 * current record, its state, or the messages that a recording data link has noted. A random walk
 * compares navigation with a plain list of IDs, and a detail dataset follows a master through a
 * link. The last group performs the same reads and writes on two datasets, one using native
 * buffers directly and one going through Variants, and expects equal answers.
 */
#include "DB.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "Bcd.h"
#include "DateTimeFormat.h"
#include "ExceptionText.h"
#include "FieldOutcome.h"
#include "IcuGuards.h"
#include "platform/MemDataSet.h"

namespace nx {
namespace {

TEST(DBTest, FieldTypesKeepTheirNumbers) {
  EXPECT_EQ(ftWideMemo, 39);
  EXPECT_EQ(ftOraTimeStamp, 40);
  EXPECT_EQ(ftOraInterval, 41);
  // Each attribute becomes a bit of its own, so they can be combined with |: 0x21 has bits 0 and 5
  // set.
  EXPECT_EQ(FieldAttr(faHiddenCol) | FieldAttr(faFixed), 0x21);
  EXPECT_TRUE(HasFieldAttr(FieldAttr(faReadonly), faReadonly));
  EXPECT_FALSE(HasFieldAttr(FieldAttr(faReadonly), faRequired));
}

TEST(DBTest, ParamsByNameWithoutRegardToCase) {
  TParams params;
  TParam& date = params.CreateParam(ftDate, "lookupdate", ptInput);
  params.CreateParam(ftInteger, "Count", ptOutput);
  EXPECT_EQ(params.Count(), 2);
  // The address is compared after a second parameter was added, so a growing list must not move
  // the parameters it already holds; callers keep references like date.
  EXPECT_EQ(&params.ParamByName("LOOKUPDATE"), &date);
  EXPECT_EQ(params.FindParam("count")->ParamType, ptOutput);
  EXPECT_EQ(params.FindParam("missing"), nullptr);
  EXPECT_EQ(ExceptionText<EDatabaseError>([&] { params.ParamByName("missing"); }),
            "Parameter 'missing' not found");
  EXPECT_THROW(params.Items(2), EListError);

  // A value binds the parameter; Clear unbinds it.
  EXPECT_FALSE(date.Bound);
  EXPECT_TRUE(date.IsNull());
  date.SetValue(Variant::FromDateTime(45000));
  EXPECT_TRUE(date.Bound);
  EXPECT_FALSE(date.IsNull());
  date.Clear();
  EXPECT_FALSE(date.Bound);
  EXPECT_TRUE(date.IsNull());
}

TEST(DBTest, NativeFieldBuffers) {
  struct TCase {
    TFieldType Type;
    int32_t Size;
    size_t Bytes;
  };
  // Text needs room for its terminator: ftString 10 takes 11 bytes, and ftWideString 10 takes (10
  // + 1) * 2 = 22. ftBCD takes 34 bytes with a size of 4, while the fixed types listed with size 0
  // have the width of their value. A negative size counts as 0, which leaves the terminator's
  // single byte for ftString -3.
  const TCase cases[] = {
      {ftString, 10, 11},  {ftFixedChar, 4, 5}, {ftWideString, 10, 22}, {ftBoolean, 0, 2},
      {ftWord, 0, 2},      {ftInteger, 0, 4},   {ftLargeint, 0, 8},      {ftFloat, 0, 8},
      {ftCurrency, 0, 8},  {ftBCD, 4, 34},      {ftDate, 0, 4},          {ftTime, 0, 4},
      {ftDateTime, 0, 8},  {ftGuid, 38, 39},    {ftBytes, 16, 16},       {ftMemo, 0, 8},
      {ftTypedBinary, 0, 8}, {ftVariant, 0, 0}, {ftString, -3, 1},
  };
  for (const TCase& c : cases) EXPECT_EQ(NativeFieldBufferSize(c.Type, c.Size), c.Bytes) << c.Type;

  uint8_t b[2];
  WriteNativeBoolean(b, true);
  // True is stored as a 16-bit -1, not as 1, so code that reads the buffer must not compare it
  // with 1.
  EXPECT_EQ(ReadNativeField<int16_t>(b), -1);
  EXPECT_TRUE(ReadNativeBoolean(b));
  WriteNativeBoolean(b, false);
  EXPECT_FALSE(ReadNativeBoolean(b));

  // Native dates count days with 1 January of year 1 as day 1, and DateDelta is the day at which
  // TDateTime is 0. Native times count milliseconds: one hour and 5 ms give 3600005, and noon is
  // 43200000, half a day. Day 0 lies before the first valid date and is refused.
  EXPECT_EQ(DateTimeToNativeDate(EncodeDate(1, 1, 1)), 1);
  EXPECT_EQ(NativeDateToDateTime(DateDelta), 0.0);
  EXPECT_EQ(DateTimeToNativeTime(EncodeTime(1, 0, 0, 5)), 3600005);
  EXPECT_DOUBLE_EQ(NativeTimeToDateTime(43200000), 0.5);
  EXPECT_DOUBLE_EQ(NativeDateTimeToDateTime(DateTimeToNativeDateTime(45000.5)), 45000.5);
  EXPECT_THROW(NativeDateToDateTime(0), EConvertError);
}


// ---------------------------------------------------------------------------
// The dataset framework, through the in-memory dataset of MemDataSet.h

using test::TMemDataSet;
using test::Describe;
using test::Outcome;
using test::Reads;

// ID I, NAME S10, AMOUNT F; rows 1..n named "R<i>" with amount i * 1.5.
void MakeRows(TMemDataSet& ds, int n) {
  // Expects a dataset that is still closed and has no definitions. It leaves the dataset open in
  // browse state on the last row added, so tests that need the first row call First themselves.
  // With n = 0 the dataset is open and empty.
  ds.FieldDefs().Add("ID", ftInteger, 0, true);
  ds.FieldDefs().Add("NAME", ftString, 10);
  ds.FieldDefs().Add("AMOUNT", ftFloat);
  ds.Open();
  for (int i = 1; i <= n; ++i) {
    ds.Append();
    ds.FieldByName("ID").SetAsInteger(i);
    ds.FieldByName("NAME").SetAsString("R" + std::to_string(i));
    ds.FieldByName("AMOUNT").SetAsFloat(i * 1.5);
    ds.Post();
  }
}

// A data link that asks for Count records and notes what it hears.
class TRecordingLink : public TDataLink {
public:
  // The count is the number of records that the link wants buffered at once. The dataset sizes its
  // ring by it, which is how the tests below choose the ring size.
  explicit TRecordingLink(int32_t count = 1) { SetBufferCount(count); }
  std::vector<std::string> Log;

protected:
  void ActiveChanged() override { Log.push_back(Active() ? "active" : "inactive"); }
  void DataSetChanged() override { Log.push_back("changed"); }
  void DataSetScrolled(int32_t distance) override {
    Log.push_back("scrolled " + std::to_string(distance));
  }
  // A null field means that the record as a whole changed; it is logged as "record -" to tell it
  // from the change of a named field.
  void RecordChanged(TField* field) override {
    Log.push_back("record " + (field ? field->FieldName() : std::string("-")));
  }
  void EditingChanged() override { Log.push_back(Editing() ? "editing" : "browsing"); }
};

uint32_t TestSeed() {
  // Setting NX_SEED to the seed shown in a failure message repeats that run; without it each run
  // takes a new one.
  if (const char* s = std::getenv("NX_SEED")) return static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  return std::random_device{}();
}

TEST(DataSet, NavigationTable) {
  // Steps from the first record of five: the ID reached, Bof, Eof.
  struct TCase {
    const char* Steps;
    int32_t Id;
    bool Bof, Eof;
  };
  // Bof and Eof tell that a move hit the end, not that the record is the first or last. From the
  // first of five records, four Next calls reach ID 5 with Eof still false, and the fifth sets it.
  // First and Last set their flag at once.
  const TCase cases[] = {
      {"F", 1, true, false},      {"FN", 2, false, false},   {"FP", 1, true, false},
      {"L", 5, false, true},      {"LP", 4, false, false},   {"LN", 5, false, true},
      {"FNNNN", 5, false, false}, {"FNNNNN", 5, false, true}, {"LPPPPP", 1, true, false},
      {"LPPPP", 1, false, false}, {"FNNPN", 3, false, false}, {"LFN", 2, false, false},
  };
  // The ring sizes lie below and above the five rows, so the same steps are made with and without
  // the window having to slide. The results must not depend on it.
  for (int32_t buffers : {1, 2, 3, 7}) {
    TMemDataSet ds;
    MakeRows(ds, 5);
    TDataSource source;
    source.SetDataSet(&ds);
    TRecordingLink link(buffers);
    link.SetDataSource(&source);
    EXPECT_EQ(ds.BufferCount(), buffers);
    for (const TCase& c : cases) {
      for (const char* p = c.Steps; *p; ++p) {
        switch (*p) {
          case 'F': ds.First(); break;
          case 'L': ds.Last(); break;
          case 'N': ds.Next(); break;
          case 'P': ds.Prior(); break;
        }
      }
      EXPECT_EQ(ds.FieldByName("id").AsInteger(), c.Id) << c.Steps << " buffers " << buffers;
      EXPECT_EQ(ds.Bof(), c.Bof) << c.Steps << " buffers " << buffers;
      EXPECT_EQ(ds.Eof(), c.Eof) << c.Steps << " buffers " << buffers;
      EXPECT_EQ(ds.RecNo(), c.Id);
      // The active record is an index into the link's window, so it has to stay between 0 and the
      // ring size less one.
      EXPECT_LT(link.ActiveRecord(), buffers);
      EXPECT_GE(link.ActiveRecord(), 0);
    }
  }

  TMemDataSet empty;
  MakeRows(empty, 0);
  // In an empty dataset Bof and Eof are both true, and no move may change that; fields read as
  // Null instead of raising an error.
  for (auto step : {&TDataSet::First, &TDataSet::Last, &TDataSet::Next, &TDataSet::Prior}) {
    (empty.*step)();
    EXPECT_TRUE(empty.Bof());
    EXPECT_TRUE(empty.Eof());
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_TRUE(empty.FieldByName("ID").IsNull());
  }
}

// Random walks of moves and edits against a list of IDs; the ring must
// show the same current record, Bof and Eof whatever its size.
TEST(DataSet, RandomWalkFollowsAModel) {
  const uint32_t seed = TestSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 rnd(seed);
  // Setting NX_LONG asks for the longer walk; the default keeps ordinary runs short.
  const int steps = std::getenv("NX_LONG") ? 20000 : 1500;
  for (int32_t buffers : {1, 3, 4}) {
    TMemDataSet ds;
    MakeRows(ds, 6);
    TDataSource source;
    source.SetDataSet(&ds);
    TRecordingLink link(buffers);
    link.SetDataSource(&source);
    // The model is the list of IDs in row order with the current index and the two flags. Every
    // step is applied to the dataset and to the model, and the two are compared after it.
    std::vector<int32_t> model{1, 2, 3, 4, 5, 6};
    int32_t pos = 0, nextId = 7;
    bool bof = true, eof = false;
    ds.First();
    for (int step = 0; step < steps; ++step) {
      const int n = static_cast<int>(model.size());
      switch (rnd() % 8) {
        case 0: ds.First(); pos = 0; bof = true; eof = n == 0; break;
        // On an empty list pos becomes -1. This does no harm, because the branches that use pos
        // either stop when n is 0 or, for an insertion, take n instead.
        case 1: ds.Last(); pos = n - 1; eof = true; bof = n == 0; break;
        case 2: case 3: {
          ds.Next();
          if (n == 0) break;
          bof = false;
          // At the last row Next stays where it is and just sets Eof. Bof has been cleared before,
          // so in a list of one row Next from the start gives Bof false and Eof true.
          if (pos + 1 < n) { ++pos; eof = false; } else eof = true;
          break;
        }
        case 4: {
          ds.Prior();
          if (n == 0) break;
          eof = false;
          if (pos > 0) { --pos; bof = false; } else bof = true;
          break;
        }
        case 5: {
          const bool append = rnd() % 2;
          append ? ds.Append() : ds.Insert();
          ds.FieldByName("ID").SetAsInteger(nextId);
          ds.Post();
          // Insert puts the row before the current one and Append after the last. In an empty list
          // both come to position 0. After Post the new row is current, and neither flag is set.
          const int32_t at = append || n == 0 ? n : pos;
          model.insert(model.begin() + at, nextId++);
          pos = at;
          bof = eof = false;
          break;
        }
        case 6: {
          if (n == 0) {
            EXPECT_THROW(ds.Delete(), EDatabaseError);
            break;
          }
          ds.Delete();
          model.erase(model.begin() + pos);
          // The row after the deleted one moves up into its place, so pos stays; if the last row
          // went, the one before it becomes current.
          if (pos >= static_cast<int>(model.size())) pos = static_cast<int>(model.size()) - 1;
          bof = eof = model.empty();
          break;
        }
        case 7: {
          // rnd() % 7 gives 0 to 6, so the distance runs from -3 to 3. Zero is among them and must
          // change nothing.
          const int32_t distance = static_cast<int32_t>(rnd() % 7) - 3;
          const int32_t moved = ds.MoveBy(distance);
          if (n == 0 || distance == 0) break;
          if (distance > 0 && !eof) {
            bof = false;
            // MoveBy stops at the end and returns the distance actually covered. With six rows and
            // pos 4, a distance of 3 goes to 5 and returns 1, and Eof is set because 4 + 3 lies
            // beyond 5. Reaching the last row exactly leaves Eof false.
            const int32_t to = std::min(pos + distance, n - 1);
            EXPECT_EQ(moved, to - pos);
            eof = pos + distance > n - 1;
            pos = to;
          } else if (distance < 0 && !bof) {
            eof = false;
            const int32_t to = std::max(pos + distance, 0);
            EXPECT_EQ(moved, to - pos);
            bof = pos + distance < 0;
            pos = to;
          }
          break;
        }
      }
      // The checks are ASSERTs because once the dataset and the model differ, every later step
      // would only repeat the same failure.
      ASSERT_EQ(ds.Bof(), bof) << "step " << step << " buffers " << buffers;
      ASSERT_EQ(ds.Eof(), eof) << "step " << step << " buffers " << buffers;
      if (model.empty()) {
        ASSERT_TRUE(ds.IsEmpty());
      } else {
        ASSERT_EQ(ds.FieldByName("ID").AsInteger(), model[static_cast<size_t>(pos)])
            << "step " << step << " buffers " << buffers;
      }
      ASSERT_EQ(ds.RecordCount(), static_cast<int32_t>(model.size()));
    }
  }
}

TEST(DataSet, ResyncKeepsOrCentersTheActiveRecord) {
  TMemDataSet ds;
  MakeRows(ds, 9);
  TDataSource source;
  source.SetDataSet(&ds);
  TRecordingLink link(5);
  link.SetDataSource(&source);
  ds.First();
  ds.MoveBy(6);  // ID 7, the last of the ring
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 7);
  EXPECT_EQ(ds.ActiveRecordIndex(), 4);
  // A plain Resync leaves the active record at its index in the window, here 4 with the IDs 3 to 7
  // loaded.
  ds.Resync(0);
  EXPECT_EQ(ds.ActiveRecordIndex(), 4);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 7);
  // Resync rereads around the record under the cursor: bring it there.
  ds.UpdateCursorPos();
  ds.Resync(rmCenter);
  EXPECT_EQ(ds.ActiveRecordIndex(), 2);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 7);
  EXPECT_EQ(ds.BufferedRecords(), 5);  // 5 and 6 before, 8 and 9 after

  // The record under the cursor went away behind the dataset's back.
  ds.Last();
  ds.UpdateCursorPos();
  // Removing the row from the storage directly sends no message, so the dataset still believes
  // that its cursor is on ID 9. rmExact must then refuse, while mode 0 may settle on a neighbour.
  ds.Rows.pop_back();
  EXPECT_EQ(ExceptionText<EDatabaseError>([&] { ds.Resync(rmExact); }), "Record not found");
  ds.Resync(0);  // a neighbour takes its place
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 8);
  EXPECT_EQ(ds.ActiveRecordIndex(), 4);
}

TEST(DataSet, EditingRunsItsEventsInOrder) {
  TMemDataSet ds;
  MakeRows(ds, 2);
  std::vector<std::string> log;
  // Builds a handler that writes its own event name into the log. The log is captured by
  // reference, so all the handlers share it, and the name is a string literal that outlives them.
  auto note = [&](const char* what) { return [&log, what](TDataSet&) { log.push_back(what); }; };
  ds.BeforeInsert = note("BeforeInsert");
  ds.AfterInsert = note("AfterInsert");
  ds.OnNewRecord = [&](TDataSet& d) {
    log.push_back("OnNewRecord");
    d.FieldByName("NAME").SetAsString("new");
  };
  ds.BeforeEdit = note("BeforeEdit");
  ds.AfterEdit = note("AfterEdit");
  ds.BeforePost = note("BeforePost");
  ds.AfterPost = note("AfterPost");
  ds.BeforeCancel = note("BeforeCancel");
  ds.AfterCancel = note("AfterCancel");
  ds.BeforeDelete = note("BeforeDelete");
  ds.AfterDelete = note("AfterDelete");
  ds.BeforeScroll = note("BeforeScroll");
  ds.AfterScroll = note("AfterScroll");

  struct TCase {
    std::function<void()> Action;
    std::vector<std::string> Events;
  };
  // The cases depend on their order, since each starts in the state that the one before left.
  // First drops the new row, Edit and the write change AMOUNT of row 1 to 9, Next posts that
  // because the record is modified, and Delete removes row 2. What remains is the single row
  // checked at the end.
  const TCase cases[] = {
      {[&] { ds.Append(); },
       {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert", "AfterScroll"}},
      // Only OnNewRecord set a value: moving on drops the record.
      {[&] { ds.First(); }, {"BeforeCancel", "AfterCancel", "BeforeScroll", "AfterScroll"}},
      {[&] { ds.Edit(); }, {"BeforeEdit", "AfterEdit"}},
      {[&] { ds.FieldByName("AMOUNT").SetAsFloat(9); }, {}},
      {[&] { ds.Next(); }, {"BeforePost", "AfterPost", "BeforeScroll", "AfterScroll"}},
      {[&] { ds.Delete(); },
       {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"}},
  };
  for (const TCase& c : cases) {
    log.clear();
    c.Action();
    EXPECT_EQ(log, c.Events);
  }
  ASSERT_EQ(ds.Rows.size(), 1u);
  EXPECT_EQ(ds.RowValue(ds.Rows[0], "AMOUNT").AsDouble(), 9.0);
  EXPECT_EQ(ds.RecordCount(), 1);
}

TEST(DataSet, RequiredFieldsAndWritesOutsideEditing) {
  TMemDataSet ds;
  MakeRows(ds, 1);
  ds.Append();
  ds.FieldByName("NAME").SetAsString("no id");
  EXPECT_EQ(ExceptionText<EDatabaseError>([&] { ds.Post(); }), "Field 'ID' must have a value");
  // A refused Post leaves the dataset in insert state with the record's values, so the user can
  // supply the missing ID or cancel.
  EXPECT_EQ(ds.State(), dsInsert);
  ds.Cancel();
  EXPECT_EQ(ds.Rows.size(), 1u);
  EXPECT_EQ(ExceptionText<EDatabaseError>([&] { ds.FieldByName("NAME").SetAsString("x"); }),
            "Dataset not in edit or insert mode");
  ds.Close();
  EXPECT_EQ(ExceptionText<EDatabaseError>([&] { ds.Edit(); }),
            "Cannot perform this operation on a closed dataset");
}

TEST(DataSet, ErrorActionsRetryAbortOrFail) {
  for (TDataAction action : {daFail, daAbort, daRetry}) {
    TMemDataSet ds;
    MakeRows(ds, 1);
    int failures = 0;
    // Only the first attempt fails, so a retry can succeed. If the hook kept failing, daRetry
    // would call the error event again and again.
    ds.PostHook = [&] {
      if (failures++ == 0) throw EDatabaseError("key violation");
    };
    int asked = 0;
    ds.OnPostError = [&](TDataSet& d, EDatabaseError& e, TDataAction& a) {
      ++asked;
      EXPECT_EQ(e.Message, "key violation");
      EXPECT_EQ(a, daFail);
      // The handler can repair the record before asking for a retry; the stored "fixed" proves
      // that the second attempt used the changed value.
      if (action == daRetry) d.FieldByName("NAME").SetAsString("fixed");
      a = action;
    };
    ds.First();
    ds.Edit();
    ds.FieldByName("NAME").SetAsString("changed");
    switch (action) {
      case daFail:
        EXPECT_THROW(ds.Post(), EDatabaseError);
        EXPECT_EQ(ds.State(), dsEdit);
        break;
      case daAbort:
        // daAbort replaces the error with EAbort, while daFail lets the original one through. In
        // both cases the edit stays open and nothing typed is lost.
        EXPECT_THROW(ds.Post(), EAbort);
        EXPECT_EQ(ds.State(), dsEdit);
        break;
      default:
        ds.Post();
        EXPECT_EQ(ds.State(), dsBrowse);
        EXPECT_EQ(ds.RowValue(ds.Rows[0], "NAME").AsString(), "fixed");
        break;
    }
    EXPECT_EQ(asked, 1);
  }

  // Edit and Delete have their own events; other exceptions pass by them.
  TMemDataSet ds;
  MakeRows(ds, 2);
  ds.EditHook = [] { throw EDatabaseError("record locked"); };
  int asked = 0;
  ds.OnEditError = [&](TDataSet&, EDatabaseError&, TDataAction& a) {
    // The hook fails each time, so the event runs three times: the first two answers ask for a
    // retry and the third gives up.
    a = ++asked < 3 ? daRetry : daFail;
  };
  EXPECT_THROW(ds.Edit(), EDatabaseError);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(ds.State(), dsBrowse);
  // Only database errors are offered to the event. Another exception goes straight to the caller,
  // which is why the count stays at 3.
  ds.EditHook = [] { throw std::runtime_error("other"); };
  EXPECT_THROW(ds.Edit(), std::runtime_error);
  EXPECT_EQ(asked, 3);
}

TEST(DataSet, CalculatedFieldsFollowTheRecordAndItsEdits) {
  TMemDataSet ds;
  ds.FieldDefs().Add("ID", ftInteger);
  ds.FieldDefs().Add("AMOUNT", ftFloat);
  auto total = std::make_unique<TFloatField>();
  total->SetFieldName("Double");
  total->SetFieldKind(fkCalculated);
  auto label = std::make_unique<TStringField>(12);
  label->SetFieldName("LABEL");
  label->SetFieldKind(fkCalculated);
  int calls = 0;
  // Runs while the dataset is in the dsCalcFields state, in which calculated fields can be written
  // without a call to Edit. A field that the handler does not set stays Null, as DOUBLE does when
  // AMOUNT is Null.
  ds.OnCalcFields = [&](TDataSet& d) {
    ++calls;
    EXPECT_EQ(d.State(), dsCalcFields);
    if (!d.FieldByName("AMOUNT").IsNull())
      d.FieldByName("DOUBLE").SetAsFloat(d.FieldByName("AMOUNT").AsFloat() * 2);
    d.FieldByName("LABEL").SetAsString("#" + d.FieldByName("ID").AsString());
  };
  // Persistent fields: the data fields must be listed too.
  for (const char* name : {"ID", "AMOUNT"}) {
    auto f = CreateFieldOfType(name[0] == 'I' ? ftInteger : ftFloat, 0);
    f->SetFieldName(name);
    ds.AddField(std::move(f));
  }
  ds.AddField(std::move(total));
  ds.AddField(std::move(label));
  ds.Open();
  // The values take what their native buffers need, 8 bytes for the float and 12 + 1 for the text,
  // with one more byte for each field: 9 + 14.
  EXPECT_EQ(ds.CalcFieldsSize(), 9 + 14);
  ds.Append();
  ds.FieldByName("ID").SetAsInteger(7);
  EXPECT_EQ(ds.FieldByName("LABEL").AsString(), "#7");  // recomputed as ID changed
  EXPECT_TRUE(ds.FieldByName("DOUBLE").IsNull());
  ds.FieldByName("AMOUNT").SetAsFloat(2.25);
  EXPECT_EQ(ds.FieldByName("DOUBLE").AsFloat(), 4.5);
  ds.Post();
  ds.Append();
  ds.FieldByName("ID").SetAsInteger(8);
  ds.Post();
  ds.First();
  EXPECT_EQ(ds.FieldByName("DOUBLE").AsFloat(), 4.5);
  EXPECT_EQ(ds.FieldByName("LABEL").AsString(), "#7");
  ds.Next();
  // The earlier row had 4.5 here. A value left over from it would show that the buffer was not
  // cleared between two records.
  EXPECT_TRUE(ds.FieldByName("DOUBLE").IsNull());  // cleared before each computation
  EXPECT_EQ(ds.FieldByName("LABEL").AsString(), "#8");
  // Setting a calculated field while editing does not modify the record.
  ds.Edit();
  ds.FieldByName("DOUBLE").SetAsFloat(1);
  EXPECT_FALSE(ds.Modified());
  ds.Cancel();
  EXPECT_GT(calls, 0);
  ds.Close();
  EXPECT_EQ(ds.FieldCount(), 4);  // persistent fields stay
}

TEST(DataSet, DataLinksHearStateScrollsAndFieldChanges) {
  TMemDataSet ds;
  ds.FieldDefs().Add("ID", ftInteger);
  ds.FieldDefs().Add("NAME", ftString, 10);
  TDataSource source;
  source.SetDataSet(&ds);
  TRecordingLink link(3);
  link.SetDataSource(&source);
  ds.Open();
  // The link was attached before Open, so opening is reported once as "active" without a separate
  // "changed".
  EXPECT_EQ(link.Log, (std::vector<std::string>{"active"}));
  for (int i = 1; i <= 5; ++i) {
    ds.Append();
    ds.FieldByName("ID").SetAsInteger(i);
    ds.Post();
  }
  ds.First();
  // Three of the five rows fit in the window. From the first row, two Next calls only move the
  // active record inside it, giving distance 0, and the third shifts the rows by one.
  EXPECT_EQ(link.RecordCount(), 3);
  link.Log.clear();
  ds.Next();
  ds.Next();
  ds.Next();  // the window moves by one
  EXPECT_EQ(link.Log, (std::vector<std::string>{"scrolled 0", "scrolled 0", "scrolled -1"}));
  EXPECT_EQ(link.ActiveRecord(), 2);
  link.Log.clear();
  ds.Edit();
  ds.FieldByName("NAME").SetAsString("x");
  ds.Post();
  // Edit announces the new state and then the whole record, the write names its field, and Post
  // ends the edit and reports the data as changed. Links that redraw themselves rely on this
  // order.
  EXPECT_EQ(link.Log, (std::vector<std::string>{"editing", "record -", "record NAME",
                                                "browsing", "changed"}));
  link.Log.clear();
  // Between DisableControls and EnableControls the moves are made but not announced; a single
  // "changed" afterwards makes the link catch up.
  ds.DisableControls();
  ds.First();
  ds.Last();
  EXPECT_TRUE(link.Log.empty());
  ds.EnableControls();
  EXPECT_EQ(link.Log, (std::vector<std::string>{"changed"}));
  link.Log.clear();
  // To a link, a disabled source looks like a closed dataset, so switching it off and on again is
  // heard as "inactive" and "active" although the dataset stayed open.
  source.SetEnabled(false);
  source.SetEnabled(true);
  ds.Close();
  EXPECT_EQ(link.Log, (std::vector<std::string>{"inactive", "active", "inactive"}));

  // Links and sources may go in any order.
  auto early = std::make_unique<TDataSource>();
  TRecordingLink orphan;
  orphan.SetDataSource(early.get());
  early->SetDataSet(&ds);
  // Destroying the source must clear the link's pointer, or the link would later detach itself
  // from an object that is gone.
  early.reset();
  EXPECT_EQ(orphan.DataSource(), nullptr);
}

// A detail dataset that shows the rows whose MASTER equals the master's ID.
class TDetailDataSet : public TMemDataSet {
public:
  TDetailDataSet() : Link(this) {
    // Runs when the master's linked value changes. The value is captured by copy, so the filter
    // keeps comparing with it until the next change. First is needed afterwards because the
    // current row may no longer be among the visible ones.
    Link.OnMasterChange = [this] {
      const int32_t master = Link.Fields()[0]->AsInteger();
      Visible = [this, master](const TRow& row) {
        return RowValue(row, "MASTER").AsInteger() == master;
      };
      ++Changes;
      if (Active()) First();
    };
    // Without a usable master there is nothing to compare with, so the filter is removed and all
    // the rows show.
    Link.OnMasterDisable = [this] { Visible = nullptr; };
  }
  TDataSource* GetDataSource() const override { return Link.DataSource(); }
  TMasterDataLink Link;
  int Changes = 0;
};

TEST(DataSet, MasterLinksDriveTheDetail) {
  TMemDataSet master;
  MakeRows(master, 3);
  TDataSource masterSource;
  masterSource.SetDataSet(&master);
  TDetailDataSet detail;
  detail.FieldDefs().Add("MASTER", ftInteger);
  detail.FieldDefs().Add("LINE", ftInteger);
  detail.Open();
  for (int m : {1, 1, 3, 2, 3, 3}) {
    detail.Append();
    detail.FieldByName("MASTER").SetAsInteger(m);
    detail.FieldByName("LINE").SetAsInteger(static_cast<int32_t>(detail.Rows.size()) + 1);
    detail.Post();
  }
  detail.Link.SetDataSource(&masterSource);
  detail.Link.SetFieldNames("id");
  auto lines = [&] {
    std::vector<int32_t> out;
    // Walks the detail from its start, which moves its cursor; the rows visited are those that the
    // current filter lets through.
    for (detail.First(); !detail.Eof(); detail.Next())
      out.push_back(detail.FieldByName("LINE").AsInteger());
    return out;
  };
  master.First();
  EXPECT_EQ(lines(), (std::vector<int32_t>{1, 2}));
  master.Next();
  EXPECT_EQ(lines(), (std::vector<int32_t>{4}));
  master.Last();
  EXPECT_EQ(lines(), (std::vector<int32_t>{3, 5, 6}));
  // A change of a field the link does not name is not a master change.
  master.Edit();
  const int changes = detail.Changes;
  master.FieldByName("NAME").SetAsString("other");
  EXPECT_EQ(detail.Changes, changes);
  // A change of the linked field counts at once, while the master is still being edited and before
  // any Post.
  master.FieldByName("ID").SetAsInteger(1);
  EXPECT_EQ(detail.Changes, changes + 1);
  master.Cancel();
  master.Close();
  EXPECT_EQ(lines().size(), 6u);  // disabled: every row

  // The detail cannot feed its own master.
  TDataSource detailSource;
  detailSource.SetDataSet(&detail);
  EXPECT_EQ(ExceptionText<EDatabaseError>([&] { detail.Link.SetDataSource(&detailSource); }),
            "Circular datalinks are not allowed");
  // The circle is refused from the other side as well: the master's source may not be pointed at
  // the detail that already depends on it.
  EXPECT_THROW(masterSource.SetDataSet(&detail), EDatabaseError);
}

TEST(DataSet, BookmarksCarryTheirLength) {
  TMemDataSet ds;
  MakeRows(ds, 4);
  ds.First();
  ds.Next();
  const TBookmark second = ds.GetBookmark();
  ASSERT_EQ(second.size(), 4u);
  ds.Last();
  const TBookmark last = ds.GetBookmark();
  EXPECT_LT(ds.CompareBookmarks(second, last), 0);
  EXPECT_GT(ds.CompareBookmarks(last, second), 0);
  EXPECT_EQ(ds.CompareBookmarks(second, second), 0);
  // An empty bookmark can be compared without an error: the result is 1 when it comes first, -1
  // when it comes second, and 0 when both are empty.
  EXPECT_EQ(ds.CompareBookmarks({}, second), 1);
  EXPECT_EQ(ds.CompareBookmarks(second, {}), -1);
  EXPECT_EQ(ds.CompareBookmarks({}, {}), 0);
  ds.GotoBookmark(second);
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 2);
  EXPECT_FALSE(ds.Bof());
  EXPECT_TRUE(ds.BookmarkValid(second));
  ds.Delete();
  // A bookmark belongs to its row and not to a position, so it turns invalid with the deletion
  // even though another row has taken the second place.
  EXPECT_FALSE(ds.BookmarkValid(second));
  EXPECT_THROW(ds.GotoBookmark(second), EDatabaseError);
  // Three bytes cannot be a bookmark of this dataset, whose bookmarks have four; the length is
  // checked instead of reading past the end.
  EXPECT_THROW(ds.GotoBookmark(TBookmark{1, 2, 3}), EDatabaseError);
  ds.Append();
  EXPECT_TRUE(ds.GetBookmark().empty());  // an inserted record has none yet
  ds.Cancel();
}

TEST(DataSet, FieldsByNameAndFromDefinitions) {
  TMemDataSet ds;
  ds.FieldDefs().Add("Regist", ftString, 10, true);
  TFieldDef& hidden = ds.FieldDefs().AddFieldDef();
  hidden.Name = "RecRev";
  hidden.DataType = ftInteger;
  // The attributes of a definition become properties of the field created from it: the hidden
  // column is not visible, and the read-only one refuses writes. InternalCalcField decides the
  // field's kind.
  hidden.Attributes = FieldAttr(faHiddenCol) | FieldAttr(faReadonly);
  hidden.InternalCalcField = true;
  TFieldDef& amount = ds.FieldDefs().AddFieldDef();
  amount.Name = "Amount";
  amount.DataType = ftBCD;
  amount.Size = 2;
  amount.Precision = 10;
  ds.Open();
  ASSERT_EQ(ds.FieldCount(), 3);
  EXPECT_EQ(&ds.FieldByName("REGIST"), &ds.Fields(0));
  EXPECT_EQ(&ds.FieldByName("recrev"), &ds.Fields(1));
  // Case is ignored in a name but blanks are not, so a trailing space makes it another name.
  EXPECT_EQ(ds.FindField("Regist "), nullptr);
  EXPECT_EQ(ExceptionText<EDatabaseError>([&] { ds.FieldByName("none"); }),
            "Field 'none' not found");
  EXPECT_THROW(ds.Fields(3), EListError);
  EXPECT_EQ(ds.Fields(0).ClassName(), "TStringField");
  EXPECT_TRUE(ds.Fields(0).Required());
  EXPECT_EQ(ds.Fields(1).FieldKind(), fkInternalCalc);
  EXPECT_FALSE(ds.Fields(1).Visible());
  EXPECT_TRUE(ds.Fields(1).ReadOnly());
  EXPECT_EQ(ds.Fields(2).ClassName(), "TBCDField");
  // FieldNo counts the definitions from 1, whereas Index counts the fields from 0.
  EXPECT_EQ(ds.Fields(2).FieldNo(), 3);
  EXPECT_EQ(ds.Fields(1).Index(), 1);
  ds.Append();
  EXPECT_EQ(ExceptionText<EDatabaseError>([&] { ds.FieldByName("RECREV").SetAsInteger(1); }),
            "Field 'RecRev' cannot be modified");
  ds.Cancel();
  ds.Close();
  EXPECT_EQ(ds.FieldCount(), 0);  // default fields go with the cursor
  EXPECT_THROW(ds.FieldDefs().Add("REGIST", ftInteger), EDatabaseError);
}

TEST(DataSet, NativeBuffersThroughTheFieldFamily) {
  // Written, then read back from the stored row through the record image.
  struct TCase {
    TFieldType Type;
    int32_t Size;
    Variant Written;
    std::string Text;  // AsString after the round trip
  };
  const TDateTime day = EncodeDate(2017, 3, 4);
  // The text column shows what each type keeps. Text is cut to the field's size, so "G-ABCDEF"
  // becomes "G-ABC", and the wide field keeps three characters. A date field drops the time of
  // day. The size 2 of the ftBCD field does not round the value: all four decimals of 12.3456 come
  // back.
  const TCase cases[] = {
      {ftString, 5, Variant("G-ABCDEF"), "G-ABC"},
      {ftWideString, 3, Variant(u"\u00e9t\u00e9s"), "\xe9t\xe9"},
      {ftSmallint, 0, Variant(-1234), "-1234"},
      {ftWord, 0, Variant(65535), "65535"},
      {ftInteger, 0, Variant("42"), "42"},
      {ftLargeint, 0, Variant(int64_t{1} << 40), "1099511627776"},
      {ftBoolean, 0, Variant(true), "True"},
      {ftFloat, 0, Variant(2.5), "2.5"},
      {ftBCD, 2, Variant(Currency::FromRaw(123456)), "12.3456"},
      {ftDate, 0, Variant::FromDateTime(day + 0.5), DateToStr(day)},
      {ftTime, 0, Variant::FromDateTime(0.75), TimeToStr(0.75)},
      {ftDateTime, 0, Variant::FromDateTime(day + 0.25), DateTimeToStr(day + 0.25)},
  };
  TMemDataSet ds;
  for (size_t i = 0; i < std::size(cases); ++i)
    ds.FieldDefs().Add("F" + std::to_string(i), cases[i].Type, cases[i].Size);
  ds.FieldDefs().Add("EMPTY", ftInteger);
  ds.Open();
  ds.Append();
  for (size_t i = 0; i < std::size(cases); ++i)
    ds.Fields(static_cast<int32_t>(i)).SetValue(cases[i].Written);
  ds.Post();
  // Closing and opening again makes sure that the values below are read from the stored rows and
  // not from a buffer left by the edit.
  ds.Close();
  ds.Open();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TField& f = ds.Fields(static_cast<int32_t>(i));
    EXPECT_EQ(f.AsString(), cases[i].Text) << f.FieldName();
    EXPECT_FALSE(f.IsNull());
    EXPECT_EQ(f.DataType(), cases[i].Type);
  }
  EXPECT_EQ(ds.FieldByName("F2").AsInteger(), -1234);
  EXPECT_EQ(ds.FieldByName("F7").AsFloat(), 2.5);
  EXPECT_EQ(ds.FieldByName("F9").AsDateTime(), day);
  EXPECT_TRUE(ds.FieldByName("EMPTY").IsNull());
  // A Null field answers typed reads with a neutral value, 0 or empty text. Only IsNull tells it
  // apart from a stored 0.
  EXPECT_EQ(ds.FieldByName("EMPTY").AsInteger(), 0);
  EXPECT_EQ(ds.FieldByName("EMPTY").AsString(), "");
  ds.Edit();
  // The two errors differ in kind: "x" cannot be read as a number at all, while 70000 is a number
  // that does not fit the 16-bit field.
  EXPECT_THROW(ds.FieldByName("F4").SetAsString("x"), EConvertError);
  EXPECT_THROW(ds.FieldByName("F2").SetAsInteger(70000), EVariantError);
  ds.FieldByName("F4").SetAsString("");  // clears a number
  EXPECT_TRUE(ds.FieldByName("F4").IsNull());
  ds.Cancel();
}

TEST(DataSet, BlockReadsGoThroughTheHook) {
  TMemDataSet ds;
  MakeRows(ds, 3);
  ds.First();
  // A block size above 0 puts the dataset in the block read state, in which it can only go
  // forwards. Prior and Last are refused until the size is set back to 0, which returns it to
  // browsing.
  ds.SetBlockReadSize(100);
  EXPECT_EQ(ds.State(), dsBlockRead);
  EXPECT_TRUE(ds.IsUniDirectional());
  std::vector<int32_t> ids;
  for (; !ds.Eof(); ds.Next()) ids.push_back(ds.FieldByName("ID").AsInteger());
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
  // One block read for each of the three Next calls in the loop, including the last one, which
  // finds the end.
  EXPECT_EQ(ds.BlockReads, 3);
  EXPECT_THROW(ds.Prior(), EDatabaseError);
  EXPECT_THROW(ds.Last(), EDatabaseError);
  ds.SetBlockReadSize(0);
  EXPECT_EQ(ds.State(), dsBrowse);
  ds.Last();
  EXPECT_EQ(ds.FieldByName("ID").AsInteger(), 3);
}

TEST(DataSet, IndexDefsFindIndexesForFields) {
  TIndexDefs defs;
  defs.Add("Primary", "ID", IndexOpt(ixPrimary) | IndexOpt(ixUnique));
  defs.Add("DateDep", "DATE;DEP;TEST", 0);
  defs.Add("Regist", "REGIST", IndexOpt(ixCaseInsensitive));
  defs.Add("DateOnly", "Date", 0);
  struct TCase {
    const char* Fields;
    const char* Index;  // nullptr: none
  };
  // An index serves a list of fields that forms the beginning of its own, without regard to case
  // and blanks. DATE;TEST leaves out the DEP in between, and DEP does not come first, so neither
  // is served. For DATE the exact DateOnly is preferred to the longer DateDep, though DateDep was
  // added earlier.
  const TCase cases[] = {
      {"id", "Primary"},        {"DATE", "DateOnly"}, {"date; dep", "DateDep"},
      {"DATE;DEP;TEST", "DateDep"}, {"REGIST", "Regist"}, {"DEP", nullptr},
      {"DATE;TEST", nullptr},   {"", nullptr},
  };
  for (const TCase& c : cases) {
    if (c.Index) {
      EXPECT_EQ(defs.FindIndexForFields(c.Fields).Name, c.Index) << c.Fields;
    } else {
      EXPECT_EQ(ExceptionText<EDatabaseError>([&] { defs.FindIndexForFields(c.Fields); }),
                Format(SNoIndexForFields, c.Fields));
    }
  }
  // With false passed, the case-insensitive index on REGIST is not accepted, although
  // FindIndexForFields finds it.
  EXPECT_EQ(defs.GetIndexForFields("REGIST", false), nullptr);
  EXPECT_EQ(defs.Find("regist").Options, IndexOpt(ixCaseInsensitive));
  EXPECT_THROW(defs.Add("REGIST", "X", 0), EDatabaseError);
  EXPECT_EQ(ExceptionText<EDatabaseError>([&] { defs.Find("None"); }), "Index 'None' not found");
}

TEST(DataSet, BlobFieldsGoThroughTheDatasetsStreams) {
  TMemDataSet ds;
  ds.FieldDefs().Add("NOTES", ftMemo);
  ds.FieldDefs().Add("WIDE", ftWideMemo);
  ds.FieldDefs().Add("DATA", ftBlob);
  ds.Open();
  EXPECT_EQ(ds.Fields(0).ClassName(), "TMemoField");
  ds.Append();
  ds.FieldByName("NOTES").SetAsString(std::string(3000, 'n'));
  ds.FieldByName("WIDE").SetAsWideString(u"\u65E5\u672C");
  ds.FieldByName("DATA").SetValue(Variant::FromBytes(std::vector<uint8_t>{0, 1, 2, 0}));
  ds.Post();
  ds.First();
  EXPECT_EQ(ds.FieldByName("NOTES").AsString(), std::string(3000, 'n'));
  EXPECT_EQ(ds.FieldByName("WIDE").Value().WideRef(), u"\u65E5\u672C");
  // The expected text needs its explicit length of 4, because the data starts and ends with a zero
  // byte; built from the literal alone it would be empty.
  EXPECT_EQ(ds.FieldByName("DATA").AsString(), std::string("\0\1\2\0", 4));
  ds.Edit();
  ds.FieldByName("NOTES").Clear();
  ds.Post();
  EXPECT_TRUE(ds.FieldByName("NOTES").IsNull());
  EXPECT_THROW(ds.FieldByName("DATA").SetAsString("x"), EDatabaseError);  // not editing
}

class TNotedComponent : public TComponent {
public:
  std::vector<TComponent*> Gone;

protected:
  void Notification(TComponent* component, TOperation operation) override {
    // Insertions are reported through the same method, so removals are picked out. The pointer is
    // kept only for comparison, since the component is being destroyed when the message comes.
    if (operation == opRemove) Gone.push_back(component);
  }
};

TEST(DataSet, ComponentsHearWhenALinkedOneGoes) {
  TNotedComponent keeper;
  auto a = std::make_unique<TNotedComponent>();
  auto b = std::make_unique<TNotedComponent>();
  a->SetName("A");
  EXPECT_EQ(a->Name(), "A");
  EXPECT_EQ(a->ClassName(), "TComponent");
  a->FreeNotification(&keeper);
  b->FreeNotification(&keeper);
  b->RemoveFreeNotification(&keeper);
  // The address is taken before the reset, because afterwards there is no object left to ask. b
  // has withdrawn its request, so only a may appear in the list.
  TComponent* aptr = a.get();
  a.reset();
  b.reset();
  EXPECT_EQ(keeper.Gone, (std::vector<TComponent*>{aptr}));
  // The survivor's list no longer holds the dead one: going later is quiet.
  auto c = std::make_unique<TNotedComponent>();
  // c was declared after keeper and is therefore destroyed before it, at a time when keeper can
  // still receive the message.
  c->FreeNotification(&keeper);
  keeper.Gone.clear();
}

TEST(DBTest, ParamsCopyAndCompare) {
  TParams a;
  a.CreateParam(ftInteger, "Id", ptInput).SetValue(Variant(int32_t{1}));
  a.CreateParam(ftString, "Name", ptInput);
  TParams b(a);
  EXPECT_TRUE(b.IsEqual(a));
  // A copy owns parameters of its own; if the two lists shared them, the changes below would reach
  // a as well and every comparison would find them equal.
  EXPECT_NE(&b.Items(0), &a.Items(0));

  struct TChange {
    const char* Why;
    std::function<void(TParams&)> Apply;
  };
  // Each change is made to a fresh copy, so it must break the equality by itself. The number 1 and
  // the text "1" count as different, because the kind of the value is compared too.
  const TChange changes[] = {
      {"value", [](TParams& p) { p.Items(0).SetValue(Variant(int32_t{2})); }},
      {"null", [](TParams& p) { p.Items(0).Clear(); }},
      {"value kind", [](TParams& p) { p.Items(0).SetValue(Variant("1")); }},
      {"type", [](TParams& p) { p.Items(1).DataType = ftWideString; }},
      {"kind", [](TParams& p) { p.Items(1).ParamType = ptOutput; }},
      {"name", [](TParams& p) { p.Items(1).Name = "Other"; }},
      {"count", [](TParams& p) { p.CreateParam(ftUnknown, "x", ptUnknown); }},
  };
  for (const TChange& c : changes) {
    TParams changed(a);
    c.Apply(changed);
    EXPECT_FALSE(changed.IsEqual(a)) << c.Why;
  }

  // Values go by name; other parameters stay.
  TParams target;
  target.CreateParam(ftUnknown, "NAME", ptInput);
  target.CreateParam(ftUnknown, "Kept", ptInput).SetValue(Variant("k"));
  TParams source;
  source.CreateParam(ftString, "name", ptInput).SetValue(Variant("n"));
  // A value finds its parameter by name without regard to case and brings its data type along. The
  // target keeps its own spelling of the name, and a parameter without a counterpart in the source
  // is left alone.
  target.AssignValues(source);
  EXPECT_EQ(target.Items(0).DataType, ftString);
  EXPECT_EQ(target.Items(0).Value().AsString(), "n");
  EXPECT_EQ(target.Items(0).Name, "NAME");
  EXPECT_EQ(target.Items(1).Value().AsString(), "k");
}

TEST(DBTest, ParamDataSizes) {
  struct TCase {
    TFieldType Type;
    Variant Value;
    int32_t Size;
  };
  // Text counts its terminator: "abc" needs 4 bytes and the wide "ab" needs (2 + 1) * 2 = 6. Bytes
  // have none and count as they are, and a Null needs no room.
  const TCase cases[] = {
      {ftString, Variant("abc"), 4},
      {ftString, Variant::Null(), 0},
      {ftWideString, Variant(u"ab"), 6},
      {ftBlob, Variant::FromBytes({1, 2, 3}), 3},
      {ftInteger, Variant(int32_t{5}), 4},
      {ftLargeint, Variant(int64_t{5}), 8},
  };
  for (const TCase& c : cases) {
    TParam p("p", c.Type, ptInput);
    if (!c.Value.IsNull()) p.SetValue(c.Value);
    EXPECT_EQ(p.GetDataSize(), c.Size) << int(c.Type);
  }
}

TEST(DBTest, ProviderDefaultsOfADataset) {
  TMemDataSet ds;
  MakeRows(ds, 1);
  EXPECT_FALSE(ds.PSIsSQLBased());
  EXPECT_EQ(ds.PSGetKeyFields(), "");
  ds.FieldByName("NAME").ProviderFlags = pfInKey;
  EXPECT_EQ(ds.PSGetKeyFields(), "NAME");
  // A plain dataset has no SQL behind it, so the default way to execute a statement is to refuse.
  EXPECT_THROW(ds.PSExecuteStatement("DELETE FROM T", TParams(), nullptr), EDatabaseError);

  const EUpdateError prev("first", "ctx", 7, 0, nullptr);
  auto wrapped = ds.PSGetUpdateException(std::make_exception_ptr(EDatabaseError("bad")), &prev);
  // A foreign error is wrapped and takes its message along; the code 7 of the error before it is
  // kept as PreviousError, so a chain of failures can be followed. An exception that is already an
  // EUpdateError comes back with its own code and context instead of being wrapped again.
  EXPECT_EQ(wrapped->Message, "bad");
  EXPECT_EQ(wrapped->ErrorCode, 0);
  EXPECT_EQ(wrapped->PreviousError, 7);
  auto kept = ds.PSGetUpdateException(std::make_exception_ptr(prev), nullptr);
  EXPECT_EQ(kept->ErrorCode, 7);
  EXPECT_EQ(kept->Context, "ctx");
}

// ---------------------------------------------------------------------------
// Typed reads and writes straight through the native buffer answer what the
// Variant path answers: the same dataset with FieldValueInBuffer False is
// the reference.

class TVariantPathDataSet : public TMemDataSet {
public:
  bool FieldValueInBuffer(const TField&) const override { return false; }
};

struct TTypedCase {
  TFieldType Type;
  int32_t Size;
};

const TTypedCase kTypedCases[] = {
    {ftString, 8},   {ftFixedChar, 4}, {ftGuid, 38},     {ftWideString, 6}, {ftSmallint, 0},
    {ftWord, 0},     {ftInteger, 0},   {ftAutoInc, 0},   {ftLargeint, 0},   {ftFloat, 0},
    {ftCurrency, 0}, {ftBCD, 4},       {ftFMTBcd, 8},    {ftBoolean, 0},    {ftDate, 0},
    {ftTime, 0},     {ftDateTime, 0},  {ftBytes, 4},
};

// Values stored through SetValue (the same path on both sides), Null first.
const Variant kStoredValues[] = {
    Variant::Null(), Variant(int32_t(0)), Variant(int32_t(-7)), Variant(int32_t(40000)),
    Variant(int64_t(1) << 40), Variant(2.75), Variant(-1.5e12), Variant(true),
    Variant(std::string("12")), Variant(std::string("abcdefghijk")),
    Variant(std::string("2.5")), Variant::FromDateTime(45000.75),
};

// One record with the one field F, in edit mode.
TField& OpenOne(TMemDataSet& ds, const TTypedCase& c) {
  // Posting the empty row and editing it again makes the field start as Null in an existing record
  // rather than in one being inserted. The returned reference belongs to the dataset and is good
  // only as long as the field exists.
  ds.FieldDefs().Add("F", c.Type, c.Size);
  ds.Open();
  ds.Append();
  ds.Post();
  ds.Edit();
  return ds.FieldByName("F");
}

// The field F of each path, on one record in edit mode.
struct TTypedPair {
  // The datasets are declared before the references, and members are set up in the order of their
  // declaration. Moving A or B above them would open a dataset that has not been constructed yet.
  explicit TTypedPair(const TTypedCase& c) : A(OpenOne(Typed, c)), B(OpenOne(Reference, c)) {}
  TMemDataSet Typed;
  TVariantPathDataSet Reference;
  TField& A;
  TField& B;
};

TEST(TypedFieldAccess, ReadsMatchTheVariantPath) {
  for (const TTypedCase& c : kTypedCases) {
    TTypedPair pair(c);
    TField& a = pair.A;
    TField& b = pair.B;
    for (const Variant& value : kStoredValues) {
      // Outcome turns success or failure into text, so that the two sides can be compared even
      // when a value is refused. If they already disagree on storing it, comparing the reads would
      // say nothing more, and the loop goes on with the next value.
      const std::string stored = Outcome([&] { b.SetValue(value); return true; });
      if (stored != Outcome([&] { a.SetValue(value); return true; })) {
        ADD_FAILURE() << "type " << int(c.Type) << " value " << Describe(value);
        continue;
      }
      // Runs for refused values too, so both paths must also agree on what a field holds after a
      // failed store.
      EXPECT_EQ(Reads(a), Reads(b)) << "type " << int(c.Type) << " value " << Describe(value)
                                    << " stored " << stored;
    }
  }
}

TEST(TypedFieldAccess, WritesMatchTheVariantPath) {
  using TWrite = std::function<void(TField&)>;
  // The writes include values at or beyond the limits of some types: 65535 fits ftWord but not
  // ftSmallint, and -70000 fits neither. The text with a zero inside is passed with its length, as
  // it would otherwise end after the "a".
  const std::vector<std::pair<const char*, TWrite>> writes = {
      {"int 0", [](TField& f) { f.SetAsInteger(0); }},
      {"int -70000", [](TField& f) { f.SetAsInteger(-70000); }},
      {"int 65535", [](TField& f) { f.SetAsInteger(65535); }},
      {"int64 2^40", [](TField& f) { f.SetAsLargeInt(int64_t(1) << 40); }},
      {"int64 -3", [](TField& f) { f.SetAsLargeInt(-3); }},
      {"float 2.5", [](TField& f) { f.SetAsFloat(2.5); }},
      {"float 1e300", [](TField& f) { f.SetAsFloat(1e300); }},
      {"float -0.0001", [](TField& f) { f.SetAsFloat(-0.0001); }},
      {"bool", [](TField& f) { f.SetAsBoolean(true); }},
      {"date-time", [](TField& f) { f.SetAsDateTime(45000.75); }},
      {"date-time -1.25", [](TField& f) { f.SetAsDateTime(-1.25); }},
      {"text short", [](TField& f) { f.SetAsString("ab"); }},
      {"text long", [](TField& f) { f.SetAsString("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH"); }},
      {"text empty", [](TField& f) { f.SetAsString(""); }},
      {"text number", [](TField& f) { f.SetAsString("42"); }},
      {"text not a number", [](TField& f) { f.SetAsString("4x2"); }},
      {"text with 0", [](TField& f) { f.SetAsString(std::string_view("a\0b", 3)); }},
  };
  for (const TTypedCase& c : kTypedCases) {
    for (const auto& entry : writes) {
      // Plain names: clang's lambdas do not capture structured bindings.
      const char* const name = entry.first;
      const TWrite& write = entry.second;
      // Each write gets a new pair of datasets, so the result cannot depend on what an earlier
      // write left in the field.
      TTypedPair pair(c);
      TField& a = pair.A;
      TField& b = pair.B;
      int changesA = 0, changesB = 0;
      a.OnChange = [&](TField&) { ++changesA; };
      b.OnChange = [&](TField&) { ++changesB; };
      // Cleared after the record was prepared, so that the flag shows the effect of this write
      // alone. The flag and the number of OnChange calls must match on both sides, also when the
      // write fails.
      a.Modified = b.Modified = false;
      const std::string ra = Outcome([&] { write(a); return true; });
      const std::string rb = Outcome([&] { write(b); return true; });
      EXPECT_EQ(ra, rb) << "type " << int(c.Type) << ", " << name;
      EXPECT_EQ(Reads(a), Reads(b)) << "type " << int(c.Type) << ", " << name;
      EXPECT_EQ(changesA, changesB) << "type " << int(c.Type) << ", " << name;
      EXPECT_EQ(a.Modified, b.Modified) << "type " << int(c.Type) << ", " << name;
    }
  }
}

TEST(TypedFieldAccess, WritesOutsideEditingAndReadOnlyFieldsFailAlike) {
  TTypedPair pair({ftInteger, 0});
  TField& a = pair.A;
  TField& b = pair.B;
  // Post returns both datasets to browse state, in which a write has to fail on either path with
  // the same outcome.
  pair.Typed.Post();
  pair.Reference.Post();
  EXPECT_EQ(Outcome([&] { a.SetAsInteger(1); return true; }),
            Outcome([&] { b.SetAsInteger(1); return true; }));
  pair.Typed.Edit();
  pair.Reference.Edit();
  a.SetReadOnly(true);
  b.SetReadOnly(true);
  const std::string refused = Outcome([&] { b.SetAsInteger(1); return true; });
  // Without this check the comparison below would also pass if both paths wrongly accepted the
  // write.
  EXPECT_NE(refused, "true");
  EXPECT_EQ(Outcome([&] { a.SetAsInteger(1); return true; }), refused);
}

// Text is cut at the field's size without splitting a character of the
// process code page, and the code page is looked up again when it changes.
TEST(TypedFieldAccess, TextFitsTheCodePageAsItChanges) {
  TDefaultCodePageGuard guard;
  TTypedPair pair({ftString, 5});
  TField& a = pair.A;
  TField& b = pair.B;
  // Shift-JIS: "a" then three double-byte characters.
  const std::string sjis = "a\x82\xa0\x82\xa2\x82\xa4";
  const std::string latin = "abcdefgh";
  // The code pages alternate so that each is entered again after the other. Anything remembered
  // about the previous page would then cut the text in the wrong way and differ from the
  // reference.
  for (uint32_t codePage : {1252u, 932u, 1252u, 932u}) {
    ASSERT_TRUE(SetDefaultCodePage(codePage));
    // The last text ends in 0x82, which is the first half of a double-byte character in 932 but a
    // complete character in 1252.
    for (const std::string& text : {sjis, latin, std::string("a\x82")}) {
      a.SetAsString(text);
      b.SetAsString(text);
      EXPECT_EQ(a.AsString(), b.AsString()) << codePage;
    }
  }
  ASSERT_TRUE(SetDefaultCodePage(932));
  a.SetAsString(sjis);
  // "a" and two double-byte characters make 1 + 2 + 2 = 5 bytes, exactly the field's size. In 1252
  // each byte is a character, so the same cut at 5 gives the same bytes.
  EXPECT_EQ(a.AsString(), "a\x82\xa0\x82\xa2");
  ASSERT_TRUE(SetDefaultCodePage(1252));
  a.SetAsString(sjis);
  EXPECT_EQ(a.AsString(), "a\x82\xa0\x82\xa2");
  a.SetAsString(latin);
  EXPECT_EQ(a.AsString(), "abcde");
}

}  // namespace
}  // namespace nx
