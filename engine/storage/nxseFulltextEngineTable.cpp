/*
 * Builds the tree of engines that an open table uses for full-text work, and keeps the bit arrays
 * and gathered postings that record where tokens occur. The root engine opens the token indices
 * and the BLOB engine, then makes the full-text indexes, whose hubs create their entries by
 * looking up engine classes under names derived from the descriptors. Constructors pass the parent
 * down, so a child can fetch the stores from the root while the tree is still being built.
 * Bit-array calls go through the BLOB engine in the caller's transaction and keep a stored count
 * in step with the bitmap. Gathered postings collect in memory under one transaction and reach a
 * derived class's Write when they are flushed.
 */
#include "nxseFulltextEngineTable.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Streams.h"
#include "SysUtils.h"

namespace nx {

namespace {

// Being noreturn, it lets the checks below stand as plain statements: code after a failed check is
// not reached, so Blobs() can dereference its pointer right after the test.
[[noreturn]] void RaiseBitArray(TnxErrorCode code) {
  throw EnxSimpleBitArrayStorageHandlerTableEngineException::CreateByCode(code);
}

// Registration and its undoing both run over this one table, so a class added here is covered by
// both. The hubs are listed beside the leaf engines because they too are created by name.
const TnxClassRegistration kFulltextTableRegistrations[] = {
    nxClassRegistration<TnxFulltextTableEngine>(),
    nxClassRegistration<TnxFulltextIndexTableEngine>(),
    nxClassRegistration<TnxTokenExtractorHubTableEngine>(),
    nxClassRegistration<TnxFieldTokenExtractorTableEngine>(),
    nxClassRegistration<TnxTokenFilterHubTableEngine>(),
    nxClassRegistration<TnxWideCharSeparatorTokenFilterTableEngine>(),
    nxClassRegistration<TnxCategorySeparatorTokenFilterTableEngine>(),
    nxClassRegistration<TnxLowercaseLocaleMappingTokenFilterTableEngine>(),
    nxClassRegistration<TnxUppercaseLocaleMappingTokenFilterTableEngine>(),
    nxClassRegistration<TnxCustomLocaleMappingTokenFilterTableEngine>(),
    nxClassRegistration<TnxPreComposeFoldStringTokenFilterTableEngine>(),
    nxClassRegistration<TnxDecomposeFoldStringTokenFilterTableEngine>(),
    nxClassRegistration<TnxCustomFoldStringTokenFilterTableEngine>(),
    nxClassRegistration<TnxTokenIndexHubTableEngine>(),
    nxClassRegistration<TnxSimpleBitArrayStorageHandlerTableEngine>(),
    nxClassRegistration<TnxBitArrayTokenIndexTableEngine>(),
    nxClassRegistration<TnxMainIndexTokenIndexTableEngine>(),
};

}  // namespace

// ------------------------------------------------------------------- root

TnxFulltextTableEngine::TnxFulltextTableEngine(TnxFulltextDescriptor& descriptor,
                                               TnxBaseTransaction* transaction,
                                               TnxBaseIndicesEngine* mainIndices,
                                               const TnxBlockAccessList& accesses)
    : FDescriptor(&descriptor), FAccesses(accesses), FMainIndices(mainIndices) {
  // Must come before CreateIndexEngines: bit-array token indexes fetch their forward and reverse
  // engines from here in their constructors.
  FTokenIndices = TnxBaseIndicesEngine::CreateForDictionary(descriptor.IndicesDescriptor(),
                                                            accesses, transaction, nullptr);
  // Without a BLOB descriptor FBlob stays null and the table still opens; Blobs() raises later,
  // when a bit array is touched. The storage handler copies this pointer on construction, so it
  // has to be set before the indexes are made.
  if (TnxBaseBlobDescriptor* blob = descriptor.BlobDescriptor())
    FBlob = TnxBaseSubEngine::GetEngineClass<TnxBaseBlobEngine>(blob->BlobEngine())
                .Create(blob, transaction, accesses);
  // A constructor that throws does not run its own destructor. Members would then go in reverse
  // order of declaration, FBlob and FTokenIndices before FIndexes, so the indexes are cleared by
  // hand while their stores still exist.
  try {
    CreateIndexEngines(transaction);
  } catch (...) {
    FIndexes.clear();
    throw;
  }
}

// The explicit order matters because FIndexes is declared before the two stores and would
// otherwise be destroyed after them, leaving token indexes and storage handlers with pointers to
// engines already gone.
TnxFulltextTableEngine::~TnxFulltextTableEngine() {
  FIndexes.clear();
  FTokenIndices.reset();
  FBlob.reset();
}

// The range is tested while the position is still signed; a negative one cast to size_t would
// become a huge subscript. The hubs' getters follow the same pattern.
TnxFulltextIndexTableEngine& TnxFulltextTableEngine::GetIndex(int32_t position) const {
  if (position < 0 || position >= GetIndexCount())
    throw EnxBaseFulltextTableEngineException::CreateByCodeFmt(DBIERR_INVALIDPARAM,
                                                               "Index out of bounds: %d", position);
  return *FIndexes[size_t(position)];
}

// Called from the constructor, so this version runs even if a derived class overrides it. Children
// receive a root whose stores are set but whose index list is still filling, so they must not ask
// for indexes that come later.
void TnxFulltextTableEngine::CreateIndexEngines(TnxBaseTransaction* transaction) {
  for (int32_t i = 0; i < FDescriptor->FulltextIndexCount(); ++i) {
    TnxFulltextIndexDescriptor& index = FDescriptor->FulltextIndex(i);
    FIndexes.push_back(nxGetRegisteredClass<TnxFulltextIndexTableEngine>(
                           nxFulltextIndexEngineWord, nxFulltextTableEngineName(index.ClassName()))
                           .Create(*this, transaction, index));
  }
}

// --------------------------------------------------------- full-text index

TnxClassRegistry* TnxFulltextIndexTableEngine::GetClassRegistry() noexcept {
  // A function-local static is built on first use, so registration does not depend on the order in
  // which static objects of different source files are initialised. Each kind of engine has a
  // registry of its own.
  static TnxClassRegistry registry;
  return &registry;
}

TnxFulltextIndexTableEngine::TnxFulltextIndexTableEngine(TnxFulltextTableEngine& parent,
                                                         TnxBaseTransaction* transaction,
                                                         TnxFulltextIndexDescriptor& descriptor)
    : FParent(&parent), FDescriptor(&descriptor) {
  // The three top hubs go through the same lookup by name as their entries, with a null hub
  // because nothing owns them but this index. The cast narrows the result to the hub type. If a
  // later hub fails, the unique_ptr members free the earlier ones.
  FExtractors = nxFulltextCast<TnxTokenExtractorHubTableEngine>(
      TnxBaseTokenExtractorTableEngine::CreateForDescriptor(
          *this, transaction, descriptor.TokenExtractorHub(), nullptr));
  FFilters = nxFulltextCast<TnxTokenFilterHubTableEngine>(
      TnxBaseTokenFilterTableEngine::CreateForDescriptor(*this, transaction,
                                                         descriptor.TokenFilterHub(), nullptr));
  FTokenIndexes = nxFulltextCast<TnxTokenIndexHubTableEngine>(
      TnxBaseTokenIndexTableEngine::CreateForDescriptor(*this, transaction,
                                                        descriptor.TokenIndexHub(), nullptr));
}

TnxFulltextIndexTableEngine::~TnxFulltextIndexTableEngine() = default;

// Used for the filters of a single extractor or token index. No filters gives null, so users of
// their FilterHub() must test it, whereas the full-text index creates its own filter hub even when
// that is empty.
std::unique_ptr<TnxTokenFilterHubTableEngine> nxCreateOwnFilterHub(
    TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
    TnxTokenFilterHubDescriptor& hub) {
  if (hub.GetTokenFilterCount() == 0) return nullptr;
  return nxFulltextCast<TnxTokenFilterHubTableEngine>(
      TnxBaseTokenFilterTableEngine::CreateForDescriptor(parent, transaction, hub, nullptr));
}

// ------------------------------------------------------------- extractors

TnxClassRegistry* TnxBaseTokenExtractorTableEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

// Also the recursion step of the tree: a hub's constructor calls this for its entries, passing
// itself as the hub, and an entry that is a hub builds its own entries in turn.
std::unique_ptr<TnxBaseTokenExtractorTableEngine>
TnxBaseTokenExtractorTableEngine::CreateForDescriptor(TnxFulltextIndexTableEngine& parent,
                                                      TnxBaseTransaction* transaction,
                                                      TnxBaseTokenExtractorDescriptor& descriptor,
                                                      TnxTokenExtractorHubTableEngine* hub) {
  return nxGetRegisteredClass<TnxBaseTokenExtractorTableEngine>(
             nxTokenExtractorEngineWord, nxFulltextTableEngineName(descriptor.ClassName()))
      .Create(parent, transaction, descriptor, hub);
}

TnxBaseTokenExtractorTableEngine::TnxBaseTokenExtractorTableEngine(
    TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
    TnxBaseTokenExtractorDescriptor& descriptor, TnxTokenExtractorHubTableEngine* hub)
    : TnxBaseTokenSourceTableEngine(parent), FHub(hub), FDescriptor(&descriptor) {
  // Runs in the base constructor, so a hub's own filters exist before its entries are created.
  FFilters = nxCreateOwnFilterHub(parent, transaction, descriptor.TokenFilterHub());
}

TnxBaseTokenExtractorTableEngine::~TnxBaseTokenExtractorTableEngine() = default;

TnxTokenExtractorHubTableEngine::TnxTokenExtractorHubTableEngine(
    TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
    TnxBaseTokenExtractorDescriptor& descriptor, TnxTokenExtractorHubTableEngine* hub)
    : TnxBaseTokenExtractorTableEngine(parent, transaction, descriptor, hub),
      FHubDescriptor(&nxFulltextCast<TnxTokenExtractorHubDescriptor>(descriptor)) {
  // Needs FHubDescriptor, which the initialiser list has set by now. As a virtual call from a
  // constructor it does not reach an override in a derived class.
  CreateEntries(transaction);
}

TnxTokenExtractorHubTableEngine::~TnxTokenExtractorHubTableEngine() = default;

TnxBaseTokenExtractorTableEngine& TnxTokenExtractorHubTableEngine::GetExtractor(
    int32_t position) const {
  if (position < 0 || position >= GetExtractorCount())
    throw EnxBaseTokenExtractorTableEngineException::CreateByCodeFmt(
        DBIERR_INVALIDPARAM, "Index out of bounds: %d", position);
  return *FEntries[size_t(position)];
}

// Entries keep the descriptor's order, so a position here matches the same position in the
// descriptor. If one fails, the vector frees those already made.
void TnxTokenExtractorHubTableEngine::CreateEntries(TnxBaseTransaction* transaction) {
  for (int32_t i = 0; i < FHubDescriptor->GetTokenExtractorCount(); ++i)
    FEntries.push_back(CreateForDescriptor(Parent(), transaction,
                                           FHubDescriptor->GetTokenExtractor(i), this));
}

TnxFieldTokenExtractorTableEngine::TnxFieldTokenExtractorTableEngine(
    TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
    TnxBaseTokenExtractorDescriptor& descriptor, TnxTokenExtractorHubTableEngine* hub)
    : TnxBaseTokenExtractorTableEngine(parent, transaction, descriptor, hub),
      FFieldDescriptor(&nxFulltextCast<TnxFieldTokenExtractorDescriptor>(descriptor)) {}

// ---------------------------------------------------------------- filters

TnxClassRegistry* TnxBaseTokenFilterTableEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseTokenFilterTableEngine> TnxBaseTokenFilterTableEngine::CreateForDescriptor(
    TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
    TnxBaseTokenFilterDescriptor& descriptor, TnxTokenFilterHubTableEngine* hub) {
  return nxGetRegisteredClass<TnxBaseTokenFilterTableEngine>(
             nxTokenFilterEngineWord, nxFulltextTableEngineName(descriptor.ClassName()))
      .Create(parent, transaction, descriptor, hub);
}

// The base filter constructor makes no filter hub of its own, unlike the extractor and token index
// bases. That ends the recursion: creating a filter hub creates its entries and nothing above
// them.
TnxTokenFilterHubTableEngine::TnxTokenFilterHubTableEngine(
    TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
    TnxBaseTokenFilterDescriptor& descriptor, TnxTokenFilterHubTableEngine* hub)
    : TnxBaseTokenFilterTableEngine(parent, transaction, descriptor, hub),
      FHubDescriptor(&nxFulltextCast<TnxTokenFilterHubDescriptor>(descriptor)) {
  CreateEntries(transaction);
}

TnxTokenFilterHubTableEngine::~TnxTokenFilterHubTableEngine() = default;

TnxBaseTokenFilterTableEngine& TnxTokenFilterHubTableEngine::GetFilter(int32_t position) const {
  if (position < 0 || position >= GetFilterCount())
    throw EnxBaseTokenFilterTableEngineException::CreateByCodeFmt(
        DBIERR_INVALIDPARAM, "Index out of bounds: %d", position);
  return *FEntries[size_t(position)];
}

void TnxTokenFilterHubTableEngine::CreateEntries(TnxBaseTransaction* transaction) {
  for (int32_t i = 0; i < FHubDescriptor->GetTokenFilterCount(); ++i)
    FEntries.push_back(
        CreateForDescriptor(Parent(), transaction, FHubDescriptor->GetTokenFilter(i), this));
}

// ---------------------------------------------------------- token indexes

TnxClassRegistry* TnxBaseTokenIndexTableEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseTokenIndexTableEngine> TnxBaseTokenIndexTableEngine::CreateForDescriptor(
    TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
    TnxBaseTokenIndexDescriptor& descriptor, TnxTokenIndexHubTableEngine* hub) {
  return nxGetRegisteredClass<TnxBaseTokenIndexTableEngine>(
             nxTokenIndexEngineWord, nxFulltextTableEngineName(descriptor.ClassName()))
      .Create(parent, transaction, descriptor, hub);
}

// Gathered stays null here and FFilters may be null as well; both are optional parts that users
// have to test for.
TnxBaseTokenIndexTableEngine::TnxBaseTokenIndexTableEngine(TnxFulltextIndexTableEngine& parent,
                                                           TnxBaseTransaction* transaction,
                                                           TnxBaseTokenIndexDescriptor& descriptor,
                                                           TnxTokenIndexHubTableEngine* hub)
    : FParent(&parent), FHub(hub), FDescriptor(&descriptor) {
  FFilters = nxCreateOwnFilterHub(parent, transaction, descriptor.TokenFilterHub());
}

TnxBaseTokenIndexTableEngine::~TnxBaseTokenIndexTableEngine() = default;

TnxTokenIndexHubTableEngine::TnxTokenIndexHubTableEngine(TnxFulltextIndexTableEngine& parent,
                                                         TnxBaseTransaction* transaction,
                                                         TnxBaseTokenIndexDescriptor& descriptor,
                                                         TnxTokenIndexHubTableEngine* hub)
    : TnxBaseTokenIndexTableEngine(parent, transaction, descriptor, hub),
      FHubDescriptor(&nxFulltextCast<TnxTokenIndexHubDescriptor>(descriptor)) {
  CreateEntries(transaction);
}

TnxTokenIndexHubTableEngine::~TnxTokenIndexHubTableEngine() = default;

TnxBaseTokenIndexTableEngine& TnxTokenIndexHubTableEngine::GetTokenIndex(int32_t position) const {
  if (position < 0 || position >= GetTokenIndexCount())
    throw EnxBaseTokenIndexTableEngineException::CreateByCodeFmt(
        DBIERR_INVALIDPARAM, "Index out of bounds: %d", position);
  return *FEntries[size_t(position)];
}

void TnxTokenIndexHubTableEngine::CreateEntries(TnxBaseTransaction* transaction) {
  for (int32_t i = 0; i < FHubDescriptor->GetTokenIndexCount(); ++i)
    FEntries.push_back(
        CreateForDescriptor(Parent(), transaction, FHubDescriptor->GetTokenIndex(i), this));
}

TnxBitArrayTokenIndexTableEngine::TnxBitArrayTokenIndexTableEngine(
    TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
    TnxBaseTokenIndexDescriptor& descriptor, TnxTokenIndexHubTableEngine* hub)
    : TnxBaseTokenIndexTableEngine(parent, transaction, descriptor, hub),
      FBitArray(&nxFulltextCast<TnxBitArrayTokenIndexDescriptor>(descriptor)) {
  // The handler's constructor walks from this token index to its parent and on to the root for the
  // BLOB engine. That works on a half-built object because the base part, which holds the parent
  // pointer, is already complete.
  FStorage = TnxBaseBitArrayStorageHandlerTableEngine::CreateForDescriptor(
      *this, transaction, FBitArray->StorageHandler());
  // The engines are borrowed from the root, which destroys its indexes before its indices engine,
  // so the pointers stay valid for this object's life. A missing indices engine or index
  // descriptor leaves the pointer null.
  if (TnxBaseIndicesEngine* indices = parent.Parent().TokenIndices()) {
    if (TnxIndexDescriptor* forward = FBitArray->GetIndexDescriptor())
      FForward = &indices->GetIndexEngine(forward->IndexNumber());
    if (TnxIndexDescriptor* reverse = FBitArray->GetReverseIndexDescriptor())
      FReverse = &indices->GetIndexEngine(reverse->IndexNumber());
  }
}

TnxBitArrayTokenIndexTableEngine::~TnxBitArrayTokenIndexTableEngine() = default;

TnxMainIndexTokenIndexTableEngine::TnxMainIndexTokenIndexTableEngine(
    TnxFulltextIndexTableEngine& parent, TnxBaseTransaction* transaction,
    TnxBaseTokenIndexDescriptor& descriptor, TnxTokenIndexHubTableEngine* hub)
    : TnxBaseTokenIndexTableEngine(parent, transaction, descriptor, hub),
      FMainIndex(&nxFulltextCast<TnxMainIndexTokenIndexDescriptor>(descriptor)) {
  // The main indices belong to the table and were handed to the root from outside, so they must
  // outlive this tree.
  if (TnxBaseIndicesEngine* indices = parent.Parent().MainIndices())
    FIndexEngine = &indices->GetIndexEngine(FMainIndex->MainIndexNumber());
}

// ------------------------------------------------------------- bit arrays

TnxClassRegistry* TnxBaseBitArrayStorageHandlerTableEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseBitArrayStorageHandlerTableEngine>
TnxBaseBitArrayStorageHandlerTableEngine::CreateForDescriptor(
    TnxBaseTokenIndexTableEngine& tokenIndex, TnxBaseTransaction* transaction,
    TnxBaseBitArrayStorageHandlerDescriptor* descriptor) {
  if (!descriptor) return nullptr;
  return nxGetRegisteredClass<TnxBaseBitArrayStorageHandlerTableEngine>(
             nxBitArrayStorageHandlerEngineWord, nxFulltextTableEngineName(descriptor->ClassName()))
      .Create(tokenIndex, transaction, *descriptor);
}

// Accepts the data in pieces of any size, placing each at the position reached so far. Pieces of 3
// and 1 bytes fill the value: room is 4, then 1, and Written() ends at 4.
int64_t TnxCountStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t room = int64_t(sizeof FValue) - FWritten;
  if (room > 0)
    std::memcpy(reinterpret_cast<uint8_t*>(&FValue) + FWritten, buffer,
                size_t(std::min(room, count)));
  // The full count is added even when bytes beyond the fourth were dropped, so too long a delivery
  // shows in Written() just as a short one does.
  FWritten += count;
  return count;
}

