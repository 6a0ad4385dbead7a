// The dictionary stream: older-layout streams assembled by hand from the
// format, what the older layout refuses to hold, and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TableTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryValidation.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// The registration is a side effect of initialising this constant, so the tests here need not
// mention it.
const auto* const kDataDictionaryStreamEnvironment = nxtest::AddUnitEnvironment<TTableEnvironment>(__FILE__);

// Derived from the layout constant instead of being spelled as a number, so it stays the last
// target before the current layout if that constant moves.
constexpr int32_t kStreamOlder = nxDictionaryTargetCurrentLayout - 1;

std::unique_ptr<TnxDataDictionary> NewDictionary() { return TnxDataDictionary::Create(); }

// Saves into a local memory stream and copies the bytes out before that stream goes away. Without
// a target it writes for the current engine; tests pass kStreamOlder to ask for the older layout.
TBytes SaveStream(const TnxDataDictionary& d, int32_t target = nxDictionaryTargetCurrent) {
  TnxMemoryStream stream;
  d.SaveToStream(stream, target);
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

// The stream is laid over the caller's bytes, so they have to stay alive for the whole call. An
// exception from LoadFromStream passes straight through, which lets the failure tests wrap this
// call in CaughtError.
void LoadStream(TnxDataDictionary& d, const TBytes& bytes, std::string_view baseName = "T") {
  TnxStaticMemoryStream stream(static_cast<const void*>(bytes.data()),
                               static_cast<int64_t>(bytes.size()));
  d.LoadFromStream(stream, baseName);
}

// The empty item block of an older target.
TBytesBuilder& OldItem(TBytesBuilder& b) { return b.Int(1).ListBegin().ListEnd(); }

// The frame's head and engine names of the older layout.
TBytesBuilder OlderHead(int32_t version, std::string_view signature = "NX!2") {
  TBytesBuilder b;
  b.Ident("RozizAZ").Int(version);
  // The signature goes in as bare characters, with no tag or length in front, unlike the names
  // written with Str. A signature of another length would therefore shift everything that follows
  // it.
  for (char c : signature) b.Raw({static_cast<uint8_t>(c)});
  b.Str("").Str("nx1xDefault").Str("nx1xDefault").Str("nx1xDefault");
  return b;
}

// One file entry of the older layout: class, extension, kind, file block.
TBytesBuilder& OlderFile(TBytesBuilder& b, std::string_view extension, int32_t kind,
                         std::string_view description, int32_t blockSize) {
  // The list entry comes first (class, extension, kind), then the descriptor's own blocks: the
  // empty item block, block version 1, and the description followed by the block size.
  b.Str("TnxFileDescriptor").Str(extension).Int(kind);
  return OldItem(b).Int(1).Str(description).Int(blockSize).Int(4).Int(1);
}

// A field entry of the older layout with a version-1 field block.
TBytesBuilder& OlderField(TBytesBuilder& b, std::string_view name, std::string_view type,
                          int32_t units, bool required, int32_t offset, int32_t length) {
  b.Str("TnxFieldDescriptor").Str(name).Str("").Str(type).Int(units).Int(0).Bool(required);
  // Offset and length are taken from the caller and not worked out here, so callers must keep them
  // consistent. OlderStream gives Id bytes 0 to 3, and Name starts at 4 with 21 bytes: a length
  // byte and 20 characters.
  return OldItem(b).Int(1).Int(offset).Int(length).Bool(false).Bool(false);
}

// A table of two fields (Id nxtInt32 required, Name nxtShortString 20),
// one index on Name allowing duplicates, stored in two files, the second
// of them for BLOBs. BlobFileKinds gives the kind of each file after the
// first.
TBytes OlderStream(int32_t version, std::string_view signature, bool withRecord,
                   const std::vector<int32_t>& fileKinds = {0, 2}) {
  // The sections follow in a fixed order, each opened by its identifier: record, BLOB, files,
  // fields, indices, custom. Changing the order here would make the stream something the reader
  // does not expect.
  TBytesBuilder b = OlderHead(version, signature);
  b.Ident("RecordDescriptor").Bool(withRecord);
  // With the flag false nothing follows it, and the reader has to supply a record descriptor by
  // itself, which the version-one test relies on.
  if (withRecord) OldItem(b.Str("TnxBaseRecordDescriptor")).Int(1).Str("Static");
  b.Ident("BlobDescriptor").Bool(false);
  b.Ident("FileDescriptor").Int(static_cast<int32_t>(fileKinds.size()));
  // The first file has an empty extension and 4096-byte blocks. Later ones are named x1, x2 and so
  // on and use 8192, so a test can tell by these values which entry it got back.
  for (size_t i = 0; i < fileKinds.size(); ++i)
    OlderFile(b, i == 0 ? "" : "x" + std::to_string(i), fileKinds[i],
              i == 0 ? "Data" : "More", i == 0 ? 4096 : 8192);
  b.Ident("FieldDescriptor").Int(2);
  OlderField(b, "Id", "nxtInt32", 10, true, 0, 4);
  OlderField(b, "Name", "nxtShortString", 20, false, 4, 21);
  b.Ident("IndexDescriptor").Int(1);
  b.Str("TnxIndexDescriptor").Str("TnxCompKeyDescriptor").Str("ByName").Int(0);
  // Index block 1: engine, description, duplicates allowed; then the
  // composite key (no base-key part for older targets) with one key field.
  OldItem(b).Int(1).Str("nx1xDefault").Str("by name").Bool(true);
  // Key block version 1 with one key field: its class name, then field number 1. Field numbers
  // count from zero, so this is Name and not Id.
  OldItem(b).Int(1).Int(1).Str("TnxKeyFieldDescriptor").Int(1);
  OldItem(b).Int(1).Str("").Str("").Bool(true);
  b.Int(0);  // default index
  // The logical record length, 4 bytes for Id plus 21 for Name.
  b.Int(25);
  // Version 2 also stores the aligned length, 25 raised to the next multiple of four. A version-1
  // stream goes straight on to the custom section, so writing the number there would put the
  // reader out of step.
  if (version >= 2) b.Int(28);
  b.Ident("CustomDescriptor").Int(0);
  // The frame closes with the same identifier that opened it. The damaged-stream cases remove or
  // alter this one.
  b.Ident("RozizAZ");
  return b.Bytes;
}

// ------------------------------------------------------------ older layout

TEST(DictionaryStreamOlder, VersionTwoStreamIsReadAsWritten) {
  auto d = NewDictionary();
  LoadStream(*d, OlderStream(2, "NX!1", true), "Inv");
  EXPECT_EQ(d->Version(), 2);
  EXPECT_EQ(d->HeaderSignature(), "NX!1");
  EXPECT_EQ(d->BaseName(), "Inv");

  ASSERT_NE(d->StreamDescriptor(), nullptr);
  EXPECT_EQ(d->StreamDescriptor()->StreamEngine(), "nx1xDefault");
  // The hand-made stream has no auto-increment section, yet a descriptor has to exist after
  // loading.
  ASSERT_NE(d->AutoIncDescriptor(), nullptr);
  EXPECT_EQ(d->RecordDescriptor()->RecordEngine(), "Static");

  ASSERT_EQ(d->FilesDescriptor().FileCount(), 2);
  EXPECT_EQ(d->FilesDescriptor().File(1).Extension(), "x1");
  EXPECT_EQ(d->FilesDescriptor().File(1).GetBlockSizeBytes(), 8192);
  // No BLOB descriptor in the stream: a default one, in the BLOB file.
  ASSERT_NE(d->BlobDescriptor(), nullptr);
  EXPECT_EQ(&d->BlobDescriptor()->ClassType(), &TnxHeapBlobDescriptor::ClassInfo());
  // OlderStream gives its second file kind 2, which marks the BLOB file, so the default descriptor
  // points at file 1 instead of the main file.
  EXPECT_EQ(d->BlobDescriptor()->FileNumber(), 1);

  const TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  ASSERT_EQ(fields.GetFieldCount(), 2);
  EXPECT_TRUE(fields.Field(0).fdRequired());
  EXPECT_EQ(fields.Field(1).fdOffset(), 4);
  EXPECT_EQ(fields.GetLogicalRecordLength(), 25);
  EXPECT_EQ(fields.GetAlignedRecordLength(), 28);

  ASSERT_NE(d->IndicesDescriptor(), nullptr);
  ASSERT_EQ(d->IndicesDescriptor()->IndexCount(), 1);
  const TnxIndexDescriptor& index = d->IndicesDescriptor()->Index(0);
  EXPECT_EQ(index.Name(), "ByName");
  EXPECT_EQ(index.Description(), "by name");
  EXPECT_EQ(index.DuplicatesMode(), nxIndexDuplicates);
  // The cast is unchecked. It holds because the stream names TnxCompKeyDescriptor as the class of
  // this index's key.
  const auto& key = static_cast<const TnxCompKeyDescriptor&>(index.KeyDescriptor());
  ASSERT_EQ(key.GetKeyFieldCount(), 1);
  EXPECT_EQ(key.GetKeyField(0).FieldNumber(), 1);

  // Checking with the upgrade raises it to the current version.
  d->CheckValid(true);
  EXPECT_EQ(d->Version(), 3);
  // The signature moves along with the version: the stream was loaded as NX!1.
  EXPECT_EQ(d->HeaderSignature(), "NX!2");
}

TEST(DictionaryStreamOlder, VersionOneKeepsTheNullFlagsRightAfterTheFields) {
  auto d = NewDictionary();
  LoadStream(*d, OlderStream(1, "NX!1", false));
  EXPECT_EQ(d->Version(), 1);
  // The stream was built with its record flag false, so this descriptor was supplied by the reader
  // and has the plain base class.
  EXPECT_EQ(&d->RecordDescriptor()->ClassType(), &TnxBaseRecordDescriptor::ClassInfo());
  EXPECT_EQ(d->RecordDescriptor()->RecordEngine(), "nx1xDefault");
  // A version-1 stream carries no aligned length, so the value equals the logical length of 25.
  // The upgrade in CheckValid then raises it to 28, the same figure a version-2 stream stores.
  EXPECT_EQ(d->FieldsDescriptor().GetAlignedRecordLength(), 25);
  d->CheckValid(true);
  EXPECT_EQ(d->Version(), 3);
  EXPECT_EQ(d->FieldsDescriptor().GetAlignedRecordLength(), 28);
}

TEST(DictionaryStreamOlder, FileKindsMustFitTheTable) {
  struct TCase {
    std::vector<int32_t> Kinds;
    TnxErrorCode Code;
    const char* Text;
  };
  // The first two cases put a file of kind 0 after the first position. The third has two files of
  // kind 2, and the second of them is refused as a repeated BLOB file, with its own code and text.
  const TCase cases[] = {
      {{0, 0}, nxeIncompatibleStream, "Incompatible stream"},
      {{1, 0}, nxeIncompatibleStream, "Incompatible stream"},
      {{0, 2, 2}, DBIERR_INVALIDDESC, "A BLOB file has already been defined"},
  };
  for (const TCase& c : cases) {
    auto d = NewDictionary();
    auto [code, text] = CaughtError([&] { LoadStream(*d, OlderStream(2, "NX!2", true, c.Kinds)); });
    EXPECT_EQ(code, c.Code) << c.Kinds.size();
    EXPECT_EQ(text, c.Text) << c.Kinds.size();
    // By the time the kinds are refused part of the stream has been read, so the dictionary must
    // be back at its default state and not half filled.
    EXPECT_TRUE(d->IsEqual(*NewDictionary()));
  }
  // Other kinds name ordinary files.
  auto d = NewDictionary();
  LoadStream(*d, OlderStream(2, "NX!2", true, {0, 1, 7}));
  EXPECT_EQ(d->FilesDescriptor().FileCount(), 3);
  // With no file of kind 2 in the list, the default BLOB descriptor falls back to the main file.
  EXPECT_EQ(d->BlobDescriptor()->FileNumber(), 0);
}

TEST(DictionaryStreamOlder, NewDictionaryForAnOlderTargetIsVersionTwo) {
  TBytesBuilder b = OlderHead(2);
  OldItem(b.Ident("RecordDescriptor").Bool(true).Str("TnxBaseRecordDescriptor"))
      .Int(1)
      .Str("nx1xDefault");
  b.Ident("BlobDescriptor").Bool(false);
  OlderFile(b.Ident("FileDescriptor").Int(1), "", 0, "Data/DataDict File", 4096);
  // Saving accepts a dictionary without fields. Loading one fails the check for want of a field,
  // as the last test of this file shows for the current layout.
  b.Ident("FieldDescriptor").Int(0);
  b.Ident("IndexDescriptor").Int(1);
  // A new dictionary already owns this index at position 0, which is why indexes added by other
  // tests start at 1.
  b.Str("TnxIndexDescriptor").Str("TnxRefKeyDescriptor").Str("Sequential Access Index").Int(0);
  OldItem(b).Int(1).Str("nx1xDefault").Str("Sequential Access Index").Bool(false);
  OldItem(b).Int(1);  // the reference key
  b.Int(0);           // default index
  b.Int(0).Int(0);    // record lengths
  b.Ident("CustomDescriptor").Int(0).Ident("RozizAZ");

  auto d = NewDictionary();
  // The whole byte array is compared, so a change in the order, width or default of any
  // older-layout value shows up here.
  EXPECT_EQ(SaveStream(*d, kStreamOlder), b.Bytes);
}

TEST(DictionaryStreamOlder, OlderDictionaryVersionsKeepTheOlderLayout) {
  auto d = NewDictionary();
  LoadStream(*d, OlderStream(2, "NX!2", true));
  // Written for the current engine, a version-2 dictionary keeps the older
  // frame, with its descriptors' blocks of the current version inside.
  const TBytes bytes = SaveStream(*d);
  // Bytes 0 to 8 are the opening identifier: a tag, the length 7 and seven characters. Byte 9 is
  // then the tag of the version number and byte 10 its value.
  EXPECT_EQ(bytes[9], vaInt8);
  EXPECT_EQ(bytes[10], 2);
  auto again = NewDictionary();
  LoadStream(*again, bytes);
  EXPECT_TRUE(again->IsEqual(*d));
  EXPECT_EQ(again->Version(), 2);
  // Saving the reloaded copy must give the same bytes, which also catches a value that IsEqual
  // might not compare.
  EXPECT_EQ(SaveStream(*again), bytes);
}

// ---------------------------------------- what the older layout cannot hold

TEST(DictionaryStreamOlder, RefusesWhatItCannotHold) {
  // Each case changes one thing on a fresh dictionary, so the refusal can be put down to that
  // change alone. Make edits the dictionary, and What labels the failure output.
  struct TCase {
    const char* What;
    std::function<void(TnxDataDictionary&)> Make;
    TnxErrorCode Code;
    const char* Text;  // nothing: the code's own text
  };
  const TCase cases[] = {
      {"table locale", [](TnxDataDictionary& d) { d.CreateLocaleDescriptor(); },
       nxeIncompatibleStream, "Higher dictionary version required"},
      {"GUID field",
       [](TnxDataDictionary& d) { d.FieldsDescriptor().AddField("G", "", nxtGuid, 0, 0, false); },
       nxeIncompatibleStream, "Higher dictionary version required"},
      {"FmtBCD field",
       [](TnxDataDictionary& d) {
         d.FieldsDescriptor().AddField("B", "", nxtFmtBCD, 10, 2, false);
       },
       nxeIncompatibleStream, "Higher dictionary version required"},
      {"nested table", [](TnxDataDictionary& d) { d.TablesDescriptor().AddTable("Lines"); },
       DBIERR_SERVERVERSION, "Server is incompatible version."},
      {"record validations",
       [](TnxDataDictionary& d) { d.FieldsDescriptor().CreateValidationsDescriptor(); },
       DBIERR_SERVERVERSION, "Server is incompatible version."},
      {"strings on the files",
       [](TnxDataDictionary& d) { d.FilesDescriptor().GetCustomStrings().Add("x=1"); },
       DBIERR_SERVERVERSION, "Server is incompatible version."},
      {"strings on the dictionary",
       [](TnxDataDictionary& d) { d.GetCustomStrings().Add("x=1"); }, DBIERR_SERVERVERSION,
       "Server is incompatible version."},
      {"advanced auto-increment",
       [](TnxDataDictionary& d) {
         d.CreateAutoIncDescriptor(&TnxAdvAutoIncDescriptor::ClassInfo());
       },
       DBIERR_SERVERVERSION, "Server is incompatible version."},
  };
  for (const TCase& c : cases) {
    auto d = NewDictionary();
    c.Make(*d);
    auto [code, text] = CaughtError([&] { SaveStream(*d, kStreamOlder); });
    EXPECT_EQ(code, c.Code) << c.What;
    EXPECT_EQ(text, c.Text) << c.What;
    // A version-2 dictionary is refused the same way for the current engine.
    if (c.Code == DBIERR_SERVERVERSION) {
      // Version 2 selects the older layout even when the target is the current engine, so the
      // default-target save must fail as well. Cases with the incompatible-stream code are not
      // tried this way.
      d->SetVersion(2);
      EXPECT_EQ(CaughtError([&] { SaveStream(*d); }).first, c.Code) << c.What;
    }
  }
}

TEST(DictionaryStreamOlder, NewerFieldTypesNeedTheCurrentTarget) {
  auto d = NewDictionary();
  d->FieldsDescriptor().AddField("G", "", nxtGuid, 0, 0, false);
  // This is the lowest target that gets the current layout. One less is kStreamOlder, for which
  // the same GUID field is refused in the test above.
  const TBytes bytes = SaveStream(*d, nxDictionaryTargetCurrentLayout);
  // Ident "RozizAZ", then version 3.
  ASSERT_GT(bytes.size(), 10u);
  // Byte 10 is the version number, as in the version-2 test, and 3 shows that the current layout
  // was chosen.
  EXPECT_EQ(bytes[10], 3);
  auto again = NewDictionary();
  LoadStream(*again, bytes);
  EXPECT_TRUE(again->IsEqual(*d));
}

// ---------------------------------------------------------- current layout

std::unique_ptr<TnxDataDictionary> RichDictionary() {
  auto d = NewDictionary();
  TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  fields.AddField("Id", "key", nxtAutoInc, 0, 0, false);
  fields.AddField("Name", "", nxtShortString, 30, 0, true);
  // The new index lands at position 1, behind the sequential access index that a new dictionary
  // starts with. The round-trip test looks it up there.
  TnxIndexDescriptor& byName = d->IndicesDescriptor()->AddIndex("ByName", 0, 2, "");
  // Field number 1 is Name, the second field added above. The fields have to be in place before
  // the index refers to them.
  static_cast<TnxCompKeyDescriptor&>(byName.KeyDescriptor()).AddKeyField(1);
  byName.SetConstraintName("UQ_Name");
  d->CustomDescsDescriptor().AddCustomDescriptor("Extra").GetCustomStrings().Add("a=b");
  TnxNestedTableDescriptor& lines = d->TablesDescriptor().AddTable("Lines");
  lines.FieldsDescriptor().AddField("LineNo", "", nxtInt32, 0, 0, true);
  lines.CreateRecordDescriptor();
  d->SetEncryptionEngine("Blowfish");
  // Loading a stream checks the dictionary too, so checking here first gives both sides of a round
  // trip the same treatment. The argument is false because there is no older version to raise.
  d->CheckValid(false);
  return d;
}

TEST(DictionaryStreamCurrent, RoundTripKeepsEverything) {
  auto d = RichDictionary();
  const TBytes bytes = SaveStream(*d);
  auto again = NewDictionary();
  LoadStream(*again, bytes, "Inv");
  EXPECT_TRUE(again->IsEqual(*d));
  // Item ids are compared on their own, so that the result does not depend on whether IsEqual
  // looks at them.
  EXPECT_EQ(again->ItemIDCounter(), d->ItemIDCounter());
  EXPECT_EQ(again->IndicesDescriptor()->Index(1).ItemID(), d->IndicesDescriptor()->Index(1).ItemID());
  // The comparison is by address: the name must lead to the index inside the loaded dictionary,
  // not merely to an equal one.
  EXPECT_EQ(again->FindConstraint("UQ_Name"), &again->IndicesDescriptor()->Index(1));
  // The base name given to LoadStream is put in front of the nested table's name, so Inv and Lines
  // give Inv:Lines.
  EXPECT_EQ(again->TablesDescriptor().Table(0).GetTableName(), "Inv:Lines");
  EXPECT_EQ(SaveStream(*again), bytes);
}

// ------------------------------------------------------------ damaged streams

// Bytes with the first occurrence of From replaced by To.
TBytes Patched(TBytes bytes, std::string_view from, const TBytes& to) {
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  if (at == bytes.end()) {
    // A pattern that is not found would leave the stream intact and the case would test nothing,
    // so this is reported as a failure of the test itself.
    ADD_FAILURE() << "no " << from;
    return bytes;
  }
  // The position is kept as a number because the erase below invalidates the iterator. The
  // replacement may be longer or shorter than what it replaces.
  const auto offset = at - bytes.begin();
  bytes.erase(at, at + static_cast<std::ptrdiff_t>(from.size()));
  bytes.insert(bytes.begin() + offset, to.begin(), to.end());
  return bytes;
}

// The length comes from the view, and a plain literal ends at its first zero byte. A case that
// needs a zero, such as version 0, passes a std::string built with an explicit size.
TBytes Text(std::string_view s) { return TBytes(s.begin(), s.end()); }

TEST(DictionaryStreamDamaged, RefusedWithTheSystemCodeAndTheDefaultDictionaryRestored) {
  const TBytes good = SaveStream(*RichDictionary());
  const TBytes older = OlderStream(2, "NX!2", true);
  // The tag and the length 15 tie the match to the section identifier, so the class name
  // TnxFilesDescriptor is not hit instead. The two bytes stand in a literal of their own because
  // the hex escape would otherwise swallow the F that follows.
  const std::string filesIdent = std::string("\x07\x0f", 2) + "FilesDescriptor";
  struct TCase {
    const char* What;
    TBytes Bytes;
    TnxErrorCode Code;
    const char* Text;  // nothing: not compared
  };
  // Replaced class names mostly keep their length, so the length byte stays right and just the
  // name is unknown. The nine bytes cut for the missing last identifier are its tag, its length
  // and seven characters. The oversized file count is 1000000, stored low byte first as 40 42 0f
  // 00.
  const TCase cases[] = {
      {"empty", {}, nxeIncompatibleStream, "Incompatible stream"},
      {"wrong first identifier", Patched(good, "RozizAZ", Text("RozizAY")),
       nxeIncompatibleStream, "Incompatible stream"},
      {"version 4", Patched(good, "RozizAZ\x02\x03", Text("RozizAZ\x02\x04")),
       nxeIncompatibleStream, "Incompatible stream"},
      {"version 0", Patched(good, "RozizAZ\x02\x03", Text(std::string("RozizAZ\x02\x00", 9))),
       nxeIncompatibleStream, "Incompatible stream"},
      {"last identifier missing", TBytes(good.begin(), good.end() - 9), nxeIncompatibleStream,
       "Incompatible stream"},
      {"wrong last identifier",
       [&] {
         // Works on a copy, since the good stream is shared by the other cases, and turns the
         // closing RozizAZ into RozizAY.
         TBytes b = good;
         b.back() = 'Y';
         return b;
       }(),
       nxeIncompatibleStream, "Incompatible stream"},
      {"cut inside a block", TBytes(good.begin(), good.begin() + good.size() / 2),
       nxeIncompatibleStream, "Incompatible stream"},
      {"files descriptor absent", Patched(good, filesIdent + "\x09", Text(filesIdent + "\x08")),
       nxeIncompatibleStream, "Incompatible stream"},
      {"files descriptor of another class",
       Patched(good, "\x06\x12TnxFilesDescriptor", Text("\x06\x11TnxFileDescriptor")),
       nxeIncompatibleStream,
       "Incompatible stream"},
      {"unknown stream descriptor class",
       Patched(good, "TnxBaseStreamDescriptor", Text("TnxGoneStreamDescriptor")),
       nxeUnsupportedDescriptor, "StreamDescriptor class is not supported: TnxGoneStreamDescriptor"},
      {"unknown nested table class",
       Patched(good, "TnxNestedTableDescriptor", Text("TnxOthersTableDescriptor")),
       nxeUnsupportedDescriptor, "TableDescriptor class is not supported: TnxOthersTableDescriptor"},
      {"unknown custom descriptor class",
       Patched(good, "TnxBaseCustomDescriptor", Text("TnxMissCustomDescriptor")),
       nxeUnsupportedDescriptor,
       "CustomDescriptor class is not supported: TnxMissCustomDescriptor"},
      {"wrong section identifier", Patched(good, "CustomDescsDescriptor", Text("CustomDescsDescriptoX")),
       nxeIncompatibleStream, "Incompatible stream"},
      {"table block version 2",
       Patched(good, "\x02\x01\x07\x10LocaleDescriptor", Text("\x02\x02\x07\x10LocaleDescriptor")),
       nxeIncompatibleStream, "Incompatible stream"},
      {"older layout file count beyond the bytes",
       Patched(older, "FileDescriptor\x02\x02",
               Concat(Text("FileDescriptor"), {vaInt32, 0x40, 0x42, 0x0f, 0x00})),
       nxeIncompatibleStream, "Incompatible stream"},
      {"older layout unknown file class",
       Patched(older, "TnxFileDescriptor", Text("TnxPileDescriptor")), nxeUnsupportedDescriptor,
       "FileDescriptor class is not supported: TnxPileDescriptor"},
  };
  for (const TCase& c : cases) {
    auto d = NewDictionary();
    // The extra field makes the dictionary differ from a new one before loading. Without it, the
    // comparison below would also pass if the failed load had left everything untouched.
    d->FieldsDescriptor().AddField("Stale", "", nxtInt8, 0, 0, false);
    auto [code, text] = CaughtError([&] { LoadStream(*d, c.Bytes, "Broken"); });
    EXPECT_EQ(code, c.Code) << c.What;
    if (c.Text) {
      EXPECT_EQ(text, c.Text) << c.What;
    }
    EXPECT_TRUE(d->IsEqual(*NewDictionary())) << c.What;
    // The load was given the name Broken, which must not stay behind after the failure.
    EXPECT_EQ(d->BaseName(), "") << c.What;
    EXPECT_EQ(d->Version(), 3) << c.What;
    EXPECT_FALSE(d->ReadOnly()) << c.What;
  }
}

TEST(DictionaryStreamDamaged, AFailedCheckAfterReadingRestoresTheDefaultToo) {
  // A stream that reads well but describes no field.
  const TBytes bytes = SaveStream(*NewDictionary());
  // Starting from a filled dictionary shows that the old content is dropped as well; it does not
  // come back when the new stream is refused.
  auto d = RichDictionary();
  auto [code, text] = CaughtError([&] { LoadStream(*d, bytes); });
  EXPECT_EQ(code, DBIERR_INVALIDRECSTRUCT);
  EXPECT_EQ(text, "FieldsDescriptor requires a minimum of one field");
  EXPECT_TRUE(d->IsEqual(*NewDictionary()));
}

}  // namespace
}  // namespace nx::test
