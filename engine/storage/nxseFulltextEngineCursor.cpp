#include "nxseFulltextEngineCursor.h"

#include <algorithm>
#include <cstring>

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
  TnxBoundedBufferStream(void* buffer, size_t capacity) noexcept
      : FBuffer(static_cast<uint8_t*>(buffer)), FCapacity(capacity) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    const size_t n = std::min(size_t(count), FCapacity - FSize);
    std::memcpy(FBuffer + FSize, buffer, n);
    FSize += n;
    return int64_t(n);
  }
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
  auto* key = dynamic_cast<TnxCompKeyDescriptor*>(&index->GetLocationIndex().KeyDescriptor());
  if (!key || key->GetKeyFieldCount() == 0) return false;
  TnxKeyFieldDescriptor& keyField = key->GetKeyField(0);
  TnxFieldDescriptor* descriptor = keyField.GetFieldDescriptor();
  if (!descriptor) return false;
  fields = dynamic_cast<TnxFieldsDescriptor*>(descriptor->GetOwner());
  field = keyField.FieldNumber();
  return fields != nullptr;
}

// The location number in Record: false without a record or field, or
// when the field is null.
bool ReadLocationField(const TnxFieldsDescriptor* fields, int32_t field, const void* record,
                       uint32_t& location) {
  if (!record || !fields || field < 0 || fields->IsFieldNull(field, record)) return false;
  std::memcpy(&location, fields->GetFieldDataAddress(field, record), sizeof location);
  return true;
}

// A key insert, find or delete the index engine refused.
[[noreturn]] void RaiseKeyViolation(bool bitArray) {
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
  for (size_t i = FIndexes.size(); i-- > 0;)
    if (const TnxResult code =
            FIndexes[i]->RecordChanged(transaction, oldRecord, newRefNr, newRecord, oldRefNr))
      return code;
  return 0;
}

// -------------------------------------------------------- full-text index

TnxClassRegistry* TnxFulltextIndexCursorEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

TnxFulltextIndexCursorEngine::TnxFulltextIndexCursorEngine(TnxFulltextCursorEngine& parent,
                                                           TnxFulltextIndexTableEngine& tableEngine)
    : FParent(&parent), FTableEngine(&tableEngine) {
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
  FTokenIndexes = nxFulltextCast<TnxTokenIndexHubCursorEngine>(
      TnxBaseTokenIndexCursorEngine::CreateForTableEngine(
          *this, FNewFilters.get(), FOldFilters.get(), tableEngine.TokenIndexHub(), nullptr));
}

TnxFulltextIndexCursorEngine::~TnxFulltextIndexCursorEngine() {
  // Users of a source go before it.
  FTokenIndexes.reset();
  FNewFilters.reset();
  FOldFilters.reset();
}

TnxResult TnxFulltextIndexCursorEngine::RecordChanged(TnxBaseTransaction* transaction,
                                                      const void* oldRecord, TnxRefNr newRefNr,
                                                      const void* newRecord, TnxRefNr oldRefNr) {
  FOldExtractors->SetRecord(oldRecord, true, oldRefNr);
  FNewExtractors->SetRecord(newRecord, false, newRefNr);
  return FTokenIndexes->RecordChanged(transaction, oldRecord, newRefNr, newRecord, oldRefNr);
}

// ------------------------------------------------------------- extractors

void TnxTokenExtractorSourceRedirectorCursorEngine::Reset() { FExtractor->RawReset(); }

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
  if (TnxTokenFilterHubTableEngine* filters = tableEngine.FilterHub()) {
    FRedirector = std::make_unique<TnxTokenExtractorSourceRedirectorCursorEngine>(parent, *this);
    FFilters = TnxBaseTokenFilterCursorEngine::CreateHub(parent, FRedirector.get(), *filters);
  }
}

TnxBaseTokenExtractorCursorEngine::~TnxBaseTokenExtractorCursorEngine() { FFilters.reset(); }

void TnxBaseTokenExtractorCursorEngine::Reset() {
  if (FFilters)
    FFilters->Reset();
  else
    RawReset();
}