int64_t TnxCurrentByteStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Keeps the first byte and merely counts the rest; ReadByte compares that count with 1.
  if (FWritten == 0) std::memcpy(&FValue, buffer, 1);
  FWritten += count;
  return count;
}

TnxSimpleBitArrayStorageHandlerTableEngine::TnxSimpleBitArrayStorageHandlerTableEngine(
    TnxBaseTokenIndexTableEngine& tokenIndex, TnxBaseTransaction* transaction,
    TnxBaseBitArrayStorageHandlerDescriptor& descriptor)
    : TnxBaseBitArrayStorageHandlerTableEngine(tokenIndex, transaction, descriptor),
      FBlob(tokenIndex.Parent().Parent().BlobEngine()) {}

TnxBaseBlobEngine& TnxSimpleBitArrayStorageHandlerTableEngine::Blobs() const {
  // Tested on each use rather than in the constructor, so a table without a BLOB engine can be
  // opened.
  if (!FBlob) RaiseBitArray(DBIERR_KEYVIOL);
  return *FBlob;
}

namespace {

// The number is unsigned, so the upper bound is enough: 524,287 passes and 524,288 raises. A bad
// bit number gets its own code, distinct from the one used for an inconsistent array.
void CheckBit(uint32_t bit) {
  if (bit > nxMaxBitArrayBit)
    throw EnxSimpleBitArrayStorageHandlerTableEngineException::CreateByCode(DBIERR_INVALIDPARAM);
}

// A live array holds at least one bit and never more than there are.
void CheckCount(uint32_t count) {
  if (count == 0 || count > nxMaxBitArrayBit + 1) RaiseBitArray(DBIERR_KEYVIOL);
}

}  // namespace

