/*
 * Runs TClientDataSet as a table in memory: field definitions first, then CreateDataSet, then rows
 * that are added, changed, walked and deleted. A field can be written only after Append, Insert or
 * Edit; Post keeps the change and Cancel drops it. The tests follow the current row through these
 * calls, since inserting, deleting and closing all affect it. Later tests cover text sizes in
 * characters, conversion to the field's type, the change log and bookmarks.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientDataSet.h"
#include "DateTime.h"
#include "IcuCodePages.h"
#include "platform/IcuGuards.h"
#include "SysUtils.h"

namespace nx {
namespace {

// The registrations table of the phone: REGIST T10, PT B.
void MakeAircraft(TClientDataSet& ds) {
  // The definitions must be complete before CreateDataSet, which builds the fields from them and
  // opens the dataset.
  ds.FieldDefs().Add("REGIST", ftString, 10);
  ds.FieldDefs().Add("PT", ftBoolean);
  ds.CreateDataSet();
}

// The walk moves the current row and leaves the dataset at its end, so a test that needs a certain
// row must move there again afterwards.
std::vector<std::string> Regists(TClientDataSet& ds) {
  std::vector<std::string> out;
  for (ds.First(); !ds.Eof(); ds.Next()) out.push_back(ds.FieldByName("REGIST").AsString());
  return out;
}

void AddAircraft(TClientDataSet& ds, std::string_view regist, bool pt) {
  ds.Append();
  ds.FieldByName("REGIST").SetAsString(regist);
  ds.FieldByName("PT").SetAsBoolean(pt);
  ds.Post();
}

TEST(ClientDataSet, FieldsAreFoundWithoutRegardToCase) {
  TClientDataSet ds;
  MakeAircraft(ds);
  ASSERT_EQ(ds.FieldCount(), 2);
  // The addresses are compared: lookup by name gives the very field object that the index gives.
  EXPECT_EQ(&ds.FieldByName("regist"), &ds.Fields(0));
  EXPECT_EQ(&ds.FieldByName("Pt"), &ds.Fields(1));
  EXPECT_EQ(ds.Fields(1).FieldName(), "PT");
  EXPECT_EQ(ds.Fields(0).Size(), 10);
  EXPECT_EQ(ds.Fields(1).DataType(), ftBoolean);
  // FindField answers null for an unknown name, where FieldByName throws.
  EXPECT_EQ(ds.FindField("nothing"), nullptr);
  try {
    ds.FieldByName("nothing");
    FAIL() << "found";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message, "Field 'nothing' not found");
  }
  EXPECT_THROW(ds.FieldDefs().Add("Regist", ftString, 5), EDatabaseError);
  EXPECT_THROW(ds.Fields(2), EListError);
}

TEST(ClientDataSet, AppendEditPostCancelDeleteAndEmpty) {
  TClientDataSet ds;
  MakeAircraft(ds);
  EXPECT_TRUE(ds.Active());
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_TRUE(ds.Eof());
  EXPECT_TRUE(ds.Bof());

  // Edit on an empty dataset appends its first row.
  ds.Edit();
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  ds.FieldByName("REGIST").SetAsString("G-ABCD");
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 1);
  EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);

  AddAircraft(ds, "D-EFGH", true);
  // A cancelled append leaves no row behind; the list below still has two.
  ds.Append();
  ds.FieldByName("REGIST").SetAsString("dropped");
  ds.Cancel();
  EXPECT_EQ(Regists(ds), (std::vector<std::string>{"G-ABCD", "D-EFGH"}));

  // Fields are written only while editing.
  ds.First();
  EXPECT_THROW(ds.FieldByName("REGIST").SetAsString("x"), EDatabaseError);
  ds.Edit();
  ds.FieldByName("REGIST").SetAsString("G-WXYZ");
  EXPECT_EQ(ds.FieldByName("REGIST").AsString(), "G-WXYZ");
  ds.Cancel();
  EXPECT_EQ(ds.FieldByName("REGIST").AsString(), "G-ABCD");
  ds.Edit();
  ds.FieldByName("REGIST").SetAsString("G-WXYZ");
  ds.Next();  // moving on posts the pending change
  EXPECT_EQ(Regists(ds), (std::vector<std::string>{"G-WXYZ", "D-EFGH"}));

  // Insert puts the new row before the current one, here the first, so it becomes number 1 and the
  // others move down.
  ds.First();
  ds.Insert();
  ds.FieldByName("REGIST").SetAsString("F-IRST");
  ds.Post();
  EXPECT_EQ(ds.RecNo(), 1);
  EXPECT_EQ(Regists(ds), (std::vector<std::string>{"F-IRST", "G-WXYZ", "D-EFGH"}));

  // Row numbers start at 1, so this is "G-WXYZ". After the delete the next row takes its place and
  // its number.
  ds.SetRecNo(2);
  ds.Delete();
  EXPECT_EQ(ds.FieldByName("REGIST").AsString(), "D-EFGH");
  EXPECT_EQ(ds.RecNo(), 2);
  ds.Delete();  // the last row: the one before it becomes current
  EXPECT_EQ(ds.FieldByName("REGIST").AsString(), "F-IRST");

  // The dataset stays open without rows: it is at its end, its fields read as null and Delete has
  // nothing to work on.
  ds.EmptyDataSet();
  EXPECT_EQ(ds.RecordCount(), 0);
  EXPECT_TRUE(ds.Eof());
  EXPECT_TRUE(ds.FieldByName("REGIST").IsNull());
  EXPECT_THROW(ds.Delete(), EDatabaseError);

  // A closed dataset refuses Append but still answers RecordCount, with 0.
  ds.Close();
  EXPECT_THROW(ds.Append(), EDatabaseError);
  EXPECT_EQ(ds.RecordCount(), 0);
}

TEST(ClientDataSet, TextsAreCutToTheFieldSizeInCharacters) {
  TClientDataSet ds;
  ds.FieldDefs().Add("REGIST", ftString, 7);
  ds.FieldDefs().Add("FROM", ftString, 10);
  // Size 0 sets no limit: all 300 characters come back.
  ds.FieldDefs().Add("REMARKS", ftString, 0);
  ds.CreateDataSet();
  ds.Append();
  ds.FieldByName("REGIST").SetAsString("G-ABCDEFGHIJK");
  ds.FieldByName("FROM").SetAsString("Z\xFCrich-Kloten");  // 1252
  ds.FieldByName("REMARKS").SetAsString(std::string(300, 'r'));
  ds.Post();
  EXPECT_EQ(ds.FieldByName("REGIST").AsString(), "G-ABCDE");
  EXPECT_EQ(ds.FieldByName("FROM").AsString(), "Z\xFCrich-Klo");
  EXPECT_EQ(ds.FieldByName("REMARKS").AsString(), std::string(300, 'r'));

  // In a double-byte code page a character is never split, and a size
  // counts characters, not bytes.
  TDefaultCodePageGuard guard;
  ASSERT_TRUE(SetDefaultCodePage(932));
  // Six characters of two bytes each in code page 932 make the 12 bytes checked next.
  const std::string japanese = WideToAnsi(u"\u65E5\u672C\u8A9E\u306E\u7A7A\u6E2F", 932);
  ASSERT_EQ(japanese.size(), 12u);
  ds.Edit();
  // Seven characters fit: "ABC" and four of the Japanese ones, which are 8 bytes. A cut at seven
  // bytes would keep only two of them.
  ds.FieldByName("REGIST").SetAsString("ABC" + japanese);  // 9 characters
  // Eight characters fit a size of 10 although they take 14 bytes.
  ds.FieldByName("FROM").SetAsString("AB" + japanese);     // 8 characters
  ds.Post();
  EXPECT_EQ(ds.FieldByName("REGIST").AsString(), "ABC" + japanese.substr(0, 8));
  EXPECT_EQ(ds.FieldByName("FROM").AsString(), "AB" + japanese);
}

TEST(ClientDataSet, ValuesTakeTheFieldsType) {
  TClientDataSet ds;
  ds.FieldDefs().Add("DATE", ftDate);
  ds.FieldDefs().Add("N", ftInteger);
  ds.FieldDefs().Add("F", ftFloat);
  ds.FieldDefs().Add("B", ftBoolean);
  ds.FieldDefs().Add("S", ftString, 5);
  ds.CreateDataSet();
  ds.Append();
  const TDateTime day = EncodeDate(2017, 1, 1);
  // The fraction of a TDateTime is the time of day, 0.75 being 18:00; a date field keeps the whole
  // days.
  ds.FieldByName("DATE").SetAsDateTime(day + 0.75);
  ds.FieldByName("N").SetAsString("12");
  ds.FieldByName("F").SetAsString("1.5");
  ds.FieldByName("B").SetAsString("true");
  // The number becomes text and is then cut to five characters, so it also reads back as 12345.
  ds.FieldByName("S").SetAsInteger(123456);
  ds.Post();

  EXPECT_EQ(ds.FieldByName("DATE").AsDateTime(), day);  // the time is dropped
  EXPECT_EQ(ds.FieldByName("N").AsInteger(), 12);
  EXPECT_EQ(ds.FieldByName("N").AsString(), "12");
  EXPECT_EQ(ds.FieldByName("F").AsFloat(), 1.5);
  EXPECT_TRUE(ds.FieldByName("B").AsBoolean());
  EXPECT_EQ(ds.FieldByName("B").AsString(), "True");
  EXPECT_EQ(ds.FieldByName("S").AsString(), "12345");
  EXPECT_EQ(ds.FieldByName("S").AsInteger(), 12345);

  ds.Edit();
  // A failed conversion leaves the dataset in edit state, so the writes below still work. A single
  // blank is not the empty text: it throws instead of clearing the number.
  EXPECT_THROW(ds.FieldByName("N").SetAsString("x"), EConvertError);
  EXPECT_THROW(ds.FieldByName("B").SetAsString("maybe"), EConvertError);
  EXPECT_THROW(ds.FieldByName("N").SetAsString(" "), EConvertError);
  ds.FieldByName("N").SetAsString("");  // "" clears a number
  ds.FieldByName("S").Clear();
  ds.FieldByName("B").Clear();
  ds.FieldByName("DATE").Clear();
  ds.Post();
  // Reading a null field does not fail: it gives 0, "", False or day 0, so only IsNull or Value
  // can tell null from a real zero.
  for (const char* name : {"N", "S", "B", "DATE"})
    EXPECT_TRUE(ds.FieldByName(name).IsNull()) << name;
  EXPECT_EQ(ds.FieldByName("N").AsInteger(), 0);
  EXPECT_EQ(ds.FieldByName("S").AsString(), "");
  EXPECT_FALSE(ds.FieldByName("B").AsBoolean());
  EXPECT_EQ(ds.FieldByName("DATE").AsDateTime(), 0);
  EXPECT_TRUE(ds.FieldByName("N").Value().IsNull());
}

TEST(ClientDataSet, RequiredFieldsMustHaveAValue) {
  TClientDataSet ds;
  // The last argument makes the field required.
  ds.FieldDefs().Add("F_CREW", ftString, 10, true);
  ds.CreateDataSet();
  ds.Append();
  try {
    ds.Post();
    FAIL() << "posted";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message, "Field 'F_CREW' must have a value");
  }
  // The refused Post keeps the new row pending, so the missing value can be filled in and the same
  // row posted.
  EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
  ds.FieldByName("F_CREW").SetAsString("ABC");
  ds.Post();
  EXPECT_EQ(ds.RecordCount(), 1);
}

TEST(ClientDataSet, ChangeLogCanBeSwitchedOff) {
  TClientDataSet ds;
  MakeAircraft(ds);
  EXPECT_TRUE(ds.LogChanges());
  AddAircraft(ds, "G-ABCD", false);
  // Merging makes "G-ABCD" part of the base state, so a later CancelUpdates cannot take it away.
  ds.MergeChangeLog();
  AddAircraft(ds, "G-EFGH", true);
  ds.First();
  ds.Delete();
  // The two changes are the insert of "G-EFGH" and the delete of "G-ABCD". Undoing both removes
  // the first and brings back the second.
  EXPECT_EQ(ds.ChangeCount(), 2);
  ds.CancelUpdates();
  EXPECT_EQ(Regists(ds), (std::vector<std::string>{"G-ABCD"}));
  EXPECT_EQ(ds.ChangeCount(), 0);

  // From here on changes are final: none is counted and CancelUpdates leaves the new row alone.
  ds.SetLogChanges(false);
  ds.EmptyDataSet();
  AddAircraft(ds, "G-IJKL", true);
  EXPECT_EQ(ds.ChangeCount(), 0);
  ds.CancelUpdates();  // nothing logged: nothing to undo
  EXPECT_EQ(Regists(ds), (std::vector<std::string>{"G-IJKL"}));
}

TEST(ClientDataSet, CloseKeepsTheRows) {
  TClientDataSet ds;
  MakeAircraft(ds);
  AddAircraft(ds, "G-ABCD", true);
  AddAircraft(ds, "G-EFGH", false);
  // Closing hides the rows without dropping them: the field reads as null until Open, which starts
  // again at the first row.
  ds.Close();
  EXPECT_FALSE(ds.Active());
  EXPECT_TRUE(ds.FieldByName("REGIST").IsNull());
  ds.Open();
  EXPECT_EQ(ds.RecNo(), 1);
  EXPECT_EQ(Regists(ds), (std::vector<std::string>{"G-ABCD", "G-EFGH"}));
}

TEST(ClientDataSet, BookmarksAndDataLinksFollowTheRows) {
  TClientDataSet ds;
  MakeAircraft(ds);
  for (const char* r : {"A", "B", "C"}) AddAircraft(ds, r, false);
  // Declared after the dataset, the source is destroyed before it and so does not outlive what it
  // points to.
  TDataSource source;
  source.SetDataSet(&ds);
  int changes = 0;
  source.OnDataChange = [&](TDataSource&, TField*) { ++changes; };
  ds.SetRecNo(2);
  const TBookmark b = ds.GetBookmark();
  ds.First();
  // The new row takes number 1 and "B" moves from 2 to 3, so a bookmark that stored a row number
  // would now find "A".
  ds.Insert();  // rows move, the bookmark still finds "B"
  ds.FieldByName("REGIST").SetAsString("first");
  ds.Post();
  ds.GotoBookmark(b);
  EXPECT_EQ(ds.FieldByName("REGIST").AsString(), "B");
  EXPECT_EQ(ds.RecNo(), 3);
  // Only that the handler ran is checked; how many events a move or a post sends is left open.
  EXPECT_GT(changes, 0);
  ds.Last();
  const TBookmark last = ds.GetBookmark();
  // The sign follows the order of the rows: "B" is third and "C" fourth, so the first comparison
  // is negative and the swapped one positive.
  EXPECT_LT(ds.CompareBookmarks(b, last), 0);
  EXPECT_GT(ds.CompareBookmarks(last, b), 0);
  ds.GotoBookmark(b);
  // Deleting its row makes the bookmark invalid; it does not pass on to the row that takes the
  // place.
  ds.Delete();
  EXPECT_FALSE(ds.BookmarkValid(b));
  EXPECT_EQ(Regists(ds), (std::vector<std::string>{"first", "A", "C"}));
}

}  // namespace
}  // namespace nx