TnxTokenRef TnxBaseTokenExtractorCursorEngine::NextToken() {
  return FFilters ? FFilters->NextToken() : RawNextToken();
}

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
  for (int32_t i = 0; i < FHubTableEngine->GetExtractorCount(); ++i)
    FEntries.push_back(CreateForTableEngine(Parent(), FHubTableEngine->GetExtractor(i), this));
}

void TnxTokenExtractorHubCursorEngine::SetRecord(const void* record, bool oldVersion,
                                                 TnxRefNr refNr) {
  for (auto& extractor : FEntries) extractor->SetRecord(record, oldVersion, refNr);
}

void TnxTokenExtractorHubCursorEngine::RawReset() {
  for (auto& extractor : FEntries) extractor->Reset();
  FPosition = 0;
}

TnxTokenRef TnxTokenExtractorHubCursorEngine::RawNextToken() {
  while (FPosition < GetExtractorCount()) {
    TnxTokenRef token = FEntries[size_t(FPosition)]->NextToken();
    if (!token) {
      ++FPosition;
      continue;
    }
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
  if (!FField) return;
  FFields = dynamic_cast<TnxFieldsDescriptor*>(FField->GetOwner());
  if (!FFields) return;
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

void TnxFieldTokenExtractorCursorEngine::SetRecord(const void* record, bool oldVersion, TnxRefNr) {
  FRecord = static_cast<const uint8_t*>(record);
  FOldVersion = oldVersion;
}

TnxTokenRef TnxFieldTokenExtractorCursorEngine::RawNextToken() {
  if (FUsed || !FConversion || !FRecord) return nullptr;
  FUsed = true;
  if (!ReadText(FRecord, FOutput.Prepare())) return nullptr;
  return FOutput.Emit(0, 0);
}

bool TnxFieldTokenExtractorCursorEngine::ReadText(const uint8_t* record,
                                                  TnxWideString& text) const {
  text.clear();
  if (!FConversion || !record || FFields->TestNullFlag(FField->FieldNumber(), record))
    return false;
  return (this->*FConversion)(record + FField->fdOffset(), text);
}

namespace {

// Bytes in the code page (0: each byte widened) as UTF-16.
void ConvertBytes(uint32_t codePage, std::string_view bytes, TnxWideString& text,
                  const char* action) {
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

bool TnxFieldTokenExtractorCursorEngine::ShortStringConvert(const uint8_t* field,
                                                            TnxWideString& text) const {
  // The length byte is stored data: it counts only bytes inside the field.
  const size_t length = std::min<size_t>(field[0], size_t(std::max(FField->fdLength() - 1, 0)));
  if (length == 0) return false;
  ConvertBytes(FCodePage, {reinterpret_cast<const char*>(field + 1), length}, text,
               rsnxFteceShortStringConvert);
  return !text.empty();
}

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

bool TnxFieldTokenExtractorCursorEngine::WideStringConvert(const uint8_t* field,
                                                           TnxWideString& text) const {
  const size_t units = size_t(std::max(FField->fdLength(), 0)) / 2;
  size_t length = 0;
  for (; length < units; ++length) {
    char16_t c;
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

void TnxTokenFilterHubCursorEngine::CreateFilters() {
  TnxBaseTokenSourceCursorEngine* previous = Source();
  for (int32_t i = 0; i < FHubTableEngine->GetFilterCount(); ++i) {
    FEntries.push_back(
        CreateForTableEngine(Parent(), previous, FHubTableEngine->GetFilter(i), this));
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
  if (auto* d = dynamic_cast<TnxBaseSeparatorTokenFilterDescriptor*>(&tableEngine.Descriptor()))
    FSeparatorDistance = d->SeparatorDistance();
}

void TnxBaseSeparatorTokenFilterCursorEngine::CacheLatin1Separators() {
  for (size_t c = 0; c < FLatin1.size(); ++c) FLatin1[c] = IsSeparator(char16_t(c));
  FLatin1Cached = true;
}

void TnxBaseSeparatorTokenFilterCursorEngine::Reset() {
  if (!FLatin1Cached) CacheLatin1Separators();
  FInput.reset();
  FInputNext = FInputEnd = nullptr;
  TnxBaseTokenFilterCursorEngine::Reset();
}

TnxBaseSeparatorTokenFilterCursorEngine::TWordKind TnxBaseSeparatorTokenFilterCursorEngine::NextWord(
    TWord& word) {
  if (!FLatin1Cached) CacheLatin1Separators();
  const bool* const latin1 = FLatin1.data();
  const auto separates = [this, latin1](char16_t c) {
    return c < 256 ? latin1[c] : IsSeparator(c);
  };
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
    if (p > skippedFrom) FNextDistance = std::max(FNextDistance, FSeparatorDistance);
    const char16_t* const start = p;
    while (p < end && !separates(*p)) ++p;
    FInputNext = p;
    // No separator at all: the token goes on as it came.
    if (start == FInputBegin && p == end) return TWordKind::Whole;
    if (p > start) {
      word.Text = std::u16string_view(start, size_t(p - start));
      word.Distance = FNextDistance;
      word.ExtractorIndex = FInputExtractorIndex;
      if (p != end) FNextDistance = 1;
      return TWordKind::Word;
    }
  }
}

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
  CacheLatin1Separators();
}

TnxCategorySeparatorTokenFilterCursorEngine::TnxCategorySeparatorTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub)
    : TnxBaseSeparatorTokenFilterCursorEngine(parent, source, tableEngine, hub),
      FCategories(nxDefaultSeparatorCategories) {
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
  FLatin1MapCached = true;
}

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
  TnxWideString& text = FOutput.Assign(word.Text);
  char16_t* const units = text.data();
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i) {
    const char16_t c = units[i];
    if (c >= 256) {
      text = FTransformer->Transform(word.Text);
      break;
    }
    units[i] = map[c];
  }
  return FOutput.Emit(word.Distance, word.ExtractorIndex);
}

TnxTokenRef TnxTransformerTokenFilterCursorEngine::MapToken(TnxTokenRef token) {
  if (!token || !FTransformer) return token;
  const TnxWideString& input = token->GetText();
  if (FLatin1MapCached) {
    const char16_t* const map = FLatin1Map.data();
    const char16_t* const begin = input.data();
    const char16_t* const end = begin + input.size();
    const char16_t* p = begin;
    while (p < end && *p < 256 && map[*p] == *p) ++p;
    if (p == end) return token;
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
  const uint32_t flags = uint32_t(d.GetMappingFlags());
  FTransformer = TnxWideStringTransformerRef(
      new TnxWideStringLocaleMappingTransformer(EffectiveLocale(d), flags));
  // Lower and upper case map unit by unit; other mappings look at more.
  const uint32_t caseOnly = flags & ~LCMAP_LINGUISTIC_CASING;
  if (caseOnly == LCMAP_LOWERCASE || caseOnly == LCMAP_UPPERCASE) CacheLatin1Map();
}

TnxBaseFoldStringTokenFilterCursorEngine::TnxBaseFoldStringTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub)
    : TnxTransformerTokenFilterCursorEngine(parent, source, tableEngine, hub) {
  auto& d = nxFulltextCast<TnxBaseFoldStringTokenFilterDescriptor>(tableEngine.Descriptor());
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
  if (TnxTokenFilterHubTableEngine* filters = tableEngine.FilterHub()) {
    FOldFilters = TnxBaseTokenFilterCursorEngine::CreateHub(parent, oldSource, *filters);
    FNewFilters = TnxBaseTokenFilterCursorEngine::CreateHub(parent, newSource, *filters);
    FOldSource = FOldFilters.get();
    FNewSource = FNewFilters.get();
  }
}

TnxBaseTokenIndexCursorEngine::~TnxBaseTokenIndexCursorEngine() = default;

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
  for (int32_t i = 0; i < FHubTableEngine->GetTokenIndexCount(); ++i)
    FEntries.push_back(CreateForTableEngine(Parent(), NewSource(), OldSource(),
                                            FHubTableEngine->GetTokenIndex(i), this));
}

TnxResult TnxTokenIndexHubCursorEngine::RecordChanged(TnxBaseTransaction* transaction,
                                                      const void* oldRecord, TnxRefNr newRefNr,
                                                      const void* newRecord, TnxRefNr oldRefNr) {
  for (auto& index : FEntries)
    if (const TnxResult code =
            index->RecordChanged(transaction, oldRecord, newRefNr, newRecord, oldRefNr))
      return code;
  return 0;
}

// ----------------------------------------------------------- token sets

TnxUniqueTokenContainer::TnxUniqueTokenContainer(TnxBaseTokenSourceCursorEngine* source,
                                                 bool allFields, bool perField,
                                                 const TnxWideStringTransformerRef& transformer,
                                                 const TnxWideStringComparerRef& comparer)
    : FComparer(comparer), FTransformer(transformer) {
  if (allFields) FAllFields = NewList();
  if (!source) return;
  source->Reset();
  while (TnxTokenRef token = source->NextToken()) {
    if (perField) {
      const size_t x = size_t(token->GetExtractorIndex());
      if (x >= FPerExtractor.size()) FPerExtractor.resize(x + 1);
      if (!FPerExtractor[x]) FPerExtractor[x] = NewList();
      FPerExtractor[x]->Add(token->GetText());
    } else if (FAllFields) {
      FAllFields->Add(token->GetText());
    }
  }
  if (allFields && perField)
    for (const auto& list : FPerExtractor)
      if (list)
        for (int32_t i = 0; i < list->GetCount(); ++i) FAllFields->Add(list->Strings(i));
}

TnxUniqueTokenContainer::~TnxUniqueTokenContainer() = default;

std::unique_ptr<TnxWideStringList> TnxUniqueTokenContainer::NewList() const {
  auto list = std::make_unique<TnxWideStringList>(FComparer, FTransformer);
  list->SetDuplicates(dupIgnore);
  list->SetSorted(true);
  return list;
}

// ------------------------------------------------------ processing engines

void TnxBaseProcessingTokenIndexCursorEngine::CreateComparerAndTransformer() {
  auto& descriptor = TableEngine().Descriptor();
  const TnxWideStringTransformerRef truncate(
      new TnxWideStringTruncateTransformer(GetMaxTokenSize()));
  if (TnxLocaleDescriptor* locale = descriptor.GetLocaleDescriptor()) {
    FComparer = TnxWideStringComparerRef(new TnxWideStringCompareStringWComparer(
        LCID(locale->GetLocale()), GetExtraCompareFlags() | locale->GetCompareFlags()));
    FTransformer = truncate;
  } else {
    FComparer = TnxWideStringComparerRef(new TnxWideStringByteComparer);
    FTransformer = TnxWideStringTransformerRef(new TnxWideStringTransformerHub(
        {TnxWideStringTransformerRef(new TnxWideStringPreComposeTransformer), truncate}));
  }
}

std::unique_ptr<TnxUniqueTokenContainer> TnxBaseProcessingTokenIndexCursorEngine::Collect(
    TnxBaseTokenSourceCursorEngine* source, bool allFields, bool perField) const {
  return std::make_unique<TnxUniqueTokenContainer>(source, allFields, perField, FTransformer,
                                                   FComparer);
}

void TnxBaseProcessingTokenIndexCursorEngine::ApplyList(TnxBaseTransaction* transaction,
                                                        const TnxWideStringList* list,
                                                        bool insert, const TnxTokenTarget& target,
                                                        uint16_t extractorIndex) {
  if (!list) return;
  for (int32_t i = 0; i < list->GetCount(); ++i)
    ProcessToken(transaction, list->Strings(i), insert, target, extractorIndex);
}

void TnxBaseProcessingTokenIndexCursorEngine::ApplySet(TnxBaseTransaction* transaction,
                                                       const TnxUniqueTokenContainer& tokens,
                                                       bool insert, const TnxTokenTarget& target) {
  ApplyList(transaction, tokens.AllFields(), insert, target, nxAllFieldsExtractor);
  for (int32_t j = 0; j < tokens.GetExtractorCount(); ++j)
    ApplyList(transaction, tokens.PerExtractor(j), insert, target, uint16_t(j));
}

void TnxBaseProcessingTokenIndexCursorEngine::ApplyListDifference(
    TnxBaseTransaction* transaction, const TnxWideStringList* oldList,
    const TnxWideStringList* newList, const TnxTokenTarget& target, uint16_t extractorIndex) {
  if (!oldList || !newList) {
    ApplyList(transaction, oldList, false, target, extractorIndex);
    ApplyList(transaction, newList, true, target, extractorIndex);
    return;
  }
  // Both lists are sorted by the one comparer, so one walk finds the
  // difference.
  int32_t o = 0;
  int32_t n = 0;
  const int32_t oldCount = oldList->GetCount();
  const int32_t newCount = newList->GetCount();
  while (o < oldCount && n < newCount) {
    const TnxWideString& oldText = oldList->Strings(o);
    const TnxWideString& newText = newList->Strings(n);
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
    ProcessToken(transaction, oldList->Strings(o), false, target, extractorIndex);
  for (; n < newCount; ++n)
    ProcessToken(transaction, newList->Strings(n), true, target, extractorIndex);
}

void TnxBaseProcessingTokenIndexCursorEngine::ApplyDifference(
    TnxBaseTransaction* transaction, const TnxUniqueTokenContainer& oldTokens,
    const TnxUniqueTokenContainer& newTokens, const TnxTokenTarget& target) {
  ApplyListDifference(transaction, oldTokens.AllFields(), newTokens.AllFields(), target,
                      nxAllFieldsExtractor);
  const int32_t common = std::min(oldTokens.GetExtractorCount(), newTokens.GetExtractorCount());
  for (int32_t j = 0; j < common; ++j)
    ApplyListDifference(transaction, oldTokens.PerExtractor(j), newTokens.PerExtractor(j), target,
                        uint16_t(j));
  for (int32_t j = common; j < oldTokens.GetExtractorCount(); ++j)
    ApplyList(transaction, oldTokens.PerExtractor(j), false, target, uint16_t(j));
  for (int32_t j = common; j < newTokens.GetExtractorCount(); ++j)
    ApplyList(transaction, newTokens.PerExtractor(j), true, target, uint16_t(j));
}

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
  CreateComparerAndTransformer();
}

TnxBitArrayTokenIndexCursorEngine::~TnxBitArrayTokenIndexCursorEngine() {
  if (FForwardKeyEngine) FForwardKeyEngine->FreeKey(FForwardKey);
  if (FReverseKeyEngine) FReverseKeyEngine->FreeKey(FReverseKey);
}

int32_t TnxBitArrayTokenIndexCursorEngine::GetMaxTokenSize() const {
  if (FForwardKeyEngine) return FForwardKeyEngine->MaxTokenSize();
  if (FReverseKeyEngine) return FReverseKeyEngine->MaxTokenSize();
  return 0;
}

TnxResult TnxBitArrayTokenIndexCursorEngine::RecordChanged(TnxBaseTransaction* transaction,
                                                           const void* oldRecord, TnxRefNr,
                                                           const void* newRecord, TnxRefNr) {
  if (!FStorage) return 0;
  uint32_t oldLocation = 0;
  uint32_t newLocation = 0;
  const bool hasOld = ReadLocationField(FFields, FLocationField, oldRecord, oldLocation);
  const bool hasNew = ReadLocationField(FFields, FLocationField, newRecord, newLocation);
  std::unique_ptr<TnxUniqueTokenContainer> oldTokens;
  std::unique_ptr<TnxUniqueTokenContainer> newTokens;
  if (hasOld) oldTokens = Collect(OldSource(), FAllFields, FPerField);
  if (hasNew) newTokens = Collect(NewSource(), FAllFields, FPerField);
  if (hasOld && hasNew && oldLocation == newLocation) {
    ApplyDifference(transaction, *oldTokens, *newTokens, TnxTokenTarget{0, oldLocation});
  } else {
    if (hasOld) ApplySet(transaction, *oldTokens, false, TnxTokenTarget{0, oldLocation});
    if (hasNew) ApplySet(transaction, *newTokens, true, TnxTokenTarget{0, newLocation});
  }
  return 0;
}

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
  const TnxBlobNr bitArray = leadPath->RefNr;
  if (insert) {
    FStorage->SetBit(transaction, bit, bitArray);
    return false;
  }
  if (!FStorage->ClearBit(transaction, bit, bitArray)) return false;
  if (!lead->DeleteKey(transaction, leadKey, leadPath, bitArray)) RaiseKeyViolation(true);
  if (withReverse) {
    FReverseKeyEngine->BuildTokenKey(segment, text, FReverseKey, int16_t(extractorIndex));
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
  uint16_t segment = uint16_t(target.Location >> nxBitArraySegmentShift);
  uint32_t bit = target.Location & nxBitArraySegmentMask;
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
    if (FKeyEngine->IncludeLocation()) FindLocationField(tableEngine, FFields, FLocationField);
  }
  CreateComparerAndTransformer();
}

