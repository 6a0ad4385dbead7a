/*
 * Checks the dictionary descriptors that deal with storage: the files and the record, heap, blob,
 * stream, compression and autoinc descriptors. One group covers file extensions, block sizes and
 * the way file numbers follow changes in the file list. The other compares written blocks with
 * bytes spelled out by hand, for the current and an older target, and reads back old, damaged and
 * incomplete blocks. Many descriptors are created without a parent, which is enough for stream
 * tests but leaves file numbers unchecked.
 */
#include "nxsdDataDictionaryStorage.h"

#include <gtest/gtest.h>

#include "DictionaryTestSupport.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kDataDictionaryStorageEnvironment =
    nxtest::AddUnitEnvironment<TDictionaryEnvironment>(__FILE__);

constexpr int32_t kStorageCurrent = nxDictionaryTargetCurrent;
// The target just below the current layout, at which the blocks switch to their older form.
constexpr int32_t kStorageOlder = nxDictionaryTargetCurrentLayout - 1;

// A dictionary with files "", "blb" and "idx".
std::unique_ptr<TTestDictionary> ThreeFiles() {
  // The files get the numbers 0, 1 and 2 in this order, and the block-size codes 0, 1 and 2, which
  // stand for 4096, 8192 and 16384 bytes. Later tests rely on both.
  auto dict = TTestDictionary::Make();
  dict->Files->AddFile("", 0, nullptr, "Data/DataDict File");
  dict->Files->AddFile("blb", 1);
  dict->Files->AddFile("idx", 2);
  return dict;
}

// ------------------------------------------------------------------ files

TEST(FileDescriptor, BlockSizesByCodeAndBytes) {
  auto file = TnxFileDescriptor::Create(nullptr, "");
  EXPECT_EQ(file->InitialSize(), 4);
  EXPECT_EQ(file->GrowSize(), 1);
  file->SetBlockSize(16384);
  EXPECT_EQ(file->BlockSizeIndex(), 2);
  // Each code doubles the size: code 0 is 4096 bytes, code 2 is 16384 and code 4, the highest, is
  // 65536.
  for (uint8_t code = 0; code <= 4; ++code) {
    file->SetBlockSizeIndex(code);
    EXPECT_EQ(file->GetBlockSizeBytes(), 4096 << code);
  }
  const auto bad = CaughtError([&] { file->SetBlockSize(10000); });
  EXPECT_EQ(bad.first, DBIERR_INVALIDDESC);
  EXPECT_EQ(bad.second, "10000 is not a valid BlockSize");
  EXPECT_EQ(CaughtError([&] { file->SetBlockSizeIndex(5); }).first, DBIERR_INVALIDDESC);
  // The loop ended at code 4, and neither refused call has changed it.
  EXPECT_EQ(file->BlockSizeIndex(), 4);

  const auto noDictionary = CaughtError([&] { file->GetUsableBlockSize(); });
  EXPECT_EQ(noDictionary.first, DBIERR_OBJNOTFOUND);
  auto dict = ThreeFiles();
  // File 2 has blocks of 16384 bytes, of which 32 are not usable. The file on its own, above,
  // cannot answer because the calculation needs a dictionary.
  EXPECT_EQ(dict->Files->File(2).GetUsableBlockSize(), 16384 - 32);
}

