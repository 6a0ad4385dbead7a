/*
 * Tests a UTF-16 string list that carries an object pointer beside each string, together with the
 * comparers and transformers that can be plugged into it. Text goes through the transformer when
 * it is stored and again when it is searched for, and the comparer then decides order and
 * equality. The tests observe the outcome through the items, the saved bytes or the error text.
 * Comparers and transformers are reference-counted and shared between lists and threads. The
 * default code page lives outside the list, so tests that set it first take a
 * TDefaultCodePageGuard.
 */
#include "nxllWideStringList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "IcuCollation.h"
#include "Streams.h"
#include "nxllStreams.h"
#include "platform/ExceptionText.h"
#include "platform/IcuGuards.h"
#include "platform/TempFolder.h"

namespace nx {
namespace {

using Words = std::vector<std::u16string>;

// Copies the items out so that one comparison of vectors checks count, order and content.
Words Items(const TnxWideStrings& list) {
  Words words;
  for (int32_t i = 0; i < list.GetCount(); ++i) words.push_back(list.Get(i));
  return words;
}

// Makes a recognisable pointer that points to nothing. It may be stored and compared, never
// dereferenced, so the list must treat objects as opaque values.
void* Obj(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Runs the action and gives the message of the EStringListError it raised, or "(no error)" if it
// raised none.
template <class Action>
std::string WideListError(Action&& action) {
  return ExceptionText<EStringListError>(action);
}

std::string SavedBytes(const TnxWideStrings& list, bool asUnicode, int32_t codePage,
                       bool writeBOM) {
  TMemoryStream stream;
  list.SaveToStream(stream, asUnicode, codePage, writeBOM);
  // Pointer and length are passed together because UTF-16 output contains zero bytes, at which a
  // plain C string would end.
  return std::string(reinterpret_cast<const char*>(stream.Memory()),
                     static_cast<size_t>(stream.Size()));
}

Words Loaded(const std::string& bytes, bool asUnicode, int32_t codePage = -1) {
  TMemoryStream stream;
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end, and LoadFromStream reads from the current position, so
  // without this the list would come out empty.
  stream.SetPosition(0);
  TnxWideStringList list;
  list.LoadFromStream(stream, asUnicode, codePage);
  return Items(list);
}

TnxWideStringTransformerRef Upper() {
  // 1033 is the Windows locale identifier of US English.
  return nxMakeRef<TnxWideStringUpperCaseTransformer>(1033);
}

// ------------------------------------------------------------------ lists

TEST(WideStringList, UpperCaseTransformerStoresAndSearchesTransformed) {
  for (bool sorted : {false, true}) {
    SCOPED_TRACE(sorted);
    TnxWideStringList list(nullptr, Upper());
    list.SetSorted(sorted);
    list.Add(u"zeta");
    list.Add(u"abc");
    // The sought text is transformed as well, so "Abc" is looked up as "ABC". Unsorted, it was
    // added second and has index 1; sorted, it precedes "ZETA" and has index 0.
    EXPECT_EQ(list.IndexOf(u"Abc"), sorted ? 0 : 1);
    EXPECT_EQ(list.Get(list.IndexOf(u"aBC")), u"ABC");
    EXPECT_EQ(list.IndexOf(u"abd"), -1);
    // Put is refused on a sorted list, so replacing an item can be tried on the unsorted one only.
    if (!sorted) {
      list.Put(0, u"x");
      EXPECT_EQ(list.Get(0), u"X");
    }
  }
}

TEST(WideStringList, SortedAddHonoursDuplicates) {
  struct Case {
    TDuplicates Mode;
    int32_t SecondIndex;  // what the second Add of "b" answers
    int32_t Count;
    const char* Error;
  };
  // The second "b" meets the list a, b, c. dupIgnore answers the index of the existing item,
  // dupAccept inserts another at 1 and makes four, and dupError raises before an index is
  // returned, so the -1 set beforehand remains.
  const Case cases[] = {
      {dupIgnore, 1, 3, "(no error)"},
      {dupAccept, 1, 4, "(no error)"},
      {dupError, -1, 3, "String list does not allow duplicates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Mode));
    TnxWideStringList list;
    list.SetSorted(true);
    list.SetDuplicates(c.Mode);
    list.Add(u"c");
    list.Add(u"a");
    EXPECT_EQ(list.Add(u"b"), 1);
    int32_t second = -1;
    EXPECT_EQ(WideListError([&] { second = list.Add(u"b"); }), c.Error);
    EXPECT_EQ(second, c.SecondIndex);
    EXPECT_EQ(list.GetCount(), c.Count);
    const Words items = Items(list);
    EXPECT_TRUE(std::is_sorted(items.begin(), items.end()));
  }
}

TEST(WideStringList, ByteComparerOrdersByMemoryBytes) {
  TnxWideStringList list;
  list.SetSorted(true);
  // Without a comparer the list sorts by bytes. "a" is 61 00 in memory and so falls between 00 01
  // and FF 00; ordering by the value of the code units would put U+0100 last.
  for (const char16_t* s : {u"\u00FF", u"\u0100", u"ab", u"a", u""}) list.Add(s);
  // U+0100 is 00 01 in memory, U+00FF is FF 00.
  EXPECT_EQ(Items(list), (Words{u"", u"\u0100", u"a", u"ab", u"\u00FF"}));
}

TEST(WideStringList, SortingMatchesTheComparerAndKeepsObjects) {
  const TnxWideStringComparerRef byLocale =
      nxMakeRef<TnxWideStringCompareStringWComparer>(1033, NORM_IGNORECASE);
  // The fixed seed gives the same words in each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int32_t count : {0, 1, 2, 3, 17, 500}) {
    SCOPED_TRACE(count);
    TnxWideStringList list(byLocale);
    for (int32_t i = 0; i < count; ++i) {
      // Few distinct words, so there are many equal items to sort.
      std::u16string word(1 + random() % 3, u'a');
      // One to three letters from a to d make 4 + 16 + 64 = 84 words when case is ignored, so 500
      // items must contain equal ones.
      for (char16_t& ch : word) ch = static_cast<char16_t>((random() % 2 ? u'a' : u'A') + random() % 4);
      // Numbering from 1 gives each item an object that is unique and not null, which shows later
      // whether it stayed with its string.
      list.AddObject(word, Obj(static_cast<uintptr_t>(i) + 1));
    }
    std::vector<std::pair<std::u16string, void*>> before;
    for (int32_t i = 0; i < count; ++i) before.emplace_back(list.Get(i), list.GetObject(i));

    // Switching sorting on for a filled list has to sort the existing items at once.
    list.SetSorted(true);
    ASSERT_EQ(list.GetCount(), count);
    std::vector<std::pair<std::u16string, void*>> after;
    for (int32_t i = 0; i < count; ++i) {
      after.emplace_back(list.Get(i), list.GetObject(i));
      if (i > 0) {
        EXPECT_LE(byLocale->Compare(list.Get(i - 1), list.Get(i)), 0);
      }
    }
    // Items that compare equal may end up in either order, so both snapshots are put into one
    // exact order by text and object before they are compared.
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after);  // every string still with its own object
    // With equal items IndexOf may answer the position of another one, so the test asks merely
    // that something is found.
    for (const auto& item : before) EXPECT_NE(list.IndexOf(item.first), -1);
  }
}

TEST(WideStringList, IndexAndSortedErrorsLeaveTheListAlone) {
  struct Case {
    const char* Name;
    bool Sorted;
    std::function<void(TnxWideStringList&)> Action;
    const char* Error;
  };
  // The list has three items, so 0 to 2 are the valid indexes, and the message must name the
  // offending one: Exchange(0, 3) reports 3, Move(-1, 0) reports -1. The cases on a sorted list
  // use valid indexes, so sorting is the sole reason to refuse them.
  const Case cases[] = {
      {"Get -1", false, [](auto& l) { l.Get(-1); }, "List index out of bounds (-1)"},
      {"Get Count", false, [](auto& l) { l.Get(3); }, "List index out of bounds (3)"},
      {"GetObject", false, [](auto& l) { l.GetObject(3); }, "List index out of bounds (3)"},
      {"PutObject", false, [](auto& l) { l.PutObject(-5, nullptr); }, "List index out of bounds (-5)"},
      {"Put", false, [](auto& l) { l.Put(9, u"x"); }, "List index out of bounds (9)"},
      {"Delete", false, [](auto& l) { l.Delete(3); }, "List index out of bounds (3)"},
      {"Insert past end", false, [](auto& l) { l.Insert(4, u"x"); }, "List index out of bounds (4)"},
      {"Exchange", false, [](auto& l) { l.Exchange(0, 3); }, "List index out of bounds (3)"},
      {"Move to bad index", false, [](auto& l) { l.Move(0, 3); }, "List index out of bounds (3)"},
      {"Move from bad index", false, [](auto& l) { l.Move(-1, 0); }, "List index out of bounds (-1)"},
      {"Put sorted", true, [](auto& l) { l.Put(0, u"x"); }, "Operation not allowed on sorted list"},
      {"Insert sorted", true, [](auto& l) { l.Insert(0, u"x"); }, "Operation not allowed on sorted list"},
      {"Move sorted", true, [](auto& l) { l.Move(0, 2); }, "Operation not allowed on sorted list"},
      {"Capacity", false, [](auto& l) { l.SetCapacity(-1); }, "List capacity out of bounds (-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TnxWideStringList list;
    list.SetTextStr(u"a\nb\nc");
    // Set after the text is loaded; the lines are already in order, so sorting does not change
    // what the check below expects.
    list.SetSorted(c.Sorted);
    EXPECT_EQ(WideListError([&] { c.Action(list); }), c.Error);
    // A refused operation must not have changed anything first.
    EXPECT_EQ(Items(list), (Words{u"a", u"b", u"c"}));
  }
}

TEST(WideStringList, MoveAndExchangeCarryObjects) {
  TnxWideStringList list;
  for (uintptr_t i = 0; i < 4; ++i)
    list.AddObject(std::u16string(1, static_cast<char16_t>(u'a' + i)), Obj(i + 1));
  // From a b c d, Move(0, 3) gives b c d a and Exchange(0, 1) gives c b d a; Move(2, 2) changes
  // nothing. The objects travel along: c still has 3 and a still has 1.
  list.Move(0, 3);
  list.Exchange(0, 1);
  list.Move(2, 2);
  EXPECT_EQ(Items(list), (Words{u"c", u"b", u"d", u"a"}));
  EXPECT_EQ(list.GetObject(0), Obj(3));
  EXPECT_EQ(list.GetObject(3), Obj(1));
  // Removing b closes the gap, so index 1 now holds d with object 4.
  list.Delete(1);
  EXPECT_EQ(Items(list), (Words{u"c", u"d", u"a"}));
  EXPECT_EQ(list.GetObject(1), Obj(4));
}

TEST(WideStringList, CapacityGrowsInSteps) {
  TnxWideStringList list;
  std::vector<int32_t> capacities;
  for (int i = 0; i < 80; ++i) {
    list.Add(u"x");
    if (capacities.empty() || capacities.back() != list.GetCapacity())
      capacities.push_back(list.GetCapacity());
  }
  // The step depends on the current capacity: 4 at first, 16 from 12 on, and a quarter above 64,
  // as in 76 + 19 = 95. The 77th Add causes the last step, so fewer than 77 rounds would miss it.
  EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 12, 28, 44, 60, 76, 95}));
  // A capacity below the count cuts the list: 70 of the 80 items are dropped.
  list.SetCapacity(10);
  EXPECT_EQ(list.GetCount(), 10);
  list.Clear();
  EXPECT_EQ(list.GetCapacity(), 0);
}

