/*
 * Checks the converters that read or write BLOB fields, between BLOBs and from and to strings.
 * TRun maps one record between two cursor doubles, which hold BLOBs in memory, count the bytes
 * read and can be told to fail. TFileRun does the same on real table files, where each mapping
 * runs inside a transaction. In both, the record field holds a BLOB number and the content lives
 * apart, so a test first checks the result of the mapping and then follows the number in the
 * target record to the content.
 */
#include "nxsrFieldMappersBlob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MapperCursorDouble.h"
#include "MappingTestSupport.h"
#include "TableFileCursor.h"
#include "nxllWideString.h"
#include "nxsrFieldMapperEngine.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kFieldMappersBlobEnvironment = nxtest::AddUnitEnvironment<TMappingEnvironment>(__FILE__);

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Copies the UTF-16 units as they lie in memory, two bytes each, which is the form the wide memo
// tests store and expect.
std::vector<uint8_t> Bytes(std::u16string_view s) {
  std::vector<uint8_t> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

// One source field "S" and one target field "T" of the given kinds, code
// pages 0 meaning no locale.
struct TRun {
  TRun(TnxFieldType s, int32_t su, uint16_t scp, TnxFieldType t, int32_t tu, uint16_t tcp) {
    Add(source, s, su, scp);
    Add(target, t, tu, tcp);
  }
  static void Add(TMemoryCursor& c, TnxFieldType type, int32_t units, uint16_t cp) {
    // The name is the same in both tables, and the descriptor in Map relies on that when it names
    // "S" on both sides.
    TnxFieldDescriptor& f = c.Fields().AddField("S", "", type, units, 0, false);
    if (cp) {
      auto& l = f.CreateLocaleDescriptor();
      l.SetLocale(1033);
      // The code page is set on its own, so locale 1033 can be paired with 1251 as well as 1252.
      l.SetOverrideStorageCodePage(cp);
    }
  }
  // Maps one record whose source field holds Bytes (BLOB number for BLOB
  // sources) through a field mapper engine.
  TnxResult Map(TnxDataLossAction action, const std::vector<uint8_t>* blob,
                const void* fieldBytes = nullptr) {
    TnxFieldMapperDescriptor d("S", "S", action);
    auto engine = TnxBaseFieldMapperEngine::CreateForDescriptor(d, &source, &target);
    in = source.NewRecord();
    // The records are members so that a test can look at the target after Map returns. A fresh one
    // for each call keeps results of an earlier mapping out.
    out = target.NewRecord();
    // A BLOB goes before fieldBytes. With neither, the source field stays as NewRecord left it.
    if (blob) {
      const TnxBlobNr nr = source.AddBlob(*blob);
      source.Fields().WriteFieldData(0, in.data(), &nr);
    } else if (fieldBytes) {
      source.Fields().WriteFieldData(0, in.data(), fieldBytes);
    }
    return engine->MapField(in.data(), out.data());
  }
  // Reads the eight-byte BLOB number from the target record. 0 means that the field refers to no
  // BLOB.
  TnxBlobNr TargetNr() const {
    TnxBlobNr nr = 0;
    std::memcpy(&nr, out.data() + target.Fields().Field(0).fdOffset(), 8);
    return nr;
  }
  const uint8_t* TargetBytes() const { return out.data() + target.Fields().Field(0).fdOffset(); }
  bool TargetNull() const { return target.Fields().IsFieldNull(0, out.data()); }
  TMemoryCursor source, target;
  std::vector<uint8_t> in, out;
};

TEST(BlobMappers, BlobIntoAnotherTableIsCopied) {
  TRun r(nxtBlob, 0, 0, nxtBlob, 0, 0);
  const auto content = Bytes("binary\0stuff");
  EXPECT_EQ(r.Map(dlaFail, &content), 0);
  ASSERT_NE(r.TargetNr(), 0u);
  EXPECT_EQ(r.target.Blobs.at(r.TargetNr()), content);
  // The copy must leave the source table with its one BLOB and the same content.
  EXPECT_EQ(r.source.Blobs.size(), 1u);
  EXPECT_EQ(r.source.Blobs.begin()->second, content);
  EXPECT_EQ(r.target.LastCopyMode, -1);
}

TEST(BlobMappers, MemoIsReencodedBetweenCodePages) {
  TRun r(nxtBlobMemo, 0, 1251, nxtBlobMemo, 0, 1252);
  const std::string cyr = "\xC0\xE1\xE2";  // three Cyrillic letters in 1251
  const auto content = Bytes(cyr);
  EXPECT_EQ(r.Map(dlaBestFit, &content), 0);
  // The letters do not exist in 1252, hence dlaBestFit above. The expected text takes the same way
  // through UTF-16, so the test does not depend on which substitute characters come out.
  const std::string expected = nxWideStringToString(nxStringToWideString(cyr, 1251), 1252);
  EXPECT_EQ(r.target.Blobs.at(r.TargetNr()), Bytes(expected));
  // Equal code pages copy the bytes.
  TRun same(nxtBlobMemo, 0, 1251, nxtBlobMemo, 0, 1251);
  // Passes under dlaFail although the text is Cyrillic, because nothing has to be converted.
  EXPECT_EQ(same.Map(dlaFail, &content), 0);
  EXPECT_EQ(same.target.Blobs.at(same.TargetNr()), content);
}

TEST(BlobMappers, LongWideMemoIntoShortWideString) {
  std::u16string text;
  for (int i = 0; i < 300; ++i) text += char16_t(u'a' + i % 26);
  const auto content = Bytes(text);
  TRun fit(nxtBlobWideMemo, 0, 0, nxtWideString, 100, 0);
  EXPECT_EQ(fit.Map(dlaBestFit, &content), 0);
  EXPECT_EQ(std::memcmp(fit.TargetBytes(), text.data(), 200), 0);
  // Of the 600 bytes in the BLOB, at most 202 may be read: the 100 units that fit and one more. A
  // long memo must not be loaded whole just to fill a short field.
  EXPECT_LE(fit.source.ReadBytes, 202);  // bounded read
  TRun checked(nxtBlobWideMemo, 0, 0, nxtWideString, 100, 0);
  EXPECT_EQ(checked.Map(dlaFail, &content), 10002);
  // Exactly the room fits also when checked.
  TRun exact(nxtBlobWideMemo, 0, 0, nxtWideString, 100, 0);
  const auto hundred = Bytes(text.substr(0, 100));
  EXPECT_EQ(exact.Map(dlaFail, &hundred), 0);
}

TEST(BlobMappers, ZeroByteEndsTheTextOfANullString) {
  TRun r(nxtBlob, 0, 0, nxtNullString, 20, 0);
  // The explicit length keeps the zero byte and "def" in the BLOB. Without it the string would end
  // after "abc" and the test would show nothing.
  const std::string raw("abc\0def", 7);
  const auto content = Bytes(raw);
  EXPECT_EQ(r.Map(dlaFail, &content), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.TargetBytes()), "abc");
}