TEST(FilesDescriptor, AddFileChecksExtensions) {
  auto dict = TTestDictionary::Make();
  TnxFilesDescriptor& files = *dict->Files;
  // The first file must have an empty extension, and later files must have one. That is why "dat"
  // is refused here and accepted further down, and why a second empty extension is refused.
  auto first = CaughtError([&] { files.AddFile("dat"); });
  EXPECT_EQ(first.first, DBIERR_INVALIDFILEEXTN);
  EXPECT_EQ(first.second, "Invalid file extension: \"dat\"");
  files.AddFile("");
  EXPECT_EQ(CaughtError([&] { files.AddFile(""); }).first, DBIERR_INVALIDFILEEXTN);
  EXPECT_EQ(CaughtError([&] { files.AddFile("d/t"); }).second, "Invalid file extension: \"d/t\"");
  TnxFileDescriptor& dat = files.AddFile("dat", 3, nullptr, "Data");
  // The refused attempts used up no number, so the second accepted file gets 1.
  EXPECT_EQ(dat.FileNumber(), 1);
  EXPECT_EQ(dat.BlockSizeIndex(), 3);
  EXPECT_EQ(dat.Description(), "Data");
  const auto dup = CaughtError([&] { files.AddFile("DAT"); });
  EXPECT_EQ(dup.first, DBIERR_NAMENOTUNIQUE);
  EXPECT_EQ(dup.second, "Duplicated file extension: \"DAT\"");
  EXPECT_EQ(files.IndexOfExtension("Dat"), 1);
  EXPECT_EQ(files.IndexOfExtension("blb"), -1);
  EXPECT_EQ(files.FileCount(), 2);
}

TEST(FilesDescriptor, BlockGoldenBytesAndReadBack) {
  auto dict = ThreeFiles();
  // A value other than the default of 4 makes the initial size recognizable in the block and shows
  // that it is read back.
  dict->Files->File(1).SetInitialSize(300);
  TBytesBuilder b;
  b.Item(kStorageCurrent, 1).Int(1).Int(3);
  // The fields list took ID 2.
  b.Str("TnxFileDescriptor").Str("").Item(kStorageCurrent, 3).Int(1).Str("Data/DataDict File")
      .Int(4096).Int(4).Int(1);
  // The block size is stored in bytes, not as a code: 8192 for code 1. The initial size of 300 and
  // the grow size of 1 follow.
  b.Str("TnxFileDescriptor").Str("blb").Item(kStorageCurrent, 4).Int(1).Str("").Int(8192).Int(300)
      .Int(1);
  b.Str("TnxFileDescriptor").Str("idx").Item(kStorageCurrent, 5).Int(1).Str("").Int(16384).Int(4)
      .Int(1);
  EXPECT_EQ(WriteBlock(*dict->Files, kStorageCurrent), b.Bytes);
  EXPECT_EQ(CaughtError([&] { WriteBlock(*dict->Files, kStorageOlder); }).first, DBIERR_SERVERVERSION);

  auto copy = TTestDictionary::Make();
  // The copy already has a file when the block is read. Three files afterwards, not four, show
  // that reading replaces the list.
  copy->Files->AddFile("");
  ReadBlock(*copy->Files, b.Bytes);
  EXPECT_TRUE(copy->Files->IsEqual(*dict->Files));
  ASSERT_EQ(copy->Files->FileCount(), 3);
  // The file number is not part of the block, so it has to come from the position in the list.
  EXPECT_EQ(copy->Files->File(2).FileNumber(), 2);
  EXPECT_EQ(copy->Files->File(1).InitialSize(), 300);
}

TEST(FilesDescriptor, DamagedBlocksAreRefused) {
  auto files = TnxFilesDescriptor::Create(nullptr);
  // A count that the bytes left cannot hold.
  EXPECT_EQ(CaughtError([&] {
              // No file entries follow the count, so it is refused as it stands. Accepting it
              // would mean starting on a million files that the stream does not contain.
              ReadBlock(*files, TBytesBuilder().Item(kStorageCurrent).Int(1).Int(1000000).Bytes);
            }).first,
            nxeIncompatibleStream);
  EXPECT_EQ(CaughtError([&] {
              ReadBlock(*files, TBytesBuilder().Item(kStorageCurrent).Int(1).Int(-1).Bytes);
            }).first,
            nxeIncompatibleStream);
  EXPECT_EQ(CaughtError([&] {
              // Here the count is a harmless 0 and the version is 2, so the version alone causes
              // the refusal.
              ReadBlock(*files, TBytesBuilder().Item(kStorageCurrent).Int(2).Int(0).Bytes);
            }).first,
            nxeIncompatibleStream);
  const auto unknown = CaughtError([&] {
    // The bytes end right after the extension. The error still names the class, so the class is
    // checked before the rest of the entry is read.
    ReadBlock(*files, TBytesBuilder().Item(kStorageCurrent).Int(1).Int(1).Str("TnxOldFile").Str("").Bytes);
  });
  EXPECT_EQ(unknown.first, nxeUnsupportedDescriptor);
  EXPECT_EQ(unknown.second, "FileDescriptor class is not supported: TnxOldFile");
  const auto badSize = CaughtError([&] {
    ReadBlock(*files, TBytesBuilder().Item(kStorageCurrent).Int(1).Int(1).Str("TnxFileDescriptor")
                          .Str("").Item(kStorageCurrent).Int(1).Str("").Int(5000).Int(4).Int(1).Bytes);
  });
  EXPECT_EQ(badSize.first, DBIERR_INVALIDDESC);
  EXPECT_EQ(badSize.second, "5000 is not a valid BlockSize");
}

