// A table file with full-text engines for tests, and the cursor's BLOB
// reads over its BLOB engine.
#pragma once

#include <memory>
#include <string>

#include "engine/storage/FulltextTestSupport.h"
#include "engine/storage/IndexTestSupport.h"
#include "nxseBlobEngineSegmented.h"
#include "nxseBlockHeapEngineNonfragmenting.h"
#include "nxseFulltextEngineCursor.h"
#include "nxseHeapEngineCached.h"

namespace nxtest {

using namespace nx;

// A table file with main indices, BLOB storage and full-text engines, made
// and reopened the way the server does it.
class TFulltextTableHarness : public nxtest::TIndexHarness {
public:
  TFulltextTableHarness() {
    TnxBaseSubEngine::RegisterEngineKind<TnxBaseBlobEngine>();
    nxRegisterBlockHeapEngines();
    nxRegisterHeapEngines();
    nxRegisterBlobEnginesSegmented();
    nxRegisterFulltextTableEngines();
    nxRegisterFulltextCursorEngines();
    RegisterRecordingTokenIndex();
  }
  ~TFulltextTableHarness() {
    CloseFulltext();
    UnregisterRecordingTokenIndex();
    nxUnregisterFulltextCursorEngines();
    nxUnregisterFulltextTableEngines();
    nxUnregisterBlobEnginesSegmented();
    nxUnregisterHeapEngines();
    nxUnregisterBlockHeapEngines();
    TnxBaseSubEngine::UnregisterEngineKind<TnxBaseBlobEngine>();
  }

  void CloseFulltext() {
    Fulltext.reset();
    Blobs.reset();
    CloseIndexed();
  }

  // The sub-engines in the server's order: BLOB, record (by the table
  // harness), indices, full text.
  void Create(const std::string& name, std::unique_ptr<TnxServerDataDict> dictionary) {
    CloseFulltext();
    Dict = std::move(dictionary);
    CreateTable(name, *Dict);
    nxtest::TServerLikeTransaction t(*Manager, false, nullptr);
    Blobs = TnxBaseBlobEngine::CreateForDictionary(*Dict, Accesses, &t);
    Indices = TnxBaseIndicesEngine::CreateForDictionary(Dict->IndicesDescriptor(), Accesses, &t,
                                                        nullptr);
    Fulltext = TnxBaseFulltextTableEngine::CreateForDictionary(*Dict, Accesses, &t, Indices.get());
    t.Commit();
  }
  void Reopen(const std::string& name) {
    CloseFulltext();
    Dict = OpenTable(name);
    Blobs = TnxBaseBlobEngine::CreateForDictionary(*Dict, Accesses, nullptr);
    Indices = TnxBaseIndicesEngine::CreateForDictionary(Dict->IndicesDescriptor(), Accesses,
                                                        nullptr, nullptr);
    Fulltext =
        TnxBaseFulltextTableEngine::CreateForDictionary(*Dict, Accesses, nullptr, Indices.get());
  }

  TnxFulltextTableEngine& Table() const { return dynamic_cast<TnxFulltextTableEngine&>(*Fulltext); }

  std::unique_ptr<TnxBaseBlobEngine> Blobs;
  std::unique_ptr<TnxBaseFulltextTableEngine> Fulltext;
};

// The cursor's BLOB reads over the table's BLOB engine.
class TBlobEngineCursor : public InxFulltextBlobCursor {
public:
  TBlobEngineCursor(TnxBaseBlobEngine& blobs, TnxBaseTransaction* t) : FBlobs(blobs), FT(t) {}
  TnxResult DoBlobGetLength(int32_t, uint32_t& length, bool, TnxBlobNr blobNr) override {
    uint64_t n = 0;
    const TnxResult code = FBlobs.GetBlobLength(FT, blobNr, n, nullptr, nullptr);
    length = uint32_t(n);
    return code;
  }
  TnxResult DoBlobRead(int32_t, uint32_t offset, bool, TStream& dest, uint32_t count,
                       TnxBlobNr blobNr) override {
    return FBlobs.ReadBlob(FT, blobNr, offset, count, dest, nullptr, nullptr);
  }

private:
  TnxBaseBlobEngine& FBlobs;
  TnxBaseTransaction* FT;
};

// The dictionary's full-text descriptor with one index over fields 1 and
// 2, split at spaces.
inline TnxFulltextDescriptor& AddSplitFulltextIndex(TnxServerDataDict& d,
                                                    TnxFulltextIndexDescriptor*& index) {
  auto* fulltext = static_cast<TnxFulltextDescriptor*>(&d.CustomDescsDescriptor().AddCustomDescriptor(
      "Fulltext", &TnxFulltextDescriptor::ClassInfo()));
  index = &fulltext->AddFulltextIndex("Body");
  for (const int32_t field : {1, 2})
    static_cast<TnxFieldTokenExtractorDescriptor&>(
        index->TokenExtractorHub().AddTokenExtractor(d.FieldsDescriptor().Field(field).Name()))
        .SetFieldNumber(field);
  index->TokenFilterHub().AddTokenFilter("Split");
  return *fulltext;
}

}  // namespace nxtest
