// The cursor side of full-text indexing: each cursor of a table with
// full-text indexes builds this tree from the table's full-text table
// engine and hands it the old and new image of every record it changes.
// Per full-text index, two pipelines (old image, new image) of token
// sources turn the images into token streams: extractors read the text of
// fields, filters split and transform tokens, and the token indexes at the
// end compare the two streams and change their stores.
//
// A tree belongs to one cursor and is used by one thread at a time; the
// table-side engines it reads are shared and not changed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "nxllWideStringCategories.h"
#include "nxllWideStringList.h"
#include "nxsdKeyEngineToken.h"
#include "nxsrIndexEngineBase.h"
#include "nxseFulltextEngineTable.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxFulltextIndexCursorEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTokenSourceCursorEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTokenExtractorCursorEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTokenFilterCursorEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseTokenIndexCursorEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBitArrayTokenIndexCursorEngineException,
                            EnxBaseTokenIndexCursorEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxMainIndexTokenIndexCursorEngineException,
                            EnxBaseTokenIndexCursorEngineException)

// The action texts of a failed code-page conversion.
inline constexpr char rsnxFteceNullStringConvert[] =
    "TnxFieldTokenExtractorCursorEngine.fteceNullStringConvert/MultiByteToWideChar";
inline constexpr char rsnxFteceShortStringConvert[] =
    "TnxFieldTokenExtractorCursorEngine.fteceShortStringConvert/MultiByteToWideChar";

class TnxFulltextCursorEngine;
class TnxFulltextIndexCursorEngine;
class TnxTokenExtractorHubCursorEngine;
class TnxTokenFilterHubCursorEngine;
class TnxTokenIndexHubCursorEngine;

class TnxFulltextCursorEngine : public TnxBaseFulltextCursorEngine {
  NX_PERSISTENT_CLASS(TnxFulltextCursorEngine, "TnxFulltextCursorEngine")
  // One full-text index cursor engine per index of the table engine.
  TnxFulltextCursorEngine(TnxBaseFulltextTableEngine& tableEngine, InxFulltextBlobCursor* cursor);
  ~TnxFulltextCursorEngine() override;

  // The indexes from the last to the first, up to the first failure.
  TnxResult RecordChanged(TnxBaseTransaction* transaction, const void* oldRecord,
                          TnxRefNr newRefNr, const void* newRecord,
                          TnxRefNr oldRefNr) override;

  TnxFulltextTableEngine& TableEngine() const noexcept { return *FTableEngine; }
  InxFulltextBlobCursor* Cursor() const noexcept { return FCursor; }
  int32_t GetIndexCount() const noexcept { return int32_t(FIndexes.size()); }
  TnxFulltextIndexCursorEngine& GetIndex(int32_t position) const { return *FIndexes.at(size_t(position)); }

protected:
  virtual void CreateIndexEngines();

private:
  TnxFulltextTableEngine* FTableEngine;
  InxFulltextBlobCursor* FCursor;
  std::vector<std::unique_ptr<TnxFulltextIndexCursorEngine>> FIndexes;
};

// ------------------------------------------------------------ token sources

class TnxBaseTokenSourceCursorEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseTokenSourceCursorEngine, "TnxBaseTokenSourceCursorEngine")
  using TException = EnxBaseTokenSourceCursorEngineException;
  explicit TnxBaseTokenSourceCursorEngine(TnxFulltextIndexCursorEngine& parent) noexcept
      : FParent(&parent) {}

  // Starts again from the beginning of the current record image.
  virtual void Reset() {}
  // Nil at the end.
  virtual TnxTokenRef NextToken() { return nullptr; }

  TnxFulltextIndexCursorEngine& Parent() const noexcept { return *FParent; }

private:
  TnxFulltextIndexCursorEngine* FParent;
};

class TnxFulltextIndexCursorEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxFulltextIndexCursorEngine, "TnxFulltextIndexCursorEngine")
  using TException = EnxFulltextIndexCursorEngineException;
  using TClass = TnxFactoryClass<TnxFulltextIndexCursorEngine, TnxFulltextCursorEngine&,
                                 TnxFulltextIndexTableEngine&>;
  static TnxClassRegistry* GetClassRegistry() noexcept;

  // Old and new extractor hubs, a filter hub over each, and the token
  // index hub fed by both.
  TnxFulltextIndexCursorEngine(TnxFulltextCursorEngine& parent,
                               TnxFulltextIndexTableEngine& tableEngine);
  ~TnxFulltextIndexCursorEngine() override;

  // Gives the extractors their images, then runs the token indexes.
  virtual TnxResult RecordChanged(TnxBaseTransaction* transaction, const void* oldRecord,
                                  TnxRefNr newRefNr, const void* newRecord, TnxRefNr oldRefNr);

  TnxFulltextCursorEngine& Parent() const noexcept { return *FParent; }
  TnxFulltextIndexTableEngine& TableEngine() const noexcept { return *FTableEngine; }
  TnxTokenExtractorHubCursorEngine& OldExtractors() const noexcept { return *FOldExtractors; }
  TnxTokenExtractorHubCursorEngine& NewExtractors() const noexcept { return *FNewExtractors; }
  // The token streams of the old and of the new image.
  TnxTokenFilterHubCursorEngine& OldFilters() const noexcept { return *FOldFilters; }
  TnxTokenFilterHubCursorEngine& NewFilters() const noexcept { return *FNewFilters; }
  TnxTokenIndexHubCursorEngine& TokenIndexes() const noexcept { return *FTokenIndexes; }

