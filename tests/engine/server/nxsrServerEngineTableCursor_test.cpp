// The table cursor on a real table: indexes, ranges, keys, bookmarks,
// record numbers, counts, searches, records another session deletes, and
// scans on several threads while cursors come and go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "CursorTestSupport.h"
#include "nxllException.h"
#include "nxsdKeyEngineBase.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kServerEngineTableCursorEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// The cursor callback filters read through (they get no context).
TnxServerTableCursor* gCursor = nullptr;

// Names A..E; "B" twice (born 20 and 10), "D" twice (born 40 and 45).
const std::vector<TPerson> kPeople = {
    {1, "A", 10}, {2, "B", 20}, {3, "B", 10}, {4, "C", 30},
    {5, "D", 40}, {6, "D", 45}, {7, "E", 50},
};

class TableCursor : public ::testing::Test {
protected:
  void SetUp() override {
    Cursor = World.Open();
    ASSERT_NE(Cursor, nullptr);
    World.Insert(Cursor->RootTable(), kPeople);
    Record.resize(size_t(Cursor->Table().RecordLength()));
  }
  // A record image holding only the key fields given.
  std::vector<uint8_t> Key(const std::string& name, int32_t born = 0) {
    std::vector<uint8_t> r = World.Record(Cursor->RootTable(), {0, name, born});
    if (born == 0) Fields().SetFieldNull(2, r.data(), true);
    return r;
  }
  TnxFieldsDescriptor& Fields() { return Cursor->GetTableDescriptor()->FieldsDescriptor(); }
  int32_t CurrentId() {
    if (Cursor->RecordGet(nxltNoLock, Record.data()) != 0) return -1;
    return TPeopleWorld::IdOf(*Cursor, Record.data());
  }
  std::vector<int32_t> Next(TnxResult* last = nullptr) {
    return TPeopleWorld::Walk(*Cursor, true, last);
  }
  std::vector<int32_t> Prior(TnxResult* last = nullptr) {
    return TPeopleWorld::Walk(*Cursor, false, last);
  }

  TPeopleWorld World;
  TnxServerTableCursor* Cursor = nullptr;
  std::vector<uint8_t> Record;
};

using TIds = std::vector<int32_t>;

TEST_F(TableCursor, IndexOrderBothWaysAndPhysicalOrderWithoutIndex) {
  EXPECT_EQ(Next(), (TIds{1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  int32_t id = 0;
  EXPECT_EQ(Cursor->GetIndexID(id), 0);
  // Index 0 is the table's sequential index.
  EXPECT_EQ(id, 2);
  TnxResult last = 0;
  EXPECT_EQ(Next(&last), (TIds{1, 3, 2, 4, 5, 6, 7}));
  EXPECT_EQ(last, DBIERR_EOF);
  EXPECT_EQ(Prior(&last), (TIds{7, 6, 5, 4, 2, 3, 1}));
  EXPECT_EQ(last, DBIERR_BOF);
  ASSERT_EQ(Cursor->SetToEnd(), 0);
  EXPECT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), DBIERR_EOF);
}

// Switching to an index, away and back (or to the same one again) starts
// afresh each time: no range, no position, the order of the index now on,
// however the path and keys of the index left are kept for the way back.
TEST_F(TableCursor, SwitchingAwayAndBackStartsAfresh) {
  const auto b = Key("B"), d = Key("D");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
    EXPECT_EQ(Next(), (TIds{1, 3, 2, 4, 5, 6, 7}));
    ASSERT_EQ(Cursor->RangeSet(1, 0, false, b.data(), true, 1, 0, false, d.data(), false), 0);
    EXPECT_EQ(Next(), (TIds{3, 2, 4}));
    // The same index again: the range goes.
    ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
    EXPECT_EQ(Next(), (TIds{1, 3, 2, 4, 5, 6, 7}));
    ASSERT_EQ(Cursor->RangeSet(1, 0, false, d.data(), true, 1, 0, false, d.data(), true), 0);
    ASSERT_EQ(Cursor->SetToBegin(), 0);
    ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
    // Away, standing on a record: the physical order, from the start.
    ASSERT_EQ(Cursor->SwitchToIndex(std::nullopt, -1, false), 0);
    EXPECT_EQ(Next(), (TIds{1, 2, 3, 4, 5, 6, 7}));
  }
  // Back while standing on a record keeps that record.
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, true), 0);
  EXPECT_EQ(CurrentId(), 2);
  EXPECT_EQ(Next(), (TIds{4, 5, 6, 7}));
}

TEST_F(TableCursor, RangeStartInclusiveEndExclusiveBothWays) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  const auto b = Key("B"), d = Key("D");
  ASSERT_EQ(Cursor->RangeSet(1, 0, false, b.data(), true, 1, 0, false, d.data(), false), 0);
  TnxResult last = 0;
  EXPECT_EQ(Next(&last), (TIds{3, 2, 4}));
  EXPECT_EQ(last, DBIERR_EOF);
  ASSERT_EQ(Cursor->SetToEnd(), 0);
  EXPECT_EQ(Prior(&last), (TIds{4, 2, 3}));
  EXPECT_EQ(last, DBIERR_BOF);

  // Exclusive start, inclusive end; one side open.
  ASSERT_EQ(Cursor->RangeSet(1, 0, false, b.data(), false, 1, 0, false, d.data(), true), 0);
  EXPECT_EQ(Next(), (TIds{4, 5, 6}));
  ASSERT_EQ(Cursor->RangeSet(0, 0, false, nullptr, true, 1, 0, false, b.data(), true), 0);
  EXPECT_EQ(Next(), (TIds{1, 3, 2}));
  // Both open: everything.
  ASSERT_EQ(Cursor->RangeSet(0, 0, false, nullptr, true, 0, 0, false, nullptr, true), 0);
  EXPECT_EQ(Next().size(), kPeople.size());
  // A full key (name and date) bounds within the duplicates.
  const auto d40 = Key("D", 40);
  ASSERT_EQ(Cursor->RangeSet(2, 0, false, d40.data(), false, 0, 0, false, nullptr, true), 0);
  EXPECT_EQ(Next(), (TIds{6, 7}));
  ASSERT_EQ(Cursor->RangeReset(), 0);
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  EXPECT_EQ(Next().size(), kPeople.size());
}

// One record handed for both ends (an equality range) bounds as two equal
// records do, whatever each end's depth and inclusion.
TEST_F(TableCursor, OneRecordForBothEndsBoundsAsTwoEqualOnes) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  const auto d40 = Key("D", 40), copy = Key("D", 40);
  struct TCase {
    int32_t StartFields, EndFields;
    bool StartInclusive, EndInclusive;
  };
  const TCase cases[] = {{1, 1, true, true},  {2, 2, true, true},  {1, 2, true, true},
                         {2, 1, true, true},  {2, 2, true, false}, {1, 1, false, true},
                         {0, 2, true, true},  {2, 0, true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.StartFields) + "/" + std::to_string(c.EndFields) +
                 (c.StartInclusive ? "[" : "(") + (c.EndInclusive ? "]" : ")"));
    ASSERT_EQ(Cursor->RangeSet(c.StartFields, 0, false, d40.data(), c.StartInclusive,
                               c.EndFields, 0, false, copy.data(), c.EndInclusive),
              0);
    const TIds expected = Next();
    ASSERT_EQ(Cursor->RangeSet(c.StartFields, 0, false, d40.data(), c.StartInclusive,
                               c.EndFields, 0, false, d40.data(), c.EndInclusive),
              0);
    EXPECT_EQ(Next(), expected);
  }
}

