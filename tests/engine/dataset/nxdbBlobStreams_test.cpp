/*
 * Exercises BLOB streams, memo fields and the "_Key" field on tables created in an engine
 * database. The usual path is to put the dataset in append or edit mode, open a stream through
 * CreateBlobStream, write, close it with nxCloseBlobStream, and post. Closing the stream puts the
 * change into the edited record, posting stores it, and a second dataset then reads the table to
 * confirm it. An open stream holds its dataset on the record, so it must be closed or dropped
 * before the dataset moves on. The last tests check that block reads and batch appends give the
 * same memo texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "IcuCodePages.h"
#include "engine/dataset/BatchTableDataset.h"
#include "engine/dataset/TableDataset.h"
#include "nxdbBlobStreams.h"
#include "nxdbMemoField.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryLocale.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The initializer of this namespace-scope pointer does the registering, so no test has to call it.
const auto* const kBlobStreamsEnvironment =
    nxtest::AddUnitEnvironment<TDatasetServerEnvironment>(__FILE__);

// Id Int32 (index "ById"), Memo (no locale), Wide (UTF-16 memo), Data
// (binary), Dos (memo stored in code page 850), Fixed Int32 read-only.
std::unique_ptr<TnxServerDataDict> NotesDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nxtInt32, 0, 0, true);
  f.AddField("Memo", "", nxtBlobMemo, 0, 0, false);
  f.AddField("Wide", "", nxtBlobWideMemo, 0, 0, false);
  f.AddField("Data", "", nxtBlob, 0, 0, false);
  auto& dos = f.AddField("Dos", "", nxtBlobMemo, 0, 0, false);
  // The field's own locale descriptor has to be created first, because the next line sets the
  // storage code page on it.
  dos.CreateLocaleDescriptor().SetLocale(1033);
  dos.OwnLocaleDescriptor()->SetOverrideStorageCodePage(850);
  AddIdIndex(*d);
  return d;
}

// Remembers the fields whose BLOB the dataset closes.
class TNotesTable : public TTestTable {
public:
  explicit TNotesTable(TnxDatabase* database) : TTestTable(database, "Notes") {}
  // Notes the name and then forwards to the base class, so the dataset behaves as it would without
  // the recording.
  void CloseBlob(TField& field) override {
    Closed.push_back(field.FieldName());
    TTestTable::CloseBlob(field);
  }
  std::vector<std::string> Closed;
};

// Creates the Notes table through the engine and opens the dataset on it, so each test starts with
// an open, empty table. The constructor checks with EXPECT because the ASSERT macros return from
// the function, which a constructor does not allow.
struct BlobTest : ::testing::Test {
  BlobTest() {
    M.Database->SetExclusive(false);
    M.Database->Open();
    auto dictionary = NotesDictionary();
    EXPECT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Notes", "", *dictionary, 0,
                                                        false),
              0);
    Notes.Open();
  }

  // With empty data the field is never assigned, so the record has no BLOB at all. After the post
  // the new record is the current one, and tests edit it straight away.
  void AddNote(int32_t id, const std::string& data) {
    Notes.Append();
    Notes.FieldByName("Id").SetAsInteger(id);
    if (!data.empty()) Notes.FieldByName("Data").SetAsString(data);
    Notes.Post();
  }

  // The caller owns the stream. Written data counts only after nxCloseBlobStream; destroying the
  // stream without it drops the data.
  std::unique_ptr<TStream> Stream(const char* field, TBlobStreamMode mode) {
    return Notes.CreateBlobStream(Notes.FieldByName(field), mode);
  }

  // What a second dataset on the same database reads for record Id.
  std::string Committed(int32_t id, const char* field) {
    TTestTable other(M.Database.get(), "Notes");
    other.Open();
    for (other.First(); !other.Eof(); other.Next())
      if (other.FieldByName("Id").AsInteger() == id) return other.FieldByName(field).AsString();
    return "<none>";
  }

  // Must stay declared before Notes, which takes the database pointer when it is constructed and
  // has to be destroyed first.
  TDataModule M;
  TNotesTable Notes{M.Database.get()};
};

// ------------------------------------------------------------- opening

TEST_F(BlobTest, StreamsAreRefusedWhereTheyCannotWork) {
  AddNote(1, "abc");
  struct TCase {
    const char* Field;
    TBlobStreamMode Mode;
    TnxErrorCode Code;
    const char* Text;
  };
  // After AddNote the dataset is not in edit mode, so both writing modes are refused with a text
  // but no code. Id is refused for its type even for reading, and there only the code is checked.
  const TCase cases[] = {
      {"Data", bmWrite, 0, rsnxBlobDatasetNotEditing},
      {"Data", bmReadWrite, 0, rsnxBlobDatasetNotEditing},
      {"Id", bmRead, DBIERR_NOTABLOB, nullptr},
  };
  for (const TCase& c : cases) {
    const EnxDatabaseError e = CatchDatabaseError([&] { Stream(c.Field, c.Mode); });
    EXPECT_EQ(e.ErrorCode(), c.Code) << c.Field;
    if (c.Text) {
      EXPECT_NE(std::string(e.what()).find(c.Text), std::string::npos) << e.what();
    }
  }
  // A refused stream must not stay registered, or the Edit below would be refused as well.
  EXPECT_FALSE(Notes.HasBlobStreams());

  // The dataset is now in edit mode, so the refusal can come only from the field's own read-only
  // flag.
  Notes.FieldByName("Data").SetReadOnly(true);
  Notes.Edit();
  const EnxDatabaseError e = CatchDatabaseError([&] { Stream("Data", bmWrite); });
  EXPECT_NE(std::string(e.what()).find(rsnxBlobFieldReadOnly), std::string::npos) << e.what();
  Notes.FieldByName("Data").SetReadOnly(false);
  Notes.Cancel();

  // A reading stream without record reads nothing.
  Notes.Delete();
  ASSERT_TRUE(Notes.IsEmpty());
  auto stream = Stream("Data", bmRead);
  char byte = 0;
  EXPECT_EQ(stream->Read(&byte, 1), 0);
  EXPECT_EQ(stream->Size(), 0);
}

TEST_F(BlobTest, OpenStreamsHoldTheDatasetOnItsRecordUntilClosed) {
  AddNote(1, "abc");
  AddNote(2, "def");
  Notes.First();
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"Next", [&] { Notes.Next(); }},       {"Edit", [&] { Notes.Edit(); }},
      {"Insert", [&] { Notes.Insert(); }},   {"Delete", [&] { Notes.Delete(); }},
      {"Refresh", [&] { Notes.Refresh(); }}, {"Close", [&] { Notes.Close(); }},
  };
  // This one reading stream is enough to block all six operations, though it has changed nothing.
  auto stream = Stream("Data", bmRead);
  for (const auto& [name, operation] : refused) {
    const EnxDatabaseError e = CatchDatabaseError(operation);
    EXPECT_NE(std::string(e.what()).find(rsnxBlobStreamsOpen), std::string::npos) << name;
  }
  // The refused calls left the dataset on record 1. Once the stream is closed, the same Next
  // succeeds and reaches record 2.
  EXPECT_EQ(Notes.FieldByName("Id").AsInteger(), 1);
  nxCloseBlobStream(stream);
  Notes.Next();
  EXPECT_EQ(Notes.FieldByName("Id").AsInteger(), 2);

  // In edit mode Post and Cancel wait for the streams too.
  Notes.Edit();
  stream = Stream("Data", bmReadWrite);
  // Each lambda has its own type, so both are wrapped in std::function to share one initializer
  // list.
  for (const auto& operation : {std::function<void()>([&] { Notes.Post(); }),
                                std::function<void()>([&] { Notes.Cancel(); })})
    EXPECT_NE(std::string(CatchDatabaseError(operation).what()).find(rsnxBlobStreamsOpen),
              std::string::npos);
  // A refused Post or Cancel must not leave edit mode halfway, otherwise the Cancel at the end
  // would have nothing to undo.
  EXPECT_EQ(Notes.State(), dsEdit);
  // A stream that is merely dropped lets go as well.
  stream.reset();
  Notes.Cancel();
}

// ------------------------------------------------------------- writing

TEST_F(BlobTest, AWrittenBlobReachesTheTableOnlyWithThePost) {
  AddNote(1, "");
  Notes.Edit();
  auto stream = Stream("Data", bmWrite);
  stream->WriteBuffer("hello", 5);
  nxCloseBlobStream(stream);
  // It is the close that marks the field and the dataset as modified. The dataset already reads
  // the new text from its edited record, while the table still has the old state.
  EXPECT_TRUE(Notes.FieldByName("Data").Modified);
  EXPECT_TRUE(Notes.Modified());
  EXPECT_EQ(Notes.FieldByName("Data").AsString(), "hello");
  EXPECT_EQ(Committed(1, "Data"), "") << "the number is only in the edited record";
  Notes.Post();
  EXPECT_FALSE(Notes.FieldByName("Data").Modified);
  EXPECT_EQ(Committed(1, "Data"), "hello");
  EXPECT_EQ(Notes.Closed, std::vector<std::string>{}) << "a posted BLOB is not closed";
}

TEST_F(BlobTest, CancelKeepsTheOldBlobAndClosesTheModifiedFields) {
  AddNote(1, "old");
  Notes.Edit();
  Notes.FieldByName("Data").Clear();
  Notes.FieldByName("Data").SetAsString("new");
  EXPECT_EQ(Notes.FieldByName("Data").AsString(), "new");
  Notes.Cancel();
  // The field was changed twice, by Clear and by SetAsString, yet Cancel closes it once. The
  // untouched fields are not closed.
  EXPECT_EQ(Notes.Closed, std::vector<std::string>{"Data"});
  EXPECT_EQ(Notes.FieldByName("Data").AsString(), "old");
  EXPECT_EQ(Committed(1, "Data"), "old");
}

TEST_F(BlobTest, AWriteStreamEmptiesTheBlobAtOnce) {
  AddNote(1, "0123456789");
  Notes.Edit();
  auto writer = Stream("Data", bmWrite);
  // The reader opens while the writer is still open and has written nothing, so size 0 instead of
  // 10 shows that opening with bmWrite did the emptying.
  auto reader = Stream("Data", bmRead);
  EXPECT_EQ(reader->Size(), 0);
  nxCloseBlobStream(reader);
  nxCloseBlobStream(writer);
  // Closing marks the field even though no byte was written, because the old content is gone. The
  // post then leaves the field Null, not merely empty.
  EXPECT_TRUE(Notes.FieldByName("Data").Modified);
  Notes.Post();
  EXPECT_TRUE(Notes.FieldByName("Data").IsNull());
}

TEST_F(BlobTest, SetSizeAndTruncate) {
  AddNote(1, "");
  Notes.Edit();
  auto stream = Stream("Data", bmReadWrite);
  stream->SetSize(0);  // no BLOB: nothing to do
  // SetSize can shorten a BLOB but not lengthen it, so 10 is refused while the size is 0.
  EXPECT_EQ(CatchDatabaseError([&] { stream->SetSize(10); }).ErrorCode(),
            DBIERR_INVALIDBLOBOFFSET);
  stream->WriteBuffer("0123456789", 10);
  // Truncate cuts at the current position: at 4 of 10 bytes it leaves "0123". SetSize(2) then
  // leaves "01".
  stream->SetPosition(4);
  static_cast<TnxBaseBlobStream&>(*stream).Truncate();
  EXPECT_EQ(nxReadBlobText(*stream), "0123");
  stream->SetSize(2);
  EXPECT_EQ(stream->Size(), 2);
  nxCloseBlobStream(stream);
  Notes.Post();
  EXPECT_EQ(Committed(1, "Data"), "01");

  auto reader = Stream("Data", bmRead);
  EXPECT_EQ(CatchDatabaseError([&] { reader->SetSize(0); }).ErrorCode(), DBIERR_READONLYFLD);
  // On a reading stream Write reports 0 bytes written, whereas SetSize above throws.
  EXPECT_EQ(reader->Write("x", 1), 0);
}

TEST_F(BlobTest, AStreamDroppedByAFailureStoresAndMarksNothing) {
  Notes.Append();
  Notes.FieldByName("Id").SetAsInteger(1);
  Notes.FieldByName("Wide").SetAsString("kept");
  Notes.Post();
  Notes.Edit();
  try {
    // The stream is destroyed while the exception unwinds and never reaches nxCloseBlobStream.
    // That is why "lost" is neither stored nor marked, and the later post keeps the old text.
    auto stream = Stream("Wide", bmReadWrite);
    stream->WriteBuffer("lost", 4);
    throw std::runtime_error("failure between write and close");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(Notes.FieldByName("Wide").Modified);
  EXPECT_FALSE(Notes.Modified());
  EXPECT_EQ(Notes.FieldByName("Wide").AsString(), "kept");
  Notes.Post();
  EXPECT_EQ(Committed(1, "Wide"), "kept");
}

// ------------------------------------------------------------- reading

TEST_F(BlobTest, LargeBlobsCrossTheChunkBorderIntact) {
  // The data is random, so the seed is put into the failure trace. Setting NX_SEED to that number
  // repeats the same bytes and the same start position.
  const char* fixed = std::getenv("NX_SEED");
  const uint32_t seed =
      fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<uint8_t> data(1'200'000);
  for (uint8_t& b : data) b = static_cast<uint8_t>(random());
  Notes.Append();
  Notes.FieldByName("Id").SetAsInteger(1);
  auto writer = Stream("Data", bmWrite);
  writer->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  nxCloseBlobStream(writer);
  Notes.Post();

  auto reader = Stream("Data", bmRead);
  ASSERT_EQ(reader->Size(), 1'200'000);
  std::vector<uint8_t> read(1'200'000);
  // 1,000,000 bytes take a full chunk and the rest of the first read.
  EXPECT_EQ(reader->Read(read.data(), 1'000'000), 1'000'000);
  // Only 200,000 of the 1,200,000 bytes are left after the first read, so the larger request gives
  // a short count, and the next read gives 0.
  EXPECT_EQ(reader->Read(read.data() + 1'000'000, 500'000), 200'000);
  EXPECT_EQ(reader->Read(read.data(), 1), 0);
  EXPECT_TRUE(read == data);
  nxCloseBlobStream(reader);
  // From an odd place, in chunks of an odd size.
  Notes.FieldByName("Data").Transliterate = false;
  reader = Stream("Data", bmRead);
  // The cast is unchecked. It relies on Transliterate having been switched off before the stream
  // was created, since a memo conversion stream is another class.
  auto& raw = static_cast<TnxBlobStream&>(*reader);
  // 300,000 bytes are 73 chunks of 4099 and a rest of 773, so the read ends inside a chunk.
  raw.ChunkSize = 4099;
  // The start is at most 599,999, so 300,000 bytes from there end before 1,200,000 and the read
  // must give the full count.
  const int64_t from = static_cast<int64_t>(random() % 600'000);
  raw.SetPosition(from);
  std::vector<uint8_t> part(300'000);
  EXPECT_EQ(raw.Read(part.data(), 300'000), 300'000);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + from));
  nxCloseBlobStream(reader);
}

TEST_F(BlobTest, PositionsBeyondTheEnginesRangeAreNeverCutShort) {
  AddNote(1, "abc");
  Notes.FieldByName("Data").Transliterate = false;
  Notes.Edit();
  auto stream = Stream("Data", bmReadWrite);
  char buffer[4] = {};
  struct TCase {
    int64_t Position;
    int64_t ReadGives;
  };
  // Cut to 32 bits, 2^32 + 1 would become 1 and the read would give 2 bytes instead of 0. The last
  // case really is position 1 of "abc" and does give those 2.
  for (const TCase c : {TCase{int64_t{1} << 31, 0}, TCase{(int64_t{1} << 32) + 1, 0},
                        TCase{(int64_t{1} << 31) - 1, 0}, TCase{1, 2}}) {
    stream->SetPosition(c.Position);
    EXPECT_EQ(stream->Read(buffer, 4), c.ReadGives) << c.Position;
  }
  // Setting the position is allowed; it is the write that fails. From 2^31 - 2, three bytes would
  // end at 2^31 + 1, so the end of the write counts and not only its start.
  for (const int64_t position : {(int64_t{1} << 31) - 2, int64_t{1} << 31, int64_t{1} << 40}) {
    stream->SetPosition(position);
    EXPECT_EQ(CatchDatabaseError([&] { stream->Write("xyz", 3); }).ErrorCode(), nxeBlobTooBig)
        << position;
  }
  // Cut to 32 bits, 2^32 + 3 would be 3, the present size, and the call would seem to succeed.
  for (const int64_t size : {int64_t{1} << 31, (int64_t{1} << 32) + 3})
    EXPECT_EQ(CatchDatabaseError([&] { stream->SetSize(size); }).ErrorCode(), nxeBlobTooBig);
  EXPECT_EQ(CatchDatabaseError([&] { stream->SetSize(-1); }).ErrorCode(),
            DBIERR_INVALIDBLOBOFFSET);
  EXPECT_EQ(CatchDatabaseError([&] { stream->Seek(-1, soFromBeginning); }).ErrorCode(),
            DBIERR_INVALIDBLOBOFFSET);
  // Three bytes less four gives position -1, which is refused just like a negative seek from the
  // beginning.
  EXPECT_EQ(CatchDatabaseError([&] { stream->Seek(-4, soFromEnd); }).ErrorCode(),
            DBIERR_INVALIDBLOBOFFSET);
  EXPECT_EQ(stream->Size(), 3) << "nothing was written or cut";
  EXPECT_EQ(nxReadBlobText(*stream), "abc");
  nxCloseBlobStream(stream);
  Notes.Cancel();
}

// ------------------------------------------------------------- memos

TEST_F(BlobTest, MemoTextIsStoredInTheFieldsOwnForm) {
  // Must come before the first assignment, because the 8-bit text is read and written in the
  // default code page.
  SetDefaultCodePage(1252);
  // The literal is split because a hex escape takes every hex digit that follows, and the "e"
  // would become part of \xDF.
  const std::string ansi = "Gr\xF6\xDF" "e \xE9t\xE9";  // Größe été in 1252
  const std::u16string wide = u"Gr\u00F6\u00DFe \u00E9t\u00E9";
  Notes.Append();
  Notes.FieldByName("Id").SetAsInteger(1);
  for (const char* name : {"Memo", "Wide", "Dos"}) Notes.FieldByName(name).SetAsString(ansi);
  Notes.Post();

  struct TCase {
    const char* Field;
    std::string Stored;
  };
  // Views the UTF-16 text as raw bytes, two for each unit: the 9 characters give 18 bytes.
  std::string utf16(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  const TCase cases[] = {
      {"Memo", ansi},
      {"Wide", utf16},
      {"Dos", "Gr\x94\xE1" "e \x82t\x82"},  // the same text in code page 850
  };
  for (const TCase& c : cases) {
    TField& field = Notes.FieldByName(c.Field);
    EXPECT_STREQ(field.ClassName().c_str(), "TnxMemoField");
    EXPECT_EQ(field.AsString(), ansi) << c.Field;
    EXPECT_EQ(field.AsVariant().VarType(), varOleStr) << c.Field;
    EXPECT_EQ(field.AsWideString(), wide) << c.Field;
    // With Transliterate off, a stream opened afterwards gives the stored bytes instead of
    // converted text. It is switched on again below so that later reads of the field convert.
    field.Transliterate = false;
    auto raw = Notes.CreateBlobStream(field, bmRead);
    EXPECT_EQ(nxReadBlobText(*raw), c.Stored) << c.Field;
    nxCloseBlobStream(raw);
    field.Transliterate = true;
  }
}

TEST_F(BlobTest, AWideMemoKeepsWhatTheCodePageCannotShowOnlyAsVariant) {
  SetDefaultCodePage(1252);
  const std::u16string text = u"\u03A9 and \u00E9";
  Notes.Append();
  Notes.FieldByName("Id").SetAsInteger(1);
  // Both fields get the same text through a Variant. Wide stores it as UTF-16 and loses the omega
  // only when read as 8-bit text; Dos loses it already on storing, so even its Variant shows "?".
  Notes.FieldByName("Wide").SetAsVariant(Variant(text));
  Notes.FieldByName("Dos").SetAsVariant(Variant(text));
  Notes.Post();
  TField& wideField = Notes.FieldByName("Wide");
  EXPECT_EQ(wideField.AsVariant().WideRef(), text);
  EXPECT_EQ(wideField.AsString(), "? and \xE9");
  // Code page 850 has no omega either.
  EXPECT_EQ(Notes.FieldByName("Dos").AsVariant().WideRef(), u"? and \u00E9");

  // Empty wide text and Null clear the field; an empty 8-bit text leaves
  // an empty BLOB.
  Notes.Edit();
  static_cast<TnxMemoField&>(wideField).SetAsWideText(u"");
  EXPECT_TRUE(wideField.IsNull());
  Notes.FieldByName("Dos").SetAsVariant(Variant::Null());
  EXPECT_TRUE(Notes.FieldByName("Dos").IsNull());
  Notes.Post();
  EXPECT_EQ(Committed(1, "Wide"), "");
}

TEST_F(BlobTest, TheMemoStreamConvertsOnClose) {
  SetDefaultCodePage(1252);
  Notes.Append();
  Notes.FieldByName("Id").SetAsInteger(1);
  Notes.FieldByName("Wide").SetAsString("abcdef");
  auto stream = Stream("Wide", bmReadWrite);
  // The field stores UTF-16 but the stream shows 8-bit text, so the positions, sizes and cuts
  // below count characters.
  ASSERT_TRUE(static_cast<TnxMemoBlobStream&>(*stream).Converting());
  EXPECT_EQ(stream->Size(), 6) << "characters of 8-bit text, not stored bytes";
  stream->SetPosition(3);
  // The cut at 3 leaves "abc", and the \xE9 appended after it is one character in code page 1252.
  // On close the four characters are converted to UTF-16, before any post.
  static_cast<TnxBaseBlobStream&>(*stream).Truncate();
  stream->Seek(0, soFromEnd);
  stream->WriteBuffer("\xE9", 1);
  nxCloseBlobStream(stream);
  EXPECT_EQ(Notes.FieldByName("Wide").AsWideString(), u"abc\u00E9");
  Notes.Post();
  EXPECT_EQ(Committed(1, "Wide"), "abc\xE9");
}

// ------------------------------------------------------------- "_Key"

TEST_F(BlobTest, TheKeyFieldShowsTheBookmark) {
  // The option is set while the dataset is closed, and the "_Key" field is there once it has been
  // opened again.
  Notes.Close();
  Notes.SetOptions(dsoAddKeyAsVariantField);
  Notes.Open();
  TField* key = Notes.FindField("_Key");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->FieldKind(), fkCalculated);
  EXPECT_STREQ(key->ClassName().c_str(), "TnxKeyAsVariantField");
  EXPECT_TRUE(key->IsNull()) << "no current record";
  AddNote(7, "x");
  AddNote(8, "y");
  Notes.First();
  Variant expected;
  // The dataset's own answer is the reference, so the test does not depend on what form a key
  // takes.
  Notes.GetKeyAsVariant(expected);
  ASSERT_FALSE(expected.IsNull());
  const Variant value = key->AsVariant();
  EXPECT_EQ(value.VarType(), expected.VarType());
  std::string text;
  // A key of several parts reads as text with ", " between them, and a Null part adds no
  // characters: parts 1 and 2 give "1, 2".
  if (expected.VarType() == varVariantArray) {
    for (const Variant& item : expected.ItemsRef())
      text += (text.empty() ? "" : ", ") + (item.IsNull() ? std::string() : item.AsString());
  } else {
    text = expected.AsString();
  }
  EXPECT_EQ(key->AsString(), text);
  Notes.Next();
  EXPECT_NE(key->AsString(), text) << "the next record has its own key";
  Notes.Edit();
  // The assignment neither throws nor changes the record, so the post goes through and Id is still
  // 8.
  key->SetAsVariant(Variant(int32_t{1}));  // ignored
  Notes.Post();
  EXPECT_EQ(Notes.FieldByName("Id").AsInteger(), 8);
}

TEST_F(BlobTest, FieldClassesAreFoundByTheirPersistedNames) {
  for (const char* name : {"TnxMemoField", "tnxmemofield", "TnxKeyAsVariantField"}) {
    TnxFieldClassRef cls = nxFindFieldClass(name);
    ASSERT_NE(cls, nullptr) << name;
    // The second name is written in lower case and must still find its class, so the names are
    // compared without regard to case.
    EXPECT_TRUE(SameFieldName(cls->Create()->ClassName(), name));
  }
  EXPECT_EQ(nxFindFieldClass("TMemoField"), nullptr);
}

// ------------------------------------------------------------- sessions

struct TwoSessionsBlobTest : BlobTest {
  // Prepares a second user with its own session and database, and a dataset that is left closed.
  // The test opens it inside OnThread.
  TwoSessionsBlobTest() {
    AddOtherUser(M, OtherSession, OtherDatabase);
    Theirs = std::make_unique<TTestTable>(OtherDatabase.get(), "Notes");
  }
  // Resets the dataset through OnThread, as its other calls are made. The body runs before the
  // members are destroyed, so the dataset is gone before its database and session.
  ~TwoSessionsBlobTest() override { OnThread([&] { Theirs.reset(); }); }

  TnxComponentPtr<TnxSession> OtherSession;
  TnxComponentPtr<TnxDatabase> OtherDatabase;
  std::unique_ptr<TTestTable> Theirs;
};

TEST_F(BlobTest, AStaleBlobNumberIsRefetchedByTheRecordsOwnBookmark) {
  for (int32_t id = 1; id <= 3; ++id) {
    Notes.Append();
    Notes.FieldByName("Id").SetAsInteger(id);
    Notes.FieldByName("Memo").SetAsString("text " + std::to_string(id));
    Notes.Post();
  }
  Notes.First();  // the ring holds all three; the engine cursor stands on the last
  TField& memo = Notes.FieldByName("Memo");
  bool none = true;
  TnxBlobNr blobNr = 0;
  // Gives the BLOB number held in the record buffer, and reports through none whether there is one
  // at all.
  Notes.GetBlobNr(Notes.ActiveBuffer(), memo, none, blobNr);
  ASSERT_FALSE(none);
  // A number that no longer names a BLOB, as after another session's change.
  Notes.SetBlobNr(Notes.ActiveBuffer(), memo, blobNr + 64);
  // Reading with the wrong number fails inside, the record is fetched again by its own bookmark,
  // and the read is repeated. A refetch from the cursor's place would have given "text 3".
  EXPECT_EQ(memo.AsString(), "text 1");
  Notes.Next();
  EXPECT_EQ(Notes.FieldByName("Id").AsInteger(), 2) << "the ring still matches the cursor";
  EXPECT_EQ(memo.AsString(), "text 2");

  // An inserted record has no bookmark to reread by: the failure stands.
  Notes.Append();
  Notes.FieldByName("Id").SetAsInteger(4);
  memo.SetAsString("new");
  Notes.GetBlobNr(Notes.ActiveBuffer(), memo, none, blobNr);
  Notes.SetBlobNr(Notes.ActiveBuffer(), memo, blobNr + 64);
  EXPECT_EQ(CatchDatabaseError([&] { (void)memo.AsString(); }).ErrorCode(), nxeBadSegmentNumber);
  // The right number goes back before the post, so that the record is stored with the BLOB that
  // holds "new".
  Notes.SetBlobNr(Notes.ActiveBuffer(), memo, blobNr);
  Notes.Post();
  EXPECT_EQ(Committed(4, "Memo"), "new");
}

TEST_F(TwoSessionsBlobTest, AnotherSessionSeesAMemoOnlyAfterCommit) {
  Notes.Append();
  Notes.FieldByName("Id").SetAsInteger(1);
  Notes.FieldByName("Memo").SetAsString("before");
  Notes.Post();
  // The transaction starts before the edit, so the post below stays uncommitted and the other
  // session must still read "before".
  M.Database->StartTransaction();
  Notes.Edit();
  Notes.FieldByName("Memo").SetAsString("after");
  Notes.Post();
  std::string seen;
  OnThread([&] {
    Theirs->Open();
    Theirs->First();
    seen = Theirs->FieldByName("Memo").AsString();
  });
  EXPECT_EQ(seen, "before");
  M.Database->Commit();
  OnThread([&] {
    // The other dataset still holds the record it read earlier, so it refreshes before it looks at
    // the committed text.
    Theirs->Refresh();
    seen = Theirs->FieldByName("Memo").AsString();
  });
  EXPECT_EQ(seen, "after");
}

TEST_F(BlobTest, StreamsOutliveTheirDatasetHarmlessly) {
  AddNote(1, "abc");
  std::unique_ptr<TStream> stream;
  {
    // The dataset is destroyed at the end of this block while its stream is still open. The stream
    // must then act as empty, and closing it must not throw.
    auto other = std::make_unique<TTestTable>(M.Database.get(), "Notes");
    other->Open();
    stream = other->CreateBlobStream(other->FieldByName("Data"), bmRead);
  }
  char buffer[4];
  EXPECT_EQ(stream->Read(buffer, 4), 0);
  EXPECT_EQ(stream->Size(), 0);
  nxCloseBlobStream(stream);
}

// ------------------------------------------------------------- blocks, batches

struct BatchBlobTest : ::testing::Test {
  // Only creates the table. Each test opens Rows itself, after which it picks block reading or
  // batch appending.
  BatchBlobTest() {
    M.Database->SetExclusive(false);
    M.Database->Open();
    auto dictionary = BatchDictionary();
    EXPECT_EQ(M.Database->EngineDatabase()->TableCreate(false, "Rows", "", *dictionary, 0, false),
              0);
  }
  TDataModule M;
  TTestTable Rows{M.Database.get(), "Rows"};
};

TEST_F(BatchBlobTest, BlockReadsReadTheirBlobsInPlace) {
  Rows.Open();
  InsertRows(*Rows.EngineCursor(), 1, 40);
  TField& memo = Rows.FieldByName("Memo");
  // The first pass fetches BLOBs with the block and the second leaves them out. Both must give the
  // same memo for each record.
  for (const TnxRecordGetBatchExOptions options :
       {TnxRecordGetBatchExOptions(gboBlobs | gboBookmarks), TnxRecordGetBatchExOptions(gboBookmarks)}) {
    SCOPED_TRACE("options " + std::to_string(options));
    Rows.SetBlockReadOptions(options);
    Rows.SetBlockReadSize(600);
    ASSERT_EQ(Rows.State(), dsBlockRead);
    int32_t seen = 0;
    // There is no First before the loop, so the count of 40 also shows that block reading starts
    // at the first record in both passes.
    for (; !Rows.Eof(); Rows.Next()) {
      const int32_t id = Rows.FieldByName("Id").AsInteger();
      EXPECT_EQ(memo.AsString(), MemoOf(id)) << id;
      ++seen;
    }
    EXPECT_EQ(seen, 40);
    Rows.SetBlockReadSize(0);
  }

  Rows.SetBlockReadOptions(gboBlobs);
  Rows.SetBlockReadSize(600);
  ASSERT_EQ(Rows.FieldByName("Id").AsInteger(), 1);
  const std::string text = MemoOf(1);
  auto stream = Rows.CreateBlobStream(memo, bmRead);
  char part[5] = {};
  // Four bytes before the end, a request for 10 gives only 4.
  stream->Seek(-4, soFromEnd);
  EXPECT_EQ(stream->Read(part, 10), 4);
  EXPECT_EQ(std::string(part, 4), text.substr(text.size() - 4));
  // A seek past the end is accepted and only the read comes back empty, whereas a seek before the
  // beginning throws.
  stream->Seek(100, soFromCurrent);
  EXPECT_EQ(stream->Read(part, 1), 0) << "past the end reads nothing";
  EXPECT_EQ(stream->Write("x", 1), 0);
  EXPECT_EQ(CatchDatabaseError([&] { stream->Seek(-1, soFromBeginning); }).ErrorCode(),
            DBIERR_INVALIDBLOBOFFSET);
  EXPECT_EQ(CatchDatabaseError([&] { static_cast<TnxBaseBlobStream&>(*stream).Truncate(); })
                .ErrorCode(),
            DBIERR_READONLYFLD);
  nxCloseBlobStream(stream);
  Rows.Next();  // id 2: no memo
  EXPECT_TRUE(memo.IsNull());
  // Block reading allows bmRead only. The refused calls must leave no stream behind, which the
  // last check confirms.
  for (const TBlobStreamMode mode : {bmWrite, bmReadWrite})
    EXPECT_EQ(CatchDatabaseError([&] { Rows.CreateBlobStream(memo, mode); }).ErrorCode(),
              DBIERR_READONLYFLD);
  EXPECT_FALSE(Rows.HasBlobStreams());
}

TEST_F(BatchBlobTest, BatchAppendsCollectTheirBlobsInTheFieldsStream) {
  Rows.Open();
  TField& memo = Rows.FieldByName("Memo");
  Rows.BeginBatchAppend();
  for (int32_t id = 1; id <= 30; ++id) {
    Rows.Append();
    Rows.FieldByName("Id").SetAsInteger(id);
    Rows.FieldByName("Name").SetAsString(NameOf(id));
    if (!MemoOf(id).empty()) {
      // The second assignment must replace the draft, not append to it. Records whose memo text is
      // empty skip the block and leave the field unset.
      memo.SetAsString("draft that is replaced");
      memo.SetAsString(MemoOf(id));
      EXPECT_EQ(memo.AsString(), MemoOf(id)) << "read back before the post";
    }
    if (id == 4) {
      auto stream = Rows.CreateBlobStream(memo, bmReadWrite);
      stream->Seek(0, soFromEnd);
      stream->WriteBuffer("+tail", 5);
      // "+tail" is appended and the last two bytes are cut again, which leaves "+ta" after the
      // memo of record 4.
      stream->SetPosition(stream->Size() - 2);
      static_cast<TnxBaseBlobStream&>(*stream).Truncate();
      nxCloseBlobStream(stream);
    }
    Rows.Post();
  }
  Rows.EndBatchAppend();
  std::map<int32_t, std::string> memos;
  for (Rows.First(); !Rows.Eof(); Rows.Next())
    memos[Rows.FieldByName("Id").AsInteger()] = memo.AsString();
  ASSERT_EQ(memos.size(), 30u);
  // The memos were gathered by Id, so the order in which the table returns the records does not
  // matter. Unset memos read as "" and match an empty MemoOf.
  for (int32_t id = 1; id <= 30; ++id)
    EXPECT_EQ(memos[id], id == 4 ? MemoOf(4) + "+ta" : MemoOf(id)) << id;
}

}  // namespace
}  // namespace nx::test