// Accepts lengths from 4 to 65,540 bytes: the count, plus at most 524,288 / 8 = 65,536 bytes of
// bitmap. That bound makes the narrowing to 32 bits lossless and limits what ClearBit and SetBits
// read into memory.
uint32_t TnxSimpleBitArrayStorageHandlerTableEngine::GetLength(TnxBaseTransaction* transaction,
                                                               TnxBlobNr bitArray) const {
  uint64_t length = 0;
  if (const TnxResult code = Blobs().GetBlobLength(transaction, bitArray, length, nullptr, nullptr))
    RaiseBitArray(code);
  if (length < nxBitArrayCountSize || length > nxMaxBitArrayBlobSize)
    RaiseBitArray(DBIERR_KEYVIOL);
  return uint32_t(length);
}

uint32_t TnxSimpleBitArrayStorageHandlerTableEngine::ReadCount(TnxBaseTransaction* transaction,
                                                               TnxBlobNr bitArray) const {
  TnxCountStream stream;
  if (const TnxResult code =
          Blobs().ReadBlob(transaction, bitArray, 0, nxBitArrayCountSize, stream, nullptr, nullptr))
    RaiseBitArray(code);
  // A short read would leave part of the value at zero and look like a valid smaller count, so the
  // number of bytes is checked before the value is used.
  if (stream.Written() != nxBitArrayCountSize) RaiseBitArray(DBIERR_KEYVIOL);
  return stream.Value();
}

