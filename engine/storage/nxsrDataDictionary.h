// The data dictionary as a table file stores it: the stream "DICT" of the
// file's stream engine. Before it is stored every engine kind checks (and
// may adjust) the descriptors it serves; the usable block size it answers
// is what is left of a block after the file's encryption and header
// overheads, the figure the file's own header records.
#pragma once

#include <cstdint>
#include <string_view>

#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryExceptions.h"

namespace nx {

class TnxBaseStreamEngine;
class TnxBaseTransaction;

NX_DECLARE_ENGINE_EXCEPTION(EnxServerDataDictException, EnxDataDictionaryException)

// The version the stored dictionary is written for.
inline constexpr int32_t nxServerDictionaryTargetVersion = 20706;

class TnxServerDataDict : public TnxDataDictionary {
  NX_DICTIONARY_ITEM_CLASS(TnxServerDataDict, EnxServerDataDictException)

public:
  static std::unique_ptr<TnxServerDataDict> Create() { return CreateAs<TnxServerDataDict>(); }

  // The dictionary's own checks, the header format's adjustment, then
  // every engine kind's (15503 for an engine name no registry has).
  void CheckValid(bool upgrade) override;
  // Less the named encryption engine's and the header format's per-block
  // overheads.
  int32_t GetUsableBlockSize(uint8_t blockSizeCode) override;
  // Writable again, its descriptor caches ended.
  void MakeWritable();
  // Read-only with its descriptor caches rebuilt.
  void MakeReadOnly();
  // Reads "DICT" (9992 "The data dictionary is missing (%s)" with the
  // file's name when there is none), takes the file's header signature and
  // ends read-only.
  void LoadFromStreamEngine(TnxBaseStreamEngine& engine, TnxBaseTransaction* transaction);
  // Checks, then stores the dictionary as "DICT" and ends read-only.
  void SaveToStreamEngine(TnxBaseStreamEngine& engine, TnxBaseTransaction* transaction);

protected:
  explicit TnxServerDataDict(TnxDictionaryItem* owner) : TnxDataDictionary(owner) {}
};

}  // namespace nx
