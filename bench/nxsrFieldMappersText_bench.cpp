// Text columns of 1M in-memory records through the string and text
// mappers, beside SQLite's in-memory SELECT CAST(...) over the same values
// in the same program: 8-bit text into a wide string, a short string into
// a null string, code page 1252 into 1251, and text into Int32, Double and
// Date. Each pair reports fields per second (items) and, for the mappers,
// heap allocations per field.
//
// SQLite keeps text as UTF-8 and has no code pages: its string workloads
// are CAST(t AS TEXT) of the same words, and its dates are the same days in
// ISO form read by julianday(), the only date reading it has.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "BenchAllocationCounter.h"
#include "IcuCodePages.h"
#include "nxEngineStartup.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdFieldMapperDescriptor.h"
#include "nxsrFieldMapper.h"
#include "nxsrMappingRegistration.h"

namespace {

using namespace nx;

// Shared by both sides, so an iteration stands for the same number of fields in each.
constexpr size_t kRecords = 1000000;

// Selects the branch of MakeValue, and with it the text that both sides of a pair convert.
enum class TValues { Words, Integers, Doubles, Dates };

// The I-th value as the engine's field holds it (1252 text; dates month
// first) and as SQLite gets it (UTF-8; dates in ISO form).
void MakeValue(TValues kind, uint64_t& x, std::string& ours, std::string& theirs) {
  // Each call advances x exactly once, whatever the kind, so two callers starting from the same x
  // get the same value at the same row. x must not start at 0, which this step would never leave.
  x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // xorshift: the same values every run
  char buf[40];
  switch (kind) {
    case TValues::Words: {
      // Latin letters with now and then an accented one, 5 to 18 of them.
      static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz\xE9\xE0\xFC\xF6";
      // At most 18 bytes, which fits the 20 units RunMapper gives its source field.
      const size_t n = 5 + x % 14;
      ours.clear();
      // Two bits further along x for each letter; the largest shift is 34, within the 64 bits. The
      // minus one keeps the terminating zero out of the choice.
      for (size_t i = 0; i < n; ++i) ours += kLetters[(x >> (i * 2)) % (sizeof kLetters - 1)];
      // An accented letter is one byte in 1252 but two in UTF-8, so theirs can be longer than
      // ours.
      theirs = AnsiToUtf8(ours, 1252);
      return;
    }
    case TValues::Integers:
      std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(x));
      ours = theirs = buf;
      return;
    case TValues::Doubles:
      // The largest size is about 2153945.480, so the text has at most 15 characters and fits buf
      // easily.
      std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(static_cast<int32_t>(x)) / 997);
      ours = theirs = buf;
      return;
    case TValues::Dates: {
      const int year = 1950 + static_cast<int>(x % 100), month = 1 + static_cast<int>(x >> 8) % 12,
                day = 1 + static_cast<int>(x >> 16) % 28;
      // March 7, 1999 becomes 3/7/1999 here and 1999-03-07 for SQLite.
      std::snprintf(buf, sizeof buf, "%d/%d/%d", month, day, year);
      ours = buf;
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
      theirs = buf;
      return;
    }
  }
}

// Builds a field with no decimals. A codePage of 0 means that no locale descriptor is created for
// it, as for the wide string, number and date targets.
std::unique_ptr<TnxFieldDescriptor> Field(TnxFieldType type, int32_t units, uint16_t codePage) {
  auto field = TnxFieldDescriptor::Create(nullptr, "F", "", type, units, 0, false);
  if (codePage != 0) {
    TnxLocaleDescriptor& locale = field->CreateLocaleDescriptor();
    locale.SetLocale(1033);
    locale.SetOverrideStorageCodePage(codePage);
  }
  return field;
}

// Writes Text into a field of Type and Length (8-bit strings only).
void PutText(TnxFieldType type, uint8_t* field, int32_t length, const std::string& text) {
  // One byte of the field goes to the length prefix or to the terminator, so a 21-byte field takes
  // 20 bytes of text and longer text is cut. Length must be at least 1, or the subtraction turns
  // into a huge size.
  const size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
  if (type == nxtShortString) {
    // A short string starts with its length in one byte and has no terminator, so n may not exceed
    // 255.
    field[0] = static_cast<uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
  } else {
    std::memcpy(field, text.data(), n);
    field[n] = 0;
  }
}