// The offset counts from the start of the BLOB, including the 4 bytes of the count, and must lie
// below the stored length; callers compare it with GetLength first.
uint8_t TnxSimpleBitArrayStorageHandlerTableEngine::ReadByte(TnxBaseTransaction* transaction,
                                                             TnxBlobNr bitArray,
                                                             uint32_t offset) const {
  TnxCurrentByteStream stream;
  if (const TnxResult code =
          Blobs().ReadBlob(transaction, bitArray, offset, 1, stream, nullptr, nullptr))
    RaiseBitArray(code);
  if (stream.Written() != 1) RaiseBitArray(DBIERR_KEYVIOL);
  return stream.Value();
}

void TnxSimpleBitArrayStorageHandlerTableEngine::WriteCount(TnxBaseTransaction* transaction,
                                                            TnxBlobNr bitArray,
                                                            uint32_t count) const {
  uint8_t bytes[nxBitArrayCountSize];
  // The bytes are copied in the machine's own order, as TnxCountStream copies them back, so both
  // must change together.
  std::memcpy(bytes, &count, sizeof bytes);
  Blobs().WriteBlob(transaction, bitArray, 0, sizeof bytes, bytes);
}

void TnxSimpleBitArrayStorageHandlerTableEngine::WriteByte(TnxBaseTransaction* transaction,
                                                           TnxBlobNr bitArray, uint32_t offset,
                                                           uint8_t value) const {
  Blobs().WriteBlob(transaction, bitArray, offset, 1, &value);
}

