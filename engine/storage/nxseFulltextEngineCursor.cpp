/*
 * Keeps full-text indexes in step with record changes by splitting the old and the new version of
 * a record into tokens and applying what differs. A change goes from TnxFulltextCursorEngine to
 * one engine per index, which sets the records on two parallel chains, one for the old and one for
 * the new version. Tokens are pulled, not pushed: a token index resets its source and calls
 * NextToken, which reaches back through the filters to the extractors. TnxUniqueTokenContainer
 * gathers the distinct tokens, and ProcessToken turns each into a key or a bit. Inserts may be
 * held in postings shared through the table engine and written later in key order, but a delete
 * writes them out first. Engine classes are looked up by name, so registration must come before
 * the first cursor.
 */
#include "nxseFulltextEngineCursor.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllUtils.h"
#include "nxllWideString.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Takes what a BLOB read writes, up to the room it was given.
class TnxBoundedBufferStream final : public TStream {
public:
  // The buffer is borrowed and must outlive the stream.
  TnxBoundedBufferStream(void* buffer, size_t capacity) noexcept
      : FBuffer(static_cast<uint8_t*>(buffer)), FCapacity(capacity) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    // Takes what still fits and reports that: with a capacity of 10 and 8 bytes written, a write
    // of 5 stores 2 and returns 2.
    const size_t n = std::min(size_t(count), FCapacity - FSize);
    std::memcpy(FBuffer + FSize, buffer, n);
    FSize += n;
    return int64_t(n);
  }
  // The stream only appends, so a seek moves nothing and answers the current end.
  int64_t Seek(int64_t, TSeekOrigin) override { return int64_t(FSize); }
  void SetSize(int64_t) override {}
  size_t Written() const noexcept { return FSize; }

private:
  uint8_t* FBuffer;
  size_t FCapacity;
  size_t FSize = 0;
};

// The locale identifier of an item's effective locale; 0 without one.
LCID EffectiveLocale(TnxLocalizedDictionaryItem& item) {
  TnxLocaleDescriptor* locale = item.GetLocaleDescriptor();
  return locale ? LCID(locale->GetLocale()) : 0;
}

// Registering and unregistering both walk this table. A cursor engine class missing here is not
// found when CreateForTableEngine or CreateIndexEngines looks for the counterpart of a table
// engine.
const TnxClassRegistration kRegistrations[] = {
    nxClassRegistration<TnxFulltextCursorEngine>(),
    nxClassRegistration<TnxFulltextIndexCursorEngine>(),
    nxClassRegistration<TnxTokenExtractorHubCursorEngine>(),
    nxClassRegistration<TnxFieldTokenExtractorCursorEngine>(),
    nxClassRegistration<TnxTokenFilterHubCursorEngine>(),
    nxClassRegistration<TnxWideCharSeparatorTokenFilterCursorEngine>(),
    nxClassRegistration<TnxCategorySeparatorTokenFilterCursorEngine>(),
    nxClassRegistration<TnxLowercaseLocaleMappingTokenFilterCursorEngine>(),
    nxClassRegistration<TnxUppercaseLocaleMappingTokenFilterCursorEngine>(),
    nxClassRegistration<TnxCustomLocaleMappingTokenFilterCursorEngine>(),
    nxClassRegistration<TnxPreComposeFoldStringTokenFilterCursorEngine>(),
    nxClassRegistration<TnxDecomposeFoldStringTokenFilterCursorEngine>(),
    nxClassRegistration<TnxCustomFoldStringTokenFilterCursorEngine>(),
    nxClassRegistration<TnxTokenIndexHubCursorEngine>(),
    nxClassRegistration<TnxBitArrayTokenIndexCursorEngine>(),
    nxClassRegistration<TnxMainIndexTokenIndexCursorEngine>(),
};

// The field of the first key field of the full-text index's location
// index, and its fields descriptor; false when there is none.
bool FindLocationField(TnxBaseTokenIndexTableEngine& tableEngine, TnxFieldsDescriptor*& fields,
                       int32_t& field) {
  TnxFulltextIndexDescriptor* index = tableEngine.Descriptor().GetFulltextIndex();
  if (!index) return false;
  // A location can be read from a composite key only; its first key field names the record field
  // that holds it.
  auto* key = dynamic_cast<TnxCompKeyDescriptor*>(&index->GetLocationIndex().KeyDescriptor());
  if (!key || key->GetKeyFieldCount() == 0) return false;
  TnxKeyFieldDescriptor& keyField = key->GetKeyField(0);
  TnxFieldDescriptor* descriptor = keyField.GetFieldDescriptor();
  if (!descriptor) return false;
  // May come out null with field already set. The callers ignore the result and rely on
  // ReadLocationField, which takes null fields as no location.
  fields = dynamic_cast<TnxFieldsDescriptor*>(descriptor->GetOwner());
  field = keyField.FieldNumber();
  return fields != nullptr;
}

// The location number in Record: false without a record or field, or
// when the field is null.
bool ReadLocationField(const TnxFieldsDescriptor* fields, int32_t field, const void* record,
                       uint32_t& location) {
  if (!record || !fields || field < 0 || fields->IsFieldNull(field, record)) return false;
  // Copied bytewise because a field may lie unaligned in the record. Four bytes are read, so the
  // location field must be at least that wide.
  std::memcpy(&location, fields->GetFieldDataAddress(field, record), sizeof location);
  return true;
}

// Precomposed (NFC), then cut to the token size, as the hub of the two
// does: text below U+0300 holds no combining mark and nothing that
// composes, so it is its own NFC and only cut.
class TnxFulltextPreComposeCutTransformer final : public TnxInterfacedObject,
                                                  public InxWideStringTransformer {
public:
  // A negative length counts as 0. FCut must stay declared before FBoth, since members are built
  // in declaration order and the hub shares it.
  explicit TnxFulltextPreComposeCutTransformer(int32_t maxLength)
      : FMaxLength(size_t(std::max(maxLength, 0))),
        FCut(new TnxWideStringTruncateTransformer(maxLength)),
        FBoth(new TnxWideStringTransformerHub(
            {TnxWideStringTransformerRef(new TnxWideStringPreComposeTransformer), FCut})) {}
  // One unit from U+0300 up sends the whole text through both steps. A precomposed U+00E9 is only
  // cut, while "e" followed by U+0301 is composed first and cut after, so the limit applies to the
  // composed form.
  TnxWideString Transform(std::u16string_view s) const override {
    for (const char16_t c : s)
      if (c >= 0x300) return FBoth->Transform(s);
    return FCut->Transform(s);
  }
  // Whether the text comes out as it is.
  bool Keeps(std::u16string_view s) const noexcept {
    // Lets a caller use the raw text without asking for a transformed copy. Length is counted in
    // UTF-16 units, as the cut counts it, and both conditions must hold.
    return s.size() <= FMaxLength &&
           std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x300; });
  }

private:
  size_t FMaxLength;
  TnxWideStringTransformerRef FCut;
  TnxWideStringTransformerRef FBoth;
};

// A key insert, find or delete the index engine refused.
[[noreturn]] void RaiseKeyViolation(bool bitArray) {
  // Both classes carry the same code; the flag picks the exception class that tells which kind of
  // index refused.
  if (bitArray) throw EnxBitArrayTokenIndexCursorEngineException::CreateByCode(DBIERR_KEYVIOL);
  throw EnxMainIndexTokenIndexCursorEngineException::CreateByCode(DBIERR_KEYVIOL);
}

}  // namespace

// ------------------------------------------------------------------- root

TnxFulltextCursorEngine::TnxFulltextCursorEngine(TnxBaseFulltextTableEngine& tableEngine,
                                                 InxFulltextBlobCursor* cursor)
    : FTableEngine(&nxFulltextCast<TnxFulltextTableEngine>(tableEngine)), FCursor(cursor) {
  CreateIndexEngines();
}

TnxFulltextCursorEngine::~TnxFulltextCursorEngine() = default;

void TnxFulltextCursorEngine::CreateIndexEngines() {
  // One cursor engine per index, in the table engine's order. The class comes from the registry by
  // a name derived from the table engine's class name.
  for (int32_t i = 0; i < FTableEngine->GetIndexCount(); ++i) {
    TnxFulltextIndexTableEngine& index = FTableEngine->GetIndex(i);
    FIndexes.push_back(nxGetRegisteredClass<TnxFulltextIndexCursorEngine>(
                           nxFulltextIndexEngineWord, nxFulltextCursorEngineName(index.ClassName()))
                           .Create(*this, index));
  }
}

TnxResult TnxFulltextCursorEngine::RecordChanged(TnxBaseTransaction* transaction,
                                                 const void* oldRecord, TnxRefNr newRefNr,
                                                 const void* newRecord, TnxRefNr oldRefNr) {
  // Runs from the last index to the first; the test before the decrement makes an empty list fall
  // through. The first nonzero code ends the walk, and nothing here takes back what indexes
  // already visited have changed.
  for (size_t i = FIndexes.size(); i-- > 0;)
    if (const TnxResult code =
            FIndexes[i]->RecordChanged(transaction, oldRecord, newRefNr, newRecord, oldRefNr))
      return code;
  return 0;
}

// -------------------------------------------------------- full-text index

TnxClassRegistry* TnxFulltextIndexCursorEngine::GetClassRegistry() noexcept {
  // Built on first use, so registrations do not depend on the order of static initialization.
  // Extractors, filters and token indexes keep registries of their own in the same way.
  static TnxClassRegistry registry;
  return &registry;
}

TnxFulltextIndexCursorEngine::TnxFulltextIndexCursorEngine(TnxFulltextCursorEngine& parent,
                                                           TnxFulltextIndexTableEngine& tableEngine)
    : FParent(&parent), FTableEngine(&tableEngine) {
  // Two extractor hubs over the same table engine: a hub holds a record and a reading position,
  // and the old and new versions must be read independently.
  FOldExtractors = nxFulltextCast<TnxTokenExtractorHubCursorEngine>(
      TnxBaseTokenExtractorCursorEngine::CreateForTableEngine(*this, tableEngine.ExtractorHub(),
                                                              nullptr));
  FNewExtractors = nxFulltextCast<TnxTokenExtractorHubCursorEngine>(
      TnxBaseTokenExtractorCursorEngine::CreateForTableEngine(*this, tableEngine.ExtractorHub(),
                                                              nullptr));
  FOldFilters = TnxBaseTokenFilterCursorEngine::CreateHub(*this, FOldExtractors.get(),
                                                          tableEngine.FilterHub());
  FNewFilters = TnxBaseTokenFilterCursorEngine::CreateHub(*this, FNewExtractors.get(),
                                                          tableEngine.FilterHub());
  // Mind the order of the arguments: the new source comes before the old one here, the reverse of
  // the order in which the chains are built above.
  FTokenIndexes = nxFulltextCast<TnxTokenIndexHubCursorEngine>(
      TnxBaseTokenIndexCursorEngine::CreateForTableEngine(
          *this, FNewFilters.get(), FOldFilters.get(), tableEngine.TokenIndexHub(), nullptr));
}