TEST_F(TableCursor, KeyOperationsCheckTheirArguments) {
  const auto b = Key("B");
  // No index.
  EXPECT_EQ(Cursor->SetToKey(0, 1, 0, false, b.data()), DBIERR_NOASSOCINDEX);
  EXPECT_EQ(Cursor->RangeSet(1, 0, false, b.data(), true, 0, 0, false, nullptr, true),
            DBIERR_NOASSOCINDEX);
  EXPECT_EQ(Cursor->RecordGetForKey(1, 0, false, b.data(), Record.data(), true, true),
            DBIERR_NOASSOCINDEX);
  int32_t result = 0;
  EXPECT_EQ(Cursor->CompareKeys(1, 0, false, b.data(), false, b.data(), result),
            DBIERR_NOASSOCINDEX);
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  struct TCase {
    int32_t FieldCount, PartialLength;
    TnxResult Expected;
  };
  const TCase cases[] = {{1, 0, 0},  {2, 0, 0},  {0, 0, 0}, {3, 0, DBIERR_INVALIDPARAM},
                         {-1, 0, DBIERR_INVALIDPARAM}, {0, 1, 0}, {1, -1, DBIERR_INVALIDPARAM},
                         {2, 1, DBIERR_INVALIDPARAM}, {1, 100000, DBIERR_INVALIDPARAM},
                         // As long as either key's text.
                         {0, nxPartialLengthOfFirst, 0}, {1, nxPartialLengthOfSecond, 0},
                         {2, nxPartialLengthOfFirst, DBIERR_INVALIDPARAM}};
  for (const TCase& c : cases) {
    EXPECT_EQ(Cursor->SetToKey(1, c.FieldCount, c.PartialLength, false, b.data()), c.Expected)
        << c.FieldCount << "/" << c.PartialLength;
    EXPECT_EQ(Cursor->CompareKeys(c.FieldCount, c.PartialLength, false, b.data(), false,
                                  b.data(), result),
              c.Expected);
    const TnxResult range =
        Cursor->RangeSet(c.FieldCount, c.PartialLength, false, b.data(), true, 0, 0, false,
                         nullptr, true);
    EXPECT_EQ(range, c.Expected);
    if (range != 0) {
      // A failed range leaves none.
      EXPECT_FALSE(Cursor->RangeStart().Set);
      EXPECT_FALSE(Cursor->RangeEnd().Set);
    }
  }
}

TEST_F(TableCursor, SearchActionsAsATable) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  struct TCase {
    uint8_t Action;
    const char* Name;
    TnxResult Expected;
    int32_t NextId;   // after the search, GetNext yields ... (-1: 8706)
    int32_t PriorId;  // after the search again, GetPrior yields ... (-1: 8705)
  };
  const TCase cases[] = {
      {0, "B", 0, 3, 1},                      // exact, crack before the first B
      {0, "BB", DBIERR_RECNOTFOUND, -1, 7},   // exact, absent: at the end
      {1, "BB", 0, 4, 2},                     // nearest at or after
      {2, "B", 0, 4, 2},                      // after
      {3, "D", 0, 7, 6},                      // exact, crack after the last D
      {3, "BB", DBIERR_RECNOTFOUND, 1, -1},   // exact, absent: at the beginning
  };
  for (const TCase& c : cases) {
    const auto key = Key(c.Name);
    EXPECT_EQ(Cursor->SetToKey(c.Action, 1, 0, false, key.data()), c.Expected)
        << int(c.Action) << " " << c.Name;
    const TnxResult next = Cursor->RecordGetNext(nxltNoLock, Record.data());
    EXPECT_EQ(next == 0 ? TPeopleWorld::IdOf(*Cursor, Record.data()) : -1, c.NextId)
        << int(c.Action) << " " << c.Name;
    Cursor->SetToKey(c.Action, 1, 0, false, key.data());
    const TnxResult prior = Cursor->RecordGetPrior(nxltNoLock, Record.data());
    EXPECT_EQ(prior == 0 ? TPeopleWorld::IdOf(*Cursor, Record.data()) : -1, c.PriorId)
        << int(c.Action) << " " << c.Name;
  }
  // Partial keys: "C" over a one-character prefix of the name.
  const auto c = Key("Cx");
  EXPECT_EQ(Cursor->SetToKey(0, 0, 1, false, c.data()), 0);
  EXPECT_EQ(Next(), (TIds{4, 5, 6, 7}));
  // As long as the searched text: "D" finds the D names.
  const auto d = Key("D");
  EXPECT_EQ(Cursor->SetToKey(0, 0, nxPartialLengthOfFirst, false, d.data()), 0);
  EXPECT_EQ(Next(), (TIds{5, 6, 7}));
}

TEST_F(TableCursor, GetForKeyWalksTheMatchingDuplicates) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  const auto d = Key("D");
  ASSERT_EQ(Cursor->RecordGetForKey(1, 0, false, d.data(), Record.data(), true, true), 0);
  EXPECT_EQ(TPeopleWorld::IdOf(*Cursor, Record.data()), 5);
  ASSERT_EQ(Cursor->RecordGetForKey(1, 0, false, d.data(), Record.data(), true, false), 0);
  EXPECT_EQ(TPeopleWorld::IdOf(*Cursor, Record.data()), 6);
  EXPECT_EQ(Cursor->RecordGetForKey(1, 0, false, d.data(), Record.data(), true, false),
            DBIERR_RECNOTFOUND);
  // Backwards from the last D.
  ASSERT_EQ(Cursor->RecordGetForKey(1, 0, false, d.data(), Record.data(), false, true), 0);
  EXPECT_EQ(TPeopleWorld::IdOf(*Cursor, Record.data()), 6);
  const auto x = Key("X");
  EXPECT_EQ(Cursor->RecordGetForKey(1, 0, false, x.data(), Record.data(), true, true),
            DBIERR_RECNOTFOUND);
  // Outside the range counts as not found.
  const auto a = Key("A"), b = Key("B");
  ASSERT_EQ(Cursor->RangeSet(1, 0, false, a.data(), true, 1, 0, false, b.data(), true), 0);
  EXPECT_EQ(Cursor->RecordGetForKey(1, 0, false, d.data(), Record.data(), true, true),
            DBIERR_RECNOTFOUND);
}

// A key search that hands back its bookmark leaves the record as a read at
// the cursor gives it and the bookmark as GetBookmark's once sealed; a
// search that finds nothing, a bookmark of the wrong size or a filter
// between the record and a read hand back none.
TEST_F(TableCursor, GetForKeyWithItsBookmarkLeavesTheRecordAsRead) {
  const auto d = Key("D");
  bool read = true;
  std::vector<uint8_t> mark(64);
  EXPECT_EQ(Cursor->RecordGetForKeyWithBookmark(1, 0, false, d.data(), Record.data(), true, true,
                                                mark.data(), 64, read),
            DBIERR_NOASSOCINDEX);
  EXPECT_FALSE(read);
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  const int32_t size = Cursor->DoGetBookmarkSize();
  mark.assign(static_cast<size_t>(size), 0xAA);
  std::vector<uint8_t> sealed(static_cast<size_t>(size)), again(Record.size());
  // Both duplicates of D, forwards, then the last one backwards.
  struct TCase {
    bool Forward, First;
    int32_t Id;
  };
  for (const TCase& c : {TCase{true, true, 5}, TCase{true, false, 6}, TCase{false, true, 6}}) {
    SCOPED_TRACE(c.Id);
    read = false;
    ASSERT_EQ(Cursor->RecordGetForKeyWithBookmark(1, 0, false, d.data(), Record.data(), c.Forward,
                                                  c.First, mark.data(), size, read),
              0);
    ASSERT_TRUE(read);
    EXPECT_EQ(TPeopleWorld::IdOf(*Cursor, Record.data()), c.Id);
    ASSERT_EQ(Cursor->RecordGet(nxltNoLock, again.data()), 0);
    EXPECT_EQ(again, Record);
    ASSERT_EQ(Cursor->GetBookmark(sealed.data(), size), 0);
    nxSealBookmark(mark.data(), size);
    EXPECT_EQ(mark, sealed);
  }
  const auto x = Key("X");
  read = true;
  EXPECT_EQ(Cursor->RecordGetForKeyWithBookmark(1, 0, false, x.data(), Record.data(), true, true,
                                                mark.data(), size, read),
            DBIERR_RECNOTFOUND);
  EXPECT_FALSE(read);
  read = true;
  ASSERT_EQ(Cursor->RecordGetForKeyWithBookmark(1, 0, false, d.data(), Record.data(), true, true,
                                                mark.data(), size - 1, read),
            0);
  EXPECT_FALSE(read);
  EXPECT_EQ(TPeopleWorld::IdOf(*Cursor, Record.data()), 5);
  TnxFilterHandle all = nullptr;
  ASSERT_EQ(Cursor->AddCallbackFilter(0, +[](int32_t, const void*) { return true; }, all), 0);
  ASSERT_EQ(Cursor->ActivateFilter(all), 0);
  read = true;
  ASSERT_EQ(Cursor->RecordGetForKeyWithBookmark(1, 0, false, d.data(), Record.data(), true, true,
                                                mark.data(), size, read),
            0);
  EXPECT_FALSE(read);
  EXPECT_EQ(TPeopleWorld::IdOf(*Cursor, Record.data()), 5);
}