TnxBlobNr TnxSimpleBitArrayStorageHandlerTableEngine::CreateBitArray(
    TnxBaseTransaction* transaction, uint32_t bit) {
  // Relies on this class's override of CreateBitArrayWith. The base version calls CreateBitArray
  // for the first bit, so without the override the two would call each other without end.
  return CreateBitArrayWith(transaction, {bit});
}

void TnxSimpleBitArrayStorageHandlerTableEngine::SetBit(TnxBaseTransaction* transaction,
                                                        uint32_t bit, TnxBlobNr bitArray) {
  CheckBit(bit);
  // Bit 19, for example, lies in byte 4 + 19 / 8 = 6 of the BLOB under mask 1 << (19 % 8) = 8.
  const uint32_t offset = nxBitArrayCountSize + bit / 8;
  const uint8_t mask = uint8_t(1u << (bit % 8));
  const uint32_t length = GetLength(transaction, bitArray);
  const uint32_t count = ReadCount(transaction, bitArray);
  CheckCount(count);
  if (count > nxMaxBitArrayBit) RaiseBitArray(DBIERR_KEYVIOL);  // would pass the maximum
  // The bit's byte exists already, so it is read, tested and written back with its other bits
  // kept. A bit already set is refused before anything is written, since counting it twice would
  // break the count.
  if (offset < length) {
    const uint8_t current = ReadByte(transaction, bitArray, offset);
    if (current & mask) RaiseBitArray(DBIERR_KEYVIOL);
    WriteByte(transaction, bitArray, offset, uint8_t(current | mask));
  } else {
    // Locations mostly grow: the zeros up to the bit's byte and the byte
    // itself go in one write.
    const uint32_t grow = offset - length + 1;
    // Short growth uses the stack buffer and avoids an allocation; the vector is declared out here
    // because tail may point into it until the write. With a length of 5 and bit 19 at offset 6,
    // grow is 2: a zero for byte 5, then the mask for byte 6.
    uint8_t small[256];
    std::vector<uint8_t> large;
    uint8_t* tail = small;
    if (grow > sizeof small) {
      large.resize(grow);
      tail = large.data();
    }
    std::memset(tail, 0, grow - 1);
    tail[grow - 1] = mask;
    Blobs().WriteBlob(transaction, bitArray, length, grow, tail);
  }
  // The count has to follow the bitmap exactly, because ClearBit takes a count of 1 to mean that
  // the array may be deleted.
  WriteCount(transaction, bitArray, count + 1);
}