TnxFulltextIndexCursorEngine::~TnxFulltextIndexCursorEngine() {
  // Users of a source go before it.
  FTokenIndexes.reset();
  // The filters hold plain pointers to the extractors and the token indexes plain pointers to the
  // filters, so the teardown runs against the direction the tokens take.
  FNewFilters.reset();
  FOldFilters.reset();
}

TnxResult TnxFulltextIndexCursorEngine::RecordChanged(TnxBaseTransaction* transaction,
                                                      const void* oldRecord, TnxRefNr newRefNr,
                                                      const void* newRecord, TnxRefNr oldRefNr) {
  // Both records must be set before the token indexes run, since these pull tokens at once. The
  // flag marks the old chain, so that its BLOB reads ask for the old version of the text. A null
  // record simply yields no field tokens.
  FOldExtractors->SetRecord(oldRecord, true, oldRefNr);
  FNewExtractors->SetRecord(newRecord, false, newRefNr);
  return FTokenIndexes->RecordChanged(transaction, oldRecord, newRefNr, newRecord, oldRefNr);
}

// ------------------------------------------------------------- extractors

void TnxTokenExtractorSourceRedirectorCursorEngine::Reset() { FExtractor->RawReset(); }

// Must use the raw call: NextToken of the extractor goes to its filters, which read from this
// redirector, and the two would call each other without end.
TnxTokenRef TnxTokenExtractorSourceRedirectorCursorEngine::NextToken() {
  return FExtractor->RawNextToken();
}

TnxClassRegistry* TnxBaseTokenExtractorCursorEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseTokenExtractorCursorEngine>
TnxBaseTokenExtractorCursorEngine::CreateForTableEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenExtractorTableEngine& tableEngine,
    TnxTokenExtractorHubCursorEngine* hub) {
  return nxGetRegisteredClass<TnxBaseTokenExtractorCursorEngine>(
             nxTokenExtractorEngineWord, nxFulltextCursorEngineName(tableEngine.ClassName()))
      .Create(parent, tableEngine, hub);
}

TnxBaseTokenExtractorCursorEngine::TnxBaseTokenExtractorCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenExtractorTableEngine& tableEngine,
    TnxTokenExtractorHubCursorEngine* hub)
    : TnxBaseTokenSourceCursorEngine(parent), FHub(hub), FTableEngine(&tableEngine) {
  // An extractor with filters of its own puts them between itself and its readers: the filters
  // read the redirector, the redirector reads the extractor's raw tokens, and NextToken returns
  // what the filters let out.
  if (TnxTokenFilterHubTableEngine* filters = tableEngine.FilterHub()) {
    FRedirector = std::make_unique<TnxTokenExtractorSourceRedirectorCursorEngine>(parent, *this);
    FFilters = TnxBaseTokenFilterCursorEngine::CreateHub(parent, FRedirector.get(), *filters);
  }
}

// The filters point at the redirector, so they go while it still exists.
TnxBaseTokenExtractorCursorEngine::~TnxBaseTokenExtractorCursorEngine() { FFilters.reset(); }

// With filters present the reset is given to them rather than to the raw extractor, so that their
// own reading state is dropped as well.
void TnxBaseTokenExtractorCursorEngine::Reset() {
  if (FFilters)
    FFilters->Reset();
  else
    RawReset();
}

TnxTokenRef TnxBaseTokenExtractorCursorEngine::NextToken() {
  return FFilters ? FFilters->NextToken() : RawNextToken();
}

// An extractor without state per record need not override this; the hub and the field extractor
// do.
void TnxBaseTokenExtractorCursorEngine::SetRecord(const void*, bool, TnxRefNr) {}

TnxTokenExtractorHubCursorEngine::TnxTokenExtractorHubCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenExtractorTableEngine& tableEngine,
    TnxTokenExtractorHubCursorEngine* hub)
    : TnxBaseTokenExtractorCursorEngine(parent, tableEngine, hub),
      FHubTableEngine(&nxFulltextCast<TnxTokenExtractorHubTableEngine>(tableEngine)) {
  CreateExtractors();
}

TnxTokenExtractorHubCursorEngine::~TnxTokenExtractorHubCursorEngine() = default;

void TnxTokenExtractorHubCursorEngine::CreateExtractors() {
  // The position in FEntries is the extractor number that tokens carry and under which per-field
  // entries are stored, so the order must follow the table engine.
  for (int32_t i = 0; i < FHubTableEngine->GetExtractorCount(); ++i)
    FEntries.push_back(CreateForTableEngine(Parent(), FHubTableEngine->GetExtractor(i), this));
}

void TnxTokenExtractorHubCursorEngine::SetRecord(const void* record, bool oldVersion,
                                                 TnxRefNr refNr) {
  for (auto& extractor : FEntries) extractor->SetRecord(record, oldVersion, refNr);
}

void TnxTokenExtractorHubCursorEngine::RawReset() {
  // Calls Reset, not RawReset, so that an extractor's own filters are rewound too.
  for (auto& extractor : FEntries) extractor->Reset();
  FPosition = 0;
}

// Reads the extractors one after the other. If extractor 0 gives "a" and "b", 1 gives nothing and
// 2 gives "c", the result is a(0), b(0), c(2), then null. An extractor that has run dry is left
// for good until the next reset.
TnxTokenRef TnxTokenExtractorHubCursorEngine::RawNextToken() {
  while (FPosition < GetExtractorCount()) {
    TnxTokenRef token = FEntries[size_t(FPosition)]->NextToken();
    if (!token) {
      ++FPosition;
      continue;
    }
    // A field extractor emits its token with number 0, so tokens from later positions are made
    // anew with the right number. Without this, entries of different fields would fall together
    // under extractor 0.
    if (token->GetExtractorIndex() != FPosition)
      token = nxNewToken(token->GetText(), token->GetDistance(), int16_t(FPosition));
    return token;
  }
  return nullptr;
}

TnxFieldTokenExtractorCursorEngine::TnxFieldTokenExtractorCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenExtractorTableEngine& tableEngine,
    TnxTokenExtractorHubCursorEngine* hub)
    : TnxBaseTokenExtractorCursorEngine(parent, tableEngine, hub) {
  auto& fieldEngine = nxFulltextCast<TnxFieldTokenExtractorTableEngine>(tableEngine);
  FField = fieldEngine.FieldDescriptor().GetFieldDescriptor();
  // Leaving early, here or for a field type without a case below, leaves no conversion chosen.
  // RawNextToken and ReadText then yield nothing instead of failing.
  if (!FField) return;
  FFields = dynamic_cast<TnxFieldsDescriptor*>(FField->GetOwner());
  if (!FFields) return;
  // A code page of 0 means that the bytes are widened one by one instead of converted.
  FCodePage = FField->GetStorageCodePage();
  switch (FField->FieldType()) {
    case nxtShortString: FConversion = &TnxFieldTokenExtractorCursorEngine::ShortStringConvert; break;
    case nxtNullString: FConversion = &TnxFieldTokenExtractorCursorEngine::NullStringConvert; break;
    case nxtWideString: FConversion = &TnxFieldTokenExtractorCursorEngine::WideStringConvert; break;
    case nxtBlobMemo: FConversion = &TnxFieldTokenExtractorCursorEngine::BlobMemoConvert; break;
    case nxtBlobWideMemo:
      FConversion = &TnxFieldTokenExtractorCursorEngine::BlobWideMemoConvert;
      break;
    default: break;
  }
}

// Keeps the pointer and reads nothing yet, so the record must stay valid until the tokens have
// been pulled.
void TnxFieldTokenExtractorCursorEngine::SetRecord(const void* record, bool oldVersion, TnxRefNr) {
  FRecord = static_cast<const uint8_t*>(record);
  FOldVersion = oldVersion;
}

// A field gives at most one token: its whole text, which filters may split later. FUsed is set
// before the read, so an empty or null field is not read again on the next call.
TnxTokenRef TnxFieldTokenExtractorCursorEngine::RawNextToken() {
  if (FUsed || !FConversion || !FRecord) return nullptr;
  FUsed = true;
  if (!ReadText(FRecord, FOutput.Prepare())) return nullptr;
  return FOutput.Emit(0, 0);
}

bool TnxFieldTokenExtractorCursorEngine::ReadText(const uint8_t* record,
                                                  TnxWideString& text) const {
  // Cleared first, so that a null field leaves no text of an earlier record behind.
  text.clear();
  if (!FConversion || !record || FFields->TestNullFlag(FField->FieldNumber(), record))
    return false;
  // The conversion gets the address of the field inside the record, not the record itself.
  return (this->*FConversion)(record + FField->fdOffset(), text);
}

namespace {

// Bytes in the code page (0: each byte widened) as UTF-16.
void ConvertBytes(uint32_t codePage, std::string_view bytes, TnxWideString& text,
                  const char* action) {
  // Makes room for one unit per byte and cuts to the count the conversion reports. In UTF-8 the
  // two bytes of U+00E9 become one unit, so the text shrinks from 2 to 1.
  text.resize(bytes.size());
  if (codePage == 0) {
    nxWidenBytes(bytes.data(), text.data(), bytes.size());
    return;
  }
  size_t count = 0;
  if (!MultiByteToWideChars(codePage, bytes, text.data(), text.size(), count))
    nxRaiseLastOSError(action);
  text.resize(count);
}

}  // namespace

// The field is a length byte followed by its characters. With fdLength 11 there is room for 10, so
// a stored length of 200 is taken as 10; an fdLength of 0 or less leaves none.
bool TnxFieldTokenExtractorCursorEngine::ShortStringConvert(const uint8_t* field,
                                                            TnxWideString& text) const {
  // The length byte is stored data: it counts only bytes inside the field.
  const size_t length = std::min<size_t>(field[0], size_t(std::max(FField->fdLength() - 1, 0)));
  if (length == 0) return false;
  ConvertBytes(FCodePage, {reinterpret_cast<const char*>(field + 1), length}, text,
               rsnxFteceShortStringConvert);
  return !text.empty();
}

// Text ends at the first zero byte or, when there is none, at the field's end. The bytes 'a', 'b',
// 0, 'x' in a field of 4 give "ab".
bool TnxFieldTokenExtractorCursorEngine::NullStringConvert(const uint8_t* field,
                                                           TnxWideString& text) const {
  const size_t size = size_t(std::max(FField->fdLength(), 0));
  const auto* end = static_cast<const uint8_t*>(std::memchr(field, 0, size));
  const size_t length = end ? size_t(end - field) : size;
  if (length == 0) return false;
  ConvertBytes(FCodePage, {reinterpret_cast<const char*>(field), length}, text,
               rsnxFteceNullStringConvert);
  return !text.empty();
}

