/*
 * Builds, streams, validates and compares the descriptors of a table's files and of the engines
 * that store data in them. TnxFilesDescriptor owns the files, and a file's number is its place in
 * that list; the record, BLOB and auto-increment descriptors hold such a number and adjust it when
 * the list notifies them. Streams are nested blocks: a derived class puts its base's part first
 * and its own fields after it, and reading takes them in the same order. Reading leaves extensions
 * and file numbers largely unchecked, so Validate has to follow it; Validate also creates heap
 * descriptors that are missing.
 */
#include "nxsdDataDictionaryStorage.h"

#include <limits>

#include "nxllBdeStrings.h"
#include "nxllUtils.h"

namespace nx {

namespace {

// The one comparison for both file extensions and engine names, without regard to case, so "idx"
// and "IDX" count as the same name.
bool StorageSameName(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

std::string Quoted(std::string_view s) {
  std::string result = "\"";
  result += s;
  result += '"';
  return result;
}

// Frees the present sub-descriptor and makes one of Cls (T without Cls)
// with Owner as its owner.
template <class T>
T& ReplaceSubDescriptor(TnxDictionaryItem& owner, std::unique_ptr<T>& slot,
                        const TnxItemClass* cls) {
  // Comes first so that a refused call leaves the present sub-descriptor in place.
  owner.CheckWritable();
  // The old object is gone before the new one exists. References and pointers to it end here, and
  // if the creation below raises, the slot stays empty.
  slot.reset();
  slot = nxNewItemOf<T>(cls, &owner);
  return *slot;
}

// Two absent sub-descriptors are equal, and one absent against one present is not; an absent one
// is therefore different from a default one, even though Validate may later create that default.
template <class T>
bool StorageSameSubDescriptor(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  return a->IsEqual(*b);
}

TnxDescriptorRegistry& StorageRegistry(TnxDescriptorFamily family) { return nxDescriptorRegistry(family); }

}  // namespace

// ------------------------------------------------------------------ files

NX_DEFINE_ITEM_CLASS(TnxFileDescriptor, TnxDictionaryItem, "TnxFileDescriptor",
                     &StorageRegistry(TnxDescriptorFamily::dfFile))

TnxFileDescriptor::TnxFileDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}

// Works in two steps because the class's constructor takes only the owner. InitFile is virtual, so
// it has to run on the finished object for an override in cls to be reached.
std::unique_ptr<TnxFileDescriptor> TnxFileDescriptor::Create(TnxDictionaryItem* owner,
                                                             std::string_view extension,
                                                             const TnxItemClass* cls) {
  auto file = nxNewItemOf<TnxFileDescriptor>(cls, owner);
  file->InitFile(extension);
  return file;
}

// Takes the extension unchecked. AddFile checks it beforehand, while an extension from a stream is
// checked only by Validate.
void TnxFileDescriptor::InitFile(std::string_view extension) { FExtension = extension; }

void TnxFileDescriptor::SetDescription(std::string_view description) {
  CheckWritable();
  FDescription = description;
}

void TnxFileDescriptor::SetInitialSize(int32_t blocks) {
  CheckWritable();
  FInitialSize = blocks;
}

void TnxFileDescriptor::SetGrowSize(int32_t blocks) {
  CheckWritable();
  FGrowSize = blocks;
}

void TnxFileDescriptor::SetBlockSizeIndex(uint8_t code) {
  CheckWritable();
  // A code beyond the table would give a block size no file layer knows.
  if (code > nxMaxBlockSizeCode) RaiseFmt(DBIERR_INVALIDDESC, "Invalid block size code: %d", code);
  if (code != FBlockSizeIndex) FBlockSizeIndex = code;
}

// Searches the codes for the one that gives this size: 16384 matches code 2, since 4096 << 2 is
// 16384, while 5000 matches none and raises. The writable check happens inside SetBlockSizeIndex,
// so an unknown size is reported before a read-only state is.
void TnxFileDescriptor::SetBlockSize(int32_t bytes) {
  for (uint8_t code = 0; code <= nxMaxBlockSizeCode; ++code)
    if (nxBlockSizeBytes(code) == bytes) {
      SetBlockSizeIndex(code);
      return;
    }
  RaiseFmt(DBIERR_INVALIDDESC, "%d is not a valid BlockSize", bytes);
}

// Passes the code, not the byte count, up to the dictionary, so the file must have one above it in
// the owner chain.
int32_t TnxFileDescriptor::GetUsableBlockSize() const {
  InxDictionaryRoot* root = GetOwningDictionary();
  if (!root) RaiseFmt(DBIERR_OBJNOTFOUND, "No Parent of type %s could be found", "TnxDataDictionary");
  return root->GetUsableBlockSize(FBlockSizeIndex);
}

// Extension and file number are not part of this block: TnxFilesDescriptor writes the extension
// ahead of it, and the number follows from the file's place in the list.
void TnxFileDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  nxWriteRawString(writer, FDescription);
  // Stored as bytes rather than as the code; the reader turns it back with SetBlockSize.
  writer.WriteInteger(GetBlockSizeBytes());
  writer.WriteInteger(FInitialSize);
  writer.WriteInteger(FGrowSize);
}

void TnxFileDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  FDescription = reader.ReadString();
  // Goes through the setter, so a size without a code raises here instead of being stored. The two
  // sizes after it are taken as they come.
  SetBlockSize(reader.ReadInteger());
  FInitialSize = reader.ReadInteger();
  FGrowSize = reader.ReadInteger();
}

// Which rule applies depends on the file number, so the number must be current;
// TnxFilesDescriptor::Validate sets it just before calling this. File 0 must have no extension,
// and the others need one that passes as an identifier.
void TnxFileDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  if (FFileNumber == 0) {
    if (!FExtension.empty())
      RaiseMsg(DBIERR_INVALIDFILEEXTN, nxErrorCodeToText(DBIERR_INVALIDFILEEXTN));
  } else if (nxCheckIdentifier(FExtension, DBIERR_INVALIDFILEEXTN, false, true) != 0) {
    RaiseCode(DBIERR_INVALIDFILEEXTN);
  }
}

// The cast is reached only when the base comparison has accepted the other item. Extensions are
// compared exactly here, unlike in the search for duplicates, and the file number is left out.
bool TnxFileDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxFileDescriptor&>(other);
  return FExtension == o.FExtension && FDescription == o.FDescription &&
         FBlockSizeIndex == o.FBlockSizeIndex && FInitialSize == o.FInitialSize &&
         FGrowSize == o.FGrowSize;
}

NX_DEFINE_ITEM_CLASS(TnxFilesDescriptor, TnxDictionaryItem, "TnxFilesDescriptor",
                     &StorageRegistry(TnxDescriptorFamily::dfFiles))

TnxFilesDescriptor::TnxFilesDescriptor(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}

// Members are destroyed in reverse order of declaration, so without this call the listener list
// would be gone before the files are.
TnxFilesDescriptor::~TnxFilesDescriptor() { FreeFiles(); }

std::unique_ptr<TnxFilesDescriptor> TnxFilesDescriptor::Create(TnxDictionaryItem* owner,
                                                               const TnxItemClass* cls) {
  return nxNewItemOf<TnxFilesDescriptor>(cls, owner);
}

void TnxFilesDescriptor::FreeFiles() noexcept {
  // From the last, so that the remaining files keep their places meanwhile.
  while (!FFiles.empty()) FFiles.pop_back();
}

TnxFileDescriptor& TnxFilesDescriptor::File(int32_t index) const {
  if (index < 0 || index >= FileCount())
    RaiseFmt(DBIERR_INVALIDDESCNUM, "Index out of bounds: %d", index);
  return *FFiles[static_cast<size_t>(index)];
}

// Refusals for the extension come before anything is created, and the new file joins the list only
// at the very end. A block size code that is refused therefore leaves the list unchanged too, as
// the unfinished file is still held by the local pointer.
TnxFileDescriptor& TnxFilesDescriptor::AddFile(std::string_view extension, uint8_t blockSizeCode,
                                               const TnxItemClass* cls,
                                               std::string_view description) {
  CheckWritable();
  // An empty list means this is file 0, which must come without an extension.
  const bool invalid =
      FFiles.empty() ? !extension.empty()
                     : nxCheckIdentifier(extension, DBIERR_INVALIDFILEEXTN, false, true) != 0;
  if (invalid) RaiseMsg(DBIERR_INVALIDFILEEXTN, "Invalid file extension: " + Quoted(extension));
  if (IndexOfExtension(extension) >= 0)
    RaiseMsg(DBIERR_NAMENOTUNIQUE, "Duplicated file extension: " + Quoted(extension));
  auto file = TnxFileDescriptor::Create(this, extension, cls);
  file->SetDescription(description);
  file->SetBlockSizeIndex(blockSizeCode);
  // Set before the file is appended, when the count still equals its future index: with two files
  // present, the third gets number 2.
  file->SetFileNumber(FileCount());
  FFiles.push_back(std::move(file));
  return *FFiles.back();
}