private:
  TnxFulltextCursorEngine* FParent;
  TnxFulltextIndexTableEngine* FTableEngine;
  std::unique_ptr<TnxTokenExtractorHubCursorEngine> FOldExtractors;
  std::unique_ptr<TnxTokenExtractorHubCursorEngine> FNewExtractors;
  std::unique_ptr<TnxTokenFilterHubCursorEngine> FOldFilters;
  std::unique_ptr<TnxTokenFilterHubCursorEngine> FNewFilters;
  std::unique_ptr<TnxTokenIndexHubCursorEngine> FTokenIndexes;
};

// ------------------------------------------------------------- extractors

class TnxBaseTokenExtractorCursorEngine;

// Lets an extractor's own filter hub read the extractor's raw tokens.
class TnxTokenExtractorSourceRedirectorCursorEngine : public TnxBaseTokenSourceCursorEngine {
  NX_PERSISTENT_CLASS(TnxTokenExtractorSourceRedirectorCursorEngine,
                      "TnxTokenExtractorSourceRedirectorCursorEngine")
  TnxTokenExtractorSourceRedirectorCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                                TnxBaseTokenExtractorCursorEngine& extractor)
      : TnxBaseTokenSourceCursorEngine(parent), FExtractor(&extractor) {}
  void Reset() override;
  TnxTokenRef NextToken() override;

private:
  TnxBaseTokenExtractorCursorEngine* FExtractor;
};

class TnxBaseTokenExtractorCursorEngine : public TnxBaseTokenSourceCursorEngine {
  NX_PERSISTENT_CLASS(TnxBaseTokenExtractorCursorEngine, "TnxBaseTokenExtractorCursorEngine")
  using TException = EnxBaseTokenExtractorCursorEngineException;
  // (parent, table engine, owning hub or nil).
  using TClass = TnxFactoryClass<TnxBaseTokenExtractorCursorEngine, TnxFulltextIndexCursorEngine&,
                                 TnxBaseTokenExtractorTableEngine&,
                                 TnxTokenExtractorHubCursorEngine*>;
  static TnxClassRegistry* GetClassRegistry() noexcept;
  // 15503 "Unknown TokenExtractor engine: ..." without a class.
  static std::unique_ptr<TnxBaseTokenExtractorCursorEngine> CreateForTableEngine(
      TnxFulltextIndexCursorEngine& parent, TnxBaseTokenExtractorTableEngine& tableEngine,
      TnxTokenExtractorHubCursorEngine* hub);

  // With an own filter hub in the table engine, the raw tokens go through
  // it.
  TnxBaseTokenExtractorCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                    TnxBaseTokenExtractorTableEngine& tableEngine,
                                    TnxTokenExtractorHubCursorEngine* hub);
  ~TnxBaseTokenExtractorCursorEngine() override;

  void Reset() override;
  TnxTokenRef NextToken() override;
  // The image is the caller's and only read, until the next SetRecord.
  virtual void SetRecord(const void* record, bool oldVersion, TnxRefNr refNr);
  virtual void RawReset() {}
  virtual TnxTokenRef RawNextToken() { return nullptr; }

  TnxTokenExtractorHubCursorEngine* Hub() const noexcept { return FHub; }
  TnxBaseTokenExtractorTableEngine& TableEngine() const noexcept { return *FTableEngine; }

private:
  TnxTokenExtractorHubCursorEngine* FHub;
  TnxBaseTokenExtractorTableEngine* FTableEngine;
  std::unique_ptr<TnxTokenExtractorSourceRedirectorCursorEngine> FRedirector;
  std::unique_ptr<TnxTokenFilterHubCursorEngine> FFilters;
};