// fdLength is in bytes, so it is halved, and an odd last byte is left out. The scan stops at a
// zero unit or at the last whole unit, so a full field needs no terminator.
bool TnxFieldTokenExtractorCursorEngine::WideStringConvert(const uint8_t* field,
                                                           TnxWideString& text) const {
  const size_t units = size_t(std::max(FField->fdLength(), 0)) / 2;
  size_t length = 0;
  for (; length < units; ++length) {
    char16_t c;
    // Copied because the field may start at an odd address.
    std::memcpy(&c, field + 2 * length, 2);
    if (c == 0) break;
  }
  if (length == 0) return false;
  text.resize(length);
  std::memcpy(text.data(), field, 2 * length);
  return true;
}

bool TnxFieldTokenExtractorCursorEngine::ReadBlob(const uint8_t* field, std::string& bytes) const {
  TnxBlobNr blobNr;
  // The record holds the number of the BLOB, not its text. Zero means that no BLOB was stored,
  // which counts as no text, as does a missing cursor.
  std::memcpy(&blobNr, field, sizeof blobNr);
  if (blobNr == 0) return false;
  InxFulltextBlobCursor* cursor = Parent().Parent().Cursor();
  if (!cursor) return false;
  const int32_t fieldNo = FField->FieldNumber();
  TnxNestedOperationGuard nested;
  uint32_t length = 0;
  // A failed read fails the change: indexing the record as text-less would
  // lose its text from the index, or keep stale text there.
  if (const TnxResult code = cursor->DoBlobGetLength(fieldNo, length, FOldVersion, blobNr))
    throw EnxBaseTokenExtractorCursorEngineException::CreateByCode(code);
  if (length == 0) return false;
  bytes.resize(length);
  // The length was asked for in a call of its own, so the stream limits the read to that room. If
  // fewer bytes arrive, the resize below cuts the tail that was not written.
  TnxBoundedBufferStream stream(bytes.data(), bytes.size());
  if (const TnxResult code = cursor->DoBlobRead(fieldNo, 0, FOldVersion, stream, length, blobNr))
    throw EnxBaseTokenExtractorCursorEngineException::CreateByCode(code);
  bytes.resize(stream.Written());
  return !bytes.empty();
}

bool TnxFieldTokenExtractorCursorEngine::BlobMemoConvert(const uint8_t* field,
                                                         TnxWideString& text) const {
  std::string bytes;
  if (!ReadBlob(field, bytes)) return false;
  // Follows the same rule for code page 0 as ConvertBytes.
  if (FCodePage == 0) {
    text.resize(bytes.size());
    nxWidenBytes(bytes.data(), text.data(), bytes.size());
  } else {
    text = nxStringToWideString(bytes, FCodePage);
  }
  return !text.empty();
}

bool TnxFieldTokenExtractorCursorEngine::BlobWideMemoConvert(const uint8_t* field,
                                                             TnxWideString& text) const {
  std::string bytes;
  if (!ReadBlob(field, bytes)) return false;
  // Halving drops an odd last byte: 7 bytes give 3 units and the copy takes 6.
  text.resize(bytes.size() / 2);
  std::memcpy(text.data(), bytes.data(), 2 * text.size());
  return !text.empty();
}

// ---------------------------------------------------------------- filters

TnxClassRegistry* TnxBaseTokenFilterCursorEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseTokenFilterCursorEngine> TnxBaseTokenFilterCursorEngine::CreateForTableEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub) {
  return nxGetRegisteredClass<TnxBaseTokenFilterCursorEngine>(
             nxTokenFilterEngineWord, nxFulltextCursorEngineName(tableEngine.ClassName()))
      .Create(parent, source, tableEngine, hub);
}

// The hub is made through the same registry as a plain filter, with no hub above it. The cast then
// gives the callers the concrete hub type they store.
std::unique_ptr<TnxTokenFilterHubCursorEngine> TnxBaseTokenFilterCursorEngine::CreateHub(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxTokenFilterHubTableEngine& tableEngine) {
  return nxFulltextCast<TnxTokenFilterHubCursorEngine>(
      CreateForTableEngine(parent, source, tableEngine, nullptr));
}

TnxTokenFilterHubCursorEngine::TnxTokenFilterHubCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub)
    : TnxBaseTokenFilterCursorEngine(parent, source, tableEngine, hub),
      FHubTableEngine(&nxFulltextCast<TnxTokenFilterHubTableEngine>(tableEngine)) {
  CreateFilters();
}

TnxTokenFilterHubCursorEngine::~TnxTokenFilterHubCursorEngine() {
  // A filter reads from the one before it: the last goes first.
  while (!FEntries.empty()) FEntries.pop_back();
}

// Builds a chain: with source S and filters F0 and F1, F0 reads S, F1 reads F0 and FOutput is F1.
// Without filters FOutput is the source itself, so an empty hub passes tokens through unchanged.
void TnxTokenFilterHubCursorEngine::CreateFilters() {
  TnxBaseTokenSourceCursorEngine* previous = Source();
  for (int32_t i = 0; i < FHubTableEngine->GetFilterCount(); ++i) {
    FEntries.push_back(
        CreateForTableEngine(Parent(), previous, FHubTableEngine->GetFilter(i), this));
    // The plain pointer stays good when the vector grows, because growth moves the owning pointers
    // and not the filters.
    previous = FEntries.back().get();
  }
  FOutput = previous;
}

void TnxTokenFilterHubCursorEngine::Reset() {
  if (FOutput) FOutput->Reset();
}

TnxTokenRef TnxTokenFilterHubCursorEngine::NextToken() {
  return FOutput ? FOutput->NextToken() : nullptr;
}

TnxBaseSeparatorTokenFilterCursorEngine::TnxBaseSeparatorTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub)
    : TnxBaseTokenFilterCursorEngine(parent, source, tableEngine, hub) {
  // A descriptor of another kind leaves the distance at its initial value.
  if (auto* d = dynamic_cast<TnxBaseSeparatorTokenFilterDescriptor*>(&tableEngine.Descriptor()))
    FSeparatorDistance = d->SeparatorDistance();
}

// Asks IsSeparator once for each of the first 256 units, so that scanning common text costs a
// table look-up. The answers depend on the derived class, so the table must be built after that
// class has set its separators.
void TnxBaseSeparatorTokenFilterCursorEngine::CacheLatin1Separators() {
  for (size_t c = 0; c < FLatin1.size(); ++c) FLatin1[c] = IsSeparator(char16_t(c));
  FLatin1Cached = true;
}

void TnxBaseSeparatorTokenFilterCursorEngine::Reset() {
  if (!FLatin1Cached) CacheLatin1Separators();
  FInput.reset();
  // These point into the text of FInput and must go together with it; otherwise the next word
  // would be read from a released token.
  FInputNext = FInputEnd = nullptr;
  TnxBaseTokenFilterCursorEngine::Reset();
}

// Gives the next word without making a token for it. Take "ab cd" with distance 0 and a separator
// distance of 3: the first call gives "ab" with 0, the second skips the blank and gives "cd" with
// 3. Whole means that the current token should be taken as it is through TakeWhole; End means that
// the source is empty. The word's text points into the current input token, so it is good until
// the next call or reset.
TnxBaseSeparatorTokenFilterCursorEngine::TWordKind TnxBaseSeparatorTokenFilterCursorEngine::NextWord(
    TWord& word) {
  if (!FLatin1Cached) CacheLatin1Separators();
  const bool* const latin1 = FLatin1.data();
  // Units from 256 up have no table entry and are asked for one by one.
  const auto separates = [this, latin1](char16_t c) {
    return c < 256 ? latin1[c] : IsSeparator(c);
  };
  // Goes round again when a token ends in separators. For "ab " the second call finds no word
  // after the blank, drops the token and fetches the next one.
  for (;;) {
    // A token read to its end is kept until the next call: the last
    // word's text lies in it.
    if (FInput && FInputNext == FInputEnd) FInput.reset();
    if (!FInput) {
      FInput = TnxBaseTokenFilterCursorEngine::NextToken();
      if (!FInput) return TWordKind::End;
      const TnxWideString& text = FInput->GetText();
      FInputBegin = FInputNext = text.data();
      FInputEnd = FInputBegin + text.size();
      FNextDistance = FInput->GetDistance();
      FInputExtractorIndex = FInput->GetExtractorIndex();
      // An empty text goes on as it came.
      if (FInputBegin == FInputEnd) return TWordKind::Whole;
    }
    // The scan keeps to locals: members written in the loop would be
    // stored on every unit.
    const char16_t* const end = FInputEnd;
    const char16_t* p = FInputNext;
    const char16_t* const skippedFrom = p;
    while (p < end && separates(*p)) ++p;
    // The larger of the two distances, not their sum: a run of separators counts once however long
    // it is, and a larger distance already due is kept.
    if (p > skippedFrom) FNextDistance = std::max(FNextDistance, FSeparatorDistance);
    const char16_t* const start = p;
    while (p < end && !separates(*p)) ++p;
    // Stored before the decisions below, since both ways out need it: on Whole it marks the token
    // as read to its end.
    FInputNext = p;
    // No separator at all: the token goes on as it came.
    if (start == FInputBegin && p == end) return TWordKind::Whole;
    if (p > start) {
      word.Text = std::u16string_view(start, size_t(p - start));
      word.Distance = FNextDistance;
      word.ExtractorIndex = FInputExtractorIndex;
      // A further word of the same token starts from distance 1, which a separator may raise. At
      // the token's end this is left out, because the next token brings its own distance.
      if (p != end) FNextDistance = 1;
      return TWordKind::Word;
    }
  }
}

// Makes a token for a split word only; an unsplit one is passed on, which saves a copy.
TnxTokenRef TnxBaseSeparatorTokenFilterCursorEngine::NextToken() {
  TWord word;
  switch (NextWord(word)) {
    case TWordKind::End: return nullptr;
    case TWordKind::Whole: return TakeWhole();
    case TWordKind::Word: break;
  }
  return FOutput.Emit(word.Text, word.Distance, word.ExtractorIndex);
}

TnxWideCharSeparatorTokenFilterCursorEngine::TnxWideCharSeparatorTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub)
    : TnxBaseSeparatorTokenFilterCursorEngine(parent, source, tableEngine, hub) {
  if (auto* d = dynamic_cast<TnxWideCharSeparatorTokenFilterDescriptor*>(&tableEngine.Descriptor()))
    FSeparator = d->SeparatorChar();
  // Has to follow the assignment of FSeparator, or the table would describe the initial separator
  // and words would be split in the wrong places.
  CacheLatin1Separators();
}

TnxCategorySeparatorTokenFilterCursorEngine::TnxCategorySeparatorTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub)
    : TnxBaseSeparatorTokenFilterCursorEngine(parent, source, tableEngine, hub),
      FCategories(nxDefaultSeparatorCategories) {
  // With a descriptor of another kind the default categories chosen above stay in force.
  if (auto* d = dynamic_cast<TnxCategorySeparatorTokenFilterDescriptor*>(&tableEngine.Descriptor()))
    FCategories = d->SeparatorCategories();
  CacheLatin1Separators();
}

