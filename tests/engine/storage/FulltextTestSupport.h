// Full-text trees for the full-text engine tests: the registrations, a
// token index that records the token streams it is given (so that a change
// runs end to end before any processing token index exists), a cursor
// double that keeps an old and a new version of every BLOB, and a table
// with text fields and a full-text index whose filters a test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFulltext.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseFulltextEngineCursor.h"
#include "nxseFulltextEngineTable.h"
#include "nxseHeaderAccess.h"
#include "nxsrDataDictionary.h"

namespace nx {

// A token index kind the engine does not have: it keeps the tokens of the
// old and the new image of the last change.
class TnxRecordingTokenIndexDescriptor : public TnxBaseTokenIndexDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxRecordingTokenIndexDescriptor, EnxBaseTokenIndexDescriptorException)

public:
  explicit TnxRecordingTokenIndexDescriptor(TnxDictionaryItem* owner)
      : TnxBaseTokenIndexDescriptor(owner) {}
};
inline NX_DEFINE_ITEM_CLASS(TnxRecordingTokenIndexDescriptor, TnxBaseTokenIndexDescriptor,
                            "TnxRecordingTokenIndexDescriptor", nullptr)

class TnxRecordingTokenIndexTableEngine : public TnxBaseTokenIndexTableEngine {
  NX_PERSISTENT_CLASS(TnxRecordingTokenIndexTableEngine, "TnxRecordingTokenIndexTableEngine")
  using TnxBaseTokenIndexTableEngine::TnxBaseTokenIndexTableEngine;
};

// A token as the tests compare it; Position sums the distances.
struct TTok {
  std::u16string Text;
  int32_t Distance = 0;
  int16_t Extractor = 0;
  int32_t Position = 0;
  bool operator==(const TTok&) const = default;
};

inline std::string Utf8(const std::u16string& s) { return WideToUtf8(s); }

inline void PrintTo(const TTok& t, std::ostream* os) {
  *os << "{\"" << Utf8(t.Text) << "\" d" << t.Distance << " x" << t.Extractor << " p"
      << t.Position << "}";
}

// Every token of Source from a reset.
inline std::vector<TTok> Drain(TnxBaseTokenSourceCursorEngine& source) {
  std::vector<TTok> out;
  source.Reset();
  int32_t position = 0;
  while (TnxTokenRef token = source.NextToken()) {
    position += token->GetDistance();
    out.push_back({token->GetText(), token->GetDistance(), token->GetExtractorIndex(), position});
  }
  return out;
}

class TnxRecordingTokenIndexCursorEngine : public TnxBaseTokenIndexCursorEngine {
  NX_PERSISTENT_CLASS(TnxRecordingTokenIndexCursorEngine, "TnxRecordingTokenIndexCursorEngine")
  using TnxBaseTokenIndexCursorEngine::TnxBaseTokenIndexCursorEngine;

  TnxResult RecordChanged(TnxBaseTransaction*, const void* oldRecord, TnxRefNr newRefNr,
                          const void* newRecord, TnxRefNr oldRefNr) override {
    ++Calls;
    Old = oldRecord ? Drain(*OldSource()) : std::vector<TTok>{};
    New = newRecord ? Drain(*NewSource()) : std::vector<TTok>{};
    NewRef = newRefNr;
    OldRef = oldRefNr;
    if (FailWith) return FailWith;
    return 0;
  }

  std::vector<TTok> Old, New;
  TnxRefNr NewRef = 0, OldRef = 0;
  int Calls = 0;
  TnxResult FailWith = 0;
};

// The recording token index's descriptor and engines.
inline void RegisterRecordingTokenIndex() {
  TnxRecordingTokenIndexDescriptor::ClassInfo().RegisterClass();
  nxRegisterFamilyClass<TnxRecordingTokenIndexTableEngine>();
  nxRegisterFamilyClass<TnxRecordingTokenIndexCursorEngine>();
}
inline void UnregisterRecordingTokenIndex() noexcept {
  nxUnregisterFamilyClass<TnxRecordingTokenIndexCursorEngine>();
  nxUnregisterFamilyClass<TnxRecordingTokenIndexTableEngine>();
  TnxRecordingTokenIndexDescriptor::ClassInfo().UnregisterClass();
}