TEST(FilesDescriptor, Validation) {
  auto dict = TTestDictionary::Make();
  const auto none = CaughtError([&] { dict->Files->Validate(); });
  EXPECT_EQ(none.first, DBIERR_INVALIDRECSTRUCT);
  EXPECT_EQ(none.second, "FilesDescriptor requires a minimum of one file");

  // Read with extensions that AddFile would refuse.
  TBytesBuilder b;
  // Reading does not check for duplicates, which lets "ix" and "IX" into the list. Validate has to
  // find them, and it compares extensions without regard to case.
  b.Item(kStorageCurrent).Int(1).Int(3);
  for (const char* ext : {"", "ix", "IX"})
    b.Str("TnxFileDescriptor").Str(ext).Item(kStorageCurrent).Int(1).Str("").Int(4096).Int(4).Int(1);
  ReadBlock(*dict->Files, b.Bytes);
  const auto dup = CaughtError([&] { dict->Files->Validate(); });
  EXPECT_EQ(dup.first, DBIERR_NAMENOTUNIQUE);
  EXPECT_EQ(dup.second, "Duplicated file extension: \"IX\"");

  auto file0 = TnxFileDescriptor::Create(nullptr, "dat");
  const auto first = CaughtError([&] { file0->Validate(); });
  EXPECT_EQ(first.first, DBIERR_INVALIDFILEEXTN);
  EXPECT_EQ(first.second, "Invalid file extension.");
  auto later = TnxFileDescriptor::Create(nullptr, "a:b");
  // With number 1 the file no longer has to have an empty extension, so the check reaches the
  // invalid character instead of stopping at the rule for file 0.
  later->SetFileNumber(1);
  const auto bad = CaughtError([&] { later->Validate(); });
  EXPECT_EQ(bad.first, DBIERR_INVALIDFILEEXTN);
  EXPECT_EQ(bad.second, "Invalid file extension. \":\" is not a valid character.");
}

// ------------------------------------------------------ file listeners

TEST(FileListeners, StorageDescriptorsFollowRenumberingAndBlockRemoval) {
  auto dict = ThreeFiles();
  auto record = TnxBaseRecordDescriptor::Create(dict.get(), "Record");
  auto blob = TnxBaseBlobDescriptor::Create(dict.get(), "Blob");
  auto autoInc = TnxBaseAutoIncDescriptor::Create(dict.get(), "AutoInc");
  // Each descriptor uses a different file, so the error message tells which of them objected and
  // the renumbering can be followed for each one.
  record->SetFileNumber(2);
  blob->SetFileNumber(0);
  autoInc->SetFileNumber(1);
  TnxFilesDescriptor& files = *dict->Files;

  const auto refused = CaughtError([&] { files.NotifyFileListeners(nxPhaseBeforeRemove, 1, -1); });
  EXPECT_EQ(refused.first, nxeObjectInUse);
  EXPECT_EQ(refused.second,
            "Cannot remove file 1 because it is still referenced by an autoinc engine");
  // All three files are in use, and the message names file 2. The count that follows shows that no
  // file was removed before the refusal.
  EXPECT_EQ(CaughtError([&] { files.Clear(true); }).second,
            "Cannot remove file 2 because it is still referenced by a record engine");
  EXPECT_EQ(files.FileCount(), 3);

  autoInc->SetFileNumber(0);
  // With the autoinc descriptor moved to file 0, nothing uses file 1 any more and the same
  // announcement passes. These calls only notify the listeners; the file list itself stays as it
  // is.
  files.NotifyFileListeners(nxPhaseBeforeRemove, 1, -1);
  files.NotifyFileListeners(nxPhaseAfterChange, 1, -1);
  // Numbers above the removed one drop by one, so record goes from 2 to 1, while blob at 0 stays.
  // The insertion at 0 announced next raises both again, to 2 and 1.
  EXPECT_EQ(record->FileNumber(), 1);
  EXPECT_EQ(blob->FileNumber(), 0);
  files.NotifyFileListeners(nxPhaseAfterChange, -1, 0);
  EXPECT_EQ(record->FileNumber(), 2);
  EXPECT_EQ(blob->FileNumber(), 1);
}