void TnxTransformerTokenFilterCursorEngine::CacheLatin1Map() {
  if (!FTransformer) return;
  for (char16_t c = 0; c < 256; ++c) {
    const char16_t unit[1] = {c};
    const TnxWideString mapped = FTransformer->Transform(std::u16string_view(unit, 1));
    // A unit that maps to more or less than one unit leaves every text to
    // the transformer.
    if (mapped.size() != 1) return;
    FLatin1Map[c] = mapped[0];
  }
  // Set at the very end, so a table that was given up halfway is not consulted. An entry may lie
  // above 255: the upper case of U+00FF is U+0178, which is why the table holds full units.
  FLatin1MapCached = true;
}

// FWordSource is set only when the filter right before this one is a separator. With another
// source it is null, and NextToken works on whole tokens.
TnxTransformerTokenFilterCursorEngine::TnxTransformerTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub)
    : TnxBaseTokenFilterCursorEngine(parent, source, tableEngine, hub),
      FWordSource(dynamic_cast<TnxBaseSeparatorTokenFilterCursorEngine*>(source)) {}

TnxTokenRef TnxTransformerTokenFilterCursorEngine::NextToken() {
  if (!FWordSource || !FLatin1MapCached)
    return MapToken(TnxBaseTokenFilterCursorEngine::NextToken());
  // Behind a separator the words are taken from it without a token each
  // and mapped straight into this filter's own.
  TnxBaseSeparatorTokenFilterCursorEngine::TWord word;
  switch (FWordSource->NextWord(word)) {
    case TnxBaseSeparatorTokenFilterCursorEngine::TWordKind::End: return nullptr;
    case TnxBaseSeparatorTokenFilterCursorEngine::TWordKind::Whole:
      return MapToken(FWordSource->TakeWhole());
    case TnxBaseSeparatorTokenFilterCursorEngine::TWordKind::Word: break;
  }
  const char16_t* const map = FLatin1Map.data();
  // The word is copied into this filter's own output and mapped there in place; the separator's
  // text stays as it was.
  TnxWideString& text = FOutput.Assign(word.Text);
  char16_t* const units = text.data();
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i) {
    const char16_t c = units[i];
    // The table ends here, and the output is already partly mapped, so the whole word is
    // transformed again from its untouched original. For "AB" followed by a Cyrillic letter, the
    // two mapped units are thrown away and the transformer sees all three.
    if (c >= 256) {
      text = FTransformer->Transform(word.Text);
      break;
    }
    units[i] = map[c];
  }
  return FOutput.Emit(word.Distance, word.ExtractorIndex);
}

// Looks for the cheapest way: the same token when nothing changes, the table when the text lies
// below 256, the transformer otherwise. Distance and extractor number are carried over in each
// case.
TnxTokenRef TnxTransformerTokenFilterCursorEngine::MapToken(TnxTokenRef token) {
  if (!token || !FTransformer) return token;
  const TnxWideString& input = token->GetText();
  if (FLatin1MapCached) {
    const char16_t* const map = FLatin1Map.data();
    const char16_t* const begin = input.data();
    const char16_t* const end = begin + input.size();
    const char16_t* p = begin;
    while (p < end && *p < 256 && map[*p] == *p) ++p;
    // The scan above stops at the first unit that changes or lies outside the table. When
    // lower-casing "abc" it reaches the end and the token is returned without a copy.
    if (p == end) return token;
    // Starts at p, because the units before it have been checked already. They also map to
    // themselves, so below they are copied and not looked up.
    if (std::all_of(p, end, [](char16_t c) { return c < 256; })) {
      TnxWideString& text = FOutput.Prepare();
      text.resize(input.size());
      char16_t* out = text.data();
      std::copy(begin, p, out);
      for (out += p - begin; p < end; ++p) *out++ = map[*p];
      return FOutput.Emit(token->GetDistance(), token->GetExtractorIndex());
    }
  }
  TnxWideString text = FTransformer->Transform(input);
  // A token the transformer leaves as it is serves as its own copy.
  if (text == input) return token;
  FOutput.Prepare() = std::move(text);
  return FOutput.Emit(token->GetDistance(), token->GetExtractorIndex());
}

TnxBaseLocaleMappingTokenFilterCursorEngine::TnxBaseLocaleMappingTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub)
    : TnxTransformerTokenFilterCursorEngine(parent, source, tableEngine, hub) {
  auto& d =
      nxFulltextCast<TnxBaseLocaleMappingTokenFilterDescriptor>(tableEngine.Descriptor());
  // The transformer gets the flags as the descriptor gives them, together with the locale, or 0
  // when the descriptor has none.
  const uint32_t flags = uint32_t(d.GetMappingFlags());
  FTransformer = TnxWideStringTransformerRef(
      new TnxWideStringLocaleMappingTransformer(EffectiveLocale(d), flags));
  // Lower and upper case map unit by unit; other mappings look at more.
  const uint32_t caseOnly = flags & ~LCMAP_LINGUISTIC_CASING;
  // Anything besides plain lower or upper casing makes the comparison fail, and the text goes to
  // the transformer. The linguistic casing flag is masked out first, so it does not stand in the
  // way. The table is filled by calling FTransformer, which must therefore be set before.
  if (caseOnly == LCMAP_LOWERCASE || caseOnly == LCMAP_UPPERCASE) CacheLatin1Map();
}

TnxBaseFoldStringTokenFilterCursorEngine::TnxBaseFoldStringTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub)
    : TnxTransformerTokenFilterCursorEngine(parent, source, tableEngine, hub) {
  auto& d = nxFulltextCast<TnxBaseFoldStringTokenFilterDescriptor>(tableEngine.Descriptor());
  // No table is built here, so MapToken hands the complete text to the transformer. Folding may
  // join or split units, which a table of single units cannot express.
  FTransformer =
      TnxWideStringTransformerRef(new TnxWideStringFoldStringTransformer(uint32_t(d.GetFoldFlags())));
}

// ---------------------------------------------------------- token indexes

TnxClassRegistry* TnxBaseTokenIndexCursorEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseTokenIndexCursorEngine> TnxBaseTokenIndexCursorEngine::CreateForTableEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* newSource,
    TnxBaseTokenSourceCursorEngine* oldSource, TnxBaseTokenIndexTableEngine& tableEngine,
    TnxTokenIndexHubCursorEngine* hub) {
  return nxGetRegisteredClass<TnxBaseTokenIndexCursorEngine>(
             nxTokenIndexEngineWord, nxFulltextCursorEngineName(tableEngine.ClassName()))
      .Create(parent, newSource, oldSource, tableEngine, hub);
}

TnxBaseTokenIndexCursorEngine::TnxBaseTokenIndexCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* newSource,
    TnxBaseTokenSourceCursorEngine* oldSource, TnxBaseTokenIndexTableEngine& tableEngine,
    TnxTokenIndexHubCursorEngine* hub)
    : FParent(&parent), FHub(hub), FTableEngine(&tableEngine), FOldSource(oldSource),
      FNewSource(newSource) {
  // Filters that belong to this index alone are set on both sides. Old and new tokens must go
  // through the same steps, or an unchanged text would look changed and a delete would look for a
  // key that was not stored. The sources are then redirected to the filter outputs.
  if (TnxTokenFilterHubTableEngine* filters = tableEngine.FilterHub()) {
    FOldFilters = TnxBaseTokenFilterCursorEngine::CreateHub(parent, oldSource, *filters);
    FNewFilters = TnxBaseTokenFilterCursorEngine::CreateHub(parent, newSource, *filters);
    FOldSource = FOldFilters.get();
    FNewSource = FNewFilters.get();
  }
}

TnxBaseTokenIndexCursorEngine::~TnxBaseTokenIndexCursorEngine() = default;

// The base knows no way to store tokens, so it records an error for the thread and returns its
// code instead of throwing.
TnxResult TnxBaseTokenIndexCursorEngine::RecordChanged(TnxBaseTransaction*, const void*, TnxRefNr,
                                                       const void*, TnxRefNr) {
  return EnxBaseException::ReturnThreadError(DBIERR_NOTSUPPORTED, "");
}

TnxTokenIndexHubCursorEngine::TnxTokenIndexHubCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* newSource,
    TnxBaseTokenSourceCursorEngine* oldSource, TnxBaseTokenIndexTableEngine& tableEngine,
    TnxTokenIndexHubCursorEngine* hub)
    : TnxBaseTokenIndexCursorEngine(parent, newSource, oldSource, tableEngine, hub),
      FHubTableEngine(&nxFulltextCast<TnxTokenIndexHubTableEngine>(tableEngine)) {
  CreateTokenIndexes();
}

TnxTokenIndexHubCursorEngine::~TnxTokenIndexHubCursorEngine() = default;

void TnxTokenIndexHubCursorEngine::CreateTokenIndexes() {
  // The entries get this hub's sources, which already include its own filters, and so they share
  // them. That works because each reader resets the source before it pulls tokens.
  for (int32_t i = 0; i < FHubTableEngine->GetTokenIndexCount(); ++i)
    FEntries.push_back(CreateForTableEngine(Parent(), NewSource(), OldSource(),
                                            FHubTableEngine->GetTokenIndex(i), this));
}

TnxResult TnxTokenIndexHubCursorEngine::RecordChanged(TnxBaseTransaction* transaction,
                                                      const void* oldRecord, TnxRefNr newRefNr,
                                                      const void* newRecord, TnxRefNr oldRefNr) {
  // The first nonzero code stops the walk and goes to the caller; later token indexes do not see
  // the change.
  for (auto& index : FEntries)
    if (const TnxResult code =
            index->RecordChanged(transaction, oldRecord, newRefNr, newRecord, oldRefNr))
      return code;
  return 0;
}

// ----------------------------------------------------------- token sets

namespace {

// The upper half is folded into the lower at the end because callers mask the value down to its
// low bits to find a slot.
uint64_t FulltextTextHash(std::u16string_view text) noexcept {
  uint64_t hash = 14695981039346656037ull;
  for (const char16_t c : text) hash = (hash ^ uint64_t(c)) * 1099511628211ull;
  return hash ^ (hash >> 32);
}

// The distinct strings of a list by their hash (positions + 1; 0 free):
// a repeat is known before it is copied.
class TnxFulltextSeenTexts {
public:
  // True when Text is not in the list yet; it is then taken as the list's
  // next string.
  bool Take(std::u16string_view text, const TnxTokenList& list) {
    // Keeps the table at most half full, so a free slot exists and the search below ends. A new
    // table has no slots and grows to 64; with 32 strings held, 2 * 33 is above 64 and it grows to
    // 128.
    if (2 * (list.size() + 1) > FSlots.size()) Grow(list);
    const size_t mask = FSlots.size() - 1;
    for (size_t at = size_t(FulltextTextHash(text)) & mask;; at = (at + 1) & mask) {
      if (FSlots[at] == 0) {
        // Names the string before it is in the list, so after a true answer the caller must append
        // this very text; otherwise later look-ups would read the wrong string or run past the
        // end.
        FSlots[at] = uint32_t(list.size() + 1);
        return true;
      }
      // An equal hash is not enough, as different texts may meet in one slot; lengths and units
      // are compared, and a mismatch moves on to the next slot.
      const TnxWideString& held = list[FSlots[at] - 1];
      if (held.size() == text.size() &&
          std::memcmp(held.data(), text.data(), text.size() * sizeof(char16_t)) == 0)
        return false;
    }
  }

private:
  // Enters the strings again from the list, since a new mask gives other slots. They are known to
  // differ, so the first free slot does without comparing. The size stays a power of two, which
  // the mask requires.
  void Grow(const TnxTokenList& list) {
    FSlots.assign(std::max<size_t>(64, FSlots.size() * 2), 0);
    const size_t mask = FSlots.size() - 1;
    for (size_t i = 0; i < list.size(); ++i) {
      size_t at = size_t(FulltextTextHash(list[i])) & mask;
      while (FSlots[at] != 0) at = (at + 1) & mask;
      FSlots[at] = uint32_t(i + 1);
    }
  }