TEST(BlobMappers, CheckedBlobToStringJudgesTheRealLength) {
  TRun r(nxtBlobMemo, 0, 0, nxtShortString, 10, 0);
  const auto content = Bytes(std::string(5000, 'x'));
  EXPECT_EQ(r.Map(dlaFail, &content), 10002);
  // 5000 characters cannot fit into 10, and that has to be found out without reading the content:
  // fewer than 100 bytes may be fetched.
  EXPECT_LT(r.source.ReadBytes, 100);
  TRun fit(nxtBlobMemo, 0, 0, nxtShortString, 10, 0);
  EXPECT_EQ(fit.Map(dlaBestFit, &content), 0);
  // The first byte of a short string is its length, here the full ten characters left after
  // cutting.
  EXPECT_EQ(fit.TargetBytes()[0], 10);
}

// An empty string and a BLOB number of 0 both count as no value. That is not a data loss, so even
// dlaFail answers 0 and the target becomes null, and no empty BLOB may be created for it.
TEST(BlobMappers, EmptySourceIsNoValueUnderEveryAction) {
  for (TnxDataLossAction action : {dlaFail, dlaNull, dlaBestFit}) {
    TRun r(nxtNullString, 10, 0, nxtBlobMemo, 0, 0);
    const char empty[11] = {};
    EXPECT_EQ(r.Map(action, nullptr, empty), 0);
    EXPECT_TRUE(r.TargetNull());
    EXPECT_TRUE(r.target.Blobs.empty());
    TRun zero(nxtBlob, 0, 0, nxtBlob, 0, 0);
    const TnxBlobNr none = 0;
    EXPECT_EQ(zero.Map(action, nullptr, &none), 0);
    EXPECT_TRUE(zero.TargetNull());
  }
}

