// Full-text engines: the roots of the two engine trees that keep a table's
// full-text indexes. The table engine is shared by every cursor of an open
// table and holds the storage (token indices, bit-array BLOBs); each cursor
// builds its own cursor engine from it, which turns record images into
// tokens on every change. Every engine class is found by name: the
// descriptor's class name with "Descriptor" replaced by "TableEngine", and
// the table engine's class name with "TableEngine" replaced by
// "CursorEngine".
//
// Tokens travel through the cursor side as reference-counted objects that
// no holder sees change: a stage that changes one makes a new one, or
// refills its own earlier one once nobody else holds it (TnxTokenSlot).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Streams.h"
#include "SysUtils.h"
#include "nxllClasses.h"
#include "nxllException.h"
#include "nxllMemoryManager.h"
#include "nxllRegisterableEngine.h"
#include "nxllTypes.h"
#include "nxsdDataDictionaryFulltext.h"
#include "nxsdKeyEngineBase.h"
#include "nxsrBlobEngineBase.h"
#include "nxsrBufferManager.h"

namespace nx {

class TnxBaseIndicesEngine;
class TnxBaseTransaction;

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseFulltextTableEngineException,
                            EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxBaseFulltextCursorEngineException,
                            EnxBaseRegisterableEngineException)

// The words of message 15503, by kind.
inline constexpr std::string_view nxFulltextEngineWord = "Fulltext";
inline constexpr std::string_view nxFulltextIndexEngineWord = "FulltextIndex";
inline constexpr std::string_view nxTokenExtractorEngineWord = "TokenExtractor";
inline constexpr std::string_view nxTokenFilterEngineWord = "TokenFilter";
inline constexpr std::string_view nxTokenIndexEngineWord = "TokenIndex";
inline constexpr std::string_view nxBitArrayStorageHandlerEngineWord = "BitArrayStorageHandler";

// The table-side class of a descriptor class, the cursor-side class of a
// table engine class.
inline std::string nxFulltextTableEngineName(std::string_view descriptorClassName) {
  return nxEngineClassName(descriptorClassName, "Descriptor", "TableEngine");
}
inline std::string nxFulltextCursorEngineName(std::string_view tableEngineClassName) {
  return nxEngineClassName(tableEngineClassName, "TableEngine", "CursorEngine");
}

// The BLOB reads a full-text cursor engine needs of its cursor; the
// server's base cursor implements them. With OldVersion the BLOB is read as
// it was stored before the change in progress.
class InxFulltextBlobCursor {
public:
  virtual TnxResult DoBlobGetLength(int32_t fieldNo, uint32_t& length, bool oldVersion,
                                    TnxBlobNr blobNr) = 0;
  // The bytes read are written to Dest.
  virtual TnxResult DoBlobRead(int32_t fieldNo, uint32_t offset, bool oldVersion, TStream& dest,
                               uint32_t count, TnxBlobNr blobNr) = 0;

protected:
  ~InxFulltextBlobCursor() = default;
};

// ------------------------------------------------------------------ tokens

class InxToken : public virtual IInterface {
public:
  virtual const TnxWideString& GetText() const noexcept = 0;
  // From the previous token of the same stream.
  virtual int32_t GetDistance() const noexcept = 0;
  // The position, in its hub, of the extractor that made the token.
  virtual int16_t GetExtractorIndex() const noexcept = 0;
};

using TnxTokenRef = RefPtr<InxToken>;

// A token lives inside one cursor's pipeline, on the thread working on that
// cursor, and is made and dropped several times per word: its count is a
// plain one, not the interlocked count of shared interfaced objects.
class TnxToken final : public InxToken {
public:
  TnxToken(TnxWideString text, int32_t distance, int16_t extractorIndex)
      : FText(std::move(text)), FDistance(distance), FExtractorIndex(extractorIndex) {}
  int32_t AddRef() noexcept override { return ++FRefCount; }
  int32_t Release() noexcept override {
    const int32_t count = --FRefCount;
    if (count == 0) delete this;
    return count;
  }
  const TnxWideString& GetText() const noexcept override { return FText; }
  int32_t GetDistance() const noexcept override { return FDistance; }
  int16_t GetExtractorIndex() const noexcept override { return FExtractorIndex; }

  // Tokens come from a small per-thread free list: a pipeline keeps only a
  // few alive at a time but makes and drops one per word and stage. Under
  // AddressSanitizer every token is a heap block of its own.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size) noexcept;

private:
  friend class TnxTokenSlot;
  ~TnxToken() override = default;

  int32_t FRefCount = 0;
  TnxWideString FText;
  int32_t FDistance;
  int16_t FExtractorIndex;
};