  std::vector<uint32_t> FSlots;
};

}  // namespace

// Drains the source into lists of distinct tokens. perField keeps one list per extractor,
// allFields alone keeps a single list, and with both the single list is put together from the
// others at the end. Repeats are found by hash as tokens arrive, or by sorting afterwards when an
// order is asked for or the comparer is not the byte comparer.
TnxUniqueTokenContainer::TnxUniqueTokenContainer(TnxBaseTokenSourceCursorEngine* source,
                                                 bool allFields, bool perField,
                                                 const TnxWideStringTransformerRef& transformer,
                                                 const TnxWideStringComparerRef& comparer,
                                                 bool ordered)
    : FComparer(comparer), FTransformer(transformer), FHasAllFields(allFields) {
  if (!source) return;
  // Under the byte comparer equal means the same units: without an order
  // asked for, a hash finds the repeats as they come.
  const bool byHash =
      !ordered && dynamic_cast<const TnxWideStringByteComparer*>(FComparer.get()) != nullptr;
  // Null unless the transformer is the one that can tell beforehand that a text will not change.
  const auto* cut = dynamic_cast<const TnxFulltextPreComposeCutTransformer*>(FTransformer.get());
  std::vector<TnxFulltextSeenTexts> seenPer;
  TnxFulltextSeenTexts seenAll;
  // A source may have been read to its end for another token index, so it is rewound first.
  source->Reset();
  while (TnxTokenRef token = source->NextToken()) {
    TnxTokenList* list = nullptr;
    TnxFulltextSeenTexts* seen = &seenAll;
    if (perField) {
      const size_t x = size_t(token->GetExtractorIndex());
      // Lists appear as extractors deliver tokens, so their number is the highest extractor seen
      // plus one. It may differ between the old and the new version of a record, which
      // ApplyDifference allows for.
      if (x >= FPerExtractor.size()) FPerExtractor.resize(x + 1);
      if (byHash && x >= seenPer.size()) seenPer.resize(x + 1);
      list = &FPerExtractor[x];
      if (byHash) seen = &seenPer[x];
    } else if (allFields) {
      list = &FAllFields;
    }
    // Neither kind of list is wanted; the token is dropped, but the source is still read to its
    // end.
    if (!list) continue;
    const TnxWideString& raw = token->GetText();
    // The raw text equals its transformed form here, so a repeat is recognized before a string is
    // made.
    if (byHash && (!FTransformer || (cut && cut->Keeps(raw)))) {
      if (seen->Take(raw, *list)) list->push_back(raw);
      continue;
    }
    TnxWideString text = FTransformer ? FTransformer->Transform(raw) : raw;
    // Without the hash the repeats go in as well and are removed by SortUnique below.
    if (!byHash || seen->Take(text, *list)) list->push_back(std::move(text));
  }
  if (byHash) {
    if (allFields && perField) {
      for (const TnxTokenList& list : FPerExtractor)
        FAllFields.insert(FAllFields.end(), list.begin(), list.end());
      // A token may be unique in each field and still occur in two of them: {red, car} and {car}
      // join to {red, car, car}, and the last goes.
      DropRepeats(FAllFields);
    }
    // These lists are in order of first appearance, not sorted, and so are of no use to
    // ApplyListDifference.
    return;
  }
  for (TnxTokenList& list : FPerExtractor) SortUnique(list);
  if (allFields && perField)
    for (const TnxTokenList& list : FPerExtractor)
      FAllFields.insert(FAllFields.end(), list.begin(), list.end());
  // Covers the joined list and the one filled directly; when it was not asked for it is empty and
  // returns at once.
  SortUnique(FAllFields);
}

// Keeps the first of equal strings and closes the gaps in place. In [a, b, a, c] the second "a" is
// skipped and "c" moves from position 3 to 2.
void TnxUniqueTokenContainer::DropRepeats(TnxTokenList& list) const {
  if (list.size() < 2) return;
  // At least twice the list's length and a power of two, so that the mask works and a free slot
  // remains: 20 strings need 40 and get 64.
  size_t size = 16;
  while (size < 2 * list.size()) size *= 2;
  // Positions + 1 of the strings kept; 0 for a free slot.
  std::vector<uint32_t> slots(size, 0);
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const TnxWideString& text = list[i];
    size_t at = size_t(FulltextTextHash(text)) & (size - 1);
    bool repeat = false;
    for (; slots[at] != 0; at = (at + 1) & (size - 1))
      if (list[slots[at] - 1] == text) {
        repeat = true;
        break;
      }
    if (repeat) continue;
    // kept is never above i, so no string still to be read is overwritten. The test avoids moving
    // a string onto itself.
    if (kept != i) list[kept] = std::move(list[i]);
    slots[at] = uint32_t(++kept);
  }
  list.resize(kept);
}

TnxUniqueTokenContainer::~TnxUniqueTokenContainer() = default;

void TnxUniqueTokenContainer::SortUnique(TnxTokenList& list) const {
  if (list.size() < 2) return;
  // Positions are sorted, not the strings; the first of equal ones stays.
  std::vector<uint32_t> order(list.size());
  std::iota(order.begin(), order.end(), 0u);
  uint32_t* end;
  if (dynamic_cast<const TnxWideStringByteComparer*>(FComparer.get())) {
    // The byte comparer's order inline: equal means the same units, so
    // which of equal ones stays makes no difference.
    const auto compare = [&](uint32_t a, uint32_t b) {
      const TnxWideString& x = list[a];
      const TnxWideString& y = list[b];
      // Compares bytes as they lie in memory, not unit values: on a little-endian machine U+0100
      // comes before U+0041. When the common part is equal the shorter string comes first, so "ab"
      // precedes "abc". The order must agree with the byte comparer, because ApplyListDifference
      // walks the result with it.
      if (const int r = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()) * 2))
        return r;
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return compare(a, b) < 0; });
    end = std::unique(order.data(), order.data() + order.size(),
                      [&](uint32_t a, uint32_t b) { return compare(a, b) == 0; });
  } else {
    const InxWideStringComparer& comparer = *FComparer;
    // A stable sort, because equal need not mean identical here. When the comparer ignores case
    // and "Red" came before "red", unique keeps "Red".
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return comparer.Compare(list[a], list[b]) < 0;
    });
    end = std::unique(order.data(), order.data() + order.size(), [&](uint32_t a, uint32_t b) {
      return comparer.Compare(list[a], list[b]) == 0;
    });
  }
  TnxTokenList sorted;
  sorted.reserve(size_t(end - order.data()));
  // Each position occurs once in the order, so no string is moved out twice.
  for (const uint32_t* i = order.data(); i != end; ++i) sorted.push_back(std::move(list[*i]));
  list = std::move(sorted);
}

// ------------------------------------------------------ processing engines

void TnxBaseProcessingTokenIndexCursorEngine::CreateComparerAndTransformer() {
  // Run at the end of the derived constructors: GetMaxTokenSize asks the key engine, and before
  // that is set it would answer 0. A locale brings its own comparison and a plain cut; without
  // one, strings are compared by bytes, so they are composed first to make equivalent spellings
  // equal.
  auto& descriptor = TableEngine().Descriptor();
  if (TnxLocaleDescriptor* locale = descriptor.GetLocaleDescriptor()) {
    // The index's own flags, such as ignore case, are joined with those of the locale.
    FComparer = TnxWideStringComparerRef(new TnxWideStringCompareStringWComparer(
        LCID(locale->GetLocale()), GetExtraCompareFlags() | locale->GetCompareFlags()));
    FTransformer =
        TnxWideStringTransformerRef(new TnxWideStringTruncateTransformer(GetMaxTokenSize()));
  } else {
    FComparer = TnxWideStringComparerRef(new TnxWideStringByteComparer);
    FTransformer =
        TnxWideStringTransformerRef(new TnxFulltextPreComposeCutTransformer(GetMaxTokenSize()));
  }
}

// ordered must be true for lists that go to ApplyDifference; for a plain insert or delete it may
// stay false, which permits the hash.
std::unique_ptr<TnxUniqueTokenContainer> TnxBaseProcessingTokenIndexCursorEngine::Collect(
    TnxBaseTokenSourceCursorEngine* source, bool allFields, bool perField, bool ordered) const {
  return std::make_unique<TnxUniqueTokenContainer>(source, allFields, perField, FTransformer,
                                                   FComparer, ordered);
}

void TnxBaseProcessingTokenIndexCursorEngine::ApplyList(TnxBaseTransaction* transaction,
                                                        const TnxTokenList* list, bool insert,
                                                        const TnxTokenTarget& target,
                                                        uint16_t extractorIndex) {
  // Null stands for a list that this container does not keep.
  if (!list) return;
  for (const TnxWideString& text : *list)
    ProcessToken(transaction, text, insert, target, extractorIndex);
}

// A token of the joined list is stored under the reserved number nxAllFieldsExtractor, one of a
// field under that field's extractor number, so the same text can have entries of both kinds.
void TnxBaseProcessingTokenIndexCursorEngine::ApplySet(TnxBaseTransaction* transaction,
                                                       const TnxUniqueTokenContainer& tokens,
                                                       bool insert, const TnxTokenTarget& target) {
  ApplyList(transaction, tokens.AllFields(), insert, target, nxAllFieldsExtractor);
  for (int32_t j = 0; j < tokens.GetExtractorCount(); ++j)
    ApplyList(transaction, tokens.PerExtractor(j), insert, target, uint16_t(j));
}