// After true the BLOB number no longer names an array, and the caller must stop using it; after
// false the array lives on with at least one bit.
bool TnxSimpleBitArrayStorageHandlerTableEngine::ClearBit(TnxBaseTransaction* transaction,
                                                          uint32_t bit, TnxBlobNr bitArray) {
  CheckBit(bit);
  const uint32_t offset = nxBitArrayCountSize + bit / 8;
  const uint8_t mask = uint8_t(1u << (bit % 8));
  const uint32_t length = GetLength(transaction, bitArray);
  // Bytes past the end were never written, so the bit cannot be set there. Clearing a bit that is
  // not set is an error, not a silent success.
  if (offset >= length) RaiseBitArray(DBIERR_KEYVIOL);
  const uint32_t count = ReadCount(transaction, bitArray);
  CheckCount(count);
  // The bit is examined before the array may go, so that a damaged array
  // is reported rather than deleted with its other bits.
  const uint8_t current = ReadByte(transaction, bitArray, offset);
  if (!(current & mask)) RaiseBitArray(DBIERR_KEYVIOL);
  if (count == 1) {
    // The array goes with what its count calls the last bit: any other bit
    // set means the count is wrong, and deleting would lose a location.
    TMemoryStream rest;
    if (const TnxResult code = Blobs().ReadBlob(transaction, bitArray, nxBitArrayCountSize,
                                                length - nxBitArrayCountSize, rest, nullptr,
                                                nullptr))
      RaiseBitArray(code);
    const uint8_t* bytes = rest.Memory();
    // Index of the bit's byte within the bitmap alone, as rest does not include the count. For bit
    // 19 it is 6 - 4 = 2.
    const uint32_t own = offset - nxBitArrayCountSize;
    // The size must be confirmed before the loop, which reads length - 4 bytes straight from the
    // stream's memory.
    if (uint64_t(rest.Size()) != length - nxBitArrayCountSize) RaiseBitArray(DBIERR_KEYVIOL);
    // With a length of 7 and bit 19, the bytes must be 0, 0, 8; anything else means another bit is
    // set.
    for (uint32_t i = 0; i < length - nxBitArrayCountSize; ++i)
      if (bytes[i] != (i == own ? mask : 0)) RaiseBitArray(DBIERR_KEYVIOL);
    Blobs().DeleteBlob(transaction, bitArray);
    return true;
  }
  // The count is at least 2 here, so it stays above zero and CheckCount will accept the array next
  // time. The byte is written back even if it becomes 0; the BLOB keeps its length.
  WriteCount(transaction, bitArray, count - 1);
  WriteByte(transaction, bitArray, offset, uint8_t(current & ~mask));
  return false;
}

// Default for handlers without a batch write: each bit pays for SetBit's full checks and writes.
// An empty list does nothing here, while the simple handler's override raises on one.
void TnxBaseBitArrayStorageHandlerTableEngine::SetBits(TnxBaseTransaction* transaction,
                                                       const std::vector<uint32_t>& bits,
                                                       TnxBlobNr bitArray) {
  for (const uint32_t bit : bits) SetBit(transaction, bit, bitArray);
}

TnxBlobNr TnxBaseBitArrayStorageHandlerTableEngine::CreateBitArrayWith(
    TnxBaseTransaction* transaction, const std::vector<uint32_t>& bits) {
  // at() throws std::out_of_range for an empty list, before any array is created.
  const TnxBlobNr bitArray = CreateBitArray(transaction, bits.at(0));
  for (size_t i = 1; i < bits.size(); ++i) SetBit(transaction, bits[i], bitArray);
  return bitArray;
}

namespace {

// Ascending, none twice, each one an array may hold.
void FulltextCheckBits(const std::vector<uint32_t>& bits) {
  // Strict order does more than rule out duplicates: callers size their buffers from front() and
  // back() as the lowest and highest bit. {3, 19} passes; {3, 3} and {19, 3} raise at the second
  // element.
  if (bits.empty() || bits.size() > nxMaxBitArrayBit + 1u) RaiseBitArray(DBIERR_KEYVIOL);
  for (size_t i = 0; i < bits.size(); ++i) {
    CheckBit(bits[i]);
    if (i > 0 && bits[i] <= bits[i - 1]) RaiseBitArray(DBIERR_KEYVIOL);
  }
}

}  // namespace