TEST_F(TableCursor, SwitchingIndexesKeepsTheRecordOrChangesNothing) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  const auto a = Key("A"), e = Key("E");
  ASSERT_EQ(Cursor->RangeSet(1, 0, false, a.data(), false, 1, 0, false, e.data(), false), 0);
  const auto d = Key("D");
  ASSERT_EQ(Cursor->SetToKey(0, 1, 0, false, d.data()), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
  ASSERT_EQ(CurrentId(), 5);
  // An unknown index changes nothing.
  EXPECT_EQ(Cursor->SwitchToIndex("Nope", 0, true), DBIERR_NOSUCHINDEX);
  EXPECT_EQ(Cursor->SwitchToIndex(std::nullopt, 3, true), DBIERR_NOSUCHINDEX);
  EXPECT_EQ(Cursor->SwitchToIndex(std::nullopt, -2, true), DBIERR_NOSUCHINDEX);
  int32_t index = -1;
  EXPECT_EQ(Cursor->GetIndexID(index), 0);
  EXPECT_EQ(index, 2);
  EXPECT_TRUE(Cursor->RangeStart().Set);
  EXPECT_EQ(CurrentId(), 5);
  // A switch on the record keeps it and clears the range.
  ASSERT_EQ(Cursor->SwitchToIndex("ById", 0, true), 0);
  EXPECT_FALSE(Cursor->RangeStart().Set);
  EXPECT_EQ(CurrentId(), 5);
  EXPECT_EQ(Next(), (TIds{6, 7}));
  ASSERT_EQ(Cursor->SwitchToIndex(std::nullopt, -1, false), 0);
  EXPECT_EQ(Cursor->GetPositionState(), nxppBOF);
  // Without a current record a keeping switch answers 8709.
  EXPECT_EQ(Cursor->SwitchToIndex("ById", 0, true), DBIERR_NOCURRREC);
}

TEST_F(TableCursor, BookmarksAcrossAnIndexSwitch) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  const auto c = Key("C");
  ASSERT_EQ(Cursor->RecordGetForKey(1, 0, false, c.data(), Record.data(), true, true), 0);
  const int32_t size = Cursor->DoGetBookmarkSize();
  EXPECT_EQ(size, 24 + Cursor->IndexEngine()->KeyEngine->KeyLength());
  std::vector<uint8_t> mark(static_cast<size_t>(size)), other(static_cast<size_t>(size));
  ASSERT_EQ(Cursor->GetBookmark(mark.data(), size), 0);
  EXPECT_EQ(Cursor->GetBookmark(mark.data(), size - 1), DBIERR_BOOKMARKMISMATCH);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
  ASSERT_EQ(Cursor->GetBookmark(other.data(), size), 0);
  int32_t order = 0;
  EXPECT_EQ(Cursor->CompareBookmarks(mark.data(), other.data(), size, order), 0);
  EXPECT_EQ(order, -1);
  ASSERT_EQ(Cursor->SetToBookmark(mark.data(), size), 0);
  EXPECT_EQ(CurrentId(), 4);

  // Another index: the bookmark no longer fits (size or index).
  ASSERT_EQ(Cursor->SwitchToIndex("ById", 0, true), 0);
  EXPECT_EQ(CurrentId(), 4);
  const int32_t idSize = Cursor->DoGetBookmarkSize();
  EXPECT_EQ(Cursor->SetToBookmark(mark.data(), size), DBIERR_BOOKMARKMISMATCH);
  std::vector<uint8_t> padded(mark);
  padded.resize(size_t(std::max(size, idSize)));
  EXPECT_EQ(Cursor->SetToBookmark(padded.data(), idSize), DBIERR_BOOKMARKMISMATCH);
  EXPECT_EQ(CurrentId(), 4);
  // Damaged bytes are refused too.
  std::vector<uint8_t> own(static_cast<size_t>(idSize));
  ASSERT_EQ(Cursor->GetBookmark(own.data(), idSize), 0);
  own[13] ^= 0x55;
  EXPECT_EQ(Cursor->SetToBookmark(own.data(), idSize), DBIERR_BOOKMARKMISMATCH);
}

TEST_F(TableCursor, RecordNumbersWithAndWithoutIndex) {
  for (const char* index : {"", "ByNameBorn"}) {
    if (*index) {
      ASSERT_EQ(Cursor->SwitchToIndex(index, 0, false), 0);
    }
    ASSERT_EQ(Cursor->SetRecNo(3, 0), 0) << index;
    const int32_t third = CurrentId();
    EXPECT_EQ(third, *index ? 2 : 3) << index;
    int32_t number = 0;
    EXPECT_EQ(Cursor->GetRecNo(number, 0), 0);
    EXPECT_EQ(number, 3);
    EXPECT_NE(Cursor->SetRecNo(99, 0), 0);
    EXPECT_EQ(Cursor->GetPositionState(), nxppEOF);
  }
}

TEST_F(TableCursor, CountModesWithRangeFiltersAndIndexCount) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  const auto b = Key("B"), d = Key("D");
  ASSERT_EQ(Cursor->RangeSet(1, 0, false, b.data(), true, 1, 0, false, d.data(), true), 0);
  static auto bornAfter15 = +[](int32_t, const void* record) {
    return TPeopleWorld::IdOf(*gCursor, record) != 3;
  };
  gCursor = Cursor;
  TnxFilterHandle filter = nullptr;
  ASSERT_EQ(Cursor->AddCallbackFilter(0, bornAfter15, filter), 0);
  ASSERT_EQ(Cursor->ActivateFilter(filter), 0);
  struct TCase {
    uint8_t Mode;
    bool UseIndexCount;
    uint32_t Expected;
  };
  const TCase cases[] = {
      {0, false, 7},  // the table
      {1, false, 7},  // the index
      {2, false, 5},  // the range, no filters
      {4, false, 4},  // the range and the filter
      {2, true, 5},   // keys in the range, filters ignored
      {4, true, 5},
  };
  for (const TCase& c : cases) {
    uint32_t count = 0;
    EXPECT_EQ(Cursor->GetRecordCountEx(c.Mode, count, c.UseIndexCount), 0);
    EXPECT_EQ(count, c.Expected) << int(c.Mode) << " " << c.UseIndexCount;
  }
  // A count keeps the position and the filters.
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
  uint32_t count = 0;
  ASSERT_EQ(Cursor->GetRecordCount(count, false), 0);
  EXPECT_EQ(CurrentId(), 2);
  EXPECT_EQ(Cursor->RecordFilter(), filter);
  gCursor = nullptr;
}

TEST_F(TableCursor, FindRecordByRecordAndKeyFilters) {
  static auto isD = +[](int32_t, const void* record) {
    Variant v;
    gCursor->GetTableDescriptor()->FieldsDescriptor().GetFieldValue(record, 1, v);
    return v.AsString() == "D";
  };
  gCursor = Cursor;
  const TnxCallbackFilterDescriptor descriptor(0, isD);
  for (const char* index : {"", "ByNameBorn"}) {
    if (*index) {
      ASSERT_EQ(Cursor->SwitchToIndex(index, 0, false), 0);
    }
    ASSERT_EQ(Cursor->SetToBegin(), 0);
    ASSERT_EQ(Cursor->FindRecord(&descriptor, nullptr, true), 0) << index;
    EXPECT_EQ(CurrentId(), 5);
    ASSERT_EQ(Cursor->SetToEnd(), 0);
    ASSERT_EQ(Cursor->FindRecord(&descriptor, nullptr, false), 0);
    EXPECT_EQ(CurrentId(), 6);
  }
  // The key filter reads the index key.
  static auto keyIsE = +[](int32_t, const void* key) {
    Variant v;
    gCursor->IndexEngine()->KeyEngine->GetFieldValue(key, 0, v);
    return v.AsString() == "E";
  };
  const TnxCallbackFilterDescriptor keyDescriptor(0, keyIsE);
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  ASSERT_EQ(Cursor->FindRecord(nullptr, &keyDescriptor, true), 0);
  EXPECT_EQ(CurrentId(), 7);
  ASSERT_EQ(Cursor->FindRecord(&descriptor, &keyDescriptor, true), DBIERR_NOCURRREC);
  gCursor = nullptr;
}

