// Full-text indexing beside SQLite's FTS5 on the same seeded texts.
// - Tokens: the token pipeline's rate, which caps how fast a full-text
//   index can be built: a text field through the field extractor, the
//   category separator and the lower-case filter, beside FTS5's
//   "unicode61" tokenizer through the fts5 tokenizer API.
// - Build: documents of about 2 KB (Zipf-distributed words) indexed in one
//   transaction by a main-index token index, a bit-array index, and a
//   per-field bit-array index with segment map, beside inserts into a
//   contentless FTS5 table (detail=none, or detail=column for the per-field
//   index: FTS5 then keeps what our stores keep, no positions).
// - Query: a rare token, a common token, AND, OR and AND NOT of two, read
//   from the bit arrays inside one read transaction, beside FTS5 MATCH.
// - Update: one word of a stored document changed, each change its own
//   transaction, beside an FTS5 UPDATE of the document.
// Every pair reports items (texts, documents, queries, edits) per second;
// neither side syncs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../tests/engine/storage/FulltextStoreReader.h"
#include "IcuCodePages.h"
#include "StorageBenchSupport.h"
#include "nxEngineStartup.h"
#include "nxsrFileImplWin32.h"
#include "nxsrIndexEngineBase.h"
#include "nxsrStorageRegistration.h"
#include "nxsrThreadContext.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFulltext.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseFulltextEngineCursor.h"
#include "nxseFulltextEngineTable.h"
#include "nxseHeaderAccess.h"
#include "nxsrDataDictionary.h"