// One conversion described for both sides: RunMapper reads the field types, units and code pages,
// RunSqlite only Values and SqliteExpression. The expression is pasted into a SELECT and must
// refer to the column v.
struct TWorkload {
  TnxFieldType Source;
  uint16_t SourceCodePage;
  TnxFieldType Target;
  int32_t TargetUnits;
  uint16_t TargetCodePage;
  TValues Values;
  const char* SqliteExpression;
};

// Finds the converter once, fills all source fields, then times nothing but the converter calls.
// The inner block lets the mapper and descriptors go before the engine shuts down.
void RunMapper(benchmark::State& state, const TWorkload& w) {
  nxAddMappingStartupSteps();
  nxEngineStartup();
  {
    const auto source = Field(w.Source, 20, w.SourceCodePage);
    const auto target = Field(w.Target, w.TargetUnits, w.TargetCodePage);
    const TnxFieldMapperDescriptor descriptor("S", "T", dlaBestFit);
    TnxFieldConverter converter;
    // The mapper is not called by name again, but holding it keeps it alive while the converter
    // taken from it runs.
    const auto mapper =
        TnxBaseFieldMapper::FindConverter(*source, nullptr, *target, nullptr, &descriptor, converter);
    if (!converter) std::abort();
    const int32_t inLength = source->fdLength(), outLength = target->fdLength();
    std::vector<uint8_t> sources(kRecords * inLength), targets(kRecords * outLength);
    // Must equal the start value in RunSqlite, or the two sides would convert different values.
    uint64_t x = 88172645463325252ull;
    std::string ours, theirs;
    for (size_t r = 0; r < kRecords; ++r) {
      MakeValue(w.Values, x, ours, theirs);
      PutText(w.Source, sources.data() + r * inLength, inLength, ours);
    }
    int64_t fields = 0, failures = 0, allocations = 0;
    for (auto _ : state) {
      // Sources and targets are allocated by now, so the difference holds only what the
      // conversions allocate.
      const int64_t before = nxBenchAllocations();
      for (size_t r = 0; r < kRecords; ++r)
        failures += converter(sources.data() + r * inLength, targets.data() + r * outLength) != 0;
      allocations += nxBenchAllocations() - before;
      fields += kRecords;
      benchmark::DoNotOptimize(targets.data());
      benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(fields);
    // The divisor falls back to 1, so a run without iterations does not divide by zero.
    state.counters["allocs/field"] =
        static_cast<double>(allocations) / static_cast<double>(fields ? fields : 1);
    state.counters["failed fields"] = static_cast<double>(failures);
  }
  nxEngineShutdown();
}

// Loads the same values into an in-memory table before timing starts, then times full scans that
// evaluate the expression for each row and read its result.
void RunSqlite(benchmark::State& state, const TWorkload& w) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t(v TEXT)", nullptr, nullptr, nullptr);
  // One transaction around all the inserts saves a commit for each row.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?)", -1, &insert, nullptr);
  uint64_t x = 88172645463325252ull;
  std::string ours, theirs;
  for (size_t r = 0; r < kRecords; ++r) {
    MakeValue(w.Values, x, ours, theirs);
    // SQLITE_TRANSIENT makes SQLite copy the text. The binding outlives sqlite3_reset, while the
    // next MakeValue overwrites the string.
    sqlite3_bind_text(insert, 1, theirs.data(), static_cast<int>(theirs.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // A stepped statement has to be reset before it can be bound and run again.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const std::string sql = std::string("SELECT ") + w.SqliteExpression + " FROM t";
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr);
  int64_t fields = 0;
  for (auto _ : state) {
    // Adding up something from every row makes the loop fetch each result, as an application
    // would.
    int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      // The type of the result picks the accessor, so that reading it adds no further conversion:
      // CAST to TEXT is counted by its bytes, REAL and julianday are read as doubles, integers
      // take the default. A NULL would also land there and add 0.
      switch (sqlite3_column_type(select, 0)) {
        case SQLITE_TEXT: sum += sqlite3_column_bytes(select, 0); break;
        case SQLITE_FLOAT: sum += static_cast<int64_t>(sqlite3_column_double(select, 0)); break;
        default: sum += sqlite3_column_int64(select, 0); break;
      }
      ++fields;
    }
    // Rewinds the statement; the next iteration scans the whole table again.
    sqlite3_reset(select);
    benchmark::DoNotOptimize(sum);
  }
  // sqlite3_close refuses a connection that still has open statements, so the statement goes
  // first.
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(fields);
}

const TWorkload kAnsiToWide{nxtNullString, 1252, nxtWideString, 20, 0, TValues::Words,
                            "CAST(v AS TEXT)"};
// Both sides use the same code page, so the work is mainly the change from a length prefix to a
// terminator.
const TWorkload kShortToNull{nxtShortString, 1252, nxtNullString, 20, 1252, TValues::Words,
                             "CAST(v AS TEXT)"};
// Code page 1251 is Cyrillic and lacks the accented Latin letters, so words holding one cannot be
// carried over exactly.
const TWorkload k1252To1251{nxtNullString, 1252, nxtNullString, 20, 1251, TValues::Words,
                            "CAST(v AS TEXT)"};
const TWorkload kTextToInt32{nxtNullString, 1252, nxtInt32, 0, 0, TValues::Integers,
                             "CAST(v AS INTEGER)"};
const TWorkload kTextToDouble{nxtNullString, 1252, nxtDouble, 0, 0, TValues::Doubles,
                              "CAST(v AS REAL)"};
// julianday returns a floating-point day number, so RunSqlite reads this result as a double.
const TWorkload kTextToDate{nxtNullString, 1252, nxtDate, 0, 0, TValues::Dates, "julianday(v)"};

// Each workload is a pair: ours and SQLite's, both reporting fields per second.
void BM_ScanNullStringToWideString1M_nx(benchmark::State& state) { RunMapper(state, kAnsiToWide); }
void BM_ScanNullStringToWideString1M_sqlite(benchmark::State& state) { RunSqlite(state, kAnsiToWide); }
// An iteration covers a million fields, hence milliseconds as the unit.
BENCHMARK(BM_ScanNullStringToWideString1M_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanNullStringToWideString1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_ScanShortStringToNullString1M_nx(benchmark::State& state) { RunMapper(state, kShortToNull); }
void BM_ScanShortStringToNullString1M_sqlite(benchmark::State& state) { RunSqlite(state, kShortToNull); }
BENCHMARK(BM_ScanShortStringToNullString1M_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanShortStringToNullString1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_Scan1252To1251_1M_nx(benchmark::State& state) { RunMapper(state, k1252To1251); }
void BM_Scan1252To1251_1M_sqlite(benchmark::State& state) { RunSqlite(state, k1252To1251); }
BENCHMARK(BM_Scan1252To1251_1M_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan1252To1251_1M_sqlite)->Unit(benchmark::kMillisecond);

// Integers and doubles are the same text on both sides, unlike words and dates, so both parse
// identical characters.
void BM_ScanTextToInt32_1M_nx(benchmark::State& state) { RunMapper(state, kTextToInt32); }
void BM_ScanTextToInt32_1M_sqlite(benchmark::State& state) { RunSqlite(state, kTextToInt32); }
BENCHMARK(BM_ScanTextToInt32_1M_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanTextToInt32_1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_ScanTextToDouble1M_nx(benchmark::State& state) { RunMapper(state, kTextToDouble); }
void BM_ScanTextToDouble1M_sqlite(benchmark::State& state) { RunSqlite(state, kTextToDouble); }
BENCHMARK(BM_ScanTextToDouble1M_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanTextToDouble1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_ScanTextToDate1M_nx(benchmark::State& state) { RunMapper(state, kTextToDate); }
void BM_ScanTextToDate1M_sqlite(benchmark::State& state) { RunSqlite(state, kTextToDate); }
BENCHMARK(BM_ScanTextToDate1M_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanTextToDate1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