// dlaNull turns values that do not fit into nulls, but a failed write is an error of the table and
// must come through unchanged. The BLOB begun for the value may not stay behind, and the target
// must not refer to it.
TEST(BlobMappers, FailedWriteLeavesNoBlobAndAnswersTheWriteError) {
  TRun r(nxtNullString, 10, 0, nxtBlob, 0, 0);
  r.target.FailWrite = 13059;
  const char text[11] = "hello";
  EXPECT_EQ(r.Map(dlaNull, nullptr, text), 13059);
  EXPECT_TRUE(r.target.Blobs.empty());
  EXPECT_EQ(r.TargetNr(), 0u);
}

TEST(BlobMappers, SourceErrorsStopTheRecordAlsoUnderNull) {
  // Fails the source at different points: reading text, asking for the length, and reading during
  // a copy from BLOB to BLOB. None of them may end as a null field.
  const auto content = Bytes("some text");
  TRun read(nxtBlobMemo, 0, 0, nxtNullString, 20, 0);
  read.source.FailRead = 13059;
  EXPECT_EQ(read.Map(dlaNull, &content), 13059);
  TRun length(nxtBlob, 0, 0, nxtNullString, 20, 0);
  length.source.FailGetLength = 13059;
  EXPECT_EQ(length.Map(dlaNull, &content), 13059);
  TRun copy(nxtBlob, 0, 0, nxtBlob, 0, 0);
  copy.source.FailRead = 13059;
  EXPECT_EQ(copy.Map(dlaNull, &content), 13059);
}

TEST(BlobMappers, StringsBecomeBlobs) {
  TRun wide(nxtNullString, 10, 1252, nxtBlobWideMemo, 0, 0);
  const char text[11] = "h\xE9llo";
  EXPECT_EQ(wide.Map(dlaFail, nullptr, text), 0);
  EXPECT_EQ(wide.target.Blobs.at(wide.TargetNr()), Bytes(std::u16string_view(u"h\u00E9llo")));
  TRun raw(nxtShortString, 10, 0, nxtBlob, 0, 0);
  // The literal is split because a, b and c are hex digits and would otherwise become part of the
  // escape. The leading 3 is the length byte, which must not reach the BLOB.
  const char shortText[11] = "\x03" "abc";
  EXPECT_EQ(raw.Map(dlaFail, nullptr, shortText), 0);
  EXPECT_EQ(raw.target.Blobs.at(raw.TargetNr()), Bytes("abc"));
}