namespace {

using namespace nx;

// Both token benchmarks report this many items per iteration, because one pass goes over the whole
// corpus.
constexpr int kTexts = 4000;
// Serves both as the declared size of the Text field and as the ceiling for a generated text, so
// every corpus string fits the field. Raising one use without the other would break that.
constexpr int kFieldUnits = 240;

// Seeded sentences of short words, mostly lower case, some capitals and
// accented letters, with punctuation.
const std::vector<std::string>& Corpus() {
  // Built once, on first use, from a fixed seed, so both token benchmarks work on identical
  // strings. The reference stays valid for the rest of the program.
  static const std::vector<std::string> corpus = [] {
    // The accented letters are single bytes in code page 1252, matching the field's storage code
    // page. Each hex escape ends where it should because the next character, if there is one, is
    // not a hex digit.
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
        // The 2 leaves room for the longest separator. With 230 bytes so far, "approach" gives 230
        // + 8 + 2 = 240 and is still taken; with 231 it ends the text. The word that did not fit
        // is dropped, though its random number has been used up.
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

// Counts the bytes of the 1252 strings. Both token benchmarks divide by this same number, so their
// byte rates stay comparable although FTS5 is handed UTF-8 copies, where an accented letter takes
// two bytes.
int64_t CorpusBytes() {
  int64_t n = 0;
  for (const std::string& s : Corpus()) n += int64_t(s.size());
  return n;
}

// A table of one NullString field in code page 1252 and a full-text index
// whose extractor reads it through a category separator and a lower-case
// filter; the images hold the corpus.
struct TPipeline {
  // Registers the classes, describes the table, creates the table engine from the checked
  // dictionary and the cursor from the table engine, then prepares the record images. All of this
  // happens before the timed loop, so Run only produces tokens.
  TPipeline() {
    nxRegisterDictionary();
    nxRegisterHeaderAccesses();
    nxRegisterFulltextTableEngines();
    nxRegisterFulltextCursorEngines();
    Dictionary = TnxServerDataDict::Create();
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    // Loc becomes field 0 and Text field 1. The key field, the extractor's field number and the
    // WriteFieldData call below use these numbers, so the order of the AddField calls matters.
    fields.AddField("Loc", "", nxtAutoInc, 0, 0, false);
    TnxFieldDescriptor& text = fields.AddField("Text", "", nxtNullString, kFieldUnits, 0, false);
    TnxLocaleDescriptor& locale = text.CreateLocaleDescriptor();
    locale.SetLocale(1033);
    locale.SetOverrideStorageCodePage(1252);
    TnxIndexDescriptor& byLoc =
        Dictionary->IndicesDescriptor()->AddIndex("ByLoc", 0, nxIndexUnique, "", nullptr);
    static_cast<TnxCompKeyDescriptor&>(byLoc.KeyDescriptor()).AddKeyField(0);
    // The static_cast relies on the class info passed in the same call: the descriptor created is
    // of the class named there. The two must be changed together.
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
    // No block accesses, no transaction and no index engines are handed over. That is enough here
    // because Run only pulls tokens through the pipeline and never stores them in an index.
    Table = TnxBaseFulltextTableEngine::CreateForDictionary(*Dictionary, {}, nullptr, nullptr);
    Cursor = TnxBaseFulltextCursorEngine::CreateForTableEngine(Table.get(), nullptr);
    for (const std::string& s : Corpus()) {
      std::vector<uint8_t> image(size_t(fields.GetRecordLength()));
      fields.InitRecord(image.data());
      // The buffer has the field's full length and starts as zeros, so what follows the copied
      // text is zero bytes rather than leftovers. WriteFieldData then puts it into field 1 of the
      // image.
      std::vector<uint8_t> data(size_t(fields.Field(1).fdLength()));
      std::memcpy(data.data(), s.data(), s.size());
      fields.WriteFieldData(1, image.data(), data.data());
      Images.push_back(std::move(image));
    }
  }
  // Takes things down in the reverse order of the constructor: the cursor before the table engine
  // it was made for, that before the dictionary, and the class registrations last, again in
  // reverse.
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
    // Index 0 is the only full-text index the constructor adds. The cast to a reference throws
    // std::bad_cast if the cursor is of another class, so a wrong engine can't go unnoticed.
    TnxFulltextIndexCursorEngine& index = dynamic_cast<TnxFulltextCursorEngine&>(*Cursor).GetIndex(0);
    int64_t tokens = 0;
    for (const auto& image : Images) {
      // For each image the record is set on the extractors first, then the filter hub is reset,
      // and only then are tokens pulled from it. The filters draw on the extractors, so a reset is
      // needed before each new record's tokens are read.
      index.NewExtractors().SetRecord(image.data(), false, 1);
      TnxTokenFilterHubCursorEngine& source = index.NewFilters();
      source.Reset();
      while (TnxTokenRef token = source.NextToken()) {
        // Touching the text's address keeps the compiler from dropping the work whose result is
        // otherwise only counted.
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

// The pipeline is built outside the loop. The token count is overwritten in each iteration, so the
// counter shows the tokens of one pass, to be held against the count of the SQLite side.
void BM_BuildTokens_nx(benchmark::State& state) {
  TPipeline pipeline;
  int64_t tokens = 0;
  for (auto _ : state) tokens = pipeline.Run();
  state.SetItemsProcessed(int64_t(state.iterations()) * kTexts);
  state.SetBytesProcessed(int64_t(state.iterations()) * CorpusBytes());
  state.counters["tokens"] = double(tokens);
}
BENCHMARK(BM_BuildTokens_nx)->Unit(benchmark::kMillisecond);

// The callback FTS5 calls for each token. The context is the address of the running count passed
// to xTokenize. It must return SQLITE_OK, since another result makes the tokenizer stop early.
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
  // FTS5 hands out its API through this SQL function: the address of api is bound as a typed
  // pointer, and stepping the statement fills it in. Without FTS5 the statement can't be prepared
  // and api stays null, which the check below turns into a skipped benchmark.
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
  // Looks up the tokenizer's function table and its user data. xCreate then makes an instance with
  // no arguments, so the tokenizer's defaults apply. The instance has to go back through xDelete
  // of the same table.
  api->xFindTokenizer(api, "unicode61", &userData, &tokenizer);
  Fts5Tokenizer* instance = nullptr;
  tokenizer.xCreate(userData, nullptr, 0, &instance);
  // The same texts in UTF-8, which FTS5 reads.
  std::vector<std::string> texts;
  // Converted before the loop, so the cost of the code page conversion stays out of the measured
  // time.
  for (const std::string& s : Corpus()) texts.push_back(AnsiToUtf8(s, 1252));
  int64_t tokens = 0;
  for (auto _ : state) {
    // Reset for each pass, so that the counter reports one pass over the texts and not the sum of
    // all iterations.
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

// ------------------------------------------------------- builds and queries

constexpr int kDocs = 20000;
// A target, not an exact size. The body loop stops once 2024 bytes are reached, and one more step
// adds at most a 2-byte separator and an 8-letter word, so a body ends at 2033 bytes or less,
// below the 2100 units of the Body field.
constexpr size_t kDocBytes = 2048;
constexpr int kVocabulary = 50000;
// Used for the buffer manager's limit and for SQLite's cache_size, so that both sides get the same
// amount of cache.
constexpr int32_t kCacheMB = 256;
constexpr int32_t kBodyUnits = 2100;

// Word r of the vocabulary (rank r in the Zipf order): syllables of r's
// digits in base 16, at least two.
std::string Word(int r) {
  static const char* syllables[] = {"ka", "lo", "mi", "nu", "ra", "te", "so", "vi",
                                    "de", "pa", "ne", "ro", "ti", "ba", "gu", "fe"};
  std::string w;
  // Adding 16 guarantees two base-16 digits. The lowest digit comes first: r = 0 gives 16, digits
  // 0 and 1, "kalo"; r = 20000 gives 20016, digits 0, 3, 14, 4, "kanugura". All syllables are
  // different and two letters long, so different ranks give different words.
  int n = r + 16;
  while (n > 0) {
    w += syllables[n % 16];
    n /= 16;
  }
  return w;
}

struct TDocument {
  std::string Title, Body;
};

// Zipf (s = 1) over the vocabulary; now and then a capital or punctuation.
const std::vector<TDocument>& Documents() {
  static const std::vector<TDocument> docs = [] {
    // Running sums of 1/(r + 1): 1, 1.5, 1.833 and so on. They are not scaled to 1; the uniform
    // draw goes up to the total instead.
    std::vector<double> cdf(kVocabulary);
    double sum = 0;
    for (int r = 0; r < kVocabulary; ++r) cdf[size_t(r)] = sum += 1.0 / (r + 1);
    std::mt19937_64 rng(20261213);
    std::uniform_real_distribution<double> uniform(0, sum);
    auto word = [&] {
      // Finds the first rank whose running sum reaches the draw: 0.7 gives rank 0, 1.2 gives rank
      // 1. The last sum equals the upper bound of the draw, so the search always ends on a valid
      // rank.
      std::string w = Word(int(std::lower_bound(cdf.begin(), cdf.end(), uniform(rng)) - cdf.begin()));
      // About one word in twenty gets a capital, which gives the lower-case step real work.
      // Without that step such a word would be a different token from its plain form.
      if (rng() % 20 == 0) w[0] = char(w[0] - 'a' + 'A');
      return w;
    };
    const char* separators[] = {" ", " ", " ", " ", " ", " ", ", ", ". "};
    std::vector<TDocument> out(kDocs);
    for (TDocument& d : out) {
      // Six words of at most 8 letters and five blanks make 53 bytes at most, well within the 80
      // units of the Title field.
      for (int i = 0; i < 6; ++i) {
        if (i) d.Title += ' ';
        d.Title += word();
      }
      while (d.Body.size() < kDocBytes - 24) {
        if (!d.Body.empty()) d.Body += separators[rng() % std::size(separators)];
        d.Body += word();
      }
    }
    return out;
  }();
  return docs;
}

// The startup steps go through RunOnce because each table constructor calls this function. The
// operation timeout call stands outside and is therefore made every time.
void StartEngine() {
  nxbench::RunOnce([] {
    nxAddStorageStartupSteps();
    nxEngineStartup();
  });
  nxStartOperationTimeout(0);
}

// Chooses the store in the TFulltextTable constructor: a duplicates-allowing index among the main
// indices, one bit-array index over all fields together, or bit arrays kept by field with a
// segment map.
enum class TStore { MainIndex, BitArray, PerFieldSegmentMap };

// A table file with Loc (the location, unique index ByLoc), Title and Body
// (1252 texts) and one full-text index over both, split at separator
// categories and lower-cased, feeding the one store asked for.
class TFulltextTable {
public:
  // The order matters: the dictionary is completed and checked, the file is opened, and one
  // transaction writes the header and creates the index engines and the full-text engine. After
  // the commit the cursor is made and the images are prepared, so Build has nothing left to do but
  // index.
  explicit TFulltextTable(TStore store) {
    StartEngine();
    Dictionary = TnxServerDataDict::Create();
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    fields.AddField("Loc", "", nxtWord32, 0, 0, false);
    for (const auto& [name, units] : {std::pair{"Title", 80}, std::pair{"Body", kBodyUnits}}) {
      TnxLocaleDescriptor& locale =
          fields.AddField(name, "", nxtNullString, units, 0, false).CreateLocaleDescriptor();
      locale.SetLocale(1033);
      locale.SetOverrideStorageCodePage(1252);
    }
    TnxMainIndicesDescriptor& indices = *Dictionary->IndicesDescriptor();
    static_cast<TnxCompKeyDescriptor&>(
        indices.AddIndex("ByLoc", 0, nxIndexUnique, "", nullptr).KeyDescriptor())
        .AddKeyField(0);
    auto& fulltext = static_cast<TnxFulltextDescriptor&>(
        Dictionary->CustomDescsDescriptor().AddCustomDescriptor(
            "Fulltext", &TnxFulltextDescriptor::ClassInfo()));
    TnxFulltextIndexDescriptor& body = fulltext.AddFulltextIndex("Body");
    // Fields 1 and 2 are Title and Body as added above. Each gets its own extractor, named after
    // the field, and both feed the same filters and the same token index.
    for (const int32_t field : {1, 2})
      static_cast<TnxFieldTokenExtractorDescriptor&>(
          body.TokenExtractorHub().AddTokenExtractor(fields.Field(field).Name()))
          .SetFieldNumber(field);
    body.TokenFilterHub().AddTokenFilter("Split",
                                         &TnxCategorySeparatorTokenFilterDescriptor::ClassInfo());
    body.TokenFilterHub().AddTokenFilter("Lower",
                                         &TnxLowercaseLocaleMappingTokenFilterDescriptor::ClassInfo());
    if (store == TStore::MainIndex) {
      // Many records hold the same token, so this index has to allow duplicates. Its number is
      // passed to the token index below, which is how the full-text side knows which main index to
      // fill.
      TnxIndexDescriptor& tokens = indices.AddIndex("Tokens", 0, nxIndexDuplicates, "",
                                                    &TnxMainIndexTokenKeyDescriptor::ClassInfo());
      static_cast<TnxMainIndexTokenIndexDescriptor&>(body.TokenIndexHub().AddTokenIndex(
                                                         "Main", &TnxMainIndexTokenIndexDescriptor::ClassInfo()))
          .SetMainIndexNumber(tokens.IndexNumber());
    } else {
      auto& words = static_cast<TnxBitArrayTokenIndexDescriptor&>(
          body.TokenIndexHub().AddTokenIndex("Words"));
      const bool perField = store == TStore::PerFieldSegmentMap;
      // Per-field and all-fields are set as opposites. NxQuery searches with nxAllFieldsExtractor,
      // which suits the table built with TStore::BitArray, where all fields are on.
      words.SetPerField(perField);
      words.SetAllFields(!perField);
      words.SetSegmentMap(perField);
      fulltext.CreateIndicesDescriptor().AddIndex("Body$Words", 0, nxIndexDuplicates, "",
                                                  &TnxBitArrayTokenKeyDescriptor::ClassInfo());
    }
    Dictionary->CheckValid(true);
    Manager = std::make_unique<TnxBufferManager>(Folder.Path);
    Manager->SetMaxRAM(kCacheMB);
    File = std::make_unique<TnxDualWin32File>();
    File->FileName = Folder.Path + "/t.nx1";
    File->BufferManager = Manager.get();
    File->Open(nxamReadWrite, nxsmExclusive, true, false);
    Access = std::make_unique<TnxBlockAccess>(*File, 0, "t");
    const TnxBlockAccessList accesses{Access.get()};
    nxbench::TBenchTransaction t(*Manager, false, nullptr);
    File->InitNewHeader(&t, nullptr, "NX!2");
    // Must come before the full-text engine, which receives a pointer to these index engines. Both
    // are created in the same transaction as the file header.
    Indices = TnxBaseIndicesEngine::CreateForDictionary(Dictionary->IndicesDescriptor(), accesses,
                                                        &t, nullptr);
    Fulltext = TnxBaseFulltextTableEngine::CreateForDictionary(*Dictionary, accesses, &t,
                                                              Indices.get());
    t.Commit();
    Cursor = TnxBaseFulltextCursorEngine::CreateForTableEngine(Fulltext.get(), nullptr);
    // Record images are made in advance and kept. Build reads them, and BM_UpdateWord_nx later
    // needs them as the old state of a record.
    for (int i = 0; i < kDocs; ++i) Images.push_back(Image(uint32_t(i), Documents()[size_t(i)]));
  }
  // The engines go first, then the buffer manager gives up the file, and only then is the file
  // closed. The remaining members follow in reverse order of declaration.
  ~TFulltextTable() {
    Cursor.reset();
    Fulltext.reset();
    Indices.reset();
    Manager->ReleaseFile(*File);
    File->Close();
  }

  // Builds the raw record for a document. Field 0 takes the location as 32 bits, as its type
  // requires. Each text goes into a zeroed buffer and is cut one byte short of its end if too
  // long, so a terminating zero always remains.
  std::vector<uint8_t> Image(uint32_t location, const TDocument& doc) const {
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    std::vector<uint8_t> image(size_t(fields.GetRecordLength()));
    fields.InitRecord(image.data());
    fields.WriteFieldData(0, image.data(), &location);
    std::vector<uint8_t> data;
    for (const auto& [field, text] : {std::pair{1, &doc.Title}, std::pair{2, &doc.Body}}) {
      data.assign(size_t(fields.Field(field).fdLength()), 0);
      std::memcpy(data.data(), text->data(), std::min(text->size(), data.size() - 1));
      fields.WriteFieldData(field, image.data(), data.data());
    }
    return image;
  }

  // Every document, record i + 1 at location i, in one transaction.
  void Build() {
    // One transaction covers all documents, and its commit is part of the measured build. Record
    // numbers start at 1 while locations start at 0. The null old image stands for a document that
    // was not there before; a nonzero result throws before the commit.
    nxbench::TBenchTransaction t(*Manager, false, nullptr);
    for (size_t i = 0; i < Images.size(); ++i)
      if (Cursor->RecordChanged(&t, nullptr, TnxRefNr(i + 1), Images[i].data(), 0) != 0)
        throw std::runtime_error("indexing failed");
    t.Commit();
  }

  // Digs out the table engine of the first token index for the query reader. The reference casts
  // throw std::bad_cast for an engine of another class, so this is for tables built with one of
  // the bit-array stores.
  TnxBitArrayTokenIndexTableEngine& Words() const {
    return dynamic_cast<TnxBitArrayTokenIndexTableEngine&>(
        dynamic_cast<TnxFulltextTableEngine&>(*Fulltext).GetIndex(0).TokenIndexHub().GetTokenIndex(
            0));
  }

  // Declared first so that it is destroyed last, after the manager and the file that use its path.
  nxbench::TBenchFolder Folder{std::filesystem::current_path()};
  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::unique_ptr<TnxBufferManager> Manager;
  std::unique_ptr<TnxDualWin32File> File;
  std::unique_ptr<TnxBlockAccess> Access;
  std::unique_ptr<TnxBaseIndicesEngine> Indices;
  std::unique_ptr<TnxBaseFulltextTableEngine> Fulltext;
  std::unique_ptr<TnxBaseFulltextCursorEngine> Cursor;
  std::vector<std::vector<uint8_t>> Images;
};

int64_t DocumentBytes() {
  int64_t n = 0;
  for (const TDocument& d : Documents()) n += int64_t(d.Title.size() + d.Body.size());
  return n;
}

// Creating and destroying the table happen with the clock stopped, so the time is that of Build
// alone, commit included.
void NxBuild(benchmark::State& state, TStore store) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TFulltextTable>(store);
    state.ResumeTiming();
    table->Build();
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDocs);
  state.SetBytesProcessed(int64_t(state.iterations()) * DocumentBytes());
}

class TFts5Table {
public:
  // Contentless unless withContent; detail "none" or "column".
  TFts5Table(const char* detail, bool withContent) {
    // The settings must be made before the table is created and filled. A negative cache_size
    // counts KiB: 256 * 1024 = 262144 KiB, the same 256 MB as on the other side.
    sqlite3_open((Folder.Path + "/t.db").c_str(), &Db);
    Exec("PRAGMA journal_mode=MEMORY");
    Exec("PRAGMA synchronous=OFF");
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    Exec("PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024));
    // For ("none", false) the arguments read: title, body, content='', detail=none, and the
    // tokenizer. remove_diacritics 0 keeps accented letters distinct, in line with a filter chain
    // that only splits and lower-cases.
    Exec(std::string("CREATE VIRTUAL TABLE f USING fts5(title, body, ") +
         (withContent ? "" : "content='', ") + "detail=" + detail +
         ", tokenize=\"unicode61 remove_diacritics 0\")");
  }
  ~TFts5Table() { sqlite3_close(Db); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is copied before SQLite's buffer is freed, since the exception outlives it.
      // SQLite may leave the pointer null, hence the placeholder.
      const std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }
  void Build() {
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO f(rowid, title, body) VALUES(?, ?, ?)", -1, &insert,
                       nullptr);
    Exec("BEGIN");
    int64_t rowid = 0;
    for (const TDocument& d : Documents()) {
      sqlite3_bind_int64(insert, 1, ++rowid);
      // SQLITE_STATIC makes SQLite use the bytes in place. That holds here because Documents()
      // returns a static vector that is not changed after it is built.
      sqlite3_bind_text(insert, 2, d.Title.data(), int(d.Title.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, d.Body.data(), int(d.Body.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }

  nxbench::TBenchFolder Folder{std::filesystem::current_path()};
  sqlite3* Db = nullptr;
};

void Fts5Build(benchmark::State& state, const char* detail) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TFts5Table>(detail, false);
    // Makes sure the documents are generated while the clock is stopped. Otherwise the first Build
    // to run, if this benchmark is run alone, would be charged for creating them.
    Documents();
    state.ResumeTiming();
    table->Build();
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDocs);
  state.SetBytesProcessed(int64_t(state.iterations()) * DocumentBytes());
}

void BM_BuildMainIndex_nx(benchmark::State& state) { NxBuild(state, TStore::MainIndex); }
void BM_BuildMainIndex_sqlite(benchmark::State& state) { Fts5Build(state, "none"); }
void BM_BuildBitArray_nx(benchmark::State& state) { NxBuild(state, TStore::BitArray); }
void BM_BuildBitArray_sqlite(benchmark::State& state) { Fts5Build(state, "none"); }
void BM_BuildPerFieldSegmentMap_nx(benchmark::State& state) {
  NxBuild(state, TStore::PerFieldSegmentMap);
}
void BM_BuildPerFieldSegmentMap_sqlite(benchmark::State& state) { Fts5Build(state, "column"); }
BENCHMARK(BM_BuildMainIndex_nx)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildMainIndex_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildBitArray_nx)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildBitArray_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildPerFieldSegmentMap_nx)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildPerFieldSegmentMap_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------- queries

// Ranks of the query words: rare, common, and pairs.
enum class TQuery { Rare, Common, And, Or, AndNot };
// Indexed by the numeric value of TQuery, so the entries must stay in the enum's order. The first
// two are empty because single-word queries never reach this table. FTS5's NOT takes two operands
// and means "and not".
const char* kFts5Queries[] = {"", "", "%s AND %s", "%s OR %s", "%s NOT %s"};

// An empty second word marks a single-word query. And and AndNot use the same pair, "nulo" and
// "denu", so their hit counts add up to the number of documents with the first word.
std::pair<std::string, std::string> QueryWords(TQuery q) {
  switch (q) {
    case TQuery::Rare: return {Word(20000), ""};
    case TQuery::Common: return {Word(0), ""};
    case TQuery::And: return {Word(3), Word(40)};
    case TQuery::Or: return {Word(100), Word(200)};
    case TQuery::AndNot: return {Word(3), Word(40)};
  }
  return {};
}

// Built on first use and shared by the query benchmarks and BM_UpdateWord_nx, which changes it.
// Benchmarks run in registration order by default, so the updates have to stay registered after
// the queries for these to see the original documents.
TFulltextTable& QueryTable() {
  static const std::unique_ptr<TFulltextTable> table = [] {
    auto t = std::make_unique<TFulltextTable>(TStore::BitArray);
    t->Build();
    return t;
  }();
  return *table;
}

TFts5Table& QueryFts5() {
  static const std::unique_ptr<TFts5Table> table = [] {
    auto t = std::make_unique<TFts5Table>("none", false);
    t->Build();
    return t;
  }();
  return *table;
}

void NxQuery(benchmark::State& state, TQuery q) {
  TFulltextTable& table = QueryTable();
  const auto [a, b] = QueryWords(q);
  // Widening byte by byte is enough because the vocabulary is plain ASCII. The words are lower
  // case, as the index's tokens are after the filter.
  const std::u16string wa(a.begin(), a.end()), wb(b.begin(), b.end());
  // One transaction spans all iterations and the reader is tied to it, so its start and end are
  // not counted against each query.
  nxbench::TBenchTransaction t(*table.Manager, true, nullptr);
  nxtest::TTokenStoreReader reader(&t);
  size_t hits = 0;
  for (auto _ : state) {
    nxtest::TIdSet result = reader.Locations(table.Words(), wa, nxAllFieldsExtractor);
    if (!wb.empty()) {
      const nxtest::TIdSet other = reader.Locations(table.Words(), wb, nxAllFieldsExtractor);
      // The two sets are fetched separately and combined in memory. Only AndNot depends on the
      // order of its operands: the second word's locations are taken out of the first's.
      result = q == TQuery::And  ? nxtest::And(result, other)
               : q == TQuery::Or ? nxtest::Or(result, other)
                                 : nxtest::AndNot(result, other);
    }
    hits = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hits"] = double(hits);
}

void Fts5Query(benchmark::State& state, TQuery q) {
  TFts5Table& table = QueryFts5();
  const auto [a, b] = QueryWords(q);
  char text[128];
  if (b.empty())
    std::snprintf(text, sizeof text, "%s", a.c_str());
  else
    std::snprintf(text, sizeof text, kFts5Queries[int(q)], a.c_str(), b.c_str());
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT rowid FROM f WHERE f MATCH ?", -1, &select, nullptr);
  // The text is bound once. sqlite3_reset rewinds the statement but keeps its bindings, so each
  // iteration runs the same query again.
  sqlite3_bind_text(select, 1, text, -1, SQLITE_TRANSIENT);
  table.Exec("BEGIN");
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 0));
      ++hits;
    }
    sqlite3_reset(select);
  }
  table.Exec("COMMIT");
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations());
  state.counters["hits"] = double(hits);
}

// Pastes the name into two functions and registers both: Rare gives BM_QueryRare_nx and
// BM_QueryRare_sqlite. The name must also be a member of TQuery.
#define NX_QUERY_PAIR(Name)                                                            \
  void BM_Query##Name##_nx(benchmark::State& state) { NxQuery(state, TQuery::Name); }   \
  void BM_Query##Name##_sqlite(benchmark::State& state) { Fts5Query(state, TQuery::Name); } \
  BENCHMARK(BM_Query##Name##_nx)->Unit(benchmark::kMicrosecond);                        \
  BENCHMARK(BM_Query##Name##_sqlite)->Unit(benchmark::kMicrosecond);
NX_QUERY_PAIR(Rare)
NX_QUERY_PAIR(Common)
NX_QUERY_PAIR(And)
NX_QUERY_PAIR(Or)
NX_QUERY_PAIR(AndNot)
#undef NX_QUERY_PAIR

// ---------------------------------------------------------------- updates

// The body with its first word replaced by another.
std::string Edited(const std::string& body, uint64_t n) {
  // Every separator starts with a blank, a comma or a period, so this finds the end of the first
  // word. The new word has a rank from 1000 to 5999; n = 0 gives "defenu". A body grows by 4 bytes
  // at most, which still fits the field.
  const size_t end = body.find_first_of(" ,.");
  return Word(int(1000 + n % 5000)) + body.substr(end);
}

void BM_UpdateWord_nx(benchmark::State& state) {
  TFulltextTable& table = QueryTable();
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t i = size_t(n % kDocs);
    // Each edit starts from the original document, not from the last edited one. What the index
    // holds at that moment is in table.Images, and that is what is passed as the old image.
    TDocument doc = Documents()[i];
    doc.Body = Edited(doc.Body, n++);
    std::vector<uint8_t> image = table.Image(uint32_t(i), doc);
    state.ResumeTiming();
    nxbench::TBenchTransaction t(*table.Manager, false, nullptr);
    if (table.Cursor->RecordChanged(&t, table.Images[i].data(), TnxRefNr(i + 1), image.data(),
                                    TnxRefNr(i + 1)) != 0)
      state.SkipWithError("indexing failed");
    t.Commit();
    // Keeps the stored image equal to what was just indexed. When n passes kDocs and the document
    // comes round again, a stale old image would name tokens the index no longer has for it.
    table.Images[i] = std::move(image);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateWord_nx)->Unit(benchmark::kMicrosecond);

void BM_UpdateWord_sqlite(benchmark::State& state) {
  // Needs its own table with content: FTS5 does not support UPDATE on a plain contentless table,
  // since it needs the old text to remove the old tokens.
  static const std::unique_ptr<TFts5Table> table = [] {
    auto t = std::make_unique<TFts5Table>("none", true);
    t->Build();
    return t;
  }();
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(table->Db, "UPDATE f SET body = ? WHERE rowid = ?", -1, &update, nullptr);
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t i = size_t(n % kDocs);
    const std::string body = Edited(Documents()[i].Body, n++);
    state.ResumeTiming();
    sqlite3_bind_text(update, 1, body.data(), int(body.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, int64_t(i + 1));
    // There is no BEGIN around this, so SQLite commits each UPDATE by itself, as the other side
    // does with one transaction per edit.
    sqlite3_step(update);
    sqlite3_reset(update);
  }
  sqlite3_finalize(update);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateWord_sqlite)->Unit(benchmark::kMicrosecond);

}  // namespace
