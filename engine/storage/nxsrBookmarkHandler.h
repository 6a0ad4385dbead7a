// Bookmarks: the self-checking byte strings a cursor hands out for a
// position in one index and takes back later. A handler knows the index
// (its number, -1 for none) and its key engine (none without an index); it
// checks, compares and converts bookmarks of that index. One shared
// handler without an index serves the paths that have no index engine.
//
// Layout, little-endian: the ELF hash of everything after it (4), index ID
// (4), position (1), key valid (1), deleted (1), 0 (1), record reference
// (8), key length (4), then the key.
#pragma once

#include <cstdint>

#include "Variant.h"
#include "nxllClasses.h"
#include "nxllException.h"
#include "nxsdKeyEngineBase.h"

namespace nx {

// Positions of an index path.
enum TnxPathPosition : uint8_t {
  nxppNone = 0,
  nxppBOF = 1,
  nxppCrackBefore = 2,
  nxppCrackAfter = 3,
  nxppOnRecord = 4,
  nxppEOF = 5,
};

inline constexpr int32_t nxbmHash = 0;
inline constexpr int32_t nxbmIndexID = 4;
inline constexpr int32_t nxbmPosition = 8;
inline constexpr int32_t nxbmKeyValid = 9;
inline constexpr int32_t nxbmDeleted = 10;
inline constexpr int32_t nxbmRefNr = 12;
inline constexpr int32_t nxbmKeyLength = 20;
inline constexpr int32_t nxbmKey = 24;

class TnxBookmarkHandler : public TnxObject {
public:
  TnxBookmarkHandler(int32_t indexID, TnxBaseKeyEngine* keyEngine) noexcept
      : IndexID(indexID), KeyEngine(keyEngine) {}

  // 24 + the key length (24 without key engine).
  int32_t GetBookmarkSize() const noexcept;
  // 0, or 10021 for a bookmark of another index, of another size or
  // damaged (also a position or flag no path writes).
  TnxResult CheckBookmark(const void* bookmark, int32_t size) const;
  // result -1/0/1: BOF below everything, EOF above, then key, reference
  // and crack before < on record < crack after. 10021 as above.
  TnxResult CompareBookmarks(const void* bookmark1, const void* bookmark2, int32_t& result,
                             int32_t size) const;
  // Null at BOF and EOF; the reference (Int64) without key engine; the
  // key's value with one.
  TnxResult BookmarkToVariant(const void* bookmark, int32_t size, Variant& value) const;

  // Fills a bookmark of GetBookmarkSize bytes; key nil (or not valid)
  // stores an initialised empty key. Unsealed, the hash is left 0 for
  // nxSealBookmark to fill in before the bookmark is handed on.
  void WriteBookmark(uint8_t* bookmark, uint8_t position, bool keyValid, bool deleted,
                     int64_t refNr, const void* key, bool sealed = true) const;

  const int32_t IndexID;
  TnxBaseKeyEngine* const KeyEngine;
};

// Writes the hash of a bookmark of Size bytes (from any handler) over
// what follows it.
void nxSealBookmark(void* bookmark, int32_t size) noexcept;

// The handler of paths without an index engine; made at storage start-up.
TnxBookmarkHandler& nxSharedBookmarkHandler();
void nxCreateSharedBookmarkHandler();
void nxFreeSharedBookmarkHandler() noexcept;

}  // namespace nx
