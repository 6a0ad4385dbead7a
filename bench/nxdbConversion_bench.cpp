// Field-buffer converters: every field read of a dataset pays one engine
// to platform conversion, every field write one the other way. Each
// converter both ways, nanoseconds per value (items per second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DB.h"
#include "IcuCodePages.h"
#include "nxEngineStartup.h"
#include "nxdbConversion.h"
#include "nxdbRegistration.h"
#include "nxsdDataDictionaryField.h"

namespace {

using namespace nx;

// One case of the table: the field description handed to the descriptor factory, plus the bytes
// its engine buffer starts with. Name ends up in the benchmark names.
struct TBenchField {
  const char* Name;
  TnxFieldType Type;
  int32_t Units, Decimals;
  uint16_t StorageCodePage;  // 0: no locale
  // The stored value; zero bytes after it.
  std::string Stored;
};

// Values with zero bytes inside pass an explicit length, because std::string built from a plain
// literal stops at the first zero: "Q\0" with length 2 keeps both bytes.
const TBenchField kFields[] = {
    {"Boolean", nxtBoolean, 0, 0, 0, "\xFF"},
    {"Char", nxtChar, 0, 0, 0, "Q"},
    {"WideChar", nxtWideChar, 0, 0, 0, std::string("Q\0", 2)},
    {"Byte", nxtByte, 0, 0, 0, "\x7F"},
    {"Word16", nxtWord16, 0, 0, 0, "\x34\x12"},
    {"Word32", nxtWord32, 0, 0, 0, "\x34\x12"},
    {"Int8", nxtInt8, 0, 0, 0, "\xFB"},
    {"Int16", nxtInt16, 0, 0, 0, "\x34\x12"},
    {"Int32", nxtInt32, 0, 0, 0, "\x34\x12"},
    {"Int64", nxtInt64, 0, 0, 0, "\x34\x12"},
    {"AutoInc", nxtAutoInc, 0, 0, 0, "\x34\x12"},
    {"Single", nxtSingle, 0, 0, 0, std::string("\x00\x00\xC0\x3F", 4)},
    {"Double", nxtDouble, 0, 0, 0, std::string("\x00\x00\x00\x00\x00\x00\xF8\x3F", 8)},
    {"Extended", nxtExtended, 0, 0, 0,
     std::string("\x00\x00\x00\x00\x00\x00\x00\xC0\xFF\x3F", 10)},
    {"Currency", nxtCurrency, 0, 4, 0, "\x39\x30"},
    {"BCD_18_2", nxtBCD, 18, 2, 0, "\x39\x30"},
    {"BCD_20_4", nxtBCD, 20, 4, 0, "\x39\x30"},
    {"Date", nxtDate, 0, 0, 0, "\x34\x12\x0B"},
    {"Time", nxtTime, 0, 0, 0, "\x34\x12"},
    {"DateTime", nxtDateTime, 0, 0, 0, std::string("\x00\x00\x00\x00\x00\x00\xF8\x42", 8)},
    {"Interval", nxtInterval, 0, 0, 0, "\x01"},
    {"Blob", nxtBlob, 0, 0, 0, "\x01"},
    {"Guid", nxtGuid, 0, 0, 0, "\x78\x56\x34\x12\xBC\x9A\xF0\xDE\x01\x23\x45\x67\x89\xAB\xCD\xEF"},
    {"ByteArray_16", nxtByteArray, 16, 0, 0, "0123456789ABCDEF"},
    {"ShortString_20", nxtShortString, 20, 0, 0, "\x0C" "Hello, world"},
    {"ShortString_20_Fixed", nxtShortString, 20, 20, 0, "\x0C" "Hello, world"},
    {"NullString_20", nxtNullString, 20, 0, 0, "Hello, world"},
    {"NullString_20_Fixed", nxtNullString, 20, 20, 0, "Hello, world"},
    {"NullString_20_SameCodePage", nxtNullString, 20, 0, 1252, "Hello, world"},
    {"NullString_20_Translated", nxtNullString, 20, 0, 1251, "Hello, world"},
    {"WideString_20", nxtWideString, 20, 0, 0,
     std::string("H\0e\0l\0l\0o\0,\0 \0w\0o\0r\0l\0d\0", 24)},
    {"WideString_20_Fixed", nxtWideString, 20, 20, 0,
     std::string("H\0e\0l\0l\0o\0,\0 \0w\0o\0r\0l\0d\0", 24)},
};

// Called for each prepared field, but only the first call does the work. The dataset steps have to
// be added before the startup that runs them.
void StartEngine() {
  if (nxEngineStarted()) return;
  nxAddDatasetStartupSteps();
  nxEngineStartup();
}

// Everything one converter pair needs, built outside the timed loops. Members are destroyed in
// reverse order, so the converters and the mapper go before the descriptor they were made from.
struct TPreparedField {
  std::unique_ptr<TnxFieldDescriptor> Field;
  std::unique_ptr<TnxBaseVclFieldMapper> Mapper;
  TnxVclFieldConverter ToPlatform, ToEngine;
  std::vector<uint8_t> Engine, Platform;

