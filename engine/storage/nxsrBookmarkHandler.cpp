/*
 * Builds, checks, orders and converts the bookmarks of one index. WriteBookmark fills the header
 * and key and normally seals them with a hash; CompareBookmarks and BookmarkToVariant first pass
 * their input through CheckBookmark, which recomputes that hash, and only then read any field. The
 * key engine fixes the key length, so bookmarks match only between handlers with the same index ID
 * and key length. A lazily made handler without an index is shared by the whole process.
 */
#include "nxsrBookmarkHandler.h"

#include <cstring>
#include <memory>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxllUtils.h"

namespace nx {

namespace {

std::unique_ptr<TnxBookmarkHandler>& SharedSlot() {
  static std::unique_ptr<TnxBookmarkHandler> handler;
  return handler;
}

// Copied bytewise because a caller's bookmark may have any alignment.
int32_t BookmarkGetI32(const uint8_t* p) noexcept {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
int64_t BookmarkGetI64(const uint8_t* p) noexcept {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

int32_t TnxBookmarkHandler::GetBookmarkSize() const noexcept {
  return nxbmKey + (KeyEngine ? int32_t(KeyEngine->KeyLength()) : 0);
}

// The size test comes first, so no field is read past the buffer. A longer buffer passes, and
// bytes after the key are ignored.
TnxResult TnxBookmarkHandler::CheckBookmark(const void* bookmark, int32_t size) const {
  if (!bookmark || size < GetBookmarkSize()) return DBIERR_BOOKMARKMISMATCH;
  const auto* b = static_cast<const uint8_t*>(bookmark);
  const int32_t keyLength = KeyEngine ? int32_t(KeyEngine->KeyLength()) : 0;
  if (BookmarkGetI32(b + nxbmIndexID) != IndexID || BookmarkGetI32(b + nxbmKeyLength) != keyLength)
    return DBIERR_BOOKMARKMISMATCH;
  if (b[nxbmPosition] > nxppEOF || b[nxbmKeyValid] > 1 || b[nxbmDeleted] > 1)
    return DBIERR_BOOKMARKMISMATCH;
  // The hash covers the 20 header bytes after itself plus the key: with an 8-byte key, bytes 4 to
  // 31.
  if (uint32_t(BookmarkGetI32(b + nxbmHash)) != nxElfHash(b + nxbmIndexID, size_t(keyLength) + 20))
    return DBIERR_BOOKMARKMISMATCH;
  return 0;
}

// The result is set only when 0 is returned. BOF and EOF are settled by position alone, before key
// or reference is looked at.
TnxResult TnxBookmarkHandler::CompareBookmarks(const void* bookmark1, const void* bookmark2,
                                               int32_t& result, int32_t size) const {
  if (const TnxResult r = CheckBookmark(bookmark1, size)) return r;
  if (const TnxResult r = CheckBookmark(bookmark2, size)) return r;
  const auto* b1 = static_cast<const uint8_t*>(bookmark1);
  const auto* b2 = static_cast<const uint8_t*>(bookmark2);
  const uint8_t p1 = b1[nxbmPosition], p2 = b2[nxbmPosition];
  if (p1 == nxppNone) return DBIERR_BOOKMARKMISMATCH;
  if (p1 == nxppBOF) {
    result = p2 == nxppBOF ? 0 : -1;
    return 0;
  }
  if (p1 == nxppEOF) {
    result = p2 == nxppEOF ? 0 : 1;
    return 0;
  }
  if (p2 == nxppNone) return DBIERR_BOOKMARKMISMATCH;
  if (p2 == nxppBOF) {
    result = 1;
    return 0;
  }
  if (p2 == nxppEOF) {
    result = -1;
    return 0;
  }
  int32_t c = 0;
  if (KeyEngine) {
    // An invalid key slot holds only an initialised key, which says nothing about order.
    if (!b1[nxbmKeyValid] || !b2[nxbmKeyValid]) return DBIERR_BOOKMARKMISMATCH;
    c = KeyEngine->CompareKeys(b1 + nxbmKey, b2 + nxbmKey, 0, 0);
  }
  if (c == 0) {
    const int64_t r1 = BookmarkGetI64(b1 + nxbmRefNr), r2 = BookmarkGetI64(b2 + nxbmRefNr);
    // Compared rather than subtracted, since a 64-bit difference would not fit the 32-bit result.
    c = r1 < r2 ? -1 : r1 > r2 ? 1 : 0;
  }
  if (c == 0) {
    // Same key and reference: crack before (2) against on record (4) gives -1, crack after (3)
    // against on record gives 1, though 3 is the smaller number.
    if (p1 == nxppCrackBefore)
      c = p2 == nxppCrackBefore ? 0 : -1;
    else if (p1 == nxppCrackAfter)
      c = p2 == nxppCrackAfter ? 0 : 1;
    else
      c = p2 == nxppCrackBefore ? 1 : p2 == nxppCrackAfter ? -1 : 0;
  }
  result = c;
  return 0;
}

TnxResult TnxBookmarkHandler::BookmarkToVariant(const void* bookmark, int32_t size,
                                                Variant& value) const {
  if (const TnxResult r = CheckBookmark(bookmark, size)) return r;
  const auto* b = static_cast<const uint8_t*>(bookmark);
  const uint8_t p = b[nxbmPosition];
  if (p == nxppBOF || p == nxppEOF) {
    value = Variant::Null();
    return 0;
  }
  if (p == nxppNone) return DBIERR_BOOKMARKMISMATCH;
  if (!KeyEngine) {
    value = Variant(BookmarkGetI64(b + nxbmRefNr));
    return 0;
  }
  if (!b[nxbmKeyValid]) return DBIERR_BOOKMARKMISMATCH;
  KeyEngine->KeyToVariant(b + nxbmKey, -1, value);
  return 0;
}

void TnxBookmarkHandler::WriteBookmark(uint8_t* bookmark, uint8_t position, bool keyValid,
                                       bool deleted, int64_t refNr, const void* key,
                                       bool sealed) const {
  const int32_t keyLength = KeyEngine ? int32_t(KeyEngine->KeyLength()) : 0;
  // Clears the hash and the unused byte 11 too, so equal positions give equal header bytes and
  // hashes.
  std::memset(bookmark, 0, nxbmKey);
  std::memcpy(bookmark + nxbmIndexID, &IndexID, 4);
  bookmark[nxbmPosition] = position;
  bookmark[nxbmKeyValid] = keyValid ? 1 : 0;
  bookmark[nxbmDeleted] = deleted ? 1 : 0;
  std::memcpy(bookmark + nxbmRefNr, &refNr, 8);
  std::memcpy(bookmark + nxbmKeyLength, &keyLength, 4);
  if (KeyEngine) {
    if (keyValid && key)
      KeyEngine->CopyKey(key, bookmark + nxbmKey);
    else
      KeyEngine->InitKey(bookmark + nxbmKey);
  }
  // Must come last, as any later change to the bytes would make CheckBookmark refuse the bookmark.
  if (sealed) nxSealBookmark(bookmark, nxbmKey + keyLength);
}

void nxSealBookmark(void* bookmark, int32_t size) noexcept {
  auto* b = static_cast<uint8_t*>(bookmark);
  // The size must be exactly header plus key, or the hashed range differs from the one
  // CheckBookmark uses.
  const uint32_t hash = nxElfHash(b + nxbmIndexID, size_t(size - nxbmIndexID));
  std::memcpy(b + nxbmHash, &hash, 4);
}

// The reference is valid until nxFreeSharedBookmarkHandler; a call after that makes a new handler.
TnxBookmarkHandler& nxSharedBookmarkHandler() {
  if (!SharedSlot()) nxCreateSharedBookmarkHandler();
  return *SharedSlot();
}

void nxCreateSharedBookmarkHandler() {
  if (!SharedSlot()) SharedSlot() = std::make_unique<TnxBookmarkHandler>(-1, nullptr);
}

void nxFreeSharedBookmarkHandler() noexcept { SharedSlot().reset(); }

}  // namespace nx