TnxBlobNr TnxSimpleBitArrayStorageHandlerTableEngine::CreateBitArrayWith(
    TnxBaseTransaction* transaction, const std::vector<uint32_t>& bits) {
  FulltextCheckBits(bits);
  // Fetched before any work, so a missing BLOB engine raises with nothing created.
  TnxBaseBlobEngine& blobs = Blobs();
  // Count, zeros and the bits' bytes in one write.
  std::vector<uint8_t> image(nxBitArrayCountSize + bits.back() / 8 + 1, 0);
  // For bits {3, 19} the image has 4 + 19 / 8 + 1 = 7 bytes: the count 2 in the first four, then
  // 8, 0, 8. Since no bit occurs twice, the list's size is the number of set bits.
  const uint32_t count = uint32_t(bits.size());
  std::memcpy(image.data(), &count, sizeof count);
  for (const uint32_t bit : bits) image[nxBitArrayCountSize + bit / 8] |= uint8_t(1u << (bit % 8));
  TnxBlobNr blobNr = 0;
  blobs.CreateBlob(transaction, blobNr);
  // From here a BLOB exists that no one else knows by number, so a failed write must also remove
  // it.
  try {
    blobs.WriteBlob(transaction, blobNr, 0, image.size(), image.data());
  } catch (...) {
    try {
      blobs.DeleteBlob(transaction, blobNr);
    } catch (...) {
      // The first failure is the one to report; the transaction's rollback
      // takes what is left.
    }
    // Rethrows the write's exception, not the delete's: the inner handler has ended, so the outer
    // one is current again.
    throw;
  }
  return blobNr;
}

void TnxSimpleBitArrayStorageHandlerTableEngine::SetBits(TnxBaseTransaction* transaction,
                                                        const std::vector<uint32_t>& bits,
                                                        TnxBlobNr bitArray) {
  // Comes first because the sizes below use front() and back(), which need a list that is not
  // empty and is sorted.
  FulltextCheckBits(bits);
  const uint32_t length = GetLength(transaction, bitArray);
  const uint32_t count = ReadCount(transaction, bitArray);
  CheckCount(count);
  // Bit by bit each would find the array below the maximum.
  if (uint64_t(count) + bits.size() > uint64_t(nxMaxBitArrayBit) + 1u) RaiseBitArray(DBIERR_KEYVIOL);
  // The bytes from the first bit's (or the end, when that comes first) to
  // the last bit's: what the array holds there, then the bits.
  const uint32_t first = std::min(nxBitArrayCountSize + bits.front() / 8, length);
  // With a length of 5 and bits {19, 33}, the bits fall in bytes 6 and 8, but first is 5, so byte
  // 5 is written as a zero and no gap is left. The buffer then covers bytes 5 to 8.
  const uint32_t last = nxBitArrayCountSize + bits.back() / 8;
  std::vector<uint8_t> bytes(last - first + 1, 0);
  if (first < length) {
    // The part of the range that is already stored; bytes past it keep the zeros of the buffer.
    // With a length of 7 and bits {3, 33}, first is 4, last is 8 and held is min(7, 9) - 4 = 3.
    const uint32_t held = std::min(length, last + 1) - first;
    TMemoryStream stored;
    if (const TnxResult code =
            Blobs().ReadBlob(transaction, bitArray, first, held, stored, nullptr, nullptr))
      RaiseBitArray(code);
    if (uint64_t(stored.Size()) != held) RaiseBitArray(DBIERR_KEYVIOL);
    std::memcpy(bytes.data(), stored.Memory(), held);
  }
  // Checks and sets in the memory copy, so a bit that is already set raises before the stored
  // array has been touched.
  for (const uint32_t bit : bits) {
    uint8_t& byte = bytes[nxBitArrayCountSize + bit / 8 - first];
    const uint8_t mask = uint8_t(1u << (bit % 8));
    if (byte & mask) RaiseBitArray(DBIERR_KEYVIOL);
    byte |= mask;
  }
  // One write both replaces the stored bytes and extends the array where last lies beyond the old
  // end.
  Blobs().WriteBlob(transaction, bitArray, first, bytes.size(), bytes.data());
  WriteCount(transaction, bitArray, count + uint32_t(bits.size()));
}

// ----------------------------------------------------- gathered postings

TnxGatheredPostings::TnxGatheredPostings(std::vector<TnxBaseIndexEngine*> indexes)
    : FIndexes(std::move(indexes)) {}

// Writing is no longer possible at this point, because the derived class that implements Write is
// already destroyed. DropPending still has to run, so that the transaction and the index engines
// do not keep pointers to this object.
TnxGatheredPostings::~TnxGatheredPostings() {
  if (!FOwner) return;
  FOwner->MarkCorrupt();
  DropPending(*FOwner);
}

// To be asked before Add, which does not itself check that the transaction is the one already
// held. With an empty index list the last test is true.
bool TnxGatheredPostings::CanHold(const TnxBaseTransaction* transaction) const noexcept {
  if (!transaction || transaction->IsSnapshot() || (FOwner && FOwner != transaction)) return false;
  return std::all_of(FIndexes.begin(), FIndexes.end(),
                     [](const TnxBaseIndexEngine* index) { return index->SeesPending; });
}

namespace {

// FNV-1a over the units, the extractor and the segment.
uint32_t FulltextTokenHash(std::u16string_view text, uint16_t extractor, uint16_t segment) {
  uint64_t hash = 14695981039346656037ull;
  for (const char16_t c : text) hash = (hash ^ uint64_t(c)) * 1099511628211ull;
  // Extractor and segment take separate 16-bit halves, so (1, 2) gives 65,538 and cannot be
  // mistaken for (2, 1).
  hash = (hash ^ (uint64_t(extractor) << 16 | segment)) * 1099511628211ull;
  return uint32_t(hash ^ (hash >> 32));
}

}  // namespace