// Runs its extractors one after the other; every token carries the
// position of its extractor in this hub.
class TnxTokenExtractorHubCursorEngine : public TnxBaseTokenExtractorCursorEngine {
  NX_PERSISTENT_CLASS(TnxTokenExtractorHubCursorEngine, "TnxTokenExtractorHubCursorEngine")
  TnxTokenExtractorHubCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                   TnxBaseTokenExtractorTableEngine& tableEngine,
                                   TnxTokenExtractorHubCursorEngine* hub);
  ~TnxTokenExtractorHubCursorEngine() override;

  void SetRecord(const void* record, bool oldVersion, TnxRefNr refNr) override;
  void RawReset() override;
  TnxTokenRef RawNextToken() override;

  int32_t GetExtractorCount() const noexcept { return int32_t(FEntries.size()); }
  TnxBaseTokenExtractorCursorEngine& GetExtractor(int32_t position) const {
    return *FEntries.at(size_t(position));
  }

protected:
  virtual void CreateExtractors();

private:
  TnxTokenExtractorHubTableEngine* FHubTableEngine;
  std::vector<std::unique_ptr<TnxBaseTokenExtractorCursorEngine>> FEntries;
  int32_t FPosition = 0;
};

// The whole text of one field as one token (distance 0, extractor 0).
class TnxFieldTokenExtractorCursorEngine : public TnxBaseTokenExtractorCursorEngine {
  NX_PERSISTENT_CLASS(TnxFieldTokenExtractorCursorEngine, "TnxFieldTokenExtractorCursorEngine")
  TnxFieldTokenExtractorCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                     TnxBaseTokenExtractorTableEngine& tableEngine,
                                     TnxTokenExtractorHubCursorEngine* hub);

  void SetRecord(const void* record, bool oldVersion, TnxRefNr refNr) override;
  void RawReset() override { FUsed = false; }
  TnxTokenRef RawNextToken() override;

  // The field's text in Record: false for a null field, an empty text, a
  // BLOB number 0 or a field type without text. A failed conversion, or a
  // failed BLOB length or read, raises.
  bool ReadText(const uint8_t* record, TnxWideString& text) const;
  uint32_t CodePage() const noexcept { return FCodePage; }

private:
  using TConversion = bool (TnxFieldTokenExtractorCursorEngine::*)(const uint8_t*,
                                                                  TnxWideString&) const;
  bool ShortStringConvert(const uint8_t* field, TnxWideString& text) const;
  bool NullStringConvert(const uint8_t* field, TnxWideString& text) const;
  bool WideStringConvert(const uint8_t* field, TnxWideString& text) const;
  bool BlobMemoConvert(const uint8_t* field, TnxWideString& text) const;
  bool BlobWideMemoConvert(const uint8_t* field, TnxWideString& text) const;
  // The BLOB's bytes; false for BLOB number 0 or an empty BLOB.
  bool ReadBlob(const uint8_t* field, std::string& bytes) const;

  TnxFieldsDescriptor* FFields = nullptr;
  TnxFieldDescriptor* FField = nullptr;
  const uint8_t* FRecord = nullptr;
  bool FOldVersion = false;
  bool FUsed = false;
  TConversion FConversion = nullptr;
  uint32_t FCodePage = 0;
  TnxTokenSlot FOutput;
};

// ----------------------------------------------------------------- filters

class TnxBaseTokenFilterCursorEngine : public TnxBaseTokenSourceCursorEngine {
  NX_PERSISTENT_CLASS(TnxBaseTokenFilterCursorEngine, "TnxBaseTokenFilterCursorEngine")
  using TException = EnxBaseTokenFilterCursorEngineException;
  // (parent, source, table engine, owning hub or nil).
  using TClass = TnxFactoryClass<TnxBaseTokenFilterCursorEngine, TnxFulltextIndexCursorEngine&,
                                 TnxBaseTokenSourceCursorEngine*, TnxBaseTokenFilterTableEngine&,
                                 TnxTokenFilterHubCursorEngine*>;
  static TnxClassRegistry* GetClassRegistry() noexcept;
  // 15503 "Unknown TokenFilter engine: ..." without a class.
  static std::unique_ptr<TnxBaseTokenFilterCursorEngine> CreateForTableEngine(
      TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
      TnxBaseTokenFilterTableEngine& tableEngine, TnxTokenFilterHubCursorEngine* hub);
  // A filter hub over Source; 15503, or an invalid class typecast when the
  // class found is no filter hub.
  static std::unique_ptr<TnxTokenFilterHubCursorEngine> CreateHub(
      TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* source,
      TnxTokenFilterHubTableEngine& tableEngine);

  TnxBaseTokenFilterCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                 TnxBaseTokenSourceCursorEngine* source,
                                 TnxBaseTokenFilterTableEngine& tableEngine,
                                 TnxTokenFilterHubCursorEngine* hub) noexcept
      : TnxBaseTokenSourceCursorEngine(parent), FHub(hub), FTableEngine(&tableEngine),
        FSource(source) {}

  void Reset() override {
    if (FSource) FSource->Reset();
  }
  TnxTokenRef NextToken() override { return FSource ? FSource->NextToken() : nullptr; }

  TnxTokenFilterHubCursorEngine* Hub() const noexcept { return FHub; }
  TnxBaseTokenFilterTableEngine& TableEngine() const noexcept { return *FTableEngine; }
  TnxBaseTokenSourceCursorEngine* Source() const noexcept { return FSource; }

private:
  TnxTokenFilterHubCursorEngine* FHub;
  TnxBaseTokenFilterTableEngine* FTableEngine;
  TnxBaseTokenSourceCursorEngine* FSource;
};

// Its filters in a chain; reads from the last one (or from its source when
// it has none).
class TnxTokenFilterHubCursorEngine : public TnxBaseTokenFilterCursorEngine {
  NX_PERSISTENT_CLASS(TnxTokenFilterHubCursorEngine, "TnxTokenFilterHubCursorEngine")
  TnxTokenFilterHubCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                TnxBaseTokenSourceCursorEngine* source,
                                TnxBaseTokenFilterTableEngine& tableEngine,
                                TnxTokenFilterHubCursorEngine* hub);
  ~TnxTokenFilterHubCursorEngine() override;

  void Reset() override;
  TnxTokenRef NextToken() override;

  int32_t GetFilterCount() const noexcept { return int32_t(FEntries.size()); }
  TnxBaseTokenFilterCursorEngine& GetFilter(int32_t position) const {
    return *FEntries.at(size_t(position));
  }

protected:
  virtual void CreateFilters();

private:
  TnxTokenFilterHubTableEngine* FHubTableEngine;
  std::vector<std::unique_ptr<TnxBaseTokenFilterCursorEngine>> FEntries;
  TnxBaseTokenSourceCursorEngine* FOutput = nullptr;
};

// Splits tokens into the runs between separators. Distances: the input
// token's for its first word, at least the separator distance where
// separators were skipped, 1 between adjacent words; a token without a
// separator passes on as itself.
class TnxBaseSeparatorTokenFilterCursorEngine : public TnxBaseTokenFilterCursorEngine {
  NX_PERSISTENT_CLASS(TnxBaseSeparatorTokenFilterCursorEngine,
                      "TnxBaseSeparatorTokenFilterCursorEngine")
  TnxBaseSeparatorTokenFilterCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                          TnxBaseTokenSourceCursorEngine* source,
                                          TnxBaseTokenFilterTableEngine& tableEngine,
                                          TnxTokenFilterHubCursorEngine* hub);

  void Reset() override;
  TnxTokenRef NextToken() override;
  virtual bool IsSeparator(char16_t c) const = 0;

  // The next word as NextToken would give it, without a token made for
  // it: Text lies in the input token and stays valid until the next call
  // or Reset. Whole: NextToken would pass its input token on as it came;
  // TakeWhole hands it over.
  enum class TWordKind { End, Word, Whole };
  struct TWord {
    std::u16string_view Text;
    int32_t Distance;
    int16_t ExtractorIndex;
  };
  TWordKind NextWord(TWord& word);
  TnxTokenRef TakeWhole() noexcept { return std::move(FInput); }

  int32_t SeparatorDistance() const noexcept { return FSeparatorDistance; }

protected:
  // Keeps IsSeparator's answers for the first 256 code units, which most
  // texts are made of; a descendant calls it once its own fields are set,
  // else the first Reset or NextToken does.
  void CacheLatin1Separators();

private:
  std::array<bool, 256> FLatin1{};
  bool FLatin1Cached = false;
  TnxTokenRef FInput;
  TnxTokenSlot FOutput;
  const char16_t* FInputBegin = nullptr;
  const char16_t* FInputNext = nullptr;
  const char16_t* FInputEnd = nullptr;
  int16_t FInputExtractorIndex = 0;
  int32_t FNextDistance = 0;
  int32_t FSeparatorDistance = 1;
};

class TnxWideCharSeparatorTokenFilterCursorEngine
    : public TnxBaseSeparatorTokenFilterCursorEngine {
  NX_PERSISTENT_CLASS(TnxWideCharSeparatorTokenFilterCursorEngine,
                      "TnxWideCharSeparatorTokenFilterCursorEngine")
  TnxWideCharSeparatorTokenFilterCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                              TnxBaseTokenSourceCursorEngine* source,
                                              TnxBaseTokenFilterTableEngine& tableEngine,
                                              TnxTokenFilterHubCursorEngine* hub);
  bool IsSeparator(char16_t c) const override { return c == FSeparator; }

private:
  char16_t FSeparator = u' ';
};