TEST(FileListeners, FileNumbersAreCheckedAgainstTheFiles) {
  auto dict = ThreeFiles();
  auto record = TnxBaseRecordDescriptor::Create(dict.get(), "Record");
  const auto bad = CaughtError([&] { record->SetFileNumber(3); });
  EXPECT_EQ(bad.first, DBIERR_INVALIDDESCNUM);
  EXPECT_EQ(bad.second, "Invalid file number: 3");
  EXPECT_EQ(CaughtError([&] { record->SetFileNumber(-1); }).second, "Invalid file number: -1");
  // Reading stores the file number unchecked, so 7 stays in place although there are only three
  // files. It is Validate that refuses it.
  ReadBlock(*record, TBytesBuilder().Item(kStorageCurrent).Int(2).Str("nx1xDefault").Int(7).Bytes);
  EXPECT_EQ(record->FileNumber(), 7);
  EXPECT_EQ(CaughtError([&] { record->Validate(); }).second, "Invalid file number: 7");
  // Without files above nothing can be checked.
  auto loose = TnxBaseAutoIncDescriptor::Create(nullptr, "AutoInc");
  loose->SetFileNumber(12);
  loose->Validate();
}

// ------------------------------------------------------ engine-name blocks

TEST(StorageBlocks, EngineNameBlocksGolden) {
  auto stream = TnxBaseStreamDescriptor::Create(nullptr, "Stream");
  EXPECT_EQ(stream->HeaderSection(), "Stream");
  EXPECT_EQ(WriteBlock(*stream, kStorageCurrent),
            TBytesBuilder().Item(kStorageCurrent).Int(1).Str("nx1xDefault").Bytes);
  EXPECT_EQ(WriteBlock(*stream, kStorageOlder),
            TBytesBuilder().Item(kStorageOlder).Int(1).Str("nx1xDefault").Bytes);

  auto record = TnxBaseRecordDescriptor::Create(nullptr, "Record");
  record->SetRecordEngine("Variable");
  record->SetFileNumber(2);
  // Version 2 of the record block puts the file number after the engine name. The older block is
  // version 1 and ends with the name, so the 2 set above is left out without an error. The blob
  // block behaves the same way.
  EXPECT_EQ(WriteBlock(*record, kStorageCurrent),
            TBytesBuilder().Item(kStorageCurrent).Int(2).Str("Variable").Int(2).Bytes);
  EXPECT_EQ(WriteBlock(*record, kStorageOlder), TBytesBuilder().Item(kStorageOlder).Int(1).Str("Variable").Bytes);

  auto blob = TnxBaseBlobDescriptor::Create(nullptr, "Blob");
  blob->SetFileNumber(1);
  EXPECT_EQ(WriteBlock(*blob, kStorageCurrent),
            TBytesBuilder().Item(kStorageCurrent).Int(2).Str("nx1xDefault").Int(1).Bytes);
  EXPECT_EQ(WriteBlock(*blob, kStorageOlder), TBytesBuilder().Item(kStorageOlder).Int(1).Str("nx1xDefault").Bytes);

  auto autoInc = TnxBaseAutoIncDescriptor::Create(nullptr, "AutoInc");
  autoInc->SetFileNumber(1);
  // Unlike record and blob, the autoinc block has its file number already in version 1, so the
  // older target keeps it.
  EXPECT_EQ(WriteBlock(*autoInc, kStorageOlder),
            TBytesBuilder().Item(kStorageOlder).Int(1).Str("nx1xDefault").Int(1).Bytes);

  auto compression = TnxBaseRecordCompressionDescriptor::ClassInfo().NewInstance(nullptr);
  EXPECT_EQ(WriteBlock(*compression, kStorageCurrent),
            TBytesBuilder().Item(kStorageCurrent).Int(1).Str("Smart").Bytes);
}