TEST_F(TableCursor, SetToCursorRules) {
  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  const auto d = Key("D");
  ASSERT_EQ(Cursor->RecordGetForKey(1, 0, false, d.data(), Record.data(), true, true), 0);
  TnxServerTableCursor* second = World.Open();
  ASSERT_NE(second, nullptr);
  // Different index: the same record.
  ASSERT_EQ(second->SetToCursor(Cursor), 0);
  ASSERT_EQ(second->RecordGet(nxltNoLock, Record.data()), 0);
  EXPECT_EQ(TPeopleWorld::IdOf(*second, Record.data()), 5);
  // Same index: the same path.
  ASSERT_EQ(second->SwitchToIndex("ByNameBorn", 0, false), 0);
  ASSERT_EQ(second->SetToCursor(Cursor), 0);
  EXPECT_EQ(TPeopleWorld::Walk(*second, true), (TIds{6, 7}));

  EXPECT_EQ(Cursor->SetToCursor(reinterpret_cast<TnxAbstractCursor*>(&Record)),
            DBIERR_INVALIDHNDL);
  TnxServerTableCursor* foreign = World.Open(World.Database());
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(Cursor->SetToCursor(foreign), DBIERR_NOTSAMESESSION);
  auto dictionary = PeopleDictionary();
  ASSERT_EQ(World.Db->TableCreate(false, "Others", "", *dictionary, 0, false), 0);
  TnxAbstractCursor* others = nullptr;
  ASSERT_EQ(World.Db->TableOpen(others, "Others", "", nxomReadWrite, nxsmShared, 0, false), 0);
  EXPECT_EQ(Cursor->SetToCursor(others), DBIERR_DIFFERENTTABLES);
}

struct TScan {
  std::vector<int32_t> Ids;
  int32_t StopAt = -1;
};

uint8_t CollectIds(void* userData, void*, const uint8_t* record, TnxRefNr) {
  auto& scan = *static_cast<TScan*>(userData);
  scan.Ids.push_back(TPeopleWorld::IdOf(*gCursor, record));
  return scan.Ids.back() == scan.StopAt ? 1 : 0;
}

