// The keys a CONTAINS word looks up in a full-text index. The index holds
// what its full-text pipeline made of the text (split, case-mapped,
// composed, cut to the token size), so a word goes through the same
// filters and the same transform before it is keyed: a word the filters
// split gives several keys, one they drop gives none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nx {

class TnxFulltextIndexCursorEngine;
class TnxMainIndexTokenIndexCursorEngine;
class TnxMainIndexTokenKeyEngine;
class TnxServerTableCursor;
class TnxTokenFilterHubTableEngine;

class TnxSqlFulltextSearchKeys {
public:
  // Looks for the token index of the cursor's full-text engine that feeds
  // the main index IndexNumber.
  TnxSqlFulltextSearchKeys(TnxServerTableCursor& cursor, int32_t indexNumber);
  ~TnxSqlFulltextSearchKeys();
  TnxSqlFulltextSearchKeys(const TnxSqlFulltextSearchKeys&) = delete;
  TnxSqlFulltextSearchKeys& operator=(const TnxSqlFulltextSearchKeys&) = delete;

  // False when no full-text index feeds the index: it is no full-text
  // index, and nothing below may be called.
  bool Found() const noexcept { return FTokenIndex != nullptr; }

  // The word's tokens as the index stores them, each once, in pipeline
  // order; none for an empty word or one the filters drop.
  std::vector<std::u16string> Tokens(std::u16string_view word) const;
  // One key of the index per token.
  std::vector<std::vector<uint8_t>> Keys(std::u16string_view word) const;
  TnxMainIndexTokenKeyEngine& KeyEngine() const;

private:
  bool Search(TnxFulltextIndexCursorEngine& index, int32_t indexNumber);

  TnxFulltextIndexCursorEngine* FIndex = nullptr;
  TnxMainIndexTokenIndexCursorEngine* FTokenIndex = nullptr;
  // The filter hubs a token meets on its way: the full-text index's, then
  // those of the token index hubs above the token index and its own.
  std::vector<TnxTokenFilterHubTableEngine*> FFilterHubs;
};

}  // namespace nx