// Returns the lowest matching index, which Validate relies on to find duplicates.
int32_t TnxFilesDescriptor::IndexOfExtension(std::string_view extension) const {
  for (size_t i = 0; i < FFiles.size(); ++i)
    if (StorageSameName(FFiles[i]->Extension(), extension)) return static_cast<int32_t>(i);
  return -1;
}

void TnxFilesDescriptor::NotifyFileListeners(int32_t phase, int32_t oldNumber, int32_t newNumber) {
  FListeners.Notify(phase, oldNumber, newNumber);
}

// Announces the removals first, while the files still exist, so that a listener can refuse by
// raising and the list stays whole. Only after the files are freed does the second round let
// listeners adjust their numbers. With three files each round reports 2, 1, 0, with -1 as the new
// number. Without notify, nobody is asked or told.
void TnxFilesDescriptor::Clear(bool notify) {
  CheckWritable();
  // Kept in a local because the second round runs when FileCount() is already 0.
  const int32_t count = FileCount();
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) NotifyFileListeners(nxPhaseBeforeRemove, i, -1);
  FreeFiles();
  if (notify)
    for (int32_t i = count - 1; i >= 0; --i) NotifyFileListeners(nxPhaseAfterChange, i, -1);
}

void TnxFilesDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  RefuseOlderTarget(targetVersion);
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(1);
  writer.WriteInteger(FileCount());
  for (const auto& file : FFiles) {
    // Class name and extension stand before the file's own block because the reader needs both to
    // create the object that then reads the block.
    nxWriteRawString(writer, file->ClassName());
    nxWriteRawString(writer, file->Extension());
    file->WriteToWriter(writer, targetVersion);
  }
}

// Replaces the list without notifying listeners. Extensions are neither checked as identifiers nor
// for duplicates here; that is left to Validate.
void TnxFilesDescriptor::ReadFromReader(TnxReader& reader) {
  TnxDictionaryItem::ReadFromReader(reader);
  ReadBlockVersion(reader, 1, 1);
  // The block holds the whole list, not files to add to the present ones.
  Clear(false);
  const int32_t count = ReadCount(reader);
  const TnxDescriptorRegistry& registry = StorageRegistry(TnxDescriptorFamily::dfFile);
  for (int32_t i = 0; i < count; ++i) {
    const TnxItemClass& cls = ReadClass(reader, registry);
    std::string extension = reader.ReadString();
    // File 0 must have no extension, so whatever the stream holds for it is dropped; Validate
    // would raise otherwise.
    if (i == 0) extension.clear();
    // The file is in the list and numbered before it reads its block. If that read raises, the
    // files read so far and this one stay in the list.
    FFiles.push_back(TnxFileDescriptor::Create(this, extension, &cls));
    FFiles.back()->SetFileNumber(i);
    FFiles.back()->ReadFromReader(reader);
  }
}

void TnxFilesDescriptor::Validate() {
  TnxDictionaryItem::Validate();
  if (FFiles.empty())
    RaiseMsg(DBIERR_INVALIDRECSTRUCT, "FilesDescriptor requires a minimum of one file");
  for (int32_t i = 0; i < FileCount(); ++i) {
    TnxFileDescriptor& file = *FFiles[static_cast<size_t>(i)];
    // The search gives the first match, so an index below i means an earlier file has the same
    // extension. With "", "idx" and "IDX", the check at i = 2 finds index 1 and raises.
    if (IndexOfExtension(file.Extension()) < i)
      RaiseMsg(DBIERR_NAMENOTUNIQUE, "Duplicated file extension: " + Quoted(file.Extension()));
    // Must precede the file's own Validate, which picks its extension rule by this number.
    file.SetFileNumber(i);
    file.Validate();
  }
}

// Order matters: the same files in different places make the lists unequal.
bool TnxFilesDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxFilesDescriptor&>(other);
  if (FileCount() != o.FileCount()) return false;
  for (size_t i = 0; i < FFiles.size(); ++i)
    if (!FFiles[i]->IsEqual(*o.FFiles[i])) return false;
  return true;
}

