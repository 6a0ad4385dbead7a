/*
 * Exercises TStringList: order and index errors, sorted insertion, duplicates, name=value lines,
 * delimited text and change events. A typical test builds a small list, changes it and compares
 * the string made by Joined, or the exception text taken by ListError. In a sorted list the
 * comparison decides both where Add puts a line and where a search looks, so several tests change
 * the sort settings between calls. The last test sends a row of steps through one list and counts
 * the events each causes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"
#include "platform/ExceptionText.h"

namespace nx {
namespace {

// Gives the message of the EListError that the action raises, so one comparison checks both that
// the call fails and how it words the error.
template <class Action>
std::string ListError(Action&& action) {
  return ExceptionText<EListError>(action);
}

// The bar follows each line instead of standing between lines, so empty lines show: one empty line
// gives "|", an empty list gives "".
std::string Joined(const TStringList& list) {
  std::string s;
  for (int32_t i = 0; i < list.Count(); ++i) s += list[i] + "|";
  return s;
}

TEST(TStringList, UnsortedKeepsOrderAndObjects) {
  TStringList list;
  int a = 0, b = 0;
  EXPECT_EQ(list.Add("zulu"), 0);
  EXPECT_EQ(list.AddObject("alpha", &a), 1);
  list.InsertObject(0, "mike", &b);
  // Index 3 equals Count here, so the line goes to the end.
  list.Insert(3, "end");
  EXPECT_EQ(Joined(list), "mike|zulu|alpha|end|");
  EXPECT_EQ(list.Objects(0), &b);
  EXPECT_EQ(list.Objects(2), &a);
  EXPECT_EQ(list.IndexOf("ALPHA"), 2);  // case-insensitive by default
  EXPECT_EQ(list.IndexOfObject(&b), 0);
  // Without "zulu" the list is mike, alpha, end. Move takes "mike" out first and then puts it at
  // index 2, behind both others.
  list.Delete(1);
  list.Move(0, 2);
  EXPECT_EQ(Joined(list), "alpha|end|mike|");
  list.Exchange(0, 2);
  EXPECT_EQ(Joined(list), "mike|end|alpha|");
  list.Sort();
  EXPECT_EQ(Joined(list), "alpha|end|mike|");
}

TEST(TStringList, IndexErrorsCarryTheIndex) {
  TStringList list;
  list.Add("a");
  list.Add("b");
  EXPECT_EQ(ListError([&] { list.Strings(-1); }),
            "List index out of bounds (-1)");
  EXPECT_EQ(ListError([&] { list.Strings(2); }),
            "List index out of bounds (2)");
  EXPECT_EQ(ListError([&] { list.Delete(2); }),
            "List index out of bounds (2)");
  EXPECT_EQ(ListError([&] { list.Insert(3, "x"); }),
            "List index out of bounds (3)");
  EXPECT_EQ(ListError([&] { list.PutObject(-1, nullptr); }),
            "List index out of bounds (-1)");
  // The capacity may not go below the two lines already held.
  EXPECT_EQ(ListError([&] { list.SetCapacity(1); }),
            "List capacity out of bounds (1)");
  list.Insert(2, "c");  // at Count appends
  EXPECT_EQ(Joined(list), "a|b|c|");
}

TEST(TStringList, SortedFindGivesInsertionPoints) {
  TStringList list;
  list.SetSorted(true);
  for (const char* s : {"delta", "bravo", "foxtrot"}) list.Add(s);
  EXPECT_EQ(Joined(list), "bravo|delta|foxtrot|");
  // For a missing key the index is where it would be inserted: "charlie" falls between bravo at 0
  // and delta at 1, so 1; "golf" gives 3, which is Count.
  struct Case {
    const char* key;
    bool found;
    int32_t index;
  } cases[] = {{"alpha", false, 0}, {"bravo", true, 0}, {"charlie", false, 1},
               {"DELTA", true, 1},  {"echo", false, 2},  {"golf", false, 3}};
  for (const auto& c : cases) {
    int32_t index = -1;
    EXPECT_EQ(list.Find(c.key, index), c.found) << c.key;
    EXPECT_EQ(index, c.index) << c.key;
  }
  // A free choice of place could break the order that Find relies on, so a sorted list refuses
  // both Insert and Put.
  EXPECT_EQ(ListError([&] { list.Insert(0, "x"); }),
            "Operation not allowed on sorted list");
  EXPECT_EQ(ListError([&] { list.Put(0, "x"); }),
            "Operation not allowed on sorted list");
  // The 7 shows that Find writes the index even for an empty list.
  int32_t index = 7;
  TStringList empty;
  empty.SetSorted(true);
  EXPECT_FALSE(empty.Find("x", index));
  EXPECT_EQ(index, 0);
}

TEST(TStringList, DuplicatesOfASortedList) {
  TStringList list;
  list.SetSorted(true);
  list.Add("b");
  list.Add("a");
  // Case is ignored, so "B" equals "b", which stands at 1 behind "a".
  EXPECT_EQ(list.Add("B"), 1);  // dupIgnore answers the existing line
  EXPECT_EQ(list.Count(), 2);
  list.SetDuplicates(dupError);
  EXPECT_EQ(ListError([&] { list.Add("a"); }),
            "String list does not allow duplicates");
  list.SetDuplicates(dupAccept);
  list.Add("a");
  EXPECT_EQ(Joined(list), "a|a|b|");
  int32_t index;
  // Among equal lines Find answers the first.
  EXPECT_TRUE(list.Find("a", index));
  EXPECT_EQ(index, 0);
}

TEST(TStringList, CaseSensitivityChangesTheOrder) {
  TStringList list;
  list.Add("b");
  list.Add("B");
  list.Add("a");
  // With case the capital comes first, so "B" stands before "a".
  list.SetCaseSensitive(true);
  list.SetSorted(true);
  EXPECT_EQ(Joined(list), "B|a|b|");
  EXPECT_EQ(list.IndexOf("A"), -1);
  // The change must sort the list again: "B" before "a" is out of order once case is ignored, and
  // a search would then miss lines.
  list.SetCaseSensitive(false);
  EXPECT_EQ(list.IndexOf("A"), 0);
  EXPECT_EQ(list[0], "a");
}

// Turns the order round through the virtual comparison. Adding and searching must both go through
// it, or IndexOf would look in the wrong half.
class ReversedList : public TStringList {
public:
  int CompareStrings(std::string_view s1, std::string_view s2) const override {
    return -TStringList::CompareStrings(s1, s2);
  }
};

TEST(TStringList, DescendantsChooseTheOrder) {
  ReversedList list;
  list.SetSorted(true);
  for (const char* s : {"b", "c", "a"}) list.Add(s);
  EXPECT_EQ(Joined(list), "c|b|a|");
  EXPECT_EQ(list.IndexOf("a"), 2);
}

TEST(TStringList, NamesAndValues) {
  TStringList list;
  // The three lines end in CR LF, LF and CR, and the last CR starts no fourth line. A name ends at
  // the first '=', so the value of Path keeps its own.
  list.SetText("Path=C:\\x=y\r\nplain\nMode=fast\r");
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Names(0), "Path");
  EXPECT_EQ(list.ValueFromIndex(0), "C:\\x=y");
  EXPECT_EQ(list.Names(1), "");
  EXPECT_EQ(list.ValueFromIndex(1), "");
  EXPECT_EQ(list.IndexOfName("mode"), 2);
  EXPECT_EQ(list.Values("MODE"), "fast");
  EXPECT_EQ(list.Values("missing"), "");
  // SetValue replaces a line in its place, appends a new name and, given an empty value, deletes
  // the line.
  list.SetValue("Mode", "slow");
  list.SetValue("New", "1");
  list.SetValue("Path", "");
  EXPECT_EQ(list.Text(), "plain\r\nMode=slow\r\nNew=1\r\n");
}

TEST(TStringList, CommaTextRoundTrip) {
  // Blanks outside quotes separate like commas, a doubled quote stands for one, and a comma at the
  // end adds an empty line, which is written back as a pair of quotes.
  struct Case {
    const char* text;
    const char* joined;
    const char* back;
  } cases[] = {
      {"a,b,c", "a|b|c|", "a,b,c"},
      {"a b, c", "a|b|c|", "a,b,c"},
      {"\"a b\",\"x\"\"y\",", "a b|x\"y||", "\"a b\",\"x\"\"y\",\"\""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    TStringList list;
    list.SetCommaText(c.text);
    EXPECT_EQ(Joined(list), c.joined) << c.text;
    EXPECT_EQ(list.CommaText(), c.back) << c.text;
  }
  TStringList strict;
  strict.SetDelimiter(';');
  // Now only the delimiter separates, so the blank in "a b" stays in the line.
  strict.SetStrictDelimiter(true);
  strict.SetDelimitedText("a b;c");
  EXPECT_EQ(Joined(strict), "a b|c|");
}

TEST(TStringList, CustomSortAndAssign) {
  TStringList list;
  for (const char* s : {"ccc", "a", "bb"}) list.Add(s);
  list.CustomSort([](TStringList& l, int32_t i, int32_t j) {
    // The sizes are unsigned, so they are cast before the subtraction; otherwise a shorter first
    // line would wrap instead of giving a negative result.
    return static_cast<int>(l[i].size()) - static_cast<int>(l[j].size());
  });
  EXPECT_EQ(Joined(list), "a|bb|ccc|");
  TStringList copy;
  copy.SetSorted(true);
  list.Add("0");
  copy.Assign(list);
  EXPECT_EQ(Joined(copy), "0|a|bb|ccc|");
  // The list is its own source here. Each line is already present and is ignored, so it does not
  // grow.
  copy.AddStrings(copy);
  EXPECT_EQ(copy.Count(), 4);  // sorted, dupIgnore
}

TEST(TStringList, ChangesAreTold) {
  TStringList list;
  std::vector<std::string> seen;
  list.OnChange = [&](TStringList& sender) { seen.push_back(sender.Text()); };
  struct TStep {
    const char* Why;
    std::function<void()> Change;
    int Events;
  };
  TStringList other;
  other.Add("x");
  other.Add("y");
  // The steps share one list and depend on their order: exchange needs the two lines made by add
  // and insert, and the second clear needs the first to have emptied the list.
  const TStep steps[] = {
      {"add", [&] { list.Add("a"); }, 1},
      {"insert", [&] { list.Insert(0, "b"); }, 1},
      {"put", [&] { list.Put(0, "c"); }, 1},
      {"object", [&] { list.PutObject(0, &list); }, 1},
      {"exchange", [&] { list.Exchange(0, 1); }, 1},
      {"move", [&] { list.Move(0, 1); }, 1},
      {"delete", [&] { list.Delete(0); }, 1},
      {"text, once", [&] { list.SetText("1\r\n2\r\n3"); }, 1},
      {"assign, once", [&] { list.Assign(other); }, 1},
      {"add strings, once", [&] { list.AddStrings(other); }, 1},
      {"comma text, once", [&] { list.SetCommaText("p,q"); }, 1},
      {"clear", [&] { list.Clear(); }, 1},
      {"clear of an empty list", [&] { list.Clear(); }, 0},
      {"in an update, once at its end",
       [&] {
         // Inside the update both additions stay silent; EndUpdate sends one event for the two.
         list.BeginUpdate();
         list.Add("u");
         list.Add("v");
         EXPECT_TRUE(seen.empty());
         list.EndUpdate();
       },
       1},
      {"an update without change", [&] {
         list.BeginUpdate();
         list.EndUpdate();
       }, 0},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Why);
    seen.clear();
    step.Change();
    EXPECT_EQ(static_cast<int>(seen.size()), step.Events);
  }
  // The handler sees the finished change.
  seen.clear();
  list.SetText("s\r\nt");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "s\r\nt\r\n");
  // A change that fails half-way still ends its update and tells what
  // was changed.
  list.SetSorted(true);
  list.SetDuplicates(dupError);
  // "a" goes in before "s" meets its duplicate and throws, so one event is due for "a", and the
  // update count must be back at zero.
  TStringList more;
  more.Add("a");
  more.Add("s");
  seen.clear();
  EXPECT_THROW(list.AddStrings(more), EListError);
  EXPECT_EQ(list.UpdateCount(), 0);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace nx