TEST_F(TableCursor, ScanRecordsVisitsTheRangeAndStopsWhereTold) {
  gCursor = Cursor;
  TScan all;
  Cursor->ScanRecords(Record.data(), false, nullptr, nullptr, CollectIds, &all, nullptr);
  EXPECT_EQ(all.Ids, (TIds{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Cursor->GetPositionState(), nxppEOF);
  // Without a buffer each record is handed where the engine holds it.
  for (const char* index : {"", "ById"}) {
    ASSERT_EQ(*index ? Cursor->SwitchToIndex(index, 0, false)
                     : Cursor->SwitchToIndex(std::nullopt, -1, false),
              0);
    TScan direct;
    Cursor->ScanRecords(nullptr, false, nullptr, nullptr, CollectIds, &direct, nullptr);
    EXPECT_EQ(direct.Ids, (TIds{1, 2, 3, 4, 5, 6, 7})) << index;
  }

  ASSERT_EQ(Cursor->SwitchToIndex("ByNameBorn", 0, false), 0);
  const auto b = Key("B"), d = Key("D");
  ASSERT_EQ(Cursor->RangeSet(1, 0, false, b.data(), true, 1, 0, false, d.data(), true), 0);
  TScan range;
  Cursor->ScanRecords(Record.data(), false, nullptr, nullptr, CollectIds, &range, nullptr);
  EXPECT_EQ(range.Ids, (TIds{3, 2, 4, 5, 6}));
  ASSERT_EQ(Cursor->SetToEnd(), 0);
  TScan stopped;
  stopped.StopAt = 4;
  Cursor->ScanRecords(Record.data(), true, nullptr, nullptr, CollectIds, &stopped, nullptr);
  EXPECT_EQ(stopped.Ids, (TIds{6, 5, 4}));
  EXPECT_EQ(CurrentId(), 4);
  gCursor = nullptr;
}

// One key at both ends, set and scanned in one call: the records and the
// place ScanRecords gives after RangeSet with that key, and the range
// stays for the steps that follow.
TEST_F(TableCursor, ScanEqualKeyGivesWhatTheRangeAndItsScanGive) {
  gCursor = Cursor;
  struct TCase {
    const char* Index;
    std::string Name;  // the key's fields: Id, or Name (and Born)
    int32_t Id, Born, Fields;
    bool Backward;
    int32_t StopAt;
    TIds Ids;
  } const cases[] = {
      {"ById", "", 4, 0, 1, false, -1, {4}},       {"ById", "", 4, 0, 1, true, -1, {4}},
      {"ById", "", 4, 0, 1, false, 4, {4}},        {"ById", "", 9, 0, 1, false, -1, {}},
      {"ById", "", 0, 0, 1, true, -1, {}},         {"ByNameBorn", "D", 0, 0, 1, false, -1, {5, 6}},
      {"ByNameBorn", "D", 0, 0, 1, true, 6, {6}},  {"ByNameBorn", "B", 0, 20, 2, false, -1, {2}},
      {"ByNameBorn", "B", 0, 10, 2, true, 3, {3}}, {"ByNameBorn", "Z", 0, 0, 1, false, -1, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Index) + " " + c.Name + std::to_string(c.Id) + "/" +
                 std::to_string(c.Born) + (c.Backward ? " backward" : " forward"));
    ASSERT_EQ(Cursor->SwitchToIndex(c.Index, 0, false), 0);
    std::vector<uint8_t> record = World.Record(Cursor->RootTable(), {c.Id, c.Name, c.Born});
    std::vector<uint8_t> key(size_t(Cursor->IndexEngine()->KeyEngine->KeyLength()));
    ASSERT_EQ(Cursor->IndexEngine()->KeyEngine->BuildKey(record.data(), key.data(), true, 0), 0);
    // Through the range and its scan first.
    ASSERT_EQ(Cursor->RangeSet(c.Fields, 0, true, key.data(), true, c.Fields, 0, true,
                               key.data(), true),
              0);
    TScan byRange;
    byRange.StopAt = c.StopAt;
    Cursor->ScanRecords(nullptr, c.Backward, nullptr, nullptr, CollectIds, &byRange, nullptr);
    const uint8_t rangePlace = Cursor->GetPositionState();
    const int32_t rangeId = CurrentId();
    ASSERT_EQ(Cursor->RangeReset(), 0);
    TScan byKey;
    byKey.StopAt = c.StopAt;
    ASSERT_EQ(Cursor->ScanEqualKey(key.data(), c.Fields, c.Backward, CollectIds, &byKey), 0);
    EXPECT_EQ(byKey.Ids, c.Ids);
    EXPECT_EQ(byRange.Ids, c.Ids);
    EXPECT_EQ(Cursor->GetPositionState(), rangePlace);
    EXPECT_EQ(CurrentId(), rangeId);
    ASSERT_EQ(Cursor->SetToBegin(), 0);
    EXPECT_EQ(Next(), c.StopAt < 0 ? c.Ids : [&] {
      TIds all;
      for (const TPerson& p : kPeople)
        if (c.Fields == 1 ? (c.Name.empty() ? p.Id == c.Id : p.Name == c.Name)
                          : p.Name == c.Name && p.Born == c.Born)
          all.push_back(p.Id);
      return all;
    }());
  }
  // A field count the key cannot have, and no index: the range's codes.
  ASSERT_EQ(Cursor->SwitchToIndex("ById", 0, false), 0);
  std::vector<uint8_t> key(size_t(Cursor->IndexEngine()->KeyEngine->KeyLength()));
  TScan none;
  EXPECT_EQ(Cursor->ScanEqualKey(key.data(), 2, false, CollectIds, &none), DBIERR_INVALIDPARAM);
  ASSERT_EQ(Cursor->SwitchToIndex(std::nullopt, -1, false), 0);
  EXPECT_EQ(Cursor->ScanEqualKey(key.data(), 1, false, CollectIds, &none), DBIERR_NOASSOCINDEX);
  EXPECT_TRUE(none.Ids.empty());
  gCursor = nullptr;
}

struct TKeyWalk {
  std::vector<TnxRefNr> Refs;
  TnxRefNr StopAt = 0;
};

uint8_t CollectKeys(void* userData, const void*, TnxRefNr refNr) {
  auto& walk = *static_cast<TKeyWalk*>(userData);
  walk.Refs.push_back(refNr);
  return refNr == walk.StopAt ? 2 : 1;
}

// The SQL layer's key iteration: the active index's keys alone, in order
// or backwards; 2 from the callback ends it.
TEST_F(TableCursor, ScanRecordsWalksTheKeysAloneWithoutARecordCallback) {
  ASSERT_EQ(Cursor->SwitchToIndex("ById", 0, false), 0);
  const auto refs = [&](std::initializer_list<int32_t> ids) {
    std::vector<TnxRefNr> result;
    for (const int32_t id : ids) result.push_back(World.RefNrs.at(id));
    return result;
  };
  TKeyWalk forward;
  Cursor->ScanRecords(nullptr, false, CollectKeys, &forward, nullptr, nullptr, nullptr);
  EXPECT_EQ(forward.Refs, refs({1, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(Cursor->SetToEnd(), 0);
  TKeyWalk backward;
  backward.StopAt = World.RefNrs.at(5);
  Cursor->ScanRecords(nullptr, true, CollectKeys, &backward, nullptr, nullptr, nullptr);
  EXPECT_EQ(backward.Refs, refs({7, 6, 5}));
}

TEST(TableCursorTemporary, APrivateTableLivesWithItsCursorAndRenamesFields) {
  TPeopleWorld world;
  auto dictionary = PeopleDictionary();
  const int32_t tables = world.Engine->TableCount.load();
  TnxServerTableCursor* cursor = TnxServerTableCursor::CreateTemporary(world.Db, 0, *dictionary);
  ASSERT_NE(cursor, nullptr);
  EXPECT_TRUE(cursor->Temporary());
  EXPECT_EQ(cursor->RootTable().TableKind(), nxtkPrivateTemporary);
  EXPECT_EQ(world.Engine->TableCount.load(), tables + 1);
  EXPECT_EQ(cursor->RenameField(1, "id"), DBIERR_NAMENOTUNIQUE);
  EXPECT_EQ(cursor->RenameField(5, "X"), DBIERR_INVALIDDESCNUM);
  EXPECT_EQ(cursor->RenameField(1, "FullName"), 0);
  EXPECT_EQ(cursor->GetFieldIndexByName("FULLNAME"), 1);
  nxFreeServerObject(cursor);
  EXPECT_EQ(world.Engine->TableCount.load(), tables);

  // With a second cursor the table stays until the last one goes, whichever
  // of the two goes first.
  for (const bool creatorFirst : {true, false}) {
    SCOPED_TRACE(creatorFirst ? "creator first" : "second first");
    TnxServerTableCursor* first = TnxServerTableCursor::CreateTemporary(world.Db, 0, *dictionary);
    ASSERT_NE(first, nullptr);
    TnxServerTableCursor* second = nxCreateServerObject<TnxServerTableCursor>(
        world.Db, first->RootTable(), false, nxsmExclusive, nxomReadWrite, 0);
    if (!creatorFirst) std::swap(first, second);
    nxFreeServerObject(first);
    EXPECT_EQ(world.Engine->TableCount.load(), tables + 1);
    EXPECT_EQ(second->SetToBegin(), 0);
    EXPECT_EQ(second->GetFieldIndexByName("id"), 0);
    nxFreeServerObject(second);
    EXPECT_EQ(world.Engine->TableCount.load(), tables);
  }
}

// A row read back field by field into one variant, as a client reads it:
// every kind reads as the field's own conversion gives it, NULL as Null,
// and a text taken from the variant keeps its value when the variant is
// filled again.
TEST(TableCursorTemporary, FieldsReadBackAsTheFieldsConversionGivesThem) {
  struct TCase {
    const char* Name;
    TnxFieldType Type;
    int32_t Units;
    Variant Value;  // Null: the field stays NULL
  };
  const std::vector<TCase> cases = {
      {"int", nxtInt32, 0, Variant(int32_t{-7})},
      {"text", nxtNullString, 12, Variant(u"hello")},
      {"null int", nxtInt32, 0, Variant::Null()},
      {"full text", nxtNullString, 12, Variant(u"abcdefghijkl")},
      {"other text", nxtNullString, 3, Variant(u"xyz")},
      {"empty text", nxtNullString, 4, Variant(u"")},
      {"text beyond ASCII", nxtNullString, 6, Variant(u"a\u00E9b")},
      {"null text", nxtNullString, 5, Variant::Null()},
      {"int64", nxtInt64, 0, Variant(int64_t{1} << 40)},
      {"double", nxtDouble, 0, Variant(2.5)},
      {"int again", nxtInt32, 0, Variant(int32_t{2147483647})},
  };
  TPeopleWorld world;
  auto dictionary = TnxServerDataDict::Create();
  TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  for (const TCase& c : cases) fields.AddField(c.Name, "", c.Type, c.Units, 0, false);
  TnxServerTableCursor* cursor = TnxServerTableCursor::CreateTemporary(world.Db, 0, *dictionary);
  ASSERT_NE(cursor, nullptr);
  TnxFieldsDescriptor& stored = cursor->GetTableDescriptor()->FieldsDescriptor();
  std::vector<uint8_t> record(size_t(cursor->Table().RecordLength()));
  stored.InitRecord(record.data());
  for (int32_t i = 0; i < int32_t(cases.size()); ++i)
    if (!cases[size_t(i)].Value.IsNull()) stored.SetFieldValue(record.data(), i, cases[size_t(i)].Value);
  ASSERT_EQ(cursor->RecordInsert(nxltNoLock, record.data()), 0);
  std::fill(record.begin(), record.end(), uint8_t{0xAA});
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0);

  Variant value(u"left from before");
  Variant firstText;
  for (int32_t i = 0; i < int32_t(cases.size()); ++i) {
    const TCase& c = cases[size_t(i)];
    cursor->GetFieldValue(record.data(), i, value);
    Variant general;
    stored.Field(i).GetValueFromBuffer(stored.GetFieldDataAddress(i, record.data()), general);
    EXPECT_TRUE(VarSameValue(value, general)) << c.Name << ": " << VarTypeAsText(value.VarType());
    if (c.Value.IsNull())
      EXPECT_TRUE(value.IsNull()) << c.Name;
    else if (c.Type == nxtNullString)
      EXPECT_EQ(value.WideRef(), c.Value.WideRef()) << c.Name;
    else
      EXPECT_TRUE(VarSameValue(value.AsType(c.Value.VarType()), c.Value)) << c.Name;
    if (i == 1) firstText = value;
    // Without a record every field reads as NULL.
    Variant none(u"x");
    cursor->GetFieldValue(nullptr, i, none);
    EXPECT_TRUE(none.IsNull()) << c.Name;
  }
  EXPECT_EQ(firstText.WideRef(), u"hello");
  for (const int32_t outside : {-1, int32_t(cases.size())}) {
    try {
      cursor->GetFieldValue(record.data(), outside, value);
      ADD_FAILURE() << "no exception for " << outside;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDDESCNUM);
    }
  }
  nxFreeServerObject(cursor);
}

// A private table emptied in one step inside a transaction: a rollback
// brings every row back in its order, a commit leaves it empty, and the
// rows inserted next read in the order they went in. A table an index
// must hear of is refused untouched.
TEST(TableCursorTemporary, APrivateTableIsEmptiedInOneStepInsideItsTransaction) {
  TPeopleWorld world;
  auto plain = TnxServerDataDict::Create();
  plain->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  plain->FieldsDescriptor().AddField("Name", "", nxtNullString, 20, 0, false);
  plain->FieldsDescriptor().AddField("Born", "", nxtDate, 0, 0, false);
  // As a query's result table has it: not even the sequential index.
  plain->RemoveIndicesDescriptor();
  plain->CheckValid(true);
  TnxServerTableCursor* cursor = TnxServerTableCursor::CreateTemporary(world.Db, 0, *plain);
  ASSERT_NE(cursor, nullptr);
  const auto insert = [&](TnxServerTableCursor& into, std::initializer_list<int32_t> ids) {
    for (const int32_t id : ids) {
      std::vector<uint8_t> record = world.Record(into.RootTable(), {id, "n", 10});
      ASSERT_EQ(into.RecordInsert(nxltNoLock, record.data()), 0);
    }
  };
  const auto ids = [](TnxServerTableCursor& of) {
    EXPECT_EQ(of.SetToBegin(), 0);
    return TPeopleWorld::Walk(of, true);
  };
  insert(*cursor, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Slots of the middle freed first, so that physical order is not
  // insertion order.
  ASSERT_EQ(cursor->SetToBegin(), 0);
  std::vector<uint8_t> record(size_t(cursor->Table().RecordLength()));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0);
  ASSERT_EQ(cursor->RecordDelete(nullptr), 0);
  insert(*cursor, {10});
  const TIds before = ids(*cursor);
  ASSERT_EQ(before.size(), 9u);

  ASSERT_EQ(world.Db->TransactionStart(false, false), 0);
  EXPECT_EQ(cursor->EmptyPrivateTable(), 0);
  EXPECT_EQ(ids(*cursor), TIds{});
  uint32_t count = 1;
  EXPECT_EQ(cursor->GetRecordCount(count, false), 0);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(world.Db->TransactionRollback(), 0);
  EXPECT_EQ(ids(*cursor), before);

  ASSERT_EQ(world.Db->TransactionStart(false, false), 0);
  EXPECT_EQ(cursor->EmptyPrivateTable(), 0);
  insert(*cursor, {21, 22, 23});
  ASSERT_EQ(world.Db->TransactionCommit(), 0);
  EXPECT_EQ(ids(*cursor), (TIds{21, 22, 23}));
  // Without a transaction it makes its own.
  EXPECT_EQ(cursor->EmptyPrivateTable(), 0);
  EXPECT_EQ(ids(*cursor), TIds{});

  // Emptied for a refill: a nested level keeps its undo images, as does a
  // transaction of the cursor's own.
  insert(*cursor, {31, 32});
  ASSERT_EQ(world.Db->TransactionStart(false, false), 0);
  ASSERT_EQ(world.Db->TransactionStart(false, false), 0);
  EXPECT_EQ(cursor->EmptyPrivateTable(true), 0);
  insert(*cursor, {33});
  ASSERT_EQ(world.Db->TransactionRollback(), 0);
  EXPECT_EQ(ids(*cursor), (TIds{31, 32}));
  ASSERT_EQ(world.Db->TransactionRollback(), 0);
  EXPECT_EQ(cursor->EmptyPrivateTable(true), 0);
  EXPECT_EQ(ids(*cursor), TIds{});
  // At the top level the refill commits as any change...
  insert(*cursor, {41});
  ASSERT_EQ(world.Db->TransactionStart(false, false), 0);
  EXPECT_EQ(cursor->EmptyPrivateTable(true), 0);
  insert(*cursor, {42, 43});
  EXPECT_EQ(ids(*cursor), (TIds{42, 43}));
  ASSERT_EQ(world.Db->TransactionCommit(), 0);
  EXPECT_EQ(ids(*cursor), (TIds{42, 43}));
  EXPECT_FALSE(cursor->TableFailed());
  // ... and rolled back leaves the table failed: no read gets a row.
  ASSERT_EQ(world.Db->TransactionStart(false, false), 0);
  EXPECT_EQ(cursor->EmptyPrivateTable(true), 0);
  insert(*cursor, {44});
  ASSERT_EQ(world.Db->TransactionRollback(), 0);
  EXPECT_TRUE(cursor->TableFailed());
  EXPECT_EQ(cursor->SetToBegin(), 0);
  EXPECT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), DBIERR_FILECORRUPT);
  uint32_t failedCount = 0;
  EXPECT_EQ(cursor->GetRecordCount(failedCount, false), DBIERR_FILECORRUPT);
  nxFreeServerObject(cursor);

  auto indexed = PeopleDictionary();
  cursor = TnxServerTableCursor::CreateTemporary(world.Db, 0, *indexed);
  ASSERT_NE(cursor, nullptr);
  insert(*cursor, {1, 2});
  EXPECT_EQ(cursor->EmptyPrivateTable(), DBIERR_NOTSUPPORTED);
  EXPECT_EQ(ids(*cursor), (TIds{1, 2}));
  nxFreeServerObject(cursor);
  // Nor a table of the database.
  TnxServerTableCursor* people = world.Open();
  insert(*people, {1});
  EXPECT_EQ(people->EmptyPrivateTable(), DBIERR_NOTSUPPORTED);
  EXPECT_EQ(ids(*people), (TIds{1}));
  nxFreeServerObject(people);
}