// -------------------------------------------------- engine-name descriptors

void TnxEngineNamedDescriptor::SetEngineName(std::string_view name) {
  CheckWritable();
  FEngine = name;
}

// The version is a parameter so that derived descriptors can add fields behind the engine name
// under a version of their own, while the start of the block stays the same.
void TnxEngineNamedDescriptor::WriteEngineBlock(TnxWriter& writer, int32_t targetVersion,
                                                int32_t version) const {
  TnxDictionaryItem::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(version);
  nxWriteRawString(writer, FEngine);
}

// Returns the version found so that the caller knows which fields follow the name. The name is
// stored directly, without the writable check of SetEngineName.
int32_t TnxEngineNamedDescriptor::ReadEngineBlock(TnxReader& reader, int32_t minVersion,
                                                  int32_t maxVersion) {
  TnxDictionaryItem::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, minVersion, maxVersion);
  FEngine = reader.ReadString();
  return version;
}

void TnxEngineNamedDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  WriteEngineBlock(writer, targetVersion, 1);
}

void TnxEngineNamedDescriptor::ReadFromReader(TnxReader& reader) { ReadEngineBlock(reader, 1, 1); }

bool TnxEngineNamedDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxDictionaryItem::IsEqual(other) &&
         StorageSameName(FEngine, static_cast<const TnxEngineNamedDescriptor&>(other).FEngine);
}

// The parent given to these definitions is TnxDictionaryItem although the C++ base is
// TnxEngineNamedDescriptor, because that class declares no item class of its own.
NX_DEFINE_ITEM_CLASS(TnxBaseStreamDescriptor, TnxDictionaryItem, "TnxBaseStreamDescriptor",
                     &StorageRegistry(TnxDescriptorFamily::dfStream))
NX_DEFINE_ITEM_CLASS(TnxBaseBlockHeapDescriptor, TnxDictionaryItem, "TnxBaseBlockHeapDescriptor",
                     &StorageRegistry(TnxDescriptorFamily::dfBlockHeap))
NX_DEFINE_ITEM_CLASS(TnxBaseRecordCompressionDescriptor, TnxDictionaryItem,
                     "TnxBaseRecordCompressionDescriptor",
                     &StorageRegistry(TnxDescriptorFamily::dfRecordCompression))
NX_DEFINE_ITEM_CLASS(TnxBaseHeapDescriptor, TnxDictionaryItem, "TnxBaseHeapDescriptor",
                     &StorageRegistry(TnxDescriptorFamily::dfHeap))

TnxBaseHeapDescriptor::~TnxBaseHeapDescriptor() { FBlockHeap.reset(); }

// Ends the life of the descriptor returned by an earlier call, so callers must not keep that
// reference.
TnxBaseBlockHeapDescriptor& TnxBaseHeapDescriptor::CreateBlockHeapDescriptor(
    const TnxItemClass* cls) {
  return ReplaceSubDescriptor(*this, FBlockHeap, cls);
}

void TnxBaseHeapDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  // Both versions hold the same fields. They differ in what a missing block heap means to the
  // reader: version 1 makes it create a default one, version 2 keeps it missing.
  WriteEngineBlock(writer, targetVersion,
                   targetVersion < nxDictionaryTargetCurrentLayout ? 1 : 2);
  WriteOptionalSubDescriptor(writer, FBlockHeap.get(), targetVersion);
}

void TnxBaseHeapDescriptor::ReadFromReader(TnxReader& reader) {
  const int32_t version = ReadEngineBlock(reader, 1, 2);
  // The stream decides alone, so a block heap from before must not survive when the stream has
  // none.
  FBlockHeap.reset();
  if (const TnxItemClass* cls =
          ReadOptionalClass(reader, StorageRegistry(TnxDescriptorFamily::dfBlockHeap)))
    CreateBlockHeapDescriptor(cls).ReadFromReader(reader);
  else if (version == 1)
    CreateBlockHeapDescriptor();
}

// Can change the descriptor: a missing block heap is created, so an item may compare unequal to
// its own state before validation.
void TnxBaseHeapDescriptor::Validate() {
  TnxEngineNamedDescriptor::Validate();
  if (!FBlockHeap) CreateBlockHeapDescriptor();
  FBlockHeap->Validate();
}

bool TnxBaseHeapDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxEngineNamedDescriptor::IsEqual(other) &&
         StorageSameSubDescriptor(FBlockHeap, static_cast<const TnxBaseHeapDescriptor&>(other).FBlockHeap);
}