// A stage's output token, kept between calls: once the stage's consumer
// has let go of it (the slot then holds the only reference), the next
// word is written into it, text buffer and all, instead of into a new
// token; a token someone still holds is left alone and a new one made.
class TnxTokenSlot {
public:
  // The emptied text of the token to come; write the text there, then
  // Emit.
  TnxWideString& Prepare() {
    TnxWideString& text = Own();
    text.clear();
    return text;
  }
  TnxTokenRef Emit(int32_t distance, int16_t extractorIndex) noexcept {
    FToken->FDistance = distance;
    FToken->FExtractorIndex = extractorIndex;
    // Counted through the final class: no virtual call.
    RefPtr<TnxToken> token(FToken);
    return token;
  }
  TnxTokenRef Emit(std::u16string_view text, int32_t distance, int16_t extractorIndex) {
    Assign(text);
    return Emit(distance, extractorIndex);
  }
  // The text of the token to come set to Text (to be changed in place
  // before Emit).
  TnxWideString& Assign(std::u16string_view text) {
    TnxWideString& own = Own();
    own.assign(text.data(), text.size());
    return own;
  }

private:
  TnxWideString& Own() {
    if (!FToken || FToken->FRefCount != 1) Renew();
    return FToken->FText;
  }
  void Renew() { FToken = RefPtr<TnxToken>(new TnxToken({}, 0, 0)); }

  RefPtr<TnxToken> FToken;
};

inline TnxTokenRef nxNewToken(TnxWideString text, int32_t distance, int16_t extractorIndex) {
  return TnxTokenRef(new TnxToken(std::move(text), distance, extractorIndex));
}

// An engine or descriptor of the full-text trees as the class its place
// needs; another class raises EConvertError "Invalid class typecast".
template <class T, class TBase>
T& nxFulltextCast(TBase& object) {
  auto* typed = dynamic_cast<T*>(&object);
  if (!typed) throw EConvertError("Invalid class typecast");
  return *typed;
}
template <class T, class TBase>
std::unique_ptr<T> nxFulltextCast(std::unique_ptr<TBase> object) {
  T& typed = nxFulltextCast<T>(*object);
  object.release();
  return std::unique_ptr<T>(&typed);
}

// -------------------------------------------------------------- table side

class TnxBaseFulltextTableEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseFulltextTableEngine, "TnxBaseFulltextTableEngine")
  using TException = EnxBaseFulltextTableEngineException;
  // The virtual constructor: (descriptor, transaction while the file is
  // created else nil, the table's indices engine, the table's block
  // accesses).
  using TClass = TnxFactoryClass<TnxBaseFulltextTableEngine, TnxFulltextDescriptor&,
                                 TnxBaseTransaction*, TnxBaseIndicesEngine*,
                                 const TnxBlockAccessList&>;

  static TnxClassRegistry* GetClassRegistry() noexcept;

  // Nil when the table has no "Fulltext" descriptor.
  static std::unique_ptr<TnxBaseFulltextTableEngine> CreateForDictionary(
      const TnxBaseTableDescriptor& table, const TnxBlockAccessList& accesses,
      TnxBaseTransaction* transaction, TnxBaseIndicesEngine* mainIndices);
  // 15503 "Unknown Fulltext engine: ..." without an engine of the derived
  // name.
  static std::unique_ptr<TnxBaseFulltextTableEngine> CreateForDescriptor(
      TnxFulltextDescriptor& descriptor, TnxBaseTransaction* transaction,
      TnxBaseIndicesEngine* mainIndices, const TnxBlockAccessList& accesses);
};

// ------------------------------------------------------------- cursor side

class TnxBaseFulltextCursorEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseFulltextCursorEngine, "TnxBaseFulltextCursorEngine")
  using TException = EnxBaseFulltextCursorEngineException;
  using TClass = TnxFactoryClass<TnxBaseFulltextCursorEngine, TnxBaseFulltextTableEngine&,
                                 InxFulltextBlobCursor*>;

  static TnxClassRegistry* GetClassRegistry() noexcept;

  // Nil for a nil table engine; 15503 "Unknown Fulltext engine: ..."
  // without a cursor engine of the derived name.
  static std::unique_ptr<TnxBaseFulltextCursorEngine> CreateForTableEngine(
      TnxBaseFulltextTableEngine* tableEngine, InxFulltextBlobCursor* cursor);

  // Brings every full-text index in line with a change: insert (nil, new
  // reference, new image, 0), delete (old image, 0, nil, old reference),
  // modify (old image, reference, new image, reference). Answers 0 or the
  // first failure's code; may also raise.
  virtual TnxResult RecordChanged(TnxBaseTransaction* transaction, const void* oldRecord,
                                  TnxRefNr newRefNr, const void* newRecord,
                                  TnxRefNr oldRefNr) = 0;
};

}  // namespace nx
