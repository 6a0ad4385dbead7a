// The token pipeline's rate, which caps how fast a full-text index can be
// built: a text field through the field extractor, the category separator
// and the lower-case filter, beside SQLite's FTS5 "unicode61" tokenizer on
// the same texts through the fts5 tokenizer API. Both report texts and
// bytes (the texts' 8-bit size) per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <random>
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

namespace {

using namespace nx;

constexpr int kTexts = 4000;
constexpr int kFieldUnits = 240;

// Seeded sentences of short words, mostly lower case, some capitals and
// accented letters, with punctuation.
const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> corpus = [] {
    const char* words[] = {"the",    "quick", "brown",  "fox",    "jumps",   "over",
                           "lazy",   "dog",   "Flight", "duty",   "period",  "student",
                           "caf\xe9", "na\xefve", "R\xf6ntgen", "ILS", "approach", "runway",
                           "hold",   "short", "of",     "and",    "crosswind", "landing"};
    const char* separators[] = {" ", " ", " ", " ", ", ", ". ", " (", ") ", "; ", "! "};
    std::mt19937_64 rng(20261213);
    std::vector<std::string> out;
    for (int i = 0; i < kTexts; ++i) {
      std::string s;
      for (;;) {
        std::string word = words[rng() % std::size(words)];
        if (s.size() + word.size() + 2 > size_t(kFieldUnits)) break;
        if (!s.empty()) s += separators[rng() % std::size(separators)];
        s += word;
      }
      out.push_back(s);
    }
    return out;
  }();
  return corpus;
}

int64_t CorpusBytes() {
  int64_t n = 0;
  for (const std::string& s : Corpus()) n += int64_t(s.size());
  return n;
}

// A table of one NullString field in code page 1252 and a full-text index
// whose extractor reads it through a category separator and a lower-case
// filter; the images hold the corpus.
struct TPipeline {
  TPipeline() {
    nxRegisterDictionary();
    nxRegisterHeaderAccesses();
    nxRegisterFulltextTableEngines();
    nxRegisterFulltextCursorEngines();
    Dictionary = TnxServerDataDict::Create();
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    fields.AddField("Loc", "", nxtAutoInc, 0, 0, false);
    TnxFieldDescriptor& text = fields.AddField("Text", "", nxtNullString, kFieldUnits, 0, false);
    TnxLocaleDescriptor& locale = text.CreateLocaleDescriptor();
    locale.SetLocale(1033);
    locale.SetOverrideStorageCodePage(1252);
    TnxIndexDescriptor& byLoc =
        Dictionary->IndicesDescriptor()->AddIndex("ByLoc", 0, nxIndexUnique, "", nullptr);
    static_cast<TnxCompKeyDescriptor&>(byLoc.KeyDescriptor()).AddKeyField(0);
    auto& fulltext = static_cast<TnxFulltextDescriptor&>(
        Dictionary->CustomDescsDescriptor().AddCustomDescriptor(
            "Fulltext", &TnxFulltextDescriptor::ClassInfo()));
    TnxFulltextIndexDescriptor& body = fulltext.AddFulltextIndex("Body");
    static_cast<TnxFieldTokenExtractorDescriptor&>(body.TokenExtractorHub().AddTokenExtractor("Text"))
        .SetFieldNumber(1);
    body.TokenFilterHub().AddTokenFilter("Split",
                                         &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo());
    body.TokenFilterHub().AddTokenFilter("Lower",
                                         &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
    Dictionary->CheckValid(true);
    Table = TnxBaseFulltextTableEngine::CreateForDictionary(*Dictionary, {}, nullptr, nullptr);
    Cursor = TnxBaseFulltextCursorEngine::CreateForTableEngine(Table.get(), nullptr);
    for (const std::string& s : Corpus()) {
      std::vector<uint8_t> image(size_t(fields.GetRecordLength()));
      fields.InitRecord(image.data());
      std::vector<uint8_t> data(size_t(fields.Field(1).fdLength()));
      std::memcpy(data.data(), s.data(), s.size());
      fields.WriteFieldData(1, image.data(), data.data());
      Images.push_back(std::move(image));
    }
  }
  ~TPipeline() {
    Cursor.reset();
    Table.reset();
    Dictionary.reset();
    nxUnregisterFulltextCursorEngines();
    nxUnregisterFulltextTableEngines();
    nxUnregisterHeaderAccesses();
    nxUnregisterDictionary();
  }

  // The tokens of every image.
  int64_t Run() {
    TnxFulltextIndexCursorEngine& index = dynamic_cast<TnxFulltextCursorEngine&>(*Cursor).GetIndex(0);
    int64_t tokens = 0;
    for (const auto& image : Images) {
      index.NewExtractors().SetRecord(image.data(), false, 1);
      TnxTokenFilterHubCursorEngine& source = index.NewFilters();
      source.Reset();
      while (TnxTokenRef token = source.NextToken()) {
        benchmark::DoNotOptimize(token->GetText().data());
        ++tokens;
      }
    }
    return tokens;
  }

  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::unique_ptr<TnxBaseFulltextTableEngine> Table;
  std::unique_ptr<TnxBaseFulltextCursorEngine> Cursor;
  std::vector<std::vector<uint8_t>> Images;
};

void BM_BuildTokens_nx(benchmark::State& state) {
  TPipeline pipeline;
  int64_t tokens = 0;
  for (auto _ : state) tokens = pipeline.Run();
  state.SetItemsProcessed(int64_t(state.iterations()) * kTexts);
  state.SetBytesProcessed(int64_t(state.iterations()) * CorpusBytes());
  state.counters["tokens"] = double(tokens);
}
BENCHMARK(BM_BuildTokens_nx)->Unit(benchmark::kMillisecond);

int CountToken(void* context, int, const char* token, int length, int, int) {
  benchmark::DoNotOptimize(token);
  benchmark::DoNotOptimize(length);
  ++*static_cast<int64_t*>(context);
  return SQLITE_OK;
}

void BM_BuildTokens_sqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api) {
    state.SkipWithError("SQLite has no FTS5");
    sqlite3_close(db);
    return;
  }
  void* userData = nullptr;
  fts5_tokenizer tokenizer{};
  api->xFindTokenizer(api, "unicode61", &userData, &tokenizer);
  Fts5Tokenizer* instance = nullptr;
  tokenizer.xCreate(userData, nullptr, 0, &instance);
  // The same texts in UTF-8, which FTS5 reads.
  std::vector<std::string> texts;
  for (const std::string& s : Corpus()) texts.push_back(AnsiToUtf8(s, 1252));
  int64_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const std::string& s : texts)
      tokenizer.xTokenize(instance, &tokens, FTS5_TOKENIZE_DOCUMENT, s.data(), int(s.size()),
                          CountToken);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kTexts);
  state.SetBytesProcessed(int64_t(state.iterations()) * CorpusBytes());
  state.counters["tokens"] = double(tokens);
  tokenizer.xDelete(instance);
  sqlite3_close(db);
}
BENCHMARK(BM_BuildTokens_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