class TnxCategorySeparatorTokenFilterCursorEngine
    : public TnxBaseSeparatorTokenFilterCursorEngine {
  NX_PERSISTENT_CLASS(TnxCategorySeparatorTokenFilterCursorEngine,
                      "TnxCategorySeparatorTokenFilterCursorEngine")
  TnxCategorySeparatorTokenFilterCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                              TnxBaseTokenSourceCursorEngine* source,
                                              TnxBaseTokenFilterTableEngine& tableEngine,
                                              TnxTokenFilterHubCursorEngine* hub);
  bool IsSeparator(char16_t c) const override { return nxCharInCategories(c, FCategories); }

private:
  TnxCharacterCategories FCategories;
};

// Replaces each token's text by its transformed text (distance and
// extractor index kept); without a transformer tokens pass unchanged.
class TnxTransformerTokenFilterCursorEngine : public TnxBaseTokenFilterCursorEngine {
  NX_PERSISTENT_CLASS(TnxTransformerTokenFilterCursorEngine,
                      "TnxTransformerTokenFilterCursorEngine")
  TnxTransformerTokenFilterCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                        TnxBaseTokenSourceCursorEngine* source,
                                        TnxBaseTokenFilterTableEngine& tableEngine,
                                        TnxTokenFilterHubCursorEngine* hub);
  TnxTokenRef NextToken() override;
  const TnxWideStringTransformerRef& Transformer() const noexcept { return FTransformer; }

protected:
  // For a transformer that maps each code unit on its own (simple case
  // mapping): keeps what it makes of each of the first 256 units, so that
  // a token made of those alone is mapped by table, and passes on as the
  // very token when the table leaves it as it is.
  void CacheLatin1Map();

  TnxWideStringTransformerRef FTransformer;

private:
  TnxTokenRef MapToken(TnxTokenRef token);

  TnxBaseSeparatorTokenFilterCursorEngine* FWordSource;
  std::array<char16_t, 256> FLatin1Map{};
  bool FLatin1MapCached = false;
  TnxTokenSlot FOutput;
};

// Maps case (or what the descriptor's flags ask) in the effective locale.
class TnxBaseLocaleMappingTokenFilterCursorEngine : public TnxTransformerTokenFilterCursorEngine {
  NX_PERSISTENT_CLASS(TnxBaseLocaleMappingTokenFilterCursorEngine,
                      "TnxBaseLocaleMappingTokenFilterCursorEngine")
  // Flags with LCMAP_SORTKEY are refused (12289).
  TnxBaseLocaleMappingTokenFilterCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                              TnxBaseTokenSourceCursorEngine* source,
                                              TnxBaseTokenFilterTableEngine& tableEngine,
                                              TnxTokenFilterHubCursorEngine* hub);
};

class TnxBaseFoldStringTokenFilterCursorEngine : public TnxTransformerTokenFilterCursorEngine {
  NX_PERSISTENT_CLASS(TnxBaseFoldStringTokenFilterCursorEngine,
                      "TnxBaseFoldStringTokenFilterCursorEngine")
  TnxBaseFoldStringTokenFilterCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                           TnxBaseTokenSourceCursorEngine* source,
                                           TnxBaseTokenFilterTableEngine& tableEngine,
                                           TnxTokenFilterHubCursorEngine* hub);
};

