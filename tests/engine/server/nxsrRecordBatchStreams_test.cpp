/*
 * Pins the byte layout of two record batch formats, the block read stream and the append stream,
 * and checks how their readers answer damaged input. Both formats start with an 8-byte header of
 * two 32-bit words, the second being the entry count. Entries follow, each with a length word, the
 * record image and its BLOB parts, and a BLOB field's slot in the image carries the part's offset
 * from the start of the stream. TFakeSource feeds the block filler scripted records, BLOBs and
 * failures, while append streams go through their own writer and reader. Most expected offsets
 * rest on the fixture's 24-byte record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxllTypes.h"
#include "nxsdDataDictionary.h"
#include "nxsrRecordBatchStreams.h"

namespace nx::test {
namespace {

// Id (int32), B (BLOB), M (memo).
class BatchStreams : public ::testing::Test {
protected:
  // The order of the AddField calls fixes the field numbers used throughout: 0 for Id, 1 for B and
  // 2 for M. Another field or another order shifts the offsets that the tests spell out as
  // numbers.
  void SetUp() override {
    Dictionary = TnxDataDictionary::Create();
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    fields.AddField("Id", "", nxtInt32, 0, 0, false);
    fields.AddField("B", "", nxtBlob, 0, 0, false);
    fields.AddField("M", "", nxtBlobMemo, 0, 0, false);
    // The last argument is the bookmark size. It adds 24 bytes to an entry only when a batch is
    // filled with gboBookmarks.
    Layout = std::make_unique<TnxBatchLayout>(fields, fields.GetRecordLength(), 24);
  }

  TnxFieldsDescriptor& Fields() { return Dictionary->FieldsDescriptor(); }
  int32_t RecLen() { return Layout->RecordLength; }

  // A record with Id and the given BLOB numbers (nothing: null).
  std::vector<uint8_t> Record(int32_t id, std::optional<TnxBlobNr> b,
                              std::optional<TnxBlobNr> m) {
    // InitRecord leaves the BLOB fields null, so a missing number needs no write. The tests also
    // pass stream offsets as numbers to build the image a writer should have produced:
    // TnxBlobNr{60} gives a record whose memo slot holds 60.
    std::vector<uint8_t> r(static_cast<size_t>(RecLen()));
    Fields().InitRecord(r.data());
    Fields().SetFieldValue(r.data(), 0, Variant(id));
    if (b) Fields().WriteFieldData(1, r.data(), &*b);
    if (m) Fields().WriteFieldData(2, r.data(), &*m);
    return r;
  }
  // Reads a BLOB field's 8 bytes as they stand, without consulting the null flags. The load is
  // unaligned because an image inside a stream can start at any byte, such as 71 for the second
  // golden entry.
  uint64_t Slot(const uint8_t* record, int32_t field) {
    return nxLoadUnaligned<uint64_t>(Fields().GetFieldDataAddress(field, record));
  }

  // Declared before Layout and therefore destroyed after it, since the layout is built from this
  // dictionary's fields.
  std::unique_ptr<TnxDataDictionary> Dictionary;
  std::unique_ptr<TnxBatchLayout> Layout;
};

// A cursor's reads: records in order, BLOBs by number, failures by number.
struct TFakeSource : InxBlockReadSource {
  std::vector<std::vector<uint8_t>> Records;
  std::map<TnxBlobNr, std::vector<uint8_t>> Blobs;
  std::map<TnxBlobNr, TnxResult> LengthFails;
  std::map<TnxBlobNr, uint64_t> FakeLengths;  // claimed longer than the bytes
  std::map<TnxBlobNr, TnxResult> ReadFails;
  // The BLOB number whose read raises. It starts as 0, which therefore cannot be the number of a
  // readable BLOB here; the tests number theirs above 0.
  TnxBlobNr Throws = 0;
  // Index of the next record and at the same time the number of records delivered so far. A read
  // that fails leaves it alone, so it also tells how far the filler got.
  size_t Next = 0;
  // After this many records the filter time runs out.
  std::optional<size_t> TimeOutAfter;
  std::vector<TnxBlobNr> LengthAsked;

  // The time-out is tested before the end of the records, so with both due at the same position
  // the time-out wins. Neither answer touches the caller's buffer.
  TnxResult ReadRecord(void* record) override {
    if (TimeOutAfter && Next == *TimeOutAfter) return nxeFilterTimeOut;
    if (Next >= Records.size()) return DBIERR_EOF;
    std::memcpy(record, Records[Next].data(), Records[Next].size());
    ++Next;
    return 0;
  }
  TnxResult GetBookmark(void* bookmark, int32_t size) override {
    // Next has already moved past the record just read, so the first record's bookmark is filled
    // with 0xB1 and the second's with 0xB2. A filler that asked for the bookmark before the record
    // would show up as 0xB0.
    std::memset(bookmark, 0xB0 + int(Next), size_t(size));
    return 0;
  }
  TnxResult GetBlobLength(int32_t, TnxBlobNr nr, uint64_t& length) override {
    // Logged before any failure is decided, so an empty list proves that the filler did not ask
    // for a length at all.
    LengthAsked.push_back(nr);
    if (auto f = LengthFails.find(nr); f != LengthFails.end()) return f->second;
    if (auto f = FakeLengths.find(nr); f != FakeLengths.end()) {
      length = f->second;
      return 0;
    }
    // A number missing from Blobs raises std::out_of_range here instead of returning a code, so
    // each test must list the BLOBs its records refer to unless a scripted answer comes first.
    length = Blobs.at(nr).size();
    return 0;
  }
  TnxResult ReadBlob(int32_t, TnxBlobNr nr, uint64_t count, TStream& stream) override {
    if (nr == Throws) throw std::runtime_error("lost");
    if (auto f = ReadFails.find(nr); f != ReadFails.end()) return f->second;
    const auto& bytes = Blobs.at(nr);
    // Writes no more than it has and still reports success. With a claimed length of 5 and 3
    // stored bytes it delivers 3 and returns 0, so the filler has to notice the shortfall by
    // itself.
    stream.WriteBuffer(bytes.data(), int64_t(std::min<uint64_t>(count, bytes.size())));
    return 0;
  }
};

std::vector<uint8_t> Bytes(TnxMemoryStream& stream) {
  return {stream.Memory(), stream.Memory() + stream.Size()};
}

// Appends the value in the machine's own byte order, the same way the tests read the words back
// with nxLoadUnaligned.
void PutInt32(std::vector<uint8_t>& out, int32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

// Compares a whole stream byte for byte, then reads it back. The first entry covers 8 to 67, the
// second 67 to 125, and a last lone length word brings the stream to 129 bytes.
TEST_F(BatchStreams, GoldenBytesOfTwoRecordsWithBlobsAndBookmarks) {
  // Id at 0, B at 4 and M at 12; one byte of null flags and alignment.
  ASSERT_EQ(RecLen(), 24);
  TFakeSource source;
  source.Blobs = {{7, {}}, {8, {'a', 'b', 'c'}}, {9, {0x41, 0x00}}};
  source.Records = {Record(1, 7, 8), Record(2, std::nullopt, 9)};
  TnxMemoryStream stream;
  const TnxBlockReadResult r =
      nxFillBlockReadStream(stream, nxBatchNoLimit, gboBlobs | gboBookmarks, 0, *Layout, source);
  // Reaching the end is recorded as the batch's result, yet the call as a whole counts as a
  // success.
  EXPECT_EQ(r.Result, DBIERR_EOF);
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(r.CallResult(), 0);

  std::vector<uint8_t> expected;
  PutInt32(expected, DBIERR_EOF);
  PutInt32(expected, 2);
  // Entry 1 at 8: the empty BLOB 7 became null, the memo's part follows
  // the bookmark at 8 + 4 + 24 + 24 = 60.
  PutInt32(expected, 24 + 24 + 4 + 3);
  auto first = Record(1, std::nullopt, TnxBlobNr{60});
  expected.insert(expected.end(), first.begin(), first.end());
  expected.insert(expected.end(), 24, 0xB1);
  PutInt32(expected, 3);
  expected.insert(expected.end(), {'a', 'b', 'c'});
  // Entry 2 at 67: its BLOB field B is null already; the memo's part at
  // 67 + 4 + 24 + 24 = 119.
  PutInt32(expected, 24 + 24 + 4 + 2);
  auto second = Record(2, std::nullopt, TnxBlobNr{119});
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), 24, 0xB2);
  PutInt32(expected, 2);
  expected.insert(expected.end(), {0x41, 0x00});
  // The read that found the end is cut off after its length word.
  PutInt32(expected, 24 + 24);
  EXPECT_EQ(Bytes(stream), expected);

  TnxResult result = 0;
  std::vector<TnxBlockReadEntry> entries;
  // The returned code speaks about the stream's form, while the out parameter carries the result
  // stored in its first word. Both matter: here the stream is sound and its batch ended at
  // DBIERR_EOF.
  ASSERT_EQ(nxReadBlockReadStream(stream, gboBlobs | gboBookmarks, *Layout, result, entries), 0);
  EXPECT_EQ(result, DBIERR_EOF);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(Fields().IsFieldNull(1, entries[0].Record.data()));
  // Only the memo is listed. B became null when its empty BLOB was written, and null fields have
  // no part.
  ASSERT_EQ(entries[0].Blobs.size(), 1u);
  EXPECT_EQ(entries[0].Blobs[0].FieldNo, 2);
  EXPECT_EQ(std::vector<uint8_t>(entries[0].Blobs[0].Data.begin(), entries[0].Blobs[0].Data.end()),
            (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(entries[1].Bookmark.size(), 24u);
  EXPECT_EQ(entries[1].Bookmark[0], 0xB2);
}

// Without gboBlobs the filler must leave the slot's BLOB number alone and ask for no lengths. The
// image starts at 12, behind the header and the length word, and its slot still holds 8, not an
// offset.
TEST_F(BatchStreams, WithoutOptionsEntriesAreBareImagesAndBlobNumbersStay) {
  TFakeSource source;
  source.Blobs = {{8, {'x'}}};
  source.Records = {Record(1, 8, std::nullopt)};
  TnxMemoryStream stream;
  const TnxBlockReadResult r = nxFillBlockReadStream(stream, 4096, 0, 1, *Layout, source);
  EXPECT_EQ(r.Result, 0);  // the limit ended it
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(stream.Size(), 8 + 4 + RecLen());
  EXPECT_EQ(Slot(stream.Memory() + 12, 1), 8u);
  EXPECT_TRUE(source.LengthAsked.empty());
}

// Runs the filler into each of its stops and checks the result, the count and the exact size. A
// stop by limit or size happens before the next length word is written; a stop by a failing read
// happens after it and leaves 4 more bytes. For example, five records read to the end take 8 + 5 *
// 28 + 4 = 152 bytes, two records under a limit 8 + 2 * 28 = 64.
TEST_F(BatchStreams, WhatEndsABatch) {
  struct TCase {
    const char* Name;
    int32_t Size;
    int32_t Limit;
    size_t Records;
    std::optional<size_t> TimeOutAfter;
    TnxResult Result;
    int32_t Count;
    TnxResult CallResult;
    bool CutOff;  // a length word without entry at the end
  };
  // The size is compared with what the stream already holds, header included. With 9 the 8 header
  // bytes are still below it, so one whole record goes in and the stream ends at 36; with 8
  // nothing is read. A time-out becomes the call's own result only when no record was delivered
  // before it, whereas the end of the table does not, even with a count of 0.
  const TCase cases[] = {
      {"no limit reads to the end", 1 << 20, 0, 5, std::nullopt, DBIERR_EOF, 5, 0, true},
      {"negative limit too", 1 << 20, -3, 5, std::nullopt, DBIERR_EOF, 5, 0, true},
      {"limit", 1 << 20, 2, 5, std::nullopt, 0, 2, 0, false},
      {"size tested before each record", 9, 0, 5, std::nullopt, 0, 1, 0, false},
      {"size of the header alone", 8, 0, 5, std::nullopt, 0, 0, 0, false},
      {"empty table", 1 << 20, 0, 0, std::nullopt, DBIERR_EOF, 0, 0, true},
      {"time-out after three", 1 << 20, 0, 5, 3, nxeFilterTimeOut, 3, 0, true},
      {"time-out before the first", 1 << 20, 0, 5, 0, nxeFilterTimeOut, 0, nxeFilterTimeOut,
       true},
  };
  for (const TCase& c : cases) {
    TFakeSource source;
    for (size_t i = 0; i < c.Records; ++i)
      source.Records.push_back(Record(int32_t(i), std::nullopt, std::nullopt));
    source.TimeOutAfter = c.TimeOutAfter;
    TnxMemoryStream stream;
    const TnxBlockReadResult r = nxFillBlockReadStream(stream, c.Size, gboBlobs, c.Limit,
                                                       *Layout, source);
    EXPECT_EQ(r.Result, c.Result) << c.Name;
    EXPECT_EQ(r.Count, c.Count) << c.Name;
    EXPECT_EQ(r.CallResult(), c.CallResult) << c.Name;
    EXPECT_EQ(nxLoadUnaligned<int32_t>(stream.Memory()), c.Result) << c.Name;
    EXPECT_EQ(nxLoadUnaligned<int32_t>(stream.Memory() + 4), c.Count) << c.Name;
    EXPECT_EQ(stream.Size(), 8 + int64_t(c.Count) * (4 + RecLen()) + (c.CutOff ? 4 : 0))
        << c.Name;
  }
}

// The second of three records refers to BLOB 9, which fails in a different way per case. The
// filler must take back everything of that entry except its length word, keep the first entry and
// read no further record.
TEST_F(BatchStreams, ABlobThatCannotBeDeliveredEndsTheBatchAtItsEntry) {
  struct TCase {
    const char* Name;
    void (*Arrange)(TFakeSource&);
    TnxResult Result;
  };
  // The lambdas capture nothing, which lets them convert to the plain function pointer in TCase.
  // The last case claims 2147483648 bytes, one more than a signed 32-bit length word can hold.
  const TCase cases[] = {
      {"length fails", [](TFakeSource& s) { s.LengthFails[9] = DBIERR_OBJNOTFOUND; },
       DBIERR_OBJNOTFOUND},
      {"read fails", [](TFakeSource& s) { s.ReadFails[9] = 15441; }, 15441},
      {"read delivers fewer bytes", [](TFakeSource& s) { s.FakeLengths[9] = 5; },
       DBIERR_READERR},
      {"read raises", [](TFakeSource& s) { s.Throws = 9; }, DBIERR_READERR},
      {"longer than a signed 32-bit length",
       [](TFakeSource& s) { s.FakeLengths[9] = uint64_t(1) << 31; }, nxeBlobTooBig},
  };
  for (const TCase& c : cases) {
    TFakeSource source;
    source.Blobs = {{8, {1}}, {9, {1, 2, 3}}};
    source.Records = {Record(1, 8, std::nullopt), Record(2, 9, std::nullopt),
                      Record(3, std::nullopt, std::nullopt)};
    c.Arrange(source);
    TnxMemoryStream stream;
    const TnxBlockReadResult r =
        nxFillBlockReadStream(stream, 1 << 20, gboBlobs, 0, *Layout, source);
    // Two cases expect DBIERR_READERR, and Throws tells them apart. For the raising one the code
    // depends on how the exception is translated, so only a nonzero result is required.
    if (c.Result == DBIERR_READERR && source.Throws) {
      EXPECT_NE(r.Result, 0) << c.Name;  // the exception's own code
    } else {
      EXPECT_EQ(r.Result, c.Result) << c.Name;
    }
    EXPECT_EQ(r.Count, 1) << c.Name;
    EXPECT_EQ(r.CallResult(), 0) << c.Name;
    // Entry 1 with its part, then entry 2 cut off after its length word.
    EXPECT_EQ(stream.Size(), 8 + 4 + RecLen() + 4 + 1 + 4) << c.Name;
    // The third record was never asked for, so the batch really stopped at the failing entry.
    EXPECT_EQ(source.Next, 2u) << c.Name;
  }
}

// Checks the writer's bytes, then the reader's view of them. The BLOB numbers 1 in the first
// record only make the fields non-null; the writer puts offsets in their place.
TEST_F(BatchStreams, AppendStreamsRoundTripAndZeroLengthsStoreNull) {
  TnxMemoryStream stream;
  TnxAppendStreamWriter writer(stream, *Layout);
  auto first = Record(1, TnxBlobNr{1}, TnxBlobNr{1});
  const std::vector<uint8_t> bytes = {1, 2, 3};
  const TnxBatchBlobPart parts[] = {{1, bytes}};
  writer.Add(first.data(), parts);  // M gets an empty part
  auto second = Record(2, std::nullopt, std::nullopt);
  writer.Add(second.data());
  writer.Finish();

  std::vector<uint8_t> expected;
  PutInt32(expected, 0);
  PutInt32(expected, 2);
  // The image, B's part of 4 + 3 bytes and M's part, which is a bare length word of 0: 35 bytes in
  // all. B's part starts at 8 + 4 + 24 = 36 and M's right behind it at 43.
  PutInt32(expected, 24 + 4 + 3 + 4);
  auto image = Record(1, TnxBlobNr{8 + 4 + 24}, TnxBlobNr{8 + 4 + 24 + 7});
  expected.insert(expected.end(), image.begin(), image.end());
  PutInt32(expected, 3);
  expected.insert(expected.end(), {1, 2, 3});
  PutInt32(expected, 0);
  PutInt32(expected, 24);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(Bytes(stream), expected);

  TnxAppendStreamReader reader(stream, *Layout);
  ASSERT_EQ(reader.Check(), 0);
  ASSERT_EQ(reader.Count(), 2);
  std::vector<TnxBatchBlobPart> blobs;
  reader.GetBlobs(0, blobs);
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(blobs[0].Data.begin(), blobs[0].Data.end()), bytes);
  // A non-null field without data still yields a part, with no bytes in it. Null fields yield
  // none, as the second record shows.
  EXPECT_TRUE(blobs[1].Data.empty());
  // The image is the stream's own memory, changed in place.
  EXPECT_EQ(reader.Record(1), stream.Memory() + 8 + 4 + 35 + 4);
  reader.GetBlobs(1, blobs);
  EXPECT_TRUE(blobs.empty());

  // Finishing without a single entry must still leave a header, so that the reader accepts the
  // stream and reports a count of 0.
  TnxMemoryStream empty;
  TnxAppendStreamWriter none(empty, *Layout);
  none.Finish();
  TnxAppendStreamReader emptyReader(empty, *Layout);
  EXPECT_EQ(emptyReader.Check(), 0);
  EXPECT_EQ(emptyReader.Count(), 0);
}

// Entries of every size, with and without BLOB fields, written into a
// fresh engine memory stream, into one reused over longer earlier contents
// and into a stream of another class: the same bytes, read back as written.
TEST(AppendStreams, EntriesOfEverySizeReadBackAsWrittenInEveryStream) {
  struct TCase {
    const char* Name;
    bool Blobs;     // an Id and a BLOB field, else an Id and a byte array
    int32_t Bytes;  // the byte array's size or each BLOB part's length
    int32_t Entries;
  };
  const TCase cases[] = {
      {"one byte", false, 1, 3},
      {"a page", false, 4096, 3},
      {"past the first reservation", false, 60000, 12},
      {"empty parts", true, 0, 3},
      {"one-byte parts", true, 1, 3},
      {"page parts", true, 4096, 3},
      {"parts past the first reservation", true, 200000, 4},
  };
  for (const TCase& c : cases) {
    auto dictionary = TnxDataDictionary::Create();
    TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    fields.AddField("Id", "", nxtInt32, 0, 0, false);
    if (c.Blobs)
      fields.AddField("B", "", nxtBlob, 0, 0, false);
    else
      fields.AddField("Bytes", "", nxtByteArray, c.Bytes, 0, false);
    const TnxBatchLayout layout(fields, fields.GetRecordLength());
    const size_t recLen = size_t(layout.RecordLength);

    std::vector<std::vector<uint8_t>> records;
    std::vector<std::vector<uint8_t>> parts;
    for (int32_t i = 0; i < c.Entries; ++i) {
      std::vector<uint8_t> r(recLen);
      fields.InitRecord(r.data());
      fields.SetFieldValue(r.data(), 0, Variant(i + 1));
      std::vector<uint8_t> part(size_t(c.Bytes));
      // The pattern repeats after 251 bytes, which does not divide 4096, so data displaced by a
      // page is noticed. The term i * 7 makes neighbouring entries differ: they start with 1, 8,
      // 15 and so on.
      for (size_t k = 0; k < part.size(); ++k) part[k] = uint8_t(i * 7 + k % 251 + 1);
      if (c.Blobs) {
        const TnxBlobNr nr = 1;
        fields.WriteFieldData(1, r.data(), &nr);
      } else {
        fields.WriteFieldData(1, r.data(), part.data());
      }
      records.push_back(std::move(r));
      parts.push_back(std::move(part));
    }

    TnxMemoryStream fresh;
    TnxMemoryStream reused;
    // The position is left behind these bytes when the writer takes the stream over. The
    // comparison with the fresh stream holds only if the writer starts again at offset 0 and drops
    // the old contents; any leftover would show as 0xEE or as extra length.
    const std::vector<uint8_t> stale(recLen * size_t(c.Entries) + 100000, 0xEE);
    reused.WriteBuffer(stale.data(), int64_t(stale.size()));
    TMemoryStream other;
    TStream* const streams[] = {&fresh, &reused, &other};
    std::vector<std::vector<uint8_t>> written;
    for (TStream* stream : streams) {
      TnxAppendStreamWriter writer(*stream, layout);
      for (int32_t i = 0; i < c.Entries; ++i) {
        // Taken after the writer was made, so it already includes whatever the writer puts in
        // front of the first entry.
        const int64_t start = stream->Size();
        const TnxBatchBlobPart part[] = {{1, parts[size_t(i)]}};
        if (c.Blobs)
          writer.Add(records[size_t(i)].data(), part);
        else
          writer.Add(records[size_t(i)].data());
        // The next entry starts where the position is left.
        EXPECT_EQ(stream->Position(), stream->Size()) << c.Name;
        EXPECT_EQ(stream->Size(), start + 4 + int64_t(recLen) + (c.Blobs ? 4 + c.Bytes : 0))
            << c.Name;
      }
      writer.Finish();
      EXPECT_EQ(writer.Count(), c.Entries) << c.Name;
      std::vector<uint8_t> bytes(size_t(stream->Size()));
      // ReadBuffer reads from the current position, and writing has moved that away from the
      // start.
      stream->Seek(0, soFromBeginning);
      stream->ReadBuffer(bytes.data(), int64_t(bytes.size()));
      written.push_back(std::move(bytes));

      TnxAppendStreamReader reader(*stream, layout);
      ASSERT_EQ(reader.Check(), 0) << c.Name;
      ASSERT_EQ(reader.Count(), c.Entries) << c.Name;
      std::vector<TnxBatchBlobPart> blobs;
      for (int32_t i = 0; i < c.Entries; ++i) {
        const uint8_t* record = reader.Record(i);
        // The BLOB field's slot holds the part's offset; the rest is the image.
        const size_t compared = c.Blobs ? 4 : recLen;
        EXPECT_EQ(std::vector<uint8_t>(record, record + compared),
                  std::vector<uint8_t>(records[size_t(i)].begin(),
                                       records[size_t(i)].begin() + ptrdiff_t(compared)))
            << c.Name << " entry " << i;
        reader.GetBlobs(i, blobs);
        if (!c.Blobs) {
          EXPECT_TRUE(blobs.empty()) << c.Name;
          continue;
        }
        ASSERT_EQ(blobs.size(), 1u) << c.Name;
        EXPECT_EQ(std::vector<uint8_t>(blobs[0].Data.begin(), blobs[0].Data.end()),
                  parts[size_t(i)])
            << c.Name << " entry " << i;
      }
    }
    EXPECT_EQ(written[1], written[0]) << c.Name << ": reused stream";
    EXPECT_EQ(written[2], written[0]) << c.Name << ": other stream class";
  }
}

// Each case damages one spot of a stream of two equal entries and expects the reader to refuse all
// of it: Count must be 0 even where the first entry is intact. The sound stream has 8 + 2 * 35 =
// 78 bytes.
TEST_F(BatchStreams, MalformedAppendStreamsAreRefusedWhole) {
  // One good entry with a 3-byte BLOB part, then the damage.
  auto build = [&](int32_t count) {
    TnxMemoryStream stream;
    TnxAppendStreamWriter writer(stream, *Layout);
    auto r = Record(1, TnxBlobNr{1}, std::nullopt);
    const std::vector<uint8_t> bytes = {1, 2, 3};
    const TnxBatchBlobPart parts[] = {{1, bytes}};
    writer.Add(r.data(), parts);
    writer.Add(r.data(), parts);
    writer.Finish();
    std::vector<uint8_t> out = Bytes(stream);
    // The count word sits at 4, behind the result word. Overwriting it after Finish allows counts
    // that do not fit the two entries really present.
    std::memcpy(out.data() + 4, &count, 4);
    return out;
  };
  const int32_t entry = 4 + 24 + 4 + 3;  // one entry's bytes
  // With 35 bytes per entry the second one starts at 43, its image at 47, its BLOB slot at 51 and
  // its part at 71.
  const int32_t second = 8 + entry;      // the second entry's length word
  const int32_t slot = second + 4 + 4;   // its BLOB field's 8 bytes (after Id)
  struct TCase {
    const char* Name;
    int32_t Count;
    int32_t At;  // -1: nothing patched
    int64_t Value;
    int Width;
    size_t Cut;  // bytes cut off the end
    TnxResult Code;
  };
  // The limits are hit closely. An entry length of 35 instead of 31 would end at 82, beyond 78. An
  // offset of 76 leaves only 2 of the 4 bytes a length word needs, and a BLOB length of 4 at
  // offset 71 ends at 79. Offsets must point into the part area of their own entry, which is why
  // 36, a good offset for the first entry, is refused in the second.
  const TCase cases[] = {
      {"sound", 2, -1, 0, 0, 0, 0},
      {"negative count", -1, -1, 0, 0, 0, nxeIncompatibleStream},
      {"count past the entries", 3, -1, 0, 0, 0, nxeIncompatibleStream},
      {"huge count", 0x7FFFFFFF, -1, 0, 0, 0, nxeIncompatibleStream},
      {"entry shorter than a record", 2, second, 23, 4, 0, nxeIncompatibleStream},
      {"negative entry length", 2, second, -5, 4, 0, nxeIncompatibleStream},
      {"entry past the stream", 2, second, entry, 4, 0, nxeIncompatibleStream},
      {"stream cut inside the last entry", 2, -1, 0, 0, 2, nxeIncompatibleStream},
      {"header cut", 2, -1, 0, 0, size_t(8 + 2 * entry - 6), nxeIncompatibleStream},
      {"offset inside the image", 2, slot, second + 4, 8, 0, DBIERR_INVALIDBLOBHANDLE},
      {"offset in the first entry", 2, slot, 8 + 4 + 24, 8, 0, DBIERR_INVALIDBLOBHANDLE},
      {"offset past the entry", 2, slot, second + entry, 8, 0, DBIERR_INVALIDBLOBHANDLE},
      {"offset with a length word cut", 2, slot, second + entry - 2, 8, 0,
       DBIERR_INVALIDBLOBHANDLE},
      {"high half of the offset ignored", 2, slot, (int64_t(1) << 32) + second + 4 + 24, 8, 0,
       0},
      {"negative BLOB length", 2, second + 4 + 24, -1, 4, 0, nxeIncompatibleStream},
      {"BLOB length past the entry", 2, second + 4 + 24, 4, 4, 0, nxeIncompatibleStream},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> bytes = build(c.Count);
    // Copies the low Width bytes of Value, which relies on little-endian order: -5 with a width of
    // 4 gives the 32-bit word -5.
    if (c.At >= 0) std::memcpy(bytes.data() + c.At, &c.Value, size_t(c.Width));
    bytes.resize(bytes.size() - c.Cut);
    TnxMemoryStream stream;
    stream.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    TnxAppendStreamReader reader(stream, *Layout);
    EXPECT_EQ(reader.Check(), c.Code) << c.Name;
    if (c.Code != 0) {
      EXPECT_EQ(reader.Count(), 0) << c.Name;
    }
  }
}

// The sound stream has 46 bytes: the header, a length word at 8, the image from 12 to 36, a part
// of 4 + 2 bytes and the lone length word at 42 left by the read that found the end.
TEST_F(BatchStreams, MalformedBlockStreamsAreRefused) {
  TFakeSource source;
  source.Blobs = {{8, {1, 2}}};
  source.Records = {Record(1, 8, std::nullopt)};
  TnxMemoryStream good;
  nxFillBlockReadStream(good, 1 << 20, gboBlobs, 0, *Layout, source);
  const std::vector<uint8_t> bytes = Bytes(good);
  struct TCase {
    const char* Name;
    int32_t At;
    int64_t Value;
    int Width;
    size_t Cut;
    TnxResult Code;
  };
  // With a count of 2 the reader meets the word at 42, which has no image behind it. B's slot is
  // at 16, and its offset 12 is the start of the image itself. For the offset 1 << 40 the low 32
  // bits are 0, which lies outside the entry too, so this case does not show whether the high half
  // is looked at. The last case keeps 6 bytes, less than a header.
  const TCase cases[] = {
      {"sound", -1, 0, 0, 0, 0},
      // The cut-off word at the end is no entry.
      {"count one too large", 4, 2, 4, 0, nxeIncompatibleStream},
      {"count far too large", 4, 9, 4, 0, nxeIncompatibleStream},
      {"entry length short", 8, 10, 4, 0, nxeIncompatibleStream},
      {"BLOB offset into the image", 12 + 4, 12, 8, 0, DBIERR_INVALIDBLOBHANDLE},
      {"BLOB offset far out", 12 + 4, int64_t(1) << 40, 8, 0, DBIERR_INVALIDBLOBHANDLE},
      {"header only", -1, 0, 0, bytes.size() - 6, nxeIncompatibleStream},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> damaged = bytes;
    if (c.At >= 0) std::memcpy(damaged.data() + c.At, &c.Value, size_t(c.Width));
    damaged.resize(damaged.size() - c.Cut);
    TnxMemoryStream stream;
    stream.WriteBuffer(damaged.data(), int64_t(damaged.size()));
    TnxResult result = 0;
    std::vector<TnxBlockReadEntry> entries;
    const TnxResult code = nxReadBlockReadStream(stream, gboBlobs, *Layout, result, entries);
    EXPECT_EQ(code, c.Code) << c.Name;
  }
}

}  // namespace
}  // namespace nx::test