// The engines' registrations, and the recording token index's.
struct TFulltextRegistrations {
  TFulltextRegistrations() {
    nxRegisterDictionary();
    nxRegisterHeaderAccesses();
    nxRegisterFulltextTableEngines();
    nxRegisterFulltextCursorEngines();
    RegisterRecordingTokenIndex();
  }
  ~TFulltextRegistrations() {
    UnregisterRecordingTokenIndex();
    nxUnregisterFulltextCursorEngines();
    nxUnregisterFulltextTableEngines();
    nxUnregisterHeaderAccesses();
    nxUnregisterDictionary();
  }
};

// A cursor double: BLOBs by number, each with the version stored before
// the change and the one the change writes. Reads and length requests are
// counted by version; a code set in Fail fails them.
class TBlobCursorDouble : public InxFulltextBlobCursor {
public:
  struct TVersions {
    std::string Old, New;
  };
  TnxResult DoBlobGetLength(int32_t, uint32_t& length, bool oldVersion,
                            TnxBlobNr blobNr) override {
    ++(oldVersion ? OldRequests : NewRequests);
    if (FailLength) return FailLength;
    const std::string* bytes = Find(blobNr, oldVersion);
    if (!bytes) return DBIERR_INVALIDBLOBHANDLE;
    length = uint32_t(bytes->size());
    return 0;
  }
  TnxResult DoBlobRead(int32_t, uint32_t offset, bool oldVersion, TStream& dest, uint32_t count,
                       TnxBlobNr blobNr) override {
    if (FailRead) return FailRead;
    const std::string* bytes = Find(blobNr, oldVersion);
    if (!bytes) return DBIERR_INVALIDBLOBHANDLE;
    if (offset > bytes->size()) return DBIERR_INVALIDBLOBOFFSET;
    const size_t n = std::min<size_t>(count, bytes->size() - offset);
    dest.WriteBuffer(bytes->data() + offset, int64_t(n));
    return 0;
  }
  const std::string* Find(TnxBlobNr blobNr, bool oldVersion) const {
    auto it = Blobs.find(blobNr);
    if (it == Blobs.end()) return nullptr;
    return oldVersion ? &it->second.Old : &it->second.New;
  }
  // A BLOB whose two versions are the same.
  TnxBlobNr Put(std::string bytes) {
    const TnxBlobNr nr = ++FLast;
    Blobs[nr] = {bytes, bytes};
    return nr;
  }

  std::map<TnxBlobNr, TVersions> Blobs;
  int OldRequests = 0, NewRequests = 0;
  TnxResult FailLength = 0, FailRead = 0;

private:
  TnxBlobNr FLast = 0;
};

inline std::string WideBytes(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), 2 * s.size());
}

// A table: Loc (AutoInc, the location index "ByLoc"), then the text fields
// a test adds, and one full-text index "Body" whose token index hub holds
// one recording token index "Rec".
struct TFulltextTable {
  TFulltextTable() : Dictionary(TnxServerDataDict::Create()) {
    Fields().AddField("Loc", "", nxtAutoInc, 0, 0, false);
    TnxIndexDescriptor& byLoc =
        Dictionary->IndicesDescriptor()->AddIndex("ByLoc", 0, nxIndexUnique, "", nullptr);
    static_cast<TnxCompKeyDescriptor&>(byLoc.KeyDescriptor()).AddKeyField(0);
    Fulltext = static_cast<TnxFulltextDescriptor*>(
        &Dictionary->CustomDescsDescriptor().AddCustomDescriptor(
            "Fulltext", &TnxFulltextDescriptor::ClassInfo()));
    Index = &Fulltext->AddFulltextIndex("Body");
    Index->TokenIndexHub().AddTokenIndex("Rec", &TnxRecordingTokenIndexDescriptor::ClassInfo());
  }

  TnxFieldsDescriptor& Fields() const { return Dictionary->FieldsDescriptor(); }