// One BLOB field "S" in a source table file and one field "S" of the given
// kind in a target table file; the source record (its BLOB written and
// committed) is read back after the source is reopened, so that the
// mapping's reads of the BLOB go to the file layer.
struct TFileRun {
  TFileRun(TnxFieldType s, TnxFieldType t, int32_t tu, const std::string& content)
      : source(files, "S", Layout(s, 0)), target(files, "T", Layout(t, tu)) {
    TFileTransaction w(*files.Manager, false, nullptr);
    // The cursor points to a local transaction, so the pointer has to be cleared before this one
    // goes out of scope. The BLOB is created and written first because the record needs its
    // number.
    source.Transaction = &w;
    TnxBlobNr nr = 0;
    EXPECT_EQ(source.DoBlobCreate(0, nr), 0);
    EXPECT_EQ(source.DoBlobWrite(0, nr, 0, int64_t(content.size()), content.data()), 0);
    std::vector<uint8_t> record = source.NewRecord();
    source.Fields().WriteFieldData(0, record.data(), &nr);
    source.Insert(record);
    w.Commit();
    source.EndTransaction(&w);
    source.Transaction = nullptr;
    source.Reopen();
    in = source.ReadAll().at(0);
  }
  static std::unique_ptr<TnxServerDataDict> Layout(TnxFieldType type, int32_t units) {
    auto d = TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("S", "", type, units, 0, false);
    return d;
  }
  // Maps the record in one transaction, committed when the mapping
  // succeeds.
  TnxResult Map(TnxDataLossAction action) {
    TnxFieldMapperDescriptor d("S", "S", action);
    auto engine = TnxBaseFieldMapperEngine::CreateForDescriptor(d, &source, &target);
    TFileTransaction t(*files.Manager, false, nullptr);
    // Both cursors share one transaction, so reading the source and writing the target end
    // together.
    source.Transaction = target.Transaction = &t;
    out = target.NewRecord();
    const TnxResult r = engine->MapField(in.data(), out.data());
    if (r == 0) {
      t.Commit();
    } else {
      // Takes back whatever the failed mapping has written to the target, so that Map can be
      // called again on the same files.
      t.Rollback();
    }
    source.EndTransaction(&t);
    target.EndTransaction(&t);
    source.Transaction = target.Transaction = nullptr;
    return r;
  }
  TnxBlobNr Nr(const TTableFileCursor& c, const std::vector<uint8_t>& record) const {
    TnxBlobNr nr = 0;
    std::memcpy(&nr, record.data() + c.Fields().Field(0).fdOffset(), 8);
    return nr;
  }
  // Asks for the length first and then reads exactly that much, so the comparison also notices
  // content that is too long or too short.
  std::string Text(TTableFileCursor& c, TnxBlobNr nr) {
    int64_t length = -1;
    EXPECT_EQ(c.DoBlobGetLength(0, nr, length), 0);
    TMemoryStream stream;
    EXPECT_EQ(c.DoBlobRead(0, nr, 0, length, stream), 0);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), size_t(stream.Size()));
  }
  // Must stay above the cursors: members are constructed in the order of declaration, and both
  // cursors are built on files.
  TTableFiles files;
  TTableFileCursor source, target;
  std::vector<uint8_t> in, out;
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // The second term keeps the bytes from repeating every 256: byte 0 is 0, while byte 256 is 1792
  // + 1, which leaves 1. A piece copied to the wrong place therefore shows.
  for (size_t i = 0; i < size; ++i) s[i] = char(i * 7 + i / 251);
  return s;
}

// Past the copy's piece size, so that it takes three pieces.
TEST(BlobMappers, BlobIntoAnotherTableFileIsCopiedInPieces) {
  const std::string content = Pattern(2 * TTableFileCursor::kCopyChunk + 1234);
  TFileRun r(nxtBlob, nxtBlob, 0, content);
  ASSERT_EQ(r.Map(dlaFail), 0);
  const TnxBlobNr copy = r.Nr(r.target, r.out);
  ASSERT_NE(copy, 0u);
  // Reopening makes the check read the committed copy from the files and not from what the cursor
  // still holds.
  r.target.Reopen();
  EXPECT_EQ(r.Text(r.target, copy), content);
  EXPECT_EQ(r.Text(r.source, r.Nr(r.source, r.in)), content);
}

// The file layer fails every read of the source file: under dlaNull the
// record stops with the engine's error instead of a null field; with the
// file layer mended the same record maps.
TEST(BlobMappers, SourceReadErrorFromTheFileLayerStopsTheRecordUnderNull) {
  struct TCase {
    TnxFieldType Target;
    int32_t Units;
  };
  // A string target reads the text and a BLOB target copies it, so both ways of reading are tried.
  // 3000 units leave enough room for the 2500 characters, so size cannot be the reason for a
  // failure.
  for (const TCase c : {TCase{nxtNullString, 3000}, TCase{nxtBlob, 0}}) {
    SCOPED_TRACE(std::string(nxFieldTypeName(c.Target)));
    const std::string content(2500, 'm');
    TFileRun r(nxtBlobMemo, c.Target, c.Units, content);
    TnxFsFault fault;
    fault.Call = TnxFsCall::Read;
    fault.PathPart = "/S.nx1";
    // Repeat keeps the fault active for later reads too, so trying again does not help. The path
    // limits it to the source table.
    fault.Repeat = true;
    r.files.Fs.AddFault(fault);
    const TnxResult failed = r.Map(dlaNull);
    EXPECT_NE(failed, 0);
    // These two codes would become a null field under dlaNull, so the error must arrive as
    // something else.
    EXPECT_NE(failed, nxFieldConvertNoValue);
    EXPECT_NE(failed, DBIERR_INVALIDFLDXFORM);
    r.files.Fs.ClearFaults();
    ASSERT_EQ(r.Map(dlaNull), 0);
    EXPECT_FALSE(r.target.Fields().IsFieldNull(0, r.out.data()));
  }
}

}  // namespace
}  // namespace nx::test