// ---------------------------------------------- another session deletes

class DeletedByOther : public TableCursor, public ::testing::WithParamInterface<const char*> {};

TEST_P(DeletedByOther, TheRecordIsGoneAndTheNeighboursRemain) {
  const std::string index = GetParam();
  if (!index.empty()) {
    ASSERT_EQ(Cursor->SwitchToIndex(index, 0, false), 0);
  }
  // On id 4 ("C"): its neighbours in either order are 2 and 5.
  const auto c = World.Record(Cursor->RootTable(), kPeople[3]);
  if (index.empty()) {
    ASSERT_EQ(Cursor->SetRecNo(4, 0), 0);
  } else {
    ASSERT_EQ(Cursor->SetToKey(0, 0, 0, false, c.data()), 0);
    ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
  }
  ASSERT_EQ(CurrentId(), 4);
  // Found again by its reference from elsewhere.
  const TnxRefNr ref = Cursor->CurrentRecordRef();
  ASSERT_NE(ref, 0u);
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  EXPECT_EQ(Cursor->CurrentRecordRef(), 0u);
  ASSERT_EQ(Cursor->SetToRecordRef(ref), 0);
  ASSERT_EQ(CurrentId(), 4);
  // Placed and read in one call: the record, the cursor on it.
  ASSERT_EQ(Cursor->SetToBegin(), 0);
  std::vector<uint8_t> read(Record.size());
  bool placed = false;
  ASSERT_EQ(Cursor->GetRecordAtRef(ref, read.data(), placed), 0);
  EXPECT_TRUE(placed);
  EXPECT_EQ(TPeopleWorld::IdOf(*Cursor, read.data()), 4);
  EXPECT_EQ(Cursor->CurrentRecordRef(), ref);
  ASSERT_EQ(CurrentId(), 4);
  const int32_t size = Cursor->DoGetBookmarkSize();
  std::vector<uint8_t> mark(static_cast<size_t>(size));
  ASSERT_EQ(Cursor->GetBookmark(mark.data(), size), 0);

  std::thread other([&] { World.Delete(Cursor->RootTable(), 4); });
  other.join();

  EXPECT_EQ(Cursor->RecordGet(nxltNoLock, Record.data()), DBIERR_KEYORRECDELETED);
  EXPECT_EQ(Cursor->SetToBookmark(mark.data(), size), DBIERR_KEYORRECDELETED);
  ASSERT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
  EXPECT_EQ(TPeopleWorld::IdOf(*Cursor, Record.data()), 5);
  EXPECT_EQ(Cursor->SetToBookmark(mark.data(), size), DBIERR_KEYORRECDELETED);
  ASSERT_EQ(Cursor->RecordGetPrior(nxltNoLock, Record.data()), 0);
  EXPECT_EQ(TPeopleWorld::IdOf(*Cursor, Record.data()), index == "ByNameBorn" ? 2 : 3);
  // By reference: 8708, and the cursor stays where it was.
  EXPECT_EQ(Cursor->SetToRecordRef(ref), DBIERR_KEYORRECDELETED);
  EXPECT_EQ(CurrentId(), index == "ByNameBorn" ? 2 : 3);
  placed = true;
  EXPECT_EQ(Cursor->GetRecordAtRef(ref, read.data(), placed), DBIERR_KEYORRECDELETED);
  EXPECT_FALSE(placed);
  EXPECT_EQ(CurrentId(), index == "ByNameBorn" ? 2 : 3);
}

INSTANTIATE_TEST_SUITE_P(Orders, DeletedByOther, ::testing::Values("", "ById", "ByNameBorn"));

// ---------------------------------------------- record locks