TnxMainIndexTokenIndexCursorEngine::~TnxMainIndexTokenIndexCursorEngine() {
  if (FKeyEngine) FKeyEngine->FreeKey(FKey);
}

uint32_t TnxMainIndexTokenIndexCursorEngine::GetExtraCompareFlags() const {
  return FMainIndexTableEngine->MainIndexDescriptor().IgnoreCase() ? NORM_IGNORECASE : 0;
}

int32_t TnxMainIndexTokenIndexCursorEngine::GetMaxTokenSize() const {
  return FKeyEngine ? FKeyEngine->MaxTokenSize() : 0;
}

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
  bool hasOld = oldRefNr != 0 && oldRecord;
  bool hasNew = newRefNr != 0 && newRecord;
  if (TnxBaseFilterEngine* filter = FKeyEngine->KeyFilter()) {
    if (hasOld && !filter->Evaluate(oldRecord)) hasOld = false;
    if (hasNew && !filter->Evaluate(newRecord)) hasNew = false;
  }
  const TnxTokenTarget oldTarget{oldRefNr, hasOld ? ReadLocation(oldRecord) : 0};
  const TnxTokenTarget newTarget{newRefNr, hasNew ? ReadLocation(newRecord) : 0};
  std::unique_ptr<TnxUniqueTokenContainer> oldTokens;
  std::unique_ptr<TnxUniqueTokenContainer> newTokens;
  if (hasOld) oldTokens = Collect(OldSource(), true, false);
  if (hasNew) newTokens = Collect(NewSource(), true, false);
  if (hasOld && hasNew && oldRefNr == newRefNr && oldTarget.Location == newTarget.Location) {
    ApplyDifference(transaction, *oldTokens, *newTokens, oldTarget);
  } else {
    if (hasOld) ApplySet(transaction, *oldTokens, false, oldTarget);
    if (hasNew) ApplySet(transaction, *newTokens, true, newTarget);
  }
  return 0;
}

void TnxMainIndexTokenIndexCursorEngine::ProcessToken(TnxBaseTransaction* transaction,
                                                      std::u16string_view text, bool insert,
                                                      const TnxTokenTarget& target, uint16_t) {
  FKeyEngine->BuildTokenKey(text, target.Location, FKey);
  const bool done = insert ? FIndexEngine->InsertKey(transaction, FKey, FPath.get(), target.RefNr)
                           : FIndexEngine->DeleteKey(transaction, FKey, FPath.get(), target.RefNr);
  if (!done) RaiseKeyViolation(false);
}

void nxRegisterFulltextCursorEngines() { nxRunClassRegistrations(kRegistrations); }

void nxUnregisterFulltextCursorEngines() noexcept { nxUndoClassRegistrations(kRegistrations); }

}  // namespace nx