TEST(StorageBlocks, OlderRecordAndBlobBlocksKeepTheirFileNumber) {
  auto record = TnxBaseRecordDescriptor::Create(nullptr, "Record");
  // A version-1 block has no file number, so the 3 set here must still be there after the read.
  record->SetFileNumber(3);
  ReadBlock(*record, TBytesBuilder().Item(kStorageOlder).Int(1).Str("Static").Bytes);
  EXPECT_EQ(record->RecordEngine(), "Static");
  EXPECT_EQ(record->FileNumber(), 3);
  EXPECT_EQ(CaughtError([&] {
              ReadBlock(*record, TBytesBuilder().Item(kStorageOlder).Int(3).Str("x").Bytes);
            }).first,
            nxeIncompatibleStream);
  // A version-2 block whose file number is missing ends inside a value.
  EXPECT_THROW(ReadBlock(*record, TBytesBuilder().Item(kStorageCurrent).Int(2).Str("x").Bytes),
               EReadError);
}

TEST(StorageBlocks, HeapRecordGoldenCurrentAndOlder) {
  auto record = nxNewItemOf<TnxHeapRecordDescriptor>(nullptr, nullptr);
  record->CreateHeapDescriptor().CreateBlockHeapDescriptor();
  record->CreateRecordCompressionDescriptor();

  TBytesBuilder current;
  // The first 2 is the version of the base record part, which ends with file number 0. The 3 is
  // the heap record's own version and starts its part.
  current.Item(kStorageCurrent).Int(2).Str("nx1xDefault").Int(0).Int(3);
  // A flag tells whether a sub-descriptor is present. Only after true do its class name and its
  // block follow, and the same pattern is nested for the block heap inside the heap.
  current.Bool(true).Str("TnxBaseHeapDescriptor").Item(kStorageCurrent).Int(2).Str("nx1xDefault");
  current.Bool(true).Str("TnxBaseBlockHeapDescriptor").Item(kStorageCurrent).Int(1).Str("nx1xDefault");
  current.Bool(true).Str("TnxBaseRecordCompressionDescriptor").Item(kStorageCurrent).Int(1).Str("Smart");
  EXPECT_EQ(WriteBlock(*record, kStorageCurrent), current.Bytes);

  // The older block carries no compression descriptor.
  TBytesBuilder older;
  older.Item(kStorageOlder).Int(1).Str("nx1xDefault").Int(1);
  older.Bool(true).Str("TnxBaseHeapDescriptor").Item(kStorageOlder).Int(1).Str("nx1xDefault");
  older.Bool(true).Str("TnxBaseBlockHeapDescriptor").Item(kStorageOlder).Int(1).Str("nx1xDefault");
  EXPECT_EQ(WriteBlock(*record, kStorageOlder), older.Bytes);

  auto copy = nxNewItemOf<TnxHeapRecordDescriptor>(nullptr, nullptr);
  ReadBlock(*copy, current.Bytes);
  EXPECT_TRUE(copy->IsEqual(*record));
  // The copy still has a compression descriptor from the read before. Since the older block has
  // none, the read must drop it and not leave the old one behind.
  ReadBlock(*copy, older.Bytes);
  EXPECT_EQ(copy->RecordCompressionDescriptor(), nullptr);
  EXPECT_NE(copy->HeapDescriptor(), nullptr);
}

