/*
 * Pins down the byte layout, checks and ordering of index bookmarks. The fixture builds a table
 * with two indexes, and Mark places an index path on a key and reference and takes its bookmark.
 * The tests then pass those bytes to the handler of the same or the other index, to a fresh path,
 * or to a comparison. The last test needs no table: it drives a handler without a key descriptor
 * directly.
 */
#include "nxsrBookmarkHandler.h"

#include <gtest/gtest.h>

#include "engine/storage/IndexTestSupport.h"
#include "nxllUtils.h"

namespace nx {
namespace {

using namespace nxtest;

// Two unique indexes over K (Int32): bookmarks of index 0 and of index 1.
class BookmarkTest : public ::testing::Test, public TIndexHarness {
public:
  BookmarkTest() {
    auto d = NewServerDictionary();
    d->FieldsDescriptor().AddField("K", "", nxtInt32, 0, 0, false);
    auto& indices = d->EnsureIndicesDescriptor();
    // Index 0 has to go first so that A and B become indexes 0 and 1, the numbers the tests pass
    // to Mark and Handler.
    indices.RemoveIndex(0);
    for (const char* name : {"A", "B"})
      static_cast<TnxCompKeyDescriptor&>(
          indices.AddIndex(name, 0, 0, "", &TnxCompKeyDescriptor::ClassInfo()).KeyDescriptor())
          .AddKeyField(1);
    CreateIndexed("B", std::move(d));
  }

  // A bookmark of index i on key k, reference ref, at the position.
  std::vector<uint8_t> Mark(int32_t i, int32_t k, TnxRefNr ref, uint8_t position) {
    auto path = Indices->GetIndexEngine(i).CreateIndexPath();
    std::vector<uint8_t> record(size_t(Dict->FieldsDescriptor().GetRecordLength()));
    Dict->FieldsDescriptor().InitRecord(record.data());
    Dict->FieldsDescriptor().SetFieldValue(record.data(), 1, Variant(k));
    // The path is set to the record even for the other positions, which are applied on top of it.
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_EQ(path->SetToRecord(record.data(), ref), 0);
    if (position == nxppBOF) path->SetToBegin();
    if (position == nxppEOF) path->SetToEnd();
    if (position == nxppCrackBefore) path->SetCrackBefore();
    if (position == nxppCrackAfter) path->SetCrackAfter();
    std::vector<uint8_t> bookmark(size_t(path->GetBookmarkSize()));
    EXPECT_EQ(path->GetBookmark(bookmark.data(), int32_t(bookmark.size())), 0);
    return bookmark;
  }
  TnxBookmarkHandler& Handler(int32_t i) { return *Indices->GetIndexEngine(i).BookmarkHandler; }
};

TEST_F(BookmarkTest, GoldenBookmark) {
  const auto b = Mark(1, 7, 0x0102030405LL, nxppOnRecord);
  ASSERT_EQ(b.size(), 29u);
  EXPECT_EQ(int32_t(b.size()), Dict->GetBookmarkSize(1));
  // Hash in bytes 0 to 3, index number 1 from byte 4, the reference low byte first from byte 12,
  // the key length 5 from byte 20. The key follows at 24, giving 24 + 5 = 29.
  uint8_t expected[29] = {0, 0, 0, 0, 1, 0, 0, 0, 4, 1, 0, 0, 5, 4, 3, 2, 1, 0, 0, 0, 5, 0, 0, 0};
  const uint8_t key[5] = {0xFE, 7, 0, 0, 0};
  std::memcpy(expected + 24, key, 5);
  // The hash covers the 25 bytes after itself, so the key must be in place before it is computed.
  const uint32_t hash = nxElfHash(expected + 4, 25);
  std::memcpy(expected, &hash, 4);
  EXPECT_EQ(std::vector<uint8_t>(expected, expected + 29), b);
}

// Unsealed, a bookmark is refused until nxSealBookmark writes its hash.
TEST_F(BookmarkTest, AnUnsealedBookmarkPassesOnlyOnceSealed) {
  for (const int32_t i : {0, 1}) {
    SCOPED_TRACE(i);
    const auto sealed = Mark(i, 7, 3, nxppOnRecord);
    auto path = Indices->GetIndexEngine(i).CreateIndexPath();
    std::vector<uint8_t> record(size_t(Dict->FieldsDescriptor().GetRecordLength()));
    Dict->FieldsDescriptor().InitRecord(record.data());
    Dict->FieldsDescriptor().SetFieldValue(record.data(), 1, Variant(int32_t{7}));
    ASSERT_EQ(path->SetToRecord(record.data(), 3), 0);
    // The 0xAA fill makes a byte that GetBookmark leaves unwritten show up in the comparison
    // below.
    std::vector<uint8_t> b(sealed.size(), 0xAA);
    ASSERT_EQ(path->GetBookmark(b.data(), int32_t(b.size()), false), 0);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + nxbmIndexID, b.end()),
              std::vector<uint8_t>(sealed.begin() + nxbmIndexID, sealed.end()));
    EXPECT_EQ(Handler(i).CheckBookmark(b.data(), int32_t(b.size())), DBIERR_BOOKMARKMISMATCH);
    nxSealBookmark(b.data(), int32_t(b.size()));
    EXPECT_EQ(b, sealed);
    EXPECT_EQ(Handler(i).CheckBookmark(b.data(), int32_t(b.size())), 0);
  }
}