// Touches only the entries that differ. With old [a, c, d] and new [b, c], "a" is deleted, "b"
// inserted, "c" skipped, and the rest of the old list deletes "d". Equal is what the comparer
// calls equal, so a token that changed only in ways it ignores keeps its entry.
void TnxBaseProcessingTokenIndexCursorEngine::ApplyListDifference(
    TnxBaseTransaction* transaction, const TnxTokenList* oldList,
    const TnxTokenList* newList, const TnxTokenTarget& target, uint16_t extractorIndex) {
  // Without a partner there is nothing to compare, and the one list present is deleted or inserted
  // as a whole.
  if (!oldList || !newList) {
    ApplyList(transaction, oldList, false, target, extractorIndex);
    ApplyList(transaction, newList, true, target, extractorIndex);
    return;
  }
  // Both lists are sorted by the one comparer, so one walk finds the
  // difference.
  size_t o = 0;
  size_t n = 0;
  const size_t oldCount = oldList->size();
  const size_t newCount = newList->size();
  while (o < oldCount && n < newCount) {
    const TnxWideString& oldText = (*oldList)[o];
    const TnxWideString& newText = (*newList)[n];
    const int8_t order = FComparer->Compare(oldText, newText);
    if (order < 0) {
      ProcessToken(transaction, oldText, false, target, extractorIndex);
      ++o;
    } else if (order == 0) {
      ++o;
      ++n;
    } else {
      ProcessToken(transaction, newText, true, target, extractorIndex);
      ++n;
    }
  }
  for (; o < oldCount; ++o)
    ProcessToken(transaction, (*oldList)[o], false, target, extractorIndex);
  for (; n < newCount; ++n)
    ProcessToken(transaction, (*newList)[n], true, target, extractorIndex);
}

void TnxBaseProcessingTokenIndexCursorEngine::ApplyDifference(
    TnxBaseTransaction* transaction, const TnxUniqueTokenContainer& oldTokens,
    const TnxUniqueTokenContainer& newTokens, const TnxTokenTarget& target) {
  ApplyListDifference(transaction, oldTokens.AllFields(), newTokens.AllFields(), target,
                      nxAllFieldsExtractor);
  // The versions may have seen different extractors. With old tokens from extractors 0 to 2 and
  // new ones from 0 alone, list 0 is compared and lists 1 and 2 are deleted whole.
  const int32_t common = std::min(oldTokens.GetExtractorCount(), newTokens.GetExtractorCount());
  for (int32_t j = 0; j < common; ++j)
    ApplyListDifference(transaction, oldTokens.PerExtractor(j), newTokens.PerExtractor(j), target,
                        uint16_t(j));
  for (int32_t j = common; j < oldTokens.GetExtractorCount(); ++j)
    ApplyList(transaction, oldTokens.PerExtractor(j), false, target, uint16_t(j));
  for (int32_t j = common; j < newTokens.GetExtractorCount(); ++j)
    ApplyList(transaction, newTokens.PerExtractor(j), true, target, uint16_t(j));
}

// ------------------------------------------------------ gathered postings

namespace {

// The tokens' keys (made by BuildKey into a key each) in the order of the
// index: the position of each token's key.
template <class TBuild>
std::vector<uint32_t> FulltextKeyOrder(const TnxBaseKeyEngine& keys,
                                       const std::vector<TnxGatheredPostings::TToken>& tokens,
                                       std::vector<uint8_t>& built, TBuild&& buildKey) {
  const size_t length = size_t(keys.KeyLength());
  // The keys lie end to end in one buffer, that of token i at i * length, and they stay where they
  // are: sorting moves the positions. The callers go on using the buffer with the same positions.
  built.assign(tokens.size() * length, 0);
  for (size_t i = 0; i < tokens.size(); ++i) buildKey(tokens[i], built.data() + i * length);
  std::vector<uint32_t> order(tokens.size());
  std::iota(order.begin(), order.end(), 0u);
  // Equal keys keep the order of their tokens, and both callers then find them side by side as one
  // run.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return keys.CompareKeysFull(built.data() + a * length, built.data() + b * length) < 0;
  });
  return order;
}

// Entries of a main index: every token's keys with the record references,
// in key order (the token, then the reference: the location takes no part
// in the order). Into an empty index through its loader, else leaf run by
// leaf run.
class TnxFulltextMainIndexPostings final : public TnxGatheredPostings {
public:
  explicit TnxFulltextMainIndexPostings(TnxBaseIndexEngine& index)
      : TnxGatheredPostings({&index}),
        FIndex(index),
        FKeys(nxFulltextCast<TnxMainIndexTokenKeyEngine>(*index.KeyEngine)) {}

protected:
  void Write(TnxBaseTransaction& transaction, std::vector<TToken>& tokens) override {
    if (tokens.empty()) return;
    const size_t length = size_t(FKeys.KeyLength());
    std::vector<uint8_t> tokenKeys;
    const std::vector<uint32_t> order =
        FulltextKeyOrder(FKeys, tokens, tokenKeys, [&](const TToken& token, uint8_t* key) {
          FKeys.BuildTokenKey(token.Text, 0, key);
        });
    size_t total = 0;
    for (const TToken& token : tokens) total += token.Postings.size();
    // Loading is possible only while the index holds no key as this transaction sees it. Otherwise
    // the entries go in as sorted batches through InsertKeys.
    const bool load = FIndex.GetKeyCount(&transaction) == 0;
    std::unique_ptr<TnxBaseIndexLoader> loader;
    if (load) loader = FIndex.CreateLoader(&transaction, total);
    constexpr size_t kChunk = 4096;
    // Room for one batch. When loading, used stays 0, so the first key's place serves for every
    // entry in turn.
    std::vector<uint8_t> keys(kChunk * length);
    std::vector<TnxRefNr> refs(kChunk);
    size_t used = 0;
    auto flush = [&] {
      // InsertKeys answers how many keys it took; fewer than were given means that one was
      // refused.
      if (used > 0 && !load &&
          FIndex.InsertKeys(&transaction, keys.data(), length, refs.data(), used) != used)
        RaiseKeyViolation(false);
      used = 0;
    };
    auto put = [&](uint32_t token, const TPosting& posting) {
      uint8_t* key = keys.data() + used * length;
      std::memcpy(key, tokenKeys.data() + token * length, length);
      // The prepared key was built with location 0. The posting's own location is written over it
      // here, which saves building the key again for each record.
      if (FKeys.IncludeLocation())
        nxStoreUnaligned<uint32_t>(key + FKeys.LocationOffset(), posting.Location);
      if (load) {
        if (!loader->Add(key, TnxRefNr(posting.RefNr))) RaiseKeyViolation(false);
        return;
      }
      refs[used++] = TnxRefNr(posting.RefNr);
      if (used == kChunk) flush();
    };
    const auto byRef = [](const auto& a, const auto& b) { return a.RefNr < b.RefNr; };
    std::vector<std::pair<TPosting, uint32_t>> merged;
    // One round per run of equal keys. The references inside a run must rise, as the index orders
    // equal tokens by reference.
    for (size_t i = 0; i < order.size();) {
      // Tokens the keys find equal (a case apart, under ignore case) make
      // one run of references.
      size_t end = i + 1;
      while (end < order.size() &&
             FKeys.CompareKeysFull(tokenKeys.data() + order[i] * length,
                                   tokenKeys.data() + order[end] * length) == 0)
        ++end;
      if (end == i + 1) {
        std::vector<TPosting>& postings = tokens[order[i]].Postings;
        // Postings that already rise, as when records were added in order, are spared the sort.
        if (!std::is_sorted(postings.begin(), postings.end(), byRef))
          std::stable_sort(postings.begin(), postings.end(), byRef);
        for (const TPosting& posting : postings) put(order[i], posting);
      } else {
        merged.clear();
        for (size_t k = i; k < end; ++k)
          for (const TPosting& posting : tokens[order[k]].Postings)
            merged.push_back({posting, order[k]});
        // Joins the references of tokens with equal keys: "Car" in records 1 and 5 and "car" in 3
        // give 1, 3, 5. Each keeps the number of its token, so its key is copied from its own
        // spelling.
        std::stable_sort(merged.begin(), merged.end(),
                         [](const auto& a, const auto& b) { return a.first.RefNr < b.first.RefNr; });
        for (const auto& [posting, token] : merged) put(token, posting);
      }
      // A token's postings are written: its memory goes now.
      for (size_t k = i; k < end; ++k) std::vector<TPosting>().swap(tokens[order[k]].Postings);
      i = end;
    }
    // Writes the last batch, which is usually not full; when loading it finds nothing to do.
    flush();
    if (loader) loader->Finish();
  }

private:
  TnxBaseIndexEngine& FIndex;
  TnxMainIndexTokenKeyEngine& FKeys;
};

// Bit arrays: per token (extractor, segment) one find of its entry and one
// write of all its bits, or one new array with them all; a new array of a
// segment sets the segment's bit in the token's segment map when there is
// one.
class TnxFulltextBitArrayPostings final : public TnxGatheredPostings {
public:
  // At least one index must be given, since the lead is the forward index or else the reverse one.
  // FReverse is set only when both exist, so a reverse index standing alone is not written twice.
  TnxFulltextBitArrayPostings(TnxBaseBitArrayStorageHandlerTableEngine& storage,
                              TnxBaseIndexEngine* forward, TnxBaseIndexEngine* reverse,
                              bool segmentMap)
      : TnxGatheredPostings(Indexes(forward, reverse)),
        FStorage(storage),
        FLead(forward ? *forward : *reverse),
        FReverse(forward ? reverse : nullptr),
        FLeadKeys(nxFulltextCast<TnxBitArrayTokenKeyEngine>(*FLead.KeyEngine)),
        FSegmentMap(segmentMap) {}

protected:
  void Write(TnxBaseTransaction& transaction, std::vector<TToken>& tokens) override {
    if (tokens.empty()) return;
    const size_t length = size_t(FLeadKeys.KeyLength());
    std::vector<uint8_t> leadKeys;
    const std::vector<uint32_t> order =
        FulltextKeyOrder(FLeadKeys, tokens, leadKeys, [&](const TToken& token, uint8_t* key) {
          FLeadKeys.BuildTokenKey(token.Segment, token.Text, key, int16_t(token.Extractor));
        });
    // Both indexes must be empty for loading; one with keys already has arrays that new bits have
    // to join.
    if (FLead.GetKeyCount(&transaction) == 0 &&
        (!FReverse || FReverse->GetKeyCount(&transaction) == 0)) {
      Load(transaction, tokens, leadKeys, order);
      return;
    }
    std::unique_ptr<TnxBaseIndexPath> path = FLead.CreateIndexPath();
    std::vector<uint32_t> bits;
    for (const uint32_t i : order) {
      TToken& token = tokens[i];
      bits.clear();
      // For bit arrays a posting's location is the bit inside the segment: ProcessToken has split
      // the record's location before adding it.
      for (const TPosting& posting : token.Postings) bits.push_back(posting.Location);
      std::vector<TPosting>().swap(token.Postings);
      // Records mostly come in location order.
      if (!std::is_sorted(bits.begin(), bits.end())) std::sort(bits.begin(), bits.end());
      // True means that the token had no array for this segment, so the segment is new to its map.
      // Bits that went into an existing array leave the map as it is.
      if (Add(transaction, token, leadKeys.data() + i * length, bits, *path) && FSegmentMap) {
        const TToken map{token.Text, token.Extractor, nxSegmentMapSegment, {}};
        std::vector<uint8_t> mapKey(length);
        FLeadKeys.BuildTokenKey(nxSegmentMapSegment, map.Text, mapKey.data(),
                                int16_t(map.Extractor));
        // The map is stored like an ordinary array under the reserved segment number, with segment
        // numbers as its bits. The result is not used, since a map has no map of its own.
        Add(transaction, map, mapKey.data(), {token.Segment}, *path);
      }
    }
  }

private:
  // An array to be made and the token, extractor and segment of its key.
  struct TArray {
    // Points into the caller's tokens, which must outlive the arrays. Only the text and the
    // extractor are read through it, so the postings may be released earlier.
    const TToken* Token;
    uint16_t Segment;
    std::vector<uint32_t> Bits;
    TnxBlobNr Array = 0;
  };