// ------------------------------------------------------- file-bound ones

void TnxFileBoundDescriptor::CheckFileNumber(TnxDictionaryItem& item, int32_t number) {
  // When no files descriptor can be reached the number is accepted as it is, and Validate repeats
  // the check later. With three files reachable, 0 to 2 pass; with an empty list no number does.
  TnxFilesDescriptor* files = nullptr;
  if (item.FindRelated(files) && files && (number < 0 || number >= files->FileCount()))
    item.RaiseFmt(DBIERR_INVALIDDESCNUM, "Invalid file number: %d", number);
}

// Handles both notification rounds. The refusal is tested first and raises with the item's current
// number, which aborts the change; the number itself moves only in the round after the change.
void TnxFileBoundDescriptor::ApplyFileNumberChange(const TnxDictionaryItem& item,
                                                   std::string_view refusal, int32_t phase,
                                                   int32_t oldNumber, int32_t newNumber) {
  if (nxNumberRemovalRefused(FFileNumber, phase, oldNumber, newNumber))
    item.RaiseFmt(nxeObjectInUse, refusal, FFileNumber);
  if (phase == nxPhaseAfterChange)
    FFileNumber = nxNumberAfterChange(FFileNumber, oldNumber, newNumber);
}

// The text is kept as a string_view, not copied, so it must outlive the item; the derived classes
// here pass string literals. Registration happens in the constructor, so the item takes part in
// file changes before any number is set.
TnxFileStoredDescriptor::TnxFileStoredDescriptor(TnxDictionaryItem* owner,
                                                 std::string_view refusal)
    : TnxEngineNamedDescriptor(owner, nxDefaultEngineName), FRefusal(refusal) {
  RegisterFileListener();
}

void TnxFileStoredDescriptor::SetFileNumber(int32_t number) {
  CheckWritable();
  // Checked before the assignment, so a refused number leaves the old one in force.
  CheckFileNumber(*this, number);
  FFileNumber = number;
}

void TnxFileStoredDescriptor::FileNumberChanged(int32_t phase, int32_t oldNumber,
                                                int32_t newNumber) {
  ApplyFileNumberChange(*this, FRefusal, phase, oldNumber, newNumber);
}

// The file number goes only to targets of the current layout; for older ones it is silently left
// out and the block carries version 1.
void TnxFileStoredDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  const bool current = targetVersion >= nxDictionaryTargetCurrentLayout;
  WriteEngineBlock(writer, targetVersion, current ? 2 : 1);
  if (current) writer.WriteInteger(FFileNumber);
}

// A version 1 block has no file number, so the present one stays, which is 0 for a new item. A
// number that is read is not checked against the files until Validate.
void TnxFileStoredDescriptor::ReadFromReader(TnxReader& reader) {
  if (ReadEngineBlock(reader, 1, 2) >= 2) FFileNumber = reader.ReadInteger();
}

// Repeats the range check for numbers that came from a stream or were set while no files
// descriptor was reachable.
void TnxFileStoredDescriptor::Validate() {
  TnxEngineNamedDescriptor::Validate();
  CheckFileNumber(*this, FFileNumber);
}

bool TnxFileStoredDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxEngineNamedDescriptor::IsEqual(other) &&
         FFileNumber == static_cast<const TnxFileStoredDescriptor&>(other).FFileNumber;
}

NX_DEFINE_ITEM_CLASS(TnxBaseRecordDescriptor, TnxDictionaryItem, "TnxBaseRecordDescriptor",
                     &StorageRegistry(TnxDescriptorFamily::dfRecord))

TnxBaseRecordDescriptor::TnxBaseRecordDescriptor(TnxDictionaryItem* owner)
    : TnxFileStoredDescriptor(
          owner, "Cannot remove file %d because it is still referenced by a record engine") {}

NX_DEFINE_ITEM_CLASS(TnxHeapRecordDescriptor, TnxBaseRecordDescriptor, "TnxHeapRecordDescriptor",
                     nullptr)

TnxHeapRecordDescriptor::TnxHeapRecordDescriptor(TnxDictionaryItem* owner)
    : TnxBaseRecordDescriptor(owner) {}

TnxHeapRecordDescriptor::~TnxHeapRecordDescriptor() {
  FCompression.reset();
  FHeap.reset();
}