TEST_F(BookmarkTest, ForeignDamagedOrShortBookmarksAreRefused) {
  const auto b = Mark(0, 7, 3, nxppOnRecord);
  EXPECT_EQ(Handler(0).CheckBookmark(b.data(), int32_t(b.size())), 0);
  // Both indexes have the same key field, so the bookmark's size fits here too; the index number
  // tells them apart.
  EXPECT_EQ(Handler(1).CheckBookmark(b.data(), int32_t(b.size())), DBIERR_BOOKMARKMISMATCH);
  EXPECT_EQ(Handler(0).CheckBookmark(b.data(), int32_t(b.size()) - 1), DBIERR_BOOKMARKMISMATCH);
  EXPECT_EQ(Handler(0).CheckBookmark(nullptr, 29), DBIERR_BOOKMARKMISMATCH);
  // Starts after the hash, which stays as it was while one bit of a byte it covers changes.
  for (size_t i = 4; i < b.size(); ++i) {
    auto flipped = b;
    flipped[i] ^= 0x10;
    EXPECT_EQ(Handler(0).CheckBookmark(flipped.data(), int32_t(flipped.size())),
              DBIERR_BOOKMARKMISMATCH)
        << i;
  }
  auto path = Indices->GetIndexEngine(0).CreateIndexPath();
  // One byte less than the 29 needed. The temporary vector lives until the call has returned.
  EXPECT_EQ(path->GetBookmark(std::vector<uint8_t>(28).data(), 28), DBIERR_INVALIDPARAM);
  EXPECT_EQ(path->SetToBookmark(b.data(), int32_t(b.size())), 0);
  EXPECT_TRUE(path->IsOnRecord());
  EXPECT_EQ(path->RefNr, 3u);
  Variant v;
  EXPECT_EQ(path->BookmarkToVariant(b.data(), int32_t(b.size()), v), 0);
  EXPECT_EQ(v.AsInteger(), 7);
}

// BOF sorts first despite key 50 and EOF last despite key -5. Between them the key decides, then
// the reference, then the crack: after reference 1 still precedes before reference 2.
TEST_F(BookmarkTest, BookmarksOrderByPlaceKeyAndReference) {
  // In ascending order.
  const std::vector<std::vector<uint8_t>> ordered = {
      Mark(0, 50, 9, nxppBOF),         Mark(0, 1, 1, nxppOnRecord),
      Mark(0, 2, 1, nxppCrackBefore),  Mark(0, 2, 1, nxppOnRecord),
      Mark(0, 2, 1, nxppCrackAfter),   Mark(0, 2, 2, nxppCrackBefore),
      Mark(0, 3, 0, nxppOnRecord),     Mark(0, -5, 0, nxppEOF),
  };
  for (size_t i = 0; i < ordered.size(); ++i)
    for (size_t j = 0; j < ordered.size(); ++j) {
      // 9 is no valid outcome, so a comparison that leaves the result unset fails.
      int32_t result = 9;
      ASSERT_EQ(Handler(0).CompareBookmarks(ordered[i].data(), ordered[j].data(), result, 29), 0);
      EXPECT_EQ(result, i < j ? -1 : i > j ? 1 : 0) << i << " " << j;
    }
}

TEST(SharedBookmarkHandler, ChecksSizeAndEveryFlag) {
  TnxBookmarkHandler handler(-1, nullptr);
  EXPECT_EQ(handler.GetBookmarkSize(), 24);
  uint8_t b[24];
  // WriteBookmark fills in the hash itself, as the check passes without nxSealBookmark. With no
  // key, the variant below yields the reference, 77.
  handler.WriteBookmark(b, nxppOnRecord, false, true, 77, nullptr);
  EXPECT_EQ(handler.CheckBookmark(b, 24), 0);
  EXPECT_EQ(handler.CheckBookmark(b, 23), DBIERR_BOOKMARKMISMATCH);
  Variant v;
  EXPECT_EQ(handler.BookmarkToVariant(b, 24, v), 0);
  EXPECT_EQ(v.AsInt64(), 77);
  // Fields no path writes, with a hash that matches them.
  struct TCase {
    int32_t At;
    uint8_t Value;
  } cases[] = {{8, 6}, {9, 2}, {10, 2}};
  for (const TCase& c : cases) {
    uint8_t bad[24];
    std::memcpy(bad, b, 24);
    bad[c.At] = c.Value;
    // Hashing again after the change makes the refusal depend on the field's value, not on a stale
    // hash.
    const uint32_t hash = nxElfHash(bad + 4, 20);
    std::memcpy(bad, &hash, 4);
    EXPECT_EQ(handler.CheckBookmark(bad, 24), DBIERR_BOOKMARKMISMATCH) << c.At;
  }
}

}  // namespace
}  // namespace nx