  // Into empty indexes every array is new: the arrays are made (those of
  // tokens the keys find equal as one), then their keys loaded in key order
  // into each index.
  void Load(TnxBaseTransaction& transaction, std::vector<TToken>& tokens,
            const std::vector<uint8_t>& leadKeys, const std::vector<uint32_t>& order) {
    const size_t length = size_t(FLeadKeys.KeyLength());
    std::vector<TArray> arrays;
    for (size_t i = 0; i < order.size();) {
      size_t end = i + 1;
      while (end < order.size() &&
             FLeadKeys.CompareKeysFull(leadKeys.data() + order[i] * length,
                                       leadKeys.data() + order[end] * length) == 0)
        ++end;
      // The first token of a run stands for the run: its text makes the key and the bits of the
      // others join its array.
      TArray array{&tokens[order[i]], tokens[order[i]].Segment, {}};
      for (size_t k = i; k < end; ++k) {
        for (const TPosting& posting : tokens[order[k]].Postings)
          array.Bits.push_back(posting.Location);
        std::vector<TPosting>().swap(tokens[order[k]].Postings);
      }
      arrays.push_back(std::move(array));
      i = end;
    }
    if (FSegmentMap) {
      // Each array's segment is a bit of its token's segment map.
      const size_t count = arrays.size();
      std::vector<uint8_t> mapKeys(count * length);
      for (size_t a = 0; a < count; ++a)
        FLeadKeys.BuildTokenKey(nxSegmentMapSegment, arrays[a].Token->Text,
                                mapKeys.data() + a * length, int16_t(arrays[a].Token->Extractor));
      std::vector<uint32_t> byMap(count);
      std::iota(byMap.begin(), byMap.end(), 0u);
      // Brings together the arrays that share a token and an extractor, whatever their segments. A
      // token with arrays in segments 0 and 2 then gets one map with the bits 0 and 2.
      std::stable_sort(byMap.begin(), byMap.end(), [&](uint32_t a, uint32_t b) {
        return FLeadKeys.CompareKeysFull(mapKeys.data() + a * length, mapKeys.data() + b * length) < 0;
      });
      for (size_t i = 0; i < count;) {
        TArray map{arrays[byMap[i]].Token, nxSegmentMapSegment, {}};
        size_t end = i;
        for (; end < count && FLeadKeys.CompareKeysFull(mapKeys.data() + byMap[i] * length,
                                                        mapKeys.data() + byMap[end] * length) == 0;
             ++end)
          map.Bits.push_back(arrays[byMap[end]].Segment);
        // The maps go behind the first count arrays, which are the only ones this loop visits.
        // Growing the vector is harmless, because the map's pointer leads to the token and not
        // into the vector.
        arrays.push_back(std::move(map));
        i = end;
      }
    }
    for (TArray& array : arrays) {
      if (!std::is_sorted(array.Bits.begin(), array.Bits.end()))
        std::sort(array.Bits.begin(), array.Bits.end());
      // The arrays are made before any key is loaded, because the keys of both indexes refer to
      // them by number.
      array.Array = FStorage.CreateBitArrayWith(&transaction, array.Bits);
      std::vector<uint32_t>().swap(array.Bits);
    }
    // Each index builds and sorts its own keys, as its key engine may order them differently, but
    // both refer to the same arrays.
    LoadKeys(transaction, FLead, arrays);
    if (FReverse) LoadKeys(transaction, *FReverse, arrays);
  }

  void LoadKeys(TnxBaseTransaction& transaction, TnxBaseIndexEngine& index,
                const std::vector<TArray>& arrays) {
    auto& keys = nxFulltextCast<TnxBitArrayTokenKeyEngine>(*index.KeyEngine);
    const size_t length = size_t(keys.KeyLength());
    std::vector<uint8_t> built(arrays.size() * length);
    for (size_t a = 0; a < arrays.size(); ++a)
      keys.BuildTokenKey(arrays[a].Segment, arrays[a].Token->Text, built.data() + a * length,
                         int16_t(arrays[a].Token->Extractor));
    std::vector<uint32_t> order(arrays.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      const int32_t c = keys.CompareKeysFull(built.data() + a * length, built.data() + b * length);
      // Equal keys are ordered by the number of their array, which gives the loader one definite
      // sequence.
      return c != 0 ? c < 0 : arrays[a].Array < arrays[b].Array;
    });
    std::unique_ptr<TnxBaseIndexLoader> loader = index.CreateLoader(&transaction, arrays.size());
    for (const uint32_t a : order)
      if (!loader->Add(built.data() + a * length, arrays[a].Array)) RaiseKeyViolation(true);
    loader->Finish();
  }

  // Static, because it is called for the base class's constructor, before the members exist.
  static std::vector<TnxBaseIndexEngine*> Indexes(TnxBaseIndexEngine* forward,
                                                  TnxBaseIndexEngine* reverse) {
    std::vector<TnxBaseIndexEngine*> out;
    for (TnxBaseIndexEngine* index : {forward, reverse})
      if (index) out.push_back(index);
    return out;
  }

  // The bits into the token's array; true when the array is new.
  bool Add(TnxBaseTransaction& transaction, const TToken& token, const uint8_t* key,
           const std::vector<uint32_t>& bits, TnxBaseIndexPath& path) {
    // When the key is found, the path holds the number of its array. When it is not, the insert
    // below goes on from the position the search left in the path, so nothing may use the path in
    // between.
    if (FLead.FindKey(&transaction, key, nullptr, 0, &path, 0, 0, 0)) {
      FStorage.SetBits(&transaction, bits, path.RefNr);
      return false;
    }
    const TnxBlobNr bitArray = FStorage.CreateBitArrayWith(&transaction, bits);
    if (!FLead.InsertKey(&transaction, key, &path, bitArray)) RaiseKeyViolation(true);
    // Needed for a new array only: an existing one is already entered in both indexes, and its new
    // bits are seen through either.
    if (FReverse) {
      auto& reverseKeys = nxFulltextCast<TnxBitArrayTokenKeyEngine>(*FReverse->KeyEngine);
      std::vector<uint8_t> reverseKey(size_t(reverseKeys.KeyLength()));
      reverseKeys.BuildTokenKey(token.Segment, token.Text, reverseKey.data(),
                                int16_t(token.Extractor));
      if (!FReverse->InsertKey(&transaction, reverseKey.data(), nullptr, bitArray))
        RaiseKeyViolation(true);
    }
    return true;
  }

  TnxBaseBitArrayStorageHandlerTableEngine& FStorage;
  TnxBaseIndexEngine& FLead;
  TnxBaseIndexEngine* FReverse;
  TnxBitArrayTokenKeyEngine& FLeadKeys;
  bool FSegmentMap;
};

}  // namespace

// ---------------------------------------------------------- bit arrays

TnxBitArrayTokenIndexCursorEngine::TnxBitArrayTokenIndexCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* newSource,
    TnxBaseTokenSourceCursorEngine* oldSource, TnxBaseTokenIndexTableEngine& tableEngine,
    TnxTokenIndexHubCursorEngine* hub)
    : TnxBaseProcessingTokenIndexCursorEngine(parent, newSource, oldSource, tableEngine, hub),
      FBitArrayTableEngine(&nxFulltextCast<TnxBitArrayTokenIndexTableEngine>(tableEngine)) {
  TnxBitArrayTokenIndexDescriptor& d = FBitArrayTableEngine->BitArrayDescriptor();
  FPerField = d.PerField();
  FAllFields = d.AllFields();
  FSegmentMap = d.SegmentMap();
  FindLocationField(tableEngine, FFields, FLocationField);
  // With neither kind of list wanted no index is opened and no storage is set, and RecordChanged
  // then has nothing to do.
  if (FPerField || FAllFields) {
    FForward = FBitArrayTableEngine->ForwardIndexEngine();
    FReverse = FBitArrayTableEngine->ReverseIndexEngine();
    if (FForward || FReverse) FStorage = FBitArrayTableEngine->StorageHandler();
  }
  if (FForward) {
    FForwardPath = FForward->CreateIndexPath();
    FForwardKeyEngine = &nxFulltextCast<TnxBitArrayTokenKeyEngine>(*FForward->KeyEngine);
    FForwardKey = FForwardKeyEngine->AllocKey();
  }
  if (FReverse) {
    FReversePath = FReverse->CreateIndexPath();
    FReverseKeyEngine = &nxFulltextCast<TnxBitArrayTokenKeyEngine>(*FReverse->KeyEngine);
    FReverseKey = FReverseKeyEngine->AllocKey();
  }
  if (FStorage && (FForward || FReverse)) {
    // The postings belong to the table engine: the first cursor makes them and later ones share
    // them, so held inserts of several cursors are written together.
    if (!tableEngine.Gathered)
      tableEngine.Gathered = std::make_unique<TnxFulltextBitArrayPostings>(*FStorage, FForward,
                                                                          FReverse, FSegmentMap);
    FGathered = tableEngine.Gathered.get();
  }
  CreateComparerAndTransformer();
}

TnxBitArrayTokenIndexCursorEngine::~TnxBitArrayTokenIndexCursorEngine() {
  // A key goes back to the engine that allocated it.
  if (FForwardKeyEngine) FForwardKeyEngine->FreeKey(FForwardKey);
  if (FReverseKeyEngine) FReverseKeyEngine->FreeKey(FReverseKey);
}

// The forward index sets the limit when there is one. The answer 0 means that no index is open.
int32_t TnxBitArrayTokenIndexCursorEngine::GetMaxTokenSize() const {
  if (FForwardKeyEngine) return FForwardKeyEngine->MaxTokenSize();
  if (FReverseKeyEngine) return FReverseKeyEngine->MaxTokenSize();
  return 0;
}

// Records are told apart by location, so the reference numbers are not used. A version whose
// location is null has no entries. When both versions share a location only the changed tokens are
// touched; otherwise the old ones are removed and the new ones added.
TnxResult TnxBitArrayTokenIndexCursorEngine::RecordChanged(TnxBaseTransaction* transaction,
                                                           const void* oldRecord, TnxRefNr,
                                                           const void* newRecord, TnxRefNr) {
  if (!FStorage) return 0;
  uint32_t oldLocation = 0;
  uint32_t newLocation = 0;
  const bool hasOld = ReadLocationField(FFields, FLocationField, oldRecord, oldLocation);
  const bool hasNew = ReadLocationField(FFields, FLocationField, newRecord, newLocation);
  const bool difference = hasOld && hasNew && oldLocation == newLocation;
  std::unique_ptr<TnxUniqueTokenContainer> oldTokens;
  std::unique_ptr<TnxUniqueTokenContainer> newTokens;
  // Sorted lists are needed for the comparison only, so the flag is passed on and other cases may
  // use the faster hash.
  if (hasOld) oldTokens = Collect(OldSource(), FAllFields, FPerField, difference);
  if (hasNew) newTokens = Collect(NewSource(), FAllFields, FPerField, difference);
  if (difference) {
    ApplyDifference(transaction, *oldTokens, *newTokens, TnxTokenTarget{0, oldLocation});
  } else {
    if (hasOld) ApplySet(transaction, *oldTokens, false, TnxTokenTarget{0, oldLocation});
    if (hasNew) ApplySet(transaction, *newTokens, true, TnxTokenTarget{0, newLocation});
  }
  // Checked once the record is complete, not token by token.
  if (FGathered && transaction) FGathered->WriteIfFull(*transaction);
  return 0;
}