#define NX_TRANSFORMER_FILTER_CURSOR_ENGINE(Name, Base) \
  class Name : public Base {                            \
    NX_PERSISTENT_CLASS(Name, #Name)                    \
    using Base::Base;                                   \
  };
NX_TRANSFORMER_FILTER_CURSOR_ENGINE(TnxLowercaseLocaleMappingTokenFilterCursorEngine,
                                    TnxBaseLocaleMappingTokenFilterCursorEngine)
NX_TRANSFORMER_FILTER_CURSOR_ENGINE(TnxUppercaseLocaleMappingTokenFilterCursorEngine,
                                    TnxBaseLocaleMappingTokenFilterCursorEngine)
NX_TRANSFORMER_FILTER_CURSOR_ENGINE(TnxCustomLocaleMappingTokenFilterCursorEngine,
                                    TnxBaseLocaleMappingTokenFilterCursorEngine)
NX_TRANSFORMER_FILTER_CURSOR_ENGINE(TnxPreComposeFoldStringTokenFilterCursorEngine,
                                    TnxBaseFoldStringTokenFilterCursorEngine)
NX_TRANSFORMER_FILTER_CURSOR_ENGINE(TnxDecomposeFoldStringTokenFilterCursorEngine,
                                    TnxBaseFoldStringTokenFilterCursorEngine)
NX_TRANSFORMER_FILTER_CURSOR_ENGINE(TnxCustomFoldStringTokenFilterCursorEngine,
                                    TnxBaseFoldStringTokenFilterCursorEngine)
#undef NX_TRANSFORMER_FILTER_CURSOR_ENGINE

// ---------------------------------------------------------- token indexes

// The end of a full-text index's pipelines. Processing engines derive from
// it and compare the tokens of the old and new image in RecordChanged.
class TnxBaseTokenIndexCursorEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseTokenIndexCursorEngine, "TnxBaseTokenIndexCursorEngine")
  using TException = EnxBaseTokenIndexCursorEngineException;
  // (parent, new-record source, old-record source, table engine, owning
  // hub or nil).
  using TClass = TnxFactoryClass<TnxBaseTokenIndexCursorEngine, TnxFulltextIndexCursorEngine&,
                                 TnxBaseTokenSourceCursorEngine*, TnxBaseTokenSourceCursorEngine*,
                                 TnxBaseTokenIndexTableEngine&, TnxTokenIndexHubCursorEngine*>;
  static TnxClassRegistry* GetClassRegistry() noexcept;
  // 15503 "Unknown TokenIndex engine: ..." without a class.
  static std::unique_ptr<TnxBaseTokenIndexCursorEngine> CreateForTableEngine(
      TnxFulltextIndexCursorEngine& parent, TnxBaseTokenSourceCursorEngine* newSource,
      TnxBaseTokenSourceCursorEngine* oldSource, TnxBaseTokenIndexTableEngine& tableEngine,
      TnxTokenIndexHubCursorEngine* hub);

  // With an own filter hub in the table engine, both sources go through a
  // filter hub of their own.
  TnxBaseTokenIndexCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                TnxBaseTokenSourceCursorEngine* newSource,
                                TnxBaseTokenSourceCursorEngine* oldSource,
                                TnxBaseTokenIndexTableEngine& tableEngine,
                                TnxTokenIndexHubCursorEngine* hub);
  ~TnxBaseTokenIndexCursorEngine() override;

  // The base maintains nothing: 12289.
  virtual TnxResult RecordChanged(TnxBaseTransaction* transaction, const void* oldRecord,
                                  TnxRefNr newRefNr, const void* newRecord, TnxRefNr oldRefNr);

  TnxFulltextIndexCursorEngine& Parent() const noexcept { return *FParent; }
  TnxTokenIndexHubCursorEngine* Hub() const noexcept { return FHub; }
  TnxBaseTokenIndexTableEngine& TableEngine() const noexcept { return *FTableEngine; }
  TnxBaseTokenSourceCursorEngine* OldSource() const noexcept { return FOldSource; }
  TnxBaseTokenSourceCursorEngine* NewSource() const noexcept { return FNewSource; }

private:
  TnxFulltextIndexCursorEngine* FParent;
  TnxTokenIndexHubCursorEngine* FHub;
  TnxBaseTokenIndexTableEngine* FTableEngine;
  std::unique_ptr<TnxTokenFilterHubCursorEngine> FOldFilters;
  std::unique_ptr<TnxTokenFilterHubCursorEngine> FNewFilters;
  TnxBaseTokenSourceCursorEngine* FOldSource;
  TnxBaseTokenSourceCursorEngine* FNewSource;
};

class TnxTokenIndexHubCursorEngine : public TnxBaseTokenIndexCursorEngine {
  NX_PERSISTENT_CLASS(TnxTokenIndexHubCursorEngine, "TnxTokenIndexHubCursorEngine")
  TnxTokenIndexHubCursorEngine(TnxFulltextIndexCursorEngine& parent,
                               TnxBaseTokenSourceCursorEngine* newSource,
                               TnxBaseTokenSourceCursorEngine* oldSource,
                               TnxBaseTokenIndexTableEngine& tableEngine,
                               TnxTokenIndexHubCursorEngine* hub);
  ~TnxTokenIndexHubCursorEngine() override;

  // Every token index in hub order, up to the first failure.
  TnxResult RecordChanged(TnxBaseTransaction* transaction, const void* oldRecord,
                          TnxRefNr newRefNr, const void* newRecord, TnxRefNr oldRefNr) override;

  int32_t GetTokenIndexCount() const noexcept { return int32_t(FEntries.size()); }
  TnxBaseTokenIndexCursorEngine& GetTokenIndex(int32_t position) const {
    return *FEntries.at(size_t(position));
  }

protected:
  virtual void CreateTokenIndexes();

private:
  TnxTokenIndexHubTableEngine* FHubTableEngine;
  std::vector<std::unique_ptr<TnxBaseTokenIndexCursorEngine>> FEntries;
};