TEST_F(TableCursor, AWaitForARecordLockDoesNotHoldUpACommit) {
  std::vector<uint8_t> record(Record.size());
  ASSERT_EQ(Cursor->RecordGetNext(nxltWriteLock, record.data()), 0);
  ASSERT_EQ(TPeopleWorld::IdOf(*Cursor, record.data()), 1);

  TnxServerDatabase* otherDb = World.Database();
  TnxServerTableCursor* waiter = World.Open(otherDb);
  ASSERT_NE(waiter, nullptr);
  waiter->SetTimeout(20000);
  std::atomic<TnxResult> waited{-1};
  std::atomic<int32_t> waitedId{-1};
  std::thread other([&] {
    std::vector<uint8_t> image(Record.size());
    waited = waiter->RecordGetNext(nxltWriteLock, image.data());
    waitedId = TPeopleWorld::IdOf(*waiter, image.data());
  });
  while (Cursor->Table().LockContainer().GetWaitingCount() == 0) std::this_thread::yield();
  // A commit on the table needs the read side of the table free: the
  // waiting cursor must not hold it.
  World.Insert(Cursor->RootTable(), {{8, "F", 60}});
  EXPECT_EQ(waited.load(), -1);
  nxFreeServerObject(Cursor);
  Cursor = nullptr;
  other.join();
  EXPECT_EQ(waited.load(), 0);
  EXPECT_EQ(waitedId.load(), 1);
}

TEST_F(TableCursor, StartWithLocksTheCursorsTablesForTheWholeTransaction) {
  TnxAbstractCursor* mine[] = {Cursor};
  ASSERT_EQ(World.Db->TransactionStartWith(false, false, mine), 0);

  // Another session's transaction on the same table waits for ours.
  TnxServerDatabase* otherDb = World.Database();
  TnxServerTableCursor* other = World.Open(otherDb);
  ASSERT_NE(other, nullptr);
  otherDb->SetTimeout(20000);
  std::atomic<TnxResult> started{-1};
  std::thread waiter([&] {
    TnxAbstractCursor* theirs[] = {other};
    started = otherDb->TransactionStartWith(false, false, theirs);
  });
  while (Cursor->RootTable().WaitingCount() == 0) std::this_thread::yield();
  EXPECT_EQ(started.load(), -1);
  ASSERT_EQ(World.Db->TransactionCommit(), 0);
  waiter.join();
  EXPECT_EQ(started.load(), 0);
  EXPECT_EQ(otherDb->TransactionCommit(), 0);

  // A cursor of another context is refused and nothing stays started.
  TnxAbstractCursor* foreign[] = {other};
  EXPECT_EQ(World.Db->TransactionStartWith(false, false, foreign), DBIERR_INVALIDHNDL);
  int32_t level = -1;
  EXPECT_EQ(World.Db->GetTransactionLevel(level), DBIERR_NOACTIVETRAN);
}

// A read in a transaction holds the table's shared lock in its level; once
// that level rolls back or the transaction ends, the next read in a
// transaction takes the lock again instead of reading unlocked.
TEST_F(TableCursor, AReadAfterItsLockWentWithItsLevelLocksTheTableAgain) {
  // The table's granted locks after the first step of a walk and at its end.
  const auto locksWhileWalking = [&] {
    EXPECT_EQ(Cursor->SetToBegin(), 0);
    TIds counts;
    EXPECT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
    counts.push_back(int32_t(Cursor->RootTable().GrantedCount()));
    EXPECT_EQ(Next().size(), kPeople.size() - 1);
    counts.push_back(int32_t(Cursor->RootTable().GrantedCount()));
    return counts;
  };
  // Each action, and the granted locks after it (a walk's as above).
  struct TStep {
    const char* Action;
    TIds Locks;
  };
  const std::vector<TStep> steps = {
      {"start", {0}}, {"start", {0}}, {"walk", {1, 1}},
      // The nested level's lock went with it: the outer level takes one.
      {"rollback", {0}}, {"walk", {1, 1}},
      {"start", {1}}, {"walk", {1, 1}}, {"commit", {1}}, {"commit", {0}},
      // Outside a transaction no lock is taken; a new transaction takes its own.
      {"walk", {0, 0}}, {"start", {0}}, {"walk", {1, 1}}, {"rollback", {0}}, {"walk", {0, 0}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string action = steps[i].Action;
    SCOPED_TRACE(std::to_string(i) + " " + action);
    TIds locks;
    if (action == "walk") {
      locks = locksWhileWalking();
    } else {
      const TnxResult code = action == "start"    ? World.Db->TransactionStart(false, false)
                             : action == "commit" ? World.Db->TransactionCommit()
                                                  : World.Db->TransactionRollback();
      ASSERT_EQ(code, 0);
      locks = {int32_t(Cursor->RootTable().GrantedCount())};
    }
    EXPECT_EQ(locks, steps[i].Locks);
  }
}

// A write's table lock goes with the nested level that took it; the next
// write in the outer level takes it again instead of finding it held.
TEST_F(TableCursor, AWriteAfterItsLockWentWithItsLevelLocksTheTableAgain) {
  const auto insert = [&](int32_t id) {
    std::vector<uint8_t> r = World.Record(Cursor->RootTable(), {id, "W" + std::to_string(id), 9000});
    return Cursor->RecordInsert(nxltNoLock, r.data());
  };
  ASSERT_EQ(World.Db->TransactionStart(false, false), 0);
  ASSERT_EQ(World.Db->TransactionStart(false, false), 0);
  for (int32_t id : {100, 101, 102}) ASSERT_EQ(insert(id), 0) << id;
  EXPECT_EQ(Cursor->RootTable().GrantedCount(), 1u);
  ASSERT_EQ(World.Db->TransactionRollback(), 0);
  EXPECT_EQ(Cursor->RootTable().GrantedCount(), 0u);
  for (int32_t id : {103, 104}) ASSERT_EQ(insert(id), 0) << id;
  EXPECT_EQ(Cursor->RootTable().GrantedCount(), 1u);
  ASSERT_EQ(World.Db->TransactionCommit(), 0);
  EXPECT_EQ(Cursor->RootTable().GrantedCount(), 0u);
  // Another session sees the outer level's rows only.
  TnxServerTableCursor* other = World.Open(World.Database());
  ASSERT_NE(other, nullptr);
  std::vector<int32_t> ids = TPeopleWorld::Walk(*other, true, nullptr);
  EXPECT_EQ(ids.size(), kPeople.size() + 2);
  for (int32_t id : {100, 101, 102})
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << id;
  for (int32_t id : {103, 104}) EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
}

// ---------------------------------------------- threads

TEST(TableCursorThreads, FourScannersAndOneOpenerStayConsistent) {
  const bool longRun = std::getenv("NX_LONG") != nullptr;
  const int rows = longRun ? 5000 : 600;
  const int rounds = longRun ? 20 : 3;
  TPeopleWorld world;
  TnxServerTableCursor* first = world.Open();
  ASSERT_NE(first, nullptr);
  std::vector<TPerson> people;
  for (int i = 0; i < rows; ++i)
    people.push_back({i + 1, std::string(1, char('A' + (i * 7) % 26)), 1000 - i % 97});
  world.Insert(first->RootTable(), people);

  std::atomic<int> failures{0};
  std::atomic<bool> scanning{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      TnxServerDatabase* db = world.Database();
      TnxServerTableCursor* cursor = db ? world.Open(db, nxomReadOnly) : nullptr;
      if (!cursor || cursor->SwitchToIndex(t % 2 ? "ByNameBorn" : "ById", 0, false) != 0) {
        ++failures;
        return;
      }
      TnxBaseKeyEngine& keys = *cursor->IndexEngine()->KeyEngine;
      std::vector<uint8_t> record(size_t(cursor->Table().RecordLength()));
      std::vector<uint8_t> key(keys.KeyLength()), previous(keys.KeyLength());
      for (int round = 0; round < rounds; ++round) {
        const bool forward = (round + t) % 2 == 0;
        if ((forward ? cursor->SetToBegin() : cursor->SetToEnd()) != 0) ++failures;
        int seen = 0;
        while ((forward ? cursor->RecordGetNext(nxltNoLock, record.data())
                        : cursor->RecordGetPrior(nxltNoLock, record.data())) == 0) {
          keys.BuildKey(record.data(), key.data(), true, 0);
          if (seen > 0) {
            const int32_t c = keys.CompareKeys(previous.data(), key.data(), 0, 0);
            if (forward ? c > 0 : c < 0) ++failures;
          }
          previous = key;
          ++seen;
        }
        if (seen != rows) ++failures;
      }
    });
  threads.emplace_back([&] {
    TnxServerDatabase* db = world.Database();
    int opened = 0;
    while (scanning.load() || opened < 20) {
      TnxServerTableCursor* cursor = db ? world.Open(db, nxomReadOnly) : nullptr;
      if (!cursor) {
        ++failures;
        return;
      }
      nxFreeServerObject(cursor);
      ++opened;
    }
  });
  for (int t = 0; t < 4; ++t) threads[size_t(t)].join();
  scanning = false;
  threads.back().join();
  EXPECT_EQ(failures.load(), 0);
}