// Returns either the token's slot or the free one where it belongs; the caller tells them apart by
// zero. The reference holds until FSlots is next reassigned.
uint64_t& TnxGatheredPostings::Slot(std::u16string_view text, uint16_t extractor,
                                    uint16_t segment, uint32_t hash) {
  // Masking replaces a modulo and needs a power of two, which 1024 and its doublings give. The
  // loop ends because Add keeps at least half of the slots free, and tokens are never removed
  // singly, so a free slot proves absence.
  const size_t mask = FSlots.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t& slot = FSlots[i];
    if (slot == 0) return slot;
    // The upper half of the slot holds the hash, which skips most other tokens without touching
    // their text. Equal hashes still need the full comparison below.
    if (uint32_t(slot >> 32) != hash) continue;
    const TToken& token = FTokens[uint32_t(slot) - 1];
    if (token.Extractor == extractor && token.Segment == segment && token.Text.size() == text.size() &&
        std::memcmp(token.Text.data(), text.data(), text.size() * sizeof(char16_t)) == 0)
      return slot;
  }
}

void TnxGatheredPostings::Add(TnxBaseTransaction& transaction, std::u16string_view text,
                              uint16_t extractor, uint16_t segment, TnxRefNr refNr,
                              uint32_t location) {
  // The first posting ties this object to the transaction and tells the index engines, so that
  // their operations can have the held postings written first.
  if (!FOwner) {
    transaction.AddPending(*this);
    FOwner = &transaction;
    for (TnxBaseIndexEngine* index : FIndexes) index->HoldPending(this, &transaction);
  }
  // Done before the slot is looked up, as growing would invalidate the reference. The first call
  // makes 1024 slots; with 512 tokens, 1024 < 2 * 513 and the table doubles to 2048.
  if (FSlots.size() < 2 * (FTokens.size() + 1)) {
    // Half full at most: grown, every token placed again.
    FSlots.assign(std::max<size_t>(1024, FSlots.size() * 2), 0);
    for (size_t i = 0; i < FTokens.size(); ++i) {
      const TToken& token = FTokens[i];
      const uint32_t hash = FulltextTokenHash(token.Text, token.Extractor, token.Segment);
      Slot(token.Text, token.Extractor, token.Segment, hash) = uint64_t(hash) << 32 | (i + 1);
    }
  }
  const uint32_t hash = FulltextTokenHash(text, extractor, segment);
  uint64_t& slot = Slot(text, extractor, segment, hash);
  // Numbers are stored plus one, so the first token, at index 0, gets 1 and a used slot is never
  // zero, whatever its hash. Growing FTokens does not disturb the reference, which points into
  // FSlots.
  if (slot == 0) {
    FTokens.push_back({std::u16string(text), extractor, segment, {}});
    slot = uint64_t(hash) << 32 | FTokens.size();
    FBytes += sizeof(TToken) + text.size() * sizeof(char16_t) + 2 * sizeof(uint64_t);
  }
  std::vector<TPosting>& postings = FTokens[uint32_t(slot) - 1].Postings;
  // Counts memory rather than postings: a full vector is about to grow, and the growth is taken as
  // its present capacity. The total is an estimate for comparison with Limit.
  if (postings.size() == postings.capacity()) FBytes += postings.capacity() * sizeof(TPosting);
  postings.push_back({int64_t(refNr), location});
}

// Undoes what the first Add set up but leaves FTokens to the callers, since one writes them and
// the other frees them. An index engine is reset only if it still points to this object.
void TnxGatheredPostings::Release() noexcept {
  if (FOwner) FOwner->RemovePending(*this);
  for (TnxBaseIndexEngine* index : FIndexes)
    if (index->PendingChanges == this) index->HoldPending(nullptr, nullptr);
  FOwner = nullptr;
  std::vector<uint64_t>().swap(FSlots);
  FBytes = 0;
}

void TnxGatheredPostings::WritePending(TnxBaseTransaction& transaction) {
  if (FOwner != &transaction) return;
  // Taken off first: the write's own index operations must not come back.
  std::vector<TToken> tokens = std::move(FTokens);
  // Leaves the list empty to match the released slots, so that an Add after this starts again from
  // token number 1.
  FTokens.clear();
  Release();
  // The tokens were already taken out and cannot be held again, so a failure marks the transaction
  // corrupt before the exception goes on.
  try {
    Write(transaction, tokens);
  } catch (...) {
    transaction.MarkCorrupt();
    throw;
  }
}

void TnxGatheredPostings::DropPending(TnxBaseTransaction& transaction) noexcept {
  if (FOwner != &transaction) return;
  Release();
  // Swapping with an empty vector returns the memory, which clear() would keep reserved.
  std::vector<TToken>().swap(FTokens);
}

// Has to run before a table with full-text indexes is opened, because the engine tree is built
// through these registrations.
void nxRegisterFulltextTableEngines() { nxRunClassRegistrations(kFulltextTableRegistrations); }

void nxUnregisterFulltextTableEngines() noexcept { nxUndoClassRegistrations(kFulltextTableRegistrations); }

}  // namespace nx