// The extractor index of the entries that stand for all fields.
inline constexpr uint16_t nxAllFieldsExtractor = 0xFFFF;
// Location L lies in segment L >> 19 at bit L & $7FFFF; segment $FFFF is
// the segment map.
inline constexpr uint32_t nxBitArraySegmentShift = 19;
inline constexpr uint32_t nxBitArraySegmentMask = 0x7FFFF;
inline constexpr uint16_t nxSegmentMapSegment = 0xFFFF;

// A record's distinct tokens in the order of one comparer.
using TnxTokenList = std::vector<TnxWideString>;

// The distinct tokens of one record image: one sorted list for all
// fields and one per extractor, each text transformed before it is kept
// once under the comparer (the first of equal ones). Unless asked for
// order, lists under the byte comparer keep the order the tokens came in.
class TnxUniqueTokenContainer : public TnxObject {
public:
  TnxUniqueTokenContainer(TnxBaseTokenSourceCursorEngine* source, bool allFields, bool perField,
                          const TnxWideStringTransformerRef& transformer,
                          const TnxWideStringComparerRef& comparer, bool ordered = true);
  ~TnxUniqueTokenContainer() override;

  // Nil without the all-fields flag.
  const TnxTokenList* AllFields() const noexcept { return FHasAllFields ? &FAllFields : nullptr; }
  int32_t GetExtractorCount() const noexcept { return int32_t(FPerExtractor.size()); }
  // Nil for an extractor that gave no token.
  const TnxTokenList* PerExtractor(int32_t index) const noexcept {
    return index >= 0 && size_t(index) < FPerExtractor.size() && !FPerExtractor[size_t(index)].empty()
               ? &FPerExtractor[size_t(index)]
               : nullptr;
  }

private:
  // Gathered in the order they came, then sorted once (no sorted insert
  // per token), or only rid of repeats.
  void SortUnique(TnxTokenList& list) const;
  void DropRepeats(TnxTokenList& list) const;

  TnxWideStringComparerRef FComparer;
  TnxWideStringTransformerRef FTransformer;
  bool FHasAllFields;
  TnxTokenList FAllFields;
  std::vector<TnxTokenList> FPerExtractor;
};

// Where a token goes: the record reference and the location number (a
// bit-array index uses the location only).
struct TnxTokenTarget {
  TnxRefNr RefNr = 0;
  uint32_t Location = 0;
};

// Compares the token sets of the old and new image and hands each token
// that appears or disappears to ProcessToken.
class TnxBaseProcessingTokenIndexCursorEngine : public TnxBaseTokenIndexCursorEngine {
  NX_PERSISTENT_CLASS(TnxBaseProcessingTokenIndexCursorEngine,
                      "TnxBaseProcessingTokenIndexCursorEngine")
  using TnxBaseTokenIndexCursorEngine::TnxBaseTokenIndexCursorEngine;

  virtual uint32_t GetExtraCompareFlags() const { return 0; }
  virtual int32_t GetMaxTokenSize() const = 0;
  virtual void ProcessToken(TnxBaseTransaction* transaction, std::u16string_view text,
                            bool insert, const TnxTokenTarget& target, uint16_t extractorIndex) = 0;

  const TnxWideStringComparerRef& Comparer() const noexcept { return FComparer; }
  const TnxWideStringTransformerRef& Transformer() const noexcept { return FTransformer; }

  // The all-fields list with $FFFF, then each present per-extractor list.
  void ApplySet(TnxBaseTransaction* transaction, const TnxUniqueTokenContainer& tokens,
                bool insert, const TnxTokenTarget& target);
  // Deletes what only Old holds, inserts what only New holds.
  void ApplyDifference(TnxBaseTransaction* transaction, const TnxUniqueTokenContainer& oldTokens,
                       const TnxUniqueTokenContainer& newTokens, const TnxTokenTarget& target);

protected:
  // Comparer and transformer from the descriptor's locale; a descendant
  // calls it once GetMaxTokenSize can answer.
  void CreateComparerAndTransformer();
  // Ordered: for ApplyDifference, which walks two sets side by side.
  std::unique_ptr<TnxUniqueTokenContainer> Collect(TnxBaseTokenSourceCursorEngine* source,
                                                   bool allFields, bool perField,
                                                   bool ordered) const;

private:
  void ApplyList(TnxBaseTransaction* transaction, const TnxTokenList* list, bool insert,
                 const TnxTokenTarget& target, uint16_t extractorIndex);
  void ApplyListDifference(TnxBaseTransaction* transaction, const TnxTokenList* oldList,
                           const TnxTokenList* newList, const TnxTokenTarget& target,
                           uint16_t extractorIndex);

  TnxWideStringComparerRef FComparer;
  TnxWideStringTransformerRef FTransformer;
};