TnxBaseHeapDescriptor& TnxHeapRecordDescriptor::CreateHeapDescriptor(const TnxItemClass* cls) {
  return ReplaceSubDescriptor(*this, FHeap, cls);
}

TnxBaseRecordCompressionDescriptor& TnxHeapRecordDescriptor::CreateRecordCompressionDescriptor(
    const TnxItemClass* cls) {
  return ReplaceSubDescriptor(*this, FCompression, cls);
}

// Compression is optional, so the slot may stay empty and Validate does not fill it, unlike the
// heap's.
void TnxHeapRecordDescriptor::RemoveRecordCompressionDescriptor() {
  CheckWritable();
  FCompression.reset();
}

// This block has its own version number behind the one in the base's block. Older targets get
// version 1 without the compression part, so that setting is lost for them.
void TnxHeapRecordDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseRecordDescriptor::WriteToWriter(writer, targetVersion);
  const bool current = targetVersion >= nxDictionaryTargetCurrentLayout;
  writer.WriteInteger(current ? 3 : 1);
  WriteOptionalSubDescriptor(writer, FHeap.get(), targetVersion);
  if (current) WriteOptionalSubDescriptor(writer, FCompression.get(), targetVersion);
}

void TnxHeapRecordDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseRecordDescriptor::ReadFromReader(reader);
  // Version 1 holds a heap, with a default created if it is missing; version 2 may leave the heap
  // out; version 3 adds the optional compression descriptor. The writer here produces only 1 and
  // 3, but 2 is still read.
  const int32_t version = ReadBlockVersion(reader, 1, 3);
  // Both slots are emptied first, so that a part missing from the stream does not leave an old
  // descriptor behind.
  FCompression.reset();
  FHeap.reset();
  if (const TnxItemClass* cls = ReadOptionalClass(reader, StorageRegistry(TnxDescriptorFamily::dfHeap)))
    CreateHeapDescriptor(cls).ReadFromReader(reader);
  else if (version == 1)
    CreateHeapDescriptor();
  if (version >= 3)
    if (const TnxItemClass* cls =
            ReadOptionalClass(reader, StorageRegistry(TnxDescriptorFamily::dfRecordCompression)))
      CreateRecordCompressionDescriptor(cls).ReadFromReader(reader);
}

// Fills in a default heap when there is none, as this kind of record storage needs one, but
// validates compression only if it is present.
void TnxHeapRecordDescriptor::Validate() {
  TnxBaseRecordDescriptor::Validate();
  if (!FHeap) CreateHeapDescriptor();
  FHeap->Validate();
  if (FCompression) FCompression->Validate();
}

bool TnxHeapRecordDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxBaseRecordDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxHeapRecordDescriptor&>(other);
  return StorageSameSubDescriptor(FHeap, o.FHeap) && StorageSameSubDescriptor(FCompression, o.FCompression);
}

NX_DEFINE_ITEM_CLASS(TnxBaseBlobDescriptor, TnxDictionaryItem, "TnxBaseBlobDescriptor",
                     &StorageRegistry(TnxDescriptorFamily::dfBlob))

TnxBaseBlobDescriptor::TnxBaseBlobDescriptor(TnxDictionaryItem* owner)
    : TnxFileStoredDescriptor(
          owner, "Cannot remove file %d because it is still referenced by a blob engine") {}

NX_DEFINE_ITEM_CLASS(TnxHeapBlobDescriptor, TnxBaseBlobDescriptor, "TnxHeapBlobDescriptor",
                     nullptr)

TnxHeapBlobDescriptor::TnxHeapBlobDescriptor(TnxDictionaryItem* owner)
    : TnxBaseBlobDescriptor(owner) {}

TnxHeapBlobDescriptor::~TnxHeapBlobDescriptor() { FHeap.reset(); }

TnxBaseHeapDescriptor& TnxHeapBlobDescriptor::CreateHeapDescriptor(const TnxItemClass* cls) {
  return ReplaceSubDescriptor(*this, FHeap, cls);
}

void TnxHeapBlobDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseBlobDescriptor::WriteToWriter(writer, targetVersion);
  // As with the block heap, the version changes no field, only how a missing heap is read: 1 leads
  // to a default heap, 2 to none.
  writer.WriteInteger(targetVersion < nxDictionaryTargetCurrentLayout ? 1 : 2);
  WriteOptionalSubDescriptor(writer, FHeap.get(), targetVersion);
}

void TnxHeapBlobDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseBlobDescriptor::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, 1, 2);
  // Clears the former heap, which would otherwise remain when a version 2 block comes without one.
  FHeap.reset();
  if (const TnxItemClass* cls = ReadOptionalClass(reader, StorageRegistry(TnxDescriptorFamily::dfHeap)))
    CreateHeapDescriptor(cls).ReadFromReader(reader);
  else if (version == 1)
    CreateHeapDescriptor();
}

// Makes sure a heap exists before validating it, so HeapDescriptor() is not null once this has
// returned.
void TnxHeapBlobDescriptor::Validate() {
  TnxBaseBlobDescriptor::Validate();
  if (!FHeap) CreateHeapDescriptor();
  FHeap->Validate();
}

bool TnxHeapBlobDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  return TnxBaseBlobDescriptor::IsEqual(other) &&
         StorageSameSubDescriptor(FHeap, static_cast<const TnxHeapBlobDescriptor&>(other).FHeap);
}

NX_DEFINE_ITEM_CLASS(TnxBaseAutoIncDescriptor, TnxDictionaryItem, "TnxBaseAutoIncDescriptor",
                     &StorageRegistry(TnxDescriptorFamily::dfAutoInc))

TnxBaseAutoIncDescriptor::TnxBaseAutoIncDescriptor(TnxDictionaryItem* owner)
    : TnxFileStoredDescriptor(
          owner, "Cannot remove file %d because it is still referenced by an autoinc engine") {}

// Goes straight to WriteEngineBlock instead of the direct base's method, because here version 1
// already includes the file number and older targets must get it too.
void TnxBaseAutoIncDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  WriteEngineBlock(writer, targetVersion, 1);
  writer.WriteInteger(FFileNumber);
}

// The inherited reader would take version 1 to mean that no file number follows and leave that
// integer unread, shifting everything after it.
void TnxBaseAutoIncDescriptor::ReadFromReader(TnxReader& reader) {
  ReadEngineBlock(reader, 1, 1);
  FFileNumber = reader.ReadInteger();
}

NX_DEFINE_ITEM_CLASS(TnxAdvAutoIncDescriptor, TnxBaseAutoIncDescriptor, "TnxAdvAutoIncDescriptor",
                     nullptr)

TnxAdvAutoIncDescriptor::TnxAdvAutoIncDescriptor(TnxDictionaryItem* owner)
    : TnxBaseAutoIncDescriptor(owner) {}

void TnxAdvAutoIncDescriptor::SetInitialValue(int32_t value) {
  CheckWritable();
  FInitialValue = value;
}

void TnxAdvAutoIncDescriptor::SetStep(int32_t value) {
  CheckWritable();
  FStep = value;
}

// Writes version 2 for every target, so the initial value is stored as it is, without the
// conversion the reader applies to version 1.
void TnxAdvAutoIncDescriptor::WriteToWriter(TnxWriter& writer, int32_t targetVersion) const {
  TnxBaseAutoIncDescriptor::WriteToWriter(writer, targetVersion);
  writer.WriteInteger(2);
  writer.WriteInteger(FInitialValue);
  writer.WriteInteger(FStep);
}

void TnxAdvAutoIncDescriptor::ReadFromReader(TnxReader& reader) {
  TnxBaseAutoIncDescriptor::ReadFromReader(reader);
  const int32_t version = ReadBlockVersion(reader, 1, 2);
  // Held in 64 bits so that adding the step cannot overflow. A version 1 block with value 0 and
  // step 1 gives an initial value of 1; with 2147483647 and step 1 the sum is 2147483648, which
  // the range check below refuses.
  const int64_t value = reader.ReadInteger();
  // Must be read before the initial value is worked out, since version 1 needs the step for it.
  FStep = reader.ReadInteger();
  // The first layout held the value before the first one handed out.
  const int64_t initial = version == 1 ? value + FStep : value;
  if (initial < std::numeric_limits<int32_t>::min() || initial > std::numeric_limits<int32_t>::max())
    RaiseCode(nxeIncompatibleStream);
  FInitialValue = static_cast<int32_t>(initial);
}

bool TnxAdvAutoIncDescriptor::IsEqual(const TnxDictionaryItem& other) const {
  if (!TnxBaseAutoIncDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TnxAdvAutoIncDescriptor&>(other);
  return FInitialValue == o.FInitialValue && FStep == o.FStep;
}

}  // namespace nx