// Sets or clears one bit and answers whether the token's array was made or removed, which is what
// the segment map must learn. The lead index finds the array; the other index is touched only when
// the array's existence changes.
bool TnxBitArrayTokenIndexCursorEngine::ChangeEntry(TnxBaseTransaction* transaction,
                                                    std::u16string_view text, bool insert,
                                                    uint16_t segment, uint32_t bit,
                                                    uint16_t extractorIndex) {
  // The forward index leads; without it the reverse index stands alone.
  const bool withForward = FForward != nullptr;
  TnxBaseIndexEngine* lead = withForward ? FForward : FReverse;
  TnxBitArrayTokenKeyEngine* leadKeys = withForward ? FForwardKeyEngine : FReverseKeyEngine;
  uint8_t* leadKey = withForward ? FForwardKey : FReverseKey;
  TnxBaseIndexPath* leadPath = withForward ? FForwardPath.get() : FReversePath.get();
  const bool withReverse = withForward && FReverse;

  leadKeys->BuildTokenKey(segment, text, leadKey, int16_t(extractorIndex));
  const bool found = lead->FindKey(transaction, leadKey, nullptr, 0, leadPath, 0, 0, 0);
  if (!found) {
    // Clearing a bit of a token without an entry means that index and record disagree, so it is
    // raised instead of passed over.
    if (!insert) RaiseKeyViolation(true);
    const TnxBlobNr bitArray = FStorage->CreateBitArray(transaction, bit);
    if (!lead->InsertKey(transaction, leadKey, leadPath, bitArray)) RaiseKeyViolation(true);
    if (withReverse) {
      FReverseKeyEngine->BuildTokenKey(segment, text, FReverseKey, int16_t(extractorIndex));
      if (!FReverse->InsertKey(transaction, FReverseKey, FReversePath.get(), bitArray))
        RaiseKeyViolation(true);
    }
    return true;
  }
  // The search has left the array's number in the path.
  const TnxBlobNr bitArray = leadPath->RefNr;
  if (insert) {
    FStorage->SetBit(transaction, bit, bitArray);
    return false;
  }
  // Unless ClearBit answers true the array stays in use and so do its keys. When it does, the keys
  // have to go from both indexes.
  if (!FStorage->ClearBit(transaction, bit, bitArray)) return false;
  if (!lead->DeleteKey(transaction, leadKey, leadPath, bitArray)) RaiseKeyViolation(true);
  if (withReverse) {
    FReverseKeyEngine->BuildTokenKey(segment, text, FReverseKey, int16_t(extractorIndex));
    // The delete needs a path to the entry, and the search so far was made in the lead index only.
    if (!FReverse->FindKey(transaction, FReverseKey, nullptr, 0, FReversePath.get(), 0, 0, 0))
      RaiseKeyViolation(true);
    if (!FReverse->DeleteKey(transaction, FReverseKey, FReversePath.get(),
                             FReversePath->RefNr))
      RaiseKeyViolation(true);
  }
  return true;
}

void TnxBitArrayTokenIndexCursorEngine::ProcessToken(TnxBaseTransaction* transaction,
                                                     std::u16string_view text, bool insert,
                                                     const TnxTokenTarget& target,
                                                     uint16_t extractorIndex) {
  if (!FForward && !FReverse) return;
  // Splits the location: the upper bits choose the array, the lower ones the bit in it.
  uint16_t segment = uint16_t(target.Location >> nxBitArraySegmentShift);
  uint32_t bit = target.Location & nxBitArraySegmentMask;
  if (FGathered) {
    if (insert && FGathered->CanHold(transaction)) {
      FGathered->Add(*transaction, text, extractorIndex, segment, 0, bit);
      return;
    }
    // What is held goes in first: changes keep their order.
    FGathered->WriteHeld(transaction);
  }
  // Runs at most twice. The first round changes the token's own array. If that came or went, the
  // second sets or clears the segment's bit in the map, and the test for the map's segment number
  // then ends the loop.
  for (;;) {
    const bool changed =
        ChangeEntry(transaction, text, insert, segment, bit, extractorIndex) && FSegmentMap;
    // A bit array that came or went is a segment the map gains or loses.
    if (!changed || segment == nxSegmentMapSegment) return;
    bit = segment;
    segment = nxSegmentMapSegment;
  }
}

// ------------------------------------------------------------ main index

TnxMainIndexTokenIndexCursorEngine::TnxMainIndexTokenIndexCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* newSource,
    TnxBaseTokenSourceCursorEngine* oldSource, TnxBaseTokenIndexTableEngine& tableEngine,
    TnxTokenIndexHubCursorEngine* hub)
    : TnxBaseProcessingTokenIndexCursorEngine(parent, newSource, oldSource, tableEngine, hub),
      FMainIndexTableEngine(&nxFulltextCast<TnxMainIndexTokenIndexTableEngine>(tableEngine)) {
  FIndexEngine = FMainIndexTableEngine->IndexEngine();
  if (FIndexEngine) {
    FPath = FIndexEngine->CreateIndexPath();
    FKeyEngine = &nxFulltextCast<TnxMainIndexTokenKeyEngine>(*FIndexEngine->KeyEngine);
    FKey = FKeyEngine->AllocKey();
    // The field is looked up only when the keys carry a location; otherwise ReadLocation answers 0
    // for lack of a field.
    if (FKeyEngine->IncludeLocation()) FindLocationField(tableEngine, FFields, FLocationField);
    // Held back only where entries of equal keys are all taken: no insert
    // is then refused for what another record holds.
    if (FIndexEngine->AllowDups && !FIndexEngine->DupsOnlyWithNull) {
      if (!tableEngine.Gathered)
        tableEngine.Gathered = std::make_unique<TnxFulltextMainIndexPostings>(*FIndexEngine);
      FGathered = tableEngine.Gathered.get();
    }
  }
  CreateComparerAndTransformer();
}

TnxMainIndexTokenIndexCursorEngine::~TnxMainIndexTokenIndexCursorEngine() {
  if (FKeyEngine) FKeyEngine->FreeKey(FKey);
}

// CreateComparerAndTransformer adds this to the locale's flags; it has no effect on an index
// without a locale.
uint32_t TnxMainIndexTokenIndexCursorEngine::GetExtraCompareFlags() const {
  return FMainIndexTableEngine->MainIndexDescriptor().IgnoreCase() ? NORM_IGNORECASE : 0;
}

int32_t TnxMainIndexTokenIndexCursorEngine::GetMaxTokenSize() const {
  return FKeyEngine ? FKeyEngine->MaxTokenSize() : 0;
}

// A missing or null location is stored as 0, so an insert and its later delete build the same key.
uint32_t TnxMainIndexTokenIndexCursorEngine::ReadLocation(const void* record) const {
  uint32_t location = 0;
  return ReadLocationField(FFields, FLocationField, record, location) ? location : 0;
}

TnxResult TnxMainIndexTokenIndexCursorEngine::RecordChanged(TnxBaseTransaction* transaction,
                                                            const void* oldRecord,
                                                            TnxRefNr newRefNr,
                                                            const void* newRecord,
                                                            TnxRefNr oldRefNr) {
  if (!FIndexEngine) return 0;
  // A reference of 0 or a null record means that this version does not exist: a plain insert has
  // no old one, a plain delete no new one.
  bool hasOld = oldRefNr != 0 && oldRecord;
  bool hasNew = newRefNr != 0 && newRecord;
  // A version that the key filter rejects has no entries. A change that carries a record into the
  // filter thus becomes a pure insert, and one that carries it out a pure delete.
  if (TnxBaseFilterEngine* filter = FKeyEngine->KeyFilter()) {
    if (hasOld && !filter->Evaluate(oldRecord)) hasOld = false;
    if (hasNew && !filter->Evaluate(newRecord)) hasNew = false;
  }
  const TnxTokenTarget oldTarget{oldRefNr, hasOld ? ReadLocation(oldRecord) : 0};
  const TnxTokenTarget newTarget{newRefNr, hasNew ? ReadLocation(newRecord) : 0};
  // The reference and the location are part of each entry, so when either changes even the
  // unchanged tokens must be deleted and written again.
  const bool difference =
      hasOld && hasNew && oldRefNr == newRefNr && oldTarget.Location == newTarget.Location;
  std::unique_ptr<TnxUniqueTokenContainer> oldTokens;
  std::unique_ptr<TnxUniqueTokenContainer> newTokens;
  // One joined list without a list per field, since the keys of this index carry no extractor
  // number.
  if (hasOld) oldTokens = Collect(OldSource(), true, false, difference);
  if (hasNew) newTokens = Collect(NewSource(), true, false, difference);
  if (difference) {
    ApplyDifference(transaction, *oldTokens, *newTokens, oldTarget);
  } else {
    if (hasOld) ApplySet(transaction, *oldTokens, false, oldTarget);
    if (hasNew) ApplySet(transaction, *newTokens, true, newTarget);
  }
  if (FGathered && transaction) FGathered->WriteIfFull(*transaction);
  return 0;
}

void TnxMainIndexTokenIndexCursorEngine::ProcessToken(TnxBaseTransaction* transaction,
                                                      std::u16string_view text, bool insert,
                                                      const TnxTokenTarget& target, uint16_t) {
  if (FGathered) {
    if (insert && FGathered->CanHold(transaction)) {
      // The two zeros stand for extractor and segment, which a main index does not use.
      FGathered->Add(*transaction, text, 0, 0, target.RefNr, target.Location);
      return;
    }
    // What is held goes in first: changes keep their order.
    FGathered->WriteHeld(transaction);
  }
  // FKey and FPath are reused for every token, so one cursor engine must not process two changes
  // at the same time.
  FKeyEngine->BuildTokenKey(text, target.Location, FKey);
  const bool done = insert ? FIndexEngine->InsertKey(transaction, FKey, FPath.get(), target.RefNr)
                           : FIndexEngine->DeleteKey(transaction, FKey, FPath.get(), target.RefNr);
  if (!done) RaiseKeyViolation(false);
}

void nxRegisterFulltextCursorEngines() { nxRunClassRegistrations(kRegistrations); }

// Undoes the same table that registering used, so the two cannot drift apart.
void nxUnregisterFulltextCursorEngines() noexcept { nxUndoClassRegistrations(kRegistrations); }

}  // namespace nx