  // A field and an extractor of it; CodePage (with Locale) gives the field
  // a locale of its own.
  TnxFieldDescriptor& AddTextField(std::string_view name, TnxFieldType type, int32_t units,
                                   uint16_t codePage = 0, uint32_t locale = 1033) {
    TnxFieldDescriptor& field = Fields().AddField(name, "", type, units, 0, false);
    if (codePage) {
      TnxLocaleDescriptor& l = field.CreateLocaleDescriptor();
      l.SetLocale(locale);
      l.SetOverrideStorageCodePage(codePage);
    }
    static_cast<TnxFieldTokenExtractorDescriptor&>(
        Index->TokenExtractorHub().AddTokenExtractor(name))
        .SetFieldNumber(field.FieldNumber());
    return field;
  }
  template <class T>
  T& AddFilter(TnxTokenFilterHubDescriptor& hub) {
    return static_cast<T&>(hub.AddTokenFilter(T::ClassInfo().ClassName(), &T::ClassInfo()));
  }
  template <class T>
  T& AddFilter() {
    return AddFilter<T>(Index->TokenFilterHub());
  }

  // A zeroed record with every field null.
  std::vector<uint8_t> NewRecord() const {
    std::vector<uint8_t> r(size_t(Fields().GetRecordLength()));
    Fields().InitRecord(r.data());
    return r;
  }
  void SetBytes(std::vector<uint8_t>& r, int32_t field, const void* bytes, size_t n) const {
    TnxFieldDescriptor& f = Fields().Field(field);
    std::vector<uint8_t> data(size_t(f.fdLength()));
    std::memcpy(data.data(), bytes, std::min(n, data.size()));
    Fields().WriteFieldData(field, r.data(), data.data());
  }
  // ShortString: a length byte and the code-page bytes; NullString: the
  // bytes and a zero; WideString: the units and a zero; BLOB fields: the
  // number.
  void SetText(std::vector<uint8_t>& r, int32_t field, const std::string& bytes) const {
    std::string data;
    if (Fields().Field(field).FieldType() == nxtShortString)
      data = std::string(1, char(bytes.size())) + bytes;
    else
      data = bytes + std::string(1, '\0');
    SetBytes(r, field, data.data(), data.size());
  }
  void SetWide(std::vector<uint8_t>& r, int32_t field, const std::u16string& text) const {
    std::u16string data = text + u'\0';
    SetBytes(r, field, data.data(), 2 * data.size());
  }
  void SetBlob(std::vector<uint8_t>& r, int32_t field, TnxBlobNr nr) const {
    SetBytes(r, field, &nr, sizeof nr);
  }

  // The trees, built from the dictionary as it now is (made valid first).
  void Build(InxFulltextBlobCursor* cursor) {
    Dictionary->CheckValid(true);
    TableEngine = TnxBaseFulltextTableEngine::CreateForDictionary(*Dictionary, {}, nullptr, nullptr);
    CursorEngine = TnxBaseFulltextCursorEngine::CreateForTableEngine(TableEngine.get(), cursor);
  }
  TnxFulltextIndexCursorEngine& IndexEngine(int32_t i = 0) const {
    return dynamic_cast<TnxFulltextCursorEngine&>(*CursorEngine).GetIndex(i);
  }
  TnxRecordingTokenIndexCursorEngine& Recorder(int32_t index = 0) const {
    return dynamic_cast<TnxRecordingTokenIndexCursorEngine&>(
        IndexEngine(index).TokenIndexes().GetTokenIndex(0));
  }
  // The new image's tokens through the index's pipeline.
  std::vector<TTok> Tokens(const std::vector<uint8_t>& record) {
    EXPECT_EQ(CursorEngine->RecordChanged(nullptr, nullptr, 1, record.data(), 0), 0);
    return Recorder().New;
  }

  std::unique_ptr<TnxServerDataDict> Dictionary;
  TnxFulltextDescriptor* Fulltext;
  TnxFulltextIndexDescriptor* Index;
  std::unique_ptr<TnxBaseFulltextTableEngine> TableEngine;
  std::unique_ptr<TnxBaseFulltextCursorEngine> CursorEngine;
};

}  // namespace nx