  explicit TPreparedField(const TBenchField& f) {
    StartEngine();
    Field = TnxFieldDescriptor::Create(nullptr, "F", "", f.Type, f.Units, f.Decimals, false);
    // Both code page cases share one locale, so they differ only in the storage code page, 1252
    // against 1251.
    if (f.StorageCodePage != 0) {
      Field->CreateLocaleDescriptor().SetLocale(1033);
      Field->OwnLocaleDescriptor()->SetOverrideStorageCodePage(f.StorageCodePage);
    }
    // Comes after the locale is set, since the converters are made from the descriptor as it
    // stands here. Both are filled in by reference.
    Mapper = TnxBaseVclFieldMapper::CreateFieldConverters(*Field, ToPlatform, ToEngine);
    Engine.assign(static_cast<size_t>(Field->fdLength()), 0);
    // The smaller size bounds the copy: a 2-byte value in a longer field leaves the rest zero, and
    // a value longer than the field is cut.
    std::memcpy(Engine.data(), f.Stored.data(), std::min(f.Stored.size(), Engine.size()));
    TFieldType dataType;
    int32_t size;
    TFieldAttributes attributes;
    TnxBaseVclFieldMapper::GetFieldInfo(*Field, dataType, size, attributes);
    Platform.assign(NativeFieldBufferSize(dataType, size), 0);
    // Converts once untimed, which gives BM_ToEngine its input. A nonzero result stops the whole
    // run, in release builds too.
    if (ToPlatform(Engine.data(), Platform.data()) != 0) std::abort();
  }
};

void BM_ToPlatform(benchmark::State& state, const TBenchField* f) {
  TPreparedField p(*f);
  // A separate target keeps the prepared buffers unchanged, so every iteration converts the same
  // input.
  std::vector<uint8_t> out(p.Platform.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.ToPlatform(p.Engine.data(), out.data()));
    // Makes the compiler treat the bytes written to out as observed, so the stores stay in the
    // loop.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ToEngine(benchmark::State& state, const TBenchField* f) {
  TPreparedField p(*f);
  std::vector<uint8_t> out(p.Engine.size());
  for (auto _ : state) {
    // The input is the platform image the constructor made from the stored value, not a literal of
    // its own.
    benchmark::DoNotOptimize(p.ToEngine(p.Platform.data(), out.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// Registered from a table, one pair per converter class.
const bool kRegistered = [] {
  // Iterates by reference because the address of f is kept until the benchmarks run; a loop copy
  // would be gone by then. kFields is defined earlier in this file, so it is already initialized.
  for (const TBenchField& f : kFields) {
    benchmark::RegisterBenchmark((std::string("BM_ToPlatform/") + f.Name).c_str(), BM_ToPlatform,
                                 &f);
    benchmark::RegisterBenchmark((std::string("BM_ToEngine/") + f.Name).c_str(), BM_ToEngine,
                                 &f);
  }
  // The value itself is of no interest: initializing the constant is what runs the registration,
  // ahead of main.
  return true;
}();

}  // namespace