TEST(WideStringList, ChangeEventsFireOutsideUpdatesOnly) {
  TnxWideStringList list;
  std::string events;
  // The bracket before and after records the order of the two events as well as their number.
  list.OnChanging = [&](TnxWideStringList&) { events += '['; };
  list.OnChange = [&](TnxWideStringList& sender) {
    EXPECT_EQ(&sender, &list);
    events += ']';
  };
  list.Add(u"a");
  EXPECT_EQ(events, "[]");
  events.clear();
  // Loading three lines counts as one change, not three, and Clear makes the second pair.
  list.SetTextStr(u"a\nb\nc");
  list.Clear();
  EXPECT_EQ(events, "[][]");
  events.clear();
  list.BeginUpdate();
  list.BeginUpdate();
  list.Add(u"x");
  list.EndUpdate();
  // The inner EndUpdate takes the nesting from 2 to 1, so the closing event still waits for the
  // outer one. The nested BeginUpdate and the Add made no event of their own.
  EXPECT_EQ(events, "[");
  list.EndUpdate();
  list.EndUpdate();  // unbalanced: ignored, events still fire afterwards
  list.Delete(0);
  EXPECT_EQ(events, "[][]");
}

// ------------------------------------------------------------- line texts

TEST(WideStringList, TextSplitsAtEveryLineBreak) {
  struct Case {
    std::u16string Text;
    Words Lines;
  };
  // CR LF is one break but LF CR is two. A final break closes its line without opening another, so
  // "\n" is one empty line while empty text has none. A zero character also breaks the line, and a
  // tab does not. The text with the zero is given its length, since the constructor would
  // otherwise stop there.
  const Case cases[] = {
      {u"one\r\ntwo\nthree\u2028four", {u"one", u"two", u"three", u"four"}},
      {u"a\rb\u000Bc\u000Cd\u2029e", {u"a", u"b", u"c", u"d", u"e"}},
      {std::u16string(u"a\0b", 3), {u"a", u"b"}},
      {u"a\tb", {u"a\tb"}},
      {u"a\n", {u"a"}},
      {u"a\n\nb", {u"a", u"", u"b"}},
      {u"a\r\rb", {u"a", u"", u"b"}},
      {u"a\n\rb", {u"a", u"", u"b"}},
      {u"\n", {u""}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    TnxWideStringList list;
    // An item already present shows that setting the text replaces the content instead of adding
    // to it.
    list.Add(u"old");
    list.SetTextStr(c.Text);
    EXPECT_EQ(Items(list), c.Lines);
  }
  TnxWideStringList list;
  list.SetTextStr(u"one\r\ntwo\nthree\u2028four");
  // The original breaks are not kept: lines are joined with U+2028, and no separator follows the
  // last one.
  EXPECT_EQ(list.GetTextStr(), u"one\u2028two\u2028three\u2028four");
  EXPECT_EQ(list.GetTextWithSeparator(u", "), u"one, two, three, four");
}

// --------------------------------------------------------- files and BOMs

TEST(WideStringList, SavesGoldenBytes) {
  TDefaultCodePageGuard guard;
  TnxWideStringList list;
  // The letters are chosen so that neither code page can hold them all: 1252 lacks U+0416 and 1251
  // lacks U+00E9, which makes the substitute '?' visible.
  list.SetTextStr(u"\u00E9t\u00E9\n\u0416");
  struct Case {
    const char* Name;
    bool AsUnicode;
    int32_t CodePage;
    bool WriteBOM;
    std::string Bytes;
  };
  // Unicode output separates lines with U+2028, bytes 28 20, while 8-bit output uses CR LF. The
  // mark is written for UTF-16 and UTF-8; code page 1252 gets none even when one is asked for. The
  // UTF-16 strings carry explicit lengths because of their zero bytes.
  const Case cases[] = {
      {"UTF-16 with BOM", true, -1, true,
       std::string("\xFF\xFE\xE9\x00t\x00\xE9\x00\x28\x20\x16\x04", 12)},
      {"UTF-16 without BOM", true, -1, false,
       std::string("\xE9\x00t\x00\xE9\x00\x28\x20\x16\x04", 10)},
      {"code page 1252", false, 1252, true, "\xE9t\xE9\r\n?"},
      {"code page 1251", false, 1251, false, "?t?\r\n\xC6"},
      {"default code page", false, -1, true, "\xE9t\xE9\r\n?"},
      {"UTF-8 with BOM", false, 65001, true, "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\r\n\xD0\x96"},
      {"UTF-8 without BOM", false, 65001, false, "\xC3\xA9t\xC3\xA9\r\n\xD0\x96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(SavedBytes(list, c.AsUnicode, c.CodePage, c.WriteBOM), c.Bytes);
  }
  // The -1 is resolved when saving: the same list now gives the bytes of 1251, where U+0416 is C6.
  ASSERT_TRUE(SetDefaultCodePage(1251));
  EXPECT_EQ(SavedBytes(list, false, -1, true), "?t?\r\n\xC6");
}

TEST(WideStringList, LoadsByByteOrderMark) {
  TDefaultCodePageGuard guard;
  const Words expected{u"\u00E9t\u00E9", u"\U0001F600"};
  struct Case {
    const char* Name;
    std::string Bytes;
    bool AsUnicode;
    int32_t CodePage;
  };
  // A byte order mark outranks both arguments: UTF-16 is recognised although AsUnicode is false,
  // and UTF-8 although 1251 or AsUnicode is given. In the 15-byte case the mark and six code units
  // use 14 bytes, and the last byte, half a unit, is dropped.
  const Case cases[] = {
      {"UTF-16LE BOM", std::string("\xFF\xFE\xE9\x00t\x00\xE9\x00\x28\x20\x3D\xD8\x00\xDE", 14), false, -1},
      {"UTF-16BE BOM", std::string("\xFE\xFF\x00\xE9\x00t\x00\xE9\x20\x28\xD8\x3D\xDE\x00", 14), false, -1},
      {"UTF-16BE BOM, odd last byte", std::string("\xFE\xFF\x00\xE9\x00t\x00\xE9\x00\x0A\xD8\x3D\xDE\x00\x41", 15), false, -1},
      {"UTF-16 without BOM", std::string("\xE9\x00t\x00\xE9\x00\r\x00\n\x00\x3D\xD8\x00\xDE", 14), true, -1},
      {"UTF-8 BOM", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\r\n\xF0\x9F\x98\x80", false, 1251},
      {"UTF-8 BOM, AsUnicode", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\n\xF0\x9F\x98\x80", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Loaded(c.Bytes, c.AsUnicode, c.CodePage), expected);
  }
  // Without a mark the code page decides: byte C0 is U+00C0 in 1252 and U+0410 in 1251.
  EXPECT_EQ(Loaded("\xC0\r\nb", false, 1252), (Words{u"\u00C0", u"b"}));
  EXPECT_EQ(Loaded("\xC0\r\nb", false, 1251), (Words{u"\u0410", u"b"}));
  ASSERT_TRUE(SetDefaultCodePage(1251));
  EXPECT_EQ(Loaded("\xC0", false, -1), (Words{u"\u0410"}));
  // One byte is too short for a mark or a UTF-16 code unit, so the list stays empty instead of
  // failing.
  EXPECT_EQ(Loaded("\xFF", true), Words{});
  EXPECT_EQ(Loaded("", false), Words{});
}

TEST(WideStringList, LoadsFromTheStreamPositionAndRoundTripsThroughFiles) {
  TMemoryStream stream;
  // The literal is split because "\xFEa" would be read as a single hexadecimal escape. The 8 bytes
  // are four of heading, two of mark and two for the letter.
  stream.WriteBuffer("HEAD\xFF\xFE" "a\x00", 8);
  // Puts the mark at the reading position, not at the start of the stream, so it must be looked
  // for from here.
  stream.SetPosition(4);
  TnxWideStringList list;
  list.LoadFromStream(stream);
  EXPECT_EQ(Items(list), Words{u"a"});

  nxtest::TTempFolder folder("nxwidelist");
  list.SetTextStr(u"\u00E9\n\u2603\n\U0001F600\n");
  for (bool asUnicode : {true, false}) {
    const int32_t codePage = asUnicode ? -1 : 65001;
    list.SaveToFile(folder / "list.txt", asUnicode, codePage, true);
    TnxWideStringList again;
    // The 1252 is deliberately wrong for the UTF-8 file: the strings come back intact only if the
    // mark in the file overrides it.
    again.LoadFromFile(folder / "list.txt", asUnicode, 1252);
    EXPECT_TRUE(again.Equals(list)) << asUnicode;
  }
  EXPECT_THROW(list.LoadFromFile(folder / "missing.txt"), EFOpenError);
}

// ------------------------------------------------ assigning and streaming

class TnxOtherPersistent : public TnxPersistent {};

TEST(WideStringList, AssignsWithPlatformAndWideLists) {
  TDefaultCodePageGuard guard;
  TnxWideStringList wide(nullptr, Upper());
  TStringList ansi;
  // E9 is converted by the default code page to U+00E9 and then raised by the transformer, which
  // gives U+00C9.
  ansi.AddObject("\xE9t\xE9", Obj(1));
  ansi.AddObject("b", Obj(2));
  wide.Assign(ansi);
  EXPECT_EQ(Items(wide), (Words{u"\u00C9T\u00C9", u"B"}));
  EXPECT_EQ(wide.GetObject(1), Obj(2));

  wide.AddStrings(ansi, 1251);
  EXPECT_EQ(wide.Get(2), u"\u0419T\u0419");  // E9 is short i in code page 1251

  // Clearing the target before copying would empty the source too, as they are the same list.
  wide.Assign(&wide);  // a list assigned to itself keeps its items
  EXPECT_EQ(wide.GetCount(), 4);

  TStringList back;
  // Must be gone afterwards: AssignTo replaces the target's items, so the count is 4 and not 5.
  back.Add("stale");
  wide.AssignTo(back);
  ASSERT_EQ(back.Count(), 4);
  EXPECT_EQ(back[0], "\xC9T\xC9");
  // U+0419 came from code page 1251 and has no byte in the default one, so it turns into '?'.
  EXPECT_EQ(back[2], "?T?");
  EXPECT_EQ(back.Objects(1), Obj(2));

  TnxWideStringList copy;
  copy.Add(u"stale");
  copy.Assign(&wide);
  EXPECT_TRUE(copy.Equals(wide));
  // Changing the copy must not reach the source, which the failed comparison below confirms.
  copy.Put(0, u"x");
  EXPECT_FALSE(copy.Equals(wide));

  TnxOtherPersistent other;
  // Neither class can convert to the other, and the message names source and target by their own
  // class names in both directions.
  EXPECT_EQ(ExceptionText<EConvertError>([&] { copy.Assign(&other); }),
            "Cannot assign a TnxOtherPersistent to a TnxWideStringList");
  EXPECT_EQ(ExceptionText<EConvertError>([&] { other.Assign(&copy); }),
            "Cannot assign a TnxWideStringList to a TnxOtherPersistent");
}

TEST(WideStringList, StreamsAsComponentProperty) {
  TnxWideStringList list, equal, different;
  TnxOtherPersistent other;
  // With no ancestor, a list is stored if it has items. With a list as ancestor it is stored if
  // the two differ, and an ancestor of another class counts as different.
  EXPECT_FALSE(list.WideStringsStored(nullptr));
  list.SetTextStr(u"a\nb");
  equal.SetTextStr(u"a\nb");
  different.SetTextStr(u"a");
  EXPECT_TRUE(list.WideStringsStored(nullptr));
  EXPECT_FALSE(list.WideStringsStored(&equal));
  EXPECT_TRUE(list.WideStringsStored(&different));
  EXPECT_TRUE(list.WideStringsStored(&other));

  TDefaultCodePageGuard guard;
  struct Case {
    std::u16string Text;
    uint8_t Tag;
  };
  for (const Case& c : {Case{u"plain", vaString}, Case{u"caf\u00E9", vaUTF8String},
                        Case{u"\u4E2D\u6587", vaWString}}) {
    list.SetTextStr(c.Text);
    TnxMemoryStream stream;
    {
      // The writer lives in its own block so that it is destroyed, and its output complete, before
      // the stream is examined.
      TnxWriter writer(stream);
      list.WriteWideStrings(writer);
    }
    EXPECT_EQ(stream.Memory()[0], c.Tag);
    stream.SetPosition(0);
    TnxReader reader(stream);
    TnxWideStringList read;
    read.ReadWideStrings(reader);
    EXPECT_EQ(Items(read), Words{c.Text});
  }

  // 8-bit values are read in the default code page.
  ASSERT_TRUE(SetDefaultCodePage(1251));
  // A tag, a one-byte length of 3, then three characters: C0 is U+0410 in code page 1251, and the
  // line feed splits the value into two items.
  const uint8_t ansi[] = {vaString, 3, 0xC0, '\n', 'b'};
  TnxStaticMemoryStream source(ansi, sizeof ansi);
  TnxReader reader(source);
  list.ReadWideStrings(reader);
  EXPECT_EQ(Items(list), (Words{u"\u0410", u"b"}));

  // An integer is not a string value, so reading must be refused by its tag.
  const uint8_t number[] = {vaInt8, 1};
  TnxStaticMemoryStream bad(number, sizeof number);
  TnxReader badReader(bad);
  EXPECT_EQ(ExceptionText<EReadError>([&] { list.ReadWideStrings(badReader); }),
            "Invalid property value");
}

TEST(WideStringList, ThreadsShareOneComparerAndTransformer) {
  const TnxWideStringComparerRef comparer =
      nxMakeRef<TnxWideStringCompareStringWComparer>(1031, NORM_IGNORENONSPACE);
  // Composing comes before raising the case, so that u followed by U+0308 and the single U+00FC
  // become the same string.
  const TnxWideStringTransformerRef transformer = nxMakeRef<TnxWideStringTransformerHub>(
      TnxWideStringTransformers{nxMakeRef<TnxWideStringPreComposeTransformer>(), Upper()});
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<Words> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 50; ++round) {
        TnxWideStringList list(comparer, transformer);
        list.SetSorted(true);
        for (const char16_t* s : {u"\u00FCber", u"zoo", u"u\u0308ber", u"apfel", u"\u00C4pfel"})
          list.Add(s);
        // Each thread writes its own element, and the results are read after the join, so no lock
        // is needed.
        results[t] = Items(list);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Words& result : results)
    EXPECT_EQ(result, (Words{u"APFEL", u"\u00DCBER", u"ZOO"}));
  // AddRef answers the new count: one for the local reference and one for this call. A higher
  // number would mean that some list kept its reference.
  EXPECT_EQ(comparer->AddRef(), 2);  // only this test's reference is left
  // Undoes the AddRef above; otherwise the count would stay at 1 and the comparer would not be
  // freed.
  comparer->Release();
}

// ---------------------------------------------------------------- comparers

TEST(WideStringComparer, ByteComparer) {
  const TnxWideStringByteComparer comparer;
  struct Case {
    std::u16string S1, S2;
    int Result;
  };
  const Case cases[] = {
      {u"\u0100", u"\u00FF", -1}, {u"a", u"a", 0},  {u"", u"", 0},   {u"", u"a", -1},
      {u"ab", u"a", 1},           {u"b", u"ab", 1}, {u"A", u"a", -1},
  };
  for (const Case& c : cases) {
    // Compared for equality rather than sign, so the results are fixed to -1, 0 and 1. Swapping
    // the arguments must negate them, which sorting relies on.
    EXPECT_EQ(comparer.Compare(c.S1, c.S2), c.Result);
    EXPECT_EQ(comparer.Compare(c.S2, c.S1), -c.Result);
  }
}

TEST(WideStringComparer, LocaleComparerFlags) {
  struct Case {
    LCID Locale;
    uint32_t Flags;
    std::u16string S1, S2;
    int Result;
  };
  // Without flags, case and accents still tell otherwise equal words apart, with lower case and
  // the plain letter first; the NORM flags remove these differences. 1033 is US English, 1053
  // Swedish and 1031 German. "-" ignored as a symbol would equal the empty string, but an empty
  // operand is decided by length first.
  const Case cases[] = {
      {1033, 0, u"abc", u"abd", -1},
      {1033, 0, u"abc", u"ABC", -1},
      {1033, NORM_IGNORECASE, u"abc", u"ABC", 0},
      {1033, 0, u"caf\u00E9", u"cafe", 1},
      {1033, NORM_IGNORENONSPACE, u"caf\u00E9", u"cafe", 0},
      {1033, NORM_IGNORECASE | NORM_IGNORENONSPACE, u"CAF\u00C9", u"cafe", 0},
      {1033, 0, u"a-b", u"ab", 1},
      {1033, NORM_IGNORESYMBOLS, u"a-b", u"ab", 0},
      {1033, 0, u"a", u"B", -1},  // not by code: a before B
      {1053, 0, u"\u00E4", u"z", 1},  // Swedish sorts a-umlaut after z
      {1031, 0, u"\u00E4", u"z", -1},
      {1033, 0, u"", u"a", -1},
      {1033, NORM_IGNORESYMBOLS, u"", u"-", -1},  // empty compares by length
      {1033, NORM_IGNORESYMBOLS, u"-", u"", 1},
      {1033, 0, u"", u"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Locale << "/" << c.Flags);
    const TnxWideStringCompareStringWComparer comparer(c.Locale, c.Flags);
    EXPECT_EQ(comparer.Compare(c.S1, c.S2), c.Result);
    EXPECT_EQ(comparer.Compare(c.S2, c.S1), -c.Result);
  }
}

// ------------------------------------------------------------- transformers

TEST(WideStringTransformer, TruncateNeverSplitsASurrogatePair) {
  const std::u16string pair = u"ab\U0001F600c";  // a, b, high, low, c
  constexpr char16_t kHigh = 0xD83D, kLow = 0xDE00;
  struct Case {
    int32_t MaxLength;
    std::u16string Input, Output;
  };
  // If a cut would end on a high surrogate, that unit goes too: a limit of 3 leaves a, b and the
  // high half, so "ab" remains, while 4 keeps the pair whole. The length counts code units, the
  // result may be one shorter than the limit, and a negative limit acts like 0.
  const Case cases[] = {
      {3, pair, u"ab"},
      {4, pair, u"ab\U0001F600"},
      {2, pair, u"ab"},
      {5, pair, pair},
      {9, pair, pair},
      {1, u"\U0001F600", u""},
      {0, u"abc", u""},
      {-4, u"abc", u""},
      {2, {u'a', kLow, u'b'}, {u'a', kLow}},  // a lone low surrogate may end it
      {2, {u'a', kHigh, u'b'}, u"a"},
      {3, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.MaxLength);
    EXPECT_EQ(TnxWideStringTruncateTransformer(c.MaxLength).Transform(c.Input), c.Output);
  }
}

TEST(WideStringTransformer, FoldAndPrecompose) {
  struct Case {
    uint32_t Flags;
    std::u16string Input, Output;
  };
  // The result can be shorter or longer than the input: composing turns five code units into
  // three, and decomposing U+00E9 or expanding the ligature makes two from one. Room for the
  // output therefore cannot be taken from the input length.
  const Case cases[] = {
      {MAP_PRECOMPOSED, u"e\u0301te\u0301", u"\u00E9t\u00E9"},
      {MAP_PRECOMPOSED, u"A\u030A", u"\u00C5"},
      {MAP_PRECOMPOSED, u"\u00E9", u"\u00E9"},
      {MAP_COMPOSITE, u"\u00E9", u"e\u0301"},
      {MAP_FOLDDIGITS, u"\u0663\u0664x", u"34x"},
      {MAP_EXPAND_LIGATURES, u"\uFB01n", u"fin"},
      {MAP_PRECOMPOSED, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flags);
    EXPECT_EQ(TnxWideStringFoldStringTransformer(c.Flags).Transform(c.Input), c.Output);
  }
  EXPECT_EQ(TnxWideStringPreComposeTransformer().Transform(u"o\u0308"), u"\u00F6");

  // Contradictory flags fail on a non-empty string only.
  const TnxWideStringFoldStringTransformer bad(MAP_PRECOMPOSED | MAP_COMPOSITE);
  // Empty text is returned before the flags matter, so the object can be built and the mistake
  // appears with the first real string.
  EXPECT_EQ(bad.Transform(u""), u"");
  try {
    bad.Transform(u"x");
    FAIL() << "no error";
  } catch (const EnxBaseException& e) {
    // The error carries the class, method and system call that failed under the key "Action".
    EXPECT_EQ(e.KeyValue("Action"), "TnxWideStringFoldStringTransformer.Transform/FoldStringW/1");
  }
}

TEST(WideStringTransformer, CaseAndLocaleMapping) {
  struct Case {
    TnxWideStringTransformerRef Transformer;
    std::u16string Input, Output;
  };
  // Mapping goes by code point, not by code unit: U+10428 is a surrogate pair and becomes another
  // pair. U+00DF stays as it is because its upper-case form would need two letters.
  const Case cases[] = {
      {Upper(), u"\u00E9t\u00E9 abc", u"\u00C9T\u00C9 ABC"},
      {Upper(), u"stra\u00DFe", u"STRA\u00DFE"},  // one code point to one
      {Upper(), u"\U00010428", u"\U00010400"},     // outside the BMP
      {nxMakeRef<TnxWideStringLowerCaseTransformer>(1033), u"\u00C0B\u00C7", u"\u00E0b\u00E7"},
      {nxMakeRef<TnxWideStringLocaleMappingTransformer>(1041, LCMAP_KATAKANA), u"\u3042",
       u"\u30A2"},
      {Upper(), u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Transformer->Transform(c.Input), c.Output);

  try {
    // The object is created just for the exception: a sort key is a string of bytes, not text, so
    // this flag is refused in the constructor.
    TnxWideStringLocaleMappingTransformer(1033, LCMAP_UPPERCASE | LCMAP_SORTKEY);
    FAIL() << "no error";
  } catch (const EnxWideStringLocaleMappingTransformerException& e) {
    EXPECT_EQ(e.ErrorCode(), 12289);
    EXPECT_NE(e.Message.find("LCMAP_SORTKEY is not supported by "
                             "TnxWideStringLocaleMappingTransformer"),
              std::string::npos);
  }
  // Two contradictory kana flags do pass the constructor and fail when the first non-empty string
  // is mapped.
  const TnxWideStringLocaleMappingTransformer bad(1033, LCMAP_HIRAGANA | LCMAP_KATAKANA);
  EXPECT_EQ(bad.Transform(u""), u"");
  EXPECT_THROW(bad.Transform(u"x"), EnxBaseException);
}

TEST(WideStringTransformer, HubRunsInOrder) {
  const TnxWideStringTransformerRef truncate = nxMakeRef<TnxWideStringTruncateTransformer>(3);
  const TnxWideStringTransformerRef precompose = nxMakeRef<TnxWideStringPreComposeTransformer>();
  // Composing first keeps the accent; cutting first drops it.
  EXPECT_EQ(TnxWideStringTransformerHub({precompose, truncate, Upper()}).Transform(u"cae\u0301f"),
            u"CA\u00C9");
  // A null entry in the chain is skipped, and the empty chain below returns its input unchanged.
  EXPECT_EQ(TnxWideStringTransformerHub({truncate, precompose, nullptr}).Transform(u"cae\u0301f"),
            u"cae");
  EXPECT_EQ(TnxWideStringTransformerHub(TnxWideStringTransformers{}).Transform(u"x"), u"x");

  // A list over a hub stores and finds by the whole chain.
  TnxWideStringList list(nullptr, nxMakeRef<TnxWideStringTransformerHub>(
                                      TnxWideStringTransformers{precompose, Upper()}));
  list.SetSorted(true);
  list.Add(u"e\u0301te\u0301");
  EXPECT_EQ(list.Get(0), u"\u00C9T\u00C9");
  // Stored with separate accents, searched with composed letters: both pass through the chain and
  // meet as the same upper-case string.
  EXPECT_EQ(list.IndexOf(u"\u00E9t\u00E9"), 0);
}

}  // namespace
}  // namespace nx