TEST(StorageBlocks, MissingHeapsByVersion) {
  auto record = nxNewItemOf<TnxHeapRecordDescriptor>(nullptr, nullptr);
  // The base part ends here. Each tail starts with the heap record's own version, so the versions
  // can be varied without touching the base part.
  const TBytes recordPart = TBytesBuilder().Item(kStorageCurrent).Int(2).Str("nx1xDefault").Int(0).Bytes;
  auto withTail = [&](const TBytesBuilder& tail) { return Concat(recordPart, tail.Bytes); };
  // Version 1 without a heap gets a default one, with its own block heap.
  ReadBlock(*record, withTail(TBytesBuilder().Int(1).Bool(false)));
  ASSERT_NE(record->HeapDescriptor(), nullptr);
  // The heap made during this read has no block heap, whereas the one that Validate makes further
  // down has one.
  EXPECT_EQ(record->HeapDescriptor()->BlockHeapDescriptor(), nullptr);
  // Version 2 without a heap leaves it absent until validation.
  ReadBlock(*record, withTail(TBytesBuilder().Int(2).Bool(false)));
  // The heap from the previous read is gone, so a version-2 block that says false clears an
  // existing heap.
  EXPECT_EQ(record->HeapDescriptor(), nullptr);
  record->Validate();
  ASSERT_NE(record->HeapDescriptor(), nullptr);
  EXPECT_NE(record->HeapDescriptor()->BlockHeapDescriptor(), nullptr);

  auto heap = nxNewItemOf<TnxBaseHeapDescriptor>(nullptr, nullptr);
  // For the heap descriptor, too, the version decides what a false flag means: version 1 gets a
  // default block heap, version 2 leaves it absent.
  ReadBlock(*heap, TBytesBuilder().Item(kStorageOlder).Int(1).Str("Cached").Bool(false).Bytes);
  EXPECT_NE(heap->BlockHeapDescriptor(), nullptr);
  ReadBlock(*heap, TBytesBuilder().Item(kStorageCurrent).Int(2).Str("Cached").Bool(false).Bytes);
  EXPECT_EQ(heap->BlockHeapDescriptor(), nullptr);

  auto blob = nxNewItemOf<TnxHeapBlobDescriptor>(nullptr, nullptr);
  // The base part has version 1 in both reads, so it contains no file number. The 1 or 2 added
  // behind it is the version of the heap blob itself, and that one decides whether a heap is
  // created.
  const TBytes blobPart = TBytesBuilder().Item(kStorageOlder).Int(1).Str("nx1xDefault").Bytes;
  ReadBlock(*blob, Concat(blobPart, TBytesBuilder().Int(1).Bool(false).Bytes));
  EXPECT_NE(blob->HeapDescriptor(), nullptr);
  ReadBlock(*blob, Concat(blobPart, TBytesBuilder().Int(2).Bool(false).Bytes));
  EXPECT_EQ(blob->HeapDescriptor(), nullptr);
  blob->Validate();
  EXPECT_NE(blob->HeapDescriptor(), nullptr);
}

TEST(StorageBlocks, UnknownSubDescriptorClassesNameTheirFamily) {
  auto heapRecord = nxNewItemOf<TnxHeapRecordDescriptor>(nullptr, nullptr);
  auto heap = nxNewItemOf<TnxBaseHeapDescriptor>(nullptr, nullptr);
  // The final 3 is the heap record's own version, in which a flag for the compression descriptor
  // follows the heap. With a lower version the second test block would not get as far as its class
  // name.
  const TBytes recordPart =
      TBytesBuilder().Item(kStorageCurrent).Int(2).Str("nx1xDefault").Int(0).Int(3).Bytes;
  const TBytes badHeap = Concat(recordPart, TBytesBuilder().Bool(true).Str("THeapX").Bytes);
  const TBytes badCompression =
      Concat(recordPart, TBytesBuilder().Bool(false).Bool(true).Str("TZip").Bytes);
  const auto e1 = CaughtError([&] { ReadBlock(*heapRecord, badHeap); });
  EXPECT_EQ(e1.second, "HeapDescriptor class is not supported: THeapX");
  const auto e2 = CaughtError([&] { ReadBlock(*heapRecord, badCompression); });
  EXPECT_EQ(e2.second, "RecordCompressionDescriptor class is not supported: TZip");
  const auto e3 = CaughtError([&] {
    ReadBlock(*heap, TBytesBuilder().Item(kStorageCurrent).Int(2).Str("x").Bool(true).Str("TBH").Bytes);
  });
  EXPECT_EQ(e3.first, nxeUnsupportedDescriptor);
  EXPECT_EQ(e3.second, "BlockHeapDescriptor class is not supported: TBH");
  // Names of registered classes are found in any letter case.
  ReadBlock(*heap, TBytesBuilder().Item(kStorageCurrent).Int(2).Str("x").Bool(true)
                       .Str("tnxbaseblockheapdescriptor").Item(kStorageCurrent).Int(1).Str("y").Bytes);
  ASSERT_NE(heap->BlockHeapDescriptor(), nullptr);
  EXPECT_EQ(heap->BlockHeapDescriptor()->BlockHeapEngine(), "y");
}

