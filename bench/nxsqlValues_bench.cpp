// The SQL value rules on the paths a filtered scan and a DISTINCT aggregate
// take: = between two integers, two doubles and two 20-character strings
// under a locale, through the value path (nxSqlCompareValues on Variants)
// and through a native comparer on raw field bytes; a string's hash with
// and without the caller's sort-key buffer; and the duplicate set filled
// with 1M values of which 100k are distinct, against SQLite's
// SELECT count(DISTINCT x) over the same values. Each reports the
// allocations per item.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchAllocationCounter.h"
#include "nxEngineStartup.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlRegistration.h"
#include "nxsqlValues.h"

namespace {

using namespace nx;

struct TStarted {
  // The SQL steps have to be registered before nxEngineStartup, which is the call that brings the
  // engine up.
  TStarted() {
    nxAddSqlStartupSteps();
    nxEngineStartup();
  }
};

// A function-local static is constructed on the first call only, so every benchmark can call Start
// and the engine still comes up once per process.
void Start() { static TStarted started; }

constexpr uint32_t kLocaleId = 1033;
constexpr int kPairs = 1024;  // values cycled through, so that no branch learns one pair

// Xorshift generator that keeps its whole state in x and returns the new state. A zero state would
// stay zero for good, so callers must pass a nonzero seed.
uint64_t Next(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::unique_ptr<TnxLocaleDescriptor> Locale() {
  auto locale = TnxLocaleDescriptor::Create();
  locale->SetLocale(kLocaleId);
  return locale;
}

// 20 letters; every fourth pair equal, the others differing in one place.
std::vector<std::string> Words(uint64_t seed) {
  std::vector<std::string> words;
  uint64_t x = seed;
  for (int i = 0; i < kPairs; ++i) {
    std::string w(20, 'a');
    // Each letter takes one generator step, so a seed fixes the whole list: both string comparison
    // benchmarks call Words(7) and get the same words.
    for (char& c : w) c = char('a' + Next(x) % 26);
    words.push_back(w);
  }
  return words;
}

void ReportAllocations(benchmark::State& state, int64_t allocations, int64_t items) {
  state.SetItemsProcessed(items);
  // The quotient is formed here from totals over all iterations. A run with no items divides by 1
  // instead of 0.
  state.counters["allocs/item"] = double(allocations) / double(items ? items : 1);
}

// A field of a record held in memory.
class TBenchField : public InxSqlNativeField {
public:
  TBenchField(TnxFieldType type, uint32_t size, uint32_t localeId)
      : FType(type), FSize(size), FLocale(localeId) {}
  // Keeps the pointer without copying, so the bytes must outlive their use. Moving the pointer
  // lets one field object, and the comparer built on it, serve every record.
  void Point(const uint8_t* data) { FData = data; }
  bool IsNull() const override { return false; }
  const uint8_t* GetDataPointer() const override { return FData; }
  uint32_t GetDataSize() const override { return FSize; }
  TnxFieldType GetFieldType() const override { return FType; }
  uint32_t GetLocaleId() const override { return FLocale; }
  uint32_t GetCompareFlags() const override { return 0; }

private:
  TnxFieldType FType;
  uint32_t FSize;
  uint32_t FLocale;
  // Stays null until the first Point; CompareNative creates its comparer while both fields are
  // still in this state.
  const uint8_t* FData = nullptr;
};

// ------------------------------------------------------------ comparisons

template <class TMake>
void CompareValues(benchmark::State& state, TMake make, const TnxLocaleDescriptor* locale) {
  Start();
  std::vector<Variant> left, right;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < kPairs; ++i) {
    left.push_back(make(i, x, false));
    // Pairs 0, 4, 8 and so on are equal and the rest differ, which makes 256 equal pairs among the
    // 1024 of a pass.
    right.push_back(make(i, x, i % 4 != 0));
  }
  int64_t items = 0, allocations = 0, equal = 0;
  for (auto _ : state) {
    // The counter is read once on each side of a whole pass, so its cost is spread over 1024
    // comparisons.
    const int64_t before = nxBenchAllocations();
    for (int i = 0; i < kPairs; ++i)
      equal += nxSqlCompareValues(nxSqlRelEqual, left[size_t(i)], right[size_t(i)], locale,
                                  locale, false, false, false);
    allocations += nxBenchAllocations() - before;
    items += kPairs;
  }
  // Using the sum keeps the compiler from dropping the comparisons as dead code.
  benchmark::DoNotOptimize(equal);
  ReportAllocations(state, allocations, items);
}

// Pair 1 compares 7919 with 7920, pair 4 compares 31676 with itself. The largest product, 1023 *
// 7919 = 8101137, fits well within int32_t.
void BM_SqlValueEqualInt32(benchmark::State& state) {
  CompareValues(
      state,
      [](int i, uint64_t&, bool differ) { return Variant(int32_t(i * 7919 + (differ ? 1 : 0))); },
      nullptr);
}
BENCHMARK(BM_SqlValueEqualInt32);

// Pair 1 compares 0.37 with 0.87; pair 4 has the same product on both sides, with 0 added, and so
// is exactly equal.
void BM_SqlValueEqualDouble(benchmark::State& state) {
  CompareValues(
      state, [](int i, uint64_t&, bool differ) { return Variant(i * 0.37 + (differ ? 0.5 : 0)); },
      nullptr);
}
BENCHMARK(BM_SqlValueEqualDouble);

void BM_SqlValueEqualString20(benchmark::State& state) {
  const auto locale = Locale();
  const std::vector<std::string> words = Words(7);
  CompareValues(
      state,
      [&](int i, uint64_t&, bool differ) {
        std::string w = words[size_t(i)];
        // The changed position moves with i, so pair 23 differs at index 3 and a comparison cannot
        // always stop at the same letter. A letter that is already z becomes y, which guarantees a
        // real difference.
        if (differ) w[size_t(i) % 20] = w[size_t(i) % 20] == 'z' ? 'y' : 'z';
        return Variant(w);
      },
      locale.get());
}
BENCHMARK(BM_SqlValueEqualString20);

// Two fields of Size bytes in records laid out one after the other.
template <class TFill>
void CompareNative(benchmark::State& state, TnxFieldType type, uint32_t size, TFill fill) {
  Start();
  // Record i starts at byte i * size; with 21-byte strings, record 2 starts at byte 42.
  std::vector<uint8_t> a(size_t(kPairs) * size), b(size_t(kPairs) * size);
  for (int i = 0; i < kPairs; ++i) fill(i, &a[size_t(i) * size], &b[size_t(i) * size]);
  TBenchField fa(type, size, kLocaleId), fb(type, size, kLocaleId);
  // One comparer serves the whole run, so creating it is not timed. The fields are declared before
  // it and therefore outlive it.
  const auto comparer = nxSqlCreateNativeComparer(fa, fb);
  if (!comparer) {
    state.SkipWithError("no native comparer");
    return;
  }
  int64_t items = 0, allocations = 0, equal = 0;
  for (auto _ : state) {
    const int64_t before = nxBenchAllocations();
    for (int i = 0; i < kPairs; ++i) {
      fa.Point(&a[size_t(i) * size]);
      fb.Point(&b[size_t(i) * size]);
      // Compare returns a truth value rather than a bool, so only an explicit true counts as
      // equal.
      equal += comparer->Compare() == nxSqlTruthTrue;
    }
    allocations += nxBenchAllocations() - before;
    items += kPairs;
  }
  benchmark::DoNotOptimize(equal);
  ReportAllocations(state, allocations, items);
}

void BM_SqlNativeEqualInt32(benchmark::State& state) {
  CompareNative(state, nxtInt32, 4, [](int i, uint8_t* a, uint8_t* b) {
    // The bool adds 1 for unequal pairs, giving the same numbers as BM_SqlValueEqualInt32, so the
    // two paths can be compared directly.
    const int32_t x = i * 7919, y = x + (i % 4 != 0);
    std::memcpy(a, &x, 4);
    std::memcpy(b, &y, 4);
  });
}
BENCHMARK(BM_SqlNativeEqualInt32);

void BM_SqlNativeEqualString20(benchmark::State& state) {
  const std::vector<std::string> words = Words(7);
  // The size 21 is 20 letters plus the terminating zero, which c_str() supplies to both copies.
  CompareNative(state, nxtNullString, 21, [&](int i, uint8_t* a, uint8_t* b) {
    std::string w = words[size_t(i)];
    // The left side is copied before w is altered, so only the right side receives the changed
    // letter.
    std::memcpy(a, w.c_str(), 21);
    if (i % 4 != 0) w[size_t(i) % 20] = w[size_t(i) % 20] == 'z' ? 'y' : 'z';
    std::memcpy(b, w.c_str(), 21);
  });
}
BENCHMARK(BM_SqlNativeEqualString20);

// ----------------------------------------------------------------- hashes

void HashStrings(benchmark::State& state, bool withBuffer) {
  Start();
  const auto locale = Locale();
  std::vector<Variant> values;
  for (const std::string& w : Words(11)) values.emplace_back(w);
  // Declared outside the timed loop, so any capacity one call gives it is still there for the next
  // call and the next iteration.
  std::vector<uint8_t> buffer;
  int64_t items = 0, allocations = 0;
  uint32_t sum = 0;
  for (auto _ : state) {
    const int64_t before = nxBenchAllocations();
    for (const Variant& v : values)
      sum += nxSqlHashVariant(v, locale.get(), withBuffer ? &buffer : nullptr);
    allocations += nxBenchAllocations() - before;
    items += int64_t(values.size());
  }
  benchmark::DoNotOptimize(sum);
  ReportAllocations(state, allocations, items);
}

void BM_SqlHashString20Buffered(benchmark::State& state) { HashStrings(state, true); }
BENCHMARK(BM_SqlHashString20Buffered);

void BM_SqlHashString20Unbuffered(benchmark::State& state) { HashStrings(state, false); }
BENCHMARK(BM_SqlHashString20Unbuffered);

// ------------------------------------------------------- the distinct set

constexpr int kDistinctRows = 1000000;
// Must not exceed kDistinctRows, because DistinctInput gives each key one row of its own first.
constexpr int kDistinctValues = 100000;

// 1M seeded integers, 100k distinct, scattered over the 64-bit range.
std::vector<int64_t> DistinctInput() {
  std::vector<int64_t> keys(kDistinctValues);
  uint64_t x = 0x2545F4914F6CDD1Dull;
  // The shift clears the top bit, so every key is nonnegative. Two states differing only in their
  // lowest bit would yield the same key; the distinct count check in both benchmarks would report
  // that.
  for (int64_t& k : keys) k = int64_t(Next(x) >> 1);
  std::vector<int64_t> rows(kDistinctRows);
  for (int i = 0; i < kDistinctRows; ++i)
    rows[size_t(i)] = keys[i < kDistinctValues ? size_t(i) : size_t(Next(x) % kDistinctValues)];
  return rows;
}

// The measured parts of the pair, apart so that an instruction counter
// can be pointed at them (callgrind --toggle-collect='*DistinctPass*').
[[gnu::noinline]] size_t NxDistinctPass(const std::vector<Variant>& values) {
  // A fresh set each pass means every iteration pays for growing it from empty and for destroying
  // it. The values are integers, and no locale is passed.
  TnxSqlUniqueVariantList set(nullptr);
  for (const Variant& v : values) set.Add(v);
  return set.Count();
}

// The single step computes the whole aggregate, since a count without GROUP BY yields one row. The
// column has to be read before the reset, which discards that row and readies the statement for
// the next pass.
[[gnu::noinline]] int64_t SqliteDistinctPass(sqlite3_stmt* query) {
  sqlite3_step(query);
  const int64_t distinct = sqlite3_column_int64(query, 0);
  sqlite3_reset(query);
  return distinct;
}

void BM_BuildDistinctSet1M_nx(benchmark::State& state) {
  Start();
  // The integers are wrapped in Variants before timing starts, so the loop measures only the set.
  std::vector<Variant> values;
  values.reserve(kDistinctRows);
  for (int64_t v : DistinctInput()) values.emplace_back(v);
  int64_t items = 0, allocations = 0;
  size_t distinct = 0;
  for (auto _ : state) {
    const int64_t before = nxBenchAllocations();
    distinct = NxDistinctPass(values);
    allocations += nxBenchAllocations() - before;
    items += kDistinctRows;
  }
  if (distinct != size_t(kDistinctValues)) state.SkipWithError("wrong distinct count");
  ReportAllocations(state, allocations, items);
}
BENCHMARK(BM_BuildDistinctSet1M_nx)->Unit(benchmark::kMillisecond);

void BM_BuildDistinctSet1M_sqlite(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // A negative cache_size is in KiB, so this allows 256 MiB. The BEGIN stays open until the COMMIT
  // after the inserts, which spares a transaction for each of the million rows.
  sqlite3_exec(db, "PRAGMA cache_size=-262144; CREATE TABLE t(x INTEGER); BEGIN", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1)", -1, &insert, nullptr);
  for (int64_t v : DistinctInput()) {
    sqlite3_bind_int64(insert, 1, v);
    sqlite3_step(insert);
    // A stepped statement must be reset before its parameter can be bound again.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(DISTINCT x) FROM t", -1, &query, nullptr);
  int64_t items = 0, distinct = 0;
  for (auto _ : state) {
    distinct = SqliteDistinctPass(query);
    items += kDistinctRows;
  }
  // The statement is finalized first, because sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(query);
  sqlite3_close(db);
  if (distinct != kDistinctValues) state.SkipWithError("wrong distinct count");
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_BuildDistinctSet1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