// With inactive tables closed, each last cursor frees the table as it goes
// while another thread opens it again: every open finds a whole table.
TEST(TableCursorThreads, LastCursorsFreeTheTableWhileOthersOpenIt) {
  const int rounds = std::getenv("NX_LONG") ? 400 : 40;
  TPeopleWorld world(nxSeo(seoCloseInactiveTables));
  {
    TnxServerTableCursor* first = world.Open();
    ASSERT_NE(first, nullptr);
    world.Insert(first->RootTable(), kPeople);
    nxFreeServerObject(first);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      TnxServerDatabase* db = world.Database();
      std::vector<uint8_t> record(64);
      for (int i = 0; i < rounds && db; ++i) {
        TnxServerTableCursor* cursor = world.Open(db, nxomReadOnly);
        if (!cursor) {
          ++failures;
          continue;
        }
        record.resize(size_t(cursor->Table().RecordLength()));
        if (cursor->RecordGetNext(nxltNoLock, record.data()) != 0 ||
            TPeopleWorld::IdOf(*cursor, record.data()) != 1)
          ++failures;
        nxFreeServerObject(cursor);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TLatch* gLetTheReadGo = nullptr;

// Holds each read of Cursor inside its session until LetGo opens; Inside
// opens as the read gets there.
void HoldReads(TnxEngineExtenderOwner& owner, TnxServerTableCursor* cursor, TLatch& inside,
               TLatch& letGo) {
  auto* hold = TnxBaseEngineExtender::Create<TRecordingExtender>(&owner, cursor, "hold", nullptr);
  hold->OnNotify = [&inside, &letGo](uint8_t action, bool, TnxExtenderArgs) {
    if (action == nxeaRecordRead) {
      inside.Open();
      letGo.Wait();
    }
    return TnxResult{0};
  };
}

// A read that outlives its session's end: the stop hands the session's
// delete to the reading thread and frees the folders, with their tables and
// the buffer manager, only once that thread's clean-up is done with them.
TEST_F(TableCursor, StopWaitsForAReadOutlivingItsSessionsEnd) {
  TWaitableClock clock;
  IClock* previous = nxSetEngineClock(&clock);
  TLatch inside, letGo;
  gLetTheReadGo = &letGo;
  // The read is let go as the stop starts to wait for it.
  nxSetChildListWaitHook([](TnxChildList&) { gLetTheReadGo->Open(); });
  TnxEngineExtenderOwner owner;
  HoldReads(owner, Cursor, inside, letGo);
  TnxResult read = -1;
  std::thread reader([&] { read = Cursor->RecordGetNext(nxltNoLock, Record.data()); });
  inside.Wait();
  int32_t cursorsAtStop = -1, foldersAtStop = -1;
  std::thread stopper([&] {
    World.Engine->ChangeState(nxssInactive);
    cursorsAtStop = World.Engine->LiveCount(nxokCursor);
    foldersAtStop = World.Engine->FolderListCount();
  });
  clock.AwaitWaiters(1);
  clock.Advance(60000);  // the session's wait for the read runs out
  stopper.join();
  letGo.Open();  // when the stop did not wait
  reader.join();
  EXPECT_EQ(read, 0);
  EXPECT_EQ(cursorsAtStop, 0);
  EXPECT_EQ(foldersAtStop, 0);
  EXPECT_EQ(World.Engine->LiveCount(nxokSession), 0);
  EXPECT_EQ(World.Engine->LiveCount(nxokDatabase), 0);
  nxSetChildListWaitHook(nullptr);
  nxSetEngineClock(previous);
}

// A read that never leaves while the engine goes: past the session's wait
// and the stop's, the folders (with their tables) and the buffer manager
// stay for it, the stop says so, and they go as the read leaves. A free
// leaves the whole engine to it.
class TableCursorEnd : public TableCursor, public ::testing::WithParamInterface<bool> {};

TLatch* gEndWaits = nullptr;

TEST_P(TableCursorEnd, PastTheBoundLeavesWhatAReadStillInsideUses) {
  const bool freed = GetParam();
  TWaitableClock clock;
  IClock* previous = nxSetEngineClock(&clock);
  TLatch inside, letGo, endWaits;
  gEndWaits = &endWaits;
  nxSetChildListWaitHook([](TnxChildList&) { gEndWaits->Open(); });
  TnxEngineExtenderOwner owner;
  HoldReads(owner, Cursor, inside, letGo);
  TnxResult read = -1;
  std::thread reader([&] { read = Cursor->RecordGetNext(nxltNoLock, Record.data()); });
  inside.Wait();
  TnxServerEngine& engine = *World.Engine;
  TnxErrorCode stopError = 0;
  std::thread ender([&] {
    if (freed) {
      World.Engine.reset();
      return;
    }
    engine.ChangeState(nxssInactive);
    try {
      if (std::exception_ptr error = engine.LastShutdownError()) std::rethrow_exception(error);
    } catch (const EnxBaseException& e) {
      stopError = e.ErrorCode();
    }
  });
  clock.AwaitWaiters(1);
  clock.Advance(TnxSimpleLock::CleanupWaitMs);  // the session's free hands its delete over
  endWaits.Wait();
  clock.AwaitWaiters(1);
  clock.Advance(TnxSimpleLock::CleanupWaitMs);  // the stop gives up on it
  ender.join();
  nxSetChildListWaitHook(nullptr);
  if (!freed) {
    EXPECT_EQ(engine.State(), nxssInactive);
    EXPECT_EQ(stopError, nxeObjectInUse);
    EXPECT_EQ(engine.FolderListCount(), 0);
    EXPECT_EQ(engine.FolderCount.load(), 1);
    EXPECT_EQ(engine.BufferManager(), nullptr);
  }
  letGo.Open();
  reader.join();
  EXPECT_EQ(read, 0);
  if (!freed) {
    EXPECT_EQ(engine.FolderCount.load(), 0);
    EXPECT_EQ(engine.TableCount.load(), 0);
    EXPECT_EQ(engine.LiveCount(nxokSession), 0);
    EXPECT_EQ(engine.LiveCount(nxokCursor), 0);
    // Started again, it works in the folder afresh.
    engine.ChangeState(nxssStarted);
    EXPECT_NE(World.Open(World.Database()), nullptr);
  }
  nxSetEngineClock(previous);
}

INSTANTIATE_TEST_SUITE_P(StopAndFree, TableCursorEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Freed" : "Stopped"; });

// The engine's end from inside a read of one of its sessions: the stop is
// refused, the free waits for the read to leave, whose cursor and table
// still use the folder.
TEST_F(TableCursor, EndFromInsideAReadIsRefusedOrWaitsForTheRead) {
  TnxEngineExtenderOwner owner;
  auto* hook = TnxBaseEngineExtender::Create<TRecordingExtender>(&owner, Cursor, "end", nullptr);
  TnxErrorCode refused = 0;
  int32_t foldersInside = -1;
  bool freeInside = false;
  hook->OnNotify = [&](uint8_t action, bool, TnxExtenderArgs) {
    if (action != nxeaRecordRead) return TnxResult{0};
    if (freeInside) {
      World.Engine.reset();
      return TnxResult{0};
    }
    try {
      World.Engine->ChangeState(nxssStopped);
    } catch (const EnxBaseException& e) {
      refused = e.ErrorCode();
    }
    foldersInside = World.Engine->FolderCount.load();
    return TnxResult{0};
  };
  EXPECT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
  EXPECT_EQ(refused, nxeObjectInUse);
  EXPECT_EQ(foldersInside, 1);
  EXPECT_EQ(World.Engine->State(), nxssStarted);
  freeInside = true;
  EXPECT_EQ(Cursor->RecordGetNext(nxltNoLock, Record.data()), 0);
  EXPECT_EQ(World.Engine, nullptr);
}

}  // namespace
}  // namespace nx::test