TEST(StorageBlocks, AdvancedAutoIncVersions) {
  auto autoInc = nxNewItemOf<TnxAdvAutoIncDescriptor>(nullptr, nullptr);
  EXPECT_EQ(autoInc->InitialValue(), 1);
  EXPECT_EQ(autoInc->Step(), 1);
  autoInc->SetInitialValue(1000);
  autoInc->SetStep(-2);
  // After file number 0 comes the descriptor's own version, 2, and then the initial value and the
  // step as they were set.
  const TBytes current = TBytesBuilder()
                             .Item(kStorageCurrent).Int(1).Str("nx1xDefault").Int(0)
                             .Int(2).Int(1000).Int(-2).Bytes;
  EXPECT_EQ(WriteBlock(*autoInc, kStorageCurrent), current);

  const TBytes autoIncPart = TBytesBuilder().Item(kStorageCurrent).Int(1).Str("nx1xDefault").Int(0).Bytes;
  auto read = [&](const TBytesBuilder& tail) { ReadBlock(*autoInc, Concat(autoIncPart, tail.Bytes)); };
  // In version 1 the stored value comes before the first one to use, so the step is added on
  // reading: 100 + 5 gives 105. Version 2 stores the initial value directly.
  read(TBytesBuilder().Int(1).Int(100).Int(5));
  EXPECT_EQ(autoInc->InitialValue(), 105);
  EXPECT_EQ(autoInc->Step(), 5);
  // Adding 5 to 2147483647 does not fit into 32 bits. The block is refused rather than letting the
  // sum wrap around.
  EXPECT_EQ(CaughtError([&] { read(TBytesBuilder().Int(1).Int(2147483647).Int(5)); }).first,
            nxeIncompatibleStream);
  EXPECT_EQ(CaughtError([&] { read(TBytesBuilder().Int(3).Int(1).Int(1)); }).first,
            nxeIncompatibleStream);
}

TEST(StorageDescriptors, EqualityIgnoresTheCaseOfEngineNames) {
  auto a = nxNewItemOf<TnxHeapRecordDescriptor>(nullptr, nullptr);
  auto b = nxNewItemOf<TnxHeapRecordDescriptor>(nullptr, nullptr);
  a->SetRecordEngine("Variable");
  b->SetRecordEngine("VARIABLE");
  EXPECT_TRUE(a->IsEqual(*b));
  a->CreateHeapDescriptor();
  // Only one side has a heap now, which is enough to make them differ. Once both have one, the
  // heap engine name still does.
  EXPECT_FALSE(a->IsEqual(*b));
  b->CreateHeapDescriptor().SetHeapEngine("Other");
  EXPECT_FALSE(a->IsEqual(*b));
  // Assign has to carry over the heap as well, since the two heaps had different engine names just
  // before.
  b->Assign(*a);
  EXPECT_TRUE(a->IsEqual(*b));
  auto plain = TnxBaseRecordDescriptor::Create(nullptr, "Record");
  EXPECT_FALSE(plain->IsEqual(*a));
}

}  // namespace
}  // namespace nx::test