// Per token (per extractor, per segment of locations) one entry of the
// forward (and reverse) index of "Fulltext$Indices" referring to a bit
// array of the locations that hold it.
class TnxBitArrayTokenIndexCursorEngine : public TnxBaseProcessingTokenIndexCursorEngine {
  NX_PERSISTENT_CLASS(TnxBitArrayTokenIndexCursorEngine, "TnxBitArrayTokenIndexCursorEngine")
  using TException = EnxBitArrayTokenIndexCursorEngineException;
  TnxBitArrayTokenIndexCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                    TnxBaseTokenSourceCursorEngine* newSource,
                                    TnxBaseTokenSourceCursorEngine* oldSource,
                                    TnxBaseTokenIndexTableEngine& tableEngine,
                                    TnxTokenIndexHubCursorEngine* hub);
  ~TnxBitArrayTokenIndexCursorEngine() override;

  TnxResult RecordChanged(TnxBaseTransaction* transaction, const void* oldRecord,
                          TnxRefNr newRefNr, const void* newRecord, TnxRefNr oldRefNr) override;
  int32_t GetMaxTokenSize() const override;
  void ProcessToken(TnxBaseTransaction* transaction, std::u16string_view text, bool insert,
                    const TnxTokenTarget& target, uint16_t extractorIndex) override;

private:
  // One index's part of a token change at (segment, bit); true when a
  // bit array came or went.
  bool ChangeEntry(TnxBaseTransaction* transaction, std::u16string_view text, bool insert,
                   uint16_t segment, uint32_t bit, uint16_t extractorIndex);
  bool ReadLocation(const void* record, uint32_t& location) const;

  TnxBitArrayTokenIndexTableEngine* FBitArrayTableEngine;
  TnxBaseBitArrayStorageHandlerTableEngine* FStorage = nullptr;
  TnxBaseIndexEngine* FForward = nullptr;
  TnxBaseIndexEngine* FReverse = nullptr;
  TnxBitArrayTokenKeyEngine* FForwardKeyEngine = nullptr;
  TnxBitArrayTokenKeyEngine* FReverseKeyEngine = nullptr;
  bool FPerField = false;
  bool FAllFields = false;
  bool FSegmentMap = false;
  TnxFieldsDescriptor* FFields = nullptr;
  int32_t FLocationField = -1;
  uint8_t* FForwardKey = nullptr;
  uint8_t* FReverseKey = nullptr;
  std::unique_ptr<TnxBaseIndexPath> FForwardPath;
  std::unique_ptr<TnxBaseIndexPath> FReversePath;
  // The table engine's, shared by its cursors; nil when none is held.
  TnxGatheredPostings* FGathered = nullptr;
};

// One entry per token and record in a main index of the table: the key
// is the token (and the location), the reference the record's.
class TnxMainIndexTokenIndexCursorEngine : public TnxBaseProcessingTokenIndexCursorEngine {
  NX_PERSISTENT_CLASS(TnxMainIndexTokenIndexCursorEngine, "TnxMainIndexTokenIndexCursorEngine")
  using TException = EnxMainIndexTokenIndexCursorEngineException;
  TnxMainIndexTokenIndexCursorEngine(TnxFulltextIndexCursorEngine& parent,
                                     TnxBaseTokenSourceCursorEngine* newSource,
                                     TnxBaseTokenSourceCursorEngine* oldSource,
                                     TnxBaseTokenIndexTableEngine& tableEngine,
                                     TnxTokenIndexHubCursorEngine* hub);
  ~TnxMainIndexTokenIndexCursorEngine() override;

  TnxResult RecordChanged(TnxBaseTransaction* transaction, const void* oldRecord,
                          TnxRefNr newRefNr, const void* newRecord, TnxRefNr oldRefNr) override;
  uint32_t GetExtraCompareFlags() const override;
  int32_t GetMaxTokenSize() const override;
  void ProcessToken(TnxBaseTransaction* transaction, std::u16string_view text, bool insert,
                    const TnxTokenTarget& target, uint16_t extractorIndex) override;

private:
  uint32_t ReadLocation(const void* record) const;

  TnxMainIndexTokenIndexTableEngine* FMainIndexTableEngine;
  TnxBaseIndexEngine* FIndexEngine = nullptr;
  TnxMainIndexTokenKeyEngine* FKeyEngine = nullptr;
  uint8_t* FKey = nullptr;
  std::unique_ptr<TnxBaseIndexPath> FPath;
  TnxFieldsDescriptor* FFields = nullptr;
  int32_t FLocationField = -1;
  // The table engine's, shared by its cursors; nil when none is held.
  TnxGatheredPostings* FGathered = nullptr;
};

void nxRegisterFulltextCursorEngines();
void nxUnregisterFulltextCursorEngines() noexcept;

}  // namespace nx
