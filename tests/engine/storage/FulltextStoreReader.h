// Reads the token stores back the way the query layer will: the locations
// of one token from a bit-array token index, or the records of one token
// from a main index, as sorted sets combined by AND, OR and AND NOT. Used
// by the tests and the benchmark; no engine API.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "nxseFulltextEngineCursor.h"
#include "nxseFulltextEngineTable.h"
#include "Streams.h"

namespace nxtest {

using TIdSet = std::vector<uint64_t>;  // sorted, distinct

inline TIdSet And(const TIdSet& a, const TIdSet& b) {
  TIdSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}
inline TIdSet Or(const TIdSet& a, const TIdSet& b) {
  TIdSet out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}
inline TIdSet AndNot(const TIdSet& a, const TIdSet& b) {
  TIdSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Tokens are given as the stores keep them (transformed and cut).
class TTokenStoreReader {
public:
  explicit TTokenStoreReader(nx::TnxBaseTransaction* transaction) : FT(transaction) {}

  // Locations (segment << 19 | bit) of the token under Extractor ($FFFF:
  // all fields). With a segment map the map names the segments to read;
  // without one every segment up to the highest in the index is tried.
  TIdSet Locations(nx::TnxBitArrayTokenIndexTableEngine& store, std::u16string_view token,
                   uint16_t extractor) {
    using namespace nx;
    TnxBaseIndexEngine& index = *store.ForwardIndexEngine();
    auto& keys = static_cast<TnxBitArrayTokenKeyEngine&>(*index.KeyEngine);
    auto path = index.CreateIndexPath();
    std::vector<uint8_t> key(keys.KeyLength());
    TIdSet out;
    std::vector<uint32_t> segments;
    if (store.BitArrayDescriptor().SegmentMap()) {
      ReadBits(store, index, keys, *path, key, nxSegmentMapSegment, token, extractor, segments);
    } else {
      path->SetToEnd();
      if (!index.PriorKey(FT, path.get(), nullptr)) return out;
      std::vector<Variant> values;
      keys.KeyToVariants(path->Key, 0, values);
      const uint32_t last = uint32_t(uint16_t(values.at(0).AsInteger()));
      for (uint32_t s = 0; s <= last && s < nxSegmentMapSegment; ++s) segments.push_back(s);
    }
    std::vector<uint32_t> bits;
    for (const uint32_t s : segments) {
      bits.clear();
      ReadBits(store, index, keys, *path, key, uint16_t(s), token, extractor, bits);
      for (const uint32_t b : bits) out.push_back((uint64_t(s) << nxBitArraySegmentShift) | b);
    }
    return out;
  }

  // The records whose entries hold the token: a range of equal tokens.
  TIdSet References(nx::TnxMainIndexTokenIndexTableEngine& store, std::u16string_view token) {
    using namespace nx;
    TnxBaseIndexEngine& index = *store.IndexEngine();
    auto& keys = static_cast<TnxMainIndexTokenKeyEngine&>(*index.KeyEngine);
    auto path = index.CreateIndexPath();
    std::vector<uint8_t> key(keys.KeyLength());
    keys.BuildTokenKey(token, 0, key.data());
    TIdSet out;
    // Mode 1: the first entry at or after the key.
    if (!index.FindKey(FT, key.data(), nullptr, 1, path.get(), 0, 0, 0)) return out;
    while (path->IsOnRecord() && keys.CompareKeys(key.data(), path->Key, 0, 0) == 0) {
      out.push_back(path->RefNr);
      if (!index.NextKey(FT, path.get(), nullptr)) break;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

private:
  void ReadBits(nx::TnxBitArrayTokenIndexTableEngine& store, nx::TnxBaseIndexEngine& index,
                nx::TnxBitArrayTokenKeyEngine& keys, nx::TnxBaseIndexPath& path,
                std::vector<uint8_t>& key, uint16_t segment, std::u16string_view token,
                uint16_t extractor, std::vector<uint32_t>& bits) {
    using namespace nx;
    keys.BuildTokenKey(segment, token, key.data(), int16_t(extractor));
    if (!index.FindKey(FT, key.data(), nullptr, 0, &path, 0, 0, 0)) return;
    auto& storage =
        dynamic_cast<TnxSimpleBitArrayStorageHandlerTableEngine&>(*store.StorageHandler());
    FStream.Clear();
    if (storage.BlobEngine()->ReadBlob(FT, path.RefNr, 0, 4 + 65536, FStream, nullptr, nullptr) != 0)
      throw std::runtime_error("a bit array cannot be read");
    const auto* b = static_cast<const uint8_t*>(FStream.Memory());
    const size_t size = size_t(FStream.Size());
    for (size_t i = 4; i < size; ++i) {
      uint32_t byte = b[i];
      while (byte) {
        const uint32_t k = uint32_t(__builtin_ctz(byte));
        bits.push_back(uint32_t(i - 4) * 8 + k);
        byte &= byte - 1;
      }
    }
  }

  nx::TnxBaseTransaction* FT;
  nx::TMemoryStream FStream;
};

}  // namespace nxtest
