/*
 * Turns a search word into index keys by sending it through the filters that stand before the
 * index. The constructor searches the cursor's full-text indexes for the token index feeding the
 * wanted main index and records the filter hubs on the path to it. Tokens rebuilds that path as a
 * chain of filter cursors for one word and drains it, and Keys has the key engine encode each
 * token that comes out.
 */
#include "nxsqlFulltextSearchKeys.h"

#include "nxsdKeyEngineToken.h"
#include "nxseFulltextEngineCursor.h"
#include "nxsrServerEngineTableCursor.h"

namespace nx {

namespace {

// The word, once, as the start of a pipeline.
class TnxSqlSearchWordSource : public TnxBaseTokenSourceCursorEngine {
public:
  TnxSqlSearchWordSource(TnxFulltextIndexCursorEngine& parent, std::u16string_view word)
      : TnxBaseTokenSourceCursorEngine(parent), FWord(word) {}
  void Reset() override { FUsed = false; }
  TnxTokenRef NextToken() override {
    // An empty word ends the pipeline at once, so it yields no token at all.
    if (FUsed || FWord.empty()) return nullptr;
    FUsed = true;
    return TnxTokenRef(new TnxToken(FWord, 0, 0));
  }

private:
  TnxWideString FWord;
  bool FUsed = false;
};

// Depth-first through a token index hub: the main-index token index of
// the index number, with the own filter hubs met on the way appended.
TnxMainIndexTokenIndexCursorEngine* FulltextSearchFind(
    TnxBaseTokenIndexCursorEngine& engine, int32_t indexNumber,
    std::vector<TnxTokenFilterHubTableEngine*>& hubs) {
  // Remembers the list's length so that a branch without a match takes back only the hubs it
  // pushed. With one hub listed and a second pushed here, a failed search cuts the list back to
  // one.
  const size_t depth = hubs.size();
  if (TnxTokenFilterHubTableEngine* own = engine.TableEngine().FilterHub()) hubs.push_back(own);
  if (auto* hub = dynamic_cast<TnxTokenIndexHubCursorEngine*>(&engine)) {
    for (int32_t i = 0; i < hub->GetTokenIndexCount(); ++i)
      if (auto* found = FulltextSearchFind(hub->GetTokenIndex(i), indexNumber, hubs)) return found;
  } else if (auto* main = dynamic_cast<TnxMainIndexTokenIndexCursorEngine*>(&engine)) {
    auto& table = dynamic_cast<TnxMainIndexTokenIndexTableEngine&>(main->TableEngine());
    // A table without an index engine is passed over, because KeyEngine later dereferences it.
    if (table.IndexEngine() && table.MainIndexDescriptor().MainIndexNumber() == indexNumber)
      return main;
  }
  hubs.resize(depth);
  return nullptr;
}

}  // namespace

TnxSqlFulltextSearchKeys::TnxSqlFulltextSearchKeys(TnxServerTableCursor& cursor,
                                                   int32_t indexNumber) {
  auto* fulltext = dynamic_cast<TnxFulltextCursorEngine*>(cursor.FulltextEngine());
  if (!fulltext || indexNumber < 0) return;
  for (int32_t i = 0; i < fulltext->GetIndexCount(); ++i)
    if (Search(fulltext->GetIndex(i), indexNumber)) return;
}

TnxSqlFulltextSearchKeys::~TnxSqlFulltextSearchKeys() = default;

bool TnxSqlFulltextSearchKeys::Search(TnxFulltextIndexCursorEngine& index, int32_t indexNumber) {
  // Starts a fresh list for each full-text index, so hubs from an earlier failed try do not stay
  // in the path.
  FFilterHubs = {&index.TableEngine().FilterHub()};
  FTokenIndex = FulltextSearchFind(index.TokenIndexes(), indexNumber, FFilterHubs);
  if (!FTokenIndex) {
    FFilterHubs.clear();
    return false;
  }
  // Set only on success, so FIndex and FTokenIndex are either both set or both null.
  FIndex = &index;
  return true;
}

TnxMainIndexTokenKeyEngine& TnxSqlFulltextSearchKeys::KeyEngine() const {
  auto& table = dynamic_cast<TnxMainIndexTokenIndexTableEngine&>(FTokenIndex->TableEngine());
  return dynamic_cast<TnxMainIndexTokenKeyEngine&>(*table.IndexEngine()->KeyEngine);
}

std::vector<std::u16string> TnxSqlFulltextSearchKeys::Tokens(std::u16string_view word) const {
  // The hubs are made per word: a filter keeps state between tokens.
  TnxSqlSearchWordSource source(*FIndex, word);
  std::vector<std::unique_ptr<TnxTokenFilterHubCursorEngine>> chain;
  TnxBaseTokenSourceCursorEngine* last = &source;
  // Each filter reads from the one before it: hubs A and B give source, A, B, and the loop below
  // pulls from B.
  for (TnxTokenFilterHubTableEngine* hub : FFilterHubs) {
    chain.push_back(TnxBaseTokenFilterCursorEngine::CreateHub(*FIndex, last, *hub));
    last = chain.back().get();
  }
  std::vector<std::u16string> tokens;
  const TnxWideStringTransformerRef& transformer = FTokenIndex->Transformer();
  last->Reset();
  while (TnxTokenRef token = last->NextToken()) {
    // Transformed before the duplicate check, so two tokens that become equal only through the
    // transform are kept once.
    std::u16string text = transformer ? transformer->Transform(token->GetText())
                                      : std::u16string(token->GetText());
    if (text.empty()) continue;
    bool seen = false;
    for (const std::u16string& kept : tokens) seen = seen || kept == text;
    if (!seen) tokens.push_back(std::move(text));
  }
  // Users of a source go before it.
  while (!chain.empty()) chain.pop_back();
  return tokens;
}

std::vector<std::vector<uint8_t>> TnxSqlFulltextSearchKeys::Keys(std::u16string_view word) const {
  TnxMainIndexTokenKeyEngine& keys = KeyEngine();
  std::vector<std::vector<uint8_t>> out;
  for (const std::u16string& token : Tokens(word)) {
    // The buffer has the key engine's full key length and starts zeroed.
    std::vector<uint8_t> key(keys.KeyLength());
    keys.BuildTokenKey(token, 0, key.data());
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace nx
