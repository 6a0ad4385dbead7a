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
};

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
  TnxWideString text;
  if (!ReadText(FRecord, text)) return nullptr;
  return nxNewToken(std::move(text), 0, 0);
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
  FInput.reset();
  FInputPosition = 0;
  TnxBaseTokenFilterCursorEngine::Reset();
}

TnxTokenRef TnxBaseSeparatorTokenFilterCursorEngine::NextToken() {
  for (;;) {
    if (!FInput) {
      FInput = TnxBaseTokenFilterCursorEngine::NextToken();
      if (!FInput) return nullptr;
      FInputPosition = 0;
      FNextDistance = FInput->GetDistance();
    }
    const TnxWideString& text = FInput->GetText();
    // The scan keeps to locals: members written in the loop would be
    // stored on every unit.
    const char16_t* const begin = text.data();
    const char16_t* const end = begin + text.size();
    const bool* const latin1 = FLatin1Cached ? FLatin1.data() : nullptr;
    const auto separates = [this, latin1](char16_t c) {
      return c < 256 && latin1 ? latin1[c] : IsSeparator(c);
    };
    const char16_t* p = begin + FInputPosition;
    const char16_t* const skippedFrom = p;
    while (p < end && separates(*p)) ++p;
    if (p > skippedFrom) FNextDistance = std::max(FNextDistance, FSeparatorDistance);
    const char16_t* const start = p;
    while (p < end && !separates(*p)) ++p;
    FInputPosition = int32_t(p - begin);
    if (start == begin && p == end) {
      // No separator at all: the token goes on as it came.
      TnxTokenRef whole = std::move(FInput);
      FInput.reset();
      return whole;
    }
    TnxTokenRef produced;
    if (p > start)
      produced = nxNewToken(TnxWideString(start, size_t(p - start)), FNextDistance,
                            FInput->GetExtractorIndex());
    if (p == end)
      FInput.reset();
    else
      FNextDistance = 1;
    if (produced) return produced;
  }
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

TnxTokenRef TnxTransformerTokenFilterCursorEngine::NextToken() {
  TnxTokenRef token = TnxBaseTokenFilterCursorEngine::NextToken();
  if (!token || !FTransformer) return token;
  TnxWideString text = FTransformer->Transform(token->GetText());
  // Tokens are immutable: one the transformer leaves as it is serves as
  // its own copy.
  if (text == token->GetText()) return token;
  return nxNewToken(std::move(text), token->GetDistance(), token->GetExtractorIndex());
}

TnxBaseLocaleMappingTokenFilterCursorEngine::TnxBaseLocaleMappingTokenFilterCursorEngine(
    TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
    TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub)
    : TnxTransformerTokenFilterCursorEngine(parent, source, tableEngine, hub) {
  auto& d =
      nxFulltextCast<TnxBaseLocaleMappingTokenFilterDescriptor>(tableEngine.Descriptor());
  FTransformer = TnxWideStringTransformerRef(new TnxWideStringLocaleMappingTransformer(
      EffectiveLocale(d), uint32_t(d.GetMappingFlags())));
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

void nxRegisterFulltextCursorEngines() { nxRunClassRegistrations(kRegistrations); }

void nxUnregisterFulltextCursorEngines() noexcept { nxUndoClassRegistrations(kRegistrations); }

}  // namespace nx
